// The unsigned integers that fractions are computed in, and the shifts that keep a sticky bit.

#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <type_traits>

namespace zova::softfloat {

using Uint128 = unsigned __int128;

/// Just enough of an integer to hold the exact product of two 128-bit fractions.
struct Uint256 {
    Uint128 high;
    Uint128 low;

    constexpr Uint256(Uint128 value = 0) : high(0), low(value) {}
    constexpr Uint256(Uint128 high_half, Uint128 low_half) : high(high_half), low(low_half) {}

    explicit constexpr operator Uint128() const { return low; }
    friend constexpr auto operator<=>(Uint256, Uint256) = default;

    friend constexpr Uint256 operator|(Uint256 a, Uint256 b) { return {a.high | b.high, a.low | b.low}; }

    friend constexpr Uint256 operator+(Uint256 a, Uint256 b) {
        const Uint128 low = a.low + b.low;
        return {a.high + b.high + (low < a.low), low};
    }

    friend constexpr Uint256 operator-(Uint256 a, Uint256 b) {
        return {a.high - b.high - (a.low < b.low), a.low - b.low};
    }

    friend constexpr Uint256 operator<<(Uint256 a, int n) {
        if (n >= 128) {
            return {a.low << (n - 128), 0};
        }
        return n == 0 ? a : Uint256{a.high << n | a.low >> (128 - n), a.low << n};
    }

    friend constexpr Uint256 operator>>(Uint256 a, int n) {
        if (n >= 128) {
            return a.high >> (n - 128);
        }
        return n == 0 ? a : Uint256{a.high >> n, a.low >> n | a.high << (128 - n)};
    }
};

template <class U>
inline constexpr int width = sizeof(U) * 8;

template <class U>
inline constexpr U top_bit = U{1} << (width<U> - 1);

/// The integer of twice the width.
template <class U>
using Wide = std::conditional_t<width<U> == 64, Uint128, Uint256>;

constexpr int leading_zeros(uint64_t a) { return std::countl_zero(a); }

constexpr int leading_zeros(Uint128 a) {
    const uint64_t high = a >> 64;
    return high ? leading_zeros(high) : 64 + leading_zeros(static_cast<uint64_t>(a));
}

constexpr int leading_zeros(Uint256 a) { return a.high ? leading_zeros(a.high) : 128 + leading_zeros(a.low); }

constexpr Uint128 multiply_wide(uint64_t a, uint64_t b) { return Uint128{a} * b; }

constexpr Uint256 multiply_wide(Uint128 a, Uint128 b) {
    const uint64_t a_high = a >> 64, a_low = a;
    const uint64_t b_high = b >> 64, b_low = b;
    const Uint256 outer{multiply_wide(a_high, b_high), multiply_wide(a_low, b_low)};
    const Uint256 inner = Uint256{multiply_wide(a_high, b_low)} + multiply_wide(a_low, b_high);
    return outer + (inner << 64);
}

/// Shifts right by any distance; bit 0 is set if a one was lost.
template <class U>
constexpr U shift_right_sticky(U a, int n) {
    if (n >= width<U>) {
        return U{a != U{0}};
    }
    const U shifted = a >> n;
    return shifted | U{(shifted << n) != a};
}

/// The upper half of `a`; bit 0 is set if the lower half is not zero.
template <class U>
constexpr U narrow_sticky(Wide<U> a) {
    return static_cast<U>(a >> width<U>) | U{static_cast<U>(a) != 0};
}

}  // namespace zova::softfloat
