// The CPU's interrupt lines, the choice of which pending interrupt to take, and the register dump.

#pragma once

#include <cstdint>
#include <cstdio>

namespace zova {

struct ARMCPU;
struct CPU;
struct Device;

/// The handler of the CPU's four input lines, by ARMCPUInput. The big lock is held.
void arm_cpu_set_irq(Device* dev, int line, int level);

// Bring the virtual interrupt requests in line with HCR_EL2 and the lines, after either changes.
void arm_cpu_sync_virq(ARMCPU* cpu);
void arm_cpu_sync_vfiq(ARMCPU* cpu);
void arm_cpu_sync_vserr(ARMCPU* cpu);
/// Brings the requests of all four lines in line with their levels and HCR_EL2, after a reset cleared them.
void arm_cpu_sync_lines(ARMCPU* cpu);

/// Takes the first unmasked interrupt among those `request` holds. On the vCPU's thread, with the big lock held.
bool arm_cpu_exec_interrupt(CPU* cs, uint32_t request);
/// Whether arm_cpu_exec_interrupt() would take none of `request`, by the CPU's own registers: on its thread, without
/// the big lock. Requests other than interrupts are never masked.
bool arm_cpu_interrupts_masked(CPU* cs, uint32_t request);
/// Takes the first unmasked interrupt of `request` without the global lock, where the entry needs none (an AArch64
/// entry of an IRQ or FIQ, physical or virtual): on its thread. Returns false, having changed nothing, where the
/// locked way must take it.
bool arm_cpu_exec_interrupt_unlocked(CPU* cs, uint32_t request);
/// The same for M profile, where the NVIC decides.
bool arm_v7m_cpu_exec_interrupt(CPU* cs, uint32_t request);

/// To `out`, or to the current monitor when that is null.
void arm_cpu_dump_state(CPU* cs, FILE* out, int flags);

}  // namespace zova
