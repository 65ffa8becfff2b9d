// The countdown timer against a virtual clock that the test moves.

#include "machine/device/ptimer.h"

#include <gtest/gtest.h>

#include "base/async/loop_hooks.h"
#include "machine/device/clock.h"
#include "tests/unit/base/async/loop_fixture.h"

namespace zova {
namespace {

int64_t fake_now = 0;

class PTimerTest : public MainLoopTest {
protected:
    PTimerTest() {
        fake_now = 1000000;
        cpu_clock_hooks.virtual_clock_ns = [] { return fake_now; };
        zova_clock_enable(ZovaClockType::Virtual, true);
    }
    ~PTimerTest() override { cpu_clock_hooks.virtual_clock_ns = host_monotonic_ns; }

    void make(uint8_t policy) { timer.reset(ptimer_init({count_trigger, this}, policy)); }

    static void count_trigger(PTimerTest* self) { ++self->triggers; }

    /// Moves the clock to `ns` after the start, running the timers that expire on the way.
    void advance_to(int64_t ns) {
        const int64_t target = start + ns;
        while (true) {
            const int64_t expiry = timer_expiry_ns(&timer->timer);
            if (expiry < 0 || expiry > target) {
                break;
            }
            fake_now = std::max(fake_now, expiry);
            zova_clock_run_all_expired();
            if (timer_expiry_ns(&timer->timer) == expiry) {
                ADD_FAILURE() << "the timer did not run at " << expiry;
                break;
            }
        }
        fake_now = target;
    }

    /// Period 10 ns, count and limit `limit`, running periodically.
    void start_periodic(uint64_t limit, int64_t period = 10) {
        start = fake_now;
        ptimer_transaction_begin(timer.get());
        ptimer_set_period(timer.get(), period);
        ptimer_set_limit(timer.get(), limit, true);
        ptimer_run(timer.get(), false);
        ptimer_transaction_commit(timer.get());
    }

    uint64_t count() { return ptimer_get_count(timer.get()); }

    PTimerPtr timer;
    int triggers = 0;
    int64_t start = 0;
};

TEST_F(PTimerTest, PeriodicCountsDownAndReloads) {
    make(0);
    start_periodic(1000);
    EXPECT_EQ(timer_expiry_ns(&timer->timer), start + 10000);
    advance_to(2505);
    EXPECT_EQ(count(), 749u);
    advance_to(10000);
    EXPECT_EQ(triggers, 1);
    EXPECT_EQ(count(), 1000u);
    advance_to(30000);
    EXPECT_EQ(triggers, 3);

    // A stopped timer keeps the count it had.
    advance_to(32505);
    ptimer_transaction_begin(timer.get());
    ptimer_stop(timer.get());
    ptimer_transaction_commit(timer.get());
    advance_to(50000);
    EXPECT_EQ(count(), 749u);
    EXPECT_EQ(triggers, 3);
}

TEST_F(PTimerTest, NoRoundDownReadsOneMore) {
    make(PTIMER_POLICY_NO_COUNTER_ROUND_DOWN);
    start_periodic(1000);
    EXPECT_EQ(count(), 1000u);
    advance_to(2505);
    EXPECT_EQ(count(), 750u);
}

TEST_F(PTimerTest, ShortPeriodicIntervalsAreRaised) {
    make(0);
    start_periodic(5, 1);
    EXPECT_EQ(timer_expiry_ns(&timer->timer), start + 10000);
    advance_to(4100);
    EXPECT_EQ(count(), 2u);  // 2000 ns to a count.
}

TEST_F(PTimerTest, CountOfZeroWrittenWhileRunning) {
    const struct {
        uint8_t policy;
        int triggers_at_once;
        int64_t expiry;  ///< Of the host timer afterwards, from the write.
    } cases[] = {
        {0, 1, 10000},
        {PTIMER_POLICY_TRIGGER_ONLY_ON_DECREMENT, 0, 10000},
        {PTIMER_POLICY_NO_IMMEDIATE_TRIGGER, 0, 10000},
        // One count, raised to the minimum interval.
        {PTIMER_POLICY_NO_IMMEDIATE_TRIGGER | PTIMER_POLICY_NO_IMMEDIATE_RELOAD, 0, 10000},
    };
    for (const auto& c : cases) {
        make(c.policy);
        triggers = 0;
        start_periodic(1000);
        advance_to(500);
        ptimer_transaction_begin(timer.get());
        ptimer_set_count(timer.get(), 0);
        ptimer_transaction_commit(timer.get());
        EXPECT_EQ(triggers, c.triggers_at_once) << int(c.policy);
        EXPECT_EQ(timer_expiry_ns(&timer->timer), fake_now + c.expiry) << int(c.policy);
    }
    // The last counts its period, triggers at the tick and only then reloads from the limit.
    advance_to(10500);
    EXPECT_EQ(triggers, 1);
    EXPECT_EQ(count(), 1000u);
}

TEST_F(PTimerTest, ZeroLimit) {
    make(0);
    start_periodic(0);
    EXPECT_EQ(timer->enabled, 0);

    // Counting one period at a time, it triggers at the start and then once each period.
    make(PTIMER_POLICY_CONTINUOUS_TRIGGER);
    triggers = 0;
    start_periodic(0, 20000);
    advance_to(60000);
    EXPECT_EQ(triggers, 4);
}

TEST_F(PTimerTest, WrapAfterOnePeriodHoldsZero) {
    make(PTIMER_POLICY_WRAP_AFTER_ONE_PERIOD);
    start_periodic(3, 10000);
    advance_to(30000);  // The first count-down from 3.
    EXPECT_EQ(triggers, 1);
    const int64_t base = 30000;
    EXPECT_EQ(count(), 0u);
    advance_to(base + 5000);
    EXPECT_EQ(count(), 0u);
    advance_to(base + 15000);
    EXPECT_EQ(count(), 2u);
    advance_to(base + 25000);
    EXPECT_EQ(count(), 1u);
    advance_to(base + 35000);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(timer_expiry_ns(&timer->timer), start + base + 40000);
}

TEST_F(PTimerTest, OneShotStopsAfterItsTrigger) {
    make(0);
    start = fake_now;
    ptimer_transaction_begin(timer.get());
    ptimer_set_period(timer.get(), 100);
    ptimer_set_limit(timer.get(), 50, true);
    ptimer_run(timer.get(), true);
    ptimer_transaction_commit(timer.get());
    advance_to(10000);
    EXPECT_EQ(triggers, 1);
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(timer->enabled, 0);

    ptimer_transaction_begin(timer.get());
    ptimer_run(timer.get(), true);
    ptimer_transaction_commit(timer.get());
    EXPECT_EQ(triggers, 2);
    EXPECT_EQ(count(), 50u);
}

TEST_F(PTimerTest, PeriodsFromFrequenciesAndClocks) {
    make(0);
    ptimer_transaction_begin(timer.get());
    ptimer_set_freq(timer.get(), 3);
    EXPECT_EQ(timer->period, 333333333);
    EXPECT_EQ(timer->period_frac, 0x55555555u);
    Clock clk;
    clk.period = clock_period_from_hz(50000000);
    ptimer_set_period_from_clock(timer.get(), &clk, 2);
    EXPECT_EQ(timer->period, 40);
    EXPECT_EQ(timer->period_frac, 0u);
    ptimer_transaction_commit(timer.get());

    // A stopped timer with period 0 does not start.
    ptimer_transaction_begin(timer.get());
    ptimer_set_period(timer.get(), 0);
    ptimer_run(timer.get(), false);
    ptimer_transaction_commit(timer.get());
    EXPECT_EQ(timer->enabled, 0);
}

TEST_F(PTimerTest, SlowLargeCountsNeitherWrapNorDivideByZero) {
    make(0);
    // 2^40 counts of 2^30 ns lie beyond the end of time: the timer waits for ever rather than firing at once.
    start_periodic(uint64_t{1} << 40, int64_t{1} << 30);
    EXPECT_EQ(timer_expiry_ns(&timer->timer), INT64_MAX);
    advance_to(1000000);
    EXPECT_EQ(triggers, 0);

    // A running timer whose period went to 0, as a stream can leave it, reads its count.
    timer->period = 0;
    EXPECT_EQ(count(), uint64_t{1} << 40);
    ptimer_transaction_begin(timer.get());
    ptimer_stop(timer.get());
    ptimer_transaction_commit(timer.get());
    EXPECT_EQ(count(), uint64_t{1} << 40);
}

}  // namespace
}  // namespace zova
