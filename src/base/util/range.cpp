// Sorted lists of ranges.

#include "base/util/range.h"

#include <algorithm>
#include <cassert>

namespace zova {
namespace {

/// Whether at least one value lies between the two; written so that a lob of 0 never wraps.
bool range_is_apart_below(const Range& low, const Range& high) { return high.lob != 0 && low.upb < high.lob - 1; }

/// Orders two ranges of a list: below, touching or overlapping (0), above.
int range_compare(const Range& a, const Range& b) {
    assert(!range_is_empty(a) && !range_is_empty(b));
    if (range_is_apart_below(a, b)) {
        return -1;
    }
    if (range_is_apart_below(b, a)) {
        return 1;
    }
    return 0;
}

void range_extend(Range* range, const Range& other) {
    range->lob = std::min(range->lob, other.lob);
    range->upb = std::max(range->upb, other.upb);
}

}  // namespace

void range_list_insert(std::vector<Range>& list, Range data) {
    assert(!range_is_empty(data));
    auto it =
        std::ranges::partition_point(list, [&](const Range& element) { return range_compare(element, data) < 0; });
    if (it == list.end() || range_compare(*it, data) > 0) {
        list.insert(it, data);
        return;
    }
    range_extend(&*it, data);
    auto next = it + 1;
    while (next != list.end() && range_compare(*it, *next) == 0) {
        range_extend(&*it, *next);
        ++next;
    }
    list.erase(it + 1, next);
}

}  // namespace zova
