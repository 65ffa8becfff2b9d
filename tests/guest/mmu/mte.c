// Memory tagging with the tag memory of the virt board, from EL1: tags stored and loaded per 16-byte granule
// apart from the data, synchronous tag check faults with their syndrome and address, unchecked accesses with
// checks off, and asynchronous faults recorded in TFSR_EL1.

#include "guest.h"

enum { GRANULE = 16 };

static uint64_t l1_table[512] __attribute__((aligned(4096)));
static uint8_t tagged[4096] __attribute__((aligned(4096)));

static volatile uint64_t fault_esr, fault_far, faults;

void sync_exception(uint64_t esr, uint64_t far, uint64_t* elr) {
    if ((esr >> 26) != 0x25) {  // anything but a data abort at this level
        print("unexpected exception: ESR 0x%llx at 0x%llx\n", (unsigned long long)esr, (unsigned long long)*elr);
        exit(1);
    }
    fault_esr = esr;
    fault_far = far;
    faults++;
    *elr += 4;
}

__asm__(".text\n"
        ".balign 2048\n"
        "mte_vectors:\n"
        ".rept 4\n  .balign 128\n  b .\n.endr\n"
        ".balign 128\n"  // synchronous, current level with SP_ELx
        "  sub sp, sp, #192\n"
        "  stp x0, x1, [sp, #0]\n  stp x2, x3, [sp, #16]\n  stp x4, x5, [sp, #32]\n  stp x6, x7, [sp, #48]\n"
        "  stp x8, x9, [sp, #64]\n  stp x10, x11, [sp, #80]\n  stp x12, x13, [sp, #96]\n"
        "  stp x14, x15, [sp, #112]\n  stp x16, x17, [sp, #128]\n  stp x18, x30, [sp, #144]\n"
        "  mrs x0, elr_el1\n  str x0, [sp, #160]\n"
        "  mrs x0, esr_el1\n  mrs x1, far_el1\n  add x2, sp, #160\n"
        "  bl sync_exception\n"
        "  ldr x0, [sp, #160]\n  msr elr_el1, x0\n"
        "  ldp x0, x1, [sp, #0]\n  ldp x2, x3, [sp, #16]\n  ldp x4, x5, [sp, #32]\n  ldp x6, x7, [sp, #48]\n"
        "  ldp x8, x9, [sp, #64]\n  ldp x10, x11, [sp, #80]\n  ldp x12, x13, [sp, #96]\n"
        "  ldp x14, x15, [sp, #112]\n  ldp x16, x17, [sp, #128]\n  ldp x18, x30, [sp, #144]\n"
        "  add sp, sp, #192\n"
        "  eret\n"
        ".rept 11\n  .balign 128\n  b .\n.endr\n");
extern char mte_vectors[];

static void* with_tag(const void* pointer, unsigned tag) {
    return (void*)(((uintptr_t)pointer & ~(0xfull << 56)) | (uint64_t)tag << 56);
}

static void set_tag(void* tagged_pointer) {
    __asm__ volatile(".arch armv8.5-a+memtag\n\tstg %0, [%0]" ::"r"(tagged_pointer) : "memory");
}

static unsigned get_tag(const void* pointer) {
    uint64_t value = (uintptr_t)pointer;
    __asm__ volatile(".arch armv8.5-a+memtag\n\tldg %0, [%0]" : "+r"(value)::"memory");
    return value >> 56 & 0xf;
}

static uint64_t load(const void* pointer) { return *(volatile const uint64_t*)pointer; }
static void store(void* pointer, uint64_t value) { *(volatile uint64_t*)pointer = value; }

static void set_tag_checks(uint64_t tcf) {
    uint64_t sctlr = READ_SYSREG(sctlr_el1);
    sctlr = (sctlr & ~(3ull << 40)) | tcf << 40;
    WRITE_SYSREG(sctlr_el1, sctlr);
}

int main(void) {
    CHECK((READ_SYSREG(id_aa64pfr1_el1) >> 8 & 0xf) >= 2);  // MTE with tag storage

    // One to one: device memory below 1 GiB, tagged normal memory for the RAM above.
    l1_table[0] = 0x00000000 | 1 << 10 | 0 << 2 | 1;           // AF, attribute 0, block
    l1_table[1] = 0x40000000 | 1 << 10 | 3 << 8 | 1 << 2 | 1;  // AF, inner shareable, attribute 1, block
    WRITE_SYSREG(mair_el1, 0xf000);                            // attribute 1: tagged normal, attribute 0: device
    WRITE_SYSREG(tcr_el1, 25 | 1 << 8 | 1 << 10 | 3 << 12 | 1 << 23 | 2ull << 32 | 1ull << 37);  // 39 bits, TBI0
    WRITE_SYSREG(ttbr0_el1, (uintptr_t)l1_table);
    WRITE_SYSREG(vbar_el1, (uintptr_t)mte_vectors);
    WRITE_SYSREG(gcr_el1, 1ull << 16);  // RRND: tags from the implementation's own generator
    __asm__ volatile("dsb sy; tlbi vmalle1; dsb sy; isb" ::: "memory");
    // MMU and caches on, allocation tag access (ATA), synchronous tag checks (TCF 1).
    WRITE_SYSREG(sctlr_el1, READ_SYSREG(sctlr_el1) | 1 | 1 << 2 | 1 << 12 | 1ull << 43 | 1ull << 40);

    // Tags are kept per granule, apart from the data.
    uint8_t* a = with_tag(&tagged[0], 3);
    uint8_t* b = with_tag(&tagged[GRANULE], 7);
    set_tag(a);
    set_tag(b);
    CHECK_EQ(get_tag(&tagged[0]), 3);
    CHECK_EQ(get_tag(&tagged[GRANULE]), 7);
    CHECK_EQ(get_tag(&tagged[2 * GRANULE]), 0);
    store(a, 0x1111);
    store(b, 0x2222);
    CHECK_EQ(load(a), 0x1111);
    CHECK_EQ(load(b), 0x2222);
    CHECK_EQ(faults, 0);

    // A wrong tag faults before the access, with the tag check fault status and the tagged address.
    store(with_tag(a, 7), 0xbad);
    CHECK_EQ(faults, 1);
    CHECK_EQ(fault_esr & 0x3f, 0x11);
    CHECK(fault_esr & (1 << 6));  // WnR
    CHECK_EQ(fault_far & ((1ull << 60) - 1), (uintptr_t)with_tag(a, 7) & ((1ull << 60) - 1));
    CHECK_EQ(load(a), 0x1111);
    (void)load(with_tag(b, 3));
    CHECK_EQ(faults, 2);
    CHECK(!(fault_esr & (1 << 6)));

    // With checks off the same access goes through; asynchronous checks only record it.
    set_tag_checks(0);
    store(with_tag(a, 7), 0x3333);
    CHECK_EQ(load(a), 0x3333);
    WRITE_SYSREG(tfsr_el1, 0);
    set_tag_checks(2);
    store(with_tag(b, 1), 0x4444);
    __asm__ volatile("dsb sy; isb" ::: "memory");
    CHECK(READ_SYSREG(tfsr_el1) & 1);  // TF0: a fault through TTBR0
    CHECK_EQ(faults, 2);
    CHECK_EQ(load(b), 0x4444);

    // IRG picks a tag; STZG zeroes the granule and sets it.
    set_tag_checks(1);
    uint8_t* c;
    __asm__ volatile(".arch armv8.5-a+memtag\n\tirg %0, %1" : "=r"(c) : "r"(&tagged[4 * GRANULE]));
    store(&tagged[4 * GRANULE], 0x5555);  // tag 0, not yet set: matches the granule's tag 0
    __asm__ volatile(".arch armv8.5-a+memtag\n\tstzg %0, [%0]" ::"r"(c) : "memory");
    CHECK_EQ(get_tag(&tagged[4 * GRANULE]), (uintptr_t)c >> 56 & 0xf);
    CHECK_EQ(load(c), 0);
    print("mte checks passed\n");
    return 0;
}
