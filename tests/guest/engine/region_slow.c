// A function that is entered now and then, a third of a second apart by the generic timer, and then many times in a
// row: only then is it entered often enough to be translated again as a region.

#include "guest.h"

enum { SLOW_CALLS = 4, FAST_CALLS = 2000 };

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

static uint64_t counter(void) {
    uint64_t count;
    __asm__ volatile("isb; mrs %0, cntvct_el0" : "=r"(count));
    return count;
}

static void wait_a_third_of_a_second(void) {
    const uint64_t start = counter(), ticks = READ_SYSREG(cntfrq_el0) / 3;
    while (counter() - start < ticks) {
    }
}

int main(void) {
    // Called through a register, so that the function is a block of its own.
    Step volatile step = slow_step;
    uint64_t value = 1, expected = 1;
    for (int i = 0; i < SLOW_CALLS + FAST_CALLS; i++) {
        if (i < SLOW_CALLS) {
            wait_a_third_of_a_second();
        }
        value = step(value);
        expected = (expected + 3) ^ (expected + 3) >> 7;
    }
    CHECK_EQ(value, expected);
    print("slow region checks passed\n");
    return 0;
}
