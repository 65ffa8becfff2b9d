// Sleeps and timeouts for coroutines.

#include "base/async/co_sleep.h"

#include <algorithm>
#include <cerrno>

#include "base/async/aio_context.h"
#include "base/async/coroutine_internal.h"
#include "base/async/timer.h"

namespace zova {
namespace {

// Parks a coroutine until a wake call or a timer ends the wait, and builds a bounded wait for a
// function on top of that. The sleeper marks itself as scheduled and publishes itself in to_wake
// before it yields; the first waker takes it out and resumes it, so a later wake finds null. With
// a timeout, caller and function share one counted state, as either may end first.
constexpr char SLEEP_MARKER[] = "zova_co_sleep_ns";

/// Shared by the caller and the coroutine that it waits for.
struct ZovaCoTimeoutState : RefCounted<ZovaCoTimeoutState> {
    Closure<void()> function;
    Closure<void()> cleanup;
    ZovaCoSleep sleep;
    bool finished = false;
    bool abandoned = false;
};

void zova_co_timeout_entry(ZovaCoTimeoutState* state) {
    state->function();
    state->finished = true;
    if (!state->abandoned) {
        zova_co_sleep_wake(&state->sleep);
    } else if (state->cleanup) {
        state->cleanup();
    }
}

}  // namespace

void zova_co_sleep(ZovaCoSleep* sleep) {
    ZovaCoroutine* self = zova_coroutine_self();
    coroutine_mark_scheduled(self, SLEEP_MARKER);
    sleep->to_wake = self;
    zova_coroutine_yield();
    assert(sleep->to_wake == nullptr);
}

void zova_co_sleep_wake(ZovaCoSleep* sleep) {
    if (ZovaCoroutine* co = std::exchange(sleep->to_wake, nullptr)) {
        // The mark goes before the resume, because entering a coroutine that is still marked
        // aborts.
        const char* marker = co->scheduled.exchange(nullptr);
        assert(marker == SLEEP_MARKER);
        aio_co_resume(co);
    }
}

void zova_co_sleep_timed(ZovaCoSleep* sleep, ZovaClockType type, int64_t ns) {
    // The timer fires in this context, and so not before we have yielded.
    Timer timer;
    timer_setup(&timer, aio_context_timers(zova_get_current_aio_context()), type, SCALE_NS, 0,
                {zova_co_sleep_wake, sleep});
    const int64_t now = zova_clock_now_ns(type);
    // The minimum keeps the sum from overflowing: with ns at INT64_MAX the deadline is exactly
    // INT64_MAX.
    timer_arm_ns(&timer, now + std::min(ns, INT64_MAX - now));
    zova_co_sleep(sleep);
}

int zova_co_run_with_timeout(Closure<void()> function, uint64_t timeout_ns, Closure<void()> cleanup) {
    if (timeout_ns == 0) {
        function();
        return 0;
    }
    const auto state = make_ref<ZovaCoTimeoutState>();
    state->function = std::move(function);
    state->cleanup = std::move(cleanup);
    // Called from a coroutine, this only queues the new one. It starts when the sleep below
    // yields, so to_wake is set even if the function finishes at once.
    aio_co_enter(zova_get_current_aio_context(), zova_coroutine_new([state] { zova_co_timeout_entry(state.get()); }));
    zova_co_sleep_timed(&state->sleep, ZovaClockType::Realtime, std::min<uint64_t>(timeout_ns, INT64_MAX));
    state->abandoned = !state->finished;
    return state->abandoned ? -ETIMEDOUT : 0;
}

}  // namespace zova
