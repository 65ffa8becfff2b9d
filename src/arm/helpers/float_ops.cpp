// ARM's estimates, steps and special conversions.

#include "arm/helpers/float_ops.h"

#include <bit>
#include <utility>

#include "base/util/assertions.h"
#include "base/util/log.h"

namespace zova {
namespace {

/// The estimates work on a fraction of this many bits, whatever the format, and give eight of them.
constexpr int WIDE_FRACTION = 52;
constexpr int ESTIMATE_BITS = 8;
// A normalized significand has this as its top set bit, so it lies in [2^52, 2^53) for each
// format.
constexpr uint64_t INTEGER_BIT = uint64_t{1} << WIDE_FRACTION;

template <class F>
constexpr FloatFormatInfo format_of = FloatTraits<F>::format;

// The caller must already know that the operand is a NaN. Only a signalling one raises invalid; a
// quiet one passes without a flag.
template <class F>
F propagate_nan(F nan, FloatStatus* status) {
    float_raise(float_is_snan(nan) ? float_flag_invalid : 0, status);
    return status->use_default_nan ? float_default_nan_value<F> : float_quieten_nan(nan);
}

/// Flushes both operands, as the operation itself would, and tells whether they are a zero and an infinity.
template <class F>
bool is_zero_times_infinity(F& a, F& b, FloatStatus* status) {
    // The operands are references, so the caller goes on with the flushed values. The flush has to
    // precede the test: a denormal that becomes zero here counts as the zero against an infinity.
    a = float_flush_input_denormal(a, status);
    b = float_flush_input_denormal(b, status);
    return (float_is_zero(a) && float_is_infinity(b)) || (float_is_infinity(a) && float_is_zero(b));
}

/// The reciprocal of a value in [0.5, 1), in units of 1/512, as a value in [1, 2) in units of 1/256.
unsigned recip_estimate(unsigned a) {
    assert(a >= 256 && a < 512);
    // 2a + 1 is the middle of a's interval in units of 1/1024, and adding 1 before halving rounds
    // to nearest. For a = 256, 524288 / 513 is 1022, giving 511; for a = 511 the result is 256.
    // Bit 8 is therefore set in every result, as pack_estimate needs.
    return ((1 << 19) / (2 * a + 1) + 1) / 2;
}

/// The same for the reciprocal square root of a value in [0.25, 1).
unsigned do_recip_sqrt_estimate(unsigned a) {
    assert(a >= 128 && a < 512);
    // From 256 up, a's lowest bit is ignored, so a pair of neighbours shares one midpoint: 300 and
    // 301 both give 602.
    const unsigned midpoint = a < 256 ? 2 * a + 1 : 2 * (a | 1);
    unsigned b = 513;
    // Finds the smallest b, in units of 1/512, with (b/512)^2 * midpoint/1024 at least 1. For a =
    // 128 the midpoint is 257 and b stops at 1023, giving 511; for a = 511 it stays at 513, giving
    // 256. The product stays near 2^28, far from overflowing 32 bits.
    while (b * b * midpoint < 1 << 28) {
        b++;
    }
    return b / 2;
}

/// A finite magnitude other than zero, with the integer bit in place even for a denormal.
struct Normalized {
    // Zero or negative for a denormal, whose leading one has been moved up to the integer bit.
    int exponent;  ///< Biased.
    uint64_t significand;

    /// The integer bit and the `count` - 1 bits after it.
    unsigned leading_bits(int count) const { return significand >> (WIDE_FRACTION + 1 - count); }
};

template <class F>
Normalized normalize(F a) {
    // Aligning the fraction to 52 bits lets the estimates take their leading bits at the same
    // place whatever the format.
    const uint64_t fraction = uint64_t{float_fraction(a)} << (WIDE_FRACTION - format_of<F>.fraction_width);
    if (float_exponent(a) != 0) {
        return {float_exponent(a), fraction | INTEGER_BIT};
    }
    // Zero must have been ruled out by the caller, since it has no leading one to find. A denormal
    // has the scale of biased exponent 1, so each place shifted takes one from that: the smallest
    // float32 denormal shifts by 23 and gets exponent -22.
    const int shift = std::countl_zero(fraction) - std::countl_zero(INTEGER_BIT);
    return {1 - shift, fraction << shift};
}

/// A nine-bit estimate as a value, which is a denormal if the biased exponent is 0 or -1.
template <class F>
F pack_estimate(bool negative, int exponent, unsigned estimate) {
    // The estimate's bit 8 lands on the integer bit's place. For a denormal the shift by 1 or 2
    // brings it down into the fraction; even float16, with two spare low bits, loses nothing by
    // that.
    const uint64_t significand = uint64_t{estimate} << (format_of<F>.fraction_width - ESTIMATE_BITS);
    return exponent > 0 ? float_pack_raw<F>(negative, exponent, significand)
                        : float_pack_raw<F>(negative, 0, significand >> (1 - exponent));
}

// Whether an overflow of this sign becomes an infinity rather than the largest finite value.
bool round_to_inf(const FloatStatus* status, bool negative) {
    return status->rounding_mode == float_round_ties_even ||
           status->rounding_mode == (negative ? float_round_toward_negative : float_round_toward_positive);
}

}  // namespace

FloatRoundMode arm_rmode_to_softfloat(int rmode) {
    switch (rmode) {
    case FPROUNDING_POSINF: return float_round_toward_positive;
    case FPROUNDING_NEGINF: return float_round_toward_negative;
    case FPROUNDING_ZERO: return float_round_to_zero;
    case FPROUNDING_TIEAWAY: return float_round_ties_away;
    case FPROUNDING_ODD: log_unimp("arm: unimplemented rounding mode: %d\n", rmode); break;
    }
    return float_round_ties_even;
}

template <class F>
F fp_mulx(F a, F b, FloatStatus* status) {
    if (is_zero_times_infinity(a, b, status)) {
        // Zero times infinity gives 2 with the product's sign in place of an invalid operation.
        // NaN operands fail the test above and go to the ordinary product.
        return float_with_sign(float_two<F>, float_is_negative(a) != float_is_negative(b));
    }
    return float_product(a, b, status);
}

template <class F>
F fp_recip_step(F a, F b, FloatStatus* status) {
    if (is_zero_times_infinity(a, b, status)) {
        return float_two<F>;
    }
    // 2 - a * b with a single rounding, the correction factor of a Newton step for 1/d: for d = 4
    // and x = 0.24 it is 1.04, and x * 1.04 = 0.2496.
    return fp_muladd(float_negate(a), b, float_two<F>, status);
}

template <class F>
F fp_rsqrt_step(F a, F b, FloatStatus* status) {
    if (is_zero_times_infinity(a, b, status)) {
        return float_one_point_five<F>;
    }
    // (3 - a * b) / 2, halved before the only rounding, so a difference beyond the format's range
    // can still give a finite half.
    return float_fused_multiply_add(float_negate(a), b, float_three<F>, float_muladd_halve_result, status);
}

template <class F>
F fp_recip_step_unfused(F a, F b, FloatStatus* status) {
    if (is_zero_times_infinity(a, b, status)) {
        return float_two<F>;
    }
    // The product is rounded before the subtraction, so the last bits can differ from those of
    // fp_recip_step.
    return float_difference(float_two<F>, float_product(a, b, status), status);
}

template <class F>
F fp_rsqrt_step_unfused(F a, F b, FloatStatus* status) {
    if (is_zero_times_infinity(a, b, status)) {
        return float_one_point_five<F>;
    }
    const F difference = float_difference(float_three<F>, float_product(a, b, status), status);
    return float_quotient(difference, float_two<F>, status);
}

template <class F>
F fp_recip_estimate(F a, FloatStatus* status) {
    a = float_flush_input_denormal(a, status);
    const bool negative = float_is_negative(a);
    if (float_is_nan(a)) {
        return propagate_nan(a, status);
    }
    if (float_is_infinity(a)) {
        return float_with_sign(F{}, negative);
    }
    if (float_is_zero(a)) {
        float_raise(float_flag_divide_by_zero, status);
        return float_with_sign(float_infinity<F>, negative);
    }

    const Normalized operand = normalize(a);
    // With the significand read as a value in [0.5, 1), the reciprocal has this biased exponent.
    // For the float32 4.0, 253 - 129 = 124 and the estimate is 511, which is 511/256 * 2^-3, about
    // 0.2495.
    const int exponent = 2 * format_of<F>.exponent_bias() - 1 - operand.exponent;
    // Only denormal operands get here: a normal one has exponent 1 or more, which keeps the
    // result's at 2 * bias - 2 or less.
    if (exponent >= format_of<F>.exponent_max()) {
        float_raise(float_flag_overflow | float_flag_inexact, status);
        return float_with_sign(round_to_inf(status, negative) ? float_infinity<F> : float_max_normal<F>, negative);
    }
    if (exponent <= 0 && status->flush_outputs_to_zero) {
        float_raise(float_flag_underflow, status);
        return float_with_sign(F{}, negative);
    }
    return pack_estimate<F>(negative, exponent, recip_estimate(operand.leading_bits(9)));
}

template <class F>
F fp_rsqrt_estimate(F a, FloatStatus* status) {
    a = float_flush_input_denormal(a, status);
    if (float_is_nan(a)) {
        return propagate_nan(a, status);
    }
    // Zero is tested before the sign, so that -0 gives -infinity and not the NaN of negative
    // operands. Negative infinity does take that NaN, as the sign is tested before infinity.
    if (float_is_zero(a)) {
        float_raise(float_flag_divide_by_zero, status);
        return float_with_sign(float_infinity<F>, float_is_negative(a));
    }
    if (float_is_negative(a)) {
        float_raise(float_flag_invalid, status);
        return float_default_nan_value<F>;
    }
    if (float_is_infinity(a)) {
        return 0;
    }

    const Normalized operand = normalize(a);
    // An odd biased exponent puts the significand in [0.25, 0.5) and an even one in [0.5, 1),
    // leaving an even power of two to halve. The float32 4.0 has exponent 129, so it takes 8 bits:
    // exponent 125, estimate 511, about 0.499. Halving keeps the exponent well inside the range,
    // so neither overflow nor underflow is checked.
    const int exponent = (3 * format_of<F>.exponent_bias() - 1 - operand.exponent) / 2;
    return pack_estimate<F>(false, exponent,
                            do_recip_sqrt_estimate(operand.leading_bits(operand.exponent & 1 ? 8 : 9)));
}

template <class F>
F fp_recip_exponent(F a, FloatStatus* status) {
    if (float_is_nan(a)) {
        return propagate_nan(a, status);
    }
    // Zeros and denormals count as exponent 1, because the complement of 0 would be the all-ones
    // exponent of an infinity. The float32 1.0 turns 127 into 128, which is 2.0.
    const int exponent = float_exponent(float_flush_input_denormal(a, status));
    return float_pack_raw<F>(float_is_negative(a), ~(exponent == 0 ? 1 : exponent), 0);
}

// The operand is a fraction of 2^32. Below one half the reciprocal would reach 2 or more, so it
// saturates; 0x80000000 gives 511 << 23, or 0xff800000.
uint32_t unsigned_recip_estimate(uint32_t a) { return a >> 31 ? recip_estimate(a >> 23) << 23 : UINT32_MAX; }

uint32_t unsigned_rsqrt_estimate(uint32_t a) { return a >> 30 ? do_recip_sqrt_estimate(a >> 23) << 23 : UINT32_MAX; }

template <class F, int Bits>
F fp_round_bounded(F a, FloatStatus* status) {
    constexpr F limit = float_power_of_two<F>(Bits - 1);
    // Kept from before the rounding, so that an out-of-range result reports invalid without the
    // inexact that the rounding may raise.
    const uint16_t flags = status->exception_flags;
    const F rounded = float_round_to_integral(a, status);
    // The range is asymmetric: for 32 bits, -2^31 is returned as valid but 2^31 is not. A NaN
    // fails both comparisons and so also gives -2^31.
    if (float_abs(rounded) < limit || rounded == float_negate(limit)) {
        return rounded;
    }
    status->exception_flags = flags | float_flag_invalid;
    return float_negate(limit);
}

uint64_t fp_to_int32_modulo(float64 a, FloatStatus* status) {
    a = float_flush_input_denormal(a, status);

    // Truncating to a saturating integer raises just the right flags; only the value differs when it saturates.
    FloatStatus truncation{};
    uint32_t value = fp_to_fixed<int32_t>(a, 0, float_round_to_zero, &truncation);
    float_raise(truncation.exception_flags, status);
    if (truncation.exception_flags & float_flag_invalid) {
        // The value is significand * 2^shift, and its low 32 bits are the result. For 2^32 + 5 the
        // shift is -20 and the result 5. Infinities and NaNs have the largest exponent, so their
        // shift is far above 32 and they give 0.
        const int shift = float_exponent(a) - format_of<float64>.exponent_bias() - WIDE_FRACTION;
        const uint64_t significand = float_fraction(a) | INTEGER_BIT;
        const uint32_t magnitude = shift >= 32 ? 0 : shift >= 0 ? significand << shift : significand >> -shift;
        value = float_is_negative(a) ? -magnitude : magnitude;
    }
    // Negative zero raises no flag, but the integer 0 loses its sign, so it counts as changed. The
    // answer goes in bit 32, above the value.
    const bool changed = truncation.exception_flags != 0 || (float_is_zero(a) && float_is_negative(a));
    return uint64_t{changed} << 32 | value;
}

template <class To>
To fp_from_half(float16 a, uint32_t ahp, FloatStatus* status) {
    // Half-precision denormals are converted by value even when the status flushes inputs; the
    // setting is put back afterwards.
    const bool flush = std::exchange(status->flush_denormal_inputs, false);
    const To result = float_from_half<To>(a, !ahp, status);
    status->flush_denormal_inputs = flush;
    return result;
}

template <class From>
float16 fp_to_half(From a, uint32_t ahp, FloatStatus* status) {
    // Here it is the output flush that is suspended, so a denormal half result survives; the input
    // flush still applies to a.
    const bool flush = std::exchange(status->flush_outputs_to_zero, false);
    const float16 result = float_to_half(a, !ahp, status);
    status->flush_outputs_to_zero = flush;
    return result;
}

// Rounding to odd leaves the last bit set in an inexact result, so a later narrowing cannot
// mistake it for an exact tie.
float32 fp_narrow_to_odd(float64 a, FloatStatus* status) {
    return with_rounding_mode(float_round_to_odd, status,
                              [a](FloatStatus* to_odd) { return float_convert<float32>(a, to_odd); });
}

uint16_t fp_to_bfloat16(float32 a, FloatStatus* status) { return float_bits(float_convert<bfloat16>(a, status)); }

// The low word gives the low half of the result and the high word the upper half; both add their
// flags to the same status.
uint32_t fp_pair_to_bfloat16(uint64_t pair, FloatStatus* status) {
    return fp_to_bfloat16(pair, status) | uint32_t{fp_to_bfloat16(pair >> 32, status)} << 16;
}

// The template bodies are in this source file, so a type or width used elsewhere needs its
// instantiation here to link.
template float16 fp_mulx(float16, float16, FloatStatus*);
template float32 fp_mulx(float32, float32, FloatStatus*);
template float64 fp_mulx(float64, float64, FloatStatus*);
template float16 fp_recip_step(float16, float16, FloatStatus*);
template float32 fp_recip_step(float32, float32, FloatStatus*);
template float64 fp_recip_step(float64, float64, FloatStatus*);
template float16 fp_rsqrt_step(float16, float16, FloatStatus*);
template float32 fp_rsqrt_step(float32, float32, FloatStatus*);
template float64 fp_rsqrt_step(float64, float64, FloatStatus*);
template float16 fp_recip_step_unfused(float16, float16, FloatStatus*);
template float32 fp_recip_step_unfused(float32, float32, FloatStatus*);
template float64 fp_recip_step_unfused(float64, float64, FloatStatus*);
template float16 fp_rsqrt_step_unfused(float16, float16, FloatStatus*);
template float32 fp_rsqrt_step_unfused(float32, float32, FloatStatus*);
template float64 fp_rsqrt_step_unfused(float64, float64, FloatStatus*);
template float16 fp_recip_estimate(float16, FloatStatus*);
template float32 fp_recip_estimate(float32, FloatStatus*);
template float64 fp_recip_estimate(float64, FloatStatus*);
template float16 fp_rsqrt_estimate(float16, FloatStatus*);
template float32 fp_rsqrt_estimate(float32, FloatStatus*);
template float64 fp_rsqrt_estimate(float64, FloatStatus*);
template float16 fp_recip_exponent(float16, FloatStatus*);
template float32 fp_recip_exponent(float32, FloatStatus*);
template float64 fp_recip_exponent(float64, FloatStatus*);
template float32 fp_round_bounded<float32, 32>(float32, FloatStatus*);
template float32 fp_round_bounded<float32, 64>(float32, FloatStatus*);
template float64 fp_round_bounded<float64, 32>(float64, FloatStatus*);
template float64 fp_round_bounded<float64, 64>(float64, FloatStatus*);
template float32 fp_from_half(float16, uint32_t, FloatStatus*);
template float64 fp_from_half(float16, uint32_t, FloatStatus*);
template float16 fp_to_half(float32, uint32_t, FloatStatus*);
template float16 fp_to_half(float64, uint32_t, FloatStatus*);

}  // namespace zova
