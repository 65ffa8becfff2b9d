// A page whose code was read for a block that never came to be: a 32-bit Thumb instruction in the last halfword of
// RAM, whose second half lies where nothing is, so that its translation ends in a prefetch abort. Stores into the page
// then go on as into any page without translated code; the test counts how many of them the dirty tracking saw.
// Ends by a semihosting exit with status 0, or with the step that failed.

    .syntax unified
    .arm

    .equ SYS_EXIT_EXTENDED, 0x20
    .equ ADP_STOPPED_APPLICATION_EXIT, 0x20026
    .equ RAM_END, 0x1000000          // 16 MiB from 0, as the test gives the machine
    .equ STRADDLING, RAM_END - 2
    .equ STORES, 64

    .global _start
_start:
    ldr     r0, =vectors
    mcr     p15, 0, r0, c12, c0, 0  // VBAR
    isb
    // The first half of MOVW r0, #1.
    ldr     r1, =STRADDLING
    ldr     r2, =0xf240
    strh    r2, [r1]
    dsb
    isb
    mov     r11, #1
    orr     r1, r1, #1
    blx     r1
    // Not reached: the instruction's fetch aborts.
    b       fail

fetch_aborted:
    mov     r11, #2
    // Back to Supervisor mode, with interrupts masked.
    cpsid   aif, #0x13
    // Stores into the page, which holds no block.
    ldr     r1, =RAM_END - 0x100
    mov     r2, #STORES
1:  str     r2, [r1]
    subs    r2, r2, #1
    bne     1b
    mov     r1, #0
    b       exit

fail:
    mov     r1, r11
exit:
    ldr     r0, =exit_block
    str     r1, [r0, #4]
    mov     r1, r0
    mov     r0, #SYS_EXIT_EXTENDED
    svc     0x123456
    b       .

    .balign 32
vectors:
    b       fail        // reset
    b       fail        // undefined
    b       fail        // supervisor call
    b       fetch_aborted
    b       fail        // data abort
    b       fail
    b       fail        // IRQ
    b       fail        // FIQ

    .balign 4
exit_block:
    .word   ADP_STOPPED_APPLICATION_EXIT
    .word   0
    .ltorg
