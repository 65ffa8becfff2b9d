// The syndromes that EL2, in AArch64, reads for stage-2 aborts of an AArch32 EL1's single loads and stores: the
// register, as the X register that holds it in the mode that made the access, the size, the sign extension, the acquire/release flag, the direction and the instruction's length, where
// the form reports them, and no valid syndrome for forms that write their base back, for LDRD and for a load of the
// PC.
// Then, with its MMU on and short descriptors, EL1 reads through a level-1 and a level-2 table that stage 2 does not
// map: the syndrome of the walk's stage-2 fault gives the level of stage 2 that failed, not that of the table.
//
// The program starts at EL3 and drops to EL2, which builds the stage-2 tables and enters EL1 in AArch32, with its MMU
// off, where each access goes to an IPA that stage 2 does not map. The EL2 handler compares the syndrome, the fault
// address and HPFAR_EL2 with the next row of `expected`, and goes on after the faulting instruction. EL1's HVC at the
// end asks for the result: PSCI SYSTEM_OFF through SMC when every row was seen, which ends the emulator, and CPU_OFF
// otherwise, with the number of the row that failed, from 1, at FAILED_STEP.
//
// EL1's code is written as the words of its A32 and T32 instructions, which this assembler does not know.

#include "checks.inc"

    // Stage 2: a 32-bit IPA space, 4 KB granule, starting at level 1. The first 2 MB are mapped one to one and
    // read/write; the next 2 MB go through a level-3 table that maps nothing.
    .equ S2_L1, 0x800000
    .equ S2_L2, 0x801000
    .equ S2_L3, 0x802000
    .equ S2_RW, 3 << 6
    .equ S2_NORMAL, 0xf << 2

    .equ IPA_NONE, 0x201000

    // Stage 1: short descriptors, with TTBCR.N 2. TTBR0 maps the first 3 MB one to one, from a level-1 table in
    // memory that stage 2 maps, and the next megabyte through a level-2 table at IPA_NONE. TTBR1, from 1 GB up, has
    // its level-1 table at an IPA that stage 2 does not map, so that the descriptor of 1 GB is at IPA_NONE.
    .equ S1_L1, 0x1f0000
    .equ S1_TTBR1, 0x200000
    .equ SECTION, 2
    .equ PAGE_TABLE, 1
    .equ SECTION_RW, 3 << 10
    .equ WRITE_BACK, 3 << 2
    .equ DOMAIN0_MANAGER, 3

    // EC 0x24 (a data abort from a lower level), IL, ISV; a stage-2 translation fault at level 3.
    .equ ABORT, 0x24 << 26
    .equ IL, 1 << 25
    .equ ISV, 1 << 24
    .equ SSE, 1 << 21
    .equ AR, 1 << 14
    .equ WNR, 1 << 6
    .equ FAULT, 0x07
    .equ WORD, 2 << 22
    .equ HALF, 1 << 22
    .equ BYTE, 0
    .equ S1PTW, 1 << 7

    .text
    .global _start
_start:
    ldr x0, =vectors_el3
    msr vbar_el3, x0
    // EL2 is Non-secure and AArch64, and may use HVC.
    ldr x0, =(1 << 10) | (1 << 8) | 1
    msr scr_el3, x0
    mov x0, #0x3c9
    msr spsr_el3, x0
    ldr x0, =at_el2
    msr elr_el3, x0
    eret

at_el2:
    ldr x0, =vectors_el2
    msr vbar_el2, x0
    zero_tables S2_L1, 0x3000
    put S2_L1, 0, S2_L2 | VALID_TABLE
    put S2_L2, 0, 0x000000 | AF | INNER_SHAREABLE | S2_RW | S2_NORMAL | BLOCK
    put S2_L2, 1, S2_L3 | VALID_TABLE
    // VTCR_EL2: T0SZ 32, SL0 1, write-back walks, inner shareable, 4 KB, 40-bit PA.
    ldr x0, =(1 << 31) | (2 << 16) | (3 << 12) | (1 << 10) | (1 << 8) | (1 << 6) | 32
    msr vtcr_el2, x0
    ldr x0, =S2_L1
    msr vttbr_el2, x0
    zero_tables S1_L1, 0x1000
    ldr x0, =S1_L1
    ldr w1, =SECTION | SECTION_RW | WRITE_BACK
    str w1, [x0]
    ldr w1, =0x100000 | SECTION | SECTION_RW | WRITE_BACK
    str w1, [x0, #4]
    ldr w1, =0x200000 | SECTION | SECTION_RW | WRITE_BACK
    str w1, [x0, #8]
    ldr w1, =IPA_NONE | PAGE_TABLE
    str w1, [x0, #12]
    msr ttbr0_el1, x0
    ldr x0, =S1_TTBR1
    msr ttbr1_el1, x0
    mov x0, #2
    msr tcr_el1, x0
    mov x0, #DOMAIN0_MANAGER
    msr dacr32_el2, x0
    // HCR_EL2: stage 2 on, and EL1 in AArch32.
    mov x0, #1
    msr hcr_el2, x0
    isb
    // EL1 in Supervisor mode, A32, with asynchronous exceptions masked.
    mov x0, #0x1d3
    msr spsr_el2, x0
    ldr x0, =at_el1
    msr elr_el2, x0
    eret

    .balign 4
at_el1:
    .word 0xe3010000  // movw r0, #0x1000
    .word 0xe3400020  // movt r0, #0x20
    .word 0xe3a01000  // mov r1, #0
    .word 0xe5903000  // ldr r3, [r0]
    .word 0xe5d04001  // ldrb r4, [r0, #1]
    .word 0xe1d050f2  // ldrsh r5, [r0, #2]
    .word 0xe5806004  // str r6, [r0, #4]
    .word 0xe1c070b0  // strh r7, [r0]
    .word 0xe7909001  // ldr r9, [r0, r1]
    .word 0xe190ac9f  // lda r10, [r0]
    .word 0xe180fc9b  // stl r11, [r0]
    .word 0xe5b08004  // ldr r8, [r0, #4]!
    .word 0xe4908004  // ldr r8, [r0], #4
    .word 0xe1c020d0  // ldrd r2, r3, [r0]
    .word 0xe590f000  // ldr pc, [r0]
    // The registers that the mode banks: EL2 reads them by their X register.
    .word 0xe580d000  // str sp, [r0]
    .word 0xe590d000  // ldr sp, [r0]
    .word 0xe580e000  // str lr, [r0]
    .word 0xe590e000  // ldr lr, [r0]
    .word 0xe5808000  // str r8, [r0]
    .word 0xf1020011  // cps #0x11: FIQ
    .word 0xe5808000  // str r8, [r0]
    .word 0xe590c000  // ldr r12, [r0]
    .word 0xe580e000  // str lr, [r0]
    .word 0xe590e000  // ldr lr, [r0]
    .word 0xe580d000  // str sp, [r0]
    .word 0xf1020012  // cps #0x12: IRQ
    .word 0xe580e000  // str lr, [r0]
    .word 0xe590d000  // ldr sp, [r0]
    .word 0xf1020017  // cps #0x17: Abort
    .word 0xe580e000  // str lr, [r0]
    .word 0xf102001b  // cps #0x1b: Undefined
    .word 0xe590e000  // ldr lr, [r0]
    .word 0xf102001f  // cps #0x1f: System
    .word 0xe580d000  // str sp, [r0]
    .word 0xe590e000  // ldr lr, [r0]
    .word 0xf1020013  // cps #0x13: Supervisor again
    // The MMU on: the walks of the next two loads fetch a descriptor at IPA_NONE.
    .word 0xee112f10  // mrc p15, 0, r2, c1, c0, 0
    .word 0xe3822001  // orr r2, r2, #1
    .word 0xee012f10  // mcr p15, 0, r2, c1, c0, 0
    .word 0xf57ff06f  // isb
    .word 0xe3002000  // movw r2, #0
    .word 0xe3402030  // movt r2, #0x30
    .word 0xe5923000  // ldr r3, [r2]: the level-2 descriptor
    .word 0xe3442000  // movt r2, #0x4000
    .word 0xe5923000  // ldr r3, [r2]: the level-1 descriptor, through TTBR1
    .word 0xe28fc001  // add r12, pc, #1: the T32 code below, in Thumb state
    .word 0xe12fff1c  // bx r12
    .hword 0x6802  // ldr r2, [r0]
    .hword 0x6041  // str r1, [r0, #4]
    .hword 0xf890, 0x3003  // ldrb.w r3, [r0, #3]
    .hword 0xf7e0, 0x8000  // hvc #0
    .balign 4

// Each row: the syndrome and the fault address of one access above, in order.
expected:
    .quad ABORT | IL | ISV | WORD | 3 << 16 | FAULT, IPA_NONE
    .quad ABORT | IL | ISV | BYTE | 4 << 16 | FAULT, IPA_NONE + 1
    .quad ABORT | IL | ISV | HALF | SSE | 5 << 16 | FAULT, IPA_NONE + 2
    .quad ABORT | IL | ISV | WORD | 6 << 16 | WNR | FAULT, IPA_NONE + 4
    .quad ABORT | IL | ISV | HALF | 7 << 16 | WNR | FAULT, IPA_NONE
    .quad ABORT | IL | ISV | WORD | 9 << 16 | FAULT, IPA_NONE
    .quad ABORT | IL | ISV | WORD | 10 << 16 | AR | FAULT, IPA_NONE
    .quad ABORT | IL | ISV | WORD | 11 << 16 | AR | WNR | FAULT, IPA_NONE
    .quad ABORT | IL | FAULT, IPA_NONE + 4
    .quad ABORT | IL | FAULT, IPA_NONE
    .quad ABORT | IL | FAULT, IPA_NONE
    .quad ABORT | IL | FAULT, IPA_NONE
    // Supervisor: SP_svc, LR_svc, and R8, which only FIQ mode banks.
    .quad ABORT | IL | ISV | WORD | 19 << 16 | WNR | FAULT, IPA_NONE
    .quad ABORT | IL | ISV | WORD | 19 << 16 | FAULT, IPA_NONE
    .quad ABORT | IL | ISV | WORD | 18 << 16 | WNR | FAULT, IPA_NONE
    .quad ABORT | IL | ISV | WORD | 18 << 16 | FAULT, IPA_NONE
    .quad ABORT | IL | ISV | WORD | 8 << 16 | WNR | FAULT, IPA_NONE
    // FIQ: R8_fiq, R12_fiq, LR_fiq and SP_fiq.
    .quad ABORT | IL | ISV | WORD | 24 << 16 | WNR | FAULT, IPA_NONE
    .quad ABORT | IL | ISV | WORD | 28 << 16 | FAULT, IPA_NONE
    .quad ABORT | IL | ISV | WORD | 30 << 16 | WNR | FAULT, IPA_NONE
    .quad ABORT | IL | ISV | WORD | 30 << 16 | FAULT, IPA_NONE
    .quad ABORT | IL | ISV | WORD | 29 << 16 | WNR | FAULT, IPA_NONE
    // IRQ: LR_irq and SP_irq; Abort: LR_abt; Undefined: LR_und.
    .quad ABORT | IL | ISV | WORD | 16 << 16 | WNR | FAULT, IPA_NONE
    .quad ABORT | IL | ISV | WORD | 17 << 16 | FAULT, IPA_NONE
    .quad ABORT | IL | ISV | WORD | 20 << 16 | WNR | FAULT, IPA_NONE
    .quad ABORT | IL | ISV | WORD | 22 << 16 | FAULT, IPA_NONE
    // System: SP_usr and LR_usr.
    .quad ABORT | IL | ISV | WORD | 13 << 16 | WNR | FAULT, IPA_NONE
    .quad ABORT | IL | ISV | WORD | 14 << 16 | FAULT, IPA_NONE
    // The walks' faults, at level 3 of stage 2.
    .quad ABORT | IL | S1PTW | FAULT, 0x300000
    .quad ABORT | IL | S1PTW | FAULT, 0x40000000
    .quad ABORT | ISV | WORD | 2 << 16 | FAULT, IPA_NONE
    .quad ABORT | ISV | WORD | 1 << 16 | WNR | FAULT, IPA_NONE + 4
    .quad ABORT | IL | ISV | BYTE | 3 << 16 | FAULT, IPA_NONE + 3
expected_end:

// The next row to compare.
next_row:
    .quad expected

// A synchronous exception from AArch32 EL1: a data abort to compare with the next row, or the HVC at the end.
lower_aarch32:
    mrs x10, esr_el2
    ldr x12, =next_row
    ldr x13, [x12]
    lsr x11, x10, #26
    cmp x11, #0x12
    b.eq finished
    ldr x14, =expected_end
    cmp x13, x14
    b.hs fail
    ldr x14, [x13]
    cmp x10, x14
    b.ne fail
    ldr x14, [x13, #8]
    mrs x15, far_el2
    cmp x15, x14
    b.ne fail
    mrs x15, hpfar_el2
    ldr x14, =(IPA_NONE >> 12) << 4
    cmp x15, x14
    b.ne fail
    add x13, x13, #16
    str x13, [x12]
    // On after the instruction, of two bytes where IL is clear.
    mrs x15, elr_el2
    add x15, x15, #2
    tbz x10, #25, 1f
    add x15, x15, #2
1:  msr elr_el2, x15
    eret

finished:
    ldr x14, =expected_end
    cmp x13, x14
    b.ne fail
    system_off

unexpected:
    ldr x12, =next_row
    ldr x13, [x12]
fail:
    // The row's number, from 1.
    ldr x14, =expected
    sub x13, x13, x14
    lsr x13, x13, #4
    add x13, x13, #1
    mov x0, #FAILED_STEP
    str x13, [x0]
    ldr x0, =PSCI_CPU_OFF
    smc #0
    b .

.macro vectors name, slot_handler, handler
    .balign 2048
\name:
    .irp slot, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    .balign 128
    .if \slot == \slot_handler
    b \handler
    .else
    b unexpected
    .endif
    .endr
.endm

    vectors vectors_el3, -1, unexpected
    vectors vectors_el2, 12, lower_aarch32

    .ltorg
