// The OMAP310's three MPU timers, its watchdog and its 32 kHz OS timer: plain records that the SoC set-up
// creates at fixed addresses and resets with the SoC. Big lock.

#pragma once

#include <cstdint>

#include "base/async/bottom_half.h"
#include "base/async/timer.h"
#include "hw/misc/omap_block.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct IRQ;
struct OmapClk;

/// The down-counter that all five share, evaluated from the virtual clock.
struct OmapMpuTimer {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    IRQ* clk_change = nullptr;
    OmapClk* clk = nullptr;
    uint32_t val = 0;
    int64_t time = 0;
    Timer timer;
    BottomHalfPtr tick;
    int64_t rate = 0;
    int it_ena = 0;

    int enable = 0;
    int ptv = 0;
    int ar = 0;
    int st = 0;
    uint32_t reset_val = 0;
};

struct OmapWatchdogTimer {
    OmapMpuTimer timer;
    uint8_t last_wr = 0;
    int mode = 0;
    int free = 0;
    int reset = 0;
};

void omap_mpu_timer_free(OmapMpuTimer* s);
using OmapMpuTimerPtr = std::unique_ptr<OmapMpuTimer, OmapBlockFree<omap_mpu_timer_free>>;
OmapMpuTimerPtr omap_mpu_timer_init(MemoryRegion* system_memory, hwaddr base, IRQ* irq, OmapClk* clk);
void omap_mpu_timer_reset(OmapMpuTimer* s);
void omap_wd_timer_free(OmapWatchdogTimer* s);
using OmapWatchdogTimerPtr = std::unique_ptr<OmapWatchdogTimer, OmapBlockFree<omap_wd_timer_free>>;
OmapWatchdogTimerPtr omap_wd_timer_init(MemoryRegion* system_memory, hwaddr base, IRQ* irq, OmapClk* clk);
void omap_wd_timer_reset(OmapWatchdogTimer* s);
OmapMpuTimerPtr omap_os_timer_init(MemoryRegion* system_memory, hwaddr base, IRQ* irq, OmapClk* clk);
void omap_os_timer_reset(OmapMpuTimer* s);

}  // namespace zova
