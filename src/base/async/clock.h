// The four clocks that timers run on.

#pragma once

#include <cstdint>

namespace zova {

enum class ZovaClockType {
    Realtime,   ///< The host's monotonic clock. For things that the guest cannot observe.
    Virtual,    ///< Guest time, which stands still while the guest is stopped.
    Host,       ///< The host's wall clock, which may jump.
    VirtualRt,  ///< Like Virtual, but following the host even when instructions are counted.
};

inline constexpr ZovaClockType ALL_CLOCK_TYPES[] = {ZovaClockType::Realtime, ZovaClockType::Virtual,
                                                    ZovaClockType::Host, ZovaClockType::VirtualRt};
inline constexpr int CLOCK_TYPE_COUNT = 4;

// Nanoseconds in each unit of time.
inline constexpr int SCALE_NS = 1;
inline constexpr int SCALE_US = 1'000;
inline constexpr int SCALE_MS = 1'000'000;
inline constexpr int64_t NANOSECONDS_PER_SECOND = 1'000'000'000;

int64_t zova_clock_now_ns(ZovaClockType type);
inline int64_t zova_clock_now_us(ZovaClockType type) { return zova_clock_now_ns(type) / SCALE_US; }
inline int64_t zova_clock_now_ms(ZovaClockType type) { return zova_clock_now_ns(type) / SCALE_MS; }

/// The host's own clocks, which record/replay never sees.
int64_t host_monotonic_ns();
int64_t host_time_of_day_ns();

/// The realtime clock when the process started.
extern const int64_t zova_clock_start;

/// Timeouts are nanoseconds, and -1 means none. Returns the one that ends first.
constexpr int64_t aio_soonest_timeout(int64_t a, int64_t b) {
    return static_cast<uint64_t>(a) < static_cast<uint64_t>(b) ? a : b;
}

/// Rounds up, for poll().
int zova_timeout_ns_to_ms(int64_t ns);

}  // namespace zova
