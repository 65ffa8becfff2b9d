// Measuring how fast the guest dirties its memory, by sampling pages, by the dirty log, or per vCPU from the
// accelerator's dirty ring. One measurement runs at a time, in the thread "get_dirtyrate".

#pragma once

#include <cstdint>
#include <vector>

namespace zova {

struct CPU;

struct VcpuDirtyRate {
    int64_t id = 0;
    int64_t dirty_rate = 0;  ///< MiB/s
};

struct VcpuDirtyStat {
    int32_t vcpu_count = -1;  ///< -1 until measured.
    std::vector<VcpuDirtyRate> vcpu_rates;
};

/// What an accelerator with a dirty ring offers. This system's accelerator has none: the defaults say so.
struct DirtyRingHooks {
    bool (*enabled)() = [] { return false; };
    /// Pages the vCPU has dirtied since it was made.
    uint64_t (*vcpu_dirty_pages)(CPU* cpu) = [](CPU*) { return uint64_t{0}; };
    /// Pages a vCPU's ring holds.
    uint32_t (*ring_size)() = [] { return uint32_t{0}; };
};
extern DirtyRingHooks dirty_ring_hooks;

/// Starts or stops global dirty logging for `flags`, taking the big lock.
void dirtyrate_log_switch(unsigned flags, bool start);
/// Sleeps for what is left of `period_ms` since `start_ms`. Returns the length of the period in ms.
int64_t dirtyrate_wait_period(int64_t period_ms, int64_t start_ms);
/// Measures every vCPU's rate over `period_ms`; with `one_shot`, stops logging for `flags` at the end. Returns
/// the measured duration in ms.
int64_t dirtyrate_measure_vcpus(int64_t period_ms, VcpuDirtyStat* stat, unsigned flags, bool one_shot);

}  // namespace zova
