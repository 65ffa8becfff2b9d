// "virtio-net-device": the guest's virtio network card. One net client per queue pair; one receive and one
// transmit virtqueue per pair and the control queue last. The device model's files share this record: the
// device itself, its receive path with segment coalescing, its transmit path and its control queue. Everything
// runs in the main loop with the big lock held.

#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/bottom_half.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/notifier.h"
#include "base/util/ref.h"
#include "base/zobject/zdict.h"
#include "host/net/announce.h"
#include "host/net/net.h"
#include "hw/net/net_rx_pkt.h"
#include "hw/virtio/virtio.h"
#include "machine/device/device.h"

namespace zova {

inline constexpr const char* TYPE_VIRTIO_NET = "virtio-net-device";
inline constexpr uint16_t VIRTIO_ID_NET = 1;

// Feature bits.
inline constexpr unsigned VIRTIO_NET_F_CSUM = 0;
inline constexpr unsigned VIRTIO_NET_F_GUEST_CSUM = 1;
inline constexpr unsigned VIRTIO_NET_F_CTRL_GUEST_OFFLOADS = 2;
inline constexpr unsigned VIRTIO_NET_F_MTU = 3;
inline constexpr unsigned VIRTIO_NET_F_MAC = 5;
inline constexpr unsigned VIRTIO_NET_F_GSO = 6;
inline constexpr unsigned VIRTIO_NET_F_GUEST_TSO4 = 7;
inline constexpr unsigned VIRTIO_NET_F_GUEST_TSO6 = 8;
inline constexpr unsigned VIRTIO_NET_F_GUEST_ECN = 9;
inline constexpr unsigned VIRTIO_NET_F_GUEST_UFO = 10;
inline constexpr unsigned VIRTIO_NET_F_HOST_TSO4 = 11;
inline constexpr unsigned VIRTIO_NET_F_HOST_TSO6 = 12;
inline constexpr unsigned VIRTIO_NET_F_HOST_ECN = 13;
inline constexpr unsigned VIRTIO_NET_F_HOST_UFO = 14;
inline constexpr unsigned VIRTIO_NET_F_MRG_RXBUF = 15;
inline constexpr unsigned VIRTIO_NET_F_STATUS = 16;
inline constexpr unsigned VIRTIO_NET_F_CTRL_VQ = 17;
inline constexpr unsigned VIRTIO_NET_F_CTRL_RX = 18;
inline constexpr unsigned VIRTIO_NET_F_CTRL_VLAN = 19;
inline constexpr unsigned VIRTIO_NET_F_CTRL_RX_EXTRA = 20;
inline constexpr unsigned VIRTIO_NET_F_GUEST_ANNOUNCE = 21;
inline constexpr unsigned VIRTIO_NET_F_MQ = 22;
inline constexpr unsigned VIRTIO_NET_F_CTRL_MAC_ADDR = 23;
inline constexpr unsigned VIRTIO_NET_F_HASH_REPORT = 57;
inline constexpr unsigned VIRTIO_NET_F_RSS = 60;
inline constexpr unsigned VIRTIO_NET_F_RSC_EXT = 61;
inline constexpr unsigned VIRTIO_NET_F_STANDBY = 62;
inline constexpr unsigned VIRTIO_NET_F_SPEED_DUPLEX = 63;

inline constexpr uint16_t VIRTIO_NET_S_LINK_UP = 1;
inline constexpr uint16_t VIRTIO_NET_S_ANNOUNCE = 2;

inline constexpr int MAC_TABLE_ENTRIES = 64;
inline constexpr int MAX_VLAN = 1 << 12;
inline constexpr int VIRTIO_NET_RSS_MAX_KEY_SIZE = 40;
inline constexpr int VIRTIO_NET_RSS_MAX_TABLE_LEN = 128;
inline constexpr int VIRTIO_NET_CTRL_QUEUE_SIZE = 64;
inline constexpr unsigned VIRTIO_NET_MAX_CHAIN = 1024;

/// The guest offloads that the guest-offloads command may switch.
inline constexpr uint64_t VIRTIO_NET_SUPPORTED_GUEST_OFFLOADS =
    (1ull << VIRTIO_NET_F_GUEST_CSUM) | (1ull << VIRTIO_NET_F_GUEST_TSO4) | (1ull << VIRTIO_NET_F_GUEST_TSO6) |
    (1ull << VIRTIO_NET_F_GUEST_ECN) | (1ull << VIRTIO_NET_F_GUEST_UFO);

struct VirtioNet;

struct VirtioNetQueue {
    VirtQueue* rx_vq = nullptr;
    VirtQueue* tx_vq = nullptr;
    std::unique_ptr<Timer> tx_timer;
    BottomHalfPtr tx_bh;
    uint32_t tx_waiting = 0;
    /// The element whose frame the peer queued; at most one.
    struct {
        VirtQueueElement* elem = nullptr;
    } async_tx;
    VirtioNet* n = nullptr;
};

struct VirtioNetRssData {
    bool enabled = false;
    bool redirect = false;
    bool populate_hash = false;
    bool enabled_software_rss = false;
    uint32_t hash_types = 0;
    std::array<uint8_t, VIRTIO_NET_RSS_MAX_KEY_SIZE> key{};
    uint16_t indirections_len = 0;
    std::vector<uint16_t> indirections_table;
    uint16_t default_queue = 0;
};

/// Where the headers of a cached TCP segment lie, as offsets into its buffer.
struct VirtioNetRscUnit {
    size_t ip = 0;
    size_t ip_plen = 0;  ///< The IP length field.
    size_t tcp = 0;
    uint16_t tcp_hdrlen = 0;
    uint16_t payload = 0;
};

struct VirtioNetRscSeg {
    std::vector<uint8_t> buf;  ///< Its size is the room; `size` bytes are used.
    size_t size = 0;
    uint16_t packets = 1;
    uint16_t dup_ack = 0;
    bool is_coalesced = false;
    VirtioNetRscUnit unit;
    NetClientState* nc = nullptr;
};

struct VirtioNetRscChain {
    VirtioNet* n = nullptr;
    uint16_t proto = 0;
    uint8_t gso_type = 0;
    uint16_t max_payload = 0;
    Timer drain_timer;
    std::list<VirtioNetRscSeg> buffers;
};

struct VirtioNetNic : NICState {};

struct VirtioNet : VirtIODevice {
    std::array<uint8_t, 6> mac{};
    uint16_t status = 0;
    std::vector<VirtioNetQueue> vqs;
    VirtQueue* ctrl_vq = nullptr;
    NICState* nic = nullptr;
    NICConfig nic_conf;
    uint32_t tx_timeout = 0;
    int32_t tx_burst = 0;
    uint32_t has_vnet_hdr = 0;
    size_t host_hdr_len = 0;
    size_t guest_hdr_len = 0;
    uint64_t host_features = 0;
    uint32_t rsc_timeout = 0;
    uint8_t rsc4_enabled = 0;
    uint8_t rsc6_enabled = 0;
    uint8_t has_ufo = 0;
    uint32_t mergeable_rx_bufs = 0;
    uint8_t promisc = 0;
    uint8_t allmulti = 0;
    uint8_t alluni = 0;
    uint8_t nomulti = 0;
    uint8_t nouni = 0;
    uint8_t nobcast = 0;
    struct {
        uint32_t in_use = 0;
        uint32_t first_multi = 0;
        uint8_t multi_overflow = 0;
        uint8_t uni_overflow = 0;
        std::array<uint8_t, MAC_TABLE_ENTRIES * 6> macs{};
    } mac_table;
    std::array<uint32_t, MAX_VLAN / 32> vlans{};
    /// Properties.
    uint32_t tx_timer_property = 150000;
    int32_t tx_burst_property = 256;
    std::optional<std::string> tx;
    uint16_t rx_queue_size = 256;
    uint16_t tx_queue_size = 256;
    uint16_t net_conf_mtu = 0;
    int32_t speed = -1;
    std::optional<std::string> duplex_str;
    uint8_t duplex = 0xff;
    std::string netclient_name;
    std::string netclient_type;
    uint64_t curr_guest_offloads = 0;
    uint64_t saved_guest_offloads = 0;
    AnnounceTimer announce_timer;
    bool needs_vnet_hdr_swap = false;
    /// The data path is with the vhost back end of the peers.
    bool vhost_started = false;
    /// The queue pairs and control queues that the back end was started with, which its stop takes again: the
    /// guest may change its features meanwhile.
    int vhost_queue_pairs = 0;
    int vhost_cvq = 0;
    /// Why the back end could not take the data path has been told of: the guest tries again at each status
    /// write, so each reason is told of once until the back end starts.
    struct {
        bool vnet_hdr_swap = false;
        bool mtu = false;
        bool start = false;
    } vhost_failure_reported;
    /// That the peer's steering program could not be loaded has been told of: no program is ever loaded here and a
    /// guest can send RSS commands as fast as it likes, so each warning is given once in the device's life.
    bool ebpf_rss_vhost_warned = false;
    bool ebpf_rss_fallback_warned = false;
    bool mtu_bypass_backend = true;
    int32_t bootindex = -1;
    uint16_t max_queue_pairs = 0;
    uint16_t curr_queue_pairs = 0;
    uint16_t max_ncs = 0;
    bool multiqueue = false;
    std::list<VirtioNetRscChain> rsc_chains;
    VirtioNetRssData rss_data;
    NetRxPktPtr rx_pkt;
    // Standby failover.
    bool failover = false;
    bool failover_primary_hidden = true;
    /// Hides the primary until the driver accepts the standby feature.
    struct FailoverListener : DeviceListener {
        VirtioNet* n = nullptr;
    } primary_listener;
    Ref<ZDict> primary_opts;
    bool primary_opts_from_json = false;
    /// Unplugs the primary when a migration is set up, and plugs it back when the migration fails.
    Notifier migration_state;
    /// A load is applying the saved features, which must keep the loaded VLAN filter.
    bool loading_features = false;
};

inline constexpr ObjectCast<VirtioNet> VIRTIO_NET{TYPE_VIRTIO_NET};

ZOVA_TRACE_EVENT(virtio_net_rss_enable, "hashes 0x%x, table of %d, key of %d");
ZOVA_TRACE_EVENT(virtio_net_rss_disable, "");

/// Set by a proxy before realize: the name and type of the NIC's clients.
void virtio_net_set_netclient_name(VirtioNet* n, const char* name, const char* type);

// Shared between the device's files.

/// Legacy devices of a big-endian guest use big-endian fields.
bool virtio_net_big_endian(const VirtioNet* n);
uint16_t virtio_net_lduw(const VirtioNet* n, const void* p);
void virtio_net_stw(const VirtioNet* n, void* p, uint16_t value);
uint32_t virtio_net_ldl(const VirtioNet* n, const void* p);
void virtio_net_stl(const VirtioNet* n, void* p, uint32_t value);
uint64_t virtio_net_ldq(const VirtioNet* n, const void* p);

int vq2q(int queue_index);
VirtioNetQueue* virtio_net_get_subqueue(NetClientState* nc);
void virtio_net_set_status(VirtioNet* n, uint8_t status);
void virtio_net_set_queue_pairs(VirtioNet* n);
void virtio_net_announce_notify(VirtioNet* n);
void virtio_net_apply_guest_offloads(VirtioNet* n);
void virtio_net_disable_rss(VirtioNet* n);
bool virtio_net_attach_ebpf_rss(VirtioNet* n);
void virtio_net_detach_ebpf_rss(VirtioNet* n);
void rxfilter_notify(NetClientState* nc);

ssize_t virtio_net_receive(NetClientState* nc, const uint8_t* buf, size_t size);
ssize_t virtio_net_receive_rcu(NetClientState* nc, const uint8_t* buf, size_t size, bool no_rss);
bool virtio_net_can_receive(NetClientState* nc);
void virtio_net_handle_rx(VirtIODevice* vdev, VirtQueue* vq);
void virtio_net_rsc_cleanup(VirtioNet* n);

void virtio_net_handle_tx_bh(VirtIODevice* vdev, VirtQueue* vq);
void virtio_net_handle_tx_timer(VirtIODevice* vdev, VirtQueue* vq);
void virtio_net_tx_bh(VirtioNetQueue* q);
void virtio_net_tx_timer(VirtioNetQueue* q);
void virtio_net_drop_tx_queue_data(VirtIODevice* vdev, VirtQueue* vq);

void virtio_net_handle_ctrl(VirtIODevice* vdev, VirtQueue* vq);
size_t virtio_net_handle_ctrl_iov(VirtioNet* n, std::span<const iovec> in_sg, std::span<const iovec> out_sg);
void virtio_net_query_rxfilter(NetClientState* nc, RxFilterInfo* info);

}  // namespace zova
