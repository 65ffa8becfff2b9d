// Variants of a block: counting a translation's guesses and misses, and translating it again from what they show.
//
// A target's translation may guess something of the values that its code meets, where the guess makes the code
// faster while it holds and the code checks it, taking a slower way where it does not. Where the slower way is taken,
// the block counts it in its record (translator_count_miss()). Once it has been taken VARIANT_MISSES times, the vCPU
// leaves guest code before its next block and the loop translates the code again as a probe (VARIANT_PROBE), which
// counts its guesses as well (translator_count_guess()). Once the probe has made VARIANT_PROBE_GUESSES of them, it
// asks in the same way for the variant that does not guess, where at least three in four missed, and otherwise for
// the settled one, which guesses and counts nothing. Each new translation has the block's key and takes its place, as
// a region does: every lookup, chained jump and prediction that led to the block comes to the new one, and the block
// itself is invalidated. Only a probe's code counts on its main line, and only for its first guesses.

#include "jit/exec/tb_variant.h"

#include <atomic>
#include <utility>

#include "base/trace/trace.h"
#include "jit/exec/probe.h"
#include "jit/exec/target.h"
#include "jit/exec/tb_gen.h"
#include "jit/exec/tb_lookup.h"
#include "jit/exec/tb_table.h"
#include "machine/cpu/cpu.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(variant_asked, "tb:%p pc:0x%lx variant:0x%x misses:%u");
ZOVA_TRACE_EVENT(variant_form, "tb:%p variant:%p pc:0x%lx bits:0x%x");
ZOVA_TRACE_EVENT(variant_refused, "tb:%p pc:0x%lx");

/// Starts the block's counts again, so that it asks again later.
void count_again(TranslationBlock* tb) {
    std::atomic_ref(tb->variant_misses).store(0, std::memory_order_relaxed);
    std::atomic_ref(tb->variant_left).store(VARIANT_PROBE_GUESSES, std::memory_order_relaxed);
}

}  // namespace

void helper_variant_ask(ARMCPUState* env, TranslationBlock* tb, uint64_t pc, uint32_t variant) {
    CPU* cpu = env_cpu(env);
    const uint32_t misses = std::atomic_ref(tb->variant_misses).load(std::memory_order_relaxed);
    trace_variant_asked(tb, pc, variant, misses);
    // One request at a time: another block's, made since the vCPU last left guest code, is served first.
    if (cpu->engine->variant_request.tb) {
        count_again(tb);
        return;
    }
    cpu->engine->variant_request = {tb, pc, uint8_t(variant), tb_ctx.flush_count.load(std::memory_order_relaxed)};
    cpu->icount_decr_ptr->request_exit();
}

void helper_variant_probed(ARMCPUState* env, TranslationBlock* tb, uint64_t pc, uint32_t variant) {
    const uint32_t misses = std::atomic_ref(tb->variant_misses).load(std::memory_order_relaxed);
    const uint8_t kept = tb->variant & ~VARIANT_PROBE;
    helper_variant_ask(env, tb, pc,
                       4 * uint64_t{misses} >= 3 * VARIANT_PROBE_GUESSES ? kept | variant : kept | VARIANT_SETTLED);
}

void tb_serve_variant_request(CPU* cpu) {
    const VariantRequest request = std::exchange(cpu->engine->variant_request, {});
    TranslationBlock* tb = request.tb;
    const TbCpuState now = target_tb_cpu_state(cpu->env_ptr);
    const auto still_found = [&] {
        // Where the debugger steps or has breakpoints, the lookups take other compile flags on their pages.
        if (request.flush_count != tb_ctx.flush_count.load(std::memory_order_relaxed) || cpu->singlestep_flags ||
            !cpu->breakpoints.empty()) {
            return false;
        }
        const TbCpuState state{request.pc, tb->flags2, tb->flags};
        const void* host = nullptr;
        return !(tb_cflags(tb) & CF_INVALID) && tb_entered_by_first_page(tb) &&
               tb_has_key(tb, cpu, state, tb_cflags(tb)) && now.flags == state.flags && now.flags2 == state.flags2 &&
               tlb_code_page_nofault(cpu->env_ptr, request.pc, &host) == tb->page_addr[0];
    };
    if (!still_found()) {
        trace_variant_refused(tb, request.pc);
        if (request.flush_count == tb_ctx.flush_count.load(std::memory_order_relaxed) &&
            !(tb_cflags(tb) & CF_INVALID)) {
            count_again(tb);
        }
        return;
    }
    const TbCpuState state{request.pc, tb->flags2, tb->flags};
    TranslationBlock* again = tb_gen_variant(cpu, state, tb_cflags(tb), tb, request.variant);
    trace_variant_form(tb, again, request.pc, again->variant);
    if (again->page_addr[0] != TB_NO_PAGE) {
        jump_cache_set(cpu, request.pc, again);
    }
}

}  // namespace zova
