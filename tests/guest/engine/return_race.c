// A call whose return another CPU rewrites while the call is out: the return runs the new instruction. Each round,
// the call first goes there and back a few times, so that its return is predicted and leads straight to the block of
// the instruction after it; then its callee asks CPU 1 to rewrite that instruction and waits until it has.

#include "guest.h"

enum { ROUNDS = 300, WARM_CALLS = 6 };

static uint32_t return_site_code[1024] __attribute__((aligned(4096)));
static volatile uint32_t rewrite_round, asked, rewritten;

static uint32_t add_w0(uint32_t value) { return 0x11000000u | (value & 0xfff) << 10; }

// What the return site adds in a round, once CPU 1 has rewritten it.
static uint32_t added(uint32_t round) { return round % 4000 + 1; }

static void wait_until(volatile uint32_t* word, uint32_t value) {
    while (__atomic_load_n(word, __ATOMIC_ACQUIRE) != value) {
        __asm__ volatile("yield");
    }
}

// Called from the return site's code: in a round of rewriting, has CPU 1 rewrite the instruction that it returns to.
static uint32_t callee(void) {
    const uint32_t round = rewrite_round;
    if (round) {
        __atomic_store_n(&asked, round, __ATOMIC_RELEASE);
        wait_until(&rewritten, round);
        __asm__ volatile("isb" ::: "memory");
    }
    return 0;
}

static uint32_t call_return_site(void) { return ((uint32_t(*)(uint32_t(*)(void)))(uintptr_t)return_site_code)(callee); }

void secondary_main(unsigned cpu) {
    if (cpu != 1) {
        return;
    }
    for (uint32_t round = 1; round <= ROUNDS; round++) {
        wait_until(&asked, round);
        return_site_code[2] = add_w0(added(round));
        __builtin___clear_cache((char*)&return_site_code[2], (char*)&return_site_code[3]);
        __atomic_store_n(&rewritten, round, __ATOMIC_RELEASE);
    }
}

int main(void) {
    return_site_code[0] = 0xa9bf7bfdu;  // stp x29, x30, [sp, #-16]!
    return_site_code[1] = 0xd63f0000u;  // blr x0
    return_site_code[2] = add_w0(added(0));
    return_site_code[3] = 0xa8c17bfdu;  // ldp x29, x30, [sp], #16
    return_site_code[4] = 0xd65f03c0u;  // ret
    __builtin___clear_cache((char*)return_site_code, (char*)&return_site_code[5]);
    CHECK(psci_cpu_on(1, _start) == 0);
    for (uint32_t round = 1; round <= ROUNDS; round++) {
        rewrite_round = 0;
        for (int i = 0; i < WARM_CALLS; i++) {
            CHECK_EQ(call_return_site(), added(round - 1));
        }
        rewrite_round = round;
        CHECK_EQ(call_return_site(), added(round));
    }
    print("return race checks passed\n");
    return 0;
}
