// Range lists: insertion keeps them sorted and merges what overlaps or touches.

#include "base/util/range.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace zova {
namespace {

// Inserts ranges into a list one at a time and compares the outcome with the sorted, merged list.
// Both bounds are inclusive, so {5, 5} holds one value, and {1, 2} and {3, 4} touch with nothing
// between them. build() lets a death test make its list within a single expression.
std::vector<Range> build(std::initializer_list<Range> inserts) {
    std::vector<Range> list;
    for (const Range& r : inserts) {
        range_list_insert(list, r);
    }
    return list;
}

struct InsertCase {
    const char* what;
    std::vector<Range> inserts;
    std::vector<Range> expected;
};

TEST(RangeList, InsertMergesAndSorts) {
    // In the bridging case {2, 9} meets {1, 2}, {5, 6} and {9, 10}, which become {1, 10}, while
    // {13, 14} is too far away. The last case guards against wrapping: UINT64_MAX + 1 is 0, yet
    // {0, 0} must not count as touching the range at the top.
    const InsertCase cases[] = {
        {"touching ranges merge", {{5, 7}, {1, 2}, {3, 4}}, {{1, 7}}},
        {"a gap of one value keeps them apart", {{1, 3}, {5, 6}}, {{1, 3}, {5, 6}}},
        {"0 merges into a first range at 1", {{1, 9}, {0, 0}}, {{0, 9}}},
        {"below, between and above",
         {{10, 19}, {30, 39}, {0, 4}, {22, 25}, {50, 50}},
         {{0, 4}, {10, 19}, {22, 25}, {30, 39}, {50, 50}}},
        {"bridging three ranges merges them all", {{1, 2}, {5, 6}, {9, 10}, {13, 14}, {2, 9}}, {{1, 10}, {13, 14}}},
        {"an enclosed range changes nothing", {{1, 100}, {40, 50}}, {{1, 100}}},
        {"an enclosing range swallows all", {{3, 4}, {7, 8}, {0, UINT64_MAX}}, {{0, UINT64_MAX}}},
        {"the top of the range",
         {{UINT64_MAX, UINT64_MAX}, {0, 0}, {UINT64_MAX - 2, UINT64_MAX - 1}},
         {{0, 0}, {UINT64_MAX - 2, UINT64_MAX}}},
    };
    for (const InsertCase& c : cases) {
        std::vector<Range> list;
        for (const Range& r : c.inserts) {
            range_list_insert(list, r);
        }
        EXPECT_EQ(list, c.expected) << c.what;
    }
}

TEST(RangeList, EmptyAndInvalidRanges) {
    EXPECT_TRUE(range_is_empty(Range{}));
    // A lower bound one above the upper means empty. {7, 5} is further apart, so it is not an
    // empty range but a broken one.
    EXPECT_TRUE(range_is_empty(Range{6, 5}));
    EXPECT_FALSE(range_is_empty(Range{5, 5}));
    const Range everything{0, UINT64_MAX};
    EXPECT_TRUE(range_invariant(&everything));
    const Range backwards{7, 5};
    EXPECT_FALSE(range_invariant(&backwards));
    EXPECT_DEATH(build({Range{}}), "!range_is_empty\\(data\\)");
    EXPECT_DEATH(range_is_empty(backwards), "range_invariant");
}

}  // namespace
}  // namespace zova
