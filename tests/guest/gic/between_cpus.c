// Interrupts that one CPU sends another through the GICv2 of the virt board, and the counter that both read: an SGI
// that waits while the receiver masks interrupts is taken the moment it unmasks them; one sent to a CPU that goes
// round a loop in guest code is taken there; one sent to a CPU in WFI wakes it, round after round; and neither CPU
// reads the counter behind what the other read before.

#include "irqs.h"

enum {
    GICD = 0x08000000,
    GICC = 0x08010000,
    GICD_CTLR = 0x0,
    GICD_ISENABLER = 0x100,
    GICD_SGIR = 0xf00,
    GICC_CTLR = 0x0,
    GICC_PMR = 0x4,
    GICC_IAR = 0xc,
    GICC_EOIR = 0x10,
    SGI = 7,
    WAKE_ROUNDS = 2000,
    COUNTER_ROUNDS = 20000,
};

static volatile uint32_t taken;      // SGIs that CPU 1 has taken
static volatile uint32_t step;       // what CPU 0 asks of CPU 1
static volatile uint32_t done_step;  // the last step that CPU 1 finished
static volatile uint32_t seen_at_unmask;
static volatile uint64_t published_count;

void irq_handler(void) {
    const uint32_t iar = MMIO32(GICC + GICC_IAR);
    if ((iar & 0x3ff) == 1023) {
        return;
    }
    MMIO32(GICC + GICC_EOIR) = iar;
    __atomic_store_n(&taken, taken + 1, __ATOMIC_RELEASE);
}

static void cpu_interface_on(void) {
    WRITE_SYSREG(vbar_el1, (uintptr_t)irq_vectors);
    MMIO32(GICD + GICD_ISENABLER) = 0xffff;
    MMIO32(GICC + GICC_PMR) = 0xff;
    MMIO32(GICC + GICC_CTLR) = 1;
}

static void send_sgi_to_cpu1(void) { MMIO32(GICD + GICD_SGIR) = 2u << 16 | SGI; }
static uint64_t counter(void) {
    __asm__ volatile("isb" ::: "memory");
    return READ_SYSREG(cntvct_el0);
}

static void finish(uint32_t which) { __atomic_store_n(&done_step, which, __ATOMIC_RELEASE); }

/// On a thread that the CPUs share, the hint hands it over at once.
static void relax(void) { __asm__ volatile("yield"); }

static void wait_for_step(uint32_t which) {
    while (__atomic_load_n(&step, __ATOMIC_ACQUIRE) < which) {
        relax();
    }
}

void secondary_main(unsigned cpu) {
    if (cpu != 1) {
        return;
    }
    cpu_interface_on();
    __asm__ volatile("msr daifset, #2; isb" ::: "memory");
    finish(1);

    // The SGI arrives while interrupts are masked, and is taken at the unmask, before the next instruction.
    wait_for_step(2);
    while (!irq_signalled()) {
        relax();
    }
    CHECK_EQ(taken, 0);
    __asm__ volatile("msr daifclr, #2; isb" ::: "memory");
    seen_at_unmask = taken;
    finish(2);

    // Going round a loop that reads only memory, with interrupts unmasked.
    wait_for_step(3);
    finish(3);
    while (__atomic_load_n(&taken, __ATOMIC_ACQUIRE) < 2) {
    }
    finish(4);

    // Woken from WFI by each SGI.
    wait_for_step(5);
    while (__atomic_load_n(&taken, __ATOMIC_ACQUIRE) < 2 + WAKE_ROUNDS) {
        __asm__ volatile("wfi");
    }
    finish(5);

    // The counter, read here and published, is never ahead of CPU 0's next read.
    wait_for_step(6);
    uint64_t last = 0;
    for (int i = 0; i < COUNTER_ROUNDS; i++) {
        const uint64_t now = counter();
        CHECK(now >= last);
        last = now;
        __atomic_store_n(&published_count, now, __ATOMIC_RELEASE);
    }
    finish(6);
    for (;;) {
        __asm__ volatile("wfi");
    }
}

static void wait_for_done(uint32_t which) {
    while (__atomic_load_n(&done_step, __ATOMIC_ACQUIRE) < which) {
        relax();
    }
}

static void ask(uint32_t which) { __atomic_store_n(&step, which, __ATOMIC_RELEASE); }

int main(void) {
    MMIO32(GICD + GICD_CTLR) = 1;
    const int64_t on = psci_cpu_on(1, _start);
    CHECK(on == 0 || on == -4);
    wait_for_done(1);

    ask(2);
    send_sgi_to_cpu1();
    wait_for_done(2);
    CHECK_EQ(seen_at_unmask, 1);

    ask(3);
    wait_for_done(3);
    send_sgi_to_cpu1();
    wait_for_done(4);

    ask(5);
    for (uint32_t round = 0; round < WAKE_ROUNDS; round++) {
        send_sgi_to_cpu1();
        while (__atomic_load_n(&taken, __ATOMIC_ACQUIRE) < 3 + round) {
            relax();
        }
    }
    wait_for_done(5);
    CHECK_EQ(taken, 2 + WAKE_ROUNDS);

    ask(6);
    uint64_t last = 0;
    while (__atomic_load_n(&done_step, __ATOMIC_ACQUIRE) < 6) {
        const uint64_t theirs = __atomic_load_n(&published_count, __ATOMIC_ACQUIRE);
        const uint64_t mine = counter();
        CHECK(mine >= theirs);
        CHECK(mine >= last);
        last = mine;
        relax();
    }
    print("between-cpus checks passed\n");
    return 0;
}
