// Unprivileged loads and stores (LDTR, STTR) look their pages up in EL0's tables, which a change of ASID swaps for
// the tables of the space it comes to, in the middle of translated code. Four spaces map one address to a page of
// their own, and the page after it to another; each round visits the spaces in turn and reads, writes and reads
// across the edge of the two pages through its mapping. A flush of one space's entries by ASID between two of its
// accesses leaves the others' in place.

#include "guest.h"

enum { SPACES = 4, ROUNDS = 200 };

#define DATA_PAGE 0x80080000ull

static uint64_t physical[SPACES][2][512] __attribute__((aligned(4096)));

static uint64_t level1[SPACES][512] __attribute__((aligned(4096)));
static uint64_t level2[SPACES][512] __attribute__((aligned(4096)));
static uint64_t level3[SPACES][512] __attribute__((aligned(4096)));

enum {
    TABLE = 3,
    BLOCK = 1,
    PAGE = 3,
    EL0_ACCESS = 1 << 6,
    ACCESSED = 1 << 10,
    NOT_GLOBAL = 1 << 11,
    INNER_SHAREABLE = 3 << 8,
};

static void set_space(unsigned space) {
    WRITE_SYSREG(ttbr0_el1, (uintptr_t)level1[space] | (uint64_t)(space + 1) << 48);
    __asm__ volatile("isb" ::: "memory");
}

static uint64_t load_unprivileged(uint64_t va) {
    uint64_t value;
    __asm__ volatile("ldtr %0, [%1]" : "=r"(value) : "r"(va) : "memory");
    return value;
}

static void store_unprivileged(uint64_t va, uint64_t value) {
    __asm__ volatile("sttr %0, [%1]" ::"r"(value), "r"(va) : "memory");
}

int main(void) {
    for (unsigned space = 0; space < SPACES; space++) {
        // RAM one to one as a global block, privileged only; the two pages through a level 3 table of the space.
        level1[space][1] = 0x40000000 | ACCESSED | INNER_SHAREABLE | BLOCK;
        level1[space][2] = (uintptr_t)level2[space] | TABLE;
        level2[space][(DATA_PAGE >> 21) & 511] = (uintptr_t)level3[space] | TABLE;
        for (unsigned page = 0; page < 2; page++) {
            level3[space][((DATA_PAGE >> 12) + page) & 511] =
                (uintptr_t)physical[space][page] | ACCESSED | NOT_GLOBAL | INNER_SHAREABLE | EL0_ACCESS | PAGE;
            physical[space][page][1] = space * 16 + page;
        }
    }
    WRITE_SYSREG(mair_el1, 0xff);  // attribute 0: normal memory
    // 39 bits from level 1, 4 KB pages, write-back inner shareable walks, TTBR1 off, 8-bit ASIDs, 40-bit physical.
    WRITE_SYSREG(tcr_el1, 25 | 1 << 8 | 1 << 10 | 3 << 12 | 1 << 23 | 2ull << 32);
    set_space(0);
    __asm__ volatile("dsb sy; tlbi vmalle1; dsb sy; isb" ::: "memory");
    WRITE_SYSREG(sctlr_el1, READ_SYSREG(sctlr_el1) | 1 | 1 << 2 | 1 << 12);
    __asm__ volatile("isb" ::: "memory");

    const uint64_t edge = DATA_PAGE + 4096 - 4;
    for (unsigned round = 0; round < ROUNDS; round++) {
        for (unsigned space = 0; space < SPACES; space++) {
            set_space(space);
            CHECK_EQ(load_unprivileged(DATA_PAGE + 8), space * 16);
            store_unprivileged(DATA_PAGE + 16, round << 8 | space);
            // Half of it in each page, the second half of this space's.
            store_unprivileged(edge, (uint64_t)(round << 8 | space) << 32 | 0x1234);
            if (round % 16 == space) {
                __asm__ volatile("dsb ish; tlbi aside1, %0; dsb ish; isb" ::"r"((uint64_t)(space + 1) << 48)
                                 : "memory");
            }
            CHECK_EQ(load_unprivileged(DATA_PAGE + 4096 + 8), space * 16 + 1);
            CHECK_EQ(load_unprivileged(edge), (uint64_t)(round << 8 | space) << 32 | 0x1234);
            CHECK_EQ(load_unprivileged(DATA_PAGE + 16), round << 8 | space);
        }
    }
    for (unsigned space = 0; space < SPACES; space++) {
        CHECK_EQ(physical[space][0][2], (ROUNDS - 1) << 8 | space);
        CHECK_EQ(physical[space][0][511] >> 32, 0x1234);
        CHECK_EQ(physical[space][1][0] & 0xffffffff, (ROUNDS - 1) << 8 | space);
    }
    print("thread tables checks passed\n");
    return 0;
}
