// The instruction-counting clock without vCPUs: idle time added to the adaptive clock. The virtual real-time clock
// stands still while its ticks are off, so the test sets it by hand.

#include <gtest/gtest.h>

#include "machine/cpu/clock_state.h"
#include "machine/cpu/engine_hooks.h"
#include "machine/cpu/icount.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/support/running_machine.h"

namespace zova {
namespace {

TEST(Icount, IdleTimeMovesTheAdaptiveClockOnToRealTimeAndNeverBack) {
    constexpr int64_t MS = 1000000;
    const struct {
        const char* what;
        int64_t virtual_ns, real_ns, idle_since_ns;
        int64_t after_ns;  ///< Virtual time when the idle vCPUs wake up.
    } cases[] = {
        {"behind by more than the idle time", 8 * MS, 20 * MS, 10 * MS, 18 * MS},
        {"behind by less than the idle time: up to real time", 8 * MS, 10 * MS, 4 * MS, 10 * MS},
        {"ahead of real time: it waits", 8 * MS, 5 * MS, 4 * MS, 8 * MS},
    };
    const int64_t count = timers_state.zova_icount, bias = timers_state.zova_icount_bias;
    const int16_t shift = timers_state.icount_time_shift;
    const int64_t warp_start = timers_state.vm_clock_warp_start;
    const bool ticking = timers_state.ticks_enabled;
    const int64_t clock_offset = timers_state.cpu_clock_offset;
    const IcountMode mode = use_icount;

    use_icount = IcountMode::Adaptive;
    const RunningMachine running;
    timers_state.ticks_enabled = false;
    for (const auto& c : cases) {
        timers_state.icount_time_shift = 3;
        timers_state.zova_icount = c.virtual_ns >> 3;
        timers_state.zova_icount_bias = 0;
        timers_state.cpu_clock_offset = c.real_ns;
        timers_state.vm_clock_warp_start = c.idle_since_ns;
        ASSERT_EQ(icount_get(), c.virtual_ns) << c.what;
        icount_account_warp_timer();
        EXPECT_EQ(icount_get(), c.after_ns) << c.what;
        EXPECT_EQ(timers_state.vm_clock_warp_start, -1) << c.what << ": the warp is over";
    }

    use_icount = mode;
    timers_state.cpu_clock_offset = clock_offset;
    timers_state.ticks_enabled = ticking;
    timers_state.zova_icount = count;
    timers_state.zova_icount_bias = bias;
    timers_state.icount_time_shift = shift;
    timers_state.vm_clock_warp_start = warp_start;
}

// Under record and replay, the log's checkpoints say where the warp timer and the adjustment timers run, and a stop of
// the machine is no event of the log: the recording may have been stopped where the replay runs, or the other way
// round. Both must then move guest time as the other did. Outside them, a stopped machine's guest time stands still.
TEST(Icount, IdleTimeAndTheAdjustmentReachAStoppedMachineUnderRecordAndReplay) {
    constexpr int64_t MS = 1000000;
    static int clock_reads;
    const struct {
        ReplayMode mode;
        bool moves;
    } cases[] = {{REPLAY_MODE_NONE, false}, {REPLAY_MODE_RECORD, true}, {REPLAY_MODE_PLAY, true}};
    const int64_t count = timers_state.zova_icount, bias = timers_state.zova_icount_bias;
    const int16_t shift = timers_state.icount_time_shift;
    const int64_t warp_start = timers_state.vm_clock_warp_start, last_delta = timers_state.last_delta;
    const bool ticking = timers_state.ticks_enabled;
    const int64_t clock_offset = timers_state.cpu_clock_offset;
    const IcountMode mode = use_icount;
    const ReplayCpuHooks hooks = replay_cpu_hooks;

    ASSERT_FALSE(runstate_running());
    use_icount = IcountMode::Adaptive;
    timers_state.ticks_enabled = false;
    // What the log gives, or what the recording writes to it.
    replay_cpu_hooks.virtual_rt_clock_locked = [](int64_t reading, int64_t) {
        clock_reads++;
        return reading;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.mode));
        replay_cpu_hooks.mode = c.mode;
        clock_reads = 0;
        // Idle since 4 ms, stopped at 10 ms of real time with 8 ms of guest time: the warp takes guest time to 10.
        timers_state.icount_time_shift = 3;
        timers_state.zova_icount = (8 * MS) >> 3;
        timers_state.zova_icount_bias = 0;
        timers_state.cpu_clock_offset = 10 * MS;
        timers_state.vm_clock_warp_start = 4 * MS;
        icount_warp_rt();
        EXPECT_EQ(icount_get(), c.moves ? 10 * MS : 8 * MS);
        EXPECT_EQ(timers_state.vm_clock_warp_start, -1) << "the warp is over";
        EXPECT_EQ(clock_reads, c.moves ? 1 : 0);

        // Guest time far behind real time, and further than last time: the shift grows, and time itself does not
        // jump.
        timers_state.cpu_clock_offset = 500 * MS;
        timers_state.last_delta = -200 * MS;
        const int64_t before = icount_get();
        icount_adjust();
        EXPECT_EQ(timers_state.icount_time_shift, c.moves ? 4 : 3);
        EXPECT_EQ(icount_get(), before);
    }

    replay_cpu_hooks = hooks;
    use_icount = mode;
    timers_state.cpu_clock_offset = clock_offset;
    timers_state.ticks_enabled = ticking;
    timers_state.zova_icount = count;
    timers_state.zova_icount_bias = bias;
    timers_state.icount_time_shift = shift;
    timers_state.vm_clock_warp_start = warp_start;
    timers_state.last_delta = last_delta;
}

}  // namespace
}  // namespace zova
