// The CPU's description in the migration stream, "cpu".

#pragma once

namespace zova {

struct VMStateDescription;

extern const VMStateDescription arm_cpu_vmstate;

}  // namespace zova
