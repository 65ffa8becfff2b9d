// Drains and cancels under record and replay: the completion that they wait for waits in the replay queue, which
// only the vCPU's turn runs otherwise, and the waiting thread holds the replay lock. The wait runs the queue itself:
// recording, it logs the completion where it runs it; replaying, it runs it where the log says, or, when the log
// cannot come to it before the guest runs on, at once, passing over its event later.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/async/coroutine.h"
#include "base/util/iovec.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/control/replay/replay_fixture.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

constexpr uint32_t ONESHOT_EVENT = EVENT_ASYNC + uint32_t(REPLAY_ASYNC_EVENT_BH_ONESHOT);

/// A wait that the replay queue keeps from ending never returns: the child then ends after a minute, which a
/// wait that does end never comes near, even on a loaded machine.
void end_if_stuck() {
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::minutes(1));
        fprintf(stderr, "failed: the wait never ended\n");
        _exit(EXIT_FAILURE);
    }).detach();
}

/// A wait that a device or its owner makes for a request of a backend.
struct WaitCase {
    const char* name;
    /// Waits for the request `acb` of `blk`; false when the wait also let go of the backend.
    std::function<bool(BlockBackend* blk, Aiocb* acb)> wait;
};

const WaitCase wait_cases[] = {
    {"blk_drain", [](BlockBackend* blk, Aiocb*) { return blk_drain(blk), true; }},
    {"blk_aio_cancel", [](BlockBackend*, Aiocb* acb) { return blk_aio_cancel(acb), true; }},
    {"blk_unref", [](BlockBackend* blk, Aiocb*) { return blk_unref(blk), false; }},
};

/// Reads from a backend without medium, which fails through a bottom half of the replay queue, and waits for it.
/// Returns how often the completion ran before the wait was over.
int read_without_medium_and_wait(const WaitCase& c, int* completions) {
    BlockBackend* blk = blk_new(nullptr, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    static uint8_t buf[512];
    static ZovaIovec ziov(buf, sizeof(buf));
    Aiocb* acb = blk_aio_preadv(blk, 0, &ziov, 0, [completions](int ret) {
        test::expect(ret == -ENOMEDIUM, "the read fails for want of a medium");
        ++*completions;
    });
    test::expect(*completions == 0 && replay_event_queue_pending(), "the failure waits in the replay queue");
    if (c.wait(blk, acb)) {
        blk_unref(blk);
    }
    return *completions;
}

class ReplayDrainDeathTest : public MainLoopTest {
protected:
    void SetUp() override {
        const int fd = mkstemp(path_);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    void TearDown() override { unlink(path_); }

    char path_[32] = "/tmp/replay-drain-test-XXXXXX";
};

TEST_F(ReplayDrainDeathTest, ARecordedWaitRunsTheCompletionAndLogsItThere) {
    for (const WaitCase& c : wait_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                end_if_stuck();
                int completions = 0;
                test::enable_replay("record", path_);
                test::expect(read_without_medium_and_wait(c, &completions) == 1, "the wait ran it");
                test::expect(!replay_event_queue_pending(), "nothing is left queued");
                replay_close_log();
                test::enable_replay("replay", path_);
                test::forget_log(path_);
                test::expect(replay_state.data_kind == ONESHOT_EVENT, "the log holds the completion first");
                fprintf(stderr, "all held\n");
                exit(EXIT_SUCCESS);
            },
            testing::ExitedWithCode(0), "all held");
    }
}

/// Logs written as a recording leaves them: the completion at the wait's count, or behind an interrupt that the
/// replayed wait comes before, which only the guest's running on can take.
TEST_F(ReplayDrainDeathTest, AReplayedWaitRunsTheCompletionOnceWhereverTheLogHasIt) {
    for (const WaitCase& c : wait_cases) {
        for (const bool behind_an_interrupt : {false, true}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(behind_an_interrupt ? "the log has it behind an interrupt" : "the log has it next");
            EXPECT_EXIT(
                {
                    end_if_stuck();
                    test::enable_replay("record", path_);
                    if (behind_an_interrupt) {
                        replay_interrupt();
                    }
                    replay_put_event(ONESHOT_EVENT);
                    replay_write_u64(replay_current_icount());
                    replay_close_log();

                    int completions = 0;
                    test::enable_replay("replay", path_);
                    test::forget_log(path_);
                    test::expect(read_without_medium_and_wait(c, &completions) == 1, "the wait ran it");
                    // Run at once, its event is passed over when the log comes to it.
                    test::expect(replay_interrupt() == behind_an_interrupt, "the interrupt is next, if any");
                    replay_async_events();
                    test::expect(completions == 1, "it ran once");
                    test::expect(replay_state.data_kind != ONESHOT_EVENT, "its event is used up");
                    fprintf(stderr, "all held\n");
                    exit(EXIT_SUCCESS);
                },
                testing::ExitedWithCode(0), "all held");
        }
    }
}

/// A coroutine's drain is done by a bottom half, whose turn the replay layer gives it while recording: logged there,
/// and replayed there.
TEST_F(ReplayDrainDeathTest, ACoroutinesDrainTakesItsTurnInTheReplayQueue) {
    EXPECT_EXIT(
        {
            end_if_stuck();
            test::enable_replay("record", path_);
            MemDisk disk;
            disk.data.resize(4096);
            mem_disk_current = &disk;
            BlockNode* bs = bdrv_new_open_driver(&mem_disk_driver, nullptr, BDRV_O_RDWR, &error_abort);
            bool drained = false;
            ZovaCoroutine* co = zova_coroutine_new([bs, &drained] {
                bdrv_drained_begin(bs);
                drained = bs->quiesce_counter > 0;
                bdrv_drained_end(bs);
            });
            aio_co_enter(zova_get_aio_context(), co);
            test::expect(!drained && replay_event_queue_pending(), "the drain waits for its turn");
            replay_async_events();
            while (aio_poll(zova_get_aio_context(), false)) {
            }
            // The end's bottom half took a turn of its own.
            replay_async_events();
            while (aio_poll(zova_get_aio_context(), false)) {
            }
            test::expect(drained && bs->quiesce_counter == 0, "the section began and ended");
            test::expect(!replay_event_queue_pending(), "nothing is left queued");
            bdrv_unref(bs);
            replay_close_log();
            test::enable_replay("replay", path_);
            test::forget_log(path_);
            test::expect(replay_state.data_kind == ONESHOT_EVENT, "the log holds the drain's turn");
            fprintf(stderr, "all held\n");
            exit(EXIT_SUCCESS);
        },
        testing::ExitedWithCode(0), "all held");
}

/// A read without medium whose completion starts another such read, before the owner's drain waits for both: the
/// queue that the wait runs grows while it runs. Returns how many completions ran.
int read_that_reads_again() {
    BlockBackend* blk = blk_new(nullptr, BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
    static uint8_t buf[512];
    static ZovaIovec ziov(buf, sizeof(buf));
    int completions = 0;
    blk_aio_preadv(blk, 0, &ziov, 0, [&](int ret) {
        test::expect(ret == -ENOMEDIUM, "the read fails for want of a medium");
        ++completions;
        blk_aio_preadv(blk, 0, &ziov, 0, [&](int again) {
            test::expect(again == -ENOMEDIUM, "the second read fails too");
            ++completions;
        });
    });
    blk_drain(blk);
    blk_unref(blk);
    return completions;
}

TEST_F(ReplayDrainDeathTest, ACompletionThatStartsAnotherRequestReplaysAsItWasRecorded) {
    EXPECT_EXIT(
        {
            end_if_stuck();
            test::enable_replay("record", path_);
            test::expect(read_that_reads_again() == 2, "the recorded wait ran both");
            test::expect(!replay_event_queue_pending(), "nothing is left queued");
            replay_close_log();
            test::enable_replay("replay", path_);
            test::forget_log(path_);
            test::expect(replay_state.data_kind == ONESHOT_EVENT, "the log holds the first completion");
            test::expect(read_that_reads_again() == 2, "the replayed wait ran both");
            test::expect(!replay_event_queue_pending(), "nothing is left queued in the replay");
            test::expect(replay_state.data_kind != ONESHOT_EVENT, "the log held both, and both are used up");
            fprintf(stderr, "all held\n");
            exit(EXIT_SUCCESS);
        },
        testing::ExitedWithCode(0), "all held");
}

/// The log has both completions behind an interrupt: the replayed wait runs them at once, the second one queued
/// while it runs, and passes over both of their events, each once, when the log comes to them.
TEST_F(ReplayDrainDeathTest, CompletionsThatAWaitRanEarlyArePassedOverEachOnce) {
    EXPECT_EXIT(
        {
            end_if_stuck();
            test::enable_replay("record", path_);
            replay_interrupt();
            for (int i = 0; i < 2; ++i) {
                replay_put_event(ONESHOT_EVENT);
                replay_write_u64(replay_current_icount());
            }
            replay_close_log();

            test::enable_replay("replay", path_);
            test::forget_log(path_);
            test::expect(read_that_reads_again() == 2, "the wait ran both");
            test::expect(replay_interrupt(), "the interrupt is next");
            replay_async_events();
            test::expect(replay_state.data_kind != ONESHOT_EVENT, "both events are used up");
            fprintf(stderr, "all held\n");
            exit(EXIT_SUCCESS);
        },
        testing::ExitedWithCode(0), "all held");
}

}  // namespace
}  // namespace zova
