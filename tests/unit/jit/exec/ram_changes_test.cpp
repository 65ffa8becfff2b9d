// RAM that changes without a vCPU's store, as a device's DMA changes it, counts as a store into the translated code
// there: a vCPU that read the page's old bytes for a block just before does not publish that block.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/zom/object.h"
#include "jit/exec/tb_maintenance.h"
#include "machine/memory/address_space.h"
#include "machine/memory/dirty_memory.h"
#include "machine/memory/memory_region.h"
#include "tests/unit/support/guest_ram.h"

namespace zova {
namespace {

constexpr uint64_t BASE = 0x40000;

/// Two pages of RAM at BASE, with the engine told of the changes made to RAM behind it.
struct WatchedRam {
    BigLockGuard locked;
    GuestRam low{0x10000, "ram-changes-low"};  // the memory map
    TranslatedCodeHooks saved = translated_code_hooks;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x1000 * 2, 0);
    MemoryRegion ram;

    WatchedRam() {
        tb_watch_ram_changes();
        memory_region_init_ram_ptr(&ram, nullptr, "ram-changes", bytes.size(), bytes.data());
        memory_region_attach_subregion(system_address_space.root, BASE, &ram);
    }
    ~WatchedRam() {
        memory_region_del_subregion(system_address_space.root, &ram);
        rcu_drain_callbacks();
        object_unparent(&ram);
        translated_code_hooks = saved;
    }
    uint64_t ram_addr(uint64_t offset) const { return memory_region_ram_offset(&ram) + offset; }
};

TEST(RamChanges, AWriteByADeviceIntoCodeBeingTranslatedCountsAsAStore) {
    WatchedRam m;
    // A translator takes the page's count, then reads its code; the device's write comes in between.
    const uint32_t stores = tb_page_stores(m.ram_addr(0x1000));
    const uint8_t nop[] = {0x1f, 0x20, 0x03, 0xd5};
    ASSERT_EQ(address_space_write(&system_address_space, BASE + 0x1008, MEMTXATTRS_UNSPECIFIED, nop), MEMTX_OK);
    EXPECT_EQ(m.bytes[0x1008], 0x1f);
    EXPECT_NE(tb_page_stores(m.ram_addr(0x1000)), stores);
}

}  // namespace
}  // namespace zova
