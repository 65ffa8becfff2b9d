// The device address allocator: where ranges go, what it refuses, and finding a host range again.

#include <gtest/gtest.h>

#include "hw/virtio/vhost_iova_tree.h"

namespace zova {
namespace {

// Allocates device addresses for host ranges and checks where they land, how bad requests are
// refused and how a host range is looked up again. The allocator writes its choice into the iova
// member of the map it is given, and the same map is later handed to the removal. Sizes are
// inclusive, one less than the byte count, so 0xfff covers 0x1000 bytes.
TEST(VhostIovaTree, RangesGoIntoTheLowestHoleAboveTheFirstPage) {
    std::unique_ptr<VhostIOVATree> tree = vhost_iova_tree_new(0, 0xffffffff);
    DMAMap a{.translated_addr = 0x7f0000000000, .size = 0xfff, .perm = IOMMU_RW};
    DMAMap b{.translated_addr = 0x7f0000100000, .size = 0x1fff, .perm = IOMMU_RO};
    DMAMap c{.translated_addr = 0x7f0000200000, .size = 0x7ff, .perm = IOMMU_RW};
    ASSERT_EQ(vhost_iova_tree_map_alloc(tree.get(), &a), IOVA_TREE_OK);
    ASSERT_EQ(vhost_iova_tree_map_alloc(tree.get(), &b), IOVA_TREE_OK);
    EXPECT_EQ(a.iova, 0x1000u);
    EXPECT_EQ(b.iova, 0x2000u);
    // A hole left by a removal is used again when the range fits.
    vhost_iova_tree_remove(tree.get(), a);
    ASSERT_EQ(vhost_iova_tree_map_alloc(tree.get(), &c), IOVA_TREE_OK);
    EXPECT_EQ(c.iova, 0x1000u);
    // Starts 0x800 bytes into b's host range. The lookup returns the whole mapping, so iova is b's
    // start, 0x2000, and not 0x2800.
    const DMAMap inside{.translated_addr = 0x7f0000100800, .size = 0xff};
    const DMAMap* found = vhost_iova_tree_find_iova(tree.get(), inside);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->iova, 0x2000u);
}

TEST(VhostIovaTree, BadRequestsLeaveTheTreeAlone) {
    std::unique_ptr<VhostIOVATree> tree = vhost_iova_tree_new(0x1000, 0x2fff);
    DMAMap none{.translated_addr = 0x1000, .size = 0xfff, .perm = IOMMU_NONE};
    EXPECT_EQ(vhost_iova_tree_map_alloc(tree.get(), &none), IOVA_TREE_BAD_RANGE);
    // Start plus size passes UINT64_MAX, so the range has no valid last address.
    DMAMap wraps{.translated_addr = UINT64_MAX - 0x10, .size = 0x100, .perm = IOMMU_RW};
    EXPECT_EQ(vhost_iova_tree_map_alloc(tree.get(), &wraps), IOVA_TREE_BAD_RANGE);
    EXPECT_TRUE(tree->iova_map->mappings.empty());
    // The window from 0x1000 to 0x2fff holds 0x2000 bytes: this asks for 0x3000, and the next
    // request fills it exactly.
    DMAMap big{.translated_addr = 0x1000, .size = 0x2fff, .perm = IOMMU_RW};
    EXPECT_EQ(vhost_iova_tree_map_alloc(tree.get(), &big), IOVA_TREE_NO_SPACE);
    DMAMap fits{.translated_addr = 0x1000, .size = 0x1fff, .perm = IOMMU_RW};
    EXPECT_EQ(vhost_iova_tree_map_alloc(tree.get(), &fits), IOVA_TREE_OK);
    EXPECT_EQ(vhost_iova_tree_find_iova(tree.get(), DMAMap{.translated_addr = 0x5000, .size = 0}), nullptr);
}

}  // namespace
}  // namespace zova
