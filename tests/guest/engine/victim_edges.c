// Two virtual pages that share a slot of the soft TLB at any size of its table, and the pages after each, which share
// another: accesses that take turns between them take each page back from the victims. Around those turns: an access
// across a page's edge whose second page is among the victims, faults with the exact state (a page unmapped while it
// was among the victims, an alignment that a page among the victims does not meet), a watchpoint on a page that comes
// back from the victims, and the far page moved between two turns.

#include "guest.h"
#include "resume_vectors.h"

enum { TURNS = 300 };

// 2^28 bytes apart, so that their page numbers differ only above every bit of a slot's index.
#define NEAR_PAGE 0x80080000ull
#define FAR_PAGE 0x90080000ull
#define PAGE_SIZE 0x1000ull

enum { NEAR_DATA, NEAR_NEXT, FAR_DATA, FAR_NEXT, FAR_MOVED, PHYSICAL_PAGES };
static volatile uint64_t physical[PHYSICAL_PAGES][512] __attribute__((aligned(4096)));

static uint64_t level1[512] __attribute__((aligned(4096)));
static uint64_t level2[512] __attribute__((aligned(4096)));
static uint64_t near_level3[512] __attribute__((aligned(4096)));
static uint64_t far_level3[512] __attribute__((aligned(4096)));

enum { TABLE = 3, BLOCK = 1, PAGE = 3, ACCESSED = 1 << 10, INNER_SHAREABLE = 3 << 8 };
enum { DATA_ABORT = 0x25, WATCHPOINT = 0x35, ALIGNMENT_FAULT = 0x21, TRANSLATION_FAULT_L3 = 0x07 };

static uint64_t page_entry(unsigned page) { return (uintptr_t)physical[page] | ACCESSED | INNER_SHAREABLE | PAGE; }

static uint64_t* pte_of(uint64_t vaddr) { return &(vaddr >= FAR_PAGE ? far_level3 : near_level3)[(vaddr >> 12) & 511]; }

static void flush_page(uint64_t vaddr) {
    __asm__ volatile("dsb ishst; tlbi vaae1, %0; dsb ish; isb" ::"r"(vaddr >> 12) : "memory");
}

/// A value for each byte of the physical pages, so that a load from the wrong page or offset reads another.
static uint8_t byte_at(unsigned page, unsigned offset) { return (uint8_t)(page * 37 + offset * 5 + 1); }

static uint64_t bytes_at(unsigned page, unsigned offset, unsigned count) {
    uint64_t value = 0;
    for (unsigned i = 0; i < count; i++) {
        const unsigned at = offset + i;
        value |= (uint64_t)byte_at(page + at / PAGE_SIZE, at % PAGE_SIZE) << (8 * i);
    }
    return value;
}

static void fill_pages(void) {
    for (unsigned page = 0; page < PHYSICAL_PAGES; page++) {
        volatile uint8_t* bytes = (volatile uint8_t*)physical[page];
        for (unsigned offset = 0; offset < PAGE_SIZE; offset++) {
            bytes[offset] = byte_at(page, offset);
        }
    }
}

/// Loads from the near page and then from `far`, each taking its page back from the victims.
static uint64_t turn(uint64_t near, uint64_t far) { return *(volatile uint64_t*)near + *(volatile uint64_t*)far; }

// What a fault found: the return address, the syndrome, the saved PSTATE, the fault address, x2 (which the code
// before the access changed) and x3 (which the access would have written).
uint64_t fault_state[6];

/// x2 = x0 + 1, then a load of x3 from [x1]: -1 in x0 where it faulted, else x3.
int64_t load_after_add(uint64_t x, uint64_t addr);
/// The same with a load-acquire, which demands the alignment of its size.
int64_t acquire_after_add(uint64_t x, uint64_t addr);
extern const uint32_t faulting_load[], faulting_acquire[];

__asm__(".pushsection .text.edges, \"ax\"\n"
        ".balign 64\n"
        ".global load_after_add\n"
        "load_after_add:\n"
        "    add x2, x0, #1\n"
        "    mov x3, #0x5a\n"
        ".global faulting_load\n"
        "faulting_load:\n"
        "    ldr x3, [x1]\n"
        "    mov x0, x3\n"
        "    ret\n"
        ".global acquire_after_add\n"
        "acquire_after_add:\n"
        "    add x2, x0, #1\n"
        "    mov x3, #0x5a\n"
        ".global faulting_acquire\n"
        "faulting_acquire:\n"
        "    ldar x3, [x1]\n"
        "    mov x0, x3\n"
        "    ret\n"
        "edges_resume:\n"
        "    mov x0, #-1\n"
        "    ret\n"
        ".global fault_entry\n"
        "fault_entry:\n"
        "    ldr x9, =fault_state\n"
        "    mrs x10, far_el1\n"
        "    stp x10, x2, [x9, #24]\n"
        "    str x3, [x9, #40]\n"
        "    adr x12, edges_resume\n"
        "    b fault_return\n"
        ".ltorg\n"
        ".popsection\n");

static void expect_fault(const uint32_t* at, unsigned syndrome_class, unsigned fault_status, uint64_t addr,
                         uint64_t x) {
    CHECK_EQ(fault_state[0], (uintptr_t)at);
    CHECK_EQ(fault_state[1] >> 26, syndrome_class);
    if (fault_status) {
        CHECK_EQ(fault_state[1] & 0x3f, fault_status);
    }
    CHECK_EQ(fault_state[3], addr);
    CHECK_EQ(fault_state[4], x + 1);
    CHECK_EQ(fault_state[5], 0x5a);
}

static void mmu_on(void) {
    WRITE_SYSREG(mair_el1, 0xff);  // attribute 0: normal memory
    // 39 bits from level 1, 4 KB pages, write-back inner shareable walks, TTBR1 off, 40-bit physical addresses.
    WRITE_SYSREG(tcr_el1, 25 | 1 << 8 | 1 << 10 | 3 << 12 | 1 << 23 | 2ull << 32);
    WRITE_SYSREG(ttbr0_el1, (uintptr_t)level1);
    __asm__ volatile("dsb sy; tlbi vmalle1; dsb sy; isb" ::: "memory");
    WRITE_SYSREG(sctlr_el1, READ_SYSREG(sctlr_el1) | 1 | 1 << 2 | 1 << 12);
}

int main(void) {
    fill_pages();
    // RAM one to one as a block; each pair of virtual pages through a level 3 table of its own.
    level1[1] = 0x40000000 | ACCESSED | INNER_SHAREABLE | BLOCK;
    level1[2] = (uintptr_t)level2 | TABLE;
    level2[(NEAR_PAGE >> 21) & 511] = (uintptr_t)near_level3 | TABLE;
    level2[(FAR_PAGE >> 21) & 511] = (uintptr_t)far_level3 | TABLE;
    *pte_of(NEAR_PAGE) = page_entry(NEAR_DATA);
    *pte_of(NEAR_PAGE + PAGE_SIZE) = page_entry(NEAR_NEXT);
    *pte_of(FAR_PAGE) = page_entry(FAR_DATA);
    *pte_of(FAR_PAGE + PAGE_SIZE) = page_entry(FAR_NEXT);
    mmu_on();
    set_resume_vectors();

    // Across the far page's edge, its second page among the victims: the load joins both pages' bytes, and the store
    // lands in both, wherever the turns leave them.
    for (unsigned i = 0; i < TURNS; i++) {
        const unsigned back = 1 + i % 7;
        const uint64_t edge = FAR_PAGE + PAGE_SIZE - back;
        CHECK_EQ(turn(NEAR_PAGE + PAGE_SIZE + 8, FAR_PAGE + 16), bytes_at(NEAR_NEXT, 8, 8) + bytes_at(FAR_DATA, 16, 8));
        CHECK_EQ(*(volatile uint64_t*)edge, bytes_at(FAR_DATA, PAGE_SIZE - back, 8));
        CHECK_EQ(turn(NEAR_PAGE + PAGE_SIZE + 8, FAR_PAGE + 16), bytes_at(NEAR_NEXT, 8, 8) + bytes_at(FAR_DATA, 16, 8));
        const uint64_t stored = 0x0102030405060708ull * (i + 1);
        *(volatile uint64_t*)edge = stored;
        CHECK_EQ(*(volatile uint64_t*)(NEAR_PAGE + PAGE_SIZE + 8), bytes_at(NEAR_NEXT, 8, 8));
        uint64_t seen = 0;
        for (unsigned b = 0; b < 8; b++) {
            const unsigned at = PAGE_SIZE - back + b;
            seen |= (uint64_t)((volatile uint8_t*)physical[FAR_DATA + at / PAGE_SIZE])[at % PAGE_SIZE] << (8 * b);
        }
        CHECK_EQ(seen, stored);
        for (unsigned b = 0; b < 8; b++) {
            const unsigned at = PAGE_SIZE - back + b;
            ((volatile uint8_t*)physical[FAR_DATA + at / PAGE_SIZE])[at % PAGE_SIZE] =
                byte_at(FAR_DATA + at / PAGE_SIZE, at % PAGE_SIZE);
        }
    }

    // An alignment that a page among the victims does not meet: the load-acquire faults with the registers before
    // it; an aligned one is served.
    for (unsigned i = 0; i < TURNS; i++) {
        CHECK_EQ(turn(NEAR_PAGE + 8, FAR_PAGE + 8), bytes_at(NEAR_DATA, 8, 8) + bytes_at(FAR_DATA, 8, 8));
        CHECK_EQ(*(volatile uint64_t*)(NEAR_PAGE + 24), bytes_at(NEAR_DATA, 24, 8));
        CHECK_EQ(acquire_after_add(i, FAR_PAGE + 0x40), bytes_at(FAR_DATA, 0x40, 8));
        CHECK_EQ(*(volatile uint64_t*)(NEAR_PAGE + 24), bytes_at(NEAR_DATA, 24, 8));
        memset(fault_state, 0, sizeof(fault_state));
        CHECK_EQ(acquire_after_add(i, FAR_PAGE + 0x44), -1);
        expect_fault(faulting_acquire, DATA_ABORT, ALIGNMENT_FAULT, FAR_PAGE + 0x44, i);
    }

    // The far page unmapped while it is among the victims: its next load faults with the registers before it, and
    // once it is mapped again, it reads its page.
    for (unsigned i = 0; i < TURNS; i++) {
        CHECK_EQ(turn(FAR_PAGE + 8, NEAR_PAGE + 8), bytes_at(FAR_DATA, 8, 8) + bytes_at(NEAR_DATA, 8, 8));
        *pte_of(FAR_PAGE) = 0;
        flush_page(FAR_PAGE);
        memset(fault_state, 0, sizeof(fault_state));
        CHECK_EQ(load_after_add(i, FAR_PAGE + 0x80), -1);
        expect_fault(faulting_load, DATA_ABORT, TRANSLATION_FAULT_L3, FAR_PAGE + 0x80, i);
        *pte_of(FAR_PAGE) = page_entry(FAR_DATA);
        flush_page(FAR_PAGE);
        CHECK_EQ(load_after_add(i, FAR_PAGE + 0x80), bytes_at(FAR_DATA, 0x80, 8));
    }

    // The far page moved to another physical page between two turns: the next turn reads the new page, and the one
    // after it the old page again once it is moved back.
    for (unsigned i = 0; i < TURNS; i++) {
        const unsigned to = i % 2 ? FAR_DATA : FAR_MOVED;
        CHECK_EQ(turn(NEAR_PAGE + 8, FAR_PAGE + 8),
                 bytes_at(NEAR_DATA, 8, 8) + bytes_at(i % 2 ? FAR_MOVED : FAR_DATA, 8, 8));
        CHECK_EQ(*(volatile uint64_t*)(NEAR_PAGE + 16), bytes_at(NEAR_DATA, 16, 8));
        *pte_of(FAR_PAGE) = page_entry(to);
        flush_page(FAR_PAGE);
        CHECK_EQ(turn(NEAR_PAGE + 8, FAR_PAGE + 8), bytes_at(NEAR_DATA, 8, 8) + bytes_at(to, 8, 8));
    }
    *pte_of(FAR_PAGE) = page_entry(FAR_DATA);
    flush_page(FAR_PAGE);

    // A watchpoint on eight bytes of the far page, of loads: a load there faults once the page has come back from the
    // victims, with the registers before it, and loads elsewhere in the page are served.
    __asm__ volatile("msr oslar_el1, xzr; isb" ::: "memory");
    WRITE_SYSREG(mdscr_el1, 1 << 15 | 1 << 13);  // debug exceptions, and at EL1
    __asm__ volatile("isb; msr daifclr, #8" ::: "memory");
    WRITE_SYSREG(dbgwvr0_el1, FAR_PAGE + 0xc0);
    WRITE_SYSREG(dbgwcr0_el1, 0xff << 5 | 1 << 3 | 3 << 1 | 1);  // eight bytes, loads, at EL1 and EL0, enabled
    __asm__ volatile("isb" ::: "memory");
    for (unsigned i = 0; i < TURNS; i++) {
        CHECK_EQ(turn(NEAR_PAGE + 8, FAR_PAGE + 8), bytes_at(NEAR_DATA, 8, 8) + bytes_at(FAR_DATA, 8, 8));
        CHECK_EQ(*(volatile uint64_t*)(NEAR_PAGE + 16), bytes_at(NEAR_DATA, 16, 8));
        CHECK_EQ(load_after_add(i, FAR_PAGE + 0x100), bytes_at(FAR_DATA, 0x100, 8));
        CHECK_EQ(*(volatile uint64_t*)(NEAR_PAGE + 16), bytes_at(NEAR_DATA, 16, 8));
        memset(fault_state, 0, sizeof(fault_state));
        CHECK_EQ(load_after_add(i, FAR_PAGE + 0xc0), -1);
        expect_fault(faulting_load, WATCHPOINT, 0, FAR_PAGE + 0xc0, i);
    }
    WRITE_SYSREG(dbgwcr0_el1, 0);
    __asm__ volatile("isb" ::: "memory");
    CHECK_EQ(load_after_add(0, FAR_PAGE + 0xc0), bytes_at(FAR_DATA, 0xc0, 8));
    print("victim edge checks passed\n");
    return 0;
}
