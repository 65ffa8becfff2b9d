// A boot ROM for the NPCM7xx boards: both cores start here with high vectors. Each says so through semihosting; the
// second then raises a flag in the on-chip RAM, for which the first waits before it ends the program.

    .syntax unified
    .arm
    .global _start
_start:
    mrc     p15, 0, r4, c0, c0, 5       // MPIDR
    and     r4, r4, #3
    ldr     r6, =0xfffd0000             // the flag, in the on-chip RAM
    cmp     r4, #0
    bne     second
    // The RAM starts cleared, so the flag is down until the second core raises it.
    adr     r1, message0
    mov     r0, #4                      // SYS_WRITE0
    svc     #0x123456
1:  ldr     r7, [r6]
    cmp     r7, #1
    bne     1b
    mov     r0, #0x18                   // SYS_EXIT
    ldr     r1, =0x20026                // ADP_Stopped_ApplicationExit
    svc     #0x123456
second:
    adr     r1, message1
    mov     r0, #4
    svc     #0x123456
    mov     r7, #1
    str     r7, [r6]
idle:
    wfi
    b       idle
message0:
    .asciz  "core 0 in the boot ROM\n"
message1:
    .asciz  "core 1 in the boot ROM\n"
    .balign 4
    .ltorg
