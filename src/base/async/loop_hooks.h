// What the clocks and the main loop need from later layers, which fill these tables at start-up. With the
// defaults, guest time is the host's monotonic clock and nothing is counted or replayed.

#pragma once

#include <cstdint>

#include "base/async/bottom_half.h"
#include "base/async/clock.h"

namespace zova {

/// Filled by vCPU management.
struct CpuClockHooks {
    int64_t (*virtual_clock_ns)() = host_monotonic_ns;
    int64_t (*cpu_clock_ns)() = host_monotonic_ns;
    /// A main-loop timer became the first of its list. Null wakes the main loop.
    void (*timers_notify)(ZovaClockType type) = nullptr;
};

/// Filled when instruction counting is switched on; the functions are called only while `enabled` is set.
struct IcountHooks {
    bool enabled = false;
    void (*notify_exit)() = [] {};
    void (*start_warp_timer)() = [] {};
};

/// Filled when recording or replaying.
struct ReplayLoopHooks {
    /// Logs a reading of the host or virtual-rt clock, or returns the logged one in its place.
    int64_t (*clock)(ZovaClockType type, int64_t reading) = [](ZovaClockType, int64_t reading) { return reading; };
    /// Passes the checkpoint for running the timers of a clock other than the realtime one. False means not yet.
    bool (*timer_checkpoint)(ZovaClockType type) = [](ZovaClockType) { return true; };
    void (*mutex_lock)() = [] {};
    void (*mutex_unlock)() = [] {};
    /// Schedules a bottom half whose effect the guest sees: while recording or replaying it runs at the
    /// instruction count of the log, not whenever the host gets round to it.
    void (*schedule_bh)(BottomHalf* bh) = bh_schedule;
    /// Takes a bottom half from an owner that goes away, and deletes it once nothing that schedule_bh() queued can
    /// reach it: what is still queued then runs nothing. Outside record and replay it is deleted at once.
    void (*release_bh)(BottomHalfPtr bh) = [](BottomHalfPtr) {};
    /// The same for a callback that runs once in `ctx`.
    void (*schedule_oneshot_bh)(AioContext* ctx, Closure<void()> callback, const char* name) = aio_bh_schedule_once;
};

/// Filled by start-up.
struct NestedWaitHooks {
    /// Called on the main thread by a wait nested in the main loop each time it wakes. A termination signal ends
    /// the process from here, since the wait may never return to the main loop that would take the request.
    void (*woken)() = [] {};
};

extern CpuClockHooks cpu_clock_hooks;
extern IcountHooks icount_hooks;
extern ReplayLoopHooks replay_loop_hooks;
extern NestedWaitHooks nested_wait_hooks;

}  // namespace zova
