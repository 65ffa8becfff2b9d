// A TLB entry's section against changes of the memory map that another thread makes while the vCPU still has
// the entry.

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "arm/cpu/cpu.h"
#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/zom/object.h"
#include "jit/exec/engine_cpu.h"
#include "jit/exec/jump_cache.h"
#include "jit/exec/probe.h"
#include "jit/exec/tlb.h"
#include "jit/exec/tlb_entry.h"
#include "jit/exec/tlb_internal.h"
#include "machine/cpu/cpu_work.h"
#include "machine/memory/memory_region.h"
#include "tests/unit/support/guest_ram.h"

namespace zova {
namespace {

constexpr uint64_t PAGE = 0x20000;

// A commit made on another thread only queues the vCPU's flush. Until it runs, the entry filled before resolves
// to the section it was filled from, whose view outlives the grace period that reclaims the others.
TEST(TlbViews, AnEntryFilledBeforeAnotherThreadsCommitKeepsItsSectionUntilTheFlush) {
    BigLockGuard locked;
    GuestRam ram(0x10000, "tlb-ram");
    std::vector<uint8_t> bytes(0x1000, 0x5a), more(0x1000);
    MemoryRegion page, other;
    memory_region_init_ram_ptr(&page, nullptr, "tlb-page", bytes.size(), bytes.data());
    memory_region_attach_subregion(system_address_space.root, PAGE, &page);

    ARMCPU* arm = static_cast<ARMCPU*>(object_new("cortex-a57-arm-cpu"));
    CPU* cpu = arm;
    // What realize sets up for the soft TLB; nothing here is translated.
    cpu->engine = new EngineCpuState;
    jump_cache_clear(cpu);
    tlb_init(cpu);
    cpu->num_ases = 1;
    cpu_address_space_init(cpu, 0, "tlb-test", system_address_space.root);
    if (cpu->engine->address_spaces.empty()) {
        tcg_exec_watch_address_space(cpu, cpu->as);
    }
    tlb_set_page(cpu, PAGE, PAGE, PAGE_READ | PAGE_WRITE, 0, 0x1000);

    // This thread is not the vCPU's: the commit queues its flush.
    memory_region_init_ram_ptr(&other, nullptr, "tlb-other", more.size(), more.data());
    memory_region_attach_subregion(system_address_space.root, 0x10000, &other);
    rcu_drain_callbacks();
    ASSERT_FALSE(cpu_work_list_empty(cpu));

    const ProbeResult hit = probe_access_full(&arm->env, PAGE, MMU_DATA_LOAD, 0, true, 0);
    ASSERT_TRUE(hit.full);
    EXPECT_EQ(hit.full->section->mr, &page);
    EXPECT_EQ(hit.host, bytes.data());

    process_queued_cpu_work(cpu);
    memory_region_del_subregion(system_address_space.root, &other);
    memory_region_del_subregion(system_address_space.root, &page);
    process_queued_cpu_work(cpu);
    memory_listener_remove(&cpu->engine->address_spaces.front());
    tlb_destroy(cpu);
    delete std::exchange(cpu->engine, nullptr);
    object_unref(cpu);
    rcu_drain_callbacks();
    object_unparent(&other);
    object_unparent(&page);
}

}  // namespace
}  // namespace zova
