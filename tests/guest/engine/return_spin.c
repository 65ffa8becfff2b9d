// A loop of returns alone still leaves at exit requests. The ring of return predictions does not use up an entry that
// a return takes, so that once it is full of one call's return, a block that returns to itself takes entry after
// entry round the ring for ever, each leading to that block's landing. CPU 0 fills the ring so, with the call chained
// to the landing, and then spins in that loop. CPU 1 makes broadcast TLB flushes, whose DSB waits until CPU 0 has taken
// each one: CPU 0 takes them only at a test for exit requests, so the run ends only where the returns make one.

#include "guest.h"

enum { FLUSHES = 64 };

static volatile uint32_t spinning;

/// Never returns. x11 counts the rounds of the warm-up down, and x10 the calls that fill the ring.
static void __attribute__((noreturn)) spin_in_returns(void) {
    register uint64_t flag __asm__("x12") = (uintptr_t)&spinning;
    __asm__ volatile("    mov x11, #3\n"
                     "    mov x10, #40\n"
                     // The call whose return address starts the block that returns to itself.
                     "1:  bl 3f\n"
                     "2:  cbnz x11, 1b\n"
                     "    ret\n"
                     // The first two calls return: the second, made by the block of the call alone, chains that call to
                     // the landing of the block after it. The third starts the calls that fill the ring, each going
                     // back to the call without returning.
                     "3:  cbz x11, 4f\n"
                     "    sub x11, x11, #1\n"
                     "    cbz x11, 4f\n"
                     "    ret\n"
                     "4:  subs x10, x10, #1\n"
                     "    b.ne 1b\n"
                     "    mov w13, #1\n"
                     "    str w13, [x12]\n"
                     // x30 is the call's return address: the block there returns to itself for ever.
                     "    b 2b\n"
                     :
                     : "r"(flag)
                     : "x10", "x11", "x13", "x30", "memory", "cc");
    __builtin_unreachable();
}

void secondary_main(unsigned cpu) {
    if (cpu != 1) {
        return;
    }
    while (!__atomic_load_n(&spinning, __ATOMIC_ACQUIRE)) {
    }
    for (int flush = 0; flush < FLUSHES; flush++) {
        __asm__ volatile("tlbi vmalle1is; dsb ish; isb" ::: "memory");
    }
    print("return spin checks passed\n");
    exit(0);
}

int main(void) {
    CHECK(psci_cpu_on(1, _start) == 0);
    spin_in_returns();
}
