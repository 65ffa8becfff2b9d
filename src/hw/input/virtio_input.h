// Virtio input devices: the configuration records a driver reads through the select/subsel window, the event
// queue to the driver and the status queue from it. Subtypes fill the records and produce or consume events
// through the class slots. Main loop and vCPU threads, under the big lock.

#pragma once

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/util/byte_order.h"
#include "hw/virtio/virtio.h"

namespace zova {

struct ZovaInputHandler;
struct ZovaInputHandlerState;

inline constexpr char TYPE_VIRTIO_INPUT[] = "virtio-input-device";
inline constexpr char TYPE_VIRTIO_INPUT_HID[] = "virtio-input-hid-device";
inline constexpr char TYPE_VIRTIO_KEYBOARD[] = "virtio-keyboard-device";
inline constexpr char TYPE_VIRTIO_MOUSE[] = "virtio-mouse-device";
inline constexpr char TYPE_VIRTIO_TABLET[] = "virtio-tablet-device";
inline constexpr char TYPE_VIRTIO_INPUT_HOST[] = "virtio-input-host-device";
inline constexpr char TYPE_VHOST_USER_INPUT[] = "vhost-user-input";

struct VhostUserBackend;

enum VirtioInputConfigSelect : uint8_t {
    VIRTIO_INPUT_CFG_UNSET = 0x00,
    VIRTIO_INPUT_CFG_ID_NAME = 0x01,
    VIRTIO_INPUT_CFG_ID_SERIAL = 0x02,
    VIRTIO_INPUT_CFG_ID_DEVIDS = 0x03,
    VIRTIO_INPUT_CFG_PROP_BITS = 0x10,
    VIRTIO_INPUT_CFG_EV_BITS = 0x11,
    VIRTIO_INPUT_CFG_ABS_INFO = 0x12,
};

struct virtio_input_absinfo {
    le32 min, max, fuzz, flat, res;
};

struct virtio_input_devids {
    le16 bustype, vendor, product, version;
};

/// One configuration record, as the driver sees it.
struct virtio_input_config {
    uint8_t select;
    uint8_t subsel;
    uint8_t size;
    uint8_t reserved[5];
    union {
        char string[128];
        uint8_t bitmap[128];
        virtio_input_absinfo abs;
        virtio_input_devids ids;
    } u;
};
static_assert(sizeof(virtio_input_config) == 136);

struct virtio_input_event {
    le16 type;
    le16 code;
    le32 value;
};
static_assert(sizeof(virtio_input_event) == 8);

struct VirtIOInputQueueEntry {
    virtio_input_event event;
    VirtQueueElement* elem = nullptr;
};

struct VirtIOInput : VirtIODevice {
    uint8_t cfg_select = 0;
    uint8_t cfg_subsel = 0;
    uint32_t cfg_size = 0;
    std::vector<virtio_input_config> cfg_list;
    VirtQueue* evt = nullptr;
    VirtQueue* sts = nullptr;
    std::optional<std::string> serial;
    std::vector<VirtIOInputQueueEntry> queue;  ///< The report being built; its size is qsize.
    uint32_t qindex = 0;
    uint32_t qsize = 0;
    bool report_overlong = false;  ///< The current report outgrew the event queue: dropped up to its end.
    bool active = false;
};

struct VirtIOInputClass : VirtioDeviceClass {
    void (*realize)(Device* dev, Error** errp) = nullptr;
    void (*unrealize)(Device* dev) = nullptr;
    void (*change_active)(VirtIOInput* vinput) = nullptr;
    void (*handle_status)(VirtIOInput* vinput, virtio_input_event* event) = nullptr;
};

inline constexpr ObjectCast<VirtIOInput> VIRTIO_INPUT{TYPE_VIRTIO_INPUT};
inline constexpr ClassCast<VirtIOInputClass> VIRTIO_INPUT_CLASS{TYPE_VIRTIO_INPUT};
inline constexpr ClassOf<VirtIOInputClass> VIRTIO_INPUT_GET_CLASS{TYPE_VIRTIO_INPUT};

struct VirtIOInputHID : VirtIOInput {
    std::optional<std::string> display;
    uint32_t head = 0;
    const ZovaInputHandler* handler = nullptr;
    ZovaInputHandlerState* hs = nullptr;
    int32_t ledstate = 0;
    bool wheel_axis = true;
    /// The kinds of status event that were reported as unknown: bit n for type n below 32, and one flag for
    /// every type above, which the input standard does not define. Each is reported once in the device's life,
    /// so that a driver cannot fill the log by sending them again and again.
    uint32_t unknown_status_types = 0;
    bool unknown_status_beyond = false;
};

inline constexpr ObjectCast<VirtIOInputHID> VIRTIO_INPUT_HID{TYPE_VIRTIO_INPUT_HID};

/// A host evdev device passed through; `fd` is -1 while none is open.
struct VirtIOInputHost : VirtIOInput {
    std::optional<std::string> evdev;
    int fd = -1;
    /// The last status event could not be written and that was reported: the guest can send them as fast as it
    /// likes, and a failure is told of once until a write succeeds.
    bool write_failure_reported = false;
};

inline constexpr ObjectCast<VirtIOInputHost> VIRTIO_INPUT_HOST{TYPE_VIRTIO_INPUT_HOST};

/// A device served by an outside process over vhost-user; it owns `vhost`.
struct VHostUserInput : VirtIOInput {
    VhostUserBackend* vhost = nullptr;
    /// A configuration change from the back end has been refused and told of: a back end can send them as fast
    /// as it likes, so that is told of once.
    bool config_change_reported = false;
    /// The last read of the back end's configuration failed and was reported: the guest can read it again and
    /// again, and a failure is told of once until a read succeeds.
    bool config_failure_reported = false;
};

inline constexpr ObjectCast<VHostUserInput> VHOST_USER_INPUT{TYPE_VHOST_USER_INPUT};

/// The evdev calls of the host pass-through device, for tests to stand in for.
struct VirtioInputHostOps {
    int (*ioctl)(int fd, unsigned long request, void* arg) = [](int fd, unsigned long request, void* arg) {
        return ::ioctl(fd, request, arg);
    };
    ssize_t (*write)(int fd, const void* buf, size_t count) = [](int fd, const void* buf, size_t count) {
        return ::write(fd, buf, count);
    };
    ssize_t (*read)(int fd, void* buf, size_t count) = [](int fd, void* buf, size_t count) {
        return ::read(fd, buf, count);
    };
};
extern VirtioInputHostOps virtio_input_host_ops;

/// Hands one event to the guest; events wait until a SYN_REPORT ends their report, which goes whole or not at all.
void virtio_input_send(VirtIOInput* vinput, const virtio_input_event& event);
/// Starts the list from `table`, which ends with a record whose select is 0.
void virtio_input_init_config(VirtIOInput* vinput, const virtio_input_config* table);
/// Appends a copy; a second record for one select/subsel pair is a mistake of the caller.
void virtio_input_add_config(VirtIOInput* vinput, const virtio_input_config& config);
/// A string record; nothing for a null string.
void virtio_input_idstr_config(VirtIOInput* vinput, uint8_t select, const char* string);
/// Null when there is none.
virtio_input_config* virtio_input_find_config(VirtIOInput* vinput, uint8_t select, uint8_t subsel);

}  // namespace zova
