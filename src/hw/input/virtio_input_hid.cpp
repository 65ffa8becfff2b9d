// The virtio keyboard, mouse and tablet: they take their events from the host input core and give them to the
// guest as Linux input events, and turn the driver's LED events into the keyboard LED state.

#include <array>
#include <cstdio>
#include <cstring>

#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/zapi/enum.h"
#include "hw/input/virtio_input.h"
#include "machine/device/properties.h"
#include "ui/input.h"
#include "ui/keymaps.h"

namespace zova {
namespace {

// Linux input event types and codes.
constexpr uint16_t EV_SYN = 0x00;
// Status events of any type other than EV_LED are ignored by this device, and the others below are
// used for events sent to the guest or for records in the configuration tables.
constexpr uint16_t EV_KEY = 0x01;
constexpr uint16_t EV_REL = 0x02;
constexpr uint16_t EV_ABS = 0x03;
constexpr uint16_t EV_LED = 0x11;
constexpr uint16_t EV_REP = 0x14;
constexpr uint16_t SYN_REPORT = 0;
constexpr uint16_t REL_WHEEL = 0x08;
constexpr uint16_t LED_NUML = 0;
constexpr uint16_t LED_CAPSL = 1;
constexpr uint16_t LED_SCROLLL = 2;
constexpr uint16_t BUS_VIRTUAL = 0x06;
constexpr uint16_t VENDOR = 0x0627;

// Upper bound on ZKeyCode values in the key map. virtio_input_handle_event checks against it
// before indexing, so a key code of 150 or more is treated as unmapped rather than read past the
// array.
constexpr int ZCODE_COUNT = 150;

// One row of the key list. Rows may stand in any order, and two keys may share a code: asterisk
// and keypad multiply both give 55, so the guest cannot tell them apart.
struct KeyRow {
    ZKeyCode zcode;
    uint16_t code;
};

// The Linux key code of each key.
constexpr KeyRow key_rows[] = {
    {Z_KEY_CODE_SHIFT, 42},
    {Z_KEY_CODE_SHIFT_R, 54},
    {Z_KEY_CODE_ALT, 56},
    {Z_KEY_CODE_ALT_R, 100},
    {Z_KEY_CODE_CTRL, 29},
    {Z_KEY_CODE_CTRL_R, 97},
    {Z_KEY_CODE_MENU, 139},
    {Z_KEY_CODE_ESC, 1},
    {Z_KEY_CODE_1, 2},
    {Z_KEY_CODE_2, 3},
    {Z_KEY_CODE_3, 4},
    {Z_KEY_CODE_4, 5},
    {Z_KEY_CODE_5, 6},
    {Z_KEY_CODE_6, 7},
    {Z_KEY_CODE_7, 8},
    {Z_KEY_CODE_8, 9},
    {Z_KEY_CODE_9, 10},
    {Z_KEY_CODE_0, 11},
    {Z_KEY_CODE_MINUS, 12},
    {Z_KEY_CODE_EQUAL, 13},
    {Z_KEY_CODE_BACKSPACE, 14},
    {Z_KEY_CODE_TAB, 15},
    {Z_KEY_CODE_Q, 16},
    {Z_KEY_CODE_W, 17},
    {Z_KEY_CODE_E, 18},
    {Z_KEY_CODE_R, 19},
    {Z_KEY_CODE_T, 20},
    {Z_KEY_CODE_Y, 21},
    {Z_KEY_CODE_U, 22},
    {Z_KEY_CODE_I, 23},
    {Z_KEY_CODE_O, 24},
    {Z_KEY_CODE_P, 25},
    {Z_KEY_CODE_BRACKET_LEFT, 26},
    {Z_KEY_CODE_BRACKET_RIGHT, 27},
    {Z_KEY_CODE_RET, 28},
    {Z_KEY_CODE_A, 30},
    {Z_KEY_CODE_S, 31},
    {Z_KEY_CODE_D, 32},
    {Z_KEY_CODE_F, 33},
    {Z_KEY_CODE_G, 34},
    {Z_KEY_CODE_H, 35},
    {Z_KEY_CODE_J, 36},
    {Z_KEY_CODE_K, 37},
    {Z_KEY_CODE_L, 38},
    {Z_KEY_CODE_SEMICOLON, 39},
    {Z_KEY_CODE_APOSTROPHE, 40},
    {Z_KEY_CODE_GRAVE_ACCENT, 41},
    {Z_KEY_CODE_BACKSLASH, 43},
    {Z_KEY_CODE_Z, 44},
    {Z_KEY_CODE_X, 45},
    {Z_KEY_CODE_C, 46},
    {Z_KEY_CODE_V, 47},
    {Z_KEY_CODE_B, 48},
    {Z_KEY_CODE_N, 49},
    {Z_KEY_CODE_M, 50},
    {Z_KEY_CODE_COMMA, 51},
    {Z_KEY_CODE_DOT, 52},
    {Z_KEY_CODE_SLASH, 53},
    {Z_KEY_CODE_ASTERISK, 55},
    {Z_KEY_CODE_SPC, 57},
    {Z_KEY_CODE_CAPS_LOCK, 58},
    {Z_KEY_CODE_F1, 59},
    {Z_KEY_CODE_F2, 60},
    {Z_KEY_CODE_F3, 61},
    {Z_KEY_CODE_F4, 62},
    {Z_KEY_CODE_F5, 63},
    {Z_KEY_CODE_F6, 64},
    {Z_KEY_CODE_F7, 65},
    {Z_KEY_CODE_F8, 66},
    {Z_KEY_CODE_F9, 67},
    {Z_KEY_CODE_F10, 68},
    {Z_KEY_CODE_NUM_LOCK, 69},
    {Z_KEY_CODE_SCROLL_LOCK, 70},
    {Z_KEY_CODE_KP_DIVIDE, 98},
    {Z_KEY_CODE_KP_MULTIPLY, 55},
    {Z_KEY_CODE_KP_SUBTRACT, 74},
    {Z_KEY_CODE_KP_ADD, 78},
    {Z_KEY_CODE_KP_ENTER, 96},
    {Z_KEY_CODE_KP_DECIMAL, 83},
    {Z_KEY_CODE_SYSRQ, 99},
    {Z_KEY_CODE_KP_0, 82},
    {Z_KEY_CODE_KP_1, 79},
    {Z_KEY_CODE_KP_2, 80},
    {Z_KEY_CODE_KP_3, 81},
    {Z_KEY_CODE_KP_4, 75},
    {Z_KEY_CODE_KP_5, 76},
    {Z_KEY_CODE_KP_6, 77},
    {Z_KEY_CODE_KP_7, 71},
    {Z_KEY_CODE_KP_8, 72},
    {Z_KEY_CODE_KP_9, 73},
    {Z_KEY_CODE_LESS, 86},
    {Z_KEY_CODE_F11, 87},
    {Z_KEY_CODE_F12, 88},
    {Z_KEY_CODE_PRINT, 99},
    {Z_KEY_CODE_HOME, 102},
    {Z_KEY_CODE_PGUP, 104},
    {Z_KEY_CODE_PGDN, 109},
    {Z_KEY_CODE_END, 107},
    {Z_KEY_CODE_LEFT, 105},
    {Z_KEY_CODE_UP, 103},
    {Z_KEY_CODE_DOWN, 108},
    {Z_KEY_CODE_RIGHT, 106},
    {Z_KEY_CODE_INSERT, 110},
    {Z_KEY_CODE_DELETE, 111},
    {Z_KEY_CODE_STOP, 128},
    {Z_KEY_CODE_AGAIN, 129},
    {Z_KEY_CODE_PROPS, 130},
    {Z_KEY_CODE_UNDO, 131},
    {Z_KEY_CODE_FRONT, 132},
    {Z_KEY_CODE_COPY, 133},
    {Z_KEY_CODE_OPEN, 134},
    {Z_KEY_CODE_PASTE, 135},
    {Z_KEY_CODE_FIND, 136},
    {Z_KEY_CODE_CUT, 137},
    {Z_KEY_CODE_LF, 101},
    {Z_KEY_CODE_HELP, 138},
    {Z_KEY_CODE_META_L, 125},
    {Z_KEY_CODE_META_R, 126},
    {Z_KEY_CODE_COMPOSE, 127},
    {Z_KEY_CODE_PAUSE, 119},
    {Z_KEY_CODE_RO, 89},
    {Z_KEY_CODE_HIRAGANA, 91},
    {Z_KEY_CODE_HENKAN, 92},
    {Z_KEY_CODE_YEN, 124},
    {Z_KEY_CODE_MUHENKAN, 94},
    {Z_KEY_CODE_KATAKANAHIRAGANA, 93},
    {Z_KEY_CODE_KP_COMMA, 121},
    {Z_KEY_CODE_KP_EQUALS, 117},
    {Z_KEY_CODE_POWER, 116},
    {Z_KEY_CODE_SLEEP, 142},
    {Z_KEY_CODE_WAKE, 143},
    {Z_KEY_CODE_AUDIONEXT, 163},
    {Z_KEY_CODE_AUDIOPREV, 165},
    {Z_KEY_CODE_AUDIOSTOP, 166},
    {Z_KEY_CODE_AUDIOPLAY, 164},
    {Z_KEY_CODE_AUDIOMUTE, 113},
    {Z_KEY_CODE_VOLUMEUP, 115},
    {Z_KEY_CODE_VOLUMEDOWN, 114},
    {Z_KEY_CODE_MEDIASELECT, 226},
    {Z_KEY_CODE_MAIL, 155},
    {Z_KEY_CODE_CALCULATOR, 140},
    {Z_KEY_CODE_COMPUTER, 157},
    {Z_KEY_CODE_AC_HOME, 172},
    {Z_KEY_CODE_AC_BACK, 158},
    {Z_KEY_CODE_AC_FORWARD, 159},
    {Z_KEY_CODE_AC_REFRESH, 173},
    {Z_KEY_CODE_AC_BOOKMARKS, 156},
    {Z_KEY_CODE_LANG1, 122},
    {Z_KEY_CODE_LANG2, 123},
};

// Turns the list into an array indexed by ZKeyCode, so that a lookup for each key event is one
// access. Entries without a row stay 0, which means "no mapping" to the code that reads the array.
// If a key had two rows, the later one would win.
constexpr std::array<uint16_t, ZCODE_COUNT> make_keymap() {
    std::array<uint16_t, ZCODE_COUNT> map{};
    for (const KeyRow& row : key_rows) {
        // The result initialises a constexpr array, so a row whose key code is 150 or more stops
        // the build instead of writing out of bounds.
        map[int(row.zcode)] = row.code;
    }
    return map;
}

// Used twice: to translate key events and to build the keyboard's EV_KEY record. A row added above
// is therefore both sent and announced to the driver without further change.
constexpr std::array<uint16_t, ZCODE_COUNT> keymap = make_keymap();

// By the input core's buttons: left, middle, right, wheel-up, wheel-down, side, extra, wheel-left, wheel-right.
constexpr std::array<uint16_t, 9> buttons = {0x110, 0x112, 0x111, 0x151, 0x150, 0x113, 0x114, 0, 0};
// Indexed by the axis masked with 1, so the lookup stays within the two entries. Relative and
// absolute motion both use code 0 for x and 1 for y.
constexpr std::array<uint16_t, 2> axes = {0, 1};  // x and y, for both kinds of motion

// Builds the record for the device name. The name must have at most 127 characters to leave room
// for its zero in the 128-byte string; the loop does not check this. The zero itself comes from
// the empty initialiser. "ZOVA Virtio Mouse" has 17 characters and gives size 18.
constexpr virtio_input_config name_config(const char* name) {
    virtio_input_config config{};
    config.select = VIRTIO_INPUT_CFG_ID_NAME;
    size_t len = 0;
    while (name[len]) {
        config.u.string[len] = name[len];
        len++;
    }
    config.size = uint8_t(len + 1);  // With the terminating zero.
    return config;
}

// Product tells keyboard, mouse and tablet apart (1, 2 and 3 in the tables below), and version
// tells the variant without a wheel axis (1) from the one with it (2).
constexpr virtio_input_config ids_config(uint16_t product, uint16_t version) {
    virtio_input_config config{};
    config.select = VIRTIO_INPUT_CFG_ID_DEVIDS;
    config.size = sizeof(virtio_input_devids);
    config.u.ids = {BUS_VIRTUAL, VENDOR, product, version};
    return config;
}

// Builds an EV_BITS record, where subsel is the event type and bit n of the bitmap stands for code
// n. The bytes are given lowest codes first: {0x03, 0x01} sets bits 0, 1 and 8. The list may hold
// at most 128 bytes, the size of the bitmap.
constexpr virtio_input_config bits_config(uint8_t type, std::initializer_list<uint8_t> bitmap) {
    virtio_input_config config{};
    config.select = VIRTIO_INPUT_CFG_EV_BITS;
    config.subsel = type;
    config.size = uint8_t(bitmap.size());
    size_t i = 0;
    for (uint8_t b : bitmap) {
        config.u.bitmap[i++] = b;
    }
    return config;
}

// Gives the range of one absolute axis, the same one the input core uses. That is why
// virtio_input_handle_event can pass absolute positions on without scaling them. Fuzz, flat and
// resolution are 0.
virtio_input_config abs_config(uint8_t axis) {
    virtio_input_config config{};
    config.select = VIRTIO_INPUT_CFG_ABS_INFO;
    config.subsel = axis;
    config.size = sizeof(virtio_input_absinfo);
    config.u.abs = {uint32_t(INPUT_EVENT_ABS_MIN), uint32_t(INPUT_EVENT_ABS_MAX), 0, 0, 0};
    return config;
}

// The LED byte 0x07 announces codes 0 to 2, the three that virtio_input_hid_handle_status maps to
// a lock LED. The EV_REP record has size 1 with no bit set, so the record exists but names no
// code. Key codes are not here: virtio_keyboard_init adds them from the key map. The empty last
// record, whose select is 0, ends the table and must stay last.
const virtio_input_config keyboard_config[] = {
    name_config("ZOVA Virtio Keyboard"),
    ids_config(0x0001, 0x0001),
    bits_config(EV_REP, {0x00}),
    bits_config(EV_LED, {0x07}),
    {},
};

// Relative x and y only (bits 0 and 1). Without a wheel axis the wheel reaches the guest as button
// presses.
const virtio_input_config mouse_config_v1[] = {
    name_config("ZOVA Virtio Mouse"),
    ids_config(0x0002, 0x0001),
    bits_config(EV_REL, {0x03}),
    {},
};

// The second EV_REL byte announces the wheel: REL_WHEEL is 8, which is bit 0 of byte 1.
const virtio_input_config mouse_config_v2[] = {
    name_config("ZOVA Virtio Mouse"),
    ids_config(0x0002, 0x0002),
    bits_config(EV_REL, {0x03, 0x01}),
    {},
};

// Each axis named in the EV_ABS bitmap, here 0 and 1, has its own ABS_INFO record with the range.
const virtio_input_config tablet_config_v1[] = {
    name_config("ZOVA Virtio Tablet"),
    ids_config(0x0003, 0x0001),
    bits_config(EV_ABS, {0x03}),
    abs_config(0),
    abs_config(1),
    {},
};

// The wheel is a relative axis even on a tablet, so this variant needs an EV_REL record next to
// EV_ABS. Its first byte is 0 because the tablet sends no relative x or y.
const virtio_input_config tablet_config_v2[] = {
    name_config("ZOVA Virtio Tablet"),
    ids_config(0x0003, 0x0002),
    bits_config(EV_ABS, {0x03}),
    bits_config(EV_REL, {0x00, 0x01}),
    abs_config(0),
    abs_config(1),
    {},
};

// An EV_BITS record with a bit for every code of the table.
void virtio_input_extend_config(VirtIOInput* vinput, std::span<const uint16_t> codes, uint8_t select, uint8_t subsel) {
    // The bitmap starts zeroed and has 128 bytes, so codes must be below 1024; nothing here checks
    // it. The largest code passed in is 0x151, from the buttons.
    virtio_input_config ext{};
    ext.select = select;
    ext.subsel = subsel;
    for (uint16_t code : codes) {
        // 0 marks an entry without a mapping. Without this test, bit 0 would be set and code 0
        // announced as a key.
        if (code == 0) {
            continue;
        }
        // For the left button, 0x110 is 272, which gives byte 34, bit 0 and a size of 35.
        // Wheel-up, 0x151 or 337, gives byte 42, bit 1 and raises the size to 43. Codes come in no
        // fixed order, so the size keeps the largest value seen.
        const unsigned byte = code / 8;
        ext.u.bitmap[byte] |= uint8_t(1u << (code % 8));
        ext.size = std::max<uint8_t>(ext.size, uint8_t(byte + 1));
    }
    virtio_input_add_config(vinput, ext);
}

// Negative movements arrive here as their unsigned 32-bit pattern: -1 becomes 0xffffffff, which
// the guest reads as a signed value again.
void send_event(VirtIOInput* vinput, uint16_t type, uint16_t code, uint32_t value) {
    virtio_input_send(vinput, {type, code, value});
}

// The one event hook of all three devices; each handler's mask sets which kinds it asks for. It
// only adds events to the current report. The guest gets them once virtio_input_handle_sync sends
// the closing SYN_REPORT.
void virtio_input_handle_event(VirtIOInputHID* vhid, ZovaConsole*, InputEvent* evt) {
    switch (evt->type) {
    case INPUT_EVENT_TYPE_KEY: {
        const InputKeyEvent& key = evt->u.get<InputKeyEvent>();
        const ZKeyCode zcode = zova_input_key_value_to_zcode(key.key);
        const int index = int(zcode);
        // The index is checked on both sides before the array is read. An unmapped key is dropped,
        // and only its press is logged, so one keystroke does not give two messages.
        if (index >= 0 && index < ZCODE_COUNT && keymap[index]) {
            send_event(vhid, EV_KEY, keymap[index], key.down ? 1 : 0);
        } else if (key.down) {
            error_print_fmt("%s: unmapped key: %d [%s]\n", "virtio_input_handle_event", index, zapi_enum_name(zcode));
        }
        break;
    }
    case INPUT_EVENT_TYPE_BTN: {
        const InputBtnEvent& btn = evt->u.get<InputBtnEvent>();
        const int index = int(btn.button);
        // A button outside the table and one with entry 0, such as wheel-left, both end up as code
        // 0 and are dropped below.
        const uint16_t code = index >= 0 && size_t(index) < buttons.size() ? buttons[index] : 0;
        // With the wheel axis on, a wheel press becomes one step of REL_WHEEL, +1 for up and -1
        // for down. Its release does not match here and goes on as EV_KEY with value 0. With the
        // axis off, press and release are both sent as EV_KEY, for example 0x151 with 1 and then 0
        // for wheel-up.
        if (vhid->wheel_axis && btn.down &&
            (btn.button == INPUT_BUTTON_WHEEL_UP || btn.button == INPUT_BUTTON_WHEEL_DOWN)) {
            send_event(vhid, EV_REL, REL_WHEEL, btn.button == INPUT_BUTTON_WHEEL_UP ? 1 : uint32_t(-1));
        } else if (code) {
            send_event(vhid, EV_KEY, code, btn.down ? 1 : 0);
        } else if (btn.down) {
            error_print_fmt("%s: unmapped button: %d [%s]\n", "virtio_input_handle_event", index,
                            zapi_enum_name(btn.button));
        }
        break;
    }
    case INPUT_EVENT_TYPE_REL: {
        const InputMoveEvent& move = evt->u.get<InputMoveEvent>();
        send_event(vhid, EV_REL, axes[int(move.axis) & 1], uint32_t(move.value));
        break;
    }
    case INPUT_EVENT_TYPE_ABS: {
        const InputMoveEvent& move = evt->u.get<InputMoveEvent>();
        send_event(vhid, EV_ABS, axes[int(move.axis) & 1], uint32_t(move.value));
        break;
    }
    default: break;
    }
}

// Closes the report made of the events sent since the previous sync. Without it they would stay
// queued.
void virtio_input_handle_sync(VirtIOInputHID* vhid) { send_event(vhid, EV_SYN, SYN_REPORT, 0); }

// The handler must have been chosen by the instance init of the concrete type before this runs.
// The Error argument is unused, so realize never fails here, not even when the display cannot be
// bound.
void virtio_input_hid_realize(VirtIOInputHID* vhid, Error**) {
    vhid->hs = zova_input_handler_add(vhid, vhid->handler);
    if (vhid->display && vhid->hs) {
        // A display that is not there leaves the handler taking events from every console.
        LocalError err;
        zova_input_handler_bind_console(vhid->hs, vhid->display->c_str(), vhid->head, err.out());
    }
}

// Clearing the pointer makes a second call harmless and lets virtio_input_hid_change_active see
// that there is no handler any more.
void virtio_input_hid_unrealize(VirtIOInputHID* vhid) {
    if (vhid->hs) {
        zova_input_handler_remove(vhid->hs);
        vhid->hs = nullptr;
    }
}

// Moves this device to the front of the input handlers when it becomes active and to the back when
// it stops, so that another device can take the input meanwhile. With no handler registered there
// is nothing to move.
void virtio_input_hid_change_active(VirtIOInput* vinput) {
    VirtIOInputHID* vhid = VIRTIO_INPUT_HID(vinput);
    if (!vhid->hs) {
        return;
    }
    if (vinput->active) {
        zova_input_handler_make_first(vhid->hs);
    } else {
        zova_input_handler_make_last(vhid->hs);
    }
}

void virtio_input_hid_handle_status(VirtIOInput* vinput, virtio_input_event* event) {
    VirtIOInputHID* vhid = VIRTIO_INPUT_HID(vinput);
    // The type is chosen by the guest and can be any 16-bit value, so it is compared with 32
    // before it is used as a shift count; a larger shift would be undefined.
    const uint16_t type = event->type;
    if (type != EV_LED) {
        bool first = false;
        if (type < 32) {
            // The bit is tested before it is set, so only the first event of a type is reported.
            // For type 0x14 (EV_REP) that is bit 20; a second one finds the bit set and is dropped
            // silently.
            first = !(vhid->unknown_status_types & (uint32_t(1) << type));
            vhid->unknown_status_types |= uint32_t(1) << type;
        } else {
            first = !vhid->unknown_status_beyond;
            vhid->unknown_status_beyond = true;
        }
        if (first) {
            error_print_fmt("%s: unknown type %d\n", "virtio_input_hid_handle_status", type);
        }
        return;
    }
    // An LED code that is not one of the three leaves bit at 0. Both branches below then keep
    // ledstate as it was, and the notification repeats the old state.
    int bit = 0;
    switch (uint16_t(event->code)) {
    case LED_NUML: bit = ZOVA_NUM_LOCK_LED; break;
    case LED_CAPSL: bit = ZOVA_CAPS_LOCK_LED; break;
    case LED_SCROLLL: bit = ZOVA_SCROLL_LOCK_LED; break;
    default: break;
    }
    // Each event changes one LED, while the notification carries them all, so the state is
    // gathered in ledstate. Num lock on followed by caps lock on gives both bits; num lock off
    // then leaves caps lock alone.
    if (event->value) {
        vhid->ledstate |= bit;
    } else {
        vhid->ledstate &= ~bit;
    }
    zova_led_state_notify(vhid->ledstate);
}

constexpr ZovaInputHandler virtio_keyboard_handler{
    .name = "ZOVA Virtio Keyboard",
    .mask = INPUT_EVENT_MASK_KEY,
    .event = hook<virtio_input_handle_event>,
    .sync = hook<virtio_input_handle_sync>,
};

// The button mask is needed for the wheel too, since the input core reports wheel steps as button
// events.
constexpr ZovaInputHandler virtio_mouse_handler{
    .name = "ZOVA Virtio Mouse",
    .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_REL,
    .event = hook<virtio_input_handle_event>,
    .sync = hook<virtio_input_handle_sync>,
};

// Differs from the mouse in taking absolute instead of relative motion.
constexpr ZovaInputHandler virtio_tablet_handler{
    .name = "ZOVA Virtio Tablet",
    .mask = INPUT_EVENT_MASK_BTN | INPUT_EVENT_MASK_ABS,
    .event = hook<virtio_input_handle_event>,
    .sync = hook<virtio_input_handle_sync>,
};

// Runs when the object is created, before realize registers the handler. The table has to be
// loaded first, because it starts the list to which the key record is then appended.
void virtio_keyboard_init(VirtIOInputHID* vhid) {
    vhid->handler = &virtio_keyboard_handler;
    virtio_input_init_config(vhid, keyboard_config);
    virtio_input_extend_config(vhid, keymap, VIRTIO_INPUT_CFG_EV_BITS, EV_KEY);
}

// The table follows wheel-axis as it is here, which is always its default: a later setting only changes how
// the wheel is sent.
void virtio_mouse_init(VirtIOInputHID* vhid) {
    vhid->handler = &virtio_mouse_handler;
    virtio_input_init_config(vhid, vhid->wheel_axis ? mouse_config_v2 : mouse_config_v1);
    virtio_input_extend_config(vhid, buttons, VIRTIO_INPUT_CFG_EV_BITS, EV_KEY);
}

void virtio_tablet_init(VirtIOInputHID* vhid) {
    vhid->handler = &virtio_tablet_handler;
    virtio_input_init_config(vhid, vhid->wheel_axis ? tablet_config_v2 : tablet_config_v1);
    virtio_input_extend_config(vhid, buttons, VIRTIO_INPUT_CFG_EV_BITS, EV_KEY);
}

// head only has an effect together with display: without a display name, realize does not bind the
// handler to a console.
constexpr Property virtio_input_hid_properties[] = {
    PROPERTY(VirtIOInputHID, display, "display"),
    PROPERTY(VirtIOInputHID, head, "head", 0),
};

// Offered by the mouse and the tablet only. The keyboard has the field as well, but its handler
// does not ask for button events, so the value is never looked at there.
constexpr Property virtio_pointer_properties[] = {
    PROPERTY(VirtIOInputHID, wheel_axis, "wheel-axis", true),
};

// Fills the slots that VirtIOInputClass declares for its subtypes. The keyboard, mouse and tablet
// types set none of these themselves and rely on what is set here.
void virtio_input_hid_class_init(ObjectClass* klass) {
    VirtIOInputClass* vic = VIRTIO_INPUT_CLASS(klass);
    device_class_set_props(vic, virtio_input_hid_properties);
    vic->realize = hook<virtio_input_hid_realize>;
    vic->unrealize = hook<virtio_input_hid_unrealize>;
    vic->change_active = virtio_input_hid_change_active;
    vic->handle_status = virtio_input_hid_handle_status;
}

void virtio_pointer_class_init(ObjectClass* klass) {
    device_class_set_props(DEVICE_CLASS(klass), virtio_pointer_properties);
}

// Abstract because it has no instance init to set the handler and the configuration; only the
// three types below do that.
const TypeRegistration<VirtIOInputHID> virtio_input_hid_type{{
    .name = TYPE_VIRTIO_INPUT_HID,
    .parent = TYPE_VIRTIO_INPUT,
    .abstract = true,
    .class_init = hook<virtio_input_hid_class_init>,
}};

const TypeRegistration<VirtIOInputHID> virtio_keyboard_type{{
    .name = TYPE_VIRTIO_KEYBOARD,
    .parent = TYPE_VIRTIO_INPUT_HID,
    .instance_init = hook<virtio_keyboard_init>,
}};

const TypeRegistration<VirtIOInputHID> virtio_mouse_type{{
    .name = TYPE_VIRTIO_MOUSE,
    .parent = TYPE_VIRTIO_INPUT_HID,
    .instance_init = hook<virtio_mouse_init>,
    .class_init = hook<virtio_pointer_class_init>,
}};

const TypeRegistration<VirtIOInputHID> virtio_tablet_type{{
    .name = TYPE_VIRTIO_TABLET,
    .parent = TYPE_VIRTIO_INPUT_HID,
    .instance_init = hook<virtio_tablet_init>,
    .class_init = hook<virtio_pointer_class_init>,
}};

}  // namespace
}  // namespace zova
