// The CPU models without AArch64: the ARMv5 and ARMv6 cores, XScale and StrongARM, and Cortex-A, R and M.

#include "arm/cpu/cpu.h"
#include "arm/cpu/idau.h"
#include "arm/cpu/interrupts.h"
#include "arm/cpu/m_profile.h"
#include "arm/cpu/models.h"
#include "arm/sysregs/cpreg.h"
#include "arm/sysregs/table.h"
#include "jit/exec/cpu_ops.h"
#include "machine/board/machine.h"

namespace zova {
namespace {

const InterfaceRegistration<IDAUInterfaceClass> idau_interface_type{TYPE_IDAU_INTERFACE};

/// The identification registers of the models that have them. An ID register left out reads as zero.
struct IdValues {
    ARMIdRegisters isar;
    uint32_t afr0 = 0;
    // One CCSIDR value for each cache that apply_ids stores: L1 data, L1 instruction and L2. A
    // model that lacks one leaves it at zero.
    uint64_t clidr = 0, ccsidr_l1d = 0, ccsidr_l1i = 0, ccsidr_l2 = 0;
};

// clang-format off
constexpr IdValues CORTEX_A7_IDS{
    .isar = {
        .id_isar0 = 0x2101110, .id_isar1 = 0x13112111, .id_isar2 = 0x21232041, .id_isar3 = 0x11112131,
        .id_isar4 = 0x10011142, .id_mmfr0 = 0x10101105, .id_mmfr1 = 0x40000000, .id_mmfr2 = 0x1240000,
        .id_mmfr3 = 0x2102211, .id_pfr0 = 0x1131, .id_pfr1 = 0x11011, .mvfr0 = 0x10110222, .mvfr1 = 0x11111111,
        .id_dfr0 = 0x2010555, .dbgdidr = 0x3515f005, .dbgdevid = 0x1110f13, .dbgdevid1 = 0x1, .pmcr_reset = 0x41072000,
    },
    .clidr = 0xa200023, .ccsidr_l1d = 0x701fe00a, .ccsidr_l1i = 0x201fe00a, .ccsidr_l2 = 0x711fe07a,
};

constexpr IdValues CORTEX_A8_IDS{
    .isar = {
        .id_isar0 = 0x101111, .id_isar1 = 0x12112111, .id_isar2 = 0x21232031, .id_isar3 = 0x11112131,
        .id_isar4 = 0x111142, .id_mmfr0 = 0x31100003, .id_mmfr1 = 0x20000000, .id_mmfr2 = 0x1202000, .id_mmfr3 = 0x11,
        .id_pfr0 = 0x1031, .id_pfr1 = 0x11, .mvfr0 = 0x11110222, .mvfr1 = 0x11111, .id_dfr0 = 0x400,
        .dbgdidr = 0x15141000, .pmcr_reset = 0x41002000,
    },
    .clidr = 0xa000003, .ccsidr_l1d = 0xe007e01a, .ccsidr_l1i = 0x2007e01a, .ccsidr_l2 = 0xf0000000,
};

// This row gives no L2 value, so ccsidr[2] becomes zero.
constexpr IdValues CORTEX_A9_IDS{
    .isar = {
        .id_isar0 = 0x101111, .id_isar1 = 0x13112111, .id_isar2 = 0x21232041, .id_isar3 = 0x11112131,
        .id_isar4 = 0x111142, .id_mmfr0 = 0x100103, .id_mmfr1 = 0x20000000, .id_mmfr2 = 0x1230000, .id_mmfr3 = 0x2111,
        .id_pfr0 = 0x1031, .id_pfr1 = 0x11, .mvfr0 = 0x11110222, .mvfr1 = 0x1111111, .dbgdidr = 0x35141000,
        .pmcr_reset = 0x41093000,
    },
    .clidr = 0x9000003, .ccsidr_l1d = 0xe00fe019, .ccsidr_l1i = 0x200fe019,
};

// The cache values equal those of the Cortex-A7. The two rows differ in ID_MMFR0, ID_MMFR1,
// DBGDIDR, DBGDEVID1 and the PMCR reset value.
constexpr IdValues CORTEX_A15_IDS{
    .isar = {
        .id_isar0 = 0x2101110, .id_isar1 = 0x13112111, .id_isar2 = 0x21232041, .id_isar3 = 0x11112131,
        .id_isar4 = 0x10011142, .id_mmfr0 = 0x10201105, .id_mmfr1 = 0x20000000, .id_mmfr2 = 0x1240000,
        .id_mmfr3 = 0x2102211, .id_pfr0 = 0x1131, .id_pfr1 = 0x11011, .mvfr0 = 0x10110222, .mvfr1 = 0x11111111,
        .id_dfr0 = 0x2010555, .dbgdidr = 0x3515f021, .dbgdevid = 0x1110f13, .pmcr_reset = 0x410f3000,
    },
    .clidr = 0xa200023, .ccsidr_l1d = 0x701fe00a, .ccsidr_l1i = 0x201fe00a, .ccsidr_l2 = 0x711fe07a,
};

// No MVFR value is given here, so the plain R5 declares no floating point; cortex_r5f_initfn adds
// MVFR0 and MVFR1 on top of this row.
constexpr IdValues CORTEX_R5_IDS{
    .isar = {
        .id_isar0 = 0x2101111, .id_isar1 = 0x13112111, .id_isar2 = 0x21232141, .id_isar3 = 0x1112131,
        .id_isar4 = 0x10142, .id_mmfr0 = 0x210030, .id_mmfr2 = 0x1200000, .id_mmfr3 = 0x211, .id_pfr0 = 0x131,
        .id_pfr1 = 0x1, .id_dfr0 = 0x10400, .pmcr_reset = 0x41151800,
    },
};

// These values equal those of the Cortex-M3. What tells the two models apart is the feature list,
// the MIDR and the region count that their initfns set.
constexpr IdValues CORTEX_M0_IDS{
    .isar = {
        .id_isar0 = 0x1141110, .id_isar1 = 0x2111000, .id_isar2 = 0x21112231, .id_isar3 = 0x1111110,
        .id_isar4 = 0x1310102, .id_mmfr0 = 0x30, .id_pfr0 = 0x30, .id_pfr1 = 0x200, .id_dfr0 = 0x100000,
    },
};

constexpr IdValues CORTEX_M3_IDS{
    .isar = {
        .id_isar0 = 0x1141110, .id_isar1 = 0x2111000, .id_isar2 = 0x21112231, .id_isar3 = 0x1111110,
        .id_isar4 = 0x1310102, .id_mmfr0 = 0x30, .id_pfr0 = 0x30, .id_pfr1 = 0x200, .id_dfr0 = 0x100000,
    },
};

// The values of the Cortex-M3 with MVFR0 and MVFR1 added, which declare the floating-point unit.
constexpr IdValues CORTEX_M4_IDS{
    .isar = {
        .id_isar0 = 0x1141110, .id_isar1 = 0x2111000, .id_isar2 = 0x21112231, .id_isar3 = 0x1111110,
        .id_isar4 = 0x1310102, .id_mmfr0 = 0x30, .id_pfr0 = 0x30, .id_pfr1 = 0x200, .mvfr0 = 0x10110021,
        .mvfr1 = 0x11000011, .id_dfr0 = 0x100000,
    },
};

constexpr IdValues CORTEX_M7_IDS{
    .isar = {
        .id_isar0 = 0x1101110, .id_isar1 = 0x2112000, .id_isar2 = 0x20232231, .id_isar3 = 0x1111131,
        .id_isar4 = 0x1310132, .id_mmfr0 = 0x100030, .id_mmfr2 = 0x1000000, .id_pfr0 = 0x30, .id_pfr1 = 0x200,
        .mvfr0 = 0x10110221, .mvfr1 = 0x12000011, .mvfr2 = 0x40, .id_dfr0 = 0x100000,
    },
};

constexpr IdValues CORTEX_M33_IDS{
    .isar = {
        .id_isar0 = 0x1101110, .id_isar1 = 0x2212000, .id_isar2 = 0x20232232, .id_isar3 = 0x1111131,
        .id_isar4 = 0x1310132, .id_mmfr0 = 0x101f40, .id_mmfr2 = 0x1000000, .id_pfr0 = 0x30, .id_pfr1 = 0x210,
        .mvfr0 = 0x10110021, .mvfr1 = 0x11000011, .mvfr2 = 0x40, .id_dfr0 = 0x200000,
    },
};

constexpr IdValues CORTEX_M55_IDS{
    .isar = {
        .id_isar0 = 0x1103110, .id_isar1 = 0x2212000, .id_isar2 = 0x20232232, .id_isar3 = 0x1111131,
        .id_isar4 = 0x1310132, .id_mmfr0 = 0x111040, .id_mmfr2 = 0x1000000, .id_mmfr3 = 0x11, .id_pfr0 = 0x20000030,
        .id_pfr1 = 0x230, .mvfr0 = 0x10110221, .mvfr1 = 0x12100211, .mvfr2 = 0x40, .id_dfr0 = 0x10200000,
    },
};

// Both arm1136-r2 and arm1136 use this row, so a change here reaches the two of them.
constexpr IdValues ARM1136_IDS{
    .isar = {
        .id_isar0 = 0x140011, .id_isar1 = 0x12002111, .id_isar2 = 0x11231111, .id_isar3 = 0x1102131, .id_isar4 = 0x141,
        .id_mmfr0 = 0x1130003, .id_mmfr1 = 0x10030302, .id_mmfr2 = 0x1222110, .id_pfr0 = 0x111, .id_pfr1 = 0x1,
        .mvfr0 = 0x11111111, .id_dfr0 = 0x2,
    },
    .afr0 = 0x3,
};

constexpr IdValues ARM1176_IDS{
    .isar = {
        .id_isar0 = 0x140011, .id_isar1 = 0x12002111, .id_isar2 = 0x11231121, .id_isar3 = 0x1102131, .id_isar4 = 0x1141,
        .id_mmfr0 = 0x1130003, .id_mmfr1 = 0x10030302, .id_mmfr2 = 0x1222100, .id_pfr0 = 0x111, .id_pfr1 = 0x11,
        .mvfr0 = 0x11111111, .id_dfr0 = 0x33,
    },
};

constexpr IdValues ARM11MPCORE_IDS{
    .isar = {
        .id_isar0 = 0x100011, .id_isar1 = 0x12002111, .id_isar2 = 0x11221011, .id_isar3 = 0x1102131, .id_isar4 = 0x141,
        .id_mmfr0 = 0x1100103, .id_mmfr1 = 0x10020302, .id_mmfr2 = 0x1222000, .id_pfr0 = 0x111, .id_pfr1 = 0x1,
        .mvfr0 = 0x11111111,
    },
    .afr0 = 0x2,
};
// clang-format on

/// What every model's initfn sets: features, identification and reset values.
struct CoreValues {
    // The list is a view of an array that lives no longer than the expression that builds it.
    // Braces written straight into an apply_core call satisfy that; a CoreValues must not be
    // copied to a place that outlasts the call.
    std::initializer_list<ARMFeature> features;
    uint64_t midr;
    uint32_t fpsid;
    uint64_t ctr;
    uint32_t sctlr;
    // Null keeps the string that the instance already has, as for the M-profile models.
    const char* dt_compatible = nullptr;
};

// Features are ORed into the mask, so bits set earlier survive, while the other values are plain
// assignments and the last call wins. The AUXCR reset value and the ID registers are not part of
// it; an initfn that needs them sets them itself.
void apply_core(ARMCPU* cpu, const CoreValues& core) {
    for (ARMFeature feature : core.features) {
        cpu->env.features |= arm_feature_bit(feature);
    }
    cpu->midr = core.midr;
    cpu->fpsid_reset = core.fpsid;
    cpu->ctr = core.ctr;
    cpu->sctlr_reset = core.sctlr;
    if (core.dt_compatible) {
        cpu->dt_compatible = core.dt_compatible;
    }
}

// Replaces the whole isar struct, zeros included, so a write to a single isar field has to come
// afterwards or it is lost. cortex_r5f_initfn depends on that order.
void apply_ids(ARMCPU* cpu, const IdValues& v) {
    cpu->isar = v.isar;
    cpu->id_afr0 = v.afr0;
    cpu->clidr = v.clidr;
    // The index is the one that CSSELR selects by: the cache level less one, shifted left once,
    // plus one for an instruction cache. L1 data is 0, L1 instruction is 1, and a unified L2 is 1
    // << 1 = 2.
    cpu->ccsidr[0] = v.ccsidr_l1d;
    cpu->ccsidr[1] = v.ccsidr_l1i;
    cpu->ccsidr[2] = v.ccsidr_l2;
}

// Jazelle, as ID_ISAR1 says, and the VFP of the ARMv5 cores.
constexpr uint32_t ARMV5_ISAR1 = 0x10000000;
constexpr uint32_t ARMV5_MVFR0 = 0x01000110;

// The implementation-defined registers of particular cores.

/// L2CTLR counts the machine's CPUs, less one, and says that the L2 has ECC.
uint64_t a15_l2ctlr_read(ARMCPUState*, const ARMCPRegInfo*) {
    // Before a machine exists the core counts as the single one, so the count field reads as zero.
    const unsigned cpus = current_machine ? current_machine->smp.cpus : 1;
    // The cast comes before the shift, so the count moves up in 64 bits. Four CPUs read as 3 << 24
    // | 0x800000 = 0x3800000.
    return static_cast<uint64_t>(cpus - 1) << 24 | 0x800000;
}

// The numbers in a row are opc1, CRn, CRm and opc2 of the cp15 access. L2CTLR is worked out from
// the machine at each read, so a guest may write it but the write changes nothing.
constexpr ARMCPRegInfo CORTEX_A15_REGS[] = {
    cp15_reg("L2CTLR", 1, 9, 0, 2, PL1_RW).read(a15_l2ctlr_read).write(hook_write_ignored),
    cp15_reg("L2ECTLR", 1, 9, 0, 3, PL1_RW).constant(),
};

// The instruction fault address of this core sits at c6, c0, 1. It has no storage of its own but
// is the upper 32 bits of FAR_EL1, so the two views stay in step.
constexpr ARMCPRegInfo ARM1026_REGS[] = {
    cp15_reg("IFAR", 0, 6, 0, 1, PL1_RW).field(high_half(SYSREG(far_el[1]))),
};

// Neither row names a field of the CPU state. They exist so that an access by the guest finds a
// register instead of an undefined encoding.
constexpr ARMCPRegInfo CORTEX_A8_REGS[] = {
    cp15_reg("L2LOCKDOWN", 1, 9, 0, 0, PL1_RW).constant(),
    cp15_reg("L2AUXCR", 1, 9, 0, 2, PL1_RW).constant(),
};

// The three power and diagnostic registers keep what is written, each in a field of its own; the
// rows marked constant have no storage behind them.
constexpr ARMCPRegInfo CORTEX_A9_REGS[] = {
    cp15_reg("A9_PWRCTL", 0, 15, 0, 0, PL1_RW).field(SYSREG(a9_power_control)),
    cp15_reg("A9_DIAG", 0, 15, 0, 1, PL1_RW).field(SYSREG(a9_diagnostic)),
    cp15_reg("A9_PWRDIAG", 0, 15, 0, 2, PL1_RW).field(SYSREG(a9_power_diagnostic)),
    cp15_reg("NEONBUSY", 0, 15, 1, 0, PL1_RW).constant(),
    // The TLB lockdown operations have no effect here.
    cp15_reg("TLB_LOCKR", 5, 15, 4, 2, PL1_W).nop(),
    cp15_reg("TLB_LOCKW", 5, 15, 4, 4, PL1_W).nop(),
    cp15_reg("TLB_VA", 5, 15, 5, 2, PL1_RW).constant(),
    cp15_reg("TLB_PA", 5, 15, 6, 2, PL1_RW).constant(),
    cp15_reg("TLB_ATTR", 5, 15, 7, 2, PL1_RW).constant(),
};

// The TCM rows are constants without a field behind them, and the cache invalidate is accepted and
// does nothing.
constexpr ARMCPRegInfo CORTEX_R5_REGS[] = {
    cp15_reg("ATCM", 0, 9, 1, 0, PL1_RW).constant(),
    cp15_reg("BTCM", 0, 9, 1, 1, PL1_RW).constant(),
    cp15_reg("DCACHE_INVAL", 0, 15, 5, 0, PL1_W).nop(),
};

// The ARMv5 and ARMv6 cores.

void arm926_initfn(ARMCPU* cpu) {
    // The values after the features are MIDR, FPSID, CTR and the SCTLR reset value, in that order
    // here and in the calls below. They are plain integers, so a swapped pair would still compile.
    apply_core(cpu, {{ARM_FEATURE_V5, ARM_FEATURE_C15_IMPDEF, ARM_FEATURE_CACHE_TEST_CLEAN},
                     0x41069265,
                     0x41011090,
                     0x1dd20d2,
                     0x00090078,
                     "arm,arm926"});
    // The feature tests look in isar even for a core this old, so Jazelle and VFP have to be
    // declared there by hand. There is no IdValues row for the ARMv5 cores.
    cpu->isar.id_isar1 = ARMV5_ISAR1;
    cpu->isar.mvfr0 = ARMV5_MVFR0;
}

// ARM_FEATURE_PMSA gives this core protection regions in place of an MMU. FPSID is zero and MVFR0
// is not set, in contrast to the ARM926 and the ARM1026.
void arm946_initfn(ARMCPU* cpu) {
    apply_core(cpu, {{ARM_FEATURE_V5, ARM_FEATURE_PMSA, ARM_FEATURE_C15_IMPDEF},
                     0x41059461,
                     0,
                     0x0f004006,
                     0x00000078,
                     "arm,arm946"});
}

void arm1026_initfn(ARMCPU* cpu) {
    apply_core(cpu, {{ARM_FEATURE_V5, ARM_FEATURE_AUXCR, ARM_FEATURE_C15_IMPDEF, ARM_FEATURE_CACHE_TEST_CLEAN},
                     0x4106a262,
                     0x410110a0,
                     0x1dd20d2,
                     0x00090078,
                     "arm,arm1026"});
    // The reset value goes with ARM_FEATURE_AUXCR in the list above; the ARM926 has neither.
    cpu->auxcr_reset = 1;
    cpu->isar.id_isar1 = ARMV5_ISAR1;
    cpu->isar.mvfr0 = ARMV5_MVFR0;
    define_arm_cp_regs(cpu, ARM1026_REGS);
}

void arm1136_r2_initfn(ARMCPU* cpu) {
    // The r2 core lacks the ARMv6K additions of the later revisions.
    apply_core(cpu, {{ARM_FEATURE_V6, ARM_FEATURE_C15_IMPDEF, ARM_FEATURE_CACHE_DIRTY_REG, ARM_FEATURE_CACHE_BLOCK_OPS},
                     0x4107b362,
                     0x410120b4,
                     0x1dd20d2,
                     0x00050078,
                     "arm,arm1136"});
    apply_ids(cpu, ARM1136_IDS);
    cpu->auxcr_reset = 7;
}

// Differs from arm1136_r2_initfn in the MIDR and in ARM_FEATURE_V6K. The ID registers, the other
// reset values and the device tree name are the same.
void arm1136_initfn(ARMCPU* cpu) {
    apply_core(cpu, {{ARM_FEATURE_V6, ARM_FEATURE_V6K, ARM_FEATURE_C15_IMPDEF, ARM_FEATURE_CACHE_DIRTY_REG,
                      ARM_FEATURE_CACHE_BLOCK_OPS},
                     0x4117b363,
                     0x410120b4,
                     0x1dd20d2,
                     0x00050078,
                     "arm,arm1136"});
    apply_ids(cpu, ARM1136_IDS);
    cpu->auxcr_reset = 7;
}

// ARM_FEATURE_EL3 brings in the Security Extensions, which the ARM1136 and the ARM11 MPCore do not
// list.
void arm1176_initfn(ARMCPU* cpu) {
    apply_core(cpu, {{ARM_FEATURE_V6K, ARM_FEATURE_VA_TO_PA, ARM_FEATURE_C15_IMPDEF, ARM_FEATURE_CACHE_DIRTY_REG,
                      ARM_FEATURE_CACHE_BLOCK_OPS, ARM_FEATURE_EL3},
                     0x410fb767,
                     0x410120b5,
                     0x1dd20d2,
                     0x00050078,
                     "arm,arm1176"});
    apply_ids(cpu, ARM1176_IDS);
    cpu->auxcr_reset = 7;
}

// ARM_FEATURE_MPIDR lets software tell the cores of this multiprocessor apart. The list leaves out
// the dirty-register and block cache operations that the ARM1136 and ARM1176 have, and SCTLR
// resets to zero.
void arm11mpcore_initfn(ARMCPU* cpu) {
    apply_core(cpu, {{ARM_FEATURE_V6K, ARM_FEATURE_VA_TO_PA, ARM_FEATURE_MPIDR, ARM_FEATURE_C15_IMPDEF},
                     0x410fb022,
                     0x410120b4,
                     0x1d192992,
                     0,
                     "arm,arm11mpcore"});
    apply_ids(cpu, ARM11MPCORE_IDS);
    cpu->auxcr_reset = 1;
}

// Cortex-A.

void cortex_a7_initfn(ARMCPU* cpu) {
    apply_core(cpu, {{ARM_FEATURE_V7VE, ARM_FEATURE_NEON, ARM_FEATURE_THUMB2EE, ARM_FEATURE_GENERIC_TIMER,
                      ARM_FEATURE_C15_IMPDEF, ARM_FEATURE_CBAR_RO, ARM_FEATURE_EL2, ARM_FEATURE_EL3, ARM_FEATURE_PMU},
                     0x410fc075,
                     0x41023075,
                     0x84448003,
                     0x00c50078,
                     "arm,cortex-a7"});
    apply_ids(cpu, CORTEX_A7_IDS);
    // The A7 takes the table of the A15, so its L2CTLR counts the machine's CPUs in the same way.
    // A change to that table affects both models.
    define_arm_cp_regs(cpu, CORTEX_A15_REGS);
}

// In contrast to the A7 and A15 this core is plain ARMv7, not V7VE, and lists neither a generic
// timer nor EL2.
void cortex_a8_initfn(ARMCPU* cpu) {
    apply_core(cpu, {{ARM_FEATURE_V7, ARM_FEATURE_NEON, ARM_FEATURE_THUMB2EE, ARM_FEATURE_C15_IMPDEF, ARM_FEATURE_EL3,
                      ARM_FEATURE_PMU},
                     0x410fc080,
                     0x410330c0,
                     0x82048004,
                     0x00c50078,
                     "arm,cortex-a8"});
    apply_ids(cpu, CORTEX_A8_IDS);
    cpu->auxcr_reset = 2;
    define_arm_cp_regs(cpu, CORTEX_A8_REGS);
}

// The list leaves out ARM_FEATURE_C15_IMPDEF, which the A7, A8 and A15 have: the c15 registers of
// this core are rows of CORTEX_A9_REGS. It also names ARM_FEATURE_CBAR where the A7 and A15 name
// the read-only variant.
void cortex_a9_initfn(ARMCPU* cpu) {
    apply_core(cpu, {{ARM_FEATURE_V7, ARM_FEATURE_NEON, ARM_FEATURE_THUMB2EE, ARM_FEATURE_V7MP, ARM_FEATURE_CBAR,
                      ARM_FEATURE_EL3, ARM_FEATURE_PMU},
                     0x410fc090,
                     0x41033090,
                     0x80038003,
                     0x00c50078,
                     "arm,cortex-a9"});
    apply_ids(cpu, CORTEX_A9_IDS);
    define_arm_cp_regs(cpu, CORTEX_A9_REGS);
}

// The feature list is the same as that of the Cortex-A7, and so is the register table; MIDR,
// FPSID, CTR and the ID values tell the two apart.
void cortex_a15_initfn(ARMCPU* cpu) {
    apply_core(cpu, {{ARM_FEATURE_V7VE, ARM_FEATURE_NEON, ARM_FEATURE_THUMB2EE, ARM_FEATURE_GENERIC_TIMER,
                      ARM_FEATURE_C15_IMPDEF, ARM_FEATURE_CBAR_RO, ARM_FEATURE_EL2, ARM_FEATURE_EL3, ARM_FEATURE_PMU},
                     0x414fc0f0,
                     0x410430f0,
                     0x8444c004,
                     0x00c50078,
                     "arm,cortex-a15"});
    apply_ids(cpu, CORTEX_A15_IDS);
    define_arm_cp_regs(cpu, CORTEX_A15_REGS);
}

// Cortex-M.

void cortex_m0_initfn(ARMCPU* cpu) {
    // ARM_FEATURE_M without ARM_FEATURE_M_MAIN makes this a baseline core. The three zeros are
    // FPSID, CTR and SCTLR, and no device tree name follows them. Unlike the later M cores it sets
    // no count of MPU regions.
    apply_core(cpu, {{ARM_FEATURE_V6, ARM_FEATURE_M}, 0x410cc200, 0, 0, 0});
    apply_ids(cpu, CORTEX_M0_IDS);
}

void cortex_m3_initfn(ARMCPU* cpu) {
    apply_core(cpu, {{ARM_FEATURE_V7, ARM_FEATURE_M, ARM_FEATURE_M_MAIN}, 0x410fc231, 0, 0, 0});
    apply_ids(cpu, CORTEX_M3_IDS);
    // The number of MPU regions: eight for the M3, M4 and M7, sixteen for the M33 and M55.
    cpu->pmsav7_dregion = 8;
}

void cortex_m4_initfn(ARMCPU* cpu) {
    // Adds the DSP instructions to the list of the M3. Floating point has no feature bit here;
    // MVFR0 and MVFR1 in CORTEX_M4_IDS declare it.
    apply_core(cpu, {{ARM_FEATURE_V7, ARM_FEATURE_M, ARM_FEATURE_M_MAIN, ARM_FEATURE_THUMB_DSP}, 0x410fc240, 0, 0, 0});
    apply_ids(cpu, CORTEX_M4_IDS);
    cpu->pmsav7_dregion = 8;
}

void cortex_m7_initfn(ARMCPU* cpu) {
    apply_core(cpu, {{ARM_FEATURE_V7, ARM_FEATURE_M, ARM_FEATURE_M_MAIN, ARM_FEATURE_THUMB_DSP}, 0x411fc272, 0, 0, 0});
    apply_ids(cpu, CORTEX_M7_IDS);
    cpu->pmsav7_dregion = 8;
}

void cortex_m33_initfn(ARMCPU* cpu) {
    apply_core(cpu, {{ARM_FEATURE_V8, ARM_FEATURE_M, ARM_FEATURE_M_MAIN, ARM_FEATURE_M_SECURITY, ARM_FEATURE_THUMB_DSP},
                     0x410fd213,
                     0,
                     0x8000c000,
                     0});
    apply_ids(cpu, CORTEX_M33_IDS);
    cpu->pmsav7_dregion = 16;
    // The regions of the security attribution unit, which marks memory as Secure or Non-secure.
    // The count goes with ARM_FEATURE_M_SECURITY, so the M33 and M55 set one and the earlier M
    // cores do not.
    cpu->sau_sregion = 8;
}

void cortex_m55_initfn(ARMCPU* cpu) {
    // ARM_FEATURE_V8_1M stands beside ARM_FEATURE_V8 and does not replace it. The rest of the list
    // and the region counts are as for the M33.
    apply_core(cpu, {{ARM_FEATURE_V8, ARM_FEATURE_V8_1M, ARM_FEATURE_M, ARM_FEATURE_M_MAIN, ARM_FEATURE_M_SECURITY,
                      ARM_FEATURE_THUMB_DSP},
                     0x410fd221,
                     0,
                     0x8303c003,
                     0});
    apply_ids(cpu, CORTEX_M55_IDS);
    cpu->pmsav7_dregion = 16;
    cpu->sau_sregion = 8;
}

// Cortex-R.

void cortex_r5_initfn(ARMCPU* cpu) {
    // ARM_FEATURE_PMSA makes this an ARMv7 core with protection regions instead of address
    // translation; their number is set below.
    apply_core(cpu, {{ARM_FEATURE_V7, ARM_FEATURE_PMSA, ARM_FEATURE_V7MP, ARM_FEATURE_PMU}, 0x411fc153, 0, 0, 0});
    apply_ids(cpu, CORTEX_R5_IDS);
    // ARM_FEATURE_V7MP gives the core the multiprocessing form of MPIDR, and this flag makes it
    // report a uniprocessor there.
    cpu->mpidr_uniprocessor = true;
    cpu->pmsav7_dregion = 16;
    define_arm_cp_regs(cpu, CORTEX_R5_REGS);
}

void cortex_r5f_initfn(ARMCPU* cpu) {
    // The base initfn has to run first: its apply_ids assigns the whole of isar and would wipe the
    // MVFR values set below.
    cortex_r5_initfn(cpu);
    // Single precision only.
    cpu->isar.mvfr0 = 0x10110221;
    cpu->isar.mvfr1 = 0x00000011;
}

// The others.

void ti925t_initfn(ARMCPU* cpu) {
    // The one ARMv4T model in the table, with a cp15 variant of its own through
    // ARM_FEATURE_OMAP_CP15.
    apply_core(cpu, {{ARM_FEATURE_V4T, ARM_FEATURE_OMAP_CP15}, 0x54029252, 0, 0x05109149, 0x00000070});
}

void sa1100_initfn(ARMCPU* cpu) {
    apply_core(cpu, {{ARM_FEATURE_STRONGARM, ARM_FEATURE_C15_IMPDEF}, 0x4401a11b, 0, 0, 0x00000070, "intel,sa1100"});
}

void sa1110_initfn(ARMCPU* cpu) {
    // The features and SCTLR are those of the SA1100, but no device tree name is passed, so
    // dt_compatible stays as the instance has it.
    apply_core(cpu, {{ARM_FEATURE_STRONGARM, ARM_FEATURE_C15_IMPDEF}, 0x6901b119, 0, 0, 0x00000070});
}

// Shared by the PXA models, which differ from one another in MIDR and in iWMMXt.
constexpr uint64_t XSCALE_CTR = 0x0d172172;
constexpr uint32_t XSCALE_SCTLR = 0x00000078;

void xscale(ARMCPU* cpu, uint64_t midr) {
    apply_core(cpu, {{ARM_FEATURE_V5, ARM_FEATURE_XSCALE}, midr, 0, XSCALE_CTR, XSCALE_SCTLR, "marvell,xscale"});
}

// The extra bit could be set before or after the call, because apply_core ORs features in and
// clears none.
void xscale_iwmmxt(ARMCPU* cpu, uint64_t midr) {
    xscale(cpu, midr);
    cpu->env.features |= arm_feature_bit(ARM_FEATURE_IWMMXT);
}

// Each PXA25x and PXA26x model is a MIDR and nothing else, so reading that register is how a guest
// tells them apart.
void pxa250_initfn(ARMCPU* cpu) { xscale(cpu, 0x69052100); }
void pxa255_initfn(ARMCPU* cpu) { xscale(cpu, 0x69052d00); }
void pxa260_initfn(ARMCPU* cpu) { xscale(cpu, 0x69052903); }
void pxa261_initfn(ARMCPU* cpu) { xscale(cpu, 0x69052d05); }
void pxa262_initfn(ARMCPU* cpu) { xscale(cpu, 0x69052d06); }
// The PXA270 steppings add iWMMXt. The low four bits of MIDR are the revision, running from 0 for
// A0 to 4 for C0 and 7 for C5.
void pxa270_a0_initfn(ARMCPU* cpu) { xscale_iwmmxt(cpu, 0x69054110); }
void pxa270_a1_initfn(ARMCPU* cpu) { xscale_iwmmxt(cpu, 0x69054111); }
void pxa270_b0_initfn(ARMCPU* cpu) { xscale_iwmmxt(cpu, 0x69054112); }
void pxa270_b1_initfn(ARMCPU* cpu) { xscale_iwmmxt(cpu, 0x69054113); }
void pxa270_c0_initfn(ARMCPU* cpu) { xscale_iwmmxt(cpu, 0x69054114); }
void pxa270_c5_initfn(ARMCPU* cpu) { xscale_iwmmxt(cpu, 0x69054117); }

// M profile enters exceptions and takes interrupts its own way.

void arm_v7m_do_interrupt_hook(CPU* cs) { arm_v7m_cpu_do_interrupt(static_cast<ARMCPU*>(cs)); }

// Starts from a full copy, so the hooks not named here stay as they are in the base table, and the
// base itself is not changed.
TCGCPUOps make_m_profile_ops(const TCGCPUOps& base) {
    TCGCPUOps ops = base;
    ops.do_interrupt = arm_v7m_do_interrupt_hook;
    ops.cpu_exec_interrupt = arm_v7m_cpu_exec_interrupt;
    // These two are cleared so that the copy does not carry over the A-profile functions. M
    // profile masks interrupts by registers of its own, PRIMASK, FAULTMASK and BASEPRI.
    ops.cpu_interrupts_masked = nullptr;
    ops.cpu_exec_interrupt_unlocked = nullptr;
    return ops;
}

// The table is built once, by the first M-profile class to be initialised, from the hooks which
// that class inherited; later M classes reuse it. The inherited pointer must be read before it is
// redirected below.
void m_profile_class_init(ARMCPUClass* acc, const ARMCPUModel*) {
    // The A-profile table is the common class's; the copy lasts as long as the process.
    static const TCGCPUOps m_ops = make_m_profile_ops(*acc->tcg_ops);
    // Just the pointer of this class moves, so the A and R models go on using the shared table.
    acc->tcg_ops = &m_ops;
    acc->gdb_core_xml_file = "arm-m-profile.xml";
}

// A row without a third entry has a null class_init and gets the common one. A new M-profile row
// must name m_profile_class_init, or its CPUs would take exceptions the A-profile way. The name
// pxa270 is a second one for the A0 stepping.
constexpr ARMCPUModel AARCH32_MODELS[] = {
    {"arm926", arm926_initfn},
    {"arm946", arm946_initfn},
    {"arm1026", arm1026_initfn},
    {"arm1136-r2", arm1136_r2_initfn},
    {"arm1136", arm1136_initfn},
    {"arm1176", arm1176_initfn},
    {"arm11mpcore", arm11mpcore_initfn},
    {"cortex-a7", cortex_a7_initfn},
    {"cortex-a8", cortex_a8_initfn},
    {"cortex-a9", cortex_a9_initfn},
    {"cortex-a15", cortex_a15_initfn},
    {"cortex-m0", cortex_m0_initfn, m_profile_class_init},
    {"cortex-m3", cortex_m3_initfn, m_profile_class_init},
    {"cortex-m4", cortex_m4_initfn, m_profile_class_init},
    {"cortex-m7", cortex_m7_initfn, m_profile_class_init},
    {"cortex-m33", cortex_m33_initfn, m_profile_class_init},
    {"cortex-m55", cortex_m55_initfn, m_profile_class_init},
    {"cortex-r5", cortex_r5_initfn},
    {"cortex-r5f", cortex_r5f_initfn},
    {"ti925t", ti925t_initfn},
    {"sa1100", sa1100_initfn},
    {"sa1110", sa1110_initfn},
    {"pxa250", pxa250_initfn},
    {"pxa255", pxa255_initfn},
    {"pxa260", pxa260_initfn},
    {"pxa261", pxa261_initfn},
    {"pxa262", pxa262_initfn},
    {"pxa270", pxa270_a0_initfn},
    {"pxa270-a0", pxa270_a0_initfn},
    {"pxa270-a1", pxa270_a1_initfn},
    {"pxa270-b0", pxa270_b0_initfn},
    {"pxa270-b1", pxa270_b1_initfn},
    {"pxa270-c0", pxa270_c0_initfn},
    {"pxa270-c5", pxa270_c5_initfn},
};

// A class records its row, so the rows have to outlive the registration; the table is at namespace
// scope and lasts as long as the process.
const TypeFamilyRegistration aarch32_models{[] { arm_cpu_register_models(AARCH32_MODELS); }};

}  // namespace
}  // namespace zova
