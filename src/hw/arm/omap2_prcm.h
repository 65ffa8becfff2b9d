// The OMAP2420 power, reset and clock manager: a plain record that the SoC set-up creates on its L4 target
// agent; its PLL registers drive the SoC's clock table. Big lock.

#pragma once

#include <cstdint>

#include "hw/misc/omap_block.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct IRQ;
struct OmapMpuState;
struct OmapTargetAgent;

struct OmapPrcm {
    IRQ* irq[3] = {};
    OmapMpuState* mpu = nullptr;
    MemoryRegion iomem0;
    MemoryRegion iomem1;

    uint32_t irqst[3] = {};
    uint32_t irqen[3] = {};

    uint32_t sysconfig = 0;
    uint32_t voltctrl = 0;
    uint32_t scratch[20] = {};

    uint32_t clksrc[1] = {};
    uint32_t clkout[1] = {};
    uint32_t clkemul[1] = {};
    uint32_t clkpol[1] = {};
    uint32_t clksel[8] = {};
    uint32_t clken[12] = {};
    uint32_t clkctrl[4] = {};
    uint32_t clkidle[7] = {};
    uint32_t setuptime[2] = {};

    uint32_t wkup[3] = {};
    uint32_t wken[3] = {};
    uint32_t wkst[3] = {};
    uint32_t rst[4] = {};
    uint32_t rstctrl[1] = {};
    uint32_t power[4] = {};
    uint32_t rsttime_wkup = 0;

    uint32_t ev = 0;
    uint32_t evtime[2] = {};

    int dpll_lock = 0;
    int apll_lock[2] = {};
};

void omap_prcm_free(OmapPrcm* s);
using OmapPrcmPtr = std::unique_ptr<OmapPrcm, OmapBlockFree<omap_prcm_free>>;
/// The cold values are set here only; the SoC reset runs the warm reset.
OmapPrcmPtr omap_prcm_init(OmapTargetAgent* ta, IRQ* mpu_int, IRQ* dsp_int, IRQ* iva_int, OmapMpuState* mpu);
void omap_prcm_reset(OmapPrcm* s);

}  // namespace zova
