// The PS/2 keyboard's code tables.

#pragma once

#include <array>
#include <cstdint>

namespace zova {

/// A key's code in scan code set 1, 2 or 3: 0 for none, and above 0xff for a code sent behind the 0xe0 prefix.
uint16_t ps2_zcode_to_code(int set, int zcode);

/// The set-2 to set-1 translation of the PC's keyboard controller, by set-2 byte.
extern const std::array<uint8_t, 256> ps2_translate_table;

}  // namespace zova
