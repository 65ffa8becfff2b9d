// Pairs and 128-bit accesses across the edge of two pages, each run three times in a loop, so that the later rounds
// find both pages in the TLB: loads and stores of each form give the bytes of both pages, in and out of a run of
// accesses through one base. Where the second page faults (not mapped, read-only, or unmapped after the TLB held it)
// a store stores neither half and a load writes no register, and where the first faults too its fault comes first.
// A device on either page is reached by its half alone, and so is a watchpoint: a load that meets one on the second
// page writes no register. Pairs of words, signed or not, and big-endian data take each half from its own page too, a
// first half that lies across the edge itself faults at the second page's first byte, after its alignment, and a
// store whose second half lands in code that has run changes the code that runs next.
//
// On the virt board, which has RAM at 0x40000000 and its UART at 0x09000000. The program starts at EL3 and drops to
// EL1. The result is a PSCI call through SMC: SYSTEM_OFF when every check passed, which ends the emulator, and
// CPU_OFF otherwise, with the number of the failed step at FAILED_STEP.

#include "checks.inc"

    .equ FAILED_STEP, 0x40001000

    .equ L1, 0x40800000
    .equ L2, 0x40801000
    .equ L3, 0x40802000

    .equ READ_ONLY, 2 << 6
    .equ DEVICE_ATTR, 1 << 2

    // Writable, writable, read-only, not mapped, writable, the UART, writable, not mapped. 32 pages above the same pages' own
    // addresses, which the setup writes, so that the TLB keeps both: their slots differ in every table size.
    .equ VA_A, 0x220000
    .equ VA_B, 0x221000
    .equ VA_C, 0x222000
    .equ VA_HOLE, 0x223000
    .equ VA_D, 0x224000
    .equ VA_UART, 0x225000
    .equ VA_E, 0x226000
    .equ VA_HOLE_E, 0x227000
    .equ PA_A, 0x40400000
    .equ PA_B, 0x40401000
    .equ PA_C, 0x40402000
    .equ PA_D, 0x40403000
    .equ PA_E, 0x40404000
    .equ PA_UART, 0x09000000

    .equ NO_EXCEPTION, 0xffffffff
    .equ ESR_TRANSLATION_L3, 0x96000007     // data abort, this EL, IL, translation fault at level 3
    .equ ESR_TRANSLATION_L3_W, 0x96000047   // the same for a store
    .equ ESR_PERMISSION_L3_W, 0x9600004f    // a store's permission fault at level 3
    .equ SENTINEL, 0x5a5a5a5a5a5a5a5a
    .equ ONE, 0x3ff0000000000000            // 1.0
    .equ TWO, 0x4000000000000000            // 2.0
    .equ THREE, 0x4008000000000000          // 3.0
    .equ FIVE, 0x4014000000000000           // 5.0
    .equ ESR_WATCHPOINT, 0xd6000022         // a watchpoint of this EL, for a load
    .equ ESR_WATCHPOINT_W, 0xd6000062       // the same for a store
    .equ SCTLR_EE, 1 << 25
    .equ SCTLR_A, 1 << 1
    .equ ESR_ALIGNMENT_W, 0x96000061        // a store's alignment fault
    .equ MOV_X2_1_RET, 0xd65f03c0d2800022   // mov x2, #1; ret
    .equ MOV_X2_2_RET, 0xd65f03c0d2800042   // mov x2, #2; ret

.macro put_dword address, value
    ldr x0, =\address
    ldr x1, =\value
    str x1, [x0]
.endm

.macro equals reg, value
    ldr x0, =\value
    cmp \reg, x0
    b.ne fail
.endm

.macro dword_equals address, value
    ldr x0, =\address
    ldr x1, [x0]
    equals x1, \value
.endm

// Runs `insn` three times with x9 = `address`, each time after `setup`, and each time it must take the exception
// `esr` with FAR = `far`, or none with NO_EXCEPTION; `check` follows each round. x2 and x3 hold SENTINEL before, and
// q0 and q1 SENTINEL in both halves.
.macro thrice step, esr, far, address, setup, check, insn:vararg
    mov x27, #\step
    mov x20, #3
thrice_\step:
1:  ldr x2, =SENTINEL
    mov x3, x2
    dup v1.2d, x2
    dup v0.2d, x2
    ldr x9, =\address
    ldr x28, =NO_EXCEPTION
    \setup
    \insn
    ldr x0, =\esr
    cmp x28, x0
    b.ne fail
    .if \esr != NO_EXCEPTION
    ldr x0, =\far
    cmp x26, x0
    b.ne fail
    .endif
    \check
    subs x20, x20, #1
    b.ne 1b
thrice_done_\step:
.endm

.macro nothing
.endm

// After a faulting load: no register written.
.macro untouched
    ldr x0, =SENTINEL
    cmp x2, x0
    b.ne fail
    cmp x3, x0
    b.ne fail
    fmov x1, d1
    cmp x1, x0
    b.ne fail
    mov x1, v0.d[0]
    cmp x1, x0
    b.ne fail
    mov x1, v0.d[1]
    cmp x1, x0
    b.ne fail
.endm

// The last doubleword of the first page and the first of the second hold 1.0 and 2.0; x4, x5, d4, d5 and q4
// hold 3.0 and 5.0 to store.
.macro edge_values first
    put_dword \first + 0xff8, ONE
    put_dword \first + 0x1000, TWO
    ldr x4, =THREE
    ldr x5, =FIVE
    fmov d4, x4
    fmov d5, x5
    mov v4.d[1], x5
.endm

// After a faulting load of two Q registers: neither written.
.macro untouched_q
    untouched
    mov x1, v1.d[1]
    cmp x1, x0
    b.ne fail
.endm

.macro loaded_one_two
    equals x2, ONE
    equals x3, TWO
.endm

.macro loaded_d_one_two
    fmov x2, d0
    fmov x3, d1
    equals x2, ONE
    equals x3, TWO
.endm

.macro loaded_q_one_two
    mov x2, v0.d[0]
    mov x3, v0.d[1]
    equals x2, ONE
    equals x3, TWO
.endm

.macro stored_three_five first
    dword_equals \first + 0xff8, THREE
    dword_equals \first + 0x1000, FIVE
.endm

.macro stored_ab
    stored_three_five PA_A
.endm

.macro stored_w_ab
    dword_equals PA_A + 0xff8, 0x4008000000000000
    dword_equals PA_A + 0x1000, 0x4000000040140000
.endm

.macro kept_b
    dword_equals PA_B + 0xff8, ONE
    dword_equals PA_C, TWO
.endm

.macro kept_c_hole
    dword_equals PA_C + 0xff8, ONE
.endm

.macro kept_d
    dword_equals PA_D, TWO
.endm

.macro kept_a
    dword_equals PA_A + 0xff8, ONE
.endm

.macro setup_a
    edge_values PA_A
.endm

.macro setup_bc
    edge_values PA_B
.endm

.macro setup_c
    put_dword PA_C + 0xff8, ONE
.endm

.macro setup_d
    put_dword PA_D, TWO
.endm

.macro setup_a_w
    edge_values PA_A
    ldr x4, =0x40080000
    ldr x5, =0x40140000
.endm

.macro setup_d_edge
    put_dword PA_D + 0xff8, ONE
    ldr x4, =THREE
    mov x6, #0x41
.endm

.macro loaded_d_one
    equals x2, ONE
.endm

.macro setup_e
    put_dword PA_E, TWO
    ldr x4, =THREE
    ldr x5, =FIVE
.endm

.macro loaded_uart_two
    equals x2, 0xb100000005
    equals x3, TWO
.endm

// The last 32 bytes of E hold 1.0, and x4, x5, d4, d5, q4 and q5 hold 3.0 and 5.0 to store, for stores into the page
// that is not mapped after it.
.macro setup_e_edge
    put_dword PA_E + 0xfe0, ONE
    put_dword PA_E + 0xfe8, ONE
    put_dword PA_E + 0xff0, ONE
    put_dword PA_E + 0xff8, ONE
    ldr x4, =THREE
    ldr x5, =FIVE
    fmov d4, x4
    fmov d5, x5
    mov v4.d[1], x5
    mov v5.d[1], x4
.endm

.macro kept_e_edge
    dword_equals PA_E + 0xfe0, ONE
    dword_equals PA_E + 0xfe8, ONE
    dword_equals PA_E + 0xff0, ONE
    dword_equals PA_E + 0xff8, ONE
.endm

// The same, with the base register as it was before a store that writes it back.
.macro kept_e_edge_base address
    kept_e_edge
    equals x9, \address
.endm

.macro kept_e_pre
    kept_e_edge_base VA_HOLE_E + 16
.endm

.macro kept_e_post
    kept_e_edge_base VA_HOLE_E - 16
.endm

// A run through one base of loads and a pair of Q registers, whose window's page is not one page; the load after the
// store runs after its fault.
.macro q_run
    ldr x3, [x9, #8]
    stp q4, q5, [x9]
    ldr x2, [x9]
.endm

.macro kept_e_run
    kept_e_edge
    equals x3, ONE
    equals x2, ONE
.endm

.macro stored_e
    dword_equals PA_E, FIVE
.endm

.macro stored_d
    dword_equals PA_D + 0xff8, THREE
.endm

// A run through one base, as a loop over bodies makes it: two pairs of doubles, one across the edge, summed and
// stored back across it.
.macro summed_run
    ldp d0, d1, [x9]
    ldp d2, d3, [x9, #16]
    fadd d0, d0, d2
    fadd d1, d1, d3
    stp d0, d1, [x9]
.endm

.macro setup_run
    edge_values PA_A
    put_dword PA_A + 0x1008, TWO
    put_dword PA_A + 0x1010, THREE
.endm

.macro summed_ab
    dword_equals PA_A + 0xff8, THREE
    dword_equals PA_A + 0x1000, FIVE
.endm

// Words of both signs across the edge of A and B, for pairs of 32 bits.
.macro setup_words
    put_dword PA_A + 0xff8, 0xfffffffe00000000
    put_dword PA_A + 0x1000, 0x80000000
.endm

.macro loaded_signed_words
    equals x2, 0xfffffffffffffffe
    equals x3, 0xffffffff80000000
.endm

.macro loaded_words
    equals x2, 0xfffffffe
    equals x3, 0x80000000
.endm

.macro loaded_s_words
    fmov w2, s0
    fmov w3, s1
    loaded_words
.endm

// Data in big-endian order at EL3, where the MMU is off: only `insn` runs so, twice, as the change of order empties
// the TLB.
.macro big_endian insn:vararg
    mrs x0, sctlr_el3
    orr x0, x0, #SCTLR_EE
    msr sctlr_el3, x0
    isb
    \insn
    \insn
    mrs x0, sctlr_el3
    bic x0, x0, #SCTLR_EE
    msr sctlr_el3, x0
    isb
.endm

.macro loaded_be_one_two
    equals x2, 0xf03f
    equals x3, 0x40
.endm

.macro loaded_be_q
    mov x2, v0.d[0]
    mov x3, v0.d[1]
    equals x2, 0x40
    equals x3, 0xf03f
.endm

.macro stored_be_three_five
    dword_equals PA_A + 0xff8, 0x0840
    dword_equals PA_A + 0x1000, 0x1440
.endm

// Code at the start of B, run once: x2 becomes 1. The pair stored across the edge replaces it.
.macro sync_code
    ldr x0, =VA_B
    dc cvau, x0
    dsb ish
    ic ivau, x0
    dsb ish
    isb
.endm

.macro setup_code
    put_dword PA_B, MOV_X2_1_RET
    sync_code
    ldr x0, =VA_B
    blr x0
    equals x2, 1
    ldr x4, =THREE
    ldr x5, =MOV_X2_2_RET
.endm

.macro runs_new_code
    sync_code
    ldr x0, =VA_B
    blr x0
    equals x2, 2
    dword_equals PA_A + 0xff8, THREE
.endm

.macro watch_b kind
    ldr x0, =VA_B
    msr dbgwvr0_el1, x0
    ldr x0, =(0xff << 5) | (\kind << 3) | (3 << 1) | 1
    msr dbgwcr0_el1, x0
    isb
.endm

    .text
    .global _start
_start:
    mov x27, #1
    // Big-endian data, before the MMU is on: each half of a pair from its own page, and a store of both.
    thrice 33, NO_EXCEPTION, 0, PA_A + 0xff8, setup_a, loaded_be_one_two, big_endian ldp x2, x3, [x9]
    thrice 34, NO_EXCEPTION, 0, PA_A + 0xff8, setup_a, loaded_be_q, big_endian ldr q0, [x9]
    thrice 35, NO_EXCEPTION, 0, PA_A + 0xff8, setup_a, stored_be_three_five, big_endian stp x4, x5, [x9]
    thrice 36, NO_EXCEPTION, 0, PA_A + 0xff8, setup_a, stored_be_three_five, big_endian stp d4, d5, [x9]
    thrice 51, NO_EXCEPTION, 0, PA_A + 0xff8, setup_a, loaded_be_q, big_endian ldp q0, q1, [x9]
    mov x27, #1
    zero_tables L1, 0x3000
    put L1, 0, L2 | VALID_TABLE
    put L1, 1, 0x40000000 | AF | INNER_SHAREABLE | BLOCK
    put L2, 1, L3 | VALID_TABLE
    put L3, 0x20, PA_A | AF | INNER_SHAREABLE | PAGE
    put L3, 0x21, PA_B | AF | INNER_SHAREABLE | PAGE
    put L3, 0x22, PA_C | AF | INNER_SHAREABLE | READ_ONLY | PAGE
    put L3, 0x24, PA_D | AF | INNER_SHAREABLE | PAGE
    put L3, 0x25, PA_UART | AF | DEVICE_ATTR | PAGE
    put L3, 0x26, PA_E | AF | INNER_SHAREABLE | PAGE

    el1_from_el3 at_el1

at_el1:
    mov x27, #2
    ldr x0, =L1 + 0x4000
    mov sp, x0
    mov x0, #0x00ff  // normal write-back memory, and device memory
    msr mair_el1, x0
    // TCR_EL1: T0SZ 25, TTBR1 walks off, 4 KB, write-back inner shareable walks, 40-bit IPA.
    ldr x0, =(2 << 32) | (1 << 23) | (3 << 12) | (1 << 10) | (1 << 8) | 25
    msr tcr_el1, x0
    ldr x0, =L1
    msr ttbr0_el1, x0
    mrs x0, sctlr_el1
    orr x0, x0, #1
    bic x0, x0, #2
    msr sctlr_el1, x0
    isb
    mov x0, #(3 << 20)  // CPACR_EL1.FPEN
    msr cpacr_el1, x0
    isb

    // Two writable pages: each half from its own, in every form.
    thrice 3, NO_EXCEPTION, 0, VA_B - 8, setup_a, loaded_one_two, ldp x2, x3, [x9]
    thrice 4, NO_EXCEPTION, 0, VA_B - 8, setup_a, loaded_d_one_two, ldp d0, d1, [x9]
    thrice 5, NO_EXCEPTION, 0, VA_B - 8, setup_a, loaded_q_one_two, ldr q0, [x9]
    thrice 6, NO_EXCEPTION, 0, VA_B - 24, setup_a, loaded_d_one_two, ldp d0, d1, [x9, #16]
    thrice 7, NO_EXCEPTION, 0, VA_B - 8, setup_a, stored_ab, stp x4, x5, [x9]
    thrice 8, NO_EXCEPTION, 0, VA_B - 8, setup_a, stored_ab, stp d4, d5, [x9]
    thrice 9, NO_EXCEPTION, 0, VA_B - 8, setup_a, stored_ab, str q4, [x9]
    thrice 10, NO_EXCEPTION, 0, VA_B + 8, setup_a, stored_ab, stp d4, d5, [x9, #-16]
    thrice 11, NO_EXCEPTION, 0, VA_B - 4, setup_a_w, stored_w_ab, stp w4, w5, [x9]
    thrice 12, NO_EXCEPTION, 0, VA_B - 8, setup_run, summed_ab, summed_run

    // The second page is read-only: loads read it, and a store faults there, leaving the first page as it was.
    thrice 13, NO_EXCEPTION, 0, VA_C - 8, setup_bc, loaded_one_two, ldp x2, x3, [x9]
    thrice 14, ESR_PERMISSION_L3_W, VA_C, VA_C - 8, setup_bc, kept_b, stp x4, x5, [x9]
    thrice 15, ESR_PERMISSION_L3_W, VA_C, VA_C - 8, setup_bc, kept_b, stp d4, d5, [x9]
    thrice 16, ESR_PERMISSION_L3_W, VA_C, VA_C - 8, setup_bc, kept_b, str q4, [x9]
    thrice 17, ESR_PERMISSION_L3_W, VA_C, VA_C + 8, setup_bc, kept_b, stp x4, x5, [x9, #-16]

    // The second page is not mapped: a load writes nothing, and a store faults on the first page, read-only, first.
    thrice 18, ESR_TRANSLATION_L3, VA_HOLE, VA_HOLE - 8, setup_c, untouched, ldp x2, x3, [x9]
    thrice 19, ESR_TRANSLATION_L3, VA_HOLE, VA_HOLE - 8, setup_c, untouched, ldr q0, [x9]
    thrice 20, ESR_PERMISSION_L3_W, VA_HOLE - 8, VA_HOLE - 8, setup_c, kept_c_hole, stp x4, x5, [x9]
    // A pair of Q registers whose second lies on the page that is not mapped: neither is written.
    thrice 32, ESR_TRANSLATION_L3, VA_HOLE, VA_HOLE - 16, setup_c, untouched_q, ldp q0, q1, [x9]
    // Each width stored across the edge of E, writable, into the page after it, not mapped: nothing is stored, and
    // the fault is at the second page's first byte. Two Q registers are the first pair's whole or part, with the edge
    // between them, within the first and within the second; and through one base, and written back before or after.
    thrice 52, ESR_TRANSLATION_L3_W, VA_HOLE_E, VA_HOLE_E - 4, setup_e_edge, kept_e_edge, stp w4, w5, [x9]
    thrice 53, ESR_TRANSLATION_L3_W, VA_HOLE_E, VA_HOLE_E - 8, setup_e_edge, kept_e_edge, stp x4, x5, [x9]
    thrice 54, ESR_TRANSLATION_L3_W, VA_HOLE_E, VA_HOLE_E - 8, setup_e_edge, kept_e_edge, stp d4, d5, [x9]
    thrice 55, ESR_TRANSLATION_L3_W, VA_HOLE_E, VA_HOLE_E - 8, setup_e_edge, kept_e_edge, str q4, [x9]
    thrice 56, ESR_TRANSLATION_L3_W, VA_HOLE_E, VA_HOLE_E - 16, setup_e_edge, kept_e_edge, stp q4, q5, [x9]
    thrice 57, ESR_TRANSLATION_L3_W, VA_HOLE_E, VA_HOLE_E - 8, setup_e_edge, kept_e_edge, stp q4, q5, [x9]
    thrice 58, ESR_TRANSLATION_L3_W, VA_HOLE_E, VA_HOLE_E - 24, setup_e_edge, kept_e_edge, stp q4, q5, [x9]
    thrice 59, ESR_TRANSLATION_L3_W, VA_HOLE_E, VA_HOLE_E - 20, setup_e_edge, kept_e_edge, stp q4, q5, [x9]
    thrice 60, ESR_TRANSLATION_L3_W, VA_HOLE_E, VA_HOLE_E + 16, setup_e_edge, kept_e_pre, stp q4, q5, [x9, #-32]!
    thrice 61, ESR_TRANSLATION_L3_W, VA_HOLE_E, VA_HOLE_E - 16, setup_e_edge, kept_e_post, stp q4, q5, [x9], #32
    thrice 62, ESR_TRANSLATION_L3_W, VA_HOLE_E, VA_HOLE_E - 16, setup_e_edge, kept_e_run, q_run
    thrice 63, ESR_TRANSLATION_L3_W, VA_HOLE_E, VA_HOLE_E + 16, setup_e_edge, kept_e_edge, stp q4, q5, [x9, #-32]
    // Two Q registers whose second lies on a read-only page: the first is not stored either.
    thrice 64, ESR_PERMISSION_L3_W, VA_C, VA_C - 16, setup_bc, kept_b, stp q4, q5, [x9]
    // The first page is not mapped.
    thrice 21, ESR_TRANSLATION_L3_W, VA_D - 8, VA_D - 8, setup_d, kept_d, stp x4, x5, [x9]
    thrice 22, ESR_TRANSLATION_L3, VA_D - 8, VA_D - 8, setup_d, untouched, ldp d0, d1, [x9]

    // A device on the second page, then on the first: the UART's identification words are 0x05 and 0xb1 at its
    // page's last doubleword, and its writes there are ignored.
    thrice 23, NO_EXCEPTION, 0, VA_UART - 8, setup_d_edge, loaded_d_one, ldp x2, x3, [x9]
    thrice 24, NO_EXCEPTION, 0, VA_E - 8, setup_e, loaded_uart_two, ldp x2, x3, [x9]
    thrice 25, NO_EXCEPTION, 0, VA_E - 8, setup_e, stored_e, stp x4, x5, [x9]
    thrice 26, NO_EXCEPTION, 0, VA_UART - 8, setup_d_edge, stored_d, stp x4, x6, [x9]

    // Pairs of 32 bits, signed and not, and the pairs that hint no temporal use.
    thrice 37, NO_EXCEPTION, 0, VA_B - 4, setup_words, loaded_signed_words, ldpsw x2, x3, [x9]
    thrice 38, NO_EXCEPTION, 0, VA_B - 4, setup_words, loaded_words, ldp w2, w3, [x9]
    thrice 39, NO_EXCEPTION, 0, VA_B - 4, setup_words, loaded_s_words, ldp s0, s1, [x9]
    thrice 40, ESR_PERMISSION_L3_W, VA_C, VA_C - 8, setup_bc, kept_b, stnp x4, x5, [x9]
    thrice 41, ESR_TRANSLATION_L3, VA_HOLE, VA_HOLE - 8, setup_c, untouched, ldnp d0, d1, [x9]
    // A first unit that lies across the edge itself: the second page's fault is at its first byte, and with alignment
    // checked, the alignment fault comes before either page's.
    thrice 42, ESR_PERMISSION_L3_W, VA_C, VA_C - 4, setup_bc, kept_b, stp x4, x5, [x9]
    thrice 43, ESR_TRANSLATION_L3, VA_HOLE, VA_HOLE - 4, setup_c, untouched, ldp x2, x3, [x9]
    mrs x0, sctlr_el1
    orr x0, x0, #SCTLR_A
    msr sctlr_el1, x0
    isb
    thrice 44, ESR_ALIGNMENT_W, VA_C - 4, VA_C - 4, setup_bc, kept_b, stp x4, x5, [x9]
    mrs x0, sctlr_el1
    bic x0, x0, #SCTLR_A
    msr sctlr_el1, x0
    isb
    // A pair stored across the edge into code that has run: the code runs as stored.
    thrice 45, NO_EXCEPTION, 0, VA_B - 8, setup_code, runs_new_code, stp x4, x5, [x9]

    // A watchpoint on the second page, of loads and then of stores: a load writes no register.
    msr oslar_el1, xzr
    ldr x0, =(1 << 15) | (1 << 13)
    msr mdscr_el1, x0
    isb
    msr daifclr, #8
    watch_b 1
    thrice 46, ESR_WATCHPOINT, VA_B, VA_B - 8, setup_a, untouched, ldp x2, x3, [x9]
    thrice 47, ESR_WATCHPOINT, VA_B, VA_B - 8, setup_a, untouched, ldp d0, d1, [x9]
    thrice 48, NO_EXCEPTION, 0, VA_B - 8, setup_a, stored_ab, stp x4, x5, [x9]
    watch_b 2
    thrice 49, ESR_WATCHPOINT_W, VA_B, VA_B - 8, setup_a, nothing, stp x4, x5, [x9]
    thrice 50, NO_EXCEPTION, 0, VA_B - 8, setup_a, loaded_one_two, ldp x2, x3, [x9]
    msr dbgwcr0_el1, xzr
    isb

    // The TLB holds both pages from the rounds before when the second goes from the tables.
    thrice 27, NO_EXCEPTION, 0, VA_B - 8, setup_a, stored_ab, stp x4, x5, [x9]
    thrice 28, NO_EXCEPTION, 0, VA_B - 8, setup_run, summed_ab, summed_run
    put L3, 0x21, 0
    dsb ishst
    ldr x0, =VA_B >> 12
    tlbi vae1, x0
    dsb ish
    isb
    thrice 29, ESR_TRANSLATION_L3_W, VA_B, VA_B - 8, setup_a, kept_a, stp x4, x5, [x9]
    thrice 30, ESR_TRANSLATION_L3_W, VA_B, VA_B - 8, setup_run, kept_a, summed_run
    thrice 31, ESR_TRANSLATION_L3, VA_B, VA_B - 8, setup_a, untouched, ldp d0, d1, [x9]

    system_off

fail:
    ldr x0, =FAILED_STEP
    str x27, [x0]
    ldr x0, =PSCI_CPU_OFF
    smc #0
    b .

// Synchronous exceptions from EL1 with SP_EL1 note the syndrome and the address, and go on after the instruction.
    .balign 2048
vectors:
    .rept 4
    .balign 128
    b fail
    .endr
    .balign 128
    mrs x28, esr_el1
    mrs x26, far_el1
    mrs x0, elr_el1
    add x0, x0, #4
    msr elr_el1, x0
    eret
    .rept 11
    .balign 128
    b fail
    .endr

    .ltorg
