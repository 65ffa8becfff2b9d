// The test of a chained jump to another page: the jump is taken only while the vCPU's fast table of fetches maps the
// target's page, with no flag, to the host page that the jump was chained under. A page that maps elsewhere, that a
// flush has taken out, that lies on a device, that is not executable or that only shares its slot takes the miss;
// a block whose code was rewritten is unchained, and the jump then leaves through its own exit.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <tuple>
#include <utility>

#include "arm/cpu/cpu.h"
#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/zom/object.h"
#include "jit/exec/engine_cpu.h"
#include "jit/exec/jump_cache.h"
#include "jit/exec/tb_table.h"
#include "jit/exec/tlb.h"
#include "jit/exec/tlb_internal.h"
#include "jit/exec/translation_block.h"
#include "jit/tcg/context.h"
#include "jit/tcg/op.h"
#include "jit/tcg/region.h"
#include "jit/tcg/runtime.h"
#include "machine/cpu/cpu_work.h"
#include "machine/memory/memory_region.h"
#include "tests/unit/support/code_generator.h"
#include "tests/unit/support/guest_ram.h"

namespace zova {
namespace {

constexpr uint64_t BASE = 0x100000, DEVICE = 0x400000;
/// Two virtual pages that share a slot at every size of the table. The target's page number keeps bits high in the
/// 16 that the links' noted pages are taken from, so that a mark's bit lies well into their words.
constexpr uint64_t TARGET = 0x700bee8000, SHARER = TARGET + (uint64_t{1} << 40);
/// The exit that the miss takes, and that of the block that the jump is chained to.
constexpr uintptr_t MISSED = 0, CHAINED_EXIT = 1;
/// Where the jump leads.
constexpr uint64_t PC = TARGET + 0x40;

struct alignas(4096) Pages {
    uint8_t bytes[4][4096];
};

const MemoryRegionOps device_ops = {
    .read = [](void*, hwaddr, unsigned) -> uint64_t { return 0; },
    .write = [](void*, hwaddr, uint64_t, unsigned) {},
    .impl = {.max_access_size = 8},
};

/// Each MMU index, with the target's page offset known to the test or not.
struct PageGuard : testing::TestWithParam<std::tuple<int, bool>> {
    PageGuard() {
        code_generator_init();
        memory_region_init_ram_ptr(&ram, nullptr, "page-guard-pages", sizeof(Pages), pages.get());
        memory_region_attach_subregion(system_address_space.root, BASE, &ram);
        memory_region_init_with_ops(&device, nullptr, &device_ops, nullptr, "page-guard-device", 0x1000);
        memory_region_attach_subregion(system_address_space.root, DEVICE, &device);
        cpu->engine = new EngineCpuState;
        jump_cache_clear(cpu);
        tlb_init(cpu);
        cpu->num_ases = 1;
        cpu_address_space_init(cpu, 0, "page-guard", system_address_space.root);
        if (cpu->engine->address_spaces.empty()) {
            tcg_exec_watch_address_space(cpu, cpu->as);
        }
    }
    ~PageGuard() override {
        process_queued_cpu_work(cpu);
        memory_region_del_subregion(system_address_space.root, &ram);
        memory_region_del_subregion(system_address_space.root, &device);
        memory_listener_remove(&cpu->engine->address_spaces.front());
        tlb_destroy(cpu);
        delete std::exchange(cpu->engine, nullptr);
        object_unref(cpu);
        rcu_drain_callbacks();
        object_unparent(&ram);
        object_unparent(&device);
    }

    int mmu_idx() const { return std::get<0>(GetParam()); }
    /// The offset in its page of the pc that the jump leads to, where the block knows it, as for a direct jump.
    int64_t page_offset() const { return std::get<1>(GetParam()) ? int64_t(PC & ~TARGET_PAGE_MASK) : -1; }

    void map(uint64_t vaddr, hwaddr paddr, int prot = PAGE_RWX) {
        tlb_set_page(cpu, vaddr, paddr, prot, mmu_idx(), TARGET_PAGE_SIZE);
    }
    void map_ram(uint64_t vaddr, unsigned page) { map(vaddr, BASE + page * sizeof pages->bytes[0]); }
    uintptr_t host_page(unsigned page) const { return reinterpret_cast<uintptr_t>(pages->bytes[page]); }

    void flush() {
        tlb_flush(cpu);
        process_queued_cpu_work(cpu);
    }
    void flush_page(uint64_t vaddr) {
        tlb_flush_page(cpu, vaddr);
        process_queued_cpu_work(cpu);
    }

    TranslationBlock* start_block() {
        TranslationBlock* tb = code_generator_start_block();
        EXPECT_NE(tb, nullptr);
        return tb;
    }
    void finish_block(TranslationBlock* tb) { ASSERT_GT(code_generator_finish_block(tb), 0); }

    /// The jump's block: from the pc in the CPU state, through direct jump 0 behind the test of its guard, and to
    /// MISSED where the test fails. The block that it may be chained to leaves by CHAINED_EXIT.
    void generate(bool remark = false) {
        target = start_block();
        tcg_gen_exit_tb(target, CHAINED_EXIT);
        finish_block(target);

        jump = start_block();
        jump->jmp_guard[0].store(TB_GUARD_UNSET);
        TCGLabel* miss = gen_new_label();
        miss->cold = true;
        const TCGv_i64 pc = tcg_temp_new_i64();
        tcg_gen_ld_i64(pc, cpu_env, offsetof(ARMCPUState, pc));
        (remark ? tcg_gen_page_guard_remark_branch : tcg_gen_page_guard_branch)(pc, mmu_idx(), &jump->jmp_guard[0],
                                                                                miss, page_offset());
        tcg_gen_goto_tb(0);
        tcg_gen_exit_tb(jump, 0);
        gen_set_label(miss);
        tcg_gen_exit_tb(nullptr, MISSED);
        finish_block(jump);
    }

    /// Chains the jump to `target` under the host page `page`, as the engine does once the jump has led there.
    void chain(unsigned page) {
        jump->jmp_guard[0].store(host_page(page));
        tb_add_jump({jump, 0}, target);
    }

    /// Runs the jump's block at `pc`.
    uintptr_t run(uint64_t pc = PC) {
        cpu->env_ptr->pc = pc;
        return tcg_tb_exec(cpu->env_ptr, jump->host_code);
    }
    uintptr_t chained() const { return reinterpret_cast<uintptr_t>(tcg_splitwx_to_rx(target)) + CHAINED_EXIT; }
    uintptr_t own_exit() const { return reinterpret_cast<uintptr_t>(tcg_splitwx_to_rx(jump)); }

    BigLockGuard locked;
    GuestRam guest_ram{0x10000, "page-guard-ram"};
    std::unique_ptr<Pages> pages = std::make_unique<Pages>();
    MemoryRegion ram, device;
    CPU* cpu = static_cast<ARMCPU*>(object_new("cortex-a57-arm-cpu"));
    TranslationBlock* jump = nullptr;
    TranslationBlock* target = nullptr;
};

TEST_P(PageGuard, TheJumpIsTakenOnlyWhileItsPageMapsWhereItWasChained) {
    generate();
    map_ram(TARGET, 1);
    // Not chained yet: the guard is no page.
    EXPECT_EQ(run(), MISSED);
    chain(1);
    EXPECT_EQ(run(), chained());
    if (page_offset() < 0) {
        EXPECT_EQ(run(TARGET + TARGET_PAGE_SIZE - 4), chained());
    }
    // The target at the same offset of the page after, which maps elsewhere.
    EXPECT_EQ(run(PC + TARGET_PAGE_SIZE), MISSED);

    struct Case {
        const char* what;
        void (*change)(PageGuard&);
    };
    const Case cases[] = {
        {"remapped to another page", [](PageGuard& t) { t.map_ram(TARGET, 2); }},
        {"flushed", [](PageGuard& t) { t.flush(); }},
        {"unmapped", [](PageGuard& t) { t.flush_page(TARGET); }},
        {"on a device", [](PageGuard& t) { t.map(TARGET, DEVICE); }},
        {"not executable", [](PageGuard& t) { t.map(TARGET, BASE + sizeof t.pages->bytes[0], PAGE_READ); }},
        {"its slot taken by another page", [](PageGuard& t) { t.map_ram(SHARER, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.change(*this);
        EXPECT_EQ(run(), MISSED);
        // Mapped back where it was chained, the jump is taken again.
        map_ram(TARGET, 1);
        EXPECT_EQ(run(), chained());
    }
}

TEST_P(PageGuard, AJumpToRewrittenCodeLeavesThroughItsOwnExit) {
    generate();
    map_ram(TARGET, 1);
    chain(1);
    ASSERT_EQ(run(), chained());
    // What the invalidation of the rewritten block does to the jumps that lead to it.
    tb_unchain(target);
    EXPECT_EQ(run(), own_exit());
    // The page still maps where the guard says: the test passes, and the jump goes to the lookup by its exit.
    map_ram(TARGET, 2);
    EXPECT_EQ(run(), MISSED);
}

// The fast pair of index 0 lies within a one-byte displacement of the state register, those of the kernel's beyond.
INSTANTIATE_TEST_SUITE_P(MmuIndexes, PageGuard, testing::Combine(testing::Values(0, 2), testing::Bool()));

// The test's form in the cold code of a jump that reads its link's mark: where it passes, it makes the mark.
TEST_P(PageGuard, TheTestInTheColdCodeMarksTheJumpWhereItPasses) {
    generate(true);
    map_ram(TARGET, 1);
    chain(1);
    JumpCache* cache = cpu_jump_cache(cpu);
    const size_t page_bit = JumpCache::link_page_bit(PC, TARGET_PAGE_BITS);
    jump->jmp_mark[0].store(TB_MARK_NONE);
    // With no epoch, the miss gives one.
    cache->link_epoch = 0;
    EXPECT_EQ(run(), MISSED);
    EXPECT_EQ(jump->jmp_mark[0].load(), TB_MARK_NONE);
    cache->link_epoch = link_epoch_word(7, TARGET_PAGE_BITS);
    cache->link_pages[page_bit / 64] = 0;
    EXPECT_EQ(run(), chained());
    EXPECT_EQ(jump->jmp_mark[0].load(), PC ^ cache->link_epoch);
    EXPECT_EQ(cache->link_pages[page_bit / 64], uint64_t{1} << (page_bit % 64));
    // Where the page maps elsewhere, it makes none.
    jump->jmp_mark[0].store(TB_MARK_NONE);
    map_ram(TARGET, 2);
    EXPECT_EQ(run(), MISSED);
    EXPECT_EQ(jump->jmp_mark[0].load(), TB_MARK_NONE);
}

}  // namespace
}  // namespace zova
