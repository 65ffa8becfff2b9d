#include "tests/unit/support/code_generator.h"

#include <new>
#include <vector>

#include "arm/translate/translate.h"
#include "jit/exec/float_arith.h"
#include "jit/exec/guest_access.h"
#include "jit/exec/guest_atomic.h"
#include "jit/exec/tb_lookup.h"
#include "jit/exec/tlb.h"
#include "jit/exec/translation_block.h"
#include "jit/tcg/context.h"
#include "jit/tcg/region.h"
#include "jit/tcg/runtime.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

std::vector<CodeGeneratorGlobals>& added_globals() {
    static std::vector<CodeGeneratorGlobals> makers;
    return makers;
}

unsigned landing_misses = 0;

/// What the landings' shared way calls where a landing does not take a return: no engine looks a block up here, so
/// the code leaves by the epilogue.
const void* count_landing_miss(void*) {
    landing_misses++;
    return tcg_code_gen_epilogue;
}

}  // namespace

bool code_generator_add_globals(CodeGeneratorGlobals make) {
    added_globals().push_back(make);
    return true;
}

void code_generator_init() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    tcg_init(32 << 20, 0, 1);
    // The shared code of the accesses' slow paths reads the TLB's layout, whose pages are then of the usual size.
    set_preferred_target_page_bits(12);
    finalize_target_page_bits();
    tlb_fill_runtime(&tcg_runtime);
    tcg_runtime.gen_lookup_tb_ptr = gen_lookup_tb_ptr;
    guest_access_fill_runtime(&tcg_runtime);
    guest_atomic_fill_runtime(&tcg_runtime);
    float_arith_fill_runtime(&tcg_runtime);
    tcg_runtime.exits.landing_chain = reinterpret_cast<const void*>(count_landing_miss);
    tcg_prologue_init();
    arm_translate_init();
    for (const CodeGeneratorGlobals make : added_globals()) {
        make();
    }
    tcg_register_thread();
}

TranslationBlock* code_generator_start_block() {
    TCGContext* s = tcg_ctx;
    void* space = tcg_tb_alloc(s);
    if (!space) {
        return nullptr;
    }
    auto* tb =
        new (space) TranslationBlock{.host_code = static_cast<const uint8_t*>(tcg_splitwx_to_rx(s->code_gen_ptr))};
    s->tb_cflags = 0;
    tcg_func_start(s);
    return tb;
}

int code_generator_finish_block(TranslationBlock* tb) {
    TCGContext* s = tcg_ctx;
    const int size = tcg_gen_code(s, tb, 0);
    if (size > 0) {
        tb->host_size = size_t(size);
        s->code_gen_ptr = static_cast<uint8_t*>(tcg_splitwx_to_rw(tb->host_code)) + size;
    }
    return size;
}

unsigned code_generator_landing_misses() { return landing_misses; }

}  // namespace zova
