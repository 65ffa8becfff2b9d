// Where a COLO failover that was asked for runs, and what it meets at each point of the loops.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/async/main_loop.h"
#include "base/async/mutex.h"
#include "base/async/thread.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "base/vmstate/stream.h"
#include "base/zapi/event.h"
#include "base/zobject/zdict.h"
#include "machine/runstate/runstate.h"
#include "migration/colo.h"
#include "migration/migration.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/migration/migration_object.h"

namespace zova {
namespace {

/// A vCPU that waits on the main context with the big lock held runs what that context has, and the machine cannot
/// be stopped from inside that wait. A failover must wait for the main loop thread.
TEST(ColoFailover, ARequestWaitsForTheMainLoopThread) {
    if (!zova_get_aio_context()) {
        main_loop_setup(&error_abort);
    }
    migration_object_made();
    failover_init_state();
    failover_request_active(nullptr);
    ASSERT_EQ(failover_get_state(), FAILOVER_STATUS_REQUIRE);

    while (aio_poll(zova_get_aio_context(), false)) {
    }
    EXPECT_EQ(failover_get_state(), FAILOVER_STATUS_REQUIRE);

    // The main loop takes it. Without a COLO migration there is no side to fail over.
    testing::internal::CaptureStderr();
    while (aio_poll(iohandler_get_aio_context(), false)) {
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failover_get_state(), FAILOVER_STATUS_ACTIVE);
    EXPECT_NE(printed.find("colo_do_failover failed because the colo mode could not be obtained"), std::string::npos)
        << printed;
    failover_init_state();
}

/// The COLO_EXIT events that a test saw, as "mode reason".
std::vector<std::string>* colo_exits;

/// Holds a loop where it starts, until the test lets it go.
struct LoopHold {
    ZovaSem reached{0};
    ZovaSem release{0};
};
LoopHold* loop_hold;

/// Runs a COLO loop on a thread of its own, as the migration thread or the "COLO incoming" thread does, while the
/// test plays the main loop. Each side's mode comes from its migration state, which the test sets as the migration
/// that reached COLO would.
class ColoLoopTest : public testing::Test {
protected:
    void SetUp() override {
        if (!zova_get_aio_context()) {
            main_loop_setup(&error_abort);
        }
        migration_object_made();
        colo_exits = &exits_;
        saved_sink_ = zapi_event_sink;
        zapi_event_sink = [](ZapiEvent, ZDict* message) {
            if (std::string(zdict_get_string(message, "event")) == "COLO_EXIT") {
                const ZDict* data = zdict_get_dict(message, "data");
                colo_exits->push_back(std::string(zdict_get_string(data, "mode")) + " " +
                                      zdict_get_string(data, "reason"));
            }
        };
        loop_hold = &hold_;
        colo_test_hooks.loop_starting = [](COLOMode) {
            zova_sem_post(&loop_hold->reached);
            zova_sem_wait(&loop_hold->release);
        };
    }

    void TearDown() override {
        colo_test_hooks = {};
        zapi_event_sink = saved_sink_;
        migrate_get_current()->state = int(MIGRATION_STATUS_NONE);
        MigrationIncomingState* mis = migration_incoming_get_current();
        mis->state = int(MIGRATION_STATUS_NONE);
        if (ZOVAFile* f = std::exchange(mis->to_src_file, nullptr)) {
            zova_fclose(f);
        }
        if (ZOVAFile* f = std::exchange(mis->from_src_file, nullptr)) {
            zova_fclose(f);
        }
        failover_init_state();
    }

    void start(Closure<void()> loop) {
        zova_thread_create(&thread_, "colo loop", std::move(loop), ZOVA_THREAD_JOINABLE);
    }

    /// What x-colo-lost-heartbeat starts, carried out by the main loop. A second request meanwhile is refused.
    static void fail_over() {
        BigLockGuard locked;
        LocalError err;
        failover_request_active(err.out());
        ASSERT_FALSE(err) << err.message();
        LocalError again;
        failover_request_active(again.out());
        EXPECT_STREQ(again.message(), "COLO failover is already activated");
        while (aio_poll(iohandler_get_aio_context(), false)) {
        }
    }

    void finish() { zova_thread_join(&thread_); }

    std::vector<std::string> exits_;
    LoopHold hold_;

private:
    decltype(zapi_event_sink) saved_sink_ = nullptr;
    ZovaThread thread_;
};

/// A failover that the primary accepts as soon as its migration reports "colo", before the loop has started, ends
/// COLO at the user's request: the loop finds everything taken down, and waits for nothing more.
TEST_F(ColoLoopTest, AFailoverBeforeThePrimaryLoopStartsEndsItAtOnce) {
    MigrationState* s = migrate_get_current();
    colo_prepare_primary(s);
    s->state = int(MIGRATION_STATUS_COLO);
    start([s] {
        BigLockGuard locked;
        migrate_start_colo_process(s);
    });
    zova_sem_wait(&hold_.reached);
    fail_over();
    zova_sem_post(&hold_.release);
    finish();

    EXPECT_EQ(exits_, std::vector<std::string>{"primary request"});
    const COLOStatus status = zmp_query_colo_status(nullptr);
    EXPECT_EQ(status.mode, COLO_MODE_NONE);
    EXPECT_EQ(status.last_mode, COLO_MODE_PRIMARY);
    EXPECT_EQ(status.reason, COLO_EXIT_REASON_REQUEST);
    EXPECT_FALSE(timer_pending(&s->colo_delay_timer)) << "no checkpoint is asked for once COLO ended";
}

/// The same on the secondary, whose incoming state moves to "colo" in its own thread: the failover is not undone, and
/// the secondary neither tells the primary that it is ready nor starts the machine, which the incoming migration's
/// end does.
TEST_F(ColoLoopTest, AFailoverBeforeTheSecondaryLoopStartsEndsItAtOnce) {
    MigrationIncomingState* mis = migration_incoming_get_current();
    const auto channel = make_ref<MemoryChannel>();
    mis->from_src_file = zova_file_new_input(channel);
    mis->incoming_co = nullptr;
    mis->state = int(MIGRATION_STATUS_ACTIVE);
    const RunState before = runstate_get();
    start([mis] { colo_process_incoming_thread(mis); });
    zova_sem_wait(&hold_.reached);
    fail_over();
    zova_sem_post(&hold_.release);
    finish();

    EXPECT_EQ(exits_, std::vector<std::string>{"secondary request"});
    EXPECT_EQ(mis->state, int(MIGRATION_STATUS_COMPLETED));
    EXPECT_EQ(failover_get_state(), FAILOVER_STATUS_COMPLETED);
    EXPECT_TRUE(channel->data.empty()) << "the secondary sent a message after it took over";
    EXPECT_EQ(runstate_get(), before);
}

}  // namespace
}  // namespace zova
