// Random instruction words in AArch32, one at a time: A32 and T32 in a privileged mode, then in User mode. Before
// each word every register points at a scratch area, so that what the word stores lands there; an exception,
// or the branch that follows the word, comes back to the handler, which sets the system registers, the banked
// stack pointers and the mode again. Memory around the word and the scratch area are filled with a word that is
// undefined in both instruction sets, so that a branch the word takes ends in an exception too. The state block counts the words
// and the phases; the test reads it through the monitor. Whatever the words do, the emulator must go on.

    .syntax unified
    .arch armv7-a
    .arch_extension sec
    .arch_extension virt
    .fpu neon-vfpv4

    // The program is linked at CODE. The word is more than 32 MiB away from it, out of reach of a branch; a
    // value made from the scratch pointer and a shift of it is 0, a power of two, or no lower than half of it;
    // and neither the program, its state nor the word is at an address that an immediate operand gives, alone
    // or with the scratch pointer (a word that moves the PC to its own address loops on real hardware too). Nor
    // can the words build the word's address in memory, for a load into the PC to find, from the bytes of what
    // they store: the low two bytes of its address are in no register, stored PC or fill.
    .equ CODE, 0x1c0100
    .equ STATE, CODE + 0x1000   // +0 seed, +4 words left in this phase, +8 phase, +12 words run
    .equ SLOT, 0x3f010fc        // the word, then a branch to a way back to after_word
    // Where the ways back are: out of reach of a store relative to the PC of the word, which could redirect them.
    .equ BACK, SLOT + 0x3000
    .equ SCRATCH, 0x800000
    .equ FILL_END, 0x4000000    // the end of memory
    // UDF in A32; in T32 a UDF, and after it a branch to the UDF of the next word.
    .equ FILL, 0xe7ffdef0
    .equ T32_UDFS, 0xdef0def0
    .ifndef WORDS_PER_PHASE
    .equ WORDS_PER_PHASE, 20000
    .endif
    .equ SCTLR_SAFE, 0x00c50078 // MMU, caches and high vectors off, exceptions taken in A32, little-endian
    .equ A32_NOP, 0xe320f000
    .equ T32_NOPS, 0xbf00bf00
    .equ A32_BACK, 0xe51ff004   // ldr pc, [pc, #-4], before the address
    .equ T32_BACK, 0xf000f8df   // ldr.w pc, [pc, #0], before the address
    .equ MODE_SVC, 0x13

    .text
    .arm
    .global _start
_start:
    cps #MODE_SVC
    bl restore
    // The fill, eight words at a time.
    ldr r0, =FILL
    .irp r, 1, 2, 3, 4, 5, 6, 7
    mov r\r, r0
    .endr
    mov r8, #0
    ldr r9, =CODE
1:  stmia r8!, {r0-r7}
    cmp r8, r9
    blo 1b
    ldr r8, =program_end
    ldr r9, =STATE
1:  stmia r8!, {r0-r7}
    cmp r8, r9
    blo 1b
    ldr r8, =STATE + 0x20
    ldr r9, =FILL_END
1:  stmia r8!, {r0-r7}
    cmp r8, r9
    blo 1b
    ldr r9, =STATE
    .ifndef SEED
    .equ SEED, 0x9e3779b9
    .endif
    ldr r0, =SEED
    str r0, [r9]
    ldr r0, =WORDS_PER_PHASE
    str r0, [r9, #4]
    mov r0, #0
    str r0, [r9, #8]
    str r0, [r9, #12]
    b resume

// Phases 0 and 1 run in Supervisor mode, 2 and 3 in User mode; the odd ones run T32 words. Interrupts stay masked.
phase_psr:
    .word 0x1d3, 0x1d3, 0x1d0, 0x1d0

// In the phase's mode, in A32.
loop:
    // The scratch area within reach of an immediate offset is filled again, so that what a word loads into the
    // PC is never an address that it stored there, which could be the word's own.
    ldr r0, =FILL
    .irp r, 1, 2, 3, 4, 5, 6, 7
    mov r\r, r0
    .endr
    ldr r8, =SCRATCH - 0x1000
    ldr r9, =SCRATCH + 0x1000
1:  stmia r8!, {r0-r7}
    cmp r8, r9
    blo 1b
    // So is what a store relative to the PC of the word reaches, where an earlier word could have left a
    // branch to itself, or a WFI, for a branch of this one to find.
    ldr r8, =SLOT - 0x1000
    ldr r9, =SLOT + 0x1020
1:  stmia r8!, {r0-r7}
    cmp r8, r9
    blo 1b
    ldr r9, =STATE
    ldr r0, [r9, #4]
    cmp r0, #0
    beq phase_end
    sub r0, r0, #1
    str r0, [r9, #4]
    ldr r0, [r9, #12]
    add r0, r0, #1
    str r0, [r9, #12]
    ldr r1, [r9]                    // xorshift32
    eor r1, r1, r1, lsl #13
    eor r1, r1, r1, lsr #17
    eor r1, r1, r1, lsl #5
    str r1, [r9]
    ldr r2, [r9, #8]
    tst r2, #1
    bne thumb_word

    // Hints (among them WFI and WFE, which would wait for ever) become NOPs, and so do words that may branch to
    // themselves: B and BL with an offset of -8, and data processing from the PC to the PC.
    ldr r3, =0x0fffff00
    and r2, r1, r3
    ldr r3, =0x0320f000
    cmp r2, r3
    ldreq r1, =A32_NOP
    ldr r3, =0x0effffff
    and r2, r1, r3
    ldr r3, =0x0afffffe
    cmp r2, r3
    ldreq r1, =A32_NOP
    ldr r3, =0x0c0ff000
    and r2, r1, r3
    ldr r3, =0x000ff000
    cmp r2, r3
    ldreq r1, =A32_NOP
    // So do writes of a vector base (MCR p15, opc1, Rt, c12, c0, opc2), which would send every exception into
    // the fill of the scratch area, and from there back to it for ever, on real hardware too.
    ldr r3, =0x0f1f0f1f
    and r2, r1, r3
    ldr r3, =0x0e0c0f10
    cmp r2, r3
    ldreq r1, =A32_NOP
    // So do loads and stores that write the PC back as their base (post-indexed, or with write-back): the address
    // written back can be the word's own, as with `strbt r0, [pc], #-8`.
    ldr r3, =0x0e0f0090
    and r2, r1, r3
    ldr r3, =0x000f0090
    cmp r2, r3
    ldr r3, =0x0c0f0000
    and r2, r1, r3
    ldr r3, =0x040f0000
    cmpne r2, r3
    bne 1f
    and r2, r1, #0x01200000
    cmp r2, #0x01000000
    ldrne r1, =A32_NOP
1:
    ldr r3, a32_branch
    b place_word

thumb_word:
    // The first halfword runs first. A 32-bit hint, or a B, BL or B<cond> to itself, becomes two NOPs.
    lsl r2, r1, #16
    lsr r2, r2, #16
    lsr r3, r2, #11
    cmp r3, #0x1d
    blo 2f
    lsr r4, r1, #16
    ldr r3, =0xf3af
    cmp r2, r3
    bne 1f
    and r5, r4, #0xd700
    cmp r5, #0x8000
    ldreq r1, =T32_NOPS
1:  ldr r3, =0xf7ff
    cmp r2, r3
    bne 1f
    ldr r3, =0xbffe
    cmp r4, r3
    ldreq r1, =T32_NOPS
    ldr r3, =0xfffe
    cmp r4, r3
    ldreq r1, =T32_NOPS
    // A write of a vector base, as in A32.
1:  ldr r3, =0xff1f
    and r5, r2, r3
    ldr r3, =0xee0c
    cmp r5, r3
    bne 1f
    ldr r3, =0x0f1f
    and r5, r4, r3
    ldr r3, =0x0f10
    cmp r5, r3
    ldreq r1, =T32_NOPS
1:  ldr r3, =0xfc3f
    and r5, r2, r3
    ldr r3, =0xf43f
    cmp r5, r3
    bne 3f
    ldr r3, =0xaffe
    cmp r4, r3
    ldreq r1, =T32_NOPS
    b 3f
    // Two 16-bit instructions, unless the second begins a 32-bit one, which takes its second half from the
    // branch back: each hint becomes a NOP, and so does each B or B<cond> back to the first or to itself.
2:  mov r0, r1
    bl thumb_halfword
    lsl r6, r0, #16
    lsr r6, r6, #16
    lsr r0, r1, #16
    lsr r3, r0, #11
    cmp r3, #0x1d
    bllo thumb_halfword
    orr r1, r6, r0, lsl #16
3:  ldr r3, t32_branch

place_word:
    ldr r2, =SLOT
    // In T32 the fill's branch at the end of the word before would lead to the word, which could branch
    // back to it for ever; that one is two UDFs instead.
    ldr r4, [r9, #8]
    tst r4, #1
    ldreq r4, =FILL
    ldrne r4, =T32_UDFS
    str r4, [r2, #-4]
    str r1, [r2]
    str r3, [r2, #4]
    ldr r2, =BACK
    ldr r3, =A32_BACK
    ldr r4, =after_word
    ldr r5, =T32_BACK
    stmia r2, {r3-r5}
    str r4, [r2, #12]
    dsb
    isb
    ldr r2, [r9, #8]
    tst r2, #1
    ldr r0, =SCRATCH
    .irp r, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12
    mov r\r, r0
    .endr
    mov sp, r0
    mov lr, r0
    ldrne pc, =SLOT + 1
    ldr pc, =SLOT

// The branches that follow the word, to BACK in A32 and to BACK + 8 in T32. Copied to SLOT + 4, they keep their
// targets relative to it.
    .balign 4
a32_branch:
    b a32_branch + BACK - SLOT - 4
    .thumb
t32_branch:
    b.w t32_branch + BACK + 8 - SLOT - 4
    .arm

// Takes a halfword in r0 and gives it back, or a NOP in its place.
thumb_halfword:
    ldr r5, =0xff0f
    and r4, r0, r5
    cmp r4, #0xbf00
    beq 1f
    and r4, r0, #0xf800
    cmp r4, #0xe000
    bne 2f
    ubfx r4, r0, #0, #11
    ldr r5, =0x7fd
    cmp r4, r5
    bhs 1f
    bx lr
2:  and r4, r0, #0xf000
    cmp r4, #0xd000
    bxne lr
    and r4, r0, #0xe00
    cmp r4, #0xe00                  // UDF and SVC
    bxeq lr
    and r4, r0, #0xff
    cmp r4, #0xfd
    bxlo lr
1:  ldr r0, =0xbf00
    bx lr

// The SVC that ends a phase; every other exception, and the branch back after each word, resumes the loop.
phase_end:
    svc #0

after_word:
    svc #0

// Every exception comes here, in A32 at PL1, in whatever mode the exception chose.
handler:
    mov r10, lr
    cps #MODE_SVC
    bl restore
    ldr r1, =phase_end + 4
    cmp r10, r1
    beq next_phase
resume:
    ldr r9, =STATE
    ldr r1, [r9, #8]
    adr r2, phase_psr
    ldr r1, [r2, r1, lsl #2]
    msr spsr_cxsf, r1
    ldr lr, =loop
    movs pc, lr

next_phase:
    ldr r9, =STATE
    ldr r1, [r9, #8]
    add r1, r1, #1
    str r1, [r9, #8]
    cmp r1, #4
    beq all_done
    ldr r1, =WORDS_PER_PHASE
    str r1, [r9, #4]
    b resume

all_done:
    wfi
    b all_done

// The system registers that a word may have changed, and the stack pointer of every mode. In Supervisor mode;
// keeps r9 and r10.
restore:
    setend le
    ldr r0, =SCTLR_SAFE
    mcr p15, 0, r0, c1, c0, 0
    ldr r0, =vectors
    mcr p15, 0, r0, c12, c0, 0      // VBAR
    mcr p15, 0, r0, c12, c0, 1      // MVBAR
    mov r0, #0
    mcr p15, 0, r0, c1, c1, 0       // SCR: Secure, exceptions to their own modes
    ldr r0, =0xf00000
    mcr p15, 0, r0, c1, c0, 2       // CPACR: the FP and vector registers
    isb
    mov r0, #0x40000000
    vmsr fpexc, r0
    mov r0, #0
    vmsr fpscr, r0
    ldr r0, =SCRATCH
    .irp mode, 0x11, 0x12, 0x16, 0x17, 0x1b, 0x1f, 0x13
    cps #\mode
    mov sp, r0
    .endr
    bx lr

    .balign 32
vectors:
    .rept 8
    b handler
    .endr

    .ltorg
    .balign 32
program_end:
