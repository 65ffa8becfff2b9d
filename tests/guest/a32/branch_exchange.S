// BX from ARMv4T, and BXJ where the CPU has the trivial Jazelle, which makes it a BX: in A32, and from ARMv6T2 in
// T32. Where the CPU lacks one it is undefined. The undefined-instruction vector at 0 counts them and returns past
// the instruction; a branch that runs skips the count of its fall-through. The run ends with status 0 when the count
// is EXPECTED and every branch that ran went where it should, otherwise with the number of the failed step.

#include "exit_status.inc"
#include "undefined_vector.inc"

    .syntax unified
    .arm

    .text
    .global _start
_start:
    undefined_vector undefined
    mov r6, #0
    mov r11, #1
    adr r0, 1f
    bx r0
    add r6, r6, #1
1:  mov r11, #2
    adr r0, 1f
    bxj r0
    add r6, r6, #1
1:
#ifdef WITH_T32
    mov r11, #3
    adr r0, thumb_part + 1
    bx r0
    b fail

    .thumb
thumb_part:
    adr r1, 1f + 1
    bxj r1
    adds r6, #1
1:  adr r1, 2f
    bxj r1
    b fail
    .arm
2:
#endif
    mov r11, #4
    cmp r6, #EXPECTED
    bne fail
    mov r11, #0
fail:
    exit_with_status

// Back past the undefined instruction: LR is 4 past it in A32 and 2 in Thumb, where the one tested is 32-bit.
undefined:
    mrs r12, spsr
    tst r12, #0x20
    addne lr, lr, #2
    movs pc, lr
    .ltorg

