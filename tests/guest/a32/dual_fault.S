// LDRD into its own base register, whose second word faults, on a CPU without the large physical address extension,
// where the pair is two accesses: the abort finds the base as it was, so that the load can be restarted.

    .syntax unified
    .arm
    .equ RAM_END, 0x01000000  // of a 16 MB machine
    .equ SYS_EXIT, 0x18
    .equ ADP_STOPPED_APPLICATION_EXIT, 0x20026
    .equ ADP_STOPPED_RUN_TIME_ERROR, 0x20023

    .text
    .global _start
_start:
    ldr r0, =vectors
    mcr p15, 0, r0, c12, c0, 0  // VBAR
    ldr r0, =RAM_END - 4
    ldr r2, =0x11111111
    str r2, [r0]
    mov r4, r0
    ldrd r0, r1, [r0]  // the word at RAM_END is nowhere
    b fail

data_abort:
    cmp r0, r4
    bne fail
    ldr r1, =ADP_STOPPED_APPLICATION_EXIT
    b exit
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
