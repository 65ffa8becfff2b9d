// The vhost-user back-end object: the socket connection and the vhost device of a virtio device whose queues
// an outside process serves.

#include "hw/virtio/vhost_user_backend.h"

#include <cassert>

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/zom/property.h"
#include "host/chardev/char.h"
#include "hw/virtio/virtio.h"

namespace zova {
namespace {

// Ties one vhost-user connection to one virtio device and takes that link apart again.
// vhost_user_backend_dev_init turns the stored chardev id into a connected vhost device and
// records the virtio device in `vdev`, which start and cleanup test before they act. Start and
// stop bracket the time in which the back end runs the queues, and `started` keeps a repeated call
// from doing the work twice. Cleanup needs a stopped device and also runs at finalize.
const VirtioBusClass* backend_bus_class(VirtIODevice* vdev) {
    return VIRTIO_BUS_GET_CLASS(static_cast<VirtioBus*>(vdev->parent_bus));
}

Device* backend_transport(VirtIODevice* vdev) { return static_cast<VirtioBus*>(vdev->parent_bus)->parent; }

std::string vhost_user_backend_get_chardev(VhostUserBackend* b, Error**) { return b->chr_name; }

// The id is looked up only in vhost_user_backend_dev_init, so a change while `vdev` is set could
// not move the open connection and is refused. Once cleanup has cleared `vdev`, the id can be set
// again.
void vhost_user_backend_set_chardev(VhostUserBackend* b, const std::string& value, Error** errp) {
    if (b->vdev) {
        error_set_msg(errp, "Property 'chardev' can no longer be set");
        return;
    }
    b->chr_name = value;
}

void vhost_user_backend_finalize(VhostUserBackend* b) {
    vhost_user_backend_dev_cleanup(b);
    zova_chr_fe_deinit(&b->chr, false);
}

void vhost_user_backend_class_init(ObjectClass* klass) {
    object_class_property_add_str(klass, "chardev", hook<vhost_user_backend_get_chardev>,
                                  hook<vhost_user_backend_set_chardev>);
}

const TypeRegistration<VhostUserBackend> vhost_user_backend_type{{
    .name = TYPE_VHOST_USER_BACKEND,
    .parent = TYPE_OBJECT,
    .instance_finalize = hook<vhost_user_backend_finalize>,
    .class_init = hook<vhost_user_backend_class_init>,
}};

}  // namespace

int vhost_user_backend_dev_init(VhostUserBackend* b, VirtIODevice* vdev, unsigned nvqs, Error** errp) {
    if (b->chr_name.empty()) {
        error_set_msg(errp, "missing chardev");
        return -1;
    }
    Chardev* chr = zova_chr_find(b->chr_name);
    if (!chr) {
        error_set_msg(errp, "Chardev '%s' not found", b->chr_name.c_str());
        return -1;
    }
    if (!zova_chr_fe_init(&b->chr, chr, errp)) {
        return -1;
    }
    if (!vhost_user_init(&b->vhost_user, &b->chr, errp)) {
        zova_chr_fe_deinit(&b->chr, false);
        return -1;
    }
    b->vqs = std::make_unique<VhostVirtqueue[]>(nvqs);
    b->dev.nvqs = nvqs;
    b->dev.vqs = b->vqs.get();
    b->dev.vq_index = 0;
    if (vhost_dev_init(&b->dev, &b->vhost_user, VHOST_BACKEND_TYPE_USER, 0, errp) < 0) {
        vhost_user_cleanup(&b->vhost_user);
        zova_chr_fe_deinit(&b->chr, false);
        return -1;
    }
    // Set last, as the mark of a complete init: each failure above returns without setting it, so
    // cleanup then has nothing to undo and `chardev` stays changeable.
    b->vdev = vdev;
    return 0;
}

void vhost_user_backend_dev_cleanup(VhostUserBackend* b) {
    if (!b->vdev) {
        return;
    }
    assert(!b->started);
    // The vhost device goes first because `dev.vqs` points into the array that `vqs` owns; the
    // connection state and the character front end it was built on follow.
    vhost_dev_cleanup(&b->dev);
    b->dev.nvqs = 0;
    b->dev.vqs = nullptr;
    b->vqs.reset();
    vhost_user_cleanup(&b->vhost_user);
    zova_chr_fe_deinit(&b->chr, false);
    b->vdev = nullptr;
}

// Host notifiers, guest notifiers and the device are brought up in that order. A failing step
// undoes the earlier ones in reverse and leaves `started` false, so a later call can try again.
// Nothing is returned: a caller that has to know the outcome reads `started`.
void vhost_user_backend_start(VhostUserBackend* b) {
    if (b->started || !b->vdev) {
        return;
    }
    VirtIODevice* vdev = b->vdev;
    const VirtioBusClass* k = backend_bus_class(vdev);
    if (!k->set_guest_notifiers) {
        error_report_msg("binding does not support guest notifiers");
        return;
    }
    int ret = vhost_dev_enable_notifiers(&b->dev, vdev);
    if (ret < 0) {
        error_report_msg("Error enabling host notifiers: %d", -ret);
        return;
    }
    ret = k->set_guest_notifiers(backend_transport(vdev), int(b->dev.nvqs), true);
    if (ret < 0) {
        error_report_msg("Error binding guest notifier: %d", -ret);
        vhost_dev_disable_notifiers(&b->dev, vdev);
        return;
    }
    b->dev.acked_features = vdev->guest_features;
    // Unmasked before the back end runs: a completion in between would signal a notifier nobody reads.
    for (unsigned i = 0; i < b->dev.nvqs; i++) {
        vhost_virtqueue_mask(&b->dev, vdev, b->dev.vq_index + int(i), false);
    }
    ret = vhost_dev_start(&b->dev, vdev, true);
    if (ret < 0) {
        error_report_once_cond(&b->dev.start_failure_reported.device, "Error start vhost dev");
        k->set_guest_notifiers(backend_transport(vdev), int(b->dev.nvqs), false);
        vhost_dev_disable_notifiers(&b->dev, vdev);
        return;
    }
    b->started = true;
}

// Undoes start in reverse, with the device stopped before its notifiers go. A failed unbind of the
// guest notifiers is only reported; the host notifiers are still disabled and `started` is still
// cleared.
void vhost_user_backend_stop(VhostUserBackend* b) {
    if (!b->started) {
        return;
    }
    VirtIODevice* vdev = b->vdev;
    const VirtioBusClass* k = backend_bus_class(vdev);
    vhost_dev_stop(&b->dev, vdev, true);
    if (k->set_guest_notifiers) {
        const int ret = k->set_guest_notifiers(backend_transport(vdev), int(b->dev.nvqs), false);
        if (ret < 0) {
            error_report_msg("vhost guest notifier cleanup failed: %d", ret);
        }
    }
    vhost_dev_disable_notifiers(&b->dev, vdev);
    b->started = false;
}

}  // namespace zova
