// Soft-float against GNU MPFR and the host's own unit: values and flags, in every format and rounding mode.

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>

#define MPFR_USE_INTMAX_T
#include <mpfr.h>

#include "jit/fpu/floatx80.h"
#include "jit/fpu/softfloat.h"

namespace zova {
namespace {

using Uint128 = unsigned __int128;

// The soft-float also raises flags that name a cause, such as float_flag_invalid_snan_input. MPFR
// and the host have no counterpart for those, so comparisons mask them out and keep these five.
constexpr unsigned IEEE_FLAGS =
    float_flag_invalid | float_flag_divide_by_zero | float_flag_overflow | float_flag_underflow | float_flag_inexact;
constexpr int ROUNDS = 1500;

/// An MPFR number with room to tell any result from the rounding boundaries next to it.
class Real {
public:
    // The widest significand here has 113 bits, so an exact product takes at most 226 and fits.
    // What does not fit, such as a quotient, relies on the odd step in expect. The value is a NaN
    // until it is set.
    Real() { mpfr_init2(value_, 300); }
    // Both sides have the same precision, so the copy is exact. Delegating gives it limbs of its
    // own for the destructor to clear.
    Real(const Real& other) : Real() { mpfr_set(value_, other.value_, MPFR_RNDN); }
    ~Real() { mpfr_clear(value_); }

    // Not const, so a const Real has to be copied before MPFR can take it, which is why text
    // receives its argument by value.
    operator mpfr_ptr() { return value_; }
    // Some MPFR calls are macros that reach into the struct with ->, and a Real passed to them
    // needs this.
    mpfr_ptr operator->() { return value_; }

private:
    mpfr_t value_;
};

template <class F>
constexpr FloatFormatInfo layout = FloatTraits<F>::format;
// floatx80 stores its integer bit, so the 63 counts only the bits below it. encode adds that bit
// and decode drops it, which lets to_real and random_value treat this format like the others.
template <>
constexpr FloatFormatInfo layout<floatx80>{15, 63};

/// What results are rounded to.
template <class F>
constexpr FloatFormatInfo precision = layout<F>;
// Values are stored as float64 but rounded to the precision and exponent range of float32, so
// check takes its format from here while operands are built from layout.
template <>
constexpr FloatFormatInfo precision<float64r32> = layout<float32>;

// The exponent is biased, as stored: 0 marks zeros and subnormals, the maximum marks infinities
// and NaNs. The fraction leaves out the integer bit, even for floatx80.
struct Fields {
    bool sign;
    int exponent;
    Uint128 fraction;
};

template <class F>
F encode(Fields f) {
    if constexpr (std::same_as<F, floatx80>) {
        // The integer bit follows from the exponent, so 1.0 becomes 0x8000000000000000 with
        // 0x3fff. With a fraction below 2^63 this yields no unnormals or pseudo-denormals; the
        // special value tests write those out by hand.
        return {static_cast<uint64_t>(f.fraction) | uint64_t{f.exponent != 0} << 63,
                static_cast<uint16_t>(f.sign << 15 | f.exponent)};
    } else {
        return float_pack_raw<F>(f.sign, f.exponent, f.fraction);
    }
}

Fields decode(floatx80 a) { return {a.sign_exponent >> 15 != 0, a.sign_exponent & 0x7fff, a.significand << 1 >> 1}; }

template <InterchangeFloat F>
Fields decode(F a) {
    return {float_is_negative(a), float_exponent(a), float_fraction(a)};
}

template <class F>
Real to_real(F a) {
    constexpr FloatFormatInfo format = layout<F>;
    const Fields f = decode(a);
    Real r;
    if (f.exponent == format.exponent_max()) {
        f.fraction ? mpfr_set_nan(r) : mpfr_set_inf(r, 1);
    } else {
        // Only a non-zero exponent implies an integer bit above the fraction.
        const Uint128 significand = f.fraction | Uint128{f.exponent != 0} << format.fraction_width;
        // MPFR takes 64 bits at a time, so the high half goes in first, scaled by 2^64, and the
        // low half is added. Both steps are exact in 300 bits.
        mpfr_set_uj_2exp(r, significand >> 64, 64, MPFR_RNDN);
        mpfr_add_ui(r, r, static_cast<uint64_t>(significand), MPFR_RNDN);
        // Subnormals share the scale of exponent 1, hence the max. In float32, 1.0 is 2^23 scaled
        // by 127 - 127 - 23 = -23, and the smallest subnormal is 1 scaled by 1 - 127 - 23 = -149.
        mpfr_mul_2si(r, r, std::max(f.exponent, 1) - format.exponent_bias() - format.fraction_width, MPFR_RNDN);
    }
    // Done last because the branches above build a positive value, and a zero or an infinity needs
    // its sign too.
    mpfr_setsign(r, r, f.sign, MPFR_RNDN);
    return r;
}

// Without a precision, %Ra prints the exact value, and 300 bits take about 75 hexadecimal digits,
// which fit the buffer. Minus zero shows its sign, so comparing texts tells it from plus zero.
std::string text(Real r) {
    char buffer[128];
    mpfr_snprintf(buffer, sizeof(buffer), "%Ra", static_cast<mpfr_ptr>(r));
    return buffer;
}

/// Any value but a NaN, with exponents and bit patterns that favour boundaries, ties and cancellation.
template <class F>
F random_value(std::mt19937_64& rng) {
    constexpr FloatFormatInfo format = layout<F>;
    constexpr int max = format.exponent_max();
    constexpr int bias = format.exponent_bias();
    const int small = rng() % 3;
    // Staying below the bias keeps bias + places and bias - places finite and normal: float16
    // allows up to 14, so exponents 1 to 29. In wider formats the gap can exceed the fraction
    // width by up to 15, enough to shift one addend wholly below the other.
    const int places = rng() % std::min(bias, format.fraction_width + 16);
    // In turn: zeros, subnormals and the smallest normals; infinity and the largest finite values;
    // values near one; chosen distances from one; values whose products land around the underflow
    // threshold; and any finite exponent. For float32, bias / 2 gives 2^-64 to 2^-62, with
    // products from about 2^-128 to 2^-124, on both sides of 2^-126.
    const int exponents[] = {small,         max - small,   bias - small,     bias + small,
                             bias + places, bias - places, bias / 2 + small, static_cast<int>(rng() % max)};
    const int exponent = exponents[rng() % std::size(exponents)];

    const Uint128 noise = Uint128{rng()} << 64 | rng();
    const Uint128 bit = Uint128{1} << rng() % format.fraction_width;
    // With bit = 8, bit - 1 sets the three bits below it, -bit sets bit 3 and all above, and noise
    // & -bit is noise ending in three zeros. Long runs of ones provoke carries, and trailing zeros
    // provoke ties and exact results.
    const Uint128 fractions[] = {0, ~Uint128{0}, bit, bit - 1, -bit, noise & -bit, noise, noise};
    const Uint128 mask = (Uint128{1} << format.fraction_width) - 1;
    // At the maximum exponent a zero fraction means infinity. Anything else would be a NaN, which
    // expect would take for an invalid operation and mpfr_cmp cannot order.
    const Uint128 fraction = exponent == max ? 0 : fractions[rng() % std::size(fractions)] & mask;
    return encode<F>({rng() % 2 != 0, exponent, fraction});
}

/// Rounds to a multiple of 2^place. True if that changed the value.
bool round_to_place(Real& x, long place, FloatRoundMode mode) {
    // Indexed by FloatRoundMode, so the order must match that enum. The two round-to-odd modes
    // start from truncation and are finished below.
    constexpr mpfr_rnd_t directions[] = {MPFR_RNDN, MPFR_RNDD, MPFR_RNDU, MPFR_RNDZ, MPFR_RNDNA, MPFR_RNDZ, MPFR_RNDZ};
    // Scaling by a power of two is exact and turns the wanted place into the units, where
    // mpfr_rint works.
    mpfr_mul_2si(x, x, -place, MPFR_RNDN);
    const bool inexact = mpfr_rint(x, x, directions[mode]) != 0;
    // An inexact value that was cut to an even integer moves one away from zero: 4.3 becomes 4 and
    // then 5, while 5.3 stays 5. The sign bit is used because -0.3 is cut to minus zero and must
    // still become -1.
    if (inexact && mode >= float_round_to_odd) {
        Real half;
        mpfr_div_2ui(half, x, 1, MPFR_RNDN);
        if (mpfr_integer_p(half)) {
            mpfr_add_si(x, x, mpfr_signbit(x) ? -1 : 1, MPFR_RNDN);
        }
    }
    mpfr_mul_2si(x, x, place, MPFR_RNDN);
    return inexact;
}

/// Rounds as IEEE 754 defines it, and returns the flags.
unsigned round_to_format(Real& x, const FloatFormatInfo& format, const FloatStatus& status) {
    // Zeros, infinities and NaNs are exact as they stand, and have no exponent for the steps below
    // to read.
    if (!mpfr_regular_p(x)) {
        return 0;
    }
    const FloatRoundMode mode = status.rounding_mode;
    // MPFR keeps significands in [1/2, 1) where IEEE 754 uses [1, 2), so its exponent is one
    // higher: 1.0 has 1 there and 0 here.
    const long exponent = mpfr_get_exp(x) - 1;
    const long min_exponent = 1 - format.exponent_bias();

    // Rounded first as if exponents had no limits, since both overflow and tininess after rounding
    // are defined on that value. A carry can raise the exponent: in float32, 2^128 - 2^103 is a
    // tie that goes to 2^128 and so overflows.
    Real unbounded = x;
    round_to_place(unbounded, exponent - format.fraction_width, mode);
    const long rounded_exponent = mpfr_get_exp(unbounded) - 1;
    if (rounded_exponent > format.exponent_bias()) {
        const bool negative = mpfr_signbit(x);
        // Modes that round this sign towards zero stop at the largest finite value.
        // float_round_to_odd_overflow_inf differs from float_round_to_odd here, by going on to
        // infinity.
        if (mode == float_round_to_zero || mode == float_round_to_odd ||
            mode == (negative ? float_round_toward_positive : float_round_toward_negative)) {
            // Builds the largest finite value: start at the first power of two out of range, step
            // one MPFR unit towards zero, and cut to the format. For float32 that is 2^128, then
            // 2^128 - 2^104.
            mpfr_set_si_2exp(x, negative ? -1 : 1, format.exponent_bias() + 1, MPFR_RNDN);
            negative ? mpfr_nextabove(x) : mpfr_nextbelow(x);
            round_to_place(x, format.exponent_bias() - format.fraction_width, float_round_to_zero);
        } else {
            mpfr_set_inf(x, negative ? -1 : 1);
        }
        return float_flag_overflow | float_flag_inexact;
    }

    // The two rules part just below the smallest normal. In float32, 2^-126 - 2^-160 has exponent
    // -127 but rounds to 2^-126 in nearest mode, so it is tiny before rounding and not after.
    const bool tiny = (status.tiny_before_rounding ? exponent : rounded_exponent) < min_exponent;
    // Starts again from the unrounded x, because rounding the already rounded value could give a
    // different result. Below the normal range the place stays fixed, at 2^-149 for float32, so
    // subnormals keep fewer bits.
    const bool inexact = round_to_place(x, std::max(exponent, min_exponent) - format.fraction_width, mode);
    // An exact subnormal raises nothing; underflow needs a loss of accuracy as well.
    return inexact ? float_flag_inexact | (tiny ? float_flag_underflow : 0) : 0;
}

/// Sets its first argument to the result, rounded in the given direction, and returns MPFR's ternary value.
using Reference = std::function<int(mpfr_ptr, mpfr_rnd_t)>;

/// The expected value and flags of an operation.
std::pair<Real, unsigned> expect(const Reference& reference, const FloatFormatInfo& format, const FloatStatus& status) {
    Real x;
    mpfr_clear_flags();
    // The direction only matters for the sign of a zero. An inexact value is made odd, to keep it off every tie.
    const int error = reference(x, status.rounding_mode == float_round_toward_negative ? MPFR_RNDD : MPFR_RNDN);
    // A negative ternary value means x lies below the true result, a positive one above. If the
    // last of the 300 bits is already set, x is odd and stays; otherwise one step towards the true
    // result sets it.
    if (error != 0 && mpfr_min_prec(x) < mpfr_get_prec(x)) {
        error < 0 ? mpfr_nextabove(x) : mpfr_nextbelow(x);
    }
    // Operands hold no NaN, so a NaN here can only come from an invalid operation. The
    // divide-by-zero flag is global and sticky in MPFR, which is why it was cleared before the
    // reference ran.
    const unsigned flags = (mpfr_nan_p(x) ? float_flag_invalid : 0) | (mpfr_divby0_p() ? float_flag_divide_by_zero : 0);
    const unsigned rounding_flags = round_to_format(x, format, status);
    return {x, flags | rounding_flags};
}

/// Checks an operation in every mode, from clear flags and with inexact set, which enables the host paths.
template <class F>
void check(const char* name, const std::function<F(FloatStatus*)>& operation, const Reference& reference,
           std::initializer_list<Real> operands) {
    // After a failure this loop no longer starts, so later calls in the same test do nothing and
    // the first failing operands stand out.
    for (int mode = 0; mode <= float_round_to_odd_overflow_inf && !testing::Test::HasFailure(); mode++) {
        FloatStatus initial{};
        initial.rounding_mode = static_cast<FloatRoundMode>(mode);
        // Reference and soft-float read the same setting, so either tininess rule can be drawn.
        initial.tiny_before_rounding = std::rand() % 2;
        auto [expected, flags] = expect(reference, precision<F>, initial);

        for (const unsigned preset : {0u, unsigned{float_flag_inexact}}) {
            FloatStatus status = initial;
            status.exception_flags = preset;
            Real actual = to_real(operation(&status));
            // Any NaN matches any other, as MPFR has no payloads. The sign is compared apart
            // because mpfr_equal_p holds minus zero equal to plus zero.
            const bool same = mpfr_nan_p(expected)
                                  ? mpfr_nan_p(actual)
                                  : mpfr_equal_p(actual, expected) && mpfr_signbit(actual) == mpfr_signbit(expected);
            if (!same || (status.exception_flags & IEEE_FLAGS) != (flags | preset)) {
                std::string shown;
                for (const Real& operand : operands) {
                    shown += " " + text(operand);
                }
                ADD_FAILURE() << name << shown << " in mode " << mode << ": " << text(actual) << " flags "
                              << status.exception_flags << ", expected " << text(expected) << " flags " << flags;
            }
        }
    }
}

template <class F>
class Arithmetic : public testing::Test {};
using ArithmeticFormats = testing::Types<float16, bfloat16, float32, float64, float64r32, float128, floatx80>;
TYPED_TEST_SUITE(Arithmetic, ArithmeticFormats);

TYPED_TEST(Arithmetic, MatchesMpfr) {
    using F = TypeParam;
    // Default construction uses a fixed seed, so the operands are the same on every run.
    std::mt19937_64 rng;
    for (int i = 0; i < ROUNDS; i++) {
        const F a = random_value<F>(rng), b = random_value<F>(rng);
        FloatStatus scratch{};
        // An addend that nearly cancels the product exposes its low half.
        F c = rng() % 4 ? random_value<F>(rng) : float_product(a, b, &scratch);
        // Infinity times zero would make c a NaN, which the reference cannot handle, so a takes
        // its place. If c was random, scratch is still clear and c stays.
        c = scratch.exception_flags & float_flag_invalid ? a : c;
        Real x = to_real(a), y = to_real(b), z = to_real(c);
        // From -200 to 199, enough to carry the narrow formats past both ends of their range.
        const int n = static_cast<int>(rng() % 400) - 200;

        // clang-format off
        check<F>("sum", [&](auto s) { return float_sum(a, b, s); },
                 [&](auto r, auto d) { return mpfr_add(r, x, y, d); }, {x, y});
        check<F>("difference", [&](auto s) { return float_difference(a, b, s); },
                 [&](auto r, auto d) { return mpfr_sub(r, x, y, d); }, {x, y});
        check<F>("product", [&](auto s) { return float_product(a, b, s); },
                 [&](auto r, auto d) { return mpfr_mul(r, x, y, d); }, {x, y});
        check<F>("quotient", [&](auto s) { return float_quotient(a, b, s); },
                 [&](auto r, auto d) { return mpfr_div(r, x, y, d); }, {x, y});
        check<F>("root", [&](auto s) { return float_square_root(a, s); },
                 [&](auto r, auto d) { return mpfr_sqrt(r, x, d); }, {x});
        check<F>("muladd", [&](auto s) { return float_fused_multiply_add(a, b, c, 0, s); },
                 [&](auto r, auto d) { return mpfr_fma(r, x, y, z, d); }, {x, y, z});
        check<F>("mulsub", [&](auto s) { return float_fused_multiply_add(a, b, c, float_muladd_negate_addend, s); },
                 [&](auto r, auto d) { return mpfr_fms(r, x, y, z, d); }, {x, y, z});
        check<F>("scale", [&](auto s) { return float_scale_pow2(a, n, s); },
                 [&](auto r, auto d) { return mpfr_mul_2si(r, x, n, d); }, {x});
        if (i % 8 == 0) {
            check<F>("remainder", [&](auto s) { return float_remainder(a, b, s); },
                     [&](auto r, auto d) { return mpfr_remainder(r, x, y, d); }, {x, y});
        }
        // When the operands are zeros of opposite sign, MPFR takes minus zero as the smaller, and
        // the sign comparison in check holds the soft-float to the same order.
        if constexpr (InterchangeFloat<F>) {
            check<F>("minimum", [&](auto s) { return float_minimum(a, b, s); },
                     [&](auto r, auto d) { return mpfr_min(r, x, y, d); }, {x, y});
            check<F>("maximum", [&](auto s) { return float_maximum(a, b, s); },
                     [&](auto r, auto d) { return mpfr_max(r, x, y, d); }, {x, y});
        }
        // clang-format on
        const int order = mpfr_cmp(x, y);
        // mpfr_cmp promises only a sign, so it is reduced to -1, 0 or 1, the values the comparison
        // has to return.
        ASSERT_EQ(float_compare_signaling(a, b, &scratch), (order > 0) - (order < 0));
    }
}

template <class To, class From>
void check_conversion(From a) {
    Real x = to_real(a);
    // mpfr_set is exact here, so all rounding to the target happens in round_to_format.
    check<To>(
        "convert", [&](auto s) { return float_convert<To>(a, s); }, [&](auto r, auto d) { return mpfr_set(r, x, d); },
        {x});
}

template <class A, class... Others>
void check_conversions_of(std::mt19937_64& rng) {
    (check_conversion<Others>(random_value<A>(rng)), ...);
    (check_conversion<A>(random_value<Others>(rng)), ...);
}

// Each listed pair is tried in both directions, so it appears once: 5, 4 and 1 pairs make 20
// conversions a round.
TEST(SoftFloat, ConversionsBetweenFormatsMatchMpfr) {
    std::mt19937_64 rng;
    for (int i = 0; i < ROUNDS; i++) {
        check_conversions_of<float32, float16, bfloat16, float64, float128, floatx80>(rng);
        check_conversions_of<float64, float16, bfloat16, float128, floatx80>(rng);
        check_conversions_of<float128, floatx80>(rng);
    }
}

template <class I>
Real integer_to_real(I value) {
    Real r;
    if constexpr (sizeof(I) > 8) {
        // The high half carries the sign and the low half is added as unsigned: -1 splits into -1
        // and 2^64 - 1, giving -2^64 + 2^64 - 1 = -1.
        mpfr_mul_2ui(r, integer_to_real<std::conditional_t<(I(-1) < 0), int64_t, uint64_t>>(value >> 64), 64,
                     MPFR_RNDN);
        mpfr_add_ui(r, r, static_cast<uint64_t>(value), MPFR_RNDN);
    } else {
        std::is_signed_v<I> ? mpfr_set_sj(r, value, MPFR_RNDN) : mpfr_set_uj(r, value, MPFR_RNDN);
    }
    return r;
}

template <class F, class I>
void check_integer_conversions(std::mt19937_64& rng) {
    const int scale = rng() % 2 ? 0 : static_cast<int>(rng() % 129) - 64;
    // The shift comes after the cast, so magnitudes of all widths turn up, and negative values
    // stay negative.
    const I value = static_cast<I>(Uint128{rng()} << 64 | rng()) >> rng() % (sizeof(I) * 8);
    Real n = integer_to_real(value);
    check<F>(
        "from integer", [&](auto s) { return float_from_int_scaled<F>(value, scale, s); },
        [&](auto r, auto d) { return mpfr_mul_2si(r, n, scale, d); }, {n});

    const F a = random_value<F>(rng);
    // The remainder leaves out the last mode, which differs from float_round_to_odd only on
    // overflow to infinity.
    const auto mode = static_cast<FloatRoundMode>(rng() % float_round_to_odd_overflow_inf);
    Real x = to_real(a);
    mpfr_mul_2si(x, x, scale, MPFR_RNDN);
    unsigned flags = round_to_place(x, 0, mode) ? float_flag_inexact : 0;
    Real min = integer_to_real(std::numeric_limits<I>::min()), max = integer_to_real(std::numeric_limits<I>::max());
    // The range is tested after rounding: for int16_t in nearest mode, 32767.4 becomes 32767 and
    // is merely inexact, while 32767.5 becomes 32768 and is out of range. Infinities end up here
    // too.
    if (mpfr_less_p(x, min) || mpfr_greater_p(x, max)) {
        mpfr_set(x, mpfr_less_p(x, min) ? min : max, MPFR_RNDN);
        // Replaces the flags instead of adding to them, as an out-of-range conversion must not
        // report inexact as well.
        flags = float_flag_invalid | float_flag_invalid_to_integer;
    }

    FloatStatus status{};
    Real actual = integer_to_real(float_to_int_scaled<I>(a, mode, scale, &status));
    ASSERT_TRUE(mpfr_equal_p(actual, x) && status.exception_flags == flags)
        << text(to_real(a)) << " scale " << scale << " mode " << int{mode} << ": " << text(actual);
}

template <class F>
class Integers : public testing::Test {};
using IntegerFormats = testing::Types<float16, bfloat16, float32, float64, float128, floatx80>;
TYPED_TEST_SUITE(Integers, IntegerFormats);

TYPED_TEST(Integers, MatchMpfr) {
    using F = TypeParam;
    std::mt19937_64 rng;
    // An ASSERT in the helper returns only from the helper, so the loop has to look for the
    // failure itself.
    for (int i = 0; i < ROUNDS && !testing::Test::HasFailure(); i++) {
        check_integer_conversions<F, int16_t>(rng);
        check_integer_conversions<F, int32_t>(rng);
        check_integer_conversions<F, uint32_t>(rng);
        check_integer_conversions<F, int64_t>(rng);
        check_integer_conversions<F, uint64_t>(rng);
        if constexpr (std::same_as<F, float128>) {
            check_integer_conversions<F, __int128>(rng);
            check_integer_conversions<F, Uint128>(rng);
        }

        const F a = random_value<F>(rng);
        FloatStatus status{};
        status.rounding_mode = static_cast<FloatRoundMode>(i % float_round_to_odd_overflow_inf);
        Real x = to_real(a);
        const bool inexact = round_to_place(x, 0, status.rounding_mode);
        // Comparing texts also checks the sign of a zero: -0.3 rounded towards zero must give
        // minus zero.
        ASSERT_EQ(text(to_real(float_round_to_integral(a, &status))), text(x));
        ASSERT_EQ(status.exception_flags, inexact ? float_flag_inexact : 0);
    }
}

TEST(SoftFloat, LogarithmAndExponentialMatchMpfr) {
    std::mt19937_64 rng;
    for (int i = 0; i < ROUNDS / 4; i++) {
        const float32 a = random_value<float32>(rng);
        const float64 b = random_value<float64>(rng);
        Real x = to_real(a), y = to_real(b);
        const auto log2_of = [](Real& v) { return [&](auto r, auto d) { return mpfr_log2(r, v, d); }; };
        // clang-format off
        check<float32>("log2", [&](auto s) { return float32_log2(a, s); }, log2_of(x), {x});
        check<float64>("log2", [&](auto s) { return float64_log2(b, s); }, log2_of(y), {y});
        // clang-format on

        FloatStatus status{};
        // The range passes both ends of float32: results overflow from 2^128 up, and vanish well
        // below the smallest subnormal, 2^-149.
        const float32 power = from_host(std::uniform_real_distribution<float>(-160, 140)(rng));
        Real p = to_real(power);
        auto [expected, flags] = expect([&](auto r, auto d) { return mpfr_exp2(r, p, d); }, layout<float32>, status);
        ASSERT_EQ(text(to_real(float32_exp2(power, &status))), text(expected)) << text(p);
        // The soft-float is expected to report inexact even for a power that is exact, so the flag
        // is added to whatever the reference gives.
        ASSERT_EQ(status.exception_flags, flags | float_flag_inexact);
    }
}

unsigned host_flags() {
    const int raised = std::fetestexcept(FE_ALL_EXCEPT);
    return (raised & FE_INVALID ? float_flag_invalid : 0) | (raised & FE_DIVBYZERO ? float_flag_divide_by_zero : 0) |
           (raised & FE_OVERFLOW ? float_flag_overflow : 0) | (raised & FE_UNDERFLOW ? float_flag_underflow : 0) |
           (raised & FE_INEXACT ? float_flag_inexact : 0);
}

template <class F, class Host>
void check_against_host() {
    // The first four FloatRoundMode values in order, matching the start of the table in
    // round_to_place.
    constexpr int host_modes[] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};
    // An x87 value fills 10 bytes of a larger long double. The rest is padding, which must not
    // take part in the comparison.
    constexpr size_t size = std::same_as<F, floatx80> ? 10 : sizeof(F);
    std::mt19937_64 rng;

    for (int i = 0; i < 100 * ROUNDS; i++) {
        const F a = random_value<F>(rng), b = random_value<F>(rng), c = random_value<F>(rng);
        Host in[3] = {};
        std::memcpy(&in[0], &a, size);
        std::memcpy(&in[1], &b, size);
        std::memcpy(&in[2], &c, size);
        const volatile Host x = in[0], y = in[1], z = in[2];  // Keeps the arithmetic between the mode changes.
        const int operation = i % 5;
        FloatStatus status{};
        // Five operations and four modes share no factor, so 20 successive rounds cover every
        // combination.
        status.rounding_mode = static_cast<FloatRoundMode>(i % 4);

        std::fesetround(host_modes[status.rounding_mode]);
        std::feclearexcept(FE_ALL_EXCEPT);
        // clang-format off
        const volatile Host result = operation == 0 ? x - y
                                   : operation == 1 ? x * y
                                   : operation == 2 ? x / y
                                   : operation == 3 ? std::sqrt(x) : std::fma(x, y, z);
        const unsigned flags = host_flags();
        // Restored before the soft-float runs, because its host paths would otherwise compute in
        // the mode under test.
        std::fesetround(FE_TONEAREST);
        const F actual = operation == 0 ? float_difference(a, b, &status)
                       : operation == 1 ? float_product(a, b, &status)
                       : operation == 2 ? float_quotient(a, b, &status)
                       : operation == 3 ? float_square_root(a, &status) : float_fused_multiply_add(a, b, c, 0, &status);
        // clang-format on

        const Host expected = result;
        ASSERT_EQ(status.exception_flags & IEEE_FLAGS, flags) << "round " << i;
        // NaN patterns differ between hosts, so only the flags are compared for them. Other
        // results must match bit for bit, including the sign of a zero.
        ASSERT_TRUE(std::isnan(expected) || std::memcmp(&expected, &actual, size) == 0) << "round " << i;
    }
}

TEST(SoftFloat, MatchesTheHostUnit) {
    check_against_host<float32, float>();
    check_against_host<float64, double>();
    check_against_host<floatx80, long double>();
}

}  // namespace
}  // namespace zova
