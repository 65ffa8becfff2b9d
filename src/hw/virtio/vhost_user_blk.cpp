// "vhost-user-blk": a virtio disk whose requests a back-end process serves over a vhost-user socket. This
// device negotiates features, keeps the configuration the back end reports, and starts and stops the back
// end's queues; the requests never pass through here. It survives the back end's restarts: a new connection
// is set up again and, while the driver runs, restarted with the shared region of requests in flight.

#include <cerrno>
#include <cstring>

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/util/scope_guard.h"
#include "base/zom/property.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_prop.h"
#include "hw/virtio/vhost.h"
#include "hw/virtio/vhost_user.h"
#include "hw/virtio/virtio_blk.h"
#include "hw/virtio/virtio_pci.h"
#include "machine/board/boot_order.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "machine/runstate/runstate.h"

namespace zova {
namespace {

// Runs a virtio disk as a small state machine around one vhost device. `connected` follows the
// socket and `started_vu` follows the queues; realize makes the first connection, and after that
// the character device's events drive connect and disconnect. The data path can be started from
// three places: a status change, the first kick, or a reconnect while the driver is running. Each
// ends in vhost_user_blk_start, which needs a connected back end. The PCI proxy at the end picks
// queue and vector counts before it realizes the disk inside it.
constexpr char TYPE_VHOST_USER_BLK[] = "vhost-user-blk";
// Means that no count was chosen. The PCI proxy replaces it with its own choice, and a disk
// realized without that proxy falls back to 1. It lies above VHOST_USER_BLK_MAX_QUEUES, so it has
// to be replaced before the range check in realize.
constexpr uint16_t VHOST_USER_BLK_AUTO_NUM_QUEUES = UINT16_MAX;
constexpr unsigned VHOST_USER_BLK_MAX_QUEUES = 1024;
constexpr uint32_t VIRTQUEUE_MAX_SIZE = 1024;
// Counts the tries after the first one: with 3, a back end that keeps failing is tried four times
// before realize gives up.
constexpr int REALIZE_CONNECTION_RETRIES = 3;

// The last entry ends the list, so a new bit has to go before it.
constexpr int user_feature_bits[] = {
    VIRTIO_BLK_F_SIZE_MAX,       VIRTIO_BLK_F_SEG_MAX,    VIRTIO_BLK_F_GEOMETRY,     VIRTIO_BLK_F_BLK_SIZE,
    VIRTIO_BLK_F_TOPOLOGY,       VIRTIO_BLK_F_MQ,         VIRTIO_BLK_F_RO,           VIRTIO_BLK_F_WCE,
    VIRTIO_BLK_F_CONFIG_WCE,     VIRTIO_BLK_F_DISCARD,    VIRTIO_BLK_F_WRITE_ZEROES, VIRTIO_F_VERSION_1,
    VIRTIO_RING_F_INDIRECT_DESC, VIRTIO_RING_F_EVENT_IDX, VIRTIO_F_NOTIFY_ON_EMPTY,  VIRTIO_F_RING_PACKED,
    VIRTIO_F_IOMMU_PLATFORM,     VIRTIO_F_RING_RESET,     VHOST_INVALID_FEATURE_BIT,
};

struct VhostUserBlk : VirtIODevice {
    CharFrontEnd chardev;
    int32_t bootindex = -1;
    // The device's own copy of the configuration. It is filled whole at realize; later only single
    // fields change: the capacity when the back end reports a resize, `wce` when the driver writes
    // it, and `num_queues` whenever the configuration is read. A reconnect does not fetch it
    // again.
    VirtIOBlkConfig blkcfg{};
    uint16_t num_queues = VHOST_USER_BLK_AUTO_NUM_QUEUES;
    uint32_t queue_size = 128;
    uint32_t config_wce = 1;
    VhostDev dev;
    // Created at realize and left alone by vhost_user_blk_disconnect, so a start on a new
    // connection passes the same region to the restarted back end.
    std::unique_ptr<VhostInflight> inflight;
    VhostUserState vhost_user;
    std::unique_ptr<VhostVirtqueue[]> vhost_vqs;
    std::vector<VirtQueue*> virtqs;
    // The feature bits set by properties. It hides the base class member of the same name, so
    // realize has to merge it into that one explicitly.
    uint64_t host_features = 0;
    // Worked out from the features at realize. It bounds each copy between `blkcfg` and the
    // guest-visible configuration, which may be shorter than the whole structure.
    size_t config_size = 0;
    /// A back end is connected and the vhost device is set up.
    bool connected = false;
    /// The vhost device was started by this device.
    bool started_vu = false;
};

inline constexpr ObjectCast<VhostUserBlk> VHOST_USER_BLK{TYPE_VHOST_USER_BLK};

VhostUserBlk* blk_of(VhostDev* dev) {
    // The vhost device is a member of the disk.
    return reinterpret_cast<VhostUserBlk*>(reinterpret_cast<char*>(dev) - offsetof(VhostUserBlk, dev));
}

VirtioBus* bus_of(VhostUserBlk* s) { return static_cast<VirtioBus*>(s->parent_bus); }

void vhost_user_blk_event(VhostUserBlk*, CharEvent event);

int vhost_user_blk_handle_config_change(VhostDev* dev) {
    VhostUserBlk* s = blk_of(dev);
    VirtIOBlkConfig blkcfg{};
    // The back end may only report a resize while it serves the device.
    if (!dev->started) {
        return 0;
    }
    LocalError err;
    const int ret = vhost_dev_get_config(dev, reinterpret_cast<uint8_t*>(&blkcfg), uint32_t(s->config_size), err.out());
    if (ret < 0) {
        err.report();
        return ret;
    }
    // Just the capacity is taken over. The rest of the reply is dropped, so the device's own
    // values, such as its queue count, are not overwritten. An unchanged capacity raises no
    // interrupt in the guest.
    if (blkcfg.capacity != s->blkcfg.capacity) {
        s->blkcfg.capacity = blkcfg.capacity;
        memcpy(s->config.data(), &s->blkcfg, s->config_size);
        virtio_notify_config(s);
    }
    return 0;
}

constexpr VhostDevConfigOps blk_ops{.vhost_dev_config_notifier = vhost_user_blk_handle_config_change};

// Needs a connected and initialised vhost device. Each guard undoes one step, and on an early
// return they run in reverse order: guest notifiers first, then host notifiers. Only a complete
// start dismisses both, after which vhost_user_blk_stop has to do the undoing.
int vhost_user_blk_start(VhostUserBlk* s, Error** errp) {
    VirtioBus* bus = bus_of(s);
    const VirtioBusClass* k = VIRTIO_BUS_GET_CLASS(bus);
    if (!k->set_guest_notifiers) {
        error_set_msg(errp, "binding does not support guest notifiers");
        return -ENOSYS;
    }
    int ret = vhost_dev_enable_notifiers(&s->dev, s);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Error enabling host notifiers");
        return ret;
    }
    ScopeGuard disable_host_notifiers([&] { vhost_dev_disable_notifiers(&s->dev, s); });
    ret = k->set_guest_notifiers(bus->parent, int(s->dev.nvqs), true);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Error binding guest notifier");
        return ret;
    }
    ScopeGuard unbind_guest_notifiers([&] {
        if (s->use_guest_notifier_mask) {
            for (unsigned i = 0; i < s->dev.nvqs; i++) {
                vhost_virtqueue_mask(&s->dev, s, int(i), true);
            }
        }
        k->set_guest_notifiers(bus->parent, int(s->dev.nvqs), false);
    });
    // Copied at each start, because the driver settles its features only after the vhost device
    // was set up.
    s->dev.acked_features = s->guest_features;
    ret = vhost_dev_prepare_inflight(&s->dev, s);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Error setting inflight format");
        return ret;
    }
    // An address that is already set belongs to a region from an earlier start. It is used again,
    // because asking for a new one would lose the record of requests that the previous back end
    // had not finished.
    if (!s->inflight->addr) {
        ret = vhost_dev_get_inflight(&s->dev, uint16_t(s->queue_size), s->inflight.get());
        if (ret < 0) {
            error_set_errno_msg(errp, -ret, "Error getting inflight");
            return ret;
        }
    }
    ret = vhost_dev_set_inflight(&s->dev, s->inflight.get());
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Error setting inflight");
        return ret;
    }
    // With guest-notifier masking the queues start masked; the transport unmasks them.
    if (s->use_guest_notifier_mask) {
        for (unsigned i = 0; i < s->dev.nvqs; i++) {
            vhost_virtqueue_mask(&s->dev, s, int(i), false);
        }
    }
    // One past the last queue: with 4 queues the indices run from 0 to 3 and this is 4.
    s->dev.vq_index_end = int(s->dev.nvqs);
    ret = vhost_dev_start(&s->dev, s, true);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Error starting vhost");
        return ret;
    }
    s->started_vu = true;
    unbind_guest_notifiers.dismiss();
    disable_host_notifiers.dismiss();
    return ret;
}

// Does nothing unless vhost_user_blk_start succeeded before, so both a status change and a
// disconnect may call it, in either order. The flag is cleared before the work, so a second call
// returns at once.
void vhost_user_blk_stop(VhostUserBlk* s) {
    VirtioBus* bus = bus_of(s);
    const VirtioBusClass* k = VIRTIO_BUS_GET_CLASS(bus);
    if (!s->started_vu) {
        return;
    }
    s->started_vu = false;
    if (!k->set_guest_notifiers) {
        return;
    }
    vhost_dev_stop(&s->dev, s, true);
    const int ret = k->set_guest_notifiers(bus->parent, int(s->dev.nvqs), false);
    if (ret < 0) {
        error_report_msg("vhost guest notifier cleanup failed: %d", ret);
        return;
    }
    vhost_dev_disable_notifiers(&s->dev, s);
}

// Devices with `use_started` keep their own flag; for the others the DRIVER_OK bit in the status
// decides.
bool vhost_user_blk_driver_started(VhostUserBlk* s) {
    return s->use_started ? s->started : (s->status & VIRTIO_CONFIG_S_DRIVER_OK);
}

int vhost_user_blk_connect(VhostUserBlk* s, Error** errp) {
    if (s->connected) {
        return 0;
    }
    // Set before the init and left set when a later step fails. In the event path the socket is
    // then dropped, and vhost_user_blk_disconnect cleans up only if it finds this flag true. The
    // realize path clears it itself before each try.
    s->connected = true;
    // The vhost device has been through vhost_dev_cleanup since any earlier connection, so its
    // fields are filled in again each time.
    s->dev.num_queues = s->num_queues;
    s->dev.nvqs = s->num_queues;
    s->dev.vqs = s->vhost_vqs.get();
    s->dev.vq_index = 0;
    s->dev.backend_features = 0;
    vhost_dev_set_config_notifier(&s->dev, &blk_ops);
    s->vhost_user.supports_config = true;
    int ret = vhost_dev_init(&s->dev, &s->vhost_user, VHOST_BACKEND_TYPE_USER, 0, errp);
    if (ret < 0) {
        return ret;
    }
    // Restore the data path of a driver that runs already.
    if (vhost_user_blk_driver_started(s)) {
        ret = vhost_user_blk_start(s, errp);
    }
    return ret;
}

void vhost_user_blk_disconnect(Device* dev) {
    VhostUserBlk* s = VHOST_USER_BLK(dev);
    if (!s->connected) {
        return;
    }
    s->connected = false;
    // Stop comes before cleanup because it still uses the vhost device and its queue count.
    vhost_user_blk_stop(s);
    vhost_dev_cleanup(&s->dev);
    // For the next connection.
    zova_chr_fe_set_handlers(&s->chardev, nullptr, nullptr, {vhost_user_blk_event, s}, nullptr, nullptr, true);
}

void vhost_user_blk_event(VhostUserBlk* s, CharEvent event) {
    LocalError err;
    switch (event) {
    case CHAR_EVENT_OPENED:
        // A failed setup closes the socket, so the back end does not stay attached to a half-built
        // device and can come back with a new connection.
        if (vhost_user_blk_connect(s, err.out()) < 0) {
            err.report();
            zova_chr_fe_disconnect(&s->chardev);
        }
        break;
    // The close may be noticed in the middle of a call that uses the vhost device. Tearing it down
    // later keeps the device in place until that call has returned.
    case CHAR_EVENT_CLOSED: vhost_user_async_close(s, &s->chardev, &s->dev, vhost_user_blk_disconnect); break;
    case CHAR_EVENT_BREAK:
    case CHAR_EVENT_MUX_IN:
    case CHAR_EVENT_MUX_OUT: break;
    }
}

// One attempt of the retry loop in realize. It must leave nothing behind that would upset the next
// attempt, so `connected`, which a failed vhost_user_blk_connect leaves true, is cleared first.
int vhost_user_blk_realize_connect(VhostUserBlk* s, Error** errp) {
    s->connected = false;
    int ret = zova_chr_fe_wait_connected(&s->chardev, errp);
    if (ret < 0) {
        return ret;
    }
    ret = vhost_user_blk_connect(s, errp);
    if (ret < 0) {
        zova_chr_fe_disconnect(&s->chardev);
        return ret;
    }
    assert(s->connected);
    ret = vhost_dev_get_config(&s->dev, reinterpret_cast<uint8_t*>(&s->blkcfg), uint32_t(s->config_size), errp);
    // Unlike the failure above, this one comes after the vhost device was set up, so the device
    // has to be cleaned up as well before the next attempt.
    if (ret < 0) {
        zova_chr_fe_disconnect(&s->chardev);
        vhost_dev_cleanup(&s->dev);
        s->connected = false;
        return ret;
    }
    return 0;
}

void vhost_user_blk_handle_output(VirtIODevice* vdev, VirtQueue*) {
    auto* s = static_cast<VhostUserBlk*>(vdev);
    // Only a device that starts on the first kick gets here with a connected back end.
    if (!vdev->start_on_kick || !s->connected || s->dev.started) {
        return;
    }
    LocalError err;
    if (vhost_user_blk_start(s, err.out()) < 0) {
        error_report_prefixed(err.release(), "vhost-user-blk: vhost start failed: ");
        zova_chr_fe_disconnect(&s->chardev);
        return;
    }
    // Hand the back end what the guest queued before the start.
    for (unsigned i = 0; i < s->dev.nvqs; i++) {
        VirtQueue* kick_vq = virtio_get_queue(s, int(i));
        // A queue without a descriptor address was not set up by the driver. If the guest uses 2
        // of 4 queues, only those 2 are signalled.
        if (!virtio_queue_get_desc_addr(s, int(i))) {
            continue;
        }
        event_notifier_signal(virtio_queue_get_host_notifier(kick_vq));
    }
}

/// Gives back what realize took for the queues and the back end, after a failed realize or at unrealize.
void vhost_user_blk_release(VhostUserBlk* s) {
    s->vhost_vqs.reset();
    s->inflight.reset();
    // Expects `virtqs` to hold `num_queues` entries, so it may run only after realize has added
    // all the queues.
    for (unsigned i = 0; i < s->num_queues; i++) {
        virtio_delete_queue(s->virtqs[i]);
    }
    s->virtqs.clear();
    virtio_cleanup(s);
    vhost_user_cleanup(&s->vhost_user);
}

// The checks come first, while there is nothing to undo. Failures up to and including
// vhost_user_init simply return; once the queues exist, a failure goes through
// vhost_user_blk_release.
void vhost_user_blk_device_realize(VhostUserBlk* s, Error** errp) {
    if (!s->chardev.chr) {
        error_set_msg(errp, "chardev is mandatory");
        return;
    }
    if (s->num_queues == VHOST_USER_BLK_AUTO_NUM_QUEUES) {
        s->num_queues = 1;
    }
    if (!s->num_queues || s->num_queues > VHOST_USER_BLK_MAX_QUEUES) {
        error_set_msg(errp, "invalid number of IO queues");
        return;
    }
    if (!s->queue_size) {
        error_set_msg(errp, "queue size must be non-zero");
        return;
    }
    if (s->queue_size > VIRTQUEUE_MAX_SIZE) {
        error_set_msg(errp, "queue size must not exceed %d", int(VIRTQUEUE_MAX_SIZE));
        return;
    }
    if (!vhost_user_init(&s->vhost_user, &s->chardev, errp)) {
        return;
    }
    // The size depends on the features chosen by properties, so it is computed before virtio_init,
    // which is given it for the configuration space.
    s->config_size = virtio_get_config_size(&virtio_blk_cfg_size_params, s->host_features);
    s->VirtIODevice::host_features |= s->host_features;
    virtio_init(s, VIRTIO_ID_BLOCK, s->config_size);
    s->virtqs.resize(s->num_queues);
    for (unsigned i = 0; i < s->num_queues; i++) {
        s->virtqs[i] = virtio_add_queue(s, int(s->queue_size), vhost_user_blk_handle_output);
    }
    // Both must exist before the first connection: vhost_user_blk_connect hands the queue array to
    // the vhost device and may start the data path, which uses `inflight`.
    s->inflight = std::make_unique<VhostInflight>();
    s->vhost_vqs = std::make_unique<VhostVirtqueue[]>(s->num_queues);

    const int ret = vhost_user_connect_with_retries(REALIZE_CONNECTION_RETRIES, errp, [s](Error** connect_errp) {
        return vhost_user_blk_realize_connect(s, connect_errp);
    });
    if (ret < 0) {
        vhost_user_blk_release(s);
        return;
    }
    // The connection is up: follow its events from now on.
    zova_chr_fe_set_handlers(&s->chardev, nullptr, nullptr, {vhost_user_blk_event, s}, nullptr, nullptr, true);
}

void vhost_user_blk_device_unrealize(VhostUserBlk* s) {
    // The order matters. Status 0 stops a running data path while the back end is still attached;
    // removing the handlers then keeps a socket event from reconnecting a device that is going
    // away. Only after that are the vhost device and the in-flight region given up, and the memory
    // they use is released last.
    virtio_set_status(s, 0);
    zova_chr_fe_set_handlers(&s->chardev, nullptr, nullptr, nullptr, nullptr, nullptr, false);
    vhost_dev_cleanup(&s->dev);
    vhost_dev_free_inflight(s->inflight.get());
    vhost_user_blk_release(s);
}

// Offers a fixed set of disk features, plus multiqueue when there is more than one queue, and lets
// the vhost layer work out the result together with the back end.
uint64_t vhost_user_blk_get_features(VhostUserBlk* s, uint64_t features, Error**) {
    for (unsigned bit : {VIRTIO_BLK_F_SIZE_MAX, VIRTIO_BLK_F_SEG_MAX, VIRTIO_BLK_F_GEOMETRY, VIRTIO_BLK_F_TOPOLOGY,
                         VIRTIO_BLK_F_BLK_SIZE, VIRTIO_BLK_F_WCE, VIRTIO_BLK_F_RO}) {
        features |= uint64_t(1) << bit;
    }
    if (s->num_queues > 1) {
        features |= uint64_t(1) << VIRTIO_BLK_F_MQ;
    }
    return vhost_get_features(&s->dev, user_feature_bits, features);
}

// The queue count is stored in the guest's byte order, since the driver reads these bytes
// directly. The other fields are handed out as cached, without asking the back end.
void vhost_user_blk_update_config(VhostUserBlk* s, uint8_t* config) {
    // Our own queue count, whatever the back end says.
    s->blkcfg.num_queues = virtio_tswap<uint16_t>(s, s->num_queues);
    memcpy(config, &s->blkcfg, s->config_size);
}

void vhost_user_blk_set_config(VhostUserBlk* s, const uint8_t* config) {
    VirtIOBlkConfig blkcfg{};
    // The structure starts zeroed, so fields beyond `config_size` read as 0 and not as stray
    // memory.
    memcpy(&blkcfg, config, s->config_size);
    // Only the write-cache mode can be changed by the driver.
    if (blkcfg.wce == s->blkcfg.wce) {
        return;
    }
    // With the back end gone, the vhost device is cleaned up until a new connection: nothing takes the change.
    if (!s->connected) {
        error_report_msg("set device config space failed");
        return;
    }
    const int ret = vhost_dev_set_config(&s->dev, &blkcfg.wce, offsetof(VirtIOBlkConfig, wce), sizeof(blkcfg.wce),
                                         VHOST_SET_CONFIG_TYPE_MASTER);
    if (ret) {
        error_report_msg("set device config space failed");
        return;
    }
    // Updated only after the back end took the change. Otherwise a second write of the same value
    // would look unchanged above and never be sent.
    s->blkcfg.wce = blkcfg.wce;
}

void vhost_user_blk_set_status(VhostUserBlk* s, uint8_t status) {
    // A paused machine counts as not started: with DRIVER_OK set and `vm_running` false this is
    // false, so a running back end is stopped, and it is started again when the machine resumes.
    const bool should_start = virtio_device_started(s, status) && s->vm_running;
    // Without a back end there is nothing to switch. The status is not lost, because
    // vhost_user_blk_connect checks the driver's state itself.
    if (!s->connected) {
        return;
    }
    if (s->dev.started == should_start) {
        return;
    }
    if (should_start) {
        LocalError err;
        if (vhost_user_blk_start(s, err.out()) < 0) {
            error_report_prefixed(err.release(), "vhost-user-blk: vhost start failed: ");
            zova_chr_fe_disconnect(&s->chardev);
        }
    } else {
        vhost_user_blk_stop(s);
    }
}

// The record of unfinished requests belongs to the driver session that the reset ends, so it is
// not carried into the next one.
void vhost_user_blk_reset(VhostUserBlk* s) { vhost_dev_free_inflight(s->inflight.get()); }

VhostDev* vhost_user_blk_get_vhost(VhostUserBlk* s) { return &s->dev; }

void vhost_user_blk_instance_init(VhostUserBlk* s) {
    bootindex_property_add(s, &s->bootindex, "bootindex", "/disk@0,0", s);
}

constexpr VMStateField vhost_user_blk_fields[] = {VMSTATE_VIRTIO_DEVICE(VhostUserBlk)};
constexpr VMStateDescription vhost_user_blk_vmstate{
    .name = "vhost-user-blk", .version_id = 1, .minimum_version_id = 1, .fields = vhost_user_blk_fields};

constexpr Property vhost_user_blk_properties[] = {
    PROPERTY(VhostUserBlk, chardev, "chardev"),
    PROPERTY(VhostUserBlk, num_queues, "num-queues", VHOST_USER_BLK_AUTO_NUM_QUEUES),
    PROPERTY(VhostUserBlk, queue_size, "queue-size", 128),
    PROPERTY_BIT(VhostUserBlk, host_features, "config-wce", VIRTIO_BLK_F_CONFIG_WCE, true),
    PROPERTY_BIT(VhostUserBlk, host_features, "discard", VIRTIO_BLK_F_DISCARD, true),
    PROPERTY_BIT(VhostUserBlk, host_features, "write-zeroes", VIRTIO_BLK_F_WRITE_ZEROES, true),
};

void vhost_user_blk_class_init(VirtioDeviceClass* vdc) {
    vdc->DeviceClass::vmsd = &vhost_user_blk_vmstate;
    vdc->categories |= DEVICE_CATEGORY_STORAGE;
    device_class_set_props(vdc, vhost_user_blk_properties);
    vdc->realize = hook<vhost_user_blk_device_realize>;
    vdc->unrealize = hook<vhost_user_blk_device_unrealize>;
    vdc->get_config = hook<vhost_user_blk_update_config>;
    vdc->set_config = hook<vhost_user_blk_set_config>;
    vdc->get_features = hook<vhost_user_blk_get_features>;
    vdc->set_status = hook<vhost_user_blk_set_status>;
    vdc->reset = hook<vhost_user_blk_reset>;
    vdc->get_vhost = hook<vhost_user_blk_get_vhost>;
    vdc->queue_reset = vhost_device_queue_reset;
    vdc->queue_enable = vhost_device_queue_enable;
}

const TypeRegistration<VhostUserBlk> vhost_user_blk_type{{
    .name = TYPE_VHOST_USER_BLK,
    .parent = TYPE_VIRTIO_DEVICE,
    .instance_init = hook<vhost_user_blk_instance_init>,
    .class_init = hook<vhost_user_blk_class_init>,
}};

// ---- vhost-user-blk-pci ----

struct VhostUserBlkPCI : VirtioPCI {
    VhostUserBlk vdev;
};

void vhost_user_blk_pci_realize(VirtioPCI* proxy, Error** errp) {
    auto* s = static_cast<VhostUserBlkPCI*>(proxy);
    // Has to happen before the disk is realized, which would turn the unset value into 1. A count
    // given by the user is kept.
    if (s->vdev.num_queues == VHOST_USER_BLK_AUTO_NUM_QUEUES) {
        s->vdev.num_queues = uint16_t(virtio_pci_optimal_num_queues(0));
    }
    // One vector for each queue and one more for configuration changes: 4 queues ask for 5.
    virtio_pci_default_vectors(proxy, s->vdev.num_queues + 1u);
    zdev_realize(&s->vdev, &proxy->bus, errp);
}

constexpr Property vhost_user_blk_pci_properties[] = {
    PROPERTY(VirtioPCI, class_code, "class", 0),
    PROPERTY(VirtioPCI, nvectors, "vectors", DEV_NVECTORS_UNSPECIFIED),
};

void vhost_user_blk_pci_class_init(VirtioPCIClass* k) {
    k->categories |= DEVICE_CATEGORY_STORAGE;
    device_class_set_props(k, vhost_user_blk_pci_properties);
    k->realize = hook<vhost_user_blk_pci_realize>;
    k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    k->device_id = 0x1001;
    k->revision = 0;
    k->class_id = PCI_CLASS_STORAGE_SCSI;
}

void vhost_user_blk_pci_instance_init(VhostUserBlkPCI* s) {
    virtio_instance_init_common(s, &s->vdev, sizeof(s->vdev), TYPE_VHOST_USER_BLK);
    // Makes the disk's boot index settable on the PCI device, which is the object a user creates.
    object_property_add_alias(s, "bootindex", &s->vdev, "bootindex");
}

const TypeFamilyRegistration vhost_user_blk_pci_family{[] {
    virtio_pci_types_register({
        .base_name = "vhost-user-blk-pci-base",
        .generic_name = "vhost-user-blk-pci",
        .transitional_name = "vhost-user-blk-pci-transitional",
        .non_transitional_name = "vhost-user-blk-pci-non-transitional",
        .instance = &instance_layout<VhostUserBlkPCI>,
        .instance_init = hook<vhost_user_blk_pci_instance_init>,
        .class_init = hook<vhost_user_blk_pci_class_init>,
    });
}};

}  // namespace
}  // namespace zova
