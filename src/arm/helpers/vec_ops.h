// The element operations of the AdvSIMD helpers of vec.h. Each takes the VecContext first.
//
// Integer operations are templates over the lane type, whose signedness is the instruction's; they compute in
// 128 bits where an intermediate value can overflow the lane. Floating-point ones take raw bit patterns of float16,
// float32 or float64.

#pragma once

#include "arm/helpers/vec.h"

namespace zova {

namespace vec_detail {

using Wide = __int128;

template <class T>
constexpr Wide lane_min() {
    return std::numeric_limits<T>::min();
}
template <class T>
constexpr Wide lane_max() {
    return std::numeric_limits<T>::max();
}

/// The value, or the bound of T that it passes, which is recorded.
template <class T>
T saturate(VecContext& c, Wide value) {
    if (value > lane_max<T>()) {
        c.saturated = true;
        return std::numeric_limits<T>::max();
    }
    if (value < lane_min<T>()) {
        c.saturated = true;
        return std::numeric_limits<T>::min();
    }
    return T(value);
}

/// a shifted left by `count`, or right by its negation, with or without rounding; counts may be any size.
template <class T>
Wide shift_wide(Wide a, int count, bool round) {
    constexpr int BITS = LANE_BITS<T>;
    if (count >= 0) {
        return count >= BITS ? (a == 0  ? 0
                                : a < 0 ? -(Wide{1} << (BITS + 1))
                                        : Wide{1} << (BITS + 1))
                             : a * (Wide{1} << count);
    }
    const int right = -count;
    if (right > BITS) {
        return std::is_signed_v<T> && !round && a < 0 ? -1 : 0;
    }
    const Wide rounded = round ? a + (Wide{1} << (right - 1)) : a;
    return rounded >> right;
}

}  // namespace vec_detail

// Integer arithmetic.
// clang-format off
struct VecAdd { template <class T> T operator()(VecContext&, T a, T b) const { return T(a + b); } };
struct VecSub { template <class T> T operator()(VecContext&, T a, T b) const { return T(a - b); } };
struct VecMul { template <class T> T operator()(VecContext&, T a, T b) const { return T(std::make_unsigned_t<T>(a) * std::make_unsigned_t<T>(b)); } };
struct VecMla { template <class T> T operator()(VecContext& c, T d, T a, T b) const { return T(d + VecMul{}(c, a, b)); } };
struct VecMls { template <class T> T operator()(VecContext& c, T d, T a, T b) const { return T(d - VecMul{}(c, a, b)); } };
struct VecMin { template <class T> T operator()(VecContext&, T a, T b) const { return std::min(a, b); } };
struct VecMax { template <class T> T operator()(VecContext&, T a, T b) const { return std::max(a, b); } };
struct VecHalvingAdd { template <class T> T operator()(VecContext&, T a, T b) const { return T((vec_detail::Wide{a} + b) >> 1); } };
struct VecRoundingHalvingAdd { template <class T> T operator()(VecContext&, T a, T b) const { return T((vec_detail::Wide{a} + b + 1) >> 1); } };
struct VecHalvingSub { template <class T> T operator()(VecContext&, T a, T b) const { return T((vec_detail::Wide{a} - b) >> 1); } };
struct VecAbsDiff {
    template <class T> T operator()(VecContext&, T a, T b) const {
        const vec_detail::Wide diff = vec_detail::Wide{a} - b;
        return T(diff < 0 ? -diff : diff);
    }
};
struct VecAbsDiffAccumulate { template <class T> T operator()(VecContext& c, T d, T a, T b) const { return T(d + VecAbsDiff{}(c, a, b)); } };
struct VecTest { template <class T> T operator()(VecContext&, T a, T b) const { return lane_mask<T>((a & b) != 0); } };
struct VecEq { template <class T> T operator()(VecContext&, T a, T b) const { return lane_mask<T>(a == b); } };
struct VecGt { template <class T> T operator()(VecContext&, T a, T b) const { return lane_mask<T>(a > b); } };
struct VecGe { template <class T> T operator()(VecContext&, T a, T b) const { return lane_mask<T>(a >= b); } };
// clang-format on

/// Polynomial multiplication over GF(2), keeping the low half of the product.
struct VecPolyMul {
    template <class T>
    T operator()(VecContext&, T a, T b) const {
        using U = std::make_unsigned_t<T>;
        U result = 0;
        for (int i = 0; i < LANE_BITS<T>; i++) {
            result ^= U(U(a) << i) & U(-((U(b) >> i) & 1));
        }
        return T(result);
    }
};

/// The same, keeping the whole product in an element of twice the width (PMULL).
struct VecPolyMulLong {
    template <class R>
    R operator()(VecContext&, R a, R b) const {
        R result = 0;
        for (int i = 0; i < LANE_BITS<R> / 2; i++) {
            result ^= R(a << i) & R(-((b >> i) & 1));
        }
        return result;
    }
};

// The bitwise operations of SHA-3: EOR3, BCAX and XAR, which rotates right by the argument.
// clang-format off
struct VecXor3 { template <class T> T operator()(VecContext&, T a, T b, T c) const { return a ^ b ^ c; } };
struct VecBitClearXor { template <class T> T operator()(VecContext&, T a, T b, T c) const { return a ^ (b & ~c); } };
struct VecXorRotate { template <class T> T operator()(VecContext& c, T a, T b) const { return std::rotr(T(a ^ b), c.arg); } };
// clang-format on

// Saturating arithmetic.
// clang-format off
struct VecSatAdd { template <class T> T operator()(VecContext& c, T a, T b) const { return vec_detail::saturate<T>(c, vec_detail::Wide{a} + b); } };
struct VecSatSub { template <class T> T operator()(VecContext& c, T a, T b) const { return vec_detail::saturate<T>(c, vec_detail::Wide{a} - b); } };
// clang-format on

/// SUQADD: a signed element plus an unsigned one, and USQADD the other way round. T is the destination's type.
struct VecSatAddOtherSign {
    template <class T>
    T operator()(VecContext& c, T d, T a) const {
        using Other = std::conditional_t<std::is_signed_v<T>, std::make_unsigned_t<T>, std::make_signed_t<T>>;
        return vec_detail::saturate<T>(c, vec_detail::Wide{d} + Other(a));
    }
};

struct VecSatAbs {
    template <class T>
    T operator()(VecContext& c, T a) const {
        return vec_detail::saturate<T>(c, a < 0 ? -vec_detail::Wide{a} : a);
    }
};
struct VecSatNeg {
    template <class T>
    T operator()(VecContext& c, T a) const {
        return vec_detail::saturate<T>(c, -vec_detail::Wide{a});
    }
};

/// SQDMULH and SQRDMULH: the high half of twice the product.
template <bool Round>
struct VecSatDoublingMulHigh {
    template <class T>
    T operator()(VecContext& c, T a, T b) const {
        // The high half of twice the product, as the product shifted one bit less, which cannot overflow 128 bits
        // even for 64-bit lanes.
        constexpr int BITS = LANE_BITS<T>;
        const vec_detail::Wide product = vec_detail::Wide{a} * b + (Round ? vec_detail::Wide{1} << (BITS - 2) : 0);
        return vec_detail::saturate<T>(c, product >> (BITS - 1));
    }
};

/// SQRDMLAH and SQRDMLSH: the accumulator is added before the one rounding.
template <bool Subtract>
struct VecSatRoundingDoublingMulAcc {
    template <class T>
    T operator()(VecContext& c, T d, T a, T b) const {
        constexpr int BITS = LANE_BITS<T>;
        const vec_detail::Wide product = 2 * vec_detail::Wide{a} * b;
        const vec_detail::Wide sum =
            (vec_detail::Wide{d} << BITS) + (Subtract ? -product : product) + (vec_detail::Wide{1} << (BITS - 1));
        return vec_detail::saturate<T>(c, sum >> BITS);
    }
};

// Shifts by the signed low byte of the second operand: SSHL, USHL, SRSHL, URSHL, SQSHL, UQSHL, SQRSHL and UQRSHL.
template <bool Round, bool Saturate>
struct VecShiftByRegister {
    template <class T>
    T operator()(VecContext& c, T a, T b) const {
        const int count = int8_t(b);
        const vec_detail::Wide shifted = vec_detail::shift_wide<T>(a, count, Round);
        if constexpr (Saturate) {
            return vec_detail::saturate<T>(c, shifted);
        } else {
            return count >= LANE_BITS<T> ? T(0) : T(shifted);
        }
    }
};

// Shifts by an immediate, the count being the context's argument. Right shifts count from 1 to the lane width.
template <bool Round>
struct VecShiftRight {
    template <class T>
    T operator()(VecContext& c, T a) const {
        return T(vec_detail::shift_wide<T>(a, -c.arg, Round));
    }
};
template <bool Round>
struct VecShiftRightAccumulate {
    template <class T>
    T operator()(VecContext& c, T d, T a) const {
        return T(d + VecShiftRight<Round>{}(c, a));
    }
};
struct VecShiftLeft {
    template <class T>
    T operator()(VecContext& c, T a) const {
        return T(std::make_unsigned_t<T>(a) << c.arg);
    }
};
/// SRI and SLI keep the bits of the destination that the shift leaves empty.
struct VecShiftRightInsert {
    template <class T>
    T operator()(VecContext& c, T d, T a) const {
        using U = std::make_unsigned_t<T>;
        if (c.arg == LANE_BITS<T>) {
            return d;
        }
        const U mask = U(U(~U{0}) >> c.arg);
        return T((U(d) & ~mask) | (U(U(a) >> c.arg) & mask));
    }
};
struct VecShiftLeftInsert {
    template <class T>
    T operator()(VecContext& c, T d, T a) const {
        using U = std::make_unsigned_t<T>;
        const U mask = U(U(~U{0}) << c.arg);
        return T((U(d) & ~mask) | (U(U(a) << c.arg) & mask));
    }
};
/// SQSHL, UQSHL and SQSHLU by an immediate; `ToUnsigned` saturates a signed value to the unsigned range.
template <bool ToUnsigned>
struct VecSatShiftLeft {
    template <class T>
    T operator()(VecContext& c, T a) const {
        const vec_detail::Wide shifted = vec_detail::Wide{a} << c.arg;
        if constexpr (ToUnsigned) {
            return T(vec_detail::saturate<std::make_unsigned_t<T>>(c, shifted));
        } else {
            return vec_detail::saturate<T>(c, shifted);
        }
    }
};

/// The shifted-right narrowing family (SHRN, RSHRN, SQSHRN, UQSHRN, SQSHRUN and their rounding forms), from W to T.
/// `Mode` 0 truncates, 1 saturates to the signedness of T and 2 saturates a signed source to the unsigned T.
template <class T, bool Round, int Mode>
struct VecShiftRightNarrow {
    template <class W>
    T operator()(VecContext& c, W a) const {
        const vec_detail::Wide shifted = vec_detail::shift_wide<W>(a, -c.arg, Round);
        return Mode == 0 ? T(shifted) : vec_detail::saturate<T>(c, shifted);
    }
};

/// XTN, SQXTN, UQXTN and SQXTUN.
template <class T, bool Saturate>
struct VecExtractNarrow {
    template <class W>
    T operator()(VecContext& c, W a) const {
        return Saturate ? vec_detail::saturate<T>(c, a) : T(a);
    }
};

/// ADDHN, RADDHN, SUBHN and RSUBHN: the high half of the sum or difference of elements of W.
template <class T, bool Subtract, bool Round>
struct VecHighNarrow {
    template <class W>
    T operator()(VecContext&, W a, W b) const {
        using U = std::make_unsigned_t<W>;
        const U value = U(Subtract ? U(a) - U(b) : U(a) + U(b)) + (Round ? U(U{1} << (LANE_BITS<T> - 1)) : U{0});
        return T(value >> LANE_BITS<T>);
    }
};

// Operations on the elements of the long forms, in the destination's type.
// clang-format off
struct VecAbsDiffLong { template <class R> R operator()(VecContext&, R a, R b) const { return a > b ? R(a - b) : R(b - a); } };
struct VecAbsDiffLongAccumulate { template <class R> R operator()(VecContext& c, R d, R a, R b) const { return R(d + VecAbsDiffLong{}(c, a, b)); } };
// clang-format on

/// SQDMULL, SQDMLAL and SQDMLSL, on elements already widened: `Sign` is 0 for the product alone.
template <int Sign>
struct VecSatDoublingMulLong {
    template <class R>
    R operator()(VecContext& c, R a, R b) const {
        return vec_detail::saturate<R>(c, 2 * vec_detail::Wide{a} * b);
    }
    template <class R>
    R operator()(VecContext& c, R d, R a, R b) const {
        const R product = (*this)(c, a, b);
        return vec_detail::saturate<R>(c, Sign < 0 ? vec_detail::Wide{d} - product : vec_detail::Wide{d} + product);
    }
};

// One-operand integer operations.
// clang-format off
struct VecAbs { template <class T> T operator()(VecContext&, T a) const { return T(a < 0 ? T(-a) : a); } };
struct VecNeg { template <class T> T operator()(VecContext&, T a) const { return T(-std::make_unsigned_t<T>(a)); } };
struct VecNot { template <class T> T operator()(VecContext&, T a) const { return T(~a); } };
struct VecClz { template <class T> T operator()(VecContext&, T a) const { return T(std::countl_zero(std::make_unsigned_t<T>(a))); } };
struct VecCls { template <class T> T operator()(VecContext&, T a) const {
    using U = std::make_unsigned_t<T>;
    return T(std::countl_zero(U(U(U(a) ^ U(U(a) << 1)) | 1))); } };
struct VecCnt { template <class T> T operator()(VecContext&, T a) const { return T(std::popcount(std::make_unsigned_t<T>(a))); } };
struct VecRbit { template <class T> T operator()(VecContext&, T a) const {
    using U = std::make_unsigned_t<T>;
    U result = 0;
    for (int i = 0; i < LANE_BITS<T>; i++) { result |= U(((U(a) >> i) & 1) << (LANE_BITS<T> - 1 - i)); }
    return T(result); } };
struct VecEqZero { template <class T> T operator()(VecContext&, T a) const { return lane_mask<T>(a == 0); } };
struct VecGtZero { template <class T> T operator()(VecContext&, T a) const { return lane_mask<T>(a > 0); } };
struct VecGeZero { template <class T> T operator()(VecContext&, T a) const { return lane_mask<T>(a >= 0); } };
struct VecLeZero { template <class T> T operator()(VecContext&, T a) const { return lane_mask<T>(a <= 0); } };
struct VecLtZero { template <class T> T operator()(VecContext&, T a) const { return lane_mask<T>(a < 0); } };
// clang-format on

// Floating point. F is float16, float32 or float64.
// clang-format off
struct FpAdd    { template <class F> F operator()(VecContext& c, F a, F b) const { return float_sum(a, b, c.status); } };
struct FpSub    { template <class F> F operator()(VecContext& c, F a, F b) const { return float_difference(a, b, c.status); } };
struct FpMul    { template <class F> F operator()(VecContext& c, F a, F b) const { return float_product(a, b, c.status); } };
struct FpDiv    { template <class F> F operator()(VecContext& c, F a, F b) const { return float_quotient(a, b, c.status); } };
struct FpMax    { template <class F> F operator()(VecContext& c, F a, F b) const { return float_maximum(a, b, c.status); } };
struct FpMin    { template <class F> F operator()(VecContext& c, F a, F b) const { return float_minimum(a, b, c.status); } };
struct FpMaxNum { template <class F> F operator()(VecContext& c, F a, F b) const { return float_maximum_number(a, b, c.status); } };
struct FpMinNum { template <class F> F operator()(VecContext& c, F a, F b) const { return float_minimum_number(a, b, c.status); } };
struct FpMulX   { template <class F> F operator()(VecContext& c, F a, F b) const { return fp_mulx(a, b, c.status); } };
struct FpRecipStep { template <class F> F operator()(VecContext& c, F a, F b) const { return fp_recip_step(a, b, c.status); } };
struct FpRsqrtStep { template <class F> F operator()(VecContext& c, F a, F b) const { return fp_rsqrt_step(a, b, c.status); } };
struct FpRecipStepUnfused { template <class F> F operator()(VecContext& c, F a, F b) const { return fp_recip_step_unfused(a, b, c.status); } };
struct FpRsqrtStepUnfused { template <class F> F operator()(VecContext& c, F a, F b) const { return fp_rsqrt_step_unfused(a, b, c.status); } };
struct FpAbsDiff { template <class F> F operator()(VecContext& c, F a, F b) const { return float_abs(float_difference(a, b, c.status)); } };
struct FpCmpEq  { template <class F> F operator()(VecContext& c, F a, F b) const { return fp_compare_eq(a, b, c.status); } };
struct FpCmpGe  { template <class F> F operator()(VecContext& c, F a, F b) const { return fp_compare_ge(a, b, c.status); } };
struct FpCmpGt  { template <class F> F operator()(VecContext& c, F a, F b) const { return fp_compare_gt(a, b, c.status); } };
struct FpCmpAbsGe { template <class F> F operator()(VecContext& c, F a, F b) const { return fp_compare_abs_ge(a, b, c.status); } };
struct FpCmpAbsGt { template <class F> F operator()(VecContext& c, F a, F b) const { return fp_compare_abs_gt(a, b, c.status); } };
/// FMLA and FMLS, fused; the negation of FMLS flips the sign of the first factor, NaN or not.
template <bool Negate>
struct FpMulAdd { template <class F> F operator()(VecContext& c, F d, F a, F b) const { return fp_muladd(Negate ? float_negate(a) : a, b, d, c.status); } };
/// Neon's VMLA and VMLS, which round the product and then the sum.
template <bool Subtract>
struct FpMulAcc { template <class F> F operator()(VecContext& c, F d, F a, F b) const { const F p = float_product(a, b, c.status); return Subtract ? float_difference(d, p, c.status) : float_sum(d, p, c.status); } };

// Comparisons with zero: the operand comes first, or second for the "less" forms.
struct FpCmpEqZero { template <class F> F operator()(VecContext& c, F a) const { return fp_compare_eq(a, F{0}, c.status); } };
struct FpCmpGeZero { template <class F> F operator()(VecContext& c, F a) const { return fp_compare_ge(a, F{0}, c.status); } };
struct FpCmpGtZero { template <class F> F operator()(VecContext& c, F a) const { return fp_compare_gt(a, F{0}, c.status); } };
struct FpCmpLeZero { template <class F> F operator()(VecContext& c, F a) const { return fp_compare_ge(F{0}, a, c.status); } };
struct FpCmpLtZero { template <class F> F operator()(VecContext& c, F a) const { return fp_compare_gt(F{0}, a, c.status); } };

struct FpAbs  { template <class F> F operator()(VecContext&, F a) const { return float_abs(a); } };
struct FpNeg  { template <class F> F operator()(VecContext&, F a) const { return float_negate(a); } };
struct FpSqrt { template <class F> F operator()(VecContext& c, F a) const { return float_square_root(a, c.status); } };
struct FpRecipEstimate { template <class F> F operator()(VecContext& c, F a) const { return fp_recip_estimate(a, c.status); } };
struct FpRsqrtEstimate { template <class F> F operator()(VecContext& c, F a) const { return fp_rsqrt_estimate(a, c.status); } };
struct FpRecipExponent { template <class F> F operator()(VecContext& c, F a) const { return fp_recip_exponent(a, c.status); } };
/// FRINTX and FRINTI in the status's rounding mode; the others with a mode in the argument (a FloatRoundMode).
struct FpRoundExact { template <class F> F operator()(VecContext& c, F a) const { return float_round_to_integral(a, c.status); } };
struct FpRound { template <class F> F operator()(VecContext& c, F a) const { return fp_round(a, c.status); } };
struct FpRoundDirected { template <class F> F operator()(VecContext& c, F a) const { return fp_round_directed(a, FloatRoundMode(c.arg), c.status); } };
template <int Bits, bool ToZero>
struct FpRoundBounded { template <class F> F operator()(VecContext& c, F a) const {
    return ToZero ? fp_round_bounded_to_zero<F, Bits>(a, c.status) : fp_round_bounded<F, Bits>(a, c.status); } };
// clang-format on

/// FCVTNS and the other conversions to integers of the element's width. The argument holds the rounding mode in
/// bits 0-2 (7 for the status's own) and the number of fraction bits above them.
template <bool Unsigned>
struct FpToInt {
    template <class F>
    F operator()(VecContext& c, F a) const {
        using I = std::conditional_t<Unsigned, F, std::make_signed_t<F>>;
        const int mode = c.arg & 7, fraction_bits = c.arg >> 3;
        const FloatRoundMode rounding = mode == 7 ? c.status->rounding_mode : FloatRoundMode(mode);
        return F(fp_to_fixed<I>(a, fraction_bits, rounding, c.status));
    }
};

/// SCVTF and UCVTF, the argument being the number of fraction bits.
template <bool Unsigned>
struct FpFromInt {
    template <class F>
    F operator()(VecContext& c, F a) const {
        using I = std::conditional_t<Unsigned, F, std::make_signed_t<F>>;
        return fp_from_fixed<F>(I(a), c.arg, c.status);
    }
};

/// URECPE and URSQRTE.
struct VecUnsignedRecipEstimate {
    uint32_t operator()(VecContext&, uint32_t a) const { return unsigned_recip_estimate(a); }
};
struct VecUnsignedRsqrtEstimate {
    uint32_t operator()(VecContext&, uint32_t a) const { return unsigned_rsqrt_estimate(a); }
};

/// FCVTN, FCVTL and FCVTXN, from W to T; conversions from and to half precision take FPCR.AHP in the argument.
template <class T>
struct FpConvert {
    template <class W>
    T operator()(VecContext& c, W a) const {
        if constexpr (sizeof(T) == 2) {
            return fp_to_half(a, c.arg, c.status);
        } else if constexpr (sizeof(W) == 2) {
            return fp_from_half<T>(a, c.arg, c.status);
        } else {
            return float_convert<T>(a, c.status);
        }
    }
};
struct FpConvertToOdd {
    float32 operator()(VecContext& c, float64 a) const { return fp_narrow_to_odd(a, c.status); }
};
struct FpToBfloat16 {
    uint16_t operator()(VecContext& c, float32 a) const { return fp_to_bfloat16(a, c.status); }
};

}  // namespace zova
