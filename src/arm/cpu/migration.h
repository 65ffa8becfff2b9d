// The CPU's description in the migration stream, "cpu".

#pragma once

namespace zova {

struct VMStateDescription;

extern const VMStateDescription arm_cpu_vmstate;

struct ARMCPU;
struct CPU;

/// Whether the model raises `exception`, so that a loaded state may hold it as pending. The level that it goes to
/// travels in the CPU's own record, whose load checks that the entry takes it there.
bool arm_pending_exception_valid(const CPU* cpu, int exception);

// A hardware accelerator would keep the register list in step with its own copy of the registers; this build has
// none, and never calls these.
bool write_kvmstate_to_list(ARMCPU* cpu);
bool write_list_to_kvmstate(ARMCPU* cpu, int level);

}  // namespace zova
