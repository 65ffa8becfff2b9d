// Links' marks: a chained jump to another page takes its chained jump on its link's mark while the vCPU's epoch of
// its current address space lasts. Every event that may change where the vCPU maps a marked page ends the epoch; a
// change of space that comes back, or a flush of pages that no mark was made for, keeps it. Epochs are given once,
// and their words never make two pcs of one jump alike, whatever the size of the guest's pages.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include "arm/cpu/cpu.h"
#include "base/async/big_lock.h"
#include "base/zom/object.h"
#include "jit/exec/cpu_state.h"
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
#include "machine/memory/target_page.h"
#include "tests/unit/support/code_generator.h"

namespace zova {
namespace {

constexpr uint64_t PC = 0x7000000040, OTHER_PAGE = 0x7000100000;
constexpr MMUIdxMap SPACED = 0x3;
constexpr uint64_t SPACE = 1, OTHER_SPACE = 2;
constexpr int MMU_IDX = 0;
/// What the host page of a mapped page is, less the page, in the fast table's entries that the test makes.
constexpr uintptr_t ADDEND = 0x5000'0000'0000;

TEST(LinkEpochWords, NoTwoPcsOfAJumpAreAlikeUnderAnyTwoEpochs) {
    for (const int page_bits : {10, 12, 14, 16}) {
        SCOPED_TRACE(page_bits);
        const uint64_t count = link_epoch_count(page_bits);
        // Bits that a jump's pcs may differ in: the page's number up to bit 55.
        const uint64_t page_number_bits = ((uint64_t{1} << 56) - 1) & ~((uint64_t{1} << page_bits) - 1);
        std::set<uint64_t> words;
        for (uint64_t epoch = 1; epoch < count; epoch++) {
            const uint64_t word = link_epoch_word(epoch, page_bits);
            ASSERT_EQ(word & page_number_bits, 0u) << std::hex << epoch;
            ASSERT_EQ(word & 3, 0u) << std::hex << epoch;
            ASSERT_NE(word, 0u);
            words.insert(word);
        }
        EXPECT_EQ(words.size(), count - 1);
    }
}

struct LinkMarks : testing::Test {
    LinkMarks() {
        for (CPU*& cpu : cpus) {
            cpu = static_cast<ARMCPU*>(object_new("cortex-a57-arm-cpu"));
            cpu->engine = new EngineCpuState;
            jump_cache_clear(cpu);
            tlb_init(cpu);
        }
        tlb_switch_asid(cpus[0], SPACED, SPACE);
        record.jmp_mark[0].store(TB_MARK_NONE);
    }
    ~LinkMarks() override {
        for (CPU* cpu : cpus) {
            process_queued_cpu_work(cpu);
            tlb_destroy(cpu);
            delete std::exchange(cpu->engine, nullptr);
            object_unref(cpu);
        }
    }

    /// Whether the jump would take its chained jump at `pc` on `cpu`, as generated code compares.
    bool holds(uint64_t pc = PC, unsigned vcpu = 0) const {
        return (pc ^ cpu_jump_cache(cpus[vcpu])->link_epoch) == record.jmp_mark[0].load();
    }
    /// The entry of the page of `pc` in the fast table of fetches of `vcpu`, as a fill would leave it.
    CPUTLBAccessEntry& entry(uint64_t pc, unsigned vcpu = 0) {
        CPUTLBDescFast& fast = cpu_tlb(cpus[vcpu])->fast[MMU_IDX];
        return fast.table[MMU_INST_FETCH][tlb_index(fast, pc)];
    }
    /// Maps the page of `pc` under the record's guard, and marks the jump there as its miss does.
    void mark(uint64_t pc = PC, unsigned vcpu = 0, TranslationBlock* jump = nullptr) {
        jump = jump ? jump : &record;
        const uint64_t page = pc & TARGET_PAGE_MASK;
        entry(pc, vcpu).comparator = page;
        entry(pc, vcpu).addend = ADDEND;
        jump->jmp_guard[0].store(page + ADDEND);
        ASSERT_TRUE(tb_mark_guarded_jump(cpus[vcpu], jump, 0, pc, MMU_IDX));
    }

    BigLockGuard locked;
    CPU* cpus[2];
    TranslationBlock record, other_record;
};

TEST_F(LinkMarks, AMarkHoldsUntilWhereItsPageMapsMayHaveChanged) {
    struct Case {
        const char* what;
        void (*change)(CPU* cpu);
        bool keeps;
    };
    const Case cases[] = {
        {"a flush of everything", [](CPU* cpu) { tlb_flush(cpu); }, false},
        {"a flush of the mark's page", [](CPU* cpu) { tlb_flush_page(cpu, PC & TARGET_PAGE_MASK); }, false},
        {"a flush of the mark's page by its MMU indexes", [](CPU* cpu) { tlb_flush_page_by_mmuidx(cpu, PC, SPACED); },
         false},
        // The target's block may reach into the page after its own.
        {"a flush of the page after the mark's",
         [](CPU* cpu) { tlb_flush_page(cpu, (PC & TARGET_PAGE_MASK) + TARGET_PAGE_SIZE); }, false},
        // Pages whose numbers are alike modulo the noted pages' bits share a bit: a flush of either ends the mark.
        {"a flush of a page that shares the mark's page's bit",
         [](CPU* cpu) { tlb_flush_page(cpu, (PC & TARGET_PAGE_MASK) + JumpCache::LINK_PAGES * TARGET_PAGE_SIZE); },
         false},
        {"a flush of a range around the mark's page",
         [](CPU* cpu) { tlb_flush_range_by_mmuidx(cpu, PC - TARGET_PAGE_SIZE, 4 * TARGET_PAGE_SIZE, SPACED, 64); },
         false},
        {"a flush of the current space", [](CPU* cpu) { tlb_flush_asid_by_mmuidx(cpu, SPACED, SPACE); }, false},
        {"a flush of MMU indexes", [](CPU* cpu) { tlb_flush_by_mmuidx(cpu, 1 << 5); }, false},
        {"another space, flushed there by its ASID and back",
         [](CPU* cpu) {
             tlb_switch_asid(cpu, SPACED, OTHER_SPACE);
             tlb_flush_asid_by_mmuidx(cpu, SPACED, SPACE);
             tlb_switch_asid(cpu, SPACED, SPACE);
         },
         false},
        {"another space, a flush of the page there and back",
         [](CPU* cpu) {
             tlb_switch_asid(cpu, SPACED, OTHER_SPACE);
             tlb_flush_page(cpu, PC & TARGET_PAGE_MASK);
             tlb_switch_asid(cpu, SPACED, SPACE);
         },
         false},
        {"another set of MMU indexes kept by space", [](CPU* cpu) { tlb_switch_asid(cpu, 0x7, SPACE); }, false},
        {"another space and back",
         [](CPU* cpu) {
             tlb_switch_asid(cpu, SPACED, OTHER_SPACE);
             tlb_switch_asid(cpu, SPACED, SPACE);
         },
         true},
        {"a flush of another page", [](CPU* cpu) { tlb_flush_page(cpu, OTHER_PAGE); }, true},
        {"a flush of another space", [](CPU* cpu) { tlb_flush_asid_by_mmuidx(cpu, SPACED, OTHER_SPACE); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tlb_switch_asid(cpus[0], SPACED, SPACE);
        mark();
        ASSERT_TRUE(holds());
        // Not the pc alone, nor another pc of the jump.
        EXPECT_NE(record.jmp_mark[0].load(), PC);
        EXPECT_FALSE(holds(PC + TARGET_PAGE_SIZE));
        c.change(cpus[0]);
        process_queued_cpu_work(cpus[0]);
        EXPECT_EQ(holds(), c.keeps);
    }
}

TEST_F(LinkMarks, NoMarkIsMadeWhereThePageTestFails) {
    const uint64_t page = PC & TARGET_PAGE_MASK;
    record.jmp_guard[0].store(page + ADDEND);
    struct Case {
        const char* what;
        uint64_t comparator;
        uintptr_t addend;
    };
    for (const Case& c : {Case{"another host page", page, ADDEND + TARGET_PAGE_SIZE},
                          {"a flagged entry", page | TLB_INVALID_MASK, ADDEND},
                          {"another page's entry", page + (uint64_t{1} << 40), ADDEND}}) {
        SCOPED_TRACE(c.what);
        entry(PC).comparator = c.comparator;
        entry(PC).addend = c.addend;
        EXPECT_FALSE(tb_mark_guarded_jump(cpus[0], &record, 0, PC, MMU_IDX));
        EXPECT_EQ(record.jmp_mark[0].load(), TB_MARK_NONE);
    }
}

TEST_F(LinkMarks, EachSpaceKeepsItsOwnMarks) {
    mark();
    tlb_switch_asid(cpus[0], SPACED, OTHER_SPACE);
    EXPECT_FALSE(holds());
    mark();
    ASSERT_TRUE(holds());
    tlb_switch_asid(cpus[0], SPACED, SPACE);
    // The record holds the other space's mark now.
    EXPECT_FALSE(holds());
    mark();
    // As many other spaces as are kept, each with marks of its own, and back: the mark holds.
    for (uint64_t space = 10; space < 10 + JumpCache::LINK_SPACES; space++) {
        tlb_switch_asid(cpus[0], SPACED, space);
        mark(OTHER_PAGE, 0, &other_record);
    }
    tlb_switch_asid(cpus[0], SPACED, SPACE);
    EXPECT_TRUE(holds());
    // Spaces that made no marks push none out.
    for (uint64_t space = 30; space <= 30 + 2 * JumpCache::LINK_SPACES; space++) {
        tlb_switch_asid(cpus[0], SPACED, space);
    }
    tlb_switch_asid(cpus[0], SPACED, SPACE);
    EXPECT_TRUE(holds());
    // One more space than are kept pushes the first out: coming back to it makes the mark again.
    for (uint64_t space = 10; space <= 10 + JumpCache::LINK_SPACES; space++) {
        tlb_switch_asid(cpus[0], SPACED, space);
        mark(OTHER_PAGE, 0, &other_record);
    }
    tlb_switch_asid(cpus[0], SPACED, SPACE);
    EXPECT_FALSE(holds());
}

TEST_F(LinkMarks, AMarkThatOneVcpuMadeHoldsForNoOther) {
    tlb_switch_asid(cpus[1], SPACED, SPACE);
    mark(PC, 0);
    mark(PC + TARGET_PAGE_SIZE, 1);
    EXPECT_TRUE(holds(PC + TARGET_PAGE_SIZE, 1));
    EXPECT_FALSE(holds(PC, 0));
    mark(PC, 0);
    EXPECT_FALSE(holds(PC, 1));
    EXPECT_FALSE(holds(PC + TARGET_PAGE_SIZE, 1));
    EXPECT_NE(cpu_jump_cache(cpus[0])->link_epoch, cpu_jump_cache(cpus[1])->link_epoch);
}

/// The engine's part of a vCPU and the architectural state after it, as generated code reaches them.
struct VcpuState {
    CPUNegativeOffsetState engine;
    uint64_t words[64];
};

/// The jump's test in generated code: it takes the chained jump only where pc XOR the epoch is the mark.
TEST_F(LinkMarks, GeneratedCodeTakesTheChainedJumpOnTheMarkAlone) {
    code_generator_init();
    constexpr uintptr_t MISSED = 0, TAKEN = 1;
    TranslationBlock* tb = code_generator_start_block();
    ASSERT_NE(tb, nullptr);
    TCGLabel* miss = gen_new_label();
    miss->cold = true;
    const TCGv_i64 pc = tcg_temp_new_i64();
    tcg_gen_ld_i64(pc, cpu_env, 0);
    constexpr ptrdiff_t LINK_EPOCH = ENV_JUMP_CACHE_OFFSET + offsetof(JumpCache, link_epoch);
    tcg_gen_page_mark_branch(pc, int32_t(LINK_EPOCH), &record.jmp_mark[0], miss);
    tcg_gen_exit_tb(tb, TAKEN);
    gen_set_label(miss);
    tcg_gen_exit_tb(nullptr, MISSED);
    ASSERT_GT(code_generator_finish_block(tb), 0);

    const auto state = std::make_unique<VcpuState>();
    const auto run = [&](uint64_t at) {
        state->words[0] = at;
        return tcg_tb_exec(state->words, tb->host_code);
    };
    JumpCache* cache = &state->engine.jump_cache;
    cache->link_epoch = link_epoch_word(5, TARGET_PAGE_BITS);
    record.jmp_mark[0].store(PC ^ cache->link_epoch);
    const uintptr_t taken = reinterpret_cast<uintptr_t>(tcg_splitwx_to_rx(tb)) + TAKEN;
    EXPECT_EQ(run(PC), taken);
    EXPECT_EQ(run(PC + TARGET_PAGE_SIZE), MISSED);
    cache->link_epoch = link_epoch_word(6, TARGET_PAGE_BITS);
    EXPECT_EQ(run(PC), MISSED);
    cache->link_epoch = 0;
    EXPECT_EQ(run(PC), MISSED);
    record.jmp_mark[0].store(TB_MARK_NONE);
    EXPECT_EQ(run(PC), MISSED);
}

}  // namespace
}  // namespace zova
