// The M-profile vector helper families beyond the plain element-wise ones of mve.h.
//
// Each family is a struct whose static `run` (a template over the element type where the family has several
// sizes) has the shape of a registered helper: the CPU state first, then host pointers to Q registers and 32- or
// 64-bit values. The translator registers each instance under its own name. All of them follow the beat rules of
// mve.h: the element mask is taken once at entry, results are merged under it byte by byte, and the predication
// step is the last action, so a guest memory fault leaves the state from which the instruction restarts.

#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "arm/cpu/fpscr.h"
#include "arm/helpers/float_ops.h"
#include "arm/helpers/mve.h"
#include "base/util/error_report.h"
#include "jit/exec/cpu_loop.h"

namespace zova {

namespace mve_detail {

using vec_detail::Wide;

constexpr intptr_t QREG_WORDS = MVE_QREG_BYTES / 4;

template <class T>
constexpr intptr_t elements_of = MVE_QREG_BYTES / intptr_t{sizeof(T)};

/// The predicate bits of element e of T.
template <class T>
constexpr uint32_t slice(uint32_t mask, intptr_t e) {
    return (mask >> (e * sizeof(T))) & ((1u << sizeof(T)) - 1);
}

/// A copy of a Q register, taken before the destination is written.
struct QReg {
    alignas(16) uint8_t bytes[MVE_QREG_BYTES];
    explicit QReg(const void* q) { std::memcpy(bytes, q, sizeof(bytes)); }
    QReg() : bytes{} {}
    template <class T>
    T get(intptr_t e) const {
        return lane_get<T>(bytes, e);
    }
    template <class T>
    void set(intptr_t e, T value) {
        lane_set<T>(bytes, e, value);
    }
};

/// The status record of the precision of F: FZ16 governs half precision.
template <class F>
FloatStatus& fp_status(ARMCPUState& env) {
    return sizeof(F) == 2 ? env.vfp.std_fp_status_f16 : env.vfp.std_fp_status;
}

/// The floating-point element rule: an element with no lane on is not computed; one whose lowest lane is off is
/// computed on a scratch copy of the status, so that it raises nothing. `compute(status, e)` gives element e.
template <class F, class Compute>
void fp_for_each_element(ARMCPUState& env, void* d, Compute compute) {
    const uint32_t mask = mve_element_mask(env);
    FloatStatus& status = fp_status<F>(env);
    for (intptr_t e = 0; e < elements_of<F>; e++) {
        const uint32_t bits = slice<F>(mask, e);
        if (bits == 0) {
            continue;
        }
        FloatStatus scratch = status;
        const F value = compute(bits & 1 ? &status : &scratch, e);
        mve_merge_bytes<F>(d, e, value, bits);
    }
}

/// Saturates `value` to T, reporting whether it clamped.
template <class T>
T saturate_to(Wide value, bool& saturated) {
    VecContext c{};
    const T result = vec_detail::saturate<T>(c, value);
    saturated |= c.saturated;
    return result;
}

/// `value` shifted right by `count` (1 up) with rounding to nearest, ties up; no overflow for any 64-bit value.
inline Wide rounding_shift_right(Wide value, int count) {
    if (count >= 127) {
        return 0;
    }
    return (value + (Wide{1} << (count - 1))) >> count;
}

}  // namespace mve_detail

// Element operations of the vector families.

/// VBRSR: the bottom `count` bits of the element reversed, the count being the scalar's low byte.
struct MveBitReverseShift {
    template <class T>
    T operator()(VecContext&, T a, T b) const {
        using U = std::make_unsigned_t<T>;
        constexpr int BITS = LANE_BITS<T>;
        const unsigned count = uint8_t(b);
        U reversed = 0;
        for (int i = 0; i < BITS; i++) {
            reversed = U(reversed | (((U(a) >> i) & 1) << (BITS - 1 - i)));
        }
        if (count == 0) {
            return 0;
        }
        return count >= unsigned(BITS) ? T(reversed) : T(U(reversed >> (BITS - count)));
    }
};

/// VQSHLU: a signed element shifted left by the count in the scalar and saturated to the unsigned range.
struct MveSatShiftLeftUnsigned {
    template <class T>
    T operator()(VecContext& c, T a, T b) const {
        using U = std::make_unsigned_t<T>;
        if (a < 0) {
            c.saturated = true;
            return 0;
        }
        return T(vec_detail::saturate<U>(c, vec_detail::shift_wide<U>(U(a), int8_t(b), false)));
    }
};

/// VQDMLAH and VQRDMLAH (d + 2·n·s), and with `Swap` VQDMLASH and VQRDMLASH (s + 2·n·d), the high half saturated.
template <bool Round, bool Swap>
struct MveSatDoublingMulAccHigh {
    template <class T>
    T operator()(VecContext& c, T d, T n, T s) const {
        constexpr int BITS = LANE_BITS<T>;
        const T factor = Swap ? d : s;
        const T addend = Swap ? s : d;
        const vec_detail::Wide sum = 2 * vec_detail::Wide{n} * factor + (vec_detail::Wide{addend} << BITS) +
                                     (Round ? vec_detail::Wide{1} << (BITS - 1) : 0);
        return vec_detail::saturate<T>(c, sum >> BITS);
    }
};

/// VMAXA and VMINA: the destination, unsigned, against the absolute value of the source element.
template <bool Max>
struct MveAbsExtreme {
    template <class T>
    T operator()(VecContext&, T d, T m) const {
        using U = std::make_unsigned_t<T>;
        const U magnitude = m < 0 ? U(-U(m)) : U(m);
        return T(Max ? std::max(U(d), magnitude) : std::min(U(d), magnitude));
    }
};

// The families.

/// d[e] = Op(n[e], m[e]).
template <class Op>
struct MveBinaryKernel {
    template <class T>
    static void run(ARMCPUState* env, void* d, const void* n, const void* m) {
        mve_binary<T, Op>(*env, d, n, m);
    }
};

/// d[e] = Op(m[e]).
template <class Op>
struct MveUnaryKernel {
    template <class T>
    static void run(ARMCPUState* env, void* d, const void* m) {
        mve_unary<T, Op>(*env, d, m);
    }
};

/// d[e] = Op(n[e], value): a general-register scalar, or a shift count.
template <class Op>
struct MveScalarKernel {
    template <class T>
    static void run(ARMCPUState* env, void* d, const void* n, uint32_t value) {
        mve_with_scalar<T, Op>(*env, d, n, value);
    }
};

/// d[e] = Op(d[e], n[e], value).
template <class Op>
struct MveAccumulateScalarKernel {
    template <class T>
    static void run(ARMCPUState* env, void* d, const void* n, uint32_t value) {
        mve_accumulate_scalar<T, Op>(*env, d, n, value);
    }
};

/// d[e] = Op(d[e], m[e]): VMAXA and VMINA.
template <class Op>
struct MveAccumulateKernel {
    template <class T>
    static void run(ARMCPUState* env, void* d, const void* m) {
        const mve_detail::QReg a(m), old(d);
        mve_detail::finish(*env, mve_detail::for_each_element<T>(*env, d, [&](VecContext& c, intptr_t e) {
            return Op{}(c, old.get<T>(e), a.get<T>(e));
        }));
    }
};

/// VREV16, VREV32 and VREV64: element e takes element e XOR `Flip` of the source.
template <intptr_t Container>
struct MveReverseKernel {
    template <class T>
    static void run(ARMCPUState* env, void* d, const void* m) {
        constexpr intptr_t FLIP = Container / intptr_t{sizeof(T)} - 1;
        const mve_detail::QReg a(m);
        mve_detail::finish(*env, mve_detail::for_each_element<T>(
                                     *env, d, [&](VecContext&, intptr_t e) { return a.get<T>(e ^ FLIP); }));
    }
};

/// VSRI (`Right`) and VSLI: the shifted source inserted into the destination, the count being 1 to the element
/// size for VSRI and 0 to one less for VSLI. A count of the element size writes nothing.
template <bool Right>
struct MveInsertKernel {
    template <class T>
    static void run(ARMCPUState* env, void* d, const void* m, uint32_t shift) {
        using U = std::make_unsigned_t<T>;
        constexpr unsigned BITS = LANE_BITS<T>;
        if (shift > BITS) {
            constexpr const char* messages[] = {"", "shift < 1 * 8", "shift < 2 * 8", "", "shift < 4 * 8"};
            error_report_fatal("assertion failed: %s", messages[sizeof(T)]);
        }
        if (shift == BITS) {
            mve_step_predication(*env);
            return;
        }
        const mve_detail::QReg a(m), old(d);
        const U mask = Right ? U(U(~U{0}) >> shift) : U(U(~U{0}) << shift);
        mve_detail::finish(*env, mve_detail::for_each_element<T>(*env, d, [&](VecContext&, intptr_t e) {
            const U x = a.get<U>(e);
            const U moved = Right ? U(x >> shift) : U(x << shift);
            return T((old.get<U>(e) & ~mask) | (moved & mask));
        }));
    }
};

/// VSHLLB and VSHLLT (`Top`): source element 2e + Top of T, extended and shifted left, into element e of twice
/// the width.
template <bool Top>
struct MveWideningShiftKernel {
    template <class T>
    static void run(ARMCPUState* env, void* d, const void* m, uint32_t shift) {
        using R = std::conditional_t<std::is_signed_v<T>, std::make_signed_t<ULane<std::countr_zero(sizeof(T)) + 1>>,
                                     ULane<std::countr_zero(sizeof(T)) + 1>>;
        if (shift > 16) {
            error_report_fatal("assertion failed: shift <= 16");
        }
        const mve_detail::QReg a(m);
        mve_detail::finish(*env, mve_detail::for_each_element<R>(*env, d, [&](VecContext&, intptr_t e) {
            using UR = std::make_unsigned_t<R>;
            return R(UR(UR(R(a.get<T>(2 * e + Top))) << shift));
        }));
    }
};

/// The narrowing family: each element of W becomes Op(element) in the narrow element 2e + Top of the destination,
/// whose other narrow elements are kept. T is the narrow type; `shift` goes to the operation as its argument.
template <bool Top, class Op>
struct MveNarrowKernel {
    template <class W>
    static void narrow(ARMCPUState& env, void* d, const void* m, uint32_t shift) {
        using T = decltype(Op{}(std::declval<VecContext&>(), W{}));
        uint32_t mask = mve_element_mask(env);
        const mve_detail::QReg a(m);
        bool saturated = false;
        for (intptr_t e = 0; e < mve_detail::elements_of<W>; e++) {
            VecContext c{nullptr, int(shift)};
            const T value = Op{}(c, a.get<W>(e));
            const uint32_t bits = mve_detail::slice<T>(mask, 2 * e + Top);
            saturated |= c.saturated && (bits & 1);
            mve_detail::mve_merge_bytes<T>(d, 2 * e + Top, value, bits);
        }
        mve_detail::finish(env, saturated);
    }
    template <class W>
    static void run(ARMCPUState* env, void* d, const void* m, uint32_t shift) {
        narrow<W>(*env, d, m, shift);
    }
    template <class W>
    static void run_move(ARMCPUState* env, void* d, const void* m) {
        narrow<W>(*env, d, m, 0);
    }
};

/// The narrow type of W's elements, signed or not.
template <class W, bool Signed>
using MveNarrowOf = std::conditional_t<Signed, std::make_signed_t<ULane<std::countr_zero(sizeof(W)) - 1>>,
                                       ULane<std::countr_zero(sizeof(W)) - 1>>;

/// A narrowing right shift by the argument, rounded or not, saturated to the narrow type or truncated. The source's
/// signedness is W's, that of the result `SignedResult`.
template <bool SignedResult, bool Round, bool Saturate>
struct MveShiftRightNarrow {
    template <class W>
    MveNarrowOf<W, SignedResult> operator()(VecContext& c, W a) const {
        using T = MveNarrowOf<W, SignedResult>;
        const int count = c.arg;
        const vec_detail::Wide x = a;
        const vec_detail::Wide shifted = count >= 64 ? 0
                                         : Round     ? mve_detail::rounding_shift_right(x, count)
                                                     : x >> count;
        return Saturate ? vec_detail::saturate<T>(c, shifted) : T(shifted);
    }
};

/// VMOVN, VQMOVN and VQMOVUN.
template <bool SignedResult, bool Saturate>
struct MveNarrowMove {
    template <class W>
    MveNarrowOf<W, SignedResult> operator()(VecContext& c, W a) const {
        using T = MveNarrowOf<W, SignedResult>;
        return Saturate ? vec_detail::saturate<T>(c, a) : T(a);
    }
};

/// VQDMLADH, VQRDMLADH, VQDMLSDH and VQRDMLSDH, and with `Exchange` their X forms: each even (or odd) element of
/// the destination becomes the saturated high half of twice a sum or difference of two products.
template <bool Round, bool Subtract, bool Exchange>
struct MveDualMulHighKernel {
    template <class T>
    static void run(ARMCPUState* env, void* d, const void* n, const void* m) {
        constexpr int BITS = LANE_BITS<T>;
        const uint32_t mask = mve_element_mask(*env);
        const mve_detail::QReg a(n), b(m);
        bool saturated = false;
        for (intptr_t k = Exchange ? 1 : 0; k < mve_detail::elements_of<T>; k += 2) {
            const mve_detail::Wide first = Exchange ? mve_detail::Wide{a.get<T>(k)} * b.get<T>(k - 1)
                                                    : mve_detail::Wide{a.get<T>(k)} * b.get<T>(k);
            const mve_detail::Wide second = Exchange ? mve_detail::Wide{a.get<T>(k - 1)} * b.get<T>(k)
                                                     : mve_detail::Wide{a.get<T>(k + 1)} * b.get<T>(k + 1);
            const mve_detail::Wide v =
                2 * (Subtract ? first - second : first + second) + (Round ? mve_detail::Wide{1} << (BITS - 1) : 0);
            const uint32_t bits = mve_detail::slice<T>(mask, k);
            bool clamped = false;
            const T value = mve_detail::saturate_to<T>(v >> BITS, clamped);
            saturated |= clamped && (bits & 1);
            mve_detail::mve_merge_bytes<T>(d, k, value, bits);
        }
        mve_detail::finish(*env, saturated);
    }
};

/// VQDMULLB and VQDMULLT (`Top`): twice the product of source elements 2e + Top, saturated into element e of twice
/// the width; the second factor is Qm's element, or with `Scalar` the general register.
template <bool Top>
struct MveSatDoublingLongKernel {
    template <class T>
    static void long_multiply(ARMCPUState& env, void* d, const void* n, const mve_detail::QReg& b, bool scalar,
                              T value) {
        using R = std::make_signed_t<ULane<std::countr_zero(sizeof(T)) + 1>>;
        const uint32_t mask = mve_element_mask(env);
        const mve_detail::QReg a(n);
        bool saturated = false;
        for (intptr_t e = 0; e < mve_detail::elements_of<R>; e++) {
            const T factor = scalar ? value : b.get<T>(2 * e + Top);
            bool clamped = false;
            const R result = mve_detail::saturate_to<R>(2 * mve_detail::Wide{a.get<T>(2 * e + Top)} * factor, clamped);
            const uint32_t bits = mve_detail::slice<R>(mask, e);
            // A halfword result counts by the first byte of its source element; a doubleword one by either word.
            const bool counted = sizeof(T) == 2 ? (bits >> (2 * Top)) & 1 : (bits & 0x11) != 0;
            saturated |= clamped && counted;
            mve_detail::mve_merge_bytes<R>(d, e, result, bits);
        }
        mve_detail::finish(env, saturated);
    }
    template <class T>
    static void run(ARMCPUState* env, void* d, const void* n, const void* m) {
        long_multiply<T>(*env, d, n, mve_detail::QReg(m), false, T{0});
    }
    template <class T>
    static void run_scalar(ARMCPUState* env, void* d, const void* n, uint32_t scalar) {
        long_multiply<T>(*env, d, n, mve_detail::QReg(), true, T(scalar));
    }
};

/// VADC, VSBC, VADCI and VSBCI: a carry chained through the four words and FPSCR.C, the second operand inverted for
/// the subtractions. The flags are written when `always_flags` says so (the I forms), or else when a word is on.
inline void mve_carry_chain_add(ARMCPUState& env, void* d, const void* n, const void* m, uint32_t carry,
                                uint32_t inversion, bool always_flags) {
    const uint32_t mask = mve_element_mask(env);
    uint32_t& fpscr = env.vfp.xregs[ARM_VFP_FPSCR];
    const mve_detail::QReg a(n), b(m);
    for (intptr_t e = 0; e < mve_detail::QREG_WORDS; e++) {
        const uint64_t r = uint64_t{carry} + a.get<uint32_t>(e) + (b.get<uint32_t>(e) ^ inversion);
        const uint32_t bits = mve_detail::slice<uint32_t>(mask, e);
        if (bits & 1) {
            carry = uint32_t(r >> 32);
        }
        mve_detail::mve_merge_bytes<uint32_t>(d, e, uint32_t(r), bits);
    }
    if (always_flags || (mask & 0x1111)) {
        fpscr = (fpscr & ~FPSCR_NZCV) | carry << 29;
    }
    mve_step_predication(env);
}

/// `Initial` is the carry in of the I forms (0 or 1), or -1 for FPSCR.C.
template <bool Invert, int Initial>
struct MveCarryKernel {
    static void run(ARMCPUState* env, void* d, const void* n, const void* m) {
        const uint32_t carry = Initial < 0 ? (env->vfp.xregs[ARM_VFP_FPSCR] >> 29) & 1 : uint32_t(Initial);
        mve_carry_chain_add(*env, d, n, m, carry, Invert ? ~0u : 0u, Initial >= 0);
    }
};

/// VCADD and VHCADD (`Halving`) by 90 or 270 degrees: the even element is n - m[e+1] (90) and the odd one
/// n + m[e-1], the other way round for 270.
template <bool Halving, bool Rotate270>
struct MveComplexAddKernel {
    template <class T>
    static void run(ARMCPUState* env, void* d, const void* n, const void* m) {
        const mve_detail::QReg a(n), b(m);
        mve_detail::QReg result;
        for (intptr_t e = 0; e < mve_detail::elements_of<T>; e++) {
            const bool odd = e & 1;
            const mve_detail::Wide other = b.get<T>(odd ? e - 1 : e + 1);
            const bool subtract = odd == Rotate270;
            const mve_detail::Wide v = subtract ? mve_detail::Wide{a.get<T>(e)} - other : a.get<T>(e) + other;
            result.set<T>(e, T(Halving ? v >> 1 : v));
        }
        mve_detail::finish(
            *env, mve_detail::for_each_element<T>(*env, d, [&](VecContext&, intptr_t e) { return result.get<T>(e); }));
    }
};

// Floating point, of half (float16) or single (float32) precision. Each element follows the floating-point element
// rule of fp_for_each_element.

/// VMAXNMA and VMINNMA: maxNum or minNum of the magnitudes.
template <bool Max>
struct MveFpAbsExtreme {
    template <class F>
    F operator()(VecContext& c, F a, F b) const {
        return Max ? float_maximum_number(float_abs(a), float_abs(b), c.status)
                   : float_minimum_number(float_abs(a), float_abs(b), c.status);
    }
};

/// d[e] = Op(n[e], m[e]).
template <class Op>
struct MveFpBinaryKernel {
    template <class F>
    static void run(ARMCPUState* env, void* d, const void* n, const void* m) {
        const mve_detail::QReg a(n), b(m);
        mve_detail::fp_for_each_element<F>(*env, d, [&](FloatStatus* status, intptr_t e) {
            VecContext c{status};
            return F(Op{}(c, a.get<F>(e), b.get<F>(e)));
        });
        mve_step_predication(*env);
    }
};

/// VFMA and VFMS: d[e] = Op(d[e], n[e], m[e]), fused.
template <class Op>
struct MveFpAccumulateKernel {
    template <class F>
    static void run(ARMCPUState* env, void* d, const void* n, const void* m) {
        const mve_detail::QReg a(n), b(m), old(d);
        mve_detail::fp_for_each_element<F>(*env, d, [&](FloatStatus* status, intptr_t e) {
            VecContext c{status};
            return F(Op{}(c, old.get<F>(e), a.get<F>(e), b.get<F>(e)));
        });
        mve_step_predication(*env);
    }
};

/// The forms with a general-register scalar, its low bits the value: n op s, or with `Fused` n·s + d, or with
/// `Fused` and `Swap` n·d + s (VFMAS).
template <class Op, bool Fused = false, bool Swap = false>
struct MveFpScalarKernel {
    template <class F>
    static void run(ARMCPUState* env, void* d, const void* n, uint32_t scalar) {
        const mve_detail::QReg a(n), old(d);
        const F value = F(scalar);
        mve_detail::fp_for_each_element<F>(*env, d, [&](FloatStatus* status, intptr_t e) {
            if constexpr (Fused) {
                return Swap ? fp_muladd(a.get<F>(e), old.get<F>(e), value, status)
                            : fp_muladd(a.get<F>(e), value, old.get<F>(e), status);
            } else {
                VecContext c{status};
                return F(Op{}(c, a.get<F>(e), value));
            }
        });
        mve_step_predication(*env);
    }
};

/// d[e] = Op(m[e]), the argument (a rounding mode or a number of fraction bits) in the context. With `SetsMode` the
/// argument is a rounding mode, which holds in the status for the instruction's duration.
template <class Op, bool SetsMode = false>
struct MveFpUnaryKernel {
    template <class F>
    static void unary(ARMCPUState& env, void* d, const void* m, uint32_t arg) {
        const mve_detail::QReg a(m);
        FloatStatus& status = mve_detail::fp_status<F>(env);
        const FloatRoundMode saved = status.rounding_mode;
        if (SetsMode) {
            status.rounding_mode = FloatRoundMode(arg & 0xff);
        }
        mve_detail::fp_for_each_element<F>(env, d, [&](FloatStatus* st, intptr_t e) {
            VecContext c{st, int(arg)};
            return F(Op{}(c, a.get<F>(e)));
        });
        status.rounding_mode = saved;
        mve_step_predication(env);
    }
    template <class F>
    static void run(ARMCPUState* env, void* d, const void* m) {
        unary<F>(*env, d, m, 0);
    }
    template <class F>
    static void run_arg(ARMCPUState* env, void* d, const void* m, uint32_t arg) {
        unary<F>(*env, d, m, arg);
    }
};

/// The conversions to integers or fixed point of the element's width, signed or not: toward zero with the
/// argument's fraction bits, or (`InMode`) in the status's rounding mode.
template <bool Unsigned, bool InMode>
struct MveFpToFixed {
    template <class F>
    F operator()(VecContext& c, F a) const {
        using I = std::conditional_t<Unsigned, F, std::make_signed_t<F>>;
        return InMode ? F(fp_to_fixed<I>(a, 0, c.status->rounding_mode, c.status))
                      : F(fp_to_fixed<I>(a, c.arg, float_round_to_zero, c.status));
    }
};

/// VRINT with a rounding mode: to an integral value, never inexact.
struct MveFpRoundIntegral {
    template <class F>
    F operator()(VecContext& c, F a) const {
        return fp_round(a, c.status);
    }
};

/// VCADD: the even element is n - m[e+1] (90) or n + m[e+1] (270), the odd one n + m[e-1] or n - m[e-1]; all
/// results are computed before any is written.
template <bool Rotate270>
struct MveFpComplexAddKernel {
    template <class F>
    static void run(ARMCPUState* env, void* d, const void* n, const void* m) {
        const uint32_t mask = mve_element_mask(*env);
        FloatStatus& status = mve_detail::fp_status<F>(*env);
        const mve_detail::QReg a(n), b(m);
        mve_detail::QReg result;
        for (intptr_t e = 0; e < mve_detail::elements_of<F>; e++) {
            const uint32_t bits = mve_detail::slice<F>(mask, e);
            if (bits == 0) {
                continue;
            }
            FloatStatus scratch = status;
            FloatStatus* st = bits & 1 ? &status : &scratch;
            const bool odd = e & 1;
            const F other = b.get<F>(odd ? e - 1 : e + 1);
            const bool subtract = odd == Rotate270;
            result.set<F>(e, subtract ? float_difference(a.get<F>(e), other, st) : float_sum(a.get<F>(e), other, st));
        }
        for (intptr_t e = 0; e < mve_detail::elements_of<F>; e++) {
            mve_detail::mve_merge_bytes<F>(d, e, result.get<F>(e), mve_detail::slice<F>(mask, e));
        }
        mve_step_predication(*env);
    }
};

/// VCMUL and (`Accumulate`) VCMLA by 0, 90, 180 or 270 degrees, a pair at a time.
template <int Rotation, bool Accumulate>
struct MveFpComplexMulKernel {
    template <class F>
    static void run(ARMCPUState* env, void* d, const void* n, const void* m) {
        const uint32_t mask = mve_element_mask(*env);
        FloatStatus& status = mve_detail::fp_status<F>(*env);
        const mve_detail::QReg a(n), b(m), old(d);
        // Which element of n multiplies, and the m element and sign of each product.
        constexpr bool from_imaginary = Rotation == 90 || Rotation == 270;
        constexpr bool negate_real = Rotation == 90 || Rotation == 180;
        constexpr bool negate_imaginary = Rotation == 180 || Rotation == 270;
        for (intptr_t k = 0; k < mve_detail::elements_of<F>; k += 2) {
            const uint32_t real_bits = mve_detail::slice<F>(mask, k);
            const uint32_t imaginary_bits = mve_detail::slice<F>(mask, k + 1);
            if ((real_bits | imaginary_bits) == 0) {
                continue;
            }
            FloatStatus real_scratch = status, imaginary_scratch = status;
            FloatStatus* real_status = real_bits & 1 ? &status : &real_scratch;
            FloatStatus* imaginary_status = imaginary_bits & 1 ? &status : &imaginary_scratch;
            const F factor = a.get<F>(from_imaginary ? k + 1 : k);
            F real_m = from_imaginary ? b.get<F>(k + 1) : b.get<F>(k);
            F imaginary_m = from_imaginary ? b.get<F>(k) : b.get<F>(k + 1);
            if (negate_real) {
                real_m = float_negate(real_m);
            }
            if (negate_imaginary) {
                imaginary_m = float_negate(imaginary_m);
            }
            F real, imaginary;
            if (Accumulate) {
                real = fp_muladd(factor, real_m, old.get<F>(k), real_status);
                imaginary = fp_muladd(factor, imaginary_m, old.get<F>(k + 1), imaginary_status);
            } else {
                real = float_product(factor, real_m, real_status);
                imaginary = float_product(factor, imaginary_m, imaginary_status);
            }
            mve_detail::mve_merge_bytes<F>(d, k, real, real_bits);
            mve_detail::mve_merge_bytes<F>(d, k + 1, imaginary, imaginary_bits);
        }
        mve_step_predication(*env);
    }
};

/// VMAXNMV, VMINNMV and (`Abs`) VMAXNMAV, VMINNMAV: signalling NaNs are made quiet first, so no NaN wins.
template <bool Max, bool Abs>
struct MveFpExtremeKernel {
    template <class F>
    static uint32_t run(ARMCPUState* env, const void* m, uint32_t start) {
        uint32_t mask = mve_element_mask(*env);
        FloatStatus& status = mve_detail::fp_status<F>(*env);
        F value = F(start);
        for (intptr_t e = 0; e < mve_detail::elements_of<F>; e++, mask >>= sizeof(F)) {
            if (!(mask & 1)) {
                continue;
            }
            F x = lane_get<F>(m, e);
            if (float_is_snan(value)) {
                value = float_quieten_nan(value);
                float_raise(float_flag_invalid, &status);
            }
            if (float_is_snan(x)) {
                x = float_quieten_nan(x);
                float_raise(float_flag_invalid, &status);
            }
            if (Abs) {
                x = float_abs(x);
            }
            value = Max ? float_maximum_number(value, x, &status) : float_minimum_number(value, x, &status);
        }
        mve_step_predication(*env);
        return value;
    }
};

/// The floating-point conditions of VCMP, from the signalling comparison; unordered operands give the results of
/// the architecture's condition codes.
enum class MveFpCond { Eq, Ne, Ge, Lt, Gt, Le };

template <MveFpCond Cond>
struct MveFpCompareKernel {
    template <class F>
    static bool holds(F x, F y, FloatStatus* status) {
        switch (Cond) {
        case MveFpCond::Eq: return float_compare_signaling(x, y, status) == float_relation_equal;
        case MveFpCond::Ne: return float_compare_signaling(x, y, status) != float_relation_equal;
        default: break;
        }
        const FloatRelation relation = float_compare_signaling(y, x, status);
        switch (Cond) {
        case MveFpCond::Ge: return relation == float_relation_less || relation == float_relation_equal;
        case MveFpCond::Lt: return relation == float_relation_greater || relation == float_relation_unordered;
        case MveFpCond::Gt: return relation == float_relation_less;
        default: return relation != float_relation_less;
        }
    }
    template <class F>
    static void compare(ARMCPUState& env, const void* n, const mve_detail::QReg& b, bool scalar, F value) {
        const uint32_t mask = mve_element_mask(env);
        const uint32_t beats = mve_eci_mask(env.condexec_bits) & 0xffff;
        FloatStatus& status = mve_detail::fp_status<F>(env);
        uint32_t result = 0;
        for (intptr_t e = 0; e < mve_detail::elements_of<F>; e++) {
            const uint32_t bits = mve_detail::slice<F>(mask, e);
            if (bits == 0) {
                continue;
            }
            FloatStatus scratch = status;
            if (holds(lane_get<F>(n, e), scalar ? value : b.get<F>(e), bits & 1 ? &status : &scratch)) {
                result |= ((1u << sizeof(F)) - 1) << (e * sizeof(F));
            }
        }
        const uint32_t p0 = env.v7m.vpr & 0xffff;
        env.v7m.vpr = (env.v7m.vpr & ~uint32_t{0xffff}) | (p0 & ~beats) | (mask & beats & result);
        mve_step_predication(env);
    }
    template <class F>
    static void run(ARMCPUState* env, const void* n, const void* m) {
        compare<F>(*env, n, mve_detail::QReg(m), false, F{0});
    }
    template <class F>
    static void run_scalar(ARMCPUState* env, const void* n, uint32_t scalar) {
        compare<F>(*env, n, mve_detail::QReg(), true, F(scalar));
    }
};

// Reductions across a vector, into general registers.

/// VMLADAV, VMLSDAV (`Subtract`) and their long forms, with `Exchange` the X forms, into an accumulator of Acc.
template <class Acc, bool Subtract, bool Exchange>
struct MveDualAccumulateKernel {
    template <class T>
    static Acc reduce(ARMCPUState& env, const void* n, const void* m, Acc accumulator) {
        uint32_t mask = mve_element_mask(env);
        for (intptr_t e = 0; e < mve_detail::elements_of<T>; e++, mask >>= sizeof(T)) {
            if (!(mask & 1)) {
                continue;
            }
            const auto product = mve_detail::Wide{lane_get<T>(n, Exchange ? e ^ 1 : e)} * lane_get<T>(m, e);
            accumulator = Acc(Subtract && (e & 1) ? accumulator - Acc(product) : accumulator + Acc(product));
        }
        mve_step_predication(env);
        return accumulator;
    }
    template <class T>
    static Acc run(ARMCPUState* env, const void* n, const void* m, Acc accumulator) {
        return reduce<T>(*env, n, m, accumulator);
    }
};

/// VRMLALDAVH and VRMLSLDAVH: the 64-bit accumulator holds bits 71:8 of a 72-bit sum of 32-bit products, to which
/// the products are added exactly and which is rounded once, at the end.
template <bool Subtract, bool Exchange>
struct MveRoundingLongAccumulateKernel {
    template <class T>
    static uint64_t run(ARMCPUState* env, const void* n, const void* m, uint64_t accumulator) {
        uint32_t mask = mve_element_mask(*env);
        // Only bits 71:8 of the sum are kept, so the accumulator's sign does not matter.
        mve_detail::Wide sum = mve_detail::Wide{accumulator} * 256;
        for (intptr_t e = 0; e < mve_detail::elements_of<T>; e++, mask >>= sizeof(T)) {
            if (mask & 1) {
                const mve_detail::Wide product =
                    mve_detail::Wide{lane_get<T>(n, Exchange ? e ^ 1 : e)} * lane_get<T>(m, e);
                sum += Subtract && (e & 1) ? -product : product;
            }
        }
        mve_step_predication(*env);
        return uint64_t((sum + 0x80) >> 8);
    }
};

/// VMAXV, VMINV and, with `Abs`, VMAXAV and VMINAV: the running value starts from the low bits of the argument.
template <bool Max, bool Abs>
struct MveExtremeKernel {
    template <class T>
    static uint32_t run(ARMCPUState* env, const void* m, uint32_t start) {
        using V = std::conditional_t<Abs, std::make_unsigned_t<T>, T>;
        uint32_t mask = mve_element_mask(*env);
        V value = V(start);
        for (intptr_t e = 0; e < mve_detail::elements_of<T>; e++, mask >>= sizeof(T)) {
            if (mask & 1) {
                const T x = lane_get<T>(m, e);
                const V candidate = Abs ? V(x < 0 ? V(-V(x)) : V(x)) : V(x);
                value = Max ? std::max(value, candidate) : std::min(value, candidate);
            }
        }
        mve_step_predication(*env);
        return uint32_t(int64_t{value});
    }
};

/// VABAV: the accumulator plus the absolute differences of the active elements.
struct MveAbsDiffAccumulateKernel {
    template <class T>
    static uint32_t run(ARMCPUState* env, const void* n, const void* m, uint32_t accumulator) {
        uint32_t mask = mve_element_mask(*env);
        for (intptr_t e = 0; e < mve_detail::elements_of<T>; e++, mask >>= sizeof(T)) {
            if (mask & 1) {
                const mve_detail::Wide a = lane_get<T>(n, e), b = lane_get<T>(m, e);
                accumulator += uint32_t(a > b ? a - b : b - a);
            }
        }
        mve_step_predication(*env);
        return accumulator;
    }
};

/// VADDLV: the 64-bit accumulator plus the active words, extended by T.
struct MveAddLongKernel {
    template <class T>
    static uint64_t run(ARMCPUState* env, const void* m, uint64_t accumulator) {
        uint32_t mask = mve_element_mask(*env);
        for (intptr_t e = 0; e < mve_detail::QREG_WORDS; e++, mask >>= 4) {
            if (mask & 1) {
                accumulator += uint64_t(int64_t{lane_get<T>(m, e)});
            }
        }
        mve_step_predication(*env);
        return accumulator;
    }
};

// Index generation.

/// VIDUP and VDDUP (through a negated step): offset, offset + step, ...; returns the offset after the last.
struct MveIndexKernel {
    template <class T>
    static uint32_t run(ARMCPUState* env, void* d, uint32_t offset, uint32_t step) {
        mve_detail::finish(*env, mve_detail::for_each_element<T>(
                                     *env, d, [&](VecContext&, intptr_t e) { return T(offset + uint32_t(e) * step); }));
        return offset + uint32_t(mve_detail::elements_of<T>) * step;
    }
};

/// VIWDUP (`Decrement` false) and VDWDUP: the sequence wraps to 0 on reaching `wrap`, or down to below `wrap`.
template <bool Decrement>
struct MveWrappingIndexKernel {
    template <class T>
    static uint32_t run(ARMCPUState* env, void* d, uint32_t offset, uint32_t wrap, uint32_t step) {
        uint32_t current = offset;
        mve_detail::finish(*env, mve_detail::for_each_element<T>(*env, d, [&](VecContext&, intptr_t) {
            const T value = T(current);
            if (Decrement) {
                current = (current == 0 ? wrap : current) - step;
            } else {
                current += step;
                if (current == wrap) {
                    current = 0;
                }
            }
            return value;
        }));
        return current;
    }
};

/// VCMP of a vector with a general register's low bits (the compares with a vector are mve_compare).
template <class Cond>
struct MveCompareScalarKernel {
    template <class T>
    static void run(ARMCPUState* env, const void* n, uint32_t scalar) {
        alignas(16) T m[mve_detail::elements_of<T>];
        for (T& element : m) {
            element = T(scalar);
        }
        mve_compare<T, Cond>(*env, n, m);
    }
};

// Gather loads and scatter stores. Each element has its own address, the scalar plus its offset in Qm (unsigned,
// times `Scale`); with `WriteBack` Qm holds base addresses and the scalar is the immediate, and the new addresses
// go to Qm once every access has succeeded, so that a restarted instruction uses the old ones again.

/// E is the element type (its signedness the extension of a load), M the memory type.
template <class E, class M, unsigned Scale, bool WriteBack>
struct MveGatherKernel {
    static void load(ARMCPUState* env, void* d, void* q, uint32_t scalar, uintptr_t ra) {
        const uint32_t mask = mve_element_mask(*env);
        const uint32_t beats = mve_eci_mask(env->condexec_bits);
        const mve_detail::QReg offsets(q);
        mve_detail::QReg addresses(q);
        for (intptr_t e = 0; e < mve_detail::elements_of<E>; e++) {
            const unsigned bit = e * sizeof(E);
            if (!(beats >> bit & 1)) {
                continue;
            }
            const uint32_t at = scalar + offsets.get<std::make_unsigned_t<E>>(e) * Scale;
            lane_set<E>(d, e, mask >> bit & 1 ? E(cpu_load_data<M>(env, at, ra)) : E{0});
            if constexpr (WriteBack) {
                addresses.set<uint32_t>(e, at);
            }
        }
        if (WriteBack) {
            std::memcpy(q, addresses.bytes, sizeof(addresses.bytes));
        }
        mve_step_predication(*env);
    }
    static void store(ARMCPUState* env, void* d, void* q, uint32_t scalar, uintptr_t ra) {
        const uint32_t mask = mve_element_mask(*env);
        const uint32_t beats = mve_eci_mask(env->condexec_bits);
        const mve_detail::QReg offsets(q);
        mve_detail::QReg addresses(q);
        for (intptr_t e = 0; e < mve_detail::elements_of<E>; e++) {
            const unsigned bit = e * sizeof(E);
            if (!(beats >> bit & 1)) {
                continue;
            }
            const uint32_t at = scalar + offsets.get<std::make_unsigned_t<E>>(e) * Scale;
            if (mask >> bit & 1) {
                cpu_store_data<M>(env, at, M(lane_get<E>(d, e)), ra);
            }
            if constexpr (WriteBack) {
                addresses.set<uint32_t>(e, at);
            }
        }
        if (WriteBack) {
            std::memcpy(q, addresses.bytes, sizeof(addresses.bytes));
        }
        mve_step_predication(*env);
    }
    static void run_load(ARMCPUState* env, void* d, void* q, uint32_t scalar) {
        load(env, d, q, scalar, HOST_RETURN_ADDRESS());
    }
    static void run_store(ARMCPUState* env, void* d, void* q, uint32_t scalar) {
        store(env, d, q, scalar, HOST_RETURN_ADDRESS());
    }
};

/// The doubleword forms, as pairs of words: word h is at the scalar plus 4·(h AND 1) plus the offset in the low
/// word of its doubleword, times `Scale`. Write-back gives each doubleword's low word its new address.
template <unsigned Scale, bool WriteBack>
struct MveGatherDoubleKernel {
    template <bool Load>
    static void transfer(ARMCPUState* env, void* d, void* q, uint32_t scalar, uintptr_t ra) {
        const uint32_t mask = mve_element_mask(*env);
        const uint32_t beats = mve_eci_mask(env->condexec_bits);
        const mve_detail::QReg offsets(q);
        mve_detail::QReg addresses(q);
        for (intptr_t h = 0; h < mve_detail::QREG_WORDS; h++) {
            const unsigned bit = 4 * h;
            if (!(beats >> bit & 1)) {
                continue;
            }
            const uint32_t base = scalar + offsets.get<uint32_t>(h & ~1) * Scale;
            const uint32_t at = base + 4 * (h & 1);
            if (Load) {
                lane_set<uint32_t>(d, h, mask >> bit & 1 ? cpu_load_data<uint32_t>(env, at, ra) : 0);
            } else if (mask >> bit & 1) {
                cpu_store_data<uint32_t>(env, at, lane_get<uint32_t>(d, h), ra);
            }
            if (h & 1) {
                addresses.set<uint32_t>(h - 1, base);
            }
        }
        if (WriteBack) {
            std::memcpy(q, addresses.bytes, sizeof(addresses.bytes));
        }
        mve_step_predication(*env);
    }
    static void run_load(ARMCPUState* env, void* d, void* q, uint32_t scalar) {
        transfer<true>(env, d, q, scalar, HOST_RETURN_ADDRESS());
    }
    static void run_store(ARMCPUState* env, void* d, void* q, uint32_t scalar) {
        transfer<false>(env, d, q, scalar, HOST_RETURN_ADDRESS());
    }
};

/// VLD2x, VLD4x, VST2x and VST4x: pattern `Pattern` of a structure of `Registers` registers of elements of T.
/// Each beat moves one word of the interleaved image; predication does not apply, and the translator steps ECI.
template <int Registers, int Pattern>
struct MveInterleaveKernel {
    static constexpr int words_of_beats[2][4][4] = {
        {{0, 1, 6, 7}, {2, 3, 4, 5}},
        {{0, 1, 10, 11}, {2, 3, 12, 13}, {4, 5, 14, 15}, {6, 7, 8, 9}},
    };
    /// The register byte of image byte b: register Qd + r, byte offset within it.
    template <class T>
    static void locate(int b, int& r, int& offset) {
        constexpr int S = sizeof(T);
        const int structure = b / (Registers * S), within = b % (Registers * S);
        r = within / S;
        offset = structure * S + within % S;
    }
    template <class T, bool Load>
    static void transfer(ARMCPUState* env, uint32_t qd, uint32_t base, uintptr_t ra) {
        const uint32_t beats = mve_eci_mask(env->condexec_bits);
        for (int beat = 0; beat < 4; beat++) {
            if (!(beats >> (4 * beat) & 1)) {
                continue;
            }
            const int w = words_of_beats[Registers / 2 - 1][Pattern][beat];
            const uint32_t address = base + 4 * uint32_t(w);
            uint32_t word = Load ? cpu_load_data<uint32_t>(env, address, ra) : 0;
            for (int i = 0; i < 4; i++) {
                int r = 0, offset = 0;
                locate<T>(4 * w + i, r, offset);
                uint8_t* bytes = reinterpret_cast<uint8_t*>(env->vfp.zregs[qd + r].d);
                if (Load) {
                    bytes[offset] = uint8_t(word >> (8 * i));
                } else {
                    word |= uint32_t{bytes[offset]} << (8 * i);
                }
            }
            if (!Load) {
                cpu_store_data<uint32_t>(env, address, word, ra);
            }
        }
    }
    template <class T>
    static void run_load(ARMCPUState* env, uint32_t qd, uint32_t base) {
        transfer<T, true>(env, qd, base, HOST_RETURN_ADDRESS());
    }
    template <class T>
    static void run_store(ARMCPUState* env, uint32_t qd, uint32_t base) {
        transfer<T, false>(env, qd, base, HOST_RETURN_ADDRESS());
    }
};

}  // namespace zova
