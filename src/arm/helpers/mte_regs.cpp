// The system registers of memory tagging: the tag-check fault status of each level, and the controls of IRG.

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/sysregs/access.h"
#include "arm/sysregs/catalogue.h"
#include "arm/sysregs/table.h"

namespace zova {
namespace {

/// GMID_EL1.BS: LDGM and STGM move the tags of 2^6 words.
constexpr uint64_t GMID_BLOCK_SIZE_LOG2_WORDS = 6;

/// Allocation tag state traps to EL2 unless HCR_EL2.ATA, and to EL3 unless SCR_EL3.ATA, where those levels exist.
CPAccessResult access_mte(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    const int el = arm_current_el(env);
    if (el < 2 && arm_is_el2_enabled(env) && !(arm_hcr_el2_eff(env) & HCR_ATA)) {
        return CP_ACCESS_TRAP_EL2;
    }
    if (el < 3 && arm_feature(env, ARM_FEATURE_EL3) && !(env->sysregs.scr_el3 & SCR_ATA)) {
        return CP_ACCESS_TRAP_EL3;
    }
    return CP_ACCESS_OK;
}

CPAccessResult access_tfsr_el2(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    if (arm_current_el(env) < 3 && arm_feature(env, ARM_FEATURE_EL3) && !(env->sysregs.scr_el3 & SCR_ATA)) {
        return CP_ACCESS_TRAP_EL3;
    }
    return CP_ACCESS_OK;
}

const CPRegRow mte_reginfo[] = {
    aa64_reg("TFSRE0_EL1", 3, 0, 5, 6, 1, PL1_RW).field(SYSREG(tfsr_el[0])).check(access_mte),
    aa64_reg("TFSR_EL1", 3, 0, 5, 6, 0, PL1_RW).field(SYSREG(tfsr_el[1])).check(access_mte),
    aa64_reg("TFSR_EL2", 3, 4, 5, 6, 0, PL2_RW).field(SYSREG(tfsr_el[2])).check(access_tfsr_el2),
    aa64_reg("TFSR_EL3", 3, 6, 5, 6, 0, PL3_RW).field(SYSREG(tfsr_el[3])),
    // Tags are generated with these at run time, so their writes go on in the block, as a kernel's entry and exit
    // make them.
    aa64_reg("RGSR_EL1", 3, 0, 1, 0, 5, PL1_RW).flags(ARM_CP_SUPPRESS_TB_END).field(SYSREG(rgsr_el1)).check(access_mte),
    aa64_reg("GCR_EL1", 3, 0, 1, 0, 6, PL1_RW).flags(ARM_CP_SUPPRESS_TB_END).field(SYSREG(gcr_el1)).check(access_mte),
    aa64_reg("GMID_EL1", 3, 1, 0, 0, 4, PL1_R).constant(GMID_BLOCK_SIZE_LOG2_WORDS).check(access_tid5),
};

}  // namespace

void define_mte_regs(ARMCPU* cpu) {
    if (!cpu_isar_feature(aa64_mte, cpu)) {
        return;
    }
    for (const CPRegRow& row : mte_reginfo) {
        define_one_arm_cp_reg(cpu, row);
    }
}

}  // namespace zova
