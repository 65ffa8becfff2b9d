// What the bare-metal programs of A-profile boards share to take a timer's interrupts: the vectors, the IRQ mode's
// stack, unmasking IRQs, and, where the build defines INTC_GIC, a GIC at GICD_BASE and GICC_BASE that routes the
// shared peripheral interrupt TIMER_IRQ to this core (its rising edges where GIC_RISING_EDGE is defined as well).
// The program defines irq_handler.

#pragma once

#include "guest.h"

void irq_handler(void);

// How the IRQ entry returns, having popped what it pushed: by MOVS PC, LR, or by what IRQ_RETURN says.
#ifndef IRQ_RETURN
#define IRQ_RETURN               \
    "    pop {r0-r3, r12, lr}\n" \
    "    movs pc, lr\n"
#endif

// The vectors: everything but IRQ stops; IRQ saves the caller's registers and runs irq_handler.
__asm__("    .section .text.vectors, \"ax\"\n"
        "    .balign 32\n"
        "vectors:\n"
        "    ldr pc, =hang\n"
        "    ldr pc, =hang\n"
        "    ldr pc, =hang\n"
        "    ldr pc, =hang\n"
        "    ldr pc, =hang\n"
        "    ldr pc, =hang\n"
        "    ldr pc, =irq_entry\n"
        "    ldr pc, =hang\n"
        "    .ltorg\n"
        "hang:\n"
        "    b hang\n"
        "irq_entry:\n"
        "    sub lr, lr, #4\n"
        "    push {r0-r3, r12, lr}\n"
        "    bl irq_handler\n" IRQ_RETURN "    .text\n");

extern char vectors[];

// Low vectors in RAM at 0, for a core that has no VBAR; the literal pool follows the eight entries.
static inline void copy_vectors_to_0(void) {
    uint32_t* to = (uint32_t*)0;
    const uint32_t* from = (const uint32_t*)vectors;
    for (int i = 0; i < 32; i++) {
        to[i] = from[i];
    }
}

static inline void set_vbar(void) { __asm__ volatile("mcr p15, 0, %0, c12, c0, 0" ::"r"(vectors)); }

// The IRQ mode's stack, then back to the mode it came from with interrupts still masked.
static inline void set_irq_stack(void) {
    static uint32_t irq_stack[256] __attribute__((aligned(8)));
    __asm__ volatile("mrs r1, cpsr\n"
                     "bic r2, r1, #0x1f\n"
                     "orr r2, r2, #0xd2\n"
                     "msr cpsr_c, r2\n"
                     "mov sp, %0\n"
                     "msr cpsr_c, r1\n" ::"r"(irq_stack + COUNT_OF(irq_stack))
                     : "r1", "r2", "memory");
}

static inline void enable_irqs(void) {
    __asm__ volatile("mrs r0, cpsr\n"
                     "bic r0, r0, #0x80\n"
                     "msr cpsr_c, r0\n" ::
                         : "r0", "memory");
}

#if defined(INTC_GIC)
enum { GICD_CTLR = 0x000, GICD_ISENABLER = 0x100, GICD_IPRIORITYR = 0x400, GICD_ITARGETSR = 0x800, GICD_ICFGR = 0xc00 };
enum { GICC_CTLR = 0x00, GICC_PMR = 0x04, GICC_IAR = 0x0c, GICC_EOIR = 0x10 };
static unsigned last_iar;
static inline void intc_init(void) {
    const unsigned id = 32 + TIMER_IRQ;
#ifdef GIC_RISING_EDGE
    MMIO32(GICD_BASE + GICD_ICFGR + 4 * (id / 16)) |= 2u << (2 * (id % 16));
#endif
    MMIO32(GICD_BASE + GICD_ISENABLER + 4 * (id / 32)) = 1u << (id % 32);
    *(volatile uint8_t*)(GICD_BASE + GICD_IPRIORITYR + id) = 0x80;
    *(volatile uint8_t*)(GICD_BASE + GICD_ITARGETSR + id) = 1;
    MMIO32(GICD_BASE + GICD_CTLR) = 1;
    MMIO32(GICC_BASE + GICC_PMR) = 0xff;
    MMIO32(GICC_BASE + GICC_CTLR) = 1;
}
static inline unsigned intc_pending(void) {
    last_iar = MMIO32(GICC_BASE + GICC_IAR);
    return (last_iar & 0x3ff) == 32 + TIMER_IRQ;
}
static inline void intc_done(void) {
    if ((last_iar & 0x3ff) != 1023) {
        MMIO32(GICC_BASE + GICC_EOIR) = last_iar;
    }
}
#endif
