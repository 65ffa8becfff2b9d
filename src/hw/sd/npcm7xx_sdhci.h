// The NPCM7xx SD/eMMC host: a standard controller whose window gains preset-value and boot time-out registers at
// 0x60..0x7f, with fixed values after every reset. The board maps MMIO region 0 (4 KiB), wires output line 0 and
// plugs its card into `bus`.

#pragma once

#include <cstdint>

#include "hw/sd/sdhci.h"

namespace zova {

inline constexpr char TYPE_NPCM7XX_SDHCI[] = "npcm7xx.sdhci";
inline constexpr int NPCM7XX_SDHCI_NUM_PRESETS = 6;

struct Npcm7xxSdhci : SysBusDevice {
    MemoryRegion container;
    MemoryRegion mmio;
    SDBus* bus = nullptr;  ///< The controller's "sd-bus", once realized.
    struct {
        uint16_t presets[NPCM7XX_SDHCI_NUM_PRESETS] = {};
        uint32_t boottoctrl = 0;
    } regs;
    SysBusSdhci controller;
};

inline constexpr ObjectCast<Npcm7xxSdhci> NPCM7XX_SDHCI{TYPE_NPCM7XX_SDHCI};

}  // namespace zova
