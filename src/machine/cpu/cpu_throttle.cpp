// CPU throttling: after each slice of running, every vCPU sleeps for as long as the percentage asks.

#include "machine/cpu/cpu_throttle.h"

#include <unistd.h>

#include <algorithm>

#include "base/async/big_lock.h"
#include "base/async/timer.h"
#include "base/util/never_destroyed.h"
#include "machine/cpu/cpu_list.h"
#include "machine/cpu/cpu_work.h"

namespace zova {
namespace {

// A timer tick queues a sleep on each vCPU and rearms itself for as long as throttle_percent is
// not 0. The setter starts this chain when the percentage leaves 0; later changes are picked up by
// the next tick and the next sleep.
constexpr int MIN_PERCENT = 1;
constexpr int MAX_PERCENT = 99;
constexpr int64_t TIME_SLICE_NS = 10 * SCALE_MS;

constinit std::atomic<int> throttle_percent;
constinit NeverDestroyed<Timer> throttle_tick_timer;

/// A stop request ends the sleep early.
void sleep_until(CPU* cpu, int64_t end_ns) {
    // The time left is worked out anew each round, because a wait can end early. The timed wait
    // takes whole milliseconds, so a remainder of one or less is slept with the global lock
    // released.
    for (int64_t left; (left = end_ns - zova_clock_now_ns(ZovaClockType::Realtime)) > 0 && !cpu->stop_request;) {
        if (left > SCALE_MS) {
            iothread_cond_timedwait(cpu->halt_cv, left / SCALE_MS);
        } else {
            BigUnlockGuard unlocked;
            usleep(left / SCALE_US);
        }
    }
}

void throttle_work(CPU* cpu) {
    if (const double share = throttle_percent / 100.0; share > 0) {
        // The extra nanosecond makes up for ratios that come out as 0.999...
        const int64_t sleep_ns = share / (1 - share) * TIME_SLICE_NS + 1;
        // At 75 percent, 0.75 / 0.25 * 10 ms gives 30 ms of sleep, out of the 40 ms between ticks.
        sleep_until(cpu, zova_clock_now_ns(ZovaClockType::Realtime) + sleep_ns);
    }
    // Cleared only after the sleep, so ticks that come meanwhile queue no second one.
    cpu->throttle_queued = false;
}

void throttle_tick() {
    const double share = throttle_percent / 100.0;
    if (share == 0) {
        return;
    }
    for (CPU* cpu : all_cpus()) {
        if (!cpu->throttle_queued.exchange(true)) {
            async_run_on_cpu(cpu, throttle_work);
        }
    }
    const int64_t period_ns = TIME_SLICE_NS / (1 - share);
    timer_arm(throttle_tick_timer.get(), zova_clock_now_ns(ZovaClockType::VirtualRt) + period_ns);
}

}  // namespace

void cpu_throttle_set_percent(int percent) {
    if (!throttle_tick_timer->list) {
        timer_setup(throttle_tick_timer.get(), ZovaClockType::VirtualRt, SCALE_NS, throttle_tick);
    }
    if (throttle_percent.exchange(std::clamp(percent, MIN_PERCENT, MAX_PERCENT)) == 0) {
        throttle_tick();
    }
}

// The timer is left alone: its next tick finds 0 and returns without rearming.
void cpu_throttle_disable() { throttle_percent = 0; }

int cpu_throttle_get_percent() { return throttle_percent; }

}  // namespace zova
