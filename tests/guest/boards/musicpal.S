@ A bare-metal check of the MusicPal board, loaded as a kernel: it prints on the first UART and the board
@ revision, takes five interrupts of timer 0 through the interrupt controller while the core waits for them,
@ and lights the top page and a column of the LCD, then waits for the screen to be looked at.

        .arch   armv5te
        .equ    count, 0x00008000
        .equ    uart, 0x8000c840
        .equ    pic, 0x90008000
        .equ    pit, 0x90009000
        .equ    lcd, 0x9000c000
#include "bare_metal.inc"
        .text
        .global _start
_start:
        @ The vectors at 0: every one branches through its word at 0x20 on.
        mov     r0, #0
        ldr     r1, =0xe59ff018         @ ldr pc, [pc, #0x18]
        mov     r2, #0
1:      str     r1, [r0, r2]
        add     r2, r2, #4
        cmp     r2, #0x20
        blt     1b
        ldr     r1, =hang
        mov     r2, #0x20
2:      str     r1, [r0, r2]
        add     r2, r2, #4
        cmp     r2, #0x40
        blt     2b
        ldr     r1, =irq
        str     r1, [r0, #0x38]
        mrc     p15, 0, r1, c1, c0, 0
        bic     r1, r1, #(1 << 13)      @ low vectors
        mcr     p15, 0, r1, c1, c0, 0

        mode_stacks 0x00200000, 0x00100000, count

        ldr     r0, =hello
        bl      puts
        ldr     r0, =0x80002000
        ldr     r0, [r0, #0x18]         @ board revision
        bl      puthex

        @ Timer 0 every millisecond, interrupt 4 enabled.
        ldr     r4, =pic
        mov     r0, #(1 << 4)
        str     r0, [r4, #0x08]
        ldr     r4, =pit
        ldr     r0, =1000
        str     r0, [r4, #0x00]
        mov     r0, #1
        str     r0, [r4, #0x10]
        mrs     r0, cpsr
        bic     r0, r0, #0x80
        msr     cpsr_c, r0              @ IRQs on

        ldr     r6, =count
3:      mov     r0, #0
        mcr     p15, 0, r0, c7, c0, 4   @ wait for an interrupt
        ldr     r0, [r6]
        cmp     r0, #5
        blt     3b
        mrs     r0, cpsr
        orr     r0, r0, #0x80
        msr     cpsr_c, r0
        ldr     r4, =pit
        mov     r0, #0
        str     r0, [r4, #0x10]         @ all timers stopped
        ldr     r0, =timer_ok
        bl      puts

        @ The LCD: page 0 in full, and column 10 of page 7 with its low nibble.
        ldr     r4, =lcd
        ldr     r1, =0x00104011         @ command mode
        ldr     r2, =0x00100011         @ data mode
        str     r1, [r4, #0x1ac]
        mov     r0, #0xb0
        str     r0, [r4, #0x1c0]
        str     r2, [r4, #0x1ac]
        mov     r0, #0xff
        mov     r3, #128
4:      str     r0, [r4, #0x1c0]
        subs    r3, r3, #1
        bne     4b
        mov     r0, #0xb7
        str     r0, [r4, #0x1bc]
        mov     r0, #0
        mov     r3, #10
5:      str     r0, [r4, #0x1c0]
        subs    r3, r3, #1
        bne     5b
        mov     r0, #0x0f
        str     r0, [r4, #0x1c0]

        ldr     r0, =done
        bl      puts
hang:
        mov     r0, #0
        mcr     p15, 0, r0, c7, c0, 4
        b       hang

irq:
        stmfd   sp!, {r0-r3, lr}
        ldr     r2, =pic
        mov     r0, #(1 << 4)
        str     r0, [r2, #0x0c]         @ clears the latched level, and the enable
        str     r0, [r2, #0x08]         @ enabled again
        ldr     r1, =count
        ldr     r0, [r1]
        add     r0, r0, #1
        str     r0, [r1]
        ldmfd   sp!, {r0-r3, lr}
        subs    pc, lr, #4

        uart_puts uart, 0x14, 0x20, 0   @ its registers four bytes apart: LSR, THRE

@ r0: the word, printed as eight hex digits and a newline.
puthex:
        stmfd   sp!, {r4-r6, lr}
        mov     r4, r0
        mov     r5, #28
        ldr     r6, =uart
1:      mov     r0, r4, lsr r5
        and     r0, r0, #0xf
        cmp     r0, #10
        addlt   r0, r0, #'0'
        addge   r0, r0, #('a' - 10)
2:      ldr     r3, [r6, #0x14]
        tst     r3, #0x20
        beq     2b
        str     r0, [r6]
        subs    r5, r5, #4
        bge     1b
3:      ldr     r3, [r6, #0x14]
        tst     r3, #0x20
        beq     3b
        mov     r0, #'\n'
        str     r0, [r6]
        ldmfd   sp!, {r4-r6, pc}

        .ltorg
hello:  .asciz  "musicpal says hello\n"
timer_ok:
        .asciz  "timer interrupts: 5\n"
done:   .asciz  "done\n"
