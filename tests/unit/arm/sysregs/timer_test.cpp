// The generic timers: status, line and expiry from the comparison, and the offsets of the virtual timers.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "arm/cpu/migration.h"
#include "arm/cpu/psr.h"
#include "arm/helpers/system.h"
#include "arm/sysregs/fields.h"
#include "arm/sysregs/generic_timer.h"
#include "base/async/big_lock.h"
#include "base/async/clock.h"
#include "base/async/spin_lock.h"
#include "base/vmstate/description.h"
#include "machine/cpu/engine_hooks.h"
#include "machine/device/irq.h"
#include "tests/unit/arm/sysregs/cpu_fixture.h"
#include "tests/unit/base/vmstate/memory_channel.h"

namespace zova {
namespace {

constexpr uint64_t ENABLE = 1, IMASK = 2, ISTATUS = 4;

class TimerTest : public SysregCpuTest {
protected:
    void SetUp() override {
        make("max");
        cpu_->env.aarch64 = true;
        cpu_->env.pstate = PSTATE_EL.make(1) | PSTATE_SP;
        cpu_->env.sysregs.scr_el3 = SCR_NS | SCR_RW;
        cpu_->env.sysregs.hcr_el2 = HCR_RW;
        for (unsigned i = 0; i < GT_COUNT; i++) {
            cpu_->gt_timer_lines[i] = zova_allocate_irq([this, i](int, int level) { levels_[i] = level; }, 0);
        }
    }

    ARMGenericTimer& timer(GenericTimerIndex i) { return cpu_->env.sysregs.timer[i]; }
    int64_t expiry(GenericTimerIndex i) { return timer_expiry_ns(cpu_->gt_timer[i].get()); }

    // CNTV_* and CNTHV_* by their AArch64 encodings.
    const ARMCPRegInfo* cntv(unsigned op2) { return aa64(3, 3, 14, 3, op2); }
    const ARMCPRegInfo* cnthv(unsigned op2) { return aa64(3, 4, 14, 3, op2); }

    uint64_t count() { return gt_get_countervalue(&cpu_->env); }

    /// The counter runs on while the test does: `value` is what `expected` gives for some count in [lo, hi].
    template <class F>
    void expect_within(uint64_t value, uint64_t lo, uint64_t hi, F expected) {
        EXPECT_GE(value, expected(lo));
        EXPECT_LE(value, expected(hi));
    }

    int levels_[GT_COUNT] = {};
};

TEST_F(TimerTest, CompareValueOfAllOnesNeverFires) {
    write(cntv(2), ~uint64_t{0});
    write(cntv(1), ENABLE);
    EXPECT_EQ(timer(GT_VIRT).ctl & ISTATUS, 0u);
    EXPECT_EQ(levels_[GT_VIRT], 0);
    EXPECT_EQ(expiry(GT_VIRT), std::numeric_limits<int64_t>::max());
}

TEST_F(TimerTest, OffsetCarryingTheCompareValuePastTheTopNeverFires) {
    // cval + CNTVOFF wraps: the timer must not be armed in the past with ISTATUS clear, which would fire for ever.
    cpu_->env.sysregs.cntvoff_el2 = 0x1000;
    write(cntv(2), ~uint64_t{0} - 0x10);
    write(cntv(1), ENABLE);
    EXPECT_EQ(timer(GT_VIRT).ctl & ISTATUS, 0u);
    EXPECT_EQ(expiry(GT_VIRT), std::numeric_limits<int64_t>::max());
}

TEST_F(TimerTest, NegativeTimerValueFiresAtOnceAndImaskGatesTheLine) {
    write(cntv(1), ENABLE);
    const uint64_t lo = count();
    write(cntv(0), 0xffffffff);
    expect_within(timer(GT_VIRT).cval, lo, count(), [](uint64_t c) { return c - 1; });
    EXPECT_TRUE(timer(GT_VIRT).ctl & ISTATUS);
    EXPECT_EQ(levels_[GT_VIRT], 1);
    // Masking changes the line only; the status stands.
    write(cntv(1), ENABLE | IMASK);
    EXPECT_EQ(levels_[GT_VIRT], 0);
    EXPECT_TRUE(read(cntv(1)) & ISTATUS);
    write(cntv(1), 0);
    EXPECT_EQ(read(cntv(1)) & ISTATUS, 0u);
    EXPECT_EQ(expiry(GT_VIRT), -1);
}

TEST_F(TimerTest, TimerValuesUseTheOffsetOfTheirComparison) {
    // A large offset, so that using the wrong one shows.
    constexpr uint64_t OFFSET = 1ull << 40;
    cpu_->env.sysregs.cntvoff_el2 = OFFSET;
    // EL1's virtual timer counts with CNTVOFF.
    uint64_t lo = count();
    write(cntv(0), 500);
    expect_within(timer(GT_VIRT).cval, lo, count(), [](uint64_t c) { return c - OFFSET + 500; });
    // The timer value is a signed 32-bit count: past the comparison it reads as negative.
    const int32_t el1_value = int32_t(read(cntv(0)));
    EXPECT_LE(el1_value, 500);
    EXPECT_GE(el1_value, 500 - int64_t(count() - lo));  // it counts down by the ticks since the write
    // EL2's compares with the raw counter, whatever level reads it.
    cpu_->env.pstate = PSTATE_EL.make(2) | PSTATE_SP;
    lo = count();
    write(cnthv(0), 500);
    expect_within(timer(GT_HYPVIRT).cval, lo, count(), [](uint64_t c) { return c + 500; });
    const int32_t el2_value = int32_t(read(cnthv(0)));
    EXPECT_LE(el2_value, 500);
    EXPECT_GE(el2_value, 500 - int64_t(count() - lo));  // it counts down by the ticks since the write
    // EL1's timer reached from EL2 as CNTV_TVAL_EL02 still has the offset of its comparison.
    cpu_->env.sysregs.hcr_el2 = HCR_RW | HCR_E2H;
    lo = count();
    write(aa64(3, 5, 14, 3, 0), 700);
    expect_within(timer(GT_VIRT).cval, lo, count(), [](uint64_t c) { return c - OFFSET + 700; });
}

TEST_F(TimerTest, HostRegimeReachesTheEl2VirtualTimer) {
    constexpr uint64_t OFFSET = 1ull << 40;
    cpu_->env.sysregs.cntvoff_el2 = OFFSET;
    cpu_->env.pstate = PSTATE_EL.make(2) | PSTATE_SP;
    cpu_->env.sysregs.hcr_el2 = HCR_RW | HCR_E2H;
    write(cntv(1), ENABLE);
    EXPECT_EQ(timer(GT_HYPVIRT).ctl & ENABLE, ENABLE);
    EXPECT_EQ(timer(GT_VIRT).ctl & ENABLE, 0u);
    // CNTVCT_EL0 is then the raw counter.
    const ARMCPRegInfo* cntvct = aa64(3, 3, 14, 0, 2);
    uint64_t lo = count();
    uint64_t value = read(cntvct);
    expect_within(value, lo, count(), [](uint64_t c) { return c; });
    cpu_->env.pstate = PSTATE_EL.make(1) | PSTATE_SP;
    cpu_->env.sysregs.hcr_el2 = HCR_RW;
    lo = count();
    value = read(cntvct);
    expect_within(value, lo, count(), [](uint64_t c) { return c - OFFSET; });
}

// Each of the five, the EL2, secure and EL2 virtual ones too, armed in the stream and loaded into a CPU whose host
// timers are idle.
TEST_F(TimerTest, AfterLoadEveryArmedTimerRunsAgain) {
    for (unsigned i = 0; i < GT_COUNT; i++) {
        timer(static_cast<GenericTimerIndex>(i)) = {.cval = ~uint64_t{0} - 1, .ctl = ENABLE};
    }
    std::vector<uint8_t> stream =
        saved_bytes([&](ZOVAFile* f) { ASSERT_EQ(vmstate_save_state_current(f, &arm_cpu_vmstate, cpu_), 0); });
    for (unsigned i = 0; i < GT_COUNT; i++) {
        timer_cancel(cpu_->gt_timer[i].get());
        ASSERT_EQ(expiry(static_cast<GenericTimerIndex>(i)), -1);
    }
    stream.push_back(0);
    ASSERT_EQ(load_bytes(std::move(stream),
                         [&](ZOVAFile* f) {
                             return vmstate_load_state(f, &arm_cpu_vmstate, cpu_, arm_cpu_vmstate.version_id);
                         }),
              0);
    for (unsigned i = 0; i < GT_COUNT; i++) {
        EXPECT_GE(expiry(static_cast<GenericTimerIndex>(i)), 0) << i;
    }
}

TEST_F(TimerTest, AfterLoadAConditionThatCameTrueIsLeftToTheTimer) {
    // Saved as the source stopped past the comparison, before its timer ran: the status still clear, the line low.
    timer(GT_VIRT) = {.cval = 0, .ctl = ENABLE};
    // And one that had fired: its line's level is the interrupt controller's to restore.
    timer(GT_PHYS) = {.cval = 0, .ctl = ENABLE | ISTATUS};
    levels_[GT_PHYS] = 7;
    const int64_t lo = zova_clock_now_ns(ZovaClockType::Virtual);
    gt_recompute_all(cpu_);
    EXPECT_EQ(timer(GT_VIRT).ctl & ISTATUS, 0u);
    EXPECT_EQ(levels_[GT_VIRT], 0);
    EXPECT_GE(expiry(GT_VIRT), 0);
    EXPECT_LE(expiry(GT_VIRT), zova_clock_now_ns(ZovaClockType::Virtual));
    EXPECT_GE(expiry(GT_VIRT) + int64_t(gt_cntfrq_period_ns(cpu_)), lo);
    EXPECT_EQ(expiry(GT_PHYS), -1);
    EXPECT_EQ(levels_[GT_PHYS], 7);
    // When that timer runs, with every device loaded, the line goes up.
    gt_timer_recompute(cpu_, GT_VIRT);
    EXPECT_TRUE(timer(GT_VIRT).ctl & ISTATUS);
    EXPECT_EQ(levels_[GT_VIRT], 1);
}

// A stream's control may hold what no write stores: bits beyond the three, or a status that the comparison does not
// give.
TEST_F(TimerTest, AfterLoadTheControlHoldsOnlyWhatTheComparisonGives) {
    // Off, masked, and with the status of a timer that had fired: unmasking it must not raise its line.
    timer(GT_PHYS) = {.cval = 0, .ctl = 0xf0 | IMASK | ISTATUS};
    // On, with the status set but the comparison far ahead.
    timer(GT_VIRT) = {.cval = ~uint64_t{0} - 1, .ctl = ENABLE | ISTATUS};
    gt_recompute_all(cpu_);
    EXPECT_EQ(timer(GT_PHYS).ctl, IMASK);
    EXPECT_EQ(expiry(GT_PHYS), -1);
    write(aa64(3, 3, 14, 2, 1), 0);
    EXPECT_EQ(levels_[GT_PHYS], 0);
    // The other runs as soon as the machine does, and its status and line follow the comparison.
    EXPECT_GE(expiry(GT_VIRT), 0);
    EXPECT_LE(expiry(GT_VIRT), zova_clock_now_ns(ZovaClockType::Virtual));
    levels_[GT_VIRT] = 7;
    gt_timer_recompute(cpu_, GT_VIRT);
    EXPECT_EQ(timer(GT_VIRT).ctl, ENABLE);
    EXPECT_EQ(levels_[GT_VIRT], 0);
}

// A CPU powered on again is reset alone: the interrupt controller keeps whatever level its timers' lines last had.
TEST_F(TimerTest, AResetTakesEveryTimersLineDown) {
    for (const GenericTimerIndex i : {GT_PHYS, GT_VIRT}) {
        write(aa64(3, 3, 14, 2 + i, 2), 0);
        write(aa64(3, 3, 14, 2 + i, 1), ENABLE);
        ASSERT_EQ(levels_[i], 1);
    }
    zova_mutex_lock_iothread();
    cp_reg_reset(cpu_);
    zova_mutex_unlock_iothread();
    for (const GenericTimerIndex i : {GT_PHYS, GT_VIRT}) {
        EXPECT_EQ(timer(i).ctl, 0u);
        EXPECT_EQ(levels_[i], 0) << i;
        EXPECT_EQ(expiry(i), -1);
    }
}

TEST_F(TimerTest, El0AccessFollowsCntkctl) {
    cpu_->env.pstate = PSTATE_EL.make(0);
    const ARMCPRegInfo* ctl = cntv(1);
    EXPECT_EQ(ctl->accessfn(&cpu_->env, ctl, true), CP_ACCESS_TRAP);
    cpu_->env.sysregs.cntkctl = 1 << 8;  // EL0VTEN
    EXPECT_EQ(ctl->accessfn(&cpu_->env, ctl, true), CP_ACCESS_OK);
    // Only the highest level sets the frequency.
    cpu_->env.pstate = PSTATE_EL.make(1) | PSTATE_SP;
    const ARMCPRegInfo* frq = aa64(3, 3, 14, 0, 0);
    EXPECT_EQ(frq->accessfn(&cpu_->env, frq, false), CP_ACCESS_TRAP_UNCATEGORIZED);
    EXPECT_EQ(frq->accessfn(&cpu_->env, frq, true), CP_ACCESS_OK);
}

// Runs `body` while another thread holds the big lock. A body that waits for the lock would wait for ever: the
// holder lets go after a long while, so that the test ends, and fails.
template <class F>
void while_the_big_lock_is_held_elsewhere(F body) {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, done = false, gave_up = false;
    std::thread holder([&] {
        zova_mutex_lock_iothread();
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        gave_up = !changed.wait_for(lock, std::chrono::minutes(2), [&] { return done; });
        lock.unlock();
        zova_mutex_unlock_iothread();
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return held; });
    }
    body();
    {
        const std::lock_guard lock(mutex);
        done = true;
        changed.notify_all();
    }
    holder.join();
    EXPECT_FALSE(gave_up);
}

// Every vCPU reads the counter many times a tick, and a read does not wait for the big lock, which another thread holds
// here. The read still counts as I/O, where a counted run ends its block.
TEST_F(TimerTest, TheCountersAreReadWithoutTheBigLock) {
    const ARMCPRegInfo* counters[] = {aa64(3, 3, 14, 0, 1), aa64(3, 3, 14, 0, 2)};
    for (const ARMCPRegInfo* counter : counters) {
        EXPECT_TRUE(counter->type & ARM_CP_IO);
    }
    uint64_t lo = 0, hi = 0, values[2] = {};
    while_the_big_lock_is_held_elsewhere([&] {
        lo = count();
        for (int i = 0; i < 2; i++) {
            values[i] = helper_get_cp_reg64(&cpu_->env, counters[i]);
        }
        hi = count();
    });
    EXPECT_GE(values[0], lo);
    EXPECT_LE(values[0], hi);
    expect_within(values[1], lo, hi, [this](uint64_t c) { return c - cpu_->env.sysregs.cntvoff_el2; });
}

// A tick's accesses to the vCPU's own timer wait for the big lock only where the line moves.
TEST_F(TimerTest, ATimersOwnRegistersTakeTheBigLockOnlyToMoveTheLine) {
    int drives = 0;
    zova_free_irq(cpu_->gt_timer_lines[GT_VIRT]);
    cpu_->gt_timer_lines[GT_VIRT] = zova_allocate_irq(
        [&](int, int level) {
            EXPECT_TRUE(zova_mutex_iothread_locked());
            levels_[GT_VIRT] = level;
            drives++;
        },
        0);
    // After reset the line's level is not known: the first change drives it.
    helper_set_cp_reg64(&cpu_->env, cntv(2), ~uint64_t{0});
    EXPECT_EQ(drives, 1);
    EXPECT_EQ(levels_[GT_VIRT], 0);
    uint64_t ctl = 0, tval = 0;
    while_the_big_lock_is_held_elsewhere([&] {
        helper_set_cp_reg64(&cpu_->env, cntv(1), ENABLE);
        helper_set_cp_reg64(&cpu_->env, cntv(1), ENABLE | IMASK);
        helper_set_cp_reg64(&cpu_->env, cntv(0), 1'000'000);
        helper_set_cp_reg64(&cpu_->env, cntv(2), count() + 2'000'000);
        ctl = helper_get_cp_reg64(&cpu_->env, cntv(1));
        tval = helper_get_cp_reg64(&cpu_->env, cntv(0));
        // Past the comparison, but masked.
        helper_set_cp_reg64(&cpu_->env, cntv(0), 0xffffffff);
    });
    EXPECT_EQ(drives, 1);
    EXPECT_EQ(ctl, ENABLE | IMASK);
    EXPECT_GT(tval, 0u);
    EXPECT_LE(tval, 2'000'000u);
    EXPECT_EQ(timer(GT_VIRT).ctl, ENABLE | IMASK | ISTATUS);
    // Unmasking raises the line, and the write waits for the lock to do it.
    helper_set_cp_reg64(&cpu_->env, cntv(1), ENABLE);
    EXPECT_EQ(drives, 2);
    EXPECT_EQ(levels_[GT_VIRT], 1);
    helper_set_cp_reg64(&cpu_->env, cntv(1), ENABLE | IMASK);
    EXPECT_EQ(drives, 3);
    EXPECT_EQ(levels_[GT_VIRT], 0);

    // A recorded run keeps the accesses under the big lock, where every change of the mask drives the line.
    replay_cpu_hooks.mode = REPLAY_MODE_RECORD;
    helper_set_cp_reg64(&cpu_->env, cntv(2), ~uint64_t{0});
    helper_set_cp_reg64(&cpu_->env, cntv(1), ENABLE);
    helper_set_cp_reg64(&cpu_->env, cntv(1), ENABLE | IMASK);
    replay_cpu_hooks.mode = REPLAY_MODE_NONE;
    EXPECT_EQ(drives, 6);
    EXPECT_EQ(levels_[GT_VIRT], 0);
}

// The timer's callback, under the big lock on the main loop, and the vCPU's own writes, without it, change the timer
// at once: whatever their order, the line ends at the level that the registers give. Each round arms the timer a
// moment ahead while the callback runs, so that the callback may find the condition true where the write found it
// false.
/// Waits on another thread: at once while it runs beside this one, giving the host CPU away where it may not.
void spin_or_yield(int spins) {
    if (spins < 10'000) {
        cpu_relax();
    } else {
        std::this_thread::yield();
    }
}

TEST_F(TimerTest, TheLineFollowsTheLastChangeOfEitherThread) {
    helper_set_cp_reg64(&cpu_->env, cntv(1), ENABLE);
    std::atomic<int> started = 0, finished = 0;
    std::atomic<bool> stop = false;
    std::thread main_loop([&] {
        for (int round = 1;; round++) {
            for (int spins = 0; started.load() < round; spins++) {
                if (stop.load()) {
                    return;
                }
                spin_or_yield(spins);
            }
            zova_mutex_lock_iothread();
            gt_timer_recompute(cpu_, GT_VIRT);
            zova_mutex_unlock_iothread();
            finished.store(round);
        }
    });
    const uint64_t period = gt_cntfrq_period_ns(cpu_);
    int wrong = 0;
    for (int round = 1; round <= 2'000; round++) {
        // The line up; the write takes it down, for 100 ns to 1.5 µs.
        helper_set_cp_reg64(&cpu_->env, cntv(2), 0);
        started.store(round);
        helper_set_cp_reg64(&cpu_->env, cntv(0), std::max<uint64_t>(round % 16 * 100 / period, 1));
        for (int spins = 0; finished.load() < round; spins++) {
            spin_or_yield(spins);
        }
        const uint64_t ctl = timer(GT_VIRT).ctl;
        wrong += levels_[GT_VIRT] != ((ctl & ISTATUS) && !(ctl & IMASK));
    }
    stop = true;
    main_loop.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace zova
