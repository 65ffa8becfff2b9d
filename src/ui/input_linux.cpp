// input-linux: grabs a host evdev keyboard, mouse or tablet and feeds its events into the input core. A key
// combination toggles the grab, handing the device back to the host and taking it again. Main-loop thread.

#include "ui/input_linux.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/async/main_loop.h"
#include "base/util/intrusive_list.h"
#include "base/util/never_destroyed.h"
#include "base/zapi/enum.h"
#include "base/zom/object.h"
#include "base/zom/property.h"
#include "base/zom/type.h"
#include "base/zom/user_creatable.h"
#include "schema/common.h"
#include "ui/input.h"
#include "ui/keymaps.h"

namespace zova {

// Reads input_event records from an evdev descriptor and turns them into key, button, motion and
// wheel events. input_linux_complete probes the device, notes its axes, its keys and which of them
// are held, and registers input_linux_event with the main loop. That function assembles records
// and hands them to the keyboard handler, the mouse handler or both. Keys are tracked whether or
// not the device is grabbed, so the same combination can give it away and take it back. Device
// calls go through this table, except the fcntl calls in input_linux_complete, which need a real
// descriptor.
EvdevOps evdev_ops{
    .open = [](const char* path, int flags) { return ::open(path, flags); },
    .close = [](int fd) { return ::close(fd); },
    .read = [](int fd, void* buf, size_t len) { return ::read(fd, buf, len); },
    .get_version = [](int fd, int* version) { return ioctl(fd, EVIOCGVERSION, version); },
    .get_bits = [](int fd, int type, void* bits, size_t len) { return ioctl(fd, EVIOCGBIT(type, len), bits); },
    .get_abs =
        [](int fd, int axis, int32_t* min, int32_t* max) {
            // Zeroed first, so a failed ioctl yields a range of 0 to 0 and not stray values.
            input_absinfo info{};
            const int rc = ioctl(fd, EVIOCGABS(axis), &info);
            *min = info.minimum;
            *max = info.maximum;
            return rc;
        },
    .get_key_state = [](int fd, void* bits, size_t len) { return ioctl(fd, EVIOCGKEY(len), bits); },
    .grab = [](int fd, int on) { return ioctl(fd, EVIOCGRAB, on); },
};

namespace {

inline constexpr char TYPE_INPUT_LINUX[] = "input-linux";
// Size of keydown. Key events with a code at or above it are dropped by the keyboard handler.
constexpr int KEY_CNT_TRACKED = 768;

// One grabbed device. fd is -1 while no device is open, and initialized is set only once
// completion has succeeded, which is when finalize has something to undo.
struct InputLinux : Object {
    std::string evdev;
    bool has_evdev = false;
    int fd = -1;
    bool repeat = false;
    // A toggle has been asked for but waits until keycount is 0.
    bool grab_request = false;
    bool grab_active = false;
    bool grab_all = false;
    bool keydown[KEY_CNT_TRACKED] = {};
    // Always the number of true entries in keydown, so both must change together.
    int keycount = 0;
    // The last wheel movement of the current report, held back until its EV_SYN.
    int wheel = 0;
    bool initialized = false;
    bool has_rel_x = false;
    bool has_abs_x = false;
    int num_keys = 0;
    int num_btns = 0;
    int abs_x_min = 0, abs_x_max = 0;
    int abs_y_min = 0, abs_y_max = 0;
    input_event event{};
    // Bytes of event filled so far; 0 between records.
    size_t read_offset = 0;
    GrabToggleKeys grab_toggle = GRAB_TOGGLE_KEYS_CTRL_CTRL;
    ListLink next;
};

constexpr ObjectCast<InputLinux> INPUT_LINUX{TYPE_INPUT_LINUX};

// Holds the devices that completed successfully. It is created on first use and never destroyed,
// so an object finalized late in the process can still take itself out.
IntrusiveList<InputLinux, &InputLinux::next>& inputs() {
    static NeverDestroyed<IntrusiveList<InputLinux, &InputLinux::next>> list;
    return *list;
}

// Flips the grab of this device and, when it has grab_all, brings the devices without grab_all to
// the same state. The recursion goes one level deep, because those devices return at the grab_all
// test.
void input_linux_toggle_grab(InputLinux* il) {
    const int rc = evdev_ops.grab(il->fd, !il->grab_active);
    // When the device cannot be grabbed, for example because another process holds it, grab_active
    // keeps telling the real state and the other devices are left alone.
    if (rc < 0) {
        return;
    }
    il->grab_active = !il->grab_active;
    if (!il->grab_all) {
        return;
    }
    for (InputLinux* item : inputs()) {
        if (item == il || item->grab_all) {
            // Devices with grab_all toggle only by their own keys.
            continue;
        }
        // Compares states and does not flip blindly: a device that is already in the wanted state
        // would otherwise end up in the opposite one.
        if (item->grab_active != il->grab_active) {
            input_linux_toggle_grab(item);
        }
    }
}

// Looks at the keys held now, so the order in which they were pressed does not matter.
bool input_linux_check_toggle(InputLinux* il) {
    switch (il->grab_toggle) {
    case GRAB_TOGGLE_KEYS_CTRL_CTRL: return il->keydown[KEY_LEFTCTRL] && il->keydown[KEY_RIGHTCTRL];
    case GRAB_TOGGLE_KEYS_ALT_ALT: return il->keydown[KEY_LEFTALT] && il->keydown[KEY_RIGHTALT];
    case GRAB_TOGGLE_KEYS_SHIFT_SHIFT: return il->keydown[KEY_LEFTSHIFT] && il->keydown[KEY_RIGHTSHIFT];
    case GRAB_TOGGLE_KEYS_META_META: return il->keydown[KEY_LEFTMETA] && il->keydown[KEY_RIGHTMETA];
    case GRAB_TOGGLE_KEYS_SCROLLLOCK: return il->keydown[KEY_SCROLLLOCK];
    case GRAB_TOGGLE_KEYS_CTRL_SCROLLLOCK:
        return (il->keydown[KEY_LEFTCTRL] || il->keydown[KEY_RIGHTCTRL]) && il->keydown[KEY_SCROLLLOCK];
    default: return false;
    }
}

// Scroll Lock is kept from the guest when it takes part in the toggle, as it would also switch the
// guest's lock state. The Ctrl key of the combination is still passed on.
bool input_linux_should_skip(InputLinux* il, const input_event& event) {
    return event.code == KEY_SCROLLLOCK &&
           (il->grab_toggle == GRAB_TOGGLE_KEYS_SCROLLLOCK || il->grab_toggle == GRAB_TOGGLE_KEYS_CTRL_SCROLLLOCK);
}

void input_linux_handle_keyboard(InputLinux* il, const input_event& event) {
    if (event.type != EV_KEY) {
        return;
    }
    if (event.value > 2 || (event.value > 1 && !il->repeat)) {
        // 2 is auto-repeat, passed on only when asked for.
        return;
    }
    if (event.code >= KEY_CNT_TRACKED) {
        return;
    }
    // Counts only real changes, so an auto-repeat or a release without a known press leaves
    // keycount right.
    if (event.value && !il->keydown[event.code]) {
        il->keydown[event.code] = true;
        il->keycount++;
    }
    if (!event.value && il->keydown[event.code]) {
        il->keydown[event.code] = false;
        il->keycount--;
    }
    // Comes before the toggle below, so the release of the last key still reaches the guest when
    // the grab is about to end. Left Ctrl and right Ctrl down set grab_request; after both are up,
    // keycount is 0 and the grab switches.
    if (il->grab_active && !input_linux_should_skip(il, event)) {
        zova_input_key_send_zcode(nullptr, zova_input_linux_to_zcode(event.code), event.value != 0);
    }
    if (input_linux_check_toggle(il)) {
        il->grab_request = true;
    }
    // The switch happens once every key is up, so that neither side sees a stuck key.
    if (il->grab_request && !il->keycount) {
        il->grab_request = false;
        input_linux_toggle_grab(il);
    }
}

// Sends one wheel step as a press and a release in separate batches, so that they are not merged
// into one report.
void input_linux_event_mouse_button(InputButton button) {
    zova_input_send_btn(nullptr, button, true);
    zova_input_batch_end();
    zova_input_send_btn(nullptr, button, false);
    zova_input_batch_end();
}

void input_linux_handle_mouse(InputLinux* il, const input_event& event) {
    // Without the grab the host is using the pointer, so nothing is passed on.
    if (!il->grab_active) {
        return;
    }
    switch (event.type) {
    case EV_KEY:
        switch (event.code) {
        case BTN_LEFT: zova_input_send_btn(nullptr, INPUT_BUTTON_LEFT, event.value); break;
        case BTN_RIGHT: zova_input_send_btn(nullptr, INPUT_BUTTON_RIGHT, event.value); break;
        case BTN_MIDDLE: zova_input_send_btn(nullptr, INPUT_BUTTON_MIDDLE, event.value); break;
        case BTN_SIDE: zova_input_send_btn(nullptr, INPUT_BUTTON_SIDE, event.value); break;
        case BTN_EXTRA: zova_input_send_btn(nullptr, INPUT_BUTTON_EXTRA, event.value); break;
        case BTN_GEAR_UP: zova_input_send_btn(nullptr, INPUT_BUTTON_WHEEL_UP, event.value); break;
        case BTN_GEAR_DOWN: zova_input_send_btn(nullptr, INPUT_BUTTON_WHEEL_DOWN, event.value); break;
        default: break;
        }
        break;
    case EV_REL:
        switch (event.code) {
        case REL_X: zova_input_send_rel(nullptr, INPUT_AXIS_X, event.value); break;
        case REL_Y: zova_input_send_rel(nullptr, INPUT_AXIS_Y, event.value); break;
        case REL_WHEEL: il->wheel = event.value; break;
        default: break;
        }
        break;
    case EV_ABS:
        switch (event.code) {
        // Passes the device's own range along, so that the input core can scale the position.
        case ABS_X: zova_input_send_abs(nullptr, INPUT_AXIS_X, event.value, il->abs_x_min, il->abs_x_max); break;
        case ABS_Y: zova_input_send_abs(nullptr, INPUT_AXIS_Y, event.value, il->abs_y_min, il->abs_y_max); break;
        default: break;
        }
        break;
    case EV_SYN:
        // EV_SYN ends a report, so the motion and buttons gathered since the last one take effect
        // together. The wheel step follows in batches of its own.
        zova_input_batch_end();
        if (il->wheel != 0) {
            input_linux_event_mouse_button(il->wheel > 0 ? INPUT_BUTTON_WHEEL_UP : INPUT_BUTTON_WHEEL_DOWN);
            il->wheel = 0;
        }
        break;
    default: break;
    }
}

// Drains the device: the loop goes on record by record until a read fails with EAGAIN or returns
// less than the rest of a record.
void input_linux_event(InputLinux* il) {
    for (;;) {
        auto* bytes = reinterpret_cast<uint8_t*>(&il->event);
        const ssize_t rc = evdev_ops.read(il->fd, bytes + il->read_offset, sizeof(il->event) - il->read_offset);
        if (rc < 0) {
            if (errno != EAGAIN) {
                fprintf(stderr, "%s: read: %s\n", __func__, strerror(errno));
                // The handler goes before the close, so the main loop never watches a descriptor
                // number that may be reused. The object stays in the list with fd at -1, and
                // finalize then skips the close.
                main_loop_set_fd_handler(il->fd, nullptr, nullptr);
                evdev_ops.close(il->fd);
                il->fd = -1;
            }
            return;
        }
        il->read_offset += size_t(rc);
        if (il->read_offset < sizeof(il->event)) {
            // Keeps the partial record; the next call continues at read_offset.
            return;
        }
        il->read_offset = 0;
        if (il->num_keys) {
            input_linux_handle_keyboard(il, il->event);
        }
        // Needs an axis as well as a button. A device that also has keys gets each record passed
        // to both handlers.
        if ((il->has_rel_x || il->has_abs_x) && il->num_btns) {
            input_linux_handle_mouse(il, il->event);
        }
    }
}

// Opens and probes the device, then starts listening. Each failure after the open has to go
// through fail, because finalize closes nothing until initialized is set.
void input_linux_complete(Object* obj, Error** errp) {
    InputLinux* il = INPUT_LINUX(obj);
    if (!il->has_evdev) {
        error_set_msg(errp, "no input device specified");
        return;
    }
    il->fd = evdev_ops.open(il->evdev.c_str(), O_RDWR | O_CLOEXEC);
    if (il->fd < 0) {
        error_set_errno_msg(errp, errno, "Could not open '%s'", il->evdev.c_str());
        return;
    }
    auto fail = [&] {
        evdev_ops.close(il->fd);
        il->fd = -1;
    };
    // Reads the flags first so that the others are kept. Without O_NONBLOCK the read loop in
    // input_linux_event would hang the main loop once the device runs dry.
    const int flags = fcntl(il->fd, F_GETFL);
    if (flags < 0 || fcntl(il->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        error_set_errno_msg(errp, errno, "Failed to set FD nonblocking");
        fail();
        return;
    }
    int version;
    if (evdev_ops.get_version(il->fd, &version) < 0) {
        error_set_msg(errp, "%s: is not an evdev device", il->evdev.c_str());
        fail();
        return;
    }
    // One byte covers event types 0 to 7, which is enough for EV_KEY (1), EV_REL (2) and EV_ABS
    // (3).
    uint8_t evtmap = 0;
    // Type 0 asks for the supported event types themselves. Success returns a byte count, hence
    // the test for a negative value.
    if (evdev_ops.get_bits(il->fd, 0, &evtmap, sizeof(evtmap)) < 0) {
        error_set_msg(errp, "%s: failed to read event bits", il->evdev.c_str());
        fail();
        return;
    }
    if (evtmap & (1 << EV_REL)) {
        uint8_t relmap = 0;
        if (evdev_ops.get_bits(il->fd, EV_REL, &relmap, sizeof(relmap)) < 0) {
            error_set_msg(errp, "%s: failed to read event bits", il->evdev.c_str());
            fail();
            return;
        }
        il->has_rel_x = relmap & (1 << REL_X);
    }
    if (evtmap & (1 << EV_ABS)) {
        uint8_t absmap = 0;
        if (evdev_ops.get_bits(il->fd, EV_ABS, &absmap, sizeof(absmap)) < 0) {
            error_set_msg(errp, "%s: failed to read event bits", il->evdev.c_str());
            fail();
            return;
        }
        if (absmap & (1 << ABS_X)) {
            // The X axis stands for a tablet here, and the range of ABS_Y must then be readable
            // too.
            il->has_abs_x = true;
            int32_t min, max;
            if (evdev_ops.get_abs(il->fd, ABS_X, &min, &max) < 0) {
                error_set_msg(errp, "%s: failed to get get absolute X value", il->evdev.c_str());
                fail();
                return;
            }
            il->abs_x_min = min;
            il->abs_x_max = max;
            if (evdev_ops.get_abs(il->fd, ABS_Y, &min, &max) < 0) {
                error_set_msg(errp, "%s: failed to get get absolute Y value", il->evdev.c_str());
                fail();
                return;
            }
            il->abs_y_min = min;
            il->abs_y_max = max;
        }
    }
    if (evtmap & (1 << EV_KEY)) {
        uint8_t keymap[KEY_CNT / 8] = {}, keystate[KEY_CNT / 8] = {};
        if (evdev_ops.get_bits(il->fd, EV_KEY, keymap, sizeof(keymap)) < 0) {
            error_set_msg(errp, "%s: failed to read event bits", il->evdev.c_str());
            fail();
            return;
        }
        if (evdev_ops.get_key_state(il->fd, keystate, sizeof(keystate)) < 0) {
            error_set_msg(errp, "%s: failed to get global key state", il->evdev.c_str());
            fail();
            return;
        }
        for (int i = 0; i < KEY_CNT; i++) {
            if (!(keymap[i / 8] & (1 << (i % 8)))) {
                continue;
            }
            // Codes from BTN_MISC up to KEY_OK, and from BTN_TRIGGER_HAPPY on, count as buttons.
            // BTN_LEFT, 272, raises num_btns and KEY_A, 30, raises num_keys.
            if ((i >= BTN_MISC && i < KEY_OK) || i >= BTN_TRIGGER_HAPPY) {
                il->num_btns++;
            } else {
                il->num_keys++;
            }
            // Records keys already held, such as the Enter that started the program, so that their
            // release brings keycount back to 0. Code 30 is bit 6 of byte 3.
            if (i < KEY_CNT_TRACKED && (keystate[i / 8] & (1 << (i % 8)))) {
                il->keydown[i] = true;
                il->keycount++;
            }
        }
    }
    main_loop_set_fd_handler(il->fd, Callback<void()>(input_linux_event, il), nullptr);
    if (il->keycount) {
        // Grab once the keys held now are released.
        il->grab_request = true;
    } else {
        // With grab_all set, this also brings the devices completed earlier to the same state.
        input_linux_toggle_grab(il);
    }
    inputs().push_back(il);
    // Set last, once the handler and the list entry that finalize takes back are both in place.
    il->initialized = true;
}

// Leaves the list first, so that a toggle on another device no longer reaches this one. Closing
// the descriptor also makes the kernel drop the grab.
void input_linux_instance_finalize(InputLinux* il) {
    if (il->initialized) {
        inputs().remove(il);
        if (il->fd >= 0) {
            main_loop_set_fd_handler(il->fd, nullptr, nullptr);
            evdev_ops.close(il->fd);
        }
    }
}

std::string get_evdev(Object* obj, Error**) { return INPUT_LINUX(obj)->evdev; }

void set_evdev(Object* obj, const std::string& value, Error** errp) {
    InputLinux* il = INPUT_LINUX(obj);
    if (il->has_evdev) {
        error_set_msg(errp, "evdev property already set");
        return;
    }
    il->evdev = value;
    il->has_evdev = true;
}

bool get_grab_all(Object* obj, Error**) { return INPUT_LINUX(obj)->grab_all; }
// Read at each toggle, so a change applies from the next one on.
void set_grab_all(Object* obj, bool value, Error**) { INPUT_LINUX(obj)->grab_all = value; }
bool get_repeat(Object* obj, Error**) { return INPUT_LINUX(obj)->repeat; }
void set_repeat(Object* obj, bool value, Error**) { INPUT_LINUX(obj)->repeat = value; }
int get_grab_toggle(Object* obj, Error**) { return int(INPUT_LINUX(obj)->grab_toggle); }
// A value that input_linux_check_toggle does not know makes no combination match, so the grab then
// stays as it is.
void set_grab_toggle(Object* obj, int value, Error**) { INPUT_LINUX(obj)->grab_toggle = GrabToggleKeys(value); }

void input_linux_class_init(ObjectClass* oc) {
    USER_CREATABLE_CLASS(oc)->complete = input_linux_complete;
    object_class_property_add_str(oc, "evdev", get_evdev, set_evdev);
    object_class_property_add_bool(oc, "grab_all", get_grab_all, set_grab_all);
    object_class_property_add_bool(oc, "repeat", get_repeat, set_repeat);
    object_class_property_add_enum(oc, "grab-toggle", "GrabToggleKeys", zapi_enum_table(GrabToggleKeys{}),
                                   get_grab_toggle, set_grab_toggle);
}

const TypeRegistration<InputLinux> input_linux_type{{
    .name = TYPE_INPUT_LINUX,
    .parent = TYPE_OBJECT,
    .instance_finalize = hook<input_linux_instance_finalize>,
    .class_init = hook<input_linux_class_init>,
    .interfaces = {TYPE_USER_CREATABLE},
}};

}  // namespace
}  // namespace zova
