// The CPU's migration state: the core registers as fields, the system registers as a list, and the optional state
// in subsections.

#include <cerrno>

#include "arm/cpu/cpu.h"
#include "arm/cpu/debug.h"
#include "arm/cpu/el.h"
#include "arm/cpu/exception.h"
#include "arm/cpu/fpscr.h"
#include "arm/cpu/m_profile.h"
#include "arm/cpu/migration.h"
#include "arm/cpu/power.h"
#include "arm/cpu/psr.h"
#include "arm/cpu/tb_flags.h"
#include "arm/sysregs/cpreg.h"
#include "arm/sysregs/generic_timer.h"
#include "arm/sysregs/pmu.h"
#include "base/async/timer.h"
#include "base/util/assertions.h"
#include "base/util/hook.h"
#include "base/vmstate/description.h"
#include "base/vmstate/stream.h"
#include "base/vmstate/vmstate.h"

namespace zova {
namespace {

/// No real state has every line high at once: it tells that the source sent none.
constexpr uint32_t IRQ_LINE_STATE_UNSET = 0xffffffff;
// The request bits that mirror the CPU's input lines. cpu_post_load rebuilds irq_line_state from
// them when the stream did not carry it.
constexpr uint32_t LINE_REQUEST_BITS = CPU_INTERRUPT_HARD | CPU_INTERRUPT_FIQ | CPU_INTERRUPT_VIRQ | CPU_INTERRUPT_VFIQ;

// The packed status word.

int put_cpsr(ZOVAFile* f, ARMCPU* cpu) {
    // One 32-bit word carries three layouts. get_cpsr tells them apart by the M feature first and
    // then by PSTATE_NRW, so no tag is sent. For M profile the exception bits have to be 0 here,
    // since get_m_profile_xpsr takes anything else for the old CPSR layout.
    const ARMCPUState* env = &cpu->env;
    uint32_t value;
    if (arm_feature(env, ARM_FEATURE_M)) {
        // The exception number travels in the M-profile subsection.
        value = arm_xpsr_read(env) & ~XPSR_EXCEPTION;
    } else if (env->aarch64) {
        value = arm_pstate_read(env);
    } else {
        value = arm_cpsr_read(env);
    }
    zova_file_put_be32(f, value);
    return 0;
}

// Accepts two layouts. A CPSR has a non-zero mode field in its low bits, which overlap
// XPSR_EXCEPTION, while put_cpsr sends an xPSR with those bits clear. Non-zero exception bits
// therefore mark the old layout, which is converted first and then read like the new one.
int get_m_profile_xpsr(ARMCPU* cpu, uint32_t value) {
    ARMCPUState* env = &cpu->env;
    if (value & XPSR_EXCEPTION) {
        // The old layout was a CPSR, which a CPU with the Security Extension has never sent.
        if (arm_feature(env, ARM_FEATURE_M_SECURITY)) {
            return -EINVAL;
        }
        if (value & CPSR_F) {
            env->v7m.faultmask[M_REG_NS] = 1;
        }
        if (value & CPSR_I) {
            env->v7m.primask[M_REG_NS] = 1;
        }
        // Read before `value` is rewritten, because T moves from CPSR_T to XPSR_T. The constant
        // keeps bits 31:25, 19:16 and 15:10 (the flags, GE and the IT state), which lie alike in
        // both layouts, and drops the rest.
        const bool thumb = value & CPSR_T;
        value = (value & 0xfe0ffc00) | (thumb ? XPSR_T : 0);
    }
    arm_nzcv_write(env, value);
    env->QF = (value & CPSR_Q) != 0;
    env->GE = (value & CPSR_GE) >> 16;
    // The IT state is split over the word: bits 26:25 hold its low two bits and bits 15:10 its
    // high six. For example, 0x06000c00 gives 3 | 0x0c = 0x0f.
    env->condexec_bits = (value >> 25 & 3) | (value >> 8 & 0xfc);
    env->thumb = value & XPSR_T;
    return 0;
}

int get_cpsr(ZOVAFile* f, ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    const uint32_t value = zova_file_get_be32(f);
    if (arm_feature(env, ARM_FEATURE_M)) {
        return get_m_profile_xpsr(cpu, value);
    }
    // Settled first, because the two widths decode the rest of the word differently; NRW set means
    // AArch32.
    env->aarch64 = !(value & PSTATE_NRW);
    if (env->aarch64) {
        arm_pstate_write(env, value);
        return 0;
    }
    // A raw write trusts the mode, and a mode that is none of the nine would stop the program later.
    if (!aarch32_mode_valid(value & CPSR_M)) {
        return -EINVAL;
    }
    arm_cpsr_write(env, value, ~0u, CPSR_WRITE_RAW);
    return 0;
}

constexpr auto cpsr_info = vmstate_info<get_cpsr, put_cpsr>("cpsr");

// The X registers travel by their numbers, whatever order the state keeps them in.
int put_xregs(ZOVAFile* f, ARMXRegisters* xregs) {
    for (size_t n = 0; n < ARMXRegisters::COUNT; n++) {
        zova_file_put_be64(f, (*xregs)[n]);
    }
    return 0;
}

int get_xregs(ZOVAFile* f, ARMXRegisters* xregs) {
    for (size_t n = 0; n < ARMXRegisters::COUNT; n++) {
        (*xregs)[n] = zova_file_get_be64(f);
    }
    return 0;
}

constexpr auto xregs_info = vmstate_info<get_xregs, put_xregs>("uint64");

int put_fpscr(ZOVAFile* f, ARMCPU* cpu) {
    // The value is put together by vfp_read_fpscr and taken apart again by vfp_write_fpscr on
    // load, so the stream holds the architectural register and does not depend on how the state
    // keeps it.
    zova_file_put_be32(f, vfp_read_fpscr(&cpu->env));
    return 0;
}

int get_fpscr(ZOVAFile* f, ARMCPU* cpu) {
    vfp_write_fpscr(&cpu->env, zova_file_get_be32(f));
    return 0;
}

constexpr auto fpscr_info = vmstate_info<get_fpscr, put_fpscr>("fpscr");

int put_power_state(ZOVAFile* f, ARMCPU* cpu) {
    // A CPU between the two states cannot be described.
    if (cpu->power_state == CPU_POWER_ON_PENDING) {
        // The error makes the save fail, since the byte below can tell only off from the rest and
        // would report a pending CPU as on.
        return -EINVAL;
    }
    zova_file_put_byte(f, cpu->power_state == CPU_POWER_OFF);
    return 0;
}

int get_power_state(ZOVAFile* f, ARMCPU* cpu) {
    // Any non-zero byte means off; a load cannot produce CPU_POWER_ON_PENDING.
    cpu->power_state = zova_file_get_byte(f) ? CPU_POWER_OFF : CPU_POWER_ON;
    return 0;
}

constexpr auto power_state_info = vmstate_info<get_power_state, put_power_state>("powered_off");

// Predicates of the subsections.

bool vfp_needed(ARMCPU* cpu) {
    // The model decides which ID field counts, not the width that the CPU runs in at the moment.
    // The same predicate gates cpu/m/fp inside cpu/m.
    return arm_feature(&cpu->env, ARM_FEATURE_AARCH64) ? cpu_isar_feature(aa64_fp_simd, cpu)
                                                       : cpu_isar_feature(aa32_vfp_simd, cpu);
}
// Also on XScale cores without the unit, whose DSP accumulator is wR0.
bool iwmmxt_needed(ARMCPU* cpu) {
    return arm_feature(&cpu->env, ARM_FEATURE_IWMMXT) || arm_feature(&cpu->env, ARM_FEATURE_XSCALE);
}
bool m_needed(ARMCPU* cpu) { return arm_feature(&cpu->env, ARM_FEATURE_M); }
// The low 21 bits of CLIDR are seven 3-bit cache types. The subsection is sent only if they are
// all 0, that is, when the model describes no cache.
bool m_csselr_needed(ARMCPU* cpu) { return m_needed(cpu) && !(cpu->clidr & 0x1fffff); }
bool v8m_needed(ARMCPU* cpu) { return m_needed(cpu) && arm_feature(&cpu->env, ARM_FEATURE_V8); }
bool mve_needed(ARMCPU* cpu) { return cpu_isar_feature(aa32_mve, cpu); }
// Depends on run-time state, so the subsection is in the stream only while the CPU is locked up.
bool m_lockup_needed(ARMCPU* cpu) { return m_needed(cpu) && cpu->env.v7m.lockup; }
bool thumb2ee_needed(ARMCPU* cpu) { return arm_feature(&cpu->env, ARM_FEATURE_THUMB2EE); }
bool pmsav7_needed(ARMCPU* cpu) {
    const ARMCPUState* env = &cpu->env;
    // v7 without v8: this and pmsav8_needed cannot both hold, so at most one of the two MPU
    // layouts is sent.
    return arm_feature(env, ARM_FEATURE_PMSA) && arm_feature(env, ARM_FEATURE_V7) && !arm_feature(env, ARM_FEATURE_V8);
}
bool pmsav8_needed(ARMCPU* cpu) {
    return arm_feature(&cpu->env, ARM_FEATURE_PMSA) && arm_feature(&cpu->env, ARM_FEATURE_V8);
}
bool m_security_needed(ARMCPU* cpu) { return arm_feature(&cpu->env, ARM_FEATURE_M_SECURITY); }
bool sve_needed(ARMCPU* cpu) { return cpu_isar_feature(aa64_sve, cpu); }
// ZA has contents only while SVCR.ZA is set, so the test reads run-time state rather than a
// feature of the model, and the large array is left out otherwise.
bool sme_needed(ARMCPU* cpu) { return cpu->env.svcr & SVCR_ZA; }
bool serror_needed(ARMCPU* cpu) { return cpu->env.serror.pending; }
/// An exception that the loop hands to the entry goes to the level of the record, which travels with it. M profile
/// pends its exceptions in the NVIC and takes no level from the record.
bool exception_level_needed(ARMCPU* cpu) {
    // The two bounds leave out negative indices and the loop's own codes, which start at
    // EXCP_INTERRUPT.
    return !m_needed(cpu) && cpu->exception_index >= 0 && cpu->exception_index < EXCP_INTERRUPT;
}

// Checks of loaded values. A count of regions of 0 has no valid number, and then 0 stands for none.

bool region_number_valid(uint32_t rnr, uint32_t regions) { return regions == 0 ? rnr == 0 : rnr < regions; }

bool csselr_valid(ARMCPU* cpu, int) {
    // CSSELR has four bits, a 3-bit level and InD, so 15 is the largest value in either bank.
    return cpu->env.v7m.csselr[M_REG_NS] <= 15 && cpu->env.v7m.csselr[M_REG_S] <= 15;
}
// With 8 regions, 0 to 7 pass and 8 fails; on a CPU without regions 0 alone passes. The count is
// this CPU's own, not one from the stream.
bool rgnr_valid(ARMCPU* cpu, int) { return region_number_valid(cpu->env.pmsav7.rnr[M_REG_NS], cpu->pmsav7_dregion); }
bool secure_rnr_valid(ARMCPU* cpu, int) {
    return region_number_valid(cpu->env.pmsav7.rnr[M_REG_S], cpu->pmsav7_dregion);
}
bool sau_rnr_valid(ARMCPU* cpu, int) { return region_number_valid(cpu->env.sau.rnr, cpu->sau_sregion); }
/// The level that a loaded state runs at must be one that the model has, in a width that the model gives it.
bool loaded_level_valid(ARMCPU* cpu) {
    const ARMCPUState* env = &cpu->env;
    // M profile has no exception levels to compare; its mode follows from the exception number,
    // which ipsr_valid checks.
    if (arm_feature(env, ARM_FEATURE_M)) {
        return true;
    }
    const bool has_aarch64 = arm_feature(env, ARM_FEATURE_AARCH64);
    if (env->aarch64) {
        // EL0 and EL1 exist in any model with AArch64, so the default case asks for no further
        // feature.
        switch (PSTATE_EL.get(env->pstate)) {
        case 3: return has_aarch64 && arm_feature(env, ARM_FEATURE_EL3);
        case 2: return has_aarch64 && arm_feature(env, ARM_FEATURE_EL2);
        default: return has_aarch64;
        }
    }
    switch (aarch32_mode(env)) {
    // On a model with AArch64, User, Hyp and the modes of the default case each need AArch32
    // support at their own level. On a model without it, User mode and the default case pass
    // outright, while Hyp and Monitor still need EL2 and EL3.
    case ARM_MODE_USR: return !has_aarch64 || cpu_isar_feature(aa64_aa32_el0, cpu);
    case ARM_MODE_HYP:
        return arm_feature(env, ARM_FEATURE_EL2) && (!has_aarch64 || cpu_isar_feature(aa64_aa32_el2, cpu));
    // EL3 of a model with AArch64 is always AArch64.
    case ARM_MODE_MON: return arm_feature(env, ARM_FEATURE_EL3) && !has_aarch64;
    default: return !has_aarch64 || cpu_isar_feature(aa64_aa32_el1, cpu);
    }
}
/// The IPSR holds nine bits, and every xPSR read ORs it in as it stands.
bool ipsr_valid(ARMCPU* cpu, int) {
    // The field is signed, so the lower bound is needed too; the upper one is 511, the largest
    // nine-bit number.
    return cpu->env.v7m.exception >= 0 && cpu->env.v7m.exception <= int32_t(XPSR_EXCEPTION);
}
/// It indexes the banked registers, which have two entries.
bool security_state_valid(ARMCPU* s, int) { return s->env.v7m.secure <= 1; }

// clang-format off
constexpr VMStateField vfp_fields[] = {
#define ZREG_LOW(n) VMSTATE(ARMCPU, env.vfp.zregs[n].d).slice(0, 2)
    ZREG_LOW(0), ZREG_LOW(1), ZREG_LOW(2), ZREG_LOW(3), ZREG_LOW(4), ZREG_LOW(5), ZREG_LOW(6), ZREG_LOW(7),
    ZREG_LOW(8), ZREG_LOW(9), ZREG_LOW(10), ZREG_LOW(11), ZREG_LOW(12), ZREG_LOW(13), ZREG_LOW(14), ZREG_LOW(15),
    ZREG_LOW(16), ZREG_LOW(17), ZREG_LOW(18), ZREG_LOW(19), ZREG_LOW(20), ZREG_LOW(21), ZREG_LOW(22), ZREG_LOW(23),
    ZREG_LOW(24), ZREG_LOW(25), ZREG_LOW(26), ZREG_LOW(27), ZREG_LOW(28), ZREG_LOW(29), ZREG_LOW(30), ZREG_LOW(31),
#undef ZREG_LOW
    VMSTATE(ARMCPU, env.vfp.xregs[0]),
    VMSTATE(ARMCPU, env.vfp.xregs).slice(2, 14),
    VMSTATE_WHOLE(ARMCPU, "fpscr", fpscr_info),
};
// clang-format on
constexpr VMStateDescription vfp_vmstate{
    .name = "cpu/vfp", .version_id = 3, .minimum_version_id = 3, .needed = hook<vfp_needed>, .fields = vfp_fields};

constexpr VMStateField iwmmxt_fields[] = {VMSTATE(ARMCPU, env.iwmmxt.regs), VMSTATE(ARMCPU, env.iwmmxt.cregs)};
constexpr VMStateDescription iwmmxt_vmstate{.name = "cpu/iwmmxt",
                                            .version_id = 1,
                                            .minimum_version_id = 1,
                                            .needed = hook<iwmmxt_needed>,
                                            .fields = iwmmxt_fields};

constexpr VMStateField m_faultmask_primask_fields[] = {VMSTATE(ARMCPU, env.v7m.faultmask[M_REG_NS]),
                                                       VMSTATE(ARMCPU, env.v7m.primask[M_REG_NS])};
constexpr VMStateDescription m_faultmask_primask_vmstate{.name = "cpu/m/faultmask-primask",
                                                         .version_id = 1,
                                                         .minimum_version_id = 1,
                                                         .needed = hook<m_needed>,
                                                         .fields = m_faultmask_primask_fields};

// The check follows the field that it reads, as the entries are processed in order.
constexpr VMStateField m_csselr_fields[] = {VMSTATE(ARMCPU, env.v7m.csselr),
                                            VMSTATE_VALIDATE("CSSELR is valid", hook<csselr_valid>)};
constexpr VMStateDescription m_csselr_vmstate{.name = "cpu/m/csselr",
                                              .version_id = 1,
                                              .minimum_version_id = 1,
                                              .needed = hook<m_csselr_needed>,
                                              .fields = m_csselr_fields};

constexpr VMStateField m_scr_fields[] = {VMSTATE(ARMCPU, env.v7m.scr[M_REG_NS])};
constexpr VMStateDescription m_scr_vmstate{
    .name = "cpu/m/scr", .version_id = 1, .minimum_version_id = 1, .needed = hook<m_needed>, .fields = m_scr_fields};

// The idle one of MSP and PSP; the one in use travels as r13 in env.regs.
constexpr VMStateField m_other_sp_fields[] = {VMSTATE(ARMCPU, env.v7m.other_sp)};
constexpr VMStateDescription m_other_sp_vmstate{.name = "cpu/m/other-sp",
                                                .version_id = 1,
                                                .minimum_version_id = 1,
                                                .needed = hook<m_needed>,
                                                .fields = m_other_sp_fields};

// Both banks of the limits travel together here, as do the banked registers in cpu/m/fp, so
// m_security_fields does not repeat them.
constexpr VMStateField m_v8m_fields[] = {VMSTATE(ARMCPU, env.v7m.msplim), VMSTATE(ARMCPU, env.v7m.psplim)};
constexpr VMStateDescription m_v8m_vmstate{
    .name = "cpu/m/v8m", .version_id = 1, .minimum_version_id = 1, .needed = hook<v8m_needed>, .fields = m_v8m_fields};

constexpr VMStateField m_fp_fields[] = {VMSTATE(ARMCPU, env.v7m.fpcar), VMSTATE(ARMCPU, env.v7m.fpccr),
                                        VMSTATE(ARMCPU, env.v7m.fpdscr), VMSTATE(ARMCPU, env.v7m.cpacr),
                                        VMSTATE(ARMCPU, env.v7m.nsacr)};
constexpr VMStateDescription m_fp_vmstate{
    .name = "cpu/m/fp", .version_id = 1, .minimum_version_id = 1, .needed = hook<vfp_needed>, .fields = m_fp_fields};

constexpr VMStateField m_mve_fields[] = {VMSTATE(ARMCPU, env.v7m.vpr), VMSTATE(ARMCPU, env.v7m.ltpsize)};
constexpr VMStateDescription m_mve_vmstate{
    .name = "cpu/m/mve", .version_id = 1, .minimum_version_id = 1, .needed = hook<mve_needed>, .fields = m_mve_fields};

constexpr VMStateField m_lockup_fields[] = {VMSTATE(ARMCPU, env.v7m.lockup)};
constexpr VMStateDescription m_lockup_vmstate{.name = "cpu/m/lockup",
                                              .version_id = 1,
                                              .minimum_version_id = 1,
                                              .needed = hook<m_lockup_needed>,
                                              .fields = m_lockup_fields};

// These are reached only through cpu/m, so their own predicates matter just for CPUs that already
// passed m_needed there.
constexpr const VMStateDescription* m_subsections[] = {
    &m_faultmask_primask_vmstate,
    &m_csselr_vmstate,
    &m_scr_vmstate,
    &m_other_sp_vmstate,
    &m_v8m_vmstate,
    &m_fp_vmstate,
    &m_mve_vmstate,
    &m_lockup_vmstate,
};

// Where a register is banked, the Non-secure bank travels here and the Secure one in
// cpu/m-security. HFSR, DFSR, BFAR and the exception number have a single copy.
constexpr VMStateField m_fields[] = {
    VMSTATE(ARMCPU, env.v7m.vecbase[M_REG_NS]),
    VMSTATE(ARMCPU, env.v7m.basepri[M_REG_NS]),
    VMSTATE(ARMCPU, env.v7m.control[M_REG_NS]),
    VMSTATE(ARMCPU, env.v7m.ccr[M_REG_NS]),
    VMSTATE(ARMCPU, env.v7m.cfsr[M_REG_NS]),
    VMSTATE(ARMCPU, env.v7m.hfsr),
    VMSTATE(ARMCPU, env.v7m.dfsr),
    VMSTATE(ARMCPU, env.v7m.mmfar[M_REG_NS]),
    VMSTATE(ARMCPU, env.v7m.bfar),
    VMSTATE(ARMCPU, env.v7m.mpu_ctrl[M_REG_NS]),
    VMSTATE(ARMCPU, env.v7m.exception),
    VMSTATE_VALIDATE("IPSR is valid", hook<ipsr_valid>),
};
constexpr VMStateDescription m_vmstate{.name = "cpu/m",
                                       .version_id = 4,
                                       .minimum_version_id = 4,
                                       .needed = hook<m_needed>,
                                       .fields = m_fields,
                                       .subsections = m_subsections};

constexpr VMStateField thumb2ee_fields[] = {VMSTATE(ARMCPU, env.teecr), VMSTATE(ARMCPU, env.teehbr)};
constexpr VMStateDescription thumb2ee_vmstate{.name = "cpu/thumb2ee",
                                              .version_id = 1,
                                              .minimum_version_id = 1,
                                              .needed = hook<thumb2ee_needed>,
                                              .fields = thumb2ee_fields};

// Stands ahead of cpu/pmsav7 in cpu_subsections, because rgnr_valid in that subsection checks the
// number loaded here.
constexpr VMStateField pmsav7_rnr_fields[] = {VMSTATE(ARMCPU, env.pmsav7.rnr[M_REG_NS])};
constexpr VMStateDescription pmsav7_rnr_vmstate{.name = "cpu/pmsav7-rnr",
                                                .version_id = 1,
                                                .minimum_version_id = 1,
                                                .needed = hook<m_needed>,
                                                .fields = pmsav7_rnr_fields};

// The array lengths come from pmsav7_dregion, which is not among the migrated fields: sender and
// receiver must be configured with the same number of regions, or the data that follows is read
// out of step.
constexpr VMStateField pmsav7_fields[] = {
    VMSTATE_VARRAY(ARMCPU, env.pmsav7.drbar, pmsav7_dregion),
    VMSTATE_VARRAY(ARMCPU, env.pmsav7.drsr, pmsav7_dregion),
    VMSTATE_VARRAY(ARMCPU, env.pmsav7.dracr, pmsav7_dregion),
    VMSTATE_VALIDATE("rgnr is valid", hook<rgnr_valid>),
};
constexpr VMStateDescription pmsav7_vmstate{.name = "cpu/pmsav7",
                                            .version_id = 1,
                                            .minimum_version_id = 1,
                                            .needed = hook<pmsav7_needed>,
                                            .fields = pmsav7_fields};

// Only the Non-secure half; the Secure region registers and MAIR values are in m_security_fields.
constexpr VMStateField pmsav8_fields[] = {
    VMSTATE_VARRAY(ARMCPU, env.pmsav8.rbar[M_REG_NS], pmsav7_dregion),
    VMSTATE_VARRAY(ARMCPU, env.pmsav8.rlar[M_REG_NS], pmsav7_dregion),
    VMSTATE(ARMCPU, env.pmsav8.mair0[M_REG_NS]),
    VMSTATE(ARMCPU, env.pmsav8.mair1[M_REG_NS]),
};
constexpr VMStateDescription pmsav8_vmstate{.name = "cpu/pmsav8",
                                            .version_id = 1,
                                            .minimum_version_id = 1,
                                            .needed = hook<pmsav8_needed>,
                                            .fields = pmsav8_fields};

// Each VMSTATE_VALIDATE stands directly after the field that it reads, so a security state or
// region number that is out of range makes the load fail instead of later indexing past a bank or
// a region array.
constexpr VMStateField m_security_fields[] = {
    VMSTATE(ARMCPU, env.v7m.secure),
    VMSTATE_VALIDATE("security state is valid", hook<security_state_valid>),
    VMSTATE(ARMCPU, env.v7m.other_ss_msp),
    VMSTATE(ARMCPU, env.v7m.other_ss_psp),
    VMSTATE(ARMCPU, env.v7m.basepri[M_REG_S]),
    VMSTATE(ARMCPU, env.v7m.primask[M_REG_S]),
    VMSTATE(ARMCPU, env.v7m.faultmask[M_REG_S]),
    VMSTATE(ARMCPU, env.v7m.control[M_REG_S]),
    VMSTATE(ARMCPU, env.v7m.vecbase[M_REG_S]),
    VMSTATE(ARMCPU, env.pmsav8.mair0[M_REG_S]),
    VMSTATE(ARMCPU, env.pmsav8.mair1[M_REG_S]),
    VMSTATE_VARRAY(ARMCPU, env.pmsav8.rbar[M_REG_S], pmsav7_dregion),
    VMSTATE_VARRAY(ARMCPU, env.pmsav8.rlar[M_REG_S], pmsav7_dregion),
    VMSTATE(ARMCPU, env.pmsav7.rnr[M_REG_S]),
    VMSTATE_VALIDATE("secure MPU_RNR is valid", hook<secure_rnr_valid>),
    VMSTATE(ARMCPU, env.v7m.mpu_ctrl[M_REG_S]),
    VMSTATE(ARMCPU, env.v7m.ccr[M_REG_S]),
    VMSTATE(ARMCPU, env.v7m.mmfar[M_REG_S]),
    VMSTATE(ARMCPU, env.v7m.cfsr[M_REG_S]),
    VMSTATE(ARMCPU, env.v7m.sfsr),
    VMSTATE(ARMCPU, env.v7m.sfar),
    VMSTATE_VARRAY(ARMCPU, env.sau.rbar, sau_sregion),
    VMSTATE_VARRAY(ARMCPU, env.sau.rlar, sau_sregion),
    VMSTATE(ARMCPU, env.sau.rnr),
    VMSTATE_VALIDATE("SAU_RNR is valid", hook<sau_rnr_valid>),
    VMSTATE(ARMCPU, env.sau.ctrl),
    VMSTATE(ARMCPU, env.v7m.scr[M_REG_S]),
    VMSTATE(ARMCPU, env.v7m.aircr),
};
constexpr VMStateDescription m_security_vmstate{.name = "cpu/m-security",
                                                .version_id = 1,
                                                .minimum_version_id = 1,
                                                .needed = hook<m_security_needed>,
                                                .fields = m_security_fields};

// Words 0 and 1 of each Z register already travel in cpu/vfp, through slice(0, 2). This slice
// starts at word 2 and takes the other 14, which makes 16 words or 2048 bits together.
constexpr VMStateField zreg_hi_fields[] = {VMSTATE(ARMVectorReg, d).slice(2, 14)};
constexpr VMStateDescription zreg_hi_vmstate{
    .name = "cpu/sve/zreg_hi", .version_id = 1, .minimum_version_id = 1, .fields = zreg_hi_fields};
constexpr VMStateField preg_fields[] = {VMSTATE(ARMPredicateReg, p)};
constexpr VMStateDescription preg_vmstate{
    .name = "cpu/sve/preg", .version_id = 1, .minimum_version_id = 1, .fields = preg_fields};

constexpr VMStateField sve_fields[] = {
    VMSTATE_STRUCT(ARMCPU, env.vfp.zregs, zreg_hi_vmstate),
    VMSTATE_STRUCT(ARMCPU, env.vfp.pregs, preg_vmstate),
};
constexpr VMStateDescription sve_vmstate{
    .name = "cpu/sve", .version_id = 1, .minimum_version_id = 1, .needed = hook<sve_needed>, .fields = sve_fields};

// Whole registers, unlike zreg_hi_fields, since no other section sends a part of the ZA array.
constexpr VMStateField vreg_fields[] = {VMSTATE(ARMVectorReg, d)};
constexpr VMStateDescription vreg_vmstate{
    .name = "vreg", .version_id = 1, .minimum_version_id = 1, .fields = vreg_fields};
constexpr VMStateField sme_fields[] = {VMSTATE_STRUCT(ARMCPU, env.zarray, vreg_vmstate)};
constexpr VMStateDescription sme_vmstate{
    .name = "cpu/sme", .version_id = 1, .minimum_version_id = 1, .needed = hook<sme_needed>, .fields = sme_fields};

// `pending` is sent although the predicate implies it: loading this field is what makes the error
// pending on the receiver.
constexpr VMStateField serror_fields[] = {VMSTATE(ARMCPU, env.serror.pending), VMSTATE(ARMCPU, env.serror.has_esr),
                                          VMSTATE(ARMCPU, env.serror.esr)};
constexpr VMStateDescription serror_vmstate{.name = "cpu/serror",
                                            .version_id = 1,
                                            .minimum_version_id = 1,
                                            .needed = hook<serror_needed>,
                                            .fields = serror_fields};

// The rest of the exception record (syndrome, fsr and vaddress) is in cpu_fields and is sent each
// time; the level goes apart because it counts only while an exception waits for the entry.
constexpr VMStateField exception_level_fields[] = {VMSTATE(ARMCPU, env.exception.target_el)};
constexpr VMStateDescription exception_level_vmstate{.name = "cpu/exception-level",
                                                     .version_id = 1,
                                                     .minimum_version_id = 1,
                                                     .needed = hook<exception_level_needed>,
                                                     .fields = exception_level_fields};

// There is no predicate, so a save always sends it. If a stream lacks it, the marker from
// cpu_pre_load survives and cpu_post_load falls back on interrupt_request.
constexpr VMStateField irq_line_state_fields[] = {VMSTATE(ARMCPU, env.irq_line_state)};
constexpr VMStateDescription irq_line_state_vmstate{
    .name = "cpu/irq-line-state", .version_id = 1, .minimum_version_id = 1, .fields = irq_line_state_fields};

constexpr const VMStateDescription* cpu_subsections[] = {
    &vfp_vmstate,
    &iwmmxt_vmstate,
    &m_vmstate,
    &thumb2ee_vmstate,
    &pmsav7_rnr_vmstate,
    &pmsav7_vmstate,
    &pmsav8_vmstate,
    &m_security_vmstate,
    &sve_vmstate,
    &sme_vmstate,
    &serror_vmstate,
    &irq_line_state_vmstate,
    &exception_level_vmstate,
};

/// Entry takes a pending exception to the level of the record, which travels with it and must exist, in a width
/// whose entry knows the exception.
bool entry_takes(const ARMCPU* cpu, int excp, bool el2, bool el3) {
    const ARMCPUState* env = &cpu->env;
    // Semihosting and PSCI calls are answered by the emulator and not by a guest vector, so the
    // recorded level plays no part and is not examined.
    if (excp == EXCP_SEMIHOST || arm_psci_conduit_matches(cpu, excp)) {
        return true;
    }
    // The number comes from the stream and is range-checked before arm_el_is_aa64() is asked about
    // it. Level 0 takes no exceptions, so 1 is the lowest that passes.
    const uint32_t el = env->exception.target_el;
    if (el < 1 || el > 3 || (el == 2 && !el2) || (el == 3 && !el3)) {
        return false;
    }
    if (arm_el_is_aa64(env, el)) {
        return true;
    }
    // In AArch32 only Hyp mode takes HVC and Hyp traps, and it does not take SMC or the virtual
    // exceptions. An HVC recorded for level 1 is refused, and so is a VIRQ recorded for level 2.
    switch (excp) {
    case EXCP_HVC:
    case EXCP_HYP_TRAP: return el == 2;
    case EXCP_SMC:
    case EXCP_VIRQ:
    case EXCP_VFIQ:
    case EXCP_VSERR: return el != 2;
    default: return true;
    }
}

/// Whether this model raises `excp` at all, whatever the level.
bool exception_raised(const ARMCPU* cpu, int excp) {
    // Judged by the model alone, without the target level, so arm_pending_exception_valid can use
    // it before this CPU's own record is loaded. A number that no case lists is refused, which
    // covers whatever else a stream may hold.
    const ARMCPUState* env = &cpu->env;
    const bool m_profile = arm_feature(env, ARM_FEATURE_M);
    const bool el2 = arm_feature(env, ARM_FEATURE_EL2);
    const bool el3 = arm_feature(env, ARM_FEATURE_EL3);
    switch (excp) {
    case EXCP_UDEF:
    case EXCP_SVC:
    case EXCP_PREFETCH_ABORT:
    case EXCP_DATA_ABORT:
    case EXCP_IRQ:
    case EXCP_BKPT:
    case EXCP_SEMIHOST: return true;
    case EXCP_EXCEPTION_EXIT:
    case EXCP_NOCP:
    case EXCP_INVSTATE:
    case EXCP_STKOF:
    case EXCP_LAZYFP:
    case EXCP_UNALIGNED:
    case EXCP_DIVBYZERO: return m_profile;
    // LSERR is a cause of SecureFault, so it needs the Security Extension and not just M profile.
    case EXCP_LSERR: return arm_feature(env, ARM_FEATURE_M_SECURITY);
    // The virtual exceptions and the traps come only from the levels that raise or route them, or from the calls
    // that the firmware answers here.
    case EXCP_FIQ: return !m_profile;
    case EXCP_VIRQ:
    case EXCP_VFIQ:
    case EXCP_VSERR:
    case EXCP_HYP_TRAP: return !m_profile && el2;
    // A model without EL2 still has HVC if that is its PSCI conduit; SMC and EL3 below are treated
    // the same way.
    case EXCP_HVC: return !m_profile && (el2 || arm_psci_conduit_matches(cpu, excp));
    case EXCP_SMC: return !m_profile && (el3 || arm_psci_conduit_matches(cpu, excp));
    default: return false;
    }
}

/// The loop hands an exception below its own codes to the entry. M profile pends what it takes in the NVIC,
/// whatever the level.
bool pending_exception_taken(const ARMCPU* cpu) {
    const ARMCPUState* env = &cpu->env;
    const int excp = cpu->exception_index;
    // With no exception waiting, or one of the loop's own codes, nothing goes to the entry and the
    // recorded level does not matter.
    if (excp == EXCP_NONE || excp >= EXCP_INTERRUPT) {
        return true;
    }
    // exception_raised() comes first, so entry_takes() sees only exceptions that the model has.
    // For M profile the test ends there, without looking at target_el.
    return exception_raised(cpu, excp) &&
           (arm_feature(env, ARM_FEATURE_M) ||
            entry_takes(cpu, excp, arm_feature(env, ARM_FEATURE_EL2), arm_feature(env, ARM_FEATURE_EL3)));
}

// The hooks.

int cpu_pre_save(ARMCPU* cpu) {
    // The counters travel as values, not as the deltas they are kept in while running.
    pmu_freeze_all(&cpu->env);
    // Runs after the freeze, so that the list picks up the counters' values. The call stays
    // outside the assert because a build with NDEBUG drops the asserted expression; the attribute
    // covers the unused result there.
    [[maybe_unused]] const bool listed = write_cpustate_to_list(cpu);
    assert(listed && "the list holds only the CPU's own registers");
    // The stream works on separate copies of the list. On load, the incoming indexes can then be
    // compared with this CPU's own instead of replacing them.
    cpu->cpreg_vmstate_array_len = static_cast<int32_t>(cpu->cpreg_indexes.size());
    cpu->cpreg_vmstate_indexes = cpu->cpreg_indexes;
    cpu->cpreg_vmstate_values = cpu->cpreg_values;
    return 0;
}

int cpu_post_save(ARMCPU* cpu) {
    // Undoes the freeze of cpu_pre_save, so the source can go on running after the save.
    pmu_resume_all(&cpu->env);
    return 0;
}

int cpu_pre_load(ARMCPU* cpu) {
    // The load writes the counters in the form that a frozen source sent, so they are frozen here
    // as well until cpu_post_load resumes them.
    pmu_freeze_all(&cpu->env);
    // Set before any section is read, so that cpu_post_load can tell a missing irq-line-state
    // subsection from one that was loaded.
    cpu->env.irq_line_state = IRQ_LINE_STATE_UNSET;
    // The incoming list may be no longer than this CPU's own.
    cpu->cpreg_vmstate_array_len = static_cast<int32_t>(cpu->cpreg_indexes.size());
    // The arrays need their full size before the fields are read, since the VARRAY entries fill
    // existing storage. The zeros also clear what an earlier cpu_pre_save left in them.
    cpu->cpreg_vmstate_indexes.assign(cpu->cpreg_indexes.size(), 0);
    cpu->cpreg_vmstate_values.assign(cpu->cpreg_indexes.size(), 0);
    return 0;
}

int cpu_post_load(ARMCPU* cpu, int) {
    ARMCPUState* env = &cpu->env;
    // Comes first because later steps, such as the translation flags, depend on the level; the
    // status word that gives it has arrived with the fields.
    if (!loaded_level_valid(cpu)) {
        return -EINVAL;
    }
    // The incoming registers may hold anything beyond 128 bits.
    env->vfp.sve_high_clear = false;
    if (env->irq_line_state == IRQ_LINE_STATE_UNSET) {
        // The requests stand in for the lines that the stream did not describe; bits that do not
        // come from a line are masked off.
        env->irq_line_state = cpu->interrupt_request & LINE_REQUEST_BITS;
    }

    // Both lists are sorted. A register that the source lacks keeps its value here; one that this CPU lacks fails.
    size_t local = 0;
    // A merge of two ascending lists. With 10, 20 and 30 here and 10 and 30 incoming, 10 and 30
    // are copied and 20 keeps its value. With 10 and 15 incoming, the cursor stands at 20 when 15
    // comes up, and the load fails.
    const size_t incoming_count = cpu->cpreg_vmstate_array_len;
    for (size_t incoming = 0; incoming < incoming_count && local < cpu->cpreg_indexes.size();) {
        const uint64_t index = cpu->cpreg_vmstate_indexes[incoming];
        if (cpu->cpreg_indexes[local] < index) {
            local++;
        } else if (cpu->cpreg_indexes[local] == index) {
            cpu->cpreg_values[local++] = cpu->cpreg_vmstate_values[incoming++];
        } else {
            return -EINVAL;
        }
    }
    // The common record may come before this one or after it: whichever comes last sees both, and the width of
    // the target level needs the registers written.
    if (!write_list_to_cpustate(cpu) || !pending_exception_taken(cpu)) {
        // The short circuit matters: the pending exception is judged only after the registers have
        // been written, because entry_takes() asks for the width of the target level.
        return -EINVAL;
    }
    // The breakpoints and watchpoints that the emulator keeps are derived from the debug
    // registers, which have just been written from the list.
    arch_breakpoints_sync_all(cpu);
    arch_watchpoints_sync_all(cpu);

    if (arm_feature(env, ARM_FEATURE_M) && cpu_isar_feature(aa32_lob, cpu)) {
        // A new FP context takes its LTPSIZE from FPDSCR, so the field must hold LTPSIZE_NONE in
        // each bank.
        for (unsigned bank = 0; bank < M_REG_NUM_BANKS; bank++) {
            if (FPSCR_LTPSIZE.get(env->v7m.fpdscr[bank]) != LTPSIZE_NONE) {
                return -EINVAL;
            }
        }
    }
    // In Thumb state bit 0 is not part of the address; the state itself is kept in env->thumb. An
    // r15 of 0x8000 passes and 0x8001 is refused.
    if (!env->aarch64 && env->thumb && (env->regs[15] & 1)) {
        return -EINVAL;
    }
    // Every timer that the stream armed must be armed here.
    gt_recompute_all(cpu);
    // The counterpart of the freeze in cpu_pre_load. It waits until the list has been written, so
    // that the counters go on from the loaded values.
    pmu_resume_all(env);
    // Done last, because the flags are a summary of the state that the steps above have put in
    // place.
    arm_recompute_tb_flags(env);
    return 0;
}

// This order is the stream format, so moving, adding or removing an entry breaks compatibility
// with version 22. cpreg_vmstate_array_len has to precede the two arrays that take their length
// from it, and its AT_MOST check holds it to the value that cpu_pre_load set. VMSTATE_UNUSED keeps
// the place of 8 bytes that no field uses.
constexpr VMStateField cpu_fields[] = {
    VMSTATE(ARMCPU, env.regs),
    VMSTATE_AS(ARMCPU, env.xregs, xregs_info),
    VMSTATE(ARMCPU, env.pc),
    VMSTATE_WHOLE(ARMCPU, "cpsr", cpsr_info),
    VMSTATE(ARMCPU, env.spsr),
    VMSTATE(ARMCPU, env.banked_spsr),
    VMSTATE(ARMCPU, env.banked_r13),
    VMSTATE(ARMCPU, env.banked_r14),
    VMSTATE(ARMCPU, env.usr_regs),
    VMSTATE(ARMCPU, env.fiq_regs),
    VMSTATE(ARMCPU, env.elr_el),
    VMSTATE(ARMCPU, env.sp_el),
    VMSTATE_AT_MOST(ARMCPU, cpreg_vmstate_array_len),
    VMSTATE_VARRAY(ARMCPU, cpreg_vmstate_indexes, cpreg_vmstate_array_len),
    VMSTATE_VARRAY(ARMCPU, cpreg_vmstate_values, cpreg_vmstate_array_len),
    VMSTATE(ARMCPU, env.exclusive_addr),
    VMSTATE(ARMCPU, env.exclusive_val),
    VMSTATE(ARMCPU, env.exclusive_high),
    VMSTATE_UNUSED(8),
    VMSTATE(ARMCPU, env.exception.syndrome),
    VMSTATE(ARMCPU, env.exception.fsr),
    VMSTATE(ARMCPU, env.exception.vaddress),
    VMSTATE(ARMCPU, gt_timer[0]),
    VMSTATE(ARMCPU, gt_timer[1]),
    VMSTATE_WHOLE(ARMCPU, "power_state", power_state_info),
};

}  // namespace

bool arm_pending_exception_valid(const CPU* cs, int excp) {
    // The level travels in this CPU's record, which a stream may put on either side of the common one, or leave out:
    // it is checked with the registers once every section is in.
    return exception_raised(static_cast<const ARMCPU*>(cs), excp);
}

// The full check, target level included, so it is meaningful only once this CPU's registers are
// loaded. cpu_post_load applies the same test, and the record that arrives last decides.
bool arm_pending_exception_taken(const CPU* cs) { return pending_exception_taken(static_cast<const ARMCPU*>(cs)); }

// No KVM state is exchanged here, so reaching this function or the next one is a programming error
// and stops the program.
bool write_kvmstate_to_list(ARMCPU*) { assert_not_reached(); }

bool write_list_to_kvmstate(ARMCPU*, int) { assert_not_reached(); }

// A load runs cpu_pre_load, then reads the fields and the subsections, then runs cpu_post_load. A
// save runs cpu_pre_save before the data is written and cpu_post_save after it. With both versions
// at 22, streams with a lower version are refused.
const VMStateDescription arm_cpu_vmstate{
    .name = "cpu",
    .version_id = 22,
    .minimum_version_id = 22,
    .pre_load = hook<cpu_pre_load>,
    .post_load = hook<cpu_post_load>,
    .pre_save = hook<cpu_pre_save>,
    .post_save = hook<cpu_post_save>,
    .fields = cpu_fields,
    .subsections = cpu_subsections,
};

}  // namespace zova
