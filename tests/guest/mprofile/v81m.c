// The general instructions of v8.1-M on a Cortex-M55: low-overhead loops, conditional selects, CLRM and the
// FP context instructions. Prints what each gave.

#include <stdint.h>
#include <stdio.h>

#define REG(addr) (*(volatile uint32_t*)(addr))
// Bits 20 to 23 hold the access rights of CP10 and CP11, the FP unit.
#define SCB_CPACR REG(0xe000ed88)

// DLS does not test the count, so the body runs before LE first looks at LR, and the count must be
// at least 1. A count of 4 gives 12.
static uint32_t dls_loop(uint32_t count) {
    uint32_t sum = 0;
    __asm__ volatile("dls lr, %1\n"
                     "1: add %0, %0, #3\n"
                     "le lr, 1b\n"
                     : "+r"(sum)
                     : "r"(count)
                     : "lr");
    return sum;
}

// WLS jumps past the loop when the count is 0, which leaves the 100 untouched; 5 gives 105.
static uint32_t wls_loop(uint32_t count) {
    uint32_t sum = 100;
    __asm__ volatile("wls lr, %1, 2f\n"
                     "1: add %0, %0, #1\n"
                     "le lr, 1b\n"
                     "2:\n"
                     : "+r"(sum)
                     : "r"(count)
                     : "lr");
    return sum;
}

static uint32_t csel_test(uint32_t a, uint32_t b) {
    uint32_t sel, inc, inv, neg;
    // The early clobbers keep the outputs out of the registers of a and b, which later selects
    // still read.
    __asm__ volatile("cmp %4, %5\n"
                     "csel %0, %4, %5, gt\n"
                     "csinc %1, %4, %5, eq\n"
                     "csinv %2, %4, %5, eq\n"
                     "csneg %3, %4, %5, eq\n"
                     : "=&r"(sel), "=&r"(inc), "=&r"(inv), "=&r"(neg)
                     : "r"(a), "r"(b)
                     : "cc");
    // For 5 and 3, sel is 5, inc is 3 + 1, and both comparisons hold: 5 + 40 + 100 + 1000 = 1145.
    return sel + 10 * inc + 100 * (inv == ~b) + 1000 * (neg == -b);
}

static uint32_t clrm_test(void) {
    uint32_t r2, r3;
    __asm__ volatile("mov r2, #7\n"
                     "mov r3, #9\n"
                     "clrm {r2}\n"
                     "mov %0, r2\n"
                     "mov %1, r3\n"
                     : "=r"(r2), "=r"(r3)
                     :
                     : "r2", "r3");
    // Only r2 is in the list, so r3 keeps its 9 and the result is 9.
    return r2 * 10 + r3;
}

int main(void) {
    // Must come before the first FP instruction; the barriers make the new rights apply to what
    // follows.
    SCB_CPACR |= 0xfu << 20;
    __asm__ volatile("dsb\n isb");
    printf("dls %lu %lu %lu\n", (unsigned long)dls_loop(1), (unsigned long)dls_loop(4), (unsigned long)dls_loop(100));
    printf("wls %lu %lu\n", (unsigned long)wls_loop(0), (unsigned long)wls_loop(5));
    printf("csel %lu %lu\n", (unsigned long)csel_test(5, 3), (unsigned long)csel_test(3, 5));
    printf("clrm %lu\n", (unsigned long)clrm_test());
    uint32_t fpscr_nzcvqc;
    __asm__ volatile("vmsr fpscr_nzcvqc, %1\n vmrs %0, fpscr_nzcvqc" : "=r"(fpscr_nzcvqc) : "r"(0xf8000000u));
    printf("fpscr_nzcvqc %08lx\n", (unsigned long)fpscr_nzcvqc);
    // Starts nonzero, so that reading back 0 shows that s5 was cleared.
    float f = 1.0f;
    __asm__ volatile("vmov s5, %0\n vscclrm {s4-s5, vpr}\n vmov %0, s5" : "+r"(f) : : "s4", "s5");
    printf("vscclrm %d\n", f == 0.0f);
    return 6;
}
