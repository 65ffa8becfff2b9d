// The Allwinner H3 SoC: four Cortex-A7 cores with a GICv2, the clock, system-control, CPU-configuration,
// security-ID, DRAM-controller and RTC blocks, an SD host, a gigabit Ethernet MAC, four EHCI/OHCI pairs, four
// UARTs and on-chip SRAM. The board sets the aliases below, realizes the SoC and maps its DRAM at
// `memmap[AW_H3_DEV_SDRAM]`.

#pragma once

#include <array>

#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct ARMCPU;
struct BlockBackend;

inline constexpr char TYPE_AW_H3[] = "allwinner-h3";

enum AwH3Device {
    AW_H3_DEV_SRAM_A1,
    AW_H3_DEV_SRAM_A2,
    AW_H3_DEV_SRAM_C,
    AW_H3_DEV_SYSCTRL,
    AW_H3_DEV_MMC0,
    AW_H3_DEV_SID,
    AW_H3_DEV_EHCI0,
    AW_H3_DEV_OHCI0,
    AW_H3_DEV_EHCI1,
    AW_H3_DEV_OHCI1,
    AW_H3_DEV_EHCI2,
    AW_H3_DEV_OHCI2,
    AW_H3_DEV_EHCI3,
    AW_H3_DEV_OHCI3,
    AW_H3_DEV_CCU,
    AW_H3_DEV_PIT,
    AW_H3_DEV_UART0,
    AW_H3_DEV_UART1,
    AW_H3_DEV_UART2,
    AW_H3_DEV_UART3,
    AW_H3_DEV_EMAC,
    AW_H3_DEV_DRAMCOM,
    AW_H3_DEV_DRAMCTL0,
    AW_H3_DEV_DRAMPHY0,
    AW_H3_DEV_GIC_DIST,
    AW_H3_DEV_GIC_CPU,
    AW_H3_DEV_GIC_HYP,
    AW_H3_DEV_GIC_VCPU,
    AW_H3_DEV_RTC,
    AW_H3_DEV_CPUCFG,
    AW_H3_DEV_SDRAM,
    AW_H3_DEV_COUNT,
};

inline constexpr int AW_H3_NUM_CPUS = 4;

struct AwH3State : Device {
    std::array<ARMCPU*, AW_H3_NUM_CPUS> cpus = {};
    const hwaddr* memmap = nullptr;
    SysBusDevice* gic = nullptr;
    SysBusDevice* timer = nullptr;
    SysBusDevice* ccu = nullptr;
    SysBusDevice* sysctrl = nullptr;
    SysBusDevice* cpucfg = nullptr;
    SysBusDevice* sid = nullptr;
    SysBusDevice* mmc0 = nullptr;
    SysBusDevice* emac = nullptr;
    SysBusDevice* dramc = nullptr;
    SysBusDevice* rtc = nullptr;
    MemoryRegion sram_a1;
    MemoryRegion sram_a2;
    MemoryRegion sram_c;
};

inline constexpr ObjectCast<AwH3State> AW_H3{TYPE_AW_H3};

/// Copies the boot loader that the card holds 8 KiB in to the start of SRAM A1, where the first core starts, as
/// the chip's boot ROM does. Ends the program when the card cannot be read.
void allwinner_h3_bootrom_setup(AwH3State* s, BlockBackend* blk);

}  // namespace zova
