// Edges of the A64 translator that a compiled program does not reach, checked at EL3 with the MMU off: the
// syndromes of the SVE and FP access traps, SME instructions while FP is disabled, a single-lane load into a
// register longer than 128 bits, and the flags and the registers that an exception finds where the block replaces
// them later, conditional comparisons' among them, and tests of single bits.
//
// When every check passed, a PSCI SYSTEM_OFF through SMC ends the emulator; otherwise the CPU stops in a loop of
// WFI, and x27 holds the number of the failed step.

    .arch armv9-a+sme
    .equ PSCI_SYSTEM_OFF, 0x84000008
    .equ CPTR_EZ, 1 << 8
    .equ CPTR_TFP, 1 << 10
    .equ CPTR_ESM, 1 << 12
    .equ SCTLR_A, 1 << 1
    .equ ESR_SVE_TRAP, 0x66000000    // EC 0x19 with IL set
    .equ ESR_FP_TRAP, 0x1fe00000     // EC 0x07 with IL set, and the condition AL as valid
    .equ NO_EXCEPTION, 0xffffffff

/// Fails unless bit `bit` of `reg` is set, or, for bit_clear, clear: each way by a TBZ and a TBNZ.
.macro bit_set reg, bit
    tbz \reg, #\bit, fail
    tbnz \reg, #\bit, 1f
    b fail
1:
.endm
.macro bit_clear reg, bit
    tbnz \reg, #\bit, fail
    tbz \reg, #\bit, 1f
    b fail
1:
.endm

    .text
    .global _start
_start:
    adr x0, vectors
    msr vbar_el3, x0
    isb

    // 1: an SVE instruction with SVE disabled at EL3 traps with the SVE syndrome, IL set.
    mov x27, #1
    mrs x0, cptr_el3
    bic x0, x0, #CPTR_EZ
    bic x0, x0, #CPTR_TFP
    msr cptr_el3, x0
    isb
    bl reset_esr
    ptrue p0.b
    ldr x1, =ESR_SVE_TRAP
    cmp x28, x1
    b.ne fail

    // 2: with SVE on and a vector of 32 bytes, LD1 of one lane keeps the other lanes of its 128 bits and zeroes
    // the register above them.
    mov x27, #2
    mrs x0, cptr_el3
    orr x0, x0, #CPTR_EZ
    msr cptr_el3, x0
    isb
    mov x0, #1                       // ZCR_EL3.LEN: two quadwords
    msr zcr_el3, x0
    isb
    ptrue p0.b
    dup z0.b, #-1
    adr x0, lane_value
    ld1 {v0.s}[1], [x0]
    adr x1, vector_out
    st1b {z0.b}, p0, [x1]
    ldp x2, x3, [x1]
    ldr x4, =0x12345678ffffffff
    cmp x2, x4
    b.ne fail
    cmn x3, #1
    b.ne fail
    ldp x2, x3, [x1, #16]
    orr x2, x2, x3
    cbnz x2, fail

    // 3: with SME enabled and FP disabled, an SME instruction takes the FP trap, once, and goes on after it.
    mov x27, #3
    mrs x0, cptr_el3
    orr x0, x0, #CPTR_ESM
    msr cptr_el3, x0
    isb
    mov x0, #0                       // SMCR_EL3.LEN: the shortest streaming length
    msr s3_6_c1_c2_6, x0
    isb
    smstart za
    mrs x0, cptr_el3
    orr x0, x0, #CPTR_TFP
    msr cptr_el3, x0
    isb
    mov x26, #0                      // counts the exceptions taken
    bl reset_esr
    zero {za}
    ldr x1, =ESR_FP_TRAP
    cmp x28, x1
    b.ne fail
    cmp x26, #1
    b.ne fail
    mrs x0, cptr_el3
    bic x0, x0, #CPTR_TFP
    msr cptr_el3, x0
    isb
    smstop za

    // 4: an access that faults between two comparisons of one block, the later of which replaces all the flags,
    // finds the flags of the earlier in SPSR: those of the conditional comparison 3 - 5, N alone.
    mov x27, #4
    mrs x0, sctlr_el3
    orr x0, x0, #SCTLR_A
    msr sctlr_el3, x0
    isb
    mov x26, #0
    adr x6, vector_out
    add x6, x6, #1
    mov x1, #3
    mov x2, #5
    mov x25, #0
    bl reset_esr
    cmp x1, #0
    ccmp x1, x2, #4, ne
    ldr x5, [x6]
    cmp x1, x1
    mrs x3, nzcv
    cmp x26, #1
    b.ne fail
    and x25, x25, #0xf0000000
    mov x4, #0x80000000
    cmp x25, x4
    b.ne fail
    mov x4, #0x60000000
    cmp x3, x4
    b.ne fail

    // 5: an access that faults after 32-bit shifts, moves, extensions, an addition, a selection and a rotation of
    // one block, all of whose results the block writes again after it, finds each of those results in its register
    // and the flags of the comparison before the selection in SPSR: N and C.
    mov x27, #5
    mov x26, #0
    ldr x11, =0xfedcba9876543210
    ldr x12, =0x0123456780000f01
    ldr x13, =0xffffffff87654321
    ldr x14, =0xaaaaaaaa5555aaaa
    ldr x15, =0x00000001fffffff0
    ldr x17, =0x1234567880000005
    ldr x19, =0x0f1e2d3c4b5a6978
    bl reset_esr
    lsl w1, w11, #3
    asr w2, w12, #5
    lsr w3, w13, #7
    mov w4, w14
    sxtw x5, w15
    add w7, w17, #5
    cmp w17, #0
    csetm w8, ne
    ror x9, x19, #13
    ldr x10, [x6]
    mov x1, #0
    mov x2, #0
    mov x3, #0
    mov x4, #0
    mov x5, #0
    mov x7, #0
    mov x8, #0
    mov x9, #0
    cmp x1, x1
    cmp x26, #1
    b.ne fail
    and x25, x25, #0xf0000000
    mov x4, #0xa0000000
    cmp x25, x4
    b.ne fail
    adr x0, saved_registers
    ldp x1, x2, [x0]
    ldr x4, =0xb2a19080
    cmp x1, x4
    b.ne fail
    ldr x4, =0xfc000078
    cmp x2, x4
    b.ne fail
    ldp x1, x2, [x0, #16]
    ldr x4, =0x10eca86
    cmp x1, x4
    b.ne fail
    ldr x4, =0x5555aaaa
    cmp x2, x4
    b.ne fail
    ldp x1, x2, [x0, #32]
    cmn x1, #16
    b.ne fail
    ldr x4, =0x8000000a
    cmp x2, x4
    b.ne fail
    ldp x1, x2, [x0, #48]
    ldr x4, =0xffffffff
    cmp x1, x4
    b.ne fail
    ldr x4, =0x4bc078f169e25ad3
    cmp x2, x4
    b.ne fail

    // 6: an access that faults after a conditional comparison of a constant whose immediate flags, Z alone, no
    // subtraction gives, finds in SPSR those flags where the condition fails, and those of 3 - 7 where it holds.
    mov x27, #6
    mov x26, #0
    mov x1, #3
    bl reset_esr
    cmp x1, #0
    ccmp w1, #7, #4, ls
    ldr x5, [x6]
    cmp x1, x1
    mov x24, x25
    cmp x1, #5
    ccmp w1, #7, #4, ls
    ldr x5, [x6]
    cmp x1, x1
    cmp x26, #2
    b.ne fail
    and x24, x24, #0xf0000000
    mov x4, #0x40000000
    cmp x24, x4
    b.ne fail
    and x25, x25, #0xf0000000
    mov x4, #0x80000000
    cmp x25, x4
    b.ne fail

    // 7: the same after a conditional comparison of registers with Z alone as its immediate flags: SPSR holds Z
    // alone where the condition fails, C clear for the CSET after the fault too, and N alone, of 3 - 5 in 32 bits,
    // where it holds.
    mov x27, #7
    mov x26, #0
    mov x1, #3
    mov x2, #5
    bl reset_esr
    cmp x1, #0
    ccmp w1, w2, #4, eq
    ldr x5, [x6]
    cset x3, cc
    mov x24, x25
    cmp x1, #3
    ccmp w1, w2, #4, eq
    ldr x5, [x6]
    cmp x1, x1
    cmp x26, #2
    b.ne fail
    cmp x3, #1
    b.ne fail
    and x24, x24, #0xf0000000
    mov x4, #0x40000000
    cmp x24, x4
    b.ne fail
    and x25, x25, #0xf0000000
    mov x4, #0x80000000
    cmp x25, x4
    b.ne fail

    // 8: and with V alone, which no comparison gives: SPSR holds V alone where the condition fails, and N and V, of
    // 3 - 0x8000000000000001, where it holds; the B.LT after the first fault is taken.
    mov x27, #8
    mov x26, #0
    mov x1, #3
    ldr x2, =0x8000000000000001
    bl reset_esr
    cmp x1, #0
    ccmp x1, x2, #1, eq
    ldr x5, [x6]
    b.lt 1f
    b fail
1:  mov x24, x25
    cmp x1, #3
    ccmp x1, x2, #1, eq
    ldr x5, [x6]
    cmp x1, x1
    cmp x26, #2
    b.ne fail
    and x24, x24, #0xf0000000
    mov x4, #0x10000000
    cmp x24, x4
    b.ne fail
    and x25, x25, #0xf0000000
    mov x4, #0x90000000
    cmp x25, x4
    b.ne fail

    // 9: a test of one bit sees that bit alone, at every width of mask that the host tests it with, in a word and a
    // doubleword; a word's test of a bit does not see the same bit of the high word.
    mov x27, #9
    .irp bit, 0, 7, 8, 15, 24, 30, 32, 39, 40, 62
    ldr x1, =1 << \bit
    mvn x2, x1
    bit_set x1, \bit
    bit_clear x2, \bit
    .endr
    .irp bit, 0, 7, 8, 24, 30
    ldr x1, =1 << \bit
    mvn w2, w1
    ldr x3, =1 << (\bit + 32)
    bit_set w1, \bit
    bit_clear w2, \bit
    bit_clear w3, \bit
    .endr

    mrs x0, sctlr_el3
    bic x0, x0, #SCTLR_A
    msr sctlr_el3, x0
    isb

    ldr x0, =PSCI_SYSTEM_OFF
    smc #0
fail:
    wfi
    b fail

/// The handler notes the syndrome in x28; this sets it to a value that no exception gives.
reset_esr:
    ldr x28, =NO_EXCEPTION
    ret

    .balign 2048
vectors:
    // Synchronous exceptions from EL3 with SP_EL3 (the second group of four slots); the others fail.
    .rept 4
    .balign 128
    b fail
    .endr
    .balign 128
    mrs x28, esr_el3
    mrs x25, spsr_el3
    add x26, x26, #1
    adr x0, saved_registers
    stp x1, x2, [x0]
    stp x3, x4, [x0, #16]
    stp x5, x7, [x0, #32]
    stp x8, x9, [x0, #48]
    mrs x0, elr_el3
    add x0, x0, #4
    msr elr_el3, x0
    eret
    .rept 11
    .balign 128
    b fail
    .endr

    .data
    .balign 16
/// The handler keeps x1 to x5 and x7 to x9 here, as the exception found them.
saved_registers:
    .fill 8, 8, 0
    .balign 16
lane_value:
    .word 0x12345678
    .balign 16
vector_out:
    .skip 64
