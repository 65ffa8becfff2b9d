// Which ops can be reached, which results are used, and where each value dies or must be in memory.
// The register allocator does no reasoning of its own, and follows these marks to the letter.

#include "base/util/assertions.h"
#include "jit/tcg/helper.h"
#include "jit/tcg/internal.h"
#include "jit/tcg/op.h"
#include "jit/tcg/x86_64/target.h"

namespace zova {
namespace {

using enum TCGOpcode;

bool never_falls_through(const TCGOp* op) {
    if (op->opc == call) {
        return op->helper().flags & TCG_CALL_NO_RETURN;
    }
    return op->opc == br || op->opc == exit_tb || op->opc == goto_ptr || op->opc == goto_return ||
           op->opc == goto_landing;
}

/// Walks the ops backwards. Nothing is in a register at a label but the globals that it holds (see
/// TCGLabel::held_globals): the other values that are used after it get there through memory.
///
/// In a region, a guest register stays newer than the register file across its labels and is stored only where
/// something needs the file exact: the ops that leave the region, calls that read globals and guest accesses keep
/// it live up to them, and the register allocator stores it on their way (see keep_for_exit()). A label's `needed`
/// is then what the code after it needs in memory before writing it, which a branch backwards takes from the
/// previous walk (see tcg_analyze_liveness()).
///
/// A block that goes round itself does the same at its loop head: the jump round stores what the head needs in
/// memory on the main line, and the globals that the head holds, newer than the file, only on its way out while it
/// is not chained. Every other label of the block still has every global in memory.
class Liveness {
public:
    explicit Liveness(TCGContext* s)
        : s_(s), globals_(s->memory_globals), storable_on_exit_(s->storable_globals), in_memory_(globals_) {}

    void run() {
        for (TCGOp* op : s_->ops.reversed()) {
            if (op->opc == insn_start) {
                continue;
            }
            if (is_removable(op) || takes_over_cut(op)) {
                tcg_op_remove(s_, op);
                continue;
            }
            follow_extension(op);
            narrow_double_word(op);
            op->sync_args = 0;
            op->dead_args = 0;
            define_outputs(op);
            if (op->opc == discard) {
                op->sync_args = 0;
                op->dead_args = 1;
                continue;
            }
            op->opc == call ? cross_call(op) : cross_boundary(op);
            use_inputs(op);
            op->opc == call ? prefer_argument_registers(op) : prefer_constrained_registers(op);
            note_extension(op);
        }
    }

private:
    bool is_unused(TCGTempIdx t) const { return !live_.test(t) && !in_memory_.test(t); }
    TCGRegSet any_register(TCGTempIdx t) const { return tcg_target_available_regs(s_->temps[t].type); }

    bool is_removable(const TCGOp* op) const {
        const bool pure = op->opc == call ? op->helper().flags & TCG_CALL_NO_SIDE_EFFECTS
                                          : op->nb_oargs > 0 && op->opc != zova_ld && op->opc != zova_ld_pair &&
                                                op->opc != zova_ld_kept && op->opc != zova_ld_pair_kept &&
                                                op->opc != discard && op->opc != float_arith && op->opc != float_vec &&
                                                op->opc != float_arith_vec;  // They may raise exception flags.
        return pure && (op->nb_oargs < 1 || is_unused(op->args[0])) && (op->nb_oargs < 2 || is_unused(op->args[1]));
    }

    // A 32-bit result cut down to its low word: on the host an op of 32 bits leaves its result zero-extended, so
    // the op just before the cut may write the cut's destination itself, as an op of 32 bits, where nothing else
    // reads its own result. The cut is an extension of a 32-bit value or the extraction of a 64-bit one's low word.

    static bool is_const_count(const TCGContext* s, TCGTempIdx t) {
        const TCGTemp& temp = s->temps[t];
        return temp.kind == TEMP_CONST && temp.val > 0 && temp.val < 32;
    }

    /// Whether the low word of the result of an op `opc` depends only on the low words of its inputs, whatever they
    /// are, and its host op of 32 bits writes the whole of its register.
    static bool keeps_to_low_words(TCGOpcode opc) {
        switch (opc) {
        case add:
        case add_shifted:
        case sub:
        case mul:
        case neg:
        case not_:
        case and_:
        case or_:
        case xor_:
        case andc: return true;
        default: return false;
        }
    }

    /// Whether `op`, of 32 bits, writes the whole of its output's host register: the shifts by a constant leave it
    /// as it is where the count is 0.
    bool writes_zero_extended(const TCGOp* op) const {
        switch (op->opc) {
        case setcond:
        case negsetcond:
        case movcond: return true;
        case shl:
        case shr:
        case sar:
        case rotl:
        case rotr: return is_const_count(s_, op->input(1));
        default: return keeps_to_low_words(op->opc);
        }
    }

    /// Whether the low word of `op`'s 64-bit result depends only on the low words of its inputs, so that it may be
    /// worked out in 32 bits.
    bool narrows_to_low_word(const TCGOp* op) const {
        return keeps_to_low_words(op->opc) || (op->opc == shl && is_const_count(s_, op->input(1))) ||
               is_narrow_load(op);
    }

    /// Whether `op` loads a byte or a halfword from guest memory in the host's byte order: loaded as 32 bits, with
    /// the same extension, it leaves the low word as it is and the upper one zero.
    static bool is_narrow_load(const TCGOp* op) {
        if (op->opc != zova_ld && op->opc != zova_ld_kept) {
            return false;
        }
        const MemOp memop = get_memop(MemOpIdx(op->consts[0]));
        return memop_size(memop) <= 2 && !(memop_size(memop) > 1 && (memop & MO_BSWAP));
    }

    /// Where `cut` takes over the op before it, rewrites that op to write the cut's destination and says so.
    bool takes_over_cut(const TCGOp* cut) const {
        const bool extends = cut->opc == extu_i32_i64;
        const bool extracts =
            cut->opc == extract && cut->type == TCG_TYPE_I64 && cut->consts[0] == 0 && cut->consts[1] == 32;
        if (!extends && !extracts) {
            return false;
        }
        TCGOp* const op = TCGOpList::prev(cut);
        const TCGTempIdx result = cut->input(0);
        if (op == nullptr || op->nb_oargs != 1 || op->args[0] != result) {
            return false;
        }
        // A load into the register that the cut then writes leaves its own value to no one else, as a load of a W
        // register sign-extends to 32 bits.
        const bool in_place = result == cut->args[0] && is_narrow_load(op);
        if (!in_place && (s_->temps[result].kind != TEMP_NORMAL || !is_unused(result))) {
            return false;
        }
        const bool fits = extends ? op->type == TCG_TYPE_I32 && writes_zero_extended(op)
                                  : op->type == TCG_TYPE_I64 && narrows_to_low_word(op);
        if (!fits) {
            return false;
        }
        op->args[0] = cut->args[0];
        op->type = TCG_TYPE_I32;
        return true;
    }

    // A sign extension of a value loaded from guest memory that nothing else reads: the load sign-extends it
    // itself, and the extension becomes a move that the register allocator makes none of. Only ops that neither
    // leave the main line nor read the value may lie between the two, so no exit or fault sees the value between.

    /// Whether `op` extends the whole of a loaded value of its width, which dies there.
    bool is_dying_extension(const TCGOp* op) const {
        if (op->opc != sextract || op->type != TCG_TYPE_I64 || op->consts[0] != 0 ||
            (op->consts[1] != 8 && op->consts[1] != 16 && op->consts[1] != 32)) {
            return false;
        }
        const TCGTempIdx value = op->input(0);
        return value != op->args[0] && (op->dead_args >> op->nb_oargs & 1) && !in_memory_.test(value);
    }

    void note_extension(TCGOp* op) {
        if (is_dying_extension(op)) {
            extension_ = op;
        }
    }

    /// Takes the extension that the walk last met into the load that `op` is, or forgets it where `op` may stand
    /// between the two.
    void follow_extension(TCGOp* op) {
        TCGOp* const extension = extension_;
        if (extension == nullptr) {
            return;
        }
        const TCGTempIdx value = extension->input(0);
        const bool writes = op->nb_oargs > 0 && op->args[0] == value;
        if (!writes) {
            bool reads = false;
            for (unsigned i = 0; i < op->nb_args(); i++) {
                reads |= op->args[i] == value && i >= op->nb_oargs;
            }
            const unsigned flags = tcg_op_def(op->opc).flags;
            if (reads || op->nb_oargs > 1 || op->opc == call || op->opc == set_label ||
                (flags & (TCG_OPF_BB_EXIT | TCG_OPF_BB_END | TCG_OPF_COND_BRANCH | TCG_OPF_SIDE_EFFECTS))) {
                extension_ = nullptr;
            }
            return;
        }
        extension_ = nullptr;
        if ((op->opc != zova_ld && op->opc != zova_ld_kept) || op->type != TCG_TYPE_I64 || op->nb_oargs != 1 ||
            in_memory_.test(value)) {
            return;
        }
        const MemOpIdx oi = MemOpIdx(op->consts[0]);
        const MemOp memop = get_memop(oi);
        if ((memop & MO_SIGN) || 8 * memop_size(memop) != extension->consts[1] ||
            (memop_size(memop) > 1 && (memop & MO_BSWAP))) {
            return;
        }
        op->consts[0] = make_memop_idx(memop | MO_SIGN, get_mmuidx(oi));
        tcg_op_change(extension, mov);
    }

    void narrow_double_word(TCGOp* op) const {
        if (op->nb_oargs != 2 || op->opc == div2 || op->opc == divu2 || op->opc == zova_ld_pair ||
            op->opc == zova_ld_pair_kept || op->opc == zova_page_addend_after || !is_unused(op->args[1])) {
            return;
        }
        const bool multiplies = op->opc == mulu2 || op->opc == muls2;
        op->args[1] = op->args[2];
        op->args[2] = op->args[multiplies ? 3 : 4];
        tcg_op_change(op, multiplies ? mul : op->opc == add2 ? add : sub);
    }

    void define_outputs(TCGOp* op) {
        for (unsigned i = 0; i < op->nb_oargs; i++) {
            const TCGTempIdx t = op->args[i];
            op->output_pref[i] = live_.test(t) ? pref_[t] : any_register(t);
            op->dead_args |= !live_.test(t) << i;
            op->sync_args |= in_memory_.test(t) << i;
            live_.reset(t);
            in_memory_.reset(t);
        }
    }

    void use_inputs(TCGOp* op) {
        // Two loops, since one temporary may be several of the inputs.
        for (unsigned i = op->nb_oargs; i < op->nb_args(); i++) {
            op->dead_args |= !live_.test(op->args[i]) << i;
        }
        for (unsigned i = op->nb_oargs; i < op->nb_args(); i++) {
            const TCGTempIdx t = op->args[i];
            if (!live_.test(t)) {
                live_.set(t);
                pref_[t] = any_register(t);
            }
        }
    }

    void cross_boundary(const TCGOp* op) {
        switch (op->opc) {
        case set_label: {
            const TCGLabel* label = op->label();
            TCGTempSet held;
            for (const TCGTempIdx t : label->held_globals) {
                held.set(t);
            }
            // Outside a region every global is in memory at a label, as at the block's start, but for those that a
            // block's loop head holds.
            TCGTempSet through_memory = live_;
            through_memory |= globals_;
            if (s_->region || label == s_->loop_head) {
                through_memory -= held;
            }
            in_memory_ |= through_memory;
            live_ = {};
            op->label()->needed = &(*s_->pool.make<TCGTempSet>() = in_memory_);
            hold(label);
            break;
        }
        case br:
            live_ = {};
            in_memory_ = needed_at(op->label());
            hold(op->label());
            break;
        case brcond:
        case float_flags_branch:
        case countdown_branch:
        case request_branch:
        case return_branch:
        case page_guard_branch:
            if (op->label()->leaves_block) {
                keep_for_exit(needed_at(op->label()));
            } else {
                in_memory_ |= needed_at(op->label());
            }
            hold(op->label());
            break;
        case exit_tb:
        case goto_ptr:
        case goto_return:
        case goto_landing:
            live_ = {};
            in_memory_ = {};
            exact_file_here();
            break;
        case goto_tb:
            if (const TCGLabel* head = op->loop_head()) {
                // Only the jump's way out while it is unchained comes to the exit after it, and stores the rest.
                in_memory_ = needed_at(head);
                keep_for_exit(globals_);
                // The loop's globals go back to their registers on the way.
                hold(head);
            } else if (s_->region) {
                keep_for_exit(globals_);
            } else {
                in_memory_ |= globals_;
            }
            break;
        case zova_ld:
        case zova_st:
        case zova_ld_pair:
        case zova_st_pair:
        case zova_ld_kept:
        case zova_st_kept:
        case zova_ld_pair_kept:
        case zova_st_pair_kept: keep_for_exit(globals_); break;
        default: break;
        }
    }

    /// The held globals of a label are live where the code goes there, in the registers that the label is likely
    /// to give them: those of a block's loop head, for the first of them.
    void hold(const TCGLabel* label) {
        for (size_t i = 0; i < label->held_globals.size(); i++) {
            const TCGTempIdx t = label->held_globals[i];
            live_.set(t);
            pref_[t] = i < std::size(TCG_LOOP_REGS) ? reg_bit(TCG_LOOP_REGS[i]) : any_register(t);
        }
    }

    /// For an op after which the register file must be exact, and nothing that the code had kept is used again: in a
    /// region the guest registers stay in host registers up to it, and the register allocator stores those that are
    /// newer than the file before it; elsewhere they are stored where they are written.
    void exact_file_here() {
        if (s_->region) {
            keep_for_exit(globals_);
        } else {
            in_memory_ |= globals_;
        }
    }

    /// For an op that may leave the main line where the register file must be exact (a guest access whose slow path
    /// may fault, or meet a watchpoint or a device; a branch to a side exit): a guest register in `needed` that the
    /// main line writes again before anything reads its memory stays in its host register, live up to here, and the
    /// way off the main line stores it. The others must be in memory already.
    void keep_for_exit(const TCGTempSet& needed) {
        for (unsigned w = 0; w < TCGTempSet::WORDS; w++) {
            const uint64_t kept = needed.word(w) & storable_on_exit_.word(w) & ~in_memory_.word(w);
            in_memory_.word(w) |= needed.word(w) & ~storable_on_exit_.word(w);
            for (uint64_t rest = kept & ~live_.word(w); rest != 0; rest &= rest - 1) {
                const auto t = TCGTempIdx(w * 64 + __builtin_ctzll(rest));
                pref_[t] = any_register(t);
            }
            live_.word(w) |= kept;
        }
    }

    void cross_call(const TCGOp* op) {
        const unsigned flags = op->helper().flags;
        if (flags & TCG_CALL_NO_RETURN) {
            live_ = {};
            in_memory_ = {};
            exact_file_here();
        } else if (!(flags & TCG_CALL_NO_READ_GLOBALS)) {
            // What it may write comes from memory after it.
            if (!(flags & TCG_CALL_NO_WRITE_GLOBALS)) {
                live_ -= globals_;
                in_memory_ -= globals_;
            }
            exact_file_here();
        }
        live_.for_each([this](TCGTempIdx t) {
            const TCGRegSet kept = pref_[t] & ~TCG_CALL_CLOBBERED_REGS;
            pref_[t] = kept ? kept : any_register(t) & ~TCG_CALL_CLOBBERED_REGS;
        });
    }

    const TCGTempSet& needed_at(const TCGLabel* label) {
        if (label->needed) {
            return *label->needed;
        }
        // The walk has not come to the label yet, so this is a loop.
        assert(label->present);
        if (!needed_by_loops_) {
            needed_by_loops_ = &(*s_->pool.make<TCGTempSet>() = values_entering_labels());
        }
        return *needed_by_loops_;
    }

    /// Everything that is read after some label without being written since: enough for any of them.
    TCGTempSet values_entering_labels() const {
        TCGTempSet entering = globals_, written;
        for (const TCGOp* op : s_->ops) {
            if (op->opc == set_label) {
                written = {};
            }
            for (unsigned i = 0; i < op->nb_iargs; i++) {
                if (!written.test(op->input(i))) {
                    entering.set(op->input(i));
                }
            }
            for (unsigned i = 0; i < op->nb_oargs; i++) {
                written.set(op->args[i]);
            }
        }
        return entering;
    }

    void prefer_argument_registers(const TCGOp* op) {
        for (unsigned i = 0; i < op->nb_iargs && i < TCG_CALL_ARG_REG_COUNT; i++) {
            if (op->dead_args >> (op->nb_oargs + i) & 1) {
                pref_[op->input(i)] = reg_bit(TCG_CALL_ARG_REGS[i]);
            }
        }
    }

    void prefer_constrained_registers(const TCGOp* op) {
        if (tcg_op_is_move(op->opc)) {
            // A source that dies here hands its register on.
            if (op->dead_args & 2) {
                pref_[op->args[1]] = op->output_pref[0];
            }
            return;
        }
        if (op->nb_iargs == 0) {
            return;
        }
        const TCGOpConstraints& constraints = tcg_target_op_def(op->opc, op->type);
        for (unsigned i = op->nb_oargs; i < op->nb_args(); i++) {
            const TCGArgConstraint& constraint = constraints.args[i];
            TCGRegSet& pref = pref_[op->args[i]];
            pref &= constraint.regs;
            if (constraint.aliased) {
                pref &= op->output_pref[constraint.alias_index];
            }
            if (pref == 0) {
                pref = constraint.regs;
            }
        }
    }

    TCGContext* const s_;
    const TCGTempSet& globals_;
    const TCGTempSet& storable_on_exit_;  ///< The globals of general registers at their place in the CPU state.
    TCGTempSet in_memory_;                ///< Something later relies on the present value being in memory.
    TCGTempSet live_;                     ///< Read by a later op without a trip through memory.
    const TCGTempSet* needed_by_loops_ = nullptr;
    TCGOp* extension_ = nullptr;     ///< The sign extension that the walk last met, while it may be taken in.
    TCGRegSet pref_[TCG_MAX_TEMPS];  ///< For live temporaries, the registers that their readers would like.
};

/// Gives each indirect global a temporary to stand in for it, loaded and stored where liveness says so.
class IndirectLowering {
public:
    explicit IndirectLowering(TCGContext* s) : s_(s) {}

    bool run() {
        for (TCGOp* op : s_->ops) {
            if (op->opc == set_label) {
                op->label()->needed = nullptr;
            }
            for (unsigned i = op->nb_oargs; i < op->nb_args(); i++) {
                if (is_indirect(op->args[i]) && !loaded_.test(op->args[i])) {
                    insert_access(op, ld, op->args[i]);
                    loaded_.set(op->args[i]);
                }
            }
            // Inputs first: a global may be read and written by one op.
            for (unsigned i = op->nb_args(); i-- > 0;) {
                if (is_indirect(op->args[i])) {
                    replace(op, i);
                }
            }
        }
        return changed_;
    }

private:
    bool is_indirect(TCGTempIdx t) const {
        return s_->temps[t].kind == TEMP_GLOBAL && s_->temps[t].mem_base != cpu_env.index;
    }

    TCGTempIdx stand_in(TCGTempIdx global) {
        if (stand_in_[global] == 0) {
            stand_in_[global] = tcg_temp_alloc(s_, s_->temps[global].type, TEMP_NORMAL);
        }
        return stand_in_[global];
    }

    void insert_access(TCGOp* position, TCGOpcode opc, TCGTempIdx global) {
        const TCGTemp& temp = s_->temps[global];
        TCGOp* access = tcg_op_insert_before(s_, position, opc, temp.type);
        access->args[0] = stand_in(global);
        access->args[1] = temp.mem_base;
        access->consts[0] = temp.mem_offset;
        access->consts[1] = size_memop(tcg_type_size(temp.type));
    }

    void replace(TCGOp* op, unsigned i) {
        const TCGTempIdx global = op->args[i];
        op->args[i] = stand_in(global);
        op->dead_args >> i & 1 ? loaded_.reset(global) : loaded_.set(global);
        if (op->sync_args >> i & 1) {
            insert_access(TCGOpList::next(op), st, global);
        }
        changed_ = true;
    }

    TCGContext* const s_;
    TCGTempSet loaded_;  ///< The globals whose stand-in holds their value.
    TCGTempIdx stand_in_[TCG_MAX_TEMPS] = {};
    bool changed_ = false;
};

}  // namespace

void tcg_remove_unreachable(TCGContext* s) {
    bool unreachable = false;
    for (TCGOp* op : s->ops) {
        if (op->opc == set_label) {
            TCGOp* before = TCGOpList::prev(op);
            if (before && before->opc == br && before->label() == op->label()) {
                tcg_op_remove(s, before);
                unreachable = false;
            }
            if (op->label()->refs == 0) {
                tcg_op_remove(s, op);
            } else {
                unreachable = false;
            }
        } else if (!unreachable) {
            unreachable = never_falls_through(op);
        } else if (op->opc != insn_start) {
            tcg_op_remove(s, op);
        }
    }
}

void tcg_analyze_liveness(TCGContext* s) {
    Liveness(s).run();
    if (s->region || s->loop_head) {
        // The first walk took a branch backwards to need everything in memory. Each label's `needed` from it holds
        // at least what it must, so a second walk that takes it for such branches is sound, and keeps the values that
        // a region's loops, or a block's own, only write in host registers across them.
        Liveness(s).run();
    }
}

bool tcg_lower_indirect_globals(TCGContext* s) { return IndirectLowering(s).run(); }

}  // namespace zova
