// The frame of the sweep of AArch32 User mode under an AArch64 EL1, as a 64-bit kernel runs 32-bit programs: EL3
// gives EL2 and EL1 to AArch64, EL1 opens the timers and the PMU to EL0 and returns to the A32 or T32 forms at
// 0x40100000 in User mode, with the MMU off. Each form lies between an SVC #1, after which EL1 has set r0 to r12 to
// the scratch page, and an SVC #2, which stores its record; the SVC #3 after the last stores the end mark. EL1
// records the first other exception of a form, as one doubleword: the level, 1, above the syndrome; and returns
// after the instruction that took it, two or four bytes on as its IL says. Built with T32, the forms are T32's.

    .equ STATE, 0x413ff000                         // the next result, the record of the current form
    .equ ID_REGISTERS, STATE + 0x800
    .equ RESULTS, 0x41400000
    .equ SCRATCH, 0x41200000
    .equ END_MARK, 0x5a5a5a5a
    .equ FORMS, 0x40100000

    .text
    .global _start
_start:
    ldr x0, =STATE
    ldr x1, =RESULTS
    mov x2, #-1
    stp x1, x2, [x0]
    // The AArch32 ID registers, as the A32 frame reads them.
    ldr x0, =ID_REGISTERS
    mrs x1, id_pfr0_el1
    str w1, [x0]
    mrs x1, id_dfr0_el1
    str w1, [x0, #4]
    mrs x1, id_mmfr3_el1
    str w1, [x0, #8]
    mrs x1, id_mmfr4_el1
    str w1, [x0, #12]
    mrs x1, id_isar2_el1
    str w1, [x0, #16]
    mrs x1, id_isar5_el1
    str w1, [x0, #20]
    mrs x1, id_isar6_el1
    str w1, [x0, #24]
    mrs x1, mvfr1_el1
    str w1, [x0, #28]
    mov x0, #0x431                                 // SCR_EL3: the RES1 bits, NS and RW
    msr scr_el3, x0
    msr cptr_el3, xzr
    mov x0, #1 << 31                               // HCR_EL2.RW
    msr hcr_el2, x0
    ldr x0, =0x33ff                                // CPTR_EL2: its RES1 bits
    msr cptr_el2, x0
    mov x0, #3                                     // CNTHCTL_EL2: EL1PCTEN, EL1PCEN
    msr cnthctl_el2, x0
    msr hstr_el2, xzr
    adr x0, vectors_el1
    msr vbar_el1, x0
    mov x0, #3 << 20                               // CPACR_EL1.FPEN
    msr cpacr_el1, x0
    ldr x0, =0x30d00800 | (1 << 5)                 // SCTLR_EL1: its RES1 bits and CP15BEN, the MMU off
    msr sctlr_el1, x0
    mov x0, #0x303                                 // CNTKCTL_EL1: EL0PCTEN, EL0VCTEN, EL0VTEN, EL0PTEN
    msr cntkctl_el1, x0
    mov x0, #0x3c5                                 // EL1h, interrupts masked
    msr spsr_el3, x0
    adr x0, at_el1
    msr elr_el3, x0
    isb
    eret

at_el1:
    mov x0, #0xf                                   // PMUSERENR_EL0: EN, SW, CR, ER
    msr pmuserenr_el0, x0
    .ifdef T32
    mov x0, #0x30                                  // User mode in T32
    .else
    mov x0, #0x10                                  // User mode in A32
    .endif
    msr spsr_el1, x0
    ldr x0, =FORMS
    msr elr_el1, x0
    isb
    eret

// The exceptions from User mode. x16, x17, x21 and x22 are the banked registers of IRQ, abort and Undefined mode,
// which User mode does not see.
from_user:
    mrs x16, esr_el1
    ldr x21, =STATE
    and x17, x16, #~(1 << 25)                      // IL apart: a T32 SVC is 16 bits
    ldr x22, =0x44000000                           // SVC from AArch32, its immediate below
    sub x17, x17, x22
    cbz x17, 4f
    cmp x17, #3
    b.hi 4f
    cmp x17, #1
    b.ne 2f
    mov x22, #-1
    str x22, [x21, #8]
    msr fpsr, xzr
    msr fpcr, xzr
    ldr x0, =SCRATCH
    .irp n, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12
    mov x\n, x0
    .endr
    eret
2:  ldp x22, x16, [x21]
    cmp x17, #3
    b.eq 3f
    str x16, [x22], #8
    str x22, [x21]
    eret
3:  ldr x16, =END_MARK
    str x16, [x22]
1:  wfi
    b 1b
4:  ldr x17, [x21, #8]
    cmn x17, #1
    b.ne 5f
    orr x17, x16, #1 << 32
    str x17, [x21, #8]
5:  mrs x17, elr_el1
    add x17, x17, #2
    tbz x16, #25, 6f                               // IL: a 16-bit T32 instruction
    add x17, x17, #2
6:  msr elr_el1, x17
    eret

    .balign 2048
vectors_el1:
    .rept 16
    .balign 128
    b from_user
    .endr
    .ltorg
