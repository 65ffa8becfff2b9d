// The record behind guest time, which the guest clock and instruction counting share and which migrates as one.

#pragma once

#include <atomic>
#include <cstdint>

#include "base/async/spin_lock.h"
#include "base/async/timer.h"

namespace zova {

/// A writer holds `clock_lock` and then `clock_seq`. Readers use `clock_seq` alone, so both sides go through
/// shared_load() and shared_store().
struct GuestClockState {
    SpinLock clock_lock;
    SeqLock clock_seq;

    bool ticks_enabled = false;
    int64_t ticks_prev = 0;
    /// While ticking these are added to the host's counters; otherwise they are the frozen values.
    int64_t cpu_ticks_offset = 0;
    int64_t cpu_clock_offset = 0;

    int64_t zova_icount = 0;       ///< Instructions that have been accounted.
    int64_t zova_icount_bias = 0;  ///< Nanoseconds on top of those.
    int16_t icount_time_shift = 0;
    int64_t last_delta = 0;            ///< How far virtual time was ahead at the last adjustment.
    int64_t vm_clock_warp_start = -1;  ///< When the vCPUs went idle, on the virtual real-time clock.

    // Each is set up only where the mode of instruction counting uses it.
    Timer icount_rt_timer;
    Timer icount_vm_timer;
    Timer icount_warp_timer;
};

extern GuestClockState& timers_state;

class [[nodiscard]] ClockWriteGuard {
    LockGuard<SpinLock> exclusive_{timers_state.clock_lock};
    LockGuard<SeqLock> writing_{timers_state.clock_seq};
};

template <class T>
T shared_load(T& field) {
    return std::atomic_ref(field).load(std::memory_order_relaxed);
}

template <class T>
void shared_store(T& field, std::type_identity_t<T> value) {
    std::atomic_ref(field).store(value, std::memory_order_relaxed);
}

/// cpu_clock_get_ns() for a writer.
int64_t cpu_clock_get_ns_locked();

/// The largest `icount_time_shift`: about a million instructions a second.
inline constexpr int MAX_ICOUNT_SHIFT = 10;

}  // namespace zova
