// Random instruction words, one at a time, at EL3, EL2, EL1 and EL0 in turn. Before each word every register
// points at a scratch page, so that what the word stores lands there; after it, the level's own system registers
// are set again. An exception taken for the word returns after it. The state block counts the words and the
// phases; the test reads it through the monitor. Whatever the words do, the emulator must go on.

    .equ STATE, 0x7f0000        // +0 seed, +8 words left in this phase, +16 phase, +24 words run
    .equ SLOT, 0x700000         // the word, then a branch back
    .equ SCRATCH, 0x800000
    .ifndef WORDS_PER_PHASE
    .equ WORDS_PER_PHASE, 20000
    .endif
    .equ DONE_IMMEDIATE, 0xf00d
    .equ SCTLR_SAFE, 0x30d00800 // MMU and caches off, the RES1 bits set
    .equ SCR_SAFE, (1 << 10) | (1 << 8) | 1  // lower levels AArch64, HVC on, Non-secure
    .equ HCR_SAFE, (1 << 31)    // EL1 is AArch64

.macro restore_el3
    ldr x0, =vectors_el3
    msr vbar_el3, x0
    ldr x0, =SCTLR_SAFE
    msr sctlr_el3, x0
    ldr x0, =SCR_SAFE
    msr scr_el3, x0
    mov x0, #(1 << 8) | (1 << 12)   // CPTR_EL3: SVE and SME not trapped
    msr cptr_el3, x0
.endm

.macro restore_el2
    ldr x0, =vectors_el2
    msr vbar_el2, x0
    ldr x0, =SCTLR_SAFE
    msr sctlr_el2, x0
    ldr x0, =HCR_SAFE
    msr hcr_el2, x0
    ldr x0, =0x33ff                 // CPTR_EL2: the RES1 bits, nothing trapped
    msr cptr_el2, x0
.endm

.macro restore_el1
    ldr x0, =vectors_el1
    msr vbar_el1, x0
    ldr x0, =SCTLR_SAFE | (1 << 26) | (1 << 15)  // and UCI, UCT: EL0 may touch the caches and the counter
    msr sctlr_el1, x0
    ldr x0, =(3 << 20) | (3 << 16) | (3 << 24)   // CPACR_EL1: FP, SVE and SME
    msr cpacr_el1, x0
.endm

    .text
    .global _start
_start:
    restore_el3
    restore_el2
    restore_el1
    ldr x9, =STATE
    .ifndef SEED
    .equ SEED, 0x9e3779b97f4a7c15
    .endif
    ldr x0, =SEED
    str x0, [x9]
    str xzr, [x9, #16]
    str xzr, [x9, #24]
    // The word in the slot is followed by a branch to after_word.
    ldr x0, =SLOT + 4
    ldr x1, =after_word
    sub x1, x1, x0
    lsr x1, x1, #2
    and x1, x1, #0x3ffffff
    mov x2, #0x14000000
    orr x1, x1, x2
    str w1, [x0]
    mov x0, #3
    b start_phase

// At EL3: runs the phase in x0 (3, 2, 1 or 0: the level), or stops after the last.
start_phase:
    ldr x9, =STATE
    ldr x1, =WORDS_PER_PHASE
    str x1, [x9, #8]
    str x0, [x9, #16]
    restore_el3
    restore_el2
    restore_el1
    ldr x9, =STATE
    ldr x0, [x9, #16]
    cmp x0, #3
    b.eq loop
    lsl x1, x0, #2
    orr x1, x1, #1                  // SPx
    orr x1, x1, #(0xf << 6)         // DAIF masked
    cmp x0, #0
    csel x1, xzr, x1, eq            // EL0 uses SP_EL0
    orr x1, x1, #(0xf << 6)
    msr spsr_el3, x1
    ldr x1, =loop
    msr elr_el3, x1
    eret

loop:
    ldr x9, =STATE
    ldr x0, [x9, #8]
    cbz x0, phase_done
    sub x0, x0, #1
    str x0, [x9, #8]
    ldr x0, [x9, #24]
    add x0, x0, #1
    str x0, [x9, #24]
    ldr x1, [x9]                    // xorshift64
    eor x1, x1, x1, lsl #13
    eor x1, x1, x1, lsr #7
    eor x1, x1, x1, lsl #17
    str x1, [x9]
    // Hints (among them WFI and WFE, which would wait for ever) become NOPs, and so do the WFIT/WFET forms.
    and w2, w1, #0xfffff01f
    ldr w3, =0xd503201f
    cmp w2, w3
    b.eq 1f
    and w2, w1, #0xffffffc0
    ldr w3, =0xd5031000
    cmp w2, w3
    b.eq 1f
    // So do branches to themselves, which would spin for ever: B and BL, B.cond, CBZ/CBNZ and TBZ/TBNZ with an
    // offset of 0.
    and w2, w1, #0x7fffffff
    ldr w3, =0x14000000
    cmp w2, w3
    b.eq 1f
    ldr w3, =0xff07ffe0
    and w2, w1, w3
    ldr w3, =0x54000000
    cmp w2, w3
    b.eq 1f
    ldr w3, =0x7f07ffe0
    and w2, w1, w3
    ldr w3, =0x34000000
    cmp w2, w3
    b.eq 1f
    ldr w3, =0x7e07ffe0
    and w2, w1, w3
    ldr w3, =0x36000000
    cmp w2, w3
    b.ne 2f
1:  ldr w1, =0xd503201f
2:  ldr x2, =SLOT
    str w1, [x2]
    dsb sy
    isb
    ldr x0, =SCRATCH
    mov sp, x0
    .irp r, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 30
    mov x\r, x0
    .endr
    ldr x29, =SLOT
    br x29
after_word:
    // The phase is the level: CurrentEL cannot be read at EL0.
    ldr x9, =STATE
    ldr x0, [x9, #16]
    cmp x0, #3
    b.eq 3f
    cmp x0, #2
    b.eq 4f
    cmp x0, #1
    b.eq 5f
    b loop
3:  restore_el3
    b loop
4:  restore_el2
    b loop
5:  restore_el1
    b loop

phase_done:
    ldr x0, [x9, #16]
    cbz x0, 6f
    cmp x0, #3
    b.eq next_phase
    smc #DONE_IMMEDIATE
    b .
6:  svc #DONE_IMMEDIATE
    b .

// At EL3.
next_phase:
    ldr x9, =STATE
    ldr x0, [x9, #16]
    cbz x0, all_done
    sub x0, x0, #1
    b start_phase

all_done:
    ldr x9, =STATE
    mov x0, #4
    str x0, [x9, #16]
7:  wfi
    b 7b

// The handlers. A word that faulted is stepped over; anywhere else a level resumes after the word. The phase
// signals that end a lower level's turn go up to EL3.
.macro handler el
    mrs x0, esr_el\el
    lsr x1, x0, #26
    and x2, x0, #0xffff
    ldr x3, =DONE_IMMEDIATE
    cmp x2, x3
    b.ne 8f
    .if \el == 3
    cmp x1, #0x17                   // the SMC that ends a phase
    b.eq next_phase
    .endif
    .if \el == 1
    cmp x1, #0x15                   // the SVC of EL0's phase end: on to EL3
    b.ne 8f
    smc #DONE_IMMEDIATE
    .endif
8:  mrs x1, elr_el\el
    ldr x2, =SLOT
    cmp x1, x2
    b.ne 9f
    add x1, x1, #4
    b 10f
9:  ldr x1, =after_word
10: msr elr_el\el, x1
    restore_el\el
    eret
.endm

.macro vectors el
    .balign 2048
vectors_el\el:
    .rept 16
    .balign 128
    b handler_el\el
    .endr
handler_el\el:
    handler \el
.endm

    vectors 3
    vectors 2
    vectors 1
