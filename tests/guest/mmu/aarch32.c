// Page tables of an AArch32 CPU at PL1, in both formats: short descriptors (sections, small pages, domains) and
// long descriptors (LPAE: blocks, pages, the access flag). Each fault is caught by the data abort handler, which
// records DFSR and DFAR and steps over the access.

#include "guest.h"

enum { MB = 1 << 20, PAGE = 4096 };

// The targets, all in the first 16 MiB, which both formats also map one to one.
enum { SECTION_TARGET = 0x800000, PAGE_TARGET = 0x900000 };
// The virtual addresses under test.
enum { VA_SECTION = 0x40000000, VA_PAGES = 0x40100000, VA_DOMAIN = 0x40200000 };

static uint32_t short_l1[4096] __attribute__((aligned(16384)));
static uint32_t short_l2[256] __attribute__((aligned(1024)));
static uint64_t long_l1[4] __attribute__((aligned(32)));
static uint64_t long_l2[512] __attribute__((aligned(4096)));
static uint64_t long_l3[512] __attribute__((aligned(4096)));

volatile uint32_t abort_dfsr, abort_dfar, aborts;
static uint32_t abort_stack[256] __attribute__((aligned(8)));

// The vector table: only the data abort is expected; it goes to data_abort below.
__asm__(".section .text\n"
        ".balign 32\n"
        "vectors:\n"
        "  b .\n  b .\n  b .\n  b .\n"
        "  b data_abort\n"
        "  b .\n  b .\n  b .\n"
        "data_abort:\n"
        "  push {r0, r1}\n"
        "  mrc p15, 0, r0, c5, c0, 0\n"
        "  ldr r1, =abort_dfsr\n"
        "  str r0, [r1]\n"
        "  mrc p15, 0, r0, c6, c0, 0\n"
        "  ldr r1, =abort_dfar\n"
        "  str r0, [r1]\n"
        "  ldr r1, =aborts\n"
        "  ldr r0, [r1]\n"
        "  add r0, r0, #1\n"
        "  str r0, [r1]\n"
        "  pop {r0, r1}\n"
        "  subs pc, lr, #4\n");  // over the access that faulted
extern char vectors[];

static inline void isb(void) { __asm__ volatile("isb" ::: "memory"); }
static inline void dsb(void) { __asm__ volatile("dsb" ::: "memory"); }

static void tlb_flush(void) {
    dsb();
    __asm__ volatile("mcr p15, 0, %0, c8, c7, 0" ::"r"(0) : "memory");  // TLBIALL
    dsb();
    isb();
}

static void mmu(bool on) {
    uint32_t sctlr;
    __asm__ volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(sctlr));
    sctlr = on ? sctlr | 1 : sctlr & ~1u;
    __asm__ volatile("mcr p15, 0, %0, c1, c0, 0" ::"r"(sctlr) : "memory");
    isb();
}

static uint32_t read_at(uint32_t va) { return *(volatile uint32_t*)va; }
static void write_at(uint32_t va, uint32_t value) { *(volatile uint32_t*)va = value; }

/// An access that must fault at `va` with `dfsr` in the bits of DFSR that `mask` selects.
static void expect_fault(bool write, uint32_t va, uint32_t mask, uint32_t dfsr) {
    const uint32_t before = aborts;
    if (write) {
        write_at(va, 0xdead);
    } else {
        (void)read_at(va);
    }
    CHECK_EQ(aborts, before + 1);
    CHECK_EQ(abort_dfsr & mask, dfsr);
    CHECK_EQ(abort_dfar, va);
}

static void short_descriptors(void) {
    for (uint32_t i = 0; i < 16; i++) {
        short_l1[i] = i * MB | 3 << 10 | 0xc | 2;  // sections, AP full access, write-back, domain 0
    }
    short_l1[VA_SECTION / MB] = SECTION_TARGET | 3 << 10 | 0xc | 2;
    short_l1[VA_PAGES / MB] = (uint32_t)(uintptr_t)short_l2 | 1;             // a coarse table, domain 0
    short_l1[VA_DOMAIN / MB] = SECTION_TARGET | 3 << 10 | 1 << 5 | 0xc | 2;  // domain 1
    short_l2[0] = PAGE_TARGET | 3 << 4 | 0xc | 2;                            // small page, AP full access, write-back
    short_l2[1] = (PAGE_TARGET + PAGE) | 1 << 9 | 1 << 4 | 0xc | 2;          // APX: read-only at PL1
    short_l2[2] = 0;                                                         // invalid
    __asm__ volatile("mcr p15, 0, %0, c2, c0, 2" ::"r"(0));                  // TTBCR: short descriptors, TTBR0 only
    __asm__ volatile("mcr p15, 0, %0, c2, c0, 0" ::"r"(short_l1));           // TTBR0
    __asm__ volatile("mcr p15, 0, %0, c3, c0, 0" ::"r"(1));                  // DACR: domain 0 client, 1 no access
    tlb_flush();
    mmu(true);

    CHECK_EQ(read_at(VA_SECTION + 0x10), 0x5ec10010);
    write_at(VA_PAGES + 4, 0x9a9e0004);
    CHECK_EQ(read_at(VA_PAGES + PAGE + 8), 0x9a9e1008);
    // WnR, FS[4] and FS[3:0], and for the domain fault the domain too.
    enum { SHORT = 1 << 11 | 1 << 10 | 1 << 9 | 0xf };
    expect_fault(true, VA_PAGES + PAGE + 8, SHORT, 1 << 11 | 0xf);  // permission fault of a page
    expect_fault(false, VA_PAGES + 2 * PAGE, SHORT, 0x7);           // translation fault of a page
    expect_fault(false, VA_DOMAIN, SHORT | 0xf0, 1 << 4 | 0x9);     // domain fault of a section, domain 1
    expect_fault(false, 0x80000000, SHORT, 0x5);                    // translation fault of a section

    mmu(false);
    CHECK_EQ(read_at(PAGE_TARGET + 4), 0x9a9e0004);
    CHECK_EQ(read_at(PAGE_TARGET + PAGE + 8), 0x9a9e1008);
}

static void long_descriptors(void) {
    enum { VALID_TABLE = 3, BLOCK = 1, PAGE_DESC = 3, AF = 1 << 10, RO = 1 << 7 };
    long_l1[0] = 0 | AF | BLOCK;  // 1 GiB one to one
    long_l1[1] = (uintptr_t)long_l2 | VALID_TABLE;
    long_l2[0] = SECTION_TARGET | AF | BLOCK;  // 2 MiB at VA_SECTION
    long_l2[1] = (uintptr_t)long_l3 | VALID_TABLE;
    // Level 2 maps 2 MiB a descriptor, so the pages sit in the second 2 MiB of the range, from 0x40200000.
    long_l3[0] = PAGE_TARGET | AF | PAGE_DESC;
    long_l3[1] = (PAGE_TARGET + PAGE) | AF | RO | PAGE_DESC;
    long_l3[2] = 0;
    long_l3[3] = (PAGE_TARGET + 2 * PAGE) | PAGE_DESC;                   // the access flag clear
    __asm__ volatile("mcr p15, 0, %0, c10, c2, 0" ::"r"(0xff));          // MAIR0: attribute 0 normal memory
    __asm__ volatile("mcr p15, 0, %0, c2, c0, 2" ::"r"(1u << 31));       // TTBCR.EAE, T0SZ 0
    __asm__ volatile("mcrr p15, 0, %0, %1, c2" ::"r"(long_l1), "r"(0));  // TTBR0, 64 bits
    tlb_flush();
    mmu(true);

    enum { VA_LONG_PAGES = 0x40200000 };
    CHECK_EQ(read_at(VA_SECTION + 0x10), 0x5ec10010);
    write_at(VA_LONG_PAGES + 12, 0x1a9e000c);
    CHECK_EQ(read_at(VA_LONG_PAGES + PAGE + 8), 0x9a9e1008);
    // WnR, the LPAE bit and the status.
    enum { LONG = 1 << 11 | 1 << 9 | 0x3f };
    expect_fault(true, VA_LONG_PAGES + PAGE + 8, LONG, 1 << 11 | 1 << 9 | 0xf);  // permission fault, level 3
    expect_fault(false, VA_LONG_PAGES + 2 * PAGE, LONG, 1 << 9 | 0x7);           // translation fault, level 3
    expect_fault(false, VA_LONG_PAGES + 3 * PAGE, LONG, 1 << 9 | 0xb);           // access flag fault, level 3
    expect_fault(false, 0x80000000, LONG, 1 << 9 | 0x5);                         // translation fault, level 1

    mmu(false);
    CHECK_EQ(read_at(PAGE_TARGET + 12), 0x1a9e000c);
}

int main(void) {
    __asm__ volatile("mcr p15, 0, %0, c12, c0, 0" ::"r"(vectors));  // VBAR
    // The handler's stack, in abort mode.
    __asm__ volatile("cps #0x17\n\tmov sp, %0\n\tcps #0x13" ::"r"(&abort_stack[256]) : "memory");
    isb();
    write_at(SECTION_TARGET + 0x10, 0x5ec10010);
    write_at(PAGE_TARGET + PAGE + 8, 0x9a9e1008);
    short_descriptors();
    long_descriptors();
    print("aarch32 page tables checked\n");
    return 0;
}
