// The vhost data path of a virtio network card: one VhostNet per queue pair (or control queue), created by the
// network back end (tap with the kernel's vhost-net, vhost-user, vhost-vdpa) and driven by the card.
//
// Main thread, under the global lock.

#pragma once

#include <cstdint>

#include "host/vhost/vhost_net_hooks.h"
#include "hw/virtio/vhost.h"

namespace zova {

struct NetClientState;
struct VirtIODevice;

struct VhostNet {
    VhostDev dev;
    VhostVirtqueue vqs[2];
    /// The tap descriptor for the kernel back end, else -1.
    int backend = -1;
    NetClientState* nc = nullptr;
};

VhostNet* vhost_net_init(VhostNetOptions* options);
/// Cleans up the vhost device; the caller frees the record.
void vhost_net_cleanup(VhostNet* net);
/// The VhostNet of a tap, vhost-user or vhost-vdpa client; null for any other or none.
VhostNet* get_vhost_net(NetClientState* nc);
uint64_t vhost_net_get_features(VhostNet* net, uint64_t features);
void vhost_net_ack_features(VhostNet* net, uint64_t features);
uint64_t vhost_net_get_acked_features(VhostNet* net);
uint64_t vhost_net_get_max_queues(VhostNet* net);
int vhost_net_get_config(VhostNet* net, uint8_t* config, uint32_t config_len);
int vhost_net_set_config(VhostNet* net, const uint8_t* data, uint32_t offset, uint32_t size, uint32_t flags);
bool vhost_net_virtqueue_pending(VhostNet* net, int idx);
void vhost_net_virtqueue_mask(VhostNet* net, VirtIODevice* dev, int idx, bool mask);
int vhost_net_set_mtu(VhostNet* net, uint16_t mtu);
/// Records `enable` in the client for the next start, then tells the back end.
int vhost_set_vring_enable(NetClientState* nc, int enable);
/// `ncs` are the card's clients; the pairs' back ends are their peers.
int vhost_net_start(VirtIODevice* dev, NetClientState* ncs, int data_queue_pairs, int cvq);
void vhost_net_stop(VirtIODevice* dev, NetClientState* ncs, int data_queue_pairs, int cvq);
int vhost_net_notify_migration_done(VhostNet* net, const uint8_t* mac_addr);
void vhost_net_virtqueue_reset(VirtIODevice* vdev, NetClientState* nc, int vq_index);
int vhost_net_virtqueue_restart(VirtIODevice* vdev, NetClientState* nc, int vq_index);

}  // namespace zova
