// The value types of soft-float, and the record of modes and flags that every operation takes.

#pragma once

#include <cstdint>

namespace zova {

// Values are their encodings. The three that the guest's registers hold are plain integers; the
// others have types of their own, so that an operand's type always tells its format.
using float16 = uint16_t;
using float32 = uint32_t;
using float64 = uint64_t;
using float128 = unsigned __int128;
enum class bfloat16 : uint16_t {};
/// A double whose operations round to the precision and range of a single.
enum class float64r32 : uint64_t {};

/// 80-bit extended precision. Bit 63 of the significand is the explicit integer bit.
struct floatx80 {
    uint64_t significand;
    uint16_t sign_exponent;

    friend constexpr bool operator==(floatx80, floatx80) = default;
};

enum FloatRoundMode : uint8_t {
    float_round_ties_even = 0,
    float_round_toward_negative = 1,
    float_round_toward_positive = 2,
    float_round_to_zero = 3,
    float_round_ties_away = 4,
    float_round_to_odd = 5,               ///< Overflow gives the largest finite value.
    float_round_to_odd_overflow_inf = 6,  ///< Not for rounding to an integer.
};

/// Significand width of extended results.
enum FloatX80Precision : uint8_t {
    floatx80_precision_64 = 0,
    floatx80_precision_53 = 1,
    floatx80_precision_24 = 2,
};

enum FloatFlag : uint16_t {
    float_flag_invalid = 0x0001,
    float_flag_divide_by_zero = 0x0002,
    float_flag_overflow = 0x0004,
    float_flag_underflow = 0x0008,
    float_flag_inexact = 0x0010,
    float_flag_input_denormal = 0x0020,   ///< An operand was flushed to zero.
    float_flag_output_denormal = 0x0040,  ///< A result was flushed to zero.
    // Why an operation was invalid; always raised together with float_flag_invalid.
    float_flag_invalid_inf_sub_inf = 0x0080,
    float_flag_invalid_inf_mul_zero = 0x0100,
    float_flag_invalid_inf_div_inf = 0x0200,
    float_flag_invalid_zero_div_zero = 0x0400,
    float_flag_invalid_sqrt_negative = 0x0800,
    float_flag_invalid_to_integer = 0x1000,
    float_flag_invalid_snan_input = 0x2000,
};

/// One floating-point context. Operations read the modes and only ever set flags, without atomics:
/// a record belongs to one thread at a time. All zeros is the IEEE 754 default.
struct FloatStatus {
    uint16_t exception_flags;
    FloatRoundMode rounding_mode;
    bool flush_denormal_inputs;
    bool flush_outputs_to_zero;
    bool tiny_before_rounding;
    bool use_default_nan;
    bool rebias_on_overflow;
    bool rebias_on_underflow;
    FloatX80Precision x80_rounding_precision;
};

constexpr void float_raise(unsigned flags, FloatStatus* status) { status->exception_flags |= flags; }

}  // namespace zova
