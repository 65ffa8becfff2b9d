// A function whose call hands its return the landing of the block after it, and that block rewritten while the call
// is pending: by the callee itself, or, with two CPUs, by the other CPU while the callee waits on this one. The return
// then runs the code as it is, and so do the calls after it, which had been chained to the block that the store
// invalidated.

#include "guest.h"

#ifndef CPUS
#define CPUS 1
#endif

enum { ROUNDS = 300, WARM = 6 };

static uint32_t function_code[1024] __attribute__((aligned(4096)));
static volatile uint32_t waiting, rewritten, next_value;

static uint32_t movz_w0(uint32_t value) { return 0x52800000u | (value & 0xffff) << 5; }

static void rewrite_return_block(uint32_t value) {
    function_code[2] = movz_w0(value);
    __builtin___clear_cache((char*)&function_code[2], (char*)&function_code[3]);
}

/// The function calls x1, and returns what the instruction after the call leaves in w0.
static void write_function(uint32_t value) {
    function_code[0] = 0xa9bf7bfdu;  // stp x29, x30, [sp, #-16]!
    function_code[1] = 0xd63f0020u;  // blr x1
    function_code[2] = movz_w0(value);
    function_code[3] = 0xa8c17bfdu;  // ldp x29, x30, [sp], #16
    function_code[4] = 0xd65f03c0u;  // ret
    __builtin___clear_cache((char*)function_code, (char*)&function_code[5]);
}

static uint32_t call_function(void (*callee)(void)) {
    uint32_t (*function)(uint64_t, void (*)(void)) = (uint32_t(*)(uint64_t, void (*)(void)))(uintptr_t)function_code;
    return function(0, callee);
}

static void plain(void) {}

static void rewrite_pending_return(void) { rewrite_return_block(next_value); }

static void wait_for_rewrite(void) {
    const uint32_t round = waiting + 1;
    __atomic_store_n(&waiting, round, __ATOMIC_RELEASE);
    while (__atomic_load_n(&rewritten, __ATOMIC_ACQUIRE) != round) {
    }
    __asm__ volatile("isb" ::: "memory");
}

void secondary_main(unsigned cpu) {
    if (cpu != 1) {
        return;
    }
    for (uint32_t round = 1; round <= ROUNDS; round++) {
        while (__atomic_load_n(&waiting, __ATOMIC_ACQUIRE) != round) {
        }
        rewrite_return_block(next_value);
        __asm__ volatile("dsb ish" ::: "memory");
        __atomic_store_n(&rewritten, round, __ATOMIC_RELEASE);
    }
}

int main(void) {
    if (CPUS > 1) {
        CHECK(psci_cpu_on(1, _start) == 0);
    }
    uint32_t value = 1;
    write_function(value);
    for (uint32_t round = 1; round <= ROUNDS; round++) {
        // Enough calls for the call to be chained to the landing of the block after it.
        for (int i = 0; i < WARM; i++) {
            CHECK_EQ(call_function(plain), value);
        }
        value = value % 0xfff0 + 1;
        next_value = value;
        CHECK_EQ(call_function(CPUS > 1 ? wait_for_rewrite : rewrite_pending_return), value);
        CHECK_EQ(call_function(plain), value);
    }
    print("return landing checks passed on %d CPUs\n", CPUS);
    return 0;
}
