// Pairs of each form, within a page and across the edge of two pages of RAM, each stored once; then the machine
// switches itself off.
    .equ EDGE, 0x104000
    .text
    .global _start
_start:
    ldr     x1, =EDGE
    mov     x2, #1
    mov     x3, #2
    fmov    d0, x2
    fmov    d1, x3
    stp     x2, x3, [x1, #-32]
    stp     x2, x3, [x1, #-8]
    stp     w2, w3, [x1, #-4]
    stp     d0, d1, [x1, #-8]
    str     q0, [x1, #-8]
    sub     x4, x1, #24
    stp     q0, q1, [x4]
    movz    w0, #0x0008
    movk    w0, #0x8400, lsl #16        // PSCI SYSTEM_OFF
    smc     #0
