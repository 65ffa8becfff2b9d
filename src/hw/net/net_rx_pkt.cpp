// The receive packet parser.

#include "hw/net/net_rx_pkt.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/iovec.h"

namespace zova {

// Presents a received Ethernet frame, scattered over several buffers, as one packet that can be
// classified, checksummed and hashed. Attaching comes first: it may replace a VLAN-tagged header
// with a rebuilt one, lists the remaining pieces in a vector and parses the result into protocol
// flags, header details and offsets. The later calls work from that cached state, so they describe
// the most recent parse, and the caller's buffers must outlive their use. The checksum calls
// report whether the check applied separately from its outcome, and the correction writes into the
// attached buffers themselves.
ZOVA_TRACE_EVENT(
    net_rx_pkt_parsed,
    "RX packet parsed: ip4: %d, ip6: %d, udp: %d, tcp: %d, l3 offset: %zu, l4 offset: %zu, l5 offset: %zu");
ZOVA_TRACE_EVENT(net_rx_pkt_l4_csum_calc_entry, "Starting L4 checksum calculation");
ZOVA_TRACE_EVENT(net_rx_pkt_l4_csum_calc_ip4_udp, "Calculating L4 checksum for IPv4 UDP");
ZOVA_TRACE_EVENT(net_rx_pkt_l4_csum_calc_ip4_tcp, "Calculating L4 checksum for IPv4 TCP");
ZOVA_TRACE_EVENT(net_rx_pkt_l4_csum_calc_ip6_udp, "Calculating L4 checksum for IPv6 UDP");
ZOVA_TRACE_EVENT(net_rx_pkt_l4_csum_calc_ip6_tcp, "Calculating L4 checksum for IPv6 TCP");
ZOVA_TRACE_EVENT(net_rx_pkt_l4_csum_calc_ph_csum, "Pseudo-header: checksum counter %u, length %u");
ZOVA_TRACE_EVENT(net_rx_pkt_l4_csum_calc_csum, "L4 Checksum: length %zu, offset %zu, checksum 0x%X");
ZOVA_TRACE_EVENT(net_rx_pkt_l3_csum_validate_entry, "Starting L3 checksum validation");
ZOVA_TRACE_EVENT(net_rx_pkt_l3_csum_validate_not_ip4, "Not an IP4 packet");
ZOVA_TRACE_EVENT(net_rx_pkt_l3_csum_validate_csum, "L3 checksum, offset %zu, checksum %u, valid: %d");
ZOVA_TRACE_EVENT(net_rx_pkt_l4_csum_validate_entry, "Starting L4 checksum validation");
ZOVA_TRACE_EVENT(net_rx_pkt_l4_csum_validate_not_xxp, "Not a TCP/UDP packet");
ZOVA_TRACE_EVENT(net_rx_pkt_l4_csum_validate_udp_with_no_checksum, "UDP packet without checksum");
ZOVA_TRACE_EVENT(net_rx_pkt_l4_csum_validate_ip4_fragment, "IP4 fragment");
ZOVA_TRACE_EVENT(net_rx_pkt_l4_csum_validate_csum, "L4 checksum valid: %d");
ZOVA_TRACE_EVENT(net_rx_pkt_l4_csum_fix_entry, "Starting L4 checksum correction");
ZOVA_TRACE_EVENT(net_rx_pkt_l4_csum_fix_tcp, "L4 checksum correction for TCP, checksum offset %zu");
ZOVA_TRACE_EVENT(net_rx_pkt_l4_csum_fix_udp, "L4 checksum correction for UDP, checksum offset %zu");
ZOVA_TRACE_EVENT(net_rx_pkt_l4_csum_fix_not_xxp, "Not a TCP/UDP packet");
ZOVA_TRACE_EVENT(net_rx_pkt_l4_csum_fix_ip4_fragment, "IP4 fragment");
ZOVA_TRACE_EVENT(net_rx_pkt_l4_csum_fix_udp_with_no_checksum, "UDP packet without checksum");
ZOVA_TRACE_EVENT(net_rx_pkt_l4_csum_fix_csum, "L4 checksum offset %zu, checksum 0x%X");
ZOVA_TRACE_EVENT(net_rx_pkt_rss_ip4, "Calculating IPv4 RSS hash");
ZOVA_TRACE_EVENT(net_rx_pkt_rss_ip4_tcp, "Calculating IPv4/TCP RSS hash");
ZOVA_TRACE_EVENT(net_rx_pkt_rss_ip4_udp, "Calculating IPv4/UDP RSS hash");
ZOVA_TRACE_EVENT(net_rx_pkt_rss_ip6_tcp, "Calculating IPv6/TCP RSS hash");
ZOVA_TRACE_EVENT(net_rx_pkt_rss_ip6_udp, "Calculating IPv6/UDP RSS hash");
ZOVA_TRACE_EVENT(net_rx_pkt_rss_ip6, "Calculating IPv6 RSS hash");
ZOVA_TRACE_EVENT(net_rx_pkt_rss_ip6_ex, "Calculating IPv6/EX RSS hash");
ZOVA_TRACE_EVENT(net_rx_pkt_rss_ip6_ex_tcp, "Calculating IPv6/EX/TCP RSS hash");
ZOVA_TRACE_EVENT(net_rx_pkt_rss_ip6_ex_udp, "Calculating IPv6/EX/UDP RSS hash");
ZOVA_TRACE_EVENT(net_rx_pkt_rss_hash, "RSS hash for %zu bytes: 0x%X");
ZOVA_TRACE_EVENT(net_rx_pkt_rss_add_chunk, "Add RSS chunk %p, %zu bytes, RSS input offset %zu bytes");

// State for one packet at a time, reused across attaches. The vector may point into ehdr_buf, so
// copying or moving the object would leave the new vector pointing at the old object's header.
struct NetRxPkt {
    virtio_net_hdr virt_hdr;
    // Holds the rebuilt Ethernet header when a tag was stripped, with room for one VLAN header
    // left in it.
    uint8_t ehdr_buf[ETH_HLEN + VLAN_HLEN]{};
    std::vector<iovec> vec;  ///< Its size is the capacity.
    // Entries in use, which can be fewer than vec.size() after a larger packet; entries beyond
    // this are stale.
    uint16_t vec_len = 0;
    uint32_t tot_len = 0;
    uint16_t tci = 0;
    // Zero means that no tag was stripped, and net_rx_pkt_is_vlan_stripped relies on that.
    size_t ehdr_buf_len = 0;
    bool has_virt_hdr = false;
    // Set by the caller through net_rx_pkt_set_packet_type; neither attaching nor parsing updates
    // it.
    EthPktType packet_type = ETH_PKT_UCAST;
    bool isip4 = false;
    bool isip6 = false;
    bool isudp = false;
    bool istcp = false;
    // The three offsets count from the start of the parsed data, so after stripping they are
    // positions in the packet without its tag, not in the caller's original buffers.
    size_t l3hdr_off = 0;
    size_t l4hdr_off = 0;
    size_t l5hdr_off = 0;
    EthIp6HdrInfo ip6hdr_info;
    EthIp4HdrInfo ip4hdr_info;
    EthL4HdrInfo l4hdr_info;
};

namespace {

// Limits the view to the live entries, as the vector keeps its larger size from earlier packets.
std::span<const iovec> attached(const NetRxPkt* pkt) { return {pkt->vec.data(), pkt->vec_len}; }

void parse(NetRxPkt* pkt, std::span<const iovec> iov) {
    eth_get_protocols(iov, &pkt->isip4, &pkt->isip6, &pkt->isudp, &pkt->istcp, &pkt->l3hdr_off, &pkt->l4hdr_off,
                      &pkt->l5hdr_off, &pkt->ip6hdr_info, &pkt->ip4hdr_info, &pkt->l4hdr_info);
    trace_net_rx_pkt_parsed(pkt->isip4, pkt->isip6, pkt->isudp, pkt->istcp, pkt->l3hdr_off, pkt->l4hdr_off,
                            pkt->l5hdr_off);
}

// Rebuilds the vector as the optional stripped header followed by everything in iov from ploff on,
// then parses it. Only descriptors are stored, not frame bytes. With a 14-byte rebuilt header and
// ploff 18, a 1518-byte frame leaves 1500 bytes of payload and tot_len becomes 1514.
void pull_data(NetRxPkt* pkt, std::span<const iovec> iov, size_t ploff) {
    const size_t total = iov_total_length(iov);
    // A start offset at or past the end gives an empty payload instead of wrapping the unsigned
    // subtraction.
    const size_t payload = total > ploff ? total - ploff : 0;
    const size_t needed = iov.size() + (pkt->ehdr_buf_len ? 1 : 0);
    // The vector only grows, so a run of similar packets needs no new allocation. Old entries need
    // not be kept because all live ones are rewritten below.
    if (pkt->vec.size() < needed) {
        pkt->vec.assign(needed, iovec{});
    }
    size_t used = 0;
    if (pkt->ehdr_buf_len) {
        pkt->vec[0] = {pkt->ehdr_buf, pkt->ehdr_buf_len};
        used = 1;
    }
    used += iov_copy(std::span(pkt->vec).subspan(used), iov, ploff, payload);
    pkt->vec_len = uint16_t(used);
    pkt->tot_len = uint32_t(payload + pkt->ehdr_buf_len);
    // Parsing must wait until vec_len is set, because attached() takes its length from it.
    parse(pkt, attached(pkt));
}

// Chooses where the payload starts. With a stripped header it starts at ploff, past the original
// header and tag; otherwise the frame is taken whole from offset. Clearing tci in that case keeps
// the tag of an earlier packet from showing through.
void attach(NetRxPkt* pkt, std::span<const iovec> iov, size_t offset, size_t stripped, size_t ploff, uint16_t tci) {
    pkt->ehdr_buf_len = stripped;
    pkt->tci = stripped ? tci : 0;
    pull_data(pkt, iov, stripped ? ploff : offset);
}

// The IP details are consulted only for the version that the last parse found, since the other
// structure need not describe this packet.
bool is_fragment(const NetRxPkt* pkt) {
    return (pkt->isip4 && pkt->ip4hdr_info.fragment) || (pkt->isip6 && pkt->ip6hdr_info.fragment);
}

// The Toeplitz hash: every set input bit adds the 32 key bits that start at its position.
uint32_t toeplitz_hash(std::span<const uint8_t> input, const uint8_t* key) {
    // The window starts as key bits 0 to 31 and slides one bit per input bit. An input of 0x80
    // followed by zeros therefore hashes to the first 32 key bits, and 0x40 to key bits 1 to 32.
    uint32_t window = load_be<uint32_t>(key);
    uint32_t result = 0;
    for (size_t i = 0; i < input.size(); i++) {
        for (int bit = 7; bit >= 0; bit--) {
            if ((input[i] >> bit) & 1) {
                result ^= window;
            }
            // The incoming bit lies 32 positions ahead of the current one, so the key must be four
            // bytes longer than the input: 40 bytes for the longest input of 36.
            window = (window << 1) | ((key[i + 4] >> bit) & 1);
        }
    }
    return result;
}

// Gathers the hash input in order. The 36 bytes fit the largest layout exactly, two 16-byte IPv6
// addresses and two 2-byte ports; add() does no bounds check, so a new hash type with more fields
// needs a larger array.
struct RssInput {
    uint8_t bytes[36]{};
    size_t length = 0;

    void add(const uint8_t* chunk, size_t size) {
        trace_net_rx_pkt_rss_add_chunk(static_cast<const void*>(chunk), size, length);
        memcpy(bytes + length, chunk, size);
        length += size;
    }
};

// Length of the transport header plus its data, as the pseudo-header needs it. It comes from the
// packet's own headers rather than tot_len, which may include Ethernet padding.
uint16_t l4_length(NetRxPkt* pkt) {
    if (pkt->isudp) {
        return load_be<uint16_t>(pkt->l4hdr_info.hdr + 4);
    }
    if (pkt->isip4) {
        const uint8_t* ip = pkt->ip4hdr_info.ip4_hdr;
        // The low nibble counts 32-bit words: a value of 5 gives 20 bytes, so a total length of 60
        // leaves 40 for TCP.
        const unsigned ihl = (ip[0] & 0xf) * 4u;
        return uint16_t(load_be<uint16_t>(ip + 2) - ihl);
    }
    // The IPv6 payload length includes extension headers but not the fixed 40 bytes. With L3 at 14
    // and L4 at 62, the extensions take 8 bytes, and a payload length of 28 leaves 20.
    const size_t extensions = pkt->l4hdr_off - pkt->l3hdr_off - 40;
    return uint16_t(load_be<uint16_t>(pkt->ip6hdr_info.ip6_hdr + 4) - extensions);
}

// Sums the pseudo-header and the transport segment, including whatever the checksum field holds
// now. Validation leaves the received value there, while correction zeroes it first. The caller
// must already have established that the packet is TCP or UDP, because anything not marked UDP is
// treated as TCP.
uint16_t calc_l4_csum(NetRxPkt* pkt) {
    trace_net_rx_pkt_l4_csum_calc_entry();
    const uint16_t length = l4_length(pkt);
    uint32_t counter = 0;
    uint32_t sum = 0;
    if (pkt->isip4) {
        if (pkt->isudp) {
            trace_net_rx_pkt_l4_csum_calc_ip4_udp();
        } else {
            trace_net_rx_pkt_l4_csum_calc_ip4_tcp();
        }
        sum = eth_calc_ip4_pseudo_hdr_csum(pkt->ip4hdr_info.ip4_hdr, length, &counter);
    } else {
        if (pkt->isudp) {
            trace_net_rx_pkt_l4_csum_calc_ip6_udp();
        } else {
            trace_net_rx_pkt_l4_csum_calc_ip6_tcp();
        }
        sum = eth_calc_ip6_pseudo_hdr_csum(pkt->ip6hdr_info.ip6_hdr, length, pkt->ip6hdr_info.l4proto, &counter);
    }
    trace_net_rx_pkt_l4_csum_calc_ph_csum(counter, length);
    // The counter filled in by the pseudo-header step is handed on so that the segment's sum
    // continues from it.
    sum += net_checksum_add_iov(attached(pkt), pkt->l4hdr_off, length, counter);
    uint16_t csum = net_checksum_finish(sum);
    // In UDP a zero field means that no checksum was sent, so a computed zero is replaced by
    // 0xffff, its equal in ones' complement arithmetic. The same replacement is made for TCP.
    if (csum == 0) {
        csum = 0xffff;
    }
    trace_net_rx_pkt_l4_csum_calc_csum(size_t(length), pkt->l4hdr_off, csum);
    return csum;
}

// Bytes 6 and 7 of the UDP header are the checksum. The isudp test comes first so that TCP header
// bytes are never read as one.
bool udp_without_checksum(const NetRxPkt* pkt) { return pkt->isudp && load_be<uint16_t>(pkt->l4hdr_info.hdr + 6) == 0; }

}  // namespace

// Defined here because NetRxPkt is a complete type only in this file, and deleting it elsewhere
// would skip the vector's destructor.
void NetRxPktDeleter::operator()(NetRxPkt* pkt) const { delete pkt; }

void net_rx_pkt_init(NetRxPktPtr* pkt, bool has_virt_hdr) {
    *pkt = NetRxPktPtr(new NetRxPkt);
    (*pkt)->has_virt_hdr = has_virt_hdr;
}

// For a raw pointer that no NetRxPktPtr still owns; otherwise the packet would be deleted twice.
void net_rx_pkt_uninit(NetRxPkt* pkt) { delete pkt; }

// The strip helper writes the rebuilt header into ehdr_buf and returns its length. A return of
// zero sends attach() down the unstripped path, where the initial ploff and tci no longer matter.
void net_rx_pkt_attach_iovec(NetRxPkt* pkt, std::span<const iovec> iov, uint16_t offset, bool strip_vlan) {
    assert(pkt);
    size_t ploff = offset;
    uint16_t tci = 0;
    const size_t stripped = strip_vlan ? eth_strip_vlan(iov, offset, pkt->ehdr_buf, &ploff, &tci) : 0;
    attach(pkt, iov, offset, stripped, ploff, tci);
}

// Like net_rx_pkt_attach_iovec, except that the caller's vet is passed on to the strip helper.
void net_rx_pkt_attach_iovec_ex(NetRxPkt* pkt, std::span<const iovec> iov, uint16_t offset, bool strip_vlan,
                                uint16_t vet) {
    assert(pkt);
    size_t ploff = offset;
    uint16_t tci = 0;
    const size_t stripped = strip_vlan ? eth_strip_vlan_ex(iov, offset, vet, pkt->ehdr_buf, &ploff, &tci) : 0;
    attach(pkt, iov, offset, stripped, ploff, tci);
}

// Parses a contiguous frame without attaching it. The flags and offsets change but the vector does
// not, so checksum calls made afterwards apply these offsets to whatever was attached before.
void net_rx_pkt_set_protocols(NetRxPkt* pkt, std::span<const uint8_t> frame) {
    assert(pkt);
    const iovec iov{const_cast<uint8_t*>(frame.data()), frame.size()};
    parse(pkt, {&iov, 1});
}

void net_rx_pkt_get_protocols(NetRxPkt* pkt, bool* isip4, bool* isip6, bool* isudp, bool* istcp) {
    assert(pkt);
    *isip4 = pkt->isip4;
    *isip6 = pkt->isip6;
    *isudp = pkt->isudp;
    *istcp = pkt->istcp;
}

size_t net_rx_pkt_get_l3_hdr_offset(NetRxPkt* pkt) { return pkt->l3hdr_off; }
size_t net_rx_pkt_get_l4_hdr_offset(NetRxPkt* pkt) { return pkt->l4hdr_off; }
size_t net_rx_pkt_get_l5_hdr_offset(NetRxPkt* pkt) { return pkt->l5hdr_off; }
EthIp4HdrInfo* net_rx_pkt_get_ip4_info(NetRxPkt* pkt) { return &pkt->ip4hdr_info; }
EthIp6HdrInfo* net_rx_pkt_get_ip6_info(NetRxPkt* pkt) { return &pkt->ip6hdr_info; }
EthL4HdrInfo* net_rx_pkt_get_l4_info(NetRxPkt* pkt) { return &pkt->l4hdr_info; }

// Builds the input for the chosen type and hashes it. The caller must pick a type that matches the
// parsed protocols, as the assertions demand. For ip4_tcp the input is 12 bytes: 8 of addresses,
// then 4 of ports.
uint32_t net_rx_pkt_calc_rss_hash(NetRxPkt* pkt, NetRxPktRssType type, const uint8_t* key) {
    assert(pkt);
    RssInput input;
    const uint8_t* ip4 = pkt->ip4hdr_info.ip4_hdr;
    const uint8_t* ip6 = pkt->ip6hdr_info.ip6_hdr;
    const uint8_t* l4 = pkt->l4hdr_info.hdr;
    // Source and destination sit at bytes 8 and 24 of the IPv6 header. The extended types prefer
    // the addresses found in extension headers, each falling back on its own to the fixed header
    // when it is not valid.
    auto ip6_addresses = [&](bool extended) {
        const auto& info = pkt->ip6hdr_info;
        input.add(extended && info.rss_ex_src_valid ? info.rss_ex_src : ip6 + 8, 16);
        input.add(extended && info.rss_ex_dst_valid ? info.rss_ex_dst : ip6 + 24, 16);
    };
    // TCP and UDP both begin with the source and destination ports, so one helper serves both. The
    // bytes stay in network order, as the hash expects.
    auto ports = [&] {
        input.add(l4, 2);
        input.add(l4 + 2, 2);
    };
    switch (type) {
    case NetRxPktRssType::ip4:
        assert(pkt->isip4);
        trace_net_rx_pkt_rss_ip4();
        // The IPv4 source and destination addresses are adjacent at bytes 12 to 19, so one chunk
        // covers both.
        input.add(ip4 + 12, 8);
        break;
    case NetRxPktRssType::ip4_tcp:
        assert(pkt->isip4 && pkt->istcp);
        trace_net_rx_pkt_rss_ip4_tcp();
        input.add(ip4 + 12, 8);
        ports();
        break;
    case NetRxPktRssType::ip4_udp:
        assert(pkt->isip4 && pkt->isudp);
        trace_net_rx_pkt_rss_ip4_udp();
        input.add(ip4 + 12, 8);
        ports();
        break;
    case NetRxPktRssType::ip6:
        assert(pkt->isip6);
        trace_net_rx_pkt_rss_ip6();
        ip6_addresses(false);
        break;
    case NetRxPktRssType::ip6_tcp:
        assert(pkt->isip6 && pkt->istcp);
        trace_net_rx_pkt_rss_ip6_tcp();
        ip6_addresses(false);
        ports();
        break;
    case NetRxPktRssType::ip6_udp:
        assert(pkt->isip6 && pkt->isudp);
        trace_net_rx_pkt_rss_ip6_udp();
        ip6_addresses(false);
        ports();
        break;
    case NetRxPktRssType::ip6_ex:
        assert(pkt->isip6);
        trace_net_rx_pkt_rss_ip6_ex();
        ip6_addresses(true);
        break;
    case NetRxPktRssType::ip6_ex_tcp:
        assert(pkt->isip6 && pkt->istcp);
        trace_net_rx_pkt_rss_ip6_ex_tcp();
        ip6_addresses(true);
        ports();
        break;
    case NetRxPktRssType::ip6_ex_udp:
        assert(pkt->isip6 && pkt->isudp);
        trace_net_rx_pkt_rss_ip6_ex_udp();
        ip6_addresses(true);
        ports();
        break;
    // Where assertions are compiled out, the input stays empty and the hash is zero.
    default: assert(!"unknown RSS hash type");
    }
    const uint32_t hash = toeplitz_hash({input.bytes, input.length}, key);
    trace_net_rx_pkt_rss_hash(input.length, hash);
    return hash;
}

// Other packets give 0, which an IPv4 packet may also carry, so the result alone does not tell
// them apart.
uint16_t net_rx_pkt_get_ip_id(NetRxPkt* pkt) {
    return pkt->isip4 ? load_be<uint16_t>(pkt->ip4hdr_info.ip4_hdr + 4) : 0;
}

// Byte 13 of the TCP header holds the flags, and 0x10 is ACK.
bool net_rx_pkt_is_tcp_ack(NetRxPkt* pkt) { return pkt->istcp && (pkt->l4hdr_info.hdr[13] & 0x10); }

bool net_rx_pkt_has_tcp_data(NetRxPkt* pkt) { return pkt->istcp && pkt->l4hdr_info.has_tcp_data; }

// Returns false without touching *valid when the packet is not IPv4, so callers must test the
// result before reading it.
bool net_rx_pkt_validate_l3_csum(NetRxPkt* pkt, bool* valid) {
    assert(pkt);
    trace_net_rx_pkt_l3_csum_validate_entry();
    if (!pkt->isip4) {
        trace_net_rx_pkt_l3_csum_validate_not_ip4();
        return false;
    }
    // The header length comes from the parsed offsets, options included: L3 at 14 and L4 at 34
    // give 20 bytes. An L4 offset that is not beyond L3 gives zero instead of a huge unsigned
    // length.
    const size_t length = pkt->l4hdr_off > pkt->l3hdr_off ? pkt->l4hdr_off - pkt->l3hdr_off : 0;
    const uint32_t sum = net_checksum_add_iov(attached(pkt), pkt->l3hdr_off, length, 0);
    const uint16_t csum = net_checksum_finish(sum);
    *valid = csum == 0;
    trace_net_rx_pkt_l3_csum_validate_csum(pkt->l3hdr_off, csum, *valid);
    return true;
}

// Returns false, leaving *valid alone, when there is nothing to check: another protocol, UDP sent
// without a checksum, or a fragment. True means only that the check ran; *valid holds the verdict.
bool net_rx_pkt_validate_l4_csum(NetRxPkt* pkt, bool* valid) {
    assert(pkt);
    trace_net_rx_pkt_l4_csum_validate_entry();
    if (!pkt->istcp && !pkt->isudp) {
        trace_net_rx_pkt_l4_csum_validate_not_xxp();
        return false;
    }
    if (udp_without_checksum(pkt)) {
        trace_net_rx_pkt_l4_csum_validate_udp_with_no_checksum();
        return false;
    }
    // The checksum covers the whole datagram, so a single fragment cannot confirm it.
    if (is_fragment(pkt)) {
        trace_net_rx_pkt_l4_csum_validate_ip4_fragment();
        return false;
    }
    const uint16_t csum = calc_l4_csum(pkt);
    *valid = csum == 0 || csum == 0xffff;
    trace_net_rx_pkt_l4_csum_validate_csum(*valid);
    return true;
}

// Computes the TCP or UDP checksum and stores it in the packet. The write goes through the vector
// into the buffers it describes, so their owner sees the change. False means that the packet was
// left as it was.
bool net_rx_pkt_fix_l4_csum(NetRxPkt* pkt) {
    assert(pkt);
    trace_net_rx_pkt_l4_csum_fix_entry();
    size_t offset = 0;
    if (pkt->istcp) {
        // The checksum field lies 16 bytes into the TCP header, and 6 bytes into the UDP header
        // below.
        offset = pkt->l4hdr_off + 16;
        trace_net_rx_pkt_l4_csum_fix_tcp(offset);
    } else if (pkt->isudp) {
        if (udp_without_checksum(pkt)) {
            trace_net_rx_pkt_l4_csum_fix_udp_with_no_checksum();
            return false;
        }
        offset = pkt->l4hdr_off + 6;
        trace_net_rx_pkt_l4_csum_fix_udp(offset);
    } else {
        trace_net_rx_pkt_l4_csum_fix_not_xxp();
        return false;
    }
    if (is_fragment(pkt)) {
        trace_net_rx_pkt_l4_csum_fix_ip4_fragment();
        return false;
    }
    uint8_t field[2]{};
    // The field must be zero while the sum is taken, or the old checksum would be counted into the
    // new one. The UDP test above has to come before this, since a zeroed field looks like a
    // packet without a checksum.
    iov_from_buf_full(attached(pkt), offset, field, sizeof field);
    const uint16_t csum = calc_l4_csum(pkt);
    store_be<uint16_t>(field, csum);
    iov_from_buf_full(attached(pkt), offset, field, sizeof field);
    trace_net_rx_pkt_l4_csum_fix_csum(offset, csum);
    return true;
}

// The view points into the packet's own vector, so the next attach can invalidate or rewrite it.
std::span<const iovec> net_rx_pkt_get_iovec(NetRxPkt* pkt) { return attached(pkt); }
uint16_t net_rx_pkt_get_iovec_len(NetRxPkt* pkt) { return pkt->vec_len; }
uint32_t net_rx_pkt_get_total_len(NetRxPkt* pkt) { return pkt->tot_len; }
bool net_rx_pkt_is_vlan_stripped(NetRxPkt* pkt) { return pkt->ehdr_buf_len != 0; }
uint16_t net_rx_pkt_get_vlan_tag(NetRxPkt* pkt) { return pkt->tci; }
void net_rx_pkt_set_packet_type(NetRxPkt* pkt, EthPktType type) { pkt->packet_type = type; }
EthPktType net_rx_pkt_get_packet_type(NetRxPkt* pkt) { return pkt->packet_type; }
// Reports the choice made at init; storing a header through the setters below does not change it.
bool net_rx_pkt_has_virt_hdr(NetRxPkt* pkt) { return pkt->has_virt_hdr; }
virtio_net_hdr* net_rx_pkt_get_vhdr(NetRxPkt* pkt) { return &pkt->virt_hdr; }
void net_rx_pkt_set_vhdr(NetRxPkt* pkt, const virtio_net_hdr* vhdr) { pkt->virt_hdr = *vhdr; }

// Reads the header from the very start of iov, which must cover all of it.
void net_rx_pkt_set_vhdr_iovec(NetRxPkt* pkt, std::span<const iovec> iov) {
    iov_to_buf_full(iov, 0, &pkt->virt_hdr, sizeof pkt->virt_hdr);
}

void net_rx_pkt_dump(NetRxPkt* pkt) { assert(pkt); }

}  // namespace zova
