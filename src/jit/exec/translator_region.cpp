// The second tier's region code: the region's heads, joins and exits, the globals that its labels hold, and the
// values that go round its loops.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "jit/exec/cpu_state.h"
#include "jit/exec/translator.h"
#include "jit/exec/translator_internal.h"
#include "jit/tcg/context.h"
#include "jit/tcg/op.h"
#include "jit/tcg/runtime.h"

namespace zova {
bool region_covers(const DisasContextBase* base, uint64_t pc) {
    const auto covers = [pc](uint64_t start, uint64_t end) { return start <= pc && pc < end; };
    if (covers(base->run_start, base->pc_next)) {
        return true;
    }
    return std::any_of(base->runs.begin(), base->runs.end(),
                       [&](const TranslatedRun& run) { return covers(run.start, run.end); });
}

namespace {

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
    auto& held = label->held_globals;
    held.clear();
    for (const TCGOp* op = from; op && held.size() < TCGLabel::MAX_LOOP_GLOBALS; op = TCGOpList::next(op)) {
        for (unsigned i = op->nb_oargs; i < op->nb_args() && held.size() < TCGLabel::MAX_LOOP_GLOBALS; i++) {
            const TCGTempIdx t = op->args[i];
            if (may_be_held(t) && !written.test(t) && std::ranges::find(held, t) == held.end()) {
                held.push_back(t);
            }
        }
        for (unsigned i = 0; i < op->nb_oargs; i++) {
            written.set(op->args[i]);
        }
    }
}

/// Places a label at the block's start, before the test for exit requests, which every jump back to it then makes, in
/// place of the label after the test.
TCGLabel* place_start_label(TCGContext* s) {
    if (s->after_exit_test) {
        for (TCGOp* op : s->ops) {
            if (op->opc == TCGOpcode::set_label && op->label() == s->after_exit_test) {
                tcg_op_remove(s, op);
                break;
            }
        }
        s->after_exit_test = nullptr;
    }
    TCGLabel* label = gen_new_label();
    label->refs++;
    tcg_set_insert_point(s->ops.front());
    gen_set_label(label);
    tcg_set_insert_point(nullptr);
    return label;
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

}  // namespace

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
    std::vector<TCGTempIdx> held;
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
        held.push_back(t);
    }
    // In order of rank, the first of equals first: those of the shortest loops, then those of the most uses.
    std::ranges::stable_sort(held, {}, [&](TCGTempIdx t) { return std::pair(carried[t], -int(uses[t])); });
    held.resize(std::min<size_t>(held.size(),
                                 loop_values.has_innermost ? TCGLabel::MAX_HELD_GLOBALS : REGION_HELD_WITHOUT_LOOPS));
    const auto hold = [&](TCGLabel* label) {
        label->held_globals.clear();
        for (const TCGTempIdx t : held) {
            label->held_globals.push_back(t);
        }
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
    s->loop_head = place_start_label(s);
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
    base->heads.push_back({base->pc_first, place_start_label(tcg_ctx), state, true});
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
    base->rotate_branch = base->rotate_top = 0;
    if (base->num_insns >= base->insn_budget || int(base->runs.size()) == base->max_runs - 1 || tcg_op_buf_full()) {
        return false;
    }
    for (unsigned i = 0; i < base->side_exits.size(); i++) {
        const SideExit& exit = base->side_exits[i];
        if (same_page(exit.dest, base->pc_first) && !region_covers(base, exit.dest)) {
            base->runs.push_back({base->run_start, base->pc_next});
            base->run_start = base->pc_next = exit.dest;
            // The code of a loop's way round, whose test the region translated first: see translator_region_rotate().
            if (exit.dest < exit.from) {
                base->rotate_branch = exit.from;
                base->rotate_top = exit.dest;
            }
            *taken = take_side_exit(base, i, false);
            return true;
        }
    }
    return false;
}

bool translator_region_rotate(const DisasContextBase* base, uint64_t pc) {
    // The test lies after the block's start, which its branch goes back to: the copy ends there, as one round.
    const uint64_t branch = base->rotate_branch;
    if (!branch || pc <= base->rotate_top || pc > branch || branch - pc > REGION_ROTATE_BYTES) {
        return false;
    }
    // Instructions of two bytes at the least, the branch among them.
    if (base->num_insns + int((branch - pc) / 2) + 1 >= base->max_insns || tcg_op_buf_full()) {
        return false;
    }
    // Translated in one run, the test goes on to its branch by no other way than the one that the copy takes.
    return std::ranges::any_of(base->runs,
                               [&](const TranslatedRun& run) { return run.start <= pc && branch < run.end; });
}

bool translator_region_after_back_branch(const DisasContextBase* base, uint64_t from) {
    // Only where a copy may come about: the branch ends a test that starts at a head, in the run that the translation
    // is in, as translator_region_rotate() asks.
    const auto test_before = [&](uint64_t top) {
        return std::ranges::any_of(base->heads, [&](const RegionHead& head) {
            return top < head.pc && head.pc <= from && from - head.pc <= REGION_ROTATE_BYTES &&
                   base->run_start <= head.pc;
        });
    };
    return std::ranges::any_of(base->side_exits, [&](const SideExit& exit) {
        return exit.from == from && exit.dest < from && same_page(exit.dest, base->pc_first) &&
               !region_covers(base, exit.dest) && test_before(exit.dest);
    });
}

TCGLabel* translator_region_copy(DisasContextBase* base, uint64_t dest, uint64_t state) {
    assert(base->region && !translator_region_head(base, dest));
    base->rotate_branch = base->rotate_top = 0;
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

}  // namespace zova
