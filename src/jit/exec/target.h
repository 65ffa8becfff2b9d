// The two things that the engine reads straight from the ARM state. Every block lookup and every code fetch needs
// them, so they are inline here instead of being hooks of TCGCPUOps.

#pragma once

#include "arm/cpu/tb_flags.h"

namespace zova {

inline int target_mmu_index(const ARMCPUState* env) { return arm_cpu_mmu_index(env); }
inline TbCpuState target_tb_cpu_state(const ARMCPUState* env) { return arm_get_tb_cpu_state(env); }

}  // namespace zova
