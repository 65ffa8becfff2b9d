// Unmasks in loops that run often enough to be translated as one region, at EL1 with the MMU off and alignment
// checks on. With nothing pending, a loop whose flags are set before its unmask and read after it counts exactly,
// and an unaligned load after the unmask in the same block faults with its own address and the loop's flags. With a
// virtual IRQ that EL2 keeps pending through HCR_EL2.VI, every round of a loop takes it right after its unmask, by
// DAIFClr and by MSR DAIF, with the registers and flags that the round had computed.
//
// The IRQ handler counts its entries in x20, notes the return address in x21 and returns with PSTATE.I set, the
// IRQ still pending. The handler of synchronous exceptions counts in x22, notes the syndrome in x23 and the return
// address in x24, and returns past the faulting instruction. Neither changes the flags. Any other exception fails.
// Rounds of six unmasks, more than one block goes on after, do the same with the IRQ pending and with nothing
// pending. A semihosting exit ends the run, with status 0 when every check passed and otherwise the number of the
// failed step.

#include "el1_unmasks.inc"

    .equ SCTLR_A, 1 << 1
    .equ EC_DATA_ABORT_SAME_EL, 0x25
    .equ ROUNDS, 200

// An unmask of the IRQ after a mask, and a check that the IRQ was taken right after it where `taken`.
.macro unmask_once n, taken
    msr daifset, #2
    add x1, x1, #1
    msr daifclr, #2
after_unmask_\n:
    .if \taken
    check_address x21, after_unmask_\n
    .endif
.endm

// Six unmasks in a round, `ROUNDS` rounds.
.macro six_unmasks taken
    mov x1, #0
    mov x3, #ROUNDS
six_unmasks_\taken:
1:  unmask_once 1\taken, \taken
    unmask_once 2\taken, \taken
    unmask_once 3\taken, \taken
    unmask_once 4\taken, \taken
    unmask_once 5\taken, \taken
    unmask_once 6\taken, \taken
    subs x3, x3, #1
    b.ne 1b
six_unmasks_done_\taken:
    check x1, 6 * ROUNDS
.endm

.macro check_address reg, label
    adr x9, \label
    cmp \reg, x9
    b.ne fail
.endm

    .text
    start_at_el1 SCTLR_A

el1_start:
    mov x20, #0
    mov x22, #0
    adr x10, words
    add x10, x10, #1                               // unaligned

    // Nothing pending: the flags of the round's count go across the unmask.
    mov x27, #2
    virtual_irq 0
    mov x1, #0
    mov x2, #0
    mov x3, #ROUNDS
quiet_loop:
    msr daifset, #0xf
    add x1, x1, #1
    subs x3, x3, #1
    msr daifclr, #0xf
    add x2, x2, x1
    b.ne quiet_loop
quiet_done:
    check x1, ROUNDS
    check x2, ROUNDS * (ROUNDS + 1) / 2
    check x20, 0
    check x22, 0

    // A fault after an unmask, in the same block, has the address of its own instruction and the flags before it.
    mov x27, #3
    mov x1, #0
    mov x3, #ROUNDS
fault_loop:
    msr daifset, #2
    subs x3, x3, #1
    msr daifclr, #2
    add x1, x1, #1
fault_at:
    ldr x9, [x10]
    add x1, x1, #1
    b.ne fault_loop
fault_done:
    check x1, 2 * ROUNDS
    check x22, ROUNDS
    check_address x24, fault_at
    lsr x9, x23, #26
    check x9, EC_DATA_ABORT_SAME_EL
    check x20, 0

    // The IRQ pending: each round takes it after its DAIFClr.
    mov x27, #4
    msr daifset, #2
    virtual_irq 1
    mov x1, #0
    mov x2, #0
    mov x3, #ROUNDS
clear_loop:
    msr daifset, #2
    add x1, x1, #1
    subs x3, x3, #1
    msr daifclr, #2
after_clear:
    add x2, x2, x1
    b.ne clear_loop
clear_done:
    check x20, ROUNDS
    check_address x21, after_clear
    check x1, ROUNDS
    check x2, ROUNDS * (ROUNDS + 1) / 2

    // And after its MSR DAIF of a register that clears the IRQ mask alone.
    mov x27, #5
    mov x5, #0x340                                 // D, A and F
    mov x1, #0
    mov x2, #0
    mov x3, #ROUNDS
msr_loop:
    msr daifset, #2
    add x1, x1, #1
    subs x3, x3, #1
    msr daif, x5
after_msr:
    add x2, x2, x1
    b.ne msr_loop
msr_done:
    check x20, 2 * ROUNDS
    check_address x21, after_msr
    check x1, ROUNDS
    check x2, ROUNDS * (ROUNDS + 1) / 2
    check x22, ROUNDS

    mov x27, #6
    six_unmasks 1
    check x20, 8 * ROUNDS

    mov x27, #7
    msr daifset, #2
    virtual_irq 0
    six_unmasks 0
    check x20, 8 * ROUNDS

    mov x27, #0

    exit_on_fail

    irq_handlers

el1_sync:
    add x22, x22, #1
    mrs x23, esr_el1
    mrs x24, elr_el1
    add x9, x24, #4
    msr elr_el1, x9
    eret

    vector_tables

    .ltorg

    .data
    .balign 8
words:
    .quad 0, 0
exit_block:
    .quad 0, 0
