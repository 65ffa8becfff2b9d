// The BL and BLX pairs of Thumb on a core without Thumb-2. A prefix with its BL suffix is one call; with a BLX
// suffix, from ARMv5, it is a call into A32 code (BLX_ARM defined), otherwise undefined. A prefix followed by a
// halfword that is no suffix is undefined as a whole: it changes neither LR nor the following halfword's registers.
// The undefined-instruction vector at 0 counts in r6 and returns past the pair. The run ends with status 0 when every
// check passed, otherwise with the number of the failed step.

#include "exit_status.inc"
#include "undefined_vector.inc"

    .syntax unified
    .arm

    .text
    .global _start
_start:
    undefined_vector undefined
    mov r6, #0
    adr r0, thumb_part + 1
    bx r0

    .thumb
    .balign 4
thumb_part:
    // A BL pair calls, with LR the halfword after it and bit 0 set.
    movs r5, #1
    movs r4, #0
    bl callee
after_call:
    cmp r4, #1
    bne thumb_fail
    movs r5, #2
    cmp r6, #0
    bne thumb_fail

    // A prefix followed by a MOVS: neither runs.
    movs r5, #3
    movs r7, #0x55
    mov lr, r7
    movs r0, #0
    .hword 0xf000
    movs r0, #1
    cmp r0, #0
    bne thumb_fail
    movs r5, #4
    cmp lr, r7
    bne thumb_fail
    cmp r6, #1
    bne thumb_fail

    // A prefix followed by another prefix: the pair is undefined, the halfword after it runs.
    movs r5, #5
    movs r0, #0
    .hword 0xf000, 0xf000
    movs r0, #1
    cmp r0, #1
    bne thumb_fail
    movs r5, #6
    cmp lr, r7
    bne thumb_fail
    cmp r6, #2
    bne thumb_fail

    // A BLX pair goes to A32 code.
    movs r5, #7
    movs r4, #0
    blx arm_callee
    cmp r4, #EXPECTED_BLX
    bne thumb_fail
    movs r5, #8
    cmp r6, #EXPECTED_UNDEFINED
    bne thumb_fail
    movs r5, #0
thumb_fail:
    mov r11, r5
    adr r0, fail
    bx r0

    .thumb_func
callee:
    // LR is the halfword after the pair, in Thumb state.
    ldr r0, =after_call + 1
    cmp lr, r0
    bne thumb_fail
    movs r4, #1
    bx lr
    .ltorg

    .arm
    .balign 4
arm_callee:
    mov r4, #1
    bx lr

fail:
    exit_with_status

// Back past the undefined pair: LR is 2 past its first halfword in Thumb; r6 counts.
undefined:
    add r6, r6, #1
    add lr, lr, #2
    movs pc, lr
    .ltorg
