// COLO packets and connections: which frames the early parser takes, where it finds their headers, the keys of
// a flow's two directions, and the table's bound.

#include "host/net/colo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/util/byte_order.h"

namespace zova {
namespace {

// Builds frames byte by byte and checks what the parser and the connection table make of them. A
// FrameSpec describes a frame, frame() lays it out, parsed() runs the early parser and returns
// null on refusal, and key_of() turns an accepted packet into a connection key. The table test
// needs no frames and uses numbered keys.
constexpr uint8_t ADDRESS_A[4] = {10, 0, 0, 1};
constexpr uint8_t ADDRESS_B[4] = {10, 0, 0, 2};

// The data offset counts 32-bit words and sits in the upper half of byte 12: 5 becomes 0x50, a
// 20-byte header. The vector stays at 20 bytes, so an offset of 6 claims four bytes that are
// absent.
std::vector<uint8_t> tcp_header(uint16_t source, uint16_t destination, uint8_t data_offset = 5) {
    std::vector<uint8_t> tcp(20);
    store_be<uint16_t>(&tcp[0], source);
    store_be<uint16_t>(&tcp[2], destination);
    tcp[12] = uint8_t(data_offset << 4);
    return tcp;
}

struct FrameSpec {
    std::vector<uint16_t> tags;  ///< EtherTypes of VLAN tags before the IP type.
    uint16_t type = 0x0800;
    uint8_t ihl = 5;
    uint8_t protocol = 6;
    std::vector<uint8_t> transport = tcp_header(1000, 80);
    uint32_t vnet_hdr_len = 0;
};

/// An Ethernet frame with an IPv4 header from A to B; `transport` follows the IP header and its options.
std::vector<uint8_t> frame(const FrameSpec& spec) {
    std::vector<uint8_t> out(spec.vnet_hdr_len + 12, 0x11);
    for (uint16_t tag : spec.tags) {
        out.push_back(uint8_t(tag >> 8)), out.push_back(uint8_t(tag)), out.push_back(0), out.push_back(1);
    }
    out.push_back(uint8_t(spec.type >> 8)), out.push_back(uint8_t(spec.type));
    // At least 20 bytes even for a smaller IHL, because the addresses are written up to byte 19.
    // The total length stays 0 and such frames are still accepted, so the parser does not depend
    // on that field.
    std::vector<uint8_t> ip(size_t(spec.ihl) * 4 < 20 ? 20 : size_t(spec.ihl) * 4);
    ip[0] = uint8_t(0x40 | spec.ihl);
    ip[9] = spec.protocol;
    std::memcpy(&ip[12], ADDRESS_A, 4);
    std::memcpy(&ip[16], ADDRESS_B, 4);
    out.insert(out.end(), ip.begin(), ip.end());
    out.insert(out.end(), spec.transport.begin(), spec.transport.end());
    return out;
}

ColoPacketPtr parsed(const std::vector<uint8_t>& bytes, uint32_t vnet_hdr_len = 0) {
    ColoPacketPtr pkt = colo_packet_new(bytes, vnet_hdr_len);
    return parse_packet_early(pkt.get()) == 0 ? std::move(pkt) : nullptr;
}

TEST(ColoPacketTest, ParserTakesOnlyUntaggedIpv4WithWholeHeaders) {
    struct Case {
        const char* what;
        FrameSpec spec;
        bool accepted;
        size_t ip_at;
    };
    // The offsets add up from the 14-byte Ethernet header: a 12-byte virtio-net header gives 26,
    // one tag 18, two tags 22. A 0x8100 tag is refused at the front but passed over behind 0x88a8.
    // After IP, UDP needs 4 bytes for its port word, AH 8 to cover its SPI, and ICMP none.
    const Case cases[] = {
        {"plain TCP", {}, true, 14},
        {"with a virtio-net header", {.vnet_hdr_len = 12}, true, 26},
        {"802.1Q", {.tags = {0x8100}}, false, 0},
        {"802.1ad alone", {.tags = {0x88a8}}, true, 18},
        {"802.1ad over 802.1Q", {.tags = {0x88a8, 0x8100}}, true, 22},
        {"ARP", {.type = 0x0806}, false, 0},
        {"IP options", {.ihl = 6}, true, 14},
        {"IHL below 5", {.ihl = 4}, false, 0},
        {"TCP header cut short", {.transport = std::vector<uint8_t>(19)}, false, 0},
        {"TCP data offset past the end", {.transport = tcp_header(1, 2, 6)}, false, 0},
        {"TCP data offset below 5", {.transport = tcp_header(1, 2, 4)}, false, 0},
        {"UDP without its port word", {.protocol = 17, .transport = std::vector<uint8_t>(3)}, false, 0},
        {"UDP port word only", {.protocol = 17, .transport = std::vector<uint8_t>(4)}, true, 14},
        {"AH without its SPI", {.protocol = 51, .transport = std::vector<uint8_t>(7)}, false, 0},
        {"ICMP with nothing after IP", {.protocol = 1, .transport = {}}, true, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ColoPacketPtr pkt = parsed(frame(c.spec), c.spec.vnet_hdr_len);
        ASSERT_EQ(pkt != nullptr, c.accepted);
        if (pkt) {
            EXPECT_EQ(size_t(pkt->ip - pkt->data.get()), c.ip_at);
            EXPECT_EQ(pkt->transport - pkt->ip, int(c.spec.ihl) * 4);
        }
    }
}

TEST(ColoPacketTest, ParserRefusesOddVnetHeadersAndTinyFrames) {
    EXPECT_EQ(parsed(frame({.vnet_hdr_len = 21}), 21), nullptr);
    EXPECT_NE(parsed(frame({.vnet_hdr_len = 20}), 20), nullptr);
    // 33 is one byte short of the 14-byte Ethernet header plus the 20-byte IPv4 header.
    for (size_t size : {0, 17, 33}) {
        std::vector<uint8_t> bytes = frame({});
        bytes.resize(size);
        EXPECT_EQ(parsed(bytes), nullptr) << size;
    }
}

ColoConnectionKey key_of(const std::vector<uint8_t>& bytes, bool swap) {
    ColoPacketPtr pkt = parsed(bytes);
    EXPECT_NE(pkt, nullptr);
    ColoConnectionKey key;
    colo_fill_connection_key(pkt.get(), &key, swap);
    return key;
}

TEST(ColoPacketTest, KeysOfBothDirectionsMatch) {
    const ColoConnectionKey forward = key_of(frame({.transport = tcp_header(1000, 80)}), false);
    // The ports come from the first transport word taken as one number, 1000 << 16 | 80, whose low
    // half goes to src_port. They are thus reversed against the packet's own, while src stays the
    // sender's address.
    EXPECT_EQ(forward.src_port, 80);
    EXPECT_EQ(forward.dst_port, 1000);
    EXPECT_EQ(forward.ip_proto, 6);
    EXPECT_EQ(std::memcmp(&forward.src, ADDRESS_A, 4), 0);

    // The reply, from B:80 to A:1000, keyed with swap.
    std::vector<uint8_t> reply = frame({.transport = tcp_header(80, 1000)});
    // The addresses start at 14 + 12 = 26 and at 30. Without swap this reply would give src B with
    // ports 1000 and 80; swap turns that into A, 80 and 1000, the forward key.
    std::swap_ranges(reply.begin() + 26, reply.begin() + 30, reply.begin() + 30);
    const ColoConnectionKey backward = key_of(reply, true);
    EXPECT_TRUE(colo_connection_key_equal(forward, backward));
    EXPECT_EQ(colo_connection_key_hash(forward), colo_connection_key_hash(backward));

    // Any field of the key tells connections apart.
    const ColoConnectionKey other = key_of(frame({.transport = tcp_header(1001, 80)}), false);
    EXPECT_FALSE(colo_connection_key_equal(forward, other));
    EXPECT_NE(colo_connection_key_hash(forward), colo_connection_key_hash(other));
}

TEST(ColoPacketTest, PortWordDependsOnTheProtocol) {
    std::vector<uint8_t> ah(12);
    store_be<uint32_t>(&ah[4], 0x12345678);  // the security parameter index
    // The SPI takes the place of the ports and splits the same way, but it is read from byte 4,
    // not byte 0.
    const ColoConnectionKey ah_key = key_of(frame({.protocol = 51, .transport = ah}), false);
    EXPECT_EQ(ah_key.src_port, 0x5678);
    EXPECT_EQ(ah_key.dst_port, 0x1234);

    // Read as ports, these bytes would put 0x0800 in dst_port; the zeros show that they stay out
    // of the key.
    const ColoConnectionKey icmp = key_of(frame({.protocol = 1, .transport = {8, 0, 0, 0}}), false);
    EXPECT_EQ(icmp.src_port, 0);
    EXPECT_EQ(icmp.dst_port, 0);
    EXPECT_EQ(icmp.ip_proto, 1);
}

ColoConnectionKey numbered_key(uint32_t n) { return {.src = n, .dst = 7, .src_port = 1, .dst_port = 2, .ip_proto = 6}; }

TEST(ColoConnectionTest, TableMakesConnectionsOnceAndStartsOverPastItsBound) {
    ColoConnectionTable table;
    ColoConnectionList list;
    ColoConnection* first = colo_connection_get(&table, numbered_key(0), &list);
    EXPECT_EQ(first->ip_proto, 6);
    EXPECT_EQ(first->tcp_state, TCPS_CLOSED);
    EXPECT_EQ(colo_connection_get(&table, numbered_key(0), &list), first);
    list.push_back(first);

    for (uint32_t n = 1; n <= HASHTABLE_MAX_SIZE; ++n) {
        list.push_back(colo_connection_get(&table, numbered_key(n), &list));
    }
    // Keys 0 to HASHTABLE_MAX_SIZE make one more than the bound: the next new connection empties
    // the table, not the one that reaches the limit.
    EXPECT_EQ(table.size(), HASHTABLE_MAX_SIZE + 1);
    // The 16386th connection finds the table full: only it remains, and the list no longer names the others.
    ColoConnection* newest = colo_connection_get(&table, numbered_key(HASHTABLE_MAX_SIZE + 1), &list);
    EXPECT_EQ(table.size(), 1u);
    // The table owned the connections, so first and the pointers that were listed are no longer
    // valid here.
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(colo_connection_has_tracked(table, numbered_key(HASHTABLE_MAX_SIZE + 1)));
    EXPECT_FALSE(colo_connection_has_tracked(table, numbered_key(0)));
    EXPECT_EQ(table.begin()->second.get(), newest);

    colo_connection_table_reset(&table);
    EXPECT_TRUE(table.empty());
}

}  // namespace
}  // namespace zova
