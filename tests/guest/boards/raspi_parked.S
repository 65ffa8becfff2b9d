// The boot core of a BCM2836 that does nothing but wait, so that the other three stay in the boot loader's stub
// and wait for their mailbox. It marks a span of the guest's own time with two writes to the UART's data register:
// one as it arms its virtual timer for 1/128 s of the counter, the other once the timer has fired. Meanwhile it
// waits for an interrupt, with interrupts masked, which the timer's (routed to it by the local controller) ends.
    .arm
    .global _start
_start:
    cpsid   if
    ldr     r1, =0x3f201000             @ UART data
    ldr     r2, =0x40000040             @ core 0's timer interrupt control
    mov     r3, #(1 << 3)               @ the virtual timer's to the core's IRQ
    str     r3, [r2]
    mrc     p15, 0, r0, c14, c0, 0      @ CNTFRQ
    lsr     r0, r0, #7
    mov     r3, #'['
    str     r3, [r1]
    mcr     p15, 0, r0, c14, c3, 0      @ CNTV_TVAL
    mov     r3, #1
    mcr     p15, 0, r3, c14, c3, 1      @ CNTV_CTL: enabled, not masked
    isb
1:  wfi
    mrc     p15, 0, r3, c14, c3, 1
    tst     r3, #(1 << 2)               @ the condition met
    beq     1b
    mov     r3, #']'
    str     r3, [r1]
    mov     r3, #0
    mcr     p15, 0, r3, c14, c3, 1
2:  wfi
    b       2b
    .ltorg
