// Tables that have outgrown their size grow without a flush of the others, for changes that leave every translation
// as it was.

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "arm/cpu/cpu.h"
#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/zom/object.h"
#include "jit/exec/engine_cpu.h"
#include "jit/exec/jump_cache.h"
#include "jit/exec/tlb.h"
#include "jit/exec/tlb_entry.h"
#include "jit/exec/tlb_internal.h"
#include "machine/cpu/cpu_work.h"
#include "machine/memory/memory_region.h"
#include "tests/unit/support/guest_ram.h"

namespace zova {
namespace {

constexpr uint64_t BASE = 0x100000;

bool cached(CPU* cpu, int mmu_idx, uint64_t addr) {
    const CPUTLBDescFast& fast = cpu_tlb(cpu)->fast[mmu_idx];
    return tlb_hit(fast.table[tlb_index(fast, addr)].addr_read, addr);
}

TEST(TlbGrowth, AFullTableGrowsAndTheOthersKeepTheirEntries) {
    BigLockGuard locked;
    GuestRam ram(0x10000, "tlb-ram");
    std::vector<uint8_t> bytes(0x200000);
    MemoryRegion pages;
    memory_region_init_ram_ptr(&pages, nullptr, "tlb-pages", bytes.size(), bytes.data());
    memory_region_attach_subregion(system_address_space.root, BASE, &pages);

    ARMCPU* arm = static_cast<ARMCPU*>(object_new("cortex-a57-arm-cpu"));
    CPU* cpu = arm;
    cpu->engine = new EngineCpuState;
    jump_cache_clear(cpu);
    tlb_init(cpu);
    cpu->num_ases = 1;
    cpu_address_space_init(cpu, 0, "tlb-test", system_address_space.root);
    if (cpu->engine->address_spaces.empty()) {
        tcg_exec_watch_address_space(cpu, cpu->as);
    }

    // Index 0 fills nine tenths of its slots, index 1 a few.
    const size_t size = tlb_size(cpu_tlb(cpu)->fast[0]);
    const size_t filled = size * 9 / 10;
    for (size_t i = 0; i < filled; i++) {
        tlb_set_page(cpu, BASE + i * TARGET_PAGE_SIZE, BASE + i * TARGET_PAGE_SIZE, PAGE_READ, 0, TARGET_PAGE_SIZE);
    }
    for (size_t i = 0; i < 3; i++) {
        tlb_set_page(cpu, BASE + i * TARGET_PAGE_SIZE, BASE + i * TARGET_PAGE_SIZE, PAGE_READ, 1, TARGET_PAGE_SIZE);
    }
    ASSERT_TRUE(cached(cpu, 0, BASE));
    ASSERT_EQ(tlb_size(cpu_tlb(cpu)->fast[1]), size);

    tlb_grow_full_tables(cpu);
    EXPECT_EQ(tlb_size(cpu_tlb(cpu)->fast[0]), 2 * size);
    EXPECT_FALSE(cached(cpu, 0, BASE));
    EXPECT_EQ(tlb_size(cpu_tlb(cpu)->fast[1]), size);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_TRUE(cached(cpu, 1, BASE + i * TARGET_PAGE_SIZE)) << i;
    }
    // A table that fits its pages is left as it is.
    tlb_grow_full_tables(cpu);
    EXPECT_EQ(tlb_size(cpu_tlb(cpu)->fast[0]), 2 * size);
    EXPECT_TRUE(cached(cpu, 1, BASE));

    process_queued_cpu_work(cpu);
    memory_region_del_subregion(system_address_space.root, &pages);
    process_queued_cpu_work(cpu);
    memory_listener_remove(&cpu->engine->address_spaces.front());
    tlb_destroy(cpu);
    delete std::exchange(cpu->engine, nullptr);
    object_unref(cpu);
    rcu_drain_callbacks();
    object_unparent(&pages);
}

}  // namespace
}  // namespace zova
