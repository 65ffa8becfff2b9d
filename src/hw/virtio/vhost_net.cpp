// The vhost data path of a virtio network card: the VhostNet of each queue pair, the feature bits its back end
// decides, and the start and stop of all pairs together.

#include "hw/virtio/vhost_net.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/module_init.h"
#include "base/util/scope_guard.h"
#include "host/net/net.h"
#include "host/net/tap.h"
#include "host/net/vhost_user.h"
#include "host/net/vhost_vdpa.h"
#include "hw/virtio/vhost_kernel.h"
#include "hw/virtio/vhost_vdpa.h"
#include "hw/virtio/virtio.h"

namespace zova {

// Runs a network card's rings in a vhost back end: the kernel through a tap, a vhost-user process
// or a vDPA device. A network client gets its VhostNet from vhost_net_init, which settles the
// features the back end can carry; other code can reach it through the hook table. The card starts
// and stops its clients together: the guest notifiers are bound first, then each client starts in
// turn, and a scope guard at each level unwinds what had succeeded. Between start and stop, single
// queues can be reset and restarted. Only a tap has its rings attached and detached by descriptor.
static_assert(VHOST_NET_BACKEND_KERNEL == VHOST_BACKEND_TYPE_KERNEL &&
              VHOST_NET_BACKEND_USER == VHOST_BACKEND_TYPE_USER && VHOST_NET_BACKEND_VDPA == VHOST_BACKEND_TYPE_VDPA);

// Its entries are filled by vhost_net_hooks_init below, at the MODINIT_ZOM stage; code that goes
// through the table has to run after that.
VhostNetHooks vhost_net_hooks;

namespace {

// The feature bits that each kind of back end decides; the emulator decides the others.
constexpr int kernel_feature_bits[] = {24, 28, 29, 15, 32, 3, 33, 34, 40, 57, VHOST_INVALID_FEATURE_BIT};
// Entries are bit numbers, not masks: 15 stands for 1 << 15 in a feature word. The invalid bit
// ends each list, so a new entry goes before it.
constexpr int user_feature_bits[] = {24, 28, 29, 27, 32, 0,  1,  6,  7,  8,  9,  10, 11,
                                     12, 13, 14, 15, 3,  33, 34, 40, 60, 57, 21, 22, VHOST_INVALID_FEATURE_BIT};
constexpr int vdpa_feature_bits[] = {24, 28, 29, 27, 32, 0,  1,  6,  7,  8,  9,
                                     10, 11, 12, 13, 14, 15, 3,  18, 20, 19, 23,
                                     60, 22, 17, 33, 34, 40, 60, 57, 21, 16, VHOST_INVALID_FEATURE_BIT};

// Null for a client type without a list. vhost_net_get_features then passes the features through
// unfiltered, and vhost_net_ack_features acknowledges only the back end's own bits.
const int* vhost_net_get_feature_bits(VhostNet* net) {
    switch (net->nc->info->type) {
    case NET_CLIENT_DRIVER_TAP: return kernel_feature_bits;
    case NET_CLIENT_DRIVER_VHOST_USER: return user_feature_bits;
    case NET_CLIENT_DRIVER_VHOST_VDPA: return vdpa_feature_bits;
    default: error_report_msg("Feature bits not defined for this type: %d", int(net->nc->info->type)); return nullptr;
    }
}

bool is_tap(const VhostNet* net) { return net->nc->info->type == NET_CLIENT_DRIVER_TAP; }

// Brings up one client: its start hook, the notifiers, the vhost device, then the tap attach and
// the load hook. On failure the two guards run in reverse order of declaration, so the device is
// stopped before its notifiers are disabled.
int vhost_net_start_one(VhostNet* net, VirtIODevice* dev) {
    vhost_vring_file file{};
    int r;
    if (net->nc->info->start) {
        r = net->nc->info->start(net->nc);
        if (r < 0) {
            return r;
        }
    }
    r = vhost_dev_enable_notifiers(&net->dev, dev);
    if (r < 0) {
        return r;
    }
    ScopeGuard disable_notifiers([&] { vhost_dev_disable_notifiers(&net->dev, dev); });
    r = vhost_dev_start(&net->dev, dev, false);
    if (r < 0) {
        return r;
    }
    // A failed step detaches the queues attached so far and stops the device again.
    ScopeGuard stop([&] {
        // An fd of -1 detaches. file is captured by reference, so file.index still tells how far
        // the attach loop got: if attaching ring 1 failed, only ring 0 is detached; if the load
        // hook failed with two rings, the index is 2 and both are.
        file.fd = -1;
        if (is_tap(net)) {
            while (file.index-- > 0) {
                if (!virtio_queue_enabled(dev, net->dev.vq_index + int(file.index))) {
                    continue;
                }
                const int res = vhost_net_set_backend(&net->dev, &file);
                assert(res >= 0);
            }
        }
        if (net->nc->info->poll) {
            net->nc->info->poll(net->nc, true);
        }
        vhost_dev_stop(&net->dev, dev, false);
    });
    // The emulator stops polling the client while the vhost back end moves its packets, so the two
    // do not compete for them. Both the failure guard and vhost_net_stop_one turn polling on
    // again.
    if (net->nc->info->poll) {
        net->nc->info->poll(net->nc, false);
    }
    if (is_tap(net)) {
        file.fd = net->backend;
        for (file.index = 0; file.index < net->dev.nvqs; ++file.index) {
            // file.index counts inside this vhost device, while the card's queue numbers run over
            // all pairs: with vq_index 4, ring 1 is queue 5.
            if (!virtio_queue_enabled(dev, net->dev.vq_index + int(file.index))) {
                // The queue is not set up yet.
                continue;
            }
            r = vhost_net_set_backend(&net->dev, &file);
            if (r < 0) {
                // errno is read before returning, because the guards make further calls that may
                // overwrite it. An -ENOSYS result stands as it is.
                r = r == -ENOSYS ? r : -errno;
                return r;
            }
        }
    }
    if (net->nc->info->load) {
        r = net->nc->info->load(net->nc);
        if (r < 0) {
            return r;
        }
    }
    stop.dismiss();
    disable_notifiers.dismiss();
    return 0;
}

// Mirrors the start. The rings are detached first so that the kernel lets go of the tap before the
// emulator polls it again, and the notifiers go last, after the device that uses them has stopped.
void vhost_net_stop_one(VhostNet* net, VirtIODevice* dev) {
    vhost_vring_file file{.index = 0, .fd = -1};
    if (is_tap(net)) {
        for (file.index = 0; file.index < net->dev.nvqs; ++file.index) {
            const int r = vhost_net_set_backend(&net->dev, &file);
            assert(r >= 0);
        }
    }
    if (net->nc->info->poll) {
        net->nc->info->poll(net->nc, true);
    }
    vhost_dev_stop(&net->dev, dev, false);
    if (net->nc->info->stop) {
        net->nc->info->stop(net->nc);
    }
    vhost_dev_disable_notifiers(&net->dev, dev);
}

void vhost_net_free(VhostNet* net) {
    vhost_net_cleanup(net);
    delete net;
}

const ModuleInit vhost_net_hooks_init{
    MODINIT_ZOM, [] {
        vhost_net_hooks.init = vhost_net_init;
        vhost_net_hooks.free = vhost_net_free;
        vhost_net_hooks.get_acked_features = vhost_net_get_acked_features;
        vhost_net_hooks.get_max_queues = vhost_net_get_max_queues;
        vhost_net_hooks.notify_migration_done = vhost_net_notify_migration_done;
        // The caller owns the state and holds it as void*. It has to come back through
        // vdpa_state_free, which restores the type so that delete runs the right destructor. The
        // two tree hooks below pass ownership out and back in the same way.
        vhost_net_hooks.vdpa_state_new = [](int fd, int index, bool shadow_vqs, void* iova_tree) -> void* {
            auto* v = new VhostVdpa();
            v->device_fd = fd;
            v->index = index;
            v->shadow_vqs_enabled = shadow_vqs;
            v->iova_tree = static_cast<VhostIOVATree*>(iova_tree);
            return v;
        };
        vhost_net_hooks.vdpa_state_free = [](void* state) { delete static_cast<VhostVdpa*>(state); };
        vhost_net_hooks.vdpa_iova_tree_new = [](uint64_t first, uint64_t last) -> void* {
            return vhost_iova_tree_new(first, last).release();
        };
        vhost_net_hooks.vdpa_iova_tree_free = [](void* tree) {
            vhost_iova_tree_delete(std::unique_ptr<VhostIOVATree>(static_cast<VhostIOVATree*>(tree)));
        };
        vhost_net_hooks.get_device_id = [](VhostNet* net, uint32_t* id) {
            const VhostOps* ops = net->dev.vhost_ops;
            return ops && ops->vhost_get_device_id ? ops->vhost_get_device_id(&net->dev, id) : -ENOSYS;
        };
        vhost_net_hooks.get_features = vhost_net_get_features;
        vhost_net_hooks.device_ioctl = [](int fd, unsigned long request, void* arg) {
            return vhost_kernel_syscalls.ioctl(fd, request, arg);
        };
    }};

}  // namespace

// Returns null on failure, with the half-built record already deleted. options->net_backend is
// kept as a plain pointer, so the client has to outlive the VhostNet.
VhostNet* vhost_net_init(VhostNetOptions* options) {
    const bool backend_kernel = options->backend_type == VHOST_BACKEND_TYPE_KERNEL;
    if (!options->net_backend) {
        error_print_fmt("vhost-net requires net backend to be setup\n");
        return nullptr;
    }
    auto* net = new VhostNet();
    net->nc = options->net_backend;
    net->dev.nvqs = options->nvqs;
    net->dev.max_queues = 1;
    net->dev.vqs = net->vqs;
    LocalError err;
    if (backend_kernel) {
        if (net->nc->info->type != NET_CLIENT_DRIVER_TAP) {
            error_print_fmt("vhost-net requires tap backend\n");
            delete net;
            return nullptr;
        }
        const int fd = tap_get_fd(net->nc);
        if (fd < 0) {
            delete net;
            return nullptr;
        }
        net->backend = fd;
        // A tap without a virtio-net header of its own needs vhost to handle that header, so the
        // bit becomes a back end requirement. It is checked against dev.features below, and
        // vhost_net_ack_features starts from it.
        net->dev.backend_features = zova_has_vnet_hdr(options->net_backend) ? 0 : (1ull << VHOST_NET_F_VIRTIO_NET_HDR);
        net->dev.protocol_features = 0;
    } else {
        net->dev.backend_features = 0;
        net->dev.protocol_features = 0;
        net->backend = -1;
        // The group's first queue in the device.
        net->dev.vq_index = int(net->nc->queue_index * net->dev.nvqs);
    }
    int r = vhost_dev_init(&net->dev, options->opaque, VhostBackendType(options->backend_type),
                           options->busyloop_timeout, err.out());
    if (r < 0) {
        err.report();
        delete net;
        return nullptr;
    }
    // Armed only once vhost_dev_init has succeeded: from here an early return has to clean up the
    // device before the record goes.
    ScopeGuard discard([&] {
        vhost_dev_cleanup(&net->dev);
        delete net;
    });
    if (backend_kernel) {
        constexpr unsigned VIRTIO_NET_F_MRG_RXBUF = 15;
        constexpr int MRG_HDR_LEN = 12;
        if (!zova_has_vnet_hdr_len(options->net_backend, MRG_HDR_LEN)) {
            // Mergeable receive buffers need the 12-byte header. If the tap cannot use that
            // length, the bit is withdrawn from what the device can offer.
            net->dev.features &= ~(1ull << VIRTIO_NET_F_MRG_RXBUF);
        }
        // Bits the back end needs but the device lacks: a need of 0b1100 against 0b0100 leaves
        // 0b1000, and the init fails.
        if (~net->dev.features & net->dev.backend_features) {
            error_print_fmt("vhost lacks feature mask 0x%lx for backend\n",
                            uint64_t(~net->dev.features & net->dev.backend_features));
            return nullptr;
        }
    }
    // Features the guest acknowledged before the back end went away come back with it.
    if (net->nc->info->type == NET_CLIENT_DRIVER_VHOST_USER) {
        const uint64_t features = vhost_user_get_acked_features(net->nc);
        if (~net->dev.features & features) {
            error_print_fmt("vhost lacks feature mask 0x%lx for backend\n", uint64_t(~net->dev.features & features));
            return nullptr;
        }
        vhost_net_ack_features(net, features);
    } else {
        vhost_net_ack_features(net, 0);
    }
    discard.dismiss();
    return net;
}

void vhost_net_cleanup(VhostNet* net) { vhost_dev_cleanup(&net->dev); }

// A tap's answer is passed on unchecked, null included. A vhost-user or vhost-vdpa client has to
// have its VhostNet by the time this is called, or the assert trips.
VhostNet* get_vhost_net(NetClientState* nc) {
    if (!nc) {
        return nullptr;
    }
    switch (nc->info->type) {
    case NET_CLIENT_DRIVER_TAP: return static_cast<VhostNet*>(tap_get_vhost_net(nc));
    case NET_CLIENT_DRIVER_VHOST_USER: {
        VhostNet* net = vhost_user_get_vhost_net(nc);
        assert(net);
        return net;
    }
    case NET_CLIENT_DRIVER_VHOST_VDPA: {
        VhostNet* net = vhost_vdpa_get_vhost_net(nc);
        assert(net);
        return net;
    }
    default: return nullptr;
    }
}

uint64_t vhost_net_get_features(VhostNet* net, uint64_t features) {
    // A queue reset stops one ring: the kernel's through the tap's detach, others only where their back end can.
    if (!is_tap(net) && !vhost_dev_can_reset_ring(&net->dev)) {
        features &= ~(uint64_t(1) << VIRTIO_F_RING_RESET);
    }
    const int* bits = vhost_net_get_feature_bits(net);
    return bits ? vhost_get_features(&net->dev, bits, features) : features;
}

void vhost_net_ack_features(VhostNet* net, uint64_t features) {
    // Starting from backend_features drops what an earlier negotiation left and keeps the bits the
    // back end itself needs.
    net->dev.acked_features = net->dev.backend_features;
    if (const int* bits = vhost_net_get_feature_bits(net)) {
        vhost_ack_features(&net->dev, bits, features);
    }
}

uint64_t vhost_net_get_acked_features(VhostNet* net) { return net->dev.acked_features; }
uint64_t vhost_net_get_max_queues(VhostNet* net) { return net->dev.max_queues; }

int vhost_net_get_config(VhostNet* net, uint8_t* config, uint32_t config_len) {
    return vhost_dev_get_config(&net->dev, config, config_len, nullptr);
}

int vhost_net_set_config(VhostNet* net, const uint8_t* data, uint32_t offset, uint32_t size, uint32_t flags) {
    return vhost_dev_set_config(&net->dev, data, offset, size, flags);
}

bool vhost_net_virtqueue_pending(VhostNet* net, int idx) { return vhost_virtqueue_pending(&net->dev, idx); }

void vhost_net_virtqueue_mask(VhostNet* net, VirtIODevice* dev, int idx, bool mask) {
    vhost_virtqueue_mask(&net->dev, dev, idx, mask);
}

int vhost_net_set_mtu(VhostNet* net, uint16_t mtu) {
    const VhostOps* ops = net->dev.vhost_ops;
    // Without the operation there is nobody to tell, which counts as success.
    return ops && ops->vhost_net_set_mtu ? ops->vhost_net_set_mtu(&net->dev, mtu) : 0;
}

int vhost_set_vring_enable(NetClientState* nc, int enable) {
    VhostNet* net = get_vhost_net(nc);
    // Recorded even if there is no VhostNet or no operation table: vhost_net_start reads it back
    // and replays a non-zero value.
    nc->vring_enable = enable;
    // As the vhost device's own start does it: a vhost-user back end without protocol features runs its rings from
    // their kicks, and asking it to enable them would fail the start.
    return net && net->dev.vhost_ops ? vhost_dev_set_vring_enable(&net->dev, enable) : 0;
}

int vhost_net_notify_migration_done(VhostNet* net, const uint8_t* mac_addr) {
    const VhostOps* ops = net->dev.vhost_ops;
    assert(ops->backend_type == VHOST_BACKEND_TYPE_USER);
    assert(ops->vhost_migration_done);
    return ops->vhost_migration_done(&net->dev, mac_addr);
}

int vhost_net_start(VirtIODevice* dev, NetClientState* ncs, int data_queue_pairs, int cvq) {
    auto* bus = static_cast<VirtioBus*>(dev->parent_bus);
    const VirtioBusClass* k = VIRTIO_BUS_GET_CLASS(bus);
    // With 2 pairs and a control queue there are 5 notifiers, one for each queue, but 3 vhost
    // devices, as a pair shares one.
    const int total_notifiers = data_queue_pairs * 2 + cvq;
    const int nvhosts = data_queue_pairs + cvq;
    const NICState* nic = zova_get_nic(ncs);
    // The control queue's client comes after the largest number of pairs.
    auto peer_of = [&](int i) { return ncs[i < data_queue_pairs ? i : nic->queues - 1].peer; };
    if (!k->set_guest_notifiers) {
        error_report_msg("binding does not support guest notifiers");
        return -ENOSYS;
    }
    for (int j = 0; j < nvhosts; ++j) {
        VhostNet* net = get_vhost_net(peer_of(j));
        // Devices 0, 1 and 2 begin at queues 0, 2 and 4. The index is set again at each start
        // because the control queue's place follows the number of pairs in use.
        net->dev.vq_index = j * 2;
        net->dev.vq_index_end = total_notifiers;
        if (peer_of(j)->info->type == NET_CLIENT_DRIVER_VHOST_USER) {
            // One vhost-user peer switches this off for the whole card, and it is done before the
            // notifiers are bound below.
            dev->use_guest_notifier_mask = false;
        }
    }
    int r = k->set_guest_notifiers(bus->parent, total_notifiers, true);
    if (r < 0) {
        error_report_msg("Error binding guest notifier: %d", -r);
        return r;
    }
    int i = 0;
    // A failed start stops the clients started so far and unbinds the notifiers again.
    ScopeGuard undo([&] {
        // i is the client that failed and has already unwound itself, so stopping begins at the
        // one before: a failure at 2 stops 1 and 0. The notifiers are unbound after that.
        while (--i >= 0) {
            vhost_net_stop_one(get_vhost_net(peer_of(i)), dev);
        }
        const int e = k->set_guest_notifiers(bus->parent, total_notifiers, false);
        if (e < 0) {
            error_print_fmt("vhost guest notifier cleanup failed: %d\n", e);
        }
    });
    for (; i < nvhosts; ++i) {
        NetClientState* peer = peer_of(i);
        if (peer->vring_enable) {
            // Restore what the guest asked before the start.
            r = vhost_set_vring_enable(peer, peer->vring_enable);
            if (r < 0) {
                return r;
            }
        }
        r = vhost_net_start_one(get_vhost_net(peer), dev);
        if (r < 0) {
            return r;
        }
    }
    undo.dismiss();
    return 0;
}

// Takes the same counts as the start did, since they decide which clients are stopped and how many
// notifiers are unbound. The clients stop before the notifiers go.
void vhost_net_stop(VirtIODevice* dev, NetClientState* ncs, int data_queue_pairs, int cvq) {
    auto* bus = static_cast<VirtioBus*>(dev->parent_bus);
    const VirtioBusClass* k = VIRTIO_BUS_GET_CLASS(bus);
    const int total_notifiers = data_queue_pairs * 2 + cvq;
    const int nvhosts = data_queue_pairs + cvq;
    const NICState* nic = zova_get_nic(ncs);
    for (int i = 0; i < nvhosts; ++i) {
        NetClientState* peer = ncs[i < data_queue_pairs ? i : nic->queues - 1].peer;
        vhost_net_stop_one(get_vhost_net(peer), dev);
    }
    const int r = k->set_guest_notifiers(bus->parent, total_notifiers, false);
    if (r < 0) {
        error_print_fmt("vhost guest notifier cleanup failed: %d\n", r);
    }
    assert(r >= 0);
}

// vq_index counts over the card's queues. A tap's ring is detached before it is stopped, so that
// the kernel no longer works on it by then.
void vhost_net_virtqueue_reset(VirtIODevice* vdev, NetClientState* nc, int vq_index) {
    VhostNet* net = get_vhost_net(nc->peer);
    const VhostOps* ops = net->dev.vhost_ops;
    assert(ops);
    if (!is_tap(net)) {
        vhost_dev_virtqueue_reset(&net->dev, vdev, vq_index);
        return;
    }
    // The operation turns the card's queue number into a ring of this device, and adding vq_index
    // turns it back: with vq_index 2, queue 3 is ring 1.
    const int idx = ops->vhost_get_vq_index(&net->dev, vq_index);
    vhost_vring_file file{.index = uint32_t(idx), .fd = -1};
    const int r = vhost_net_set_backend(&net->dev, &file);
    assert(r >= 0);
    vhost_virtqueue_stop(&net->dev, vdev, net->dev.vqs + idx, unsigned(net->dev.vq_index + idx));
}

// Only for a device that has been started; otherwise it returns -EBUSY and changes nothing. A
// later failure stops the whole vhost device, not just this ring.
int vhost_net_virtqueue_restart(VirtIODevice* vdev, NetClientState* nc, int vq_index) {
    VhostNet* net = get_vhost_net(nc->peer);
    const VhostOps* ops = net->dev.vhost_ops;
    if (!net->dev.started) {
        return -EBUSY;
    }
    assert(ops);
    const int idx = ops->vhost_get_vq_index(&net->dev, vq_index);
    ScopeGuard undo([&] {
        error_report_msg("Error when restarting the queue.");
        if (is_tap(net)) {
            vhost_vring_file file{.index = uint32_t(idx), .fd = -1};
            const int e = vhost_net_set_backend(&net->dev, &file);
            assert(e >= 0);
        }
        vhost_dev_stop(&net->dev, vdev, false);
    });
    if (!is_tap(net)) {
        // Enabled again only where the queue-pair setting had it enabled.
        const int r = vhost_dev_virtqueue_restart(&net->dev, vdev, vq_index, nc->peer->vring_enable != 0);
        if (r < 0) {
            return r;
        }
        undo.dismiss();
        return 0;
    }
    // The ring is set up before the tap is attached to it, the reverse of the reset.
    int r = vhost_virtqueue_start(&net->dev, vdev, net->dev.vqs + idx, unsigned(net->dev.vq_index + idx));
    if (r < 0) {
        return r;
    }
    if (is_tap(net)) {
        vhost_vring_file file{.index = uint32_t(idx), .fd = net->backend};
        r = vhost_net_set_backend(&net->dev, &file);
        if (r < 0) {
            r = -errno;
            return r;
        }
    }
    undo.dismiss();
    return 0;
}

}  // namespace zova
