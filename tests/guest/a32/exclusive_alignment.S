// The exclusive accesses, in both instruction sets, take an alignment fault at an address that is not a multiple
// of their size whatever SCTLR.A says; a store-exclusive checks its alignment before its monitor, so that it
// faults even when the monitor is clear, and writes no status. Each must reach the abort handler with an
// alignment status.

    .syntax unified
    .arm
    .equ SYS_EXIT, 0x18
    .equ ADP_STOPPED_APPLICATION_EXIT, 0x20026
    .equ ADP_STOPPED_RUN_TIME_ERROR, 0x20023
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

// Returns to r10, past the faulting instruction, in the state that it ran in.
data_abort:
    mrc p15, 0, r8, c5, c0, 0  // DFSR
    ldr r9, =0x40f
    and r8, r8, r9
    cmp r8, #1  // alignment fault
    bne fail
    add r7, r7, #1
    movs pc, r10

fail:
    ldr r1, =ADP_STOPPED_RUN_TIME_ERROR
exit:
    mov r0, #SYS_EXIT
    svc 0x123456
    b .

    .balign 32
vectors:
    b fail  // reset
    b fail  // undefined instruction
    b fail  // supervisor call
    b fail  // prefetch abort
    b data_abort
    b fail
    b fail  // IRQ
    b fail  // FIQ

    .ltorg

    .data
    .balign 8
buffer:
    .space 32
