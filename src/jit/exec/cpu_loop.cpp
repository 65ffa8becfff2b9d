// The vCPU execution loop: exceptions and interrupts between blocks, then finding, chaining and entering the next.

#include "jit/exec/cpu_loop.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/options/command_line.h"
#include "base/trace/trace.h"
#include "base/util/log.h"
#include "jit/exec/clock_align.h"
#include "jit/exec/cpu_ops.h"
#include "jit/exec/debug_points.h"
#include "jit/exec/probe.h"
#include "jit/exec/region_former.h"
#include "jit/exec/target.h"
#include "jit/exec/tb_gen.h"
#include "jit/exec/tb_lookup.h"
#include "jit/exec/tb_table.h"
#include "jit/exec/tb_variant.h"
#include "jit/exec/tlb.h"
#include "jit/tcg/helper.h"
#include "jit/tcg/region.h"
#include "jit/tcg/runtime.h"
#include "machine/cpu/cpu_work.h"
#include "machine/cpu/engine_hooks.h"
#include "machine/cpu/icount.h"
#include "machine/cpu/symbols.h"
#include "machine/runstate/settings.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(exec_tb, "tb:%p pc=0x%lx");
ZOVA_TRACE_EVENT(exec_tb_exit, "tb:%p flags=0x%x");
ZOVA_TRACE_EVENT(exec_prediction_chain, "from:%p pc:0x%lx");

constinit std::atomic<bool> one_insn_per_tb;

// -singlestep is both a setting that query-status reports and a translation mode.
const CommandLineOption singlestep_option{"singlestep", [](const char*) {
                                              system_settings().singlestep = true;
                                              tcg_set_one_insn_per_tb(true);
                                          }};

void call_if_set(void (*hook)(CPU*), CPU* cpu) {
    if (hook) {
        hook(cpu);
    }
}

uint32_t with_count(uint32_t cflags, uint32_t count) { return (cflags & ~CF_COUNT_MASK) | count; }

bool budget_spent(const CPU* cpu) { return cpu->icount_decr_ptr->low + cpu->icount_extra == 0; }

bool next_block_has(const CPU* cpu, uint32_t flag) {
    return cpu->cflags_next != CFLAGS_NONE && (cpu->cflags_next & flag);
}

// ---- Finding and entering blocks ----

/// On a hit, makes EXCP_DEBUG pending. Near a breakpoint, changes `cflags` so that every instruction comes back here.
[[gnu::noinline]] bool check_for_breakpoints_slow(CPU* cpu, uint64_t pc, uint32_t* cflags) {
    if (cpu->singlestep_flags) {
        return false;
    }
    bool in_page = false;
    for (const CPUBreakpoint* bp : cpu->breakpoints) {
        if (bp->pc == pc &&
            ((bp->flags & BP_GDB) || ((bp->flags & BP_CPU) && cpu->cc->tcg_ops->debug_check_breakpoint(cpu)))) {
            cpu->exception_index = EXCP_DEBUG;
            return true;
        }
        in_page |= ((pc ^ bp->pc) & TARGET_PAGE_MASK) == 0;
    }
    if (in_page) {
        *cflags = with_count(*cflags, 1) | CF_NO_GOTO_TB;
    }
    return false;
}

bool check_for_breakpoints(CPU* cpu, uint64_t pc, uint32_t* cflags) {
    return !cpu->breakpoints.empty() && check_for_breakpoints_slow(cpu, pc, cflags);
}

[[gnu::cold]] void log_cpu_exec(CPU* cpu, const TranslationBlock* tb, uint64_t pc) {
    if (!log_addr_in_dfilter(pc)) {
        return;
    }
    log_if(LOGMASK_EXEC, "Trace %d: %p [%016lx/%016lx/%08x/%08x] %s\n", cpu->cpu_index, tb->host_code, tb->flags2, pc,
           tb->flags, tb_cflags(tb), lookup_symbol(pc));
    if (log_enabled(LOGMASK_CPU)) {
        if (LogFile log{}) {
            cpu_dump_state(cpu, log.get(), log_enabled(LOGMASK_FPU) ? CPU_DUMP_FPU : 0);
        }
    }
}

[[gnu::cold]] void log_stopped_chain(CPU* cpu, const TranslationBlock* tb) {
    if (const uint64_t pc = cpu->cc->get_pc(cpu); log_addr_in_dfilter(pc)) {
        log_print("Stopped execution of TB chain before %p [%016lx] %s\n", tb->host_code, pc, lookup_symbol(pc));
    }
}

/// The block that a jump to the pc of `state` leads to, as the lookups of the jumps through a register find it, or
/// null where there is none yet. A breakpoint at the pc leaves for the loop.
[[gnu::always_inline]] inline TranslationBlock* lookup_jump_target(CPU* cpu, const TbCpuState& state) {
    uint32_t cflags = cpu_current_tb_flags(cpu);
    if (check_for_breakpoints(cpu, state.pc, &cflags)) {
        cpu_loop_exit(cpu);
    }
    return tb_lookup(cpu, state, cflags);
}

const void* helper_lookup_tb_ptr(ARMCPUState* env) {
    CPU* cpu = env_cpu(env);
    const TbCpuState state = target_tb_cpu_state(env);
    const TranslationBlock* tb = lookup_jump_target(cpu, state);
    if (!tb) {
        return tcg_code_gen_epilogue;
    }
    if (log_enabled(LOGMASK_EXEC | LOGMASK_CPU)) {
        log_cpu_exec(cpu, tb, state.pc);
    }
    return tb->host_code;
}

/// For a return to the address that the last call predicted, that its landing did not take: the call hands on no
/// landing yet, or one of another key or an invalidated block's. The landing's shared way calls it, for every
/// returning block, with the state stored. The ring's entry, which the return has just taken
/// off, names the call where it is not chained yet: its landing is then the call's own way there
/// (tcg_landing_caller()). The block found there becomes the call's landing where it is
/// on the call's page and depends on that page alone: it is then the one at that address in every virtual page that
/// maps there.
///
/// The pc is the one that the entry predicted, the call's return address untagged by the call's own regime; but the
/// predictions outlive a change of exception level, and one that EL1's upper range left is tagged at EL2 or EL3, where
/// its landing's block has another key. The return has not changed the regime, so the pc is untagged here by the
/// current one, as the returning block would have untagged it.
const void* helper_landing_chain(ARMCPUState* env) {
    CPU* cpu = env_cpu(env);
    env->pc = target_untagged_pc(env, env->pc);
    const TbCpuState state = target_tb_cpu_state(env);
    const JumpCache* cache = cpu_jump_cache(cpu);
    const uint64_t top = env_neg(env)->return_top;
    const JumpCache::ReturnPrediction& taken =
        cache->returns[((top + sizeof(JumpCache::ReturnPrediction)) & (sizeof cache->returns - 1)) /
                       sizeof(JumpCache::ReturnPrediction)];
    TranslationBlock* tb = lookup_jump_target(cpu, state);
    if (!tb) {
        return tcg_code_gen_epilogue;
    }
    const uintptr_t tagged = tcg_landing_caller(taken.landing);
    auto* caller = reinterpret_cast<TranslationBlock*>(tagged & ~uintptr_t{TB_RETURN_SLOTS - 1});
    const unsigned slot = tagged & (TB_RETURN_SLOTS - 1);
    if (caller && taken.pc == state.pc && tb_entered_by_first_page(tb) &&
        ((tb->page_addr[0] ^ caller->page_addr[0]) & TARGET_PAGE_MASK) == 0) {
        tb_add_landing({caller, slot}, tb);
    }
    if (log_enabled(LOGMASK_EXEC | LOGMASK_CPU)) {
        log_cpu_exec(cpu, tb, state.pc);
    }
    return tb->host_code;
}

/// Before the prediction of the jump to a computed address that ends `from` changes: the new one must hold for
/// TB_CHAIN_HOLDS jumps before the slot moves to it, once the slot's first moves are spent.
void prediction_changes(TranslationBlock* from) {
    if (from->chain_moves >= TB_CHAIN_MOVES) {
        from->chain_holds = TB_CHAIN_HOLDS;
    }
}

/// For a jump to a computed address that ends `from`, whose prediction led where its TB_JMP_PREDICTED could be chained:
/// chains it to the block found, when that has the jump's key, `key` and `flags2`, and was made from where the TLB
/// maps the pc now. A chained jump tests nothing else.
const void* helper_lookup_tb_ptr_chain(ARMCPUState* env, TranslationBlock* from, uint64_t key, uint64_t flags2) {
    CPU* cpu = env_cpu(env);
    const TbCpuState state = target_tb_cpu_state(env);
    trace_exec_prediction_chain(from, state.pc);
    TranslationBlock* tb = lookup_jump_target(cpu, state);
    if (!tb) {
        return tcg_code_gen_epilogue;
    }
    const void* host = nullptr;
    if (tb->host_pc && tb->flags2 == flags2 && (uint64_t{tb_cflags(tb)} << 32 | tb->flags) == key &&
        tlb_code_page_nofault(env, state.pc, &host) == tb->page_addr[0] && host == tb->host_pc) {
        tb_chain_prediction(from, tb);
    } else if (from->chain_holds <= 0) {
        // The count of the prediction's holds ran out on a block that the slot cannot be chained to: it starts again.
        from->chain_holds = TB_CHAIN_HOLDS;
    }
    if (log_enabled(LOGMASK_EXEC | LOGMASK_CPU)) {
        log_cpu_exec(cpu, tb, state.pc);
    }
    return tb->host_code;
}

/// For a jump to a computed address that ends `from`, whose prediction was for the pc but no longer holds there: the
/// block that the lookup finds becomes the prediction, as the inline probe makes it one.
const void* helper_lookup_tb_ptr_learn(ARMCPUState* env, TranslationBlock* from) {
    CPU* cpu = env_cpu(env);
    const TbCpuState state = target_tb_cpu_state(env);
    TranslationBlock* tb = lookup_jump_target(cpu, state);
    if (!tb) {
        return tcg_code_gen_epilogue;
    }
    const uint32_t changes = from->indirect_changes.load(std::memory_order_relaxed);
    bool learns = changes < TB_INDIRECT_CHANGES;
    if (learns) {
        from->indirect_changes.store(changes + 1, std::memory_order_relaxed);
    } else {
        JumpCache* cache = cpu_jump_cache(cpu);
        learns = cache->relearn_countdown-- == 0;
        if (learns) {
            cache->relearn_countdown = TB_INDIRECT_RELEARN - 1;
        }
    }
    if (learns) {
        // The block, and then its pc, as the generated code writes them; no mark of a check survives the change.
        prediction_changes(from);
        from->indirect_checked.store(TB_MARK_NONE, std::memory_order_relaxed);
        from->indirect_block.store(tb, std::memory_order_relaxed);
        from->indirect_pc.store(state.pc, std::memory_order_release);
    }
    if (log_enabled(LOGMASK_EXEC | LOGMASK_CPU)) {
        log_cpu_exec(cpu, tb, state.pc);
    }
    return tb->host_code;
}

/// Before the prediction of the jump that ends `from`, a block without CF_PARALLEL, changes to the block of `entry`:
/// keeps the prediction that it replaces as the jump's second one, where that is still the block that a lookup would
/// find for its pc with the jump's key. Otherwise the second prediction stays as it was, which its own marks keep
/// right.
void keep_second_prediction(ARMCPUState* env, TranslationBlock* from, const JumpCache::Entry& entry) {
    CPU* cpu = env_cpu(env);
    JumpCache* cache = cpu_jump_cache(cpu);
    const uint64_t pc = from->indirect_pc.load(std::memory_order_relaxed);
    const TranslationBlock* tb = from->indirect_block.load(std::memory_order_relaxed);
    // Read before the block's key: a block invalidated after this is so in a later generation.
    const uint64_t generation = cache->generation.load(std::memory_order_acquire);
    if (pc == entry.pc || !tb->host_pc || tb->flags2 != entry.flags2 ||
        (uint64_t{tb_cflags(tb)} << 32 | tb->flags) != entry.flags || tb->trace_state != cpu->trace_state.current) {
        return;
    }
    // A page with a breakpoint has no ordinary block in the jump cache, and the probe of the TLB passes over the
    // breakpoint's flag: the second prediction is not kept for one either. A probe that ended the epoch keeps none.
    const uint64_t epoch = cache->link_epoch;
    const void* host;
    if (cpu_breakpoint_in_page(cpu, pc) || tlb_code_page_nofault(env, pc, &host) != tb->page_addr[0] ||
        host != tb->host_pc || cache->link_epoch != epoch) {
        return;
    }
    from->second_pc = pc;
    from->second_code = tb_chained_entry(from, TB_JMP_PREDICTED, tb);
    from->second_generation = generation;
    from->second_checked = jump_cache_mark_page(cpu, pc);
}

/// For a jump to a computed address that ends `from` and has just found its block in the jump cache, where the block
/// becomes its prediction: nothing has touched the entry since, as only its own vCPU writes it while in guest code.
/// In a block without CF_PARALLEL, the prediction that this replaces becomes the second one.
const void* helper_learn_prediction(ARMCPUState* env, TranslationBlock* from) {
    CPU* cpu = env_cpu(env);
    const uint64_t pc = cpu->cc->get_pc(cpu);
    const JumpCache::Entry& entry = jump_cache_entry(cpu, pc);
    assert(entry.pc == pc);
    if (!(tb_cflags(from) & CF_PARALLEL)) {
        keep_second_prediction(env, from, entry);
    }
    // The block, and then its pc, as every other way of learning writes them.
    prediction_changes(from);
    from->indirect_checked.store(TB_MARK_NONE, std::memory_order_relaxed);
    from->indirect_block.store(entry.tb, std::memory_order_relaxed);
    from->indirect_pc.store(pc, std::memory_order_release);
    return entry.host_code;
}

/// For a jump to a computed address whose prediction has just found the TLB mapping its pc where its chained jump
/// leads: marks it so until the vCPU's epoch ends.
void helper_mark_prediction_checked(ARMCPUState* env, TranslationBlock* record, uint64_t pc) {
    jump_cache_mark_checked(env_cpu(env), record, pc);
}

/// For a chained jump to another page whose test failed because the fast table had lost the destination's entry,
/// which nothing else brings back while the jump cache finds the block: brings it back, so that the test passes
/// next time.
const void* helper_lookup_tb_ptr_refill(ARMCPUState* env) {
    tlb_code_page_nofault(env, env_cpu(env)->cc->get_pc(env_cpu(env)), nullptr);
    return helper_lookup_tb_ptr(env);
}

/// For a jump to another page, through slot `n` of `tb`, whose test failed: the block's own exit through the slot
/// where the jump has not been chained yet, after which the loop chains it; otherwise as above. In a block without
/// CF_PARALLEL the test is of the link's mark: where the vCPU's TLB at `mmu_idx` maps the pc under the jump's guard,
/// this makes the mark and goes where the chained jump leads.
const void* helper_guarded_jump_missed(ARMCPUState* env, TranslationBlock* tb, uint32_t n, uint32_t mmu_idx) {
    if (tb->jmp_guard[n].load(std::memory_order_relaxed) == TB_GUARD_UNSET) {
        return tb_jump_reset_target(tb, n);
    }
    if (tb_cflags(tb) & CF_PARALLEL) {
        return helper_lookup_tb_ptr_refill(env);
    }
    CPU* cpu = env_cpu(env);
    const uint64_t pc = cpu->cc->get_pc(cpu);
    tlb_code_page_nofault(env, pc, nullptr);
    if (tb_mark_guarded_jump(cpu, tb, n, pc, int(mmu_idx))) {
        return tb_jump_destination(tb, n);
    }
    return helper_lookup_tb_ptr(env);
}

/// For a block that ran on into another page, whose test of that page failed at the branch, before the block leaves
/// at the pc: the page's entry brought back, and where the block reads marks, the page marked where the TLB maps the
/// pc under the guard, so that the test passes next time.
void helper_run_on_missed(ARMCPUState* env, TranslationBlock* tb, uint32_t mmu_idx) {
    CPU* cpu = env_cpu(env);
    const uint64_t pc = cpu->cc->get_pc(cpu);
    tlb_code_page_nofault(env, pc, nullptr);
    if (!(tb_cflags(tb) & (CF_PARALLEL | CF_NO_GOTO_PTR))) {
        tb_mark_guarded_jump(cpu, tb, TB_RUN_ON_SLOT, pc, int(mmu_idx));
    }
}

TranslationBlock* find_or_translate(CPU* cpu, const TbCpuState& state, uint32_t cflags) {
    TranslationBlock* tb = tb_lookup(cpu, state, cflags);
    if (!tb) {
        tb = tb_gen_code(cpu, state, cflags);
        if (tb->page_addr[0] != TB_NO_PAGE) {
            jump_cache_set(cpu, state.pc, tb);
        }
    }
    return tb;
}

/// Chains a jump to another page, which led to `next` at `pc`: under the guard of the host page that pc's page maps
/// to now, and marks it where the block reads marks. A jump that was chained under another page stays as it is.
void tb_add_guarded_jump(CPU* cpu, TbSlot jump, TranslationBlock* next, uint64_t pc) {
    const void* host;
    if (tlb_code_page_nofault(cpu->env_ptr, pc, &host) != next->page_addr[0]) {
        return;
    }
    const uintptr_t page = reinterpret_cast<uintptr_t>(host) & TARGET_PAGE_MASK;
    uintptr_t guard = TB_GUARD_UNSET;
    if (jump.tb->jmp_guard[jump.n].compare_exchange_strong(guard, page, std::memory_order_release) || guard == page) {
        tb_add_jump(jump, next);
        // Marked at once, so that its next jump takes the chained jump on the mark.
        if (!(tb_cflags(jump.tb) & (CF_PARALLEL | CF_NO_GOTO_PTR))) {
            tb_mark_guarded_jump(cpu, jump.tb, jump.n, pc, target_mmu_index(cpu->env_ptr));
        }
    }
}

/// Runs `tb` and whatever is chained to it. Returns the last block, if known, with its TB_EXIT_ index.
TbSlot cpu_tb_exec(CPU* cpu, const TranslationBlock* tb, uint64_t pc) {
    trace_exec_tb(tb, pc);
    if (log_enabled(LOGMASK_EXEC | LOGMASK_CPU)) {
        log_cpu_exec(cpu, tb, pc);
    }
    const uintptr_t result = tcg_tb_exec(cpu->env_ptr, tb->host_code);
    cpu->can_do_io = 1;

    void* last = tcg_splitwx_to_rw(reinterpret_cast<const void*>(result & ~uintptr_t{TB_EXIT_MASK}));
    const TbSlot exit{static_cast<TranslationBlock*>(last), unsigned(result & TB_EXIT_MASK)};
    trace_exec_tb_exit(exit.tb, exit.n);
    if (exit.n == TB_EXIT_REQUESTED) {
        cpu->cc->tcg_ops->synchronize_from_tb(cpu, exit.tb);
        if (log_enabled(LOGMASK_EXEC)) {
            log_stopped_chain(cpu, exit.tb);
        }
    } else if (cpu->singlestep_flags && cpu->exception_index == EXCP_NONE) [[unlikely]] {
        cpu->exception_index = EXCP_DEBUG;
        cpu_loop_exit(cpu);
    }
    return exit;
}

/// `refused` was not entered because the decrementer is too low for it.
void refill_decrementer(CPU* cpu, const TranslationBlock* refused) {
    assert(icount_enabled());
    icount_update(cpu);
    const int64_t insns_left = std::min<int64_t>(UINT16_MAX, cpu->icount_budget);
    cpu->icount_decr_ptr->low = insns_left;
    cpu->icount_extra = cpu->icount_budget - insns_left;

    if (insns_left > 0 && insns_left < refused->icount) {
        assert(insns_left <= CF_COUNT_MASK && cpu->icount_extra == 0);
        cpu->cflags_next = with_count(tb_cflags(refused) & ~CF_INVALID, insns_left);
    }
}

// ---- Between blocks ----

int debug_exit(CPU* cpu) {
    if (!cpu->watchpoint_hit) {
        for (CPUWatchpoint* wp : cpu->watchpoints) {
            wp->flags &= ~BP_WATCHPOINT_HIT;
        }
    }
    // The handler may turn the event into a guest exception, and leave by long jump.
    cpu->exception_index = EXCP_DEBUG;
    call_if_set(cpu->cc->tcg_ops->debug_excp_handler, cpu);
    cpu->exception_index = EXCP_NONE;
    return EXCP_DEBUG;
}

/// Acts on `exception_index`. Returns the exit code if the loop must end.
std::optional<int> handle_exception(CPU* cpu) {
    if (cpu->exception_index < 0) {
        if (replay_cpu_hooks.has_exception() && budget_spent(cpu)) {
            // The recorded exception comes from an instruction that was never counted.
            cpu->cflags_next = with_count(cpu_current_tb_flags(cpu) & ~CF_USE_ICOUNT, 1) | CF_NOIRQ;
        }
        return std::nullopt;
    }
    if (cpu->exception_index >= EXCP_INTERRUPT) {
        return cpu->exception_index == EXCP_DEBUG ? debug_exit(cpu) : std::exchange(cpu->exception_index, EXCP_NONE);
    }
    if (!replay_cpu_hooks.exception()) {
        return replay_cpu_hooks.has_interrupt() ? std::nullopt : std::optional(EXCP_INTERRUPT);
    }

    const auto unlocked = cpu->cc->tcg_ops->do_interrupt_unlocked;
    if (!unlocked || !unlocked(cpu)) {
        zova_mutex_lock_iothread();
        cpu->cc->tcg_ops->do_interrupt(cpu);
        zova_mutex_unlock_iothread();
    }
    cpu->exception_index = EXCP_NONE;
    return cpu->singlestep_flags ? std::optional(debug_exit(cpu)) : std::nullopt;
}

enum class Next {
    Chain,      ///< Go on, and the last block may be chained to the next.
    Unchained,  ///< Go on, at what is not the last block's successor.
    Leave,      ///< Leave for an exit request, at the last block's successor, to which it may be chained first.
    Exception,  ///< Look at `exception_index`.
};

Next take_interrupt_locked(CPU* cpu, uint32_t request) {
    if (request & CPU_INTERRUPT_HALT) {
        replay_cpu_hooks.interrupt();
        cpu_reset_interrupt(cpu, CPU_INTERRUPT_HALT);
        cpu->halted = 1;
        cpu->exception_index = EXCP_HLT;
        return Next::Exception;
    }
    if (request & CPU_INTERRUPT_RESET) {
        replay_cpu_hooks.interrupt();
        cpu_reset(cpu);
        return Next::Exception;
    }
    const auto exec_interrupt = cpu->cc->tcg_ops->cpu_exec_interrupt;
    if (!exec_interrupt || !exec_interrupt(cpu, request)) {
        return Next::Chain;
    }
    replay_cpu_hooks.interrupt();
    cpu->exception_index = cpu->singlestep_flags ? EXCP_DEBUG : EXCP_NONE;
    return cpu->singlestep_flags ? Next::Exception : Next::Unchained;
}

Next serve_requests_locked(CPU* cpu) {
    const uint32_t hidden = cpu->singlestep_flags & SSTEP_NOIRQ ? CPU_INTERRUPT_SSTEP_MASK : 0;
    const uint32_t request = cpu->interrupt_request & ~hidden;
    if (request & CPU_INTERRUPT_DEBUG) {
        cpu_reset_interrupt(cpu, CPU_INTERRUPT_DEBUG);
        cpu->exception_index = EXCP_DEBUG;
        return Next::Exception;
    }
    const bool due = replay_cpu_hooks.mode != REPLAY_MODE_PLAY || replay_cpu_hooks.has_interrupt();
    const Next next = due ? take_interrupt_locked(cpu, request) : Next::Chain;
    if (next != Next::Exception && (cpu->interrupt_request & CPU_INTERRUPT_EXITTB)) {
        cpu_reset_interrupt(cpu, CPU_INTERRUPT_EXITTB);
        return Next::Unchained;
    }
    return next;
}

bool must_leave(const CPU* cpu) {
    const bool counted = cpu->cflags_next == CFLAGS_NONE || (cpu->cflags_next & CF_USE_ICOUNT);
    return cpu->exit_request || (icount_enabled() && counted && budget_spent(cpu));
}

/// Ends the loop's run for an exit request.
Next leave_for_request(CPU* cpu) {
    cpu->exit_request = false;
    if (cpu->exception_index == EXCP_NONE) {
        cpu->exception_index = EXCP_INTERRUPT;
    }
    return Next::Exception;
}

/// Whether the requests pending are interrupts that the vCPU's own state masks: an interrupt stays pending while the
/// guest's handler runs masked, until the handler acknowledges it, and the lock would be taken at every block
/// meanwhile.
bool requests_masked(CPU* cpu) {
    const auto masked = cpu->cc->tcg_ops->cpu_interrupts_masked;
    const uint32_t hidden = cpu->singlestep_flags & SSTEP_NOIRQ ? CPU_INTERRUPT_SSTEP_MASK : 0;
    return masked && masked(cpu, cpu_interrupt_request(cpu) & ~hidden);
}

/// Takes an interrupt that needs no big lock, where nothing records, replays or steps the vCPU: an entry that comes
/// from the vCPU's own registers alone. Returns false where the lock must be taken to look at the requests.
bool take_interrupt_unlocked(CPU* cpu) {
    const auto take = cpu->cc->tcg_ops->cpu_exec_interrupt_unlocked;
    if (!take || cpu->singlestep_flags || replay_cpu_hooks.mode != REPLAY_MODE_NONE ||
        !take(cpu, cpu_interrupt_request(cpu))) {
        return false;
    }
    cpu->exception_index = EXCP_NONE;
    // As after the locked way's entry, the loop looks at what is still pending before the vector's first block.
    cpu_look_at_interrupts(cpu);
    return true;
}

Next handle_interrupt(CPU* cpu) {
    tlb_finish_code_stores(cpu);
    tlb_grow_when_due(cpu);
    tb_serve_variant_requests(cpu);
    if (next_block_has(cpu, CF_NOIRQ)) {
        return Next::Chain;
    }
    // Others write their request first and the decrementer second, so with this order no request is missed.
    tb_take_exit_request(cpu);
    // Such as the shares of others' TLB flushes, after which the jump that left is not chained.
    const bool worked = process_loop_work(cpu);

    Next next = Next::Chain;
    if (cpu_interrupt_request(cpu) && !requests_masked(cpu)) {
        if (take_interrupt_unlocked(cpu)) {
            next = Next::Unchained;
        } else {
            // No guard: taking an interrupt may leave by long jump.
            zova_mutex_lock_iothread();
            next = serve_requests_locked(cpu);
            zova_mutex_unlock_iothread();
        }
    }
    if (worked && next == Next::Chain) {
        next = Next::Unchained;
    }
    if (next != Next::Exception && must_leave(cpu)) [[unlikely]] {
        return next == Next::Chain ? Next::Leave : leave_for_request(cpu);
    }
    return next;
}

/// Chains the jump by which `last` left to `tb`, the block found for its successor at `pc`.
void chain_last(CPU* cpu, TbSlot last, TranslationBlock* tb, uint64_t pc) {
    // The mapping of a next page that the block runs on into can change without the chain noticing.
    if (!last.tb || !tb_entered_by_first_page(tb)) {
        return;
    }
    if (last.tb->jmp_guard[last.n].load(std::memory_order_relaxed) == TB_GUARD_NONE) {
        tb_add_jump(last, tb);
    } else {
        tb_add_guarded_jump(cpu, last, tb, pc);
    }
}

/// Where an exit request is pending as `last` leaves by a jump that is not chained: chains the jump to the block
/// that the next round would have entered, as that round would. Exit requests come when the host's threads make
/// them, and a jump left unchained at one would go through the lookup once more, where the samples of hotness see
/// it. Counted and recorded runs, whose next block may be cut short, and a vCPU that the debugger steps or has
/// breakpoints in, whose lookups take other compile flags, chain only in the loop's own rounds. A pc that cannot be
/// fetched without a fault is left to the round after the request. The request stays pending meanwhile, so a
/// translation that leaves by long jump still leaves for it.
void chain_before_leaving(CPU* cpu, TbSlot last) {
    if (!last.tb || cpu->cflags_next != CFLAGS_NONE || cpu->singlestep_flags || !cpu->breakpoints.empty() ||
        icount_enabled() || replay_cpu_hooks.mode != REPLAY_MODE_NONE) {
        return;
    }
    const TbCpuState state = target_tb_cpu_state(cpu->env_ptr);
    if (tlb_code_page_nofault(cpu->env_ptr, state.pc, nullptr) == TB_NO_PAGE) {
        return;
    }
    chain_last(cpu, last, find_or_translate(cpu, state, cpu_current_tb_flags(cpu)), state.pc);
}

/// Returns when `exception_index` needs looking at.
void run_blocks(CPU* cpu, ClockAligner* aligner) {
    TbSlot last{};
    // The block whose test for exit requests took the vCPU's last sample of its entries, about to be entered again.
    const TranslationBlock* sampled = nullptr;
    uint32_t samples = 0;
    for (;;) {
        const Next next = handle_interrupt(cpu);
        if (next == Next::Exception) {
            return;
        }
        if (next == Next::Leave) {
            chain_before_leaving(cpu, last);
            leave_for_request(cpu);
            return;
        }
        const TbCpuState state = target_tb_cpu_state(cpu->env_ptr);
        uint32_t cflags = std::exchange(cpu->cflags_next, CFLAGS_NONE);
        if (cflags == CFLAGS_NONE) {
            cflags = cpu_current_tb_flags(cpu);
        }
        if (check_for_breakpoints(cpu, state.pc, &cflags)) {
            return;
        }

        TranslationBlock* tb = find_or_translate(cpu, state, cflags);
        if (std::exchange(sampled, nullptr) == tb) [[unlikely]] {
            if (TranslationBlock* region = tb_sample_entry(cpu, state, cflags, tb, samples)) {
                tb = region;
            }
        }
        if (next == Next::Chain) {
            chain_last(cpu, last, tb, state.pc);
        }

        last = cpu_tb_exec(cpu, tb, state.pc);
        if (last.n == TB_EXIT_REQUESTED) {
            if (icount_enabled()) {
                if (!cpu->icount_decr_ptr->exit_requested()) {
                    refill_decrementer(cpu, last.tb);
                }
            } else if (tb_region_samples_by_time()) {
                // The timer's sample, which may come with a request: either way the block whose test left takes it.
                if (const uint16_t due = cpu->engine->sample_due.exchange(0, std::memory_order_relaxed)) {
                    region_samples_taken(due);
                    sampled = last.tb;
                    samples = due;
                }
            } else if (tb_region_threshold() && tb_region_count_ran_out(cpu, last.tb)) {
                sampled = last.tb;
                samples = 1;
            }
            last = {};
        }
        if (icount_align_option) [[unlikely]] {
            aligner->align(cpu);
        }
    }
}

[[gnu::noinline]] int run_until_exit(CPU* cpu, ClockAligner* aligner) {
    for (;;) {
        if (const std::optional<int> code = handle_exception(cpu)) {
            return *code;
        }
        run_blocks(cpu, aligner);
    }
}

/// `rcu_depth` is the read sections' depth at the resume point: the jump may have skipped the ends of sections, or
/// the start of the one that a device access left while in the device.
void recover_from_long_jump(CPU* cpu, unsigned rcu_depth) {
    assert(cpu == current_cpu());
    if (zova_mutex_iothread_locked()) {
        zova_mutex_unlock_iothread();
    }
    rcu_read_restart(rcu_depth);
    cpu->plugin_mem_cbs = nullptr;
}

/// A function of its own, with no variable that a long jump could clobber.
[[gnu::noinline]] int run_from_resume_point(CPU* cpu, ClockAligner* aligner) {
    const unsigned rcu_depth = get_ptr_rcu_reader()->depth;
    if (sigsetjmp(cpu->jmp_env, 0)) {
        recover_from_long_jump(cpu, rcu_depth);
    }
    return run_until_exit(cpu, aligner);
}

[[gnu::noinline]] void step_serially(CPU* cpu) {
    const TbCpuState state = target_tb_cpu_state(cpu->env_ptr);
    // No exit request may turn the block away, or vCPUs that keep interrupting each other might never get on.
    const uint32_t cflags =
        with_count(cpu_current_tb_flags(cpu) & ~CF_PARALLEL, 1) | CF_NO_GOTO_TB | CF_NO_GOTO_PTR | CF_NOIRQ;
    cpu_tb_exec(cpu, find_or_translate(cpu, state, cflags), state.pc);
}

[[gnu::noinline]] void step_from_resume_point(CPU* cpu) {
    const unsigned rcu_depth = get_ptr_rcu_reader()->depth;
    if (sigsetjmp(cpu->jmp_env, 0)) {
        recover_from_long_jump(cpu, rcu_depth);
    } else {
        step_serially(cpu);
    }
}

/// Leaves guest code to run the instruction that called it again alone, with every other vCPU stopped: for an
/// operation that generated code cannot make atomic against the other vCPUs.
[[noreturn]] void helper_exit_atomic(ARMCPUState* env) { cpu_loop_exit_atomic(env_cpu(env), HOST_RETURN_ADDRESS()); }

}  // namespace

uint32_t cpu_current_tb_flags(const CPU* cpu) {
    if (cpu->singlestep_flags) [[unlikely]] {
        return cpu->base_cflags | CF_NO_GOTO_TB | CF_NO_GOTO_PTR | CF_SINGLE_STEP | 1;
    }
    if (tcg_one_insn_per_tb()) [[unlikely]] {
        return cpu->base_cflags | CF_NO_GOTO_TB | 1;
    }
    return log_enabled(LOGMASK_NOCHAIN) ? cpu->base_cflags | CF_NO_GOTO_TB : cpu->base_cflags;
}

void tcg_set_one_insn_per_tb(bool on) { one_insn_per_tb = on; }
bool tcg_one_insn_per_tb() { return one_insn_per_tb.load(std::memory_order_relaxed); }

void gen_lookup_tb_ptr(TCGv_ptr code) { tcg_helper<helper_lookup_tb_ptr, TCG_CALL_NO_WRITE_GLOBALS>(code, cpu_env); }

void gen_exit_atomic() { tcg_helper<helper_exit_atomic, TCG_CALL_NO_WRITE_GLOBALS | TCG_CALL_NO_RETURN>(cpu_env); }

void lookup_fill_runtime(TCGRuntime* runtime) {
    runtime->exits = {.lookup_learn = reinterpret_cast<const void*>(helper_lookup_tb_ptr_learn),
                      .lookup_chain = reinterpret_cast<const void*>(helper_lookup_tb_ptr_chain),
                      .lookup_refill = reinterpret_cast<const void*>(helper_lookup_tb_ptr_refill),
                      .mark_checked = reinterpret_cast<const void*>(helper_mark_prediction_checked),
                      .landing_chain = reinterpret_cast<const void*>(helper_landing_chain)};
}

void gen_mark_prediction_checked(TranslationBlock* tb, TCGv_i64 pc) {
    tcg_helper<helper_mark_prediction_checked, TCG_CALL_NO_READ_GLOBALS>(cpu_env, tcg_constant_ptr(tb), pc);
}

void gen_lookup_tb_ptr_chain(TCGv_ptr code, TranslationBlock* tb, uint64_t key, uint64_t flags2) {
    tcg_helper<helper_lookup_tb_ptr_chain, TCG_CALL_NO_WRITE_GLOBALS>(code, cpu_env, tcg_constant_ptr(tb),
                                                                      tcg_constant_i64(key), tcg_constant_i64(flags2));
}

void gen_lookup_tb_ptr_learn(TCGv_ptr code, TranslationBlock* tb) {
    tcg_helper<helper_lookup_tb_ptr_learn, TCG_CALL_NO_WRITE_GLOBALS>(code, cpu_env, tcg_constant_ptr(tb));
}

void gen_learn_prediction(TCGv_ptr code, TranslationBlock* tb) {
    tcg_helper<helper_learn_prediction, TCG_CALL_NO_WRITE_GLOBALS>(code, cpu_env, tcg_constant_ptr(tb));
}

void gen_lookup_tb_ptr_refill(TCGv_ptr code) {
    tcg_helper<helper_lookup_tb_ptr_refill, TCG_CALL_NO_WRITE_GLOBALS>(code, cpu_env);
}

void gen_run_on_missed(TranslationBlock* tb, int mmu_idx) {
    tcg_helper<helper_run_on_missed, TCG_CALL_NO_WRITE_GLOBALS>(cpu_env, tcg_constant_ptr(tb),
                                                                tcg_constant_i32(mmu_idx));
}

void gen_guarded_jump_missed(TCGv_ptr code, TranslationBlock* tb, unsigned n, int mmu_idx) {
    tcg_helper<helper_guarded_jump_missed, TCG_CALL_NO_WRITE_GLOBALS>(
        code, cpu_env, tcg_constant_ptr(tb), tcg_constant_i32(int32_t(n)), tcg_constant_i32(mmu_idx));
}

int cpu_exec(CPU* cpu) {
    set_current_cpu(cpu);
    if (cpu->halted) {
        if (!cpu_has_work(cpu)) {
            return EXCP_HALTED;
        }
        cpu->halted = 0;
    }

    RcuReadGuard rcu;
    call_if_set(cpu->cc->tcg_ops->cpu_exec_enter, cpu);
    ClockAligner aligner;
    if (icount_align_option) {
        aligner.start(cpu);
    }
    const int code = run_from_resume_point(cpu, &aligner);
    // What the guest broadcast and has not waited for yet reaches the others however long the vCPU stays out.
    tlb_broadcast_send(cpu);
    tlb_finish_code_stores(cpu);
    call_if_set(cpu->cc->tcg_ops->cpu_exec_exit, cpu);
    return code;
}

void cpu_exec_step_atomic(CPU* cpu) {
    start_exclusive();
    assert(cpu == current_cpu() && !cpu->running);
    cpu->running = true;
    {
        RcuReadGuard rcu;
        call_if_set(cpu->cc->tcg_ops->cpu_exec_enter, cpu);
        step_from_resume_point(cpu);
        tlb_finish_code_stores(cpu);
        call_if_set(cpu->cc->tcg_ops->cpu_exec_exit, cpu);
    }
    assert(cpu->in_exclusive_context);
    cpu->running = false;
    end_exclusive();
}

bool cpu_take_exception_in_block(CPU* cpu) {
    if (cpu->singlestep_flags || replay_cpu_hooks.mode != REPLAY_MODE_NONE) {
        return false;
    }
    const auto unlocked = cpu->cc->tcg_ops->do_interrupt_unlocked;
    if (!unlocked || !unlocked(cpu)) {
        return false;
    }
    cpu->exception_index = EXCP_NONE;
    // The loop would look at pending interrupts before the vector's first block.
    cpu_look_at_interrupts(cpu);
    return true;
}

void cpu_loop_exit(CPU* cpu) {
    cpu->can_do_io = 1;
    siglongjmp(cpu->jmp_env, 1);
}

void cpu_loop_exit_no_exception(CPU* cpu) {
    cpu->exception_index = EXCP_NONE;
    cpu_loop_exit(cpu);
}

void cpu_loop_exit_restore(CPU* cpu, uintptr_t retaddr) {
    if (retaddr) {
        cpu_restore_state(cpu, retaddr);
    }
    cpu_loop_exit(cpu);
}

void cpu_loop_exit_atomic(CPU* cpu, uintptr_t retaddr) {
    cpu->exception_index = EXCP_ATOMIC;
    cpu_loop_exit_restore(cpu, retaddr);
}

}  // namespace zova
