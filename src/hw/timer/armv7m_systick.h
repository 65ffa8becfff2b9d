// The M-profile system tick timer, which the ARMv7-M container maps into the System Control Space.

#pragma once

#include "machine/device/ptimer.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct Clock;

inline constexpr char TYPE_SYSTICK[] = "armv7m_systick";

struct SysTickState : SysBusDevice {
    uint32_t control = 0;
    int64_t tick = 0;  ///< Kept in the saved state for its layout; the countdown holds the time.
    PTimerPtr ptimer;
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    Clock* refclk = nullptr;
    Clock* cpuclk = nullptr;
};

}  // namespace zova
