// A flush of one page by address reaches the entries of every address space, those of the spaces set aside as well
// as the current one's. Twelve ASIDs in turn read a data page, read a page that takes the data page's slot in a
// table of up to 256 slots (which leaves the data page among the victims) and call a code page. Then the tables move
// the data and code pages and TLBI VAE1 with the first ASID invalidates them: every ASID must reach the new pages.
// They move back, invalidated by TLBI VALE1IS with the current ASID, and every ASID must reach the old ones again.

#include "guest.h"

enum { SPACES = 12 };

#define DATA_PAGE 0x80080000ull
#define OTHER_PAGE (DATA_PAGE + (256ull << 12))  // a megabyte on: the same slot, another page number
#define CODE_PAGE 0x800c0000ull

enum { DATA_OLD, DATA_NEW, OTHER, CODE_OLD, CODE_NEW, PHYSICAL_PAGES };
static uint32_t physical[PHYSICAL_PAGES][1024] __attribute__((aligned(4096)));

static uint64_t level1[512] __attribute__((aligned(4096)));
static uint64_t level2[512] __attribute__((aligned(4096)));
static uint64_t level3[512] __attribute__((aligned(4096)));  // the 2 MB that the three pages lie in

enum { TABLE = 3, BLOCK = 1, PAGE = 3, ACCESSED = 1 << 10, NOT_GLOBAL = 1 << 11, INNER_SHAREABLE = 3 << 8 };

static uint64_t page_entry(unsigned page) {
    return (uintptr_t)physical[page] | ACCESSED | NOT_GLOBAL | INNER_SHAREABLE | PAGE;
}

static uint64_t* entry_of(uint64_t va) { return &level3[(va >> 12) & 511]; }

static void set_space(uint64_t asid) {
    WRITE_SYSREG(ttbr0_el1, (uintptr_t)level1 | asid << 48);
    __asm__ volatile("isb" ::: "memory");
}

// Every space reads the data page and the page in its slot, and calls the code page, which gives its number.
static void check_spaces(uint64_t data, uint64_t code) {
    for (uint64_t asid = 1; asid <= SPACES; asid++) {
        set_space(asid);
        CHECK_EQ(*(volatile uint32_t*)DATA_PAGE, data);
        CHECK_EQ(*(volatile uint32_t*)OTHER_PAGE, 0x5a);
        CHECK_EQ(((uint64_t(*)(void))CODE_PAGE)(), code);
    }
}

static void move(unsigned data, unsigned code) {
    *entry_of(DATA_PAGE) = page_entry(data);
    *entry_of(CODE_PAGE) = page_entry(code);
    __asm__ volatile("dsb ishst" ::: "memory");
}

int main(void) {
    physical[DATA_OLD][0] = 10;
    physical[DATA_NEW][0] = 11;
    physical[OTHER][0] = 0x5a;
    physical[CODE_OLD][0] = 0xd2800020;  // mov x0, #1
    physical[CODE_OLD][1] = 0xd65f03c0;  // ret
    physical[CODE_NEW][0] = 0xd2800040;  // mov x0, #2
    physical[CODE_NEW][1] = 0xd65f03c0;  // ret
    __asm__ volatile("dsb ish; ic iallu; dsb ish; isb" ::: "memory");

    // RAM one to one as a global block; the three pages through a level 3 table.
    level1[1] = 0x40000000 | ACCESSED | INNER_SHAREABLE | BLOCK;
    level1[2] = (uintptr_t)level2 | TABLE;
    level2[(DATA_PAGE >> 21) & 511] = (uintptr_t)level3 | TABLE;
    *entry_of(OTHER_PAGE) = page_entry(OTHER);
    move(DATA_OLD, CODE_OLD);
    WRITE_SYSREG(mair_el1, 0xff);  // attribute 0: normal memory
    // 39 bits from level 1, 4 KB pages, write-back inner shareable walks, TTBR1 off, 8-bit ASIDs, 40-bit physical.
    WRITE_SYSREG(tcr_el1, 25 | 1 << 8 | 1 << 10 | 3 << 12 | 1 << 23 | 2ull << 32);
    set_space(1);
    __asm__ volatile("dsb sy; tlbi vmalle1; dsb sy; isb" ::: "memory");
    WRITE_SYSREG(sctlr_el1, READ_SYSREG(sctlr_el1) | 1 | 1 << 2 | 1 << 12);
    __asm__ volatile("isb" ::: "memory");

    // Each space makes its entries, and keeps them while the others run.
    check_spaces(10, 1);
    check_spaces(10, 1);

    move(DATA_NEW, CODE_NEW);
    __asm__ volatile("tlbi vae1, %0" ::"r"(1ull << 48 | DATA_PAGE >> 12) : "memory");
    __asm__ volatile("tlbi vae1, %0" ::"r"(1ull << 48 | CODE_PAGE >> 12) : "memory");
    __asm__ volatile("dsb ish; isb" ::: "memory");
    check_spaces(11, 2);

    move(DATA_OLD, CODE_OLD);
    __asm__ volatile("tlbi vale1is, %0" ::"r"((uint64_t)SPACES << 48 | DATA_PAGE >> 12) : "memory");
    __asm__ volatile("tlbi vale1is, %0" ::"r"((uint64_t)SPACES << 48 | CODE_PAGE >> 12) : "memory");
    __asm__ volatile("dsb ish; isb" ::: "memory");
    check_spaces(10, 1);

    print("space page flush checks passed\n");
    return 0;
}
