// The software paths of the arithmetic operations and comparisons.

#include "jit/fpu/parts_arithmetic.h"

namespace zova {

using namespace softfloat;

namespace {

/// A quotient that fills the narrow type, with a sticky bit.
uint64_t divide_sticky(Uint128 dividend, uint64_t divisor) {
    const uint64_t quotient = dividend / divisor;
    return quotient | (multiply_wide(quotient, divisor) != dividend);
}

Uint128 divide_sticky(Uint256 dividend, Uint128 divisor) {
    Uint128 quotient = 0;
    for (int bit = width<Uint128> - 1; bit >= 0; bit--) {
        if (const Uint256 multiple = Uint256{divisor} << bit; multiple <= dividend) {
            dividend = dividend - multiple;
            quotient |= Uint128{1} << bit;
        }
    }
    return quotient | (dividend != Uint256{0});
}

template <class Frac>
Parts<Frac> parts_div(Parts<Frac> a, Parts<Frac> b, FloatStatus* status) {
    const unsigned ab_mask = a.mask() | b.mask();
    const bool sign = a.sign != b.sign;

    if (ab_mask == float_cmask_normal) [[likely]] {
        // Shift so that the quotient's leading one lands in the top bit.
        const bool smaller = a.frac < b.frac;
        const auto dividend = Wide<Frac>{a.frac} << (width<Frac> - !smaller);
        return {float_class_normal, sign, a.exp - b.exp - smaller, divide_sticky(dividend, b.frac)};
    }
    if (ab_mask == float_cmask_zero) {
        return parts_invalid<Frac>(float_flag_invalid_zero_div_zero, status);
    }
    if (ab_mask == float_cmask_inf) {
        return parts_invalid<Frac>(float_flag_invalid_inf_div_inf, status);
    }
    if (ab_mask & float_cmask_any_nan) {
        return parts_select_nan(a, b, status);
    }
    if (a.cls == float_class_zero || b.cls == float_class_inf) {
        return Parts<Frac>::zero(sign);
    }
    if (a.cls != float_class_inf) {
        float_raise(float_flag_divide_by_zero, status);
    }
    return Parts<Frac>::infinity(sign);
}

/// The root, rounded down, of a square that has one of its top two bits set.
uint64_t integer_sqrt(Uint128 square) {
    // The host's estimate is good to 52 bits. One Newton step takes it to the root or to just above.
    const uint64_t estimate = host_sqrt(static_cast<double>(static_cast<uint64_t>(square >> 64))) * 0x1p31;
    const Uint128 refined = Uint128{estimate} + square / estimate / 4;
    uint64_t root = std::min<Uint128>(refined, UINT64_MAX);
    while (multiply_wide(root, root) > square) {
        root--;
    }
    return root;
}

Uint128 integer_sqrt(Uint256 square) {
    Uint128 root = Uint128{integer_sqrt(square.high)} << 64;
    for (Uint128 bit = top_bit<uint64_t>; bit != 0; bit >>= 1) {
        if (multiply_wide(root | bit, root | bit) <= square) {
            root |= bit;
        }
    }
    return root;
}

template <class Frac>
Parts<Frac> parts_sqrt(Parts<Frac> a, FloatStatus* status) {
    if (a.is_nan()) {
        return parts_return_nan(a, status);
    }
    if (a.sign && a.cls != float_class_zero) {
        return parts_invalid<Frac>(float_flag_invalid_sqrt_negative, status);
    }
    if (a.cls != float_class_normal) {
        return a;
    }
    // An odd exponent gives its last unit to the fraction, which then lies in [2, 4).
    const auto square = Wide<Frac>{a.frac} << (width<Frac> - 1 + (a.exp & 1));
    const Frac root = integer_sqrt(square);
    return {float_class_normal, false, a.exp >> 1, root | (multiply_wide(root, root) != square)};
}

template <class Frac>
Parts<Frac> parts_scalbn(Parts<Frac> a, int n, FloatStatus* status) {
    if (a.is_nan()) {
        return parts_return_nan(a, status);
    }
    if (a.cls == float_class_normal) {
        a.exp += clamp_scale(n);
    }
    return a;
}

/// Orders two values that are not NaNs, with -0 below +0.
template <class Frac>
int parts_order(const Parts<Frac>& a, const Parts<Frac>& b) {
    const int order = a.sign == b.sign ? parts_compare_magnitudes(a, b) : 1;
    return a.sign ? -order : order;
}

template <class Frac>
FloatRelation parts_compare(Parts<Frac> a, Parts<Frac> b, bool is_quiet, FloatStatus* status) {
    const unsigned ab_mask = a.mask() | b.mask();
    if (ab_mask & float_cmask_signaling_nan) {
        float_raise(float_flag_invalid | float_flag_invalid_snan_input, status);
        return float_relation_unordered;
    }
    if (ab_mask & float_cmask_quiet_nan) {
        float_raise(is_quiet ? 0 : float_flag_invalid, status);
        return float_relation_unordered;
    }
    return ab_mask == float_cmask_zero ? float_relation_equal : static_cast<FloatRelation>(parts_order(a, b));
}

template <class Frac>
Parts<Frac> parts_minmax_nan(Parts<Frac> a, Parts<Frac> b, unsigned flags, FloatStatus* status) {
    const bool signaling = (a.mask() | b.mask()) & float_cmask_signaling_nan;
    const bool number_wins = (flags & float_minmax_number_2019) || ((flags & float_minmax_number) && !signaling);
    if (!number_wins || (a.is_nan() && b.is_nan())) {
        return parts_select_nan(a, b, status);
    }
    float_raise(signaling ? float_flag_invalid : 0, status);
    return a.is_nan() ? b : a;
}

template <class Frac>
Parts<Frac> parts_minmax(Parts<Frac> a, Parts<Frac> b, unsigned flags, FloatStatus* status) {
    if (a.is_nan() || b.is_nan()) {
        return parts_minmax_nan(a, b, flags, status);
    }
    int order = flags & float_minmax_magnitude ? parts_compare_magnitudes(a, b) : 0;
    if (order == 0) {
        order = parts_order(a, b);
    }
    return (flags & float_minmax_minimum ? order > 0 : order < 0) ? b : a;
}

}  // namespace

template <AnyFloat F>
F SoftArithmetic<F>::add_or_sub(F a, F b, bool subtract, FloatStatus* status) {
    const auto core = [=](auto x, auto y) { return parts_addsub(x, y, subtract, status); };
    return compute<F>(status, core, a, b);
}

template <AnyFloat F>
F SoftArithmetic<F>::product(F a, F b, FloatStatus* status) {
    const auto core = [=](auto x, auto y) { return parts_mul(x, y, status); };
    return compute<F>(status, core, a, b);
}

template <AnyFloat F>
F SoftArithmetic<F>::quotient(F a, F b, FloatStatus* status) {
    const auto core = [=](auto x, auto y) { return parts_div(x, y, status); };
    return compute<F>(status, core, a, b);
}

template <AnyFloat F>
F SoftArithmetic<F>::fused_multiply_add(F a, F b, F c, unsigned flags, FloatStatus* status) {
    const auto core = [=](auto x, auto y, auto z) { return parts_muladd(x, y, z, flags, status); };
    return compute<F>(status, core, a, b, c);
}

template <AnyFloat F>
F SoftArithmetic<F>::square_root(F a, FloatStatus* status) {
    const auto core = [=](auto x) { return parts_sqrt(x, status); };
    return compute<F>(status, core, a);
}

template <AnyFloat F>
F SoftArithmetic<F>::remainder(F a, F b, FloatStatus* status) {
    uint64_t quotient;
    const auto core = [&](auto x, auto y) { return parts_modrem(x, y, false, &quotient, status); };
    return compute<F>(status, core, a, b);
}

template <AnyFloat F>
F SoftArithmetic<F>::scale_pow2(F a, int n, FloatStatus* status) {
    const auto core = [=](auto x) { return parts_scalbn(x, n, status); };
    return compute<F>(status, core, a);
}

template <AnyFloat F>
F SoftArithmetic<F>::minmax(F a, F b, unsigned flags, FloatStatus* status) {
    const auto core = [=](auto x, auto y) { return parts_minmax(x, y, flags, status); };
    return compute<F>(status, core, a, b);
}

template <AnyFloat F>
FloatRelation SoftArithmetic<F>::compare(F a, F b, bool is_quiet, FloatStatus* status) {
    if (!check_encoding(a, status) || !check_encoding(b, status)) {
        return float_relation_unordered;
    }
    return parts_compare(unpack_canonical(a, status), unpack_canonical(b, status), is_quiet, status);
}

template struct SoftArithmetic<float16>;
template struct SoftArithmetic<bfloat16>;
template struct SoftArithmetic<float32>;
template struct SoftArithmetic<float64>;
template struct SoftArithmetic<float64r32>;
template struct SoftArithmetic<float128>;
template struct SoftArithmetic<floatx80>;

}  // namespace zova
