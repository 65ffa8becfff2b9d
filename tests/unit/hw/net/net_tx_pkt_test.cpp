// The transmit packet builder over guest RAM: header parsing, VLAN tags, the offload header for peers that take
// it, and the software checksum, IPv4 fragmentation and TCP segmentation over IPv6 for peers that do not.

#include "hw/net/net_tx_pkt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/async/rcu.h"
#include "base/util/byte_order.h"
#include "base/util/hook.h"
#include "host/net/eth.h"
#include "host/net/net.h"
#include "hw/pci/pci.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/runstate.h"
#include "tests/unit/support/host_ram.h"
#include "tests/unit/support/running_machine.h"

namespace zova {
namespace {

using Bytes = std::vector<uint8_t>;

// Must hold the largest frame a test adds, which is 65550 bytes and would not fit in 0x10000;
// add() copies without checking the size.
constexpr size_t RAM_SIZE = 0x40000;

// A network client that keeps what it receives. The fixture makes two: packets are sent through
// sender_ and arrive in the frames of its peer, sink_.
struct Sink : NetClientState {
    std::vector<Bytes> frames;
};

ssize_t sink_receive(Sink* s, const uint8_t* data, size_t size) {
    s->frames.emplace_back(data, data + size);
    // Reporting the full size tells the sender that the whole frame was taken.
    return ssize_t(size);
}

constexpr NetClientInfo sink_info{
    .type = NET_CLIENT_DRIVER_SOCKET,
    .size = sizeof(Sink),
    .receive = hook<sink_receive>,
};

// Over data that includes a correct checksum the result is 0, which is how the tests below verify
// checksums without knowing their values.
uint16_t fold_complement(uint32_t sum) { return net_checksum_finish(sum); }

// Leaves the IP and TCP checksums zero for the packet builder to fill in. With ihl above 5 the
// option bytes are zero.
Bytes ipv4_tcp(size_t payload, uint8_t ihl = 5) {
    Bytes f(14 + ihl * 4 + 20 + payload);
    memcpy(f.data(), "\x52\x54\x00\x00\x00\x02\x52\x54\x00\x00\x00\x01\x08\x00", 14);
    uint8_t* ip = &f[14];
    ip[0] = uint8_t(0x40 | ihl);
    // The field is 16 bits wide: a payload of 65496 makes 65536, which is stored as 0.
    store_be<uint16_t>(ip + 2, uint16_t(ihl * 4 + 20 + payload));
    store_be<uint16_t>(ip + 4, 0x4242);
    ip[8] = 64;
    ip[9] = IP_PROTO_TCP;
    memcpy(ip + 12, "\x0a\x00\x00\x01\x0a\x00\x00\x02", 8);
    uint8_t* tcp = ip + ihl * 4;
    store_be<uint16_t>(tcp, 1000);
    store_be<uint16_t>(tcp + 2, 80);
    store_be<uint32_t>(tcp + 4, 0x1000);
    tcp[12] = 5 << 4;
    for (size_t i = 0; i < payload; i++) {
        // The pattern repeats every 251 bytes, which does not divide the 1448-byte unit used
        // below, so pieces put together in the wrong order do not compare equal.
        tcp[20 + i] = uint8_t(i % 251);
    }
    return f;
}

/// An IPv6 frame with a TCP header of `options` extra bytes and `payload` bytes of data.
Bytes ipv6_tcp(size_t payload, size_t options = 0) {
    Bytes f(14 + 40 + 20 + options + payload);
    memcpy(f.data(), "\x52\x54\x00\x00\x00\x02\x52\x54\x00\x00\x00\x01\x86\xdd", 14);
    uint8_t* ip = &f[14];
    ip[0] = 0x60;
    store_be<uint16_t>(ip + 4, uint16_t(20 + options + payload));
    ip[6] = IP_PROTO_TCP;
    ip[7] = 64;
    ip[8 + 15] = 1;
    ip[24 + 15] = 2;
    uint8_t* tcp = ip + 40;
    store_be<uint16_t>(tcp, 1000);
    store_be<uint16_t>(tcp + 2, 80);
    store_be<uint32_t>(tcp + 4, 0xfffff000);
    // The header length in 32-bit words, so options must be a multiple of 4: 12 extra bytes give 8
    // words, stored as 0x80.
    tcp[12] = uint8_t((20 + options) / 4 << 4);
    tcp[13] = 0x80 | 0x10 | 0x08 | 0x01;  // CWR, ACK, PSH, FIN
    for (size_t i = 0; i < options; i++) {
        tcp[20 + i] = 1;  // no-operation
    }
    for (size_t i = 0; i < payload; i++) {
        tcp[20 + options + i] = uint8_t(i % 253);
    }
    return f;
}

class NetTxPktTest : public testing::Test {
protected:
    // Declared first, so it is constructed before the members below and destroyed after them.
    const RunningMachine running_;
    NetTxPktTest() : ram_(RAM_SIZE) {
        memory_region_init_ram_ptr(&region_, nullptr, "ram", RAM_SIZE, ram_.data());
        owner_ = static_cast<PCIDevice*>(object_new("e1000"));
        // The device is created but not realized here, so its DMA address space is set up by hand,
        // with ram_ at address 0.
        address_space_setup(&owner_->bus_master_as, &region_, "dma");
        sink_ = zova_new_net_client<Sink>(&sink_info, nullptr, "sink", "sink");
        sender_ = zova_new_net_client<Sink>(&sink_info, sink_, "sender", "sender");
    }
    // The packet goes first, while the address space its pieces were mapped through still exists.
    // RCU callbacks are drained before the region and the device are released. A test that has
    // already freed its packet must leave pkt_ null.
    ~NetTxPktTest() override {
        net_tx_pkt_reset(pkt_);
        net_tx_pkt_uninit(pkt_);
        zova_del_net_client(sender_);
        zova_del_net_client(sink_);
        address_space_teardown(&owner_->bus_master_as);
        rcu_drain_callbacks();
        object_unparent(&region_);
        object_unref(owner_);
    }

    // Must come before add(). has_virt_hdr says whether the peer takes the offload header; without
    // it, segmentation and checksums are done in software. max_frags bounds the number of pieces.
    void make(bool has_virt_hdr, uint32_t max_frags = 64) { net_tx_pkt_init(&pkt_, owner_, max_frags, has_virt_hdr); }

    /// Places the frame in RAM and adds it in pieces of `piece` bytes.
    bool add(const Bytes& frame, size_t piece = 1 << 20) {
        // Each frame goes to address 0 and overwrites the one before, so a new frame may be added
        // only once the last is sent and the packet reset.
        memcpy(ram_.data(), frame.data(), frame.size());
        // The last piece is whatever remains: 64 bytes in pieces of 7 make nine full pieces and
        // one of a single byte. If a piece is refused, the earlier ones stay in the packet until
        // it is reset.
        for (size_t at = 0; at < frame.size(); at += piece) {
            if (!net_tx_pkt_add_raw_fragment(pkt_, at, std::min(piece, frame.size() - at))) {
                return false;
            }
        }
        return true;
    }

    HostRam ram_;
    MemoryRegion region_;
    PCIDevice* owner_ = nullptr;
    Sink* sink_ = nullptr;
    Sink* sender_ = nullptr;
    NetTxPkt* pkt_ = nullptr;
};

TEST_F(NetTxPktTest, ParsingAcceptsWhatCanBeSentAndRefusesBrokenHeaders) {
    Bytes dvlan = ipv4_tcp(10);
    dvlan.insert(dvlan.begin() + 12, {0x88, 0xa8, 0x00, 0x05, 0x81, 0x00, 0x00, 0x07});
    Bytes dvlan_other = ipv4_tcp(10);  // an outer tag alone, IPv4 behind it
    dvlan_other.insert(dvlan_other.begin() + 12, {0x88, 0xa8, 0x00, 0x05});
    Bytes arp(42, 0);
    store_be<uint16_t>(&arp[12], 0x0806);
    const Bytes ihl15 = ipv4_tcp(10, 15);
    // The header claims 60 bytes, but only 40 - 14 = 26 of them are there.
    const Bytes ihl15_short(ihl15.begin(), ihl15.begin() + 40);
    Bytes ihl4 = ipv4_tcp(10);
    // Version 4 with a header length of 4 words, or 16 bytes, below the 20 that IPv4 requires.
    ihl4[14] = 0x44;
    struct Case {
        const char* name;
        Bytes frame;
        bool parses;
    } cases[] = {
        {"13 bytes", Bytes(13, 0), false},
        {"802.1ad then 802.1Q", dvlan, true},
        {"802.1ad alone", dvlan_other, true},
        {"ARP", arp, true},
        {"IHL 4", ihl4, false},
        {"IHL 15", ihl15, true},
        {"IHL 15 cut short", ihl15_short, false},
    };
    make(false);
    for (const Case& c : cases) {
        // Pieces of 7 bytes split even the Ethernet header, so the parser has to gather headers
        // across pieces.
        ASSERT_TRUE(add(c.frame, 7)) << c.name;
        EXPECT_EQ(net_tx_pkt_parse(pkt_), c.parses) << c.name;
        if (c.parses) {
            EXPECT_EQ(net_tx_pkt_get_total_len(pkt_), c.frame.size()) << c.name;
            EXPECT_TRUE(net_tx_pkt_send(pkt_, sender_)) << c.name;
            EXPECT_EQ(sink_->frames.back(), c.frame) << c.name;
        }
        // One packet serves all the cases, so its pieces are dropped even when parsing failed.
        net_tx_pkt_reset(pkt_);
    }
}

TEST_F(NetTxPktTest, PiecesAreBoundedAndMappedWhole) {
    make(false, 2);
    // An empty piece is accepted but takes no slot; nor does the piece that cannot be mapped. Both
    // slots are therefore still free for the two that follow, and only the third is refused.
    EXPECT_TRUE(net_tx_pkt_add_raw_fragment(pkt_, 0, 0));
    EXPECT_FALSE(net_tx_pkt_has_fragments(pkt_));
    EXPECT_FALSE(net_tx_pkt_add_raw_fragment(pkt_, RAM_SIZE - 8, 16));  // runs off the end of RAM
    EXPECT_TRUE(net_tx_pkt_add_raw_fragment(pkt_, 0, 8));
    EXPECT_TRUE(net_tx_pkt_add_raw_fragment(pkt_, 8, 8));
    EXPECT_FALSE(net_tx_pkt_add_raw_fragment(pkt_, 16, 8));
}

TEST_F(NetTxPktTest, VlanTagIsInsertedOnceAndRetaggedAfter) {
    make(false);
    const Bytes frame = ipv4_tcp(4);
    ASSERT_TRUE(add(frame));
    ASSERT_TRUE(net_tx_pkt_parse(pkt_));
    net_tx_pkt_setup_vlan_header_ex(pkt_, 0x2005, 0x8100);
    // The length counts the tag before the frame is sent, although the tag is not written into the
    // guest's copy.
    EXPECT_EQ(net_tx_pkt_get_total_len(pkt_), frame.size() + 4);
    ASSERT_TRUE(net_tx_pkt_send(pkt_, sender_));
    Bytes expected = frame;
    expected.insert(expected.begin() + 12, {0x81, 0x00, 0x20, 0x05});
    EXPECT_EQ(sink_->frames.back(), expected);
    net_tx_pkt_reset(pkt_);

    // A frame that carries a tag keeps its length; only the TCI changes.
    ASSERT_TRUE(add(expected));
    ASSERT_TRUE(net_tx_pkt_parse(pkt_));
    net_tx_pkt_setup_vlan_header_ex(pkt_, 0x0003, 0x8100);
    EXPECT_EQ(net_tx_pkt_get_total_len(pkt_), expected.size());
    ASSERT_TRUE(net_tx_pkt_send(pkt_, sender_));
    // The TCI follows the tag type at offset 12.
    EXPECT_EQ(load_be<uint16_t>(&sink_->frames.back()[14]), 0x0003);
}

// Asks for TCP segmentation with checksums in units of gso_size. The offload request is built
// first and the IP checksums are updated after it; the packet must already be parsed.
void prepare_segmentation(NetTxPkt* pkt, uint32_t gso_size) {
    net_tx_pkt_build_vheader(pkt, true, true, gso_size);
    net_tx_pkt_update_ip_checksums(pkt);
}

// Over IPv4 the segment is cut into IP fragments, not into TCP segments, so only the first frame
// carries the TCP header.
TEST_F(NetTxPktTest, SegmentationRequestToAPeerWithoutHeaderIsFragmented) {
    make(false);
    const Bytes frame = ipv4_tcp(3000 - 20);
    ASSERT_TRUE(add(frame, 1000));
    ASSERT_TRUE(net_tx_pkt_parse(pkt_));
    prepare_segmentation(pkt_, 1448);
    ASSERT_TRUE(net_tx_pkt_send(pkt_, sender_));
    ASSERT_EQ(sink_->frames.size(), 3u);
    // The 20-byte TCP header counts as IP payload, so 3000 bytes are cut into 1448 + 1448 + 104.
    const size_t sizes[] = {1448, 1448, 104};
    // Fragment offsets count 8-byte units: 1448 / 8 = 181 and 2896 / 8 = 362.
    const uint16_t offsets[] = {0, 181, 362};
    Bytes reassembled;
    for (size_t i = 0; i < 3; i++) {
        const Bytes& f = sink_->frames[i];
        ASSERT_EQ(f.size(), 34 + sizes[i]);
        const uint8_t* ip = &f[14];
        EXPECT_EQ(load_be<uint16_t>(ip + 2), 20 + sizes[i]);
        EXPECT_EQ(load_be<uint16_t>(ip + 4), 0x4242);
        // 0x2000 is More Fragments, set on all but the last.
        EXPECT_EQ(load_be<uint16_t>(ip + 6), (i < 2 ? 0x2000 : 0) | offsets[i]);
        EXPECT_EQ(fold_complement(net_checksum_add(20, ip)), 0);
        reassembled.insert(reassembled.end(), f.begin() + 34, f.end());
    }
    // One TCP checksum covers the whole payload.
    uint32_t sum = net_checksum_add(8, &frame[26]) + IP_PROTO_TCP + 3000;
    EXPECT_EQ(fold_complement(sum + net_checksum_add(reassembled.size(), reassembled.data())), 0);
    // The TCP header is left out of the comparison because its checksum field was filled in on the
    // way.
    EXPECT_TRUE(std::equal(reassembled.begin() + 20, reassembled.end(), frame.begin() + 54));
}

TEST_F(NetTxPktTest, SegmentationRequestToAPeerWithHeaderLeavesAsOneFrame) {
    make(true);
    ASSERT_TRUE(add(ipv4_tcp(3000 - 20)));
    ASSERT_TRUE(net_tx_pkt_parse(pkt_));
    prepare_segmentation(pkt_, 1448);
    ASSERT_TRUE(net_tx_pkt_send(pkt_, sender_));
    ASSERT_EQ(sink_->frames.size(), 1u);
    const Bytes& f = sink_->frames[0];
    // The offload header comes before the Ethernet header, and the frame behind it is not cut.
    ASSERT_EQ(f.size(), sizeof(virtio_net_hdr) + 14 + 20 + 3000);
    virtio_net_hdr hdr;
    memcpy(&hdr, f.data(), sizeof hdr);
    EXPECT_EQ(hdr.flags, VIRTIO_NET_HDR_F_NEEDS_CSUM);
    EXPECT_EQ(hdr.gso_type, VIRTIO_NET_HDR_GSO_TCPV4);
    EXPECT_EQ(hdr.gso_size, 1448);
    // Headers end at 14 + 20 + 20 = 54. The peer sums from 34, where TCP starts, and stores the
    // result 16 bytes further on, in the TCP checksum field.
    EXPECT_EQ(hdr.hdr_len, 54);
    EXPECT_EQ(hdr.csum_start, 34);
    EXPECT_EQ(hdr.csum_offset, 16);
}

TEST_F(NetTxPktTest, OddRequestsToAPeerWithoutHeader) {
    make(false);
    // A segmentation unit below 8 bytes: one frame of headers alone.
    ASSERT_TRUE(add(ipv4_tcp(100)));
    ASSERT_TRUE(net_tx_pkt_parse(pkt_));
    prepare_segmentation(pkt_, 4);
    ASSERT_TRUE(net_tx_pkt_send(pkt_, sender_));
    ASSERT_EQ(sink_->frames.size(), 1u);
    // Fragments carry whole 8-byte units, so a unit of 4 leaves no room for data. More Fragments
    // is set because the payload is still outstanding.
    EXPECT_EQ(sink_->frames[0].size(), 34u);
    EXPECT_EQ(load_be<uint16_t>(&sink_->frames[0][14 + 6]) & 0x2000, 0x2000);
    net_tx_pkt_reset(pkt_);

    // More than an IP datagram can carry: nothing goes out.
    ASSERT_TRUE(add(ipv4_tcp(65535 - 20 - 20 + 1)));
    // The IP datagram would be 65536 bytes, one more than its length field can express.
    ASSERT_TRUE(net_tx_pkt_parse(pkt_));
    prepare_segmentation(pkt_, 1448);
    EXPECT_FALSE(net_tx_pkt_send(pkt_, sender_));
    // Still the one frame from the first half of the test.
    EXPECT_EQ(sink_->frames.size(), 1u);
}

TEST_F(NetTxPktTest, ComputedUdpChecksumOfZeroGoesOutAsAllOnes) {
    make(false);
    // The TCP frame is turned into UDP: the ports stay where they are, and the rest of the header
    // is overwritten or cut off.
    Bytes f = ipv4_tcp(0);
    f[14 + 9] = IP_PROTO_UDP;
    f.resize(14 + 20 + 8 + 2);
    store_be<uint16_t>(&f[16], 20 + 10);
    store_be<uint16_t>(&f[34 + 4], 10);
    store_be<uint16_t>(&f[34 + 6], 0);
    // The last two bytes make the one's complement sum all ones, so that the checksum computes as 0.
    store_be<uint16_t>(&f[42], 0);
    uint32_t sum = net_checksum_add(8, &f[26]) + IP_PROTO_UDP + 10 + net_checksum_add(10, &f[34]);
    // Adding the complement of the sum brings the total to 0xffff, whose own complement is 0.
    store_be<uint16_t>(&f[42], fold_complement(sum));
    ASSERT_TRUE(add(f));
    ASSERT_TRUE(net_tx_pkt_parse(pkt_));
    net_tx_pkt_build_vheader(pkt_, false, true, 0);
    ASSERT_TRUE(net_tx_pkt_send(pkt_, sender_));
    // In UDP a checksum field of 0 means that no checksum was sent, so a computed 0 has to go out
    // as its other one's complement form.
    EXPECT_EQ(load_be<uint16_t>(&sink_->frames[0][34 + 6]), 0xffff);
}

TEST_F(NetTxPktTest, Ipv6PayloadLengthOfZeroIsFilledIn) {
    make(false);
    Bytes f(14 + 40 + 8 + 20, 0);
    store_be<uint16_t>(&f[12], 0x86dd);
    f[14] = 0x60;
    f[14 + 6] = IP_PROTO_UDP;
    ASSERT_TRUE(add(f));
    ASSERT_TRUE(net_tx_pkt_parse(pkt_));
    ASSERT_TRUE(net_tx_pkt_send(pkt_, sender_));
    // The 8-byte UDP header and 20 bytes of data.
    EXPECT_EQ(load_be<uint16_t>(&sink_->frames[0][14 + 4]), 28);
}

TEST_F(NetTxPktTest, ChecksumsAreWrittenIntoACopyOfTheHeaderNotIntoGuestMemory) {
    struct Case {
        const char* name;
        bool peer_header;
        bool segment;
        Bytes frame;
    };
    Bytes udp = ipv4_tcp(0);
    udp[14 + 9] = IP_PROTO_UDP;
    udp.resize(14 + 20 + 8 + 30);
    // IP length 20 + 38 and UDP length 8 + 30; they must match the resized frame for the sum below
    // to come out.
    store_be<uint16_t>(&udp[16], 20 + 38);
    store_be<uint16_t>(&udp[34 + 4], 38);
    const Case cases[] = {
        {"TCP checksum", false, false, ipv4_tcp(500)},
        {"UDP checksum", false, false, udp},
        {"TCP over IPv4 segmented here", false, true, ipv4_tcp(3000)},
        {"TCP over IPv4 for the peer", true, true, ipv4_tcp(3000)},
        {"TCP over IPv6 segmented here", false, true, ipv6_tcp(3000)},
        {"TCP over IPv6 for the peer", true, true, ipv6_tcp(3000)},
    };
    for (const Case& c : cases) {
        // Pieces of 25 bytes split the L4 headers between them.
        make(c.peer_header, 256);
        // A boundary at byte 50 cuts the IPv4 TCP header, which starts at 34, just before its
        // checksum. The 3000-byte payloads need 123 pieces, more than the default limit of 64.
        ASSERT_TRUE(add(c.frame, 25)) << c.name;
        ASSERT_TRUE(net_tx_pkt_parse(pkt_)) << c.name;
        net_tx_pkt_build_vheader(pkt_, c.segment, true, 1448);
        net_tx_pkt_update_ip_checksums(pkt_);
        EXPECT_TRUE(net_tx_pkt_send(pkt_, sender_)) << c.name;
        // Guest memory must still equal the frame as it was added.
        EXPECT_TRUE(std::equal(c.frame.begin(), c.frame.end(), ram_.data())) << c.name;
        ASSERT_FALSE(sink_->frames.empty()) << c.name;
        // Segmented frames are not summed here; the tests for fragments and for TCP segments cover
        // the software paths.
        if (!c.segment) {
            // The copy carries the checksum, computed over the frame as it went out.
            const Bytes& f = sink_->frames[0];
            ASSERT_EQ(f.size(), c.frame.size()) << c.name;
            const uint8_t proto = f[14 + 9];
            const uint32_t sum =
                net_checksum_add(8, &f[26]) + proto + uint32_t(f.size() - 34) + net_checksum_add(f.size() - 34, &f[34]);
            EXPECT_EQ(fold_complement(sum), 0) << c.name;
        }
        net_tx_pkt_reset(pkt_);
        net_tx_pkt_uninit(pkt_);
        // Cleared so that the fixture's destructor does not release the same packet again.
        pkt_ = nullptr;
        sink_->frames.clear();
    }
}

// Over IPv6 each frame is a complete TCP segment with its own headers and checksum, unlike the IP
// fragments made for IPv4.
TEST_F(NetTxPktTest, TcpOverIpv6IsSentAsTcpSegments) {
    make(false);
    const size_t options = 12;
    const Bytes frame = ipv6_tcp(3000, options);
    const size_t header = 20 + options;
    ASSERT_TRUE(add(frame, 1000));
    ASSERT_TRUE(net_tx_pkt_parse(pkt_));
    prepare_segmentation(pkt_, 1448);
    ASSERT_TRUE(net_tx_pkt_send(pkt_, sender_));
    ASSERT_EQ(sink_->frames.size(), 3u);
    // Here the unit covers TCP data alone, so the 3000 bytes of payload are split and the 32-byte
    // header is added to each part.
    const size_t sizes[] = {1448, 1448, 104};
    Bytes data;
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const Bytes& f = sink_->frames[i];
        ASSERT_EQ(f.size(), 14 + 40 + header + sizes[i]);
        const uint8_t* ip = &f[14];
        const uint8_t* tcp = ip + 40;
        // 32 + 1448 = 1480 for the full segments and 32 + 104 = 136 for the last.
        EXPECT_EQ(load_be<uint16_t>(ip + 4), header + sizes[i]);
        // Only the payload length may differ in the IPv6 header; next header, hop limit and both
        // addresses are carried over.
        EXPECT_TRUE(std::equal(frame.begin() + 14 + 6, frame.begin() + 14 + 40, f.begin() + 14 + 6));
        // The sequence number moves on by the data already sent, so the third segment starts at
        // 0xfffff000 + 2896.
        EXPECT_EQ(load_be<uint32_t>(tcp + 4), 0xfffff000u + uint32_t(1448 * i));
        // ACK is on every segment. CWR (0x80) stays on the first alone, and PSH and FIN (0x09)
        // wait for the last, since they apply to the end of the data.
        EXPECT_EQ(tcp[13], i == 0 ? 0x90 : i == 2 ? 0x19 : 0x10);
        EXPECT_TRUE(std::equal(tcp + 20, tcp + header, frame.begin() + 14 + 40 + 20));
        // The checksum over the IPv6 pseudo header and the segment checks.
        uint8_t pseudo[40] = {};
        memcpy(pseudo, ip + 8, 32);
        // The pseudo header is the two addresses, a 32-bit length of the TCP segment, three zero
        // bytes and the protocol.
        store_be<uint32_t>(pseudo + 32, uint32_t(header + sizes[i]));
        pseudo[39] = IP_PROTO_TCP;
        const uint32_t sum = net_checksum_add(40, pseudo) + net_checksum_add(header + sizes[i], tcp);
        EXPECT_EQ(fold_complement(sum), 0);
        data.insert(data.end(), f.begin() + 14 + 40 + header, f.end());
    }
    EXPECT_TRUE(std::equal(data.begin(), data.end(), frame.begin() + 14 + 40 + header));
    EXPECT_EQ(data.size(), 3000u);
}

}  // namespace
}  // namespace zova
