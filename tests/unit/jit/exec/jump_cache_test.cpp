// Where the jump cache keeps the blocks of a guest pc, and where generated code looks for them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "arm/cpu/cpu.h"
#include "base/zom/object.h"
#include "jit/exec/cpu_state.h"
#include "jit/exec/engine_cpu.h"
#include "jit/exec/jump_cache.h"
#include "jit/exec/tlb_entry.h"
#include "jit/exec/translation_block.h"
#include "jit/exec/translator.h"
#include "jit/tcg/context.h"
#include "jit/tcg/op.h"
#include "jit/tcg/region.h"
#include "jit/tcg/runtime.h"
#include "machine/memory/target_page.h"
#include "tests/unit/support/code_generator.h"

namespace zova {
namespace {

constexpr int PAGE_BITS = 12;
constexpr uint64_t PAGE_SIZE = uint64_t{1} << PAGE_BITS;
constexpr size_t GROUPS = JumpCache::SIZE / JumpCache::GROUP_SIZE;

constexpr size_t group_of(uint64_t pc) { return JumpCache::index(pc, PAGE_BITS) / JumpCache::GROUP_SIZE; }

TEST(JumpCacheTest, EveryBlockOfAPageIsInThatPagesGroup) {
    // Dropping a page clears one group, so no block of the page may sit outside it.
    for (const uint64_t page : {uint64_t{0}, uint64_t{0x4020'0000}, uint64_t{0xffff'8000'1234'5000}}) {
        std::set<size_t> slots;
        for (uint64_t pc = page; pc < page + PAGE_SIZE; pc += 2) {
            const size_t index = JumpCache::index(pc, PAGE_BITS);
            ASSERT_LT(index, JumpCache::SIZE);
            EXPECT_EQ(group_of(pc), group_of(page)) << std::hex << pc;
            slots.insert(index);
        }
        // A page's instructions use the whole of its group.
        EXPECT_EQ(slots.size(), JumpCache::GROUP_SIZE);
    }
}

TEST(JumpCacheTest, NeighbouringPagesHaveGroupsOfTheirOwn) {
    // Code in an aligned run of as many pages as there are groups never evicts itself.
    for (const uint64_t base : {uint64_t{0x4000'0000}, uint64_t{0xffff'ffc0'0800'0000}}) {
        std::set<size_t> groups;
        for (size_t i = 0; i < GROUPS; i++) {
            groups.insert(group_of(base + i * PAGE_SIZE));
        }
        EXPECT_EQ(groups.size(), GROUPS) << std::hex << base;
    }
}

/// The engine's part of a vCPU and the architectural state after it, as generated code reaches them.
struct VcpuState {
    CPUNegativeOffsetState engine;
    uint64_t words[64];
};
static_assert(offsetof(VcpuState, words) == sizeof(CPUNegativeOffsetState));

TEST(JumpCacheTest, GeneratedCodeLooksForABlockWhereTheCacheKeepsIt) {
    // Where the two differed, every inline probe would miss, and each jump would take the lookup instead.
    code_generator_init();
    TranslationBlock* tb = code_generator_start_block();
    ASSERT_NE(tb, nullptr);
    // The host code of the entry that the pc in word 0 finds, into word 1.
    const TCGv_i64 pc = tcg_temp_new_i64();
    tcg_gen_ld_i64(pc, cpu_env, 0);
    const TCGv_ptr entry = gen_jump_cache_entry(pc);
    const TCGv_ptr code = tcg_temp_new_ptr();
    tcg_gen_ld_ptr(code, entry, ENV_JUMP_CACHE_OFFSET + offsetof(JumpCache::Entry, host_code));
    tcg_gen_st_i64(as_i64(code), cpu_env, 8);
    tcg_gen_exit_tb(nullptr, 0);
    ASSERT_GT(code_generator_finish_block(tb), 0);

    const auto state = std::make_unique<VcpuState>();
    const uint64_t tag = uint64_t{0x5a} << 56;
    // Both ends of a page, A32's halfword steps, the top of the lower range and the upper range, and tagged pcs,
    // whose entry is their untagged address's.
    for (const auto& [pc, untagged] : {std::pair{uint64_t{0x40'0000}, uint64_t{0x40'0000}},
                                       {0x40'0ffc, 0x40'0ffc},
                                       {0x8002, 0x8002},
                                       {0x7fff'ffff'f3a4, 0x7fff'ffff'f3a4},
                                       {0xffff'8000'1234'5678, 0xffff'8000'1234'5678},
                                       {0x0000'aaaa'c03f'ed04 | tag, 0x0000'aaaa'c03f'ed04},
                                       {0x0000'ffff'8ac9'0c58 | tag, 0x0000'ffff'8ac9'0c58}}) {
        JumpCache::Entry& kept = state->engine.jump_cache.entries[JumpCache::index(untagged, TARGET_PAGE_BITS)];
        const auto* marker = reinterpret_cast<const uint8_t*>(untagged ^ 1);
        kept.host_code = marker;
        state->words[0] = pc;
        state->words[1] = 0;
        EXPECT_EQ(tcg_tb_exec(state->words, tb->host_code), 0u);
        EXPECT_EQ(state->words[1], reinterpret_cast<uintptr_t>(marker)) << std::hex << pc;
        kept.host_code = nullptr;
    }
}

TEST(JumpCacheTest, GeneratedCodeTakesOnlyAnEntryOfEveryPartOfItsKey) {
    // The inline probe of a jump to a register compares the pc, the address space, the generation and the block's
    // key; each that differs alone must send the jump to the lookup.
    code_generator_init();
    constexpr uint64_t FLAGS2 = 0x2'6030'040c;
    constexpr uint64_t KEY = uint64_t{0xff00'0000} << 32 | 0x71;  // cflags, then flags
    constexpr uint64_t MISSED = 1;
    TranslationBlock* tb = code_generator_start_block();
    ASSERT_NE(tb, nullptr);
    // The host code that the entry for the pc in word 0 gives, into word 1, or MISSED.
    const TCGv_i64 pc = tcg_temp_new_i64();
    tcg_gen_ld_i64(pc, cpu_env, 0);
    TCGLabel* miss = gen_new_label();
    const TCGv_ptr code = gen_jump_cache_hit(gen_jump_cache_entry(pc), pc, KEY, FLAGS2, miss);
    tcg_gen_st_i64(as_i64(code), cpu_env, 8);
    tcg_gen_exit_tb(nullptr, 0);
    gen_set_label(miss);
    tcg_gen_st_i64(tcg_constant_i64(MISSED), cpu_env, 8);
    tcg_gen_exit_tb(nullptr, 0);
    ASSERT_GT(code_generator_finish_block(tb), 0);

    const auto state = std::make_unique<VcpuState>();
    JumpCache& cache = state->engine.jump_cache;
    constexpr uint64_t PC = 0xffff'8000'1234'5678;
    constexpr uint64_t SPACE = 0x101;
    constexpr uint64_t GENERATION = 41;
    const auto* marker = reinterpret_cast<const uint8_t*>(0x5a5a'0000);
    const JumpCache::Entry wanted{
        .pc = PC, .space = SPACE, .flags2 = FLAGS2, .flags = KEY, .generation = GENERATION, .host_code = marker};
    struct Case {
        const char* what;
        JumpCache::Entry entry;
        bool hits = false;
    };
    const auto with = [&wanted](auto change) {
        JumpCache::Entry entry = wanted;
        change(entry);
        return entry;
    };
    for (const Case& c :
         {Case{"another pc", with([](auto& e) { e.pc += 4; })},
          {"another pc in the upper half", with([](auto& e) { e.pc ^= uint64_t{1} << 63; })},
          {"another address space", with([](auto& e) { e.space = 0x201; })},
          {"an earlier generation", with([](auto& e) { e.generation--; })},
          {"another flags2", with([](auto& e) { e.flags2 ^= uint64_t{1} << 63; })},
          {"other flags", with([](auto& e) { e.flags ^= 1; })},
          {"other compile flags", with([](auto& e) { e.flags ^= uint64_t{1} << 32; })},
          {"an empty entry's compile flags", with([](auto& e) { e.flags |= uint64_t{CF_INVALID} << 32; })},
          {"all of it", wanted, true}}) {
        cache.entries[JumpCache::index(PC, TARGET_PAGE_BITS)] = c.entry;
        cache.space = SPACE;
        cache.generation = GENERATION;
        state->words[0] = PC;
        state->words[1] = 0;
        EXPECT_EQ(tcg_tb_exec(state->words, tb->host_code), 0u);
        EXPECT_EQ(state->words[1], c.hits ? reinterpret_cast<uintptr_t>(marker) : MISSED) << c.what;
    }
}

/// A vCPU's jump cache, through the calls that the TLB makes when the vCPU changes its address space or flushes, and
/// the notes of the pages whose targets predicted jumps check.
struct SpaceEpochs : testing::Test {
    static constexpr uint64_t PAGE = 0x4000'0000;
    SpaceEpochs() { jump_cache_init(cpu); }
    ~SpaceEpochs() override { object_unref(cpu); }
    uint64_t epoch() const { return cpu_jump_cache(cpu)->link_epoch; }
    /// The epoch of `space`, once the vCPU is there: 0 where it has none.
    uint64_t enter(uint64_t space) {
        jump_cache_set_space(cpu, space);
        return epoch();
    }
    /// The epoch that a predicted jump's check of a target in `page` holds in.
    uint64_t check(uint64_t page = PAGE) {
        const uint64_t checked = jump_cache_mark_page(cpu, page);
        EXPECT_NE(checked, TB_MARK_NONE);
        EXPECT_NE(checked, 0u);
        EXPECT_EQ(checked, epoch());
        return checked;
    }

    CPU* cpu = static_cast<ARMCPU*>(object_new("cortex-a57-arm-cpu"));
};

TEST_F(SpaceEpochs, WhatASpaceCheckedHoldsAgainWhenItComesBack) {
    enter(1);
    const uint64_t first = check();
    EXPECT_EQ(check(PAGE + TARGET_PAGE_SIZE), first);
    EXPECT_EQ(enter(2), 0u);
    const uint64_t second = check();
    EXPECT_NE(second, first);
    // A flush of a page that nothing checked, nor the page before it, ends nothing.
    jump_cache_flush_pages(cpu, PAGE + 16 * TARGET_PAGE_SIZE, 1, ~uint64_t{0});
    EXPECT_EQ(enter(1), first);
    EXPECT_EQ(enter(2), second);
}

TEST_F(SpaceEpochs, AFlushWhileTheSpaceIsAwayEndsWhatItChecked) {
    // Made in the other space: by a page that a jump checked, by the page after it, where the checked page's blocks
    // may reach, by the space, and whole. A flush of the space that the vCPU left keeps the current space's epoch.
    const std::tuple<const char*, void (*)(CPU*), bool> flushes[] = {
        {"the page", [](CPU* cpu) { jump_cache_flush_pages(cpu, PAGE, 1, ~uint64_t{0}); }, false},
        {"the page after", [](CPU* cpu) { jump_cache_flush_pages(cpu, PAGE + TARGET_PAGE_SIZE, 1, ~uint64_t{0}); },
         false},
        {"the space", [](CPU* cpu) { jump_cache_clear_space(cpu, 1); }, true},
        {"everything", [](CPU* cpu) { jump_cache_clear(cpu); }, false},
    };
    for (const auto& [what, flush, keeps_current] : flushes) {
        enter(1);
        const uint64_t first = check();
        enter(2);
        const uint64_t second = check();
        flush(cpu);
        EXPECT_EQ(epoch(), keeps_current ? second : 0) << what;
        EXPECT_EQ(enter(1), 0u) << what;
        const uint64_t again = check();
        EXPECT_NE(again, first) << what;
        EXPECT_NE(again, second) << what;
        enter(3);
    }
}

TEST_F(SpaceEpochs, OnlyTheLastSpacesLeftAreKept) {
    std::vector<uint64_t> seen;
    for (uint64_t space = 1; space <= JumpCache::LINK_SPACES + 2; space++) {
        enter(space);
        seen.push_back(check());
    }
    // The last ones left come back as they were, the first one with none.
    EXPECT_EQ(enter(JumpCache::LINK_SPACES + 1), seen[JumpCache::LINK_SPACES]);
    EXPECT_EQ(enter(1), 0u);
    // Nor does the space that the TLB does not know come back.
    enter(TLB_UNKNOWN_SPACE);
    check();
    enter(1);
    EXPECT_EQ(enter(TLB_UNKNOWN_SPACE), 0u);
}

}  // namespace
}  // namespace zova
