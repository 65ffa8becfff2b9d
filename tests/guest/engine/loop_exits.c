// A block that goes round itself keeps the registers that each round writes in host registers, and stores them only
// where it leaves: at the test for exit requests between rounds, and on its way out once another CPU's store into its
// code has unchained it from itself. CPU 1 makes CPU 0 leave the loop again and again, with broadcast TLB flushes
// (queued work that CPU 0 takes between two rounds) and with stores of the loop's own words over themselves (which
// invalidate its block); each time CPU 0 goes on from the register file, so the loop's count only comes out right
// where every way out stored the rounds before it.

#include "guest.h"

enum { ROUNDS = 4000000, PASSES = 8 };

static uint32_t loop_code[1024] __attribute__((aligned(4096)));
static volatile uint32_t passes_done, cpu1_ready;

/// The loop: x19 counts the rounds up and x6 down, x20 adds three a round, and the word at x1 counts them in memory,
/// through x2, until x6 is zero. A round that went on from registers that a way out had not stored would count again
/// in memory what it had counted in registers and lost.
static void write_loop(void) {
    loop_code[0] = 0x91000673u;  // add x19, x19, #1
    loop_code[1] = 0x91000e94u;  // add x20, x20, #3
    loop_code[2] = 0xf9400022u;  // ldr x2, [x1]
    loop_code[3] = 0x91000442u;  // add x2, x2, #1
    loop_code[4] = 0xf9000022u;  // str x2, [x1]
    loop_code[5] = 0xf10004c6u;  // subs x6, x6, #1
    loop_code[6] = 0x54ffff41u;  // b.ne loop
    loop_code[7] = 0xd65f03c0u;  // ret
    __builtin___clear_cache((char*)loop_code, (char*)&loop_code[8]);
}

static volatile uint64_t in_memory;

struct Counts {
    uint64_t up, down, threes, last;
};

static struct Counts run_loop(void) {
    register uint64_t x1 __asm__("x1") = (uintptr_t)&in_memory;
    register uint64_t x2 __asm__("x2");
    register uint64_t x6 __asm__("x6") = ROUNDS;
    register uint64_t x19 __asm__("x19") = 0;
    register uint64_t x20 __asm__("x20") = 0;
    register uint64_t target __asm__("x9") = (uintptr_t)loop_code;
    in_memory = 0;
    __asm__ volatile("blr x9"
                     : "=r"(x2), "+r"(x1), "+r"(x6), "+r"(x19), "+r"(x20), "+r"(target)
                     :
                     : "x30", "memory", "cc");
    return (struct Counts){x19, x6, x20, x2};
}

void secondary_main(unsigned cpu) {
    if (cpu != 1) {
        return;
    }
    __atomic_store_n(&cpu1_ready, 1, __ATOMIC_RELEASE);
    for (uint32_t turn = 0; __atomic_load_n(&passes_done, __ATOMIC_ACQUIRE) < PASSES; turn++) {
        if (turn % 4 == 3) {
            // The same word again: the block that holds it is invalidated all the same.
            volatile uint32_t* word = &loop_code[turn % 8 < 4 ? 1 : 3];
            *word = *word;
            __builtin___clear_cache((char*)loop_code, (char*)&loop_code[8]);
        } else {
            __asm__ volatile("tlbi vmalle1is; dsb ish; isb" ::: "memory");
        }
        for (volatile int spin = 0; spin < 200; spin++) {
        }
    }
}

int main(void) {
    write_loop();
    CHECK(psci_cpu_on(1, _start) == 0);
    while (!__atomic_load_n(&cpu1_ready, __ATOMIC_ACQUIRE)) {
    }
    for (uint32_t pass = 0; pass < PASSES; pass++) {
        const struct Counts counts = run_loop();
        CHECK_EQ(counts.up, ROUNDS);
        CHECK_EQ(counts.down, 0);
        CHECK_EQ(counts.threes, 3ull * ROUNDS);
        CHECK_EQ(counts.last, ROUNDS);
        CHECK_EQ(in_memory, ROUNDS);
        __atomic_store_n(&passes_done, pass + 1, __ATOMIC_RELEASE);
    }
    print("loop exit checks passed\n");
    return 0;
}
