// Net clients, their queues and hubs: order, back-pressure, odd sizes and peers that go away.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/hmp/monitor_fds.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "host/net/announce.h"
#include "host/net/config.h"
#include "host/net/eth.h"
#include "host/net/framing.h"
#include "host/net/hub.h"
#include "host/net/net.h"
#include "host/net/socket.h"
#include "host/net/stream.h"
#include "host/net/vhost_vdpa.h"
#include "host/vhost/vhost_net_hooks.h"
#include "machine/runstate/runstate.h"
#include "schema/misc.h"
#include "schema/net.h"
#include "schema/sockets.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/support/hook_override.h"
#include "tests/unit/support/running_machine.h"

namespace zova {
namespace {

// A client that records what it receives and refuses while `blocked`.
struct Sink : NetClientState {
    std::vector<std::string> frames;
    bool blocked = false;
    int link_changes = 0;
};

ssize_t sink_receive(Sink* s, const uint8_t* data, size_t size) {
    if (s->blocked) {
        return 0;
    }
    s->frames.emplace_back(reinterpret_cast<const char*>(data), size);
    return static_cast<ssize_t>(size);
}

void sink_link_status_changed(Sink* s) { s->link_changes++; }

constexpr NetClientInfo sink_info{
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(Sink),
    .receive = hook<sink_receive>,
    .link_status_changed = hook<sink_link_status_changed>,
};

struct Card : NICState {};

constexpr NetClientInfo card_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(Card),
    .receive = [](NetClientState*, const uint8_t*, size_t size) { return static_cast<ssize_t>(size); },
    .link_status_changed = [](NetClientState*) {},
};

std::vector<std::pair<NetClientState*, ssize_t>> sent;
void record_sent(NetClientState* sender, ssize_t result) { sent.emplace_back(sender, result); }

ssize_t send(NetClientState* from, const std::string& frame, NetPacketSent cb = record_sent) {
    return zova_send_packet_async(from, reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), cb);
}

class NetTest : public testing::Test {
protected:
    const RunningMachine running_;
    void SetUp() override { sent.clear(); }
    void TearDown() override {
        while (NetClientState* nc = net_clients().front()) {
            if (nc->info->type == NET_CLIENT_DRIVER_NIC) {
                zova_del_nic(zova_get_nic(nc));
            } else {
                zova_del_net_client(nc);
            }
        }
    }
    Sink* sink(const char* name = nullptr, NetClientState* peer = nullptr) {
        return zova_new_net_client<Sink>(&sink_info, peer, "sink", name);
    }
};

TEST_F(NetTest, FramesArriveInOrderAndWaitWhileTheReceiverRefuses) {
    Sink* a = sink("a");
    Sink* b = sink("b", a);
    EXPECT_EQ(send(a, "one"), 3);
    b->blocked = true;
    EXPECT_EQ(send(a, "two"), 0);
    EXPECT_TRUE(b->receive_disabled);
    b->blocked = false;
    // Further frames queue behind the refused one until the receiver is flushed.
    EXPECT_EQ(send(a, "three"), 0);
    EXPECT_EQ(b->frames, (std::vector<std::string>{"one"}));
    zova_flush_queued_packets(b);
    EXPECT_EQ(b->frames, (std::vector<std::string>{"one", "two", "three"}));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], std::make_pair<NetClientState*>(a, ssize_t{3}));
    EXPECT_EQ(sent[1].second, 5);
    EXPECT_EQ(zova_net_queue_length(b->incoming_queue), 0u);
}

TEST_F(NetTest, LinkDownAndMissingPeerCountAsSent) {
    Sink* alone = sink();
    EXPECT_EQ(send(alone, "abcd"), 4);
    Sink* b = sink(nullptr, alone);
    alone->link_down = 1;
    EXPECT_EQ(send(alone, "abcd"), 4);
    alone->link_down = 0;
    b->link_down = 1;
    EXPECT_EQ(send(alone, "abcd"), 4);
    EXPECT_TRUE(b->frames.empty());
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(alone->name, "sink.0");
    EXPECT_EQ(b->name, "sink.1");
}

TEST_F(NetTest, OversizedVectorsAreDroppedAndTheLargestPasses) {
    Sink* a = sink();
    Sink* b = sink(nullptr, a);
    std::vector<uint8_t> big(NET_BUFSIZE + 1, 0xab);
    const iovec halves[] = {{big.data(), NET_BUFSIZE / 2}, {big.data() + NET_BUFSIZE / 2, NET_BUFSIZE / 2}};
    EXPECT_EQ(zova_sendv_packet(a, halves), static_cast<ssize_t>(NET_BUFSIZE));
    const iovec over[] = {{big.data(), NET_BUFSIZE / 2}, {big.data(), NET_BUFSIZE / 2 + 1}};
    EXPECT_EQ(zova_sendv_packet(a, over), static_cast<ssize_t>(NET_BUFSIZE + 1));
    ASSERT_EQ(b->frames.size(), 1u);
    EXPECT_EQ(b->frames[0], std::string(NET_BUFSIZE, '\xab'));
}

TEST_F(NetTest, QueueLimitDropsOnlyPacketsWithoutCallback) {
    Sink* a = sink();
    Sink* b = sink(nullptr, a);
    b->blocked = true;
    for (uint32_t i = 0; i < NET_QUEUE_MAX_LENGTH; i++) {
        send(a, "x", nullptr);
    }
    EXPECT_EQ(send(a, "dropped", nullptr), 0);
    EXPECT_EQ(zova_net_queue_length(b->incoming_queue), NET_QUEUE_MAX_LENGTH);
    EXPECT_EQ(send(a, "kept"), 0);
    EXPECT_EQ(zova_net_queue_length(b->incoming_queue), NET_QUEUE_MAX_LENGTH + 1);
    b->blocked = false;
    zova_flush_queued_packets(b);
    EXPECT_EQ(b->frames.size(), NET_QUEUE_MAX_LENGTH + 1);
    EXPECT_EQ(b->frames.back(), "kept");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second, 4);
}

TEST_F(NetTest, PurgeDropsOneSendersPacketsAndCallsBack) {
    Sink* b = sink("b");
    int delivered = 0;
    NetQueue* queue =
        zova_new_net_queue([](NetClientState*, unsigned, std::span<const iovec>,
                              void* opaque) -> ssize_t { return ++*static_cast<int*>(opaque) > 1 ? 0 : 1; },
                           &delivered);
    auto* a = reinterpret_cast<NetClientState*>(0x10);
    const uint8_t byte = 0;
    zova_net_queue_append(queue, a, 0, &byte, 1, record_sent);
    zova_net_queue_append(queue, b, 0, &byte, 1, record_sent);
    zova_net_queue_append(queue, a, 0, &byte, 1, record_sent);
    zova_net_queue_purge(queue, a);
    EXPECT_EQ(sent, (std::vector<std::pair<NetClientState*, ssize_t>>{{a, 0}, {a, 0}}));
    EXPECT_EQ(zova_net_queue_length(queue), 1u);
    // The first delivery is taken, the second refused and kept at the head.
    zova_net_queue_append(queue, b, 0, &byte, 1, nullptr);
    EXPECT_FALSE(zova_net_queue_flush(queue));
    EXPECT_EQ(zova_net_queue_length(queue), 1u);
    zova_del_net_queue(queue);
    EXPECT_EQ(sent.size(), 3u);
}

TEST_F(NetTest, DeletedSenderLeavesNothingBehindInItsPeersQueue) {
    Sink* a = sink("a");
    Sink* b = sink("b", a);
    b->blocked = true;
    send(a, "stale");
    send(a, "stale");
    zova_del_net_client(a);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].second, 0);
    EXPECT_EQ(b->peer, nullptr);
    b->blocked = false;
    zova_flush_queued_packets(b);
    EXPECT_TRUE(b->frames.empty());
    EXPECT_EQ(send(b, "after"), 5);
}

TEST_F(NetTest, DeletedCardLeavesNothingBehindInItsBackEndsQueue) {
    Sink* backend = sink("net0");
    NICConfig conf{};
    conf.peers.ncs[0] = backend;
    Card* card = zova_new_nic<Card>(&card_info, &conf, "card", "card0", nullptr);
    NetClientState* nc = zova_get_queue(card);
    backend->blocked = true;
    EXPECT_EQ(send(nc, "stale"), 0);
    zova_del_nic(card);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::make_pair(nc, ssize_t{0}));
    backend->blocked = false;
    zova_flush_queued_packets(backend);
    EXPECT_TRUE(backend->frames.empty());
}

TEST_F(NetTest, DeletingACardsBackEndTakesTheLinkDownUntilTheCardGoes) {
    Sink* backend = sink("net0");
    NICConfig conf{};
    conf.peers.ncs[0] = backend;
    Card* card = zova_new_nic<Card>(&card_info, &conf, "card", "card0", nullptr);
    NetClientState* nc = zova_get_queue(card);
    EXPECT_EQ(zova_get_nic(nc), card);
    EXPECT_EQ(send(nc, "hello"), 5);
    zova_del_net_client(backend);
    EXPECT_TRUE(card->peer_deleted);
    EXPECT_EQ(nc->link_down, 1);
    EXPECT_EQ(send(nc, "lost"), 4);
    EXPECT_EQ(zova_find_netdev("net0"), nullptr);
    EXPECT_EQ(backend->frames, (std::vector<std::string>{"hello"}));
    zova_del_nic(card);
    EXPECT_TRUE(net_clients().empty());
}

TEST_F(NetTest, AnnouncementSendsARarpFrameFromTheChosenCards) {
    Sink* backend = sink("net0");
    NICConfig conf{};
    conf.macaddr.a = {0x52, 0x54, 0x00, 0x12, 0x34, 0x99};
    conf.peers.ncs[0] = backend;
    Card* card = zova_new_nic<Card>(&card_info, &conf, "card", "card0", nullptr);
    struct Case {
        std::optional<std::vector<std::string>> interfaces;
        int64_t rounds;
        size_t frames;
    };
    const Case cases[] = {{std::nullopt, 1, 1},
                          {std::vector<std::string>{"card0"}, 1, 1},
                          {std::vector<std::string>{"other"}, 1, 0},
                          {std::nullopt, 0, 0}};
    for (const Case& c : cases) {
        backend->frames.clear();
        AnnounceParameters params{
            .initial = 50, .max = 550, .rounds = c.rounds, .step = 100, .interfaces = c.interfaces};
        zmp_announce_self(params, nullptr);
        ASSERT_EQ(backend->frames.size(), c.frames);
    }
    backend->frames.clear();
    zmp_announce_self({.initial = 50, .max = 550, .rounds = 1, .step = 100}, nullptr);
    const std::string& frame = backend->frames.at(0);
    ASSERT_EQ(frame.size(), ETH_ZLEN);
    EXPECT_EQ(frame.substr(0, 6), std::string(6, '\xff'));
    EXPECT_EQ(frame.substr(6, 6), std::string("\x52\x54\x00\x12\x34\x99", 6));
    EXPECT_EQ(frame.substr(12, 10), std::string("\x80\x35\x00\x01\x08\x00\x06\x04\x00\x03", 10));
    EXPECT_EQ(frame.substr(22, 6), frame.substr(32, 6));
    zova_del_nic(card);
}

TEST(NetAnnounce, GapsGrowByTheStepUpToTheMaximum) {
    AnnounceTimer timer;
    zova_announce_timer_reset(&timer, {.initial = 50, .max = 200, .rounds = 5, .step = 100}, ZovaClockType::Realtime,
                              [] {});
    std::vector<int64_t> delays;
    for (timer.round = 4; timer.round > 0; timer.round--) {
        delays.push_back(zova_announce_timer_step(&timer));
    }
    EXPECT_EQ(delays, (std::vector<int64_t>{50, 150, 200, 200}));
    zova_announce_timer_del(&timer, false);
}

TEST(NetAnnounce, HugeTimingsSaturateInsteadOfWrapping) {
    // A gap that does not fit in 64 bits is above any maximum, and a maximum near the end of time arms the
    // timer at the end of time rather than at once.
    struct Case {
        AnnounceParameters params;
        int64_t round;
        int64_t delay;
        bool at_end_of_time;
    };
    const Case cases[] = {
        {{.initial = 50, .max = 550, .rounds = 6, .step = (int64_t{1} << 62) + 1}, 1, 550, false},
        {{.initial = INT64_MAX, .max = INT64_MAX, .rounds = 2, .step = 1}, 1, INT64_MAX, true},
        {{.initial = 1, .max = INT64_MAX, .rounds = 3, .step = INT64_MAX}, 1, INT64_MAX, true},
    };
    for (const Case& c : cases) {
        AnnounceTimer timer;
        zova_announce_timer_reset(&timer, c.params, ZovaClockType::Realtime, [] {});
        timer.round = c.round;
        EXPECT_EQ(zova_announce_timer_step(&timer), c.delay);
        if (c.at_end_of_time) {
            EXPECT_EQ(timer_expiry_ns(timer.tm.get()), INT64_MAX);
        }
        zova_announce_timer_del(&timer, false);
    }
}

TEST_F(NetTest, DefaultMacAddressesTakeTheLowestFreeValue) {
    NICConfig confs[4]{};
    Card* cards[4]{};
    // Cards that other cases left in the process may hold the first values: each new card takes the lowest that
    // is free, so three in a row rise.
    for (int i = 0; i < 3; i++) {
        zova_macaddr_default_if_unset(&confs[i].macaddr);
        cards[i] = zova_new_nic<Card>(&card_info, &confs[i], "card", nullptr, nullptr);
        EXPECT_EQ(zova_mac_strdup_printf(confs[i].macaddr.a.data()).substr(0, 15), "52:54:00:12:34:");
        EXPECT_GE(confs[i].macaddr.a[5], 0x56);
        if (i) {
            EXPECT_GT(confs[i].macaddr.a[5], confs[i - 1].macaddr.a[5]);
        }
    }
    // A card that goes gives its value back, and it is the lowest free one again.
    zova_del_nic(cards[1]);
    zova_macaddr_default_if_unset(&confs[3].macaddr);
    cards[3] = zova_new_nic<Card>(&card_info, &confs[3], "card", nullptr, nullptr);
    EXPECT_EQ(confs[3].macaddr.a[5], confs[1].macaddr.a[5]);
}

TEST_F(NetTest, HubRepeatsToEveryOtherPeerAndABlockedOneHoldsUpNoOne) {
    // Hubs last as long as the process and never give a port's number again: each run of the case has a hub of its
    // own.
    static int next_hub = 7;
    const int hub = next_hub++;
    const std::string prefix = "hub" + std::to_string(hub) + "port";
    NetClientState* port0 = net_hub_add_port(hub, nullptr, nullptr);
    NetClientState* port1 = net_hub_add_port(hub, nullptr, nullptr);
    NetClientState* port2 = net_hub_add_port(hub, nullptr, nullptr);
    EXPECT_EQ(port0->name, prefix + "0");
    EXPECT_EQ(port2->name, prefix + "2");
    Sink* a = sink("a", port0);
    Sink* b = sink("b", port1);
    Sink* c = sink("c", port2);
    c->blocked = true;
    EXPECT_EQ(send(a, "ping"), 4);
    // An empty frame is dropped and jams nobody.
    EXPECT_EQ(send(a, ""), 0);
    EXPECT_EQ(send(a, "pong"), 4);
    EXPECT_EQ(b->frames, (std::vector<std::string>{"ping", "pong"}));
    EXPECT_TRUE(c->frames.empty());
    EXPECT_TRUE(a->frames.empty());
    c->blocked = false;
    zova_flush_queued_packets(c);
    EXPECT_EQ(c->frames, (std::vector<std::string>{"ping", "pong"}));
    int id = -1;
    EXPECT_EQ(net_hub_id_for_client(a, &id), 0);
    EXPECT_EQ(id, hub);
    EXPECT_EQ(net_hub_id_for_client(sink(), nullptr), -2);
    // A port that goes away takes its queued copies with it.
    b->blocked = true;
    send(c, "late");
    zova_del_net_client(port1);
    EXPECT_EQ(b->peer, nullptr);
    EXPECT_EQ(a->frames, (std::vector<std::string>{"late"}));
    // Every port has a peer, so finding one makes a new port; numbers are not reused.
    EXPECT_EQ(net_hub_port_find(hub)->name, prefix + "3");
}

// Each field keeps only its low byte, so 152 reads as 52.
TEST(NetMacAddress, ParsesColonsDashesAndAShortHexForm) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"52:54:00:12:34:56", true},
        {"52-54-00-12-34-56", true},
        {"0x123456", true},
        {"52:54:00:12:34", false},
        {"52:54:00:12:34:56:", false},
        {"52:54:00:12:34:5g", false},
        {"152:54:00:12:34:56", true},
        {"", false},
    };
    for (const Case& c : cases) {
        uint8_t mac[6] = {0x52, 0x54, 0x00, 0x00, 0x00, 0x00};
        EXPECT_EQ(net_parse_macaddr(mac, c.text) == 0, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(zova_mac_strdup_printf(mac), "52:54:00:12:34:56") << c.text;
        }
    }
}

TEST(NetFraming, ReassemblesSplitFramesSkipsEmptyOnesAndRefusesOversizedOnes) {
    std::vector<std::string> frames;
    SocketReadState rs;
    net_socket_rs_init(
        &rs,
        [&frames](SocketReadState* done) {
            frames.emplace_back(reinterpret_cast<char*>(done->buf.get()), done->packet_len);
        },
        false);
    const std::string sixty(60, 'a');
    const std::string stream =
        std::string("\0\0\0\x3c", 4) + sixty + std::string("\0\0\0\0", 4) + std::string("\0\0\0\x02", 4) + "hi";
    // A length word split over two calls, then everything else a byte at a time.
    EXPECT_EQ(net_fill_rstate(&rs, reinterpret_cast<const uint8_t*>(stream.data()), 2), 0);
    for (size_t i = 2; i < stream.size(); i++) {
        EXPECT_EQ(net_fill_rstate(&rs, reinterpret_cast<const uint8_t*>(stream.data()) + i, 1), 0);
    }
    EXPECT_EQ(frames, (std::vector<std::string>{sixty, "hi"}));
    const uint8_t oversized[] = {0x00, 0x01, 0x10, 0x01, 0xff};
    EXPECT_EQ(net_fill_rstate(&rs, oversized, sizeof oversized), -1);
    EXPECT_EQ(rs.state, 0);
    EXPECT_EQ(net_fill_rstate(&rs, reinterpret_cast<const uint8_t*>(stream.data()) + 64, 10), 0);
    EXPECT_EQ(frames.back(), "hi");
    EXPECT_EQ(frames.size(), 3u);
}

TEST(NetChecksum, SumsFinishesAndCrcsAgreeWithTheirDefinitions) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(net_checksum_add_cont(3, abc, 0), 0x6162u + 0x6300u);
    EXPECT_EQ(net_checksum_add_cont(3, abc, 1), 0x6261u + 0x0063u);
    EXPECT_EQ(net_checksum_finish(0x1fffe), 0x0000);
    // The reflected form with the final complement is the common CRC-32, whose check value is known.
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(~net_crc32_le(digits, sizeof digits), 0xcbf43926u);
    uint8_t padded[64];
    size_t padded_length = sizeof padded;
    std::vector<uint8_t> arp(42, 0xee);
    EXPECT_TRUE(eth_pad_short_frame(padded, &padded_length, arp.data(), arp.size()));
    EXPECT_EQ(padded_length, ETH_ZLEN);
    EXPECT_EQ(std::count(padded + 42, padded + 60, 0), 18);
    std::vector<uint8_t> full(60, 0xee);
    EXPECT_FALSE(eth_pad_short_frame(padded, &padded_length, full.data(), full.size()));
}

TEST(NetVlan, StripsOneOrTwoTagsAndRefusesShortFrames) {
    std::vector<uint8_t> frame(12, 0x02);
    frame.insert(frame.end(), {0x88, 0xa8, 0x00, 0x07, 0x81, 0x00, 0x00, 0x09, 0x08, 0x00, 0x45});
    const iovec whole{frame.data(), frame.size()};
    uint8_t header[ETH_HLEN + VLAN_HLEN];
    size_t payload = 0;
    uint16_t tci = 0;
    EXPECT_EQ(eth_strip_vlan({&whole, 1}, 0, header, &payload, &tci), ETH_HLEN + VLAN_HLEN);
    EXPECT_EQ(tci, 7);
    EXPECT_EQ(payload, 22u);
    EXPECT_EQ(load_be<uint16_t>(header + 12), ETH_P_VLAN);
    EXPECT_EQ(eth_strip_vlan_ex({&whole, 1}, 0, ETH_P_VLAN, header, &payload, &tci), 0u);
    EXPECT_EQ(eth_strip_vlan_ex({&whole, 1}, 0, ETH_P_DVLAN, header, &payload, &tci), ETH_HLEN);
    const iovec cut{frame.data(), 16};
    EXPECT_EQ(eth_strip_vlan({&cut, 1}, 0, header, &payload, &tci), 0u);
    bool is_new = false;
    std::vector<uint8_t> plain(18, 0);
    plain[12] = 0x08;
    eth_setup_vlan_headers(plain.data(), 0x0123, ETH_P_VLAN, &is_new);
    EXPECT_TRUE(is_new);
    EXPECT_EQ(load_be<uint16_t>(plain.data() + 12), ETH_P_VLAN);
    EXPECT_EQ(load_be<uint16_t>(plain.data() + 16), ETH_P_IP);
}

// An IPv4 UDP frame whose checksums can be checked by summing: a correct packet sums to 0xffff.
std::vector<uint8_t> udp_frame(size_t vlan_tags, uint8_t ihl_words) {
    std::vector<uint8_t> frame(12, 0x02);
    for (size_t i = 0; i < vlan_tags; i++) {
        frame.insert(frame.end(), {0x81, 0x00, 0x00, 0x05});
    }
    frame.insert(frame.end(), {0x08, 0x00});
    const size_t ip_length = ihl_words * 4u;
    std::vector<uint8_t> ip(ip_length, 0);
    ip[0] = static_cast<uint8_t>(0x40 | ihl_words);
    const uint16_t total = static_cast<uint16_t>(ip_length + 8 + 5);
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    ip[8] = 64;
    ip[9] = IP_PROTO_UDP;
    const uint8_t addresses[] = {10, 0, 0, 1, 10, 0, 0, 2};
    std::copy(addresses, addresses + 8, ip.begin() + 12);
    frame.insert(frame.end(), ip.begin(), ip.end());
    frame.insert(frame.end(), {0x12, 0x34, 0x00, 0x35, 0x00, 0x0d, 0xaa, 0xaa, 'h', 'e', 'l', 'l', 'o'});
    return frame;
}

TEST(NetChecksum, CalculateFindsTheHeadersAndLeavesBadOnesAlone) {
    for (size_t tags : {0, 1}) {
        for (uint8_t ihl : {5, 6}) {
            std::vector<uint8_t> frame = udp_frame(tags, ihl);
            const size_t l3 = ETH_HLEN + tags * VLAN_HLEN;
            net_checksum_calculate(frame.data(), frame.size(), CSUM_ALL);
            EXPECT_EQ(net_checksum_finish(net_checksum_add(ihl * 4u, frame.data() + l3)), 0) << tags << ihl;
            const uint8_t* udp = frame.data() + l3 + ihl * 4u;
            uint32_t sum = net_checksum_add(13, udp) + net_checksum_add(8, frame.data() + l3 + 12) + IP_PROTO_UDP + 13;
            EXPECT_EQ(net_checksum_finish(sum), 0) << tags << ihl;
        }
    }
    // A header length below five words, one beyond the frame, or a total length below the header:
    // nothing is read past the frame and nothing is written.
    struct Case {
        uint8_t version_ihl;
        uint16_t total;
        size_t cut;
    };
    for (const Case& c : {Case{0x44, 33, 0}, Case{0x4f, 33, 0}, Case{0x45, 10, 0}, Case{0x46, 33, 20}}) {
        std::vector<uint8_t> frame = udp_frame(0, 5);
        frame[14] = c.version_ihl;
        frame[16] = static_cast<uint8_t>(c.total >> 8);
        frame[17] = static_cast<uint8_t>(c.total);
        frame.resize(frame.size() - c.cut);
        std::vector<uint8_t> before = frame;
        // An exact-size copy, so that a read past its end is caught by the sanitizers.
        auto exact = std::make_unique<uint8_t[]>(frame.size());
        std::copy(frame.begin(), frame.end(), exact.get());
        net_checksum_calculate(exact.get(), frame.size(), CSUM_TCP | CSUM_UDP);
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), exact.get())) << int(c.version_ihl);
    }
}

TEST(NetProtocols, FindsTheHeadersOfIpv4AndIpv6FramesAndStopsAtTheirEnd) {
    std::vector<uint8_t> frame = udp_frame(1, 6);
    const iovec whole{frame.data(), frame.size()};
    bool ip4, ip6, udp, tcp;
    size_t l3 = 0, l4 = 0, l5 = 0;
    EthIp4HdrInfo ip4_info;
    EthIp6HdrInfo ip6_info;
    EthL4HdrInfo l4_info;
    eth_get_protocols({&whole, 1}, &ip4, &ip6, &udp, &tcp, &l3, &l4, &l5, &ip6_info, &ip4_info, &l4_info);
    EXPECT_TRUE(ip4 && udp && !ip6 && !tcp);
    EXPECT_EQ(l3, 18u);
    EXPECT_EQ(l4, 18u + 24);
    EXPECT_EQ(l5, 18u + 24 + 8);
    // A cut frame: IPv4, but its UDP header is not there.
    const iovec cut{frame.data(), l4 + 4};
    eth_get_protocols({&cut, 1}, &ip4, &ip6, &udp, &tcp, &l3, &l4, &l5, &ip6_info, &ip4_info, &l4_info);
    EXPECT_TRUE(ip4 && !udp);

    // IPv6 with a type 2 routing header: segments left 1 gives the real destination, 0 does not.
    for (uint8_t segments_left : {1, 0}) {
        std::vector<uint8_t> six(12, 0x02);
        six.insert(six.end(), {0x86, 0xdd});
        std::vector<uint8_t> header(40, 0);
        header[0] = 0x60;
        header[5] = 24 + 8;
        header[6] = 43;
        six.insert(six.end(), header.begin(), header.end());
        six.insert(six.end(), {IP_PROTO_UDP, 2, 2, segments_left, 0, 0, 0, 0});
        for (int i = 0; i < 16; i++) {
            six.push_back(static_cast<uint8_t>(0xa0 + i));
        }
        six.insert(six.end(), {0, 1, 0, 2, 0, 8, 0, 0});
        const iovec v6{six.data(), six.size()};
        eth_get_protocols({&v6, 1}, &ip4, &ip6, &udp, &tcp, &l3, &l4, &l5, &ip6_info, &ip4_info, &l4_info);
        EXPECT_TRUE(ip6 && udp);
        EXPECT_EQ(l4, 14u + 40 + 24);
        EXPECT_EQ(ip6_info.rss_ex_dst_valid, segments_left == 1);
        // Cut inside the routing header, the walk fails without reading past the frame.
        const iovec short_v6{six.data(), 14 + 40 + 1};
        EXPECT_FALSE(eth_parse_ipv6_hdr({&short_v6, 1}, 14, &ip6_info));
    }
}

// The descriptors that a vDPA client's cleanup opens, while the clients of one device go one by one, and the
// device's own.
std::vector<int> opened_during_cleanup;
int vdpa_device_fd = -1;

// The clients of one vhost-vdpa device share its descriptor, which is closed once, by its owner: a descriptor that
// reused the number meanwhile stays open.
TEST_F(NetTest, VdpaClientsCloseTheirSharedDescriptorOnce) {
    // The table's own harmless entries where the case has no stand-in: a process whose device layer filled it
    // would clean the stand-in data path up as a real one.
    HookOverride hooks(vhost_net_hooks, VhostNetHooks{});
    // Two queue pairs and a control queue.
    vhost_net_hooks.device_ioctl = [](int, unsigned long request, void* arg) {
        if (request == 0x8008af00) {  // the features
            *static_cast<uint64_t*>(arg) = uint64_t{1} << 22 | uint64_t{1} << 17;
        } else {  // the configuration: the queue pair count after the address
            static_cast<uint8_t*>(arg)[8] = 2;
        }
        return 0;
    };
    static int state;
    vhost_net_hooks.vdpa_state_new = [](int fd, int, bool, void*) -> void* {
        vdpa_device_fd = fd;
        return &state;
    };
    vhost_net_hooks.init = [](VhostNetOptions*) { return reinterpret_cast<VhostNet*>(&state); };
    vhost_net_hooks.get_device_id = [](VhostNet*, uint32_t* id) {
        *id = 1;
        return 0;
    };
    // Runs in each client's cleanup before the descriptor is closed.
    vhost_net_hooks.vdpa_state_free = [](void*) {
        opened_during_cleanup.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    };
    opened_during_cleanup.clear();
    // The device comes from a descriptor set, as a client without access to the host's devices passes it.
    const std::optional<AddfdInfo> set =
        monitor_fdset_add_fd(open("/dev/null", O_RDWR | O_CLOEXEC), std::nullopt, std::nullopt, &error_abort);
    ASSERT_TRUE(set);
    const std::string device = "/dev/fdset/" + std::to_string(set->fdset_id);
    Netdev netdev{.id = "vdpa0", .type = NET_CLIENT_DRIVER_VHOST_VDPA, .u = NetdevVhostVDPAOptions{device}};
    ASSERT_EQ(net_init_vhost_vdpa(&netdev, "vdpa0", nullptr, &error_abort), 0);
    const int device_fd = vdpa_device_fd;
    ASSERT_EQ(fcntl(device_fd, F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(monitor_fdset_find_dup(device_fd), set->fdset_id);
    std::vector<NetClientState*> clients;
    for (NetClientState* nc : net_clients()) {
        if (nc->name == "vdpa0") {
            clients.push_back(nc);
        }
    }
    ASSERT_EQ(clients.size(), 3u);
    zova_del_net_client(clients.front());
    ASSERT_EQ(opened_during_cleanup.size(), 3u);
    for (int fd : opened_during_cleanup) {
        EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC) << "descriptor " << fd << " was closed by a client's cleanup";
        close(fd);
    }
    EXPECT_EQ(fcntl(device_fd, F_GETFD), -1);
    // The set forgot its copy as the owner closed it, and with no copy left and no monitor connected, it is gone.
    EXPECT_EQ(monitor_fdset_find_dup(device_fd), -1);
    for (const FdsetInfo& info : zmp_query_fdsets(&error_abort)) {
        EXPECT_NE(info.fdset_id, set->fdset_id);
    }
}

// A client that takes `room` frames and then refuses, as a card with a full receive ring does.
struct Ring : NetClientState {
    std::vector<std::string> frames;
    size_t room = 0;
};

constexpr NetClientInfo ring_info{
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(Ring),
    .receive =
        [](NetClientState* nc, const uint8_t* data, size_t size) {
            auto* r = static_cast<Ring*>(nc);
            if (r->room == 0) {
                return ssize_t{0};
            }
            r->room--;
            r->frames.emplace_back(reinterpret_cast<const char*>(data), size);
            return static_cast<ssize_t>(size);
        },
};

std::string frame_name(size_t i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame%05zu", i);
    return name;
}

/// Frames `first` to `first + count`, each behind its length word, as a stream back end's peer writes them.
std::string framed_burst(size_t first, size_t count) {
    std::string out;
    for (size_t i = first; i < first + count; i++) {
        const std::string name = frame_name(i);
        uint8_t length[4];
        store_be<uint32_t>(length, uint32_t(name.size()));
        out.append(reinterpret_cast<const char*>(length), 4).append(name);
    }
    return out;
}

class NetStreamPeerTest : public MainLoopTest, public testing::WithParamInterface<const char*> {
protected:
    const RunningMachine running_;
    int fds_[2] = {-1, -1};
    Ring* guest_ = nullptr;

    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        guest_ = zova_new_net_client<Ring>(&ring_info, nullptr, "ring", "guest");
        const std::string fd = std::to_string(fds_[0]);
        if (std::string(GetParam()) == "socket") {
            Netdev netdev{.id = "be", .type = NET_CLIENT_DRIVER_SOCKET, .u = NetdevSocketOptions{.fd = fd}};
            ASSERT_EQ(net_init_socket(&netdev, "be", guest_, &error_abort), 0);
        } else {
            SocketAddress addr{.type = SOCKET_ADDRESS_TYPE_FD, .u = String{fd}};
            Netdev netdev{.id = "be", .type = NET_CLIENT_DRIVER_STREAM, .u = NetdevStreamOptions{.addr = addr}};
            ASSERT_EQ(net_init_stream(&netdev, "be", guest_, &error_abort), 0);
        }
    }
    void TearDown() override {
        while (NetClientState* nc = net_clients().front()) {
            zova_del_net_client(nc);
        }
        close(fds_[1]);
    }
    void peer_writes(const std::string& bytes) {
        ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    uint32_t waiting() const { return zova_net_queue_length(guest_->incoming_queue); }
};

TEST_P(NetStreamPeerTest, APeerFasterThanTheGuestWaitsInItsSocketNotInTheQueue) {
    constexpr size_t BURST = 500;
    peer_writes(framed_burst(0, BURST));
    run_until([&] { return waiting() == BURST; });
    // Each round the guest takes one frame while the peer sends another burst. The frames of a read wait at the
    // guest; the next burst stays in the socket until they have all gone.
    size_t sent = BURST;
    for (int round = 0; round < 4; round++, sent += BURST) {
        peer_writes(framed_burst(sent, BURST));
        guest_->room = 1;
        zova_flush_queued_packets(guest_);
        for (int i = 0; i < 10; i++) {
            main_loop_wait(true);  // the socket is readable at once, if it is watched
        }
        EXPECT_LE(waiting(), BURST) << "round " << round;
    }
    guest_->room = SIZE_MAX;
    zova_flush_queued_packets(guest_);
    run_until([&] { return guest_->frames.size() == sent; });
    for (size_t i = 0; i < sent; i++) {
        ASSERT_EQ(guest_->frames[i], frame_name(i));
    }
}

INSTANTIATE_TEST_SUITE_P(BackEnds, NetStreamPeerTest, testing::Values("socket", "stream"));

}  // namespace
}  // namespace zova
