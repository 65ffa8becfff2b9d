// The syndrome and return address of software steps of AArch64 EL0, with the MMU off: after an instruction the
// step says whether it was a load-exclusive, and a step that is pending at the return, with no instruction
// stepped, says nothing of one. Then MDCR_EL2.TDE takes EL0's debug exceptions to EL2.
//
// The program starts at EL3 and goes to EL1, which runs each piece of EL0 code with the step active. The handler
// notes the syndrome and the return address and goes on at x28 without returning. A semihosting exit ends the run,
// with status 0 when every check passed and otherwise the number of the failed step.

#include "checks.inc"
    .equ EL0T, 0x3c0                               // EL0, interrupts masked
    .equ SS, 1 << 21

// Runs the EL0 code at `code` with the SPSR `spsr`; its first exception must have the syndrome `esr` and return to
// `elr`.
.macro run_el0 step, spsr, code, next, esr, elr
    mov x27, #\step
    ldr x0, =\spsr
    msr spsr_el1, x0
    ldr x0, =\code
    msr elr_el1, x0
    ldr x28, =\next
    eret
\next:
    check x21, \esr
    check x22, \elr
.endm

// The same from EL2, which returns to EL0 with EL1 set up as the frame left it.
.macro run_el0_from_el2 step, spsr, code, next, esr, elr
    mov x27, #\step
    ldr x0, =\spsr
    msr spsr_el2, x0
    ldr x0, =\code
    msr elr_el2, x0
    ldr x28, =\next
    eret
\next:
    mrs x0, currentel
    cmp x0, #(2 << 2)
    b.ne fail
    check x21, \esr
    check x22, \elr
.endm

    .text
    .global _start
_start:
    mov x27, #1
    vector_bases
    drop_to_el1 at_el1

at_el1:
    msr oslar_el1, xzr
    mov x0, #1                                     // MDSCR_EL1.SS
    msr mdscr_el1, x0
    isb
    ldr x2, =data
    // A step of an ordinary instruction and of a branch: ISV set, EX clear, at the next instruction to run.
    run_el0 2, EL0T | SS, stepped_nop, after_nop, 0xcb000022, stepped_nop + 4
    run_el0 3, EL0T | SS, stepped_branch, after_branch, 0xcb000022, branch_target
    // A load-exclusive sets EX, and a store-exclusive does not.
    run_el0 4, EL0T | SS, stepped_ldxr, after_ldxr, 0xcb000062, stepped_ldxr + 4
    run_el0 5, EL0T | SS, stepped_ldaxp, after_ldaxp, 0xcb000062, stepped_ldaxp + 4
    run_el0 6, EL0T | SS, stepped_stxr, after_stxr, 0xcb000022, stepped_stxr + 4
    // A return with SS clear leaves the step pending: the exception comes before the first instruction, with no
    // syndrome of one.
    run_el0 7, EL0T, stepped_nop, after_pending, 0xca000022, stepped_nop

    // MDCR_EL2.TDE takes the debug exceptions of EL0 to EL2: a step, and a breakpoint instruction, of A64 and of
    // AArch32.
    mov x27, #8
    ldr x28, =at_el2
    hvc #0
at_el2:
    mrs x0, currentel
    cmp x0, #(2 << 2)
    b.ne fail
    mov x0, #(1 << 8)                              // MDCR_EL2.TDE
    msr mdcr_el2, x0
    isb
    run_el0_from_el2 9, EL0T | SS, stepped_nop, after_nop_to_el2, 0xcb000022, stepped_nop + 4
    msr mdscr_el1, xzr
    isb
    run_el0_from_el2 10, EL0T, el0_brk, after_brk_to_el2, 0xf2000042, el0_brk
    run_el0_from_el2 11, 0x10, a32_bkpt, after_bkpt_to_el2, 0xe2000042, a32_bkpt
    // So are its hardware breakpoints and watchpoints, with the watched address in FAR_EL2.
    mov x0, #(1 << 15)                             // MDSCR_EL1.MDE
    msr mdscr_el1, x0
    ldr x0, =stepped_nop
    msr dbgbvr0_el1, x0
    mov x0, #(1 | 2 << 1 | 0xf << 5)               // enabled, EL0, the four bytes
    msr dbgbcr0_el1, x0
    isb
    run_el0_from_el2 12, EL0T, stepped_nop, after_breakpoint_to_el2, 0xc2000022, stepped_nop
    msr dbgbcr0_el1, xzr
    ldr x0, =data
    msr dbgwvr0_el1, x0
    mov x0, #(1 | 2 << 1 | 3 << 3 | 0xff << 5)     // enabled, EL0, loads and stores, the eight bytes
    msr dbgwcr0_el1, x0
    isb
    run_el0_from_el2 13, EL0T, stepped_ldxr, after_watchpoint_to_el2, 0xd2000022, stepped_ldxr
    mrs x0, far_el2
    ldr x1, =data
    cmp x0, x1
    b.ne fail
    msr dbgwcr0_el1, xzr
    msr mdscr_el1, xzr
    isb

    mov x27, #0
    exit_on_fail

el1_handler:
    mrs x21, esr_el1
    mrs x22, elr_el1
    br x28

el2_handler:
    mrs x21, esr_el2
    mrs x22, elr_el2
    br x28

el3_handler:
    mov x27, #99
    b fail

    branch_vectors vectors_el3, el3_handler
    branch_vectors vectors_el2, el2_handler
    branch_vectors vectors_el1, el1_handler

// The EL0 code; x2 holds the address of the data.
stepped_nop:
    nop
    nop
stepped_branch:
    b branch_target
    nop
branch_target:
    nop
stepped_ldxr:
    ldxr x1, [x2]
    nop
stepped_ldaxp:
    ldaxp x3, x4, [x2]
    nop
stepped_stxr:
    stxr w5, x1, [x2]
    nop
el0_brk:
    brk #0x42
    .balign 4
a32_bkpt:
    .inst 0xe1200472                               // bkpt #0x42

    .ltorg

    .data
    .balign 16
data:
    .quad 0, 0
exit_block:
    .quad 0, 0
