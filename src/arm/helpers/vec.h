// The run-time helpers of the AdvSIMD instructions: loops over the elements of register slices, and the element
// operations that they apply.
//
// A helper is an instance of one of the entry points at the bottom, for a kernel (the shape of the loop) and an
// element operation. Its descriptor's data word says more about the shape:
//
//     bits 0-9    an argument of the operation: a shift count, a rounding mode, a number of fraction bits
//     bits 10-13  with VEC_INDEXED: the element of the second operand that every element meets
//     VEC_SCALAR  only element 0 is computed, and the destination is zero above it
//     VEC_HIGH    the narrow operands or results are the upper half of their register (the "2" forms)
//
// Slices may be the same register: every kernel reads all its inputs before it writes a result. Elements are reached
// through memcpy, since a slice is only as aligned as its element. A little-endian host is assumed.

#pragma once

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#include <cassert>

#include "arm/helpers/crypto_host.h"
#include "arm/helpers/float_ops.h"
#include "jit/fpu/softfloat.h"
#include "jit/tcg/helper.h"
#include "jit/tcg/lanes.h"

namespace zova {

constexpr int32_t VEC_ARG_MASK = 0x3ff;
constexpr unsigned VEC_INDEX_SHIFT = 10;
constexpr int32_t VEC_INDEXED = 1 << 14;
constexpr int32_t VEC_SCALAR = 1 << 15;
constexpr int32_t VEC_HIGH = 1 << 16;

constexpr int32_t vec_index_data(int index) { return VEC_INDEXED | index << VEC_INDEX_SHIFT; }

/// What an element operation may need beyond its operands.
struct VecContext {
    FloatStatus* status = nullptr;
    int arg = 0;
    bool saturated = false;  ///< Some element saturated, which sets FPSR.QC.
};

/// The most bytes that an operation computes: a whole SVE register. AdvSIMD ones compute at most ADVSIMD_BYTES.
constexpr intptr_t VEC_MAX_BYTES = 256;
constexpr intptr_t ADVSIMD_BYTES = 16;

namespace vec_detail {

/// The descriptor's data word, taken apart.
struct Shape {
    intptr_t oprsz;
    int32_t data;
    bool scalar() const { return data & VEC_SCALAR; }
    bool high() const { return data & VEC_HIGH; }
    bool indexed() const { return data & VEC_INDEXED; }
    int index() const { return (data >> VEC_INDEX_SHIFT) & 0xf; }
    int arg() const { return data & VEC_ARG_MASK; }

    /// How many elements of type T the operation has.
    template <class T>
    intptr_t count() const {
        return scalar() ? 1 : oprsz / intptr_t{sizeof(T)};
    }
};

inline Shape shape_of(SimdDesc desc) {
    assert(simd_oprsz(desc) <= VEC_MAX_BYTES);
    return {simd_oprsz(desc), simd_data(desc)};
}

/// Collects results, and writes them when every input has been read.
template <class R>
struct Results {
    alignas(16) uint8_t bytes[VEC_MAX_BYTES];
    void set(intptr_t i, R value) { std::memcpy(bytes + i * sizeof(R), &value, sizeof(R)); }

    /// Writes `size` bytes at `offset` of the destination, and zeroes it from there up to the descriptor's maximum.
    void store(void* d, SimdDesc desc, intptr_t offset, intptr_t size) const {
        const intptr_t maxsz = simd_maxsz(desc);
        assert(offset >= 0 && size >= 0 && size <= VEC_MAX_BYTES && offset + size <= maxsz);
        char* const to = static_cast<char*>(d);
        // The AdvSIMD shapes without SVE, as copies of a known size.
        if (offset == 0 && maxsz == 16 && (size == 16 || size == 8)) {
            if (size == 16) {
                std::memcpy(to, bytes, 16);
            } else {
                std::memcpy(to, bytes, 8);
                std::memset(to + 8, 0, 8);
            }
            return;
        }
        std::memcpy(to + offset, bytes, size);
        std::memset(to + offset + size, 0, maxsz - offset - size);
    }
};

}  // namespace vec_detail

// Kernels: the shapes of loop. Each has `run(d, sources..., context, desc)`; d may also be an input.

/// Element-wise over elements of one type: d[i] = op(a[i], b[i]), where b[i] is b[index] of the same 128 bits with
/// VEC_INDEXED. With `Accumulate` the old d[i] comes first.
template <class T, class Op, bool Accumulate = false>
struct VecMap {
    template <class... Sources>
    static void run(void* d, VecContext& c, SimdDesc desc, const void* a, const Sources*... rest) {
        static_assert(sizeof...(Sources) <= 2);
        const vec_detail::Shape shape = vec_detail::shape_of(desc);
        const intptr_t count = shape.count<T>();
        const auto other = [&](const void* slice, intptr_t i) {
            constexpr intptr_t PER_SEGMENT = 16 / sizeof(T);
            return lane_get<T>(slice, shape.indexed() ? (i & -PER_SEGMENT) + shape.index() : i);
        };
        vec_detail::Results<T> out;
        for (intptr_t i = 0; i < count; i++) {
            if constexpr (Accumulate) {
                out.set(i, Op{}(c, lane_get<T>(d, i), lane_get<T>(a, i), other(rest, i)...));
            } else {
                out.set(i, Op{}(c, lane_get<T>(a, i), other(rest, i)...));
            }
        }
        out.store(d, desc, 0, count * sizeof(T));
    }
};

/// Pairs of adjacent elements of a followed by b: d[i] = op(x[2i], x[2i + 1]). The scalar form pairs a[0] and a[1].
template <class T, class Op>
struct VecPairwise {
    static void run(void* d, VecContext& c, SimdDesc desc, const void* a, const void* b) {
        const vec_detail::Shape shape = vec_detail::shape_of(desc);
        const intptr_t half = shape.oprsz / intptr_t{sizeof(T)};
        const auto x = [&](intptr_t j) { return j < half ? lane_get<T>(a, j) : lane_get<T>(b, j - half); };
        vec_detail::Results<T> out;
        const intptr_t count = shape.count<T>();
        for (intptr_t i = 0; i < count; i++) {
            out.set(i, Op{}(c, x(2 * i), x(2 * i + 1)));
        }
        out.store(d, desc, 0, count * sizeof(T));
    }
    static void run(void* d, VecContext& c, SimdDesc desc, const void* a) { run(d, c, desc, a, a); }
};

/// Reduces all the elements of a to one of type R, as a tree of pairs (which is the order that the floating-point
/// reductions have).
template <class R, class T, class Op>
struct VecReduce {
    static void run(void* d, VecContext& c, SimdDesc desc, const void* a) {
        const vec_detail::Shape shape = vec_detail::shape_of(desc);
        assert(shape.oprsz <= ADVSIMD_BYTES);
        R values[ADVSIMD_BYTES];
        intptr_t count = shape.oprsz / intptr_t{sizeof(T)};
        for (intptr_t i = 0; i < count; i++) {
            values[i] = R(lane_get<T>(a, i));
        }
        for (; count > 1; count /= 2) {
            for (intptr_t i = 0; i < count / 2; i++) {
                values[i] = Op{}(c, values[2 * i], values[2 * i + 1]);
            }
        }
        vec_detail::Results<R> out;
        out.set(0, values[0]);
        out.store(d, desc, 0, sizeof(R));
    }
};

/// Widening: d[i] (of type R) = op(a[i], b[i], ...) on elements of type T from the low or, with VEC_HIGH, the high
/// half of the sources. `Wide` takes the first source as elements of R already (SADDW); `Accumulate` passes the old
/// d[i] first.
template <class R, class T, class Op, bool Accumulate = false, bool Wide = false>
struct VecLong {
    template <class... Sources>
    static void run(void* d, VecContext& c, SimdDesc desc, const void* a, const Sources*... rest) {
        const vec_detail::Shape shape = vec_detail::shape_of(desc);
        const intptr_t count = shape.count<R>() == 1 ? 1 : ADVSIMD_BYTES / intptr_t{sizeof(R)};
        const intptr_t base = shape.high() ? 8 / intptr_t{sizeof(T)} : 0;
        const auto narrow = [&](const void* slice, intptr_t i) {
            const intptr_t at = shape.indexed() ? shape.index() : base + i;
            return R(lane_get<T>(slice, at));
        };
        vec_detail::Results<R> out;
        for (intptr_t i = 0; i < count; i++) {
            const R first = Wide ? lane_get<R>(a, i) : R(lane_get<T>(a, base + i));
            if constexpr (Accumulate) {
                out.set(i, Op{}(c, lane_get<R>(d, i), first, narrow(rest, i)...));
            } else {
                out.set(i, Op{}(c, first, narrow(rest, i)...));
            }
        }
        out.store(d, desc, 0, count * sizeof(R));
    }
};

/// Conversion to elements of twice the width: d[i] (of type R) = op(a[i]), from the low or, with VEC_HIGH, the high
/// half of a.
template <class R, class T, class Op>
struct VecWiden {
    static void run(void* d, VecContext& c, SimdDesc desc, const void* a) {
        const vec_detail::Shape shape = vec_detail::shape_of(desc);
        const intptr_t count = shape.scalar() ? 1 : ADVSIMD_BYTES / intptr_t{sizeof(R)};
        const intptr_t base = shape.high() ? 8 / intptr_t{sizeof(T)} : 0;
        vec_detail::Results<R> out;
        for (intptr_t i = 0; i < count; i++) {
            out.set(i, Op{}(c, lane_get<T>(a, base + i)));
        }
        out.store(d, desc, 0, count * sizeof(R));
    }
};

/// Narrowing: elements of type T = op(a[i], b[i], ...) on elements of type W. Without VEC_HIGH they fill the low
/// half of d and the rest is zeroed; with it they fill the high half and the low half is kept.
template <class T, class W, class Op>
struct VecNarrow {
    template <class... Sources>
    static void run(void* d, VecContext& c, SimdDesc desc, const Sources*... sources) {
        const vec_detail::Shape shape = vec_detail::shape_of(desc);
        const intptr_t count = shape.scalar() ? 1 : 8 / intptr_t{sizeof(T)};
        vec_detail::Results<T> out;
        for (intptr_t i = 0; i < count; i++) {
            out.set(i, Op{}(c, lane_get<W>(sources, i)...));
        }
        if (shape.high()) {
            out.store(d, desc, 8, 8);
        } else {
            out.store(d, desc, 0, count * sizeof(T));
        }
    }
};

/// Adds adjacent pairs into elements of twice the width, and with `Accumulate` adds the old d[i] (SADALP).
template <class R, class T, bool Accumulate>
struct VecAddPairsLong {
    static void run(void* d, VecContext&, SimdDesc desc, const void* a) {
        const vec_detail::Shape shape = vec_detail::shape_of(desc);
        const intptr_t count = shape.oprsz / intptr_t{sizeof(R)};
        vec_detail::Results<R> out;
        for (intptr_t i = 0; i < count; i++) {
            const R sum = R(R(lane_get<T>(a, 2 * i)) + R(lane_get<T>(a, 2 * i + 1)));
            out.set(i, Accumulate ? R(lane_get<R>(d, i) + sum) : sum);
        }
        out.store(d, desc, 0, shape.oprsz);
    }
};

/// SDOT, UDOT, USDOT and SUDOT: each word of d gains the sum of the products of four bytes of a and of b, or of the
/// indexed group of four bytes of b.
template <class TA, class TB>
struct VecDot {
    using R = std::conditional_t<std::is_signed_v<TA> || std::is_signed_v<TB>, int32_t, uint32_t>;
    static void run(void* d, VecContext&, SimdDesc desc, const void* a, const void* b) {
        const vec_detail::Shape shape = vec_detail::shape_of(desc);
        const intptr_t count = shape.oprsz / 4;
        vec_detail::Results<R> out;
        for (intptr_t i = 0; i < count; i++) {
            const intptr_t group = shape.indexed() ? (i & ~intptr_t{3}) + shape.index() : i;
            uint32_t sum = lane_get<R>(d, i);
            for (intptr_t k = 0; k < 4; k++) {
                sum += uint32_t(int32_t{lane_get<TA>(a, 4 * i + k)} * int32_t{lane_get<TB>(b, 4 * group + k)});
            }
            out.set(i, R(sum));
        }
        out.store(d, desc, 0, shape.oprsz);
    }
};

/// PMULL of doublewords: the 128-bit carry-less product of the low or, with VEC_HIGH, the high doublewords.
struct VecPolyMulLong64 {
    static void run(void* d, VecContext&, SimdDesc desc, const void* a, const void* b) {
        const vec_detail::Shape shape = vec_detail::shape_of(desc);
        const uint64_t x = lane_get<uint64_t>(a, shape.high()), y = lane_get<uint64_t>(b, shape.high());
        const Clmul128 product = crypto_clmul64(x, y);
        vec_detail::Results<unsigned __int128> out;
        out.set(0, static_cast<unsigned __int128>(product.high) << 64 | product.low);
        out.store(d, desc, 0, 16);
    }
};

/// UZP1, TRN1, ZIP1, UZP2, TRN2 and ZIP2, which the argument numbers 1, 2, 3, 5, 6 and 7 as the encoding does.
template <class T>
struct VecPermute {
    static void run(void* d, VecContext& c, SimdDesc desc, const void* a, const void* b) {
        const vec_detail::Shape shape = vec_detail::shape_of(desc);
        const intptr_t count = shape.oprsz / intptr_t{sizeof(T)}, half = count / 2;
        const int part = c.arg >> 2;
        vec_detail::Results<T> out;
        for (intptr_t i = 0; i < count; i++) {
            const bool odd = i & 1;
            T value{};
            switch (c.arg & 3) {
            case 1: {
                const intptr_t j = 2 * (i % half) + part;
                value = lane_get<T>(i < half ? a : b, j);
                break;
            }
            case 2: value = odd ? lane_get<T>(b, i - 1 + part) : lane_get<T>(a, i + part); break;
            case 3: value = lane_get<T>(odd ? b : a, part * half + i / 2); break;
            }
            out.set(i, value);
        }
        out.store(d, desc, 0, shape.oprsz);
    }
};

/// EXT: the bytes of a followed by b, from the argument on.
struct VecExtract {
    static void run(void* d, VecContext& c, SimdDesc desc, const void* a, const void* b) {
        const vec_detail::Shape shape = vec_detail::shape_of(desc);
        vec_detail::Results<uint8_t> out;
        for (intptr_t i = 0; i < shape.oprsz; i++) {
            const intptr_t j = i + c.arg;
            out.set(i, j < shape.oprsz ? lane_get<uint8_t>(a, j) : lane_get<uint8_t>(b, j - shape.oprsz));
        }
        out.store(d, desc, 0, shape.oprsz);
    }
};

/// REV16, REV32 and REV64: reverses the elements within each container of 2^argument bytes.
template <class T>
struct VecReverse {
    static void run(void* d, VecContext& c, SimdDesc desc, const void* a) {
        const vec_detail::Shape shape = vec_detail::shape_of(desc);
        const intptr_t flip = ((intptr_t{1} << c.arg) / intptr_t{sizeof(T)}) - 1;
        vec_detail::Results<T> out;
        for (intptr_t i = 0; i < shape.oprsz / intptr_t{sizeof(T)}; i++) {
            out.set(i, lane_get<T>(a, i ^ flip));
        }
        out.store(d, desc, 0, shape.oprsz);
    }
};

/// FCADD: adds the complex numbers of b, turned by 90 degrees (argument 0) or 270 (argument 1), to those of a.
/// Real parts are the even elements.
template <class F>
struct VecComplexAdd {
    static void run(void* d, VecContext& c, SimdDesc desc, const void* a, const void* b) {
        const vec_detail::Shape shape = vec_detail::shape_of(desc);
        const intptr_t count = shape.oprsz / intptr_t{sizeof(F)};
        const bool rotate_270 = c.arg & 1;
        vec_detail::Results<F> out;
        for (intptr_t i = 0; i < count; i += 2) {
            const F b_imaginary = lane_get<F>(b, i + 1), b_real = lane_get<F>(b, i);
            out.set(i, float_sum(lane_get<F>(a, i), rotate_270 ? b_imaginary : float_negate(b_imaginary), c.status));
            out.set(i + 1, float_sum(lane_get<F>(a, i + 1), rotate_270 ? float_negate(b_real) : b_real, c.status));
        }
        out.store(d, desc, 0, shape.oprsz);
    }
};

/// FCMLA: accumulates into d half of the product of the complex numbers of a and b, turned by the argument times 90
/// degrees. With VEC_INDEXED, b is one complex number of each 128 bits.
template <class F>
struct VecComplexMulAdd {
    static void run(void* d, VecContext& c, SimdDesc desc, const void* a, const void* b) {
        const vec_detail::Shape shape = vec_detail::shape_of(desc);
        const intptr_t count = shape.oprsz / intptr_t{sizeof(F)};
        constexpr intptr_t PER_SEGMENT = 16 / sizeof(F);
        const int rotation = c.arg & 3;
        // Rotations 0 and 180 take the real part of a, 90 and 270 the imaginary part; 90 and 180 negate the factor of
        // the real result, and 180 and 270 that of the imaginary one.
        const bool use_imaginary = rotation & 1;
        const bool negate_real = rotation == 1 || rotation == 2, negate_imaginary = rotation >= 2;
        vec_detail::Results<F> out;
        for (intptr_t i = 0; i < count; i += 2) {
            const intptr_t j = shape.indexed() ? (i & -PER_SEGMENT) + 2 * shape.index() : i;
            const F element = lane_get<F>(a, i + use_imaginary);
            const F real_factor = lane_get<F>(b, j + use_imaginary);
            const F imaginary_factor = lane_get<F>(b, j + !use_imaginary);
            out.set(i, fp_muladd(element, negate_real ? float_negate(real_factor) : real_factor, lane_get<F>(d, i),
                                 c.status));
            out.set(i + 1, fp_muladd(element, negate_imaginary ? float_negate(imaginary_factor) : imaginary_factor,
                                     lane_get<F>(d, i + 1), c.status));
        }
        out.store(d, desc, 0, shape.oprsz);
    }
};

/// Whether FZ16 flushes the halves that go with `single`, a single-precision status of the CPU's floating-point
/// state (that of FPCR, or Neon's standard one), each of which has its half-precision twin beside it.
bool vec_halves_flushed_beside(const FloatStatus* single);

/// FMLAL and FMLSL: singles in d gain the fused product of halves of a and b from the low or, with VEC_HIGH, the
/// high half of the operation, or with VEC_INDEXED of one half of b. The status is one of the CPU's single-precision
/// ones: FZ16 flushes the halves, without a flag.
template <bool Negate>
struct VecWideningMulAdd {
    static void run(void* d, VecContext& c, SimdDesc desc, const void* a, const void* b) {
        const vec_detail::Shape shape = vec_detail::shape_of(desc);
        const intptr_t count = shape.oprsz / 4;
        const intptr_t base = shape.high() ? count : 0;
        // Conversion from half precision is exact, so that the one rounding is that of the fused operation.
        FloatStatus exact = *c.status;
        FloatStatus halves{};
        halves.flush_denormal_inputs = vec_halves_flushed_beside(c.status);
        const auto widen = [&](float16 x) {
            return fp_from_half<float32>(float_flush_input_denormal(x, &halves), 0, &exact);
        };
        vec_detail::Results<float32> out;
        for (intptr_t i = 0; i < count; i++) {
            const float16 x = lane_get<float16>(a, base + i);
            const float16 y = lane_get<float16>(b, shape.indexed() ? shape.index() : base + i);
            const float32 wide_x = widen(Negate ? float_negate(x) : x);
            const float32 wide_y = widen(y);
            out.set(i, fp_muladd(wide_x, wide_y, lane_get<float32>(d, i), c.status));
        }
        c.status->exception_flags |= exact.exception_flags & float_flag_invalid;
        out.store(d, desc, 0, shape.oprsz);
    }
};

/// SMMLA, UMMLA and USMMLA: the 2x2 matrix of words in d gains the product of the 2x8 matrix of bytes in a with the
/// transpose of that in b.
template <class TA, class TB>
struct VecMatrixMulAdd {
    using R = std::conditional_t<std::is_signed_v<TA> || std::is_signed_v<TB>, int32_t, uint32_t>;
    static void run(void* d, VecContext&, SimdDesc desc, const void* a, const void* b) {
        vec_detail::Results<R> out;
        for (int row = 0; row < 2; row++) {
            for (int column = 0; column < 2; column++) {
                uint32_t sum = lane_get<R>(d, 2 * row + column);
                for (int k = 0; k < 8; k++) {
                    sum += uint32_t(int32_t{lane_get<TA>(a, 8 * row + k)} * int32_t{lane_get<TB>(b, 8 * column + k)});
                }
                out.set(2 * row + column, R(sum));
            }
        }
        out.store(d, desc, 0, 16);
    }
};

/// The step of the BFloat16 dot products: sum plus the products of the low and of the high BFloat16 halves of e1
/// and e2. It rounds to odd, flushes denormals and gives the default NaN, whatever FPCR says, and raises no flags.
inline float32 bfdot_pair_add(float32 sum, uint32_t e1, uint32_t e2) {
    FloatStatus status{};
    status.rounding_mode = float_round_to_odd_overflow_inf;
    status.tiny_before_rounding = true;
    status.flush_outputs_to_zero = true;
    status.flush_denormal_inputs = true;
    status.use_default_nan = true;
    const float32 low = float_product<float32>(e1 << 16, e2 << 16, &status);
    const float32 high = float_product<float32>(e1 & 0xffff0000, e2 & 0xffff0000, &status);
    return float_sum(sum, float_sum(low, high, &status), &status);
}

/// BFDOT: each single of d gains the dot product of a BFloat16 pair of a with that of b, or with the indexed pair of
/// b in each 128 bits.
struct VecBfDot {
    static void run(void* d, VecContext&, SimdDesc desc, const void* a, const void* b) {
        const vec_detail::Shape shape = vec_detail::shape_of(desc);
        const intptr_t count = shape.oprsz / 4;
        vec_detail::Results<float32> out;
        for (intptr_t i = 0; i < count; i++) {
            const intptr_t pair = shape.indexed() ? (i & ~intptr_t{3}) + shape.index() : i;
            out.set(i, bfdot_pair_add(lane_get<float32>(d, i), lane_get<uint32_t>(a, i), lane_get<uint32_t>(b, pair)));
        }
        out.store(d, desc, 0, shape.oprsz);
    }
};

/// BFMMLA: in each 128 bits, the 2x2 singles of d gain the product of the 2x4 BFloat16 matrix of a with the transpose
/// of that of b.
struct VecBfMatrixMulAdd {
    static void run(void* d, VecContext&, SimdDesc desc, const void* a, const void* b) {
        const vec_detail::Shape shape = vec_detail::shape_of(desc);
        vec_detail::Results<float32> out;
        for (intptr_t segment = 0; segment < shape.oprsz / 4; segment += 4) {
            const auto pair = [segment](const void* slice, intptr_t i) {
                return lane_get<uint32_t>(slice, segment + i);
            };
            for (int row = 0; row < 2; row++) {
                for (int column = 0; column < 2; column++) {
                    const float32 first = bfdot_pair_add(lane_get<float32>(d, segment + 2 * row + column),
                                                         pair(a, 2 * row), pair(b, 2 * column));
                    out.set(segment + 2 * row + column,
                            bfdot_pair_add(first, pair(a, 2 * row + 1), pair(b, 2 * column + 1)));
                }
            }
        }
        out.store(d, desc, 0, shape.oprsz);
    }
};

/// BFMLALB and BFMLALT: each single of d gains the fused product of the bottom (or top) BFloat16 elements of a and b,
/// under the status; with VEC_INDEXED b is one element of each 128 bits.
template <bool Top>
struct VecBfWideningMulAdd {
    static void run(void* d, VecContext& c, SimdDesc desc, const void* a, const void* b) {
        const vec_detail::Shape shape = vec_detail::shape_of(desc);
        const intptr_t count = shape.oprsz / 4;
        vec_detail::Results<float32> out;
        for (intptr_t i = 0; i < count; i++) {
            const intptr_t j = shape.indexed() ? 2 * (i & ~intptr_t{3}) + shape.index() : 2 * i + Top;
            const float32 x = uint32_t{lane_get<uint16_t>(a, 2 * i + Top)} << 16;
            const float32 y = uint32_t{lane_get<uint16_t>(b, j)} << 16;
            out.set(i, fp_muladd(x, y, lane_get<float32>(d, i), c.status));
        }
        out.store(d, desc, 0, shape.oprsz);
    }
};

// Entry points: the functions that translated code calls.

enum class VecPointer { NONE, QC, STATUS };

namespace vec_detail {

template <VecPointer P>
inline VecContext context_for(void* pointer, SimdDesc desc) {
    VecContext c;
    c.arg = simd_data(desc) & VEC_ARG_MASK;
    if constexpr (P == VecPointer::STATUS) {
        c.status = static_cast<FloatStatus*>(pointer);
    }
    return c;
}

template <VecPointer P>
inline void finish(const VecContext& c, void* pointer) {
    if constexpr (P == VecPointer::QC) {
        if (c.saturated) {
            const uint32_t one = 1;
            std::memcpy(pointer, &one, sizeof(one));
        }
    }
}

}  // namespace vec_detail

template <class Kernel>
void vec_helper_2(void* d, const void* a, SimdDesc desc) {
    VecContext c = vec_detail::context_for<VecPointer::NONE>(nullptr, desc);
    Kernel::run(d, c, desc, a);
}

template <class Kernel>
void vec_helper_3(void* d, const void* a, const void* b, SimdDesc desc) {
    VecContext c = vec_detail::context_for<VecPointer::NONE>(nullptr, desc);
    Kernel::run(d, c, desc, a, b);
}

template <class Kernel>
void vec_helper_4(void* d, const void* a, const void* b, const void* e, SimdDesc desc) {
    VecContext c = vec_detail::context_for<VecPointer::NONE>(nullptr, desc);
    Kernel::run(d, c, desc, a, b, e);
}

template <class Kernel, VecPointer P>
void vec_helper_2_ptr(void* d, const void* a, void* pointer, SimdDesc desc) {
    VecContext c = vec_detail::context_for<P>(pointer, desc);
    Kernel::run(d, c, desc, a);
    vec_detail::finish<P>(c, pointer);
}

template <class Kernel, VecPointer P>
void vec_helper_3_ptr(void* d, const void* a, const void* b, void* pointer, SimdDesc desc) {
    VecContext c = vec_detail::context_for<P>(pointer, desc);
    Kernel::run(d, c, desc, a, b);
    vec_detail::finish<P>(c, pointer);
}

template <class Kernel, VecPointer P>
void vec_helper_4_ptr(void* d, const void* a, const void* b, const void* e, void* pointer, SimdDesc desc) {
    VecContext c = vec_detail::context_for<P>(pointer, desc);
    Kernel::run(d, c, desc, a, b, e);
    vec_detail::finish<P>(c, pointer);
}

}  // namespace zova
