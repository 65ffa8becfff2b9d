// PCA9546 and PCA9548: I2C switches whose enabled downstream channels answer starts on the upstream bus.

#pragma once

#include "hw/i2c/i2c.h"

namespace zova {

inline constexpr char TYPE_PCA9546[] = "pca9546";
inline constexpr char TYPE_PCA9548[] = "pca9548";

/// The downstream bus of `channel`, which must be one the model has.
I2CBus* pca954x_i2c_get_bus(I2CSlave* mux, uint8_t channel);

}  // namespace zova
