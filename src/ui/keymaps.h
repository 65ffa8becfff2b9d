// Key numbers and zcodes. A key number is the make code of the PC keyboard's scancode set 1; a key sent
// behind the 0xe0 prefix is numbered 0x80 plus its code.

#pragma once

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

}  // namespace zova
