// Registers of particular older cores and of the extensions they had: ThumbEE, Jazelle, the ARMv5 cache
// operations, OMAP, StrongARM and XScale, and the cores whose c15 is all implementation-defined.

#include "arm/cpu/cpu.h"
#include "arm/cpu/el.h"
#include "arm/sysregs/access.h"
#include "arm/sysregs/catalogue.h"
#include "arm/sysregs/table.h"
#include "machine/cpu/cpu.h"

namespace zova {
namespace {

// ThumbEE.

constexpr uint32_t TEECR_XED = 1 << 0;

// Only XED is kept, so writing 0xff stores 1. teehbr_access reads the bit back to decide on EL0.
void teecr_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) { env->teecr = value & TEECR_XED; }

// The trap needs every condition at once: an access from below EL2, in Non-secure state, with EL2
// enabled and HSTR_EL2.TTEE set.
CPAccessResult teecr_access(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    if (arm_current_el(env) < 2 && !arm_in_secure_state(env) && arm_is_el2_enabled(env) &&
        (env->sysregs.hstr_el2 & HSTR_TTEE)) {
        return CP_ACCESS_TRAP_EL2;
    }
    return CP_ACCESS_OK;
}

// XED is tested first, so an EL0 access that it forbids gives CP_ACCESS_TRAP even where TTEE would
// have sent it to EL2. EL1 and above skip that test and meet only the TTEE one.
CPAccessResult teehbr_access(ARMCPUState* env, const ARMCPRegInfo* ri, bool is_read) {
    if (arm_current_el(env) == 0 && (env->teecr & TEECR_XED)) {
        return CP_ACCESS_TRAP;
    }
    return teecr_access(env, ri, is_read);
}

// Jazelle, which is implemented only as its trivial form.

CPAccessResult access_joscr_jmcr(ARMCPUState* env, const ARMCPRegInfo*, bool) {
    // The conditions of teecr_access with TJDBX as the control bit, and only before ARMv8.
    if (!arm_feature(env, ARM_FEATURE_V8) && arm_current_el(env) < 2 && !arm_in_secure_state(env) &&
        arm_is_el2_enabled(env) && (env->sysregs.hstr_el2 & HSTR_TJDBX)) {
        return CP_ACCESS_TRAP_EL2;
    }
    return CP_ACCESS_OK;
}

// OMAP.

void omap_ticonfig_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    // The mask drops bits 3 and 4 and everything above bit 7, so 0xff is stored as 0xe7. A write
    // of 0x20 also makes the MIDR field 0x54029152, which later reads through the MIDR row return.
    env->sysregs.omap_ticonfig = value & 0xe7;
    // Bit 5 chooses which core the MIDR names.
    env->sysregs.midr = value & (1 << 5) ? 0x54029152 : 0x54029252;
}

// Sixteen bits are kept: 0x12345 is stored as 0x2345.
void omap_threadid_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    env->sysregs.omap_threadid = value & 0xffff;
}

void omap_wfi_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t) {
    // Writing the status register waits for an interrupt.
    cpu_raise_interrupt(env_cpu(env), CPU_INTERRUPT_HALT);
}

// The value written does not matter. Any write puts back the fixed pair that the IMAX and IMIN
// rows then read.
void omap_cachemaint_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t) {
    env->sysregs.omap_imax = 0;
    env->sysregs.omap_imin = 0xff0;
}

void xscale_cpar_write(ARMCPUState* env, const ARMCPRegInfo*, uint64_t value) {
    // The access bits of cp0 to cp13.
    env->sysregs.xscale_cpar = value & 0x3fff;
}

// TEECR has a write hook for its mask, while TEEHBR is stored whole. TEEHBR is PL0_RW, so its
// check alone keeps EL0 out when XED is set.
constexpr ARMCPRegInfo thumb2ee_regs[] = {
    cp14_reg("TEECR", 6, 0, 0, 0, PL1_RW).field(ENV_FIELD(teecr)).check(teecr_access).write(teecr_write).raw(),
    cp14_reg("TEEHBR", 6, 1, 0, 0, PL0_RW).field(ENV_FIELD(teehbr)).check(teehbr_access),
};

// A JIDR of zero tells software that bytecode is not run in hardware. No row has a field, so
// nothing written to JOSCR or JMCR is kept.
constexpr ARMCPRegInfo jazelle_regs[] = {
    cp14_reg("JIDR", 7, 0, 0, 0, PL1_R).constant().check(access_tid0),
    cp14_reg("JOSCR", 7, 1, 0, 0, PL1_RW).constant().check(access_joscr_jmcr),
    cp14_reg("JMCR", 7, 2, 0, 0, PL1_RW).constant().check(access_joscr_jmcr),
};

// A clean loop ends once the test reports the cache clean, in bit 30.
constexpr ARMCPRegInfo cache_test_clean_regs[] = {
    cp15_reg("TC_DCACHE", 0, 7, 10, 3, PL0_R).constant(1 << 30).flags(ARM_CP_NO_RAW),
    cp15_reg("TCI_DCACHE", 0, 7, 14, 3, PL0_R).constant(1 << 30).flags(ARM_CP_NO_RAW),
};

// CDCR, PIR and PDR are open to EL0, while the invalidating operations need EL1.
constexpr ARMCPRegInfo cache_block_ops_regs[] = {
    // The block operations complete at once, so the status never shows one running.
    cp15_reg("BXSR", 0, 7, 12, 4, PL0_R).constant().flags(ARM_CP_NO_RAW),
    cp15_reg64("IICR", 0, 5, PL1_W).nop(),
    cp15_reg64("IDCR", 0, 6, PL1_W).nop(),
    cp15_reg64("CDCR", 0, 12, PL0_W).nop(),
    cp15_reg64("PIR", 1, 12, PL0_W).nop(),
    cp15_reg64("PDR", 2, 12, PL0_W).nop(),
    cp15_reg64("CIDCR", 0, 14, PL1_W).nop(),
};

// Several rows are wildcards over encodings that other groups define too, such as DFSR over all of
// c5, hence ARM_CP_OVERRIDE. The status row is ARM_CP_IO because writing it raises an interrupt
// request on the CPU.
constexpr ARMCPRegInfo omap_regs[] = {
    cp15_reg("DFSR", CP_ANY, 5, CP_ANY, CP_ANY, PL1_RW).flags(ARM_CP_OVERRIDE).field(SYSREG(esr_el[1])),
    cp15_reg("", CP_ANY, 15, 0, CP_ANY, PL1_RW).constant().flags(ARM_CP_NO_RAW | ARM_CP_OVERRIDE),
    cp15_reg("TICONFIG", 0, 15, 1, 0, PL1_RW).field(SYSREG(omap_ticonfig)).write(omap_ticonfig_write).raw(),
    cp15_reg("IMAX", 0, 15, 2, 0, PL1_RW).field(SYSREG(omap_imax)),
    cp15_reg("IMIN", 0, 15, 3, 0, PL1_RW).field(SYSREG(omap_imin)),
    cp15_reg("THREADID", 0, 15, 4, 0, PL1_RW).field(SYSREG(omap_threadid)).write(omap_threadid_write).raw(),
    cp15_reg("TI925T_STATUS", 0, 15, 8, 0, PL1_RW)
        .flags(ARM_CP_NO_RAW | ARM_CP_IO)
        .read(hook_read_as_zero)
        .write(omap_wfi_write),
    cp15_reg("OMAP_CACHEMAINT", 0, 7, CP_ANY, CP_ANY, PL1_W)
        .flags(ARM_CP_OVERRIDE | ARM_CP_NO_RAW)
        .write(omap_cachemaint_write),
    cp15_reg("C9", CP_ANY, 9, CP_ANY, CP_ANY, PL1_RW).constant().flags(ARM_CP_OVERRIDE),
};

// The lock operations do nothing, but they need rows so that a guest's writes are accepted.
// XSCALE_DCACHE_LOCK can also be read, so it is a constant and not a no-op.
constexpr ARMCPRegInfo xscale_regs[] = {
    cp15_reg("XSCALE_CPAR", 0, 15, 1, 0, PL1_RW).field(SYSREG(xscale_cpar)).write(xscale_cpar_write).raw(),
    cp15_reg("XSCALE_AUXCR", 0, 1, 0, 1, PL1_RW).field(SYSREG(xscale_auxcr)).flags(ARM_CP_OVERRIDE),
    // The cache lockdown operations; caches are not modelled.
    cp15_reg("XSCALE_LOCK_ICACHE_LINE", 0, 9, 1, 0, PL1_W).nop().flags(ARM_CP_OVERRIDE),
    cp15_reg("XSCALE_UNLOCK_ICACHE", 0, 9, 1, 1, PL1_W).nop().flags(ARM_CP_OVERRIDE),
    cp15_reg("XSCALE_DCACHE_LOCK", 0, 9, 2, 0, PL1_RW).constant().flags(ARM_CP_NO_RAW | ARM_CP_OVERRIDE),
    cp15_reg("XSCALE_UNLOCK_DCACHE", 0, 9, 2, 1, PL1_W).nop().flags(ARM_CP_OVERRIDE),
};

}  // namespace

// Each group is tested on its own, and a core may have several. Order matters where they overlap:
// the OMAP cache row covers all of c7 with op1 0, so it has to follow the c7 groups it overrides.
void define_legacy_regs(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    if (arm_feature(env, ARM_FEATURE_THUMB2EE)) {
        define_arm_cp_regs(cpu, thumb2ee_regs);
    }
    if (cpu_isar_feature(aa32_jazelle, cpu)) {
        define_arm_cp_regs(cpu, jazelle_regs);
    }
    if (arm_feature(env, ARM_FEATURE_CACHE_TEST_CLEAN)) {
        define_arm_cp_regs(cpu, cache_test_clean_regs);
    }
    // CDSR is constant zero: with no cache modelled, there is never dirty data to report.
    if (arm_feature(env, ARM_FEATURE_CACHE_DIRTY_REG)) {
        define_one_arm_cp_reg(cpu, cp15_reg("CDSR", 0, 7, 10, 6, PL1_R).constant().flags(ARM_CP_NO_RAW));
    }
    if (arm_feature(env, ARM_FEATURE_CACHE_BLOCK_OPS)) {
        define_arm_cp_regs(cpu, cache_block_ops_regs);
    }
    if (arm_feature(env, ARM_FEATURE_OMAP_CP15)) {
        define_arm_cp_regs(cpu, omap_regs);
    }
    // Read-buffer operations at any op2 are accepted and have no effect.
    if (arm_feature(env, ARM_FEATURE_STRONGARM)) {
        define_one_arm_cp_reg(
            cpu, cp15_reg("C9_READBUFFER", 0, 9, 0, CP_ANY, PL1_RW).constant().flags(ARM_CP_NO_RAW | ARM_CP_OVERRIDE));
    }
    if (arm_feature(env, ARM_FEATURE_XSCALE)) {
        define_arm_cp_regs(cpu, xscale_regs);
    }
    // One row answers for all of c15, whatever the op1, CRm and op2. It comes last, so it also
    // covers any c15 rows of the groups above.
    if (arm_feature(env, ARM_FEATURE_C15_IMPDEF)) {
        define_one_arm_cp_reg(cpu, cp15_reg("C15_IMPDEF", CP_ANY, 15, CP_ANY, CP_ANY, PL1_RW)
                                       .constant()
                                       .flags(ARM_CP_NO_RAW | ARM_CP_OVERRIDE));
    }
}

}  // namespace zova
