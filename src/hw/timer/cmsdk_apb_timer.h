// The CMSDK APB timer: one 32-bit down-counter with a reload value.

#pragma once

#include "machine/device/ptimer.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

struct Clock;

inline constexpr char TYPE_CMSDK_APB_TIMER[] = "cmsdk-apb-timer";

struct CmsdkApbTimer : SysBusDevice {
    MemoryRegion iomem;
    IRQ* timerint = nullptr;
    Clock* pclk = nullptr;
    PTimerPtr timer;

    uint32_t ctrl = 0;
    uint32_t value = 0;   ///< Kept in the saved state for its layout; the countdown holds the count.
    uint32_t reload = 0;  ///< Likewise: the countdown's limit is the reload value.
    uint32_t intstatus = 0;
};

}  // namespace zova
