// A forward branch to a label takes a short jump, conditional or not. Where the label lies beyond one, the code
// generator says which labels the short jumps missed, and the block is generated again with long jumps to those; a
// label that the translator marks far takes long jumps from the start.

#include <gtest/gtest.h>

#include <cstdint>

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

constexpr unsigned FALLEN_WORD = 2, TAKEN_WORD = 32;

/// What the block does: where word 0 is zero it goes to `taken` by a conditional branch, past `fallen` stores from
/// word 2 onwards and a direct branch; elsewhere it makes those stores and goes to `end` by the direct branch, past
/// `taken` stores from word 32 onwards. At `end` it stores 1 in word 1.
struct Shape {
    unsigned fallen;
    unsigned taken;
    bool taken_far = false;  ///< The translator marks the conditional branch's label far.
};

/// The ids of the two labels of the last block generated.
struct Labels {
    unsigned taken, end;
};

void stores(unsigned count, unsigned first_word, int64_t first_value) {
    for (unsigned i = 0; i < count; i++) {
        tcg_gen_st_i64(tcg_constant_i64(first_value + i), cpu_env, int32_t(8 * (first_word + i % 28)));
    }
}

Labels generate(const Shape& shape) {
    TCGLabel* taken = gen_new_label();
    TCGLabel* end = gen_new_label();
    taken->far = shape.taken_far;
    const TCGv_i64 word = tcg_temp_new_i64();
    tcg_gen_ld_i64(word, cpu_env, 0);
    tcg_gen_brcondi_i64(TCG_COND_EQ, word, 0, taken);
    stores(shape.fallen, FALLEN_WORD, 100);
    tcg_gen_br(end);
    gen_set_label(taken);
    stores(shape.taken, TAKEN_WORD, 200);
    gen_set_label(end);
    tcg_gen_st_i64(tcg_constant_i64(1), cpu_env, 8);
    tcg_gen_exit_tb(nullptr, 0);
    return {taken->id, end->id};
}

struct Attempt {
    int size;  ///< Of the main line, or the failure.
    TranslationBlock* tb;
    Labels labels;
    TCGLabelIds missed;
};

/// One attempt at the block, as the engine makes it: short jumps where `near_jumps`, but to the labels of `far`.
Attempt compile(const Shape& shape, bool near_jumps, const TCGLabelIds* far = nullptr) {
    TCGContext* s = tcg_ctx;
    Attempt attempt{};
    attempt.tb = code_generator_start_block();
    EXPECT_NE(attempt.tb, nullptr);
    s->near_jumps = near_jumps;
    s->far_labels = far;
    attempt.labels = generate(shape);
    attempt.size = code_generator_finish_block(attempt.tb);
    attempt.missed = s->missed_labels;
    s->near_jumps = true;
    s->far_labels = nullptr;
    return attempt;
}

void expect_runs_right(const Attempt& attempt, const Shape& shape) {
    ASSERT_GT(attempt.size, 0);
    for (const uint64_t first : {0, 5}) {
        State state{};
        state.words[0] = first;
        EXPECT_EQ(tcg_tb_exec(state.words, attempt.tb->host_code), 0u);
        EXPECT_EQ(state.words[1], 1u);
        EXPECT_EQ(state.words[FALLEN_WORD], first && shape.fallen ? 100u : 0u)
            << "with word 0 " << first << ", " << shape.fallen << " and " << shape.taken << " stores";
        EXPECT_EQ(state.words[TAKEN_WORD], !first && shape.taken ? 200u : 0u)
            << "with word 0 " << first << ", " << shape.fallen << " and " << shape.taken << " stores";
    }
}

// A conditional jump takes two bytes in place of six, a direct one two in place of five.
constexpr int CONDITIONAL_SAVED = 4, DIRECT_SAVED = 3;

TEST(CodeGeneratorNearLabels, ForwardBranchesToLabelsTakeShortJumps) {
    code_generator_init();
    const Shape shape{2, 2};
    const Attempt near = compile(shape, true);
    const Attempt far = compile(shape, false);
    EXPECT_EQ(far.size - near.size, CONDITIONAL_SAVED + DIRECT_SAVED);
    expect_runs_right(near, shape);
    expect_runs_right(far, shape);

    // Where the translator expects much code between, the conditional one is long from the start.
    const Shape marked{2, 2, true};
    const Attempt long_one = compile(marked, true);
    EXPECT_EQ(far.size - long_one.size, DIRECT_SAVED);
    expect_runs_right(long_one, marked);
}

// For each kind of jump, the stores between it and its label grow until a short jump no longer reaches: the last
// block that it reaches runs right with it, and the first that it does not names that label alone, and is generated
// again with a long jump to it, and short ones to the other label.
TEST(CodeGeneratorNearLabels, ALabelBeyondAShortJumpIsGivenALongOneInTheNextAttempt) {
    code_generator_init();
    struct Kind {
        const char* name;
        bool conditional;  ///< The stores grow after the conditional branch, or else after the direct one.
        unsigned Labels::*label;
        int saved_by_the_other;

        Shape shape(unsigned stores) const { return conditional ? Shape{stores, 1} : Shape{1, stores}; }
    };
    const Kind kinds[] = {
        {"conditional", true, &Labels::taken, DIRECT_SAVED},
        {"direct", false, &Labels::end, CONDITIONAL_SAVED},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        unsigned n = 1;
        Attempt last_near{};
        for (; n < 40; n++) {
            const Attempt attempt = compile(kind.shape(n), true);
            if (attempt.size == TCG_NEAR_LABEL_FAR) {
                break;
            }
            ASSERT_GT(attempt.size, 0);
            last_near = attempt;
        }
        ASSERT_LT(n, 40u) << "the short jump reached past 40 stores";
        ASSERT_GT(n, 1u);
        expect_runs_right(last_near, kind.shape(n - 1));
        // Both of its jumps were short.
        const int long_size = compile(kind.shape(n - 1), false).size;
        EXPECT_EQ(long_size - last_near.size, CONDITIONAL_SAVED + DIRECT_SAVED);

        const Attempt missed = compile(kind.shape(n), true);
        ASSERT_EQ(missed.size, TCG_NEAR_LABEL_FAR);
        ASSERT_EQ(missed.missed.ids.size(), 1u);
        EXPECT_EQ(missed.missed.ids[0], missed.labels.*kind.label);
        const Attempt again = compile(kind.shape(n), true, &missed.missed);
        const Attempt all_long = compile(kind.shape(n), false);
        EXPECT_EQ(all_long.size - again.size, kind.saved_by_the_other);
        expect_runs_right(again, kind.shape(n));
        expect_runs_right(all_long, kind.shape(n));
    }
}

}  // namespace
}  // namespace zova
