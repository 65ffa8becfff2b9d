// Hardware watchpoints and breakpoints of AArch32 PL1 code, with the MMU off: which accesses a watchpoint takes by
// its load/store control, its byte address select (with DBGWVR bit 2 set only the low four bits count), its address
// mask, its privilege control (an unprivileged store of PL1 code counts as PL0's) and a linked context ID
// breakpoint, which a linked address breakpoint uses too; the data abort it takes, before the access, with the debug
// event in DFSR, WnR for a store, LR 8 on and the synchronous watchpoint as DBGDSCR's method of entry, and from
// ARMv8 the address in DFAR; breakpoints by byte address select on Thumb code, and BAS as DBGBCR reads it back; and
// the OS lock, which holds them all back; and an address mismatch breakpoint of User mode, which stops the first
// instruction there that is not at its address. Runs in Supervisor mode: Secure, at an AArch32 EL3, where PL1's
// controls apply, or, built with UNDER_AARCH64_EL3, at an EL1 under an AArch64 EL3.
//
// r7 holds the number of the step; a semihosting exit ends the run, with status 0 when every check passed and
// otherwise the number of the failed step. The abort handlers note the fault status in r8, the fault address in r9,
// DBGDSCR in r10, LR in r11 and the SPSR in r6, and go on at r12.

    .syntax unified
    .arm
    .equ SYS_EXIT_EXTENDED, 0x20
    .equ ADP_STOPPED_APPLICATION_EXIT, 0x20026
    .equ DEBUG_EVENT, 0x002           // the fault status of a debug exception, short descriptors
    .equ WNR, 1 << 11
    .equ MOE_BREAKPOINT, 1
    .equ MOE_WATCHPOINT, 10
    .equ NONE, 0xffffffff             // what r8 holds while no abort was taken

    // DBGWCR fields.
    .equ WCR_E, 1
    .equ PAC_ANY, 3 << 1
    .equ PAC_PL0, 2 << 1
    .equ LSC_LOAD, 1 << 3
    .equ LSC_STORE, 2 << 3
    .equ LSC_ANY, 3 << 3
    .equ WT, 1 << 20
    // DBGBCR fields.
    .equ BCR_E, 1
    .equ PMC_ANY, 3 << 1
    .equ BT_LINKED_ADDRESS, 1 << 20
    .equ BT_LINKED_CONTEXT, 3 << 20
    .equ BT_MISMATCH, 4 << 20
    .equ PMC_PL0, 2 << 1

// Sets watchpoint 0 to `control` at the address in r0.
.macro watch control
    mcr p14, 0, r0, c0, c0, 6         // DBGWVR0
    ldr r0, =\control
    mcr p14, 0, r0, c0, c0, 7         // DBGWCR0
    isb
.endm

// `insn` must not take an abort.
.macro no_hit insn:vararg
    ldr r8, =NONE
    adr r12, 1f
    \insn
1:  cmn r8, #1
    bne fail
.endm

// `insn` must take a watchpoint's data abort before its access, as a store when `store` is 1. From ARMv8 DFAR holds
// an address between the lowest that the access touched and the highest watched one that it touched, `low` and
// `high`.
.macro hit low, high, store, insn:vararg
    ldr r8, =NONE
    adr r12, 2f
1:  \insn
    b fail
2:  ldr r0, =(DEBUG_EVENT | (\store * WNR))
    cmp r8, r0
    bne fail
    ubfx r0, r10, #2, #4
    cmp r0, #MOE_WATCHPOINT
    bne fail
    adr r0, 1b + 8
    cmp r11, r0
    bne fail
    cmp r5, #0                        // the fault address: from ARMv8 debug only
    beq 3f
    ldr r0, =\low
    cmp r9, r0
    blo fail
    ldr r0, =\high
    cmp r9, r0
    bhi fail
3:
.endm

    .text
    .global _start
_start:
    mov r7, #1
    ldr r0, =vectors
    mcr p15, 0, r0, c12, c0, 0        // VBAR
    mrc p15, 0, r0, c1, c0, 0         // SCTLR: low vectors, exceptions in A32
    bic r0, r0, #(1 << 13)
    bic r0, r0, #(1 << 30)
    mcr p15, 0, r0, c1, c0, 0
    cps #0x17
    ldr sp, =abort_stack_top
    cps #0x13
    mrc p15, 0, r5, c0, c1, 2         // ID_DFR0.CopDbg: 6 and up is ARMv8 debug, which reports the address
    and r5, r5, #0xf
    cmp r5, #6
    movlo r5, #0
    mov r0, #0
    mcr p14, 0, r0, c1, c0, 4         // DBGOSLAR: the OS lock open
    mrc p14, 0, r0, c0, c2, 2         // DBGDSCRext: MDBGen
    orr r0, r0, #(1 << 15)
    mcr p14, 0, r0, c0, c2, 2
    isb
    ldr r4, =watched

    // Stores only: a load passes, a store is stopped before it writes.
    mov r7, #10
    mov r0, r4
    watch (WCR_E | PAC_ANY | LSC_STORE | 0xf << 5)
    no_hit ldr r0, [r4]
    ldr r1, =0x5707e
    hit watched, watched, 1, str r1, [r4]
    ldr r0, [r4]
    cmp r0, #0
    bne fail

    // Loads of bytes 1 and 2 of the doubleword.
    mov r7, #11
    mov r0, r4
    watch (WCR_E | PAC_ANY | LSC_LOAD | 0x06 << 5)
    no_hit ldrb r0, [r4]
    no_hit ldrb r0, [r4, #3]
    no_hit ldr r0, [r4, #4]
    no_hit strb r0, [r4, #1]
    hit watched + 1, watched + 1, 0, ldrb r0, [r4, #1]
    hit watched + 2, watched + 2, 0, ldrh r0, [r4, #2]
    hit watched, watched + 2, 0, ldr r0, [r4]

    // With DBGWVR bit 2 set only BAS[3:0] count: byte 4 alone.
    mov r7, #12
    add r0, r4, #4
    watch (WCR_E | PAC_ANY | LSC_ANY | 0xf1 << 5)
    no_hit ldrb r0, [r4, #5]
    no_hit ldr r0, [r4]
    hit watched + 4, watched + 4, 1, strb r0, [r4, #4]

    // A mask of 12 bits: the whole aligned 4 KiB block, whatever the low bits of DBGWVR.
    mov r7, #13
    ldr r0, =block + 0x124
    watch (WCR_E | PAC_ANY | LSC_ANY | 12 << 24 | 0xf << 5)
    ldr r3, =block
    hit block + 0xffc, block + 0xffc, 0, ldr r0, [r3, #0xffc]
    hit block + 0x800, block + 0x800, 1, str r0, [r3, #0x800]
    no_hit ldr r0, [r3, #-4]
    add r3, r3, #0x1000
    no_hit ldr r0, [r3]

    // PL0 only: an unprivileged store of PL1 code counts as PL0's.
    mov r7, #14
    mov r0, r4
    watch (WCR_E | PAC_PL0 | LSC_STORE | 0xf << 5)
    no_hit str r0, [r4]
    hit watched, watched, 1, strt r0, [r4]

    // Linked to the highest breakpoint, a context-aware one, matching CONTEXTIDR. Context breakpoints never match
    // at EL3, where Secure PL1 runs when EL3 is AArch32.
    .ifdef UNDER_AARCH64_EL3
    mov r7, #15
    mrc p14, 0, r0, c0, c0, 0         // DBGDIDR: BRPs - 1 in bits 27:24
    ubfx r3, r0, #24, #4
    ldr r0, =0x42
    mcr p15, 0, r0, c13, c0, 1        // CONTEXTIDR
    ldr r0, =0x43
    adr r1, context_bvr
    add r1, r1, r3, lsl #3
    blx r1                            // DBGBVR<n> = 0x43
    ldr r0, =(BCR_E | PMC_ANY | BT_LINKED_CONTEXT | 0xf << 5)
    adr r1, context_bcr
    add r1, r1, r3, lsl #3
    blx r1
    mov r0, r4
    mcr p14, 0, r0, c0, c0, 6
    ldr r0, =(WCR_E | PAC_ANY | LSC_STORE | WT | 0xf << 5)
    orr r0, r0, r3, lsl #16           // LBN
    mcr p14, 0, r0, c0, c0, 7
    isb
    no_hit str r0, [r4]
    ldr r0, =0x43
    mcr p15, 0, r0, c13, c0, 1
    isb
    hit watched, watched, 1, str r0, [r4]
    mov r0, #0
    mcr p14, 0, r0, c0, c0, 7         // DBGWCR0 off
    // A linked address breakpoint on an ARM instruction, through the same context breakpoint.
    mov r7, #20
    ldr r0, =linked_target
    mcr p14, 0, r0, c0, c0, 4         // DBGBVR0
    ldr r0, =(BCR_E | PMC_ANY | BT_LINKED_ADDRESS | 0xf << 5)
    orr r0, r0, r3, lsl #16           // LBN
    mcr p14, 0, r0, c0, c0, 5
    ldr r0, =0x42
    mcr p15, 0, r0, c13, c0, 1
    isb
    ldr r8, =NONE
    adr r12, 1f
    bl linked_target
1:  cmn r8, #1
    bne fail
    mov r7, #21
    ldr r0, =0x43
    mcr p15, 0, r0, c13, c0, 1
    isb
    adr r12, 1f
    bl linked_target
    b fail
1:  ldr r1, =0x40f
    and r1, r8, r1
    cmp r1, #DEBUG_EVENT
    bne fail
    ubfx r1, r10, #2, #4
    cmp r1, #MOE_BREAKPOINT
    bne fail
    ldr r0, =linked_target + 4
    cmp r11, r0
    bne fail
    mov r0, #0
    mcr p14, 0, r0, c0, c0, 5
    adr r1, context_bcr
    add r1, r1, r3, lsl #3
    blx r1
    .endif

    // The OS lock holds the watchpoint back.
    mov r7, #16
    mov r0, r4
    watch (WCR_E | PAC_ANY | LSC_ANY | 0xf << 5)
    ldr r0, =0xc5acce55
    mcr p14, 0, r0, c1, c0, 4         // DBGOSLAR: locked
    isb
    no_hit str r0, [r4]
    mov r0, #0
    mcr p14, 0, r0, c1, c0, 4
    isb
    hit watched, watched, 1, str r0, [r4]
    mov r0, #0
    mcr p14, 0, r0, c0, c0, 7
    isb

    // DBGBCR reads BAS back with bit 1 as bit 0 and bit 3 as bit 2.
    mov r7, #17
    ldr r0, =(0x4 << 5)
    mcr p14, 0, r0, c0, c0, 5         // DBGBCR0, not enabled
    mrc p14, 0, r0, c0, c0, 5
    ubfx r0, r0, #5, #4
    cmp r0, #0xc
    bne fail
    ldr r0, =(0x1 << 5)
    mcr p14, 0, r0, c0, c0, 5
    mrc p14, 0, r0, c0, c0, 5
    ubfx r0, r0, #5, #4
    cmp r0, #0x3
    bne fail

    // Breakpoints on the halfwords of a word of Thumb code: BAS 0b1100 the second, 0b0011 the first.
    mov r7, #18
    ldr r0, =thumb_pair
    mcr p14, 0, r0, c0, c0, 4         // DBGBVR0
    ldr r0, =(BCR_E | PMC_ANY | 0xc << 5)
    mcr p14, 0, r0, c0, c0, 5
    isb
    adr r12, 1f
    ldr r0, =thumb_pair + 1
    blx r0
    b fail
1:  ldr r0, =thumb_pair + 2 + 4
    bl check_breakpoint
    mov r7, #19
    ldr r0, =(BCR_E | PMC_ANY | 0x3 << 5)
    mcr p14, 0, r0, c0, c0, 5
    isb
    adr r12, 1f
    ldr r0, =thumb_pair + 1
    blx r0
    b fail
1:  ldr r0, =thumb_pair + 4
    bl check_breakpoint
    mov r0, #0
    mcr p14, 0, r0, c0, c0, 5
    isb

    // An address mismatch breakpoint of User mode, as a kernel steps a program past one instruction: PL1 code runs
    // on, the instruction at the address runs, and the next one stops before it runs.
    mov r7, #22
    ldr r0, =mismatch_at
    mcr p14, 0, r0, c0, c0, 4         // DBGBVR0
    ldr r0, =(BCR_E | PMC_PL0 | BT_MISMATCH | 0xf << 5)
    mcr p14, 0, r0, c0, c0, 5
    isb
    ldr r8, =NONE
    mov r1, #0
    adr r12, 1f
    cps #0x10
mismatch_at:
    add r1, r1, #1
    add r1, r1, #2
    b fail
1:  cmp r1, #1
    bne fail
    ldr r0, =0x40f
    and r0, r8, r0
    cmp r0, #DEBUG_EVENT
    bne fail
    ubfx r0, r10, #2, #4
    cmp r0, #MOE_BREAKPOINT
    bne fail
    ldr r0, =mismatch_at + 8
    cmp r11, r0
    bne fail
    and r0, r6, #0x1f
    cmp r0, #0x10
    bne fail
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
    svc 0x123456
    b .

// A breakpoint's prefetch abort from Thumb code: the debug event in IFSR, LR r0, the Thumb bit in the SPSR.
check_breakpoint:
    ldr r1, =0x40f
    and r1, r8, r1
    cmp r1, #DEBUG_EVENT
    bne fail
    ubfx r1, r10, #2, #4
    cmp r1, #MOE_BREAKPOINT
    bne fail
    cmp r11, r0
    bne fail
    tst r6, #(1 << 5)
    beq fail
    bx lr

// Writes r0 to DBGBVR<n> and DBGBCR<n>, entered at 8 x n from the start of each table.
context_bvr:
    .irp n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    mcr p14, 0, r0, c0, c\n, 4
    bx lr
    .endr
context_bcr:
    .irp n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    mcr p14, 0, r0, c0, c\n, 5
    bx lr
    .endr

linked_target:
    bx lr

    .thumb
    .balign 4
thumb_pair:
    nop
    nop
    bx lr
    .arm

data_abort:
    mrc p15, 0, r8, c5, c0, 0         // DFSR
    mrc p15, 0, r9, c6, c0, 0         // DFAR
    b 1f
prefetch_abort:
    mrc p15, 0, r8, c5, c0, 1         // IFSR
    mov r9, #0
1:  mrc p14, 0, r10, c0, c2, 2        // DBGDSCRext
    mov r11, lr
    mrs r6, spsr
    // Back to Supervisor mode and ARM state at r12.
    mov lr, r12
    ldr r0, =0x1d3
    msr spsr_cxsf, r0
    movs pc, lr

other_exception:
    mov r7, #99
    b fail

    .balign 32
vectors:
    b .
    b other_exception
    b other_exception
    b prefetch_abort
    b data_abort
    b .
    b other_exception
    b other_exception

    .ltorg

    .data
    .balign 8
exit_block:
    .word 0, 0
watched:
    .word 0, 0, 0, 0
    .balign 8
    .space 256
abort_stack_top:
    .balign 4096
block:
    .space 4096
    .word 0
