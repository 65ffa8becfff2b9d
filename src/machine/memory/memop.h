// The description of one guest memory access: its size, extension, byte order and alignment.

#pragma once

#include <bit>
#include <cstdint>

namespace zova {

enum MemOp : uint32_t {
    // The size, as log2 of its bytes. Guest accesses go up to MO_64; the two above name vector units.
    MO_8 = 0,
    MO_16 = 1,
    MO_32 = 2,
    MO_64 = 3,
    MO_128 = 4,
    MO_256 = 5,
    MO_SIZE = 0x07,

    MO_SIGN = 0x08,   ///< A loaded value is sign-extended.
    MO_BSWAP = 0x10,  ///< The data is in the byte order opposite to the host's.
    MO_LE = 0,
    MO_BE = MO_BSWAP,

    // What the address must be aligned to.
    MO_UNALN = 0,
    MO_ALIGN_2 = 0x20,
    MO_ALIGN_4 = 0x40,
    MO_ALIGN_8 = 0x60,
    MO_ALIGN_16 = 0x80,
    MO_ALIGN_32 = 0xa0,
    MO_ALIGN_64 = 0xc0,
    MO_ALIGN = 0xe0,  ///< The size of the access.
    MO_AMASK = 0xe0,

    MO_UB = MO_8,
    MO_UW = MO_16,
    MO_UL = MO_32,
    MO_UQ = MO_64,
    MO_SB = MO_SIGN | MO_8,
    MO_SW = MO_SIGN | MO_16,
    MO_SL = MO_SIGN | MO_32,
    MO_SSIZE = MO_SIGN | MO_SIZE,

    MO_LEUW = MO_LE | MO_UW,
    MO_LEUL = MO_LE | MO_UL,
    MO_LEUQ = MO_LE | MO_UQ,
    MO_BEUW = MO_BE | MO_UW,
    MO_BEUL = MO_BE | MO_UL,
    MO_BEUQ = MO_BE | MO_UQ,
};

static_assert(std::endian::native == std::endian::little, "MO_LE and MO_BE assume a little-endian host");

constexpr unsigned MO_ASHIFT = 5;

constexpr MemOp operator|(MemOp a, MemOp b) { return MemOp(uint32_t{a} | uint32_t{b}); }
constexpr MemOp operator&(MemOp a, MemOp b) { return MemOp(uint32_t{a} & uint32_t{b}); }
constexpr MemOp operator^(MemOp a, MemOp b) { return MemOp(uint32_t{a} ^ uint32_t{b}); }
constexpr MemOp operator~(MemOp a) { return MemOp(~uint32_t{a}); }
constexpr MemOp& operator|=(MemOp& a, MemOp b) { return a = a | b; }
constexpr MemOp& operator&=(MemOp& a, MemOp b) { return a = a & b; }
constexpr MemOp& operator^=(MemOp& a, MemOp b) { return a = a ^ b; }

/// The size of the access in bytes.
constexpr unsigned memop_size(MemOp op) { return 1u << (op & MO_SIZE); }

/// An unsigned little-endian access of `bytes`, a power of two.
constexpr MemOp size_memop(unsigned bytes) { return MemOp(std::countr_zero(bytes)); }

constexpr bool memop_big_endian(MemOp op) { return (op & MO_BSWAP) == MO_BE; }

/// The alignment that the access demands, as log2 of its bytes.
constexpr unsigned memop_alignment_bits(MemOp op) {
    const MemOp alignment = op & MO_AMASK;
    return alignment == MO_ALIGN ? unsigned{op & MO_SIZE} : alignment >> MO_ASHIFT;
}

/// The demand for an alignment of 2^`bits` bytes, 64 at most.
constexpr MemOp memop_align_to(unsigned bits) { return MemOp(bits << MO_ASHIFT); }

/// A MemOp together with the MMU index (0 to 15) to use for it.
using MemOpIdx = uint32_t;

constexpr MemOpIdx make_memop_idx(MemOp op, unsigned mmu_idx) { return op << 4 | mmu_idx; }
constexpr MemOp get_memop(MemOpIdx oi) { return MemOp(oi >> 4); }
constexpr unsigned get_mmuidx(MemOpIdx oi) { return oi & 15; }

}  // namespace zova
