// A selection of all ones or zero by a condition (CSETM and the like) is a mask made from the comparison's flags:
// where the condition is a borrow, or equality with zero, a subtraction with borrow of a register from itself, with
// no constant in a register and no conditional move.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <utility>

#include "jit/exec/cpu_state.h"
#include "jit/exec/translation_block.h"
#include "jit/tcg/context.h"
#include "jit/tcg/op.h"
#include "jit/tcg/region.h"
#include "jit/tcg/runtime.h"
#include "tests/unit/jit/tcg/comparisons.h"
#include "tests/unit/support/code_generator.h"

namespace zova {
namespace {

// Words of the state that the blocks below read and write, by their index from cpu_env.
constexpr unsigned FIRST = 1, SECOND = 2, RESULT = 3;

struct Block {
    int size;  ///< Of the main line.
    TranslationBlock* tb;
};

Block compile(const std::function<void()>& body) {
    Block block{0, code_generator_start_block()};
    EXPECT_NE(block.tb, nullptr);
    body();
    tcg_gen_exit_tb(nullptr, 0);
    block.size = code_generator_finish_block(block.tb);
    EXPECT_GT(block.size, 0);
    return block;
}

/// How many instructions of the main line are conditional moves, and how many a subtraction with borrow of a
/// register from itself. The blocks are short and their displacements small, so that no other byte matches.
struct Shape {
    unsigned cmovs = 0, self_borrows = 0;
};

Shape shape_of(const Block& block) {
    const uint8_t* code = block.tb->host_code;
    Shape shape;
    for (int i = 0; i + 1 < block.size; i++) {
        if (code[i] == 0x0f && (code[i + 1] & 0xf0) == 0x40) {
            shape.cmovs++;
        }
        // SBB r, r/m with both the same register (ModRM mod 3, reg == rm), and REX.R equal to REX.B where present.
        const uint8_t modrm = code[i + 1];
        const bool rex = i > 0 && (code[i - 1] & 0xf0) == 0x40;
        const bool same_high = !rex || ((code[i - 1] >> 2) & 1) == (code[i - 1] & 1);
        if (code[i] == 0x1b && (modrm & 0xc0) == 0xc0 && ((modrm >> 3) & 7) == (modrm & 7) && same_high) {
            shape.self_borrows++;
        }
    }
    return shape;
}

uint64_t run(const Block& block, uint64_t first, uint64_t second) {
    uint64_t words[16] = {};
    words[FIRST] = first;
    words[SECOND] = second;
    EXPECT_EQ(tcg_tb_exec(words, block.tb->host_code), 0u);
    return words[RESULT];
}

/// RESULT = cond(FIRST, SECOND, or zero with `with_zero`) ? if_true : if_false, at the type's width, zero-extended.
Block select_block(TCGType type, TCGCond cond, bool with_zero, int64_t if_true, int64_t if_false) {
    return compile([=] {
        if (type == TCG_TYPE_I64) {
            const TCGv_i64 a = tcg_temp_new_i64(), b = tcg_temp_new_i64(), d = tcg_temp_new_i64();
            tcg_gen_ld_i64(a, cpu_env, 8 * FIRST);
            tcg_gen_ld_i64(b, cpu_env, 8 * SECOND);
            tcg_gen_movcond_i64(cond, d, a, with_zero ? tcg_constant_i64(0) : b, tcg_constant_i64(if_true),
                                tcg_constant_i64(if_false));
            tcg_gen_st_i64(d, cpu_env, 8 * RESULT);
        } else {
            const TCGv_i32 a = tcg_temp_new_i32(), b = tcg_temp_new_i32(), d = tcg_temp_new_i32();
            const TCGv_i64 wide = tcg_temp_new_i64();
            tcg_gen_ld_i32(a, cpu_env, 8 * FIRST);
            tcg_gen_ld_i32(b, cpu_env, 8 * SECOND);
            tcg_gen_movcond_i32(cond, d, a, with_zero ? tcg_constant_i32(0) : b, tcg_constant_i32(int32_t(if_true)),
                                tcg_constant_i32(int32_t(if_false)));
            tcg_gen_extu_i32_i64(wide, d);
            tcg_gen_st_i64(wide, cpu_env, 8 * RESULT);
        }
    });
}

constexpr uint64_t PAIRS[][2] = {{0, 0},
                                 {0, 1},
                                 {1, 0},
                                 {1, 2},
                                 {2, 1},
                                 {5, 5},
                                 {~uint64_t{0}, 1},
                                 {1, ~uint64_t{0}},
                                 {0x1'0000'0000, 0},
                                 {0x1'0000'0001, 2},
                                 {0x8000'0000, 0x7fff'ffff},
                                 {0x8000'0000'0000'0000, 0}};

void expect_results(const Block& block, TCGType type, TCGCond cond, bool with_zero, uint64_t if_true,
                    uint64_t if_false) {
    const uint64_t width = type == TCG_TYPE_I32 ? 0xffff'ffff : ~uint64_t{0};
    for (const auto& pair : PAIRS) {
        SCOPED_TRACE(testing::Message() << std::hex << pair[0] << " and " << pair[1]);
        const bool taken = holds(cond, type, pair[0], with_zero ? 0 : pair[1]);
        EXPECT_EQ(run(block, pair[0], pair[1]), (taken ? if_true : if_false) & width);
    }
}

bool is_borrow(TCGCond cond, bool with_zero) {
    switch (cond) {
    case TCG_COND_EQ:
    case TCG_COND_NE: return with_zero;
    case TCG_COND_LTU:
    case TCG_COND_GEU:
    case TCG_COND_LEU:
    case TCG_COND_GTU: return !with_zero;
    default: return false;
    }
}

TEST(CodeGeneratorConditionMasks, AMaskOfAConditionTakesNoConditionalMove) {
    code_generator_init();
    for (const TCGType type : {TCG_TYPE_I64, TCG_TYPE_I32}) {
        for (const bool with_zero : {false, true}) {
            for (const TCGCond cond : COMPARISONS) {
                // Either way round: the mask where the condition holds, or where it fails.
                for (const bool ones_first : {true, false}) {
                    SCOPED_TRACE(testing::Message()
                                 << "type " << int(type) << ", condition " << int(cond)
                                 << (with_zero ? " with zero" : "")
                                 << (ones_first ? ", ones where it holds" : ", zero where it holds"));
                    const int64_t if_true = ones_first ? -1 : 0, if_false = ones_first ? 0 : -1;
                    const Block block = select_block(type, cond, with_zero, if_true, if_false);
                    const Shape shape = shape_of(block);
                    EXPECT_EQ(shape.cmovs, 0u);
                    const bool borrow = is_borrow(ones_first ? cond : tcg_invert_cond(cond), with_zero);
                    EXPECT_EQ(shape.self_borrows, borrow ? 1u : 0u);
                    expect_results(block, type, cond, with_zero, uint64_t(if_true), uint64_t(if_false));
                }
            }
        }
    }
}

TEST(CodeGeneratorConditionMasks, OtherConstantsKeepTheConditionalMove) {
    code_generator_init();
    for (const TCGType type : {TCG_TYPE_I64, TCG_TYPE_I32}) {
        for (const auto& [if_true, if_false] : {std::pair<int64_t, int64_t>{-1, 5}, {7, 0}, {-2, 0}}) {
            SCOPED_TRACE(testing::Message() << "type " << int(type) << ", " << if_true << " or " << if_false);
            const Block block = select_block(type, TCG_COND_NE, true, if_true, if_false);
            EXPECT_EQ(shape_of(block).cmovs, 1u);
            expect_results(block, type, TCG_COND_NE, true, uint64_t(if_true), uint64_t(if_false));
        }
    }
}

}  // namespace
}  // namespace zova
