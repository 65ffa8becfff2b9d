// The numbers that returns and landings compare: a landing is entered only by a return whose key and flags2 are its
// block's, so two keys never share a number, and zero, a closed landing's, is no key's.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "jit/tcg/x86_64/landing_keys.h"

namespace zova {
namespace {

TEST(LandingKeys, EachKeyAndFlags2HasANumberOfItsOwnAndKeepsIt) {
    static LandingKeys keys;
    // Keys that differ in either word, in the high or the low half of the word of flags and cflags.
    const std::pair<uint64_t, uint64_t> cases[] = {
        {0xff00000000000121, 0x260004000},
        {0xff00000000000121, 0x260004001},
        {0xff00000000000122, 0x260004000},
        {0x7f00000000000121, 0x260004000},
        {0, 0},
        {0x260004000, 0xff00000000000121},
    };
    std::set<uint32_t> seen;
    std::vector<uint32_t> given;
    for (const auto& [key, flags2] : cases) {
        const uint32_t number = keys.number(key, flags2);
        EXPECT_NE(number, 0u);
        EXPECT_NE(number, LandingKeys::UNNUMBERED);
        EXPECT_TRUE(seen.insert(number).second) << std::hex << key << " " << flags2;
        given.push_back(number);
    }
    // Asked again, in the other order, each key gets the number that it was given first.
    for (size_t i = std::size(cases); i-- > 0;) {
        EXPECT_EQ(keys.number(cases[i].first, cases[i].second), given[i]) << std::hex << cases[i].first;
    }
}

TEST(LandingKeys, KeysPastTheMostGetNoNumberAndTheOthersKeepTheirs) {
    static LandingKeys keys(2);
    const uint32_t first = keys.number(1, 1), second = keys.number(2, 2);
    EXPECT_EQ(keys.number(3, 3), 0u);
    EXPECT_EQ(keys.number(3, 3), 0u);
    EXPECT_EQ(keys.number(1, 1), first);
    EXPECT_EQ(keys.number(2, 2), second);
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace zova
