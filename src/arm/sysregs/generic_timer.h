// The generic timers: one system counter, from the virtual clock, and up to seven comparators, each with its output
// line (ARMCPU::gt_timer_lines) and emulator timer (ARMCPU::gt_timer).
//
// The CPU creates the emulator timers at realize, on the virtual clock with gt_cntfrq_period_ns() as their scale, and
// gives each the callback below. Callbacks run under the big lock, and so do the register hooks (ARM_CP_IO) but the
// counters' reads, which read the clock alone (ARM_CP_NO_LOCK).

#pragma once

#include <cstdint>

#include "arm/cpu/state.h"
#include "base/util/callback.h"

namespace zova {

/// The counter, in ticks.
uint64_t gt_get_countervalue(ARMCPUState* env);

/// Recomputes a timer's ISTATUS, line and expiry from its registers and the counter.
void gt_timer_recompute(ARMCPU* cpu, GenericTimerIndex timeridx);
/// For the CPU's post-load: every timer's ISTATUS and expiry, armed or not. The lines keep their levels.
void gt_recompute_all(ARMCPU* cpu);

/// What the emulator timer of `timeridx` calls when it expires.
Callback<void()> arm_gt_timer_callback(ARMCPU* cpu, GenericTimerIndex timeridx);

}  // namespace zova
