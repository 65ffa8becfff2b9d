// SVE's element counts and predicate counts added to and taken from general registers and vectors, with and
// without saturation, and the immediates of INDEX, CPY, ASR, ASRD and the saturating arithmetic, at EL3 with a
// vector of 64 bytes: the counts at the edges of each width, the 32-bit forms' extension into the X register, and
// the shifts and immediates at the element width.
//
// The result goes out through semihosting: exit status 0 when every check passed, else the number of the check that
// failed.

    .arch armv8.2-a+sve2
#include "../runtime/el3_program.S"
.macro check step, reg, value
    mov x27, #\step
    ldr x26, =\value
    cmp \reg, x26
    b.ne fail
.endm
    .text
    .global _start
_start:
    fp_and_sve_on 3                        // 64 bytes
    // UQDECW W0 by a count above the value gives 0, and bits 63:32 clear
    ldr x0, =0xffffffff00000005
    uqdecw w0
    check 1, x0, 0
    // UQDECW W0 by a count below the value: 32-bit arithmetic, the top clear
    ldr x0, =0xffffffff00000105
    uqdecw w0
    check 2, x0, 0x105 - 16
    // SQINCW W0 with a count of 0 (VL256 of 16 words) still sign-extends W0
    ldr x0, =0x0000000080000000
    sqincw x0, w0, vl256
    check 3, x0, 0xffffffff80000000
    // SQINCD X0 near the top saturates
    ldr x0, =0x7ffffffffffffffe
    sqincd x0
    check 4, x0, 0x7fffffffffffffff
    // SQDECB X0 near the bottom
    ldr x0, =0x8000000000000010
    sqdecb x0, all, mul #2
    check 5, x0, 0x8000000000000000
    // UQINCH W0 at the top
    ldr x0, =0x00000000fffffff0
    uqinch w0
    check 6, x0, 0xffffffff
    // SQDECH W0: sign-extended result
    mov x0, #5
    sqdech x0, w0
    check 7, x0, 0xffffffffffffffe5
    // UQINCD X0 saturates at the top
    mov x0, #-3
    uqincd x0
    check 8, x0, 0xffffffffffffffff
    // The counts of active elements of a predicate
    ptrue p0.s
    mov x0, #-1
    uqdecp x0, p0.s
    check 9, x0, 0xffffffffffffffef
    ldr x0, =0x7ffffff8
    sqincp x0, p0.s, w0
    check 10, x0, 0x7fffffff
    ldr x0, =0xfffffffffffffffe
    uqincp x0, p0.b
    check 11, x0, 0xffffffffffffffff
    mov x0, #3
    uqdecp w0, p0.h
    check 12, x0, 0
    // The vector forms: UQDECW of 5 by 16 gives 0; SQINCH of 0x7ff0 by 64 saturates
    mov z0.s, #5
    uqdecw z0.s
    umov x0, v0.d[0]
    check 13, x0, 0
    mov z0.h, #0x7ff0
    sqinch z0.h, all, mul #2
    umov w0, v0.h[3]
    check 14, x0, 0x7fff
    mov z0.d, #-2
    sqdecd z0.d
    umov x0, v0.d[1]
    check 15, x0, 0xfffffffffffffff6
    // INDEX of bytes from 15 by -16 wraps at the element
    index z1.b, #15, #-16
    umov w0, v1.b[1]
    check 16, x0, 0xff
    umov w0, v1.b[2]
    check 17, x0, 0xef
    // CPY of halfwords #1, LSL #8
    ptrue p1.h
    mov z2.h, p1/m, #1, lsl #8
    umov w0, v2.h[7]
    check 18, x0, 256
    // ASR #8 of bytes is ASR #7
    mov z3.b, #-128
    asr z3.b, z3.b, #8
    umov w0, v3.b[5]
    check 19, x0, 0xff
    // ASRD by the element size, and by 1 of a negative value, which rounds toward zero
    mov z4.h, #-5
    asrd z4.h, p1/m, z4.h, #16
    umov w0, v4.h[2]
    check 20, x0, 0
    mov z4.s, #-5
    ptrue p2.s
    asrd z4.s, p2/m, z4.s, #1
    umov w0, v4.s[2]
    check 21, x0, 0xfffffffe
    // SUB of halfwords #255, LSL #8 wraps
    mov z5.h, #0
    sub z5.h, z5.h, #0xff00
    umov w0, v5.h[1]
    check 22, x0, 0x0100
    // The immediates of the saturating arithmetic are unsigned: UQSUB of 0 by 1, SQADD of 100 and 255, SQSUB of
    // 100 and of -32000 by 0xff00
    mov z6.b, #0
    uqsub z6.b, z6.b, #1
    umov w0, v6.b[0]
    check 23, x0, 0
    mov z6.b, #100
    sqadd z6.b, z6.b, #255
    umov w0, v6.b[0]
    check 24, x0, 127
    mov z6.h, #100
    sqsub z6.h, z6.h, #0xff00
    umov w0, v6.h[0]
    check 25, x0, 0x8000
    mov z6.h, #-32000
    sqsub z6.h, z6.h, #0xff00
    umov w0, v6.h[0]
    check 26, x0, 0x8000
    // DECP of a vector by the three active doublewords
    mov z7.d, #10
    ptrue p3.d, vl3
    decp z7.d, p3.d
    umov x0, v7.d[0]
    check 27, x0, 7
    // SQDECP of a vector saturates at the bottom
    mov w1, #0x80000002 & 0xffff
    movk w1, #0x8000, lsl #16
    dup z7.s, w1
    sqdecp z7.s, p0.s
    umov w0, v7.s[3]
    check 28, x0, 0x80000000
    mov x27, #0
    exit_status
