// Leaky-bucket throttling of bytes and operations per second, with an optional burst allowance.
//
// Requests are accounted into buckets that drain continuously at the configured rate. A request that finds a
// bucket over its allowance waits until the bucket has drained enough; a timer for each direction wakes the
// waiting requests. A state and its timers belong to the coroutines of one event loop: nothing here locks.

#pragma once

#include <array>
#include <cstdint>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/util/callback.h"

namespace zova {

struct AioContext;
struct Error;
struct ThrottleLimits;

/// The largest rate or burst rate, and the bound on burst_length * max.
inline constexpr uint64_t THROTTLE_VALUE_MAX = 1'000'000'000'000'000;

struct LeakyBucket {
    uint64_t avg = 0;           ///< Per second, in bytes or operations; 0 means no limit.
    uint64_t max = 0;           ///< The burst rate per second; 0 means no burst.
    double level = 0;           ///< What has been accounted and not yet drained.
    double burst_level = 0;     ///< The same for the burst allowance, when burst_length > 1.
    uint64_t burst_length = 1;  ///< In seconds; at least 1.
};

enum BucketType : unsigned {
    THROTTLE_BPS_TOTAL,
    THROTTLE_BPS_READ,
    THROTTLE_BPS_WRITE,
    THROTTLE_OPS_TOTAL,
    THROTTLE_OPS_READ,
    THROTTLE_OPS_WRITE,
    BUCKETS_COUNT,
};

struct ThrottleConfig {
    std::array<LeakyBucket, BUCKETS_COUNT> buckets;
    uint64_t op_size = 0;  ///< When not 0, an operation of more than op_size bytes counts as size / op_size.
};

struct ThrottleState {
    ThrottleConfig cfg;
    int64_t previous_leak = 0;  ///< The clock's time, in ns, of the last drain.
};

/// Embedded by their owner, which must not move.
struct ThrottleTimers {
    Timer timers[2];  ///< For reads and for writes.
    ZovaClockType clock_type = ZovaClockType::Realtime;
    Callback<void()> read_timer_cb;
    Callback<void()> write_timer_cb;
};

void throttle_config_reset(ThrottleConfig* config);
void throttle_state_reset(ThrottleState* state);
/// Whether any bucket has a rate.
bool throttle_enabled_check(const ThrottleConfig* config);
bool throttle_is_valid(const ThrottleConfig* config, Error** errp);
/// Installs a configuration with empty buckets, draining from now on.
void throttle_setup_timers(ThrottleState* state, ZovaClockType clock_type, const ThrottleConfig* config);
void throttle_config_copy(const ThrottleState* state, ThrottleConfig* config);

/// The timers run in `ctx`'s loop, or in the main loop when it is null.
void throttle_timers_setup(ThrottleTimers* timers, AioContext* ctx, ZovaClockType clock_type,
                           Callback<void()> read_timer_cb, Callback<void()> write_timer_cb);
/// Moves the timers to another loop: throttle_timer_destroy() first, then this.
void throttle_timers_create(ThrottleTimers* timers, AioContext* ctx);
void throttle_timer_destroy(ThrottleTimers* timers);
bool throttle_timers_are_initialized(const ThrottleTimers* timers);

/// Whether a request must wait. If it must, the direction's timer is armed for when it may go.
bool throttle_schedule_wait(ThrottleState* state, ThrottleTimers* timers, bool is_write);
void throttle_account_request(ThrottleState* state, bool is_write, uint64_t size);

/// Applies the members that `limits` has, then checks the result.
void throttle_limits_to_config(const ThrottleLimits* limits, ThrottleConfig* config, Error** errp);
void throttle_config_to_limits(const ThrottleConfig* config, ThrottleLimits* limits);

}  // namespace zova
