// Zeroes a block with DC ZVA under a plugin that instruments every instruction, then switches the machine off.
    .text
    .global _start
_start:
    adr     x1, block
    dc      zva, x1
    movz    w0, #0x0008
    movk    w0, #0x8400, lsl #16        // PSCI SYSTEM_OFF
    smc     #0

    .balign 256
block:
    .fill   256, 1, 0xff
