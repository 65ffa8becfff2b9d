@ A bare-metal check of the PXA handheld and development boards, loaded as a kernel at 0xa0010000 with a table at 0
@ that sends each exception here. It prints on the first UART the board id that the boot loader passed, checks the
@ board's own devices, then waits in the idle power mode for one interrupt that comes through the board's wiring:
@ a key of the host keyboard (SPITZ, Z2), the TC6393XB's NAND controller (TOSA) or the Mainstone FPGA (MAINSTONE).
@ It prints what the interrupt controller showed and ends through semihosting.

        .arch   armv5te
        .equ    UART, 0x40100000
        .equ    PIC, 0x40d00000
        .equ    GPIO, 0x40e00000
        .equ    ICIP, 0x00
        .equ    ICMR, 0x04
        .equ    seen, 0xa0100000        @ what the interrupt controller showed, once it has interrupted

#include "bare_metal.inc"
        .text
        .global _start
_start:
        branch_vectors

@ A GPIO register of the pin's bank: banks 0 to 2 are four bytes apart from `low`, bank 3 is at `high`.
        .macro  gpio_reg reg, low, high, pin
        .if     \pin < 96
        ldr     \reg, =GPIO + \low + 4 * (\pin / 32)
        .else
        ldr     \reg, =GPIO + \high
        .endif
        .endm

        .macro  gpio_output pin
        gpio_reg r2, 0x0c, 0x10c, \pin  @ GPDR
        ldr     r3, [r2]
        orr     r3, r3, #(1 << (\pin % 32))
        str     r3, [r2]
        .endm

        .macro  gpio_high pin
        gpio_reg r2, 0x18, 0x118, \pin  @ GPSR
        mov     r3, #(1 << (\pin % 32))
        str     r3, [r2]
        .endm

        .macro  gpio_low pin
        gpio_reg r2, 0x24, 0x124, \pin  @ GPCR
        mov     r3, #(1 << (\pin % 32))
        str     r3, [r2]
        .endm

        .macro  gpio_rising pin
        gpio_reg r2, 0x30, 0x130, \pin  @ GRER
        ldr     r3, [r2]
        orr     r3, r3, #(1 << (\pin % 32))
        str     r3, [r2]
        .endm

        .macro  print text
        ldr     r0, =\text
        bl      puts
        .endm

reset:
        mov     r11, r1                 @ the board id
        mode_stacks 0xa0300000, 0xa0200000, seen

        print   hello
        mov     r0, r11
        bl      puthex

#if defined(SPITZ) || defined(TOSA)
        @ The boot parameter block of the Zaurus boards begins with its tag.
        ldr     r0, =0xa0000a00
        ldr     r0, [r0]
        bl      puthex
#endif

#ifdef SPITZ
        @ The NAND chip's id through the board's controller, whose control register shows the chip ready.
        ldr     r4, =0x0c000000
        mov     r0, #0x02               @ command latch, chip enabled
        str     r0, [r4, #0x18]
        mov     r0, #0x90               @ read id
        str     r0, [r4, #0x14]
        mov     r0, #0x04               @ address latch
        str     r0, [r4, #0x18]
        mov     r0, #0x00
        str     r0, [r4, #0x14]
        mov     r0, #0x00
        str     r0, [r4, #0x18]
        ldr     r5, [r4, #0x14]         @ a word access reads two bytes, the second in bits 16..23
        ldr     r0, [r4, #0x18]
        orr     r0, r0, r5, lsl #8
        bl      puthex

        @ The second SSP port, 8-bit words, to the chip-select fan-out; every select high first.
        ldr     r4, =0x41700000
        mov     r0, #0x87
        str     r0, [r4, #0x00]         @ SSCR0: enabled, 8 bits
        gpio_high 53
        gpio_high 14
        gpio_high 20
        gpio_output 53
        gpio_output 14
        gpio_output 20

        @ The MAX1111: channel 1 (battery, 0xd0), then channel 2 once the temperature sensor is on.
        gpio_low 20
        mov     r0, #0xce
        bl      ssp_word
        mov     r0, #0
        bl      ssp_word
        mov     r5, r0
        mov     r0, #0
        bl      ssp_word
        orr     r0, r0, r5, lsl #8
        bl      puthex
        ldr     r6, =0x10800000         @ SCOOP 0: output 9 powers the sensor
        mov     r0, #(1 << 9)
        str     r0, [r6, #0x20]         @ GPCR: an output
        str     r0, [r6, #0x24]         @ GPWR: high
        mov     r0, #0xae
        bl      ssp_word
        mov     r0, #0
        bl      ssp_word
        bl      puthex
        gpio_high 20

        @ The LCD timing generator: VGA mode, and the backlight duty cycle at its highest.
        gpio_low 53
        mov     r0, #0x00
        bl      ssp_word
        mov     r0, #0x5f
        bl      ssp_word
        gpio_high 53
#ifdef HAS_SCOOP1
        ldr     r6, =0x08800040         @ SCOOP 1: output 8 turns the backlight on
        mov     r0, #(1 << 8)
        str     r0, [r6, #0x20]
        str     r0, [r6, #0x24]
#endif

        @ Every keyboard strobe high: a key that goes down raises its sense line, a GPIO input.
        .irp    pin, 88, 23, 24, 25, 26, 27, 52, 103, 107, 108, 114
        gpio_high \pin
        gpio_output \pin
        .endr
        .irp    pin, 12, 17, 91, 34, 36, 38, 39
        gpio_rising \pin
        .endr
        ldr     r4, =PIC
        mov     r0, #(1 << 10)          @ GPIO 2 and up
        str     r0, [r4, #ICMR]
        print   ready
#endif

#ifdef Z2
        @ The keypad with its matrix interrupt; the host's key goes through the board's map.
        ldr     r4, =0x41500000
        ldr     r0, =0x20001800         @ KPC: matrix enabled, scanned on activity, with its interrupt
        str     r0, [r4, #0x00]
        ldr     r4, =PIC
        mov     r0, #(1 << 4)           @ keypad
        str     r0, [r4, #ICMR]
        print   ready
#endif

#ifdef TOSA
        @ The TC6393XB: its revision, then the NAND chip's id through the window placed at 0x1000.
        ldr     r4, =0x10000000
        ldrb    r0, [r4, #0x08]
        bl      puthex
        mov     r0, #0x10
        strb    r0, [r4, #0x111]
        mov     r0, #2
        strb    r0, [r4, #0x104]        @ NAND controller enabled
        add     r5, r4, #0x1000
        mov     r0, #0x95               @ command latch, chip enabled
        strb    r0, [r5, #0x04]
        mov     r0, #0x90
        strb    r0, [r5, #0x00]
        mov     r0, #0x96               @ address latch
        strb    r0, [r5, #0x04]
        mov     r0, #0x00
        strb    r0, [r5, #0x00]
        mov     r0, #0x94               @ data
        strb    r0, [r5, #0x04]
        ldrb    r6, [r5, #0x00]
        ldrb    r0, [r5, #0x00]
        orr     r0, r0, r6, lsl #8
        bl      puthex

        @ The display on: the first SCOOP of the board drives the chip's L3V line.
        ldr     r6, =0x14800040
        mov     r0, #(1 << 6)
        str     r0, [r6, #0x20]
        str     r0, [r6, #0x24]

        @ A data cycle of the NAND controller interrupts through the chip's mask and GPIO 15.
        mov     r0, #1
        strb    r0, [r4, #0x52]         @ the chip's mask: the NAND source
        mov     r0, #0
        strb    r0, [r5, #0x06]
        mov     r0, #0x81
        strb    r0, [r5, #0x07]         @ the controller's mask, with its master bit
        gpio_rising 15
        ldr     r6, =PIC
        mov     r0, #(1 << 10)
        str     r0, [r6, #ICMR]
        mov     r0, #0xff
        strb    r0, [r5, #0x00]
#endif

#ifdef MAINSTONE
        @ The FPGA: its socket status words, then the Ethernet controller's interrupt through source 3.
        ldr     r4, =0x08000000
        ldr     r0, [r4, #0xe0]
        bl      puthex
        mov     r0, #(1 << 3)
        str     r0, [r4, #0xc0]         @ enabled sources
        gpio_rising 0
        ldr     r6, =PIC
        mov     r0, #(1 << 8)           @ GPIO 0
        str     r0, [r6, #ICMR]
        ldr     r5, =0x10000300
        mov     r0, #2
        strh    r0, [r5, #0x0e]         @ bank 2
        mov     r0, #0x04
        strb    r0, [r5, #0x0d]         @ the transmit-empty interrupt, which is pending
#endif

        @ Idle until the interrupt has come. The core wakes for a pending interrupt even while it masks it, so
        @ one that comes between the check and the idle is not lost.
        ldr     r6, =seen
1:      msr     cpsr_c, #0xd3           @ interrupts masked
        ldr     r0, [r6]
        cmp     r0, #0
        bne     2f
        mov     r0, #1
        mcr     p14, 0, r0, c7, c0, 0   @ PWRMODE: idle
        msr     cpsr_c, #0x53           @ IRQs on: the interrupt is taken here
        b       1b
2:      bl      puthex

#ifdef SPITZ
        ldr     r0, =GPIO + 0x4c        @ GEDR1: the sense line that rose
        ldr     r0, [r0]
        bl      puthex
#endif
#ifdef Z2
        ldr     r0, =0x41500020         @ KPAS: the key's row and column
        ldr     r0, [r0]
        and     r0, r0, #0xff
        bl      puthex
#endif
#ifdef TOSA
        ldr     r0, =GPIO + 0x48        @ GEDR0
        ldr     r0, [r0]
        bl      puthex
#endif
#ifdef MAINSTONE
        ldr     r0, =0x080000d0         @ the FPGA's latched sources
        ldr     r0, [r0]
        bl      puthex
#endif

        print   done
        mov     r0, #0x18               @ SYS_EXIT
        ldr     r1, =0x20026            @ application exit
        svc     0x123456

@ Takes the pending sources once, and masks them all.
irq:
        stmfd   sp!, {r0-r3, lr}
        ldr     r2, =PIC
        ldr     r0, [r2, #ICIP]
        mov     r1, #0
        str     r1, [r2, #ICMR]
        ldr     r1, =seen
        str     r0, [r1]
        ldmfd   sp!, {r0-r3, lr}
        subs    pc, lr, #4

#ifdef SPITZ
@ r0 out on the SSP port at r4, its answer back in r0.
ssp_word:
        str     r0, [r4, #0x10]         @ SSDR
1:      ldr     r0, [r4, #0x08]         @ SSSR
        tst     r0, #0x08               @ RNE
        beq     1b
        ldr     r0, [r4, #0x10]
        mov     pc, lr
#endif

        uart_puts UART, 0x14, 0x20, 0   @ LSR, THRE
        uart_puthex UART, 0x14, 0x20, 0

hello:  .asciz "pxa board says hello\n"
ready:  .asciz "ready\n"
done:   .asciz "done\n"
        .align  2
        .ltorg
