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

/// The coefficients that mouse_transform_panel_x and _y use, from a board's calibration. The calibration
/// matrix must not be singular.
void mouse_transform_calibrate(const MouseTransformInfo* info, int32_t (&tr)[8]);

/// The panel's X and Y readings, at 16 bits, of the pointer at (`x`, `y`).
inline int mouse_transform_panel_x(const int32_t (&tr)[8], int x, int y) {
    return (y * tr[0] - x * tr[1]) / tr[2] + tr[3];
}
inline int mouse_transform_panel_y(const int32_t (&tr)[8], int x, int y) {
    return (y * tr[4] - x * tr[5]) / tr[6] + tr[7];
}

}  // namespace zova
