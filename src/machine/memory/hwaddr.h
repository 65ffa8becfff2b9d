// The address types of guest memory.

#pragma once

#include <cstdint>

namespace zova {

/// A guest-physical address, or an offset within a memory region.
using hwaddr = uint64_t;

/// An address in the private space in which every RAM block has a range of its own, wherever and
/// however often the guest maps it.
using ram_addr_t = uint64_t;

inline constexpr hwaddr HWADDR_MAX = UINT64_MAX;
inline constexpr ram_addr_t RAM_ADDR_INVALID = UINT64_MAX;

/// Wide enough for the size of the whole 64-bit space, and signed because an alias can place the
/// start of its target below zero.
using Int128 = __int128;

inline constexpr Int128 ADDRESS_SPACE_SIZE = Int128{1} << 64;

/// A half-open range of addresses.
struct AddressRange {
    Int128 start = 0;
    Int128 size = 0;

    constexpr Int128 end() const { return start + size; }
    constexpr bool contains(Int128 address) const { return start <= address && address < end(); }
    constexpr bool intersects(const AddressRange& other) const {
        return contains(other.start) || other.contains(start);
    }
    constexpr AddressRange intersection(const AddressRange& other) const {
        const Int128 first = start > other.start ? start : other.start;
        return {first, (end() < other.end() ? end() : other.end()) - first};
    }
    constexpr AddressRange shifted(Int128 distance) const { return {start + distance, size}; }
    constexpr bool operator==(const AddressRange&) const = default;
};

}  // namespace zova
