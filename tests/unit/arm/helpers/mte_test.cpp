// The tag arithmetic of memory tagging: the choice of tags that are not excluded, IRG and ADDG.

#include <gtest/gtest.h>

#include <memory>

#include "arm/cpu/state.h"
#include "arm/helpers/mte.h"

namespace zova {
namespace {

constexpr uint64_t tag_of(uint64_t ptr) { return (ptr >> 56) & 0xf; }

TEST(Mte, NonExcludedTagChoice) {
    struct Case {
        unsigned tag, offset;
        uint16_t exclude;
        unsigned expected;
    } cases[] = {
        {3, 0, 0x0000, 3},                       // offset 0 keeps an allowed tag
        {3, 0, 0x0018, 5},                       // and steps past excluded ones
        {3, 1, 0x0000, 4},  {15, 1, 0x0000, 0},  // wraps
        {3, 2, 0x0030, 7},                       // each step skips the excluded 4 and 5
        {0, 0, 0xffff, 0},  {9, 3, 0xffff, 0},   // all excluded: always 0
        {14, 1, 0x8001, 1},                      // skips 15 and 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mte_choose_nonexcluded_tag(c.tag, c.offset, c.exclude), c.expected)
            << c.tag << " + " << c.offset << " exclude " << std::hex << c.exclude;
    }
}

TEST(Mte, IrgAndAddg) {
    auto env = std::make_unique<ARMCPUState>();
    // A zero seed without RRND stays zero: offset 0, so IRG gives the first tag not excluded from RGSR.TAG.
    env->sysregs.rgsr_el1 = 6;
    env->sysregs.gcr_el1 = 1u << 6 | 1u << 7;
    const uint64_t tagged = helper_irg(env.get(), 0x0000aaaabbbbcccc, 0);
    EXPECT_EQ(tagged & ~(uint64_t{0xf} << 56), 0x0000aaaabbbbccccu);
    EXPECT_EQ(tag_of(tagged), 8u);
    EXPECT_EQ(env->sysregs.rgsr_el1, 8u);

    // A seed steps the generator four times, and RGSR keeps the new tag and seed.
    env->sysregs.rgsr_el1 = 0x1234 << 8;
    env->sysregs.gcr_el1 = 0;
    const uint64_t first = helper_irg(env.get(), 0, 0);
    EXPECT_NE(env->sysregs.rgsr_el1 >> 8, 0x1234u);
    EXPECT_EQ(env->sysregs.rgsr_el1 & 0xf, tag_of(first));
    // The excluded mask of the instruction adds to GCR's.
    EXPECT_EQ(tag_of(helper_irg(env.get(), 0, 0xffff)), 0u);

    // ADDG adds to the address and steps the tag, skipping excluded ones.
    env->sysregs.gcr_el1 = 1u << 2;
    const uint64_t ptr = uint64_t{1} << 56 | 0x1000;
    const uint64_t added = helper_addsubg(env.get(), ptr, 0x40, 1);
    EXPECT_EQ(added & ~(uint64_t{0xf} << 56), 0x1040u);
    EXPECT_EQ(tag_of(added), 3u);
    EXPECT_EQ(tag_of(helper_addsubg(env.get(), ptr, -0x10, 0)), 1u);
}

}  // namespace
}  // namespace zova
