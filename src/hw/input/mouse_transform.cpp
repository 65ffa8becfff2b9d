// The calibration of a resistive touchscreen: a board's affine transform as the coefficients a controller uses.

#include "hw/input/mouse_transform.h"

#include <cstdlib>

namespace zova {

void mouse_transform_calibrate(const MouseTransformInfo* info, int32_t (&tr)[8]) {
    if (std::abs(info->a[0]) > std::abs(info->a[1])) {
        tr[0] = 0;
        tr[1] = -info->a[6] * info->x;
        tr[2] = info->a[0];
        tr[3] = -info->a[2] / info->a[0];
        tr[4] = info->a[6] * info->y;
        tr[5] = 0;
        tr[6] = info->a[4];
        tr[7] = -info->a[5] / info->a[4];
    } else {
        tr[0] = info->a[6] * info->y;
        tr[1] = 0;
        tr[2] = info->a[1];
        tr[3] = -info->a[2] / info->a[1];
        tr[4] = 0;
        tr[5] = -info->a[6] * info->x;
        tr[6] = info->a[3];
        tr[7] = -info->a[5] / info->a[3];
    }
    tr[0] >>= 11;
    tr[1] >>= 11;
    tr[3] <<= 4;
    tr[4] >>= 11;
    tr[5] >>= 11;
    tr[7] <<= 4;
}

}  // namespace zova
