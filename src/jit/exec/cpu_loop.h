// The vCPU execution loop, and the ways out of guest code and back into it.
//
// The cpu_loop_exit functions leave by siglongjmp: no frame between the caller and the loop may hold an object with a
// destructor, or any lock but the global one, which the loop releases.

#pragma once

#include <cstdint>

namespace zova {

struct CPU;

/// The host return address of the function that this is written in. Use it in a registered helper itself, which
/// generated code calls, and pass the value down.
#define HOST_RETURN_ADDRESS() reinterpret_cast<uintptr_t>(__builtin_return_address(0))

/// Runs guest code until there is a reason to stop, and returns it as one of the EXCP_ exit codes.
/// Called without the global lock.
int cpu_exec(CPU* cpu);

/// Runs one instruction with all other vCPUs stopped; the answer to EXCP_ATOMIC.
void cpu_exec_step_atomic(CPU* cpu);

/// Returns to the loop, which acts on `exception_index`.
[[noreturn]] void cpu_loop_exit(CPU* cpu);
[[noreturn]] void cpu_loop_exit_no_exception(CPU* cpu);
/// First restores the guest state of the instruction at `retaddr`, unless that is 0.
[[noreturn]] void cpu_loop_exit_restore(CPU* cpu, uintptr_t retaddr);
/// Has the instruction at `retaddr` run again with all other vCPUs stopped.
[[noreturn]] void cpu_loop_exit_atomic(CPU* cpu, uintptr_t retaddr);

/// Enters the pending exception from a helper, as the loop does once the helper has left guest code, and returns
/// true: guest code then goes on at the exception's vector, through a lookup of its block. Returns false, with the
/// exception still pending, where the loop has more to do around the entry (a recorded or replayed run, a debugger's
/// single step, an entry that takes the big lock): the caller then leaves for the loop.
bool cpu_take_exception_in_block(CPU* cpu);

/// Sets the guest state to the start of the instruction whose host code contains `retaddr`.
/// Returns false when that is not an address in generated code.
bool cpu_restore_state(CPU* cpu, uintptr_t retaddr);

/// The compile flags for the vCPU's next ordinary block.
uint32_t cpu_current_tb_flags(const CPU* cpu);

/// One guest instruction to a block, as -singlestep and the monitor's "singlestep" ask.
void tcg_set_one_insn_per_tb(bool on);
bool tcg_one_insn_per_tb();

}  // namespace zova
