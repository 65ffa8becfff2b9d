// Sizes with suffixes and fractions, as options and monitor commands take them.

#include "base/util/numbers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

namespace zova {
namespace {

TEST(Numbers, SizesWithSuffixesAndFractions) {
    struct Case {
        const char* text;
        int status;
        uint64_t size;
    };
    for (const Case& c : {
             Case{"0", 0, 0},
             Case{"4096", 0, 4096},
             Case{"1k", 0, 1024},
             Case{"1.5k", 0, 1536},
             Case{"0.5M", 0, 512 * 1024},
             Case{"1.99999999999999999999k", 0, 2048},  // the fraction rounds to 1 as a double
             Case{"2.", 0, 2},
             Case{"1.5", -EINVAL, 0},  // a fraction of a byte
             Case{"16E", -ERANGE, 0},
             Case{"15.99999999999999999999E", -ERANGE, 0},
             Case{"1.5e3k", -EINVAL, 0},
         }) {
        uint64_t size = 0;
        EXPECT_EQ(zova_strtosize(c.text, nullptr, &size), c.status) << c.text;
        if (c.status == 0) {
            EXPECT_EQ(size, c.size) << c.text;
        }
    }
}

}  // namespace
}  // namespace zova
