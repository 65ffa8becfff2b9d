// Debug events on the instructions that translation takes together: a breakpoint and a software step on the second
// operation of a run of double-precision arithmetic, and watchpoints on the second load and the second store of
// accesses from one base. Each event is taken before its instruction, with the results of those before it in the
// registers and memory and nothing of its own; the handler turns the event off and retries the instruction, and the
// sequence then ends as it would without the event. The same again on code that ran, and was translated, before the
// events were set. At EL1 with the MMU off.
//
// The run ends with status 0 when every check passed, otherwise with the number of the failed step.

#include "../runtime/el3_program.S"
/// Fails with `step` unless `reg` holds `value`.
.macro check step, reg, value
    mov x27, #\step
    ldr x16, =\value
    cmp \reg, x16
    b.ne failed
.endm
/// Fails with `step` unless two registers are equal.
.macro same step, reg, other
    mov x27, #\step
    cmp \reg, \other
    b.ne failed
.endm
    .text
    .global _start
_start:
    ldr x0, =vectors
    msr vbar_el1, x0
    ldr x0, =(1 << 10) | 1
    msr scr_el3, x0
    ldr x0, =1 << 31
    msr hcr_el2, x0
    mov x0, #(3 << 20)
    msr cpacr_el1, x0
    mov x0, #0x3c5
    msr spsr_el3, x0
    ldr x0, =at_el1
    msr elr_el3, x0
    eret
at_el1:
    // Self-hosted debug at EL1: the OS lock open, monitor and kernel debug on, debug exceptions unmasked.
    msr oslar_el1, xzr
    ldr x0, =(1 << 15) | (1 << 13)
    msr mdscr_el1, x0
    isb
    msr daifclr, #8
    isb
    // 1: a breakpoint on the second operation of a run of doubles
    fmov d1, #1.5
    fmov d2, #2.0
    fmov d3, #-1.0
    ldr x0, =bp_target
    msr dbgbvr0_el1, x0
    ldr x0, =(0xf << 5) | (3 << 1) | 1
    msr dbgbcr0_el1, x0
    isb
    mov x26, #0
    b 1f
    .balign 64
1:  fadd d0, d1, d2
bp_target:
    fmul d3, d0, d2
    fsub d4, d3, d1
    fdiv d5, d4, d2
    check 1, x26, 1
    mrs x0, esr_el1
    lsr x0, x0, #26
    check 2, x0, 0x31
    ldr x1, =bp_target
    same 3, x25, x1
    // d0 = 3.5 at the breakpoint, d3 still -1.0
    fmov x0, d20
    check 4, x0, 0x400c000000000000
    fmov x0, d21
    check 5, x0, 0xbff0000000000000
    fmov x0, d5
    check 6, x0, 0x4006000000000000
    // 2: a watchpoint on the second load of three from one base
    ldr x9, =wdata
    add x0, x9, #8
    msr dbgwvr0_el1, x0
    ldr x0, =(0xff << 5) | (1 << 3) | (3 << 1) | 1
    msr dbgwcr0_el1, x0
    isb
    mov x26, #0
    mov x2, #0
    mov x3, #0
    mov x4, #0
    b 2f
    .balign 64
2:  ldr x2, [x9]
wp_target:
    ldr x3, [x9, #8]
    ldr x4, [x9, #16]
    check 10, x26, 1
    mrs x0, esr_el1
    lsr x0, x0, #26
    check 11, x0, 0x35
    ldr x1, =wp_target
    same 12, x25, x1
    check 13, x20, 0x1111
    check 14, x21, 0
    check 15, x22, 0
    check 16, x3, 0x2222
    check 17, x4, 0x3333
    // 3: the same for the second store of three, and a pair
    add x0, x9, #16
    msr dbgwvr0_el1, x0
    ldr x0, =(0xff << 5) | (2 << 3) | (3 << 1) | 1
    msr dbgwcr0_el1, x0
    isb
    mov x26, #0
    mov x5, #0x55
    mov x6, #0x66
    b 3f
    .balign 64
3:  str x5, [x9, #32]
wp_store:
    stp x5, x6, [x9, #8]
    str x6, [x9, #40]
    check 20, x26, 1
    ldr x1, =wp_store
    same 21, x25, x1
    ldr x0, [x9, #40]
    check 22, x0, 0x66
    ldr x0, [x9, #16]
    check 23, x0, 0x66
    // 4: a software step from the first operation of a run lands on the second
    fmov d1, #1.5
    fmov d2, #2.0
    fmov d3, #-1.0
    msr daifset, #8
    mrs x0, mdscr_el1
    orr x0, x0, #1
    msr mdscr_el1, x0
    ldr x0, =step_start
    msr elr_el1, x0
    ldr x0, =(1 << 21) | 0x1c5
    msr spsr_el1, x0
    mov x26, #0
    isb
    eret
    .balign 64
step_start:
    fadd d0, d1, d2
step_target:
    fmul d3, d0, d2
    fsub d4, d3, d1
    fdiv d5, d4, d2
    check 30, x26, 1
    mrs x0, esr_el1
    lsr x0, x0, #26
    check 31, x0, 0x33
    ldr x1, =step_target
    same 32, x25, x1
    fmov x0, d20
    check 33, x0, 0x400c000000000000
    fmov x0, d21
    check 34, x0, 0xbff0000000000000
    fmov x0, d5
    check 35, x0, 0x4006000000000000
    // 5: the same breakpoint and watchpoint on code that ran and was translated before they were set, reached the
    // way it was then
    fmov d1, #1.5
    fmov d2, #2.0
    fmov d3, #-1.0
    mov x26, #0
    mov x8, #8
5:  bl run_routine
    subs x8, x8, #1
    b.ne 5b
    check 40, x26, 0
    fmov d3, #-1.0
    ldr x0, =run_second
    msr dbgbvr0_el1, x0
    ldr x0, =(0xf << 5) | (3 << 1) | 1
    msr dbgbcr0_el1, x0
    isb
    bl run_routine
    check 41, x26, 1
    ldr x1, =run_second
    same 42, x25, x1
    fmov x0, d21
    check 43, x0, 0xbff0000000000000
    fmov x0, d5
    check 44, x0, 0x4006000000000000
    mov x26, #0
    mov x8, #8
6:  bl load_routine
    subs x8, x8, #1
    b.ne 6b
    check 45, x26, 0
    add x0, x9, #8
    msr dbgwvr0_el1, x0
    ldr x0, =(0xff << 5) | (1 << 3) | (3 << 1) | 1
    msr dbgwcr0_el1, x0
    isb
    mov x3, #0
    mov x4, #0
    bl load_routine
    check 46, x26, 1
    ldr x1, =load_second
    same 47, x25, x1
    check 48, x21, 0
    check 49, x4, 0x66
    check 50, x3, 0x55
    mov x27, #0
// The points off, so that the exit meets none of them.
failed:
    msr dbgbcr0_el1, xzr
    msr dbgwcr0_el1, xzr
    exit_status

    .balign 64
run_routine:
    fadd d0, d1, d2
run_second:
    fmul d3, d0, d2
    fsub d4, d3, d1
    fdiv d5, d4, d2
    ret

    .balign 64
load_routine:
    ldr x2, [x9]
load_second:
    ldr x3, [x9, #8]
    ldr x4, [x9, #16]
    ret

    .balign 2048
vectors:
    .rept 4
    .balign 128
    b failed
    .endr
    .balign 128
    // Notes the return address, the state, and turns the points off; returns to retry the instruction.
    add x26, x26, #1
    mrs x25, elr_el1
    fmov d20, d0
    fmov d21, d3
    mov x20, x2
    mov x21, x3
    mov x22, x4
    msr dbgbcr0_el1, xzr
    msr dbgwcr0_el1, xzr
    mrs x17, mdscr_el1
    bic x17, x17, #1
    msr mdscr_el1, x17
    isb
    eret
    .rept 11
    .balign 128
    b failed
    .endr
    .data
    .balign 64
wdata:
    .quad 0x1111, 0x2222, 0x3333, 0, 0, 0
