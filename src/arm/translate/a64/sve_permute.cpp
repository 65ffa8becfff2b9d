// SVE permutes: duplicates, insertions, reversals, table lookups, unpacks, interleaves, extractions, the predicate
// permutes, and the element selections under a governing predicate.

#include <bit>

#include "arm/helpers/sve_permute.h"
#include "arm/translate/a64/sve.h"

namespace zova {
namespace {

#include "arm/translate/a64/sve_permute.records.inc"

/// ZIP, UZP and TRN of elements, and of quadwords for the forms of SVE2.
template <SvePermute Kind, size_t Size>
constexpr auto permute_name() {
    // The quadword names are spelled out whole. The other sizes add a suffix to a base name,
    // picked by the log2 of the size: Size 4 gives countr_zero(4) = 2.
    if constexpr (Size == 16) {
        return Kind == SvePermute::Zip   ? TCGHelperName("sve2_zip_q")
               : Kind == SvePermute::Uzp ? TCGHelperName("sve2_uzp_q")
                                         : TCGHelperName("sve2_trn_q");
    } else {
        constexpr auto base = Kind == SvePermute::Zip   ? TCGHelperName("sve_zip")
                              : Kind == SvePermute::Uzp ? TCGHelperName("sve_uzp")
                                                        : TCGHelperName("sve_trn");
        return sve_sized_name<base, std::countr_zero(Size)>();
    }
}

// Duplicates and insertions.

bool trans_dup_scalar(DisasContext* s, const Dup& a) {
    if (sve_access_check(s)) {
        // Register 31 is the stack pointer here, while trans_insr reads it as zero.
        tcg_gen_gvec_dup_i64(a.esz, vec_full_reg_offset(a.rd), s->vl, s->vl, a64_reg_or_sp(a.rn));
    }
    return true;
}

/// DUP (indexed): the lowest set bit of tsz gives the element size; the bits above it and imm, the index.
bool trans_dup_index(DisasContext* s, const Dup& a) {
    // tsz must not be zero, since countr_zero would give 32 and the shift below would be too wide.
    // For example, tsz = 0b00110 with imm = 1 gives esz = 1 and index = (32 | 6) >> 2 = 9,
    // halfword 9.
    const unsigned esz = std::countr_zero(unsigned(a.tsz));
    const unsigned index = (a.imm << 5 | a.tsz) >> (esz + 1);
    if (!sve_access_check(s)) {
        return true;
    }
    // An index past the end of the vector is valid and gives zero. Halfword 9 starts at byte 18,
    // so it reads as zero when vl is 16 and as a real element when vl is 32.
    if ((index << esz) >= unsigned(s->vl)) {
        gen_sve_dup_imm(s, MO_64, a.rd, 0);
    } else if (esz == 4) {
        tcg_gen_gvec_dup_mem(MO_128, vec_full_reg_offset(a.rd), vec_full_reg_offset(a.rn) + index * 16, s->vl, s->vl);
    } else {
        tcg_gen_gvec_dup_mem(esz, vec_full_reg_offset(a.rd), vec_reg_offset(a.rn, index, MemOp(esz)), s->vl, s->vl);
    }
    return true;
}

// One helper for each lane width, looked up by esz. The function and the suffix of its name both
// come from T, so they stay in step. The other ByElementSize tables here work the same way.
inline constexpr ByElementSize<GVecHelper2i*> insr_helpers =
    for_each_lane_type<ULane>([]<class T> { return sve_helper<sve_insr<T>, sve_sized_name<"sve_insr", esz_of<T>>()>; });

bool trans_insr(DisasContext* s, const Dup& a, bool from_vector) {
    if (sve_access_check(s)) {
        const TCGv_i64 value = from_vector ? read_fp_reg(a.rn, MO_64) : a64_reg_or_zero(a.rn);
        // Rd is both destination and source, because the elements that remain are the old ones of
        // Rd moved up by one place.
        tcg_gen_gvec_2i_helper(vec_full_reg_offset(a.rd), vec_full_reg_offset(a.rd), value, s->vl, s->vl, 0,
                               insr_helpers[a.esz]);
    }
    return true;
}

// Permutes of vectors.

inline constexpr ByElementSize<GVecHelper2*> rev_helpers =
    for_each_lane_type<ULane>([]<class T> { return sve_helper<sve_rev<T>, sve_sized_name<"sve_rev", esz_of<T>>()>; });
inline constexpr ByElementSize<GVecHelper3*> tbl_helpers =
    for_each_lane_type<ULane>([]<class T> { return sve_helper<sve_tbl<T>, sve_sized_name<"sve_tbl", esz_of<T>>()>; });

bool trans_rev_z(DisasContext* s, const Perm& a) { return gen_sve_zz_ool(s, rev_helpers[a.esz], a.rd, a.rn, 0); }

bool trans_tbl(DisasContext* s, const Perm& a) { return gen_sve_zzz_ool(s, tbl_helpers[a.esz], a.rd, a.rn, a.rm, 0); }

inline constexpr ByElementSize<GVecHelper4*> tbl2_helpers =
    for_each_lane_type<ULane>([]<class T> { return sve_helper<sve2_tbl<T>, sve_sized_name<"sve2_tbl", esz_of<T>>()>; });
inline constexpr ByElementSize<GVecHelper3*> tbx_helpers =
    for_each_lane_type<ULane>([]<class T> { return sve_helper<sve2_tbx<T>, sve_sized_name<"sve2_tbx", esz_of<T>>()>; });

/// The table is Zn and the register after it.
bool trans_tbl2(DisasContext* s, const Perm& a) {
    // Register numbers wrap, so a table that starts at Z31 continues in Z0.
    return gen_sve_zzzz_ool(s, tbl2_helpers[a.esz], a.rd, a.rn, (a.rn + 1) % 32, a.rm, 0);
}

// Where an index is out of range TBX keeps the old element, so the helper depends on what Zd held
// before, although Zd is passed only as the destination.
bool trans_tbx(DisasContext* s, const Perm& a) { return gen_sve_zzz_ool(s, tbx_helpers[a.esz], a.rd, a.rn, a.rm, 0); }

// T is the wide result type and N the narrow source type. The signedness of T alone picks the
// name, so N has to match it.
template <class T, class N>
inline constexpr GVecHelper2* unpk = sve_helper<
    sve_unpk<T, N>,
    sve_sized_name<std::is_signed_v<T> ? TCGHelperName("sve_sunpk") : TCGHelperName("sve_uunpk"), esz_of<T>>()>;

bool trans_unpk(DisasContext* s, const Perm& a) {
    // Indexed by [u][esz], where esz is the size of the result. Entry 0 is null because a byte
    // result has no narrower source.
    constexpr GVecHelper2* helpers[2][4] = {
        {nullptr, unpk<int16_t, int8_t>, unpk<int32_t, int16_t>, unpk<int64_t, int32_t>},
        {nullptr, unpk<uint16_t, uint8_t>, unpk<uint32_t, uint16_t>, unpk<uint64_t, uint32_t>},
    };
    // The helper's data operand is h, which picks the low or the high half of Zn as the source.
    return gen_sve_zz_ool(s, helpers[a.u][a.esz], a.rd, a.rn, a.h);
}

// The order Zip, Uzp, Trn is relied on by the callers, which index with op / 2.
template <size_t Size>
inline constexpr GVecHelper3* permute_helpers[3] = {
    sve_helper<sve_permute<Size, SvePermute::Zip>, permute_name<SvePermute::Zip, Size>()>,
    sve_helper<sve_permute<Size, SvePermute::Uzp>, permute_name<SvePermute::Uzp, Size>()>,
    sve_helper<sve_permute<Size, SvePermute::Trn>, permute_name<SvePermute::Trn, Size>()>,
};

bool trans_permute(DisasContext* s, const Perm& a) {
    // The upper bits of op pick the operation and the lowest bit its first or second form. For
    // example, op = 3 gives entry 1 with data 1, which is UZP2.
    constexpr GVecHelper3* const* helpers[4] = {permute_helpers<1>, permute_helpers<2>, permute_helpers<4>,
                                                permute_helpers<8>};
    return gen_sve_zzz_ool(s, helpers[a.esz][a.op / 2], a.rd, a.rn, a.rm, a.op & 1);
}

/// The quadword forms have no pair of elements to work on at the smallest vector length.
bool trans_permute_q(DisasContext* s, const Perm& a) {
    // The mark comes before the access check, so that the check can take it into account.
    sve_mark_nonstreaming(s);
    if (!sve_access_check(s)) {
        return true;
    }
    // This test follows the access check, so a failed access check takes precedence over the
    // undefined instruction.
    if (s->vl < 32) {
        gen_undefined_insn(s);
        return true;
    }
    // TRN is encoded as op 6 and 7 here, where op / 2 would be 3 and run past the three entries.
    // It is mapped to entry 2, and op & 1 still picks the form.
    tcg_gen_gvec_3_helper(vec_full_reg_offset(a.rd), vec_full_reg_offset(a.rn), vec_full_reg_offset(a.rm), s->vl, s->vl,
                          a.op & 1, permute_helpers<16>[a.op >= 6 ? 2 : a.op / 2]);
    return true;
}

bool trans_ext(DisasContext* s, const Perm& a) {
    // EXT counts its position in bytes, so one helper serves and the immediate goes to it as data.
    return gen_sve_zzz_ool(s, sve_helper<sve_ext, "sve_ext">, a.rd, a.rn, a.rm, a.imm);
}

// Predicate permutes.

using PredHelper3 = void(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);
using PredHelper2 = void(TCGv_ptr, TCGv_ptr, TCGv_i32);

// Unlike the vector forms, one helper covers all element sizes, and the size reaches it through
// the descriptor.
template <SvePermute Kind>
inline constexpr PredHelper3* permute_p =
    sve_helper<sve_permute_p<Kind>, Kind == SvePermute::Zip   ? TCGHelperName("sve_zip_p")
                                    : Kind == SvePermute::Uzp ? TCGHelperName("sve_uzp_p")
                                                              : TCGHelperName("sve_trn_p")>;

bool trans_permute_p(DisasContext* s, const PPerm& a) {
    constexpr PredHelper3* helpers[3] = {permute_p<SvePermute::Zip>, permute_p<SvePermute::Uzp>,
                                         permute_p<SvePermute::Trn>};
    if (sve_access_check(s)) {
        helpers[a.op / 2](sve_slot_ptr(pred_full_reg_offset(a.pd)), sve_slot_ptr(pred_full_reg_offset(a.pn)),
                          sve_slot_ptr(pred_full_reg_offset(a.pm)), sve_pred_desc(s, a.esz, a.op & 1));
    }
    return true;
}

bool trans_rev_p(DisasContext* s, const PPerm& a) {
    if (sve_access_check(s)) {
        sve_helper<sve_rev_p, "sve_rev_p">(sve_slot_ptr(pred_full_reg_offset(a.pd)),
                                           sve_slot_ptr(pred_full_reg_offset(a.pn)), sve_pred_desc(s, a.esz));
    }
    return true;
}

bool trans_punpk(DisasContext* s, const PPerm& a) {
    if (sve_access_check(s)) {
        // The element size is fixed at 0 because the operation always widens byte predicate
        // elements to halfword ones; h picks the half.
        sve_helper<sve_punpk_p, "sve_punpk_p">(sve_slot_ptr(pred_full_reg_offset(a.pd)),
                                               sve_slot_ptr(pred_full_reg_offset(a.pn)), sve_pred_desc(s, 0, a.h));
    }
    return true;
}

// Selections.

bool trans_compact(DisasContext* s, const Sel& a) {
    sve_mark_nonstreaming(s);
    // COMPACT has helpers only for words and doublewords, so the entries for esz 0 and 1 are null.
    constexpr GVecHelper3* helpers[4] = {nullptr, nullptr, sve_helper<sve_compact<uint32_t>, "sve_compact_s">,
                                         sve_helper<sve_compact<uint64_t>, "sve_compact_d">};
    return gen_sve_zzp_ool(s, helpers[a.esz], a.rd, a.rn, a.pg, 0);
}

/// The element index of the last active element, or -1.
TCGv_i32 gen_last_active(const DisasContext* s, int pg, unsigned esz) {
    const TCGv_i32 last = tcg_temp_new_i32();
    gen_helper_sve_last_active_element(last, sve_slot_ptr(pred_full_reg_offset(pg)), sve_pred_desc(s, esz));
    return last;
}

/// Element `index` (a temporary, below the element count) of Zn, zero-extended.
TCGv_i64 gen_load_element(int rn, TCGv_i32 index, unsigned esz) {
    const TCGv_i64 offset = tcg_temp_new_i64();
    // The zero extension needs an index that is not negative: a raw -1 from gen_last_active would
    // become 4294967295. Callers pass the result of gen_last_index. Element 3 of words (esz = 2)
    // is at byte offset 12.
    tcg_gen_extu_i32_i64(offset, index);
    tcg_gen_shli_i64(offset, offset, esz);
    const TCGv_ptr at = sve_slot_ptr(vec_full_reg_offset(rn));
    tcg_gen_add_ptr(at, at, as_ptr(offset));
    const TCGv_i64 value = tcg_temp_new_i64();
    TCGGen64::ld_by_memop(value, at, 0, MemOp(esz));
    return value;
}

/// LASTA (`after`) and LASTB: the index of the element after, or of, the last active one, wrapping round; with no
/// active element LASTB takes the last element and LASTA the first.
TCGv_i32 gen_last_index(const DisasContext* s, int pg, unsigned esz, bool after) {
    const TCGv_i32 index = gen_last_active(s, pg, esz);
    const int count = s->vl >> esz;
    if (after) {
        // Adding one turns the -1 of an empty predicate into 0, the first element, with no case of
        // its own. With vl = 16 and esz = 2 there are 4 elements, and a last index of 3 becomes 4
        // and wraps to 0.
        tcg_gen_addi_i32(index, index, 1);
        tcg_gen_movcond_i32(TCG_COND_GE, index, index, tcg_constant_i32(count), tcg_constant_i32(0), index);
    } else {
        // Only the -1 of an empty predicate is negative. With 4 elements it becomes 3.
        tcg_gen_movcond_i32(TCG_COND_LT, index, index, tcg_constant_i32(0), tcg_constant_i32(count - 1), index);
    }
    return index;
}

bool trans_last(DisasContext* s, const Sel& a, bool to_vector) {
    if (sve_access_check(s)) {
        // The b field set means LASTB, hence the negation for `after`.
        const TCGv_i64 value = gen_load_element(a.rn, gen_last_index(s, a.pg, a.esz, !a.b), a.esz);
        if (to_vector) {
            write_fp_dreg(s, a.rd, value);
        } else {
            tcg_gen_mov_i64(a64_reg_or_zero(a.rd), value);
        }
    }
    return true;
}

/// CLASTA and CLASTB: as LASTA and LASTB when an element is active; with none the destination keeps its value
/// (zero-extended from the element for the scalar forms).
bool trans_clast_scalar(DisasContext* s, const Sel& a, bool to_vector) {
    if (!sve_access_check(s)) {
        return true;
    }
    // gen_last_index replaces the -1 with a usable index, so the raw result is kept apart to tell
    // below whether an element was active.
    const TCGv_i32 last = gen_last_active(s, a.pg, a.esz);
    // The load is done even with no active element. It stays inside Zn because the index has been
    // wrapped, and the value is then dropped.
    const TCGv_i64 value = gen_load_element(a.rn, gen_last_index(s, a.pg, a.esz, !a.b), a.esz);
    const TCGv_i64 old = to_vector ? read_fp_reg(a.rd, MO_64) : a64_read_reg(a.rd, true);
    // The loaded element is zero-extended, so the old value is cut to the same width: for bytes,
    // 0x1234 becomes 0x34.
    tcg_gen_ext_by_memop_i64(old, old, MemOp(a.esz));
    const TCGv_i64 last64 = tcg_temp_new_i64();
    // The extension must be signed. A zero-extended -1 would be positive in 64 bits and the test
    // below would never pick the old value.
    tcg_gen_ext_i32_i64(last64, last);
    tcg_gen_movcond_i64(TCG_COND_LT, value, last64, tcg_constant_i64(0), old, value);
    if (to_vector) {
        write_fp_dreg(s, a.rd, value);
    } else {
        tcg_gen_mov_i64(a64_reg_or_zero(a.rd), value);
    }
    return true;
}

bool trans_clast_vector(DisasContext* s, const Sel& a) {
    if (!sve_access_check(s)) {
        return true;
    }
    const TCGv_i32 last = gen_last_active(s, a.pg, a.esz);
    TCGLabel* none = gen_new_label();
    // With no active element the whole of Zd must stay as it is, so the write is jumped over and
    // not selected as in the scalar form.
    tcg_gen_brcondi_i32(TCG_COND_LT, last, 0, none);
    const TCGv_i64 value = gen_load_element(a.rn, gen_last_index(s, a.pg, a.esz, !a.b), a.esz);
    tcg_gen_gvec_dup_i64(a.esz, vec_full_reg_offset(a.rd), s->vl, s->vl, value);
    gen_set_label(none);
    return true;
}

/// CPY of a scalar under a merging predicate.
bool trans_cpy_scalar(DisasContext* s, const Sel& a, bool from_vector) {
    if (sve_access_check(s)) {
        const TCGv_i64 value = from_vector ? read_fp_reg(a.rn, MO_64) : a64_reg_or_sp(a.rn);
        // Rd is passed twice, as the destination and as the source of the inactive elements.
        gen_sve_cpy_merge(s, a.esz, a.rd, a.rd, a.pg, value);
    }
    return true;
}

template <TCGHelperName Name, class Op>
inline constexpr ByElementSize<GVecHelper3*> zpz = for_each_lane_type<ULane>([]<class T> {
    return sve_helper<sve_zpz<T, Op>, sve_sized_name<Name, esz_of<T>>()>;
});

bool trans_rev_elements(DisasContext* s, const Sel& a) {
    // The table, picked by op, sets the unit that is reversed, and esz sets the element it is
    // reversed within. For example, op = 1 with esz = 3 reverses the four halfwords of each
    // doubleword.
    constexpr const ByElementSize<GVecHelper3*>* tables[4] = {
        &zpz<"sve_revb", SveReverseUnits<uint8_t>>, &zpz<"sve_revh", SveReverseUnits<uint16_t>>,
        &zpz<"sve_revw", SveReverseUnits<uint32_t>>, &zpz<"sve_rbit", VecRbit>};
    return gen_sve_zzp_ool(s, (*tables[a.op])[a.esz], a.rd, a.rn, a.pg, 0);
}

/// SPLICE of Zdn and Zm, or of Zn and the register after it (`constructive`).
bool trans_splice(DisasContext* s, const Sel& a, bool constructive) {
    if (sve_access_check(s)) {
        // In the destructive form the rn field holds Zm, and Zdn is the first source.
        const int first = constructive ? a.rn : a.rd, second = constructive ? (a.rn + 1) % 32 : a.rn;
        // The predicate travels as the fourth vector operand, and esz as the data of a helper
        // shared by all sizes.
        tcg_gen_gvec_4_helper(vec_full_reg_offset(a.rd), vec_full_reg_offset(first), vec_full_reg_offset(second),
                              pred_full_reg_offset(a.pg), s->vl, s->vl, a.esz, sve_helper<sve_splice, "sve_splice">);
    }
    return true;
}

bool trans_revd(DisasContext* s, const Sel& a) {
    if (!sve_streaming_only_check(s)) {
        return true;
    }
    // REVD swaps the two doublewords of each quadword, so esz plays no part in choosing the
    // helper.
    return gen_sve_zzp_ool(s, sve_helper<sme_revd, "sme_revd_q">, a.rd, a.rn, a.pg, 0);
}

bool trans_sel(DisasContext* s, const Sel& a) {
    // SEL takes its inactive elements from Zm, not from the old value of Zd.
    return gen_sve_zzzp_ool(s, sve_sel_helpers[a.esz], a.rd, a.rn, a.rm, a.pg, 0);
}

}  // namespace

#include "arm/translate/a64/sve_permute.decode.inc"

}  // namespace zova
