// Loads and stores of several words, in both instruction sets, take an alignment fault at an address that is not a
// multiple of four whatever SCTLR.A says: each of them must reach the abort handler with an alignment status.

    .syntax unified
    .arm
    .equ SYS_EXIT, 0x18
    .equ ADP_STOPPED_APPLICATION_EXIT, 0x20026
    .equ ADP_STOPPED_RUN_TIME_ERROR, 0x20023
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
