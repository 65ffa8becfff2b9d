// Two CPUs that map the target page of one chained direct jump to different code, on one thread for both. The
// second CPU runs its loop in a page that holds one of its own hardware breakpoints, which never stops it (debug
// exceptions are off) but makes that page's blocks one instruction each, left by looking the next block up: its
// turns begin and go on there, and reach the caller's block without starting a block of their own. Each CPU must
// still run the code that the target page maps for it.

#include "guest.h"

#define CALLER 0x800c0000ull
#define TARGET (CALLER + 0x1000)

// Turns of the two CPUs that the first one sees the second one's calls go on in.
enum { TURNS = 12 };

enum { CALLER_CODE, CODE_1, CODE_2, PHYSICAL_PAGES };
static uint32_t physical[PHYSICAL_PAGES][1024] __attribute__((aligned(4096)));

struct Tree {
    uint64_t level1[512] __attribute__((aligned(4096)));
    uint64_t level2[512] __attribute__((aligned(4096)));
    uint64_t level3[512] __attribute__((aligned(4096)));
};
// CPU n maps the target to version n + 1.
static struct Tree trees[2];

enum { TABLE = 3, BLOCK = 1, PAGE = 3, ACCESSED = 1 << 10, NOT_GLOBAL = 1 << 11, INNER_SHAREABLE = 3 << 8 };

static uint64_t page_entry(unsigned page) {
    return (uintptr_t)physical[page] | ACCESSED | NOT_GLOBAL | INNER_SHAREABLE | PAGE;
}

static void enable_mmu(unsigned cpu) {
    WRITE_SYSREG(mair_el1, 0xff);
    WRITE_SYSREG(tcr_el1, 25 | 1 << 8 | 1 << 10 | 3 << 12 | 1 << 23 | 2ull << 32);
    WRITE_SYSREG(ttbr0_el1, (uintptr_t)trees[cpu].level1 | 1ull << 48);
    __asm__ volatile("isb; dsb sy; tlbi vmalle1; dsb sy; isb" ::: "memory");
    WRITE_SYSREG(sctlr_el1, READ_SYSREG(sctlr_el1) | 1 | 1 << 2 | 1 << 12);
    __asm__ volatile("isb" ::: "memory");
}

static uint64_t call_caller(void) { return ((uint64_t(*)(void))(uintptr_t)CALLER)(); }

static volatile uint32_t second_calls, second_failures, second_last, second_stop;

// Alone in its page, with the breakpoint on its first instruction.
__attribute__((noinline, aligned(4096))) static void second_loop(void) {
    WRITE_SYSREG(dbgbvr0_el1, (uintptr_t)second_loop);
    // Enabled, at EL1 and EL0, all four bytes, an address match.
    WRITE_SYSREG(dbgbcr0_el1, 1 | 3 << 1 | 0xf << 5);
    __asm__ volatile("isb" ::: "memory");
    for (uint32_t i = 1; !__atomic_load_n(&second_stop, __ATOMIC_ACQUIRE); i++) {
        const uint64_t value = call_caller();
        if (value != 2) {
            second_failures++;
            second_last = (uint32_t)value;
        }
        __atomic_store_n(&second_calls, i, __ATOMIC_RELEASE);
    }
}

void secondary_main(unsigned cpu) {
    if (cpu != 1) {
        return;
    }
    enable_mmu(1);
    second_loop();
}

int main(void) {
    uint32_t* code = physical[CALLER_CODE];
    code[0] = 0xaa1e03e9;                        // mov x9, x30
    code[1] = 0x94000000 | ((0x1000 - 4) >> 2);  // bl target
    code[2] = 0xd65f0120;                        // ret x9
    for (unsigned version = 1; version <= 2; version++) {
        physical[CODE_1 + version - 1][0] = 0xd2800000 | version << 5;  // mov x0, #version
        physical[CODE_1 + version - 1][1] = 0xd65f03c0;                 // ret
    }
    __asm__ volatile("dsb ish; ic iallu; dsb ish; isb" ::: "memory");
    for (unsigned t = 0; t < 2; t++) {
        struct Tree* tree = &trees[t];
        tree->level1[1] = 0x40000000 | ACCESSED | INNER_SHAREABLE | BLOCK;
        tree->level1[2] = (uintptr_t)tree->level2 | TABLE;
        tree->level2[(CALLER >> 21) & 511] = (uintptr_t)tree->level3 | TABLE;
        tree->level3[(CALLER >> 12) & 511] = page_entry(CALLER_CODE);
        tree->level3[(TARGET >> 12) & 511] = page_entry(CODE_1 + t);
    }
    __asm__ volatile("dsb ish" ::: "memory");
    enable_mmu(0);
    // The jump is chained under this CPU's mapping, and marked.
    for (int i = 0; i < 8; i++) {
        CHECK_EQ(call_caller(), 1);
    }
    CHECK(psci_cpu_on(1, _start) == 0);
    uint64_t wrong = 0;
    uint32_t seen = 0;
    for (unsigned turns = 0; turns < TURNS;) {
        if (call_caller() != 1) {
            wrong++;
        }
        const uint32_t calls = __atomic_load_n(&second_calls, __ATOMIC_ACQUIRE);
        if (calls != seen) {
            seen = calls;
            turns++;
        }
    }
    __atomic_store_n(&second_stop, 1, __ATOMIC_RELEASE);
    print("first CPU wrong %d, second CPU wrong %d of %d (last %d)\n", (int)wrong, (int)second_failures,
          (int)second_calls, (int)second_last);
    CHECK_EQ(wrong, 0);
    CHECK_EQ(second_failures, 0);
    print("breakpoint page mark checks passed\n");
    return 0;
}
