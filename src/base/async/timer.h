// Timers. Any thread may arm or cancel one; its callback runs in the thread of the loop that owns its list,
// which for the main loop means under the big lock.

#pragma once

#include <atomic>
#include <cstdint>

#include "base/async/clock.h"
#include "base/util/callback.h"
#include "base/util/intrusive_list.h"

namespace zova {

struct MemReentrancyGuard;
struct TimerList;
struct TimerListGroup;

enum TimerAttribute : int {
    /// The callback does not change guest state by itself, so record/replay need not order it.
    TIMER_ATTR_EXTERNAL = 1 << 0,
    TIMER_ATTR_ALL = -1,
};

/// Embedded by its owner. Until timer_setup() it can only be cancelled, and its destructor cancels it.
struct Timer {
    constexpr Timer() = default;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

    std::atomic<int64_t> expire_time{-1};  ///< In nanoseconds; -1 when not armed.
    TimerList* list = nullptr;
    Callback<void()> callback;
    ListLink link;
    int attributes = 0;
    int scale = SCALE_NS;
    MemReentrancyGuard* guard = nullptr;  ///< The device's, engaged while the callback runs.
};

/// A timer of the main loop: `timer_setup(&s->timer, ZovaClockType::Virtual, SCALE_NS, {uart_tick, s})`.
///
/// A device whose callback does DMA passes its guard, which is then engaged while the callback runs, so
/// that the DMA cannot reach the device's own registers (see reentrancy_guard.h):
/// `timer_setup(&s->timer, ZovaClockType::Virtual, SCALE_NS, {dma_tick, s}, &s->mem_reentrancy_guard)`.
void timer_setup(Timer* timer, ZovaClockType type, int scale, Callback<void()> callback,
                 MemReentrancyGuard* guard = nullptr);
/// A timer of any loop: `group` is aio_context_timers(ctx), or null for the main loop.
void timer_setup(Timer* timer, TimerListGroup* group, ZovaClockType type, int scale, int attributes,
                 Callback<void()> callback);
/// Detaches a timer that is not armed from its list.
void timer_deinit(Timer* timer);

/// Expiries are absolute times of the timer's clock: in nanoseconds, or else in the timer's scale.
void timer_arm_ns(Timer* timer, int64_t expiry_ns);
void timer_arm(Timer* timer, int64_t expiry);
/// The same, unless the timer is armed to fire sooner.
void timer_arm_earlier_ns(Timer* timer, int64_t expiry_ns);
void timer_arm_earlier(Timer* timer, int64_t expiry);
void timer_cancel(Timer* timer);

/// Returns -1 when the timer is not armed.
inline int64_t timer_expiry_ns(const Timer* timer) { return timer->expire_time.load(std::memory_order_relaxed); }
inline bool timer_pending(const Timer* timer) { return timer_expiry_ns(timer) >= 0; }

/// The virtual clock starts disabled. When disabling returns, none of the clock's callbacks is running,
/// so it must not be called from one.
void zova_clock_enable(ZovaClockType type, bool on);
/// Makes every loop with timers on the clock work out its deadline again.
void zova_clock_notify(ZovaClockType type);
/// Whether a main-loop timer of the clock is due.
bool zova_clock_expired(ZovaClockType type);
/// Nanoseconds until the first timer, of any loop, that has no attributes outside the mask; -1 for none.
int64_t zova_clock_deadline_all_ns(ZovaClockType type, int attribute_mask);
/// Run the main loop's due timers, and return whether there were any.
bool zova_clock_run_expired(ZovaClockType type);
bool zova_clock_run_all_expired();

}  // namespace zova
