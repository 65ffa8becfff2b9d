// The identification words at the top of an ARM peripheral's 4 KiB register block: one byte a word, the last of them,
// component ID 3, at 0xffc. A PrimeCell block has eight (peripheral IDs 0 to 3 from 0xfe0, then component IDs 0 to 3);
// a CoreSight block has twelve, peripheral IDs 4 to 7 from 0xfd0 coming first.
//
//     constexpr PrimeCellIds uart_ids{{0x11, 0x10, 0x14, 0x00, 0x0d, 0xf0, 0x05, 0xb1}};
//     if (uart_ids.holds(offset)) {
//         return uart_ids.read(offset);
//     }

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "machine/memory/hwaddr.h"

namespace zova {

template <size_t N>
struct IdRegisters {
    static constexpr hwaddr BASE = 0x1000 - 4 * N;  ///< the first word
    static constexpr hwaddr LAST = 0xffc;           ///< the last word, component ID 3

    std::array<uint8_t, N> bytes;

    /// Whether `offset` is in the words, any byte of each counting, up to the end of the block.
    static constexpr bool holds(hwaddr offset) { return offset >= BASE && offset < 0x1000; }
    /// Whether `offset` is in the words up to the last word's own address: the bytes behind it are not.
    static constexpr bool holds_through_last(hwaddr offset) { return offset >= BASE && offset <= LAST; }
    /// The word that `offset`, one that the block holds, reads.
    constexpr uint32_t read(hwaddr offset) const { return bytes[size_t(offset - BASE) / 4]; }
};

using PrimeCellIds = IdRegisters<8>;
using CoreSightIds = IdRegisters<12>;

/// The blocks of the SSE subsystems, which differ only in their part number (peripheral ID 0) and revision
/// (peripheral ID 2).
constexpr CoreSightIds sse_block_ids(uint8_t part, uint8_t revision = 0x0b) {
    return {{0x04, 0x00, 0x00, 0x00, part, 0xb8, revision, 0x00, 0x0d, 0xf0, 0x05, 0xb1}};
}

}  // namespace zova
