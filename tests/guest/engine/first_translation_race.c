// Code that one CPU rewrites while another translates it for the first time on its page, again and again: CPU 0 calls
// a function whose block reads the rewritten instruction past a branch that it takes, so it never runs the instruction
// while the store may be in flight; once CPU 1 has made the store and CPU 0 has seen that it did, CPU 0 runs the
// function through the instruction, which must be the new one, however the store fell against the translation.

#include "guest.h"

#ifndef DELAY_SCALE
#define DELAY_SCALE 8
#endif

enum { ROUNDS = 3000, BODY = 600, DELAYS = 97 };

static uint32_t code[1024] __attribute__((aligned(4096)));
static volatile uint32_t translating, rewritten, done;
/// The rounds done, which the test watches for as long as they go on.
static volatile uint64_t work;

static uint32_t movz_w0(uint32_t value) { return 0x52800000u | (value & 0xffff) << 5; }

/// The function: where w0 is not zero it returns at once with w0 zero; otherwise it runs the rewritten instruction,
/// then a long run of additions to x1, which makes its translation long, and returns what the instruction set.
static void write_function(uint32_t first) {
    code[0] = 0x35000000u | (BODY + 3) << 5;  // cbnz w0, code + 4 * (BODY + 3)
    code[1] = movz_w0(first);
    for (unsigned i = 0; i < BODY; i++) {
        code[2 + i] = 0x91000421u;  // add x1, x1, #1
    }
    code[BODY + 2] = 0xd65f03c0u;  // ret
    code[BODY + 3] = movz_w0(0);
    code[BODY + 4] = 0xd65f03c0u;  // ret
    __builtin___clear_cache((char*)code, (char*)&code[BODY + 5]);
}

static uint32_t call(uint32_t w0) {
    register uint64_t x0 __asm__("x0") = w0;
    register uint64_t x1 __asm__("x1") = 0;
    register uint64_t target __asm__("x9") = (uintptr_t)code;
    __asm__ volatile("blr x9" : "+r"(x0), "+r"(x1), "+r"(target) : : "x30", "memory");
    return (uint32_t)x0;
}

static void wait_until(volatile uint32_t* word, uint32_t value) {
    while (__atomic_load_n(word, __ATOMIC_ACQUIRE) != value) {
    }
}

void secondary_main(unsigned cpu) {
    if (cpu != 1) {
        return;
    }
    for (uint32_t round = 1; round <= ROUNDS; round++) {
        wait_until(&translating, round);
        // Falls at another point of the translation in each round.
        for (volatile uint32_t delay = 0; delay < round % DELAYS * DELAY_SCALE; delay++) {
        }
        code[1] = movz_w0(round);
        __builtin___clear_cache((char*)&code[1], (char*)&code[2]);
        __atomic_store_n(&rewritten, round, __ATOMIC_RELEASE);
        wait_until(&done, round);
    }
}

int main(void) {
    CHECK(psci_cpu_on(1, _start) == 0);
    for (uint32_t round = 1; round <= ROUNDS; round++) {
        // Rewriting the whole function drops every block of its page, which is then translated afresh.
        write_function(0x8000 | round);
        __atomic_store_n(&translating, round, __ATOMIC_RELEASE);
        CHECK(call(1) == 0);
        wait_until(&rewritten, round);
        __asm__ volatile("isb" ::: "memory");
        const uint32_t seen = call(0);
        if (seen != round) {
            print("round %u: the function returned 0x%x\n", round, seen);
            return 1;
        }
        __atomic_store_n(&done, round, __ATOMIC_RELEASE);
        work++;
    }
    print("first translation race checks passed\n");
    return 0;
}
