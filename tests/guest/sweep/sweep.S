// The frame of the instruction sweep: set-up of EL3, EL2 and EL1, an identity map for EL1 and EL0, and the
// vectors that record the first exception that a form takes. The forms follow this text, each between a call of
// form_start and one of form_end.
//
// Memory: the code in the first 16 MiB of RAM, read-only and executable at EL1 and EL0; after it, data that both
// may read and write and neither may execute: the translation tables, the scratch page and the results, one
// doubleword a form, and after them the end mark.

    .equ RAM, 0x40000000
    .equ CODE_SIZE, 0x1000000
    .equ TABLES, RAM + CODE_SIZE
    .equ SCRATCH, RAM + CODE_SIZE + 0x200000
    .equ STACK_EL1, RAM + CODE_SIZE + 0x300000
    .equ STACK_EL2, RAM + CODE_SIZE + 0x380000
    .equ STATE, RAM + CODE_SIZE + 0x3ff000         // the next result, the record of the current form and its FAR
    .equ RESULTS, RAM + CODE_SIZE + 0x400000
    // FAR as the first exception of each form left it, one doubleword a form.
    .equ FAULT_ADDRESSES, RESULTS + 0x200000
    // The ID registers that advertise the features, as the test reads them.
    .equ ID_REGISTERS, STATE + 0x800
    .equ END_MARK, 0x5a5a5a5a
    .equ NO_EXCEPTION, -1
    // NS, the RES1 bits, HCE, RW, APK, API, EEL2, EnSCXT, ATA, HXEn, EnTP2
    .equ SCR_LOW, (1 << 0) | (3 << 4) | (1 << 8) | (1 << 10) | (1 << 16) | (1 << 17) | (1 << 18) | (1 << 25) | (1 << 26)
    .equ SCR_VALUE, SCR_LOW | (1 << 38) | (1 << 41)
    // RW, APK, API, EnSCXT, ATA
    .equ HCR_VALUE, (1 << 31) | (1 << 40) | (1 << 41) | (1 << 53) | (1 << 56)
    // M, C, UMA, EnRCTX, EOS, I, EnDB, DZE, UCT, nTWI, nTWE, EIS, SPAN, UCI, EnDA, EnIB, EnIA, ATA0, ATA, EnTP2
    .equ SCTLR_LOW, (1 << 0) | (1 << 2) | (1 << 9) | (1 << 10) | (1 << 11) | (1 << 12) | (1 << 13) | (1 << 14)
    .equ SCTLR_MIDDLE, (1 << 15) | (1 << 16) | (1 << 18) | (1 << 22) | (1 << 23) | (1 << 26) | (1 << 27) | (1 << 30)
    .equ SCTLR_VALUE, SCTLR_LOW | SCTLR_MIDDLE | (1 << 31) | (1 << 42) | (1 << 43) | (1 << 60)
    // 39-bit addresses from a level-1 table, 4 KiB granule, cached walks, no TTBR1 walks, 40-bit output, top byte
    // ignored
    .equ TCR_VALUE, 25 | (1 << 8) | (1 << 10) | (3 << 12) | (1 << 23) | (2 << 32) | (1 << 37) | (1 << 38)
    // attribute 0 tagged normal memory, 1 device memory
    .equ MAIR_VALUE, 0xf0
    .equ BLOCK, 1 | (3 << 8) | (1 << 10)           // valid block, inner shareable, accessed, attribute 0
    .equ CODE_BLOCK, BLOCK | (3 << 6)              // read-only at EL1 and EL0
    .equ DATA_BLOCK, BLOCK | (1 << 6) | (3 << 53)  // read-write at EL1 and EL0, never executable
    .equ GP, 1 << 50                               // guarded, where the model has BTI
    // The last block of code is guarded: the landing pads below.
    .equ GUARDED, RAM + CODE_SIZE - 0x200000

    .text
    .global _start
_start:
    ldr x0, =STATE
    ldr x1, =RESULTS
    mov x2, #NO_EXCEPTION
    stp x1, x2, [x0]
    ldr x0, =ID_REGISTERS
    mrs x1, id_aa64pfr0_el1
    mrs x2, id_aa64pfr1_el1
    stp x1, x2, [x0]
    mrs x1, id_aa64isar0_el1
    mrs x2, id_aa64isar1_el1
    stp x1, x2, [x0, #16]
    mrs x1, s3_0_c0_c6_2                           // ID_AA64ISAR2_EL1
    mrs x2, id_aa64mmfr1_el1
    stp x1, x2, [x0, #32]
    mrs x1, id_aa64mmfr2_el1
    mrs x2, s3_0_c0_c4_4                           // ID_AA64ZFR0_EL1
    stp x1, x2, [x0, #48]
    mrs x1, s3_0_c0_c4_5                           // ID_AA64SMFR0_EL1
    mrs x2, id_aa64dfr0_el1
    stp x1, x2, [x0, #64]
    adr x0, vectors_el3
    msr vbar_el3, x0
    adr x0, vectors_el2
    msr vbar_el2, x0
    adr x0, vectors_el1
    msr vbar_el1, x0
    isb
    ldr x0, =SCR_VALUE
    msr scr_el3, x0
    mov x0, #(1 << 8) | (1 << 12)                 // CPTR_EL3: EZ, ESM
    msr cptr_el3, x0
    mov x0, #0x22ff                                // CPTR_EL2: only its RES1 bits
    msr cptr_el2, x0
    ldr x0, =HCR_VALUE
    msr hcr_el2, x0
    mov x0, #3                                     // CNTHCTL_EL2: EL1PCTEN, EL1PCEN
    msr cnthctl_el2, x0
    msr hstr_el2, xzr
    isb
    // Registers of optional features: a model without them takes an exception here, which the vectors skip.
    mov x0, #1                                     // vectors of 256 bits
    msr s3_6_c1_c2_0, x0                           // ZCR_EL3
    msr s3_4_c1_c2_0, x0                           // ZCR_EL2
    msr s3_0_c1_c2_0, x0                           // ZCR_EL1
    ldr x0, =0x80000001                            // FA64, a streaming length of 256 bits
    msr s3_6_c1_c2_6, x0                           // SMCR_EL3
    msr s3_4_c1_c2_6, x0                           // SMCR_EL2
    msr s3_0_c1_c2_6, x0                           // SMCR_EL1
    mov x0, #(1 << 16)                             // GCR_EL1: RRND, random tags from every value
    msr s3_0_c1_c0_6, x0
    // The identity map: one level-1 entry to one level-2 table of 2 MiB blocks.
    ldr x0, =TABLES
    add x1, x0, #0x1000
    orr x2, x1, #3
    str x2, [x0, #8]
    mov x3, #0
1:  ldr x2, =CODE_BLOCK + RAM
    cmp x3, #(GUARDED - RAM) >> 21
    b.ne 4f
    orr x2, x2, #GP
4:  cmp x3, #CODE_SIZE >> 21
    b.lo 2f
    ldr x2, =DATA_BLOCK + RAM
2:  orr x2, x2, x3, lsl #21
    str x2, [x1, x3, lsl #3]
    add x3, x3, #1
    cmp x3, #64
    b.ne 1b
    dsb sy
    msr ttbr0_el1, x0
    ldr x0, =TCR_VALUE
    msr tcr_el1, x0
    ldr x0, =MAIR_VALUE
    msr mair_el1, x0
    mov x0, #(3 << 20) | (3 << 16)                 // CPACR_EL1: FPEN, ZEN
    orr x0, x0, #(3 << 24)                         // SMEN
    msr cpacr_el1, x0
    ldr x0, =SCTLR_VALUE
    msr sctlr_el1, x0
    mov x0, #0x303                                 // CNTKCTL_EL1: EL0PCTEN, EL0VCTEN, EL0VTEN, EL0PTEN
    msr cntkctl_el1, x0
    mov x0, #1                                     // PMUSERENR_EL0: EN
    msr pmuserenr_el0, x0
    isb
    b forms

// Leaves EL3 for EL2 with SP_EL2, and returns there. EL2 runs with its MMU off.
enter_el2:
    ldr x0, =STACK_EL2
    msr sp_el2, x0
    mov x0, #0x3c9                                 // EL2h, interrupts masked
    msr spsr_el3, x0
    msr elr_el3, x30
    isb
    eret

// Leaves EL3 or EL2 for EL1 with SP_EL1, and returns there.
enter_el1:
    ldr x0, =STACK_EL1
    msr sp_el1, x0
    mov x0, #0x3c5                                 // EL1h, interrupts masked
    mrs x1, currentel
    cmp x1, #(2 << 2)
    b.eq 1f
    msr spsr_el3, x0
    msr elr_el3, x30
    isb
    eret
1:  msr spsr_el2, x0
    msr elr_el2, x30
    isb
    eret

// Leaves EL2 for EL0 in the host regime, which the caller has set up, and returns there.
enter_el0_host:
    mov x0, #0x3c0                                 // EL0t, interrupts masked
    msr spsr_el2, x0
    msr elr_el2, x30
    eret

// Leaves EL1 for EL0, and returns there.
enter_el0:
    mov x0, #0x3c0                                 // EL0t, interrupts masked
    msr spsr_el1, x0
    msr elr_el1, x30
    eret

// Before a form: x0 to x29 and sp to the scratch page, FPCR to its reset value, no exception recorded.
form_start:
    ldr x16, =STATE
    mov x17, #NO_EXCEPTION
    str x17, [x16, #8]
    ldr x0, =SCRATCH
    mov sp, x0
    .irp n, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29
    mov x\n, x0
    .endr
    msr fpcr, xzr
    ret

// After a form: its record to the next result, and the fault address that its exception left to the same place
// of the fault addresses. Nothing of the form's registers is needed.
form_end:
    ldr x16, =STATE
    ldr x17, [x16]
    ldr x18, [x16, #16]
    add x19, x17, #(FAULT_ADDRESSES - RESULTS)
    str x18, [x19]
    ldr x18, [x16, #8]
    str x18, [x17], #8
    str x17, [x16]
    ret

// The end: the mark after the results, which the test waits for.
finish:
    ldr x16, =STATE
    ldr x17, [x16]
    ldr x18, =END_MARK
    str x18, [x17]
    dsb sy
1:  wfi
    b 1b

// Records the first exception of a form as ESR | level << 32, with its FAR, and resumes after the instruction; the
// SVC that ends the EL0 pass goes to the end, at EL1 or, in the host regime, at EL2. The form's registers from x16
// on are free.
    .macro handler el
handler_el\el:
    .if \el == 1
    // A form that set PAN takes its exception with PAN still set, which would keep the handler from its state:
    // where the model has PAN, the handler clears it, and the return gives the form its own again.
    mrs x16, id_aa64mmfr1_el1
    ubfx x16, x16, #20, #4
    cbz x16, 3f
    msr pan, #0
3:
    .endif
    mrs x16, esr_el\el
    .if \el < 3
    ubfx x17, x16, #26, #6
    cmp x17, #0x15
    b.ne 1f
    and x17, x16, #0xffff
    cmp x17, #0x5a
    b.eq finish
1:
    .endif
    ldr x17, =STATE
    ldr x18, [x17, #8]
    cmn x18, #1
    b.ne 2f
    mov w18, w16
    orr x18, x18, #(\el << 32)
    str x18, [x17, #8]
    mrs x18, far_el\el
    str x18, [x17, #16]
2:  mrs x16, elr_el\el
    bic x16, x16, #3                               // a PC alignment fault's goes on at the next word
    add x16, x16, #4
    msr elr_el\el, x16
    // The instruction after one that a branch target check refused goes on with no BTYPE.
    mrs x16, spsr_el\el
    bic x16, x16, #(3 << 10)
    msr spsr_el\el, x16
    eret
    .endm

    .macro vectors el
    .balign 2048
vectors_el\el:
    .rept 16
    .balign 128
    b handler_el\el
    .endr
    handler \el
    .endm

    vectors 3
    vectors 2
    vectors 1
    .ltorg

// Code in the guarded block, which forms reach by register branches: each begins with the landing pad it is
// named after, or with none, and returns to x30.
    .section .guarded, "ax"
guarded_nop:
    nop
    ret
guarded_bti_c:
    bti c
    ret
guarded_bti_j:
    bti j
    ret
guarded_bti_jc:
    bti jc
    ret
guarded_paciasp:
    paciasp
    xpaclri                                        // not AUTIASP: the handler may have skipped the PACIASP
    ret
guarded_brk:
    brk #0x77
    ret
// A BR from the guarded block, to x5 with BTYPE 3, and to x16 with BTYPE 1.
guarded_br:
    bti c
    br x5
guarded_br16:
    bti c
    br x16
    .text

forms:
