// A function that is entered now and then, with the CPU asleep for a third of a second between, until the generic
// timer wakes it, and then many times in a row: only then is it entered often enough to be translated again as a
// region.

#include "guest.h"

enum { SLOW_CALLS = 4, FAST_CALLS = 2000 };

/// The virt board's GICv2, and the virtual timer's interrupt.
enum { GICD = 0x08000000, GICC = 0x08010000, GICD_CTLR = 0x0, GICD_ISENABLER = 0x100, GICC_CTLR = 0x0, GICC_PMR = 0x4 };
enum { VIRTUAL_TIMER_PPI = 27, TIMER_ENABLE = 1, TIMER_ISTATUS = 4 };

typedef uint64_t (*Step)(uint64_t);

uint64_t slow_step(uint64_t value);

// On a page of its own, so that its callers' blocks do not run on into it.
__asm__(".pushsection .text.region_slow, \"ax\"\n"
        ".balign 4096\n"
        ".global slow_step\n"
        "slow_step:\n"
        "    add x0, x0, #3\n"
        "    eor x0, x0, x0, lsr #7\n"
        "    ret\n"
        ".popsection\n");

/// Sleeps until the virtual timer fires: its interrupt, masked at the CPU, only wakes the CPU from WFI.
static void sleep_a_third_of_a_second(void) {
    WRITE_SYSREG(cntv_tval_el0, READ_SYSREG(cntfrq_el0) / 3);
    WRITE_SYSREG(cntv_ctl_el0, TIMER_ENABLE);
    while (!(READ_SYSREG(cntv_ctl_el0) & TIMER_ISTATUS)) {
        __asm__ volatile("wfi");
    }
    WRITE_SYSREG(cntv_ctl_el0, 0);
}

int main(void) {
    __asm__ volatile("msr daifset, #2");
    MMIO32(GICD + GICD_ISENABLER) = 1u << VIRTUAL_TIMER_PPI;
    MMIO32(GICD + GICD_CTLR) = 1;
    MMIO32(GICC + GICC_PMR) = 0xff;
    MMIO32(GICC + GICC_CTLR) = 1;
    // Called through a register, so that the function is a block of its own.
    Step volatile step = slow_step;
    uint64_t value = 1, expected = 1;
    for (int i = 0; i < SLOW_CALLS + FAST_CALLS; i++) {
        if (i < SLOW_CALLS) {
            sleep_a_third_of_a_second();
        }
        value = step(value);
        expected = (expected + 3) ^ (expected + 3) >> 7;
    }
    CHECK_EQ(value, expected);
    print("slow region checks passed\n");
    return 0;
}
