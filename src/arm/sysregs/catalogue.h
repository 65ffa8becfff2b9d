// Which system registers a CPU has. Each group is defined by a function that tests the CPU's features itself.
//
// A feature whose registers live with its own code (debug, memory tagging, pointer authentication, vector lengths)
// defines them in a define_..._regs(ARMCPU*) function of its own file, declared here, and
// register_cp_regs_for_features() calls it in its place. The rows use arm/sysregs/table.h, and the access checks that
// groups share are in arm/sysregs/access.h.

#pragma once

#include <cstdint>

namespace zova {

struct ARMCPU;
struct ARMCPUState;

/// Defines them all, once the features and ID registers are final.
void register_cp_regs_for_features(ARMCPU* cpu);

void define_id_regs(ARMCPU* cpu);
void define_control_regs(ARMCPU* cpu);
void define_pstate_regs(ARMCPU* cpu);
void define_memory_regs(ARMCPU* cpu);
void define_cache_regs(ARMCPU* cpu);
/// PAR in all its forms, and the AT and ATS operations.
void define_at_regs(ARMCPU* cpu);
/// Every TLBI operation, those of the cores before ARMv7 included.
void define_tlbi_regs(ARMCPU* cpu);
void define_el2_regs(ARMCPU* cpu);
void define_el3_regs(ARMCPU* cpu);
void define_timer_regs(ARMCPU* cpu);
void define_pmu_regs(ARMCPU* cpu);
void define_debug_regs(ARMCPU* cpu);
void define_mte_regs(ARMCPU* cpu);
void define_pauth_regs(ARMCPU* cpu);
void define_vector_regs(ARMCPU* cpu);
void define_extension_regs(ARMCPU* cpu);
void define_legacy_regs(ARMCPU* cpu);

/// MPIDR as the CPU itself reads it, without VMPIDR_EL2.
uint64_t mpidr_read_val(ARMCPUState* env);

/// Makes HCR_EL2.E2H redirect EL2's accesses to EL1 registers, and adds the _EL12 aliases. Runs last.
void define_arm_vh_e2h_redirects_aliases(ARMCPU* cpu);

}  // namespace zova
