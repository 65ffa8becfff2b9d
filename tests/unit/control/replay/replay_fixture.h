// Record and replay for the owners of bottom halves that the replay queue holds: a log opened as -icount
// rr=MODE,rrfile=PATH opens it, and a case that checks that an owner which goes away with its turn queued leaves
// nothing to run on its freed object, both while recording and while replaying.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/async/main_loop.h"
#include "base/options/config.h"
#include "base/options/opts.h"
#include "base/util/format.h"
#include "control/replay/replay.h"
#include "control/replay/replay_internal.h"

namespace zova::test {

/// Opens the log at `path` as -icount rr=MODE,rrfile=PATH does, with the event queue on as in a started machine. From
/// then on this thread holds the replay lock, as the main loop does while it runs handlers.
inline void enable_replay(const char* mode, const std::string& path) {
    replay_enable(zova_opts_parse_noisily(zova_opts_list_lookup("icount"),
                                          string_printf("rr=%s,rrfile=%s", mode, path.c_str()), false));
    replay_event_queue_start();
}

/// Ends the child with a message that says what failed, so that the parent's match shows it.
inline void expect(bool holds, const char* what) {
    if (!holds) {
        fprintf(stderr, "failed: %s\n", what);
        exit(EXIT_FAILURE);
    }
}

/// For a child that has opened its log. A death test may run the case anew in the child, which then makes a file of
/// its own that the parent never sees; an open log needs no name.
inline void forget_log(const char* path) { unlink(path); }

/// What becomes of an owner's turn in the replay queue when it goes while holding the replay lock: a bottom half's
/// goes with it, a one-shot's stays and runs nothing.
enum class Turn { Dropped, Kept };

/// Lets go of an owner whose turn waits in the replay queue, holding the replay lock as the main loop does or on a
/// thread that holds the big lock alone, as the reclaim thread does; there every turn stays queued and runs nothing.
inline void release_owner(bool holding_the_replay_lock, Turn turn, const std::function<void()>& release) {
    expect(replay_event_queue_pending(), "the turn waits in the replay queue");
    if (holding_the_replay_lock) {
        release();
        if (turn == Turn::Dropped) {
            expect(!replay_event_queue_pending(), "its turn has gone with it");
        } else {
            expect(replay_event_queue_pending(), "its turn waits");
        }
        return;
    }
    replay_mutex_unlock();
    release();
    BigUnlockGuard unlocked;  // the replay lock comes first
    replay_mutex_lock();
    expect(replay_event_queue_pending(), "its turn waits");
}

/// Runs `scenario` in a child four times: recording, then replaying a log whose next event is the turn of a bottom
/// half of `kind` at the count at which it is queued, each holding the replay lock when the owner goes and without
/// it. The scenario takes whether the lock is held and ends with release_owner(); then the replay queue and the main
/// loop run what is due, and `check` looks at what they did.
inline void expect_owner_gone_in_record_and_replay(ReplayAsyncEventKind kind, const std::function<void(bool)>& scenario,
                                                   const std::function<void()>& check) {
    char path[] = "/tmp/replay-owner-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    const auto run = [&](bool holding_the_replay_lock) {
        forget_log(path);
        scenario(holding_the_replay_lock);
        replay_async_events();
        while (aio_poll(zova_get_aio_context(), false)) {
        }
        check();
        fprintf(stderr, "all held\n");
        exit(EXIT_SUCCESS);
    };
    for (const bool holding_the_replay_lock : {true, false}) {
        SCOPED_TRACE(holding_the_replay_lock ? "released holding the replay lock" : "released without it");
        EXPECT_EXIT(
            {
                enable_replay("record", path);
                run(holding_the_replay_lock);
            },
            testing::ExitedWithCode(0), "all held");
        EXPECT_EXIT(
            {
                enable_replay("record", path);
                replay_put_event(EVENT_ASYNC + uint32_t(kind));
                replay_write_u64(replay_current_icount());
                replay_close_log();
                enable_replay("replay", path);
                run(holding_the_replay_lock);
            },
            testing::ExitedWithCode(0), "all held");
    }
    unlink(path);
}

}  // namespace zova::test
