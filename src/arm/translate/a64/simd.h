// What the AdvSIMD decoders share: the record of their layouts, and the emitters of whole-register operations that
// their tables name. An emitter is given the slices and the descriptor's data; the helpers are in arm/helpers/vec.h.

#pragma once

#include <algorithm>
#include <type_traits>

#include "arm/translate/a64/translate_a64.h"
#include "arm/translate/vec_expand.h"

namespace zova {

/// The fields of every AdvSIMD layout. Those that a layout lacks are zero.
struct Vec {
    int q;       ///< The operation is on 16 bytes rather than 8.
    int size;    ///< The element size, or the precision of floating point.
    int scalar;  ///< Only element 0.
    int rd, rn, rm;
    int data;  ///< More for the helper: see vec.h.
    int index;
    int shift;
    int imm;
    int op;
    int u;
};

struct VecOperands {
    unsigned vece;
    uint32_t d, a, b;
    uint32_t oprsz, maxsz;
    int32_t data;
};

using VecEmitter = void(const VecOperands&);

/// Passes the access check and emits the operation on the registers of the record.
bool trans_vec(DisasContext* s, const Vec& a, VecEmitter* emit);

// Emitters.

template <GVecGen2Fn* F>
void inline2(const VecOperands& o) {
    F(o.vece, o.d, o.a, o.oprsz, o.maxsz);
}

template <GVecGen3Fn* F>
void inline3(const VecOperands& o) {
    F(o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz);
}

/// A shift by the immediate count in the data.
template <GVecGen2iFn* F>
void inline_shift(const VecOperands& o) {
    F(o.vece, o.d, o.a, o.data & VEC_ARG_MASK, o.oprsz, o.maxsz);
}

/// SSHR and USHR: a count of the element width gives the sign bits or 0.
template <bool Signed>
void shift_right(const VecOperands& o) {
    const int count = o.data & VEC_ARG_MASK, esize = 8 << o.vece;
    if (Signed) {
        tcg_gen_gvec_sari(o.vece, o.d, o.a, std::min(count, esize - 1), o.oprsz, o.maxsz);
    } else if (count == esize) {
        tcg_gen_gvec_dup_imm(o.vece, o.d, o.oprsz, o.maxsz, 0);
    } else {
        tcg_gen_gvec_shri(o.vece, o.d, o.a, count, o.oprsz, o.maxsz);
    }
}

template <TCGCond Cond>
void inline_cmp(const VecOperands& o) {
    tcg_gen_gvec_cmp(Cond, o.vece, o.d, o.a, o.b, o.oprsz, o.maxsz);
}

TCGv_ptr vec_fpstatus_ptr(unsigned vece);

template <const ByElementSize<GVecHelper2*>& Table>
void ool2(const VecOperands& o) {
    tcg_gen_gvec_2_helper(o.d, o.a, o.oprsz, o.maxsz, o.data, Table[o.vece]);
}

template <const ByElementSize<GVecHelper3*>& Table>
void ool3(const VecOperands& o) {
    tcg_gen_gvec_3_helper(o.d, o.a, o.b, o.oprsz, o.maxsz, o.data, Table[o.vece]);
}

template <const ByElementSize<GVecHelper2Ptr*>& Table>
void ool2_qc(const VecOperands& o) {
    tcg_gen_gvec_2_ptr_helper(o.d, o.a, vec_qc_ptr(), o.oprsz, o.maxsz, o.data, Table[o.vece]);
}

template <const ByElementSize<GVecHelper3Ptr*>& Table>
void ool3_qc(const VecOperands& o) {
    tcg_gen_gvec_3_ptr_helper(o.d, o.a, o.b, vec_qc_ptr(), o.oprsz, o.maxsz, o.data, Table[o.vece]);
}

template <const ByElementSize<GVecHelper2Ptr*>& Table>
void ool2_fp(const VecOperands& o) {
    tcg_gen_gvec_2_ptr_helper(o.d, o.a, vec_fpstatus_ptr(o.vece), o.oprsz, o.maxsz, o.data, Table[o.vece]);
}

template <const ByElementSize<GVecHelper3Ptr*>& Table>
void ool3_fp(const VecOperands& o) {
    tcg_gen_gvec_3_ptr_helper(o.d, o.a, o.b, vec_fpstatus_ptr(o.vece), o.oprsz, o.maxsz, o.data, Table[o.vece]);
}

/// The integer pairwise operations ADDP, SMAXP, UMAXP, SMINP and UMINP, inline on 64-bit words.
enum class PairwiseOp : uint8_t { add, max, min };
void pairwise_inline(const VecOperands& o, PairwiseOp op, bool is_signed);

template <PairwiseOp Op, bool Signed = false>
void pairwise3_inline(const VecOperands& o) {
    pairwise_inline(o, Op, Signed);
}

// Tables of the shapes that only AdvSIMD has. Those of every ARM vector instruction set are in vec_expand.h.

template <template <unsigned> class Lane, class Op>
inline constexpr ByElementSize<GVecHelper3*> pairwise3 = for_each_lane_type<Lane>([]<class T> {
    return vec_tables::helper3<VecPairwise<T, Op>>;
});

template <template <unsigned> class Lane, class Op, bool Accumulate = false, bool Wide = false>
inline constexpr ByElementSize<GVecHelper3*> long3 = {
    vec_tables::helper3<VecLong<Lane<MO_16>, Lane<MO_8>, Op, Accumulate, Wide>>,
    vec_tables::helper3<VecLong<Lane<MO_32>, Lane<MO_16>, Op, Accumulate, Wide>>,
    vec_tables::helper3<VecLong<Lane<MO_64>, Lane<MO_32>, Op, Accumulate, Wide>>,
    nullptr,
};

/// The saturating doubling long multiplies, which are all signed.
template <class Op, bool Accumulate = false>
inline constexpr ByElementSize<GVecHelper3Ptr*> sat_long3 = {
    vec_tables::helper3_ptr<VecLong<int16_t, int8_t, Op, Accumulate>, VecPointer::QC>,
    vec_tables::helper3_ptr<VecLong<int32_t, int16_t, Op, Accumulate>, VecPointer::QC>,
    vec_tables::helper3_ptr<VecLong<int64_t, int32_t, Op, Accumulate>, VecPointer::QC>,
    nullptr,
};

/// ADDHN, SUBHN and their rounding forms, by the size of the narrow elements.
template <bool Subtract, bool Round>
inline constexpr ByElementSize<GVecHelper3*> high_narrow3 = {
    vec_tables::helper3<VecNarrow<uint8_t, uint16_t, VecHighNarrow<uint8_t, Subtract, Round>>>,
    vec_tables::helper3<VecNarrow<uint16_t, uint32_t, VecHighNarrow<uint16_t, Subtract, Round>>>,
    vec_tables::helper3<VecNarrow<uint32_t, uint64_t, VecHighNarrow<uint32_t, Subtract, Round>>>,
    nullptr,
};

/// The dot products of bytes into words, which is the only size that they have.
template <class TA, class TB>
inline constexpr ByElementSize<GVecHelper3*> dot3 = {nullptr, nullptr, vec_tables::helper3<VecDot<TA, TB>>, nullptr};

inline constexpr ByElementSize<GVecHelper3*> poly_mul_long_64 = {nullptr, nullptr, nullptr,
                                                                 vec_tables::helper3<VecPolyMulLong64>};

// The shapes of the operations on one register, which AArch32's Neon has too.

inline constexpr ByElementSize<GVecHelper2*> reverse2 =
    for_each_lane_type<ULane>([]<class T> { return vec_tables::helper2<VecReverse<T>>; });

template <template <unsigned> class Lane, bool Accumulate>
inline constexpr ByElementSize<GVecHelper2*> add_pairs_long2 = {
    vec_tables::helper2<VecAddPairsLong<Lane<MO_16>, Lane<MO_8>, Accumulate>>,
    vec_tables::helper2<VecAddPairsLong<Lane<MO_32>, Lane<MO_16>, Accumulate>>,
    vec_tables::helper2<VecAddPairsLong<Lane<MO_64>, Lane<MO_32>, Accumulate>>,
    nullptr,
};

template <template <unsigned> class Lane, class Op>
inline constexpr ByElementSize<GVecHelper2*> long2 = {
    vec_tables::helper2<VecLong<Lane<MO_16>, Lane<MO_8>, Op>>,
    vec_tables::helper2<VecLong<Lane<MO_32>, Lane<MO_16>, Op>>,
    vec_tables::helper2<VecLong<Lane<MO_64>, Lane<MO_32>, Op>>,
    nullptr,
};

inline constexpr ByElementSize<GVecHelper2*> xtn2 = {
    vec_tables::helper2<VecNarrow<uint8_t, uint16_t, VecExtractNarrow<uint8_t, false>>>,
    vec_tables::helper2<VecNarrow<uint16_t, uint32_t, VecExtractNarrow<uint16_t, false>>>,
    vec_tables::helper2<VecNarrow<uint32_t, uint64_t, VecExtractNarrow<uint32_t, false>>>,
    nullptr,
};

/// From elements of W to elements of T, saturating.
template <template <unsigned> class W, template <unsigned> class T>
inline constexpr ByElementSize<GVecHelper2Ptr*> sat_narrow2 = {
    vec_tables::helper2_ptr<VecNarrow<T<MO_8>, W<MO_16>, VecExtractNarrow<T<MO_8>, true>>, VecPointer::QC>,
    vec_tables::helper2_ptr<VecNarrow<T<MO_16>, W<MO_32>, VecExtractNarrow<T<MO_16>, true>>, VecPointer::QC>,
    vec_tables::helper2_ptr<VecNarrow<T<MO_32>, W<MO_64>, VecExtractNarrow<T<MO_32>, true>>, VecPointer::QC>,
    nullptr,
};

template <bool Round, int Mode>
inline constexpr ByElementSize<GVecHelper2*> shift_narrow2 = {
    vec_tables::helper2<VecNarrow<uint8_t, uint16_t, VecShiftRightNarrow<uint8_t, Round, Mode>>>,
    vec_tables::helper2<VecNarrow<uint16_t, uint32_t, VecShiftRightNarrow<uint16_t, Round, Mode>>>,
    vec_tables::helper2<VecNarrow<uint32_t, uint64_t, VecShiftRightNarrow<uint32_t, Round, Mode>>>,
    nullptr,
};

/// Mode 1 keeps the signedness of the source W, and mode 2 saturates a signed source to unsigned elements.
template <template <unsigned> class W, bool Round, int Mode>
struct SatShiftNarrow {
    template <unsigned Size>
    using T = std::conditional_t<Mode == 2, ULane<Size>, W<Size>>;
    template <unsigned Size>
    static constexpr auto helper =
        vec_tables::helper2_ptr<VecNarrow<T<Size>, W<Size + 1>, VecShiftRightNarrow<T<Size>, Round, Mode>>,
                                VecPointer::QC>;
};

template <template <unsigned> class W, bool Round, int Mode>
inline constexpr ByElementSize<GVecHelper2Ptr*> sat_shift_narrow2 = {
    SatShiftNarrow<W, Round, Mode>::template helper<MO_8>,
    SatShiftNarrow<W, Round, Mode>::template helper<MO_16>,
    SatShiftNarrow<W, Round, Mode>::template helper<MO_32>,
    nullptr,
};

// Floating point, by precision: half, single and double.

template <class Op, bool Accumulate = false>
inline constexpr ByElementSize<GVecHelper3Ptr*> fp_map3 = {
    nullptr,
    vec_tables::helper3_ptr<VecMap<float16, Op, Accumulate>, VecPointer::STATUS>,
    vec_tables::helper3_ptr<VecMap<float32, Op, Accumulate>, VecPointer::STATUS>,
    vec_tables::helper3_ptr<VecMap<float64, Op, Accumulate>, VecPointer::STATUS>,
};

template <class Op>
inline constexpr ByElementSize<GVecHelper3Ptr*> fp_pairwise_map3 = {
    nullptr,
    vec_tables::helper3_ptr<VecPairwise<float16, Op>, VecPointer::STATUS>,
    vec_tables::helper3_ptr<VecPairwise<float32, Op>, VecPointer::STATUS>,
    vec_tables::helper3_ptr<VecPairwise<float64, Op>, VecPointer::STATUS>,
};

template <class Op>
inline constexpr ByElementSize<GVecHelper2Ptr*> fp_map2 = {
    nullptr,
    vec_tables::helper2_ptr<VecMap<float16, Op>, VecPointer::STATUS>,
    vec_tables::helper2_ptr<VecMap<float32, Op>, VecPointer::STATUS>,
    vec_tables::helper2_ptr<VecMap<float64, Op>, VecPointer::STATUS>,
};

/// For the operations that have no half-precision form.
template <class Op>
inline constexpr ByElementSize<GVecHelper2Ptr*> fp_map2_single_double = {
    nullptr,
    nullptr,
    vec_tables::helper2_ptr<VecMap<float32, Op>, VecPointer::STATUS>,
    vec_tables::helper2_ptr<VecMap<float64, Op>, VecPointer::STATUS>,
};

template <template <class> class Kernel>
inline constexpr ByElementSize<GVecHelper3Ptr*> fp_kernel3 = {
    nullptr,
    vec_tables::helper3_ptr<Kernel<float16>, VecPointer::STATUS>,
    vec_tables::helper3_ptr<Kernel<float32>, VecPointer::STATUS>,
    vec_tables::helper3_ptr<Kernel<float64>, VecPointer::STATUS>,
};

/// Emits the operation on the host's vector unit where the host has float_vec for the shape, and says whether it did.
bool fp3_inline(const VecOperands& o, FloatVecArith kind);

/// The kind of float_vec that computes Op element by element, or `count` where none does.
template <class Op, bool Accumulate>
constexpr FloatVecArith float_vec_kind() {
    using enum FloatVecArith;
    if constexpr (Accumulate) {
        return std::is_same_v<Op, FpMulAdd<false>>  ? multiply_add
               : std::is_same_v<Op, FpMulAdd<true>> ? multiply_subtract
                                                    : count;
    } else {
        return std::is_same_v<Op, FpAdd>   ? sum
               : std::is_same_v<Op, FpSub> ? difference
               : std::is_same_v<Op, FpMul> ? product
                                           : count;
    }
}

template <class Op, bool Accumulate = false>
void fp3(const VecOperands& o) {
    constexpr FloatVecArith kind = float_vec_kind<Op, Accumulate>();
    if constexpr (kind != FloatVecArith::count) {
        if (fp3_inline(o, kind)) {
            return;
        }
    }
    ool3_fp<fp_map3<Op, Accumulate>>(o);
}

template <class Op>
void fp_pairwise3(const VecOperands& o) {
    ool3_fp<fp_pairwise_map3<Op>>(o);
}

template <class Op>
void fp2(const VecOperands& o) {
    ool2_fp<fp_map2<Op>>(o);
}

template <class Op>
void fp2_single_double(const VecOperands& o) {
    ool2_fp<fp_map2_single_double<Op>>(o);
}

}  // namespace zova
