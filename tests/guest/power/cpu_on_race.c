// Every CPU but one asks the firmware to start that one at once, round after round. Of the requests of a round
// exactly one is accepted and the others are told that the CPU is on or on its way; once a request was answered,
// AFFINITY_INFO never says that the CPU is off; and the CPU starts once a round. The started CPU switches itself off
// when every request of its round has been answered. Built with CPUS set to the machine's CPU count and ROUNDS to
// the rounds to run.

#include "guest.h"

enum {
    TARGET = 1,
    RACERS = CPUS - 1,
    PSCI_CPU_OFF = 0x84000002,
    PSCI_CPU_ON = 0xc4000003,
    PSCI_AFFINITY_INFO = 0xc4000004,
    PSCI_SUCCESS = 0,
    PSCI_ALREADY_ON = -4,
    PSCI_ON_PENDING = -5,
    AFFINITY_ON = 0,
    AFFINITY_OFF = 1,
    AFFINITY_ON_PENDING = 2,
};

static volatile uint32_t go;        // the round that may begin
static volatile uint32_t answered;  // requests answered, over all rounds
static volatile uint32_t starts;    // times that the target started
static volatile uint32_t accepted, already_on, on_pending, other_result;
static volatile uint32_t seen_on, seen_on_pending, seen_off;

static int64_t psci(uint64_t function, uint64_t arg1, uint64_t arg2) {
    register uint64_t x0 __asm__("x0") = function;
    register uint64_t x1 __asm__("x1") = arg1;
    register uint64_t x2 __asm__("x2") = arg2;
    register uint64_t x3 __asm__("x3") = 0;
    __asm__ volatile("hvc #0" : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x3) : : "memory");
    return (int64_t)x0;
}

static int64_t cpu_on(uint64_t cpu) { return psci(PSCI_CPU_ON, cpu, (uintptr_t)_start); }
static int64_t affinity_info(uint64_t cpu) { return psci(PSCI_AFFINITY_INFO, cpu, 0); }

static void add(volatile uint32_t* counter) { __atomic_add_fetch(counter, 1, __ATOMIC_ACQ_REL); }

/// On a shared thread the hint hands the thread over at once.
static void wait_until(volatile uint32_t* word, uint32_t value) {
    while (__atomic_load_n(word, __ATOMIC_ACQUIRE) < value) {
        __asm__ volatile("yield");
    }
}

static void request(void) {
    const int64_t result = cpu_on(TARGET);
    add(result == PSCI_SUCCESS      ? &accepted
        : result == PSCI_ALREADY_ON ? &already_on
        : result == PSCI_ON_PENDING ? &on_pending
                                    : &other_result);
    const int64_t state = affinity_info(TARGET);
    add(state == AFFINITY_ON ? &seen_on : state == AFFINITY_ON_PENDING ? &seen_on_pending : &seen_off);
    add(&answered);
}

void secondary_main(unsigned cpu) {
    if (cpu == TARGET) {
        const uint32_t round = __atomic_add_fetch(&starts, 1, __ATOMIC_ACQ_REL);
        wait_until(&answered, round * RACERS);
        psci(PSCI_CPU_OFF, 0, 0);
        return;
    }
    for (uint32_t round = 1; round <= ROUNDS; round++) {
        wait_until(&go, round);
        request();
    }
}

int main(void) {
    for (uint64_t cpu = 2; cpu < CPUS; cpu++) {
        CHECK_EQ(cpu_on(cpu), PSCI_SUCCESS);
    }
    for (uint32_t round = 1; round <= ROUNDS; round++) {
        // The last round's target has switched itself off.
        while (affinity_info(TARGET) != AFFINITY_OFF) {
            __asm__ volatile("yield");
        }
        CHECK_EQ(starts, round - 1);
        __atomic_store_n(&go, round, __ATOMIC_RELEASE);
        request();
        wait_until(&answered, round * RACERS);
        CHECK_EQ(accepted, round);
        CHECK_EQ(accepted + already_on + on_pending, round * RACERS);
        CHECK_EQ(seen_off, 0);
    }
    while (affinity_info(TARGET) != AFFINITY_OFF) {
        __asm__ volatile("yield");
    }
    CHECK_EQ(starts, ROUNDS);
    CHECK_EQ(other_result, 0);
    print("%u rounds: %u requests on the way, %u already on; seen on the way %u times, on %u times\n", (unsigned)ROUNDS,
          (unsigned)on_pending, (unsigned)already_on, (unsigned)seen_on_pending, (unsigned)seen_on);
    print("cpu_on checks passed\n");
    return 0;
}
