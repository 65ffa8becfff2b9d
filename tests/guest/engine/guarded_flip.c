// A page whose guarded bit (for branch targets) alone changes in its page table entry, with a flush of the page by
// address and no write of its code, is checked as the entry says from then on, however its code was entered before:
// a call through a register to a page whose first instruction is no landing pad takes a branch target exception
// while the page is guarded, and runs while it is not; a jump to a register on a page that a caller's B leads to,
// into a landing pad for calls, sets BTYPE as its own page now says, where the caller's block ran on into that page
// and where it ended at the B.

#include "guest.h"

#define TARGET 0x800c0000ull
#define CALLER (TARGET + 0x1000)
#define RUN (TARGET + 0x2000)
#define LANDING (TARGET + 0x3000)

enum { WARM = 8, TARGET_VALUE = 42, CALLER_VALUE = 0x55, EC_BRANCH_TARGET = 0x0d };

enum { TARGET_CODE, CALLER_CODE, RUN_CODE, LANDING_CODE, PHYSICAL_PAGES };
static uint32_t physical[PHYSICAL_PAGES][1024] __attribute__((aligned(4096)));

struct Tree {
    uint64_t level1[512] __attribute__((aligned(4096)));
    uint64_t level2[512] __attribute__((aligned(4096)));
    uint64_t level3[512] __attribute__((aligned(4096)));
};
static struct Tree tree;

enum { TABLE = 3, BLOCK = 1, PAGE = 3, ACCESSED = 1 << 10, NOT_GLOBAL = 1 << 11, INNER_SHAREABLE = 3 << 8 };
#define GUARDED (1ull << 50)

/// What the last synchronous exception found: ELR and ESR.
uint64_t fault_state[2];
uint64_t fault_resume(void);

__asm__(".pushsection .text.guarded_flip, \"ax\"\n"
        ".balign 2048\n"
        "flip_vectors:\n"
        ".rept 2\n"
        ".balign 128\n"
        "    b flip_sync\n"
        ".rept 3\n"
        ".balign 128\n"
        "    b .\n"
        ".endr\n"
        ".endr\n"
        ".rept 8\n"
        ".balign 128\n"
        "    b .\n"
        ".endr\n"
        "flip_sync:\n"
        "    ldr x9, =fault_state\n"
        "    mrs x10, elr_el1\n"
        "    mrs x11, esr_el1\n"
        "    stp x10, x11, [x9]\n"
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
    extern const uint32_t flip_vectors[];
    WRITE_SYSREG(vbar_el1, (uintptr_t)flip_vectors);
    WRITE_SYSREG(mair_el1, 0xff);
    WRITE_SYSREG(tcr_el1, 25 | 1 << 8 | 1 << 10 | 3 << 12 | 1 << 23 | 2ull << 32);
    WRITE_SYSREG(ttbr0_el1, (uintptr_t)tree.level1 | 1ull << 48);
    __asm__ volatile("isb; dsb sy; tlbi vmalle1; dsb sy; isb" ::: "memory");
    WRITE_SYSREG(sctlr_el1, READ_SYSREG(sctlr_el1) | 1 | 1 << 2 | 1 << 12);
    __asm__ volatile("isb" ::: "memory");
}

static uint64_t page_entry(unsigned page) {
    return (uintptr_t)physical[page] | ACCESSED | NOT_GLOBAL | INNER_SHAREABLE | PAGE;
}

/// Maps `va` to `page`, guarded or not, and flushes the page by address: its code stays as it is.
static void map(uint64_t va, unsigned page, bool guarded) {
    tree.level3[(va >> 12) & 511] = page_entry(page) | (guarded ? GUARDED : 0);
    __asm__ volatile("dsb ishst; tlbi vae1, %0; dsb ish; isb" ::"r"(1ull << 48 | va >> 12) : "memory");
}

static uint64_t call(uint64_t va) {
    fault_state[0] = fault_state[1] = 0;
    return ((uint64_t(*)(void))(uintptr_t)va)();
}

/// Whether the last call took a branch target exception at `va` with `btype`.
static bool took_branch_target(uint64_t va, unsigned btype) {
    return fault_state[0] == va && fault_state[1] == ((uint64_t)EC_BRANCH_TARGET << 26 | 1u << 25 | btype);
}

/// The target's first page: called through a register, which sets BTYPE 2, at an instruction that is no landing pad.
static void check_first_page(void) {
    static const bool guarded[] = {false, true, false, true, false};
    for (unsigned state = 0; state < sizeof guarded / sizeof guarded[0]; state++) {
        map(TARGET, TARGET_CODE, guarded[state]);
        for (int i = 0; i < WARM; i++) {
            const uint64_t value = call(TARGET);
            if (guarded[state] ? value != (uint64_t)-1 || !took_branch_target(TARGET, 2) : value != TARGET_VALUE) {
                print("a call to a page that is %s now, after %d calls of state %u, returned %lx, ESR %lx\n",
                      guarded[state] ? "guarded" : "not guarded", i, state, (unsigned long)value,
                      (unsigned long)fault_state[1]);
                exit(1);
            }
        }
    }
}

/// The caller's page and the page that it runs on into, each guarded or not, one of them changed at a time. The jump
/// there sets BTYPE 3 where its page is guarded, which the landing pad for calls does not take, and 1 where it is
/// not. A caller and a page of the same bit run on; others end the caller's block at the B.
static void check_run_on_page(void) {
    static const struct {
        bool caller, run;
    } states[] = {{false, false}, {false, true}, {false, false}, {true, false}, {true, true}, {true, false}};
    map(LANDING, LANDING_CODE, true);
    for (unsigned state = 0; state < sizeof states / sizeof states[0]; state++) {
        map(CALLER, CALLER_CODE, states[state].caller);
        map(RUN, RUN_CODE, states[state].run);
        for (int i = 0; i < WARM; i++) {
            const uint64_t value = call(CALLER);
            if (states[state].run ? value != (uint64_t)-1 || !took_branch_target(LANDING, 3)
                                  : value != CALLER_VALUE + 7) {
                print("a jump on a page that is %s now, from a caller's page that is %s, after %d calls of state %u, "
                      "returned %lx, ESR %lx\n",
                      states[state].run ? "guarded" : "not guarded", states[state].caller ? "guarded" : "not", i, state,
                      (unsigned long)value, (unsigned long)fault_state[1]);
                exit(1);
            }
        }
    }
}

int main(void) {
    uint32_t* target = physical[TARGET_CODE];
    target[0] = 0xd2800000 | TARGET_VALUE << 5;  // mov x0, #TARGET_VALUE
    target[1] = 0xd65f03c0;                      // ret
    uint32_t* caller = physical[CALLER_CODE];
    caller[0] = 0xd503245f;                        // bti c
    caller[1] = 0xd2800002 | CALLER_VALUE << 5;    // mov x2, #CALLER_VALUE
    caller[2] = 0x14000000 | ((0x1000 - 8) >> 2);  // b the run's page
    uint32_t* run = physical[RUN_CODE];
    run[0] = 0xd2800001 | (LANDING & 0xffff) << 5;        // mov x1, #low half
    run[1] = 0xf2a00001 | (LANDING >> 16 & 0xffff) << 5;  // movk x1, #high half, lsl #16
    run[2] = 0xd28000e3;                                  // mov x3, #7
    run[3] = 0xd61f0020;                                  // br x1
    uint32_t* landing = physical[LANDING_CODE];
    landing[0] = 0xd503245f;  // bti c
    landing[1] = 0x8b030040;  // add x0, x2, x3
    landing[2] = 0xd65f03c0;  // ret
    __asm__ volatile("dsb ish; ic iallu; dsb ish; isb" ::: "memory");

    tree.level1[1] = 0x40000000 | ACCESSED | INNER_SHAREABLE | BLOCK;
    tree.level1[2] = (uintptr_t)tree.level2 | TABLE;
    tree.level2[(TARGET >> 21) & 511] = (uintptr_t)tree.level3 | TABLE;
    __asm__ volatile("dsb ish" ::: "memory");
    enable_mmu();

    check_first_page();
    check_run_on_page();
    print("guarded flip checks passed\n");
    return 0;
}
