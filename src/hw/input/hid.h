// The transport-independent half of a HID keyboard, relative mouse or absolute tablet: it takes host input
// events from the input core, queues them and builds boot-protocol style reports (8-byte keyboard, 4-byte mouse,
// 6-byte tablet), takes the keyboard's LED report and runs the idle-rate timer. A device model embeds one
// HIDState and answers the HID class requests itself. Main loop, big lock.

#pragma once

#include <cstdint>
#include <span>

#include "base/async/timer.h"
#include "base/util/callback.h"

namespace zova {

struct VMStateDescription;
struct ZovaInputHandlerState;

enum : int32_t { HID_MOUSE = 1, HID_TABLET = 2, HID_KEYBOARD = 3 };

inline constexpr int HID_QUEUE_LENGTH = 16;

struct HIDPointerEvent {
    int32_t xdx = 0;
    int32_t ydy = 0;
    int32_t dz = 0;
    int32_t buttons_state = 0;
};

struct HIDMouseState {
    HIDPointerEvent queue[HID_QUEUE_LENGTH];
    int32_t mouse_grabbed = 0;
};

struct HIDKeyboardState {
    uint32_t keycodes[HID_QUEUE_LENGTH] = {};
    uint16_t modifiers = 0;
    uint8_t leds = 0;
    uint8_t key[16] = {};
    int32_t keys = 0;
};

/// The device model's callback, run with the state bound in whenever new data is available.
using HIDEventFunc = Callback<void()>;

/// Only the part of its kind is used.
struct HIDState {
    HIDMouseState ptr;
    HIDKeyboardState kbd;
    uint32_t head = 0;
    uint32_t n = 0;
    int32_t kind = 0;
    int32_t protocol = 1;
    uint8_t idle = 0;
    bool idle_pending = false;
    bool idle_timer_made = false;
    Timer idle_timer;
    HIDEventFunc event;
    ZovaInputHandlerState* s = nullptr;
};

void hid_state_init(HIDState* hs, int kind, HIDEventFunc event);
void hid_state_reset(HIDState* hs);
void hid_state_free(HIDState* hs);
void hid_activate(HIDState* hs);
bool hid_pointer_events_pending(const HIDState* hs);
void hid_idle_timer_update(HIDState* hs);
int hid_pointer_build_report(HIDState* hs, uint8_t* buf, int len);
int hid_keyboard_build_report(HIDState* hs, uint8_t* buf, int len);
int hid_keyboard_set_leds(HIDState* hs, const uint8_t* buf, int len);

/// Embedded by a device model's own description as field "hid".
extern const VMStateDescription vmstate_hid_keyboard_device;
extern const VMStateDescription vmstate_hid_ptr_device;

}  // namespace zova
