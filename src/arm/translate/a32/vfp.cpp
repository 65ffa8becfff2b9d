// The scalar floating point of AArch32: the access checks, the registers and FPSCR's short vectors, the arithmetic,
// comparisons, selection, conversions and rounding. Values of every precision travel in 64-bit temporaries, a half
// or single zero-extended.

#include "arm/helpers/vfp.h"
#include "arm/cpu/cpu.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/fpscr.h"
#include "arm/cpu/helpers.h"
#include "arm/cpu/m_profile.h"
#include "arm/cpu/syndrome.h"
#include "arm/translate/a32/translate_a32.h"

namespace zova {

// The FP access checks.

namespace {

/// Whether the FP unit is refused by a trap to a higher level (HCPTR, CPTR_EL2 or CPTR_EL3) rather than by CPACR or
/// NSACR at the current one. FPEXC.EN is checked between the two: after CPACR's refusal, before the traps.
bool fp_trap_after_fpexc(const DisasContext* s) {
    return s->fp_excp_el == 2 || (s->fp_excp_el == 3 && dc_has(s, ARM_FEATURE_AARCH64));
}

}  // namespace

bool vfp_access_check_a(DisasContext* s, bool ignore_disabled) {
    if (s->fp_excp_el && fp_trap_after_fpexc(s) && !s->vfp_enabled && !ignore_disabled) {
        gen_undefined_insn(s);
        return false;
    }
    if (s->fp_excp_el) {
        // Hyp mode's syndrome names coprocessor 10, on every CPU; that of an AArch64 level has no such field.
        const bool names_coprocessor = s->fp_trap_hyp || !dc_has(s, ARM_FEATURE_V8);
        gen_exception_insn_el(s, 0, EXCP_UDEF, syn_fp_access_trap(names_coprocessor ? 10 : 0), s->fp_excp_el);
        return false;
    }
    if (s->sme_trap_nonstreaming) {
        gen_exception_insn(s, 0, EXCP_UDEF, syn_sme_trap(SmeTrapKind::Streaming, curr_insn_len(s) == 2));
        return false;
    }
    if (s->vfp_enabled || ignore_disabled) {
        return true;
    }
    assert(!dc_has(s, ARM_FEATURE_M));
    gen_undefined_insn(s);
    return false;
}

bool vfp_access_check_mprofile(DisasContext* s, bool skip_context_update) {
    if (s->fp_excp_el) {
        gen_exception_insn_el(s, 0, EXCP_NOCP, syn_uncategorized(), s->fp_excp_el);
        return false;
    }
    if (s->m_lspact) {
        // The lazy preservation of the FP state writes memory, and may take an exception.
        if (translator_io_start(s)) {
            s->jump_type = DISAS_UPDATE_EXIT;
        }
        gen_helper_v7m_preserve_fp_state(cpu_env);
        s->m_lspact = false;
        if (skip_context_update || !s->m_new_fp_ctxt_needed) {
            s->mve_no_pred = false;
            s->jump_type = DISAS_UPDATE_NOCHAIN;
        }
    }
    if (skip_context_update) {
        return true;
    }
    if (s->m_fpccr_s_wrong) {
        const TCGv_i32 fpccr = tcg_temp_new_i32();
        const uint32_t offset = offsetof(ARMCPUState, v7m.fpccr[M_REG_S]);
        tcg_gen_ld_i32(fpccr, cpu_env, offset);
        if (s->m_secure) {
            tcg_gen_ori_i32(fpccr, fpccr, V7M_FPCCR_S);
        } else {
            tcg_gen_andi_i32(fpccr, fpccr, ~V7M_FPCCR_S);
        }
        tcg_gen_st_i32(fpccr, cpu_env, offset);
        s->m_fpccr_s_wrong = false;
    }
    if (s->m_new_fp_ctxt_needed) {
        // A new context starts from the default FPSCR, and takes ownership of the FP state.
        const TCGv_i32 fpscr = tcg_temp_new_i32();
        tcg_gen_ld_i32(fpscr, cpu_env,
                       offsetof(ARMCPUState, v7m.fpdscr) + (s->m_secure ? M_REG_S : M_REG_NS) * sizeof(uint32_t));
        gen_helper_vfp_set_fpscr(cpu_env, fpscr);
        if (dc_has(s, aa32_mve)) {
            tcg_gen_st_i32(tcg_constant_i32(0), cpu_env, offsetof(ARMCPUState, v7m.vpr));
        }
        s->mve_no_pred = dc_has(s, aa32_mve);
        const TCGv_i32 control = tcg_temp_new_i32();
        const uint32_t offset = offsetof(ARMCPUState, v7m.control[M_REG_S]);
        tcg_gen_ld_i32(control, cpu_env, offset);
        tcg_gen_ori_i32(control, control, V7M_CONTROL_FPCA | (s->m_secure ? V7M_CONTROL_SFPA : 0));
        tcg_gen_st_i32(control, cpu_env, offset);
        s->m_new_fp_ctxt_needed = false;
    }
    return true;
}

bool vfp_access_check(DisasContext* s) {
    return dc_has(s, ARM_FEATURE_M) ? vfp_access_check_mprofile(s, false) : vfp_access_check_a(s, false);
}

bool asimd_access_check(DisasContext* s) {
    if (s->asimd_undef) {
        gen_undefined_insn(s);
        return false;
    }
    if (s->fp_excp_el && !fp_trap_after_fpexc(s)) {
        return vfp_access_check(s);
    }
    if ((s->asimd_trap_el2 || s->fp_excp_el) && !s->vfp_enabled) {
        gen_undefined_insn(s);
        return false;
    }
    if (s->asimd_trap_el2 || s->fp_trap_hyp) {
        // The syndrome of a trap to Hyp mode, by HCPTR.TASE or by the FP unit's own trap, says that an Advanced SIMD
        // instruction was trapped, in place of naming coprocessor 10.
        constexpr uint32_t ASIMD_TRAPPED = 1u << 5;
        gen_exception_insn_el(s, 0, EXCP_UDEF, syn_fp_access_trap() | ASIMD_TRAPPED, 2);
        return false;
    }
    return vfp_access_check(s);
}

TCGv_i64 vfp_load(MemOp size, int reg) {
    const TCGv_i64 value = tcg_temp_new_i64();
    if (size == MO_64) {
        tcg_gen_ld_i64(value, cpu_env, vfp_dreg_offset(reg));
    } else {
        tcg_gen_ld32u_i64(value, cpu_env, vfp_sreg_offset(reg));
    }
    return value;
}

void vfp_store(MemOp size, int reg, TCGv_i64 value) {
    if (size == MO_64) {
        tcg_gen_st_i64(value, cpu_env, vfp_dreg_offset(reg));
    } else if (size == MO_32) {
        tcg_gen_st32_i64(value, cpu_env, vfp_sreg_offset(reg));
    } else {
        // A half is written as a whole S register with the top half clear.
        const TCGv_i64 half = tcg_temp_new_i64();
        tcg_gen_ext16u_i64(half, value);
        tcg_gen_st32_i64(half, cpu_env, vfp_sreg_offset(reg));
    }
}

namespace {

#include "arm/translate/a32/vfp.records.inc"

/// The register of an operand: a single or half is the four bits and then the extra one, a double the other way round.
constexpr int vfp_reg(MemOp size, int four, int one) { return size == MO_64 ? one << 4 | four : four << 1 | one; }

enum VfpOp {
    VFP_MLA,
    VFP_MLS,
    VFP_NMLS,
    VFP_NMLA,
    VFP_MUL,
    VFP_NMUL,
    VFP_ADD,
    VFP_SUB,
    VFP_DIV,
    VFP_MAXNM,
    VFP_MINNM,
    VFP_MOV,
    VFP_ABS,
    VFP_NEG,
    VFP_SQRT,
};

using UnaryEmitter = void(TCGv_i64 result, TCGv_i64 a, TCGv_ptr status);
using BinaryEmitter = void(TCGv_i64 result, TCGv_i64 a, TCGv_i64 b, TCGv_ptr status);

TCGv_ptr vfp_status(MemOp size) { return fpstatus_ptr(size == MO_16 ? FP_STATUS_FPCR_HALF : FP_STATUS_FPCR); }

/// The arithmetic of a precision, as the ID registers describe it.
bool has_arith(const DisasContext* s, MemOp size) {
    switch (size) {
    case MO_16: return dc_has(s, aa32_fp16_arith);
    case MO_32: return dc_has(s, aa32_fpsp_v2);
    case MO_64: return dc_has(s, aa32_fpdp_v2);
    default: return false;
    }
}

/// Without 32 D registers, D16 to D31 are unallocated.
bool dregs_ok(const DisasContext* s, std::initializer_list<int> regs) {
    if (vfp_has_d32(s)) {
        return true;
    }
    for (const int reg : regs) {
        if (reg & 0x10) {
            return false;
        }
    }
    return true;
}

bool short_vectors_active(const DisasContext* s) { return s->vec_len != 0 || s->vec_stride != 0; }

/// The short-vector rule of the operations that iterate: without the feature, a vector length or stride is UNDEF.
bool short_vectors_ok(const DisasContext* s) { return !short_vectors_active(s) || dc_has(s, aa32_short_vectors); }

/// The short vector that an operation with destination `vd` covers: how many more elements, and the step.
struct ShortVector {
    int len;
    int delta;

    /// A register of the vector: the step wraps inside its bank of 8 singles or 4 doubles.
    static int step(MemOp size, int reg, int delta) {
        const int bank = size == MO_64 ? 3 : 7;
        return (reg & ~bank) | ((reg + delta) & bank);
    }

    /// Registers in the first bank are scalars.
    static bool is_scalar(MemOp size, int reg) { return (reg & (size == MO_64 ? 0xc : 0x18)) == 0; }
};

ShortVector short_vector(const DisasContext* s, MemOp size, int vd) {
    if (size == MO_16 || s->vec_len == 0 || ShortVector::is_scalar(size, vd)) {
        return {0, 0};
    }
    // The stride field holds the step less one; a double steps by half as many registers, rounded up.
    return {s->vec_len, (s->vec_stride >> 1) + 1};
}

/// The checks of the iterating operations, then the access check. False when the encoding is unallocated.
bool gen_vector_checks(DisasContext* s, MemOp size, std::initializer_list<int> regs, bool* go_on) {
    *go_on = false;
    if (!has_arith(s, size) || (size == MO_64 && !dregs_ok(s, regs))) {
        return false;
    }
    if (size == MO_16 ? short_vectors_active(s) : !short_vectors_ok(s)) {
        return false;
    }
    *go_on = vfp_access_check(s);
    return true;
}

/// Runs `body` (fd, f0, f1) over the elements of a short vector, or once for a scalar. A scalar vm is the same for
/// every element.
template <class Body>
bool gen_three_operand(DisasContext* s, MemOp size, int vd, int vn, int vm, bool reads_vd, Body body) {
    bool go_on;
    if (!gen_vector_checks(s, size, {vd, vn, vm}, &go_on)) {
        return false;
    }
    if (!go_on) {
        return true;
    }
    ShortVector vector = short_vector(s, size, vd);
    const int delta_m = vector.len && !ShortVector::is_scalar(size, vm) ? vector.delta : 0;
    TCGv_i64 f0 = vfp_load(size, vn);
    TCGv_i64 f1 = vfp_load(size, vm);
    for (;;) {
        const TCGv_i64 fd = reads_vd ? vfp_load(size, vd) : tcg_temp_new_i64();
        body(fd, f0, f1);
        vfp_store(size, vd, fd);
        if (vector.len == 0) {
            return true;
        }
        vector.len--;
        vd = ShortVector::step(size, vd, vector.delta);
        vn = ShortVector::step(size, vn, vector.delta);
        f0 = vfp_load(size, vn);
        if (delta_m) {
            vm = ShortVector::step(size, vm, delta_m);
            f1 = vfp_load(size, vm);
        }
    }
}

/// The same for operations of one operand. A scalar source is copied to every element of the destination.
template <class Body>
void gen_two_operand(DisasContext* s, MemOp size, int vd, int vm, Body body) {
    ShortVector vector = short_vector(s, size, vd);
    const int delta_m = vector.len && !ShortVector::is_scalar(size, vm) ? vector.delta : 0;
    TCGv_i64 f0 = vfp_load(size, vm);
    for (;;) {
        const TCGv_i64 fd = tcg_temp_new_i64();
        body(fd, f0);
        vfp_store(size, vd, fd);
        if (vector.len == 0) {
            return;
        }
        if (delta_m == 0) {
            while (vector.len--) {
                vd = ShortVector::step(size, vd, vector.delta);
                vfp_store(size, vd, fd);
            }
            return;
        }
        vector.len--;
        vd = ShortVector::step(size, vd, vector.delta);
        vm = ShortVector::step(size, vm, delta_m);
        f0 = vfp_load(size, vm);
    }
}

/// Negation only flips the sign, also that of a NaN.
void gen_negate(MemOp size, TCGv_i64 value) { tcg_gen_xori_i64(value, value, fp_sign_bit(size)); }

// Arithmetic.

bool trans_arith(DisasContext* s, const Vfp& a, VfpOp op) {
    if (op == VFP_DIV && (s->insn & (1 << 6))) {
        return false;
    }
    const MemOp size = a.size;
    const TCGv_ptr status = vfp_status(size);
    BinaryEmitter* const product = FP_HELPER_FOR_PRECISION(size, "vfp_mul%", float_product);
    BinaryEmitter* const sum = FP_HELPER_FOR_PRECISION(size, "vfp_add%", float_sum);
    const bool accumulates = op <= VFP_NMLA;
    return gen_three_operand(s, size, a.vd, a.vn, a.vm, accumulates, [&](TCGv_i64 fd, TCGv_i64 f0, TCGv_i64 f1) {
        switch (op) {
        case VFP_ADD: sum(fd, f0, f1, status); break;
        case VFP_SUB: FP_HELPER_FOR_PRECISION(size, "vfp_sub%", float_difference)(fd, f0, f1, status); break;
        case VFP_MUL: product(fd, f0, f1, status); break;
        case VFP_NMUL:
            product(fd, f0, f1, status);
            gen_negate(size, fd);
            break;
        case VFP_DIV: FP_HELPER_FOR_PRECISION(size, "vfp_div%", float_quotient)(fd, f0, f1, status); break;
        case VFP_MAXNM: FP_HELPER_FOR_PRECISION(size, "vfp_maxnum%", float_maximum_number)(fd, f0, f1, status); break;
        case VFP_MINNM: FP_HELPER_FOR_PRECISION(size, "vfp_minnum%", float_minimum_number)(fd, f0, f1, status); break;
        default: {
            // The chained multiply-accumulates round the product, then the sum.
            const TCGv_i64 t = tcg_temp_new_i64();
            product(t, f0, f1, status);
            if (op == VFP_MLS || op == VFP_NMLA) {
                gen_negate(size, t);
            }
            if (op == VFP_NMLS || op == VFP_NMLA) {
                gen_negate(size, fd);
            }
            sum(fd, fd, t, status);
            break;
        }
        }
    });
}

bool trans_minmax(DisasContext* s, const Vfp& a, VfpOp op) {
    return dc_has(s, aa32_vminmaxnm) && trans_arith(s, a, op);
}

/// VFMA, VFMS, VFNMA and VFNMS: one rounding, and no short vectors.
bool trans_fused(DisasContext* s, const Vfp& a, bool negate_addend, bool negate_product) {
    const MemOp size = a.size;
    if (!dc_has(s, aa32_fused_mac) || !has_arith(s, size) || (size == MO_16 && !dc_has(s, aa32_fpsp_v2)) ||
        (size == MO_64 && !dregs_ok(s, {a.vd, a.vn, a.vm})) || short_vectors_active(s)) {
        return false;
    }
    if (!vfp_access_check(s)) {
        return true;
    }
    const TCGv_i64 n = vfp_load(size, a.vn);
    if (negate_product) {
        gen_negate(size, n);
    }
    const TCGv_i64 d = vfp_load(size, a.vd);
    if (negate_addend) {
        gen_negate(size, d);
    }
    FP_HELPER_FOR_PRECISION(size, "vfp_muladd%", fp_muladd)(d, n, vfp_load(size, a.vm), d, vfp_status(size));
    vfp_store(size, a.vd, d);
    return true;
}

bool trans_VMOV_imm(DisasContext* s, const Vfp& a) {
    const MemOp size = a.size;
    const bool allowed = size == MO_16   ? dc_has(s, aa32_fp16_arith) && !short_vectors_active(s)
                         : size == MO_32 ? dc_has(s, aa32_fpsp_v3) && short_vectors_ok(s)
                                         : dc_has(s, aa32_fpdp_v3) && short_vectors_ok(s) && dregs_ok(s, {a.vd});
    if (!allowed) {
        return false;
    }
    if (!vfp_access_check(s)) {
        return true;
    }
    const TCGv_i64 value = tcg_constant_i64(vfp_expand_imm(size, a.imm));
    ShortVector vector = short_vector(s, size, a.vd);
    int vd = a.vd;
    vfp_store(size, vd, value);
    while (vector.len--) {
        vd = ShortVector::step(size, vd, vector.delta);
        vfp_store(size, vd, value);
    }
    return true;
}

bool trans_unary(DisasContext* s, const Vfp& a, VfpOp op) {
    const MemOp size = a.size;
    bool go_on;
    if (op == VFP_MOV && size == MO_16) {
        return false;
    }
    if (!gen_vector_checks(s, size, {a.vd, a.vm}, &go_on)) {
        return false;
    }
    if (!go_on) {
        return true;
    }
    gen_two_operand(s, size, a.vd, a.vm, [&](TCGv_i64 fd, TCGv_i64 f0) {
        switch (op) {
        case VFP_MOV: tcg_gen_mov_i64(fd, f0); break;
        case VFP_ABS: tcg_gen_andi_i64(fd, f0, ~fp_sign_bit(size)); break;
        case VFP_NEG: tcg_gen_xori_i64(fd, f0, fp_sign_bit(size)); break;
        default: FP_HELPER_FOR_PRECISION(size, "vfp_sqrt%", float_square_root)(fd, f0, vfp_status(size)); break;
        }
    });
    return true;
}

// Comparison and selection.

bool trans_VCMP(DisasContext* s, const Vfp& a) {
    const MemOp size = a.size;
    if (!has_arith(s, size) || (size == MO_64 && !dregs_ok(s, {a.vd, a.vm})) || (a.with_zero && (s->insn & 0x2f))) {
        return false;
    }
    if (!vfp_access_check(s)) {
        return true;
    }
    const auto compare = a.signaling ? FP_HELPER_FOR_PRECISION(size, "vfp_cmpe%_a64", fp_compare_nzcv, true)
                                     : FP_HELPER_FOR_PRECISION(size, "vfp_cmp%_a64", fp_compare_nzcv, false);
    const TCGv_i64 result = tcg_temp_new_i64();
    compare(result, vfp_load(size, a.vd), a.with_zero ? tcg_constant_i64(0) : vfp_load(size, a.vm), vfp_status(size));
    const TCGv_i32 nzcv = tcg_temp_new_i32();
    tcg_gen_extrl_i64_i32(nzcv, result);
    gen_helper_vfp_set_nzcv(cpu_env, nzcv);
    return true;
}

/// VSEL: Vn if the condition holds, else Vm, with no exceptions.
bool trans_VSEL(DisasContext* s, const Vfp& a) {
    const MemOp size = a.size;
    if (!dc_has(s, aa32_vsel) || !has_arith(s, size) || (size == MO_64 && !dregs_ok(s, {a.vd, a.vn, a.vm}))) {
        return false;
    }
    if (!vfp_access_check(s)) {
        return true;
    }
    constexpr int conditions[] = {COND_EQ, COND_VS, COND_GE, COND_GT};
    const DisasCompare test = arm_cond_compare(conditions[a.cc]);
    const TCGv_i32 holds = tcg_temp_new_i32();
    tcg_gen_setcondi_i32(test.cond, holds, test.value, 0);
    const TCGv_i64 chosen = tcg_temp_new_i64(), wide = tcg_temp_new_i64();
    tcg_gen_extu_i32_i64(wide, holds);
    tcg_gen_movcond_i64(TCG_COND_NE, chosen, wide, tcg_constant_i64(0), vfp_load(size, a.vn), vfp_load(size, a.vm));
    vfp_store(size, a.vd, chosen);
    return true;
}

// Conversions.

/// VCVTB and VCVTT from half precision, which follow FPSCR.AHP and the status of the wider precisions.
bool trans_VCVT_from_half(DisasContext* s, const Vfp& a) {
    if (a.size == MO_16 || !dc_has(s, aa32_fp16_single_conv) ||
        (a.size == MO_64 && (!dc_has(s, aa32_fpdp_v2) || !dc_has(s, aa32_fp16_double_conv) || !dregs_ok(s, {a.vd})))) {
        return false;
    }
    if (!vfp_access_check(s)) {
        return true;
    }
    const TCGv_i64 half = tcg_temp_new_i64(), ahp = tcg_temp_new_i64(), result = tcg_temp_new_i64();
    tcg_gen_ld16u_i64(half, cpu_env, vfp_sreg_offset(a.sm) + (a.top ? 2 : 0));
    tcg_gen_extu_i32_i64(ahp, get_ahp_flag());
    const auto convert = a.size == MO_64 ? fp_helper_i64<fp_from_half<float64>, "vfp_fcvt_f16_to_f64">
                                         : fp_helper_i64<fp_from_half<float32>, "vfp_fcvt_f16_to_f32">;
    convert(result, half, ahp, fpstatus_ptr(FP_STATUS_FPCR));
    vfp_store(a.size, a.vd, result);
    return true;
}

/// VCVTB and VCVTT to half precision, or from single to BFloat16: only the chosen half of Sd is written.
bool trans_VCVT_to_half(DisasContext* s, const Vfp& a) {
    const TCGv_i64 result = tcg_temp_new_i64();
    if (a.size == MO_16) {
        if (!dc_has(s, aa32_bf16)) {
            return false;
        }
        if (!vfp_access_check(s)) {
            return true;
        }
        fp_helper_i64<fp_to_bfloat16, "bfcvt">(result, vfp_load(MO_32, a.sm), fpstatus_ptr(FP_STATUS_FPCR));
    } else {
        if (!dc_has(s, aa32_fp16_single_conv) ||
            (a.size == MO_64 &&
             (!dc_has(s, aa32_fpdp_v2) || !dc_has(s, aa32_fp16_double_conv) || !dregs_ok(s, {a.vm})))) {
            return false;
        }
        if (!vfp_access_check(s)) {
            return true;
        }
        const TCGv_i64 ahp = tcg_temp_new_i64();
        tcg_gen_extu_i32_i64(ahp, get_ahp_flag());
        const auto convert = a.size == MO_64 ? fp_helper_i64<fp_to_half<float64>, "vfp_fcvt_f64_to_f16">
                                             : fp_helper_i64<fp_to_half<float32>, "vfp_fcvt_f32_to_f16">;
        convert(result, vfp_load(a.size, a.vm), ahp, fpstatus_ptr(FP_STATUS_FPCR));
    }
    tcg_gen_st16_i64(result, cpu_env, vfp_sreg_offset(a.sd) + (a.top ? 2 : 0));
    return true;
}

/// The common checks of the conversions and roundings of one precision, which never iterate.
bool gen_scalar_checks(DisasContext* s, MemOp size, std::initializer_list<int> dregs, bool* go_on) {
    *go_on = false;
    if (!has_arith(s, size) || (size == MO_64 && !dregs_ok(s, dregs))) {
        return false;
    }
    *go_on = vfp_access_check(s);
    return true;
}

/// VRINTR rounds in the FPSCR mode, VRINTZ toward zero; neither raises Inexact.
bool trans_VRINTR_VRINTZ(DisasContext* s, const Vfp& a) {
    bool go_on;
    if ((a.size != MO_16 && !dc_has(s, aa32_vrint)) || !gen_scalar_checks(s, a.size, {a.vd, a.vm}, &go_on)) {
        return false;
    }
    if (go_on) {
        const TCGv_i64 result = tcg_temp_new_i64();
        if (a.to_zero) {
            FP_HELPER_FOR_PRECISION(a.size, "rint%_directed", fp_round_directed)
            (result, vfp_load(a.size, a.vm), tcg_constant_i64(float_round_to_zero), vfp_status(a.size));
        } else {
            FP_HELPER_FOR_PRECISION(a.size, "rint%", fp_round)(result, vfp_load(a.size, a.vm), vfp_status(a.size));
        }
        vfp_store(a.size, a.vd, result);
    }
    return true;
}

bool trans_VRINTX(DisasContext* s, const Vfp& a) {
    bool go_on;
    if ((a.size != MO_16 && !dc_has(s, aa32_vrint)) || !gen_scalar_checks(s, a.size, {a.vd, a.vm}, &go_on)) {
        return false;
    }
    if (go_on) {
        const TCGv_i64 result = tcg_temp_new_i64();
        FP_HELPER_FOR_PRECISION(a.size, "rint%_exact", float_round_to_integral)
        (result, vfp_load(a.size, a.vm), vfp_status(a.size));
        vfp_store(a.size, a.vd, result);
    }
    return true;
}

/// VRINTA, VRINTN, VRINTP and VRINTM: the rounding is in the instruction.
constexpr int directed_roundings[] = {FPROUNDING_TIEAWAY, FPROUNDING_TIEEVEN, FPROUNDING_POSINF, FPROUNDING_NEGINF};

bool trans_VRINT_directed(DisasContext* s, const Vfp& a) {
    bool go_on;
    if (!dc_has(s, aa32_vrint) || !gen_scalar_checks(s, a.size, {a.vd, a.vm}, &go_on)) {
        return false;
    }
    if (go_on) {
        const TCGv_i64 result = tcg_temp_new_i64();
        FP_HELPER_FOR_PRECISION(a.size, "rint%_directed", fp_round_directed)
        (result, vfp_load(a.size, a.vm), tcg_constant_i64(arm_rmode_to_softfloat(directed_roundings[a.rm])),
         vfp_status(a.size));
        vfp_store(a.size, a.vd, result);
    }
    return true;
}

template <class I>
auto to_fixed_emitter(MemOp size) {
    return fp_helper_for<"vfp_to@%", fp_to_fixed<I, float16>, fp_to_fixed<I, float32>, fp_to_fixed<I, float64>, I>(
        size);
}

template <class I>
auto rounded_to_int_emitter(MemOp size) {
    return fp_helper_for<tcg_helper_name_of<12>({std::is_signed_v<I> ? "vfp_tosi%" : "vfp_toui%"}),
                         fp_to_fixed_rounded<I, float16>, fp_to_fixed_rounded<I, float32>,
                         fp_to_fixed_rounded<I, float64>>(size);
}

/// VCVTA, VCVTN, VCVTP and VCVTM to a 32-bit integer in Sd.
bool trans_VCVT_directed(DisasContext* s, const Vfp& a) {
    bool go_on;
    if (!dc_has(s, aa32_vcvt_directed) || !gen_scalar_checks(s, a.size, {a.vm}, &go_on)) {
        return false;
    }
    if (go_on) {
        const TCGv_i64 result = tcg_temp_new_i64();
        (a.is_signed ? to_fixed_emitter<int32_t>(a.size) : to_fixed_emitter<uint32_t>(a.size))(
            result, vfp_load(a.size, a.vm), tcg_constant_i64(0),
            tcg_constant_i64(arm_rmode_to_softfloat(directed_roundings[a.rm])), vfp_status(a.size));
        vfp_store(MO_32, a.sd, result);
    }
    return true;
}

/// Between single and double precision: bits 9 and 8 give the source.
bool trans_VCVT_precision(DisasContext* s, const Vfp& a) {
    if (a.size == MO_16 || !dc_has(s, aa32_fpdp_v2) || !dregs_ok(s, {a.size == MO_32 ? a.dd : a.dm})) {
        return false;
    }
    if (!vfp_access_check(s)) {
        return true;
    }
    const TCGv_i64 result = tcg_temp_new_i64();
    if (a.size == MO_32) {
        fp_helper_i64<float_convert<float64, float32>, "vfp_fcvtds">(result, vfp_load(MO_32, a.sm),
                                                                     fpstatus_ptr(FP_STATUS_FPCR));
        vfp_store(MO_64, a.dd, result);
    } else {
        fp_helper_i64<float_convert<float32, float64>, "vfp_fcvtsd">(result, vfp_load(MO_64, a.dm),
                                                                     fpstatus_ptr(FP_STATUS_FPCR));
        vfp_store(MO_32, a.sd, result);
    }
    return true;
}

/// From a 32-bit integer in Sm, rounded as FPSCR says.
bool trans_VCVT_from_int(DisasContext* s, const Vfp& a) {
    bool go_on;
    if (!gen_scalar_checks(s, a.size, {a.vd}, &go_on)) {
        return false;
    }
    if (go_on) {
        const TCGv_i64 result = tcg_temp_new_i64();
        const auto convert = a.is_signed ? FP_HELPER_FOR_PRECISION(a.size, "vfp_slto%", fp_from_fixed, int32_t)
                                         : FP_HELPER_FOR_PRECISION(a.size, "vfp_ulto%", fp_from_fixed, uint32_t);
        convert(result, vfp_load(MO_32, a.sm), tcg_constant_i64(0), vfp_status(a.size));
        vfp_store(a.size, a.vd, result);
    }
    return true;
}

/// To a 32-bit integer in Sd: toward zero, or as FPSCR says. Bit 16 asks for a signed one.
bool trans_VCVT_to_int(DisasContext* s, const Vfp& a) {
    bool go_on;
    if (!gen_scalar_checks(s, a.size, {a.vm}, &go_on)) {
        return false;
    }
    if (go_on) {
        const TCGv_i64 result = tcg_temp_new_i64();
        const TCGv_ptr status = vfp_status(a.size);
        const TCGv_i64 value = vfp_load(a.size, a.vm);
        if (a.to_zero) {
            const TCGv_i64 mode = tcg_constant_i64(float_round_to_zero);
            (a.to_signed ? to_fixed_emitter<int32_t>(a.size) : to_fixed_emitter<uint32_t>(a.size))(
                result, value, tcg_constant_i64(0), mode, status);
        } else {
            const auto convert =
                a.to_signed ? rounded_to_int_emitter<int32_t>(a.size) : rounded_to_int_emitter<uint32_t>(a.size);
            convert(result, value, tcg_constant_i64(0), status);
        }
        vfp_store(MO_32, a.sd, result);
    }
    return true;
}

template <class I>
auto from_fixed_emitter(MemOp size) {
    return fp_helper_for<"vfp_@to%_round_to_nearest", fp_from_fixed_nearest<float16, I>,
                         fp_from_fixed_nearest<float32, I>, fp_from_fixed_nearest<float64, I>, I>(size);
}

/// In place, between a floating-point value and a fixed-point one of 16 or 32 bits. From fixed point rounds to
/// nearest, to fixed point toward zero; the result fills the register, extended as its type says.
bool trans_VCVT_fixed(DisasContext* s, const Vfp& a) {
    const bool allowed = a.size == MO_16   ? dc_has(s, aa32_fp16_arith)
                         : a.size == MO_32 ? dc_has(s, aa32_fpsp_v3)
                                           : dc_has(s, aa32_fpdp_v3) && dregs_ok(s, {a.vd});
    if (!allowed) {
        return false;
    }
    if (!vfp_access_check(s)) {
        return true;
    }
    const int shift = (a.wide ? 32 : 16) - a.fraction;
    const TCGv_i64 value = vfp_load(a.size, a.vd);
    const TCGv_ptr status = vfp_status(a.size);
    if (a.to_fixed) {
        const TCGv_i64 mode = tcg_constant_i64(float_round_to_zero);
        const auto convert = a.wide ? (a.is_unsigned ? to_fixed_emitter<uint32_t> : to_fixed_emitter<int32_t>)
                                    : (a.is_unsigned ? to_fixed_emitter<uint16_t> : to_fixed_emitter<int16_t>);
        convert(a.size)(value, value, tcg_constant_i64(shift), mode, status);
        if (a.size != MO_64) {
            // A 32-bit register holds the whole integer; vfp_store() keeps only the half of a half.
            tcg_gen_st32_i64(value, cpu_env, vfp_sreg_offset(a.vd));
            return true;
        }
    } else {
        const auto convert = a.wide ? (a.is_unsigned ? from_fixed_emitter<uint32_t> : from_fixed_emitter<int32_t>)
                                    : (a.is_unsigned ? from_fixed_emitter<uint16_t> : from_fixed_emitter<int16_t>);
        convert(a.size)(value, value, tcg_constant_i64(shift), status);
    }
    vfp_store(a.size, a.vd, value);
    return true;
}

bool trans_VJCVT(DisasContext* s, const Vfp& a) {
    if (a.size != MO_64 || !dc_has(s, aa32_fpdp_v2) || !dc_has(s, aa32_jscvt) || !dregs_ok(s, {a.dm})) {
        return false;
    }
    if (!vfp_access_check(s)) {
        return true;
    }
    const TCGv_i32 result = tcg_temp_new_i32();
    gen_helper_vjcvt(result, vfp_load(MO_64, a.dm), cpu_env);
    tcg_gen_st_i32(result, cpu_env, vfp_sreg_offset(a.sd));
    return true;
}

// The half-precision moves, which write one half of Sd.

bool trans_VINS(DisasContext* s, const Vfp& a) {
    if (short_vectors_active(s)) {
        return false;
    }
    if (!vfp_access_check(s)) {
        return true;
    }
    const TCGv_i32 half = tcg_temp_new_i32();
    tcg_gen_ld16u_i32(half, cpu_env, vfp_sreg_offset(a.sm));
    tcg_gen_st16_i32(half, cpu_env, vfp_sreg_offset(a.sd) + 2);
    return true;
}

bool trans_VMOVX(DisasContext* s, const Vfp& a) {
    if (short_vectors_active(s)) {
        return false;
    }
    if (!vfp_access_check(s)) {
        return true;
    }
    const TCGv_i32 half = tcg_temp_new_i32();
    tcg_gen_ld16u_i32(half, cpu_env, vfp_sreg_offset(a.sm) + 2);
    tcg_gen_st_i32(half, cpu_env, vfp_sreg_offset(a.sd));
    return true;
}

}  // namespace

#include "arm/translate/a32/vfp.decode.inc"

}  // namespace zova
