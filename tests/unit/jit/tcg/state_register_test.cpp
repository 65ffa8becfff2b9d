// Generated code holds the CPU state's address with a bias: loads and stores at any offset from it reach the state's
// own bytes, and whatever takes its value (a copy, a helper's argument, a pointer into the state) gets the address
// itself. It also holds the mask of a page's number in a register of its own, which no value is given.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "jit/exec/cpu_state.h"
#include "jit/exec/translation_block.h"
#include "jit/tcg/context.h"
#include "jit/tcg/helper.h"
#include "jit/tcg/op.h"
#include "jit/tcg/op_names.h"
#include "jit/tcg/region.h"
#include "jit/tcg/runtime.h"
#include "tests/unit/support/code_generator.h"

namespace zova {
namespace {

/// What the blocks below take for a CPU state: `words` is where cpu_env points, with room below it.
struct State {
    uint64_t below[64];
    uint64_t words[1024];
};

/// Of the words, as offsets from cpu_env: each side of both ends of the one-byte displacements, and far from them.
constexpr int32_t OFFSETS[] = {-8 * 64,
                               ENV_NEAR_START - 8,
                               ENV_NEAR_START,
                               0,
                               ENV_REG_BIAS,
                               ENV_REG_BIAS + INT8_MAX - 7,
                               ENV_REG_BIAS + INT8_MAX + 1,
                               8 * 1000};

uint64_t* word_at(State& state, int32_t offset) { return state.words + offset / 8; }

const void* seen[9];

void note_pointers(void* a, void* b, void* c, void* d, void* e, void* f, void* g, void* h, void* i) {
    const void* pointers[] = {a, b, c, d, e, f, g, h, i};
    std::copy(std::begin(pointers), std::end(pointers), std::begin(seen));
}

/// Compiles what `body` generates, as a block that ends by returning to the caller.
template <class Body>
TranslationBlock* compile(Body body) {
    TranslationBlock* tb = code_generator_start_block();
    EXPECT_NE(tb, nullptr);
    body();
    tcg_gen_exit_tb(nullptr, 0);
    EXPECT_GT(code_generator_finish_block(tb), 0);
    return tb;
}

void run(const TranslationBlock* tb, State& state) { EXPECT_EQ(tcg_tb_exec(state.words, tb->host_code), 0u); }

TEST(CodeGeneratorStateRegister, LoadsAndStoresReachTheStateAtEveryDisplacement) {
    code_generator_init();
    // Each word, once all are loaded, goes to the next offset's place, plus one.
    const TranslationBlock* tb = compile([] {
        TCGv_i64 values[std::size(OFFSETS)];
        for (size_t i = 0; i < std::size(OFFSETS); i++) {
            values[i] = tcg_temp_new_i64();
            tcg_gen_ld_i64(values[i], cpu_env, OFFSETS[i]);
        }
        for (size_t i = 0; i + 1 < std::size(OFFSETS); i++) {
            tcg_gen_addi_i64(values[i], values[i], 1);
            tcg_gen_st_i64(values[i], cpu_env, OFFSETS[i + 1]);
        }
    });
    State state{};
    for (size_t i = 0; i < std::size(OFFSETS); i++) {
        *word_at(state, OFFSETS[i]) = 100 * (i + 1);
    }
    run(tb, state);
    for (size_t i = 0; i + 1 < std::size(OFFSETS); i++) {
        EXPECT_EQ(*word_at(state, OFFSETS[i + 1]), 100 * (i + 1) + 1) << "at offset " << OFFSETS[i + 1];
    }
}

TEST(CodeGeneratorStateRegister, ItsValueIsTheStateItself) {
    code_generator_init();
    constexpr auto note = tcg_helper<note_pointers, TCG_CALL_NO_READ_GLOBALS>;
    const TranslationBlock* tb = compile([note] {
        // A copy that the loop's label keeps in the frame, stored through after the label.
        const TCGv_ptr copy = tcg_temp_new_ptr();
        tcg_gen_mov_i64(as_i64(copy), as_i64(cpu_env));
        const TCGv_i64 count = tcg_temp_new_i64();
        tcg_gen_movi_i64(count, 0);
        TCGLabel* loop = gen_new_label();
        gen_set_label(loop);
        tcg_gen_st_i64(count, copy, 8);
        tcg_gen_addi_ptr(copy, copy, 8);
        tcg_gen_addi_i64(count, count, 1);
        tcg_gen_brcond_i64(TCG_COND_NE, count, tcg_constant_i64(3), loop);
        // The state as a helper's argument, in registers and on the stack, and pointers into it.
        const TCGv_ptr inside = tcg_temp_new_ptr(), below = tcg_temp_new_ptr();
        tcg_gen_addi_ptr(inside, cpu_env, 4000);
        tcg_gen_addi_ptr(below, cpu_env, ENV_ICOUNT_DECR_OFFSET);
        // A word at an offset from the state that a register holds, which the state's word 10 gives.
        const TCGv_i64 offset = tcg_temp_new_i64();
        tcg_gen_ld_i64(offset, cpu_env, 8 * 10);
        const TCGv_ptr at = tcg_temp_new_ptr();
        tcg_gen_add_ptr(at, cpu_env, as_ptr(offset));
        tcg_gen_st_i64(tcg_constant_i64(7), at, 8);
        const TCGv_ptr moved = tcg_temp_new_ptr();
        tcg_gen_mov_i64(as_i64(moved), as_i64(cpu_env));
        note(cpu_env, inside, below, moved, cpu_env, cpu_env, inside, cpu_env, below);
    });
    State state{};
    state.words[10] = 48;
    run(tb, state);
    EXPECT_EQ(state.words[1], 0u);
    EXPECT_EQ(state.words[2], 1u);
    EXPECT_EQ(state.words[3], 2u);
    EXPECT_EQ(state.words[7], 7u);
    const auto* env = reinterpret_cast<const uint8_t*>(state.words);
    const void* expected[] = {env,        env + 4000, env + ENV_ICOUNT_DECR_OFFSET, env, env, env,
                              env + 4000, env,        env + ENV_ICOUNT_DECR_OFFSET};
    for (size_t i = 0; i < std::size(expected); i++) {
        EXPECT_EQ(seen[i], expected[i]) << "argument " << i;
    }
}

uint64_t scramble(uint64_t value) { return value * 0x9e3779b97f4a7c15 + 1; }

TEST(CodeGeneratorPageMaskRegister, AndsWithAPageMaskHoldWhileEveryOtherRegisterHoldsAValue) {
    code_generator_init();
    constexpr auto call = tcg_helper<scramble, TCG_CALL_NO_READ_GLOBALS>;
    constexpr int64_t PAGE_MASK = -4096;
    constexpr size_t LIVE = 16;  // More than the registers, so that every one that may hold a value holds one.
    const TranslationBlock* tb = compile([call] {
        TCGv_i64 values[LIVE];
        for (size_t i = 0; i < LIVE; i++) {
            values[i] = tcg_temp_new_i64();
            tcg_gen_ld_i64(values[i], cpu_env, 8 * int32_t(i));
        }
        // A call on the way, which may change the registers that calls do not keep.
        const TCGv_i64 called = tcg_temp_new_i64();
        call(called, values[0]);
        tcg_gen_st_i64(called, cpu_env, 8 * 100);

        const TCGv_i64 masked = tcg_temp_new_i64();
        tcg_gen_andi_i64(masked, values[1], PAGE_MASK);
        tcg_gen_st_i64(masked, cpu_env, 8 * 101);
        tcg_gen_andc_i64(masked, values[2], tcg_constant_i64(~PAGE_MASK));
        tcg_gen_st_i64(masked, cpu_env, 8 * 102);
        tcg_gen_andi_i64(masked, values[3], uint32_t(PAGE_MASK));
        tcg_gen_st_i64(masked, cpu_env, 8 * 103);
        const TCGv_i32 word = tcg_temp_new_i32();
        tcg_gen_extrl_i64_i32(word, values[4]);
        tcg_gen_andi_i32(word, word, int32_t(PAGE_MASK));
        tcg_gen_st_i32(word, cpu_env, 8 * 104);
        for (size_t i = 0; i < LIVE; i++) {
            tcg_gen_addi_i64(values[i], values[i], 1);
            tcg_gen_st_i64(values[i], cpu_env, 8 * int32_t(200 + i));
        }
    });
    State state{};
    for (size_t i = 0; i < LIVE; i++) {
        state.words[i] = scramble(i + 7);
    }
    run(tb, state);
    EXPECT_EQ(state.words[100], scramble(state.words[0]));
    EXPECT_EQ(state.words[101], state.words[1] & PAGE_MASK);
    EXPECT_EQ(state.words[102], state.words[2] & PAGE_MASK);
    EXPECT_EQ(state.words[103], state.words[3] & uint32_t(PAGE_MASK));
    EXPECT_EQ(uint32_t(state.words[104]), uint32_t(state.words[4]) & uint32_t(PAGE_MASK));
    for (size_t i = 0; i < LIVE; i++) {
        EXPECT_EQ(state.words[200 + i], state.words[i] + 1) << "value " << i;
    }
}

}  // namespace
}  // namespace zova
