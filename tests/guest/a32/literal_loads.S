// T32 loads relative to the PC: the signed forms load and extend, and a byte or halfword load to the PC is a
// preload hint, which neither loads nor branches. The result word at RESULT ends as DONE when every check passes,
// or holds the number of the first that failed; a program that went astray leaves it 0.

    .syntax unified
    .arch armv7-a
    .equ RESULT, 0x101000
    .equ DONE, 0x600d

    .arm
    .global _start
_start:
    ldr r0, =thumb + 1
    bx r0

    .thumb
    .balign 4
thumb:
    ldr r9, =RESULT
    movs r8, #1
    ldrsh.w r0, halfword
    ldr r1, =0xffff8001
    cmp r0, r1
    bne fail
    movs r8, #2
    ldrsb.w r0, byte
    mvn r1, #0x7e
    cmp r0, r1
    bne fail
    movs r8, #3
    ldrh.w r0, halfword
    movw r1, #0x8001
    cmp r0, r1
    bne fail
    // Preloads, ahead of the code and behind it; a load of one into the PC would branch away.
    movs r8, #4
    .hword 0xf83f, 0xf8e5           // the halfword form, with the offset subtracted
    .hword 0xf8bf, 0xffff           // and added
    .hword 0xf81f, 0xfff0           // the byte form
    .hword 0xf93f, 0xf8e5           // the signed halfword form
    .hword 0xf91f, 0xf8e5           // the signed byte form
    movw r8, #DONE
fail:
    str r8, [r9]
1:  b 1b

    .balign 4
halfword:
    .hword 0x8001, 0
byte:
    .byte 0x81, 0, 0, 0
    .ltorg
