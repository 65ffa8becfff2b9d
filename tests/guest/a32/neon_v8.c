// The Neon instructions of ARMv8.1 to ARMv8.6: dot products, complex arithmetic, the widening multiply-adds of
// halves, the 8-bit and BFloat16 matrix multiplies and dot products, and half-precision arithmetic; and VSLI. Each runs
// on pseudo-random registers against a scalar model in C, and the program prints a line for each: "ok", or the first
// difference. It runs at EL0, under Linux.
//
// Operands avoid denormals, NaNs and overflow, where Neon's standard FPSCR value and the C library's would differ.

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

// Runs the instructions of the OPS list on generated registers and checks every destination byte
// against a model in C. OPS is expanded twice: DEFINE turns a row into a run_ function holding the
// instruction and a model_ function holding the C version, and CASE turns it into an entry of the
// cases array. main fills d, a and b by the kinds an entry names, hands each function its own copy
// of d, and compares the copies. All operands come from one generator state, so adding, removing
// or reordering rows changes the operands of the rows after them.
__asm__(".arch armv8.6-a\n.fpu neon-fp-armv8\n.arch_extension i8mm\n.arch_extension fp16fml\n"
        ".arch_extension dotprod\n.arch_extension fp16\n");

// Sixteen bytes stand for one Q register, or for two D registers with the lower one first. Models
// of D-register forms write only the first eight bytes; the others must then come back from the
// instruction unchanged.
typedef struct {
    uint8_t b[16];
} Q;

// The fixed start makes each run use the same operands. It must not be zero, since the shifts and
// XORs below would then give zero for ever.
static uint32_t state = 0x6a09e667;

// A 32-bit xorshift step: it is a one-to-one mapping, so a nonzero state never becomes zero.
static uint32_t next(void) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// Elements of a register, in memory order.
static uint16_t get16(const Q* q, int i) { return (uint16_t)(q->b[2 * i] | q->b[2 * i + 1] << 8); }
static void set16(Q* q, int i, uint16_t v) {
    q->b[2 * i] = (uint8_t)v;
    q->b[2 * i + 1] = (uint8_t)(v >> 8);
}
// Word i is made of halves 2i and 2i + 1, low half first, so word 1 is bytes 4 to 7.
static uint32_t get32(const Q* q, int i) { return (uint32_t)get16(q, 2 * i) | (uint32_t)get16(q, 2 * i + 1) << 16; }
static void set32(Q* q, int i, uint32_t v) {
    set16(q, 2 * i, (uint16_t)v);
    set16(q, 2 * i + 1, (uint16_t)(v >> 16));
}
// The bits go through memcpy because reading them through a pointer of another type would break
// C's aliasing rules.
static float getf(const Q* q, int i) {
    const uint32_t bits = get32(q, i);
    float f;
    memcpy(&f, &bits, 4);
    return f;
}
static void setf(Q* q, int i, float f) {
    uint32_t bits;
    memcpy(&bits, &f, 4);
    set32(q, i, bits);
}

// Widening is exact, since a single holds every half value, so the models can calculate in float
// or double without an error from their inputs.
static float h2f(uint16_t h) {
    __fp16 x;
    memcpy(&x, &h, 2);
    return x;
}

/// A value that a half holds exactly.
static uint16_t f2h(float f) {
    const __fp16 x = (__fp16)f;
    uint16_t h;
    memcpy(&h, &x, 2);
    return h;
}

/// x rounded to `bits` significant bits, to nearest with ties to even or, with `odd`, by truncation with the last bit
/// set when that was inexact. Below 2^`min_exponent` the bits are fewer, as for a denormal.
static double round_bits(double x, int bits, int min_exponent, int odd) {
    // Zero has no leading bit to count from, and returning it as it came keeps its sign.
    if (x == 0) {
        return x;
    }
    int exponent;
    (void)frexp(x, &exponent);
    // frexp gives a fraction in [0.5, 1), so the leading bit of x has the weight 2^(exponent - 1).
    // For a half, 2^-16 lies two below the minimum of -14, so 11 bits become 9 and the last one
    // weighs 2^-24, the smallest step a half has.
    if (exponent - 1 < min_exponent) {
        bits -= min_exponent - (exponent - 1);
    }
    // Scaling puts the bits to keep in the integer part, so rounding to an integer rounds to that
    // many bits. With 3 bits, 4.5 stays 4.5 here; to nearest it gives 4, the even neighbour, and
    // to odd it is cut to 4 and then becomes 5.
    const double scaled = ldexp(frexp(x, &exponent), bits);
    double r = odd ? trunc(scaled) : nearbyint(scaled);
    if (odd && r != scaled) {
        // The bit is set in the magnitude and the sign put back after. On a negative integer it
        // would go the wrong way: -4 | 1 is -3, where -4.5 must give -5.
        r = copysign((double)((int64_t)fabs(r) | 1), r);
    }
    return ldexp(r, exponent - bits);
}

// 11 bits and -14 are the precision and lowest normal exponent of a half. All rounding happens in
// round_bits, so both later conversions are exact; going from double through float without it
// could round twice.
static uint16_t d2h(double x) { return f2h((float)round_bits(x, 11, -14, 0)); }
// The same for a single, with 24 bits and a lowest normal exponent of -126, rounded to odd as the
// BFloat16 dot products need.
static float d2f_odd(double x) { return (float)round_bits(x, 24, -126, 1); }

// Operands: a sign and a moderate exponent.
enum Kind { BYTES, HALVES, SINGLES, BFLOATS, SMALL_INTS };

// The magnitude is at least 2^-range and below 2^(range + 1), never zero: nice(4) gives 1/16 up to
// just under 32.
static float nice(int range) {
    const float mantissa = 1.0f + (float)(next() & 0x7ff) / 2048.0f;
    // The remainder is unsigned, so it is cast to int before range is subtracted; otherwise the
    // negative exponents would wrap to huge values.
    const float value = ldexpf(mantissa, (int)(next() % (2 * range + 1)) - range);
    return next() & 1 ? -value : value;
}

// Random bytes go in first and are the whole result for BYTES. The other kinds then overwrite all
// sixteen.
static void fill(Q* q, enum Kind kind) {
    for (int i = 0; i < 16; i++) {
        q->b[i] = (uint8_t)next();
    }
    switch (kind) {
    case HALVES:
        for (int i = 0; i < 8; i++) {
            // nice gives 12 significant bits and a half has 11, so this conversion may round, even
            // up to 32.
            set16(q, i, f2h(nice(4)));
        }
        break;
    case SINGLES:
        for (int i = 0; i < 4; i++) {
            setf(q, i, nice(8));
        }
        break;
    case BFLOATS:
        for (int i = 0; i < 8; i++) {
            float f = nice(6);
            uint32_t bits;
            memcpy(&bits, &f, 4);
            // A BFloat16 is the upper half of a single, so dropping the low 16 bits cuts the
            // fraction to 7 bits.
            set16(q, i, (uint16_t)(bits >> 16));
        }
        break;
    case SMALL_INTS:
        for (int i = 0; i < 8; i++) {
            // From -1000 to 1000, which fits in the 11 significant bits of a half, so the
            // fixed-point conversion in half_op is exact.
            set16(q, i, (uint16_t)(int16_t)((int)(next() % 2001) - 1000));
        }
        break;
    default: break;
    }
}

/// q0 = d, q1 = a, q2 = b, then the instruction, then d = q0.
#define RUN(name, text)                                                                                         \
    static void run_##name(Q* d, const Q* a, const Q* b) {                                                      \
        __asm__ volatile("vld1.8 {d0-d1}, [%0]\n\tvld1.8 {d2-d3}, [%1]\n\tvld1.8 {d4-d5}, [%2]\n\t" text "\n\t" \
                         "vst1.8 {d0-d1}, [%0]"                                                                 \
                         :                                                                                      \
                         : "r"(d), "r"(a), "r"(b)                                                               \
                         : "memory", "d0", "d1", "d2", "d3", "d4", "d5");                                       \
    }

// Models. Each updates d from a and b as the instruction does.

/// The dot products of groups of four bytes, signed or not; `index` >= 0 takes group `index` of b for all.
static void dot(Q* d, const Q* a, const Q* b, int words, int a_signed, int b_signed, int index) {
    for (int i = 0; i < words; i++) {
        int32_t sum = (int32_t)get32(d, i);
        for (int k = 0; k < 4; k++) {
            // The signedness decides how a byte widens: 0xff is -1 if signed and 255 if not.
            const int x = a_signed ? (int8_t)a->b[4 * i + k] : a->b[4 * i + k];
            // The index counts groups over the whole of b, not within a D register: d5[0] is group
            // 2, bytes 8 to 11, because b is loaded into d4 and d5.
            const int g = index >= 0 ? index : i;
            const int y = b_signed ? (int8_t)b->b[4 * g + k] : b->b[4 * g + k];
            // d starts as random bits, so the sum may overflow. Adding as unsigned wraps modulo
            // 2^32, where signed overflow would be undefined.
            sum = (int32_t)((uint32_t)sum + (uint32_t)(x * y));
        }
        set32(d, i, (uint32_t)sum);
    }
}

// Each operand holds two rows of eight bytes, and the rows of b serve as the columns of the second
// matrix. Word 1 of d, row 0 and column 1, thus gains bytes 0 to 7 of a times bytes 8 to 15 of b.
static void matrix(Q* d, const Q* a, const Q* b, int a_signed, int b_signed) {
    Q r = *d;
    for (int row = 0; row < 2; row++) {
        for (int column = 0; column < 2; column++) {
            uint32_t sum = get32(d, 2 * row + column);
            for (int k = 0; k < 8; k++) {
                const int x = a_signed ? (int8_t)a->b[8 * row + k] : a->b[8 * row + k];
                const int y = b_signed ? (int8_t)b->b[8 * column + k] : b->b[8 * column + k];
                sum += (uint32_t)(x * y);
            }
            set32(&r, 2 * row + column, sum);
        }
    }
    *d = r;
}

/// VCMLA of singles or halves by `rotation` quarter turns; `index` >= 0 takes complex number `index` of b for all.
static void complex_mla(Q* d, const Q* a, const Q* b, int count, int half, int rotation, int index) {
    for (int i = 0; i < count; i += 2) {
        // j is the element where the complex number of b starts: number 3 in halves is elements 6
        // and 7, which is d5[1].
        const int j = index >= 0 ? 2 * index : i;
        // Odd rotations multiply by the imaginary part of a and swap the parts of b. Rotation 0
        // adds ar * br and ar * bi; rotation 1 adds -ai * bi and ai * br, so the two in turn make
        // the full complex product. Rotations 2 and 3 are those with the signs reversed.
        const int im = rotation & 1;
        const double e = half ? h2f(get16(a, i + im)) : getf(a, i + im);
        double re_factor = half ? h2f(get16(b, j + im)) : getf(b, j + im);
        double im_factor = half ? h2f(get16(b, j + !im)) : getf(b, j + !im);
        if (rotation == 1 || rotation == 2) {
            re_factor = -re_factor;
        }
        if (rotation >= 2) {
            im_factor = -im_factor;
        }
        // One rounding of each fused product: for halves, the sum is exact in double.
        if (half) {
            set16(d, i, d2h(e * re_factor + h2f(get16(d, i))));
            set16(d, i + 1, d2h(e * im_factor + h2f(get16(d, i + 1))));
        } else {
            // The factors began as singles, so the casts back lose nothing, and fmaf rounds only
            // once.
            setf(d, i, fmaf((float)e, (float)re_factor, getf(d, i)));
            setf(d, i + 1, fmaf((float)e, (float)im_factor, getf(d, i + 1)));
        }
    }
}

// Adds b turned by a quarter: i * b is (-bi, br), so 90 degrees gives (ar - bi, ai + br), and 270
// degrees the opposite signs.
static void complex_add(Q* d, const Q* a, const Q* b, int count, int half, int rotate_270) {
    for (int i = 0; i < count; i += 2) {
        const float ar = half ? h2f(get16(a, i)) : getf(a, i), ai = half ? h2f(get16(a, i + 1)) : getf(a, i + 1);
        const float br = half ? h2f(get16(b, i)) : getf(b, i), bi = half ? h2f(get16(b, i + 1)) : getf(b, i + 1);
        const float re = rotate_270 ? ar + bi : ar - bi, imag = rotate_270 ? ai - br : ai + br;
        if (half) {
            // With the operands that fill makes for halves, the sum is exact in float, so this
            // conversion is the only rounding.
            set16(d, i, f2h(re));
            set16(d, i + 1, f2h(imag));
        } else {
            setf(d, i, re);
            setf(d, i + 1, imag);
        }
    }
}

/// VFMAL and VFMSL: singles of d gain the products of halves; `index` >= 0 takes half `index` of b for all.
static void widening_mla(Q* d, const Q* a, const Q* b, int count, int subtract, int index) {
    for (int i = 0; i < count; i++) {
        const float x = h2f(get16(a, i)), y = h2f(get16(b, index >= 0 ? index : i));
        // Negating x before the fused step is exact, so VFMSL also rounds only once.
        setf(d, i, fmaf(subtract ? -x : x, y, getf(d, i)));
    }
}

static float bf2f(uint16_t h) {
    const uint32_t bits = (uint32_t)h << 16;
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

/// The step of the BFloat16 dot products: sum plus two products, each sum rounded to odd.
static float bf_pair(float sum, uint32_t x, uint32_t y) {
    // Two 8-bit significands give at most 16 bits, so each product is exact in double.
    const double low = (double)bf2f((uint16_t)x) * bf2f((uint16_t)y);
    const double high = (double)bf2f((uint16_t)(x >> 16)) * bf2f((uint16_t)(y >> 16));
    // The order matters: the two products are added and rounded first, and only then joined to the
    // running sum and rounded again.
    return d2f_odd((double)sum + d2f_odd(low + high));
}

// The index picks a pair of BFloat16 values, a whole 32-bit word of b, and not a single half.
static void bf_dot(Q* d, const Q* a, const Q* b, int words, int index) {
    for (int i = 0; i < words; i++) {
        setf(d, i, bf_pair(getf(d, i), get32(a, i), get32(b, index >= 0 ? index : i)));
    }
}

// Rows and columns are laid out as in matrix. Each element takes two steps of bf_pair, the second
// starting from the rounded result of the first, so swapping the pairs could change the last bit.
static void bf_matrix(Q* d, const Q* a, const Q* b) {
    Q r = *d;
    for (int row = 0; row < 2; row++) {
        for (int column = 0; column < 2; column++) {
            const float first = bf_pair(getf(d, 2 * row + column), get32(a, 2 * row), get32(b, 2 * column));
            setf(&r, 2 * row + column, bf_pair(first, get32(a, 2 * row + 1), get32(b, 2 * column + 1)));
        }
    }
    *d = r;
}

// `top` chooses the odd halves of a, and of b too unless `index` names one half for all.
static void bf_mla(Q* d, const Q* a, const Q* b, int top, int index) {
    for (int i = 0; i < 4; i++) {
        const float x = bf2f(get16(a, 2 * i + top)), y = bf2f(get16(b, index >= 0 ? index : 2 * i + top));
        setf(d, i, fmaf(x, y, getf(d, i)));
    }
}

static void bf_convert(Q* d, const Q* a, const Q* b) {
    (void)b;
    for (int i = 0; i < 4; i++) {
        const uint32_t bits = get32(a, i);
        // Rounds to nearest, ties to even: the lowest kept bit decides whether a tie carries.
        // 0x3f808000 plus 0x7fff stays at 0x3f80, while 0x3f818000 plus 0x8000 carries to 0x3f82.
        set16(d, i, (uint16_t)((bits + 0x7fff + ((bits >> 16) & 1)) >> 16));
    }
}

// Half precision, element by element; `scalar` >= 0 takes element `scalar` of b for all.
enum HalfOp { H_ADD, H_MUL, H_MLA, H_FMA, H_ABS, H_NEG, H_MAXNM, H_CGT_ZERO, H_ROUND_AWAY, H_TO_S16, H_FROM_S16_4 };

// x, y and z are read for every operation, used or not. Those that work on bits or integers take
// the element with get16 instead, since x would have read it as a half.
static void half_op(Q* d, const Q* a, const Q* b, int count, enum HalfOp op, int scalar) {
    for (int i = 0; i < count; i++) {
        const float x = h2f(get16(a, i)), y = h2f(get16(b, scalar >= 0 ? scalar : i)), z = h2f(get16(d, i));
        uint16_t r = 0;
        switch (op) {
        case H_ADD: r = f2h(x + y); break;
        case H_MUL: r = f2h(x * y); break;
        // The product is rounded to a half before the addition, which rounds again; H_FMA below
        // keeps the product exact and rounds once, so the two can differ in the last bit.
        case H_MLA: r = f2h(z + h2f(f2h(x * y))); break;
        case H_FMA: r = d2h((double)x * y + z); break;
        case H_ABS: r = get16(a, i) & 0x7fff; break;
        case H_NEG: r = get16(a, i) ^ 0x8000; break;
        // Enough because fill makes no NaNs or zeros for halves, so equal operands have equal
        // bits.
        case H_MAXNM: r = f2h(x > y ? x : y); break;
        case H_CGT_ZERO: r = x > 0 ? 0xffff : 0; break;
        // roundf takes halfway cases away from zero, 2.5 to 3 and -2.5 to -3, and keeps the sign
        // of a result of zero.
        case H_ROUND_AWAY: r = f2h(roundf(x)); break;
        // The cast cuts towards zero, -2.75 to -2, and the operands, at most 32 in magnitude, fit
        // easily.
        case H_TO_S16: r = (uint16_t)(int16_t)x; break;
        // Four fraction bits divide the integer by 16: 1000 gives 62.5.
        case H_FROM_S16_4: r = f2h((float)(int16_t)get16(a, i) / 16.0f); break;
        }
        set16(d, i, r);
    }
}

/// VSLI: each element of a shifted left into d, whose bits below the shift stay.
static void shift_insert(Q* d, const Q* a, int bytes, int bits, int shift) {
    for (int i = 0; i < bytes * 8 / bits; i++) {
        uint64_t x = 0, y = 0;
        // Copying into the low bytes of a zeroed 64-bit integer lets one loop serve every element
        // size; it relies on little-endian order.
        memcpy(&x, a->b + i * bits / 8, (size_t)bits / 8);
        memcpy(&y, d->b + i * bits / 8, (size_t)bits / 8);
        const uint64_t kept = (1ull << shift) - 1;
        // Bits shifted out of the element are lost when only its own bytes are copied back. For
        // vsli.8 by 3, 0xff over 0x05 gives 0x7f8 | 5 = 0x7fd, stored as 0xfd.
        const uint64_t r = (x << shift & ~kept) | (y & kept);
        memcpy(d->b + i * bits / 8, &r, (size_t)bits / 8);
    }
}

// The instructions, with their models and the kinds of d, a and b.
#define OPS(X)                                                                                                    \
    X(vsdot_d, "vsdot.s8 d0, d2, d4", dot(d, a, b, 2, 1, 1, -1), BYTES, BYTES, BYTES)                             \
    X(vsdot_q, "vsdot.s8 q0, q1, q2", dot(d, a, b, 4, 1, 1, -1), BYTES, BYTES, BYTES)                             \
    X(vudot_q, "vudot.u8 q0, q1, q2", dot(d, a, b, 4, 0, 0, -1), BYTES, BYTES, BYTES)                             \
    X(vusdot_d, "vusdot.s8 d0, d2, d4", dot(d, a, b, 2, 0, 1, -1), BYTES, BYTES, BYTES)                           \
    X(vsdot_idx, "vsdot.s8 q0, q1, d4[1]", dot(d, a, b, 4, 1, 1, 1), BYTES, BYTES, BYTES)                         \
    X(vudot_idx, "vudot.u8 d0, d2, d5[0]", dot(d, a, b, 2, 0, 0, 2), BYTES, BYTES, BYTES)                         \
    X(vusdot_idx, "vusdot.s8 q0, q1, d4[0]", dot(d, a, b, 4, 0, 1, 0), BYTES, BYTES, BYTES)                       \
    X(vsudot_idx, "vsudot.u8 q0, q1, d4[1]", dot(d, a, b, 4, 1, 0, 1), BYTES, BYTES, BYTES)                       \
    X(vsmmla, "vsmmla.s8 q0, q1, q2", matrix(d, a, b, 1, 1), BYTES, BYTES, BYTES)                                 \
    X(vummla, "vummla.u8 q0, q1, q2", matrix(d, a, b, 0, 0), BYTES, BYTES, BYTES)                                 \
    X(vusmmla, "vusmmla.s8 q0, q1, q2", matrix(d, a, b, 0, 1), BYTES, BYTES, BYTES)                               \
    X(vcmla_0, "vcmla.f32 q0, q1, q2, #0", complex_mla(d, a, b, 4, 0, 0, -1), SINGLES, SINGLES, SINGLES)          \
    X(vcmla_90, "vcmla.f32 q0, q1, q2, #90", complex_mla(d, a, b, 4, 0, 1, -1), SINGLES, SINGLES, SINGLES)        \
    X(vcmla_180, "vcmla.f32 d0, d2, d4, #180", complex_mla(d, a, b, 2, 0, 2, -1), SINGLES, SINGLES, SINGLES)      \
    X(vcmla_270, "vcmla.f32 q0, q1, q2, #270", complex_mla(d, a, b, 4, 0, 3, -1), SINGLES, SINGLES, SINGLES)      \
    X(vcmla_f16, "vcmla.f16 q0, q1, q2, #90", complex_mla(d, a, b, 8, 1, 1, -1), HALVES, HALVES, HALVES)          \
    X(vcmla_idx, "vcmla.f32 q0, q1, d4[0], #180", complex_mla(d, a, b, 4, 0, 2, 0), SINGLES, SINGLES, SINGLES)    \
    X(vcmla_f16_idx, "vcmla.f16 q0, q1, d5[1], #270", complex_mla(d, a, b, 8, 1, 3, 3), HALVES, HALVES, HALVES)   \
    X(vcadd_90, "vcadd.f32 q0, q1, q2, #90", complex_add(d, a, b, 4, 0, 0), SINGLES, SINGLES, SINGLES)            \
    X(vcadd_270, "vcadd.f16 d0, d2, d4, #270", complex_add(d, a, b, 4, 1, 1), HALVES, HALVES, HALVES)             \
    X(vfmal_d, "vfmal.f16 d0, s4, s8", widening_mla(d, a, b, 2, 0, -1), SINGLES, HALVES, HALVES)                  \
    X(vfmsl_q, "vfmsl.f16 q0, d2, d4", widening_mla(d, a, b, 4, 1, -1), SINGLES, HALVES, HALVES)                  \
    X(vfmal_idx, "vfmal.f16 d0, s4, s8[1]", widening_mla(d, a, b, 2, 0, 1), SINGLES, HALVES, HALVES)              \
    X(vfmsl_idx, "vfmsl.f16 q0, d2, d4[3]", widening_mla(d, a, b, 4, 1, 3), SINGLES, HALVES, HALVES)              \
    X(vdot_bf16, "vdot.bf16 q0, q1, q2", bf_dot(d, a, b, 4, -1), SINGLES, BFLOATS, BFLOATS)                       \
    X(vdot_bf16_idx, "vdot.bf16 d0, d2, d4[1]", bf_dot(d, a, b, 2, 1), SINGLES, BFLOATS, BFLOATS)                 \
    X(vmmla_bf16, "vmmla.bf16 q0, q1, q2", bf_matrix(d, a, b), SINGLES, BFLOATS, BFLOATS)                         \
    X(vfmab, "vfmab.bf16 q0, q1, q2", bf_mla(d, a, b, 0, -1), SINGLES, BFLOATS, BFLOATS)                          \
    X(vfmat, "vfmat.bf16 q0, q1, q2", bf_mla(d, a, b, 1, -1), SINGLES, BFLOATS, BFLOATS)                          \
    X(vfmat_idx, "vfmat.bf16 q0, q1, d4[3]", bf_mla(d, a, b, 1, 3), SINGLES, BFLOATS, BFLOATS)                    \
    X(vcvt_bf16, "vcvt.bf16.f32 d0, q1", bf_convert(d, a, b), BYTES, SINGLES, BYTES)                              \
    X(vadd_f16, "vadd.f16 q0, q1, q2", half_op(d, a, b, 8, H_ADD, -1), HALVES, HALVES, HALVES)                    \
    X(vmla_f16_idx, "vmla.f16 d0, d2, d4[2]", half_op(d, a, b, 4, H_MLA, 2), HALVES, HALVES, HALVES)              \
    X(vmul_f16_idx, "vmul.f16 q0, q1, d4[1]", half_op(d, a, b, 8, H_MUL, 1), HALVES, HALVES, HALVES)              \
    X(vfma_f16, "vfma.f16 q0, q1, q2", half_op(d, a, b, 8, H_FMA, -1), HALVES, HALVES, HALVES)                    \
    X(vabs_f16, "vabs.f16 q0, q1", half_op(d, a, b, 8, H_ABS, -1), HALVES, HALVES, HALVES)                        \
    X(vneg_f16, "vneg.f16 d0, d2", half_op(d, a, b, 4, H_NEG, -1), HALVES, HALVES, HALVES)                        \
    X(vmaxnm_f16, "vmaxnm.f16 q0, q1, q2", half_op(d, a, b, 8, H_MAXNM, -1), HALVES, HALVES, HALVES)              \
    X(vcgt_f16, "vcgt.f16 q0, q1, #0", half_op(d, a, b, 8, H_CGT_ZERO, -1), HALVES, HALVES, HALVES)               \
    X(vrinta_f16, "vrinta.f16 q0, q1", half_op(d, a, b, 8, H_ROUND_AWAY, -1), HALVES, HALVES, HALVES)             \
    X(vcvt_s16_f16, "vcvt.s16.f16 q0, q1", half_op(d, a, b, 8, H_TO_S16, -1), HALVES, HALVES, HALVES)             \
    X(vcvt_f16_s16, "vcvt.f16.s16 q0, q1, #4", half_op(d, a, b, 8, H_FROM_S16_4, -1), HALVES, SMALL_INTS, HALVES) \
    X(vsli_32, "vsli.32 q0, q1, #18", shift_insert(d, a, 16, 32, 18), BYTES, BYTES, BYTES)                        \
    X(vsli_8, "vsli.8 d0, d2, #3", shift_insert(d, a, 8, 8, 3), BYTES, BYTES, BYTES)

// The model column is pasted in as the function's body, so its d, a and b are the parameters here
// and those names must stay the same.
#define DEFINE(name, text, model, dk, ak, bk) \
    RUN(name, text)                           \
    static void model_##name(Q* d, const Q* a, const Q* b) { model; }
// This has to come before the cases array, whose entries point to the functions defined here.
OPS(DEFINE)

typedef struct {
    const char* name;
    void (*run)(Q*, const Q*, const Q*);
    void (*model)(Q*, const Q*, const Q*);
    // The kinds say how fill makes each register, and have to suit the element type that the
    // instruction reads there.
    enum Kind d, a, b;
} Case;

#define CASE(name, text, model, dk, ak, bk) {#name, run_##name, model_##name, dk, ak, bk},
static const Case cases[] = {OPS(CASE)};

int main(void) {
    for (size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
        int failed = 0;
        // Stops at the first difference, so a case prints one line however many rounds would fail.
        for (int i = 0; i < 500 && !failed; i++) {
            Q d, a, b;
            fill(&d, cases[c].d);
            fill(&a, cases[c].a);
            fill(&b, cases[c].b);
            // Both start from the same d because many of the instructions add to it or leave part
            // of it alone.
            Q got = d, expected = d;
            cases[c].run(&got, &a, &b);
            cases[c].model(&expected, &a, &b);
            // Compares bits and not values, so a zero of the wrong sign or a change in the
            // untouched upper half counts as a difference.
            if (memcmp(&got, &expected, sizeof(Q)) != 0) {
                failed = 1;
                printf("%s FAIL:", cases[c].name);
                // Highest byte first, so each group of four reads as a 32-bit word, with word 3 on
                // the left.
                for (int k = 15; k >= 0; k--) {
                    printf("%s%02x", k % 4 == 3 ? " " : "", got.b[k]);
                }
                printf(" expected");
                for (int k = 15; k >= 0; k--) {
                    printf("%s%02x", k % 4 == 3 ? " " : "", expected.b[k]);
                }
                printf("\n");
            }
        }
        if (!failed) {
            printf("%s ok\n", cases[c].name);
        }
    }
    // The status is 0 even after a difference; only the printed lines tell the outcome.
    return 0;
}
