// The Allwinner A10 SoC. The board sets "phy-addr" on `emac` and the clock frequencies on `timer`, realizes the
// SoC and plugs the SD card into its "sd-bus".

#pragma once

#include <array>

#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct ARMCPU;

inline constexpr char TYPE_AW_A10[] = "allwinner-a10";
inline constexpr int AW_A10_NUM_USB = 2;
inline constexpr int AW_A10_NUM_TIMER_LINES = 6;

struct AwA10State : Device {
    ARMCPU* cpu = nullptr;
    SysBusDevice* intc = nullptr;
    SysBusDevice* timer = nullptr;
    SysBusDevice* emac = nullptr;
    SysBusDevice* sata = nullptr;
    std::array<SysBusDevice*, AW_A10_NUM_USB> ehci = {};  ///< Only with the machine's USB on.
    std::array<SysBusDevice*, AW_A10_NUM_USB> ohci = {};
    SysBusDevice* mmc0 = nullptr;
    SysBusDevice* rtc = nullptr;
    MemoryRegion sram_a;
};

inline constexpr ObjectCast<AwA10State> AW_A10{TYPE_AW_A10};

}  // namespace zova
