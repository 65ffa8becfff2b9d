// Key numbers and zcodes. A key number is the make code of the PC keyboard's scancode set 1; a key sent
// behind the 0xe0 prefix is numbered 0x80 plus its code.

#pragma once

#include <cstdint>
#include <unordered_map>

#include "base/util/error.h"
#include "schema/input.h"

namespace zova {

/// 0 for a zcode that has no key number.
int zova_input_zcode_to_number(ZKeyCode zcode);
/// Z_KEY_CODE_UNMAPPED for a number that names no key.
ZKeyCode zova_input_key_number_to_zcode(unsigned number);
int zova_input_key_value_to_number(const KeyValue& value);
ZKeyCode zova_input_key_value_to_zcode(const KeyValue& value);
/// The key's scancode bytes of set 1, as a PC keyboard sends them: the 0xe0 prefix for the keys numbered
/// 0x80 and above, 0x80 added on release, and the three-byte sequences of pause. Returns the count, at most 3.
int zova_input_key_to_scancodes(const KeyValue& value, bool down, int codes[3]);

/// Keysym names of keymap files; the table ends with a null name.
struct Name2Keysym {
    const char* name;
    int keysym;
};
extern const Name2Keysym name2keysym[];

/// Modifier bits that a key number of a layout may carry.
enum : int { SCANCODE_SHIFT = 0x100, SCANCODE_CTRL = 0x200, SCANCODE_ALTGR = 0x800, SCANCODE_KEYMASK = 0xff };

/// A keyboard layout: for each keysym the key numbers that give it, in the order the file listed them.
struct KbdLayout {
    struct Keycodes {
        uint16_t keycodes[4] = {};
        int count = 0;
    };
    std::unordered_map<int, Keycodes> hash;
};

struct ZKbdState;

/// 150 when no zcode has that name.
int hmp_sendkey_lookup(const char* name, size_t len);
/// Null with an error when the file cannot be read or parsed.
KbdLayout* init_keyboard_layout(const Name2Keysym* table, const char* language, Error** errp);
int parse_keyboard_layout(KbdLayout* k, const Name2Keysym* table, const char* language, Error** errp);
/// The key number, with its modifier bits, or 0. `kbd` may be null.
int keysym2scancode(KbdLayout* k, int keysym, ZKbdState* kbd, bool down);
bool keycode_is_keypad(KbdLayout* k, int keycode);
bool keysym_is_numlock(KbdLayout* k, int keysym);
/// The zcode of a Linux input key code.
ZKeyCode zova_input_linux_to_zcode(int lnx);

}  // namespace zova
