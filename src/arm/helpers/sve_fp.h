// The run-time helpers of the SVE floating-point instructions: predicated arithmetic, fused multiply-adds, complex
// arithmetic, conversions, rounding, compares, reductions, matrix multiplies and the SVE2 pairwise operations.
//
// Each helper is one instance of a template over the element format and an element operation of vec_ops.h. Images
// are those of the CPU state: Z registers of up to 256 bytes, element i of an element size e at byte offset i x e,
// and predicates of one bit per vector byte, an element being governed by the bit of its lowest byte. Only the
// operation size of the descriptor is read, besides the data bits that a helper names. Inactive elements of the
// destination keep what they held.
//
// The floating-point status is the one that the translated code passes: the half-precision FPCR status for
// arithmetic on halves and for conversions between halves and integers, the FPCR status for everything else.
// Element-wise helpers walk the vector from the top down; each element's operands are read before its result is
// stored, so the destination may be any of the sources.

#pragma once

#include <bit>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#include "arm/cpu/state.h"
#include "arm/helpers/vec_names.h"
#include "arm/helpers/vec_ops.h"
#include "jit/tcg/gvec_family.h"

namespace zova {

namespace sve_detail {

/// The element of type T at a byte offset of an image.
template <class T>
inline T load(const void* image, intptr_t offset) {
    T value;
    std::memcpy(&value, static_cast<const char*>(image) + offset, sizeof(T));
    return value;
}

template <class T>
inline void store(void* image, intptr_t offset, std::type_identity_t<T> value) {
    std::memcpy(static_cast<char*>(image) + offset, &value, sizeof(T));
}

/// Calls `body(offset)` for each active element of `Size` bytes of the first `size` bytes, from the top down.
template <intptr_t Size, class Body>
inline void for_each_active_down(const void* g, intptr_t size, Body body) {
    for (intptr_t i = size; i > 0;) {
        const uint64_t word = load<uint64_t>(g, ((i - 1) >> 6) * 8);
        do {
            i -= Size;
            if ((word >> (i & 63)) & 1) {
                body(i);
            }
        } while (i & 63);
    }
}

template <class F>
constexpr typename FloatTraits<F>::Bits sign_bit = FloatTraits<F>::sign_bit;

template <class F>
constexpr F flip_sign(F a, typename FloatTraits<F>::Bits mask) {
    return static_cast<F>(float_bits(a) ^ mask);
}

inline VecContext context(FloatStatus* status) { return VecContext{.status = status}; }

}  // namespace sve_detail

// Element operations beyond those of vec_ops.h.

/// FSCALE: n times 2 to the power m, m being a signed integer of the element's width (clamped to 32 bits).
struct FpScale {
    template <class F>
    F operator()(VecContext& c, F n, F m) const {
        using S = std::make_signed_t<F>;
        const int64_t count = std::clamp<int64_t>(S(m), INT32_MIN, INT32_MAX);
        return float_scale_pow2(n, int(count), c.status);
    }
};

/// FTSMUL: n squared, with the sign of the result taken from bit 0 of m unless it is a NaN.
struct FpTrigSMul {
    template <class F>
    F operator()(VecContext& c, F n, F m) const {
        const F product = float_product(n, n, c.status);
        return float_is_nan(product) ? product : float_with_sign(product, m & 1);
    }
};

/// FLOGB: the unbiased exponent of the magnitude, as a signed integer of the element's width.
struct FpLogb {
    template <class F>
    F operator()(VecContext& c, F a) const {
        using T = FloatTraits<F>;
        using S = std::make_signed_t<F>;
        constexpr int bias = T::format.exponent_bias();
        constexpr int all_ones = (1 << T::format.exponent_width) - 1;
        constexpr S smallest = std::numeric_limits<S>::min();
        const int exponent = float_exponent(a);
        const auto fraction = float_fraction(a);
        if (exponent == all_ones) {
            if (fraction == 0) {
                return F(std::numeric_limits<S>::max());
            }
            float_raise(float_flag_invalid, c.status);
            return F(smallest);
        }
        if (exponent != 0) {
            return F(S(exponent - bias));
        }
        if (fraction == 0) {
            float_raise(float_flag_invalid, c.status);
            return F(smallest);
        }
        if (c.status->flush_denormal_inputs) {
            float_raise(float_flag_input_denormal | float_flag_invalid, c.status);
            return F(smallest);
        }
        // The leading zeros of the fraction, counted as if it were at the top of a word of 32 or 64 bits.
        using Word = std::conditional_t<sizeof(F) == 8, uint64_t, uint32_t>;
        constexpr int shift = int(8 * sizeof(Word)) - T::format.fraction_width;
        return F(S(-bias - std::countl_zero(Word(Word(fraction) << shift))));
    }
};

// Element-wise helpers.

/// FADD, FSUB, FMUL, FDIV, FMIN, FMAX, FMINNM, FMAXNM, FABD, FSCALE and FMULX: d = op(n, m).
template <class F, class Op>
void sve_fp_zpzz(void* d, const void* n, const void* m, const void* g, FloatStatus* status, SimdDesc desc) {
    VecContext c = sve_detail::context(status);
    sve_detail::for_each_active_down<sizeof(F)>(g, simd_oprsz(desc), [&](intptr_t i) {
        sve_detail::store<F>(d, i, Op{}(c, sve_detail::load<F>(n, i), sve_detail::load<F>(m, i)));
    });
}

/// The forms with an immediate: d = op(n, s), or op(s, n) when `Reversed`; s is in the low bits of `scalar`.
template <class F, class Op, bool Reversed = false>
void sve_fp_zpzs(void* d, const void* n, const void* g, uint64_t scalar, FloatStatus* status, SimdDesc desc) {
    VecContext c = sve_detail::context(status);
    const F s = F(scalar);
    sve_detail::for_each_active_down<sizeof(F)>(g, simd_oprsz(desc), [&](intptr_t i) {
        const F x = sve_detail::load<F>(n, i);
        sve_detail::store<F>(d, i, Reversed ? Op{}(c, s, x) : Op{}(c, x, s));
    });
}

/// FMLA, FMLS, FNMLA and FNMLS: d = (n ^ neg1) * m + (a ^ neg3) with one rounding. The sign flips come before the
/// operation, so that a NaN operand is propagated with its sign changed.
template <class F, bool NegateProduct, bool NegateAddend>
void sve_fp_muladd(void* d, const void* n, const void* m, const void* a, const void* g, FloatStatus* status,
                   SimdDesc desc) {
    constexpr auto neg1 = NegateProduct ? sve_detail::sign_bit<F> : 0;
    constexpr auto neg3 = NegateAddend ? sve_detail::sign_bit<F> : 0;
    sve_detail::for_each_active_down<sizeof(F)>(g, simd_oprsz(desc), [&](intptr_t i) {
        const F x = sve_detail::flip_sign(sve_detail::load<F>(n, i), neg1);
        const F addend = sve_detail::flip_sign(sve_detail::load<F>(a, i), neg3);
        sve_detail::store<F>(d, i, float_fused_multiply_add(x, sve_detail::load<F>(m, i), addend, 0, status));
    });
}

/// Visits the complex pairs of the first `size` bytes from the top down: `body(offset, real_active, imag_active)`.
template <class F, class Body>
inline void sve_for_each_pair_down(const void* g, intptr_t size, Body body) {
    for (intptr_t i = size; i > 0;) {
        const uint64_t word = sve_detail::load<uint64_t>(g, ((i - 1) >> 6) * 8);
        do {
            i -= 2 * sizeof(F);
            const bool real = (word >> (i & 63)) & 1, imag = (word >> ((i + sizeof(F)) & 63)) & 1;
            if (real || imag) {
                body(i, real, imag);
            }
        } while (i & 63);
    }
}

/// FCADD: adds m turned by 90 degrees (data bit 0 clear) or 270 degrees (set) to n. Real parts are even elements.
template <class F>
void sve_fcadd(void* d, const void* n, const void* m, const void* g, FloatStatus* status, SimdDesc desc) {
    const auto neg_imag = (simd_data(desc) & 1) ? sve_detail::sign_bit<F> : 0;
    const auto neg_real = neg_imag ^ sve_detail::sign_bit<F>;
    sve_for_each_pair_down<F>(g, simd_oprsz(desc), [&](intptr_t i, bool real, bool imag) {
        const F n_real = sve_detail::load<F>(n, i), n_imag = sve_detail::load<F>(n, i + sizeof(F));
        const F m_real = sve_detail::load<F>(m, i), m_imag = sve_detail::load<F>(m, i + sizeof(F));
        if (real) {
            sve_detail::store<F>(d, i, float_sum(n_real, sve_detail::flip_sign(m_imag, neg_real), status));
        }
        if (imag) {
            sve_detail::store<F>(d, i + sizeof(F), float_sum(n_imag, sve_detail::flip_sign(m_real, neg_imag), status));
        }
    });
}

/// FCMLA (predicated): d = a plus half of the complex product of n and m, turned by the data (0 to 3) times 90
/// degrees.
template <class F>
void sve_fcmla_zpzzz(void* d, const void* n, const void* m, const void* a, const void* g, FloatStatus* status,
                     SimdDesc desc) {
    const int rotation = simd_data(desc) & 3;
    const bool flip = rotation & 1;
    const auto neg_real = (rotation == 1 || rotation == 2) ? sve_detail::sign_bit<F> : 0;
    const auto neg_imag = (rotation & 2) ? sve_detail::sign_bit<F> : 0;
    sve_for_each_pair_down<F>(g, simd_oprsz(desc), [&](intptr_t i, bool real, bool imag) {
        const F n_real = sve_detail::load<F>(n, i), n_imag = sve_detail::load<F>(n, i + sizeof(F));
        const F m_real = sve_detail::load<F>(m, i), m_imag = sve_detail::load<F>(m, i + sizeof(F));
        const F p = flip ? n_imag : n_real;
        const F real_factor = sve_detail::flip_sign(flip ? m_imag : m_real, neg_real);
        const F imag_factor = sve_detail::flip_sign(flip ? m_real : m_imag, neg_imag);
        if (real) {
            const F addend = sve_detail::load<F>(a, i);
            sve_detail::store<F>(d, i, float_fused_multiply_add(p, real_factor, addend, 0, status));
        }
        if (imag) {
            const F addend = sve_detail::load<F>(a, i + sizeof(F));
            sve_detail::store<F>(d, i + sizeof(F), float_fused_multiply_add(p, imag_factor, addend, 0, status));
        }
    });
}

/// The coefficients of FTMAD: the sine series, then the cosine series.
template <class F>
inline constexpr F ftmad_coefficients[16] = {};
template <>
inline constexpr float16 ftmad_coefficients<float16>[16] = {
    0x3c00, 0xb155, 0x2030, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x3c00, 0xb800, 0x293a, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
};
template <>
inline constexpr float32 ftmad_coefficients<float32>[16] = {
    0x3f800000, 0xbe2aaaab, 0x3c088886, 0xb95008b9, 0x36369d6d, 0x00000000, 0x00000000, 0x00000000,
    0x3f800000, 0xbf000000, 0x3d2aaaa6, 0xbab60705, 0x37cd37cc, 0x00000000, 0x00000000, 0x00000000,
};
template <>
inline constexpr float64 ftmad_coefficients<float64>[16] = {
    0x3ff0000000000000, 0xbfc5555555555543, 0x3f8111111110f30c, 0xbf2a01a019b92fc6,
    0x3ec71de351f3d22b, 0xbe5ae5e2b60f7b91, 0x3de5d8408868552f, 0x0000000000000000,
    0x3ff0000000000000, 0xbfe0000000000000, 0x3fa5555555555536, 0xbf56c16c16c13a0b,
    0x3efa01a019b1e8d8, 0xbe927e4f7282f468, 0x3e21ee96d2641b13, 0xbda8f76380fbb401,
};

/// FTMAD (unpredicated): d = n * |m| + the coefficient that the data (0 to 7) selects, from the cosine half when m
/// has its sign bit set.
template <class F>
void sve_ftmad(void* d, const void* n, const void* m, FloatStatus* status, SimdDesc desc) {
    const int x = simd_data(desc) & 7;
    for (intptr_t i = 0; i < simd_oprsz(desc); i += sizeof(F)) {
        const F mm = sve_detail::load<F>(m, i);
        const bool negative = float_is_negative(mm);
        const F coefficient = ftmad_coefficients<F>[x + (negative ? 8 : 0)];
        sve_detail::store<F>(
            d, i, float_fused_multiply_add(sve_detail::load<F>(n, i), float_abs(mm), coefficient, 0, status));
    }
}

// One-operand helpers, over containers of type C: `Op(c, source, destination)` gives the new container, so that the
// top and bottom forms can keep the half they do not write.

template <class C, class Op>
void sve_fp_zpz(void* d, const void* n, const void* g, FloatStatus* status, SimdDesc desc) {
    VecContext c = sve_detail::context(status);
    sve_detail::for_each_active_down<sizeof(C)>(g, simd_oprsz(desc), [&](intptr_t i) {
        sve_detail::store<C>(d, i, Op{}(c, sve_detail::load<C>(n, i), sve_detail::load<C>(d, i)));
    });
}

/// An operation of one element that fills its container.
template <class Op>
struct SveWhole {
    template <class C>
    C operator()(VecContext& c, C a, C) const {
        return Op{}(c, a);
    }
};

/// FCVT between precisions, the source in the low bits of the container and the result zero-extended. Halves are
/// neither flushed on input nor on output.
template <class From, class To>
struct SveConvert {
    template <class C>
    C operator()(VecContext& c, C a, C) const {
        const From x = From(a);
        if constexpr (std::is_same_v<From, float16>) {
            return C(fp_from_half<To>(x, 0, c.status));
        } else if constexpr (std::is_same_v<To, float16>) {
            return C(fp_to_half(x, 0, c.status));
        } else if constexpr (std::is_same_v<To, bfloat16>) {
            return C(fp_to_bfloat16(x, c.status));
        } else {
            return C(float_convert<To>(x, c.status));
        }
    }
};

/// FCVTNT and BFCVTNT: the narrowed element into the top half of the container, the bottom half kept.
template <class From, class To>
struct SveConvertTop {
    template <class C>
    C operator()(VecContext& c, C a, C old) const {
        constexpr int half = 4 * sizeof(C);
        const C narrow = SveConvert<From, To>{}(c, a, old);
        return C((old & (C(~C{0}) >> half)) | C(narrow << half));
    }
};

/// FCVTLT: widens the element in the top half of the source container.
template <class From, class To>
struct SveConvertFromTop {
    template <class C>
    C operator()(VecContext& c, C a, C old) const {
        return SveConvert<From, To>{}(c, C(a >> (4 * sizeof(C))), old);
    }
};

/// FCVTZS and FCVTZU: to the integer I, rounding toward zero; a NaN is invalid and gives 0. The result fills the
/// container by I's extension.
template <class F, class I>
struct SveToInt {
    template <class C>
    C operator()(VecContext& c, C a, C) const {
        const F x = F(a);
        if (float_is_nan(x)) {
            float_raise(float_flag_invalid, c.status);
            return 0;
        }
        return C(std::make_signed_t<C>(float_to_int_truncating<I>(x, c.status)));
    }
};

/// SCVTF and UCVTF: from the integer I in the low bits of the container, the result zero-extended.
template <class I, class F>
struct SveFromInt {
    template <class C>
    C operator()(VecContext& c, C a, C) const {
        return C(float_from_int<F>(I(a), c.status));
    }
};

// Compares, which write a predicate: the bit of each active element's lowest byte is its result, and every other bit
// of the words in use is cleared.

template <class F, class Compare, bool WithZero>
inline void sve_fp_compare_loop(void* d, const void* n, const void* m, const void* g, FloatStatus* status,
                                SimdDesc desc) {
    VecContext c = sve_detail::context(status);
    intptr_t i = simd_oprsz(desc);
    for (intptr_t w = (i - 1) >> 6; i > 0; w--) {
        const uint64_t governing = sve_detail::load<uint64_t>(g, w * 8);
        uint64_t out = 0;
        do {
            i -= sizeof(F);
            out <<= sizeof(F);
            if ((governing >> (i & 63)) & 1) {
                const F x = sve_detail::load<F>(n, i);
                out |= Compare{}(c, x, WithZero ? F{0} : sve_detail::load<F>(m, i));
            }
        } while (i & 63);
        sve_detail::store<uint64_t>(d, w * 8, out);
    }
}

template <class F, class Compare>
void sve_fp_cmp(void* d, const void* n, const void* m, const void* g, FloatStatus* status, SimdDesc desc) {
    sve_fp_compare_loop<F, Compare, false>(d, n, m, g, status, desc);
}

template <class F, class Compare>
void sve_fp_cmp0(void* d, const void* n, const void* g, FloatStatus* status, SimdDesc desc) {
    sve_fp_compare_loop<F, Compare, true>(d, n, nullptr, g, status, desc);
}

/// The relations of the compares, n against m (or +0.0).
// clang-format off
struct SveFpGe { template <class F> bool operator()(VecContext& c, F n, F m) const { return float_compare_signaling(m, n, c.status) <= float_relation_equal; } };
struct SveFpGt { template <class F> bool operator()(VecContext& c, F n, F m) const { return float_compare_signaling(m, n, c.status) == float_relation_less; } };
struct SveFpLe { template <class F> bool operator()(VecContext& c, F n, F m) const { return float_compare_signaling(n, m, c.status) <= float_relation_equal; } };
struct SveFpLt { template <class F> bool operator()(VecContext& c, F n, F m) const { return float_compare_signaling(n, m, c.status) == float_relation_less; } };
struct SveFpEq { template <class F> bool operator()(VecContext& c, F n, F m) const { return float_compare_nonsignaling(n, m, c.status) == float_relation_equal; } };
struct SveFpNe { template <class F> bool operator()(VecContext& c, F n, F m) const { return float_compare_nonsignaling(n, m, c.status) != float_relation_equal; } };
struct SveFpUo { template <class F> bool operator()(VecContext& c, F n, F m) const { return float_compare_nonsignaling(n, m, c.status) == float_relation_unordered; } };
struct SveFpAbsGe { template <class F> bool operator()(VecContext& c, F n, F m) const { return SveFpLe{}(c, float_abs(m), float_abs(n)); } };
struct SveFpAbsGt { template <class F> bool operator()(VecContext& c, F n, F m) const { return SveFpGt{}(c, float_abs(n), float_abs(m)); } };
// clang-format on

// Reductions.

/// What an inactive element or a padding slot of a tree reduction holds.
enum class SveFpIdentity { ZERO, DEFAULT_NAN, MINUS_INFINITY, INFINITY_ };

template <class F>
constexpr F sve_fp_identity(SveFpIdentity identity) {
    switch (identity) {
    case SveFpIdentity::ZERO: return F{0};
    case SveFpIdentity::DEFAULT_NAN: return float_default_nan_value<F>;
    case SveFpIdentity::MINUS_INFINITY: return float_negate(float_infinity<F>);
    case SveFpIdentity::INFINITY_: return float_infinity<F>;
    }
    return F{0};
}

/// FADDV, FMAXNMV, FMINNMV, FMAXV and FMINV: a balanced tree of pairs over as many slots as the data (the vector
/// length rounded up to a power of two) holds elements, so that the rounding does not depend on the predicate.
template <class F, class Op, SveFpIdentity Identity>
uint64_t sve_fp_reduce(const void* n, const void* g, FloatStatus* status, SimdDesc desc) {
    constexpr F identity = sve_fp_identity<F>(Identity);
    const intptr_t size = simd_oprsz(desc);
    const intptr_t slots = std::clamp<intptr_t>(simd_data(desc), size, VEC_MAX_BYTES) / intptr_t{sizeof(F)};
    F values[VEC_MAX_BYTES / sizeof(F)];
    for (intptr_t k = 0; k < slots; k++) {
        const intptr_t i = k * intptr_t{sizeof(F)};
        const bool active = i < size && ((sve_detail::load<uint8_t>(g, i / 8) >> (i % 8)) & 1);
        values[k] = active ? sve_detail::load<F>(n, i) : identity;
    }
    // Level by level, which is the association of the recursive halving: the lower half is the first operand.
    VecContext c = sve_detail::context(status);
    for (intptr_t count = slots; count > 1; count /= 2) {
        for (intptr_t k = 0; k < count / 2; k++) {
            values[k] = Op{}(c, values[2 * k], values[2 * k + 1]);
        }
    }
    return values[0];
}

/// FADDA: the active elements added one after another to the start value, lowest first.
template <class F>
uint64_t sve_fadda(uint64_t start, const void* n, const void* g, FloatStatus* status, SimdDesc desc) {
    F acc = F(start);
    for (intptr_t i = 0; i < simd_oprsz(desc); i += sizeof(F)) {
        if ((sve_detail::load<uint8_t>(g, i / 8) >> (i % 8)) & 1) {
            acc = float_sum(acc, sve_detail::load<F>(n, i), status);
        }
    }
    return acc;
}

/// FMMLA: in each segment of four elements (16 bytes of singles, 32 of doubles), the 2x2 matrix of d is that of a
/// plus the product of n's with the transpose of m's, with separate roundings. Bytes after the last whole segment are
/// zeroed.
template <class F>
void sve_fmmla(void* d, const void* n, const void* m, const void* a, FloatStatus* status, SimdDesc desc) {
    constexpr intptr_t segment = 4 * sizeof(F);
    const intptr_t size = simd_oprsz(desc);
    intptr_t base = 0;
    for (; base + segment <= size; base += segment) {
        F nn[4], mm[4];
        for (int k = 0; k < 4; k++) {
            nn[k] = sve_detail::load<F>(n, base + k * intptr_t{sizeof(F)});
            mm[k] = sve_detail::load<F>(m, base + k * intptr_t{sizeof(F)});
        }
        for (int r = 0; r < 2; r++) {
            for (int col = 0; col < 2; col++) {
                const intptr_t at = base + (2 * r + col) * intptr_t{sizeof(F)};
                const F p0 = float_product(nn[2 * r], mm[2 * col], status);
                const F p1 = float_product(nn[2 * r + 1], mm[2 * col + 1], status);
                const F sum = float_sum(p0, p1, status);
                sve_detail::store<F>(d, at, float_sum(sve_detail::load<F>(a, at), sum, status));
            }
        }
    }
    if (base > 0 && base < size) {
        std::memset(static_cast<char*>(d) + base, 0, size - base);
    }
}

/// FMLALB, FMLALT, FMLSLB and FMLSLT: each single of a gains the fused product of the bottom (data bit 1 clear) or top
/// halves of n and m, the one of n negated with data bit 0; with `Indexed`, of the half of m that data bits 2 and up
/// index in each segment. `fp` is the CPU's floating-point state: the halves are flushed by FPCR.FZ16 and widened
/// exactly, and the fused operation follows FPCR.
template <bool Indexed>
void sve2_fmlal(void* d, const void* n, const void* m, const void* a, ARMFloatState* fp, SimdDesc desc) {
    FloatStatus* const status = &fp->fp_status;
    FloatStatus halves = fp->fp_status_f16;
    FloatStatus exact = *status;
    exact.exception_flags = 0;
    const int data = simd_data(desc);
    const bool subtract = data & 1;
    const intptr_t top = (data >> 1) & 1, index = data >> 2;
    const auto widen = [&](float16 x) {
        return fp_from_half<float32>(float_flush_input_denormal(x, &halves), 0, &exact);
    };
    for (intptr_t i = 0; i < simd_oprsz(desc) / 4; i++) {
        const float16 x = sve_detail::load<float16>(n, (2 * i + top) * 2);
        const float16 y = sve_detail::load<float16>(m, (Indexed ? 2 * (i & ~intptr_t{3}) + index : 2 * i + top) * 2);
        const float32 product_x = widen(subtract ? float_negate(x) : x);
        sve_detail::store<float32>(d, i * 4,
                                   fp_muladd(product_x, widen(y), sve_detail::load<float32>(a, i * 4), status));
    }
    status->exception_flags |= exact.exception_flags & float_flag_invalid;
}

// The SVE2 pairwise operations: even result elements combine pairs of n, odd ones pairs of m.

template <class T, class Op>
inline void sve2_pairwise_loop(void* d, const void* n, const void* m, const void* g, FloatStatus* status,
                               SimdDesc desc) {
    VecContext c = sve_detail::context(status);
    constexpr intptr_t e = sizeof(T);
    for (intptr_t i = 0; i < simd_oprsz(desc); i += 2 * e) {
        const uint16_t bits = sve_detail::load<uint8_t>(g, i / 8) >> (i % 8) |
                              (e == 8 ? sve_detail::load<uint8_t>(g, i / 8 + 1) << 8 : 0);
        const bool even = bits & 1, odd = (bits >> e) & 1;
        const T m0 = sve_detail::load<T>(m, i), m1 = sve_detail::load<T>(m, i + e);
        const T n0 = sve_detail::load<T>(n, i), n1 = sve_detail::load<T>(n, i + e);
        if (even) {
            sve_detail::store<T>(d, i, Op{}(c, n0, n1));
        }
        if (odd) {
            sve_detail::store<T>(d, i + e, Op{}(c, m0, m1));
        }
    }
}

/// ADDP, SMAXP, SMINP, UMAXP and UMINP, whose element type has the instruction's signedness.
template <class T, class Op>
void sve2_pairwise(void* d, const void* n, const void* m, const void* g, SimdDesc desc) {
    sve2_pairwise_loop<T, Op>(d, n, m, g, nullptr, desc);
}

/// FADDP, FMAXNMP, FMINNMP, FMAXP and FMINP.
template <class F, class Op>
void sve2_fp_pairwise(void* d, const void* n, const void* m, const void* g, FloatStatus* status, SimdDesc desc) {
    sve2_pairwise_loop<F, Op>(d, n, m, g, status, desc);
}

// Tables of the helpers by element size, as the translator indexes them: slot 0 (bytes) is empty for the
// floating-point ones.

template <template <class> class Make>
constexpr auto sve_fp_table() {
    using Helper = std::remove_pointer_t<decltype(Make<float16>::value)>;
    return ByElementSize<Helper*>{nullptr, Make<float16>::value, Make<float32>::value, Make<float64>::value};
}

// Registry names. The tables below give each helper the name of its instruction and form, with the letter of its
// precision: sve_fadd_h, sve_fadds_s (an immediate), sve_fcmge0_d, sve2_fmaxnmp_zpzz_h.

/// The name of an operation in the helpers' names, or null for one that has none here.
template <class Op>
inline constexpr const char* sve_fp_stem = nullptr;
// clang-format off
template <> inline constexpr const char* sve_fp_stem<FpAdd> = "fadd";
template <> inline constexpr const char* sve_fp_stem<FpSub> = "fsub";
template <> inline constexpr const char* sve_fp_stem<FpMul> = "fmul";
template <> inline constexpr const char* sve_fp_stem<FpDiv> = "fdiv";
template <> inline constexpr const char* sve_fp_stem<FpMax> = "fmax";
template <> inline constexpr const char* sve_fp_stem<FpMin> = "fmin";
template <> inline constexpr const char* sve_fp_stem<FpMaxNum> = "fmaxnum";
template <> inline constexpr const char* sve_fp_stem<FpMinNum> = "fminnum";
template <> inline constexpr const char* sve_fp_stem<FpAbsDiff> = "fabd";
template <> inline constexpr const char* sve_fp_stem<FpMulX> = "fmulx";
template <> inline constexpr const char* sve_fp_stem<FpScale> = "fscalbn";
template <> inline constexpr const char* sve_fp_stem<FpSqrt> = "fsqrt";
template <> inline constexpr const char* sve_fp_stem<FpRound> = "frint";
template <> inline constexpr const char* sve_fp_stem<FpRoundExact> = "frintx";
template <> inline constexpr const char* sve_fp_stem<FpRecipExponent> = "frecpx";
template <> inline constexpr const char* sve_fp_stem<SveFpEq> = "fcmeq";
template <> inline constexpr const char* sve_fp_stem<SveFpNe> = "fcmne";
template <> inline constexpr const char* sve_fp_stem<SveFpGe> = "fcmge";
template <> inline constexpr const char* sve_fp_stem<SveFpGt> = "fcmgt";
template <> inline constexpr const char* sve_fp_stem<SveFpLe> = "fcmle";
template <> inline constexpr const char* sve_fp_stem<SveFpLt> = "fcmlt";
template <> inline constexpr const char* sve_fp_stem<SveFpUo> = "fcmuo";
template <> inline constexpr const char* sve_fp_stem<SveFpAbsGe> = "facge";
template <> inline constexpr const char* sve_fp_stem<SveFpAbsGt> = "facgt";
// clang-format on

/// FTSMUL, where AdvSIMD's tables make it.
template <>
inline constexpr const char* vec_op_pattern<FpTrigSMul> = "gvec_ftsmul_%";

/// The reductions and pairwise operations, which the instructions name after the operation.
template <class Op>
inline constexpr const char* sve_fp_across_stem = std::is_same_v<Op, FpAdd>      ? "fadd"
                                                  : std::is_same_v<Op, FpMax>    ? "fmax"
                                                  : std::is_same_v<Op, FpMin>    ? "fmin"
                                                  : std::is_same_v<Op, FpMaxNum> ? "fmaxnm"
                                                                                 : "fminnm";

/// `pieces` joined, then the letter of F's precision.
template <class F>
constexpr TCGHelperName<40> sve_fp_name(std::initializer_list<const char*> pieces) {
    char joined[40] = {};
    size_t length = 0;
    for (const char* piece : pieces) {
        for (; *piece != 0; piece++) {
            joined[length++] = *piece;
        }
    }
    joined[length++] = '_';
    joined[length++] = sizeof(F) == 2 ? 'h' : sizeof(F) == 4 ? 's' : 'd';
    return TCGHelperName<40>(joined);
}

/// The emitter of F under `Name`, or under the name of its function where `named` is false.
template <auto F, TCGHelperName<40> Name, bool Named = true>
inline constexpr auto sve_fp_helper = [] {
    if constexpr (Named) {
        return tcg_named_helper<F, Name>;
    } else {
        return tcg_helper<F, TCG_CALL_NO_READ_GLOBALS>;
    }
}();

namespace sve_tables {

template <class Op>
struct Zpzz {
    template <class F>
    struct Make {
        static constexpr auto value = sve_fp_helper<sve_fp_zpzz<F, Op>, sve_fp_name<F>({"sve_", sve_fp_stem<Op>})>;
    };
};
template <class Op, bool Reversed>
struct Zpzs {
    template <class F>
    struct Make {
        static constexpr auto value = sve_fp_helper<sve_fp_zpzs<F, Op, Reversed>,
                                                    sve_fp_name<F>({"sve_", sve_fp_stem<Op>, Reversed ? "rs" : "s"})>;
    };
};
/// FMLA, FMLS (the product negated), FNMLA (both negated) and FNMLS (the addend negated).
template <bool NegateProduct, bool NegateAddend>
struct MulAdd {
    template <class F>
    struct Make {
        static constexpr auto value =
            sve_fp_helper<sve_fp_muladd<F, NegateProduct, NegateAddend>,
                          sve_fp_name<F>({NegateAddend ? (NegateProduct ? "sve_fnmla" : "sve_fnmls")
                                                       : (NegateProduct ? "sve_fmls" : "sve_fmla"),
                                          "_zpzzz"})>;
    };
};
template <class Op>
struct Unary {
    template <class F>
    struct Make {
        static constexpr auto value = sve_fp_helper < sve_fp_zpz<F, SveWhole<Op>>,
                              sve_fp_name<F>({std::is_same_v<Op, FpLogb> ? "flogb" : "sve_",
                                              std::is_same_v<Op, FpLogb> ? "" : sve_fp_stem<Op>}),
                              std::is_same_v<Op, FpLogb> || sve_fp_stem<Op> != nullptr > ;
    };
};
template <class Compare>
struct Cmp {
    template <class F>
    struct Make {
        static constexpr auto value =
            sve_fp_helper<sve_fp_cmp<F, Compare>, sve_fp_name<F>({"sve_", sve_fp_stem<Compare>})>;
    };
};
template <class Compare>
struct Cmp0 {
    template <class F>
    struct Make {
        static constexpr auto value =
            sve_fp_helper<sve_fp_cmp0<F, Compare>, sve_fp_name<F>({"sve_", sve_fp_stem<Compare>, "0"})>;
    };
};
template <class Op, SveFpIdentity Identity>
struct Reduce {
    template <class F>
    struct Make {
        static constexpr auto value =
            sve_fp_helper<sve_fp_reduce<F, Op, Identity>, sve_fp_name<F>({"sve_", sve_fp_across_stem<Op>, "v"})>;
    };
};
template <class Op>
struct Pairwise {
    template <class F>
    struct Make {
        static constexpr auto value =
            sve_fp_helper<sve2_fp_pairwise<F, Op>, sve_fp_name<F>({"sve2_", sve_fp_across_stem<Op>, "p_zpzz"})>;
    };
};
template <class F>
struct Fcadd {
    static constexpr auto value = sve_fp_helper<sve_fcadd<F>, sve_fp_name<F>({"sve_fcadd"})>;
};
template <class F>
struct Fcmla {
    static constexpr auto value = sve_fp_helper<sve_fcmla_zpzzz<F>, sve_fp_name<F>({"sve_fcmla_zpzzz"})>;
};
template <class F>
struct Ftmad {
    static constexpr auto value = sve_fp_helper<sve_ftmad<F>, sve_fp_name<F>({"sve_ftmad"})>;
};
template <class F>
struct Fadda {
    static constexpr auto value = sve_fp_helper<sve_fadda<F>, sve_fp_name<F>({"sve_fadda"})>;
};

}  // namespace sve_tables

template <class Op>
inline constexpr auto sve_fp_zpzz_helpers = sve_fp_table<sve_tables::Zpzz<Op>::template Make>();
template <class Op, bool Reversed = false>
inline constexpr auto sve_fp_zpzs_helpers = sve_fp_table<sve_tables::Zpzs<Op, Reversed>::template Make>();
template <bool NegateProduct, bool NegateAddend>
inline constexpr auto sve_fp_muladd_helpers =
    sve_fp_table<sve_tables::MulAdd<NegateProduct, NegateAddend>::template Make>();
template <class Op>
inline constexpr auto sve_fp_unary_helpers = sve_fp_table<sve_tables::Unary<Op>::template Make>();
template <class Compare>
inline constexpr auto sve_fp_cmp_helpers = sve_fp_table<sve_tables::Cmp<Compare>::template Make>();
template <class Compare>
inline constexpr auto sve_fp_cmp0_helpers = sve_fp_table<sve_tables::Cmp0<Compare>::template Make>();
template <class Op, SveFpIdentity Identity>
inline constexpr auto sve_fp_reduce_helpers = sve_fp_table<sve_tables::Reduce<Op, Identity>::template Make>();
template <class Op>
inline constexpr auto sve2_fp_pairwise_helpers = sve_fp_table<sve_tables::Pairwise<Op>::template Make>();
inline constexpr auto sve_fcadd_helpers = sve_fp_table<sve_tables::Fcadd>();
inline constexpr auto sve_fcmla_helpers = sve_fp_table<sve_tables::Fcmla>();
inline constexpr auto sve_ftmad_helpers = sve_fp_table<sve_tables::Ftmad>();
inline constexpr auto sve_fadda_helpers = sve_fp_table<sve_tables::Fadda>();

}  // namespace zova
