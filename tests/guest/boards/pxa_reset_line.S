@ The PXA's reset line, run from the flash at 0 of a Gumstix board: with the power manager routing GPIO 1 to the
@ reset, the program drives that pin high and counts down for a while; the core must come back through its reset
@ vector, where a word in SDRAM tells the second start from the first. It ends through semihosting, saying which
@ way it went.

        .arch   armv5te
        .equ    started, 0xa0000000     @ in SDRAM, which the reset keeps
        .equ    PCFR, 0x40f0001c
        .equ    GPDR0, 0x40e0000c
        .equ    GPSR0, 0x40e00018
        .text
        .global _start
_start:
        ldr     r4, =started
        ldr     r0, [r4]
        ldr     r1, =0x600dcafe
        cmp     r0, r1
        beq     again
        str     r1, [r4]

        ldr     r0, =PCFR
        mov     r1, #0x10               @ GPR_EN: GPIO 1 is the reset
        str     r1, [r0]
        ldr     r0, =GPDR0
        mov     r1, #2
        str     r1, [r0]                @ GPIO 1 an output
        ldr     r0, =GPSR0
        str     r1, [r0]                @ and high
        ldr     r2, =1000000
1:      subs    r2, r2, #1
        bne     1b
        adr     r1, went_on
        b       report

again:  adr     r1, came_back
report: mov     r0, #4                  @ SYS_WRITE0
        svc     0x123456
        mov     r0, #0x18               @ SYS_EXIT
        ldr     r1, =0x20026            @ application exit
        svc     0x123456

went_on:        .asciz  "went on past the reset\n"
came_back:      .asciz  "came back through the reset vector\n"
        .align  2
        .ltorg
