// A call moves its key's ring of return predictions on by its top byte and makes the new top entry, for the return's
// pc and the landing that the call hands on; a return compares its pc with the top entry of its own key's ring where
// it lies, moves that ring back and jumps through the entry's landing, or leaves it as it is where the pc differs.
// The other rings stay as they are. A landing that does not take the return goes on by the way that all returns
// share. Each ring wraps at its 256 bytes both ways.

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
constexpr unsigned ENTRIES = sizeof(JumpCache::returns[0]) / sizeof(JumpCache::ReturnPrediction);
constexpr unsigned RINGS = JumpCache::RETURN_RINGS;

/// The state that generated code sees: what lies before the architectural state, then a few words of it.
struct State {
    CPUNegativeOffsetState ahead;
    uint64_t words[16];

    uint8_t& top(unsigned ring) { return env_return_top(reinterpret_cast<ARMCPUState*>(words), ring); }
    JumpCache::ReturnPrediction& entry(unsigned ring, unsigned i) { return ahead.jump_cache.returns[ring][i]; }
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

/// A call's push into `ring`, of the pc in the pc word, or of `constant_pc` where it is not zero, and the landing in
/// the landing word.
const uint8_t* push_block(unsigned ring, uint64_t constant_pc = 0) {
    return compile([ring, constant_pc] {
        const TCGv_i64 pc = constant_pc ? tcg_constant_i64(int64_t(constant_pc)) : tcg_temp_new_i64();
        if (!constant_pc) {
            tcg_gen_ld_i64(pc, cpu_env, 8 * PC_WORD);
        }
        const TCGv_ptr landing = tcg_temp_new_ptr();
        tcg_gen_ld_ptr(landing, cpu_env, 8 * LANDING_WORD);
        tcg_gen_add_byte(return_top_offset(ring), STEP);
        const TCGv_ptr top = tcg_temp_new_ptr();
        tcg_gen_ld8u_i64(as_i64(top), cpu_env, return_top_offset(ring));
        tcg_gen_predict_return(pc, landing, top, ring);
        tcg_gen_exit_tb(nullptr, 0);
    });
}

/// A return to the pc in the pc word, through `ring`.
const uint8_t* return_block(unsigned ring) {
    return compile([ring] {
        TCGLabel* unpredicted = gen_new_label();
        unpredicted->cold = true;
        const TCGv_i64 pc = tcg_temp_new_i64();
        tcg_gen_ld_i64(pc, cpu_env, 8 * PC_WORD);
        const TCGv_ptr top = tcg_temp_new_ptr();
        tcg_gen_ld8u_i64(as_i64(top), cpu_env, return_top_offset(ring));
        tcg_gen_return_branch(pc, top, ring, unpredicted);
        tcg_gen_add_byte(return_top_offset(ring), int8_t(-STEP));
        tcg_gen_goto_landing(top, ring);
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
    /// Returns through ring `tested`, from each place of its top, each with the others' tops at the same place.
    void check_returns(unsigned tested);

    std::unique_ptr<State> state = std::make_unique<State>();
};

TEST_F(ReturnRing, ACallMakesTheEntryPastItsRingsTopAndWrapsAtTheRingsEnd) {
    // A ring whose top is within short reach, and one whose top is not.
    constexpr unsigned RING = 2;
    static_assert(RING < JumpCache::NEAR_RETURN_RINGS && RINGS > JumpCache::NEAR_RETURN_RINGS);
    const uint8_t* push = push_block(RING);
    const uint8_t* push_constant = push_block(RING, 0x1234);
    const uint8_t* push_last_ring = push_block(RINGS - 1);
    state->top(RING) = (ENTRIES - 1) * sizeof(JumpCache::ReturnPrediction);
    state->words[PC_WORD] = 0xffff800012345678;
    state->words[LANDING_WORD] = 0x7f0011223344;
    run(push);
    EXPECT_EQ(state->top(RING), 0u);
    EXPECT_EQ(state->entry(RING, 0).pc, 0xffff800012345678u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(state->entry(RING, 0).landing), 0x7f0011223344u);
    EXPECT_EQ(state->entry(RING, ENTRIES - 1).pc, 0u);
    EXPECT_EQ(state->entry(RING, ENTRIES - 1).landing, nullptr);
    run(push_constant);
    EXPECT_EQ(state->top(RING), sizeof(JumpCache::ReturnPrediction));
    EXPECT_EQ(state->entry(RING, 1).pc, 0x1234u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(state->entry(RING, 1).landing), 0x7f0011223344u);
    EXPECT_EQ(state->entry(RING, 0).pc, 0xffff800012345678u);
    run(push_last_ring);
    EXPECT_EQ(state->top(RINGS - 1), sizeof(JumpCache::ReturnPrediction));
    EXPECT_EQ(state->entry(RINGS - 1, 1).pc, 0xffff800012345678u);
    // The other rings, and their tops, are as they were.
    for (unsigned ring = 0; ring < RINGS; ring++) {
        if (ring != RING && ring != RINGS - 1) {
            SCOPED_TRACE(ring);
            EXPECT_EQ(state->top(ring), 0u);
            for (unsigned i = 0; i < ENTRIES; i++) {
                EXPECT_EQ(state->entry(ring, i).pc, 0u);
            }
        }
    }
    EXPECT_EQ(state->entry(RING, 2).pc, 0u);
}

TEST_F(ReturnRing, AReturnTakesTheTopEntrysLandingOfItsOwnRingOnlyForItsPc) {
    for (const unsigned ring : {5u, RINGS - 2}) {
        SCOPED_TRACE(ring);
        check_returns(ring);
    }
}

void ReturnRing::check_returns(unsigned tested) {
    const uint8_t* ret = return_block(tested);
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
        const auto top = uint8_t(c.entry * sizeof(JumpCache::ReturnPrediction));
        state->top(tested) = top;
        state->entry(tested, c.entry) = {PC, c.to_miss ? tcg_code_gen_landing_miss : landed};
        // The entries around it predict other returns, and so do the other rings' tops, at the same place.
        state->entry(tested, (c.entry + 1) % ENTRIES) = {c.pc, landed};
        state->entry(tested, (c.entry + ENTRIES - 1) % ENTRIES) = {c.pc, landed};
        for (unsigned ring = 0; ring < RINGS; ring++) {
            if (ring != tested) {
                state->top(ring) = top;
                state->entry(ring, c.entry) = {c.pc, landed};
            }
        }
        state->words[PC_WORD] = c.pc;
        const unsigned misses = code_generator_landing_misses();
        run(ret);
        EXPECT_EQ(state->words[OUT_WORD], c.out);
        EXPECT_EQ(code_generator_landing_misses() - misses, c.out == MISSED ? 1u : 0u);
        const auto moved_back = uint8_t(top - sizeof(JumpCache::ReturnPrediction));
        EXPECT_EQ(state->top(tested), c.out == UNPREDICTED ? top : moved_back);
        for (unsigned ring = 0; ring < RINGS; ring++) {
            if (ring != tested) {
                EXPECT_EQ(state->top(ring), top);
            }
        }
    }
}

}  // namespace
}  // namespace zova
