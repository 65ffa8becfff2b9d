// LD1B of bytes from tagged memory at EL3, with the MMU on and tag checks that fault at once: a pointer whose tag is
// the memory's loads; one whose tag differs faults with a tag check fault wherever any byte is active, each time
// the load runs; no active byte, or TCO set, and it does not. Each handler counts the exception in x26, keeps its
// syndrome in x21 and goes on at x28. A semihosting exit ends the run, with status 0 when every check passed and
// otherwise the number of the failed step.

    .equ SYS_EXIT_EXTENDED, 0x20
    .equ ADP_STOPPED_APPLICATION_EXIT, 0x20026
    .equ TABLE, 0x40300000                         // the first level's four entries of 1 GiB
    .equ BUFFER, 0x40400000                        // 256 bytes of granules tagged 3
    .equ TAG_OF_MEMORY, 3
    .equ OTHER_TAG, 5
    .equ BLOCK, 1 | 1 << 10                        // a block, accessed
    .equ NORMAL_TAGGED, 1 << 2 | 3 << 8            // MAIR index 1, inner shareable
    .equ EC_DATA_ABORT_SAME_EL, 0x25
    .equ DFSC_TAG_CHECK, 0x11

.macro check reg, value
    ldr x9, =\value
    cmp \reg, x9
    b.ne fail
.endm

// Runs the instruction, which may fault; x28 is where the handler goes on.
.macro may_fault insn:vararg
    adr x28, 1f
    \insn
1:
.endm

.macro tag_check_fault faults
    check x26, \faults
    ubfx x10, x21, #26, #6
    check x10, EC_DATA_ABORT_SAME_EL
    and x10, x21, #0x3f
    check x10, DFSC_TAG_CHECK
.endm

    .arch armv8.5-a+memtag+sve
    .text
    .global _start
_start:
    mov x27, #1
    mrs x0, id_aa64pfr1_el1
    ubfx x0, x0, #8, #4                            // MTE, with the checks from 2 on
    cmp x0, #2
    b.lo fail
    ldr x0, =vectors
    msr vbar_el3, x0
    mrs x0, cptr_el3
    orr x0, x0, #(1 << 8)                          // CPTR_EL3.EZ
    bic x0, x0, #(1 << 10)                         // CPTR_EL3.TFP
    msr cptr_el3, x0
    isb
    mov x0, #15
    msr zcr_el3, x0

    // Identity map: the first GiB as device memory, the second, which holds RAM, as tagged normal memory.
    ldr x0, =TABLE
    mov x1, #BLOCK
    ldr x2, =0x40000000 | BLOCK | NORMAL_TAGGED
    stp x1, x2, [x0]
    stp xzr, xzr, [x0, #16]
    msr ttbr0_el3, x0
    ldr x0, =0xf000                                // MAIR: 0 device-nGnRnE, 1 tagged normal write-back
    msr mair_el3, x0
    // T0SZ 32, write-back walks, inner shareable, 4K granule, 36-bit physical addresses, TBI; the RES1 bits.
    ldr x0, =32 | 1 << 8 | 1 << 10 | 3 << 12 | 1 << 16 | 1 << 20 | 1 << 23 | 1 << 31
    msr tcr_el3, x0
    dsb sy
    tlbi alle3
    dsb sy
    isb
    mrs x0, sctlr_el3
    ldr x1, =1 << 0 | 1 << 2 | 1 << 12             // M, C, I
    orr x0, x0, x1
    orr x0, x0, #(1 << 40)                         // TCF: tag check faults taken at once
    orr x0, x0, #(1 << 43)                         // ATA: tags reachable
    msr sctlr_el3, x0
    isb
    msr tco, #0

    // Tag 16 granules, and put 0x5a in the first byte through a pointer of their tag.
    mov x27, #2
    ldr x1, =BUFFER
    mov x10, #TAG_OF_MEMORY
    orr x2, x1, x10, lsl #56
    mov x3, x2
    mov x4, #16
2:  stg x3, [x3], #16
    subs x4, x4, #1
    b.ne 2b
    mov w4, #0x5a
    strb w4, [x2]
    mov x10, #OTHER_TAG
    orr x3, x1, x10, lsl #56
    mov x26, #0
    ptrue p0.b
    pfalse p1.b
    ptrue p2.b, vl1

    // The memory's own tag: no fault, and the byte loaded.
    mov x27, #3
    may_fault ld1b {z0.b}, p0/z, [x2]
    check x26, 0
    umov w10, v0.b[0]
    check x10, 0x5a

    // Another tag, every byte active: a tag check fault, each of the three times that the load runs.
    mov x27, #4
    mov x5, #3
3:  mov x21, #0
    may_fault ld1b {z0.b}, p0/z, [x3]
    subs x5, x5, #1
    b.ne 3b
    tag_check_fault 3

    // No active byte: nothing is read, so nothing is checked.
    mov x27, #5
    may_fault ld1b {z0.b}, p1/z, [x3]
    check x26, 3

    // The first byte alone active: it is checked.
    mov x27, #6
    mov x21, #0
    may_fault ld1b {z0.b}, p2/z, [x3]
    tag_check_fault 4

    // With TCO set, no check.
    mov x27, #7
    msr tco, #1
    may_fault ld1b {z0.b}, p0/z, [x3]
    msr tco, #0
    check x26, 4

    mov x27, #0
fail:
    ldr x1, =exit_block
    ldr x0, =ADP_STOPPED_APPLICATION_EXIT
    stp x0, x27, [x1]
    mov x0, #SYS_EXIT_EXTENDED
    hlt #0xf000
    b .

// Entry set TCO, which the checks after it need clear.
handler:
    mrs x21, esr_el3
    add x26, x26, #1
    msr tco, #0
    br x28

    .balign 2048
vectors:
    .rept 16
    .balign 128
    b handler
    .endr

    .ltorg

    .data
    .balign 8
exit_block:
    .quad 0, 0
