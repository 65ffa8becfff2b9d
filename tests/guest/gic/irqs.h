// What the GIC programs at EL1 share: the vectors that send IRQs to the program's irq_handler and every other
// exception to unexpected_exception, which ends the run, and the CPU's side of taking interrupts.

#pragma once

#include "guest.h"

extern char irq_vectors[];

void unexpected_exception(uint64_t esr, uint64_t elr) {
    print("unexpected exception: ESR 0x%llx at 0x%llx\n", (unsigned long long)esr, (unsigned long long)elr);
    exit(1);
}

static inline unsigned this_cpu(void) { return READ_SYSREG(mpidr_el1) & 0xff; }

static inline void mask_irqs(void) { __asm__ volatile("msr daifset, #2; isb" ::: "memory"); }
static inline void unmask_irqs(void) { __asm__ volatile("msr daifclr, #2; isb" ::: "memory"); }
static inline bool irq_signalled(void) { return READ_SYSREG(isr_el1) & (1u << 7); }

/// Gives a signalled interrupt time to arrive.
static inline void settle(void) {
    for (int i = 0; i < 1000; i++) {
        __asm__ volatile("isb");
    }
}
