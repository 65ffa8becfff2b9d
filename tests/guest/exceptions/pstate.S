// What exception entry and return make of the PSTATE controls of an ARMv8.5 CPU with the MMU off: PAN, UAO, DIT,
// SSBS and TCO, and the BTYPE that entry saves.
//
// The program starts at EL3 and goes down to EL1, EL0, EL2 and AArch32 EL0. Each handler notes the SPSR, the
// syndrome and the controls as entry left them, and goes on at x28 without returning. A semihosting exit ends the
// run, with status 0 when every check passed and otherwise the number of the failed step.

#include "checks.inc"
    .equ SSBS, 1 << 12
    .equ PAN, 1 << 22
    .equ UAO, 1 << 23
    .equ DIT, 1 << 24
    .equ TCO, 1 << 25
    .equ IL, 1 << 20
    .equ SPAN, 1 << 23
    .equ DSSBS, 1 << 44
    .equ EL0T, 0x3c0                               // EL0, interrupts masked
    .equ EL1H, 0x3c5
    .equ HCR_RW, 1 << 31
    .equ HCR_TGE, 1 << 27
    .equ HCR_E2H, 1 << 34

// x22 to x26: PAN, UAO, DIT, SSBS and TCO as PSTATE has them.
.macro read_controls
    mrs x22, pan
    mrs x23, uao
    mrs x24, dit
    mrs x25, ssbs
    mrs x26, tco
.endm

.macro check_spsr value
    and x10, x20, #0x0fffffff                      // without the flags that the checks set
    check x10, \value
.endm

.macro check_controls pan, uao, dit, ssbs, tco
    check x22, \pan
    check x23, \uao
    check x24, \dit
    check x25, \ssbs
    check x26, \tco
.endm

// Returns to `target` at the same level with the SPSR `spsr`.
.macro eret_el1 spsr, target
    ldr x0, =\spsr
    msr spsr_el1, x0
    adr x0, \target
    msr elr_el1, x0
    eret
.endm

    .text
    .global _start
_start:
    mov x27, #1
    // The model must have every control.
    mrs x0, id_aa64pfr0_el1
    ubfx x0, x0, #48, #4                           // DIT
    cbz x0, fail
    mrs x0, id_aa64pfr1_el1
    ubfx x1, x0, #4, #4                            // SSBS
    cbz x1, fail
    ubfx x1, x0, #8, #4                            // MTE, with TCO from 2 on
    cmp x1, #2
    b.lo fail
    ubfx x1, x0, #0, #4                            // BT
    cbz x1, fail
    vector_bases
    mov x0, #(1 << 0 | 3 << 4 | 1 << 8 | 1 << 10)  // SCR_EL3: NS, the RES1 bits, HCE, RW
    msr scr_el3, x0
    mov x0, #HCR_RW
    msr hcr_el2, x0
    // Entry to EL1 sets PAN and SSBS; entry to EL2 clears SSBS.
    mrs x0, sctlr_el1
    bic x0, x0, #SPAN
    orr x0, x0, #DSSBS
    msr sctlr_el1, x0
    mrs x0, sctlr_el2
    bic x0, x0, #DSSBS
    msr sctlr_el2, x0
    isb
    mov x0, #EL1H
    msr spsr_el3, x0
    ldr x0, =at_el1
    msr elr_el3, x0
    eret

at_el1:
    // A return sets each control as the SPSR has it, and clears each that it lacks.
    mov x27, #2
    eret_el1 EL1H | PAN | UAO | DIT | SSBS | TCO, 1f
1:  read_controls
    check_controls PAN, UAO, DIT, SSBS, TCO
    mov x27, #3
    eret_el1 EL1H, 1f
1:  read_controls
    check_controls 0, 0, 0, 0, 0

    // Entry from EL0 saves every control, sets PAN, SSBS and TCO as SCTLR_EL1 and MTE say, clears UAO and keeps
    // DIT.
    mov x27, #4
    ldr x28, =from_el0
    eret_el1 EL0T | PAN | UAO | DIT | SSBS | TCO, svc_at_el0
svc_at_el0:
    svc #4
from_el0:
    check x21, 0x56000004
    check_spsr EL0T | PAN | UAO | DIT | SSBS | TCO
    check_controls PAN, 0, DIT, SSBS, TCO

    // With SPAN set and DSSBS clear, PAN stays as EL0 had it and SSBS is cleared; DIT stays clear.
    mov x27, #5
    mrs x0, sctlr_el1
    orr x0, x0, #SPAN
    bic x0, x0, #DSSBS
    msr sctlr_el1, x0
    isb
    ldr x28, =from_el0_again
    eret_el1 EL0T | SSBS, svc_again_at_el0
svc_again_at_el0:
    svc #5
from_el0_again:
    check x21, 0x56000005
    check_spsr EL0T | SSBS
    check_controls 0, 0, 0, 0, TCO
    mrs x0, sctlr_el1
    bic x0, x0, #SPAN
    orr x0, x0, #DSSBS
    msr sctlr_el1, x0
    isb

    // A breakpoint instruction saves the BTYPE of the branch that reached it: 2 after BLR, 1 after BR X16.
    mov x27, #6
    ldr x28, =after_blr
    ldr x0, =brk_after_blr
    blr x0
    b fail
brk_after_blr:
    brk #6
after_blr:
    check x21, 0xf2000006
    and x0, x20, #(3 << 10)
    check x0, 2 << 10
    mov x27, #7
    ldr x28, =after_br
    ldr x16, =brk_after_br
    br x16
    b fail
brk_after_br:
    brk #7
after_br:
    check x21, 0xf2000007
    and x0, x20, #(3 << 10)
    check x0, 1 << 10
    // And the return clears it for the next instruction: a BTYPE in the SPSR is PSTATE's again only through it.
    mov x27, #8
    ldr x28, =after_plain_brk
    brk #8
after_plain_brk:
    check x21, 0xf2000008
    and x0, x20, #(3 << 10)
    check x0, 0

    // A return to a higher level is illegal: the level and stack stay, IL is set, the flags, the masks and PAN come
    // from the SPSR, and the next instruction takes the illegal state exception, whose SPSR has IL. The other
    // controls are left to the implementation, and not checked.
    mov x27, #12
    msr pan, #0
    ldr x28, =after_illegal_return
    eret_el1 (0x3c9|PAN), illegal_target
illegal_target:
    nop
    b fail
after_illegal_return:
    check x21, 0x3a000000
    ldr x10, =PAN | IL | 0x3cf                     // PAN, IL, the masks and the level
    and x10, x20, x10
    check x10, EL1H | PAN | IL
    msr pan, #0

    // Entry to EL2 outside the host regime leaves PAN as it was, clears UAO, keeps DIT, takes SSBS from SCTLR_EL2
    // and sets TCO.
    mov x27, #9
    msr pan, #1
    msr uao, #1
    msr dit, #1
    msr ssbs, #1
    msr tco, #0
    ldr x28, =at_el2
    hvc #9
at_el2:
    mrs x0, currentel
    check x0, 2 << 2
    check x21, 0x5a000009
    check_spsr EL1H | PAN | UAO | DIT | SSBS
    check_controls PAN, 0, DIT, 0, TCO

    // In the host regime, entry to EL2 sets PAN as SCTLR_EL2.SPAN says, as entry to EL1 does.
    mov x27, #10
    ldr x0, =HCR_RW | HCR_E2H | HCR_TGE
    msr hcr_el2, x0
    isb
    mrs x0, sctlr_el2
    bic x0, x0, #SPAN
    orr x0, x0, #DSSBS
    msr sctlr_el2, x0
    isb
    ldr x0, =EL0T | DIT
    msr spsr_el2, x0
    ldr x0, =svc_under_tge
    msr elr_el2, x0
    ldr x28, =from_el0_under_tge
    eret
svc_under_tge:
    svc #10
from_el0_under_tge:
    mrs x0, currentel
    check x0, 2 << 2
    check x21, 0x5600000a
    check_spsr EL0T | DIT
    check_controls PAN, 0, DIT, SSBS, TCO

    // Under TGE a return from EL2 to EL1 is illegal too.
    mov x27, #13
    mov x0, #EL1H
    msr spsr_el2, x0
    ldr x0, =illegal_el1_target
    msr elr_el2, x0
    ldr x28, =after_illegal_el1
    eret
illegal_el1_target:
    nop
    b fail
after_illegal_el1:
    mrs x0, currentel
    check x0, 2 << 2
    check x21, 0x3a000000
    ldr x10, =IL | 0x3cf                           // IL, the masks and the level
    and x10, x20, x10
    check x10, 0x3c9 | IL

    // Entry from AArch32 EL0, whose CPSR keeps DIT at bit 21: the SPSR has it at bit 24, as the return had it there,
    // and PSTATE keeps it.
    mov x27, #11
    mov x0, #HCR_RW
    msr hcr_el2, x0
    isb
    mov x0, #EL1H
    msr spsr_el2, x0
    ldr x0, =at_el1_again
    msr elr_el2, x0
    eret
at_el1_again:
    msr dit, #0
    ldr x28, =from_aarch32
    eret_el1 0x10 | DIT, aarch32_svc
from_aarch32:
    mrs x0, currentel
    check x0, 1 << 2
    check x21, 0x46000012
    check_spsr 0x10 | DIT
    check x24, DIT

    mov x27, #0
    exit_on_fail

el1_handler:
    mrs x20, spsr_el1
    mrs x21, esr_el1
    read_controls
    br x28

el2_handler:
    mrs x20, spsr_el2
    mrs x21, esr_el2
    read_controls
    br x28

el3_handler:
    mov x27, #99
    b fail

    branch_vectors vectors_el3, el3_handler
    branch_vectors vectors_el2, el2_handler
    branch_vectors vectors_el1, el1_handler

    .balign 4
aarch32_svc:
    .inst 0xef000012  // svc #0x12
    .inst 0xeafffffe  // b .

    .ltorg

    .data
    .balign 8
exit_block:
    .quad 0, 0
