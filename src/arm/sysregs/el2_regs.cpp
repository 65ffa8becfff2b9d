// The registers of EL2: hypervisor configuration, its translation regime and stage 2, and the virtual IDs.
//
// A CPU with EL3 and no EL2 still has them, as constants (see the rules of define_one_arm_cp_reg()).

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/interrupts.h"
#include "arm/cpu/mmu_index.h"
#include "arm/cpu/power.h"
#include "arm/sysregs/access.h"
#include "arm/sysregs/catalogue.h"
#include "arm/sysregs/hooks.h"
#include "arm/sysregs/pmu.h"
#include "arm/sysregs/table.h"
#include "base/async/big_lock.h"
#include "jit/exec/tlb.h"

namespace zova {
namespace {

uint64_t hcr_valid_mask(ARMCPUState* env) {
    const ARMCPU* cpu = env_archcpu(env);
    uint64_t valid = arm_feature(env, ARM_FEATURE_V8) ? bit_mask(0, 34) : bit_mask(0, 28);
    if (arm_feature(env, ARM_FEATURE_EL3)) {
        valid &= ~HCR_HCD;
    } else if (cpu->psci_conduit != ZOVA_PSCI_CONDUIT_SMC) {
        // Without EL3 an SMC is undefined, unless the emulator serves PSCI through it: only then can EL2 trap it.
        valid &= ~HCR_TSC;
    }
    if (arm_feature(env, ARM_FEATURE_AARCH64)) {
        if (cpu_isar_feature(aa64_vh, cpu)) {
            valid |= HCR_E2H;
        }
        if (cpu_isar_feature(aa64_ras, cpu)) {
            valid |= HCR_TERR | HCR_TEA;
        }
        if (cpu_isar_feature(aa64_lor, cpu)) {
            valid |= HCR_TLOR;
        }
        if (cpu_isar_feature(aa64_pauth, cpu)) {
            valid |= HCR_APK | HCR_API;
        }
        if (cpu_isar_feature(aa64_mte, cpu)) {
            valid |= HCR_ATA | HCR_DCT | HCR_TID5;
        }
        if (cpu_isar_feature(aa64_scxtnum, cpu)) {
            valid |= HCR_ENSCXT;
        }
        if (cpu_isar_feature(aa64_fwb, cpu)) {
            valid |= HCR_FWB;
        }
    }
    return valid;
}

/// Whether TGE turns off both stages of the EL1&0 regime for EL0, which then keeps its indexes. Where E2H is set too,
/// EL0 moves to the EL2&0 indexes instead, and the EL1&0 entries stay good for its way back.
bool tge_off_el10(uint64_t hcr) { return (hcr & (HCR_TGE | HCR_E2H)) == HCR_TGE; }

void hcr_write(ARMCPUState* env, uint64_t value) {
    value &= hcr_valid_mask(env);
    // These change how stage 1 and stage 2 combine.
    if ((env->sysregs.hcr_el2 ^ value) & (HCR_VM | HCR_PTW | HCR_DC | HCR_DCT | HCR_FWB)) {
        tlb_flush(env_cpu(env));
    } else if (tge_off_el10(env->sysregs.hcr_el2) != tge_off_el10(value)) {
        tlb_flush_by_mmuidx(env_cpu(env), ARM_MMU_SET_E10);
    }
    env->sysregs.hcr_el2 = value;
    // The virtual interrupt lines follow VI, VF and VSE, and are driven under the big lock.
    assert(zova_mutex_iothread_locked());
    ARMCPU* cpu = env_archcpu(env);
    arm_cpu_sync_virq(cpu);
    arm_cpu_sync_vfiq(cpu);
    arm_cpu_sync_vserr(cpu);
}

void hcr_write_el2(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) { hcr_write(env, value); }
void hcr_writehigh(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    hcr_write(env, deposit64(env->sysregs.hcr_el2, 32, 32, value));
}
void hcr_writelow(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    hcr_write(env, deposit64(env->sysregs.hcr_el2, 0, 32, value));
}

/// AArch32 EL3 in Secure state has no view of the Non-secure stage-2 registers.
CPAccessResult access_el3_aa32ns(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    if (!env->aarch64 && arm_current_el(env) == 3 && !(env->sysregs.scr_el3 & SCR_NS)) {
        return CP_ACCESS_TRAP_UNCATEGORIZED;
    }
    return CP_ACCESS_OK;
}

CPAccessResult sel2_access(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    if (arm_current_el(env) == 3 || arm_secure_below_el3(env)) {
        return CP_ACCESS_OK;
    }
    return CP_ACCESS_TRAP_UNCATEGORIZED;
}

constexpr uint64_t CPTR_TCP10_TCP11 = 3u << 10;

/// The traps of HCPTR that NSACR sets for Non-secure state, which read as one and keep their value over writes:
/// those of the FP unit where NSACR.CP10 is clear, and that of Advanced SIMD where NSASEDIS is set.
uint64_t hcptr_fixed_traps(const ARMCPUState* env) {
    if (!arm_nsacr_in_effect(env)) {
        return 0;
    }
    const uint32_t nsacr = env->sysregs.nsacr;
    return (nsacr & NSACR_CP10 ? 0 : CPTR_TCP10_TCP11) | (nsacr & NSACR_NSASEDIS ? HCPTR_TASE : 0);
}

uint64_t cptr_el2_read(ARMCPUState* env, const ARMCPRegInfo*) {
    return env->sysregs.cptr_el[2] | hcptr_fixed_traps(env);
}

void cptr_el2_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    const uint64_t fixed = hcptr_fixed_traps(env);
    env->sysregs.cptr_el[2] = (value & ~fixed) | (env->sysregs.cptr_el[2] & fixed);
}

constexpr ARMCPRegInfo el2_regs[] = {
    aa64_reg("HCR_EL2", 3, 4, 1, 1, 0, PL2_RW)
        .flags(ARM_CP_IO)
        .field(SYSREG(hcr_el2))
        .write(hcr_write_el2)
        .raw(raw_read, raw_write),
    cp15_reg("HCR", 4, 1, 1, 0, PL2_RW)
        .alias()
        .flags(ARM_CP_IO)
        .field(SYSREG(hcr_el2))
        .write(hcr_writelow)
        .raw(raw_read, raw_write),
    both_reg("HACR_EL2", 3, 4, 1, 1, 7, PL2_RW).constant(),
    // As ELR_EL1 and SPSR_EL1: their writes do not end the block.
    aa64_reg("ELR_EL2", 3, 4, 4, 0, 1, PL2_RW).alias().flags(ARM_CP_SUPPRESS_TB_END).field(ENV_FIELD(elr_el[2])),
    both_reg("ESR_EL2", 3, 4, 5, 2, 0, PL2_RW).field(SYSREG(esr_el[2])),
    both_reg("FAR_EL2", 3, 4, 6, 0, 0, PL2_RW).field(SYSREG(far_el[2])),
    cp15_reg("HIFAR", 4, 6, 0, 2, PL2_RW).alias().field(high_half(SYSREG(far_el[2]))),
    aa64_reg("SPSR_EL2", 3, 4, 4, 0, 0, PL2_RW)
        .alias()
        .flags(ARM_CP_SUPPRESS_TB_END)
        .field(ENV_FIELD(banked_spsr[BANK_HYP])),
    both_reg("VBAR_EL2", 3, 4, 12, 0, 0, PL2_RW)
        .field(SYSREG(vbar_el[2]))
        .write(vbar_el_write)
        .raw(raw_read, raw_write),
    aa64_reg("SP_EL2", 3, 6, 4, 1, 0, PL3_RW).alias().field(ENV_FIELD(sp_el[2])),
    both_reg("CPTR_EL2", 3, 4, 1, 1, 2, PL2_RW)
        .field(SYSREG(cptr_el[2]))
        .check(cptr_access)
        .read(cptr_el2_read)
        .write(cptr_el2_write)
        .raw(),
    both_reg("MAIR_EL2", 3, 4, 10, 2, 0, PL2_RW).field(SYSREG(mair_el[2])),
    cp15_reg("HMAIR1", 4, 10, 2, 1, PL2_RW).alias().field(high_half(SYSREG(mair_el[2]))),
    both_reg("AMAIR_EL2", 3, 4, 10, 3, 0, PL2_RW).constant(),
    cp15_reg("HAMAIR1", 4, 10, 3, 1, PL2_RW).constant(),
    both_reg("AFSR0_EL2", 3, 4, 5, 1, 0, PL2_RW).constant(),
    both_reg("AFSR1_EL2", 3, 4, 5, 1, 1, PL2_RW).constant(),
    both_reg("TCR_EL2", 3, 4, 2, 0, 2, PL2_RW)
        .field(SYSREG(tcr_el[2]))
        .write(vmsa_tcr_el12_write)
        .raw(raw_read, raw_write),
    cp15_reg("VTCR", 4, 2, 1, 2, PL2_RW).alias().field(SYSREG(vtcr_el2)).check(access_el3_aa32ns),
    aa64_reg("VTCR_EL2", 3, 4, 2, 1, 2, PL2_RW).field(SYSREG(vtcr_el2)),
    cp15_reg64("VTTBR", 6, 2, PL2_RW)
        .alias()
        .field(SYSREG(vttbr_el2))
        .check(access_el3_aa32ns)
        .write(vttbr_write)
        .raw(raw_read, raw_write),
    aa64_reg("VTTBR_EL2", 3, 4, 2, 1, 0, PL2_RW).field(SYSREG(vttbr_el2)).write(vttbr_write).raw(raw_read, raw_write),
    both_reg("TPIDR_EL2", 3, 4, 13, 0, 2, PL2_RW).field(SYSREG(tpidr_el[2])),
    aa64_reg("TTBR0_EL2", 3, 4, 2, 0, 0, PL2_RW)
        .field(SYSREG(ttbr0_el[2]))
        .write(vmsa_tcr_ttbr_el2_write)
        .raw(raw_read, raw_write),
    cp15_reg64("HTTBR", 4, 2, PL2_RW).alias().field(SYSREG(ttbr0_el[2])),
    cp15_reg("HPFAR", 4, 6, 0, 4, PL2_RW).alias().field(SYSREG(hpfar_el2)).check(access_el3_aa32ns),
    aa64_reg("HPFAR_EL2", 3, 4, 6, 0, 4, PL2_RW).field(SYSREG(hpfar_el2)),
    both_reg("HSTR_EL2", 3, 4, 1, 1, 3, PL2_RW).field(SYSREG(hstr_el2)),
};

constexpr ARMCPRegInfo sel2_regs[] = {
    aa64_reg("VSTTBR_EL2", 3, 4, 2, 6, 0, PL2_RW).field(SYSREG(vsttbr_el2)).check(sel2_access),
    aa64_reg("VSTCR_EL2", 3, 4, 2, 6, 2, PL2_RW).field(SYSREG(vstcr_el2)).check(sel2_access),
};

}  // namespace

CPAccessResult cptr_access(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    if (arm_current_el(env) == 2 && arm_feature(env, ARM_FEATURE_EL3) && (env->sysregs.cptr_el[3] & CPTR_TCPAC)) {
        return CP_ACCESS_TRAP_EL3;
    }
    return CP_ACCESS_OK;
}

/// SCTLR_EL2 of an ARMv8 CPU starts with the bits that its layout without E2H holds at one (4, 5, 11, 16, 18, 22, 23,
/// 28 and 29), and with SA. With E2H they are fields of SCTLR_EL1's layout (nTWI, nTWE and SPAN among them), which
/// so start at one.
constexpr uint64_t SCTLR_EL2_RESET = 0x30c50838;

void define_el2_regs(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    if (arm_feature(env, ARM_FEATURE_EL2) || (arm_feature(env, ARM_FEATURE_EL3) && arm_feature(env, ARM_FEATURE_V8))) {
        uint64_t vmpidr = mpidr_read_val(env);
        if (arm_feature(env, ARM_FEATURE_MPIDR)) {
            vmpidr |= 1ull << 31;
            if (cpu->mpidr_uniprocessor) {
                vmpidr |= 1ull << 30;
            }
        }
        const ARMCPRegInfo ids[] = {
            cp15_reg("VPIDR", 4, 0, 0, 0, PL2_RW).alias().field(SYSREG(vpidr_el2)).reset_to(cpu->midr),
            aa64_reg("VPIDR_EL2", 3, 4, 0, 0, 0, PL2_RW)
                .flags(ARM_CP_EL3_NO_EL2_C_NZ)
                .field(SYSREG(vpidr_el2))
                .reset_to(cpu->midr),
            cp15_reg("VMPIDR", 4, 0, 0, 5, PL2_RW).alias().field(SYSREG(vmpidr_el2)).reset_to(vmpidr),
            aa64_reg("VMPIDR_EL2", 3, 4, 0, 0, 5, PL2_RW)
                .flags(ARM_CP_EL3_NO_EL2_C_NZ)
                .field(SYSREG(vmpidr_el2))
                .reset_to(vmpidr),
            both_reg("SCTLR_EL2", 3, 4, 1, 0, 0, PL2_RW)
                .field(SYSREG(sctlr_el[2]))
                .reset_to(arm_feature(env, ARM_FEATURE_AARCH64) ? SCTLR_EL2_RESET : 0)
                .write(sctlr_el_write)
                .raw(raw_read, raw_write),
            // HPMN starts as every counter.
            both_reg("MDCR_EL2", 3, 4, 1, 1, 1, PL2_RW)
                .flags(ARM_CP_IO)
                .field(SYSREG(mdcr_el2))
                .reset_to(pmu_num_counters(env))
                .write(mdcr_el2_write)
                .raw(),
        };
        define_arm_cp_regs(cpu, ids);
        define_arm_cp_regs(cpu, el2_regs);
        if (arm_feature(env, ARM_FEATURE_V8)) {
            define_one_arm_cp_reg(cpu, cp15_reg("HCR2", 4, 1, 1, 4, PL2_RW)
                                           .alias()
                                           .flags(ARM_CP_IO)
                                           .field(high_half(SYSREG(hcr_el2)))
                                           .write(hcr_writehigh)
                                           .raw(raw_read, raw_write));
        }
        if (cpu_isar_feature(aa64_sel2, cpu)) {
            define_arm_cp_regs(cpu, sel2_regs);
            if (cpu_isar_feature(aa64_aa32_el1, cpu)) {
                define_one_arm_cp_reg(
                    cpu, aa64_reg("SDER32_EL2", 3, 4, 1, 3, 1, PL2_RW).field(SYSREG(sder32_el2)).check(sel2_access));
            }
        }
        if (!arm_feature(env, ARM_FEATURE_EL3)) {
            define_one_arm_cp_reg(cpu, aa64_reg("RVBAR_EL2", 3, 4, 12, 0, 1, PL2_R).constant(cpu->rvbar_prop));
        }
    }
    // CONTEXTIDR_EL2 arrived with the host extensions, and with ARMv8.2 debug.
    if (cpu_isar_feature(aa64_vh, cpu) || cpu_isar_feature(aa64_debug_v8p2, cpu)) {
        define_one_arm_cp_reg(cpu, aa64_reg("CONTEXTIDR_EL2", 3, 4, 13, 0, 1, PL2_RW).field(SYSREG(contextidr_el[2])));
        if (arm_feature(env, ARM_FEATURE_EL2) && cpu_isar_feature(aa64_vh, cpu)) {
            define_one_arm_cp_reg(cpu, aa64_reg("TTBR1_EL2", 3, 4, 2, 0, 1, PL2_RW)
                                           .field(SYSREG(ttbr1_el[2]))
                                           .write(vmsa_tcr_ttbr_el2_write)
                                           .raw(raw_read, raw_write));
        }
    }
}

}  // namespace zova
