// Registers that are views of PSTATE, of the stack pointers and of the saved state of exceptions, and ISR_EL1.

#include "arm/cpu/cpu.h"
#include "arm/cpu/debug.h"
#include "arm/cpu/el.h"
#include "arm/cpu/fpscr.h"
#include "arm/cpu/psr.h"
#include "arm/cpu/tb_flags.h"
#include "arm/sysregs/access.h"
#include "arm/sysregs/catalogue.h"
#include "arm/sysregs/hooks.h"
#include "arm/sysregs/table.h"

namespace zova {

// Exposes processor state to system-register instructions: interrupt masks, floating-point control
// and status, stack pointers, saved exception state, some AArch32 state of EL1 and the pending
// interrupts. define_pstate_regs() adds rows according to the CPU's features, and an access then
// passes through a row's check hook, if it has one, to its read or write hook or straight to the
// field it names. The hooks share env->pstate and env->daif, and the interrupt masks are written
// to the latter. Some rows are aliases, second views of state that is also held or migrated
// elsewhere.
CPAccessResult aa64_daif_access(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    // EL0 reaches the masks if UMA is set in the SCTLR that governs its own regime. Higher ELs
    // skip that test and pass.
    if (arm_current_el(env) == 0 && !(arm_el0_regime_sctlr(env) & SCTLR_UMA)) {
        return CP_ACCESS_TRAP;
    }
    return CP_ACCESS_OK;
}

// The refusal has a different code from the DAIF one: the exception is reported as uncategorized,
// not as a trapped register access.
CPAccessResult sp_el0_access(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    // While SP_EL0 is the current stack pointer, it is reached only as SP.
    return env->pstate & PSTATE_SP ? CP_ACCESS_OK : CP_ACCESS_TRAP_UNCATEGORIZED;
}

namespace {

// FPCR and FPSR have no field offset in their rows, so reads and writes go through the vfp helpers
// and not to memory in ARMCPUState.
uint64_t aa64_fpcr_read(ARMCPUState* env, const ARMCPRegInfo*) { return vfp_read_fpcr(env); }
void aa64_fpcr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) { vfp_write_fpcr(env, value); }
uint64_t aa64_fpsr_read(ARMCPUState* env, const ARMCPRegInfo*) { return vfp_read_fpsr(env); }
void aa64_fpsr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) { vfp_write_fpsr(env, value); }

/// The mask of debug exceptions is in the key only by way of software step, which MDSCR_EL1.SS enables.
void aa64_daif_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    env->daif = value & PSTATE_DAIF;
    // The recompute takes nothing but env, so the new masks must be stored before it runs.
    if (env->sysregs.mdscr_el1 & MDSCR_SS) {
        arm_recompute_tb_flags(env);
    }
    // Clearing a mask can make an interrupt that is already pending deliverable. Without this call
    // it could wait until something else prompts a look, and before the store it would be judged
    // by the old masks.
    cpu_look_at_interrupts(env_cpu(env));
}

/// A bit of PSTATE, as a register.
template <uint32_t Bit>
struct PstateBit {
    // The bit stays at its place in PSTATE and is not shifted down: PAN, bit 22, reads as 0x400000
    // when set.
    static uint64_t read(ARMCPUState* env, const ARMCPRegInfo*) { return env->pstate & Bit; }
    static void write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
        // The neighbouring bits of PSTATE are kept, and other bits in the operand are ignored:
        // writing all ones through PstateBit<PSTATE_PAN> sets PAN alone.
        env->pstate = (env->pstate & ~Bit) | (value & Bit);
    }
};

uint64_t spsel_read(ARMCPUState* env, const ARMCPRegInfo*) { return env->pstate & PSTATE_SP; }
// PstateBit would not do here: this bit selects which stack pointer is current, so a change has to
// involve the stack pointers as well.
void spsel_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) { aarch64_write_spsel(env, value); }

uint64_t isr_read(ARMCPUState* env, const ARMCPRegInfo*) {
    const uint32_t pending = env_cpu(env)->interrupt_request;
    const uint64_t hcr = arm_hcr_el2_eff(env);
    // Virtual interrupts are shown to EL1 alone. A read at EL2 or EL3 reports the physical IRQ and
    // FIQ whatever the HCR routing bits say.
    const bool virtual_ok = arm_current_el(env) == 1;
    uint64_t ret = 0;
    // The whole condition before the question mark picks which request bit is tested. At EL1 with
    // IMO set, a pending physical IRQ is therefore hidden and a virtual one shown; with IMO clear
    // it is the other way round.
    if (virtual_ok && (hcr & HCR_IMO) ? pending & CPU_INTERRUPT_VIRQ : pending & CPU_INTERRUPT_HARD) {
        ret |= CPSR_I;
    }
    if (virtual_ok && (hcr & HCR_FMO) ? pending & CPU_INTERRUPT_VFIQ : pending & CPU_INTERRUPT_FIQ) {
        ret |= CPSR_F;
    }
    // Unlike IRQ and FIQ there is no physical alternative: A is reported for a virtual SError at
    // EL1 with AMO set, and otherwise reads as zero.
    if (virtual_ok && (hcr & HCR_AMO) && (pending & CPU_INTERRUPT_VSERR)) {
        ret |= CPSR_A;
    }
    return ret;
}

// NZCV and CURRENTEL have neither field nor hooks, so their flag alone says how they are accessed.
// DACR32_EL2 shares storage with the non-secure bank of DACR, and SDCR with MDCR_EL3. The second
// of each pair holds the state for DACR and MDCR_EL3, and the other is the alias, so that the
// value is not migrated twice.
constexpr ARMCPRegInfo v8_pstate_regs[] = {
    aa64_reg("NZCV", 3, 3, 4, 2, 0, PL0_RW).flags(ARM_CP_NZCV),
    aa64_reg("DAIF", 3, 3, 4, 2, 1, PL0_RW)
        .flags(ARM_CP_NO_RAW | ARM_CP_UNMASKS)
        .field(ENV_FIELD(daif))
        .check(aa64_daif_access)
        .write(aa64_daif_write)
        .reset(hook_reset_ignored),
    aa64_reg("FPCR", 3, 3, 4, 4, 0, PL0_RW)
        .flags(ARM_CP_FPU | ARM_CP_SUPPRESS_TB_END | ARM_CP_FP_MODES)
        .read(aa64_fpcr_read)
        .write(aa64_fpcr_write),
    aa64_reg("FPSR", 3, 3, 4, 4, 1, PL0_RW)
        .flags(ARM_CP_FPU | ARM_CP_SUPPRESS_TB_END)
        .read(aa64_fpsr_read)
        .write(aa64_fpsr_write),
    aa64_reg("CURRENTEL", 3, 0, 4, 2, 2, PL1_R).flags(ARM_CP_CURRENTEL),
    // The banked state below is migrated with the core registers. What an exception handler saves and restores
    // below EL3 (the return address and state, the lower levels' stack pointers) changes nothing that the next
    // instructions translate to, so its writes go on in the same block.
    aa64_reg("ELR_EL1", 3, 0, 4, 0, 1, PL1_RW).alias().flags(ARM_CP_SUPPRESS_TB_END).field(ENV_FIELD(elr_el[1])),
    aa64_reg("SPSR_EL1", 3, 0, 4, 0, 0, PL1_RW)
        .alias()
        .flags(ARM_CP_SUPPRESS_TB_END)
        .field(ENV_FIELD(banked_spsr[BANK_SVC])),
    aa64_reg("SP_EL0", 3, 0, 4, 1, 0, PL1_RW)
        .alias()
        .flags(ARM_CP_SUPPRESS_TB_END)
        .field(ENV_FIELD(sp_el[0]))
        .check(sp_el0_access),
    aa64_reg("SP_EL1", 3, 4, 4, 1, 0, PL2_RW)
        .alias()
        .flags(ARM_CP_EL3_NO_EL2_KEEP | ARM_CP_SUPPRESS_TB_END)
        .field(ENV_FIELD(sp_el[1])),
    aa64_reg("SPSel", 3, 0, 4, 2, 0, PL1_RW).flags(ARM_CP_NO_RAW).read(spsel_read).write(spsel_write),
    aa64_reg("SPSR_IRQ", 3, 4, 4, 3, 0, PL2_RW)
        .alias()
        .flags(ARM_CP_EL3_NO_EL2_KEEP)
        .field(ENV_FIELD(banked_spsr[BANK_IRQ])),
    aa64_reg("SPSR_ABT", 3, 4, 4, 3, 1, PL2_RW)
        .alias()
        .flags(ARM_CP_EL3_NO_EL2_KEEP)
        .field(ENV_FIELD(banked_spsr[BANK_ABT])),
    aa64_reg("SPSR_UND", 3, 4, 4, 3, 2, PL2_RW)
        .alias()
        .flags(ARM_CP_EL3_NO_EL2_KEEP)
        .field(ENV_FIELD(banked_spsr[BANK_UND])),
    aa64_reg("SPSR_FIQ", 3, 4, 4, 3, 3, PL2_RW)
        .alias()
        .flags(ARM_CP_EL3_NO_EL2_KEEP)
        .field(ENV_FIELD(banked_spsr[BANK_FIQ])),
    // The AArch32 state of EL1 that EL2 and EL3 save and restore.
    aa64_reg("FPEXC32_EL2", 3, 4, 5, 3, 0, PL2_RW)
        .alias()
        .flags(ARM_CP_FPU | ARM_CP_EL3_NO_EL2_KEEP)
        .field32(ENV_FIELD(vfp.xregs[ARM_VFP_FPEXC])),
    aa64_reg("DACR32_EL2", 3, 4, 3, 0, 0, PL2_RW)
        .alias()
        .flags(ARM_CP_EL3_NO_EL2_KEEP)
        .field(SYSREG(dacr[BANK_NONSECURE]))
        .write(dacr_write)
        .raw(raw_read, raw_write),
    aa64_reg("IFSR32_EL2", 3, 4, 5, 0, 1, PL2_RW)
        .alias()
        .flags(ARM_CP_EL3_NO_EL2_KEEP)
        .field(SYSREG(ifsr[BANK_NONSECURE])),
    cp15_reg("DACR", 0, 3, 0, 0, PL1_RW)
        .banked(SYSREG(dacr[BANK_SECURE]), SYSREG(dacr[BANK_NONSECURE]))
        .check(access_tvm_trvm)
        .write(dacr_write)
        .raw(raw_read, raw_write),
    aa64_reg("MDCR_EL3", 3, 6, 1, 3, 1, PL3_RW).flags(ARM_CP_IO).field(SYSREG(mdcr_el3)).write(mdcr_el3_write).raw(),
    cp15_reg("SDCR", 0, 1, 3, 1, PL1_RW)
        .alias()
        .flags(ARM_CP_IO)
        .field(SYSREG(mdcr_el3))
        .check(access_trap_aa32s_el1)
        .write(sdcr_write)
        .raw(),
};

}  // namespace

void define_pstate_regs(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    if (arm_feature(env, ARM_FEATURE_V7)) {
        // ISR_EL1 is defined apart from the ARMv8 table because both_reg() also gives it to
        // AArch32, where ARMv7 CPUs have it.
        define_one_arm_cp_reg(cpu, both_reg("ISR_EL1", 3, 0, 12, 1, 0, PL1_R).flags(ARM_CP_NO_RAW).read(isr_read));
    }
    if (arm_feature(env, ARM_FEATURE_V8)) {
        define_arm_cp_regs(cpu, v8_pstate_regs);
        // RVBAR_EL1 is given only to a CPU whose highest level is EL1. The row copies rvbar_prop
        // as a constant, so the property must have its final value before this runs.
        if (!arm_feature(env, ARM_FEATURE_EL2) && !arm_feature(env, ARM_FEATURE_EL3)) {
            define_one_arm_cp_reg(cpu, aa64_reg("RVBAR_EL1", 3, 0, 12, 0, 1, PL1_R).constant(cpu->rvbar_prop));
        }
    }
    // PAN, UAO, DIT and SSBS each depend on a feature of their own, so they cannot join the
    // constant table.
    if (cpu_isar_feature(aa64_pan, cpu)) {
        define_one_arm_cp_reg(cpu, aa64_reg("PAN", 3, 0, 4, 2, 3, PL1_RW)
                                       .flags(ARM_CP_NO_RAW)
                                       .read(PstateBit<PSTATE_PAN>::read)
                                       .write(PstateBit<PSTATE_PAN>::write));
    }
    if (cpu_isar_feature(aa64_uao, cpu)) {
        define_one_arm_cp_reg(cpu, aa64_reg("UAO", 3, 0, 4, 2, 4, PL1_RW)
                                       .flags(ARM_CP_NO_RAW)
                                       .read(PstateBit<PSTATE_UAO>::read)
                                       .write(PstateBit<PSTATE_UAO>::write));
    }
    // DIT, like SSBS below, is open to EL0, while PAN and UAO need EL1.
    if (cpu_isar_feature(aa64_dit, cpu)) {
        define_one_arm_cp_reg(cpu, aa64_reg("DIT", 3, 3, 4, 2, 5, PL0_RW)
                                       .flags(ARM_CP_NO_RAW)
                                       .read(PstateBit<PSTATE_DIT>::read)
                                       .write(PstateBit<PSTATE_DIT>::write));
    }
    if (cpu_isar_feature(aa64_ssbs, cpu)) {
        define_one_arm_cp_reg(cpu, aa64_reg("SSBS", 3, 3, 4, 2, 6, PL0_RW)
                                       .flags(ARM_CP_NO_RAW)
                                       .read(PstateBit<PSTATE_SSBS>::read)
                                       .write(PstateBit<PSTATE_SSBS>::write));
    }
}

}  // namespace zova
