// A walk of the 16 KB or the 64 KB granule at EL3, chosen by the symbol GRANULE (16 or 64): a block that maps this
// program one to one, a page of a level-3 table, and the translation fault of an invalid page.
//
// The result is a PSCI call through SMC: SYSTEM_OFF when every check passed, which ends the emulator, and CPU_OFF
// otherwise, with the number of the failed step at FAILED_STEP.

#include "checks.inc"

    .equ L2, 0x800000
    .equ L3, 0x810000
    .equ TARGET, 0x400000

    // Both granules start at level 2 here: 42 bits of VA with 64 KB, 36 with 16 KB.
    .if GRANULE == 64
    .equ PAGE_SIZE, 0x10000
    .equ BLOCK_SIZE, 0x20000000
    .equ TG0, 1
    .equ T0SZ, 22
    .else
    .equ PAGE_SIZE, 0x4000
    .equ BLOCK_SIZE, 0x2000000
    .equ TG0, 2
    .equ T0SZ, 28
    .endif

    // The second level-2 entry points at the level-3 table.
    .equ VA_PAGE, BLOCK_SIZE
    .equ VA_NONE, BLOCK_SIZE + PAGE_SIZE

    .text
    .global _start
_start:
    mov x27, #1
    ldr x0, =vectors
    msr vbar_el3, x0
    ldr x0, =L2
    ldr x1, =0x20000
1:  str xzr, [x0], #8
    subs x1, x1, #8
    b.ne 1b

    put L2, 0, 0 | AF | INNER_SHAREABLE | BLOCK
    put L2, 1, L3 | VALID_TABLE
    put L3, 0, TARGET | AF | INNER_SHAREABLE | PAGE

    mov x0, #0xff
    msr mair_el3, x0
    ldr x0, =(1 << 31) | (1 << 23) | (2 << 16) | (TG0 << 14) | (3 << 12) | (1 << 10) | (1 << 8) | T0SZ
    msr tcr_el3, x0
    ldr x0, =L2
    msr ttbr0_el3, x0
    isb
    mrs x0, sctlr_el3
    orr x0, x0, #1
    msr sctlr_el3, x0
    isb

    // The page goes where its descriptor says, at its offset within the page.
    mov x27, #2
    ldr x0, =VA_PAGE + PAGE_SIZE - 8
    ldr x1, =0x0123456789abcdef
    str x1, [x0]
    ldr x2, =TARGET + PAGE_SIZE - 8
    ldr x3, [x2]
    cmp x3, x1
    b.ne fail

    // The next page is invalid: a translation fault at level 3, and the handler steps over the load.
    mov x27, #3
    ldr x0, =VA_NONE
    ldr x24, =0x96000007
    mov x20, x0
    mov x23, #0
    ldr x4, [x0]
    cbz x23, fail

    mov x27, #4
    system_off

fail:
    mrs x0, sctlr_el3
    bic x0, x0, #1
    msr sctlr_el3, x0
    isb
    mov x0, #FAILED_STEP
    str x27, [x0]
    ldr x0, =PSCI_CPU_OFF
    smc #0
    b .

// Checks the syndrome in x24 and the fault address in x20, notes the fault in x23, and steps over the access.
sync_handler:
    mrs x10, esr_el3
    cmp x10, x24
    b.ne fail
    mrs x10, far_el3
    cmp x10, x20
    b.ne fail
    mov x23, #1
    mrs x10, elr_el3
    add x10, x10, #4
    msr elr_el3, x10
    eret

unexpected:
    b fail

    .balign 2048
vectors:
    .irp slot, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    .balign 128
    .if \slot == 4
    b sync_handler
    .else
    b unexpected
    .endif
    .endr

    .ltorg
