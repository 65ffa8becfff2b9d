// What the network back ends need of the vhost data path, which lives with the virtio devices: a table that
// the device layer fills at start-up. Until it is filled, no back end can have a vhost data path.

#pragma once

#include <cerrno>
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
    /// The back end's state of one group of a vDPA device on `fd`; freed with `vdpa_state_free`. With
    /// `shadow_vqs` the guest's rings are relayed, and `iova_tree` (from `vdpa_iova_tree_new`) places memory.
    void* (*vdpa_state_new)(int fd, int index, bool shadow_vqs, void* iova_tree) = [](int, int, bool, void*) -> void* {
        return nullptr;
    };
    void (*vdpa_state_free)(void* state) = [](void*) {};
    /// The device addresses from `first` to `last` for the shadow virtqueues of one vDPA device.
    void* (*vdpa_iova_tree_new)(uint64_t first, uint64_t last) = [](uint64_t, uint64_t) -> void* { return nullptr; };
    void (*vdpa_iova_tree_free)(void* tree) = [](void*) {};
    /// The control queue of a vDPA network device whose queues are relayed: made for its group's state
    /// before the group's vhost device, it answers guest commands; start, stop and load are its client's hooks.
    void* (*vdpa_cvq_new)(void* vdpa_state) = [](void*) -> void* { return nullptr; };
    void (*vdpa_cvq_free)(void* cvq) = [](void*) {};
    int (*vdpa_cvq_start)(void* cvq) = [](void*) { return 0; };
    void (*vdpa_cvq_stop)(void* cvq) = [](void*) {};
    int (*vdpa_cvq_load)(void* cvq) = [](void*) { return 0; };
    /// The virtio device id that the back end reports; 0 or a negative errno.
    int (*get_device_id)(VhostNet* net, uint32_t* id) = [](VhostNet*, uint32_t*) { return -ENOSYS; };
    /// A request on a vhost device's descriptor, through the layer that tests stand in for. 0 or -1 with errno.
    int (*device_ioctl)(int fd, unsigned long request, void* arg) = [](int, unsigned long, void*) {
        errno = ENOSYS;
        return -1;
    };
    /// Which of `features` the back end offers.
    uint64_t (*get_features)(VhostNet* net, uint64_t features) = [](VhostNet*, uint64_t) -> uint64_t { return 0; };
};

extern VhostNetHooks vhost_net_hooks;

}  // namespace zova
