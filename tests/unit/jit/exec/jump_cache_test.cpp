// Where the jump cache keeps the blocks of a guest pc.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "jit/exec/jump_cache.h"

namespace zova {
namespace {

constexpr int PAGE_BITS = 12;
constexpr uint64_t PAGE_SIZE = uint64_t{1} << PAGE_BITS;
constexpr size_t GROUPS = JumpCache::SIZE / JumpCache::GROUP_SIZE;

constexpr size_t group_of(uint64_t pc) { return JumpCache::index(pc, PAGE_BITS) / JumpCache::GROUP_SIZE; }

TEST(JumpCacheTest, EveryBlockOfAPageIsInThatPagesGroup) {
    // Dropping a page clears one group, so no block of the page may sit outside it.
    for (const uint64_t page : {uint64_t{0}, uint64_t{0x4020'0000}, uint64_t{0xffff'8000'1234'5000}}) {
        std::set<size_t> slots;
        for (uint64_t pc = page; pc < page + PAGE_SIZE; pc += 2) {
            const size_t index = JumpCache::index(pc, PAGE_BITS);
            ASSERT_LT(index, JumpCache::SIZE);
            EXPECT_EQ(group_of(pc), group_of(page)) << std::hex << pc;
            slots.insert(index);
        }
        // A page's instructions use the whole of its group.
        EXPECT_EQ(slots.size(), JumpCache::GROUP_SIZE);
    }
}

TEST(JumpCacheTest, NeighbouringPagesHaveGroupsOfTheirOwn) {
    // Code in an aligned run of as many pages as there are groups never evicts itself.
    for (const uint64_t base : {uint64_t{0x4000'0000}, uint64_t{0xffff'ffc0'0800'0000}}) {
        std::set<size_t> groups;
        for (size_t i = 0; i < GROUPS; i++) {
            groups.insert(group_of(base + i * PAGE_SIZE));
        }
        EXPECT_EQ(groups.size(), GROUPS) << std::hex << base;
    }
}

}  // namespace
}  // namespace zova
