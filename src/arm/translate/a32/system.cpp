// The AArch32 instructions of modes and exceptions: the banked registers, CPS, SETEND, SETPAN, SRS and RFE, ERET,
// HVC, SMC and HLT, for A32 and Thumb.

#include <bit>

#include <optional>

#include "arm/cpu/cpu.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/psr.h"
#include "arm/cpu/syndrome.h"
#include "arm/helpers/aarch32.h"
#include "arm/helpers/system.h"
#include "arm/sysregs/fields.h"
#include "arm/translate/a32/translate_a32.h"

namespace zova {
namespace {

#include "arm/translate/a32/system.records.inc"

/// Refuses an access at translation time with the undefined-instruction exception.
bool gen_banked_refusal(DisasContext* s) {
    gen_exception_insn(s, 0, EXCP_UDEF, syn_uncategorized());
    return false;
}

/// The mode and register that a banked MRS or MSR names.
struct BankedRegister {
    int tgtmode = 0;
    int regno = 0;
};

/// The mode whose banked SPSR, or whose pair of R13 and R14, `sysm` names.
std::optional<int> banked_mode(int sysm) {
    switch (sysm) {
    case 0x0e: return ARM_MODE_FIQ;
    case 0x10: return ARM_MODE_IRQ;
    case 0x12: return ARM_MODE_SVC;
    case 0x14: return ARM_MODE_ABT;
    case 0x16: return ARM_MODE_UND;
    case 0x1c: return ARM_MODE_MON;
    case 0x1e: return ARM_MODE_HYP;
    default: return std::nullopt;
    }
}

/// Works out which mode and register a banked MRS or MSR names. None once it has emitted the exception of a register
/// that is not there or that the current level may not reach.
std::optional<BankedRegister> msr_banked_access_decode(DisasContext* s, bool spsr, int sysm, int rn) {
    const auto refuse = [s]() -> std::optional<BankedRegister> {
        gen_banked_refusal(s);
        return std::nullopt;
    };
    if ((!dc_has(s, ARM_FEATURE_V8) && !dc_has(s, ARM_FEATURE_EL2)) || s->user || rn == 15) {
        return refuse();
    }
    BankedRegister bank;
    if (spsr) {
        const std::optional<int> mode = banked_mode(sysm);
        if (!mode) {
            return refuse();
        }
        bank = {.tgtmode = *mode, .regno = 16};
    } else if (sysm < 7) {
        bank = {.tgtmode = ARM_MODE_USR, .regno = sysm + 8};
    } else if (sysm >= 8 && sysm < 15) {
        bank = {.tgtmode = ARM_MODE_FIQ, .regno = sysm};
    } else {
        // Pairs of R13 and R14; FIQ's are among the registers above.
        const int pair = sysm & ~1;
        const std::optional<int> mode = pair == 0x0e ? std::nullopt : banked_mode(pair);
        if (!mode) {
            return refuse();
        }
        // ELR_hyp takes the place of Hyp mode's LR.
        bank = {.tgtmode = *mode, .regno = sysm & 1 ? 13 : *mode == ARM_MODE_HYP ? 17 : 14};
    }
    if (bank.tgtmode == ARM_MODE_MON) {
        if (!dc_has(s, ARM_FEATURE_EL3) || s->ns) {
            return refuse();
        }
        if (s->current_el == 1) {
            // Secure EL1 under an AArch64 EL3: the access traps to EL3, or to a Secure EL2 where there is one.
            TCGv_i32 target_el = tcg_constant_i32(3);
            if (dc_has(s, ARM_FEATURE_AARCH64) && dc_has(s, aa64_sel2)) {
                const TCGv_i32 scr = tcg_temp_new_i32();
                tcg_gen_ld_i32(scr, cpu_env, offsetof(ARMCPUState, sysregs.scr_el3));
                tcg_gen_sextract_i32(scr, scr, std::countr_zero(SCR_EEL2), 1);
                tcg_gen_addi_i32(scr, scr, 3);
                target_el = scr;
            }
            gen_exception_insn_el_v(s, 0, EXCP_UDEF, syn_uncategorized(), target_el);
            return std::nullopt;
        }
    }
    if (bank.tgtmode == ARM_MODE_HYP &&
        (!dc_has(s, ARM_FEATURE_EL2) || s->current_el < 2 || (s->current_el == 2 && bank.regno != 17))) {
        return refuse();
    }
    return bank;
}

bool trans_MRS_bank(DisasContext* s, const MrsBanked& a) {
    if (dc_has(s, ARM_FEATURE_M)) {
        return false;
    }
    const std::optional<BankedRegister> bank = msr_banked_access_decode(s, a.spsr, a.sysm, a.rd);
    if (!bank) {
        return true;
    }
    gen_set_condexec(s);
    gen_update_pc(s, 0);
    const TCGv_i32 value = tcg_temp_new_i32();
    gen_helper_mrs_banked(value, cpu_env, tcg_constant_i32(bank->tgtmode), tcg_constant_i32(bank->regno));
    tcg_gen_mov_i32(cpu_R[a.rd], value);
    s->jump_type = DISAS_UPDATE_EXIT;
    return true;
}

bool trans_MSR_bank(DisasContext* s, const MsrBanked& a) {
    if (dc_has(s, ARM_FEATURE_M)) {
        return false;
    }
    const std::optional<BankedRegister> bank = msr_banked_access_decode(s, a.spsr, a.sysm, a.rn);
    if (!bank) {
        return true;
    }
    gen_set_condexec(s);
    gen_update_pc(s, 0);
    gen_helper_msr_banked(cpu_env, load_reg(s, a.rn), tcg_constant_i32(bank->tgtmode), tcg_constant_i32(bank->regno));
    s->jump_type = DISAS_UPDATE_EXIT;
    return true;
}

bool trans_t32_MRS(DisasContext* s, const T32Mrs& a) { return a.rd != 13 && gen_mrs(s, a.spsr, a.rd); }

bool trans_t32_MSR(DisasContext* s, const T32Msr& a) {
    if (a.rn == 13 || a.rn == 15 || a.mask == 0) {
        return false;
    }
    return gen_msr(s, a.spsr, a.mask, load_reg(s, a.rn));
}

bool trans_CPS(DisasContext* s, const Cps& a) {
    if (!dc_has(s, ARM_FEATURE_V6) || dc_has(s, ARM_FEATURE_M)) {
        return false;
    }
    // A mode without M is unpredictable. A change of the masks that names none changes nothing.
    if (a.imod == 1 || (!a.m && a.mode != 0)) {
        return false;
    }
    if (s->user) {
        return true;
    }
    uint32_t mask = 0, value = 0;
    if (a.imod & 2) {
        mask = (a.a ? CPSR_A : 0) | (a.i ? CPSR_I : 0) | (a.f ? CPSR_F : 0);
        value = a.imod & 1 ? mask : 0;
    }
    if (a.m) {
        mask |= CPSR_M;
        value |= a.mode;
    }
    if (mask != 0) {
        gen_set_cpsr(s, mask, tcg_constant_i32(value));
    }
    return true;
}

bool trans_SETEND(DisasContext* s, const Setend& a) {
    if (!dc_has(s, ARM_FEATURE_V6) || dc_has(s, ARM_FEATURE_M) || s->setend_undef) {
        return false;
    }
    if (a.big != (s->be_data == MO_BE)) {
        gen_helper_setend(cpu_env);
        s->jump_type = DISAS_UPDATE_EXIT;
    }
    return true;
}

/// PSTATE.PAN, which changes the MMU index of the privileged modes. User mode has no PAN to set, and in an IT block
/// the instruction is unpredictable: undefined here.
bool trans_SETPAN(DisasContext* s, const Setpan& a) {
    if (s->condexec_mask) {
        return false;
    }
    if (s->current_el != 0) {
        gen_set_cpsr(s, CPSR_PAN, tcg_constant_i32(a.pan ? CPSR_PAN : 0));
    }
    return true;
}

/// The offsets of SRS and RFE from the base: before the first word, and from the second word to the write-back.
struct ReturnStateOffsets {
    int before, after;
};

constexpr ReturnStateOffsets return_state_offsets(bool pre, bool up) {
    if (up) {
        return pre ? ReturnStateOffsets{4, 0} : ReturnStateOffsets{0, 4};
    }
    return pre ? ReturnStateOffsets{-8, -4} : ReturnStateOffsets{-4, -8};
}

bool trans_SRS(DisasContext* s, const Srs& a) {
    if (!dc_has(s, ARM_FEATURE_V6) || dc_has(s, ARM_FEATURE_M)) {
        return false;
    }
    if (s->current_el == 1 && !s->ns && a.mode == ARM_MODE_MON) {
        // Secure EL1 under an AArch64 EL3 traps to it.
        gen_exception_insn_el(s, 0, EXCP_UDEF, syn_uncategorized(), 3);
        return true;
    }
    bool allowed;
    switch (a.mode) {
    case ARM_MODE_USR:
    case ARM_MODE_FIQ:
    case ARM_MODE_IRQ:
    case ARM_MODE_SVC:
    case ARM_MODE_ABT:
    case ARM_MODE_UND:
    case ARM_MODE_SYS: allowed = true; break;
    case ARM_MODE_HYP: allowed = s->current_el != 1 && dc_has(s, ARM_FEATURE_EL2); break;
    case ARM_MODE_MON: allowed = s->current_el == 3; break;
    default: allowed = false; break;
    }
    if (s->current_el == 0 || s->current_el == 2 || !allowed) {
        gen_undefined_insn(s);
        return true;
    }
    const ReturnStateOffsets offsets = return_state_offsets(a.pre, a.up);
    gen_set_condexec(s);
    gen_update_pc(s, 0);
    const TCGv_i32 address = tcg_temp_new_i32();
    gen_helper_get_r13_banked(address, cpu_env, tcg_constant_i32(a.mode));
    tcg_gen_addi_i32(address, address, offsets.before);
    const MemOp op = MemOp(MO_UL | MO_ALIGN);
    gen_store(s, load_reg(s, 14), address, op);
    tcg_gen_addi_i32(address, address, 4);
    const TCGv_i32 spsr = tcg_temp_new_i32();
    tcg_gen_ld_i32(spsr, cpu_env, offsetof(ARMCPUState, spsr));
    gen_store(s, spsr, address, op);
    if (a.writeback) {
        tcg_gen_addi_i32(address, address, offsets.after);
        gen_helper_set_r13_banked(cpu_env, tcg_constant_i32(a.mode), address);
    }
    s->jump_type = DISAS_UPDATE_EXIT;
    return true;
}

bool trans_RFE(DisasContext* s, const Rfe& a) {
    if (!dc_has(s, ARM_FEATURE_V6) || dc_has(s, ARM_FEATURE_M) || a.rn == 15) {
        return false;
    }
    // Hyp mode returns by ERET alone.
    if (s->user || s->current_el == 2) {
        gen_undefined_insn(s);
        return true;
    }
    const ReturnStateOffsets offsets = return_state_offsets(a.pre, a.up);
    const TCGv_i32 address = load_reg(s, a.rn);
    tcg_gen_addi_i32(address, address, offsets.before);
    const MemOp op = MemOp(MO_UL | MO_ALIGN);
    const TCGv_i32 pc = tcg_temp_new_i32(), cpsr = tcg_temp_new_i32();
    gen_load(s, pc, address, op);
    tcg_gen_addi_i32(address, address, 4);
    gen_load(s, cpsr, address, op);
    if (a.writeback) {
        tcg_gen_addi_i32(cpu_R[a.rn], address, offsets.after);
    }
    gen_rfe(s, pc, cpsr);
    return true;
}

bool trans_ERET(DisasContext* s, const Eret&) {
    if (!dc_has(s, ARM_FEATURE_V7VE) || dc_has(s, ARM_FEATURE_M)) {
        return false;
    }
    if (s->user) {
        gen_undefined_insn(s);
        return true;
    }
    gen_eret(s);
    return true;
}

bool trans_HVC(DisasContext* s, const Hvc& a) {
    if (!dc_has(s, ARM_FEATURE_V7) || dc_has(s, ARM_FEATURE_M)) {
        return false;
    }
    if (s->user) {
        gen_undefined_insn(s);
        return true;
    }
    // The configuration of EL2 and EL3 may disable HVC, which is then undefined at this PC.
    gen_update_pc(s, 0);
    gen_helper_pre_hvc(cpu_env);
    s->svc_imm = a.imm;
    gen_update_pc(s, curr_insn_len(s));
    s->jump_type = DISAS_HVC;
    return true;
}

bool trans_SMC(DisasContext* s, const Smc&) {
    if (!dc_has(s, ARM_FEATURE_V6K) || dc_has(s, ARM_FEATURE_M)) {
        return false;
    }
    if (s->user) {
        gen_undefined_insn(s);
        return true;
    }
    gen_update_pc(s, 0);
    gen_helper_pre_smc(cpu_env, tcg_constant_i32(syn_aa32_smc()));
    gen_update_pc(s, curr_insn_len(s));
    s->jump_type = DISAS_SMC;
    return true;
}

/// HLT serves only semihosting; there is no external debugger to halt for. A-profile cores have it from ARMv8.
bool trans_HLT(DisasContext* s, const Hlt& a) {
    if ((!s->thumb && (s->insn >> 28) != COND_AL) || !(dc_has(s, ARM_FEATURE_V8) || dc_has(s, ARM_FEATURE_M))) {
        return false;
    }
    if (a.imm == (s->thumb ? 0x3c : 0xf000) && dc_semihosting_enabled(s)) {
        gen_exception_internal_insn(s, EXCP_SEMIHOST);
        return true;
    }
    gen_undefined_insn(s);
    return true;
}

}  // namespace

#include "arm/translate/a32/system.decode.inc"

}  // namespace zova
