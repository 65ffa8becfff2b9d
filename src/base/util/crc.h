// Cyclic redundancy checks.

#pragma once

#include <cstdint>
#include <span>

namespace zova {

/// CRC-32C (Castagnoli). Start from 0xffffffff. The result is inverted: invert it again to continue from it.
uint32_t crc32c_update(uint32_t crc, std::span<const uint8_t> data);

/// CRC-16 with polynomial 0x1021 and no inversion: most significant bit first, and least significant first.
uint16_t crc_ccitt_update(uint16_t crc, std::span<const uint8_t> data);
uint16_t crc_ccitt_reflected_update(uint16_t crc, std::span<const uint8_t> data);

}  // namespace zova
