// The OMAP2 general-purpose timers and the 32 kHz sync timer: plain records that the SoC set-up creates,
// attaches to their L4 target agents and resets with the SoC. Big lock.

#pragma once

#include <cstdint>

#include "base/async/timer.h"
#include "hw/misc/omap_block.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct IRQ;
struct OmapClk;
struct OmapMpuState;
struct OmapTargetAgent;

struct OmapGpTimer {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    IRQ* wkup = nullptr;
    IRQ* in = nullptr;  ///< the capture input pin
    IRQ* out = nullptr;
    IRQ* clk_change = nullptr;
    OmapClk* clk = nullptr;
    Timer timer;
    Timer match;
    OmapTargetAgent* ta = nullptr;

    int in_val = 0;
    int out_val = 0;
    int64_t time = 0;
    int64_t rate = 0;
    int64_t ticks_per_sec = 0;

    int16_t config = 0;
    int status = 0;
    int it_ena = 0;
    int wu_ena = 0;
    int enable = 0;
    int inout = 0;
    int capt2 = 0;
    int pt = 0;
    int trigger = 0;
    int capture = 0;
    int scpwm = 0;
    int ce = 0;
    int pre = 0;
    int ptv = 0;
    int ar = 0;
    int st = 0;
    int posted = 0;
    uint32_t val = 0;
    uint32_t load_val = 0;
    uint32_t capture_val[2] = {};
    uint32_t match_val = 0;
    int capt_num = 0;

    uint16_t writeh = 0;
    uint16_t readh = 0;
};

void omap_gp_timer_free(OmapGpTimer* s);
using OmapGpTimerPtr = std::unique_ptr<OmapGpTimer, OmapBlockFree<omap_gp_timer_free>>;
OmapGpTimerPtr omap_gp_timer_create(OmapTargetAgent* ta, IRQ* irq, OmapClk* fclk, OmapClk* iclk);
void omap_gp_timer_reset_state(OmapGpTimer* s);

struct OmapSyncTimer {
    MemoryRegion iomem;
    uint32_t val = 0;
    uint16_t readh = 0;
};

void omap_synctimer_free(OmapSyncTimer* s);
using OmapSyncTimerPtr = std::unique_ptr<OmapSyncTimer, OmapBlockFree<omap_synctimer_free>>;
OmapSyncTimerPtr omap_synctimer_create(OmapTargetAgent* ta, OmapMpuState* mpu, OmapClk* fclk, OmapClk* iclk);
/// Counts from 0 again.
void omap_synctimer_restart(OmapSyncTimer* s);

}  // namespace zova
