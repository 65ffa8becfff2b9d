// Loads and stores of several words, in both instruction sets, take an alignment fault at an address that is not a
// multiple of four whatever SCTLR.A says: each of them must reach the abort handler with an alignment status.

    .syntax unified
    .arm
#include "data_aborts.inc"
    .equ EXPECTED, 5

    .text
    .global _start
_start:
    ldr r0, =vectors
    mcr p15, 0, r0, c12, c0, 0  // VBAR
    ldr r5, =buffer + 2
    mov r7, #0
    mov r6, sp
    adr r10, 1f
    ldm r5, {r0, r1}
1:  adr r10, 1f
    stm r5, {r0, r1}
1:  mov sp, r5
    adr r10, 1f
    push {r0, r1}
1:  mov sp, r6
    adr r0, thumb_part + 1
    bx r0

    .thumb
thumb_part:
    adr r10, 1f
    ldm.w r5, {r0, r1}
1:  mov sp, r5
    adr r10, 1f
    pop {r0, r1}
1:  mov sp, r6
    ldr r0, =check
    bx r0

    .arm
    .balign 4
check:
    cmp r7, #EXPECTED
    bne fail
    ldr r1, =ADP_STOPPED_APPLICATION_EXIT
    b exit

    alignment_fault_handler

    fail_and_exit

    data_abort_vectors

    .ltorg

    .data
    .balign 8
buffer:
    .space 32
