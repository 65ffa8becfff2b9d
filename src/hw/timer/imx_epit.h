// The enhanced periodic interrupt timer of the i.MX SoCs. The SoC creates it and, before realizing it, points it at
// the SoC's clock control module, from which it learns the rate of the clock it counts.

#pragma once

#include <cstdint>

#include "hw/misc/imx_ccm.h"
#include "machine/device/ptimer.h"
#include "machine/device/sysbus.h"

namespace zova {

inline constexpr char TYPE_IMX_EPIT[] = "imx.epit";

struct ImxEpit : SysBusDevice {
    PTimerPtr timer_reload;
    PTimerPtr timer_cmp;
    MemoryRegion iomem;
    IMXCCMState* ccm = nullptr;  ///< Set by the SoC.
    uint32_t cr = 0;
    uint32_t sr = 0;
    uint32_t lr = 0;
    uint32_t cmp = 0;
    uint32_t cnt = 0;
    uint32_t freq = 0;
    IRQ* irq = nullptr;
};

inline constexpr ObjectCast<ImxEpit> IMX_EPIT{TYPE_IMX_EPIT};

}  // namespace zova
