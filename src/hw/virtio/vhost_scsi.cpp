// The vhost SCSI adapters: the shared start and stop of the agent with its in-flight region, the kernel
// target's device (the character device, the interface version check and the endpoint) and the vhost-user
// one (a back end behind a character device), with the firmware path of their disks and their PCI proxies.

#include "hw/virtio/vhost_scsi.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/hmp/monitor.h"
#include "base/hmp/monitor_fds.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/format.h"
#include "base/zom/property.h"
#include "host/chardev/char_prop.h"
#include "hw/virtio/vhost_kernel.h"
#include "hw/virtio/vhost_user.h"
#include "hw/virtio/virtio_pci.h"
#include "machine/board/boot_order.h"
#include "machine/device/fw_path.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "machine/runstate/hooks.h"

namespace zova {

namespace {

// Offered only when the agent offers them too.
constexpr int feature_bits[] = {
    VIRTIO_F_NOTIFY_ON_EMPTY, VIRTIO_RING_F_INDIRECT_DESC, VIRTIO_RING_F_EVENT_IDX,
    VIRTIO_SCSI_F_HOTPLUG,    VIRTIO_F_RING_RESET,         VHOST_INVALID_FEATURE_BIT,
};

constexpr char MIGRATION_BLOCKER_TEXT[] =
    "vhost-scsi does not support migration in all cases. When external environment supports it (Orchestrator "
    "migrates target SCSI device state or use shared storage over network), set 'migratable' property to true to "
    "enable migration.";

VirtioBus* bus_of(VirtIODevice* vdev) { return static_cast<VirtioBus*>(vdev->parent_bus); }

// Both conditions have to hold, so a driver that is ready while the machine is paused does not
// start the back end, and one already running is stopped at the next status call.
bool should_start(VirtIODevice* vdev, uint8_t status) {
    return (status & VIRTIO_CONFIG_S_DRIVER_OK) && vdev->vm_running;
}

}  // namespace

// The record starts zeroed and snprintf cuts a name that does not fit, so vhost_wwpn ends in a
// zero byte. Setting and clearing the endpoint both build it here, so they name the same target.
VhostScsiTarget vhost_scsi_target_record(const std::string& wwpn) {
    VhostScsiTarget target{};
    snprintf(target.vhost_wwpn, sizeof(target.vhost_wwpn), "%s", wwpn.c_str());
    return target;
}

// Brings the agent up for either device: the vhost notifiers, the guest notifiers, the in-flight
// region, then the vhost device. It needs a stopped device. On error it has already undone its
// earlier steps, so a failed start must not be followed by vhost_scsi_common_stop.
int vhost_scsi_common_start(VhostScsiCommon* vsc) {
    VirtioBus* bus = bus_of(vsc);
    const VirtioBusClass* k = VIRTIO_BUS_GET_CLASS(bus);
    if (!k->set_guest_notifiers) {
        error_report_msg("binding does not support guest notifiers");
        return -ENOSYS;
    }
    int ret = vhost_dev_enable_notifiers(&vsc->dev, vsc);
    if (ret < 0) {
        return ret;
    }
    ret = k->set_guest_notifiers(bus->parent, int(vsc->dev.nvqs), true);
    if (ret < 0) {
        error_report_msg("Error binding guest notifier");
        vhost_dev_disable_notifiers(&vsc->dev, vsc);
        return ret;
    }
    // Taken afresh at each start, since the guest may have negotiated other features after a
    // reset, and set before the device starts with them.
    vsc->dev.acked_features = vsc->guest_features;
    assert(!vsc->inflight);
    vsc->inflight = std::make_unique<VhostInflight>();
    // Get, set and start form one chain: the first that fails leaves its error in ret and falls
    // through to the shared unwinding below. Reporting uses two flags, one for both in-flight
    // steps and one for the device start, so one kind of failure does not silence the other.
    ret = vhost_dev_get_inflight(&vsc->dev, uint16_t(vsc->conf.virtqueue_size), vsc->inflight.get());
    if (ret < 0) {
        error_report_once_cond(&vsc->dev.start_failure_reported.inflight, "Error get inflight: %d", -ret);
    } else if ((ret = vhost_dev_set_inflight(&vsc->dev, vsc->inflight.get())) < 0) {
        error_report_once_cond(&vsc->dev.start_failure_reported.inflight, "Error set inflight: %d", -ret);
    } else if ((ret = vhost_dev_start(&vsc->dev, vsc, true)) < 0) {
        error_report_once_cond(&vsc->dev.start_failure_reported.device, "Error start vhost dev");
    } else {
        // The transport keeps the notifiers unmasked while the agent signals the guest directly.
        for (unsigned i = 0; i < vsc->dev.nvqs; i++) {
            vhost_virtqueue_mask(&vsc->dev, vsc, vsc->dev.vq_index + int(i), false);
        }
        return 0;
    }
    // Undoes the steps above from last to first. The result of the unbinding is dropped, so ret
    // still carries the error that led here.
    vhost_dev_free_inflight(vsc->inflight.get());
    vsc->inflight.reset();
    k->set_guest_notifiers(bus->parent, int(vsc->dev.nvqs), false);
    vhost_dev_disable_notifiers(&vsc->dev, vsc);
    return ret;
}

// For a start that succeeded. The agent stops first, while the notifiers and the in-flight region
// still exist. The region is then freed and its pointer cleared, which the next start asserts.
void vhost_scsi_common_stop(VhostScsiCommon* vsc) {
    VirtioBus* bus = bus_of(vsc);
    const VirtioBusClass* k = VIRTIO_BUS_GET_CLASS(bus);
    vhost_dev_stop(&vsc->dev, vsc, true);
    if (k->set_guest_notifiers) {
        const int ret = k->set_guest_notifiers(bus->parent, int(vsc->dev.nvqs), false);
        if (ret < 0) {
            error_report_msg("vhost guest notifier cleanup failed: %d", ret);
            abort();
        }
    }
    if (vsc->inflight) {
        vhost_dev_free_inflight(vsc->inflight.get());
        vsc->inflight.reset();
    }
    vhost_dev_disable_notifiers(&vsc->dev, vsc);
}

namespace {

// ---- vhost-scsi-common ----

uint64_t vhost_scsi_common_get_features(VhostScsiCommon* vsc, uint64_t features, Error**) {
    // The bits set by properties such as `t10_pi` are added before the filter, so one that is in
    // feature_bits, such as hotplug, still depends on the agent.
    features |= vsc->host_features;
    // A queue reset must stop that ring in the back end, which the kernel's cannot do alone, whatever it offers.
    if (!vhost_dev_can_reset_ring(&vsc->dev)) {
        features &= ~(uint64_t(1) << VIRTIO_F_RING_RESET);
    }
    return vhost_get_features(&vsc->dev, vsc->feature_bits, features);
}

void vhost_scsi_common_set_config(VhostScsiCommon* vsc, const uint8_t* config) {
    // The guest's bytes are copied into the struct, and the two sizes are converted from guest
    // byte order before comparing. Writing back the values in use changes nothing, and other
    // fields are ignored. A cdb_size of 64 where 32 is in use breaks the device.
    VirtioScsiConfig cfg;
    memcpy(&cfg, config, sizeof(cfg));
    // The agent was told the sizes when it started; it cannot follow a change, and the guest that asks for one
    // breaks its device, not the process.
    if (virtio_tswap(vsc, cfg.sense_size) != vsc->sense_size || virtio_tswap(vsc, cfg.cdb_size) != vsc->cdb_size) {
        virtio_error(vsc, "vhost-scsi does not support changing the sense data and CDB sizes");
    }
}

// Gives the firmware path of a disk behind this adapter. The numbers are in hexadecimal: channel
// 0, target 16, lun 0 and a device named `disk` give `/channel@0/disk@10,0`. The three are set at
// the end of the realize functions.
std::string vhost_scsi_common_get_fw_dev_path(Object* provider, Bus*, Device* dev) {
    auto* vsc = VHOST_SCSI_COMMON(provider);
    return string_printf("/channel@%x/%s@%x,%x", unsigned(vsc->channel), zdev_fw_name(dev), unsigned(vsc->target),
                         unsigned(vsc->lun));
}

// The boot index is added per instance, before realize, and the PCI proxy's alias of the same name
// depends on it being there.
void vhost_scsi_common_instance_init(VhostScsiCommon* vsc) {
    vsc->feature_bits = feature_bits;
    bootindex_property_add(vsc, &vsc->bootindex, "bootindex", {}, vsc);
}

void vhost_scsi_common_class_init(VirtioDeviceClass* vdc) {
    vdc->categories |= DEVICE_CATEGORY_STORAGE;
    vdc->get_features = hook<vhost_scsi_common_get_features>;
    vdc->set_config = hook<vhost_scsi_common_set_config>;
    vdc->queue_reset = vhost_device_queue_reset;
    vdc->queue_enable = vhost_device_queue_enable;
}

/// For the two devices, which are the providers.
void vhost_scsi_common_set_fw_path(VirtioDeviceClass* vdc) {
    // Done from each device's class_init because those types list the interface; the abstract
    // parent registers without it and has no such interface class to fill in.
    FW_PATH_PROVIDER_CLASS(vdc)->get_dev_path = vhost_scsi_common_get_fw_dev_path;
}

const TypeRegistration<VhostScsiCommon> vhost_scsi_common_type{{
    .name = TYPE_VHOST_SCSI_COMMON,
    .parent = TYPE_VIRTIO_SCSI_COMMON,
    .instance_init = hook<vhost_scsi_common_instance_init>,
    .abstract = true,
    .class_init = hook<vhost_scsi_common_class_init>,
}};

/// The queue records of the vhost device over every queue: control, event and the command queues.
void vhost_scsi_setup_queues(VhostScsiCommon* vsc) {
    // Four command queues give nvqs 6. The array belongs to vhost_vqs and dev.vqs only points into
    // it, so this has to come before vhost_dev_init, and the array may go only after the vhost
    // device is done with it.
    vsc->dev.nvqs = vsc->conf.num_queues + 2;
    vsc->vhost_vqs = std::make_unique<VhostVirtqueue[]>(vsc->dev.nvqs);
    vsc->dev.vqs = vsc->vhost_vqs.get();
    vsc->dev.vq_index = 0;
    vsc->dev.backend_features = 0;
}

void vhost_scsi_free_queues(VhostScsiCommon* vsc) {
    vsc->vhost_vqs.reset();
    vsc->dev.vqs = nullptr;
}

// ---- vhost-scsi ----

int vhost_scsi_set_endpoint(VhostScsi* s) {
    const VhostOps* ops = s->dev.vhost_ops;
    VhostScsiTarget target = vhost_scsi_target_record(s->wwpn.value_or(""));
    // Without this operation the device cannot be tied to its target, hence an error, while a
    // missing clear operation is simply skipped.
    return ops->vhost_scsi_set_endpoint ? ops->vhost_scsi_set_endpoint(&s->dev, &target) : -ENOSYS;
}

void vhost_scsi_clear_endpoint(VhostScsi* s) {
    const VhostOps* ops = s->dev.vhost_ops;
    VhostScsiTarget target = vhost_scsi_target_record(s->wwpn.value_or(""));
    if (ops->vhost_scsi_clear_endpoint) {
        ops->vhost_scsi_clear_endpoint(&s->dev, &target);
    }
}

// The version check comes first, when nothing has been set up and a plain return is enough. The
// endpoint comes last, once the common start has brought up the rings. A kernel interface equal to
// or older than the known one is accepted.
int vhost_scsi_start(VhostScsi* s) {
    const VhostOps* ops = s->dev.vhost_ops;
    int abi_version = 0;
    if (!ops->vhost_scsi_get_abi_version) {
        return -ENOSYS;
    }
    int ret = ops->vhost_scsi_get_abi_version(&s->dev, &abi_version);
    if (ret < 0) {
        return ret;
    }
    if (abi_version > VHOST_SCSI_ABI_VERSION) {
        error_report_msg("vhost-scsi: The running tcm_vhost kernel abi_version: %d is greater than vhost_scsi "
                         "userspace supports: %d, please upgrade your version of ZOVA",
                         abi_version, VHOST_SCSI_ABI_VERSION);
        return -ENOSYS;
    }
    ret = vhost_scsi_common_start(s);
    if (ret < 0) {
        return ret;
    }
    ret = vhost_scsi_set_endpoint(s);
    if (ret < 0) {
        error_report_msg("Error setting vhost-scsi endpoint");
        // The common start had succeeded, so it has to be stopped in full; ret keeps the
        // endpoint's error.
        vhost_scsi_common_stop(s);
    }
    return ret;
}

// The reverse of the start: the target is released before the rings are stopped.
void vhost_scsi_stop(VhostScsi* s) {
    vhost_scsi_clear_endpoint(s);
    vhost_scsi_common_stop(s);
}

void vhost_scsi_set_status(VhostScsi* s, uint8_t status) {
    const bool start = should_start(s, status);
    // Acts only on a change, so repeating a status the back end already matches does nothing.
    if (vhost_dev_is_started(&s->dev) == start) {
        return;
    }
    if (start) {
        // A start that fails (rings the guest made unmappable, a kernel that refuses) leaves the back end stopped
        // and the device broken.
        const int ret = vhost_scsi_start(s);
        if (ret < 0) {
            virtio_error(s, "unable to start vhost-scsi: %s", strerror(-ret));
        }
    } else {
        vhost_scsi_stop(s);
    }
}

// Does nothing when no blocker is set, so the failure path of realize may call it for a migratable
// device too. The blocker is unregistered before it is destroyed, while the pointer still
// identifies it.
void vhost_scsi_remove_blocker(VhostScsiCommon* vsc) {
    if (vsc->migration_blocker) {
        run_control_hooks.migration_blocker_remove(vsc->migration_blocker);
        error_destroy(vsc->migration_blocker);
        vsc->migration_blocker = nullptr;
    }
}

// Acquires in order the descriptor, the common SCSI part, the migration blocker, the queue records
// and the vhost device. Each failure path has to release what came before it, so a new step needs
// its undoing in the later ones.
void vhost_scsi_realize(VhostScsi* s, Error** errp) {
    if (!s->wwpn) {
        error_set_msg(errp, "vhost-scsi: missing wwpn");
        return;
    }
    int vhostfd;
    if (s->vhostfd) {
        LocalError err;
        vhostfd = monitor_fd_param(monitor_cur(), s->vhostfd->c_str(), err.out());
        if (vhostfd == -1) {
            error_forward_prefixed(errp, err.release(), "vhost-scsi: unable to parse vhostfd: ");
            return;
        }
    } else {
        vhostfd = vhost_kernel_syscalls.open("/dev/vhost-scsi", O_RDWR | O_CLOEXEC);
        if (vhostfd < 0) {
            error_set_msg(errp, "vhost-scsi: open vhost char device failed: %s", strerror(errno));
            return;
        }
    }
    LocalError err;
    virtio_scsi_common_realize(s, vhost_device_no_output, vhost_device_no_output, vhost_device_no_output, err.out());
    if (err) {
        err.forward(errp);
        // Until vhost_dev_init takes it, the descriptor is this function's to close, also when it
        // came through the `vhostfd` property.
        vhost_kernel_syscalls.close(vhostfd);
        return;
    }
    if (!s->migratable) {
        error_set_msg(&s->migration_blocker, "%s", MIGRATION_BLOCKER_TEXT);
        if (run_control_hooks.migration_blocker_add(s->migration_blocker, errp) < 0) {
            // The blocker was refused and so is not registered: it is destroyed directly, not
            // through vhost_scsi_remove_blocker.
            error_destroy(s->migration_blocker);
            s->migration_blocker = nullptr;
            virtio_scsi_common_unrealize(s);
            vhost_kernel_syscalls.close(vhostfd);
            return;
        }
    }
    vhost_scsi_setup_queues(s);
    // From here on the vhost device owns the descriptor.
    if (vhost_dev_init(&s->dev, reinterpret_cast<void*>(intptr_t(vhostfd)), VHOST_BACKEND_TYPE_KERNEL, 0, errp) < 0) {
        vhost_scsi_free_queues(s);
        vhost_scsi_remove_blocker(s);
        virtio_scsi_common_unrealize(s);
        return;
    }
    // These form the address in the firmware path: with boot_tpgt 1 the disk is at target 1, lun 0
    // on channel 0.
    s->channel = 0;
    s->lun = 0;
    s->target = int(s->boot_tpgt);
}

void vhost_scsi_unrealize(VhostScsi* s) {
    if (!s->migratable) {
        vhost_scsi_remove_blocker(s);
    }
    // Status 0 lacks DRIVER_OK, so it stops a back end that is still running. Only then is the
    // vhost device cleaned up, and the queue records it points to are freed after that.
    vhost_scsi_set_status(s, 0);
    vhost_dev_cleanup(&s->dev);
    vhost_scsi_free_queues(s);
    virtio_scsi_common_unrealize(s);
}

VhostDev* vhost_scsi_get_vhost(VhostScsiCommon* s) { return &s->dev; }

int vhost_scsi_pre_save(VhostScsi* s) {
    // The machine is stopped before its devices are saved, and the agent with it.
    assert(!vhost_dev_is_started(&s->dev));
    return 0;
}

constexpr VMStateField vhost_scsi_fields[] = {VMSTATE_VIRTIO_DEVICE(VhostScsi)};
// Holds the virtio device state alone. The name and versions are matched when a state is loaded,
// so changing them cuts off states saved before.
constexpr VMStateDescription vhost_scsi_vmstate{
    .name = "virtio-vhost_scsi",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_save = hook<vhost_scsi_pre_save>,
    .fields = vhost_scsi_fields,
};

// An automatic num_queues is replaced by the PCI proxy before the device is realized. With
// `migratable` at its default, realize adds the migration blocker.
constexpr Property vhost_scsi_properties[] = {
    PROPERTY(VhostScsi, vhostfd, "vhostfd"),
    PROPERTY(VhostScsi, wwpn, "wwpn"),
    PROPERTY(VhostScsi, boot_tpgt, "boot_tpgt", 0),
    PROPERTY(VhostScsi, conf.num_queues, "num_queues", VIRTIO_SCSI_AUTO_NUM_QUEUES),
    PROPERTY(VhostScsi, conf.virtqueue_size, "virtqueue_size", 128),
    PROPERTY(VhostScsi, conf.seg_max_adjust, "seg_max_adjust", true),
    PROPERTY(VhostScsi, conf.max_sectors, "max_sectors", 0xFFFF),
    PROPERTY(VhostScsi, conf.cmd_per_lun, "cmd_per_lun", 128),
    PROPERTY_BIT(VhostScsi, host_features, "t10_pi", VIRTIO_SCSI_F_T10_PI, false),
    PROPERTY(VhostScsi, migratable, "migratable", false),
};

void vhost_scsi_class_init(VirtioDeviceClass* vdc) {
    vdc->DeviceClass::vmsd = &vhost_scsi_vmstate;
    device_class_set_props(vdc, vhost_scsi_properties);
    vdc->realize = hook<vhost_scsi_realize>;
    vdc->unrealize = hook<vhost_scsi_unrealize>;
    vdc->set_status = hook<vhost_scsi_set_status>;
    vdc->get_vhost = hook<vhost_scsi_get_vhost>;
    vhost_scsi_common_set_fw_path(vdc);
}

const TypeRegistration<VhostScsi> vhost_scsi_type{{
    .name = TYPE_VHOST_SCSI,
    .parent = TYPE_VHOST_SCSI_COMMON,
    .class_init = hook<vhost_scsi_class_init>,
    .interfaces = {TYPE_FW_PATH_PROVIDER},
}};

// ---- vhost-user-scsi ----

void vhost_user_scsi_set_status(VhostUserScsi* s, uint8_t status) {
    // Works as for the kernel target, but with no endpoint or version check, so the common start
    // and stop serve directly.
    const bool start = should_start(s, status);
    if (vhost_dev_is_started(&s->dev) == start) {
        return;
    }
    if (start) {
        // A back end that went away or refused leaves the device stopped and broken.
        const int ret = vhost_scsi_common_start(s);
        if (ret < 0) {
            virtio_error(s, "unable to start vhost-user-scsi: %s", strerror(-ret));
        }
    } else {
        vhost_scsi_common_stop(s);
    }
}

void vhost_user_scsi_reset(VhostUserScsi* s) {
    // Only a back end that said it can reset the device is asked to.
    if (!(s->dev.protocol_features & (uint64_t(1) << VHOST_USER_PROTOCOL_F_RESET_DEVICE))) {
        return;
    }
    // The table and the operation are each optional; without them the reset is left out and no
    // error is raised.
    if (s->dev.vhost_ops && s->dev.vhost_ops->vhost_reset_device) {
        s->dev.vhost_ops->vhost_reset_device(&s->dev);
    }
}

// vhost_user_init comes before vhost_dev_init, which is given the vhost_user state to work
// through. No migration blocker is added here, unlike for the kernel target.
void vhost_user_scsi_realize(VhostUserScsi* s, Error** errp) {
    if (!s->chardev.chr) {
        error_set_msg(errp, "vhost-user-scsi: missing chardev");
        return;
    }
    LocalError err;
    virtio_scsi_common_realize(s, vhost_device_no_output, vhost_device_no_output, vhost_device_no_output, err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    if (!vhost_user_init(&s->vhost_user, &s->chardev, errp)) {
        virtio_scsi_common_unrealize(s);
        return;
    }
    vhost_scsi_setup_queues(s);
    if (vhost_dev_init(&s->dev, &s->vhost_user, VHOST_BACKEND_TYPE_USER, 0, errp) < 0) {
        vhost_user_cleanup(&s->vhost_user);
        vhost_scsi_free_queues(s);
        virtio_scsi_common_unrealize(s);
        return;
    }
    s->channel = 0;
    s->lun = 0;
    s->target = int(s->boot_tpgt);
}

// Status 0 stops a running back end first. The vhost_user state is cleaned up last because the
// vhost device was built on it.
void vhost_user_scsi_unrealize(VhostUserScsi* s) {
    vhost_user_scsi_set_status(s, 0);
    vhost_dev_cleanup(&s->dev);
    vhost_scsi_free_queues(s);
    virtio_scsi_common_unrealize(s);
    vhost_user_cleanup(&s->vhost_user);
}

void vhost_user_scsi_instance_init(VhostUserScsi* s) {
    // There is no property for it: the segment limit is the fixed one.
    s->conf.seg_max_adjust = false;
}

constexpr VMStateField vhost_user_scsi_fields[] = {VMSTATE_VIRTIO_DEVICE(VhostUserScsi)};
constexpr VMStateDescription vhost_user_scsi_vmstate{
    .name = "virtio-scsi", .version_id = 1, .minimum_version_id = 1, .fields = vhost_user_scsi_fields};

// `hotplug` is on by default but is also in feature_bits, so the guest sees it only if the back
// end offers it too.
constexpr Property vhost_user_scsi_properties[] = {
    PROPERTY(VhostUserScsi, chardev, "chardev"),
    PROPERTY(VhostUserScsi, boot_tpgt, "boot_tpgt", 0),
    PROPERTY(VhostUserScsi, conf.num_queues, "num_queues", VIRTIO_SCSI_AUTO_NUM_QUEUES),
    PROPERTY(VhostUserScsi, conf.virtqueue_size, "virtqueue_size", 128),
    PROPERTY(VhostUserScsi, conf.max_sectors, "max_sectors", 0xFFFF),
    PROPERTY(VhostUserScsi, conf.cmd_per_lun, "cmd_per_lun", 128),
    PROPERTY_BIT(VhostUserScsi, host_features, "hotplug", VIRTIO_SCSI_F_HOTPLUG, true),
    PROPERTY_BIT(VhostUserScsi, host_features, "param_change", VIRTIO_SCSI_F_CHANGE, true),
    PROPERTY_BIT(VhostUserScsi, host_features, "t10_pi", VIRTIO_SCSI_F_T10_PI, false),
};

void vhost_user_scsi_class_init(VirtioDeviceClass* vdc) {
    vdc->DeviceClass::vmsd = &vhost_user_scsi_vmstate;
    device_class_set_props(vdc, vhost_user_scsi_properties);
    vdc->realize = hook<vhost_user_scsi_realize>;
    vdc->unrealize = hook<vhost_user_scsi_unrealize>;
    vdc->set_status = hook<vhost_user_scsi_set_status>;
    vdc->reset = hook<vhost_user_scsi_reset>;
    vdc->get_vhost = hook<vhost_scsi_get_vhost>;
    vhost_scsi_common_set_fw_path(vdc);
}

const TypeRegistration<VhostUserScsi> vhost_user_scsi_type{{
    .name = TYPE_VHOST_USER_SCSI,
    .parent = TYPE_VHOST_SCSI_COMMON,
    .instance_init = hook<vhost_user_scsi_instance_init>,
    .class_init = hook<vhost_user_scsi_class_init>,
    .interfaces = {TYPE_FW_PATH_PROVIDER},
}};

// ---- The PCI proxies ----

template <class Inner>
struct VhostScsiPCI : VirtioPCI {
    // Part of the proxy's own memory, so the two live and die together.
    Inner vdev;
};

// Settles the queue count, then the vectors that depend on it, then realizes the inner device,
// which sizes its queue records from that count. Four command queues ask for 7 vectors.
template <class Inner>
void vhost_scsi_pci_realize(VirtioPCI* proxy, Error** errp) {
    auto* s = static_cast<VhostScsiPCI<Inner>*>(proxy);
    VirtioScsiConf& conf = s->vdev.conf;
    if (conf.num_queues == VIRTIO_SCSI_AUTO_NUM_QUEUES) {
        conf.num_queues = virtio_pci_optimal_num_queues(2);
    }
    // A vector for each command queue, and one for the control and event queues and the configuration.
    virtio_pci_default_vectors(proxy, conf.num_queues + 3);
    zdev_realize(&s->vdev, &proxy->bus, errp);
}

constexpr Property vhost_scsi_pci_properties[] = {
    PROPERTY(VirtioPCI, nvectors, "vectors", DEV_NVECTORS_UNSPECIFIED),
};

// Both families get the same IDs and class here, so the guest sees the same kind of PCI device
// whether the kernel or a vhost-user process serves it.
template <class Inner>
void vhost_scsi_pci_class_init(VirtioPCIClass* k) {
    k->categories |= DEVICE_CATEGORY_STORAGE;
    device_class_set_props(k, vhost_scsi_pci_properties);
    k->realize = hook<vhost_scsi_pci_realize<Inner>>;
    k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    k->device_id = 0x1004;
    k->revision = 0;
    k->class_id = PCI_CLASS_STORAGE_SCSI;
}

// The inner device is initialised first: only then does it have the `bootindex` that the proxy's
// alias forwards to. The type and its name are separate template arguments and have to match.
template <class Inner, const char* type_name>
void vhost_scsi_pci_instance_init(VhostScsiPCI<Inner>* s) {
    virtio_instance_init_common(s, &s->vdev, sizeof(s->vdev), type_name);
    object_property_add_alias(s, "bootindex", &s->vdev, "bootindex");
}

const TypeFamilyRegistration vhost_scsi_pci_families{[] {
    // Each call registers one family, whose names share a layout and a pair of hooks; the two
    // families differ only in the inner device.
    virtio_pci_types_register({
        .base_name = "vhost-scsi-pci-base",
        .generic_name = "vhost-scsi-pci",
        .transitional_name = "vhost-scsi-pci-transitional",
        .non_transitional_name = "vhost-scsi-pci-non-transitional",
        .instance = &instance_layout<VhostScsiPCI<VhostScsi>>,
        .instance_init = hook<vhost_scsi_pci_instance_init<VhostScsi, TYPE_VHOST_SCSI>>,
        .class_init = hook<vhost_scsi_pci_class_init<VhostScsi>>,
    });
    virtio_pci_types_register({
        .base_name = "vhost-user-scsi-pci-base",
        .generic_name = "vhost-user-scsi-pci",
        .transitional_name = "vhost-user-scsi-pci-transitional",
        .non_transitional_name = "vhost-user-scsi-pci-non-transitional",
        .instance = &instance_layout<VhostScsiPCI<VhostUserScsi>>,
        .instance_init = hook<vhost_scsi_pci_instance_init<VhostUserScsi, TYPE_VHOST_USER_SCSI>>,
        .class_init = hook<vhost_scsi_pci_class_init<VhostUserScsi>>,
    });
}};

}  // namespace
}  // namespace zova
