// The execution engine with several vCPUs: atomic counters add up, a jump to a computed address that all of them
// take leads each where its own register says, and code that one CPU rewrites takes effect on another, also through
// a jump that was chained to it and in a loop that it is going round. Built with
// CPUS set to the machine's CPU count; the secondaries are switched on through PSCI.

#include "guest.h"

enum { ROUNDS = 20000, REWRITES = 300, JUMPS = 60000 };
#define TARGETS 48
#define AS_TEXT(value) STRINGIFY(value)

static volatile uint64_t lse_counter, exclusive_counter, cas_counter;
static volatile uint32_t finished, jumped;
static volatile uint32_t published;
/// Steps of every CPU's work, which the test watches for as long as they go on.
static volatile uint64_t work;

static void worked(void) { __atomic_fetch_add(&work, 1, __ATOMIC_RELAXED); }
static uint32_t shared_code[1024] __attribute__((aligned(4096)));

static void add_lse(volatile uint64_t* counter) {
    __asm__ volatile(".arch_extension lse\n\tstadd %1, %0" : "+Q"(*counter) : "r"(1ul) : "memory");
}

static void add_exclusive(volatile uint64_t* counter) {
    uint64_t value;
    uint32_t failed;
    do {
        __asm__ volatile("ldxr %0, %2\n\tadd %0, %0, #1\n\tstxr %w1, %0, %2"
                         : "=&r"(value), "=&r"(failed), "+Q"(*counter)::"memory");
    } while (failed);
}

static void add_cas(volatile uint64_t* counter) {
    uint64_t seen = *counter;
    while (!__atomic_compare_exchange_n(counter, &seen, seen + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
    }
}

static void count(void) {
    for (int i = 0; i < ROUNDS; i++) {
        add_lse(&lse_counter);
        add_exclusive(&exclusive_counter);
        add_cas(&cas_counter);
        if (i % 256 == 0) {
            worked();
        }
    }
    __atomic_fetch_add(&finished, 1, __ATOMIC_RELEASE);
}

// One jump to a computed address that every CPU takes, to functions that each return their own number: each CPU's
// jump there changes what the jump last led to under the others. They lie 128 bytes apart, over two pages.
__asm__(".pushsection .text.jump_targets, \"ax\"\n"
        ".balign 4096\n"
        "jump_through_x9:\n"
        "    br x9\n"
        ".balign 128\n"
        "jump_targets:\n"
        ".set number, 0\n"
        ".rept " AS_TEXT(TARGETS) "\n"
                                  "    mov w0, #number\n"
                                  "    ret\n"
                                  "    .balign 128\n"
                                  "    .set number, number + 1\n"
                                  ".endr\n"
                                  ".popsection\n");
extern const uint32_t jump_targets[];

static uint32_t jump_to(unsigned target) {
    register uint64_t x9 __asm__("x9") = (uintptr_t)jump_targets + 128 * target;
    register uint64_t x0 __asm__("x0");
    __asm__ volatile("bl jump_through_x9" : "=r"(x0), "+r"(x9) : : "x30", "memory");
    return (uint32_t)x0;
}

/// Each CPU goes its own way through the targets, staying a few jumps at each, so that the jump's prediction is
/// right at times and written by the others in between.
static void jump_around(unsigned cpu) {
    for (uint32_t i = 0; i < JUMPS; i++) {
        const unsigned target = (i / (cpu + 1) * (2 * cpu + 5) + cpu) % TARGETS;
        CHECK_EQ(jump_to(target), target);
        if (i % 256 == 0) {
            worked();
        }
    }
    __atomic_fetch_add(&jumped, 1, __ATOMIC_RELEASE);
}

/// Waits for another CPU; on a shared thread the hint hands the thread over at once.
static void wait_until(volatile uint32_t* word, uint32_t value) {
    while (__atomic_load_n(word, __ATOMIC_ACQUIRE) != value) {
        __asm__ volatile("yield");
    }
}

static void wait_until_at_least(volatile uint32_t* word, uint32_t value) {
    while (__atomic_load_n(word, __ATOMIC_ACQUIRE) < value) {
        __asm__ volatile("yield");
    }
}

static uint32_t movz_w0(uint32_t value) { return 0x52800000u | (value & 0xffff) << 5; }

// A loop that counts its rounds at x1 until the word that it moves into w0 is not zero: CPU 1 rewrites that word while
// CPU 0 goes round, however the loop is translated. A loop of rounds that count down comes first and runs on into it,
// so that a region formed there takes the spin loop in, and its way round goes to a head within the region.
enum { SPIN = 512, SPIN_LOOP = SPIN + 3, SPIN_ROUNDS = 5000, SPINS_AFTER_REWRITE = 64 };
static volatile uint32_t spins, spins_at_rewrite, spun_out;

static void write_spin_loop(void) {
    uint32_t* code = &shared_code[SPIN];
    code[0] = 0x52801903u;  // movz w3, #200
    code[1] = 0x71000463u;  // subs w3, w3, #1
    code[2] = 0x54ffffe1u;  // b.ne code + 1
    uint32_t* loop = &shared_code[SPIN_LOOP];
    loop[0] = movz_w0(0);
    loop[1] = 0xb9400022u;  // ldr w2, [x1]
    loop[2] = 0x11000442u;  // add w2, w2, #1
    loop[3] = 0xb9000022u;  // str w2, [x1]
    loop[4] = 0x35000040u;  // cbnz w0, loop + 6
    loop[5] = 0x17fffffbu;  // b loop
    loop[6] = 0xd65f03c0u;  // ret
    __builtin___clear_cache((char*)code, (char*)&loop[7]);
}

static uint32_t spin_until_rewritten(void) {
    register uint64_t x0 __asm__("x0");
    register uint64_t x1 __asm__("x1") = (uintptr_t)&spins;
    register uint64_t target __asm__("x9") = (uintptr_t)&shared_code[SPIN];
    __asm__ volatile("blr x9" : "=r"(x0), "+r"(x1), "+r"(target) : : "x2", "x3", "x30", "memory");
    return (uint32_t)x0;
}

static void rewrite_spin_loop(void) {
    wait_until_at_least(&spins, SPIN_ROUNDS);
    shared_code[SPIN_LOOP] = movz_w0(7);
    __builtin___clear_cache((char*)&shared_code[SPIN_LOOP], (char*)&shared_code[SPIN_LOOP + 1]);
    // The rewrite asks CPU 0 to leave the old code at once, however it is translated: it goes round a few more times
    // at most, not until something else makes it leave. Until it is out, this CPU does nothing else that could.
    __asm__ volatile("dsb ish" ::: "memory");
    spins_at_rewrite = spins;
    wait_until(&spun_out, 1);
}

/// The one place that calls the rewritten code, so that its jump comes to be chained to the code's block, and must be
/// unchained when another CPU's store invalidates that.
static __attribute__((noinline)) uint32_t call_shared(void) {
    uint32_t (*code)(void) = (uint32_t(*)(void))(uintptr_t)shared_code;
    __asm__("" : "+r"(code));  // through a register, whatever the compiler knows
    return code();
}

/// CPU 1 rewrites the code that CPU 0 runs, and says when it has.
static void rewrite(void) {
    for (uint32_t round = 1; round <= REWRITES; round++) {
        wait_until(&published, 2 * round - 1);
        shared_code[0] = movz_w0(round);
        shared_code[1] = 0xd65f03c0u;  // ret
        __builtin___clear_cache((char*)shared_code, (char*)&shared_code[2]);
        __atomic_store_n(&published, 2 * round, __ATOMIC_RELEASE);
    }
    rewrite_spin_loop();
}

void secondary_main(unsigned cpu) {
    jump_around(cpu);
    count();
    if (cpu == 1) {
        rewrite();
    }
}

int main(void) {
    for (uint64_t cpu = 1; cpu < CPUS; cpu++) {
        const int64_t result = psci_cpu_on(cpu, _start);
        CHECK(result == 0 || result == -4);  // on, or already on
    }
    jump_around(0);
    count();
    wait_until(&jumped, CPUS);
    wait_until(&finished, CPUS);
    CHECK_EQ(lse_counter, (uint64_t)CPUS * ROUNDS);
    CHECK_EQ(exclusive_counter, (uint64_t)CPUS * ROUNDS);
    CHECK_EQ(cas_counter, (uint64_t)CPUS * ROUNDS);

    // Run the old code first each round, so that a stale translation would be there to be reused.
    shared_code[0] = movz_w0(0);
    shared_code[1] = 0xd65f03c0u;
    __builtin___clear_cache((char*)shared_code, (char*)&shared_code[2]);
    for (uint32_t round = 1; round <= REWRITES; round++) {
        for (int i = 0; i < 4; i++) {
            CHECK_EQ(call_shared(), round - 1);
        }
        __atomic_store_n(&published, 2 * round - 1, __ATOMIC_RELEASE);
        wait_until(&published, 2 * round);
        __asm__ volatile("isb" ::: "memory");
        for (int i = 0; i < 4; i++) {
            CHECK_EQ(call_shared(), round);
        }
        worked();
    }
    write_spin_loop();
    CHECK_EQ(spin_until_rewritten(), 7);
    __atomic_store_n(&spun_out, 1, __ATOMIC_RELEASE);
    CHECK(spins >= SPIN_ROUNDS);
    wait_until_at_least(&spins_at_rewrite, SPIN_ROUNDS);
    if (spins - spins_at_rewrite > SPINS_AFTER_REWRITE) {
        print("%u rounds after the rewrite\n", spins - spins_at_rewrite);
        CHECK(false);
    }
    print("smp checks passed on %d CPUs\n", CPUS);
    return 0;
}
