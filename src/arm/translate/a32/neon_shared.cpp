// The Neon instructions that A32 and T32 encode alike: VCMLA and VCADD, the dot products, VFMAL and VFMSL, the matrix
// multiplies and the BFloat16 operations. Each is one call of a vector helper of the AdvSIMD side. They are gated by
// their own features only: a CPU with, say, the dot products but not the Neon feature still has VSDOT.

#include "arm/cpu/cpu.h"
#include "arm/helpers/sve.h"
#include "arm/helpers/vec.h"
#include "arm/translate/a32/translate_a32.h"
#include "jit/tcg/gvec.h"

namespace zova {
namespace {

// The helpers, by the names that dumps of translated code show. The kernels are those of the AdvSIMD instructions.

template <class Kernel, TCGHelperName Name>
inline constexpr GVecHelper3* named3 = sve_helper<vec_helper_3<Kernel>, Name>;
template <class Kernel, TCGHelperName Name>
inline constexpr GVecHelper3Ptr* named3_fp = sve_helper<vec_helper_3_ptr<Kernel, VecPointer::STATUS>, Name>;

constexpr GVecHelper3* gvec_sdot_b = named3<VecDot<int8_t, int8_t>, "gvec_sdot_b">;
constexpr GVecHelper3* gvec_udot_b = named3<VecDot<uint8_t, uint8_t>, "gvec_udot_b">;
constexpr GVecHelper3* gvec_usdot_b = named3<VecDot<uint8_t, int8_t>, "gvec_usdot_b">;
constexpr GVecHelper3* gvec_sdot_idx_b = named3<VecDot<int8_t, int8_t>, "gvec_sdot_idx_b">;
constexpr GVecHelper3* gvec_udot_idx_b = named3<VecDot<uint8_t, uint8_t>, "gvec_udot_idx_b">;
constexpr GVecHelper3* gvec_usdot_idx_b = named3<VecDot<uint8_t, int8_t>, "gvec_usdot_idx_b">;
constexpr GVecHelper3* gvec_sudot_idx_b = named3<VecDot<int8_t, uint8_t>, "gvec_sudot_idx_b">;
constexpr GVecHelper3* gvec_bfdot = named3<VecBfDot, "gvec_bfdot">;
constexpr GVecHelper3* gvec_bfdot_idx = named3<VecBfDot, "gvec_bfdot_idx">;
constexpr GVecHelper3* gvec_smmla_b = named3<VecMatrixMulAdd<int8_t, int8_t>, "gvec_smmla_b">;
constexpr GVecHelper3* gvec_ummla_b = named3<VecMatrixMulAdd<uint8_t, uint8_t>, "gvec_ummla_b">;
constexpr GVecHelper3* gvec_usmmla_b = named3<VecMatrixMulAdd<uint8_t, int8_t>, "gvec_usmmla_b">;
constexpr GVecHelper3* gvec_bfmmla = named3<VecBfMatrixMulAdd, "gvec_bfmmla">;
constexpr GVecHelper3Ptr* gvec_fcmlah = named3_fp<VecComplexMulAdd<float16>, "gvec_fcmlah">;
constexpr GVecHelper3Ptr* gvec_fcmlas = named3_fp<VecComplexMulAdd<float32>, "gvec_fcmlas">;
constexpr GVecHelper3Ptr* gvec_fcmlah_idx = named3_fp<VecComplexMulAdd<float16>, "gvec_fcmlah_idx">;
constexpr GVecHelper3Ptr* gvec_fcmlas_idx = named3_fp<VecComplexMulAdd<float32>, "gvec_fcmlas_idx">;
constexpr GVecHelper3Ptr* gvec_fcaddh = named3_fp<VecComplexAdd<float16>, "gvec_fcaddh">;
constexpr GVecHelper3Ptr* gvec_fcadds = named3_fp<VecComplexAdd<float32>, "gvec_fcadds">;
// The bottom and top forms, and the sums and differences, are instances of their own, under one name.
constexpr GVecHelper3Ptr* gvec_bfmlal[2] = {named3_fp<VecBfWideningMulAdd<false>, "gvec_bfmlal">,
                                            named3_fp<VecBfWideningMulAdd<true>, "gvec_bfmlal">};
constexpr GVecHelper3Ptr* gvec_bfmlal_idx[2] = {named3_fp<VecBfWideningMulAdd<false>, "gvec_bfmlal_idx">,
                                                named3_fp<VecBfWideningMulAdd<true>, "gvec_bfmlal_idx">};
constexpr GVecHelper3Ptr* gvec_fmlal_a32[2] = {named3_fp<VecWideningMulAdd<false>, "gvec_fmlal_a32">,
                                               named3_fp<VecWideningMulAdd<true>, "gvec_fmlal_a32">};
constexpr GVecHelper3Ptr* gvec_fmlal_idx_a32[2] = {named3_fp<VecWideningMulAdd<false>, "gvec_fmlal_idx_a32">,
                                                   named3_fp<VecWideningMulAdd<true>, "gvec_fmlal_idx_a32">};

#include "arm/translate/a32/neon_shared.records.inc"

/// Which registers must be even, being Q registers: bit 2 for vd, bit 1 for vn, bit 0 for vm.
enum QRegs : int { Q_NONE = 0, Q_DN = 6, Q_DNM = 7 };

/// D16 to D31 must exist, and the registers that `q_regs` names must be even.
bool neon_shared_registers_ok(const DisasContext* s, int q_regs, int vd, int vn, int vm) {
    if (!vfp_has_d32(s) && ((vd | vn | vm) & 0x10)) {
        return false;
    }
    return ((((vd & 1) << 2) | ((vn & 1) << 1) | (vm & 1)) & q_regs) == 0;
}

/// d gains op(n, m): of 16 bytes when there are Q registers, else of 8.
bool do_neon_dddd(DisasContext* s, int q_regs, int vd, int vn, int vm, int32_t data, GVecHelper3* helper) {
    if (!neon_shared_registers_ok(s, q_regs, vd, vn, vm)) {
        return false;
    }
    if (asimd_access_check(s)) {
        const uint32_t size = q_regs ? 16 : 8;
        tcg_gen_gvec_3_helper(vfp_dreg_offset(vd), vfp_dreg_offset(vn), vfp_dreg_offset(vm), size, size, data, helper);
    }
    return true;
}

/// The same with a float status: Neon's standard one, of the precision given.
bool do_neon_dddd_fpst(DisasContext* s, int q_regs, int vd, int vn, int vm, int32_t data, ARMFPStatusFlavour flavour,
                       GVecHelper3Ptr* helper) {
    if (!neon_shared_registers_ok(s, q_regs, vd, vn, vm)) {
        return false;
    }
    if (asimd_access_check(s)) {
        const uint32_t size = q_regs ? 16 : 8;
        tcg_gen_gvec_3_ptr_helper(vfp_dreg_offset(vd), vfp_dreg_offset(vn), vfp_dreg_offset(vm), fpstatus_ptr(flavour),
                                  size, size, data, helper);
    }
    return true;
}

int reg_of(int high, int low4) { return high << 4 | low4; }

/// Half precision needs its arithmetic, and complex numbers their feature.
bool complex_allowed(const DisasContext* s, bool single) {
    return dc_has(s, aa32_vcma) && (single || dc_has(s, aa32_fp16_arith));
}

ARMFPStatusFlavour neon_status(bool single) { return single ? FP_STATUS_STANDARD : FP_STATUS_STANDARD_HALF; }

/// VCMLA: bit 20 chooses single precision, and bits 24:23 are the rotation.
bool trans_VCMLA(DisasContext* s, const NeonShared& a) {
    if (!complex_allowed(s, a.s)) {
        return false;
    }
    return do_neon_dddd_fpst(s, a.q ? Q_DNM : Q_NONE, a.vd, reg_of(a.n, a.vn4), reg_of(a.m, a.vm4), a.op,
                             neon_status(a.s), a.s ? gvec_fcmlas : gvec_fcmlah);
}

/// VCADD: bit 24 chooses 270 degrees over 90.
bool trans_VCADD(DisasContext* s, const NeonShared& a) {
    if (!complex_allowed(s, a.s)) {
        return false;
    }
    return do_neon_dddd_fpst(s, a.q ? Q_DNM : Q_NONE, a.vd, reg_of(a.n, a.vn4), reg_of(a.m, a.vm4), a.op >> 1,
                             neon_status(a.s), a.s ? gvec_fcadds : gvec_fcaddh);
}

/// VCMLA by element: of halves, the complex number of Dm (D0 to D15) that bit 5 picks; of singles, Dm's one.
bool trans_VCMLA_idx(DisasContext* s, const NeonSharedIdx& a, MemOp size) {
    const bool single = size == MO_32;
    if (!complex_allowed(s, single)) {
        return false;
    }
    const int vm = single ? reg_of(a.m, a.vm4) : a.vm4, index = single ? 0 : a.m;
    return do_neon_dddd_fpst(s, a.q ? Q_DN : Q_NONE, a.vd, reg_of(a.n, a.vn4), vm, vec_index_data(index) | a.op,
                             neon_status(single), single ? gvec_fcmlas_idx : gvec_fcmlah_idx);
}

/// VSDOT, VUDOT and VUSDOT, and the BFloat16 VDOT.
bool trans_dot(DisasContext* s, const NeonShared& a, GVecHelper3* helper) {
    return do_neon_dddd(s, a.q ? Q_DNM : Q_NONE, a.vd, reg_of(a.n, a.vn4), reg_of(a.m, a.vm4), 0, helper);
}

/// The same by element: the group of four bytes (or pair of BFloat16) of Dm that bit 5 picks.
bool trans_dot_idx(DisasContext* s, const NeonSharedIdx& a, GVecHelper3* helper) {
    return do_neon_dddd(s, a.q ? Q_DN : Q_NONE, a.vd, reg_of(a.n, a.vn4), a.vm4, vec_index_data(a.m), helper);
}

/// VSMMLA, VUMMLA, VUSMMLA and the BFloat16 VMMLA, on Q registers.
bool trans_matrix(DisasContext* s, const NeonShared& a, GVecHelper3* helper) {
    return do_neon_dddd(s, Q_DNM, a.vd, reg_of(a.n, a.vn4), reg_of(a.m, a.vm4), 0, helper);
}

/// VFMAB and VFMAT: bit 6 chooses the top BFloat16 elements.
bool trans_VFMA_bf16(DisasContext* s, const NeonShared& a) {
    if (!dc_has(s, aa32_bf16)) {
        return false;
    }
    return do_neon_dddd_fpst(s, Q_DNM, a.vd, reg_of(a.n, a.vn4), reg_of(a.m, a.vm4), 0, FP_STATUS_STANDARD,
                             gvec_bfmlal[a.q]);
}

/// The same by element: the BFloat16 element of D0 to D7 that bits 5 and 3 pick.
bool trans_VFMA_bf16_idx(DisasContext* s, const NeonSharedIdx& a) {
    if (!dc_has(s, aa32_bf16)) {
        return false;
    }
    const int index = a.m << 1 | a.vm4 >> 3;
    return do_neon_dddd_fpst(s, Q_DN, a.vd, reg_of(a.n, a.vn4), a.vm4 & 7, vec_index_data(index), FP_STATUS_STANDARD,
                             gvec_bfmlal_idx[a.q]);
}

/// An S register without Q, a D register with it.
uint32_t vfp_any_reg_offset(bool q, int reg) { return q ? vfp_dreg_offset(reg) : vfp_sreg_offset(reg); }

/// VFMAL and VFMSL into Dd (or Qd) from halves of S registers (or D registers), and by element from one half of an S
/// register of S0 to S15 (or a D register of D0 to D7).
bool gen_vfmal(DisasContext* s, bool q, int vd, int vn, int vm, int32_t data, GVecHelper3Ptr* helper) {
    if (!dc_has(s, aa32_fhm)) {
        return false;
    }
    if (asimd_access_check(s)) {
        const uint32_t size = q ? 16 : 8;
        tcg_gen_gvec_3_ptr_helper(vfp_dreg_offset(vd), vfp_any_reg_offset(q, vn), vfp_any_reg_offset(q, vm),
                                  fpstatus_ptr(FP_STATUS_STANDARD), size, size, data, helper);
    }
    return true;
}

bool trans_VFMAL(DisasContext* s, const NeonShared& a) {
    if ((!vfp_has_d32(s) && (a.vd & 0x10)) || (a.q && (a.vd & 1))) {
        return false;
    }
    const int vn = a.q ? reg_of(a.n, a.vn4) : a.vn4 << 1 | a.n, vm = a.q ? reg_of(a.m, a.vm4) : a.vm4 << 1 | a.m;
    return gen_vfmal(s, a.q, a.vd, vn, vm, 0, gvec_fmlal_a32[a.op & 1]);
}

bool trans_VFMAL_idx(DisasContext* s, const NeonSharedIdx& a) {
    const int vn = a.q ? reg_of(a.n, a.vn4) : a.vn4 << 1 | a.n;
    if ((!vfp_has_d32(s) && ((a.vd & 0x10) || (a.q && (vn & 0x10)))) || (a.q && (a.vd & 1))) {
        return false;
    }
    const int vm = a.q ? a.vm4 & 7 : (a.vm4 & 7) << 1 | a.m;
    const int index = a.q ? a.m << 1 | a.vm4 >> 3 : a.vm4 >> 3;
    return gen_vfmal(s, a.q, a.vd, vn, vm, vec_index_data(index), gvec_fmlal_idx_a32[a.op & 1]);
}

}  // namespace

#include "arm/translate/a32/neon_shared.decode.inc"

}  // namespace zova
