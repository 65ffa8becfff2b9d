// A value that an ld op loads for the next op alone, a branch's comparison, an arithmetic op's second operand or a
// jump's target, is read where it lies by that op, with no load of its own; one that is read again keeps its load.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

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
constexpr unsigned FIRST = 1, SECOND = 2, RESULT = 3, COPY = 4;
constexpr uint64_t TAKEN = 11, NOT_TAKEN = 22;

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

/// The instructions of the main line that name word `word` of the state with opcode `opcode` and its register
/// operand in ModRM.reg: a one-byte displacement from the state register, with REX.W where `wide`.
unsigned count_with_word(const Block& block, uint8_t opcode, unsigned word, bool wide) {
    const int8_t displacement = int8_t(int32_t(8 * word) - ENV_REG_BIAS);
    const uint8_t* code = block.tb->host_code;
    unsigned count = 0;
    for (int i = 0; i + 2 < block.size; i++) {
        const bool rex_w = i > 0 && (code[i - 1] & 0xf8) == 0x48;
        if (code[i] == opcode && (code[i + 1] & 0xc7) == 0x45 && int8_t(code[i + 2]) == displacement && rex_w == wide) {
            count++;
        }
    }
    return count;
}

constexpr uint8_t OPC_LOAD = 0x8b, OPC_CMP = 0x3b;

uint64_t run(const Block& block, uint64_t first, uint64_t second) {
    uint64_t words[16] = {};
    words[FIRST] = first;
    words[SECOND] = second;
    EXPECT_EQ(tcg_tb_exec(words, block.tb->host_code), 0u);
    return words[RESULT];
}

/// Loads both words, the one named by `last` last, and stores TAKEN or NOT_TAKEN in RESULT by `cond` of the first
/// and the second; with `again`, stores the last loaded value in COPY on both ways as well.
Block branch_block(TCGType type, TCGCond cond, unsigned last, bool again) {
    return compile([=] {
        TCGLabel* taken = gen_new_label();
        TCGLabel* join = gen_new_label();
        const unsigned earlier = last == FIRST ? SECOND : FIRST;
        if (type == TCG_TYPE_I64) {
            const TCGv_i64 values[2] = {tcg_temp_new_i64(), tcg_temp_new_i64()};
            tcg_gen_ld_i64(values[earlier - FIRST], cpu_env, int32_t(8 * earlier));
            tcg_gen_ld_i64(values[last - FIRST], cpu_env, int32_t(8 * last));
            tcg_gen_brcond_i64(cond, values[0], values[1], taken);
            tcg_gen_st_i64(tcg_constant_i64(NOT_TAKEN), cpu_env, 8 * RESULT);
            tcg_gen_br(join);
            gen_set_label(taken);
            tcg_gen_st_i64(tcg_constant_i64(TAKEN), cpu_env, 8 * RESULT);
            gen_set_label(join);
            if (again) {
                tcg_gen_st_i64(values[last - FIRST], cpu_env, 8 * COPY);
            }
        } else {
            const TCGv_i32 values[2] = {tcg_temp_new_i32(), tcg_temp_new_i32()};
            tcg_gen_ld_i32(values[earlier - FIRST], cpu_env, int32_t(8 * earlier));
            tcg_gen_ld_i32(values[last - FIRST], cpu_env, int32_t(8 * last));
            tcg_gen_brcond_i32(cond, values[0], values[1], taken);
            tcg_gen_st_i64(tcg_constant_i64(NOT_TAKEN), cpu_env, 8 * RESULT);
            tcg_gen_br(join);
            gen_set_label(taken);
            tcg_gen_st_i64(tcg_constant_i64(TAKEN), cpu_env, 8 * RESULT);
            gen_set_label(join);
            if (again) {
                tcg_gen_st_i32(values[last - FIRST], cpu_env, 8 * COPY);
            }
        }
    });
}

constexpr uint64_t PAIRS[][2] = {
    {1, 2}, {2, 1}, {5, 5}, {~uint64_t{0}, 1}, {1, ~uint64_t{0}}, {0x1'0000'0001, 2}, {0x8000'0000, 0x7fff'ffff}};

TEST(CodeGeneratorLoadsInPlace, ABranchComparesTheValueLoadedForItAloneWhereItLies) {
    code_generator_init();
    for (const TCGType type : {TCG_TYPE_I64, TCG_TYPE_I32}) {
        for (const unsigned last : {SECOND, FIRST}) {
            for (const TCGCond cond : COMPARISONS) {
                SCOPED_TRACE(testing::Message() << "type " << int(type) << ", condition " << int(cond)
                                                << (last == FIRST ? ", the first loaded last" : ", the second last"));
                const Block block = branch_block(type, cond, last, false);
                const bool wide = type == TCG_TYPE_I64;
                EXPECT_EQ(count_with_word(block, OPC_LOAD, last, wide), 0u);
                EXPECT_EQ(count_with_word(block, OPC_CMP, last, wide), 1u);
                EXPECT_EQ(count_with_word(block, OPC_LOAD, last == FIRST ? SECOND : FIRST, wide), 1u);
                for (const auto& pair : PAIRS) {
                    SCOPED_TRACE(testing::Message() << std::hex << pair[0] << " and " << pair[1]);
                    EXPECT_EQ(run(block, pair[0], pair[1]), holds(cond, type, pair[0], pair[1]) ? TAKEN : NOT_TAKEN);
                }
            }
        }
    }
}

TEST(CodeGeneratorLoadsInPlace, AValueReadAgainAfterTheBranchKeepsItsLoad) {
    code_generator_init();
    const Block block = branch_block(TCG_TYPE_I64, TCG_COND_LTU, SECOND, true);
    EXPECT_EQ(count_with_word(block, OPC_LOAD, SECOND, true), 1u);
    EXPECT_EQ(count_with_word(block, OPC_CMP, SECOND, true), 0u);
    for (const auto& pair : PAIRS) {
        uint64_t words[16] = {};
        words[FIRST] = pair[0];
        words[SECOND] = pair[1];
        EXPECT_EQ(tcg_tb_exec(words, block.tb->host_code), 0u);
        EXPECT_EQ(words[RESULT], pair[0] < pair[1] ? TAKEN : NOT_TAKEN);
        EXPECT_EQ(words[COPY], pair[1]);
    }
}

TEST(CodeGeneratorLoadsInPlace, ArithmeticReadsALoadedSecondOperandWhereItLies) {
    code_generator_init();
    struct Case {
        const char* name;
        void (*gen)(TCGv_i64, TCGv_i64, TCGv_i64);
        uint8_t opcode;
        uint64_t (*expected)(uint64_t, uint64_t);
    };
    const Case cases[] = {
        {"xor", tcg_gen_xor_i64, 0x33, [](uint64_t a, uint64_t b) { return a ^ b; }},
        {"or", tcg_gen_or_i64, 0x0b, [](uint64_t a, uint64_t b) { return a | b; }},
        {"and", tcg_gen_and_i64, 0x23, [](uint64_t a, uint64_t b) { return a & b; }},
        {"sub", tcg_gen_sub_i64, 0x2b, [](uint64_t a, uint64_t b) { return a - b; }},
        {"add", tcg_gen_add_i64, 0x03, [](uint64_t a, uint64_t b) { return a + b; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Block block = compile([&c] {
            const TCGv_i64 a = tcg_temp_new_i64(), b = tcg_temp_new_i64();
            tcg_gen_ld_i64(a, cpu_env, 8 * FIRST);
            tcg_gen_ld_i64(b, cpu_env, 8 * SECOND);
            c.gen(a, a, b);
            tcg_gen_st_i64(a, cpu_env, 8 * RESULT);
        });
        EXPECT_EQ(count_with_word(block, OPC_LOAD, SECOND, true), 0u);
        EXPECT_EQ(count_with_word(block, c.opcode, SECOND, true), 1u);
        for (const auto& pair : PAIRS) {
            EXPECT_EQ(run(block, pair[0], pair[1]), c.expected(pair[0], pair[1]));
        }
    }
}

/// The sum's test of zero after an addition that read its operand in place, at both widths: the branch on it takes
/// the flags that the addition left, which must be those of its result.
TEST(CodeGeneratorLoadsInPlace, ABranchOnTheResultOfAFoldedAdditionTestsThatResult) {
    code_generator_init();
    for (const TCGType type : {TCG_TYPE_I64, TCG_TYPE_I32}) {
        SCOPED_TRACE(testing::Message() << "type " << int(type));
        const bool wide = type == TCG_TYPE_I64;
        const Block block = compile([wide] {
            TCGLabel* zero = gen_new_label();
            TCGLabel* join = gen_new_label();
            if (wide) {
                const TCGv_i64 a = tcg_temp_new_i64(), b = tcg_temp_new_i64();
                tcg_gen_ld_i64(a, cpu_env, 8 * FIRST);
                tcg_gen_ld_i64(b, cpu_env, 8 * SECOND);
                tcg_gen_add_i64(a, a, b);
                tcg_gen_brcondi_i64(TCG_COND_EQ, a, 0, zero);
            } else {
                const TCGv_i32 a = tcg_temp_new_i32(), b = tcg_temp_new_i32();
                tcg_gen_ld_i32(a, cpu_env, 8 * FIRST);
                tcg_gen_ld_i32(b, cpu_env, 8 * SECOND);
                tcg_gen_add_i32(a, a, b);
                tcg_gen_brcondi_i32(TCG_COND_EQ, a, 0, zero);
            }
            tcg_gen_st_i64(tcg_constant_i64(NOT_TAKEN), cpu_env, 8 * RESULT);
            tcg_gen_br(join);
            gen_set_label(zero);
            tcg_gen_st_i64(tcg_constant_i64(TAKEN), cpu_env, 8 * RESULT);
            gen_set_label(join);
        });
        EXPECT_EQ(count_with_word(block, OPC_LOAD, SECOND, wide), 0u);
        const uint64_t cases[][2] = {{1, ~uint64_t{0}}, {1, 2}, {0, 0}, {0x1'0000'0000, 0}, {0xffff'ffff, 1}};
        for (const auto& pair : cases) {
            const uint64_t sum = pair[0] + pair[1];
            const bool is_zero = wide ? sum == 0 : uint32_t(sum) == 0;
            EXPECT_EQ(run(block, pair[0], pair[1]), is_zero ? TAKEN : NOT_TAKEN) << pair[0] << " + " << pair[1];
        }
    }
}

/// A load through a pointer that the addition after it then updates: the operand read in place is at the address
/// that the pointer held before the addition, whether or not the pointer is read again after it.
TEST(CodeGeneratorLoadsInPlace, AnOperandReadInPlaceThroughTheOpsOwnOutputIsReadBeforeItIsWritten) {
    code_generator_init();
    for (const bool pointer_again : {false, true}) {
        SCOPED_TRACE(pointer_again ? "the pointer read again" : "the pointer read no more");
        const Block block = compile([pointer_again] {
            const TCGv_i64 p = tcg_temp_new_i64(), b = tcg_temp_new_i64();
            tcg_gen_ld_i64(p, cpu_env, 8 * FIRST);
            tcg_gen_ld_i64(b, as_ptr(p), 8 * SECOND);
            tcg_gen_add_i64(p, p, b);
            tcg_gen_st_i64(p, cpu_env, 8 * RESULT);
            if (pointer_again) {
                tcg_gen_st_i64(p, cpu_env, 8 * COPY);
            }
        });
        uint64_t words[16] = {}, other[16] = {};
        const auto base = reinterpret_cast<uintptr_t>(other);
        words[FIRST] = base;
        words[SECOND] = 0x55;
        other[SECOND] = 0x1234;
        EXPECT_EQ(tcg_tb_exec(words, block.tb->host_code), 0u);
        EXPECT_EQ(words[RESULT], base + 0x1234);
        EXPECT_EQ(words[COPY], pointer_again ? base + 0x1234 : 0u);
    }
}

/// The instructions of the main line with opcode `opcode` whose ModRM names an address relative to the instruction
/// and, as its reg field, `reg` where that is given.
unsigned count_relative(const Block& block, uint8_t opcode, int reg = -1) {
    const uint8_t* code = block.tb->host_code;
    unsigned count = 0;
    for (int i = 0; i + 5 < block.size; i++) {
        if (code[i] == opcode && (code[i + 1] & 0xc7) == 0x05 && (reg < 0 || (code[i + 1] >> 3 & 7) == reg)) {
            count++;
        }
    }
    return count;
}

/// Words of a block's own record, which lies near its code, as a predicted jump reads them: its prediction compared
/// where it lies, and the code of its second prediction jumped to through the word that holds it.
TEST(CodeGeneratorLoadsInPlace, TheWordsOfABlocksRecordAreComparedAndJumpedThroughWhereTheyLie) {
    code_generator_init();
    const Block taken = compile([] { tcg_gen_st_i64(tcg_constant_i64(TAKEN), cpu_env, 8 * RESULT); });
    for (const bool pc_first : {true, false}) {
        SCOPED_TRACE(pc_first ? "the state's word first" : "the record's word first");
        Block block{0, code_generator_start_block()};
        ASSERT_NE(block.tb, nullptr);
        TranslationBlock* const tb = block.tb;
        TCGLabel* through = gen_new_label();
        const TCGv_i64 pc = tcg_temp_new_i64(), word = tcg_temp_new_i64();
        tcg_gen_ld_i64(pc, cpu_env, 8 * FIRST);
        tcg_gen_ld_i64(word, tcg_constant_ptr(&tb->second_pc), 0);
        tcg_gen_brcond_i64(TCG_COND_EQ, pc_first ? pc : word, pc_first ? word : pc, through);
        tcg_gen_st_i64(tcg_constant_i64(NOT_TAKEN), cpu_env, 8 * RESULT);
        tcg_gen_exit_tb(nullptr, 0);
        gen_set_label(through);
        const TCGv_ptr code = tcg_temp_new_ptr();
        tcg_gen_ld_ptr(code, tcg_constant_ptr(&tb->second_code), 0);
        tcg_gen_goto_ptr(code);
        block.size = code_generator_finish_block(tb);
        ASSERT_GT(block.size, 0);
        constexpr uint8_t OPC_INDIRECT = 0xff, EXT_JMP = 4;
        EXPECT_EQ(count_relative(block, OPC_LOAD), 0u);
        EXPECT_EQ(count_relative(block, OPC_CMP), 1u);
        EXPECT_EQ(count_relative(block, OPC_INDIRECT, EXT_JMP), 1u);

        tb->second_pc = 0x4000'1234'5678;
        tb->second_code = taken.tb->host_code;
        EXPECT_EQ(run(block, 0x4000'1234'5678, 0), TAKEN);
        EXPECT_EQ(run(block, 0x4000'1234'5679, 0), NOT_TAKEN);
        EXPECT_EQ(run(block, 0x1234'5678, 0), NOT_TAKEN);
    }
}

}  // namespace
}  // namespace zova
