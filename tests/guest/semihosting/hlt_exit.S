// Ends the program through the Thumb form of the semihosting call, HLT #0x3C, with the status 7, on an M-profile
// CPU from its reset.

    .syntax unified
    .thumb
    .equ SYS_EXIT_EXTENDED, 0x20
    .equ ADP_STOPPED_APPLICATION_EXIT, 0x20026
    .equ SRAM, 0x20000000

    .text
    .global _start
_start:
    .word SRAM + 0x1000                            // the initial stack
    .word reset + 1

    .thumb_func
reset:
    ldr r1, =SRAM
    ldr r0, =ADP_STOPPED_APPLICATION_EXIT
    str r0, [r1]
    movs r0, #7
    str r0, [r1, #4]
    movs r0, #SYS_EXIT_EXTENDED
    .inst.n 0xbabc                                 // HLT #0x3C, which the assembler gives only ARMv8
    b .
    .ltorg
