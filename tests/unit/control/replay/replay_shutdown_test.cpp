// A shutdown in the replay log that the main loop's checkpoints come to while the machine is stopped: one that is to
// stop the machine waits until it runs, and one that ends the program is taken at once.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "control/replay/replay.h"
#include "control/replay/replay_internal.h"
#include "machine/runstate/actions.h"
#include "machine/runstate/runstate.h"
#include "schema/run_state.h"

namespace zova {
namespace {

/// A log as a recording leaves it when nothing was executed between the machine's start and a shutdown: the
/// checkpoints of the main loop on either side of it, then the end. Opened for replay.
void replay_shutdown_log() {
    FILE* log = tmpfile();
    replay_cpu_hooks.mode = REPLAY_MODE_RECORD;
    replay_log_open(log, REPLAY_MODE_RECORD);
    {
        ReplayLockGuard locked;
        replay_put_event(EVENT_CHECKPOINT + uint32_t(CHECKPOINT_CLOCK_VIRTUAL_RT));
        replay_put_event(EVENT_SHUTDOWN + uint32_t(SHUTDOWN_CAUSE_HOST_ZMP_SYSTEM_RESET));
        replay_put_event(EVENT_CHECKPOINT + uint32_t(CHECKPOINT_CLOCK_VIRTUAL_RT));
        replay_put_event(EVENT_END);
    }
    fseek(log, 0, SEEK_SET);
    replay_write_u32(REPLAY_VERSION);
    fseek(log, 0, SEEK_SET);
    replay_cpu_hooks.mode = REPLAY_MODE_PLAY;
    replay_log_open(log, REPLAY_MODE_PLAY);
}

/// Ends the child with a message that says what failed, so that the parent's match shows it.
void expect(bool holds, const char* what) {
    if (!holds) {
        fprintf(stderr, "failed: %s\n", what);
        exit(EXIT_FAILURE);
    }
}

bool vrt_checkpoint() {
    ReplayLockGuard locked;
    return replay_checkpoint(CHECKPOINT_CLOCK_VIRTUAL_RT);
}

TEST(ReplayShutdownDeathTest, AShutdownThatStopsTheMachineWaitsUntilItRuns) {
    EXPECT_EXIT(
        {
            on_shutdown = SHUTDOWN_ACTION_PAUSE;
            replay_shutdown_log();
            expect(runstate_is(RUN_STATE_PRELAUNCH), "the machine starts in prelaunch");
            expect(vrt_checkpoint(), "the first checkpoint passes");
            // Taken now, it would change nothing, and the start would leave the machine running past it.
            expect(!vrt_checkpoint(), "a checkpoint after the shutdown waits while the machine is stopped");
            expect(pending_shutdown_get() == SHUTDOWN_CAUSE_NONE, "no shutdown is asked for while stopped");
            runstate_set(RUN_STATE_RUNNING);
            expect(vrt_checkpoint(), "once the machine runs, the checkpoint after the shutdown passes");
            expect(pending_shutdown_get() == SHUTDOWN_CAUSE_HOST_ZMP_SYSTEM_RESET, "the shutdown is asked for");
            fprintf(stderr, "all held\n");
            exit(EXIT_SUCCESS);
        },
        testing::ExitedWithCode(0), "all held");
}

TEST(ReplayShutdownDeathTest, AShutdownThatEndsTheProgramIsTakenWhileTheMachineIsStopped) {
    EXPECT_EXIT(
        {
            on_shutdown = SHUTDOWN_ACTION_POWEROFF;
            replay_shutdown_log();
            expect(vrt_checkpoint(), "the first checkpoint passes");
            expect(vrt_checkpoint(), "the checkpoint after the shutdown passes at once");
            expect(pending_shutdown_get() == SHUTDOWN_CAUSE_HOST_ZMP_SYSTEM_RESET, "the shutdown is asked for");
            expect(runstate_is(RUN_STATE_PRELAUNCH), "the machine stays as it was");
            fprintf(stderr, "all held\n");
            exit(EXIT_SUCCESS);
        },
        testing::ExitedWithCode(0), "all held");
}

}  // namespace
}  // namespace zova
