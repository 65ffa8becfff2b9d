// SVE integer dot products and multiply-adds, and the SVE2 integer instructions: long, wide and narrowing
// arithmetic, complex arithmetic, predicated shifts, halving and saturating operations, bit permutations and
// cryptography.
//
// Each instruction is one helper call, or a generic vector expansion where AdvSIMD has one. Tables of helpers are
// indexed by the element size of the instruction's encoding (for the widening forms, that of the wide elements), and
// an empty slot makes the form unallocated.

#include "arm/helpers/sve2.h"

#include <bit>
#include <cassert>

#include "arm/helpers/crypto.h"
#include "arm/helpers/sve_int.h"
#include "arm/translate/a64/sve.h"
#include "arm/translate/vec_expand.h"

namespace zova {
namespace {

#include "arm/translate/a64/sve2.records.inc"

// Tables, by element size.

/// What `make.operator()<T>()` gives for the wide element types (halfwords to doublewords); bytes are empty.
template <template <unsigned> class Lane, class Make>
constexpr auto for_each_wide_type(Make make) {
    using Helper = decltype(make.template operator()<Lane<MO_64>>());
    // Slot 0 is empty because a byte has no narrower element type to be widened from. Handlers
    // that look up the slot turn this into an unallocated form.
    return std::array<Helper, 4>{nullptr, make.template operator()<Lane<MO_16>>(),
                                 make.template operator()<Lane<MO_32>>(), make.template operator()<Lane<MO_64>>()};
}

// The log2 of the lane's size in bytes: 0 for int8_t and 3 for uint64_t. Signedness plays no part,
// so SLane and ULane types give the same letter in a helper name.
template <class T>
constexpr unsigned esz_of = std::countr_zero(sizeof(T));

/// The emitter of F under `Name` with the letter of T's size.
template <auto F, TCGHelperName Name, class T>
inline constexpr auto sized = sve_helper<F, sve_sized_name<Name, esz_of<T>>()>;

// Builds one table of predicated two-source helpers, with a slot per lane size. The lane template
// chooses between signed and unsigned elements, so one operation class can serve both mnemonics of
// a pair.
template <TCGHelperName Name, template <unsigned> class Lane, class Op>
inline constexpr ByElementSize<GVecHelper4*> zpzz = for_each_lane_type<Lane>([]<class T> {
    return sized<sve_zpzz<T, Op>, Name, T>;
});
// The one-source counterpart of zpzz. Its helpers take three slots, destination, source and
// predicate, and therefore go with trans_zpz.
template <TCGHelperName Name, template <unsigned> class Lane, class Op>
inline constexpr ByElementSize<GVecHelper3*> zpz = for_each_lane_type<Lane>([]<class T> {
    return sized<sve_zpz<T, Op>, Name, T>;
});

// The predicated SVE2 operations.
constexpr auto& srshl_helpers = zpzz<"sve2_srshl_zpzz", SLane, Sve2ShiftByElement<true, false>>;
// The first flag of Sve2ShiftByElement is set for the rounding mnemonics and the second for the
// saturating ones. URSHL thus has true and false, UQSHL false and true, and UQRSHL both.
constexpr auto& urshl_helpers = zpzz<"sve2_urshl_zpzz", ULane, Sve2ShiftByElement<true, false>>;
constexpr auto& sqshl_helpers = zpzz<"sve2_sqshl_zpzz", SLane, Sve2ShiftByElement<false, true>>;
constexpr auto& uqshl_helpers = zpzz<"sve2_uqshl_zpzz", ULane, Sve2ShiftByElement<false, true>>;
constexpr auto& sqrshl_helpers = zpzz<"sve2_sqrshl_zpzz", SLane, Sve2ShiftByElement<true, true>>;
constexpr auto& uqrshl_helpers = zpzz<"sve2_uqrshl_zpzz", ULane, Sve2ShiftByElement<true, true>>;
constexpr auto& shadd_helpers = zpzz<"sve2_shadd_zpzz", SLane, VecHalvingAdd>;
constexpr auto& uhadd_helpers = zpzz<"sve2_uhadd_zpzz", ULane, VecHalvingAdd>;
constexpr auto& shsub_helpers = zpzz<"sve2_shsub_zpzz", SLane, VecHalvingSub>;
constexpr auto& uhsub_helpers = zpzz<"sve2_uhsub_zpzz", ULane, VecHalvingSub>;
constexpr auto& srhadd_helpers = zpzz<"sve2_srhadd_zpzz", SLane, VecRoundingHalvingAdd>;
constexpr auto& urhadd_helpers = zpzz<"sve2_urhadd_zpzz", ULane, VecRoundingHalvingAdd>;
constexpr auto& sqadd_helpers = zpzz<"sve2_sqadd_zpzz", SLane, VecSatAdd>;
constexpr auto& uqadd_helpers = zpzz<"sve2_uqadd_zpzz", ULane, VecSatAdd>;
constexpr auto& sqsub_helpers = zpzz<"sve2_sqsub_zpzz", SLane, VecSatSub>;
constexpr auto& uqsub_helpers = zpzz<"sve2_uqsub_zpzz", ULane, VecSatSub>;
// SUQADD and USQADD share an operation whose second operand has the opposite sign. The lane type
// is that of the accumulating operand and of the result: signed for SUQADD, unsigned for USQADD.
constexpr auto& suqadd_helpers = zpzz<"sve2_suqadd_zpzz", SLane, VecSatAddOtherSign>;
constexpr auto& usqadd_helpers = zpzz<"sve2_usqadd_zpzz", ULane, VecSatAddOtherSign>;

// The estimate exists for 32-bit elements alone. The two leading slots are null by hand and the
// one for doublewords, left out of the list, is value-initialised to null.
constexpr ByElementSize<GVecHelper3*> urecpe_helper = {
    nullptr, nullptr, sve_helper<sve_zpz<uint32_t, VecUnsignedRecipEstimate>, "sve2_urecpe_s">};
constexpr ByElementSize<GVecHelper3*> ursqrte_helper = {
    nullptr, nullptr, sve_helper<sve_zpz<uint32_t, VecUnsignedRsqrtEstimate>, "sve2_ursqrte_s">};
constexpr auto& sqabs_helpers = zpz<"sve2_sqabs", SLane, VecSatAbs>;
constexpr auto& sqneg_helpers = zpz<"sve2_sqneg", SLane, VecSatNeg>;

// The lane type is the wide accumulator, so the halfword slot adds pairs of bytes. The helpers
// have the shape of a predicated two-source operation, which lets trans_sadalp pass the
// accumulator as a source.
constexpr auto sadalp_helpers = for_each_wide_type<SLane>(
    []<class T> { return sized<sve_zpzz<T, Sve2AddPairsAccumulate>, "sve2_sadalp_zpzz", T>; });
constexpr auto uadalp_helpers = for_each_wide_type<ULane>(
    []<class T> { return sized<sve_zpzz<T, Sve2AddPairsAccumulate>, "sve2_uadalp_zpzz", T>; });

// Pairwise operations need a kernel of their own, since a result element combines two neighbours
// from one source and not the same lane of both sources.
template <TCGHelperName Name, template <unsigned> class Lane, class Op>
inline constexpr ByElementSize<GVecHelper4*> pairwise = for_each_lane_type<Lane>([]<class T> {
    return sized<sve2_pairwise<T, Op>, Name, T>;
});
constexpr auto& addp_helpers = pairwise<"sve2_addp_zpzz", ULane, VecAdd>;
constexpr auto& smaxp_helpers = pairwise<"sve2_smaxp_zpzz", SLane, VecMax>;
constexpr auto& umaxp_helpers = pairwise<"sve2_umaxp_zpzz", ULane, VecMax>;
constexpr auto& sminp_helpers = pairwise<"sve2_sminp_zpzz", SLane, VecMin>;
constexpr auto& uminp_helpers = pairwise<"sve2_uminp_zpzz", ULane, VecMin>;

// Long, wide and accumulating forms, by the wide size.

template <TCGHelperName Name, template <unsigned> class Lane, class Op>
inline constexpr ByElementSize<GVecHelper3*> long3 = for_each_wide_type<Lane>([]<class W> {
    return sized<sve2_long<W, Op>, Name, W>;
});
// Differs from long3 in the first source: the W forms add a narrow element of the second source to
// an element that is already wide.
template <TCGHelperName Name, template <unsigned> class Lane, class Op>
inline constexpr ByElementSize<GVecHelper3*> wide3 = for_each_wide_type<Lane>([]<class W> {
    return sized<sve2_wide<W, Op>, Name, W>;
});
// SameHalf is true for the SMLAL and SABAL families, whose narrow operands both come from the
// bottom or both from the top elements. It is false for SQDMLAL and SQDMLSL, because their BT
// forms pair the bottom elements of Zn with the top ones of Zm.
template <TCGHelperName Name, template <unsigned> class Lane, class Op, bool SameHalf>
inline constexpr ByElementSize<GVecHelper4*> long_accumulate = for_each_wide_type<Lane>([]<class W> {
    return sized<sve2_long_accumulate<W, Op, SameHalf>, Name, W>;
});

/// SADDL, UADDL, SSUBL, USUBL, SABDL and UABDL.
constexpr ByElementSize<GVecHelper3*> long_helpers[] = {
    long3<"sve2_saddl", SLane, Sve2Add>,     long3<"sve2_uaddl", ULane, Sve2Add>,
    long3<"sve2_ssubl", SLane, Sve2Sub>,     long3<"sve2_usubl", ULane, Sve2Sub>,
    long3<"sve2_sabdl", SLane, Sve2AbsDiff>, long3<"sve2_uabdl", ULane, Sve2AbsDiff>};
/// SADDW, UADDW, SSUBW and USUBW.
constexpr ByElementSize<GVecHelper3*> wide_helpers[] = {
    wide3<"sve2_saddw", SLane, Sve2Add>, wide3<"sve2_uaddw", ULane, Sve2Add>, wide3<"sve2_ssubw", SLane, Sve2Sub>,
    wide3<"sve2_usubw", ULane, Sve2Sub>};
// SQDMULL has signed lanes alone, as the instruction set has no unsigned saturating doubling
// multiply.
constexpr auto& sqdmull_helpers = long3<"sve2_sqdmull_zzz", SLane, Sve2SatDoublingMul>;
constexpr auto& smull_helpers = long3<"sve2_smull_zzz", SLane, Sve2Mul>;
constexpr auto& umull_helpers = long3<"sve2_umull_zzz", ULane, Sve2Mul>;
/// SMLAL, UMLAL, SMLSL and UMLSL.
constexpr ByElementSize<GVecHelper4*> mlal_helpers[] = {
    long_accumulate<"sve2_smlal_zzzw", SLane, Sve2Accumulate<Sve2Mul, false, false>, true>,
    long_accumulate<"sve2_umlal_zzzw", ULane, Sve2Accumulate<Sve2Mul, false, false>, true>,
    long_accumulate<"sve2_smlsl_zzzw", SLane, Sve2Accumulate<Sve2Mul, true, false>, true>,
    long_accumulate<"sve2_umlsl_zzzw", ULane, Sve2Accumulate<Sve2Mul, true, false>, true>,
};
/// SQDMLAL and SQDMLSL.
constexpr ByElementSize<GVecHelper4*> sqdmlal_helpers[] = {
    long_accumulate<"sve2_sqdmlal_zzzw", SLane, Sve2Accumulate<Sve2SatDoublingMul, false, true>, false>,
    long_accumulate<"sve2_sqdmlsl_zzzw", SLane, Sve2Accumulate<Sve2SatDoublingMul, true, true>, false>,
};
/// SABAL and UABAL.
constexpr ByElementSize<GVecHelper4*> abal_helpers[] = {
    long_accumulate<"sve2_sabal", SLane, Sve2Accumulate<Sve2AbsDiff, false, false>, true>,
    long_accumulate<"sve2_uabal", ULane, Sve2Accumulate<Sve2AbsDiff, false, false>, true>,
};
// Unlike the long operations around it, this one does not widen: source and result elements have
// the same size, so bytes have a helper too.
constexpr ByElementSize<GVecHelper3*> eoril_helpers =
    for_each_lane_type<ULane>([]<class T> { return sized<sve2_eoril<T>, "sve2_eoril", T>; });

// Complex arithmetic, dot products and multiplies.

template <TCGHelperName Name, bool Saturating, bool Indexed>
inline constexpr ByElementSize<GVecHelper4*> complex_mla = for_each_lane_type<SLane>([]<class T> {
    return sized<sve2_complex_mla<T, Saturating, Indexed>, Name, T>;
});
// CMLA and SQRDCMLAH share a kernel, and the Saturating flag tells them apart. Both have helpers
// for the four element sizes, whereas their indexed forms below have two.
constexpr auto& cmla_helpers = complex_mla<"sve2_cmla_zzzz", false, false>;
constexpr auto& sqrdcmlah_helpers = complex_mla<"sve2_sqrdcmlah_zzzz", true, false>;
/// The indexed forms have halves and words.
constexpr ByElementSize<GVecHelper4*> cmla_idx_helpers = {nullptr, nullptr,
                                                          complex_mla<"sve2_cmla_idx", false, true>[MO_16],
                                                          complex_mla<"sve2_cmla_idx", false, true>[MO_32]};
// The slot is one above the element size here: slot 2 holds the helper for halfwords and slot 3
// the one for words, following the size field of the encoding. Indexing this table by MO_16 would
// find an empty slot.
constexpr ByElementSize<GVecHelper4*> sqrdcmlah_idx_helpers = {nullptr, nullptr,
                                                               complex_mla<"sve2_sqrdcmlah_idx", true, true>[MO_16],
                                                               complex_mla<"sve2_sqrdcmlah_idx", true, true>[MO_32]};
// Here the slot does match the size of the result element: slot 2 accumulates into words and slot
// 3 into doublewords. The sources are a quarter as wide, bytes and halfwords, so smaller results
// have no helper.
constexpr ByElementSize<GVecHelper4*> cdot_helpers = {nullptr, nullptr,
                                                      sve_helper<sve2_cdot<int32_t, false>, "sve2_cdot_zzzz_s">,
                                                      sve_helper<sve2_cdot<int64_t, false>, "sve2_cdot_zzzz_d">};
constexpr ByElementSize<GVecHelper4*> cdot_idx_helpers = {nullptr, nullptr,
                                                          sve_helper<sve2_cdot<int32_t, true>, "sve2_cdot_idx_s">,
                                                          sve_helper<sve2_cdot<int64_t, true>, "sve2_cdot_idx_d">};

/// SDOT and UDOT of bytes into words and of halfwords into doublewords, then by element.
constexpr GVecHelper4* sve_dot_helpers[] = {sve_helper<sve_dot<int8_t, int8_t, false>, "gvec_sdot_b">,
                                            sve_helper<sve_dot<int16_t, int16_t, false>, "gvec_sdot_h">,
                                            sve_helper<sve_dot<uint8_t, uint8_t, false>, "gvec_udot_b">,
                                            sve_helper<sve_dot<uint16_t, uint16_t, false>, "gvec_udot_h">};
// The order is that of sve_dot_helpers: signed before unsigned, and within each the byte sources
// before the halfword ones. The two arrays must stay in step if one position is used to pick from
// either.
constexpr GVecHelper4* sve_dot_idx_helpers[] = {sve_helper<sve_dot<int8_t, int8_t, true>, "gvec_sdot_idx_b">,
                                                sve_helper<sve_dot<int16_t, int16_t, true>, "gvec_sdot_idx_h">,
                                                sve_helper<sve_dot<uint8_t, uint8_t, true>, "gvec_udot_idx_b">,
                                                sve_helper<sve_dot<uint16_t, uint16_t, true>, "gvec_udot_idx_h">};
// The first lane type is that of Zn and the second that of Zm, so USDOT reads unsigned bytes from
// Zn and signed ones from Zm.
constexpr GVecHelper4* sve_usdot_helper = sve_helper<sve_dot<uint8_t, int8_t, false>, "gvec_usdot_b">;
constexpr GVecHelper4* sve_usdot_idx_helper = sve_helper<sve_dot<uint8_t, int8_t, true>, "gvec_usdot_idx_b">;
// SUDOT exists by element alone. Between whole vectors, USDOT with its sources exchanged gives the
// same sums, but an indexed element can come from Zm alone, so the exchange is not possible there.
constexpr GVecHelper4* sve_sudot_idx_helper = sve_helper<sve_dot<int8_t, uint8_t, true>, "gvec_sudot_idx_b">;

/// SMMLA, USMMLA and UMMLA.
template <class TA, class TB>
inline constexpr GVecHelper4* sve_mmla_helper =
    sve_helper<sve_mmla<TA, TB>, tcg_helper_name_of<14>({std::is_signed_v<TA>   ? "gvec_smmla_b"
                                                         : std::is_signed_v<TB> ? "gvec_usmmla_b"
                                                                                : "gvec_ummla_b"})>;

/// SQRDMLAH and SQRDMLSH of vectors.
template <TCGHelperName Name, bool Negate>
inline constexpr ByElementSize<GVecHelper3*> sqrdmlah_vec = for_each_lane_type<SLane>([]<class T> {
    // The final true makes VecMap accumulate: the destination is read as the addend. This is why
    // three slots are enough and no separate Za is passed.
    return sized<vec_helper_3<VecMap<T, Sve2RoundingDoublingMla<Negate>, true>>, Name, T>;
});
// Entry 0 adds the product and entry 1 subtracts it, through the Negate flag. Both are three-slot
// tables and so select the second overload of trans_sve2_zzzz.
constexpr ByElementSize<GVecHelper3*> sqrdmlah_helpers[] = {sqrdmlah_vec<"sve2_sqrdmlah", false>,
                                                            sqrdmlah_vec<"sve2_sqrdmlsh", true>};

// By element: the forms of vec.h take the index with VEC_INDEXED, those of sve2.h as their data.

template <TCGHelperName Name, class Op, bool Accumulate = false>
inline constexpr ByElementSize<GVecHelper3*> idx_vec = {
    nullptr, sized<vec_helper_3<VecMap<int16_t, Op, Accumulate>>, Name, int16_t>,
    sized<vec_helper_3<VecMap<int32_t, Op, Accumulate>>, Name, int32_t>,
    sized<vec_helper_3<VecMap<int64_t, Op, Accumulate>>, Name, int64_t>};
// MLA and MLS set Accumulate and so read the destination, while the plain multiplies below leave
// it at false and overwrite Zd.
constexpr ByElementSize<GVecHelper3*> mla_idx_helpers[] = {idx_vec<"sve2_mla_idx", VecMla, true>,
                                                           idx_vec<"sve2_mls_idx", VecMls, true>};
constexpr auto& mul_idx_helpers = idx_vec<"sve2_mul_idx", VecMul>;
constexpr auto& sqdmulh_idx_helpers = idx_vec<"sve2_sqdmulh_idx", VecSatDoublingMulHigh<false>>;
constexpr auto& sqrdmulh_idx_helpers = idx_vec<"sve2_sqrdmulh_idx", VecSatDoublingMulHigh<true>>;

// These take four slots, with the addend passed separately, and go through trans_idx. The
// three-slot vector forms in sqrdmlah_vec read the addend from the destination instead.
template <TCGHelperName Name, bool Negate>
inline constexpr ByElementSize<GVecHelper4*> sqrdmlah_idx = {
    nullptr, sized<sve2_sqrdmlah_idx<int16_t, Negate>, Name, int16_t>,
    sized<sve2_sqrdmlah_idx<int32_t, Negate>, Name, int32_t>, sized<sve2_sqrdmlah_idx<int64_t, Negate>, Name, int64_t>};
constexpr ByElementSize<GVecHelper4*> sqrdmlah_idx_helpers[] = {sqrdmlah_idx<"sve2_sqrdmlah_idx", false>,
                                                                sqrdmlah_idx<"sve2_sqrdmlsh_idx", true>};

/// The long forms by element, by the wide size: words from halfwords and doublewords from words.
template <TCGHelperName Name, class Op, bool Signed>
inline constexpr ByElementSize<GVecHelper4*> long_idx_acc = {
    nullptr, nullptr, sized<sve2_long_idx_accumulate<std::conditional_t<Signed, int32_t, uint32_t>, Op>, Name, int32_t>,
    sized<sve2_long_idx_accumulate<std::conditional_t<Signed, int64_t, uint64_t>, Op>, Name, int64_t>};
// Signed chooses the type of the wide lane for the kernel. The type given last to sized is signed
// in either case, because just its size is used, for the letter in the helper's name.
template <TCGHelperName Name, class Op, bool Signed>
inline constexpr ByElementSize<GVecHelper3*> long_idx = {
    nullptr, nullptr, sized<sve2_long_idx<std::conditional_t<Signed, int32_t, uint32_t>, Op>, Name, int32_t>,
    sized<sve2_long_idx<std::conditional_t<Signed, int64_t, uint64_t>, Op>, Name, int64_t>};
// The first flag of Sve2Accumulate subtracts the product and the second saturates the
// accumulation. SQDMLAL therefore has false and true, SQDMLSL true and true, and the plain SMLAL
// and SMLSL leave the second at false.
constexpr ByElementSize<GVecHelper4*> sqdmlal_idx_helpers[] = {
    long_idx_acc<"sve2_sqdmlal_idx", Sve2Accumulate<Sve2SatDoublingMul, false, true>, true>,
    long_idx_acc<"sve2_sqdmlsl_idx", Sve2Accumulate<Sve2SatDoublingMul, true, true>, true>};
/// SMLAL, UMLAL, SMLSL and UMLSL by element.
constexpr ByElementSize<GVecHelper4*> mlal_idx_helpers[] = {
    long_idx_acc<"sve2_smlal_idx", Sve2Accumulate<Sve2Mul, false, false>, true>,
    long_idx_acc<"sve2_umlal_idx", Sve2Accumulate<Sve2Mul, false, false>, false>,
    long_idx_acc<"sve2_smlsl_idx", Sve2Accumulate<Sve2Mul, true, false>, true>,
    long_idx_acc<"sve2_umlsl_idx", Sve2Accumulate<Sve2Mul, true, false>, false>};
constexpr ByElementSize<GVecHelper3*> mull_idx_helpers[] = {long_idx<"sve2_smull_idx", Sve2Mul, true>,
                                                            long_idx<"sve2_umull_idx", Sve2Mul, false>};
constexpr auto& sqdmull_idx_helpers = long_idx<"sve2_sqdmull_idx", Sve2SatDoublingMul, true>;

// The rotation of CADD and SQCADD is not part of the table. It must reach the helper through the
// data argument that the handler is given.
template <TCGHelperName Name, bool Saturate>
inline constexpr ByElementSize<GVecHelper3*> cadd = for_each_lane_type<SLane>([]<class T> {
    return sized<sve2_cadd<T, Saturate>, Name, T>;
});
constexpr auto& cadd_helpers = cadd<"sve2_cadd", false>;
constexpr auto& sqcadd_helpers = cadd<"sve2_sqcadd", true>;

// Handlers.

bool trans_sve_zzzz(DisasContext* s, const Zzzz& a, GVecHelper4* fn, int data) {
    // For instructions with a single helper, chosen before the call. The helper is passed on as it
    // is, without a look at the element size.
    return gen_sve_zzzz_ool(s, fn, a.rd, a.rn, a.rm, a.ra, data);
}

// The element size picks the helper, and a size beyond the table or with an empty slot makes the
// form unallocated before any code is emitted.
bool trans_sve2_zzzz(DisasContext* s, const Zzzz& a, const ByElementSize<GVecHelper4*>& table, int data) {
    return gen_sve_zzzz_ool(s, sve_table_slot(table, a.esz), a.rd, a.rn, a.rm, a.ra, data);
}

bool trans_sve2_zzz(DisasContext* s, const Zzzz& a, const ByElementSize<GVecHelper3*>& table, int data) {
    return gen_sve_zzz_ool(s, sve_table_slot(table, a.esz), a.rd, a.rn, a.rm, data);
}

/// SQRDMLAH and SQRDMLSH of vectors accumulate into Zda through the kernels of vec.h.
bool trans_sve2_zzzz(DisasContext* s, const Zzzz& a, const ByElementSize<GVecHelper3*>& table, int data) {
    // The addend register is not passed: the helper adds to what it finds in the destination. This
    // is right just as long as Zda is both addend and result, that is, for tables built with
    // VecMap's accumulate flag.
    return gen_sve_zzz_ool(s, sve_table_slot(table, a.esz), a.rd, a.rn, a.rm, data);
}

bool trans_clamp(DisasContext* s, const Zzzz& a, int is_unsigned) {
    static constexpr ByElementSize<GVecHelper4*> tables[] = {
        for_each_lane_type<SLane>([]<class T> { return sized<sve_clamp<T>, "sve2_sclamp", T>; }),
        for_each_lane_type<ULane>([]<class T> { return sized<sve_clamp<T>, "sve2_uclamp", T>; }),
    };
    // This check comes first, and false means that it has already emitted a trap. The word is then
    // dealt with, so true is returned and nothing more may be emitted for it.
    if (!sve_streaming_only_check(s)) {
        return true;
    }
    // Zd is also the fourth slot, since the value being clamped is the old Zd, with the minimum in
    // Zn and the maximum in Zm.
    return gen_sve_zzzz_ool(s, tables[is_unsigned][a.esz], a.rd, a.rn, a.rm, a.rd, 0);
}

bool trans_idx_vec(DisasContext* s, const Idx& a, const ByElementSize<GVecHelper3*>& table) {
    // The kernels of vec.h also serve unindexed operations, so a bare index would not be
    // recognised. vec_index_data packs it in the form that they expect.
    return gen_sve_zzz_ool(s, sve_table_slot(table, a.esz), a.rd, a.rn, a.rm, vec_index_data(a.index));
}

// A negative rotation stands for an instruction without one, and the data is then the bare index.
// Otherwise the rotation takes the two low bits: index 1 with rotation 3 gives 7. Rotation 0 still
// shifts the index, so index 1 gives 4 and not 1.
bool trans_idx(DisasContext* s, const Idx& a, const ByElementSize<GVecHelper4*>& table, int rotation = -1) {
    const int data = rotation < 0 ? a.index : a.index << 2 | rotation;
    return gen_sve_zzzz_ool(s, sve_table_slot(table, a.esz), a.rd, a.rn, a.rm, a.ra, data);
}

bool trans_idx_fn(DisasContext* s, const Idx& a, GVecHelper4* fn) {
    return gen_sve_zzzz_ool(s, fn, a.rd, a.rn, a.rm, a.ra, a.index);
}

bool trans_idx_long_acc(DisasContext* s, const IdxLong& a, const ByElementSize<GVecHelper4*>& table) {
    // The data holds the half in bit 0 and the index above it: index 3 of the top form gives 7.
    // Zda is passed a second time as the addend, in the last slot.
    return gen_sve_zzzz_ool(s, sve_table_slot(table, a.esz), a.rd, a.rn, a.rm, a.rd, a.index << 1 | a.top);
}

bool trans_idx_long(DisasContext* s, const IdxLong& a, const ByElementSize<GVecHelper3*>& table) {
    // The data is packed as in trans_idx_long_acc, but there is no addend, so Zd is a pure result.
    return gen_sve_zzz_ool(s, sve_table_slot(table, a.esz), a.rd, a.rn, a.rm, a.index << 1 | a.top);
}

/// Zdn = op(Zdn, Zm) under Pg, or op(Zm, Zdn) for the reversed forms.
bool trans_zpzz(DisasContext* s, const Zpzz& a, const ByElementSize<GVecHelper4*>& table, int reversed = 0) {
    // Exchanging the sources matters where the operation is not commutative. For a shift with 2 in
    // Zdn and 5 in Zm, the plain form shifts 2 by 5 and the reversed one shifts 5 by 2. The result
    // goes to Zdn in both cases.
    return gen_sve_zzzp_ool(s, sve_table_slot(table, a.esz), a.rd, reversed ? a.rm : a.rn, reversed ? a.rn : a.rm, a.pg,
                            0);
}

bool trans_zpz(DisasContext* s, const Zpzz& a, const ByElementSize<GVecHelper3*>& table) {
    return gen_sve_zzp_ool(s, sve_table_slot(table, a.esz), a.rd, a.rn, a.pg, 0);
}

/// SADALP and UADALP: Zda gains the pairs of Zn under Pg.
bool trans_sadalp(DisasContext* s, const Zpzz& a, const ByElementSize<GVecHelper4*>& table) {
    // Zda appears twice: as the destination and as the second source, from which the helper reads
    // the accumulator.
    return gen_sve_zzzp_ool(s, sve_table_slot(table, a.esz), a.rd, a.rn, a.rd, a.pg, 0);
}

bool trans_pmull(DisasContext* s, const Zzzz& a, int top) {
    // Size 0 does not mean bytes here: it encodes the product of doublewords into 128 bits. That
    // form depends on a feature of its own and is tested before the translation state is touched.
    if (a.esz == MO_8) {
        if (!dc_has(s, aa64_sve2_pmull128)) {
            return false;
        }
        // The mark belongs to the 128-bit form alone. The smaller products below are legal in
        // streaming mode and must not be marked.
        sve_mark_nonstreaming(s);
        return gen_sve_zzz_ool(s, sve_helper<sve2_pmull_q, "sve2_pmull_q">, a.rd, a.rn, a.rm, top);
    }
    // By the wide size: bytes into halfwords and words into doublewords. Slot 2 is empty, as there
    // is no product of halfwords into words, and the null is rejected in gen_sve_zzz_ool.
    static constexpr ByElementSize<GVecHelper3*> table = {nullptr, sve_helper<sve2_pmull<uint16_t>, "sve2_pmull_h">,
                                                          nullptr, sve_helper<sve2_pmull<uint64_t>, "sve2_pmull_d">};
    return gen_sve_zzz_ool(s, table[a.esz], a.rd, a.rn, a.rm, top);
}

bool trans_bitperm(DisasContext* s, const Zzzz& a, int which) {
    static constexpr ByElementSize<GVecHelper3*> tables[] = {
        for_each_lane_type<ULane>(
            []<class T> { return sized<vec_helper_3<VecMap<T, Sve2BitExtract>>, "sve2_bext", T>; }),
        for_each_lane_type<ULane>(
            []<class T> { return sized<vec_helper_3<VecMap<T, Sve2BitDeposit>>, "sve2_bdep", T>; }),
        for_each_lane_type<ULane>([]<class T> { return sized<vec_helper_3<VecMap<T, Sve2BitGroup>>, "sve2_bgrp", T>; }),
    };
    // The access check happens inside gen_sve_zzz_ool, so the mark has to be set before that call
    // to have an effect.
    sve_mark_nonstreaming(s);
    return gen_sve_zzz_ool(s, tables[which][a.esz], a.rd, a.rn, a.rm, 0);
}

/// ADCLB, ADCLT, SBCLB and SBCLT: the size bit 22 picks words or doublewords, bit 23 subtraction.
bool trans_adcl(DisasContext* s, const Zzzz& a, int top) {
    // Bit 0 of the size field chooses the element size, so there is a helper for any value of it
    // and no form is rejected here.
    GVecHelper4* const fn =
        a.esz & 1 ? sve_helper<sve2_adcl<uint64_t>, "sve2_adcl_d"> : sve_helper<sve2_adcl<uint32_t>, "sve2_adcl_s">;
    // The data has the half in bit 0 and subtraction in bit 1. Size 2 with top set means words,
    // subtracting, and gives 3. Zda goes in again as the addend.
    return gen_sve_zzzz_ool(s, fn, a.rd, a.rn, a.rm, a.rd, (a.esz >> 1) << 1 | top);
}

bool trans_aba(DisasContext* s, const Zzzz& a, int is_unsigned) {
    // The expanders add the absolute difference to what the destination holds, so Zda needs no
    // slot of its own.
    return gen_sve_gvec_zzz(s, is_unsigned ? gen_gvec_uaba : gen_gvec_saba, a.esz, a.rd, a.rn, a.rm);
}

bool trans_mmla(DisasContext* s, const Zzzz& a, GVecHelper4* fn) {
    // Set ahead of the shape, which makes the access check. The last slot is Zda, the matrix that
    // the products are added to.
    sve_mark_nonstreaming(s);
    return gen_sve_zzzz_ool(s, fn, a.rd, a.rn, a.rm, a.rd, 0);
}

// Shifts by an immediate. The element size is the highest set bit of tsz; the count follows from tsz:imm3.

int tsz_esz(int tsz) { return tsz == 0 ? -1 : 31 - std::countl_zero(unsigned(tsz)); }

/// SSHLLB, SSHLLT, USHLLB and USHLLT, whose size is that of the narrow source.
bool trans_shll(DisasContext* s, const Shift& a, int is_unsigned) {
    const int esz = tsz_esz(a.tsz);
    // A source of 64 bits has no wider element to go to, so an element size above MO_32 is
    // unallocated, as is a tsz of zero.
    if (esz < 0 || esz > int(MO_32)) {
        return false;
    }
    // The count is the field less its smallest value for the size. With tsz = 2 the source is a
    // halfword, and imm = 3 makes the field 19, so the shift is 19 - 16 = 3. The range is 0 to 15.
    const int shift = (a.tsz << 3 | a.imm) - (8 << esz);
    // Rows go by signedness and columns by the narrow size, while the helper types and names use
    // the wide size: column 0 reads bytes and produces halfwords.
    static constexpr GVecHelper2* tables[2][3] = {
        {sve_helper<sve2_shift_left_long<int16_t>, "sve2_sshll_h">,
         sve_helper<sve2_shift_left_long<int32_t>, "sve2_sshll_s">,
         sve_helper<sve2_shift_left_long<int64_t>, "sve2_sshll_d">},
        {sve_helper<sve2_shift_left_long<uint16_t>, "sve2_ushll_h">,
         sve_helper<sve2_shift_left_long<uint32_t>, "sve2_ushll_s">,
         sve_helper<sve2_shift_left_long<uint64_t>, "sve2_ushll_d">},
    };
    // Bit 0 of the data selects the odd or even source elements and the shift lies above it, so a
    // shift of 3 in the top form gives 7.
    return gen_sve_zz_ool(s, tables[is_unsigned][esz], a.rd, a.rn, shift << 1 | a.top);
}

/// SSRA, USRA, SRSRA and URSRA.
bool trans_shift_accumulate(DisasContext* s, const Shift& a, int which) {
    const int esz = tsz_esz(a.tsz);
    if (esz < 0) {
        return false;
    }
    static GVecGen2iFn* const expanders[] = {gen_gvec_ssra, gen_gvec_usra, gen_gvec_srsra, gen_gvec_ursra};
    // Right shifts are encoded backwards, so that a larger field means a smaller count. With tsz =
    // 2 and imm = 3 the field is 19 and the count 32 - 19 = 13. For halfwords it runs from 1 to
    // 16, and zero cannot be encoded.
    return gen_sve_gvec_zzi(s, expanders[which], esz, a.rd, a.rn, (16 << esz) - (a.tsz << 3 | a.imm));
}

/// SRI and SLI.
bool trans_shift_insert(DisasContext* s, const Shift& a, int left) {
    const int esz = tsz_esz(a.tsz);
    if (esz < 0) {
        return false;
    }
    const int value = a.tsz << 3 | a.imm;
    // The same field is read in two ways. For halfwords and a value of 19, SLI shifts left by 19 -
    // 16 = 3 and SRI right by 32 - 19 = 13. SLI can thus shift by 0 and SRI by the full element
    // width, but not the reverse.
    return left ? gen_sve_gvec_zzi(s, gen_gvec_sli, esz, a.rd, a.rn, value - (8 << esz))
                : gen_sve_gvec_zzi(s, gen_gvec_sri, esz, a.rd, a.rn, (16 << esz) - value);
}

/// The narrowing shifts, by the wide source size and the opcode: SQSHRUN, SQRSHRUN, SHRN, RSHRN, SQSHRN, SQRSHRN,
/// UQSHRN and UQRSHRN.
/// The name of a narrowing helper: "b" or "t" for the half that it writes, then the wide element's size.
template <TCGHelperName Name, bool Top, char Size>
struct NarrowName {
    // For the bottom half and halfwords this is "b_h". The closing 0 ends the string.
    static constexpr char suffix[] = {Top ? 't' : 'b', '_', Size, 0};
    static constexpr auto value = sve_helper_name_with<Name>(suffix);
};

// A row is an opcode, in the order listed above, and odd rows round. The source type and the
// narrowing mode together give the saturation: SQSHRUN has a signed source with an unsigned
// result, and UQSHRN is unsigned on both sides. A new row must keep this order, as
// trans_shift_narrow indexes by the opcode.
template <bool Top>
constexpr GVecHelper2* shift_narrow_table[8][3] = {
    {sve_helper<sve2_shift_narrow<int16_t, SveNarrow::UNSIGNED, false, Top>,
                NarrowName<"sve2_sqshrun", Top, 'h'>::value>,
     sve_helper<sve2_shift_narrow<int32_t, SveNarrow::UNSIGNED, false, Top>,
                NarrowName<"sve2_sqshrun", Top, 's'>::value>,
     sve_helper<sve2_shift_narrow<int64_t, SveNarrow::UNSIGNED, false, Top>,
                NarrowName<"sve2_sqshrun", Top, 'd'>::value>},
    {sve_helper<sve2_shift_narrow<int16_t, SveNarrow::UNSIGNED, true, Top>,
                NarrowName<"sve2_sqrshrun", Top, 'h'>::value>,
     sve_helper<sve2_shift_narrow<int32_t, SveNarrow::UNSIGNED, true, Top>,
                NarrowName<"sve2_sqrshrun", Top, 's'>::value>,
     sve_helper<sve2_shift_narrow<int64_t, SveNarrow::UNSIGNED, true, Top>,
                NarrowName<"sve2_sqrshrun", Top, 'd'>::value>},
    {sve_helper<sve2_shift_narrow<uint16_t, SveNarrow::TRUNCATE, false, Top>, NarrowName<"sve2_shrn", Top, 'h'>::value>,
     sve_helper<sve2_shift_narrow<uint32_t, SveNarrow::TRUNCATE, false, Top>, NarrowName<"sve2_shrn", Top, 's'>::value>,
     sve_helper<sve2_shift_narrow<uint64_t, SveNarrow::TRUNCATE, false, Top>,
                NarrowName<"sve2_shrn", Top, 'd'>::value>},
    {sve_helper<sve2_shift_narrow<uint16_t, SveNarrow::TRUNCATE, true, Top>, NarrowName<"sve2_rshrn", Top, 'h'>::value>,
     sve_helper<sve2_shift_narrow<uint32_t, SveNarrow::TRUNCATE, true, Top>, NarrowName<"sve2_rshrn", Top, 's'>::value>,
     sve_helper<sve2_shift_narrow<uint64_t, SveNarrow::TRUNCATE, true, Top>,
                NarrowName<"sve2_rshrn", Top, 'd'>::value>},
    {sve_helper<sve2_shift_narrow<int16_t, SveNarrow::SIGNED, false, Top>, NarrowName<"sve2_sqshrn", Top, 'h'>::value>,
     sve_helper<sve2_shift_narrow<int32_t, SveNarrow::SIGNED, false, Top>, NarrowName<"sve2_sqshrn", Top, 's'>::value>,
     sve_helper<sve2_shift_narrow<int64_t, SveNarrow::SIGNED, false, Top>, NarrowName<"sve2_sqshrn", Top, 'd'>::value>},
    {sve_helper<sve2_shift_narrow<int16_t, SveNarrow::SIGNED, true, Top>, NarrowName<"sve2_sqrshrn", Top, 'h'>::value>,
     sve_helper<sve2_shift_narrow<int32_t, SveNarrow::SIGNED, true, Top>, NarrowName<"sve2_sqrshrn", Top, 's'>::value>,
     sve_helper<sve2_shift_narrow<int64_t, SveNarrow::SIGNED, true, Top>, NarrowName<"sve2_sqrshrn", Top, 'd'>::value>},
    {sve_helper<sve2_shift_narrow<uint16_t, SveNarrow::UNSIGNED, false, Top>,
                NarrowName<"sve2_uqshrn", Top, 'h'>::value>,
     sve_helper<sve2_shift_narrow<uint32_t, SveNarrow::UNSIGNED, false, Top>,
                NarrowName<"sve2_uqshrn", Top, 's'>::value>,
     sve_helper<sve2_shift_narrow<uint64_t, SveNarrow::UNSIGNED, false, Top>,
                NarrowName<"sve2_uqshrn", Top, 'd'>::value>},
    {sve_helper<sve2_shift_narrow<uint16_t, SveNarrow::UNSIGNED, true, Top>,
                NarrowName<"sve2_uqrshrn", Top, 'h'>::value>,
     sve_helper<sve2_shift_narrow<uint32_t, SveNarrow::UNSIGNED, true, Top>,
                NarrowName<"sve2_uqrshrn", Top, 's'>::value>,
     sve_helper<sve2_shift_narrow<uint64_t, SveNarrow::UNSIGNED, true, Top>,
                NarrowName<"sve2_uqrshrn", Top, 'd'>::value>},
};

bool trans_shift_narrow(DisasContext* s, const Shift& a, int op) {
    const int esz = tsz_esz(a.tsz);
    if (esz < 0) {
        return false;
    }
    // tsz gives the narrow size here, and the count goes backwards as for other right shifts: tsz
    // = 1 and imm = 0 shift halfwords right by 8 into bytes, and imm = 7 by 1.
    const int shift = (16 << esz) - (a.tsz << 3 | a.imm);
    // This holds by construction: the highest set bit of tsz puts the field between 8 << esz and
    // (16 << esz) - 1, as long as imm has three bits.
    assert(shift > 0 && shift <= (8 << esz));
    // The half is a template argument and not part of the data, so the two halves have separate
    // tables and the data is just the shift.
    GVecHelper2* const fn = a.top ? shift_narrow_table<true>[op][esz] : shift_narrow_table<false>[op][esz];
    return gen_sve_zz_ool(s, fn, a.rd, a.rn, shift);
}

/// SQXTN, UQXTN and SQXTUN, whose shift field must be zero.
bool trans_extract_narrow(DisasContext* s, const Shift& a, int op) {
    const int esz = tsz_esz(a.tsz);
    // The field must equal the smallest value for its size, which means one bit set in tsz and a
    // zero imm. tsz = 2 with imm = 0 gives 16 and passes, while tsz = 3 gives 24 and is
    // unallocated.
    if (esz < 0 || (a.tsz << 3 | a.imm) != (8 << esz)) {
        return false;
    }
    // Indexed by half, operation and narrow size. In the third row the source is signed and the
    // bounds are unsigned, so a negative element saturates to 0.
    static constexpr GVecHelper2* tables[2][3][3] = {
        {{sve_helper<sve2_extract_narrow<int16_t, SveNarrow::SIGNED, false>, "sve2_sqxtnb_h">,
          sve_helper<sve2_extract_narrow<int32_t, SveNarrow::SIGNED, false>, "sve2_sqxtnb_s">,
          sve_helper<sve2_extract_narrow<int64_t, SveNarrow::SIGNED, false>, "sve2_sqxtnb_d">},
         {sve_helper<sve2_extract_narrow<uint16_t, SveNarrow::UNSIGNED, false>, "sve2_uqxtnb_h">,
          sve_helper<sve2_extract_narrow<uint32_t, SveNarrow::UNSIGNED, false>, "sve2_uqxtnb_s">,
          sve_helper<sve2_extract_narrow<uint64_t, SveNarrow::UNSIGNED, false>, "sve2_uqxtnb_d">},
         {sve_helper<sve2_extract_narrow<int16_t, SveNarrow::UNSIGNED, false>, "sve2_sqxtunb_h">,
          sve_helper<sve2_extract_narrow<int32_t, SveNarrow::UNSIGNED, false>, "sve2_sqxtunb_s">,
          sve_helper<sve2_extract_narrow<int64_t, SveNarrow::UNSIGNED, false>, "sve2_sqxtunb_d">}},
        {{sve_helper<sve2_extract_narrow<int16_t, SveNarrow::SIGNED, true>, "sve2_sqxtnt_h">,
          sve_helper<sve2_extract_narrow<int32_t, SveNarrow::SIGNED, true>, "sve2_sqxtnt_s">,
          sve_helper<sve2_extract_narrow<int64_t, SveNarrow::SIGNED, true>, "sve2_sqxtnt_d">},
         {sve_helper<sve2_extract_narrow<uint16_t, SveNarrow::UNSIGNED, true>, "sve2_uqxtnt_h">,
          sve_helper<sve2_extract_narrow<uint32_t, SveNarrow::UNSIGNED, true>, "sve2_uqxtnt_s">,
          sve_helper<sve2_extract_narrow<uint64_t, SveNarrow::UNSIGNED, true>, "sve2_uqxtnt_d">},
         {sve_helper<sve2_extract_narrow<int16_t, SveNarrow::UNSIGNED, true>, "sve2_sqxtunt_h">,
          sve_helper<sve2_extract_narrow<int32_t, SveNarrow::UNSIGNED, true>, "sve2_sqxtunt_s">,
          sve_helper<sve2_extract_narrow<int64_t, SveNarrow::UNSIGNED, true>, "sve2_sqxtunt_d">}},
    };
    return gen_sve_zz_ool(s, tables[a.top][op][esz], a.rd, a.rn, 0);
}

/// ADDHN, RADDHN, SUBHN and RSUBHN, whose size field is that of the narrow result.
template <bool Subtract, bool Round, bool Top>
inline constexpr TCGHelperName high_narrow_name = tcg_helper_name_of<14>(
    {Subtract ? (Round ? "sve2_rsubhn" : "sve2_subhn") : (Round ? "sve2_raddhn" : "sve2_addhn")});
// The slots go by the wide source elements: slot 1 takes halfwords and leaves bytes. Slot 0 is
// empty, since a byte has no narrower half to keep.
template <bool Subtract, bool Round, bool Top>
constexpr ByElementSize<GVecHelper3*> high_narrow = {
    nullptr,
    sve_helper<sve2_high_narrow<uint16_t, Subtract, Round, Top>,
               NarrowName<high_narrow_name<Subtract, Round, Top>, Top, 'h'>::value>,
    sve_helper<sve2_high_narrow<uint32_t, Subtract, Round, Top>,
               NarrowName<high_narrow_name<Subtract, Round, Top>, Top, 's'>::value>,
    sve_helper<sve2_high_narrow<uint64_t, Subtract, Round, Top>,
               NarrowName<high_narrow_name<Subtract, Round, Top>, Top, 'd'>::value>};

bool trans_high_narrow(DisasContext* s, const Zzzz& a) {
    // In a.op bit 0 rounds and bit 1 subtracts, so 3 is RSUBHN. The entries are pointers to whole
    // tables, which are then indexed by the element size.
    static constexpr const ByElementSize<GVecHelper3*>* tables[2][4] = {
        {&high_narrow<false, false, false>, &high_narrow<false, true, false>, &high_narrow<true, false, false>,
         &high_narrow<true, true, false>},
        {&high_narrow<false, false, true>, &high_narrow<false, true, true>, &high_narrow<true, false, true>,
         &high_narrow<true, true, true>},
    };
    // An a.esz of 0 finds the empty slot, and the shape then returns false.
    return gen_sve_zzz_ool(s, (*tables[a.top][a.op])[a.esz], a.rd, a.rn, a.rm, 0);
}

// Character matches and histograms, which streaming mode does not have.

using MatchHelper = void(TCGv_i32, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);

/// MATCH and NMATCH, of bytes and halfwords, which set the flags of a predicate test of the result.
bool trans_match(DisasContext* s, const Match& a) {
    static constexpr MatchHelper* tables[2][2] = {
        {sve_helper<sve2_match<uint8_t, false>, "sve2_match_ppzz_b">,
         sve_helper<sve2_match<uint16_t, false>, "sve2_match_ppzz_h">},
        {sve_helper<sve2_match<uint8_t, true>, "sve2_nmatch_ppzz_b">,
         sve_helper<sve2_match<uint16_t, true>, "sve2_nmatch_ppzz_h">},
    };
    // The tables have two columns, so larger sizes must be turned away before they are used as an
    // index. It also comes before the mark, which an unallocated word should not leave behind.
    if (a.esz > int(MO_16)) {
        return false;
    }
    sve_mark_nonstreaming(s);
    if (sve_access_check(s)) {
        const TCGv_i32 flags = tcg_temp_new_i32();
        // The helper writes the predicate and also returns a flags word. The shared shapes have no
        // place for a returned value, so the call is made directly.
        tables[a.neg][a.esz](flags, sve_slot_ptr(pred_full_reg_offset(a.pd)), sve_slot_ptr(vec_full_reg_offset(a.rn)),
                             sve_slot_ptr(vec_full_reg_offset(a.rm)), sve_slot_ptr(pred_full_reg_offset(a.pg)),
                             sve_simd_desc(s, 0));
        // Inside the access check: when that fails, neither Pd nor the flags may change.
        gen_sve_pred_flags(flags);
    }
    return true;
}

bool trans_histseg(DisasContext* s, const Zzzz& a) {
    sve_mark_nonstreaming(s);
    // Neither a predicate nor a data value is needed, and there is one helper, so the element size
    // is not consulted.
    return gen_sve_zzz_ool(s, gvec_helper<sve2_histseg>, a.rd, a.rn, a.rm, 0);
}

bool trans_histcnt(DisasContext* s, const Zpzz& a) {
    static constexpr ByElementSize<GVecHelper4*> table = {nullptr, nullptr,
                                                          sve_helper<sve2_histcnt<uint32_t>, "sve2_histcnt_s">,
                                                          sve_helper<sve2_histcnt<uint64_t>, "sve2_histcnt_d">};
    // The shape below would reject a null helper as well, but by then the instruction would be
    // marked as non-streaming. Testing first leaves the state untouched for an unallocated size.
    if (sve_table_slot(table, a.esz) == nullptr) {
        return false;
    }
    sve_mark_nonstreaming(s);
    return gen_sve_zzzp_ool(s, table[a.esz], a.rd, a.rn, a.rm, a.pg, 0);
}

// Cryptography, a segment at a time. None of it is allowed in streaming mode.

bool trans_aese(DisasContext* s, const Crypto& a, int decrypt) {
    sve_mark_nonstreaming(s);
    // Zdn holds the state and is updated in place, and Zm supplies the round key. The one helper
    // does both AESE and AESD, told apart by the data.
    return gen_sve_zz_ool(s, sve_helper<sve_each_segment2<helper_crypto_aese>, "sve2_aese">, a.rd, a.rm, decrypt);
}

bool trans_aesmc(DisasContext* s, const Crypto& a, int inverse) {
    sve_mark_nonstreaming(s);
    // MixColumns has a single operand, so Zdn is passed as both source and destination. The data
    // selects the inverse transformation.
    return gen_sve_zz_ool(s, sve_helper<sve_each_segment2<helper_crypto_aesmc>, "sve2_aesmc">, a.rd, a.rd, inverse);
}

bool trans_sm4e(DisasContext* s, const Crypto& a) {
    sve_mark_nonstreaming(s);
    // As with AESE, Zdn is the state and is both read and written, with the round keys in Zm.
    return gen_sve_zz_ool(s, sve_helper<sve_each_segment2<helper_crypto_sm4e>, "sve2_sm4e">, a.rd, a.rm, 0);
}

bool trans_sm4ekey(DisasContext* s, const Crypto& a) {
    sve_mark_nonstreaming(s);
    // The key schedule has separate sources, so unlike SM4E it takes three slots and Zd is just
    // the result.
    return gen_sve_zzz_ool(s, sve_helper<sve_each_segment3<helper_crypto_sm4ekey>, "sve2_sm4ekey">, a.rd, a.rn, a.rm,
                           0);
}

bool trans_rax1(DisasContext* s, const Crypto& a) {
    sve_mark_nonstreaming(s);
    return gen_sve_zzz_ool(s, sve_helper<sve_each_segment3<helper_crypto_rax1>, "sve2_rax1">, a.rd, a.rn, a.rm, 0);
}

}  // namespace

#include "arm/translate/a64/sve2.decode.inc"

}  // namespace zova
