// The syndromes of the exceptions that AArch32 EL0 takes to an AArch64 EL1 with the MMU off: breakpoint
// instructions, supervisor calls and undefined instructions of both lengths, hardware breakpoints, watchpoints,
// software steps and alignment faults, with the return address and, for the watchpoint and the fault, the address;
// and the traps of the counter, timer and PMU moves.
//
// The program starts at EL3 and goes to EL1, which runs each piece of AArch32 code in User mode, and then to EL2,
// which does the same for what it takes from User mode: under TGE alone with EL1 in AArch32, an alignment fault in
// EL2's format, an undefined instruction and a supervisor call at the vectors of AArch32 lower levels; and in the
// host regime, the traps. The handlers note the SPSR,
// syndrome, return address and fault address and go on at x28 without returning. A semihosting exit
// ends the run, with status 0 when every check passed and otherwise the number of the failed step.

#include "checks.inc"
    .equ USER_A32, 0x1d0                           // User mode, A32, interrupts masked
    .equ USER_T32, 0x1f0                           // the same in T32
    .equ SS, 1 << 21
    .equ MDSCR_SS, 1 << 0
    .equ MDSCR_MDE, 1 << 15
    .equ HCR_RW, 1 << 31
    .equ HCR_TGE, 1 << 27
    .equ HCR_E2H, 1 << 34

// Runs the AArch32 code at `code` in User mode with the SPSR `spsr`, and goes on at `next` once it took its
// exception, which must have the syndrome `esr` and return to `elr`.
.macro run_aarch32 step, spsr, code, next, esr, elr
    mov x27, #\step
    ldr x0, =\spsr
    msr spsr_el1, x0
    ldr x0, =\code
    msr elr_el1, x0
    ldr x28, =\next
    eret
\next:
    check x21, \esr
    check x22, \elr
.endm

// The same from EL2 to User mode, in A32 unless `spsr` says otherwise.
.macro run_aarch32_el2 step, code, next, esr, elr, spsr=USER_A32
    mov x27, #\step
    mov x0, #\spsr
    msr spsr_el2, x0
    ldr x0, =\code
    msr elr_el2, x0
    ldr x28, =\next
    eret
\next:
    check x21, \esr
    check x22, \elr
.endm

    .text
    .global _start
_start:
    mov x27, #1
    mrs x0, id_aa64pfr0_el1
    and x0, x0, #0xf                               // EL0: AArch32 as well
    cmp x0, #2
    b.ne fail
    vector_bases
    drop_to_el1 at_el1

at_el1:
    msr oslar_el1, xzr
    isb
    // A breakpoint instruction gives its immediate, and a 16-bit one IL 0; the return address is its own.
    run_aarch32 2, USER_A32, a32_bkpt, after_a32_bkpt, 0xe2001234, a32_bkpt
    run_aarch32 3, USER_T32, t32_bkpt, after_t32_bkpt, 0xe0000056, t32_bkpt
    // A 16-bit SVC has IL 0 too, and returns after itself.
    run_aarch32 4, USER_T32, t32_svc, after_t32_svc, 0x44000078, t32_svc + 2
    // An undefined instruction's syndrome has IL 1 whatever its length.
    run_aarch32 5, USER_A32, a32_udf, after_a32_udf, 0x02000000, a32_udf
    run_aarch32 6, USER_T32, t32_udf, after_t32_udf, 0x02000000, t32_udf
    run_aarch32 7, USER_T32, t32_udf_wide, after_t32_udf_wide, 0x02000000, t32_udf_wide

    // Hardware breakpoints on an A32 word and on a T32 halfword, for EL0 only, before the instruction runs.
    mov x0, #MDSCR_MDE
    msr mdscr_el1, x0
    ldr x0, =a32_breakpointed
    msr dbgbvr0_el1, x0
    mov x0, #(1 | 2 << 1 | 0xf << 5)               // enabled, EL0, the four bytes
    msr dbgbcr0_el1, x0
    isb
    run_aarch32 8, USER_A32, a32_breakpointed, after_a32_breakpoint, 0xc2000022, a32_breakpointed
    ldr x0, =t32_breakpointed
    msr dbgbvr0_el1, x0
    mov x0, #(1 | 2 << 1 | 3 << 5)                 // enabled, EL0, the first halfword
    msr dbgbcr0_el1, x0
    isb
    run_aarch32 9, USER_T32, t32_breakpointed, after_t32_breakpoint, 0xc2000022, t32_breakpointed
    msr dbgbcr0_el1, xzr

    // A watchpoint on a word of data, for loads and stores at EL0: the syndrome says which, and FAR holds the
    // address; the return address is the access's own, whose length does not change IL.
    ldr x0, =watched
    msr dbgwvr0_el1, x0
    mov x0, #(1 | 2 << 1 | 3 << 3 | 0xf << 5)      // enabled, EL0, loads and stores, the first four bytes
    msr dbgwcr0_el1, x0
    isb
    ldr x1, =watched
    run_aarch32 10, USER_A32, a32_watched_load, after_a32_load, 0xd2000022, a32_watched_load
    ldr x0, =watched
    cmp x23, x0
    b.ne fail
    ldr x1, =watched
    run_aarch32 11, USER_A32, a32_watched_store, after_a32_store, 0xd2000062, a32_watched_store
    ldr x0, =watched
    cmp x23, x0
    b.ne fail
    ldr x1, =watched
    run_aarch32 12, USER_T32, t32_watched_load, after_t32_load, 0xd2000022, t32_watched_load
    msr dbgwcr0_el1, xzr
    msr mdscr_el1, xzr
    isb

    // A software step of a 16-bit T32 instruction is taken after it, at the next halfword.
    mov x0, #MDSCR_SS
    msr mdscr_el1, x0
    isb
    run_aarch32 13, USER_T32 | SS, t32_stepped, after_t32_step, 0xcb000022, t32_stepped + 2
    msr mdscr_el1, xzr
    isb

    // An exclusive load from an odd address is an alignment fault, with the address.
    ldr x1, =watched + 1
    run_aarch32 14, USER_A32, a32_unaligned, after_unaligned, 0x92000021, a32_unaligned
    ldr x0, =watched + 1
    cmp x23, x0
    b.ne fail

    // CNTKCTL_EL1 and PMUSERENR_EL0 shut, the counter, timer and PMU moves trap to EL1 with their own syndromes.
    msr cntkctl_el1, xzr
    msr pmuserenr_el0, xzr
    isb
    run_aarch32 22, USER_A32, a32_physical_count, after_el1_physical_count, 0x13e0083d, a32_physical_count
    run_aarch32 23, USER_A32, a32_virtual_count, after_el1_virtual_count, 0x13e1083d, a32_virtual_count
    run_aarch32 24, USER_A32, a32_physical_timer, after_el1_physical_timer, 0x0fe23825, a32_physical_timer
    run_aarch32 25, USER_A32, a32_cycles, after_el1_cycles, 0x13e00833, a32_cycles
    // Opened, they run, and the SVC after them is what goes to EL1.
    mov x0, #3                                     // EL0PCTEN, EL0VCTEN
    msr cntkctl_el1, x0
    isb
    run_aarch32 26, USER_A32, a32_physical_count, after_el1_open_count, 0x46000033, a32_physical_count + 16

    // SCTLR_EL1.ITD leaves IT only the one 16-bit instruction after it that neither names the PC nor changes the
    // flow: an IT of more, or of anything else, is undefined at the IT itself. One of a MOV runs, and so does an IT
    // of two once the bit is clear again.
    mrs x0, sctlr_el1
    orr x0, x0, #(1 << 7)
    msr sctlr_el1, x0
    isb
    run_aarch32 27, USER_T32, t32_it_two, after_itd_two, 0x02000000, t32_it_two
    run_aarch32 28, USER_T32, t32_it_wide, after_itd_wide, 0x02000000, t32_it_wide
    run_aarch32 29, USER_T32, t32_it_pc, after_itd_pc, 0x02000000, t32_it_pc
    run_aarch32 30, USER_T32, t32_it_literal, after_itd_literal, 0x02000000, t32_it_literal
    run_aarch32 31, USER_T32, t32_it_svc, after_itd_svc, 0x02000000, t32_it_svc
    run_aarch32 32, USER_T32, t32_it_one, after_itd_one, 0x4400007a, t32_it_one + 6
    mrs x0, sctlr_el1
    bic x0, x0, #(1 << 7)
    msr sctlr_el1, x0
    isb
    run_aarch32 33, USER_T32, t32_it_two, after_it_two, 0x44000079, t32_it_two + 8

    mov x27, #15
    ldr x28, =at_el2
    hvc #0x21
at_el2:
    mrs x0, currentel
    cmp x0, #(2 << 2)
    b.ne fail

    // TGE alone, with EL1 in AArch32: what User mode would take to EL1 goes to EL2, which reports an abort in its
    // own format, the long one, whatever EL1's TTBCR says.
    ldr x0, =HCR_TGE
    msr hcr_el2, x0
    msr sctlr_el1, xzr
    msr tcr_el1, xzr
    isb
    ldr x1, =watched + 1
    run_aarch32_el2 34, a32_unaligned, after_unaligned_under_tge, 0x92000021, a32_unaligned
    ldr x0, =watched + 1
    cmp x23, x0
    b.ne fail
    and x0, x20, #0x1f                             // taken from User mode
    cmp x0, #0x10
    b.ne fail
    run_aarch32_el2 35, a32_udf, after_udf_under_tge_alone, 0x02000000, a32_udf
    run_aarch32_el2 36, t32_svc, after_svc_under_tge_alone, 0x44000078, t32_svc + 2, USER_T32
    // Taken from below, where EL1 is AArch32: the vectors of AArch32 lower levels.
    cmp x24, #0x600
    b.ne fail

    // In the host regime the traps of EL0 go to EL2: CNTHCTL_EL2's own EL0 controls over the counters and the
    // physical timer, PMUSERENR_EL0's over the PMU, and the undefined instruction too. A model without VHE has no
    // host regime.
    mov x27, #37
    mrs x0, id_aa64mmfr1_el1
    ubfx x0, x0, #8, #4
    cbz x0, passed
    ldr x0, =HCR_RW | HCR_E2H | HCR_TGE
    msr hcr_el2, x0
    msr cnthctl_el2, xzr
    msr pmuserenr_el0, xzr
    isb
    run_aarch32_el2 16, a32_physical_count, after_physical_count, 0x13e0083d, a32_physical_count
    run_aarch32_el2 17, a32_virtual_count, after_virtual_count, 0x13e1083d, a32_virtual_count
    run_aarch32_el2 18, a32_physical_timer, after_physical_timer, 0x0fe23825, a32_physical_timer
    run_aarch32_el2 19, a32_cycles, after_cycles, 0x13e00833, a32_cycles
    run_aarch32_el2 20, a32_udf, after_udf_under_tge, 0x02000000, a32_udf
    // Opened, the counters run, and the SVC after them is what goes to EL2.
    mov x0, #3                                     // EL0PCTEN, EL0VCTEN
    msr cnthctl_el2, x0
    isb
    run_aarch32_el2 21, a32_physical_count, after_open_count, 0x46000033, a32_physical_count + 16

passed:
    mov x27, #0
    exit_on_fail

el1_handler:
    mrs x20, spsr_el1
    mrs x21, esr_el1
    mrs x22, elr_el1
    mrs x23, far_el1
    br x28

el2_handler:
    mrs x24, vbar_el2                              // the offset of the vector taken
    sub x24, x30, x24
    sub x24, x24, #4
    mrs x20, spsr_el2
    mrs x21, esr_el2
    mrs x22, elr_el2
    mrs x23, far_el2
    br x28

el3_handler:
    mov x27, #99
    b fail

    branch_vectors vectors_el3, el3_handler
    branch_vectors vectors_el2, el2_handler, bl             // x30 tells the vector
    branch_vectors vectors_el1, el1_handler

// The AArch32 code, each piece at a word of its own.
    .balign 4
a32_bkpt:
    .inst 0xe1212374                               // bkpt #0x1234
    .balign 4
t32_bkpt:
    .hword 0xbe56                                  // bkpt #0x56
    .balign 4
t32_svc:
    .hword 0xdf78                                  // svc #0x78
    .balign 4
a32_udf:
    .inst 0xe7f000f0                               // udf #0
    .balign 4
t32_udf:
    .hword 0xde01                                  // udf #1
    .balign 4
t32_udf_wide:
    .hword 0xf7f0, 0xa000                          // udf.w #0
    .balign 4
a32_breakpointed:
    .inst 0xe1a00000                               // mov r0, r0
    .balign 4
t32_breakpointed:
    .hword 0xbf00                                  // nop
    .balign 4
a32_watched_load:
    .inst 0xe5912000                               // ldr r2, [r1]
    .balign 4
a32_watched_store:
    .inst 0xe5812000                               // str r2, [r1]
    .balign 4
t32_watched_load:
    .hword 0x680a                                  // ldr r2, [r1]
    .balign 4
t32_stepped:
    .hword 0xbf00, 0xbf00                          // nop; nop
    .balign 4
a32_unaligned:
    .inst 0xe1912f9f                               // ldrex r2, [r1]
    .balign 4
t32_it_two:
    .hword 0xbf04, 0x4600, 0x4600, 0xdf79          // itt eq; moveq r0, r0; moveq r0, r0; svc #0x79
    .balign 4
t32_it_wide:
    .hword 0xbf08, 0xf100, 0x0001                  // it eq; addeq.w r0, r0, #1
    .balign 4
t32_it_pc:
    .hword 0xbf08, 0x4478                          // it eq; addeq r0, pc
    .balign 4
t32_it_literal:
    .hword 0xbf08, 0x4800                          // it eq; ldreq r0, [pc, #0]
    .balign 4
t32_it_svc:
    .hword 0xbf08, 0xdf7b                          // it eq; svceq #0x7b
    .balign 4
t32_it_one:
    .hword 0xbf08, 0x4608, 0xdf7a                  // it eq; moveq r0, r1; svc #0x7a
    .balign 4
a32_physical_count:
    .inst 0xec521f0e                               // mrrc p15, 0, r1, r2, c14
    .inst 0xec521f1e                               // mrrc p15, 1, r1, r2, c14
    .inst 0xe1a00000                               // mov r0, r0
    .inst 0xef000033                               // svc #0x33
    .balign 4
a32_virtual_count:
    .inst 0xec521f1e                               // mrrc p15, 1, r1, r2, c14
    .balign 4
a32_physical_timer:
    .inst 0xee1e1f32                               // mrc p15, 0, r1, c14, c2, 1
    .balign 4
a32_cycles:
    .inst 0xec521f09                               // mrrc p15, 0, r1, r2, c9

    .ltorg

    .data
    .balign 16
watched:
    .quad 0, 0
exit_block:
    .quad 0, 0
