// Direct jumps to another page (BL, B, CBZ, TBZ and B.cond) whose target page is mapped elsewhere once they have
// been chained: after each kind of TLB flush that reaches the page, every jump must run the code that the page maps
// now. Two address spaces whose target page maps differently, switched without a flush, each run their own, also
// after one of them was flushed while the other ran, and so do the jumps of one page of code mapped at two
// addresses, whose targets map differently. With two CPUs, the second
// one keeps calling through the link while the first one maps the target elsewhere and flushes it by broadcast.
// Built with TARGET_JUMPS, the target's versions return by a jump to a register, so that the blocks of the B and the
// BL run on into the target's page: each must test where that page maps at the branch, and see its code rewritten.

#include "guest.h"

#ifndef CPUS
#define CPUS 1
#endif

#define CALLER 0x800c0000ull
#define TARGET (CALLER + 0x1000)
#define ALIAS_CALLER 0x800d0000ull
#define ALIAS_TARGET (ALIAS_CALLER + 0x1000)

enum { WARM = 8, SMP_ROUNDS = 200 };

#ifdef TARGET_JUMPS
#define TARGET_RETURN 0xd61f03c0u  // br x30
#else
#define TARGET_RETURN 0xd65f03c0u  // ret
#endif

// The caller's code, and the target's versions: version v returns v.
enum { CALLER_CODE, CODE_1, CODE_2, CODE_3, CODE_4, PHYSICAL_PAGES };
static uint32_t physical[PHYSICAL_PAGES][1024] __attribute__((aligned(4096)));

// The caller's ways to the target page, each at its own offset in the page.
enum { VIA_BL = 0x000, VIA_B = 0x100, VIA_CBZ = 0x200, VIA_TBZ = 0x300, VIA_BCOND = 0x400, VIA_B_FAR = 0x500 };
static const unsigned ways[] = {VIA_BL, VIA_B, VIA_CBZ, VIA_TBZ, VIA_BCOND, VIA_B_FAR};
// Where VIA_B_FAR leads in the target's page: past the bytes of the caller's page that its block covers.
enum { FAR_CODE = 0x800 };

struct Tree {
    uint64_t level1[512] __attribute__((aligned(4096)));
    uint64_t level2[512] __attribute__((aligned(4096)));
    uint64_t level3[512] __attribute__((aligned(4096)));  // the 2 MB that the pages lie in
};
static struct Tree trees[2];

enum { TABLE = 3, BLOCK = 1, PAGE = 3, ACCESSED = 1 << 10, NOT_GLOBAL = 1 << 11, INNER_SHAREABLE = 3 << 8 };

static uint64_t page_entry(unsigned page) {
    return (uintptr_t)physical[page] | ACCESSED | NOT_GLOBAL | INNER_SHAREABLE | PAGE;
}

static void map(struct Tree* tree, uint64_t va, unsigned page) {
    tree->level3[(va >> 12) & 511] = page_entry(page);
    __asm__ volatile("dsb ishst" ::: "memory");
}

static void set_space(unsigned tree, uint64_t asid) {
    WRITE_SYSREG(ttbr0_el1, (uintptr_t)trees[tree].level1 | asid << 48);
    __asm__ volatile("isb" ::: "memory");
}

static void enable_mmu(void) {
    WRITE_SYSREG(mair_el1, 0xff);  // attribute 0: normal memory
    // 39 bits from level 1, 4 KB pages, write-back inner shareable walks, TTBR1 off, 8-bit ASIDs, 40-bit physical.
    WRITE_SYSREG(tcr_el1, 25 | 1 << 8 | 1 << 10 | 3 << 12 | 1 << 23 | 2ull << 32);
    set_space(0, 1);
    __asm__ volatile("dsb sy; tlbi vmalle1; dsb sy; isb" ::: "memory");
    WRITE_SYSREG(sctlr_el1, READ_SYSREG(sctlr_el1) | 1 | 1 << 2 | 1 << 12);
    __asm__ volatile("isb" ::: "memory");
}

static uint32_t branch_offset(unsigned from, unsigned bits) { return ((0x1000 - from) >> 2) & ((1u << bits) - 1); }

static void write_version(unsigned page, unsigned version) {
    physical[page][0] = physical[page][FAR_CODE / 4] = 0xd2800000 | version << 5;  // mov x0, #version
}

static void write_code(void) {
    uint32_t* code = physical[CALLER_CODE];
    code[VIA_BL / 4] = 0xaa1e03e9;                                                 // mov x9, x30
    code[VIA_BL / 4 + 1] = 0x94000000 | branch_offset(VIA_BL + 4, 26);             // bl target
    code[VIA_BL / 4 + 2] = 0xd65f0120;                                             // ret x9
    code[VIA_B / 4] = 0x14000000 | branch_offset(VIA_B, 26);                       // b target
    code[VIA_B_FAR / 4] = 0x14000000 | branch_offset(VIA_B_FAR - FAR_CODE, 26);    // b target + FAR_CODE
    code[VIA_CBZ / 4] = 0xb4000000 | branch_offset(VIA_CBZ, 19) << 5 | 31;         // cbz xzr, target
    code[VIA_TBZ / 4] = 0x36000000 | branch_offset(VIA_TBZ, 14) << 5 | 31;         // tbz xzr, #0, target
    code[VIA_BCOND / 4] = 0xeb1f03ff;                                              // cmp xzr, xzr
    code[VIA_BCOND / 4 + 1] = 0x54000000 | branch_offset(VIA_BCOND + 4, 19) << 5;  // b.eq target
    for (unsigned way = VIA_CBZ; way <= VIA_BCOND; way += 0x100) {
        const unsigned after = way == VIA_BCOND ? 2 : 1;
        code[way / 4 + after] = 0xd2800c60;      // mov x0, #99
        code[way / 4 + after + 1] = 0xd65f03c0;  // ret
    }
    for (unsigned version = 1; version <= 4; version++) {
        write_version(CODE_1 + version - 1, version);
        physical[CODE_1 + version - 1][1] = physical[CODE_1 + version - 1][FAR_CODE / 4 + 1] = TARGET_RETURN;
    }
    __asm__ volatile("dsb ish; ic iallu; dsb ish; isb" ::: "memory");
}

static uint64_t call(uint64_t caller, unsigned way) { return ((uint64_t(*)(void))(uintptr_t)(caller + way))(); }

// Every way, often enough for its jump to be chained and to take the chained jump.
static void check_ways(uint64_t caller, uint64_t version) {
    for (int i = 0; i < WARM; i++) {
        for (unsigned w = 0; w < COUNT_OF(ways); w++) {
            CHECK_EQ(call(caller, ways[w]), version);
        }
    }
}

static void flush_by_address(void) { __asm__ volatile("tlbi vae1, %0" ::"r"(1ull << 48 | TARGET >> 12)); }
static void flush_last_level_broadcast(void) { __asm__ volatile("tlbi vale1is, %0" ::"r"(1ull << 48 | TARGET >> 12)); }
static void flush_by_address_all_spaces(void) { __asm__ volatile("tlbi vaae1, %0" ::"r"(TARGET >> 12)); }
static void flush_space(void) { __asm__ volatile("tlbi aside1, %0" ::"r"(1ull << 48)); }
static void flush_all(void) { __asm__ volatile("tlbi vmalle1" ::: "memory"); }
static void flush_all_broadcast(void) { __asm__ volatile("tlbi vmalle1is" ::: "memory"); }
static void (*const flushes[])(void) = {
    flush_by_address, flush_last_level_broadcast, flush_by_address_all_spaces, flush_space,
    flush_all,        flush_all_broadcast};

static volatile uint32_t smp_version, smp_seen, smp_failures;

// The target's version in a round of the two CPUs' part: three in turn, so that the round before is told apart
// from the round after.
static uint64_t round_version(uint32_t round) { return 1 + round % 3; }

void secondary_main(unsigned cpu) {
    if (cpu != 1) {
        return;
    }
    enable_mmu();
    for (;;) {
        const uint32_t before = __atomic_load_n(&smp_version, __ATOMIC_ACQUIRE);
        if (before > SMP_ROUNDS) {
            return;
        }
        __asm__ volatile("isb" ::: "memory");
        const uint64_t value = call(CALLER, VIA_BL);
        const uint32_t after = __atomic_load_n(&smp_version, __ATOMIC_ACQUIRE);
        // The first CPU maps the next round's page only once this one has called in this round, and may do so at any
        // time after that: the call may find that page already, but never the round's before.
        if (value != round_version(before) && value != round_version(before + 1)) {
            smp_failures++;
        }
        if (after == before) {
            __atomic_store_n(&smp_seen, before, __ATOMIC_RELEASE);
        }
        // Where one thread runs both CPUs, the other takes its turn now rather than when this one's time is up: the
        // rounds then take no time on the host's clock.
        __asm__ volatile("yield");
    }
}

static void remap_while_the_other_cpu_calls(void) {
    CHECK(psci_cpu_on(1, _start) == 0);
    for (uint32_t round = 0; round <= SMP_ROUNDS; round++) {
        map(&trees[0], TARGET, CODE_1 + round_version(round) - 1);
        __asm__ volatile("tlbi vae1is, %0; dsb ish" ::"r"(1ull << 48 | TARGET >> 12) : "memory");
        __atomic_store_n(&smp_version, round, __ATOMIC_RELEASE);
        while (__atomic_load_n(&smp_seen, __ATOMIC_ACQUIRE) != round) {
            __asm__ volatile("yield");
        }
    }
    __atomic_store_n(&smp_version, SMP_ROUNDS + 1, __ATOMIC_RELEASE);
    CHECK_EQ(smp_failures, 0);
}

int main(void) {
    write_code();
    // RAM one to one as a global block; the pages through a level 3 table. The second tree maps the target to the
    // third version.
    for (unsigned t = 0; t < 2; t++) {
        struct Tree* tree = &trees[t];
        tree->level1[1] = 0x40000000 | ACCESSED | INNER_SHAREABLE | BLOCK;
        tree->level1[2] = (uintptr_t)tree->level2 | TABLE;
        tree->level2[(CALLER >> 21) & 511] = (uintptr_t)tree->level3 | TABLE;
        map(tree, CALLER, CALLER_CODE);
        map(tree, TARGET, t == 0 ? CODE_1 : CODE_3);
        map(tree, ALIAS_CALLER, CALLER_CODE);
        map(tree, ALIAS_TARGET, CODE_4);
    }
    enable_mmu();
    check_ways(CALLER, 1);

    // The target's code rewritten where it lies, the mapping unchanged: every way runs the new code.
    // The far code alone first: the block that ran on into it covers it, though its own page's bytes end below.
    physical[CODE_1][FAR_CODE / 4] = 0xd2800000 | 6 << 5;  // mov x0, #6
    __asm__ volatile("dsb ish; ic iallu; dsb ish; isb" ::: "memory");
    for (int i = 0; i < WARM; i++) {
        CHECK_EQ(call(CALLER, VIA_B_FAR), 6);
        CHECK_EQ(call(CALLER, VIA_B), 1);
    }
    write_version(CODE_1, 5);
    __asm__ volatile("dsb ish; ic iallu; dsb ish; isb" ::: "memory");
    check_ways(CALLER, 5);
    write_version(CODE_1, 1);
    __asm__ volatile("dsb ish; ic iallu; dsb ish; isb" ::: "memory");
    check_ways(CALLER, 1);

    // Each flush that reaches the page, after the page has moved.
    uint64_t version = 1;
    for (unsigned f = 0; f < COUNT_OF(flushes); f++) {
        version = 3 - version;
        map(&trees[0], TARGET, CODE_1 + version - 1);
        flushes[f]();
        __asm__ volatile("dsb ish; isb" ::: "memory");
        check_ways(CALLER, version);
    }
    map(&trees[0], TARGET, CODE_1);
    flush_all();
    __asm__ volatile("dsb ish; isb" ::: "memory");

    // Two spaces in turn, with no flush between; then one page of code at two addresses.
    for (int round = 0; round < 6; round++) {
        set_space(round % 2, 1 + round % 2);
        check_ways(CALLER, round % 2 ? 3 : 1);
    }
    // The other space's page moves, flushed from this space by its ASID and then by address with its ASID: that
    // space finds the new page when it comes back.
    set_space(0, 1);
    map(&trees[1], TARGET, CODE_2);
    __asm__ volatile("tlbi aside1, %0; dsb ish; isb" ::"r"(2ull << 48) : "memory");
    set_space(1, 2);
    check_ways(CALLER, 2);
    set_space(0, 1);
    check_ways(CALLER, 1);
    map(&trees[1], TARGET, CODE_3);
    __asm__ volatile("tlbi vae1, %0; dsb ish; isb" ::"r"(2ull << 48 | TARGET >> 12) : "memory");
    set_space(1, 2);
    check_ways(CALLER, 3);
    set_space(0, 1);
    for (int round = 0; round < 6; round++) {
        check_ways(round % 2 ? ALIAS_CALLER : CALLER, round % 2 ? 4 : 1);
    }

    if (CPUS > 1) {
        remap_while_the_other_cpu_calls();
    }
    print("remapped direct target checks passed on %d CPUs\n", CPUS);
    return 0;
}
