// A loop that reads a virtual page through one base register, and halfway through its rounds moves the page to
// another physical one and invalidates its TLB entry, by VA or by all, and goes on. Run often, the loop is
// translated again as one unit of its blocks, whose accesses must see the move from the next round on. Also a loop
// that changes address space halfway, by a write of TTBR0_EL1 with another ASID, to tables that map the page
// elsewhere.
//
// The program starts at EL3 and drops to EL1. The result is a PSCI call through SMC: SYSTEM_OFF when every check
// passed, which ends the emulator, and CPU_OFF otherwise, with the number of the failed step at FAILED_STEP.

#include "checks.inc"

    // Two sets of tables for a 39-bit range, starting at level 1, in a block that both map one to one.
    .equ A_L1, 0x800000
    .equ A_L2, 0x801000
    .equ A_L3, 0x802000
    .equ B_L1, 0x803000
    .equ B_L2, 0x804000
    .equ B_L3, 0x805000

    .equ VA_DATA, 0x200000
    .equ PA_DATA_A, 0x400000  // holds 3 and 5
    .equ PA_DATA_B, 0x401000  // holds 1000 and 7000
    .equ ROUNDS, 1000

.macro put_quad address, value
    ldr x0, =\address
    ldr x1, =\value
    str x1, [x0]
.endm

// Sums the two words at VA_DATA in every round; in round ROUNDS / 2, after its loads, runs `move`, and the rounds
// after it see the page that it maps.
.macro flushing_loop step, move:vararg
    mov x27, #\step
    ldr x9, =VA_DATA
    mov x10, #0
    mov x11, #0
flushing_round_\step:
1:  ldr x1, [x9]
    ldr x2, [x9, #8]
    add x11, x11, x1
    add x11, x11, x2
    cmp x10, #ROUNDS / 2
    b.ne 2f
flushing_move_\step:
    \move
flushing_next_\step:
2:  add x10, x10, #1
    cmp x10, #ROUNDS
    b.ne 1b
flushing_done_\step:
    ldr x0, =(ROUNDS / 2 + 1) * (3 + 5) + (ROUNDS - ROUNDS / 2 - 1) * (1000 + 7000)
    cmp x11, x0
    b.ne fail
.endm

// Moves VA_DATA to PA_DATA_B in A's tables, or back to PA_DATA_A, and invalidates it with `tlbi`, whose operand
// names it in ASID 1.
.macro move_page physical, tlbi:vararg
    ldr x0, =A_L3
    ldr x1, =\physical | NG | AF | INNER_SHAREABLE | PAGE
    str x1, [x0]
    dsb ish
    ldr x0, =(1 << 48) | (VA_DATA >> 12)
    \tlbi
    dsb ish
    isb
.endm

// TTBR0_EL1 with an ASID in its top bits.
.macro use table, asid
    ldr x0, =\table | (\asid << 48)
    msr ttbr0_el1, x0
    isb
.endm

    .text
    .global _start
_start:
    mov x27, #1
    put_quad PA_DATA_A, 3
    put_quad PA_DATA_A + 8, 5
    put_quad PA_DATA_B, 1000
    put_quad PA_DATA_B + 8, 7000

    zero_tables A_L1, 0x6000

    // Both map this program and the tables one to one, as blocks; A maps VA_DATA to PA_DATA_A, and B to PA_DATA_B.
    .irp table, A, B
    put \table\()_L1, 0, \table\()_L2 | VALID_TABLE
    put \table\()_L2, 0, 0x000000 | AF | INNER_SHAREABLE | BLOCK
    put \table\()_L2, 1, \table\()_L3 | VALID_TABLE
    put \table\()_L2, 4, 0x800000 | AF | INNER_SHAREABLE | BLOCK
    .endr
    put A_L3, 0, PA_DATA_A | NG | AF | INNER_SHAREABLE | PAGE
    put B_L3, 0, PA_DATA_B | NG | AF | INNER_SHAREABLE | PAGE

    el1_from_el3 at_el1

at_el1:
    mov x27, #2
    el1_translation
    use A_L1, 1
    mrs x0, sctlr_el1
    orr x0, x0, #1
    msr sctlr_el1, x0
    isb

    // Each loop runs its code anew, at an address of its own, so each is hot on its own.
    flushing_loop 3, move_page PA_DATA_B, tlbi vaae1, x0
    move_page PA_DATA_A, tlbi vmalle1
    flushing_loop 4, move_page PA_DATA_B, tlbi vmalle1
    move_page PA_DATA_A, tlbi vaae1, x0
    flushing_loop 5, move_page PA_DATA_B, tlbi vale1, x0
    move_page PA_DATA_A, tlbi vmalle1
    flushing_loop 6, use B_L1, 2
    // Twice more, so that the regions of the first loops run again with their pages checked before.
    use A_L1, 1
    flushing_loop 7, move_page PA_DATA_B, tlbi vaae1, x0
    move_page PA_DATA_A, tlbi vmalle1
    flushing_loop 8, move_page PA_DATA_B, tlbi vaae1, x0

    system_off

    fail_with_step

    failing_vectors
    .ltorg
