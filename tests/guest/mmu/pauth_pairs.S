// Signs and authentications under an instruction key that translated code answers from the pairs that the CPU
// signed or authenticated last, at EL3, EL2 and EL1: a pair found again gives the same pointers both ways and returns
// through RETAA, and none is taken once its key, the key's enable, the TCR's code field, the level or EL2's regime
// changes, nor for the other key with the same value, a poisoned code or a pointer that was not canonical when it was
// signed.
//
// The program starts at EL3, which lets neither the keys nor the instructions trap, runs the checks there and goes to
// EL2 and EL1. The MMU
// stays off; the code field follows the TCR all the same: bits 63 to 39 with T0SZ 25, 63 to 48 with T0SZ 16, and a
// failed authentication with an A key sets bit 61. The result is a PSCI call through SMC: SYSTEM_OFF when every
// check passed, which ends the emulator, and CPU_OFF otherwise, with the number of the failed step at FAILED_STEP.

#include "checks.inc"

    .equ ENIA, 1 << 31
    .equ ENIB, 1 << 30
    .equ HCR_RW, 1 << 31
    .equ HCR_PAUTH, (1 << 41) | (1 << 40)
    .equ HCR_E2H, 1 << 34
    // TBI of TCR_EL2 in EL2's own regime; in the EL2&0 regime's layout it is a bit of T1SZ.
    .equ TCR_EL2_TBI, 1 << 20
    // For EL1 TTBR1 walks off.
    .equ EPD1, 1 << 23

    .equ KEY1, 0x1234
    .equ KEY2, 0x5678
    .equ POINTER, 0x0000000000123450
    .equ STACK, 0x40100000
    .equ POISON, 1 << 61
    // The bits that are a code's with T0SZ 25 and the pointer's own with T0SZ 16.
    .equ MIDDLE_BITS, 0x1ff << 39

// Runs the checks at level `el`, whose TCR holds `tcr` (with T0SZ 25), numbering them from `step`. Both instruction
// keys are enabled and hold KEY1 on entry, and are again on exit.
.macro pair_checks el, tcr, step, failed
    ldr x0, =STACK
    mov sp, x0
    ldr x1, =POINTER

    // The same sign twice and its authentication twice, the second of each found as a pair; then returns through
    // RETAA to a signed address, the first return under the sign's pair.
    mov x27, #\step
    mov x30, x1
    paciasp
    mov x4, x30
    cmp x4, x1
    b.eq \failed
    mov x30, x1
    paciasp
    cmp x30, x4
    b.ne \failed
    autiasp
    cmp x30, x1
    b.ne \failed
    mov x30, x4
    autiasp
    cmp x30, x1
    b.ne \failed
    mov x9, #3
1:  adr x30, 2f
    paciasp
    retaa
    b \failed
2:  subs x9, x9, #1
    b.ne 1b

    // A new key between the sign and the authentication fails it; the old one back, it passes again.
    mov x27, #\step + 1
    ldr x0, =KEY2
    msr apiakeyhi_el1, x0
    isb
    mov x30, x4
    autiasp
    eor x5, x30, x1
    ldr x0, =POISON
    cmp x5, x0
    b.ne \failed
    ldr x0, =KEY1
    msr apiakeyhi_el1, x0
    isb
    mov x30, x4
    autiasp
    cmp x30, x1
    b.ne \failed

    // A spoilt code fails, and does not keep the good one from passing.
    mov x27, #\step + 2
    eor x30, x4, #(1 << 50)
    autiasp
    eor x5, x30, x1
    ldr x0, =POISON
    cmp x5, x0
    b.ne \failed
    mov x30, x4
    autiasp
    cmp x30, x1
    b.ne \failed

    // With key A disabled, and key B still enabled, neither changes the pointer.
    mov x27, #\step + 3
    ldr x0, =ENIB
    msr sctlr_el\el, x0
    isb
    mov x30, x1
    paciasp
    cmp x30, x1
    b.ne \failed
    mov x30, x4
    autiasp
    cmp x30, x4
    b.ne \failed
    ldr x0, =ENIA | ENIB
    msr sctlr_el\el, x0
    isb

    // Under T0SZ 16 bits 47 to 39 are no longer the code's.
    mov x27, #\step + 4
    tst x4, #MIDDLE_BITS
    b.eq \failed
    ldr x0, =((\tcr) & ~0x3f) | 16
    msr tcr_el\el, x0
    isb
    mov x30, x1
    paciasp
    tst x30, #MIDDLE_BITS
    b.ne \failed
    cmp x30, x1
    b.eq \failed
    autiasp
    cmp x30, x1
    b.ne \failed
    ldr x0, =\tcr
    msr tcr_el\el, x0
    isb
    mov x30, x1
    paciasp
    cmp x30, x4
    b.ne \failed

    // Key B holding key A's value signs nothing while it is disabled.
    mov x27, #\step + 5
    ldr x0, =ENIA
    msr sctlr_el\el, x0
    isb
    mov x30, x1
    paciasp
    cmp x30, x4
    b.ne \failed
    mov x30, x1
    pacibsp
    cmp x30, x1
    b.ne \failed
    mov x30, x4
    autibsp
    cmp x30, x4
    b.ne \failed
    ldr x0, =ENIA | ENIB
    msr sctlr_el\el, x0
    isb

    // A pointer that is not canonical gets a code that fails, however often it is signed and authenticated.
    mov x27, #\step + 6
    orr x6, x1, #(1 << 45)
    mov x9, #2
3:  mov x30, x6
    paciasp
    autiasp
    eor x5, x30, x1
    ldr x0, =POISON
    cmp x5, x0
    b.ne \failed
    subs x9, x9, #1
    b.ne 3b
.endm

    .text
    .global _start
_start:
    mov x27, #0
    ldr x0, =vectors_el2
    msr vbar_el2, x0
    ldr x0, =vectors_el1
    msr vbar_el1, x0
    // Non-secure, AArch64 below, HVC allowed, and neither the keys nor the instructions trap to EL3.
    ldr x0, =(1 << 17) | (1 << 16) | (1 << 10) | (1 << 8) | 1
    msr scr_el3, x0
    ldr x0, =HCR_RW | HCR_PAUTH
    msr hcr_el2, x0
    ldr x0, =KEY1
    msr apiakeylo_el1, x0
    msr apiakeyhi_el1, x0
    msr apibkeylo_el1, x0
    msr apibkeyhi_el1, x0
    ldr x1, =ENIA | ENIB
    msr sctlr_el1, x1
    msr sctlr_el2, x1
    ldr x0, =EPD1 | 25
    msr tcr_el1, x0
    mov x0, #25
    msr tcr_el2, x0
    msr tcr_el3, x0
    msr sctlr_el3, x1
    isb
    pair_checks 3, 25, 21, fail
    mov x0, #0x3c9
    msr spsr_el3, x0
    ldr x0, =at_el2
    msr elr_el3, x0
    eret

at_el2:
    // A pair of EL2's own regime is none of the EL2&0 regime's, which reads the same TCR_EL2 in its own layout: with
    // TCR_EL2_TBI the first keeps the top byte out of the code, and the second takes it in.
    ldr x0, =STACK
    mov sp, x0
    ldr x1, =POINTER
    mov x27, #30
    ldr x0, =TCR_EL2_TBI | 25
    msr tcr_el2, x0
    isb
    mov x30, x1
    paciasp
    mov x4, x30
    autiasp
    cmp x30, x1
    b.ne fail
    mov x27, #31
    ldr x0, =HCR_RW | HCR_PAUTH | HCR_E2H
    msr hcr_el2, x0
    isb
    mov x30, x4
    autiasp
    eor x5, x30, x1
    ldr x0, =POISON
    cmp x5, x0
    b.ne fail
    mov x30, x1
    paciasp
    cmp x30, x4
    b.eq fail
    ldr x0, =HCR_RW | HCR_PAUTH
    msr hcr_el2, x0
    mov x0, #25
    msr tcr_el2, x0
    isb

    pair_checks 2, 25, 1, fail
    // EL2 keeps key A disabled for the change of level below.
    ldr x0, =ENIB
    msr sctlr_el2, x0
    isb
    mov x0, #0x3c5
    msr spsr_el2, x0
    ldr x0, =at_el1
    msr elr_el2, x0
    eret

at_el1:
    pair_checks 1, EPD1 | 25, 11, fail
    // A pair of EL1's is not EL2's, where key A is disabled: the HVC's handler checks that, and sets x26.
    mov x27, #20
    mov x26, #0
    mov x30, x1
    paciasp
    mov x4, x30
    hvc #0
    cmp x26, #1
    b.ne fail
    system_off

    fail_with_step

el2_from_el1:
    mrs x0, esr_el2
    lsr x0, x0, #26
    cmp x0, #0x16
    b.ne fail
    mov x30, x1
    paciasp
    cmp x30, x1
    b.ne 4f
    mov x30, x4
    autiasp
    cmp x30, x4
    b.ne 4f
    mov x26, #1
4:  eret

// Only a synchronous exception from the level below is expected.
.macro vector_table lower
    .irp slot, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    .balign 128
    .if \slot == 8
    b \lower
    .else
    b fail
    .endif
    .endr
.endm

    .balign 2048
vectors_el2:
    vector_table el2_from_el1

    .balign 2048
vectors_el1:
    vector_table fail
