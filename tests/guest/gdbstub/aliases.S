// One pair of physical pages of code, mapped at two virtual addresses, for the debugger to set a breakpoint at one
// while the other runs the same code. Each window, X and Y, maps a caller, which calls the routine on the next page
// with a direct call, and the routine, which counts its calls in x20. The program calls X once and stops at
// `first_done`, calls Y ROUNDS times, so that the caller's call is chained to the routine while it runs at Y, and
// then calls X again before it switches the machine off through PSCI.
//
// The program starts at EL3 and drops to EL1. A failed check, or any exception taken at EL1, stops at `failed`.

    .equ BASE, 0x100000
    .equ PSCI_SYSTEM_OFF, 0x84000008
    .equ ROUNDS, 100

    // Tables for a 39-bit range, starting at level 1. Every page is mapped on its own.
    .equ L1, 0x800000
    .equ L2, 0x801000
    .equ L3, 0x802000
    .equ PROGRAM_PAGES, 16

#include "../mmu/tables.inc"

    .equ PA_CALLER, 0x180000
    .equ PA_ROUTINE, 0x181000
    // The two windows share no slot of the TLB with each other or with the program, in a table of 64 slots or more,
    // whether the TLB's pages are of 1 KB or of 4 KB.
    .equ X_CALLER, 0x134000
    .equ X_ROUTINE, 0x135000
    .equ Y_CALLER, 0x158000
    .equ Y_ROUTINE, 0x159000

// A direct call to an address outside the program, which is linked at BASE.
.macro call_absolute target
    .inst 0x94000000 | (((\target - BASE - (. - _start)) >> 2) & 0x3ffffff)
.endm

    .text
    .global _start
_start:
    put_word PA_CALLER, 0xaa1e03f3       // mov x19, x30
    put_word PA_CALLER + 4, 0x940003ff   // bl to the start of the next page
    put_word PA_CALLER + 8, 0xaa1303fe   // mov x30, x19
    put_word PA_CALLER + 12, 0xd65f03c0  // ret
    put_word PA_ROUTINE, 0x91000694      // add x20, x20, #1
    put_word PA_ROUTINE + 4, 0xd65f03c0  // ret
    ic iallu

    zero_tables L1, 0x3000

    // This program one to one, and the two windows.
    ldr x0, =L3 + 8 * (BASE >> 12)
    ldr x1, =BASE | AF | INNER_SHAREABLE | PAGE
    mov x2, #PROGRAM_PAGES
1:  str x1, [x0], #8
    add x1, x1, #0x1000
    subs x2, x2, #1
    b.ne 1b
    put L1, 0, L2 | VALID_TABLE
    put L2, 0, L3 | VALID_TABLE
    .irp window, X, Y
    put L3, \window\()_CALLER >> 12, PA_CALLER | AF | INNER_SHAREABLE | PAGE
    put L3, \window\()_ROUTINE >> 12, PA_ROUTINE | AF | INNER_SHAREABLE | PAGE
    .endr

    el1_from_el3 at_el1

at_el1:
    el1_translation
    ldr x0, =L1
    msr ttbr0_el1, x0
    isb
    mrs x0, sctlr_el1
    orr x0, x0, #1
    msr sctlr_el1, x0
    isb

    mov x20, #0
    call_absolute X_CALLER
first_done:
    ldr x22, =ROUNDS
1:  call_absolute Y_CALLER
    subs x22, x22, #1
    b.ne 1b
    call_absolute X_CALLER

    cmp x20, #ROUNDS + 2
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
