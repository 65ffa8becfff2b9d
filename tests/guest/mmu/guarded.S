// Branch target checks on a guarded page: a call that lands on an instruction that is no landing pad takes the
// branch target exception, one that lands on BTI C does not, and SB, which ends its block without being a branch,
// leaves no branch type behind for the first instruction of the next page.
//
// The program starts at EL3 and drops to EL1. The result is a PSCI call through SMC: SYSTEM_OFF when every check
// passed, which ends the emulator, and CPU_OFF otherwise, with the number of the failed step at FAILED_STEP.

#include "checks.inc"

    .equ L1, 0x800000
    .equ L2, 0x801000
    .equ L3, 0x802000

    .equ GUARDED, 1 << 50

    // A plain page, and the guarded page after it.
    .equ VA_PLAIN, 0x201000
    .equ VA_GUARDED, 0x202000
    .equ PA_PLAIN, 0x405000
    .equ PA_GUARDED, 0x406000

    .equ EC_BRANCH_TARGET, 0x0d

// Calls `target` twice (the second time through the block made the first time): x0 must come back as `value`, and
// x26 as the exception class taken on the way, or 0.
.macro check_call step, target, value, class=0
    mov x27, #\step
    ldr x9, =\target
    .rept 2
    mov x0, #0
    mov x26, #0
    blr x9
    cmp x0, #\value
    b.ne fail
    cmp x26, #\class
    b.ne fail
    .endr
.endm

    .text
    .global _start
_start:
    mov x27, #1
    put_word PA_PLAIN + 0xffc, 0xd50330ff     // sb, and on into the guarded page
    put_word PA_GUARDED, 0xd2800020           // mov x0, #1
    put_word PA_GUARDED + 4, 0xd65f03c0       // ret
    put_word PA_GUARDED + 8, 0xd503245f       // bti c
    put_word PA_GUARDED + 0xc, 0xd2800040     // mov x0, #2
    put_word PA_GUARDED + 0x10, 0xd65f03c0    // ret
    ic iallu

    zero_tables L1, 0x3000

    // This program, the physical pages and the tables are mapped one to one as blocks.
    put L1, 0, L2 | VALID_TABLE
    put L2, 0, 0x000000 | AF | INNER_SHAREABLE | BLOCK
    put L2, 1, L3 | VALID_TABLE
    put L2, 2, 0x400000 | AF | INNER_SHAREABLE | BLOCK
    put L2, 4, 0x800000 | AF | INNER_SHAREABLE | BLOCK
    put L3, 1, PA_PLAIN | AF | INNER_SHAREABLE | PAGE
    put L3, 2, PA_GUARDED | GUARDED | AF | INNER_SHAREABLE | PAGE

    el1_from_el3 at_el1

at_el1:
    mov x27, #2
    el1_translation
    ldr x0, =L1
    msr ttbr0_el1, x0
    isb
    mrs x0, sctlr_el1
    orr x0, x0, #1
    msr sctlr_el1, x0
    isb

    // A call to the first word of the guarded page is refused there; one to its BTI C is not.
    check_call 3, VA_GUARDED, 0, EC_BRANCH_TARGET
    check_call 4, VA_GUARDED + 8, 2
    // A call to the last word of the plain page, SB, whose block ends there: the next block starts on the guarded
    // page with no branch type left, so its first word runs.
    check_call 5, VA_PLAIN + 0xffc, 1

    system_off

    fail_with_step

// A synchronous exception at EL1: the class goes to x26, and the call returns to its caller.
refused:
    mrs x26, esr_el1
    lsr x26, x26, #26
    msr elr_el1, x30
    eret

    .balign 2048
vectors:
    .irp slot, 0, 1, 2, 3
    .balign 128
    b fail
    .endr
    .balign 128
    b refused
    .irp slot, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    .balign 128
    b fail
    .endr

    .ltorg
