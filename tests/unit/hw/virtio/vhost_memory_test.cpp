// The dirty log of a vhost device: each set bit of a log word marks its page of guest memory dirty and the word
// is cleared, and a sync over memory or a ring that lies past the log's end finds nothing there to read.

#include <gtest/gtest.h>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "hw/virtio/vhost.h"
#include "machine/memory/dirty_log.h"
#include "machine/memory/dirty_memory.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

class VhostLogTest : public ::testing::Test {
protected:
    VhostLogTest() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        for (MemoryRegion* mr : {&table_ram_, &other_ram_}) {
            EXPECT_TRUE(memory_region_init_ram_nomigrate(mr, nullptr, mr == &table_ram_ ? "table" : "other", RAM_SIZE,
                                                         &error_abort));
            // The display client follows every write, whatever migration does.
            memory_region_set_log(mr, true, DIRTY_MEMORY_VGA);
            memory_region_reset_dirty(mr, 0, RAM_SIZE, DIRTY_MEMORY_VGA);
        }
        dev_.vqs = &vq_;
        dev_.nvqs = 1;
        dev_.mem = std::make_unique<VhostMemory>();
        dev_.mem->regions.push_back({.guest_phys_addr = TABLE_BASE, .memory_size = RAM_SIZE});
        dev_.mem->nregions = 1;
        dev_.started = true;
        dev_.log_enabled = true;
        dev_.log_size = vhost_get_log_size(&dev_);
        dev_.log = vhost_log_get(dev_.log_size, false);
    }
    ~VhostLogTest() override {
        vhost_log_put(&dev_, false);
        memory_region_set_log(&table_ram_, false, DIRTY_MEMORY_VGA);
        memory_region_set_log(&other_ram_, false, DIRTY_MEMORY_VGA);
        object_unparent(&table_ram_);
        object_unparent(&other_ram_);
        rcu_drain_callbacks();
    }

    static MemoryRegionSection section_of(MemoryRegion* mr, hwaddr base) {
        return MemoryRegionSection{.size = Int128(RAM_SIZE), .mr = mr, .offset_within_address_space = base};
    }
    static bool dirty(MemoryRegion* mr, hwaddr offset) {
        return ram_page_is_dirty(memory_region_ram_offset(mr) + offset, DIRTY_MEMORY_VGA);
    }

    static constexpr hwaddr TABLE_BASE = 0x40000000;
    static constexpr hwaddr OTHER_BASE = 0x80000000;
    static constexpr uint64_t RAM_SIZE = 2 * VHOST_LOG_CHUNK;
    BigLockGuard lock_;
    MemoryRegion table_ram_;
    MemoryRegion other_ram_;
    VhostVirtqueue vq_;
    VhostDev dev_;
};

TEST_F(VhostLogTest, AWordMarksThePagesOfItsBitsAndReadsZeroAfterwards) {
    uint64_t& word = dev_.log->words[(TABLE_BASE + VHOST_LOG_CHUNK) / VHOST_LOG_CHUNK];
    word = 0x5;
    const MemoryRegionSection section = section_of(&table_ram_, TABLE_BASE);
    vhost_sync_dirty_bitmap(&dev_, &section, 0, ~hwaddr(0));
    EXPECT_EQ(word, 0u);
    EXPECT_TRUE(dirty(&table_ram_, VHOST_LOG_CHUNK));
    EXPECT_FALSE(dirty(&table_ram_, VHOST_LOG_CHUNK + VHOST_LOG_PAGE));
    EXPECT_TRUE(dirty(&table_ram_, VHOST_LOG_CHUNK + 2 * VHOST_LOG_PAGE));
    EXPECT_FALSE(dirty(&table_ram_, 0));
}

// Memory that the table leaves out (not shared with a vhost-user back end, say) is still synced, and a guest can
// put a queue's used ring there, or give it an I/O address there behind an IOMMU: the log ends before it.
TEST_F(VhostLogTest, AUsedRingPastTheEndOfTheLogIsSyncedAsNothingWritten) {
    vq_.used_phys = OTHER_BASE + VHOST_LOG_PAGE;
    vq_.used_size = 6 + 8 * 256;
    dev_.log->words[dev_.log_size - 1] = 1ull << 63;
    const MemoryRegionSection section = section_of(&other_ram_, OTHER_BASE);
    vhost_sync_dirty_bitmap(&dev_, &section, 0, ~hwaddr(0));
    for (hwaddr offset = 0; offset < RAM_SIZE; offset += VHOST_LOG_PAGE) {
        EXPECT_FALSE(dirty(&other_ram_, offset)) << offset;
    }
    // What the log does hold stays for the sync of its own memory.
    EXPECT_EQ(dev_.log->words[dev_.log_size - 1], 1ull << 63);
}

}  // namespace
}  // namespace zova
