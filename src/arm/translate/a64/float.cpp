// A64 scalar floating point. Values of every precision travel zero-extended in 64-bit temporaries.

#include "arm/helpers/advsimd.h"
#include "arm/helpers/vfp.h"
#include "arm/translate/a64/translate_a64.h"

namespace zova {
namespace {

#include "arm/translate/a64/float.records.inc"

using UnaryEmitter = void(TCGv_i64 result, TCGv_i64 a, TCGv_ptr status);
using BinaryEmitter = void(TCGv_i64 result, TCGv_i64 a, TCGv_i64 b, TCGv_ptr status);

/// The unallocated type gives MO_128.
constexpr MemOp precision_of(int type) {
    constexpr MemOp sizes[] = {MO_32, MO_64, MO_128, MO_16};
    return sizes[type];
}

bool has_precision(const DisasContext* s, MemOp size) { return size == MO_16 ? dc_has(s, aa64_fp16) : size != MO_128; }

constexpr uint64_t sign_bit(MemOp size) { return uint64_t{1} << ((8 << size) - 1); }

template <auto Half, auto Single, auto Double>
auto emitter_for(MemOp size) {
    return size == MO_16 ? fp_helper_i64<Half> : size == MO_32 ? fp_helper_i64<Single> : fp_helper_i64<Double>;
}

/// The emitter of a template's instance for one precision, which is the first of its arguments.
#define FOR_PRECISION(size, operation, ...)                                                                   \
    emitter_for<operation<float16 __VA_OPT__(, ) __VA_ARGS__>, operation<float32 __VA_OPT__(, ) __VA_ARGS__>, \
                operation<float64 __VA_OPT__(, ) __VA_ARGS__>>(size)

// Half precision goes through the helpers of its own, whose halves travel in 32-bit values.

template <auto Helper>
void half_unary(TCGv_i64 result, TCGv_i64 a, TCGv_ptr status) {
    const TCGv_i32 x = tcg_temp_new_i32(), r = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(x, a);
    Helper(r, x, status);
    tcg_gen_extu_i32_i64(result, r);
}

template <auto Helper>
void half_binary(TCGv_i64 result, TCGv_i64 a, TCGv_i64 b, TCGv_ptr status) {
    const TCGv_i32 x = tcg_temp_new_i32(), y = tcg_temp_new_i32(), r = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(x, a);
    tcg_gen_extrl_i64_i32(y, b);
    Helper(r, x, y, status);
    tcg_gen_extu_i32_i64(result, r);
}

template <auto Helper>
void half_ternary(TCGv_i64 result, TCGv_i64 a, TCGv_i64 b, TCGv_i64 c, TCGv_ptr status) {
    const TCGv_i32 x = tcg_temp_new_i32(), y = tcg_temp_new_i32(), z = tcg_temp_new_i32(), r = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(x, a);
    tcg_gen_extrl_i64_i32(y, b);
    tcg_gen_extrl_i64_i32(z, c);
    Helper(r, x, y, z, status);
    tcg_gen_extu_i32_i64(result, r);
}

/// FOR_PRECISION, with the named helper `half` for half precision.
#define WITH_HALF(size, half, operation) ((size) == MO_16 ? (half) : FOR_PRECISION(size, operation))

/// Passes the access check, then writes what `compute` leaves in the temporary that it is given.
template <class Compute>
bool gen_fp_result(DisasContext* s, int rd, Compute compute) {
    if (fp_access_check(s)) {
        const TCGv_i64 result = tcg_temp_new_i64();
        compute(result);
        write_fp_dreg(s, rd, result);
    }
    return true;
}

/// Negation only flips the sign, also that of a NaN.
TCGv_i64 negate_if(bool negate, TCGv_i64 value, MemOp size) {
    tcg_gen_xori_i64(value, value, negate ? sign_bit(size) : 0);
    return value;
}

TCGv_i64 rounding_mode(int rmode) { return tcg_constant_i64(arm_rmode_to_softfloat(rmode)); }

// Arithmetic.

bool trans_FMADD(DisasContext* s, const Arithmetic& a) {
    return gen_fp_result(s, a.rd, [&](TCGv_i64 result) {
        const TCGv_i64 multiplicand = negate_if(a.negate_product, read_fp_reg(a.rn, a.size), a.size);
        const TCGv_i64 addend = negate_if(a.negate_addend, read_fp_reg(a.ra, a.size), a.size);
        WITH_HALF(a.size, half_ternary<gen_helper_advsimd_muladdh>, fp_muladd)
        (result, multiplicand, read_fp_reg(a.rm, a.size), addend, fpstatus_ptr_for(a.size));
    });
}

bool trans_binary(DisasContext* s, const Arithmetic& a, BinaryEmitter* helper) {
    return gen_fp_result(s, a.rd, [&](TCGv_i64 result) {
        helper(result, read_fp_reg(a.rn, a.size), read_fp_reg(a.rm, a.size), fpstatus_ptr_for(a.size));
        negate_if(a.negate_result, result, a.size);
    });
}

bool trans_unary(DisasContext* s, const Unary& a, UnaryEmitter* helper) {
    return gen_fp_result(s, a.rd,
                         [&](TCGv_i64 result) { helper(result, read_fp_reg(a.rn, a.size), fpstatus_ptr_for(a.size)); });
}

bool trans_sign_operation(DisasContext* s, const Unary& a, void (*operation)(TCGv_i64, TCGv_i64, int64_t),
                          uint64_t mask) {
    return gen_fp_result(s, a.rd, [&](TCGv_i64 result) { operation(result, read_fp_reg(a.rn, a.size), mask); });
}

bool trans_FRINT(DisasContext* s, const Unary& a, int rmode) {
    return gen_fp_result(s, a.rd, [&](TCGv_i64 result) {
        const auto helper = FOR_PRECISION(a.size, fp_round_directed);
        helper(result, read_fp_reg(a.rn, a.size), rounding_mode(rmode), fpstatus_ptr_for(a.size));
    });
}

template <class F, int Bits>
UnaryEmitter* bounded_rounding(bool to_zero) {
    return to_zero ? fp_helper_i64<fp_round_bounded_to_zero<F, Bits>> : fp_helper_i64<fp_round_bounded<F, Bits>>;
}

template <int Bits>
bool trans_FRINT_bounded(DisasContext* s, const Unary& a, bool to_zero) {
    return trans_unary(
        s, a, a.size == MO_64 ? bounded_rounding<float64, Bits>(to_zero) : bounded_rounding<float32, Bits>(to_zero));
}

/// These follow FPCR.FZ and not FZ16, and so use the status of the wider precisions.
bool trans_FCVT_half(DisasContext* s, const Unary& a, BinaryEmitter* helper) {
    return gen_fp_result(s, a.rd, [&](TCGv_i64 result) {
        const TCGv_i64 ahp = tcg_temp_new_i64();
        tcg_gen_extu_i32_i64(ahp, get_ahp_flag());
        helper(result, read_fp_reg(a.rn, a.size), ahp, fpstatus_ptr(FP_STATUS_FPCR));
    });
}

bool trans_FMOV_imm(DisasContext* s, const Immediate& a) {
    return gen_fp_result(s, a.rd, [&](TCGv_i64 result) { tcg_gen_movi_i64(result, vfp_expand_imm(a.size, a.imm)); });
}

// Comparison and selection.

void gen_fp_compare(const Compare& a) {
    const auto helper =
        a.signaling ? FOR_PRECISION(a.size, fp_compare_nzcv, true) : FOR_PRECISION(a.size, fp_compare_nzcv, false);
    const TCGv_i64 result = tcg_temp_new_i64();
    const TCGv_i32 nzcv = tcg_temp_new_i32();
    helper(result, read_fp_reg(a.rn, a.size), a.with_zero ? tcg_constant_i64(0) : read_fp_reg(a.rm, a.size),
           fpstatus_ptr_for(a.size));
    tcg_gen_extrl_i64_i32(nzcv, result);
    gen_set_nzcv(nzcv);
}

/// FCMP and FCCMP. When the condition fails there is no comparison, which could raise an exception flag.
bool trans_FCMP(DisasContext* s, const Compare& a) {
    if (!fp_access_check(s)) {
        return true;
    }
    if (a.cond >= COND_AL) {
        gen_fp_compare(a);
        return true;
    }
    TCGLabel* holds = gen_new_label();
    TCGLabel* done = gen_new_label();
    a64_gen_cond_branch(s, a.cond, holds);
    gen_set_nzcv(tcg_constant_i32(a.nzcv << 28));
    tcg_gen_br(done);
    gen_set_label(holds);
    gen_fp_compare(a);
    gen_set_label(done);
    return true;
}

bool trans_FCSEL(DisasContext* s, const Select& a) {
    return gen_fp_result(s, a.rd, [&](TCGv_i64 result) {
        const DisasCompare64 test = a64_test_cc(s, a.cond);
        tcg_gen_movcond_i64(test.cond, result, test.left, test.right, read_fp_reg(a.rn, a.size),
                            read_fp_reg(a.rm, a.size));
    });
}

// To and from the general registers.

bool trans_from_integer(DisasContext* s, const Convert& a) {
    return gen_fp_result(s, a.rd, [&](TCGv_i64 result) {
        // An extended word is a signed doubleword either way.
        const auto helper = a.sf && a.is_unsigned ? FOR_PRECISION(a.size, fp_from_fixed, uint64_t)
                                                  : FOR_PRECISION(a.size, fp_from_fixed, int64_t);
        tcg_gen_ext_by_memop_i64(result, a64_reg_or_zero(a.rn), a.sf ? MO_64 : a.is_unsigned ? MO_UL : MO_SL);
        helper(result, result, tcg_constant_i64(a.fraction_bits), fpstatus_ptr_for(a.size));
    });
}

template <class I>
auto to_fixed_emitter(MemOp size) {
    return emitter_for<fp_to_fixed<I, float16>, fp_to_fixed<I, float32>, fp_to_fixed<I, float64>>(size);
}

bool trans_to_integer(DisasContext* s, const Convert& a, int rmode) {
    if (!fp_access_check(s)) {
        return true;
    }
    constexpr decltype(&to_fixed_emitter<int32_t>) emitters[2][2] = {
        {to_fixed_emitter<int32_t>, to_fixed_emitter<uint32_t>},
        {to_fixed_emitter<int64_t>, to_fixed_emitter<uint64_t>},
    };
    const TCGv_i64 dest = a64_reg_or_zero(a.rd);
    emitters[a.sf][a.is_unsigned](a.size)(dest, read_fp_reg(a.rn, a.size), tcg_constant_i64(a.fraction_bits),
                                          rounding_mode(rmode), fpstatus_ptr_for(a.size));
    a64_write_result(dest, dest, a.sf);
    return true;
}

bool trans_FMOV_general(DisasContext* s, const Move& a, MemOp size, int element) {
    if (!fp_access_check(s)) {
        return true;
    }
    if (a.to_fp) {
        const TCGv_i64 value = tcg_temp_new_i64();
        tcg_gen_ext_by_memop_i64(value, a64_reg_or_zero(a.rn), size);
        write_vec_element(value, a.rd, element, MO_64);
        a64_clear_vec_high(s, a.rd, element == 1);
    } else {
        read_vec_element(a64_reg_or_zero(a.rd), a.rn, element, size);
    }
    return true;
}

bool trans_FJCVTZS(DisasContext* s, const Move& a) {
    if (!fp_access_check(s)) {
        return true;
    }
    const TCGv_i64 result = tcg_temp_new_i64();
    fp_helper_i64<fp_to_int32_modulo>(result, read_fp_reg(a.rn, MO_64), fpstatus_ptr(FP_STATUS_FPCR));
    tcg_gen_ext32u_i64(a64_reg_or_zero(a.rd), result);
    gen_set_nzcv(tcg_constant_i32(0));
    tcg_gen_extrh_i64_i32(cpu_ZF, result);
    return true;
}

}  // namespace

#include "arm/translate/a64/float.decode.inc"

}  // namespace zova
