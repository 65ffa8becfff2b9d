// The fault status and address registers of AArch32 aborts at PL1, in both formats of the translation tables:
// short descriptors (DFSR and IFSR with FS[4] in bit 10, the domain in bits 7:4 and WnR in bit 11) and long
// descriptors (LPAE in bit 9, the status with its level in bits 5:0). Each kind of fault comes from a load, a store
// or an instruction fetch: alignment, translation, access flag, permission and execute-never, domain, an external
// abort and an external abort on the table walk. The handlers record the status and address registers; a data
// abort goes on after the access, a prefetch abort after the call that fetched.

#include "guest.h"

enum { MB = 1 << 20, BLOCK = 2 * MB, PAGE = 4096 };

/// The addresses under test, one 2 MiB block apart, above everything that the tables map one to one.
#define VA_BASE 0x80000000u
#define VA_RW VA_BASE
#define VA_PAGES (VA_BASE + 1 * BLOCK)
#define VA_RO (VA_BASE + 2 * BLOCK)
#define VA_NO_ACCESS_FLAG (VA_BASE + 3 * BLOCK)
#define VA_INVALID (VA_BASE + 4 * BLOCK)
#define VA_EXECUTE_NEVER (VA_BASE + 5 * BLOCK)
#define VA_NO_MEMORY (VA_BASE + 6 * BLOCK)
#define VA_TABLE_NO_MEMORY (VA_BASE + 7 * BLOCK)
#define VA_DOMAIN (VA_BASE + 8 * BLOCK)  // short descriptors only
/// The pages at VA_PAGES: executable, execute-never, invalid, and with the access flag clear.
enum { PAGE_RW = 0, PAGE_XN = 1, PAGE_INVALID = 2, PAGE_NO_ACCESS_FLAG = 3 };
/// Where nothing answers.
#define NO_MEMORY 0x90000000u

static uint32_t short_l1[4096] __attribute__((aligned(16384)));
static uint32_t short_l2[256] __attribute__((aligned(1024)));
static uint32_t short_domain_l2[256] __attribute__((aligned(1024)));
static uint64_t long_l1[4] __attribute__((aligned(32)));
static uint64_t long_l2[512] __attribute__((aligned(4096)));
static uint64_t long_l3[512] __attribute__((aligned(4096)));
static uint32_t pages[4][PAGE / 4] __attribute__((aligned(PAGE)));

struct Abort {
    uint32_t count, status, address;
};
volatile struct Abort data_abort, prefetch_abort;
/// Where a prefetch abort goes on.
volatile uint32_t prefetch_resume;
static uint32_t abort_stack[256] __attribute__((aligned(8)));

__asm__(".section .text\n"
        ".balign 32\n"
        "vectors:\n"
        "  b .\n  b .\n  b .\n"
        "  b prefetch_abort_entry\n"
        "  b data_abort_entry\n"
        "  b .\n  b .\n  b .\n"
        "data_abort_entry:\n"
        "  push {r0, r1}\n"
        "  ldr r1, =data_abort\n"
        "  ldr r0, [r1]\n"
        "  add r0, r0, #1\n"
        "  str r0, [r1]\n"
        "  mrc p15, 0, r0, c5, c0, 0\n"  // DFSR
        "  str r0, [r1, #4]\n"
        "  mrc p15, 0, r0, c6, c0, 0\n"  // DFAR
        "  str r0, [r1, #8]\n"
        "  pop {r0, r1}\n"
        "  subs pc, lr, #4\n"  // past the access
        "prefetch_abort_entry:\n"
        "  ldr r1, =prefetch_abort\n"
        "  ldr r0, [r1]\n"
        "  add r0, r0, #1\n"
        "  str r0, [r1]\n"
        "  mrc p15, 0, r0, c5, c0, 1\n"  // IFSR
        "  str r0, [r1, #4]\n"
        "  mrc p15, 0, r0, c6, c0, 2\n"  // IFAR
        "  str r0, [r1, #8]\n"
        "  ldr lr, =prefetch_resume\n"
        "  ldr lr, [lr]\n"
        "  movs pc, lr\n");
extern char vectors[];

static inline void isb(void) { __asm__ volatile("isb" ::: "memory"); }
static inline void dsb(void) { __asm__ volatile("dsb" ::: "memory"); }

static void tlb_flush(void) {
    dsb();
    __asm__ volatile("mcr p15, 0, %0, c8, c7, 0" ::"r"(0) : "memory");  // TLBIALL
    __asm__ volatile("mcr p15, 0, %0, c7, c5, 0" ::"r"(0) : "memory");  // ICIALLU
    dsb();
    isb();
}

enum { SCTLR_M = 1 << 0, SCTLR_A = 1 << 1, SCTLR_AFE = 1 << 29 };

static void sctlr_set(uint32_t set, uint32_t clear) {
    uint32_t sctlr;
    __asm__ volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(sctlr));
    sctlr = (sctlr & ~clear) | set;
    __asm__ volatile("mcr p15, 0, %0, c1, c0, 0" ::"r"(sctlr) : "memory");
    isb();
}

enum Access { LOAD, STORE, FETCH };

/// An access of `kind` at `va` that must fault with `status` in the status register, and `va` in the address
/// register, of the abort that it takes.
static void expect_fault(const char* what, enum Access kind, uint32_t va, uint32_t status) {
    const uint32_t data_before = data_abort.count, prefetch_before = prefetch_abort.count;
    if (kind == FETCH) {
        // The call does not come back: the prefetch abort goes on at the label.
        __asm__ volatile("adr r0, 1f\n"
                         "str r0, [%0]\n"
                         "blx %1\n"
                         "1:\n" ::"r"(&prefetch_resume),
                         "r"(va)
                         : "r0", "r1", "lr", "memory");
    } else if (kind == STORE) {
        __asm__ volatile("str %1, [%0]" ::"r"(va), "r"(0xdead) : "memory");
    } else {
        uint32_t value;
        __asm__ volatile("ldr %0, [%1]" : "=r"(value) : "r"(va) : "memory");
        (void)value;
    }
    const volatile struct Abort* abort = kind == FETCH ? &prefetch_abort : &data_abort;
    const uint32_t before = kind == FETCH ? prefetch_before : data_before;
    if (abort->count != before + 1 || abort->status != status || abort->address != va) {
        print("%s: %u aborts, status 0x%x at 0x%x, not 0x%x at 0x%x\n", what, (unsigned)(abort->count - before),
              (unsigned)abort->status, (unsigned)abort->address, (unsigned)status, (unsigned)va);
        exit(1);
    }
    CHECK_EQ(data_abort.count + prefetch_abort.count, data_before + prefetch_before + 1);
}

/// The base of the RAM that holds this program, which the blocks under test map.
static uint32_t ram_base(void) { return (uint32_t)(uintptr_t)&ram_base & ~(BLOCK - 1); }

static void fill_pages(void) {
    for (unsigned i = 0; i < 4; i++) {
        pages[i][0] = 0xe12fff1e;  // BX LR
        pages[i][1] = 0x9a9e0000 + i;
    }
    *(volatile uint32_t*)(ram_base() + 0x10) = 0x5ec10010;
}

static void short_descriptors(void) {
    // AP[0], bit 10 of a section and bit 4 of a small page, is the access flag.
    enum { SECTION = 2, NORMAL = 0xc, FULL = 3 << 10, RO = 1 << 15 | 1 << 10, XN = 1 << 4 };
    enum { SMALL = 2, PAGE_NORMAL = 0xc, PAGE_FULL = 3 << 4, SMALL_XN = 1 };
    for (uint32_t i = 0; i < VA_BASE / MB; i++) {
        short_l1[i] = i * MB | FULL | NORMAL | SECTION;  // one to one, domain 0
    }
    const uint32_t ram = ram_base();
    short_l1[VA_RW / MB] = ram | FULL | NORMAL | SECTION;
    short_l1[VA_PAGES / MB] = (uint32_t)(uintptr_t)short_l2 | 1;  // a coarse table, domain 0
    short_l1[VA_RO / MB] = ram | RO | NORMAL | SECTION;
    short_l1[VA_NO_ACCESS_FLAG / MB] = ram | 2 << 10 | NORMAL | SECTION;  // AP[0], the access flag, clear
    short_l1[VA_INVALID / MB] = 0;
    short_l1[VA_EXECUTE_NEVER / MB] = ram | FULL | XN | NORMAL | SECTION;
    short_l1[VA_NO_MEMORY / MB] = NO_MEMORY | FULL | NORMAL | SECTION;
    short_l1[VA_TABLE_NO_MEMORY / MB] = NO_MEMORY | 1;
    short_l1[VA_DOMAIN / MB] = (uint32_t)(uintptr_t)short_domain_l2 | 1 << 5 | 1;  // domain 1
    for (unsigned i = 0; i < 4; i++) {
        short_l2[i] = (uint32_t)(uintptr_t)pages[i] | PAGE_FULL | PAGE_NORMAL | SMALL;
    }
    short_l2[PAGE_XN] |= SMALL_XN;
    short_l2[PAGE_INVALID] = 0;
    short_l2[PAGE_NO_ACCESS_FLAG] &= ~(1u << 4);
    short_domain_l2[0] = (uint32_t)(uintptr_t)pages[0] | PAGE_FULL | PAGE_NORMAL | SMALL;
    __asm__ volatile("mcr p15, 0, %0, c2, c0, 2" ::"r"(0));         // TTBCR: short descriptors, TTBR0
    __asm__ volatile("mcr p15, 0, %0, c2, c0, 0" ::"r"(short_l1));  // TTBR0
    __asm__ volatile("mcr p15, 0, %0, c3, c0, 0" ::"r"(1));         // DACR: domain 0 client, 1 no access
    tlb_flush();
    sctlr_set(SCTLR_M | SCTLR_AFE, SCTLR_A);

    CHECK_EQ(*(volatile uint32_t*)(VA_RW + 0x10), 0x5ec10010);
    CHECK_EQ(*(volatile uint32_t*)(VA_PAGES + PAGE_XN * PAGE + 4), 0x9a9e0001);
    ((void (*)(void))(VA_PAGES + PAGE_RW * PAGE))();

    // FS[3:0], FS[4] at bit 10, the domain at bits 7:4 and WnR at bit 11.
    enum { WNR = 1 << 11, DOMAIN_1 = 1 << 4 };
    expect_fault("short: store to a read-only section", STORE, VA_RO + 8, WNR | 0xd);
    expect_fault("short: load of a section without its access flag", LOAD, VA_NO_ACCESS_FLAG, 0x3);
    expect_fault("short: load of a page without its access flag", LOAD, VA_PAGES + PAGE_NO_ACCESS_FLAG * PAGE, 0x6);
    expect_fault("short: store to an invalid section", STORE, VA_INVALID + 4, WNR | 0x5);
    expect_fault("short: load of an invalid page", LOAD, VA_PAGES + PAGE_INVALID * PAGE, 0x7);
    expect_fault("short: load of a page of a domain without access", LOAD, VA_DOMAIN, DOMAIN_1 | 0xb);
    expect_fault("short: load where nothing answers", LOAD, VA_NO_MEMORY, 0x8);
    expect_fault("short: load whose second-level table is where nothing answers", LOAD, VA_TABLE_NO_MEMORY, 0xe);
    expect_fault("short: fetch from an execute-never section", FETCH, VA_EXECUTE_NEVER, 0xd);
    expect_fault("short: fetch from an execute-never page", FETCH, VA_PAGES + PAGE_XN * PAGE, 0xf);
    expect_fault("short: fetch from an invalid section", FETCH, VA_INVALID, 0x5);
    expect_fault("short: fetch from an invalid page", FETCH, VA_PAGES + PAGE_INVALID * PAGE, 0x7);
    expect_fault("short: fetch from a page without its access flag", FETCH, VA_PAGES + PAGE_NO_ACCESS_FLAG * PAGE, 0x6);
    expect_fault("short: fetch where nothing answers", FETCH, VA_NO_MEMORY, 0x8);
    sctlr_set(SCTLR_A, 0);
    expect_fault("short: misaligned load", LOAD, VA_RW + 2, 0x1);
    expect_fault("short: misaligned store", STORE, VA_RW + 1, WNR | 0x1);
    sctlr_set(0, SCTLR_M | SCTLR_A | SCTLR_AFE);
}

static void long_descriptors(void) {
    enum { TABLE = 3, BLOCK_DESC = 1, PAGE_DESC = 3, AF = 1 << 10, RO = 1 << 7 };
    const uint64_t XN = 1ull << 54;
    long_l1[0] = 0 | AF | BLOCK_DESC;  // the first 2 GiB one to one
    long_l1[1] = (1u << 30) | AF | BLOCK_DESC;
    long_l1[2] = (uintptr_t)long_l2 | TABLE;
    long_l1[3] = 0;
    const uint64_t ram = ram_base();
    long_l2[0] = ram | AF | BLOCK_DESC;
    long_l2[1] = (uintptr_t)long_l3 | TABLE;
    long_l2[2] = ram | AF | RO | BLOCK_DESC;
    long_l2[3] = ram | BLOCK_DESC;
    long_l2[4] = 0;
    long_l2[5] = ram | AF | XN | BLOCK_DESC;
    long_l2[6] = NO_MEMORY | AF | BLOCK_DESC;
    long_l2[7] = NO_MEMORY | TABLE;
    for (unsigned i = 0; i < 4; i++) {
        long_l3[i] = (uintptr_t)pages[i] | AF | PAGE_DESC;
    }
    long_l3[PAGE_XN] |= XN;
    long_l3[PAGE_INVALID] = 0;
    long_l3[PAGE_NO_ACCESS_FLAG] &= ~(uint64_t)AF;
    __asm__ volatile("mcr p15, 0, %0, c10, c2, 0" ::"r"(0xff));          // MAIR0: attribute 0 normal memory
    __asm__ volatile("mcr p15, 0, %0, c2, c0, 2" ::"r"(1u << 31));       // TTBCR.EAE, T0SZ 0
    __asm__ volatile("mcrr p15, 0, %0, %1, c2" ::"r"(long_l1), "r"(0));  // TTBR0, 64 bits
    tlb_flush();
    sctlr_set(SCTLR_M, SCTLR_A);

    CHECK_EQ(*(volatile uint32_t*)(VA_RW + 0x10), 0x5ec10010);
    CHECK_EQ(*(volatile uint32_t*)(VA_PAGES + PAGE_XN * PAGE + 4), 0x9a9e0001);
    ((void (*)(void))(VA_PAGES + PAGE_RW * PAGE))();

    // WnR at bit 11, the format at bit 9, the status and level at bits 5:0.
    enum { WNR = 1 << 11, LPAE = 1 << 9 };
    expect_fault("long: store to a read-only block", STORE, VA_RO + 8, WNR | LPAE | 0xe);
    expect_fault("long: load of a block without its access flag", LOAD, VA_NO_ACCESS_FLAG, LPAE | 0xa);
    expect_fault("long: load of a page without its access flag", LOAD, VA_PAGES + PAGE_NO_ACCESS_FLAG * PAGE,
                 LPAE | 0xb);
    expect_fault("long: store to an invalid block", STORE, VA_INVALID + 4, WNR | LPAE | 0x6);
    expect_fault("long: load of an invalid page", LOAD, VA_PAGES + PAGE_INVALID * PAGE, LPAE | 0x7);
    expect_fault("long: load of an invalid first-level entry", LOAD, 0xc0000000, LPAE | 0x5);
    expect_fault("long: load where nothing answers", LOAD, VA_NO_MEMORY, LPAE | 0x10);
    expect_fault("long: load whose third-level table is where nothing answers", LOAD, VA_TABLE_NO_MEMORY, LPAE | 0x17);
    expect_fault("long: fetch from an execute-never block", FETCH, VA_EXECUTE_NEVER, LPAE | 0xe);
    expect_fault("long: fetch from an execute-never page", FETCH, VA_PAGES + PAGE_XN * PAGE, LPAE | 0xf);
    expect_fault("long: fetch from an invalid block", FETCH, VA_INVALID, LPAE | 0x6);
    expect_fault("long: fetch from an invalid page", FETCH, VA_PAGES + PAGE_INVALID * PAGE, LPAE | 0x7);
    expect_fault("long: fetch from a page without its access flag", FETCH, VA_PAGES + PAGE_NO_ACCESS_FLAG * PAGE,
                 LPAE | 0xb);
    expect_fault("long: fetch where nothing answers", FETCH, VA_NO_MEMORY, LPAE | 0x10);
    sctlr_set(SCTLR_A, 0);
    expect_fault("long: misaligned load", LOAD, VA_RW + 2, LPAE | 0x21);
    expect_fault("long: misaligned store", STORE, VA_RW + 1, WNR | LPAE | 0x21);
    sctlr_set(0, SCTLR_M | SCTLR_A);
}

int main(void) {
    __asm__ volatile("mcr p15, 0, %0, c12, c0, 0" ::"r"(vectors));  // VBAR
    // The handlers' stack, in Abort mode.
    __asm__ volatile("cps #0x17\n\tmov sp, %0\n\tcps #0x13" ::"r"(&abort_stack[256]) : "memory");
    isb();
    fill_pages();
    short_descriptors();
    uint32_t mmfr0;
    __asm__ volatile("mrc p15, 0, %0, c0, c1, 4" : "=r"(mmfr0));  // ID_MMFR0: VMSA 5 and up has long descriptors
    if ((mmfr0 & 0xf) >= 5) {
        long_descriptors();
    }
    print("fault status checked\n");
    return 0;
}
