// The ARM vector expanders: whole-register operations that the A64, Neon, MVE and SVE translators share, and the
// tables of run-time helpers that they and the AdvSIMD decoders are made of.
//
// An expander takes the element size, byte offsets of register slices in the CPU state, and the operation size and
// the maximum size of the destination (see jit/tcg/gvec.h), which it zeroes above the operation. Those that saturate
// set the cumulative saturation flag, and never clear it.

#pragma once

#include "arm/helpers/vec_names.h"
#include "arm/helpers/vec_ops.h"
#include "jit/tcg/gvec.h"
#include "jit/tcg/gvec_family.h"

namespace zova {

// Tables of helpers by element size, one for each kernel of vec.h.

namespace vec_tables {

template <class Kernel>
inline constexpr auto helper2 = vec_kernel_helper<vec_helper_2<Kernel>, Kernel>;
template <class Kernel>
inline constexpr auto helper3 = vec_kernel_helper<vec_helper_3<Kernel>, Kernel>;
template <class Kernel>
inline constexpr auto helper4 = vec_kernel_helper<vec_helper_4<Kernel>, Kernel>;
template <class Kernel, VecPointer P>
inline constexpr auto helper2_ptr = vec_kernel_helper<vec_helper_2_ptr<Kernel, P>, Kernel>;
template <class Kernel, VecPointer P>
inline constexpr auto helper3_ptr = vec_kernel_helper<vec_helper_3_ptr<Kernel, P>, Kernel>;

}  // namespace vec_tables

template <template <unsigned> class Lane, class Op, bool Accumulate = false>
inline constexpr ByElementSize<GVecHelper3*> map3 = for_each_lane_type<Lane>([]<class T> {
    return vec_tables::helper3<VecMap<T, Op, Accumulate>>;
});

template <template <unsigned> class Lane, class Op, bool Accumulate = false>
inline constexpr ByElementSize<GVecHelper2*> map2 = for_each_lane_type<Lane>([]<class T> {
    return vec_tables::helper2<VecMap<T, Op, Accumulate>>;
});

template <template <unsigned> class Lane, class Op, bool Accumulate = false>
inline constexpr ByElementSize<GVecHelper3Ptr*> sat3 = for_each_lane_type<Lane>([]<class T> {
    return vec_tables::helper3_ptr<VecMap<T, Op, Accumulate>, VecPointer::QC>;
});

template <template <unsigned> class Lane, class Op, bool Accumulate = false>
inline constexpr ByElementSize<GVecHelper2Ptr*> sat2 = for_each_lane_type<Lane>([]<class T> {
    return vec_tables::helper2_ptr<VecMap<T, Op, Accumulate>, VecPointer::QC>;
});

// Expanders of the shape of tcg_gen_gvec_mov.
GVecGen2Fn gen_gvec_ceq0, gen_gvec_cle0, gen_gvec_cge0, gen_gvec_clt0, gen_gvec_cgt0;

// Shifts by an immediate: 1 to the element width, except for SLI, 0 to one less.
GVecGen2iFn gen_gvec_ssra, gen_gvec_usra, gen_gvec_srshr, gen_gvec_srsra, gen_gvec_urshr, gen_gvec_ursra;
GVecGen2iFn gen_gvec_sri, gen_gvec_sli;

// Expanders of the shape of tcg_gen_gvec_add. The saturating ones cover at most 16 bytes. SSHL and USHL take the count
// from the low byte of each element of the second operand; SQRDMLAH and SQRDMLSH have 16- and 32-bit elements only.
GVecGen3Fn gen_gvec_mla, gen_gvec_mls, gen_gvec_cmtst, gen_gvec_ushl, gen_gvec_sshl;
GVecGen3Fn gen_gvec_uqadd_qc, gen_gvec_sqadd_qc, gen_gvec_uqsub_qc, gen_gvec_sqsub_qc;
GVecGen3Fn gen_gvec_sabd, gen_gvec_uabd, gen_gvec_saba, gen_gvec_uaba;
GVecGen3Fn gen_gvec_sqrdmlah_qc, gen_gvec_sqrdmlsh_qc;

/// A pointer to the cumulative saturation flag, for helpers that set it.
TCGv_ptr vec_qc_ptr();

/// One call of `fn` on three registers and the saturation flag, with data 0.
void gen_gvec_fn3_qc(uint32_t rd_ofs, uint32_t rn_ofs, uint32_t rm_ofs, uint32_t opr_sz, uint32_t max_sz,
                     GVecHelper3Ptr* fn);

// Integer forms of the expanders that scalar instructions use directly. The shifts by register take the signed low
// byte of b; the rounding shifts right take 1 to the width.
void gen_ushl_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b);
void gen_ushl_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
void gen_sshl_i32(TCGv_i32 d, TCGv_i32 a, TCGv_i32 b);
void gen_sshl_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);
void gen_srshr32_i32(TCGv_i32 d, TCGv_i32 a, int32_t shift);
void gen_urshr32_i32(TCGv_i32 d, TCGv_i32 a, int32_t shift);
void gen_srshr64_i64(TCGv_i64 d, TCGv_i64 a, int64_t shift);
void gen_urshr64_i64(TCGv_i64 d, TCGv_i64 a, int64_t shift);
/// All ones when a and b share a set bit, else 0.
void gen_cmtst_i64(TCGv_i64 d, TCGv_i64 a, TCGv_i64 b);

}  // namespace zova
