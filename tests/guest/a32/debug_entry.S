// The debug exceptions of AArch32 User and SVC mode under an AArch32 EL1: a breakpoint instruction and a hardware
// breakpoint each take the prefetch abort with the debug event status in IFSR, the method of entry in DBGDSCR, the
// instruction's address plus 4 in LR and the mode it left in the SPSR. Runs at EL1 under an AArch64 EL3, with the
// MMU off. The handler notes IFSR in r8, DBGDSCR in r9, LR in r10 and the SPSR in r11 and goes on at r12. A
// semihosting exit ends the run, with status 0 when every check passed and otherwise the number of the failed
// step.

    .syntax unified
    .arm
    .equ SYS_EXIT_EXTENDED, 0x20
    .equ ADP_STOPPED_APPLICATION_EXIT, 0x20026
    .equ DEBUG_EVENT, 0x002                        // IFSR.FS of a debug exception, short descriptors
    .equ MOE_BREAKPOINT, 1
    .equ MOE_BKPT, 3

// Fails unless `reg`, masked with `mask`, is `value`.
.macro check reg, mask, value
    ldr r0, =\mask
    and r0, \reg, r0
    ldr r1, =\value
    cmp r0, r1
    bne fail
.endm

// Checks the record of a debug exception from the instruction at `address` in `mode`, by `moe`.
.macro check_debug_entry address, mode, moe
    check r8, 0x40f, DEBUG_EVENT
    ubfx r0, r9, #2, #4
    cmp r0, #\moe
    bne fail
    ldr r0, =\address + 4
    cmp r10, r0
    bne fail
    check r11, 0x1f, \mode
.endm

    .text
    .global _start
_start:
    mov r7, #1
    ldr r0, =vectors
    mcr p15, 0, r0, c12, c0, 0                     // VBAR
    mrc p15, 0, r0, c1, c0, 0                      // SCTLR: low vectors, exceptions in A32
    bic r0, r0, #(1 << 13)
    bic r0, r0, #(1 << 30)
    mcr p15, 0, r0, c1, c0, 0
    mov r0, #0
    mcr p14, 0, r0, c1, c0, 4                      // DBGOSLAR: the OS lock open
    isb

    // BKPT in SVC mode and in User mode.
    mov r7, #2
    adr r12, 1f
svc_bkpt:
    bkpt #0x12
1:  check_debug_entry svc_bkpt, 0x13, MOE_BKPT
    cps #0x13
    mov r7, #3
    adr r12, 1f
    cps #0x10
user_bkpt:
    bkpt #0x34
1:  check_debug_entry user_bkpt, 0x10, MOE_BKPT
    cps #0x13

    // A hardware breakpoint on a User mode instruction, with monitor debug on.
    mov r7, #4
    mrc p14, 0, r0, c0, c2, 2                      // DBGDSCRext: MDBGen
    orr r0, r0, #(1 << 15)
    mcr p14, 0, r0, c0, c2, 2
    ldr r0, =user_breakpointed
    mcr p14, 0, r0, c0, c0, 4                      // DBGBVR0
    ldr r0, =(1 | 2 << 1 | 0xf << 5)               // DBGBCR0: enabled, User mode, the four bytes
    mcr p14, 0, r0, c0, c0, 5
    isb
    adr r12, 1f
    cps #0x10
user_breakpointed:
    nop
    b fail
1:  check_debug_entry user_breakpointed, 0x10, MOE_BREAKPOINT
    cps #0x13
    mov r0, #0
    mcr p14, 0, r0, c0, c0, 5
    isb

    mov r7, #0
fail:
    cps #0x13
    ldr r1, =exit_block
    ldr r0, =ADP_STOPPED_APPLICATION_EXIT
    str r0, [r1]
    str r7, [r1, #4]
    mov r0, #SYS_EXIT_EXTENDED
    .inst 0xe10f0070                               // hlt #0xf000
    b .

prefetch_abort:
    mrc p15, 0, r8, c5, c0, 1                      // IFSR
    mrc p14, 0, r9, c0, c2, 2                      // DBGDSCRext
    mov r10, lr
    mrs r11, spsr
    bx r12

other_exception:
    mov r7, #99
    b fail

    .balign 32
vectors:
    b .
    b other_exception
    b other_exception
    b prefetch_abort
    b other_exception
    b .
    b other_exception
    b other_exception

    .ltorg

    .data
    .balign 8
exit_block:
    .word 0, 0
