// Many address spaces at EL1, each keeping its entries while the others run: twelve ASIDs, as six processes have
// when each has one for the kernel and one for itself, read a data page and call a code page in turn. Then the
// tables move both pages without any invalidation, and every ASID must still reach the pages of before through
// the entries that it made, however many others ran since; after TLBI VMALLE1 every one reaches the new pages.
// The architecture lets a TLB keep such entries or lose them; this one keeps them, and losing them would mean
// that each switch refills its pages through the tables.
//
// The program starts at EL3 and drops to EL1. The result is a PSCI call through SMC: SYSTEM_OFF when every check
// passed, which ends the emulator, and CPU_OFF otherwise, with the number of the failed step at FAILED_STEP and
// the ASID at FAILED_STEP + 8.

#include "checks.inc"

    // Tables for a 39-bit range, starting at level 1, in a block that they map one to one.
    .equ L1, 0x800000
    .equ L2, 0x801000
    .equ L3, 0x802000

    .equ PAGE_FLAGS, NG | AF | INNER_SHAREABLE | PAGE

    // The virtual pages that move, in slots of their own, and the physical pages behind them.
    .equ VA_DATA, 0x255000
    .equ VA_CODE, 0x2a6000
    .equ L3_DATA, L3 + 8 * 0x55
    .equ L3_CODE, L3 + 8 * 0xa6
    .equ PA_DATA_A, 0x400000  // holds 10
    .equ PA_DATA_B, 0x401000  // holds 11
    .equ PA_CODE_1, 0x402000  // returns 1
    .equ PA_CODE_2, 0x403000  // returns 2

    .equ SPACES, 12

.macro put_at address, value
    ldr x0, =\address
    ldr x1, =\value
    str x1, [x0]
.endm

// For each ASID from 1 to SPACES: make it current, then read the data page and call the code page twice, and
// require what they give.
.macro each_space step, data, code
    mov x27, #\step
    mov x20, #1
1:  ldr x0, =L1
    orr x0, x0, x20, lsl #48
    msr ttbr0_el1, x0
    isb
    ldr x9, =VA_DATA
    ldr x1, [x9]
    cmp x1, #\data
    b.ne fail
    ldr x9, =VA_CODE
    blr x9
    cmp x0, #\code
    b.ne fail
    mov x0, #0
    blr x9
    cmp x0, #\code
    b.ne fail
    add x20, x20, #1
    cmp x20, #SPACES
    b.ls 1b
.endm

    .text
    .global _start
_start:
    mov x27, #1
    // The physical pages, written with the MMU off.
    put_word PA_DATA_A, 10
    put_word PA_DATA_B, 11
    put_word PA_CODE_1, 0xd2800020      // mov x0, #1
    put_word PA_CODE_1 + 4, 0xd65f03c0  // ret
    put_word PA_CODE_2, 0xd2800040      // mov x0, #2
    put_word PA_CODE_2 + 4, 0xd65f03c0  // ret
    ic iallu

    ldr x0, =L1
    mov x1, #0x3000
2:  str xzr, [x0], #8
    subs x1, x1, #8
    b.ne 2b

    // This program, the physical pages and the tables are mapped one to one, as global blocks.
    put_at L1, L2 | VALID_TABLE
    put_at L2, 0x000000 | AF | INNER_SHAREABLE | BLOCK
    put_at L2 + 8, L3 | VALID_TABLE
    put_at L2 + 16, 0x400000 | AF | INNER_SHAREABLE | BLOCK
    put_at L2 + 32, 0x800000 | AF | INNER_SHAREABLE | BLOCK
    put_at L3_DATA, PA_DATA_A | PAGE_FLAGS
    put_at L3_CODE, PA_CODE_1 | PAGE_FLAGS

    el1_from_el3 at_el1

at_el1:
    mov x27, #2
    el1_translation
    ldr x0, =L1 | (1 << 48)
    msr ttbr0_el1, x0
    isb
    mrs x0, sctlr_el1
    orr x0, x0, #1
    msr sctlr_el1, x0
    isb

    // Every space makes its entries, and finds them again after all the others ran.
    each_space 3, 10, 1
    each_space 4, 10, 1

    // Both pages move, with no invalidation: each space keeps what it had.
    put_at L3_DATA, PA_DATA_B | PAGE_FLAGS
    put_at L3_CODE, PA_CODE_2 | PAGE_FLAGS
    dsb ish
    isb
    each_space 5, 10, 1
    each_space 6, 10, 1

    // Invalidated, every space reaches the new pages.
    tlbi vmalle1
    dsb ish
    isb
    each_space 7, 11, 2

    system_off

fail:
    mov x0, #FAILED_STEP
    str x27, [x0]
    str x20, [x0, #8]
    ldr x0, =PSCI_CPU_OFF
    smc #0
    b .

    failing_vectors

    .ltorg
