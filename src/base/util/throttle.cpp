// Leaky-bucket throttling: the configuration and its checks, draining, waits and accounting.

#include "base/util/throttle.h"

#include <algorithm>
#include <cassert>
#include <cinttypes>
#include <optional>

#include "base/async/aio_context.h"
#include "base/util/error.h"
#include "schema/block_throttle.h"

namespace zova {
namespace {

// Limits requests by letting them fill buckets that drain at the configured rates.
// throttle_schedule_wait drains all buckets by the time passed, takes the longest wait among those
// that apply to the direction and, if there is one, arms that direction's timer;
// throttle_account_request adds a request's cost. The levels live in the state's own copy of the
// configuration, next to the time of the last drain. throttle_setup_timers must fill that state
// first, with the same clock type as the timers, since the drain subtracts one reading from the
// other.
constexpr double NS_PER_SECOND = 1e9;

/// A member of the schema's record and the bucket whose field it sets. Its wire name is for messages.
struct LimitMember {
    std::optional<int64_t> ThrottleLimits::*member;
    BucketType bucket;
    const char* name;
};

// In the order in which they are applied: rates, burst rates, then burst lengths.
constexpr LimitMember RATES[] = {
    {&ThrottleLimits::bps_total, THROTTLE_BPS_TOTAL, "bps-total"},
    {&ThrottleLimits::bps_read, THROTTLE_BPS_READ, "bps-read"},
    {&ThrottleLimits::bps_write, THROTTLE_BPS_WRITE, "bps-write"},
    {&ThrottleLimits::iops_total, THROTTLE_OPS_TOTAL, "iops-total"},
    {&ThrottleLimits::iops_read, THROTTLE_OPS_READ, "iops-read"},
    {&ThrottleLimits::iops_write, THROTTLE_OPS_WRITE, "iops-write"},
};
constexpr LimitMember BURST_RATES[] = {
    {&ThrottleLimits::bps_total_max, THROTTLE_BPS_TOTAL, "bps-total-max"},
    {&ThrottleLimits::bps_read_max, THROTTLE_BPS_READ, "bps-read-max"},
    {&ThrottleLimits::bps_write_max, THROTTLE_BPS_WRITE, "bps-write-max"},
    {&ThrottleLimits::iops_total_max, THROTTLE_OPS_TOTAL, "iops-total-max"},
    {&ThrottleLimits::iops_read_max, THROTTLE_OPS_READ, "iops-read-max"},
    {&ThrottleLimits::iops_write_max, THROTTLE_OPS_WRITE, "iops-write-max"},
};
constexpr LimitMember LENGTHS[] = {
    {&ThrottleLimits::bps_total_max_length, THROTTLE_BPS_TOTAL, "bps-total-max-length"},
    {&ThrottleLimits::bps_read_max_length, THROTTLE_BPS_READ, "bps-read-max-length"},
    {&ThrottleLimits::bps_write_max_length, THROTTLE_BPS_WRITE, "bps-write-max-length"},
    {&ThrottleLimits::iops_total_max_length, THROTTLE_OPS_TOTAL, "iops-total-max-length"},
    {&ThrottleLimits::iops_read_max_length, THROTTLE_OPS_READ, "iops-read-max-length"},
    {&ThrottleLimits::iops_write_max_length, THROTTLE_OPS_WRITE, "iops-write-max-length"},
};

void throttle_leak_bucket(LeakyBucket* bucket, int64_t elapsed_ns) {
    // At an avg of 1000 a second, 250 ms drain 250 units. The level stops at 0, so an idle bucket
    // saves up no credit.
    const double drained = double(bucket->avg) * double(elapsed_ns) / NS_PER_SECOND;
    bucket->level = std::max(bucket->level - drained, 0.0);
    // The second level drains at max: it holds the pace within a long burst, while the first
    // bounds the burst as a whole.
    if (bucket->burst_length > 1) {
        const double burst_drained = double(bucket->max) * double(elapsed_ns) / NS_PER_SECOND;
        bucket->burst_level = std::max(bucket->burst_level - burst_drained, 0.0);
    }
}

void throttle_do_leak(ThrottleState* state, int64_t now) {
    const int64_t elapsed = now - state->previous_leak;
    // Stored even when the clock stood still or stepped back, so that draining goes on from the
    // new reading; a negative elapsed time would fill the buckets.
    state->previous_leak = now;
    if (elapsed <= 0) {
        return;
    }
    for (LeakyBucket& bucket : state->cfg.buckets) {
        throttle_leak_bucket(&bucket, elapsed);
    }
}

/// A wait of `ns`, cut to half the clock's range: a bucket filled far beyond its rate (requests let through
/// while limits were off, at a rate of a byte a second) asks for more than a signed 64-bit count of ns holds,
/// and the time at which the wait ends must not wrap around into the past.
int64_t bounded_wait(double ns) {
    constexpr int64_t longest = INT64_MAX / 2;
    // Compared as a double first, because converting a value that int64_t cannot hold is
    // undefined.
    return ns < double(longest) ? int64_t(ns) : longest;
}

/// How long, in ns, a request must wait for the bucket to drain to its allowance.
int64_t throttle_compute_wait(const LeakyBucket* bucket) {
    // No rate means no limit, and the division by avg below needs it nonzero.
    if (!bucket->avg) {
        return 0;
    }
    double allowance;
    double burst_allowance;
    if (bucket->max) {
        // With max 2000 and burst length 5, level may reach 10000 and burst_level 200, a tenth of
        // a second at max.
        allowance = double(bucket->max) * double(bucket->burst_length);
        burst_allowance = double(bucket->max) / 10;
    } else {
        allowance = double(bucket->avg) / 10;  // A tenth of a second's worth.
        burst_allowance = 0;
    }
    // An avg of 1000 without max allows 100, so a level of 600 waits for 500 units to drain: 0.5
    // s.
    if (bucket->level > allowance) {
        return bounded_wait((bucket->level - allowance) * NS_PER_SECOND / double(bucket->avg));
    }
    // The burst as a whole still has room but may be running faster than max: with max 2000, a
    // burst_level of 1200 is 1000 over its allowance and waits 0.5 s.
    if (bucket->burst_length > 1) {
        assert(bucket->max > 0);
        if (bucket->burst_level > burst_allowance) {
            return bounded_wait((bucket->burst_level - burst_allowance) * NS_PER_SECOND / double(bucket->max));
        }
    }
    return 0;
}

int64_t throttle_compute_wait_for(const ThrottleState* state, bool is_write) {
    static constexpr BucketType directions[2][4] = {
        {THROTTLE_BPS_TOTAL, THROTTLE_OPS_TOTAL, THROTTLE_BPS_READ, THROTTLE_OPS_READ},
        {THROTTLE_BPS_TOTAL, THROTTLE_OPS_TOTAL, THROTTLE_BPS_WRITE, THROTTLE_OPS_WRITE},
    };
    int64_t wait = 0;
    for (const BucketType index : directions[is_write]) {
        // The buckets drain side by side, so the longest wait covers the others: 20 ms and 50 ms
        // give 50 ms, not 70.
        wait = std::max(wait, throttle_compute_wait(&state->cfg.buckets[index]));
    }
    return wait;
}

// A total excludes read and write limits in the same field, while read and write may be set
// together.
bool conflicting(const ThrottleConfig* config, BucketType total, BucketType read, BucketType write,
                 uint64_t LeakyBucket::*field) {
    const auto& b = config->buckets;
    return b[total].*field && (b[read].*field || b[write].*field);
}

void add_to_bucket(LeakyBucket* bucket, double amount) {
    bucket->level += amount;
    // With a burst length of 1 nothing drains or checks burst_level, so it is not filled either.
    if (bucket->burst_length > 1) {
        bucket->burst_level += amount;
    }
}

void throttle_timer_init(Timer* timer, AioContext* ctx, ZovaClockType clock_type, Callback<void()> callback) {
    timer_setup(timer, ctx ? aio_context_timers(ctx) : nullptr, clock_type, SCALE_NS, 0, callback);
}

}  // namespace

void throttle_config_reset(ThrottleConfig* config) { *config = {}; }

void throttle_state_reset(ThrottleState* state) { *state = {}; }

bool throttle_enabled_check(const ThrottleConfig* config) {
    // Only avg counts, as throttle_compute_wait asks for no wait without it.
    return std::any_of(config->buckets.begin(), config->buckets.end(), [](const LeakyBucket& b) { return b.avg; });
}

bool throttle_is_valid(const ThrottleConfig* config, Error** errp) {
    const auto& b = config->buckets;
    for (uint64_t LeakyBucket::*field : {&LeakyBucket::avg, &LeakyBucket::max}) {
        if (conflicting(config, THROTTLE_BPS_TOTAL, THROTTLE_BPS_READ, THROTTLE_BPS_WRITE, field) ||
            conflicting(config, THROTTLE_OPS_TOTAL, THROTTLE_OPS_READ, THROTTLE_OPS_WRITE, field)) {
            error_set_msg(errp, "bps/iops/max total values and read/write values cannot be used at the same time");
            return false;
        }
    }
    if (config->op_size && !b[THROTTLE_OPS_TOTAL].avg && !b[THROTTLE_OPS_READ].avg && !b[THROTTLE_OPS_WRITE].avg) {
        error_set_msg(errp, "iops size requires an iops value to be set");
        return false;
    }
    for (const LeakyBucket& bucket : b) {
        if (bucket.avg > THROTTLE_VALUE_MAX || bucket.max > THROTTLE_VALUE_MAX) {
            error_set_msg(errp, "bps/iops/max values must be within [0, %lld]",
                          static_cast<long long>(THROTTLE_VALUE_MAX));
            return false;
        }
        if (!bucket.burst_length) {
            error_set_msg(errp, "the burst length cannot be 0");
            return false;
        }
        // throttle_compute_wait asserts a max for these lengths.
        if (bucket.burst_length > 1 && !bucket.max) {
            error_set_msg(errp, "burst length set without burst rate");
            return false;
        }
        // Divides rather than multiplies, so that the test itself cannot overflow. It keeps max
        // times burst_length, the allowance in throttle_compute_wait, within THROTTLE_VALUE_MAX;
        // testing max first keeps the divisor from being 0.
        if (bucket.max && bucket.burst_length > THROTTLE_VALUE_MAX / bucket.max) {
            error_set_msg(errp, "burst length too high for this burst rate");
            return false;
        }
        if (bucket.max && !bucket.avg) {
            error_set_msg(errp, "bps_max/iops_max require corresponding bps/iops values");
            return false;
        }
        if (bucket.max && bucket.max < bucket.avg) {
            error_set_msg(errp, "bps_max/iops_max cannot be lower than bps/iops");
            return false;
        }
    }
    return true;
}

void throttle_setup_timers(ThrottleState* state, ZovaClockType clock_type, const ThrottleConfig* config) {
    state->cfg = *config;
    // The given configuration may come from throttle_config_copy, which carries live levels along;
    // they must not count against the new limits.
    for (LeakyBucket& bucket : state->cfg.buckets) {
        bucket.level = 0;
        bucket.burst_level = 0;
    }
    state->previous_leak = zova_clock_now_ns(clock_type);
}

void throttle_config_copy(const ThrottleState* state, ThrottleConfig* config) { *config = state->cfg; }

void throttle_timers_setup(ThrottleTimers* timers, AioContext* ctx, ZovaClockType clock_type,
                           Callback<void()> read_timer_cb, Callback<void()> write_timer_cb) {
    for (Timer& timer : timers->timers) {
        timer_cancel(&timer);
    }
    timers->clock_type = clock_type;
    timers->read_timer_cb = read_timer_cb;
    timers->write_timer_cb = write_timer_cb;
    throttle_timers_create(timers, ctx);
}

// Takes the clock and callbacks from the structure, where throttle_timers_setup stores them, so
// the timers can be created again for another context. Slot 0 is for reads and slot 1 for writes,
// which lets throttle_schedule_wait index by is_write.
void throttle_timers_create(ThrottleTimers* timers, AioContext* ctx) {
    throttle_timer_init(&timers->timers[0], ctx, timers->clock_type, timers->read_timer_cb);
    throttle_timer_init(&timers->timers[1], ctx, timers->clock_type, timers->write_timer_cb);
}

void throttle_timer_destroy(ThrottleTimers* timers) {
    for (Timer& timer : timers->timers) {
        assert(timer.list != nullptr);
        timer_cancel(&timer);
        timer_deinit(&timer);
    }
}

bool throttle_timers_are_initialized(const ThrottleTimers* timers) { return timers->timers[0].list != nullptr; }

bool throttle_schedule_wait(ThrottleState* state, ThrottleTimers* timers, bool is_write) {
    const int64_t now = zova_clock_now_ns(timers->clock_type);
    throttle_do_leak(state, now);
    const int64_t wait = throttle_compute_wait_for(state, is_write);
    if (!wait) {
        return false;
    }
    Timer* timer = &timers->timers[is_write];
    // A pending timer keeps its earlier deadline; the request still has to wait.
    if (!timer_pending(timer)) {
        timer_arm_ns(timer, now + wait);
    }
    return true;
}

void throttle_account_request(ThrottleState* state, bool is_write, uint64_t size) {
    const uint64_t op_size = state->cfg.op_size;
    // A large request counts as several operations, fractions included: with an op_size of 4096,
    // 6144 bytes count 1.5 and 1024 bytes count 1. An op_size of 0 counts any request once.
    const double units = op_size && size > op_size ? double(size) / double(op_size) : 1.0;
    auto& b = state->cfg.buckets;
    add_to_bucket(&b[THROTTLE_BPS_TOTAL], double(size));
    add_to_bucket(&b[THROTTLE_OPS_TOTAL], units);
    add_to_bucket(&b[is_write ? THROTTLE_BPS_WRITE : THROTTLE_BPS_READ], double(size));
    add_to_bucket(&b[is_write ? THROTTLE_OPS_WRITE : THROTTLE_OPS_READ], units);
}

// Unset members leave their fields of config as they were, so a caller can change part of a
// configuration. A failure is told through errp alone, and config keeps what was applied up to
// then.
void throttle_limits_to_config(const ThrottleLimits* limits, ThrottleConfig* config, Error** errp) {
    for (const LimitMember& rate : RATES) {
        if (const auto& value = limits->*rate.member) {
            config->buckets[rate.bucket].avg = uint64_t(*value);
        }
    }
    for (const LimitMember& rate : BURST_RATES) {
        if (const auto& value = limits->*rate.member) {
            config->buckets[rate.bucket].max = uint64_t(*value);
        }
    }
    for (const LimitMember& length : LENGTHS) {
        if (const auto& value = limits->*length.member) {
            // The cast turns negative values into huge ones, so this one test refuses both ends:
            // -1 becomes 2^64 - 1.
            if (uint64_t(*value) > UINT32_MAX) {
                error_set_msg(errp, "%s value must be in the range [0, %u]", length.name, UINT32_MAX);
                return;
            }
            config->buckets[length.bucket].burst_length = uint64_t(*value);
        }
    }
    if (limits->iops_size) {
        config->op_size = uint64_t(*limits->iops_size);
    }
    // Runs last because its rules tie fields together, such as max to avg.
    throttle_is_valid(config, errp);
}

// Sets the members even where a limit is 0, so applying the result to another configuration also
// clears limits there.
void throttle_config_to_limits(const ThrottleConfig* config, ThrottleLimits* limits) {
    for (const LimitMember& rate : RATES) {
        limits->*rate.member = int64_t(config->buckets[rate.bucket].avg);
    }
    for (const LimitMember& rate : BURST_RATES) {
        limits->*rate.member = int64_t(config->buckets[rate.bucket].max);
    }
    for (const LimitMember& length : LENGTHS) {
        limits->*length.member = int64_t(config->buckets[length.bucket].burst_length);
    }
    limits->iops_size = int64_t(config->op_size);
}

}  // namespace zova
