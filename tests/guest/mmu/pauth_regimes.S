// Which level's SCTLR and TCR govern pointer authentication: EL2's at EL2 with HCR_EL2.E2H and at EL0 under
// HCR_EL2.{E2H,TGE}, and EL1's at EL0 once TGE is clear. Each regime is given the opposite enable and top-byte
// setting of the other, so that PACIA signing or not and XPACI keeping the top byte or not show whose were read.
// XPACI is checked only where a key of the regime is enabled.
// TCR_EL2's top-byte setting also changes while EL2 runs, and XPACI follows it at once.
//
// The program starts at EL3 and goes to EL2, EL0, EL2 again and EL0. The result is a PSCI call through SMC:
// SYSTEM_OFF when every check passed, which ends the emulator, and CPU_OFF otherwise, with the number of the failed
// step at FAILED_STEP. A check that fails at EL0 reports through SVC with x26 clear.

#include "checks.inc"

    .equ ENIA, 1 << 31
    .equ TBI0, 1 << 37
    // T0SZ 25, TTBR1 walks off. The MMU stays off: the code field follows the TCR all the same.
    .equ TCR_BASE, (1 << 23) | 25

    .equ HCR_RW, 1 << 31
    .equ HCR_TGE, 1 << 27
    .equ HCR_E2H, 1 << 34
    .equ HCR_PAUTH, (1 << 41) | (1 << 40)

    .equ TAGGED, 0xab00000000123450
    .equ UNTAGGED, 0x0000000000123450

// Whether PACIA changes a pointer.
.macro check_signs step, signs, failed
    mov x27, #\step
    ldr x1, =UNTAGGED
    mov x2, x1
    mov x3, #7
    pacia x1, x3
    cmp x1, x2
    .if \signs
    b.eq \failed
    .else
    b.ne \failed
    .endif
.endm

// Whether XPACI keeps the top byte of a tagged pointer, as it does only with the regime's TBI0 set.
.macro check_top_byte step, kept, failed
    mov x27, #\step
    ldr x1, =TAGGED
    xpaci x1
    .if \kept
    ldr x2, =TAGGED
    .else
    ldr x2, =UNTAGGED
    .endif
    cmp x1, x2
    b.ne \failed
.endm

    .text
    .global _start
_start:
    mov x27, #1
    ldr x0, =vectors_el2
    msr vbar_el2, x0
    ldr x0, =vectors_el1
    msr vbar_el1, x0
    // Non-secure, AArch64 below, HVC allowed, and neither the keys nor the instructions trap to EL3.
    ldr x0, =(1 << 17) | (1 << 16) | (1 << 10) | (1 << 8) | 1
    msr scr_el3, x0
    ldr x0, =HCR_RW | HCR_E2H | HCR_TGE | HCR_PAUTH
    msr hcr_el2, x0
    ldr x0, =0x1234
    msr apiakeylo_el1, x0
    msr apiakeyhi_el1, x0
    // EL1's regime enables IA and keeps top bytes; EL2's does neither, for now.
    ldr x0, =ENIA
    msr sctlr_el1, x0
    ldr x0, =TCR_BASE | TBI0
    msr tcr_el1, x0
    msr sctlr_el2, xzr
    ldr x0, =TCR_BASE
    msr tcr_el2, x0
    isb
    mov x0, #0x3c9
    msr spsr_el3, x0
    ldr x0, =at_el2
    msr elr_el3, x0
    eret

at_el2:
    check_signs 2, 0, fail
    ldr x0, =ENIA
    msr sctlr_el2, x0
    isb
    check_signs 3, 1, fail
    check_top_byte 4, 0, fail
    msr sctlr_el12, xzr
    isb
    check_signs 5, 1, fail
    ldr x0, =TCR_BASE | TBI0
    msr tcr_el2, x0
    isb
    check_top_byte 6, 1, fail
    ldr x0, =TCR_BASE
    msr tcr_el2, x0
    isb
    check_top_byte 7, 0, fail

    // EL0 in the EL2&0 regime.
    mov x0, #0x3c0
    msr spsr_el2, x0
    ldr x0, =at_el0_host
    msr elr_el2, x0
    eret

at_el0_host:
    check_signs 8, 1, fail_el0
    check_top_byte 9, 0, fail_el0
    mov x26, #1
    svc #0

from_el0_host:
    cbz x26, fail
    // EL0 in the EL1&0 regime, whose enable is set again while EL2's is clear.
    ldr x0, =HCR_RW | HCR_E2H | HCR_PAUTH
    msr hcr_el2, x0
    msr sctlr_el2, xzr
    ldr x0, =ENIA
    msr sctlr_el12, x0
    isb
    mov x0, #0x3c0
    msr spsr_el2, x0
    ldr x0, =at_el0_guest
    msr elr_el2, x0
    eret

at_el0_guest:
    check_signs 10, 1, fail_el0
    check_top_byte 11, 1, fail_el0
    mov x26, #1
    svc #0

from_el0_guest:
    cbz x26, fail
    system_off

fail_el0:
    mov x26, #0
    svc #0

    fail_with_step

// Only a synchronous exception from a lower level is expected at each: the SVC that ends its EL0 part.
.macro vector_table from_lower
    .irp slot, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    .balign 128
    .if \slot == 8
    b \from_lower
    .else
    b fail
    .endif
    .endr
.endm

    .balign 2048
vectors_el2:
    vector_table from_el0_host

    .balign 2048
vectors_el1:
    vector_table from_el0_guest

    .ltorg
