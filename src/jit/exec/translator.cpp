// The generic translator loop, the inline probe of the jump cache, and code loads.

#include "jit/exec/translator.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <utility>
#include <vector>

#include "base/util/byte_order.h"
#include "base/util/log.h"
#include "jit/exec/cpu_state.h"
#include "jit/exec/guest_access.h"
#include "jit/exec/jump_cache.h"
#include "jit/exec/probe.h"
#include "jit/exec/region_former.h"
#include "jit/exec/tb_gen.h"
#include "jit/exec/tb_lookup.h"
#include "jit/exec/tb_maintenance.h"
#include "jit/exec/tb_variant.h"
#include "jit/plugins/instrument.h"
#include "jit/tcg/context.h"
#include "jit/tcg/op.h"
#include "jit/tcg/runtime.h"
#include "machine/cpu/cpu.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

/// The compile flags that hold for every block of a vCPU. Any other asks for something special.
constexpr uint32_t CF_ORDINARY = CF_CLUSTER_MASK | CF_PARALLEL | CF_USE_ICOUNT;

bool same_page(uint64_t a, uint64_t b) { return ((a ^ b) & TARGET_PAGE_MASK) == 0; }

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

bool region_covers(const DisasContextBase* base, uint64_t pc) {
    const auto covers = [pc](uint64_t start, uint64_t end) { return start <= pc && pc < end; };
    if (covers(base->run_start, base->pc_next)) {
        return true;
    }
    return std::any_of(base->runs.begin(), base->runs.end(),
                       [&](const TranslatedRun& run) { return covers(run.start, run.end); });
}

/// The first of the block's records of predictions and direct jumps (see tb_jump_record()) for which `has_room` holds;
/// in a region, a new part where none does. -1 where there is none.
template <class Room>
int find_record(DisasContextBase* base, Room has_room) {
    TranslationBlock* tb = base->tb;
    for (unsigned record = 0; record <= tb->part_count; record++) {
        if (has_room(record)) {
            return int(record);
        }
    }
    return base->region && tb_add_region_part(tb) ? int(tb->part_count) : -1;
}

/// Takes side exit `i` into the region: its branches lead to a start of one of the region's blocks. Where the main line
/// falls into that start, `joined`, the label is an ordinary one; otherwise it stays one that only branches come to.
/// Either way it holds the region's values in host registers (see choose_region_held_globals()).
SideExit take_side_exit(DisasContextBase* base, unsigned i, bool joined) {
    const SideExit exit = base->side_exits[i];
    base->side_exits.erase(&base->side_exits[i]);
    if (joined) {
        exit.label->leaves_block = false;
    }
    if (!base->heads.full()) {
        base->heads.push_back({exit.dest, exit.label, exit.state, false});
    }
    return exit;
}

bool may_be_held(TCGTempIdx t) {
    const TCGTemp& temp = tcg_ctx->temps[t];
    // The tables' bases stay out: a register is worth more to a guest register, and a call may replace the table.
    return temp.kind == TEMP_GLOBAL && temp.mem_base == cpu_env.index && t != cpu_env.index &&
           (temp.type == TCG_TYPE_I32 || temp.type == TCG_TYPE_I64) && !tcg_is_tlb_table(t);
}

/// Makes the globals that the code from `from` on reads before it writes them, in the order that it first reads
/// them, those that `label` holds, up to TCGLabel::MAX_LOOP_GLOBALS of them.
void choose_loop_globals(const TCGOp* from, TCGLabel* label) {
    TCGTempSet written;
    label->held_count = 0;
    for (const TCGOp* op = from; op && label->held_count < TCGLabel::MAX_LOOP_GLOBALS; op = TCGOpList::next(op)) {
        for (unsigned i = op->nb_oargs; i < op->nb_args() && label->held_count < TCGLabel::MAX_LOOP_GLOBALS; i++) {
            const TCGTempIdx t = op->args[i];
            TCGTempIdx* held_end = label->held_globals + label->held_count;
            if (may_be_held(t) && !written.test(t) && std::find(label->held_globals, held_end, t) == held_end) {
                label->held_globals[label->held_count++] = t;
            }
        }
        for (unsigned i = 0; i < op->nb_oargs; i++) {
            written.set(op->args[i]);
        }
    }
}

/// Goes round none of the region's loops.
constexpr uint32_t NOT_CARRIED = UINT32_MAX;

/// For each global, the guest instructions of the shortest of the region's loops that it goes round (written in the
/// loop, and read from its head on before the code there writes it), or none. Each such value that a label does not
/// hold is stored on the way round and loaded again after the head, in the chain from one round to the next, where a
/// value that is only read costs a load off that chain; and the shorter the loop, the more often. A loop is the code
/// from a head to a branch back to it (by way of code after the region's end or not), in the order of the ops, as
/// choose_loop_globals() takes a block's, less the instructions outside the guest's code from the head's instruction
/// to the branch's.
struct RegionLoopValues {
    /// For each global, the instructions of the shortest loop that it goes round, or NOT_CARRIED.
    std::vector<uint32_t> carried;
    /// The globals that one of the loops discards before it reads them, as the flags are where a flag-setting
    /// instruction makes them meaningless. Held where the loop goes round without them, such a value is dead in its
    /// register there, and the way round loads it again from the register file only to keep the label's register.
    TCGTempSet dropped;
    /// The globals that the region's innermost loops name, those of whose instructions no other loop's lie within
    /// theirs; whether there is such a loop. Every held value takes a register from every round of every loop, and
    /// where an innermost loop's own code needs that register, a value that the loop does not name goes to memory
    /// and is loaded again on its way round, at every round. Only those that an innermost loop names are held then:
    /// the others go through memory in the outer loops, which go round less often.
    TCGTempSet innermost_named;
    bool has_innermost = false;
};

RegionLoopValues region_loop_carried(const DisasContextBase* base) {
    TCGContext* s = tcg_ctx;
    std::vector<const TCGOp*> ops;
    for (const TCGOp* op : s->ops) {
        ops.push_back(op);
    }
    // The branches by way of code after the region's end stand for jumps to their heads; that code, which starts at
    // the first of their labels, goes round no loop of its own.
    const auto head_of = [base](TCGLabel* label) {
        for (const RegionBranch& branch : base->branches) {
            if (branch.label == label) {
                return base->heads[branch.head].label;
            }
        }
        return label;
    };
    std::size_t end = ops.size();
    for (std::size_t i = 0; i < ops.size(); i++) {
        if (ops[i]->opc == TCGOpcode::set_label && head_of(ops[i]->label()) != ops[i]->label()) {
            end = i;
            break;
        }
    }
    std::vector<std::pair<TCGLabel*, std::size_t>> placed;
    std::vector<std::pair<std::size_t, std::size_t>> loops;
    for (std::size_t i = 0; i < end; i++) {
        const TCGOp* op = ops[i];
        if (op->opc == TCGOpcode::set_label) {
            placed.emplace_back(op->label(), i);
        } else if (op->opc == TCGOpcode::br || op->opc == TCGOpcode::brcond) {
            TCGLabel* target = head_of(op->label());
            const auto at = std::ranges::find(placed, target, &std::pair<TCGLabel*, std::size_t>::first);
            if (at != placed.end()) {
                loops.emplace_back(at->second, i);
            }
        }
    }
    const auto insn_pc = [](const TCGOp* op) { return tcg_get_insn_start_param(op, 0); };
    RegionLoopValues values{std::vector<uint32_t>(s->nb_globals, NOT_CARRIED), {}, {}, false};
    struct LoopRange {
        uint64_t head_pc, branch_pc;
        TCGTempSet named;
    };
    std::vector<LoopRange> ranges;
    for (const auto& [first, last] : loops) {
        // The loop's own instructions are those from its head's to its branch's: code of other places that the ops
        // put between them (a call's way that runs on into its callee, a block after a side exit) is not on its way
        // round, and neither makes it longer nor carries values for it.
        uint64_t head_pc = 0, branch_pc = 0;
        bool head_found = false;
        for (std::size_t i = first; i <= last; i++) {
            if (ops[i]->opc == TCGOpcode::insn_start) {
                branch_pc = insn_pc(ops[i]);
                if (!head_found) {
                    head_pc = branch_pc;
                    head_found = true;
                }
            }
        }
        const bool ranged = head_found && head_pc <= branch_pc;
        uint32_t length = 0;
        bool in_loop = true;
        TCGTempSet written;
        TCGTempSet read_first;
        TCGTempSet named;
        for (std::size_t i = first; i <= last; i++) {
            const TCGOp* op = ops[i];
            if (op->opc == TCGOpcode::insn_start) {
                in_loop = !ranged || (insn_pc(op) >= head_pc && insn_pc(op) <= branch_pc);
                length += in_loop;
                continue;
            }
            if (!in_loop) {
                continue;
            }
            if (op->opc == TCGOpcode::discard) {
                const TCGTempIdx t = op->args[0];
                if (t < s->nb_globals && !read_first.test(t) && !written.test(t)) {
                    values.dropped.set(t);
                }
                continue;
            }
            for (unsigned a = op->nb_oargs; a < op->nb_args(); a++) {
                const TCGTempIdx t = op->args[a];
                if (t < s->nb_globals && !written.test(t)) {
                    read_first.set(t);
                }
            }
            for (unsigned a = 0; a < op->nb_oargs; a++) {
                if (op->args[a] < s->nb_globals) {
                    written.set(op->args[a]);
                }
            }
            for (unsigned a = 0; a < op->nb_args(); a++) {
                if (op->args[a] < s->nb_globals) {
                    named.set(op->args[a]);
                }
            }
        }
        for (TCGTempIdx t = 0; t < s->nb_globals; t++) {
            if (read_first.test(t) && written.test(t)) {
                values.carried[t] = std::min(values.carried[t], length);
            }
        }
        // A branch that comes before its head in the guest's code, as where the region's blocks run on into a head
        // translated earlier, has no range of instructions that other loops could lie within.
        if (ranged) {
            ranges.push_back({head_pc, branch_pc, named});
        }
    }
    for (const LoopRange& loop : ranges) {
        const bool holds_another = std::ranges::any_of(ranges, [&](const LoopRange& other) {
            return loop.head_pc <= other.head_pc && other.branch_pc <= loop.branch_pc &&
                   (other.head_pc != loop.head_pc || other.branch_pc != loop.branch_pc);
        });
        if (!holds_another) {
            values.innermost_named |= loop.named;
            values.has_innermost = true;
        }
    }
    return values;
}

/// The globals that a region with no loop holds across its labels at most. Its held values save a load at each join
/// that they reach in registers, once for each entry, but take registers from the code of every block for its own
/// values, which then go to memory around its accesses and calls instead.
constexpr unsigned REGION_HELD_WITHOUT_LOOPS = 5;

/// Every head of the region, every branch to one by way of code after the region's end and every label that the main
/// line may come to holds the same globals, up to TCGLabel::MAX_HELD_GLOBALS (REGION_HELD_WITHOUT_LOOPS where the
/// region has no loop): those that go round the region's loops first, the shortest loops' first (see
/// region_loop_carried()), then those that the most of the region's instructions name; where the region has loops,
/// only those that one of its innermost loops names. A way from one
/// label to another then moves values between registers at most, and mostly not even that, as each label takes the
/// registers that the values are in where the code first comes to it.
void choose_region_held_globals(DisasContextBase* base) {
    TCGContext* s = tcg_ctx;
    static_assert(TCG_MAX_TEMPS <= 4096);
    const RegionLoopValues loop_values = region_loop_carried(base);
    const std::vector<uint32_t>& carried = loop_values.carried;
    // Counted once for each guest instruction that names them, so that the long code of an exit, which names the pc
    // many times, counts as one instruction.
    uint16_t uses[TCG_MAX_TEMPS] = {};
    TCGTempSet named;
    for (const TCGOp* op : s->ops) {
        if (op->opc == TCGOpcode::insn_start) {
            named = {};
        }
        // A discard says that the value is dead: no use that a register serves. Counted, the flags that a flag-setting
        // instruction makes meaningless after each head would take held registers, and be loaded again at each head.
        if (op->opc == TCGOpcode::discard) {
            continue;
        }
        for (unsigned i = 0; i < op->nb_args(); i++) {
            const TCGTempIdx t = op->args[i];
            if (t < s->nb_globals && !named.test(t) && may_be_held(t) && uses[t] < UINT16_MAX) {
                named.set(t);
                uses[t]++;
            }
        }
    }
    TCGTempIdx held[TCGLabel::MAX_HELD_GLOBALS];
    unsigned count = 0;
    for (TCGTempIdx t = 1; t < s->nb_globals; t++) {
        // One that a loop discards and does not carry stays in memory: its uses are outside the loop, where a load
        // serves them once, and held it would be loaded again at every round.
        if (uses[t] == 0 || (loop_values.dropped.test(t) && carried[t] == NOT_CARRIED)) {
            continue;
        }
        // Nor one that no innermost loop names, where the region has loops within loops or of its own.
        if (loop_values.has_innermost && !loop_values.innermost_named.test(t)) {
            continue;
        }
        // Kept in order of rank, the first of equals first: those of the shortest loops, then those of the most uses.
        const auto ranks_below = [&](TCGTempIdx a, TCGTempIdx b) {
            return std::pair(carried[a], -int(uses[a])) > std::pair(carried[b], -int(uses[b]));
        };
        unsigned at = count < TCGLabel::MAX_HELD_GLOBALS ? count++ : count;
        while (at > 0 && ranks_below(held[at - 1], t)) {
            if (at < TCGLabel::MAX_HELD_GLOBALS) {
                held[at] = held[at - 1];
            }
            at--;
        }
        if (at < TCGLabel::MAX_HELD_GLOBALS) {
            held[at] = t;
        }
    }
    if (!loop_values.has_innermost) {
        count = std::min(count, REGION_HELD_WITHOUT_LOOPS);
    }
    const auto hold = [&](TCGLabel* label) {
        label->held_count = count;
        std::copy_n(held, count, label->held_globals);
    };
    for (const RegionHead& head : base->heads) {
        hold(head.label);
    }
    for (const RegionBranch& branch : base->branches) {
        hold(branch.label);
    }
    // So does every other label that the main line may come to, such as those within an instruction's code; one that
    // only leaves the region stores what it must on its way and holds nothing.
    for (TCGOp* op : s->ops) {
        if (op->opc == TCGOpcode::set_label && !op->label()->leaves_block) {
            hold(op->label());
        }
    }
    // Only a label that a later jump comes back to has them all in registers. `held_placed` marks those passed, until
    // the register allocator places them.
    for (TCGOp* op : s->ops) {
        if (op->opc == TCGOpcode::set_label) {
            op->label()->held_loaded = false;
        }
    }
    for (TCGOp* op : s->ops) {
        if (op->opc == TCGOpcode::set_label) {
            op->label()->held_placed = true;
        } else if ((op->opc == TCGOpcode::br || op->opc == TCGOpcode::brcond) && op->label()->held_placed) {
            op->label()->held_loaded = true;
        }
    }
    // So does a branch to a head by way of code after the region's end, which goes on to the head and nowhere else: a
    // constant or a value in memory that it kept in memory would be stored on the branch's way only to be loaded again
    // before the jump to the head.
    for (const RegionBranch& branch : base->branches) {
        branch.label->held_loaded = true;
    }
    for (TCGOp* op : s->ops) {
        if (op->opc == TCGOpcode::set_label) {
            op->label()->held_placed = false;
        }
    }
}

void log_guest_code(CPU* cpu, const TranslatorOps* ops, const DisasContextBase* base) {
    if (LogFile log{}) {
        fprintf(log.get(), "----------------\n");
        ops->disas_log(base, cpu, log.get());
        fprintf(log.get(), "\n");
    }
}

/// Leaves in `host` where the vCPU's TLB maps `pc` for fetches at `mmu_idx`, and goes to `lost` where the code
/// comparator of pc's slot in the fast table is not that of pc's page with no flags, as translator_guarded_goto_tb()
/// finds it: for a page with a breakpoint, of another size or for a device. A slot that holds no code entry for pc's
/// page has lost it to a data access, and nothing else brings it back, since the jump cache finds blocks without the
/// TLB.
void gen_code_host_address(TCGv_i64 host, TCGv_i64 pc, int mmu_idx, TCGLabel* lost) {
    const TCGv_ptr entry = tcg_temp_new_ptr();
    const TCGv_ptr mask = tcg_temp_new_ptr();
    const TCGv_i64 page = tcg_temp_new_i64();
    tcg_gen_ld_ptr(mask, cpu_env, env_tlb_fast_offset(mmu_idx) + offsetof(CPUTLBDescFast, mask));
    tcg_gen_ld_ptr(entry, cpu_env, env_tlb_fast_offset(mmu_idx) + offsetof(CPUTLBDescFast, table[MMU_INST_FETCH]));
    // The slot's offset, from a rotation that the host does in one instruction: the mask clears the bits that it
    // brings round to the top, as a shift would have.
    tcg_gen_rotri_i64(host, pc, TARGET_PAGE_BITS - CPU_TLB_ENTRY_BITS);
    tcg_gen_and_i64(host, host, as_i64(mask));
    tcg_gen_add_ptr(entry, entry, as_ptr(host));
    tcg_temp_free(mask);
    tcg_gen_andi_i64(page, pc, TARGET_PAGE_MASK);
    tcg_gen_ld_i64(host, entry, offsetof(CPUTLBAccessEntry, comparator));
    tcg_gen_brcond_i64(TCG_COND_NE, host, page, lost);
    tcg_temp_free(page);
    tcg_gen_ld_i64(host, entry, offsetof(CPUTLBAccessEntry, addend));
    tcg_gen_add_i64(host, host, pc);
    tcg_temp_free(entry);
}

/// Starts the prediction of the jump that ends `tb` with none.
void reset_prediction(TranslationBlock* tb) {
    tb->indirect_block.store(jump_cache_no_block(), std::memory_order_relaxed);
    tb->indirect_pc.store(0, std::memory_order_relaxed);
    tb->indirect_checked.store(TB_MARK_NONE, std::memory_order_relaxed);
    if (tb_cflags(tb) & CF_PARALLEL) {
        *tb_prediction_marks(tb) = PredictionMarks{};
    }
    tb->indirect_changes.store(0, std::memory_order_relaxed);
    tb->jmp_guard[TB_JMP_PREDICTED].store(TB_GUARD_UNSET, std::memory_order_relaxed);
    tb->chain_mask.store(tb_cflags(tb) & CF_PARALLEL ? 0 : ~uint64_t{0}, std::memory_order_relaxed);
    tb->chain_holds = 1;
    tb->second_pc = 0;
    tb->second_code = nullptr;
    tb->second_checked = TB_MARK_NONE;
    tb->second_generation = 0;
}

/// Goes to `label` where the jump that ends `tb` leads to the pc that its prediction was last made for, with
/// TCG_COND_EQ, or where it leads elsewhere, with TCG_COND_NE.
void gen_prediction_test(TranslationBlock* tb, TCGv_i64 pc, TCGCond cond, TCGLabel* label) {
    reset_prediction(tb);
    const TCGv_i64 word = tcg_temp_new_i64();
    tcg_gen_ld_i64(word, tcg_constant_ptr(&tb->indirect_pc), 0);
    tcg_gen_brcond_i64(cond, word, pc, label);
    tcg_temp_free(word);
}

/// Emits the jumps to the block that the block's jump to `pc` is predicted to lead to, where that is still the block
/// that a lookup would find; otherwise the lookup that makes the block found the prediction. Placed after the inline
/// probe of the jump cache, and reached from gen_prediction_test(): a jump that leads elsewhere than last time goes
/// through the probe with the pc still in a host register, which a label would have stored and loaded again. Where
/// the jump has no inline probe, the test falls through to here, and goes to `unpredicted`, placed at that lookup,
/// when the pc is another. The block's key is `key` and `flags2`, CF_INVALID being part of `key`. Nothing is read from
/// the jump cache, whose entry is the wait that this saves. Both jumps need the vCPU's TLB to map pc, for fetches at
/// `mmu_idx`, with an entry of no flags for a whole page: a breakpoint in pc's page shows in the entry's code
/// comparator, which is compared whole.
///
/// Both are for the pc that the jump led to last. First the chained jump of TB_JMP_PREDICTED, taken where the TLB maps
/// pc to the host address of the blocks that the slot is chained to (see `jmp_guard`): each of them has the key, and
/// invalidating it unchains the slot, as for a direct jump. Like a direct jump it leaves the trace state aside, which
/// translated code does not depend on. In a block without CF_PARALLEL, a jump that finds the TLB so marks the record
/// with the vCPU's epoch (`indirect_checked`), and later jumps to that pc take the chained jump on the
/// mark alone until the epoch ends: they wait for no TLB entry, only for the line that holds the prediction.
/// In a block of CF_PARALLEL, which other vCPUs run and learn predictions in at the same time, each of the first
/// TB_MARKED_VCPUS vCPUs keeps a mark of its own, of the pc that it checked and its generation (`PredictionMarks`), so
/// that one vCPU's mark is never taken for another's, nor for another pc than its own.
///
/// Then the jump to the block that the jump led to last (see `indirect_block`), taken when that has the key, its trace
/// state is the vCPU's, and the TLB maps pc to the host address that the block was made from. Where the slot may be
/// chained there, the lookup is made instead, and chains it: in a block without CF_PARALLEL, at once while the slot is
/// free or its first TB_CHAIN_MOVES moves last, and after those once the prediction has held there TB_CHAIN_HOLDS
/// times (`chain_holds`), so that a prediction that settles on another block takes the chained jump and its mark
/// again, while a jump that goes elsewhere each time moves its slot at most once in that many.
///
/// `tb` is the record that keeps the jump's prediction, the block's own or a part of its region, and `slot` that
/// record's TB_JMP_PREDICTED as goto_tb numbers the region's jumps (see tb_jump_record()). With `untag`, `pc` is still
/// to be untagged on the way to `unpredicted`; every other way has the prediction's pc, which has no tag.
void gen_predicted_jump(DisasContextBase* base, TranslationBlock* tb, unsigned slot, TCGv_i64 pc, uint64_t key,
                        uint64_t flags2, int mmu_idx, TCGLabel* unpredicted, TranslatorUntag untag) {
    CPU* cpu = tcg_ctx->cpu;
    static_assert(sizeof(cpu->trace_state.current) == sizeof(uint32_t));
    TCGLabel* lost = gen_new_label();
    TCGLabel* chained = gen_new_label();
    TCGLabel* learn = gen_new_label();
    TCGLabel* relearn = unpredicted ? unpredicted : gen_new_label();
    // Past the tests of the prediction, the host address and the jump's guard.
    for (TCGLabel* label : {lost, chained, learn, relearn}) {
        label->far = true;
    }
    // The lookups: each ends the block by a helper's answer.
    for (TCGLabel* label : {lost, learn, relearn}) {
        label->cold = true;
    }
    const TCGv_ptr next = tcg_temp_new_ptr();
    const TCGv_i64 host = tcg_temp_new_i64();
    const TCGv_i64 word = tcg_temp_new_i64();
    const TCGv_i64 own = tcg_temp_new_i64();

    constexpr ptrdiff_t LINK_EPOCH = ENV_JUMP_CACHE_OFFSET + offsetof(JumpCache, link_epoch);
    constexpr ptrdiff_t MARK_OFFSET = ENV_JUMP_CACHE_OFFSET + offsetof(JumpCache, mark_offset);
    // The test of the target's page and of the prediction's record, once in an epoch: in the cold code,
    // so that the main line goes from the mark's test straight to the chained jump.
    TCGLabel* unchecked = gen_new_label();
    unchecked->far = true;
    unchecked->cold = true;
    TCGLabel* checked = gen_new_label();
    checked->far = true;
    checked->cold = true;
    if (!(tb_cflags(tb) & CF_PARALLEL)) {
        tcg_gen_ld_i64(word, tcg_constant_ptr(&tb->indirect_checked), 0);
        tcg_gen_ld_i64(own, cpu_env, LINK_EPOCH);
        tcg_gen_brcond_i64(TCG_COND_NE, word, own, unchecked);
    } else {
        const TCGv_ptr mark = tcg_temp_new_ptr();
        tcg_gen_ld_ptr(mark, cpu_env, MARK_OFFSET);
        tcg_gen_add_ptr(mark, mark, tcg_constant_ptr(tb));
        tcg_gen_ld_i64(word, mark, offsetof(PredictionMark, pc));
        tcg_gen_brcond_i64(TCG_COND_NE, word, pc, unchecked);
        tcg_gen_ld_i64(word, mark, offsetof(PredictionMark, generation));
        tcg_gen_ld_i64(own, cpu_env, LINK_EPOCH);
        tcg_gen_brcond_i64(TCG_COND_NE, word, own, unchecked);
        tcg_temp_free(mark);
    }
    gen_set_label(chained);
    tcg_gen_goto_tb(slot);
    // Unchained under the guard of pc's host address: its block was invalidated, and a new one is chained. Not to
    // the label right after, where the branch would go and the main line would fall into the lookup.
    tcg_gen_br(learn);

    gen_set_label(unchecked);
    gen_code_host_address(host, pc, mmu_idx, lost);
    tcg_gen_ld_i64(word, tcg_constant_ptr(&tb->jmp_guard[TB_JMP_PREDICTED]), 0);
    tcg_gen_brcond_i64(TCG_COND_EQ, word, host, checked);

    const TCGv_i64 difference = tcg_temp_new_i64();
    tcg_gen_ld_ptr(next, tcg_constant_ptr(&tb->indirect_block), 0);
    tcg_gen_ld_i64(difference, next, offsetof(TranslationBlock, flags2));
    tcg_gen_xori_i64(difference, difference, flags2);
    tcg_gen_ld_i64(word, next, offsetof(TranslationBlock, flags));
    tcg_gen_xori_i64(word, word, key);
    tcg_gen_or_i64(difference, difference, word);
    tcg_gen_ld32u_i64(word, next, offsetof(TranslationBlock, trace_state));
    tcg_gen_ld32u_i64(own, cpu_env, env_offset_of(cpu, &cpu->trace_state.current));
    tcg_gen_xor_i64(word, word, own);
    tcg_gen_or_i64(difference, difference, word);
    tcg_gen_ld_i64(word, next, offsetof(TranslationBlock, host_pc));
    tcg_gen_xor_i64(word, word, host);
    tcg_gen_or_i64(difference, difference, word);
    tcg_gen_brcondi_i64(TCG_COND_NE, difference, 0, relearn);
    tcg_temp_free(difference);
    tcg_temp_free(host);
    tcg_temp_free(own);

    // Its guard is another block's: the slot is free, or moves once the prediction has held long enough.
    if (!(tb_cflags(tb) & CF_PARALLEL)) {
        const TCGv_i32 holds = tcg_temp_new_i32();
        tcg_gen_ld_i32(holds, tcg_constant_ptr(&tb->chain_holds), 0);
        tcg_gen_subi_i32(holds, holds, 1);
        tcg_gen_st_i32(holds, tcg_constant_ptr(&tb->chain_holds), 0);
        tcg_gen_brcondi_i32(TCG_COND_LE, holds, 0, learn);
        tcg_temp_free(holds);
    }
    tcg_gen_ld_i64(word, tcg_constant_ptr(&tb->jmp_dest[TB_JMP_PREDICTED]), 0);
    tcg_gen_brcondi_i64(TCG_COND_EQ, word, 0, learn);
    tcg_temp_free(word);
    tcg_gen_ld_ptr(next, next, offsetof(TranslationBlock, host_code));
    tcg_gen_goto_ptr(next);

    // Without CF_PARALLEL only this vCPU's thread runs the block, and it changes the prediction and the guard only in
    // helpers, which clear the mark first; with it, the guard never changes but to be closed, and the mark is of pc.
    gen_set_label(checked);
    if (tb_cflags(tb) & CF_PARALLEL) {
        const TCGv_i64 place = tcg_temp_new_i64();
        tcg_gen_ld_i64(place, cpu_env, MARK_OFFSET);
        tcg_gen_brcondi_i64(TCG_COND_EQ, place, offsetof(TranslationBlock, indirect_pc), chained);
        tcg_temp_free(place);
    }
    gen_mark_prediction_checked(tb, pc);
    tcg_gen_br(chained);

    gen_set_label(learn);
    gen_lookup_tb_ptr_chain(next, tb, key, flags2);
    tcg_gen_goto_ptr(next);

    // The lookup brings the entry back first, so that the next jump passes; the block it finds is the prediction's
    // whenever the page still maps where it did.
    gen_set_label(lost);
    gen_lookup_tb_ptr_refill(next);
    tcg_gen_goto_ptr(next);

    // The prediction was for this pc, but its block is gone, has another key or was made from another page; or it was
    // for another pc.
    gen_set_label(relearn);
    if (untag) {
        untag(base, pc);
    }
    gen_lookup_tb_ptr_learn(next, tb);
    tcg_gen_goto_ptr(next);
    tcg_temp_free(next);
}

/// Jumps to `code`, the host code of the block that the jump cache found for the pc, after the jump that ends `tb`
/// missed its prediction; and makes that block the prediction. One that has changed its target too often to be worth
/// predicting each time takes the new one only on every TB_INDIRECT_RELEARN'th jump of this kind that its vCPU makes,
/// so that a jump whose target has settled somewhere new comes to predict it, while one that goes elsewhere each time
/// mostly passes by its prediction with no store but the count's, one instruction on the count where it lies. Both ways
/// of learning are off the main line, and the call there finds the entry again: a value that a label needs waits in a
/// slot of the stack frame, and the main line's jump would wait on that slot's store and load.
void gen_jump_and_learn(TranslationBlock* tb, TCGv_ptr code) {
    TCGLabel* count = gen_new_label();
    TCGLabel* learn = gen_new_label();
    TCGLabel* relearn = gen_new_label();
    count->cold = learn->cold = relearn->cold = true;
    const TCGv_i32 changes = tcg_temp_new_i32();
    tcg_gen_ld_i32(changes, tcg_constant_ptr(&tb->indirect_changes), 0);
    tcg_gen_brcondi_i32(TCG_COND_LTU, changes, TB_INDIRECT_CHANGES, count);
    constexpr ptrdiff_t COUNTDOWN = ENV_JUMP_CACHE_OFFSET + offsetof(JumpCache, relearn_countdown);
    tcg_gen_countdown_branch(COUNTDOWN, relearn);
    tcg_gen_goto_ptr(code);

    // The count ran out: it starts again, and this jump learns.
    gen_set_label(relearn);
    tcg_gen_st16_i32(tcg_constant_i32(TB_INDIRECT_RELEARN - 1), cpu_env, COUNTDOWN);
    tcg_gen_br(learn);

    gen_set_label(count);
    tcg_gen_ld_i32(changes, tcg_constant_ptr(&tb->indirect_changes), 0);
    tcg_gen_addi_i32(changes, changes, 1);
    tcg_gen_st_i32(changes, tcg_constant_ptr(&tb->indirect_changes), 0);
    tcg_temp_free(changes);
    gen_set_label(learn);
    gen_learn_prediction(code, tb);
    tcg_gen_goto_ptr(code);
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

namespace {

/// `value` shifted left by `count`, or right where it is negative, where only the bits of `masks` are read of it: as
/// a rotation where none of those bits takes a bit that wraps round, which the host makes into another register in
/// one instruction where a shift takes a copy first.
void gen_shift_i64(TCGv_i64 result, TCGv_i64 value, int count, uint64_t masks) {
    const uint64_t wrapped = count >= 0 ? (uint64_t{1} << count) - 1 : ~(~uint64_t{0} >> -count);
    if (count != 0 && !(masks & wrapped)) {
        tcg_gen_rotli_i64(result, value, unsigned(count) & 63);
    } else if (count >= 0) {
        tcg_gen_shli_i64(result, value, count);
    } else {
        tcg_gen_shri_i64(result, value, -count);
    }
}

}  // namespace

TCGv_ptr gen_jump_cache_entry(TCGv_i64 pc) {
    const int shift = TARGET_PAGE_BITS - JumpCache::GROUP_BITS;
    const int entry_bits = std::countr_zero(sizeof(JumpCache::Entry));
    // index() within the group, (pc ^ pc >> shift) & (GROUP_SIZE - 1), and the group, (pc ^ pc >> shift) >> shift
    // & (SIZE - GROUP_SIZE), each shifted up to the entry's bytes.
    const TCGv_i64 within = tcg_temp_new_i64();
    const TCGv_i64 group = tcg_temp_new_i64();
    const TCGv_i64 mixed = tcg_temp_new_i64();
    constexpr uint64_t WITHIN = (JumpCache::GROUP_SIZE - 1) << entry_bits;
    constexpr uint64_t GROUP = (JumpCache::SIZE - JumpCache::GROUP_SIZE) << entry_bits;
    gen_shift_i64(within, pc, entry_bits, WITHIN);
    gen_shift_i64(mixed, pc, entry_bits - shift, WITHIN | GROUP);
    gen_shift_i64(group, pc, entry_bits - 2 * shift, GROUP);
    tcg_gen_xor_i64(within, within, mixed);
    tcg_gen_xor_i64(group, group, mixed);
    tcg_temp_free(mixed);
    tcg_gen_andi_i64(within, within, WITHIN);
    tcg_gen_andi_i64(group, group, GROUP);
    tcg_gen_or_i64(within, within, group);
    tcg_temp_free(group);

    const TCGv_ptr entry = tcg_temp_new_ptr();
    tcg_gen_add_ptr(entry, as_ptr(within), cpu_env);
    tcg_temp_free(within);
    return entry;
}

TCGv_ptr gen_jump_cache_hit(TCGv_ptr entry, TCGv_i64 pc, uint64_t key, uint64_t flags2, TCGLabel* miss) {
    const TCGv_ptr code = tcg_temp_new_ptr();
    const TCGv_i64 word = tcg_temp_new_i64();
    constexpr ptrdiff_t ENTRY = ENV_JUMP_CACHE_OFFSET;
    tcg_gen_ld_ptr(code, entry, ENTRY + offsetof(JumpCache::Entry, host_code));
    tcg_gen_ld_i64(word, entry, ENTRY + offsetof(JumpCache::Entry, pc));
    const TCGv_i64 difference = tcg_temp_new_i64();
    tcg_gen_xor_i64(difference, word, pc);
    const TCGv_i64 own = tcg_temp_new_i64();
    tcg_gen_ld_i64(word, entry, ENTRY + offsetof(JumpCache::Entry, space));
    tcg_gen_ld_i64(own, cpu_env, ENV_JUMP_CACHE_OFFSET + offsetof(JumpCache, space));
    tcg_gen_xor_i64(word, word, own);
    tcg_gen_or_i64(difference, difference, word);
    tcg_gen_ld_i64(word, entry, ENTRY + offsetof(JumpCache::Entry, generation));
    tcg_gen_ld_i64(own, cpu_env, ENV_JUMP_CACHE_OFFSET + offsetof(JumpCache, generation));
    tcg_gen_xor_i64(word, word, own);
    tcg_gen_or_i64(difference, difference, word);
    tcg_gen_ld_i64(word, entry, ENTRY + offsetof(JumpCache::Entry, flags2));
    tcg_gen_xori_i64(word, word, flags2);
    tcg_gen_or_i64(difference, difference, word);
    tcg_gen_ld_i64(word, entry, ENTRY + offsetof(JumpCache::Entry, flags));
    tcg_gen_xori_i64(word, word, key);
    tcg_gen_or_i64(difference, difference, word);
    tcg_gen_brcondi_i64(TCG_COND_NE, difference, 0, miss);
    tcg_temp_free(difference);
    tcg_temp_free(own);
    tcg_temp_free(word);
    tcg_temp_free(entry);
    return code;
}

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
    if (log_enabled(LOG_IN_ASM) && log_addr_in_dfilter(pc)) {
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
        constexpr ptrdiff_t LINK_EPOCH = ENV_JUMP_CACHE_OFFSET + offsetof(JumpCache, link_epoch);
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

TCGLabel* translator_loop_head(DisasContextBase* base, uint64_t dest) {
    constexpr uint32_t SEEN_EACH = CF_NO_GOTO_TB | CF_SINGLE_STEP | CF_LAST_IO | CF_MEMI_ONLY | CF_USE_ICOUNT;
    TCGContext* s = tcg_ctx;
    // A region goes round its loops by the jumps of translator_region_head().
    if ((tb_cflags(base->tb) & SEEN_EACH) || base->singlestep || base->instrumented || base->region ||
        base->tb->page_addr[0] == TB_NO_PAGE || base->host_addr[1] || dest != base->pc_first || !s->exitreq_label ||
        s->nb_indirects > 0 || s->loop_head) {
        return nullptr;
    }
    // The head comes before the test, so that every round makes it; a chained jump forward then enters at the start.
    if (s->after_exit_test) {
        for (TCGOp* op : s->ops) {
            if (op->opc == TCGOpcode::set_label && op->label() == s->after_exit_test) {
                tcg_op_remove(s, op);
                break;
            }
        }
        s->after_exit_test = nullptr;
    }
    s->loop_head = gen_new_label();
    s->loop_head->refs++;
    tcg_set_insert_point(s->ops.front());
    gen_set_label(s->loop_head);
    tcg_set_insert_point(nullptr);
    return s->loop_head;
}

void translator_loop_jump(DisasContextBase* base, unsigned slot, TCGLabel* head, TCGLabel* not_taken) {
    choose_loop_globals(tcg_ctx->ops.front(), head);
    // Both leave: the branches there store on their own way the globals that the loop keeps newer than the file.
    not_taken->leaves_block = true;
    tcg_ctx->exitreq_label->leaves_block = true;
    base->tb->loop_jumps |= TbJumpBits(1u << slot);
    translator_note_jump(base, slot, base->pc_first);
    tcg_gen_goto_tb(slot, head);
    tcg_gen_exit_tb(base->tb, slot);
}

const RegionHead* translator_region_head(const DisasContextBase* base, uint64_t pc) {
    if (!base->region) {
        return nullptr;
    }
    for (const RegionHead& head : base->heads) {
        if (head.pc == pc) {
            return &head;
        }
    }
    return nullptr;
}

void translator_region_entry(DisasContextBase* base, uint64_t state) {
    assert(base->region && base->heads.empty());
    // As a block's loop head: a chained jump forward then enters at the start, and the globals that the jumps back
    // bring in host registers stay there past the test.
    TCGContext* s = tcg_ctx;
    if (s->after_exit_test) {
        for (TCGOp* op : s->ops) {
            if (op->opc == TCGOpcode::set_label && op->label() == s->after_exit_test) {
                tcg_op_remove(s, op);
                break;
            }
        }
        s->after_exit_test = nullptr;
    }
    // Before the test for exit requests, which every jump back to it then makes.
    TCGLabel* entry = gen_new_label();
    entry->refs++;
    tcg_set_insert_point(tcg_ctx->ops.front());
    gen_set_label(entry);
    tcg_set_insert_point(nullptr);
    base->heads.push_back({base->pc_first, entry, state, true});
}

bool translator_region_place_head(DisasContextBase* base, uint64_t pc, uint64_t state) {
    assert(base->region && !translator_region_head(base, pc));
    if (base->heads.full()) {
        return false;
    }
    // A label that no branch comes to after all goes, as any other.
    TCGLabel* label = gen_new_label();
    gen_set_label(label);
    base->heads.push_back({pc, label, state, false});
    return true;
}

TCGLabel* translator_region_exit_test(DisasContextBase* base) {
    assert(base->region && tcg_ctx->exitreq_label);
    // Compared where it lies, as at the region's start; the way out is off the main line, after the region's end.
    TCGLabel* leave = gen_new_label();
    leave->leaves_block = true;
    leave->far = true;
    leave->cold = true;
    tcg_gen_request_branch(ENV_ICOUNT_DECR_OFFSET, leave);
    return leave;
}

void translator_region_exit(DisasContextBase* base) {
    assert(base->region && tcg_ctx->exitreq_label);
    tcg_gen_br(tcg_ctx->exitreq_label);
}

TCGLabel* translator_region_branch(DisasContextBase* base, uint64_t from, uint64_t state, const RegionHead* head) {
    assert(base->region && head >= base->heads.begin() && head < base->heads.end());
    if (base->branches.full()) {
        return nullptr;
    }
    base->branches.push_back({gen_new_label(), from, state, unsigned(head - base->heads.begin())});
    RegionBranch& branch = base->branches.back();
    // Its label holds what the head's does, and only branches come to it.
    branch.label->leaves_block = true;
    return branch.label;
}

bool translator_region_join(DisasContextBase* base, uint64_t pc, SideExit* taken) {
    for (unsigned i = 0; i < base->side_exits.size(); i++) {
        if (base->side_exits[i].dest == pc) {
            *taken = take_side_exit(base, i, true);
            return true;
        }
    }
    return false;
}

bool translator_region_next(DisasContextBase* base, SideExit* taken) {
    if (base->num_insns >= base->insn_budget || int(base->runs.size()) == base->max_runs - 1 || tcg_op_buf_full()) {
        return false;
    }
    for (unsigned i = 0; i < base->side_exits.size(); i++) {
        const uint64_t dest = base->side_exits[i].dest;
        if (same_page(dest, base->pc_first) && !region_covers(base, dest)) {
            base->runs.push_back({base->run_start, base->pc_next});
            base->run_start = base->pc_next = dest;
            *taken = take_side_exit(base, i, false);
            return true;
        }
    }
    return false;
}

TCGLabel* translator_region_copy(DisasContextBase* base, uint64_t dest, uint64_t state) {
    assert(base->region && !translator_region_head(base, dest));
    if (base->num_insns >= base->insn_budget || int(base->runs.size()) == base->max_runs - 1 || tcg_op_buf_full() ||
        base->heads.full() || !same_page(dest, base->pc_first)) {
        return nullptr;
    }
    base->runs.push_back({base->run_start, base->pc_next});
    base->run_start = base->pc_next = dest;
    TCGLabel* label = gen_new_label();
    base->heads.push_back({dest, label, state, false});
    return label;
}

int translator_jump_slot(DisasContextBase* base, unsigned wanted) {
    if (!base->region) {
        return int(wanted);
    }
    constexpr TbJumpBits DIRECT = (1u << TB_JMP_PREDICTED) - 1;
    const int record = find_record(base, [base](unsigned r) { return (base->used_slots[r] & DIRECT) != DIRECT; });
    if (record < 0) {
        return -1;
    }
    TbJumpBits& used = base->used_slots[record];
    unsigned slot = wanted;
    if (wanted >= TB_JMP_PREDICTED || (used >> wanted & 1)) {
        slot = std::countr_one(used);
    }
    used |= TbJumpBits(1u << slot);
    return int(unsigned(record) * TB_JMP_SLOTS + slot);
}

void translator_goto_tb(DisasContextBase* base, unsigned slot) {
    tcg_gen_goto_tb(slot);
    tcg_gen_exit_tb(tb_jump_record(base->tb, slot / TB_JMP_SLOTS), slot % TB_JMP_SLOTS);
}

bool translator_can_chain_to(const DisasContextBase* base, uint64_t dest) {
    return !(tb_cflags(base->tb) & CF_NO_GOTO_TB) && same_page(base->pc_first, dest);
}

void translator_note_jump(DisasContextBase* base, unsigned slot, uint64_t dest) {
    TranslationBlock* record = tb_jump_record(base->tb, slot / TB_JMP_SLOTS);
    const TbJumpBits bit = TbJumpBits(1u << slot % TB_JMP_SLOTS);
    record->forward_jumps = dest > base->pc_first ? record->forward_jumps | bit : record->forward_jumps & ~bit;
}

bool translator_can_chain_guarded(const DisasContextBase* base) {
    return !(tb_cflags(base->tb) & CF_NO_GOTO_TB) && base->tb->page_addr[0] != TB_NO_PAGE;
}

void translator_guarded_goto_tb(DisasContextBase* base, unsigned slot, TCGv_i64 pc, int mmu_idx, uint64_t dest) {
    // The record of the jump, and its number there.
    TranslationBlock* tb = tb_jump_record(base->tb, slot / TB_JMP_SLOTS);
    const unsigned n = slot % TB_JMP_SLOTS;
    tb->jmp_guard[n].store(TB_GUARD_UNSET, std::memory_order_relaxed);
    TCGLabel* miss = gen_new_label();

    // The code comparator of pc's slot in the fast table, as the inline probe of a load finds it (an entry with any
    // flag, for a page of another size or for a device, never matches), and the host page that it maps to, against
    // the one that the jump was chained under. A block runs only where its page's offsets are those it was translated
    // at, so pc's page is pc less the target's offset.
    const int64_t page_offset = int64_t(dest & ~TARGET_PAGE_MASK);
    // Where only one thread runs the block, the jump compares pc, combined with the vCPU's epoch, with its link's mark
    // alone, and the page test moves to the cold code, which makes the mark where it passes (see
    // tb_mark_guarded_jump()).
    const bool marked = !(tb_cflags(tb) & (CF_PARALLEL | CF_NO_GOTO_PTR));
    TCGLabel* chained = gen_new_label();
    chained->far = true;
    if (marked) {
        tb->jmp_mark[n].store(TB_MARK_NONE, std::memory_order_relaxed);
        constexpr ptrdiff_t LINK_EPOCH = ENV_JUMP_CACHE_OFFSET + offsetof(JumpCache, link_epoch);
        tcg_gen_page_mark_branch(pc, int32_t(LINK_EPOCH), &tb->jmp_mark[n], miss);
    } else {
        tcg_gen_page_guard_branch(pc, mmu_idx, &tb->jmp_guard[n], miss, page_offset);
    }
    gen_set_label(chained);
    tcg_gen_goto_tb(slot);
    tcg_gen_exit_tb(tb, n);

    miss->cold = true;
    gen_set_label(miss);
    if (tb_cflags(tb) & CF_NO_GOTO_PTR) {
        // Not chained yet: the loop chains it, once the jump leads there through the slot.
        const TCGv_i64 guard = tcg_temp_new_i64();
        TCGLabel* chained = gen_new_label();
        tcg_gen_ld_i64(guard, tcg_constant_ptr(&tb->jmp_guard[n]), 0);
        tcg_gen_brcondi_i64(TCG_COND_NE, guard, TB_GUARD_UNSET, chained);
        tcg_temp_free(guard);
        tcg_gen_exit_tb(tb, n);
        gen_set_label(chained);
        tcg_gen_exit_tb(nullptr, 0);
        return;
    }
    if (marked) {
        TCGLabel* unmapped = gen_new_label();
        unmapped->cold = true;
        tcg_gen_page_guard_remark_branch(pc, mmu_idx, &tb->jmp_guard[n], unmapped, page_offset);
        tcg_gen_br(chained);
        gen_set_label(unmapped);
    }
    // Not chained yet, or chained but the vCPU has no epoch, the fast table has lost the entry or the page maps
    // elsewhere now: one call tells them apart.
    const TCGv_ptr code = tcg_temp_new_ptr();
    gen_guarded_jump_missed(code, tb, n, mmu_idx);
    tcg_gen_goto_ptr(code);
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

namespace {

/// The inline probe of the jump cache at `entry`, pc's (see gen_jump_cache_entry()): jumps to the block that it finds,
/// and goes to `miss` where it finds none. With `learns`, the block found becomes the prediction of the jump that ends
/// `tb`. The probe frees `entry`.
void gen_jump_cache_probe(TranslationBlock* tb, TCGv_ptr entry, TCGv_i64 pc, uint64_t key, uint64_t flags2, bool learns,
                          TCGLabel* miss) {
    const TCGv_ptr code = gen_jump_cache_hit(entry, pc, key, flags2, miss);
    if (learns) {
        gen_jump_and_learn(tb, code);
    } else {
        tcg_gen_goto_ptr(code);
    }
    tcg_temp_free(code);
}

/// Goes to `elsewhere` unless the jump that ends `tb` leads to its second prediction's pc, and that holds in the
/// vCPU's epoch and jump cache generation (see `TranslationBlock::second_pc`); the code after it jumps
/// to `second_code`. The pc is compared as it is: the prediction holds a pc that the top byte's rule leaves as it is.
void gen_second_prediction_test(TranslationBlock* tb, TCGv_i64 pc, TCGLabel* elsewhere) {
    constexpr ptrdiff_t LINK_EPOCH = ENV_JUMP_CACHE_OFFSET + offsetof(JumpCache, link_epoch);
    constexpr ptrdiff_t GENERATION = ENV_JUMP_CACHE_OFFSET + offsetof(JumpCache, generation);
    const TCGv_i64 difference = tcg_temp_new_i64();
    const TCGv_i64 word = tcg_temp_new_i64();
    const TCGv_i64 own = tcg_temp_new_i64();
    tcg_gen_ld_i64(difference, tcg_constant_ptr(&tb->second_pc), 0);
    tcg_gen_xor_i64(difference, difference, pc);
    tcg_gen_ld_i64(word, tcg_constant_ptr(&tb->second_checked), 0);
    tcg_gen_ld_i64(own, cpu_env, LINK_EPOCH);
    tcg_gen_xor_i64(word, word, own);
    tcg_gen_or_i64(difference, difference, word);
    tcg_gen_ld_i64(word, tcg_constant_ptr(&tb->second_generation), 0);
    tcg_gen_ld_i64(own, cpu_env, GENERATION);
    tcg_gen_xor_i64(word, word, own);
    tcg_gen_or_i64(difference, difference, word);
    tcg_gen_brcondi_i64(TCG_COND_NE, difference, 0, elsewhere);
    tcg_temp_free(own);
    tcg_temp_free(word);
    tcg_temp_free(difference);
}

/// Ends the block with a jump to the block for `pc`. With `probes`, a jump that misses its prediction probes the
/// jump cache inline first, and makes the block found the prediction; without, it goes straight to the lookup that
/// learns, as a prediction that no longer holds does: one helper for every such jump, which probes the cache itself,
/// in a few ops where the probe and the learning are some forty. That is the form for returns, which the return's
/// own prediction mostly takes first, and whose code is a large part of all that is translated; a dispatch loop's
/// jump, which misses nearly every time, keeps the inline probe. With `untag`, `pc` is still to be untagged: the
/// prediction is compared first, and the probe's entry is found from the pc as it is, so that neither waits for that.
void gen_indirect_jump(DisasContextBase* base, TCGv_i64 pc, uint32_t flags, uint64_t flags2, int mmu_idx, bool probes,
                       TranslatorUntag untag) {
    const auto untag_pc = [base, pc, untag] {
        if (untag) {
            untag(base, pc);
        }
    };
    // The inline probe sees no breakpoints and logs nothing. A page with a breakpoint has no ordinary block in the
    // cache.
    const uint32_t cflags = tb_cflags(base->tb);
    if (!(cflags & ~CF_ORDINARY) && !log_enabled(LOG_EXEC | LOG_CPU)) {
        const uint64_t key = uint64_t{cflags} << 32 | flags;
        TCGLabel* miss = gen_new_label();
        miss->far = true;  // Past the probe of the jump cache and the prediction's jump.
        miss->cold = true;
        // Each jump of a region's blocks keeps a prediction of its own, as the blocks that it replaced did.
        const int record = base->tb->page_addr[0] == TB_NO_PAGE
                               ? -1
                               : find_record(base, [base](unsigned r) { return !base->keeps_indirect[r]; });
        TranslationBlock* tb = record < 0 ? base->tb : tb_jump_record(base->tb, record);
        const unsigned slot = unsigned(record) * TB_JMP_SLOTS + TB_JMP_PREDICTED;
        if (record < 0) {
            const TCGv_ptr entry = gen_jump_cache_entry(pc);
            untag_pc();
            gen_jump_cache_probe(tb, entry, pc, key, flags2, false, miss);
        } else if (probes) {
            base->keeps_indirect[record] = true;
            TCGLabel* predicted = gen_new_label();
            predicted->far = true;  // Past the probe of the jump cache.
            gen_prediction_test(tb, pc, TCG_COND_EQ, predicted);
            // The probe runs where both predictions miss: in the cold code, where the second's jump comes before it,
            // so that the main line keeps only the ways that mostly run.
            TCGLabel* probe = gen_new_label();
            probe->far = true;
            probe->cold = true;
            if (!(tb_cflags(tb) & CF_PARALLEL)) {
                gen_second_prediction_test(tb, pc, probe);
                const TCGv_ptr code = tcg_temp_new_ptr();
                tcg_gen_ld_ptr(code, tcg_constant_ptr(&tb->second_code), 0);
                tcg_gen_goto_ptr(code);
                tcg_temp_free(code);
            }
            gen_set_label(probe);
            const TCGv_ptr entry = gen_jump_cache_entry(pc);
            untag_pc();
            gen_jump_cache_probe(tb, entry, pc, key, flags2, true, miss);
            gen_set_label(predicted);
            gen_predicted_jump(base, tb, slot, pc, key, flags2, mmu_idx, nullptr, nullptr);
        } else {
            base->keeps_indirect[record] = true;
            TCGLabel* unpredicted = gen_new_label();
            gen_prediction_test(tb, pc, TCG_COND_NE, unpredicted);
            gen_predicted_jump(base, tb, slot, pc, key, flags2, mmu_idx, unpredicted, untag);
            return;
        }
        // Only the probe comes here, with the pc untagged.
        gen_set_label(miss);
    } else {
        untag_pc();
    }
    tcg_gen_lookup_and_goto_ptr();
}

constexpr ptrdiff_t RETURN_TOP = ENV_RETURN_TOP_OFFSET;
constexpr auto RETURN_STEP = int8_t(sizeof(JumpCache::ReturnPrediction));
// The ring's top moves by its low byte alone, where it lies, and wraps with it.
static_assert(sizeof(JumpCache::returns) == 256);

/// Moves the ring of return predictions on to a new entry, and returns the ring's top, which names it.
TCGv_ptr gen_push_return_prediction() {
    const TCGv_ptr top = tcg_temp_new_ptr();
    tcg_gen_add_byte(RETURN_TOP, RETURN_STEP);
    tcg_gen_ld8u_i64(as_i64(top), cpu_env, RETURN_TOP);
    return top;
}

}  // namespace

void translator_lookup_and_goto(DisasContextBase* base, TCGv_i64 pc, uint32_t flags, uint64_t flags2, int mmu_idx,
                                TranslatorUntag untag) {
    gen_indirect_jump(base, pc, flags, flags2, mmu_idx, true, untag);
}

void translator_predict_return(DisasContextBase* base, TCGv_i64 return_pc, bool return_on_page) {
    TranslationBlock* tb = base->tb;
    // Blocks that are not in RAM are not in the cache either, and others leave the predictions as they are; they stay
    // right for whatever return comes.
    if ((tb_cflags(tb) & ~CF_ORDINARY) || tb->page_addr[0] == TB_NO_PAGE) {
        return;
    }
    const TCGv_ptr top = gen_push_return_prediction();
    const int record =
        return_on_page ? find_record(base, [base](unsigned r) { return base->kept_returns[r] < TB_RETURN_SLOTS; }) : -1;
    if (record >= 0) {
        // The record that chains the call: the calling block's, or a part of its region. The call hands on the
        // landing that it is chained to from its own code, so that neither it nor the return waits for a record;
        // until it is chained, a way of its own that names the call to the lookup behind it.
        const unsigned slot = base->kept_returns[record]++;
        const TCGv_ptr landing = tcg_temp_new_ptr();
        tcg_gen_landing_address(landing, unsigned(record) * TB_RETURN_SLOTS + slot);
        tcg_gen_predict_return(return_pc, landing, top);
        tcg_temp_free(landing);
    } else {
        tcg_gen_predict_return(return_pc, tcg_constant_ptr(tcg_code_gen_landing_miss), top);
    }
    tcg_temp_free(top);
}

void translator_return_and_goto(DisasContextBase* base, TCGv_i64 pc, uint32_t flags, uint64_t flags2, int mmu_idx,
                                TranslatorUntag untag) {
    const auto untag_pc = [base, pc, untag] {
        if (untag) {
            untag(base, pc);
        }
    };
    const uint32_t cflags = tb_cflags(base->tb);
    if (!(cflags & ~CF_ORDINARY) && !log_enabled(LOG_EXEC | LOG_CPU)) {
        static_assert(offsetof(TranslationBlock, cflags) == offsetof(TranslationBlock, flags) + sizeof(uint32_t));
        TCGLabel* unpredicted = gen_new_label();
        // The ring serves nearly every return: the others' way lies in the cold code.
        unpredicted->cold = true;
        // The entry is read where it lies: its pc by the comparison, its landing by the jump.
        const TCGv_i64 top = tcg_temp_new_i64();
        tcg_gen_ld8u_i64(top, cpu_env, RETURN_TOP);
        tcg_gen_return_branch(pc, as_ptr(top), unpredicted);
        // The call's prediction is used up: the next return is its caller's. The top's old value, in its register,
        // still names the entry.
        tcg_gen_add_byte(RETURN_TOP, int8_t(-RETURN_STEP));
        // No breakpoint lies where the entry leads: setting one refills its page's code entries, which drops the
        // ring's entries for that page, and a call that pushes one again runs in a block of that page, which no
        // lookup, chained jump or prediction enters past a breakpoint.
        // The landing compares the key with its block's own, and goes on to the lookup that all returns share where
        // they differ, as it does once its block is invalidated; so does the way that a call not chained yet hands
        // on. That lookup untags the pc by the regime, which the return leaves as its block's key has it.
        tcg_gen_goto_landing(as_ptr(top), uint64_t{cflags} << 32 | flags, flags2);
        tcg_temp_free(top);

        gen_set_label(unpredicted);
        untag_pc();
        // The return's own prediction and the lookups behind it are code that all returns share, entered with the pc
        // in a register; the block keeps the chained jump of its prediction and the data of its key.
        const int record = base->tb->page_addr[0] == TB_NO_PAGE
                               ? -1
                               : find_record(base, [base](unsigned r) { return !base->keeps_indirect[r]; });
        if (record >= 0) {
            base->keeps_indirect[record] = true;
            TranslationBlock* tb = tb_jump_record(base->tb, record);
            reset_prediction(tb);
            tcg_gen_goto_return(pc, unsigned(record) * TB_JMP_SLOTS + TB_JMP_PREDICTED, uint64_t{cflags} << 32 | flags,
                                flags2, mmu_idx, tb_cflags(tb) & CF_PARALLEL);
            return;
        }
        gen_indirect_jump(base, pc, flags, flags2, mmu_idx, false, nullptr);
        return;
    }
    gen_indirect_jump(base, pc, flags, flags2, mmu_idx, false, untag);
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
