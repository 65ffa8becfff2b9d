// The two gates that boards put between interrupt lines. Both have the property "num-lines".

#pragma once

#include <array>

#include "machine/device/device.h"

namespace zova {

inline constexpr char TYPE_OR_IRQ[] = "or-irq";
inline constexpr char TYPE_SPLIT_IRQ[] = "split-irq";

inline constexpr int MAX_OR_LINES = 48;
inline constexpr int MAX_SPLIT_LINES = 16;

/// Its output is high while any of its inputs is.
struct OrIRQ : Device {
    IRQ* out_irq = nullptr;
    std::array<bool, MAX_OR_LINES> levels = {};
    uint16_t num_lines = 0;
};

/// Each of its outputs follows its input.
struct SplitIRQ : Device {
    std::array<IRQ*, MAX_SPLIT_LINES> out_irq = {};
    uint16_t num_lines = 0;
};

}  // namespace zova
