// The numbers of the keys of blocks that returns go to, which choose the rings of return predictions: a ring leads
// only to blocks of its own key, so two keys never share a number. Numbers run from 1 in the order keys are first
// met, so that the first keys take the rings; zero is no key's.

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
        EXPECT_EQ(number, given.size() + 1);
        EXPECT_TRUE(seen.insert(number).second) << std::hex << key << " " << flags2;
        given.push_back(number);
    }
    // Asked again, in the other order, each key gets the number that it was given first.
    for (size_t i = std::size(cases); i-- > 0;) {
        EXPECT_EQ(keys.number(cases[i].first, cases[i].second), given[i]) << std::hex << cases[i].first;
    }
}

TEST(LandingKeys, AKeyOnlyLookedForGetsNoNumberUntilItIsNumbered) {
    static LandingKeys keys;
    EXPECT_EQ(keys.number(7, 7, false), 0u);
    EXPECT_EQ(keys.number(8, 8), 1u);
    EXPECT_EQ(keys.number(7, 7, false), 0u);
    EXPECT_EQ(keys.number(7, 7), 2u);
    EXPECT_EQ(keys.number(7, 7, false), 2u);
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
