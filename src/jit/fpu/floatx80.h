// What only the 80-bit extended format has. Its arithmetic is that of softfloat.h.
//
// An encoding with a non-zero exponent and a clear integer bit is no value. As an operand it raises
// invalid and gives floatx80_default_nan_value.

#pragma once

#include "jit/fpu/float_status.h"

namespace zova {

inline constexpr floatx80 floatx80_default_nan_value{0xc000000000000000, 0xffff};

bool floatx80_is_qnan(floatx80 a);
bool floatx80_is_snan(floatx80 a);
floatx80 floatx80_quieten_nan(floatx80 a);

/// The NaN result for two operands of which at least one is a NaN.
floatx80 floatx80_propagate_nan(floatx80 a, floatx80 b, FloatStatus* status);

/// Rounds to the status's x80_rounding_precision.
floatx80 floatx80_round_to_precision(floatx80 a, FloatStatus* status);

/// The IEEE remainder or, with `modulus`, `a` less `b` times the truncated quotient. For the modulus
/// `quotient` receives the low bits of that quotient, otherwise zero.
floatx80 floatx80_remainder_or_modulus(floatx80 a, floatx80 b, bool modulus, uint64_t* quotient, FloatStatus* status);
floatx80 floatx80_modulus(floatx80 a, floatx80 b, FloatStatus* status);

/// Rounds a 128-bit significand, whose integer bit is the top one, with a biased exponent. Only the
/// five IEEE rounding modes are allowed; results are never rebiased, nor flushed at full precision.
floatx80 floatx80_round_and_pack(FloatX80Precision precision, bool sign, int exponent, uint64_t high, uint64_t low,
                                 FloatStatus* status);

/// The same for a significand whose leading one can be anywhere.
floatx80 floatx80_normalize_round_and_pack(FloatX80Precision precision, bool sign, int exponent, uint64_t high,
                                           uint64_t low, FloatStatus* status);

/// The biased exponent and the significand that a denormal has once it is normalised.
void floatx80_normalize_subnormal(uint64_t significand, int* exponent, uint64_t* normalized);

}  // namespace zova
