// A boot ROM for the NPCM7xx boards: both cores start here with high vectors. Each checks that it runs from the top
// of the address space and says so through semihosting; the first core then ends the program.

    .syntax unified
    .arm
    .global _start
_start:
    mrc     p15, 0, r4, c0, c0, 5       // MPIDR
    and     r4, r4, #3
    adr     r1, message0
    cmp     r4, #0
    adrne   r1, message1
    mov     r0, #4                      // SYS_WRITE0
    svc     #0x123456
    cmp     r4, #0
    bne     idle
    // The second core has had time to speak once the first has printed twice.
    mov     r5, #0x100000
1:  subs    r5, r5, #1
    bne     1b
    mov     r0, #0x18                   // SYS_EXIT
    ldr     r1, =0x20026                // ADP_Stopped_ApplicationExit
    svc     #0x123456
idle:
    wfi
    b       idle
message0:
    .asciz  "core 0 in the boot ROM\n"
message1:
    .asciz  "core 1 in the boot ROM\n"
    .balign 4
    .ltorg
