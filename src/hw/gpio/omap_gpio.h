// The OMAP GPIO controllers: the OMAP1 MPU GPIO and the OMAP2 general-purpose interface with its modules. The
// SoC attaches their clocks before realize; the controllers only check that they are there. Big lock.

#pragma once

#include "machine/device/device.h"

namespace zova {

struct OmapClk;

inline constexpr char TYPE_OMAP1_GPIO[] = "omap-gpio";
inline constexpr char TYPE_OMAP2_GPIO[] = "omap2-gpio";

void omap_gpio_set_clk(Device* gpio, OmapClk* clk);
void omap2_gpio_set_iclk(Device* gpio, OmapClk* clk);
/// `i` is the module, 0 to 5.
void omap2_gpio_set_fclk(Device* gpio, int i, OmapClk* clk);

}  // namespace zova
