// The performance monitors.
//
// A counter is kept as the difference between an event source (the virtual clock for cycles, the instruction count
// for instructions) and a stored delta. pmu_freeze_all() turns every counter into its current value, and
// pmu_resume_all() turns them back into deltas and arms the overflow timer (ARMCPU::pmu_overflow_timer): whatever
// changes what is counted (the controls, the EL, the security state, a migration) runs between the two.

#pragma once

#include <cstdint>

#include "arm/cpu/state.h"

namespace zova {

/// At realize: fills the CPU's supported-event bitmaps (ARMCPU::pmceid0 and pmceid1).
void pmu_init(ARMCPU* cpu);

void pmu_freeze_all(ARMCPUState* env);
void pmu_resume_all(ARMCPUState* env);

/// The number of event counters, as PMCR.N says.
unsigned pmu_num_counters(const ARMCPUState* env);

/// Whether counter `counter` counts now; 31 is the cycle counter.
bool pmu_counter_counts(ARMCPUState* env, unsigned counter);
/// Drives the "pmu-interrupt" line.
void pmu_drive_irq(ARMCPUState* env);

// The CPU's EL-change hooks, and what its overflow timer calls.
void pmu_pre_el_change(ARMCPU* cpu, void* opaque);
void pmu_post_el_change(ARMCPU* cpu, void* opaque);
/// No counter is enabled at any EL, so that a change of EL changes nothing that counts.
bool pmu_el_change_idle(const ARMCPU* cpu);
void pmu_timer_expired(ARMCPU* cpu);

}  // namespace zova
