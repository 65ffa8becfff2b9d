// The generic translator loop, side exits, runs into further code, and code loads.

#include "jit/exec/translator.h"

#include <algorithm>
#include <cstddef>

#include "base/util/byte_order.h"
#include "base/util/log.h"
#include "jit/exec/cpu_state.h"
#include "jit/exec/guest_access.h"
#include "jit/exec/jump_cache.h"
#include "jit/exec/probe.h"
#include "jit/exec/region_former.h"
#include "jit/exec/tb_lookup.h"
#include "jit/exec/tb_maintenance.h"
#include "jit/exec/tb_variant.h"
#include "jit/exec/translator_internal.h"
#include "jit/plugins/instrument.h"
#include "jit/tcg/context.h"
#include "jit/tcg/op.h"
#include "jit/tcg/runtime.h"
#include "machine/cpu/cpu.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

void gen_set_can_do_io(bool allowed) {
    tcg_gen_st_i32(tcg_constant_i32(allowed), cpu_env, env_offset_of(tcg_ctx->cpu, &tcg_ctx->cpu->can_do_io));
}

/// Emits the test for exit requests, and the payment for the block's instructions. Returns the op that subtracts
/// their number, which is not yet known, or null when they are not counted. In a block that `counts_entries`, the
/// test counts the entry down to the vCPU's next sample instead, and an exit request empties that count (see
/// region_former.h).
TCGOp* gen_tb_start(uint32_t cflags, bool counts_entries) {
    tcg_ctx->exitreq_label = cflags & CF_NOIRQ ? nullptr : gen_new_label();
    if (tcg_ctx->exitreq_label) {
        tcg_ctx->exitreq_label->far = true;  // At the end of the block.
        tcg_ctx->exitreq_label->cold = true;
    }
    tcg_ctx->after_exit_test = nullptr;
    if (counts_entries && tcg_ctx->exitreq_label) {
        assert(!(cflags & CF_USE_ICOUNT));
        tcg_gen_countdown_branch(ENV_REGION_COUNT_OFFSET, tcg_ctx->exitreq_label);
        tcg_ctx->after_exit_test = gen_new_label();
        tcg_ctx->after_exit_test->refs++;
        gen_set_label(tcg_ctx->after_exit_test);
        return nullptr;
    }
    if (!(cflags & CF_USE_ICOUNT)) {
        if (tcg_ctx->exitreq_label) {
            // The request's half is negative while it is set: compared where it lies.
            tcg_gen_request_branch(ENV_ICOUNT_DECR_OFFSET, tcg_ctx->exitreq_label);
            // No branch names it, and it must stay where it is.
            tcg_ctx->after_exit_test = gen_new_label();
            tcg_ctx->after_exit_test->refs++;
            gen_set_label(tcg_ctx->after_exit_test);
        }
        return nullptr;
    }
    // Counted instructions: the payment and the test share the word's load.
    const TCGv_i32 left = tcg_temp_new_i32();
    tcg_gen_ld_i32(left, cpu_env, ENV_ICOUNT_DECR_OFFSET);
    tcg_gen_sub_i32(left, left, tcg_constant_i32(TB_MAX_INSNS));
    TCGOp* const payment = tcg_last_op();
    if (tcg_ctx->exitreq_label) {
        tcg_gen_brcondi_i32(TCG_COND_LT, left, 0, tcg_ctx->exitreq_label);
    }
    tcg_gen_st16_i32(left, cpu_env, ENV_ICOUNT_DECR_OFFSET + offsetof(IcountDecr, low));
    gen_set_can_do_io(false);
    tcg_temp_free(left);
    return payment;
}

void gen_tb_end(const DisasContextBase* base, TCGOp* payment) {
    if (payment) {
        payment->input(1) = tcg_constant_i32(base->num_insns).index;
    }
    if (base->run_on_miss) {
        // The test of the page that the block ran on into failed (translator_run_on_test()): the pc is the branch's
        // target.
        gen_set_label(base->run_on_miss);
        gen_run_on_missed(base->tb, base->run_on_mmu_idx);
        tcg_gen_exit_tb(nullptr, 0);
    }
    if (tcg_ctx->exitreq_label) {
        gen_set_label(tcg_ctx->exitreq_label);
        tcg_gen_exit_tb(base->tb, TB_EXIT_REQUESTED);
    }
}

void translate_one(CPU* cpu, const TranslatorOps* ops, DisasContextBase* base, bool instrumented) {
    if (base->region && ops->region_arrive(base, cpu)) {
        assert(base->jump_type == DISAS_NORETURN);
        return;
    }
    base->path_fresh = false;
    base->num_insns++;
    ops->insn_start(base, cpu);
    if (instrumented) {
        plugin_gen_insn_start(cpu, base);
    }
    if (base->num_insns == base->max_insns && (tb_cflags(base->tb) & CF_LAST_IO)) {
        translator_io_start(base);
    }
    ops->translate_insn(base, cpu);
    if (base->jump_type != DISAS_NEXT) {
        return;
    }
    if (instrumented) {
        plugin_gen_insn_end();
    }
    if (tcg_op_buf_full() || base->num_insns >= base->max_insns) {
        base->jump_type = DISAS_TOO_MANY;
    }
}

void log_guest_code(CPU* cpu, const TranslatorOps* ops, const DisasContextBase* base) {
    if (LogFile log{}) {
        fprintf(log.get(), "----------------\n");
        ops->disas_log(base, cpu, log.get());
        fprintf(log.get(), "\n");
    }
}

/// Where guest code can be read directly, or null.
const uint8_t* translator_access(ARMCPUState* env, DisasContextBase* base, uint64_t pc, size_t length) {
    TranslationBlock* tb = base->tb;
    if (tb->page_addr[0] == TB_NO_PAGE) [[unlikely]] {
        return nullptr;
    }
    if (same_page(pc + length - 1, base->pc_first)) [[likely]] {
        // A block that ran on through a branch backwards reads below its first instruction.
        return base->host_addr[0] + static_cast<ptrdiff_t>(pc - base->pc_first);
    }
    const uint64_t second_page =
        base->run_page ? base->run_page : (base->pc_first & TARGET_PAGE_MASK) + TARGET_PAGE_SIZE;
    if (!base->host_addr[1]) {
        const void* host;
        tb->page_addr[1] = get_page_addr_code_hostp(env, second_page, &host);
        tb->page_stores[1] = host ? tb_page_stores(tb->page_addr[1]) : 0;
        base->host_addr[1] = static_cast<const uint8_t*>(host);
        if (!host) {
            // Part of the instruction could change unnoticed, so the block ends with it and is used only once.
            tb->page_addr[0] = TB_NO_PAGE;
            base->max_insns = base->num_insns;
            return nullptr;
        }
    }
    return same_page(pc, base->pc_first) ? nullptr : base->host_addr[1] + (pc - second_page);
}

template <class T>
T translator_load(ARMCPUState* env, DisasContextBase* base, uint64_t pc) {
    const uint8_t* host = translator_access(env, base, pc, sizeof(T));
    const T value = host ? load_le<T>(host) : cpu_load_code<T>(env, pc);
    if (tcg_ctx->plugin_insn) [[unlikely]] {
        plugin_insn_append(pc, &value, sizeof value);
    }
    return value;
}

}  // namespace

void translator_loop(CPU* cpu, TranslationBlock* tb, int max_insns, uint64_t pc, const void* host_pc,
                     const TranslatorOps* ops, DisasContextBase* base) {
    const uint32_t cflags = tb_cflags(tb);
    *base = {
        .tb = tb,
        .pc_first = pc,
        .pc_next = pc,
        .jump_type = DISAS_NEXT,
        .num_insns = 0,
        .max_insns = max_insns,
        .singlestep = (cflags & CF_SINGLE_STEP) != 0,
        .host_addr = {static_cast<const uint8_t*>(host_pc), nullptr},
        .insn_budget = max_insns,
        .max_runs = TRANSLATOR_MAX_RUNS,
        .run_start = pc,
    };
    tcg_ctx->plugin_insn = nullptr;
    ops->init_disas_context(base, cpu);
    const bool regions = ops->region_arrive && ops->region_continue;
    const bool counts_entries = regions && tb_counts_entries(cpu, tb, cflags);
    TCGOp* payment = gen_tb_start(cflags, counts_entries);
    tb->counts_entries = counts_entries && tcg_ctx->exitreq_label;
    base->region = regions && tb->is_region && tcg_ctx->exitreq_label && !base->singlestep;
    if (base->region) {
        base->max_runs = REGION_MAX_RUNS;
        base->path_fresh = true;
    }
    ops->tb_start(base, cpu);
    assert(base->jump_type == DISAS_NEXT);
    if (base->region) {
        // Guest registers may be newer than the register file across the region's labels, and the test for exit
        // requests stores them on its own way out.
        tcg_ctx->region = true;
        tcg_ctx->exitreq_label->leaves_block = true;
    }

    const bool instrumented = plugin_gen_tb_start(cpu, base, cflags & CF_MEMI_ONLY);
    base->instrumented = instrumented;
    // No region is formed for a vCPU that plugins see, and plugins come only while no vCPU runs.
    assert(!((base->region || counts_entries) && instrumented));

    for (;;) {
        while (base->jump_type == DISAS_NEXT) {
            translate_one(cpu, ops, base, instrumented);
        }
        if (!base->region || !ops->region_continue(base, cpu)) {
            break;
        }
        base->path_fresh = true;
    }
    ops->tb_stop(base, cpu);
    if (base->region) {
        choose_region_held_globals(base);
    }
    gen_tb_end(base, payment);
    if (instrumented) {
        plugin_gen_tb_end(cpu);
    }

    // The runs on the first page: one on another page (translator_run_on()) is the last, and its page is covered whole.
    uint64_t low = base->run_page ? base->runs[0].start : base->run_start;
    uint64_t high = base->run_page ? base->runs[0].end : base->pc_next;
    for (const TranslatedRun& run : base->runs) {
        low = std::min(low, run.start);
        high = std::max(high, run.end);
    }
    tb->size = high - base->pc_first;
    tb->size_before = base->pc_first - std::min(low, base->pc_first);
    tb->icount = base->num_insns;
    if (log_enabled(LOGMASK_IN_ASM) && log_addr_in_dfilter(pc)) {
        log_guest_code(cpu, ops, base);
    }
}

namespace {

/// Whether the code from `dest`, in the page whose host address is `code`, comes to a jump to a register within a few
/// instructions, with none but conditional branches before it: a bytecode interpreter's dispatch.
bool leads_to_register_jump(const uint8_t* code, uint64_t dest) {
    constexpr int MAX_INSNS_BEFORE = 16;
    constexpr uint32_t BR_MASK = 0xfffffc1f, BR = 0xd61f0000;
    constexpr uint32_t BRANCH_GROUP_MASK = 0x1c000000, BRANCH_GROUP = 0x14000000;
    constexpr uint32_t B_COND_MASK = 0xff000010, B_COND = 0x54000000;
    for (uint64_t pc = dest; pc < dest + MAX_INSNS_BEFORE * 4 && same_page(pc, dest); pc += 4) {
        const uint32_t insn = load_le<uint32_t>(code + target_page_offset(pc));
        if ((insn & BR_MASK) == BR) {
            return true;
        }
        // Any other branch, exception or system instruction ends the search.
        if ((insn & BRANCH_GROUP_MASK) == BRANCH_GROUP && (insn & B_COND_MASK) != B_COND) {
            return false;
        }
    }
    return false;
}

/// Whether a block runs on through a direct branch into another page: only once, outside a region, and where the
/// code there comes to a jump to a register, so that each block that branches to a bytecode interpreter's dispatch
/// has that jump, and its predictions, of its own. The page becomes the block's second one, whose writes invalidate
/// it, and the block tests at the branch that the page still maps where it did (translator_run_on_test()).
bool run_on_page(DisasContextBase* base, uint64_t dest) {
    // The page's guard and mark take the last side exit's slot. A counted block leaves only at its end.
    if (base->region || base->side_exits.size() >= TB_SIDE_EXITS || (tb_cflags(base->tb) & CF_USE_ICOUNT)) {
        return false;
    }
    // The page is found as the vCPU that translates would fetch it; with no vCPU, there is none.
    CPU* cpu = tcg_ctx->cpu;
    if (!cpu) {
        return false;
    }
    TranslationBlock* tb = base->tb;
    const uint64_t page = dest & TARGET_PAGE_MASK;
    const void* host = nullptr;
    // Without a fault: where the page cannot be fetched from, the fault is the branch target's, once the block has
    // run up to the branch.
    const uint64_t ram = tlb_code_page_nofault(cpu->env_ptr, page, &host);
    if (ram == TB_NO_PAGE || !host) {
        return false;
    }
    // Taken before the code is read, as for the first page: a store into it meanwhile keeps the block unpublished.
    const uint32_t stores = tb_page_stores(ram);
    if (!leads_to_register_jump(static_cast<const uint8_t*>(host), dest)) {
        return false;
    }
    tb->page_addr[1] = ram;
    tb->page_stores[1] = stores;
    tb->runs_on = true;
    base->run_page = page;
    base->host_addr[1] = static_cast<const uint8_t*>(host);
    return true;
}

}  // namespace

void translator_run_on_test(DisasContextBase* base, TCGv_i64 pc, int mmu_idx) {
    assert(base->run_page && same_page(base->run_start, base->run_page) && !base->run_on_miss);
    // As a direct jump to another page tests its target's page (see translator_guarded_goto_tb()): the vCPU's mark of
    // the page in its epoch, else the fetch table's slot of the page, with no flag, and the host page that it maps to.
    // Where that fails, the block leaves at the branch's target, as its jump would, with the page marked where it
    // maps as it did; the way off comes after the block's end (gen_tb_end()), and only leaves.
    TranslationBlock* tb = base->tb;
    const unsigned n = TB_RUN_ON_SLOT;
    tb->jmp_guard[n].store(reinterpret_cast<uintptr_t>(base->host_addr[1]), std::memory_order_relaxed);
    TCGLabel* miss = gen_new_label();
    miss->leaves_block = true;
    miss->far = true;
    miss->cold = true;
    base->run_on_miss = miss;
    base->run_on_mmu_idx = mmu_idx;
    if (!(tb_cflags(tb) & (CF_PARALLEL | CF_NO_GOTO_PTR))) {
        tb->jmp_mark[n].store(TB_MARK_NONE, std::memory_order_relaxed);
        tcg_gen_page_mark_branch(pc, int32_t(LINK_EPOCH), &tb->jmp_mark[n], miss);
    } else {
        tcg_gen_page_guard_branch(pc, mmu_idx, &tb->jmp_guard[n], miss, int64_t(target_page_offset(base->run_start)));
    }
}

bool translator_run_on(DisasContextBase* base, uint64_t dest) {
    constexpr uint32_t SEEN_EACH = CF_NO_GOTO_TB | CF_SINGLE_STEP | CF_LAST_IO | CF_MEMI_ONLY;
    if ((tb_cflags(base->tb) & SEEN_EACH) || base->singlestep || base->instrumented ||
        base->tb->page_addr[0] == TB_NO_PAGE || base->host_addr[1] || !same_page(base->pc_next - 1, base->pc_first) ||
        base->num_insns >= base->max_insns || int(base->runs.size()) == base->max_runs - 1 || tcg_op_buf_full()) {
        return false;
    }
    // Translating code again would unroll a loop: its blocks stay as they are, ending at the branch back.
    if (region_covers(base, dest)) {
        return false;
    }
    if (!same_page(dest, base->pc_first) && !run_on_page(base, dest)) {
        return false;
    }
    base->runs.push_back({base->run_start, base->pc_next});
    base->run_start = base->pc_next = dest;
    return true;
}

TCGLabel* translator_side_exit(DisasContextBase* base, uint64_t pc, uint64_t dest, uint64_t state) {
    constexpr uint32_t SEEN_EACH = CF_NO_GOTO_TB | CF_SINGLE_STEP | CF_LAST_IO | CF_MEMI_ONLY | CF_USE_ICOUNT;
    const bool on_page = base->run_page ? same_page(base->pc_next, base->run_page)
                                        : !base->host_addr[1] && same_page(base->pc_next, base->pc_first);
    // A region may translate the code of a branch backwards too, after all: see translator_region_next().
    if ((tb_cflags(base->tb) & SEEN_EACH) || base->singlestep || base->instrumented ||
        base->tb->page_addr[0] == TB_NO_PAGE || !on_page || (dest <= pc && !base->region) ||
        base->num_insns >= base->max_insns || tcg_op_buf_full()) {
        return nullptr;
    }
    for (const SideExit& exit : base->side_exits) {
        if (exit.dest == dest && exit.state == state) {
            return exit.label;
        }
    }
    const size_t most = base->region ? REGION_MAX_PENDING : base->run_page ? TB_SIDE_EXITS - 1 : TB_SIDE_EXITS;
    if (base->side_exits.size() == most) {
        return nullptr;
    }
    base->side_exits.push_back({gen_new_label(), dest, pc, state});
    SideExit& exit = base->side_exits.back();
    exit.label->leaves_block = true;
    exit.label->far = true;  // Among the exits after the block's last instruction.
    return exit.label;
}

bool translator_may_vary(const DisasContextBase* base, uint8_t variant) {
    const TranslationBlock* tb = base->tb;
    return !(tb->variant & (variant | VARIANT_SETTLED)) && !(tb_cflags(tb) & ~(CF_CLUSTER_MASK | CF_PARALLEL)) &&
           tb->page_addr[0] != TB_NO_PAGE;
}

void translator_count_miss(DisasContextBase* base, uint8_t variant) {
    TranslationBlock* tb = base->tb;
    if (!translator_may_vary(base, variant)) {
        return;
    }
    const TCGv_i32 misses = tcg_temp_new_i32();
    const TCGv_ptr count = tcg_constant_ptr(&tb->variant_misses);
    tcg_gen_ld_i32(misses, count, 0);
    tcg_gen_addi_i32(misses, misses, 1);
    tcg_gen_st_i32(misses, count, 0);
    // A probe weighs its misses once it has counted its guesses.
    if (!(tb->variant & VARIANT_PROBE)) {
        TCGLabel* counted = gen_new_label();
        tcg_gen_brcondi_i32(TCG_COND_NE, misses, int32_t(VARIANT_MISSES), counted);
        tcg_helper<helper_variant_ask, TCG_CALL_NO_READ_GLOBALS>(cpu_env, tcg_constant_ptr(tb),
                                                                 tcg_constant_i64(base->pc_first),
                                                                 tcg_constant_i32(tb->variant | VARIANT_PROBE));
        gen_set_label(counted);
    }
    tcg_temp_free(misses);
}

bool translator_count_guess(DisasContextBase* base, uint8_t variant, TCGLabel* counted) {
    TranslationBlock* tb = base->tb;
    if (!(tb->variant & VARIANT_PROBE) || !translator_may_vary(base, variant)) {
        return false;
    }
    tb->variant_left = VARIANT_PROBE_GUESSES;
    const TCGv_i32 left = tcg_temp_new_i32();
    const TCGv_ptr count = tcg_constant_ptr(&tb->variant_left);
    tcg_gen_ld_i32(left, count, 0);
    tcg_gen_subi_i32(left, left, 1);
    tcg_gen_st_i32(left, count, 0);
    tcg_gen_brcondi_i32(TCG_COND_EQ, left, 0, counted);
    tcg_temp_free(left);
    return true;
}

void translator_end_probe(DisasContextBase* base, uint8_t variant) {
    tcg_helper<helper_variant_probed, TCG_CALL_NO_READ_GLOBALS>(
        cpu_env, tcg_constant_ptr(base->tb), tcg_constant_i64(base->pc_first), tcg_constant_i32(variant));
}

bool translator_io_start(DisasContextBase* base) {
    if (!(tb_cflags(base->tb) & CF_USE_ICOUNT)) {
        return false;
    }
    gen_set_can_do_io(true);
    return true;
}

uint8_t translator_ldub(ARMCPUState* env, DisasContextBase* base, uint64_t pc) {
    return translator_load<uint8_t>(env, base, pc);
}

uint16_t translator_lduw(ARMCPUState* env, DisasContextBase* base, uint64_t pc) {
    return translator_load<uint16_t>(env, base, pc);
}

uint32_t translator_ldl(ARMCPUState* env, DisasContextBase* base, uint64_t pc) {
    return translator_load<uint32_t>(env, base, pc);
}

uint64_t translator_ldq(ARMCPUState* env, DisasContextBase* base, uint64_t pc) {
    return translator_load<uint64_t>(env, base, pc);
}

}  // namespace zova
