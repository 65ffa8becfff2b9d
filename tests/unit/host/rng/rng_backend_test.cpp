// Entropy back ends: requests complete in order from the main loop, once each.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <string>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/async/main_loop.h"
#include "base/hmp/monitor_fds.h"
#include "base/util/error.h"
#include "base/zom/property.h"
#include "base/zom/user_creatable.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_mux.h"
#include "host/rng/rng_backend.h"
#include "schema/misc.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/control/replay/replay_fixture.h"
#include "tests/unit/support/running_fdsets.h"

namespace zova {
namespace {

class RngBackendTest : public MainLoopTest {
protected:
    static void receive(std::vector<size_t>* sizes, const uint8_t*, size_t size) { sizes->push_back(size); }
    void wait_for(size_t count) {
        run_until([&] { return received.size() >= count; });
    }
    BigLockGuard lock_;
    RunningFdsets fdsets_;
    std::vector<size_t> received;
};

TEST_F(RngBackendTest, BuiltinFillsWholeRequestsInOrder) {
    Object* rng = object_new(TYPE_RNG_BUILTIN);
    ASSERT_TRUE(user_creatable_complete(rng, &error_abort));
    auto* backend = static_cast<RngBackend*>(rng);
    rng_backend_request_entropy(backend, 16, {receive, &received});
    rng_backend_request_entropy(backend, 3, {receive, &received});
    wait_for(2);
    EXPECT_EQ(received, (std::vector<size_t>{16, 3}));
    EXPECT_TRUE(backend->requests.empty());
    // Deleting it with a request queued frees the request unanswered.
    rng_backend_request_entropy(backend, 8, {receive, &received});
    object_unref(rng);
    main_loop_wait(true);
    EXPECT_EQ(received.size(), 2u);
}

/// A requester that asks again from every answer, as a device whose guest keeps its queue full does.
struct Insatiable {
    RngBackend* backend;
    int answers = 0;
    static void receive(Insatiable* self, const uint8_t*, size_t) {
        self->answers++;
        rng_backend_request_entropy(self->backend, 4, {receive, self});
    }
};

TEST_F(RngBackendTest, ARunServesOnlyTheRequestsMadeBeforeItAndCancelledOnesGoUnanswered) {
    for (const char* type : {TYPE_RNG_BUILTIN, TYPE_RNG_RANDOM}) {
        SCOPED_TRACE(type);
        Object* rng = object_new(type);
        ASSERT_TRUE(user_creatable_complete(rng, &error_abort));
        auto* backend = static_cast<RngBackend*>(rng);
        Insatiable requester{backend};
        rng_backend_request_entropy(backend, 4, {Insatiable::receive, &requester});
        // Each answer asks again, and the main loop goes on between them.
        for (int i = 1; i <= 3; i++) {
            run_until([&] { return requester.answers >= i; });
            EXPECT_EQ(requester.answers, i);
            EXPECT_EQ(backend->requests.size(), 1u);
        }
        rng_backend_request_entropy(backend, 8, {receive, &received});
        rng_backend_cancel_requests(backend, {Insatiable::receive, &requester});
        wait_for(1);
        EXPECT_EQ(received, (std::vector<size_t>{8}));
        for (int i = 0; i < 3; i++) {
            main_loop_wait(true);
        }
        EXPECT_EQ(requester.answers, 3);
        EXPECT_TRUE(backend->requests.empty());
        received.clear();
        object_unref(rng);
    }
}

/// Under record and replay the built-in back end's bottom half waits in the replay queue for its turn. Deleting the
/// back end then discards its requests unanswered. Where the replay lock is held, as in the main loop, the turn goes
/// with them; a thread that holds the big lock alone, as the reclaim thread does, leaves it queued, and then it runs
/// nothing. Either way nothing is left to run a bottom half on its freed object.
TEST_F(RngBackendTest, DeletedWithARequestInTheReplayQueue) {
    test::expect_owner_gone_in_record_and_replay(
        REPLAY_ASYNC_EVENT_BH,
        [this](bool holding_the_replay_lock) {
            Object* rng = object_new(TYPE_RNG_BUILTIN);
            test::expect(user_creatable_complete(rng, &error_abort), "the back end is complete");
            rng_backend_request_entropy(static_cast<RngBackend*>(rng), 8, {receive, &received});
            test::release_owner(holding_the_replay_lock, test::Turn::Dropped, [rng] { object_unref(rng); });
        },
        [this] { test::expect(received.empty(), "nothing is answered"); });
}

/// While the machine is stopped the replay queue is off, and the bottom half is scheduled in the main loop as
/// without record and replay. A back end that goes then on a thread without the replay lock leaves it to the replay
/// layer all the same, and the main loop runs nothing of it.
TEST_F(RngBackendTest, DeletedWithoutTheReplayLockWhileTheMachineIsStopped) {
    char path[] = "/tmp/rng-replay-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EXIT(
        {
            test::enable_replay("record", path);
            test::forget_log(path);
            replay_event_queue_stop();
            Object* rng = object_new(TYPE_RNG_BUILTIN);
            test::expect(user_creatable_complete(rng, &error_abort), "the back end is complete");
            rng_backend_request_entropy(static_cast<RngBackend*>(rng), 8, {receive, &received});
            test::expect(!replay_event_queue_pending(), "the request waits in the main loop");
            replay_mutex_unlock();
            object_unref(rng);
            {
                BigUnlockGuard unlocked;  // the replay lock comes first
                replay_mutex_lock();
            }
            while (aio_poll(zova_get_aio_context(), false)) {
            }
            test::expect(received.empty(), "nothing is answered");
            fprintf(stderr, "all held\n");
            exit(EXIT_SUCCESS);
        },
        testing::ExitedWithCode(0), "all held");
    unlink(path);
}

TEST_F(RngBackendTest, RandomFileAtItsEndCompletesEmptyAndKeepsItsName) {
    char path[] = "/tmp/rng-random-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    Object* rng = object_new(TYPE_RNG_RANDOM);
    ASSERT_TRUE(object_property_set_str(rng, "filename", path, &error_abort));
    ASSERT_TRUE(user_creatable_complete(rng, &error_abort));
    Error* err = nullptr;
    EXPECT_FALSE(object_property_set_str(rng, "filename", "/dev/urandom", &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_message_text(err), "Property 'filename' can no longer be set");
    error_destroy(err);
    err = nullptr;
    EXPECT_EQ(object_property_get_str(rng, "filename", &error_abort), path);
    auto* backend = static_cast<RngBackend*>(rng);
    rng_backend_request_entropy(backend, 8, {receive, &received});
    rng_backend_request_entropy(backend, 8, {receive, &received});
    wait_for(2);
    EXPECT_EQ(received, (std::vector<size_t>{0, 0}));
    object_unref(rng);
    unlink(path);

    Object* missing = object_new(TYPE_RNG_RANDOM);
    ASSERT_TRUE(object_property_set_str(missing, "filename", "/nonexistent/rng", &error_abort));
    EXPECT_FALSE(user_creatable_complete(missing, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(error_message_text(err)).rfind("Could not open '/nonexistent/rng'", 0), 0u);
    error_destroy(err);
    EXPECT_FALSE(object_property_get_bool(missing, "opened", &error_abort));
    object_unref(missing);
}

TEST_F(RngBackendTest, RandomFileFromADescriptorSetLetsItsCopyGo) {
    const std::optional<AddfdInfo> set =
        monitor_fdset_add_fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC), std::nullopt, std::nullopt, &error_abort);
    ASSERT_TRUE(set);
    Object* rng = object_new(TYPE_RNG_RANDOM);
    const std::string name = "/dev/fdset/" + std::to_string(set->fdset_id);
    ASSERT_TRUE(object_property_set_str(rng, "filename", name.c_str(), &error_abort));
    ASSERT_TRUE(user_creatable_complete(rng, &error_abort));
    object_unref(rng);
    // With its copy gone and no monitor connected, the set is gone too.
    for (const FdsetInfo& info : zmp_query_fdsets(&error_abort)) {
        EXPECT_NE(info.fdset_id, set->fdset_id);
    }
}

TEST_F(RngBackendTest, EgdAsksInChunksAndFillsRequestsInOrder) {
    LocalError err;
    zmp_chardev_add("egd", {.type = CHARDEV_BACKEND_KIND_RINGBUF, .u = ChardevRingbuf{{}, 64}}, err.out());
    ASSERT_FALSE(err) << err.message();
    Object* rng = object_new(TYPE_RNG_EGD);
    ASSERT_TRUE(object_property_set_str(rng, "chardev", "egd", &error_abort));
    ASSERT_TRUE(user_creatable_complete(rng, &error_abort));
    EXPECT_EQ(object_property_get_str(rng, "chardev", &error_abort), "egd");
    auto* backend = static_cast<RngBackend*>(rng);
    rng_backend_request_entropy(backend, 600, {receive, &received});
    EXPECT_EQ(zmp_ringbuf_read("egd", 64, DATA_FORMAT_BASE64, &error_abort), "Av8C/wJa");  // 02 FF 02 FF 02 5A
    backend->requests.clear();
    rng_backend_request_entropy(backend, 200, {receive, &received});
    rng_backend_request_entropy(backend, 200, {receive, &received});
    const std::vector<uint8_t> bytes(300, 0x5a);
    zova_chr_be_write(zova_chr_find("egd"), bytes.data(), int(bytes.size()));
    EXPECT_EQ(received, (std::vector<size_t>{200}));
    ASSERT_EQ(backend->requests.size(), 1u);
    EXPECT_EQ(backend->requests.front()->offset, 100u);
    object_unref(rng);

    Object* unknown = object_new(TYPE_RNG_EGD);
    ASSERT_TRUE(object_property_set_str(unknown, "chardev", "nothing", &error_abort));
    LocalError missing;
    EXPECT_FALSE(user_creatable_complete(unknown, missing.out()));
    EXPECT_STREQ(missing.message(), "Device 'nothing' not found");
    object_unref(unknown);
    zmp_chardev_remove("egd", &error_abort);
}

}  // namespace
}  // namespace zova
