// Stage 2 in Secure state, on the virt board with Secure EL2: the NS bit of stage 1 picks the IPA space, and with it
// the tables: VSTTBR_EL2's for the Secure one, VTTBR_EL2's for the Non-secure one. VSTCR_EL2.SA and SW, and for the
// Non-secure IPA space also VTCR_EL2.NSA and NSW, make the output Non-secure, where the Secure RAM is not.
//
// The program starts at EL3, which puts a word in the Secure RAM and drops to Secure EL2. EL2 builds the tables of
// both IPA spaces and, for each case of the controls, runs EL1, which reads through four pages: each IPA space's
// page in Non-secure RAM, which the tables of that space alone map, and its page of the Secure RAM. A read that no
// RAM answers is an external abort that EL1 notes as ABORTED. EL1 checks what it read and calls EL2 for the next
// case. The result is a PSCI call through SMC: SYSTEM_OFF when every check passed, which ends the emulator, and
// CPU_OFF otherwise, with the number of the failed step at FAILED_STEP.

#include "checks.inc"

    .equ FAILED_STEP, 0x40001000

    .equ SECURE_WORD, 0x0e000000                   // the first word of the Secure RAM
    .equ SECURE_VALUE, 0x5ec5ec5e
    .equ WORD_OF_SECURE_SPACE, 0x40400000          // where the Secure IPA space's tables map IPA 0x80000000
    .equ WORD_OF_NONSECURE_SPACE, 0x40600000       // and where the Non-secure one's do
    .equ ABORTED, 0xab0
    .equ CASES, 6                                  // in the table at `cases`

    // Tables, in Non-secure RAM, which either PA space reaches. Stage 2: a 32-bit IPA space from level 1.
    .equ TABLES, 0x40800000
    .equ S2S_L1, 0x40800000                        // the Secure IPA space's
    .equ S2S_L2_LOW, 0x40801000
    .equ S2S_L2_HIGH, 0x40802000
    .equ S2N_L1, 0x40803000                        // the Non-secure IPA space's
    .equ S2N_L2_LOW, 0x40804000
    .equ S2N_L2_HIGH, 0x40805000
    // Stage 1: a 39-bit range from level 1.
    .equ S1_L1, 0x40806000
    .equ S1_L2_LOW, 0x40807000
    .equ S1_L2_HIGH, 0x40808000

    .equ NS, 1 << 5
    .equ S2_BLOCK, AF | (3 << 8) | (3 << 6) | (0xf << 2) | BLOCK   // inner shareable, read/write, write-back

    .equ VSTCR_SW, 1 << 29
    .equ VSTCR_SA, 1 << 30
    .equ VTCR_NSW, 1 << 29
    .equ VTCR_NSA, 1 << 30

// Fails unless the word that EL1 reads at `va`, a page of the Secure RAM, is its value where x6 has neither SW nor SA
// (nor NSW nor NSA, which lie at the same bits) and ABORTED where it has one.
.macro secure_ram_read_is va
    ldr x3, =SECURE_VALUE
    mov x4, #ABORTED
    tst x6, #(VSTCR_SW | VSTCR_SA)
    csel x5, x3, x4, eq
    ldr x0, =\va
    ldr w1, [x0]
    cmp x1, x5
    b.ne fail
.endm

// Fails unless the word that EL1 reads at `va` is `value`.
.macro read_is va, value
    ldr x0, =\va
    ldr w1, [x0]
    ldr x2, =\value
    cmp x1, x2
    b.ne fail
.endm

    .text
    .global _start
_start:
    mov x27, #1
    ldr x0, =vectors_el3
    msr vbar_el3, x0
    ldr x0, =SECURE_WORD
    ldr x1, =SECURE_VALUE
    str w1, [x0]
    // SCR_EL3: Secure, Secure EL2 enabled, EL2 AArch64, HVC enabled, the RES1 bits.
    ldr x0, =(1 << 18) | (1 << 10) | (1 << 8) | (3 << 4)
    msr scr_el3, x0
    isb
    mov x0, #0x3c9
    msr spsr_el3, x0
    ldr x0, =at_el2
    msr elr_el3, x0
    eret

at_el2:
    mov x27, #2
    mrs x0, currentel
    cmp x0, #(2 << 2)
    b.ne fail
    ldr x0, =vectors_el2
    msr vbar_el2, x0
    zero_tables TABLES, 0x9000
    ldr x0, =WORD_OF_SECURE_SPACE
    ldr x1, =0x5
    str w1, [x0]
    ldr x0, =WORD_OF_NONSECURE_SPACE
    ldr x1, =0xa
    str w1, [x0]

    // Both IPA spaces map the Secure RAM's first 2 MB and 1 GB of RAM one to one, and IPA 0x80000000 each to its own
    // word.
    put S2S_L1, 0, S2S_L2_LOW | VALID_TABLE
    put S2S_L1, 1, 0x40000000 | S2_BLOCK
    put S2S_L1, 2, S2S_L2_HIGH | VALID_TABLE
    put S2S_L2_LOW, 0x70, 0x0e000000 | S2_BLOCK
    put S2S_L2_HIGH, 0, WORD_OF_SECURE_SPACE | S2_BLOCK
    put S2N_L1, 0, S2N_L2_LOW | VALID_TABLE
    put S2N_L1, 1, 0x40000000 | S2_BLOCK
    put S2N_L1, 2, S2N_L2_HIGH | VALID_TABLE
    put S2N_L2_LOW, 0x70, 0x0e000000 | S2_BLOCK
    put S2N_L2_HIGH, 0, WORD_OF_NONSECURE_SPACE | S2_BLOCK
    ldr x0, =S2S_L1
    msr vsttbr_el2, x0
    ldr x0, =S2N_L1
    msr vttbr_el2, x0
    // HCR_EL2: EL1 is AArch64, stage 2 on.
    ldr x0, =(1 << 31) | 1
    msr hcr_el2, x0
    msr mdcr_el2, xzr
    mov x19, #0                                    // the case

// Sets the controls of case x19 up, and runs EL1 at el1_case.
next_case:
    ldr x0, =cases
    add x0, x0, x19, lsl #4
    ldp x1, x2, [x0]
    // VSTCR_EL2 and VTCR_EL2: T0SZ 32, SL0 1, 4 KB; VTCR_EL2 also a 40-bit PA and inner write-back walks.
    mov x0, #((1 << 6) | 32)
    orr x0, x0, x1
    msr vstcr_el2, x0
    ldr x0, =(2 << 16) | (3 << 12) | (1 << 10) | (1 << 8) | (1 << 6) | 32
    orr x0, x0, x2
    msr vtcr_el2, x0
    isb
    tlbi alle1
    dsb sy
    isb
    mov x0, #0x3c5
    msr spsr_el2, x0
    ldr x0, =el1_case
    msr elr_el2, x0
    eret

el1_case:
    mov x27, #3
    cbnz x19, 1f
    // The first time: stage 1 maps 1 GB of RAM one to one, VA 0x80000000 to the Secure IPA 0x80000000 and VA
    // 0x80200000 to the Non-secure one, VA 0x0e000000 to the Secure IPA of the Secure RAM and VA 0x0e200000 to
    // the Non-secure one.
    ldr x0, =vectors_el1
    msr vbar_el1, x0
    put S1_L1, 0, S1_L2_LOW | VALID_TABLE
    put S1_L1, 1, 0x40000000 | AF | (3 << 8) | BLOCK
    put S1_L1, 2, S1_L2_HIGH | VALID_TABLE
    put S1_L2_LOW, 0x70, 0x0e000000 | AF | (3 << 8) | BLOCK
    put S1_L2_LOW, 0x71, 0x0e000000 | NS | AF | (3 << 8) | BLOCK
    put S1_L2_HIGH, 0, 0x80000000 | AF | (3 << 8) | BLOCK
    put S1_L2_HIGH, 1, 0x80000000 | NS | AF | (3 << 8) | BLOCK
    el1_translation
    ldr x0, =S1_L1
    msr ttbr0_el1, x0
    isb
    mrs x0, sctlr_el1
    orr x0, x0, #1
    msr sctlr_el1, x0
    isb
1:
    // The case's step: 10 and on.
    add x27, x19, #10
    ldr x0, =cases
    add x0, x0, x19, lsl #4
    ldp x20, x21, [x0]
    // Each IPA space reads its own word, through its own tables.
    read_is 0x80000000, 0x5
    read_is 0x80200000, 0xa
    // The Secure RAM answers only where the space's output is Secure: the Secure IPA space's unless SW or SA, the
    // Non-secure one's unless any of the four.
    mov x6, x20
    secure_ram_read_is 0x0e000000
    orr x6, x20, x21
    secure_ram_read_is 0x0e200000
    add x19, x19, #1
    cmp x19, #CASES
    b.eq passed
    hvc #1

passed:
    system_off
fail:
    ldr x0, =FAILED_STEP
    str x27, [x0]
    ldr x0, =PSCI_CPU_OFF
    smc #0
    b .

// The HVC of EL1 asks for the next case; anything else at EL2 or EL3 fails.
el2_sync:
    mrs x0, esr_el2
    lsr x0, x0, #26
    cmp x0, #0x16
    b.ne fail
    b next_case

// An external abort of a read: ABORTED in w1, and on after the load.
el1_sync:
    mrs x0, esr_el1
    lsr x0, x0, #26
    cmp x0, #0x25
    b.ne fail
    mov x1, #ABORTED
    mrs x0, elr_el1
    add x0, x0, #4
    msr elr_el1, x0
    eret

.macro vectors name, sync
    .balign 2048
\name:
    .rept 16
    .balign 128
    b \sync
    .endr
.endm

    vectors vectors_el3, fail
    vectors vectors_el2, el2_sync
    vectors vectors_el1, el1_sync

    .ltorg
    .data
    .balign 16
// The controls of each case: VSTCR_EL2's, VTCR_EL2's; the second word's NSW and NSA lie where VSTCR_EL2's SW and SA
// do, which the checks rely on.
cases:
    .quad 0, 0
    .quad VSTCR_SW, 0
    .quad VSTCR_SA, 0
    .quad 0, VTCR_NSW
    .quad 0, VTCR_NSA
    .quad VSTCR_SW, VTCR_NSW
