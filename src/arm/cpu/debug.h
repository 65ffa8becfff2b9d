// Self-hosted debug: the guest's own breakpoints, watchpoints and software step.

#pragma once

#include <cstdint>

namespace zova {

struct ARMCPU;
struct ARMCPUState;
struct CPUWatchpoint;

constexpr uint64_t MDSCR_SS = 1u << 0;
constexpr uint64_t MDSCR_TDCC = 1u << 12;
constexpr uint64_t MDSCR_KDE = 1u << 13;
constexpr uint64_t MDSCR_MDE = 1u << 15;
constexpr uint64_t OSLSR_OSLK = 1u << 1;
constexpr uint64_t OSDLR_DLK = 1u << 0;
/// DBGPRCR.CORENPDRQ: power-down requests are to be taken as retention. The other bits are RES0.
constexpr uint64_t DBGPRCR_CORENPDRQ = 1u << 0;

unsigned arm_breakpoint_count(const ARMCPU* cpu);
unsigned arm_watchpoint_count(const ARMCPU* cpu);
/// The highest-numbered breakpoints can also match a context.
unsigned arm_context_breakpoint_count(const ARMCPU* cpu);

/// The level that takes debug exceptions.
int debug_route_el(const ARMCPUState* env);
/// Whether breakpoints, watchpoints and steps raise exceptions now. BKPT and BRK always do.
bool debug_exceptions_enabled(const ARMCPUState* env);
bool arm_swstep_enabled(const ARMCPUState* env);
/// The AArch32 fault status of a debug exception.
uint32_t debug_fault_status(const ARMCPUState* env);

[[noreturn]] void raise_exception_debug(ARMCPUState* env, uint32_t excp, uint32_t syndrome);

/// Whether an address mismatch breakpoint is enabled, so that AArch32 code must check each instruction.
bool arm_mismatch_breakpoints_enabled(const ARMCPUState* env);

// Rebuild the execution engine's records from the debug registers.
void arch_breakpoint_sync(ARMCPU* cpu, unsigned n);
void arch_watchpoint_sync(ARMCPU* cpu, unsigned n);
void arch_breakpoints_sync_all(ARMCPU* cpu);
void arch_watchpoints_sync_all(ARMCPU* cpu);

// The execution engine's hooks.
void arm_debug_exception_hook(ARMCPU* cpu);
bool arm_check_breakpoint_hit(ARMCPU* cpu);
bool arm_check_watchpoint_hit(ARMCPU* cpu, CPUWatchpoint* watchpoint);
uint64_t arm_adjust_watchpoint_address(ARMCPU* cpu, uint64_t address, int length);

}  // namespace zova
