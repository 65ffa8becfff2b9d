// Reading the clocks.

#include "base/async/clock.h"

#include <sys/time.h>

#include <algorithm>
#include <ctime>

#include "base/async/loop_hooks.h"

namespace zova {

constinit CpuClockHooks cpu_clock_hooks;
constinit IcountHooks icount_hooks;
constinit ReplayLoopHooks replay_loop_hooks;
constinit NestedWaitHooks nested_wait_hooks;

const int64_t zova_clock_start = host_monotonic_ns();

int64_t host_time_of_day_ns() {
    timeval now;
    gettimeofday(&now, nullptr);
    return now.tv_sec * NANOSECONDS_PER_SECOND + now.tv_usec * SCALE_US;
}

int64_t host_monotonic_ns() {
    timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) [[unlikely]] {
        return host_time_of_day_ns();
    }
    return now.tv_sec * NANOSECONDS_PER_SECOND + now.tv_nsec;
}

int64_t zova_clock_now_ns(ZovaClockType type) {
    switch (type) {
    case ZovaClockType::Realtime: return host_monotonic_ns();
    case ZovaClockType::Host: return replay_loop_hooks.clock(type, host_time_of_day_ns());
    case ZovaClockType::VirtualRt: return replay_loop_hooks.clock(type, cpu_clock_hooks.cpu_clock_ns());
    case ZovaClockType::Virtual: break;
    }
    return cpu_clock_hooks.virtual_clock_ns();
}

int zova_timeout_ns_to_ms(int64_t ns) {
    if (ns < 0) {
        return -1;
    }
    return static_cast<int>(std::min<int64_t>(ns / SCALE_MS + (ns % SCALE_MS != 0), INT32_MAX));
}

}  // namespace zova
