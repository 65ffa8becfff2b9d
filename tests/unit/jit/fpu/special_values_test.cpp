// What IEEE 754 leaves open and MPFR cannot tell: ARM's NaN rules, flushing, and the odd formats.

#include <gtest/gtest.h>

#include "jit/fpu/floatx80.h"
#include "jit/fpu/softfloat.h"

namespace zova {
namespace {

// These initialisers are bit patterns, not numeric values; single below converts a number instead.
// It also means that ONE - 1 is the next pattern down, 1 - 2^-24.
constexpr float32 ZERO = 0, MINUS_ZERO = 0x80000000, DENORMAL = 0x00000001, MIN_NORMAL = 0x00800000;
constexpr float32 ONE = 0x3f800000, INF = 0x7f800000, DEFAULT_NAN = 0x7fc00000;
// Payloads 1, 2 and 3 show which operand a result came from. Quietening sets the top fraction bit
// and keeps sign and payload, turning 0xff800003 into 0xffc00003.
constexpr float32 QNAN_A = 0x7fc00001, QNAN_B = 0xffc00002, SNAN = 0xff800003, SNAN_QUIETENED = 0xffc00003;
constexpr unsigned SNAN_FLAGS = float_flag_invalid | float_flag_invalid_snan_input;

constexpr float32 single(float value) { return from_host(value); }

enum Mode { PLAIN, DEFAULT_NANS, FLUSH_INPUTS, FLUSH_OUTPUTS, REBIAS };

// Results are widened to 64 bits so that floats, integers and comparison relations fit one table.
// The flags are those a case adds to the ones already set.
struct Case {
    Mode mode;
    uint64_t (*run)(FloatStatus*);
    uint64_t result;
    unsigned flags;
};

// The expression must call its status s. The lambda captures nothing, which is what lets it
// convert to the plain function pointer in Case.
#define RUN(...) [](FloatStatus* s) { return static_cast<uint64_t>(__VA_ARGS__); }

/// Runs each case from clear flags, and again with inexact set so that the host paths are tried.
void run_cases(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        for (const unsigned preset : {0u, unsigned{float_flag_inexact}}) {
            FloatStatus status{};
            status.exception_flags = preset;
            // Each case turns on at most one option, over a status that is otherwise clear.
            status.use_default_nan = c.mode == DEFAULT_NANS;
            status.flush_denormal_inputs = c.mode == FLUSH_INPUTS;
            status.flush_outputs_to_zero = c.mode == FLUSH_OUTPUTS;
            status.rebias_on_overflow = status.rebias_on_underflow = c.mode == REBIAS;
            EXPECT_EQ(c.run(&status), c.result) << "case " << &c - cases.begin();
            // Flags are compared whole, without the mask used against MPFR, so the bits that name
            // a cause count too. The number printed is the position in the list, from zero.
            EXPECT_EQ(status.exception_flags, c.flags | preset) << "case " << &c - cases.begin();
        }
    }
}

TEST(SoftFloat, NansFollowArmRules) {
    constexpr unsigned INF_TIMES_ZERO = float_flag_invalid | float_flag_invalid_inf_mul_zero;
    // A signaling NaN beats a quiet one, whatever its position; otherwise the first operand wins,
    // or the addend in a fused operation. Infinity times zero replaces a quiet addend with the
    // default NaN but yields to a signaling one. Widening moves the payload up 29 bits, so 3
    // becomes 0x60000000; narrowing drops a payload of 1, leaving only the quiet bit, which equals
    // the default NaN.
    run_cases({
        {PLAIN, RUN(float_sum(QNAN_A, QNAN_B, s)), QNAN_A, 0},
        {PLAIN, RUN(float_difference(ONE, QNAN_B, s)), QNAN_B, 0},
        {PLAIN, RUN(float_product(QNAN_A, SNAN, s)), SNAN_QUIETENED, SNAN_FLAGS},
        {DEFAULT_NANS, RUN(float_quotient(SNAN, ONE, s)), DEFAULT_NAN, SNAN_FLAGS},
        {PLAIN, RUN(float_difference(INF, INF, s)), DEFAULT_NAN, 0x0081},
        {PLAIN, RUN(float_quotient(INF, INF, s)), DEFAULT_NAN, 0x0201},
        {PLAIN, RUN(float_quotient(ZERO, ZERO, s)), DEFAULT_NAN, 0x0401},
        {PLAIN, RUN(float_square_root(single(-1), s)), DEFAULT_NAN, 0x0801},
        {PLAIN, RUN(float_fused_multiply_add(QNAN_A, ONE, QNAN_B, 7, s)), QNAN_B, 0},
        {PLAIN, RUN(float_fused_multiply_add(ONE, SNAN, QNAN_B, 0, s)), SNAN_QUIETENED, SNAN_FLAGS},
        {PLAIN, RUN(float_fused_multiply_add(INF, ZERO, QNAN_B, 0, s)), DEFAULT_NAN, INF_TIMES_ZERO},
        {PLAIN, RUN(float_fused_multiply_add(INF, ZERO, SNAN, 0, s)), SNAN_QUIETENED, SNAN_FLAGS},
        {PLAIN, RUN(float_fused_multiply_add(INF, ONE, INF, 5, s)), DEFAULT_NAN, 0x0081},
        {PLAIN, RUN(float_compare_nonsignaling(QNAN_A, ONE, s)), float_relation_unordered, 0},
        {PLAIN, RUN(float_compare_signaling(QNAN_A, ONE, s)), float_relation_unordered, float_flag_invalid},
        {PLAIN, RUN(float_maximum(ONE, QNAN_A, s)), QNAN_A, 0},
        {PLAIN, RUN(float_maximum_number(QNAN_A, ONE, s)), ONE, 0},
        {PLAIN, RUN(float_minimum_number(SNAN, ONE, s)), SNAN_QUIETENED, SNAN_FLAGS},
        {PLAIN, RUN(float_minmax(SNAN, ONE, float_minmax_number_2019, s)), ONE, float_flag_invalid},
        {PLAIN, RUN(float_convert<float64>(SNAN, s)), 0xfff8000060000000, SNAN_FLAGS},
        {PLAIN, RUN(float_convert<float32>(float64{0x7ff0000000000001}, s)), DEFAULT_NAN, SNAN_FLAGS},
        {PLAIN, RUN(float_to_int_truncating<int32_t>(QNAN_B, s)), INT32_MAX, float_flag_invalid},
    });
}

// A flushed input becomes a zero of its own sign, so the root of a negative subnormal is minus
// zero and not invalid. Rebiasing moves the exponent by 192: 2^200 comes back as 2^8 and 2^-200 as
// 2^-8. The halved fused case works out as (3 - 1) / 2 = 1. The magnitude cases pick the larger
// magnitude, and on a tie the larger value, so 3 wins over -3.
TEST(SoftFloat, ModesAndOptions) {
    run_cases({
        {FLUSH_INPUTS, RUN(float_sum(ONE, DENORMAL, s)), ONE, float_flag_input_denormal},
        {FLUSH_INPUTS, RUN(float_compare_signaling(DENORMAL, ZERO, s)), 0, float_flag_input_denormal},
        {FLUSH_INPUTS, RUN(float_square_root(float_negate(DENORMAL), s)), MINUS_ZERO, float_flag_input_denormal},
        {FLUSH_INPUTS, RUN(float_to_int_truncating<int32_t>(DENORMAL, s)), 0, float_flag_input_denormal},
        // Rounding would reach the smallest normal, but flushing comes first.
        {FLUSH_OUTPUTS, RUN(float_product(MIN_NORMAL, ONE - 1, s)), ZERO, float_flag_output_denormal},
        {FLUSH_OUTPUTS, RUN(float_maximum(DENORMAL, ZERO, s)), ZERO, float_flag_output_denormal},
        {REBIAS, RUN(float_product(single(0x1p100), single(0x1p100), s)), single(0x1p8), float_flag_overflow},
        {REBIAS, RUN(float_product(single(0x1p-100), single(0x1p-100), s)), single(0x1p-8), float_flag_underflow},
        {PLAIN, RUN(float_fused_multiply_add(ZERO, ONE, ZERO, float_muladd_negate_result, s)), MINUS_ZERO, 0},
        {PLAIN, RUN(float_fused_multiply_add(ONE, ONE, single(3), 2 | float_muladd_halve_result, s)), ONE, 0},
        {PLAIN, RUN(float_minmax(single(-5), single(3), float_minmax_magnitude, s)), single(-5), 0},
        {PLAIN, RUN(float_minmax(single(-3), single(3), float_minmax_magnitude, s)), single(3), 0},
        {PLAIN, RUN(float_scale_pow2(ONE, INT32_MAX, s)), INF, float_flag_overflow | float_flag_inexact},
        {PLAIN, RUN(float32_exp2(single(10), s)), single(1024), float_flag_inexact},
        {PLAIN, RUN(float32_exp2(single(-1e30), s)), ZERO, float_flag_underflow | float_flag_inexact},
    });
}

// With false, the top exponent holds ordinary numbers, so 0x7c00 is 65536 and 0x7fff is 131008,
// the largest. 65520 is a tie between 65504 and 65536 and goes to the even one. 131050 would round
// to 131072, so it saturates with invalid alone, as infinity does. A NaN has no encoding and
// becomes a zero with its sign.
TEST(SoftFloat, AlternativeHalfPrecision) {
    run_cases({
        {PLAIN, RUN(float_to_half(single(65520), false, s)), 0x7c00, float_flag_inexact},
        {PLAIN, RUN(float_to_half(single(131050), false, s)), 0x7fff, float_flag_invalid},
        {PLAIN, RUN(float_to_half(INF, false, s)), 0x7fff, float_flag_invalid},
        {PLAIN, RUN(float_to_half(SNAN, false, s)), 0x8000, SNAN_FLAGS},
        {PLAIN, RUN(float_from_half<float32>(0x7c00, false, s)), single(65536), 0},
        {PLAIN, RUN(float_from_half<float32>(0x7d00, true, s)), 0x7fe00000, SNAN_FLAGS},
    });
}

TEST(SoftFloat, ExtendedFormat) {
    constexpr uint64_t INTEGER_BIT = uint64_t{1} << 63;
    // The first has a non-zero exponent without the integer bit, which makes it an invalid
    // encoding. The second has the integer bit with exponent 0, and is valid.
    constexpr floatx80 UNNORMAL{INTEGER_BIT >> 1, 0x3fff}, PSEUDO_DENORMAL{INTEGER_BIT, 0}, X_ONE{INTEGER_BIT, 0x3fff};
    FloatStatus s{};

    // Exponents 0 and 1 share one scale, so both encodings stand for the same number.
    EXPECT_EQ(float_compare_signaling(PSEUDO_DENORMAL, floatx80{INTEGER_BIT, 1}, &s), float_relation_equal);
    uint64_t quotient;
    const floatx80 seven = float_from_int<floatx80>(7, &s), two = float_from_int<floatx80>(2, &s);
    // The modulus truncates the quotient: 7 = 3 * 2 + 1. A remainder to nearest would round 3.5 to
    // 4 and give -1.
    EXPECT_EQ(floatx80_remainder_or_modulus(seven, two, true, &quotient, &s), X_ONE);
    EXPECT_EQ(quotient, 3u);
    // The significand is 128 bits in two halves, here just the lowest bit. Bringing it to the top
    // takes 127 shifts, which bring the exponent down to 0x3fff.
    EXPECT_EQ(floatx80_normalize_round_and_pack(floatx80_precision_64, false, 0x3fff + 127, 0, 1, &s), X_ONE);
    // Flags accumulate in s, so this must come before the invalid operands below.
    EXPECT_EQ(s.exception_flags, 0);

    EXPECT_EQ(float_sum(X_ONE, UNNORMAL, &s), floatx80_default_nan_value);
    EXPECT_EQ(float_compare_nonsignaling(UNNORMAL, X_ONE, &s), float_relation_unordered);
    EXPECT_EQ(float_convert<float32>(UNNORMAL, &s), DEFAULT_NAN);
    EXPECT_EQ(floatx80_propagate_nan(floatx80_default_nan_value, {INTEGER_BIT | 1, 0x7fff}, &s),
              (floatx80{0xc000000000000001, 0x7fff}));
    // One check for the four calls above: together they raise invalid and no other flag.
    EXPECT_EQ(s.exception_flags, float_flag_invalid);

    s = {};
    // At 53 bits the low 11 are dropped, so 0x400 is exactly half a unit and the tie goes to the
    // even value.
    EXPECT_EQ(floatx80_round_and_pack(floatx80_precision_53, false, 0x3fff, INTEGER_BIT | 0x400, 0, &s), X_ONE);
    s.x80_rounding_precision = floatx80_precision_24;
    // Here the precision comes from the status. At 24 bits a unit is 2^40, and the extra 2^33 is
    // below half of it.
    EXPECT_EQ(floatx80_round_to_precision({INTEGER_BIT | INTEGER_BIT >> 30, 0x3fff}, &s), X_ONE);
    EXPECT_EQ(s.exception_flags, float_flag_inexact);
}

}  // namespace
}  // namespace zova
