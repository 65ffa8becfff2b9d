// Guest barriers in blocks made for a vCPU that runs alone. Device threads read and write guest memory beside it, so
// a barrier must still reach the host code, or a store could pass a later load as a device's thread sees them.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "jit/exec/translation_block.h"
#include "jit/tcg/context.h"
#include "jit/tcg/op.h"
#include "jit/tcg/region.h"
#include "jit/tcg/runtime.h"
#include "tests/unit/support/code_generator.h"

namespace zova {
namespace {

/// The host code of a block that holds one barrier of `orderings`, made without CF_PARALLEL.
std::pair<const uint8_t*, int> compile_barrier(unsigned orderings) {
    code_generator_init();
    TCGContext* s = tcg_ctx;
    auto* tb = new (tcg_tb_alloc(s))
        TranslationBlock{.host_code = static_cast<const uint8_t*>(tcg_splitwx_to_rx(s->code_gen_ptr))};
    s->tb_cflags = 0;
    tcg_func_start(s);
    tcg_gen_mb(orderings | TCG_BAR_SC);
    EXPECT_EQ(tcg_last_op()->opc, TCGOpcode::mb);
    tcg_gen_exit_tb(nullptr, 0);
    const int size = tcg_gen_code(s, tb, 0);
    EXPECT_GT(size, 0);
    s->code_gen_ptr = static_cast<uint8_t*>(tcg_splitwx_to_rw(tb->host_code)) + ((size + 63) & ~63);
    return {tb->host_code, size};
}

bool has_locked_no_op(std::pair<const uint8_t*, int> code) {
    // LOCK OR dword [rsp], 0: the host's full barrier.
    constexpr std::array<uint8_t, 5> locked_or{0xf0, 0x83, 0x0c, 0x24, 0x00};
    return std::search(code.first, code.first + code.second, locked_or.begin(), locked_or.end()) !=
           code.first + code.second;
}

TEST(BarrierTest, AStoreBeforeALoadIsOrderedWithOneVcpu) {
    EXPECT_TRUE(has_locked_no_op(compile_barrier(TCG_MO_ALL)));
    EXPECT_TRUE(has_locked_no_op(compile_barrier(TCG_MO_ST_LD)));
    // The host keeps the other orderings by itself.
    EXPECT_FALSE(has_locked_no_op(compile_barrier(TCG_MO_LD_LD | TCG_MO_LD_ST | TCG_MO_ST_ST)));
}

}  // namespace
}  // namespace zova
