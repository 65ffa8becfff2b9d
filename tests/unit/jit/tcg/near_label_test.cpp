// A branch to a label that the translator expects to be placed soon after it takes a short jump. Where the label
// lies beyond one, the code generator says so, and the block is generated again with long jumps.

#include <gtest/gtest.h>

#include <cstdint>
#include <new>

#include "jit/exec/translation_block.h"
#include "jit/tcg/context.h"
#include "jit/tcg/op.h"
#include "jit/tcg/region.h"
#include "jit/tcg/runtime.h"
#include "tests/unit/support/code_generator.h"

namespace zova {
namespace {

struct State {
    uint64_t below[64];
    uint64_t words[64];
};

/// A block that goes to a near label where word 0 is zero, past `filler` stores of word 2 onwards, and at the label
/// stores 1 in word 1.
void generate(unsigned filler) {
    TCGLabel* label = gen_new_label();
    label->near = true;
    const TCGv_i64 word = tcg_temp_new_i64();
    tcg_gen_ld_i64(word, cpu_env, 0);
    tcg_gen_brcondi_i64(TCG_COND_EQ, word, 0, label);
    for (unsigned i = 0; i < filler; i++) {
        tcg_gen_st_i64(tcg_constant_i64(int64_t(100 + i)), cpu_env, int32_t(8 * (2 + i % 60)));
    }
    gen_set_label(label);
    tcg_gen_st_i64(tcg_constant_i64(1), cpu_env, 8);
    tcg_gen_exit_tb(nullptr, 0);
}

/// The size of the main line that tcg_gen_code() gives, or its failure, with the block in `tb`.
int compile(unsigned filler, bool near_jumps, TranslationBlock** tb) {
    TCGContext* s = tcg_ctx;
    void* space = tcg_tb_alloc(s);
    EXPECT_NE(space, nullptr);
    *tb = new (space) TranslationBlock{.host_code = static_cast<const uint8_t*>(tcg_splitwx_to_rx(s->code_gen_ptr))};
    s->tb_cflags = 0;
    tcg_func_start(s);
    s->near_jumps = near_jumps;
    generate(filler);
    const int size = tcg_gen_code(s, *tb, 0);
    if (size > 0) {
        (*tb)->host_size = size_t(size);
        s->code_gen_ptr = static_cast<uint8_t*>(tcg_splitwx_to_rw((*tb)->host_code)) + size;
    }
    s->near_jumps = true;
    return size;
}

void expect_runs_right(const TranslationBlock* tb, unsigned filler) {
    for (const uint64_t first : {0, 5}) {
        State state{};
        state.words[0] = first;
        EXPECT_EQ(tcg_tb_exec(state.words, tb->host_code), 0u);
        EXPECT_EQ(state.words[1], 1u);
        EXPECT_EQ(state.words[2], first ? 100u : 0u) << "with word 0 " << first << ", " << filler << " stores between";
    }
}

TEST(CodeGeneratorNearLabels, ABranchToANearLabelTakesAShortJump) {
    code_generator_init();
    TranslationBlock* near = nullptr;
    TranslationBlock* far = nullptr;
    const int short_size = compile(2, true, &near);
    const int long_size = compile(2, false, &far);
    ASSERT_GT(short_size, 0);
    ASSERT_GT(long_size, 0);
    // A conditional jump of two bytes in place of six.
    EXPECT_EQ(long_size - short_size, 4);
    expect_runs_right(near, 2);
    expect_runs_right(far, 2);
}

TEST(CodeGeneratorNearLabels, ALabelBeyondAShortJumpAsksForLongJumps) {
    code_generator_init();
    TranslationBlock* tb = nullptr;
    EXPECT_EQ(compile(40, true, &tb), TCG_NEAR_LABEL_FAR);
    ASSERT_GT(compile(40, false, &tb), 0);
    expect_runs_right(tb, 40);
}

}  // namespace
}  // namespace zova
