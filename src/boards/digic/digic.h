// The DIGIC camera SoC: an ARM946 starting from its high vectors, three polled timers and a UART. It owns them as
// children and maps them when realized; it wires no interrupts.

#pragma once

#include "machine/device/device.h"

namespace zova {

struct ARMCPU;

inline constexpr char TYPE_DIGIC[] = "digic";
inline constexpr int DIGIC4_NB_TIMERS = 3;

struct DigicState : Device {
    ARMCPU* cpu = nullptr;
    Device* timer[DIGIC4_NB_TIMERS] = {};
    Device* uart = nullptr;
};

inline constexpr ObjectCast<DigicState> DIGIC{TYPE_DIGIC};

}  // namespace zova
