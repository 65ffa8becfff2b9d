// The PS/2 keyboard (an MF2 keyboard with scan code sets 1 to 3) and mouse (three-byte packets, with the
// wheel and five-button extensions): their byte queue, command protocols and saved state.

#include "hw/input/ps2.h"

#include "hw/input/ps2_keycodes.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/runstate/runstate.h"
#include "ui/input.h"
#include "ui/keymaps.h"

namespace zova {
namespace {

// Turns host input events into the byte stream of a PS/2 device and answers the bytes that a
// controller writes to it. Keyboard and mouse each use a ring buffer and an interrupt line that
// stays raised while bytes wait; ps2_read_data takes them out. Key events are encoded and queued
// at once, while mouse events add to totals that the sync hook turns into packets. A command with
// a parameter leaves its code in `write_cmd`, and the next byte written is taken as that
// parameter. Keyboard replies go ahead of queued scan codes, mouse replies behind queued packets.
ZOVA_TRACE_EVENT(ps2_put_keycode, "%p keycode 0x%02x");
ZOVA_TRACE_EVENT(ps2_keyboard_event, "%p zcode %d down %d modifier 0x%x modifiers 0x%x set %d xlate %d");
ZOVA_TRACE_EVENT(ps2_read_data, "%p");
ZOVA_TRACE_EVENT(ps2_set_ledstate, "%p ledstate %d");
ZOVA_TRACE_EVENT(ps2_reset_keyboard, "%p");
ZOVA_TRACE_EVENT(ps2_write_keyboard, "%p val %d");
ZOVA_TRACE_EVENT(ps2_keyboard_set_translation, "%p mode %d");
ZOVA_TRACE_EVENT(ps2_mouse_send_packet, "%p x %d y %d z %d bs 0x%x");
ZOVA_TRACE_EVENT(ps2_mouse_fake_event, "%p");
ZOVA_TRACE_EVENT(ps2_write_mouse, "%p val %d");
ZOVA_TRACE_EVENT(ps2_kbd_reset, "%p");
ZOVA_TRACE_EVENT(ps2_mouse_reset, "%p");

// Keyboard commands.
enum KbdCmd : int {
    KBD_CMD_NOP = 0x00,
    KBD_CMD_SET_LEDS = 0xed,
    KBD_CMD_ECHO = 0xee,
    KBD_CMD_SCANCODE = 0xf0,
    KBD_CMD_GET_ID = 0xf2,
    KBD_CMD_SET_RATE = 0xf3,
    KBD_CMD_ENABLE = 0xf4,
    KBD_CMD_RESET_DISABLE = 0xf5,
    KBD_CMD_RESET_ENABLE = 0xf6,
    KBD_CMD_SET_TYPEMATIC = 0xfa,
    KBD_CMD_SET_MAKE_BREAK = 0xfc,
    KBD_CMD_RESET = 0xff,
};

constexpr uint8_t KBD_REPLY_POR = 0xaa;
constexpr uint8_t KBD_REPLY_ID = 0xab;
constexpr uint8_t KBD_REPLY_ACK = 0xfa;
constexpr uint8_t KBD_REPLY_RESEND = 0xfe;

// Mouse commands.
enum AuxCmd : int {
    AUX_SET_SCALE11 = 0xe6,
    AUX_SET_SCALE21 = 0xe7,
    AUX_SET_RES = 0xe8,
    AUX_GET_SCALE = 0xe9,
    AUX_SET_STREAM = 0xea,
    AUX_POLL = 0xeb,
    AUX_RESET_WRAP = 0xec,
    AUX_SET_WRAP = 0xee,
    AUX_SET_REMOTE = 0xf0,
    AUX_GET_TYPE = 0xf2,
    AUX_SET_SAMPLE = 0xf3,
    AUX_ENABLE_DEV = 0xf4,
    AUX_DISABLE_DEV = 0xf5,
    AUX_SET_DEFAULT = 0xf6,
    AUX_RESET = 0xff,
};

constexpr uint8_t AUX_ACK = 0xfa;

// These bits go to the guest as they are, in the byte after the acknowledgement of AUX_GET_SCALE,
// so their positions cannot be chosen freely.
constexpr uint8_t MOUSE_STATUS_REMOTE = 0x40;
constexpr uint8_t MOUSE_STATUS_ENABLED = 0x20;
constexpr uint8_t MOUSE_STATUS_SCALE21 = 0x10;

// Modifier bits.
constexpr int MOD_CTRL_L = 1 << 0;
constexpr int MOD_SHIFT_L = 1 << 1;
constexpr int MOD_ALT_L = 1 << 2;
constexpr int MOD_CTRL_R = 1 << 3;
constexpr int MOD_SHIFT_R = 1 << 4;
constexpr int MOD_ALT_R = 1 << 5;

// Masking also wraps a negative index, so -1 becomes the last slot. This holds only while
// PS2_BUFFER_SIZE is a power of two.
constexpr int ring(int index) { return index & (PS2_BUFFER_SIZE - 1); }

void ps2_wakeup() { zova_system_wakeup_request(WakeupReason::Other, nullptr); }

// ---- The queue ----

void ps2_reset_queue(PS2State* s) {
    PS2Queue* q = &s->queue;
    q->rptr = 0;
    q->wptr = 0;
    // -1 means that the queue holds no command replies; otherwise `cwptr` is the slot just past
    // the last reply.
    q->cwptr = -1;
    q->count = 0;
}

void ps2_raise_irq(PS2State* s) { zova_irq_raise(s->irq); }

// Queues all bytes of a call or none, so that a reply of several bytes is not cut short. Bytes
// that do not fit are dropped and the line is left alone. The limit is PS2_QUEUE_SIZE, while the
// ring itself wraps at PS2_BUFFER_SIZE, and keyboard replies count towards it too.
void ps2_queue_bytes(PS2State* s, std::initializer_list<uint8_t> bytes) {
    PS2Queue* q = &s->queue;
    if (PS2_QUEUE_SIZE - q->count < int(bytes.size())) {
        return;
    }
    for (uint8_t b : bytes) {
        q->data[q->wptr] = b;
        q->wptr = ring(q->wptr + 1);
        q->count++;
    }
    ps2_raise_irq(s);
}

void ps2_queue(PS2State* s, int b) { ps2_queue_bytes(s, {uint8_t(b)}); }
void ps2_queue_2(PS2State* s, int b1, int b2) { ps2_queue_bytes(s, {uint8_t(b1), uint8_t(b2)}); }
void ps2_queue_3(PS2State* s, int b1, int b2, int b3) { ps2_queue_bytes(s, {uint8_t(b1), uint8_t(b2), uint8_t(b3)}); }
void ps2_queue_4(PS2State* s, int b1, int b2, int b3, int b4) {
    ps2_queue_bytes(s, {uint8_t(b1), uint8_t(b2), uint8_t(b3), uint8_t(b4)});
}

// Command replies go in front of whatever the device has queued, without a limit.
void ps2_cqueue(PS2State* s, std::initializer_list<uint8_t> bytes) {
    PS2Queue* q = &s->queue;
    // Steps the read position back and fills up to where it was. With `rptr` at 5, two replies go
    // to slots 3 and 4 and `cwptr` ends at 5, where the device's own bytes begin. A second call
    // would put its bytes in front of the first call's, so a reply of several bytes has to be
    // passed in one call.
    q->rptr = ring(q->rptr - int(bytes.size()));
    q->cwptr = q->rptr;
    for (uint8_t b : bytes) {
        q->data[q->cwptr] = b;
        q->cwptr = ring(q->cwptr + 1);
        q->count++;
    }
    ps2_raise_irq(s);
}

void ps2_cqueue_1(PS2State* s, int b1) { ps2_cqueue(s, {uint8_t(b1)}); }
void ps2_cqueue_2(PS2State* s, int b1, int b2) { ps2_cqueue(s, {uint8_t(b1), uint8_t(b2)}); }
void ps2_cqueue_3(PS2State* s, int b1, int b2, int b3) { ps2_cqueue(s, {uint8_t(b1), uint8_t(b2), uint8_t(b3)}); }

// The replies of an earlier command that nobody read give way to the next command's.
void ps2_cqueue_reset(PS2State* s) {
    PS2Queue* q = &s->queue;
    if (q->cwptr == -1) {
        return;
    }
    // The unread replies are the slots from `rptr` up to `cwptr`. With `rptr` at 4 and `cwptr` at
    // 5, one byte leaves the count and reading goes on at slot 5 with the device's bytes.
    q->count -= ring(q->cwptr - q->rptr);
    q->rptr = q->cwptr;
    q->cwptr = -1;
}

// ---- The keyboard ----

void ps2_put_keycode(PS2KbdState* s, int keycode) {
    // Translation turns the two-byte release of set 2 into one byte: 0xf0 is held back as
    // `need_high_bit`, and the next code goes out as its table entry with bit 7 set. So 0xf0 0x1c
    // queues only entry 0x1c of the table ORed with 0x80. The flag is kept in the state because
    // the two codes arrive in separate calls.
    trace_ps2_put_keycode(s, keycode);
    ps2_wakeup();
    if (!s->translate) {
        ps2_queue(s, keycode);
        return;
    }
    if (keycode == 0xf0) {
        s->need_high_bit = true;
        return;
    }
    int code = ps2_translate_table[keycode & 0xff];
    if (s->need_high_bit) {
        code |= 0x80;
        s->need_high_bit = false;
    }
    ps2_queue(s, code);
}

void ps2_put_keycodes(PS2KbdState* s, std::initializer_list<int> codes) {
    for (int code : codes) {
        ps2_put_keycode(s, code);
    }
}

// Returns 0 for other keys, which lets ps2_keyboard_event set or clear the result without a test.
int ps2_modifier_bit(ZKeyCode zcode) {
    switch (zcode) {
    case Z_KEY_CODE_SHIFT: return MOD_SHIFT_L;
    case Z_KEY_CODE_SHIFT_R: return MOD_SHIFT_R;
    case Z_KEY_CODE_ALT: return MOD_ALT_L;
    case Z_KEY_CODE_ALT_R: return MOD_ALT_R;
    case Z_KEY_CODE_CTRL: return MOD_CTRL_L;
    case Z_KEY_CODE_CTRL_R: return MOD_CTRL_R;
    default: return 0;
    }
}

// Encodes for set 1, where a release is the press code with bit 7 set. A table code can carry a
// prefix in its high byte: 0xe04b goes out as 0xe0 0x4b for a press and 0xe0 0xcb for a release,
// with the prefix unchanged. Pause and Print do not fit this pattern and are spelled out.
void ps2_keyboard_set1(PS2KbdState* s, int zcode, bool down) {
    const int mods = s->modifiers;
    if (zcode == int(Z_KEY_CODE_PAUSE)) {
        // Pause sends its press and release codes together on the press, so nothing is left to
        // send for the release.
        if (!down) {
            return;
        }
        if (mods & (MOD_CTRL_L | MOD_CTRL_R)) {
            ps2_put_keycodes(s, {0xe0, 0x46, 0xe0, 0xc6});
        } else {
            ps2_put_keycodes(s, {0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5});
        }
    } else if (zcode == int(Z_KEY_CODE_PRINT)) {
        // Alt is tested before Shift and Ctrl, so Alt with Shift takes the Alt form, and left Alt
        // wins over right. On a press, Alt is released and pressed again (0xb8, 0x38) before the
        // key's own 0x54.
        if (mods & MOD_ALT_L) {
            down ? ps2_put_keycodes(s, {0xb8, 0x38, 0x54}) : ps2_put_keycodes(s, {0xd4, 0xb8, 0x38});
        } else if (mods & MOD_ALT_R) {
            down ? ps2_put_keycodes(s, {0xe0, 0xb8, 0xe0, 0x38, 0x54})
                 : ps2_put_keycodes(s, {0xd4, 0xe0, 0xb8, 0xe0, 0x38});
        } else if (mods & (MOD_SHIFT_L | MOD_CTRL_L | MOD_SHIFT_R | MOD_CTRL_R)) {
            down ? ps2_put_keycodes(s, {0xe0, 0x37}) : ps2_put_keycodes(s, {0xe0, 0xb7});
        } else {
            down ? ps2_put_keycodes(s, {0xe0, 0x2a, 0xe0, 0x37}) : ps2_put_keycodes(s, {0xe0, 0xb7, 0xe0, 0xaa});
        }
    } else {
        const uint16_t code = ps2_zcode_to_code(1, zcode);
        // Zero marks a key that has no code in this set. It is logged and nothing is queued.
        if (code == 0) {
            log_unimp("ps2: ignoring key with zcode %d\n", zcode);
            return;
        }
        if (code & 0xff00) {
            ps2_put_keycode(s, code >> 8);
        }
        ps2_put_keycode(s, (code & 0xff) | (down ? 0 : 0x80));
    }
}

// Encodes for set 2, where a release puts 0xf0 before an unchanged code. The 0xf0 goes after the
// prefix, as in 0xe0 0xf0 0x7c: under translation the high bit falls on the byte that follows
// 0xf0, so the other order would mark the prefix instead of the key.
void ps2_keyboard_set2(PS2KbdState* s, int zcode, bool down) {
    const int mods = s->modifiers;
    if (zcode == int(Z_KEY_CODE_PAUSE)) {
        if (!down) {
            return;
        }
        if (mods & (MOD_CTRL_L | MOD_CTRL_R)) {
            ps2_put_keycodes(s, {0xe0, 0x7e, 0xe0, 0xf0, 0x7e});
        } else {
            ps2_put_keycodes(s, {0xe1, 0x14, 0x77, 0xe1, 0xf0, 0x14, 0xf0, 0x77});
        }
    } else if (zcode == int(Z_KEY_CODE_PRINT)) {
        if (mods & MOD_ALT_L) {
            down ? ps2_put_keycodes(s, {0xf0, 0x11, 0x11, 0x84}) : ps2_put_keycodes(s, {0xf0, 0x84, 0xf0, 0x11, 0x11});
        } else if (mods & MOD_ALT_R) {
            down ? ps2_put_keycodes(s, {0xe0, 0xf0, 0x11, 0xe0, 0x11, 0x84})
                 : ps2_put_keycodes(s, {0xf0, 0x84, 0xe0, 0xf0, 0x11, 0xe0, 0x11});
        } else if (mods & (MOD_SHIFT_L | MOD_CTRL_L | MOD_SHIFT_R | MOD_CTRL_R)) {
            down ? ps2_put_keycodes(s, {0xe0, 0x7c}) : ps2_put_keycodes(s, {0xe0, 0xf0, 0x7c});
        } else {
            down ? ps2_put_keycodes(s, {0xe0, 0x12, 0xe0, 0x7c})
                 : ps2_put_keycodes(s, {0xe0, 0xf0, 0x7c, 0xe0, 0xf0, 0x12});
        }
    } else {
        const uint16_t code = ps2_zcode_to_code(2, zcode);
        if (code == 0) {
            log_unimp("ps2: ignoring key with zcode %d\n", zcode);
            return;
        }
        if (code & 0xff00) {
            ps2_put_keycode(s, code >> 8);
        }
        if (!down) {
            ps2_put_keycode(s, 0xf0);
        }
        ps2_put_keycode(s, code & 0xff);
    }
}

// Pause and Print are looked up like other keys here and no prefix is sent, so without translation
// a press is one byte and a release two, the first being 0xf0.
void ps2_keyboard_set3(PS2KbdState* s, int zcode, bool down) {
    const uint16_t code = ps2_zcode_to_code(3, zcode);
    if (code == 0) {
        log_unimp("ps2: ignoring key with zcode %d\n", zcode);
        return;
    }
    if (!down) {
        ps2_put_keycode(s, 0xf0);
    }
    ps2_put_keycode(s, code);
}

void ps2_keyboard_event(PS2KbdState* s, ZovaConsole*, InputEvent* evt) {
    assert(evt->type == INPUT_EVENT_TYPE_KEY && "evt->type == INPUT_EVENT_KIND_KEY");
    // With scanning off, an event is dropped before the modifiers are updated.
    if (!s->scan_enabled) {
        return;
    }
    ps2_wakeup();
    const InputKeyEvent& key = evt->u.get<InputKeyEvent>();
    const ZKeyCode zcode = zova_input_key_value_to_zcode(key.key);
    const int mod = ps2_modifier_bit(zcode);
    trace_ps2_keyboard_event(s, int(zcode), int(key.down), mod, s->modifiers, s->scancode_set, s->translate);
    // Tracked whatever the current set is, because the Print and Pause forms of sets 1 and 2
    // depend on the modifiers held.
    if (key.down) {
        s->modifiers |= mod;
    } else {
        s->modifiers &= ~mod;
    }
    switch (s->scancode_set) {
    case 1: ps2_keyboard_set1(s, int(zcode), key.down); break;
    case 2: ps2_keyboard_set2(s, int(zcode), key.down); break;
    case 3: ps2_keyboard_set3(s, int(zcode), key.down); break;
    default: break;
    }
}

void ps2_set_ledstate(PS2KbdState* s, int ledstate) {
    trace_ps2_set_ledstate(s, ledstate);
    s->ledstate = ledstate;
    zova_led_state_notify(ledstate);
}

// Serves the guest's reset commands, while ps2_kbd_reset is the reset of the device. `translate`
// is left alone, since no keyboard command sets it. The queue is emptied here, so a caller must
// queue its reply afterwards or lose it.
void ps2_reset_keyboard(PS2KbdState* s) {
    trace_ps2_reset_keyboard(s);
    s->scan_enabled = 1;
    s->scancode_set = 2;
    ps2_reset_queue(s);
    ps2_set_ledstate(s, 0);
}

void ps2_keyboard_command(PS2KbdState* s, int val) {
    switch (val) {
    case KBD_CMD_NOP: ps2_cqueue_1(s, KBD_REPLY_ACK); break;
    case KBD_CMD_ECHO: ps2_cqueue_1(s, KBD_CMD_ECHO); break;
    case KBD_CMD_ENABLE:
        s->scan_enabled = 1;
        ps2_cqueue_1(s, KBD_REPLY_ACK);
        break;
    case KBD_CMD_SCANCODE:
    case KBD_CMD_SET_LEDS:
    case KBD_CMD_SET_RATE:
    case KBD_CMD_SET_MAKE_BREAK:
        // Until the next write arrives, this makes ps2_write_keyboard hand that byte to
        // ps2_keyboard_data instead of reading it as a command.
        s->write_cmd = val;
        ps2_cqueue_1(s, KBD_REPLY_ACK);
        break;
    // Replies do not pass through ps2_put_keycode, so the last ID byte is picked here in its plain
    // or translated form.
    case KBD_CMD_GET_ID: ps2_cqueue_3(s, KBD_REPLY_ACK, KBD_REPLY_ID, uint8_t(s->translate ? 0x41 : 0x83)); break;
    case KBD_CMD_RESET_DISABLE:
        ps2_reset_keyboard(s);
        // Has to follow the reset, which turns scanning on.
        s->scan_enabled = 0;
        ps2_cqueue_1(s, KBD_REPLY_ACK);
        break;
    case KBD_CMD_RESET_ENABLE:
        ps2_reset_keyboard(s);
        s->scan_enabled = 1;
        ps2_cqueue_1(s, KBD_REPLY_ACK);
        break;
    case KBD_CMD_SET_TYPEMATIC: ps2_cqueue_1(s, KBD_REPLY_ACK); break;
    case KBD_CMD_RESET:
        ps2_reset_keyboard(s);
        ps2_cqueue_2(s, KBD_REPLY_ACK, KBD_REPLY_POR);
        break;
    default: ps2_cqueue_1(s, KBD_REPLY_RESEND); break;
    }
}

void ps2_keyboard_data(PS2KbdState* s, int val) {
    switch (s->write_cmd) {
    case KBD_CMD_SCANCODE:
        // A parameter of 0 asks for the current set instead of choosing one. With translation on,
        // the set's number goes through the table as a scan code would, so it must be a valid
        // index there.
        if (val == 0) {
            const int set = s->translate ? ps2_translate_table[s->scancode_set] : s->scancode_set;
            ps2_cqueue_2(s, KBD_REPLY_ACK, uint8_t(set));
        } else if (val >= 1 && val <= 3) {
            s->scancode_set = val;
            ps2_cqueue_1(s, KBD_REPLY_ACK);
        } else {
            ps2_cqueue_1(s, KBD_REPLY_RESEND);
        }
        break;
    case KBD_CMD_SET_LEDS:
        ps2_set_ledstate(s, val);
        ps2_cqueue_1(s, KBD_REPLY_ACK);
        break;
    default:  // The typematic rate and make/break modes change nothing here.
        ps2_cqueue_1(s, KBD_REPLY_ACK);
        break;
    }
    // Cleared after a rejected parameter too, so a guest that gets the resend reply has to begin
    // again with the command byte.
    s->write_cmd = -1;
}

// ---- The mouse ----

int32_t ps2_mouse_button_bit(InputButton button) {
    // Bits 0 to 2 go out unchanged in a packet's first byte, and 0x08 and 0x10 are moved up by one
    // in the fourth byte of the five-button type. Wheel buttons give 0, because they are counted
    // as motion.
    switch (button) {
    case INPUT_BUTTON_LEFT: return 0x01;
    case INPUT_BUTTON_MIDDLE: return 0x04;
    case INPUT_BUTTON_RIGHT: return 0x02;
    case INPUT_BUTTON_SIDE: return 0x08;
    case INPUT_BUTTON_EXTRA: return 0x10;
    default: return 0;
    }
}

/// Adds motion to a total that the guest has not read yet. A total stops at the bounds of its 32 bits: no real
/// motion gets there between two reads, and a larger step from the host still goes the way it was meant.
void ps2_mouse_add(int32_t* total, int64_t delta) {
    constexpr int64_t step_bound = int64_t{1} << 32;  // Past any total, and summed without overflow.
    // A total at INT32_MAX stays there for a further step of 1, and a step of -10 brings it down
    // at once.
    const int64_t sum = int64_t(*total) + std::clamp(delta, -step_bound, step_bound);
    *total = int32_t(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

bool ps2_mouse_send_packet(PS2MouseState* s) {
    // A packet goes in whole or not at all, since the guest can only count bytes to find where the
    // next one begins. On false nothing has been taken from the totals, so the motion is kept for
    // a later packet.
    const int needed = s->mouse_type ? 4 : 3;
    if (PS2_QUEUE_SIZE - s->queue.count < needed) {
        return false;
    }
    // What exceeds 127 stays in the total for the next packet: a motion of 300 leaves as 127, 127
    // and 46.
    const int dx1 = std::clamp(s->mouse_dx, -127, 127);
    const int dy1 = std::clamp(s->mouse_dy, -127, 127);
    // Bit 3 is always set, and bits 4 and 5 are the signs of x and y. A motion of -5 in x with the
    // left button held gives 0x19, followed by 0xfb.
    const uint8_t b = 0x08 | (dx1 < 0 ? 0x10 : 0) | (dy1 < 0 ? 0x20 : 0) | (s->mouse_buttons & 0x07);
    // Queued without touching the line, which is raised once when the whole packet is in the
    // queue.
    ps2_queue_noirq(s, b);
    ps2_queue_noirq(s, dx1 & 0xff);
    ps2_queue_noirq(s, dy1 & 0xff);
    int z = s->mouse_dz;
    int bs = b;
    switch (s->mouse_type) {
    case 3: {
        const int dz1 = std::clamp(s->mouse_dz, -127, 127);
        ps2_queue_noirq(s, dz1 & 0xff);
        s->mouse_dz -= dz1;
        // This type has no horizontal wheel. The total must still go to 0, because ps2_mouse_sync
        // keeps sending until all four totals are used up.
        s->mouse_dw = 0;
        z = dz1;
        break;
    }
    case 4:
        // The fourth byte carries one wheel at a time. With both pending, the horizontal one goes
        // first and the vertical total waits for a later packet. Bit 6 marks the horizontal form:
        // a step of -1 gives 0x7f.
        if (s->mouse_dw) {
            const int dw1 = std::clamp(s->mouse_dw, -31, 31);
            bs = (dw1 & 0x3f) | 0x40;
            s->mouse_dw -= dw1;
        } else {
            const int dz1 = std::clamp(s->mouse_dz, -7, 7);
            // The vertical form has four bits of motion with the side and extra buttons above
            // them: -1 with the side button held gives 0x1f.
            bs = (dz1 & 0x0f) | ((s->mouse_buttons & 0x18) << 1);
            s->mouse_dz -= dz1;
            z = dz1;
        }
        ps2_queue_noirq(s, bs);
        break;
    default:
        // Three-byte packets cannot carry a wheel, and a total left here would keep the sync loop
        // sending until the queue is full.
        s->mouse_dz = 0;
        s->mouse_dw = 0;
        break;
    }
    ps2_raise_irq(s);
    trace_ps2_mouse_send_packet(s, dx1, dy1, z, bs);
    s->mouse_dx -= dx1;
    s->mouse_dy -= dy1;
    return true;
}

// Only collects: motion is added up, buttons change state, and nothing is queued until
// ps2_mouse_sync runs. While the guest has the device disabled, events are dropped, so no old
// motion is waiting when it is enabled.
void ps2_mouse_event(PS2MouseState* s, ZovaConsole*, InputEvent* evt) {
    if (!(s->mouse_status & MOUSE_STATUS_ENABLED)) {
        return;
    }
    switch (evt->type) {
    case INPUT_EVENT_TYPE_REL: {
        const InputMoveEvent& move = evt->u.get<InputMoveEvent>();
        // Screen y grows downwards, PS/2 y upwards.
        const int64_t value = std::clamp<int64_t>(move.value, -INT64_MAX, INT64_MAX);
        if (move.axis == INPUT_AXIS_X) {
            ps2_mouse_add(&s->mouse_dx, value);
        } else if (move.axis == INPUT_AXIS_Y) {
            // The clamp above keeps out INT64_MIN, whose negation would overflow.
            ps2_mouse_add(&s->mouse_dy, -value);
        }
        break;
    }
    case INPUT_EVENT_TYPE_BTN: {
        const InputBtnEvent& btn = evt->u.get<InputBtnEvent>();
        if (btn.down) {
            // A wheel turn arrives as a button press and counts as one step. Its bit is 0, so no
            // button stays held and its release changes nothing.
            s->mouse_buttons |= ps2_mouse_button_bit(btn.button);
            switch (btn.button) {
            case INPUT_BUTTON_WHEEL_UP: ps2_mouse_add(&s->mouse_dz, -1); break;
            case INPUT_BUTTON_WHEEL_DOWN: ps2_mouse_add(&s->mouse_dz, 1); break;
            case INPUT_BUTTON_WHEEL_RIGHT: ps2_mouse_add(&s->mouse_dw, -1); break;
            case INPUT_BUTTON_WHEEL_LEFT: ps2_mouse_add(&s->mouse_dw, 1); break;
            default: break;
            }
        } else {
            s->mouse_buttons &= ~ps2_mouse_button_bit(btn.button);
        }
        break;
    }
    default: break;
    }
}

// Sends what ps2_mouse_event has collected. In remote mode the totals are kept until the guest
// polls. The loop ends when the totals are used up or the queue is full, and in the second case
// the rest waits for a later call.
void ps2_mouse_sync(PS2MouseState* s) {
    if (!(s->mouse_status & MOUSE_STATUS_ENABLED)) {
        return;
    }
    // Only a held button wakes the machine; motion alone does not.
    if (s->mouse_buttons) {
        ps2_wakeup();
    }
    if (s->mouse_status & MOUSE_STATUS_REMOTE) {
        return;
    }
    // One packet even without motion, so that a button change is seen; big moves take several.
    while (ps2_mouse_send_packet(s)) {
        if (s->mouse_dx == 0 && s->mouse_dy == 0 && s->mouse_dz == 0 && s->mouse_dw == 0) {
            break;
        }
    }
}

void ps2_mouse_defaults(PS2MouseState* s) {
    s->mouse_sample_rate = 100;
    s->mouse_resolution = 2;
    // Zero means disabled, stream mode and 1:1 scale, so the guest has to send AUX_ENABLE_DEV
    // before it gets packets again.
    s->mouse_status = 0;
}

// A guest selects an extended protocol by setting three sample rates in a row: 200, 100, 80 makes
// the type 3, and 200, 200, 80 makes it 4. Another value on the way goes back to state 0. The
// guest sees the result in the AUX_GET_TYPE reply, and from then on packets have four bytes.
void ps2_mouse_detect(PS2MouseState* s, int val) {
    switch (s->mouse_detect_state) {
    case 0:
        if (val == 200) {
            s->mouse_detect_state = 1;
        }
        break;
    case 1: s->mouse_detect_state = val == 100 ? 2 : val == 200 ? 3 : 0; break;
    case 2:
        if (val == 80) {
            s->mouse_type = 3;  // The wheel protocol.
        }
        s->mouse_detect_state = 0;
        break;
    case 3:
        if (val == 80) {
            s->mouse_type = 4;  // The five-button protocol.
        }
        s->mouse_detect_state = 0;
        break;
    default: s->mouse_detect_state = 0; break;
    }
}

void ps2_mouse_command(PS2MouseState* s, int val) {
    // Wrap mode echoes bytes instead of acting on them, commands included. Only the command that
    // ends the mode and the reset get past it.
    if (s->mouse_wrap) {
        if (val == AUX_RESET_WRAP) {
            s->mouse_wrap = 0;
            ps2_queue(s, AUX_ACK);
            return;
        }
        if (val != AUX_RESET) {
            ps2_queue(s, val);
            return;
        }
    }
    switch (val) {
    case AUX_SET_SCALE11:
        s->mouse_status &= ~MOUSE_STATUS_SCALE21;
        ps2_queue(s, AUX_ACK);
        break;
    case AUX_SET_SCALE21:
        s->mouse_status |= MOUSE_STATUS_SCALE21;
        ps2_queue(s, AUX_ACK);
        break;
    case AUX_SET_STREAM:
        s->mouse_status &= ~MOUSE_STATUS_REMOTE;
        ps2_queue(s, AUX_ACK);
        break;
    case AUX_SET_WRAP:
        s->mouse_wrap = 1;
        ps2_queue(s, AUX_ACK);
        break;
    case AUX_SET_REMOTE:
        s->mouse_status |= MOUSE_STATUS_REMOTE;
        ps2_queue(s, AUX_ACK);
        break;
    case AUX_GET_TYPE: ps2_queue_2(s, AUX_ACK, s->mouse_type); break;
    case AUX_SET_RES:
    case AUX_SET_SAMPLE:
        s->write_cmd = val;
        ps2_queue(s, AUX_ACK);
        break;
    case AUX_GET_SCALE: ps2_queue_4(s, AUX_ACK, s->mouse_status, s->mouse_resolution, s->mouse_sample_rate); break;
    case AUX_POLL:
        ps2_queue(s, AUX_ACK);
        // The poll is answered with a packet even if nothing moved. It sends just one, so motion
        // beyond its range waits for the next poll.
        ps2_mouse_send_packet(s);
        break;
    case AUX_ENABLE_DEV:
        s->mouse_status |= MOUSE_STATUS_ENABLED;
        ps2_queue(s, AUX_ACK);
        break;
    case AUX_DISABLE_DEV:
        s->mouse_status &= ~MOUSE_STATUS_ENABLED;
        ps2_queue(s, AUX_ACK);
        break;
    case AUX_SET_DEFAULT:
        ps2_mouse_defaults(s);
        ps2_queue(s, AUX_ACK);
        break;
    case AUX_RESET:
        ps2_mouse_defaults(s);
        s->mouse_type = 0;
        // Packets still queued are dropped first, so that the acknowledgement is the next byte
        // read. The type was cleared before the reply is built, so its third byte is 0.
        ps2_reset_queue(s);
        ps2_queue_3(s, AUX_ACK, 0xaa, s->mouse_type);
        break;
    default: break;
    }
}

// ---- Reset, realize and saved state ----

void ps2_common_reset(PS2State* s) {
    // The part of a device reset that keyboard and mouse share, reached through their
    // `parent_reset`. The line goes down because the queue it announces is now empty.
    s->write_cmd = -1;
    ps2_reset_queue(s);
    zova_irq_lower(s->irq);
}

void ps2_kbd_reset(PS2KbdState* s) {
    trace_ps2_kbd_reset(s);
    PS2_DEVICE_GET_CLASS(s)->parent_reset(s);
    s->scan_enabled = 1;
    // A controller that wants translation has to call ps2_keyboard_set_translation again after
    // this reset.
    s->translate = 0;
    s->scancode_set = 2;
    s->modifiers = 0;
}

void ps2_mouse_reset(PS2MouseState* s) {
    trace_ps2_mouse_reset(s);
    PS2_DEVICE_GET_CLASS(s)->parent_reset(s);
    // The mouse comes up disabled, so events are ignored until the guest sends AUX_ENABLE_DEV.
    s->mouse_status = 0;
    s->mouse_resolution = 0;
    s->mouse_sample_rate = 0;
    s->mouse_wrap = 0;
    s->mouse_type = 0;
    s->mouse_detect_state = 0;
    s->mouse_dx = 0;
    s->mouse_dy = 0;
    s->mouse_dz = 0;
    s->mouse_dw = 0;
    s->mouse_buttons = 0;
}

void ps2_init(PS2State* s) { zdev_init_gpio_out(s, &s->irq, 1); }

// Has no sync hook, because each key event is queued as it comes.
constexpr ZovaInputHandler ps2_keyboard_handler{
    .name = "ZOVA PS/2 Keyboard",
    .mask = INPUT_EVENT_MASK_KEY,
    .event = hook<ps2_keyboard_event>,
};

constexpr ZovaInputHandler ps2_mouse_handler{
    .name = "ZOVA PS/2 Mouse",
    .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL,
    .event = hook<ps2_mouse_event>,
    .sync = hook<ps2_mouse_sync>,
};

void ps2_kbd_realize(PS2KbdState* s, Error**) { s->handler = zova_input_handler_add(s, &ps2_keyboard_handler); }

void ps2_mouse_realize(PS2MouseState* s, Error**) { s->handler = zova_input_handler_add(s, &ps2_mouse_handler); }

// A controller's child may go with its owner without being unrealized first, so finalizing also lets go.
void ps2_kbd_unrealize(PS2KbdState* s) {
    // This can run twice, on unrealize and again on finalize. Clearing the pointer makes the
    // second run do nothing.
    if (s->handler) {
        zova_input_handler_remove(s->handler);
        s->handler = nullptr;
    }
}

void ps2_mouse_unrealize(PS2MouseState* s) {
    if (s->handler) {
        zova_input_handler_remove(s->handler);
        s->handler = nullptr;
    }
}

// A stream's queue pointers are made consistent rather than refused: at most a few command replies, and no
// more device bytes than the protocol's queue holds.
void ps2_common_post_load(PS2State* s) {
    PS2Queue* q = &s->queue;
    int ccount = 0;
    if (q->cwptr != -1) {
        // Counts the unread replies. With `rptr` 10, `cwptr` 12 and a count of 5 it is 2, the
        // other three bytes are the device's own, and the code below leaves `cwptr` at 12 and puts
        // `wptr` at 15.
        ccount = std::min(ring(q->cwptr - q->rptr), PS2_QUEUE_HEADROOM);
    }
    if (q->count < ccount) {
        q->count = ccount;
    } else if (q->count > ccount + PS2_QUEUE_SIZE) {
        q->count = ccount + PS2_QUEUE_SIZE;
    }
    q->rptr = ring(q->rptr);
    // The stream's own `wptr` is not used. It follows from the read position and the count, so the
    // three agree from here on.
    q->wptr = ring(q->rptr + q->count);
    q->cwptr = ccount ? ring(q->rptr + ccount) : -1;
}

constexpr VMStateField ps2_common_fields[] = {
    VMSTATE(PS2State, write_cmd),   VMSTATE(PS2State, queue.rptr),        VMSTATE(PS2State, queue.wptr),
    VMSTATE(PS2State, queue.count), VMSTATE_BUFFER(PS2State, queue.data),
};
constexpr VMStateDescription ps2_common_vmstate{
    .name = "PS2 Common State",
    .version_id = 3,
    .minimum_version_id = 2,
    .fields = ps2_common_fields,
};

bool ps2_keyboard_ledstate_needed(PS2KbdState* s) { return s->ledstate != 0; }

int ps2_kbd_ledstate_post_load(PS2KbdState* s, int) {
    // Loading fills the field without going through ps2_set_ledstate, so the host is told here.
    zova_led_state_notify(s->ledstate);
    return 0;
}

constexpr VMStateField ps2_keyboard_ledstate_fields[] = {VMSTATE(PS2KbdState, ledstate)};
constexpr VMStateDescription ps2_keyboard_ledstate_vmstate{
    .name = "ps2kbd/ledstate",
    .version_id = 3,
    .minimum_version_id = 2,
    .post_load = hook<ps2_kbd_ledstate_post_load>,
    .needed = hook<ps2_keyboard_ledstate_needed>,
    .fields = ps2_keyboard_ledstate_fields,
};

// Holds only between a held-back 0xf0 and the code after it. Losing the flag there would turn a
// release into a press.
bool ps2_keyboard_need_high_bit_needed(PS2KbdState* s) { return s->need_high_bit; }

constexpr VMStateField ps2_keyboard_need_high_bit_fields[] = {VMSTATE(PS2KbdState, need_high_bit)};
constexpr VMStateDescription ps2_keyboard_need_high_bit_vmstate{
    .name = "ps2kbd/need_high_bit",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<ps2_keyboard_need_high_bit_needed>,
    .fields = ps2_keyboard_need_high_bit_fields,
};

bool ps2_keyboard_cqueue_needed(PS2KbdState* s) { return s->queue.cwptr != -1; }

constexpr VMStateField ps2_keyboard_cqueue_fields[] = {
    VMSTATE(PS2KbdState, queue.cwptr).named("parent_obj.queue.cwptr"),
};
constexpr VMStateDescription ps2_keyboard_cqueue_vmstate{
    .name = "ps2kbd/command_reply_queue",
    .needed = hook<ps2_keyboard_cqueue_needed>,
    .fields = ps2_keyboard_cqueue_fields,
};

// If the stream brings no reply subsection, a `cwptr` left from before the load would make
// ps2_common_post_load take scan codes for replies.
int ps2_kbd_pre_load(PS2KbdState* s) {
    // The reply end travels only while there are replies.
    s->queue.cwptr = -1;
    return 0;
}

int ps2_kbd_post_load(PS2KbdState* s, int version_id) {
    // The set is a saved field only since version 3, so an older stream gets the keyboard's
    // default.
    if (version_id == 2) {
        s->scancode_set = 2;
    }
    // The keyboard takes only sets 1 to 3 (0 before its first reset); the set's number picks a byte of the
    // translation table.
    if (s->scancode_set < 0 || s->scancode_set > 3) {
        return -EINVAL;
    }
    ps2_common_post_load(s);
    return 0;
}

constexpr VMStateField ps2_keyboard_fields[] = {
    VMSTATE_PARENT(PS2KbdState, PS2State, ps2_common_vmstate),
    VMSTATE(PS2KbdState, scan_enabled),
    VMSTATE(PS2KbdState, translate),
    VMSTATE(PS2KbdState, scancode_set).since(3),
};
constexpr const VMStateDescription* ps2_keyboard_subsections[] = {
    &ps2_keyboard_ledstate_vmstate, &ps2_keyboard_need_high_bit_vmstate, &ps2_keyboard_cqueue_vmstate};
constexpr VMStateDescription ps2_keyboard_vmstate{
    .name = "ps2kbd",
    .version_id = 3,
    .minimum_version_id = 2,
    .pre_load = hook<ps2_kbd_pre_load>,
    .post_load = hook<ps2_kbd_post_load>,
    .fields = ps2_keyboard_fields,
    .subsections = ps2_keyboard_subsections,
};

// Mouse replies are queued with ps2_queue and the mouse's stream has no `cwptr`, so it has to be
// -1 for each load.
int ps2_mouse_pre_load(PS2MouseState* s) {
    s->queue.cwptr = -1;
    return 0;
}

int ps2_mouse_post_load(PS2MouseState* s, int) {
    ps2_common_post_load(s);
    return 0;
}

constexpr VMStateField ps2_mouse_fields[] = {
    VMSTATE_PARENT(PS2MouseState, PS2State, ps2_common_vmstate),
    VMSTATE(PS2MouseState, mouse_status),
    VMSTATE(PS2MouseState, mouse_resolution),
    VMSTATE(PS2MouseState, mouse_sample_rate),
    VMSTATE(PS2MouseState, mouse_wrap),
    VMSTATE(PS2MouseState, mouse_type),
    VMSTATE(PS2MouseState, mouse_detect_state),
    VMSTATE(PS2MouseState, mouse_dx),
    VMSTATE(PS2MouseState, mouse_dy),
    VMSTATE(PS2MouseState, mouse_dz),
    VMSTATE(PS2MouseState, mouse_buttons),
};
constexpr VMStateDescription ps2_mouse_vmstate{
    .name = "ps2mouse",
    .version_id = 2,
    .minimum_version_id = 2,
    .pre_load = hook<ps2_mouse_pre_load>,
    .post_load = hook<ps2_mouse_post_load>,
    .fields = ps2_mouse_fields,
};

void ps2_class_init(ObjectClass* klass) {
    // The keyboard and mouse classes replace this reset and keep it in `parent_reset`, which their
    // own reset calls first.
    DeviceClass* dc = DEVICE_CLASS(klass);
    dc->reset = hook<ps2_common_reset>;
    dc->categories |= DEVICE_CATEGORY_INPUT;
}

void ps2_kbd_class_init(ObjectClass* klass) {
    DeviceClass* dc = DEVICE_CLASS(klass);
    PS2DeviceClass* pc = PS2_DEVICE_CLASS(klass);
    dc->realize = hook<ps2_kbd_realize>;
    dc->unrealize = hook<ps2_kbd_unrealize>;
    device_class_set_parent_reset(dc, hook<ps2_kbd_reset>, &pc->parent_reset);
    dc->vmsd = &ps2_keyboard_vmstate;
}

void ps2_mouse_class_init(ObjectClass* klass) {
    DeviceClass* dc = DEVICE_CLASS(klass);
    PS2DeviceClass* pc = PS2_DEVICE_CLASS(klass);
    dc->realize = hook<ps2_mouse_realize>;
    dc->unrealize = hook<ps2_mouse_unrealize>;
    device_class_set_parent_reset(dc, hook<ps2_mouse_reset>, &pc->parent_reset);
    dc->vmsd = &ps2_mouse_vmstate;
}

const TypeRegistration<PS2State, PS2DeviceClass> ps2_type{{
    .name = TYPE_PS2_DEVICE,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<ps2_init>,
    .abstract = true,
    .class_init = hook<ps2_class_init>,
}};

const TypeRegistration<PS2KbdState> ps2_kbd_type{{
    .name = TYPE_PS2_KBD_DEVICE,
    .parent = TYPE_PS2_DEVICE,
    .instance_finalize = hook<ps2_kbd_unrealize>,
    .class_init = hook<ps2_kbd_class_init>,
}};

const TypeRegistration<PS2MouseState> ps2_mouse_type{{
    .name = TYPE_PS2_MOUSE_DEVICE,
    .parent = TYPE_PS2_DEVICE,
    .instance_finalize = hook<ps2_mouse_unrealize>,
    .class_init = hook<ps2_mouse_class_init>,
}};

}  // namespace

uint32_t ps2_read_data(PS2State* s) {
    trace_ps2_read_data(s);
    PS2Queue* q = &s->queue;
    if (q->count == 0) {
        // Reading an empty queue repeats the last byte.
        return q->data[ring(q->rptr - 1)];
    }
    const uint32_t val = q->data[q->rptr];
    q->rptr = ring(q->rptr + 1);
    q->count--;
    // The last reply has been read, so the next command finds none to discard.
    if (q->rptr == q->cwptr) {
        q->cwptr = -1;
    }
    // The line drops and rises again while bytes remain, so a receiver sees a new edge for each
    // byte. The PL050 port ends with `pending` set again.
    zova_irq_lower(s->irq);
    if (q->count) {
        zova_irq_raise(s->irq);
    }
    return val;
}

void ps2_write_keyboard(PS2KbdState* s, int val) {
    trace_ps2_write_keyboard(s, val);
    // Must come before the new replies are queued, because `cwptr` can mark the end of only one
    // group of them.
    ps2_cqueue_reset(s);
    if (s->write_cmd == -1) {
        ps2_keyboard_command(s, val);
    } else {
        ps2_keyboard_data(s, val);
    }
}

void ps2_write_mouse(PS2MouseState* s, int val) {
    trace_ps2_write_mouse(s, val);
    // A pending parameter is taken whatever its value, even if it equals a command code.
    switch (s->write_cmd) {
    case AUX_SET_RES:
        s->mouse_resolution = val;
        ps2_queue(s, AUX_ACK);
        s->write_cmd = -1;
        break;
    case AUX_SET_SAMPLE:
        s->mouse_sample_rate = val;
        ps2_mouse_detect(s, val);
        ps2_queue(s, AUX_ACK);
        s->write_cmd = -1;
        break;
    default: ps2_mouse_command(s, val); break;
    }
}

// Applies from the next scan code on; bytes already in the queue stay as they are.
void ps2_keyboard_set_translation(PS2KbdState* s, int mode) {
    trace_ps2_keyboard_set_translation(s, mode);
    s->translate = mode;
}

// One unit of x motion gives the guest a packet without host input. It goes through
// ps2_mouse_sync, so a mouse that is disabled or in remote mode queues nothing and keeps the unit
// in its total.
void ps2_mouse_fake_event(PS2MouseState* s) {
    trace_ps2_mouse_fake_event(s);
    ps2_mouse_add(&s->mouse_dx, 1);
    ps2_mouse_sync(s);
}

bool ps2_queue_empty(PS2State* s) { return s->queue.count == 0; }

// For callers that queue several bytes and raise the line themselves afterwards. Each byte is
// checked alone, so a caller that needs all of them queued has to test the room first, as
// ps2_mouse_send_packet does.
void ps2_queue_noirq(PS2State* s, int b) {
    PS2Queue* q = &s->queue;
    if (q->count >= PS2_QUEUE_SIZE) {
        return;
    }
    q->data[q->wptr] = uint8_t(b);
    q->wptr = ring(q->wptr + 1);
    q->count++;
}

}  // namespace zova
