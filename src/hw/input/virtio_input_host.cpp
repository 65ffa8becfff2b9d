// "virtio-input-host-device": passes one evdev device of the host to the guest. The configuration describes the
// host device as its kernel reports it, host events go to the guest unchanged, and the guest's status events
// (LEDs and the like) go back to the device. The device is grabbed, so the host no longer sees its input.

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/async/main_loop.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/vmstate/vmstate.h"
#include "hw/input/virtio_input.h"
#include "machine/device/properties.h"

namespace zova {

// Every evdev ioctl, read and write below goes through this table, while open, fcntl and close are
// called directly. Realize opens the device, takes it exclusively, copies its name, ids and
// capabilities into configuration records, and only then registers the descriptor with the main
// loop. From then on virtio_input_host_event carries host events to the guest, and
// virtio_input_host_handle_status writes the guest's status events back to the same descriptor.
// Unrealize stops the handler and closes the descriptor.
VirtioInputHostOps virtio_input_host_ops;

namespace {

// The host's own event record.
struct HostInputEvent {
    int64_t sec;
    int64_t usec;
    uint16_t type;
    uint16_t code;
    int32_t value;
};
// Events are read and written as raw bytes of this struct, so its size has to match the kernel's
// record. On a host with another layout the build stops here.
static_assert(sizeof(HostInputEvent) == sizeof(input_event));

// The guest's report boundaries are the host's own: SYN_REPORT is read from the device like any
// other event and passed on, which releases the report.
void virtio_input_host_event(VirtIOInputHost* vih) {
    HostInputEvent evdev;
    // Non-blocking: read until nothing whole is left.
    ssize_t got;
    while ((got = virtio_input_host_ops.read(vih->fd, &evdev, sizeof(evdev))) == ssize_t(sizeof(evdev))) {
        virtio_input_send(vih, {evdev.type, evdev.code, uint32_t(evdev.value)});
    }
    // These are the ordinary ends of a read: nothing left for now, an interrupted call, or a part
    // of a record, which is dropped. The handler stays and runs again when there is more input.
    // End of file (0) and other errors go on below.
    if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
        return;
    }
    // An unplugged device reports hang-up for good: keeping the handler would run it at every turn of the main
    // loop. The descriptor stays open until unrealize, and the guest sees no more host input.
    const int err = got < 0 ? errno : 0;
    main_loop_set_fd_handler(vih->fd, nullptr, nullptr);
    if (err) {
        warn_report_msg("%s: %s, no more input is read from it", vih->evdev->c_str(), strerror(err));
    } else {
        warn_report_msg("%s: the device has gone, no more input is read from it", vih->evdev->c_str());
    }
}

// An EV_BITS record for one event type, when the device has any code of it.
void virtio_input_bits_config(VirtIOInputHost* vih, int type, int count) {
    // Must start zeroed, because the kernel may fill fewer bytes than asked for and the scan below
    // looks at all of them.
    virtio_input_config bits{};
    const int rc = virtio_input_host_ops.ioctl(vih->fd, EVIOCGBIT(type, count / 8), bits.u.bitmap);
    if (rc < 0) {
        return;
    }
    // The size ends at the last byte that is not zero. For keys, 0x300 codes give 96 bytes to
    // scan; if the highest code present is 0x110, byte 34 is the last one set and the size is 35.
    for (int i = 0; i < count / 8; i++) {
        if (bits.u.bitmap[i]) {
            bits.size = uint8_t(i + 1);
        }
    }
    if (bits.size == 0) {
        return;
    }
    bits.select = VIRTIO_INPUT_CFG_EV_BITS;
    bits.subsel = uint8_t(type);
    virtio_input_add_config(vih, bits);
}

// An axis whose range cannot be read gets no record, though its bit stays set in the EV_ABS
// bitmap.
void virtio_input_abs_config(VirtIOInputHost* vih, int axis) {
    struct input_absinfo absinfo {};
    if (virtio_input_host_ops.ioctl(vih->fd, EVIOCGABS(axis), &absinfo) < 0) {
        return;
    }
    virtio_input_config config{};
    config.select = VIRTIO_INPUT_CFG_ABS_INFO;
    config.subsel = uint8_t(axis);
    config.size = sizeof(virtio_input_absinfo);
    config.u.abs = {uint32_t(absinfo.minimum), uint32_t(absinfo.maximum), uint32_t(absinfo.fuzz),
                    uint32_t(absinfo.flat), uint32_t(absinfo.resolution)};
    virtio_input_add_config(vih, config);
}

void virtio_input_host_close(VirtIOInputHost* vih) {
    close(vih->fd);
    vih->fd = -1;
}

void virtio_input_host_realize(VirtIOInputHost* vih, Error** errp) {
    if (!vih->evdev) {
        error_set_msg(errp, "evdev property is required");
        return;
    }
    const char* path = vih->evdev->c_str();
    vih->fd = open(path, O_RDWR | O_CLOEXEC);
    if (vih->fd < 0) {
        error_set_errno_msg(errp, errno, "Could not open '%s'", path);
        return;
    }
    // virtio_input_host_event reads until nothing is left, so a blocking descriptor would halt the
    // main loop there.
    const int flags = fcntl(vih->fd, F_GETFL);
    if (flags < 0 || fcntl(vih->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        // The error is recorded before the descriptor is closed, since close may change errno.
        error_set_errno_msg(errp, errno, "Failed to set FD nonblocking");
        virtio_input_host_close(vih);
        return;
    }
    int version = 0;
    // Serves as the test that the path is an evdev device at all; the version itself is not used.
    if (virtio_input_host_ops.ioctl(vih->fd, EVIOCGVERSION, &version) < 0) {
        error_set_msg(errp, "%s: is not an evdev device", path);
        virtio_input_host_close(vih);
        return;
    }
    int grab = 1;
    // EVIOCGRAB takes its argument by value, so the 1 is passed in place of a pointer. Closing the
    // descriptor ends the grab.
    if (virtio_input_host_ops.ioctl(vih->fd, EVIOCGRAB, reinterpret_cast<void*>(intptr_t(grab))) < 0) {
        error_set_errno_msg(errp, errno, "%s: failed to get exclusive access", path);
        virtio_input_host_close(vih);
        return;
    }

    virtio_input_config id{};
    id.select = VIRTIO_INPUT_CFG_ID_NAME;
    // One byte is kept back for the zero set below. When the name cannot be read, it is left empty
    // and the record is still added.
    if (virtio_input_host_ops.ioctl(vih->fd, EVIOCGNAME(sizeof(id.u.string) - 1), id.u.string) < 0) {
        id.u.string[0] = '\0';
    }
    id.u.string[sizeof(id.u.string) - 1] = '\0';
    // Counts the characters without the terminating zero, unlike name_config of the virtio
    // keyboard, mouse and tablet.
    id.size = uint8_t(strlen(id.u.string));
    virtio_input_add_config(vih, id);

    struct input_id ids {};
    if (virtio_input_host_ops.ioctl(vih->fd, EVIOCGID, &ids) == 0) {
        virtio_input_config devids{};
        devids.select = VIRTIO_INPUT_CFG_ID_DEVIDS;
        devids.size = sizeof(virtio_input_devids);
        devids.u.ids = {ids.bustype, ids.vendor, ids.product, ids.version};
        virtio_input_add_config(vih, devids);
    }

    virtio_input_bits_config(vih, EV_KEY, KEY_CNT);
    virtio_input_bits_config(vih, EV_REL, REL_CNT);
    virtio_input_bits_config(vih, EV_ABS, ABS_CNT);
    virtio_input_bits_config(vih, EV_MSC, MSC_CNT);
    virtio_input_bits_config(vih, EV_SW, SW_CNT);
    virtio_input_bits_config(vih, EV_LED, LED_CNT);

    if (const virtio_input_config* abs = virtio_input_find_config(vih, VIRTIO_INPUT_CFG_EV_BITS, EV_ABS)) {
        const virtio_input_config axes = *abs;  // The list grows below.
        // Goes through the bits of the bytes in use: size 1 with bitmap 0x03 checks axes 0 to 7
        // and adds records for 0 and 1.
        for (int axis = 0; axis < axes.size * 8; axis++) {
            if (axes.u.bitmap[axis / 8] & (1u << (axis % 8))) {
                virtio_input_abs_config(vih, axis);
            }
        }
    }

    // Comes last, so that no host event is forwarded before the configuration is complete, and the
    // failure paths above have only the descriptor to close.
    main_loop_set_fd_handler(vih->fd, {virtio_input_host_event, vih}, nullptr);
}

void virtio_input_host_unrealize(VirtIOInputHost* vih) {
    if (vih->fd > 0) {
        // The handler goes before the descriptor is closed; otherwise the main loop would still
        // watch a number that another file may soon be given.
        main_loop_set_fd_handler(vih->fd, nullptr, nullptr);
        virtio_input_host_close(vih);
    }
}

void virtio_input_host_handle_status(VirtIOInput* vinput, virtio_input_event* event) {
    VirtIOInputHost* vih = VIRTIO_INPUT_HOST(vinput);
    timeval now{};
    if (gettimeofday(&now, nullptr) != 0) {
        perror("virtio_input_host_handle_status: gettimeofday");
        return;
    }
    const HostInputEvent evdev{now.tv_sec, now.tv_usec, event->type, event->code, int32_t(uint32_t(event->value))};
    if (virtio_input_host_ops.write(vih->fd, &evdev, sizeof(evdev)) != ssize_t(sizeof(evdev))) {
        // exchange sets the flag and returns its old value, so only the first failure in a row is
        // printed. The successful path clears it again.
        if (!std::exchange(vih->write_failure_reported, true)) {
            perror("virtio_input_host_handle_status: write");
        }
        return;
    }
    vih->write_failure_reported = false;
}

// The state lives in a device of this host, so a machine with this device cannot be migrated.
constexpr VMStateDescription virtio_input_host_vmstate{.name = "virtio-input-host", .unmigratable = true};

constexpr Property virtio_input_host_properties[] = {PROPERTY(VirtIOInputHost, evdev, "evdev")};

// change_active is not set here: the grab lasts from realize to unrealize, whether or not the
// guest driver is active.
void virtio_input_host_class_init(ObjectClass* klass) {
    VirtIOInputClass* vic = VIRTIO_INPUT_CLASS(klass);
    vic->DeviceClass::vmsd = &virtio_input_host_vmstate;
    device_class_set_props(vic, virtio_input_host_properties);
    vic->realize = hook<virtio_input_host_realize>;
    vic->unrealize = hook<virtio_input_host_unrealize>;
    vic->handle_status = virtio_input_host_handle_status;
}

const TypeRegistration<VirtIOInputHost> virtio_input_host_type{{
    .name = TYPE_VIRTIO_INPUT_HOST,
    .parent = TYPE_VIRTIO_INPUT,
    .class_init = hook<virtio_input_host_class_init>,
}};

}  // namespace
}  // namespace zova
