// For out-of-line vector helpers: loops over the elements of register slices, and operations on one element.
//
// An element operation is a type whose call operator takes and gives unsigned or signed integers; the loop's
// element type decides which. Slices may be the same register, and are never assumed to be aligned.

#pragma once

#include <bit>
#include <limits>
#include <type_traits>

#include "jit/tcg/simd_desc.h"

namespace zova {

template <class T>
constexpr int LANE_BITS = 8 * sizeof(T);

/// The integer of 2^Vece bytes.
template <unsigned Vece>
using ULane =
    std::conditional_t <
    Vece<2, std::conditional_t<Vece == 0, uint8_t, uint16_t>, std::conditional_t<Vece == 2, uint32_t, uint64_t>>;
template <unsigned Vece>
using SLane = std::make_signed_t<ULane<Vece>>;

template <class T>
T lane_get(const void* slice, intptr_t index) {
    T value;
    std::memcpy(&value, static_cast<const char*>(slice) + index * sizeof(T), sizeof(T));
    return value;
}

template <class T>
void lane_set(void* slice, intptr_t index, std::type_identity_t<T> value) {
    std::memcpy(static_cast<char*>(slice) + index * sizeof(T), &value, sizeof(T));
}

/// How many elements the operation has.
template <class T>
intptr_t lane_count(SimdDesc desc) {
    return simd_oprsz(desc) / intptr_t{sizeof(T)};
}

/// d[i] = op(sources[i]...), and then the tail is cleared.
template <class T, class Op, class... Slices>
void lanes_map(void* d, SimdDesc desc, Op op, const Slices*... sources) {
    for (intptr_t i = 0, count = lane_count<T>(desc); i < count; i++) {
        lane_set<T>(d, i, op(lane_get<T>(sources, i)...));
    }
    simd_clear_tail(d, desc);
}

// The usual shapes of helper.

template <class T, class Op>
void gvec_unary(void* d, const void* a, SimdDesc desc) {
    lanes_map<T>(d, desc, Op{}, a);
}

template <class T, class Op>
void gvec_binary(void* d, const void* a, const void* b, SimdDesc desc) {
    lanes_map<T>(d, desc, Op{}, a, b);
}

template <class T, class Op>
void gvec_ternary(void* d, const void* a, const void* b, const void* c, SimdDesc desc) {
    lanes_map<T>(d, desc, Op{}, a, b, c);
}

/// The second operand is the low element of `scalar`.
template <class T, class Op>
void gvec_with_scalar(void* d, const void* a, uint64_t scalar, SimdDesc desc) {
    lanes_map<T>(
        d, desc, [scalar](T x) { return Op{}(x, T(scalar)); }, a);
}

/// The second operand is the descriptor's data.
template <class T, class Op>
void gvec_with_data(void* d, const void* a, SimdDesc desc) {
    gvec_with_scalar<T, Op>(d, a, simd_data(desc), desc);
}

template <class T>
constexpr T lane_mask(bool holds) {
    return holds ? T(~T{0}) : T{0};
}

/// The bound that a result lies beyond when it overflows in that direction.
template <class T>
constexpr T lane_limit(bool negative) {
    return negative ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

// Arithmetic wraps. Shift counts are taken modulo the element width.
// clang-format off
struct LaneAdd    { template <class T> T operator()(T a, T b) const { return a + b; } };
struct LaneSub    { template <class T> T operator()(T a, T b) const { return a - b; } };
struct LaneMul    { template <class T> T operator()(T a, T b) const { return a * b; } };
struct LaneMin    { template <class T> T operator()(T a, T b) const { return a < b ? a : b; } };
struct LaneMax    { template <class T> T operator()(T a, T b) const { return a < b ? b : a; } };
struct LaneNeg    { template <class T> T operator()(T a) const { return -a; } };
struct LaneAbs    { template <class T> T operator()(T a) const { return a < 0 ? -a : a; } };
struct LaneShl    { template <class T> T operator()(T a, T n) const { return a << (n & (LANE_BITS<T> - 1)); } };
struct LaneShr    { template <class T> T operator()(T a, T n) const { return a >> (n & (LANE_BITS<T> - 1)); } };
struct LaneRotl   { template <class T> T operator()(T a, T n) const { return std::rotl(a, n & (LANE_BITS<T> - 1)); } };
struct LaneRotr   { template <class T> T operator()(T a, T n) const { return std::rotr(a, n & (LANE_BITS<T> - 1)); } };
struct LaneEq     { template <class T> T operator()(T a, T b) const { return lane_mask<T>(a == b); } };
struct LaneNe     { template <class T> T operator()(T a, T b) const { return lane_mask<T>(a != b); } };
struct LaneLt     { template <class T> T operator()(T a, T b) const { return lane_mask<T>(a < b); } };
struct LaneLe     { template <class T> T operator()(T a, T b) const { return lane_mask<T>(a <= b); } };
// clang-format on

struct LaneSaturatingAdd {
    template <class T>
    T operator()(T a, T b) const {
        T sum;
        return __builtin_add_overflow(a, b, &sum) ? lane_limit<T>(std::is_signed_v<T> && b < T{1}) : sum;
    }
};

struct LaneSaturatingSub {
    template <class T>
    T operator()(T a, T b) const {
        T difference;
        return __builtin_sub_overflow(a, b, &difference) ? lane_limit<T>(b > 0) : difference;
    }
};

}  // namespace zova
