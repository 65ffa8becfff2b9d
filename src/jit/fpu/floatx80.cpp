// The 80-bit extended format: its explicit integer bit, its NaNs and its choice of precision.

#include "jit/fpu/floatx80.h"

#include <iterator>

#include "jit/fpu/parts_arithmetic.h"

namespace zova {

using namespace softfloat;

namespace {

constexpr FloatFormatInfo formats[] = {{15, 63}, {15, 52}, {15, 23}};
constexpr const FloatFormatInfo& full_format = formats[floatx80_precision_64];

constexpr uint16_t SIGN_BIT = 0x8000;
constexpr uint64_t INTEGER_BIT = top_bit<uint64_t>;
constexpr uint64_t QUIET_BIT = INTEGER_BIT >> 1;

constexpr int exponent_of(floatx80 a) { return a.sign_exponent & ~SIGN_BIT; }

floatx80 round_pack(Parts128 p, FloatX80Precision precision, FloatStatus* status) {
    parts_uncanon(p, floatx80_format(precision), status);
    const uint64_t significand = p.frac >> 64;
    return {p.cls >= float_class_inf ? significand | INTEGER_BIT : significand,
            static_cast<uint16_t>((p.sign ? SIGN_BIT : 0) | (p.exp & ~SIGN_BIT))};
}

}  // namespace

const FloatFormatInfo& softfloat::floatx80_format(FloatX80Precision precision) {
    assert(precision < std::size(formats));
    return formats[precision];
}

bool softfloat::check_encoding(floatx80 a, FloatStatus* status) {
    if (exponent_of(a) != 0 && !(a.significand & INTEGER_BIT)) {
        float_raise(float_flag_invalid, status);
        return false;
    }
    return true;
}

Parts128 softfloat::unpack_canonical(floatx80 a, FloatStatus* status) {
    if (!check_encoding(a, status)) {
        return Parts128::default_nan();
    }
    // With a zero exponent the integer bit counts as it stands, which takes care of pseudo-denormals.
    const uint64_t fraction = exponent_of(a) == 0 ? a.significand : a.significand & ~INTEGER_BIT;
    return parts_canonicalize((a.sign_exponent & SIGN_BIT) != 0, exponent_of(a), Uint128{fraction} << 64, full_format,
                              status);
}

floatx80 softfloat::floatx80_round_pack_canonical(Parts128 p, FloatStatus* status) {
    return round_pack(p, status->x80_rounding_precision, status);
}

bool floatx80_is_qnan(floatx80 a) {
    return exponent_of(a) == full_format.exponent_max() && (a.significand & QUIET_BIT);
}

bool floatx80_is_snan(floatx80 a) {
    return exponent_of(a) == full_format.exponent_max() && !(a.significand & QUIET_BIT) &&
           (a.significand & (QUIET_BIT - 1));
}

floatx80 floatx80_quieten_nan(floatx80 a) { return {a.significand | INTEGER_BIT | QUIET_BIT, a.sign_exponent}; }

floatx80 floatx80_propagate_nan(floatx80 a, floatx80 b, FloatStatus* status) {
    floatx80 result = floatx80_is_qnan(a) ? a : b;
    if (floatx80_is_snan(a) || floatx80_is_snan(b)) {
        float_raise(float_flag_invalid, status);
        result = floatx80_quieten_nan(floatx80_is_snan(a) ? a : b);
    }
    return status->use_default_nan ? floatx80_default_nan_value : result;
}

floatx80 floatx80_round_to_precision(floatx80 a, FloatStatus* status) {
    const auto core = [](Parts128 p) { return p; };
    return compute<floatx80>(status, core, a);
}

floatx80 floatx80_remainder_or_modulus(floatx80 a, floatx80 b, bool modulus, uint64_t* quotient, FloatStatus* status) {
    uint64_t truncated = 0;
    const auto core = [&](Parts128 x, Parts128 y) { return parts_modrem(x, y, modulus, &truncated, status); };
    const floatx80 result = compute<floatx80>(status, core, a, b);
    *quotient = modulus ? truncated : 0;
    return result;
}

floatx80 floatx80_modulus(floatx80 a, floatx80 b, FloatStatus* status) {
    uint64_t quotient;
    return floatx80_remainder_or_modulus(a, b, true, &quotient, status);
}

floatx80 floatx80_round_and_pack(FloatX80Precision precision, bool sign, int exponent, uint64_t high, uint64_t low,
                                 FloatStatus* status) {
    assert(status->rounding_mode <= float_round_ties_away);
    FloatStatus plain = *status;
    plain.rebias_on_overflow = plain.rebias_on_underflow = false;
    plain.flush_outputs_to_zero &= precision != floatx80_precision_64;

    const Parts128 p{float_class_normal, sign, exponent - full_format.exponent_bias(), Uint128{high} << 64 | low};
    floatx80 result = round_pack(p, precision, &plain);
    if (result.significand == 0) {
        result.sign_exponent &= SIGN_BIT;
    }
    float_raise(plain.exception_flags, status);
    return result;
}

floatx80 floatx80_normalize_round_and_pack(FloatX80Precision precision, bool sign, int exponent, uint64_t high,
                                           uint64_t low, FloatStatus* status) {
    const auto p = Parts128::normalized(sign, exponent, Uint128{high} << 64 | low);
    if (p.cls == float_class_zero) {
        return round_pack(p, precision, status);
    }
    return floatx80_round_and_pack(precision, sign, p.exp, p.frac >> 64, p.frac, status);
}

void floatx80_normalize_subnormal(uint64_t significand, int* exponent, uint64_t* normalized) {
    const int shift = leading_zeros(significand);
    *normalized = significand ? significand << shift : 0;
    *exponent = 1 - shift;
}

}  // namespace zova
