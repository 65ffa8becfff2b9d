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

/// The coefficients before a board calibrates: each reading follows the pointer's own coordinate.
inline constexpr int32_t MOUSE_TRANSFORM_DEFAULT[8] = {0, 1, 1, 0, 1, 0, 1, 0};

// The readings of a resistive panel, computed at 16 bits and cut to the converter's precision by `cut`, with the
// chip's noise in their low bits. `Panel` holds the pointer's `x` and `y`, `pressure`, the calibration `tr` and
// the `noise` counter, which each Y reading moves on.

template <class Panel, class Cut>
uint16_t touch_panel_x(const Panel* s, Cut cut) {
    return uint16_t(cut(s, mouse_transform_panel_x(s->tr, s->x, s->y)) + (s->noise & 3));
}

template <class Panel, class Cut>
uint16_t touch_panel_y(Panel* s, Cut cut) {
    s->noise++;
    return uint16_t(cut(s, mouse_transform_panel_y(s->tr, s->x, s->y)) ^ (s->noise & 3));
}

template <class Panel, class Cut>
uint16_t touch_panel_z1(const Panel* s, Cut cut) {
    return uint16_t(cut(s, (400 - (s->x >> 7) + (int(s->pressure) << 10)) << 4) - (s->noise & 3));
}

template <class Panel, class Cut>
uint16_t touch_panel_z2(const Panel* s, Cut cut) {
    return uint16_t(cut(s, (4000 + (s->y >> 7) - (int(s->pressure) << 10)) << 4) | (s->noise & 3));
}

/// A pointer event on the panel: the position while a button is down, and the pressure, after whose change
/// `update` looks at the pen line and the conversions again. The first conversion waits for the chip's timer.
template <class Panel>
void touch_panel_event(Panel* s, int x, int y, int buttons_state, void (*update)(Panel*)) {
    if (buttons_state) {
        s->x = x;
        s->y = y;
    }
    const bool pressed = buttons_state != 0;
    if (pressed != s->pressure) {
        s->pressure = pressed;
        update(s);
    }
}

}  // namespace zova
