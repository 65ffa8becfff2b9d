// SVE predicate operations: logic, tests, initialisation, the first-fault register, counts and WHILE.

#include "arm/translate/a64/sve.h"

namespace zova {
namespace {

#include "arm/translate/a64/sve_pred.records.inc"

template <class Op>
inline constexpr GVecHelper4* pred_logic = gvec_helper<sve_pred_logic<Op>>;

/// d = op(n, m, g), word by word. The flag-setting forms then test d under g as it was before the write.
bool trans_pred_logic(DisasContext* s, const Logic& a, GVecHelper4* fn) {
    if (!sve_access_check(s)) {
        return true;
    }
    const uint32_t size = pred_gvec_reg_size(s);
    uint32_t g_offset = pred_full_reg_offset(a.pg);
    if (a.s && a.pd == a.pg) {
        tcg_gen_gvec_mov(MO_64, pred_scratch_offset(), g_offset, size, size);
        g_offset = pred_scratch_offset();
    }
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
    uint32_t g_offset = pred_full_reg_offset(a.pg);
    if (a.s && a.pd == a.pg) {
        tcg_gen_gvec_mov(MO_64, pred_scratch_offset(), g_offset, size, size);
        g_offset = pred_scratch_offset();
    }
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

}  // namespace

#include "arm/translate/a64/sve_pred.decode.inc"

}  // namespace zova
