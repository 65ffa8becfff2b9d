// The virtio network card's receive path: steering by receive-side scaling, the receive filter, the header and
// the spreading of a frame over the guest's buffers, and the coalescing of TCP segments in front of it.

#include <algorithm>
#include <cassert>
#include <cstring>
#include <optional>

#include "base/async/clock.h"
#include "base/async/rcu.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/iovec.h"
#include "host/net/eth.h"
#include "hw/virtio/virtio_net.h"

namespace zova {

namespace {

// Hash types of the guest's configuration, and the report values written for them.
enum : unsigned {
    VIRTIO_NET_RSS_HASH_TYPE_IPv4 = 1 << 0,
    VIRTIO_NET_RSS_HASH_TYPE_TCPv4 = 1 << 1,
    VIRTIO_NET_RSS_HASH_TYPE_UDPv4 = 1 << 2,
    VIRTIO_NET_RSS_HASH_TYPE_IPv6 = 1 << 3,
    VIRTIO_NET_RSS_HASH_TYPE_TCPv6 = 1 << 4,
    VIRTIO_NET_RSS_HASH_TYPE_UDPv6 = 1 << 5,
    VIRTIO_NET_RSS_HASH_TYPE_IP_EX = 1 << 6,
    VIRTIO_NET_RSS_HASH_TYPE_TCP_EX = 1 << 7,
    VIRTIO_NET_RSS_HASH_TYPE_UDP_EX = 1 << 8,
};

/// The report value of each hash kind, in the order of NetRxPktRssType.
constexpr uint8_t hash_report_of[] = {1, 2, 5, 4, 7, 8, 3, 6, 9};

// Offsets of the hash fields in the 20-byte header.
constexpr size_t HASH_VALUE_OFFSET = 12;
// The report is a 16-bit field right after the 32-bit hash value, which fills bytes 12 to 15.
constexpr size_t HASH_REPORT_OFFSET = 16;
// The count of buffers fills bytes 10 and 11, so a guest header shorter than 12 bytes has no such
// field and virtio_net_receive_frame leaves it out.
constexpr size_t NUM_BUFFERS_OFFSET = 10;

// All ones also has the group bit set, so receive_filter must compare with this address before it
// applies the multicast rules.
constexpr uint8_t BROADCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Tells whether the guest has offered room for bufsize bytes, and sets the guest's notifications
// to match. On false they stay on, so the guest's next added buffer can restart reception; on true
// they go off, since there is work to do without being told. With mergeable buffers the total free
// space counts. Without them the check is just for a non-empty queue, and the receive loop finds
// out whether the frame fits.
bool virtio_net_has_buffers(VirtioNetQueue* q, size_t bufsize) {
    VirtioNet* n = q->n;
    if (virtio_queue_empty(q->rx_vq) ||
        (n->mergeable_rx_bufs &&
         !virtqueue_avail_bytes(q->rx_vq, unsigned(std::min<size_t>(bufsize, UINT32_MAX)), 0))) {
        virtio_queue_set_notification(q->rx_vq, true);
        // The guest may have added buffers before notifications were on again.
        if (virtio_queue_empty(q->rx_vq) ||
            (n->mergeable_rx_bufs &&
             !virtqueue_avail_bytes(q->rx_vq, unsigned(std::min<size_t>(bufsize, UINT32_MAX)), 0))) {
            return false;
        }
    }
    virtio_queue_set_notification(q->rx_vq, false);
    return true;
}

// Swaps the four 16-bit fields in place. The flags and the GSO type are single bytes and have no
// byte order.
void virtio_net_hdr_swap(virtio_net_hdr* hdr) {
    hdr->hdr_len = byte_swap(hdr->hdr_len);
    hdr->gso_size = byte_swap(hdr->gso_size);
    hdr->csum_start = byte_swap(hdr->csum_start);
    hdr->csum_offset = byte_swap(hdr->csum_offset);
}

// A DHCP server that offloads checksums sends its offers without them, and old DHCP clients drop such offers:
// complete the checksums of UDP frames from port 67.
void work_around_broken_dhclient(virtio_net_hdr* hdr, uint8_t* buf, size_t size) {
    // The offsets count from the Ethernet header: 12 and 13 hold the type 0x0800 for IPv4, 23 the
    // IP protocol, and 34 and 35 the UDP source port, which is there when the IP header has its
    // plain 20 bytes. The size tests come before the reads they guard, so the order of the
    // conditions matters.
    if ((hdr->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) && size > 27 && size < 1500 && buf[12] == 0x08 && buf[13] == 0 &&
        buf[23] == IP_PROTO_UDP && size >= 36 && buf[34] == 0 && buf[35] == 67) {
        net_checksum_calculate(buf, size, CSUM_UDP | CSUM_IP);
        // The checksum is now complete, so the guest must not be told that it is still partial.
        hdr->flags &= uint8_t(~VIRTIO_NET_HDR_F_NEEDS_CSUM);
    }
}

// Writes the basic header at the start of the guest's first buffer: the peer's own, with fixes, or
// an empty one if the peer sends none. The later header fields, the buffer count and the hash, are
// written by virtio_net_receive_frame.
void receive_header(VirtioNet* n, std::span<const iovec> iov, uint8_t* buf, size_t size) {
    if (n->has_vnet_hdr) {
        // The frame is the caller's copy, which the header fixes may change.
        virtio_net_hdr hdr;
        memcpy(&hdr, buf, sizeof hdr);
        // This runs before the swap, while the header's fields are still in the order the peer
        // wrote them.
        work_around_broken_dhclient(&hdr, buf + n->host_hdr_len, size - n->host_hdr_len);
        if (n->needs_vnet_hdr_swap) {
            virtio_net_hdr_swap(&hdr);
        }
        // The fixed header also goes back into the frame's copy, and the guest's buffer is filled
        // from there.
        memcpy(buf, &hdr, sizeof hdr);
        iov_from_buf_full(iov, 0, buf, sizeof(virtio_net_hdr));
    } else {
        const virtio_net_hdr hdr{.flags = 0, .gso_type = VIRTIO_NET_HDR_GSO_NONE};
        iov_from_buf_full(iov, 0, &hdr, sizeof hdr);
    }
}

// Decides whether the guest wants the frame: promiscuous mode takes all, then the VLAN must be
// enabled, then the destination address must match. buf starts with the peer's header, which is
// skipped before any Ethernet field is read.
bool receive_filter(VirtioNet* n, const uint8_t* buf, size_t size) {
    if (n->promisc) {
        return true;
    }
    buf += n->host_hdr_len;
    size -= n->host_hdr_len;
    // Frames shorter than an Ethernet header carry no address to filter on.
    if (size < ETH_HLEN) {
        return false;
    }
    // The VLAN test comes first and can only reject: a tagged frame that passes it still has to
    // pass the address rules below.
    if (load_be<uint16_t>(buf + 12) == ETH_P_VLAN) {
        // A tag without its identifier names no VLAN that could be let through.
        if (size < ETH_HLEN + 2) {
            return false;
        }
        // The low 12 bits of the tag are the VLAN number; the upper four are priority bits and are
        // masked off.
        const unsigned vid = load_be<uint16_t>(buf + 14) & 0xfff;
        // The table is a bitmap of 32-bit words. VLAN 100 is bit 4 of word 3, as 100 >> 5 is 3 and
        // 100 & 31 is 4.
        if (!((n->vlans[vid >> 5] >> (vid & 0x1f)) & 1)) {
            return false;
        }
    }
    // The lowest bit of the first address byte marks a group address, which is either broadcast or
    // multicast.
    if (buf[0] & 1) {
        if (memcmp(buf, BROADCAST, 6) == 0) {
            return !n->nobcast;
        }
        if (n->nomulti) {
            return false;
        }
        // After an overflow the table does not hold all the addresses the guest asked for, so
        // every multicast frame is let through rather than losing wanted ones.
        if (n->allmulti || n->mac_table.multi_overflow) {
            return true;
        }
        // One array holds both kinds of address: unicast entries lie below first_multi, multicast
        // entries from there up to in_use.
        for (uint32_t i = n->mac_table.first_multi; i < n->mac_table.in_use; i++) {
            if (memcmp(buf, &n->mac_table.macs[i * 6], 6) == 0) {
                return true;
            }
        }
    } else {
        if (n->nouni) {
            return false;
        }
        if (n->alluni || n->mac_table.uni_overflow) {
            return true;
        }
        // The card's own address is kept apart from the table and is compared before it.
        if (memcmp(buf, n->mac.data(), 6) == 0) {
            return true;
        }
        for (uint32_t i = 0; i < n->mac_table.first_multi; i++) {
            if (memcmp(buf, &n->mac_table.macs[i * 6], 6) == 0) {
                return true;
            }
        }
    }
    return false;
}

// Picks the most specific hash the guest enabled: TCP or UDP with ports first, then plain IP. With
// only the IPv4 and TCPv4 bits set, a TCP frame gives ip4_tcp and a UDP frame falls back to ip4.
// If nothing enabled fits, the result is empty and the frame has no hash.
std::optional<NetRxPktRssType> virtio_net_get_hash_type(bool isip4, bool isip6, bool isudp, bool istcp,
                                                        uint32_t types) {
    if (isip4) {
        if (istcp && (types & VIRTIO_NET_RSS_HASH_TYPE_TCPv4)) {
            return NetRxPktRssType::ip4_tcp;
        }
        if (isudp && (types & VIRTIO_NET_RSS_HASH_TYPE_UDPv4)) {
            return NetRxPktRssType::ip4_udp;
        }
        if (types & VIRTIO_NET_RSS_HASH_TYPE_IPv4) {
            return NetRxPktRssType::ip4;
        }
    } else if (isip6) {
        constexpr uint32_t tcp_mask = VIRTIO_NET_RSS_HASH_TYPE_TCP_EX | VIRTIO_NET_RSS_HASH_TYPE_TCPv6;
        if (istcp && (types & tcp_mask)) {
            // If the guest enabled both IPv6 forms, the one that takes extension headers into
            // account wins; the UDP and plain IP cases below do the same.
            return (types & VIRTIO_NET_RSS_HASH_TYPE_TCP_EX) ? NetRxPktRssType::ip6_ex_tcp : NetRxPktRssType::ip6_tcp;
        }
        constexpr uint32_t udp_mask = VIRTIO_NET_RSS_HASH_TYPE_UDP_EX | VIRTIO_NET_RSS_HASH_TYPE_UDPv6;
        if (isudp && (types & udp_mask)) {
            return (types & VIRTIO_NET_RSS_HASH_TYPE_UDP_EX) ? NetRxPktRssType::ip6_ex_udp : NetRxPktRssType::ip6_udp;
        }
        constexpr uint32_t ip_mask = VIRTIO_NET_RSS_HASH_TYPE_IP_EX | VIRTIO_NET_RSS_HASH_TYPE_IPv6;
        if (types & ip_mask) {
            return (types & VIRTIO_NET_RSS_HASH_TYPE_IP_EX) ? NetRxPktRssType::ip6_ex : NetRxPktRssType::ip6;
        }
    }
    return std::nullopt;
}

// Writes the hash into the frame's own header, where the peer's header has room for it.
void virtio_set_packet_hash(VirtioNet* n, uint8_t* buf, uint8_t report, uint32_t hash) {
    // A shorter header has no hash fields, and writing at their offsets would overwrite the
    // Ethernet frame behind it.
    if (n->host_hdr_len < sizeof(virtio_net_hdr_v1_hash)) {
        return;
    }
    virtio_net_stl(n, buf + HASH_VALUE_OFFSET, hash);
    virtio_net_stw(n, buf + HASH_REPORT_OFFSET, report);
}

/// The queue pair the frame goes to, or -1 to keep it on this one.
int virtio_net_process_rss(NetClientState* nc, uint8_t* buf, size_t size) {
    auto* n = static_cast<VirtioNet*>(zova_get_nic_opaque(nc));
    const unsigned index = nc->queue_index;
    NetRxPkt* pkt = n->rx_pkt.get();
    // The parser must see the frame from its Ethernet header on. The minimum keeps the subtraction
    // below from wrapping when the frame is shorter than the header.
    const size_t skip = std::min(n->host_hdr_len, size);
    net_rx_pkt_set_protocols(pkt, {buf + skip, size - skip});
    bool isip4, isip6, isudp, istcp;
    net_rx_pkt_get_protocols(pkt, &isip4, &isip6, &isudp, &istcp);
    // The L4 header copy of a fragment is not this frame's.
    if ((isip4 && net_rx_pkt_get_ip4_info(pkt)->fragment) || (isip6 && net_rx_pkt_get_ip6_info(pkt)->fragment)) {
        // With both cleared, a fragment can only be hashed by its IP addresses, so all fragments
        // of one packet take the same queue, whether or not they carry the ports.
        isudp = istcp = false;
    }
    const std::optional<NetRxPktRssType> type =
        virtio_net_get_hash_type(isip4, isip6, isudp, istcp, n->rss_data.hash_types);
    if (!type) {
        if (n->rss_data.populate_hash) {
            // Report 0 tells the guest that no hash was computed. It is written explicitly, as the
            // header otherwise keeps whatever bytes the peer left there.
            virtio_set_packet_hash(n, buf, 0, 0);
        }
        // Frames without a hash go to the default queue; if that is this one already, -1 avoids a
        // pointless hand-over.
        return n->rss_data.redirect && n->rss_data.default_queue != index ? n->rss_data.default_queue : -1;
    }
    const uint32_t hash = net_rx_pkt_calc_rss_hash(pkt, *type, n->rss_data.key.data());
    if (n->rss_data.populate_hash) {
        virtio_set_packet_hash(n, buf, hash_report_of[size_t(*type)], hash);
    }
    if (n->rss_data.redirect && n->rss_data.indirections_len) {
        // The mask works as a remainder only while the table length is a power of two. With 128
        // entries, hash 0x12345 & 127 picks entry 69.
        const unsigned target = n->rss_data.indirections_table[hash & unsigned(n->rss_data.indirections_len - 1)];
        return target == index ? -1 : int(target);
    }
    return -1;
}

ssize_t virtio_net_receive_frame(NetClientState* nc, uint8_t* buf, size_t size, bool no_rss);

}  // namespace

// The frame can be taken while the machine runs, this queue pair is among those in use, the queue
// is set up and the driver has declared itself ready. virtio_net_receive_frame checks this again,
// also for the queue that steering chose.
bool virtio_net_can_receive(NetClientState* nc) {
    auto* n = static_cast<VirtioNet*>(zova_get_nic_opaque(nc));
    VirtioNetQueue* q = virtio_net_get_subqueue(nc);
    if (!n->vm_running) {
        return false;
    }
    if (nc->queue_index >= n->curr_queue_pairs) {
        return false;
    }
    return virtio_queue_ready(q->rx_vq) && (n->VirtIODevice::status & VIRTIO_CONFIG_S_DRIVER_OK);
}

// The guest has added receive buffers, so the frames that the net layer queued for this pair are
// tried again.
void virtio_net_handle_rx(VirtIODevice* vdev, VirtQueue* vq) {
    auto* n = VIRTIO_NET(vdev);
    const int queue_index = vq2q(virtio_get_queue_index(vq));
    zova_flush_queued_packets(zova_get_subqueue(n->nic, queue_index));
}

ssize_t virtio_net_receive_rcu(NetClientState* nc, const uint8_t* buf, size_t size, bool no_rss) {
    // Steering and the header fixes write into the frame, which is the sender's.
    std::vector<uint8_t> copy(buf, buf + size);
    return virtio_net_receive_frame(nc, copy.data(), size, no_rss);
}

namespace {

// Puts one frame into the guest's receive queue. It returns -1 if the queue cannot receive or runs
// out while buffers are taken, 0 if there is no room yet, and otherwise the size, which also
// covers frames dropped on purpose, so that the sender does not offer them again. buf must be
// writable, since the hash and the header fixes go into it.
ssize_t virtio_net_receive_frame(NetClientState* nc, uint8_t* buf, size_t size, bool no_rss) {
    auto* n = static_cast<VirtioNet*>(zova_get_nic_opaque(nc));
    VirtioNetQueue* q = virtio_net_get_subqueue(nc);
    VirtIODevice* vdev = n;
    if (!virtio_net_can_receive(nc)) {
        return -1;
    }
    if (size < n->host_hdr_len) {
        return ssize_t(size);
    }
    if (!no_rss && n->rss_data.enabled && n->rss_data.enabled_software_rss) {
        const int target = virtio_net_process_rss(nc, buf, size);
        if (target >= 0) {
            NetClientState* other = zova_get_subqueue(n->nic, target);
            // no_rss is true here, so the frame is steered at most once and two queues cannot pass
            // it back and forth. The hash is already in buf and travels with it.
            return virtio_net_receive_frame(other, buf, size, true);
        }
    }
    // The guest stores its own header in place of the peer's. A 1526-byte frame with a 12-byte
    // peer header needs 1534 bytes if the guest's header has 20.
    if (!virtio_net_has_buffers(q, size + n->guest_hdr_len - n->host_hdr_len)) {
        return 0;
    }
    // A filtered frame counts as consumed: 0 would mean that it should wait for buffers, and it
    // would be refused again each time.
    if (!receive_filter(n, buf, size)) {
        return ssize_t(size);
    }

    // Buffers taken for this frame but not yet reported as used, with the bytes written to each.
    // They are held back until the whole frame is stored, so that an error halfway shows the guest
    // nothing.
    struct Kept {
        VirtQueueElement* elem;
        unsigned len;
    };
    std::vector<Kept> kept;
    size_t offset = 0;
    size_t i = 0;
    // Where the buffer count goes: two bytes, in at most two segments of the first buffer.
    iovec mhdr_sg[2]{};
    size_t mhdr_cnt = 0;
    ssize_t err = 0;
    while (offset < size) {
        VirtQueueElement* elem = virtqueue_pop(q->rx_vq, sizeof(VirtQueueElement));
        if (!elem) {
            // An empty queue at the first buffer is no device error. Later it is one, because
            // virtio_net_has_buffers had found enough space for the whole frame.
            if (i) {
                virtio_error(vdev,
                             "virtio-net unexpected empty queue: i %zd mergeable %d offset %zd, size %zd, guest hdr "
                             "len %zd, host hdr len %zd guest features 0x%lx",
                             i, int(n->mergeable_rx_bufs), offset, size, n->guest_hdr_len, n->host_hdr_len,
                             vdev->guest_features);
            }
            err = -1;
            break;
        }
        if (elem->in_num < 1) {
            virtio_error(vdev, "virtio-net receive queue contains no in buffers");
            virtqueue_detach_element(q->rx_vq, elem, 0);
            virtqueue_element_free(elem);
            err = -1;
            break;
        }
        const std::span<const iovec> sg(elem->in_segments, elem->in_num);
        size_t total = 0;
        if (i == 0) {
            assert(offset == 0);
            // A header with the count has it written, which is 1 without mergeable buffers, so that all of the
            // header the used length tells of was written.
            if (n->guest_hdr_len >= NUM_BUFFERS_OFFSET + sizeof(uint16_t)) {
                // Only the place of the count is noted here, as the number of buffers is known
                // once the loop ends. The field may straddle two segments, hence the two entries.
                mhdr_cnt = iov_copy(mhdr_sg, sg, NUM_BUFFERS_OFFSET, sizeof(uint16_t));
            }
            receive_header(n, sg, buf, size);
            // receive_header wrote just the basic header, so the hash fields are copied from the
            // frame, where virtio_set_packet_hash put them.
            if (n->rss_data.populate_hash && n->host_hdr_len > HASH_VALUE_OFFSET) {
                iov_from_buf_full(sg, HASH_VALUE_OFFSET, buf + HASH_VALUE_OFFSET, n->host_hdr_len - HASH_VALUE_OFFSET);
            }
            // The two positions advance by different lengths: offset skips the peer's header in
            // the frame, total skips the guest's header in the buffer.
            offset = n->host_hdr_len;
            // A first buffer shorter than the header holds what fits of it, and only that was written.
            total += std::min(n->guest_hdr_len, iov_total_length(sg));
        }
        // In later buffers total is still 0, so data starts at their first byte. With 12-byte
        // headers, a 1526-byte frame and 1000-byte buffers, the first takes the header and 988
        // bytes, the second 526, and the count is 2.
        const size_t len = iov_from_buf_full(sg, total, buf + offset, size - offset);
        total += len;
        offset += len;
        // Without mergeable buffers the frame must fit in one.
        if (!n->mergeable_rx_bufs && offset < size) {
            // The buffer goes back to the queue for a later, smaller frame, and this frame is
            // dropped: returning its size keeps the sender from repeating one that cannot fit.
            virtqueue_unpop(q->rx_vq, elem, unsigned(total));
            virtqueue_element_free(elem);
            err = ssize_t(size);
            break;
        }
        kept.push_back({elem, unsigned(total)});
        i++;
        // Bounds the buffers one frame may hold. Reaching the limit is fine if the frame ended
        // with that buffer.
        if (i == VIRTIO_NET_MAX_CHAIN && offset < size) {
            virtio_error(vdev, "virtio-net unexpected long buffer chain");
            err = ssize_t(size);
            break;
        }
    }
    if (err) {
        for (const Kept& k : kept) {
            // Detaching releases the buffers without reporting them as used.
            virtqueue_detach_element(q->rx_vq, k.elem, k.len);
            virtqueue_element_free(k.elem);
        }
        return err;
    }
    // This has to come before the elements are released below, since mhdr_sg points into the first
    // one's memory.
    if (mhdr_cnt) {
        uint8_t count[2];
        virtio_net_stw(n, count, uint16_t(i));
        iov_from_buf_full({mhdr_sg, mhdr_cnt}, 0, count, sizeof count);
    }
    for (size_t j = 0; j < kept.size(); j++) {
        // Each buffer gets its place j behind the current used index, but the guest sees none of
        // them until the flush publishes all i at once. A guest that reads the count in the first
        // buffer thus finds the others there too.
        virtqueue_fill(q->rx_vq, kept[j].elem, kept[j].len, unsigned(j));
        virtqueue_element_free(kept[j].elem);
    }
    virtqueue_flush(q->rx_vq, unsigned(i));
    virtio_notify(vdev, q->rx_vq);
    return ssize_t(size);
}

// ---- Receive segment coalescing ----

constexpr uint16_t VIRTIO_NET_IP4_ADDR_SIZE = 8;
constexpr uint16_t VIRTIO_NET_IP6_ADDR_SIZE = 32;
constexpr uint16_t VIRTIO_NET_TCP_PORT_SIZE = 4;
constexpr uint16_t VIRTIO_NET_MAX_IP4_PAYLOAD = 65535 - 20;
constexpr uint16_t VIRTIO_NET_MAX_IP6_PAYLOAD = 65535;
// Sequence and acknowledgement distances are measured against this limit, and it sizes the buffer
// of each held flow.
constexpr size_t VIRTIO_NET_MAX_TCP_PAYLOAD = 65535;
constexpr size_t IP_HDR_LEN = 20;
constexpr size_t IP6_HDR_LEN = 40;
constexpr size_t TCP_HDR_LEN = 20;
/// The flows that a chain coalesces at once, each in a buffer of some 64 KiB.
constexpr size_t VIRTIO_NET_RSC_MAX_FLOWS = 256;

constexpr uint16_t TH_FIN = 0x01, TH_SYN = 0x02, TH_RST = 0x04, TH_URG = 0x20;

// What to do with a frame: RSC_COALESCE means it was absorbed into the held segment, RSC_FINAL
// that the held segment must go out before it, RSC_BYPASS that it goes to the guest at once, and
// RSC_CANDIDATE that merging may be tried.
enum RscResult { RSC_COALESCE, RSC_FINAL, RSC_NO_MATCH, RSC_BYPASS, RSC_CANDIDATE };

ZOVA_TRACE_EVENT(virtio_net_rsc_purge, "chain %p: %zu segments left");

// Hands a frame to the receive path under the RCU read lock, with steering allowed.
ssize_t deliver(NetClientState* nc, const uint8_t* buf, size_t size) {
    RcuReadGuard rcu;
    return virtio_net_receive_rcu(nc, buf, size, false);
}

// Finds the header positions and the payload length of a TCP frame. Positions count from the start
// of buf, guest header included. The caller must have checked that the headers lie within the
// frame; virtio_net_rsc_receive4 and virtio_net_rsc_receive6 do so before they call.
VirtioNetRscUnit extract_unit(VirtioNet* n, const uint8_t* buf, uint16_t proto) {
    VirtioNetRscUnit unit;
    unit.ip = n->guest_hdr_len + ETH_HLEN;
    if (proto == ETH_P_IP) {
        const size_t ip_hdrlen = (buf[unit.ip] & 0xf) * 4u;
        unit.ip_plen = unit.ip + 2;
        unit.tcp = unit.ip + ip_hdrlen;
        // The top four bits give the header length in 32-bit words. Shifting by 10 instead of 12
        // also multiplies by 4: 0x5000 becomes 20 bytes.
        unit.tcp_hdrlen = uint16_t((load_be<uint16_t>(buf + unit.tcp + 12) & 0xf000) >> 10);
        // The IPv4 length includes the IP header: 1500 - 20 - 20 leaves 1460 bytes of payload. The
        // IPv6 length does not, so the other branch subtracts the TCP header alone.
        unit.payload = uint16_t(load_be<uint16_t>(buf + unit.ip_plen) - unit.tcp_hdrlen - ip_hdrlen);
    } else {
        unit.ip_plen = unit.ip + 4;
        unit.tcp = unit.ip + IP6_HDR_LEN;
        unit.tcp_hdrlen = uint16_t((load_be<uint16_t>(buf + unit.tcp + 12) & 0xf000) >> 10);
        unit.payload = uint16_t(load_be<uint16_t>(buf + unit.ip_plen) - unit.tcp_hdrlen);
    }
    return unit;
}

// Sends a held segment to the guest and removes it from the chain, whatever the delivery returned.
// The iterator is invalid afterwards, so a caller walking the list must stop.
ssize_t virtio_net_rsc_drain_seg(VirtioNetRscChain* chain, std::list<VirtioNetRscSeg>::iterator seg) {
    VirtioNet* n = chain->n;
    auto* h = seg->buf.data();
    h[0] = 0;
    h[1] = VIRTIO_NET_HDR_GSO_NONE;
    if (seg->is_coalesced) {
        // With the RSC flag set, the two checksum fields at offsets 6 and 8 carry the number of
        // merged segments and of duplicate acknowledgements instead.
        virtio_net_stw(n, h + 6, seg->packets);
        virtio_net_stw(n, h + 8, seg->dup_ack);
        h[0] = VIRTIO_NET_HDR_F_RSC_INFO;
        h[1] = chain->proto == ETH_P_IP ? VIRTIO_NET_HDR_GSO_TCPV4 : VIRTIO_NET_HDR_GSO_TCPV6;
    }
    // The segment goes to the queue it arrived on, which need not be the one whose frame caused
    // the drain.
    const ssize_t ret = deliver(seg->nc, seg->buf.data(), seg->size);
    chain->buffers.erase(seg);
    return ret;
}

// The drain timer's callback: it sends out every held segment, the oldest first.
void virtio_net_rsc_purge(VirtioNetRscChain* chain) {
    while (!chain->buffers.empty()) {
        virtio_net_rsc_drain_seg(chain, chain->buffers.begin());
    }
    trace_virtio_net_rsc_purge(static_cast<void*>(chain), chain->buffers.size());
    if (!chain->buffers.empty()) {
        timer_arm_ns(&chain->drain_timer, zova_clock_now_ns(ZovaClockType::Host) + chain->n->rsc_timeout);
    }
}

// Starts a new held segment from a copy of the frame, at the end of the list, which keeps the
// oldest flow at the front.
void virtio_net_rsc_cache_buf(VirtioNetRscChain* chain, NetClientState* nc, const uint8_t* buf, size_t size) {
    VirtioNet* n = chain->n;
    assert(chain->proto == ETH_P_IP || chain->proto == ETH_P_IPV6);
    // Each flow holds a buffer for the largest coalesced packet until the drain timer goes, and a peer starts flows
    // as fast as it likes: past the bound, the oldest goes to the guest to make room.
    if (chain->buffers.size() >= VIRTIO_NET_RSC_MAX_FLOWS) {
        virtio_net_rsc_drain_seg(chain, chain->buffers.begin());
    }
    VirtioNetRscSeg& seg = chain->buffers.emplace_back();
    // Room for the largest coalesced frame: header, Ethernet, the largest IP and TCP headers, the payload.
    seg.buf.assign(n->guest_hdr_len + ETH_HLEN + 60 + 60 + VIRTIO_NET_MAX_TCP_PAYLOAD, 0);
    // Only the IP packet itself is cached, so that payload appended later follows it and not the padding.
    size = std::min(size, seg.buf.size());
    memcpy(seg.buf.data(), buf, size);
    seg.nc = nc;
    seg.unit = extract_unit(n, seg.buf.data(), chain->proto);
    // The end of the IP packet comes from its own length field. A bare 40-byte IPv4
    // acknowledgement in a padded 60-byte Ethernet frame ends at byte 54 after the guest header,
    // and the last 6 bytes are left out.
    const size_t ip_end = chain->proto == ETH_P_IP
                              ? seg.unit.ip + load_be<uint16_t>(seg.buf.data() + seg.unit.ip_plen)
                              : seg.unit.ip + IP6_HDR_LEN + load_be<uint16_t>(seg.buf.data() + seg.unit.ip_plen);
    seg.size = std::min(size, ip_end);
}

// Handles a frame that starts at the held segment's sequence number and does not bring its first
// data. Only a changed window with the same acknowledgement is absorbed; the rest sends both
// frames on, so the guest's TCP sees each acknowledgement.
RscResult virtio_net_rsc_handle_ack(VirtioNetRscSeg* seg, const uint8_t* buf, const VirtioNetRscUnit& n_unit) {
    const uint8_t* o_tcp = seg->buf.data() + seg->unit.tcp;
    const uint8_t* n_tcp = buf + n_unit.tcp;
    const uint32_t nack = load_be<uint32_t>(n_tcp + 8);
    const uint32_t oack = load_be<uint32_t>(o_tcp + 8);
    const uint16_t nwin = load_be<uint16_t>(n_tcp + 14);
    const uint16_t owin = load_be<uint16_t>(o_tcp + 14);
    // The unsigned difference wraps, so an acknowledgement older than the held one gives a huge
    // value and ends up here too.
    if (nack - oack >= VIRTIO_NET_MAX_TCP_PAYLOAD) {
        return RSC_FINAL;
    }
    if (nack == oack) {
        if (nwin == owin) {
            // A duplicate acknowledgement.
            return RSC_FINAL;
        }
        // A window update.
        store_be<uint16_t>(seg->buf.data() + seg->unit.tcp + 14, nwin);
        return RSC_COALESCE;
    }
    // A pure acknowledgement.
    return RSC_FINAL;
}

// Tries to append the frame's payload to the held segment of the same flow. All checks come before
// the first change, so RSC_FINAL leaves the held segment as it was, ready to be sent.
RscResult virtio_net_rsc_coalesce_data(VirtioNetRscChain* chain, VirtioNetRscSeg* seg, const uint8_t* buf, size_t size,
                                       const VirtioNetRscUnit& n_unit) {
    VirtioNetRscUnit& o_unit = seg->unit;
    uint8_t* o_tcp = seg->buf.data() + o_unit.tcp;
    const uint8_t* n_tcp = buf + n_unit.tcp;
    const uint32_t nseq = load_be<uint32_t>(n_tcp + 4);
    const uint32_t oseq = load_be<uint32_t>(o_tcp + 4);
    // Unsigned arithmetic copes with sequence wrap-around and catches old data: held 1000 and new
    // 900 differ by 4294967196, far above the limit.
    if (nseq - oseq > VIRTIO_NET_MAX_TCP_PAYLOAD) {
        return RSC_FINAL;
    }
    if (nseq == oseq) {
        if (o_unit.payload == 0 && n_unit.payload) {
            // A first segment without data, then the data.
        } else {
            return virtio_net_rsc_handle_ack(seg, buf, n_unit);
        }
    } else if (nseq - oseq != o_unit.payload) {
        // Only data that follows without a gap can be appended: after 1460 bytes held from
        // sequence 1000, the next must start at 2460.
        return RSC_FINAL;
    }
    const uint16_t o_ip_len = load_be<uint16_t>(seg->buf.data() + o_unit.ip_plen);
    // Keeps the merged length within the 16-bit IP length field; the sum is taken in size_t so
    // that it cannot wrap before the comparison.
    if (size_t(o_ip_len) + n_unit.payload > chain->max_payload) {
        return RSC_FINAL;
    }
    const size_t data_offset = n_unit.tcp + n_unit.tcp_hdrlen;
    // The payload must lie within the received frame and must fit in the room left in the held
    // buffer.
    if (data_offset + n_unit.payload > size || seg->size + n_unit.payload > seg->buf.size()) {
        return RSC_FINAL;
    }
    o_unit.payload = uint16_t(o_unit.payload + n_unit.payload);
    store_be<uint16_t>(seg->buf.data() + o_unit.ip_plen, uint16_t(o_ip_len + n_unit.payload));
    // The newest flags, acknowledgement and window.
    memcpy(o_tcp + 12, n_tcp + 12, 2);
    memcpy(o_tcp + 8, n_tcp + 8, 4);
    memcpy(o_tcp + 14, n_tcp + 14, 2);
    // seg->size is the end of the held IP packet, so the new bytes directly follow the old
    // payload.
    memcpy(seg->buf.data() + seg->size, buf + data_offset, n_unit.payload);
    seg->size += n_unit.payload;
    seg->packets++;
    seg->is_coalesced = true;
    return RSC_COALESCE;
}

// Merges the frame into the held segment of its flow, or holds it as the first of a new flow. A
// flow has at most one held segment, so the first match settles the matter.
ssize_t virtio_net_rsc_do_coalesce(VirtioNetRscChain* chain, NetClientState* nc, const uint8_t* buf, size_t size,
                                   const VirtioNetRscUnit& unit, size_t addr_offset, uint16_t addr_size) {
    VirtioNet* n = chain->n;
    if (chain->buffers.empty()) {
        virtio_net_rsc_cache_buf(chain, nc, buf, size);
        // The timer is armed just when the chain was empty. Flows added later share that deadline,
        // as the purge empties the whole chain, so nothing is held longer than one timeout.
        timer_arm_ns(&chain->drain_timer, zova_clock_now_ns(ZovaClockType::Host) + n->rsc_timeout);
        return ssize_t(size);
    }
    for (auto seg = chain->buffers.begin(); seg != chain->buffers.end(); ++seg) {
        const uint8_t* o = seg->buf.data();
        // The same address offset works for both frames: a chain holds one IP version, and the
        // addresses lie at a fixed place in its header. Source and destination are compared as one
        // block, and so are the ports.
        if (memcmp(buf + addr_offset, o + addr_offset, addr_size) != 0 ||
            memcmp(buf + unit.tcp, o + seg->unit.tcp, VIRTIO_NET_TCP_PORT_SIZE) != 0) {
            continue;
        }
        const RscResult ret = virtio_net_rsc_coalesce_data(chain, &*seg, buf, size, unit);
        if (ret == RSC_FINAL) {
            // The older data must reach the guest first. If there was no room for it, the new
            // frame is not delivered either and 0 is returned.
            if (virtio_net_rsc_drain_seg(chain, seg) == 0) {
                return 0;
            }
            return deliver(nc, buf, size);
        }
        return ssize_t(size);
    }
    virtio_net_rsc_cache_buf(chain, nc, buf, size);
    return ssize_t(size);
}

// For a frame that cannot be merged: the held segment of its flow goes first, then the frame, so
// that a FIN or reset does not overtake data sent before it.
ssize_t virtio_net_rsc_drain_flow(VirtioNetRscChain* chain, NetClientState* nc, const uint8_t* buf, size_t size,
                                  size_t ip_start, uint16_t ip_size, size_t tcp_port) {
    for (auto seg = chain->buffers.begin(); seg != chain->buffers.end(); ++seg) {
        if (memcmp(buf + ip_start, seg->buf.data() + ip_start, ip_size) == 0 &&
            memcmp(buf + tcp_port, seg->buf.data() + tcp_port, VIRTIO_NET_TCP_PORT_SIZE) == 0) {
            // A segment the guest had no room for is lost; the frame itself still goes.
            virtio_net_rsc_drain_seg(chain, seg);
            break;
        }
    }
    return deliver(nc, buf, size);
}

// Sorts a TCP segment by its flags and header length. SYN is tested first, so it bypasses even
// when other flags are set.
RscResult virtio_net_rsc_tcp_ctrl_check(const uint8_t* tcp) {
    const uint16_t word = load_be<uint16_t>(tcp + 12);
    const uint16_t tcp_hdr = (word & 0xf000) >> 10;
    const uint16_t tcp_flag = word & 0x3f;
    if (tcp_flag & TH_SYN) {
        return RSC_BYPASS;
    }
    if (tcp_flag & (TH_FIN | TH_URG | TH_RST)) {
        return RSC_FINAL;
    }
    // Appending keeps just the held segment's header, so options such as timestamps in the new one
    // would be lost.
    if (tcp_hdr > TCP_HDR_LEN) {
        return RSC_FINAL;
    }
    return RSC_CANDIDATE;
}

ssize_t virtio_net_rsc_receive4(VirtioNetRscChain* chain, NetClientState* nc, const uint8_t* buf, size_t size) {
    VirtioNet* n = chain->n;
    const size_t h = n->guest_hdr_len;
    if (size < h + ETH_HLEN + IP_HDR_LEN + TCP_HDR_LEN) {
        return deliver(nc, buf, size);
    }
    const uint8_t* ip = buf + h + ETH_HLEN;
    const uint16_t ip_len = load_be<uint16_t>(ip + 2);
    // Merging takes only IPv4 without options, carrying TCP, with the don't-fragment bit set and
    // no congestion marks, whose low two bits of byte 1 would vanish in a merge. The stated length
    // must cover both headers and stay within the frame, which extract_unit relies on.
    if ((ip[0] >> 4) != 4 || (ip[0] & 0xf) != 5 || ip[9] != IP_PROTO_TCP || !(load_be<uint16_t>(ip + 6) & 0x4000) ||
        (ip[1] & 3) || ip_len < IP_HDR_LEN + TCP_HDR_LEN || ip_len > size - h - ETH_HLEN) {
        return deliver(nc, buf, size);
    }
    const VirtioNetRscUnit unit = extract_unit(n, buf, ETH_P_IP);
    switch (virtio_net_rsc_tcp_ctrl_check(buf + unit.tcp)) {
    case RSC_BYPASS: return deliver(nc, buf, size);
    case RSC_FINAL:
        // The addresses start at byte 12 of the IP header, source then destination, and the ports
        // directly follow its 20 bytes.
        return virtio_net_rsc_drain_flow(chain, nc, buf, size, h + ETH_HLEN + 12, VIRTIO_NET_IP4_ADDR_SIZE,
                                         h + ETH_HLEN + IP_HDR_LEN);
    default: return virtio_net_rsc_do_coalesce(chain, nc, buf, size, unit, h + ETH_HLEN + 12, VIRTIO_NET_IP4_ADDR_SIZE);
    }
}

ssize_t virtio_net_rsc_receive6(VirtioNetRscChain* chain, NetClientState* nc, const uint8_t* buf, size_t size) {
    VirtioNet* n = chain->n;
    const size_t h = n->guest_hdr_len;
    if (size < h + ETH_HLEN + IP6_HDR_LEN + TCP_HDR_LEN) {
        return deliver(nc, buf, size);
    }
    const uint8_t* ip6 = buf + h + ETH_HLEN;
    const uint16_t plen = load_be<uint16_t>(ip6 + 4);
    // The traffic class lies in bits 20 to 27 of the first word; its low two bits are the
    // congestion marks tested below.
    const uint8_t traffic_class = uint8_t(load_be<uint32_t>(ip6) >> 20);
    // The next header must be TCP itself, so packets with extension headers are not merged and the
    // TCP header sits right after the 40 bytes.
    if ((ip6[0] >> 4) != 6 || ip6[6] != IP_PROTO_TCP || plen < TCP_HDR_LEN ||
        plen > size - h - ETH_HLEN - IP6_HDR_LEN || (traffic_class & 3)) {
        return deliver(nc, buf, size);
    }
    const VirtioNetRscUnit unit = extract_unit(n, buf, ETH_P_IPV6);
    switch (virtio_net_rsc_tcp_ctrl_check(buf + unit.tcp)) {
    case RSC_BYPASS: return deliver(nc, buf, size);
    case RSC_FINAL:
        return virtio_net_rsc_drain_flow(chain, nc, buf, size, h + ETH_HLEN + 8, VIRTIO_NET_IP6_ADDR_SIZE,
                                         h + ETH_HLEN + IP6_HDR_LEN);
    default: return virtio_net_rsc_do_coalesce(chain, nc, buf, size, unit, h + ETH_HLEN + 8, VIRTIO_NET_IP6_ADDR_SIZE);
    }
}

// Returns the chain for an IP version, creating it on first use, or null for other protocols. The
// timer and the callers keep the chain's address, so the container must not move its elements when
// another is added.
VirtioNetRscChain* virtio_net_rsc_lookup_chain(VirtioNet* n, uint16_t proto) {
    for (VirtioNetRscChain& chain : n->rsc_chains) {
        if (chain.proto == proto) {
            return &chain;
        }
    }
    if (proto != ETH_P_IP && proto != ETH_P_IPV6) {
        return nullptr;
    }
    VirtioNetRscChain& chain = n->rsc_chains.emplace_back();
    chain.n = n;
    chain.proto = proto;
    if (proto == ETH_P_IP) {
        chain.max_payload = VIRTIO_NET_MAX_IP4_PAYLOAD;
        chain.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
    } else {
        chain.max_payload = VIRTIO_NET_MAX_IP6_PAYLOAD;
        chain.gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
    }
    timer_setup(&chain.drain_timer, ZovaClockType::Host, SCALE_NS, {virtio_net_rsc_purge, &chain});
    return &chain;
}

ssize_t virtio_net_rsc_receive(NetClientState* nc, const uint8_t* buf, size_t size) {
    auto* n = static_cast<VirtioNet*>(zova_get_nic_opaque(nc));
    // The headers are read at the guest's header length; a peer whose header differs is not coalesced.
    if (size < n->host_hdr_len + ETH_HLEN || n->host_hdr_len != n->guest_hdr_len) {
        return deliver(nc, buf, size);
    }
    // A VLAN-tagged frame shows the tag's type here, finds no chain and is delivered unmerged.
    const uint16_t proto = load_be<uint16_t>(buf + n->guest_hdr_len + 12);
    VirtioNetRscChain* chain = virtio_net_rsc_lookup_chain(n, proto);
    if (!chain) {
        return deliver(nc, buf, size);
    }
    if (proto == ETH_P_IP && n->rsc4_enabled) {
        return virtio_net_rsc_receive4(chain, nc, buf, size);
    }
    if (proto == ETH_P_IPV6 && n->rsc6_enabled) {
        return virtio_net_rsc_receive6(chain, nc, buf, size);
    }
    return deliver(nc, buf, size);
}

}  // namespace

ssize_t virtio_net_receive(NetClientState* nc, const uint8_t* buf, size_t size) {
    auto* n = static_cast<VirtioNet*>(zova_get_nic_opaque(nc));
    if (n->rsc4_enabled || n->rsc6_enabled) {
        return virtio_net_rsc_receive(nc, buf, size);
    }
    return deliver(nc, buf, size);
}

/// Each chain cancels its drain timer as it goes.
void virtio_net_rsc_cleanup(VirtioNet* n) { n->rsc_chains.clear(); }

}  // namespace zova
