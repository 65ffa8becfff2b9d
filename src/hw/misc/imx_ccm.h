// The clock control modules of the i.MX SoCs. Timers do not follow the registers themselves: they ask their SoC's
// CCM for the frequency of one of a few abstract clocks, which each model computes from its own registers.

#pragma once

#include <cstdint>

#include "machine/device/sysbus.h"

namespace zova {

inline constexpr char TYPE_IMX_CCM[] = "imx.ccm";

/// The abstract clocks that the timers ask for.
enum IMXClk : unsigned {
    CLK_NONE,
    CLK_IPG,       ///< The peripheral bus clock.
    CLK_IPG_HIGH,  ///< The high-frequency peripheral clock; on the i.MX6 family the peripheral-timer clock.
    CLK_32k,
    CLK_EXT,
    CLK_HIGH_DIV,  ///< The reference divided by 8 (3 MHz).
    CLK_HIGH,      ///< The 24 MHz reference.
};

struct IMXCCMState : SysBusDevice {};

struct IMXCCMClass : SysBusDeviceClass {
    uint32_t (*get_clock_frequency)(IMXCCMState* dev, IMXClk clk) = nullptr;
};

inline constexpr ObjectCast<IMXCCMState> IMX_CCM{TYPE_IMX_CCM};
inline constexpr ClassOf<IMXCCMClass> IMX_CCM_GET_CLASS{TYPE_IMX_CCM};

/// The frequency in Hz of `clock`, or 0 if the model does not know it or there is no CCM.
uint32_t imx_ccm_clock_hz(IMXCCMState* dev, IMXClk clock);

/// The output of a PLL with the control word `pllreg` from a reference of `ref_hz`.
uint32_t imx_ccm_pll_hz(uint32_t pllreg, uint32_t ref_hz);

}  // namespace zova
