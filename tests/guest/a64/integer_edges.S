// Integer results at the edges of their operands, addressing with write back, ordered, atomic and exclusive
// accesses of every size in both byte orders, prefetches of addresses that nothing backs, the syndromes of the calls,
// and encodings that the architecture leaves unallocated, checked at EL3 with the MMU off. Features that a CPU may
// lack are looked up in its ID registers first.
//
// The run ends with status 0 when every check passed, otherwise with the number of the failed step.

    .arch armv8.5-a+crc+lse+rcpc+memtag+flagm+pauth
#include "../runtime/el3_program.S"
    .equ UNDEF_ESR, 0x02000000
    .equ NO_EXCEPTION, 0xffffffff

/// A 64-bit constant without a literal, whose load would follow the data byte order.
.macro movq reg, value
    movz \reg, #((\value) & 0xffff)
    movk \reg, #(((\value) >> 16) & 0xffff), lsl #16
    movk \reg, #(((\value) >> 32) & 0xffff), lsl #32
    movk \reg, #(((\value) >> 48) & 0xffff), lsl #48
.endm
/// Fails with `step` unless `reg` holds `value`; keeps NZCV.
.macro check step, reg, value
    mrs x13, nzcv
    mov x27, #\step
    movq x16, \value
    cmp \reg, x16
    b.ne failed
    msr nzcv, x13
.endm
/// Fails with `step` unless two registers are equal.
.macro same step, reg, other
    mov x27, #\step
    cmp \reg, \other
    b.ne failed
.endm
/// Fails with `step` unless NZCV is `value`.
.macro flags step, value
    mrs x14, nzcv
    check \step, x14, \value
.endm
/// Fails with `step` unless `word` raises the undefined-instruction exception.
.macro undef step, word
    mov x27, #\step
    ldr x28, =NO_EXCEPTION
    .inst \word
    ldr x16, =UNDEF_ESR
    cmp x28, x16
    b.ne failed
.endm
/// Goes to `label` where the ID register's field at `lsb` is zero.
.macro need idreg, lsb, label
    mrs x16, \idreg
    ubfx x16, x16, #\lsb, #4
    cbz x16, \label
.endm
.macro setflags value
    ldr x15, =\value
    msr nzcv, x15
.endm

    .text
    .global _start
_start:
    adr x0, vectors
    msr vbar_el3, x0
    isb
    // shifts by register
    ldr x2, =0xffffffff80000001
    mov x1, #33
    lslv w0, w2, w1
    check 1, x0, 2
    mov x1, #40
    rorv w0, w2, w1
    check 2, x0, 0x01800000
    mov x1, #31
    asrv w0, w2, w1
    check 3, x0, 0xffffffff
    ldr x3, =0x8123456789abcdef
    mov x1, #64
    lsrv x0, x3, x1
    check 4, x0, 0x8123456789abcdef
    mov x1, #127
    asrv x0, x3, x1
    check 5, x0, 0xffffffffffffffff
    rorv x0, x3, x1
    check 6, x0, 0x02468acf13579bdf
    // extract
    ldr x1, =0x0123456789abcdef
    ldr x2, =0xfedcba9876543210
    extr x0, x1, x2, #0
    check 7, x0, 0xfedcba9876543210
    extr x0, x1, x2, #63
    check 8, x0, 0x02468acf13579bdf
    extr w0, w1, w2, #31
    check 9, x0, 0x13579bde
    ror w0, w1, #0
    check 10, x0, 0x89abcdef
    ror w0, w1, #31
    check 11, x0, 0x13579bdf
    // bitfields
    lsl x0, x1, #1
    check 12, x0, 0x02468acf13579bde
    mov x1, #4
    sbfiz x0, x1, #60, #3
    check 13, x0, 0xc000000000000000
    mov w1, #0x80000000
    sbfx w0, w1, #31, #1
    check 14, x0, 0xffffffff
    mov x0, #0
    mov x1, #1
    bfi x0, x1, #63, #1
    check 15, x0, 0x8000000000000000
    mov x0, #-1
    mov x1, #5
    bfi w0, w1, #28, #4
    check 16, x0, 0x5fffffff
    ldr x1, =0x8000000000000001
    asr x0, x1, #63
    check 17, x0, -1
    sbfx x0, x1, #0, #64
    check 18, x0, 0x8000000000000001
    ubfx x0, x1, #63, #1
    check 19, x0, 1
    sxtw x0, w1
    check 20, x0, 1
    ldr x1, =0x00000000f0000000
    sbfiz x0, x1, #4, #32
    check 21, x0, 0xffffffff00000000
    // carries
    setflags 0x20000000
    mov x1, #-1
    adcs x0, x1, xzr
    check 22, x0, 0
    flags 23, 0x60000000
    setflags 0x20000000
    mov w1, #0x7fffffff
    adcs w0, w1, wzr
    check 24, x0, 0x80000000
    flags 25, 0x90000000
    setflags 0
    sbcs x0, xzr, xzr
    check 26, x0, -1
    flags 27, 0x80000000
    setflags 0
    mov w1, #0x80000000
    sbcs w0, w1, wzr
    check 28, x0, 0x7fffffff
    flags 29, 0x30000000
    setflags 0x20000000
    mov x1, #5
    mov x2, #3
    sbc x0, x1, x2
    check 30, x0, 2
    setflags 0x20000000
    ldr x1, =0x7fffffffffffffff
    adcs x0, x1, xzr
    flags 31, 0x90000000
    setflags 0
    mov x1, #0
    mov x2, #0
    sbcs x0, x1, x2
    flags 32, 0x80000000
    setflags 0x20000000
    ldr x1, =0xffffffff80000000
    adds w0, w1, w1
    flags 33, 0x70000000
    // conditional compare and select, conditions AL and NV
    mov x1, #1
    mov x2, #2
    setflags 0
    ccmp x1, x2, #4, nv
    flags 34, 0x80000000
    setflags 0
    ccmp x1, x2, #4, al
    flags 35, 0x80000000
    setflags 0
    ccmn w1, #31, #0xf, eq
    flags 36, 0xf0000000
    setflags 0x40000000
    ccmn w1, #31, #0xf, eq
    flags 37, 0
    csel x0, x1, x2, nv
    check 38, x0, 1
    csinc x0, x1, x2, nv
    check 39, x0, 1
    setflags 0
    csinc x0, xzr, xzr, al
    check 40, x0, 0
    csinv w0, wzr, wzr, nv
    check 41, x0, 0
    // multiplies
    mov x1, #-1
    mov x2, #2
    smaddl x0, w1, w2, xzr
    check 42, x0, -2
    umaddl x0, w1, w2, xzr
    check 43, x0, 0x1fffffffe
    mov x3, #10
    smsubl x0, w1, w2, x3
    check 44, x0, 12
    umsubl x0, w1, w2, x3
    check 45, x0, 0xfffffffe0000000c
    smulh x0, x1, x2
    check 46, x0, -1
    umulh x0, x1, x2
    check 47, x0, 1
    mov x1, #0x8000000000000000
    smulh x0, x1, x1
    check 48, x0, 0x4000000000000000
    umulh x0, x1, x1
    check 49, x0, 0x4000000000000000
    mov x1, #-1
    mul w0, w1, w1
    check 50, x0, 1
    msub x0, x1, x2, x3
    check 51, x0, 12
    msub w0, w1, w2, w3
    check 52, x0, 12
    // division
    mov x1, #0x8000000000000000
    mov x2, #-1
    sdiv x0, x1, x2
    check 53, x0, 0x8000000000000000
    mov w1, #0x80000000
    sdiv w0, w1, w2
    check 54, x0, 0x80000000
    udiv x0, x1, xzr
    check 55, x0, 0
    sdiv w0, w1, wzr
    check 56, x0, 0
    mov x1, #-7
    mov x2, #2
    sdiv w0, w1, w2
    check 57, x0, 0xfffffffd
    udiv w0, w1, w2
    check 58, x0, 0x7ffffffc
    // counts and reversals
    clz x0, xzr
    check 59, x0, 64
    clz w0, wzr
    check 60, x0, 32
    ldr x1, =0xffffffff00000000
    clz w0, w1
    check 61, x0, 32
    cls x0, xzr
    check 62, x0, 63
    cls x0, x1
    check 63, x0, 31
    mov x1, #0xffffffff
    cls w0, w1
    check 64, x0, 31
    mov x1, #1
    cls x0, x1
    check 65, x0, 62
    rbit w0, w1
    check 66, x0, 0x80000000
    rbit x0, x1
    check 67, x0, 0x8000000000000000
    ldr x1, =0x1122334455667788
    rev w0, w1
    check 68, x0, 0x88776655
    rev16 x0, x1
    check 69, x0, 0x2211443366558877
    rev32 x0, x1
    check 70, x0, 0x4433221188776655
    rev x0, x1
    check 71, x0, 0x8877665544332211
    rev16 w0, w1
    check 72, x0, 0x66558877
    // CRC32
    need id_aa64isar0_el1, 16, no_crc
    ldr x2, =0xdeadbeefffffffff
    crc32b w0, w2, w1
    check 73, x0, 0xce9e1b60
    crc32h w0, w2, w1
    check 74, x0, 0x831d1bdc
    crc32w w0, w2, w1
    check 75, x0, 0x8f4ea9b8
    crc32x w0, w2, x1
    check 76, x0, 0xe2cb0ed1
    crc32cb w0, w2, w1
    check 77, x0, 0xa5adcf19
    crc32ch w0, w2, w1
    check 78, x0, 0xcd1b818a
    crc32cw w0, w2, w1
    check 79, x0, 0xbc88c634
    crc32cx w0, w2, x1
    check 80, x0, 0x50a6aee9
    crc32w w0, wzr, w1
    check 81, x0, 0x51f5895b
    crc32cw w0, wzr, w1
    check 82, x0, 0xb10720c
no_crc:
    // logical immediates and moves
    orr x0, xzr, #0x5555555555555555
    check 83, x0, 0x5555555555555555
    mov x1, #-1
    and w0, w1, #0xfffffffe
    check 84, x0, 0xfffffffe
    eor w0, w1, #1
    check 85, x0, 0xfffffffe
    ands x0, x1, #0x8000000000000000
    flags 86, 0x80000000
    orr x0, xzr, #0xfffffffffffffffe
    check 87, x0, 0xfffffffffffffffe
    movn w0, #0
    check 88, x0, 0xffffffff
    movn x0, #0xffff, lsl #48
    check 89, x0, 0x0000ffffffffffff
    mov x0, #-1
    movk w0, #0x1234, lsl #16
    check 90, x0, 0x1234ffff
    mov x0, #0
    movk x0, #0xabcd, lsl #48
    check 91, x0, 0xabcd000000000000
    // extended registers
    mov x3, sp
    mov x1, #-1
    add x0, sp, w1, sxtw #4
    sub x0, x3, x0
    check 92, x0, 16
    mov x2, #0x80
    mov x9, #0
    adds x0, x9, w2, sxtb
    check 93, x0, -128
    mov x2, #0x18000
    sub x0, x9, w2, uxth #4
    check 94, x0, -0x80000
    mov x2, #0x80000000
    add w0, w2, w2, sxtw #1
    check 95, x0, 0x80000000
    ldr x2, =0x123456789
    add x0, x9, w2, uxtw #0
    check 96, x0, 0x23456789
    // addressing: write back and register offsets
    adr x1, data
    mov x4, x1
    ldr x0, [x1, #8]!
    sub x5, x1, x4
    check 97, x5, 8
    check 98, x0, 0x0807060504030201
    ldp x2, x3, [x1], #16
    sub x5, x1, x4
    check 99, x5, 24
    check 100, x2, 0x0807060504030201
    check 101, x3, 0x100f0e0d0c0b0a09
    ldp w2, w3, [x1, #-24]!
    adr x16, data
    cmp x1, x16
    b.ne failed
    check 103, x2, 0xf3f2f1f0
    check 104, x3, 0xf7f6f5f4
    ldpsw x2, x3, [x1]
    check 105, x2, 0xfffffffff3f2f1f0
    mov x2, #-1
    ldr w0, [x1, w2, sxtw #2]
    adr x5, data - 4
    ldr w5, [x5]
    cmp w0, w5
    check 106, x0, 0xdeadbeef
    mov x2, #2
    ldrsh w0, [x1, x2, lsl #1]
    check 107, x0, 0xfffff5f4
    ldrsb x0, [x1, #3]
    check 108, x0, 0xfffffffffffffff3
    ldrsw x0, [x1, #4]
    check 109, x0, 0xfffffffff7f6f5f4
    ldurh w0, [x1, #1]
    check 110, x0, 0xf2f1
    ldr q0, [x1, #16]
    mov x0, v0.d[1]
    check 111, x0, 0x1817161514131211
    // prefetches touch nothing
    ldr x1, =0x00007ff000000000
    prfm pldl1keep, [x1]
    prfm pstl2strm, [x1, #8]
    prfum pldl1keep, [x1, #-1]
    prfm pldl1keep, [x1, x1]
    prfm plil1keep, data
    mov x27, #112
    // ordered and atomic accesses
    adr x1, scratch
    need id_aa64isar0_el1, 20, no_atomics
    need id_aa64isar1_el1, 20, no_atomics
    mov x0, #0x5a
    stlrb w0, [x1]
    ldaprb w2, [x1]
    check 113, x2, 0x5a
    mov x0, #0x80
    strb w0, [x1]
    mov x3, #1
    ldsmaxb w3, w2, [x1]
    check 114, x2, 0x80
    ldrb w2, [x1]
    check 115, x2, 1
    mov x0, #0x8000
    strh w0, [x1]
    mov x3, #-1
    ldsminh w3, w2, [x1]
    check 116, x2, 0x8000
    ldrh w2, [x1]
    check 117, x2, 0x8000
    mov x0, #0x80000000
    str w0, [x1]
    ldumax w3, w2, [x1]
    check 118, x2, 0x80000000
    ldr w2, [x1]
    check 119, x2, 0xffffffff
    str xzr, [x1]
    mov x3, #-1
    ldadd x3, x2, [x1]
    ldr x2, [x1]
    check 120, x2, -1
    ldclr xzr, x2, [x1]
    check 121, x2, -1
    ldr x2, [x1]
    check 122, x2, -1
    mov x3, #0xff
    ldclrb w3, w2, [x1]
    check 123, x2, 0xff
    ldr x2, [x1]
    check 124, x2, 0xffffffffffffff00
    mov x3, #0x00ff
    ldeorh w3, w2, [x1]
    check 125, x2, 0xff00
    ldr x2, [x1]
    check 126, x2, 0xffffffffffffffff
    mov x3, #0x1234
    swph w3, w2, [x1]
    check 127, x2, 0xffff
    ldr x2, [x1]
    check 128, x2, 0xffffffffffff1234
    mov x3, #0
    ldumin x3, x2, [x1]
    check 129, x2, 0xffffffffffff1234
    ldr x2, [x1]
    check 130, x2, 0
    // compare and swap
    mov x2, #0x77
    mov x3, #0x11
    casb w2, w3, [x1]
    check 131, x2, 0
    ldr x2, [x1]
    check 132, x2, 0
    mov x2, #0
    casb w2, w3, [x1]
    check 133, x2, 0
    ldr x2, [x1]
    check 134, x2, 0x11
    mov x2, #0x11
    ldr x3, =0xffffffffffffabcd
    cash w2, w3, [x1]
    check 135, x2, 0x11
    ldr x2, [x1]
    check 136, x2, 0xabcd
    mov x2, #0xabcd
    mov x3, #-1
    casal w2, w3, [x1]
    check 137, x2, 0xabcd
    ldr x2, [x1]
    check 138, x2, 0xffffffff
    mov x2, #0xffffffff
    mov x3, #-1
    casa x2, x3, [x1]
    check 139, x2, 0xffffffff
    ldr x2, [x1]
    check 140, x2, -1
    // pairs: 0 and 1 expected, 4 and 5 new
    mov x0, #-1
    mov x2, #-1
    mov x3, #-1
    mov x4, #7
    mov x5, #8
    stp x0, x0, [x1]
    casp x2, x3, x4, x5, [x1]
    check 141, x2, -1
    check 142, x3, -1
    ldp x2, x3, [x1]
    check 143, x2, 7
    check 144, x3, 8
    mov x2, #7
    mov x3, #9
    casp x2, x3, x4, x5, [x1]
    check 145, x2, 7
    check 146, x3, 8
    mov x2, #7
    mov x3, #8
    mov x4, #0x33
    mov x5, #0x44
    casp w2, w3, w4, w5, [x1]
    check 147, x2, 7
    check 148, x3, 0
    ldp w2, w3, [x1]
    check 149, x2, 7
    check 150, x3, 0
    mov x2, #7
    mov x3, #0
    casp w2, w3, w4, w5, [x1]
    ldp w2, w3, [x1]
    check 151, x2, 0x33
    check 152, x3, 0x44
no_atomics:
    // exclusive pairs
    adr x1, scratch
    mov x4, #0x33
    mov x5, #0x44
    stp w4, w5, [x1]
    ldxp w2, w3, [x1]
    check 153, x2, 0x33
    check 154, x3, 0x44
    stxp w6, w4, w3, [x1]
    check 155, x6, 0
    ldr x2, [x1]
    check 156, x2, 0x4400000033
    ldxp x2, x3, [x1]
    mov x4, #1
    mov x5, #2
    stlxp w6, x4, x5, [x1]
    check 157, x6, 0
    ldp x2, x3, [x1]
    check 158, x2, 1
    check 159, x3, 2
    stxp w6, x4, x5, [x1]
    check 160, x6, 1
    ldxr x2, [x1]
    clrex
    stxr w6, x4, [x1]
    check 161, x6, 1
    // flags: rmif, setf
    need id_aa64isar0_el1, 52, no_flagm
    setflags 0
    mov x1, #0xf0
    rmif x1, #4, #0xf
    flags 162, 0xf0000000
    setflags 0x20000000
    mov x1, #0x80
    setf8 w1
    flags 163, 0xb0000000
    setflags 0
    mov x1, #0x100
    setf8 w1
    flags 164, 0x50000000

no_flagm:
    // exception syndromes: the handler steps over one instruction after the return address
    mov x27, #165
    svc #0x1234
    nop
    check 165, x28, 0x56001234
    brk #0x42
    check 166, x28, 0xf2000042
    ldr x28, =NO_EXCEPTION
    hvc #1
    check 167, x28, UNDEF_ESR
    smc #0x77
    nop
    check 168, x28, 0x5e000077
    // big-endian data
    mrs x0, sctlr_el3
    orr x0, x0, #(1 << 25)
    msr sctlr_el3, x0
    isb
    adr x1, scratch
    movq x4, 0x11223344
    movq x5, 0x55667788
    stp w4, w5, [x1]
    ldrb w2, [x1]
    check 170, x2, 0x11
    ldr x2, [x1]
    check 171, x2, 0x1122334455667788
    ldxp w2, w3, [x1]
    check 172, x2, 0x11223344
    check 173, x3, 0x55667788
    stxp w6, w5, w4, [x1]
    check 174, x6, 0
    ldr x2, [x1]
    check 175, x2, 0x5566778811223344
    movq x6, 0xaaaaaaaa
    movq x7, 0xbbbbbbbb
    need id_aa64isar0_el1, 20, be_plain
    mov x2, x5
    mov x3, x4
    movq x6, 0xaaaaaaaa
    movq x7, 0xbbbbbbbb
    casp w2, w3, w6, w7, [x1]
    check 176, x2, 0x55667788
    check 177, x3, 0x11223344
    ldr x2, [x1]
    check 178, x2, 0xaaaaaaaabbbbbbbb
    movq x4, 0x0102030405060708
    movq x5, 0x1112131415161718
    stp x4, x5, [x1]
    ldrb w2, [x1, #8]
    check 179, x2, 0x11
    mov x2, x4
    mov x3, x5
    casp x2, x3, x6, x7, [x1]
    check 180, x2, 0x0102030405060708
    check 181, x3, 0x1112131415161718
    ldp x2, x3, [x1]
    check 182, x2, 0xaaaaaaaa
    check 183, x3, 0xbbbbbbbb
    b be_pairs
be_plain:
    stp x6, x7, [x1]
    movq x4, 0x0102030405060708
    movq x5, 0x1112131415161718
be_pairs:
    ldxp x2, x3, [x1]
    check 184, x2, 0xaaaaaaaa
    check 185, x3, 0xbbbbbbbb
    stxp w9, x4, x5, [x1]
    check 186, x9, 0
    ldp x2, x3, [x1]
    check 187, x2, 0x0102030405060708
    check 188, x3, 0x1112131415161718
    ldr q0, [x1]
    mov x2, v0.d[1]
    check 189, x2, 0x0102030405060708
    mov x2, v0.d[0]
    check 190, x2, 0x1112131415161718
    ldxr w2, [x1]
    check 191, x2, 0x01020304
    ldaxrh w2, [x1]
    check 192, x2, 0x0102
    need id_aa64isar0_el1, 20, be_done
    mov x3, #1
    ldaddh w3, w2, [x1]
    check 193, x2, 0x0102
    ldrh w2, [x1]
    check 194, x2, 0x0103
    mov x2, #0x0103
    mov x3, #0x7777
    cash w2, w3, [x1]
    ldrb w2, [x1]
    check 195, x2, 0x77
be_done:
    // DC ZVA zeroes its aligned block and nothing around it
    adr x1, zva_area
    mov x2, #-1
    mov x3, #0
1:  str x2, [x1, x3]
    add x3, x3, #8
    cmp x3, #1024
    b.ne 1b
    mrs x4, dczid_el0
    and x4, x4, #15
    mov x5, #4
    lsl x5, x5, x4
    add x6, x1, #512
    add x7, x6, x5, lsr #1
    dc zva, x7
    mov x3, #0
2:  ldr x2, [x1, x3]
    add x8, x1, x3
    add x9, x6, x5
    cmp x8, x6
    ccmp x8, x9, #2, hs
    csetm x10, hs
    same 196, x2, x10
    add x3, x3, #8
    cmp x3, #1024
    b.ne 2b
    mrs x2, currentel
    check 197, x2, 0xc
    // an ID register that is not there
    movq x15, UNDEF_ESR
    need id_aa64mmfr2_el1, 36, 3f
    movq x15, 0x62364001
3:
    ldr x28, =NO_EXCEPTION
    mrs x0, s3_1_c0_c0_3
    same 198, x28, x15
    ldr x28, =NO_EXCEPTION
    msr s3_1_c0_c0_3, x0
    check 199, x28, UNDEF_ESR
    b 4f
4:
    mrs x0, sctlr_el3
    bic x0, x0, #(1 << 25)
    msr sctlr_el3, x0
    isb
    // unallocated encodings
    undef 200, 0x32800000    // MOVZ's opc 01
    undef 201, 0x73000000    // bitfield opc 11
    undef 202, 0x93800000    // EXTR X with N clear
    undef 203, 0x68400000    // LDPSW without an offset of its own: LDNPSW
    undef 204, 0x48217c04    // CASP with an odd Rs
    undef 205, 0xf8a0c020    // LDAPR with Rs other than 31
    undef 206, 0x54000010    // B.cond with bit 4 set
    undef 207, 0xd503201e    // a hint with Rt other than 31
    undef 208, 0xf8800c00    // PRFM pre-indexed
    undef 209, 0x68000000    // STGP with the non-temporal index
    undef 210, 0xf8620820    // register offset with UXTB
    undef 211, 0xb9c00020    // LDRSW to a W register
    undef 212, 0xe9400000    // a pair with opc 11
    undef 213, 0x8b215420    // extended register shifted by 5
    undef 214, 0x0a018000    // W logical shifted by 32
    undef 215, 0x8bc10000    // ADD shifted by ROR
    undef 216, 0xfa410400    // CCMP with bit 10 set
    undef 217, 0xfa410010    // CCMP with bit 4 set
    undef 218, 0x9a810800    // CSEL with bit 11 set
    undef 219, 0xba810000    // CSEL with S set
    undef 220, 0xbb000000    // three-source op54 01
    undef 221, 0x9b40fc00    // SMULH with o0 set
    undef 222, 0x5ac00c00    // REV64 of a W register
    undef 223, 0x7ac00000    // RBIT with S set
    undef 224, 0xdac20000    // one-source opcode2 2
    undef 225, 0x3ac00800    // UDIV with S set
    undef 226, 0x1ac04c00    // CRC32X of a W register
    undef 227, 0x9ac04000    // CRC32B of an X register
    undef 228, 0x52c00000    // MOVZ W with hw 2
    undef 229, 0xd4a00001    // DCPS1
    undef 230, 0xd4400020    // HLT other than the semihosting call
    undef 231, 0xd4000000    // exception generation LL 00
    undef 232, 0x19000400    // RCPC unscaled with bits 11:10 set
    undef 233, 0xf8209000    // atomic o3:opc 1001
    undef 234, 0xd61f0001    // BR with op4 set
    undef 235, 0xd63f0400    // BLR with M alone
    undef 236, 0xd65f081f    // RETAA with Rn other than 31
    undef 237, 0x91c00000    // ADDG with bit 22 set
    undef 238, 0x9180c000    // ADDG with bits 15:14 set
    undef 239, 0xd503301f    // barrier op2 0
    undef 240, 0xd503307f    // barrier op2 3
    undef 241, 0xd50331ff    // SB with CRm set
    undef 242, 0xd501409f    // MSR immediate op1 1
    undef 243, 0xd69f0000    // ERET with Rn other than 31
    undef 244, 0x3c400800    // unprivileged load of a B register
    undef 245, 0x3cc00800    // unprivileged load of a Q register
    undef 246, 0xfc800800    // a SIMD size beyond 16 bytes
    undef 247, 0x38e00800    // LDRSB register offset with UXTB
    undef 248, 0xdc000000    // a SIMD literal with opc 11
    undef 249, 0xec400000    // a SIMD pair with opc 11
    // pointer authentication: without the feature its own instructions are unallocated and its hints do nothing;
    // with it but no key enabled, they all leave their registers as they were
    adr x30, data
    mov x0, x30
    hint #25                         // PACIASP
    same 250, x30, x0
    hint #34                         // BTI c
    mrs x16, id_aa64isar1_el1
    ldr x15, =0xff000ff0
    tst x16, x15
    b.ne has_pauth
    undef 251, 0xdac10020            // PACIA x0, x1
    undef 252, 0xf8200400            // LDRAA x0, [x0]
    undef 253, 0xd71f0800            // BRAA x0, x0
    undef 254, 0xd65f0bff            // RETAA
    b pauth_done
has_pauth:
    mov x27, #251
    mov x1, #0x1234
    .inst 0xdac10020                 // PACIA x0, x1
    same 251, x0, x30
    ldraa x2, [x0, #8]
    check 252, x2, 0x0807060504030201
    ldrab x2, [x0, #16]!
    check 253, x2, 0x100f0e0d0c0b0a09
    sub x2, x0, x30
    check 254, x2, 16
pauth_done:
    mov x27, #0
// Data in little-endian order again, for the literals and the block of the exit.
failed:
    mrs x0, sctlr_el3
    bic x0, x0, #(1 << 25)
    msr sctlr_el3, x0
    isb
    exit_status

    .balign 2048
vectors:
    .rept 4
    .balign 128
    b failed
    .endr
    .balign 128
    mrs x28, esr_el3
    add x26, x26, #1
    mrs x17, elr_el3
    add x17, x17, #4
    msr elr_el3, x17
    eret
    .rept 11
    .balign 128
    b failed
    .endr

    .data
    .balign 16
    .skip 12
    .word 0xdeadbeef
data:
    .byte 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7
    .byte 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16
    .byte 17, 18, 19, 20, 21, 22, 23, 24
    .balign 16
scratch:
    .skip 64
    .balign 1024
zva_area:
    .skip 1024
