// The registry names of the vector helpers that are made from the element operations of vec_ops.h: a table with the
// pattern of each operation's names, which the element type completes. So every table of helpers that a translator
// makes of an operation gives its members the same names.
//
// In a pattern, '@' stands for the sign of the element ("s" or "u"), '~' for the other sign, '%' for the letter of
// its size (b, h, s, d), '^' for the letter of its floating-point precision (h, f, d) and '#' for its bits.

#pragma once

#include <type_traits>

#include "arm/helpers/vec.h"
#include "arm/helpers/vec_ops.h"
#include "jit/tcg/helper.h"

namespace zova {

/// The pattern of the names of an element operation's helpers, or null for one that has none here.
template <class Op>
inline constexpr const char* vec_op_pattern = nullptr;

// clang-format off
template <bool Round, bool Saturate>
inline constexpr const char* vec_op_pattern<VecShiftByRegister<Round, Saturate>> =
    Saturate ? (Round ? "gvec_@qrshl_%" : "gvec_@qshl_%") : (Round ? "gvec_@rshl_%" : "gvec_@shl_%");
// The ToUnsigned name spells out its s, so the sign of the element type has no effect on it. The
// other form takes the sign from the element: int8_t gives gvec_sqshli_b and uint8_t gives
// gvec_uqshli_b.
template <bool ToUnsigned>
inline constexpr const char* vec_op_pattern<VecSatShiftLeft<ToUnsigned>> = ToUnsigned ? "gvec_sqshlui_%" : "gvec_@qshli_%";
// Both names are written with a literal s because these are signed operations; just the size is
// filled in, so a two-byte element with Round gives gvec_sqrdmulh_h.
template <bool Round>
inline constexpr const char* vec_op_pattern<VecSatDoublingMulHigh<Round>> = Round ? "gvec_sqrdmulh_%" : "gvec_sqdmulh_%";
// The element is written as s and its width in bits here, not as a size letter: a two-byte element
// completes gvec_qrdmlah_s# to gvec_qrdmlah_s16, a four-byte one to gvec_qrdmlah_s32.
template <bool Subtract>
inline constexpr const char* vec_op_pattern<VecSatRoundingDoublingMulAcc<Subtract>> =
    Subtract ? "gvec_qrdmlsh_s#" : "gvec_qrdmlah_s#";
// Wrapping addition gives the same bits for signed and unsigned elements, so the pattern has no
// '@' and int8_t and uint8_t both complete to gvec_add_b. A pattern needs '@' when the sign
// changes the result, as for the minimum and maximum below; without it two different helpers would
// share one name.
template <> inline constexpr const char* vec_op_pattern<VecAdd> = "gvec_add_%";
template <> inline constexpr const char* vec_op_pattern<VecSub> = "gvec_sub_%";
template <> inline constexpr const char* vec_op_pattern<VecMul> = "gvec_mul_%";
template <> inline constexpr const char* vec_op_pattern<VecMla> = "gvec_mla_%";
template <> inline constexpr const char* vec_op_pattern<VecMls> = "gvec_mls_%";
template <> inline constexpr const char* vec_op_pattern<VecMin> = "gvec_@min_%";
template <> inline constexpr const char* vec_op_pattern<VecMax> = "gvec_@max_%";
template <> inline constexpr const char* vec_op_pattern<VecHalvingAdd> = "gvec_@hadd_%";
template <> inline constexpr const char* vec_op_pattern<VecRoundingHalvingAdd> = "gvec_@rhadd_%";
template <> inline constexpr const char* vec_op_pattern<VecHalvingSub> = "gvec_@hsub_%";
template <> inline constexpr const char* vec_op_pattern<VecAbsDiff> = "gvec_@abd_%";
template <> inline constexpr const char* vec_op_pattern<VecAbsDiffAccumulate> = "gvec_@aba_%";
template <> inline constexpr const char* vec_op_pattern<VecTest> = "gvec_cmtst_%";
template <> inline constexpr const char* vec_op_pattern<VecPolyMul> = "gvec_pmul_%";
template <> inline constexpr const char* vec_op_pattern<VecSatAdd> = "gvec_@qadd_%";
template <> inline constexpr const char* vec_op_pattern<VecSatSub> = "gvec_@qsub_%";
// The two signs are always opposite, the first being that of the element: int8_t gives
// gvec_suqadd_b and uint8_t gives gvec_usqadd_b.
template <> inline constexpr const char* vec_op_pattern<VecSatAddOtherSign> = "gvec_@~qadd_%";
template <> inline constexpr const char* vec_op_pattern<VecSatAbs> = "gvec_sqabs_%";
template <> inline constexpr const char* vec_op_pattern<VecSatNeg> = "gvec_sqneg_%";
template <> inline constexpr const char* vec_op_pattern<VecAbs> = "gvec_abs_%";
template <> inline constexpr const char* vec_op_pattern<VecNeg> = "gvec_neg_%";
template <> inline constexpr const char* vec_op_pattern<VecClz> = "gvec_clz_%";
template <> inline constexpr const char* vec_op_pattern<VecCls> = "gvec_cls_%";
template <> inline constexpr const char* vec_op_pattern<VecCnt> = "gvec_cnt_%";
template <> inline constexpr const char* vec_op_pattern<VecRbit> = "gvec_rbit_%";
template <> inline constexpr const char* vec_op_pattern<VecEqZero> = "gvec_ceq0_%";
template <> inline constexpr const char* vec_op_pattern<VecGtZero> = "gvec_cgt0_%";
template <> inline constexpr const char* vec_op_pattern<VecGeZero> = "gvec_cge0_%";
template <> inline constexpr const char* vec_op_pattern<VecLeZero> = "gvec_cle0_%";
template <> inline constexpr const char* vec_op_pattern<VecLtZero> = "gvec_clt0_%";
template <> inline constexpr const char* vec_op_pattern<VecUnsignedRecipEstimate> = "gvec_urecpe_%";
template <> inline constexpr const char* vec_op_pattern<VecUnsignedRsqrtEstimate> = "gvec_ursqrte_%";

// A purely bitwise operation gives the same result whatever the element size, so this name and the
// next have no placeholder and one name serves every element type.
template <> inline constexpr const char* vec_op_pattern<VecBitClearXor> = "gvec_bcax";
template <> inline constexpr const char* vec_op_pattern<VecXor3> = "gvec_eor3";
// Unlike the two above, this one rotates within each element, so the size has to be part of the
// name.
template <> inline constexpr const char* vec_op_pattern<VecXorRotate> = "gvec_xar_%";
template <> inline constexpr const char* vec_op_pattern<FpAdd> = "gvec_fadd_%";
template <> inline constexpr const char* vec_op_pattern<FpSub> = "gvec_fsub_%";
template <> inline constexpr const char* vec_op_pattern<FpMul> = "gvec_fmul_%";
template <> inline constexpr const char* vec_op_pattern<FpDiv> = "gvec_fdiv_%";
template <> inline constexpr const char* vec_op_pattern<FpMax> = "gvec_fmax_%";
template <> inline constexpr const char* vec_op_pattern<FpMin> = "gvec_fmin_%";
template <> inline constexpr const char* vec_op_pattern<FpMaxNum> = "gvec_fmaxnum_%";
template <> inline constexpr const char* vec_op_pattern<FpMinNum> = "gvec_fminnum_%";
template <> inline constexpr const char* vec_op_pattern<FpMulX> = "gvec_fmulx_%";
template <> inline constexpr const char* vec_op_pattern<FpRecipStep> = "gvec_recps_%";
template <> inline constexpr const char* vec_op_pattern<FpRsqrtStep> = "gvec_rsqrts_%";
// The unfused steps carry _nf so that their names stay distinct from those of FpRecipStep and
// FpRsqrtStep at the same element size.
template <> inline constexpr const char* vec_op_pattern<FpRecipStepUnfused> = "gvec_recps_nf_%";
template <> inline constexpr const char* vec_op_pattern<FpRsqrtStepUnfused> = "gvec_rsqrts_nf_%";
template <> inline constexpr const char* vec_op_pattern<FpAbsDiff> = "gvec_fabd_%";
template <> inline constexpr const char* vec_op_pattern<FpCmpEq> = "gvec_fceq_%";
template <> inline constexpr const char* vec_op_pattern<FpCmpGe> = "gvec_fcge_%";
template <> inline constexpr const char* vec_op_pattern<FpCmpGt> = "gvec_fcgt_%";
template <> inline constexpr const char* vec_op_pattern<FpCmpAbsGe> = "gvec_facge_%";
template <> inline constexpr const char* vec_op_pattern<FpCmpAbsGt> = "gvec_facgt_%";
template <> inline constexpr const char* vec_op_pattern<FpCmpEqZero> = "gvec_fceq0_%";
template <> inline constexpr const char* vec_op_pattern<FpCmpGeZero> = "gvec_fcge0_%";
template <> inline constexpr const char* vec_op_pattern<FpCmpGtZero> = "gvec_fcgt0_%";
template <> inline constexpr const char* vec_op_pattern<FpCmpLeZero> = "gvec_fcle0_%";
template <> inline constexpr const char* vec_op_pattern<FpCmpLtZero> = "gvec_fclt0_%";
template <> inline constexpr const char* vec_op_pattern<FpAbs> = "gvec_fabs_%";
template <> inline constexpr const char* vec_op_pattern<FpNeg> = "gvec_fneg_%";
template <> inline constexpr const char* vec_op_pattern<FpSqrt> = "gvec_fsqrt_%";
template <> inline constexpr const char* vec_op_pattern<FpRecipEstimate> = "gvec_frecpe_%";
template <> inline constexpr const char* vec_op_pattern<FpRsqrtEstimate> = "gvec_frsqrte_%";
template <> inline constexpr const char* vec_op_pattern<FpRecipExponent> = "gvec_frecpx_%";
template <> inline constexpr const char* vec_op_pattern<FpRoundExact> = "gvec_vrintx_%";
template <> inline constexpr const char* vec_op_pattern<FpRound> = "gvec_vrint_%";
template <> inline constexpr const char* vec_op_pattern<FpRoundDirected> = "gvec_vrint_rm_%";
// These names must differ from the fmla and fmls of FpMulAcc below, since both families are
// completed with the same size letters.
template <bool Negate>
inline constexpr const char* vec_op_pattern<FpMulAdd<Negate>> = Negate ? "gvec_vfms_%" : "gvec_vfma_%";
template <bool Subtract>
inline constexpr const char* vec_op_pattern<FpMulAcc<Subtract>> = Subtract ? "gvec_fmls_%" : "gvec_fmla_%";
// The number in the name comes from Bits and the last letter from the element, and the two are
// independent: Bits 64 without ToZero on four-byte elements gives gvec_frint64x_s. Any Bits other
// than 32 is named as 64.
template <int Bits, bool ToZero>
inline constexpr const char* vec_op_pattern<FpRoundBounded<Bits, ToZero>> =
    Bits == 32 ? (ToZero ? "gvec_frint32z_%" : "gvec_frint32x_%") : (ToZero ? "gvec_frint64z_%" : "gvec_frint64x_%");
// The u or s here is literal text chosen by Unsigned and stands for the integer side, while '^' is
// the floating-point side. The source comes first: a four-byte element with Unsigned false gives
// gvec_vcvt_fs.
template <bool Unsigned>
inline constexpr const char* vec_op_pattern<FpToInt<Unsigned>> = Unsigned ? "gvec_vcvt_^u" : "gvec_vcvt_^s";
// The mirror of FpToInt, with the integer side first: a four-byte element with Unsigned false
// gives gvec_vcvt_sf. The order of the two letters is all that keeps the two directions apart.
template <bool Unsigned>
inline constexpr const char* vec_op_pattern<FpFromInt<Unsigned>> = Unsigned ? "gvec_vcvt_u^" : "gvec_vcvt_s^";
// clang-format on

/// The pattern of the names of an operation's pairwise form, and of its reduction across the vector.
template <class Op>
inline constexpr const char* vec_pairwise_pattern = nullptr;
// An operation may have a pairwise name and no reduction name. FpAdd is such a case: its reduction
// stays null here, and vec_kernel_helper then makes the helper without a registry name.
template <class Op>
inline constexpr const char* vec_reduce_pattern = nullptr;
// clang-format off
template <> inline constexpr const char* vec_pairwise_pattern<VecAdd> = "gvec_addp_%";
template <> inline constexpr const char* vec_pairwise_pattern<VecMin> = "gvec_@minp_%";
template <> inline constexpr const char* vec_pairwise_pattern<VecMax> = "gvec_@maxp_%";
template <> inline constexpr const char* vec_pairwise_pattern<FpAdd> = "gvec_faddp_%";
template <> inline constexpr const char* vec_pairwise_pattern<FpMin> = "gvec_fminp_%";
template <> inline constexpr const char* vec_pairwise_pattern<FpMax> = "gvec_fmaxp_%";
template <> inline constexpr const char* vec_pairwise_pattern<FpMinNum> = "gvec_fminnmp_%";
template <> inline constexpr const char* vec_pairwise_pattern<FpMaxNum> = "gvec_fmaxnmp_%";
// Used when the result is not wider than the elements; VecKernelName of VecReduce picks the addlv
// name for a widening sum before it looks here.
template <> inline constexpr const char* vec_reduce_pattern<VecAdd> = "gvec_addv_%";
template <> inline constexpr const char* vec_reduce_pattern<VecMin> = "gvec_@minv_%";
template <> inline constexpr const char* vec_reduce_pattern<VecMax> = "gvec_@maxv_%";
template <> inline constexpr const char* vec_reduce_pattern<FpMin> = "gvec_fminv_%";
template <> inline constexpr const char* vec_reduce_pattern<FpMax> = "gvec_fmaxv_%";
template <> inline constexpr const char* vec_reduce_pattern<FpMinNum> = "gvec_fminnmv_%";
template <> inline constexpr const char* vec_reduce_pattern<FpMaxNum> = "gvec_fmaxnmv_%";

/// The long forms, whose first source is of the wide type already with `Wide`.
template <class Op, bool Wide>
inline constexpr const char* vec_long_pattern = nullptr;
// These two operations have names for both values of Wide. The ones below are specialized for
// false alone, so a Wide form of them finds the null primary and gets no registry name.
template <bool Wide> inline constexpr const char* vec_long_pattern<VecAdd, Wide> = Wide ? "gvec_@addw_%" : "gvec_@addl_%";
template <bool Wide> inline constexpr const char* vec_long_pattern<VecSub, Wide> = Wide ? "gvec_@subw_%" : "gvec_@subl_%";
template <> inline constexpr const char* vec_long_pattern<VecShiftLeft, false> = "gvec_@shll_%";
template <> inline constexpr const char* vec_long_pattern<VecMul, false> = "gvec_@mull_%";
template <> inline constexpr const char* vec_long_pattern<VecMla, false> = "gvec_@mlal_%";
template <> inline constexpr const char* vec_long_pattern<VecMls, false> = "gvec_@mlsl_%";
template <> inline constexpr const char* vec_long_pattern<VecAbsDiffLong, false> = "gvec_@abdl_%";
template <> inline constexpr const char* vec_long_pattern<VecAbsDiffLongAccumulate, false> = "gvec_@abal_%";
template <> inline constexpr const char* vec_long_pattern<VecPolyMulLong, false> = "gvec_pmull_%";
// The value of Sign selects the accumulation: zero is the plain product, positive adds it and
// negative subtracts it. The s is literal, as the doubling products are signed.
template <int Sign>
inline constexpr const char* vec_long_pattern<VecSatDoublingMulLong<Sign>, false> =
    Sign == 0 ? "gvec_sqdmull_%" : Sign > 0 ? "gvec_sqdmlal_%" : "gvec_sqdmlsl_%";

/// The narrowing forms, from elements of W.
template <class Op, class W>
inline constexpr const char* vec_narrow_pattern = nullptr;
// Mode 0 truncates, so the sign does not matter and is left out. Mode 1 saturates to T and takes
// its sign from T. Any other Mode is the signed to unsigned form, whose name does not depend on T.
// For example, T uint8_t, W uint16_t, Mode 1 and no Round give gvec_uqshrn_h, with the h coming
// from W.
template <class T, bool Round, int Mode, class W>
inline constexpr const char* vec_narrow_pattern<VecShiftRightNarrow<T, Round, Mode>, W> =
    Mode == 0 ? (Round ? "gvec_rshrn_%" : "gvec_shrn_%")
    : Mode == 1 ? (std::is_signed_v<T> ? (Round ? "gvec_sqrshrn_%" : "gvec_sqshrn_%") : (Round ? "gvec_uqrshrn_%" : "gvec_uqshrn_%"))
                : (Round ? "gvec_sqrshrun_%" : "gvec_sqshrun_%");
// The order of the tests matters: a signed T settles the name at once, and W is looked at just for
// an unsigned T, to tell a signed source from an unsigned one. With saturation, int8_t from
// int16_t is gvec_sqxtn_h, uint8_t from int16_t is gvec_sqxtun_h and uint8_t from uint16_t is
// gvec_uqxtn_h.
template <class T, bool Saturate, class W>
inline constexpr const char* vec_narrow_pattern<VecExtractNarrow<T, Saturate>, W> =
    !Saturate ? "gvec_xtn_%" : std::is_signed_v<T> ? "gvec_sqxtn_%" : std::is_signed_v<W> ? "gvec_sqxtun_%" : "gvec_uqxtn_%";
// Taking the high half of a sum or difference gives the same bits for either sign, so no sign
// appears in these names.
template <class T, bool Subtract, bool Round, class W>
inline constexpr const char* vec_narrow_pattern<VecHighNarrow<T, Subtract, Round>, W> =
    Subtract ? (Round ? "gvec_rsubhn_%" : "gvec_subhn_%") : (Round ? "gvec_raddhn_%" : "gvec_addhn_%");
template <class T, class W> inline constexpr const char* vec_narrow_pattern<FpConvert<T>, W> = "gvec_fcvtn_%";
template <class W> inline constexpr const char* vec_narrow_pattern<FpConvertToOdd, W> = "gvec_fcvtxn_%";
template <class W> inline constexpr const char* vec_narrow_pattern<FpToBfloat16, W> = "gvec_bfcvtn_%";
// clang-format on

/// How a kernel's helpers are named: the pattern, the type that gives the sign and the one that gives the size.
template <class Kernel>
struct VecKernelName {
    // The null pattern sends a kernel without a specialization down the unnamed path of
    // vec_kernel_helper. The two types are there for a uniform shape and are not used while the
    // pattern is null.
    static constexpr const char* pattern = nullptr;
    using sign = uint8_t;
    using size = uint8_t;
};
template <class T, class Op, bool Accumulate>
struct VecKernelName<VecMap<T, Op, Accumulate>> {
    // Accumulate has no part in the name; the operation and the element type decide it alone.
    static constexpr const char* pattern = vec_op_pattern<Op>;
    using sign = T;
    using size = T;
};
template <class T, class Op>
struct VecKernelName<VecPairwise<T, Op>> {
    // The name comes from the pairwise table, not from vec_op_pattern, so VecAdd over int8_t is
    // gvec_addp_b here and gvec_add_b as a VecMap.
    static constexpr const char* pattern = vec_pairwise_pattern<Op>;
    using sign = T;
    using size = T;
};
/// ADDV and its kin; with a wider result, SADDLV and UADDLV.
template <class R, class T, class Op>
struct VecKernelName<VecReduce<R, T, Op>> {
    // The widening sum has to be told apart by the sizes of R and T, as its operation is the same
    // VecAdd. Its name carries the sign because extending the elements depends on it: T int8_t
    // with a wider R gives gvec_saddlv_b. The size letter is that of the source elements, not of
    // the result.
    static constexpr const char* pattern = std::is_same_v<Op, VecAdd> && sizeof(R) > sizeof(T) ? "gvec_@addlv_%"
                                                                                               : vec_reduce_pattern<Op>;
    using sign = T;
    using size = T;
};
/// Named by the size of the wide elements, as the SVE2 forms are.
template <class R, class T, class Op, bool Accumulate, bool Wide>
struct VecKernelName<VecLong<R, T, Op, Accumulate, Wide>> {
    // The sign is read from the narrow T, which decides how the elements are extended, and the
    // size from R: int8_t to int16_t with VecAdd gives gvec_saddl_h, or gvec_saddw_h with Wide.
    static constexpr const char* pattern = vec_long_pattern<Op, Wide>;
    using sign = T;
    using size = R;
};
template <class R, class T, bool Accumulate>
struct VecKernelName<VecAddPairsLong<R, T, Accumulate>> {
    // Follows the same convention as VecLong: uint8_t pairs summed into uint16_t give
    // gvec_uaddlp_h, or gvec_uadalp_h when they are accumulated.
    static constexpr const char* pattern = Accumulate ? "gvec_@adalp_%" : "gvec_@addlp_%";
    using sign = T;
    using size = R;
};
template <class T, class W, class Op>
struct VecKernelName<VecNarrow<T, W, Op>> {
    // The size letter is that of the wide source W, so narrowing two-byte elements to bytes ends
    // in h. The sign type does not show, since the narrowing patterns contain no '@' and spell
    // their signs out.
    static constexpr const char* pattern = vec_narrow_pattern<Op, W>;
    using sign = T;
    using size = W;
};

/// UZP, TRN and ZIP, of which the descriptor picks one; EXT; REV16, REV32 and REV64, by the size of the elements.
template <class T>
struct VecKernelName<VecPermute<T>> {
    static constexpr const char* pattern = "gvec_permute_%";
    using sign = T;
    using size = T;
};
template <>
struct VecKernelName<VecExtract> {
    // The pattern has no placeholder, so the sign and size types do not affect the name. They must
    // still exist, because vec_kernel_helper passes them on for every kernel that has a pattern.
    static constexpr const char* pattern = "gvec_ext";
    using sign = uint8_t;
    using size = uint8_t;
};
template <class T>
struct VecKernelName<VecReverse<T>> {
    static constexpr const char* pattern = "gvec_rev_%";
    using sign = T;
    using size = T;
};
template <>
struct VecKernelName<VecPolyMulLong64> {
    // The q is literal because the size letters end at d and could not express the 128-bit product
    // of two 64-bit elements.
    static constexpr const char* pattern = "gvec_pmull_q";
    using sign = uint8_t;
    using size = uint8_t;
};
/// FCVTL.
template <class R, class T, class Op>
struct VecKernelName<VecWiden<R, T, Op>> {
    // Just a conversion to R itself has a name. Any other operation used with VecWiden yields null
    // and so takes the unnamed path. The size letter is that of the wide result: a four-byte R
    // gives gvec_fcvtl_s.
    static constexpr const char* pattern = std::is_same_v<Op, FpConvert<R>> ? "gvec_fcvtl_%" : nullptr;
    using sign = T;
    using size = R;
};
/// The dot products and matrix multiplies of bytes, by the signs of their two operands, whether indexed or not.
template <class TA, class TB>
struct VecKernelName<VecDot<TA, TB>> {
    // All four sign combinations have their own name, with the sign of TA tested first: signed TA
    // with unsigned TB is sudot, and the reverse is usdot. The b is literal, standing for the byte
    // operands and not for the wider sums.
    static constexpr const char* pattern = std::is_signed_v<TA>
                                               ? (std::is_signed_v<TB> ? "gvec_sdot_b" : "gvec_sudot_b")
                                               : (std::is_signed_v<TB> ? "gvec_usdot_b" : "gvec_udot_b");
    using sign = TA;
    using size = TA;
};
template <class TA, class TB>
struct VecKernelName<VecMatrixMulAdd<TA, TB>> {
    // Three names are enough, as the architecture has SMMLA, UMMLA and USMMLA but no form with a
    // signed first and an unsigned second operand. TB therefore matters just when TA is unsigned.
    static constexpr const char* pattern =
        std::is_signed_v<TA> ? "gvec_smmla_b" : (std::is_signed_v<TB> ? "gvec_usmmla_b" : "gvec_ummla_b");
    using sign = TA;
    using size = TA;
};
template <>
struct VecKernelName<VecBfDot> {
    static constexpr const char* pattern = "gvec_bfdot";
    using sign = uint8_t;
    using size = uint8_t;
};
template <>
struct VecKernelName<VecBfMatrixMulAdd> {
    static constexpr const char* pattern = "gvec_bfmmla";
    using sign = uint8_t;
    using size = uint8_t;
};
/// BFMLALB and BFMLALT.
template <bool Top>
struct VecKernelName<VecBfWideningMulAdd<Top>> {
    // Top has to be in the name, since the two forms are separate kernels and nothing else here
    // would distinguish them.
    static constexpr const char* pattern = Top ? "gvec_bfmlalt" : "gvec_bfmlalb";
    using sign = uint8_t;
    using size = uint8_t;
};
/// FMLAL and FMLSL.
template <bool Negate>
struct VecKernelName<VecWideningMulAdd<Negate>> {
    static constexpr const char* pattern = Negate ? "gvec_fmlsl" : "gvec_fmlal";
    using sign = uint8_t;
    using size = uint8_t;
};
/// FCADD and FCMLA, by precision: gvec_fcaddh, gvec_fcmlas ...
template <class T>
struct VecKernelName<VecComplexAdd<T>> {
    static constexpr const char* pattern = "gvec_fcadd^";
    using sign = T;
    using size = T;
};
template <class T>
struct VecKernelName<VecComplexMulAdd<T>> {
    static constexpr const char* pattern = "gvec_fcmla^";
    using sign = T;
    using size = T;
};

/// `pattern` completed with the sign of S and the size of T.
template <class S, class T>
constexpr TCGHelperName<40> vec_helper_name_for(const char* pattern) {
    // This table and the next two are indexed by the same `size`, so their entries must stay in
    // the order of 1, 2, 4 and 8 bytes.
    constexpr const char* sizes[] = {"b", "h", "s", "d"};
    // There is no floating-point precision of one byte, so '^' adds nothing for such a type. The
    // four-byte letter is f here and s in `sizes`, which is why a pattern must choose between '^'
    // and '%'.
    constexpr const char* precisions[] = {"", "h", "f", "d"};
    constexpr const char* bits[] = {"8", "16", "32", "64"};
    // Any type that is not 1, 2 or 4 bytes long counts as 8 bytes, so a larger type would be named
    // d as well.
    constexpr int size = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
    // Taken from S, not T: in the long and narrowing kernels the sign and the size come from
    // different types.
    constexpr bool is_signed = std::is_signed_v<S>;
    // Zero-filled, so a name of up to 39 characters is terminated without further work.
    char joined[40] = {};
    size_t length = 0;
    // Does not check the length itself. When the name is computed as a constant, as
    // vec_kernel_helper does, writing past the end of `joined` is an error at compile time and not
    // a memory overrun.
    const auto append = [&](const char* text) {
        for (; *text != 0; text++) {
            joined[length++] = *text;
        }
    };
    // Requires a pattern that is not null. One pass is enough, because the replacement texts
    // contain no placeholders of their own: for int8_t as both types, "gvec_@qadd_%" becomes
    // gvec_sqadd_b.
    for (; *pattern != 0; pattern++) {
        // An ordinary character is made into a string of one so that it can go through `append`
        // like the replacements; the zero is what stops the copy.
        const char c[2] = {*pattern, 0};
        // The five placeholder characters cannot appear literally in a name, as there is no way to
        // escape them.
        append(*pattern == '@'   ? (is_signed ? "s" : "u")
               : *pattern == '~' ? (is_signed ? "u" : "s")
               : *pattern == '%' ? sizes[size]
               : *pattern == '^' ? precisions[size]
               : *pattern == '#' ? bits[size]
                                 : c);
    }
    return TCGHelperName<40>(joined);
}

/// The emitter of F, a helper made of `Kernel`: under the kernel's name where the table has one.
template <auto F, class Kernel>
inline constexpr auto vec_kernel_helper = [] {
    using Name = VecKernelName<Kernel>;
    // The test must be `if constexpr`: the branch not taken is never instantiated, so
    // vec_helper_name_for is not evaluated with a null pattern, which would fail to compile.
    if constexpr (Name::pattern != nullptr) {
        // The finished name is a template argument, so it is built at compile time and a change to
        // a pattern or to a kernel's types changes which helper is instantiated.
        return tcg_named_helper<F, vec_helper_name_for<typename Name::sign, typename Name::size>(Name::pattern)>;
    } else {
        // A kernel without a name is made from F alone. The flag tells TCG that the helper does
        // not read the globals, so F has to keep to that and work through its arguments.
        return tcg_helper<F, TCG_CALL_NO_READ_GLOBALS>;
    }
}();

}  // namespace zova
