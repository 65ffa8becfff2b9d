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
