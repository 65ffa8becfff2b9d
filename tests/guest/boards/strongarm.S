@ A bare-metal check of the SA-1110 SoC of the collie board, run from the flash at 0: it prints on the first UART,
@ takes three interrupts of OS timer match 0 through the interrupt controller, drives a GPIO pin and ends through
@ semihosting.

        .arch   armv4
        .equ    count, 0xc0000000       @ in SDRAM, as the flash cannot be written
        .equ    icip, 0xc0000004
#include "bare_metal.inc"
        .text
        .global _start
_start:
        branch_vectors

reset:
        mode_stacks 0xc0200000, 0xc0100000, count

        ldr     r0, =hello
        bl      puts

        @ Match 0 of the OS timer, a millisecond ahead, as an IRQ.
        ldr     r5, =0x90050000
        mov     r0, #0
        str     r0, [r5, #0x08]         @ ICLR: all IRQ
        mov     r0, #(1 << 26)
        str     r0, [r5, #0x04]         @ ICMR
        os_timer_start 0x90000000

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
        gpio5_read_back 0x90040000, 0x04, 0x08, 0x0c   @ GPDR, GPSR, GPCR

        ldr     r0, =done
        bl      puts
        mov     r0, #0x18               @ SYS_EXIT
        ldr     r1, =0x20026            @ application exit
        svc     0x123456

        os_timer_irq 0x90050000, 0x00, icip, 0x90000000   @ ICIP
        os_timer_next_match
        uart_puts 0x80010000, 0x20, 0x04, 0x14   @ the first UART: UTSR1, transmit FIFO not full, UTDR
        uart_puthex 0x80010000, 0x20, 0x04, 0x14

hello:    .asciz "sa1110 says hello\n"
timer_ok: .asciz "timer interrupts: 3\n"
done:     .asciz "done\n"
        .align  2
        .ltorg
