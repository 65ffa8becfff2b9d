// BKPT runs whatever the condition that an IT block gives it, here one that fails: it must reach the prefetch abort
// handler with a debug event, once for each BKPT, and the instructions of the block after it keep their conditions.
// BKPT #0xab is a breakpoint too, in both instruction sets, with semihosting on: only M-profile cores make semihosting
// calls by it. The run ends with status 0 when every check passed, otherwise with the number of the failed step.

#include "exit_status.inc"

    .syntax unified
    .arm

    .text
    .global _start
_start:
    ldr r0, =vectors
    mcr p15, 0, r0, c12, c0, 0  // VBAR
    mov r6, #0
    mov r7, #0
    mov r11, #1
    adr r0, thumb_part + 1
    bx r0

    .thumb
thumb_part:
    movs r1, #0
    cmp r1, #0  // Z set: NE fails
    itet ne
    .inst.n 0xbe01  // bkptne 1
    addeq r7, #1
    .inst.n 0xbe02  // bkptne 2
    ite eq
    addeq r7, #2
    .inst.n 0xbe03  // bkptne 3
    movw r0, #0xffff  // no semihosting operation
    bkpt #0xab
    ldr r0, =check
    bx r0

    .arm
    .balign 4
check:
    movw r0, #0xffff
    bkpt #0xab
    mov r11, #2
    cmp r6, #5
    bne fail
    mov r11, #3
    cmp r7, #3
    bne fail
    mov r11, #0
fail:
    exit_with_status

// A debug event: back past the BKPT, whose abort LR is 4 past it in either state, with the IT state that follows it,
// as a debugger that steps over it would leave: the state that the abort saved is the BKPT's own.
prefetch_abort:
    mrc p15, 0, r8, c5, c0, 1  // IFSR
    ldr r9, =0x40f
    and r8, r8, r9
    cmp r8, #2  // debug event
    bne fail
    add r6, r6, #1
    mrs r8, spsr
    ubfx r9, r8, #25, #2
    ubfx r10, r8, #10, #6
    orr r9, r9, r10, lsl #2  // IT[7:0]
    tst r9, #7
    moveq r9, #0  // the last of its block
    andne r10, r9, #0xe0
    lslne r9, r9, #1
    andne r9, r9, #0x1f
    orrne r9, r9, r10
    bfi r8, r9, #25, #2
    lsr r9, r9, #2
    bfi r8, r9, #10, #6
    msr spsr_fsxc, r8
    tst r8, #0x20
    subsne pc, lr, #2
    movs pc, lr

    .balign 32
vectors:
    b fail  // reset
    b fail  // undefined instruction
    b fail  // supervisor call
    b prefetch_abort
    b fail  // data abort
    b fail
    b fail  // IRQ
    b fail  // FIQ
    .ltorg

