// The Versal processing system as one system-bus device: two Cortex-A72s with a GICv3, two Cortex-R5Fs, and the PS
// peripherals behind a PS switch that both clusters see. A board links its DDR as "ddr", realizes it and maps
// "mr-apu" at 0 of system memory; it then reaches the GIC, the SD hosts, the BBRAM and the fuse store below.

#pragma once

#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct ARMCPU;

inline constexpr char TYPE_XLNX_VERSAL[] = "xlnx-versal";

inline constexpr int XLNX_VERSAL_NR_ACPUS = 2;
inline constexpr int XLNX_VERSAL_NR_RCPUS = 2;
inline constexpr int XLNX_VERSAL_NR_UARTS = 2;
inline constexpr int XLNX_VERSAL_NR_GEMS = 2;
inline constexpr int XLNX_VERSAL_NR_ADMAS = 8;
inline constexpr int XLNX_VERSAL_NR_SDS = 2;
inline constexpr int XLNX_VERSAL_NR_XRAM = 4;
inline constexpr int XLNX_VERSAL_NR_IRQS = 192;

struct XlnxVersal : SysBusDevice {
    MemoryRegion mr_apu;
    MemoryRegion mr_rpu;
    MemoryRegion mr_ps;
    MemoryRegion mr_rpu_ps_alias;
    MemoryRegion mr_ocm;
    MemoryRegion mr_ospi_linear;
    MemoryRegion noc_ddr_range[4];
    MemoryRegion* ddr = nullptr;

    ARMCPU* apu_cpu[XLNX_VERSAL_NR_ACPUS] = {};
    ARMCPU* rpu_cpu[XLNX_VERSAL_NR_RCPUS] = {};
    Device* gic = nullptr;
    Device* sd[XLNX_VERSAL_NR_SDS] = {};
    Device* bbram = nullptr;
    Device* efuse = nullptr;
    Device* ospi = nullptr;
};

inline constexpr ObjectCast<XlnxVersal> XLNX_VERSAL{TYPE_XLNX_VERSAL};

struct VersalDdrWindow {
    hwaddr base;
    uint64_t size;
};

inline constexpr VersalDdrWindow versal_ddr_windows[4] = {
    {0x0, 0x80000000ull},
    {0x800000000ull, 0x800000000ull},
    {0xc000000000ull, 0x4000000000ull},
    {0x10000000000ull, 0xb780000000ull},
};

}  // namespace zova
