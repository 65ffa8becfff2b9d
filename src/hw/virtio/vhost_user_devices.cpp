// Virtio devices whose whole data path lives in a vhost back end: I2C, entropy and GPIO over vhost-user, the
// file-system daemon's device, and the socket devices over the kernel's vhost-vsock or over vhost-user. Each
// creates its queues, filters its features by the back end's, and starts or stops the vhost device with the
// driver and the VM.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/hmp/monitor.h"
#include "base/hmp/monitor_fds.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "base/util/hook.h"
#include "base/util/scope_guard.h"
#include "base/zom/property.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_prop.h"
#include "hw/virtio/vhost.h"
#include "hw/virtio/vhost_user.h"
#include "hw/virtio/virtio.h"
#include "hw/virtio/virtio_pci.h"
#include "machine/board/boot_order.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"
#include "schema/common.h"

namespace zova {
namespace {

// Runs virtio devices whose queues are processed by a vhost back end, leaving only set-up, feature
// filtering and start and stop on this side. Realize connects the back end, creates the virtio
// queues and initialises the vhost device. After that each status change is compared with the
// vhost device's started flag, and a difference starts or stops it. Socket events feed the same
// start and stop paths for I2C, RNG and GPIO, so their connected flags must agree with what those
// paths do. A start takes host notifiers, then guest notifiers, then runs the device, and a stop
// undoes this in reverse. PCI proxies embed each device and choose its vector count before
// realizing it.
ZOVA_TRACE_EVENT(virtio_gpio_set_status, "0x%x");

// The shift is done in 64 bits, so n may go up to 63: bit(0) is 1 and bit(33) is 0x200000000,
// which a plain int shift could not give.
constexpr uint64_t bit(unsigned n) { return uint64_t(1) << n; }

// The status alone does not decide: a paused VM counts as not started, so pausing stops the vhost
// device and resuming starts it again, even though the driver's status has not changed.
bool driver_started(VirtIODevice* vdev, uint8_t status) {
    return vdev->vm_running && virtio_device_started(vdev, status);
}

// Works only while the device sits on a virtio bus, since parent_bus is dereferenced through the
// cast without a check.
const VirtioBusClass* bus_class(VirtIODevice* vdev) {
    return VIRTIO_BUS_GET_CLASS(static_cast<VirtioBus*>(vdev->parent_bus));
}
// The bus's notifier hooks take the device that owns the bus, for instance the PCI proxy, and not
// the virtio device itself.
Device* transport(VirtIODevice* vdev) { return static_cast<VirtioBus*>(vdev->parent_bus)->parent; }

/// How a device reports a failed start, and whether vrings are enabled with the start.
struct StartMessages {
    // Gets a positive errno: vhost_start_common negates its result before the call.
    void (*start_failed)(int error);
    bool vrings;
};

/// Starts the vhost device of `vdev`: notifiers, acked features, the device, unmasked queues. 0 or -errno.
int vhost_start_common(VirtIODevice* vdev, VhostDev* hdev, const StartMessages& m) {
    // Every step that acquires something is paired with a scope guard, so that an early return
    // undoes exactly what has been done so far. The guards run in reverse order of declaration:
    // guest notifiers are unbound before host notifiers are disabled, the same order as in
    // vhost_stop_common.
    const VirtioBusClass* k = bus_class(vdev);
    if (!k->set_guest_notifiers) {
        error_report_msg("binding does not support guest notifiers");
        return -ENOSYS;
    }
    int ret = vhost_dev_enable_notifiers(hdev, vdev);
    if (ret < 0) {
        error_report_msg("Error enabling host notifiers: %d", -ret);
        return ret;
    }
    ScopeGuard disable_host_notifiers([&] { vhost_dev_disable_notifiers(hdev, vdev); });
    ret = k->set_guest_notifiers(transport(vdev), int(hdev->nvqs), true);
    if (ret < 0) {
        error_report_msg("Error binding guest notifier: %d", -ret);
        return ret;
    }
    ScopeGuard unbind_guest_notifiers([&] { k->set_guest_notifiers(transport(vdev), int(hdev->nvqs), false); });
    // Set before vhost_dev_start, so the start works with the features this driver negotiated and
    // not with those of an earlier driver.
    hdev->acked_features = vdev->guest_features;
    // Unmasked before the back end runs: a completion in between would signal a notifier nobody reads.
    for (unsigned i = 0; i < hdev->nvqs; i++) {
        // The index counts within the virtio device, so the vhost device's first queue is added to
        // it: with vq_index 0 and nvqs 2, queues 0 and 1 are unmasked.
        vhost_virtqueue_mask(hdev, vdev, hdev->vq_index + int(i), false);
    }
    ret = vhost_dev_start(hdev, vdev, m.vrings);
    if (ret < 0) {
        // The exchange returns the old flag and sets it, so the first failure is printed and later
        // ones return their error silently for as long as the flag stays set. A guest that keeps
        // retrying does not flood the log.
        if (!std::exchange(hdev->start_failure_reported.device, true)) {
            m.start_failed(-ret);
        }
        return ret;
    }
    // From here on the notifiers belong to the running device, and vhost_stop_common gives them
    // back. Without the dismissals the guards would take them away from a device that has just
    // started.
    unbind_guest_notifiers.dismiss();
    disable_host_notifiers.dismiss();
    return 0;
}

// The counterpart of a successful vhost_start_common, with the steps reversed. The vhost device
// stops first, while its notifiers are still in place. The vrings argument must match the one used
// for the start: true for I2C, RNG and the file system, false for GPIO, which enables its rings
// separately.
void vhost_stop_common(VirtIODevice* vdev, VhostDev* hdev, bool vrings) {
    const VirtioBusClass* k = bus_class(vdev);
    if (!k->set_guest_notifiers) {
        return;
    }
    vhost_dev_stop(hdev, vdev, vrings);
    const int ret = k->set_guest_notifiers(transport(vdev), int(hdev->nvqs), false);
    if (ret < 0) {
        error_report_msg("vhost guest notifier cleanup failed: %d", ret);
        return;
    }
    vhost_dev_disable_notifiers(hdev, vdev);
}

// ---- I2C and RNG: one queue of four entries, a socket close handled at once ----

struct SimpleKind;

// The state shared by the I2C and RNG devices. The vhost device holds plain pointers to vhost_user
// and vhost_vq, which is why all of them live in one object, and why unrealize cleans up the vhost
// device before the vhost-user state.
struct VhostUserSimple : VirtIODevice {
    CharFrontEnd chardev;
    VhostDev vhost_dev;
    VhostUserState vhost_user;
    VhostVirtqueue vhost_vq;
    VirtQueue* vq = nullptr;
    // Whether the back end's socket is open, as far as the event handler has been told. Realize
    // sets it once the vhost device is initialised, and vu_simple_event uses it to ignore repeated
    // open or close events.
    bool connected = false;
    /// A start or stop is under way. It waits for the back end's replies in a nested loop, where the socket's
    /// close can arrive; that close must not stop the device under the start or stop, which then goes on to undo
    /// or finish its steps itself.
    bool changing = false;
    // Null until the device's own realize sets it, and read by nearly all the shared vu_simple_
    // functions, so none of those may run before that.
    const SimpleKind* kind = nullptr;
};

// Adds no members. The distinct type gives the object casts, the property tables and the hooks
// something to tell the two devices apart by.
struct VhostUserI2C : VhostUserSimple {};
struct VhostUserRNG : VhostUserSimple {};

inline constexpr ObjectCast<VhostUserI2C> VHOST_USER_I2C{"vhost-user-i2c-device"};
inline constexpr ObjectCast<VhostUserRNG> VHOST_USER_RNG{"vhost-user-rng"};

// What differs between the two simple devices, kept as a constant table so that realize, status
// and event handling can be shared. The tables below fill it by position, so a new or moved field
// must be changed in both of them too.
struct SimpleKind {
    VirtIOHandleOutput handle_output;
    // Has the character device's callback signature with an untyped opaque; realize passes the
    // device itself as that pointer.
    void (*event)(void* opaque, CharEvent event);
    /// The device's own start and stop of its vhost device, which the shared status and event handling call.
    void (*start)(VhostUserSimple* s);
    void (*stop)(VhostUserSimple* s);
    uint16_t device_id;
    const char* missing_chardev;
    // Feature bits offered on top of the requested ones before the back end's filter is applied.
    // I2C adds bit 0 and also lists it in its feature bits; RNG adds none.
    uint64_t added_features;
    // A list without a length, ended by VHOST_INVALID_FEATURE_BIT. Leaving the terminator out
    // would let a reader run past the array.
    const int* feature_bits;
    StartMessages messages;
};

// Bit 0 appears here because i2c_kind adds it to the offer: being listed makes it subject to what
// the back end supports.
constexpr int i2c_feature_bits[] = {0, VIRTIO_F_RING_RESET, VHOST_INVALID_FEATURE_BIT};
constexpr int rng_feature_bits[] = {VIRTIO_F_RING_RESET, VHOST_INVALID_FEATURE_BIT};

// Declared ahead because the kind tables need the addresses of these functions, while their bodies
// call shared code that in turn reaches them through the tables.
void vu_i2c_handle_output(VirtIODevice* vdev, VirtQueue* vq);
void vu_rng_handle_output(VirtIODevice* vdev, VirtQueue* vq);
void vu_i2c_event(VhostUserI2C* s, CharEvent event);
void vu_rng_event(VhostUserRNG* s, CharEvent event);
void vu_i2c_start(VhostUserI2C* s);
void vu_rng_start(VhostUserRNG* s);
void vu_i2c_stop(VhostUserI2C* s);
void vu_rng_stop(VhostUserRNG* s);

constexpr SimpleKind i2c_kind{vu_i2c_handle_output,
                              hook<vu_i2c_event>,
                              hook<vu_i2c_start>,
                              hook<vu_i2c_stop>,
                              34,
                              "vhost-user-i2c: missing chardev",
                              bit(0),
                              i2c_feature_bits,
                              {[](int e) { error_report_msg("Error starting vhost-user-i2c: %d", e); }, true}};
constexpr SimpleKind rng_kind{vu_rng_handle_output,
                              hook<vu_rng_event>,
                              hook<vu_rng_start>,
                              hook<vu_rng_stop>,
                              4,
                              "missing chardev",
                              0,
                              rng_feature_bits,
                              {[](int e) { error_report_msg("Error starting vhost-user-rng: %d", e); }, true}};

// Runs one start or stop with changing set, so that a socket event arriving in a nested loop only
// updates connected and leaves the device alone. The flag is cleared before the check at the end,
// because that check may call this function again for a stop. The result of the start is not
// passed on; whether it worked shows in vhost_dev.started.
void vu_simple_change(VhostUserSimple* s, bool start) {
    s->changing = true;
    if (start) {
        vhost_start_common(s, &s->vhost_dev, s->kind->messages);
    } else {
        vhost_stop_common(s, &s->vhost_dev, true);
    }
    s->changing = false;
    // The back end went away meanwhile and the start went through all the same: what the close would have
    // stopped is stopped now.
    if (!s->connected && s->vhost_dev.started) {
        vu_simple_change(s, false);
    }
}

void vu_simple_start(VhostUserSimple* s) { vu_simple_change(s, true); }
void vu_simple_stop(VhostUserSimple* s) { vu_simple_change(s, false); }

// Comparing against vhost_dev.started makes repeated statuses harmless. It also means that after a
// failed start, the next status write that still asks for a running device tries again.
void vu_simple_set_status(VhostUserSimple* s, uint8_t status) {
    const bool should_start = driver_started(s, status);
    if (s->vhost_dev.started == should_start) {
        return;
    }
    if (should_start) {
        s->kind->start(s);
    } else {
        s->kind->stop(s);
    }
}

// The device's own bits are added first and filtered afterwards, so an added bit that is in the
// list depends on the back end just like a requested one.
uint64_t vu_simple_get_features(VhostUserSimple* s, uint64_t requested, Error**) {
    return vhost_get_features(&s->vhost_dev, s->kind->feature_bits, requested | s->kind->added_features);
}

// Keeps connected in step with the socket, and starts or stops the device on a real change only.
// If a start or stop is in progress, only the flag changes, and vu_simple_change looks at it when
// it is done. An open starts the device again if the driver had already brought it up, using the
// status the device kept while the back end was away.
void vu_simple_event(VhostUserSimple* s, CharEvent event) {
    switch (event) {
    case CHAR_EVENT_OPENED:
        if (!s->connected) {
            s->connected = true;
            if (virtio_device_started(s, s->status) && !s->changing) {
                s->kind->start(s);
            }
        }
        break;
    case CHAR_EVENT_CLOSED:
        if (s->connected) {
            s->connected = false;
            if (s->vhost_dev.started && !s->changing) {
                s->kind->stop(s);
            }
        }
        break;
    default: break;
    }
}

// Builds the device in the order its parts depend on each other: vhost-user state, virtio device,
// queue, then the vhost device that ties them together. Each failure releases only what was built
// before it, so a failed realize leaves no queue or vhost-user state behind.
void vu_simple_realize(VhostUserSimple* s, Error** errp) {
    if (!s->chardev.chr) {
        error_set_msg(errp, "%s", s->kind->missing_chardev);
        return;
    }
    if (!vhost_user_init(&s->vhost_user, &s->chardev, errp)) {
        return;
    }
    virtio_init(s, s->kind->device_id, 0);
    s->vq = virtio_add_queue(s, 4, s->kind->handle_output);
    s->vhost_dev.nvqs = 1;
    // Points into this object, which therefore must not move or be freed while the vhost device is
    // in use.
    s->vhost_dev.vqs = &s->vhost_vq;
    s->vhost_dev.vq_index = 0;
    if (vhost_dev_init(&s->vhost_dev, &s->vhost_user, VHOST_BACKEND_TYPE_USER, 0, errp) < 0) {
        vhost_user_cleanup(&s->vhost_user);
        virtio_delete_queue(s->vq);
        s->vq = nullptr;
        virtio_cleanup(s);
        return;
    }
    // Set before the handler is installed: an open event delivered at that point finds the flag
    // already true and does nothing, instead of starting a second time.
    s->connected = true;
    zova_chr_fe_set_handlers(&s->chardev, nullptr, nullptr, {s->kind->event, s}, nullptr, nullptr, true);
}

// Status 0 asks for a stop, which needs the vhost device, the queue and the bus, so it comes
// before they are torn down. The vhost device goes before the vhost-user state that it was given
// at initialisation.
void vu_simple_unrealize(VhostUserSimple* s) {
    vu_simple_set_status(s, 0);
    vhost_dev_cleanup(&s->vhost_dev);
    vhost_user_cleanup(&s->vhost_user);
    virtio_delete_queue(s->vq);
    s->vq = nullptr;
    virtio_cleanup(s);
}

// These three adapters let the virtio core reach the embedded vhost_dev of any device type that
// has one. I2C and RNG share the instances made for VhostUserSimple, their common base.
template <class S>
void vhost_guest_notifier_mask(S* s, int idx, bool mask) {
    vhost_virtqueue_mask(&s->vhost_dev, s, idx, mask);
}
template <class S>
bool vhost_guest_notifier_pending(S* s, int idx) {
    return vhost_virtqueue_pending(&s->vhost_dev, idx);
}
template <class S>
VhostDev* vhost_get_vhost(S* s) {
    return &s->vhost_dev;
}

// The kind is set first because the shared realize reads it at once, even for the message about a
// missing chardev.
void vu_i2c_device_realize(VhostUserI2C* s, Error** errp) {
    s->kind = &i2c_kind;
    vu_simple_realize(s, errp);
}
void vu_rng_device_realize(VhostUserRNG* s, Error** errp) {
    s->kind = &rng_kind;
    vu_simple_realize(s, errp);
}
void vu_i2c_device_unrealize(VhostUserI2C* s) { vu_simple_unrealize(VHOST_USER_I2C(s)); }
void vu_rng_device_unrealize(VhostUserRNG* s) { vu_simple_unrealize(VHOST_USER_RNG(s)); }

// The hooks of each of the two, by name.
uint64_t vu_i2c_get_features(VhostUserI2C* s, uint64_t requested, Error** errp) {
    return vu_simple_get_features(s, requested, errp);
}
uint64_t vu_rng_get_features(VhostUserRNG* s, uint64_t requested, Error** errp) {
    return vu_simple_get_features(s, requested, errp);
}
void vu_i2c_set_status(VhostUserI2C* s, uint8_t status) { vu_simple_set_status(s, status); }
void vu_rng_set_status(VhostUserRNG* s, uint8_t status) { vu_simple_set_status(s, status); }
void vu_i2c_start(VhostUserI2C* s) { vu_simple_start(s); }
void vu_rng_start(VhostUserRNG* s) { vu_simple_start(s); }
void vu_i2c_stop(VhostUserI2C* s) { vu_simple_stop(s); }
void vu_rng_stop(VhostUserRNG* s) { vu_simple_stop(s); }
void vu_i2c_event(VhostUserI2C* s, CharEvent event) { vu_simple_event(s, event); }
void vu_rng_event(VhostUserRNG* s, CharEvent event) { vu_simple_event(s, event); }
// Installed because a queue needs an output handler, though the requests in it are served by the
// back end. The same holds for RNG.
void vu_i2c_handle_output(VirtIODevice* vdev, VirtQueue* vq) { vhost_device_no_output(vdev, vq); }
void vu_rng_handle_output(VirtIODevice* vdev, VirtQueue* vq) { vhost_device_no_output(vdev, vq); }

// Marks the device as unmigratable, so a VM that has it cannot be migrated or saved; the same goes
// for RNG, GPIO and the file system.
constexpr VMStateDescription vu_i2c_vmstate{.name = "vhost-user-i2c", .unmigratable = true};
constexpr VMStateDescription vu_rng_vmstate{.name = "vhost-user-rng", .unmigratable = true};

constexpr Property vu_i2c_properties[] = {PROPERTY(VhostUserI2C, chardev, "chardev")};
constexpr Property vu_rng_properties[] = {PROPERTY(VhostUserRNG, chardev, "chardev")};

void vu_i2c_class_init(VirtioDeviceClass* vdc) {
    vdc->DeviceClass::vmsd = &vu_i2c_vmstate;
    vdc->categories |= DEVICE_CATEGORY_INPUT;
    device_class_set_props(vdc, vu_i2c_properties);
    vdc->realize = hook<vu_i2c_device_realize>;
    vdc->unrealize = hook<vu_i2c_device_unrealize>;
    vdc->get_features = hook<vu_i2c_get_features>;
    vdc->set_status = hook<vu_i2c_set_status>;
    // Instantiated for the base type and not for VhostUserI2C, so both simple devices use the same
    // code.
    vdc->guest_notifier_mask = hook<vhost_guest_notifier_mask<VhostUserSimple>>;
    vdc->guest_notifier_pending = hook<vhost_guest_notifier_pending<VhostUserSimple>>;
    vdc->get_vhost = hook<vhost_get_vhost<VhostUserSimple>>;
    vdc->queue_reset = vhost_device_queue_reset;
    vdc->queue_enable = vhost_device_queue_enable;
}

void vu_rng_class_init(VirtioDeviceClass* vdc) {
    vdc->DeviceClass::vmsd = &vu_rng_vmstate;
    vdc->categories |= DEVICE_CATEGORY_INPUT;
    device_class_set_props(vdc, vu_rng_properties);
    vdc->realize = hook<vu_rng_device_realize>;
    vdc->unrealize = hook<vu_rng_device_unrealize>;
    vdc->get_features = hook<vu_rng_get_features>;
    vdc->set_status = hook<vu_rng_set_status>;
    vdc->guest_notifier_mask = hook<vhost_guest_notifier_mask<VhostUserSimple>>;
    vdc->guest_notifier_pending = hook<vhost_guest_notifier_pending<VhostUserSimple>>;
    vdc->get_vhost = hook<vhost_get_vhost<VhostUserSimple>>;
    vdc->queue_reset = vhost_device_queue_reset;
    vdc->queue_enable = vhost_device_queue_enable;
}

const TypeRegistration<VhostUserI2C> vu_i2c_type{{
    .name = "vhost-user-i2c-device",
    .parent = TYPE_VIRTIO_DEVICE,
    .class_init = hook<vu_i2c_class_init>,
}};
const TypeRegistration<VhostUserRNG> vu_rng_type{{
    .name = "vhost-user-rng",
    .parent = TYPE_VIRTIO_DEVICE,
    .class_init = hook<vu_rng_class_init>,
}};

// ---- GPIO: configuration from the back end, and reconnection as a disk does ----

constexpr uint16_t VIRTIO_ID_GPIO = 41;
// The number of bytes fetched from the back end, kept in the device, and copied out to the guest.
// All three copies use this constant, so the sizes cannot drift apart.
constexpr size_t GPIO_CONFIG_SIZE = 8;
constexpr int GPIO_REALIZE_RETRIES = 3;
// Used twice: to filter the features offered to the guest, and at start to choose which of the
// guest's accepted bits are acknowledged to the back end.
constexpr int gpio_feature_bits[] = {
    VIRTIO_F_VERSION_1,  VIRTIO_F_NOTIFY_ON_EMPTY, VIRTIO_RING_F_INDIRECT_DESC, VIRTIO_RING_F_EVENT_IDX, 0,
    VIRTIO_F_RING_RESET, VHOST_INVALID_FEATURE_BIT};

// Unlike the simple devices, this one tears down its vhost device when the socket closes and
// initialises it afresh on the next connection, while the virtio device and its two queues stay in
// place.
struct VhostUserGPIO : VirtIODevice {
    CharFrontEnd chardev;
    VhostDev vhost_dev;
    VhostUserState vhost_user;
    VhostVirtqueue vhost_vqs[2];
    VirtQueue* command_vq = nullptr;
    VirtQueue* interrupt_vq = nullptr;
    // Filled from the back end during realize. Guest reads are answered from this copy, so they
    // need no exchange with the back end and work while it is disconnected.
    uint8_t config[GPIO_CONFIG_SIZE] = {};
    // True from the beginning of a connect until the disconnect. While it is false, status changes
    // are not acted on.
    bool connected = false;
    // True while a start holds the notifiers and has not been undone. vu_gpio_stop tests and
    // clears it, so the notifiers are given back once per start, however many paths ask for a
    // stop.
    bool started_vu = false;
};

inline constexpr ObjectCast<VhostUserGPIO> VHOST_USER_GPIO{"vhost-user-gpio-device"};

// Steps back from the embedded member to the object around it. Valid only for the vhost_dev inside
// a VhostUserGPIO, which is what the config notifier receives, since it is registered on that
// member.
VhostUserGPIO* gpio_of(VhostDev* dev) {
    return reinterpret_cast<VhostUserGPIO*>(reinterpret_cast<char*>(dev) - offsetof(VhostUserGPIO, vhost_dev));
}

void vu_gpio_event(VhostUserGPIO*, CharEvent event);

// Follows the same steps as vhost_start_common with two differences: it acknowledges only the
// listed feature bits, and it starts the device without its rings and enables them in a separate
// step. That last step can fail on a running device, so it needs its own undo before the guards
// release the notifiers.
int vu_gpio_start(VhostUserGPIO* gpio) {
    VhostDev* vhost_dev = &gpio->vhost_dev;
    const VirtioBusClass* k = bus_class(gpio);
    if (!k->set_guest_notifiers) {
        error_report_msg("binding does not support guest notifiers");
        return -ENOSYS;
    }
    int ret = vhost_dev_enable_notifiers(vhost_dev, gpio);
    if (ret < 0) {
        error_report_msg("Error enabling host notifiers: %d", ret);
        return ret;
    }
    ScopeGuard disable_host_notifiers([&] { vhost_dev_disable_notifiers(vhost_dev, gpio); });
    ret = k->set_guest_notifiers(transport(gpio), int(vhost_dev->nvqs), true);
    if (ret < 0) {
        error_report_msg("Error binding guest notifier: %d", ret);
        return ret;
    }
    ScopeGuard unbind_guest_notifiers([&] { k->set_guest_notifiers(transport(gpio), int(vhost_dev->nvqs), false); });
    // Only the bits the back end decides are acknowledged to it.
    vhost_ack_features(vhost_dev, gpio_feature_bits, gpio->guest_features);
    for (unsigned i = 0; i < vhost_dev->nvqs; i++) {
        vhost_virtqueue_mask(vhost_dev, gpio, int(i), false);
    }
    // The last argument is false because the rings are enabled separately below; the stop paths
    // pass false as well, to match.
    ret = vhost_dev_start(vhost_dev, gpio, false);
    if (ret < 0) {
        error_report_once_cond(&vhost_dev->start_failure_reported.device, "Error starting vhost-user-gpio: %d", ret);
        return ret;
    }
    // Set before the rings are enabled, so that a stop arriving during that call finds a started
    // device and undoes it.
    gpio->started_vu = true;
    // A back end that has no protocol features runs its rings from their kicks, which the start has given it:
    // they are enabled already, and asking it to enable them would fail a start that has succeeded.
    ret = vhost_dev_set_vring_enable(vhost_dev, 1);
    if (ret != 0) {
        error_report_msg("Failed to start vrings for vhost-user-gpio: %d", ret);
        // The notifiers go back below: the vhost device must stop first, and once, or the stop that the
        // disconnect brings would give them back a second time.
        gpio->started_vu = false;
        vhost_dev_stop(vhost_dev, gpio, false);
        return ret;
    }
    unbind_guest_notifiers.dismiss();
    disable_host_notifiers.dismiss();
    return 0;
}

// The flag is cleared before the stop begins: if the stop itself leads to another one, the second
// call returns here instead of releasing the notifiers again. A stop without a matching start does
// nothing.
void vu_gpio_stop(VhostUserGPIO* gpio) {
    if (!gpio->started_vu) {
        return;
    }
    gpio->started_vu = false;
    vhost_stop_common(gpio, &gpio->vhost_dev, false);
}

// While the back end is away nothing happens here; vu_gpio_connect looks at the device's status
// when it returns and starts the vhost device then. A failed start drops the connection, so
// recovery goes through the usual disconnect and reconnect.
void vu_gpio_set_status(VhostUserGPIO* gpio, uint8_t status) {
    trace_virtio_gpio_set_status(status);
    if (!gpio->connected) {
        return;
    }
    const bool should_start = driver_started(gpio, status);
    if (gpio->vhost_dev.started == should_start) {
        return;
    }
    if (should_start) {
        if (vu_gpio_start(gpio)) {
            zova_chr_fe_disconnect(&gpio->chardev);
        }
    } else {
        vu_gpio_stop(gpio);
    }
}

uint64_t vu_gpio_get_features(VhostUserGPIO* gpio, uint64_t features, Error**) {
    return vhost_get_features(&gpio->vhost_dev, gpio_feature_bits, features);
}

void vu_gpio_get_config(VhostUserGPIO* gpio, uint8_t* config) { memcpy(config, gpio->config, GPIO_CONFIG_SIZE); }

int vu_gpio_config_notifier(VhostDev* dev) {
    VhostUserGPIO* gpio = gpio_of(dev);
    memcpy(gpio->VirtIODevice::config.data(), gpio->config, GPIO_CONFIG_SIZE);
    virtio_notify_config(gpio);
    return 0;
}

constexpr VhostDevConfigOps gpio_ops{.vhost_dev_config_notifier = vu_gpio_config_notifier};

// Initialises the vhost device for a new connection, and starts it if the driver was already
// running, which restores service after the back end restarts. It can be reached both from the
// open event and from realize; the connected test turns the second call into a success without
// further work.
int vu_gpio_connect(VhostUserGPIO* gpio, Error** errp) {
    if (gpio->connected) {
        return 0;
    }
    gpio->connected = true;
    // Registered and flagged before vhost_dev_init, so that configuration support is already
    // declared when the vhost device negotiates with the back end.
    vhost_dev_set_config_notifier(&gpio->vhost_dev, &gpio_ops);
    gpio->vhost_user.supports_config = true;
    gpio->vhost_dev.nvqs = 2;
    gpio->vhost_dev.vqs = gpio->vhost_vqs;
    gpio->vhost_dev.vq_index = 0;
    const int ret = vhost_dev_init(&gpio->vhost_dev, &gpio->vhost_user, VHOST_BACKEND_TYPE_USER, 0, errp);
    if (ret < 0) {
        return ret;
    }
    if (virtio_device_started(gpio, gpio->status)) {
        vu_gpio_start(gpio);
    }
    return 0;
}

// Undoes vu_gpio_connect. It takes a Device because it is passed as a callback to
// vhost_user_async_close, and it returns early if an earlier close has already been handled. The
// stop comes before the cleanup, since it still uses the vhost device.
void vu_gpio_disconnect(Device* dev) {
    VhostUserGPIO* gpio = VHOST_USER_GPIO(dev);
    if (!gpio->connected) {
        return;
    }
    gpio->connected = false;
    vu_gpio_stop(gpio);
    vhost_dev_cleanup(&gpio->vhost_dev);
    // Installs the handler again so that the next open event reaches vu_gpio_event; without it a
    // returning back end would go unnoticed.
    zova_chr_fe_set_handlers(&gpio->chardev, nullptr, nullptr, {vu_gpio_event, gpio}, nullptr, nullptr, true);
}

// Opening connects at once, and a connection that cannot be set up is reported and dropped.
// Closing is handed to vhost_user_async_close, because the event can arrive while code further up
// the stack is still using the vhost device that the disconnect cleans up.
void vu_gpio_event(VhostUserGPIO* gpio, CharEvent event) {
    LocalError err;
    switch (event) {
    case CHAR_EVENT_OPENED:
        if (vu_gpio_connect(gpio, err.out()) < 0) {
            err.report();
            zova_chr_fe_disconnect(&gpio->chardev);
        }
        break;
    case CHAR_EVENT_CLOSED: vhost_user_async_close(gpio, &gpio->chardev, &gpio->vhost_dev, vu_gpio_disconnect); break;
    default: break;
    }
}

// One attempt at connecting during realize: wait for the socket, initialise the vhost device, then
// read the configuration that later guest reads are served from. It is called again for each
// retry.
int vu_gpio_realize_connect(VhostUserGPIO* gpio, Error** errp) {
    int ret = zova_chr_fe_wait_connected(&gpio->chardev, errp);
    if (ret < 0) {
        return ret;
    }
    // The event handler may have connected already.
    ret = vu_gpio_connect(gpio, errp);
    if (ret < 0) {
        zova_chr_fe_disconnect(&gpio->chardev);
        return ret;
    }
    assert(gpio->connected);
    ret = vhost_dev_get_config(&gpio->vhost_dev, gpio->config, GPIO_CONFIG_SIZE, errp);
    if (ret < 0) {
        error_report_msg("vhost-user-gpio: get config failed");
        // Undone completely, with connected cleared last, so that the next attempt initialises the
        // vhost device again. If the flag stayed true, vu_gpio_connect would return success
        // without doing anything.
        zova_chr_fe_disconnect(&gpio->chardev);
        vhost_dev_cleanup(&gpio->vhost_dev);
        gpio->connected = false;
        return ret;
    }
    return 0;
}

void vu_gpio_device_realize(VhostUserGPIO* gpio, Error** errp) {
    if (!gpio->chardev.chr) {
        error_set_msg(errp, "vhost-user-gpio: chardev is mandatory");
        return;
    }
    if (!vhost_user_init(&gpio->vhost_user, &gpio->chardev, errp)) {
        return;
    }
    virtio_init(gpio, VIRTIO_ID_GPIO, GPIO_CONFIG_SIZE);
    gpio->command_vq = virtio_add_queue(gpio, 256, vhost_device_no_output);
    gpio->interrupt_vq = virtio_add_queue(gpio, 256, vhost_device_no_output);
    gpio->connected = false;
    // Installed before the first attempt, so the open event may connect the device before
    // vu_gpio_realize_connect gets to it.
    zova_chr_fe_set_handlers(&gpio->chardev, nullptr, nullptr, {vu_gpio_event, gpio}, nullptr, nullptr, true);
    const int ret = vhost_user_connect_with_retries(GPIO_REALIZE_RETRIES, errp, [gpio](Error** connect_errp) {
        return vu_gpio_realize_connect(gpio, connect_errp);
    });
    if (ret < 0) {
        // The handler is removed before the queues go, so that a late socket event cannot reach a
        // device that is half torn down.
        zova_chr_fe_set_handlers(&gpio->chardev, nullptr, nullptr, nullptr, nullptr, nullptr, false);
        virtio_delete_queue(gpio->command_vq);
        virtio_delete_queue(gpio->interrupt_vq);
        virtio_cleanup(gpio);
        vhost_user_cleanup(&gpio->vhost_user);
    }
}

// The stop runs while the handler and the vhost device are still there. Then the handler is
// removed, so that no open event can connect the device again during the rest of the teardown.
void vu_gpio_device_unrealize(VhostUserGPIO* gpio) {
    vu_gpio_set_status(gpio, 0);
    zova_chr_fe_set_handlers(&gpio->chardev, nullptr, nullptr, nullptr, nullptr, nullptr, false);
    vhost_dev_cleanup(&gpio->vhost_dev);
    vhost_user_cleanup(&gpio->vhost_user);
    virtio_delete_queue(gpio->command_vq);
    virtio_delete_queue(gpio->interrupt_vq);
    virtio_cleanup(gpio);
}

constexpr VMStateDescription vu_gpio_vmstate{.name = "vhost-user-gpio", .unmigratable = true};
constexpr Property vu_gpio_properties[] = {PROPERTY(VhostUserGPIO, chardev, "chardev")};

void vu_gpio_class_init(VirtioDeviceClass* vdc) {
    vdc->DeviceClass::vmsd = &vu_gpio_vmstate;
    vdc->categories |= DEVICE_CATEGORY_INPUT;
    device_class_set_props(vdc, vu_gpio_properties);
    vdc->realize = hook<vu_gpio_device_realize>;
    vdc->unrealize = hook<vu_gpio_device_unrealize>;
    vdc->get_features = hook<vu_gpio_get_features>;
    vdc->set_status = hook<vu_gpio_set_status>;
    vdc->get_config = hook<vu_gpio_get_config>;
    vdc->guest_notifier_mask = hook<vhost_guest_notifier_mask<VhostUserGPIO>>;
    vdc->get_vhost = hook<vhost_get_vhost<VhostUserGPIO>>;
    vdc->queue_reset = vhost_device_queue_reset;
    vdc->queue_enable = vhost_device_queue_enable;
}

const TypeRegistration<VhostUserGPIO> vu_gpio_type{{
    .name = "vhost-user-gpio-device",
    .parent = TYPE_VIRTIO_DEVICE,
    .class_init = hook<vu_gpio_class_init>,
}};

// ---- vhost-user-fs ----

constexpr uint16_t VIRTIO_ID_FS = 26;
constexpr size_t VUF_TAG_SIZE = 36;
// The tag's 36 bytes followed by a 4-byte queue count, together 40.
constexpr size_t VUF_CONFIG_SIZE = 40;
constexpr unsigned VUF_MAX_QUEUE_SIZE = 1024;
constexpr int vuf_feature_bits[] = {VIRTIO_F_VERSION_1,       VIRTIO_RING_F_INDIRECT_DESC, VIRTIO_RING_F_EVENT_IDX,
                                    VIRTIO_F_NOTIFY_ON_EMPTY, VIRTIO_F_RING_PACKED,        VIRTIO_F_IOMMU_PLATFORM,
                                    VIRTIO_F_RING_RESET,      VHOST_INVALID_FEATURE_BIT};
constexpr StartMessages vuf_messages{[](int e) { error_report_msg("Error starting vhost: %d", e); }, true};

// Its queue count is a property, so the vhost queue array is allocated at realize instead of being
// a fixed member. There is no connected flag or socket event handler here: only status changes
// start or stop this device.
struct VhostUserFs : VirtIODevice {
    CharFrontEnd chardev;
    std::optional<std::string> tag;
    uint16_t num_request_queues = 1;
    uint16_t queue_size = 128;
    int32_t bootindex = -1;
    VhostUserState vhost_user;
    VhostDev vhost_dev;
    // The vhost device keeps a plain pointer to this array, so it is released only after the vhost
    // device has been cleaned up.
    std::unique_ptr<VhostVirtqueue[]> vhost_vqs;
    // Queue 0 of the device; the request queues in req_vqs follow it as queues 1 and up.
    VirtQueue* hiprio_vq = nullptr;
    std::vector<VirtQueue*> req_vqs;
};

[[maybe_unused]] inline constexpr ObjectCast<VhostUserFs> VHOST_USER_FS{"vhost-user-fs-device"};

// Builds the configuration in a zeroed local buffer, so unused tag bytes read as zero. With the
// tag "share" and 2 request queues, bytes 0 to 4 hold the tag, bytes 5 to 35 are zero, and bytes
// 36 to 39 hold 2 in the byte order the guest expects. Realize has made sure that the tag is set.
void vuf_get_config(VhostUserFs* fs, uint8_t* config) {
    uint8_t cfg[VUF_CONFIG_SIZE] = {};
    // The tag is NUL-terminated only when it is shorter than its field.
    memcpy(cfg, fs->tag->data(), std::min(fs->tag->size(), VUF_TAG_SIZE));
    const uint32_t queues = virtio_tswap<uint32_t>(fs, fs->num_request_queues);
    memcpy(cfg + VUF_TAG_SIZE, &queues, sizeof(queues));
    memcpy(config, cfg, VUF_CONFIG_SIZE);
}

// Acts only when the wanted state differs from the current one. The result of a failed start is
// dropped, so the next status write that still wants a running device tries again.
void vuf_set_status(VhostUserFs* fs, uint8_t status) {
    const bool should_start = driver_started(fs, status);
    if (fs->vhost_dev.started == should_start) {
        return;
    }
    if (should_start) {
        vhost_start_common(fs, &fs->vhost_dev, vuf_messages);
    } else {
        vhost_stop_common(fs, &fs->vhost_dev, true);
    }
}

uint64_t vuf_get_features(VhostUserFs* fs, uint64_t requested, Error**) {
    return vhost_get_features(&fs->vhost_dev, vuf_feature_bits, requested);
}

// Copes with a device that has no queues, and leaves the object empty so that a second call does
// nothing.
void vuf_delete_queues(VhostUserFs* fs) {
    if (fs->hiprio_vq) {
        virtio_delete_queue(fs->hiprio_vq);
        fs->hiprio_vq = nullptr;
    }
    for (VirtQueue* vq : fs->req_vqs) {
        virtio_delete_queue(vq);
    }
    fs->req_vqs.clear();
}

// Checks all the properties before building anything, so that these failures need no cleanup.
// After that it builds vhost-user state, virtio device, queues and vhost device in order, and a
// failure of the last step releases the others.
void vuf_device_realize(VhostUserFs* fs, Error** errp) {
    if (!fs->chardev.chr) {
        error_set_msg(errp, "missing chardev");
        return;
    }
    if (!fs->tag) {
        error_set_msg(errp, "missing tag property");
        return;
    }
    if (fs->tag->empty()) {
        error_set_msg(errp, "tag property cannot be empty");
        return;
    }
    // A tag of exactly 36 bytes is allowed: it fills the field and has no terminating zero.
    if (fs->tag->size() > VUF_TAG_SIZE) {
        error_set_msg(errp, "tag property must be %zu bytes or less", VUF_TAG_SIZE);
        return;
    }
    if (fs->num_request_queues == 0) {
        error_set_msg(errp, "num-request-queues property must be larger than 0");
        return;
    }
    // The high-priority queue comes first, and every queue counts against the device's limit.
    if (fs->num_request_queues > VIRTIO_QUEUE_MAX - 1) {
        error_set_msg(errp, "num-request-queues property must be at most %u", VIRTIO_QUEUE_MAX - 1);
        return;
    }
    // A power of two shares no bits with the number below it: 128 & 127 is 0 and passes, while 96
    // & 95 is 64 and is refused. Zero would pass that test, so it is checked on its own.
    if (fs->queue_size == 0 || (fs->queue_size & (fs->queue_size - 1))) {
        error_set_msg(errp, "queue-size property must be a power of 2");
        return;
    }
    if (fs->queue_size > VUF_MAX_QUEUE_SIZE) {
        error_set_msg(errp, "queue-size property must be %u or smaller", VUF_MAX_QUEUE_SIZE);
        return;
    }
    if (!vhost_user_init(&fs->vhost_user, &fs->chardev, errp)) {
        return;
    }
    virtio_init(fs, VIRTIO_ID_FS, VUF_CONFIG_SIZE);
    // Added before the request queues, because queue numbers follow the order of creation and the
    // high-priority queue must be number 0.
    fs->hiprio_vq = virtio_add_queue(fs, fs->queue_size, vhost_device_no_output);
    for (unsigned i = 0; i < fs->num_request_queues; i++) {
        fs->req_vqs.push_back(virtio_add_queue(fs, fs->queue_size, vhost_device_no_output));
    }
    // One more than the request queues, for the high-priority queue: the default of 1 gives 2, and
    // this count must match the virtio queues added above.
    const unsigned nvqs = 1u + fs->num_request_queues;
    fs->vhost_vqs = std::make_unique<VhostVirtqueue[]>(nvqs);
    fs->vhost_dev.nvqs = nvqs;
    fs->vhost_dev.vqs = fs->vhost_vqs.get();
    fs->vhost_dev.vq_index = 0;
    if (vhost_dev_init(&fs->vhost_dev, &fs->vhost_user, VHOST_BACKEND_TYPE_USER, 0, errp) < 0) {
        vhost_user_cleanup(&fs->vhost_user);
        vuf_delete_queues(fs);
        virtio_cleanup(fs);
        fs->vhost_vqs.reset();
    }
}

// The stop comes first, while queues and notifiers exist. The queue array is freed last, because
// the vhost device points into it until its cleanup.
void vuf_device_unrealize(VhostUserFs* fs) {
    vuf_set_status(fs, 0);
    vhost_dev_cleanup(&fs->vhost_dev);
    vhost_user_cleanup(&fs->vhost_user);
    vuf_delete_queues(fs);
    virtio_cleanup(fs);
    fs->vhost_vqs.reset();
}

// Added when the object is created and not at realize, so that it can be set beforehand and the
// PCI proxy can make an alias for it.
void vuf_instance_init(VhostUserFs* fs) {
    bootindex_property_add(fs, &fs->bootindex, "bootindex", "/filesystem@0", fs);
}

constexpr VMStateDescription vuf_vmstate{.name = "vhost-user-fs", .unmigratable = true};
constexpr Property vuf_properties[] = {
    PROPERTY(VhostUserFs, chardev, "chardev"),
    PROPERTY(VhostUserFs, tag, "tag"),
    PROPERTY(VhostUserFs, num_request_queues, "num-request-queues", 1),
    PROPERTY(VhostUserFs, queue_size, "queue-size", 128),
};

void vuf_class_init(VirtioDeviceClass* vdc) {
    vdc->DeviceClass::vmsd = &vuf_vmstate;
    vdc->categories |= DEVICE_CATEGORY_STORAGE;
    device_class_set_props(vdc, vuf_properties);
    vdc->realize = hook<vuf_device_realize>;
    vdc->unrealize = hook<vuf_device_unrealize>;
    vdc->get_features = hook<vuf_get_features>;
    vdc->get_config = hook<vuf_get_config>;
    vdc->set_status = hook<vuf_set_status>;
    vdc->guest_notifier_mask = hook<vhost_guest_notifier_mask<VhostUserFs>>;
    vdc->guest_notifier_pending = hook<vhost_guest_notifier_pending<VhostUserFs>>;
    vdc->get_vhost = hook<vhost_get_vhost<VhostUserFs>>;
    vdc->queue_reset = vhost_device_queue_reset;
    vdc->queue_enable = vhost_device_queue_enable;
}

const TypeRegistration<VhostUserFs> vuf_type{{
    .name = "vhost-user-fs-device",
    .parent = TYPE_VIRTIO_DEVICE,
    .instance_init = hook<vuf_instance_init>,
    .class_init = hook<vuf_class_init>,
}};

// ---- The PCI proxies: modern-only functions, each with its vector count decided at realize ----

template <class Inner>
struct VhostUserPCI : VirtioPCI {
    // Embedded in the proxy, so the device shares the proxy's memory and lifetime. Each proxy's
    // instance_init must initialise it with the type name that matches Inner.
    Inner vdev;
};
using VhostUserI2CPCI = VhostUserPCI<VhostUserI2C>;
using VhostUserRNGPCI = VhostUserPCI<VhostUserRNG>;
using VhostUserGPIOPCI = VhostUserPCI<VhostUserGPIO>;
using VhostUserFsPCI = VhostUserPCI<VhostUserFs>;

// Sets the identity fields common to the four proxies, leaving category and PCI class as the only
// choices for the caller.
void set_identity(VirtioPCIClass* k, unsigned category, uint16_t class_id) {
    k->categories |= category;
    k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    // Zero: the transport gives the modern id at plug time.
    k->device_id = 0;
    k->revision = 0;
    k->class_id = class_id;
}

// The downcast holds because this hook is installed only on the I2C proxy's class. The vector
// count must be set before the inner device is realized, since realizing it plugs it into the
// proxy's bus. There is no vectors property here, so the count is fixed at 1.
void vhost_user_i2c_pci_realize(VirtioPCI* proxy, Error** errp) {
    auto* s = static_cast<VhostUserI2CPCI*>(proxy);
    proxy->nvectors = 1;
    zdev_realize(&s->vdev, &proxy->bus, errp);
}

void vhost_user_i2c_pci_class_init(VirtioPCIClass* k) {
    set_identity(k, DEVICE_CATEGORY_INPUT, PCI_CLASS_COMMUNICATION_OTHER);
    k->realize = hook<vhost_user_i2c_pci_realize>;
}

void vhost_user_i2c_pci_instance_init(VhostUserI2CPCI* s) {
    virtio_instance_init_common(s, &s->vdev, sizeof(s->vdev), "vhost-user-i2c-device");
}

void vhost_user_rng_pci_realize(VirtioPCI* proxy, Error** errp) {
    auto* s = static_cast<VhostUserRNGPCI*>(proxy);
    // Supplies 1 as the default for a proxy whose vectors property was left unspecified, which is
    // why the property below defaults to that marker and not to a number.
    virtio_pci_default_vectors(proxy, 1);
    zdev_realize(&s->vdev, &proxy->bus, errp);
}

constexpr Property vhost_user_rng_pci_properties[] = {
    PROPERTY(VirtioPCI, nvectors, "vectors", DEV_NVECTORS_UNSPECIFIED),
};

void vhost_user_rng_pci_class_init(VirtioPCIClass* k) {
    set_identity(k, DEVICE_CATEGORY_INPUT, PCI_CLASS_OTHERS);
    device_class_set_props(k, vhost_user_rng_pci_properties);
    k->realize = hook<vhost_user_rng_pci_realize>;
}

void vhost_user_rng_pci_instance_init(VhostUserRNGPCI* s) {
    virtio_instance_init_common(s, &s->vdev, sizeof(s->vdev), "vhost-user-rng");
}

void vhost_user_gpio_pci_realize(VirtioPCI* proxy, Error** errp) {
    auto* s = static_cast<VhostUserGPIOPCI*>(proxy);
    // One vector for the whole function, though the device has two queues, so they cannot each
    // have their own.
    proxy->nvectors = 1;
    zdev_realize(&s->vdev, &proxy->bus, errp);
}

void vhost_user_gpio_pci_class_init(VirtioPCIClass* k) {
    set_identity(k, DEVICE_CATEGORY_INPUT, PCI_CLASS_COMMUNICATION_OTHER);
    k->realize = hook<vhost_user_gpio_pci_realize>;
}

void vhost_user_gpio_pci_instance_init(VhostUserGPIOPCI* s) {
    virtio_instance_init_common(s, &s->vdev, sizeof(s->vdev), "vhost-user-gpio-device");
}

// The count depends on a property of the inner device, which is already set by now, though the
// inner realize has yet to check it. With the default single request queue the default is 3
// vectors, and with 4 request queues it is 6.
void vhost_user_fs_pci_realize(VirtioPCI* proxy, Error** errp) {
    auto* s = static_cast<VhostUserFsPCI*>(proxy);
    // A vector for each request queue, for the high-priority queue and for the configuration.
    virtio_pci_default_vectors(proxy, s->vdev.num_request_queues + 2u);
    zdev_realize(&s->vdev, &proxy->bus, errp);
}

constexpr Property vhost_user_fs_pci_properties[] = {
    PROPERTY(VirtioPCI, nvectors, "vectors", DEV_NVECTORS_UNSPECIFIED),
};

void vhost_user_fs_pci_class_init(VirtioPCIClass* k) {
    set_identity(k, DEVICE_CATEGORY_STORAGE, PCI_CLASS_STORAGE_OTHER);
    device_class_set_props(k, vhost_user_fs_pci_properties);
    k->realize = hook<vhost_user_fs_pci_realize>;
}

// The inner device must be initialised first: its instance_init creates the bootindex property
// that the alias refers to. The alias lets users set the boot order on the PCI function itself.
void vhost_user_fs_pci_instance_init(VhostUserFsPCI* s) {
    virtio_instance_init_common(s, &s->vdev, sizeof(s->vdev), "vhost-user-fs-device");
    object_property_add_alias(s, "bootindex", &s->vdev, "bootindex");
}

// Registers a base type and one modern-only type for each proxy, without transitional variants.
// The instance layout passed for each must be that of the proxy type its init hook expects, since
// the object is allocated by it.
const TypeFamilyRegistration vhost_user_pci_families{[] {
    virtio_pci_types_register({
        .base_name = "vhost-user-i2c-pci-base",
        .non_transitional_name = "vhost-user-i2c-pci",
        .instance = &instance_layout<VhostUserI2CPCI>,
        .instance_init = hook<vhost_user_i2c_pci_instance_init>,
        .class_init = hook<vhost_user_i2c_pci_class_init>,
    });
    virtio_pci_types_register({
        .base_name = "vhost-user-rng-pci-base",
        .non_transitional_name = "vhost-user-rng-pci",
        .instance = &instance_layout<VhostUserRNGPCI>,
        .instance_init = hook<vhost_user_rng_pci_instance_init>,
        .class_init = hook<vhost_user_rng_pci_class_init>,
    });
    virtio_pci_types_register({
        .base_name = "vhost-user-gpio-pci-base",
        .non_transitional_name = "vhost-user-gpio-pci",
        .instance = &instance_layout<VhostUserGPIOPCI>,
        .instance_init = hook<vhost_user_gpio_pci_instance_init>,
        .class_init = hook<vhost_user_gpio_pci_class_init>,
    });
    virtio_pci_types_register({
        .base_name = "vhost-user-fs-pci-base",
        .non_transitional_name = "vhost-user-fs-pci",
        .instance = &instance_layout<VhostUserFsPCI>,
        .instance_init = hook<vhost_user_fs_pci_instance_init>,
        .class_init = hook<vhost_user_fs_pci_class_init>,
    });
}};

}  // namespace
}  // namespace zova
