// The replay filter's packets in the replay queue: one recorded and not yet delivered goes with a filter that is
// removed before its turn, and a filter that later takes the same id does not receive it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/zom/object.h"
#include "base/zom/property.h"
#include "base/zom/user_creatable.h"
#include "host/net/net.h"
#include "schema/net.h"
#include "tests/unit/control/replay/replay_fixture.h"
#include "tests/unit/support/running_machine.h"

namespace zova {
namespace {

/// A back end or a card's side of it: what it receives.
struct Endpoint : NetClientState {
    std::vector<std::string> frames;
};

ssize_t endpoint_receive(Endpoint* e, const uint8_t* data, size_t size) {
    e->frames.emplace_back(reinterpret_cast<const char*>(data), size);
    return ssize_t(size);
}

constexpr NetClientInfo endpoint_info{
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(Endpoint),
    .receive = hook<endpoint_receive>,
};

Object* replay_filter(const char* netdev) {
    Object* filter = object_new("filter-replay");
    object_property_set_str(filter, "netdev", netdev, &error_abort);
    test::expect(user_creatable_complete(filter, &error_abort), "the filter is complete");
    return filter;
}

/// The packet's filter goes on a thread that holds the big lock alone, as the reclaim thread does, which may not take
/// the replay lock (it comes first) and so may not touch the queue: the packet stays queued and goes nowhere, and
/// the log does not have it.
TEST(ReplayNetDeathTest, AFilterThatGoesWithoutTheReplayLockLeavesItsQueuedPacketsNowhere) {
    char path[] = "/tmp/replay-net-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    for (const bool another_filter_takes_the_id : {false, true}) {
        SCOPED_TRACE(another_filter_takes_the_id ? "another filter takes its id" : "its id stays free");
        EXPECT_EXIT(
            {
                const RunningMachine running;
                test::enable_replay("record", path);
                auto* guest = zova_new_net_client<Endpoint>(&endpoint_info, nullptr, "guest", "guest");
                auto* first = zova_new_net_client<Endpoint>(&endpoint_info, guest, "backend", "b0");
                auto* other_guest = zova_new_net_client<Endpoint>(&endpoint_info, nullptr, "guest", "guest1");
                zova_new_net_client<Endpoint>(&endpoint_info, other_guest, "backend", "b1");
                Object* filter = replay_filter("b0");
                const std::string frame(60, 'f');
                zova_send_packet(first, reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
                test::release_owner(false, test::Turn::Kept, [filter] { object_unref(filter); });
                Object* next = another_filter_takes_the_id ? replay_filter("b1") : nullptr;
                replay_async_events();
                test::expect(guest->frames.empty() && other_guest->frames.empty(), "nothing is delivered");
                test::expect(!replay_event_queue_pending(), "the packet has had its turn");
                if (next) {
                    object_unref(next);
                }
                replay_close_log();
                test::enable_replay("replay", path);
                test::forget_log(path);
                test::expect(replay_state.data_kind != EVENT_ASYNC + uint32_t(REPLAY_ASYNC_EVENT_NET),
                             "the log has no packet");
                fprintf(stderr, "all held\n");
                exit(EXIT_SUCCESS);
            },
            testing::ExitedWithCode(0), "all held");
    }
    unlink(path);
}

TEST(ReplayNetDeathTest, ARemovedFilterTakesItsQueuedPacketsWithIt) {
    char path[] = "/tmp/replay-net-test-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EXIT(
        {
            const RunningMachine running;
            test::enable_replay("record", path);
            test::forget_log(path);
            auto* guest = zova_new_net_client<Endpoint>(&endpoint_info, nullptr, "guest", "guest");
            auto* first = zova_new_net_client<Endpoint>(&endpoint_info, guest, "backend", "b0");
            auto* other_guest = zova_new_net_client<Endpoint>(&endpoint_info, nullptr, "guest", "guest1");
            zova_new_net_client<Endpoint>(&endpoint_info, other_guest, "backend", "b1");
            Object* filter = replay_filter("b0");
            const std::string frame(60, 'f');
            zova_send_packet(first, reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
            test::expect(guest->frames.empty() && replay_event_queue_pending(), "the packet waits for its turn");
            object_unref(filter);
            test::expect(!replay_event_queue_pending(), "its turn has gone with the filter");
            // The next filter takes the freed id.
            Object* next = replay_filter("b1");
            replay_async_events();
            test::expect(guest->frames.empty() && other_guest->frames.empty(), "nothing is delivered");
            object_unref(next);
            fprintf(stderr, "all held\n");
            exit(EXIT_SUCCESS);
        },
        testing::ExitedWithCode(0), "all held");
    unlink(path);
}

}  // namespace
}  // namespace zova
