// The run-time helpers of the SVE and SVE2 integer instructions that mix element sizes or combine elements: long,
// wide and narrowing arithmetic, complex integer arithmetic, dot products, matrix multiplies, indexed multiplies,
// polynomial multiplies, bit permutations, character matches and histograms.
//
// Images are those of sve_fp.h. A wide element k overlaps the narrow elements 2k (its bottom half) and 2k + 1 (its
// top half); a segment is 16 bytes. Every helper reads the sources of an element, pair or segment before it writes
// it and walks upward, so the destination may be any source. Saturation is silent: these instructions have no
// cumulative saturation flag.

#pragma once

#include <algorithm>
#include <bit>
#include <limits>
#include <type_traits>

#include "arm/helpers/sve.h"
#include "arm/helpers/sve_fp.h"

namespace zova {

namespace sve2_detail {

using Wide = __int128;

/// The integer of half the width, of the same signedness.
template <class W>
using Half = std::conditional_t<std::is_signed_v<W>, std::make_signed_t<ULane<std::countr_zero(sizeof(W)) - 1>>,
                                ULane<std::countr_zero(sizeof(W)) - 1>>;

template <class T>
constexpr T clamp(Wide value) {
    return T(std::clamp<Wide>(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

/// The multiply-accumulate step of SQRDMLAH and SQRDMLSH: (acc * 2^(w-1) +- x * y + 2^(w-2)) >> (w-1), saturated.
template <class T>
constexpr T rounding_doubling_mla(T x, T y, T acc, bool negate) {
    constexpr int bits = LANE_BITS<T>;
    const Wide product = Wide{x} * y;
    const Wide sum = Wide{acc} * (Wide{1} << (bits - 1)) + (negate ? -product : product) + (Wide{1} << (bits - 2));
    return clamp<T>(sum >> (bits - 1));
}

/// 2 * x * y of narrow values in the wide type, saturated (only the most negative value squared overflows).
template <class W>
constexpr W doubling_product(W x, W y) {
    return clamp<W>(2 * Wide{x} * y);
}

}  // namespace sve2_detail

// Long and wide arithmetic. W is the wide element type, whose signedness is the instruction's.

struct Sve2Add {
    template <class W>
    W operator()(W x, W y) const {
        return W(x + y);
    }
};
struct Sve2Sub {
    template <class W>
    W operator()(W x, W y) const {
        return W(x - y);
    }
};
struct Sve2AbsDiff {
    template <class W>
    W operator()(W x, W y) const {
        return W(x > y ? x - y : y - x);
    }
};
struct Sve2Mul {
    template <class W>
    W operator()(W x, W y) const {
        return W(sve2_detail::Wide{x} * y);
    }
};
struct Sve2SatDoublingMul {
    template <class W>
    W operator()(W x, W y) const {
        return sve2_detail::doubling_product(x, y);
    }
};

/// Accumulations: a + op(x, y) or a - op(x, y), modulo 2^w or saturated.
template <class Op, bool Subtract, bool Saturate>
struct Sve2Accumulate {
    template <class W>
    W operator()(W a, W x, W y) const {
        const W p = Op{}(x, y);
        if constexpr (Saturate) {
            return sve2_detail::clamp<W>(Subtract ? sve2_detail::Wide{a} - p : sve2_detail::Wide{a} + p);
        } else {
            return W(Subtract ? a - p : a + p);
        }
    }
};

/// SADDLB and the other long forms: data bit 0 selects the half of n, bit 1 that of m.
template <class W, class Op>
void sve2_long(void* d, const void* n, const void* m, SimdDesc desc) {
    using N = sve2_detail::Half<W>;
    const intptr_t sel_n = simd_data(desc) & 1, sel_m = (simd_data(desc) >> 1) & 1;
    for (intptr_t k = 0; k < simd_oprsz(desc) / intptr_t{sizeof(W)}; k++) {
        const W x = sve_detail::load<N>(n, (2 * k + sel_n) * sizeof(N));
        const W y = sve_detail::load<N>(m, (2 * k + sel_m) * sizeof(N));
        sve_detail::store<W>(d, k * sizeof(W), Op{}(x, y));
    }
}

/// The accumulating long forms. With `SameHalf` the data value selects the half of both sources; otherwise bit 0
/// selects that of n and bit 1 that of m.
template <class W, class Op, bool SameHalf>
void sve2_long_accumulate(void* d, const void* n, const void* m, const void* a, SimdDesc desc) {
    using N = sve2_detail::Half<W>;
    const int data = simd_data(desc);
    const intptr_t sel_n = data & 1, sel_m = SameHalf ? data & 1 : (data >> 1) & 1;
    for (intptr_t k = 0; k < simd_oprsz(desc) / intptr_t{sizeof(W)}; k++) {
        const W x = sve_detail::load<N>(n, (2 * k + sel_n) * sizeof(N));
        const W y = sve_detail::load<N>(m, (2 * k + sel_m) * sizeof(N));
        sve_detail::store<W>(d, k * sizeof(W), Op{}(sve_detail::load<W>(a, k * sizeof(W)), x, y));
    }
}

/// SADDWB and the other wide forms: the wide n with the half of m that data bit 0 selects.
template <class W, class Op>
void sve2_wide(void* d, const void* n, const void* m, SimdDesc desc) {
    using N = sve2_detail::Half<W>;
    const intptr_t sel = simd_data(desc) & 1;
    for (intptr_t k = 0; k < simd_oprsz(desc) / intptr_t{sizeof(W)}; k++) {
        const W y = sve_detail::load<N>(m, (2 * k + sel) * sizeof(N));
        sve_detail::store<W>(d, k * sizeof(W), Op{}(sve_detail::load<W>(n, k * sizeof(W)), y));
    }
}

/// EORBT and EORTB: the element of each pair that data bit 0 selects is n's XOR the one of m that bit 1 selects.
template <class T>
void sve2_eoril(void* d, const void* n, const void* m, SimdDesc desc) {
    const intptr_t s1 = simd_data(desc) & 1, s2 = (simd_data(desc) >> 1) & 1;
    for (intptr_t p = 0; p < simd_oprsz(desc) / intptr_t{2 * sizeof(T)}; p++) {
        const intptr_t at = (2 * p + s1) * sizeof(T);
        sve_detail::store<T>(d, at, T(sve_detail::load<T>(n, at) ^ sve_detail::load<T>(m, (2 * p + s2) * sizeof(T))));
    }
}

/// ADCLB, ADCLT, SBCLB and SBCLT, on pairs of halves T: the even half is a's even half plus the half of n that data
/// bit 0 selects (inverted with bit 1) plus the carry in bit 0 of m's odd half; the odd half is the carry out.
template <class T>
void sve2_adcl(void* d, const void* n, const void* m, const void* a, SimdDesc desc) {
    const intptr_t sel = simd_data(desc) & 1;
    const T invert = (simd_data(desc) & 2) ? T(~T{0}) : T{0};
    for (intptr_t k = 0; k < simd_oprsz(desc) / intptr_t{2 * sizeof(T)}; k++) {
        const intptr_t even = 2 * k * sizeof(T), odd = even + sizeof(T);
        const T carry = sve_detail::load<T>(m, odd) & 1;
        const T e2 = sve_detail::load<T>(n, even + sel * sizeof(T)) ^ invert;
        const T e1 = sve_detail::load<T>(a, even);
        const sve2_detail::Wide sum = sve2_detail::Wide{carry} + e1 + e2;
        sve_detail::store<T>(d, even, T(sum));
        sve_detail::store<T>(d, odd, T(sum >> LANE_BITS<T>));
    }
}

/// Where a narrowed result goes: the bottom half with the top zeroed, or the top half with the bottom kept.
template <class W, bool Top>
inline void sve2_store_narrow(void* d, intptr_t k, W narrow_bits) {
    constexpr int half = LANE_BITS<W> / 2;
    using U = std::make_unsigned_t<W>;
    const U low_mask = U(~U{0}) >> half;
    const U value = U(narrow_bits) & low_mask;
    if constexpr (Top) {
        const U old = sve_detail::load<U>(d, k * sizeof(W));
        sve_detail::store<U>(d, k * sizeof(W), U((old & low_mask) | U(value << half)));
    } else {
        sve_detail::store<U>(d, k * sizeof(W), value);
    }
}

/// The range that a narrowing operation clamps to.
enum class SveNarrow { TRUNCATE, SIGNED, UNSIGNED };

template <class W, SveNarrow Range>
constexpr W sve2_narrow(sve2_detail::Wide value) {
    using N = sve2_detail::Half<std::make_unsigned_t<W>>;
    if constexpr (Range == SveNarrow::SIGNED) {
        return W(sve2_detail::clamp<std::make_signed_t<N>>(value));
    } else if constexpr (Range == SveNarrow::UNSIGNED) {
        return W(sve2_detail::clamp<N>(value));
    } else {
        return W(value);
    }
}

/// SQXTNB/T, UQXTNB/T and SQXTUNB/T: W's signedness is the source's.
template <class W, SveNarrow Range, bool Top>
void sve2_extract_narrow(void* d, const void* n, SimdDesc desc) {
    for (intptr_t k = 0; k < simd_oprsz(desc) / intptr_t{sizeof(W)}; k++) {
        sve2_store_narrow<W, Top>(d, k, sve2_narrow<W, Range>(sve_detail::load<W>(n, k * sizeof(W))));
    }
}

/// SHRNB and the other narrowing shifts by the data (1 to the narrow width), W's signedness being the source's.
template <class W, SveNarrow Range, bool Round, bool Top>
void sve2_shift_narrow(void* d, const void* n, SimdDesc desc) {
    const int shift = simd_data(desc);
    for (intptr_t k = 0; k < simd_oprsz(desc) / intptr_t{sizeof(W)}; k++) {
        const sve2_detail::Wide x = sve_detail::load<W>(n, k * sizeof(W));
        const sve2_detail::Wide r = (x >> shift) + (Round ? (x >> (shift - 1)) & 1 : 0);
        sve2_store_narrow<W, Top>(d, k, sve2_narrow<W, Range>(r));
    }
}

/// ADDHNB/T, RADDHNB/T, SUBHNB/T and RSUBHNB/T: the upper half of the sum or difference modulo 2^w.
template <class W, bool Subtract, bool Round, bool Top>
void sve2_high_narrow(void* d, const void* n, const void* m, SimdDesc desc) {
    constexpr int half = LANE_BITS<W> / 2;
    for (intptr_t k = 0; k < simd_oprsz(desc) / intptr_t{sizeof(W)}; k++) {
        const W x = sve_detail::load<W>(n, k * sizeof(W)), y = sve_detail::load<W>(m, k * sizeof(W));
        const W r = W(W(Subtract ? x - y : x + y) + (Round ? W(W{1} << (half - 1)) : W{0}));
        sve2_store_narrow<W, Top>(d, k, W(r >> half));
    }
}

/// SSHLLB/T and USHLLB/T: the half of n that data bit 0 selects, extended and shifted left by data bits 1 and up.
template <class W>
void sve2_shift_left_long(void* d, const void* n, SimdDesc desc) {
    using N = sve2_detail::Half<W>;
    const intptr_t sel = simd_data(desc) & 1;
    const int shift = simd_data(desc) >> 1;
    for (intptr_t k = 0; k < simd_oprsz(desc) / intptr_t{sizeof(W)}; k++) {
        const W x = sve_detail::load<N>(n, (2 * k + sel) * sizeof(N));
        sve_detail::store<W>(d, k * sizeof(W), W(std::make_unsigned_t<W>(x) << shift));
    }
}

// Complex integer arithmetic. A rotation r (0 to 3) gives sel_a = r & 1, and subtracts from the real part for 1 and
// 2 and from the imaginary part for 2 and 3.

/// CMLA (Saturating clear) and SQRDCMLAH (set), of vectors or, with `Indexed`, of one complex pair of m in each
/// segment (data bits 2-3).
template <class T, bool Saturating, bool Indexed>
void sve2_complex_mla(void* d, const void* n, const void* m, const void* a, SimdDesc desc) {
    const int data = simd_data(desc), rotation = data & 3, index = (data >> 2) & 3;
    const intptr_t sel_a = rotation & 1, sel_b = 1 - sel_a;
    const bool sub_r = rotation == 1 || rotation == 2, sub_i = rotation >= 2;
    constexpr intptr_t e = sizeof(T), per_segment = 16 / e;
    const auto step = [](T x, T y, T acc, bool negate) {
        if constexpr (Saturating) {
            return sve2_detail::rounding_doubling_mla(x, y, acc, negate);
        } else {
            using U = std::make_unsigned_t<T>;
            const uint64_t product = uint64_t(U(x)) * uint64_t(U(y));
            return T(negate ? uint64_t(U(acc)) - product : uint64_t(U(acc)) + product);
        }
    };
    for (intptr_t seg = 0; seg < simd_oprsz(desc) / e; seg += per_segment) {
        T ya_index{}, yb_index{};
        if constexpr (Indexed) {
            ya_index = sve_detail::load<T>(m, (seg + 2 * index + sel_a) * e);
            yb_index = sve_detail::load<T>(m, (seg + 2 * index + sel_b) * e);
        }
        for (intptr_t k = seg; k < seg + per_segment; k += 2) {
            const T x = sve_detail::load<T>(n, (k + sel_a) * e);
            const T ya = Indexed ? ya_index : sve_detail::load<T>(m, (k + sel_a) * e);
            const T yb = Indexed ? yb_index : sve_detail::load<T>(m, (k + sel_b) * e);
            const T real = step(x, ya, sve_detail::load<T>(a, k * e), sub_r);
            const T imag = step(x, yb, sve_detail::load<T>(a, (k + 1) * e), sub_i);
            sve_detail::store<T>(d, k * e, real);
            sve_detail::store<T>(d, (k + 1) * e, imag);
        }
    }
}

/// CDOT: each element (32 bits of bytes, or 64 of halfwords) of a gains the complex dot product of the two complex
/// numbers in the same element of n and of m, or of the element of m that data bits 2-3 index in each segment.
template <class T, bool Indexed>
void sve2_cdot(void* d, const void* n, const void* m, const void* a, SimdDesc desc) {
    using N = std::conditional_t<sizeof(T) == 4, int8_t, int16_t>;
    const int data = simd_data(desc), rotation = data & 3, index = (data >> 2) & 3;
    const intptr_t sel_a = rotation & 1, sel_b = 1 - sel_a;
    const int64_t t = (rotation == 0 || rotation == 3) ? -1 : 1;
    constexpr intptr_t e = sizeof(T), per_segment = 16 / e;
    for (intptr_t seg = 0; seg < simd_oprsz(desc) / e; seg += per_segment) {
        N indexed[4];
        for (int j = 0; j < 4; j++) {
            indexed[j] = sve_detail::load<N>(m, (seg + index) * e + j * intptr_t{sizeof(N)});
        }
        for (intptr_t k = seg; k < seg + per_segment; k++) {
            int64_t sum = 0;
            for (int i = 0; i < 2; i++) {
                const auto narrow = [&](const void* image, int j) {
                    return int64_t{sve_detail::load<N>(image, k * e + j * intptr_t{sizeof(N)})};
                };
                const auto part = [&](int j) { return Indexed ? int64_t{indexed[j]} : narrow(m, j); };
                sum +=
                    narrow(n, 2 * i) * part(2 * i + int(sel_a)) + t * narrow(n, 2 * i + 1) * part(2 * i + int(sel_b));
            }
            using U = std::make_unsigned_t<T>;
            sve_detail::store<U>(d, k * e, U(sve_detail::load<U>(a, k * e) + U(sum)));
        }
    }
}

/// SQRDMLAH and SQRDMLSH (indexed): with the element of m that the data indexes in each segment.
template <class T, bool Negate>
void sve2_sqrdmlah_idx(void* d, const void* n, const void* m, const void* a, SimdDesc desc) {
    constexpr intptr_t e = sizeof(T), per_segment = 16 / e;
    const intptr_t index = simd_data(desc);
    for (intptr_t seg = 0; seg < simd_oprsz(desc) / e; seg += per_segment) {
        const T y = sve_detail::load<T>(m, (seg + index) * e);
        for (intptr_t j = seg; j < seg + per_segment; j++) {
            sve_detail::store<T>(d, j * e,
                                 sve2_detail::rounding_doubling_mla(sve_detail::load<T>(n, j * e), y,
                                                                    sve_detail::load<T>(a, j * e), Negate));
        }
    }
}

/// The indexed long forms: data bit 0 selects the half of n, bits 1-3 the narrow element of m in each segment.
template <class W, class Op>
void sve2_long_idx(void* d, const void* n, const void* m, SimdDesc desc) {
    using N = sve2_detail::Half<W>;
    constexpr intptr_t per_segment = 16 / sizeof(W);
    const intptr_t half = simd_data(desc) & 1, index = (simd_data(desc) >> 1) & 7;
    for (intptr_t seg = 0; seg < simd_oprsz(desc) / intptr_t{sizeof(W)}; seg += per_segment) {
        const W y = sve_detail::load<N>(m, (2 * seg + index) * sizeof(N));
        for (intptr_t k = seg; k < seg + per_segment; k++) {
            const W x = sve_detail::load<N>(n, (2 * k + half) * sizeof(N));
            sve_detail::store<W>(d, k * sizeof(W), Op{}(x, y));
        }
    }
}

template <class W, class Op>
void sve2_long_idx_accumulate(void* d, const void* n, const void* m, const void* a, SimdDesc desc) {
    using N = sve2_detail::Half<W>;
    constexpr intptr_t per_segment = 16 / sizeof(W);
    const intptr_t half = simd_data(desc) & 1, index = (simd_data(desc) >> 1) & 7;
    for (intptr_t seg = 0; seg < simd_oprsz(desc) / intptr_t{sizeof(W)}; seg += per_segment) {
        const W y = sve_detail::load<N>(m, (2 * seg + index) * sizeof(N));
        for (intptr_t k = seg; k < seg + per_segment; k++) {
            const W x = sve_detail::load<N>(n, (2 * k + half) * sizeof(N));
            sve_detail::store<W>(d, k * sizeof(W), Op{}(sve_detail::load<W>(a, k * sizeof(W)), x, y));
        }
    }
}

/// CADD (modulo 2^w) and SQCADD (saturated, T signed): n plus m turned by 90 degrees (data 0) or 270 (otherwise).
template <class T, bool Saturate>
void sve2_cadd(void* d, const void* n, const void* m, SimdDesc desc) {
    const bool rotate_270 = simd_data(desc) != 0;
    constexpr intptr_t e = sizeof(T);
    const auto add = [](T x, T y, bool subtract) {
        if constexpr (Saturate) {
            return sve2_detail::clamp<T>(subtract ? sve2_detail::Wide{x} - y : sve2_detail::Wide{x} + y);
        } else {
            using U = std::make_unsigned_t<T>;
            return T(subtract ? U(x) - U(y) : U(x) + U(y));
        }
    };
    for (intptr_t k = 0; k < simd_oprsz(desc) / e; k += 2) {
        const T n_real = sve_detail::load<T>(n, k * e), n_imag = sve_detail::load<T>(n, (k + 1) * e);
        const T m_real = sve_detail::load<T>(m, k * e), m_imag = sve_detail::load<T>(m, (k + 1) * e);
        sve_detail::store<T>(d, k * e, add(n_real, m_imag, !rotate_270));
        sve_detail::store<T>(d, (k + 1) * e, add(n_imag, m_real, rotate_270));
    }
}

// Bit permutations of each element: x the data, y the mask.

/// BEXT: the bits of x where y is set, packed into the low bits.
template <class T>
constexpr T sve2_bit_extract(T x, T y) {
    T result = 0;
    for (int j = 0, out = 0; j < LANE_BITS<T>; j++) {
        if ((y >> j) & 1) {
            result |= T(T((x >> j) & 1) << out++);
        }
    }
    return result;
}

/// BDEP: the low bits of x, in order, at the positions where y is set.
template <class T>
constexpr T sve2_bit_deposit(T x, T y) {
    T result = 0;
    for (int j = 0, in = 0; j < LANE_BITS<T>; j++) {
        if ((y >> j) & 1) {
            result |= T(T((x >> in++) & 1) << j);
        }
    }
    return result;
}

/// BGRP: the bits of x where y is set, packed into the low bits, and above them those where it is clear.
template <class T>
constexpr T sve2_bit_group(T x, T y) {
    const int count = std::popcount(y);
    const T high = sve2_bit_extract<T>(x, T(~y));
    return T(sve2_bit_extract<T>(x, y) | (count == LANE_BITS<T> ? T{0} : T(high << count)));
}

struct Sve2BitExtract {
    template <class T>
    T operator()(VecContext&, T x, T y) const {
        return sve2_bit_extract(x, y);
    }
};
struct Sve2BitDeposit {
    template <class T>
    T operator()(VecContext&, T x, T y) const {
        return sve2_bit_deposit(x, y);
    }
};
struct Sve2BitGroup {
    template <class T>
    T operator()(VecContext&, T x, T y) const {
        return sve2_bit_group(x, y);
    }
};

// Element operations of the SVE2 predicated and indexed forms.

/// SRSHL, URSHL, SQSHL, UQSHL, SQRSHL and UQRSHL: the count is the whole element of m, read as signed.
template <bool Round, bool Saturate>
struct Sve2ShiftByElement {
    template <class T>
    T operator()(VecContext& c, T a, T b) const {
        constexpr int64_t limit = LANE_BITS<T> + 2;
        const int count = int(std::clamp<int64_t>(std::make_signed_t<T>(b), -limit, limit));
        const vec_detail::Wide shifted = vec_detail::shift_wide<T>(a, count, Round);
        if constexpr (Saturate) {
            return vec_detail::saturate<T>(c, shifted);
        } else {
            return count >= LANE_BITS<T> ? T(0) : T(shifted);
        }
    }
};

/// SADALP and UADALP: m plus both halves of n, extended by T's signedness.
struct Sve2AddPairsAccumulate {
    template <class T>
    T operator()(VecContext&, T n, T m) const {
        using H = sve2_detail::Half<T>;
        constexpr int half = LANE_BITS<T> / 2;
        const T low = H(n), high = H(std::make_unsigned_t<T>(n) >> half);
        return T(std::make_unsigned_t<T>(m) + std::make_unsigned_t<T>(low) + std::make_unsigned_t<T>(high));
    }
};

/// SQRDMLAH and SQRDMLSH of vectors: the accumulator first.
template <bool Negate>
struct Sve2RoundingDoublingMla {
    template <class T>
    T operator()(VecContext&, T acc, T x, T y) const {
        return sve2_detail::rounding_doubling_mla(x, y, acc, Negate);
    }
};

// Dot products, matrix multiplies and clamps.

/// SDOT, UDOT, USDOT and SUDOT: each element of a (4 times the width of TA) gains the sum of the products of the four
/// narrow elements of n and of m in it, or of the element of m that the data indexes in each segment.
template <class TA, class TB, bool Indexed>
void sve_dot(void* d, const void* n, const void* m, const void* a, SimdDesc desc) {
    using R = std::conditional_t<sizeof(TA) == 1, uint32_t, uint64_t>;
    constexpr intptr_t e = sizeof(R), per_segment = 16 / e;
    const intptr_t index = simd_data(desc);
    for (intptr_t i = 0; i < simd_oprsz(desc) / e; i++) {
        const intptr_t j = Indexed ? (i & -per_segment) + index : i;
        R sum = sve_detail::load<R>(a, i * e);
        for (intptr_t k = 0; k < 4; k++) {
            const int64_t x = sve_detail::load<TA>(n, i * e + k * intptr_t{sizeof(TA)});
            const int64_t y = sve_detail::load<TB>(m, j * e + k * intptr_t{sizeof(TB)});
            sum += R(uint64_t(x) * uint64_t(y));
        }
        sve_detail::store<R>(d, i * e, sum);
    }
}

/// SMMLA, UMMLA and USMMLA: in each segment the 2x2 words of a gain the product of the 2x8 bytes of n with the
/// transpose of those of m.
template <class TA, class TB>
void sve_mmla(void* d, const void* n, const void* m, const void* a, SimdDesc desc) {
    for (intptr_t seg = 0; seg < simd_oprsz(desc); seg += 16) {
        uint32_t out[4];
        for (int row = 0; row < 2; row++) {
            for (int column = 0; column < 2; column++) {
                uint32_t sum = sve_detail::load<uint32_t>(a, seg + 4 * (2 * row + column));
                for (int k = 0; k < 8; k++) {
                    sum += uint32_t(int32_t{sve_detail::load<TA>(n, seg + 8 * row + k)} *
                                    int32_t{sve_detail::load<TB>(m, seg + 8 * column + k)});
                }
                out[2 * row + column] = sum;
            }
        }
        std::memcpy(static_cast<char*>(d) + seg, out, sizeof(out));
    }
}

/// SCLAMP and UCLAMP: each element of a kept between the elements of n and m.
template <class T>
void sve_clamp(void* d, const void* n, const void* m, const void* a, SimdDesc desc) {
    for (intptr_t i = 0; i < simd_oprsz(desc); i += sizeof(T)) {
        const T value = std::max(sve_detail::load<T>(a, i), sve_detail::load<T>(n, i));
        sve_detail::store<T>(d, i, std::min(value, sve_detail::load<T>(m, i)));
    }
}

/// PMULLB and PMULLT: the carry-less products of the bottom or top (data 1) narrow elements, into elements of W.
template <class W>
void sve2_pmull(void* d, const void* n, const void* m, SimdDesc desc) {
    using N = sve2_detail::Half<W>;
    const intptr_t sel = simd_data(desc) & 1;
    for (intptr_t k = 0; k < simd_oprsz(desc) / intptr_t{sizeof(W)}; k++) {
        const N x = sve_detail::load<N>(n, (2 * k + sel) * sizeof(N)),
                y = sve_detail::load<N>(m, (2 * k + sel) * sizeof(N));
        W product = 0;
        for (int i = 0; i < LANE_BITS<N>; i++) {
            if ((y >> i) & 1) {
                product ^= W(W(x) << i);
            }
        }
        sve_detail::store<W>(d, k * sizeof(W), product);
    }
}

/// The quadword form: in each segment, the 128-bit product of the bottom or top doublewords.
inline void sve2_pmull_q(void* d, const void* n, const void* m, SimdDesc desc) {
    const intptr_t sel = simd_data(desc) & 1;
    for (intptr_t seg = 0; seg < simd_oprsz(desc); seg += 16) {
        const uint64_t x = sve_detail::load<uint64_t>(n, seg + 8 * sel),
                       y = sve_detail::load<uint64_t>(m, seg + 8 * sel);
        unsigned __int128 product = 0;
        for (int i = 0; i < 64; i++) {
            if ((y >> i) & 1) {
                product ^= static_cast<unsigned __int128>(x) << i;
            }
        }
        sve_detail::store<unsigned __int128>(d, seg, product);
    }
}

// Character matches and histograms.

/// MATCH and NMATCH (`Negate`) of bytes or halfwords: whether each active element of n is among the elements of the
/// same segment of m. Inactive elements are false. Returns the flags word of the result under g.
template <class T, bool Negate>
uint32_t sve2_match(void* d, const void* n, const void* m, const void* g, SimdDesc desc) {
    constexpr uint16_t mask = sizeof(T) == 1 ? 0xffff : 0x5555;
    uint32_t flags = PREDTEST_INIT;
    for (intptr_t seg = 0; seg < simd_oprsz(desc); seg += 16) {
        const uint16_t governing = sve_detail::load<uint16_t>(g, seg / 8) & mask;
        uint16_t out = 0;
        for (intptr_t k = 0; k < 16; k += sizeof(T)) {
            if ((governing >> k) & 1) {
                const T x = sve_detail::load<T>(n, seg + k);
                bool found = false;
                for (intptr_t j = 0; j < 16; j += sizeof(T)) {
                    found |= sve_detail::load<T>(m, seg + j) == x;
                }
                out |= uint16_t((found != Negate) << k);
            }
        }
        sve_detail::store<uint16_t>(d, seg / 8, out);
        flags = predtest_word_fwd(out, governing, flags);
    }
    return flags;
}

/// HISTCNT: each active element i of d is the number of active elements j <= i of m equal to n[i]; inactive ones
/// are zero.
template <class T>
void sve2_histcnt(void* d, const void* n, const void* m, const void* g, SimdDesc desc) {
    const intptr_t count = simd_oprsz(desc) / intptr_t{sizeof(T)};
    T nn[VEC_MAX_BYTES / sizeof(T)], mm[VEC_MAX_BYTES / sizeof(T)];
    std::memcpy(nn, n, simd_oprsz(desc));
    std::memcpy(mm, m, simd_oprsz(desc));
    const unsigned esz = std::countr_zero(sizeof(T));
    for (intptr_t i = 0; i < count; i++) {
        T result = 0;
        if (pred_active(g, esz, i)) {
            for (intptr_t j = 0; j <= i; j++) {
                result += T(pred_active(g, esz, j) && mm[j] == nn[i]);
            }
        }
        sve_detail::store<T>(d, i * intptr_t{sizeof(T)}, result);
    }
}

/// HISTSEG: each byte of n is replaced by the number of bytes of the same segment of m equal to it.
inline void sve2_histseg(void* d, const void* n, const void* m, SimdDesc desc) {
    for (intptr_t seg = 0; seg < simd_oprsz(desc); seg += 16) {
        uint8_t x[16], y[16], out[16];
        std::memcpy(x, static_cast<const char*>(n) + seg, 16);
        std::memcpy(y, static_cast<const char*>(m) + seg, 16);
        for (int k = 0; k < 16; k++) {
            out[k] = uint8_t(std::count(std::begin(y), std::end(y), x[k]));
        }
        std::memcpy(static_cast<char*>(d) + seg, out, 16);
    }
}

/// A helper of 16 bytes (the AdvSIMD cryptography), applied to each segment in turn.
template <auto F>
void sve_each_segment2(void* d, const void* n, SimdDesc desc) {
    const SimdDesc segment = simd_desc(16, 16, simd_data(desc));
    for (intptr_t seg = 0; seg < simd_oprsz(desc); seg += 16) {
        F(static_cast<char*>(d) + seg, static_cast<const char*>(n) + seg, segment);
    }
}

template <auto F>
void sve_each_segment3(void* d, const void* n, const void* m, SimdDesc desc) {
    const SimdDesc segment = simd_desc(16, 16, simd_data(desc));
    for (intptr_t seg = 0; seg < simd_oprsz(desc); seg += 16) {
        F(static_cast<char*>(d) + seg, static_cast<const char*>(n) + seg, static_cast<const char*>(m) + seg, segment);
    }
}

}  // namespace zova
