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
/// The reversed forms: LSLR, LSRR, ASRR.
template <class Op>
struct SveReversed {
    template <class T>
    T operator()(VecContext& c, T a, T b) const {
        return Op{}(c, b, a);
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
struct SveShiftLeftImm {
    template <class T>
    T operator()(VecContext& c, T a) const {
        return T(std::make_unsigned_t<T>(a) << c.arg);
    }
};
/// Right shifts by an immediate of 1 to the width.
struct SveShiftRightImm {
    template <class T>
    T operator()(VecContext& c, T a) const {
        if (c.arg >= LANE_BITS<T>) {
            return std::is_signed_v<T> && a < 0 ? T(-1) : T(0);
        }
        return T(a >> c.arg);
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
    sve_for_each_active<T>(pg, simd_oprsz(desc), [&](intptr_t i) {
        const uint64_t count = lane_get<uint64_t>(m, i * intptr_t{sizeof(T)} / 8);
        const T clamped = count >= uint64_t(LANE_BITS<T>) ? T(LANE_BITS<T>) : T(count);
        lane_set<T>(d, i, Op{}(c, lane_get<T>(n, i), clamped));
    });
}

/// Unpredicated wide shifts: Zd = op(Zn, the 64-bit element of Zm that holds each element).
template <class T, class Op>
void sve_zzw(void* d, const void* n, const void* m, SimdDesc desc) {
    VecContext c;
    for (intptr_t i = 0, count = simd_oprsz(desc) / intptr_t{sizeof(T)}; i < count; i++) {
        const uint64_t shift = lane_get<uint64_t>(m, i * intptr_t{sizeof(T)} / 8);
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
