// Pages that keep displacing each other from one slot of the soft TLB: the table grows until they have slots of their
// own, and stops at its limit.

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
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

constexpr uint64_t FIRST = 0x20000;
constexpr uint64_t SECOND = 0x30000;

class TlbConflict : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        BigLockGuard lock;
        static const bool memory_ready = (target_page_bits_prefer(12), memory_map_create(), true);
        (void)memory_ready;
    }

    void SetUp() override {
        memory_region_init_ram_ptr(&first_page, nullptr, "tlb-first", first.size(), first.data());
        memory_region_init_ram_ptr(&second_page, nullptr, "tlb-second", second.size(), second.data());
        memory_region_attach_subregion(system_address_space.root, FIRST, &first_page);
        memory_region_attach_subregion(system_address_space.root, SECOND, &second_page);
        arm = static_cast<ARMCPU*>(object_new("cortex-a57-arm-cpu"));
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
        process_queued_cpu_work(cpu);
    }

    void TearDown() override {
        CPU* cpu = arm;
        memory_region_del_subregion(system_address_space.root, &first_page);
        memory_region_del_subregion(system_address_space.root, &second_page);
        process_queued_cpu_work(cpu);
        memory_listener_remove(&cpu->engine->address_spaces.front());
        tlb_destroy(cpu);
        delete std::exchange(cpu->engine, nullptr);
        object_unref(cpu);
        rcu_drain_callbacks();
        object_unparent(&first_page);
        object_unparent(&second_page);
    }

    size_t table_size() const { return tlb_size(cpu_tlb(arm)->fast[0]); }

    /// An address whose slot is that of FIRST in the current table, mapped to the second page.
    uint64_t rival() const { return FIRST + table_size() * TARGET_PAGE_SIZE; }

    void map_both() {
        tlb_set_page(arm, FIRST, FIRST, PAGE_READ | PAGE_WRITE, 0, TARGET_PAGE_SIZE);
        tlb_set_page(arm, rival(), SECOND, PAGE_READ | PAGE_WRITE, 0, TARGET_PAGE_SIZE);
    }

    /// Reads each page in turn; each read takes its page back from the victims. Checks where each lands.
    void alternate(size_t times) {
        const uint64_t other = rival();
        for (size_t i = 0; i < times; i++) {
            const bool odd = i % 2;
            const ProbeResult probe = probe_access_full(&arm->env, odd ? other : FIRST, MMU_DATA_LOAD, 0, true, 0);
            ASSERT_EQ(probe.host, odd ? second.data() : first.data()) << "read " << i;
        }
    }

    BigLockGuard locked;
    std::vector<uint8_t> first = std::vector<uint8_t>(0x1000, 1);
    std::vector<uint8_t> second = std::vector<uint8_t>(0x1000, 2);
    MemoryRegion first_page, second_page;
    ARMCPU* arm = nullptr;
};

TEST_F(TlbConflict, PagesThatShareASlotGrowTheTableUntilTheyHaveOneEachAndNoFurtherThanTheLimit) {
    const size_t initial = table_size();
    map_both();
    // The first round of conflicts only starts the count of their rate.
    alternate(TLB_CONFLICTS_TO_GROW);
    EXPECT_TRUE(cpu_work_list_empty(arm));
    alternate(TLB_CONFLICTS_TO_GROW);
    ASSERT_FALSE(cpu_work_list_empty(arm)) << "the growth waits for the vCPU to leave generated code";
    EXPECT_EQ(table_size(), initial);
    process_queued_cpu_work(arm);
    ASSERT_EQ(table_size(), 2 * initial);

    // In the larger table the two pages have slots of their own: neither displaces the other any more.
    const uint64_t old_rival = FIRST + initial * TARGET_PAGE_SIZE;
    tlb_set_page(arm, FIRST, FIRST, PAGE_READ | PAGE_WRITE, 0, TARGET_PAGE_SIZE);
    tlb_set_page(arm, old_rival, SECOND, PAGE_READ | PAGE_WRITE, 0, TARGET_PAGE_SIZE);
    const CPUTLBDesc& desc = cpu_tlb(arm)->desc[0];
    for (const CPUTLBEntry& victim : desc.vtable) {
        EXPECT_EQ(victim.addr_read, TLB_NO_ACCESS);
    }
    for (int i = 0; i < 3 * int(TLB_CONFLICTS_TO_GROW); i++) {
        const ProbeResult probe = probe_access_full(&arm->env, i % 2 ? old_rival : FIRST, MMU_DATA_LOAD, 0, true, 0);
        ASSERT_EQ(probe.host, i % 2 ? second.data() : first.data());
    }
    EXPECT_TRUE(cpu_work_list_empty(arm));

    // Pages that share a slot of every size the table takes grow it up to the limit, and then no further.
    while (table_size() < TLB_CONFLICT_TABLE_LIMIT) {
        const size_t before = table_size();
        map_both();
        alternate(2 * TLB_CONFLICTS_TO_GROW);
        process_queued_cpu_work(arm);
        ASSERT_EQ(table_size(), 2 * before);
    }
    map_both();
    alternate(4 * TLB_CONFLICTS_TO_GROW);
    EXPECT_TRUE(cpu_work_list_empty(arm));
    EXPECT_EQ(table_size(), TLB_CONFLICT_TABLE_LIMIT);

    // A flush while the conflicts go on keeps the size they asked for.
    tlb_flush_by_mmuidx(arm, 1, FlushScope::Local);
    EXPECT_EQ(table_size(), TLB_CONFLICT_TABLE_LIMIT);
}

}  // namespace
}  // namespace zova
