@ A bare-metal check of the OMAP2420 SoC of the n800 and n810 boards: it prints on UART1, reads the die
@ identification, takes the 32 kHz timer's interrupt through GP timer 1 and the interrupt controller, and ends
@ the machine with the PRCM's wake-up domain reset.

        .arch   armv6
        .text
        .global _start
_start:
        ldr     sp, =0x80100000
        adr     r0, hello
        bl      puts

        ldr     r4, =0x48014000         @ TAP
        ldr     r0, [r4, #0x204]
        ldr     r1, =0x5b5d902f
        cmp     r0, r1
        movne   r0, #1
        bne     fail

        @ GP timer 1 on the 32 kHz clock: 32 ticks to overflow, interrupt enabled.
        ldr     r4, =0x48028000
        ldr     r0, =0xffffffe0
        str     r0, [r4, #0x2c]         @ load
        str     r0, [r4, #0x30]         @ trigger
        mov     r0, #2
        str     r0, [r4, #0x1c]         @ overflow interrupt
        mov     r0, #3
        str     r0, [r4, #0x24]         @ start, auto-reload
        ldr     r5, =0x480fe000         @ interrupt controller
        ldr     r0, =~(1 << 5)
        str     r0, [r5, #0xa4]         @ unmask input 37 (bank 1, bit 5)
        ldr     r6, =100000000
1:      ldr     r0, [r5, #0xb8]         @ bank 1 pending IRQs
        tst     r0, #(1 << 5)
        bne     2f
        subs    r6, r6, #1
        bne     1b
        mov     r0, #2
        b       fail
2:      ldr     r0, [r5, #0x40]         @ the active source
        cmp     r0, #37
        movne   r0, #3
        bne     fail
        mov     r0, #2
        str     r0, [r4, #0x18]         @ acknowledged at the timer
        mov     r0, #0
        str     r0, [r4, #0x24]
        adr     r0, timer_ok
        bl      puts
        adr     r0, pass
        bl      puts
        b       finish

fail:   mov     r4, r0
        adr     r0, failed
        bl      puts
        add     r0, r4, #'0'
        bl      putc
        mov     r0, #'\n'
        bl      putc

finish: ldr     r5, =0x48008450         @ wake-up domain reset control
        mov     r0, #2
        str     r0, [r5]
3:      b       3b

putc:   ldr     r2, =0x4806a000         @ UART1
1:      ldrb    r3, [r2, #0x14]
        tst     r3, #0x20
        beq     1b
        strb    r0, [r2, #0x00]
        bx      lr

puts:   mov     r12, lr
        mov     r1, r0
1:      ldrb    r0, [r1], #1
        cmp     r0, #0
        bxeq    r12
        bl      putc
        b       1b

hello:      .asciz  "omap2420: hello\n"
timer_ok:   .asciz  "omap2420: timer interrupt\n"
pass:       .asciz  "omap2420: PASS\n"
failed:     .asciz  "omap2420: FAIL "
        .align  2
        .ltorg
