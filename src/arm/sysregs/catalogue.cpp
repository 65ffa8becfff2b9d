// The order in which a CPU's register groups are defined. A wildcard row defined early leaves room for the
// particular rows that come after it.

#include "arm/sysregs/catalogue.h"

#include "arm/cpu/cpu.h"

namespace zova {

void register_cp_regs_for_features(ARMCPU* cpu) {
    ARMCPUState* env = &cpu->env;
    if (arm_feature(env, ARM_FEATURE_M)) {
        // M profile has its system registers in memory.
        return;
    }
    define_memory_regs(cpu);
    define_cache_regs(cpu);
    define_id_regs(cpu);
    define_pstate_regs(cpu);
    define_tlbi_regs(cpu);
    define_at_regs(cpu);
    define_pmu_regs(cpu);
    define_debug_regs(cpu);
    define_el2_regs(cpu);
    define_el3_regs(cpu);
    define_timer_regs(cpu);
    define_legacy_regs(cpu);
    define_control_regs(cpu);
    define_extension_regs(cpu);
    define_vector_regs(cpu);
    define_mte_regs(cpu);
    define_pauth_regs(cpu);
    if (arm_feature(env, ARM_FEATURE_EL2) && cpu_isar_feature(aa64_vh, cpu)) {
        define_arm_vh_e2h_redirects_aliases(cpu);
    }
}

}  // namespace zova
