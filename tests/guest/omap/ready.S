@ Says it is ready on the OMAP2420's UART1 and waits, leaving the board as its boot-time set-up made it.

        .arch   armv6
        .text
        .global _start
_start:
        ldr     r2, =0x4806a000
        adr     r1, ready
1:      ldrb    r0, [r1], #1
        cmp     r0, #0
        beq     3f
2:      ldrb    r3, [r2, #0x14]
        tst     r3, #0x20
        beq     2b
        strb    r0, [r2, #0x00]
        b       1b
3:      b       3b

ready:  .asciz  "ready\n"
        .align  2
        .ltorg
