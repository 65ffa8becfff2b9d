// The Aspeed SD host wrapper: one or two standard controllers behind a small register block of its own, with their
// interrupts folded into one line. The SoC initialises each slot as a TYPE_SYSBUS_SDHCI child and sets "num-slots"
// before realizing the wrapper, which realizes the slots and maps their windows at 0x100 and 0x200 of its own.

#pragma once

#include <cstdint>

#include "hw/sd/sdhci.h"

namespace zova {

inline constexpr char TYPE_ASPEED_SDHCI[] = "aspeed.sdhci";
inline constexpr int ASPEED_SDHCI_MAX_SLOTS = 2;
inline constexpr int ASPEED_SDHCI_NUM_REGS = 0x100 / 4;

struct AspeedSdhci : SysBusDevice {
    SysBusSdhci slots[ASPEED_SDHCI_MAX_SLOTS];
    uint8_t num_slots = 0;
    MemoryRegion mmio;
    IRQ* irq = nullptr;
    uint32_t regs[ASPEED_SDHCI_NUM_REGS] = {};
};

inline constexpr ObjectCast<AspeedSdhci> ASPEED_SDHCI{TYPE_ASPEED_SDHCI};

}  // namespace zova
