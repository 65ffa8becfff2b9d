// The system control block of the SSE subsystems: reset syndrome and request, the CPUs' initial secure vector
// tables and wait bits, and clock, power and debug registers that are kept but do nothing.

#pragma once

#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

inline constexpr char TYPE_IOTKIT_SYSCTL[] = "iotkit-sysctl";

struct IoTKitSysCtl : SysBusDevice {
    MemoryRegion iomem;

    uint32_t secure_debug = 0;
    uint32_t reset_syndrome = 0;
    uint32_t reset_mask = 0;
    uint32_t gretreg = 0;
    uint32_t initsvtor0 = 0;
    uint32_t cpuwait = 0;
    uint32_t wicctrl = 0;
    uint32_t scsecctrl = 0;
    uint32_t fclk_div = 0;
    uint32_t sysclk_div = 0;
    uint32_t clock_force = 0;
    uint32_t initsvtor1 = 0;
    uint32_t nmi_enable = 0;
    uint32_t ewctrl = 0;
    uint32_t pwrctrl = 0;
    uint32_t pdcm_pd_sys_sense = 0;
    uint32_t pdcm_pd_sram0_sense = 0;
    uint32_t pdcm_pd_sram1_sense = 0;
    uint32_t pdcm_pd_sram2_sense = 0;
    uint32_t pdcm_pd_sram3_sense = 0;
    uint32_t pdcm_pd_cpu0_sense = 0;
    uint32_t pdcm_pd_vmr0_sense = 0;
    uint32_t pdcm_pd_vmr1_sense = 0;

    uint32_t sse_version = 0;
    uint32_t cpuwait_rst = 0;
    uint32_t initsvtor0_rst = 0;
    uint32_t initsvtor1_rst = 0;
};

inline constexpr ObjectCast<IoTKitSysCtl> IOTKIT_SYSCTL{TYPE_IOTKIT_SYSCTL};

}  // namespace zova
