// The I2C controller of the Aspeed BMC SoCs, as the boards and SoCs that use it see it.

#pragma once

#include "hw/i2c/i2c.h"
#include "machine/device/sysbus.h"

namespace zova {

/// The I2C bus of bus engine `n` of an "aspeed.i2c" controller; null when the model has no such bus.
I2CBus* aspeed_i2c_get_bus(SysBusDevice* controller, int n);
/// The model's number of bus engines.
int aspeed_i2c_num_busses(SysBusDevice* controller);
/// Bus engine `n` itself, whose output 0 is its own interrupt on the models that have one per bus.
SysBusDevice* aspeed_i2c_bus_device(SysBusDevice* controller, int n);

}  // namespace zova
