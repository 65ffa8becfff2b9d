@ A bare-metal check of the OMAP310 SoC for the ARM925 of the SX1 boards: it prints on UART1, takes an
@ interrupt request from MPU timer 1 through the level-1 interrupt controller, drives a GPIO line, copies a
@ block with the system DMA, and ends the machine by breaking the watchdog's unlock sequence.

        .arch   armv4t
        .text
        .global _start
_start:
        ldr     sp, =0x10100000
        adr     r0, hello
        bl      puts

        @ MPU timer 1: a one-shot of 1000 ticks, which fires at once; its edge stays pending in the handler.
        ldr     r4, =0xfffecb00         @ level-1 interrupt handler
        ldr     r5, =0xfffec500         @ MPU timer 1
        ldr     r0, =1000
        str     r0, [r5, #0x04]
        mov     r0, #0x21               @ clock enabled, started
        str     r0, [r5, #0x00]
        ldr     r6, =1000000
1:      ldr     r0, [r4, #0x00]         @ pending interrupts
        tst     r0, #(1 << 26)
        bne     2f
        subs    r6, r6, #1
        bne     1b
        mov     r0, #1
        b       fail
2:      ldr     r0, [r5, #0x08]         @ the one-shot count ended at 0
        cmp     r0, #0
        movne   r0, #2
        bne     fail
        mvn     r0, #(1 << 26)          @ unmask the timer: the handler names it as the active source
        str     r0, [r4, #0x04]
        ldr     r0, [r4, #0x10]
        cmp     r0, #26
        movne   r0, #3
        bne     fail
        mov     r0, #1
        str     r0, [r4, #0x18]         @ new IRQ agreement
        adr     r0, timer_ok
        bl      puts

        @ GPIO: line 3 as an output at 1.
        ldr     r5, =0xfffce000
        mov     r0, #(1 << 3)
        strh    r0, [r5, #0x04]
        ldr     r0, =0xfff7
        strh    r0, [r5, #0x08]
        ldrh    r0, [r5, #0x08]
        ldr     r1, =0xfff7
        cmp     r0, r1
        movne   r0, #4
        bne     fail
        ldrh    r0, [r5, #0x04]
        cmp     r0, #(1 << 3)
        movne   r0, #5
        bne     fail

        @ DMA channel 0: four words from source to destination in SDRAM.
        ldr     r5, =0xfffed800
        ldr     r7, =source
        ldr     r8, =destination
        mov     r0, #2                  @ 32-bit elements, both ports on the SDRAM interface
        strh    r0, [r5, #0x00]
        mov     r0, r7, lsl #16
        mov     r0, r0, lsr #16
        strh    r0, [r5, #0x08]
        mov     r0, r7, lsr #16
        strh    r0, [r5, #0x0a]
        mov     r0, r8, lsl #16
        mov     r0, r0, lsr #16
        strh    r0, [r5, #0x0c]
        mov     r0, r8, lsr #16
        strh    r0, [r5, #0x0e]
        mov     r0, #4
        strh    r0, [r5, #0x10]         @ elements
        mov     r0, #1
        strh    r0, [r5, #0x12]         @ frames
        mov     r0, #0x20
        strh    r0, [r5, #0x04]         @ end-of-block interrupt
        ldr     r0, =0x5080             @ both ports post-incremented, enabled
        strh    r0, [r5, #0x02]
        ldr     r6, =1000000
3:      ldrh    r0, [r5, #0x06]         @ channel status
        tst     r0, #0x20
        bne     4f
        subs    r6, r6, #1
        bne     3b
        mov     r0, #6
        b       fail
4:      mov     r6, #0
5:      ldr     r0, [r7, r6]
        ldr     r1, [r8, r6]
        cmp     r0, r1
        movne   r0, #7
        bne     fail
        add     r6, r6, #4
        cmp     r6, #16
        bne     5b
        ldr     r0, [r4, #0x00]         @ channel 0's line is level-1 input 19
        tst     r0, #(1 << 19)
        moveq   r0, #8
        beq     fail
        adr     r0, dma_ok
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

        @ A broken unlock sequence of the watchdog asks for a reset, which ends the run under -no-reboot.
finish: ldr     r5, =0xfffec800
        mov     r0, #0xf5
        strh    r0, [r5, #0x08]
        mov     r0, #0x55
        strh    r0, [r5, #0x08]
6:      b       6b

@ Writes the character in r0 on UART1, once its transmitter is empty.
putc:   ldr     r2, =0xfffb0000
1:      ldrb    r3, [r2, #0x14]
        tst     r3, #0x20
        beq     1b
        strb    r0, [r2, #0x00]
        bx      lr

@ Writes the string at r0.
puts:   mov     r12, lr
        mov     r1, r0
1:      ldrb    r0, [r1], #1
        cmp     r0, #0
        bxeq    r12
        bl      putc
        b       1b

hello:      .asciz  "omap310: hello\n"
timer_ok:   .asciz  "omap310: timer interrupt\n"
dma_ok:     .asciz  "omap310: dma copy\n"
pass:       .asciz  "omap310: PASS\n"
failed:     .asciz  "omap310: FAIL "
        .align  2
        .ltorg
source:     .word   0x11223344, 0x55667788, 0x99aabbcc, 0xddeeff00
destination: .word  0, 0, 0, 0
