// Throttling and timed averages, on a virtual clock that the test moves by hand.

#include <gtest/gtest.h>

#include <string>

#include "base/async/loop_hooks.h"
#include "base/util/error.h"
#include "base/util/throttle.h"
#include "base/util/timed_average.h"
#include "schema/block_throttle.h"

namespace zova {
namespace {

// Drives the throttle and the timed averages from one variable, which stands in for the virtual
// clock. Tests set bucket levels or account requests, ask whether a request has to wait, and
// compare the armed timer's expiry with this value. Time passes when a test adds to it, so waits
// and drained amounts come out exact. The configuration tests work without it and check limits on
// their way in and out.
int64_t fake_now;

class ThrottleTest : public testing::Test {
protected:
    void SetUp() override {
        // The variable outlives a test, so it is set back here to undo what an earlier test added.
        fake_now = 1'000'000'000;
        cpu_clock_hooks.virtual_clock_ns = [] { return fake_now; };
    }
    // The hook is global: left in place, the fake would give later tests in this process a clock
    // that stands still.
    void TearDown() override { cpu_clock_hooks.virtual_clock_ns = host_monotonic_ns; }
};

/// The message of the error that converting `limits` gives, or "" when it succeeds.
std::string conversion_error(const ThrottleLimits& limits) {
    ThrottleConfig config;
    Error* err = nullptr;
    throttle_limits_to_config(&limits, &config, &err);
    // The text is copied out before the error is destroyed, so the result doesn't depend on it.
    std::string message = err ? err->message : "";
    error_destroy(err);
    return message;
}

TEST_F(ThrottleTest, WaitsFollowTheAllowances) {
    // At 100 units a second the allowance is 100 / 10 = 10 units.
    LeakyBucket plain{.avg = 100};
    ThrottleState state;
    state.cfg.buckets[THROTTLE_OPS_READ] = plain;
    ThrottleTimers timers;
    throttle_timers_setup(&timers, nullptr, ZovaClockType::Virtual, nullptr, nullptr);
    throttle_setup_timers(&state, ZovaClockType::Virtual, &state.cfg);

    // Without a burst rate a tenth of a second's worth passes at once.
    state.cfg.buckets[THROTTLE_OPS_READ].level = 10;
    EXPECT_FALSE(throttle_schedule_wait(&state, &timers, false));
    state.cfg.buckets[THROTTLE_OPS_READ].level = 20;
    EXPECT_TRUE(throttle_schedule_wait(&state, &timers, false));
    // A level of 20 is 10 over the allowance, and 10 / 100 per second is 0.1 s. Index 0 is the
    // timer for reads and index 1 the one for writes.
    EXPECT_EQ(timer_expiry_ns(&timers.timers[0]), fake_now + 100'000'000);
    EXPECT_FALSE(timer_pending(&timers.timers[1]));
    // The full bucket counts reads, so a write passes at the same moment.
    EXPECT_FALSE(throttle_schedule_wait(&state, &timers, true));

    // Draining: after 0.1 s the level is back at the allowance.
    fake_now += 100'000'000;
    EXPECT_FALSE(throttle_schedule_wait(&state, &timers, false));
    // The check itself drains the bucket by the time passed: 20 - 100 * 0.1 = 10.
    EXPECT_DOUBLE_EQ(state.cfg.buckets[THROTTLE_OPS_READ].level, 10);
    throttle_timer_destroy(&timers);
    EXPECT_FALSE(throttle_timers_are_initialized(&timers));
}

/// A bucket filled far beyond its rate, as requests let through while limits were off leave it, waits long, but
/// until a time that lies ahead.
TEST_F(ThrottleTest, AnOverfullBucketWaitsUntilATimeAhead) {
    for (const LeakyBucket& bucket :
         {LeakyBucket{.avg = 1, .level = 1e13}, LeakyBucket{.avg = 1, .max = 1, .level = 1e13},
          LeakyBucket{.avg = 1, .max = 1, .burst_level = 1e13, .burst_length = 2}}) {
        ThrottleState state;
        state.cfg.buckets[THROTTLE_BPS_TOTAL] = bucket;
        // Draining starts from the present, so the levels given above are still nearly whole at
        // the check.
        state.previous_leak = fake_now;
        ThrottleTimers timers;
        throttle_timers_setup(&timers, nullptr, ZovaClockType::Virtual, nullptr, nullptr);
        EXPECT_TRUE(throttle_schedule_wait(&state, &timers, true));
        // Draining 1e13 units at 1 a second takes 1e22 ns, more than the 9.2e18 that int64_t
        // holds. The wait has to be capped, and adding the current time must not wrap it into the
        // past either.
        EXPECT_GT(timer_expiry_ns(&timers.timers[1]), fake_now + 1'000'000'000'000'000'000);
        throttle_timer_destroy(&timers);
    }
}

TEST_F(ThrottleTest, BurstsMayRunAheadOfTheRate) {
    ThrottleState state;
    // Two allowances follow from this: 200 * 5 = 1000 units for the bucket itself, and 200 / 10 =
    // 20 for its burst level.
    state.cfg.buckets[THROTTLE_BPS_WRITE] = {.avg = 100, .max = 200, .burst_length = 5};
    ThrottleTimers timers;
    throttle_timers_setup(&timers, nullptr, ZovaClockType::Virtual, nullptr, nullptr);
    throttle_setup_timers(&state, ZovaClockType::Virtual, &state.cfg);
    LeakyBucket& bucket = state.cfg.buckets[THROTTLE_BPS_WRITE];

    // Both levels sit exactly at their allowances, which still passes. A wait needs a level above
    // one of them.
    bucket.level = 1000;
    bucket.burst_level = 20;
    EXPECT_FALSE(throttle_schedule_wait(&state, &timers, true));
    bucket.burst_level = 40;  // The burst bucket drains at max: 20 over the allowance is 0.1 s.
    EXPECT_TRUE(throttle_schedule_wait(&state, &timers, true));
    EXPECT_EQ(timer_expiry_ns(&timers.timers[1]), fake_now + 100'000'000);
    // With the burst level cleared, the wait below comes from the main level alone: (1100 - 1000)
    // / 100 is 1 s.
    bucket.burst_level = 0;
    bucket.level = 1100;  // Over the bucket's allowance, drained at avg: 1 s.
    // The timer is still pending from the wait before. Cancelling it makes sure that the expiry
    // read next was set by the next call.
    timer_cancel(&timers.timers[1]);
    EXPECT_TRUE(throttle_schedule_wait(&state, &timers, true));
    EXPECT_EQ(timer_expiry_ns(&timers.timers[1]), fake_now + 1'000'000'000);
    throttle_timer_destroy(&timers);
}

TEST_F(ThrottleTest, AccountingCountsOperationsBySize) {
    ThrottleState state;
    // Requests count as one operation per 4096 bytes, and a smaller one counts as a whole
    // operation. The 1 MiB write is 1048576 / 4096 = 256 and the 1000-byte read is 1, which gives
    // 257.
    state.cfg.op_size = 4096;
    state.cfg.buckets[THROTTLE_OPS_TOTAL] = {.avg = 10, .max = 20, .burst_length = 2};
    throttle_account_request(&state, true, 1 << 20);
    throttle_account_request(&state, false, 1000);
    EXPECT_DOUBLE_EQ(state.cfg.buckets[THROTTLE_OPS_TOTAL].level, 257);
    EXPECT_DOUBLE_EQ(state.cfg.buckets[THROTTLE_OPS_TOTAL].burst_level, 257);
    // This bucket has no limit set and is filled all the same.
    EXPECT_DOUBLE_EQ(state.cfg.buckets[THROTTLE_OPS_WRITE].level, 256);
    EXPECT_DOUBLE_EQ(state.cfg.buckets[THROTTLE_OPS_READ].level, 1);
    // Byte buckets take the true length, with no rounding to the operation size.
    EXPECT_DOUBLE_EQ(state.cfg.buckets[THROTTLE_BPS_TOTAL].level, (1 << 20) + 1000);
    EXPECT_DOUBLE_EQ(state.cfg.buckets[THROTTLE_BPS_READ].level, 1000);
}

TEST_F(ThrottleTest, ConfigurationsAreChecked) {
    struct Case {
        ThrottleLimits limits;
        const char* error;
    };
    // Some rows break two rules, and the message shows which is checked first: the length
    // 4294967296 also lacks a burst rate, but its range is reported. The last rows about length
    // bound the product of rate and length: 1e15 * 2 is too high, while 2 * 4294967295 passes.
    const Case cases[] = {
        {{.iops_total = 5}, ""},
        {{.bps_total = 1, .bps_read = 1},
         "bps/iops/max total values and read/write values cannot be used at the same time"},
        {{.iops_total = 1, .iops_total_max = 10, .iops_write_max = 10},
         "bps/iops/max total values and read/write values cannot be used at the same time"},
        {{.bps_total = 1, .iops_size = 512}, "iops size requires an iops value to be set"},
        {{.bps_total = 1'000'000'000'000'001}, "bps/iops/max values must be within [0, 1000000000000000]"},
        {{.iops_read = -1}, "bps/iops/max values must be within [0, 1000000000000000]"},
        {{.bps_read = 1, .bps_read_max = 1'000'000'000'000'000, .bps_read_max_length = 2},
         "burst length too high for this burst rate"},
        {{.bps_read = 1, .bps_read_max = 2, .bps_read_max_length = 0}, "the burst length cannot be 0"},
        {{.bps_read = 1, .bps_read_max_length = 3}, "burst length set without burst rate"},
        {{.bps_read_max = 3}, "bps_max/iops_max require corresponding bps/iops values"},
        {{.bps_read = 4, .bps_read_max = 3}, "bps_max/iops_max cannot be lower than bps/iops"},
        {{.bps_read_max_length = 4294967296}, "bps-read-max-length value must be in the range [0, 4294967295]"},
        {{.bps_read = 1, .bps_read_max = 2, .bps_read_max_length = 4294967295}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(conversion_error(c.limits), c.error);
    }
}

TEST_F(ThrottleTest, LimitsConvertBothWays) {
    ThrottleConfig config;
    Error* err = nullptr;
    const ThrottleLimits given{
        .iops_read = 7, .bps_write = 9, .bps_write_max = 90, .bps_write_max_length = 3, .iops_size = 4096};
    throttle_limits_to_config(&given, &config, &err);
    // A failed conversion would make the checks on `config` below meaningless, so the test ends
    // here.
    ASSERT_EQ(err, nullptr);
    EXPECT_TRUE(throttle_enabled_check(&config));
    ThrottleLimits limits;
    throttle_config_to_limits(&config, &limits);
    EXPECT_EQ(limits.iops_read, 7);
    EXPECT_EQ(limits.bps_write_max, 90);
    EXPECT_EQ(limits.bps_write_max_length, 3);
    EXPECT_EQ(limits.bps_total, 0);
    // An unset burst length comes back as 1, not 0, because 0 is refused once a burst rate is
    // given.
    EXPECT_EQ(limits.iops_total_max_length, 1);
    EXPECT_EQ(limits.iops_size, 4096);
    throttle_config_reset(&config);
    EXPECT_FALSE(throttle_enabled_check(&config));
}

TEST_F(ThrottleTest, TimedAveragesReportOneStaggeredWindow) {
    TimedAverage ta;
    timed_average_setup(&ta, ZovaClockType::Virtual, 3'000'000'000);
    // The stored period is 4/3 of the one asked for. Two windows of 4 s, started 2 s apart, make
    // the reported one between 2 s and 4 s old, which averages to the 3 s requested.
    EXPECT_EQ(ta.period, 4'000'000'000u);
    // With nothing accounted the results are 0, so an empty window looks the same as one holding
    // zeros.
    EXPECT_EQ(timed_average_min(&ta), 0u);
    EXPECT_EQ(timed_average_avg(&ta), 0u);

    timed_average_account(&ta, 10);
    fake_now += 1'000'000'000;
    timed_average_account(&ta, 30);
    EXPECT_EQ(timed_average_min(&ta), 10u);
    EXPECT_EQ(timed_average_avg(&ta), 20u);
    EXPECT_EQ(timed_average_max(&ta), 30u);

    // Window 0 expires at 2 s; window 1, which holds the same values, is reported until 4 s.
    fake_now += 1'500'000'000;
    uint64_t elapsed = 0;
    EXPECT_EQ(timed_average_sum(&ta, &elapsed), 40u);
    // Window 1 has been open since setup: 1 s + 1.5 s.
    EXPECT_EQ(elapsed, 2'500'000'000u);
    fake_now += 1'500'000'000;
    // At 4 s window 1 expires as well. Window 0 restarted at 2 s and has received nothing since,
    // so the sum is 0 although no call cleared it.
    EXPECT_EQ(timed_average_sum(&ta, nullptr), 0u);
    EXPECT_EQ(timed_average_max(&ta), 0u);
}

}  // namespace
}  // namespace zova
