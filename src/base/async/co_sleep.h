// Sleeps and timeouts for coroutines.

#pragma once

#include <cstdint>

#include "base/async/clock.h"
#include "base/async/coroutine.h"

namespace zova {

/// Through this a sleep can be ended, from the sleeper's own context.
struct ZovaCoSleep {
    ZovaCoroutine* to_wake = nullptr;
};

/// Yields until woken.
void zova_co_sleep(ZovaCoSleep* sleep);
/// Yields until woken or until `ns` have passed.
void zova_co_sleep_timed(ZovaCoSleep* sleep, ZovaClockType type, int64_t ns);
/// Does nothing when nobody sleeps.
void zova_co_sleep_wake(ZovaCoSleep* sleep);

inline void zova_co_sleep_ns(ZovaClockType type, int64_t ns) {
    ZovaCoSleep sleep;
    zova_co_sleep_timed(&sleep, type, ns);
}

/// Runs `function` in a coroutine of its own and waits at most `timeout_ns` (0: for ever) for it. Returns 0
/// or -ETIMEDOUT. After a timeout the function goes on, and `cleanup`, if any, runs when it has finished.
int zova_co_run_with_timeout(Closure<void()> function, uint64_t timeout_ns, Closure<void()> cleanup);

}  // namespace zova
