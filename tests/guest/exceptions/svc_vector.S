// System calls of AArch64 whose vector runs straight after them, with the MMU off: many rounds of the same calls, so
// that each vector's code is found again, from EL0 to EL1, from EL0 to EL2 under a host kernel and back to EL1 from
// the same code, at EL1 from the last word of a page; a hardware breakpoint on the vector that EL2 takes through
// MDCR_EL2.TDE before the vector's first instruction, and no more once it is disabled; a software step of the call,
// which completes with the call; a call whose handler rewrites the code that it returns to and the code of its own
// block; and a vector that cannot be fetched.
//
// Each handler notes the syndrome, the return address, the saved state and the level, and goes on at x28 without
// returning. A semihosting exit ends the run, with status 0 when every check passed and otherwise the number of the
// failed step.

#include "checks.inc"
    .equ EL0T, 0x3c0                               // EL0, interrupts masked
    .equ EL1H, 0x3c5
    .equ SS, 1 << 21
    .equ ROUNDS, 40
    .equ HCR_RW, 1 << 31
    .equ HCR_TGE, 1 << 27
    .equ HCR_E2H, 1 << 34
    .equ UNMAPPED, 0x90000000

// The handler's notes: x21 the syndrome, x22 the return address, x23 the saved state, x24 CurrentEL, x26 the slot.
.macro vectors name, esr, elr, spsr
    .balign 2048
\name:
    .irp slot, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    .balign 128
    mov x26, #\slot
    mrs x21, \esr
    mrs x22, \elr
    mrs x23, \spsr
    mrs x24, currentel
    br x28
    .endr
.endm

// Goes to `code` at the level and with the state `spsr` by a return from EL`el`, and, at `next`, checks that the
// first exception had the syndrome `esr`, the return address `elr` and the slot `slot` at level `to`.
.macro enter step, el, spsr, code, next, to, slot, esr, elr
    mov x27, #\step
    ldr x0, =\spsr
    msr spsr_el\el, x0
    ldr x0, =\code
    msr elr_el\el, x0
    ldr x28, =\next
    eret
\next:
    check x24, \to << 2
    check x26, \slot
    check x21, \esr
    check x22, \elr
.endm

    .text
    .global _start
_start:
    mov x27, #1
    vector_bases
    mov x0, #(1 << 0 | 1 << 3 | 3 << 4 | 1 << 8 | 1 << 10)  // SCR_EL3: NS, EA, the RES1 bits, HCE, RW
    msr scr_el3, x0
    ldr x0, =HCR_RW
    msr hcr_el2, x0
    msr mdcr_el2, xzr
    msr mdcr_el3, xzr
    msr mdscr_el1, xzr
    msr oslar_el1, xzr
    isb
    mov x0, #0x3c9
    msr spsr_el3, x0
    ldr x0, =at_el2
    msr elr_el3, x0
    eret

at_el2:
    // Rounds of EL0's call to EL1, which EL1 returns from to EL2: the same code each time, EL1's vector found again.
    mov x20, #0
el1_round:
    enter 2, 2, EL0T, el0_call, back_from_el1, 1, 8, 0x56000011, el0_call_svc + 4
    check x23, EL0T
    ldr x28, =el1_returned
    hvc #0
el1_returned:
    check x24, 2 << 2
    add x20, x20, #1
    cmp x20, #ROUNDS
    b.ne el1_round

    // Under a host kernel the same call goes to EL2, and with TGE clear again to EL1, in turns.
    mov x20, #0
host_round:
    ldr x0, =(HCR_RW | HCR_TGE | HCR_E2H)
    msr hcr_el2, x0
    isb
    enter 3, 2, EL0T, el0_call, back_at_host, 2, 8, 0x56000011, el0_call_svc + 4
    ldr x0, =HCR_RW
    msr hcr_el2, x0
    isb
    enter 4, 2, EL0T, el0_call, back_from_guest, 1, 8, 0x56000011, el0_call_svc + 4
    ldr x28, =guest_returned
    hvc #0
guest_returned:
    add x20, x20, #1
    cmp x20, #ROUNDS
    b.ne host_round

    // An SVC in the last word of a page returns to the first word of the next.
    mov x20, #0
page_end_round:
    enter 5, 2, EL1H, page_end_call, back_from_page_end, 1, 4, 0x56000022, page_end_svc + 4
    ldr x28, =page_end_returned
    hvc #0
page_end_returned:
    add x20, x20, #1
    cmp x20, #ROUNDS
    b.ne page_end_round

    // A breakpoint of EL1 on EL1's vector for EL0's calls, taken to EL2 through MDCR_EL2.TDE: EL2 is entered at the
    // vector's address, before its first instruction runs, once the vector's code has been found many times over.
    mov x0, #(1 << 8)                              // MDCR_EL2.TDE
    msr mdcr_el2, x0
    mov x0, #(1 << 15)                             // MDSCR_EL1.MDE
    msr mdscr_el1, x0
    ldr x0, =vectors_el1 + 8 * 128
    msr dbgbvr0_el1, x0
    mov x0, #(1 | 1 << 1 | 0xf << 5)               // enabled, EL1, the four bytes
    msr dbgbcr0_el1, x0
    isb
    enter 6, 2, EL0T, el0_call, at_breakpoint, 2, 8, 0xc2000022, vectors_el1 + 8 * 128
    check x23, EL1H
    // Disabled, the breakpoint lets the vector run, which finds the call's own state.
    msr dbgbcr0_el1, xzr
    isb
    mov x26, #99
    ldr x28, =vector_ran
    eret
vector_ran:
    check x24, 1 << 2
    check x26, 8
    check x21, 0x56000011
    check x22, el0_call_svc + 4
    ldr x28, =breakpoint_done
    hvc #0
breakpoint_done:
    enter 7, 2, EL0T, el0_call, no_breakpoint, 1, 8, 0x56000011, el0_call_svc + 4
    ldr x28, =step_set_up
    hvc #0

    // A software step of EL0's call: the call is the stepped instruction, and its exception saves the step as
    // completed. A return with the step still active then takes the step exception before any instruction.
step_set_up:
    msr mdcr_el2, xzr
    msr mdscr_el1, xzr
    isb
    mov x0, #EL1H
    msr spsr_el2, x0
    ldr x0, =at_el1
    msr elr_el2, x0
    eret
at_el1:
    mov x0, #1                                     // MDSCR_EL1.SS
    msr mdscr_el1, x0
    isb
    enter 8, 1, EL0T | SS, el0_call_svc, after_stepped_call, 1, 8, 0x56000011, el0_call_svc + 4
    check x23, EL0T
    enter 9, 1, EL0T, el0_call_svc + 4, after_pending_step, 1, 8, 0xca000022, el0_call_svc + 4
    msr mdscr_el1, xzr
    isb

    // EL1 rewrites, each round with another immediate, the instruction that its call returns to and the one before
    // the call, in the call's own block: the return runs the new one, and the call after it comes back with its
    // result; the next round's call comes with the result of the other.
    mov x20, #1
    ldr x1, =el0_rewritten_call
    bl write_mov_x3
rewrite_round:
    enter 10, 1, EL0T, el0_rewritten_call, at_rewrite, 1, 8, 0x56000033, el0_rewritten + 4
    cmp x3, x20
    b.ne fail
    add x20, x20, #1
    ldr x1, =el0_rewritten_call
    bl write_mov_x3
    sub x20, x20, #1
    ldr x1, =el0_rewritten + 4
    bl write_mov_x3
    mov x3, #0
    ldr x28, =after_rewrite
    eret
after_rewrite:
    check x24, 1 << 2
    check x21, 0x56000034
    cmp x3, x20
    b.ne fail
    add x20, x20, #1
    cmp x20, #ROUNDS
    b.ne rewrite_round

    // A vector that cannot be fetched: the fetch's external abort, which SCR_EL3.EA takes to EL3, comes from EL1 at
    // the vector's address, the call having been taken.
    ldr x0, =UNMAPPED
    msr vbar_el1, x0
    isb
    enter 11, 1, EL0T, el0_call, vector_unfetchable, 3, 8, 0x82000010, UNMAPPED + 8 * 128
    mrs x0, far_el3
    check x0, UNMAPPED + 8 * 128
    check x23, EL1H
    mrs x0, esr_el1
    check x0, 0x56000011
    mov x27, #0

    exit_on_fail

el0_call:
    mov x1, #1
el0_call_svc:
    svc #0x11
    b .

el0_rewritten_call:
    mov x3, #0
el0_rewritten:
    svc #0x33
    mov x3, #0
    svc #0x34
    b .

// Writes MOV X3, #x20 at x1, and makes it the code there.
write_mov_x3:
    ldr x0, =0xd2800003
    orr x0, x0, x20, lsl #5
    str w0, [x1]
    dc cvau, x1
    dsb ish
    ic ivau, x1
    dsb ish
    isb
    ret

    vectors vectors_el3, esr_el3, elr_el3, spsr_el3
    vectors vectors_el2, esr_el2, elr_el2, spsr_el2
    vectors vectors_el1, esr_el1, elr_el1, spsr_el1

    .ltorg

    .balign 4096
    .skip 4096 - 8
page_end_call:
    mov x1, #2
page_end_svc:
    svc #0x22
    b .

    .data
    .balign 8
exit_block:
    .quad 0, 0
