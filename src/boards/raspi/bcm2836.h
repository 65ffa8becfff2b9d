// The BCM283x SoCs: the BCM2835 (one ARM1176), BCM2836 (four Cortex-A7) and BCM2837 (four Cortex-A53), each
// the shared peripheral block with its CPUs, and on the quad-core chips the per-core local interrupt
// controller. The board sets the "ram" link and "board-rev", then realizes the SoC.

#pragma once

#include <array>

#include "boards/raspi/bcm2835_peripherals.h"
#include "machine/device/device.h"

namespace zova {

struct ARMCPU;

inline constexpr char TYPE_BCM283X[] = "bcm283x";
inline constexpr char TYPE_BCM2835[] = "bcm2835";
inline constexpr char TYPE_BCM2836[] = "bcm2836";
inline constexpr char TYPE_BCM2837[] = "bcm2837";

inline constexpr int BCM283X_NCPUS = 4;

struct Bcm283xClass : DeviceClass {
    const char* cpu_type = nullptr;
    int core_count = 0;
    hwaddr peri_base = 0;  ///< Where the peripheral block is.
    hwaddr ctrl_base = 0;  ///< Where the local interrupt controller is; 0 without one.
    int clusterid = 0;
};

struct Bcm283x : Device {
    std::array<ARMCPU*, BCM283X_NCPUS> cpu = {};
    uint32_t enabled_cpus = 0;
    SysBusDevice* control = nullptr;
    Bcm2835Peripherals peripherals;
};

inline constexpr ObjectCast<Bcm283x> BCM283X{TYPE_BCM283X};
inline constexpr ClassOf<Bcm283xClass> BCM283X_GET_CLASS{TYPE_BCM283X};

}  // namespace zova
