// Writes of SCTLR_EL1 and the TLB. A data page is read once, so that the TLB holds its entry, and its descriptor
// then moves to another page with no invalidation: the entry stays while only the enables of pointer authentication
// change, which no translation depends on, and pointer authentication follows them at once; a write that changes any
// other control drops it, and the new page is seen.
//
// The program starts at EL3 and drops to EL1. The result is a PSCI call through SMC: SYSTEM_OFF when every check
// passed, which ends the emulator, and CPU_OFF otherwise, with the number of the failed step at FAILED_STEP.

#include "checks.inc"

    // Tables for a 39-bit range, starting at level 1.
    .equ L1, 0x800000
    .equ L2, 0x801000
    .equ L3, 0x802000

    .equ VA_DATA, 0x200000
    .equ PA_DATA_A, 0x400000  // holds 10
    .equ PA_DATA_B, 0x401000  // holds 11

    .equ SCTLR_M, 1 << 0
    .equ SCTLR_UCI, 1 << 26
    .equ SCTLR_PAUTH, (1 << 31) | (1 << 30) | (1 << 27) | (1 << 13)

.macro check_data step, value
    mov x27, #\step
    ldr x9, =VA_DATA
    ldr x1, [x9]
    cmp x1, #\value
    b.ne fail
.endm

// Whether PACIA changes a pointer: it does only while SCTLR_EL1.EnIA is set.
.macro check_signs step, signs
    mov x27, #\step
    ldr x1, =0x123450
    mov x2, x1
    mov x3, #7
    pacia x1, x3
    cmp x1, x2
    .if \signs
    b.eq fail
    .else
    b.ne fail
    .endif
.endm

.macro sctlr_change clear, set
    mrs x0, sctlr_el1
    ldr x1, =\clear
    bic x0, x0, x1
    ldr x1, =\set
    orr x0, x0, x1
    msr sctlr_el1, x0
    isb
.endm

    .text
    .global _start
_start:
    mov x27, #1
    put_word PA_DATA_A, 10
    put_word PA_DATA_B, 11

    zero_tables L1, 0x3000

    // This program, the data pages and the tables one to one, as blocks; the data page through level 3.
    put L1, 0, L2 | VALID_TABLE
    put L2, 0, 0x000000 | AF | INNER_SHAREABLE | BLOCK
    put L2, 1, L3 | VALID_TABLE
    put L2, 2, 0x400000 | AF | INNER_SHAREABLE | BLOCK
    put L2, 4, 0x800000 | AF | INNER_SHAREABLE | BLOCK
    put L3, 0, PA_DATA_A | AF | INNER_SHAREABLE | PAGE

    // EL1 is Non-secure and AArch64, and its pointer authentication is not trapped.
    ldr x0, =vectors
    msr vbar_el1, x0
    ldr x0, =(1 << 17) | (1 << 16) | (1 << 10) | 1
    msr scr_el3, x0
    ldr x0, =(1 << 41) | (1 << 40) | (1 << 31)
    msr hcr_el2, x0
    mov x0, #0x3c5
    msr spsr_el3, x0
    ldr x0, =at_el1
    msr elr_el3, x0
    eret

at_el1:
    mov x27, #2
    el1_translation
    ldr x0, =L1
    msr ttbr0_el1, x0
    ldr x0, =0x1234
    msr apiakeylo_el1, x0
    msr apiakeyhi_el1, x0
    sctlr_change SCTLR_PAUTH, SCTLR_M
    check_signs 3, 0

    // The entry is made, and the descriptor moves behind it.
    check_data 4, 10
    put L3, 0, PA_DATA_B | AF | INNER_SHAREABLE | PAGE
    dsb ish

    // The enables of pointer authentication, on and off again: the entry stays, and PACIA signs only between.
    sctlr_change 0, SCTLR_PAUTH
    check_signs 5, 1
    check_data 6, 10
    sctlr_change SCTLR_PAUTH, 0
    check_signs 7, 0
    check_data 8, 10

    // Any other control: the entry goes, and the new page is seen.
    sctlr_change 0, SCTLR_UCI
    check_data 9, 11

    system_off

    fail_with_step

    failing_vectors

    .ltorg
