// ARM's estimates and special conversions: every half and random singles and doubles against what the estimates
// promise, the edges of their ranges, and the JavaScript conversion and the bounded roundings at their limits.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "arm/helpers/float_ops.h"

namespace zova {
namespace {

/// The flags that reach FPSR.
constexpr unsigned ARM_FLAGS = float_flag_invalid | float_flag_divide_by_zero | float_flag_overflow |
                               float_flag_underflow | float_flag_inexact | float_flag_input_denormal;

// The host type with the same layout as a single or double. Halves do not go through it, as
// value_of works them out from their fields.
template <class F>
using Host = std::conditional_t<sizeof(F) == 8, double, float>;

/// The value of an encoding, exactly.
template <class F>
long double value_of(F a) {
    // A half is an integer times a power of two. 0x3c00 has exponent 15, so 0x400 * 2^(15 - 25) is
    // 1. A denormal has no implicit bit but the scale of exponent 1, so 0x0001 is 2^-24.
    // Infinities and NaNs must be ruled out by the caller, since exponent 31 is read here like any
    // other.
    if constexpr (sizeof(F) == 2) {
        const int exponent = float_exponent(a);
        const long double magnitude =
            std::ldexp((long double)(float_fraction(a) | (exponent ? 0x400 : 0)), std::max(exponent, 1) - 25);
        return float_is_negative(a) ? -magnitude : magnitude;
    } else {
        return std::bit_cast<Host<F>>(a);
    }
}

template <class F>
F random_encoding(std::mt19937_64& random) {
    // Exponents near either end are as likely as any other.
    const auto bits = F(random());
    // A quarter of the draws get an exponent of 0 to 3, or one of four just below the maximum.
    // Plain random bits would give a double an exponent of 0 to 3 only about once in 512 draws,
    // and denormals hardly ever.
    if (random() % 4 == 0) {
        constexpr int max = FloatTraits<F>::format.exponent_max();
        const int exponent = random() % 2 ? int(random() % 4) : max - 1 - int(random() % 4);
        return float_pack_raw<F>(bits & FloatTraits<F>::sign_bit, exponent, float_fraction(bits));
    }
    return bits;
}

/// Each finite estimate is within its promise of the exact reciprocal, or reciprocal root, of its operand, and the
/// operands that have none give what the architecture says.
template <class F>
void check_estimates(F a) {
    constexpr F INF = float_infinity<F>, DEFAULT_NAN = float_default_nan_value<F>;
    const bool negative = float_is_negative(a);
    FloatStatus status{};
    const F recip = fp_recip_estimate(a, &status);
    const unsigned recip_flags = status.exception_flags;
    // The flags add up in the status, so it is cleared to tell those of the root from those of the
    // reciprocal.
    status = {};
    const F root = fp_rsqrt_estimate(a, &status);
    const unsigned root_flags = status.exception_flags;

    if (float_is_nan(a)) {
        const unsigned flags = float_is_snan(a) ? float_flag_invalid : 0;
        EXPECT_EQ(recip, float_quieten_nan(a));
        EXPECT_EQ(root, float_quieten_nan(a));
        EXPECT_EQ(recip_flags, flags);
        EXPECT_EQ(root_flags, flags);
        return;
    }
    // This comes before the test for negative operands, because the root of a negative zero is a
    // negative infinity and not a NaN.
    if (float_is_zero(a)) {
        EXPECT_EQ(recip, float_with_sign(INF, negative));
        EXPECT_EQ(root, float_with_sign(INF, negative));
        EXPECT_EQ(recip_flags, float_flag_divide_by_zero);
        EXPECT_EQ(root_flags, float_flag_divide_by_zero);
        return;
    }
    // Negative infinity ends up here too. There is no return, since the reciprocal of a negative
    // operand is still to be checked below.
    if (negative) {
        EXPECT_EQ(root, DEFAULT_NAN) << std::hex << a;
        EXPECT_EQ(root_flags, float_flag_invalid);
    } else if (float_is_infinity(a)) {
        EXPECT_EQ(root, F{0});
        EXPECT_EQ(root_flags, 0u);
    } else {
        // Squaring doubles a small relative error, so a product within 2^-7 of 1 puts the root
        // itself within about 2^-8.
        const long double product = value_of(root) * value_of(root) * value_of(a);
        EXPECT_LT(std::fabs(product - 1), 0x1p-7L) << std::hex << a << " " << root;
        // Only the top eight fraction bits of the estimate may be set. A half has ten, so the mask
        // covers the lowest two; a single has 23, so it covers fifteen.
        EXPECT_EQ(float_fraction(root) &
                      ((typename FloatTraits<F>::Bits{1} << (FloatTraits<F>::format.fraction_width - 8)) - 1),
                  0u);
        EXPECT_EQ(root_flags, 0u);
    }

    if (float_is_infinity(a)) {
        EXPECT_EQ(recip, float_with_sign(F{0}, negative));
        EXPECT_EQ(recip_flags, 0u);
    } else if (std::fabs(value_of(a)) < std::ldexp(1.0L, -FloatTraits<F>::format.exponent_bias() - 1)) {
        // 1/a would be beyond the largest finite value.
        EXPECT_EQ(recip, float_with_sign(INF, negative)) << std::hex << a;
        EXPECT_EQ(recip_flags, float_flag_overflow | float_flag_inexact);
    } else {
        const long double product = value_of(recip) * value_of(a);
        EXPECT_LT(std::fabs(product - 1), 0x1p-7L) << std::hex << a << " " << recip;
        EXPECT_EQ(recip_flags, 0u);
    }
}

TEST(FloatOps, EstimatesKeepTheirPromiseForEveryHalfAndForRandomSinglesAndDoubles) {
    // The counter is wider than a half so that it can pass 0xffff and end the loop. Both loops
    // stop at the first failure, which keeps one wrong estimate from filling the log.
    for (uint32_t bits = 0; bits <= 0xffff && !testing::Test::HasFailure(); bits++) {
        check_estimates<float16>(float16(bits));
    }
    std::mt19937_64 random{3};
    for (int i = 0; i < 200000 && !testing::Test::HasFailure(); i++) {
        check_estimates(random_encoding<float32>(random));
        check_estimates(random_encoding<float64>(random));
    }
}

TEST(FloatOps, EstimatesAtTheEdgesOfTheirRange) {
    struct Case {
        uint64_t (*run)(FloatStatus*);
        bool flush;
        FloatRoundMode mode;
        uint64_t result;
        unsigned flags;
    };
// Wraps an expression over the status s in a lambda without captures, which converts to the plain
// function pointer in Case. It is variadic because the comma in template arguments such as
// <float64, 32> would split a single macro parameter. The integer estimates take no status, hence
// maybe_unused. The macro also serves the bounded rounding test below.
#define RUN(...) []([[maybe_unused]] FloatStatus* s) { return uint64_t(__VA_ARGS__); }
    constexpr unsigned OVERFLOW = float_flag_overflow | float_flag_inexact;
    // Results are compared as raw encodings. The estimate for 1/sqrt(2), 0x3f348000, is 0.70508
    // against the exact 0.70711. The integer estimates are fixed-point: 0x80000000 stands for 0.5
    // and 0xff800000 for just under 2, and an operand below the smallest one allowed gives all
    // ones.
    for (const Case& c : {
             // The largest operands whose reciprocal still overflows, and the smallest that have one.
             Case{RUN(fp_recip_estimate<float16>(0x00ff, s)), false, float_round_ties_even, 0x7c00, OVERFLOW},
             Case{RUN(fp_recip_estimate<float16>(0x0100, s)), false, float_round_ties_even, 0x7bfc, 0},
             Case{RUN(fp_recip_estimate<float32>(0x001fffff, s)), false, float_round_ties_even, 0x7f800000, OVERFLOW},
             Case{RUN(fp_recip_estimate<float32>(0x80200000, s)), false, float_round_ties_even, 0xff7f8000, 0},
             Case{RUN(fp_recip_estimate<float64>(0x0003ffffffffffff, s)), false, float_round_ties_even,
                  0x7ff0000000000000, OVERFLOW},
             // Where it overflows, the mode decides between infinity and the largest finite value.
             Case{RUN(fp_recip_estimate<float32>(0x00000001, s)), false, float_round_to_zero, 0x7f7fffff, OVERFLOW},
             Case{RUN(fp_recip_estimate<float32>(0x80000001, s)), false, float_round_toward_positive, 0xff7fffff,
                  OVERFLOW},
             Case{RUN(fp_recip_estimate<float32>(0x80000001, s)), false, float_round_toward_negative, 0xff800000,
                  OVERFLOW},
             // Results below the normal range: denormals, or zeros that count as underflow with flushing.
             Case{RUN(fp_recip_estimate<float32>(0x7e800000, s)), false, float_round_ties_even, 0x007fc000, 0},
             Case{RUN(fp_recip_estimate<float32>(0x7f000000, s)), false, float_round_ties_even, 0x003fe000, 0},
             Case{RUN(fp_recip_estimate<float32>(0xfe800000, s)), true, float_round_ties_even, 0x80000000,
                  float_flag_underflow},
             Case{RUN(fp_recip_estimate<float32>(0x7e7fffff, s)), true, float_round_ties_even, 0x00800000, 0},
             // A flushed operand is a zero.
             Case{RUN(fp_recip_estimate<float32>(0x00400000, s)), true, float_round_ties_even, 0x7f800000,
                  float_flag_input_denormal | float_flag_divide_by_zero},
             Case{RUN(fp_rsqrt_estimate<float64>(0x8000000000000001, s)), true, float_round_ties_even,
                  0xfff0000000000000, float_flag_input_denormal | float_flag_divide_by_zero},
             // Even and odd exponents: 1/sqrt(1), 1/sqrt(2) and 1/sqrt(4), and the largest and smallest operands.
             Case{RUN(fp_rsqrt_estimate<float32>(0x3f800000, s)), false, float_round_ties_even, 0x3f7f8000, 0},
             Case{RUN(fp_rsqrt_estimate<float32>(0x40000000, s)), false, float_round_ties_even, 0x3f348000, 0},
             Case{RUN(fp_rsqrt_estimate<float32>(0x40800000, s)), false, float_round_ties_even, 0x3eff8000, 0},
             Case{RUN(fp_rsqrt_estimate<float16>(0x7bff, s)), false, float_round_ties_even, 0x1c00, 0},
             Case{RUN(fp_rsqrt_estimate<float16>(0x0001, s)), false, float_round_ties_even, 0x6bfc, 0},
             Case{RUN(unsigned_recip_estimate(0x80000000)), false, float_round_ties_even, 0xff800000, 0},
             Case{RUN(unsigned_recip_estimate(0x7fffffff)), false, float_round_ties_even, 0xffffffff, 0},
             Case{RUN(unsigned_rsqrt_estimate(0x40000000)), false, float_round_ties_even, 0xff800000, 0},
             Case{RUN(unsigned_rsqrt_estimate(0x3fffffff)), false, float_round_ties_even, 0xffffffff, 0},
         }) {
        FloatStatus status{};
        // One switch sets flushing for both operands and results. The reciprocal of -2^126 would
        // be a denormal, so with flushing it becomes a negative zero with underflow.
        status.flush_denormal_inputs = status.flush_outputs_to_zero = c.flush;
        status.rounding_mode = c.mode;
        EXPECT_EQ(c.run(&status), c.result) << std::hex << c.result;
        EXPECT_EQ(status.exception_flags, c.flags) << std::hex << c.result;
    }
}

/// FJCVTZS: the value truncated modulo 2^32, and whether it was kept exactly.
TEST(FloatOps, JavaScriptConversionWrapsAndTellsExactness) {
    struct Case {
        double value;
        bool flush;
        uint32_t result;
        bool exact;
        unsigned flags;
    };
    const double denormal = std::bit_cast<double>(uint64_t{1});
    // 4294967301 is 2^32 + 5 and leaves 5. -10000000000.5 is cut to -10000000000, which is
    // 0xabf41c00 modulo 2^32; being out of range it is invalid and not also inexact. Negative zero
    // raises no flag but is not exact, since an integer cannot keep its sign. A flushed denormal
    // follows the same rule, so its sign decides.
    for (const Case& c : {
             Case{3.0, false, 3, true, 0},
             Case{-2147483648.0, false, 0x80000000, true, 0},
             Case{1.5, false, 1, false, float_flag_inexact},
             Case{-1.75, false, 0xffffffff, false, float_flag_inexact},
             Case{-0.0, false, 0, false, 0},
             Case{2147483648.0, false, 0x80000000, false, float_flag_invalid},
             Case{4294967301.0, false, 5, false, float_flag_invalid},
             Case{-10000000000.5, false, 0xabf41c00, false, float_flag_invalid},
             Case{0x1p84, false, 0, false, float_flag_invalid},
             Case{INFINITY, false, 0, false, float_flag_invalid},
             Case{NAN, false, 0, false, float_flag_invalid},
             Case{denormal, false, 0, false, float_flag_inexact},
             Case{denormal, true, 0, true, float_flag_input_denormal},
             Case{-denormal, true, 0, false, float_flag_input_denormal},
         }) {
        FloatStatus status{};
        status.flush_denormal_inputs = c.flush;
        const uint64_t result = fp_to_int32_modulo(std::bit_cast<uint64_t>(c.value), &status);
        EXPECT_EQ(uint32_t(result), c.result) << c.value;
        // The low 32 bits carry the integer; anything set above them says that the value was not
        // kept exactly.
        EXPECT_EQ(result >> 32 == 0, c.exact) << c.value;
        EXPECT_EQ(status.exception_flags & ARM_FLAGS, c.flags) << c.value;
    }
}

/// FRINT32 and FRINT64: what the integer cannot hold gives its most negative value, invalid and never inexact.
TEST(FloatOps, BoundedRoundingSaturatesToTheMostNegativeInteger) {
    struct Case {
        uint64_t (*run)(FloatStatus*);
        uint64_t result;
        unsigned flags;
    };
    constexpr uint64_t MINUS_2_31 = 0xc1e0000000000000;
    // The range is tested after rounding. 2147483647.5 is a tie that goes to the even 2147483648,
    // which does not fit, while 2147483647.4 does. -2147483648.4 and -2147483648.6 give the same
    // result, but the first rounds to a value that fits and is only inexact. For a single, 2^63 is
    // out of range while -2^63 is held exactly and raises nothing.
    for (const Case& c : {
             Case{RUN(fp_round_bounded<float64, 32>(std::bit_cast<uint64_t>(2147483647.4), s)),
                  std::bit_cast<uint64_t>(2147483647.0), float_flag_inexact},
             Case{RUN(fp_round_bounded<float64, 32>(std::bit_cast<uint64_t>(2147483647.5), s)), MINUS_2_31,
                  float_flag_invalid},
             Case{RUN(fp_round_bounded<float64, 32>(std::bit_cast<uint64_t>(-2147483648.4), s)), MINUS_2_31,
                  float_flag_inexact},
             Case{RUN(fp_round_bounded<float64, 32>(std::bit_cast<uint64_t>(-2147483648.6), s)), MINUS_2_31,
                  float_flag_invalid},
             Case{RUN(fp_round_bounded_to_zero<float64, 32>(std::bit_cast<uint64_t>(-2147483648.9), s)), MINUS_2_31,
                  float_flag_inexact},
             Case{RUN(fp_round_bounded<float64, 64>(0x7ff4000000000000, s)), 0xc3e0000000000000, float_flag_invalid},
             Case{RUN(fp_round_bounded<float32, 64>(0x5f000000, s)), 0xdf000000, float_flag_invalid},
             Case{RUN(fp_round_bounded<float32, 64>(0xdf000000, s)), 0xdf000000, 0},
             Case{RUN(fp_round_bounded_to_zero<float32, 32>(0xff800000, s)), 0xcf000000, float_flag_invalid},
         }) {
        FloatStatus status{};
        EXPECT_EQ(c.run(&status), c.result) << std::hex << c.result;
        // With the result often the same for a value that fits and one that does not, the flags
        // tell the two apart. Those outside ARM_FLAGS are masked off.
        EXPECT_EQ(status.exception_flags & ARM_FLAGS, c.flags) << std::hex << c.result;
    }
#undef RUN
}

}  // namespace
}  // namespace zova
