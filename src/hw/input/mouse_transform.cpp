// The calibration of a resistive touchscreen: a board's affine transform as the coefficients a controller uses.

#include "hw/input/mouse_transform.h"

#include <cstdlib>

namespace zova {
namespace {

// In 64 bits, so that no quotient of 32-bit values traps.
int32_t quotient(int32_t dividend, int32_t divisor) { return int32_t(int64_t(dividend) / divisor); }

}  // namespace

// The larger of |a[0]| and |a[1]| decides whether the panel's X follows the pointer's x or its y.
// With a[6] 4096, x 800, a[0] 10 and a[2] -1000, tr[1] becomes -1600 and tr[3] becomes 1600, so a
// pointer x of 100 reads 160000 / 10 + 1600 = 17600.
bool mouse_transform_calibrate(const MouseTransformInfo* info, int32_t (&tr)[8]) {
    // Widened to 64 bits because the absolute value of the smallest int does not fit in an int.
    const bool parallel = std::abs(int64_t(info->a[0])) > std::abs(int64_t(info->a[1]));
    if (parallel ? !info->a[0] || !info->a[4] : !info->a[1] || !info->a[3]) {
        return false;
    }
    int32_t t[8];
    if (parallel) {
        t[0] = 0;
        t[1] = -info->a[6] * info->x;
        t[2] = info->a[0];
        t[3] = -quotient(info->a[2], info->a[0]);
        t[4] = info->a[6] * info->y;
        t[5] = 0;
        t[6] = info->a[4];
        t[7] = -quotient(info->a[5], info->a[4]);
    } else {
        t[0] = info->a[6] * info->y;
        t[1] = 0;
        t[2] = info->a[1];
        t[3] = -quotient(info->a[2], info->a[1]);
        t[4] = 0;
        t[5] = -info->a[6] * info->x;
        t[6] = info->a[3];
        t[7] = -quotient(info->a[5], info->a[3]);
    }
    t[0] >>= 11;
    t[1] >>= 11;
    t[3] <<= 4;
    t[4] >>= 11;
    t[5] >>= 11;
    t[7] <<= 4;
    for (int i = 0; i < 8; i++) {
        tr[i] = t[i];
    }
    return true;
}

// These two are what the panel functions divide by; the other six may have any value.
bool mouse_transform_valid(const int32_t (&tr)[8]) { return tr[2] != 0 && tr[6] != 0; }

int mouse_transform_panel_x(const int32_t (&tr)[8], int x, int y) {
    return quotient(y * tr[0] - x * tr[1], tr[2]) + tr[3];
}

int mouse_transform_panel_y(const int32_t (&tr)[8], int x, int y) {
    return quotient(y * tr[4] - x * tr[5], tr[6]) + tr[7];
}

}  // namespace zova
