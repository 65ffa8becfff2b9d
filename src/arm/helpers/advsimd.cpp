// The half-precision helpers of AdvSIMD and of A64 scalar floating point.

#include "arm/helpers/advsimd.h"

#include "arm/helpers/float_ops.h"

namespace zova {
namespace {

// The cast keeps bits 15:0 and drops the rest, so an operand may carry anything above its half.
// Shifting the word right by 16 first selects the upper half instead.
float16 half(uint32_t x) { return static_cast<float16>(x); }

// The operation is a template argument, so each helper below is one instantiation with the same
// narrowing of operands.
template <float16 (*Operation)(float16, float16, FloatStatus*)>
uint32_t scalar(uint32_t a, uint32_t b, FloatStatus* status) {
    return Operation(half(a), half(b), status);
}

template <float16 (*Operation)(float16, float16, FloatStatus*)>
uint32_t paired(uint32_t a, uint32_t b, FloatStatus* status) {
    // Both halves run on the same status, so they share its rounding mode and whatever flags
    // either of them raises.
    const uint32_t low = Operation(half(a), half(b), status);
    const uint32_t high = Operation(half(a >> 16), half(b >> 16), status);
    // The shift binds tighter than the OR. The low result has nothing above bit 15, or it would
    // spill into the high one.
    return high << 16 | low;
}

/// The comparisons give all ones or zero of a half.
template <float16 (*Compare)(float16, float16, FloatStatus*)>
uint32_t compare(uint32_t a, uint32_t b, FloatStatus* status) {
    // Any nonzero result counts as true and is widened to the full mask.
    return Compare(half(a), half(b), status) ? 0xffff : 0;
}

template <class I>
uint32_t to_int16(uint32_t a, FloatStatus* status) {
    return static_cast<uint32_t>(fp_to_fixed_rounded<I>(half(a), 0, status));
}

}  // namespace

// clang-format off
uint32_t helper_advsimd_addh(uint32_t a, uint32_t b, FloatStatus* fpst) { return scalar<float_sum<float16>>(a, b, fpst); }
uint32_t helper_advsimd_subh(uint32_t a, uint32_t b, FloatStatus* fpst) { return scalar<float_difference<float16>>(a, b, fpst); }
uint32_t helper_advsimd_mulh(uint32_t a, uint32_t b, FloatStatus* fpst) { return scalar<float_product<float16>>(a, b, fpst); }
uint32_t helper_advsimd_divh(uint32_t a, uint32_t b, FloatStatus* fpst) { return scalar<float_quotient<float16>>(a, b, fpst); }
uint32_t helper_advsimd_minh(uint32_t a, uint32_t b, FloatStatus* fpst) { return scalar<float_minimum<float16>>(a, b, fpst); }
uint32_t helper_advsimd_maxh(uint32_t a, uint32_t b, FloatStatus* fpst) { return scalar<float_maximum<float16>>(a, b, fpst); }
uint32_t helper_advsimd_minnumh(uint32_t a, uint32_t b, FloatStatus* fpst) { return scalar<float_minimum_number<float16>>(a, b, fpst); }
uint32_t helper_advsimd_maxnumh(uint32_t a, uint32_t b, FloatStatus* fpst) { return scalar<float_maximum_number<float16>>(a, b, fpst); }
// For example, 0x8000 (-0) times 0x7c00 (infinity) gives 0xc000, which is -2.0.
uint32_t helper_advsimd_mulxh(uint32_t a, uint32_t b, FloatStatus* fpst) { return scalar<fp_mulx<float16>>(a, b, fpst); }

// The paired forms use the same operations as the scalar ones, so a half gives the same value
// through either.
uint32_t helper_advsimd_add2h(uint32_t a, uint32_t b, FloatStatus* fpst) { return paired<float_sum<float16>>(a, b, fpst); }
uint32_t helper_advsimd_sub2h(uint32_t a, uint32_t b, FloatStatus* fpst) { return paired<float_difference<float16>>(a, b, fpst); }
uint32_t helper_advsimd_mul2h(uint32_t a, uint32_t b, FloatStatus* fpst) { return paired<float_product<float16>>(a, b, fpst); }
uint32_t helper_advsimd_div2h(uint32_t a, uint32_t b, FloatStatus* fpst) { return paired<float_quotient<float16>>(a, b, fpst); }
uint32_t helper_advsimd_min2h(uint32_t a, uint32_t b, FloatStatus* fpst) { return paired<float_minimum<float16>>(a, b, fpst); }
uint32_t helper_advsimd_max2h(uint32_t a, uint32_t b, FloatStatus* fpst) { return paired<float_maximum<float16>>(a, b, fpst); }
uint32_t helper_advsimd_minnum2h(uint32_t a, uint32_t b, FloatStatus* fpst) { return paired<float_minimum_number<float16>>(a, b, fpst); }
uint32_t helper_advsimd_maxnum2h(uint32_t a, uint32_t b, FloatStatus* fpst) { return paired<float_maximum_number<float16>>(a, b, fpst); }
uint32_t helper_advsimd_mulx2h(uint32_t a, uint32_t b, FloatStatus* fpst) { return paired<fp_mulx<float16>>(a, b, fpst); }

// This compares values and not bits: 0x0000 and 0x8000 are both zero and give 0xffff.
uint32_t helper_advsimd_ceq_f16(uint32_t a, uint32_t b, FloatStatus* fpst) { return compare<fp_compare_eq<float16>>(a, b, fpst); }
uint32_t helper_advsimd_cge_f16(uint32_t a, uint32_t b, FloatStatus* fpst) { return compare<fp_compare_ge<float16>>(a, b, fpst); }
uint32_t helper_advsimd_cgt_f16(uint32_t a, uint32_t b, FloatStatus* fpst) { return compare<fp_compare_gt<float16>>(a, b, fpst); }
// With a = 0xc000 (-2.0) and b = 0x3c00 (1.0) this gives 0xffff, where the signed cge form gives
// 0.
uint32_t helper_advsimd_acge_f16(uint32_t a, uint32_t b, FloatStatus* fpst) { return compare<fp_compare_abs_ge<float16>>(a, b, fpst); }
uint32_t helper_advsimd_acgt_f16(uint32_t a, uint32_t b, FloatStatus* fpst) { return compare<fp_compare_abs_gt<float16>>(a, b, fpst); }
// clang-format on

uint32_t helper_advsimd_muladdh(uint32_t a, uint32_t b, uint32_t c, FloatStatus* fpst) {
    return fp_muladd(half(a), half(b), half(c), fpst);
}

uint32_t helper_advsimd_muladd2h(uint32_t a, uint32_t b, uint32_t c, FloatStatus* fpst) {
    // The product is not rounded before the addition: 0x7bff * 0x4000 + 0xfbff gives 0x7bff,
    // although the product alone would overflow a half.
    const uint32_t low = fp_muladd(half(a), half(b), half(c), fpst);
    const uint32_t high = fp_muladd(half(a >> 16), half(b >> 16), half(c >> 16), fpst);
    return high << 16 | low;
}

uint32_t helper_advsimd_rinth_exact(uint32_t a, FloatStatus* fpst) { return float_round_to_integral(half(a), fpst); }
// Both forms give the same value, so 2.5 (0x4100) becomes 2.0 (0x4000) when rounding to nearest
// even.
uint32_t helper_advsimd_rinth(uint32_t a, FloatStatus* fpst) { return fp_round(half(a), fpst); }

// Sign-extended and zero-extended.
uint32_t helper_advsimd_f16tosinth(uint32_t a, FloatStatus* fpst) { return to_int16<int16_t>(a, fpst); }
uint32_t helper_advsimd_f16touinth(uint32_t a, FloatStatus* fpst) { return to_int16<uint16_t>(a, fpst); }

uint32_t helper_sqrt_f16(uint32_t a, FloatStatus* fpst) { return float_square_root(half(a), fpst); }

}  // namespace zova
