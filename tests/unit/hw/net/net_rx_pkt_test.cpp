// The receive packet parser: VLAN stripping, checksums and the RSS hash against the published verification
// suite.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/util/byte_order.h"
#include "host/net/eth.h"
#include "hw/net/net_rx_pkt.h"

namespace zova {
namespace {

using Bytes = std::vector<uint8_t>;

// The key of the RSS verification suite.
constexpr uint8_t RSS_KEY[40] = {0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67, 0x25, 0x3d, 0x43, 0xa3,
                                 0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb, 0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3,
                                 0x80, 0x30, 0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};

void put16(Bytes& b, size_t at, uint16_t v) { store_be<uint16_t>(&b[at], v); }

// Both addresses start with 0x52, whose lowest bit is clear, so they are unicast. The type goes in
// at offset 12, in network order like all fields written by put16.
Bytes ethernet(uint16_t type) {
    Bytes f(14, 0);
    f[0] = 0x52;
    f[6] = 0x52;
    put16(f, 12, type);
    return f;
}

void append(Bytes& f, const Bytes& more) { f.insert(f.end(), more.begin(), more.end()); }

Bytes address(int family, const char* text) {
    Bytes a(family == AF_INET ? 4 : 16);
    // EXPECT rather than ASSERT, since a gtest ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_EQ(inet_pton(family, text, a.data()), 1) << text;
    return a;
}

// A TCP or UDP header with a zero checksum and `payload` bytes after it.
Bytes l4(uint8_t proto, uint16_t sport, uint16_t dport, size_t payload) {
    Bytes h(proto == IP_PROTO_TCP ? 20 : 8, 0);
    put16(h, 0, sport);
    put16(h, 2, dport);
    if (proto == IP_PROTO_TCP) {
        // The data offset counts 32-bit words in the upper four bits: 5 words are the 20 bytes of
        // a TCP header without options.
        h[12] = 5 << 4;
        h[13] = 0x10;
    } else {
        // The UDP length covers its own header, so 11 bytes of payload give 19.
        put16(h, 4, uint16_t(8 + payload));
    }
    for (size_t i = 0; i < payload; i++) {
        h.push_back(uint8_t(i * 7));
    }
    return h;
}

// Builds a whole frame with a correct IPv4 header checksum but a zero L4 checksum. The default
// fragment field, 0x4000, is Don't Fragment with offset 0; a nonzero offset makes the frame a
// later fragment.
Bytes ipv4_frame(const char* src, const char* dst, uint8_t proto, uint16_t sport, uint16_t dport,
                 uint16_t fragment = 0x4000, size_t payload = 11) {
    Bytes f = ethernet(ETH_P_IP);
    Bytes ip(20, 0);
    const Bytes l = l4(proto, sport, dport, payload);
    ip[0] = 0x45;
    put16(ip, 2, uint16_t(20 + l.size()));
    put16(ip, 6, fragment);
    ip[8] = 64;
    ip[9] = proto;
    const Bytes s = address(AF_INET, src), d = address(AF_INET, dst);
    std::memcpy(&ip[12], s.data(), 4);
    std::memcpy(&ip[16], d.data(), 4);
    // Comes after every other header field is filled in, because the checksum covers them all.
    eth_fix_ip4_checksum(ip.data(), 20);
    append(f, ip);
    append(f, l);
    return f;
}

// The extension bytes go between the IPv6 header and L4 as they are. The caller must end their
// next-header chain in proto, and first_next names the first of them; it is ignored when there are
// none.
Bytes ipv6_frame(const char* src, const char* dst, uint8_t proto, uint16_t sport, uint16_t dport,
                 const Bytes& extensions = {}, uint8_t first_next = 0) {
    Bytes f = ethernet(ETH_P_IPV6);
    Bytes ip(40, 0);
    const Bytes l = l4(proto, sport, dport, 9);
    ip[0] = 0x60;
    // The IPv6 payload length leaves out the 40-byte header but counts the extensions: 48 bytes of
    // them, a TCP header and 9 bytes of data give 77.
    put16(ip, 4, uint16_t(extensions.size() + l.size()));
    ip[6] = extensions.empty() ? proto : first_next;
    ip[7] = 64;
    const Bytes s = address(AF_INET6, src), d = address(AF_INET6, dst);
    std::memcpy(&ip[8], s.data(), 16);
    std::memcpy(&ip[24], d.data(), 16);
    append(f, ip);
    append(f, extensions);
    append(f, l);
    return f;
}

// Keeps a packet together with the bytes it was parsed from. The packet refers to frame through
// iov and does not hold a copy, so a fix made by the packet shows in frame and a byte changed in
// frame is seen by the packet. Resizing frame would leave iov dangling.
struct Parsed {
    NetRxPktPtr pkt;
    Bytes frame;
    iovec iov{};

    explicit Parsed(Bytes bytes, bool strip = false) : frame(std::move(bytes)) {
        net_rx_pkt_init(&pkt);
        iov = {frame.data(), frame.size()};
        net_rx_pkt_attach_iovec(pkt.get(), {&iov, 1}, 0, strip);
    }
};

// Destination comes before source here, while the frame builders take the source first, so the
// calls below must name the fields in the other order.
struct SuiteCase {
    const char* dst;
    uint16_t dport;
    const char* src;
    uint16_t sport;
    uint32_t ip_hash;
    uint32_t tcp_hash;
};

TEST(NetRxPkt, RssHashesMatchTheVerificationSuite) {
    const SuiteCase ip4[] = {
        {"161.142.100.80", 1766, "66.9.149.187", 2794, 0x323e8fc2, 0x51ccc178},
        {"65.69.140.83", 4739, "199.92.111.2", 14230, 0xd718262a, 0xc626b0ea},
        {"12.22.207.184", 38024, "24.19.198.95", 12898, 0xd2d0a5de, 0x5c2b394a},
        {"209.142.163.6", 2217, "38.27.205.30", 48228, 0x82989176, 0xafc7327f},
        {"202.188.127.2", 1303, "153.39.163.191", 44251, 0x5d1809c5, 0x10e828a2},
    };
    for (const SuiteCase& c : ip4) {
        Parsed p(ipv4_frame(c.src, c.dst, IP_PROTO_TCP, c.sport, c.dport));
        // One frame gives both hashes: the plain kind covers the two addresses, the TCP kind adds
        // the two ports. Payload and checksums play no part, so the builder's filler does not
        // matter.
        EXPECT_EQ(net_rx_pkt_calc_rss_hash(p.pkt.get(), NetRxPktRssType::ip4, RSS_KEY), c.ip_hash) << c.src;
        EXPECT_EQ(net_rx_pkt_calc_rss_hash(p.pkt.get(), NetRxPktRssType::ip4_tcp, RSS_KEY), c.tcp_hash) << c.src;
    }
    const SuiteCase ip6[] = {
        {"3ffe:2501:200:3::1", 1766, "3ffe:2501:200:1fff::7", 2794, 0x2cc18cd5, 0x40207d3d},
        {"ff02::1", 4739, "3ffe:501:8::260:97ff:fe40:efab", 14230, 0x0f0c461c, 0xdde51bbf},
        {"fe80::200:f8ff:fe21:67cf", 38024, "3ffe:1900:4545:3:200:f8ff:fe21:67cf", 44251, 0x4b61e985, 0x02d1feef},
    };
    for (const SuiteCase& c : ip6) {
        Parsed p(ipv6_frame(c.src, c.dst, IP_PROTO_TCP, c.sport, c.dport));
        EXPECT_EQ(net_rx_pkt_calc_rss_hash(p.pkt.get(), NetRxPktRssType::ip6, RSS_KEY), c.ip_hash) << c.src;
        EXPECT_EQ(net_rx_pkt_calc_rss_hash(p.pkt.get(), NetRxPktRssType::ip6_tcp, RSS_KEY), c.tcp_hash) << c.src;
        // Without extension headers the extended kinds hash the same fields.
        EXPECT_EQ(net_rx_pkt_calc_rss_hash(p.pkt.get(), NetRxPktRssType::ip6_ex, RSS_KEY), c.ip_hash) << c.src;
    }
}

// The home address stands in for the source and the routing header's address for the destination.
// The IPv6 header itself carries fe80::1 and fe80::2, yet the extended hashes must equal those of
// the first IPv6 case in the suite.
TEST(NetRxPkt, ExtendedIpv6HashUsesHomeAddressAndRoutingHeader) {
    const char* home = "3ffe:2501:200:1fff::7";
    const char* final_dst = "3ffe:2501:200:3::1";
    // Destination options with a Home Address option, then a type-2 routing header, then TCP.
    Bytes ext(24 + 24, 0);
    ext[0] = 43;  // next: routing
    // Extension lengths count 8-byte units beyond the first, so 2 means (2 + 1) * 8 = 24.
    ext[1] = 2;   // 24 bytes
    ext[2] = 1;   // PadN with one byte of data, then Pad1, so that the address is 8-byte aligned
    ext[3] = 1;
    ext[5] = 0;
    // Option type 201 is Home Address, and its 16 bytes of data follow at offset 8.
    ext[6] = 201;
    ext[7] = 16;
    std::memcpy(&ext[8], address(AF_INET6, home).data(), 16);
    ext[24] = IP_PROTO_TCP;
    ext[25] = 2;
    ext[26] = 2;  // type 2
    ext[27] = 1;  // segments left
    // The address follows 8 bytes into the routing header, after its four fixed bytes and four
    // reserved ones.
    std::memcpy(&ext[32], address(AF_INET6, final_dst).data(), 16);
    // 60 is the next-header value for destination options, the first extension in ext.
    Parsed p(ipv6_frame("fe80::1", "fe80::2", IP_PROTO_TCP, 2794, 1766, ext, 60));
    bool ip4, ip6, udp, tcp;
    net_rx_pkt_get_protocols(p.pkt.get(), &ip4, &ip6, &udp, &tcp);
    // TCP is found only by walking both extension headers; without that the hashes below would not
    // cover the ports.
    ASSERT_TRUE(ip6 && tcp);
    EXPECT_EQ(net_rx_pkt_calc_rss_hash(p.pkt.get(), NetRxPktRssType::ip6_ex_tcp, RSS_KEY), 0x40207d3du);
    EXPECT_EQ(net_rx_pkt_calc_rss_hash(p.pkt.get(), NetRxPktRssType::ip6_ex, RSS_KEY), 0x2cc18cd5u);
    // The plain kind hashes the addresses of the IPv6 header and so must differ.
    EXPECT_NE(net_rx_pkt_calc_rss_hash(p.pkt.get(), NetRxPktRssType::ip6, RSS_KEY), 0x2cc18cd5u);
}

TEST(NetRxPkt, StripsOuterTagsAndKeepsAnInnerVlanTag) {
    Bytes f = ethernet(ETH_P_DVLAN);
    // The outer TCI 0x2005 (priority 1, VLAN 5), then an 802.1Q tag for VLAN 7, then the IPv4
    // type.
    append(f, {0x20, 0x05, 0x81, 0x00, 0x00, 0x07, 0x08, 0x00});
    Bytes ip = ipv4_frame("10.0.0.1", "10.0.0.2", IP_PROTO_UDP, 1, 2);
    // Skips the Ethernet header that ipv4_frame put in front.
    f.insert(f.end(), ip.begin() + 14, ip.end());
    Parsed p(f, true);
    EXPECT_TRUE(net_rx_pkt_is_vlan_stripped(p.pkt.get()));
    EXPECT_EQ(net_rx_pkt_get_vlan_tag(p.pkt.get()), 0x2005);
    EXPECT_EQ(net_rx_pkt_get_total_len(p.pkt.get()), f.size() - 4);
    // The outer tag is gone but the inner one stays in the L2 header: 14 + 4 = 18.
    EXPECT_EQ(net_rx_pkt_get_l3_hdr_offset(p.pkt.get()), 18u);

    // Only a tag of the given type is stripped.
    Bytes single = ethernet(ETH_P_VLAN);
    append(single, {0x00, 0x05, 0x08, 0x00});
    single.insert(single.end(), ip.begin() + 14, ip.end());
    NetRxPktPtr pkt;
    net_rx_pkt_init(&pkt);
    iovec iov{single.data(), single.size()};
    // The tag type asked for is 0x9100 and the frame carries 0x8100, so nothing is removed and the
    // tag reads as 0.
    net_rx_pkt_attach_iovec_ex(pkt.get(), {&iov, 1}, 0, true, 0x9100);
    EXPECT_FALSE(net_rx_pkt_is_vlan_stripped(pkt.get()));
    EXPECT_EQ(net_rx_pkt_get_vlan_tag(pkt.get()), 0);
    EXPECT_EQ(net_rx_pkt_get_total_len(pkt.get()), single.size());
}

TEST(NetRxPkt, ChecksumsAreValidatedAndFixed) {
    bool valid = false;
    // A UDP datagram without a checksum is left alone.
    Parsed udp(ipv4_frame("10.0.0.1", "10.0.0.2", IP_PROTO_UDP, 67, 68));
    // The return value says whether the checksum could be checked at all; valid says whether it
    // was right. A zero UDP checksum over IPv4 means that none was sent.
    EXPECT_FALSE(net_rx_pkt_validate_l4_csum(udp.pkt.get(), &valid));
    EXPECT_FALSE(net_rx_pkt_fix_l4_csum(udp.pkt.get()));
    ASSERT_TRUE(net_rx_pkt_validate_l3_csum(udp.pkt.get(), &valid));
    EXPECT_TRUE(valid);

    // A TCP segment: fixing writes the checksum that the host's own helper computes.
    Bytes frame = ipv4_frame("10.0.0.1", "10.0.0.2", IP_PROTO_TCP, 1000, 2000);
    // Copied first, because the fix further down writes into the attached frame.
    Bytes reference = frame;
    net_checksum_calculate(reference.data(), reference.size(), CSUM_TCP);
    Parsed tcp(frame);
    EXPECT_TRUE(net_rx_pkt_validate_l4_csum(tcp.pkt.get(), &valid));
    EXPECT_FALSE(valid);
    ASSERT_TRUE(net_rx_pkt_fix_l4_csum(tcp.pkt.get()));
    EXPECT_EQ(tcp.frame, reference);
    EXPECT_TRUE(net_rx_pkt_validate_l4_csum(tcp.pkt.get(), &valid));
    EXPECT_TRUE(valid);
    // Byte 50 is the upper half of the TCP checksum, 16 bytes into the header at 34. The packet
    // sees the change without being attached again.
    tcp.frame[14 + 20 + 16] ^= 1;
    EXPECT_TRUE(net_rx_pkt_validate_l4_csum(tcp.pkt.get(), &valid));
    EXPECT_FALSE(valid);

    // A later fragment still names its protocol, but its checksum cannot be checked.
    Parsed fragment(ipv4_frame("10.0.0.1", "10.0.0.2", IP_PROTO_UDP, 1, 2, 0x0010));
    bool ip4, ip6, is_udp, is_tcp;
    net_rx_pkt_get_protocols(fragment.pkt.get(), &ip4, &ip6, &is_udp, &is_tcp);
    // The fragment field 0x0010 is an offset of 16 * 8 = 128 bytes, so what follows the IP header
    // is data from the middle of the datagram and not a UDP header.
    EXPECT_TRUE(ip4 && is_udp);
    EXPECT_TRUE(net_rx_pkt_get_ip4_info(fragment.pkt.get())->fragment);
    EXPECT_FALSE(net_rx_pkt_validate_l4_csum(fragment.pkt.get(), &valid));
    EXPECT_FALSE(net_rx_pkt_fix_l4_csum(fragment.pkt.get()));
}

TEST(NetRxPkt, ShortAndForeignFramesParseAsNothing) {
    // From an empty frame to 33 bytes, one short of a complete Ethernet and IPv4 header. The ip4
    // flag is deliberately not part of the check.
    for (size_t length : {0, 10, 14, 20, 33}) {
        Bytes f = ipv4_frame("10.0.0.1", "10.0.0.2", IP_PROTO_TCP, 1, 2);
        f.resize(length);
        Parsed p(f);
        bool ip4, ip6, udp, tcp;
        net_rx_pkt_get_protocols(p.pkt.get(), &ip4, &ip6, &udp, &tcp);
        EXPECT_FALSE(tcp || udp || ip6) << length;
    }
}

TEST(NetRxPkt, SetProtocolsLeavesTheAttachedFrame) {
    Parsed p(ipv4_frame("10.0.0.1", "10.0.0.2", IP_PROTO_UDP, 1, 2));
    const Bytes other = ipv6_frame("fe80::1", "fe80::2", IP_PROTO_TCP, 3, 4);
    net_rx_pkt_set_protocols(p.pkt.get(), other);
    bool ip4, ip6, udp, tcp;
    net_rx_pkt_get_protocols(p.pkt.get(), &ip4, &ip6, &udp, &tcp);
    EXPECT_TRUE(ip6 && tcp && !ip4 && !udp);
    // Offsets now describe the other frame: 14 + 40 = 54. The attached frame is only 14 + 20 + 8 +
    // 11 = 53 bytes long, so they must not be applied to it.
    EXPECT_EQ(net_rx_pkt_get_l4_hdr_offset(p.pkt.get()), 54u);
    const auto iov = net_rx_pkt_get_iovec(p.pkt.get());
    ASSERT_EQ(iov.size(), 1u);
    EXPECT_EQ(iov[0].iov_base, p.frame.data());
    EXPECT_EQ(net_rx_pkt_get_total_len(p.pkt.get()), p.frame.size());
}

}  // namespace
}  // namespace zova
