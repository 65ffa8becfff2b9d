// The register allocator: one forward pass that finds registers for each op's operands and has the back end
// emit it. Every label finds all registers free but those of the globals that it holds (see
// TCGLabel::held_globals), since liveness has made each other value die before it.
//
// A move into a global from a value that lives on shares the value's register rather than copying it: the global is
// the register's sharer, beside the value that owns it. The copy is made only if the register is about to change
// while the global still needs it there; where the owner dies or moves elsewhere first, the sharer owns the register.

#include <algorithm>
#include <bit>
#include <iterator>
#include <optional>
#include <utility>

#include "base/util/assertions.h"
#include "jit/exec/translation_block.h"
#include "jit/tcg/helper.h"
#include "jit/tcg/internal.h"
#include "jit/tcg/region.h"
#include "jit/tcg/runtime.h"
#include "jit/tcg/x86_64/emitter.h"

namespace zova {
namespace {

/// Offsets into a block's code are kept in 16 bits.
constexpr size_t MAX_CODE_SIZE = UINT16_MAX;

/// The code off the main line overflowed the cold chunk.
constexpr int TCG_COLD_FULL = -3;

enum TCGTempVal : uint8_t { TEMP_VAL_MEM, TEMP_VAL_REG, TEMP_VAL_CONST };

/// Where a temporary's value is.
struct Place {
    TCGTempVal val_type;
    HostReg reg;
    bool mem_coherent;     ///< Its memory holds the value too.
    int16_t frame_offset;  ///< Of a normal temporary's slot; 0 until it needs one.
    int64_t val;
};

template <class Visit>
void for_each_reg(TCGRegSet regs, Visit visit) {
    for (; regs != 0; regs &= regs - 1) {
        visit(HostReg(std::countr_zero(regs)));
    }
}

class RegAllocator {
public:
    RegAllocator(TCGContext* s, TranslationBlock* tb)
        : s_(s), tb_(tb), code_(static_cast<uint8_t*>(tcg_splitwx_to_rw(tb->host_code))), out_(s, code_, tb) {
        // Globals are never constants, and hold no value of their own.
        std::fill(places_ + 1, places_ + s->nb_globals, Place{TEMP_VAL_MEM, {}, true, 0, 0});
        for (TCGTempIdx t = s->nb_globals; t < s->nb_temps; t++) {
            const bool is_const = s->temps[t].kind == TEMP_CONST;
            places_[t] = {is_const ? TEMP_VAL_CONST : TEMP_VAL_MEM, {}, true, 0, s->temps[t].val};
        }
        places_[cpu_env.index] = {TEMP_VAL_REG, TCG_ENV_REG, true};
    }

    int run() {
        for (TCGOp* op : s_->ops) {
            order_commutative_inputs(op);
            allocate_op(op);
            // No op emits as much as the margin that lies beyond the high-water mark.
            if (out_.overflowed()) {
                return out_.in_cold_way() ? TCG_COLD_FULL : TCG_BUFFER_FULL;
            }
            if (code_size() > MAX_CODE_SIZE) {
                return TCG_BLOCK_TOO_LARGE;
            }
        }
        if (out_.in_cold_way()) {
            out_.leave_cold_way(falls_through_);
        }
        end_insn();
        for (DeferredBranch* branch = deferred_; branch; branch = branch->next) {
            assert(branch->label->held_placed);
            held_moves_from(branch->label, branch->sources, branch->moves);
        }
        if (!out_.finish_block()) {
            return out_.in_cold_code() ? TCG_COLD_FULL : TCG_BUFFER_FULL;
        }
        const int main_line = int(code_size());
        if (size_t(main_line) > MAX_CODE_SIZE) {
            return TCG_BLOCK_TOO_LARGE;
        }
        if (s_->near_jump_missed) {
            return TCG_NEAR_LABEL_FAR;
        }
        tb_->cold_code = static_cast<const uint8_t*>(tcg_splitwx_to_rx(s_->cold_code_ptr));
        tb_->cold_size = uint32_t(out_.position() - s_->cold_code_ptr);
        for (unsigned i = 0; i < tb_->part_count; i++) {
            tb_region_part(tb_, i)->cold_code = tb_->cold_code;
        }
        s_->cold_gen_ptr.store(out_.position(), std::memory_order_relaxed);
        return main_line;
    }

private:
    size_t code_size() const { return out_.main_line_position() - code_; }
    TCGType type_of(TCGTempIdx t) const { return s_->temps[t].type; }
    static bool dies(const TCGOp* op, unsigned i) { return op->dead_args >> i & 1; }

    /// A commutative op whose result takes the register of its first input takes that of the second instead where
    /// that saves a move: where only the second dies there, so that the first needs no copy, or where both die and
    /// only the second's register is where the result is wanted (a loop's register, as its way back wants it).
    void order_commutative_inputs(TCGOp* op) const {
        switch (op->opc) {
        case TCGOpcode::mul:
        case TCGOpcode::and_:
        case TCGOpcode::or_:
        case TCGOpcode::xor_: break;
        default: return;
        }
        const TCGTempIdx first = op->args[1], second = op->args[2];
        const Place &a = places_[first], &b = places_[second];
        if (first == second || b.val_type != TEMP_VAL_REG || !dies(op, 2) || first == cpu_env.index ||
            second == cpu_env.index) {
            return;
        }
        const TCGRegSet wanted = op->output_pref[0];
        const bool saves_copy = !dies(op, 1);
        const bool lands_where_wanted =
            a.val_type == TEMP_VAL_REG && (wanted & reg_bit(b.reg)) && !(wanted & reg_bit(a.reg));
        if (saves_copy || lands_where_wanted) {
            std::swap(op->args[1], op->args[2]);
            const unsigned dead = op->dead_args;
            op->dead_args = uint16_t((dead & ~6u) | (dead >> 1 & 2) | (dead << 1 & 4));
        }
    }

    // Registers.

    void bind(TCGTempIdx t, HostReg reg, bool coherent) {
        release(t);
        assert(!(occupied_ & reg_bit(reg)));
        places_[t].val_type = TEMP_VAL_REG;
        places_[t].reg = reg;
        places_[t].mem_coherent = coherent;
        reg_to_temp_[reg] = t;
        occupied_ |= reg_bit(reg);
        touch(reg);
    }

    void touch(HostReg reg) { last_use_[reg] = ++clock_; }

    /// Forgets all but the copy in memory, which may be stale if the value is dead. A register's owner that leaves
    /// it to a sharer leaves it holding the sharer's value.
    void release(TCGTempIdx t) {
        Place& place = places_[t];
        if (t == cpu_env.index) {
            return;
        }
        if (place.val_type == TEMP_VAL_REG) {
            const HostReg reg = place.reg;
            if (sharer_[reg] == t) {
                sharer_[reg] = 0;
            } else if (const TCGTempIdx sharer = std::exchange(sharer_[reg], 0)) {
                reg_to_temp_[reg] = sharer;
            } else {
                occupied_ &= ~reg_bit(reg);
            }
        }
        place.val_type = s_->temps[t].kind == TEMP_CONST ? TEMP_VAL_CONST : TEMP_VAL_MEM;
    }

    /// Frees the register of both the values that it holds.
    void forget_register(HostReg reg) {
        if (const TCGTempIdx sharer = sharer_[reg]) {
            release(sharer);
        }
        release(reg_to_temp_[reg]);
    }

    /// Whether the register holds a sharer's value besides its owner's, so that no op may write it in place.
    bool is_shared(HostReg reg) const { return sharer_[reg] != 0; }

    /// Makes the global a sharer of the register that holds `owner`, which stays the register's owner.
    void share(TCGTempIdx t, HostReg reg) {
        release(t);
        assert((occupied_ & reg_bit(reg)) && !is_shared(reg) && reg_to_temp_[reg] != t);
        places_[t].val_type = TEMP_VAL_REG;
        places_[t].reg = reg;
        places_[t].mem_coherent = false;
        sharer_[reg] = t;
    }

    /// Whether a move into `d` may share the register of `source` rather than copy it.
    bool may_share(TCGTempIdx d, TCGTempIdx source, HostReg reg) const {
        const TCGTemp& temp = s_->temps[d];
        return temp.kind == TEMP_GLOBAL && temp.mem_base == cpu_env.index && !tcg_is_tlb_table(d) &&
               (temp.type == TCG_TYPE_I32 || temp.type == TCG_TYPE_I64) && temp.type == type_of(source) &&
               reg_to_temp_[reg] == source && !is_shared(reg);
    }

    /// Gives the register's sharer a register of its own, none of `taken`.
    void move_sharer_out(HostReg reg, TCGRegSet taken) {
        const TCGTempIdx sharer = sharer_[reg];
        const TCGRegSet regs = tcg_target_available_regs(type_of(sharer)) & ~reg_bit(reg) & ~taken & ~TCG_RESERVED_REGS;
        const HostReg copy = tcg_reg_alloc(regs, 0);
        out_.move(type_of(sharer), copy, reg);
        const bool coherent = places_[sharer].mem_coherent;
        release(sharer);
        bind(sharer, copy, coherent);
    }

    /// Where an input dies in a register that a sharer would take over, and an output wants that register (a loop's,
    /// as its way back wants it), the sharer takes a copy, so that the output can have it.
    void keep_wanted_registers(const TCGOp* op, TCGRegSet inputs) {
        for (unsigned i = op->nb_oargs; i < op->nb_args(); i++) {
            const Place& place = places_[op->args[i]];
            if (!dies(op, i) || place.val_type != TEMP_VAL_REG || !is_shared(place.reg) ||
                reg_to_temp_[place.reg] != op->args[i]) {
                continue;
            }
            for (unsigned o = 0; o < op->nb_oargs; o++) {
                const TCGRegSet wanted = op->output_pref[o];
                if ((wanted & reg_bit(place.reg)) && wanted != tcg_target_available_regs(type_of(op->args[o]))) {
                    move_sharer_out(place.reg, inputs);
                    break;
                }
            }
        }
    }

    /// Gives each sharer a register of its own, as where the code comes to a label.
    void stop_sharing() {
        for_each_reg(occupied_, [this](HostReg reg) {
            if (is_shared(reg)) {
                move_sharer_out(reg, 0);
            }
        });
    }

    void spill(TCGRegSet regs) {
        for_each_reg(regs & occupied_, [this](HostReg reg) {
            if (const TCGTempIdx sharer = sharer_[reg]) {
                store_from(sharer, reg);
            }
            store_from(reg_to_temp_[reg], reg);
            forget_register(reg);
        });
    }

    /// A free register out of `candidates`, made by spilling the one that was used longest ago if need be.
    HostReg tcg_reg_alloc(TCGRegSet candidates, TCGRegSet preferred) {
        if (candidates == 0) {
            tcg_abort();
        }
        if (const TCGRegSet free = candidates & ~occupied_) {
            return tcg_target_choose_reg(free & preferred ? free & preferred : free);
        }
        auto victim = HostReg(std::countr_zero(candidates));
        for_each_reg(candidates, [&](HostReg reg) { victim = last_use_[reg] < last_use_[victim] ? reg : victim; });
        spill(reg_bit(victim));
        return victim;
    }

    // Memory.

    Mem home(TCGTempIdx t) {
        if (s_->temps[t].kind == TEMP_GLOBAL) {
            return {TCG_ENV_REG, s_->temps[t].mem_offset};
        }
        if (places_[t].frame_offset == 0) {
            const int size = tcg_type_size(type_of(t));
            const int offset = (frame_used_ + size - 1) & -size;
            frame_used_ = offset + size;
            if (frame_used_ > TCG_FRAME_SPILL_END) {
                tcg_raise_block_too_large(s_);
            }
            places_[t].frame_offset = offset;
        }
        return {RSP, places_[t].frame_offset};
    }

    void store_from(TCGTempIdx t, HostReg reg) {
        if (!places_[t].mem_coherent) {
            out_.store(type_of(t), reg, home(t));
            places_[t].mem_coherent = true;
        }
    }

    /// Brings the temporary's memory up to date.
    void temp_sync(TCGTempIdx t) {
        Place& place = places_[t];
        if (place.val_type == TEMP_VAL_CONST && out_.try_store_imm(type_of(t), place.val, home(t))) {
            place.mem_coherent = true;
        } else {
            store_from(t, temp_load(t, tcg_target_available_regs(type_of(t)), 0));
        }
    }

    /// Puts the value in `reg`, from wherever it is, without recording that. For cpu_env that is the state's own
    /// address, which its register holds with a bias.
    void copy_to(HostReg reg, TCGTempIdx t) {
        const Place& place = places_[t];
        switch (place.val_type) {
        case TEMP_VAL_REG: out_.move(type_of(t), reg, place.reg); break;
        case TEMP_VAL_CONST: out_.move_imm(type_of(t), reg, place.val); break;
        case TEMP_VAL_MEM:
            if (s_->temps[t].kind == TEMP_NORMAL && place.frame_offset == 0) {
                tcg_abort();  // It is read before it is written.
            }
            out_.load(type_of(t), reg, home(t));
            break;
        }
    }

    /// The temporary's register. If it has none yet, it gets one of `candidates`.
    HostReg temp_load(TCGTempIdx t, TCGRegSet candidates, TCGRegSet preferred) {
        const Place& place = places_[t];
        if (place.val_type == TEMP_VAL_REG) {
            touch(place.reg);
        } else {
            const HostReg reg = tcg_reg_alloc(candidates, preferred);
            copy_to(reg, t);
            bind(t, reg, place.val_type == TEMP_VAL_MEM || place.mem_coherent);
        }
        return place.reg;
    }

    // Ops.

    void release_dying_inputs(const TCGOp* op) {
        for (unsigned i = op->nb_oargs; i < op->nb_args(); i++) {
            if (dies(op, i)) {
                release(op->args[i]);
            }
        }
    }

    void finish_outputs(const TCGOp* op) {
        for (unsigned i = 0; i < op->nb_oargs; i++) {
            if (op->sync_args >> i & 1) {
                temp_sync(op->args[i]);
            }
            if (dies(op, i)) {
                release(op->args[i]);
            }
        }
    }

    void allocate_mov(const TCGOp* op) {
        const TCGTempIdx d = op->args[0], source = op->args[1];
        const TCGRegSet regs = tcg_target_available_regs(op->type);

        if (const Place from = places_[source]; from.val_type == TEMP_VAL_CONST) {
            // A constant costs nothing until it is needed.
            release_dying_inputs(op);
            release(d);
            places_[d].val_type = TEMP_VAL_CONST;
            places_[d].val = op->type == TCG_TYPE_I32 ? int32_t(from.val) : from.val;
            places_[d].mem_coherent = false;
            if (d < s_->nb_globals) {
                constant_globals_.set(d);
            }
            return finish_outputs(op);
        }

        // The register of cpu_env holds more than the state's address: a copy of the value takes a register of its own.
        const bool is_env = source == cpu_env.index;
        const HostReg from =
            is_env ? tcg_reg_alloc(regs, op->output_pref[0]) : temp_load(source, regs, op->output_pref[0]);
        if (is_env) {
            copy_to(from, source);
        }
        release_dying_inputs(op);
        if (dies(op, 0)) {
            release(d);
            out_.store(op->type, from, home(d));
            return;
        }
        if (is_env) {
            bind(d, from, false);
        } else if (dies(op, 1)) {
            // The register goes to `d`, or, where the source's sharer took it over, `d` shares it.
            if (!(occupied_ & reg_bit(from))) {
                bind(d, from, false);
            } else if (reg_to_temp_[from] != d) {
                share(d, from);
            }
        } else if (may_share(d, source, from)) {
            share(d, from);
        } else {
            const HostReg to = tcg_reg_alloc(regs & ~reg_bit(from), op->output_pref[0]);
            out_.move(op->type, to, from);
            bind(d, to, false);
        }
        finish_outputs(op);
    }

    /// A field of a value that lies in memory, which an extension or an extraction of whole bytes reads.
    struct MemoryField {
        MemOp memop;  ///< Its size and whether it is sign-extended.
        int offset;   ///< Its bytes' distance from the value's start.
    };

    /// The field that the op reads where it extends or extracts whole bytes of a value that is in memory alone: it
    /// loads them into its result's register at once, where it would load the value and then extend it.
    std::optional<MemoryField> field_in_memory(const TCGOp* op) const {
        MemOp memop;
        unsigned first = 0;
        switch (op->opc) {
        case TCGOpcode::ext_i32_i64: memop = MO_SL; break;
        case TCGOpcode::extu_i32_i64: memop = MO_UL; break;
        case TCGOpcode::extract:
        case TCGOpcode::sextract: {
            const unsigned length = unsigned(op->consts[1]);
            first = unsigned(op->consts[0]);
            if (first % 8 != 0 || (length != 8 && length != 16 && length != 32) ||
                length >= unsigned(tcg_type_size(op->type)) * 8) {
                return std::nullopt;
            }
            memop = size_memop(length / 8) | (op->opc == TCGOpcode::sextract ? MO_SIGN : MemOp{});
            break;
        }
        default: return std::nullopt;
        }
        const TCGTempIdx t = op->input(0);
        const TCGTemp& temp = s_->temps[t];
        const bool has_home = temp.kind == TEMP_GLOBAL ? temp.mem_base == cpu_env.index && !tcg_is_tlb_table(t)
                                                       : temp.kind == TEMP_NORMAL && places_[t].frame_offset != 0;
        if (t == cpu_env.index || !has_home || places_[t].val_type != TEMP_VAL_MEM) {
            return std::nullopt;
        }
        return MemoryField{memop, int(first / 8)};
    }

    void allocate_field_load(const TCGOp* op, const MemoryField& field) {
        const TCGTempIdx source = op->input(0);
        Mem from = home(source);
        from.displacement += field.offset;
        release_dying_inputs(op);
        const HostReg reg = tcg_reg_alloc(tcg_target_available_regs(op->type) & ~TCG_RESERVED_REGS, op->output_pref[0]);
        out_.extend(op->type, field.memop, reg, from);
        bind(op->args[0], reg, false);
        finish_outputs(op);
    }

    /// The host's arithmetic that updates an operand in memory as the op does.
    static std::optional<X86Arith> host_arith(TCGOpcode opc) {
        switch (opc) {
        case TCGOpcode::add: return ARITH_ADD;
        case TCGOpcode::sub: return ARITH_SUB;
        case TCGOpcode::and_: return ARITH_AND;
        case TCGOpcode::or_: return ARITH_OR;
        case TCGOpcode::xor_: return ARITH_XOR;
        default: return std::nullopt;
        }
    }

    /// Whether the op works out a global from itself and a constant or another value, where the global is in memory
    /// alone and the result goes only there: the host's arithmetic then updates its memory in place, where it would
    /// load the global, work on it and store it back.
    bool updates_in_memory(const TCGOp* op) const {
        if (!host_arith(op->opc)) {
            return false;
        }
        const TCGTempIdx t = op->args[0], other = op->args[2];
        const TCGTemp& temp = s_->temps[t];
        if (op->args[1] != t || other == t || other == cpu_env.index || !(op->sync_args & 1) || !dies(op, 0) ||
            temp.kind != TEMP_GLOBAL || temp.mem_base != cpu_env.index || tcg_is_tlb_table(t) ||
            temp.type != op->type || places_[t].val_type != TEMP_VAL_MEM) {
            return false;
        }
        const Place& place = places_[other];
        return place.val_type != TEMP_VAL_CONST || op->type == TCG_TYPE_I32 || place.val == int32_t(place.val);
    }

    void allocate_update_in_memory(const TCGOp* op) {
        const TCGTempIdx t = op->args[0], other = op->args[2];
        const X86Arith arith = *host_arith(op->opc);
        if (places_[other].val_type == TEMP_VAL_CONST) {
            out_.arith_imm(arith, op->type, home(t), int32_t(places_[other].val));
        } else {
            const HostReg reg = temp_load(other, tcg_target_available_regs(op->type) & ~TCG_RESERVED_REGS, 0);
            out_.arith_to_memory(arith, op->type, home(t), reg);
        }
        release_dying_inputs(op);
        places_[t].mem_coherent = true;
    }

    /// Whether the op may overwrite the register that holds input `i`, as the output that aliases it will.
    bool may_overwrite(const TCGOp* op, unsigned i, TCGRegSet taken) const {
        const TCGTempIdx t = op->args[i];
        if (!dies(op, i) || t == cpu_env.index) {
            return false;
        }
        if (places_[t].val_type == TEMP_VAL_REG && (taken & reg_bit(places_[t].reg))) {
            return false;
        }
        // An op with two results may write the first while it still has inputs to read.
        for (unsigned other = op->nb_oargs; op->nb_oargs == 2 && other < op->nb_args(); other++) {
            if (other != i && op->args[other] == t) {
                return false;
            }
        }
        return true;
    }

    /// Whether input `i` is the base of the op's host memory operand, where the register that holds cpu_env serves
    /// as it is: anywhere else the op gets the state's own address in a register of its own. An addition to cpu_env,
    /// whose output is never its register, is an LEA with it as the base.
    static bool is_memory_base(const TCGOp* op, unsigned i) {
        switch (op->opc) {
        case TCGOpcode::ld:
        case TCGOpcode::st:
        case TCGOpcode::ld_vec:
        case TCGOpcode::st_vec:
        case TCGOpcode::dupm_vec: return i == 1;
        case TCGOpcode::add:
        case TCGOpcode::add_shifted: return i == 1 && op->type == TCG_TYPE_I64;
        case TCGOpcode::float_flags_branch:
        case TCGOpcode::countdown_branch:
        case TCGOpcode::request_branch:
        case TCGOpcode::add_byte: return i == 0;
        default: return false;
        }
    }

    /// `taken` holds the registers of the inputs that have been placed already.
    HostReg place_input(const TCGOp* op, unsigned i, const TCGArgConstraint& constraint, TCGRegSet taken) {
        const TCGTempIdx t = op->args[i];
        const Place& place = places_[t];
        const TCGRegSet preferred = constraint.aliased ? op->output_pref[constraint.alias_index] : 0;
        TCGRegSet candidates = constraint.regs & ~taken & ~TCG_RESERVED_REGS;

        if (t == cpu_env.index && !is_memory_base(op, i)) {
            const HostReg copy = tcg_reg_alloc(candidates, preferred);
            copy_to(copy, t);
            return copy;
        }

        const bool overwrites = constraint.aliased && may_overwrite(op, i, taken);
        if (overwrites && place.val_type == TEMP_VAL_REG && is_shared(place.reg) && reg_to_temp_[place.reg] == t) {
            // The value changes in its register, as it would have without the sharer, which takes the copy.
            move_sharer_out(place.reg, taken);
        }
        if (constraint.aliased && (!overwrites || (place.val_type == TEMP_VAL_REG && is_shared(place.reg)))) {
            // The op works on a copy. The value itself is wanted again, so keep it in a register too if one is free.
            const TCGRegSet spare = tcg_target_available_regs(type_of(t)) & ~taken & ~occupied_;
            if (place.val_type == TEMP_VAL_MEM && std::popcount(spare) > 2) {
                temp_load(t, spare, ~preferred);
            }
        } else if (const HostReg reg = temp_load(t, candidates, preferred); constraint.regs & reg_bit(reg)) {
            return reg;
        }

        if (place.val_type == TEMP_VAL_REG && candidates != reg_bit(place.reg)) {
            candidates &= ~reg_bit(place.reg);
        }
        const bool already_there = place.val_type == TEMP_VAL_REG && candidates == reg_bit(place.reg);
        const HostReg copy = tcg_reg_alloc(candidates, preferred);
        if (!already_there) {
            copy_to(copy, t);
        }
        return copy;
    }

    // Guest registers newer in host registers than in the register file.

    static bool is_guest_access(const TCGOp* op) {
        switch (op->opc) {
        case TCGOpcode::zova_ld:
        case TCGOpcode::zova_st:
        case TCGOpcode::zova_ld_pair:
        case TCGOpcode::zova_st_pair:
        case TCGOpcode::zova_ld_kept:
        case TCGOpcode::zova_st_kept:
        case TCGOpcode::zova_ld_pair_kept:
        case TCGOpcode::zova_st_pair_kept: return true;
        default: return false;
        }
    }

    /// Whether the op's way off the main line stores only what the code after its label needs in memory.
    static bool branches_to_label(const TCGOp* op) {
        switch (op->opc) {
        case TCGOpcode::brcond:
        case TCGOpcode::float_flags_branch:
        case TCGOpcode::countdown_branch:
        case TCGOpcode::request_branch:
        case TCGOpcode::return_branch:
        case TCGOpcode::page_guard_branch: return true;
        default: return false;
        }
    }

    /// Whether the op may leave the main line where the register file must be exact: see keep_for_exit() in liveness.
    static bool may_leave_exact(const TCGOp* op) {
        if (branches_to_label(op)) {
            return op->label()->leaves_block;
        }
        // Round a block's loop: its way out while it is unchained stores the globals that the head holds.
        return op->opc == TCGOpcode::goto_tb ? op->loop_head() != nullptr : is_guest_access(op);
    }

    bool is_newer(TCGTempIdx t) const {
        return s_->temps[t].kind == TEMP_GLOBAL && places_[t].val_type != TEMP_VAL_MEM && !places_[t].mem_coherent;
    }

    /// Visits, in the order of their indexes, the globals newer than their memory that hold a constant, with
    /// `constants`, or else that are in registers. Only these can be newer, so a guest access costs a look at each
    /// occupied register and each global given a constant, not at every global.
    template <class Visit>
    void for_each_newer(bool constants, Visit visit) {
        if (constants) {
            // A visit may store the global, which keeps its constant; the set loses only those that left theirs.
            const TCGTempSet candidates = constant_globals_;
            candidates.for_each([this, &visit](TCGTempIdx t) {
                if (places_[t].val_type != TEMP_VAL_CONST) {
                    constant_globals_.reset(t);
                } else if (is_newer(t)) {
                    visit(t);
                }
            });
            return;
        }
        // Few registers hold a newer global: those are kept in the order of their indexes as they are found, each
        // once.
        TCGTempIdx newer[2 * HOST_REG_COUNT];
        unsigned count = 0;
        const auto add = [this, &newer, &count](TCGTempIdx t) {
            if (t == 0 || !is_newer(t) || places_[t].val_type == TEMP_VAL_CONST) {
                return;
            }
            unsigned i = count;
            while (i > 0 && newer[i - 1] > t) {
                i--;
            }
            if (i > 0 && newer[i - 1] == t) {
                return;
            }
            std::copy_backward(newer + i, newer + count, newer + count + 1);
            newer[i] = t;
            count++;
        };
        for_each_reg(occupied_, [this, &add](HostReg reg) {
            if (const TCGTempIdx t = reg_to_temp_[reg]; t < s_->nb_globals) {
                add(t);
            }
            add(sharer_[reg]);
        });
        for (unsigned i = 0; i < count; i++) {
            if (is_newer(newer[i])) {
                visit(newer[i]);
            }
        }
    }

    /// Constants beyond what a list of stores holds go to memory on the main line, before the op's operands have their
    /// registers.
    void limit_newer_constants() {
        unsigned constants = 0;
        for_each_newer(true, [this, &constants](TCGTempIdx t) {
            if (++constants > MAX_PENDING_CONSTANTS) {
                temp_sync(t);
            }
        });
    }

    /// The globals that are newer than their memory, once the op's inputs have their registers. An output's is its
    /// value before the op, which its old register holds until the op writes it.
    void note_newer_globals(const TCGOp* op) {
        newer_.clear();
        for (const bool constants : {false, true}) {
            for_each_newer(constants, [this](TCGTempIdx t) {
                // Liveness keeps no other kind from its memory here.
                assert(type_of(t) == TCG_TYPE_I32 || type_of(t) == TCG_TYPE_I64);
                const Place& place = places_[t];
                newer_.push_back({t, place.val_type == TEMP_VAL_CONST, place.reg, place.val});
            });
        }
        for (unsigned i = 0; i < op->nb_oargs; i++) {
            outputs_.set(op->args[i]);
        }
    }

    /// The stores that a way off the main line makes, once the outputs have their registers: a global that a spill
    /// for an output stored is in memory already.
    const PendingStore* pending_stores(const TCGOp* op) {
        const PendingStore* first = nullptr;
        const PendingStore** end = &first;
        // A label of a region may hold a global newer than memory.
        const TCGTempSet* needed = branches_to_label(op) ? op->label()->needed : nullptr;
        for (const Newer& newer : newer_) {
            if (needed && !needed->test(newer.t)) {
                continue;
            }
            const Place& place = places_[newer.t];
            const bool still = newer.is_const
                                   ? place.val_type == TEMP_VAL_CONST && !place.mem_coherent
                                   : place.val_type == TEMP_VAL_REG && place.reg == newer.reg && !place.mem_coherent;
            if (!outputs_.test(newer.t) && !still) {
                continue;
            }
            auto* store = s_->pool.make<PendingStore>();
            *store = {type_of(newer.t),
                      int32_t(s_->temps[newer.t].mem_offset),
                      {.is_const = newer.is_const, .reg = newer.reg, .value = newer.value},
                      nullptr};
            *end = store;
            end = &store->next;
        }
        for (unsigned i = 0; i < op->nb_oargs; i++) {
            outputs_.reset(op->args[i]);
        }
        return first;
    }

    void allocate_generic(const TCGOp* op) {
        const TCGOpConstraints& constraints = tcg_target_op_def(op->opc, op->type);
        HostOperand operands[TCGOpConstraints::MAX_ARGS];
        const bool leaves = may_leave_exact(op);
        if (leaves) {
            limit_newer_constants();
        }

        TCGRegSet inputs = 0;
        for (unsigned n = 0; n < op->nb_iargs; n++) {
            const unsigned i = constraints.input_order[n];
            const Place& place = places_[op->args[i]];
            if (place.val_type == TEMP_VAL_CONST &&
                tcg_target_const_match(place.val, op->type, constraints.args[i].constants)) {
                operands[i] = {.is_const = true, .value = place.val};
            } else {
                operands[i] = {.reg = place_input(op, i, constraints.args[i], inputs)};
                inputs |= reg_bit(operands[i].reg);
            }
        }
        keep_wanted_registers(op, inputs);
        release_dying_inputs(op);
        // Values that live on in vector registers stay there, and the access's slow path keeps them.
        TCGRegSet clobbers = constraints.clobbers;
        const bool keeps_vectors = is_guest_access(op) && (occupied_ & VECTOR_REGS) != 0;
        if (keeps_vectors) {
            clobbers &= ~VECTOR_REGS;
        }
        spill(clobbers);
        if (leaves) {
            note_newer_globals(op);
        }

        TCGRegSet outputs = 0;
        for (unsigned i = 0; i < op->nb_oargs; i++) {
            const TCGArgConstraint& constraint = constraints.args[i];
            const TCGRegSet excluded = TCG_RESERVED_REGS | outputs | (constraint.newreg ? inputs : 0);
            const HostReg reg = constraint.aliased ? operands[constraint.alias_index].reg
                                                   : tcg_reg_alloc(constraint.regs & ~excluded, op->output_pref[i]);
            operands[i] = {.reg = reg};
            outputs |= reg_bit(reg);
            bind(op->args[i], reg, false);
        }

        if (leaves) {
            out_.set_exit_stores(pending_stores(op));
        }
        if (is_guest_access(op)) {
            out_.set_table_reloads(table_reloads());
        }
        if (branches_to_label(op) && !op->label()->held_globals.empty()) {
            out_.set_exit_moves(held_moves_on_branch(op->label()));
        }
        out_.set_access_keeps_vectors(keeps_vectors);
        out_.set_foldable_load(foldable_load(op, operands));
        out_.emit_op(*op, operands);
        out_.set_foldable_load(NO_REG);
        out_.set_exit_stores(nullptr);
        out_.set_exit_moves(nullptr);
        out_.set_table_reloads(nullptr);
        out_.set_access_keeps_vectors(false);
        finish_outputs(op);
    }

    /// The register of the op's input that the op just before loaded, where the op is the last to read it: the
    /// emitter may read it from memory instead (HostEmitter::set_foldable_load()).
    HostReg foldable_load(const TCGOp* op, const HostOperand* operands) const {
        if (!loaded_ || s_->temps[loaded_].kind != TEMP_NORMAL) {
            return NO_REG;
        }
        HostReg reg = NO_REG;
        for (unsigned i = op->nb_oargs; i < op->nb_args(); i++) {
            if (op->args[i] != loaded_) {
                continue;
            }
            if (reg != NO_REG || !dies(op, i) || operands[i].is_const) {
                return NO_REG;  // Read twice, or again later.
            }
            reg = operands[i].reg;
        }
        return reg;
    }

    /// The registers that hold the bases of fast tables after the op, which its slow path loads again.
    const TableReload* table_reloads() {
        const TableReload* first = nullptr;
        for_each_reg(occupied_, [this, &first](HostReg reg) {
            const TCGTempIdx t = reg_to_temp_[reg];
            if (tcg_is_tlb_table(t)) {
                auto* reload = s_->pool.make<TableReload>();
                *reload = {reg, s_->temps[t].mem_offset, first};
                first = reload;
            }
        });
        return first;
    }

    void allocate_call(const TCGOp* op) {
        if (!(op->helper().flags & TCG_CALL_NO_READ_GLOBALS)) {
            sync_newer_globals();
        }
        for (unsigned i = TCG_CALL_ARG_REG_COUNT; i < op->nb_iargs; i++) {
            const TCGRegSet regs = tcg_target_available_regs(TCG_TYPE_I64);
            HostReg reg;
            if (op->input(i) == cpu_env.index) {
                reg = tcg_reg_alloc(regs, 0);
                copy_to(reg, op->input(i));
            } else {
                reg = temp_load(op->input(i), regs, 0);
            }
            out_.store(TCG_TYPE_I64, reg, tcg_target_stack_arg(i));
        }
        for (unsigned i = 0; i < op->nb_iargs && i < TCG_CALL_ARG_REG_COUNT; i++) {
            const HostReg reg = TCG_CALL_ARG_REGS[i];
            const Place& place = places_[op->input(i)];
            if (place.val_type != TEMP_VAL_REG || place.reg != reg) {
                spill(reg_bit(reg));
                copy_to(reg, op->input(i));
            }
        }
        release_dying_inputs(op);
        spill(TCG_CALL_CLOBBERED_REGS);
        if (!(op->helper().flags & (TCG_CALL_NO_READ_GLOBALS | TCG_CALL_NO_WRITE_GLOBALS))) {
            // It may write any global, and each is in memory: a loop's global that no op has read since its head
            // would be left in a register that the call keeps.
            for_each_reg(occupied_, [this](HostReg reg) {
                if (const TCGTempIdx sharer = sharer_[reg]) {
                    assert(places_[sharer].mem_coherent);
                    release(sharer);
                }
                const TCGTempIdx t = reg_to_temp_[reg];
                if (s_->temps[t].kind == TEMP_GLOBAL) {
                    assert(places_[t].mem_coherent);
                    release(t);
                }
            });
        }

        // Whatever its flags, a call may resize or swap the fast tables: their bases come from memory after it.
        for_each_reg(occupied_, [this](HostReg reg) {
            if (tcg_is_tlb_table(reg_to_temp_[reg])) {
                release(reg_to_temp_[reg]);
            }
        });

        out_.call(reinterpret_cast<const void*>(op->consts[0]));
        if (op->nb_oargs > 0) {
            bind(op->args[0], TCG_CALL_RESULT_REG, false);
            finish_outputs(op);
        }
    }

    void end_insn() {
        if (nb_insns_ > 0) {
            s_->gen_insn_end_off[nb_insns_ - 1] = code_size();
        }
    }

    void begin_insn(const TCGOp* op) {
        end_insn();
        assert(nb_insns_ < TCG_MAX_INSNS);
        for (unsigned i = 0; i < TCG_INSN_START_WORDS; i++) {
            s_->gen_insn_data[nb_insns_][i] = op->consts[i];
        }
        nb_insns_++;
    }

    /// Stores the globals that are newer than their memory, before an op that needs the register file exact. In a
    /// region liveness keeps them in host registers up to it; elsewhere there are none.
    void sync_newer_globals() {
        for (const bool constants : {false, true}) {
            for_each_newer(constants, [this](TCGTempIdx t) { temp_sync(t); });
        }
    }

    // Labels that hold globals in host registers.

    /// The registers that a label's globals may be given, in the order of preference after the one of a block's loop
    /// head: those that calls keep first. The TLB lookup's own are left out, as every guest access overwrites them.
    static constexpr HostReg HELD_REG_ORDER[] = {RBX, R12, R13, R14, R8, R9, R10, R11, RAX, RCX, RDX};

    static bool holds_well(HostReg reg) { return std::ranges::find(HELD_REG_ORDER, reg) != std::end(HELD_REG_ORDER); }

    static int held_index(const TCGLabel* label, TCGTempIdx t) {
        const auto at = std::ranges::find(label->held_globals, t);
        return at == label->held_globals.end() ? -1 : int(at - label->held_globals.begin());
    }

    /// Where the code first comes to the label, in the order of the ops, it gives each held global a register: the one
    /// it is in, where it can.
    void place_held(TCGLabel* label) {
        if (label->held_placed) {
            return;
        }
        label->held_placed = true;
        // Where the main line does not fall into it, the first branch there chooses, from where the values were.
        const DeferredBranch* first = nullptr;
        if (!falls_through_) {
            for (const DeferredBranch* branch = deferred_; branch; branch = branch->next) {
                if (branch->label == label) {
                    first = branch;
                }
            }
        }
        TCGRegSet chosen = 0;
        bool placed[TCGLabel::MAX_HELD_GLOBALS] = {};
        for (size_t i = 0; i < label->held_globals.size(); i++) {
            const Place& place = first ? first->sources[i] : places_[label->held_globals[i]];
            if (place.val_type == TEMP_VAL_REG && holds_well(place.reg) && !(chosen & reg_bit(place.reg))) {
                label->held_regs[i] = place.reg;
                chosen |= reg_bit(place.reg);
                placed[i] = true;
            }
        }
        for (size_t i = 0; i < label->held_globals.size(); i++) {
            if (placed[i]) {
                continue;
            }
            if (!label->held_loaded) {
                label->held_regs[i] = TCGLabel::HELD_IN_MEMORY;
                continue;
            }
            HostReg pick = NO_REG;
            // A free one if there is one, which nothing has to leave.
            for (const TCGRegSet busy : {chosen | occupied_, chosen}) {
                if (i < std::size(TCG_LOOP_REGS) && !(busy & reg_bit(TCG_LOOP_REGS[i]))) {
                    pick = TCG_LOOP_REGS[i];
                }
                for (unsigned n = 0; pick == NO_REG && n < std::size(HELD_REG_ORDER); n++) {
                    if (!(busy & reg_bit(HELD_REG_ORDER[n]))) {
                        pick = HELD_REG_ORDER[n];
                    }
                }
                if (pick != NO_REG) {
                    break;
                }
            }
            assert(pick != NO_REG);
            label->held_regs[i] = pick;
            chosen |= reg_bit(pick);
        }
    }

    /// Moves to a label's held registers, and the registers that they read or write.
    struct HeldWay {
        HeldMoves moves;
        TCGRegSet involved = 0;
    };

    /// The moves that would put the label's held globals in their registers from where they are now, or from
    /// `sources` where given.
    HeldWay held_moves(const TCGLabel* label, const Place* sources = nullptr) const {
        HeldWay way;
        for (size_t i = 0; i < label->held_globals.size(); i++) {
            const TCGTempIdx t = label->held_globals[i];
            const Place& place = sources ? sources[i] : places_[t];
            if (label->held_regs[i] == TCGLabel::HELD_IN_MEMORY) {
                continue;
            }
            const auto to = HostReg(label->held_regs[i]);
            way.involved |= reg_bit(to);
            assert(s_->temps[t].kind == TEMP_GLOBAL && s_->temps[t].mem_base == cpu_env.index);
            HeldMove move{type_of(t), to, {}, false, s_->temps[t].mem_offset};
            switch (place.val_type) {
            case TEMP_VAL_REG:
                if (place.reg == to) {
                    continue;
                }
                move.from = {.reg = place.reg};
                way.involved |= reg_bit(place.reg);
                break;
            case TEMP_VAL_CONST: move.from = {.is_const = true, .value = place.val}; break;
            case TEMP_VAL_MEM: move.from_memory = true; break;
            }
            way.moves.moves.push_back(move);
        }
        return way;
    }

    /// For a branch to the label: the moves that its way there makes, or null where every held global is in its
    /// register already. The way there may overwrite any other register, since only those values live on.
    const HeldMoves* held_moves_on_branch(TCGLabel* label) {
        if (!label->held_placed) {
            // A branch forwards: the label takes its registers where the code comes to it, from the main line where
            // that falls into it, and this way's moves are made once they are known, before the stubs are emitted.
            auto* branch = s_->pool.make<DeferredBranch>();
            branch->label = label;
            for (size_t i = 0; i < label->held_globals.size(); i++) {
                branch->sources[i] = places_[label->held_globals[i]];
            }
            branch->moves = s_->pool.make<HeldMoves>();
            branch->next = deferred_;
            deferred_ = branch;
            return branch->moves;
        }
        return held_moves_from(label, nullptr, s_->pool.make<HeldMoves>());
    }

    /// The moves and stores of a way to the placed label from `sources` (where the values are now, if null), in
    /// `kept`; null where there are none.
    HeldMoves* held_moves_from(const TCGLabel* label, const Place* sources, HeldMoves* kept) {
        auto [moves, involved] = held_moves(label, sources);
        // Those that the label has in memory, where they are newer: those in registers first, before the scratch
        // is overwritten.
        const PendingStore *stores = nullptr, *constants = nullptr;
        const PendingStore **stores_end = &stores, **constants_end = &constants;
        for (size_t i = 0; i < label->held_globals.size(); i++) {
            const TCGTempIdx t = label->held_globals[i];
            const Place& place = sources ? sources[i] : places_[t];
            if (label->held_regs[i] != TCGLabel::HELD_IN_MEMORY || place.val_type == TEMP_VAL_MEM ||
                place.mem_coherent) {
                continue;
            }
            auto* store = s_->pool.make<PendingStore>();
            const bool is_const = place.val_type == TEMP_VAL_CONST;
            *store = {type_of(t),
                      int32_t(s_->temps[t].mem_offset),
                      {.is_const = is_const, .reg = is_const ? NO_REG : place.reg, .value = place.val},
                      nullptr};
            if (is_const) {
                *constants_end = store;
                constants_end = &store->next;
            } else {
                involved |= reg_bit(place.reg);
                *stores_end = store;
                stores_end = &store->next;
            }
        }
        *stores_end = constants;
        if (moves.moves.empty() && !stores) {
            // A way that only jumps: its exit's stores, if any, take the scratch that they take without moves.
            *kept = {};
            kept->scratch = TLB_ADDR_REG;
            return nullptr;
        }
        *kept = moves;
        kept->stores = stores;
        if (const TCGRegSet spare = tcg_target_available_regs(TCG_TYPE_I64) & ~involved) {
            kept->scratch = tcg_target_choose_reg(spare);
        }
        return kept;
    }

    /// On the main line, before a jump to the label or where it falls into it: puts the held globals in their
    /// registers, and binds them there.
    void move_to_held(TCGLabel* label) {
        stop_sharing();
        place_held(label);
        const HeldWay way = held_moves(label);
        // Those that it has in memory go there, and what else is in their registers.
        for (size_t i = 0; i < label->held_globals.size(); i++) {
            const TCGTempIdx t = label->held_globals[i];
            if (label->held_regs[i] == TCGLabel::HELD_IN_MEMORY) {
                if (places_[t].val_type != TEMP_VAL_MEM && !places_[t].mem_coherent) {
                    temp_sync(t);
                }
                continue;
            }
            const auto reg = HostReg(label->held_regs[i]);
            if ((occupied_ & reg_bit(reg)) && held_index(label, reg_to_temp_[reg]) < 0) {
                spill(reg_bit(reg));
            }
        }
        out_.emit_held_moves(way.moves);
        bool coherent[TCGLabel::MAX_HELD_GLOBALS];
        for (size_t i = 0; i < label->held_globals.size(); i++) {
            const Place& place = places_[label->held_globals[i]];
            coherent[i] = place.val_type == TEMP_VAL_MEM || place.mem_coherent;
            release(label->held_globals[i]);
        }
        for (size_t i = 0; i < label->held_globals.size(); i++) {
            if (label->held_regs[i] != TCGLabel::HELD_IN_MEMORY) {
                bind(label->held_globals[i], HostReg(label->held_regs[i]), coherent[i]);
            }
        }
    }

    /// Everything but what the label holds is in memory after it: liveness has put each global there, and the other
    /// values have died. The main line falling into it brings the held globals to their registers; branches have
    /// done that on their way.
    void allocate_label(const TCGOp* op) {
        TCGLabel* label = op->label();
        if (falls_through_) {
            move_to_held(label);
        } else {
            place_held(label);
        }
        for_each_reg(occupied_, [this, label](HostReg reg) {
            const TCGTempIdx t = reg_to_temp_[reg];
            if (falls_through_ && s_->temps[t].kind == TEMP_GLOBAL && held_index(label, t) < 0) {
                store_from(t, reg);
            }
            forget_register(reg);
        });
        constant_globals_.for_each([this](TCGTempIdx t) {
            if (places_[t].val_type == TEMP_VAL_CONST) {
                if (falls_through_ && !places_[t].mem_coherent) {
                    temp_sync(t);
                }
                release(t);
            }
        });
        constant_globals_ = {};
        if (label->cold && !out_.in_cold_way() && !falls_through_) {
            out_.enter_cold_way();
        } else if (!label->cold && out_.in_cold_way()) {
            out_.leave_cold_way(falls_through_);
        }
        if (!falls_through_ && label->leaves_block && !out_.in_cold_way()) {
            out_.place_exit_stub(label);
        }
        out_.bind_label(label);
        // Coherent where every way there leaves it so, as liveness asked of each.
        for (size_t i = 0; i < label->held_globals.size(); i++) {
            const TCGTempIdx t = label->held_globals[i];
            if (label->held_regs[i] != TCGLabel::HELD_IN_MEMORY) {
                bind(t, HostReg(label->held_regs[i]), !label->needed || label->needed->test(t));
            }
        }
    }

    /// A br to a label that holds globals, or a goto_tb that goes round the block's loop to `head`.
    void allocate_held_jump(const TCGOp* op, TCGLabel* head) {
        move_to_held(head);
        allocate_generic(op);
        for (const TCGTempIdx t : head->held_globals) {
            release(t);
        }
    }

    static bool never_falls_through(const TCGOp* op) {
        if (op->opc == TCGOpcode::call) {
            return op->helper().flags & TCG_CALL_NO_RETURN;
        }
        return op->opc == TCGOpcode::br || op->opc == TCGOpcode::exit_tb || op->opc == TCGOpcode::goto_ptr ||
               op->opc == TCGOpcode::goto_return || op->opc == TCGOpcode::goto_landing;
    }

    /// Whether the op's code must lie on the main line: a guest access, whose slow path's return point finds its
    /// instruction, an instruction's start, the direct jumps, whose unchained exits go to the cold code after
    /// them, and the landing that a call hands on, whose displacement the engine finds by its offset from the
    /// block's code. A goto_return keeps its unchained way beside it, wherever it lies.
    static bool needs_main_line(const TCGOp* op) {
        if (is_guest_access(op)) {
            return true;
        }
        switch (op->opc) {
        case TCGOpcode::insn_start:
        case TCGOpcode::goto_tb:
        case TCGOpcode::landing_address:
        case TCGOpcode::zova_page_addend:
        case TCGOpcode::zova_page_addend_after:
        case TCGOpcode::float_arith:
        case TCGOpcode::float_vec:
        case TCGOpcode::float_arith_vec: return true;
        default: return false;
        }
    }

    void allocate_op(const TCGOp* op) {
        if (out_.in_cold_way() && needs_main_line(op)) {
            out_.leave_cold_way(falls_through_);
        }
        switch (op->opc) {
        case TCGOpcode::insn_start: begin_insn(op); break;
        case TCGOpcode::discard: release(op->args[0]); break;
        case TCGOpcode::call: allocate_call(op); break;
        case TCGOpcode::set_label: allocate_label(op); break;
        case TCGOpcode::goto_tb:
            if (op->loop_head()) {
                allocate_held_jump(op, op->loop_head());
            } else {
                sync_newer_globals();
                allocate_generic(op);
            }
            break;
        case TCGOpcode::br:
            !op->label()->held_globals.empty() ? allocate_held_jump(op, op->label()) : allocate_generic(op);
            break;
        case TCGOpcode::exit_tb:
        case TCGOpcode::goto_ptr:
        case TCGOpcode::goto_return:
        case TCGOpcode::goto_landing:
            sync_newer_globals();
            allocate_generic(op);
            break;
        default:
            if (tcg_op_is_move(op->opc)) {
                allocate_mov(op);
            } else if (const std::optional<MemoryField> field = field_in_memory(op)) {
                allocate_field_load(op, *field);
            } else if (updates_in_memory(op)) {
                allocate_update_in_memory(op);
            } else {
                allocate_generic(op);
            }
            break;
        }
        falls_through_ = !never_falls_through(op);
        loaded_ = op->opc == TCGOpcode::ld ? op->args[0] : 0;
    }

    TCGContext* const s_;
    TranslationBlock* const tb_;
    uint8_t* const code_;
    HostEmitter out_;
    unsigned nb_insns_ = 0;
    int frame_used_ = TCG_FRAME_SPILL_START;

    /// A global newer than its memory where an op may leave the main line.
    struct Newer {
        TCGTempIdx t;
        bool is_const;
        HostReg reg;
        int64_t value;
    };
    static constexpr unsigned MAX_PENDING_CONSTANTS = 16;
    /// Each register's owner and sharer.
    FixedVector<Newer, 2 * HOST_REG_COUNT + MAX_PENDING_CONSTANTS> newer_;
    TCGTempSet outputs_;
    /// The globals that a move gave a constant: every global whose place is a constant, and some that have moved on.
    TCGTempSet constant_globals_;

    bool falls_through_ = true;  ///< The code comes to the next op from the one before.
    TCGTempIdx loaded_ = 0;      ///< The output of the op before, where that is an ld; else 0.
    /// A branch to a label that holds globals, which came before the label took its registers: where the values
    /// were at the branch, and the moves of its way there, made at the end.
    struct DeferredBranch {
        TCGLabel* label;
        Place sources[TCGLabel::MAX_HELD_GLOBALS];
        HeldMoves* moves;
        DeferredBranch* next;
    };
    DeferredBranch* deferred_ = nullptr;
    TCGRegSet occupied_ = 0;
    TCGTempIdx reg_to_temp_[HOST_REG_COUNT];  ///< Valid for occupied registers, as is `last_use_`.
    TCGTempIdx sharer_[HOST_REG_COUNT] = {};  ///< A global that shares the occupied register's value, or 0.
    unsigned last_use_[HOST_REG_COUNT];
    unsigned clock_ = 0;
    Place places_[TCG_MAX_TEMPS];
};

}  // namespace

int tcg_emit_code(TCGContext* s, TranslationBlock* tb) {
    std::fill(std::begin(tb->jmp_reset_offset), std::end(tb->jmp_reset_offset), TB_JMP_OFFSET_INVALID);
    tb->cold_exits = 0;
    const int size = RegAllocator(s, tb).run();
    if (size == TCG_BUFFER_FULL) {
        // A block whose main line starts the region must be smaller. Any other is tried again in another region.
        if (tcg_region_starts_at(s, tcg_splitwx_to_rw(tb_code_start(tb)))) {
            return TCG_BLOCK_TOO_LARGE;
        }
        s->code_gen_ptr.store(s->code_gen_highwater, std::memory_order_relaxed);
    } else if (size == TCG_COLD_FULL) {
        // A block whose record starts the chunk has more than a chunk off its main line, and must be smaller. Any
        // other is tried again in the next chunk.
        if (reinterpret_cast<uint8_t*>(tb) == s->cold_chunk) {
            return TCG_BLOCK_TOO_LARGE;
        }
        s->cold_gen_ptr.store(s->cold_gen_highwater, std::memory_order_relaxed);
        return TCG_BUFFER_FULL;
    } else if (size >= 0 && tb->landing) {
        tcg_out_landing(tb);
    }
    return size;
}

}  // namespace zova
