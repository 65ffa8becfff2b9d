// The "vhost-vdpa" network back end: one client per queue pair of a vDPA network device, and one for its
// control queue when it has one. The device serves the card's queues; frames never pass through here.

#include "host/net/vhost_vdpa.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/hmp/monitor.h"
#include "base/hmp/monitor_fds.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "base/zom/type.h"
#include "host/net/net.h"
#include "host/vhost/vhost_net_hooks.h"
#include "schema/net.h"

namespace zova {
namespace {

// Builds the clients that hand a vDPA device's virtqueues to vhost. net_init_vhost_vdpa opens the
// device, reads its features and queue count, then creates one client per queue pair and, if
// offered, a control client after them. The clients share one descriptor and, with shadow
// virtqueues, one address tree. Ownership of both passes to the last client only after all of them
// exist, so until then the init function releases them itself.
constexpr unsigned long VHOST_GET_FEATURES = 0x8008af00;
constexpr unsigned long VHOST_VDPA_GET_CONFIG = 0x8008af73;
constexpr unsigned long VHOST_VDPA_GET_IOVA_RANGE = 0x8010af78;
constexpr unsigned VIRTIO_NET_F_HOST_UFO = 14;
constexpr unsigned VIRTIO_NET_F_CTRL_VQ = 17;
constexpr unsigned VIRTIO_NET_F_MQ = 22;
constexpr uint32_t VIRTIO_ID_NET = 1;

struct VhostVdpaState : NetClientState {
    // This client's own handle, made from the shared descriptor and its queue pair index. The
    // control relay and vhost_net are built on it.
    void* vhost_vdpa = nullptr;
    VhostNet* vhost_net = nullptr;
    /// The device descriptor, closed by the last client of the device.
    int device_fd = -1;
    // True in at most one client of a device; in the others device_fd is only borrowed.
    bool owns_fd = false;
    /// Shared by the device's clients, released by the last one.
    void* iova_tree = nullptr;
    bool owns_iova_tree = false;
    /// The control client's command relay, with shadow virtqueues.
    void* cvq = nullptr;
};

/// What a device may offer for its queues to be relayed: the transport bits 28 to 40 are the shadow
/// virtqueues' own to check.
constexpr uint64_t vdpa_svq_device_features = [] {
    // The first term sets bits 0 to 40 and the mask removes 0 to 27, leaving 28 to 40. The loop
    // then adds single bits outside that range.
    uint64_t bits = ((uint64_t(1) << 41) - 1) & ~((uint64_t(1) << 28) - 1);
    for (const unsigned b :
         {0u, 1u, 3u, 5u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 17u, 22u, 23u, 27u, 61u, 62u}) {
        bits |= uint64_t(1) << b;
    }
    return bits;
}();

VhostVdpaState* state_of(NetClientState* nc) {
    assert(nc->info->type == NET_CLIENT_DRIVER_VHOST_VDPA);
    return static_cast<VhostVdpaState*>(nc);
}

// Claims the whole frame, so a sender does not queue it for another try.
ssize_t vhost_vdpa_receive(NetClientState*, const uint8_t*, size_t size) { return ssize_t(size); }

// Releases in the reverse order of creation: users of the vDPA state first, then the state, then
// the tree and the descriptor beneath it.
void vhost_vdpa_net_cleanup(NetClientState* nc) {
    VhostVdpaState* s = state_of(nc);
    if (s->vhost_net) {
        vhost_net_hooks.free(s->vhost_net);
        s->vhost_net = nullptr;
    }
    // Called without a null test: data clients pass null here.
    vhost_net_hooks.vdpa_cvq_free(s->cvq);
    s->cvq = nullptr;
    vhost_net_hooks.vdpa_state_free(s->vhost_vdpa);
    s->vhost_vdpa = nullptr;
    if (s->owns_iova_tree) {
        vhost_net_hooks.vdpa_iova_tree_free(s->iova_tree);
    }
    // Cleared in every client, because those that do not own the tree still hold a borrowed
    // pointer.
    s->iova_tree = nullptr;
    // Every client shares the one descriptor; only its owner closes it, once.
    if (s->owns_fd && s->device_fd >= 0) {
        zova_close_fd(s->device_fd);
    }
    s->device_fd = -1;
}

bool vhost_vdpa_has_vnet_hdr(NetClientState*) { return true; }

bool vhost_vdpa_has_ufo(NetClientState* nc) {
    VhostVdpaState* s = state_of(nc);
    // The argument is a mask, not a bit number: bit 14 gives 0x4000.
    const uint64_t ufo = uint64_t(1) << VIRTIO_NET_F_HOST_UFO;
    // Without a vhost_net there is nothing to ask, so the answer is false.
    return s->vhost_net && (vhost_net_hooks.get_features(s->vhost_net, ufo) & ufo);
}

bool vhost_vdpa_check_peer_type(NetClientState*, const void* device_class, Error** errp) {
    const char* driver = object_class_get_name(static_cast<const ObjectClass*>(device_class));
    // A prefix test on 11 characters, which accepts any transport variant such as
    // "virtio-net-pci".
    if (strncmp(driver, "virtio-net-", 11) != 0) {
        error_set_msg(errp, "vhost-vdpa requires frontend driver virtio-net-*");
        return false;
    }
    return true;
}

int vhost_vdpa_net_cvq_start(NetClientState* nc) {
    VhostVdpaState* s = state_of(nc);
    // A client without a relay has nothing to start, which counts as success.
    return s->cvq ? vhost_net_hooks.vdpa_cvq_start(s->cvq) : 0;
}

int vhost_vdpa_net_load(NetClientState* nc) {
    VhostVdpaState* s = state_of(nc);
    return s->cvq ? vhost_net_hooks.vdpa_cvq_load(s->cvq) : 0;
}

void vhost_vdpa_net_cvq_stop(NetClientState* nc) {
    VhostVdpaState* s = state_of(nc);
    if (s->cvq) {
        vhost_net_hooks.vdpa_cvq_stop(s->cvq);
    }
}

// Differs from the data table below by its start, load and stop hooks, which work on the command
// relay.
constexpr NetClientInfo net_vhost_vdpa_cvq_info{
    .type = NET_CLIENT_DRIVER_VHOST_VDPA,
    .size = sizeof(VhostVdpaState),
    .receive = vhost_vdpa_receive,
    .start = vhost_vdpa_net_cvq_start,
    .load = vhost_vdpa_net_load,
    .stop = vhost_vdpa_net_cvq_stop,
    .cleanup = vhost_vdpa_net_cleanup,
    .has_ufo = vhost_vdpa_has_ufo,
    .has_vnet_hdr = vhost_vdpa_has_vnet_hdr,
    .check_peer_type = vhost_vdpa_check_peer_type,
};

constexpr NetClientInfo net_vhost_vdpa_info{
    .type = NET_CLIENT_DRIVER_VHOST_VDPA,
    .size = sizeof(VhostVdpaState),
    .receive = vhost_vdpa_receive,
    .cleanup = vhost_vdpa_net_cleanup,
    .has_ufo = vhost_vdpa_has_ufo,
    .has_vnet_hdr = vhost_vdpa_has_vnet_hdr,
    .check_peer_type = vhost_vdpa_check_peer_type,
};

// Creates the VhostNet and accepts it only if the device is a network device. Returns 0, or -1
// with s->vhost_net still null.
int vhost_vdpa_add(VhostVdpaState* s, unsigned nvqs) {
    VhostNetOptions options;
    options.backend_type = VHOST_NET_BACKEND_VDPA;
    options.net_backend = s;
    options.opaque = s->vhost_vdpa;
    options.busyloop_timeout = 0;
    options.nvqs = nvqs;
    VhostNet* net = vhost_net_hooks.init(&options);
    if (!net) {
        error_report_msg("failed to init vhost_net for queue");
        return -1;
    }
    uint32_t device_id = 0;
    // A nonzero return means that the id could not be read, and it is refused like a wrong id.
    if (vhost_net_hooks.get_device_id(net, &device_id) || device_id != VIRTIO_ID_NET) {
        vhost_net_hooks.free(net);
        return -1;
    }
    // Stored only after the checks, so cleanup never sees the object freed above.
    s->vhost_net = net;
    return 0;
}

/// The client, also when its data path failed (`*ok` false); the caller then deletes the name's clients.
VhostVdpaState* net_vhost_vdpa_init(NetClientState* peer, const char* device, const char* name, int vdpa_device_fd,
                                    int queue_pair_index, unsigned nvqs, bool is_datapath, bool svq, void* iova_tree,
                                    bool* ok) {
    // The control client is created through a separate call and with its own table, which keeps it
    // apart from the data queues.
    VhostVdpaState* s = is_datapath
                            ? zova_new_net_client<VhostVdpaState>(&net_vhost_vdpa_info, peer, device, name)
                            : zova_new_net_control_client<VhostVdpaState>(&net_vhost_vdpa_cvq_info, peer, device, name);
    zova_set_info_str(s, "vhost-vdpa");
    // Borrowed at this point: owns_fd stays false, so deleting a half-built set of clients leaves
    // the descriptor open.
    s->device_fd = vdpa_device_fd;
    s->iova_tree = iova_tree;
    // Must come before the relay and the VhostNet, as both take this handle.
    s->vhost_vdpa = vhost_net_hooks.vdpa_state_new(vdpa_device_fd, queue_pair_index, svq, iova_tree);
    if (s->vhost_vdpa && !is_datapath) {
        s->cvq = vhost_net_hooks.vdpa_cvq_new(s->vhost_vdpa);
    }
    *ok = s->vhost_vdpa && vhost_vdpa_add(s, nvqs) == 0;
    return s;
}

// Returns the number of queue pairs, or a negative value when the configuration cannot be read.
// Whether there is a control queue is reported separately and is set on all paths.
int vhost_vdpa_get_max_queue_pairs(int fd, uint64_t features, int* has_cvq, Error** errp) {
    *has_cvq = (features >> VIRTIO_NET_F_CTRL_VQ) & 1;
    // Without multiqueue the count field is not valid, so one pair is assumed.
    if (!((features >> VIRTIO_NET_F_MQ) & 1)) {
        return 1;
    }
    struct {
        uint32_t off;
        uint32_t len;
        // Offset 8 is the maximum pair count in the virtio-net configuration, after the 6-byte MAC
        // and the 2-byte status. The kernel writes the data straight after the two header words.
        uint8_t buf[2];
    } config{8, 2, {}};
    if (vhost_net_hooks.device_ioctl(fd, VHOST_VDPA_GET_CONFIG, &config) < 0) {
        error_set_msg(errp, "Fail to get config from vhost-vDPA device");
        return -errno;
    }
    // The field is little-endian and is assembled by bytes, so host order does not matter: bytes 4
    // and 1 give 4 + 256 = 260.
    return config.buf[0] | (config.buf[1] << 8);
}

}  // namespace

// Takes exactly one of a device path or a descriptor. From the moment it is obtained, each failure
// path must close the descriptor, since no client owns it before the end.
int net_init_vhost_vdpa(const Netdev* netdev, const char* name, NetClientState* peer, Error** errp) {
    const auto* opts = netdev->u.get_if<NetdevVhostVDPAOptions>();
    assert(opts);
    if (!opts->vhostdev && !opts->vhostfd) {
        error_set_msg(errp, "vhost-vdpa: neither vhostdev= nor vhostfd= was specified");
        return -1;
    }
    if (opts->vhostdev && opts->vhostfd) {
        error_set_msg(errp, "vhost-vdpa: vhostdev= and vhostfd= are mutually exclusive");
        return -1;
    }
    int vdpa_device_fd;
    if (opts->vhostdev) {
        vdpa_device_fd = zova_open(opts->vhostdev->c_str(), O_RDWR, errp);
        if (vdpa_device_fd == -1) {
            return -errno;
        }
    } else {
        LocalError err;
        vdpa_device_fd = monitor_fd_param(monitor_cur(), opts->vhostfd->c_str(), err.out());
        if (vdpa_device_fd == -1) {
            // Prefixes the monitor's own error, so the user can see which option was at fault.
            error_forward_prefixed(errp, err.release(), "vhost-vdpa: unable to parse vhostfd: ");
            return -1;
        }
    }
    uint64_t features = 0;
    if (vhost_net_hooks.device_ioctl(vdpa_device_fd, VHOST_GET_FEATURES, &features) < 0) {
        error_set_errno_msg(errp, errno, "Fail to query features from vhost-vDPA device");
        zova_close_fd(vdpa_device_fd);
        return -1;
    }
    int has_cvq = 0;
    const int queue_pairs = vhost_vdpa_get_max_queue_pairs(vdpa_device_fd, features, &has_cvq, errp);
    if (queue_pairs < 0) {
        zova_close_fd(vdpa_device_fd);
        return queue_pairs;
    }
    // The count comes from the device.
    if (queue_pairs < 1 || queue_pairs > MAX_QUEUE_NUM) {
        error_set_msg(errp, "Fail to get config from vhost-vDPA device");
        zova_close_fd(vdpa_device_fd);
        return -1;
    }
    const bool svq = opts->x_svq.value_or(false);
    void* iova_tree = nullptr;
    if (svq) {
        // Keeps the offered bits that the relay cannot handle. A device offering bit 24, which is
        // not in the set, gives 0x1000000 and is refused.
        const uint64_t invalid = features & ~vdpa_svq_device_features;
        if (invalid) {
            error_set_msg(errp, "vdpa svq does not work with features 0x%lx", static_cast<unsigned long>(invalid));
            zova_close_fd(vdpa_device_fd);
            return -1;
        }
        uint64_t range[2] = {0, ~uint64_t(0)};
        if (vhost_net_hooks.device_ioctl(vdpa_device_fd, VHOST_VDPA_GET_IOVA_RANGE, range) < 0) {
            // The query is optional: if it fails, the full 64-bit range is restored in case the
            // buffer was partly written.
            range[0] = 0;
            range[1] = ~uint64_t(0);
        }
        // Made only for shadow virtqueues; otherwise iova_tree stays null and the clients carry no
        // tree.
        iova_tree = vhost_net_hooks.vdpa_iova_tree_new(range[0], range[1]);
    }
    VhostVdpaState* last = nullptr;
    bool ok = true;
    // Stops at the first failure. The failed client is returned too, so last is valid for the
    // deletion below.
    for (int i = 0; ok && i < queue_pairs; i++) {
        last = net_vhost_vdpa_init(peer, "vhost-vdpa", name, vdpa_device_fd, i, 2, true, svq, iova_tree, &ok);
    }
    // The control client follows the data clients and has a single virtqueue. With 4 pairs the
    // data clients take indexes 0 to 3 and this one takes 4.
    if (ok && has_cvq) {
        last =
            net_vhost_vdpa_init(peer, "vhost-vdpa", name, vdpa_device_fd, queue_pairs, 1, false, svq, iova_tree, &ok);
    }
    if (!ok) {
        // Deletes every client of the name; none of them owns the descriptor or the tree yet.
        zova_del_net_client(last);
        // Comes after the deletion, because the clients' cleanup still works with handles made
        // from this descriptor and tree.
        zova_close_fd(vdpa_device_fd);
        vhost_net_hooks.vdpa_iova_tree_free(iova_tree);
        return -1;
    }
    // One owner closes the shared descriptor, once, and releases the tree.
    last->owns_fd = true;
    // The count was checked to be at least 1, so last is not null here. Without a tree there is
    // nothing to own.
    last->owns_iova_tree = iova_tree != nullptr;
    return 0;
}

VhostNet* vhost_vdpa_get_vhost_net(NetClientState* nc) { return state_of(nc)->vhost_net; }

}  // namespace zova
