// Sorted lists of ranges.

#include "base/util/range.h"

#include <algorithm>
#include <cassert>

namespace zova {
namespace {

/// Whether at least one value lies between the two.
bool is_apart_below(Range low, Range high) { return high.lob != 0 && low.upb < high.lob - 1; }

}  // namespace

void range_list_insert(std::vector<Range>& list, Range range) {
    assert(!range.empty());
    const auto first = std::ranges::partition_point(list, [&](Range other) { return is_apart_below(other, range); });
    auto last = first;
    for (; last != list.end() && !is_apart_below(range, *last); ++last) {
        range = {std::min(range.lob, last->lob), std::max(range.upb, last->upb)};
    }
    list.insert(list.erase(first, last), range);
}

}  // namespace zova
