// A conditional read of a system register that is checked at run time, executed or skipped, and then instructions
// that use the PC, in the same block: ADR, a branch and a PC-relative load must find the addresses they were written
// for on both paths, in A32 and in a T32 IT block. The run ends with status 0 when every check passed, otherwise with
// the number of the failed step.

#include "exit_status.inc"

    .syntax unified

// In one block: the access under `cond`, then ADR, a PC-relative load and a branch, each checked.
.macro arm_case step, cond
    mov r11, #\step
    ldr r3, =1f
    ldr r4, =2f
    cmp r6, #0
    mrc\cond p15, 0, r1, c5, c0, 0  // DFSR
    adr r2, 1f
1:  ldr r5, 3f
    cmp r2, r3
    bne fail
    cmp r5, r4
    bne fail
    b 2f
    b fail
3:  .word 2f
2:
.endm

.macro thumb_case step, cond
    mov r11, #\step
    ldr r3, =1f
    ldr r4, =2f
    cmp r6, #0
    it \cond
    mrc\cond p15, 0, r1, c5, c0, 0
    adr r2, 1f
1:  ldr r5, 3f
    cmp r2, r3
    bne thumb_fail
    cmp r5, r4
    bne thumb_fail
    b 2f
    b thumb_fail
    .balign 4
3:  .word 2f
2:
.endm

    .text
    .arm
    .global _start
_start:
    mov r6, #0
    arm_case 1, eq
    arm_case 2, ne
    ldr r0, =thumb_cases + 1
    blx r0
    mov r11, #0
fail:
    exit_with_status
    .ltorg

    .thumb
    .balign 4
thumb_cases:
    thumb_case 3, eq
    thumb_case 4, ne
    bx lr
thumb_fail:
    ldr r0, =fail
    bx r0
    .ltorg

