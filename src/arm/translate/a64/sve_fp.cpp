// SVE and SVE2 floating point: arithmetic, multiply-adds, complex arithmetic, compares, reductions, rounding and
// conversions, the BFloat16 and widening forms and the matrix multiplies.
//
// Nearly every instruction is one call of a helper of arm/helpers/sve_fp.h (or of vec.h, for the unpredicated and
// indexed forms, which work segment by segment) with a pointer to a float status: the half-precision FPCR status
// for arithmetic on halves and for conversions between halves and integers, the FPCR status otherwise.

#include "arm/helpers/sve_fp.h"

#include <bit>
#include <optional>

#include "arm/translate/a64/simd.h"
#include "arm/translate/a64/sve.h"

namespace zova {
namespace {

#include "arm/translate/a64/sve_fp.records.inc"

// The helpers that the decoder names one by one: conversions, which pick their container by the larger size.

template <class C, class Op, TCGHelperName Name>
inline constexpr GVecHelper3Ptr* zpz = sve_helper<sve_fp_zpz<C, Op>, Name>;

constexpr GVecHelper3Ptr* sve_fcvt_sh = zpz<uint32_t, SveConvert<float32, float16>, "sve_fcvt_sh">;
constexpr GVecHelper3Ptr* sve_fcvt_hs = zpz<uint32_t, SveConvert<float16, float32>, "sve_fcvt_hs">;
constexpr GVecHelper3Ptr* sve_fcvt_dh = zpz<uint64_t, SveConvert<float64, float16>, "sve_fcvt_dh">;
constexpr GVecHelper3Ptr* sve_fcvt_hd = zpz<uint64_t, SveConvert<float16, float64>, "sve_fcvt_hd">;
constexpr GVecHelper3Ptr* sve_fcvt_ds = zpz<uint64_t, SveConvert<float64, float32>, "sve_fcvt_ds">;
constexpr GVecHelper3Ptr* sve_fcvt_sd = zpz<uint64_t, SveConvert<float32, float64>, "sve_fcvt_sd">;
constexpr GVecHelper3Ptr* sve_bfcvt = zpz<uint32_t, SveConvert<float32, bfloat16>, "sve_bfcvt">;
constexpr GVecHelper3Ptr* sve_bfcvtnt = zpz<uint32_t, SveConvertTop<float32, bfloat16>, "sve_bfcvtnt">;
constexpr GVecHelper3Ptr* sve2_fcvtnt_sh = zpz<uint32_t, SveConvertTop<float32, float16>, "sve2_fcvtnt_sh">;
constexpr GVecHelper3Ptr* sve2_fcvtnt_ds = zpz<uint64_t, SveConvertTop<float64, float32>, "sve2_fcvtnt_ds">;
constexpr GVecHelper3Ptr* sve2_fcvtlt_hs = zpz<uint32_t, SveConvertFromTop<float16, float32>, "sve2_fcvtlt_hs">;
constexpr GVecHelper3Ptr* sve2_fcvtlt_sd = zpz<uint64_t, SveConvertFromTop<float32, float64>, "sve2_fcvtlt_sd">;

// From integers: the first letter is the integer's size, the second the result's.
constexpr GVecHelper3Ptr* sve_scvt_hh = zpz<uint16_t, SveFromInt<int16_t, float16>, "sve_scvt_hh">;
constexpr GVecHelper3Ptr* sve_scvt_sh = zpz<uint32_t, SveFromInt<int32_t, float16>, "sve_scvt_sh">;
constexpr GVecHelper3Ptr* sve_scvt_dh = zpz<uint64_t, SveFromInt<int64_t, float16>, "sve_scvt_dh">;
constexpr GVecHelper3Ptr* sve_scvt_ss = zpz<uint32_t, SveFromInt<int32_t, float32>, "sve_scvt_ss">;
constexpr GVecHelper3Ptr* sve_scvt_sd = zpz<uint64_t, SveFromInt<int32_t, float64>, "sve_scvt_sd">;
constexpr GVecHelper3Ptr* sve_scvt_ds = zpz<uint64_t, SveFromInt<int64_t, float32>, "sve_scvt_ds">;
constexpr GVecHelper3Ptr* sve_scvt_dd = zpz<uint64_t, SveFromInt<int64_t, float64>, "sve_scvt_dd">;
constexpr GVecHelper3Ptr* sve_ucvt_hh = zpz<uint16_t, SveFromInt<uint16_t, float16>, "sve_ucvt_hh">;
constexpr GVecHelper3Ptr* sve_ucvt_sh = zpz<uint32_t, SveFromInt<uint32_t, float16>, "sve_ucvt_sh">;
constexpr GVecHelper3Ptr* sve_ucvt_dh = zpz<uint64_t, SveFromInt<uint64_t, float16>, "sve_ucvt_dh">;
constexpr GVecHelper3Ptr* sve_ucvt_ss = zpz<uint32_t, SveFromInt<uint32_t, float32>, "sve_ucvt_ss">;
constexpr GVecHelper3Ptr* sve_ucvt_sd = zpz<uint64_t, SveFromInt<uint32_t, float64>, "sve_ucvt_sd">;
constexpr GVecHelper3Ptr* sve_ucvt_ds = zpz<uint64_t, SveFromInt<uint64_t, float32>, "sve_ucvt_ds">;
constexpr GVecHelper3Ptr* sve_ucvt_dd = zpz<uint64_t, SveFromInt<uint64_t, float64>, "sve_ucvt_dd">;

// To integers, rounding toward zero: the first letter is the source's size, the second the integer's.
constexpr GVecHelper3Ptr* sve_fcvtzs_hh = zpz<uint16_t, SveToInt<float16, int16_t>, "sve_fcvtzs_hh">;
constexpr GVecHelper3Ptr* sve_fcvtzs_hs = zpz<uint32_t, SveToInt<float16, int32_t>, "sve_fcvtzs_hs">;
constexpr GVecHelper3Ptr* sve_fcvtzs_hd = zpz<uint64_t, SveToInt<float16, int64_t>, "sve_fcvtzs_hd">;
constexpr GVecHelper3Ptr* sve_fcvtzs_ss = zpz<uint32_t, SveToInt<float32, int32_t>, "sve_fcvtzs_ss">;
constexpr GVecHelper3Ptr* sve_fcvtzs_ds = zpz<uint64_t, SveToInt<float64, int32_t>, "sve_fcvtzs_ds">;
constexpr GVecHelper3Ptr* sve_fcvtzs_sd = zpz<uint64_t, SveToInt<float32, int64_t>, "sve_fcvtzs_sd">;
constexpr GVecHelper3Ptr* sve_fcvtzs_dd = zpz<uint64_t, SveToInt<float64, int64_t>, "sve_fcvtzs_dd">;
constexpr GVecHelper3Ptr* sve_fcvtzu_hh = zpz<uint16_t, SveToInt<float16, uint16_t>, "sve_fcvtzu_hh">;
constexpr GVecHelper3Ptr* sve_fcvtzu_hs = zpz<uint32_t, SveToInt<float16, uint32_t>, "sve_fcvtzu_hs">;
constexpr GVecHelper3Ptr* sve_fcvtzu_hd = zpz<uint64_t, SveToInt<float16, uint64_t>, "sve_fcvtzu_hd">;
constexpr GVecHelper3Ptr* sve_fcvtzu_ss = zpz<uint32_t, SveToInt<float32, uint32_t>, "sve_fcvtzu_ss">;
constexpr GVecHelper3Ptr* sve_fcvtzu_ds = zpz<uint64_t, SveToInt<float64, uint32_t>, "sve_fcvtzu_ds">;
constexpr GVecHelper3Ptr* sve_fcvtzu_sd = zpz<uint64_t, SveToInt<float32, uint64_t>, "sve_fcvtzu_sd">;
constexpr GVecHelper3Ptr* sve_fcvtzu_dd = zpz<uint64_t, SveToInt<float64, uint64_t>, "sve_fcvtzu_dd">;

constexpr GVecHelper4Ptr* sve_fmmla_s = sve_helper<sve_fmmla<float32>, "fmmla_s">;
constexpr GVecHelper4Ptr* sve_fmmla_d = sve_helper<sve_fmmla<float64>, "fmmla_d">;

/// The status by element size: the half-precision one for halves.
ARMFPStatusFlavour status_for(int esz) { return esz == MO_16 ? FP_STATUS_FPCR_HALF : FP_STATUS_FPCR; }

/// A status pointer, with the rounding mode of `mode` installed until gen_restore() unless the mode is the status's
/// own.
struct RoundingStatus {
    TCGv_ptr status;
    TCGv_i32 saved{};
    RoundingStatus(ARMFPStatusFlavour flavour, std::optional<FloatRoundMode> mode) : status(fpstatus_ptr(flavour)) {
        if (mode) {
            saved = gen_set_rmode(*mode, status);
        }
    }
    void gen_restore() const {
        if (saved.index) {
            gen_restore_rmode(saved, status);
        }
    }
};

// Predicated and destructive arithmetic.

/// FADD and the other predicated operations, and the SVE2 pairwise ones: Zd = op(Zn, Zm) under Pg, or op(Zm, Zn)
/// when `reversed`.
bool gen_sve_zpzz_fp(DisasContext* s, GVecHelper4Ptr* fn, int esz, int rd, int rn, int rm, int pg) {
    if (fn == nullptr) {
        return false;
    }
    if (sve_access_check(s)) {
        gen_sve_zzzp_fpst(s, fn, rd, rn, rm, pg, esz, 0);
    }
    return true;
}

bool trans_zpzz_fp(DisasContext* s, const Zpzz& a, const ByElementSize<GVecHelper4Ptr*>& table, bool reversed = false) {
    return gen_sve_zpzz_fp(s, sve_table_slot(table, a.esz), a.esz, a.rd, reversed ? a.rm : a.rn, reversed ? a.rn : a.rm,
                           a.pg);
}

bool trans_fcadd(DisasContext* s, const Rot& a) {
    GVecHelper4Ptr* const fn = sve_table_slot(sve_fcadd_helpers, a.esz);
    if (fn == nullptr) {
        return false;
    }
    if (sve_access_check(s)) {
        gen_sve_zzzp_fpst(s, fn, a.rd, a.rd, a.rm, a.pg, a.esz, a.rot);
    }
    return true;
}

/// Zd = op(Zn, Zm, Za) under Pg, in the fused multiply-adds and FCMLA.
bool gen_sve_zzzzp_fpst(DisasContext* s, GVecHelper5Ptr* fn, int esz, int rd, int rn, int rm, int ra, int pg,
                        int32_t data) {
    if (fn == nullptr) {
        return false;
    }
    if (sve_access_check(s)) {
        tcg_gen_gvec_5_ptr_helper(vec_full_reg_offset(rd), vec_full_reg_offset(rn), vec_full_reg_offset(rm),
                                  vec_full_reg_offset(ra), pred_full_reg_offset(pg), fpstatus_ptr(status_for(esz)),
                                  s->vl, s->vl, data, fn);
    }
    return true;
}

bool trans_fcmla_zpzzz(DisasContext* s, const Rot& a) {
    return gen_sve_zzzzp_fpst(s, sve_table_slot(sve_fcmla_helpers, a.esz), a.esz, a.rd, a.rn, a.rm, a.rd, a.pg, a.rot);
}

/// FMLA, FMLS, FNMLA and FNMLS, and in the other operand order FMAD, FMSB, FNMAD and FNMSB.
bool gen_sve_fp_mla(DisasContext* s, const Mla& a, const ByElementSize<GVecHelper5Ptr*>& table) {
    return gen_sve_zzzzp_fpst(s, sve_table_slot(table, a.esz), a.esz, a.rd, a.rn, a.rm, a.ra, a.pg, 0);
}

bool trans_FMLA_zpzzz(DisasContext* s, const Mla& a) {
    return gen_sve_fp_mla(s, a, sve_fp_muladd_helpers<false, false>);
}
bool trans_FMLS_zpzzz(DisasContext* s, const Mla& a) {
    return gen_sve_fp_mla(s, a, sve_fp_muladd_helpers<true, false>);
}
bool trans_FNMLA_zpzzz(DisasContext* s, const Mla& a) {
    return gen_sve_fp_mla(s, a, sve_fp_muladd_helpers<true, true>);
}
bool trans_FNMLS_zpzzz(DisasContext* s, const Mla& a) {
    return gen_sve_fp_mla(s, a, sve_fp_muladd_helpers<false, true>);
}

/// The immediates of the arithmetic forms, by operation, element size and i1.
enum FpImmKind { FP_IMM_ADD, FP_IMM_MUL, FP_IMM_MINMAX };

constexpr uint64_t fp_immediates[3][4][2] = {
    {{~0ull, ~0ull}, {0x3800, 0x3c00}, {0x3f000000, 0x3f800000}, {0x3fe0000000000000, 0x3ff0000000000000}},
    {{~0ull, ~0ull}, {0x3800, 0x4000}, {0x3f000000, 0x40000000}, {0x3fe0000000000000, 0x4000000000000000}},
    {{~0ull, ~0ull}, {0x0000, 0x3c00}, {0x00000000, 0x3f800000}, {0x0000000000000000, 0x3ff0000000000000}},
};

using ZpzsHelper = void(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i64, TCGv_ptr, TCGv_i32);

/// Zdn = op(Zdn, imm) under Pg.
bool gen_sve_fp_imm(DisasContext* s, const Imm& a, const ByElementSize<ZpzsHelper*>& table, FpImmKind kind) {
    ZpzsHelper* const fn = sve_table_slot(table, a.esz);
    if (fn == nullptr) {
        return false;
    }
    if (sve_access_check(s)) {
        fn(sve_slot_ptr(vec_full_reg_offset(a.rd)), sve_slot_ptr(vec_full_reg_offset(a.rd)),
           sve_slot_ptr(pred_full_reg_offset(a.pg)), tcg_constant_i64(int64_t(fp_immediates[kind][a.esz][a.i1])),
           fpstatus_ptr(status_for(a.esz)), sve_simd_desc(s, 0));
    }
    return true;
}

bool trans_ftmad(DisasContext* s, const Ftmad& a) {
    GVecHelper3Ptr* const fn = sve_table_slot(sve_ftmad_helpers, a.esz);
    if (fn == nullptr) {
        return false;
    }
    sve_mark_nonstreaming(s);
    if (sve_access_check(s)) {
        tcg_gen_gvec_3_ptr_helper(vec_full_reg_offset(a.rd), vec_full_reg_offset(a.rd), vec_full_reg_offset(a.rm),
                                  fpstatus_ptr(status_for(a.esz)), s->vl, s->vl, a.imm, fn);
    }
    return true;
}

// Unpredicated arithmetic, through the segment-wise kernels that AdvSIMD also uses.

bool gen_sve_zzz_fpst(DisasContext* s, GVecHelper3Ptr* fn, int esz, int rd, int rn, int rm, int32_t data) {
    if (fn == nullptr) {
        return false;
    }
    if (sve_access_check(s)) {
        tcg_gen_gvec_3_ptr_helper(vec_full_reg_offset(rd), vec_full_reg_offset(rn), vec_full_reg_offset(rm),
                                  fpstatus_ptr(status_for(esz)), s->vl, s->vl, data, fn);
    }
    return true;
}

bool trans_fp_zzz(DisasContext* s, const Zzzz& a, const ByElementSize<GVecHelper3Ptr*>& table) {
    return gen_sve_zzz_fpst(s, sve_table_slot(table, a.esz), a.esz, a.rd, a.rn, a.rm, 0);
}

bool trans_ftsmul(DisasContext* s, const Zzzz& a) {
    sve_mark_nonstreaming(s);
    return trans_fp_zzz(s, a, fp_map3<FpTrigSMul>);
}

bool gen_sve_zz_fpst(DisasContext* s, const Zpz& a, const ByElementSize<GVecHelper2Ptr*>& table) {
    GVecHelper2Ptr* const fn = sve_table_slot(table, a.esz);
    if (fn == nullptr) {
        return false;
    }
    if (sve_access_check(s)) {
        tcg_gen_gvec_2_ptr_helper(vec_full_reg_offset(a.rd), vec_full_reg_offset(a.rn), fpstatus_ptr(status_for(a.esz)),
                                  s->vl, s->vl, 0, fn);
    }
    return true;
}

/// FMLA and FMLS by element: Zda += (-)Zn * the indexed element of each segment of Zm.
bool trans_FMLA_zzxz(DisasContext* s, const Idx& a) {
    return gen_sve_zzz_fpst(s, fp_map3<FpMulAdd<false>, true>[a.esz], a.esz, a.rd, a.rn, a.rm, vec_index_data(a.index));
}

bool trans_FMLS_zzxz(DisasContext* s, const Idx& a) {
    return gen_sve_zzz_fpst(s, fp_map3<FpMulAdd<true>, true>[a.esz], a.esz, a.rd, a.rn, a.rm, vec_index_data(a.index));
}

bool trans_FMUL_zzx(DisasContext* s, const Idx& a) {
    return gen_sve_zzz_fpst(s, fp_map3<FpMul>[a.esz], a.esz, a.rd, a.rn, a.rm, vec_index_data(a.index));
}

bool trans_FCMLA_zzxz(DisasContext* s, const Idx& a) {
    return gen_sve_zzz_fpst(s, fp_kernel3<VecComplexMulAdd>[a.esz], a.esz, a.rd, a.rn, a.rm,
                            vec_index_data(a.index) | a.rot);
}

// The BFloat16 and widening forms, whose sources are halves and whose accumulators are singles.

bool gen_sve_zzz_ool_acc(DisasContext* s, GVecHelper3* fn, int rd, int rn, int rm, int32_t data) {
    return gen_sve_zzz_ool(s, fn, rd, rn, rm, data);
}

bool trans_bfdot(DisasContext* s, const Zzzz& a) {
    return gen_sve_zzz_ool_acc(s, vec_tables::helper3<VecBfDot>, a.rd, a.rn, a.rm, 0);
}

bool trans_bfdot_idx(DisasContext* s, const Idx& a) {
    return gen_sve_zzz_ool_acc(s, vec_tables::helper3<VecBfDot>, a.rd, a.rn, a.rm, vec_index_data(a.index));
}

bool trans_bfmmla(DisasContext* s, const Zzzz& a) {
    sve_mark_nonstreaming(s);
    return gen_sve_zzz_ool_acc(s, vec_tables::helper3<VecBfMatrixMulAdd>, a.rd, a.rn, a.rm, 0);
}

bool trans_bfmlal(DisasContext* s, const Zzzz& a) {
    GVecHelper3Ptr* const fn = a.top ? vec_tables::helper3_ptr<VecBfWideningMulAdd<true>, VecPointer::STATUS>
                                     : vec_tables::helper3_ptr<VecBfWideningMulAdd<false>, VecPointer::STATUS>;
    return gen_sve_zzz_fpst(s, fn, MO_32, a.rd, a.rn, a.rm, 0);
}

bool trans_bfmlal_idx(DisasContext* s, const Idx& a) {
    GVecHelper3Ptr* const fn = a.top ? vec_tables::helper3_ptr<VecBfWideningMulAdd<true>, VecPointer::STATUS>
                                     : vec_tables::helper3_ptr<VecBfWideningMulAdd<false>, VecPointer::STATUS>;
    return gen_sve_zzz_fpst(s, fn, MO_32, a.rd, a.rn, a.rm, vec_index_data(a.index));
}

/// FMLALB and its kin take the CPU's floating-point state, for both FZ and FZ16.
bool gen_sve_fmlal(DisasContext* s, GVecHelper4Ptr* fn, int rd, int rn, int rm, int32_t data) {
    if (sve_access_check(s)) {
        tcg_gen_gvec_4_ptr_helper(vec_full_reg_offset(rd), vec_full_reg_offset(rn), vec_full_reg_offset(rm),
                                  vec_full_reg_offset(rd), tcg_env_ptr(offsetof(ARMCPUState, vfp)), s->vl, s->vl, data,
                                  fn);
    }
    return true;
}

bool trans_fmlal(DisasContext* s, const Zzzz& a) {
    return gen_sve_fmlal(s, sve_helper<sve2_fmlal<false>, "sve2_fmlal_zzzw_s">, a.rd, a.rn, a.rm, a.sub | a.top << 1);
}

bool trans_fmlal_idx(DisasContext* s, const Idx& a) {
    return gen_sve_fmlal(s, sve_helper<sve2_fmlal<true>, "sve2_fmlal_zzxw_s">, a.rd, a.rn, a.rm,
                         a.sub | a.top << 1 | a.index << 2);
}

bool trans_fmmla(DisasContext* s, const Zzzz& a, GVecHelper4Ptr* fn) {
    sve_mark_nonstreaming(s);
    if (sve_access_check(s)) {
        tcg_gen_gvec_4_ptr_helper(vec_full_reg_offset(a.rd), vec_full_reg_offset(a.rn), vec_full_reg_offset(a.rm),
                                  vec_full_reg_offset(a.rd), fpstatus_ptr(FP_STATUS_FPCR), s->vl, s->vl, 0, fn);
    }
    return true;
}

// Compares.

bool gen_sve_fp_cmp(DisasContext* s, const Cmp& a, const ByElementSize<GVecHelper4Ptr*>& table) {
    GVecHelper4Ptr* const fn = sve_table_slot(table, a.esz);
    if (fn == nullptr) {
        return false;
    }
    if (sve_access_check(s)) {
        tcg_gen_gvec_4_ptr_helper(pred_full_reg_offset(a.pd), vec_full_reg_offset(a.rn), vec_full_reg_offset(a.rm),
                                  pred_full_reg_offset(a.pg), fpstatus_ptr(status_for(a.esz)), s->vl, s->vl, 0, fn);
    }
    return true;
}

bool gen_sve_fp_cmp0(DisasContext* s, const Cmp& a, const ByElementSize<GVecHelper3Ptr*>& table) {
    GVecHelper3Ptr* const fn = sve_table_slot(table, a.esz);
    if (fn == nullptr) {
        return false;
    }
    if (sve_access_check(s)) {
        tcg_gen_gvec_3_ptr_helper(pred_full_reg_offset(a.pd), vec_full_reg_offset(a.rn), pred_full_reg_offset(a.pg),
                                  fpstatus_ptr(status_for(a.esz)), s->vl, s->vl, 0, fn);
    }
    return true;
}

// Reductions, whose result is written to Vd with the rest of Zd zeroed.

using ReduceHelper = void(TCGv_i64, TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);

bool gen_sve_reduce_fpst(DisasContext* s, const Zpz& a, const ByElementSize<ReduceHelper*>& table) {
    ReduceHelper* const fn = sve_table_slot(table, a.esz);
    if (fn == nullptr) {
        return false;
    }
    if (sve_access_check(s)) {
        // The tree has as many slots as the vector length rounded up to a power of two holds.
        const int32_t slots = int32_t(std::bit_ceil(unsigned(s->vl)));
        const TCGv_i64 result = tcg_temp_new_i64();
        fn(result, sve_slot_ptr(vec_full_reg_offset(a.rn)), sve_slot_ptr(pred_full_reg_offset(a.pg)),
           fpstatus_ptr(status_for(a.esz)), sve_simd_desc(s, slots));
        write_fp_dreg(s, a.rd, result);
    }
    return true;
}

bool trans_FADDA(DisasContext* s, const Zpzz& a) {
    auto* const fn = sve_table_slot(sve_fadda_helpers, a.esz);
    if (fn == nullptr) {
        return false;
    }
    sve_mark_nonstreaming(s);
    if (sve_access_check(s)) {
        const TCGv_i64 value = read_fp_reg(a.rd, MemOp(a.esz));
        fn(value, value, sve_slot_ptr(vec_full_reg_offset(a.rm)), sve_slot_ptr(pred_full_reg_offset(a.pg)),
           fpstatus_ptr(status_for(a.esz)), sve_simd_desc(s, 0));
        write_fp_dreg(s, a.rd, value);
    }
    return true;
}

// One-operand forms: rounding, square roots, exponents and conversions.

/// Zd = op(Zn) under Pg. With `mode`, the status has that rounding mode for the one call and its own again
/// afterwards.
bool gen_sve_zzp_fpst_mode(DisasContext* s, GVecHelper3Ptr* fn, int rd, int rn, int pg, ARMFPStatusFlavour flavour,
                           std::optional<FloatRoundMode> mode) {
    if (fn == nullptr) {
        return false;
    }
    if (sve_access_check(s)) {
        const RoundingStatus status(flavour, mode);
        tcg_gen_gvec_3_ptr_helper(vec_full_reg_offset(rd), vec_full_reg_offset(rn), pred_full_reg_offset(pg),
                                  status.status, s->vl, s->vl, 0, fn);
        status.gen_restore();
    }
    return true;
}

bool gen_sve_zzp_fpst(DisasContext* s, GVecHelper3Ptr* fn, int rd, int rn, int pg, ARMFPStatusFlavour flavour) {
    return gen_sve_zzp_fpst_mode(s, fn, rd, rn, pg, flavour, std::nullopt);
}

bool gen_sve_frint_mode(DisasContext* s, GVecHelper3Ptr* fn, int rd, int rn, int pg, ARMFPStatusFlavour flavour,
                        FloatRoundMode mode) {
    return gen_sve_zzp_fpst_mode(s, fn, rd, rn, pg, flavour, mode);
}

bool trans_fp_zpz(DisasContext* s, const Zpz& a, GVecHelper3Ptr* fn, ARMFPStatusFlavour flavour) {
    return gen_sve_zzp_fpst(s, fn, a.rd, a.rn, a.pg, flavour);
}

/// FCVTX and FCVTXNT, which round to odd whatever FPCR says.
bool trans_fp_zpz_rmode(DisasContext* s, const Zpz& a, GVecHelper3Ptr* fn, FloatRoundMode mode) {
    return gen_sve_frint_mode(s, fn, a.rd, a.rn, a.pg, FP_STATUS_FPCR, mode);
}

bool trans_fp_zpz_esz(DisasContext* s, const Zpz& a, const ByElementSize<GVecHelper3Ptr*>& table) {
    return gen_sve_zzp_fpst(s, sve_table_slot(table, a.esz), a.rd, a.rn, a.pg, status_for(a.esz));
}

/// FRINTN, FRINTP, FRINTM, FRINTZ and FRINTA; the mode in FPCR is the same afterwards.
bool trans_fp_zpz_esz_rmode(DisasContext* s, const Zpz& a, const ByElementSize<GVecHelper3Ptr*>& table,
                            FloatRoundMode mode) {
    return gen_sve_frint_mode(s, sve_table_slot(table, a.esz), a.rd, a.rn, a.pg, status_for(a.esz), mode);
}

bool trans_fp_int(DisasContext* s, const Zpz& a, GVecHelper3Ptr* to_signed, GVecHelper3Ptr* to_unsigned,
                  ARMFPStatusFlavour flavour) {
    return gen_sve_zzp_fpst(s, a.u ? to_unsigned : to_signed, a.rd, a.rn, a.pg, flavour);
}

}  // namespace

#include "arm/translate/a64/sve_fp.decode.inc"

}  // namespace zova
