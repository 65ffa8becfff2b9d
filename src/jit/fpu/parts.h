// Canonical values: what every encoding is unpacked to, and how one is rounded and packed again.
// Internal to soft-float.

#pragma once

#include <algorithm>
#include <climits>

#include "base/util/assertions.h"
#include "jit/fpu/formats.h"
#include "jit/fpu/wide_int.h"

namespace zova::softfloat {

enum FloatClass : uint8_t {
    float_class_unset,
    float_class_zero,
    float_class_normal,  ///< Every finite value but zero: denormals are normalised.
    float_class_inf,
    float_class_quiet_nan,
    float_class_signaling_nan,
};

/// Sets of classes, for telling the operands of an operation apart in one test.
enum FloatClassMask : unsigned {
    float_cmask_zero = 1 << float_class_zero,
    float_cmask_normal = 1 << float_class_normal,
    float_cmask_inf = 1 << float_class_inf,
    float_cmask_quiet_nan = 1 << float_class_quiet_nan,
    float_cmask_signaling_nan = 1 << float_class_signaling_nan,
    float_cmask_any_nan = float_cmask_quiet_nan | float_cmask_signaling_nan,
};

/// A normal value is frac / top_bit * 2^exp: the integer bit is the top one, and bit 0 is sticky.
/// A NaN has its quiet bit just below the top, and its payload after that.
template <class Frac>
struct Parts {
    FloatClass cls;
    bool sign;
    int32_t exp;
    Frac frac;

    static constexpr Frac quiet_bit = top_bit<Frac> >> 1;

    static constexpr Parts zero(bool sign) { return {float_class_zero, sign, 0, 0}; }
    static constexpr Parts infinity(bool sign) { return {float_class_inf, sign, 0, 0}; }
    static constexpr Parts default_nan() { return {float_class_quiet_nan, false, INT32_MAX, quiet_bit}; }

    /// frac / top_bit * 2^exp, for a `frac` whose leading one can be anywhere or missing.
    static constexpr Parts normalized(bool sign, int exp, Frac frac) {
        if (frac == Frac{0}) {
            return zero(sign);
        }
        const int shift = leading_zeros(frac);
        return {float_class_normal, sign, exp - shift, frac << shift};
    }

    constexpr unsigned mask() const { return 1u << cls; }
    constexpr bool is_nan() const { return cls >= float_class_quiet_nan; }
};

using Parts64 = Parts<uint64_t>;
using Parts128 = Parts<Uint128>;

/// The fraction that a format is computed in.
template <class F>
using FracOf = std::conditional_t<(sizeof(F) > 8), Uint128, uint64_t>;

template <class F>
using PartsOf = Parts<FracOf<F>>;

/// How far below a canonical fraction's top bit the format's last place lies, counted from bit 0.
template <class Frac>
constexpr int fraction_shift(const FloatFormatInfo& format) {
    return width<Frac> - 1 - format.fraction_width;
}

/// Beyond this, any scale takes any value out of every format's range.
constexpr int clamp_scale(int scale) {
    constexpr int limit = 0x10000;
    return std::clamp(scale, -limit, limit);
}

/// The same value with a fraction of another width.
template <class To, class From>
constexpr Parts<To> parts_resize(const Parts<From>& p) {
    if constexpr (width<To> < width<From>) {
        const To frac = p.is_nan() ? static_cast<To>(p.frac >> width<To>) : narrow_sticky<To>(p.frac);
        return {p.cls, p.sign, p.exp, frac};
    } else {
        return {p.cls, p.sign, p.exp, To{p.frac} << (width<To> - width<From>)};
    }
}

// NaNs, by ARM's rules.

template <class Frac>
Parts<Frac> parts_invalid(unsigned detail, FloatStatus* status) {
    float_raise(float_flag_invalid | detail, status);
    return Parts<Frac>::default_nan();
}

/// The result of an operation whose deciding operand is the NaN `a`.
template <class Frac>
Parts<Frac> parts_return_nan(Parts<Frac> a, FloatStatus* status) {
    assert(a.is_nan());
    if (a.cls == float_class_signaling_nan) {
        float_raise(float_flag_invalid | float_flag_invalid_snan_input, status);
        a.cls = float_class_quiet_nan;
        a.frac |= Parts<Frac>::quiet_bit;
    }
    return status->use_default_nan ? Parts<Frac>::default_nan() : a;
}

/// Of two operands, a signalling NaN goes before a quiet one, that before a number, and `a` before `b`.
template <class Frac>
constexpr const Parts<Frac>& parts_dominant_nan(const Parts<Frac>& a, const Parts<Frac>& b) {
    return a.cls >= b.cls ? a : b;
}

template <class Frac>
Parts<Frac> parts_select_nan(Parts<Frac> a, Parts<Frac> b, FloatStatus* status) {
    return parts_return_nan(parts_dominant_nan(a, b), status);
}

// Unpacking.

/// Classifies and normalises the fields of an encoding. `frac` is already aligned below the top bit.
template <class Frac>
[[gnu::always_inline]] inline Parts<Frac> parts_canonicalize(bool sign, int biased_exponent, Frac frac,
                                                             const FloatFormatInfo& format, FloatStatus* status) {
    if (biased_exponent == 0) [[unlikely]] {
        if (frac != 0 && status->flush_denormal_inputs) {
            float_raise(float_flag_input_denormal, status);
            frac = 0;
        }
        return Parts<Frac>::normalized(sign, 1 - format.exponent_bias(), frac);
    }
    if (biased_exponent < format.exponent_max() || format.arm_althp) [[likely]] {
        return {float_class_normal, sign, biased_exponent - format.exponent_bias(), frac | top_bit<Frac>};
    }
    if (frac == 0) {
        return Parts<Frac>::infinity(sign);
    }
    return {frac & Parts<Frac>::quiet_bit ? float_class_quiet_nan : float_class_signaling_nan, sign, 0, frac};
}

template <InterchangeFloat F>
[[gnu::always_inline]] inline PartsOf<F> unpack_canonical(F a, FloatStatus* status,
                                                          const FloatFormatInfo& format = FloatTraits<F>::format) {
    using Frac = FracOf<F>;
    const Frac frac = Frac{float_fraction(a)} << fraction_shift<Frac>(format);
    return parts_canonicalize(float_is_negative(a), float_exponent(a), frac, format, status);
}

// Rounding.

/// What to add to `frac` so that clearing the bits below `lsb` rounds it.
template <class Frac>
[[gnu::always_inline]] inline Frac rounding_increment(FloatRoundMode mode, bool sign, Frac frac, Frac lsb) {
    const Frac rounding_mask = lsb - 1;
    const Frac half = lsb >> 1;
    switch (mode) {
    case float_round_ties_even: return (frac & (lsb | rounding_mask)) == half ? 0 : half;
    case float_round_toward_negative: return sign ? rounding_mask : 0;
    case float_round_toward_positive: return sign ? 0 : rounding_mask;
    case float_round_to_zero: return 0;
    case float_round_ties_away: return half;
    case float_round_to_odd:
    case float_round_to_odd_overflow_inf: return frac & lsb ? 0 : rounding_mask;
    }
    assert_not_reached();
}

/// Rounds away the bits of `p` below `lsb`; a carry goes into the exponent. True if any was set.
template <class Frac>
[[gnu::always_inline]] inline bool parts_round_at(Parts<Frac>& p, FloatRoundMode mode, Frac lsb) {
    if ((p.frac & (lsb - 1)) == 0) {
        return false;
    }
    if (__builtin_add_overflow(p.frac, rounding_increment(mode, p.sign, p.frac, lsb), &p.frac)) {
        p.frac = top_bit<Frac>;
        p.exp++;
    }
    p.frac &= -lsb;
    return true;
}

constexpr bool overflow_saturates(FloatRoundMode mode, bool sign) {
    return mode == float_round_to_zero || mode == float_round_to_odd ||
           mode == (sign ? float_round_toward_positive : float_round_toward_negative);
}

/// Replaces a rounded value whose biased exponent the format cannot hold.
template <class Frac>
void parts_overflow(Parts<Frac>& p, const FloatFormatInfo& format, Frac lsb, FloatStatus* status) {
    float_raise(float_flag_overflow, status);
    if (status->rebias_on_overflow) {
        p.exp -= format.exponent_rebias();
        return;
    }
    float_raise(float_flag_inexact, status);
    if (overflow_saturates(status->rounding_mode, p.sign)) {
        p.exp = format.exponent_max() - 1;
        p.frac = -lsb;
    } else {
        p = {float_class_inf, p.sign, format.exponent_max(), 0};
    }
}

/// Rounds a value whose biased exponent is zero or less.
template <class Frac>
void parts_round_tiny(Parts<Frac>& p, const FloatFormatInfo& format, Frac lsb, FloatStatus* status) {
    const FloatRoundMode mode = status->rounding_mode;
    if (status->rebias_on_underflow) {
        p.exp += format.exponent_rebias();
        float_raise(float_flag_underflow | (parts_round_at(p, mode, lsb) ? float_flag_inexact : 0), status);
        return;
    }
    if (status->flush_outputs_to_zero) {
        float_raise(float_flag_output_denormal, status);
        p = Parts<Frac>::zero(p.sign);
        return;
    }

    Parts<Frac> unbounded = p;
    parts_round_at(unbounded, mode, lsb);
    const bool tiny = status->tiny_before_rounding || unbounded.exp <= 0;

    p.frac = shift_right_sticky(p.frac, 1 - p.exp);
    if (parts_round_at(p, mode, lsb)) {
        float_raise(float_flag_inexact | (tiny ? float_flag_underflow : 0), status);
    }
    p.exp = (p.frac & top_bit<Frac>) != 0;
    if (p.frac == 0) {
        p.cls = float_class_zero;
    }
}

template <class Frac>
[[gnu::always_inline]] inline void parts_uncanon_normal(Parts<Frac>& p, const FloatFormatInfo& format,
                                                        FloatStatus* status) {
    const Frac lsb = Frac{1} << fraction_shift<Frac>(format);
    p.exp += format.exponent_bias();
    if (p.exp <= 0) [[unlikely]] {
        parts_round_tiny(p, format, lsb, status);
        return;
    }

    const bool inexact = parts_round_at(p, status->rounding_mode, lsb);
    if (format.arm_althp && p.exp > format.exponent_max()) {
        float_raise(float_flag_invalid, status);
        p.exp = format.exponent_max();
        p.frac = -lsb;
        return;
    }
    float_raise(inexact ? float_flag_inexact : 0, status);
    if (!format.arm_althp && p.exp >= format.exponent_max()) [[unlikely]] {
        parts_overflow(p, format, lsb, status);
    }
}

/// Rounds `p` to the format and leaves the biased exponent in it. The fraction stays at the top.
template <class Frac>
[[gnu::always_inline]] inline void parts_uncanon(Parts<Frac>& p, const FloatFormatInfo& format, FloatStatus* status) {
    if (p.cls == float_class_normal) [[likely]] {
        parts_uncanon_normal(p, format, status);
    } else if (p.cls == float_class_zero) {
        p = Parts<Frac>::zero(p.sign);
    } else {
        assert(p.cls != float_class_unset && !format.arm_althp);
        p.exp = format.exponent_max();
    }
}

// Packing.

template <InterchangeFloat F>
[[gnu::always_inline]] inline F round_pack_to_format(PartsOf<F> p, const FloatFormatInfo& format, FloatStatus* status) {
    parts_uncanon(p, format, status);
    return float_pack_raw<F>(p.sign, p.exp, p.frac >> fraction_shift<FracOf<F>>(format));
}

/// False for an encoding that is no value, having raised invalid. Only the extended format has such.
template <InterchangeFloat F>
constexpr bool check_encoding(F, FloatStatus*) {
    return true;
}

bool check_encoding(floatx80 a, FloatStatus* status);

/// An invalid encoding reads as the default NaN.
Parts128 unpack_canonical(floatx80 a, FloatStatus* status);

floatx80 floatx80_round_pack_canonical(Parts128 p, FloatStatus* status);
float64r32 float64r32_round_pack_canonical(Parts64 p, FloatStatus* status);

/// The extended format at a precision.
const FloatFormatInfo& floatx80_format(FloatX80Precision precision);

template <AnyFloat F>
[[gnu::always_inline]] inline F round_pack_canonical(PartsOf<F> p, FloatStatus* status) {
    if constexpr (std::same_as<F, floatx80>) {
        return floatx80_round_pack_canonical(p, status);
    } else if constexpr (std::same_as<F, float64r32>) {
        return float64r32_round_pack_canonical(p, status);
    } else {
        return round_pack_to_format<F>(p, FloatTraits<F>::format, status);
    }
}

}  // namespace zova::softfloat
