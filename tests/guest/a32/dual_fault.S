// LDRD into its own base register, whose second word faults, on a CPU without the large physical address extension,
// where the pair is two accesses: the abort finds the base as it was, so that the load can be restarted.

    .syntax unified
    .arm
    .equ RAM_END, 0x01000000  // of a 16 MB machine
#include "data_aborts.inc"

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
    fail_and_exit

    data_abort_vectors

    .ltorg
