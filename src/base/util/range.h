// Inclusive ranges of 64-bit values, and sorted lists of them.

#pragma once

#include <cassert>
#include <cstdint>
#include <vector>

namespace zova {

/// [lob, upb]. A range is empty when lob is one above upb, as the default is; lob above upb + 1 is no range
/// at all.
struct Range {
    uint64_t lob = 1;
    uint64_t upb = 0;

    bool operator==(const Range&) const = default;
};

constexpr bool range_invariant(const Range* range) { return range->lob <= range->upb || range->lob == range->upb + 1; }

constexpr bool range_is_empty(const Range& range) {
    assert(range_invariant(&range));
    return range.lob > range.upb;
}

constexpr bool range_contains(const Range& range, uint64_t value) { return range.lob <= value && value <= range.upb; }

/// Whether two ranges, each given by its start and length, share a value.
constexpr bool ranges_overlap(uint64_t start1, uint64_t length1, uint64_t start2, uint64_t length2) {
    return length1 && length2 && (start1 - start2 < length2 || start2 - start1 < length1);
}

/// Adds a non-empty range to a list that is sorted, whose ranges are not empty and where no two overlap or
/// touch: the new one is merged with every range that it overlaps or touches ([1, 3] and [4, 6] become
/// [1, 6]).
void range_list_insert(std::vector<Range>& list, Range data);

}  // namespace zova
