// Writes of the interrupt masks at EL1, with the MMU off. A virtual IRQ that EL2 keeps pending through HCR_EL2.VI
// is taken right after the write that unmasks it, whichever form the write has (DAIFClr of I, DAIFClr of all four
// masks, MSR DAIF of a register, an unmask right after a mask); masks and unmasks with nothing pending go on among
// instructions whose results are checked; and an unmask of debug exceptions under MDSCR_EL1.SS makes the next
// instruction take a software step's exception before it runs, by DAIFClr and by MSR DAIF.
//
// The IRQ handler counts its entries in x20, notes the return address in x21 and returns with PSTATE.I set, the
// IRQ still pending. The handler of synchronous exceptions counts in x22, notes the syndrome in x23 and the return
// address in x24, and returns with MDSCR_EL1.SS clear. Any other exception fails. A semihosting exit ends the run,
// with status 0 when every check passed and otherwise the number of the failed step.

#include "el1_unmasks.inc"

    .equ MDSCR_SS, 1 << 0
    .equ MDSCR_KDE, 1 << 13
    .equ EC_SOFTWARE_STEP_SAME_EL, 0x33

// Checks that the IRQ was taken `count` times in all, the last time with the return address `elr`.
.macro check_irq count, elr
    check x20, \count
    adr x9, \elr
    cmp x21, x9
    b.ne fail
.endm

// Checks that a software step's exception was taken `count` times in all, the last before the instruction at `elr`.
.macro check_step count, elr
    check x22, \count
    lsr x9, x23, #26
    check x9, EC_SOFTWARE_STEP_SAME_EL
    adr x9, \elr
    cmp x24, x9
    b.ne fail
.endm

    .text
    start_at_el1

el1_start:
    mov x20, #0
    mov x22, #0
    mov x25, #0

    // DAIFClr of I alone, with the IRQ pending.
    mov x27, #2
    virtual_irq 1
    msr daifclr, #2
after_clear_i:
    add x25, x25, #1
    check_irq 1, after_clear_i
    check x25, 1

    // MSR DAIF of a register, which unmasks all four.
    mov x27, #3
    msr daif, xzr
after_msr_daif:
    add x25, x25, #1
    check_irq 2, after_msr_daif
    check x25, 2

    // DAIFClr of all four, after DAIFSet of all four.
    mov x27, #4
    msr daifset, #0xf
    msr daifclr, #0xf
after_clear_all:
    add x25, x25, #1
    check_irq 3, after_clear_all
    check x25, 3

    // A mask and an unmask with instructions between and after them.
    mov x27, #5
    msr daifset, #0xf
    add x25, x25, #1
    msr daifclr, #2
after_mask_and_unmask:
    add x25, x25, #1
    check_irq 4, after_mask_and_unmask
    check x25, 5

    // Nothing pending: the masks and unmasks go on, and so do the instructions around them.
    mov x27, #6
    virtual_irq 0
    msr daifset, #0xf
    mov x1, #1
    mov x2, #2
    mov x3, #3
    mov x4, #4
    bl one_block
    check x20, 4
    check x1, 2
    check x2, 6
    check x3, 7
    check x4, 12
    mrs x0, daif
    check x0, 0x40                                 // F alone

    // An unmask of debug exceptions under MDSCR_EL1.SS and KDE: the step is active and pending at once.
    mov x27, #7
    msr daifset, #0xf
    mov x0, #(MDSCR_SS | MDSCR_KDE)
    msr mdscr_el1, x0
    isb
    msr daifclr, #8
stepped_after_clear:
    add x25, x25, #1
    check_step 1, stepped_after_clear
    check x25, 6

    mov x27, #8
    msr daifset, #0xf
    mov x0, #(MDSCR_SS | MDSCR_KDE)
    msr mdscr_el1, x0
    isb
    msr daif, xzr
stepped_after_msr:
    add x25, x25, #1
    check_step 2, stepped_after_msr
    check x25, 7
    check x20, 4

    mov x27, #0

    exit_on_fail

// Masks and unmasks among arithmetic, in one block where the translation allows it.
    .balign 64
    .global one_block
one_block:
    msr daifset, #0xf
    add x1, x1, #1
    msr daifclr, #0xf
    add x2, x2, x4
    msr daif, xzr
    add x3, x3, x4
    msr daifset, #2
    add x4, x4, x4, lsl #1
    msr daifclr, #2
    add x4, x4, #0
    msr daifset, #0xf
    msr daifclr, #0xe
    .global one_block_end
one_block_end:
    ret

    irq_handlers

el1_sync:
    add x22, x22, #1
    mrs x23, esr_el1
    mrs x24, elr_el1
    mov x9, #MDSCR_KDE
    msr mdscr_el1, x9
    isb
    eret

    vector_tables

    .ltorg

    .data
    .balign 8
exit_block:
    .quad 0, 0
