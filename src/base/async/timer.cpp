// Timers, and the sorted lists in which they wait.

#include "base/async/timer.h"

#include <algorithm>

#include "base/async/loop_hooks.h"
#include "base/async/main_loop.h"
#include "base/async/timer_list.h"
#include "base/util/never_destroyed.h"
#include "base/util/reentrancy_guard.h"

namespace zova {
namespace {

// Keeps armed timers in lists sorted by expiry, one list for each clock in every group, and runs
// the callbacks that are due. Arming a timer inserts it under its list's lock, publishes the
// list's first expiry and, if the timer became the first, wakes the loop that serves the list.
// Loops read that published value without the lock to find how long to sleep, then call the run
// functions, which release the lock around each callback. Each clock also links all its lists, so
// that enabling, notifying or querying it reaches every group. An expiry of -1 stands for none
// throughout.
struct ZovaClock {
    std::atomic<bool> enabled;
    /// Recursive, because notifying a list can lead to notifying its clock.
    ZovaRecMutex lists_lock;
    IntrusiveList<TimerList, &TimerList::clock_link> lists;
};

// Guest time does not pass until the guest runs.
constinit ZovaClock clocks[CLOCK_TYPE_COUNT] = {{true}, {false}, {true}, {true}};

ZovaClock& clock_of(ZovaClockType type) { return clocks[static_cast<int>(type)]; }

/// While instructions are counted, the vCPU threads run the virtual clock's timers.
bool run_by_vcpus(ZovaClockType type) { return icount_hooks.enabled && type == ZovaClockType::Virtual; }

// Keeps -1 for no expiry, and gives 0 for one that has passed: with the clock at 700, an expiry of
// 500 gives 0 and one of 900 gives 200.
int64_t ns_until(ZovaClockType type, int64_t expiry) {
    return expiry < 0 ? -1 : std::max<int64_t>(expiry - zova_clock_now_ns(type), 0);
}

/// Saturates, so that a time too far away means never and not at once.
int64_t scaled_to_ns(const Timer* timer, int64_t time) {
    // With a scale of 1000000, a time of 5 becomes 5000000, while 10^13 would exceed the 64-bit
    // range and becomes INT64_MAX. A negative product that fits is returned as it is, and
    // timer_set_expiry raises it to 0.
    int64_t ns;
    if (__builtin_mul_overflow(time, timer->scale, &ns)) {
        return time < 0 ? 0 : INT64_MAX;
    }
    return ns;
}

void timer_list_notify(const TimerList* list) {
    if (list->notify) {
        list->notify(list->type);
    } else {
        main_loop_wakeup();
    }
}

// Must follow every change to the head of the list, because the deadline and expiry checks read
// only this copy and do not take the lock.
void publish_first_expiry_locked(TimerList* list) {
    const Timer* first = list->active.front();
    list->first_expiry.store(first ? timer_expiry_ns(first) : -1, std::memory_order_release);
}

void timer_unlink_locked(Timer* timer) {
    if (timer_pending(timer)) {
        TimerList* list = timer->list;
        list->active.remove(timer);
        publish_first_expiry_locked(list);
        // The last access to the timer. The release pairs with the acquire in ~Timer, which skips
        // the list's lock once it reads -1, so the timer must be out of the list by then.
        timer->expire_time.store(-1, std::memory_order_release);
    }
}

enum class Rearm { Always, IfEarlier };

/// Returns whether the timer became the first of its list.
bool timer_insert(Timer* timer, int64_t expiry, Rearm rearm) {
    TimerList* list = timer->list;
    LockGuard guard(list->lock);
    if (timer_pending(timer)) {
        if (rearm == Rearm::IfEarlier && timer_expiry_ns(timer) <= expiry) {
            return false;
        }
        list->active.remove(timer);
    }
    timer->expire_time.store(expiry, std::memory_order_relaxed);
    // Looks for a strictly later expiry, so timers with equal expiries run in the order in which
    // they were armed: a new 20 in 10, 20, 30 goes just before the 30.
    Timer* later = list->active.find_if([expiry](const Timer* other) { return timer_expiry_ns(other) > expiry; });
    list->active.insert_before(later, timer);
    publish_first_expiry_locked(list);
    return list->active.front() == timer;
}

void timer_set_expiry(Timer* timer, int64_t expiry, Rearm rearm) {
    TimerList* list = timer->list;
    assert(list);
    // Negative expiries become 0, which is due at once, since a negative value would mark the
    // timer as not armed. The notification happens after the list's lock is released. None is
    // needed if the timer is not first: a loop may then wake too early, but not too late.
    if (timer_insert(timer, std::max<int64_t>(expiry, 0), rearm)) {
        if (run_by_vcpus(list->type)) {
            icount_hooks.start_warp_timer();
        }
        timer_list_notify(list);
    }
}

bool run_due_timers(TimerList* list) {
    const ZovaClockType type = list->type;
    const bool checkpoint_per_run = type == ZovaClockType::Host || type == ZovaClockType::VirtualRt;
    if (checkpoint_per_run && !replay_loop_hooks.timer_checkpoint(type)) {
        return false;
    }

    // Read once for the whole run, so that a callback that arms its timer again for a later time
    // does not keep the loop going: with 100 here, a timer rearmed for 110 waits for the next run.
    const int64_t now = zova_clock_now_ns(type);
    bool progress = false;
    LockGuard guard(list->lock);
    // Fetches the head afresh each time, because other threads and the callback itself can change
    // the list while the lock is released.
    for (Timer* timer; (timer = list->active.front()) && timer_expiry_ns(timer) <= now;) {
        const bool changes_guest = type == ZovaClockType::Virtual && !(timer->attributes & TIMER_ATTR_EXTERNAL);
        if (changes_guest && !replay_loop_hooks.timer_checkpoint(type)) {
            // The timer has not been unlinked yet, so it stays armed for a later run.
            break;
        }
        // Copied before unlinking, because the callback may rearm, set up again or destroy the
        // timer, which is therefore not touched again below.
        const Callback<void()> callback = timer->callback;
        MemReentrancyGuard* const device_guard = timer->guard;
        timer_unlink_locked(timer);
        UnlockGuard unlocked(list->lock);
        const ReentrancyScope engaged(device_guard);
        callback();
        progress = true;
    }
    return progress;
}

// Finds the earliest timer that has no attribute outside the mask. A mask of 0 admits only timers
// without attributes, and TIMER_ATTR_EXTERNAL admits external ones as well.
int64_t first_expiry_within(TimerList* list, int attribute_mask) {
    if (!timerlist_has_timers(list)) {
        return -1;
    }
    LockGuard guard(list->lock);
    const Timer* first =
        list->active.find_if([=](const Timer* timer) { return !(timer->attributes & ~attribute_mask); });
    return first ? timer_expiry_ns(first) : -1;
}

void notify_main_loop(ZovaClockType type) {
    if (cpu_clock_hooks.timers_notify) {
        cpu_clock_hooks.timers_notify(type);
    } else {
        main_loop_wakeup();
    }
}

}  // namespace

Timer::~Timer() {
    // The list of a timer that is not armed may be gone already.
    if (expire_time.load(std::memory_order_acquire) >= 0) {
        timer_cancel(this);
    }
}

void timer_setup(Timer* timer, ZovaClockType type, int scale, Callback<void()> callback, MemReentrancyGuard* guard) {
    timer_setup(timer, nullptr, type, scale, 0, callback);
    // Must follow the call above, which resets the guard to null.
    timer->guard = guard;
}

void timer_setup(Timer* timer, TimerListGroup* group, ZovaClockType type, int scale, int attributes,
                 Callback<void()> callback) {
    // Cancels while timer->list still names the list that holds the timer. The fields below are
    // written without a lock, which needs a timer that is not armed.
    if (timer_pending(timer)) {
        timer_cancel(timer);
    }
    timer->list = (*(group ? group : main_loop_tlg()))[type];
    timer->callback = callback;
    timer->attributes = attributes;
    timer->scale = scale;
    timer->guard = nullptr;
}

void timer_deinit(Timer* timer) {
    assert(!timer_pending(timer));
    timer->list = nullptr;
}

void timer_arm_ns(Timer* timer, int64_t expiry_ns) { timer_set_expiry(timer, expiry_ns, Rearm::Always); }

void timer_arm(Timer* timer, int64_t expiry) { timer_arm_ns(timer, scaled_to_ns(timer, expiry)); }

void timer_arm_earlier_ns(Timer* timer, int64_t expiry_ns) { timer_set_expiry(timer, expiry_ns, Rearm::IfEarlier); }

void timer_arm_earlier(Timer* timer, int64_t expiry) { timer_arm_earlier_ns(timer, scaled_to_ns(timer, expiry)); }

// Does nothing without a list or if the timer is not armed. It does not wait for a callback that
// has already begun on another thread, since the timer is unlinked and the lock released before
// the callback runs.
void timer_cancel(Timer* timer) {
    if (timer->list) {
        LockGuard guard(timer->list->lock);
        timer_unlink_locked(timer);
    }
}

TimerList::TimerList(ZovaClockType clock_type, TimerListNotify notify_loop) : type(clock_type), notify(notify_loop) {
    LockGuard guard(clock_of(type).lists_lock);
    clock_of(type).lists.push_front(this);
}

TimerList::~TimerList() {
    assert(!timerlist_has_timers(this));
    LockGuard guard(clock_of(type).lists_lock);
    clock_of(type).lists.remove(this);
}

bool timerlist_has_timers(const TimerList* list) { return list->first_expiry.load() >= 0; }

// An empty list yields -1 and so does not count as expired. Whether the clock is enabled plays no
// part here, unlike in the deadline below.
bool timer_list_expired(const TimerList* list) { return ns_until(list->type, list->first_expiry.load()) == 0; }

int64_t timer_list_deadline_ns(const TimerList* list) {
    return clock_of(list->type).enabled ? ns_until(list->type, list->first_expiry.load()) : -1;
}

bool timer_list_run_expired(TimerList* list) {
    if (!timerlist_has_timers(list)) {
        return false;
    }
    // Must precede the test of `enabled`. zova_clock_enable clears that flag before it waits for
    // this event, so either this run sees the clock disabled or the disabling thread waits for the
    // run to end. For the same reason a callback must not disable its own clock, as it would wait
    // for itself.
    zova_event_reset(&list->timers_done);
    const bool progress = clock_of(list->type).enabled && run_due_timers(list);
    zova_event_set(&list->timers_done);
    return progress;
}

TimerListGroup::TimerListGroup(TimerListNotify notify)
    : tl{{ZovaClockType::Realtime, notify},
         {ZovaClockType::Virtual, notify},
         {ZovaClockType::Host, notify},
         {ZovaClockType::VirtualRt, notify}} {}

int64_t timer_list_group_deadline_ns(TimerListGroup* group) {
    int64_t deadline = -1;
    for (const TimerList& list : group->tl) {
        // Leaves out timers that the vCPU threads run, so that the loop does not wake for them.
        if (!run_by_vcpus(list.type)) {
            deadline = aio_soonest_timeout(deadline, timer_list_deadline_ns(&list));
        }
    }
    return deadline;
}

bool timer_list_group_run_expired(TimerListGroup* group) {
    bool progress = false;
    for (TimerList& list : group->tl) {
        progress |= timer_list_run_expired(&list);
    }
    return progress;
}

TimerListGroup* main_loop_tlg() {
    static NeverDestroyed<TimerListGroup> group(notify_main_loop);
    return group.get();
}

void zova_clock_enable(ZovaClockType type, bool on) {
    ZovaClock& clock = clock_of(type);
    if (clock.enabled.exchange(on) == on) {
        return;
    }
    if (on) {
        // Loops may be sleeping on a deadline computed while the clock was disabled, when its
        // timers counted as none. This makes them compute it again.
        zova_clock_notify(type);
        return;
    }
    // The callbacks that we wait for may need lists_lock. The caller's big lock keeps the lists alive.
    for (TimerList* list : clock.lists) {
        zova_event_wait(&list->timers_done);
    }
}

void zova_clock_notify(ZovaClockType type) {
    LockGuard guard(clock_of(type).lists_lock);
    for (const TimerList* list : clock_of(type).lists) {
        timer_list_notify(list);
    }
}

bool zova_clock_expired(ZovaClockType type) { return timer_list_expired((*main_loop_tlg())[type]); }

int64_t zova_clock_deadline_all_ns(ZovaClockType type, int attribute_mask) {
    ZovaClock& clock = clock_of(type);
    if (!clock.enabled) {
        return -1;
    }
    int64_t expiry = -1;
    {
        // Held while first_expiry_within takes each list's own lock. Code that takes both must
        // keep this order, or two threads could deadlock.
        LockGuard guard(clock.lists_lock);
        for (TimerList* list : clock.lists) {
            expiry = aio_soonest_timeout(expiry, first_expiry_within(list, attribute_mask));
        }
    }
    // The loop compares absolute expiries, so the clock is read only once, for the winner.
    return ns_until(type, expiry);
}

bool zova_clock_run_expired(ZovaClockType type) { return timer_list_run_expired((*main_loop_tlg())[type]); }

bool zova_clock_run_all_expired() {
    bool progress = false;
    for (ZovaClockType type : ALL_CLOCK_TYPES) {
        if (!run_by_vcpus(type)) {
            progress |= zova_clock_run_expired(type);
        }
    }
    return progress;
}

}  // namespace zova
