// The transmit packet builder: header copies, offload description, software checksum, IPv4 fragmentation and
// TCP segmentation over IPv6.

#include "hw/net/net_tx_pkt.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <vector>

#include "base/util/byte_order.h"
#include "base/util/iovec.h"
#include "host/net/eth.h"
#include "host/net/net.h"
#include "hw/pci/pci.h"
#include "machine/memory/address_space.h"

namespace zova {

namespace {

// Fixed positions in the send vector.
enum : size_t { VHDR_FRAG = 0, L2HDR_FRAG = 1, L3HDR_FRAG = 2, PL_START_FRAG = 3 };

/// Destination and source addresses and two tags.
constexpr size_t MAX_L2_HDR = ETH_HLEN + 2 * VLAN_HLEN;
constexpr size_t MAX_L3_HDR = 65535;
constexpr size_t IP4_HDR_LEN = 20;
constexpr size_t TCP_HDR_LEN = 20;
constexpr size_t MAX_TCP_HDR_LEN = 60;
constexpr size_t UDP_HDR_LEN = 8;
constexpr size_t IP6_HDR_LEN = 40;
constexpr uint8_t TCP_FLAG_FIN = 0x01, TCP_FLAG_PSH = 0x08, TCP_FLAG_CWR = 0x80;
constexpr size_t MAX_IP_DATAGRAM = 65535;
/// The elements of one software fragment: two headers and the payload slices.
constexpr size_t MAX_FRAGMENT_ELEMENTS = 64;

}  // namespace

struct NetTxPkt {
    PCIDevice* owner = nullptr;
    virtio_net_hdr virt_hdr;
    bool has_virt_hdr = false;
    std::vector<iovec> raw;  ///< Its size is max_raw_frags.
    uint32_t raw_frags = 0;
    uint32_t max_raw_frags = 0;
    std::vector<iovec> vec;  ///< max_payload_frags + 4 elements: the L4 header copy may take one more.
    std::array<uint8_t, MAX_L2_HDR> l2_hdr{};
    std::vector<uint8_t> l3_hdr = std::vector<uint8_t>(MAX_L3_HDR);
    /// The L4 header, copied out of the payload once a checksum must be written into it.
    std::array<uint8_t, MAX_TCP_HDR_LEN> l4_hdr{};
    bool l4_private = false;
    uint32_t payload_len = 0;
    uint32_t payload_frags = 0;
    uint32_t max_payload_frags = 0;
    uint16_t hdr_len = 0;
    EthPktType packet_type = ETH_PKT_UCAST;
    uint8_t l4proto = 0;
    bool is_loopback = false;
};

namespace {

std::span<const iovec> raw_pieces(const NetTxPkt* pkt) { return {pkt->raw.data(), pkt->raw_frags}; }

std::span<iovec> payload(NetTxPkt* pkt) { return {pkt->vec.data() + PL_START_FRAG, pkt->payload_frags}; }

/// The L2 and L3 headers and the payload, as they go out.
std::span<const iovec> frame_without_vhdr(NetTxPkt* pkt) {
    return {pkt->vec.data() + L2HDR_FRAG, pkt->payload_frags + 2};
}

size_t l2_len(const NetTxPkt* pkt) { return pkt->vec[L2HDR_FRAG].iov_len; }
size_t l3_len(const NetTxPkt* pkt) { return pkt->vec[L3HDR_FRAG].iov_len; }

uint16_t l3_proto(NetTxPkt* pkt) { return eth_get_l3_proto({&pkt->vec[L2HDR_FRAG], 1}, pkt->vec[L2HDR_FRAG].iov_len); }

uint32_t fold(uint32_t sum) {
    while (sum >> 16) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return sum;
}

size_t l2_header_length(const uint8_t* header) {
    switch (load_be<uint16_t>(header + 12)) {
    case ETH_P_VLAN: return ETH_HLEN + VLAN_HLEN;
    case ETH_P_DVLAN:
        return load_be<uint16_t>(header + 16) == ETH_P_VLAN ? ETH_HLEN + 2 * VLAN_HLEN : ETH_HLEN + VLAN_HLEN;
    default: return ETH_HLEN;
    }
}

bool parse_l3_header(NetTxPkt* pkt, size_t l2_length) {
    iovec* l3 = &pkt->vec[L3HDR_FRAG];
    l3->iov_len = 0;
    const uint16_t proto = load_be<uint16_t>(pkt->l2_hdr.data() + l2_length - 2);
    uint8_t* header = pkt->l3_hdr.data();
    switch (proto) {
    case ETH_P_IP: {
        if (iov_to_buf_full(raw_pieces(pkt), l2_length, header, IP4_HDR_LEN) < IP4_HDR_LEN) {
            return false;
        }
        const size_t length = size_t(header[0] & 0xf) * 4;
        if (length < IP4_HDR_LEN) {
            return false;
        }
        pkt->l4proto = header[9];
        if (length > IP4_HDR_LEN) {
            const size_t options = length - IP4_HDR_LEN;
            if (iov_to_buf_full(raw_pieces(pkt), l2_length + IP4_HDR_LEN, header + IP4_HDR_LEN, options) < options) {
                return false;
            }
        }
        l3->iov_len = length;
        return true;
    }
    case ETH_P_IPV6: {
        EthIp6HdrInfo info;
        if (!eth_parse_ipv6_hdr(raw_pieces(pkt), l2_length, &info)) {
            return false;
        }
        pkt->l4proto = info.l4proto;
        if (info.full_hdr_len > MAX_L3_HDR) {
            return false;
        }
        if (iov_to_buf_full(raw_pieces(pkt), l2_length, header, info.full_hdr_len) < info.full_hdr_len) {
            return false;
        }
        l3->iov_len = info.full_hdr_len;
        return true;
    }
    default:
        // Sent as it stands, everything behind the L2 header being payload.
        return true;
    }
}

bool parse_headers(NetTxPkt* pkt) {
    iovec* l2 = &pkt->vec[L2HDR_FRAG];
    const size_t copied = iov_to_buf_full(raw_pieces(pkt), 0, pkt->l2_hdr.data(), MAX_L2_HDR);
    if (copied < ETH_HLEN) {
        l2->iov_len = 0;
        return false;
    }
    const size_t length = l2_header_length(pkt->l2_hdr.data());
    if (copied < length) {
        l2->iov_len = 0;
        pkt->vec[L3HDR_FRAG].iov_len = 0;
        pkt->packet_type = ETH_PKT_UCAST;
        return false;
    }
    l2->iov_len = length;
    pkt->packet_type = get_eth_packet_type(pkt->l2_hdr.data());
    return parse_l3_header(pkt, length);
}

void rebuild_payload(NetTxPkt* pkt) {
    pkt->l4_private = false;
    pkt->hdr_len = uint16_t(l2_len(pkt) + l3_len(pkt));
    pkt->payload_len = uint32_t(iov_total_length(raw_pieces(pkt)) - pkt->hdr_len);
    pkt->payload_frags = uint32_t(iov_copy({pkt->vec.data() + PL_START_FRAG, pkt->max_payload_frags}, raw_pieces(pkt),
                                           pkt->hdr_len, pkt->payload_len));
}

/// The length of the TCP or UDP header at the head of the payload, 0 for another protocol.
size_t l4_header_length(NetTxPkt* pkt) {
    switch (pkt->l4proto) {
    case IP_PROTO_TCP: {
        uint8_t offset = 0;
        iov_to_buf_full(payload(pkt), 12, &offset, 1);
        return std::max<size_t>(TCP_HDR_LEN, size_t(offset >> 4) * 4);
    }
    case IP_PROTO_UDP: return UDP_HDR_LEN;
    default: return 0;
    }
}

/// Puts a copy of the L4 header in place of its bytes at the head of the payload, so that its checksum can be
/// written: the payload is guest memory, mapped for reading only. Returns the copy's length.
size_t private_l4_header(NetTxPkt* pkt) {
    iovec* const first = &pkt->vec[PL_START_FRAG];
    if (pkt->l4_private) {
        return first->iov_len;
    }
    const size_t length = std::min<size_t>(l4_header_length(pkt), pkt->payload_len);
    if (length == 0) {
        return 0;
    }
    iov_to_buf_full(payload(pkt), 0, pkt->l4_hdr.data(), length);
    // The elements behind the header move up by one, the first of them starting where the header ends.
    size_t skip = length;
    size_t k = 0;
    while (k < pkt->payload_frags && skip >= first[k].iov_len) {
        skip -= first[k].iov_len;
        k++;
    }
    const size_t rest = pkt->payload_frags - k;
    std::memmove(first + 1, first + k, rest * sizeof(iovec));
    if (rest > 0) {
        first[1].iov_base = static_cast<uint8_t*>(first[1].iov_base) + skip;
        first[1].iov_len -= skip;
    }
    *first = {pkt->l4_hdr.data(), length};
    pkt->payload_frags = uint32_t(rest + 1);
    pkt->l4_private = true;
    return length;
}

void deliver(NetTxPkt* pkt, NetClientState* nc, std::span<const iovec> frame) {
    if (pkt->is_loopback) {
        zova_receive_packet_iov(nc, frame);
    } else {
        zova_sendv_packet(nc, frame);
    }
}

/// The TCP or UDP checksum that the peer would have computed.
void do_sw_csum(NetTxPkt* pkt) {
    private_l4_header(pkt);
    const std::span<const iovec> frame = frame_without_vhdr(pkt);
    const size_t field = size_t(pkt->virt_hdr.csum_start) + pkt->virt_hdr.csum_offset;
    const uint16_t zero = 0;
    iov_from_buf_full(frame, field, &zero, sizeof zero);

    uint32_t sum = 0;
    uint32_t counted = 0;
    const uint8_t* l3 = pkt->l3_hdr.data();
    switch (l3_proto(pkt)) {
    case ETH_P_IP: sum = eth_calc_ip4_pseudo_hdr_csum(l3, uint16_t(pkt->payload_len), &counted); break;
    case ETH_P_IPV6: sum = eth_calc_ip6_pseudo_hdr_csum(l3, uint16_t(pkt->payload_len), pkt->l4proto, &counted); break;
    default: break;
    }
    sum += net_checksum_add_iov(frame, pkt->virt_hdr.csum_start, pkt->payload_len, counted);
    uint16_t csum = net_checksum_finish(sum);
    if (csum == 0) {
        csum = 0xffff;  // a computed zero goes out as all ones: zero means no checksum for UDP
    }
    uint8_t be[2];
    store_be<uint16_t>(be, csum);
    iov_from_buf_full(frame, field, be, sizeof be);
}

/// Describes the next fragment's payload from `offset` in `slices`; returns its length. Where the slices run
/// out before the unit is filled, the fragment is cut to a multiple of 8 so that the next offset stays one.
size_t fetch_fragment(NetTxPkt* pkt, size_t offset, size_t unit, std::span<iovec> slices, size_t* count) {
    const std::span<const iovec> source = payload(pkt);
    const size_t wanted = std::min<size_t>(unit, pkt->payload_len - offset);
    *count = iov_copy(slices, source, offset, wanted);
    const size_t got = iov_total_length({slices.data(), *count});
    if (got == wanted || offset + got >= pkt->payload_len) {
        return got;
    }
    const size_t trimmed = got & ~size_t{7};
    *count = iov_copy(slices, source, offset, trimmed);
    return trimmed;
}

bool do_sw_fragmentation(NetTxPkt* pkt, NetClientState* nc) {
    std::array<iovec, MAX_FRAGMENT_ELEMENTS> fragment;
    fragment[0] = pkt->vec[L2HDR_FRAG];
    fragment[1] = pkt->vec[L3HDR_FRAG];
    const bool is_ip4 = l3_proto(pkt) == ETH_P_IP;
    const size_t unit = pkt->virt_hdr.gso_size & ~7u;
    size_t offset = 0;
    size_t length = 0;
    do {
        size_t count = 0;
        length = fetch_fragment(pkt, offset, unit, {fragment.data() + 2, fragment.size() - 2}, &count);
        if (length == 0 && unit != 0 && offset < pkt->payload_len) {
            return false;  // pieces too small to make a fragment of 8 bytes from 62 of them
        }
        const bool more = offset + length < pkt->payload_len;
        if (is_ip4) {
            eth_setup_ip4_fragmentation(pkt->l2_hdr.data(), l2_len(pkt), pkt->l3_hdr.data(), l3_len(pkt), length,
                                        offset, more);
            eth_fix_ip4_checksum(pkt->l3_hdr.data(), l3_len(pkt));
        }
        deliver(pkt, nc, {fragment.data(), count + 2});
        offset += length;
    } while (length != 0 && offset < pkt->payload_len);
    return true;
}

/// Cuts a TCP segmentation request over IPv6 into TCP segments of at most gso_size bytes of data, each with its
/// own IPv6 payload length, sequence number, flags and checksum. IPv6 routers do not fragment, so unlike IPv4 the
/// request cannot go out as fragments of one datagram.
bool do_tcp_segmentation(NetTxPkt* pkt, NetClientState* nc) {
    const size_t header = private_l4_header(pkt);
    if (header < TCP_HDR_LEN || header != l4_header_length(pkt) || l3_len(pkt) < IP6_HDR_LEN) {
        return false;  // a payload shorter than its own TCP header
    }
    const size_t mss = pkt->virt_hdr.gso_size;
    if (mss == 0) {
        return false;
    }
    const size_t data_len = pkt->payload_len - header;
    const std::span<const iovec> data{pkt->vec.data() + PL_START_FRAG + 1, pkt->payload_frags - 1};
    std::array<uint8_t, MAX_TCP_HDR_LEN> tcp;
    std::array<iovec, MAX_FRAGMENT_ELEMENTS> segment;
    segment[0] = pkt->vec[L2HDR_FRAG];
    segment[1] = pkt->vec[L3HDR_FRAG];
    segment[2] = {tcp.data(), header};
    const std::span<iovec> slices{segment.data() + 3, segment.size() - 3};
    uint8_t* const ip6 = pkt->l3_hdr.data();
    const uint32_t sequence = load_be<uint32_t>(pkt->l4_hdr.data() + 4);
    const uint8_t flags = pkt->l4_hdr[13];
    size_t offset = 0;
    do {
        const size_t length = std::min(mss, data_len - offset);
        const size_t count = iov_copy(slices, data, offset, length);
        if (iov_total_length({slices.data(), count}) < length) {
            return false;  // more pieces than one segment can gather
        }
        const bool last = offset + length >= data_len;
        std::memcpy(tcp.data(), pkt->l4_hdr.data(), header);
        store_be<uint32_t>(tcp.data() + 4, sequence + uint32_t(offset));
        // FIN and PSH end the data, CWR goes with its first segment.
        tcp[13] = uint8_t(flags & ~((last ? 0 : TCP_FLAG_FIN | TCP_FLAG_PSH) | (offset ? TCP_FLAG_CWR : 0)));
        store_be<uint16_t>(tcp.data() + 16, 0);
        const size_t l4_length = header + length;
        store_be<uint16_t>(ip6 + 4, uint16_t(l3_len(pkt) - IP6_HDR_LEN + l4_length));
        uint32_t counted = 0;
        uint32_t sum = eth_calc_ip6_pseudo_hdr_csum(ip6, uint16_t(l4_length), IP_PROTO_TCP, &counted);
        sum += net_checksum_add(header, tcp.data());
        sum += net_checksum_add_iov({slices.data(), count}, 0, length, uint32_t(header));
        store_be<uint16_t>(tcp.data() + 16, net_checksum_finish(sum));
        deliver(pkt, nc, {segment.data(), count + 3});
        offset += length;
    } while (offset < data_len);
    return true;
}

bool send_packet(NetTxPkt* pkt, NetClientState* nc) {
    if (!pkt->has_virt_hdr && (pkt->virt_hdr.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM)) {
        do_sw_csum(pkt);
    }
    // A datagram that IP cannot carry, segmented or not.
    if (pkt->virt_hdr.gso_type != VIRTIO_NET_HDR_GSO_NONE && pkt->payload_len > MAX_IP_DATAGRAM - l3_len(pkt)) {
        return false;
    }
    if (pkt->has_virt_hdr || pkt->virt_hdr.gso_type == VIRTIO_NET_HDR_GSO_NONE) {
        if (l3_proto(pkt) == ETH_P_IPV6 && l3_len(pkt) >= 6) {
            uint8_t* field = pkt->l3_hdr.data() + 4;
            if (load_be<uint16_t>(field) == 0 && pkt->payload_len <= MAX_IP_DATAGRAM) {
                store_be<uint16_t>(field, uint16_t(pkt->payload_len));
            }
        }
        deliver(pkt, nc, {pkt->vec.data(), pkt->payload_frags + PL_START_FRAG});
        return true;
    }
    if ((pkt->virt_hdr.gso_type & ~VIRTIO_NET_HDR_GSO_ECN) == VIRTIO_NET_HDR_GSO_TCPV6) {
        return do_tcp_segmentation(pkt, nc);
    }
    return do_sw_fragmentation(pkt, nc);
}

}  // namespace

EthPktType get_eth_packet_type(const uint8_t* destination) {
    static constexpr uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    if (memcmp(destination, broadcast, sizeof broadcast) == 0) {
        return ETH_PKT_BCAST;
    }
    return (destination[0] & 1) ? ETH_PKT_MCAST : ETH_PKT_UCAST;
}

void net_tx_pkt_init(NetTxPkt** pkt, PCIDevice* owner, uint32_t max_frags, bool has_virt_hdr) {
    auto* p = new NetTxPkt;
    p->owner = owner;
    p->has_virt_hdr = has_virt_hdr;
    p->max_raw_frags = max_frags;
    p->raw.resize(max_frags);
    p->max_payload_frags = max_frags;
    p->vec.resize(size_t(max_frags) + PL_START_FRAG + 1);
    p->vec[VHDR_FRAG] = {&p->virt_hdr, has_virt_hdr ? sizeof p->virt_hdr : 0};
    p->vec[L2HDR_FRAG] = {p->l2_hdr.data(), 0};
    p->vec[L3HDR_FRAG] = {p->l3_hdr.data(), 0};
    *pkt = p;
}

void net_tx_pkt_uninit(NetTxPkt* pkt) { delete pkt; }

bool net_tx_pkt_add_raw_fragment(NetTxPkt* pkt, uint64_t pa, size_t len) {
    assert(pkt);
    if (pkt->raw_frags >= pkt->max_raw_frags) {
        return false;
    }
    if (len == 0) {
        return true;
    }
    AddressSpace* as = pci_get_address_space(pkt->owner);
    const std::span<uint8_t> mapped = address_space_map_range(as, pa, len, false, MEMTXATTRS_UNSPECIFIED);
    if (mapped.size() < len) {
        if (mapped.data()) {
            address_space_unmap(as, mapped.data(), false, 0);
        }
        return false;
    }
    pkt->raw[pkt->raw_frags++] = {mapped.data(), len};
    return true;
}

bool net_tx_pkt_has_fragments(NetTxPkt* pkt) {
    assert(pkt);
    return pkt->raw_frags > 0;
}

bool net_tx_pkt_parse(NetTxPkt* pkt) {
    assert(pkt);
    if (!parse_headers(pkt)) {
        return false;
    }
    rebuild_payload(pkt);
    return true;
}

EthPktType net_tx_pkt_get_packet_type(NetTxPkt* pkt) {
    assert(pkt);
    return pkt->packet_type;
}

uint32_t net_tx_pkt_get_total_len(NetTxPkt* pkt) {
    assert(pkt);
    return pkt->hdr_len + pkt->payload_len;
}

virtio_net_hdr* net_tx_pkt_get_vhdr(NetTxPkt* pkt) {
    assert(pkt);
    return &pkt->virt_hdr;
}

void net_tx_pkt_setup_vlan_header_ex(NetTxPkt* pkt, uint16_t vlan, uint16_t vlan_ethtype) {
    assert(pkt);
    bool is_new = false;
    // Room for a tag behind the addresses: the copy holds at most one tag here, two once inserted.
    eth_setup_vlan_headers(pkt->l2_hdr.data(), vlan, vlan_ethtype, &is_new);
    if (is_new) {
        // The rest of the old header moves behind the new tag.
        pkt->vec[L2HDR_FRAG].iov_len += VLAN_HLEN;
        pkt->hdr_len += VLAN_HLEN;
    }
}

void net_tx_pkt_build_vheader(NetTxPkt* pkt, bool tso_enable, bool csum_enable, uint32_t gso_size) {
    assert(pkt);
    assert(csum_enable || !tso_enable);
    virtio_net_hdr* hdr = &pkt->virt_hdr;
    hdr->gso_type =
        tso_enable ? eth_get_gso_type(l3_proto(pkt), pkt->l3_hdr.data(), pkt->l4proto) : VIRTIO_NET_HDR_GSO_NONE;
    switch (hdr->gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
    case VIRTIO_NET_HDR_GSO_NONE:
        hdr->hdr_len = 0;
        hdr->gso_size = 0;
        break;
    case VIRTIO_NET_HDR_GSO_UDP:
        hdr->gso_size = uint16_t(gso_size);
        hdr->hdr_len = uint16_t(pkt->hdr_len + UDP_HDR_LEN);
        break;
    case VIRTIO_NET_HDR_GSO_TCPV4:
    case VIRTIO_NET_HDR_GSO_TCPV6: {
        // A payload shorter than a TCP header reads as one with no header length.
        uint8_t tcp[TCP_HDR_LEN] = {};
        iov_to_buf_full(payload(pkt), 0, tcp, sizeof tcp);
        hdr->gso_size = uint16_t(gso_size);
        hdr->hdr_len = uint16_t(pkt->hdr_len + (tcp[12] >> 4) * 4);
        break;
    }
    default: break;
    }
    if (csum_enable) {
        switch (pkt->l4proto) {
        case IP_PROTO_TCP:
            hdr->flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
            hdr->csum_start = pkt->hdr_len;
            hdr->csum_offset = 16;
            break;
        case IP_PROTO_UDP:
            hdr->flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
            hdr->csum_start = pkt->hdr_len;
            hdr->csum_offset = 6;
            break;
        default: break;
        }
    }
}

void net_tx_pkt_update_ip_hdr_checksum(NetTxPkt* pkt) {
    assert(pkt);
    uint8_t* header = pkt->l3_hdr.data();
    store_be<uint16_t>(header + 2, uint16_t(pkt->payload_len + l3_len(pkt)));
    eth_fix_ip4_checksum(header, l3_len(pkt));
}

void net_tx_pkt_update_ip_checksums(NetTxPkt* pkt) {
    assert(pkt);
    if (l3_len(pkt) + pkt->payload_len > MAX_IP_DATAGRAM) {
        return;
    }
    uint32_t counted = 0;
    uint32_t sum = 0;
    switch (pkt->virt_hdr.gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
    case VIRTIO_NET_HDR_GSO_TCPV4:
    case VIRTIO_NET_HDR_GSO_UDP:
        net_tx_pkt_update_ip_hdr_checksum(pkt);
        sum = eth_calc_ip4_pseudo_hdr_csum(pkt->l3_hdr.data(), uint16_t(pkt->payload_len), &counted);
        break;
    case VIRTIO_NET_HDR_GSO_TCPV6:
        sum = eth_calc_ip6_pseudo_hdr_csum(pkt->l3_hdr.data(), uint16_t(pkt->payload_len), IP_PROTO_TCP, &counted);
        break;
    default: return;
    }
    // The peer, or the software path, completes the sum over the segment.
    private_l4_header(pkt);
    uint8_t be[2];
    store_be<uint16_t>(be, uint16_t(fold(sum)));
    iov_from_buf_full(payload(pkt), pkt->virt_hdr.csum_offset, be, sizeof be);
}

bool net_tx_pkt_send(NetTxPkt* pkt, NetClientState* nc) {
    assert(pkt);
    return send_packet(pkt, nc);
}

bool net_tx_pkt_send_loopback(NetTxPkt* pkt, NetClientState* nc) {
    assert(pkt);
    pkt->is_loopback = true;
    const bool sent = send_packet(pkt, nc);
    pkt->is_loopback = false;
    return sent;
}

void net_tx_pkt_reset(NetTxPkt* pkt) {
    if (!pkt) {
        return;
    }
    pkt->virt_hdr = {};
    pkt->payload_len = 0;
    pkt->payload_frags = 0;
    if (pkt->raw_frags > 0) {
        AddressSpace* as = pci_get_address_space(pkt->owner);
        for (const iovec& piece : raw_pieces(pkt)) {
            address_space_unmap(as, piece.iov_base, false, 0);
        }
    }
    pkt->raw_frags = 0;
    pkt->hdr_len = 0;
    pkt->l4proto = 0;
    pkt->l4_private = false;
}

void net_tx_pkt_dump(NetTxPkt* pkt) { assert(pkt); }

}  // namespace zova
