// Jumps into a page of a large block, whose block is mapped elsewhere once they have been chained and their target's
// page checked: a flush by address of another page of the block ends the block's translation, also after the TLB's
// slot of the target's page has gone to other pages meanwhile. A direct jump to another page (BL) and a call through
// a register (BLR) must then run the code that the block maps now.

#include "guest.h"

#define CALLER 0x800c0000ull
#define BLOCK 0x80200000ull
#define TARGET (BLOCK + 0x5000)
// The pages that take the target's slot: 64 MB of blocks that all map one block of RAM.
#define CROWD 0x88000000ull
#define CROWD_BLOCKS 32

enum { WARM = 8, ASID = 1 };

// Two blocks of RAM that the large block maps in turn, each with its own version of the target's code, and the block
// that the crowd of pages reads.
static const uint64_t versions[] = {0x43000000, 0x43200000};
#define CROWD_RAM 0x43400000ull

static uint32_t caller_code[1024] __attribute__((aligned(4096)));

struct Tree {
    uint64_t level1[512] __attribute__((aligned(4096)));
    uint64_t level2[512] __attribute__((aligned(4096)));
    uint64_t level3[512] __attribute__((aligned(4096)));  // the 2 MB that the caller lies in
};
static struct Tree tree;

enum { TABLE = 3, BLOCK_ENTRY = 1, PAGE = 3, ACCESSED = 1 << 10, NOT_GLOBAL = 1 << 11, INNER_SHAREABLE = 3 << 8 };
enum { READ_ONLY = 1 << 7 };

static void map_block(unsigned version) {
    tree.level2[(BLOCK >> 21) & 511] = versions[version] | ACCESSED | NOT_GLOBAL | INNER_SHAREABLE | BLOCK_ENTRY;
    __asm__ volatile("dsb ishst" ::: "memory");
}

static void enable_mmu(void) {
    WRITE_SYSREG(mair_el1, 0xff);  // attribute 0: normal memory
    // 39 bits from level 1, 4 KB pages, write-back inner shareable walks, TTBR1 off, 8-bit ASIDs, 40-bit physical.
    WRITE_SYSREG(tcr_el1, 25 | 1 << 8 | 1 << 10 | 3 << 12 | 1 << 23 | 2ull << 32);
    WRITE_SYSREG(ttbr0_el1, (uintptr_t)tree.level1 | (uint64_t)ASID << 48);
    __asm__ volatile("dsb sy; tlbi vmalle1; dsb sy; isb" ::: "memory");
    WRITE_SYSREG(sctlr_el1, READ_SYSREG(sctlr_el1) | 1 | 1 << 2 | 1 << 12);
    __asm__ volatile("isb" ::: "memory");
}

static void write_code(void) {
    caller_code[0] = 0xaa1e03e9;                                                         // mov x9, x30
    caller_code[1] = 0x94000000 | (uint32_t)(((TARGET - CALLER - 4) >> 2) & 0x3ffffff);  // bl target
    caller_code[2] = 0xd65f0120;                                                         // ret x9
    for (unsigned v = 0; v < COUNT_OF(versions); v++) {
        uint32_t* code = (uint32_t*)(uintptr_t)(versions[v] + (TARGET - BLOCK));
        code[0] = 0xd2800000 | (v + 1) << 5;  // mov x0, #version
        code[1] = 0xd65f03c0;                 // ret
    }
    __asm__ volatile("dsb ish; ic iallu; dsb ish; isb" ::: "memory");
}

static uint64_t call(uint64_t address) { return ((uint64_t(*)(void))(uintptr_t)address)(); }

// Through the caller's chained BL, and straight through a register, often enough for each to be chained and to take
// its chained jump on its mark.
static void check_calls(uint64_t version) {
    for (int i = 0; i < WARM; i++) {
        CHECK_EQ(call(CALLER), version);
        CHECK_EQ(call(TARGET), version);
    }
}

// A load from each page of the crowd: every slot of the TLB, whatever its size, and its victims, take other pages.
static void crowd_out(void) {
    uint64_t sum = 0;
    for (uint64_t page = 0; page < CROWD_BLOCKS * 512ull; page++) {
        sum += *(volatile uint64_t*)(uintptr_t)(CROWD + page * 4096);
    }
    CHECK_EQ(sum, 0);
}

// Each by the address of the block's first page, which is not the target's.
static void flush_by_address(void) { __asm__ volatile("tlbi vae1, %0" ::"r"((uint64_t)ASID << 48 | BLOCK >> 12)); }
static void flush_last_level(void) { __asm__ volatile("tlbi vale1, %0" ::"r"((uint64_t)ASID << 48 | BLOCK >> 12)); }
static void flush_all_spaces(void) { __asm__ volatile("tlbi vaae1is, %0" ::"r"(BLOCK >> 12)); }
static void (*const flushes[])(void) = {flush_by_address, flush_last_level, flush_all_spaces};

int main(void) {
    write_code();
    *(volatile uint64_t*)(uintptr_t)CROWD_RAM = 0;
    // RAM one to one as a global block; the caller through a level 3 table, the target's block and the crowd as blocks
    // of 2 MB.
    tree.level1[1] = 0x40000000 | ACCESSED | INNER_SHAREABLE | BLOCK_ENTRY;
    tree.level1[2] = (uintptr_t)tree.level2 | TABLE;
    tree.level2[(CALLER >> 21) & 511] = (uintptr_t)tree.level3 | TABLE;
    tree.level3[(CALLER >> 12) & 511] = (uintptr_t)caller_code | ACCESSED | NOT_GLOBAL | INNER_SHAREABLE | PAGE;
    for (unsigned b = 0; b < CROWD_BLOCKS; b++) {
        tree.level2[((CROWD >> 21) + b) & 511] =
            CROWD_RAM | ACCESSED | NOT_GLOBAL | INNER_SHAREABLE | READ_ONLY | BLOCK_ENTRY;
    }
    map_block(0);
    enable_mmu();
    check_calls(1);

    for (unsigned f = 0; f < COUNT_OF(flushes); f++) {
        // The block moves while the target's page is still in its slot, and then once it has left it. Each time from
        // the first version, which the BL stays chained to, with the jumps marked again after a flush of everything.
        for (int crowded = 0; crowded < 2; crowded++) {
            map_block(0);
            __asm__ volatile("tlbi vmalle1; dsb ish; isb" ::: "memory");
            check_calls(1);
            if (crowded) {
                crowd_out();
            }
            map_block(1);
            flushes[f]();
            __asm__ volatile("dsb ish; isb" ::: "memory");
            check_calls(2);
        }
    }
    print("large page remap checks passed\n");
    return 0;
}
