// Code that one CPU rewrites while another goes round it, again and again: each time the loop comes to run the new
// instruction, however the rewriting store falls against the translation of the loop. CPU 1 gives up on the loop only
// once it has gone round a million times more after the store, and then the loop ends with the old instruction's value.

#include "guest.h"

enum { ROUNDS = 5000, SPINS_BEFORE = 32, SETTLE = 100, PATIENCE = 1000000 };

static uint32_t loop_code[1024] __attribute__((aligned(4096)));
static volatile uint32_t spins, started, rewritten;
/// The rounds done, which the test watches for as long as they go on.
static volatile uint64_t work;
/// Where the loop stops going round however its first instruction reads: never, until CPU 1 gives up.
static volatile uint32_t limit;

static uint32_t movz_w0(uint32_t value) { return 0x52800000u | (value & 0xffff) << 5; }

/// The loop: the limit, then the instruction that CPU 1 rewrites, then a round counted at x1, until w0 is not zero or
/// the count reaches the limit.
static void write_loop(void) {
    loop_code[0] = 0xb9400064u;  // ldr w4, [x3]
    loop_code[1] = movz_w0(0);
    loop_code[2] = 0xb9400022u;  // ldr w2, [x1]
    loop_code[3] = 0x11000442u;  // add w2, w2, #1
    loop_code[4] = 0xb9000022u;  // str w2, [x1]
    loop_code[5] = 0x35000060u;  // cbnz w0, loop + 8
    loop_code[6] = 0x6b04005fu;  // cmp w2, w4
    loop_code[7] = 0x54ffff23u;  // b.lo loop
    loop_code[8] = 0xd65f03c0u;  // ret
    __builtin___clear_cache((char*)loop_code, (char*)&loop_code[9]);
}

static uint32_t run_loop(void) {
    register uint64_t x0 __asm__("x0");
    register uint64_t x1 __asm__("x1") = (uintptr_t)&spins;
    register uint64_t x3 __asm__("x3") = (uintptr_t)&limit;
    register uint64_t target __asm__("x9") = (uintptr_t)loop_code;
    __asm__ volatile("blr x9" : "=r"(x0), "+r"(x1), "+r"(x3), "+r"(target) : : "x2", "x4", "x30", "memory");
    return (uint32_t)x0;
}

static void wait_until(volatile uint32_t* word, uint32_t value) {
    while (__atomic_load_n(word, __ATOMIC_ACQUIRE) != value) {
        __asm__ volatile("yield");
    }
}

void secondary_main(unsigned cpu) {
    if (cpu != 1) {
        return;
    }
    for (uint32_t round = 1; round <= ROUNDS; round++) {
        wait_until(&started, round);
        while (__atomic_load_n(&spins, __ATOMIC_RELAXED) < SPINS_BEFORE) {
        }
        loop_code[1] = movz_w0(round);
        __builtin___clear_cache((char*)&loop_code[1], (char*)&loop_code[2]);
        __atomic_store_n(&rewritten, round, __ATOMIC_RELEASE);
        // Counted from a little after the store, once this CPU has surely gone on past it: the loop's rounds, which
        // stop while its CPU waits for a host thread.
        uint32_t from = 0;
        for (uint32_t wait = 0; __atomic_load_n(&started, __ATOMIC_ACQUIRE) == round; wait++) {
            const uint32_t now = __atomic_load_n(&spins, __ATOMIC_RELAXED);
            if (wait == SETTLE) {
                from = now;
            } else if (wait > SETTLE && now - from >= PATIENCE) {
                break;
            }
        }
        __atomic_store_n(&limit, 0, __ATOMIC_RELEASE);
    }
}

int main(void) {
    CHECK(psci_cpu_on(1, _start) == 0);
    for (uint32_t round = 1; round <= ROUNDS; round++) {
        write_loop();
        spins = 0;
        limit = UINT32_MAX;
        __atomic_store_n(&started, round, __ATOMIC_RELEASE);
        const uint32_t seen = run_loop();
        if (seen != round) {
            print("round %u: the loop ended with %u after %u rounds\n", round, seen, spins);
            return 1;
        }
        wait_until(&rewritten, round);
        // CPU 1 sees that the round is over, and stops waiting.
        __atomic_store_n(&started, round + ROUNDS, __ATOMIC_RELEASE);
        while (__atomic_load_n(&limit, __ATOMIC_ACQUIRE) != 0) {
        }
        work++;
    }
    print("rewrite race checks passed\n");
    return 0;
}
