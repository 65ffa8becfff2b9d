// The calibration of a resistive touchscreen, as boards give it: pointer coordinates to panel readings.

#pragma once

#include <cstdint>

namespace zova {

struct MouseTransformInfo {
    /// The touchscreen's resolution.
    int x = 0;
    int y = 0;
    /// The affine transform's coefficients, with a[6] the common divisor.
    int a[7] = {};
};

/// Sets the coefficients that mouse_transform_panel_x and _y use from a board's calibration, and returns true; a
/// calibration whose divisors in the branch it takes (a[0] and a[4], or a[1] and a[3]) are not all non-zero
/// leaves them as they were and returns false.
bool mouse_transform_calibrate(const MouseTransformInfo* info, int32_t (&tr)[8]);
/// Whether coefficients from outside, a saved state's, have non-zero divisors.
bool mouse_transform_valid(const int32_t (&tr)[8]);

/// The panel's X and Y readings, at 16 bits, of the pointer at (`x`, `y`), for valid coefficients. The products
/// wrap at 32 bits.
int mouse_transform_panel_x(const int32_t (&tr)[8], int x, int y);
int mouse_transform_panel_y(const int32_t (&tr)[8], int x, int y);

}  // namespace zova
