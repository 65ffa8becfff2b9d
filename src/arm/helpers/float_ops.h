// ARM's floating-point operations on one element, where they are more than an IEEE operation of softfloat.h.
//
// Each is a template over float16, float32 and float64. Vector helpers call them directly; vfp.h makes a scalar
// run-time helper of any of them.

#pragma once

#include "jit/fpu/softfloat.h"

namespace zova {

/// Rounding modes as FPCR.RMode and the instructions number them.
enum ARMFPRounding {
    FPROUNDING_TIEEVEN,
    FPROUNDING_POSINF,
    FPROUNDING_NEGINF,
    FPROUNDING_ZERO,
    FPROUNDING_TIEAWAY,
    FPROUNDING_ODD,
};

FloatRoundMode arm_rmode_to_softfloat(int rmode);

/// Runs `operation(status)` in another rounding mode.
template <class Operation>
inline auto with_rounding_mode(FloatRoundMode mode, FloatStatus* status, Operation operation) {
    const FloatRoundMode saved = status->rounding_mode;
    status->rounding_mode = mode;
    const auto result = operation(status);
    status->rounding_mode = saved;
    return result;
}

// Arithmetic.

/// a * b + c. ARM negates operands, NaNs included, before the operation.
template <class F>
inline F fp_muladd(F a, F b, F c, FloatStatus* status) {
    return float_fused_multiply_add(a, b, c, 0, status);
}

/// FMULX: a product in which zero times infinity is two.
template <class F>
F fp_mulx(F a, F b, FloatStatus* status);

/// FRECPS, 2 - a * b, and FRSQRTS, (3 - a * b) / 2, fused as A64 has them.
template <class F>
F fp_recip_step(F a, F b, FloatStatus* status);
template <class F>
F fp_rsqrt_step(F a, F b, FloatStatus* status);

/// VRECPS, 2 - a * b, and VRSQRTS, (3 - a * b) / 2, as AArch32 Neon has them: the product is rounded on its own. An
/// infinity times a zero gives 2 and 1.5 exactly, as in the fused steps.
template <class F>
F fp_recip_step_unfused(F a, F b, FloatStatus* status);
template <class F>
F fp_rsqrt_step_unfused(F a, F b, FloatStatus* status);

/// FRECPE, FRSQRTE and FRECPX.
template <class F>
F fp_recip_estimate(F a, FloatStatus* status);
template <class F>
F fp_rsqrt_estimate(F a, FloatStatus* status);
template <class F>
F fp_recip_exponent(F a, FloatStatus* status);

/// URECPE and URSQRTE.
uint32_t unsigned_recip_estimate(uint32_t a);
uint32_t unsigned_rsqrt_estimate(uint32_t a);

// Comparison.

/// The flags of a comparison, in bits 31 to 28.
template <class F, bool Signaling>
inline uint32_t fp_compare_nzcv(F a, F b, FloatStatus* status) {
    constexpr uint32_t nzcv[] = {0x8, 0x6, 0x2, 0x3};  // Less, equal, greater, unordered.
    return nzcv[float_compare(a, b, !Signaling, status) - float_relation_less] << 28;
}

// These give all ones or zero.

template <class F>
inline F fp_compare_eq(F a, F b, FloatStatus* status) {
    return -F{float_compare_nonsignaling(a, b, status) == float_relation_equal};
}

template <class F>
inline F fp_compare_ge(F a, F b, FloatStatus* status) {
    return -F{float_compare_signaling(b, a, status) <= float_relation_equal};
}

template <class F>
inline F fp_compare_gt(F a, F b, FloatStatus* status) {
    return -F{float_compare_signaling(a, b, status) == float_relation_greater};
}

template <class F>
inline F fp_compare_abs_ge(F a, F b, FloatStatus* status) {
    return fp_compare_ge(float_abs(a), float_abs(b), status);
}

template <class F>
inline F fp_compare_abs_gt(F a, F b, FloatStatus* status) {
    return fp_compare_gt(float_abs(a), float_abs(b), status);
}

// Rounding to an integral value. FRINTX is float_round_to_integral() itself.

/// FRINTI: in the status's mode, and never inexact.
template <class F>
inline F fp_round(F a, FloatStatus* status) {
    const unsigned was_inexact = status->exception_flags & float_flag_inexact;
    const F result = float_round_to_integral(a, status);
    status->exception_flags &= ~float_flag_inexact | was_inexact;
    return result;
}

/// FRINTN, FRINTP, FRINTM, FRINTZ and FRINTA.
template <class F>
inline F fp_round_directed(F a, FloatRoundMode mode, FloatStatus* status) {
    return with_rounding_mode(mode, status, [a](FloatStatus* directed) { return fp_round(a, directed); });
}

/// FRINT32X and FRINT64X: what a signed integer of `Bits` cannot hold is invalid, and gives the most negative one.
template <class F, int Bits>
F fp_round_bounded(F a, FloatStatus* status);

/// FRINT32Z and FRINT64Z.
template <class F, int Bits>
inline F fp_round_bounded_to_zero(F a, FloatStatus* status) {
    return with_rounding_mode(float_round_to_zero, status,
                              [a](FloatStatus* directed) { return fp_round_bounded<F, Bits>(a, directed); });
}

// Conversion from and to the integer type I, which has `shift` bits after the point. A NaN gives 0.

template <class I, class F>
inline I fp_to_fixed(F a, int shift, FloatRoundMode mode, FloatStatus* status) {
    if (float_is_nan(a)) [[unlikely]] {
        float_raise(float_flag_invalid, status);
        return 0;
    }
    return float_to_int_scaled<I>(a, mode, shift, status);
}

/// In the status's mode.
template <class I, class F>
inline I fp_to_fixed_rounded(F a, int shift, FloatStatus* status) {
    return fp_to_fixed<I>(a, shift, status->rounding_mode, status);
}

template <class F, class I>
inline F fp_from_fixed(I a, int shift, FloatStatus* status) {
    return float_from_int_scaled<F>(a, -shift, status);
}

/// To nearest, whatever the status's mode.
template <class F, class I>
inline F fp_from_fixed_nearest(I a, int shift, FloatStatus* status) {
    return with_rounding_mode(float_round_ties_even, status,
                              [=](FloatStatus* nearest) { return fp_from_fixed<F>(a, shift, nearest); });
}

/// FJCVTZS: truncates, modulo 2^32, into the low word. The high word is zero if the value was kept exactly.
uint64_t fp_to_int32_modulo(float64 a, FloatStatus* status);

// Conversion between precisions. Halves are never flushed here, and `ahp` is FPCR.AHP.

template <class To>
To fp_from_half(float16 a, uint32_t ahp, FloatStatus* status);
template <class From>
float16 fp_to_half(From a, uint32_t ahp, FloatStatus* status);

/// FCVTXN: rounds to odd.
float32 fp_narrow_to_odd(float64 a, FloatStatus* status);

/// BFCVT, of one single and of two side by side.
uint16_t fp_to_bfloat16(float32 a, FloatStatus* status);
uint32_t fp_pair_to_bfloat16(uint64_t pair, FloatStatus* status);

}  // namespace zova
