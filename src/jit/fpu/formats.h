// Descriptions of the floating-point formats, and what can be told or done from an encoding alone.

#pragma once

#include <concepts>
#include <type_traits>

#include "jit/fpu/float_status.h"

namespace zova {

struct FloatFormatInfo {
    int exponent_width;
    int fraction_width;      ///< Without the integer bit.
    bool arm_althp = false;  ///< No infinities or NaNs: the all-ones exponent is an ordinary one.

    constexpr int exponent_max() const { return (1 << exponent_width) - 1; }
    constexpr int exponent_bias() const { return exponent_max() >> 1; }
    /// What the two rebias modes add to or take from an exponent.
    constexpr int exponent_rebias() const { return 3 << (exponent_width - 2); }
};

/// What is known of each value type: the integer that holds its encoding, and the layout.
template <class F>
struct FloatTraits;

template <class B, int ExponentWidth, int FractionWidth>
struct InterchangeFormat {
    using Bits = B;
    static constexpr FloatFormatInfo format{ExponentWidth, FractionWidth};

    static constexpr Bits sign_bit = Bits{1} << (ExponentWidth + FractionWidth);
    static constexpr Bits magnitude_mask = sign_bit - 1;
    static constexpr Bits min_normal = Bits{1} << FractionWidth;
    static constexpr Bits fraction_mask = min_normal - 1;
    static constexpr Bits exponent_mask = magnitude_mask - fraction_mask;
    static constexpr Bits quiet_bit = min_normal >> 1;
};

// clang-format off
template <> struct FloatTraits<float16>    : InterchangeFormat<uint16_t, 5, 10> {};
template <> struct FloatTraits<bfloat16>   : InterchangeFormat<uint16_t, 8, 7> {};
template <> struct FloatTraits<float32>    : InterchangeFormat<uint32_t, 8, 23> {};
template <> struct FloatTraits<float64>    : InterchangeFormat<uint64_t, 11, 52> {};
template <> struct FloatTraits<float64r32> : InterchangeFormat<uint64_t, 11, 52> {};
template <> struct FloatTraits<float128>   : InterchangeFormat<float128, 15, 112> {};
// clang-format on

inline constexpr FloatFormatInfo float16_alternative_format{5, 10, true};

/// A format laid out as sign, exponent and fraction in one integer: all but floatx80.
template <class F>
concept InterchangeFloat = requires {
    typename FloatTraits<F>::Bits;
};

template <class F>
concept AnyFloat = InterchangeFloat<F> || std::same_as<F, floatx80>;

template <InterchangeFloat F>
constexpr auto float_bits(F a) {
    return static_cast<typename FloatTraits<F>::Bits>(a);
}

/// The encoding without its sign. Magnitudes order as these integers do.
template <InterchangeFloat F>
constexpr typename FloatTraits<F>::Bits float_magnitude(F a) {
    return float_bits(a) & FloatTraits<F>::magnitude_mask;
}

/// The biased exponent field.
template <InterchangeFloat F>
constexpr int float_exponent(F a) {
    return static_cast<int>(float_magnitude(a) >> FloatTraits<F>::format.fraction_width);
}

template <InterchangeFloat F>
constexpr typename FloatTraits<F>::Bits float_fraction(F a) {
    return float_bits(a) & FloatTraits<F>::fraction_mask;
}

/// Builds an encoding from its fields, dropping whatever does not fit them.
template <InterchangeFloat F>
constexpr F float_pack_raw(bool sign, int biased_exponent, typename FloatTraits<F>::Bits fraction) {
    using T = FloatTraits<F>;
    const auto exponent = static_cast<typename T::Bits>(biased_exponent) << T::format.fraction_width;
    return static_cast<F>((sign ? T::sign_bit : 0) | (exponent & T::exponent_mask) | (fraction & T::fraction_mask));
}

// Constants.

/// 2 to the power `n`, within the normal range.
template <InterchangeFloat F>
constexpr F float_power_of_two(int n) {
    return float_pack_raw<F>(false, FloatTraits<F>::format.exponent_bias() + n, 0);
}

template <InterchangeFloat F>
inline constexpr F float_one = float_power_of_two<F>(0);
template <InterchangeFloat F>
inline constexpr F float_two = float_power_of_two<F>(1);
template <InterchangeFloat F>
inline constexpr F float_one_point_five = static_cast<F>(float_bits(float_one<F>) | FloatTraits<F>::quiet_bit);
template <InterchangeFloat F>
inline constexpr F float_three = static_cast<F>(float_bits(float_two<F>) | FloatTraits<F>::quiet_bit);
template <InterchangeFloat F>
inline constexpr F float_infinity = static_cast<F>(FloatTraits<F>::exponent_mask);
template <InterchangeFloat F>
inline constexpr F float_max_normal = static_cast<F>(FloatTraits<F>::exponent_mask - 1);
template <InterchangeFloat F>
inline constexpr F float_default_nan_value = static_cast<F>(FloatTraits<F>::exponent_mask | FloatTraits<F>::quiet_bit);

// Classification.

template <InterchangeFloat F>
constexpr bool float_is_negative(F a) {
    return (float_bits(a) & FloatTraits<F>::sign_bit) != 0;
}

template <InterchangeFloat F>
constexpr bool float_is_zero(F a) {
    return float_magnitude(a) == 0;
}

template <InterchangeFloat F>
constexpr bool float_is_denormal(F a) {
    return float_exponent(a) == 0 && !float_is_zero(a);
}

template <InterchangeFloat F>
constexpr bool float_is_normal(F a) {
    return float_exponent(a) != 0 && float_exponent(a) != FloatTraits<F>::format.exponent_max();
}

template <InterchangeFloat F>
constexpr bool float_is_infinity(F a) {
    return float_magnitude(a) == FloatTraits<F>::exponent_mask;
}

template <InterchangeFloat F>
constexpr bool float_is_nan(F a) {
    return float_magnitude(a) > FloatTraits<F>::exponent_mask;
}

template <InterchangeFloat F>
constexpr bool float_is_qnan(F a) {
    return float_magnitude(a) >= float_bits(float_default_nan_value<F>);
}

template <InterchangeFloat F>
constexpr bool float_is_snan(F a) {
    return float_is_nan(a) && !float_is_qnan(a);
}

// Changes to an encoding. NaNs are treated as any other value.

template <InterchangeFloat F>
constexpr F float_abs(F a) {
    return static_cast<F>(float_magnitude(a));
}

template <InterchangeFloat F>
constexpr F float_negate(F a) {
    return static_cast<F>(float_bits(a) ^ FloatTraits<F>::sign_bit);
}

template <InterchangeFloat F>
constexpr F float_with_sign(F a, bool negative) {
    return negative ? float_negate(float_abs(a)) : float_abs(a);
}

template <InterchangeFloat F>
constexpr F float_quieten_nan(F a) {
    return static_cast<F>(float_bits(a) | FloatTraits<F>::quiet_bit);
}

/// `a`, or a zero of its sign if it is a denormal that the status flushes.
template <InterchangeFloat F>
constexpr F float_flush_input_denormal(F a, FloatStatus* status) {
    if (status->flush_denormal_inputs && float_is_denormal(a)) [[unlikely]] {
        float_raise(float_flag_input_denormal, status);
        return float_with_sign(F{}, float_is_negative(a));
    }
    return a;
}

}  // namespace zova
