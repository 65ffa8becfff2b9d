// The OMAP310 real-time clock: a plain record that the SoC set-up creates and resets. Big lock.

#pragma once

#include <cstdint>
#include <ctime>

#include "base/async/timer.h"
#include "hw/misc/omap_block.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct IRQ;
struct OmapClk;

struct OmapRtc {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    IRQ* alarm = nullptr;
    Timer clk;

    uint8_t interrupts = 0;
    uint8_t status = 0;
    int16_t comp_reg = 0;
    int running = 0;
    int pm_am = 0;
    int auto_comp = 0;
    int round = 0;
    tm alarm_tm{};
    time_t alarm_ti = 0;

    tm current_tm{};
    time_t ti = 0;
    uint64_t tick = 0;
};

void omap_rtc_free(OmapRtc* s);
using OmapRtcPtr = std::unique_ptr<OmapRtc, OmapBlockFree<omap_rtc_free>>;
OmapRtcPtr omap_rtc_init(MemoryRegion* system_memory, hwaddr base, IRQ* timerirq, IRQ* alarmirq, OmapClk* clk);
void omap_rtc_reset(OmapRtc* s);

}  // namespace zova
