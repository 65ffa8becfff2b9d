// The IOVA tree: what it stores and refuses, its lookups, removal and the search for free ranges.

#include "base/util/iova_tree.h"

#include <gtest/gtest.h>

#include <vector>

namespace zova {
namespace {

// Builds small trees and checks what they accept, find, remove and allocate. A size is the
// distance to the last byte, so a mapping covers iova to iova + size inclusive: 0xfff stands for
// 0x1000 bytes and 0 for a single byte. The tree keeps its mappings sorted by iova, which iovas()
// reads out for comparison. A refused add or allocation must leave the tree as it was.
constexpr uint32_t RW = 3;

std::vector<uint64_t> iovas(const IovaTree* tree) {
    std::vector<uint64_t> out;
    for (const IovaMapping& m : tree->mappings) {
        out.push_back(m.iova);
    }
    return out;
}

TEST(IovaTree, AddRefusesBadAndOverlappingMappings) {
    auto tree = iova_tree_new();
    ASSERT_EQ(iova_tree_add_mapping(tree.get(), {.iova = 0x1000, .translated_addr = 0xa000, .size = 0xfff, .perm = RW}),
              IOVA_TREE_OK);
    // The cases share one tree, so a mapping that is accepted counts for those after it. The
    // second case ends one past the top of the address space. 0x1fff with size 0 hits just the
    // last byte of the first mapping, and 0x800 + 0x800 = 0x1000 hits just its first.
    const struct {
        IovaMapping map;
        int expected;
    } cases[] = {
        {{.iova = 0x3000, .size = 0xfff, .perm = 0}, IOVA_TREE_BAD_RANGE},
        {{.iova = UINT64_MAX - 0xff, .size = 0x100, .perm = RW}, IOVA_TREE_BAD_RANGE},
        {{.iova = 0x1fff, .size = 0, .perm = 1}, IOVA_TREE_OVERLAP},
        {{.iova = 0x800, .size = 0x800, .perm = 2}, IOVA_TREE_OVERLAP},
        {{.iova = 0x0, .size = 0x10000, .perm = RW}, IOVA_TREE_OVERLAP},
        {{.iova = 0x2000, .size = 0xfff, .perm = RW}, IOVA_TREE_OK},
        {{.iova = UINT64_MAX - 0xff, .size = 0xff, .perm = RW}, IOVA_TREE_OK},
        {{.iova = 0x0, .size = 0xfff, .perm = RW}, IOVA_TREE_OK},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iova_tree_add_mapping(tree.get(), c.map), c.expected) << std::hex << c.map.iova;
    }
    // The mapping at 0 went in last and still comes first.
    EXPECT_EQ(iovas(tree.get()), (std::vector<uint64_t>{0x0, 0x1000, 0x2000, UINT64_MAX - 0xff}));
    iova_tree_destroy_all(std::move(tree));
}

TEST(IovaTree, Lookups) {
    auto tree = iova_tree_new();
    iova_tree_add_mapping(tree.get(), {.iova = 0x1000, .translated_addr = 0x50000, .size = 0xfff, .perm = RW});
    iova_tree_add_mapping(tree.get(), {.iova = 0x4000, .translated_addr = 0x10000, .size = 0x1fff, .perm = RW});
    iova_tree_add_mapping(tree.get(), {.iova = 0x9000, .translated_addr = 0x11000, .size = 0xfff, .perm = RW});

    EXPECT_EQ(iova_tree_find_containing(tree.get(), 0x1fff)->iova, 0x1000u);
    EXPECT_EQ(iova_tree_find_containing(tree.get(), 0x2000), nullptr);
    EXPECT_EQ(iova_tree_find_containing(tree.get(), 0xfff), nullptr);
    // 0x3000 + 0x1000 = 0x4000, so the range meets the first byte of the second mapping. The next
    // one covers 0x6000 to 0x8fff and fits between two mappings without touching either.
    EXPECT_EQ(iova_tree_find_overlap(tree.get(), {.iova = 0x3000, .size = 0x1000})->iova, 0x4000u);
    EXPECT_EQ(iova_tree_find_overlap(tree.get(), {.iova = 0x6000, .size = 0x2fff}), nullptr);

    // Two mappings share host 0x11000..0x11fff: the lower IOVA wins.
    EXPECT_EQ(iova_tree_find_by_host_address(tree.get(), {.translated_addr = 0x11800, .size = 0})->iova, 0x4000u);
    // The host range ends at 0x4f800 + 0x800 = 0x50000, the first host byte of the mapping at
    // 0x1000.
    EXPECT_EQ(iova_tree_find_by_host_address(tree.get(), {.translated_addr = 0x4f800, .size = 0x800})->iova, 0x1000u);
    EXPECT_EQ(iova_tree_find_by_host_address(tree.get(), {.translated_addr = 0x12000, .size = 0xfff}), nullptr);

    std::vector<uint64_t> seen;
    iova_tree_walk(tree.get(), [&seen](const IovaMapping& m) {
        seen.push_back(m.iova);
        // Returning true ends the walk, so the mapping at 0x9000 is not visited.
        return m.iova == 0x4000;
    });
    EXPECT_EQ(seen, (std::vector<uint64_t>{0x1000, 0x4000}));
}

TEST(IovaTree, RemoveRangeTakesEveryOverlappingMapping) {
    auto tree = iova_tree_new();
    for (uint64_t iova : {0x1000, 0x2000, 0x3000, 0x4000}) {
        iova_tree_add_mapping(tree.get(), {.iova = iova, .size = 0xfff, .perm = RW});
    }
    // The range covers 0x2fff to 0x3fff: one byte of the mapping at 0x2000 is enough to remove all
    // of it, and the one at 0x3000 goes too.
    iova_tree_remove_range(tree.get(), {.iova = 0x2fff, .size = 0x1000});
    EXPECT_EQ(iovas(tree.get()), (std::vector<uint64_t>{0x1000, 0x4000}));
    // This range is exactly the hole left, 0x2000 to 0x3fff, so the mappings on both sides must
    // survive.
    iova_tree_remove_range(tree.get(), {.iova = 0x2000, .size = 0x1fff});
    EXPECT_EQ(iovas(tree.get()), (std::vector<uint64_t>{0x1000, 0x4000}));
}

TEST(IovaTree, AllocTakesTheLowestHoleThatFits) {
    auto tree = iova_tree_new();
    IovaMapping a{.size = 4095, .perm = RW};
    ASSERT_EQ(iova_tree_alloc_range(tree.get(), &a, 4096, UINT32_MAX), IOVA_TREE_OK);
    EXPECT_EQ(a.iova, 4096u);
    IovaMapping b{.size = 4095, .perm = RW};
    ASSERT_EQ(iova_tree_alloc_range(tree.get(), &b, 4096, UINT32_MAX), IOVA_TREE_OK);
    EXPECT_EQ(b.iova, 8192u);

    // Holes of 0x1000 at 0x3000 and 0x5000, then free space from 0x7000.
    iova_tree_add_mapping(tree.get(), {.iova = 0x4000, .size = 0xfff, .perm = RW});
    iova_tree_add_mapping(tree.get(), {.iova = 0x6000, .size = 0xfff, .perm = RW});
    // A size of 0x1000 needs 0x1001 bytes, one more than either hole has, so it goes to 0x7000.
    // With the window ending at 0x7fff it would need 0x8000 as well, and there is no space. The
    // last case has its end below its beginning.
    const struct {
        uint64_t size, begin, last;
        int expected;
        uint64_t iova;
    } cases[] = {
        {0xfff, 0x1000, UINT32_MAX, IOVA_TREE_OK, 0x3000},
        {0x1000, 0x1000, UINT32_MAX, IOVA_TREE_OK, 0x7000},
        {0xfff, 0x5000, UINT32_MAX, IOVA_TREE_OK, 0x5000},
        {0x7ff, 0x4800, UINT32_MAX, IOVA_TREE_OK, 0x5000},  // begins inside a mapping
        {0x1000, 0x1000, 0x7fff, IOVA_TREE_NO_SPACE, 0},    // every hole in the window is too small
        {0xfff, 0x2000, 0x1fff, IOVA_TREE_BAD_RANGE, 0},
    };
    for (const auto& c : cases) {
        // A successful search adds its mapping to the tree, so each case works on a copy of its
        // own.
        auto copy = iova_tree_new();
        for (const IovaMapping& m : tree->mappings) {
            iova_tree_add_mapping(copy.get(), m);
        }
        // The odd starting value shows whether a failed search wrote to the caller's iova.
        IovaMapping map{.iova = 0xdead, .size = c.size, .perm = RW};
        EXPECT_EQ(iova_tree_alloc_range(copy.get(), &map, c.begin, c.last), c.expected) << std::hex << c.begin;
        if (c.expected == IOVA_TREE_OK) {
            EXPECT_EQ(map.iova, c.iova) << std::hex << c.begin;
            EXPECT_EQ(copy->mappings.size(), tree->mappings.size() + 1);
        } else {
            EXPECT_EQ(map.iova, 0xdeadu);
            EXPECT_EQ(copy->mappings.size(), tree->mappings.size());
        }
    }
}

TEST(IovaTree, AllocNearTheTop) {
    auto tree = iova_tree_new();
    iova_tree_add_mapping(tree.get(), {.iova = UINT64_MAX - 0xfff, .size = 0xfff, .perm = RW});
    IovaMapping high{.size = 0xfff, .perm = RW};
    // The window is exactly the one mapping in the tree. Beginning 0x1000 lower, as the next call
    // does, leaves room for one range just below it.
    EXPECT_EQ(iova_tree_alloc_range(tree.get(), &high, UINT64_MAX - 0xfff, UINT64_MAX), IOVA_TREE_NO_SPACE);
    EXPECT_EQ(iova_tree_alloc_range(tree.get(), &high, UINT64_MAX - 0x1fff, UINT64_MAX), IOVA_TREE_OK);
    EXPECT_EQ(high.iova, UINT64_MAX - 0x1fff);
    IovaMapping none{.size = 0xfff, .perm = 0};
    EXPECT_EQ(iova_tree_alloc_range(tree.get(), &none, 0, UINT64_MAX), IOVA_TREE_BAD_RANGE);

    // A mapping that reaches the top leaves no hole after it, even where the window begins below it.
    auto full = iova_tree_new();
    // The last byte is 0x10000 + (UINT64_MAX - 0x10000) = UINT64_MAX, so the address after it
    // would wrap to 0.
    iova_tree_add_mapping(full.get(), {.iova = 0x10000, .size = UINT64_MAX - 0x10000, .perm = RW});
    IovaMapping late{.iova = 0xdead, .size = 0xfff, .perm = RW};
    EXPECT_EQ(iova_tree_alloc_range(full.get(), &late, 0x10000, UINT64_MAX), IOVA_TREE_NO_SPACE);
    // Only 0xf800 to 0xffff is free in this window, 0x800 bytes where 0x1000 are needed.
    EXPECT_EQ(iova_tree_alloc_range(full.get(), &late, 0xf800, UINT64_MAX), IOVA_TREE_NO_SPACE);
    EXPECT_EQ(late.iova, 0xdeadu);
    EXPECT_EQ(iova_tree_alloc_range(full.get(), &late, 0x1000, UINT64_MAX), IOVA_TREE_OK);
    EXPECT_EQ(late.iova, 0x1000u);
}

}  // namespace
}  // namespace zova
