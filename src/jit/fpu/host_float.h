// When the host's floating-point unit gives the same value and flags as software would.
//
// The host always runs in its default mode and its flags are never read. So it can only stand in
// when the status rounds to nearest-even and has nothing to learn from an inexact result.

#pragma once

#include <bit>
#include <limits>

#include "jit/fpu/formats.h"

#ifdef __FAST_MATH__
#error "The host fast paths need strict IEEE 754 arithmetic"
#endif

namespace zova {

template <class F>
concept HostFloat = std::same_as<F, float32> || std::same_as<F, float64>;

template <HostFloat F>
using HostType = std::conditional_t<std::same_as<F, float32>, float, double>;

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

template <HostFloat F>
constexpr HostType<F> to_host(F a) {
    return std::bit_cast<HostType<F>>(a);
}

constexpr float32 from_host(float a) { return std::bit_cast<float32>(a); }

constexpr float64 from_host(double a) { return std::bit_cast<float64>(a); }

inline bool host_rounding_is_usable(const FloatStatus* status) {
    return (status->exception_flags & float_flag_inexact) && status->rounding_mode == float_round_ties_even;
}

/// Whether the host's rounding is the status's. Its result then stands where the status has raised inexact already,
/// or where the result is exact.
inline bool host_rounds_as(const FloatStatus* status) { return status->rounding_mode == float_round_ties_even; }

inline bool host_inexact_raised(const FloatStatus* status) { return status->exception_flags & float_flag_inexact; }

/// Whether `sum`, the host's a + b, is exact: the rounding error of the two-sum steps is zero.
template <class T>
inline bool host_sum_is_exact(T a, T b, T sum) {
    const T b_part = sum - a, a_part = sum - b_part;
    return (a - a_part) + (b - b_part) == 0;
}

/// Whether `product`, the host's a * b, is exact. Single precision products are exact in double precision. A double
/// product's error is a multiple of the factors' units in the last place, which the fused a * b - product gets
/// exactly while the product is well above the denormals.
inline bool host_product_is_exact(float a, float b, float product) { return double(a) * double(b) == double(product); }

inline bool host_product_is_exact(double a, double b, double product) {
    return __builtin_fabs(product) >= 0x1p-767 && __builtin_fma(a, b, -product) == 0;
}

/// Whether the host, which never flushes, reads these operands as the status wants them read.
template <HostFloat... F>
inline bool host_operands_are_usable(const FloatStatus* status, F... operands) {
    return !status->flush_denormal_inputs || !(float_is_denormal(operands) || ...);
}

template <HostFloat... F>
inline bool host_can_compute(const FloatStatus* status, F... operands) {
    return host_rounding_is_usable(status) && host_operands_are_usable(status, operands...);
}

/// Whether a host result is finite and clear of the smallest normal. Then nothing was invalid,
/// tiny or too large on the way to it, and no operand was a NaN.
template <HostFloat F>
constexpr bool host_result_is_usable(F result) {
    constexpr F lowest = FloatTraits<F>::min_normal + 1;
    return float_magnitude(result) - lowest < float_infinity<F> - lowest;
}

inline float host_fma(float a, float b, float c) { return __builtin_fmaf(a, b, c); }

inline double host_fma(double a, double b, double c) { return __builtin_fma(a, b, c); }

inline float host_sqrt(float a) { return __builtin_sqrtf(a); }

inline double host_sqrt(double a) { return __builtin_sqrt(a); }

}  // namespace zova
