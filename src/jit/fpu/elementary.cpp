// The base-2 logarithm and exponential.

#include <cstdlib>

#include "jit/fpu/parts_arithmetic.h"

namespace zova {

using namespace softfloat;

namespace {

/// The logarithm of a fraction in [1, 2), one bit for each squaring. The result lies below the top bit.
Uint128 log2_of_fraction(Uint128 frac) {
    Uint128 result = 0;
    for (Uint128 bit = top_bit<Uint128> / 2; bit != 0 && frac != top_bit<Uint128>; bit >>= 1) {
        const Uint256 square = multiply_wide(frac, frac);
        const bool at_least_two = square >= top_bit<Uint256>;
        frac = (at_least_two ? square : square << 1).high;
        result |= at_least_two ? bit : 0;
    }
    return result | (frac != top_bit<Uint128>);
}

/// Computed in 128 bits, so that enough are left after the cancellation near one.
Parts128 parts_log2(Parts128 a, FloatStatus* status) {
    if (a.is_nan()) {
        return parts_return_nan(a, status);
    }
    if (a.cls == float_class_zero) {
        float_raise(float_flag_divide_by_zero, status);
        return Parts128::infinity(true);
    }
    if (a.sign) {
        return parts_invalid<Uint128>(0, status);
    }
    if (a.cls == float_class_inf) {
        return a;
    }
    const Parts128 whole = parts_from_integer<Uint128>(a.exp < 0, std::abs(a.exp), 0);
    return parts_add_numbers(whole, Parts128::normalized(false, 0, log2_of_fraction(a.frac)), status);
}

template <HostFloat F>
F float_log2(F a, FloatStatus* status) {
    const auto core = [=](Parts64 p) { return parts_resize<uint64_t>(parts_log2(parts_resize<Uint128>(p), status)); };
    return compute<F>(status, core, a);
}

/// 2 to the power `x`, for a magnitude of at most a half, from the Taylor series of e^(x ln 2).
Parts64 exp2_series(Parts64 x) {
    constexpr int TERMS = 15;
    constexpr float64 LN_2 = 0x3fe62e42fefa39ef;

    FloatStatus unused{};
    const Parts64 exponent = parts_mul(x, unpack_canonical(LN_2, &unused), &unused);
    Parts64 power = exponent;
    Parts64 sum = unpack_canonical(float_one<float64>, &unused);
    double factorial = 1;
    for (int i = 1; i <= TERMS; i++) {
        factorial *= i;
        sum = parts_muladd(unpack_canonical(from_host(1 / factorial), &unused), power, sum, 0, &unused);
        power = parts_mul(power, exponent, &unused);
    }
    return sum;
}

}  // namespace

float32 float32_log2(float32 a, FloatStatus* status) { return float_log2(a, status); }

float64 float64_log2(float64 a, FloatStatus* status) { return float_log2(a, status); }

float32 float32_exp2(float32 a, FloatStatus* status) {
    const Parts64 x = unpack_canonical(a, status);
    if (x.is_nan()) {
        return round_pack_canonical<float32>(parts_return_nan(x, status), status);
    }
    if (x.cls == float_class_zero) {
        return float_one<float32>;
    }
    if (x.cls == float_class_inf) {
        return x.sign ? 0 : a;
    }
    float_raise(float_flag_inexact, status);

    // The series only converges quickly near zero, so the nearest integer is taken out first.
    // One that saturates is far out of range either way.
    FloatStatus split{};
    const int whole = float_to_int_rounded<int16_t>(a, &split);
    const Parts64 rest =
        split.exception_flags & float_flag_invalid
            ? Parts64::zero(false)
            : parts_addsub(x, parts_from_integer<uint64_t>(whole < 0, std::abs(whole), 0), true, &split);
    Parts64 result = exp2_series(rest);
    result.exp += whole;
    return round_pack_canonical<float32>(result, status);
}

}  // namespace zova
