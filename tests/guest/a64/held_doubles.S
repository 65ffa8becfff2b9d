// D registers that runs of double-precision arithmetic hold in host vector registers, and every other way of writing
// them: after a run that leaves its result in D0, each instruction of another kind that writes V0 (moves, loads of
// every form, element insertions, permutes, conversions, the other arithmetic, and SVE's writes of Z0) comes before a
// run that reads D0, which must read what that instruction wrote. Each check is a block of its own. At EL3 with the
// MMU off and a vector of 64 bytes; the result goes out through semihosting: exit status 0 when every check passed,
// else the number of the check that failed.

    .arch armv8.2-a+sve
#include "../runtime/el3_program.S"

/// Check `step`: the run leaves 3.5 in D0, then the writer's instructions write V0, and the run after doubles D0,
/// whose bits must then be `want`.
.macro writes step, want, i1, i2=""
    mov x27, #\step
    b 1f
1:  fadd d0, d1, d2
    fadd d4, d0, d1
    \i1
    \i2
    fadd d3, d0, d0
    fmov x0, d3
    ldr x1, =\want
    cmp x0, x1
    b.ne fail
    cmp x0, x0
    b 2f
    .ltorg
2:
.endm

    .text
    .global _start
_start:
    fp_and_sve_on 3                        // 64 bytes
    ptrue p0.d
    adr x6, memory
    adr x7, memory2
    adr x19, memory4
    ldr x5, =0x4024000000000000   // 10.0
    fmov d9, x5
    fmov d10, #1.0
    fmov d11, xzr
    fneg d12, d9
    fmov s13, #10.0
    adr x0, identity
    ldr q15, [x0]                // TBL's indices of the bytes in order
    fmov d17, x5
    fmov d18, xzr
    mov x8, #10
    fmov d20, #20.0
    ldr x0, =0x4059000000000000   // 100.0
    fmov d21, x0
    mov x22, #0
    fmov d22, d9
    mov x0, #10
    fmov d23, x0                 // the integer 10
    fmov d1, #1.5
    fmov d2, #2.0
    cmp x0, x0                   // the FCSELs' condition holds
    writes 1, 0x4034000000000000, "fmov d0, x5"
    writes 2, 0x4034000000000000, "ins v0.d[0], x5"
    writes 3, 0x4034000000000000, "mov v0.d[0], v9.d[0]"
    writes 4, 0x0, "movi d0, #0"
    writes 5, 0x4034000000000000, "dup v0.2d, x5"
    writes 6, 0x4034000000000000, "ldr d0, [x6]"
    writes 7, 0x4034000000000000, "ldr q0, [x6]"
    writes 8, 0x4034000000000000, "ld1 {v0.d}[0], [x6]"
    writes 9, 0x4034000000000000, "ld1r {v0.2d}, [x6]"
    writes 10, 0x4034000000000000, "ldp d0, d7, [x6]"
    writes 11, 0x4034000000000000, "ld2 {v31.d, v0.d}[0], [x7]"
    writes 12, 0x4034000000000000, "ld2 {v31.2d, v0.2d}, [x7]"
    writes 13, 0x4034000000000000, "orr v0.16b, v9.16b, v9.16b"
    writes 14, 0x4034000000000000, "fmov d0, #10.0"
    writes 15, 0x4034000000000000, "fcsel d0, d9, d1, eq"
    writes 16, 0x4034000000000000, "scvtf d0, x8"
    writes 17, 0x4034000000000000, "fmadd d0, d9, d10, d11"
    writes 18, 0x4034000000000000, "fneg d0, d12"
    writes 19, 0x4034000000000000, "fabs d0, d12"
    writes 20, 0x4034000000000000, "frintx d0, d9"
    writes 21, 0x4034000000000000, "fcvt d0, s13"
    writes 22, 0x4034000000000000, "fmax d0, d9, d1"
    writes 23, 0x4034000000000000, "tbl v0.16b, {v9.16b}, v15.16b"
    writes 24, 0x4034000000000000, "zip1 v0.2d, v9.2d, v9.2d"
    writes 25, 0x4034000000000000, "shl d0, d9, #0"
    writes 26, 0x4034000000000000, "add d0, d17, d18"
    writes 27, 0x0, "fmov s0, w5"
    writes 28, 0x14, "fcvtzs d0, d9"
    writes 29, 0x4034000000000000, "fmul d0, d9, d10"
    writes 30, 0x4034000000000000, "fmov d0, d9"
    writes 31, 0x403b000000000000, "fmla v0.2d, v9.2d, v10.2d"
    writes 32, 0x4034000000000000, "ldr d0, [x6], #0"
    writes 33, 0x4034000000000000, "ldur d0, [x6]"
    writes 34, 0x4034000000000000, "ld1 {v0.1d}, [x6]"
    writes 35, 0x0, "fmov d0, xzr"
    writes 36, 0x4034000000000000, "ld4 {v29.d, v30.d, v31.d, v0.d}[0], [x19]"
    writes 37, 0x4034000000000000, "mov v0.16b, v9.16b"
    writes 38, 0x0, "ext v0.16b, v9.16b, v9.16b, #8"
    writes 39, 0x4034000000000000, "sqadd d0, d17, d18"
    writes 40, 0x4034000000000000, "fminnm d0, d9, d20"
    writes 41, 0x4034000000000000, "fsqrt d0, d21"
    writes 42, 0x4034000000000000, "fdiv d0, d9, d10"
    writes 43, 0x4034000000000000, "fnmul d0, d12, d10"
    writes 44, 0x4034000000000000, "fsub d0, d9, d11"
    writes 45, 0x4034000000000000, "fadd d0, d9, d11"
    writes 46, 0x4034000000000000, "ldr d0, [x6, x22]"
    writes 47, 0x4038000000000000, "ldr d0, [x6, #8]"
    writes 48, 0x4034000000000000, "ldp q0, q7, [x6]"
    writes 49, 0x82400000, "fcvtn v0.2s, v22.2d"
    writes 50, 0x4034000000000000, "ucvtf d0, d23"
    writes 51, 0x3fe0000000000000, "frecpx d0, d9"
    writes 52, 0x4034000000000000, "umov x24, v9.d[0]", "fmov d0, x24"
    writes 53, 0x0, "eor v0.16b, v0.16b, v0.16b"
    writes 54, 0x4034000000000000, "fccmp d9, d9, #0, eq", "fcsel d0, d9, d1, eq"
    // SVE's writes of Z0.
    writes 55, 0x4034000000000000, "mov z0.d, x5"
    writes 56, 0x4034000000000000, "fadd z0.d, z9.d, z11.d"
    writes 57, 0x4034000000000000, "ld1d {z0.d}, p0/z, [x6]"
    writes 58, 0x4034000000000000, "movprfx z0, z9", "fabs z0.d, p0/m, z9.d"
    writes 59, 0x4034000000000000, "dup z0.d, z9.d[0]"
    writes 60, 0x4034000000000000, "sel z0.d, p0, z9.d, z1.d"
    writes 61, 0x4034000000000000, "ldr z0, [x6]"
    writes 62, 0x4034000000000000, "insr z0.d, x5"
    mov x27, #0
    exit_status
// 10.0, 12.0, 10.0, 10.0; then 0, 10.0, 12.0, 12.0; then three zeros and 10.0.
memory:
    .quad 0x4024000000000000, 0x4028000000000000, 0x4024000000000000, 0x4024000000000000
memory2:
    .quad 0, 0x4024000000000000, 0x4028000000000000, 0x4028000000000000
memory4:
    .quad 0, 0, 0, 0x4024000000000000
identity:
    .byte 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    .skip 256
