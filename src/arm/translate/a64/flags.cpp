// The A64 flags and conditions. An addition, a subtraction or a logical operation that sets the flags can leave its
// operands in the CPU state (see NzcvForm), and the flags are then worked out only where something reads them: a
// condition, a read of NZCV, an instruction that changes some of them but not all, or code outside the block, which
// finds them through arm_nzcv_read().
//
// `s->nzcv_form` follows what the code emitted so far leaves in the CPU state. While it names an operation, the
// operand globals hold that operation's operands, and a condition compares them directly where it can. An addition or
// subtraction of a small constant keeps the constant in the form's own word, `s->nzcv_constant` here, and the right
// operand's global says nothing.

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/util/assertions.h"
#include "base/util/bitfield.h"

#include "arm/cpu/psr.h"
#include "arm/helpers/a64.h"
#include "arm/translate/a64/translate_a64.h"

namespace zova {
namespace {

/// What each condition says of the operands of a subtraction. Those that no comparison expresses are "never".
constexpr TCGCond subtraction_conds[16] = {
    // clang-format off
    TCG_COND_EQ,    TCG_COND_NE,    TCG_COND_GEU,   TCG_COND_LTU,
    TCG_COND_NEVER, TCG_COND_NEVER, TCG_COND_NEVER, TCG_COND_NEVER,
    TCG_COND_GTU,   TCG_COND_LEU,   TCG_COND_GE,    TCG_COND_LT,
    TCG_COND_GT,    TCG_COND_LE,    TCG_COND_NEVER, TCG_COND_NEVER,
    // clang-format on
};

/// What each condition says of the result of a logical operation against zero, C and V being clear.
constexpr TCGCond logic_conds[16] = {
    // clang-format off
    TCG_COND_EQ,    TCG_COND_NE,     TCG_COND_NEVER, TCG_COND_ALWAYS,
    TCG_COND_LT,    TCG_COND_GE,     TCG_COND_NEVER, TCG_COND_ALWAYS,
    TCG_COND_NEVER, TCG_COND_ALWAYS, TCG_COND_GE,    TCG_COND_LT,
    TCG_COND_GT,    TCG_COND_LE,     TCG_COND_ALWAYS, TCG_COND_ALWAYS,
    // clang-format on
};

/// What GE, LT, GT and LE say of the sum of an addition, taken without wrapping, against zero.
constexpr TCGCond add_signed_conds[16] = {
    // clang-format off
    TCG_COND_NEVER, TCG_COND_NEVER, TCG_COND_NEVER, TCG_COND_NEVER,
    TCG_COND_NEVER, TCG_COND_NEVER, TCG_COND_NEVER, TCG_COND_NEVER,
    TCG_COND_NEVER, TCG_COND_NEVER, TCG_COND_GE,    TCG_COND_LT,
    TCG_COND_GT,    TCG_COND_LE,    TCG_COND_NEVER, TCG_COND_NEVER,
    // clang-format on
};

bool may_be_flags(int form) { return form == NZCV_SUB32_OR_FLAGS || form == NZCV_SUB64_OR_FLAGS; }
/// Whether the form of the CPU state is one operation's, whose operands the operand globals hold.
bool is_operation(int form) { return form != NZCV_FLAGS && form != NZCV_FORM_UNKNOWN && !may_be_flags(form); }
bool is_wide(int form) {
    return form == NZCV_ADD64 || form == NZCV_SUB64 || form == NZCV_LOGIC64 || form == NZCV_ADD64_IMM ||
           form == NZCV_SUB64_IMM;
}
bool has_constant(int form) { return form >= int(NZCV_ADD32_IMM) && form <= int(NZCV_SUB64_IMM); }
bool is_addition(int form) {
    return form == NZCV_ADD32 || form == NZCV_ADD64 || form == NZCV_ADD32_IMM || form == NZCV_ADD64_IMM;
}
bool is_subtraction(int form) {
    return form == NZCV_SUB32 || form == NZCV_SUB64 || form == NZCV_SUB32_IMM || form == NZCV_SUB64_IMM;
}
bool is_narrow_subtraction(int form) { return form == NZCV_SUB32 || form == NZCV_SUB32_IMM; }
/// Whether the form is a predicate's test by its count of active elements, the number of its elements in the form's
/// word.
bool is_count(int form) { return form == NZCV_LEADING || form == NZCV_TRAILING; }

/// The form that holds its right operand in its word, for an addition's or subtraction's form.
NzcvForm with_constant(NzcvForm form) {
    switch (form) {
    case NZCV_ADD32: return NZCV_ADD32_IMM;
    case NZCV_ADD64: return NZCV_ADD64_IMM;
    case NZCV_SUB32: return NZCV_SUB32_IMM;
    case NZCV_SUB64: return NZCV_SUB64_IMM;
    default: assert_not_reached();
    }
}

/// The right operand of an addition's or subtraction's form, as the operand global or the form's constant.
TCGv_i64 right_of(const DisasContext* s, int form) {
    return has_constant(form) ? tcg_constant_i64(s->nzcv_constant) : cpu_nzcv_right;
}

/// Whether the comparison of the operand globals says what the condition says of the flags, whichever of the two
/// forms the CPU state holds.
bool compared_either_way(const DisasContext* s, int cc) { return s->nzcv_compared >> cc & 1; }

/// Whether the condition is one comparison of a 32-bit comparison's low words.
bool narrow_comparison(const DisasContext* s, int cc) {
    const int form = s->nzcv_form;
    return (is_narrow_subtraction(form) || (form == NZCV_SUB32_OR_FLAGS && compared_either_way(s, cc))) &&
           subtraction_conds[cc] != TCG_COND_NEVER;
}

/// Whether an ARM condition holds for the flags, N to V in bits 3 to 0.
constexpr bool condition_holds(int cc, unsigned nzcv) {
    const bool n = nzcv & FLAG_N, z = nzcv & FLAG_Z, c = nzcv & FLAG_C, v = nzcv & FLAG_V;
    const bool holds = std::array{z, c, n, v, c && !z, n == v, n == v && !z, true}[cc >> 1];
    return cc & 1 && cc != COND_NV ? !holds : holds;
}

/// Sign extension keeps both the signed and the unsigned order.
TCGv_i64 widen(TCGv_i32 value) {
    const TCGv_i64 wide = tcg_temp_new_i64();
    tcg_gen_ext_i32_i64(wide, value);
    return wide;
}

TCGv_i64 sign_extend_word(TCGv_i64 value) {
    const TCGv_i64 wide = tcg_temp_new_i64();
    tcg_gen_ext32s_i64(wide, value);
    return wide;
}

TCGv_i32 low_word(TCGv_i64 value) {
    const TCGv_i32 low = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(low, value);
    return low;
}

/// The right operand's low word, for a 32-bit form.
TCGv_i32 right_low_word(const DisasContext* s, int form) {
    return has_constant(form) ? tcg_constant_i32(int32_t(s->nzcv_constant)) : low_word(cpu_nzcv_right);
}

/// The operands of an operation's form, those of a 32-bit one sign-extended. A form's constant is below 2^24, its
/// own sign extension.
std::pair<TCGv_i64, TCGv_i64> operands_of(const DisasContext* s, int form) {
    if (is_wide(form) || has_constant(form)) {
        return {is_wide(form) ? cpu_nzcv_left : sign_extend_word(cpu_nzcv_left), right_of(s, form)};
    }
    return {sign_extend_word(cpu_nzcv_left), sign_extend_word(cpu_nzcv_right)};
}

/// The result of an operation's form; a 32-bit one's sign-extended, so that N is its sign and Z whether it is 0.
TCGv_i64 result_of(const DisasContext* s, int form) {
    if (form == NZCV_LOGIC64) {
        return cpu_nzcv_left;
    }
    if (form == NZCV_LOGIC32) {
        return sign_extend_word(cpu_nzcv_left);
    }
    const TCGv_i64 result = tcg_temp_new_i64();
    (is_addition(form) ? tcg_gen_add_i64 : tcg_gen_sub_i64)(result, cpu_nzcv_left, right_of(s, form));
    return is_wide(form) ? result : sign_extend_word(result);
}

/// C of an operation's form, as 0 or 1.
TCGv_i64 carry_of(const DisasContext* s, int form) {
    if (is_count(form)) {
        // The last element is not active.
        const TCGv_i64 carry = tcg_temp_new_i64();
        tcg_gen_setcondi_i64(form == NZCV_LEADING ? TCG_COND_NE : TCG_COND_EQ, carry, cpu_nzcv_left,
                             form == NZCV_LEADING ? int64_t(s->nzcv_constant) : 0);
        return carry;
    }
    if (!is_addition(form) && !is_subtraction(form)) {
        return tcg_constant_i64(0);
    }
    const auto [left, right] = operands_of(s, form);
    const TCGv_i64 carry = tcg_temp_new_i64();
    if (is_addition(form)) {
        tcg_gen_setcond_i64(TCG_COND_LTU, carry, result_of(s, form), left);
    } else {
        tcg_gen_setcond_i64(TCG_COND_GEU, carry, left, right);
    }
    return carry;
}

/// The four flags of an operation's form, in the form of the flag globals.
FlagValues flag_values_of(const DisasContext* s, int form) {
    if (is_count(form)) {
        // The count is at most the number of elements, so its low word is 0 where it is.
        const TCGv_i64 first = tcg_temp_new_i64();
        tcg_gen_setcondi_i64(form == NZCV_LEADING ? TCG_COND_NE : TCG_COND_EQ, first, cpu_nzcv_left,
                             form == NZCV_LEADING ? 0 : int64_t(s->nzcv_constant));
        tcg_gen_shli_i64(first, first, 31);
        return {low_word(first), low_word(cpu_nzcv_left), low_word(carry_of(s, form)), tcg_constant_i32(0)};
    }
    const TCGv_i64 result = result_of(s, form);
    const TCGv_i32 n = tcg_temp_new_i32();
    const TCGv_i32 z = tcg_temp_new_i32();
    tcg_gen_extrh_i64_i32(n, result);
    const TCGv_i64 nonzero = tcg_temp_new_i64();
    tcg_gen_setcondi_i64(TCG_COND_NE, nonzero, result, 0);
    tcg_gen_extrl_i64_i32(z, nonzero);
    if (!is_addition(form) && !is_subtraction(form)) {
        return {n, z, tcg_constant_i32(0), tcg_constant_i32(0)};
    }
    // V is the sign of (result ^ left) & ~(left ^ right) after an addition, and of (result ^ left) & (left ^ right)
    // after a subtraction.
    const auto [left, right] = operands_of(s, form);
    const TCGv_i64 signs_differ = tcg_temp_new_i64();
    const TCGv_i64 overflow = tcg_temp_new_i64();
    tcg_gen_xor_i64(signs_differ, left, right);
    tcg_gen_xor_i64(overflow, result, left);
    (is_addition(form) ? tcg_gen_andc_i64 : tcg_gen_and_i64)(overflow, overflow, signs_differ);
    const TCGv_i32 v = tcg_temp_new_i32();
    tcg_gen_extrh_i64_i32(v, overflow);
    return {n, z, low_word(carry_of(s, form)), v};
}

/// A comparison of the count of a predicate's test that says what the condition says. N is whether the first element
/// is active, Z whether none is, C whether the last is not, and V is clear; HI after a count of the first elements,
/// and GT after one of the last, say that some but not all are active.
DisasCompare64 count_compare(const DisasContext* s, int form, int cc) {
    const bool leading = form == NZCV_LEADING;
    const int64_t all = s->nzcv_constant;
    TCGv_i64 count = cpu_nzcv_left;
    TCGCond cond = TCG_COND_EQ;
    int64_t against = 0;
    const auto some_not_all = [&] {
        const TCGv_i64 less = tcg_temp_new_i64();
        tcg_gen_subi_i64(less, cpu_nzcv_left, 1);
        count = less;
        cond = TCG_COND_LTU;
        against = all - 1;
    };
    // The condition of the pair's even number.
    switch (cc >> 1) {
    case COND_EQ >> 1: break;
    case COND_CS >> 1:
        cond = leading ? TCG_COND_NE : TCG_COND_EQ;
        against = leading ? all : 0;
        break;
    case COND_MI >> 1:
        cond = leading ? TCG_COND_NE : TCG_COND_EQ;
        against = leading ? 0 : all;
        break;
    case COND_VS >> 1: cond = TCG_COND_NEVER; break;
    case COND_HI >> 1:
        if (leading) {
            some_not_all();
        } else {
            cond = TCG_COND_NEVER;  // the last active and none active
        }
        break;
    case COND_GE >> 1:
        cond = leading ? TCG_COND_EQ : TCG_COND_NE;
        against = leading ? 0 : all;
        break;
    case COND_GT >> 1:
        if (leading) {
            cond = TCG_COND_NEVER;  // some active and the first not
        } else {
            some_not_all();
        }
        break;
    default: cond = TCG_COND_ALWAYS; break;
    }
    if (cc & 1 && cc != COND_NV) {
        cond = tcg_invert_cond(cond);
    }
    return DisasCompare64{cond, count, tcg_constant_i64(against)};
}

/// A comparison that says the same as the condition, for the conditions that one comparison of an operation's
/// operands or result expresses.
std::optional<DisasCompare64> direct_compare(const DisasContext* s, int form, int cc) {
    if (is_count(form)) {
        return count_compare(s, form, cc);
    }
    if (is_subtraction(form)) {
        if (subtraction_conds[cc] == TCG_COND_NEVER) {
            return std::nullopt;
        }
        const auto [left, right] = operands_of(s, form);
        return DisasCompare64{subtraction_conds[cc], left, right};
    }
    if (!is_addition(form)) {
        return DisasCompare64{logic_conds[cc], result_of(s, form), tcg_constant_i64(0)};
    }
    switch (cc) {
    case COND_EQ: return DisasCompare64{TCG_COND_EQ, result_of(s, form), tcg_constant_i64(0)};
    case COND_NE: return DisasCompare64{TCG_COND_NE, result_of(s, form), tcg_constant_i64(0)};
    case COND_MI: return DisasCompare64{TCG_COND_LT, result_of(s, form), tcg_constant_i64(0)};
    case COND_PL: return DisasCompare64{TCG_COND_GE, result_of(s, form), tcg_constant_i64(0)};
    // The carry out of an addition is whether the result wrapped below an operand.
    case COND_CS: return DisasCompare64{TCG_COND_LTU, result_of(s, form), operands_of(s, form).first};
    case COND_CC: return DisasCompare64{TCG_COND_GEU, result_of(s, form), operands_of(s, form).first};
    }
    // N == V says that the sum, taken without wrapping, is not negative, and Z that it is 0: the sum can wrap to 0
    // only from below, where N != V holds as well. A 32-bit form's sign-extended operands sum without wrapping in 64
    // bits, and a 64-bit form's constant, below 2^24, compares with the left operand as its negation.
    const TCGCond signed_order = add_signed_conds[cc];
    if (signed_order == TCG_COND_NEVER || (is_wide(form) && !has_constant(form))) {
        return std::nullopt;
    }
    const auto [left, right] = operands_of(s, form);
    if (has_constant(form)) {
        return DisasCompare64{signed_order, left, tcg_constant_i64(-int64_t(s->nzcv_constant))};
    }
    const TCGv_i64 sum = tcg_temp_new_i64();
    tcg_gen_add_i64(sum, left, right);
    return DisasCompare64{signed_order, sum, tcg_constant_i64(0)};
}

DisasCompare64 from_flags(const DisasCompare& compare) {
    return {compare.cond, widen(compare.value), tcg_constant_i64(0)};
}

// Once the CPU state's form names an operation, the flag globals say nothing, and once it is NZCV_FLAGS the operands
// say nothing: what the block wrote there last need not be worked out or stored, unless something before the form
// changed needs it (an exit, an access that may fault, a helper), which liveness sees.

void forget_flag_values() {
    for (const TCGv_i32 flag : {cpu_NF, cpu_ZF, cpu_CF, cpu_VF}) {
        tcg_gen_discard_i32(flag);
    }
}

void forget_operands() {
    tcg_gen_discard_i64(cpu_nzcv_left);
    tcg_gen_discard_i64(cpu_nzcv_right);
}

/// Sets the CPU state's form, with its constant where it holds one.
void store_form(DisasContext* s, NzcvForm form, uint32_t constant) {
    const int before = s->nzcv_form;
    if (before == int(form) && ((!has_constant(form) && !is_count(form)) || s->nzcv_constant == constant)) {
        return;
    }
    tcg_gen_movi_i32(cpu_nzcv_form, nzcv_form_word(form, constant));
    s->nzcv_form = form;
    s->nzcv_constant = constant;
    if (!is_operation(before)) {
        forget_flag_values();
    }
}

}  // namespace

std::optional<std::pair<uint64_t, uint64_t>> a64_operands_with_flags(unsigned nzcv, bool addition, bool sf) {
    const unsigned width = sf ? 64 : 32;
    const uint64_t sign = uint64_t{1} << (width - 1);
    const uint64_t ones = bit_mask(0, width);
    using Operands = std::pair<uint64_t, uint64_t>;
    if (addition) {
        switch (nzcv) {
        case 0: return Operands{0, 1};
        case FLAG_C: return Operands{2, ones};
        case FLAG_C | FLAG_V: return Operands{sign, sign + 1};
        case FLAG_Z: return Operands{0, 0};
        case FLAG_Z | FLAG_C: return Operands{1, ones};
        case FLAG_Z | FLAG_C | FLAG_V: return Operands{sign, sign};
        case FLAG_N: return Operands{0, sign};
        case FLAG_N | FLAG_V: return Operands{1, sign - 1};
        case FLAG_N | FLAG_C: return Operands{sign + 1, ones};
        }
        return std::nullopt;
    }
    // A subtraction that gives Z gives C too, so Z alone is not among these.
    switch (nzcv) {
    case 0: return Operands{0, sign + 1};
    case FLAG_C: return Operands{1, 0};
    case FLAG_C | FLAG_V: return Operands{sign, 1};
    case FLAG_Z | FLAG_C: return Operands{0, 0};
    case FLAG_N: return Operands{0, 1};
    case FLAG_N | FLAG_V: return Operands{0, sign};
    case FLAG_N | FLAG_C: return Operands{sign, 0};
    }
    return std::nullopt;
}

void a64_set_nzcv_form(DisasContext* s, NzcvForm form) { store_form(s, form, 0); }

void a64_set_nzcv_operation(DisasContext* s, NzcvForm form, TCGv_i64 left, TCGv_i64 right) {
    const int before = s->nzcv_form;
    tcg_gen_mov_i64(cpu_nzcv_left, left);
    if (is_addition(form) || is_subtraction(form)) {
        tcg_gen_mov_i64(cpu_nzcv_right, right);
    } else if (before == NZCV_FLAGS || is_addition(before) || is_subtraction(before) || may_be_flags(before)) {
        // A logical operation's form ignores it.
        tcg_gen_discard_i64(cpu_nzcv_right);
    }
    a64_set_nzcv_form(s, form);
}

void a64_set_nzcv_operation_constant(DisasContext* s, NzcvForm form, TCGv_i64 left, uint64_t right) {
    const uint64_t constant = right & bit_mask(0, is_wide(form) ? 64 : 32);
    if (constant > NZCV_FORM_CONSTANT_MAX) {
        a64_set_nzcv_operation(s, form, left, tcg_constant_i64(right));
        return;
    }
    tcg_gen_mov_i64(cpu_nzcv_left, left);
    // The form's word holds the constant in its place.
    tcg_gen_discard_i64(cpu_nzcv_right);
    store_form(s, with_constant(form), uint32_t(constant));
}

void a64_set_nzcv_count(DisasContext* s, NzcvForm form, TCGv_i64 count, unsigned elements) {
    assert(is_count(form) && elements <= NZCV_FORM_CONSTANT_MAX);
    tcg_gen_mov_i64(cpu_nzcv_left, count);
    tcg_gen_discard_i64(cpu_nzcv_right);
    store_form(s, form, elements);
    s->nzcv_form_kept = true;
}

void a64_set_nzcv_comparison_or_flags(DisasContext* s, bool sf, const DisasCompare64& condition, TCGv_i64 left,
                                      TCGv_i64 right, unsigned nzcv) {
    // The constants whose comparison says what the flags say for the most conditions.
    std::pair<uint64_t, uint64_t> constants{0, 0};
    uint16_t compared = 0;
    for (unsigned flags = 0; flags < 16; flags++) {
        const auto operands = a64_operands_with_flags(flags, false, sf);
        if (!operands) {
            continue;
        }
        uint16_t agree = 0;
        for (int cc = 0; cc < 16; cc++) {
            if (subtraction_conds[cc] != TCG_COND_NEVER && condition_holds(cc, flags) == condition_holds(cc, nzcv)) {
                agree |= 1 << cc;
            }
        }
        if (std::popcount(agree) > std::popcount(compared)) {
            constants = *operands;
            compared = agree;
        }
    }
    // The condition may read the operand globals: all three are selected before any is written.
    const TCGv_i64 kept_left = tcg_temp_new_i64();
    const TCGv_i64 kept_right = tcg_temp_new_i64();
    const TCGv_i64 form = tcg_temp_new_i64();
    tcg_gen_movcond_i64(condition.cond, kept_left, condition.left, condition.right, left,
                        tcg_constant_i64(constants.first));
    tcg_gen_movcond_i64(condition.cond, kept_right, condition.left, condition.right, right,
                        tcg_constant_i64(constants.second));
    tcg_gen_movcond_i64(condition.cond, form, condition.left, condition.right,
                        tcg_constant_i64(sf ? NZCV_SUB64 : NZCV_SUB32), tcg_constant_i64(NZCV_FLAGS));
    tcg_gen_mov_i64(cpu_nzcv_left, kept_left);
    tcg_gen_mov_i64(cpu_nzcv_right, kept_right);
    tcg_gen_extrl_i64_i32(cpu_nzcv_form, form);
    // What the flag globals say where the form is NZCV_FLAGS; the comparison's form ignores them.
    tcg_gen_movi_i32(cpu_NF, nzcv & FLAG_N ? INT32_MIN : 0);
    tcg_gen_movi_i32(cpu_ZF, nzcv & FLAG_Z ? 0 : 1);
    tcg_gen_movi_i32(cpu_CF, nzcv & FLAG_C ? 1 : 0);
    tcg_gen_movi_i32(cpu_VF, nzcv & FLAG_V ? INT32_MIN : 0);
    s->nzcv_form = sf ? NZCV_SUB64_OR_FLAGS : NZCV_SUB32_OR_FLAGS;
    s->nzcv_compared = compared;
}

void a64_settle_nzcv(DisasContext* s) {
    if (s->nzcv_form == NZCV_FORM_UNKNOWN || may_be_flags(s->nzcv_form)) {
        TCGLabel* done = gen_new_label();
        tcg_gen_brcondi_i32(TCG_COND_EQ, cpu_nzcv_form, NZCV_FLAGS, done);
        const TCGv_i32 nzcv = tcg_temp_new_i32();
        gen_helper_nzcv_of(nzcv, cpu_nzcv_form, cpu_nzcv_left, cpu_nzcv_right);
        gen_set_nzcv(nzcv);
        tcg_temp_free(nzcv);
        tcg_gen_movi_i32(cpu_nzcv_form, NZCV_FLAGS);
        gen_set_label(done);
        forget_operands();
    } else if (s->nzcv_form != NZCV_FLAGS) {
        const FlagValues flags = flag_values_of(s, s->nzcv_form);
        tcg_gen_mov_i32(cpu_NF, flags.n);
        tcg_gen_mov_i32(cpu_ZF, flags.z);
        tcg_gen_mov_i32(cpu_CF, flags.c);
        tcg_gen_mov_i32(cpu_VF, flags.v);
        tcg_gen_movi_i32(cpu_nzcv_form, NZCV_FLAGS);
        forget_operands();
    }
    s->nzcv_form = NZCV_FLAGS;
}

void a64_overwrite_nzcv(DisasContext* s) {
    if (s->nzcv_form != NZCV_FLAGS) {
        tcg_gen_movi_i32(cpu_nzcv_form, NZCV_FLAGS);
        s->nzcv_form = NZCV_FLAGS;
        forget_operands();
    }
}

void a64_get_nzcv(DisasContext* s, TCGv_i32 nzcv) {
    a64_settle_nzcv(s);
    gen_get_nzcv(nzcv);
}

void a64_set_nzcv(DisasContext* s, TCGv_i32 nzcv) {
    a64_overwrite_nzcv(s);
    gen_set_nzcv(nzcv);
}

void a64_read_carry(DisasContext* s, TCGv_i64 carry) {
    if (is_operation(s->nzcv_form)) {
        tcg_gen_mov_i64(carry, carry_of(s, s->nzcv_form));
    } else {
        a64_settle_nzcv(s);
        tcg_gen_extu_i32_i64(carry, cpu_CF);
    }
}

DisasCompare64 a64_test_cc(DisasContext* s, int cc) {
    const int form = s->nzcv_form;
    if (is_operation(form)) {
        if (const std::optional<DisasCompare64> compare = direct_compare(s, form, cc)) {
            return *compare;
        }
        return from_flags(arm_flags_compare(flag_values_of(s, form), cc));
    }
    if (may_be_flags(form) && compared_either_way(s, cc)) {
        const auto [left, right] = operands_of(s, form == NZCV_SUB64_OR_FLAGS ? NZCV_SUB64 : NZCV_SUB32);
        return DisasCompare64{subtraction_conds[cc], left, right};
    }
    a64_settle_nzcv(s);
    return from_flags(arm_cond_compare(cc));
}

std::optional<DisasCompare32> a64_test_cc_narrow(const DisasContext* s, int cc) {
    if (narrow_comparison(s, cc)) {
        return DisasCompare32{subtraction_conds[cc], low_word(cpu_nzcv_left), right_low_word(s, s->nzcv_form)};
    }
    if (s->nzcv_form == NZCV_LOGIC32) {
        return DisasCompare32{logic_conds[cc], low_word(cpu_nzcv_left), tcg_constant_i32(0)};
    }
    return std::nullopt;
}

void a64_gen_cond_branch(DisasContext* s, int cc, TCGLabel* label) {
    // A 32-bit comparison needs no extension.
    const int form = s->nzcv_form;
    if (narrow_comparison(s, cc)) {
        tcg_gen_brcond_i32(subtraction_conds[cc], low_word(cpu_nzcv_left), right_low_word(s, form), label);
        return;
    }
    if (form == NZCV_LOGIC32) {
        tcg_gen_brcondi_i32(logic_conds[cc], low_word(cpu_nzcv_left), 0, label);
        return;
    }
    if (form == NZCV_FORM_UNKNOWN && subtraction_conds[cc] != TCG_COND_NEVER) {
        // A comparison in an earlier block, most often just before a conditional branch that ended it, is compared
        // again here, where working the flags out would take a call.
        const TCGCond cond = subtraction_conds[cc];
        TCGLabel* done = gen_new_label();
        // Each test reads the form's word again: a value kept across the branches would be spilled.
        const auto compare_under = [&](NzcvForm which, const auto& compare) {
            TCGLabel* other = gen_new_label();
            if (has_constant(which)) {
                const TCGv_i32 form = tcg_temp_new_i32();
                tcg_gen_ext8u_i32(form, cpu_nzcv_form);
                tcg_gen_brcondi_i32(TCG_COND_NE, form, which, other);
            } else {
                tcg_gen_brcondi_i32(TCG_COND_NE, cpu_nzcv_form, which, other);
            }
            compare();
            tcg_gen_br(done);
            gen_set_label(other);
        };
        compare_under(NZCV_SUB64, [&] { tcg_gen_brcond_i64(cond, cpu_nzcv_left, cpu_nzcv_right, label); });
        compare_under(NZCV_SUB32,
                      [&] { tcg_gen_brcond_i32(cond, low_word(cpu_nzcv_left), low_word(cpu_nzcv_right), label); });
        compare_under(NZCV_SUB64_IMM, [&] {
            const TCGv_i64 constant = tcg_temp_new_i64();
            tcg_gen_extu_i32_i64(constant, cpu_nzcv_form);
            tcg_gen_shri_i64(constant, constant, NZCV_FORM_CONSTANT_SHIFT);
            tcg_gen_brcond_i64(cond, cpu_nzcv_left, constant, label);
        });
        compare_under(NZCV_SUB32_IMM, [&] {
            const TCGv_i32 constant = tcg_temp_new_i32();
            tcg_gen_shri_i32(constant, cpu_nzcv_form, NZCV_FORM_CONSTANT_SHIFT);
            tcg_gen_brcond_i32(cond, low_word(cpu_nzcv_left), constant, label);
        });
        a64_settle_nzcv(s);
        arm_gen_cond_branch(cc, label);
        gen_set_label(done);
        // Only the last way settled the flags.
        s->nzcv_form = NZCV_FORM_UNKNOWN;
        return;
    }
    if (form == NZCV_FLAGS || form == NZCV_FORM_UNKNOWN) {
        a64_settle_nzcv(s);
        arm_gen_cond_branch(cc, label);
        return;
    }
    const DisasCompare64 compare = a64_test_cc(s, cc);
    tcg_gen_brcond_i64(compare.cond, compare.left, compare.right, label);
}

}  // namespace zova
