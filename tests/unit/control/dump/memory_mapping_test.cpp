// Memory mapping lists: sorted insertion, merging and clipping to a window.

#include "control/dump/memory_mapping.h"

#include <gtest/gtest.h>

#include <vector>

namespace zova {
namespace {

// Checks the mapping list by building small lists and comparing their whole content in order. The
// list's elements are copied into a vector so that one comparison covers addresses, lengths, order
// and count.
std::vector<MemoryMapping> mappings_of(const MemoryMappingList& list) {
    return {list.mappings.begin(), list.mappings.end()};
}

TEST(MemoryMappingTest, FilterClipsHeadAndTailAndMovesTheVirtualStart) {
    struct Case {
        uint64_t virt;
        uint64_t expected_virt;
    };
    // The mapping covers 0x1000 to 0x3000 and the window 0x2000 to 0x2800, so 0x1000 bytes go from
    // the head and 0x800 from the tail. A virtual start of 0 stays 0; any other moves with the
    // head.
    for (const Case c : {Case{0, 0}, Case{0xffff0000, 0xffff1000}}) {
        MemoryMappingList list;
        memory_mapping_new_sorted(&list, 0x1000, c.virt, 0x2000);
        memory_mapping_new_sorted(&list, 0x8000, 0, 0x1000);  // outside the window: dropped
        memory_mapping_filter(&list, 0x2000, 0x800);
        EXPECT_EQ(list.num, 1u);
        EXPECT_EQ(mappings_of(list), (std::vector<MemoryMapping>{{0x2000, c.expected_virt, 0x800}}));
    }
}

TEST(MemoryMappingTest, SortedInsertionPutsAnEqualAddressFirst) {
    MemoryMappingList list;
    memory_mapping_new_sorted(&list, 0x3000, 1, 0x10);
    memory_mapping_new_sorted(&list, 0x1000, 2, 0x10);
    memory_mapping_new_sorted(&list, 0x3000, 3, 0x10);
    EXPECT_EQ(mappings_of(list), (std::vector<MemoryMapping>{{0x1000, 2, 0x10}, {0x3000, 3, 0x10}, {0x3000, 1, 0x10}}));
    // This is the mapping inserted last, not the one at the list's end.
    EXPECT_EQ(list.last_mapping->virt_addr, 3u);
}

TEST(MemoryMappingTest, MergeExtendsWidensOrAdds) {
    MemoryMappingList list;
    memory_mapping_list_merge(&list, 0x1000, 0x11000, 0x1000);
    memory_mapping_list_merge(&list, 0x2000, 0x12000, 0x1000);  // follows directly: extended
    // The first mapping grows to 0x1000 to 0x3000; the next merge moves its start to 0x800, hence
    // the length 0x2800.
    memory_mapping_list_merge(&list, 0x800, 0x10800, 0x1000);   // overlaps with the same offset: widened
    memory_mapping_list_merge(&list, 0x2000, 0x40000, 0x1000);  // overlaps with another offset: added
    EXPECT_EQ(mappings_of(list), (std::vector<MemoryMapping>{{0x800, 0x10800, 0x2800}, {0x2000, 0x40000, 0x1000}}));
}

}  // namespace
}  // namespace zova
