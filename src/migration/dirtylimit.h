// The dirty limit: a cap on how fast each vCPU may dirty memory, kept by making a vCPU sleep each time its dirty
// ring fills. It needs an accelerator with a dirty ring, which this system's does not have, so a limit is always
// refused and the limiter never comes into service.

#pragma once

namespace zova {

struct CPU;

/// Called by the accelerator when the dirty ring of `cpu` is full: sleeps for the vCPU's throttle time.
void dirtylimit_vcpu_sleep(CPU* cpu);

}  // namespace zova
