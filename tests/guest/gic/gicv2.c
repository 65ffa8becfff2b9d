// The GICv2 of the virt board from a bare-metal program at EL1, through its memory-mapped CPU interface: SGIs and
// their source CPU, priorities and their order, preemption, the priority mask, and SPIs sent to either CPU.

#include "irqs.h"

enum {
    GICD = 0x08000000,
    GICC = 0x08010000,
    SPI = 40,
};

enum {
    GICD_CTLR = 0x0,
    GICD_ISENABLER = 0x100,
    GICD_ISPENDR = 0x200,
    GICD_IPRIORITYR = 0x400,
    GICD_ITARGETSR = 0x800,
    GICD_SGIR = 0xf00,
    GICC_CTLR = 0x0,
    GICC_PMR = 0x4,
    GICC_BPR = 0x8,
    GICC_IAR = 0xc,
    GICC_EOIR = 0x10,
    GICC_RPR = 0x14,
    GICC_HPPIR = 0x18,
};

static volatile uint32_t taken[64];
static volatile uint32_t taken_count;
static volatile uint32_t taken_on_cpu1;
static volatile uint32_t cpu1_ready, cpu1_send;
static void (*volatile during)(uint32_t iar);

void irq_handler(void) {
    const uint32_t iar = MMIO32(GICC + GICC_IAR);
    if ((iar & 0x3ff) == 1023) {
        return;
    }
    if (this_cpu() == 1) {
        // Reported once it is over, so that CPU 0 may send it again at once.
        MMIO32(GICC + GICC_EOIR) = iar;
        __atomic_store_n(&taken_on_cpu1, iar & 0x3ff, __ATOMIC_RELEASE);
        return;
    }
    taken[taken_count++] = iar;
    if (during) {
        during(iar);
    }
    MMIO32(GICC + GICC_EOIR) = iar;
}

static void set_priority(unsigned intid, uint8_t priority) {
    *(volatile uint8_t*)(uintptr_t)(GICD + GICD_IPRIORITYR + intid) = priority;
}

static void cpu_interface_on(void) {
    WRITE_SYSREG(vbar_el1, (uintptr_t)irq_vectors);
    MMIO32(GICD + GICD_ISENABLER) = 0xffff;  // this CPU's SGIs
    MMIO32(GICC + GICC_PMR) = 0xff;
    MMIO32(GICC + GICC_BPR) = 0;
    MMIO32(GICC + GICC_CTLR) = 1;
    __asm__ volatile("msr daifclr, #2; isb" ::: "memory");
}

/// To the CPUs of `targets`, a bit each.
static void send_sgi(unsigned intid, unsigned targets) { MMIO32(GICD + GICD_SGIR) = targets << 16 | intid; }

static void reset_log(void) {
    taken_count = 0;
    during = 0;
}

static volatile bool equal_preempts, higher_preempts, rpr_seen;

static void preempt_inside_sgi3(uint32_t iar) {
    if ((iar & 0x3ff) != 3) {
        return;
    }
    rpr_seen = MMIO32(GICC + GICC_RPR) == 0xc0;
    send_sgi(5, 1);
    settle();
    equal_preempts = irq_signalled();
    send_sgi(4, 1);
    settle();
    higher_preempts = irq_signalled();
}

void secondary_main(unsigned cpu) {
    if (cpu != 1) {
        return;
    }
    cpu_interface_on();
    __atomic_store_n(&cpu1_ready, 1, __ATOMIC_RELEASE);
    while (!__atomic_load_n(&cpu1_send, __ATOMIC_ACQUIRE)) {
        __asm__ volatile("yield");
    }
    send_sgi(10, 1);  // to CPU 0
    for (;;) {
        __asm__ volatile("wfi");
    }
}

int main(void) {
    MMIO32(GICD + GICD_CTLR) = 1;
    cpu_interface_on();

    // An SGI from this CPU: its number, and CPU 0 as its source.
    set_priority(1, 0xa0);
    send_sgi(1, 1);
    settle();
    CHECK_EQ(taken_count, 1);
    CHECK_EQ(taken[0], 1);
    CHECK_EQ(MMIO32(GICC + GICC_RPR), 0xff);

    // Pending together, lowest priority value first.
    reset_log();
    set_priority(2, 0x80);
    mask_irqs();
    send_sgi(1, 1);
    send_sgi(2, 1);
    unmask_irqs();
    settle();
    CHECK_EQ(taken_count, 2);
    CHECK_EQ(taken[0], 2);
    CHECK_EQ(taken[1], 1);

    // Preemption by a higher priority only.
    reset_log();
    set_priority(3, 0xc0);
    set_priority(4, 0x40);
    set_priority(5, 0xc0);
    during = preempt_inside_sgi3;
    send_sgi(3, 1);
    settle();
    CHECK(rpr_seen);
    CHECK(!equal_preempts);
    CHECK(higher_preempts);
    CHECK_EQ(taken_count, 3);
    CHECK_EQ(taken[1], 4);
    CHECK_EQ(taken[2], 5);

    // The priority mask; the highest pending interrupt that this interface reports is one that passes it.
    reset_log();
    MMIO32(GICC + GICC_PMR) = 0x90;
    set_priority(6, 0x90);
    send_sgi(6, 1);
    settle();
    CHECK_EQ(taken_count, 0);
    CHECK_EQ(MMIO32(GICC + GICC_HPPIR) & 0x3ff, 1023);
    MMIO32(GICC + GICC_PMR) = 0xa0;
    CHECK_EQ(MMIO32(GICC + GICC_HPPIR) & 0x3ff, 6);
    settle();
    CHECK_EQ(taken_count, 1);
    MMIO32(GICC + GICC_PMR) = 0xff;

    // With two CPU interfaces, a target byte has two bits; those of SGIs and PPIs read this CPU's own.
    MMIO32(GICD + GICD_ITARGETSR + SPI) = 0xffffffff;
    CHECK_EQ(MMIO32(GICD + GICD_ITARGETSR + SPI), 0x03030303);
    MMIO32(GICD + GICD_ITARGETSR + SPI) = 0;
    CHECK_EQ(MMIO32(GICD + GICD_ITARGETSR + 28), 0x01010101);

    // An SPI goes to the CPUs its target byte names; an SGI from CPU 1 carries 1 as its source.
    const int64_t on = psci_cpu_on(1, _start);
    CHECK(on == 0 || on == -4);
    while (!__atomic_load_n(&cpu1_ready, __ATOMIC_ACQUIRE)) {
        __asm__ volatile("yield");
    }
    set_priority(SPI, 0xa0);
    *(volatile uint8_t*)(uintptr_t)(GICD + GICD_ITARGETSR + SPI) = 2;
    MMIO32(GICD + GICD_ISENABLER + SPI / 32 * 4) = 1u << (SPI % 32);
    reset_log();
    MMIO32(GICD + GICD_ISPENDR + SPI / 32 * 4) = 1u << (SPI % 32);
    while (__atomic_load_n(&taken_on_cpu1, __ATOMIC_ACQUIRE) != SPI) {
        __asm__ volatile("yield");
    }
    CHECK_EQ(taken_count, 0);
    *(volatile uint8_t*)(uintptr_t)(GICD + GICD_ITARGETSR + SPI) = 1;
    MMIO32(GICD + GICD_ISPENDR + SPI / 32 * 4) = 1u << (SPI % 32);
    settle();
    CHECK_EQ(taken_count, 1);
    CHECK_EQ(taken[0], SPI);

    reset_log();
    set_priority(10, 0xa0);
    __atomic_store_n(&cpu1_send, 1, __ATOMIC_RELEASE);
    while (taken_count == 0) {
        __asm__ volatile("yield");
    }
    CHECK_EQ(taken[0], 1u << 10 | 10);
    print("gicv2 checks passed\n");
    return 0;
}
