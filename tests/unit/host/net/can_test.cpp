// The CAN bus and its SocketCAN bridge: delivery between clients, filters, length codes, and the bridge's
// connection, reads and writes through stand-in host calls over a socket pair.

#include <gtest/gtest.h>

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/async/main_loop.h"
#include "base/util/error.h"
#include "base/zom/property.h"
#include "base/zom/user_creatable.h"
#include "host/net/can/can_bus.h"
#include "host/net/can/can_host.h"
#include "tests/unit/base/async/loop_fixture.h"

namespace zova {
namespace {

// Passes frames through a CanBus and records what the clients on it are offered. A Listener is the
// recording client: the bus calls the hooks in listener_info, which get from the client pointer
// back to the Listener. In the socket tests one listener shares the bus with the bridge, so a
// frame it sends comes out at fake.host_end, and a frame written there reaches it once the main
// loop runs.
struct Listener {
    // Must stay the first member: listener_of casts a pointer to it straight back to the Listener.
    CanBusClient client;
    bool ready = true;
    ssize_t answer = 1;
    std::vector<uint32_t> ids;
    std::vector<uint8_t> flags;
};

Listener* listener_of(CanBusClient* client) { return reinterpret_cast<Listener*>(client); }

constexpr CanBusClientInfo listener_info{
    .can_receive = [](CanBusClient* c) { return listener_of(c)->ready; },
    .receive =
        [](CanBusClient* c, const ZovaCanFrame* frames, size_t) {
            listener_of(c)->ids.push_back(frames[0].can_id);
            listener_of(c)->flags.push_back(frames[0].flags);
            return listener_of(c)->answer;
        },
};

CanBus* new_bus(const char* name) {
    Object* bus = object_new(TYPE_CAN_BUS);
    object_property_add_child(object_get_objects_root(), name, bus);
    // The child property holds its own reference, so dropping the one from object_new leaves the
    // tree as owner. The returned pointer is borrowed and ends with object_unparent.
    object_unref(bus);
    return static_cast<CanBus*>(bus);
}

class CanBusTest : public MainLoopTest {};

TEST_F(CanBusTest, FramesReachEveryOtherReadyClient) {
    CanBus* bus = new_bus("can-test-bus0");
    Listener a, b, c;
    for (Listener* l : {&a, &b, &c}) {
        l->client.info = &listener_info;
        EXPECT_EQ(can_bus_insert_client(bus, &l->client), 0);
    }
    ZovaCanFrame frame{.can_id = 0x123};
    // Both b and c answer 1, yet the result is 1 and not 2: it is not a sum over the receivers.
    EXPECT_EQ(can_bus_client_send(&a.client, &frame, 1), 1);
    EXPECT_TRUE(a.ids.empty());
    EXPECT_EQ(b.ids, std::vector<uint32_t>{0x123});
    EXPECT_EQ(c.ids, std::vector<uint32_t>{0x123});
    // Refusals and clients that are not ready: nobody took it.
    b.answer = -1;
    c.ready = false;
    EXPECT_EQ(can_bus_client_send(&a.client, &frame, 1), 0);
    EXPECT_EQ(c.ids.size(), 1u);
    // Removal returns 1 when the client was on a bus and 0 when it was not. Sending from a
    // detached client gives -1, unlike the 0 for a frame that nobody took.
    EXPECT_EQ(can_bus_remove_client(&c.client), 1);
    EXPECT_EQ(can_bus_remove_client(&c.client), 0);
    EXPECT_EQ(can_bus_client_send(&c.client, &frame, 1), -1);
    can_bus_remove_client(&a.client);
    can_bus_remove_client(&b.client);
    // The bus stays for as long as the program runs.
    EXPECT_FALSE(user_creatable_deletable(bus));
    object_unparent(bus);
}

TEST(CanBus, LengthCodesAndFilters) {
    // A length between two codes rounds up: 13 needs the 16-byte size, code 10. Lengths above 64
    // stay at code 15. The reverse lookup uses the low four bits, so 0x1d reads as 13 and gives
    // 32.
    EXPECT_EQ(can_len2dlc(13), 10);
    EXPECT_EQ(can_len2dlc(65), 15);
    EXPECT_EQ(can_len2dlc(8), 8);
    EXPECT_EQ(can_dlc2len(15), 64);
    EXPECT_EQ(can_dlc2len(9), 12);
    EXPECT_EQ(can_dlc2len(0x1d), 32);

    struct Case {
        ZovaCanFilter filter;
        uint32_t id;
        int match;
    };
    // The error flag has two roles. In the filter's id it inverts the match, so 0x123 fails and
    // 0x124 passes. In the mask it asks for error frames: the last two rows test the same id, and
    // the mask holding the flag accepts it although the filter's own id is 0.
    const Case cases[] = {
        {{0x123, 0x7ff}, 0x123, 1},
        {{0x123, 0x7ff}, 0x124, 0},
        {{0x123 | ZOVA_CAN_ERR_FLAG, 0x7ff}, 0x123, 0},
        {{0x123 | ZOVA_CAN_ERR_FLAG, 0x7ff}, 0x124, 1},
        {{0, 0x7ff}, ZOVA_CAN_ERR_FLAG | 1, 0},
        {{0, ZOVA_CAN_ERR_FLAG}, ZOVA_CAN_ERR_FLAG | 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(can_bus_filter_match(&c.filter, c.id), c.match) << std::hex << c.filter.can_id << " " << c.id;
    }
}

// Host calls that stand in for a CAN interface: one end of a datagram socket pair is the bridge's socket.
struct FakeInterface {
    int host_end = -1;
    int mtu = ZOVA_CANFD_MTU;
    bool present = true;
    bool fd_option_fails = false;
    std::vector<int> options;
    int bound_index = 0;
};
// Global because the lambdas below capture nothing and get no context argument.
FakeInterface fake;

constexpr SocketCanCalls fake_calls{
    .open_socket =
        [] {
            int pair[2];
            // Sequenced packets keep message boundaries, so one read returns one whole frame, and
            // a read gives 0 after the other end closes. FramesGoBothWays relies on both.
            if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) {
                return -1;
            }
            fake.host_end = pair[1];
            return pair[0];
        },
    .ioctl =
        [](int, unsigned long request, struct ifreq* ifr) {
            if (!fake.present) {
                errno = ENODEV;
                return -1;
            }
            // The index and the MTU share a union in ifreq, so only the requested one may be
            // written.
            if (request == SIOCGIFINDEX) {
                ifr->ifr_ifindex = 7;
            } else {
                ifr->ifr_mtu = fake.mtu;
            }
            return 0;
        },
    .setsockopt =
        [](int, int, int name, const void*, socklen_t) {
            fake.options.push_back(name);
            if (name == CAN_RAW_FD_FRAMES && fake.fd_option_fails) {
                errno = ENOPROTOOPT;
                return -1;
            }
            return 0;
        },
    .bind =
        [](int, const struct sockaddr* address, socklen_t) {
            fake.bound_index = reinterpret_cast<const sockaddr_can*>(address)->can_ifindex;
            return 0;
        },
};

class SocketCanTest : public MainLoopTest {
protected:
    void SetUp() override {
        // The state outlives a test: without the reset, the classic MTU set by one would reach the
        // next.
        fake = {};
        can_host_socketcan_set_calls(&fake_calls);
        bus_ = new_bus("can-test-bus1");
        listener_.client.info = &listener_info;
        can_bus_insert_client(bus_, &listener_.client);
    }
    void TearDown() override {
        can_bus_remove_client(&listener_.client);
        object_unparent(bus_);
        if (fake.host_end >= 0) {
            close(fake.host_end);
        }
        can_host_socketcan_set_calls(nullptr);
    }

    // Builds and connects a bridge on bus_. Returns a pointer owned by the object tree, or null
    // with errp set when completion fails; errors while setting the properties abort.
    Object* bridge(const char* ifname, Error** errp) {
        Object* host = object_new(TYPE_CAN_HOST_SOCKETCAN);
        object_property_add_child(object_get_objects_root(), "can-test-host", host);
        object_unref(host);
        if (ifname) {
            object_property_set_str(host, "if", ifname, &error_abort);
        }
        object_property_set_link(host, "canbus", bus_, &error_abort);
        if (!user_creatable_complete(host, errp)) {
            // Also gives up the name can-test-host, which ConnectionErrors uses again on its next
            // call.
            object_unparent(host);
            return nullptr;
        }
        return host;
    }

    CanBus* bus_ = nullptr;
    Listener listener_;
};

TEST_F(SocketCanTest, FramesGoBothWays) {
    Object* host = bridge("vcan0", &error_abort);
    ASSERT_NE(host, nullptr);
    auto* c = static_cast<CanHostSocketCAN*>(host);
    EXPECT_TRUE(c->bus_client.fd_mode);
    EXPECT_EQ(fake.bound_index, 7);
    EXPECT_EQ(fake.options, (std::vector<int>{CAN_RAW_FD_FRAMES, CAN_RAW_ERR_FILTER, CAN_RAW_FILTER}));

    // A classic frame goes out as 16 bytes, an FD frame as 72.
    ZovaCanFrame frame{.can_id = 0x55, .can_dlc = 2, .data = {1, 2}};
    EXPECT_EQ(can_bus_client_send(&listener_.client, &frame, 1), 1);
    uint8_t raw[128];
    // The size follows the frame type, not the payload: two data bytes still go out as 16, and 72
    // is 8 bytes of header plus 64 of data.
    EXPECT_EQ(read(fake.host_end, raw, sizeof raw), 16);
    EXPECT_EQ(std::memcmp(raw, &frame, 16), 0);
    frame.flags = ZOVA_CAN_FRMF_TYPE_FD;
    frame.can_dlc = 64;
    EXPECT_EQ(can_bus_client_send(&listener_.client, &frame, 1), 1);
    EXPECT_EQ(read(fake.host_end, raw, sizeof raw), 72);

    // From the host: an FD-sized read is marked as an FD frame.
    canfd_frame incoming{};
    incoming.can_id = 0x321;
    incoming.len = 12;
    ASSERT_EQ(write(fake.host_end, &incoming, sizeof incoming), ssize_t(sizeof incoming));
    // The write only makes the bridge's socket readable; the loop has to run for the bridge to
    // read the frame and pass it on.
    run_until([&] { return !listener_.ids.empty(); });
    EXPECT_EQ(listener_.ids, std::vector<uint32_t>{0x321});
    EXPECT_EQ(listener_.flags, std::vector<uint8_t>{ZOVA_CAN_FRMF_TYPE_FD});

    Error* err = nullptr;
    EXPECT_FALSE(object_property_set_str(host, "if", "vcan1", &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_message_text(err), "CAN interface already connected");
    error_destroy(err);

    // Unparenting takes it off the bus and closes its socket.
    object_unparent(host);
    EXPECT_EQ(can_bus_client_send(&listener_.client, &frame, 1), 0);
    // End of file: the earlier frames have all been read, so 0 here means that the bridge's end is
    // closed.
    EXPECT_EQ(read(fake.host_end, raw, sizeof raw), 0);
}

TEST_F(SocketCanTest, AClassicInterfaceRefusesFdFrames) {
    fake.mtu = ZOVA_CAN_MTU;
    Object* host = bridge("vcan0", &error_abort);
    ASSERT_NE(host, nullptr);
    EXPECT_FALSE(static_cast<CanHostSocketCAN*>(host)->bus_client.fd_mode);
    ZovaCanFrame frame{.can_id = 1, .can_dlc = 12, .flags = ZOVA_CAN_FRMF_TYPE_FD};
    EXPECT_EQ(can_bus_client_send(&listener_.client, &frame, 1), 0);
    // Its flags are cleared on the way in, whatever the host sent.
    can_frame incoming{};
    incoming.can_id = 9;
    incoming.len = 1;
    // Byte 5 is padding in can_frame but holds the flags in canfd_frame, so a 0x13 copied through
    // would show up as flags.
    reinterpret_cast<uint8_t*>(&incoming)[5] = 0x13;
    ASSERT_EQ(write(fake.host_end, &incoming, sizeof incoming), ssize_t(sizeof incoming));
    run_until([&] { return !listener_.ids.empty(); });
    EXPECT_EQ(listener_.flags, std::vector<uint8_t>{0});
    object_unparent(host);
}

TEST_F(SocketCanTest, ConnectionErrors) {
    struct Case {
        const char* ifname;
        bool present;
        const char* message;
    };
    const Case cases[] = {
        {nullptr, true, "'if' property not set"},
        {"vcan9", false, "SocketCAN host interface vcan9 not available: No such device"},
    };
    for (const Case& c : cases) {
        fake.present = c.present;
        Error* err = nullptr;
        EXPECT_EQ(bridge(c.ifname, &err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_message_text(err), c.message);
        error_destroy(err);
    }
    Object* host = object_new(TYPE_CAN_HOST_SOCKETCAN);
    Error* err = nullptr;
    EXPECT_FALSE(object_property_set_str(host, "if", "a-name-of-16-chr", &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_message_text(err), "CAN interface name longer than 15 characters");
    error_destroy(err);
    err = nullptr;
    object_property_set_str(host, "if", "vcan0", &error_abort);
    // The last case left fake.present false, so this message also shows that the bus is checked
    // before a missing interface is reported.
    EXPECT_FALSE(user_creatable_complete(host, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_message_text(err), "'canbus' property not set");
    error_destroy(err);
    // This host was never given a parent, so the reference from object_new is still held here.
    object_unref(host);
}

TEST_F(SocketCanTest, TheHostsOwnSocket) {
    // The machine may have no CAN support or no such interface; either way the failure names it.
    can_host_socketcan_set_calls(nullptr);
    Error* err = nullptr;
    // The name is within 15 characters, so setting it succeeds and the failure comes from
    // connecting.
    EXPECT_EQ(bridge("zvcan-absent", &err), nullptr);
    ASSERT_NE(err, nullptr);
    const std::string message = error_message_text(err);
    EXPECT_TRUE(message.starts_with("failed to create CAN_RAW socket") ||
                message.starts_with("SocketCAN host interface zvcan-absent not available"))
        << message;
    error_destroy(err);
}

}  // namespace
}  // namespace zova
