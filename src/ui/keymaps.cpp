// The table between zcodes and key numbers.

#include "ui/keymaps.h"

#include <array>
#include <utility>

namespace zova {
namespace {

constexpr std::pair<ZKeyCode, int> zcode_numbers[] = {
    {Z_KEY_CODE_SHIFT, 0x2a},
    {Z_KEY_CODE_SHIFT_R, 0x36},
    {Z_KEY_CODE_ALT, 0x38},
    {Z_KEY_CODE_ALT_R, 0xb8},
    {Z_KEY_CODE_CTRL, 0x1d},
    {Z_KEY_CODE_CTRL_R, 0x9d},
    {Z_KEY_CODE_MENU, 0xdd},
    {Z_KEY_CODE_ESC, 0x01},
    {Z_KEY_CODE_1, 0x02},
    {Z_KEY_CODE_2, 0x03},
    {Z_KEY_CODE_3, 0x04},
    {Z_KEY_CODE_4, 0x05},
    {Z_KEY_CODE_5, 0x06},
    {Z_KEY_CODE_6, 0x07},
    {Z_KEY_CODE_7, 0x08},
    {Z_KEY_CODE_8, 0x09},
    {Z_KEY_CODE_9, 0x0a},
    {Z_KEY_CODE_0, 0x0b},
    {Z_KEY_CODE_MINUS, 0x0c},
    {Z_KEY_CODE_EQUAL, 0x0d},
    {Z_KEY_CODE_BACKSPACE, 0x0e},
    {Z_KEY_CODE_TAB, 0x0f},
    {Z_KEY_CODE_Q, 0x10},
    {Z_KEY_CODE_W, 0x11},
    {Z_KEY_CODE_E, 0x12},
    {Z_KEY_CODE_R, 0x13},
    {Z_KEY_CODE_T, 0x14},
    {Z_KEY_CODE_Y, 0x15},
    {Z_KEY_CODE_U, 0x16},
    {Z_KEY_CODE_I, 0x17},
    {Z_KEY_CODE_O, 0x18},
    {Z_KEY_CODE_P, 0x19},
    {Z_KEY_CODE_BRACKET_LEFT, 0x1a},
    {Z_KEY_CODE_BRACKET_RIGHT, 0x1b},
    {Z_KEY_CODE_RET, 0x1c},
    {Z_KEY_CODE_A, 0x1e},
    {Z_KEY_CODE_S, 0x1f},
    {Z_KEY_CODE_D, 0x20},
    {Z_KEY_CODE_F, 0x21},
    {Z_KEY_CODE_G, 0x22},
    {Z_KEY_CODE_H, 0x23},
    {Z_KEY_CODE_J, 0x24},
    {Z_KEY_CODE_K, 0x25},
    {Z_KEY_CODE_L, 0x26},
    {Z_KEY_CODE_SEMICOLON, 0x27},
    {Z_KEY_CODE_APOSTROPHE, 0x28},
    {Z_KEY_CODE_GRAVE_ACCENT, 0x29},
    {Z_KEY_CODE_BACKSLASH, 0x2b},
    {Z_KEY_CODE_Z, 0x2c},
    {Z_KEY_CODE_X, 0x2d},
    {Z_KEY_CODE_C, 0x2e},
    {Z_KEY_CODE_V, 0x2f},
    {Z_KEY_CODE_B, 0x30},
    {Z_KEY_CODE_N, 0x31},
    {Z_KEY_CODE_M, 0x32},
    {Z_KEY_CODE_COMMA, 0x33},
    {Z_KEY_CODE_DOT, 0x34},
    {Z_KEY_CODE_SLASH, 0x35},
    {Z_KEY_CODE_ASTERISK, 0x37},
    {Z_KEY_CODE_SPC, 0x39},
    {Z_KEY_CODE_CAPS_LOCK, 0x3a},
    {Z_KEY_CODE_F1, 0x3b},
    {Z_KEY_CODE_F2, 0x3c},
    {Z_KEY_CODE_F3, 0x3d},
    {Z_KEY_CODE_F4, 0x3e},
    {Z_KEY_CODE_F5, 0x3f},
    {Z_KEY_CODE_F6, 0x40},
    {Z_KEY_CODE_F7, 0x41},
    {Z_KEY_CODE_F8, 0x42},
    {Z_KEY_CODE_F9, 0x43},
    {Z_KEY_CODE_F10, 0x44},
    {Z_KEY_CODE_NUM_LOCK, 0x45},
    {Z_KEY_CODE_SCROLL_LOCK, 0x46},
    {Z_KEY_CODE_KP_DIVIDE, 0xb5},
    {Z_KEY_CODE_KP_MULTIPLY, 0x37},
    {Z_KEY_CODE_KP_SUBTRACT, 0x4a},
    {Z_KEY_CODE_KP_ADD, 0x4e},
    {Z_KEY_CODE_KP_ENTER, 0x9c},
    {Z_KEY_CODE_KP_DECIMAL, 0x53},
    {Z_KEY_CODE_SYSRQ, 0x54},
    {Z_KEY_CODE_KP_0, 0x52},
    {Z_KEY_CODE_KP_1, 0x4f},
    {Z_KEY_CODE_KP_2, 0x50},
    {Z_KEY_CODE_KP_3, 0x51},
    {Z_KEY_CODE_KP_4, 0x4b},
    {Z_KEY_CODE_KP_5, 0x4c},
    {Z_KEY_CODE_KP_6, 0x4d},
    {Z_KEY_CODE_KP_7, 0x47},
    {Z_KEY_CODE_KP_8, 0x48},
    {Z_KEY_CODE_KP_9, 0x49},
    {Z_KEY_CODE_LESS, 0x56},
    {Z_KEY_CODE_F11, 0x57},
    {Z_KEY_CODE_F12, 0x58},
    {Z_KEY_CODE_PRINT, 0xb7},
    {Z_KEY_CODE_HOME, 0xc7},
    {Z_KEY_CODE_PGUP, 0xc9},
    {Z_KEY_CODE_PGDN, 0xd1},
    {Z_KEY_CODE_END, 0xcf},
    {Z_KEY_CODE_LEFT, 0xcb},
    {Z_KEY_CODE_UP, 0xc8},
    {Z_KEY_CODE_DOWN, 0xd0},
    {Z_KEY_CODE_RIGHT, 0xcd},
    {Z_KEY_CODE_INSERT, 0xd2},
    {Z_KEY_CODE_DELETE, 0xd3},
    {Z_KEY_CODE_META_L, 0xdb},
    {Z_KEY_CODE_META_R, 0xdc},
    {Z_KEY_CODE_COMPOSE, 0xdd},
    {Z_KEY_CODE_PAUSE, 0xc6},
    {Z_KEY_CODE_RO, 0x73},
    {Z_KEY_CODE_HIRAGANA, 0x77},
    {Z_KEY_CODE_HENKAN, 0x79},
    {Z_KEY_CODE_YEN, 0x7d},
    {Z_KEY_CODE_MUHENKAN, 0x7b},
    {Z_KEY_CODE_KATAKANAHIRAGANA, 0x70},
    {Z_KEY_CODE_KP_COMMA, 0x7e},
    {Z_KEY_CODE_KP_EQUALS, 0x59},
    {Z_KEY_CODE_POWER, 0xde},
    {Z_KEY_CODE_SLEEP, 0xdf},
    {Z_KEY_CODE_WAKE, 0xe3},
    {Z_KEY_CODE_AUDIONEXT, 0x99},
    {Z_KEY_CODE_AUDIOPREV, 0x90},
    {Z_KEY_CODE_AUDIOSTOP, 0xa4},
    {Z_KEY_CODE_AUDIOPLAY, 0xa2},
    {Z_KEY_CODE_AUDIOMUTE, 0xa0},
    {Z_KEY_CODE_VOLUMEUP, 0xb0},
    {Z_KEY_CODE_VOLUMEDOWN, 0xae},
    {Z_KEY_CODE_MEDIASELECT, 0xed},
    {Z_KEY_CODE_MAIL, 0xec},
    {Z_KEY_CODE_CALCULATOR, 0xa1},
    {Z_KEY_CODE_COMPUTER, 0xeb},
    {Z_KEY_CODE_AC_HOME, 0xb2},
    {Z_KEY_CODE_AC_BACK, 0xea},
    {Z_KEY_CODE_AC_FORWARD, 0xe9},
    {Z_KEY_CODE_AC_REFRESH, 0xe7},
    {Z_KEY_CODE_AC_BOOKMARKS, 0xe6},
    {Z_KEY_CODE_LANG1, 0x72},
    {Z_KEY_CODE_LANG2, 0x71},
};

}  // namespace

int zova_input_zcode_to_number(ZKeyCode zcode) {
    for (const auto& [code, number] : zcode_numbers) {
        if (code == zcode) {
            return number;
        }
    }
    return 0;
}

ZKeyCode zova_input_key_number_to_zcode(unsigned number) {
    for (const auto& [code, key] : zcode_numbers) {
        if (static_cast<unsigned>(key) == number) {
            return code;
        }
    }
    return Z_KEY_CODE_UNMAPPED;
}

int zova_input_key_value_to_number(const KeyValue& value) {
    if (value.type == KeyValueType::KEY_VALUE_TYPE_ZCODE) {
        return zova_input_zcode_to_number(value.u.get<ZKeyCode>());
    }
    return static_cast<int>(value.u.get<int64_t>());
}

ZKeyCode zova_input_key_value_to_zcode(const KeyValue& value) {
    if (value.type == KeyValueType::KEY_VALUE_TYPE_ZCODE) {
        return value.u.get<ZKeyCode>();
    }
    const int64_t number = value.u.get<int64_t>();
    return number < 0 || number > 0xff ? Z_KEY_CODE_UNMAPPED : zova_input_key_number_to_zcode(unsigned(number));
}

int zova_input_key_to_scancodes(const KeyValue& value, bool down, int codes[3]) {
    const ZKeyCode zcode = zova_input_key_value_to_zcode(value);
    if (zcode == Z_KEY_CODE_PAUSE) {
        // Pause has no break code of its own: both sequences start with the 0xe1 prefix.
        codes[0] = 0xe1;
        codes[1] = down ? 0x1d : 0x9d;
        codes[2] = down ? 0x45 : 0xc5;
        return 3;
    }
    const int keycode = int(zcode) < Z_KEY_CODE__MAX ? zova_input_zcode_to_number(zcode) : 0;
    const int release = down ? 0 : 0x80;
    if (keycode & 0x80) {
        codes[0] = 0xe0;
        codes[1] = (keycode & 0x7f) | release;
        return 2;
    }
    codes[0] = (keycode & 0x7f) | release;
    return 1;
}

}  // namespace zova
