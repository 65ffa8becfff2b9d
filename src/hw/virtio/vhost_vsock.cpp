// The virtio socket devices: the guest reaches the host by context id and port, with the queues served by the
// host kernel's vhost-vsock ("vhost-vsock-device") or by a vhost-user back end ("vhost-user-vsock-device").
// Both share the queues, the vhost device, start and stop, and the transport reset after a migration.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/hmp/monitor.h"
#include "base/hmp/monitor_fds.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "base/util/iovec.h"
#include "base/util/scope_guard.h"
#include "base/zom/property.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_prop.h"
#include "hw/virtio/vhost.h"
#include "hw/virtio/vhost_kernel.h"
#include "hw/virtio/vhost_user.h"
#include "hw/virtio/virtio.h"
#include "hw/virtio/virtio_pci.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "schema/common.h"

namespace zova {
namespace {

// Puts a virtio socket device in front of a vhost back end that serves the receive and transmit
// queues, while the event queue is worked here, to tell the guest of a transport reset. Realize
// creates the queues and then sets up the back end; later, set_status compares the wanted state
// with vhost_dev.started and runs the common start or stop when they differ. The kernel variant
// adds a context id and a running switch, the vhost-user variant a cached configuration and a bar
// on migration. The PCI proxies embed one such device each and realize it on their own bus.
constexpr uint16_t VIRTIO_ID_VSOCK = 19;
constexpr size_t VSOCK_CONFIG_SIZE = 8;
constexpr int VSOCK_QUEUE_SIZE = 128;
constexpr unsigned VIRTIO_VSOCK_F_SEQPACKET = 1;
constexpr uint32_t VIRTIO_VSOCK_EVENT_TRANSPORT_RESET = 0;

// The features the back end has a say in: a listed bit that it lacks is taken out of the offer.
// Each list must end with VHOST_INVALID_FEATURE_BIT, which stops the walk.
constexpr int common_feature_bits[] = {VIRTIO_VSOCK_F_SEQPACKET, VIRTIO_F_RING_RESET, VHOST_INVALID_FEATURE_BIT};
constexpr int user_feature_bits[] = {VIRTIO_F_VERSION_1, VIRTIO_RING_F_INDIRECT_DESC, VIRTIO_RING_F_EVENT_IDX,
                                     VIRTIO_F_NOTIFY_ON_EMPTY, VHOST_INVALID_FEATURE_BIT};

// State that the common functions work on, as the base of both variants. There are two vhost_vqs
// for three queues, because the event queue is not handed to vhost.
struct VhostVsockCommon : VirtIODevice {
    VhostDev vhost_dev;
    VhostVirtqueue vhost_vqs[2];
    VirtQueue* recv_vq = nullptr;
    VirtQueue* trans_vq = nullptr;
    VirtQueue* event_vq = nullptr;
    // Held from a load until the transport reset event it leads to is sent.
    std::unique_ptr<Timer> post_load_timer;
    // Auto offers seqpacket if the back end has it, on makes its absence an error, and off does
    // not ask for it.
    OnOffAuto seqpacket = OnOffAuto::ON_OFF_AUTO_AUTO;
    /// Why the back end could not start has been told of: the guest tries again at each start of its driver, so
    /// each reason is told of once until a start succeeds.
    struct {
        bool notifiers = false;
        bool host_notifiers = false;
        bool guest_notifiers = false;
        bool start = false;
        bool running = false;
    } start_failure_reported;
};

struct VhostVsock : VhostVsockCommon {
    uint64_t guest_cid = 0;
    std::optional<std::string> vhostfd;
};

struct VhostUserVsock : VhostVsockCommon {
    CharFrontEnd chardev;
    VhostUserState vhost_user;
    // The configuration as last read from the back end; guest reads are served from here without
    // asking it again.
    uint8_t vsockcfg[VSOCK_CONFIG_SIZE] = {};
};

[[maybe_unused]] inline constexpr ObjectCast<VhostVsockCommon> VHOST_VSOCK_COMMON{"vhost-vsock-common"};
[[maybe_unused]] inline constexpr ObjectCast<VhostVsock> VHOST_VSOCK{"vhost-vsock-device"};
[[maybe_unused]] inline constexpr ObjectCast<VhostUserVsock> VHOST_USER_VSOCK{"vhost-user-vsock-device"};

const VirtioBusClass* bus_class(VirtIODevice* vdev) {
    return VIRTIO_BUS_GET_CLASS(static_cast<VirtioBus*>(vdev->parent_bus));
}
Device* transport(VirtIODevice* vdev) { return static_cast<VirtioBus*>(vdev->parent_bus)->parent; }

// A ready driver is not enough: while the machine is stopped the back end has to be stopped too,
// which saving relies on.
bool vhost_vsock_should_start(VirtIODevice* vdev, uint8_t status) {
    return vdev->vm_running && virtio_device_started(vdev, status);
}

// Enables the host notifiers, binds the guest notifiers, unmasks the queues and then starts the
// vhost device. A failing step undoes the earlier ones through the guards, which run in reverse
// order of their declaration: guest notifiers first, host notifiers last. On success both are
// dismissed, and undoing is left to the stop.
int vhost_vsock_common_start(VhostVsockCommon* vvc) {
    const VirtioBusClass* k = bus_class(vvc);
    if (!k->set_guest_notifiers) {
        error_report_once_cond(&vvc->start_failure_reported.notifiers, "binding does not support guest notifiers");
        return -ENOSYS;
    }
    int ret = vhost_dev_enable_notifiers(&vvc->vhost_dev, vvc);
    if (ret < 0) {
        error_report_once_cond(&vvc->start_failure_reported.host_notifiers, "Error enabling host notifiers: %d", -ret);
        return ret;
    }
    ScopeGuard disable_host_notifiers([&] { vhost_dev_disable_notifiers(&vvc->vhost_dev, vvc); });
    ret = k->set_guest_notifiers(transport(vvc), int(vvc->vhost_dev.nvqs), true);
    if (ret < 0) {
        error_report_once_cond(&vvc->start_failure_reported.guest_notifiers, "Error binding guest notifier: %d", -ret);
        return ret;
    }
    ScopeGuard unbind_guest_notifiers([&] { k->set_guest_notifiers(transport(vvc), int(vvc->vhost_dev.nvqs), false); });
    // The back end must work with what the guest's driver accepted, so this is set before
    // vhost_dev_start.
    vvc->vhost_dev.acked_features = vvc->guest_features;
    // Unmasked before the back end runs: a completion in between would signal a notifier nobody reads.
    for (unsigned i = 0; i < vvc->vhost_dev.nvqs; i++) {
        vhost_virtqueue_mask(&vvc->vhost_dev, vvc, int(i), false);
    }
    ret = vhost_dev_start(&vvc->vhost_dev, vvc, true);
    if (ret < 0) {
        error_report_once_cond(&vvc->start_failure_reported.start, "Error starting vhost: %d", -ret);
        return ret;
    }
    unbind_guest_notifiers.dismiss();
    disable_host_notifiers.dismiss();
    return 0;
}

// Goes backwards through the start: the back end stops first, so that it no longer signals when
// the guest notifiers are unbound, and the host notifiers go last.
void vhost_vsock_common_stop(VhostVsockCommon* vvc) {
    const VirtioBusClass* k = bus_class(vvc);
    if (!k->set_guest_notifiers) {
        return;
    }
    vhost_dev_stop(&vvc->vhost_dev, vvc, true);
    const int ret = k->set_guest_notifiers(transport(vvc), int(vvc->vhost_dev.nvqs), false);
    if (ret < 0) {
        error_report_msg("vhost guest notifier cleanup failed: %d", ret);
        return;
    }
    vhost_dev_disable_notifiers(&vvc->vhost_dev, vvc);
}

// The order of creation gives the queues their numbers: receive 0, transmit 1, event 2. With
// vq_index 0 and nvqs 2 vhost covers the first two, and the load looks the event queue up as 2.
// This has to run before vhost_dev_init, which needs nvqs and vqs.
void vhost_vsock_common_realize(VhostVsockCommon* vvc) {
    virtio_init(vvc, VIRTIO_ID_VSOCK, VSOCK_CONFIG_SIZE);
    vvc->recv_vq = virtio_add_queue(vvc, VSOCK_QUEUE_SIZE, vhost_device_no_output);
    vvc->trans_vq = virtio_add_queue(vvc, VSOCK_QUEUE_SIZE, vhost_device_no_output);
    // The event queue is used only after a migration.
    vvc->event_vq = virtio_add_queue(vvc, VSOCK_QUEUE_SIZE, vhost_device_no_output);
    vvc->vhost_dev.nvqs = 2;
    vvc->vhost_dev.vqs = vvc->vhost_vqs;
    vvc->vhost_dev.vq_index = 0;
    vvc->post_load_timer.reset();
}

// The timer goes before the queues, since its callback takes an element from the event queue.
void vhost_vsock_common_unrealize(VhostVsockCommon* vvc) {
    if (vvc->post_load_timer) {
        vvc->post_load_timer.reset();
    }
    virtio_delete_queue(vvc->recv_vq);
    virtio_delete_queue(vvc->trans_vq);
    virtio_delete_queue(vvc->event_vq);
    virtio_cleanup(vvc);
}

// Asks for seqpacket unless it is off, then lets the back end remove what it lacks. With auto and
// a back end without bit 1, the bit is set, then cleared, and no error results; with on, the
// missing bit sets the error. Features are returned even then, so the caller has to look at errp.
uint64_t vhost_vsock_common_get_features(VhostVsockCommon* vvc, uint64_t features, Error** errp) {
    if (vvc->seqpacket != OnOffAuto::ON_OFF_AUTO_OFF) {
        features |= uint64_t(1) << VIRTIO_VSOCK_F_SEQPACKET;
    }
    // A queue reset must stop that ring in the back end, which the kernel's cannot do alone, whatever it offers.
    if (!vhost_dev_can_reset_ring(&vvc->vhost_dev)) {
        features &= ~(uint64_t(1) << VIRTIO_F_RING_RESET);
    }
    features = vhost_get_features(&vvc->vhost_dev, common_feature_bits, features);
    if (vvc->seqpacket == OnOffAuto::ON_OFF_AUTO_ON && !virtio_has_feature(features, VIRTIO_VSOCK_F_SEQPACKET)) {
        error_set_msg(errp, "vhost-vsock backend doesn't support seqpacket");
    }
    return features;
}

// Uses one buffer that the guest posted on the event queue beforehand; with none posted the event
// is dropped with a message. The element must have no out buffers and at least 4 bytes of in
// space. An unfit one is detached instead of pushed, so the guest gets no completion for it. Each
// path that got an element also frees it.
void vhost_vsock_send_transport_reset(VhostVsockCommon* vvc) {
    VirtQueueElement* elem = virtqueue_pop(vvc->event_vq, sizeof(VirtQueueElement));
    if (!elem) {
        error_report_msg("vhost-vsock missed transport reset event");
        return;
    }
    if (elem->out_num) {
        error_report_msg("invalid vhost-vsock event virtqueue element with out buffers");
        virtqueue_detach_element(vvc->event_vq, elem, 0);
        virtqueue_element_free(elem);
        return;
    }
    // The value is 0, the same in either byte order, so it is written without a swap.
    const uint32_t event = VIRTIO_VSOCK_EVENT_TRANSPORT_RESET;
    if (iov_from_buf_full({elem->in_segments, elem->in_num}, 0, &event, sizeof(event)) != sizeof(event)) {
        error_report_msg("vhost-vsock event virtqueue element is too short");
        virtqueue_detach_element(vvc->event_vq, elem, 0);
        virtqueue_element_free(elem);
        return;
    }
    // Pushed before the notification, so that the guest finds the event in the ring when it looks.
    virtqueue_push(vvc->event_vq, elem, sizeof(event));
    virtqueue_element_free(elem);
    virtio_notify(vvc, vvc->event_vq);
}

void vhost_vsock_post_load_timer_cb(VhostVsockCommon* vvc) {
    vvc->post_load_timer.reset();
    vhost_vsock_send_transport_reset(vvc);
}

int vhost_vsock_common_pre_save(VhostVsockCommon* vvc) {
    // The machine is stopped before its devices are saved.
    assert(!vvc->vhost_dev.started);
    return 0;
}

// The guest's connections do not move with it, so its driver has to be told to reset them. A
// descriptor address other than 0 shows that the driver had set up event queue 2; otherwise there
// is nobody to tell. The event waits on a timer of the virtual clock, which stands still while the
// machine is stopped, so it is sent only once the machine runs.
int vhost_vsock_common_post_load(VhostVsockCommon* vvc) {
    if (virtio_queue_get_desc_addr(vvc, 2)) {
        // A load again before the machine ran, as of a snapshot loaded twice while stopped, still sends one event.
        if (!vvc->post_load_timer) {
            vvc->post_load_timer = std::make_unique<Timer>();
            timer_setup(vvc->post_load_timer.get(), ZovaClockType::Virtual, SCALE_NS,
                        {vhost_vsock_post_load_timer_cb, vvc});
        }
        timer_arm_ns(vvc->post_load_timer.get(), 1);
    }
    return 0;
}

template <class S>
void vsock_guest_notifier_mask(S* s, int idx, bool mask) {
    vhost_virtqueue_mask(&s->vhost_dev, s, idx, mask);
}
template <class S>
bool vsock_guest_notifier_pending(S* s, int idx) {
    return vhost_virtqueue_pending(&s->vhost_dev, idx);
}
VhostDev* vsock_get_vhost(VhostVsockCommon* s) { return &s->vhost_dev; }

constexpr Property vhost_vsock_common_properties[] = {
    PROPERTY(VhostVsockCommon, seqpacket, "seqpacket", OnOffAuto::ON_OFF_AUTO_AUTO),
};

// Sets what both variants inherit; realize, features, configuration and status come from each
// variant's own class_init.
void vhost_vsock_common_class_init(VirtioDeviceClass* vdc) {
    vdc->categories |= DEVICE_CATEGORY_MISC;
    device_class_set_props(vdc, vhost_vsock_common_properties);
    vdc->guest_notifier_mask = hook<vsock_guest_notifier_mask<VhostVsockCommon>>;
    vdc->guest_notifier_pending = hook<vsock_guest_notifier_pending<VhostVsockCommon>>;
    vdc->get_vhost = hook<vsock_get_vhost>;
    vdc->queue_reset = vhost_device_queue_reset;
    vdc->queue_enable = vhost_device_queue_enable;
}

const TypeRegistration<VhostVsockCommon> vhost_vsock_common_type{{
    .name = "vhost-vsock-common",
    .parent = TYPE_VIRTIO_DEVICE,
    .abstract = true,
    .class_init = hook<vhost_vsock_common_class_init>,
}};

// ---- vhost-vsock-device ----

int vhost_vsock_set_guest_cid(VhostVsock* vsock) {
    // The table is there only after vhost_dev_init. The operation is optional in it, and without
    // it the -ENOSYS makes realize fail.
    const VhostOps* ops = vsock->vhost_dev.vhost_ops;
    return ops->vhost_vsock_set_guest_cid ? ops->vhost_vsock_set_guest_cid(&vsock->vhost_dev, vsock->guest_cid)
                                          : -ENOSYS;
}

int vhost_vsock_set_running(VhostVsock* vsock, int start) {
    const VhostOps* ops = vsock->vhost_dev.vhost_ops;
    return ops->vhost_vsock_set_running ? ops->vhost_vsock_set_running(&vsock->vhost_dev, start) : -ENOSYS;
}

// The id is put in the guest's byte order and fills all 8 bytes of the configuration: in
// little-endian order, id 3 is a byte 3 followed by seven zeros.
void vhost_vsock_get_config(VhostVsock* vsock, uint8_t* config) {
    const uint64_t cid = virtio_tswap<uint64_t>(vsock, vsock->guest_cid);
    memcpy(config, &cid, sizeof(cid));
}

// Acts only when the wanted state differs from vhost_dev.started, so writing the same status twice
// has no further effect. Starting runs the common start before the running switch; stopping turns
// the switch off first. If the switch cannot be turned on, the common start is undone, so a later
// status write can try again from the beginning.
void vhost_vsock_set_status(VhostVsock* vsock, uint8_t status) {
    const bool should_start = vhost_vsock_should_start(vsock, status);
    if (vsock->vhost_dev.started == should_start) {
        return;
    }
    if (should_start) {
        int ret = vhost_vsock_common_start(vsock);
        if (ret < 0) {
            return;
        }
        ret = vhost_vsock_set_running(vsock, 1);
        if (ret < 0) {
            vhost_vsock_common_stop(vsock);
            error_report_once_cond(&vsock->start_failure_reported.running, "Error starting vhost vsock: %d", -ret);
            return;
        }
        // Cleared on success, so that a failure at some later start is reported again.
        vsock->start_failure_reported = {};
    } else {
        const int ret = vhost_vsock_set_running(vsock, 0);
        if (ret < 0) {
            error_report_msg("vhost vsock set running failed: %d", ret);
            return;
        }
        vhost_vsock_common_stop(vsock);
    }
}

uint64_t vhost_vsock_get_features(VhostVsock* vsock, uint64_t features, Error** errp) {
    return vhost_vsock_common_get_features(vsock, features, errp);
}

void vhost_vsock_device_realize(VhostVsock* vsock, Error** errp) {
    // Ids 0 to 2 are reserved, so 3 is the lowest a guest can have. The property's default of 0 is
    // refused as well, which makes setting it mandatory.
    if (vsock->guest_cid <= 2) {
        error_set_msg(errp, "guest-cid property must be greater than 2");
        return;
    }
    // The configuration field has 64 bits but context ids have 32, so 4294967296 is refused.
    if (vsock->guest_cid > UINT32_MAX) {
        error_set_msg(errp, "guest-cid property must be a 32-bit number");
        return;
    }
    int vhostfd;
    if (vsock->vhostfd) {
        LocalError err;
        vhostfd = monitor_fd_param(monitor_cur(), vsock->vhostfd->c_str(), err.out());
        if (vhostfd == -1) {
            error_forward_prefixed(errp, err.release(), "vhost-vsock: unable to parse vhostfd: ");
            return;
        }
        if (zova_try_set_nonblock(vhostfd) < 0) {
            error_set_errno_msg(errp, errno, "vhost-vsock: unable to set non-blocking mode");
            return;
        }
    } else {
        vhostfd = vhost_kernel_syscalls.open("/dev/vhost-vsock", O_RDWR | O_CLOEXEC);
        if (vhostfd < 0) {
            error_set_errno_msg(errp, errno, "vhost-vsock: failed to open vhost device");
            return;
        }
        if (zova_try_set_nonblock(vhostfd) < 0) {
            error_set_errno_msg(errp, errno, "Failed to set FD nonblocking");
            vhost_kernel_syscalls.close(vhostfd);
            return;
        }
    }
    vhost_vsock_common_realize(vsock);
    // From here on the vhost device owns the descriptor.
    int ret = vhost_dev_init(&vsock->vhost_dev, reinterpret_cast<void*>(intptr_t(vhostfd)), VHOST_BACKEND_TYPE_KERNEL,
                             0, errp);
    if (ret < 0) {
        vhost_vsock_common_unrealize(vsock);
        return;
    }
    // Comes after vhost_dev_init because it goes through vhost_ops. If it fails, the vhost device
    // is cleaned up before the queues it refers to are deleted.
    ret = vhost_vsock_set_guest_cid(vsock);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "vhost-vsock: unable to set guest cid");
        vhost_dev_cleanup(&vsock->vhost_dev);
        vhost_vsock_common_unrealize(vsock);
    }
}

// Status 0 stops a running back end first, since the cleanup and the deletion of the queues need
// it at rest.
void vhost_vsock_device_unrealize(VhostVsock* vsock) {
    vhost_vsock_set_status(vsock, 0);
    vhost_dev_cleanup(&vsock->vhost_dev);
    vhost_vsock_common_unrealize(vsock);
}

int vhost_vsock_pre_save(VhostVsock* vsock) { return vhost_vsock_common_pre_save(vsock); }
int vhost_vsock_post_load(VhostVsock* vsock, int) { return vhost_vsock_common_post_load(vsock); }

// The context id has no field of its own here: the destination takes it from its own guest-cid
// property.
constexpr VMStateField vhost_vsock_fields[] = {VMSTATE_VIRTIO_DEVICE(VhostVsock)};
constexpr VMStateDescription vhost_vsock_vmstate{
    .name = "virtio-vhost_vsock",
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = hook<vhost_vsock_post_load>,
    .pre_save = hook<vhost_vsock_pre_save>,
    .fields = vhost_vsock_fields,
};

constexpr Property vhost_vsock_properties[] = {
    PROPERTY(VhostVsock, guest_cid, "guest-cid", 0),
    PROPERTY(VhostVsock, vhostfd, "vhostfd"),
};

void vhost_vsock_class_init(VirtioDeviceClass* vdc) {
    vdc->DeviceClass::vmsd = &vhost_vsock_vmstate;
    device_class_set_props(vdc, vhost_vsock_properties);
    vdc->realize = hook<vhost_vsock_device_realize>;
    vdc->unrealize = hook<vhost_vsock_device_unrealize>;
    vdc->get_features = hook<vhost_vsock_get_features>;
    vdc->get_config = hook<vhost_vsock_get_config>;
    vdc->set_status = hook<vhost_vsock_set_status>;
}

const TypeRegistration<VhostVsock> vhost_vsock_type{{
    .name = "vhost-vsock-device",
    .parent = "vhost-vsock-common",
    .class_init = hook<vhost_vsock_class_init>,
}};

// ---- vhost-user-vsock-device ----

int vuv_handle_config_change(VhostDev* dev) {
    // Steps from the embedded vhost_dev back to the device around it, so this notifier may be set
    // only on the vhost_dev of a VhostUserVsock. The cached copy is refreshed before the guest is
    // notified, or the guest would read old values; if the read fails, it is not notified.
    auto* vsock = reinterpret_cast<VhostUserVsock*>(reinterpret_cast<char*>(dev) - offsetof(VhostUserVsock, vhost_dev));
    LocalError err;
    if (vhost_dev_get_config(dev, vsock->vsockcfg, VSOCK_CONFIG_SIZE, err.out()) < 0) {
        err.report();
        return -1;
    }
    virtio_notify_config(vsock);
    return 0;
}

constexpr VhostDevConfigOps vsock_ops{.vhost_dev_config_notifier = vuv_handle_config_change};

void vuv_get_config(VhostUserVsock* vsock, uint8_t* config) { memcpy(config, vsock->vsockcfg, VSOCK_CONFIG_SIZE); }

// There is no running switch as in the kernel variant: the common start and stop are all. A failed
// start keeps its flags, so its reason is not repeated at the next try.
void vuv_set_status(VhostUserVsock* vsock, uint8_t status) {
    const bool should_start = vhost_vsock_should_start(vsock, status);
    if (vsock->vhost_dev.started == should_start) {
        return;
    }
    if (should_start) {
        if (vhost_vsock_common_start(vsock) == 0) {
            vsock->start_failure_reported = {};
        }
    } else {
        vhost_vsock_common_stop(vsock);
    }
}

// Filters in two passes: the general ring features here, then seqpacket and ring reset in the
// common part, which gets only what the first pass left.
uint64_t vuv_get_features(VhostUserVsock* vsock, uint64_t features, Error** errp) {
    features = vhost_get_features(&vsock->vhost_dev, user_feature_bits, features);
    return vhost_vsock_common_get_features(vsock, features, errp);
}

// The vhost_user state is set up first because vhost_dev_init takes it as its connection. The
// config notifier is in place before that call, so that it is known once the back end can report
// changes. The last step fills the cached configuration before a guest can read it. A failure
// undoes the finished steps in reverse.
void vuv_device_realize(VhostUserVsock* vsock, Error** errp) {
    if (!vsock->chardev.chr) {
        error_set_msg(errp, "missing chardev");
        return;
    }
    if (!vhost_user_init(&vsock->vhost_user, &vsock->chardev, errp)) {
        return;
    }
    vhost_vsock_common_realize(vsock);
    vhost_dev_set_config_notifier(&vsock->vhost_dev, &vsock_ops);
    if (vhost_dev_init(&vsock->vhost_dev, &vsock->vhost_user, VHOST_BACKEND_TYPE_USER, 0, errp) < 0) {
        vhost_vsock_common_unrealize(vsock);
        vhost_user_cleanup(&vsock->vhost_user);
        return;
    }
    if (vhost_dev_get_config(&vsock->vhost_dev, vsock->vsockcfg, VSOCK_CONFIG_SIZE, errp) < 0) {
        vhost_dev_cleanup(&vsock->vhost_dev);
        vhost_vsock_common_unrealize(vsock);
        vhost_user_cleanup(&vsock->vhost_user);
    }
}

// Reverses realize: vhost_user goes last, because stopping and cleaning up the vhost device still
// talk through it.
void vuv_device_unrealize(VhostUserVsock* vsock) {
    vuv_set_status(vsock, 0);
    vhost_dev_cleanup(&vsock->vhost_dev);
    vhost_vsock_common_unrealize(vsock);
    vhost_user_cleanup(&vsock->vhost_user);
}

// Saving is refused for this variant, so the common pre-save and post-load steps are not hooked up
// here.
constexpr VMStateDescription vuv_vmstate{.name = "vhost-user-vsock", .unmigratable = true};
constexpr Property vuv_properties[] = {PROPERTY(VhostUserVsock, chardev, "chardev")};

void vuv_class_init(VirtioDeviceClass* vdc) {
    vdc->DeviceClass::vmsd = &vuv_vmstate;
    device_class_set_props(vdc, vuv_properties);
    vdc->realize = hook<vuv_device_realize>;
    vdc->unrealize = hook<vuv_device_unrealize>;
    vdc->get_features = hook<vuv_get_features>;
    vdc->get_config = hook<vuv_get_config>;
    vdc->set_status = hook<vuv_set_status>;
}

const TypeRegistration<VhostUserVsock> vuv_type{{
    .name = "vhost-user-vsock-device",
    .parent = "vhost-vsock-common",
    .class_init = hook<vuv_class_init>,
}};

// ---- The PCI proxies ----

constexpr uint16_t PCI_DEVICE_ID_VIRTIO_VSOCK = 0x1012;

// The socket device is a member rather than a separate allocation, so it lives exactly as long as
// its proxy's storage.
struct VhostVsockPCI : VirtioPCI {
    VhostVsock vdev;
};

struct VhostUserVsockPCI : VirtioPCI {
    VhostUserVsock vdev;
};

constexpr Property vsock_pci_properties[] = {
    PROPERTY(VirtioPCI, nvectors, "vectors", 3),
};

// Shared by both proxies, so the guest sees the same PCI identity whichever back end serves the
// device.
void vsock_pci_identity(VirtioPCIClass* k) {
    k->categories |= DEVICE_CATEGORY_MISC;
    device_class_set_props(k, vsock_pci_properties);
    k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    k->device_id = PCI_DEVICE_ID_VIRTIO_VSOCK;
    k->revision = 0;
    k->class_id = PCI_CLASS_COMMUNICATION_OTHER;
}

void vhost_vsock_pci_realize(VirtioPCI* proxy, Error** errp) {
    auto* s = static_cast<VhostVsockPCI*>(proxy);
    // The socket device has no legacy form, unless the machine's compatibility asks for one.
    if (!virtio_legacy_check_disabled(&s->vdev)) {
        virtio_pci_force_virtio_1(proxy);
    }
    // The choice of virtio 1 has to be made before this, since realizing the device attaches it to
    // the proxy's bus.
    zdev_realize(&s->vdev, &proxy->bus, errp);
}

void vhost_vsock_pci_class_init(VirtioPCIClass* k) {
    vsock_pci_identity(k);
    k->realize = hook<vhost_vsock_pci_realize>;
}

void vhost_vsock_pci_instance_init(VhostVsockPCI* s) {
    virtio_instance_init_common(s, &s->vdev, sizeof(s->vdev), "vhost-vsock-device");
}

// Virtio 1 is forced without a check, so unlike the kernel proxy this one has no legacy form even
// for an older machine type.
void vhost_user_vsock_pci_realize(VirtioPCI* proxy, Error** errp) {
    auto* s = static_cast<VhostUserVsockPCI*>(proxy);
    virtio_pci_force_virtio_1(proxy);
    zdev_realize(&s->vdev, &proxy->bus, errp);
}

void vhost_user_vsock_pci_class_init(VirtioPCIClass* k) {
    vsock_pci_identity(k);
    k->realize = hook<vhost_user_vsock_pci_realize>;
}

void vhost_user_vsock_pci_instance_init(VhostUserVsockPCI* s) {
    virtio_instance_init_common(s, &s->vdev, sizeof(s->vdev), "vhost-user-vsock-device");
}

// Each call registers one family, whose generic and non-transitional names share a layout and init
// functions. No transitional name is given for either.
const TypeFamilyRegistration vsock_pci_families{[] {
    virtio_pci_types_register({
        .base_name = "vhost-vsock-pci-base",
        .generic_name = "vhost-vsock-pci",
        .non_transitional_name = "vhost-vsock-pci-non-transitional",
        .instance = &instance_layout<VhostVsockPCI>,
        .instance_init = hook<vhost_vsock_pci_instance_init>,
        .class_init = hook<vhost_vsock_pci_class_init>,
    });
    virtio_pci_types_register({
        .base_name = "vhost-user-vsock-pci-base",
        .generic_name = "vhost-user-vsock-pci",
        .non_transitional_name = "vhost-user-vsock-pci-non-transitional",
        .instance = &instance_layout<VhostUserVsockPCI>,
        .instance_init = hook<vhost_user_vsock_pci_instance_init>,
        .class_init = hook<vhost_user_vsock_pci_class_init>,
    });
}};

}  // namespace
}  // namespace zova
