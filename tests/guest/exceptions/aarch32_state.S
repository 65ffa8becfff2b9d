// The processor state that AArch32 exceptions save and restore, and the banked registers of each mode, with the MMU
// off. Exception entry saves the Thumb bit and the IT state in the SPSR: for SVC the state of the next instruction,
// for an undefined instruction and an abort that of the instruction itself; the handler runs in ARM state with no IT
// state; a return restores both, so that the rest of an IT block runs under its conditions. The banked registers:
// FIQ's r8-r12, the SP, LR and SPSR of every mode, through CPS, MSR and exception entry, the banked forms of MRS and
// MSR where the CPU has them, and Hyp mode's ELR_hyp, SPSR_hyp and SP_hyp from Monitor mode, from Hyp mode and across
// an HVC; and that Hyp mode returns by ERET alone.
//
// The program starts in Secure Supervisor mode, at EL3 or, built with UNDER_AARCH64_EL3, at an EL1 under an AArch64
// EL3, where it leaves out what needs Monitor mode. r11 holds the number of the step; a semihosting exit ends the run,
// with status 0 when every check passed and otherwise the number of the failed step.

    .syntax unified
    .arm
    .arch_extension sec
    .arch_extension virt

#include "aarch32_checks.inc"

    .equ IT_BITS, 0x0600fc00

    // The record of the last exception: the vector's slot, the SPSR, LR, the CPSR in the handler, and the fault
    // status and address of an abort.
    .equ SEEN_SLOT, 0
    .equ SEEN_SPSR, 4
    .equ SEEN_LR, 8
    .equ SEEN_CPSR, 12
    .equ SEEN_FSR, 16
    .equ SEEN_FAR, 20

// The record of an exception taken through `slot` from the instruction at `from`: its Thumb bit and IT state in the
// SPSR, and LR = `from` + `offset`; the handler ran in ARM state without IT state, in `mode`.
.macro check_entry slot, spsr_state, from, offset, mode
    check_seen SEEN_SLOT, 0xff, \slot
    check_seen SEEN_SPSR, IT_BITS | THUMB, \spsr_state
    ldr r1, =seen
    ldr r1, [r1, #SEEN_LR]
    ldr r0, =\from
    bic r0, r0, #1
    add r0, r0, #\offset
    cmp r1, r0
    bne fail
    check_seen SEEN_CPSR, IT_BITS | THUMB | 0x1f, \mode
.endm

// Goes to `mode` through CPS and sets SP, LR and (outside System mode) SPSR to values made of `tag`.
.macro set_bank mode, tag
    cps #\mode
    ldr sp, =(0x5b000000 | \tag)
    ldr lr, =(0x1e000000 | \tag)
    .if \mode != MODE_SYS
    ldr r0, =(0xf0000000 | MODE_USR)  // flags that no entry here leaves; User mode, ARM
    .if \tag & 1
    orr r0, r0, #1 << 27              // and Q for odd tags
    .endif
    msr spsr_fsxc, r0
    .endif
.endm

// Goes to `mode` through CPS and checks the values that set_bank left there.
.macro check_bank mode, tag
    cps #\mode
    check_eq sp, (0x5b000000 | \tag)
    check_eq lr, (0x1e000000 | \tag)
    .if \mode != MODE_SYS
    mrs r1, spsr
    .if \tag & 1
    check_eq r1, (0xf8000000 | MODE_USR)
    .else
    check_eq r1, (0xf0000000 | MODE_USR)
    .endif
    .endif
.endm

    .text
    .global _start
_start:
    mov r11, #1
    mrs r0, cpsr
    and r0, r0, #0x1f
    cmp r0, #MODE_SVC
    bne fail
    ldr r0, =vectors
    mcr p15, 0, r0, c12, c0, 0  // the Secure VBAR
    // The stacks of the handlers.
    cps #MODE_ABT
    ldr sp, =abort_stack_top
    cps #MODE_UND
    ldr sp, =undefined_stack_top
    cps #MODE_SVC
    ldr sp, =supervisor_stack_top
    isb

    // SVC in ARM state: no Thumb bit, LR the next instruction.
    mov r11, #10
arm_svc:
    svc #5
    check_entry 2, 0, arm_svc, 4, MODE_SVC

    // Undefined instruction in ARM state (a coprocessor that does not exist): LR 4 on.
    mov r11, #11
    ldr r0, =after_arm_undefined
    ldr r1, =resume
    str r0, [r1]
arm_undefined:
    .inst 0xee000710  // MCR p7
    b fail
after_arm_undefined:
    check_entry 1, 0, arm_undefined, 4, MODE_UND

    ldr r0, =thumb_part
    blx r0
    // Back in ARM state with r11 the step reached in Thumb state.
    cmp r11, #0
    bne fail

    // FIQ's r8-r12, by CPS and by MSR; System mode shares User mode's.
    mov r11, #30
    ldr r8, =0x80808080
    ldr r9, =0x90909090
    ldr r10, =0xa0a0a0a0
    ldr r12, =0xc0c0c0c0
    cps #MODE_FIQ
    ldr r8, =0x81818181
    ldr r9, =0x91919191
    ldr r10, =0xa1a1a1a1
    ldr r12, =0xc1c1c1c1
    cps #MODE_SVC
    check_eq r8, 0x80808080
    check_eq r9, 0x90909090
    check_eq r10, 0xa0a0a0a0
    check_eq r12, 0xc0c0c0c0
    mov r11, #31
    mov r0, #(MASK_AIF | MODE_FIQ)
    msr cpsr_c, r0
    check_eq r8, 0x81818181
    check_eq r9, 0x91919191
    check_eq r10, 0xa1a1a1a1
    check_eq r12, 0xc1c1c1c1
    mov r0, #(MASK_AIF | MODE_SYS)
    msr cpsr_c, r0
    check_eq r8, 0x80808080
    check_eq r12, 0xc0c0c0c0
    cps #MODE_SVC

    // SP, LR and SPSR of each mode, set and read back through CPS.
    mov r11, #32
    mov r7, sp
    mov r6, lr
    set_bank MODE_SYS, 0x1f
    set_bank MODE_FIQ, 0x11
    set_bank MODE_IRQ, 0x12
    set_bank MODE_ABT, 0x17
    set_bank MODE_UND, 0x1b
    check_bank MODE_SYS, 0x1f
    check_bank MODE_FIQ, 0x11
    check_bank MODE_IRQ, 0x12
    check_bank MODE_ABT, 0x17
    check_bank MODE_UND, 0x1b
    cps #MODE_SVC
    cmp sp, r7
    bne fail
    cmp lr, r6
    bne fail
    // The handlers' stacks again.
    cps #MODE_ABT
    ldr sp, =abort_stack_top
    cps #MODE_UND
    ldr sp, =undefined_stack_top
    cps #MODE_SVC

    // An exception into Undefined mode writes its LR and SPSR and leaves the other modes' banks as they were.
    mov r11, #33
    ldr r0, =after_banked_undefined
    ldr r1, =resume
    str r0, [r1]
    .inst 0xee000710
    b fail
after_banked_undefined:
    mov r11, #34
    check_bank MODE_SYS, 0x1f
    check_bank MODE_FIQ, 0x11
    check_bank MODE_IRQ, 0x12
    cps #MODE_UND
    ldr r0, =undefined_stack_top  // the handler's stack, back where it started
    cmp sp, r0
    bne fail
    mrs r1, spsr
    check_eq r1, (MASK_AIF | MODE_SVC)
    cps #MODE_SVC
    cmp sp, r7
    bne fail
    cmp lr, r6
    bne fail

    // The banked forms of MRS and MSR, which come with the virtualization extensions.
    mrc p15, 0, r0, c0, c1, 1  // ID_PFR1: the virtualization field
    tst r0, #0xf000
    beq passed
    mov r11, #40
    mrs r1, r8_fiq
    check_eq r1, 0x81818181
    mrs r1, r12_fiq
    check_eq r1, 0xc1c1c1c1
    mrs r1, sp_irq
    check_eq r1, 0x5b000012
    mrs r1, lr_und
    ldr r0, =after_banked_undefined
    cmp r1, r0
    bne fail
    mrs r1, spsr_fiq
    check_eq r1, (0xf8000000 | MODE_USR)
    mrs r1, sp_usr
    check_eq r1, 0x5b00001f
    mov r11, #41
    ldr r1, =0x92929292
    msr r9_fiq, r1
    ldr r1, =0x5b000099
    msr sp_abt, r1
    ldr r1, =(0x40000000 | MODE_USR)
    msr spsr_irq, r1
    ldr r1, =0x1e000099
    msr lr_usr, r1
    check_eq r9, 0x90909090
    mov r0, #(MASK_AIF | MODE_FIQ)
    msr cpsr_c, r0
    check_eq r9, 0x92929292
    mrs r1, r9_usr               // from FIQ mode, User mode's r9
    check_eq r1, 0x90909090
    cps #MODE_ABT
    check_eq sp, 0x5b000099
    cps #MODE_IRQ
    mrs r1, spsr
    check_eq r1, (0x40000000 | MODE_USR)
    cps #MODE_SYS
    check_eq lr, 0x1e000099
    cps #MODE_ABT
    ldr sp, =abort_stack_top
    cps #MODE_SVC

    // Hyp mode's registers from Monitor mode, which an AArch64 EL3 leaves out.
    .ifdef UNDER_AARCH64_EL3
    b passed
    .endif
    mov r11, #50
    cps #MODE_MON
    ldr r1, =0x0e1f0e1f
    msr elr_hyp, r1
    ldr r1, =(0x20000000 | MASK_AIF | MODE_HYP)
    msr spsr_hyp, r1
    ldr r1, =hyp_stack_top
    msr sp_hyp, r1
    mrs r1, elr_hyp
    check_eq r1, 0x0e1f0e1f
    mrs r1, spsr_hyp
    check_eq r1, (0x20000000 | MASK_AIF | MODE_HYP)
    mrs r1, sp_hyp
    check_eq r1, hyp_stack_top
    // Into Hyp mode, Non-secure, with the HVC instruction enabled.
    mov r11, #51
    mov r0, #(SCR_NS | SCR_HCE)
    mcr p15, 0, r0, c1, c1, 0   // SCR
    isb
    ldr r0, =hyp_vectors
    mcr p15, 4, r0, c12, c0, 0  // HVBAR, which Monitor mode reaches only with SCR.NS set
    ldr r0, =(MASK_AIF | MODE_HYP)
    msr spsr_cxsf, r0
    ldr lr, =in_hyp
    movs pc, lr

in_hyp:
    mov r11, #52
    mrs r0, cpsr
    and r0, r0, #0x1f
    cmp r0, #MODE_HYP
    bne fail
    check_eq sp, hyp_stack_top
    mrs r1, elr_hyp               // Hyp mode reads its own ELR_hyp
    check_eq r1, 0x0e1f0e1f
    // An HVC from Hyp mode: ELR_hyp the next instruction, SPSR_hyp the CPSR, and ERET restores both.
    mov r11, #53
    movs r0, #0                   // Z set
hyp_call:
    hvc #7
    // ERET came back with the flags of before, so Z is still set.
    bne fail
    mov r11, #54
    ldr r1, =seen
    ldr r0, [r1, #SEEN_SLOT]
    check_eq r0, 2
    ldr r0, [r1, #SEEN_LR]
    ldr r2, =hyp_call + 4
    cmp r0, r2
    bne fail
    ldr r0, [r1, #SEEN_SPSR]
    ldr r2, =0xff0001ff
    and r0, r0, r2
    check_eq r0, (0x40000000 | MASK_AIF | MODE_HYP)
    // Hyp mode returns by ERET alone: a T32 SUBS PC, LR with an offset is undefined there, with ELR_hyp at the
    // instruction. Should it return instead, it goes to the failure of this step.
    mov r11, #55
    ldr r0, =(MASK_AIF | MODE_HYP)
    msr spsr_cxsf, r0
    ldr lr, =hyp_subs_ran + 4
    adr r0, hyp_subs + 1
    bx r0
hyp_subs_ran:
    b fail
    .thumb
    .balign 4
hyp_subs:
    subs pc, lr, #4
    .arm
    .balign 4
after_hyp_subs:
    ldr r1, =seen
    ldr r0, [r1, #SEEN_SLOT]
    check_eq r0, 1
    ldr r0, [r1, #SEEN_LR]
    ldr r2, =hyp_subs
    cmp r0, r2
    bne fail
    b passed

    .thumb
    .thumb_func
thumb_part:
    push {r4-r7, lr}
    // SVC as the first of three instructions of an IT block: SPSR holds the IT state of the second, LR points at it,
    // and the return runs the second and the third under their conditions.
    mov r11, #20
    movs r4, #0
    movs r5, #0
    movs r0, #0         // Z set
    itet eq
thumb_svc:
    svceq #1
    movne r4, #1        // skipped
    moveq r5, #1        // run
    cmp r4, #0
    bne thumb_fail
    cmp r5, #1
    bne thumb_fail
    mov r11, #21
    ldr r0, =arm_checks
    ldr r1, =thumb_svc
    adds r1, r1, #2     // the return address
    movs r2, #(0x1400 >> 8)
    lsls r2, r2, #8     // IT state 0x14: NE, the last instruction's mask
    adds r2, r2, #THUMB
    movs r3, #2
    blx r0

    // A load that aborts as the second instruction of an IT block: the SPSR holds its own IT state and LR points 8
    // on; the handler gives the load a good address and returns to it, and the third instruction stays skipped.
    mov r11, #22
    ldr r3, =UNMAPPED
    movs r6, #0
    movs r7, #0
    movs r0, #0
    itte eq
    moveq r6, #1
thumb_load:
    ldreq r0, [r3]
    movne r7, #1        // skipped
    ldr r1, =0x600dda7a
    cmp r0, r1
    bne thumb_fail
    cmp r6, #1
    bne thumb_fail
    cmp r7, #0
    bne thumb_fail
    mov r11, #23
    ldr r0, =arm_checks
    ldr r1, =thumb_load
    adds r1, r1, #8
    movs r2, #(0x0c00 >> 8)
    lsls r2, r2, #8
    adds r2, r2, #THUMB
    movs r3, #4
    blx r0
    mov r11, #24
    ldr r1, =seen
    ldr r0, [r1, #SEEN_FSR]
    cmp r0, #0x8        // a synchronous external abort, short descriptors
    bne thumb_fail
    ldr r0, [r1, #SEEN_FAR]
    ldr r2, =UNMAPPED
    cmp r0, r2
    bne thumb_fail

    // An undefined instruction as the second of an IT block: its own IT state, LR 2 on even for a 32-bit
    // instruction.
    mov r11, #25
    ldr r0, =(after_thumb_undefined + 1)
    ldr r1, =resume
    str r0, [r1]
    movs r0, #0
    itt eq
    moveq r6, #2
thumb_undefined:
    .inst.w 0xee000710  // MCR p7
    b thumb_fail
after_thumb_undefined:
    mov r11, #26
    ldr r0, =arm_checks
    ldr r1, =thumb_undefined
    adds r1, r1, #2
    movs r2, #(0x0800 >> 8)
    lsls r2, r2, #8
    adds r2, r2, #THUMB
    movs r3, #1
    blx r0

    // A prefetch abort of a branch to Thumb code where nothing answers: the Thumb bit, no IT state, LR 4 on.
    mov r11, #27
    ldr r0, =(after_thumb_fetch + 1)
    ldr r1, =resume
    str r0, [r1]
    ldr r3, =(UNMAPPED | 1)
    blx r3
    b thumb_fail
after_thumb_fetch:
    mov r11, #28
    ldr r0, =arm_checks
    ldr r1, =UNMAPPED
    adds r1, r1, #4
    movs r2, #THUMB
    movs r3, #3
    blx r0
    ldr r1, =seen
    ldr r0, [r1, #SEEN_FSR]
    cmp r0, #0x8
    bne thumb_fail
    ldr r0, [r1, #SEEN_FAR]
    ldr r2, =UNMAPPED
    cmp r0, r2
    bne thumb_fail

    .ifdef UNDER_AARCH64_EL3
    // ARMv8's SCTLR.ITD: an IT of a 32-bit instruction is undefined at the IT itself, before any IT state, LR 2 on.
    mov r11, #29
    ldr r0, =(after_thumb_itd + 1)
    ldr r1, =resume
    str r0, [r1]
    mrc p15, 0, r0, c1, c0, 0
    orr r0, r0, #(1 << 7)
    mcr p15, 0, r0, c1, c0, 0
    isb
    movs r0, #0
thumb_itd:
    .hword 0xbf08, 0xf100, 0x0001  // it eq; addeq.w r0, r0, #1
    b thumb_fail
after_thumb_itd:
    mrc p15, 0, r0, c1, c0, 0
    bic r0, r0, #(1 << 7)
    mcr p15, 0, r0, c1, c0, 0
    isb
    ldr r0, =arm_checks
    ldr r1, =thumb_itd
    adds r1, r1, #2
    movs r2, #THUMB
    movs r3, #1
    blx r0
    .endif

    movs r0, #0
    mov r11, r0
    pop {r4-r7, pc}
thumb_fail:
    ldr r0, =fail
    bx r0
    .ltorg

    .arm
// Checks the record against what Thumb code passes: r1 the return address, r2 the SPSR's Thumb and IT bits, r3 the
// slot. The handler ran in ARM state without IT state.
arm_checks:
    ldr r4, =seen
    ldr r0, [r4, #SEEN_SLOT]
    cmp r0, r3
    bne fail
    ldr r0, [r4, #SEEN_LR]
    cmp r0, r1
    bne fail
    ldr r0, [r4, #SEEN_SPSR]
    ldr r5, =(IT_BITS | THUMB)
    and r0, r0, r5
    cmp r0, r2
    bne fail
    ldr r0, [r4, #SEEN_CPSR]
    tst r0, r5
    bne fail
    bx lr

    passed_and_failed

// Notes what entry saved into the record: the slot in r0, LR and SPSR of the handler's mode.
.macro note slot
    push {r0, r1}
    ldr r1, =seen
    mov r0, #\slot
    str r0, [r1, #SEEN_SLOT]
    mrs r0, spsr
    str r0, [r1, #SEEN_SPSR]
    str lr, [r1, #SEEN_LR]
    mrs r0, cpsr
    str r0, [r1, #SEEN_CPSR]
    pop {r0, r1}
.endm

// Goes on once at the resume address in Supervisor mode with interrupts masked: in Thumb state when bit 0 of the
// address is set, else in ARM state. An exception that no step expects finds no address and fails.
.macro go_to_resume
    push {r0, r1}
    ldr r0, =resume
    ldr lr, [r0]
    cmp lr, #0
    beq fail
    mov r1, #0
    str r1, [r0]
    ldr r0, =(MASK_AIF | MODE_SVC)
    tst lr, #1
    orrne r0, r0, #THUMB
    bicne lr, lr, #1
    msr spsr_cxsf, r0
    pop {r0, r1}
    movs pc, lr
.endm

// Notes an abort's fault status and address: IFSR and IFAR for a prefetch abort, else DFSR and DFAR.
.macro note_fault prefetch
    push {r0, r1}
    ldr r1, =seen
    .if \prefetch
    mrc p15, 0, r0, c5, c0, 1
    str r0, [r1, #SEEN_FSR]
    mrc p15, 0, r0, c6, c0, 2
    .else
    mrc p15, 0, r0, c5, c0, 0
    str r0, [r1, #SEEN_FSR]
    mrc p15, 0, r0, c6, c0, 0
    .endif
    str r0, [r1, #SEEN_FAR]
    pop {r0, r1}
.endm

    .balign 32
vectors:
    b fail
    b undefined_handler
    b svc_handler
    b prefetch_handler
    b data_handler
    b fail
    b fail
    b fail

undefined_handler:
    note 1
    go_to_resume

// SVC returns to the next instruction with the state that entry saved.
svc_handler:
    note 2
    movs pc, lr

prefetch_handler:
    note 3
    note_fault 1
    go_to_resume

// A data abort gives the load a good address in r3 and runs it again.
data_handler:
    note 4
    note_fault 0
    ldr r3, =good_word
    subs pc, lr, #8

    .balign 32
hyp_vectors:
    b fail
    b hyp_undefined_handler
    b hyp_call_handler
    b fail
    b fail
    b fail
    b fail
    b fail

// Notes the undefined instruction and its ELR_hyp, and goes on at after_hyp_subs in ARM state.
hyp_undefined_handler:
    ldr r1, =seen
    mov r0, #1
    str r0, [r1, #SEEN_SLOT]
    mrs r0, elr_hyp
    str r0, [r1, #SEEN_LR]
    ldr r0, =after_hyp_subs
    msr elr_hyp, r0
    mrs r0, spsr
    bic r0, r0, #THUMB
    msr spsr_cxsf, r0
    eret

// Hyp mode has no LR of its own: the return address is ELR_hyp.
hyp_call_handler:
    push {r0, r1}
    ldr r1, =seen
    mov r0, #2
    str r0, [r1, #SEEN_SLOT]
    mrs r0, spsr
    str r0, [r1, #SEEN_SPSR]
    mrs r0, elr_hyp
    str r0, [r1, #SEEN_LR]
    // Clear Z in the CPSR: ERET must restore it from SPSR_hyp.
    mov r0, #1
    cmp r0, #0
    pop {r0, r1}
    eret

    .ltorg
    .data
    exit_block_and_record 6
resume:
    .word 0
good_word:
    .word 0x600dda7a
    .balign 8
    .space 256
abort_stack_top:
    .space 256
undefined_stack_top:
    .space 256
supervisor_stack_top:
    .space 256
hyp_stack_top:
