// Code that one CPU rewrites while another translates it for the first time on its page, again and again: CPU 0 calls
// a function whose block reads the rewritten instruction past a branch that it takes, so it never runs the instruction
// while the store may be in flight; once CPU 1 has made the store and CPU 0 has seen that it did, CPU 0 runs the
// function through the instruction, which must be the new one, however the store fell against the translation.
// Built with RUN_ON, the instruction lies on the next page, which the block runs on into through a B, since the code
// there returns by a jump to a register.

#include "guest.h"

#ifdef RUN_ON
// The block's instructions before the B, short of the most that a block holds. The store must fall after the
// translation has come to the B, near its end.
enum { BODY = 400, REWRITTEN = 1024, DELAY_STEP = 128 };
#else
enum { BODY = 600, REWRITTEN = 1, DELAY_STEP = 8 };
#endif
enum { ROUNDS = 3000, DELAYS = 97 };

static uint32_t code[2048] __attribute__((aligned(4096)));
static volatile uint32_t translating, rewritten, done;
/// The rounds done, which the test watches for as long as they go on.
static volatile uint64_t work;

static uint32_t movz_w0(uint32_t value) { return 0x52800000u | (value & 0xffff) << 5; }

enum {
    ADD_X1 = 0x91000421u,  // add x1, x1, #1
    RET = 0xd65f03c0u,
    BR_X30 = 0xd61f03c0u,
};

/// The function: where w0 is not zero it returns at once with w0 zero; otherwise it runs a long run of additions to
/// x1, which makes its translation long, and the rewritten instruction, and returns what that set.
static void write_function(uint32_t first) {
#ifdef RUN_ON
    code[0] = 0x35000000u | (BODY + 2) << 5;  // cbnz w0, code + 4 * (BODY + 2)
    for (unsigned i = 0; i < BODY; i++) {
        code[1 + i] = ADD_X1;
    }
    code[BODY + 1] = 0x14000000u | (REWRITTEN - (BODY + 1));  // b code + 4 * REWRITTEN
    code[BODY + 2] = movz_w0(0);
    code[BODY + 3] = RET;
    code[REWRITTEN] = movz_w0(first);
    code[REWRITTEN + 1] = BR_X30;
    __builtin___clear_cache((char*)code, (char*)&code[BODY + 4]);
    __builtin___clear_cache((char*)&code[REWRITTEN], (char*)&code[REWRITTEN + 2]);
#else
    code[0] = 0x35000000u | (BODY + 3) << 5;  // cbnz w0, code + 4 * (BODY + 3)
    code[REWRITTEN] = movz_w0(first);
    for (unsigned i = 0; i < BODY; i++) {
        code[2 + i] = ADD_X1;
    }
    code[BODY + 2] = RET;
    code[BODY + 3] = movz_w0(0);
    code[BODY + 4] = RET;
    __builtin___clear_cache((char*)code, (char*)&code[BODY + 5]);
#endif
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
        for (volatile uint32_t delay = 0; delay < round % DELAYS * DELAY_STEP; delay++) {
        }
        code[REWRITTEN] = movz_w0(round);
        __builtin___clear_cache((char*)&code[REWRITTEN], (char*)&code[REWRITTEN + 1]);
        __atomic_store_n(&rewritten, round, __ATOMIC_RELEASE);
        wait_until(&done, round);
    }
}

int main(void) {
    CHECK(psci_cpu_on(1, _start) == 0);
    for (uint32_t round = 1; round <= ROUNDS; round++) {
        // Rewriting the whole function drops every block of its pages, which are then translated afresh.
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
