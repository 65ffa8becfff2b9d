// FixedVector: removals keep the values left in their order.

#include "base/util/fixed_vector.h"

#include <gtest/gtest.h>

#include <vector>

namespace zova {
namespace {

// Fills a four-slot FixedVector, then removes by position, from the back and by predicate, each
// step working on what the last one left.
std::vector<int> values(const FixedVector<int, 4>& list) { return {list.begin(), list.end()}; }

TEST(FixedVector, RemovalsKeepTheOrderOfTheRest) {
    FixedVector<int, 4> list;
    for (int value : {1, 2, 3, 4}) {
        list.push_back(value);
    }
    EXPECT_TRUE(list.full());
    // 3 moves into the slot that 2 leaves, so the returned pointer equals the erased one.
    EXPECT_EQ(list.erase(&list[1]), &list[1]);
    EXPECT_EQ(values(list), (std::vector{1, 3, 4}));
    list.erase(&list[2]);
    EXPECT_EQ(values(list), (std::vector{1, 3}));
    list.push_back(5);
    list.pop_back();
    EXPECT_EQ(list.back(), 3);
    list.erase_if([](int value) { return value == 1; });
    EXPECT_EQ(values(list), (std::vector{3}));
}

}  // namespace
}  // namespace zova
