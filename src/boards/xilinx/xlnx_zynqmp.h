// The Zynq UltraScale+ MPSoC as one container device: up to four Cortex-A53s with a GIC-400, up to two Cortex-R5Fs,
// on-chip memory and the processing-system peripherals. A board embeds it as child "soc", links its RAM and CAN
// buses, realizes it, and then attaches flashes and cards to the buses it aliases ("sd-bus0", "spi0", "qspi0" ...).

#pragma once

#include <array>
#include <string>

#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct ARMCPU;
struct CanBus;

inline constexpr char TYPE_XLNX_ZYNQMP[] = "xlnx-zynqmp";

inline constexpr int XLNX_ZYNQMP_NUM_APU_CPUS = 4;
inline constexpr int XLNX_ZYNQMP_NUM_RPU_CPUS = 2;
inline constexpr int XLNX_ZYNQMP_NUM_CPUS = XLNX_ZYNQMP_NUM_APU_CPUS + XLNX_ZYNQMP_NUM_RPU_CPUS;
inline constexpr uint64_t XLNX_ZYNQMP_MAX_RAM_SIZE = 0x880000000ull;
inline constexpr int XLNX_ZYNQMP_GIC_REGIONS = 6;
inline constexpr int XLNX_ZYNQMP_GIC_ALIASES = 16;

struct XlnxZynqmp : Device {
    Device* apu_cluster = nullptr;
    Device* rpu_cluster = nullptr;
    std::array<ARMCPU*, XLNX_ZYNQMP_NUM_APU_CPUS> apu_cpu{};
    std::array<ARMCPU*, XLNX_ZYNQMP_NUM_RPU_CPUS> rpu_cpu{};
    int num_apu_cpus = 0;
    Device* gic = nullptr;
    MemoryRegion gic_mr[XLNX_ZYNQMP_GIC_REGIONS][XLNX_ZYNQMP_GIC_ALIASES];
    MemoryRegion ocm_ram[4];
    MemoryRegion ddr_ram_low;
    MemoryRegion ddr_ram_high;

    MemoryRegion* ddr_ram = nullptr;
    CanBus* canbus[2] = {};
    std::string boot_cpu;
    ARMCPU* boot_cpu_ptr = nullptr;
    bool secure = false;
    bool virt = false;

    Device* bbram = nullptr;
    Device* efuse = nullptr;
    Device* efuse_ctrl = nullptr;
    Device* qspi = nullptr;
    Device* spi[2] = {};
};

inline constexpr ObjectCast<XlnxZynqmp> XLNX_ZYNQMP{TYPE_XLNX_ZYNQMP};

}  // namespace zova
