// The exclusive accesses, in both instruction sets, take an alignment fault at an address that is not a multiple
// of their size whatever SCTLR.A says; a store-exclusive checks its alignment before its monitor, so that it
// faults even when the monitor is clear, and writes no status. Each must reach the abort handler with an
// alignment status.

    .syntax unified
    .arm
#include "data_aborts.inc"
    .equ EXPECTED, 9

    .text
    .global _start
_start:
    ldr r0, =vectors
    mcr p15, 0, r0, c12, c0, 0  // VBAR
    ldr r5, =buffer + 2
    ldr r4, =buffer + 4
    ldr r6, =buffer + 3
    mov r7, #0
    mov r3, #9
    adr r10, 1f
    ldrex r0, [r5]
1:  adr r10, 1f
    ldrexd r0, r1, [r4]
1:  clrex
    adr r10, 1f
    strex r3, r0, [r5]
1:  adr r10, 1f
    strexh r3, r0, [r6]
1:  adr r10, 1f
    strexd r3, r0, r1, [r4]
1:  cmp r3, #9
    bne fail
    // A store-exclusive that is aligned and finds the monitor clear fails, with no fault.
    strex r3, r0, [r4]
    cmp r3, #1
    bne fail
    adr r0, thumb_part + 1
    bx r0

    .thumb
thumb_part:
    adr r10, 1f
    ldrex r0, [r5]
1:  adr r10, 1f
    strex r3, r0, [r5]
1:  adr r10, 1f
    strexh r3, r0, [r6]
1:  adr r10, 1f
    strexd r3, r0, r1, [r4]
1:  ldr r0, =check
    bx r0

    .arm
    .balign 4
check:
    cmp r3, #1
    bne fail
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
