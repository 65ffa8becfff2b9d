// The vector-length controls of SVE (ZCR_ELx) and SME (SMCR_ELx).

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/psr.h"
#include "arm/cpu/vector_length.h"
#include "arm/sysregs/catalogue.h"
#include "arm/sysregs/table.h"

namespace zova {
namespace {

// One writer serves all three ZCR rows, because `ri` selects the field to store. The length in
// force is taken before and after the store, and the two are compared, not the LEN values.
void zcr_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    const int el = arm_current_el(env);
    const uint32_t old_len = sve_vqm1_for_el_sm(env, el, false);
    // Only LEN is implemented; the other bits read as zero.
    raw_write(env, ri, value & VECTOR_CR_LEN.mask());
    const uint32_t new_len = sve_vqm1_for_el_sm(env, el, false);
    // A shorter vector loses its high part, which helpers rely on being zero.
    if (new_len < old_len && !(env->svcr & SVCR_SM)) {
        // The lengths are counts of 128-bit quadwords minus one, hence the + 1: a drop from 3 to 1
        // keeps 2 quadwords, or 256 bits.
        aarch64_sve_narrow_vq(env, new_len + 1);
    }
}

// Mirrors zcr_write for streaming mode: both lengths are asked for with `true`, and registers are
// narrowed only while SVCR.SM is set.
void smcr_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    const int el = arm_current_el(env);
    const uint32_t old_len = sve_vqm1_for_el_sm(env, el, true);
    // FA64 must survive the mask along with LEN, since it is a control of its own and not part of
    // the length.
    raw_write(env, ri, value & (VECTOR_CR_LEN.mask() | SMCR_FA64));
    const uint32_t new_len = sve_vqm1_for_el_sm(env, el, true);
    if (new_len < old_len && (env->svcr & SVCR_SM)) {
        aarch64_sve_narrow_vq(env, new_len + 1);
    }
}

#define VFP_FIELD(member) ENV_FIELD(vfp.member)

constexpr ARMCPRegInfo zcr_regs[] = {
    aa64_reg("ZCR_EL1", 3, 0, 1, 2, 0, PL1_RW).flags(ARM_CP_SVE).field(VFP_FIELD(zcr_el[1])).write(zcr_write).raw(),
    aa64_reg("ZCR_EL2", 3, 4, 1, 2, 0, PL2_RW).flags(ARM_CP_SVE).field(VFP_FIELD(zcr_el[2])).write(zcr_write).raw(),
    aa64_reg("ZCR_EL3", 3, 6, 1, 2, 0, PL3_RW).flags(ARM_CP_SVE).field(VFP_FIELD(zcr_el[3])).write(zcr_write).raw(),
};

// These encodings differ from the ZCR rows only in the last number, op2, which is 6 instead of 0.
constexpr ARMCPRegInfo smcr_regs[] = {
    aa64_reg("SMCR_EL1", 3, 0, 1, 2, 6, PL1_RW).flags(ARM_CP_SME).field(VFP_FIELD(smcr_el[1])).write(smcr_write).raw(),
    aa64_reg("SMCR_EL2", 3, 4, 1, 2, 6, PL2_RW).flags(ARM_CP_SME).field(VFP_FIELD(smcr_el[2])).write(smcr_write).raw(),
    aa64_reg("SMCR_EL3", 3, 6, 1, 2, 6, PL3_RW).flags(ARM_CP_SME).field(VFP_FIELD(smcr_el[3])).write(smcr_write).raw(),
};

#undef VFP_FIELD

}  // namespace

void define_vector_regs(ARMCPU* cpu) {
    if (cpu_isar_feature(aa64_sve, cpu)) {
        define_arm_cp_regs(cpu, zcr_regs);
    }
    // Tested apart from SVE, so a CPU with SME alone still gets its SMCR registers.
    if (cpu_isar_feature(aa64_sme, cpu)) {
        define_arm_cp_regs(cpu, smcr_regs);
    }
}

}  // namespace zova
