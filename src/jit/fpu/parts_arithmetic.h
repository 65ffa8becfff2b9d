// Arithmetic on canonical values. Results are exact but for a sticky bit; nothing here rounds.
// Internal to soft-float.

#pragma once

#include <utility>

#include "jit/fpu/floatx80.h"
#include "jit/fpu/parts.h"
#include "jit/fpu/softfloat.h"

namespace zova::softfloat {

/// The shape of an operation: unpack the operands, compute, round and pack.
template <AnyFloat F, class Core, class... Operands>
[[gnu::always_inline]] inline F compute(FloatStatus* status, Core core, Operands... operands) {
    if constexpr (std::same_as<F, floatx80>) {
        if (!(check_encoding(operands, status) && ...)) {
            return floatx80_default_nan_value;
        }
    }
    return round_pack_canonical<F>(core(unpack_canonical(operands, status)...), status);
}

/// Orders the magnitudes of two values that are not NaNs.
template <class Frac>
constexpr int parts_compare_magnitudes(const Parts<Frac>& a, const Parts<Frac>& b) {
    if (a.cls != b.cls) {
        return a.cls < b.cls ? -1 : 1;
    }
    if (a.exp != b.exp) {
        return a.exp < b.exp ? -1 : 1;
    }
    return (a.frac > b.frac) - (a.frac < b.frac);
}

/// The sum of two normal values of the same sign.
template <class Frac>
inline Parts<Frac> parts_add_magnitudes(Parts<Frac> a, Parts<Frac> b) {
    if (a.exp < b.exp) {
        std::swap(a, b);
    }
    const Frac sum = a.frac + shift_right_sticky(b.frac, a.exp - b.exp);
    if (sum < a.frac) {
        return {float_class_normal, a.sign, a.exp + 1, shift_right_sticky(sum, 1) | top_bit<Frac>};
    }
    return {float_class_normal, a.sign, a.exp, sum};
}

/// The sum of two normal values of opposite signs. The sign of a zero is left to the caller.
template <class Frac>
inline Parts<Frac> parts_sub_magnitudes(Parts<Frac> a, Parts<Frac> b) {
    if (parts_compare_magnitudes(a, b) < 0) {
        std::swap(a, b);
    }
    return Parts<Frac>::normalized(a.sign, a.exp, a.frac - shift_right_sticky(b.frac, a.exp - b.exp));
}

/// The sum of two values that are not NaNs.
template <class Frac>
inline Parts<Frac> parts_add_numbers(Parts<Frac> a, Parts<Frac> b, FloatStatus* status) {
    const unsigned ab_mask = a.mask() | b.mask();
    if (a.sign == b.sign) {
        return ab_mask == float_cmask_normal ? parts_add_magnitudes(a, b) : a.cls >= b.cls ? a : b;
    }
    if (ab_mask == float_cmask_inf) {
        return parts_invalid<Frac>(float_flag_invalid_inf_sub_inf, status);
    }
    Parts<Frac> result = ab_mask == float_cmask_normal ? parts_sub_magnitudes(a, b) : a.cls >= b.cls ? a : b;
    if (result.cls == float_class_zero) {
        result.sign = status->rounding_mode == float_round_toward_negative;
    }
    return result;
}

template <class Frac>
inline Parts<Frac> parts_addsub(Parts<Frac> a, Parts<Frac> b, bool subtract, FloatStatus* status) {
    if (a.is_nan() || b.is_nan()) [[unlikely]] {
        return parts_select_nan(a, b, status);
    }
    b.sign ^= subtract;
    return parts_add_numbers(a, b, status);
}

template <class Frac>
constexpr bool is_inf_times_zero(const Parts<Frac>& a, const Parts<Frac>& b) {
    return (a.mask() | b.mask()) == (float_cmask_inf | float_cmask_zero);
}

/// The exact product of two values that are not NaNs, nor an infinity and a zero.
template <class Frac>
inline Parts<Wide<Frac>> parts_exact_product(const Parts<Frac>& a, const Parts<Frac>& b) {
    using Product = Parts<Wide<Frac>>;
    const bool sign = a.sign != b.sign;
    if ((a.mask() | b.mask()) & float_cmask_inf) [[unlikely]] {
        return Product::infinity(sign);
    }
    return Product::normalized(sign, a.exp + b.exp + 1, multiply_wide(a.frac, b.frac));
}

template <class Frac>
inline Parts<Frac> parts_mul(Parts<Frac> a, Parts<Frac> b, FloatStatus* status) {
    if (a.is_nan() || b.is_nan()) [[unlikely]] {
        return parts_select_nan(a, b, status);
    }
    if (is_inf_times_zero(a, b)) [[unlikely]] {
        return parts_invalid<Frac>(float_flag_invalid_inf_mul_zero, status);
    }
    return parts_resize<Frac>(parts_exact_product(a, b));
}

template <class Frac>
inline Parts<Frac> parts_muladd(Parts<Frac> a, Parts<Frac> b, Parts<Frac> c, unsigned flags, FloatStatus* status) {
    if (is_inf_times_zero(a, b) && c.cls != float_class_signaling_nan) [[unlikely]] {
        return parts_invalid<Frac>(float_flag_invalid_inf_mul_zero, status);
    }
    if ((a.mask() | b.mask() | c.mask()) & float_cmask_any_nan) [[unlikely]] {
        return parts_select_nan(c, parts_dominant_nan(a, b), status);
    }

    a.sign ^= (flags & float_muladd_negate_product) != 0;
    c.sign ^= (flags & float_muladd_negate_addend) != 0;
    const auto sum = parts_add_numbers(parts_exact_product(a, b), parts_resize<Wide<Frac>>(c), status);

    Parts<Frac> result = parts_resize<Frac>(sum);
    if (result.cls == float_class_normal && (flags & float_muladd_halve_result)) {
        result.exp--;
    }
    result.sign ^= !result.is_nan() && (flags & float_muladd_negate_result);
    return result;
}

/// `a` less a multiple of `b`: the nearest one, or with `modulus` the last that does not pass it.
/// The low bits of the multiple go to `quotient`.
template <class Frac>
Parts<Frac> parts_modrem(Parts<Frac> a, Parts<Frac> b, bool modulus, uint64_t* quotient, FloatStatus* status) {
    *quotient = 0;
    if (a.is_nan() || b.is_nan()) {
        return parts_select_nan(a, b, status);
    }
    if (a.cls == float_class_inf || b.cls == float_class_zero) {
        return parts_invalid<Frac>(0, status);
    }
    if (a.cls == float_class_zero || b.cls == float_class_inf || a.exp < b.exp - 1) {
        return a;
    }

    // Long division. No format fills the fraction, so there are two spare bits to make room with.
    const Frac divisor = b.frac >> 1;
    Frac rest = a.frac >> (a.exp < b.exp ? 2 : 1);
    for (int places = std::max(a.exp - b.exp, 0);; places--, rest <<= 1) {
        const bool fits = rest >= divisor;
        rest -= fits ? divisor : 0;
        *quotient = *quotient << 1 | fits;
        if (places == 0) {
            break;
        }
    }

    const Frac beyond = divisor - rest;
    if (!modulus && (beyond < rest || (beyond == rest && (*quotient & 1)))) {
        return Parts<Frac>::normalized(!a.sign, b.exp + 1, beyond);
    }
    return Parts<Frac>::normalized(a.sign, b.exp + 1, rest);
}

template <class Frac>
inline Parts<Frac> parts_from_integer(bool negative, Frac magnitude, int scale) {
    return Parts<Frac>::normalized(negative, clamp_scale(scale) + width<Frac> - 1, magnitude);
}

}  // namespace zova::softfloat
