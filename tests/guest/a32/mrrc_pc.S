// MRRC of the virtual count with its high word going to the PC, under instruction counting, where the count is an
// I/O register: the write of the PC is a branch, to the high word, 0 this early, where a stub goes on.

    .syntax unified
    .arm
    .equ SYS_EXIT, 0x18
    .equ ADP_STOPPED_APPLICATION_EXIT, 0x20026
    .equ ADP_STOPPED_RUN_TIME_ERROR, 0x20023

    .text
    .global _start
_start:
    mov r2, #0
    ldr r3, =0xe51ff004  // ldr pc, [pc, #-4]
    str r3, [r2]
    ldr r3, =branched
    str r3, [r2, #4]
    .inst 0xec5f0f1e  // mrrc p15, 1, r0, pc, c14
    ldr r1, =ADP_STOPPED_RUN_TIME_ERROR
    b exit
branched:
    ldr r1, =ADP_STOPPED_APPLICATION_EXIT
exit:
    mov r0, #SYS_EXIT
    svc 0x123456
    b .

    .ltorg
