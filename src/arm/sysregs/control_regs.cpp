// The system control registers: SCTLR, CPACR, ACTLR, the vector bases, CBAR, the thread ID registers and NSACR.

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/tb_flags.h"
#include "arm/sysregs/access.h"
#include "arm/sysregs/catalogue.h"
#include "arm/sysregs/table.h"
#include "jit/exec/tlb.h"

namespace zova {
namespace {

// SCTLR_ELx bits that only MTE2 gives meaning to; SCTLR_EL3 has no EL0 controls.
constexpr uint64_t SCTLR_MTE_BITS = SCTLR_ITFSB | SCTLR_TCF0.mask() | SCTLR_TCF.mask() | SCTLR_ATA0 | SCTLR_ATA;
constexpr uint64_t SCTLR_EL3_MTE_BITS = SCTLR_ITFSB | SCTLR_TCF.mask() | SCTLR_ATA;

// AArch64 SCTLR_ELx bits that no translation depends on: the enables of pointer authentication and the modes of tag
// check faults. An operating system changes them as it switches between tasks that differ in them.
constexpr uint64_t SCTLR_NOT_TRANSLATION_BITS =
    SCTLR_ENIA | SCTLR_ENIB | SCTLR_ENDA | SCTLR_ENDB | SCTLR_TCF0.mask() | SCTLR_TCF.mask();

void sctlr_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    ARMCPU* cpu = env_archcpu(env);
    if (arm_feature(env, ARM_FEATURE_PMSA) && !cpu->pmsav7_dregion) {
        // Without regions the MPU cannot be turned on.
        value &= ~SCTLR_M;
    }
    if (ri->state == ARM_CP_STATE_AA64 && !cpu_isar_feature(aa64_mte, cpu)) {
        value &= ri->opc1 == 6 ? ~SCTLR_EL3_MTE_BITS : ~SCTLR_MTE_BITS;
    }
    const uint64_t changed = raw_read(env, ri) ^ value;
    if (changed == 0) {
        return;
    }
    raw_write(env, ri, value);
    // The MMU enables and their kin change every translation. The bits that change none keep the entries, but the
    // tables that a flush would have let grow still grow.
    if (ri->state != ARM_CP_STATE_AA64 || (changed & ~SCTLR_NOT_TRANSLATION_BITS) != 0) {
        tlb_flush(env_cpu(env));
    } else {
        tlb_grow_full_tables(env_cpu(env));
    }
    if (ri->type & ARM_CP_SUPPRESS_TB_END) {
        // The block goes on, so the flags that the next one is keyed by must be right now.
        arm_recompute_tb_flags(env);
    }
}

constexpr uint64_t CPACR_CP10_CP11 = 0xfu << 20;

/// The bits of CPACR that NSACR fixes for Non-secure software: the FP enables where NSACR.CP10 is clear, which read
/// as zero, and ASEDIS and D32DIS where NSASEDIS and NSD32DIS are set, which read as one. Writes leave them.
uint64_t cpacr_fixed_bits(const ARMCPUState* env) {
    if (!arm_nsacr_in_effect(env)) {
        return 0;
    }
    const uint32_t nsacr = env->sysregs.nsacr;
    return (nsacr & NSACR_CP10 ? 0 : CPACR_CP10_CP11) | (nsacr & NSACR_NSASEDIS ? CPACR_ASEDIS : 0) |
           (nsacr & NSACR_NSD32DIS ? CPACR_D32DIS : 0);
}

void cpacr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    ARMCPU* cpu = env_archcpu(env);
    if (!arm_feature(env, ARM_FEATURE_V8)) {
        uint64_t mask = 0;
        if (cpu_isar_feature(aa32_vfp_simd, cpu)) {
            mask = CPACR_ASEDIS | CPACR_D32DIS | CPACR_CP10_CP11;
            if (!arm_feature(env, ARM_FEATURE_NEON)) {
                value |= CPACR_ASEDIS;
            }
            if (!cpu_isar_feature(aa32_simd_r32, cpu)) {
                value |= CPACR_D32DIS;
            }
        }
        value &= mask;
    } else {
        // The ARMv8 CPUs keep Advanced SIMD and D16 to D31 whatever CPACR says: ASEDIS, which such a CPU may leave
        // out, reads as zero, as does D32DIS, which ARMv8 has made RES0.
        value &= ~(CPACR_ASEDIS | CPACR_D32DIS);
    }
    const uint64_t fixed = cpacr_fixed_bits(env);
    env->sysregs.cpacr_el1 = (value & ~fixed) | (env->sysregs.cpacr_el1 & fixed);
}

uint64_t cpacr_read(ARMCPUState* env, const ARMCPRegInfo*) {
    const uint64_t fixed = cpacr_fixed_bits(env);
    return (env->sysregs.cpacr_el1 & ~fixed) | (fixed & (CPACR_ASEDIS | CPACR_D32DIS));
}

void cpacr_reset(ARMCPUState* env, const ARMCPRegInfo* ri) { cpacr_write(env, ri, 0); }

CPAccessResult cpacr_access(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    // HCPTR of an ARMv7 CPU with EL2 has TCPAC too; CPTR_EL3 is ARMv8's.
    const int el = arm_current_el(env);
    if (el == 1 && arm_is_el2_enabled(env) && (env->sysregs.cptr_el[2] & CPTR_TCPAC)) {
        return CP_ACCESS_TRAP_EL2;
    }
    if (arm_feature(env, ARM_FEATURE_V8) && el < 3 && arm_feature(env, ARM_FEATURE_EL3) &&
        (env->sysregs.cptr_el[3] & CPTR_TCPAC)) {
        return CP_ACCESS_TRAP_EL3;
    }
    return CP_ACCESS_OK;
}

void vbar_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    // The low five bits are RES0.
    raw_write(env, ri, value & ~uint64_t{0x1f});
}

CPAccessResult nsacr_access(ARMCPUState* env, const ARMCPRegInfo*, bool is_read) {
    if (arm_current_el(env) == 3) {
        return CP_ACCESS_OK;
    }
    if (arm_secure_below_el3(env)) {
        return env->sysregs.scr_el3 & SCR_EEL2 ? CP_ACCESS_TRAP_EL2 : CP_ACCESS_TRAP_EL3;
    }
    return is_read ? CP_ACCESS_OK : CP_ACCESS_TRAP_UNCATEGORIZED;
}

void define_sctlr(ARMCPU* cpu) {
    const uint32_t tb_end = arm_feature(&cpu->env, ARM_FEATURE_XSCALE) ? uint32_t{ARM_CP_SUPPRESS_TB_END} : 0;
    define_one_arm_cp_reg(cpu, both_reg("SCTLR", 3, 0, 1, 0, 0, PL1_RW)
                                   .flags(tb_end)
                                   .banked(SYSREG(sctlr_el[3]), SYSREG(sctlr_el[1]))
                                   .reset_to(cpu->sctlr_reset)
                                   .check(access_tvm_trvm)
                                   .write(sctlr_write)
                                   .raw(raw_read, raw_write));
}

void define_cbar(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    if (arm_feature(env, ARM_FEATURE_AARCH64)) {
        // An AArch64 core's CBAR is the configuration value itself.
        assert(arm_feature(env, ARM_FEATURE_CBAR_RO));
        const uint64_t base = cpu->reset_cbar;
        const uint32_t cbar32 = (base & 0xfffc0000) | ((base >> 32) & 0xfff);
        const ARMCPRegInfo regs[] = {
            cp15_reg("CBAR", 4, 15, 0, 0, PL1_R).constant(cbar32),
            aa64_reg("CBAR_EL1", 3, 1, 15, 3, 0, PL1_R).constant(base),
        };
        define_arm_cp_regs(cpu, regs);
    } else if (arm_feature(env, ARM_FEATURE_CBAR_RO)) {
        define_one_arm_cp_reg(cpu, cp15_reg("CBAR", 4, 15, 0, 0, PL1_R).constant(cpu->reset_cbar));
    } else {
        define_one_arm_cp_reg(
            cpu, cp15_reg("CBAR", 4, 15, 0, 0, PL1_R | PL3_W).field(SYSREG(cbar)).reset_to(cpu->reset_cbar));
    }
}

// The thread registers only hold what software puts there, so their writes go on in the same block: a kernel's entry
// and exit write them at every exception.
constexpr ARMCPRegInfo v6k_thread_id_regs[] = {
    aa64_reg("TPIDR_EL0", 3, 3, 13, 0, 2, PL0_RW).flags(ARM_CP_SUPPRESS_TB_END).field(SYSREG(tpidr_el[0])),
    cp15_reg("TPIDRURW", 0, 13, 0, 2, PL0_RW)
        .flags(ARM_CP_SUPPRESS_TB_END)
        .banked(SYSREG(tpidrurw_s), SYSREG(tpidr_el[0])),
    aa64_reg("TPIDRRO_EL0", 3, 3, 13, 0, 3, PL0_R | PL1_W).flags(ARM_CP_SUPPRESS_TB_END).field(SYSREG(tpidrro_el0)),
    cp15_reg("TPIDRURO", 0, 13, 0, 3, PL0_R | PL1_W)
        .flags(ARM_CP_SUPPRESS_TB_END)
        .banked(SYSREG(tpidruro_s), SYSREG(tpidrro_el0)),
    aa64_reg("TPIDR_EL1", 3, 0, 13, 0, 4, PL1_RW).flags(ARM_CP_SUPPRESS_TB_END).field(SYSREG(tpidr_el[1])),
    cp15_reg("TPIDRPRW", 0, 13, 0, 4, PL1_RW)
        .flags(ARM_CP_SUPPRESS_TB_END)
        .banked(SYSREG(tpidr_el[3]), SYSREG(tpidr_el[1])),
};

}  // namespace

void define_control_regs(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    if (arm_feature(env, ARM_FEATURE_V6)) {
        define_one_arm_cp_reg(cpu, both_reg("CPACR", 3, 0, 1, 0, 2, PL1_RW)
                                       .field(SYSREG(cpacr_el1))
                                       .check(cpacr_access)
                                       .read(cpacr_read)
                                       .write(cpacr_write)
                                       .reset(cpacr_reset)
                                       .raw());
    }
    if (arm_feature(env, ARM_FEATURE_V6K)) {
        define_arm_cp_regs(cpu, v6k_thread_id_regs);
    }

    if (arm_feature(env, ARM_FEATURE_EL3)) {
        if (arm_feature(env, ARM_FEATURE_AARCH64)) {
            define_one_arm_cp_reg(cpu, cp15_reg("NSACR", 0, 1, 1, 2, PL1_RW).constant(0xc00).check(nsacr_access));
        } else {
            define_one_arm_cp_reg(cpu, cp15_reg("NSACR", 0, 1, 1, 2, PL1_R | PL3_W).field(SYSREG(nsacr)));
        }
    } else if (arm_feature(env, ARM_FEATURE_V8)) {
        // Without EL3 everything is Non-secure, and FP and SIMD are open to it.
        define_one_arm_cp_reg(cpu, cp15_reg("NSACR", 0, 1, 1, 2, PL1_R).constant(0xc00));
    }

    if (arm_feature(env, ARM_FEATURE_AUXCR)) {
        const ARMCPRegInfo regs[] = {
            both_reg("ACTLR_EL1", 3, 0, 1, 0, 1, PL1_RW).constant(cpu->auxcr_reset).check(access_tacr),
            both_reg("ACTLR_EL2", 3, 4, 1, 0, 1, PL2_RW).constant(),
            aa64_reg("ACTLR_EL3", 3, 6, 1, 0, 1, PL3_RW).constant(),
        };
        define_arm_cp_regs(cpu, regs);
        if (cpu_isar_feature(aa32_ac2, cpu)) {
            const ARMCPRegInfo ac2[] = {
                cp15_reg("ACTLR2", 0, 1, 0, 3, PL1_RW).constant().check(access_tacr),
                cp15_reg("HACTLR2", 4, 1, 0, 3, PL2_RW).constant(),
            };
            define_arm_cp_regs(cpu, ac2);
        }
    }
    if (arm_feature(env, ARM_FEATURE_CBAR)) {
        define_cbar(cpu);
    }
    if (arm_feature(env, ARM_FEATURE_VBAR)) {
        // The vectors are read when an exception is taken, so a write goes on in its block: a kernel that keeps its
        // tables apart from user space moves them at every entry and exit.
        define_one_arm_cp_reg(cpu, both_reg("VBAR", 3, 0, 12, 0, 0, PL1_RW)
                                       .flags(ARM_CP_SUPPRESS_TB_END)
                                       .banked(SYSREG(vbar_el[3]), SYSREG(vbar_el[1]))
                                       .write(vbar_write)
                                       .raw(raw_read, raw_write));
    }
    define_sctlr(cpu);
}

// Shared with the EL2 and EL3 groups.
void sctlr_el_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) { sctlr_write(env, ri, value); }
void vbar_el_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) { vbar_write(env, ri, value); }

}  // namespace zova
