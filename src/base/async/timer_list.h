// The lists of armed timers, as the loops that run them see them.

#pragma once

#include "base/async/mutex.h"
#include "base/async/timer.h"

namespace zova {

/// Tells a list's loop that its deadline may have come closer. Called from any thread.
using TimerListNotify = Callback<void(ZovaClockType)>;

/// One loop's armed timers of one clock. It must be empty when it is destroyed.
struct TimerList {
    /// Without `notify` the main loop is woken.
    TimerList(ZovaClockType type, TimerListNotify notify);
    ~TimerList();

    const ZovaClockType type;
    const TimerListNotify notify;
    ZovaMutex lock;
    IntrusiveList<Timer, &Timer::link> active;  ///< Earliest first; under `lock`.
    std::atomic<int64_t> first_expiry{-1};      ///< Of `active`, so that an idle loop need not lock.
    ZovaEvent timers_done{true};
    ListLink clock_link;
};

bool timerlist_has_timers(const TimerList* list);
bool timer_list_expired(const TimerList* list);
/// Nanoseconds until the first timer is due, or -1 when none can fire.
int64_t timer_list_deadline_ns(const TimerList* list);
/// Returns whether a callback ran.
bool timer_list_run_expired(TimerList* list);

/// A loop's list for each clock.
struct TimerListGroup {
    explicit TimerListGroup(TimerListNotify notify);

    TimerList* operator[](ZovaClockType type) { return &tl[static_cast<int>(type)]; }

    TimerList tl[CLOCK_TYPE_COUNT];
};

/// Leaves out the virtual clock while instructions are counted, for then the vCPU threads run its timers.
int64_t timer_list_group_deadline_ns(TimerListGroup* group);
bool timer_list_group_run_expired(TimerListGroup* group);

TimerListGroup* main_loop_tlg();

}  // namespace zova
