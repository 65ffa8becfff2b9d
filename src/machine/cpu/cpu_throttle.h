// Slowing the guest down by making every vCPU sleep for a share of each time slice.

#pragma once

namespace zova {

/// `percent` of the time is spent asleep; it is clamped to 1..99. The global lock is held.
void cpu_throttle_set_percent(int percent);
void cpu_throttle_disable();

/// 0 when throttling is off.
int cpu_throttle_get_percent();
inline bool cpu_throttle_is_on() { return cpu_throttle_get_percent() != 0; }

}  // namespace zova
