// A64 scalar floating point. Values of every precision travel zero-extended in 64-bit temporaries. Runs of double
// arithmetic, and the D values that they and loads keep in host vector registers, are in double_runs.cpp.

#include <algorithm>
#include <bit>
#include <optional>
#include <span>

#include "arm/helpers/advsimd.h"
#include "arm/helpers/vfp.h"
#include "arm/translate/a64/translate_a64.h"
#include "base/util/byte_order.h"
#include "jit/exec/tb_variant.h"
#include "jit/tcg/context.h"
#include "jit/tcg/gvec.h"
#include "jit/tcg/runtime.h"
#include "machine/memory/target_page.h"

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

using TernaryEmitter = void(TCGv_i64 result, TCGv_i64 a, TCGv_i64 b, TCGv_i64 c, TCGv_ptr status);

// The helpers of single and double precision by their names; those of half precision are in advsimd.h.

// clang-format off
constexpr BinaryEmitter* gen_helper_vfp_adds = fp_helper_i64<float_sum<float32>, "vfp_adds">;
constexpr BinaryEmitter* gen_helper_vfp_addd = fp_helper_i64<float_sum<float64>, "vfp_addd">;
constexpr BinaryEmitter* gen_helper_vfp_subs = fp_helper_i64<float_difference<float32>, "vfp_subs">;
constexpr BinaryEmitter* gen_helper_vfp_subd = fp_helper_i64<float_difference<float64>, "vfp_subd">;
constexpr BinaryEmitter* gen_helper_vfp_muls = fp_helper_i64<float_product<float32>, "vfp_muls">;
constexpr BinaryEmitter* gen_helper_vfp_muld = fp_helper_i64<float_product<float64>, "vfp_muld">;
constexpr BinaryEmitter* gen_helper_vfp_divs = fp_helper_i64<float_quotient<float32>, "vfp_divs">;
constexpr BinaryEmitter* gen_helper_vfp_divd = fp_helper_i64<float_quotient<float64>, "vfp_divd">;
constexpr BinaryEmitter* gen_helper_vfp_maxs = fp_helper_i64<float_maximum<float32>, "vfp_maxs">;
constexpr BinaryEmitter* gen_helper_vfp_maxd = fp_helper_i64<float_maximum<float64>, "vfp_maxd">;
constexpr BinaryEmitter* gen_helper_vfp_mins = fp_helper_i64<float_minimum<float32>, "vfp_mins">;
constexpr BinaryEmitter* gen_helper_vfp_mind = fp_helper_i64<float_minimum<float64>, "vfp_mind">;
constexpr BinaryEmitter* gen_helper_vfp_maxnums = fp_helper_i64<float_maximum_number<float32>, "vfp_maxnums">;
constexpr BinaryEmitter* gen_helper_vfp_maxnumd = fp_helper_i64<float_maximum_number<float64>, "vfp_maxnumd">;
constexpr BinaryEmitter* gen_helper_vfp_minnums = fp_helper_i64<float_minimum_number<float32>, "vfp_minnums">;
constexpr BinaryEmitter* gen_helper_vfp_minnumd = fp_helper_i64<float_minimum_number<float64>, "vfp_minnumd">;
constexpr TernaryEmitter* gen_helper_vfp_muladds = fp_helper_i64<fp_muladd<float32>, "vfp_muladds">;
constexpr TernaryEmitter* gen_helper_vfp_muladdd = fp_helper_i64<fp_muladd<float64>, "vfp_muladdd">;
constexpr UnaryEmitter* gen_helper_vfp_sqrts = fp_helper_i64<float_square_root<float32>, "vfp_sqrts">;
constexpr UnaryEmitter* gen_helper_vfp_sqrtd = fp_helper_i64<float_square_root<float64>, "vfp_sqrtd">;
constexpr UnaryEmitter* gen_helper_rints_exact = fp_helper_i64<float_round_to_integral<float32>, "rints_exact">;
constexpr UnaryEmitter* gen_helper_rintd_exact = fp_helper_i64<float_round_to_integral<float64>, "rintd_exact">;
constexpr UnaryEmitter* gen_helper_rints = fp_helper_i64<fp_round<float32>, "rints">;
constexpr UnaryEmitter* gen_helper_rintd = fp_helper_i64<fp_round<float64>, "rintd">;
constexpr UnaryEmitter* gen_helper_frint32_s = fp_helper_i64<fp_round_bounded<float32, 32>, "frint32_s">;
constexpr UnaryEmitter* gen_helper_frint32_d = fp_helper_i64<fp_round_bounded<float64, 32>, "frint32_d">;
constexpr UnaryEmitter* gen_helper_frint64_s = fp_helper_i64<fp_round_bounded<float32, 64>, "frint64_s">;
constexpr UnaryEmitter* gen_helper_frint64_d = fp_helper_i64<fp_round_bounded<float64, 64>, "frint64_d">;
constexpr UnaryEmitter* gen_helper_vfp_fcvtds = fp_helper_i64<float_convert<float64, float32>, "vfp_fcvtds">;
constexpr UnaryEmitter* gen_helper_vfp_fcvtsd = fp_helper_i64<float_convert<float32, float64>, "vfp_fcvtsd">;
constexpr UnaryEmitter* gen_helper_bfcvt = fp_helper_i64<fp_to_bfloat16, "bfcvt">;
constexpr BinaryEmitter* gen_helper_vfp_fcvt_f32_to_f16 = fp_helper_i64<fp_to_half<float32>, "vfp_fcvt_f32_to_f16">;
constexpr BinaryEmitter* gen_helper_vfp_fcvt_f64_to_f16 = fp_helper_i64<fp_to_half<float64>, "vfp_fcvt_f64_to_f16">;
constexpr BinaryEmitter* gen_helper_vfp_fcvt_f16_to_f32 = fp_helper_i64<fp_from_half<float32>, "vfp_fcvt_f16_to_f32">;
constexpr BinaryEmitter* gen_helper_vfp_fcvt_f16_to_f64 = fp_helper_i64<fp_from_half<float64>, "vfp_fcvt_f16_to_f64">;
/// The comparisons give NZCV in bits 31:28; the e forms signal on a quiet NaN too.
constexpr BinaryEmitter* gen_helper_vfp_cmph_a64 = fp_helper_i64<fp_compare_nzcv<float16, false>, "vfp_cmph_a64">;
constexpr BinaryEmitter* gen_helper_vfp_cmpeh_a64 = fp_helper_i64<fp_compare_nzcv<float16, true>, "vfp_cmpeh_a64">;
constexpr BinaryEmitter* gen_helper_vfp_cmps_a64 = fp_helper_i64<fp_compare_nzcv<float32, false>, "vfp_cmps_a64">;
constexpr BinaryEmitter* gen_helper_vfp_cmpes_a64 = fp_helper_i64<fp_compare_nzcv<float32, true>, "vfp_cmpes_a64">;
constexpr BinaryEmitter* gen_helper_vfp_cmpd_a64 = fp_helper_i64<fp_compare_nzcv<float64, false>, "vfp_cmpd_a64">;
constexpr BinaryEmitter* gen_helper_vfp_cmped_a64 = fp_helper_i64<fp_compare_nzcv<float64, true>, "vfp_cmped_a64">;
/// From fixed point with the fraction bits of the second operand: signed or unsigned doublewords (a word is
/// extended first).
constexpr BinaryEmitter* gen_helper_vfp_sqtoh = fp_helper_i64<fp_from_fixed<float16, int64_t>, "vfp_sqtoh">;
constexpr BinaryEmitter* gen_helper_vfp_sqtos = fp_helper_i64<fp_from_fixed<float32, int64_t>, "vfp_sqtos">;
constexpr BinaryEmitter* gen_helper_vfp_sqtod = fp_helper_i64<fp_from_fixed<float64, int64_t>, "vfp_sqtod">;
constexpr BinaryEmitter* gen_helper_vfp_uqtoh = fp_helper_i64<fp_from_fixed<float16, uint64_t>, "vfp_uqtoh">;
constexpr BinaryEmitter* gen_helper_vfp_uqtos = fp_helper_i64<fp_from_fixed<float32, uint64_t>, "vfp_uqtos">;
constexpr BinaryEmitter* gen_helper_vfp_uqtod = fp_helper_i64<fp_from_fixed<float64, uint64_t>, "vfp_uqtod">;
/// To fixed point, with the fraction bits and the rounding mode: words (l) and doublewords (q).
constexpr TernaryEmitter* gen_helper_vfp_toslh = fp_helper_i64<fp_to_fixed<int32_t, float16>, "vfp_toslh">;
constexpr TernaryEmitter* gen_helper_vfp_tosls = fp_helper_i64<fp_to_fixed<int32_t, float32>, "vfp_tosls">;
constexpr TernaryEmitter* gen_helper_vfp_tosld = fp_helper_i64<fp_to_fixed<int32_t, float64>, "vfp_tosld">;
constexpr TernaryEmitter* gen_helper_vfp_toulh = fp_helper_i64<fp_to_fixed<uint32_t, float16>, "vfp_toulh">;
constexpr TernaryEmitter* gen_helper_vfp_touls = fp_helper_i64<fp_to_fixed<uint32_t, float32>, "vfp_touls">;
constexpr TernaryEmitter* gen_helper_vfp_tould = fp_helper_i64<fp_to_fixed<uint32_t, float64>, "vfp_tould">;
constexpr TernaryEmitter* gen_helper_vfp_tosqh = fp_helper_i64<fp_to_fixed<int64_t, float16>, "vfp_tosqh">;
constexpr TernaryEmitter* gen_helper_vfp_tosqs = fp_helper_i64<fp_to_fixed<int64_t, float32>, "vfp_tosqs">;
constexpr TernaryEmitter* gen_helper_vfp_tosqd = fp_helper_i64<fp_to_fixed<int64_t, float64>, "vfp_tosqd">;
constexpr TernaryEmitter* gen_helper_vfp_touqh = fp_helper_i64<fp_to_fixed<uint64_t, float16>, "vfp_touqh">;
constexpr TernaryEmitter* gen_helper_vfp_touqs = fp_helper_i64<fp_to_fixed<uint64_t, float32>, "vfp_touqs">;
constexpr TernaryEmitter* gen_helper_vfp_touqd = fp_helper_i64<fp_to_fixed<uint64_t, float64>, "vfp_touqd">;
// clang-format on

/// The emitter for a precision: half, single or double.
template <class Emitter>
Emitter* by_precision(MemOp size, Emitter* half, Emitter* single, Emitter* double_) {
    return size == MO_16 ? half : size == MO_32 ? single : double_;
}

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
    tcg_gen_xori_i64(value, value, negate ? fp_sign_bit(size) : 0);
    return value;
}

TCGv_i64 rounding_mode(int rmode) { return tcg_constant_i64(arm_rmode_to_softfloat(rmode)); }

// Arithmetic.

/// FMADD and its negated forms of doubles on the host's unit: the product's negation is the kind, the addend's an
/// exclusive or of its sign, as the helper has them.
template <FloatVecArith Kind, bool NegateAddend>
void fused_double(unsigned vece, TCGv_vec d, TCGv_vec n, TCGv_vec m, TCGv_vec addend) {
    if (NegateAddend) {
        const TCGv_vec negated = tcg_temp_new_vec_like(addend);
        tcg_gen_xor_vec(vece, negated, addend, tcg_constant_vec_like(addend, MO_64, INT64_MIN));
        addend = negated;
    }
    tcg_gen_float_vec(Kind, vece, d, n, m, addend, fpstatus_ptr_for(MO_64));
}

bool trans_FMADD_double_inline(DisasContext* s, const Arithmetic& a) {
    if (a.size != MO_64 || tcg_ctx->plugin_insn ||
        !tcg_can_emit_vecop_list({TCGOpcode::float_vec}, TCG_TYPE_V64, MO_64)) {
        return false;
    }
    using enum FloatVecArith;
    constexpr void (*forms[2][2])(unsigned, TCGv_vec, TCGv_vec, TCGv_vec, TCGv_vec) = {
        {fused_double<multiply_add, false>, fused_double<multiply_add, true>},
        {fused_double<multiply_subtract, false>, fused_double<multiply_subtract, true>},
    };
    if (fp_access_check(s)) {
        tcg_gen_gvec_4(
            vec_full_reg_offset(a.rd), vec_full_reg_offset(a.rn), vec_full_reg_offset(a.rm), vec_full_reg_offset(a.ra),
            8, s->vl,
            GVecGen4{
                .fniv = forms[a.negate_product][a.negate_addend], .opt_opc = {TCGOpcode::float_vec}, .vece = MO_64});
    }
    return true;
}

bool trans_FMADD(DisasContext* s, const Arithmetic& a) {
    if (trans_FMADD_double_inline(s, a)) {
        return true;
    }
    return gen_fp_result(s, a.rd, [&](TCGv_i64 result) {
        const TCGv_i64 multiplicand = negate_if(a.negate_product, read_fp_reg(a.rn, a.size), a.size);
        const TCGv_i64 addend = negate_if(a.negate_addend, read_fp_reg(a.ra, a.size), a.size);
        by_precision<TernaryEmitter>(a.size, half_ternary<gen_helper_advsimd_muladdh>, gen_helper_vfp_muladds,
                                     gen_helper_vfp_muladdd)(result, multiplicand, read_fp_reg(a.rm, a.size), addend,
                                                             fpstatus_ptr_for(a.size));
    });
}

/// The operation that float_arith computes for a double-precision emitter, or `count`.
FloatArith inline_kind(BinaryEmitter* helper) {
    using enum FloatArith;
    return helper == gen_helper_vfp_addd   ? sum
           : helper == gen_helper_vfp_subd ? difference
           : helper == gen_helper_vfp_muld ? product
           : helper == gen_helper_vfp_divd ? quotient
                                           : count;
}

bool trans_binary(DisasContext* s, const Arithmetic& a, BinaryEmitter* helper) {
    if (a.size == MO_64 && a64_gen_double_inline(s, inline_kind(helper), a.rd, a.rn, a.rm, a.negate_result)) {
        return true;
    }
    return gen_fp_result(s, a.rd, [&](TCGv_i64 result) {
        // A register taken twice, as in a square, is read once.
        const TCGv_i64 x = read_fp_reg(a.rn, a.size), y = a.rm == a.rn ? x : read_fp_reg(a.rm, a.size);
        helper(result, x, y, fpstatus_ptr_for(a.size));
        negate_if(a.negate_result, result, a.size);
    });
}

bool trans_unary(DisasContext* s, const Unary& a, UnaryEmitter* helper) {
    // The square root, which float_arith takes as an operation of its operand and itself.
    if (helper == gen_helper_vfp_sqrtd && a64_gen_double_inline(s, FloatArith::square_root, a.rd, a.rn, a.rn, false)) {
        return true;
    }
    return gen_fp_result(s, a.rd,
                         [&](TCGv_i64 result) { helper(result, read_fp_reg(a.rn, a.size), fpstatus_ptr_for(a.size)); });
}

bool trans_sign_operation(DisasContext* s, const Unary& a, void (*operation)(TCGv_i64, TCGv_i64, int64_t),
                          uint64_t mask) {
    return gen_fp_result(s, a.rd, [&](TCGv_i64 result) { operation(result, read_fp_reg(a.rn, a.size), mask); });
}

bool trans_FRINT(DisasContext* s, const Unary& a, int rmode) {
    return gen_fp_result(s, a.rd, [&](TCGv_i64 result) {
        const auto helper = FP_HELPER_FOR_PRECISION(a.size, "rint%_directed", fp_round_directed);
        helper(result, read_fp_reg(a.rn, a.size), rounding_mode(rmode), fpstatus_ptr_for(a.size));
    });
}

/// FRINT32Z and FRINT64Z round toward zero; FRINT32X and FRINT64X follow FPCR.
template <int Bits>
bool trans_FRINT_bounded(DisasContext* s, const Unary& a, bool to_zero) {
    UnaryEmitter* const current_mode =
        Bits == 32 ? by_precision<UnaryEmitter>(a.size, nullptr, gen_helper_frint32_s, gen_helper_frint32_d)
                   : by_precision<UnaryEmitter>(a.size, nullptr, gen_helper_frint64_s, gen_helper_frint64_d);
    constexpr auto name = tcg_helper_name_of<12>({"frint", Bits == 32 ? "32" : "64", "z_%"});
    UnaryEmitter* const toward_zero =
        a.size == MO_64 ? fp_helper_i64<fp_round_bounded_to_zero<float64, Bits>, fp_helper_name(name, MO_64)>
                        : fp_helper_i64<fp_round_bounded_to_zero<float32, Bits>, fp_helper_name(name, MO_32)>;
    return trans_unary(s, a, to_zero ? toward_zero : current_mode);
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

void gen_fp_compare(DisasContext* s, const Compare& a) {
    BinaryEmitter* const helper =
        a.signaling ? by_precision(a.size, gen_helper_vfp_cmpeh_a64, gen_helper_vfp_cmpes_a64, gen_helper_vfp_cmped_a64)
                    : by_precision(a.size, gen_helper_vfp_cmph_a64, gen_helper_vfp_cmps_a64, gen_helper_vfp_cmpd_a64);
    const TCGv_i64 result = tcg_temp_new_i64();
    const TCGv_i32 nzcv = tcg_temp_new_i32();
    helper(result, read_fp_reg(a.rn, a.size), a.with_zero ? tcg_constant_i64(0) : read_fp_reg(a.rm, a.size),
           fpstatus_ptr_for(a.size));
    tcg_gen_extrl_i64_i32(nzcv, result);
    a64_set_nzcv(s, nzcv);
}

/// Branches to `other` unless both singles or doubles are zero, normal or infinite: such a comparison raises nothing,
/// whatever FZ says. Gives 1 in `less` where x < y and in `greater` where x > y, 0 otherwise. Each operand becomes a
/// signed integer in the order of the values, with both zeros at 0, its sign at bit 63 for either precision.
void gen_compare_ordinary(TCGv_i64 less, TCGv_i64 greater, TCGv_i64 x, TCGv_i64 y, MemOp size, TCGLabel* other) {
    const int shift = size == MO_32 ? 32 : 0;
    const uint64_t infinity = uint64_t{size == MO_32 ? 0x7f800000u : 0x7ff00000u} << 32;
    const uint64_t min_normal = uint64_t{size == MO_32 ? 0x00800000u : 0x00100000u} << 32;
    TCGv_i64 keys[2];
    for (int i = 0; i < 2; i++) {
        const TCGv_i64 value = tcg_temp_new_i64(), magnitude = tcg_temp_new_i64(), flipped = tcg_temp_new_i64();
        tcg_gen_shli_i64(value, i == 0 ? x : y, shift);
        tcg_gen_andi_i64(magnitude, value, INT64_MAX);
        tcg_gen_brcondi_i64(TCG_COND_GTU, magnitude, infinity, other);
        // A zero wraps round to the top.
        tcg_gen_subi_i64(magnitude, magnitude, 1);
        tcg_gen_brcondi_i64(TCG_COND_LTU, magnitude, min_normal - 1, other);
        tcg_gen_sub_i64(flipped, tcg_constant_i64(INT64_MIN), value);
        keys[i] = tcg_temp_new_i64();
        tcg_gen_movcond_i64(TCG_COND_LT, keys[i], value, tcg_constant_i64(0), flipped, value);
    }
    tcg_gen_setcond_i64(TCG_COND_LT, less, keys[0], keys[1]);
    tcg_gen_setcond_i64(TCG_COND_GT, greater, keys[0], keys[1]);
}

/// FCMP of singles and doubles, which leaves its result as the subtraction of two integers whose flags are the
/// comparison's: 0 - 1 where less, 0 - 0 where equal, 1 - 0 where greater and INT64_MIN - 1 where unordered. A
/// condition then compares them directly. NaNs and denormals go to the helper.
void gen_fp_compare_inline(DisasContext* s, const Compare& a) {
    const TCGv_i64 x = read_fp_reg(a.rn, a.size);
    const TCGv_i64 y = a.with_zero ? tcg_constant_i64(0) : read_fp_reg(a.rm, a.size);
    TCGLabel* other = gen_new_label();
    TCGLabel* done = gen_new_label();
    // Both ways leave the same form.
    a64_set_nzcv_form(s, NZCV_SUB64);
    gen_compare_ordinary(cpu_nzcv_right, cpu_nzcv_left, x, y, a.size, other);
    tcg_gen_br(done);

    gen_set_label(other);
    BinaryEmitter* const helper =
        a.signaling ? by_precision(a.size, gen_helper_vfp_cmpeh_a64, gen_helper_vfp_cmpes_a64, gen_helper_vfp_cmped_a64)
                    : by_precision(a.size, gen_helper_vfp_cmph_a64, gen_helper_vfp_cmps_a64, gen_helper_vfp_cmpd_a64);
    const TCGv_i64 nzcv = tcg_temp_new_i64(), n_or_v = tcg_temp_new_i64();
    helper(nzcv, x, y, fpstatus_ptr_for(a.size));
    tcg_gen_shri_i64(n_or_v, nzcv, 3);
    tcg_gen_or_i64(n_or_v, n_or_v, nzcv);
    tcg_gen_extract_i64(cpu_nzcv_right, n_or_v, 28, 1);
    tcg_gen_movcond_i64(TCG_COND_EQ, cpu_nzcv_left, nzcv, tcg_constant_i64(0x30000000), tcg_constant_i64(INT64_MIN),
                        tcg_constant_i64(0));
    tcg_gen_movcond_i64(TCG_COND_EQ, cpu_nzcv_left, nzcv, tcg_constant_i64(0x20000000), tcg_constant_i64(1),
                        cpu_nzcv_left);
    gen_set_label(done);
}

/// A comparison with zero of a double that a run left in a vector register and showed normal: it raises nothing, and
/// its result is the value's sign, or where the run showed the value positive, greater. Says whether it emitted it.
bool gen_compare_held_with_zero(DisasContext* s, const Compare& a) {
    const DisasContext::HeldDoubles& held = s->held_doubles;
    if (a.size != MO_64 || !a.with_zero || !(held.held >> a.rn & 1) ||
        held.bound[a.rn].kind != DisasContext::DoubleBound::normal) {
        return false;
    }
    // The form of gen_fp_compare_inline(): greater where the left is 1, less where the right is.
    a64_set_nzcv_form(s, NZCV_SUB64);
    if (held.bound[a.rn].nonnegative) {
        tcg_gen_movi_i64(cpu_nzcv_left, 1);
        tcg_gen_movi_i64(cpu_nzcv_right, 0);
        // So a conditional branch just after it is settled too (see a64_settled_condition()).
        s->nzcv_settled = 0x20000000;
        s->nzcv_settled_pc = s->pc_next;
    } else {
        tcg_gen_shri_i64(cpu_nzcv_right, read_fp_reg(a.rn, MO_64), 63);
        tcg_gen_xori_i64(cpu_nzcv_left, cpu_nzcv_right, 1);
    }
    return true;
}

/// FCMP and FCCMP. When the condition fails there is no comparison, which could raise an exception flag.
bool trans_FCMP(DisasContext* s, const Compare& a) {
    if (!fp_access_check(s)) {
        return true;
    }
    if (a.cond >= COND_AL && gen_compare_held_with_zero(s, a)) {
        return true;
    }
    if (a.cond >= COND_AL) {
        // Code that a plugin instruments calls the helper, as for the arithmetic.
        if (a.size != MO_16 && !tcg_ctx->plugin_insn) {
            gen_fp_compare_inline(s, a);
        } else {
            gen_fp_compare(s, a);
        }
        return true;
    }
    TCGLabel* holds = gen_new_label();
    TCGLabel* done = gen_new_label();
    a64_gen_cond_branch(s, a.cond, holds);
    // Both ways write every flag and leave them as plain flags, which the code from here on takes them for: each way
    // stores that form, since the blocks after this one read it to know what the flags are.
    const bool plain_before = s->nzcv_form == NZCV_FLAGS;
    a64_overwrite_nzcv(s);
    gen_set_nzcv(tcg_constant_i32(a.nzcv << 28));
    tcg_gen_br(done);
    gen_set_label(holds);
    if (!plain_before) {
        tcg_gen_movi_i32(cpu_nzcv_form, NZCV_FLAGS);
    }
    gen_fp_compare(s, a);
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
        tcg_gen_ext_by_memop_i64(result, a64_reg_or_zero(a.rn), a.sf ? MO_64 : a.is_unsigned ? MO_UL : MO_SL);
        a64_gen_fp_from_fixed(result, result, a.size, a.sf && a.is_unsigned, a.fraction_bits);
    });
}

bool trans_to_integer(DisasContext* s, const Convert& a, int rmode) {
    if (!fp_access_check(s)) {
        return true;
    }
    // By width (word, doubleword), then signedness.
    TernaryEmitter* const emitters[2][2][3] = {
        {{gen_helper_vfp_toslh, gen_helper_vfp_tosls, gen_helper_vfp_tosld},
         {gen_helper_vfp_toulh, gen_helper_vfp_touls, gen_helper_vfp_tould}},
        {{gen_helper_vfp_tosqh, gen_helper_vfp_tosqs, gen_helper_vfp_tosqd},
         {gen_helper_vfp_touqh, gen_helper_vfp_touqs, gen_helper_vfp_touqd}},
    };
    const auto& by_size = emitters[a.sf][a.is_unsigned];
    const TCGv_i64 dest = a64_reg_or_zero(a.rd);
    by_precision(a.size, by_size[0], by_size[1], by_size[2])(dest, read_fp_reg(a.rn, a.size),
                                                             tcg_constant_i64(a.fraction_bits), rounding_mode(rmode),
                                                             fpstatus_ptr_for(a.size));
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
    fp_helper_i64<fp_to_int32_modulo, "fjcvtzs">(result, read_fp_reg(a.rn, MO_64), fpstatus_ptr(FP_STATUS_FPCR));
    tcg_gen_ext32u_i64(a64_reg_or_zero(a.rd), result);
    a64_set_nzcv(s, tcg_constant_i32(0));
    tcg_gen_extrh_i64_i32(cpu_ZF, result);
    return true;
}

}  // namespace

void a64_gen_fp_from_fixed(TCGv_i64 result, TCGv_i64 value, MemOp size, bool is_unsigned, int fraction_bits) {
    // An extended word is a signed doubleword either way.
    BinaryEmitter* const helper =
        is_unsigned ? by_precision(size, gen_helper_vfp_uqtoh, gen_helper_vfp_uqtos, gen_helper_vfp_uqtod)
                    : by_precision(size, gen_helper_vfp_sqtoh, gen_helper_vfp_sqtos, gen_helper_vfp_sqtod);
    helper(result, value, tcg_constant_i64(fraction_bits), fpstatus_ptr_for(size));
}

std::optional<bool> a64_settled_condition(const DisasContext* s, int cond) {
    if (s->pc_curr != s->nzcv_settled_pc || s->nzcv_settled_pc == 0) {
        return std::nullopt;
    }
    const uint32_t nzcv = s->nzcv_settled;
    const bool n = nzcv >> 31 & 1, z = nzcv >> 30 & 1, c = nzcv >> 29 & 1, v = nzcv >> 28 & 1;
    // EQ, CS, MI, VS, HI, GE, GT and AL; an odd condition but NV is the inverse of the one below it.
    const bool holds[8] = {z, c, n, v, c && !z, n == v, n == v && !z, true};
    return (cond & 1) && cond != 15 ? !holds[cond >> 1] : holds[cond >> 1];
}

bool a64_expects_settled_branch(uint32_t compare, uint32_t branch, uint32_t doubles) {
    if (((compare & 0xfffffc1f) != 0x1e602008 && (compare & 0xfffffc1f) != 0x1e602018) ||
        !(doubles >> (compare >> 5 & 31) & 1) || (branch & 0xff000010) != 0x54000000) {
        return false;
    }
    // The conditions that hold for the flags of greater, as gen_compare_held_with_zero() settles them: NE, CS, PL, VC,
    // HI, GE and GT.
    constexpr uint16_t HOLD_WHERE_GREATER = 1u << 1 | 1u << 2 | 1u << 5 | 1u << 7 | 1u << 8 | 1u << 10 | 1u << 12;
    return HOLD_WHERE_GREATER >> (branch & 15) & 1;
}

#include "arm/translate/a64/float.decode.inc"

}  // namespace zova