// HID keyboard, mouse and tablet state: event queues, report building, the LED report and the idle timer.

#include "hw/input/hid.h"

#include <algorithm>
#include <cassert>
#include <cerrno>

#include "base/async/clock.h"
#include "base/trace/trace.h"
#include "base/vmstate/vmstate.h"
#include "ui/input.h"
#include "ui/keymaps.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(hid_kbd_queue_full, "queue full");
ZOVA_TRACE_EVENT(hid_kbd_queue_empty, "queue empty");

constexpr uint32_t QUEUE_LENGTH = HID_QUEUE_LENGTH;
constexpr uint32_t QUEUE_MASK = QUEUE_LENGTH - 1;

// HID keyboard usages for set-1 scancodes: index = code & 0x7f, plus 0x80 after the 0xe0 prefix.
// 0xe8 and 0xe9 stand for the prefix bytes 0xe0 and 0xe1 themselves.
constexpr uint8_t hid_usage_keys[0x100] = {
    0x00, 0x29, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2d, 0x2e, 0x2a, 0x2b, 0x14, 0x1a, 0x08,
    0x15, 0x17, 0x1c, 0x18, 0x0c, 0x12, 0x13, 0x2f, 0x30, 0x28, 0xe0, 0x04, 0x16, 0x07, 0x09, 0x0a, 0x0b, 0x0d, 0x0e,
    0x0f, 0x33, 0x34, 0x35, 0xe1, 0x31, 0x1d, 0x1b, 0x06, 0x19, 0x05, 0x11, 0x10, 0x36, 0x37, 0x38, 0xe5, 0x55, 0xe2,
    0x2c, 0x39, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e, 0x3f, 0x40, 0x41, 0x42, 0x43, 0x53, 0x47, 0x5f, 0x60, 0x61, 0x56, 0x5c,
    0x5d, 0x5e, 0x57, 0x59, 0x5a, 0x5b, 0x62, 0x63, 0x46, 0x00, 0x64, 0x44, 0x45, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d,
    0x6e, 0xe8, 0xe9, 0x71, 0x72, 0x73, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x85, 0x00, 0x00, 0x00, 0x00, 0x88, 0x00,
    0x00, 0x87, 0x00, 0x00, 0x00, 0x00, 0x00, 0x8a, 0x00, 0x8b, 0x00, 0x89, 0xe7, 0x65, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x58, 0xe4, 0x00, 0x00, 0x7f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x81, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x54, 0x00, 0x46, 0xe6, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x48, 0x48, 0x4a, 0x52, 0x4b, 0x00, 0x50, 0x00, 0x4f, 0x00, 0x4d, 0x51,
    0x4e, 0x49, 0x4c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe3, 0xe7, 0x65, 0x66, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

int clamp127(int value) { return std::clamp(value, -127, 127); }

int32_t button_bit(InputButton button) {
    switch (button) {
    case INPUT_BUTTON_LEFT: return 0x01;
    case INPUT_BUTTON_RIGHT: return 0x02;
    case INPUT_BUTTON_MIDDLE: return 0x04;
    case INPUT_BUTTON_SIDE: return 0x08;
    case INPUT_BUTTON_EXTRA: return 0x10;
    default: return 0;
    }
}

void hid_pointer_event(HIDState* hs, ZovaConsole*, InputEvent* evt) {
    assert(hs->n < QUEUE_LENGTH);
    HIDPointerEvent* e = &hs->ptr.queue[(hs->head + hs->n) & QUEUE_MASK];
    switch (evt->type) {
    case INPUT_EVENT_TYPE_REL: {
        const InputMoveEvent& move = evt->u.get<InputMoveEvent>();
        (move.axis == INPUT_AXIS_X ? e->xdx : e->ydy) += int32_t(move.value);
        break;
    }
    case INPUT_EVENT_TYPE_ABS: {
        const InputMoveEvent& move = evt->u.get<InputMoveEvent>();
        (move.axis == INPUT_AXIS_X ? e->xdx : e->ydy) = int32_t(move.value);
        break;
    }
    case INPUT_EVENT_TYPE_BTN: {
        const InputBtnEvent& btn = evt->u.get<InputBtnEvent>();
        if (btn.down) {
            e->buttons_state |= button_bit(btn.button);
            if (btn.button == INPUT_BUTTON_WHEEL_UP) {
                e->dz--;
            } else if (btn.button == INPUT_BUTTON_WHEEL_DOWN) {
                e->dz++;
            }
        } else {
            e->buttons_state &= ~button_bit(btn.button);
        }
        break;
    }
    default: break;
    }
}

void hid_pointer_sync(HIDState* hs) {
    if (hs->n == HID_QUEUE_LENGTH - 1) {
        // Full: the current entry keeps accumulating, so the latest button state is not lost.
        return;
    }
    HIDPointerEvent* prev = &hs->ptr.queue[(hs->head + hs->n - 1) & QUEUE_MASK];
    HIDPointerEvent* curr = &hs->ptr.queue[(hs->head + hs->n) & QUEUE_MASK];
    HIDPointerEvent* next = &hs->ptr.queue[(hs->head + hs->n + 1) & QUEUE_MASK];
    if (hs->n > 0 && curr->buttons_state == prev->buttons_state) {
        // Motion only, and the previous event is not yet seen by the guest: merge.
        if (hs->kind == HID_MOUSE) {
            prev->xdx += curr->xdx;
            prev->ydy += curr->ydy;
            curr->xdx = curr->ydy = 0;
        } else {
            prev->xdx = curr->xdx;
            prev->ydy = curr->ydy;
        }
        prev->dz += curr->dz;
        curr->dz = 0;
        return;
    }
    if (hs->kind == HID_MOUSE) {
        next->xdx = next->ydy = 0;
    } else {
        next->xdx = curr->xdx;
        next->ydy = curr->ydy;
    }
    next->dz = 0;
    next->buttons_state = curr->buttons_state;
    hs->n++;
    hs->event();
}

void hid_keyboard_event(HIDState* hs, ZovaConsole*, InputEvent* evt) {
    const InputKeyEvent& key = evt->u.get<InputKeyEvent>();
    int scancodes[3];
    const int count = zova_input_key_to_scancodes(key.key, key.down, scancodes);
    if (hs->n + uint32_t(count) > HID_QUEUE_LENGTH) {
        trace_hid_kbd_queue_full();
        return;
    }
    for (int i = 0; i < count; i++) {
        hs->kbd.keycodes[(hs->head + hs->n) & QUEUE_MASK] = uint32_t(scancodes[i]);
        hs->n++;
    }
    hs->event();
}

void hid_keyboard_process_keycode(HIDState* hs) {
    if (hs->n == 0) {
        return;
    }
    const uint32_t keycode = hs->kbd.keycodes[hs->head];
    hs->head = (hs->head + 1) & QUEUE_MASK;
    hs->n--;
    if (hs->n == 0) {
        trace_hid_kbd_queue_empty();
    }
    const int slot = int(keycode & 0x7f) | ((hs->kbd.modifiers >> 1) & (1 << 7));
    const uint8_t usage = hid_usage_keys[slot];
    hs->kbd.modifiers &= ~(1 << 8);
    const bool release = keycode & 0x80;

    switch (usage) {
    case 0x00: return;
    case 0xe0:
        assert((keycode & 0x7f) == 0x1d);
        if (hs->kbd.modifiers & (1 << 9)) {
            // The second byte of the pause sequence: the third one indexes the upper half.
            hs->kbd.modifiers ^= 3 << 8;
            return;
        }
        [[fallthrough]];
    case 0xe1:
    case 0xe2:
    case 0xe3:
    case 0xe4:
    case 0xe5:
    case 0xe6:
    case 0xe7:
        if (release) {
            hs->kbd.modifiers &= ~(1 << (usage & 0x0f));
        } else {
            hs->kbd.modifiers |= 1 << (usage & 0x0f);
        }
        return;
    case 0xe8:
    case 0xe9: hs->kbd.modifiers |= 1 << (usage & 0x0f); return;
    default: break;
    }

    if (release) {
        for (int i = hs->kbd.keys - 1; i >= 0; i--) {
            if (hs->kbd.key[i] == usage) {
                hs->kbd.key[i] = hs->kbd.key[--hs->kbd.keys];
                hs->kbd.key[hs->kbd.keys] = 0x00;
                break;
            }
        }
    } else {
        bool present = false;
        for (int i = 0; i < hs->kbd.keys; i++) {
            present = present || hs->kbd.key[i] == usage;
        }
        if (!present && hs->kbd.keys < int(sizeof(hs->kbd.key))) {
            hs->kbd.key[hs->kbd.keys++] = usage;
        }
    }
}

void hid_idle_timer(HIDState* hs) {
    hs->idle_pending = true;
    hs->event();
}

void hid_del_idle_timer(HIDState* hs) {
    if (hs->idle_timer_made) {
        timer_cancel(&hs->idle_timer);
    }
}

int hid_post_load(HIDState* hs, int) {
    hid_idle_timer_update(hs);
    if (hs->kind == HID_KEYBOARD) {
        return hs->n <= HID_QUEUE_LENGTH && hs->head < HID_QUEUE_LENGTH && hs->kbd.keys >= 0 &&
                       hs->kbd.keys <= int(sizeof(hs->kbd.key))
                   ? 0
                   : -EINVAL;
    }
    if (hs->n > HID_QUEUE_LENGTH || hs->head >= HID_QUEUE_LENGTH) {
        return -EINVAL;
    }
    if (hs->n == HID_QUEUE_LENGTH) {
        // A full queue from an older stream: keep only the latest state.
        HIDPointerEvent evt = hs->ptr.queue[(hs->head + hs->n) & QUEUE_MASK];
        if (hs->kind == HID_MOUSE) {
            evt.xdx = evt.ydy = 0;
        }
        hs->ptr.queue[0] = evt;
        hs->head = 0;
        hs->n = 1;
    }
    return 0;
}

constexpr ZovaInputHandler hid_keyboard_handler{
    .name = "ZOVA HID Keyboard", .mask = INPUT_EVENT_MASK_KEY, .event = hook<hid_keyboard_event>};
constexpr ZovaInputHandler hid_mouse_handler{.name = "ZOVA HID Mouse",
                                             .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL,
                                             .event = hook<hid_pointer_event>,
                                             .sync = hook<hid_pointer_sync>};
constexpr ZovaInputHandler hid_tablet_handler{.name = "ZOVA HID Tablet",
                                              .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_ABS,
                                              .event = hook<hid_pointer_event>,
                                              .sync = hook<hid_pointer_sync>};

constexpr VMStateField hid_ptr_queue_fields[] = {
    VMSTATE(HIDPointerEvent, xdx),
    VMSTATE(HIDPointerEvent, ydy),
    VMSTATE(HIDPointerEvent, dz),
    VMSTATE(HIDPointerEvent, buttons_state),
};
constexpr VMStateDescription vmstate_hid_ptr_queue{
    .name = "HIDPointerEventQueue", .version_id = 1, .minimum_version_id = 1, .fields = hid_ptr_queue_fields};

constexpr VMStateField hid_ptr_fields[] = {
    VMSTATE_STRUCT(HIDState, ptr.queue, vmstate_hid_ptr_queue),
    VMSTATE(HIDState, head),
    VMSTATE(HIDState, n),
    VMSTATE(HIDState, protocol),
    VMSTATE(HIDState, idle),
};

constexpr VMStateField hid_keyboard_fields[] = {
    VMSTATE(HIDState, kbd.keycodes),  VMSTATE(HIDState, head),     VMSTATE(HIDState, n),
    VMSTATE(HIDState, kbd.modifiers), VMSTATE(HIDState, kbd.leds), VMSTATE(HIDState, kbd.key),
    VMSTATE(HIDState, kbd.keys),      VMSTATE(HIDState, protocol), VMSTATE(HIDState, idle),
};

}  // namespace

const VMStateDescription vmstate_hid_keyboard_device{
    .name = "HIDKeyboardDevice",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<hid_post_load>,
    .fields = hid_keyboard_fields,
};

const VMStateDescription vmstate_hid_ptr_device{
    .name = "HIDPointerDevice",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<hid_post_load>,
    .fields = hid_ptr_fields,
};

void hid_state_init(HIDState* hs, int kind, HIDEventFunc event) {
    hs->kind = kind;
    hs->event = event;
    switch (kind) {
    case HID_KEYBOARD:
        hs->s = zova_input_handler_add(hs, &hid_keyboard_handler);
        zova_input_handler_make_first(hs->s);
        break;
    case HID_MOUSE: hs->s = zova_input_handler_add(hs, &hid_mouse_handler); break;
    case HID_TABLET: hs->s = zova_input_handler_add(hs, &hid_tablet_handler); break;
    default: break;
    }
}

void hid_state_reset(HIDState* hs) {
    // Whether the pointer handler was ever made active, and the LED report, outlive a reset.
    const int32_t grabbed = hs->ptr.mouse_grabbed;
    const uint8_t leds = hs->kbd.leds;
    hs->ptr = {};
    hs->kbd = {};
    hs->ptr.mouse_grabbed = grabbed;
    hs->kbd.leds = leds;
    hs->head = 0;
    hs->n = 0;
    hs->protocol = 1;
    hs->idle = 0;
    hs->idle_pending = false;
    hid_del_idle_timer(hs);
}

void hid_state_free(HIDState* hs) {
    if (hs->s) {
        zova_input_handler_remove(hs->s);
        hs->s = nullptr;
    }
    hid_del_idle_timer(hs);
}

void hid_activate(HIDState* hs) {
    if ((hs->kind == HID_MOUSE || hs->kind == HID_TABLET) && !hs->ptr.mouse_grabbed) {
        zova_input_handler_make_first(hs->s);
        hs->ptr.mouse_grabbed = 1;
    }
}

bool hid_pointer_events_pending(const HIDState* hs) { return hs->n > 0 || hs->idle_pending; }

void hid_idle_timer_update(HIDState* hs) {
    if (hs->idle == 0) {
        hid_del_idle_timer(hs);
        return;
    }
    if (!hs->idle_timer_made) {
        timer_setup(&hs->idle_timer, ZovaClockType::Virtual, SCALE_NS, {hid_idle_timer, hs});
        hs->idle_timer_made = true;
    }
    timer_arm_ns(&hs->idle_timer, zova_clock_now_ns(ZovaClockType::Virtual) + int64_t(hs->idle) * 4000000);
}

int hid_pointer_build_report(HIDState* hs, uint8_t* buf, int len) {
    hs->idle_pending = false;
    hid_activate(hs);
    // With nothing queued the last event repeats: for a mouse its motion is already 0.
    const uint32_t index = hs->n ? hs->head : (hs->head - 1) & QUEUE_MASK;
    HIDPointerEvent* e = &hs->ptr.queue[index];
    int dx, dy;
    if (hs->kind == HID_MOUSE) {
        dx = clamp127(e->xdx);
        dy = clamp127(e->ydy);
        e->xdx -= dx;
        e->ydy -= dy;
    } else {
        dx = e->xdx;
        dy = e->ydy;
    }
    int dz = clamp127(e->dz);
    e->dz -= dz;
    if (hs->n && !e->dz && (hs->kind == HID_TABLET || (!e->xdx && !e->ydy))) {
        hs->head = (hs->head + 1) & QUEUE_MASK;
        hs->n--;
    }
    // Wheel-up is reported as a positive step.
    dz = -dz;

    uint8_t report[6];
    int size;
    if (hs->kind == HID_MOUSE) {
        report[0] = uint8_t(e->buttons_state);
        report[1] = uint8_t(dx);
        report[2] = uint8_t(dy);
        report[3] = uint8_t(dz);
        size = 4;
    } else {
        report[0] = uint8_t(e->buttons_state);
        report[1] = uint8_t(dx);
        report[2] = uint8_t(dx >> 8);
        report[3] = uint8_t(dy);
        report[4] = uint8_t(dy >> 8);
        report[5] = uint8_t(dz);
        size = 6;
    }
    size = std::min(size, std::max(len, 0));
    std::copy_n(report, size, buf);
    return size;
}

int hid_keyboard_build_report(HIDState* hs, uint8_t* buf, int len) {
    hs->idle_pending = false;
    if (len < 2) {
        return 0;
    }
    hid_keyboard_process_keycode(hs);
    buf[0] = uint8_t(hs->kbd.modifiers & 0xff);
    buf[1] = 0;
    const int size = std::min(8, len);
    if (hs->kbd.keys > 6) {
        std::fill(buf + 2, buf + size, 0x01);  // ErrorRollOver
    } else {
        for (int i = 2; i < size; i++) {
            buf[i] = hs->kbd.key[i - 2];
        }
    }
    return size;
}

int hid_keyboard_set_leds(HIDState* hs, const uint8_t* buf, int len) {
    if (len > 0) {
        hs->kbd.leds = buf[0];
        int ledstate = 0;
        if (buf[0] & 0x04) {
            ledstate |= ZOVA_SCROLL_LOCK_LED;
        }
        if (buf[0] & 0x01) {
            ledstate |= ZOVA_NUM_LOCK_LED;
        }
        if (buf[0] & 0x02) {
            ledstate |= ZOVA_CAPS_LOCK_LED;
        }
        zova_led_state_notify(ledstate);
    }
    return 0;
}

}  // namespace zova
