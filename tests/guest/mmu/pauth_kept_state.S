// Pointer authentication where nothing traps it, at EL2, EL1 and EL0: the key that an MSR writes between two uses
// is the one that the next use takes, KEY1's code comes back once KEY1 is written again, and an authentication that
// fails leaves a poisoned pointer whose load faults with every register as the code before it left them.
//
// The program starts at EL3, which lets neither the keys nor the instructions trap, and goes to EL2, EL1 and EL0.
// The MMU stays off; the code field follows the TCR all the same, bits 63 to 39 with no top byte ignored, and a
// failed authentication with an A key sets bit 61. The result is a PSCI call through SMC: SYSTEM_OFF when every
// check passed, which ends the emulator, and CPU_OFF otherwise, with the number of the failed step at FAILED_STEP.

#include "checks.inc"

    .equ ENIA, 1 << 31
    .equ HCR_RW, 1 << 31
    .equ HCR_PAUTH, (1 << 41) | (1 << 40)
    // T0SZ 25, and for EL1 TTBR1 walks off.
    .equ TCR_EL1_VALUE, (1 << 23) | 25
    .equ TCR_EL2_VALUE, 25

    .equ KEY1, 0x1234
    .equ KEY2, 0x5678
    .equ POINTER, 0x0000000000123450
    .equ MODIFIER, 0x77
    .equ POISON, 1 << 61

// Signs POINTER with IA into x4, writes KEY2 and checks that it signs otherwise and fails KEY1's code, then writes
// KEY1 again and checks that it gives the first code and authenticates it.
.macro check_keys step, failed
    mov x27, #\step
    ldr x1, =POINTER
    mov x3, #MODIFIER
    mov x4, x1
    pacia x4, x3
    cmp x4, x1
    b.eq \failed
    ldr x0, =KEY2
    msr apiakeylo_el1, x0
    isb
    mov x5, x1
    pacia x5, x3
    cmp x5, x4
    b.eq \failed
    mov x6, x4
    autia x6, x3
    eor x7, x6, x1
    ldr x0, =POISON
    cmp x7, x0
    b.ne \failed
    ldr x0, =KEY1
    msr apiakeylo_el1, x0
    isb
    mov x5, x1
    pacia x5, x3
    cmp x5, x4
    b.ne \failed
    autia x5, x3
    cmp x5, x1
    b.ne \failed
.endm

// Spoils a signed pointer's code, sets x6 to x25 to their own numbers in the same block, and authenticates it: the
// load of the poisoned pointer faults, and the handler checks ELR, FAR and those registers, and sets x26.
.macro check_fault step, failed
    mov x27, #\step
    mov x26, #0
    ldr x1, =POINTER
    mov x3, #MODIFIER
    pacia x1, x3
    eor x1, x1, #(1 << 50)
    adr x28, 1f
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25
    mov x\n, #\n
    .endr
    autia x1, x3
1:  ldr x0, [x1]
    cmp x26, #1
    b.ne \failed
    ldr x0, =POINTER | POISON
    cmp x1, x0
    b.ne \failed
.endm

// Checks the data abort of check_fault's load at `el`, sets x26 when all is as it should be, and returns past it.
.macro fault_checks el
    mrs x0, elr_el\el
    cmp x0, x28
    b.ne 2f
    mrs x0, far_el\el
    cmp x0, x1
    b.ne 2f
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25
    cmp x\n, #\n
    b.ne 2f
    .endr
    mov x26, #1
2:  mrs x0, elr_el\el
    add x0, x0, #4
    msr elr_el\el, x0
    eret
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
    ldr x0, =ENIA
    msr sctlr_el1, x0
    msr sctlr_el2, x0
    ldr x0, =TCR_EL1_VALUE
    msr tcr_el1, x0
    ldr x0, =TCR_EL2_VALUE
    msr tcr_el2, x0
    isb
    mov x0, #0x3c9
    msr spsr_el3, x0
    ldr x0, =at_el2
    msr elr_el3, x0
    eret

at_el2:
    check_keys 1, fail
    check_fault 2, fail
    mov x0, #0x3c5
    msr spsr_el2, x0
    ldr x0, =at_el1
    msr elr_el2, x0
    eret

at_el1:
    check_keys 3, fail
    check_fault 4, fail
    mov x0, #0x3c0
    msr spsr_el1, x0
    ldr x0, =at_el0
    msr elr_el1, x0
    eret

at_el0:
    check_fault 5, fail_el0
    svc #0

fail_el0:
    svc #1

// The SVC that ends EL0's part, with 0 when its checks passed.
from_el0_svc:
    mrs x0, esr_el1
    tst x0, #0xffff
    b.ne fail
    system_off

    fail_with_step

el2_fault:
    fault_checks 2

el1_fault:
    fault_checks 1

// From EL0 come its fault and its SVC.
el1_from_el0:
    mrs x0, esr_el1
    lsr x0, x0, #26
    cmp x0, #0x15
    b.eq from_el0_svc
    fault_checks 1

// Only a synchronous exception is expected at each, from the level itself or from the one below.
.macro vector_table current, lower
    .irp slot, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    .balign 128
    .if \slot == 4
    b \current
    .elseif \slot == 8
    b \lower
    .else
    b fail
    .endif
    .endr
.endm

    .balign 2048
vectors_el2:
    vector_table el2_fault, fail

    .balign 2048
vectors_el1:
    vector_table el1_fault, el1_from_el0

    .ltorg
