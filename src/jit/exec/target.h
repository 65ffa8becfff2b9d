// What the engine reads straight from the ARM state. Every block lookup and every code fetch needs the first two, so
// they are inline here instead of being hooks of TCGCPUOps.

#pragma once

#include "arm/cpu/tb_flags.h"

namespace zova {

inline int target_mmu_index(const ARMCPUState* env) { return arm_cpu_mmu_index(env); }
inline TbCpuState target_tb_cpu_state(const ARMCPUState* env) { return arm_get_tb_cpu_state(env); }
/// The pc as a jump to it leaves it in the current state: untagged where the regime ignores the top byte.
inline uint64_t target_untagged_pc(const ARMCPUState* env, uint64_t pc) { return arm_untagged_pc(env, pc); }

}  // namespace zova
