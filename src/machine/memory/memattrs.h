// What travels with a memory transaction: its attributes on the way out, its result on the way back.

#pragma once

#include <cstdint>

namespace zova {

struct MemTxAttrs {
    uint32_t unspecified : 1 = 0;  ///< The bus master gave no attributes.
    uint32_t secure : 1 = 0;
    uint32_t user : 1 = 0;
    uint32_t memory : 1 = 0;  ///< The access may reach RAM only, never a device.
    uint32_t requester_id : 16 = 0;
    uint32_t swap_bytes : 1 = 0;  ///< Inverts the byte order of accesses to the page, in the soft TLB.
    // Page-table bits that the CPU keeps in the soft TLB; they mean nothing on the bus.
    uint32_t target_bit0 : 1 = 0;
    uint32_t target_bit1 : 1 = 0;
    uint32_t target_bit2 : 1 = 0;

    constexpr bool operator==(const MemTxAttrs&) const = default;
};
static_assert(sizeof(MemTxAttrs) == 4);

inline constexpr MemTxAttrs MEMTXATTRS_UNSPECIFIED{.unspecified = 1};

/// A set of bits: the results of the pieces of a split access are ORed together.
enum MemTxResult : uint32_t {
    MEMTX_OK = 0,
    MEMTX_ERROR = 1,         ///< The device reported a failure.
    MEMTX_DECODE_ERROR = 2,  ///< Nothing accepted the address.
    MEMTX_ACCESS_ERROR = 4,  ///< The attributes forbid the target, or the device is busy with another access.
};

constexpr MemTxResult operator|(MemTxResult a, MemTxResult b) { return MemTxResult(uint32_t{a} | uint32_t{b}); }
constexpr MemTxResult& operator|=(MemTxResult& a, MemTxResult b) { return a = a | b; }

}  // namespace zova
