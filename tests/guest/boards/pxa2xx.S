@ A bare-metal check of the PXA255 and PXA270 SoCs of the Gumstix boards, run from the flash at 0: it prints on the
@ first UART, takes five interrupts of OS timer match 0 through the interrupt controller while the core idles in
@ its power mode, reads the highest-pending register, drives a GPIO pin, comes back from standby and ends through
@ semihosting.

        .arch   armv5te
        .equ    count, 0xa0000000       @ in SDRAM, as the flash cannot be written
        .equ    ichp, 0xa0000004
#include "bare_metal.inc"
        .text
        .global _start
_start:
        branch_vectors data_abort

reset:
        mode_stacks 0xa0200000, 0xa0100000, count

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
        os_timer_start 0x40a00000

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
        gpio5_read_back 0x40e00000, 0x0c, 0x18, 0x24   @ GPDR0, GPSR0, GPCR0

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

        os_timer_irq 0x40d00000, 0x18, ichp, 0x40a00000   @ ICHP
        os_timer_next_match
        uart_puts 0x40100000, 0x14, 0x20, 0   @ the first UART, its registers four bytes apart: LSR, THRE
        uart_puthex 0x40100000, 0x14, 0x20, 0

hello:      .asciz "pxa2xx says hello\n"
timer_ok:   .asciz "timer interrupts: 5\n"
standby_ok: .asciz "back from standby\n"
aborted:    .asciz "data abort\n"
done:       .asciz "done\n"
        .align  2
        .ltorg
