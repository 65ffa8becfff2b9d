// A vCPU's breakpoints and watchpoints, set by the debugger or by the guest's own debug registers.
//
// The lists change on the vCPU's own thread, or with the global lock held while it is stopped.

#pragma once

#include <cstdint>

#include "machine/cpu/cpu.h"

namespace zova {

/// The CPU owns the record. Those with BP_GDB are kept ahead of the others.
CPUBreakpoint* cpu_breakpoint_insert(CPU* cpu, uint64_t pc, int flags);
/// Returns 0, or -ENOENT when none has exactly that address and those flags.
int cpu_breakpoint_remove(CPU* cpu, uint64_t pc, int flags);
void cpu_breakpoint_remove_by_ref(CPU* cpu, CPUBreakpoint* bp);
/// Removes those whose flags intersect `mask`.
void cpu_breakpoint_remove_all(CPU* cpu, int mask);
/// Whether one of them is in the guest page of `addr`.
bool cpu_breakpoint_in_page(const CPU* cpu, uint64_t addr);

/// Returns 0, or -EINVAL for a range that is empty or wraps. The CPU owns the record.
int cpu_watchpoint_add(CPU* cpu, uint64_t addr, uint64_t len, int flags, CPUWatchpoint** added = nullptr);
/// Returns 0, or -ENOENT when none has exactly that range and those flags.
int cpu_watchpoint_delete(CPU* cpu, uint64_t addr, uint64_t len, int flags);
void cpu_watchpoint_delete_ref(CPU* cpu, CPUWatchpoint* wp);
void cpu_watchpoint_remove_all_matching(CPU* cpu, int mask);

/// The union of the flags of the watchpoints that overlap the range.
int cpu_watchpoint_match_flags(const CPU* cpu, uint64_t addr, uint64_t len);

/// Tests an access (`access` is BP_MEM_READ, BP_MEM_WRITE or both) against the watchpoints, and leaves guest code by
/// long jump on a hit.
void cpu_check_watchpoint(CPU* cpu, uint64_t addr, uint64_t len, MemTxAttrs attrs, int access, uintptr_t retaddr);

}  // namespace zova
