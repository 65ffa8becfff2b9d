// The zero test, in every variant the host has, on areas that start and end anywhere.

#include "base/util/zero_test.h"

#include <gtest/gtest.h>

#include <vector>

namespace zova {
namespace {

TEST(ZeroTest, AnyAlignmentAndLength) {
    std::vector<uint8_t> area(4096 + 64, 0);
    do {
        for (size_t start = 0; start < 64; start += 7) {
            for (size_t length : {1u, 63u, 64u, 127u, 128u, 4096u}) {
                uint8_t* p = area.data() + start;
                EXPECT_TRUE(buffer_is_all_zero(p, length)) << start << " " << length;
                p[length - 1] = 1;
                EXPECT_FALSE(buffer_is_all_zero(p, length)) << start << " " << length;
                p[length - 1] = 0;
            }
        }
    } while (zero_test_next_variant());
}

}  // namespace
}  // namespace zova
