// Two-stage translation of EL1 under EL2, the syndromes of stage-2 faults (a load of a write-only page among them),
// the pointer-authentication trap, and a watchpoint and two breakpoints taken at EL1.
//
// The program starts at EL3 and drops to EL2, which builds the stage-2 tables, and then to EL1, which builds its own
// and turns its MMU on. Before each exception the `expect` macro says which level takes it, the syndrome and fault
// address that the handler must find, and where execution goes on. The result is a PSCI call through SMC:
// SYSTEM_OFF when every check passed, which ends the emulator, and CPU_OFF otherwise, with the number of the failed
// step at FAILED_STEP.

#include "checks.inc"

    // Stage 2: a 32-bit IPA space, 4 KB granule, starting at level 1.
    .equ S2_L1, 0x800000
    .equ S2_L2, 0x801000
    .equ S2_L3, 0x802000
    // Stage 1 of EL1: a 39-bit range, starting at level 1. Its tables are at these IPAs.
    .equ S1_L1, 0x810000
    .equ S1_L2, 0x811000

    .equ S2_RW, 3 << 6
    .equ S2_RO, 1 << 6
    .equ S2_WO, 2 << 6
    .equ S2_NORMAL, 0xf << 2

    // IPA 0x200000 to 0x3fffff goes through the stage-2 level-3 table: its first page is read-only, its second page
    // is missing and its third is write-only.
    .equ IPA_RO, 0x200000
    .equ IPA_NONE, 0x201000
    .equ IPA_WO, 0x202000
    .equ WATCHED, 0x400100
    // Stage 2 maps nothing from 0x600000 to 0x7fffff, and Device memory from 0xa00000 to 0xbfffff.
    .equ S1_TABLE_UNMAPPED, 0x600000
    .equ S1_TABLE_DEVICE, 0xa00000

// x27 the step, x25 the level expected to take it, x24 the syndrome, x20 the fault address (0: not checked),
// x21 the HPFAR_EL2 value (0: not checked), x22 where to go on (0: after the faulting instruction).
.macro expect step, el, esr, far=0, hpfar=0, next=0
    mov x27, #\step
    mov x25, #\el
    ldr x24, =\esr
    ldr x20, =\far
    ldr x21, =\hpfar
    ldr x22, =\next
.endm

    .text
    .global _start
_start:
    mov x27, #1
    ldr x0, =vectors_el3
    msr vbar_el3, x0
    // EL2 is Non-secure and AArch64, and may use HVC; pointer authentication does not trap to EL3.
    ldr x0, =(1 << 17) | (1 << 16) | (1 << 10) | (1 << 8) | 1
    msr scr_el3, x0
    mov x0, #0x3c9
    msr spsr_el3, x0
    ldr x0, =at_el2
    msr elr_el3, x0
    eret

at_el2:
    mov x27, #2
    ldr x0, =vectors_el2
    msr vbar_el2, x0
    zero_tables 0x800000, 0x20000

    // Stage 2 maps the first 8 MB one to one and read/write, apart from the level-3 table's range, and the block
    // of the stage-1 tables.
    put S2_L1, 0, S2_L2 | VALID_TABLE
    put S2_L2, 0, 0x000000 | AF | INNER_SHAREABLE | S2_RW | S2_NORMAL | BLOCK
    put S2_L2, 1, S2_L3 | VALID_TABLE
    put S2_L2, 2, 0x400000 | AF | INNER_SHAREABLE | S2_RW | S2_NORMAL | BLOCK
    put S2_L2, 4, 0x800000 | AF | INNER_SHAREABLE | S2_RW | S2_NORMAL | BLOCK
    put S2_L2, 5, S1_TABLE_DEVICE | AF | S2_RW | BLOCK
    put S2_L3, 0, 0x200000 | AF | INNER_SHAREABLE | S2_RO | S2_NORMAL | PAGE
    put S2_L3, 2, IPA_WO | AF | INNER_SHAREABLE | S2_WO | S2_NORMAL | PAGE

    // VTCR_EL2: T0SZ 32, SL0 1, write-back walks, inner shareable, 4 KB, 40-bit PA.
    ldr x0, =(1 << 31) | (2 << 16) | (3 << 12) | (1 << 10) | (1 << 8) | (1 << 6) | 32
    msr vtcr_el2, x0
    ldr x0, =S2_L1
    msr vttbr_el2, x0
    // HCR_EL2: EL1 is AArch64, stage 2 on, stage-1 tables may not be in Device memory (PTW), and API and APK clear
    // so that pointer authentication traps here.
    ldr x0, =(1 << 31) | (1 << 2) | 1
    msr hcr_el2, x0
    msr mdcr_el2, xzr
    isb

    mov x0, #0x3c5
    msr spsr_el2, x0
    ldr x0, =at_el1
    msr elr_el2, x0
    eret

at_el1:
    mov x27, #3
    ldr x0, =vectors_el1
    msr vbar_el1, x0
    // Stage 1 maps the first 6 MB one to one.
    put S1_L1, 0, S1_L2 | VALID_TABLE
    put S1_L2, 0, 0x000000 | AF | INNER_SHAREABLE | BLOCK
    put S1_L2, 1, 0x200000 | AF | INNER_SHAREABLE | BLOCK
    put S1_L2, 2, 0x400000 | AF | INNER_SHAREABLE | BLOCK
    // And the next 2 MB through a level-3 table that stage 2 leaves unmapped.
    put S1_L2, 3, S1_TABLE_UNMAPPED | VALID_TABLE
    // And 0x800000 to 0x9fffff through one in what stage 2 maps as Device memory.
    put S1_L2, 4, S1_TABLE_DEVICE | VALID_TABLE
    el1_translation
    ldr x0, =S1_L1
    msr ttbr0_el1, x0
    isb
    mrs x0, sctlr_el1
    orr x0, x0, #1
    msr sctlr_el1, x0
    isb

    // Both stages allow this.
    mov x27, #4
    ldr x0, =0x400000
    ldr x1, =0x5555aaaa
    str x1, [x0]
    ldr x2, [x0]
    cmp x1, x2
    b.ne fail

    // A store where stage 2 allows only reads: a stage-2 permission fault at level 3, taken to EL2 with the
    // register and size of the access, the faulting IPA in HPFAR_EL2 and the VA in FAR_EL2.
    ldr x0, =IPA_RO
    ldr x3, [x0]
    expect 5, 2, 0x93c3804f, IPA_RO + 8, (IPA_RO >> 12) << 4
    str x3, [x0, #8]

    // A load from an IPA that stage 2 does not map: a stage-2 translation fault at level 3.
    ldr x0, =IPA_NONE
    expect 6, 2, 0x93c48007, IPA_NONE, (IPA_NONE >> 12) << 4
    ldr x4, [x0]

    // A page that stage 2 lets EL1 write but not read, in the TLB after a store: a load that shares a lookup with
    // the store before it still takes a stage-2 permission fault, after the store. The literals are loaded first, as
    // their page may take the same slot of the TLB.
    ldr x0, =IPA_WO
    ldr x3, =0x1234
    expect 63, 2, 0x93c4800f, IPA_WO + 8, (IPA_WO >> 12) << 4, after_write_only
    str xzr, [x0, #8]
    b 1f
1:  str x3, [x0]
    ldr x4, [x0, #8]
    b fail
after_write_only:

    // A stage-1 table at an IPA that stage 2 does not map: the walk takes a stage-2 translation fault, reported
    // with S1PTW and the level of stage 2 that failed (2), not the level of stage 1 that was being read (3).
    ldr x0, =0x600000
    expect 61, 2, 0x92000086, 0x600000, (S1_TABLE_UNMAPPED >> 12) << 4
    ldr x4, [x0]

    // A stage-1 table in Device memory under HCR_EL2.PTW: a stage-2 permission fault on the walk, reported with
    // S1PTW and the level of the stage-2 block that maps the table (2), not the level of stage 1 (3).
    ldr x0, =0x800000
    expect 62, 2, 0x9200008e, 0x800000, (S1_TABLE_DEVICE >> 12) << 4
    ldr x4, [x0]

    // With HCR_EL2.API clear, PACIA at EL1 traps to EL2, reported as a 32-bit instruction.
    mrs x0, sctlr_el1
    orr x0, x0, #(1 << 31)
    msr sctlr_el1, x0
    isb
    expect 7, 2, 0x26000000
    pacia x5, x6

    // Debug exceptions at EL1, from EL1: the OS lock off, MDSCR_EL1.MDE and KDE on, PSTATE.D clear.
    mov x27, #8
    msr oslar_el1, xzr
    ldr x0, =(1 << 15) | (1 << 13)
    msr mdscr_el1, x0
    isb
    msr daifclr, #8

    // A watchpoint on stores to eight bytes: the data abort class of watchpoints, with WnR and the address.
    ldr x0, =WATCHED
    msr dbgwvr0_el1, x0
    ldr x0, =(0xff << 5) | (2 << 3) | (3 << 1) | 1
    msr dbgwcr0_el1, x0
    isb
    ldr x0, =WATCHED
    ldr x4, [x0]
    expect 9, 1, 0xd6000062, WATCHED, 0, after_watch
    str x4, [x0]
after_watch:
    msr dbgwcr0_el1, xzr
    isb

    // A breakpoint: the prefetch abort class of breakpoints, at the address itself.
    ldr x0, =breakpoint
    msr dbgbvr0_el1, x0
    ldr x0, =(0xf << 5) | (3 << 1) | 1
    msr dbgbcr0_el1, x0
    isb
    expect 10, 1, 0xc6000022, 0, 0, after_break
breakpoint:
    nop
    b fail
after_break:
    msr dbgbcr0_el1, xzr
    isb

    // A breakpoint on the target of a call that has gone there twice before, on a page of its own: the call's block
    // is entered unchanged, and its jump had been chained to the target. The branches back to the call are
    // conditional, so that the call begins a block of its own.
    ldr x0, =chained_target
    msr dbgbvr0_el1, x0
    ldr x5, =(0xf << 5) | (3 << 1) | 1
    expect 11, 1, 0xc6000022, 0, 0, after_chained
    mov x3, #3
    b 2f
1:  bl chained_target
2:  subs x3, x3, #1
    b.ne 1b
    msr dbgbcr0_el1, x5
    isb
    cbnz x5, 1b
after_chained:
    msr dbgbcr0_el1, xzr
    isb

    mov x27, #12
    system_off

fail:
    mov x0, #FAILED_STEP
    // Stage 1 and stage 2 both map this one to one.
    str x27, [x0]
    ldr x0, =PSCI_CPU_OFF
    smc #0
    b .

// The checks of a handler at level `el`: it must be the level expected, with the syndrome and the addresses.
.macro handler name, el
\name:
    cmp x25, #\el
    b.ne fail
    mrs x10, esr_el\el
    cmp x10, x24
    b.ne fail
    cbz x20, 1f
    mrs x10, far_el\el
    cmp x10, x20
    b.ne fail
1:
    .if \el == 2
    cbz x21, 2f
    mrs x10, hpfar_el2
    cmp x10, x21
    b.ne fail
2:
    .endif
    mrs x10, elr_el\el
    add x10, x10, #4
    cbz x22, 3f
    mov x10, x22
3:  msr elr_el\el, x10
    eret
.endm

    handler el2_handler, 2
    handler el1_handler, 1

unexpected:
    b fail

.macro vectors name, handler
    .balign 2048
\name:
    .irp slot, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    .balign 128
    .if \slot == 4 || \slot == 8
    b \handler
    .else
    b unexpected
    .endif
    .endr
.endm

    vectors vectors_el3, unexpected
    vectors vectors_el2, el2_handler
    vectors vectors_el1, el1_handler

    .ltorg

    .balign 4096
chained_target:
    ret
