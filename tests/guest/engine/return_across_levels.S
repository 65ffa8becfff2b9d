// A return at EL3 to the return address of a call that EL1 made in its upper address range. The call leaves its
// prediction in the vCPU's ring of return predictions, which an exception keeps; the return at EL3 finds that
// prediction equal to its register, but the block that the call kept is of another level. EL3's TCR has TBI set, so
// that its branches clear the top byte of their target: the return goes to the address with its top byte cleared,
// where the fetch faults, and the handler checks the return and fault addresses of that fault.
//
// The program starts at EL3 on the empty board, with RAM from 0. It ends through a semihosting exit whose status is
// 0 when the checks passed, and otherwise the number of the failed step.

    .equ SYS_EXIT_EXTENDED, 0x20
    .equ ADP_STOPPED_APPLICATION_EXIT, 0x20026
    // Where EL1 sees RAM: the last GiB of its upper range.
    .equ UPPER, 0xffffffffc0000000
    .equ TOP_BYTE_CLEARED, 0x00ffffffffffffff
    .equ EC_INSTRUCTION_ABORT_SAME_LEVEL, 0x21

    .text
    .global _start
_start:
    mov x27, #1
    ldr x0, =vectors_el3
    msr vbar_el3, x0
    // Secure EL1 in AArch64; SMC enabled.
    mov x0, #(1 << 10)
    msr scr_el3, x0
    // The top byte ignored at EL3, whose MMU stays off.
    ldr x0, =(1 << 31 | 1 << 23 | 1 << 20)
    msr tcr_el3, x0

    // EL1's upper range: 39 bits from level 1, whose last entry maps RAM as a block; no walks of the lower range.
    ldr x0, =level1
    ldr x1, =(0 | 1 << 10 | 3 << 8 | 1)
    str x1, [x0, #511 * 8]
    msr ttbr1_el1, x0
    mov x0, #0xff
    msr mair_el1, x0
    ldr x0, =(25 | 1 << 7 | 25 << 16 | 1 << 24 | 1 << 26 | 3 << 28 | 2 << 30 | 2 << 32)
    msr tcr_el1, x0
    ldr x0, =(0x30d00800 | 1 << 12 | 1 << 2 | 1)
    msr sctlr_el1, x0
    dsb sy
    tlbi vmalle1
    dsb sy
    isb

    // On at EL1h, interrupts masked, at el1_code as the upper range has it.
    ldr x0, =el1_code
    ldr x1, =UPPER
    add x0, x0, x1
    msr elr_el3, x0
    mov x0, #0x3c5
    msr spsr_el3, x0
    mov x27, #2
    eret

// Runs at EL1 from the upper range: a call whose callee goes up to EL3 with the link register as the call left it.
el1_code:
    bl el1_callee
el1_return:
    smc #1
el1_callee:
    smc #0

// EL1's SMC: a return through EL1's link register, at EL3.
el3_smc:
    mrs x0, esr_el3
    ldr x1, =(0x17 << 26 | 1 << 25)
    cmp x0, x1
    b.ne fail
    mov x27, #3
    ret

// The fetch at the return's target, which is beyond the physical address range.
el3_fault:
    cmp x27, #3
    b.ne fail
    mov x27, #4
    ldr x9, =el1_return
    ldr x0, =UPPER
    add x9, x9, x0
    ldr x0, =TOP_BYTE_CLEARED
    and x9, x9, x0
    mrs x0, elr_el3
    cmp x0, x9
    b.ne fail
    mov x27, #5
    mrs x0, far_el3
    cmp x0, x9
    b.ne fail
    mov x27, #6
    mrs x0, esr_el3
    lsr x0, x0, #26
    cmp x0, #EC_INSTRUCTION_ABORT_SAME_LEVEL
    b.ne fail
    mov x27, #0
fail:
    ldr x1, =exit_block
    ldr x0, =ADP_STOPPED_APPLICATION_EXIT
    stp x0, x27, [x1]
    mov x0, #SYS_EXIT_EXTENDED
    hlt #0xf000
    b .

    .ltorg

// EL3's vectors: a fault at EL3 itself, and EL1's SMC; any other exception fails the step it came in.
    .balign 2048
vectors_el3:
    .rept 4
    b fail
    .balign 128
    .endr
    b el3_fault
    .balign 128
    .rept 3
    b fail
    .balign 128
    .endr
    b el3_smc
    .balign 128
    .rept 7
    b fail
    .balign 128
    .endr

    .balign 16
exit_block:
    .quad 0, 0

    .balign 4096
level1:
    .skip 4096
