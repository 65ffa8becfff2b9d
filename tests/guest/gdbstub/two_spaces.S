// Two address spaces at EL1, for the debugger to set its points in one while the other will run the same virtual
// pages from other physical pages. Space A (ASID 1) and space B (ASID 2) map VA_CODE, a routine that counts its
// calls in x20 in A and in x21 in B, and VA_DATA, a word that holds 10 in A and 11 in B. The program calls VA_CODE
// and reads VA_DATA in A, then calls VA_CODE in B, ROUNDS times, so that the call in A is chained to its routine and
// the TLB keeps A's entries while B runs. It then waits in B until the debugger writes a non-zero word at RELEASE,
// and goes back to A for one more round before it switches the machine off through PSCI. A calls its routine
// A_CALLS times a round from one place. With COMPUTED defined, the calls go through a register: A's call comes to be
// predicted in the first round, from its second call on, and then predicted even for the first call of a round,
// although B's has taken the routine's place in the jump cache meanwhile.
//
// The program starts at EL3 and drops to EL1. A failed check, or any exception taken at EL1, stops at `failed`.

    .equ BASE, 0x100000
    .equ PSCI_SYSTEM_OFF, 0x84000008
    .equ ROUNDS, 1000
    .equ A_CALLS, 4

    // Two sets of tables for a 39-bit range, starting at level 1, and a last level that both share. Every page is
    // mapped on its own, so that the TLB holds no larger one, whose flush would take every other entry with it.
    .equ A_L1, 0x800000
    .equ A_L2, 0x801000
    .equ A_L3, 0x802000
    .equ B_L1, 0x803000
    .equ B_L2, 0x804000
    .equ B_L3, 0x805000
    .equ SHARED_L3, 0x806000
    .equ PROGRAM_PAGES, 16

#include "../mmu/tables.inc"

    // Pages that share no slot of the TLB with each other or with the program's, in a table of 64 slots or more,
    // whether the TLB's pages are of 1 KB or of 4 KB, so that the call's block finds its routine's entry where it
    // left it.
    .equ VA_DATA, 0x234000
    .equ VA_CODE, 0x235000
    // The same page in both spaces, with no code.
    .equ RELEASE, 0x236000
    .equ PA_DATA_A, 0x400000
    .equ PA_DATA_B, 0x401000
    .equ PA_CODE_A, 0x402000
    .equ PA_CODE_B, 0x403000
    .equ PA_RELEASE, 0x404000

// A direct call to an address outside the program, which is linked at BASE.
.macro call_absolute target
    .inst 0x94000000 | (((\target - BASE - (. - _start)) >> 2) & 0x3ffffff)
.endm

.macro call_code
.ifdef COMPUTED
    ldr x9, =VA_CODE
    blr x9
.else
    call_absolute VA_CODE
.endif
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
    put_word PA_DATA_A, 10
    put_word PA_DATA_B, 11
    put_word PA_CODE_A, 0x91000694      // add x20, x20, #1
    put_word PA_CODE_A + 4, 0xd65f03c0  // ret
    put_word PA_CODE_B, 0x910006b5      // add x21, x21, #1
    put_word PA_CODE_B + 4, 0xd65f03c0  // ret
    ldr x0, =PA_RELEASE
    str xzr, [x0]
    ic iallu

    zero_tables A_L1, 0x7000

    // Both map this program one to one, as global pages.
    ldr x0, =SHARED_L3 + 8 * (BASE >> 12)
    ldr x1, =BASE | AF | INNER_SHAREABLE | PAGE
    mov x2, #PROGRAM_PAGES
1:  str x1, [x0], #8
    add x1, x1, #0x1000
    subs x2, x2, #1
    b.ne 1b
    .irp table, A, B
    put \table\()_L1, 0, \table\()_L2 | VALID_TABLE
    put \table\()_L2, 0, SHARED_L3 | VALID_TABLE
    put \table\()_L2, 1, \table\()_L3 | VALID_TABLE
    put \table\()_L3, (RELEASE - 0x200000) >> 12, PA_RELEASE | AF | INNER_SHAREABLE | PAGE
    .endr
    put A_L3, (VA_DATA - 0x200000) >> 12, PA_DATA_A | NG | AF | INNER_SHAREABLE | PAGE
    put A_L3, (VA_CODE - 0x200000) >> 12, PA_CODE_A | NG | AF | INNER_SHAREABLE | PAGE
    put B_L3, (VA_DATA - 0x200000) >> 12, PA_DATA_B | NG | AF | INNER_SHAREABLE | PAGE
    put B_L3, (VA_CODE - 0x200000) >> 12, PA_CODE_B | NG | AF | INNER_SHAREABLE | PAGE

    el1_from_el3 at_el1

at_el1:
    el1_translation
    use A_L1, 1
    mrs x0, sctlr_el1
    orr x0, x0, #1
    msr sctlr_el1, x0
    isb

    mov x20, #0
    mov x21, #0
    ldr x22, =ROUNDS
round:
    mov x5, #A_CALLS
    // Each call comes after the ISB, so that all are made from one block.
1:  use A_L1, 1
    // A read of the routine's page fills its entry again, after the flush that a new point makes, before the call
    // that was chained or predicted: only the entry itself can turn the call away then.
    ldr x9, =VA_CODE
    ldr w4, [x9]
    call_code
    subs x5, x5, #1
    b.ne 1b
    ldr x9, =VA_DATA
    ldr x3, [x9]
    ldr x0, =RELEASE
    ldr x1, [x0]
    cbnz x1, done
    use B_L1, 2
    call_code
    subs x22, x22, #1
    b.ne round

    ldr x0, =RELEASE
wait:
    ldr x1, [x0]
    cbz x1, wait
wait_end:
    b round

done:
    // Each space ran its own routine and read its own word.
    ldr x0, =(ROUNDS + 1) * A_CALLS
    cmp x20, x0
    b.ne failed
    cmp x21, #ROUNDS
    b.ne failed
    cmp x3, #10
    b.ne failed
    ldr x0, =PSCI_SYSTEM_OFF
    smc #0
failed:
    b failed

    .balign 2048
vectors:
    .irp slot, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    .balign 128
    b failed
    .endr

    .ltorg
