// Table-driven cyclic redundancy checks.

#include "base/util/crc.h"

#include <array>

namespace zova {
namespace {

// Computes CRCs a byte at a time from 256-entry tables built at compile time. The reflected
// variants share update_reflected and shift right, while crc_ccitt_update shifts left with a table
// of its own.
template <class T>
using CrcTable = std::array<T, 256>;

/// For each byte, the result of eight times `step`, starting from the byte shifted to where bits leave.
template <class T, class Step>
constexpr CrcTable<T> make_table(int shift, Step step) {
    CrcTable<T> table{};
    for (unsigned byte = 0; byte < table.size(); ++byte) {
        // With a shift of 8, byte 1 starts as 0x0100; seven steps bring it to 0x8000 and the
        // eighth leaves the polynomial, 0x1021.
        T crc = byte << shift;
        for (int bit = 0; bit < 8; ++bit) {
            crc = step(crc);
        }
        table[byte] = crc;
    }
    return table;
}

template <class T, T POLYNOMIAL>
T update_reflected(T crc, std::span<const uint8_t> data) {
    static constexpr auto table = make_table<T>(0, [](T value) { return value >> 1 ^ (value & 1 ? POLYNOMIAL : 0); });
    for (const uint8_t byte : data) {
        // The low byte of the CRC leaves in this round, so it joins the input byte in choosing the
        // entry.
        crc = crc >> 8 ^ table[(crc ^ byte) & 0xff];
    }
    return crc;
}

}  // namespace

uint32_t crc32c_update(uint32_t crc, std::span<const uint8_t> data) {
    return ~update_reflected<uint32_t, 0x82f63b78>(crc, data);
}

uint16_t crc_ccitt_reflected_update(uint16_t crc, std::span<const uint8_t> data) {
    return update_reflected<uint16_t, 0x8408>(crc, data);
}

uint16_t crc_ccitt_update(uint16_t crc, std::span<const uint8_t> data) {
    static constexpr auto table =
        make_table<uint16_t>(8, [](uint16_t value) { return value << 1 ^ (value & 0x8000 ? 0x1021 : 0); });
    for (const uint8_t byte : data) {
        // The index needs no mask, as a 16-bit CRC shifted right by 8 is at most 0xff. Assigning
        // to crc drops the bits above 16.
        crc = crc << 8 ^ table[crc >> 8 ^ byte];
    }
    return crc;
}

}  // namespace zova
