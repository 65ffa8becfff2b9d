// SVE predicate operations: logic, tests, initialisation, the first-fault register, counts and WHILE.

#include <bit>

#include "arm/translate/a64/sve.h"

namespace zova {
namespace {

#include "arm/translate/a64/sve_pred.records.inc"

template <TCGHelperName Name, class Op>
inline constexpr GVecHelper4* pred_logic = sve_helper<sve_pred_logic<Op>, Name>;

/// Where the governing predicate of a flag-setting operation is read from for the test of its result: a copy, when
/// the operation overwrites it.
uint32_t governing_for_test(const DisasContext* s, int pd, int pg, bool set_flags) {
    if (!set_flags || pd != pg) {
        return pred_full_reg_offset(pg);
    }
    const uint32_t size = pred_gvec_reg_size(s);
    tcg_gen_gvec_mov(MO_64, pred_scratch_offset(), pred_full_reg_offset(pg), size, size);
    return pred_scratch_offset();
}

/// d = op(n, m, g), word by word. The flag-setting forms then test d under g as it was before the write.
bool trans_pred_logic(DisasContext* s, const Logic& a, GVecHelper4* fn) {
    if (!sve_access_check(s)) {
        return true;
    }
    const uint32_t size = pred_gvec_reg_size(s);
    const uint32_t g_offset = governing_for_test(s, a.pd, a.pg, a.s);
    tcg_gen_gvec_4_helper(pred_full_reg_offset(a.pd), pred_full_reg_offset(a.pn), pred_full_reg_offset(a.pm), g_offset,
                          size, size, 0, fn);
    if (a.s) {
        gen_sve_pred_test(pred_full_reg_offset(a.pd), g_offset, size / 8);
    }
    return true;
}

bool trans_ptest(DisasContext* s, const Test& a) {
    if (sve_access_check(s)) {
        gen_sve_pred_test_regs(s, a.pn, a.pg);
    }
    return true;
}

/// PTRUE and PTRUES.
bool trans_ptrue(DisasContext* s, const Set& a) {
    if (sve_access_check(s)) {
        gen_sve_pred_set(s, a.pd, a.esz, sve_pred_count_for_pattern(s->vl, a.pat, a.esz), a.s);
    }
    return true;
}

bool trans_pfalse(DisasContext* s, const Set& a) {
    if (sve_access_check(s)) {
        gen_sve_pred_set(s, a.pd, 0, 0, false);
    }
    return true;
}

bool ffr_access_check(DisasContext* s) {
    sve_mark_nonstreaming(s);
    return sve_access_check(s);
}

/// RDFFR and RDFFRS with a governing predicate: Pd = FFR AND Pg.
bool trans_rdffr_z(DisasContext* s, const Ffr& a) {
    if (!ffr_access_check(s)) {
        return true;
    }
    const uint32_t size = pred_gvec_reg_size(s);
    const uint32_t g_offset = governing_for_test(s, a.pd, a.pg, a.s);
    tcg_gen_gvec_and(MO_64, pred_full_reg_offset(a.pd), pred_full_reg_offset(FFR_REG), g_offset, size, size);
    if (a.s) {
        gen_sve_pred_test(pred_full_reg_offset(a.pd), g_offset, size / 8);
    }
    return true;
}

bool trans_rdffr(DisasContext* s, const Ffr& a) {
    if (ffr_access_check(s)) {
        const uint32_t size = pred_gvec_reg_size(s);
        tcg_gen_gvec_mov(MO_64, pred_full_reg_offset(a.pd), pred_full_reg_offset(FFR_REG), size, size);
    }
    return true;
}

bool trans_wrffr(DisasContext* s, const Ffr& a) {
    if (ffr_access_check(s)) {
        const uint32_t size = pred_gvec_reg_size(s);
        tcg_gen_gvec_mov(MO_64, pred_full_reg_offset(FFR_REG), pred_full_reg_offset(a.pn), size, size);
    }
    return true;
}

bool trans_setffr(DisasContext* s, const Ffr&) {
    if (ffr_access_check(s)) {
        gen_sve_pred_set(s, FFR_REG, 0, s->vl, false);
    }
    return true;
}

// WHILE.

/// The predicate of a WHILE whose vector is at most 64 bytes, so that the predicate is one word: the first `count`
/// elements (`up`), or the last, of 2^esz bytes each. The flags of its test under all elements are left as the
/// count's form, worked out only where something reads them. `count` is at most the number of elements.
void gen_while_word(DisasContext* s, TCGv_i64 count, unsigned esz, bool up, int pd) {
    const unsigned bits = s->vl;  // one for each byte of the vector
    const unsigned elements = s->vl >> esz;
    const uint64_t all = pred_elem_mask[esz] & (bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1);
    // Below all elements the bit count is under the word's width, and a shift of it is defined.
    const TCGv_i64 word = tcg_temp_new_i64(), shift = tcg_temp_new_i64();
    if (up) {
        tcg_gen_shli_i64(shift, count, esz);
        tcg_gen_shl_i64(word, tcg_constant_i64(1), shift);
        tcg_gen_subi_i64(word, word, 1);
        tcg_gen_andi_i64(word, word, int64_t(all));
        tcg_gen_movcond_i64(TCG_COND_EQ, word, count, tcg_constant_i64(elements), tcg_constant_i64(int64_t(all)), word);
    } else {
        tcg_gen_rsubi_i64(shift, elements, count);
        tcg_gen_shli_i64(shift, shift, esz);
        tcg_gen_shl_i64(word, tcg_constant_i64(-1), shift);
        tcg_gen_andi_i64(word, word, int64_t(all));
        tcg_gen_movcond_i64(TCG_COND_EQ, word, count, tcg_constant_i64(0), tcg_constant_i64(0), word);
    }
    tcg_temp_free(shift);
    tcg_gen_st_i64(word, cpu_env, pred_full_reg_offset(pd));
    for (unsigned i = 1; i < SVE_PRED_MAX_WORDS; i++) {
        tcg_gen_st_i64(tcg_constant_i64(0), cpu_env, pred_full_reg_offset(pd) + 8 * i);
    }
    tcg_temp_free(word);
    s->while_predicates |= 1 << pd;
    a64_set_nzcv_count(s, up ? NZCV_LEADING : NZCV_TRAILING, count, elements);
}

/// The lt forms count up from Rn while it stays below (or, inclusive, not above) Rm; the others count down from Rn
/// while it stays above Rm, and fill the predicate from the top.
bool trans_while(DisasContext* s, const While& a) {
    if (!sve_access_check(s)) {
        return true;
    }
    const TCGv_i64 op0 = tcg_temp_new_i64(), op1 = tcg_temp_new_i64();
    tcg_gen_mov_i64(op0, a64_reg_or_zero(a.rn));
    tcg_gen_mov_i64(op1, a64_reg_or_zero(a.rm));
    if (!a.sf) {
        (a.u ? tcg_gen_ext32u_i64 : tcg_gen_ext32s_i64)(op0, op0);
        (a.u ? tcg_gen_ext32u_i64 : tcg_gen_ext32s_i64)(op1, op1);
    }
    const bool inclusive = a.eq == a.lt;
    const bool up = a.lt;
    const unsigned elements = s->vl >> a.esz;

    // The distance, in elements, before the condition fails.
    const TCGv_i64 t = tcg_temp_new_i64();
    (up ? tcg_gen_sub_i64(t, op1, op0) : tcg_gen_sub_i64(t, op0, op1));
    if (inclusive) {
        // Counting up to the largest value (or down to the smallest) never stops.
        int64_t limit;
        if (up) {
            limit = a.sf ? (a.u ? -1 : INT64_MAX) : (a.u ? int64_t{UINT32_MAX} : INT32_MAX);
        } else {
            limit = a.sf ? (a.u ? 0 : INT64_MIN) : (a.u ? 0 : INT32_MIN);
        }
        tcg_gen_addi_i64(t, t, 1);
        tcg_gen_movcond_i64(TCG_COND_EQ, t, op1, tcg_constant_i64(limit), tcg_constant_i64(elements), t);
    }
    tcg_gen_umin_i64(t, t, tcg_constant_i64(elements));
    TCGCond cond;
    if (up) {
        cond = a.u ? (inclusive ? TCG_COND_LEU : TCG_COND_LTU) : (inclusive ? TCG_COND_LE : TCG_COND_LT);
    } else {
        cond = a.u ? (inclusive ? TCG_COND_GEU : TCG_COND_GTU) : (inclusive ? TCG_COND_GE : TCG_COND_GT);
    }
    // Counting up from zero without a sign, the first test fails only where the distance is already 0 (WHILELO),
    // or never (WHILELS): the predicate of a copy's first bytes.
    if (!(up && a.u && a.rn == 31)) {
        tcg_gen_movcond_i64(cond, t, op0, op1, t, tcg_constant_i64(0));
    }
    if (pred_full_reg_size(s) <= 8) {
        gen_while_word(s, t, a.esz, up, a.pd);
        return true;
    }

    const TCGv_i32 bytes = tcg_temp_new_i32(), flags = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(bytes, t);
    tcg_gen_shli_i32(bytes, bytes, a.esz);
    (up ? gen_helper_sve_whilel : gen_helper_sve_whileg)(flags, sve_slot_ptr(pred_full_reg_offset(a.pd)), bytes,
                                                         sve_pred_desc(s, a.esz));
    gen_sve_pred_flags(flags);
    return true;
}

/// WHILEWR and WHILERW: the elements that the two addresses are apart, all of them when the accesses cannot
/// conflict, and also when the distance is less than one element, so that a loop always advances.
bool trans_while_conflict(DisasContext* s, const While& a) {
    if (!sve_access_check(s)) {
        return true;
    }
    const TCGv_i64 op0 = a64_reg_or_zero(a.rn), op1 = a64_reg_or_zero(a.rm);
    const TCGv_i64 diff = tcg_temp_new_i64(), other = tcg_temp_new_i64();
    const TCGv_i64 limit = tcg_constant_i64(s->vl);
    tcg_gen_sub_i64(diff, op1, op0);
    if (a.rw) {
        tcg_gen_sub_i64(other, op0, op1);
        tcg_gen_movcond_i64(TCG_COND_LTU, diff, op0, op1, diff, other);
    }
    tcg_gen_andi_i64(diff, diff, -(int64_t{1} << a.esz));
    if (a.rw) {
        tcg_gen_movcond_i64(TCG_COND_EQ, diff, op0, op1, limit, diff);
    } else {
        tcg_gen_movcond_i64(TCG_COND_GEU, diff, op0, op1, limit, diff);
    }
    tcg_gen_movcond_i64(TCG_COND_EQ, diff, diff, tcg_constant_i64(0), limit, diff);
    tcg_gen_umin_i64(diff, diff, limit);

    const TCGv_i32 bytes = tcg_temp_new_i32(), flags = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(bytes, diff);
    gen_helper_sve_whilel(flags, sve_slot_ptr(pred_full_reg_offset(a.pd)), bytes, sve_pred_desc(s, a.esz));
    gen_sve_pred_flags(flags);
    return true;
}

// Predicate counts.

/// The number of active elements of Pn under Pg.
void gen_sve_cntp(const DisasContext* s, TCGv_i64 dest, unsigned esz, int pn, int pg) {
    const unsigned size = pred_full_reg_size(s);
    if (size > 8) {
        gen_helper_sve_cntp(dest, sve_slot_ptr(pred_full_reg_offset(pn)), sve_slot_ptr(pred_full_reg_offset(pg)),
                            sve_pred_desc(s, esz));
        return;
    }
    tcg_gen_ld_i64(dest, cpu_env, pred_full_reg_offset(pn));
    if (pn != pg) {
        const TCGv_i64 g = tcg_temp_new_i64();
        tcg_gen_ld_i64(g, cpu_env, pred_full_reg_offset(pg));
        tcg_gen_and_i64(dest, dest, g);
    }
    tcg_gen_andi_i64(dest, dest, int64_t(pred_elem_mask[esz] & bit_mask(0, size * 8)));
    tcg_gen_ctpop_i64(dest, dest);
}

bool trans_cntp(DisasContext* s, const Cntp& a) {
    if (sve_access_check(s)) {
        gen_sve_cntp(s, a64_reg_or_zero(a.rd), a.esz, a.pn, a.pg);
    }
    return true;
}

bool trans_incp(DisasContext* s, const Cntp& a) {
    if (sve_access_check(s)) {
        const TCGv_i64 reg = a64_reg_or_zero(a.rd), count = tcg_temp_new_i64();
        gen_sve_cntp(s, count, a.esz, a.pn, a.pg);
        (a.d ? tcg_gen_sub_i64 : tcg_gen_add_i64)(reg, reg, count);
    }
    return true;
}

bool trans_incp_vector(DisasContext* s, const Cntp& a) {
    if (sve_access_check(s)) {
        const TCGv_i64 count = tcg_temp_new_i64();
        gen_sve_cntp(s, count, a.esz, a.pn, a.pg);
        if (a.d) {
            tcg_gen_neg_i64(count, count);
        }
        tcg_gen_gvec_adds(a.esz, vec_full_reg_offset(a.rd), vec_full_reg_offset(a.rd), count, s->vl, s->vl);
    }
    return true;
}

bool trans_sat_incp(DisasContext* s, const Cntp& a) {
    if (sve_access_check(s)) {
        const TCGv_i64 reg = a64_reg_or_zero(a.rd), count = tcg_temp_new_i64();
        gen_sve_cntp(s, count, a.esz, a.pn, a.pg);
        (a.sf ? gen_sve_sat_addsub_64 : gen_sve_sat_addsub_32)(reg, count, a.u, a.d);
    }
    return true;
}

bool trans_sat_incp_vector(DisasContext* s, const Cntp& a) {
    if (sve_access_check(s)) {
        const TCGv_i64 count = tcg_temp_new_i64();
        gen_sve_cntp(s, count, a.esz, a.pn, a.pg);
        do_sat_addsub_vec(s, a.esz, a.rd, a.rd, count, a.u, a.d);
    }
    return true;
}

// PFIRST, PNEXT and the breaks.

using PredFlagsHelper2 = void(TCGv_i32, TCGv_ptr, TCGv_ptr, TCGv_i32);

bool gen_pred_iterate(DisasContext* s, const Logic& a, PredFlagsHelper2* fn, unsigned esz) {
    if (sve_access_check(s)) {
        const TCGv_i32 flags = tcg_temp_new_i32();
        fn(flags, sve_slot_ptr(pred_full_reg_offset(a.pd)), sve_slot_ptr(pred_full_reg_offset(a.pg)),
           sve_pred_desc(s, esz));
        gen_sve_pred_flags(flags);
    }
    return true;
}

bool trans_pfirst(DisasContext* s, const Logic& a) { return gen_pred_iterate(s, a, gen_helper_sve_pfirst, 0); }
bool trans_pnext(DisasContext* s, const Logic& a) { return gen_pred_iterate(s, a, gen_helper_sve_pnext, a.esz); }

TCGv_ptr pred_ptr(int reg) { return sve_slot_ptr(pred_full_reg_offset(reg)); }

using BreakHelper = void(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);
using BreakFlagsHelper = void(TCGv_i32, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);

/// BRKA and BRKB, zeroing and merging, by [b][m]; the flag-setting forms only zero.
inline constexpr BreakHelper* break_helpers[2][2] = {
    {sve_helper<sve_brk<false, false>, "sve_brka_z">, sve_helper<sve_brk<false, true>, "sve_brka_m">},
    {sve_helper<sve_brk<true, false>, "sve_brkb_z">, sve_helper<sve_brk<true, true>, "sve_brkb_m">},
};
inline constexpr BreakFlagsHelper* break_flags_helpers[2] = {sve_helper<sve_brks<false, false>, "sve_brkas_z">,
                                                             sve_helper<sve_brks<true, false>, "sve_brkbs_z">};

bool trans_brk(DisasContext* s, const Brk& a) {
    if (sve_access_check(s)) {
        const TCGv_i32 desc = sve_pred_desc(s, 0);
        if (a.s) {
            const TCGv_i32 flags = tcg_temp_new_i32();
            break_flags_helpers[a.b](flags, pred_ptr(a.pd), pred_ptr(a.pn), pred_ptr(a.pg), desc);
            gen_sve_pred_flags(flags);
        } else {
            break_helpers[a.b][a.m](pred_ptr(a.pd), pred_ptr(a.pn), pred_ptr(a.pg), desc);
        }
    }
    return true;
}

bool trans_brkn(DisasContext* s, const Brk& a) {
    if (sve_access_check(s)) {
        const TCGv_i32 desc = sve_pred_desc(s, 0);
        if (a.s) {
            const TCGv_i32 flags = tcg_temp_new_i32();
            gen_helper_sve_brkns(flags, pred_ptr(a.pd), pred_ptr(a.pn), pred_ptr(a.pg), desc);
            gen_sve_pred_flags(flags);
        } else {
            gen_helper_sve_brkn(pred_ptr(a.pd), pred_ptr(a.pn), pred_ptr(a.pg), desc);
        }
    }
    return true;
}

using PairBreakHelper = void(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);
using PairBreakFlagsHelper = void(TCGv_i32, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);

inline constexpr PairBreakHelper* pair_break_helpers[2] = {sve_helper<sve_brkp<false>, "sve_brkpa">,
                                                           sve_helper<sve_brkp<true>, "sve_brkpb">};
inline constexpr PairBreakFlagsHelper* pair_break_flags_helpers[2] = {sve_helper<sve_brkps<false>, "sve_brkpas">,
                                                                      sve_helper<sve_brkps<true>, "sve_brkpbs">};

bool trans_brkp(DisasContext* s, const Brk& a) {
    if (sve_access_check(s)) {
        const TCGv_i32 desc = sve_pred_desc(s, 0);
        if (a.s) {
            const TCGv_i32 flags = tcg_temp_new_i32();
            pair_break_flags_helpers[a.b](flags, pred_ptr(a.pd), pred_ptr(a.pn), pred_ptr(a.pm), pred_ptr(a.pg), desc);
            gen_sve_pred_flags(flags);
        } else {
            pair_break_helpers[a.b](pred_ptr(a.pd), pred_ptr(a.pn), pred_ptr(a.pm), pred_ptr(a.pg), desc);
        }
    }
    return true;
}

/// CTERMEQ and CTERMNE: N is the comparison, and V is set when it fails and C is clear.
bool trans_cterm(DisasContext* s, const Cterm& a) {
    if (!sve_access_check(s)) {
        return true;
    }
    const TCGv_i64 n = a64_read_reg(a.rn, a.sf), m = a64_read_reg(a.rm, a.sf);
    const TCGv_i64 cmp = tcg_temp_new_i64();
    tcg_gen_setcond_i64(a.ne ? TCG_COND_NE : TCG_COND_EQ, cmp, n, m);
    a64_settle_nzcv(s);
    tcg_gen_extrl_i64_i32(cpu_NF, cmp);
    // V = !N && !C.
    tcg_gen_xori_i32(cpu_VF, cpu_NF, 1);
    tcg_gen_andc_i32(cpu_VF, cpu_VF, cpu_CF);
    tcg_gen_neg_i32(cpu_NF, cpu_NF);
    tcg_gen_neg_i32(cpu_VF, cpu_VF);
    return true;
}

/// The element size is the lowest set bit of tszh:tszl; the bits above it, with i1, are the index.
bool trans_psel(DisasContext* s, const Psel& a) {
    const unsigned tsz = a.tszh << 3 | a.tszl;
    const unsigned esz = std::countr_zero(tsz);
    const unsigned imm = (a.i1 << 4 | tsz) >> (esz + 1);
    if (!sve_streaming_only_check(s) || !sve_access_check(s)) {
        return true;
    }
    const unsigned count = s->vl >> esz;
    const TCGv_i32 element = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(element, cpu_X[12 + a.rv]);
    tcg_gen_addi_i32(element, element, int32_t(imm));
    if (std::has_single_bit(count)) {
        tcg_gen_andi_i32(element, element, int32_t(count - 1));
    } else {
        tcg_gen_remu_i32(element, element, tcg_constant_i32(int32_t(count)));
    }
    // The predicate bit of the element, as a mask of all ones or zero.
    const TCGv_i64 bit = tcg_temp_new_i64(), byte = tcg_temp_new_i64();
    tcg_gen_extu_i32_i64(bit, element);
    tcg_gen_shli_i64(bit, bit, esz);
    tcg_gen_shri_i64(byte, bit, 3);
    const TCGv_ptr at = sve_slot_ptr(pred_full_reg_offset(a.pm));
    tcg_gen_add_ptr(at, at, as_ptr(byte));
    const TCGv_i64 mask = tcg_temp_new_i64();
    tcg_gen_ld8u_i64(mask, at, 0);
    tcg_gen_andi_i64(bit, bit, 7);
    tcg_gen_shr_i64(mask, mask, bit);
    tcg_gen_andi_i64(mask, mask, 1);
    tcg_gen_neg_i64(mask, mask);
    const uint32_t size = pred_gvec_reg_size(s);
    tcg_gen_gvec_ands(MO_64, pred_full_reg_offset(a.pd), pred_full_reg_offset(a.pn), mask, size, size);
    return true;
}

}  // namespace

#include "arm/translate/a64/sve_pred.decode.inc"

}  // namespace zova
