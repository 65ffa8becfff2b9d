// The generic timers: one system counter, from the virtual clock, and up to seven comparators, each with its output
// line (ARMCPU::gt_timer_lines) and emulator timer (ARMCPU::gt_timer).
//
// The CPU creates the emulator timers at realize, on the virtual clock with gt_cntfrq_period_ns() as their scale, and
// gives each the callback below. Callbacks run under the big lock. The counters' reads read the clock alone
// (ARM_CP_NO_LOCK); the timers' own registers take the CPU's gt_lock and take the big lock only to drive a line
// (ARM_CP_LOCKS_ITSELF), and the EL2 controls and offset run under the big lock.

#pragma once

#include <cstdint>

#include "arm/cpu/state.h"
#include "base/util/callback.h"

namespace zova {

/// The counter, in ticks.
uint64_t gt_get_countervalue(ARMCPUState* env);

/// Recomputes a timer's ISTATUS, line and expiry from its registers and the counter, with or without the big lock.
void gt_timer_recompute(ARMCPU* cpu, GenericTimerIndex timeridx);
/// For the CPU's post-load: every timer's control kept to its bits, and its expiry armed or not; a timer whose status
/// the comparison no longer gives runs at once. The lines keep their levels.
void gt_recompute_all(ARMCPU* cpu);

/// What the emulator timer of `timeridx` calls when it expires.
Callback<void()> arm_gt_timer_callback(ARMCPU* cpu, GenericTimerIndex timeridx);

}  // namespace zova
