// The registers of EL3: secure configuration, its translation regime, and the Monitor's vector base.

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/mmu_index.h"
#include "arm/sysregs/access.h"
#include "arm/sysregs/catalogue.h"
#include "arm/sysregs/hooks.h"
#include "arm/sysregs/table.h"
#include "jit/exec/tlb.h"

namespace zova {
namespace {

// Defines the EL3 registers, most from a fixed table and two whose values depend on the CPU.
// SCR_EL3 and the 32-bit SCR share one field and one write hook, scr_write(), which forces some
// bits to one, drops those that scr_valid_mask() does not allow, and flushes translations when the
// security state of the lower levels changes. Reset takes the same path, so the stored value obeys
// the same rules from the start. A new SCR bit that other code tests must be let through by the
// mask, or it stays zero.
uint64_t scr_valid_mask(const ARMCPUState* env) {
    const ARMCPU* cpu = env_archcpu(env);
    uint64_t valid;
    if (arm_feature(env, ARM_FEATURE_AARCH64)) {
        // The base has bits 0 to 18 except bit 6. Features whose bits lie inside it are handled by
        // clearing them when absent, and those whose bits lie above it by adding them when
        // present.
        valid = 0x7ffbf;
        if (!cpu_isar_feature(aa64_ras, cpu)) {
            valid &= ~SCR_TERR;
        }
        if (!cpu_isar_feature(aa64_lor, cpu)) {
            valid &= ~SCR_TLOR;
        }
        if (!cpu_isar_feature(aa64_pauth, cpu)) {
            valid &= ~(SCR_APK | SCR_API);
        }
        if (!cpu_isar_feature(aa64_sel2, cpu)) {
            valid &= ~SCR_EEL2;
        }
        if (cpu_isar_feature(aa64_mte, cpu)) {
            valid |= SCR_ATA;
        }
        if (cpu_isar_feature(aa64_scxtnum, cpu)) {
            valid |= SCR_ENSCXT;
        }
        if (cpu_isar_feature(aa64_double_fault, cpu)) {
            valid |= SCR_EASE | SCR_NMEA;
        }
        if (cpu_isar_feature(aa64_sme, cpu)) {
            valid |= SCR_ENTP2;
        }
        // Without HXEn firmware could never let lower levels reach HCRX_EL2.
        if (cpu_isar_feature(aa64_hcx, cpu)) {
            valid |= SCR_HXEN;
        }
    } else {
        // The two masks differ only in bit 15, which is TERR.
        valid = cpu_isar_feature(aa32_ras, cpu) ? 0xb3ff : 0x33ff;
    }
    if (!arm_feature(env, ARM_FEATURE_EL2)) {
        valid &= ~SCR_HCE;
        // ARMv7 makes SMD RES0 without the virtualization extensions.
        if (arm_feature(env, ARM_FEATURE_V7) && !arm_feature(env, ARM_FEATURE_V8)) {
            valid &= ~SCR_SMD;
        }
    }
    return valid;
}

void scr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    const ARMCPU* cpu = env_archcpu(env);
    if (arm_feature(env, ARM_FEATURE_AARCH64)) {
        value |= SCR_FW | SCR_AW;
        // With no AArch32 at EL1 or EL2, the level below EL3 can only be AArch64, so RW cannot be
        // cleared.
        if (!cpu_isar_feature(aa64_aa32_el1, cpu) && !cpu_isar_feature(aa64_aa32_el2, cpu)) {
            value |= SCR_RW;
        }
    }
    value &= scr_valid_mask(env) | SCR_FW | SCR_AW;
    // NS selects the regime of every level below EL3.
    if ((env->sysregs.scr_el3 ^ value) & SCR_NS) {
        // The XOR is nonzero only when NS changes, so rewriting the same state costs no flush.
        // EL3's own translations do not depend on NS and are kept.
        tlb_flush_by_mmuidx(env_cpu(env), ALL_MMU_INDEXES & ~arm_mmu_idx_bit(ARMMMUIdx_E3));
    }
    env->sysregs.scr_el3 = value;
}

// Zero goes through the forced bits too: on an AArch64 CPU with no AArch32 at EL1 and EL2 the
// register starts as 0x430, which is RW, AW and FW.
void scr_reset(ARMCPUState* env, const ARMCPRegInfo* ri) { scr_write(env, ri, 0); }

// SCR and MVBAR are open from PL1 and leave the narrowing to access_trap_aa32s_el1(), while SDER
// is limited to PL3 and needs no check. The reset hook sits on SCR_EL3 alone, as SCR is an alias
// of the same field.
constexpr ARMCPRegInfo el3_regs[] = {
    aa64_reg("SCR_EL3", 3, 6, 1, 1, 0, PL3_RW)
        .field(SYSREG(scr_el3))
        .write(scr_write)
        .reset(scr_reset)
        .raw(raw_read, raw_write),
    cp15_reg("SCR", 0, 1, 1, 0, PL1_RW)
        .alias()
        .field(SYSREG(scr_el3))
        .check(access_trap_aa32s_el1)
        .write(scr_write)
        .raw(raw_read, raw_write),
    aa64_reg("SDER32_EL3", 3, 6, 1, 1, 1, PL3_RW).field(SYSREG(sder)),
    cp15_reg("SDER", 0, 1, 1, 1, PL3_RW).alias().field(SYSREG(sder)),
    cp15_reg("MVBAR", 0, 12, 0, 1, PL1_RW)
        .field(SYSREG(mvbar))
        .check(access_trap_aa32s_el1)
        .write(vbar_el_write)
        .raw(raw_read, raw_write),
    aa64_reg("TTBR0_EL3", 3, 6, 2, 0, 0, PL3_RW).field(SYSREG(ttbr0_el[3])),
    aa64_reg("TCR_EL3", 3, 6, 2, 0, 2, PL3_RW).field(SYSREG(tcr_el[3])),
    aa64_reg("ELR_EL3", 3, 6, 4, 0, 1, PL3_RW).alias().field(ENV_FIELD(elr_el[3])),
    aa64_reg("ESR_EL3", 3, 6, 5, 2, 0, PL3_RW).field(SYSREG(esr_el[3])),
    aa64_reg("FAR_EL3", 3, 6, 6, 0, 0, PL3_RW).field(SYSREG(far_el[3])),
    aa64_reg("SPSR_EL3", 3, 6, 4, 0, 0, PL3_RW).alias().field(ENV_FIELD(banked_spsr[BANK_MON])),
    aa64_reg("VBAR_EL3", 3, 6, 12, 0, 0, PL3_RW)
        .field(SYSREG(vbar_el[3]))
        .write(vbar_el_write)
        .raw(raw_read, raw_write),
    aa64_reg("CPTR_EL3", 3, 6, 1, 1, 2, PL3_RW).field(SYSREG(cptr_el[3])).check(cptr_access),
    aa64_reg("TPIDR_EL3", 3, 6, 13, 0, 2, PL3_RW).field(SYSREG(tpidr_el[3])),
    aa64_reg("AMAIR_EL3", 3, 6, 10, 3, 0, PL3_RW).constant(),
    aa64_reg("AFSR0_EL3", 3, 6, 5, 1, 0, PL3_RW).constant(),
    aa64_reg("AFSR1_EL3", 3, 6, 5, 1, 1, PL3_RW).constant(),
};

}  // namespace

void define_el3_regs(ARMCPU* cpu) {
    if (!arm_feature(&cpu->env, ARM_FEATURE_EL3)) {
        return;
    }
    define_arm_cp_regs(cpu, el3_regs);
    // These take values from this CPU, so they cannot join the constexpr table. The array may be
    // local because the register table owns its copies.
    const ARMCPRegInfo regs[] = {
        aa64_reg("RVBAR_EL3", 3, 6, 12, 0, 1, PL3_R).constant(cpu->rvbar_prop),
        aa64_reg("SCTLR_EL3", 3, 6, 1, 0, 0, PL3_RW)
            .field(SYSREG(sctlr_el[3]))
            .reset_to(cpu->sctlr_reset)
            .write(sctlr_el_write)
            .raw(raw_read, raw_write),
    };
    define_arm_cp_regs(cpu, regs);
}

}  // namespace zova
