// Identification: the ID registers of both execution states, MIDR, MPIDR, the cache descriptions.

#include <cstdio>

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/sysregs/access.h"
#include "arm/sysregs/catalogue.h"
#include "arm/sysregs/table.h"

namespace zova {
namespace {

constexpr uint64_t MPIDR_U_BIT = 1u << 30;
// The unsigned literal matters: a signed bit 31, widened to 64 bits, would set bits 32 to 63 as
// well.
constexpr uint64_t MPIDR_M_BIT = 1u << 31;
constexpr uint64_t ID_PFR1_GIC_SYSREGS = 1u << 28;
constexpr uint64_t ID_AA64PFR0_GIC_SYSREGS = 1u << 24;

// The row keeps the model's value in resetvalue and this adds bit 28 on top, so a model value of
// 0x00011011 reads as 0x10011011 once gicv3_cpuif is set. The row is ARM_CP_NO_RAW because the
// result is worked out at each read and is not stored state.
uint64_t id_pfr1_read(ARMCPUState* env, const ARMCPRegInfo* ri) {
    // The GICv3 CPU interface is attached after realize, so its field is added at read time.
    return ri->resetvalue | (env->gicv3_cpuif ? ID_PFR1_GIC_SYSREGS : 0);
}

// The AArch64 counterpart of id_pfr1_read, with the GIC field at bit 24: 0x11 reads as 0x01000011
// with the interface attached. Both hooks test the same pointer, so the two execution states
// agree.
uint64_t id_aa64pfr0_read(ARMCPUState* env, const ARMCPRegInfo* ri) {
    return ri->resetvalue | (env->gicv3_cpuif ? ID_AA64PFR0_GIC_SYSREGS : 0);
}

// With EL2 enabled, EL1 sees the value the hypervisor put in VPIDR_EL2, while EL2 and EL3 still
// see the CPU's own MIDR. The rows using this hook are PL1_R, so EL0 does not come into it.
uint64_t midr_read(ARMCPUState* env, const ARMCPRegInfo*) {
    if (arm_current_el(env) == 1 && arm_is_el2_enabled(env)) {
        return env->sysregs.vpidr_el2;
    }
    return env->sysregs.midr;
}

void midr_reset(ARMCPUState* env, const ARMCPRegInfo* ri) { env->sysregs.midr = ri->resetvalue; }
// The raw pair goes past the exception-level test of midr_read. Through that hook, a raw read made
// while the CPU is at EL1 under EL2 would give VPIDR_EL2 in place of the CPU's own MIDR.
void midr_raw_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) { env->sysregs.midr = value; }
uint64_t midr_raw_read(ARMCPUState* env, const ARMCPRegInfo*) { return env->sysregs.midr; }

// Follows the rule of midr_read, with VMPIDR_EL2 as the substitute. The CPU's own value has no
// field in the state; mpidr_read_val puts it together each time.
uint64_t mpidr_read(ARMCPUState* env, const ARMCPRegInfo*) {
    if (arm_current_el(env) == 1 && arm_is_el2_enabled(env)) {
        return env->sysregs.vmpidr_el2;
    }
    return mpidr_read_val(env);
}

// Returns the description of the cache that the guest last chose in CSSELR. Only the Secure
// AArch32 row uses the Secure bank; AArch64 and Non-secure AArch32 share the other. Bit 0 of the
// selector picks the instruction cache and bits 1 to 3 the level less one, so CSSELR = 2 reads
// ccsidr[2], the level 2 data or unified cache. The mask bounds the index to 0 to 15.
uint64_t ccsidr_read(ARMCPUState* env, const ARMCPRegInfo* ri) {
    const bool secure = ri->state == ARM_CP_STATE_AA32 && ri->secure == ARM_CP_SECSTATE_S;
    const uint64_t index = env->sysregs.csselr[secure ? BANK_SECURE : BANK_NONSECURE] & 0xf;
    return env_archcpu(env)->ccsidr[index];
}

// The upper word of the same entry that ccsidr_read picks, so CSSELR selects for both: an entry of
// 0x0000007f0000001a gives 0x7f here.
uint64_t ccsidr2_read(ARMCPUState* env, const ARMCPRegInfo* ri) { return ccsidr_read(env, ri) >> 32; }

// Only the level and instruction bits are kept, so 0x1f is stored as 0xf and reads back that way.
void csselr_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) { raw_write(env, ri, value & 0xf); }

CPAccessResult ctr_el0_access(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read) {
    // At EL0 SCTLR.UCT of the regime decides, and in the EL2&0 regime the trap goes to EL2.
    if (arm_current_el(env) == 0 && !(arm_el0_regime_sctlr(env) & SCTLR_UCT)) {
        return hcr_hosts_el0(arm_hcr_el2_eff(env)) ? CP_ACCESS_TRAP_EL2 : CP_ACCESS_TRAP;
    }
    // Reached from EL1 and above, and from EL0 when UCT allows the read. An EL0 read that UCT
    // refuses has already returned, so UCT takes priority over this check.
    return access_tid2(env, ri, is_read);
}

/// An ID register: a constant of the model, readable at EL1.
CPRegRow id_reg(const char* name, uint8_t crm, uint8_t op2, uint64_t value) {
    // op0 3, op1 0 and CRn 0 are the same for the whole block, which leaves CRm and op2 to the
    // caller: (3, 1) is MVFR1_EL1.
    return aa64_reg(name, 3, 0, 0, crm, op2, PL1_R).constant(value).check(access_aa64_tid3);
}

/// An AArch32 ID register, which AArch64 reads at the same encoding.
CPRegRow id_reg32(const char* name, uint8_t crm, uint8_t op2, uint64_t value) {
    // both_reg makes the one row serve both states. The check is the AArch32 one even when AArch64
    // does the reading, since the register describes AArch32.
    return both_reg(name, 3, 0, 0, crm, op2, PL1_R).constant(value).check(access_aa32_tid3);
}

void define_aa32_id_regs(ARMCPU* cpu) {
    const ARMIdRegisters& id = cpu->isar;
    // ID_PFR1 is spelled out because id_reg32 makes constants and this one needs a read hook. Its
    // model value goes in through reset_to, which is where id_pfr1_read looks for it.
    const ARMCPRegInfo regs[] = {
        id_reg32("ID_PFR0", 1, 0, id.id_pfr0),
        both_reg("ID_PFR1", 3, 0, 0, 1, 1, PL1_R)
            .flags(ARM_CP_NO_RAW)
            .reset_to(id.id_pfr1)
            .check(access_aa32_tid3)
            .read(id_pfr1_read),
        id_reg32("ID_DFR0", 1, 2, id.id_dfr0),
        id_reg32("ID_AFR0", 1, 3, cpu->id_afr0),
        id_reg32("ID_MMFR0", 1, 4, id.id_mmfr0),
        id_reg32("ID_MMFR1", 1, 5, id.id_mmfr1),
        id_reg32("ID_MMFR2", 1, 6, id.id_mmfr2),
        id_reg32("ID_MMFR3", 1, 7, id.id_mmfr3),
        id_reg32("ID_ISAR0", 2, 0, id.id_isar0),
        id_reg32("ID_ISAR1", 2, 1, id.id_isar1),
        id_reg32("ID_ISAR2", 2, 2, id.id_isar2),
        id_reg32("ID_ISAR3", 2, 3, id.id_isar3),
        id_reg32("ID_ISAR4", 2, 4, id.id_isar4),
        id_reg32("ID_ISAR5", 2, 5, id.id_isar5),
        id_reg32("ID_MMFR4", 2, 6, id.id_mmfr4),
        id_reg32("ID_ISAR6", 2, 7, id.id_isar6),
    };
    define_arm_cp_regs(cpu, regs);
}

void define_aa64_id_regs(ARMCPU* cpu) {
    const ARMIdRegisters& id = cpu->isar;
    // Reserved encodings get rows of their own that read as zero, so a guest probing for later
    // features finds none and takes no undefined-instruction exception. The first three are
    // AArch32 only, because AArch64 has MVFR0_EL1 to MVFR2_EL1 at those encodings.
    const ARMCPRegInfo regs[] = {
        // CRm 3: the AArch32 media registers, and more AArch32 ID registers.
        cp15_reg("RES_0_C0_C3_0", 0, 0, 3, 0, PL1_R).constant().check(access_aa64_tid3),
        cp15_reg("RES_0_C0_C3_1", 0, 0, 3, 1, PL1_R).constant().check(access_aa64_tid3),
        cp15_reg("RES_0_C0_C3_2", 0, 0, 3, 2, PL1_R).constant().check(access_aa64_tid3),
        id_reg("MVFR0_EL1", 3, 0, id.mvfr0),
        id_reg("MVFR1_EL1", 3, 1, id.mvfr1),
        id_reg("MVFR2_EL1", 3, 2, id.mvfr2),
        both_reg("RES_0_C0_C3_3", 3, 0, 0, 3, 3, PL1_R).constant().check(access_aa64_tid3),
        id_reg32("ID_PFR2", 3, 4, id.id_pfr2),
        id_reg32("ID_DFR1", 3, 5, id.id_dfr1),
        id_reg32("ID_MMFR5", 3, 6, id.id_mmfr5),
        both_reg("RES_0_C0_C3_7", 3, 0, 0, 3, 7, PL1_R).constant().check(access_aa64_tid3),

        aa64_reg("ID_AA64PFR0_EL1", 3, 0, 0, 4, 0, PL1_R)
            .flags(ARM_CP_NO_RAW)
            .reset_to(id.id_aa64pfr0)
            .check(access_aa64_tid3)
            .read(id_aa64pfr0_read),
        id_reg("ID_AA64PFR1_EL1", 4, 1, id.id_aa64pfr1),
        id_reg("ID_AA64PFR2_EL1_RESERVED", 4, 2, 0),
        id_reg("ID_AA64PFR3_EL1_RESERVED", 4, 3, 0),
        id_reg("ID_AA64ZFR0_EL1", 4, 4, id.id_aa64zfr0),
        id_reg("ID_AA64SMFR0_EL1", 4, 5, id.id_aa64smfr0),
        id_reg("ID_AA64PFR6_EL1_RESERVED", 4, 6, 0),
        id_reg("ID_AA64PFR7_EL1_RESERVED", 4, 7, 0),

        id_reg("ID_AA64DFR0_EL1", 5, 0, id.id_aa64dfr0),
        id_reg("ID_AA64DFR1_EL1", 5, 1, id.id_aa64dfr1),
        id_reg("ID_AA64DFR2_EL1_RESERVED", 5, 2, 0),
        id_reg("ID_AA64DFR3_EL1_RESERVED", 5, 3, 0),
        id_reg("ID_AA64AFR0_EL1", 5, 4, cpu->id_aa64afr0),
        id_reg("ID_AA64AFR1_EL1", 5, 5, cpu->id_aa64afr1),
        id_reg("ID_AA64AFR2_EL1_RESERVED", 5, 6, 0),
        id_reg("ID_AA64AFR3_EL1_RESERVED", 5, 7, 0),

        id_reg("ID_AA64ISAR0_EL1", 6, 0, id.id_aa64isar0),
        id_reg("ID_AA64ISAR1_EL1", 6, 1, id.id_aa64isar1),
        id_reg("ID_AA64ISAR2_EL1_RESERVED", 6, 2, 0),
        id_reg("ID_AA64ISAR3_EL1_RESERVED", 6, 3, 0),
        id_reg("ID_AA64ISAR4_EL1_RESERVED", 6, 4, 0),
        id_reg("ID_AA64ISAR5_EL1_RESERVED", 6, 5, 0),
        id_reg("ID_AA64ISAR6_EL1_RESERVED", 6, 6, 0),
        id_reg("ID_AA64ISAR7_EL1_RESERVED", 6, 7, 0),

        id_reg("ID_AA64MMFR0_EL1", 7, 0, id.id_aa64mmfr0),
        id_reg("ID_AA64MMFR1_EL1", 7, 1, id.id_aa64mmfr1),
        id_reg("ID_AA64MMFR2_EL1", 7, 2, id.id_aa64mmfr2),
        id_reg("ID_AA64MMFR3_EL1_RESERVED", 7, 3, 0),
        id_reg("ID_AA64MMFR4_EL1_RESERVED", 7, 4, 0),
        id_reg("ID_AA64MMFR5_EL1_RESERVED", 7, 5, 0),
        id_reg("ID_AA64MMFR6_EL1_RESERVED", 7, 6, 0),
        id_reg("ID_AA64MMFR7_EL1_RESERVED", 7, 7, 0),
    };
    define_arm_cp_regs(cpu, regs);

    // The rest of AArch32's c0 space reads as zero. AArch64 has its own ID registers there.
    for (uint8_t crm = 4; crm <= 15; crm++) {
        char name[32];
        snprintf(name, sizeof(name), "RES_0_C0_C%d_X", crm);
        // CP_ANY covers all eight op2 values, so twelve rows fill CRm 4 to 15. They must stay
        // cp15_reg: with both_reg they would collide with the AArch64 rows above at CRm 4 to 7.
        define_one_arm_cp_reg(cpu, cp15_reg(name, 0, 0, crm, CP_ANY, PL1_R).constant().check(access_aa64_tid3));
    }
}

void define_cache_id_regs(ARMCPU* cpu) {
    // CSSELR and CCSIDR work as a pair: the guest writes the selector, then reads the description.
    // CCSIDR is ARM_CP_NO_RAW because its value follows from CSSELR and the model.
    const ARMCPRegInfo regs[] = {
        both_reg("CLIDR", 3, 1, 0, 0, 1, PL1_R).constant(cpu->clidr).check(access_tid2),
        both_reg("CCSIDR", 3, 1, 0, 0, 0, PL1_R).flags(ARM_CP_NO_RAW).check(access_tid2).read(ccsidr_read),
        both_reg("CSSELR", 3, 2, 0, 0, 0, PL1_RW)
            .banked(SYSREG(csselr[BANK_SECURE]), SYSREG(csselr[BANK_NONSECURE]))
            .check(access_tid2)
            .write(csselr_write)
            .raw(),
        both_reg("AIDR", 3, 1, 0, 0, 7, PL1_R).constant().check(access_tid1),
    };
    define_arm_cp_regs(cpu, regs);
}

void define_midr_regs(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    const bool writable_c0 = arm_feature(env, ARM_FEATURE_OMAP_CP15) || arm_feature(env, ARM_FEATURE_STRONGARM);
    if (writable_c0) {
        // These cores ignore writes to all of c0; the registers below replace this where they are.
        define_one_arm_cp_reg(
            cpu, cp15_reg("CRN0_WI", CP_ANY, 0, CP_ANY, CP_ANY, PL1_W).flags(ARM_CP_NOP | ARM_CP_OVERRIDE));
    }
    if (arm_feature(env, ARM_FEATURE_V8)) {
        // op2 4 and 7 are aliases of MIDR for AArch32. They use midr_read too, so a guest under
        // EL2 gets VPIDR_EL2 at each of the three encodings.
        const ARMCPRegInfo regs[] = {
            both_reg("MIDR_EL1", 3, 0, 0, 0, 0, PL1_R)
                .flags(ARM_CP_NO_RAW)
                .field(SYSREG(midr))
                .reset_to(cpu->midr)
                .read(midr_read)
                .reset(midr_reset)
                .raw(midr_raw_read, midr_raw_write),
            cp15_reg("MIDR", 0, 0, 0, 4, PL1_R).flags(ARM_CP_NO_RAW | ARM_CP_NO_GDB).read(midr_read),
            cp15_reg("MIDR", 0, 0, 0, 7, PL1_R).flags(ARM_CP_NO_RAW | ARM_CP_NO_GDB).read(midr_read),
            // AArch32 has REVIDR too, from ARMv8 on.
            both_reg("REVIDR_EL1", 3, 0, 0, 0, 6, PL1_R).constant(cpu->revidr).check(access_tid1),
        };
        define_arm_cp_regs(cpu, regs);
    } else {
        // An unimplemented register of c0 c0 reads as MIDR.
        const ARMCPRegInfo regs[] = {
            cp15_reg("MIDR", 0, 0, 0, CP_ANY, PL1_R)
                .flags(ARM_CP_OVERRIDE)
                .field(SYSREG(midr))
                .reset_to(cpu->midr)
                .read(midr_read)
                .write(hook_write_ignored)
                .raw(raw_read, raw_write),
            cp15_reg("DUMMY", 0, 0, 0, 3, PL1_R).constant(cpu->midr).flags(ARM_CP_OVERRIDE),
            cp15_reg("DUMMY", 0, 0, 0, 4, PL1_R).constant(cpu->midr).flags(ARM_CP_OVERRIDE),
            cp15_reg("DUMMY", 0, 0, 0, 5, PL1_R).constant(cpu->midr).flags(ARM_CP_OVERRIDE),
            cp15_reg("DUMMY", 0, 0, 0, 6, PL1_R).constant(cpu->midr).flags(ARM_CP_OVERRIDE),
            cp15_reg("DUMMY", 0, 0, 0, 7, PL1_R).constant(cpu->midr).flags(ARM_CP_OVERRIDE),
        };
        // The array's order counts: the first row claims every op2, then 3 to 7 are replaced by
        // constants. Further down CTR and TCMTR take 1 and 2, which leaves op2 0 to the MIDR row.
        define_arm_cp_regs(cpu, regs);
    }

    // A row that replaces part of CRN0_WI takes over its writes as well. On those cores it must
    // accept them, or a write the wildcard let pass would fault.
    const uint32_t c0_access = writable_c0 ? PL1_RW : PL1_R;
    const ARMCPRegInfo regs[] = {
        cp15_reg("CTR", 0, 0, 0, 1, c0_access).constant(cpu->ctr).flags(ARM_CP_OVERRIDE).check(access_tid2),
        aa64_reg("CTR_EL0", 3, 3, 0, 0, 1, PL0_R).constant(cpu->ctr).check(ctr_el0_access),
        cp15_reg("TCMTR", 0, 0, 0, 2, c0_access).constant().flags(ARM_CP_OVERRIDE).check(access_tid1),
    };
    define_arm_cp_regs(cpu, regs);
    // TLBTR describes a TLB, so only cores without PMSA have it. A PMSA core has MPUIR from ARMv7
    // on, with the region count from bit 8 up: 16 regions read as 0x1000. An earlier PMSA core
    // gets neither.
    if (!arm_feature(env, ARM_FEATURE_PMSA)) {
        define_one_arm_cp_reg(
            cpu, cp15_reg("TLBTR", 0, 0, 0, 3, c0_access).constant().flags(ARM_CP_OVERRIDE).check(access_tid1));
    } else if (arm_feature(env, ARM_FEATURE_V7)) {
        define_one_arm_cp_reg(
            cpu,
            cp15_reg("MPUIR", 0, 0, 0, 4, PL1_R).constant(uint64_t{cpu->pmsav7_dregion} << 8).flags(ARM_CP_OVERRIDE));
    }
    if (arm_feature(env, ARM_FEATURE_MPIDR)) {
        define_one_arm_cp_reg(cpu, both_reg("MPIDR_EL1", 3, 0, 0, 0, 5, PL1_R).flags(ARM_CP_NO_RAW).read(mpidr_read));
    }
}

}  // namespace

// The CPU's own MPIDR, without the EL2 substitution of mpidr_read. With an affinity of 1 it is
// 0x80000001 on a core with the multiprocessing extensions, 0xc0000001 if that core is also marked
// uniprocessor, and plain 1 without the extensions.
uint64_t mpidr_read_val(ARMCPUState* env) {
    const ARMCPU* cpu = env_archcpu(env);
    uint64_t mpidr = cpu->mp_affinity;
    if (arm_feature(env, ARM_FEATURE_V7MP)) {
        mpidr |= MPIDR_M_BIT;
        if (cpu->mpidr_uniprocessor) {
            mpidr |= MPIDR_U_BIT;
        }
    }
    return mpidr;
}

// The feature tests are independent and not a chain, so a CPU with V6, V7 and V8 set gets all
// three groups.
void define_id_regs(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    if (arm_feature(env, ARM_FEATURE_V6)) {
        define_aa32_id_regs(cpu);
    }
    if (arm_feature(env, ARM_FEATURE_V7)) {
        define_cache_id_regs(cpu);
    }
    if (arm_feature(env, ARM_FEATURE_V8)) {
        define_aa64_id_regs(cpu);
    }
    // Only with this feature is the upper word of a cache description given a register of its own.
    if (cpu_isar_feature(any_ccidx, cpu)) {
        define_one_arm_cp_reg(
            cpu, both_reg("CCSIDR2", 3, 1, 0, 0, 2, PL1_R).flags(ARM_CP_NO_RAW).check(access_tid2).read(ccsidr2_read));
    }
    define_midr_regs(cpu);
}

}  // namespace zova
