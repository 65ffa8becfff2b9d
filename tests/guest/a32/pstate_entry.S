// What exception entry and return make of the CPSR's PAN, DIT and SSBS in AArch32 SVC and Undefined mode: entry
// sets PAN unless SCTLR.SPAN says otherwise, takes SSBS from SCTLR.DSSBS and keeps DIT, and the SPSR holds them as
// they were; a return sets each as the SPSR has it. Runs at EL1 under an AArch64 EL3, with the MMU off. Each
// handler notes the SPSR in r8 and the CPSR in r9 and goes on at r12. A semihosting exit ends the run, with status
// 0 when every check passed and otherwise the number of the failed step.

    .syntax unified
    .arm
    .equ SYS_EXIT_EXTENDED, 0x20
    .equ ADP_STOPPED_APPLICATION_EXIT, 0x20026
    .equ DIT, 1 << 21
    .equ PAN, 1 << 22
    .equ SSBS, 1 << 23
    .equ CONTROLS, DIT | PAN | SSBS
    .equ SCTLR_SPAN, 1 << 23
    .equ SCTLR_DSSBS, 1 << 31

// Fails unless the controls of `reg` are `value`.
.macro check_controls reg, value
    and r0, \reg, #CONTROLS
    ldr r1, =\value
    cmp r0, r1
    bne fail
.endm

// Sets the CPSR's controls to `value`.
.macro set_controls value
    mrs r0, cpsr
    bic r0, r0, #CONTROLS
    orr r0, r0, #\value
    msr cpsr_s, r0
    isb
.endm

// Sets SCTLR's SPAN and DSSBS to `span` and `dssbs`.
.macro set_sctlr span, dssbs
    mrc p15, 0, r0, c1, c0, 0
    bic r0, r0, #SCTLR_SPAN
    bic r0, r0, #SCTLR_DSSBS
    .if \span
    orr r0, r0, #SCTLR_SPAN
    .endif
    .if \dssbs
    orr r0, r0, #SCTLR_DSSBS
    .endif
    mcr p15, 0, r0, c1, c0, 0
    isb
.endm

    .text
    .global _start
_start:
    mov r11, #1
    mrc p15, 0, r0, c0, c1, 7                      // ID_MMFR3.PAN
    ubfx r0, r0, #16, #4
    cmp r0, #0
    beq fail
    mrc p15, 0, r0, c0, c1, 0                      // ID_PFR0.DIT
    ubfx r0, r0, #24, #4
    cmp r0, #0
    beq fail
    mrc p15, 0, r0, c0, c3, 4                      // ID_PFR2.SSBS
    ubfx r0, r0, #4, #4
    cmp r0, #0
    beq fail
    ldr r0, =vectors
    mcr p15, 0, r0, c12, c0, 0                     // VBAR
    mrc p15, 0, r0, c1, c0, 0                      // SCTLR: low vectors, exceptions in A32
    bic r0, r0, #(1 << 13)
    bic r0, r0, #(1 << 30)
    mcr p15, 0, r0, c1, c0, 0
    isb

    // Entry sets PAN with SPAN clear and SSBS with DSSBS set, and keeps DIT; the SPSR has what was.
    mov r11, #2
    set_sctlr 0, 1
    set_controls DIT
    adr r12, 1f
    svc #2
1:  check_controls r8, DIT
    check_controls r9, CONTROLS

    // With SPAN set PAN stays as it was, and with DSSBS clear SSBS is cleared.
    mov r11, #3
    set_sctlr 1, 0
    set_controls SSBS
    adr r12, 1f
    svc #3
1:  check_controls r8, SSBS
    check_controls r9, 0

    // The same on entry to Undefined mode.
    mov r11, #4
    set_sctlr 0, 1
    set_controls 0
    adr r12, 1f
    udf #4
1:  mrs r0, cpsr
    and r0, r0, #0x1f
    cmp r0, #0x1b
    bne fail
    check_controls r8, 0
    check_controls r9, PAN | SSBS

    // A return sets each control as the SPSR has it, and clears each that it lacks.
    mov r11, #5
    set_sctlr 1, 0
    mrs r0, cpsr
    bic r0, r0, #CONTROLS
    orr r0, r0, #CONTROLS
    msr spsr_cxsf, r0
    adr lr, 1f
    movs pc, lr
1:  mrs r9, cpsr
    check_controls r9, CONTROLS
    mov r11, #6
    mrs r0, cpsr
    bic r0, r0, #CONTROLS
    msr spsr_cxsf, r0
    adr lr, 1f
    movs pc, lr
1:  mrs r9, cpsr
    check_controls r9, 0

    mov r11, #0
fail:
    ldr r1, =exit_block
    ldr r0, =ADP_STOPPED_APPLICATION_EXIT
    str r0, [r1]
    str r11, [r1, #4]
    mov r0, #SYS_EXIT_EXTENDED
    .inst 0xe10f0070                               // hlt #0xf000
    b .

handler:
    mrs r8, spsr
    mrs r9, cpsr
    bx r12

    .balign 32
vectors:
    b .
    b handler
    b handler
    b handler
    b handler
    b .
    b handler
    b handler

    .ltorg

    .data
    .balign 8
exit_block:
    .word 0, 0
