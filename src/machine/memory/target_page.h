// The target page: the unit of the soft TLB, the page maps and the dirty bitmaps. Its size depends on
// the machine and is fixed before any CPU or address space exists.

#pragma once

#include <cstdint>

namespace zova {

inline constexpr int TARGET_PAGE_BITS_MIN = 10;

struct TargetPage {
    int bits = 0;
    uint64_t size = 0;
    uint64_t mask = 0;  ///< Keeps the page of an address and drops the offset.
    bool decided = false;
};

/// Only target_page.cpp writes this.
extern constinit TargetPage target_page;

inline constexpr const int& TARGET_PAGE_BITS = target_page.bits;
inline constexpr const uint64_t& TARGET_PAGE_SIZE = target_page.size;
inline constexpr const uint64_t& TARGET_PAGE_MASK = target_page.mask;

inline uint64_t target_page_offset(uint64_t address) { return address & ~TARGET_PAGE_MASK; }
inline uint64_t target_page_align_up(uint64_t address) { return (address + TARGET_PAGE_SIZE - 1) & TARGET_PAGE_MASK; }

/// Asks for pages of at most 2^bits bytes; the smallest request wins. False when the size has already
/// been fixed at something larger.
bool set_preferred_target_page_bits(int bits);

/// Fixes the size, at the smallest one if nobody has asked for any.
void finalize_target_page_bits();

}  // namespace zova
