// A call moves the ring of return predictions on by its top's low byte and makes the new top entry, for the return's
// pc and the landing that the call hands on; a return compares its pc with the top entry's where it lies, moves the
// ring back and jumps through the entry's landing, or leaves it as it is where the pc differs. A landing that does
// not take the return goes on by the way that all returns share. The ring wraps at its 256 bytes both ways.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "jit/exec/cpu_state.h"
#include "jit/exec/jump_cache.h"
#include "jit/exec/translation_block.h"
#include "jit/tcg/context.h"
#include "jit/tcg/op.h"
#include "jit/tcg/region.h"
#include "jit/tcg/runtime.h"
#include "tests/unit/support/code_generator.h"

namespace zova {
namespace {

constexpr unsigned PC_WORD = 1, LANDING_WORD = 2, OUT_WORD = 3;
/// What each way of a return leaves in the out word; the shared way leaves none.
constexpr uint64_t LANDED = 2, MISSED = 0, UNPREDICTED = 4;
constexpr auto STEP = int8_t(sizeof(JumpCache::ReturnPrediction));
constexpr unsigned ENTRIES = sizeof(JumpCache::returns) / sizeof(JumpCache::ReturnPrediction);

/// The state that generated code sees: what lies before the architectural state, then a few words of it.
struct State {
    CPUNegativeOffsetState ahead;
    uint64_t words[16];

    uint64_t& top() { return ahead.return_top; }
    JumpCache::ReturnPrediction& entry(unsigned i) { return ahead.jump_cache.returns[i]; }
};
static_assert(offsetof(State, words) == sizeof(CPUNegativeOffsetState));

template <class Generate>
const uint8_t* compile(Generate generate) {
    TranslationBlock* tb = code_generator_start_block();
    EXPECT_NE(tb, nullptr);
    tcg_gen_insn_start(0, 0, 0);
    generate();
    EXPECT_GT(code_generator_finish_block(tb), 0);
    return tb->host_code;
}

void store_out(uint64_t value) { tcg_gen_st_i64(tcg_constant_i64(int64_t(value)), cpu_env, 8 * OUT_WORD); }

/// A call's push, of the pc in the pc word, or of `constant_pc` where it is not zero, and the landing in the landing
/// word.
const uint8_t* push_block(uint64_t constant_pc = 0) {
    return compile([constant_pc] {
        const TCGv_i64 pc = constant_pc ? tcg_constant_i64(int64_t(constant_pc)) : tcg_temp_new_i64();
        if (!constant_pc) {
            tcg_gen_ld_i64(pc, cpu_env, 8 * PC_WORD);
        }
        const TCGv_ptr landing = tcg_temp_new_ptr();
        tcg_gen_ld_ptr(landing, cpu_env, 8 * LANDING_WORD);
        tcg_gen_add_byte(ENV_RETURN_TOP_OFFSET, STEP);
        const TCGv_ptr top = tcg_temp_new_ptr();
        tcg_gen_ld8u_i64(as_i64(top), cpu_env, ENV_RETURN_TOP_OFFSET);
        tcg_gen_predict_return(pc, landing, top);
        tcg_gen_exit_tb(nullptr, 0);
    });
}

/// A return to the pc in the pc word.
const uint8_t* return_block() {
    return compile([] {
        TCGLabel* unpredicted = gen_new_label();
        unpredicted->cold = true;
        const TCGv_i64 pc = tcg_temp_new_i64();
        tcg_gen_ld_i64(pc, cpu_env, 8 * PC_WORD);
        const TCGv_ptr top = tcg_temp_new_ptr();
        tcg_gen_ld8u_i64(as_i64(top), cpu_env, ENV_RETURN_TOP_OFFSET);
        tcg_gen_return_branch(pc, top, unpredicted);
        tcg_gen_add_byte(ENV_RETURN_TOP_OFFSET, int8_t(-STEP));
        tcg_gen_goto_landing(top, 0x1234, 0);
        gen_set_label(unpredicted);
        store_out(UNPREDICTED);
        tcg_gen_exit_tb(nullptr, 0);
    });
}

/// Where a return's landing leads here.
const uint8_t* landing_block() {
    return compile([] {
        store_out(LANDED);
        tcg_gen_exit_tb(nullptr, 0);
    });
}

struct ReturnRing : testing::Test {
    ReturnRing() { code_generator_init(); }

    void run(const uint8_t* code) { EXPECT_EQ(tcg_tb_exec(state->words, code), 0u); }

    std::unique_ptr<State> state = std::make_unique<State>();
};

TEST_F(ReturnRing, ACallMakesTheEntryPastTheTopAndWrapsAtTheRingsEnd) {
    const uint8_t* push = push_block();
    const uint8_t* push_constant = push_block(0x1234);
    state->top() = (ENTRIES - 1) * sizeof(JumpCache::ReturnPrediction);
    state->words[PC_WORD] = 0xffff800012345678;
    state->words[LANDING_WORD] = 0x7f0011223344;
    run(push);
    EXPECT_EQ(state->top(), 0u);
    EXPECT_EQ(state->entry(0).pc, 0xffff800012345678u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(state->entry(0).landing), 0x7f0011223344u);
    EXPECT_EQ(state->entry(ENTRIES - 1).pc, 0u);
    EXPECT_EQ(state->entry(ENTRIES - 1).landing, nullptr);
    run(push_constant);
    EXPECT_EQ(state->top(), sizeof(JumpCache::ReturnPrediction));
    EXPECT_EQ(state->entry(1).pc, 0x1234u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(state->entry(1).landing), 0x7f0011223344u);
    EXPECT_EQ(state->entry(0).pc, 0xffff800012345678u);
}

TEST_F(ReturnRing, AReturnTakesTheTopEntrysLandingOnlyForItsPc) {
    const uint8_t* ret = return_block();
    const uint8_t* landed = landing_block();
    constexpr uint64_t PC = 0x400123450;
    struct Case {
        const char* name;
        unsigned entry;  ///< The top's.
        uint64_t pc;
        bool to_miss;  ///< The entry's landing is the way to the returning block's own.
        uint64_t out;
    };
    const Case cases[] = {
        {"the first entry, wrapping back", 0, PC, false, LANDED},
        {"the last entry", ENTRIES - 1, PC, false, LANDED},
        {"a middle entry", 7, PC, false, LANDED},
        {"another pc", 7, PC + 4, false, UNPREDICTED},
        {"a pc that differs in its high word", 0, PC | uint64_t{1} << 40, false, UNPREDICTED},
        {"a landing that does not take it", 3, PC, true, MISSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state = std::make_unique<State>();
        const uint64_t top = c.entry * sizeof(JumpCache::ReturnPrediction);
        state->top() = top;
        state->entry(c.entry) = {PC, c.to_miss ? tcg_code_gen_landing_miss : landed};
        // The entries around it predict other returns.
        state->entry((c.entry + 1) % ENTRIES) = {c.pc, landed};
        state->entry((c.entry + ENTRIES - 1) % ENTRIES) = {c.pc, landed};
        state->words[PC_WORD] = c.pc;
        const unsigned misses = code_generator_landing_misses();
        run(ret);
        EXPECT_EQ(state->words[OUT_WORD], c.out);
        EXPECT_EQ(code_generator_landing_misses() - misses, c.out == MISSED ? 1u : 0u);
        const uint64_t moved_back =
            (top + sizeof(JumpCache::returns) - sizeof(JumpCache::ReturnPrediction)) % sizeof(JumpCache::returns);
        EXPECT_EQ(state->top(), c.out == UNPREDICTED ? top : moved_back);
    }
}

}  // namespace
}  // namespace zova
