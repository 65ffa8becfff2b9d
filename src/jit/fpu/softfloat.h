// IEEE 754 arithmetic, bit-exact and with ARM's rules for NaNs, over every format of float_status.h.
//
// Each operation is one template: `float_sum(a, b, status)` adds two values of whatever format their
// type tells. No operand is an error; all that happens is reported in the status flags. Singles and
// doubles are computed inline by the host whenever that cannot be told from the software result.

#pragma once

#include "jit/fpu/formats.h"
#include "jit/fpu/host_float.h"

namespace zova {

enum FloatRelation : int {
    float_relation_less = -1,
    float_relation_equal = 0,
    float_relation_greater = 1,
    float_relation_unordered = 2,
};

/// Options of the fused multiply-add. None of them applies to a NaN result.
enum FloatMulAddFlag : unsigned {
    float_muladd_negate_addend = 1,
    float_muladd_negate_product = 2,
    float_muladd_negate_result = 4,
    float_muladd_halve_result = 8,  ///< Before the one rounding.
};

enum FloatMinMaxFlag : unsigned {
    float_minmax_minimum = 1,
    float_minmax_number = 2,       ///< A quiet NaN loses to a number (IEEE 754-2008).
    float_minmax_magnitude = 4,    ///< Signs only decide between equal magnitudes.
    float_minmax_number_2019 = 8,  ///< Any NaN loses to a number (IEEE 754-2019).
};

/// The software paths of arithmetic. Callers use the functions further down.
template <AnyFloat F>
struct SoftArithmetic {
    static F add_or_sub(F a, F b, bool subtract, FloatStatus* status);
    static F product(F a, F b, FloatStatus* status);
    static F quotient(F a, F b, FloatStatus* status);
    static F fused_multiply_add(F a, F b, F c, unsigned flags, FloatStatus* status);
    static F square_root(F a, FloatStatus* status);
    static F remainder(F a, F b, FloatStatus* status);
    static F scale_pow2(F a, int n, FloatStatus* status);
    static F minmax(F a, F b, unsigned flags, FloatStatus* status);
    static FloatRelation compare(F a, F b, bool is_quiet, FloatStatus* status);
};

/// The software paths of rounding to and converting from and to integers.
template <AnyFloat F>
struct SoftIntegral {
    /// The widest integer that the format converts from and to.
    using Unsigned = std::conditional_t<(sizeof(F) > 8), unsigned __int128, uint64_t>;

    static F round(F a, FloatStatus* status);
    /// Saturates at `max` and at minus `min_magnitude`; a negative result is in two's complement.
    static Unsigned to_integer(F a, FloatRoundMode mode, int scale, Unsigned min_magnitude, Unsigned max,
                               FloatStatus* status);
    static F from_integer(bool negative, Unsigned magnitude, int scale, FloatStatus* status);
};

template <AnyFloat To, AnyFloat From>
To float_convert_soft(From a, FloatStatus* status);

// Arithmetic.

template <AnyFloat F>
inline F float_add_or_sub(F a, F b, bool subtract, FloatStatus* status) {
    if constexpr (HostFloat<F>) {
        if (host_rounds_as(status) && host_operands_are_usable(status, a, b)) [[likely]] {
            const auto x = to_host(a), y = subtract ? -to_host(b) : to_host(b), sum = x + y;
            const F result = from_host(sum);
            // A sum cannot underflow to zero, so a zero is exact.
            if ((host_result_is_usable(result) || float_is_zero(result)) &&
                (host_inexact_raised(status) || host_sum_is_exact(x, y, sum))) [[likely]] {
                return result;
            }
        }
    }
    return SoftArithmetic<F>::add_or_sub(a, b, subtract, status);
}

template <AnyFloat F>
inline F float_sum(F a, F b, FloatStatus* status) {
    return float_add_or_sub(a, b, false, status);
}

template <AnyFloat F>
inline F float_difference(F a, F b, FloatStatus* status) {
    return float_add_or_sub(a, b, true, status);
}

template <AnyFloat F>
inline F float_product(F a, F b, FloatStatus* status) {
    if constexpr (HostFloat<F>) {
        if (host_rounds_as(status) && host_operands_are_usable(status, a, b)) [[likely]] {
            const auto x = to_host(a), y = to_host(b), product = x * y;
            const F result = from_host(product);
            if ((host_result_is_usable(result) &&
                 (host_inexact_raised(status) || host_product_is_exact(x, y, product))) ||
                (float_is_zero(result) && (float_is_zero(a) || float_is_zero(b)))) [[likely]] {
                return result;
            }
        }
    }
    return SoftArithmetic<F>::product(a, b, status);
}

template <AnyFloat F>
inline F float_quotient(F a, F b, FloatStatus* status) {
    if constexpr (HostFloat<F>) {
        if (host_can_compute(status, a, b)) [[likely]] {
            const F result = from_host(to_host(a) / to_host(b));
            if (host_result_is_usable(result) || (float_is_zero(result) && float_is_zero(a))) [[likely]] {
                return result;
            }
        }
    }
    return SoftArithmetic<F>::quotient(a, b, status);
}

/// a * b + c with one rounding. `flags` is a set of FloatMulAddFlag.
template <AnyFloat F>
inline F float_fused_multiply_add(F a, F b, F c, unsigned flags, FloatStatus* status) {
    if constexpr (HostFloat<F>) {
        if (!(flags & float_muladd_halve_result) && host_rounds_as(status) && host_operands_are_usable(status, a, b, c))
            [[likely]] {
            const F multiplicand = flags & float_muladd_negate_product ? float_negate(a) : a;
            const F addend = flags & float_muladd_negate_addend ? float_negate(c) : c;
            const auto x = to_host(multiplicand), y = to_host(b), z = to_host(addend), fused = host_fma(x, y, z);
            const F result = from_host(fused);
            // Exact where the product is, and its sum with the addend.
            const auto exact = [&] {
                const auto product = x * y;
                return host_product_is_exact(x, y, product) && product + z == fused &&
                       host_sum_is_exact(product, z, fused);
            };
            // A zero is exact where a factor is zero, or where the addend cancels an exact product.
            if ((host_result_is_usable(result) && (host_inexact_raised(status) || exact())) ||
                (float_is_zero(result) && (float_is_zero(a) || float_is_zero(b) || exact()))) [[likely]] {
                return flags & float_muladd_negate_result ? float_negate(result) : result;
            }
        }
    }
    return SoftArithmetic<F>::fused_multiply_add(a, b, c, flags, status);
}

template <AnyFloat F>
inline F float_square_root(F a, FloatStatus* status) {
    if constexpr (HostFloat<F>) {
        if (a < float_infinity<F> && host_can_compute(status, a)) [[likely]] {
            return from_host(host_sqrt(to_host(a)));
        }
    }
    return SoftArithmetic<F>::square_root(a, status);
}

/// The IEEE remainder: `a` less `b` times the quotient rounded to nearest.
template <AnyFloat F>
inline F float_remainder(F a, F b, FloatStatus* status) {
    return SoftArithmetic<F>::remainder(a, b, status);
}

/// `a` times 2 to the power `n`.
template <AnyFloat F>
inline F float_scale_pow2(F a, int n, FloatStatus* status) {
    return SoftArithmetic<F>::scale_pow2(a, n, status);
}

float32 float32_log2(float32 a, FloatStatus* status);
float64 float64_log2(float64 a, FloatStatus* status);
/// Raises inexact for every finite operand but zero.
float32 float32_exp2(float32 a, FloatStatus* status);

// Comparison.

template <AnyFloat F>
inline FloatRelation float_compare(F a, F b, bool is_quiet, FloatStatus* status) {
    if constexpr (HostFloat<F>) {
        const auto x = to_host(a);
        const auto y = to_host(b);
        if (!__builtin_isunordered(x, y) && host_operands_are_usable(status, a, b)) [[likely]] {
            return static_cast<FloatRelation>((x > y) - (x < y));
        }
    }
    return SoftArithmetic<F>::compare(a, b, is_quiet, status);
}

/// Any NaN is invalid.
template <AnyFloat F>
inline FloatRelation float_compare_signaling(F a, F b, FloatStatus* status) {
    return float_compare(a, b, false, status);
}

/// Only a signalling NaN is invalid.
template <AnyFloat F>
inline FloatRelation float_compare_nonsignaling(F a, F b, FloatStatus* status) {
    return float_compare(a, b, true, status);
}

/// The minimum or maximum that a set of FloatMinMaxFlag asks for. -0 is less than +0.
template <InterchangeFloat F>
inline F float_minmax(F a, F b, unsigned flags, FloatStatus* status) {
    if constexpr (HostFloat<F>) {
        if (!(flags & float_minmax_magnitude) && !float_is_denormal(a) && !float_is_denormal(b) &&
            __builtin_islessgreater(to_host(a), to_host(b))) [[likely]] {
            return (to_host(a) < to_host(b)) == ((flags & float_minmax_minimum) != 0) ? a : b;
        }
    }
    return SoftArithmetic<F>::minmax(a, b, flags, status);
}

template <InterchangeFloat F>
inline F float_maximum(F a, F b, FloatStatus* status) {
    return float_minmax(a, b, 0, status);
}

template <InterchangeFloat F>
inline F float_minimum(F a, F b, FloatStatus* status) {
    return float_minmax(a, b, float_minmax_minimum, status);
}

template <InterchangeFloat F>
inline F float_maximum_number(F a, F b, FloatStatus* status) {
    return float_minmax(a, b, float_minmax_number, status);
}

template <InterchangeFloat F>
inline F float_minimum_number(F a, F b, FloatStatus* status) {
    return float_minmax(a, b, float_minmax_minimum | float_minmax_number, status);
}

// Conversion between formats.

/// Widens or narrows: `float_convert<float32>(a_double, status)`. Halves are IEEE halves.
template <AnyFloat To, AnyFloat From>
inline To float_convert(From a, FloatStatus* status) {
    if constexpr (HostFloat<To> && HostFloat<From>) {
        if (float_is_zero(a)) {
            return float_with_sign(To{}, float_is_negative(a));
        }
        if (sizeof(To) > sizeof(From) ? float_is_normal(a) : host_rounding_is_usable(status)) [[likely]] {
            const To result = from_host(static_cast<HostType<To>>(to_host(a)));
            if (host_result_is_usable(result)) [[likely]] {
                return result;
            }
        }
    }
    return float_convert_soft<To>(a, status);
}

/// From a half that is IEEE or, without `ieee`, in ARM's alternative format.
template <HostFloat To>
To float_from_half(float16 a, bool ieee, FloatStatus* status);

/// The alternative format saturates, and turns NaNs into zeros; both are invalid.
template <HostFloat From>
float16 float_to_half(From a, bool ieee, FloatStatus* status);

// Integers.

/// Rounds in the status's mode; inexact when the value changes.
template <AnyFloat F>
inline F float_round_to_integral(F a, FloatStatus* status) {
    return SoftIntegral<F>::round(a, status);
}

/// `a` times 2 to the power `scale`, as the integer type `I`. What is out of range saturates, and a
/// NaN gives the largest value; both are invalid.
template <class I, AnyFloat F>
inline I float_to_int_scaled(F a, FloatRoundMode mode, int scale, FloatStatus* status) {
    using Unsigned = typename SoftIntegral<F>::Unsigned;
    static_assert(sizeof(I) <= sizeof(Unsigned));
    constexpr bool is_signed = I(-1) < 0;
    constexpr int value_bits = sizeof(I) * 8 - is_signed;
    constexpr Unsigned max = ~Unsigned{0} >> (sizeof(Unsigned) * 8 - value_bits);

    if constexpr (HostFloat<F>) {
        const bool in_range = (is_signed ? float_abs(a) : a) < float_power_of_two<F>(value_bits);
        if (mode == float_round_to_zero && scale == 0 && in_range && host_operands_are_usable(status, a)) {
            const I result = static_cast<I>(to_host(a));
            float_raise(static_cast<HostType<F>>(result) != to_host(a) ? float_flag_inexact : 0, status);
            return result;
        }
    }
    return static_cast<I>(SoftIntegral<F>::to_integer(a, mode, scale, is_signed ? max + 1 : 0, max, status));
}

template <class I, AnyFloat F>
inline I float_to_int_rounded(F a, FloatStatus* status) {
    return float_to_int_scaled<I>(a, status->rounding_mode, 0, status);
}

template <class I, AnyFloat F>
inline I float_to_int_truncating(F a, FloatStatus* status) {
    return float_to_int_scaled<I>(a, float_round_to_zero, 0, status);
}

/// `a` times 2 to the power `scale`. The type of `a` tells whether it is signed.
template <AnyFloat F, class I>
inline F float_from_int_scaled(I a, int scale, FloatStatus* status) {
    using Unsigned = typename SoftIntegral<F>::Unsigned;
    static_assert(sizeof(I) <= sizeof(Unsigned));
    const bool negative = a != 0 && !(a > 0);
    const Unsigned magnitude = negative ? -static_cast<Unsigned>(a) : static_cast<Unsigned>(a);

    if constexpr (HostFloat<F>) {
        const bool exact = magnitude >> FloatTraits<F>::format.fraction_width == 0;
        if (scale == 0 && (exact || host_rounding_is_usable(status))) [[likely]] {
            return from_host(static_cast<HostType<F>>(a));
        }
    }
    return SoftIntegral<F>::from_integer(negative, magnitude, scale, status);
}

template <AnyFloat F, class I>
inline F float_from_int(I a, FloatStatus* status) {
    return float_from_int_scaled<F>(a, 0, status);
}

}  // namespace zova
