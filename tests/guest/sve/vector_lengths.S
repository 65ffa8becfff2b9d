// The SVE vector length at each exception level and security state, as ZCR_EL1, ZCR_EL2 and ZCR_EL3 set it:
// EL3 takes ZCR_EL3's alone; Secure EL1 without Secure EL2 takes ZCR_EL1's and ZCR_EL3's, but not ZCR_EL2's,
// since EL2 is not enabled there; Non-secure EL1 takes the least of all three, and Non-secure EL2 the lesser of
// ZCR_EL2's and ZCR_EL3's.
//
// Each level that is checked goes back up to EL3 with an SMC; EL3 then sets up the next step. The result goes out through semihosting: exit status 0 when every check passed, else the number of the
// step that failed.

    .arch armv8.2-a+sve
#include "../runtime/el3_program.S"
    .equ CPTR_EZ, 1 << 8
    .equ SCR_NS, 1 << 0
    .equ SCR_HCE, 1 << 8
    .equ SCR_RW, 1 << 10
    .equ HCR_RW, 1 << 31
    .equ CPACR_ZEN_FPEN, (3 << 16) | (3 << 20)
    .equ CPTR_EL2_RES1, 0x32ff              // RES1 bits of CPTR_EL2 without E2H, with TZ and TFP clear
    .equ EL1H, 0x3c5
    .equ EL2H, 0x3c9

/// Enters `label` at the level that `spsr` names, with SCR_EL3 set to `scr`.
.macro enter label, spsr, scr
    ldr x0, =\scr
    msr scr_el3, x0
    adr x0, \label
    msr elr_el3, x0
    mov x0, #\spsr
    msr spsr_el3, x0
    isb
    eret
.endm

/// Fails the step unless x0, the bytes of a vector, is `bytes`.
.macro expect bytes
    cmp x0, #\bytes
    b.ne fail
.endm

    .text
    .global _start
_start:
    adr x0, vectors
    msr vbar_el3, x0
    msr vbar_el2, x0
    msr vbar_el1, x0
    mrs x0, cptr_el3
    orr x0, x0, #CPTR_EZ
    msr cptr_el3, x0
    ldr x0, =CPTR_EL2_RES1
    msr cptr_el2, x0
    ldr x0, =CPACR_ZEN_FPEN
    msr cpacr_el1, x0
    ldr x0, =HCR_RW
    msr hcr_el2, x0
    isb
    // ZCR_EL1 and ZCR_EL3 ask for the most, ZCR_EL2 for 128 bits.
    mov x0, #15
    msr zcr_el3, x0
    msr zcr_el1, x0
    msr zcr_el2, xzr
    isb

    // 1: EL3 has the longest vector of the CPU: 64 bytes.
    mov x27, #1
    rdvl x0, #1
    expect 64

    // 2: Secure EL1, where EL2 is not enabled, has it too.
    mov x27, #2
    adr x26, step3
    enter at_el1, EL1H, SCR_RW

step3:
    // 3: Non-secure EL1 has ZCR_EL2's length.
    mov x27, #3
    adr x26, step4
    enter at_el1, EL1H, SCR_RW | SCR_NS | SCR_HCE

step4:
    // 4: so has Non-secure EL2.
    mov x27, #4
    adr x26, step5
    enter at_el2, EL2H, SCR_RW | SCR_NS | SCR_HCE

step5:
    // 5: with ZCR_EL2 asking for 256 bits and ZCR_EL1 for 384, Non-secure EL1 has 256.
    mov x27, #5
    mov x0, #1
    msr zcr_el2, x0
    mov x0, #2
    msr zcr_el1, x0
    adr x26, step6
    ldr x25, =32
    enter at_el1_length, EL1H, SCR_RW | SCR_NS | SCR_HCE

step6:
    // 6: and Secure EL1 has ZCR_EL1's 384 bits; 7: ZCR_EL3 asking for 128 bits lowers that to 128.
    mov x27, #6
    adr x26, step7
    ldr x25, =48
    enter at_el1_length, EL1H, SCR_RW

step7:
    mov x27, #7
    msr zcr_el3, xzr
    isb
    adr x26, passed
    ldr x25, =16
    enter at_el1_length, EL1H, SCR_RW

passed:
    mov x27, #0
    exit_status

at_el1:
    rdvl x0, #1
    smc #0

at_el2:
    rdvl x0, #1
    smc #0

at_el1_length:
    rdvl x0, #1
    smc #0

    .ltorg

    .balign 2048
vectors:
    // Exceptions from the current level, with SP_EL0 and with SP_ELx: a failure.
    .rept 8
    b fail
    .balign 128
    .endr
    // From a lower level in AArch64, synchronous: the SMC or HVC that ends a level's check.
    b returned
    .balign 128
    .rept 7
    b fail
    .balign 128
    .endr

returned:
    mrs x1, currentel
    cmp x1, #(3 << 2)
    b.ne fail
    mrs x1, esr_el3
    lsr x1, x1, #26
    cmp x1, #0x17                   // SMC from AArch64
    b.ne fail
    cmp x27, #5
    b.ge by_length
    cmp x27, #2
    b.eq secure
    expect 16
    br x26
secure:
    expect 64
    br x26
by_length:
    cmp x0, x25
    b.ne fail
    br x26
