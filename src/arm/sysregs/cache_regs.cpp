// Cache and branch-predictor maintenance, barriers and wait-for-interrupt in cp15, and DC ZVA.
//
// Caches are not modelled, so most maintenance does nothing; what remains are its traps and the few operations with
// a visible effect.

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/cpu/mmu_index.h"
#include "arm/sysregs/access.h"
#include "arm/sysregs/catalogue.h"
#include "arm/sysregs/table.h"
#include "jit/exec/probe.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

uint64_t dczid_read(ARMCPUState* env, const ARMCPRegInfo*) {
    // DZP tells software that DC ZVA would trap.
    constexpr uint64_t DCZID_DZP = 1 << 4;
    const uint64_t prohibited = aa64_zva_access(env, nullptr, false) == CP_ACCESS_OK ? 0 : DCZID_DZP;
    return env_archcpu(env)->dczid_bs | prohibited;
}

/// DC CVAP and DC CVADP: a line that lies in file-backed RAM is written back to its file.
void dccvap_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    const ARMCPU* cpu = env_archcpu(env);
    constexpr BitField CTR_DMINLINE{16, 4};
    const uint64_t dline_size = 4ull << CTR_DMINLINE.get(cpu->ctr);
    const uint64_t vaddr = value & ~(dline_size - 1);
    const int mmu_idx = arm_to_core_mmu_idx(arm_mmu_idx(env));
    void* haddr = probe_access(env, vaddr, static_cast<int>(dline_size), MMU_DATA_LOAD, mmu_idx, 0);
    if (!haddr) {
        return;
    }
    ram_addr_t offset;
    if (MemoryRegion* mr = memory_region_from_host_ptr(haddr, &offset)) {
        memory_region_writeback_range(mr, offset, dline_size);
    }
}

CPAccessResult access_predinv(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    switch (arm_current_el(env)) {
    case 0:
        if (!(arm_el0_regime_sctlr(env) & SCTLR_ENRCTX)) {
            return CP_ACCESS_TRAP;
        }
        break;
    case 1:
        if (arm_hcr_el2_eff(env) & HCR_NV) {
            return CP_ACCESS_TRAP_EL2;
        }
        break;
    }
    return CP_ACCESS_OK;
}

/// The barriers of cp15, which SCTLR.CP15BEN of the level's regime (SCTLR_EL1's for an AArch32 EL0 under an AArch64
/// EL1) makes undefined on ARMv8. Hyp mode's own enable is not modelled: HSCTLR leaves them to it.
CPAccessResult access_cp15_barrier(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    const int el = arm_current_el(env);
    if (arm_feature(env, ARM_FEATURE_V8) && el != 2 && !(arm_sctlr(env, el) & SCTLR_CP15BEN)) {
        return CP_ACCESS_TRAP_UNCATEGORIZED;
    }
    return CP_ACCESS_OK;
}

constexpr ARMCPRegInfo pre_v8_regs[] = {
    cp15_reg("TLB_LOCKDOWN", CP_ANY, 10, 0, CP_ANY, PL1_RW).constant().flags(ARM_CP_NO_RAW),
    cp15_reg("TLB_LOCKDOWN", CP_ANY, 10, 1, CP_ANY, PL1_RW).constant().flags(ARM_CP_NO_RAW),
    cp15_reg("TLB_LOCKDOWN", CP_ANY, 10, 4, CP_ANY, PL1_RW).constant().flags(ARM_CP_NO_RAW),
    cp15_reg("TLB_LOCKDOWN", CP_ANY, 10, 8, CP_ANY, PL1_RW).constant().flags(ARM_CP_NO_RAW),
    // Whatever cache maintenance has no row of its own.
    cp15_reg("CACHEMAINT", 0, 7, CP_ANY, CP_ANY, PL1_W).nop().flags(ARM_CP_OVERRIDE),
};

constexpr ARMCPRegInfo v6_regs[] = {
    cp15_reg("MVA_prefetch", 0, 7, 13, 1, PL1_W).nop(),
    // Unlike the other barriers, ISB must end the block, so it is an ordinary write that does nothing.
    cp15_reg("ISB", 0, 7, 5, 4, PL0_W).flags(ARM_CP_NO_RAW).write(hook_write_ignored).check(access_cp15_barrier),
    cp15_reg("DSB", 0, 7, 10, 4, PL0_W).flags(ARM_CP_DSB).check(access_cp15_barrier),
    cp15_reg("DMB", 0, 7, 10, 5, PL0_W).nop().check(access_cp15_barrier),
};

constexpr ARMCPRegInfo pre_v7_regs[] = {
    cp15_reg("WFI_v6", 0, 7, 0, 4, PL1_W).flags(ARM_CP_WFI),
    cp15_reg("DLOCKDOWN", 0, 9, 0, 0, PL1_RW).field(SYSREG(dcache_lockdown)),
    cp15_reg("ILOCKDOWN", 0, 9, 0, 1, PL1_RW).field(SYSREG(icache_lockdown)),
    // The TCM region registers, which no modelled core has.
    cp15_reg("DUMMY", 0, 9, 1, CP_ANY, PL1_RW).constant().flags(ARM_CP_OVERRIDE),
    // There is no pre-ARMv7 debug, but software reads DBGDIDR to find that out.
    cp14_reg("DBGDIDR", 0, 0, 0, 0, PL0_R).constant(),
    cp15_reg("PRRR", 0, 10, 2, 0, PL1_RW).constant().flags(ARM_CP_NO_RAW),
    cp15_reg("NMRR", 0, 10, 2, 1, PL1_RW).constant().flags(ARM_CP_NO_RAW),
};

constexpr ARMCPRegInfo v8_cache_regs[] = {
    aa64_reg("DCZID_EL0", 3, 3, 0, 0, 7, PL0_R).flags(ARM_CP_NO_RAW).read(dczid_read),
    aa64_reg("DC_ZVA", 1, 3, 7, 4, 1, PL0_W).flags(ARM_CP_DC_ZVA).check(aa64_zva_access),
    aa64_reg("IC_IALLUIS", 1, 0, 7, 1, 0, PL1_W).nop().check(aa64_cacheop_pou_access),
    aa64_reg("IC_IALLU", 1, 0, 7, 5, 0, PL1_W).nop().check(aa64_cacheop_pou_access),
    aa64_reg("IC_IVAU", 1, 3, 7, 5, 1, PL0_W).nop().check(aa64_cacheop_pou_access),
    aa64_reg("DC_IVAC", 1, 0, 7, 6, 1, PL1_W).nop().check(aa64_cacheop_poc_access),
    aa64_reg("DC_ISW", 1, 0, 7, 6, 2, PL1_W).nop().check(access_set_way),
    aa64_reg("DC_CVAC", 1, 3, 7, 10, 1, PL0_W).nop().check(aa64_cacheop_poc_access),
    aa64_reg("DC_CSW", 1, 0, 7, 10, 2, PL1_W).nop().check(access_set_way),
    aa64_reg("DC_CVAU", 1, 3, 7, 11, 1, PL0_W).nop().check(aa64_cacheop_pou_access),
    aa64_reg("DC_CIVAC", 1, 3, 7, 14, 1, PL0_W).nop().check(aa64_cacheop_poc_access),
    aa64_reg("DC_CISW", 1, 0, 7, 14, 2, PL1_W).nop().check(access_set_way),
};

// The AArch32 forms, each under the trap control of EL2 that governs it. Before ARMv8 they replace their part of
// the cache maintenance that has no row of its own.
constexpr ARMCPRegInfo aarch32_cache_regs[] = {
    cp15_reg("ICIALLUIS", 0, 7, 1, 0, PL1_W).nop().check(aa64_cacheop_pou_access),
    cp15_reg("BPIALLUIS", 0, 7, 1, 6, PL1_W).nop(),
    cp15_reg("ICIALLU", 0, 7, 5, 0, PL1_W).nop().check(aa64_cacheop_pou_access),
    cp15_reg("ICIMVAU", 0, 7, 5, 1, PL1_W).nop().check(aa64_cacheop_pou_access),
    cp15_reg("BPIALL", 0, 7, 5, 6, PL1_W).nop(),
    cp15_reg("BPIMVA", 0, 7, 5, 7, PL1_W).nop(),
    cp15_reg("DCIMVAC", 0, 7, 6, 1, PL1_W).nop().check(aa64_cacheop_poc_access),
    cp15_reg("DCISW", 0, 7, 6, 2, PL1_W).nop().check(access_set_way),
    cp15_reg("DCCMVAC", 0, 7, 10, 1, PL1_W).nop().check(aa64_cacheop_poc_access),
    cp15_reg("DCCSW", 0, 7, 10, 2, PL1_W).nop().check(access_set_way),
    cp15_reg("DCCMVAU", 0, 7, 11, 1, PL1_W).nop().check(aa64_cacheop_pou_access),
    cp15_reg("DCCIMVAC", 0, 7, 14, 1, PL1_W).nop().check(aa64_cacheop_poc_access),
    cp15_reg("DCCISW", 0, 7, 14, 2, PL1_W).nop().check(access_set_way),
};

constexpr ARMCPRegInfo specres_regs[] = {
    aa64_reg("CFP_RCTX", 1, 3, 7, 3, 4, PL0_W).nop().check(access_predinv),
    aa64_reg("DVP_RCTX", 1, 3, 7, 3, 5, PL0_W).nop().check(access_predinv),
    aa64_reg("CPP_RCTX", 1, 3, 7, 3, 7, PL0_W).nop().check(access_predinv),
    cp15_reg("CFPRCTX", 0, 7, 3, 4, PL0_W).nop().check(access_predinv),
    cp15_reg("DVPRCTX", 0, 7, 3, 5, PL0_W).nop().check(access_predinv),
    cp15_reg("CPPRCTX", 0, 7, 3, 7, PL0_W).nop().check(access_predinv),
};

}  // namespace

CPAccessResult aa64_zva_access(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    switch (dc_zva_trap_el(env, arm_current_el(env))) {
    case 0: return CP_ACCESS_OK;
    case 1: return CP_ACCESS_TRAP;
    default: return CP_ACCESS_TRAP_EL2;
    }
}

/// IC IALLU and the maintenance to the point of unification.
CPAccessResult aa64_cacheop_pou_access(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    const int el = arm_current_el(env);
    if (el == 0 && !(arm_el0_regime_sctlr(env) & SCTLR_UCI)) {
        return CP_ACCESS_TRAP;
    }
    if (el <= 1 && (arm_hcr_el2_eff(env) & HCR_TPU)) {
        return CP_ACCESS_TRAP_EL2;
    }
    return CP_ACCESS_OK;
}

/// The maintenance to the point of coherency or persistence.
CPAccessResult aa64_cacheop_poc_access(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    const int el = arm_current_el(env);
    if (el == 0 && !(arm_el0_regime_sctlr(env) & SCTLR_UCI)) {
        return CP_ACCESS_TRAP;
    }
    if (el <= 1 && (arm_hcr_el2_eff(env) & HCR_TPCP)) {
        return CP_ACCESS_TRAP_EL2;
    }
    return CP_ACCESS_OK;
}

/// By set and way.
CPAccessResult access_set_way(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    return arm_current_el(env) == 1 && (arm_hcr_el2_eff(env) & HCR_TSW) ? CP_ACCESS_TRAP_EL2 : CP_ACCESS_OK;
}

void define_cache_regs(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    if (!arm_feature(env, ARM_FEATURE_V8)) {
        define_arm_cp_regs(cpu, pre_v8_regs);
    }
    if (arm_feature(env, ARM_FEATURE_V6)) {
        define_arm_cp_regs(cpu, v6_regs);
    } else {
        define_one_arm_cp_reg(cpu, cp15_reg("WFI_v5", 0, 7, 8, 2, PL1_W).flags(ARM_CP_WFI));
    }
    if (arm_feature(env, ARM_FEATURE_V7)) {
        define_one_arm_cp_reg(cpu, cp15_reg("NOP", 0, 7, 0, 4, PL1_W).nop());
    } else {
        define_arm_cp_regs(cpu, pre_v7_regs);
    }
    if (arm_feature(env, ARM_FEATURE_V8)) {
        define_arm_cp_regs(cpu, v8_cache_regs);
    }
    // An ARMv7 CPU with the Virtualization Extensions has the HCR controls TSW, TPC and TPU over them too.
    if (arm_feature(env, ARM_FEATURE_V8) || (arm_feature(env, ARM_FEATURE_V7) && arm_feature(env, ARM_FEATURE_EL2))) {
        define_arm_cp_regs(cpu, aarch32_cache_regs);
    }
    if (cpu_isar_feature(aa64_dpb, cpu)) {
        define_one_arm_cp_reg(cpu, aa64_reg("DC_CVAP", 1, 3, 7, 12, 1, PL0_W)
                                       .flags(ARM_CP_NO_RAW | ARM_CP_RAISES_EXC)
                                       .check(aa64_cacheop_poc_access)
                                       .write(dccvap_write));
        if (cpu_isar_feature(aa64_dpb2, cpu)) {
            define_one_arm_cp_reg(cpu, aa64_reg("DC_CVADP", 1, 3, 7, 13, 1, PL0_W)
                                           .flags(ARM_CP_NO_RAW | ARM_CP_RAISES_EXC)
                                           .check(aa64_cacheop_poc_access)
                                           .write(dccvap_write));
        }
    }
    if (cpu_isar_feature(any_specres, cpu)) {
        define_arm_cp_regs(cpu, specres_regs);
    }
}

}  // namespace zova
