// The CPU models without AArch64.

#include "arm/cpu/cpu.h"
#include "arm/cpu/models.h"
#include "arm/sysregs/cpreg.h"
#include "arm/sysregs/table.h"
#include "machine/board/machine.h"

namespace zova {
namespace {

void set_features(ARMCPU* cpu, std::initializer_list<ARMFeature> features) {
    for (ARMFeature feature : features) {
        cpu->env.features |= arm_feature_bit(feature);
    }
}

/// L2CTLR counts the machine's CPUs, less one, and says that the L2 has ECC.
uint64_t a15_l2ctlr_read(ARMCPUState*, const ARMCPRegInfo*) {
    const unsigned cpus = current_machine ? current_machine->smp.cpus : 1;
    return static_cast<uint64_t>(cpus - 1) << 24 | 0x800000;
}

constexpr ARMCPRegInfo CORTEX_A15_REGS[] = {
    cp15_reg("L2CTLR", 1, 9, 0, 2, PL1_RW).read(a15_l2ctlr_read).write(hook_write_ignored),
    cp15_reg("L2ECTLR", 1, 9, 0, 3, PL1_RW).constant(),
};

/// What the Cortex-A7 and A15 share: the virtualization extensions and the generic timer.
void cortex_a7_a15_common(ARMCPU* cpu) {
    set_features(cpu, {ARM_FEATURE_V7VE, ARM_FEATURE_NEON, ARM_FEATURE_THUMB2EE, ARM_FEATURE_GENERIC_TIMER,
                       ARM_FEATURE_C15_IMPDEF, ARM_FEATURE_CBAR_RO, ARM_FEATURE_EL2, ARM_FEATURE_EL3, ARM_FEATURE_PMU});
    cpu->sctlr_reset = 0x00c50078;
    cpu->clidr = 0x0a200023;
    define_arm_cp_regs(cpu, CORTEX_A15_REGS);
}

void cortex_a7_initfn(ARMCPU* cpu) {
    cortex_a7_a15_common(cpu);
    cpu->dt_compatible = "arm,cortex-a7";
    cpu->midr = 0x410fc075;
    cpu->fpsid_reset = 0x41023075;
    cpu->ctr = 0x84448003;
    ARMIdRegisters& isar = cpu->isar;
    isar.mvfr0 = 0x10110222;
    isar.mvfr1 = 0x11111111;
    isar.id_pfr0 = 0x00001131;
    isar.id_pfr1 = 0x00011011;
    isar.id_dfr0 = 0x02010555;
    isar.id_mmfr0 = 0x10101105;
    isar.id_mmfr1 = 0x40000000;
    isar.id_mmfr2 = 0x01240000;
    isar.id_mmfr3 = 0x02102211;
    isar.id_isar0 = 0x02101110;
    isar.id_isar1 = 0x13112111;
    isar.id_isar2 = 0x21232041;
    isar.id_isar3 = 0x11112131;
    isar.id_isar4 = 0x10011142;
    isar.dbgdidr = 0x3515f005;
    isar.dbgdevid = 0x01110f13;
    isar.dbgdevid1 = 1;
    isar.pmcr_reset = 0x41072000;
    cpu->ccsidr[0] = 0x701fe00a;
    cpu->ccsidr[1] = 0x201fe00a;
    cpu->ccsidr[2] = 0x711fe07a;
}

void cortex_a15_initfn(ARMCPU* cpu) {
    cortex_a7_a15_common(cpu);
    cpu->dt_compatible = "arm,cortex-a15";
    cpu->midr = 0x414fc0f0;
    cpu->fpsid_reset = 0x410430f0;
    cpu->ctr = 0x8444c004;
    ARMIdRegisters& isar = cpu->isar;
    isar.mvfr0 = 0x10110222;
    isar.mvfr1 = 0x11111111;
    isar.id_pfr0 = 0x00001131;
    isar.id_pfr1 = 0x00011011;
    isar.id_dfr0 = 0x02010555;
    isar.id_mmfr0 = 0x10201105;
    isar.id_mmfr1 = 0x20000000;
    isar.id_mmfr2 = 0x01240000;
    isar.id_mmfr3 = 0x02102211;
    isar.id_isar0 = 0x02101110;
    isar.id_isar1 = 0x13112111;
    isar.id_isar2 = 0x21232041;
    isar.id_isar3 = 0x11112131;
    isar.id_isar4 = 0x10011142;
    isar.dbgdidr = 0x3515f021;
    isar.dbgdevid = 0x01110f13;
    isar.dbgdevid1 = 0;
    isar.pmcr_reset = 0x410f3000;
    cpu->ccsidr[0] = 0x701fe00a;
    cpu->ccsidr[1] = 0x201fe00a;
    cpu->ccsidr[2] = 0x711fe07a;
}

// TODO(cpu-core): the ARMv5 and ARMv6 cores, Cortex-A8, A9, R5, M and the XScale family
constexpr ARMCPUModel AARCH32_MODELS[] = {
    {"cortex-a7", cortex_a7_initfn},
    {"cortex-a15", cortex_a15_initfn},
};

const TypeFamilyRegistration aarch32_models{[] { arm_cpu_register_models(AARCH32_MODELS); }};

}  // namespace
}  // namespace zova
