// What the network back ends need of the vhost data path, which lives with the virtio devices: a table that
// the device layer fills at start-up. Until it is filled, no back end can have a vhost data path.

#pragma once

#include <cstdint>

namespace zova {

struct NetClientState;
struct VhostNet;

/// The values of the vhost back-end types.
inline constexpr int VHOST_NET_BACKEND_KERNEL = 1;
inline constexpr int VHOST_NET_BACKEND_USER = 2;
inline constexpr int VHOST_NET_BACKEND_VDPA = 3;

struct VhostNetOptions {
    int backend_type = 0;
    NetClientState* net_backend = nullptr;
    uint32_t busyloop_timeout = 0;
    unsigned nvqs = 0;
    /// The vhost descriptor for the kernel, else the vhost-user or vhost-vdpa state.
    void* opaque = nullptr;
};

struct VhostNetHooks {
    /// Null on failure, which has been reported.
    VhostNet* (*init)(VhostNetOptions* options) = [](VhostNetOptions*) -> VhostNet* { return nullptr; };
    /// Cleans up and frees.
    void (*free)(VhostNet* net) = [](VhostNet*) {};
    uint64_t (*get_acked_features)(VhostNet* net) = [](VhostNet*) -> uint64_t { return 0; };
    uint64_t (*get_max_queues)(VhostNet* net) = [](VhostNet*) -> uint64_t { return 1; };
    int (*notify_migration_done)(VhostNet* net, const uint8_t* mac) = [](VhostNet*, const uint8_t*) { return -1; };
};

extern VhostNetHooks vhost_net_hooks;

}  // namespace zova
