// The OMAP1 and OMAP2 I2C master. The SoC attaches its clocks before realize; the controller only checks that
// they are there. Big lock.

#pragma once

#include "machine/device/device.h"

namespace zova {

struct I2CBus;
struct OmapClk;

inline constexpr char TYPE_OMAP_I2C[] = "omap_i2c";

void omap_i2c_set_iclk(Device* i2c, OmapClk* clk);
void omap_i2c_set_fclk(Device* i2c, OmapClk* clk);
/// The bus that boards plug their targets into.
I2CBus* omap_i2c_bus(Device* i2c);

}  // namespace zova
