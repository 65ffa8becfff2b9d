// Executes a known number of instructions, then switches the machine off: 1 + 2 * 1000 + 3.
    .text
    .global _start
_start:
    mov     x0, #1000
1:  subs    x0, x0, #1
    b.ne    1b
    movz    w0, #0x0008
    movk    w0, #0x8400, lsl #16        // PSCI SYSTEM_OFF
    smc     #0
