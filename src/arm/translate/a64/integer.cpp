// A64 integer data processing, with immediates and with registers.
//
// A 32-bit operation is mostly done in 64 bits, on operands whose upper halves may be anything, and its result is
// then cut down. An addition, a subtraction or a logical operation that sets the flags leaves its operands for them
// (see a64/flags.cpp); the others work them out here.

#include <optional>
#include <utility>

#include "arm/helpers/a64.h"
#include "arm/helpers/mte.h"
#include "arm/helpers/pauth.h"
#include "arm/translate/a64/translate_a64.h"
#include "machine/memory/target_page.h"

namespace zova {
namespace {

enum ShiftType { SHIFT_LSL, SHIFT_LSR, SHIFT_ASR, SHIFT_ROR };

#include "arm/translate/a64/integer.records.inc"

constexpr int width_of(bool sf) { return sf ? 64 : 32; }

/// Where a result goes before a64_write_result() cuts it down: the destination itself in 64 bits, and a
/// temporary of its own in 32, so that an op after it that reads only the low word may read the uncut value.
TCGv_i64 uncut_result(TCGv_i64 dest, bool sf) { return sf ? dest : tcg_temp_new_i64(); }

TCGv_i32 low_word(TCGv_i64 value) {
    const TCGv_i32 low = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(low, value);
    return low;
}

/// Calls `operation(dest, sources...)` with temporaries of the instruction's own width.
template <class Operation, class... Sources>
void at_width(bool sf, TCGv_i64 dest, Operation operation, Sources... sources) {
    if (sf) {
        operation(dest, sources...);
    } else {
        const TCGv_i32 result = tcg_temp_new_i32();
        operation(result, low_word(sources)...);
        tcg_gen_extu_i32_i64(dest, result);
    }
}

// The flags, from values of either width.

void copy_top_word(TCGv_i32 flag, TCGv_i32 value) { tcg_gen_mov_i32(flag, value); }
void copy_top_word(TCGv_i32 flag, TCGv_i64 value) { tcg_gen_extrh_i64_i32(flag, value); }
void copy_low_word(TCGv_i32 flag, TCGv_i32 value) { tcg_gen_mov_i32(flag, value); }
void copy_low_word(TCGv_i32 flag, TCGv_i64 value) { tcg_gen_extrl_i64_i32(flag, value); }
void read_carry(DisasContext* s, TCGv_i64 dest) { a64_read_carry(s, dest); }
void read_carry(DisasContext* s, TCGv_i32 dest) {
    const TCGv_i64 carry = tcg_temp_new_i64();
    a64_read_carry(s, carry);
    tcg_gen_extrl_i64_i32(dest, carry);
}

template <class V>
void gen_set_NZ(V result) {
    copy_top_word(cpu_NF, result);
    copy_low_word(cpu_ZF, result);
    if constexpr (TCGGen<V>::BITS == 64) {
        tcg_gen_or_i32(cpu_ZF, cpu_ZF, cpu_NF);
    }
}

/// V after `left` plus or minus `right`. It takes fewer ops if `right` is known not to be negative.
template <class V>
void gen_set_overflow(V result, V left, V right, bool sub, bool right_is_positive) {
    using Gen = TCGGen<V>;
    const V overflow = Gen::temp();
    if (right_is_positive) {
        Gen::andc(overflow, sub ? left : result, sub ? result : left);
    } else {
        const V signs_differ = Gen::temp();
        Gen::xor_(signs_differ, left, right);
        Gen::xor_(overflow, result, left);
        (sub ? Gen::and_ : Gen::andc)(overflow, overflow, signs_differ);
    }
    copy_top_word(cpu_VF, overflow);
}

struct Arithmetic {
    bool sf;
    bool sub;
    bool set_flags;
    bool right_is_positive = false;
    bool eager = false;  ///< Work the flags out now, for an instruction that changes them after.
    std::optional<uint64_t> constant = std::nullopt;  ///< The right operand's value, where it is a constant.
};

template <class V>
void gen_add_sub_CC(DisasContext* s, V dest, V left, V right, const Arithmetic& how) {
    using Gen = TCGGen<V>;
    const V result = Gen::temp();
    const V carry = Gen::temp();
    a64_overwrite_nzcv(s);
    if (how.sub) {
        Gen::sub(result, left, right);
        Gen::setcond(TCG_COND_GEU, carry, left, right);
    } else {
        Gen::add(result, left, right);
        Gen::setcond(TCG_COND_LTU, carry, result, right);
    }
    copy_low_word(cpu_CF, carry);
    gen_set_overflow(result, left, right, how.sub, how.right_is_positive);
    gen_set_NZ(result);
    Gen::mov(dest, result);
}

void gen_add_sub(DisasContext* s, TCGv_i64 dest, TCGv_i64 left, TCGv_i64 right, const Arithmetic& how) {
    if (how.set_flags && how.eager) {
        const auto with_flags = [&](auto d, auto l, auto r) { gen_add_sub_CC(s, d, l, r, how); };
        at_width(how.sf, dest, with_flags, left, right);
    } else {
        // The operands are kept before the result replaces one of them. Those of a 32-bit form may have any upper
        // halves.
        if (how.set_flags) {
            const NzcvForm form = how.sub ? (how.sf ? NZCV_SUB64 : NZCV_SUB32) : (how.sf ? NZCV_ADD64 : NZCV_ADD32);
            if (how.constant) {
                a64_set_nzcv_operation_constant(s, form, left, *how.constant);
            } else {
                a64_set_nzcv_operation(s, form, left, right);
            }
        }
        const TCGv_i64 result = uncut_result(dest, how.sf);
        (how.sub ? tcg_gen_sub_i64 : tcg_gen_add_i64)(result, left, right);
        a64_write_result(dest, result, how.sf);
    }
}

void gen_logic_CC(DisasContext* s, TCGv_i64 result, bool sf) {
    a64_set_nzcv_operation(s, sf ? NZCV_LOGIC64 : NZCV_LOGIC32, result, result);
}

/// Where the flags are set, register 31 as a destination is the zero register, and otherwise the stack pointer.
TCGv_i64 dest_or_sp(int rd, bool set_flags) { return set_flags ? a64_reg_or_zero(rd) : a64_reg_or_sp(rd); }

// With an immediate.

bool trans_ADR(DisasContext* s, const PcRelative& a) {
    constexpr int PAGE_BITS = 12;
    if (a.page && TARGET_PAGE_BITS >= PAGE_BITS) {
        // A block is found again only at its own offset in a target page, so the offset of its PC in this page is
        // the same wherever the block runs.
        const uint64_t page = (s->pc_curr & ~bit_mask(0, PAGE_BITS)) + (uint64_t(a.offset) << PAGE_BITS);
        gen_pc_plus_diff(s, a64_reg_or_zero(a.rd), int64_t(page - s->pc_curr));
    } else if (a.page) {
        // The block's own page is smaller than this one, so the offset within it is not known here.
        const TCGv_i64 address = tcg_temp_new_i64();
        gen_pc_plus_diff(s, address, a.offset << PAGE_BITS);
        tcg_gen_andi_i64(a64_reg_or_zero(a.rd), address, ~bit_mask(0, PAGE_BITS));
    } else {
        gen_pc_plus_diff(s, a64_reg_or_zero(a.rd), a.offset);
    }
    return true;
}

bool trans_ADD_SUB_imm(DisasContext* s, const AddSubImm& a) {
    gen_add_sub(s, dest_or_sp(a.rd, a.set_flags), a64_reg_or_sp(a.rn), tcg_constant_i64(a.imm),
                {a.sf, a.sub, a.set_flags, true, false, uint64_t(a.imm)});
    return true;
}

bool trans_ADDG_SUBG(DisasContext* s, const AddSubTag& a) {
    const TCGv_i64 dest = a64_reg_or_sp(a.rd);
    if (s->ata) {
        gen_helper_addsubg(dest, cpu_env, a64_reg_or_sp(a.rn), tcg_constant_i32(a.offset),
                           tcg_constant_i32(a.tag_offset));
    } else {
        tcg_gen_addi_i64(dest, a64_reg_or_sp(a.rn), a.offset);
        tcg_gen_andi_i64(dest, dest, ~ADDRESS_TAG.mask());
    }
    return true;
}

bool trans_logical_imm(DisasContext* s, const LogicalImm& a, void (*operation)(TCGv_i64, TCGv_i64, int64_t)) {
    uint64_t mask;
    if (!logic_imm_decode_wmask(&mask, a.n, a.imms, a.immr)) {
        return false;
    }
    const TCGv_i64 dest = dest_or_sp(a.rd, a.set_flags);
    const bool cut = !a.sf && operation != tcg_gen_andi_i64;
    const TCGv_i64 result = uncut_result(dest, !cut);
    operation(result, a64_reg_or_zero(a.rn), mask & bit_mask(0, width_of(a.sf)));
    a64_write_result(dest, result, !cut);
    if (a.set_flags) {
        gen_logic_CC(s, dest, a.sf);
    }
    return true;
}

bool trans_MOVZ_MOVN(DisasContext*, const MoveWide& a, bool invert) {
    const uint64_t value = uint64_t(a.imm) << a.position;
    tcg_gen_movi_i64(a64_reg_or_zero(a.rd), (invert ? ~value : value) & bit_mask(0, width_of(a.sf)));
    return true;
}

bool trans_MOVK(DisasContext*, const MoveWide& a) {
    const TCGv_i64 dest = a64_reg_or_zero(a.rd);
    tcg_gen_andi_i64(dest, dest, bit_mask(0, width_of(a.sf)) & ~bit_mask(a.position, 16));
    tcg_gen_ori_i64(dest, dest, uint64_t(a.imm) << a.position);
    return true;
}

/// A bitfield move takes `length` bits at `from` to `to`, one of which is zero.
struct FieldMove {
    int from;
    int to;
    int length;
};

FieldMove field_move_of(const Bitfield& a) {
    if (a.imms >= a.immr) {
        return {a.immr, 0, a.imms - a.immr + 1};
    }
    return {0, width_of(a.sf) - a.immr, a.imms + 1};
}

bool trans_SBFM(DisasContext*, const Bitfield& a) {
    const FieldMove move = field_move_of(a);
    const TCGv_i64 dest = a64_reg_or_zero(a.rd);
    if (!a.sf && move.to == 0 && move.from != 0 && move.from + move.length == 32) {
        // ASR of a W register: one shift of 32 bits, which leaves the upper half clear.
        const TCGv_i32 result = tcg_temp_new_i32();
        tcg_gen_sari_i32(result, low_word(a64_reg_or_zero(a.rn)), move.from);
        tcg_gen_extu_i32_i64(dest, result);
        return true;
    }
    const TCGv_i64 result = uncut_result(dest, a.sf);
    tcg_gen_sextract_i64(result, a64_reg_or_zero(a.rn), move.from, move.length);
    tcg_gen_shli_i64(result, result, move.to);
    a64_write_result(dest, result, a.sf);
    return true;
}

bool trans_BFM(DisasContext*, const Bitfield& a) {
    const FieldMove move = field_move_of(a);
    const TCGv_i64 dest = a64_reg_or_zero(a.rd);
    const TCGv_i64 field = tcg_temp_new_i64();
    tcg_gen_shri_i64(field, a64_reg_or_zero(a.rn), move.from);
    const TCGv_i64 result = uncut_result(dest, a.sf);
    tcg_gen_deposit_i64(result, dest, field, move.to, move.length);
    a64_write_result(dest, result, a.sf);
    return true;
}

bool trans_UBFM(DisasContext*, const Bitfield& a) {
    const FieldMove move = field_move_of(a);
    const TCGv_i64 dest = a64_reg_or_zero(a.rd);
    if (!a.sf && move.from + move.length == 32 && move.from != 0) {
        // LSR of a W register: one shift of 32 bits, which leaves the upper half clear.
        const TCGv_i32 result = tcg_temp_new_i32();
        tcg_gen_shri_i32(result, low_word(a64_reg_or_zero(a.rn)), move.from);
        tcg_gen_extu_i32_i64(dest, result);
        return true;
    }
    if (!a.sf && move.to + move.length == 32 && move.to != 0) {
        // LSL of a W register: the shift in 64 bits, cut to its low word, which the host does as one of 32 bits.
        const TCGv_i64 result = uncut_result(dest, false);
        tcg_gen_shli_i64(result, a64_reg_or_zero(a.rn), move.to);
        a64_write_result(dest, result, false);
        return true;
    }
    if (move.to == 0) {
        tcg_gen_extract_i64(a64_reg_or_zero(a.rd), a64_reg_or_zero(a.rn), move.from, move.length);
    } else {
        tcg_gen_deposit_zero_i64(a64_reg_or_zero(a.rd), a64_reg_or_zero(a.rn), move.to, move.length);
    }
    return true;
}

bool trans_EXTR(DisasContext*, const Extract& a) {
    const auto extract = [&]<class V>(V dest, V high, V low) {
        a.rn == a.rm ? TCGGen<V>::rotri(dest, low, a.lsb) : TCGGen<V>::extract2(dest, low, high, a.lsb);
    };
    at_width(a.sf, a64_reg_or_zero(a.rd), extract, a64_reg_or_zero(a.rn), a64_reg_or_zero(a.rm));
    return true;
}

// With a shifted or extended register.

template <class V>
void gen_shift(ShiftType type, V dest, V value, V amount) {
    using Gen = TCGGen<V>;
    constexpr void (*shifts[])(V, V, V) = {Gen::shl, Gen::shr, Gen::sar, Gen::rotr};
    shifts[type](dest, value, amount);
}

TCGv_i64 shifted_operand(const Shifted& a) {
    if (a.amount == 0) {
        return a64_reg_or_zero(a.rm);
    }
    const TCGv_i64 operand = tcg_temp_new_i64();
    const auto shift = [&]<class V>(V dest, V value) {
        gen_shift(a.shift, dest, value, TCGGen<V>::constant(a.amount));
    };
    at_width(a.sf || a.shift == SHIFT_LSL, operand, shift, a64_reg_or_zero(a.rm));
    return operand;
}

bool trans_logical(DisasContext* s, const Shifted& a, void (*operation)(TCGv_i64, TCGv_i64, TCGv_i64)) {
    const TCGv_i64 dest = a64_reg_or_zero(a.rd);
    const TCGv_i64 result = uncut_result(dest, a.sf);
    operation(result, a64_reg_or_zero(a.rn), shifted_operand(a));
    a64_write_result(dest, result, a.sf);
    if (a.set_flags) {
        gen_logic_CC(s, dest, a.sf);
    }
    return true;
}

bool trans_ADD_SUB_shifted(DisasContext* s, const Shifted& a) {
    gen_add_sub(s, a64_reg_or_zero(a.rd), a64_reg_or_zero(a.rn), shifted_operand(a), {a.sf, a.sub, a.set_flags});
    return true;
}

bool trans_ADD_SUB_extended(DisasContext* s, const Extended& a) {
    const TCGv_i64 operand = tcg_temp_new_i64();
    gen_extend_and_shift(operand, a64_reg_or_zero(a.rm), a.option, a.amount);
    gen_add_sub(s, dest_or_sp(a.rd, a.set_flags), a64_reg_or_sp(a.rn), operand, {a.sf, a.sub, a.set_flags});
    return true;
}

bool trans_shift_variable(DisasContext*, const Shifted& a) {
    const auto shift = [&]<class V>(V dest, V value, V count) {
        const V amount = TCGGen<V>::temp();
        TCGGen<V>::andi(amount, count, TCGGen<V>::BITS - 1);
        gen_shift(a.shift, dest, value, amount);
    };
    at_width(a.sf, a64_reg_or_zero(a.rd), shift, a64_reg_or_zero(a.rn), a64_reg_or_zero(a.rm));
    return true;
}

// With the flags as an operand or as the result.

template <class V>
void gen_adc(DisasContext* s, V dest, V left, V right, bool set_flags) {
    using Gen = TCGGen<V>;
    const V result = Gen::temp();
    const V carry = Gen::temp();
    read_carry(s, carry);
    if (set_flags) {
        a64_overwrite_nzcv(s);
        const V zero = Gen::constant(0);
        Gen::add2(result, carry, left, zero, carry, zero);
        Gen::add2(result, carry, result, carry, right, zero);
        copy_low_word(cpu_CF, carry);
        gen_set_overflow(result, left, right, false, false);
        gen_set_NZ(result);
    } else {
        Gen::add(result, left, right);
        Gen::add(result, result, carry);
    }
    Gen::mov(dest, result);
}

bool trans_ADC_SBC(DisasContext* s, const WithCarry& a) {
    const TCGv_i64 operand = a64_read_reg(a.rm, true);
    if (a.sub) {
        tcg_gen_not_i64(operand, operand);
    }
    const auto add = [&](auto dest, auto left, auto right) { gen_adc(s, dest, left, right, a.set_flags); };
    at_width(a.sf, a64_reg_or_zero(a.rd), add, a64_reg_or_zero(a.rn), operand);
    return true;
}

bool trans_RMIF(DisasContext* s, const RotateIntoFlags& a) {
    const TCGv_i64 rotated = tcg_temp_new_i64();
    tcg_gen_rotri_i64(rotated, a64_reg_or_zero(a.rn), a.amount);
    const TCGv_i32 nzcv = low_word(rotated);
    a64_settle_nzcv(s);
    if (a.mask & FLAG_N) {
        tcg_gen_shli_i32(cpu_NF, nzcv, 28);
    }
    if (a.mask & FLAG_Z) {
        tcg_gen_andc_i32(cpu_ZF, tcg_constant_i32(FLAG_Z), nzcv);
    }
    if (a.mask & FLAG_C) {
        tcg_gen_extract_i32(cpu_CF, nzcv, 1, 1);
    }
    if (a.mask & FLAG_V) {
        tcg_gen_shli_i32(cpu_VF, nzcv, 31);
    }
    return true;
}

bool trans_SETF(DisasContext* s, const EvaluateIntoFlags& a) {
    const TCGv_i32 value = low_word(a64_reg_or_zero(a.rn));
    a64_settle_nzcv(s);
    tcg_gen_shli_i32(cpu_NF, value, 32 - a.bits);
    tcg_gen_mov_i32(cpu_ZF, cpu_NF);
    tcg_gen_shli_i32(cpu_VF, value, 31 - a.bits);
    tcg_gen_xor_i32(cpu_VF, cpu_VF, cpu_NF);
    return true;
}

bool trans_CCMP_CCMN(DisasContext* s, const CondCompare& a) {
    const DisasCompare64 condition = a64_test_cc(s, a.cond);
    const TCGv_i64 operand = a.is_imm ? tcg_constant_i64(a.rm_or_imm) : a64_reg_or_zero(a.rm_or_imm);

    // Without a branch: the comparison's operands where the condition holds, and otherwise operands whose
    // comparison gives the immediate flags.
    const auto select_operands = [&](bool addition, TCGv_i64 right_operand, std::pair<uint64_t, uint64_t> constants) {
        const TCGv_i64 left = tcg_temp_new_i64();
        const TCGv_i64 right = tcg_temp_new_i64();
        tcg_gen_movcond_i64(condition.cond, left, condition.left, condition.right, a64_reg_or_zero(a.rn),
                            tcg_constant_i64(constants.first));
        tcg_gen_movcond_i64(condition.cond, right, condition.left, condition.right, right_operand,
                            tcg_constant_i64(constants.second));
        const NzcvForm form = addition ? (a.sf ? NZCV_ADD64 : NZCV_ADD32) : (a.sf ? NZCV_SUB64 : NZCV_SUB32);
        a64_set_nzcv_operation(s, form, left, right);
    };
    if (const auto constants = a64_operands_with_flags(a.nzcv, !a.sub, a.sf)) {
        select_operands(!a.sub, operand, *constants);
        return true;
    }
    if (a.sub && a.is_imm && a.rm_or_imm != 0) {
        // Comparing with a constant from 1 to 31 gives the flags of adding its negation: the same result, a carry
        // exactly where the register is not below the constant, and no other overflow. Additions give the flags
        // that no subtraction does, Z alone among them.
        if (const auto constants = a64_operands_with_flags(a.nzcv, true, a.sf)) {
            const uint64_t negated = (~uint64_t(a.rm_or_imm) + 1) & bit_mask(0, width_of(a.sf));
            select_operands(true, tcg_constant_i64(negated), *constants);
            return true;
        }
    }
    if (a.sub) {
        a64_set_nzcv_comparison_or_flags(s, a.sf, condition, a64_reg_or_zero(a.rn), operand, a.nzcv);
        return true;
    }

    const TCGv_i64 held = tcg_temp_new_i64();
    tcg_gen_setcond_i64(condition.cond, held, condition.left, condition.right);
    gen_add_sub(s, tcg_temp_new_i64(), a64_reg_or_zero(a.rn), operand, {a.sf, a.sub, true, a.is_imm, true});

    // Without a branch: if the condition failed, each flag's word is forced to all zeros or to all ones.
    const TCGv_i32 keep = tcg_temp_new_i32();
    const TCGv_i32 force = tcg_temp_new_i32();
    tcg_gen_neg_i32(keep, low_word(held));
    tcg_gen_not_i32(force, keep);
    const auto override = [&](TCGv_i32 flag, bool ones) {
        ones ? tcg_gen_or_i32(flag, flag, force) : tcg_gen_and_i32(flag, flag, keep);
    };
    override(cpu_NF, a.nzcv & FLAG_N);
    override(cpu_ZF, !(a.nzcv & FLAG_Z));
    override(cpu_VF, a.nzcv & FLAG_V);
    override(cpu_CF, a.nzcv & FLAG_C);
    if (a.nzcv & FLAG_C) {
        tcg_gen_andi_i32(cpu_CF, cpu_CF, 1);
    }
    return true;
}

bool trans_CSEL(DisasContext* s, const CondSelect& a) {
    const TCGv_i64 dest = a64_reg_or_zero(a.rd);
    // After a 32-bit comparison, a 32-bit selection compares the low words as they lie, with no extension of each.
    const std::optional<DisasCompare32> narrow = a.sf ? std::nullopt : a64_test_cc_narrow(s, a.cond);
    const auto [cond, left, right] = narrow ? DisasCompare64{} : a64_test_cc(s, a.cond);

    if (a.rn == REG_ZR && a.rm == REG_ZR && a.increment && !a.invert) {  // CSET
        if (narrow) {
            const TCGv_i32 result = tcg_temp_new_i32();
            tcg_gen_setcond_i32(tcg_invert_cond(narrow->cond), result, narrow->left, narrow->right);
            tcg_gen_extu_i32_i64(dest, result);
        } else {
            tcg_gen_setcond_i64(tcg_invert_cond(cond), dest, left, right);
        }
        return true;
    }
    TCGv_i64 otherwise;
    if (a.rm == REG_ZR) {
        // CSETM and the like: a constant of the result's own width, which needs no cut after the selection.
        const uint64_t value = a.invert ? (a.increment ? 0 : ~uint64_t{0}) : a.increment;
        otherwise = tcg_constant_i64(value & bit_mask(0, width_of(a.sf)));
    } else {
        otherwise = a64_read_reg(a.rm, true);
        if (a.invert) {
            (a.increment ? tcg_gen_neg_i64 : tcg_gen_not_i64)(otherwise, otherwise);
        } else if (a.increment) {
            tcg_gen_addi_i64(otherwise, otherwise, 1);
        }
    }
    if (narrow) {
        const TCGv_i32 result = tcg_temp_new_i32();
        tcg_gen_movcond_i32(narrow->cond, result, narrow->left, narrow->right, low_word(a64_reg_or_zero(a.rn)),
                            low_word(otherwise));
        tcg_gen_extu_i32_i64(dest, result);
        return true;
    }
    const TCGv_i64 result = uncut_result(dest, a.sf);
    tcg_gen_movcond_i64(cond, result, left, right, a64_reg_or_zero(a.rn), otherwise);
    a64_write_result(dest, result, a.sf);
    return true;
}

// Two sources.

/// Dividing by 0 gives 0, and by -1 wraps. The host would trap on those, and for both the product is the answer.
template <class V>
void gen_divide(V dest, V dividend, V divisor, bool is_signed) {
    using Gen = TCGGen<V>;
    const V distance = Gen::temp();
    const V quotient = Gen::temp();
    const V product = Gen::temp();
    const V one = Gen::constant(1);

    Gen::addi(distance, divisor, is_signed);
    const V limit = Gen::constant(is_signed);
    Gen::movcond(TCG_COND_LEU, quotient, distance, limit, one, divisor);
    (is_signed ? Gen::div : Gen::divu)(quotient, dividend, quotient);
    Gen::mul(product, dividend, divisor);
    Gen::movcond(TCG_COND_LEU, dest, distance, limit, product, quotient);
}

bool trans_DIV(DisasContext*, const TwoSource& a, bool is_signed) {
    const auto divide = [=](auto dest, auto dividend, auto divisor) { gen_divide(dest, dividend, divisor, is_signed); };
    at_width(a.sf, a64_reg_or_zero(a.rd), divide, a64_reg_or_zero(a.rn), a64_reg_or_zero(a.rm));
    return true;
}

bool trans_SUBP(DisasContext* s, const TwoSource& a) {
    const auto untagged = [](int reg) {
        const TCGv_i64 address = tcg_temp_new_i64();
        tcg_gen_sextract_i64(address, a64_reg_or_sp(reg), 0, ADDRESS_TAG.shift);
        return address;
    };
    gen_add_sub(s, a64_reg_or_zero(a.rd), untagged(a.rn), untagged(a.rm), {true, true, a.set_flags});
    return true;
}

bool trans_IRG(DisasContext* s, const TwoSource& a) {
    if (s->ata) {
        gen_helper_irg(a64_reg_or_sp(a.rd), cpu_env, a64_reg_or_sp(a.rn), a64_reg_or_zero(a.rm));
    } else {
        tcg_gen_andi_i64(a64_reg_or_sp(a.rd), a64_reg_or_sp(a.rn), ~ADDRESS_TAG.mask());
    }
    return true;
}

bool trans_GMI(DisasContext*, const TwoSource& a) {
    const TCGv_i64 excluded = tcg_temp_new_i64();
    tcg_gen_extract_i64(excluded, a64_reg_or_sp(a.rn), ADDRESS_TAG.shift, ADDRESS_TAG.length);
    tcg_gen_shl_i64(excluded, tcg_constant_i64(1), excluded);
    tcg_gen_or_i64(a64_reg_or_zero(a.rd), a64_reg_or_zero(a.rm), excluded);
    return true;
}

bool trans_PACGA(DisasContext*, const TwoSource& a) {
    gen_helper_pacga(a64_reg_or_zero(a.rd), cpu_env, a64_reg_or_zero(a.rn), a64_reg_or_sp(a.rm));
    return true;
}

bool trans_CRC32(DisasContext*, const Crc& a) {
    const auto helper = a.castagnoli ? gen_helper_crc32c_64 : gen_helper_crc32_64;
    helper(a64_reg_or_zero(a.rd), a64_reg_or_zero(a.rn), a64_reg_or_zero(a.rm), tcg_constant_i32(1 << a.size));
    return true;
}

// One source.

void gen_rbit(TCGv_i64 dest, TCGv_i64 value, bool sf) {
    const auto reverse = []<class V>(V d, V v) { gen_reverse_bits(d, v); };
    at_width(sf, dest, reverse, value);
}

void gen_rev16(TCGv_i64 dest, TCGv_i64 value, bool sf) {
    if (!sf) {
        // A word's bytes reversed are its halfwords' bytes reversed, with the halfwords swapped.
        const TCGv_i32 word = low_word(value);
        tcg_gen_bswap32_i32(word, word);
        tcg_gen_rotli_i32(word, word, 16);
        tcg_gen_extu_i32_i64(dest, word);
        return;
    }
    const uint64_t even_bytes = dup_const(MO_16, 0xff) & bit_mask(0, width_of(sf));
    const TCGv_i64 lowered = tcg_temp_new_i64();
    tcg_gen_shri_i64(lowered, value, 8);
    tcg_gen_andi_i64(lowered, lowered, even_bytes);
    tcg_gen_andi_i64(dest, value, even_bytes);
    tcg_gen_shli_i64(dest, dest, 8);
    tcg_gen_or_i64(dest, dest, lowered);
}

void gen_rev32(TCGv_i64 dest, TCGv_i64 value, bool sf) {
    if (sf) {
        tcg_gen_bswap64_i64(dest, value);
        tcg_gen_wswap_i64(dest, dest);
    } else {
        tcg_gen_bswap32_i64(dest, value, TCG_BSWAP_OZ);
    }
}

void gen_rev64(TCGv_i64 dest, TCGv_i64 value, bool) { tcg_gen_bswap64_i64(dest, value); }

void gen_clz(TCGv_i64 dest, TCGv_i64 value, bool sf) {
    const auto count = []<class V>(V d, V v) { TCGGen<V>::clzi(d, v, TCGGen<V>::BITS); };
    at_width(sf, dest, count, value);
}

void gen_cls(TCGv_i64 dest, TCGv_i64 value, bool sf) {
    const auto count = []<class V>(V d, V v) { TCGGen<V>::cls(d, v); };
    at_width(sf, dest, count, value);
}

bool trans_one_source(DisasContext*, const OneSource& a, void (*operation)(TCGv_i64, TCGv_i64, bool)) {
    operation(a64_reg_or_zero(a.rd), a64_reg_or_zero(a.rn), a.sf);
    return true;
}

/// RBIT. Compilers count trailing zeros as RBIT and then CLZ of the same register into itself: with that CLZ next,
/// both at once, as the count, which leaves the register as the CLZ would.
bool trans_RBIT(DisasContext* s, const OneSource& a) {
    const uint32_t leading_zeros = (a.sf ? 0xdac01000u : 0x5ac01000u) | uint32_t(a.rd) << 5 | a.rd;  // CLZ Rd, Rd
    if (!a64_next_insn_is(s, leading_zeros)) {
        return trans_one_source(s, a, gen_rbit);
    }
    const auto count = []<class V>(V d, V v) { TCGGen<V>::ctzi(d, v, TCGGen<V>::BITS); };
    at_width(a.sf, a64_reg_or_zero(a.rd), count, a64_reg_or_zero(a.rn));
    a64_take_next_insn(s, leading_zeros);
    return true;
}

bool trans_pauth(DisasContext* s, const Pauth& a, PauthEmitter* helper) {
    if (s->pauth_active) {
        const TCGv_i64 pointer = a64_reg_or_zero(a.rd);
        gen_pauth(s, helper, pointer, a.zero_modifier ? tcg_constant_i64(0) : a64_reg_or_sp(a.rn));
    }
    return true;
}

bool trans_XPAC(DisasContext* s, const Strip& a) {
    if (s->pauth_active) {
        const TCGv_i64 pointer = a64_reg_or_zero(a.rd);
        (a.data ? gen_helper_xpacd : gen_helper_xpaci)(pointer, cpu_env, pointer);
    }
    return true;
}

// Three sources.

bool trans_multiply_add(DisasContext* s, const Multiply& a, MemOp extension) {
    const TCGv_i64 product = tcg_temp_new_i64();
    const TCGv_i64 multiplier = tcg_temp_new_i64();
    tcg_gen_ext_by_memop_i64(product, a64_reg_or_zero(a.rn), extension);
    tcg_gen_ext_by_memop_i64(multiplier, a64_reg_or_zero(a.rm), extension);
    tcg_gen_mul_i64(product, product, multiplier);
    gen_add_sub(s, a64_reg_or_zero(a.rd), a64_reg_or_zero(a.ra), product, {a.sf, a.sub, false});
    return true;
}

bool trans_multiply_high(DisasContext*, const Multiply& a, void (*multiply)(TCGv_i64, TCGv_i64, TCGv_i64, TCGv_i64)) {
    multiply(tcg_temp_new_i64(), a64_reg_or_zero(a.rd), a64_reg_or_zero(a.rn), a64_reg_or_zero(a.rm));
    return true;
}

}  // namespace

#include "arm/translate/a64/integer.decode.inc"

}  // namespace zova
