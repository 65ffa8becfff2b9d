// A direct jump's displacement, which chaining patches while other threads may run the code, lies within one aligned
// span wherever the jump falls, 4-byte aligned or not; patching it leaves every other byte of the block as it was, and
// the jump leads where it was last pointed.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "jit/exec/tb_table.h"
#include "jit/exec/translation_block.h"
#include "jit/tcg/context.h"
#include "jit/tcg/op.h"
#include "jit/tcg/region.h"
#include "jit/tcg/runtime.h"
#include "tests/unit/support/code_generator.h"

namespace zova {
namespace {

constexpr uintptr_t OWN_EXIT = 0, CHAINED_EXIT = 1;

TranslationBlock* start_block() {
    TranslationBlock* tb = code_generator_start_block();
    EXPECT_NE(tb, nullptr);
    return tb;
}

void finish_block(TranslationBlock* tb) { ASSERT_GT(code_generator_finish_block(tb), 0); }

std::vector<uint8_t> main_line(const TranslationBlock* tb) {
    const auto* code = static_cast<const uint8_t*>(tcg_splitwx_to_rw(tb->host_code));
    return {code, code + tb->host_size};
}

TEST(ChainedJumps, EachDisplacementLiesInOneSpanAndIsPatchedAloneWhereverTheJumpFalls) {
    code_generator_init();
    TranslationBlock* target = start_block();
    tcg_gen_exit_tb(target, CHAINED_EXIT);
    finish_block(target);

    std::set<unsigned> places;
    // Stores of seven bytes each before the jump move it through every place in a span.
    for (unsigned stores = 0; stores < 2 * TB_PATCH_SPAN; stores++) {
        SCOPED_TRACE(stores);
        TranslationBlock* jump = start_block();
        for (unsigned i = 0; i < stores; i++) {
            tcg_gen_st_i32(tcg_constant_i32(int32_t(0x01020304 + i)), cpu_env, int32_t(8 * (i % 8)));
        }
        tcg_gen_goto_tb(0);
        tcg_gen_exit_tb(jump, 0);
        finish_block(jump);

        const uint8_t* displacement = jump->host_code + jump->jmp_insn_offset[0];
        const unsigned into = uintptr_t(tcg_splitwx_to_rw(displacement)) % TB_PATCH_SPAN;
        EXPECT_LE(into + sizeof(int32_t), TB_PATCH_SPAN);
        places.insert(into);

        uint64_t words[8] = {};
        const std::vector<uint8_t> unchained = main_line(jump);
        EXPECT_EQ(tcg_tb_exec(words, jump->host_code), reinterpret_cast<uintptr_t>(jump) + OWN_EXIT);
        tb_add_jump({jump, 0}, target);
        EXPECT_EQ(tcg_tb_exec(words, jump->host_code), reinterpret_cast<uintptr_t>(target) + CHAINED_EXIT);
        std::vector<uint8_t> chained = main_line(jump);
        const size_t at = jump->jmp_insn_offset[0];
        int32_t patched;
        std::memcpy(&patched, &chained[at], sizeof patched);
        EXPECT_EQ(displacement + sizeof(int32_t) + patched, target->host_code);
        std::memcpy(&chained[at], &unchained[at], sizeof(int32_t));
        EXPECT_EQ(chained, unchained);

        tb_reset_jump({jump, 0});
        EXPECT_EQ(tcg_tb_exec(words, jump->host_code), reinterpret_cast<uintptr_t>(jump) + OWN_EXIT);
        EXPECT_EQ(main_line(jump), unchained);
    }
    // Places that are not 4-byte aligned were met too, where a patch stores the whole span.
    EXPECT_GT(places.size(), 2u);
}

}  // namespace
}  // namespace zova
