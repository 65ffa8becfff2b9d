// The devices at the far end of a PS/2 port: a keyboard and a mouse. Each turns host input into the bytes the
// real device sends, queues them for its controller and signals it through GPIO output 0. A controller embeds
// one as its child and drives it with the calls below, all under the big lock.

#pragma once

#include <cstdint>

#include "machine/device/sysbus.h"

namespace zova {

struct ZovaInputHandlerState;

inline constexpr char TYPE_PS2_DEVICE[] = "ps2-device";
inline constexpr char TYPE_PS2_KBD_DEVICE[] = "ps2-kbd";
inline constexpr char TYPE_PS2_MOUSE_DEVICE[] = "ps2-mouse";

inline constexpr int PS2_BUFFER_SIZE = 256;
/// The queue depth of the protocol, for the bytes the device makes itself.
inline constexpr int PS2_QUEUE_SIZE = 16;
/// Command replies kept over a migration.
inline constexpr int PS2_QUEUE_HEADROOM = 8;

struct PS2Queue {
    uint8_t data[PS2_BUFFER_SIZE] = {};
    int32_t rptr = 0;
    int32_t wptr = 0;
    int32_t cwptr = -1;  ///< End of the command replies at the front, or -1.
    int32_t count = 0;
};

struct PS2State : SysBusDevice {
    PS2Queue queue;
    int32_t write_cmd = -1;  ///< The command waiting for its data byte, or -1.
    IRQ* irq = nullptr;
};

struct PS2DeviceClass : SysBusDeviceClass {
    DeviceReset parent_reset = nullptr;
};

struct PS2KbdState : PS2State {
    int32_t scan_enabled = 0;
    int32_t translate = 0;
    int32_t scancode_set = 0;
    int32_t ledstate = 0;
    bool need_high_bit = false;
    int32_t modifiers = 0;
    ZovaInputHandlerState* handler = nullptr;
};

struct PS2MouseState : PS2State {
    uint8_t mouse_status = 0;
    uint8_t mouse_resolution = 0;
    uint8_t mouse_sample_rate = 0;
    uint8_t mouse_wrap = 0;
    uint8_t mouse_type = 0;
    uint8_t mouse_detect_state = 0;
    int32_t mouse_dx = 0;
    int32_t mouse_dy = 0;
    int32_t mouse_dz = 0;
    int32_t mouse_dw = 0;
    uint8_t mouse_buttons = 0;
    ZovaInputHandlerState* handler = nullptr;
};

inline constexpr ObjectCast<PS2State> PS2_DEVICE{TYPE_PS2_DEVICE};
inline constexpr ClassCast<PS2DeviceClass> PS2_DEVICE_CLASS{TYPE_PS2_DEVICE};
inline constexpr ClassOf<PS2DeviceClass> PS2_DEVICE_GET_CLASS{TYPE_PS2_DEVICE};
inline constexpr ObjectCast<PS2KbdState> PS2_KBD_DEVICE{TYPE_PS2_KBD_DEVICE};
inline constexpr ObjectCast<PS2MouseState> PS2_MOUSE_DEVICE{TYPE_PS2_MOUSE_DEVICE};

/// The next byte for the controller; with nothing queued, the last one again.
uint32_t ps2_read_data(PS2State* s);
void ps2_write_keyboard(PS2KbdState* s, int val);
void ps2_write_mouse(PS2MouseState* s, int val);
/// For a controller that translates to set 1 itself.
void ps2_keyboard_set_translation(PS2KbdState* s, int mode);
void ps2_mouse_fake_event(PS2MouseState* s);
bool ps2_queue_empty(PS2State* s);
/// Appends a byte while the queue has room, leaving the interrupt line alone.
void ps2_queue_noirq(PS2State* s, int b);

}  // namespace zova
