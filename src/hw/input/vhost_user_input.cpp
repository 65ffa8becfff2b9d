// "vhost-user-input": a virtio input device whose queues and configuration an outside process serves over
// vhost-user. This side creates the queues, hands them over while the driver is active and forwards every
// configuration access.

#include <cstring>
#include <utility>

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/property.h"
#include "host/vhost/vhost_user_protocol.h"
#include "hw/input/virtio_input.h"
#include "hw/virtio/vhost_user_backend.h"

namespace zova {
namespace {

// Runs a virtio input device whose parent class owns the queues and the active flag, while the
// configuration lives behind the vhost link. Instance init creates the back-end object, and
// realize ties it to the device before the parent adds the queues. After that, the parent's status
// and reset handling drives start and stop through the change_active hook, and guest configuration
// accesses bypass the parent's record list. A configuration change announced by the back end is
// refused with -1 and reported under a per-device flag.
int vhost_input_config_change(VhostDev* dev) {
    VHostUserInput* vhi = VHOST_USER_INPUT(vhost_user_backend_of(dev)->vdev);
    error_report_once_cond(&vhi->config_change_reported, "vhost-user-input: unhandled backend config change");
    return -1;
}

constexpr VhostDevConfigOps config_ops{.vhost_dev_config_notifier = vhost_input_config_change};

// The parent updates active before calling this, so the flag already holds the new state.
void vhost_input_change_active(VirtIOInput* vinput) {
    VHostUserInput* vhi = VHOST_USER_INPUT(vinput);
    if (vinput->active) {
        vhost_user_backend_start(vhi->vhost);
    } else {
        vhost_user_backend_stop(vhi->vhost);
    }
}

// The back end keeps the records; nothing is cached here.
void vhost_input_get_config(VHostUserInput* vhi, uint8_t* config_data) {
    // Cleared first, so that a failed request does not leave the buffer's earlier bytes for the
    // guest.
    memset(config_data, 0, vhi->cfg_size);
    LocalError err;
    if (vhost_dev_get_config(&vhi->vhost->dev, config_data, vhi->cfg_size, err.out()) < 0) {
        // Guests may read repeatedly: of three failures in a row only the first is printed, and a
        // success arms the report again.
        if (!std::exchange(vhi->config_failure_reported, true)) {
            error_report_and_free(err.release());
        }
        return;
    }
    vhi->config_failure_reported = false;
}

void vhost_input_set_config(VHostUserInput* vhi, const uint8_t* config_data) {
    const int ret = vhost_dev_set_config(&vhi->vhost->dev, config_data, 0, sizeof(virtio_input_config),
                                         VHOST_SET_CONFIG_TYPE_MASTER);
    if (ret) {
        error_report_msg("vhost-user-input: set device config space failed");
        return;
    }
    // Reached only once the back end has accepted the write; a refused one raises no configuration
    // interrupt.
    virtio_notify_config(vhi);
}

VhostDev* vhost_input_get_vhost(VHostUserInput* vhi) { return &vhi->vhost->dev; }

void vhost_input_realize(VHostUserInput* vhi, Error** errp) {
    vhost_dev_set_config_notifier(&vhi->vhost->dev, &config_ops);
    // Payload size only: the parent's realize adds the header afterwards, giving the whole record,
    // 128 + 8 = 136 bytes in the standard layout.
    vhi->cfg_size = sizeof(virtio_input_config::u);
    // The 2 matches the event and status queues the parent adds next; an error set here makes it
    // return before adding them.
    vhost_user_backend_dev_init(vhi->vhost, vhi, 2, errp);
}

// The queues go with the device, so the back end lets go of them first.
void vhost_input_unrealize(VHostUserInput* vhi) { vhost_user_backend_stop(vhi->vhost); }

void vhost_input_init(VHostUserInput* vhi) {
    // The reference taken here is held until finalize drops it.
    vhi->vhost = VHOST_USER_BACKEND(object_new(TYPE_VHOST_USER_BACKEND));
    object_property_add_alias(vhi, "chardev", vhi->vhost, "chardev");
}

void vhost_input_finalize(VHostUserInput* vhi) { object_unref(vhi->vhost); }

constexpr VMStateDescription vhost_input_vmstate{.name = "vhost-user-input", .unmigratable = true};

void vhost_input_class_init(ObjectClass* klass) {
    VirtIOInputClass* vic = VIRTIO_INPUT_CLASS(klass);
    VirtioDeviceClass* vdc = vic;
    vic->DeviceClass::vmsd = &vhost_input_vmstate;
    vdc->get_config = hook<vhost_input_get_config>;
    vdc->set_config = hook<vhost_input_set_config>;
    vdc->get_vhost = hook<vhost_input_get_vhost>;
    vdc->queue_reset = vhost_device_queue_reset;
    vdc->queue_enable = vhost_device_queue_enable;
    vic->realize = hook<vhost_input_realize>;
    vic->unrealize = hook<vhost_input_unrealize>;
    vic->change_active = vhost_input_change_active;
}

const TypeRegistration<VHostUserInput> vhost_user_input_type{{
    .name = TYPE_VHOST_USER_INPUT,
    .parent = TYPE_VIRTIO_INPUT,
    .instance_init = hook<vhost_input_init>,
    .instance_finalize = hook<vhost_input_finalize>,
    .class_init = hook<vhost_input_class_init>,
}};

}  // namespace
}  // namespace zova
