// The core of the network layer: clients and their peers, the send and delivery path, flushing and
// purging, deletion and the default card addresses.

#include "host/net/net.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "base/async/main_loop.h"
#include "base/util/iovec.h"
#include "host/net/filter.h"
#include "host/net/hub.h"
#include "machine/runstate/runstate.h"

namespace zova {

namespace {

constinit NetClientList* clients_list = nullptr;

NetClientList& clients() {
    if (!clients_list) {
        clients_list = new NetClientList;
    }
    return *clients_list;
}

// Counters of the default-range addresses 52:54:00:12:34:xx in use, by their last byte.
constexpr uint8_t MAC_DEFAULT_PREFIX[5] = {0x52, 0x54, 0x00, 0x12, 0x34};
constexpr unsigned MAC_FIRST = 0x56;
constexpr unsigned MAC_LAST = 0xfe;
constinit std::array<unsigned, 256> mac_table{};

bool mac_in_default_range(const uint8_t* mac) {
    return memcmp(mac, MAC_DEFAULT_PREFIX, sizeof MAC_DEFAULT_PREFIX) == 0 && mac[5] >= MAC_FIRST && mac[5] <= MAC_LAST;
}

bool is_nic(const NetClientState* nc) { return nc->info->type == NET_CLIENT_DRIVER_NIC; }

ssize_t net_send_iov_with_flags(NetClientState* sender, unsigned flags, std::span<const iovec> iov,
                                NetPacketSent sent_cb) {
    size_t size = iov_total_length(iov);
    if (sender->link_down || !sender->peer) {
        return static_cast<ssize_t>(size);
    }
    // An empty frame carries nothing, and a receiver's count of 0 for it would read as a refusal that
    // stops all delivery to it. Back ends that wait for callbacks discard such frames before sending.
    if (size == 0) {
        return 0;
    }
    if (ssize_t taken = netfilter_walk_send(sender, flags, iov, sent_cb)) {
        return taken;
    }
    return zova_net_queue_send_iov(sender->peer->incoming_queue, sender, flags, iov, sent_cb);
}

void net_client_cleanup(NetClientState* nc) {
    clients().remove(nc);
    if (nc->info->cleanup) {
        nc->info->cleanup(nc);
    }
}

}  // namespace

const NetClientList& net_clients() { return clients(); }

ssize_t zova_send_packet_async_with_flags(NetClientState* sender, unsigned flags, const uint8_t* data, size_t size,
                                          NetPacketSent sent_cb) {
    const iovec iov{const_cast<uint8_t*>(data), size};
    return net_send_iov_with_flags(sender, flags, {&iov, 1}, sent_cb);
}

void zova_net_client_setup(NetClientState* nc, const NetClientInfo* info, NetClientState* peer, const char* model,
                           const char* name, void (*destructor)(NetClientState*), bool is_datapath) {
    nc->info = info;
    nc->model = model;
    if (name) {
        nc->name = name;
    } else {
        int same_model = 0;
        for (NetClientState* other : clients()) {
            same_model += other != nc && other->model == nc->model;
        }
        nc->name = nc->model + "." + std::to_string(same_model);
    }
    if (peer) {
        assert(!peer->peer);
        nc->peer = peer;
        peer->peer = nc;
    }
    clients().push_back(nc);
    nc->incoming_queue = zova_new_net_queue(hook<zova_deliver_packet_iov>, nc);
    nc->destructor = destructor;
    nc->is_datapath = is_datapath;
}

void zova_nic_setup(NICState* nic, const NetClientInfo* info, NICConfig* conf, const char* model, const char* name,
                    void* opaque) {
    assert(info->type == NET_CLIENT_DRIVER_NIC);
    int queues = conf->peers.queues > 1 ? conf->peers.queues : 1;
    assert(queues <= MAX_QUEUE_NUM);
    nic->ncs = std::make_unique<NetClientState[]>(queues);
    nic->queues = queues;
    nic->conf = conf;
    nic->opaque = opaque;
    for (int i = 0; i < queues; i++) {
        NetClientState* nc = &nic->ncs[i];
        zova_net_client_setup(nc, info, conf->peers.ncs[i], model, name, nullptr, true);
        nc->queue_index = i;
        nc->nic = nic;
    }
}

NetClientState* zova_get_subqueue(NICState* nic, int index) { return &nic->ncs[index]; }
NetClientState* zova_get_queue(NICState* nic) { return zova_get_subqueue(nic, 0); }
NICState* zova_get_nic(NetClientState* nc) { return nc->nic; }
void* zova_get_nic_opaque(NetClientState* nc) { return zova_get_nic(nc)->opaque; }

NetClientState* zova_get_peer(NetClientState* ncs, int index) {
    assert(ncs);
    return ncs[index].peer;
}

void zova_foreach_nic(void (*function)(NICState* nic, void* opaque), void* opaque) {
    for (NetClientState* nc : clients()) {
        if (is_nic(nc) && nc->queue_index == 0) {
            function(zova_get_nic(nc), opaque);
        }
    }
}

NetClientState* zova_find_netdev(const char* id) {
    return clients().find_if([id](NetClientState* nc) { return !is_nic(nc) && nc->name == id; });
}

int zova_find_net_clients_except(const char* id, NetClientState** ncs, int exclude, int max) {
    int count = 0;
    for (NetClientState* nc : clients()) {
        if (static_cast<int>(nc->info->type) == exclude || (id && nc->name != id)) {
            continue;
        }
        if (count < max) {
            ncs[count] = nc;
        }
        count++;
    }
    return count;
}

bool zova_has_ufo(NetClientState* nc) { return nc && nc->info->has_ufo && nc->info->has_ufo(nc); }
bool zova_has_vnet_hdr(NetClientState* nc) { return nc && nc->info->has_vnet_hdr && nc->info->has_vnet_hdr(nc); }
bool zova_has_vnet_hdr_len(NetClientState* nc, int length) {
    return nc && nc->info->has_vnet_hdr_len && nc->info->has_vnet_hdr_len(nc, length);
}
void zova_using_vnet_hdr(NetClientState* nc, bool enable) {
    if (nc && nc->info->using_vnet_hdr) {
        nc->info->using_vnet_hdr(nc, enable);
    }
}
void zova_set_offload(NetClientState* nc, int csum, int tso4, int tso6, int ecn, int ufo) {
    if (nc && nc->info->set_offload) {
        nc->info->set_offload(nc, csum, tso4, tso6, ecn, ufo);
    }
}
void zova_set_vnet_hdr_len(NetClientState* nc, int length) {
    if (nc && nc->info->set_vnet_hdr_len) {
        nc->vnet_hdr_len = length;
        nc->info->set_vnet_hdr_len(nc, length);
    }
}
int zova_set_vnet_le(NetClientState*, bool) { return 0; }
int zova_set_vnet_be(NetClientState* nc, bool enable) {
    if (!nc || !nc->info->set_vnet_be) {
        return -ENOSYS;
    }
    return nc->info->set_vnet_be(nc, enable);
}

ssize_t zova_send_packet_async(NetClientState* sender, const uint8_t* data, size_t size, NetPacketSent sent_cb) {
    return zova_send_packet_async_with_flags(sender, ZOVA_NET_PACKET_FLAG_NONE, data, size, sent_cb);
}

ssize_t zova_send_packet(NetClientState* sender, const uint8_t* data, size_t size) {
    return zova_send_packet_async(sender, data, size, nullptr);
}

ssize_t zova_send_packet_raw(NetClientState* sender, const uint8_t* data, size_t size) {
    return zova_send_packet_async_with_flags(sender, ZOVA_NET_PACKET_FLAG_RAW, data, size, nullptr);
}

ssize_t zova_sendv_packet_async(NetClientState* sender, std::span<const iovec> iov, NetPacketSent sent_cb) {
    size_t size = iov_total_length(iov);
    if (size > NET_BUFSIZE) {
        return static_cast<ssize_t>(size);
    }
    return net_send_iov_with_flags(sender, ZOVA_NET_PACKET_FLAG_NONE, iov, sent_cb);
}

ssize_t zova_sendv_packet(NetClientState* sender, std::span<const iovec> iov) {
    return zova_sendv_packet_async(sender, iov, nullptr);
}

ssize_t zova_receive_packet(NetClientState* nc, const uint8_t* data, size_t size) {
    if (!zova_can_receive_packet(nc)) {
        return 0;
    }
    return zova_net_queue_receive(nc->incoming_queue, data, size);
}

ssize_t zova_receive_packet_iov(NetClientState* nc, std::span<const iovec> iov) {
    if (!zova_can_receive_packet(nc)) {
        return 0;
    }
    return zova_net_queue_receive_iov(nc->incoming_queue, iov);
}

bool zova_can_receive_packet(NetClientState* nc) {
    if (nc->receive_disabled) {
        return false;
    }
    return !nc->info->can_receive || nc->info->can_receive(nc);
}

bool zova_can_send_packet(NetClientState* sender) {
    if (!runstate_running()) {
        return false;
    }
    if (!sender || !sender->peer) {
        return true;
    }
    return zova_can_receive_packet(sender->peer);
}

ssize_t zova_deliver_packet_iov(NetClientState*, unsigned flags, std::span<const iovec> iov, NetClientState* nc) {
    if (nc->link_down) {
        return static_cast<ssize_t>(iov_total_length(iov));
    }
    if (nc->receive_disabled) {
        return 0;
    }
    ssize_t result;
    if (nc->info->receive_iov && !(flags & ZOVA_NET_PACKET_FLAG_RAW)) {
        result = nc->info->receive_iov(nc, iov);
    } else {
        std::vector<uint8_t> gathered;
        const uint8_t* data = nullptr;
        size_t size = 0;
        if (iov.size() == 1) {
            data = static_cast<const uint8_t*>(iov[0].iov_base);
            size = iov[0].iov_len;
        } else {
            size = iov_total_length(iov);
            if (size > NET_BUFSIZE) {
                return -1;
            }
            gathered.resize(size);
            iov_to_buf_full(iov, 0, gathered.data(), size);
            data = gathered.data();
        }
        if ((flags & ZOVA_NET_PACKET_FLAG_RAW) && nc->info->receive_raw) {
            result = nc->info->receive_raw(nc, data, size);
        } else {
            result = nc->info->receive(nc, data, size);
        }
    }
    if (result == 0) {
        nc->receive_disabled = true;
    }
    return result;
}

void zova_flush_or_purge_queued_packets(NetClientState* nc, bool purge) {
    nc->receive_disabled = false;
    // What waits here is older than what waits at the hub's other ports, and goes first; the hub's
    // packets follow only once this queue is empty, or they would overtake it.
    if (zova_net_queue_flush(nc->incoming_queue)) {
        if (nc->peer && nc->peer->info->type == NET_CLIENT_DRIVER_HUBPORT) {
            net_hub_flush(nc->peer);
        }
        main_loop_wakeup();
    } else if (purge && nc->peer) {
        zova_net_queue_purge(nc->incoming_queue, nc->peer);
    }
}

void zova_flush_queued_packets(NetClientState* nc) { zova_flush_or_purge_queued_packets(nc, false); }

void zova_purge_queued_packets(NetClientState* nc) {
    if (nc->peer) {
        zova_net_queue_purge(nc->peer->incoming_queue, nc);
        netfilter_purge_sender(nc->peer, nc);
    }
    netfilter_purge_sender(nc, nc);
}

void net_vm_change_state_handler(bool running) {
    if (running) {
        for (NetClientState* nc : clients()) {
            if (nc->peer && zova_can_send_packet(nc)) {
                zova_flush_queued_packets(nc->peer);
            }
        }
    } else {
        for (NetClientState* nc : clients()) {
            zova_flush_or_purge_queued_packets(nc, true);
        }
    }
}

void zova_free_net_client(NetClientState* nc) {
    zova_del_net_queue(std::exchange(nc->incoming_queue, nullptr));
    if (nc->peer) {
        nc->peer->peer = nullptr;
    }
    nc->name.clear();
    nc->model.clear();
    if (nc->destructor) {
        nc->destructor(nc);
    }
}

void zova_del_net_client(NetClientState* nc) {
    assert(!is_nic(nc));
    std::vector<NetClientState*> queues(MAX_QUEUE_NUM);
    int count = zova_find_net_clients_except(nc->name.c_str(), queues.data(), static_cast<int>(NET_CLIENT_DRIVER_NIC),
                                             MAX_QUEUE_NUM);
    queues.resize(std::min(count, MAX_QUEUE_NUM));
    for (NetClientState* queue : queues) {
        netfilter_unparent_all(queue);
    }

    // Packets that the departing clients left in their peers' queues would later reach freed state
    // through their sender and callback.
    for (NetClientState* queue : queues) {
        zova_purge_queued_packets(queue);
    }
    if (nc->peer && is_nic(nc->peer)) {
        NICState* nic = zova_get_nic(nc->peer);
        if (nic->peer_deleted) {
            return;
        }
        nic->peer_deleted = true;
        for (NetClientState* queue : queues) {
            if (queue->peer) {
                queue->peer->link_down = 1;
            }
        }
        if (nc->peer->info->link_status_changed) {
            nc->peer->info->link_status_changed(nc->peer);
        }
        for (NetClientState* queue : queues) {
            net_client_cleanup(queue);
        }
        return;
    }
    for (NetClientState* queue : queues) {
        net_client_cleanup(queue);
        zova_free_net_client(queue);
    }
}

void zova_del_nic(NICState* nic) {
    const uint8_t* mac = nic->conf->macaddr.a.data();
    if (mac_in_default_range(mac) && mac_table[mac[5]] > 0) {
        mac_table[mac[5]]--;
    }
    for (int i = 0; i < nic->queues; i++) {
        NetClientState* nc = zova_get_subqueue(nic, i);
        // The card's own packets waiting at its back end go first, as any departing sender's do.
        if (nc->peer && !nic->peer_deleted) {
            zova_net_queue_purge(nc->peer->incoming_queue, nc);
            netfilter_purge_sender(nc->peer, nc);
        }
        if (nic->peer_deleted) {
            if (nc->peer) {
                zova_free_net_client(nc->peer);
            }
        } else if (nc->peer) {
            zova_purge_queued_packets(nc->peer);
        }
    }
    for (int i = nic->queues - 1; i >= 0; i--) {
        NetClientState* nc = zova_get_subqueue(nic, i);
        net_client_cleanup(nc);
        zova_free_net_client(nc);
    }
    if (nic->destructor) {
        nic->destructor(nic);
    }
}

void zova_macaddr_default_if_unset(MACAddr* mac) {
    uint8_t* a = mac->a.data();
    static constexpr MACAddr zero{};
    if (mac->a != zero.a) {
        if (mac_in_default_range(a)) {
            mac_table[a[5]]++;
        }
        return;
    }
    unsigned last = 0xff;
    for (unsigned index = MAC_FIRST; index <= MAC_LAST; index++) {
        if (mac_table[index] == 0) {
            last = index;
            break;
        }
    }
    memcpy(a, MAC_DEFAULT_PREFIX, sizeof MAC_DEFAULT_PREFIX);
    a[5] = static_cast<uint8_t>(last);
    if (last != 0xff) {
        mac_table[last]++;
    }
}

std::string zova_mac_strdup_printf(const uint8_t* mac) {
    char text[18];
    snprintf(text, sizeof text, "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

void zova_set_info_str(NetClientState* nc, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    nc->info_str = text;
}

void zova_format_nic_info_str(NetClientState* nc, const uint8_t* mac) {
    zova_set_info_str(nc, "model=%s,macaddr=%02x:%02x:%02x:%02x:%02x:%02x", nc->model.c_str(), mac[0], mac[1], mac[2],
                      mac[3], mac[4], mac[5]);
}

}  // namespace zova
