// Inclusive ranges of 64-bit values, and sorted lists of them.

#pragma once

#include <cstdint>
#include <vector>

namespace zova {

/// [lob, upb]. The default, with lob one above upb, is empty.
struct Range {
    uint64_t lob = 1;
    uint64_t upb = 0;

    constexpr bool empty() const { return lob > upb; }
    constexpr bool contains(uint64_t value) const { return lob <= value && value <= upb; }
    constexpr bool overlaps(Range other) const {
        return !empty() && !other.empty() && lob <= other.upb && other.lob <= upb;
    }
    bool operator==(const Range&) const = default;
};

/// Whether two ranges, each given by its start and length, share a value.
constexpr bool ranges_overlap(uint64_t start1, uint64_t length1, uint64_t start2, uint64_t length2) {
    return length1 && length2 && (start1 - start2 < length2 || start2 - start1 < length1);
}

/// Adds a non-empty range to an ascending list, merging it with those that it overlaps or touches.
void range_list_insert(std::vector<Range>& list, Range range);

}  // namespace zova
