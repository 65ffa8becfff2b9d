// The instructions of M-profile cores that A-profile ones lack: MRS, MSR and CPS of the special registers; SG, TT,
// BXNS and BLXNS of the security extension; CLRM, the conditional selects and the low-overhead loops of v8.1-M; and
// the coprocessor space, where the lazy FP state instructions, VSCCLRM and the FP system registers live and where a
// disabled coprocessor raises the NOCP UsageFault before any other decoder can call the word undefined.

#include <optional>

#include "arm/cpu/cpu.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/fpscr.h"
#include "arm/cpu/helpers.h"
#include "arm/cpu/m_profile.h"
#include "arm/cpu/syndrome.h"
#include "arm/helpers/aarch32.h"
#include "arm/translate/a32/translate_a32.h"
#include "jit/tcg/gvec.h"

namespace zova {
namespace {

#include "arm/translate/a32/m_profile.records.inc"

// SYSm numbers that the translator writes itself; MSR of APSR with both mask bits is (0b11 << 10) | 0.
constexpr uint32_t SYSM_PRIMASK = 16;
constexpr uint32_t SYSM_FAULTMASK = 19;
constexpr uint32_t MSR_APSR_NZCVQG = 0xc00;

// The numbers of the FP system registers in VMRS, VMSR, VLDR and VSTR; FPSCR_FLAGS is this translator's own, for
// VMRS APSR_nzcv, FPSCR.
enum FpSysreg : int {
    FPSYS_FPSCR = 1,
    FPSYS_FPSCR_NZCVQC = 2,
    FPSYS_VPR = 12,
    FPSYS_P0 = 13,
    FPSYS_FPCXT_NS = 14,
    FPSYS_FPCXT_S = 15,
    FPSYS_FPSCR_FLAGS = 0xffff,
};

constexpr uint32_t NO_TAIL_PREDICATION = 4;

void gen_lookup_tb(DisasContext* s) {
    gen_update_pc(s, curr_insn_len(s));
    s->jump_type = DISAS_EXIT;
}

TCGv_i32 load_cpu_field(uint32_t offset) {
    const TCGv_i32 value = tcg_temp_new_i32();
    tcg_gen_ld_i32(value, cpu_env, offset);
    return value;
}

void store_cpu_field(TCGv_i32 value, uint32_t offset) { tcg_gen_st_i32(value, cpu_env, offset); }

constexpr uint32_t CONTROL_S = offsetof(ARMCPUState, v7m.control[M_REG_S]);
constexpr uint32_t FPCCR_S = offsetof(ARMCPUState, v7m.fpccr[M_REG_S]);
constexpr uint32_t FPCCR_NS = offsetof(ARMCPUState, v7m.fpccr[M_REG_NS]);
constexpr uint32_t FPDSCR_NS = offsetof(ARMCPUState, v7m.fpdscr[M_REG_NS]);
constexpr uint32_t VPR = offsetof(ARMCPUState, v7m.vpr);
constexpr uint32_t LTPSIZE = offsetof(ARMCPUState, v7m.ltpsize);
constexpr uint32_t FPSCR_WORD = offsetof(ARMCPUState, vfp.xregs[ARM_VFP_FPSCR]);

bool core_has_fpu(const DisasContext* s) { return dc_has(s, aa32_fpsp_v2) || dc_has(s, aa32_fpdp_v2); }

// The special registers.

bool trans_MRS_v7m(DisasContext* s, const MrsM& a) {
    const TCGv_i32 value = tcg_temp_new_i32();
    gen_helper_v7m_mrs(value, cpu_env, tcg_constant_i32(a.sysm));
    store_reg(s, a.rd, value);
    return true;
}

bool trans_MSR_v7m(DisasContext* s, const MsrM& a) {
    gen_helper_v7m_msr(cpu_env, tcg_constant_i32(a.mask << 10 | a.sysm), load_reg(s, a.rn));
    gen_rebuild_hflags(s, true);
    gen_update_pc(s, curr_insn_len(s));
    // The masks and the stack pointer that the next instructions see may have changed.
    s->jump_type = DISAS_EXIT;
    return true;
}

bool trans_CPS_v7m(DisasContext* s, const CpsM& a) {
    if (s->user) {
        return true;
    }
    const TCGv_i32 value = tcg_constant_i32(a.im);
    if (a.f) {
        gen_helper_v7m_msr(cpu_env, tcg_constant_i32(SYSM_FAULTMASK), value);
    }
    if (a.i) {
        gen_helper_v7m_msr(cpu_env, tcg_constant_i32(SYSM_PRIMASK), value);
    }
    gen_rebuild_hflags(s, false);
    gen_update_pc(s, curr_insn_len(s));
    s->jump_type = DISAS_EXIT;
    return true;
}

// The security extension.

bool trans_SG(DisasContext* s, const Sg&) {
    // Entering Secure state from a non-secure caller happens when the CPU fetches the SG; here it only ends an IT
    // block, as an IT instruction would.
    if (s->m_secure) {
        s->condexec_cond = 0;
        s->condexec_mask = 0;
    }
    return true;
}

bool trans_TT(DisasContext* s, const Tt& a) {
    if (a.rd == 13 || a.rd == 15 || a.rn == 15 || (a.a && !s->m_secure)) {
        gen_undefined_insn(s);
        return true;
    }
    const TCGv_i32 response = tcg_temp_new_i32();
    gen_helper_v7m_tt(response, cpu_env, load_reg(s, a.rn), tcg_constant_i32(a.a << 1 | a.t));
    store_reg(s, a.rd, response);
    return true;
}

bool trans_BXNS(DisasContext* s, const BranchNs& a) {
    if (!s->m_secure) {
        gen_undefined_insn(s);
        return true;
    }
    gen_helper_v7m_bxns(cpu_env, load_reg(s, a.rm));
    s->jump_type = DISAS_EXIT;
    return true;
}

bool trans_BLXNS(DisasContext* s, const BranchNs& a) {
    if (!s->m_secure) {
        gen_undefined_insn(s);
        return true;
    }
    const TCGv_i32 target = load_reg(s, a.rm);
    // The helper takes the return address from the PC.
    gen_update_pc(s, curr_insn_len(s));
    gen_helper_v7m_blxns(cpu_env, target);
    s->jump_type = DISAS_EXIT;
    return true;
}

// v8.1-M general instructions.

bool trans_CLRM(DisasContext* s, const Clrm& a) {
    s->eci_handled = true;
    const TCGv_i32 zero = tcg_constant_i32(0);
    for (int r = 0; r < 15; r++) {
        if (a.list & (1 << r)) {
            tcg_gen_mov_i32(cpu_R[r], zero);
        }
    }
    if (a.list & (1 << 15)) {
        gen_helper_v7m_msr(cpu_env, tcg_constant_i32(MSR_APSR_NZCVQG), zero);
    }
    clear_eci_state(s);
    return true;
}

bool trans_CSEL(DisasContext* s, const CondSelect& a) {
    if (!dc_has(s, ARM_FEATURE_V8_1M) || a.rm == 13 || a.rd == 13 || a.rd == 15 || a.rn == 13 || a.fcond >= 14) {
        return false;
    }
    const TCGv_i32 zero = tcg_constant_i32(0);
    const TCGv_i32 taken = a.rn == 15 ? zero : load_reg(s, a.rn);
    const TCGv_i32 other = tcg_temp_new_i32();
    if (a.rm == 15) {
        tcg_gen_movi_i32(other, 0);
    } else {
        load_reg_var(s, other, a.rm);
    }
    switch (a.op) {
    case 0: break;                                     // CSEL
    case 1: tcg_gen_addi_i32(other, other, 1); break;  // CSINC
    case 2: tcg_gen_not_i32(other, other); break;      // CSINV
    case 3: tcg_gen_neg_i32(other, other); break;      // CSNEG
    default: assert(!"trans_CSEL: impossible operation");
    }
    const DisasCompare c = arm_cond_compare(a.fcond);
    const TCGv_i32 result = tcg_temp_new_i32();
    tcg_gen_movcond_i32(c.cond, result, c.value, zero, taken, other);
    store_reg(s, a.rd, result);
    return true;
}

// Low-overhead loops and branch future.

bool trans_BF(DisasContext* s, const BranchFuture& a) {
    // The hints only say where a branch will be; without a model of the loop-branch cache they do nothing.
    return dc_has(s, aa32_lob) && a.boff != 0;
}

bool trans_DLS(DisasContext* s, const LowOverhead& a) {
    if (!dc_has(s, aa32_lob) || a.rn == 13 || a.rn == 15) {
        return false;
    }
    if (a.size != NO_TAIL_PREDICATION) {
        if (!dc_has(s, aa32_mve)) {
            return false;
        }
        if (!vfp_access_check(s)) {
            return true;
        }
    }
    store_reg(s, 14, load_reg(s, a.rn));
    if (a.size != NO_TAIL_PREDICATION) {
        store_cpu_field(tcg_constant_i32(a.size), LTPSIZE);
        // The element size is a block flag of the loop body.
        s->jump_type = DISAS_UPDATE_NOCHAIN;
    }
    return true;
}

bool trans_WLS(DisasContext* s, const LowOverhead& a) {
    if (!dc_has(s, aa32_lob) || a.rn == 13 || a.rn == 15 || s->condexec_mask) {
        return false;
    }
    if (a.size != NO_TAIL_PREDICATION) {
        if (!dc_has(s, aa32_mve)) {
            return false;
        }
        // Checked here and not by the FP access check, whose context changes are due only when the loop is entered.
        if (s->fp_excp_el) {
            gen_exception_insn_el_v(s, 0, EXCP_NOCP, syn_uncategorized(), tcg_constant_i32(s->fp_excp_el));
            return true;
        }
    }
    const DisasLabel skip = gen_disas_label(s);
    tcg_gen_brcondi_i32(TCG_COND_EQ, cpu_R[a.rn], 0, skip.label);
    store_reg(s, 14, load_reg(s, a.rn));
    if (a.size != NO_TAIL_PREDICATION) {
        const bool ok = vfp_access_check(s);
        assert(ok && "the FP enable was checked above");
        store_cpu_field(tcg_constant_i32(a.size), LTPSIZE);
    }
    gen_set_condexec(s);
    gen_a32_goto_tb(s, 1, curr_insn_len(s));
    set_disas_label(s, skip);
    gen_jmp(s, 4 + a.imm);
    return true;
}

bool trans_LE(DisasContext* s, const LowOverhead& a) {
    if (!dc_has(s, aa32_lob) || (a.f && a.tp) || s->condexec_mask) {
        return false;
    }
    if (a.tp) {
        if (!dc_has(s, aa32_mve)) {
            return false;
        }
        if (!vfp_access_check(s)) {
            s->eci_handled = true;
            return true;
        }
    }
    // LE and LETP keep a pending ECI state.
    s->eci_handled = true;
    const bool fpu_active = s->fp_excp_el == 0 && !s->m_lspact && !s->m_new_fp_ctxt_needed;
    if (!a.tp && dc_has(s, aa32_mve) && fpu_active) {
        // A loop that DLSTP or WLSTP started must end with LETP.
        const DisasLabel no_tail = gen_disas_label(s);
        tcg_gen_brcondi_i32(TCG_COND_EQ, load_cpu_field(LTPSIZE), NO_TAIL_PREDICATION, no_tail.label);
        gen_exception_insn(s, 0, EXCP_INVSTATE, syn_uncategorized());
        set_disas_label(s, no_tail);
    }
    if (a.f) {
        // Loop for ever: LR stays as it is.
        gen_jmp(s, 4 - a.imm);
        return true;
    }
    const DisasLabel loopend = gen_disas_label(s);
    if (!a.tp) {
        tcg_gen_brcondi_i32(TCG_COND_LEU, cpu_R[14], 1, loopend.label);
        tcg_gen_subi_i32(cpu_R[14], cpu_R[14], 1);
    } else {
        // Each iteration does 16 bytes' worth of elements of the loop's size.
        const TCGv_i32 decr = tcg_temp_new_i32();
        const TCGv_i32 ltpsize = load_cpu_field(LTPSIZE);
        tcg_gen_sub_i32(decr, tcg_constant_i32(4), ltpsize);
        tcg_gen_shl_i32(decr, tcg_constant_i32(1), decr);
        tcg_gen_brcond_i32(TCG_COND_LEU, cpu_R[14], decr, loopend.label);
        tcg_gen_sub_i32(cpu_R[14], cpu_R[14], decr);
    }
    gen_jmp(s, 4 - a.imm);
    set_disas_label(s, loopend);
    if (a.tp) {
        store_cpu_field(tcg_constant_i32(NO_TAIL_PREDICATION), LTPSIZE);
    }
    gen_set_condexec(s);
    gen_a32_goto_tb(s, 1, curr_insn_len(s));
    return true;
}

bool trans_LCTP(DisasContext* s, const LowOverhead&) {
    if (!vfp_access_check(s)) {
        return true;
    }
    store_cpu_field(tcg_constant_i32(NO_TAIL_PREDICATION), LTPSIZE);
    return true;
}

// The coprocessor space.

bool trans_NOCP(DisasContext* s, const Nocp& a) {
    assert(dc_has(s, ARM_FEATURE_M));
    int cp = a.cp;
    if (cp == 11 || (dc_has(s, ARM_FEATURE_V8_1M) && (cp == 8 || cp == 9 || cp >= 14))) {
        cp = 10;
    }
    if (cp != 10) {
        gen_exception_insn(s, 0, EXCP_NOCP, syn_uncategorized());
        return true;
    }
    if (s->fp_excp_el == 0) {
        return false;  // The FP, vector and Neon decoders have the word.
    }
    gen_exception_insn_el(s, 0, EXCP_NOCP, syn_uncategorized(), s->fp_excp_el);
    return true;
}

bool trans_VLLDM_VLSTM(DisasContext* s, const LazyFp& a) {
    if (!dc_has(s, ARM_FEATURE_M) || !dc_has(s, ARM_FEATURE_V8)) {
        return false;
    }
    // The form that names D0-D31 behaves as the other: the helpers do not need to know which it was.
    if (a.op && !dc_has(s, ARM_FEATURE_V8_1M)) {
        return false;
    }
    // Undefined rather than a NOCP UsageFault, so these come before the coprocessor checks.
    if ((!a.op && dc_has(s, aa32_simd_r32)) || !s->m_secure) {
        gen_undefined_insn(s);
        return true;
    }
    s->eci_handled = true;
    if (!core_has_fpu(s)) {
        clear_eci_state(s);
        return true;
    }
    const TCGv_i32 address = load_reg(s, a.rn);
    (a.l ? gen_helper_v7m_vlldm : gen_helper_v7m_vlstm)(cpu_env, address);
    clear_eci_state(s);
    // The FP control state, and with it the block flags, may have changed.
    s->jump_type = DISAS_UPDATE_EXIT;
    return true;
}

bool trans_VSCCLRM(DisasContext* s, const ClearFp& a) {
    if (!dc_has(s, aa32_m_sec_state)) {
        return false;
    }
    if (!dc_has(s, ARM_FEATURE_M_MAIN) || !s->m_secure) {
        gen_undefined_insn(s);
        return true;
    }
    s->eci_handled = true;
    if (!dc_has(s, aa32_vfp_simd)) {
        clear_eci_state(s);
        return true;
    }
    // Without an active FP context (ASPEN set and SFPA clear) there is nothing to clear, nor anything to check.
    const TCGv_i32 aspen_clear = load_cpu_field(FPCCR_S);
    tcg_gen_andi_i32(aspen_clear, aspen_clear, V7M_FPCCR_ASPEN);
    tcg_gen_xori_i32(aspen_clear, aspen_clear, V7M_FPCCR_ASPEN);
    const TCGv_i32 active = load_cpu_field(CONTROL_S);
    tcg_gen_andi_i32(active, active, V7M_CONTROL_SFPA);
    tcg_gen_or_i32(active, active, aspen_clear);
    arm_gen_condlabel(s);
    tcg_gen_brcondi_i32(TCG_COND_EQ, active, 0, s->condlabel.label);

    if (s->fp_excp_el) {
        gen_exception_insn_el(s, 0, EXCP_NOCP, syn_uncategorized(), s->fp_excp_el);
        return true;
    }
    int top = a.vd + a.imm - 1;
    int bottom = a.vd;
    if (a.size == 3) {
        top = top * 2 + 1;
        bottom *= 2;
    }
    if (top > 63 || (top > 31 && !(top & 1))) {
        gen_undefined_insn(s);
        return true;
    }
    if (top > 31 && !dc_has(s, aa32_simd_r32)) {
        top = 31;  // D16-D31 do not exist here: asking to clear them is not an error.
    }
    if (!vfp_access_check(s)) {
        return true;
    }
    // Single registers from bottom to top; a list that starts above a clamped top clears nothing.
    const TCGv_i64 zero = tcg_constant_i64(0);
    if (bottom <= top && (bottom & 1)) {
        tcg_gen_st32_i64(zero, cpu_env, vfp_sreg_offset(bottom));
        bottom++;
    }
    for (; bottom + 1 <= top; bottom += 2) {
        tcg_gen_st_i64(zero, cpu_env, vfp_dreg_offset(bottom >> 1));
    }
    if (bottom == top) {
        tcg_gen_st32_i64(zero, cpu_env, vfp_sreg_offset(bottom));
    }
    if (dc_has(s, aa32_mve)) {
        store_cpu_field(tcg_constant_i32(0), VPR);
    }
    clear_eci_state(s);
    return true;
}

// The FP system registers. The value of a write comes from a loader, and that of a read goes to a storer, so that
// one generator serves VMSR and VLDR, and another VMRS and VSTR. Called with `do_access` false, a loader or storer
// only does what the instruction does besides the access, such as writing the base register back.

using FpLoader = std::optional<TCGv_i32> (*)(DisasContext* s, const void* args, bool do_access);
using FpStorer = void (*)(DisasContext* s, const void* args, std::optional<TCGv_i32> value, bool do_access);

enum class FpCheck { Decline, Done, Continue };

FpCheck fp_sysreg_checks(DisasContext* s, int regno) {
    if (!dc_has(s, aa32_fpsp_v2) && !dc_has(s, aa32_mve)) {
        return FpCheck::Decline;
    }
    switch (regno) {
    case FPSYS_FPSCR:
    case FPSYS_FPSCR_FLAGS: break;
    case FPSYS_FPSCR_NZCVQC:
        if (!dc_has(s, ARM_FEATURE_V8_1M)) {
            return FpCheck::Decline;
        }
        break;
    case FPSYS_VPR:
    case FPSYS_P0:
        if (!dc_has(s, aa32_mve)) {
            return FpCheck::Decline;
        }
        break;
    case FPSYS_FPCXT_NS:
    case FPSYS_FPCXT_S:
        if (!dc_has(s, ARM_FEATURE_V8_1M) || !s->m_secure) {
            return FpCheck::Decline;
        }
        break;
    default: return FpCheck::Decline;
    }
    // FPCXT_NS makes its own check, on the path where the FP context is active.
    if (regno != FPSYS_FPCXT_NS && !vfp_access_check(s)) {
        return FpCheck::Done;
    }
    return FpCheck::Continue;
}

/// Branches when the FP context is active: ASPEN clear, or FPCA set.
void gen_branch_fp_active(TCGLabel* label) {
    const TCGv_i32 aspen_clear = load_cpu_field(FPCCR_NS);
    tcg_gen_andi_i32(aspen_clear, aspen_clear, V7M_FPCCR_ASPEN);
    tcg_gen_xori_i32(aspen_clear, aspen_clear, V7M_FPCCR_ASPEN);
    const TCGv_i32 fpca = load_cpu_field(CONTROL_S);
    tcg_gen_andi_i32(fpca, fpca, V7M_CONTROL_FPCA);
    tcg_gen_or_i32(fpca, fpca, aspen_clear);
    tcg_gen_brcondi_i32(TCG_COND_NE, fpca, 0, label);
}

void gen_fpcxt_s_write(DisasContext* s, TCGv_i32 value) {
    const TCGv_i32 sfpa = tcg_temp_new_i32();
    tcg_gen_shri_i32(sfpa, value, 31);
    const TCGv_i32 control = load_cpu_field(CONTROL_S);
    tcg_gen_deposit_i32(control, control, sfpa, 3, 1);
    store_cpu_field(control, CONTROL_S);
    tcg_gen_andi_i32(value, value, 0x0fffffff);
    gen_helper_vfp_set_fpscr(cpu_env, value);
    s->jump_type = DISAS_UPDATE_NOCHAIN;
}

bool gen_M_fp_sysreg_write(DisasContext* s, int regno, FpLoader load, const void* args) {
    switch (fp_sysreg_checks(s, regno)) {
    case FpCheck::Decline: return false;
    case FpCheck::Done: return true;
    case FpCheck::Continue: break;
    }
    switch (regno) {
    case FPSYS_FPSCR:
        gen_helper_vfp_set_fpscr(cpu_env, *load(s, args, true));
        gen_lookup_tb(s);
        break;
    case FPSYS_FPSCR_NZCVQC: {
        const TCGv_i32 value = *load(s, args, true);
        if (dc_has(s, aa32_mve)) {
            const TCGv_i32 qc = tcg_temp_new_i32();
            tcg_gen_andi_i32(qc, value, FPSCR_QC);
            tcg_gen_gvec_dup_i32(MO_32, offsetof(ARMCPUState, vfp.qc), 16, 16, qc);
        }
        const TCGv_i32 fpscr = load_cpu_field(FPSCR_WORD);
        tcg_gen_andi_i32(fpscr, fpscr, ~FPSCR_NZCV);
        tcg_gen_andi_i32(value, value, FPSCR_NZCV);
        tcg_gen_or_i32(fpscr, fpscr, value);
        store_cpu_field(fpscr, FPSCR_WORD);
        break;
    }
    case FPSYS_VPR:
        if (s->user) {
            load(s, args, false);  // Ignored, but the base register is still written back.
            break;
        }
        store_cpu_field(*load(s, args, true), VPR);
        s->jump_type = DISAS_UPDATE_NOCHAIN;
        break;
    case FPSYS_P0: {
        const TCGv_i32 vpr = load_cpu_field(VPR);
        tcg_gen_deposit_i32(vpr, vpr, *load(s, args, true), 0, 16);
        store_cpu_field(vpr, VPR);
        s->jump_type = DISAS_UPDATE_NOCHAIN;
        break;
    }
    case FPSYS_FPCXT_NS: {
        const DisasLabel active = gen_disas_label(s);
        const DisasLabel end = gen_disas_label(s);
        gen_branch_fp_active(active.label);
        // With no active FP context the write is ignored.
        load(s, args, false);
        tcg_gen_br(end.label);
        set_disas_label(s, active);
        if (!vfp_access_check_mprofile(s, true)) {
            // The exception is taken only on this path.
            s->jump_type = DISAS_NEXT;
            set_disas_label(s, end);
            break;
        }
        gen_fpcxt_s_write(s, *load(s, args, true));
        set_disas_label(s, end);
        break;
    }
    case FPSYS_FPCXT_S: gen_fpcxt_s_write(s, *load(s, args, true)); break;
    default: assert(!"gen_M_fp_sysreg_write: unknown register");
    }
    return true;
}

bool gen_M_fp_sysreg_read(DisasContext* s, int regno, FpStorer store, const void* args) {
    switch (fp_sysreg_checks(s, regno)) {
    case FpCheck::Decline: return false;
    case FpCheck::Done: return true;
    case FpCheck::Continue: break;
    }
    const TCGv_i32 value = tcg_temp_new_i32();
    switch (regno) {
    case FPSYS_FPSCR:
        gen_helper_vfp_get_fpscr(value, cpu_env);
        store(s, args, value, true);
        break;
    case FPSYS_FPSCR_NZCVQC:
        if (dc_has(s, aa32_mve)) {
            gen_helper_vfp_get_fpscr(value, cpu_env);
            tcg_gen_andi_i32(value, value, FPSCR_NZCV | FPSCR_QC);
            store(s, args, value, true);
            break;
        }
        [[fallthrough]];
    case FPSYS_FPSCR_FLAGS:
        tcg_gen_ld_i32(value, cpu_env, FPSCR_WORD);
        tcg_gen_andi_i32(value, value, FPSCR_NZCV);
        store(s, args, value, true);
        break;
    case FPSYS_VPR:
        if (s->user) {
            store(s, args, std::nullopt, false);
            break;
        }
        tcg_gen_ld_i32(value, cpu_env, VPR);
        store(s, args, value, true);
        break;
    case FPSYS_P0:
        tcg_gen_ld_i32(value, cpu_env, VPR);
        tcg_gen_andi_i32(value, value, 0xffff);
        store(s, args, value, true);
        break;
    case FPSYS_FPCXT_S: {
        const TCGv_i32 sfpa = load_cpu_field(CONTROL_S);
        tcg_gen_andi_i32(sfpa, sfpa, V7M_CONTROL_SFPA);
        tcg_gen_shli_i32(sfpa, sfpa, 28);
        gen_helper_vfp_get_fpscr(value, cpu_env);
        tcg_gen_andi_i32(value, value, 0x0fffffff);
        tcg_gen_or_i32(value, value, sfpa);
        // Stored first: a store that faults leaves SFPA and FPSCR as they were.
        store(s, args, value, true);
        const TCGv_i32 control = load_cpu_field(CONTROL_S);
        tcg_gen_andi_i32(control, control, ~V7M_CONTROL_SFPA);
        store_cpu_field(control, CONTROL_S);
        gen_helper_vfp_set_fpscr(cpu_env, load_cpu_field(FPDSCR_NS));
        gen_lookup_tb(s);
        break;
    }
    case FPSYS_FPCXT_NS: {
        const DisasLabel active = gen_disas_label(s);
        const DisasLabel end = gen_disas_label(s);
        gen_branch_fp_active(active.label);
        // With no active FP context the value is the default of Non-secure state.
        tcg_gen_ld_i32(value, cpu_env, FPDSCR_NS);
        store(s, args, value, true);
        tcg_gen_br(end.label);
        set_disas_label(s, active);
        if (!vfp_access_check_mprofile(s, true)) {
            s->jump_type = DISAS_NEXT;
            set_disas_label(s, end);
            gen_lookup_tb(s);
            break;
        }
        const TCGv_i32 fpscr = tcg_temp_new_i32();
        gen_helper_vfp_get_fpscr(fpscr, cpu_env);
        const TCGv_i32 sfpa = load_cpu_field(CONTROL_S);
        tcg_gen_andi_i32(sfpa, sfpa, V7M_CONTROL_SFPA);
        const TCGv_i32 active_value = tcg_temp_new_i32();
        tcg_gen_andi_i32(active_value, fpscr, 0x0fffffff);
        const TCGv_i32 sfpa_top = tcg_temp_new_i32();
        tcg_gen_shli_i32(sfpa_top, sfpa, 28);
        tcg_gen_or_i32(active_value, active_value, sfpa_top);
        store(s, args, active_value, true);
        const TCGv_i32 new_fpscr = tcg_temp_new_i32();
        tcg_gen_movcond_i32(TCG_COND_EQ, new_fpscr, sfpa, tcg_constant_i32(0), load_cpu_field(FPDSCR_NS), fpscr);
        gen_helper_vfp_set_fpscr(cpu_env, new_fpscr);
        set_disas_label(s, end);
        gen_lookup_tb(s);
        break;
    }
    default: assert(!"gen_M_fp_sysreg_read: unknown register");
    }
    return true;
}

std::optional<TCGv_i32> gpr_to_fp_sysreg(DisasContext* s, const void* args, bool do_access) {
    if (!do_access) {
        return std::nullopt;
    }
    return load_reg(s, static_cast<const FpSysregMove*>(args)->rt);
}

void fp_sysreg_to_gpr(DisasContext* s, const void* args, std::optional<TCGv_i32> value, bool do_access) {
    if (!do_access) {
        return;
    }
    const int rt = static_cast<const FpSysregMove*>(args)->rt;
    if (rt == 15) {
        gen_set_nzcv(*value);
    } else {
        store_reg(s, rt, *value);
    }
}

/// The address of a VLDR or VSTR of a system register, with a stack limit check of SP when it is written back.
TCGv_i32 fp_sysreg_address(DisasContext* s, const FpSysregMemory& a) {
    const TCGv_i32 address = load_reg(s, a.rn);
    if (a.p) {
        tcg_gen_addi_i32(address, address, a.a ? a.imm : -a.imm);
    }
    if (s->m_stackcheck && a.rn == 13 && a.w) {
        gen_helper_v8m_stackcheck(cpu_env, address);
    }
    return address;
}

void fp_sysreg_writeback(DisasContext* s, const FpSysregMemory& a, TCGv_i32 address) {
    if (!a.w) {
        return;
    }
    if (!a.p) {
        tcg_gen_addi_i32(address, address, a.a ? a.imm : -a.imm);
    }
    store_reg(s, a.rn, address);
}

std::optional<TCGv_i32> memory_to_fp_sysreg(DisasContext* s, const void* args, bool do_access) {
    const auto& a = *static_cast<const FpSysregMemory*>(args);
    if (!do_access && !a.w) {
        return std::nullopt;
    }
    const TCGv_i32 address = fp_sysreg_address(s, a);
    std::optional<TCGv_i32> value;
    if (do_access) {
        value = tcg_temp_new_i32();
        gen_load(s, *value, address, MO_UL | MO_ALIGN);
    }
    fp_sysreg_writeback(s, a, address);
    return value;
}

void fp_sysreg_to_memory(DisasContext* s, const void* args, std::optional<TCGv_i32> value, bool do_access) {
    const auto& a = *static_cast<const FpSysregMemory*>(args);
    if (!do_access && !a.w) {
        return;
    }
    const TCGv_i32 address = fp_sysreg_address(s, a);
    if (do_access) {
        gen_store(s, *value, address, MO_UL | MO_ALIGN);
    }
    fp_sysreg_writeback(s, a, address);
}

bool trans_VMSR_VMRS_m(DisasContext* s, const FpSysregMove& a) {
    if (a.rt == 15) {
        // Only VMRS APSR_nzcv, FPSCR.
        if (!a.l || a.reg != FPSYS_FPSCR) {
            return false;
        }
        return gen_M_fp_sysreg_read(s, FPSYS_FPSCR_FLAGS, fp_sysreg_to_gpr, &a);
    }
    return a.l ? gen_M_fp_sysreg_read(s, a.reg, fp_sysreg_to_gpr, &a)
               : gen_M_fp_sysreg_write(s, a.reg, gpr_to_fp_sysreg, &a);
}

bool trans_VLDR_sysreg(DisasContext* s, const FpSysregMemory& a) {
    if (!dc_has(s, ARM_FEATURE_V8_1M) || a.rn == 15) {
        return false;
    }
    return gen_M_fp_sysreg_write(s, a.reg, memory_to_fp_sysreg, &a);
}

bool trans_VSTR_sysreg(DisasContext* s, const FpSysregMemory& a) {
    if (!dc_has(s, ARM_FEATURE_V8_1M) || a.rn == 15) {
        return false;
    }
    return gen_M_fp_sysreg_read(s, a.reg, fp_sysreg_to_memory, &a);
}

}  // namespace

#include "arm/translate/a32/m_profile.decode.inc"

}  // namespace zova
