// The virtual-memory system registers: translation tables and controls, domains, fault status and address, memory
// attributes, and the PMSA protection units.

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/mmu_index.h"
#include "arm/sysregs/access.h"
#include "arm/sysregs/catalogue.h"
#include "arm/sysregs/hooks.h"
#include "arm/sysregs/table.h"
#include "base/util/log.h"
#include "jit/exec/tlb.h"

namespace zova {
namespace {

CPU* cpu_of(ARMCPUState* env) { return env_cpu(env); }

void vmsa_ttbcr_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    if (!arm_feature(env, ARM_FEATURE_V8)) {
        if (arm_feature(env, ARM_FEATURE_LPAE) && (value & TTBCR_EAE)) {
            // The long-descriptor layout has RES0 fields of its own.
            value &= ~(bit_mask(19, 3) | bit_mask(14, 2) | bit_mask(3, 4));
        } else if (arm_feature(env, ARM_FEATURE_EL3)) {
            value &= TTBCR_PD1 | TTBCR_PD0 | TTBCR_N.mask();
        } else {
            value &= TTBCR_N.mask();
        }
    }
    if (arm_feature(env, ARM_FEATURE_LPAE)) {
        // EAE changes the format of every table, which nothing but a full flush gets rid of.
        tlb_flush(cpu_of(env));
    }
    raw_write(env, ri, value);
}

/// The ASID of the AArch64 EL1&0 regime: from TTBR1_EL1 or TTBR0_EL1 as TCR_EL1.A1 says, of 8 or 16 bits.
uint64_t el1_asid(const ARMCPUState* env) {
    const uint64_t tcr = env->sysregs.tcr_el[1];
    const uint64_t ttbr = tcr & TCR_A1 ? env->sysregs.ttbr1_el[1] : env->sysregs.ttbr0_el[1];
    return extract64(ttbr, 48, tcr & TCR_AS ? 16 : 8);
}

void vmsa_ttbr_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    if (arm_el_is_aa64(env, 1)) {
        // The TLB keeps the entries of each address space apart, so a change of ASID only changes which are in use.
        const uint64_t old_asid = el1_asid(env);
        raw_write(env, ri, value);
        if (el1_asid(env) != old_asid) {
            tlb_switch_asid(cpu_of(env), ARM_MMU_SET_E10, el1_asid(env));
        }
        return;
    }
    // With EL1 in AArch32 the entries are not kept apart by ASID, so a change of it must drop them all.
    if (cpreg_is_64bit(ri) && extract64(raw_read(env, ri) ^ value, 48, 16)) {
        tlb_flush(cpu_of(env));
    }
    raw_write(env, ri, value);
}

void fcse_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    // The bits below the process ID read as zero; kept, they would move the low 32 MB by any amount.
    value &= FCSEIDR_PID;
    if (raw_read(env, ri) != value) {
        tlb_flush(cpu_of(env));
        raw_write(env, ri, value);
    }
}

void contextidr_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    // The short-descriptor format keys TLB entries by the ASID in CONTEXTIDR.
    if (raw_read(env, ri) != value && !arm_feature(env, ARM_FEATURE_PMSA) && !arm_el1_uses_long_format(env)) {
        tlb_flush(cpu_of(env));
    }
    raw_write(env, ri, value);
}

// PMSAv7: the region registers are windows on the entry that RGNR selects.

uint32_t* pmsav7_region_field(ARMCPUState* env, const ARMCPRegInfo* ri) {
    const uint32_t rnr = env->pmsav7.rnr[M_REG_NS];
    if (rnr >= env_archcpu(env)->pmsav7_dregion) {
        return nullptr;
    }
    auto* array = reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(env) + ri->fieldoffset);
    return &array[rnr];
}

uint64_t pmsav7_read(ARMCPUState* env, const ARMCPRegInfo* ri) {
    const uint32_t* field = pmsav7_region_field(env, ri);
    return field ? *field : 0;
}

void pmsav7_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    tlb_flush(cpu_of(env));
    if (uint32_t* field = pmsav7_region_field(env, ri)) {
        *field = value;
    }
}

void pmsav7_rgnr_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    const uint32_t nrgs = env_archcpu(env)->pmsav7_dregion;
    if (value >= nrgs) {
        log_guest_error("PMSAv7 RGNR write >= # supported regions, %u > %u\n", static_cast<uint32_t>(value), nrgs);
        return;
    }
    raw_write(env, ri, value);
}

// PMSAv5: the simple permissions are the extended ones with two bits in place of four.

uint64_t simple_mpu_ap_bits(uint64_t value) {
    uint64_t ret = 0;
    for (int i = 0; i < 8; i++) {
        ret |= ((value >> (4 * i)) & 3) << (2 * i);
    }
    return ret;
}

uint64_t extended_mpu_ap_bits(uint64_t value) {
    uint64_t ret = 0;
    for (int i = 0; i < 8; i++) {
        ret |= ((value >> (2 * i)) & 3) << (4 * i);
    }
    return ret;
}

void pmsav5_data_ap_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    env->sysregs.pmsav5_data_ap = extended_mpu_ap_bits(value);
}
uint64_t pmsav5_data_ap_read(ARMCPUState* env, const ARMCPRegInfo*) {
    return simple_mpu_ap_bits(env->sysregs.pmsav5_data_ap);
}
void pmsav5_insn_ap_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    env->sysregs.pmsav5_insn_ap = extended_mpu_ap_bits(value);
}
uint64_t pmsav5_insn_ap_read(ARMCPUState* env, const ARMCPRegInfo*) {
    return simple_mpu_ap_bits(env->sysregs.pmsav5_insn_ap);
}

// DFAR and IFAR share FAR_EL1 (and their Secure copies FAR_EL2), as its low and high halves.
constexpr ARMCPRegInfo fault_regs[] = {
    cp15_reg("DFSR", 0, 5, 0, 0, PL1_RW).banked(SYSREG(esr_el[3]), SYSREG(esr_el[1])).check(access_tvm_trvm),
    cp15_reg("IFSR", 0, 5, 0, 1, PL1_RW)
        .banked(SYSREG(ifsr[BANK_SECURE]), SYSREG(ifsr[BANK_NONSECURE]))
        .check(access_tvm_trvm),
    cp15_reg("DFAR", 0, 6, 0, 0, PL1_RW).banked(SYSREG(far_el[2]), SYSREG(far_el[1])).check(access_tvm_trvm),
    // No key is built from FAR_EL1 or ESR_EL1, so their writes go on in their block: a kernel that isolates its page
    // tables stashes a register in FAR_EL1 at every return to user space.
    aa64_reg("FAR_EL1", 3, 0, 6, 0, 0, PL1_RW)
        .flags(ARM_CP_SUPPRESS_TB_END)
        .field(SYSREG(far_el[1]))
        .check(access_tvm_trvm),
};

constexpr ARMCPRegInfo vmsa_regs[] = {
    aa64_reg("ESR_EL1", 3, 0, 5, 2, 0, PL1_RW)
        .flags(ARM_CP_SUPPRESS_TB_END)
        .field(SYSREG(esr_el[1]))
        .check(access_tvm_trvm),
    both_reg("TTBR0_EL1", 3, 0, 2, 0, 0, PL1_RW)
        .flags(ARM_CP_NEW_SPACE)
        .banked(SYSREG(ttbr0_el[3]), SYSREG(ttbr0_el[1]))
        .check(access_tvm_trvm)
        .write(vmsa_ttbr_write)
        .raw(raw_read, raw_write),
    both_reg("TTBR1_EL1", 3, 0, 2, 0, 1, PL1_RW)
        .flags(ARM_CP_NEW_SPACE)
        .banked(SYSREG(ttbr1_el[3]), SYSREG(ttbr1_el[1]))
        .check(access_tvm_trvm)
        .write(vmsa_ttbr_write)
        .raw(raw_read, raw_write),
    aa64_reg("TCR_EL1", 3, 0, 2, 0, 2, PL1_RW)
        .field(SYSREG(tcr_el[1]))
        .check(access_tvm_trvm)
        .write(vmsa_tcr_el12_write)
        .raw(raw_read, raw_write),
    cp15_reg("TTBCR", 0, 2, 0, 2, PL1_RW)
        .alias()
        .banked(SYSREG(tcr_el[3]), SYSREG(tcr_el[1]))
        .check(access_tvm_trvm)
        .write(vmsa_ttbcr_write)
        .raw(raw_read, raw_write),
};

constexpr ARMCPRegInfo lpae_regs[] = {
    // No implementation-defined attributes exist.
    both_reg("AMAIR0", 3, 0, 10, 3, 0, PL1_RW).constant().check(access_tvm_trvm),
    cp15_reg("AMAIR1", 0, 10, 3, 1, PL1_RW).constant().check(access_tvm_trvm),
    cp15_reg64("TTBR0", 0, 2, PL1_RW)
        .alias()
        .banked(SYSREG(ttbr0_el[3]), SYSREG(ttbr0_el[1]))
        .check(access_tvm_trvm)
        .write(vmsa_ttbr_write)
        .raw(raw_read, raw_write),
    cp15_reg64("TTBR1", 1, 2, PL1_RW)
        .alias()
        .banked(SYSREG(ttbr1_el[3]), SYSREG(ttbr1_el[1]))
        .check(access_tvm_trvm)
        .write(vmsa_ttbr_write)
        .raw(raw_read, raw_write),
};

constexpr ARMCPRegInfo v7_memory_regs[] = {
    both_reg("AFSR0_EL1", 3, 0, 5, 1, 0, PL1_RW).constant().check(access_tvm_trvm),
    both_reg("AFSR1_EL1", 3, 0, 5, 1, 1, PL1_RW).constant().check(access_tvm_trvm),
    aa64_reg("MAIR_EL1", 3, 0, 10, 2, 0, PL1_RW).field(SYSREG(mair_el[1])).check(access_tvm_trvm),
    aa64_reg("MAIR_EL3", 3, 6, 10, 2, 0, PL3_RW).field(SYSREG(mair_el[3])),
    // MAIR0 and MAIR1 are the halves of MAIR_EL1, and of MAIR_EL3 for the Secure copies. Before LPAE they are
    // PRRR and NMRR.
    cp15_reg("MAIR0", 0, 10, 2, 0, PL1_RW)
        .alias()
        .banked(SYSREG(mair_el[3]), SYSREG(mair_el[1]))
        .check(access_tvm_trvm),
    cp15_reg("MAIR1", 0, 10, 2, 1, PL1_RW)
        .alias()
        .banked(high_half(SYSREG(mair_el[3])), high_half(SYSREG(mair_el[1])))
        .check(access_tvm_trvm),
};

constexpr ARMCPRegInfo pmsav7_regs[] = {
    cp15_reg("DRBAR", 0, 6, 1, 0, PL1_RW)
        .flags(ARM_CP_NO_RAW)
        .field(ENV_FIELD(pmsav7.drbar))
        .read(pmsav7_read)
        .write(pmsav7_write)
        .reset(hook_reset_ignored),
    cp15_reg("DRSR", 0, 6, 1, 2, PL1_RW)
        .flags(ARM_CP_NO_RAW)
        .field(ENV_FIELD(pmsav7.drsr))
        .read(pmsav7_read)
        .write(pmsav7_write)
        .reset(hook_reset_ignored),
    cp15_reg("DRACR", 0, 6, 1, 4, PL1_RW)
        .flags(ARM_CP_NO_RAW)
        .field(ENV_FIELD(pmsav7.dracr))
        .read(pmsav7_read)
        .write(pmsav7_write)
        .reset(hook_reset_ignored),
    cp15_reg("RGNR", 0, 6, 2, 0, PL1_RW).field(ENV_FIELD(pmsav7.rnr[M_REG_NS])).write(pmsav7_rgnr_write).raw(),
};

constexpr ARMCPRegInfo pmsav5_regs[] = {
    cp15_reg("DATA_AP", 0, 5, 0, 0, PL1_RW)
        .flags(ARM_CP_ALIAS)
        .field(SYSREG(pmsav5_data_ap))
        .read(pmsav5_data_ap_read)
        .write(pmsav5_data_ap_write),
    cp15_reg("INSN_AP", 0, 5, 0, 1, PL1_RW)
        .flags(ARM_CP_ALIAS)
        .field(SYSREG(pmsav5_insn_ap))
        .read(pmsav5_insn_ap_read)
        .write(pmsav5_insn_ap_write),
    cp15_reg("DATA_EXT_AP", 0, 5, 0, 2, PL1_RW).field(SYSREG(pmsav5_data_ap)),
    cp15_reg("INSN_EXT_AP", 0, 5, 0, 3, PL1_RW).field(SYSREG(pmsav5_insn_ap)),
    cp15_reg("DCACHE_CFG", 0, 2, 0, 0, PL1_RW).field(SYSREG(pmsav5_dcache_cfg)),
    cp15_reg("ICACHE_CFG", 0, 2, 0, 1, PL1_RW).field(SYSREG(pmsav5_icache_cfg)),
    cp15_reg("946_PRBS0", 0, 6, 0, CP_ANY, PL1_RW).field(SYSREG(pmsav5_region[0])),
    cp15_reg("946_PRBS1", 0, 6, 1, CP_ANY, PL1_RW).field(SYSREG(pmsav5_region[1])),
    cp15_reg("946_PRBS2", 0, 6, 2, CP_ANY, PL1_RW).field(SYSREG(pmsav5_region[2])),
    cp15_reg("946_PRBS3", 0, 6, 3, CP_ANY, PL1_RW).field(SYSREG(pmsav5_region[3])),
    cp15_reg("946_PRBS4", 0, 6, 4, CP_ANY, PL1_RW).field(SYSREG(pmsav5_region[4])),
    cp15_reg("946_PRBS5", 0, 6, 5, CP_ANY, PL1_RW).field(SYSREG(pmsav5_region[5])),
    cp15_reg("946_PRBS6", 0, 6, 6, CP_ANY, PL1_RW).field(SYSREG(pmsav5_region[6])),
    cp15_reg("946_PRBS7", 0, 6, 7, CP_ANY, PL1_RW).field(SYSREG(pmsav5_region[7])),
};

}  // namespace

void dacr_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    raw_write(env, ri, value);
    tlb_flush(cpu_of(env));
}

void vmsa_tcr_el12_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    tlb_flush(cpu_of(env));
    raw_write(env, ri, value);
}

void vmsa_tcr_ttbr_el2_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    // With E2H the EL2 tables carry an ASID, which the EL2&0 entries depend on.
    if (extract64(raw_read(env, ri) ^ value, 48, 16) && (arm_hcr_el2_eff(env) & HCR_E2H)) {
        tlb_flush_by_mmuidx(cpu_of(env), ARM_MMU_SET_E20);
    }
    raw_write(env, ri, value);
}

void vttbr_write(ARMCPUState* env, const ARMCPRegInfo* ri, uint64_t value) {
    if (extract64(raw_read(env, ri) ^ value, 48, 16)) {
        tlb_flush_by_mmuidx(cpu_of(env), ARM_MMU_SET_ALLE1);
    }
    raw_write(env, ri, value);
}

void define_memory_regs(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    const ARMCPRegInfo always[] = {
        cp15_reg("FCSEIDR", 0, 13, 0, 0, PL1_RW)
            .banked(SYSREG(fcseidr[BANK_SECURE]), SYSREG(fcseidr[BANK_NONSECURE]))
            .write(fcse_write)
            .raw(raw_read, raw_write),
        both_reg("CONTEXTIDR_EL1", 3, 0, 13, 0, 1, PL1_RW)
            .nonsecure_only()
            .field(SYSREG(contextidr_el[1]))
            .check(access_tvm_trvm)
            .write(contextidr_write)
            .raw(raw_read, raw_write),
        cp15_reg("CONTEXTIDR_S", 0, 13, 0, 1, PL1_RW)
            .secure_only()
            .field(SYSREG(contextidr_el[3]))
            .check(access_tvm_trvm)
            .write(contextidr_write)
            .raw(raw_read, raw_write),
    };
    define_arm_cp_regs(cpu, always);

    if (!arm_feature(env, ARM_FEATURE_V8)) {
        // Every encoding of c3 reaches DACR on these cores.
        define_one_arm_cp_reg(cpu, cp15_reg("DACR", CP_ANY, 3, CP_ANY, CP_ANY, PL1_RW)
                                       .banked(SYSREG(dacr[BANK_SECURE]), SYSREG(dacr[BANK_NONSECURE]))
                                       .check(access_tvm_trvm)
                                       .write(dacr_write)
                                       .raw(raw_read, raw_write));
    }
    if (arm_feature(env, ARM_FEATURE_V6)) {
        const ARMCPRegInfo v6[] = {
            cp15_reg("IFAR", 0, 6, 0, 2, PL1_RW)
                .banked(high_half(SYSREG(far_el[2])), high_half(SYSREG(far_el[1])))
                .check(access_tvm_trvm),
            // The watchpoint fault address of ARMv6 debug.
            cp15_reg("WFAR", 0, 6, 0, 1, PL1_RW).constant(),
        };
        define_arm_cp_regs(cpu, v6);
    }
    if (arm_feature(env, ARM_FEATURE_V7)) {
        define_arm_cp_regs(cpu, v7_memory_regs);
    }
    if (arm_feature(env, ARM_FEATURE_PMSA)) {
        if (arm_feature(env, ARM_FEATURE_V7)) {
            define_arm_cp_regs(cpu, fault_regs);
            define_arm_cp_regs(cpu, pmsav7_regs);
        } else if (!arm_feature(env, ARM_FEATURE_V6)) {
            define_arm_cp_regs(cpu, pmsav5_regs);
        }
    } else {
        define_arm_cp_regs(cpu, fault_regs);
        define_arm_cp_regs(cpu, vmsa_regs);
        if (cpu_isar_feature(aa32_ac2, cpu)) {
            define_one_arm_cp_reg(cpu, cp15_reg("TTBCR2", 0, 2, 0, 3, PL1_RW)
                                           .alias()
                                           .banked(high_half(SYSREG(tcr_el[3])), high_half(SYSREG(tcr_el[1])))
                                           .check(access_tvm_trvm));
        }
    }
    if (arm_feature(env, ARM_FEATURE_LPAE)) {
        define_arm_cp_regs(cpu, lpae_regs);
    }
}

}  // namespace zova
