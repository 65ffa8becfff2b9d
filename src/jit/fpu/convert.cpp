// The software paths of conversion: between formats, and from and to integers.

#include "jit/fpu/parts_arithmetic.h"

namespace zova {

using namespace softfloat;

namespace {

template <AnyFloat To, class Frac>
To convert_parts(Parts<Frac> p, FloatStatus* status) {
    if (p.is_nan()) {
        p = parts_return_nan(p, status);
    }
    return round_pack_canonical<To>(parts_resize<FracOf<To>>(p), status);
}

/// Disposes of the values that the alternative half format has no encoding for.
Parts64 parts_float_to_ahp(Parts64 p, FloatStatus* status) {
    if (p.cls == float_class_inf) {
        // Far too large: rounding saturates it and raises invalid.
        return {float_class_normal, p.sign, float16_alternative_format.exponent_max(), top_bit<uint64_t>};
    }
    if (p.is_nan()) {
        const bool signaling = p.cls == float_class_signaling_nan;
        float_raise(float_flag_invalid | (signaling ? float_flag_invalid_snan_input : 0), status);
        return Parts64::zero(p.sign);
    }
    return p;
}

/// Whether a magnitude between zero and one rounds to one.
template <class Frac>
bool fraction_rounds_to_one(const Parts<Frac>& p, FloatRoundMode mode) {
    switch (mode) {
    case float_round_ties_even: return p.exp == -1 && p.frac != top_bit<Frac>;
    case float_round_ties_away: return p.exp == -1;
    case float_round_toward_negative: return p.sign;
    case float_round_toward_positive: return !p.sign;
    case float_round_to_zero: return false;
    case float_round_to_odd: return true;
    default: assert_not_reached();
    }
}

/// Rounds a normal value to an integer, unless its format has no places after the point. True if it changed.
template <class Frac>
bool parts_round_to_int_normal(Parts<Frac>& p, FloatRoundMode mode, int fraction_width) {
    assert(mode != float_round_to_odd_overflow_inf);
    if (p.exp < 0) {
        p = Parts<Frac>::normalized(p.sign, 0, fraction_rounds_to_one(p, mode) ? top_bit<Frac> : 0);
        return true;
    }
    return p.exp < fraction_width && parts_round_at(p, mode, top_bit<Frac> >> p.exp);
}

template <AnyFloat F>
int fraction_width_of(const FloatStatus* status) {
    if constexpr (std::same_as<F, floatx80>) {
        return floatx80_format(status->x80_rounding_precision).fraction_width;
    } else {
        return FloatTraits<F>::format.fraction_width;
    }
}

}  // namespace

template <AnyFloat To, AnyFloat From>
To float_convert_soft(From a, FloatStatus* status) {
    return convert_parts<To>(unpack_canonical(a, status), status);
}

template <HostFloat To>
To float_from_half(float16 a, bool ieee, FloatStatus* status) {
    if (ieee) {
        return float_convert_soft<To>(a, status);
    }
    return convert_parts<To>(unpack_canonical(a, status, float16_alternative_format), status);
}

template <HostFloat From>
float16 float_to_half(From a, bool ieee, FloatStatus* status) {
    if (ieee) {
        return float_convert_soft<float16>(a, status);
    }
    const Parts64 p = parts_float_to_ahp(unpack_canonical(a, status), status);
    return round_pack_to_format<float16>(p, float16_alternative_format, status);
}

float64r32 softfloat::float64r32_round_pack_canonical(Parts64 p, FloatStatus* status) {
    const float32 single = round_pack_canonical<float32>(p, status);
    FloatStatus exact{};
    return float64r32{float_convert_soft<float64>(single, &exact)};
}

template <AnyFloat F>
F SoftIntegral<F>::round(F a, FloatStatus* status) {
    const auto core = [=](auto p) {
        if (p.is_nan()) {
            return parts_return_nan(p, status);
        }
        if (p.cls == float_class_normal &&
            parts_round_to_int_normal(p, status->rounding_mode, fraction_width_of<F>(status))) {
            float_raise(float_flag_inexact, status);
        }
        return p;
    };
    return compute<F>(status, core, a);
}

template <AnyFloat F>
auto SoftIntegral<F>::to_integer(F a, FloatRoundMode mode, int scale, Unsigned min_magnitude, Unsigned max,
                                 FloatStatus* status) -> Unsigned {
    constexpr int top = width<Unsigned> - 1;
    Parts<Unsigned> p = unpack_canonical(a, status);
    if (p.is_nan()) {
        const bool signaling = p.cls == float_class_signaling_nan;
        float_raise(float_flag_invalid | (signaling ? float_flag_invalid_snan_input : 0), status);
        return max;
    }

    bool inexact = false;
    if (p.cls == float_class_normal) {
        p.exp += clamp_scale(scale);
        inexact = parts_round_to_int_normal(p, mode, top);
    }

    const Unsigned limit = p.sign ? min_magnitude : max;
    Unsigned magnitude = limit;
    if (p.cls != float_class_inf && p.exp <= top && p.frac >> (top - p.exp) <= limit) {
        magnitude = p.frac >> (top - p.exp);
        float_raise(inexact ? float_flag_inexact : 0, status);
    } else {
        float_raise(float_flag_invalid | float_flag_invalid_to_integer, status);
    }
    return p.sign ? -magnitude : magnitude;
}

template <AnyFloat F>
F SoftIntegral<F>::from_integer(bool negative, Unsigned magnitude, int scale, FloatStatus* status) {
    return round_pack_canonical<F>(parts_from_integer(negative, magnitude, scale), status);
}

template struct SoftIntegral<float16>;
template struct SoftIntegral<bfloat16>;
template struct SoftIntegral<float32>;
template struct SoftIntegral<float64>;
template struct SoftIntegral<float128>;
template struct SoftIntegral<floatx80>;

template float32 float_from_half(float16, bool, FloatStatus*);
template float64 float_from_half(float16, bool, FloatStatus*);
template float16 float_to_half(float32, bool, FloatStatus*);
template float16 float_to_half(float64, bool, FloatStatus*);

// Singles and doubles convert from and to every format; the two wide formats also between themselves.
template float16 float_convert_soft(float32, FloatStatus*);
template float16 float_convert_soft(float64, FloatStatus*);
template bfloat16 float_convert_soft(float32, FloatStatus*);
template bfloat16 float_convert_soft(float64, FloatStatus*);
template float32 float_convert_soft(float16, FloatStatus*);
template float32 float_convert_soft(bfloat16, FloatStatus*);
template float32 float_convert_soft(float64, FloatStatus*);
template float32 float_convert_soft(float128, FloatStatus*);
template float32 float_convert_soft(floatx80, FloatStatus*);
template float64 float_convert_soft(float16, FloatStatus*);
template float64 float_convert_soft(bfloat16, FloatStatus*);
template float64 float_convert_soft(float32, FloatStatus*);
template float64 float_convert_soft(float128, FloatStatus*);
template float64 float_convert_soft(floatx80, FloatStatus*);
template float128 float_convert_soft(float32, FloatStatus*);
template float128 float_convert_soft(float64, FloatStatus*);
template float128 float_convert_soft(floatx80, FloatStatus*);
template floatx80 float_convert_soft(float32, FloatStatus*);
template floatx80 float_convert_soft(float64, FloatStatus*);
template floatx80 float_convert_soft(float128, FloatStatus*);

}  // namespace zova
