// Random instruction words on an M-profile CPU, one at a time, in privileged and then in unprivileged Thread mode.
// Before each word every register points at a scratch area, so that what the word stores lands there; an
// exception, or the branch that follows the word, comes back to the handler, which sets the system registers
// again and returns to the loop through a frame of its own. The MPU admits only the two RAMs and the
// peripherals, and those without execution, and whatever RAM is not the program's is filled with a UDF
// followed by a branch to the next: where a branch of the word leads, a fault follows. The state block counts
// the words and the phases; the test reads it through the monitor. Whatever the words do, the emulator must go on.

    .syntax unified
    .cpu cortex-m4
    .fpu fpv4-sp-d16
    .thumb

    .equ STATE, 0x1f0000        // +0 seed, +4 words left in this phase, +8 phase, +12 words run, +16 phase ends
    .equ PSP_TOP, 0x1d0000
    .equ MSP_TOP, 0x1e0000
    // The word is more than 16 MiB away from the code, out of reach of a branch, and so is the scratch area and
    // any sum of it and a shifted copy.
    .equ SLOT, 0x20100000       // the word, then a branch to the way back to after_word
    .equ BACK, SLOT + 0x3000
    .equ SCRATCH, 0x20200000
    .equ FILL_START, 0x20000000
    .equ FILL_END, 0x20400000
    .equ FILL, 0xe7ffdef0
    .equ T32_UDFS, 0xdef0def0
    .equ T32_NOPS, 0xbf00bf00
    .equ T32_BACK, 0xf000f8df   // ldr.w pc, [pc, #0], before the address
    .ifndef WORDS_PER_PHASE
    .equ WORDS_PER_PHASE, 20000
    .endif
    .ifndef SEED
    .equ SEED, 0x9e3779b9
    .endif
    .equ SCB, 0xe000ed00
    .equ MPU, 0xe000ed94
    .equ RAM1_END, 0x400000

    .text
    // The table that reset reads, and below the program the fill, which a word can reach by a shift of the
    // scratch address.
    .word MSP_TOP
    .word _start
    .fill (0x3000 - 8) / 4, 4, FILL
vectors:
    .word MSP_TOP
    .word _start
    .rept 46
    .word handler
    .endr

    .thumb_func
    .global _start
_start:
    bl restore
    ldr r8, =program_end
    ldr r9, =PSP_TOP - 0x10000
    bl fill
    ldr r8, =STATE + 0x1000
    ldr r9, =RAM1_END
    bl fill
    ldr r8, =FILL_START
    ldr r9, =FILL_END
    bl fill
    ldr r9, =STATE
    ldr r0, =SEED
    str r0, [r9]
    ldr r0, =WORDS_PER_PHASE
    str r0, [r9, #4]
    movs r0, #0
    str r0, [r9, #8]
    str r0, [r9, #12]
    str r0, [r9, #16]
    svc #0                          // to the handler, which starts the first phase

// In Thread mode, on the process stack.
    .thumb_func
loop:
    // The scratch area within reach of an immediate offset is filled again, so that what a word loads into the
    // PC is never an address that it stored there.
    ldr r0, =FILL
    .irp r, 1, 2, 3, 4, 5, 6, 7
    mov r\r, r0
    .endr
    ldr r8, =SCRATCH - 0x1000
    ldr r9, =SCRATCH + 0x1000
1:  stmia r8!, {r0-r7}
    cmp r8, r9
    blo 1b
    // So is what a load relative to the PC of the word reaches, where an earlier word could have left an address
    // of the program for this one to store through.
    ldr r8, =SLOT - 0x1000
    ldr r9, =SLOT + 0x1020
1:  stmia r8!, {r0-r7}
    cmp r8, r9
    blo 1b
    ldr r9, =STATE
    ldr r0, [r9, #4]
    cmp r0, #0
    beq phase_end
    subs r0, r0, #1
    str r0, [r9, #4]
    ldr r0, [r9, #12]
    adds r0, r0, #1
    str r0, [r9, #12]
    ldr r1, [r9]                    // xorshift32
    eor r1, r1, r1, lsl #13
    eor r1, r1, r1, lsr #17
    eor r1, r1, r1, lsl #5
    str r1, [r9]

    // The first halfword runs first. A 32-bit hint (among them WFI and WFE, which would wait for ever), or a B,
    // BL or B<cond> to itself, becomes two NOPs.
    uxth r2, r1
    lsrs r3, r2, #11
    cmp r3, #0x1d
    blo two_halfwords
    lsrs r4, r1, #16
    movw r3, #0xf3af
    cmp r2, r3
    bne 1f
    and r5, r4, #0xd700
    cmp r5, #0x8000
    beq make_nops
1:  movw r3, #0xf7ff
    cmp r2, r3
    bne 1f
    movw r3, #0xbffe
    cmp r4, r3
    beq make_nops
    movw r3, #0xfffe
    cmp r4, r3
    beq make_nops
1:  movw r3, #0xfc3f
    and r5, r2, r3
    movw r3, #0xf43f
    cmp r5, r3
    bne place_word
    movw r3, #0xaffe
    cmp r4, r3
    bne place_word
make_nops:
    ldr r1, =T32_NOPS
    b place_word
    // Two 16-bit instructions, unless the second begins a 32-bit one, which takes its second half from the
    // branch after the word: each hint becomes a NOP, and so does each B or B<cond> back to the first or to itself.
two_halfwords:
    mov r0, r1
    bl thumb_halfword
    uxth r6, r0
    lsrs r0, r1, #16
    lsrs r3, r0, #11
    cmp r3, #0x1d
    bhs 1f
    bl thumb_halfword
1:  orr r1, r6, r0, lsl #16

place_word:
    ldr r2, =SLOT
    // The fill's branch at the end of the word before would lead to the word, which could branch back to it for
    // ever; that one is two UDFs instead.
    ldr r3, =T32_UDFS
    str r3, [r2, #-4]
    str r1, [r2]
    ldr r3, t32_branch
    str r3, [r2, #4]
    ldr r2, =BACK
    ldr r3, =T32_BACK
    ldr r4, =after_word
    stmia r2, {r3, r4}
    dsb
    isb
    ldr r0, =SCRATCH
    .irp r, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12
    mov r\r, r0
    .endr
    mov sp, r0
    mov lr, r0
    ldr pc, =SLOT + 1

// Fills from r8 up to r9, eight words at a time. Uses r0 to r8.
    .thumb_func
fill:
    ldr r0, =FILL
    .irp r, 1, 2, 3, 4, 5, 6, 7
    mov r\r, r0
    .endr
1:  stmia r8!, {r0-r7}
    cmp r8, r9
    blo 1b
    bx lr

// Takes a halfword in r0 and gives it back, or a NOP in its place. A CPSID that sets FAULTMASK goes too, as a
// fault of the halfword after it would lock the CPU up, which ends the program.
    .thumb_func
thumb_halfword:
    movw r5, #0xff0f
    and r4, r0, r5
    cmp r4, #0xbf00
    beq 1f
    movw r5, #0xfff1
    and r4, r0, r5
    movw r5, #0xb671
    cmp r4, r5
    beq 1f
    and r4, r0, #0xf800
    cmp r4, #0xe000
    bne 2f
    ubfx r4, r0, #0, #11
    movw r5, #0x7fd
    cmp r4, r5
    bhs 1f
    bx lr
2:  and r4, r0, #0xf000
    cmp r4, #0xd000
    bne 3f
    and r4, r0, #0xe00
    cmp r4, #0xe00                  // UDF and SVC
    beq 3f
    and r4, r0, #0xff
    cmp r4, #0xfd
    bhs 1f
3:  bx lr
1:  movw r0, #0xbf00
    bx lr

// The branch that follows the word, to BACK. Copied to SLOT + 4, it keeps its target relative to it.
    .balign 4
t32_branch:
    b.w t32_branch + BACK - SLOT - 4

phase_end:
    movs r0, #1
    str r0, [r9, #16]
    svc #0

// Masks that a privileged word may have set would turn the SVC into a lockup; unprivileged, these are ignored.
    .thumb_func
after_word:
    cpsie f
    cpsie i
    ldr r0, =PSP_TOP
    mov sp, r0
    svc #0

// Every exception comes here, in Handler mode.
    .thumb_func
handler:
    ldr r0, =MSP_TOP
    msr msp, r0
    bl restore
    ldr r9, =STATE
    ldr r0, [r9, #16]
    cmp r0, #0
    beq resume
    movs r0, #0
    str r0, [r9, #16]
    ldr r0, [r9, #8]
    adds r0, r0, #1
    str r0, [r9, #8]
    cmp r0, #2
    beq all_done
    ldr r0, =WORDS_PER_PHASE
    str r0, [r9, #4]
resume:
    // Phase 0 runs privileged, phase 1 unprivileged; both on the process stack, with a frame made here.
    ldr r0, [r9, #8]
    msr control, r0
    isb
    ldr r1, =PSP_TOP - 32
    movs r0, #0
    .irp offset, 0, 4, 8, 12, 16, 20
    str r0, [r1, #\offset]
    .endr
    ldr r0, =loop
    bic r0, r0, #1
    str r0, [r1, #24]
    mov r0, #0x01000000             // xPSR: Thumb
    str r0, [r1, #28]
    msr psp, r1
    ldr r0, =0xfffffffd             // to Thread mode on the process stack, with no FP state
    bx r0

all_done:
    wfi
    b all_done

// The system registers that a word may have changed through a special register, or that a fault has set.
// Uses r0 to r7.
    .thumb_func
restore:
    ldr r0, =SCB
    ldr r1, =vectors
    str r1, [r0, #0x08]             // VTOR
    ldr r1, [r0, #0x24]             // SHCSR, whose active bits stay: MemManage, BusFault and UsageFault enabled
    orr r1, r1, #(7 << 16)
    str r1, [r0, #0x24]
    mov r1, #0x200
    str r1, [r0, #0x14]             // CCR: 8-byte stack alignment, no traps
    mov r1, #(0xf << 20)
    str r1, [r0, #0x88]             // CPACR: the FP registers
    ldr r1, =(1 << 27) | (1 << 25)
    str r1, [r0, #0x04]             // ICSR: PendSV and SysTick no longer pending
    mov r1, #-1
    str r1, [r0, #0x28]             // CFSR and HFSR, cleared
    str r1, [r0, #0x2c]
    ldr r0, =0xe000ef34
    mov r1, #0xc0000000
    str r1, [r0]                    // FPCCR: lazy stacking, none pending
    ldr r0, =MPU
    movs r1, #0
    str r1, [r0]                    // the MPU off while its regions change
    adr r1, mpu_regions
    adds r0, r0, #8                 // the address and attributes of a region, and three aliases of them
    ldmia r1!, {r2-r7}
    stmia r0!, {r2-r7}
    ldmia r1!, {r2-r3}
    stmia r0!, {r2-r3}
    ldr r0, =MPU
    movs r1, #1                     // on, with no default map for privileged code
    str r1, [r0]
    ldr r0, =0xe000e010
    movs r1, #0
    str r1, [r0]                    // SysTick off
    msr basepri, r1
    dsb
    isb
    bx lr

    .balign 4
// The address and attributes of each MPU region: the first RAM, the second with its mirror, and the peripherals;
// full access, normal memory for the RAMs, device memory that does not execute for the rest.
mpu_regions:
    .word 0x00000000 | 0x10 | 0, (3 << 24) | (1 << 19) | (21 << 1) | 1
    .word 0x20000000 | 0x10 | 1, (3 << 24) | (1 << 19) | (22 << 1) | 1
    .word 0x40000000 | 0x10 | 2, (1 << 28) | (3 << 24) | (1 << 16) | (28 << 1) | 1
    .word 0x10 | 3, 0                                   // the fourth region off
    .ltorg
program_end:
