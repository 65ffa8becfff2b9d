// A caller whose B leads to the next page, whose code returns by a jump to a register: the caller's block runs on
// into that page. Where the page is unmapped and flushed by address in the middle of a run of calls, the next call
// takes an instruction abort at the B's target, with the register that the caller wrote, also where the caller's
// block is translated while the page is unmapped; mapped again elsewhere and flushed, the call runs the code there;
// flushed with its mapping unchanged, it runs on as before. A jump to a register on a page guarded for branch targets
// sets BTYPE as such a page's does, whether or not the caller's page is guarded, and one on a page that is not, as
// such a page's does. With two CPUs, the second one keeps calling while the first one rewrites the page's code where
// it lies, maps it elsewhere or unmaps it, each time flushing it by broadcast: every call runs the code of the round
// it began in or of the next one.

#include "guest.h"

#ifndef CPUS
#define CPUS 1
#endif

#define CALLER 0x800c0000ull
#define TARGET (CALLER + 0x1000)

enum { WARM = 8, ROUNDS = 30, SMP_ROUNDS = 240 };
enum { CALLER_VALUE = 0x55, EC_INSN_ABORT = 0x21, TRANSLATION_FAULT_LEVEL_3 = 0x07, EC_BRANCH_TARGET = 0x0d };

// The callers and the page they run on into, for the pages guarded for branch targets; and the jump's target, which
// is guarded and starts with a landing pad for calls.
#define GUARD_CALLER (CALLER + 0x4000)
#define GUARD_RUN (CALLER + 0x5000)
#define GUARD_LANDING (CALLER + 0x6000)

enum { CALLER_CODE, TARGET_A, TARGET_B, GUARD_CALLER_CODE, GUARD_RUN_CODE, GUARD_LANDING_CODE, PHYSICAL_PAGES };
static uint32_t physical[PHYSICAL_PAGES][1024] __attribute__((aligned(4096)));

struct Tree {
    uint64_t level1[512] __attribute__((aligned(4096)));
    uint64_t level2[512] __attribute__((aligned(4096)));
    uint64_t level3[512] __attribute__((aligned(4096)));
};
static struct Tree tree;

enum { TABLE = 3, BLOCK = 1, PAGE = 3, ACCESSED = 1 << 10, NOT_GLOBAL = 1 << 11, INNER_SHAREABLE = 3 << 8 };
#define GUARDED (1ull << 50)

/// For each CPU, what its last synchronous exception found: ELR, ESR, FAR and x2.
uint64_t fault_state[8][8];
uint64_t fault_resume(void);

__asm__(".pushsection .text.run_on_remap, \"ax\"\n"
        ".balign 2048\n"
        "remap_vectors:\n"
        ".rept 2\n"
        ".balign 128\n"
        "    b remap_sync\n"
        ".rept 3\n"
        ".balign 128\n"
        "    b .\n"
        ".endr\n"
        ".endr\n"
        ".rept 8\n"
        ".balign 128\n"
        "    b .\n"
        ".endr\n"
        "remap_sync:\n"
        "    mrs x10, mpidr_el1\n"
        "    and x10, x10, #7\n"
        "    ldr x9, =fault_state\n"
        "    add x9, x9, x10, lsl #6\n"
        "    mrs x10, elr_el1\n"
        "    mrs x11, esr_el1\n"
        "    stp x10, x11, [x9]\n"
        "    mrs x10, far_el1\n"
        "    stp x10, x2, [x9, #16]\n"
        "    adr x10, fault_resume\n"
        "    msr elr_el1, x10\n"
        "    eret\n"
        ".global fault_resume\n"
        "fault_resume:\n"
        "    mov x0, #-1\n"
        "    ret\n"
        ".ltorg\n"
        ".popsection\n");

static void enable_mmu(void) {
    extern const uint32_t remap_vectors[];
    WRITE_SYSREG(vbar_el1, (uintptr_t)remap_vectors);
    WRITE_SYSREG(mair_el1, 0xff);
    WRITE_SYSREG(tcr_el1, 25 | 1 << 8 | 1 << 10 | 3 << 12 | 1 << 23 | 2ull << 32);
    WRITE_SYSREG(ttbr0_el1, (uintptr_t)tree.level1 | 1ull << 48);
    __asm__ volatile("isb; dsb sy; tlbi vmalle1; dsb sy; isb" ::: "memory");
    WRITE_SYSREG(sctlr_el1, READ_SYSREG(sctlr_el1) | 1 | 1 << 2 | 1 << 12);
    __asm__ volatile("isb" ::: "memory");
}

static void set_target(uint64_t entry, bool broadcast) {
    tree.level3[(TARGET >> 12) & 511] = entry;
    if (broadcast) {
        __asm__ volatile("dsb ishst; tlbi vae1is, %0; dsb ish; isb" ::"r"(1ull << 48 | TARGET >> 12) : "memory");
    } else {
        __asm__ volatile("dsb ishst; tlbi vae1, %0; dsb ish; isb" ::"r"(1ull << 48 | TARGET >> 12) : "memory");
    }
}

static uint64_t page_entry(unsigned page) {
    return (uintptr_t)physical[page] | ACCESSED | NOT_GLOBAL | INNER_SHAREABLE | PAGE;
}

/// Makes the target's code in `page` add `version` to what the caller wrote.
static void write_version(unsigned page, uint32_t version) {
    physical[page][0] = 0xd2800003 | version << 5;  // mov x3, #version
    __asm__ volatile("dsb ish; ic ialluis; dsb ish; isb" ::: "memory");
}

static uint64_t call(void) { return ((uint64_t(*)(void))(uintptr_t)CALLER)(); }

static unsigned cpu_number(void) { return READ_SYSREG(mpidr_el1) & 7; }

/// Whether the last call faulted as a call into the unmapped page must.
static bool took_target_abort(void) {
    const uint64_t* state = fault_state[cpu_number()];
    return state[0] == TARGET && state[1] >> 26 == EC_INSN_ABORT && (state[1] & 0x3f) == TRANSLATION_FAULT_LEVEL_3 &&
           state[2] == TARGET && state[3] == CALLER_VALUE;
}

/// The caller's code rewritten as it was, so that its block is translated again at the next call.
static void rewrite_caller(void) {
    physical[CALLER_CODE][0] = 0xd2800002 | CALLER_VALUE << 5;  // mov x2, #CALLER_VALUE
    __asm__ volatile("dsb ish; ic ialluis; dsb ish; isb" ::: "memory");
}

static void set_page(uint64_t va, uint64_t entry) {
    tree.level3[(va >> 12) & 511] = entry;
    __asm__ volatile("dsb ishst; tlbi vae1, %0; dsb ish; isb" ::"r"(1ull << 48 | va >> 12) : "memory");
}

static void write_guard_code(void) {
    uint32_t* caller = physical[GUARD_CALLER_CODE];
    caller[0] = 0xd503245f;                        // bti c
    caller[1] = 0xd2800002 | CALLER_VALUE << 5;    // mov x2, #CALLER_VALUE
    caller[2] = 0x14000000 | ((0x1000 - 8) >> 2);  // b the run's page
    uint32_t* run = physical[GUARD_RUN_CODE];
    run[0] = 0xd2800001 | (GUARD_LANDING & 0xffff) << 5;        // mov x1, #low half
    run[1] = 0xf2a00001 | (GUARD_LANDING >> 16 & 0xffff) << 5;  // movk x1, #high half, lsl #16
    run[2] = 0xd28000e3;                                        // mov x3, #7
    run[3] = 0xd61f0020;                                        // br x1
    uint32_t* landing = physical[GUARD_LANDING_CODE];
    landing[0] = 0xd503245f;  // bti c
    landing[1] = 0x8b030040;  // add x0, x2, x3
    landing[2] = 0xd65f03c0;  // ret
    __asm__ volatile("dsb ish; ic ialluis; dsb ish; isb" ::: "memory");
}

/// Each of the four ways of guarding the caller's page and the page it runs on into: the jump there sets BTYPE 3
/// where its page is guarded, which the landing pad for calls does not take, and 1 where it is not.
static void check_guarded_pages(void) {
    set_page(GUARD_LANDING, page_entry(GUARD_LANDING_CODE) | GUARDED);
    for (unsigned way = 0; way < 4; way++) {
        const bool caller_guarded = way & 1, run_guarded = way & 2;
        set_page(GUARD_CALLER, page_entry(GUARD_CALLER_CODE) | (caller_guarded ? GUARDED : 0));
        set_page(GUARD_RUN, page_entry(GUARD_RUN_CODE) | (run_guarded ? GUARDED : 0));
        // The code again, so that its blocks are translated for the pages as they are guarded now.
        write_guard_code();
        for (int i = 0; i < WARM; i++) {
            memset(fault_state[0], 0, sizeof(fault_state[0]));
            const uint64_t value = ((uint64_t(*)(void))(uintptr_t)GUARD_CALLER)();
            if (!run_guarded) {
                CHECK_EQ(value, CALLER_VALUE + 7);
                continue;
            }
            if (value != (uint64_t)-1) {
                print("a jump on a guarded page, from a caller's page %s, took no branch target exception\n",
                      caller_guarded ? "guarded too" : "not guarded");
                exit(1);
            }
            CHECK_EQ(fault_state[0][0], GUARD_LANDING);
            CHECK_EQ(fault_state[0][1], (uint64_t)EC_BRANCH_TARGET << 26 | 1u << 25 | 3);
        }
    }
}

// The rounds with two CPUs: 1, 4, 7... map the page elsewhere, with the round's version; 2, 5, 8... rewrite
// it where it lies; 3, 6, 9... unmap it.
static uint64_t round_result(uint32_t round) {
    return round % 3 == 0 && round != 0 ? (uint64_t)-1 : CALLER_VALUE + round;
}

static volatile uint32_t smp_round, smp_seen, smp_failures, smp_last;

void secondary_main(unsigned cpu) {
    if (cpu != 1) {
        return;
    }
    enable_mmu();
    for (;;) {
        const uint32_t before = __atomic_load_n(&smp_round, __ATOMIC_ACQUIRE);
        if (before > SMP_ROUNDS) {
            return;
        }
        __asm__ volatile("isb" ::: "memory");
        memset(fault_state[1], 0, sizeof(fault_state[1]));
        const uint64_t value = call();
        const uint32_t after = __atomic_load_n(&smp_round, __ATOMIC_ACQUIRE);
        if ((value != round_result(before) && value != round_result(before + 1)) ||
            (value == (uint64_t)-1 && !took_target_abort())) {
            smp_failures++;
            smp_last = before;
        }
        if (after == before) {
            __atomic_store_n(&smp_seen, before, __ATOMIC_RELEASE);
        }
        __asm__ volatile("yield");
    }
}

static void change_while_the_other_cpu_calls(void) {
    unsigned current = TARGET_A;
    write_version(current, 0);
    set_target(page_entry(current), true);
    CHECK(psci_cpu_on(1, _start) == 0);
    for (uint32_t round = 1; round <= SMP_ROUNDS; round++) {
        switch (round % 3) {
        case 1:
            current = current == TARGET_A ? TARGET_B : TARGET_A;
            write_version(current, round);
            set_target(page_entry(current), true);
            break;
        case 2: write_version(current, round); break;
        default: set_target(0, true); break;
        }
        __atomic_store_n(&smp_round, round, __ATOMIC_RELEASE);
        while (__atomic_load_n(&smp_seen, __ATOMIC_ACQUIRE) != round) {
            __asm__ volatile("yield");
        }
    }
    __atomic_store_n(&smp_round, SMP_ROUNDS + 1, __ATOMIC_RELEASE);
    if (smp_failures) {
        print("%d calls of the second CPU went wrong, the last in round %d\n", (int)smp_failures, (int)smp_last);
    }
    CHECK_EQ(smp_failures, 0);
}

int main(void) {
    uint32_t* code = physical[CALLER_CODE];
    code[0] = 0xd2800002 | CALLER_VALUE << 5;    // mov x2, #CALLER_VALUE
    code[1] = 0x14000000 | ((0x1000 - 4) >> 2);  // b target
    for (unsigned page = TARGET_A; page <= TARGET_B; page++) {
        physical[page][1] = 0x8b030040;  // add x0, x2, x3
        physical[page][2] = 0xd61f03c0;  // br x30
        write_version(page, page == TARGET_A ? 1 : 2);
    }
    tree.level1[1] = 0x40000000 | ACCESSED | INNER_SHAREABLE | BLOCK;
    tree.level1[2] = (uintptr_t)tree.level2 | TABLE;
    tree.level2[(CALLER >> 21) & 511] = (uintptr_t)tree.level3 | TABLE;
    tree.level3[(CALLER >> 12) & 511] = page_entry(CALLER_CODE);
    tree.level3[(TARGET >> 12) & 511] = page_entry(TARGET_A);
    __asm__ volatile("dsb ish" ::: "memory");
    enable_mmu();

    // The first call, with the page unmapped: the caller's block is translated then.
    set_target(0, false);
    memset(fault_state[0], 0, sizeof(fault_state[0]));
    CHECK_EQ(call(), -1);
    CHECK(took_target_abort());
    set_target(page_entry(TARGET_A), false);

    for (int round = 0; round < ROUNDS; round++) {
        const unsigned page = round % 2 ? TARGET_B : TARGET_A;
        for (int i = 0; i < WARM; i++) {
            CHECK_EQ(call(), CALLER_VALUE + 1 + round % 2);
        }
        // Flushed with its mapping unchanged: the calls go on as before.
        set_target(page_entry(page), false);
        for (int i = 0; i < WARM; i++) {
            CHECK_EQ(call(), CALLER_VALUE + 1 + round % 2);
        }
        // Unmapped: an abort at the target, with what the caller wrote; and so once the caller's block is made
        // again.
        set_target(0, round % 3 == 0);
        for (int i = 0; i < 4; i++) {
            if (i == 2) {
                rewrite_caller();
            }
            memset(fault_state[0], 0, sizeof(fault_state[0]));
            CHECK_EQ(call(), -1);
            CHECK(took_target_abort());
        }
        // Mapped again, to the other page.
        set_target(page_entry(round % 2 ? TARGET_A : TARGET_B), round % 3 == 1);
    }
    check_guarded_pages();
    if (CPUS > 1) {
        change_while_the_other_cpu_calls();
    }
    print("run on remap checks passed on %d CPUs\n", CPUS);
    return 0;
}
