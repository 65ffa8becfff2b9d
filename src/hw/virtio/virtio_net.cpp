// "virtio-net-device": the device model of the virtio network card. Its state, properties, feature offer and
// acceptance, configuration space, data-path start and stop, link status, self-announcement, queue-set
// changes, reset, saved state and the standby failover of a primary device. The receive, transmit and control
// paths are in the files beside this one.

#include "hw/virtio/virtio_net.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "base/async/clock.h"
#include "base/async/loop_hooks.h"
#include "base/trace/trace.h"
#include "base/util/byte_order.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/stream.h"
#include "base/vmstate/vmstate.h"
#include "host/net/net_prop.h"
#include "host/net/tap.h"
#include "hw/pci/pci.h"
#include "hw/virtio/vhost_net.h"
#include "hw/virtio/vhost_user.h"
#include "machine/board/boot_order.h"
#include "machine/cpu/accel.h"
#include "machine/device/bus.h"
#include "machine/device/hotplug.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "machine/device/sysbus.h"
#include "machine/device_add/device_add.h"
#include "machine/runstate/hooks.h"
#include "schema/migration.h"
#include "schema/net.h"

namespace zova {

// Models a virtio network card whose frames are carried either by this process or by a vhost back
// end. Realize checks the properties, builds the queue pairs, the control queue and the NIC.
// Accepted features then reshape the queues, header lengths and offloads, and each change of
// device status or link runs through one status function that starts or stops vhost, timers and
// bottom halves. Most steps depend on shared state, above all the link bit, vhost_started, the
// active pair count and has_vnet_hdr. Loading splits in two around the re-applied features, and a
// standby card also hides, creates, unplugs and replugs its primary.
ZOVA_TRACE_EVENT(virtio_net_announce_notify, "");
ZOVA_TRACE_EVENT(virtio_net_announce_timer, "%d");
ZOVA_TRACE_EVENT(virtio_net_post_load_device, "");

// ---- Byte order of the guest-visible fields ----

bool virtio_net_big_endian(const VirtioNet* n) {
    // A driver that accepted VERSION_1 gets little-endian fields whatever its CPU. A legacy driver
    // gets the byte order recorded in device_endian, so the answer can change once features are
    // accepted or the device state is loaded.
    return !virtio_vdev_has_feature(n, VIRTIO_F_VERSION_1) && n->device_endian == VIRTIO_DEVICE_ENDIAN_BIG;
}
uint16_t virtio_net_lduw(const VirtioNet* n, const void* p) {
    return virtio_net_big_endian(n) ? load_be<uint16_t>(p) : load_le<uint16_t>(p);
}
void virtio_net_stw(const VirtioNet* n, void* p, uint16_t value) {
    virtio_net_big_endian(n) ? store_be<uint16_t>(p, value) : store_le<uint16_t>(p, value);
}
uint32_t virtio_net_ldl(const VirtioNet* n, const void* p) {
    return virtio_net_big_endian(n) ? load_be<uint32_t>(p) : load_le<uint32_t>(p);
}
void virtio_net_stl(const VirtioNet* n, void* p, uint32_t value) {
    virtio_net_big_endian(n) ? store_be<uint32_t>(p, value) : store_le<uint32_t>(p, value);
}
uint64_t virtio_net_ldq(const VirtioNet* n, const void* p) {
    return virtio_net_big_endian(n) ? load_be<uint64_t>(p) : load_le<uint64_t>(p);
}

namespace {

// The cast matters because feature numbers go beyond 31: VERSION_1 is 32 and STANDBY is 62, and
// shifting a plain int that far is undefined.
constexpr uint64_t bit(unsigned n) { return uint64_t(1) << n; }

constexpr size_t VIRTIO_NET_CONFIG_SIZE = 24;
constexpr unsigned VIRTIO_NET_RX_QUEUE_DEFAULT_SIZE = 256;
constexpr unsigned VIRTIO_NET_TX_QUEUE_DEFAULT_SIZE = 256;
// The minimum equals the default, so a queue may be made longer than 256 entries but not shorter.
constexpr unsigned VIRTIO_NET_RX_QUEUE_MIN_SIZE = VIRTIO_NET_RX_QUEUE_DEFAULT_SIZE;
constexpr unsigned VIRTIO_NET_TX_QUEUE_MIN_SIZE = VIRTIO_NET_TX_QUEUE_DEFAULT_SIZE;
constexpr unsigned VIRTIO_NET_VQ_MAX_SIZE = VIRTIO_QUEUE_MAX;
constexpr uint32_t VIRTIO_NET_RSS_SUPPORTED_HASHES = 0x1ff;
constexpr uint64_t VIRTIO_NET_BAD_FEATURES = bit(VIRTIO_NET_F_MAC) | bit(VIRTIO_NET_F_CSUM) |
                                             bit(VIRTIO_NET_F_HOST_TSO4) | bit(VIRTIO_NET_F_HOST_TSO6) |
                                             bit(VIRTIO_NET_F_HOST_ECN);

// The configuration's length, by the features that reach into it.
constexpr VirtIOFeature feature_sizes[] = {
    {bit(VIRTIO_NET_F_MAC), 6},
    {bit(VIRTIO_NET_F_STATUS), 8},
    {bit(VIRTIO_NET_F_MQ), 10},
    {bit(VIRTIO_NET_F_MTU), 12},
    {bit(VIRTIO_NET_F_SPEED_DUPLEX), 17},
    {bit(VIRTIO_NET_F_RSS) | bit(VIRTIO_NET_F_HASH_REPORT), 24},
    {0, 0},
};
// Each length in the table is the end of the last field its feature needs. With STATUS but nothing
// later the guest sees 8 bytes, MQ makes it 10, and SPEED_DUPLEX makes it 17, which stops right
// after duplex.
constexpr VirtIOConfigSizeParams cfg_size_params{.min_size = 6, .max_size = 24, .feature_sizes = feature_sizes};

// The layout is fixed by the virtio standard: mac at 0, status at 6, max_virtqueue_pairs at 8, mtu
// at 10, speed at 12, duplex at 16, the RSS key size at 17, the table length at 18 and the hash
// types at 20. A device may show just a prefix of it, so a field must not be moved or inserted.
struct VirtioNetConfig {
    uint8_t mac[6];
    uint16_t status;
    uint16_t max_virtqueue_pairs;
    uint16_t mtu;
    uint32_t speed;
    uint8_t duplex;
    uint8_t rss_max_key_size;
    uint16_t rss_max_indirection_table_length;
    uint32_t supported_hash_types;
} __attribute__((packed));
static_assert(sizeof(VirtioNetConfig) == VIRTIO_NET_CONFIG_SIZE);

// Legacy and big-endian guests see the configuration in their own order.
template <class T>
T to_guest(const VirtioNet* n, T value) {
    // The host is little-endian, so a value is swapped just for a big-endian guest: an MTU of 1500
    // (0x05dc) lies in memory as dc 05, or as 05 dc after the swap. Single bytes and the address
    // need no conversion.
    return virtio_net_big_endian(n) ? byte_swap(value) : value;
}

void virtio_net_announce_timer(VirtioNet* n);

AnnounceParameters virtio_net_announce_params() { return announce_hooks.migration_params(); }

}  // namespace

// Pair i owns receive queue 2i and transmit queue 2i+1, so queues 4 and 5 both give pair 2. The
// control queue, being last, gives a number one past the last pair.
int vq2q(int queue_index) { return queue_index / 2; }

VirtioNetQueue* virtio_net_get_subqueue(NetClientState* nc) {
    // The queue_index of the net client is the number of the pair, which ties a subqueue of the
    // NIC to its entry in vqs.
    auto* n = static_cast<VirtioNet*>(zova_get_nic_opaque(nc));
    return &n->vqs[nc->queue_index];
}

void virtio_net_set_netclient_name(VirtioNet* n, const char* name, const char* type) {
    // Must run before realize, which reads both strings when it creates the NIC. The type is
    // required because realize tests it to see whether names were given at all; a null name
    // becomes the empty string, which the failover code takes as "no name".
    assert(type);
    n->netclient_name = name ? name : "";
    n->netclient_type = type;
}

// ---- Configuration ----

namespace {

// Builds the full 24-byte image in guest order and hands out the prefix that this device's offered
// features reach. For a vDPA peer the image is a fallback and the device's own configuration takes
// its place.
void virtio_net_get_config(VirtioNet* n, uint8_t* config) {
    VirtioNetConfig netcfg{};
    memcpy(netcfg.mac, n->mac.data(), 6);
    netcfg.status = to_guest<uint16_t>(n, n->status);
    netcfg.max_virtqueue_pairs = to_guest<uint16_t>(n, n->max_queue_pairs);
    netcfg.mtu = to_guest<uint16_t>(n, n->net_conf_mtu);
    // An unset speed is -1 and goes out as 0xffffffff, which the standard defines as unknown.
    netcfg.speed = to_guest<uint32_t>(n, uint32_t(n->speed));
    netcfg.duplex = n->duplex;
    netcfg.rss_max_key_size = VIRTIO_NET_RSS_MAX_KEY_SIZE;
    // This goes by the offer and not by what the guest accepted, since a driver may read the
    // configuration while it is still choosing features. Without RSS on offer the length is 1.
    netcfg.rss_max_indirection_table_length =
        to_guest<uint16_t>(n, virtio_host_has_feature(n, VIRTIO_NET_F_RSS) ? VIRTIO_NET_RSS_MAX_TABLE_LEN : 1);
    netcfg.supported_hash_types = to_guest<uint32_t>(n, VIRTIO_NET_RSS_SUPPORTED_HASHES);
    memcpy(config, &netcfg, n->config.size());
    NetClientState* peer = zova_get_queue(n->nic)->peer;
    if (peer && peer->info->type == NET_CLIENT_DRIVER_VHOST_VDPA) {
        // The device's own configuration, but never an all-zero address.
        if (vhost_net_get_config(get_vhost_net(peer), config, uint32_t(n->config.size())) != -1) {
            static constexpr uint8_t zero[6] = {};
            if (memcmp(config, zero, 6) == 0) {
                info_report_msg("Zero hardware mac address detected. Ignoring.");
                memcpy(config, n->mac.data(), 6);
            }
        } else {
            // The emulated image is copied again so that the result does not depend on what the
            // failed call left in the buffer.
            memcpy(config, &netcfg, n->config.size());
        }
    }
}

// The address is the one field taken from the guest's write, and just from a legacy driver without
// CTRL_MAC_ADDR. Other drivers find it read-only here and use the control queue. Writes to status,
// MTU and the rest are dropped, though a vDPA peer is given the whole buffer.
void virtio_net_set_config(VirtioNet* n, const uint8_t* config) {
    VirtioNetConfig netcfg{};
    memcpy(&netcfg, config, n->config.size());
    if (!virtio_vdev_has_feature(n, VIRTIO_NET_F_CTRL_MAC_ADDR) && !virtio_vdev_has_feature(n, VIRTIO_F_VERSION_1) &&
        memcmp(netcfg.mac, n->mac.data(), 6) != 0) {
        memcpy(n->mac.data(), netcfg.mac, 6);
        zova_format_nic_info_str(zova_get_queue(n->nic), n->mac.data());
    }
    NetClientState* peer = zova_get_queue(n->nic)->peer;
    if (peer && peer->info->type == NET_CLIENT_DRIVER_VHOST_VDPA) {
        vhost_net_set_config(get_vhost_net(peer), config, 0, uint32_t(n->config.size()), VHOST_SET_CONFIG_TYPE_MASTER);
    }
}

// ---- Data path start and stop ----

bool virtio_net_started(VirtioNet* n, uint8_t status) {
    // Two fields are called status: the parameter holds the virtio device status with DRIVER_OK,
    // while n->status holds the network status with the link bit. The device's own virtio status
    // has to be written as n->VirtIODevice::status.
    return (status & VIRTIO_CONFIG_S_DRIVER_OK) && (n->status & VIRTIO_NET_S_LINK_UP) && n->vm_running;
}

// Compares the new status with the stored VirtIODevice::status to see a start or a stop, so it
// counts on the stored one still being the old one when the status changes. A start asks the peers
// for big-endian headers where needed, and a stop takes that back.
void virtio_net_vnet_endian_status(VirtioNet* n, uint8_t status) {
    if (virtio_net_started(n, status)) {
        // Little-endian headers are this host's own order; only a big-endian legacy guest asks for a change.
        if (virtio_net_big_endian(n)) {
            for (int i = 0; i < n->max_queue_pairs; i++) {
                if (zova_set_vnet_be(zova_get_subqueue(n->nic, i)->peer, true) < 0) {
                    // All pairs must agree on the byte order. If pair 2 refuses, pairs 0 and 1 are
                    // set back and the device swaps every header itself; that flag also keeps
                    // vhost from starting, since its back end would read the rings without the
                    // swap.
                    for (int j = 0; j < i; j++) {
                        zova_set_vnet_be(zova_get_subqueue(n->nic, j)->peer, false);
                    }
                    n->needs_vnet_hdr_swap = true;
                    return;
                }
            }
        }
        n->needs_vnet_hdr_swap = false;
    } else if (virtio_net_started(n, n->VirtIODevice::status)) {
        // Back to the default for whoever uses the peers next.
        if (virtio_net_big_endian(n)) {
            for (int i = 0; i < n->max_queue_pairs; i++) {
                zova_set_vnet_be(zova_get_subqueue(n->nic, i)->peer, false);
            }
        }
    }
}

// Brings vhost to the state that the new status, the network link and the peer's link call for
// together. Any failure on the way leaves vhost_started false, so the caller carries on with the
// queues served in this process.
void virtio_net_vhost_status(VirtioNet* n, uint8_t status) {
    NetClientState* nc = zova_get_queue(n->nic);
    const int queue_pairs = n->multiqueue ? n->max_queue_pairs : 1;
    // Clients beyond the data pairs serve the control queue. With 5 clients of which 4 are data
    // pairs this gives 1, and without CTRL_VQ it gives 0.
    const int cvq = virtio_vdev_has_feature(n, VIRTIO_NET_F_CTRL_VQ) ? n->max_ncs - n->max_queue_pairs : 0;
    if (!get_vhost_net(nc->peer)) {
        return;
    }
    // Both sides are booleans, so equality means that vhost already is in the wanted state. Past
    // this line, a stopped vhost must start and a running one must stop.
    if (n->vhost_started == (virtio_net_started(n, status) && !nc->peer->link_down)) {
        return;
    }
    if (!n->vhost_started) {
        if (n->needs_vnet_hdr_swap) {
            error_report_once_cond(&n->vhost_failure_reported.vnet_hdr_swap,
                                   "backend does not support %s vnet headers; falling back on userspace virtio",
                                   virtio_is_big_endian(n) ? "BE" : "LE");
            return;
        }
        // Nothing queued may be delivered behind the back end's back.
        for (int i = 0; i < queue_pairs; i++) {
            NetClientState* qnc = zova_get_subqueue(n->nic, i);
            zova_flush_or_purge_queued_packets(qnc->peer, true);
            zova_flush_or_purge_queued_packets(qnc, true);
        }
        // The back end must take the MTU before it starts, because the guest was promised it. A
        // refusal leaves vhost off and is reported once until a start succeeds.
        if (virtio_vdev_has_feature(n, VIRTIO_NET_F_MTU)) {
            const int r = vhost_net_set_mtu(get_vhost_net(nc->peer), n->net_conf_mtu);
            if (r < 0) {
                error_report_once_cond(&n->vhost_failure_reported.mtu, "%uBytes MTU not supported by the backend",
                                       unsigned(n->net_conf_mtu));
                return;
            }
        }
        // Set before the call because the notifier hooks below assert it and a start may reach
        // them; it is taken back if the start fails.
        n->vhost_started = true;
        // The counts used for the start are kept, since the guest may accept other features before
        // the stop. The stop and the notifier hooks must work with the same groups that were
        // started.
        n->vhost_queue_pairs = queue_pairs;
        n->vhost_cvq = cvq;
        const int r = vhost_net_start(n, n->nic->ncs.get(), queue_pairs, cvq);
        if (r < 0) {
            error_report_once_cond(&n->vhost_failure_reported.start,
                                   "unable to start vhost net: %d: falling back on userspace virtio", -r);
            n->vhost_started = false;
        } else {
            // A successful start clears the once-only marks, so that a later failure is reported
            // again.
            n->vhost_failure_reported = {};
        }
    } else {
        vhost_net_stop(n, n->nic->ncs.get(), n->vhost_queue_pairs, n->vhost_cvq);
        n->vhost_started = false;
    }
}

// For a queue whose timer or bottom half was just cancelled. It ends the wait, turns the guest's
// kicks back on and throws away what is in the ring, so that the guest gets its buffers back and
// can queue again once the link returns.
void virtio_net_drop_tx(VirtioNet* n, VirtioNetQueue* q) {
    q->tx_waiting = 0;
    virtio_queue_set_notification(q->tx_vq, true);
    virtio_net_drop_tx_queue_data(n, q->tx_vq);
}

}  // namespace

void virtio_net_set_status(VirtioNet* n, uint8_t status) {
    // The order matters: the byte order comes first because starting vhost reads
    // needs_vnet_hdr_swap, and vhost comes before the loop because vhost_started decides whether
    // this process serves the queues.
    virtio_net_vnet_endian_status(n, status);
    virtio_net_vhost_status(n, status);
    // The loop covers all pairs and not just the active ones, since a pair that was switched off
    // must have its pending transmit pass cancelled too.
    for (int i = 0; i < n->max_queue_pairs; i++) {
        NetClientState* ncs = zova_get_subqueue(n->nic, i);
        VirtioNetQueue* q = &n->vqs[size_t(i)];
        // An inactive pair is treated as if its status were 0. With 4 pairs, multiqueue on and 2
        // active, pairs 0 and 1 take the status while pairs 2 and 3 take 0; with multiqueue off
        // just pair 0 can run.
        const uint8_t queue_status = ((n->multiqueue || i == 0) && i < n->curr_queue_pairs) ? status : 0;
        const bool queue_started = virtio_net_started(n, queue_status) && !n->vhost_started;
        if (queue_started) {
            // Frames that were held while the queue could not run are offered again now.
            zova_flush_queued_packets(ncs);
        }
        // tx_waiting says that a transmit pass is owed. It outlives a stop of the machine and is
        // part of the saved state, so the pass below is started anew after a resume or a load.
        if (!q->tx_waiting) {
            continue;
        }
        if (queue_started) {
            if (q->tx_timer) {
                // The wait begins again with the full tx_timeout, since what was left of the old
                // one is not kept.
                timer_arm_ns(q->tx_timer.get(), zova_clock_now_ns(ZovaClockType::Virtual) + n->tx_timeout);
            } else {
                replay_loop_hooks.schedule_bh(q->tx_bh.get());
            }
        } else {
            // Exactly one of the timer and the bottom half exists for a pair, chosen when the
            // queue was added, so the presence of tx_timer tells which to cancel. tx_waiting stays
            // set here so that a later start can resume.
            if (q->tx_timer) {
                timer_cancel(q->tx_timer.get());
            } else {
                bh_cancel(q->tx_bh);
            }
            if ((n->status & VIRTIO_NET_S_LINK_UP) == 0 && (queue_status & VIRTIO_CONFIG_S_DRIVER_OK) &&
                n->vm_running) {
                // The guest is still running but the link went down: what it queued will never go.
                virtio_net_drop_tx(n, q);
            }
        }
    }
}

void virtio_net_set_queue_pairs(VirtioNet* n) {
    // Once the peer was deleted there is no back end left to switch.
    if (n->nic->peer_deleted) {
        return;
    }
    for (int i = 0; i < n->max_queue_pairs; i++) {
        NetClientState* peer = zova_get_subqueue(n->nic, i)->peer;
        if (!peer) {
            continue;
        }
        if (peer->info->type == NET_CLIENT_DRIVER_VHOST_USER) {
            // A vhost-user back end is told for each pair whether to serve its rings. With 2
            // active pairs out of 4 it gets on, on, off, off.
            vhost_set_vring_enable(peer, i < n->curr_queue_pairs);
        }
        // A single pair is the tap's only queue, which must stay attached.
        if (peer->info->type == NET_CLIENT_DRIVER_TAP && n->max_queue_pairs > 1) {
            if (i < n->curr_queue_pairs) {
                tap_enable(peer);
            } else {
                tap_disable(peer);
            }
        }
    }
}

void virtio_net_announce_notify(VirtioNet* n) {
    trace_virtio_net_announce_notify();
    // The bit goes up before the interrupt, because the guest reads status to learn why the
    // configuration changed.
    n->status |= VIRTIO_NET_S_ANNOUNCE;
    virtio_notify_config(n);
}

void virtio_net_apply_guest_offloads(VirtioNet* n) {
    // The offloads are kept as feature bits, so the same numbers test both the accepted features
    // and this mask. The peer is used without a null check: callers here get this far after a peer
    // with a vnet header was found.
    const uint64_t o = n->curr_guest_offloads;
    zova_set_offload(zova_get_queue(n->nic)->peer, !!(o & bit(VIRTIO_NET_F_GUEST_CSUM)),
                     !!(o & bit(VIRTIO_NET_F_GUEST_TSO4)), !!(o & bit(VIRTIO_NET_F_GUEST_TSO6)),
                     !!(o & bit(VIRTIO_NET_F_GUEST_ECN)), !!(o & bit(VIRTIO_NET_F_GUEST_UFO)));
}

bool virtio_net_attach_ebpf_rss(VirtioNet*) {
    // No steering program is ever loaded in this system, so the peer never steers.
    return false;
}

void virtio_net_detach_ebpf_rss(VirtioNet* n) {
    NetClientState* peer = zova_get_queue(n->nic)->peer;
    // A descriptor of -1 stands for no program, which removes whatever the peer had. Peers that
    // cannot steer have no such function and are left alone.
    if (peer && peer->info->set_steering_ebpf) {
        peer->info->set_steering_ebpf(peer, -1);
    }
}

namespace {

// ---- Link status and self-announcement ----

void virtio_net_set_link_status(NetClientState* nc) {
    // Carries the net layer's link state into the guest-visible status. The guest is interrupted
    // just when the bit changes, but the data path is evaluated again either way, with the virtio
    // status unchanged, because the link is one of the conditions for running.
    auto* n = static_cast<VirtioNet*>(zova_get_nic_opaque(nc));
    const uint16_t old_status = n->status;
    if (nc->link_down) {
        n->status &= uint16_t(~VIRTIO_NET_S_LINK_UP);
    } else {
        n->status |= VIRTIO_NET_S_LINK_UP;
    }
    if (n->status != old_status) {
        virtio_notify_config(n);
    }
    virtio_net_set_status(n, n->VirtIODevice::status);
}

void virtio_net_announce_timer(VirtioNet* n) {
    trace_virtio_net_announce_timer(int(n->announce_timer.round));
    // The round is counted down before the guest is told. The timer is not armed again here.
    n->announce_timer.round--;
    virtio_net_announce_notify(n);
}

void virtio_net_announce(NetClientState* nc) {
    auto* n = static_cast<VirtioNet*>(zova_get_nic_opaque(nc));
    // A self-announcement already running covers this one.
    if (n->announce_timer.round) {
        return;
    }
    // Both features are needed: the guest must understand the announce bit, and by the standard it
    // acknowledges it over the control queue.
    if (virtio_vdev_has_feature(n, VIRTIO_NET_F_GUEST_ANNOUNCE) && virtio_vdev_has_feature(n, VIRTIO_NET_F_CTRL_VQ)) {
        virtio_net_announce_notify(n);
    }
}

// ---- Queue pairs ----

void virtio_net_add_queue(VirtioNet* n, int index) {
    // The receive queue must be added before the transmit queue, since the order gives pair i the
    // indices 2i and 2i+1. Callers therefore add pairs in rising order with the control queue
    // absent.
    VirtioNetQueue& q = n->vqs[size_t(index)];
    q.rx_vq = virtio_add_queue(n, n->rx_queue_size, virtio_net_handle_rx);
    if (n->tx && *n->tx == "timer") {
        q.tx_vq = virtio_add_queue(n, n->tx_queue_size, virtio_net_handle_tx_timer);
        q.tx_timer = std::make_unique<Timer>();
        // The callback keeps the address of this entry, as the bottom half below does, so vqs must
        // not be resized while queues exist.
        timer_setup(q.tx_timer.get(), ZovaClockType::Virtual, SCALE_NS, {virtio_net_tx_timer, &q});
    } else {
        q.tx_vq = virtio_add_queue(n, n->tx_queue_size, virtio_net_handle_tx_bh);
        q.tx_bh = main_loop_bh_create({virtio_net_tx_bh, &q}, "virtio_net_tx_bh", &n->mem_reentrancy_guard);
    }
    q.tx_waiting = 0;
    q.n = n;
}

/// Drops the frame of subqueue `nc` that waits at its peer, which gives its element back to the ring. Giving it back
/// takes the next frame from the ring, which may wait at the peer in turn: this goes on until none waits, at most
/// once for each entry of the ring.
void virtio_net_drop_waiting_tx(NetClientState* nc) {
    VirtioNetQueue* q = virtio_net_get_subqueue(nc);
    const int entries = virtio_queue_get_num(q->n, virtio_get_queue_index(q->tx_vq));
    for (int i = 0; q->async_tx.elem && i <= entries; i++) {
        zova_purge_queued_packets(nc);
    }
}

void virtio_net_del_queue(VirtioNet* n, int index) {
    VirtioNetQueue& q = n->vqs[size_t(index)];
    NetClientState* nc = zova_get_subqueue(n->nic, index);
    // Frames are purged while the queues still exist, and the pair's timer or bottom half goes
    // before the transmit queue that it serves. For pair 1 the queues taken off are 2 and 3.
    zova_purge_queued_packets(nc);
    // The frame that waited goes back to the guest and may start the next: none may wait once the queue is gone,
    // for its completion would find no queue.
    virtio_net_drop_waiting_tx(nc);
    virtio_del_queue(n, index * 2);
    if (q.tx_timer) {
        q.tx_timer.reset();
    } else {
        // Under record and replay a pass may still wait in the replay queue: it then runs nothing, and the bottom
        // half goes once no queued event names it.
        replay_loop_hooks.release_bh(std::move(q.tx_bh));
    }
    q.tx_waiting = 0;
    virtio_del_queue(n, index * 2 + 1);
}

void virtio_net_change_num_queue_pairs(VirtioNet* n, int new_max_queue_pairs) {
    const int old_num_queues = virtio_get_num_queues(n);
    // Each pair has two queues and the control queue adds one, so 1 pair means 3 queues and 4
    // pairs mean 9. The asserts below hold that shape, and a loaded stream is checked against it
    // before it can get here.
    const int new_num_queues = new_max_queue_pairs * 2 + 1;
    assert(old_num_queues >= 3);
    assert(old_num_queues % 2 == 1);
    if (old_num_queues == new_num_queues) {
        return;
    }
    // The control queue is always last: take it off, change the pairs, put it back.
    virtio_del_queue(n, old_num_queues - 1);
    // At most one of the two loops runs. Going from 9 queues to 3, queue 8 is already off and i
    // takes 2, 4 and 6, which deletes pairs 1, 2 and 3; the control queue then comes back as queue
    // 2. Going from 3 to 9 adds the same pairs and the control queue returns as queue 8.
    for (int i = new_num_queues - 1; i < old_num_queues - 1; i += 2) {
        virtio_net_del_queue(n, i / 2);
    }
    for (int i = old_num_queues - 1; i < new_num_queues - 1; i += 2) {
        virtio_net_add_queue(n, i / 2);
    }
    n->ctrl_vq = virtio_add_queue(n, VIRTIO_NET_CTRL_QUEUE_SIZE, virtio_net_handle_ctrl);
}

void virtio_net_set_multiqueue(VirtioNet* n, bool multiqueue) {
    // Without multiqueue the guest expects the control queue at index 2, right after the single
    // pair, so the spare pairs are really removed and not just left idle. The back ends are
    // switched after the queues have their new shape.
    const int max = multiqueue ? n->max_queue_pairs : 1;
    n->multiqueue = multiqueue;
    virtio_net_change_num_queue_pairs(n, max);
    virtio_net_set_queue_pairs(n);
}

// ---- Features ----

bool peer_has_vnet_hdr(VirtioNet* n) {
    // The probe also stores its answer in has_vnet_hdr, which feature acceptance and the saved
    // state read later. With no peer it returns false and leaves the stored value as it was.
    if (!zova_get_queue(n->nic)->peer) {
        return false;
    }
    n->has_vnet_hdr = zova_has_vnet_hdr(zova_get_queue(n->nic)->peer);
    return n->has_vnet_hdr;
}

// UFO depends on the vnet header, so a peer without the header is not asked. The answer is stored
// in has_ufo for the saved state.
bool peer_has_ufo(VirtioNet* n) {
    if (!peer_has_vnet_hdr(n)) {
        return false;
    }
    n->has_ufo = zova_has_ufo(zova_get_queue(n->nic)->peer);
    return n->has_ufo;
}

// Sets the length of the header before each frame. By the standard a legacy guest has 10 bytes, or
// 12 with mergeable buffers; a VERSION_1 guest has 12 even without them, or 20 when hashes are
// reported.
void virtio_net_set_mrg_rx_bufs(VirtioNet* n, int mergeable_rx_bufs, int version_1, int hash_report) {
    n->mergeable_rx_bufs = uint32_t(mergeable_rx_bufs);
    if (version_1) {
        n->guest_hdr_len = hash_report ? sizeof(virtio_net_hdr_v1_hash) : sizeof(virtio_net_hdr_mrg_rxbuf);
        n->rss_data.populate_hash = !!hash_report;
    } else {
        n->guest_hdr_len = n->mergeable_rx_bufs ? sizeof(virtio_net_hdr_mrg_rxbuf) : sizeof(virtio_net_hdr);
    }
    for (int i = 0; i < n->max_queue_pairs; i++) {
        NetClientState* nc = zova_get_subqueue(n->nic, i);
        // The peer is switched to the guest's header length if it can take it, and then frames
        // need no change of header between the two. Otherwise host_hdr_len keeps its former value
        // and the lengths may differ.
        if (peer_has_vnet_hdr(n) && zova_has_vnet_hdr_len(nc->peer, int(n->guest_hdr_len))) {
            zova_set_vnet_hdr_len(nc->peer, int(n->guest_hdr_len));
            n->host_hdr_len = n->guest_hdr_len;
        }
    }
}

uint64_t virtio_net_get_features(VirtioNet* n, uint64_t features, Error**) {
    features |= n->host_features;
    // The address is offered whatever the properties say, which is why realize adds the same bit
    // when it works out the configuration's length.
    features |= bit(VIRTIO_NET_F_MAC);
    // Checksum and segmentation requests travel in the vnet header, so a peer that does not carry
    // one cannot honour them and the guest must not be offered them.
    if (!peer_has_vnet_hdr(n)) {
        for (unsigned f : {VIRTIO_NET_F_CSUM, VIRTIO_NET_F_HOST_TSO4, VIRTIO_NET_F_HOST_TSO6, VIRTIO_NET_F_HOST_ECN,
                           VIRTIO_NET_F_GUEST_CSUM, VIRTIO_NET_F_GUEST_TSO4, VIRTIO_NET_F_GUEST_TSO6,
                           VIRTIO_NET_F_GUEST_ECN, VIRTIO_NET_F_HASH_REPORT}) {
            features &= ~bit(f);
        }
    }
    if (!peer_has_vnet_hdr(n) || !peer_has_ufo(n)) {
        features &= ~(bit(VIRTIO_NET_F_GUEST_UFO) | bit(VIRTIO_NET_F_HOST_UFO));
    }
    NetClientState* nc = zova_get_queue(n->nic);
    // With no vhost back end the rings are served here, so a ring reset can be offered without
    // asking anyone. With vhost the back end gets the last word on the list.
    if (!get_vhost_net(nc->peer)) {
        features |= bit(VIRTIO_F_RING_RESET);
        return features;
    }
    // The back end steers only with a program, which this system never loads.
    features &= ~bit(VIRTIO_NET_F_RSS);
    features = vhost_net_get_features(get_vhost_net(nc->peer), features);
    // Stored before MTU is added back, so that backend_features holds what the back end really
    // supports. With the bypass the guest still sees the host's MTU, and virtio_net_set_features
    // uses the difference to keep the bit from a back end that does not know it.
    n->VirtIODevice::backend_features = features;
    if (n->mtu_bypass_backend && (n->host_features & bit(VIRTIO_NET_F_MTU))) {
        features |= bit(VIRTIO_NET_F_MTU);
    }
    return features;
}

uint64_t virtio_net_bad_features(VirtioNet*) { return VIRTIO_NET_BAD_FEATURES; }

bool failover_set_primary(Device* dev, VirtioNet* n, Device** found) {
    auto* pci = object_dynamic_cast<PCIDevice>(dev, TYPE_PCI_DEVICE);
    if (!pci) {
        return false;
    }
    // Both names must be given: a NIC without a name has no primary.
    if (!n->netclient_name.empty() && pci->failover_pair_id == n->netclient_name) {
        *found = dev;
        return true;
    }
    return false;
}

// Searches the device tree from the main system bus for a PCI device whose failover_pair_id is
// this card's name. The result is null while the primary is hidden, since it has not been created
// then.
Device* failover_find_primary_device(VirtioNet* n) {
    Device* found = nullptr;
    DeviceTreeWalk walk;
    struct Search {
        VirtioNet* n;
        Device** found;
    };
    Search search{n, &found};
    // The lambda captures nothing, so the unary plus turns it into a plain function pointer and
    // Search carries the context. A match returns -1 to end the walk at the first primary found.
    auto visit = [](Search* s, Device* dev) -> int { return failover_set_primary(dev, s->n, s->found) ? -1 : 0; };
    walk.pre_device = Callback<int(Device*)>(+visit, &search);
    zbus_walk_children(sysbus_get_default(), walk);
    return found;
}

void failover_add_primary(VirtioNet* n, Error** errp) {
    // A primary that is already there needs nothing more. Otherwise it is created from the options
    // that were put aside when it was hidden, and without such options the user has to be told.
    if (failover_find_primary_device(n)) {
        return;
    }
    if (!n->primary_opts) {
        error_set_msg(errp, "Primary device not found");
        error_append_hint(errp,
                          "Virtio-net failover will not work. Make sure primary device has parameter"
                          " failover_pair_id=%s\n",
                          n->netclient_name.c_str());
        return;
    }
    Ref<Device> dev = zdev_device_add_from_zdict(n->primary_opts.get(), n->primary_opts_from_json, errp);
    if (!dev) {
        // Options that failed to make a device are dropped, so that a primary with another id can
        // be given later without being refused as a second one.
        n->primary_opts = nullptr;
    }
}

void virtio_net_set_features(VirtioNet* n, uint64_t features) {
    LocalError err;
    // The guest may have accepted an MTU that just the bypass offered. The bit is taken out before
    // the features reach the back ends.
    if (n->mtu_bypass_backend && !virtio_has_feature(n->backend_features, VIRTIO_NET_F_MTU)) {
        features &= ~bit(VIRTIO_NET_F_MTU);
    }
    // Either feature needs more than one pair. This comes first because it rebuilds the queues
    // that the later steps and the guest work with.
    virtio_net_set_multiqueue(
        n, virtio_has_feature(features, VIRTIO_NET_F_RSS) || virtio_has_feature(features, VIRTIO_NET_F_MQ));
    virtio_net_set_mrg_rx_bufs(n, virtio_has_feature(features, VIRTIO_NET_F_MRG_RXBUF),
                               virtio_has_feature(features, VIRTIO_F_VERSION_1),
                               virtio_has_feature(features, VIRTIO_NET_F_HASH_REPORT));
    n->rsc4_enabled =
        virtio_has_feature(features, VIRTIO_NET_F_RSC_EXT) && virtio_has_feature(features, VIRTIO_NET_F_GUEST_TSO4);
    n->rsc6_enabled =
        virtio_has_feature(features, VIRTIO_NET_F_RSC_EXT) && virtio_has_feature(features, VIRTIO_NET_F_GUEST_TSO6);
    n->rss_data.redirect = virtio_has_feature(features, VIRTIO_NET_F_RSS);
    if (n->has_vnet_hdr) {
        // All accepted guest offloads start switched on.
        n->curr_guest_offloads = features & VIRTIO_NET_SUPPORTED_GUEST_OFFLOADS;
        virtio_net_apply_guest_offloads(n);
    }
    for (int i = 0; i < n->max_queue_pairs; i++) {
        NetClientState* nc = zova_get_subqueue(n->nic, i);
        if (VhostNet* net = get_vhost_net(nc->peer)) {
            vhost_net_ack_features(net, features);
        }
    }
    // A load re-applies the features after it restored the filter, which must survive.
    if (!n->loading_features) {
        // The filter has one bit for each VLAN id. A guest that cannot program it must receive
        // every VLAN, so all bits are set; a guest that can starts with none and adds its own.
        n->vlans.fill(virtio_has_feature(features, VIRTIO_NET_F_CTRL_VLAN) ? 0 : 0xffffffff);
    }
    if (virtio_has_feature(features, VIRTIO_NET_F_STANDBY)) {
        zapi_event_emit_failover_negotiated(n->netclient_name);
        // Cleared before the primary is created, because failover_hide_primary_device answers with
        // this flag and would otherwise hide the device again.
        n->failover_primary_hidden = false;
        failover_add_primary(n, err.out());
        // A missing primary is a warning and not a failure: the standby card goes on alone.
        if (err) {
            if (!ztest_enabled()) {
                warn_report_and_free(err.release());
            }
        }
    }
}

// ---- Reset and queue reset ----

void virtio_net_reset(VirtioNet* n) {
    // Until a driver sets filters, every frame is accepted; the empty address and VLAN tables
    // therefore block nothing.
    n->promisc = 1;
    n->allmulti = 0;
    n->alluni = 0;
    n->nomulti = 0;
    n->nouni = 0;
    n->nobcast = 0;
    n->curr_queue_pairs = 1;
    // A load into a driver that did not take announcements leaves no timer.
    if (n->announce_timer.tm) {
        timer_cancel(n->announce_timer.tm.get());
    }
    n->announce_timer.round = 0;
    n->status &= uint16_t(~VIRTIO_NET_S_ANNOUNCE);
    n->mac_table.in_use = 0;
    n->mac_table.first_multi = 0;
    n->mac_table.multi_overflow = 0;
    n->mac_table.uni_overflow = 0;
    n->mac_table.macs.fill(0);
    // The configured address comes back, which undoes any change the guest made to it.
    n->mac = n->nic_conf.macaddr.a;
    zova_format_nic_info_str(zova_get_queue(n->nic), n->mac.data());
    n->vlans.fill(0);
    // Frames still queued belong to the old driver, and their ring elements must be given back
    // before the rings are set up again.
    for (int i = 0; i < n->max_queue_pairs; i++) {
        NetClientState* nc = zova_get_subqueue(n->nic, i);
        zova_flush_or_purge_queued_packets(nc, true);
        virtio_net_drop_waiting_tx(nc);
    }
}

/// Whether the vhost peer of `nc` serves its rings and a queue reset is passed to it: a tap with vhost, and a
/// vhost-user back end (a vDPA device is not offered the reset).
bool peer_stops_single_rings(NetClientState* nc) {
    const auto type = nc->peer->info->type;
    return (type == NET_CLIENT_DRIVER_TAP || type == NET_CLIENT_DRIVER_VHOST_USER) && get_vhost_net(nc->peer);
}

void virtio_net_queue_reset(VirtioNet* n, uint32_t queue_index) {
    // The control queue has no peer.
    if (queue_index >= uint32_t(n->max_queue_pairs) * 2) {
        return;
    }
    NetClientState* nc = zova_get_subqueue(n->nic, vq2q(int(queue_index)));
    if (!nc->peer) {
        return;
    }
    // The back end must stop using the ring before the frames that wait for it are dropped. Queue
    // 5, for example, belongs to pair 2, so that pair's client is used.
    if (peer_stops_single_rings(nc)) {
        vhost_net_virtqueue_reset(n, nc, int(queue_index));
    }
    zova_flush_or_purge_queued_packets(nc, true);
    virtio_net_drop_waiting_tx(nc);
}

void virtio_net_queue_enable(VirtioNet* n, uint32_t queue_index) {
    if (queue_index >= uint32_t(n->max_queue_pairs) * 2) {
        return;
    }
    NetClientState* nc = zova_get_subqueue(n->nic, vq2q(int(queue_index)));
    // With vhost not running there is nothing to restart, and the ring is picked up when vhost
    // starts as a whole.
    if (!nc->peer || !n->vhost_started) {
        return;
    }
    if (peer_stops_single_rings(nc)) {
        const int r = vhost_net_virtqueue_restart(n, nc, int(queue_index));
        if (r < 0) {
            error_report_msg("unable to restart vhost net virtqueue: %d, when resetting the queue", int(queue_index));
        }
    }
}

/// The pair whose back end serves queue `idx`, by the groups that the back end was started with: the data pairs,
/// then the control queue's (which without MQ is queue 2). The guest may have changed its features since.
int virtio_net_vhost_pair(VirtioNet* n, int idx, const char* hook) {
    // Started with 4 data pairs, queues 0 to 7 map to pairs 0 to 3 and queue 8 to the first
    // control client, number 4. Started with 1 pair out of 4, queue 2 is the control queue and
    // still maps to client 4, since the control clients follow all data clients. Other indices
    // give -1, which callers must test.
    if (idx >= 0 && idx < 2 * n->vhost_queue_pairs) {
        return vq2q(idx);
    }
    if (n->vhost_cvq && idx == 2 * n->vhost_queue_pairs) {
        return n->max_queue_pairs;
    }
    log_guest_error("%s: bogus vq index ignored\n", hook);
    return -1;
}

VhostDev* virtio_net_get_vhost(VirtioNet* n) {
    // The first pair's vhost device stands for the whole card; null means that there is no vhost
    // back end.
    VhostNet* net = get_vhost_net(zova_get_queue(n->nic)->peer);
    return net ? &net->dev : nullptr;
}

bool virtio_net_guest_notifier_pending(VirtioNet* n, int idx) {
    assert(n->vhost_started);
    const int pair = virtio_net_vhost_pair(n, idx, "virtio_net_guest_notifier_pending");
    // An index that no back end serves has no interrupt pending.
    if (pair < 0) {
        return false;
    }
    return vhost_net_virtqueue_pending(get_vhost_net(zova_get_subqueue(n->nic, pair)->peer), idx);
}

void virtio_net_guest_notifier_mask(VirtioNet* n, int idx, bool mask) {
    assert(n->vhost_started);
    const int pair = virtio_net_vhost_pair(n, idx, "virtio_net_guest_notifier_mask");
    if (pair < 0) {
        return;
    }
    vhost_net_virtqueue_mask(get_vhost_net(zova_get_subqueue(n->nic, pair)->peer), n, idx, mask);
}

// ---- Saved state ----

int get_tx_waiting_0(ZOVAFile* f, VirtioNet* n) {
    // The first pair's flag travels by itself, ahead of the pair counts; the other pairs follow
    // later in the stream, once curr_queue_pairs is known.
    n->vqs[0].tx_waiting = zova_file_get_be32(f);
    return 0;
}
int put_tx_waiting_0(ZOVAFile* f, VirtioNet* n) {
    zova_file_put_be32(f, n->vqs[0].tx_waiting);
    return 0;
}
constexpr auto tx_waiting_0_info = vmstate_info<get_tx_waiting_0, put_tx_waiting_0>("vqs");

int get_tx_waiting_rest(ZOVAFile* f, VirtioNet* n) {
    // The count comes from the stream and is used as an index bound, so it is checked before the
    // first read: 6 active pairs on a card with 4 would write past the end of vqs.
    if (n->curr_queue_pairs > n->max_queue_pairs) {
        error_report_msg("virtio-net: curr_queue_pairs %x > max_queue_pairs %x", n->curr_queue_pairs,
                         n->max_queue_pairs);
        return -EINVAL;
    }
    for (int i = 1; i < n->curr_queue_pairs; i++) {
        n->vqs[size_t(i)].tx_waiting = zova_file_get_be32(f);
    }
    return 0;
}
int put_tx_waiting_rest(ZOVAFile* f, VirtioNet* n) {
    for (int i = 1; i < n->curr_queue_pairs; i++) {
        zova_file_put_be32(f, n->vqs[size_t(i)].tx_waiting);
    }
    return 0;
}
constexpr auto tx_waiting_rest_info = vmstate_info<get_tx_waiting_rest, put_tx_waiting_rest>("virtio-net-tx_waiting");

// The table entries in use; a count above the table's size travels as that many bytes of filler.
int get_mac_table(ZOVAFile* f, VirtioNet* n) {
    // The product is made in 64 bits because in_use is an unchecked count from the stream, and six
    // times a large 32-bit value would wrap. The oversized case must still skip its bytes, or
    // every later field would be read from the wrong place.
    const uint64_t bytes = uint64_t(n->mac_table.in_use) * 6;
    if (n->mac_table.in_use <= MAC_TABLE_ENTRIES) {
        zova_file_get_buffer(f, std::span(n->mac_table.macs).first(size_t(bytes)));
    } else {
        zova_file_discard(f, size_t(bytes));
        n->mac_table.in_use = 0;
    }
    return zova_file_last_error(f);
}
int put_mac_table(ZOVAFile* f, VirtioNet* n) {
    const size_t in_use = std::min<uint32_t>(n->mac_table.in_use, MAC_TABLE_ENTRIES);
    zova_file_put_buffer(f, std::span(n->mac_table.macs).first(in_use * 6));
    return 0;
}
constexpr auto mac_table_info = vmstate_info<get_mac_table, put_mac_table>("mac_table.macs");

int get_has_vnet_hdr(ZOVAFile* f, VirtioNet* n) {
    const uint32_t saved = zova_file_get_be32(f);
    // Just one direction is refused: a guest that used the header needs a peer that has it, while
    // a stream without it loads on any peer. The saved value is compared and not stored.
    if (saved && !peer_has_vnet_hdr(n)) {
        error_report_msg("virtio-net: saved image requires vnet_hdr=on");
        return -EINVAL;
    }
    return 0;
}
int put_has_vnet_hdr(ZOVAFile* f, VirtioNet* n) {
    zova_file_put_be32(f, n->has_vnet_hdr);
    return 0;
}
constexpr auto has_vnet_hdr_info = vmstate_info<get_has_vnet_hdr, put_has_vnet_hdr>("virtio-net-vnet");

int get_has_ufo(ZOVAFile* f, VirtioNet* n) {
    // One byte here, unlike the 32 bits of has_vnet_hdr; reader and writer must keep the same
    // width.
    const uint8_t saved = zova_file_get_byte(f);
    if (saved && !peer_has_ufo(n)) {
        error_report_msg("virtio-net: saved image requires TUN_F_UFO support");
        return -EINVAL;
    }
    return 0;
}
int put_has_ufo(ZOVAFile* f, VirtioNet* n) {
    zova_file_put_byte(f, n->has_ufo);
    return 0;
}
constexpr auto has_ufo_info = vmstate_info<get_has_ufo, put_has_ufo>("virtio-net-ufo");

// A card with a single pair has no pair fields in its stream. The test looks at the configuration,
// so both ends must agree on whether there is more than one pair.
bool max_queue_pairs_gt_1(VirtioNet* s, int) { return s->max_queue_pairs > 1; }
// Without this feature the guest cannot change the offloads, so they are not sent and the load
// derives them from the accepted features.
bool has_ctrl_guest_offloads(VirtioNet* s, int) { return virtio_vdev_has_feature(s, VIRTIO_NET_F_CTRL_GUEST_OFFLOADS); }

bool rss_needed(VirtioNet* n) { return n->rss_data.enabled; }

// Rejects steering data that would pick a pair the card does not have. The length must be a power
// of two because the standard looks entries up with a mask, so 0 and 100 fail.
int rss_post_load(VirtioNet* n, int) {
    const uint16_t length = n->rss_data.indirections_len;
    if (length == 0 || length > VIRTIO_NET_RSS_MAX_TABLE_LEN || !std::has_single_bit(length) ||
        n->rss_data.indirections_table.size() != length) {
        error_report_msg("virtio-net: invalid RSS indirection table length %u", length);
        return -EINVAL;
    }
    if (n->rss_data.default_queue >= n->max_queue_pairs) {
        error_report_msg("virtio-net: invalid RSS default queue %u", n->rss_data.default_queue);
        return -EINVAL;
    }
    for (uint16_t entry : n->rss_data.indirections_table) {
        // Entries are pair numbers and are compared with all pairs, not just the active ones: with
        // 4 pairs, 3 passes and 4 fails.
        if (entry >= n->max_queue_pairs) {
            error_report_msg("virtio-net: invalid RSS indirection table entry %u", entry);
            return -EINVAL;
        }
    }
    return 0;
}

// indirections_len must come before the table, since the load takes the table's length from it.
constexpr VMStateField rss_fields[] = {
    VMSTATE(VirtioNet, rss_data.enabled),
    VMSTATE(VirtioNet, rss_data.redirect),
    VMSTATE(VirtioNet, rss_data.populate_hash),
    VMSTATE(VirtioNet, rss_data.hash_types),
    VMSTATE(VirtioNet, rss_data.indirections_len),
    VMSTATE(VirtioNet, rss_data.default_queue),
    VMSTATE(VirtioNet, rss_data.key),
    VMSTATE_VARRAY_ALLOC(VirtioNet, rss_data.indirections_table, rss_data.indirections_len,
                         VIRTIO_NET_RSS_MAX_TABLE_LEN),
};
constexpr VMStateDescription rss_vmstate{
    .name = "virtio-net-device/rss",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<rss_post_load>,
    .needed = hook<rss_needed>,
    .fields = rss_fields,
};

// Opens a bracket that virtio_net_post_load_virtio closes; the features are re-applied in between.
int virtio_net_pre_load_device(VirtioNet* n) {
    // The features are applied after this record; they must not clear the filter it brings.
    n->loading_features = true;
    return 0;
}

int virtio_net_post_load_device(VirtioNet* n, int) {
    trace_virtio_net_post_load_device();
    // The features applied after this record change the queues from the count the stream left: a receive and a
    // transmit queue for each pair, then the control queue, and no more pairs than the device has.
    const int queues = virtio_get_num_queues(n);
    // For a card with 4 pairs, 3, 5, 7 and 9 queues pass while 4 and 11 fail. A wrong count would
    // otherwise hit the asserts in virtio_net_change_num_queue_pairs or index past vqs.
    if (queues < 3 || queues % 2 == 0 || queues > n->max_queue_pairs * 2 + 1) {
        error_report_msg("virtio-net: the stream leaves %d queues, not a receive and a transmit queue for each of up "
                         "to %d pairs and a control queue",
                         queues, n->max_queue_pairs);
        return -EINVAL;
    }
    // The header lengths are not in the stream and are worked out again from the features and the
    // loaded mergeable_rx_bufs.
    virtio_net_set_mrg_rx_bufs(n, int(n->mergeable_rx_bufs), virtio_vdev_has_feature(n, VIRTIO_F_VERSION_1),
                               virtio_vdev_has_feature(n, VIRTIO_NET_F_HASH_REPORT));
    if (n->mac_table.in_use > MAC_TABLE_ENTRIES) {
        n->mac_table.in_use = 0;
    }
    // A guest without the control command runs with every offload it accepted, so the mask can be
    // rebuilt.
    if (!virtio_vdev_has_feature(n, VIRTIO_NET_F_CTRL_GUEST_OFFLOADS)) {
        n->curr_guest_offloads = n->guest_features & VIRTIO_NET_SUPPORTED_GUEST_OFFLOADS;
    }
    // The features, applied later, would overwrite it.
    n->saved_guest_offloads = n->curr_guest_offloads;
    // The loaded curr_queue_pairs has to reach this host's back ends, which still have the pairs
    // of before the load.
    virtio_net_set_queue_pairs(n);
    uint32_t i = 0;
    // Unicast entries come first in the table, and the lowest bit of the first byte marks a
    // multicast address. With 52:..., 52:... and 33:... the loop stops at 2, as 0x33 is odd; with
    // no multicast entry first_multi equals in_use.
    while (i < n->mac_table.in_use && !(n->mac_table.macs[i * 6] & 1)) {
        i++;
    }
    n->mac_table.first_multi = i;
    for (int q = 0; q < n->max_queue_pairs; q++) {
        // The net layer on this host must agree with the link state that the guest last saw.
        zova_get_subqueue(n->nic, q)->link_down = (n->status & VIRTIO_NET_S_LINK_UP) == 0;
    }
    if (virtio_vdev_has_feature(n, VIRTIO_NET_F_GUEST_ANNOUNCE) && virtio_vdev_has_feature(n, VIRTIO_NET_F_CTRL_VQ)) {
        zova_announce_timer_reset(&n->announce_timer, virtio_net_announce_params(), ZovaClockType::Virtual,
                                  {virtio_net_announce_timer, n});
        if (n->announce_timer.round) {
            // Armed for the present time, so the first announcement goes out as soon as the clock
            // runs and the network learns where the guest now is. A round of 0 means that no
            // announcements are wanted.
            timer_arm_ns(n->announce_timer.tm.get(), zova_clock_now_ns(ZovaClockType::Virtual));
        }
    } else {
        zova_announce_timer_del(&n->announce_timer, false);
    }
    if (n->rss_data.enabled) {
        // Hash reporting is done in software. Plain steering would try a program first, but the
        // attach returns false, so without vhost it falls back to software, and with vhost it
        // stays off after a warning.
        n->rss_data.enabled_software_rss = n->rss_data.populate_hash;
        if (!n->rss_data.populate_hash && !virtio_net_attach_ebpf_rss(n)) {
            if (get_vhost_net(zova_get_queue(n->nic)->peer)) {
                warn_report_msg("Can't post-load eBPF RSS for vhost");
            } else {
                warn_report_msg("Can't post-load eBPF RSS - fallback to software RSS");
                n->rss_data.enabled_software_rss = true;
            }
        }
        trace_virtio_net_rss_enable(n->rss_data.hash_types, int(n->rss_data.indirections_len),
                                    VIRTIO_NET_RSS_MAX_KEY_SIZE);
    } else {
        trace_virtio_net_rss_disable();
    }
    return 0;
}

// Runs after the features were re-applied. It ends the protection of the VLAN filter and puts back
// the offloads from the stream, because virtio_net_set_features has just replaced them with
// everything the guest accepted.
int virtio_net_post_load_virtio(VirtioNet* n) {
    n->loading_features = false;
    n->curr_guest_offloads = n->saved_guest_offloads;
    if (peer_has_vnet_hdr(n)) {
        virtio_net_apply_guest_offloads(n);
    }
    return 0;
}

// The order of the fields is the stream format, and some readers rely on fields before them: the
// address table needs in_use, and the flags of the further pairs need curr_queue_pairs. Moving or
// adding a field breaks streams of the same version.
constexpr VMStateField device_fields[] = {
    VMSTATE(VirtioNet, mac),
    VMSTATE_WHOLE(VirtioNet, "vqs", tx_waiting_0_info),
    VMSTATE(VirtioNet, mergeable_rx_bufs),
    VMSTATE(VirtioNet, status),
    VMSTATE(VirtioNet, promisc),
    VMSTATE(VirtioNet, allmulti),
    VMSTATE(VirtioNet, mac_table.in_use),
    VMSTATE_WHOLE(VirtioNet, "mac_table.macs", mac_table_info),
    VMSTATE_BUFFER(VirtioNet, vlans),
    VMSTATE_WHOLE(VirtioNet, "has_vnet_hdr", has_vnet_hdr_info),
    VMSTATE(VirtioNet, mac_table.multi_overflow),
    VMSTATE(VirtioNet, mac_table.uni_overflow),
    VMSTATE(VirtioNet, alluni),
    VMSTATE(VirtioNet, nomulti),
    VMSTATE(VirtioNet, nouni),
    VMSTATE(VirtioNet, nobcast),
    VMSTATE_WHOLE(VirtioNet, "has_ufo", has_ufo_info),
    VMSTATE_EQUAL(VirtioNet, max_queue_pairs).when(hook<max_queue_pairs_gt_1>),
    VMSTATE(VirtioNet, curr_queue_pairs).when(hook<max_queue_pairs_gt_1>),
    VMSTATE_WHOLE(VirtioNet, "vqs_1", tx_waiting_rest_info).when(hook<max_queue_pairs_gt_1>),
    VMSTATE(VirtioNet, curr_guest_offloads).when(hook<has_ctrl_guest_offloads>),
};
constexpr const VMStateDescription* device_subsections[] = {&rss_vmstate};
constexpr VMStateDescription device_vmstate{
    .name = "virtio-net-device",
    .version_id = 11,
    .minimum_version_id = 11,
    .pre_load = hook<virtio_net_pre_load_device>,
    .post_load = hook<virtio_net_post_load_device>,
    .fields = device_fields,
    .subsections = device_subsections,
};

// Tells whether the guest still has to let go of the primary. Without STANDBY or with no primary
// present there is nothing to wait for.
bool primary_unplug_pending(VirtioNet* n) {
    if (!virtio_vdev_has_feature(n, VIRTIO_NET_F_STANDBY)) {
        return false;
    }
    Device* primary = failover_find_primary_device(n);
    return primary ? primary->pending_deleted_event : false;
}

// Asks through the class, so that the hook set in the class is used rather than one function by
// name.
bool dev_unplug_pending(VirtioNet* n) { return VIRTIO_DEVICE_GET_CLASS(n)->primary_unplug_pending(n); }

int virtio_net_pre_save(VirtioNet* n) {
    // A vhost back end's rings cannot be saved from here.
    assert(!n->vhost_started);
    return 0;
}

constexpr VMStateField virtio_net_fields[] = {VMSTATE_VIRTIO_DEVICE(VirtioNet)};
constexpr VMStateDescription virtio_net_vmstate{
    .name = "virtio-net",
    .version_id = 11,
    .minimum_version_id = 11,
    .pre_save = hook<virtio_net_pre_save>,
    .dev_unplug_pending = hook<dev_unplug_pending>,
    .fields = virtio_net_fields,
};

// ---- Standby failover ----

bool failover_hide_primary_device(DeviceListener* listener, const ZDict* device_opts, bool from_json, Error** errp) {
    // The listener is the base part of FailoverListener, which carries the pointer back to the
    // card. A result of true keeps the device from being created; false lets it through, and with
    // errp set it also reports a bad request.
    VirtioNet* n = static_cast<VirtioNet::FailoverListener*>(listener)->n;
    if (!device_opts) {
        return false;
    }
    if (!zdict_has_key(device_opts, "failover_pair_id")) {
        return false;
    }
    if (!zdict_has_key(device_opts, "id")) {
        error_set_msg(errp, "Device with failover_pair_id needs to have id");
        return false;
    }
    const char* standby_id = zdict_get_string_opt(device_opts, "failover_pair_id");
    // A card without a name is no one's standby.
    if (!standby_id || n->netclient_name.empty() || n->netclient_name != standby_id) {
        return false;
    }
    if (n->primary_opts) {
        const char* old = zdict_get_string_opt(n->primary_opts.get(), "id");
        const char* id = zdict_get_string_opt(device_opts, "id");
        // The same primary may be presented again, for instance when it is created from the saved
        // options, but a different id would give the card two primaries.
        if (!old || !id || strcmp(old, id) != 0) {
            error_set_msg(errp, "Cannot attach more than one primary device to '%s': '%s' and '%s'",
                          n->netclient_name.c_str(), old ? old : "", id ? id : "");
            return false;
        }
    } else {
        // The options are copied because they are needed later, when the guest accepts STANDBY and
        // the primary is created from them. from_json is kept as well, since the same options must
        // be read the same way.
        n->primary_opts = zdict_copy_shallow(device_opts);
        n->primary_opts_from_json = from_json;
    }
    // True from realize until the guest accepts STANDBY, so that a driver which cannot pair the
    // two cards does not see both.
    return n->failover_primary_hidden;
}

/// Gives the guest back a primary that was unplugged for a migration that failed or was cancelled.
void failover_replug_primary(VirtioNet* n, Device* dev, Error** errp) {
    auto* pdev = PCI_DEVICE(dev);
    // Set just for a primary that the migration notifier asked to unplug, so any other primary is
    // left alone.
    if (!pdev->partially_hotplugged) {
        return;
    }
    Bus* bus = dev->parent_bus;
    if (!bus) {
        error_set_msg(errp, "virtio_net: couldn't find primary bus");
        return;
    }
    zdev_set_parent_bus(dev, bus, &error_abort);
    n->failover_primary_hidden = false;
    if (Object* handler = zdev_get_hotplug_handler(dev)) {
        LocalError err;
        hotplug_handler_pre_plug(handler, dev, err.out());
        if (err) {
            error_forward(errp, err.release());
            // The mark stays set when the pre-plug step refuses, so a later notice of a failed
            // migration can try again. Once the plug step itself has run, the mark is cleared even
            // if that step failed.
            return;
        }
        hotplug_handler_plug(handler, dev, err.out());
        pdev->partially_hotplugged = false;
        if (err) {
            error_forward(errp, err.release());
        }
        return;
    }
    pdev->partially_hotplugged = false;
}

void virtio_net_migration_state_notifier(VirtioNet* n) {
    Device* dev = failover_find_primary_device(n);
    if (!dev) {
        return;
    }
    // At the setup of a migration the primary is unplugged, since the standby card is the one that
    // travels. The hidden flag, set at the end, keeps a second setup notice from asking again.
    if (run_control_hooks.migration_state_is_setup() && !n->failover_primary_hidden) {
        Object* handler = zdev_get_hotplug_handler(dev);
        if (!handler) {
            warn_report_msg("couldn't unplug primary device");
            return;
        }
        // Marks the primary as away for the migration; failover_replug_primary acts on this mark
        // when the migration does not succeed.
        PCI_DEVICE(dev)->partially_hotplugged = true;
        LocalError err;
        hotplug_handler_unplug_request(handler, dev, err.out());
        if (err) {
            err.report();
            warn_report_msg("couldn't unplug primary device");
            return;
        }
        // The guest stops using it: its state does not travel.
        if (const VMStateDescription* vmsd = zdev_get_vmsd(dev)) {
            vmstate_deregister(dev, vmsd, dev);
        }
        zapi_event_emit_unplug_primary(dev->id);
        n->failover_primary_hidden = true;
    } else if (run_control_hooks.migration_failed_or_cancelled()) {
        LocalError err;
        failover_replug_primary(n, dev, err.out());
        if (err) {
            err.report();
        }
    }
}

// ---- Life cycle ----

constexpr NetClientInfo net_virtio_info{
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(VirtioNetNic),
    .receive = virtio_net_receive,
    .can_receive = virtio_net_can_receive,
    .link_status_changed = virtio_net_set_link_status,
    .query_rx_filter = virtio_net_query_rxfilter,
    .announce = virtio_net_announce,
};

void virtio_net_device_realize(VirtioNet* n, Error** errp) {
    if (n->net_conf_mtu) {
        // Features that follow from properties must be added before the configuration's length is
        // worked out below. An MTU of 0 means that none was given.
        n->host_features |= bit(VIRTIO_NET_F_MTU);
    }
    if (n->duplex_str) {
        if (*n->duplex_str == "half") {
            n->duplex = 0;
        } else if (*n->duplex_str == "full") {
            n->duplex = 1;
        } else {
            error_set_msg(errp, "'duplex' must be 'half' or 'full'");
            return;
        }
        n->host_features |= bit(VIRTIO_NET_F_SPEED_DUPLEX);
    } else {
        // 0xff is the standard's value for an unknown duplex mode.
        n->duplex = 0xff;
    }
    // -1 is the default and means that no speed was given, while 0 is a real value and is offered
    // to the guest.
    if (n->speed < -1) {
        error_set_msg(errp, "'speed' must be between 0 and INT_MAX");
        return;
    }
    if (n->speed >= 0) {
        n->host_features |= bit(VIRTIO_NET_F_SPEED_DUPLEX);
    }
    // A pass that may send no frame would find the burst used up every time, and run again at once for ever.
    if (n->tx_burst_property < 1) {
        error_set_msg(errp, "'x-txburst' must be at least 1");
        return;
    }
    if (n->failover) {
        n->failover_primary_hidden = true;
        n->host_features |= bit(VIRTIO_NET_F_STANDBY);
    }

    const size_t config_size = virtio_get_config_size(&cfg_size_params, n->host_features | bit(VIRTIO_NET_F_MAC));
    // From here on a failure must call virtio_cleanup before it returns; the checks above this
    // line return directly.
    virtio_init(n, VIRTIO_ID_NET, config_size);

    // Queue sizes a guest driver takes: powers of two, not below the default.
    if (n->rx_queue_size < VIRTIO_NET_RX_QUEUE_MIN_SIZE || n->rx_queue_size > VIRTIO_NET_VQ_MAX_SIZE ||
        !std::has_single_bit(n->rx_queue_size)) {
        error_set_msg(errp, "Invalid rx_queue_size (= %u), must be a power of 2 between %d and %d.",
                      unsigned(n->rx_queue_size), VIRTIO_NET_RX_QUEUE_MIN_SIZE, VIRTIO_NET_VQ_MAX_SIZE);
        virtio_cleanup(n);
        return;
    }
    if (n->tx_queue_size < VIRTIO_NET_TX_QUEUE_MIN_SIZE || n->tx_queue_size > VIRTIO_NET_VQ_MAX_SIZE ||
        !std::has_single_bit(n->tx_queue_size)) {
        error_set_msg(errp, "Invalid tx_queue_size (= %u), must be a power of 2 between %d and %d",
                      unsigned(n->tx_queue_size), VIRTIO_NET_TX_QUEUE_MIN_SIZE, VIRTIO_NET_VQ_MAX_SIZE);
        virtio_cleanup(n);
        return;
    }

    // max_ncs counts all peer clients and max_queue_pairs just those that carry data. Five clients
    // with four for data give 5 and 4, and the one left over serves the control queue. Both are at
    // least 1, so a card without a back end still has a pair.
    n->max_ncs = uint16_t(std::max(n->nic_conf.peers.queues, 1));
    int datapath = 0;
    for (int i = 0; i < n->nic_conf.peers.queues; i++) {
        datapath += n->nic_conf.peers.ncs[size_t(i)]->is_datapath ? 1 : 0;
    }
    n->max_queue_pairs = uint16_t(std::max(datapath, 1));
    // Two queues for each pair and one for control must fit into the device's queue table.
    if (n->max_queue_pairs * 2 + 1 > int(VIRTIO_QUEUE_MAX)) {
        error_set_msg(errp, "Invalid number of queue pairs (= %u), must be a positive integer less than %d.",
                      unsigned(n->max_queue_pairs), (VIRTIO_QUEUE_MAX - 1) / 2);
        virtio_cleanup(n);
        return;
    }
    // Registered once nothing can fail, since a device that failed would stay on the lists.
    if (n->failover) {
        n->primary_listener.hide_device = failover_hide_primary_device;
        n->primary_listener.n = n;
        device_listener_register(&n->primary_listener);
        n->migration_state.bind<virtio_net_migration_state_notifier>(n);
        run_control_hooks.migration_state_notifier_add(&n->migration_state);
    }
    // Sized once, before any queue is added, because timers and bottom halves keep addresses of
    // its entries.
    n->vqs.resize(n->max_queue_pairs);
    n->curr_queue_pairs = 1;
    n->tx_timeout = n->tx_timer_property;
    if (n->tx && *n->tx != "timer" && *n->tx != "bh") {
        warn_report_msg("virtio-net: Unknown option tx=%s, valid options: \"timer\" \"bh\"", n->tx->c_str());
        error_print_fmt("Defaulting to \"bh\"\n");
        // An empty option selects the bottom half in virtio_net_add_queue.
        n->tx.reset();
    }
    // Back ends outside this process take transmit queues as long as any.
    NetClientState* first_peer = n->nic_conf.peers.ncs[0];
    const bool long_tx = first_peer && (first_peer->info->type == NET_CLIENT_DRIVER_VHOST_USER ||
                                        first_peer->info->type == NET_CLIENT_DRIVER_VHOST_VDPA);
    // A longer transmit queue that passed the check above is cut to 256 for any other back end,
    // without an error.
    n->tx_queue_size =
        uint16_t(std::min<unsigned>(n->tx_queue_size, long_tx ? VIRTIO_QUEUE_MAX : VIRTIO_NET_TX_QUEUE_DEFAULT_SIZE));

    for (int i = 0; i < n->max_queue_pairs; i++) {
        virtio_net_add_queue(n, i);
    }
    // Added after all pairs, since the control queue must have the last index.
    n->ctrl_vq = virtio_add_queue(n, VIRTIO_NET_CTRL_QUEUE_SIZE, virtio_net_handle_ctrl);
    zova_macaddr_default_if_unset(&n->nic_conf.macaddr);
    n->mac = n->nic_conf.macaddr.a;
    n->status = VIRTIO_NET_S_LINK_UP;
    zova_announce_timer_reset(&n->announce_timer, virtio_net_announce_params(), ZovaClockType::Virtual,
                              {virtio_net_announce_timer, n});
    // The reset set up the timer and a round count, but a new card has nothing to announce; a
    // round above 0 would also make virtio_net_announce return early.
    n->announce_timer.round = 0;

    const std::string type = n->netclient_type.empty() ? object_get_typename(n) : n->netclient_type;
    // The test is on the type for both strings, because virtio_net_set_netclient_name always gives
    // a type but may leave the name empty. Without it the card uses its own type name and id.
    const std::string name = n->netclient_type.empty() ? n->id : n->netclient_name;
    n->nic = zova_new_nic<VirtioNetNic>(&net_virtio_info, &n->nic_conf, type.c_str(),
                                        name.empty() ? nullptr : name.c_str(), n);
    for (int i = 0; i < n->max_queue_pairs; i++) {
        n->nic->ncs[size_t(i)].do_not_pad = true;
    }
    if (peer_has_vnet_hdr(n)) {
        for (int i = 0; i < n->max_queue_pairs; i++) {
            zova_using_vnet_hdr(zova_get_subqueue(n->nic, i)->peer, true);
        }
        // Starts with the plain 10-byte header; the call to virtio_net_set_mrg_rx_bufs below then
        // sets the guest's length to the same 10 bytes, for a driver that has accepted nothing
        // yet.
        n->host_hdr_len = sizeof(virtio_net_hdr);
    } else {
        n->host_hdr_len = 0;
    }
    zova_format_nic_info_str(zova_get_queue(n->nic), n->nic_conf.macaddr.a.data());
    n->vqs[0].tx_waiting = 0;
    n->tx_burst = n->tx_burst_property;
    virtio_net_set_mrg_rx_bufs(n, 0, 0, 0);
    n->promisc = 1;
    n->mac_table = {};
    n->vlans.fill(0);
    zova_get_queue(n->nic)->rxfilter_notify_enabled = true;
    NetClientState* first = zova_get_queue(n->nic)->peer;
    if (first && first->info->type == NET_CLIENT_DRIVER_VHOST_VDPA) {
        // The address may just have been generated, so a vDPA device is told the 6 bytes at offset
        // 0 of its configuration.
        vhost_net_set_config(get_vhost_net(first), n->mac.data(), 0, 6, VHOST_SET_CONFIG_TYPE_MASTER);
    }
    net_rx_pkt_init(&n->rx_pkt);
    if (virtio_has_feature(n->host_features, VIRTIO_NET_F_RSS)) {
        virtio_net_detach_ebpf_rss(n);
    }
}

void virtio_net_device_unrealize(VirtioNet* n) {
    if (virtio_has_feature(n->host_features, VIRTIO_NET_F_RSS)) {
        virtio_net_detach_ebpf_rss(n);
    }
    // Comes first so that vhost and pending transmit passes stop while the queues, the NIC and its
    // peers still exist.
    virtio_net_set_status(n, 0);
    if (n->failover) {
        n->primary_opts = nullptr;
        device_listener_unregister(&n->primary_listener);
        run_control_hooks.migration_state_notifier_remove(&n->migration_state);
    } else {
        assert(!n->primary_opts);
    }
    // virtio_net_set_multiqueue keeps a single pair when multiqueue is off, so there are no
    // further pairs to take off and the control queue is at index 2. With 4 pairs on it is at
    // index 8.
    const int max_queue_pairs = n->multiqueue ? n->max_queue_pairs : 1;
    for (int i = 0; i < max_queue_pairs; i++) {
        virtio_net_del_queue(n, i);
    }
    virtio_del_queue(n, max_queue_pairs * 2);
    zova_announce_timer_del(&n->announce_timer, false);
    // The NIC goes after the queues, because deleting a pair purges the frames held by its
    // subqueue.
    zova_del_nic(n->nic);
    n->nic = nullptr;
    n->vqs.clear();
    virtio_net_rsc_cleanup(n);
    n->rss_data.indirections_table.clear();
    n->rx_pkt.reset();
    virtio_cleanup(n);
}

void virtio_net_instance_init(VirtioNet* n) {
    n->config.resize(VIRTIO_NET_CONFIG_SIZE);
    bootindex_property_add(n, &n->nic_conf.bootindex, "bootindex", "/ethernet-phy@0", n);
}

// The bit properties write straight into host_features, which realize then extends and
// virtio_net_get_features offers. Multiqueue, RSS, hash reports and receive coalescing are off
// unless asked for. x-txtimer is in nanoseconds, so its default of 150000 delays a transmit pass
// by 150 microseconds.
constexpr Property virtio_net_properties[] = {
    PROPERTY_BIT(VirtioNet, host_features, "csum", VIRTIO_NET_F_CSUM, true),
    PROPERTY_BIT(VirtioNet, host_features, "guest_csum", VIRTIO_NET_F_GUEST_CSUM, true),
    PROPERTY_BIT(VirtioNet, host_features, "gso", VIRTIO_NET_F_GSO, true),
    PROPERTY_BIT(VirtioNet, host_features, "guest_tso4", VIRTIO_NET_F_GUEST_TSO4, true),
    PROPERTY_BIT(VirtioNet, host_features, "guest_tso6", VIRTIO_NET_F_GUEST_TSO6, true),
    PROPERTY_BIT(VirtioNet, host_features, "guest_ecn", VIRTIO_NET_F_GUEST_ECN, true),
    PROPERTY_BIT(VirtioNet, host_features, "guest_ufo", VIRTIO_NET_F_GUEST_UFO, true),
    PROPERTY_BIT(VirtioNet, host_features, "guest_announce", VIRTIO_NET_F_GUEST_ANNOUNCE, true),
    PROPERTY_BIT(VirtioNet, host_features, "host_tso4", VIRTIO_NET_F_HOST_TSO4, true),
    PROPERTY_BIT(VirtioNet, host_features, "host_tso6", VIRTIO_NET_F_HOST_TSO6, true),
    PROPERTY_BIT(VirtioNet, host_features, "host_ecn", VIRTIO_NET_F_HOST_ECN, true),
    PROPERTY_BIT(VirtioNet, host_features, "host_ufo", VIRTIO_NET_F_HOST_UFO, true),
    PROPERTY_BIT(VirtioNet, host_features, "mrg_rxbuf", VIRTIO_NET_F_MRG_RXBUF, true),
    PROPERTY_BIT(VirtioNet, host_features, "status", VIRTIO_NET_F_STATUS, true),
    PROPERTY_BIT(VirtioNet, host_features, "ctrl_vq", VIRTIO_NET_F_CTRL_VQ, true),
    PROPERTY_BIT(VirtioNet, host_features, "ctrl_rx", VIRTIO_NET_F_CTRL_RX, true),
    PROPERTY_BIT(VirtioNet, host_features, "ctrl_vlan", VIRTIO_NET_F_CTRL_VLAN, true),
    PROPERTY_BIT(VirtioNet, host_features, "ctrl_rx_extra", VIRTIO_NET_F_CTRL_RX_EXTRA, true),
    PROPERTY_BIT(VirtioNet, host_features, "ctrl_mac_addr", VIRTIO_NET_F_CTRL_MAC_ADDR, true),
    PROPERTY_BIT(VirtioNet, host_features, "ctrl_guest_offloads", VIRTIO_NET_F_CTRL_GUEST_OFFLOADS, true),
    PROPERTY_BIT(VirtioNet, host_features, "mq", VIRTIO_NET_F_MQ, false),
    PROPERTY_BIT(VirtioNet, host_features, "rss", VIRTIO_NET_F_RSS, false),
    PROPERTY_BIT(VirtioNet, host_features, "hash", VIRTIO_NET_F_HASH_REPORT, false),
    PROPERTY_BIT(VirtioNet, host_features, "guest_rsc_ext", VIRTIO_NET_F_RSC_EXT, false),
    PROPERTY(VirtioNet, rsc_timeout, "rsc_interval", 300000),
    PROPERTY_AS(VirtioNet, nic_conf.macaddr, "mac", zdev_prop_macaddr),
    PROPERTY(VirtioNet, nic_conf.peers, "netdev"),
    PROPERTY(VirtioNet, tx_timer_property, "x-txtimer", 150000),
    PROPERTY(VirtioNet, tx_burst_property, "x-txburst", 256),
    PROPERTY(VirtioNet, tx, "tx"),
    PROPERTY(VirtioNet, rx_queue_size, "rx_queue_size", 256),
    PROPERTY(VirtioNet, tx_queue_size, "tx_queue_size", 256),
    PROPERTY(VirtioNet, net_conf_mtu, "host_mtu", 0),
    PROPERTY(VirtioNet, mtu_bypass_backend, "x-mtu-bypass-backend", true),
    PROPERTY(VirtioNet, speed, "speed", -1),
    PROPERTY(VirtioNet, duplex_str, "duplex"),
    PROPERTY(VirtioNet, failover, "failover", false),
};

void virtio_net_class_init(VirtioDeviceClass* vdc) {
    // There are two descriptions: this one is the device's own entry and wraps the whole virtio
    // device, while vdc->vmsd, set below, describes the network part alone.
    vdc->DeviceClass::vmsd = &virtio_net_vmstate;
    vdc->categories |= DEVICE_CATEGORY_NETWORK;
    device_class_set_props(vdc, virtio_net_properties);
    vdc->realize = hook<virtio_net_device_realize>;
    vdc->unrealize = hook<virtio_net_device_unrealize>;
    vdc->get_config = hook<virtio_net_get_config>;
    vdc->set_config = hook<virtio_net_set_config>;
    vdc->get_features = hook<virtio_net_get_features>;
    vdc->set_features = hook<virtio_net_set_features>;
    vdc->bad_features = hook<virtio_net_bad_features>;
    vdc->reset = hook<virtio_net_reset>;
    vdc->queue_reset = hook<virtio_net_queue_reset>;
    vdc->queue_enable = hook<virtio_net_queue_enable>;
    vdc->set_status = hook<virtio_net_set_status>;
    vdc->guest_notifier_mask = hook<virtio_net_guest_notifier_mask>;
    vdc->guest_notifier_pending = hook<virtio_net_guest_notifier_pending>;
    vdc->get_vhost = hook<virtio_net_get_vhost>;
    // GSO is a feature of the legacy interface, so it is listed as not meant for a VERSION_1
    // driver.
    vdc->legacy_only_features |= bit(VIRTIO_NET_F_GSO);
    vdc->post_load = hook<virtio_net_post_load_virtio>;
    vdc->vmsd = &device_vmstate;
    vdc->primary_unplug_pending = hook<primary_unplug_pending>;
}

const TypeRegistration<VirtioNet> virtio_net_type{{
    .name = TYPE_VIRTIO_NET,
    .parent = TYPE_VIRTIO_DEVICE,
    .instance_init = hook<virtio_net_instance_init>,
    .class_init = hook<virtio_net_class_init>,
}};

}  // namespace
}  // namespace zova
