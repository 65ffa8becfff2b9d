// A CPU that waits for another with the architecture's hints: CPU 1 waits with WFE on a word that the exclusive
// monitor watches, as a lock's waiter does, and then with YIELD, as a polling loop does, while CPU 0 works; each wait
// ends once CPU 0 has stored what it waits for. CPU 0 then says how far it got and sleeps, so that the test can see
// how much of the host's time each CPU took meanwhile.

#include "guest.h"

enum { WORK = 150000000 };

static volatile uint32_t released, yielded, acknowledged;
static volatile uint64_t wfe_rounds, yield_rounds;

/// Waits until the word is `value`, with the monitor on it, as the Linux kernel's waits for a lock or a flag do.
static uint64_t wait_with_wfe(volatile uint32_t* word, uint32_t value) {
    uint64_t rounds = 0;
    uint32_t seen;
    __asm__ volatile("sevl" ::: "memory");
    for (;;) {
        __asm__ volatile("wfe\n\tldaxr %w0, %1" : "=&r"(seen) : "Q"(*word) : "memory");
        if (seen == value) {
            return rounds;
        }
        rounds++;
    }
}

static uint64_t wait_with_yield(volatile uint32_t* word, uint32_t value) {
    uint64_t rounds = 0;
    while (__atomic_load_n(word, __ATOMIC_ACQUIRE) != value) {
        __asm__ volatile("yield" ::: "memory");
        rounds++;
    }
    return rounds;
}

/// Arithmetic that a compiler cannot fold, long enough to let a waiter spin a great deal.
static uint64_t work(uint64_t seed) {
    for (uint32_t i = 0; i < WORK; i++) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        __asm__("" : "+r"(seed));
    }
    return seed;
}

void secondary_main(unsigned cpu) {
    if (cpu != 1) {
        return;
    }
    wfe_rounds = wait_with_wfe(&released, 1);
    yield_rounds = wait_with_yield(&yielded, 1);
    __atomic_store_n(&acknowledged, 1, __ATOMIC_RELEASE);
}

static int64_t psci_cpu_on(uint64_t target, void (*entry)(void)) {
    register uint64_t x0 __asm__("x0") = 0xc4000003;  // CPU_ON, 64-bit
    register uint64_t x1 __asm__("x1") = target;
    register uint64_t x2 __asm__("x2") = (uintptr_t)entry;
    register uint64_t x3 __asm__("x3") = 0;
    __asm__ volatile("hvc #0" : "+r"(x0) : "r"(x1), "r"(x2), "r"(x3) : "memory");
    return (int64_t)x0;
}

int main(void) {
    CHECK_EQ(psci_cpu_on(1, _start), 0);
    const uint64_t first = work(1);
    __atomic_store_n(&released, 1, __ATOMIC_RELEASE);
    __asm__ volatile("sev" ::: "memory");
    const uint64_t second = work(first);
    __atomic_store_n(&yielded, 1, __ATOMIC_RELEASE);
    while (!__atomic_load_n(&acknowledged, __ATOMIC_ACQUIRE)) {
    }
    print("waits ended after %llu and %llu rounds (%llx)\n", (unsigned long long)wfe_rounds,
          (unsigned long long)yield_rounds, (unsigned long long)second);
    for (;;) {
        __asm__ volatile("wfi");
    }
}
