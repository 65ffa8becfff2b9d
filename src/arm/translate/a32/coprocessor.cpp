// The moves between the core registers and the system registers of coprocessors 14 and 15: MCR and MRC, MCRR and
// MRRC. Thumb reaches them through its coprocessor space, whose words have the A32 layout.

#include "arm/cpu/cpu.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/syndrome.h"
#include "arm/helpers/system.h"
#include "arm/sysregs/cpreg.h"
#include "arm/translate/a32/translate_a32.h"
#include "base/util/log.h"

namespace zova {
namespace {

#include "arm/translate/a32/coprocessor.records.inc"

/// What a register that this CPU lacks, or that the current level may not reach, gives.
bool gen_cp_unallocated(DisasContext* s) {
    gen_undefined_insn(s);
    return true;
}

/// From EL1 HSTR's trap of a CP15 move of `major` (CRn, or CRm of a 64-bit move) comes before the undefined
/// instruction of a register that EL1 may not reach or that does not exist.
void gen_hstr_check_before_undefined(DisasContext* s, int cp, unsigned major, uint32_t syndrome) {
    if (cp == 15 && s->hstr_active && s->current_el == 1) {
        gen_set_condexec(s);
        gen_update_pc(s, 0);
        gen_helper_hstr_access_check(cpu_env, tcg_constant_i32(major), tcg_constant_i32(syndrome));
    }
}

/// The checks of an access to `ri`, at translation time and then at run time. Returns false if the access traps
/// whatever happens; the trap has been emitted.
bool gen_cp_access_check(DisasContext* s, const ARMCPRegInfo* ri, int cp, bool is_read, uint32_t syndrome) {
    // An AArch32 EL3 reaches the registers of EL2 only in Monitor mode with SCR.NS set: its Secure state, which
    // holds every privileged mode of Secure state, has none.
    constexpr uint32_t PL2_ONLY = PL2_RW & ~PL3_RW;
    const bool el2_register =
        (ri->access & PL2_ONLY) && !(ri->access & (PL0_RW & ~PL1_RW)) && !(ri->access & (PL1_RW & ~PL2_RW));
    if (!cp_access_ok(s->current_el, ri, is_read) || (el2_register && s->current_el == 3 && !s->ns)) {
        gen_hstr_check_before_undefined(s, cp, ri->type & ARM_CP_64BIT ? ri->crm : ri->crn, syndrome);
        gen_undefined_insn(s);
        return false;
    }
    // HSTR_EL2 and XScale's CPAR are looked at only at run time, even for registers that are constants.
    const bool run_time_check = ri->accessfn || s->hstr_active || (dc_has(s, ARM_FEATURE_XSCALE) && cp < 14);
    if (run_time_check || (ri->type & ARM_CP_RAISES_EXC)) {
        gen_set_condexec(s);
        gen_update_pc(s, 0);
    }
    if (run_time_check) {
        gen_helper_access_check_cp_reg(cpu_env, tcg_constant_ptr(ri), tcg_constant_i32(syndrome),
                                       tcg_constant_i32(is_read));
    }
    if ((ri->type & ARM_CP_FPU) && s->fp_excp_el) {
        gen_exception_insn_el(s, 0, EXCP_UDEF, syn_fp_access_trap(1), s->fp_excp_el);
        return false;
    }
    return true;
}

/// After a write: the block ends unless the register says that its writes need not.
void gen_cp_after_write(DisasContext* s, const ARMCPRegInfo* ri) {
    if (ri->type & ARM_CP_SUPPRESS_TB_END) {
        return;
    }
    gen_rebuild_hflags(s, ri->type & ARM_CP_NEWEL);
    s->jump_type = DISAS_UPDATE_EXIT;
}

/// The CP15 encodings that the architecture reserves for implementation-defined functions, which HCR.TIDCP traps:
/// CRn 9 with CRm 0 to 2 or 5 to 8, CRn 10 with CRm 0, 1, 4 or 8, and CRn 11 with CRm 0 to 8 or 15.
bool cp15_impdef_space(unsigned crn, unsigned crm) {
    switch (crn) {
    case 9: return crm <= 2 || (crm >= 5 && crm <= 8);
    case 10: return crm == 0 || crm == 1 || crm == 4 || crm == 8;
    case 11: return crm <= 8 || crm == 15;
    default: return false;
    }
}

/// MCR of r15 writes the PC as it reads, and MRC to r15 sets the flags from the top four bits.
bool trans_MCR_MRC(DisasContext* s, const CoprocessorRegister& a) {
    const ExceptionClass ec = a.cp == 15 ? ExceptionClass::Cp15Access : ExceptionClass::Cp14Access;
    const uint32_t syndrome = syn_coprocessor_trap(ec, a.opc1, a.crn, a.crm, a.opc2, a.rt, a.is_read);
    // HCR.TIDCP traps EL1's accesses there to EL2, found or not, before anything else decides about them.
    if (a.cp == 15 && s->current_el == 1 && cp15_impdef_space(a.crn, a.crm)) {
        gen_set_condexec(s);
        gen_update_pc(s, 0);
        gen_helper_impdef_access_check(cpu_env, tcg_constant_i32(syndrome));
    }
    const ARMCPRegInfo* ri =
        arm_cp_reg_lookup(s->cp_regs, cp_reg_key_aa32(a.cp, false, s->ns, a.crn, a.crm, a.opc1, a.opc2));
    if (!ri) {
        log_unimp("%s access to unsupported AArch32 system register cp:%d opc1:%d crn:%d crm:%d opc2:%d (%s)\n",
                  a.is_read ? "read" : "write", a.cp, a.opc1, a.crn, a.crm, a.opc2, s->ns ? "non-secure" : "secure");
        gen_hstr_check_before_undefined(s, a.cp, a.crn, syndrome);
        return gen_cp_unallocated(s);
    }
    if (!gen_cp_access_check(s, ri, a.cp, a.is_read, syndrome)) {
        return true;
    }
    switch (ri->type & ARM_CP_SPECIAL_MASK) {
    case ARM_CP_NOP: return true;
    case ARM_CP_DSB:
        if (a.is_read) {
            return gen_cp_unallocated(s);
        }
        tcg_gen_mb(TCG_MO_ALL | TCG_BAR_SC);
        gen_dsb_tlb_wait();
        return true;
    case ARM_CP_WFI:
        if (a.is_read) {
            return gen_cp_unallocated(s);
        }
        gen_wfi(s);
        return true;
    case 0: break;
    default: return gen_cp_unallocated(s);
    }
    if ((ri->type & ARM_CP_IO) && translator_io_start(s)) {
        s->jump_type = DISAS_UPDATE_EXIT;
    }
    if (a.is_read) {
        const TCGv_i32 value = tcg_temp_new_i32();
        if (ri->type & ARM_CP_CONST) {
            tcg_gen_movi_i32(value, uint32_t(ri->resetvalue));
        } else if (ri->readfn) {
            gen_helper_get_cp_reg(value, cpu_env, tcg_constant_ptr(ri));
        } else {
            tcg_gen_ld_i32(value, cpu_env, ri->fieldoffset);
        }
        if (a.rt == 15) {
            // The top four bits go to the flags.
            gen_set_nzcv(value);
        } else {
            tcg_gen_mov_i32(cpu_R[a.rt], value);
        }
        return true;
    }
    if (!(ri->type & ARM_CP_CONST)) {
        const TCGv_i32 value = load_reg(s, a.rt);
        if (ri->writefn) {
            gen_helper_set_cp_reg(cpu_env, tcg_constant_ptr(ri), value);
        } else {
            tcg_gen_st_i32(value, cpu_env, ri->fieldoffset);
        }
    }
    gen_cp_after_write(s, ri);
    return true;
}

/// MCRR reads the PC as any instruction does; MRRC writes the low word and then the high one, so that with the two
/// registers the same the high word stays, and a word written to r15 is a branch.
bool trans_MCRR_MRRC(DisasContext* s, const CoprocessorRegister64& a) {
    const ExceptionClass ec = a.cp == 15 ? ExceptionClass::Cp15Access64 : ExceptionClass::Cp14Access64;
    const uint32_t syndrome = syn_coprocessor_trap64(ec, a.opc1, a.crm, a.rt, a.rt2, a.is_read);
    const ARMCPRegInfo* ri = arm_cp_reg_lookup(s->cp_regs, cp_reg_key_aa32(a.cp, true, s->ns, 0, a.crm, a.opc1, 0));
    if (!ri) {
        log_unimp("%s access to unsupported AArch32 64 bit system register cp:%d opc1: %d crm:%d (%s)\n",
                  a.is_read ? "read" : "write", a.cp, a.opc1, a.crm, s->ns ? "non-secure" : "secure");
        gen_hstr_check_before_undefined(s, a.cp, a.crm, syndrome);
        return gen_cp_unallocated(s);
    }
    if (!gen_cp_access_check(s, ri, a.cp, a.is_read, syndrome)) {
        return true;
    }
    if ((ri->type & ARM_CP_SPECIAL_MASK) == ARM_CP_NOP) {
        return true;
    }
    if (ri->type & ARM_CP_SPECIAL_MASK) {
        return gen_cp_unallocated(s);
    }
    if ((ri->type & ARM_CP_IO) && translator_io_start(s)) {
        s->jump_type = DISAS_UPDATE_EXIT;
    }
    const TCGv_i64 value = tcg_temp_new_i64();
    if (a.is_read) {
        if (ri->type & ARM_CP_CONST) {
            tcg_gen_movi_i64(value, ri->resetvalue);
        } else if (ri->readfn) {
            gen_helper_get_cp_reg64(value, cpu_env, tcg_constant_ptr(ri));
        } else {
            tcg_gen_ld_i64(value, cpu_env, ri->fieldoffset);
        }
        const TCGv_i32 low = tcg_temp_new_i32(), high = tcg_temp_new_i32();
        tcg_gen_extr_i64_i32(low, high, value);
        store_reg(s, a.rt, low);
        store_reg(s, a.rt2, high);
        return true;
    }
    if (!(ri->type & ARM_CP_CONST)) {
        tcg_gen_concat_i32_i64(value, load_reg(s, a.rt), load_reg(s, a.rt2));
        if (ri->writefn) {
            gen_helper_set_cp_reg64(cpu_env, tcg_constant_ptr(ri), value);
        } else {
            tcg_gen_st_i64(value, cpu_env, ri->fieldoffset);
        }
    }
    gen_cp_after_write(s, ri);
    return true;
}

}  // namespace

#include "arm/translate/a32/coprocessor.decode.inc"

}  // namespace zova
