// Callers on one page that each branch by a B to code on the next page, which returns by a jump to a register: the
// caller's block runs on into that code. A load and a store that fault there, an undefined instruction and a hardware
// breakpoint on an instruction there each give the return address, syndrome, fault address and registers that the
// same code gives where it is entered by a jump to a register, in a block of its own: those of the instruction, with
// the registers that the caller and the code before it wrote, and none that the code after it writes. Then a loop of
// such a block and its way back, through a jump to a register, takes the virtual timer's interrupts while it runs,
// each at an instruction of the loop with the registers of that point.

#include "guest.h"

enum { ROUNDS = 40 };
#define INTERRUPTS 25
#define TEXT(x) #x
#define NUMBER(x) TEXT(x)

/// The virt board's GICv2, and the virtual timer's interrupt.
#define GICD 0x08000000
#define GICC 0x08010000
enum { GICD_CTLR = 0x0, GICD_ISENABLER = 0x100, GICC_CTLR = 0x0, GICC_PMR = 0x4 };
enum { VIRTUAL_TIMER_PPI = 27, TIMER_ENABLE = 1 };

/// Beyond the board's RAM, where nothing answers: an access there is a synchronous external abort.
#define NOWHERE 0x50000000ull

typedef uint64_t (*Call)(uint64_t);

// The callers, by a B (run on) and by a jump to a register (not).
uint64_t run_on_load(uint64_t), run_on_store(uint64_t), run_on_undefined(uint64_t), run_on_watched(uint64_t);
uint64_t jump_load(uint64_t), jump_store(uint64_t), jump_undefined(uint64_t), jump_watched(uint64_t);
extern const uint32_t load_code[], store_code[], undefined_code[], watched_code[], spin_a[], spin_b[];
/// Goes round until `*stop` is set, with the interrupt unmasked; returns the rounds that its first page counted
/// less those that its second page counted, which must be none.
uint64_t spin(volatile uint32_t* stop);

/// What the last synchronous exception found: ELR, ESR, FAR and x2 to x6.
uint64_t sync_state[8];
/// The interrupts taken, those whose state did not fit their return address, the last such return address, and the
/// timer's interval.
uint64_t irq_state[4];
volatile uint32_t stop_spin;
/// Rounds of the loop's first page.
uint64_t spin_rounds;

__asm__(".pushsection .text.run_on_state, \"ax\"\n"
        ".balign 2048\n"
        "run_on_vectors:\n"
        // The current level, with SP_EL0 and with its own SP: the same entries.
        ".rept 2\n"
        ".balign 128\n"
        "    b sync_entry\n"
        ".balign 128\n"
        "    b irq_entry\n"
        ".balign 128\n"
        "    b .\n"
        ".balign 128\n"
        "    b .\n"
        ".endr\n"
        ".rept 8\n"
        ".balign 128\n"
        "    b .\n"
        ".endr\n"
        "sync_entry:\n"
        "    ldr x9, =sync_state\n"
        "    mrs x10, elr_el1\n"
        "    mrs x11, esr_el1\n"
        "    stp x10, x11, [x9]\n"
        "    mrs x10, far_el1\n"
        "    stp x10, x2, [x9, #16]\n"
        "    stp x3, x4, [x9, #32]\n"
        "    stp x5, x6, [x9, #48]\n"
        "    adr x10, fault_resume\n"
        "    msr elr_el1, x10\n"
        "    eret\n"
        // At the loop's first instruction both pages counted the same rounds; past the first page's count and up to
        // the second page's, one more on the first.
        "irq_entry:\n"
        "    ldr x15, =" NUMBER(
            GICC) "\n"
                  "    ldr w14, [x15, #0xc]\n"
                  "    ldr x9, =irq_state\n"
                  "    mrs x10, elr_el1\n"
                  "    sub x12, x19, x20\n"
                  "    adr x11, spin_a\n"
                  "    cmp x10, x11\n"
                  "    b.eq 1f\n"
                  "    add x11, x11, #4\n"
                  "    cmp x10, x11\n"
                  "    b.eq 2f\n"
                  "    adr x11, spin_b\n"
                  "    cmp x10, x11\n"
                  "    b.eq 2f\n"
                  "    sub x13, x10, x11\n"
                  "    cmp x13, #16\n"
                  "    b.ls 1f\n"
                  "    b 3f\n"
                  "1:  cbz x12, 4f\n"
                  "    b 3f\n"
                  "2:  cmp x12, #1\n"
                  "    b.eq 4f\n"
                  "3:  ldr x13, [x9, #8]\n"
                  "    add x13, x13, #1\n"
                  "    stp x13, x10, [x9, #8]\n"
                  "4:  ldr x13, [x9]\n"
                  "    add x13, x13, #1\n"
                  "    str x13, [x9]\n"
                  "    cmp x13, #" NUMBER(
                      INTERRUPTS) "\n"
                                  "    b.lo 5f\n"
                                  "    msr cntv_ctl_el0, xzr\n"
                                  "    ldr x11, =stop_spin\n"
                                  "    mov w13, #1\n"
                                  "    str w13, [x11]\n"
                                  "    b 6f\n"
                                  "5:  ldr x11, [x9, #24]\n"
                                  "    msr cntv_tval_el0, x11\n"
                                  "6:  str w14, [x15, #0x10]\n"
                                  "    eret\n"
                                  ".ltorg\n"

                                  // The callers' page.
                                  ".balign 4096\n"
                                  ".global run_on_load, run_on_store, run_on_undefined, run_on_watched\n"
                                  "run_on_load:\n"
                                  "    mov x2, #0x11\n"
                                  "    mov x5, #0x98\n"
                                  "    mov x6, #0x99\n"
                                  "    b load_code\n"
                                  "run_on_store:\n"
                                  "    mov x2, #0x12\n"
                                  "    mov x5, #0x98\n"
                                  "    mov x6, #0x99\n"
                                  "    b store_code\n"
                                  "run_on_undefined:\n"
                                  "    mov x2, #0x13\n"
                                  "    mov x5, #0x98\n"
                                  "    mov x6, #0x99\n"
                                  "    b undefined_code\n"
                                  "run_on_watched:\n"
                                  "    mov x2, #0x14\n"
                                  "    mov x5, #0x98\n"
                                  "    mov x6, #0x99\n"
                                  "    b watched_code\n"
                                  ".global jump_load, jump_store, jump_undefined, jump_watched\n"
                                  "jump_load:\n"
                                  "    mov x2, #0x11\n"
                                  "    mov x5, #0x98\n"
                                  "    mov x6, #0x99\n"
                                  "    adr x16, load_code\n"
                                  "    br x16\n"
                                  "jump_store:\n"
                                  "    mov x2, #0x12\n"
                                  "    mov x5, #0x98\n"
                                  "    mov x6, #0x99\n"
                                  "    adr x16, store_code\n"
                                  "    br x16\n"
                                  "jump_undefined:\n"
                                  "    mov x2, #0x13\n"
                                  "    mov x5, #0x98\n"
                                  "    mov x6, #0x99\n"
                                  "    adr x16, undefined_code\n"
                                  "    br x16\n"
                                  "jump_watched:\n"
                                  "    mov x2, #0x14\n"
                                  "    mov x5, #0x98\n"
                                  "    mov x6, #0x99\n"
                                  "    adr x16, watched_code\n"
                                  "    br x16\n"
                                  "fault_resume:\n"
                                  "    mov x0, #-1\n"
                                  "    ret\n"
                                  ".global spin\n"
                                  "spin:\n"
                                  "    stp x19, x20, [sp, #-48]!\n"
                                  "    stp x21, x22, [sp, #16]\n"
                                  "    stp x23, x24, [sp, #32]\n"
                                  "    mov x24, x0\n"
                                  "    mov x19, #0\n"
                                  "    mov x20, #0\n"
                                  "    adr x22, spin_a\n"
                                  "    msr daifclr, #2\n"
                                  ".global spin_a\n"
                                  "spin_a:\n"
                                  "    add x19, x19, #1\n"
                                  "    b spin_b\n"
                                  "spin_done:\n"
                                  "    msr daifset, #2\n"
                                  "    ldr x9, =spin_rounds\n"
                                  "    str x19, [x9]\n"
                                  "    sub x0, x19, x20\n"
                                  "    ldp x23, x24, [sp, #32]\n"
                                  "    ldp x21, x22, [sp, #16]\n"
                                  "    ldp x19, x20, [sp], #48\n"
                                  "    ret\n"
                                  ".ltorg\n"

                                  // The page that they run on into.
                                  ".balign 4096\n"
                                  ".global load_code, store_code, undefined_code, watched_code, spin_b\n"
                                  "load_code:\n"
                                  "    mov x3, #0x21\n"
                                  "    add x4, x2, x3\n"
                                  "    ldr x5, [x0]\n"
                                  "    mov x6, #0x31\n"
                                  "    add x0, x5, x4\n"
                                  "    br x30\n"
                                  "store_code:\n"
                                  "    mov x3, #0x22\n"
                                  "    add x4, x2, x3\n"
                                  "    mov x5, #0x41\n"
                                  "    str x4, [x0]\n"
                                  "    mov x6, #0x32\n"
                                  "    mov x0, x4\n"
                                  "    br x30\n"
                                  "undefined_code:\n"
                                  "    mov x3, #0x23\n"
                                  "    add x4, x2, x3\n"
                                  "    mov x5, #0x42\n"
                                  "    udf #0x5a\n"
                                  "    mov x6, #0x33\n"
                                  "    mov x0, x4\n"
                                  "    br x30\n"
                                  "watched_code:\n"
                                  "    mov x3, #0x24\n"
                                  "    add x4, x2, x3\n"
                                  "    mov x5, #0x43\n"
                                  "    mov x6, #0x34\n"
                                  "    add x0, x4, x5\n"
                                  "    br x30\n"
                                  "spin_b:\n"
                                  "    add x20, x20, #1\n"
                                  "    ldr w23, [x24]\n"
                                  "    cmp w23, #0\n"
                                  "    b.ne 1f\n"
                                  "    br x22\n"
                                  "1:  adr x9, spin_done\n"
                                  "    br x9\n"
                                  ".popsection\n");

enum { EC_UNKNOWN = 0x00, EC_BREAKPOINT = 0x31, EC_DATA_ABORT = 0x25 };

struct Case {
    const char* name;
    Call run_on, jump;
    /// The faulting instruction's address, and its offset in the code.
    const uint32_t* code;
    unsigned offset;
    unsigned ec;
    /// Whether FAR is the access's address.
    bool far;
    /// x2 to x6 where the exception is taken.
    uint64_t registers[5];
};

static const struct Case cases[] = {
    {"load", run_on_load, jump_load, load_code, 8, EC_DATA_ABORT, true, {0x11, 0x21, 0x32, 0x98, 0x99}},
    {"store", run_on_store, jump_store, store_code, 12, EC_DATA_ABORT, true, {0x12, 0x22, 0x34, 0x41, 0x99}},
    {"undefined",
     run_on_undefined,
     jump_undefined,
     undefined_code,
     12,
     EC_UNKNOWN,
     false,
     {0x13, 0x23, 0x36, 0x42, 0x99}},
    {"watched", run_on_watched, jump_watched, watched_code, 12, EC_BREAKPOINT, false, {0x14, 0x24, 0x38, 0x43, 0x99}},
};

static void expect_exception(const struct Case* c, Call call, uint64_t address) {
    memset(sync_state, 0, sizeof(sync_state));
    if (call(address) != (uint64_t)-1) {
        print("%s: no exception\n", c->name);
        exit(1);
    }
    CHECK_EQ(sync_state[0], (uintptr_t)c->code + c->offset);
    CHECK_EQ(sync_state[1] >> 26, c->ec);
    if (c->ec == EC_UNKNOWN) {
        CHECK_EQ(sync_state[1], 1u << 25);  // a 32-bit instruction
    }
    if (c->ec == EC_DATA_ABORT) {
        CHECK_EQ(sync_state[1] >> 6 & 1, c->code == store_code);  // WnR
    }
    if (c->far) {
        CHECK_EQ(sync_state[2], address);
    }
    for (int r = 0; r < 5; r++) {
        if (sync_state[3 + r] != c->registers[r]) {
            print("%s: x%d is 0x%llx, not 0x%llx\n", c->name, 2 + r, (unsigned long long)sync_state[3 + r],
                  (unsigned long long)c->registers[r]);
            exit(1);
        }
    }
}

static uint64_t word = 0x1000;

/// The case's way in, from its caller's page: where it does not fault, what the code computes.
static void check_case(const struct Case* c, Call call) {
    for (int round = 0; round < ROUNDS; round++) {
        switch (c->ec) {
        case EC_DATA_ABORT:
            // Every other round goes through, so that the faulting one runs the block that went through before.
            if (c->code == load_code) {
                CHECK_EQ(call((uintptr_t)&word), word + c->registers[2]);
            } else {
                CHECK_EQ(call((uintptr_t)&word), c->registers[2]);
                CHECK_EQ(word, c->registers[2]);
                word = 0x1000;
            }
            expect_exception(c, call, NOWHERE + 8 * (uint64_t)round);
            break;
        case EC_BREAKPOINT:
            WRITE_SYSREG(dbgbcr0_el1, 0);
            __asm__ volatile("isb" ::: "memory");
            CHECK_EQ(call(0), c->registers[2] + 0x43);
            WRITE_SYSREG(dbgbcr0_el1, 1 | 3 << 1 | 0xf << 5);  // enabled, at EL1 and EL0, all four bytes
            __asm__ volatile("isb" ::: "memory");
            expect_exception(c, call, 0);
            break;
        default: expect_exception(c, call, 0); break;
        }
    }
    WRITE_SYSREG(dbgbcr0_el1, 0);
    __asm__ volatile("isb" ::: "memory");
}

int main(void) {
    __asm__ volatile("msr daifset, #2");
    extern const uint32_t run_on_vectors[];
    WRITE_SYSREG(vbar_el1, (uintptr_t)run_on_vectors);
    // Debug exceptions at EL1, for the breakpoint on the watched code's fourth instruction.
    __asm__ volatile("msr oslar_el1, xzr; isb" ::: "memory");
    WRITE_SYSREG(mdscr_el1, 1 << 15 | 1 << 13);
    __asm__ volatile("isb; msr daifclr, #8" ::: "memory");
    WRITE_SYSREG(dbgbvr0_el1, (uintptr_t)watched_code + 12);

    // Each way in turn, and then again, so that each meets the other's blocks.
    for (int pass = 0; pass < 2; pass++) {
        for (unsigned i = 0; i < COUNT_OF(cases); i++) {
            check_case(&cases[i], cases[i].run_on);
            check_case(&cases[i], cases[i].jump);
        }
    }

    MMIO32(GICD + GICD_ISENABLER) = 1u << VIRTUAL_TIMER_PPI;
    MMIO32(GICD + GICD_CTLR) = 1;
    MMIO32(GICC + GICC_PMR) = 0xff;
    MMIO32(GICC + GICC_CTLR) = 1;
    irq_state[3] = READ_SYSREG(cntfrq_el0) / 4000;
    WRITE_SYSREG(cntv_tval_el0, irq_state[3]);
    WRITE_SYSREG(cntv_ctl_el0, TIMER_ENABLE);
    CHECK_EQ(spin(&stop_spin), 0);
    CHECK_EQ(irq_state[0], INTERRUPTS);
    if (irq_state[1] != 0) {
        print("%d interrupts out of place, the last at 0x%llx\n", (int)irq_state[1], (unsigned long long)irq_state[2]);
        exit(1);
    }
    CHECK(spin_rounds > 0);
    print("run on state checks passed\n");
    return 0;
}
