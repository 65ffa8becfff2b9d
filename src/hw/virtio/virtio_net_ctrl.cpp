// The virtio network card's control queue: the driver's commands for the receive filter, the addresses, the
// VLAN filter, self-announcement, the queue pairs with receive-side scaling and the guest offloads; and the
// monitor's view of the receive filter.

#include <bit>
#include <cassert>
#include <cstring>
#include <vector>

#include "base/trace/trace.h"
#include "base/util/error_report.h"
#include "base/util/iovec.h"
#include "base/zom/object.h"
#include "hw/virtio/vhost_net.h"
#include "hw/virtio/virtio_net.h"
#include "schema/net.h"

namespace zova {

// Each queue element carries a two-byte header (class, then command) and its data one way, and a
// status byte the other. virtio_net_handle_ctrl pops elements, and virtio_net_handle_ctrl_iov
// reads the header and passes the rest to one handler per class through a CtrlReader that consumes
// bytes as they are read. Handlers change VirtioNet directly and answer OK or ERR, which goes back
// to the driver as the status byte. Receive filter changes also raise a monitor event through
// rxfilter_notify, which then stays silent until virtio_net_query_rxfilter arms it again.
ZOVA_TRACE_EVENT(virtio_net_handle_announce, "rounds %d");
ZOVA_TRACE_EVENT(virtio_net_rss_error, "%s, value 0x%08x");

namespace {

// The status byte the driver reads back. A refused command is still a completed one: it returns
// ERR in a normally pushed element.
constexpr uint8_t VIRTIO_NET_OK = 0;
constexpr uint8_t VIRTIO_NET_ERR = 1;

// Values of the first header byte, matched in virtio_net_handle_ctrl_iov. A class without a case
// there is answered with ERR.
enum CtrlClass : uint8_t {
    VIRTIO_NET_CTRL_RX = 0,
    VIRTIO_NET_CTRL_MAC = 1,
    VIRTIO_NET_CTRL_VLAN = 2,
    VIRTIO_NET_CTRL_ANNOUNCE = 3,
    VIRTIO_NET_CTRL_MQ = 4,
    VIRTIO_NET_CTRL_GUEST_OFFLOADS = 5,
};

// Values of the second header byte. They have meaning only within their class, which is why the
// enums below all start again at 0.
enum : uint8_t {
    VIRTIO_NET_CTRL_RX_PROMISC = 0,
    VIRTIO_NET_CTRL_RX_ALLMULTI = 1,
    VIRTIO_NET_CTRL_RX_ALLUNI = 2,
    VIRTIO_NET_CTRL_RX_NOMULTI = 3,
    VIRTIO_NET_CTRL_RX_NOUNI = 4,
    VIRTIO_NET_CTRL_RX_NOBCAST = 5,
};
enum : uint8_t { VIRTIO_NET_CTRL_MAC_TABLE_SET = 0, VIRTIO_NET_CTRL_MAC_ADDR_SET = 1 };
enum : uint8_t { VIRTIO_NET_CTRL_VLAN_ADD = 0, VIRTIO_NET_CTRL_VLAN_DEL = 1 };
enum : uint8_t { VIRTIO_NET_CTRL_ANNOUNCE_ACK = 0 };
enum : uint8_t {
    VIRTIO_NET_CTRL_MQ_VQ_PAIRS_SET = 0,
    VIRTIO_NET_CTRL_MQ_RSS_CONFIG = 1,
    VIRTIO_NET_CTRL_MQ_HASH_CONFIG = 2,
};
enum : uint8_t { VIRTIO_NET_CTRL_GUEST_OFFLOADS_SET = 0 };
// Bounds on the queue pair count. The minimum of 1 also turns the 0 that virtio_net_handle_rss
// returns on failure into an ERR.
constexpr uint32_t VIRTIO_NET_CTRL_MQ_VQ_PAIRS_MIN = 1;
constexpr uint32_t VIRTIO_NET_CTRL_MQ_VQ_PAIRS_MAX = 0x8000;

/// The command data still to read.
struct CtrlReader {
    // A private copy of the segment list, not of the data. Consuming it moves these entries and
    // leaves the queue element's own segments as they were, as they are still needed when the
    // element is completed.
    std::vector<iovec> iov;

    size_t remaining() const { return iov_total_length(iov); }
    /// Copies and consumes up to `size` bytes; answers how many.
    size_t take(void* buf, size_t size) {
        // May give fewer bytes than asked when the data runs out, so callers compare the answer
        // with the size they need. Values are copied out before they are checked, so the value
        // tested is the value used even if the guest rewrites its buffer.
        const size_t got = iov_to_buf_full(iov, 0, buf, size);
        skip(got);
        return got;
    }
    void skip(size_t size) {
        // iov_drop_front works through the view: it shortens the span by each segment used up and
        // trims a partly used one in place. The erase then removes as many entries from the
        // vector. With segments of 4 and 8 bytes, skipping 6 removes the first and leaves 6 bytes
        // of the second.
        std::span<iovec> view(iov);
        iov_drop_front(view, size);
        iov.erase(iov.begin(), iov.begin() + ptrdiff_t(iov.size() - view.size()));
    }
};

uint8_t virtio_net_handle_rx_mode(VirtioNet* n, uint8_t cmd, CtrlReader* r) {
    uint8_t on;
    if (r->take(&on, 1) != 1) {
        return VIRTIO_NET_ERR;
    }
    switch (cmd) {
    case VIRTIO_NET_CTRL_RX_PROMISC: n->promisc = on; break;
    case VIRTIO_NET_CTRL_RX_ALLMULTI: n->allmulti = on; break;
    case VIRTIO_NET_CTRL_RX_ALLUNI: n->alluni = on; break;
    case VIRTIO_NET_CTRL_RX_NOMULTI: n->nomulti = on; break;
    case VIRTIO_NET_CTRL_RX_NOUNI: n->nouni = on; break;
    case VIRTIO_NET_CTRL_RX_NOBCAST: n->nobcast = on; break;
    // Returns before the notification, since no mode has changed.
    default: return VIRTIO_NET_ERR;
    }
    rxfilter_notify(zova_get_queue(n->nic));
    return VIRTIO_NET_OK;
}

uint8_t virtio_net_handle_offloads(VirtioNet* n, uint8_t cmd, CtrlReader* r) {
    if (!virtio_vdev_has_feature(n, VIRTIO_NET_F_CTRL_GUEST_OFFLOADS)) {
        return VIRTIO_NET_ERR;
    }
    uint8_t raw[8];
    if (r->take(raw, sizeof raw) != sizeof raw) {
        return VIRTIO_NET_ERR;
    }
    uint64_t offloads = virtio_net_ldq(n, raw);
    if (cmd != VIRTIO_NET_CTRL_GUEST_OFFLOADS_SET) {
        return VIRTIO_NET_ERR;
    }
    if (!n->has_vnet_hdr) {
        return VIRTIO_NET_ERR;
    }
    // Receive coalescing for an IP version needs both the RSC_EXT bit and that version's TSO bit.
    // With bits 61 and 7 set, rsc4_enabled becomes 1 and rsc6_enabled 0.
    n->rsc4_enabled =
        virtio_has_feature(offloads, VIRTIO_NET_F_RSC_EXT) && virtio_has_feature(offloads, VIRTIO_NET_F_GUEST_TSO4);
    n->rsc6_enabled =
        virtio_has_feature(offloads, VIRTIO_NET_F_RSC_EXT) && virtio_has_feature(offloads, VIRTIO_NET_F_GUEST_TSO6);
    // RSC_EXT is not among the switchable offloads, so leaving it in would make the subset test
    // below refuse the command.
    offloads &= ~(1ull << VIRTIO_NET_F_RSC_EXT);
    const uint64_t supported = n->guest_features & VIRTIO_NET_SUPPORTED_GUEST_OFFLOADS;
    // The driver may turn off offloads it negotiated and turn them on again, but a bit outside its
    // accepted features refuses the command.
    if (offloads & ~supported) {
        return VIRTIO_NET_ERR;
    }
    n->curr_guest_offloads = offloads;
    virtio_net_apply_guest_offloads(n);
    return VIRTIO_NET_OK;
}

uint8_t virtio_net_handle_mac(VirtioNet* n, uint8_t cmd, CtrlReader* r) {
    NetClientState* nc = zova_get_queue(n->nic);
    if (cmd == VIRTIO_NET_CTRL_MAC_ADDR_SET) {
        // The data must be exactly one address long; longer data is refused as well as shorter.
        // This check comes first because take writes straight into the live address.
        if (r->remaining() != n->mac.size()) {
            return VIRTIO_NET_ERR;
        }
        const size_t s = r->take(n->mac.data(), n->mac.size());
        assert(s == sizeof(n->mac));
        zova_format_nic_info_str(nc, n->mac.data());
        rxfilter_notify(nc);
        return VIRTIO_NET_OK;
    }
    if (cmd != VIRTIO_NET_CTRL_MAC_TABLE_SET) {
        return VIRTIO_NET_ERR;
    }
    // The new table is built in locals and stored only after both lists have been read, so a
    // malformed command leaves the filter in use untouched.
    std::array<uint8_t, MAC_TABLE_ENTRIES * 6> macs{};
    uint32_t in_use = 0;
    uint32_t first_multi = 0;
    uint8_t uni_overflow = 0;
    uint8_t multi_overflow = 0;

    uint8_t raw[4];
    if (r->take(raw, 4) != 4) {
        return VIRTIO_NET_ERR;
    }
    uint32_t entries = virtio_net_ldl(n, raw);
    // The product is taken in 64 bits because the guest picks the count: 0x80000000 entries times
    // 6 would wrap to 0 in 32 bits and pass. This list may be shorter than the data left, since
    // the multicast list follows it.
    if (uint64_t(entries) * 6 > r->remaining()) {
        return VIRTIO_NET_ERR;
    }
    if (entries <= MAC_TABLE_ENTRIES) {
        if (r->take(macs.data(), entries * 6) != entries * 6) {
            return VIRTIO_NET_ERR;
        }
        in_use += entries;
    } else {
        // Too many unicast addresses is not an error. None of them are kept, the overflow flag
        // records it, and the bytes are skipped so that the multicast count is read from the right
        // place.
        uni_overflow = 1;
        r->skip(size_t(entries) * 6);
    }
    // Unicast entries fill the front of the table and multicast entries follow. With 3 unicast and
    // 2 multicast addresses, first_multi is 3 and in_use ends as 5; after a unicast overflow,
    // first_multi is 0 and multicast may use all 64 places.
    first_multi = in_use;

    if (r->take(raw, 4) != 4) {
        return VIRTIO_NET_ERR;
    }
    entries = virtio_net_ldl(n, raw);
    // This is the last list, so it must match the remaining data exactly; trailing bytes refuse
    // the whole command.
    if (uint64_t(entries) * 6 != r->remaining()) {
        return VIRTIO_NET_ERR;
    }
    // Multicast gets only the room that unicast left. in_use is at most 64 here, so the unsigned
    // subtraction cannot wrap.
    if (entries <= MAC_TABLE_ENTRIES - in_use) {
        if (r->take(&macs[in_use * 6], entries * 6) != entries * 6) {
            return VIRTIO_NET_ERR;
        }
        in_use += entries;
    } else {
        multi_overflow = 1;
    }
    n->mac_table.in_use = in_use;
    n->mac_table.first_multi = first_multi;
    n->mac_table.uni_overflow = uni_overflow;
    n->mac_table.multi_overflow = multi_overflow;
    n->mac_table.macs = macs;
    rxfilter_notify(nc);
    return VIRTIO_NET_OK;
}

uint8_t virtio_net_handle_vlan_table(VirtioNet* n, uint8_t cmd, CtrlReader* r) {
    uint8_t raw[2];
    if (r->take(raw, 2) != 2) {
        return VIRTIO_NET_ERR;
    }
    const uint16_t vid = virtio_net_lduw(n, raw);
    // Keeps the word index below inside the 128-word bitmap.
    if (vid >= MAX_VLAN) {
        return VIRTIO_NET_ERR;
    }
    if (cmd == VIRTIO_NET_CTRL_VLAN_ADD) {
        // One bit per VLAN id, 32 to a word: id 100 is bit 4 of word 3. Adding an id twice or
        // deleting an absent one changes nothing and still succeeds.
        n->vlans[vid >> 5] |= 1u << (vid & 0x1f);
    } else if (cmd == VIRTIO_NET_CTRL_VLAN_DEL) {
        n->vlans[vid >> 5] &= ~(1u << (vid & 0x1f));
    } else {
        return VIRTIO_NET_ERR;
    }
    rxfilter_notify(zova_get_queue(n->nic));
    return VIRTIO_NET_OK;
}

uint8_t virtio_net_handle_announce(VirtioNet* n, uint8_t cmd) {
    trace_virtio_net_handle_announce(int(n->announce_timer.round));
    // An acknowledgement counts only while an announcement is pending, so a second one for the
    // same announcement gets ERR. If the timer has rounds left, the acknowledgement steps it on.
    if (cmd == VIRTIO_NET_CTRL_ANNOUNCE_ACK && (n->status & VIRTIO_NET_S_ANNOUNCE)) {
        n->status &= uint16_t(~VIRTIO_NET_S_ANNOUNCE);
        if (n->announce_timer.round) {
            zova_announce_timer_step(&n->announce_timer);
        }
        return VIRTIO_NET_OK;
    }
    return VIRTIO_NET_ERR;
}

// Common exit for a refused RSS or hash command: traces the reason with the offending value, turns
// RSS off and returns 0, which is never a valid queue pair count and so serves as the failure
// mark.
uint16_t rss_fail(VirtioNet* n, const char* message, uint32_t value) {
    trace_virtio_net_rss_error(message, value);
    virtio_net_disable_rss(n);
    return 0;
}

// Parses both the RSS and the hash report command, which share one layout: hash types (4 bytes),
// table mask (2), default queue (2), the table, queue pairs (2), key length (1), key. For a hash
// report the mask, default queue and pair count are read but ignored. Returns the queue pair count
// to use, or 0 on failure.
uint16_t virtio_net_handle_rss(VirtioNet* n, CtrlReader* r, bool do_rss) {
    VirtIODevice* vdev = n;
    if (do_rss && !virtio_vdev_has_feature(vdev, VIRTIO_NET_F_RSS)) {
        return rss_fail(n, "RSS is not negotiated", 0);
    }
    if (!do_rss && !virtio_vdev_has_feature(vdev, VIRTIO_NET_F_HASH_REPORT)) {
        return rss_fail(n, "Hash report is not negotiated", 0);
    }
    uint8_t head[8];
    size_t s = r->take(head, sizeof head);
    if (s != sizeof head) {
        return rss_fail(n, "Short command buffer", uint32_t(s));
    }
    n->rss_data.hash_types = virtio_net_ldl(n, head);
    // The driver sends the table length minus one. The sum is made in 32 bits so that 0xffff gives
    // 65536, which is then refused as too large, instead of wrapping to 0. A mask of 127 gives the
    // largest table, 128; a mask of 5 gives 6, which is not a power of two.
    const uint32_t length = do_rss ? uint32_t(virtio_net_lduw(n, head + 4)) + 1 : 1;
    if (!std::has_single_bit(length)) {
        return rss_fail(n, "Invalid size of indirection table", length);
    }
    if (length > VIRTIO_NET_RSS_MAX_TABLE_LEN) {
        return rss_fail(n, "Too large indirection table", length);
    }
    const uint16_t default_queue = do_rss ? virtio_net_lduw(n, head + 6) : 0;
    if (default_queue >= n->max_queue_pairs) {
        return rss_fail(n, "Invalid default queue", default_queue);
    }
    std::vector<uint16_t> table(length);
    s = r->take(table.data(), length * sizeof(uint16_t));
    if (s != length * sizeof(uint16_t)) {
        return rss_fail(n, "Short indirection table buffer", uint32_t(s));
    }
    for (uint16_t& entry : table) {
        // Converts each entry in place from the guest's byte order to the host's, so the range
        // check and later readers see host values.
        entry = virtio_net_lduw(n, &entry);
        // Receive steers to the entry's queue pair.
        if (entry >= n->max_queue_pairs) {
            return rss_fail(n, "Invalid indirection table entry", entry);
        }
    }
    uint8_t tail[3];
    s = r->take(tail, sizeof tail);
    if (s != sizeof tail) {
        return rss_fail(n, "Can't get queue_pairs", uint32_t(s));
    }
    // A hash report does not change the number of pairs, so the current count stands in and also
    // gives the caller a nonzero success value.
    const uint16_t queue_pairs = do_rss ? virtio_net_lduw(n, tail) : n->curr_queue_pairs;
    if (queue_pairs == 0 || queue_pairs > n->max_queue_pairs) {
        return rss_fail(n, "Invalid number of queue_pairs", queue_pairs);
    }
    const uint8_t key_length = tail[2];
    if (key_length > VIRTIO_NET_RSS_MAX_KEY_SIZE) {
        return rss_fail(n, "Invalid key size", key_length);
    }
    if (!key_length && n->rss_data.hash_types) {
        return rss_fail(n, "No key provided", 0);
    }
    // The table and default queue are stored only once they, the pair count and the key length
    // have passed their checks.
    n->rss_data.indirections_len = uint16_t(length);
    n->rss_data.default_queue = default_queue;
    n->rss_data.indirections_table = std::move(table);
    // No hash types and no key is a valid request to switch hashing off. RSS ends disabled, but
    // the nonzero return lets the command succeed and a new pair count take effect.
    if (!key_length && !n->rss_data.hash_types) {
        virtio_net_disable_rss(n);
        return queue_pairs;
    }
    s = r->take(n->rss_data.key.data(), key_length);
    if (s != key_length) {
        return rss_fail(n, "Can get key buffer", uint32_t(s));
    }
    n->rss_data.enabled = true;
    if (!n->rss_data.populate_hash) {
        if (!virtio_net_attach_ebpf_rss(n)) {
            // A back end outside this process steers only with the program.
            if (get_vhost_net(zova_get_queue(n->nic)->peer)) {
                warn_report_once_cond(&n->ebpf_rss_vhost_warned, "Can't load eBPF RSS for vhost");
                return rss_fail(n, "", 0);
            }
            warn_report_once_cond(&n->ebpf_rss_fallback_warned, "Can't load eBPF RSS - fallback to software RSS");
            n->rss_data.enabled_software_rss = true;
        }
    } else {
        // Hashes for the header are computed here, so the peer must not steer.
        virtio_net_detach_ebpf_rss(n);
        n->rss_data.enabled_software_rss = true;
    }
    trace_virtio_net_rss_enable(n->rss_data.hash_types, int(n->rss_data.indirections_len), int(key_length));
    return queue_pairs;
}

uint8_t virtio_net_handle_mq(VirtioNet* n, uint8_t cmd, CtrlReader* r) {
    VirtIODevice* vdev = n;
    uint32_t queue_pairs = 0;
    // Any command of this class first drops the current RSS setup, even one that is then refused.
    // A plain pair count command therefore also ends RSS, and only a successful RSS or hash
    // command enables it again.
    virtio_net_disable_rss(n);
    if (cmd == VIRTIO_NET_CTRL_MQ_HASH_CONFIG) {
        // Only success or failure matters here; the active queue pairs stay as they are.
        return virtio_net_handle_rss(n, r, false) ? VIRTIO_NET_OK : VIRTIO_NET_ERR;
    }
    if (cmd == VIRTIO_NET_CTRL_MQ_RSS_CONFIG) {
        queue_pairs = virtio_net_handle_rss(n, r, true);
    } else if (cmd == VIRTIO_NET_CTRL_MQ_VQ_PAIRS_SET) {
        if (!virtio_vdev_has_feature(vdev, VIRTIO_NET_F_MQ)) {
            return VIRTIO_NET_ERR;
        }
        uint8_t raw[2];
        if (r->take(raw, 2) != 2) {
            return VIRTIO_NET_ERR;
        }
        queue_pairs = virtio_net_lduw(n, raw);
    } else {
        return VIRTIO_NET_ERR;
    }
    if (queue_pairs < VIRTIO_NET_CTRL_MQ_VQ_PAIRS_MIN || queue_pairs > VIRTIO_NET_CTRL_MQ_VQ_PAIRS_MAX ||
        queue_pairs > n->max_queue_pairs || !n->multiqueue) {
        return VIRTIO_NET_ERR;
    }
    // Must be stored before the two calls below: neither takes the count as an argument, so they
    // can learn of it only through the device record.
    n->curr_queue_pairs = uint16_t(queue_pairs);
    NetClientState* peer = zova_get_queue(n->nic)->peer;
    if (peer && peer->info->type == NET_CLIENT_DRIVER_VHOST_VDPA) {
        // The device changes its queues itself.
        return VIRTIO_NET_OK;
    }
    // The driver's status is unchanged; it is passed again so that the device's queue state is
    // worked out anew for the new pair count.
    virtio_net_set_status(n, vdev->status);
    virtio_net_set_queue_pairs(n);
    return VIRTIO_NET_OK;
}

}  // namespace

// Clears only the enabled flag and detaches the steering program; the table, key and hash types
// stay in rss_data. May be called when RSS is already off, in which case nothing is traced.
void virtio_net_disable_rss(VirtioNet* n) {
    if (n->rss_data.enabled) {
        trace_virtio_net_rss_disable();
    }
    n->rss_data.enabled = false;
    virtio_net_detach_ebpf_rss(n);
}

// Tells the monitor that the filter changed, at most once between two queries. A driver that sends
// many filter commands in a row thus raises one event, and the monitor reads the final state when
// it queries.
void rxfilter_notify(NetClientState* nc) {
    auto* n = static_cast<VirtioNet*>(zova_get_nic_opaque(nc));
    if (nc->rxfilter_notify_enabled) {
        std::optional<std::string> name;
        if (!n->netclient_name.empty()) {
            name = n->netclient_name;
        }
        zapi_event_emit_nic_rx_filter_changed(name, object_get_canonical_path(n));
        // One event until the filter is queried.
        nc->rxfilter_notify_enabled = false;
    }
}

// Runs one command and returns the number of bytes written for the driver: 1 whenever a status was
// stored, even ERR, and 0 only when the buffers cannot hold the header or the status.
size_t virtio_net_handle_ctrl_iov(VirtioNet* n, std::span<const iovec> in_sg, std::span<const iovec> out_sg) {
    VirtIODevice* vdev = n;
    uint8_t ctrl[2];
    if (iov_total_length(in_sg) < 1 || iov_total_length(out_sg) < sizeof ctrl) {
        virtio_error(vdev, "virtio-net ctrl missing headers");
        return 0;
    }
    CtrlReader r{{out_sg.begin(), out_sg.end()}};
    r.take(ctrl, sizeof ctrl);
    // Starts as ERR so that an unknown class is refused without a case of its own.
    uint8_t status = VIRTIO_NET_ERR;
    switch (ctrl[0]) {
    case VIRTIO_NET_CTRL_RX: status = virtio_net_handle_rx_mode(n, ctrl[1], &r); break;
    case VIRTIO_NET_CTRL_MAC: status = virtio_net_handle_mac(n, ctrl[1], &r); break;
    case VIRTIO_NET_CTRL_VLAN: status = virtio_net_handle_vlan_table(n, ctrl[1], &r); break;
    case VIRTIO_NET_CTRL_ANNOUNCE: status = virtio_net_handle_announce(n, ctrl[1]); break;
    case VIRTIO_NET_CTRL_MQ: status = virtio_net_handle_mq(n, ctrl[1], &r); break;
    case VIRTIO_NET_CTRL_GUEST_OFFLOADS: status = virtio_net_handle_offloads(n, ctrl[1], &r); break;
    default: break;
    }
    const size_t s = iov_from_buf_full(in_sg, 0, &status, sizeof status);
    assert(s == sizeof(status));
    return sizeof status;
}

// Drains the queue until no element is left. The element is freed here on both paths, after it has
// been pushed or detached.
void virtio_net_handle_ctrl(VirtIODevice* vdev, VirtQueue* vq) {
    auto* n = VIRTIO_NET(vdev);
    VirtQueueRun run(vdev, vq);
    for (;;) {
        VirtQueueElement* elem = run.pop(sizeof(VirtQueueElement));
        if (!elem) {
            break;
        }
        const size_t written =
            virtio_net_handle_ctrl_iov(n, {elem->in_segments, elem->in_num}, {elem->out_segments, elem->out_num});
        if (written > 0) {
            virtqueue_push(vq, elem, unsigned(written));
            virtio_notify(vdev, vq);
            virtqueue_element_free(elem);
        } else {
            // Without room for a status there is nothing to complete, so the element is detached
            // instead of pushed, the driver is not notified for it, and the loop stops.
            virtqueue_detach_element(vq, elem, 0);
            virtqueue_element_free(elem);
            break;
        }
    }
}

void virtio_net_query_rxfilter(NetClientState* nc, RxFilterInfo* info) {
    auto* n = static_cast<VirtioNet*>(zova_get_nic_opaque(nc));
    info->name = nc->name;
    info->promiscuous = n->promisc;
    // The "none" flag wins over the "all" flag: with both nouni and alluni set, unicast is
    // reported as none. Multicast follows the same rule.
    info->unicast = n->nouni ? RX_STATE_NONE : n->alluni ? RX_STATE_ALL : RX_STATE_NORMAL;
    info->multicast = n->nomulti ? RX_STATE_NONE : n->allmulti ? RX_STATE_ALL : RX_STATE_NORMAL;
    info->broadcast_allowed = !n->nobcast;
    info->multicast_overflow = n->mac_table.multi_overflow;
    info->unicast_overflow = n->mac_table.uni_overflow;
    info->main_mac = zova_mac_strdup_printf(n->mac.data());
    // The lists come newest first: tables in reverse order, VLAN ids in descending order.
    info->unicast_table.clear();
    // The test compares before the decrement takes effect, so the unsigned index ends cleanly at
    // 0: with first_multi at 3 it visits 2, 1, 0, and an empty table visits nothing.
    for (uint32_t i = n->mac_table.first_multi; i-- > 0;) {
        info->unicast_table.push_back(zova_mac_strdup_printf(&n->mac_table.macs[i * 6]));
    }
    info->multicast_table.clear();
    for (uint32_t i = n->mac_table.in_use; i-- > n->mac_table.first_multi;) {
        info->multicast_table.push_back(zova_mac_strdup_printf(&n->mac_table.macs[i * 6]));
    }
    info->vlan_table.clear();
    for (int vid = MAX_VLAN; vid-- > 0;) {
        if ((n->vlans[size_t(vid) >> 5] >> (vid & 0x1f)) & 1) {
            info->vlan_table.push_back(vid);
        }
    }
    // Without the VLAN feature the driver cannot set a filter, so the state is "all" whatever ids
    // the bitmap holds. With the feature, an empty bitmap means that no id has been let through.
    if (!virtio_vdev_has_feature(n, VIRTIO_NET_F_CTRL_VLAN)) {
        info->vlan = RX_STATE_ALL;
    } else if (info->vlan_table.empty()) {
        info->vlan = RX_STATE_NONE;
    } else {
        info->vlan = RX_STATE_NORMAL;
    }
    // Filter changes are reported again.
    nc->rxfilter_notify_enabled = true;
}

}  // namespace zova
