// Net clients: the guest's network cards and the host's back ends, joined in pairs of peers, and the
// path a packet takes from one to the other. Everything here runs in the main loop thread with the
// big lock held, also sends that device models start from vCPU threads.

#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/util/intrusive_list.h"
#include "host/net/queue.h"
#include "machine/device/properties_system.h"
#include "schema/net_fwd.h"

namespace zova {

struct Error;
struct NetClientState;
struct NetFilter;
struct NICState;
struct RxFilterInfo;

/// The largest packet that the vector send path and the gathering delivery accept, and the size of the
/// back ends' receive buffers.
inline constexpr size_t NET_BUFSIZE = 4096 + 65536;

/// The packet is a complete frame that the system built itself, and goes to `receive_raw` where there is one.
inline constexpr unsigned ZOVA_NET_PACKET_FLAG_NONE = 0;
inline constexpr unsigned ZOVA_NET_PACKET_FLAG_RAW = 1;

/// The most queues a card or back end has, and the most clients one name collects.
inline constexpr int MAX_QUEUE_NUM = 1024;

/// What one kind of client does. Every slot may be empty unless said otherwise.
struct NetClientInfo {
    NetClientDriver type{};
    /// Bytes of the kind's record, which derives from NetClientState (from NICState for cards).
    size_t size = 0;
    /// Required for every kind that receives.
    ssize_t (*receive)(NetClientState* nc, const uint8_t* data, size_t size) = nullptr;
    /// For packets with the raw flag; `receive` stands in.
    ssize_t (*receive_raw)(NetClientState* nc, const uint8_t* data, size_t size) = nullptr;
    /// Preferred over `receive` for packets without the raw flag.
    ssize_t (*receive_iov)(NetClientState* nc, std::span<const iovec> iov) = nullptr;
    /// Absent means always.
    bool (*can_receive)(NetClientState* nc) = nullptr;
    int (*start)(NetClientState* nc) = nullptr;
    int (*load)(NetClientState* nc) = nullptr;
    void (*stop)(NetClientState* nc) = nullptr;
    void (*cleanup)(NetClientState* nc) = nullptr;
    void (*link_status_changed)(NetClientState* nc) = nullptr;
    /// Fills in the card's receive filter.
    void (*query_rx_filter)(NetClientState* nc, RxFilterInfo* info) = nullptr;
    void (*poll)(NetClientState* nc, bool enable) = nullptr;
    bool (*has_ufo)(NetClientState* nc) = nullptr;
    bool (*has_vnet_hdr)(NetClientState* nc) = nullptr;
    bool (*has_vnet_hdr_len)(NetClientState* nc, int length) = nullptr;
    void (*using_vnet_hdr)(NetClientState* nc, bool enable) = nullptr;
    void (*set_offload)(NetClientState* nc, int csum, int tso4, int tso6, int ecn, int ufo) = nullptr;
    void (*set_vnet_hdr_len)(NetClientState* nc, int length) = nullptr;
    int (*set_vnet_le)(NetClientState* nc, bool enable) = nullptr;
    int (*set_vnet_be)(NetClientState* nc, bool enable) = nullptr;
    void (*announce)(NetClientState* nc) = nullptr;
    bool (*set_steering_ebpf)(NetClientState* nc, int program_fd) = nullptr;
    bool (*check_peer_type)(NetClientState* nc, const void* device_class, Error** errp) = nullptr;
};

/// What every client has. A kind's record derives from it; a card's clients are an array in its NICState.
struct NetClientState {
    NetClientState() = default;
    NetClientState(const NetClientState&) = delete;
    NetClientState& operator=(const NetClientState&) = delete;
    ~NetClientState() = default;

    const NetClientInfo* info = nullptr;
    /// Packets sent by or delivered to the client are dropped and counted as sent.
    int link_down = 0;
    ListLink link;
    /// Set at creation, cleared when the peer is freed.
    NetClientState* peer = nullptr;
    NetQueue* incoming_queue = nullptr;
    std::string model;
    std::string name;
    /// One line for the monitor's network listing.
    std::string info_str;
    /// The client refused a packet; delivery waits for a flush.
    bool receive_disabled = false;
    /// Frees the record after deletion.
    void (*destructor)(NetClientState* nc) = nullptr;
    unsigned queue_index = 0;
    bool rxfilter_notify_enabled = false;
    int vring_enable = 0;
    int vnet_hdr_len = 0;
    /// Made by -netdev or netdev_add, so netdev_del may remove it.
    bool is_netdev = false;
    /// The client wants short frames unpadded.
    bool do_not_pad = false;
    /// False only for control clients.
    bool is_datapath = true;
    /// Where a card's client finds its NICState.
    NICState* nic = nullptr;
    /// The filters of a back end, head first; a card has none.
    std::vector<NetFilter*> filters;
};

/// A card's description from its device model's "mac" and "netdev" properties.
struct NICPeers {
    std::array<NetClientState*, MAX_QUEUE_NUM> ncs{};
    int32_t queues = 0;
};

struct NICConfig {
    MACAddr macaddr;
    NICPeers peers;
    int32_t bootindex = -1;
};

/// The network side of a card: one client per queue. The device model's record derives from it.
struct NICState {
    std::unique_ptr<NetClientState[]> ncs;
    int queues = 0;
    NICConfig* conf = nullptr;
    void* opaque = nullptr;
    /// The back end was deleted while the card lives; its records wait for zova_del_nic.
    bool peer_deleted = false;
    /// Frees the block; set by zova_new_nic.
    void (*destructor)(NICState* nic) = nullptr;
};

// Creation. Kinds derive their record T from NetClientState; the record is freed by deletion.

void zova_net_client_setup(NetClientState* nc, const NetClientInfo* info, NetClientState* peer, const char* model,
                           const char* name, void (*destructor)(NetClientState*), bool is_datapath);

template <class T>
T* zova_new_net_client(const NetClientInfo* info, NetClientState* peer, const char* model, const char* name) {
    static_assert(std::is_base_of_v<NetClientState, T>);
    auto* nc = new T();
    zova_net_client_setup(
        nc, info, peer, model, name, [](NetClientState* freed) { delete static_cast<T*>(freed); }, true);
    return nc;
}

template <class T>
T* zova_new_net_control_client(const NetClientInfo* info, NetClientState* peer, const char* model, const char* name) {
    T* nc = zova_new_net_client<T>(info, peer, model, name);
    nc->is_datapath = false;
    return nc;
}

/// Sets up the card's queues in `nic`, which the device model owns until zova_del_nic.
void zova_nic_setup(NICState* nic, const NetClientInfo* info, NICConfig* conf, const char* model, const char* name,
                    void* opaque);

template <class T>
T* zova_new_nic(const NetClientInfo* info, NICConfig* conf, const char* model, const char* name, void* opaque) {
    static_assert(std::is_base_of_v<NICState, T>);
    auto* nic = new T();
    nic->destructor = [](NICState* freed) { delete static_cast<T*>(freed); };
    zova_nic_setup(nic, info, conf, model, name, opaque);
    return nic;
}

// Accessors.

NetClientState* zova_get_subqueue(NICState* nic, int index);
NetClientState* zova_get_queue(NICState* nic);
NICState* zova_get_nic(NetClientState* nc);
void* zova_get_nic_opaque(NetClientState* nc);
NetClientState* zova_get_peer(NetClientState* ncs, int index);
void zova_foreach_nic(void (*function)(NICState* nic, void* opaque), void* opaque);
/// The first client of that name that is not a card.
NetClientState* zova_find_netdev(const char* id);
/// Counts the clients not of kind `exclude` with that name (any name when null), storing up to `max`.
/// NET_CLIENT_DRIVER__MAX as `exclude` excludes nothing.
int zova_find_net_clients_except(const char* id, NetClientState** ncs, int exclude, int max);

using NetClientList = IntrusiveList<NetClientState, &NetClientState::link>;
/// Every client, in creation order.
const NetClientList& net_clients();

// Hooks for card models. Each does nothing, or answers false, without a client or hook.

bool zova_has_ufo(NetClientState* nc);
bool zova_has_vnet_hdr(NetClientState* nc);
bool zova_has_vnet_hdr_len(NetClientState* nc, int length);
void zova_using_vnet_hdr(NetClientState* nc, bool enable);
void zova_set_offload(NetClientState* nc, int csum, int tso4, int tso6, int ecn, int ufo);
void zova_set_vnet_hdr_len(NetClientState* nc, int length);
int zova_set_vnet_le(NetClientState* nc, bool enable);
int zova_set_vnet_be(NetClientState* nc, bool enable);

// Sending. A positive result means delivered, or dropped and counted; 0 means queued at the peer (or
// dropped at its queue limit without a callback), and the sender should stop until its callback runs; a
// negative one is the receiver's error. An empty frame is dropped (0, and no callback), so senders that
// wait for callbacks do not send one.

ssize_t zova_send_packet_async_with_flags(NetClientState* sender, unsigned flags, const uint8_t* data, size_t size,
                                          NetPacketSent sent_cb);
ssize_t zova_send_packet_async(NetClientState* sender, const uint8_t* data, size_t size, NetPacketSent sent_cb);
ssize_t zova_send_packet(NetClientState* sender, const uint8_t* data, size_t size);
ssize_t zova_send_packet_raw(NetClientState* sender, const uint8_t* data, size_t size);
ssize_t zova_sendv_packet_async(NetClientState* sender, std::span<const iovec> iov, NetPacketSent sent_cb);
ssize_t zova_sendv_packet(NetClientState* sender, std::span<const iovec> iov);
/// Hands a packet to the client itself, as a card's loopback does.
ssize_t zova_receive_packet(NetClientState* nc, const uint8_t* data, size_t size);
ssize_t zova_receive_packet_iov(NetClientState* nc, std::span<const iovec> iov);
bool zova_can_receive_packet(NetClientState* nc);
bool zova_can_send_packet(NetClientState* sender);

/// The delivery function of every client's incoming queue; `nc` is the receiver.
ssize_t zova_deliver_packet_iov(NetClientState* sender, unsigned flags, std::span<const iovec> iov, NetClientState* nc);

// Queue control.

void zova_flush_or_purge_queued_packets(NetClientState* nc, bool purge);
void zova_flush_queued_packets(NetClientState* nc);
/// Drops from the peer's queue every packet this client sent.
void zova_purge_queued_packets(NetClientState* nc);

// Deletion.

/// A back end or hub port, never a card.
void zova_del_net_client(NetClientState* nc);
void zova_del_nic(NICState* nic);
/// For a device's unrealize: deletes the card if it has one and forgets it, so that the device never
/// reaches the freed records.
inline void zova_clear_nic(NICState*& nic) {
    if (nic) {
        zova_del_nic(nic);
        nic = nullptr;
    }
}
/// The records are freed; the NICState itself belongs to the device model, or to zova_new_nic's caller.
void zova_free_net_client(NetClientState* nc);

/// Follows the run state: delivers what waited while stopped, and purges what cannot go when stopping.
void net_vm_change_state_handler(bool running);

// Addresses and descriptions.

void zova_macaddr_default_if_unset(MACAddr* mac);
std::string zova_mac_strdup_printf(const uint8_t* mac);
[[gnu::format(printf, 2, 3)]] void zova_set_info_str(NetClientState* nc, const char* format, ...);
void zova_format_nic_info_str(NetClientState* nc, const uint8_t* mac);

}  // namespace zova
