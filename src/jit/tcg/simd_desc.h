// The descriptor that every out-of-line vector helper takes as its last argument.

#pragma once

#include <cstdint>
#include <cstring>

namespace zova {

/// Bits 0-7: the size of the destination in units of 8 bytes, less one. Bits 8-9: the size of the operation
/// likewise, except that 2 stands for the whole destination. The rest: data of the helper's own.
using SimdDesc = uint32_t;

constexpr unsigned SIMD_DATA_SHIFT = 10;
constexpr unsigned SIMD_DATA_BITS = 32 - SIMD_DATA_SHIFT;
constexpr unsigned SIMD_OPRSZ_WHOLE = 2;

/// `oprsz` is 8, 16, 32 or equal to `maxsz`, a multiple of 8 up to 2048.
constexpr SimdDesc simd_desc(uint32_t oprsz, uint32_t maxsz, int32_t data) {
    const uint32_t oprsz_code = oprsz == maxsz ? SIMD_OPRSZ_WHOLE : (oprsz / 8 - 1) & 3;
    return ((maxsz / 8 - 1) & 0xff) | oprsz_code << 8 | uint32_t(data) << SIMD_DATA_SHIFT;
}

constexpr intptr_t simd_maxsz(SimdDesc desc) { return (desc & 0xff) * 8 + 8; }

constexpr intptr_t simd_oprsz(SimdDesc desc) {
    const uint32_t code = (desc >> 8) & 3;
    return code == SIMD_OPRSZ_WHOLE ? simd_maxsz(desc) : code * 8 + 8;
}

constexpr int32_t simd_data(SimdDesc desc) { return int32_t(desc) >> SIMD_DATA_SHIFT; }

/// Zeroes the part of a destination that lies beyond the operation.
inline void simd_clear_tail(void* d, SimdDesc desc) {
    const intptr_t oprsz = simd_oprsz(desc), maxsz = simd_maxsz(desc);
    if (oprsz < maxsz) {
        std::memset(static_cast<char*>(d) + oprsz, 0, maxsz - oprsz);
    }
}

}  // namespace zova
