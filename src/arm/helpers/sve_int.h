// The SVE integer helpers, as families: each kernel is one loop shape (predicated binary, unary, shift by
// immediate, reduction, compare ...), instantiated for an element type and an element operation of vec_ops.h or of
// this file. A table of the translator names one instance per element size, and that instance is the helper: its
// address is the registry's key, and its C++ signature gives the emitter's argument types.
//
// Conventions (sve.h): merging destinations keep their inactive elements, elements are read before their result is
// written, and only the first VL bytes of a Z image are written.

#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "arm/helpers/sve.h"
#include "arm/helpers/vec_ops.h"

namespace zova {

// Element operations that vec_ops.h does not have. Signedness comes from T.

struct SveAnd {
    template <class T>
    T operator()(VecContext&, T a, T b) const {
        return T(a & b);
    }
};
struct SveOrr {
    template <class T>
    T operator()(VecContext&, T a, T b) const {
        return T(a | b);
    }
};
struct SveEor {
    template <class T>
    T operator()(VecContext&, T a, T b) const {
        return T(a ^ b);
    }
};
struct SveBic {
    template <class T>
    T operator()(VecContext&, T a, T b) const {
        return T(a & ~b);
    }
};
/// SUBR: the operands the other way round.
struct SveSubReversed {
    template <class T>
    T operator()(VecContext&, T a, T b) const {
        return T(std::make_unsigned_t<T>(b) - std::make_unsigned_t<T>(a));
    }
};

/// The high half of the double-width product.
struct SveMulHigh {
    template <class T>
    T operator()(VecContext&, T a, T b) const {
        using W = std::conditional_t<std::is_signed_v<T>, __int128, unsigned __int128>;
        return T((W(a) * W(b)) >> LANE_BITS<T>);
    }
};

/// Division by zero gives zero, and the most negative value divided by -1 itself.
struct SveDiv {
    template <class T>
    T operator()(VecContext&, T a, T b) const {
        if (b == 0) {
            return 0;
        }
        if constexpr (std::is_signed_v<T>) {
            if (b == -1) {
                return T(-std::make_unsigned_t<T>(a));
            }
        }
        return T(a / b);
    }
};
struct SveDivReversed {
    template <class T>
    T operator()(VecContext& c, T a, T b) const {
        return SveDiv{}(c, b, a);
    }
};

/// Shifts by a count of any size: beyond the width, left and logical right give 0 and arithmetic right the sign.
struct SveShiftLeft {
    template <class T>
    T operator()(VecContext&, T a, T count) const {
        using U = std::make_unsigned_t<T>;
        const U n = U(count);
        return n >= unsigned(LANE_BITS<T>) ? T(0) : T(U(a) << n);
    }
};
struct SveShiftRight {
    template <class T>
    T operator()(VecContext&, T a, T count) const {
        using U = std::make_unsigned_t<T>;
        const U n = U(count);
        if (n >= unsigned(LANE_BITS<T>)) {
            return std::is_signed_v<T> && a < 0 ? T(-1) : T(0);
        }
        return T(a >> n);
    }
};
/// ASRD: arithmetic shift right rounding toward zero, by the descriptor's count.
struct SveShiftRightDivide {
    template <class T>
    T operator()(VecContext& c, T a) const {
        const int n = c.arg;
        if (a < 0) {
            return T((vec_detail::Wide{a} + ((vec_detail::Wide{1} << n) - 1)) >> n);
        }
        return T(a >> n);
    }
};
struct SveCnot {
    template <class T>
    T operator()(VecContext&, T a) const {
        return T(a == 0);
    }
};
/// SXTB and its kin: the low `From` bits, extended as T's signedness says.
template <class From>
struct SveExtend {
    template <class T>
    T operator()(VecContext&, T a) const {
        return T(static_cast<std::conditional_t<std::is_signed_v<T>, std::make_signed_t<From>, From>>(a));
    }
};
/// FABS and FNEG on the bits.
struct SveSignClear {
    template <class T>
    T operator()(VecContext&, T a) const {
        return T(a & ~(T(1) << (LANE_BITS<T> - 1)));
    }
};
struct SveSignFlip {
    template <class T>
    T operator()(VecContext&, T a) const {
        return T(a ^ (T(1) << (LANE_BITS<T> - 1)));
    }
};
/// REVB, REVH, REVW: reverses the units of `Unit` in each element.
template <class Unit>
struct SveReverseUnits {
    template <class T>
    T operator()(VecContext&, T a) const {
        using U = std::make_unsigned_t<T>;
        U x = U(a), r = 0;
        for (unsigned i = 0; i < sizeof(T) / sizeof(Unit); i++) {
            r = U(r << (8 * sizeof(Unit) % LANE_BITS<T>)) | U(Unit(x));
            x = sizeof(Unit) < sizeof(T) ? U(x >> (8 * sizeof(Unit) % LANE_BITS<T>)) : 0;
        }
        return T(r);
    }
};

// Kernels: the helpers themselves.

/// Zd = op(Zn, Zm) on the active elements (Zn is also Zd for the destructive forms).
template <class T, class Op>
void sve_zpzz(void* d, const void* n, const void* m, const void* pg, SimdDesc desc) {
    VecContext c;
    sve_for_each_active<T>(pg, simd_oprsz(desc),
                           [&](intptr_t i) { lane_set<T>(d, i, Op{}(c, lane_get<T>(n, i), lane_get<T>(m, i))); });
}

/// The same with the second operand the 64-bit element that holds element i: the wide shifts.
template <class T, class Op>
void sve_zpzw(void* d, const void* n, const void* m, const void* pg, SimdDesc desc) {
    VecContext c;
    // A count serves several elements, and Zm may be the destination.
    uint64_t counts[VEC_MAX_BYTES / 8];
    std::memcpy(counts, m, simd_oprsz(desc));
    sve_for_each_active<T>(pg, simd_oprsz(desc), [&](intptr_t i) {
        const uint64_t count = counts[i * intptr_t{sizeof(T)} / 8];
        const T clamped = count >= uint64_t(LANE_BITS<T>) ? T(LANE_BITS<T>) : T(count);
        lane_set<T>(d, i, Op{}(c, lane_get<T>(n, i), clamped));
    });
}

/// Unpredicated wide shifts: Zd = op(Zn, the 64-bit element of Zm that holds each element).
template <class T, class Op>
void sve_zzw(void* d, const void* n, const void* m, SimdDesc desc) {
    VecContext c;
    uint64_t counts[VEC_MAX_BYTES / 8];
    std::memcpy(counts, m, simd_oprsz(desc));
    for (intptr_t i = 0, count = simd_oprsz(desc) / intptr_t{sizeof(T)}; i < count; i++) {
        const uint64_t shift = counts[i * intptr_t{sizeof(T)} / 8];
        const T clamped = shift >= uint64_t(LANE_BITS<T>) ? T(LANE_BITS<T>) : T(shift);
        lane_set<T>(d, i, Op{}(c, lane_get<T>(n, i), clamped));
    }
}

/// Zd = op(Zn) on the active elements; the descriptor's data is the operation's argument.
template <class T, class Op>
void sve_zpz(void* d, const void* n, const void* pg, SimdDesc desc) {
    VecContext c{.arg = simd_data(desc)};
    sve_for_each_active<T>(pg, simd_oprsz(desc), [&](intptr_t i) { lane_set<T>(d, i, Op{}(c, lane_get<T>(n, i))); });
}

/// MOVPRFX and LD1R's zeroing: the active elements of Zn, zero elsewhere.
template <class T>
void sve_movz(void* d, const void* n, const void* pg, SimdDesc desc) {
    for (intptr_t i = 0, count = simd_oprsz(desc) / intptr_t{sizeof(T)}; i < count; i++) {
        lane_set<T>(d, i, pred_active(pg, std::countr_zero(sizeof(T)), i) ? lane_get<T>(n, i) : T(0));
    }
}

/// SEL: the active elements of Zn, the others of Zm.
template <class T>
void sve_sel_zpzz(void* d, const void* n, const void* m, const void* pg, SimdDesc desc) {
    for (intptr_t i = 0, count = simd_oprsz(desc) / intptr_t{sizeof(T)}; i < count; i++) {
        lane_set<T>(d, i, pred_active(pg, std::countr_zero(sizeof(T)), i) ? lane_get<T>(n, i) : lane_get<T>(m, i));
    }
}

/// MLA and MLS (and MAD, MSB with the operands moved): Zd = Za +- Zn * Zm on the active elements.
template <class T, bool Subtract>
void sve_mla(void* d, const void* a, const void* n, const void* m, const void* pg, SimdDesc desc) {
    sve_for_each_active<T>(pg, simd_oprsz(desc), [&](intptr_t i) {
        const T product = T(lane_get<T>(n, i) * lane_get<T>(m, i));
        lane_set<T>(d, i, T(Subtract ? lane_get<T>(a, i) - product : lane_get<T>(a, i) + product));
    });
}

/// Reductions of the active elements, starting from `Identity`: SADDV and UADDV widen to 64 bits.
template <class T, class Op, uint64_t Identity, class R = T>
uint64_t sve_reduce(const void* n, const void* pg, SimdDesc desc) {
    VecContext c;
    R result = R(Identity);
    sve_for_each_active<T>(pg, simd_oprsz(desc), [&](intptr_t i) { result = Op{}(c, result, R(lane_get<T>(n, i))); });
    return uint64_t(std::make_unsigned_t<R>(result));
}

/// CPY and FCPY with merging: the active elements become the value.
template <class T>
void sve_cpy_m(void* d, const void* n, const void* pg, uint64_t value, SimdDesc desc) {
    for (intptr_t i = 0, count = simd_oprsz(desc) / intptr_t{sizeof(T)}; i < count; i++) {
        lane_set<T>(d, i, pred_active(pg, std::countr_zero(sizeof(T)), i) ? T(value) : lane_get<T>(n, i));
    }
}

/// CPY with zeroing.
template <class T>
void sve_cpy_z(void* d, const void* pg, uint64_t value, SimdDesc desc) {
    for (intptr_t i = 0, count = simd_oprsz(desc) / intptr_t{sizeof(T)}; i < count; i++) {
        lane_set<T>(d, i, pred_active(pg, std::countr_zero(sizeof(T)), i) ? T(value) : T(0));
    }
}

/// The immediate forms of SUBR, SMAX, UMAX, SMIN and UMIN: Zd = op(Zn, value), unpredicated.
template <class T, class Op>
void sve_zzi(void* d, const void* n, uint64_t value, SimdDesc desc) {
    VecContext c;
    for (intptr_t i = 0, count = simd_oprsz(desc) / intptr_t{sizeof(T)}; i < count; i++) {
        lane_set<T>(d, i, Op{}(c, lane_get<T>(n, i), T(value)));
    }
}

/// Saturating additions of a scalar: SQADD, UQADD, SQSUB and UQSUB by an immediate and the saturating INC and
/// DEC of vectors. `value` is the addend, negated for subtractions of signed elements by the caller.
template <class T, bool Subtract>
void sve_qaddi(void* d, const void* n, uint64_t value, SimdDesc desc) {
    VecContext c;
    for (intptr_t i = 0, count = simd_oprsz(desc) / intptr_t{sizeof(T)}; i < count; i++) {
        const vec_detail::Wide x = lane_get<T>(n, i);
        const vec_detail::Wide v = std::is_signed_v<T> ? vec_detail::Wide(int64_t(value)) : vec_detail::Wide(value);
        lane_set<T>(d, i, vec_detail::saturate<T>(c, Subtract ? x - v : x + v));
    }
}

/// Integer compares: Pd = cond(Zn, Zm) on the active elements, false elsewhere, and the flags of the result tested
/// under Pg.
template <class T, class Cond>
uint32_t sve_cmp_ppzz(void* d, const void* n, const void* m, const void* pg, SimdDesc desc) {
    SvePredResult result;
    const intptr_t oprsz = simd_oprsz(desc);
    sve_for_each_active<T>(pg, oprsz, [&](intptr_t i) {
        if (Cond{}(lane_get<T>(n, i), lane_get<T>(m, i))) {
            result.set_bit(i * intptr_t{sizeof(T)});
        }
    });
    result.store(d);
    return predtest_words(d, pg, (oprsz / 8 + 7) / 8);
}

/// The same against the 64-bit element of Zm that holds each element.
template <class T, class Cond>
uint32_t sve_cmp_ppzw(void* d, const void* n, const void* m, const void* pg, SimdDesc desc) {
    SvePredResult result;
    const intptr_t oprsz = simd_oprsz(desc);
    using W = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
    sve_for_each_active<T>(pg, oprsz, [&](intptr_t i) {
        if (Cond{}(W(lane_get<T>(n, i)), lane_get<W>(m, i * intptr_t{sizeof(T)} / 8))) {
            result.set_bit(i * intptr_t{sizeof(T)});
        }
    });
    result.store(d);
    return predtest_words(d, pg, (oprsz / 8 + 7) / 8);
}

/// The same against the descriptor's data, a signed or unsigned immediate.
template <class T, class Cond>
uint32_t sve_cmp_ppzi(void* d, const void* n, const void* pg, SimdDesc desc) {
    SvePredResult result;
    const intptr_t oprsz = simd_oprsz(desc);
    const T imm = T(simd_data(desc));
    sve_for_each_active<T>(pg, oprsz, [&](intptr_t i) {
        if (Cond{}(lane_get<T>(n, i), imm)) {
            result.set_bit(i * intptr_t{sizeof(T)});
        }
    });
    result.store(d);
    return predtest_words(d, pg, (oprsz / 8 + 7) / 8);
}

/// INDEX: element i = start + i * increment, of the width of T. `S` is the type the start and increment come in.
template <class T, class S>
void sve_index(void* d, S start, S increment, SimdDesc desc) {
    for (intptr_t i = 0, count = simd_oprsz(desc) / intptr_t{sizeof(T)}; i < count; i++) {
        lane_set<T>(d, i, T(std::make_unsigned_t<S>(start) + std::make_unsigned_t<S>(increment) * uint64_t(i)));
    }
}

/// ADR: Zd = Zn + (the offsets of Zm, as `Offset` gives them) << the descriptor's shift.
template <class T, class Offset>
void sve_adr(void* d, const void* n, const void* m, SimdDesc desc) {
    const int shift = simd_data(desc);
    for (intptr_t i = 0, count = simd_oprsz(desc) / intptr_t{sizeof(T)}; i < count; i++) {
        const T offset = T(Offset(lane_get<T>(m, i)));
        lane_set<T>(d, i, T(lane_get<T>(n, i) + T(offset << shift)));
    }
}

// FEXPA and FTSSEL, the start of the exponential and trigonometric sequences.

/// 2^(i/32) - 1, 2^(i/64) - 1 and 2^(i/64) - 1, as fractions of half, single and double precision.
inline constexpr uint16_t fexpa_coefficients_h[32] = {0x0000, 0x0016, 0x002d, 0x0045, 0x005d, 0x0075, 0x008e, 0x00a8,
                                                      0x00c2, 0x00dc, 0x00f8, 0x0114, 0x0130, 0x014d, 0x016b, 0x0189,
                                                      0x01a8, 0x01c8, 0x01e8, 0x0209, 0x022b, 0x024e, 0x0271, 0x0295,
                                                      0x02ba, 0x02e0, 0x0306, 0x032e, 0x0356, 0x037f, 0x03a9, 0x03d4};
inline constexpr uint32_t fexpa_coefficients_s[64] = {
    0x000000, 0x0164d2, 0x02cd87, 0x043a29, 0x05aac3, 0x071f62, 0x08980f, 0x0a14d5, 0x0b95c2, 0x0d1adf, 0x0ea43a,
    0x1031dc, 0x11c3d3, 0x135a2b, 0x14f4f0, 0x16942d, 0x1837f0, 0x19e046, 0x1b8d3a, 0x1d3eda, 0x1ef532, 0x20b051,
    0x227043, 0x243516, 0x25fed7, 0x27cd94, 0x29a15b, 0x2b7a3a, 0x2d583f, 0x2f3b79, 0x3123f6, 0x3311c4, 0x3504f3,
    0x36fd92, 0x38fbaf, 0x3aff5b, 0x3d08a4, 0x3f179a, 0x412c4d, 0x4346cd, 0x45672a, 0x478d75, 0x49b9be, 0x4bec15,
    0x4e248c, 0x506334, 0x52a81e, 0x54f35b, 0x5744fd, 0x599d16, 0x5bfbb8, 0x5e60f5, 0x60ccdf, 0x633f89, 0x65b907,
    0x68396a, 0x6ac0c7, 0x6d4f30, 0x6fe4ba, 0x728177, 0x75257d, 0x77d0df, 0x7a83b3, 0x7d3e0c};
inline constexpr uint64_t fexpa_coefficients_d[64] = {
    0x0000000000000, 0x02c9a3e778061, 0x059b0d3158574, 0x0874518759bc8, 0x0b5586cf9890f, 0x0e3ec32d3d1a2,
    0x11301d0125b51, 0x1429aaea92de0, 0x172b83c7d517b, 0x1a35beb6fcb75, 0x1d4873168b9aa, 0x2063b88628cd6,
    0x2387a6e756238, 0x26b4565e27cdd, 0x29e9df51fdee1, 0x2d285a6e4030b, 0x306fe0a31b715, 0x33c08b26416ff,
    0x371a7373aa9cb, 0x3a7db34e59ff7, 0x3dea64c123422, 0x4160a21f72e2a, 0x44e086061892d, 0x486a2b5c13cd0,
    0x4bfdad5362a27, 0x4f9b2769d2ca7, 0x5342b569d4f82, 0x56f4736b527da, 0x5ab07dd485429, 0x5e76f15ad2148,
    0x6247eb03a5585, 0x6623882552225, 0x6a09e667f3bcd, 0x6dfb23c651a2f, 0x71f75e8ec5f74, 0x75feb564267c9,
    0x7a11473eb0187, 0x7e2f336cf4e62, 0x82589994cce13, 0x868d99b4492ed, 0x8ace5422aa0db, 0x8f1ae99157736,
    0x93737b0cdc5e5, 0x97d829fde4e50, 0x9c49182a3f090, 0xa0c667b5de565, 0xa5503b23e255d, 0xa9e6b5579fdbf,
    0xae89f995ad3ad, 0xb33a2b84f15fb, 0xb7f76f2fb5e47, 0xbcc1e904bc1d2, 0xc199bdd85529c, 0xc67f12e57d14b,
    0xcb720dcef9069, 0xd072d4a07897c, 0xd5818dcfba487, 0xda9e603db3285, 0xdfc97337b9b5f, 0xe502ee78b3ff6,
    0xea4afa2a490da, 0xefa1bee615a27, 0xf50765b6e4540, 0xfa7c1819e90d8};

/// Bits of x below the exponent field select the fraction; the exponent field becomes the exponent.
template <class T>
void sve_fexpa(void* d, const void* n, SimdDesc desc) {
    for (intptr_t i = 0, count = simd_oprsz(desc) / intptr_t{sizeof(T)}; i < count; i++) {
        const T x = lane_get<T>(n, i);
        T result;
        if constexpr (sizeof(T) == 2) {
            result = T(((x >> 5) & 0x1f) << 10 | fexpa_coefficients_h[x & 0x1f]);
        } else if constexpr (sizeof(T) == 4) {
            result = T(((x >> 6) & 0xff) << 23 | fexpa_coefficients_s[x & 0x3f]);
        } else {
            result = T(((x >> 6) & 0x7ff) << 52 | fexpa_coefficients_d[x & 0x3f]);
        }
        lane_set<T>(d, i, result);
    }
}

/// 1.0 in place of n where bit 0 of m is set, negated where bit 1 is.
template <class T>
void sve_ftssel(void* d, const void* n, const void* m, SimdDesc desc) {
    constexpr T one = sizeof(T) == 2 ? T(0x3c00) : sizeof(T) == 4 ? T(0x3f800000) : T(0x3ff0000000000000);
    constexpr T sign = T(T(1) << (LANE_BITS<T> - 1));
    for (intptr_t i = 0, count = simd_oprsz(desc) / intptr_t{sizeof(T)}; i < count; i++) {
        const T select = lane_get<T>(m, i);
        const T value = (select & 1) ? one : lane_get<T>(n, i);
        lane_set<T>(d, i, T((select & 2) ? value ^ sign : value));
    }
}

/// Unpredicated operations of two or three vectors, with the descriptor's data as the operation's argument.
template <class T, class Op>
void sve_zzz(void* d, const void* n, const void* m, SimdDesc desc) {
    VecContext c{.arg = simd_data(desc)};
    for (intptr_t i = 0, count = simd_oprsz(desc) / intptr_t{sizeof(T)}; i < count; i++) {
        lane_set<T>(d, i, Op{}(c, lane_get<T>(n, i), lane_get<T>(m, i)));
    }
}

template <class T, class Op>
void sve_zzzz(void* d, const void* n, const void* m, const void* k, SimdDesc desc) {
    VecContext c{.arg = simd_data(desc)};
    for (intptr_t i = 0, count = simd_oprsz(desc) / intptr_t{sizeof(T)}; i < count; i++) {
        lane_set<T>(d, i, Op{}(c, lane_get<T>(n, i), lane_get<T>(m, i), lane_get<T>(k, i)));
    }
}

/// The SVE2 bitwise selections of n and m by k.
struct SveBsl {
    template <class T>
    T operator()(VecContext&, T n, T m, T k) const {
        return T((n & k) | (m & ~k));
    }
};
struct SveBsl1n {
    template <class T>
    T operator()(VecContext&, T n, T m, T k) const {
        return T((~n & k) | (m & ~k));
    }
};
struct SveBsl2n {
    template <class T>
    T operator()(VecContext&, T n, T m, T k) const {
        return T((n & k) | (~m & ~k));
    }
};
struct SveNbsl {
    template <class T>
    T operator()(VecContext&, T n, T m, T k) const {
        return T(~((n & k) | (m & ~k)));
    }
};

struct CmpEq {
    template <class T>
    bool operator()(T a, T b) const {
        return a == b;
    }
};
struct CmpNe {
    template <class T>
    bool operator()(T a, T b) const {
        return a != b;
    }
};
struct CmpGt {
    template <class T>
    bool operator()(T a, T b) const {
        return a > b;
    }
};
struct CmpGe {
    template <class T>
    bool operator()(T a, T b) const {
        return a >= b;
    }
};
struct CmpLt {
    template <class T>
    bool operator()(T a, T b) const {
        return a < b;
    }
};
struct CmpLe {
    template <class T>
    bool operator()(T a, T b) const {
        return a <= b;
    }
};

}  // namespace zova
