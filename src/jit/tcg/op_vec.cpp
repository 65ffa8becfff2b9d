// Emitters of vector ops. Each asks the back end for the op, and composes it from others if that has none.

#include "jit/tcg/op_vec.h"

#include "base/util/assertions.h"
#include "jit/tcg/internal.h"
#include "jit/tcg/x86_64/target.h"
#include "machine/memory/memop.h"

namespace zova {
namespace {

using enum TCGOpcode;

/// Emits the op or the back end's expansion of it, if there is either.
template <class... Sources>
bool try_emit(TCGOpcode opc, unsigned vece, uint64_t constant, TCGv_vec d, Sources... sources) {
    // The destination alone decides the vector type of the op; the sources' types are not looked
    // at. `constant` carries whatever the opcode needs beside its operands, such as a condition or
    // a shift count.
    const TCGType type = tcg_vec_type(d);
    switch (tcg_can_emit_vec_op(opc, type, vece)) {
    case VecSupport::direct: tcg_gen_vec_op(opc, type, vece, {d.index, sources.index...}, {constant}); return true;
    case VecSupport::expanded: tcg_expand_vec_op(opc, vece, {d.index, sources.index...}, constant); return true;
    // Nothing has been emitted at this point, so the caller is free to compose the op from others.
    default: return false;
    }
}

/// For the ops that have no fallback, which the caller has declared in its opcode list.
template <class... Sources>
void emit(TCGOpcode opc, unsigned vece, uint64_t constant, TCGv_vec d, Sources... sources) {
    if (!try_emit(opc, vece, constant, d, sources...)) {
        // Reached while code is being generated, not when it runs. tcg_can_emit_vecop_list() is
        // how a caller finds out beforehand.
        tcg_abort();
    }
}

// The count must be less than the element's width: 0 to 7 for vece 0, 0 to 63 for vece 3. A count
// of 0 becomes a move, so the back end never gets one from here, and the move itself vanishes
// where `d` is `a`.
void emit_shift_imm(TCGOpcode opc, unsigned vece, TCGv_vec d, TCGv_vec a, int64_t count) {
    assert(count >= 0 && count < 8 << vece);
    count == 0 ? tcg_gen_mov_vec(d, a) : emit(opc, vece, count, d, a);
}

/// The inverse of `plain`, for hosts that cannot do both at once.
void emit_inverted(TCGOpcode opc, TCGOpcode plain, TCGv_vec d, TCGv_vec a, TCGv_vec b) {
    // Inversion works bit by bit, so the element size is passed as 0. The fallback may invert in
    // place because `a` and `b` are no longer needed once `d` is written, even if `d` is one of
    // them.
    if (!try_emit(opc, 0, 0, d, a, b)) {
        emit(plain, 0, 0, d, a, b);
        tcg_gen_not_vec(0, d, d);
    }
}

// `picks_first` is the condition under which `a` is the result. With LT, 3 and 5 give 3; with GT
// they give 5. Equal elements take `b`, which is the same value.
void emit_minmax(TCGOpcode opc, TCGCond picks_first, unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b) {
    if (!try_emit(opc, vece, 0, d, a, b)) {
        tcg_gen_cmpsel_vec(picks_first, vece, d, a, b, a, b);
    }
}

bool has_fallback(TCGOpcode opc) {
    // All of these need no more than comparison, addition and logic, which any host with vectors has.
    constexpr TCGVecOpList COMPOSABLE = {neg_vec,  abs_vec, usadd_vec, ussub_vec, smin_vec, umin_vec, smax_vec,
                                         umax_vec, not_vec, orc_vec,   nand_vec,  nor_vec,  eqv_vec,  bitsel_vec};
    // The list is searched through all_of(): if every entry differs from `opc`, it is not in the
    // list, and the negation turns that around. An opcode added to the list needs a fallback in
    // its emitter below.
    return !COMPOSABLE.all_of([opc](TCGOpcode other) { return other != opc; });
}

}  // namespace

bool tcg_can_emit_vecop_list(TCGVecOpList list, TCGType type, unsigned vece) {
    // An op that the back end expands itself counts as supported, just as try_emit() accepts it.
    const auto supported = [=](TCGOpcode opc) { return tcg_can_emit_vec_op(opc, type, vece) != VecSupport::none; };
    // Comparison is required even if the list does not name it, since fallbacks such as that of
    // tcg_gen_abs_vec() are built on it.
    return supported(cmp_vec) && list.all_of([=](TCGOpcode opc) { return supported(opc) || has_fallback(opc); });
}

// Gives a new temporary, which the caller may overwrite and has to free, unlike the constants of
// tcg_constant_vec_like() that the emitters here use only as sources.
TCGv_vec tcg_const_zeros_vec(TCGType type) {
    const TCGv_vec temp = tcg_temp_new_vec(type);
    tcg_gen_dupi_vec(MO_64, temp, 0);
    return temp;
}

TCGv_vec tcg_const_ones_vec(TCGType type) {
    const TCGv_vec temp = tcg_temp_new_vec(type);
    // -1 in 64-bit elements sets every bit, so the result is all ones for any smaller element size
    // too.
    tcg_gen_dupi_vec(MO_64, temp, -1);
    return temp;
}

void tcg_gen_mov_vec(TCGv_vec d, TCGv_vec a) {
    // A move to itself emits nothing, so callers need not check for it.
    if (d != a) {
        tcg_gen_vec_op(mov_vec, tcg_vec_type(d), 0, {d.index, a.index});
    }
}

void tcg_gen_dupi_vec(unsigned vece, TCGv_vec d, uint64_t value) {
    tcg_gen_mov_vec(d, tcg_constant_vec_like(d, vece, value));
}

void tcg_gen_dup_i32_vec(unsigned vece, TCGv_vec d, TCGv_i32 a) {
    // A 32-bit source cannot fill a 64-bit element; tcg_gen_dup_i64_vec() is there for that.
    assert(vece <= MO_32);
    tcg_gen_vec_op(dup_vec, tcg_vec_type(d), vece, {d.index, a.index});
}

void tcg_gen_dup_i64_vec(unsigned vece, TCGv_vec d, TCGv_i64 a) {
    tcg_gen_vec_op(dup_vec, tcg_vec_type(d), vece, {d.index, a.index});
}

void tcg_gen_extu_i64_vec(TCGv_vec d, TCGv_i64 a) {
    tcg_gen_vec_op(extu_vec, tcg_vec_type(d), MO_64, {d.index, a.index});
}

void tcg_gen_dup_mem_vec(unsigned vece, TCGv_vec d, TCGv_ptr base, intptr_t offset) {
    tcg_gen_vec_op(dupm_vec, tcg_vec_type(d), vece, {d.index, base.index}, {uint64_t(offset)});
}

void tcg_gen_ld_vec(TCGv_vec d, TCGv_ptr base, intptr_t offset) {
    tcg_gen_vec_op(ld_vec, tcg_vec_type(d), 0, {d.index, base.index}, {uint64_t(offset)});
}

void tcg_gen_stl_vec(TCGv_vec a, TCGv_ptr base, intptr_t offset, TCGType type) {
    // The store may be narrower than the register, never wider: a V128 value stored as V64 writes
    // 8 bytes. The check relies on the vector types being ordered by size.
    assert(type >= TCG_TYPE_V64 && type <= tcg_vec_type(a));
    tcg_gen_vec_op(st_vec, type, 0, {a.index, base.index}, {uint64_t(offset)});
}

void tcg_gen_st_vec(TCGv_vec a, TCGv_ptr base, intptr_t offset) { tcg_gen_stl_vec(a, base, offset, tcg_vec_type(a)); }

void tcg_gen_st_masked_vec(TCGv_vec a, TCGv_ptr base, TCGv_i64 mask, intptr_t offset) {
    // The op has byte elements whatever the data's own element size is, and
    // tcg_gen_ld_masked_vec() does the same.
    tcg_gen_vec_op(st_masked_vec, tcg_vec_type(a), MO_8, {a.index, base.index, mask.index}, {uint64_t(offset)});
}

void tcg_gen_ld_masked_vec(TCGv_vec d, TCGv_ptr base, TCGv_i64 mask, intptr_t offset) {
    tcg_gen_vec_op(ld_masked_vec, tcg_vec_type(d), MO_8, {d.index, base.index, mask.index}, {uint64_t(offset)});
}

// The unnamed first parameter is ignored by the bitwise emitters: their result does not depend on
// where elements begin, so they all emit with element size 0.
void tcg_gen_and_vec(unsigned, TCGv_vec d, TCGv_vec a, TCGv_vec b) { emit(and_vec, 0, 0, d, a, b); }
void tcg_gen_or_vec(unsigned, TCGv_vec d, TCGv_vec a, TCGv_vec b) { emit(or_vec, 0, 0, d, a, b); }
void tcg_gen_xor_vec(unsigned, TCGv_vec d, TCGv_vec a, TCGv_vec b) { emit(xor_vec, 0, 0, d, a, b); }
void tcg_gen_andc_vec(unsigned, TCGv_vec d, TCGv_vec a, TCGv_vec b) { emit(andc_vec, 0, 0, d, a, b); }
void tcg_gen_nand_vec(unsigned, TCGv_vec d, TCGv_vec a, TCGv_vec b) { emit_inverted(nand_vec, and_vec, d, a, b); }
void tcg_gen_nor_vec(unsigned, TCGv_vec d, TCGv_vec a, TCGv_vec b) { emit_inverted(nor_vec, or_vec, d, a, b); }
void tcg_gen_eqv_vec(unsigned, TCGv_vec d, TCGv_vec a, TCGv_vec b) { emit_inverted(eqv_vec, xor_vec, d, a, b); }

// These five have no composed form, so a back end without them ends in tcg_abort(). Unsigned
// saturation differs: tcg_gen_usadd_vec() and tcg_gen_ussub_vec() can be built from other ops.
void tcg_gen_add_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b) { emit(add_vec, vece, 0, d, a, b); }
void tcg_gen_sub_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b) { emit(sub_vec, vece, 0, d, a, b); }
void tcg_gen_mul_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b) { emit(mul_vec, vece, 0, d, a, b); }
void tcg_gen_ssadd_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b) { emit(ssadd_vec, vece, 0, d, a, b); }
void tcg_gen_sssub_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b) { emit(sssub_vec, vece, 0, d, a, b); }

void tcg_gen_smin_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b) {
    emit_minmax(smin_vec, TCG_COND_LT, vece, d, a, b);
}

void tcg_gen_umin_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b) {
    emit_minmax(umin_vec, TCG_COND_LTU, vece, d, a, b);
}

void tcg_gen_smax_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b) {
    emit_minmax(smax_vec, TCG_COND_GT, vece, d, a, b);
}

void tcg_gen_umax_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b) {
    emit_minmax(umax_vec, TCG_COND_GTU, vece, d, a, b);
}

void tcg_gen_shli_vec(unsigned vece, TCGv_vec d, TCGv_vec a, int64_t count) {
    emit_shift_imm(shli_vec, vece, d, a, count);
}

void tcg_gen_shri_vec(unsigned vece, TCGv_vec d, TCGv_vec a, int64_t count) {
    emit_shift_imm(shri_vec, vece, d, a, count);
}

void tcg_gen_sari_vec(unsigned vece, TCGv_vec d, TCGv_vec a, int64_t count) {
    emit_shift_imm(sari_vec, vece, d, a, count);
}

void tcg_gen_rotli_vec(unsigned vece, TCGv_vec d, TCGv_vec a, int64_t count) {
    emit_shift_imm(rotli_vec, vece, d, a, count);
}

void tcg_gen_rotri_vec(unsigned vece, TCGv_vec d, TCGv_vec a, int64_t count) {
    // Rotating right by n is rotating left by the width less n: for bytes, 3 gives -3 & 7 = 5. The
    // mask also keeps 0 at 0, where 8 would fail the range check of emit_shift_imm().
    tcg_gen_rotli_vec(vece, d, a, -count & ((8 << vece) - 1));
}

// The forms ending in `s` shift all elements by the one count in a 32-bit integer value.
void tcg_gen_shls_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_i32 n) { emit(shls_vec, vece, 0, d, a, n); }
void tcg_gen_shrs_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_i32 n) { emit(shrs_vec, vece, 0, d, a, n); }
void tcg_gen_sars_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_i32 n) { emit(sars_vec, vece, 0, d, a, n); }
void tcg_gen_rotls_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_i32 n) { emit(rotls_vec, vece, 0, d, a, n); }
// The forms ending in `v` take a vector of counts, one for each element.
void tcg_gen_shlv_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec n) { emit(shlv_vec, vece, 0, d, a, n); }
void tcg_gen_shrv_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec n) { emit(shrv_vec, vece, 0, d, a, n); }
void tcg_gen_sarv_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec n) { emit(sarv_vec, vece, 0, d, a, n); }
void tcg_gen_rotlv_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec n) { emit(rotlv_vec, vece, 0, d, a, n); }
void tcg_gen_rotrv_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec n) { emit(rotrv_vec, vece, 0, d, a, n); }

void tcg_gen_not_vec(unsigned, TCGv_vec d, TCGv_vec a) {
    if (!try_emit(not_vec, 0, 0, d, a)) {
        // Exclusive or with all ones flips every bit. This is also the last step of other
        // fallbacks, so xor_vec is needed wherever not_vec is lacking.
        tcg_gen_xor_vec(0, d, a, tcg_constant_vec_like(d, MO_64, -1));
    }
}

void tcg_gen_orc_vec(unsigned, TCGv_vec d, TCGv_vec a, TCGv_vec b) {
    if (!try_emit(orc_vec, 0, 0, d, a, b)) {
        // a | ~b equals ~(b & ~a). With a = 0001 and b = 0011, b & ~a is 0010, and its inverse
        // 1101 is a | ~b.
        tcg_gen_andc_vec(0, d, b, a);
        tcg_gen_not_vec(0, d, d);
    }
}

// Always emitted as 0 - a, without asking the back end for neg_vec. The most negative value wraps
// to itself: -128 stays -128 in bytes.
void tcg_gen_neg_vec(unsigned vece, TCGv_vec d, TCGv_vec a) {
    tcg_gen_sub_vec(vece, d, tcg_constant_vec_like(d, vece, 0), a);
}

void tcg_gen_abs_vec(unsigned vece, TCGv_vec d, TCGv_vec a) {
    if (!try_emit(abs_vec, vece, 0, d, a)) {
        const TCGv_vec sign = tcg_temp_new_vec_like(d);
        // `sign` is all ones in negative elements and zero in the others. It needs its own
        // temporary, as `a` is still to be read and may be the same register as `d`.
        tcg_gen_cmp_vec(TCG_COND_LT, vece, sign, a, tcg_constant_vec_like(d, vece, 0));
        tcg_gen_xor_vec(vece, d, a, sign);
        // Where `sign` is -1, the two steps compute ~a + 1: for -5, ~a is 4 and the result 5.
        // Where it is 0, both change nothing. -128 in bytes comes out as -128 again.
        tcg_gen_sub_vec(vece, d, d, sign);
        tcg_temp_free(sign);
    }
}

void tcg_gen_usadd_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b) {
    if (!try_emit(usadd_vec, vece, 0, d, a, b)) {
        // ~b is as much as can be added to b.
        const TCGv_vec addend = tcg_temp_new_vec_like(d);
        // In bytes, b = 200 leaves room for 55: a = 100 is cut to 55 and the sum is 255, while a =
        // 10 stays and gives 210. The addend is not built in `d`, since `b` is read again by the
        // addition and may be `d`.
        tcg_gen_not_vec(vece, addend, b);
        tcg_gen_umin_vec(vece, addend, addend, a);
        tcg_gen_add_vec(vece, d, addend, b);
        tcg_temp_free(addend);
    }
}

void tcg_gen_ussub_vec(unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b) {
    if (!try_emit(ussub_vec, vece, 0, d, a, b)) {
        const TCGv_vec larger = tcg_temp_new_vec_like(d);
        // max(a, b) - b cannot go below zero: 9 and 5 give 9 - 5 = 4, while 5 and 9 give 9 - 9 =
        // 0. The temporary keeps `b` intact for the subtraction when `d` is `b`.
        tcg_gen_umax_vec(vece, larger, a, b);
        tcg_gen_sub_vec(vece, d, larger, b);
        tcg_temp_free(larger);
    }
}

void tcg_gen_cmp_vec(TCGCond cond, unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b) {
    // The condition travels as the op's constant. tcg_gen_abs_vec() relies on a true element being
    // all ones and a false one zero.
    emit(cmp_vec, vece, cond, d, a, b);
}

void tcg_gen_bitsel_vec(unsigned, TCGv_vec d, TCGv_vec selector, TCGv_vec if_set, TCGv_vec if_clear) {
    if (!try_emit(bitsel_vec, 0, 0, d, selector, if_set, if_clear)) {
        const TCGv_vec chosen = tcg_temp_new_vec_like(d);
        // The bits from `if_set` are put aside first, because the next step overwrites `d`, which
        // may be `selector` or `if_set`. With selector 1100, if_set 1010 and if_clear 0110,
        // `chosen` is 1000, the other part 0010 and the result 1010.
        tcg_gen_and_vec(0, chosen, selector, if_set);
        tcg_gen_andc_vec(0, d, if_clear, selector);
        tcg_gen_or_vec(0, d, d, chosen);
        tcg_temp_free(chosen);
    }
}

void tcg_gen_cmpsel_vec(TCGCond cond, unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b, TCGv_vec if_true,
                        TCGv_vec if_false) {
    // emit_minmax() falls back to this op, with the compared values also as the ones to choose
    // from.
    emit(cmpsel_vec, vece, cond, d, a, b, if_true, if_false);
}

// The AES emitters have no composed form here, so their callers must know that the back end has
// the op.
void tcg_gen_aes_enc_vec(TCGv_vec d, TCGv_vec state, TCGv_vec key) { emit(aes_enc_vec, 0, 0, d, state, key); }
void tcg_gen_aes_enc_last_vec(TCGv_vec d, TCGv_vec state, TCGv_vec key) { emit(aes_enc_last_vec, 0, 0, d, state, key); }
void tcg_gen_aes_dec_last_vec(TCGv_vec d, TCGv_vec state, TCGv_vec key) { emit(aes_dec_last_vec, 0, 0, d, state, key); }
void tcg_gen_aes_dec_vec(TCGv_vec d, TCGv_vec state, TCGv_vec key) { emit(aes_dec_vec, 0, 0, d, state, key); }
void tcg_gen_aes_inv_mix_vec(TCGv_vec d, TCGv_vec a) { emit(aes_inv_mix_vec, 0, 0, d, a); }

void tcg_gen_clmul_vec(TCGv_vec d, TCGv_vec a, bool a_high, TCGv_vec b, bool b_high) {
    // Bit 0 of the constant picks the high half of `a` and bit 4 that of `b`, as in the immediate
    // of x86's PCLMULQDQ: both high halves give 0x11, both low ones 0.
    emit(clmul_vec, MO_64, (a_high ? 0x01 : 0) | (b_high ? 0x10 : 0), d, a, b);
}

void tcg_gen_sha256_rounds_vec(TCGv_vec d, TCGv_vec abcd, TCGv_vec efgh, TCGv_vec words, bool first_half) {
    emit(sha256_rounds_vec, MO_32, first_half, d, abcd, efgh, words);
}

void tcg_gen_sha256_schedule0_vec(TCGv_vec d, TCGv_vec low, TCGv_vec high) {
    emit(sha256_schedule0_vec, MO_32, 0, d, low, high);
}

void tcg_gen_sha256_schedule1_vec(TCGv_vec d, TCGv_vec partial, TCGv_vec middle, TCGv_vec last) {
    emit(sha256_schedule1_vec, MO_32, 0, d, partial, middle, last);
}

void tcg_gen_float_vec(FloatVecArith kind, unsigned vece, TCGv_vec d, TCGv_vec a, TCGv_vec b, TCGv_vec addend,
                       TCGv_ptr status) {
    // `kind` goes in the constant, while `addend` and `status` are passed as operands for every
    // kind.
    emit(float_vec, vece, uint64_t(kind), d, a, b, addend, status);
}

void tcg_gen_float_arith_vec(FloatArith kind, TCGv_vec d, TCGv_vec a, TCGv_vec b, TCGv_ptr status) {
    emit(float_arith_vec, MO_64, uint64_t(kind), d, a, b, status);
}

void tcg_gen_float_host_vec(FloatArith kind, TCGv_vec d, TCGv_vec a, TCGv_vec b) {
    // Unlike float_arith_vec, this op gets no status pointer. Both are fixed to 64-bit elements.
    emit(float_host_vec, MO_64, uint64_t(kind), d, a, b);
}

void tcg_gen_float_flags_branch(intptr_t offset, TCGLabel* label) {
    // Counted like the branches in op_control.cpp. The op goes straight to tcg_gen_op(), without
    // asking the back end for vector support.
    label->refs++;
    tcg_gen_op(float_flags_branch, TCG_TYPE_I32, {cpu_env.index}, {uintptr_t(label), uint64_t(offset)});
}

void tcg_gen_float_run_range(TCGv_vec range, TCGv_vec a, TCGv_vec b, TCGv_vec operand, bool first, bool with_sign,
                             bool masked) {
    // The first has no range to take the maximum with, and a null `operand` is not subtracted: each passes one of the
    // others in its place, which is not read.
    assert(operand || !masked);
    // Bit 0 is `first`, bit 1 a missing operand, bit 2 `with_sign` and bit 3 `masked`. A first
    // step without operand but with the sign gives 1 + 2 + 4 = 7. The assertion above rules out
    // bits 1 and 3 together.
    const uint64_t form = uint64_t(first) | uint64_t(!operand) << 1 | uint64_t(with_sign) << 2 | uint64_t(masked) << 3;
    emit(float_run_range, MO_32, form, range, first ? a : range, a, b, operand ? operand : a);
}

void tcg_gen_float_run_test(TCGv_i32 d, TCGv_vec range, TCGv_vec limit, TCGv_vec range2, TCGv_vec limit2) {
    // A single range passes itself again as the second, which is not read.
    const bool both = bool(range2);
    // The result is a 32-bit integer, hence the scalar type of the op. `limit2` counts only if
    // `range2` is given; the constant tells the back end whether to read the second pair.
    tcg_gen_op(float_run_test, TCG_TYPE_I32,
               {d.index, range.index, limit.index, (both ? range2 : range).index, (both ? limit2 : limit).index},
               {uint64_t(both)});
}

}  // namespace zova
