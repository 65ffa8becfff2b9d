// The Samsung Exynos4210 SoC. A board creates it, realizes it, and reaches a peripheral's interrupt through
// `board_irq_table`, indexed by combiner group x 8 + bit.

#pragma once

#include <array>

#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

// Declares the SoC's state and the constants a board needs to place DRAM and start the second
// core; the pointers are filled by instance init and realize, so a board reads `cpu` and
// `board_irq_table` only after realizing the SoC.
struct ARMCPU;
struct I2CBus;
struct IRQ;

inline constexpr char TYPE_EXYNOS4210_SOC[] = "exynos4210";

inline constexpr int EXYNOS4210_NCPUS = 2;
inline constexpr int EXYNOS4210_MAX_INT_COMBINER_OUT_IRQ = 64;
inline constexpr int EXYNOS4210_MAX_EXT_COMBINER_IN_IRQ = 128;
inline constexpr int EXYNOS4210_MAX_INT_COMBINER_IN_IRQ = 512;
// An exact count, not an upper limit: the table setup asserts that it used this many.
inline constexpr int EXYNOS4210_NUM_SPLITTERS = 166;
inline constexpr int EXYNOS4210_I2C_NUMBER = 9;
inline constexpr int EXYNOS4210_SDHCI_NUMBER = 4;
inline constexpr hwaddr EXYNOS4210_DRAM0_BASE_ADDR = 0x40000000;
inline constexpr hwaddr EXYNOS4210_DRAM1_BASE_ADDR = 0xa0000000;
// DRAM0 filled to this size ends at 0x40000000 + 0x60000000 = 0xa0000000, where DRAM1 begins, so
// the two banks are contiguous.
inline constexpr uint64_t EXYNOS4210_DRAM_MAX_SIZE = 0x60000000;
// Lies at offset 0x814 of the PMU's mapping; the second core's boot stub waits until it is not
// zero.
inline constexpr hwaddr EXYNOS4210_SECOND_CPU_BOOTREG = 0x10020814;
inline constexpr hwaddr EXYNOS4210_SMP_BOOT_ADDR = 0x00000000;
inline constexpr hwaddr EXYNOS4210_GIC_CPU_IFACE_ADDR = 0x10500100;
inline constexpr hwaddr EXYNOS4210_EXT_GIC_CPU_IFACE_ADDR = 0x10480000;

struct Exynos4210State : SysBusDevice {
    std::array<ARMCPU*, EXYNOS4210_NCPUS> cpu = {};
    std::array<IRQ*, EXYNOS4210_MAX_INT_COMBINER_IN_IRQ> board_irq_table = {};  ///< The board interrupt table.
    MemoryRegion chipid_mem;
    MemoryRegion iram_mem;
    MemoryRegion irom_mem;
    MemoryRegion irom_alias_mem;
    std::array<I2CBus*, EXYNOS4210_I2C_NUMBER> i2c_if = {};
    std::array<Device*, 3> pl330_irq_orgate = {};
    std::array<Device*, EXYNOS4210_NCPUS> cpu_irq_orgate = {};
    std::array<Device*, EXYNOS4210_NUM_SPLITTERS> splitter = {};
    SysBusDevice* a9mpcore = nullptr;
    SysBusDevice* ext_gic = nullptr;
    SysBusDevice* int_combiner = nullptr;
    SysBusDevice* ext_combiner = nullptr;
};

inline constexpr ObjectCast<Exynos4210State> EXYNOS4210_SOC{TYPE_EXYNOS4210_SOC};

}  // namespace zova
