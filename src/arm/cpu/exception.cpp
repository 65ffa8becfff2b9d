// Raising exceptions from helpers, and entering them on A and R profile: routing, vectors and the saved state.

#include "arm/cpu/exception.h"

#include <algorithm>
#include <cinttypes>

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/helpers.h"
#include "arm/cpu/mmu_index.h"
#include "arm/cpu/power.h"
#include "arm/cpu/psr.h"
#include "arm/cpu/syndrome.h"
#include "arm/cpu/tb_flags.h"
#include "arm/cpu/vector_length.h"
#include "base/async/big_lock.h"
#include "base/util/assertions.h"
#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "jit/exec/cpu_loop.h"

namespace zova {

void (*arm_semihosting_hook)(CPU* cpu) = nullptr;

namespace {

constexpr const char* EXCEPTION_NAMES[] = {
    nullptr,
    "Undefined Instruction",
    "SVC",
    "Prefetch Abort",
    "Data Abort",
    "IRQ",
    "FIQ",
    "Breakpoint",
    "ZOVA v7M exception exit",
    "ZOVA intercept of kernel commpage",
    nullptr,
    "Hypervisor Call",
    "Hypervisor Trap",
    "Secure Monitor Call",
    "Virtual IRQ",
    "Virtual FIQ",
    "Semihosting call",
    "v7M NOCP UsageFault",
    "v7M INVSTATE UsageFault",
    "v8M STKOF UsageFault",
    "v7M exception during lazy FP stacking",
    "v8M LSERR UsageFault",
    "v7M UNALIGNED UsageFault",
    "v7M DIVBYZERO UsageFault",
    "Virtual SERR",
};

const char* exception_name(int excp) {
    if (excp < 0 || excp >= static_cast<int>(std::size(EXCEPTION_NAMES)) || !EXCEPTION_NAMES[excp]) {
        return "unknown";
    }
    return EXCEPTION_NAMES[excp];
}

/// Target levels of physical IRQ, FIQ and SError, by [is64][scr][rw][hcr][secure][el]; -1 cannot happen.
constexpr int8_t phys_irq_route_table[2][2][2][2][2][4] = {
    {
        // AArch32 EL3, or none.
        {
            // SCR routing bit clear.
            {{{1, 1, 2, -1}, {3, -1, -1, 3}}, {{2, 2, 2, -1}, {3, -1, -1, 3}}},
            {{{1, 1, 2, -1}, {3, -1, -1, 3}}, {{2, 2, 2, -1}, {3, -1, -1, 3}}},
        },
        {
            // SCR routing bit set.
            {{{3, 3, 3, -1}, {3, -1, -1, 3}}, {{3, 3, 3, -1}, {3, -1, -1, 3}}},
            {{{3, 3, 3, -1}, {3, -1, -1, 3}}, {{3, 3, 3, -1}, {3, -1, -1, 3}}},
        },
    },
    {
        // AArch64.
        {
            {{{1, 1, 2, -1}, {1, 1, -1, 1}}, {{2, 2, 2, -1}, {2, 2, -1, 1}}},
            {{{1, 1, 1, -1}, {1, 1, 1, 1}}, {{2, 2, 2, -1}, {2, 2, 2, 1}}},
        },
        {
            {{{3, 3, 3, -1}, {3, 3, -1, 3}}, {{3, 3, 3, -1}, {3, 3, -1, 3}}},
            {{{3, 3, 3, -1}, {3, 3, 3, 3}}, {{3, 3, 3, -1}, {3, 3, 3, 3}}},
        },
    },
};

bool is_synchronous_external_abort(uint32_t syndrome) {
    switch (syn_class(syndrome)) {
    case ExceptionClass::InsnAbort:
    case ExceptionClass::InsnAbortSameEL:
    case ExceptionClass::DataAbort:
    case ExceptionClass::DataAbortSameEL: break;
    default: return false;
    }
    const uint32_t fsc = SYN_FSC.get(syndrome);
    return fsc == 0x10 || (fsc >= 0x13 && fsc <= 0x17);
}

/// Whether an AArch32 fault status, in either format, reports a synchronous external abort or parity error, on the
/// access or on a table walk.
bool aarch32_status_is_synchronous_external_abort(uint32_t fsr) {
    constexpr uint32_t FSR_LPAE = 1u << 9;
    if (fsr & FSR_LPAE) {
        const uint32_t status = fsr & 0x3f;
        return status == 0x10 || status == 0x18 || (status >= 0x13 && status <= 0x17) ||
               (status >= 0x1b && status <= 0x1f);
    }
    const uint32_t status = (fsr & 0xf) | (fsr >> 6 & 0x10);
    return status == 0x08 || status == 0x0c || status == 0x0e || status == 0x19 || status == 0x1c || status == 0x1e;
}

/// An abort that SCR.EA takes to Monitor mode: the routing gave it EL3, and it is an external one.
bool aarch32_abort_to_monitor(const ARMCPUState* env) {
    return env->exception.target_el == 3 && (env->sysregs.scr_el3 & SCR_EA) &&
           aarch32_status_is_synchronous_external_abort(env->exception.fsr);
}

/// An AArch32 register number in a trap's or a data abort's syndrome becomes the X register that holds it in `mode`,
/// the mode that the CPU was in when it took the exception.
uint32_t translate_aarch32_register_fields(uint32_t syndrome, uint32_t mode) {
    constexpr BitField RT32{5, 4}, RT64{5, 5};
    constexpr BitField RT2_32{10, 4}, RT2_64{10, 5};
    constexpr BitField SRT{16, 5};
    switch (syn_class(syndrome)) {
    case ExceptionClass::DataAbort:
        // The transfer register is named only where ISV is set; AArch32 never reports r15 there.
        return syndrome & SYN_ISV ? SRT.with(syndrome, aarch64_regnum(mode, SRT.get(syndrome))) : syndrome;
    case ExceptionClass::FpAccess:
        // The coprocessor and condition fields exist only in AArch32's view.
        return syndrome & ~0xfffffu;
    case ExceptionClass::Cp15Access64:
    case ExceptionClass::Cp14Access64:
        syndrome = RT2_64.with(syndrome, aarch64_regnum(mode, RT2_32.get(syndrome)));
        [[fallthrough]];
    case ExceptionClass::Cp15Access:
    case ExceptionClass::Cp14Access:
    case ExceptionClass::Cp14LoadStore: return RT64.with(syndrome, aarch64_regnum(mode, RT32.get(syndrome)));
    default: return syndrome;
    }
}

/// Whether the level below `el` is AArch64, which picks the vectors of an exception taken from it.
bool lower_el_is_aa64(const ARMCPUState* env, int el) {
    switch (el) {
    case 1: return env->aarch64;
    case 2: return hcr_hosts_el0(arm_hcr_el2_eff(env)) ? env->aarch64 : (env->sysregs.hcr_el2 & HCR_RW) != 0;
    case 3: return (env->sysregs.scr_el3 & SCR_RW) != 0;
    }
    assert_not_reached();
}

void arm_cpu_do_interrupt_aarch64(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    const int new_el = env->exception.target_el;
    const int cur_el = arm_current_el(env);
    const int excp = cpu->exception_index;
    uint64_t addr = env->sysregs.vbar_el[new_el];

    // Exception entry from AArch32 EL0 reads EL0's width from the state it left.
    sve_adjust_on_el_change(env, cur_el, new_el, env->aarch64);

    if (cur_el < new_el) {
        addr += lower_el_is_aa64(env, new_el) ? 0x400 : 0x600;
    } else if (env->pstate & PSTATE_SP) {
        addr += 0x200;
    }

    uint32_t syndrome = env->exception.syndrome;
    switch (excp) {
    case EXCP_PREFETCH_ABORT:
    case EXCP_DATA_ABORT:
        // FEAT_DoubleFault's SCR_EL3.EASE takes synchronous external aborts to the SError vector.
        if (new_el == 3 && (env->sysregs.scr_el3 & SCR_EASE) && is_synchronous_external_abort(syndrome)) {
            addr += 0x180;
        }
        env->sysregs.far_el[new_el] = env->exception.vaddress;
        log_if(LOGMASK_INT, "...with FAR 0x%" PRIx64 "\n", env->sysregs.far_el[new_el]);
        [[fallthrough]];
    case EXCP_BKPT:
    case EXCP_UDEF:
    case EXCP_SVC:
    case EXCP_HVC:
    case EXCP_HYP_TRAP:
    case EXCP_SMC:
        if (!env->aarch64) {
            syndrome = translate_aarch32_register_fields(syndrome, aarch32_mode(env));
        }
        env->sysregs.esr_el[new_el] = syndrome;
        break;
    case EXCP_IRQ:
    case EXCP_VIRQ: addr += 0x80; break;
    case EXCP_FIQ:
    case EXCP_VFIQ: addr += 0x100; break;
    case EXCP_VSERR:
        addr += 0x180;
        env->sysregs.esr_el[new_el] = syn_serror(extract64(env->sysregs.vsesr_el2, 0, 25));
        break;
    default: cpu_abort(cpu, "Unhandled exception 0x%x\n", excp);
    }

    uint32_t old_mode;
    if (env->aarch64) {
        old_mode = arm_pstate_read(env);
        aarch64_save_sp(env, cur_el);
        env->elr_el[new_el] = env->pc;
    } else {
        old_mode = arm_cpsr_read(env);
        // AArch64 keeps DIT where AArch32 has J, and SS where AArch32 has DIT.
        if (old_mode & CPSR_DIT) {
            old_mode = (old_mode & ~CPSR_DIT) | PSTATE_DIT;
        }
        old_mode = (old_mode & ~PSTATE_SS) | (env->pstate & PSTATE_SS);
        env->elr_el[new_el] = env->regs[15];
        aarch32_regs_to_xregs(env);
        env->condexec_bits = 0;
    }
    env->banked_spsr[aarch64_banked_spsr_index(new_el)] = old_mode;
    log_if(LOGMASK_INT, "...with ELR 0x%" PRIx64 "\n", env->elr_el[new_el]);

    uint32_t new_mode = aarch64_handler_mode(new_el);
    const uint64_t sctlr = env->sysregs.sctlr_el[new_el];
    if (cpu_isar_feature(aa64_pan, cpu)) {
        new_mode |= old_mode & PSTATE_PAN;
        const bool pan_regime = new_el == 1 || (new_el == 2 && hcr_hosts_el0(arm_hcr_el2_eff(env)));
        if (pan_regime && !(sctlr & SCTLR_SPAN)) {
            new_mode |= PSTATE_PAN;
        }
    }
    // Entry leaves DIT as it was: code that must take constant time stays so in the handler.
    if (cpu_isar_feature(aa64_dit, cpu)) {
        new_mode |= old_mode & PSTATE_DIT;
    }
    if (cpu_isar_feature(aa64_mte, cpu)) {
        new_mode |= PSTATE_TCO;
    }
    if (cpu_isar_feature(aa64_ssbs, cpu) && (sctlr & SCTLR_DSSBS_64)) {
        new_mode |= PSTATE_SSBS;
    }
    new_mode |= PSTATE_DAIF;

    env->aarch64 = true;
    arm_pstate_write(env, new_mode);
    aarch64_restore_sp(env, new_el);
    arm_rebuild_hflags_el_change(env, new_el);
    env->pc = addr;
    log_if(LOGMASK_INT, "...to EL%d PC 0x%" PRIx64 " PSTATE 0x%x\n", new_el, env->pc, arm_pstate_read(env));
}

/// Steps into `mode`, saving the state, masking and branching, as every AArch32 exception ends.
void aarch32_exception_tail(ARMCPU* cpu, uint32_t mode, uint32_t mask, uint32_t lr_offset, uint32_t new_pc) {
    ARMCPUState* env = &cpu->env;
    swap_mode_banks(env, mode);
    env->pstate &= ~PSTATE_SS;
    env->spsr = arm_cpsr_read(env);
    env->condexec_bits = 0;
    env->cpsr_rest = (env->cpsr_rest & ~CPSR_M) | mode;

    const int new_el = arm_current_el(env);
    const uint64_t sctlr = env->sysregs.sctlr_el[new_el == 2 ? 2 : arm_current_bank_el(env)];
    env->cpsr_rest = (env->cpsr_rest & ~CPSR_E) | (sctlr & SCTLR_EE ? CPSR_E : 0);
    env->daif |= mask;
    env->cpsr_rest &= ~(CPSR_IL | CPSR_J);
    if (cpu_isar_feature(aa32_ssbs, cpu)) {
        env->cpsr_rest = (env->cpsr_rest & ~CPSR_SSBS) | (sctlr & SCTLR_DSSBS_32 ? CPSR_SSBS : 0);
    }

    if (mode == ARM_MODE_HYP) {
        env->thumb = env->sysregs.sctlr_el[2] & SCTLR_TE;
        env->elr_el[2] = env->regs[15];
    } else {
        if (cpu_isar_feature(aa32_pan, cpu)) {
            if (new_el == 1) {
                if (!(sctlr & SCTLR_SPAN)) {
                    env->cpsr_rest |= CPSR_PAN;
                }
            } else if (new_el == 3) {
                if (!arm_feature(env, ARM_FEATURE_EL3) || (env->sysregs.scr_el3 & SCR_NS)) {
                    env->cpsr_rest &= ~CPSR_PAN;
                } else if (!(sctlr & SCTLR_SPAN)) {
                    env->cpsr_rest |= CPSR_PAN;
                }
            }
        }
        if (arm_feature(env, ARM_FEATURE_V4T)) {
            env->thumb = env->sysregs.sctlr_el[arm_current_bank_el(env)] & SCTLR_TE;
        }
        env->regs[14] = env->regs[15] + lr_offset;
    }
    env->regs[15] = new_pc;
    arm_recompute_tb_flags(env);
}

/// AArch32's HSR has no classes of debug exceptions: Hyp mode learns of one as the prefetch or data abort of a debug
/// event, from Hyp mode itself or from below.
uint32_t hyp_debug_syndrome(uint32_t syndrome, bool same_el) {
    const uint32_t same = same_el ? SYN_SAME_EL : 0;
    switch (syn_class(syndrome)) {
    case ExceptionClass::Breakpoint:
    case ExceptionClass::BreakpointSameEL:
    case ExceptionClass::Bkpt32:
    case ExceptionClass::VectorCatch: return syn_make(ExceptionClass::InsnAbort) | same | SYN_FSC_DEBUG;
    case ExceptionClass::Watchpoint:
    case ExceptionClass::WatchpointSameEL:
        return syn_make(ExceptionClass::DataAbort) | same | (syndrome & (SYN_CM | SYN_WNR)) | SYN_FSC_DEBUG;
    default: return syndrome;
    }
}

void do_interrupt_aarch32_hyp(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    const int excp = cpu->exception_index;
    uint32_t offset;
    switch (excp) {
    case EXCP_UDEF: offset = 0x04; break;
    case EXCP_SVC:
    case EXCP_HVC: offset = 0x08; break;
    case EXCP_BKPT:
    case EXCP_PREFETCH_ABORT:
        offset = 0x0c;
        env->sysregs.far_el[2] = deposit64(env->sysregs.far_el[2], 32, 32, env->exception.vaddress);
        log_if(LOGMASK_INT, "...with HIFAR 0x%x\n", static_cast<uint32_t>(env->exception.vaddress));
        break;
    case EXCP_DATA_ABORT:
        offset = 0x10;
        env->sysregs.far_el[2] = deposit64(env->sysregs.far_el[2], 0, 32, env->exception.vaddress);
        log_if(LOGMASK_INT, "...with HDFAR 0x%x\n", static_cast<uint32_t>(env->exception.vaddress));
        break;
    case EXCP_HYP_TRAP: offset = 0x14; break;
    case EXCP_IRQ: offset = 0x18; break;
    case EXCP_FIQ: offset = 0x1c; break;
    default: cpu_abort(cpu, "Unhandled exception 0x%x\n", excp);
    }

    if (excp != EXCP_IRQ && excp != EXCP_FIQ) {
        uint32_t syndrome = hyp_debug_syndrome(env->exception.syndrome, arm_current_el(env) == 2);
        if (!arm_feature(env, ARM_FEATURE_V8)) {
            // Before ARMv8, IL is clear where the instruction length is not what the syndrome describes.
            const ExceptionClass ec = syn_class(syndrome);
            if (ec == ExceptionClass::InsnAbort || ec == ExceptionClass::Uncategorized ||
                ((ec == ExceptionClass::DataAbort || ec == ExceptionClass::DataAbortSameEL) && !(syndrome & SYN_ISV)) ||
                ec == ExceptionClass::InsnAbortSameEL) {
                syndrome &= ~SYN_IL;
            }
        }
        env->sysregs.esr_el[2] = syndrome;
        // From below Hyp mode, everything synchronous arrives at the Hyp Trap vector.
        if (arm_current_el(env) != 2 && offset < 0x14) {
            offset = 0x14;
        }
    }

    const uint64_t scr = env->sysregs.scr_el3;
    uint32_t mask = 0;
    if (!(scr & SCR_EA)) {
        mask |= CPSR_A;
    }
    if (!(scr & SCR_IRQ)) {
        mask |= CPSR_I;
    }
    if (!(scr & SCR_FIQ)) {
        mask |= CPSR_F;
    }
    aarch32_exception_tail(cpu, ARM_MODE_HYP, mask, 0, env->sysregs.vbar_el[2] + offset);
}

void arm_cpu_do_interrupt_aarch32(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    const int excp = cpu->exception_index;
    const unsigned bank = arm_current_bank_el(env);

    // The method of entry of a debug exception, in DBGDSCR.
    constexpr BitField DBGDSCR_MOE{2, 4};
    switch (syn_class(env->exception.syndrome)) {
    case ExceptionClass::Breakpoint:
    case ExceptionClass::BreakpointSameEL: env->sysregs.mdscr_el1 = DBGDSCR_MOE.with(env->sysregs.mdscr_el1, 1); break;
    case ExceptionClass::Watchpoint:
    case ExceptionClass::WatchpointSameEL: env->sysregs.mdscr_el1 = DBGDSCR_MOE.with(env->sysregs.mdscr_el1, 10); break;
    case ExceptionClass::Bkpt32: env->sysregs.mdscr_el1 = DBGDSCR_MOE.with(env->sysregs.mdscr_el1, 3); break;
    case ExceptionClass::VectorCatch: env->sysregs.mdscr_el1 = DBGDSCR_MOE.with(env->sysregs.mdscr_el1, 5); break;
    default: break;
    }

    if (env->exception.target_el == 2) {
        do_interrupt_aarch32_hyp(cpu);
        return;
    }

    uint32_t mode, offset, mask, lr_offset;
    bool monitor_vector = false;
    const uint64_t scr = env->sysregs.scr_el3;
    switch (excp) {
    case EXCP_UDEF:
        mode = ARM_MODE_UND, offset = 0x04, mask = CPSR_I;
        lr_offset = env->thumb ? 2 : 4;
        break;
    case EXCP_SVC: mode = ARM_MODE_SVC, offset = 0x08, mask = CPSR_I, lr_offset = 0; break;
    case EXCP_BKPT:
    case EXCP_PREFETCH_ABORT:
    case EXCP_DATA_ABORT: {
        const bool data = excp == EXCP_DATA_ABORT;
        // An abort taken to Monitor mode is reported in the Secure registers, from whichever state it came.
        const bool to_monitor = aarch32_abort_to_monitor(env);
        const bool secure_bank = to_monitor || bank == 3;
        uint64_t& far = env->sysregs.far_el[secure_bank ? 2 : 1];
        if (data) {
            env->sysregs.esr_el[secure_bank ? 3 : 1] = env->exception.fsr;
            far = deposit64(far, 0, 32, env->exception.vaddress);
        } else {
            env->sysregs.ifsr[secure_bank ? BANK_SECURE : BANK_NONSECURE] = env->exception.fsr;
            far = deposit64(far, 32, 32, env->exception.vaddress);
        }
        log_if(LOGMASK_INT, data ? "...with DFSR 0x%x DFAR 0x%x\n" : "...with IFSR 0x%x IFAR 0x%x\n",
               env->exception.fsr, static_cast<uint32_t>(env->exception.vaddress));
        offset = data ? 0x10 : 0x0c, lr_offset = data ? 8 : 4;
        if (to_monitor) {
            mode = ARM_MODE_MON, mask = CPSR_A | CPSR_I | CPSR_F, monitor_vector = true;
        } else {
            mode = ARM_MODE_ABT, mask = CPSR_A | CPSR_I;
        }
        break;
    }
    case EXCP_IRQ:
        if (scr & SCR_IRQ) {
            mode = ARM_MODE_MON, mask = CPSR_A | CPSR_I | CPSR_F, monitor_vector = true;
        } else {
            mode = ARM_MODE_IRQ, mask = CPSR_A | CPSR_I;
        }
        offset = 0x18, lr_offset = 4;
        break;
    case EXCP_VIRQ: mode = ARM_MODE_IRQ, offset = 0x18, mask = CPSR_A | CPSR_I, lr_offset = 4; break;
    case EXCP_FIQ:
        if (scr & SCR_FIQ) {
            mode = ARM_MODE_MON, monitor_vector = true;
        } else {
            mode = ARM_MODE_FIQ;
        }
        offset = 0x1c, mask = CPSR_A | CPSR_I | CPSR_F, lr_offset = 4;
        break;
    case EXCP_VFIQ: mode = ARM_MODE_FIQ, offset = 0x1c, mask = CPSR_A | CPSR_I | CPSR_F, lr_offset = 4; break;
    case EXCP_VSERR:
        // An asynchronous external abort, with the syndrome bits that VSESR_EL2 gives.
        env->exception.fsr = aarch32_virtual_serror_status(env);
        env->sysregs.esr_el[bank] = env->exception.fsr;
        log_if(LOGMASK_INT, "...with IFSR 0x%x\n", env->exception.fsr);
        mode = ARM_MODE_ABT, offset = 0x10, mask = CPSR_A | CPSR_I, lr_offset = 8;
        break;
    case EXCP_SMC:
        mode = ARM_MODE_MON, offset = 0x08, mask = CPSR_A | CPSR_I | CPSR_F, lr_offset = 0;
        monitor_vector = true;
        break;
    default: cpu_abort(cpu, "Unhandled exception 0x%x\n", excp);
    }

    uint32_t base;
    if (monitor_vector) {
        base = env->sysregs.mvbar;
    } else if (env->sysregs.sctlr_el[bank] & SCTLR_V) {
        base = 0xffff0000;
    } else {
        base = env->sysregs.vbar_el[bank];
    }
    if (aarch32_mode(env) == ARM_MODE_MON) {
        env->sysregs.scr_el3 &= ~SCR_NS;
    }
    aarch32_exception_tail(cpu, mode, mask, lr_offset, base + offset);
}

void run_hooks(ARMCPU* cpu, const std::vector<ELChangeHook>& hooks) {
    for (const ELChangeHook& hook : hooks) {
        hook.function(cpu, hook.opaque);
    }
}

}  // namespace

bool excp_is_internal(int excp) {
    return excp == EXCP_INTERRUPT || excp == EXCP_HLT || excp == EXCP_DEBUG || excp == EXCP_HALTED ||
           excp == EXCP_EXCEPTION_EXIT || excp == EXCP_KERNEL_TRAP || excp == EXCP_SEMIHOST;
}

void set_pending_exception(ARMCPUState* env, uint32_t excp, uint32_t syndrome, uint32_t target_el) {
    CPU* cpu = env_cpu(env);
    if (target_el == 1 && (arm_hcr_el2_eff(env) & HCR_TGE)) {
        // Under a host kernel, what would go to EL1 goes to EL2, and EL2 has no use for AArch32's FP fields.
        target_el = 2;
        if (syn_class(syndrome) == ExceptionClass::FpAccess) {
            syndrome = syn_uncategorized();
        }
    }
    assert(!excp_is_internal(excp));
    cpu->exception_index = excp;
    env->exception.syndrome = syndrome;
    env->exception.target_el = target_el;
}

void raise_exception(ARMCPUState* env, uint32_t excp, uint32_t syndrome, uint32_t target_el) {
    set_pending_exception(env, excp, syndrome, target_el);
    cpu_loop_exit(env_cpu(env));
}

void raise_exception_restoring_pc(ARMCPUState* env, uint32_t excp, uint32_t syndrome, uint32_t target_el,
                                  uintptr_t return_address) {
    cpu_restore_state(env_cpu(env), return_address);
    raise_exception(env, excp, syndrome, target_el);
}

int usual_exception_target_el(const ARMCPUState* env) {
    int target_el = arm_current_el(env);
    if (target_el == 0) {
        target_el = 1;
    }
    // An AArch32 EL3 has its Secure PL1 modes at EL3.
    if (target_el == 1 && arm_has_aarch32_el3(env) && arm_in_secure_state(env)) {
        target_el = 3;
    }
    return target_el;
}

int arm_phys_excp_target_el(const ARMCPU* cpu, int excp, int current_el, bool secure) {
    const ARMCPUState* env = &cpu->env;
    const bool is64 = arm_feature(env, ARM_FEATURE_AARCH64);
    const uint64_t scr_el3 = env->sysregs.scr_el3;
    bool rw = is64;
    if (arm_feature(env, ARM_FEATURE_EL3)) {
        // Secure EL2 is always AArch64, so enabling it has SCR_EL3.RW read as set.
        rw = (scr_el3 & SCR_RW) || ((scr_el3 & SCR_EEL2) && !(scr_el3 & SCR_NS));
    }
    const uint64_t hcr_el2 = arm_hcr_el2_eff(env);
    bool scr, hcr;
    switch (excp) {
    case EXCP_IRQ:
        scr = scr_el3 & SCR_IRQ;
        hcr = hcr_el2 & HCR_IMO;
        break;
    case EXCP_FIQ:
        scr = scr_el3 & SCR_FIQ;
        hcr = hcr_el2 & HCR_FMO;
        break;
    default:
        scr = scr_el3 & SCR_EA;
        hcr = hcr_el2 & HCR_AMO;
        break;
    }
    hcr |= (hcr_el2 & HCR_TGE) != 0;

    const int target_el = phys_irq_route_table[is64][scr][rw][hcr][secure][current_el];
    assert(target_el > 0 && "target_el > 0");
    return target_el;
}

uint32_t aarch32_virtual_serror_status(const ARMCPUState* env) {
    constexpr uint32_t LONG_ASYNC_EXTERNAL = 0x211;
    constexpr uint32_t SHORT_ASYNC_EXTERNAL = 0x406;
    constexpr uint32_t VSESR_AET_EXT = 0xd000;
    const bool long_format =
        arm_feature(env, ARM_FEATURE_LPAE) && (env->sysregs.tcr_el[arm_current_bank_el(env)] & TTBCR_EAE);
    return (long_format ? LONG_ASYNC_EXTERNAL : SHORT_ASYNC_EXTERNAL) | (env->sysregs.vsesr_el2 & VSESR_AET_EXT);
}

void log_taken_exception(const ARMCPU* cpu) {
    const int excp = cpu->exception_index;
    log_if(LOGMASK_INT, "Taking exception %d [%s] on CPU %d\n", excp, exception_name(excp), cpu->cpu_index);
}

namespace {

void log_entry(const ARMCPU* cpu) {
    const ARMCPUState* env = &cpu->env;
    log_taken_exception(cpu);
    log_if(LOGMASK_INT, "...from EL%d to EL%d\n", arm_current_el(env), env->exception.target_el);
    if (log_enabled(LOGMASK_INT) && !excp_is_internal(cpu->exception_index)) {
        log_if(LOGMASK_INT, "...with ESR 0x%x/0x%x\n", SYN_EC.get(env->exception.syndrome), env->exception.syndrome);
    }
}

}  // namespace

bool arm_cpu_do_interrupt_unlocked(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    const int excp = cpu->exception_index;
    // PSCI calls and semihosting reach the machine, hooks with work to do and entries into AArch32 are left to the
    // locked way.
    if (excp_is_internal(excp) || arm_psci_conduit_matches(cpu, excp) || !arm_el_change_hooks_idle(cpu) ||
        !arm_el_is_aa64(env, env->exception.target_el)) {
        return false;
    }
    log_entry(cpu);
    arm_cpu_do_interrupt_aarch64(cpu);
    // The loop looks up the next block anew, and looks at any pending interrupt before it, as the locked way's
    // request has it do.
    return true;
}

void arm_cpu_do_interrupt(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    const int excp = cpu->exception_index;
    assert(!arm_feature(env, ARM_FEATURE_M));

    log_entry(cpu);

    if (arm_psci_conduit_matches(cpu, excp)) {
        arm_handle_psci_call(cpu);
        log_if(LOGMASK_INT, "...handled as PSCI call\n");
        return;
    }
    if (excp == EXCP_SEMIHOST) {
        arm_handle_semihosting(cpu);
        return;
    }

    assert(zova_mutex_iothread_locked());
    run_hooks(cpu, cpu->pre_el_change_hooks);
    assert(!excp_is_internal(excp));
    if (arm_el_is_aa64(env, env->exception.target_el)) {
        arm_cpu_do_interrupt_aarch64(cpu);
    } else {
        arm_cpu_do_interrupt_aarch32(cpu);
    }
    run_hooks(cpu, cpu->el_change_hooks);
    // The mode or level changed: the next block must be found anew, and pending interrupts looked at again.
    cpu_raise_interrupt(cpu, CPU_INTERRUPT_EXITTB);
}

void arm_handle_semihosting(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    if (env->aarch64) {
        log_if(LOGMASK_INT, "...handling as semihosting call 0x%" PRIx64 "\n", env->xregs[0]);
    } else {
        log_if(LOGMASK_INT, "...handling as semihosting call 0x%x\n", env->regs[0]);
    }
    assert(arm_semihosting_hook);
    arm_semihosting_hook(cpu);
    // The call follows the width of the code that made it, not of a level that would take an exception.
    if (env->aarch64) {
        env->pc += 4;
    } else {
        env->regs[15] += env->thumb ? 2 : 4;
    }
}

void arm_run_pre_el_change_hooks(ARMCPU* cpu) { run_hooks(cpu, cpu->pre_el_change_hooks); }

void arm_run_el_change_hooks(ARMCPU* cpu) { run_hooks(cpu, cpu->el_change_hooks); }

void arm_add_pre_el_change_hook(ARMCPU* cpu, void (*function)(ARMCPU*, void*), void* opaque,
                                bool (*idle)(const ARMCPU*)) {
    // The newest runs first.
    cpu->pre_el_change_hooks.insert(cpu->pre_el_change_hooks.begin(), {function, opaque, idle});
}

void arm_add_el_change_hook(ARMCPU* cpu, void (*function)(ARMCPU*, void*), void* opaque, bool (*idle)(const ARMCPU*)) {
    cpu->el_change_hooks.insert(cpu->el_change_hooks.begin(), {function, opaque, idle});
}

bool arm_el_change_hooks_idle(const ARMCPU* cpu) {
    const auto idle = [cpu](const ELChangeHook& hook) { return hook.idle && hook.idle(cpu); };
    return std::ranges::all_of(cpu->pre_el_change_hooks, idle) && std::ranges::all_of(cpu->el_change_hooks, idle);
}

}  // namespace zova
