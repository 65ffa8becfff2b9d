// The CPU's description in the migration stream, "cpu".

#pragma once

namespace zova {

struct VMStateDescription;

extern const VMStateDescription arm_cpu_vmstate;

struct ARMCPU;
struct CPU;

/// Whether the model raises `exception`, so that a loaded state may hold it as pending. The level that it goes to
/// travels in the CPU's own record, and arm_pending_exception_taken() checks it once the whole state is in.
bool arm_pending_exception_valid(const CPU* cpu, int exception);
/// Whether the entry takes the loaded pending exception, if any, to the level that the state names.
bool arm_pending_exception_taken(const CPU* cpu);

// A hardware accelerator would keep the register list in step with its own copy of the registers; this build has
// none, and never calls these.
bool write_kvmstate_to_list(ARMCPU* cpu);
bool write_list_to_kvmstate(ARMCPU* cpu, int level);

}  // namespace zova
