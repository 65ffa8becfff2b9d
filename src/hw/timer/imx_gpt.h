// The general purpose timer of the i.MX SoCs: a 32-bit up-counter on a clock chosen from the SoC's clock control
// module, three output compares and a rollover. The SoC points it at its CCM before realizing it.

#pragma once

#include <cstdint>

#include "hw/misc/imx_ccm.h"
#include "machine/device/ptimer.h"
#include "machine/device/sysbus.h"

namespace zova {

inline constexpr char TYPE_IMX25_GPT[] = "imx25.gpt";
inline constexpr char TYPE_IMX31_GPT[] = "imx31.gpt";
inline constexpr char TYPE_IMX6_GPT[] = "imx6.gpt";
inline constexpr char TYPE_IMX7_GPT[] = "imx7.gpt";

struct IMXGPT : SysBusDevice {
    PTimerPtr timer;
    MemoryRegion iomem;
    IMXCCMState* ccm = nullptr;  ///< Set by the SoC.
    uint32_t cr = 0;
    uint32_t pr = 0;
    uint32_t sr = 0;
    uint32_t ir = 0;
    uint32_t ocr1 = 0;
    uint32_t ocr2 = 0;
    uint32_t ocr3 = 0;
    uint32_t icr1 = 0;
    uint32_t icr2 = 0;
    uint32_t cnt = 0;
    uint32_t next_timeout = 0;
    uint32_t next_int = 0;
    uint32_t freq = 0;
    IRQ* irq = nullptr;
    const IMXClk* clocks = nullptr;  ///< The CCM clock of each clock-source value.
};

inline constexpr ObjectCast<IMXGPT> IMX_GPT{TYPE_IMX25_GPT};

}  // namespace zova
