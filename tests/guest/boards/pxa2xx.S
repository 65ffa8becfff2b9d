@ A bare-metal check of the PXA255 and PXA270 SoCs of the Gumstix boards, run from the flash at 0: it prints on the
@ first UART, takes five interrupts of OS timer match 0 through the interrupt controller while the core idles in
@ its power mode, reads the highest-pending register, drives a GPIO pin, comes back from standby and ends through
@ semihosting.

        .arch   armv5te
        .equ    count, 0xa0000000       @ in SDRAM, as the flash cannot be written
        .equ    ichp, 0xa0000004
        .text
        .global _start
_start:
        b       reset
        b       .                       @ undefined
        b       .                       @ SWI
        b       .                       @ prefetch abort
        b       data_abort
        b       .
        b       irq
        b       .                       @ FIQ

reset:
        msr     cpsr_c, #0xd2           @ IRQ mode, interrupts masked
        ldr     sp, =0xa0200000
        msr     cpsr_c, #0xd3           @ SVC mode
        ldr     sp, =0xa0100000
        ldr     r0, =count
        mov     r1, #0
        str     r1, [r0]

        ldr     r0, =hello
        bl      puts

        @ The clock manager: CCSR shows CCCR with the PLLs locked.
        ldr     r4, =0x41300000
        ldr     r0, [r4, #0x0c]
        bl      puthex

        @ Match 0 of the OS timer, a millisecond ahead, through priority word 0 of the interrupt controller.
        ldr     r5, =0x40d00000
        ldr     r0, =0x8000001a
        str     r0, [r5, #0x1c]         @ IPR0: source 26
        mov     r0, #(1 << 26)
        str     r0, [r5, #0x04]         @ ICMR
        ldr     r2, =0x40a00000
        mov     r0, #1
        str     r0, [r2, #0x1c]         @ OIER: match 0
        bl      next_match
        mrs     r0, cpsr
        bic     r0, r0, #0x80
        msr     cpsr_c, r0              @ IRQs on

        ldr     r6, =count
1:      mov     r0, #1
        mcr     p14, 0, r0, c7, c0, 0   @ PWRMODE: idle until an interrupt
        ldr     r0, [r6]
        cmp     r0, #5
        blt     1b
        mrs     r0, cpsr
        orr     r0, r0, #0x80
        msr     cpsr_c, r0
        ldr     r0, =timer_ok
        bl      puts
        ldr     r0, =ichp
        ldr     r0, [r0]
        bl      puthex

        @ GPIO 5 as an output, set: the level register reads it back.
        ldr     r4, =0x40e00000
        mov     r0, #(1 << 5)
        str     r0, [r4, #0x0c]         @ GPDR0
        str     r0, [r4, #0x18]         @ GPSR0
        ldr     r0, [r4, #0x00]         @ GPLR0
        and     r0, r0, #(1 << 5)
        bl      puthex
        mov     r0, #(1 << 5)
        str     r0, [r4, #0x24]         @ GPCR0
        ldr     r0, [r4, #0x00]
        and     r0, r0, #(1 << 5)
        bl      puthex

        @ Standby with the MMU and alignment checks on: the core comes back at the address in PSPR, in SVC mode with
        @ its control register clear, where an unaligned load does not fault and the address that the MMU sent
        @ elsewhere reaches its own memory. The OS timer's next match wakes it.
        ldr     r4, =0xa0004000         @ the table: each section to itself, read-write in domain 0...
        ldr     r3, =0xc12
        mov     r1, #0
1:      orr     r0, r3, r1, lsl #20
        str     r0, [r4, r1, lsl #2]
        add     r1, r1, #1
        cmp     r1, #0x1000
        blt     1b
        ldr     r0, =0xa0000c12         @ ...but the one at 0xa0100000, which shows the one at 0xa0000000
        add     r1, r4, #0x2800
        add     r1, r1, #0x4          @ the word of section 0xa01
        str     r0, [r1]
        ldr     r1, =0xa0000010
        ldr     r0, =0x11111111
        str     r0, [r1]
        ldr     r1, =0xa0100010
        ldr     r0, =0x22222222
        str     r0, [r1]
        mcr     p15, 0, r4, c2, c0, 0   @ TTBR0
        mov     r0, #1
        mcr     p15, 0, r0, c3, c0, 0   @ DACR: domain 0 checked by the table
        mrc     p15, 0, r0, c1, c0, 0
        orr     r0, r0, #3              @ SCTLR.M and SCTLR.A
        mcr     p15, 0, r0, c1, c0, 0
        ldr     r1, =0xa0100010
        ldr     r0, [r1]
        bl      puthex
        ldr     r4, =0x40f00000
        ldr     r0, =resumed
        str     r0, [r4, #0x08]         @ PSPR
        ldr     r2, =0x40a00000
        bl      next_match
        mov     r0, #3
        mcr     p14, 0, r0, c7, c0, 0   @ PWRMODE: standby
        b       .
resumed:
        ldr     r1, =0xa0100010
        ldr     r0, [r1]
        bl      puthex
        ldr     r1, =count
        ldr     r0, [r1, #1]
        ldr     r0, =standby_ok
        bl      puts

        ldr     r0, =done
        bl      puts
        mov     r0, #0x18               @ SYS_EXIT
        ldr     r1, =0x20026            @ application exit
        svc     0x123456

data_abort:
        ldr     r0, =aborted
        bl      puts
        mov     r0, #0x18               @ SYS_EXIT
        ldr     r1, =0x20023            @ internal error
        svc     0x123456

irq:
        stmfd   sp!, {r0-r3, lr}
        ldr     r2, =0x40d00000
        ldr     r0, [r2, #0x18]         @ ICHP
        ldr     r1, =ichp
        str     r0, [r1]
        ldr     r2, =0x40a00000
        mov     r0, #1
        str     r0, [r2, #0x14]         @ OSSR: acknowledge match 0
        bl      next_match
        ldr     r1, =count
        ldr     r0, [r1]
        add     r0, r0, #1
        str     r0, [r1]
        ldmfd   sp!, {r0-r3, lr}
        subs    pc, lr, #4

@ r2: the OS timer. Sets match 0 TICKS past the counter, which may be well past the last match, and again while the
@ counter has reached it by the time it is set: a host that held the vCPU back for longer than that would otherwise
@ leave the match a whole turn of the counter away. Uses r0 and r1.
next_match:
1:      ldr     r0, [r2, #0x10]         @ OSCR
        ldr     r1, =TICKS
        add     r0, r0, r1
        str     r0, [r2, #0x00]         @ OSMR0
        ldr     r1, [r2, #0x10]
        sub     r1, r0, r1              @ how far ahead the match still is
        cmp     r1, #0
        ble     1b
        bx      lr

@ r0: the text, ended by a zero byte.
puts:
        ldr     r2, =0x40100000         @ the first UART, its registers four bytes apart
1:      ldrb    r1, [r0], #1
        cmp     r1, #0
        moveq   pc, lr
2:      ldr     r3, [r2, #0x14]         @ LSR
        tst     r3, #0x20               @ THRE
        beq     2b
        str     r1, [r2]
        b       1b

@ r0 in hexadecimal, with a newline.
puthex:
        ldr     r2, =0x40100000
        mov     r3, #28
1:      mov     r1, r0, lsr r3
        and     r1, r1, #0xf
        cmp     r1, #10
        addlt   r1, r1, #'0'
        addge   r1, r1, #('a' - 10)
2:      ldr     r12, [r2, #0x14]
        tst     r12, #0x20
        beq     2b
        str     r1, [r2]
        subs    r3, r3, #4
        bge     1b
        mov     r1, #'\n'
3:      ldr     r12, [r2, #0x14]
        tst     r12, #0x20
        beq     3b
        str     r1, [r2]
        mov     pc, lr

hello:      .asciz "pxa2xx says hello\n"
timer_ok:   .asciz "timer interrupts: 5\n"
standby_ok: .asciz "back from standby\n"
aborted:    .asciz "data abort\n"
done:       .asciz "done\n"
        .align  2
        .ltorg
