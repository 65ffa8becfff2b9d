// The calibration of a resistive touchscreen, as boards give it: pointer coordinates to panel readings.

#pragma once

namespace zova {

struct MouseTransformInfo {
    /// The touchscreen's resolution.
    int x = 0;
    int y = 0;
    /// The affine transform's coefficients, with a[6] the common divisor.
    int a[7] = {};
};

}  // namespace zova
