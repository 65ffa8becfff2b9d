// The way of a cold label goes in the block's cold code, off the main line, where the code before it does not fall
// into it: it runs as it would on the main line, comes back to a label after it that is not cold by a jump, and gives
// the main line back before an op that needs it, an instruction's start among them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "jit/exec/translation_block.h"
#include "jit/tcg/context.h"
#include "jit/tcg/op.h"
#include "jit/tcg/region.h"
#include "jit/tcg/runtime.h"
#include "tests/unit/support/code_generator.h"

namespace zova {
namespace {

constexpr unsigned FALLEN_WORD = 2, TAKEN_WORD = 8, JOIN_WORD = 3, AFTER_START_WORD = 4, LANDING_WORD = 30;
constexpr unsigned TAKEN_STORES = 12;

/// Where word 0 is zero the block branches to `taken`, which stores from word 8 onwards; elsewhere it stores in
/// word 2. Both ways end at `join`, which stores 7 in word 3: the main line by a direct branch, `taken` by falling
/// into it or by a branch of its own.
struct Shape {
    bool cold;                 ///< `taken` is cold.
    bool falls_into_join;      ///< `taken` falls into `join`, or branches there.
    bool falls_into_taken;     ///< The main line falls into `taken` past its conditional branch.
    bool starts_insn = false;  ///< `taken` starts an instruction after its first store, whose code stores in word 4.
    bool hands_on_landing = false;  ///< `taken` stores the landing that a call hands on in word 30, after its first.
};

void generate(const Shape& shape) {
    TCGLabel* taken = gen_new_label();
    TCGLabel* join = gen_new_label();
    taken->cold = shape.cold;
    tcg_gen_insn_start(0, 0, 0);
    const TCGv_i64 word = tcg_temp_new_i64();
    tcg_gen_ld_i64(word, cpu_env, 0);
    tcg_gen_brcondi_i64(TCG_COND_EQ, word, 0, taken);
    tcg_gen_st_i64(tcg_constant_i64(100), cpu_env, 8 * FALLEN_WORD);
    if (!shape.falls_into_taken) {
        tcg_gen_br(join);
    }
    gen_set_label(taken);
    for (unsigned i = 0; i < TAKEN_STORES; i++) {
        tcg_gen_st_i64(tcg_constant_i64(200 + i), cpu_env, int32_t(8 * (TAKEN_WORD + i)));
        if (i == 0 && shape.starts_insn) {
            tcg_gen_insn_start(4, 0, 0);
            tcg_gen_st_i64(tcg_constant_i64(300), cpu_env, 8 * AFTER_START_WORD);
        }
        if (i == 0 && shape.hands_on_landing) {
            const TCGv_ptr landing = tcg_temp_new_ptr();
            tcg_gen_landing_address(landing, 0);
            tcg_gen_st_ptr(landing, cpu_env, 8 * LANDING_WORD);
        }
    }
    if (!shape.falls_into_join) {
        tcg_gen_br(join);
    }
    gen_set_label(join);
    tcg_gen_st_i64(tcg_constant_i64(7), cpu_env, 8 * JOIN_WORD);
    tcg_gen_exit_tb(nullptr, 0);
}

struct Block {
    int size;  ///< Of the main line, or the failure.
    TranslationBlock* tb;
};

Block compile(const Shape& shape) {
    Block block{0, code_generator_start_block()};
    EXPECT_NE(block.tb, nullptr);
    generate(shape);
    block.size = code_generator_finish_block(block.tb);
    return block;
}

void expect_runs_right(const Block& block, const Shape& shape) {
    ASSERT_GT(block.size, 0);
    for (const uint64_t first : {0, 5}) {
        SCOPED_TRACE(first);
        uint64_t words[64] = {first};
        EXPECT_EQ(tcg_tb_exec(words, block.tb->host_code), 0u);
        const bool takes = !first || shape.falls_into_taken;
        EXPECT_EQ(words[FALLEN_WORD], first ? 100u : 0u);
        for (unsigned i = 0; i < TAKEN_STORES; i++) {
            EXPECT_EQ(words[TAKEN_WORD + i], takes ? 200u + i : 0u) << "word " << TAKEN_WORD + i;
        }
        EXPECT_EQ(words[AFTER_START_WORD], takes && shape.starts_insn ? 300u : 0u);
        EXPECT_EQ(words[JOIN_WORD], 7u);
    }
}

bool in_cold_code(const Block& block, const uint8_t* address) {
    return address >= block.tb->cold_code && address < block.tb->cold_code + block.tb->cold_size;
}

TEST(CodeGeneratorColdWays, AColdLabelsWayLiesInTheColdCodeAndRunsAsOnTheMainLine) {
    code_generator_init();
    for (const bool falls_into_join : {false, true}) {
        SCOPED_TRACE(falls_into_join ? "falling into the label after it" : "branching to the label after it");
        const Shape hot{false, falls_into_join, false};
        const Shape cold{true, falls_into_join, false};
        const Block main_line = compile(hot);
        const Block off = compile(cold);
        expect_runs_right(main_line, hot);
        expect_runs_right(off, cold);
        // Each store of the way takes at least seven bytes, which leave the main line; a jump into the cold code and
        // one back take their place.
        EXPECT_LE(off.size + int(7 * TAKEN_STORES) - 11, main_line.size);
        EXPECT_GE(off.tb->cold_size, main_line.tb->cold_size + 7 * TAKEN_STORES);
    }
}

TEST(CodeGeneratorColdWays, AColdLabelThatTheMainLineFallsIntoStaysOnIt) {
    code_generator_init();
    const Shape hot{false, false, true};
    const Shape cold{true, false, true};
    const Block main_line = compile(hot);
    const Block fallen = compile(cold);
    expect_runs_right(fallen, cold);
    EXPECT_EQ(fallen.size, main_line.size);
}

TEST(CodeGeneratorColdWays, AnInstructionsStartTakesTheWayBackToTheMainLine) {
    code_generator_init();
    const Shape shape{true, false, false, true};
    const Block block = compile(shape);
    expect_runs_right(block, shape);
    // The first instruction's code ends on the main line, and the second's lies there, where a host address finds it.
    const uint16_t first_end = tcg_ctx->gen_insn_end_off[0];
    EXPECT_LE(first_end, block.size);
    EXPECT_FALSE(in_cold_code(block, block.tb->host_code + first_end));
    EXPECT_GT(tcg_ctx->gen_insn_end_off[1], first_end);
    EXPECT_LE(tcg_ctx->gen_insn_end_off[1], block.size);
}

// The engine chains a call's landing by patching the displacement at its offset from the block's code, which the
// cold code is not part of.
TEST(CodeGeneratorColdWays, TheLandingThatACallHandsOnTakesTheWayBackToTheMainLine) {
    code_generator_init();
    const Shape shape{true, false, false, false, true};
    const Block block = compile(shape);
    expect_runs_right(block, shape);
    const uint32_t offset = block.tb->landing_insn_offset[0];
    ASSERT_GE(offset, 4u);
    ASSERT_LE(offset + sizeof(int32_t), uint32_t(block.size));
    int32_t displacement;
    std::memcpy(&displacement, block.tb->host_code + offset, sizeof displacement);
    uint64_t words[64] = {};
    EXPECT_EQ(tcg_tb_exec(words, block.tb->host_code), 0u);
    EXPECT_EQ(words[LANDING_WORD],
              reinterpret_cast<uintptr_t>(block.tb->host_code + offset + sizeof(int32_t) + displacement));
    // Until the call is chained, what it hands on is a way of its own in the cold code, where its reset leads too,
    // and which names the call to the lookup behind it; the shared way names none.
    const auto* handed = reinterpret_cast<const uint8_t*>(words[LANDING_WORD]);
    EXPECT_TRUE(in_cold_code(block, handed));
    EXPECT_EQ(block.tb->cold_code + block.tb->landing_reset_offset[0], handed);
    EXPECT_EQ(tcg_landing_caller(handed), reinterpret_cast<uintptr_t>(block.tb));
    EXPECT_EQ(tcg_landing_caller(tcg_code_gen_landing_miss), 0u);
    // A return taken there goes on by the way that all returns share.
    const unsigned misses = code_generator_landing_misses();
    EXPECT_EQ(tcg_tb_exec(words, handed), 0u);
    EXPECT_EQ(code_generator_landing_misses(), misses + 1);
}

}  // namespace
}  // namespace zova
