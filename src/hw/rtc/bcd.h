// Binary-coded decimal, as real-time clock chips keep their time registers.

#pragma once

#include <cstdint>

namespace zova {

constexpr uint8_t to_bcd(unsigned value) { return uint8_t(((value / 10) << 4) | (value % 10)); }
constexpr unsigned from_bcd(uint8_t value) { return (value >> 4) * 10 + (value & 0x0f); }

}  // namespace zova
