// Binary size units, and rounding to multiples.

#pragma once

#include <cstdint>
#include <type_traits>

namespace zova {

inline constexpr uint64_t KiB = uint64_t{1} << 10;
inline constexpr uint64_t MiB = uint64_t{1} << 20;
inline constexpr uint64_t GiB = uint64_t{1} << 30;
inline constexpr uint64_t TiB = uint64_t{1} << 40;
inline constexpr uint64_t PiB = uint64_t{1} << 50;
inline constexpr uint64_t EiB = uint64_t{1} << 60;

// `value` is not negative; `unit` is positive and need not be a power of two.

template <class T>
constexpr T div_round_up(T value, std::type_identity_t<T> unit) {
    return value / unit + (value % unit != 0);
}

template <class T>
constexpr T align_down(T value, std::type_identity_t<T> unit) {
    return value - value % unit;
}

template <class T>
constexpr T align_up(T value, std::type_identity_t<T> unit) {
    return div_round_up(value, unit) * unit;
}

template <class T>
constexpr bool is_aligned(T value, std::type_identity_t<T> unit) {
    return value % unit == 0;
}

}  // namespace zova
