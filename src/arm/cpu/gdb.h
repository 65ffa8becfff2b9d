// What the debugger sees of an ARM CPU: the core registers, the register sets beside them, and the two target
// descriptions that the CPU generates for itself.

#pragma once

#include <cstdint>
#include <vector>

#include "arm/cpu/cpu.h"

namespace zova {

struct CPU;

/// Whether the debugger works from target descriptions, which leave out the old FPA registers. The stub sets it;
/// without it, descriptions are taken to be in use.
inline bool (*arm_gdb_has_xml_hook)() = nullptr;

// The core registers, as CPUClass has them.
int arm_cpu_gdb_read_register(CPU* cs, std::vector<uint8_t>& bytes, int reg);
int arm_cpu_gdb_write_register(CPU* cs, const uint8_t* bytes, int reg);
int aarch64_cpu_gdb_read_register(CPU* cs, std::vector<uint8_t>& bytes, int reg);
int aarch64_cpu_gdb_write_register(CPU* cs, const uint8_t* bytes, int reg);

/// The sets of this CPU, in the order of their numbers. Realize calls it once the features are final, and generates
/// the two descriptions on the way.
std::vector<ARMGdbRegisterSet> arm_cpu_gdb_register_sets(ARMCPU* cpu);

}  // namespace zova
