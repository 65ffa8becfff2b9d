@ A bare-metal check of the SA-1110 SoC of the collie board, run from the flash at 0: it prints on the first UART,
@ takes three interrupts of OS timer match 0 through the interrupt controller, drives a GPIO pin and ends through
@ semihosting.

        .arch   armv4
        .equ    count, 0xc0000000       @ in SDRAM, as the flash cannot be written
        .equ    icip, 0xc0000004
        .text
        .global _start
_start:
        b       reset
        b       .                       @ undefined
        b       .                       @ SWI
        b       .                       @ prefetch abort
        b       .                       @ data abort
        b       .
        b       irq
        b       .                       @ FIQ

reset:
        msr     cpsr_c, #0xd2           @ IRQ mode, interrupts masked
        ldr     sp, =0xc0200000
        msr     cpsr_c, #0xd3           @ SVC mode
        ldr     sp, =0xc0100000
        ldr     r0, =count
        mov     r1, #0
        str     r1, [r0]

        ldr     r0, =hello
        bl      puts

        @ Match 0 of the OS timer, a millisecond ahead, as an IRQ.
        ldr     r5, =0x90050000
        mov     r0, #0
        str     r0, [r5, #0x08]         @ ICLR: all IRQ
        mov     r0, #(1 << 26)
        str     r0, [r5, #0x04]         @ ICMR
        ldr     r2, =0x90000000
        mov     r0, #1
        str     r0, [r2, #0x1c]         @ OIER: match 0
        bl      next_match
        mrs     r0, cpsr
        bic     r0, r0, #0x80
        msr     cpsr_c, r0              @ IRQs on

        ldr     r6, =count
1:      ldr     r0, [r6]
        cmp     r0, #3
        blt     1b
        mrs     r0, cpsr
        orr     r0, r0, #0x80
        msr     cpsr_c, r0
        ldr     r0, =timer_ok
        bl      puts
        ldr     r0, =icip
        ldr     r0, [r0]
        bl      puthex

        @ GPIO 5 as an output, set: the level register reads it back.
        ldr     r4, =0x90040000
        mov     r0, #(1 << 5)
        str     r0, [r4, #0x04]         @ GPDR
        str     r0, [r4, #0x08]         @ GPSR
        ldr     r0, [r4, #0x00]         @ GPLR
        and     r0, r0, #(1 << 5)
        bl      puthex
        mov     r0, #(1 << 5)
        str     r0, [r4, #0x0c]         @ GPCR
        ldr     r0, [r4, #0x00]
        and     r0, r0, #(1 << 5)
        bl      puthex

        ldr     r0, =done
        bl      puts
        mov     r0, #0x18               @ SYS_EXIT
        ldr     r1, =0x20026            @ application exit
        svc     0x123456

irq:
        stmfd   sp!, {r0-r3, lr}
        ldr     r2, =0x90050000
        ldr     r0, [r2, #0x00]         @ ICIP
        ldr     r1, =icip
        str     r0, [r1]
        ldr     r2, =0x90000000
        mov     r0, #1
        str     r0, [r2, #0x14]         @ OSSR: acknowledge match 0
        bl      next_match
        ldr     r1, =count
        ldr     r0, [r1]
        add     r0, r0, #1
        str     r0, [r1]
        ldmfd   sp!, {r0-r3, lr}
        subs    pc, lr, #4

@ r2: the OS timer. Sets match 0 TICKS past the counter, and again while the counter has reached it by the time it
@ is set: a host that held the vCPU back for longer than that would otherwise leave the match a whole turn of the
@ counter away. Uses r0 and r1.
next_match:
1:      ldr     r0, [r2, #0x10]         @ OSCR
        ldr     r1, =TICKS
        add     r0, r0, r1
        str     r0, [r2, #0x00]         @ OSMR0
        ldr     r1, [r2, #0x10]
        sub     r1, r0, r1              @ how far ahead the match still is
        cmp     r1, #0
        ble     1b
        mov     pc, lr

@ r0: the text, ended by a zero byte.
puts:
        ldr     r2, =0x80010000         @ the first UART
1:      ldrb    r1, [r0], #1
        cmp     r1, #0
        moveq   pc, lr
2:      ldr     r3, [r2, #0x20]         @ UTSR1
        tst     r3, #0x04               @ transmit FIFO not full
        beq     2b
        str     r1, [r2, #0x14]         @ UTDR
        b       1b

@ r0 in hexadecimal, with a newline.
puthex:
        ldr     r2, =0x80010000
        mov     r3, #28
1:      mov     r1, r0, lsr r3
        and     r1, r1, #0xf
        cmp     r1, #10
        addlt   r1, r1, #'0'
        addge   r1, r1, #('a' - 10)
2:      ldr     r12, [r2, #0x20]
        tst     r12, #0x04
        beq     2b
        str     r1, [r2, #0x14]
        subs    r3, r3, #4
        bge     1b
        mov     r1, #'\n'
3:      ldr     r12, [r2, #0x20]
        tst     r12, #0x04
        beq     3b
        str     r1, [r2, #0x14]
        mov     pc, lr

hello:    .asciz "sa1110 says hello\n"
timer_ok: .asciz "timer interrupts: 3\n"
done:     .asciz "done\n"
        .align  2
        .ltorg
