// The AdvSIMD shifts by register and by immediate, saturating arithmetic, the doubling multiplies, narrowing and the
// integer reductions across lanes, against a model of each lane worked out from the architecture's definitions:
// shifts at and beyond the element width, negative and large shift counts, rounding at the width's edge, saturation
// and FPSR.QC, the halves that the narrowing and long forms take and keep, and the bits above the result, up to the
// SVE vector length where the CPU has SVE.

#include "guest.h"

// A signed 128-bit type lets the model do arithmetic exactly and clamp or truncate afterwards. The
// widest intermediate is an unsigned 64-bit lane shifted left by 63, which stays below 2^127.
typedef __int128 Wide;

// QC is sticky: an instruction that saturates sets it and others leave it as it was, so the run
// functions clear FPSR just before the instruction under test.
enum { FPSR_QC = 1 << 27 };

// main sets this once, before the first form runs. A value above 16 also switches the run
// functions to loading and storing the whole z0, so it must stay 16 where SVE instructions cannot
// run.
static int vector_bytes = 16;  // the SVE vector length, or 16 without SVE

// main calls this where the ID register reports SVE, ahead of rdvl and of the run functions' z0
// accesses.
void sve_enable(void);

// The fixed seed makes each run draw the same lanes, so a reported failure can be repeated. It
// must not be zero, because the xorshift in next() maps zero to zero.
static uint64_t state = 0x9e3779b97f4a7c15;

// A 64-bit xorshift generator. Each step is invertible, so a state that starts non-zero stays
// non-zero and zero is not returned.
static uint64_t next(void) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

/// The register images: the destination's before and after, and the two sources. Bytes above 16 of the
/// destination start as all ones, and every form must leave them zero.
static uint8_t dest[256] __attribute__((aligned(16)));
static uint8_t source_a[16] __attribute__((aligned(16))), source_b[16] __attribute__((aligned(16)));

// A run function takes no arguments: it works on dest, source_a and source_b, so the caller fills
// those first and keeps a copy of dest if it needs the old value.
typedef uint32_t (*Run)(void);

// Loads v0 (the whole register where there is SVE), v1 and v2, clears FPSR, runs the instruction and stores v0,
// the whole register where there is SVE; returns FPSR.
#define FORM(name, insn)                                                                                 \
    static uint32_t name(void) {                                                                         \
        uint64_t fpsr;                                                                                   \
        asm volatile(".arch_extension sve\n.arch_extension rdm\n"                                        \
                     "ldr q1, [%[a]]\n"                                                                  \
                     "ldr q2, [%[b]]\n"                                                                  \
                     "ldr q0, [%[d]]\n"                                                                  \
                     "cmp %w[sve], #0\n"                                                                 \
                     "b.eq 1f\n"                                                                         \
                     "ldr z0, [%[d]]\n"                                                                  \
                     "1: msr fpsr, xzr\n" insn "\n"                                                      \
                     "mrs %[fpsr], fpsr\n"                                                               \
                     "str q0, [%[d]]\n"                                                                  \
                     "cmp %w[sve], #0\n"                                                                 \
                     "b.eq 2f\n"                                                                         \
                     "str z0, [%[d]]\n"                                                                  \
                     "2:\n"                                                                              \
                     : [fpsr] "=&r"(fpsr)                                                                \
                     : [a] "r"(source_a), [b] "r"(source_b), [d] "r"(dest), [sve] "r"(vector_bytes > 16) \
                     : "v0", "v1", "v2", "memory", "cc");                                                \
        return (uint32_t)fpsr;                                                                           \
    }

/// How a form computes a lane.
enum Kind {
    SHIFT_BY_REGISTER,    // by the signed low byte of b's lane
    SHIFT_BY_IMMEDIATE,   // by `shift`, negative to the right
    ACCUMULATE,           // d plus the lane shifted by `shift`
    INSERT_RIGHT,         // SRI
    INSERT_LEFT,          // SLI
    NARROW,               // the double-width lanes of a, shifted by `shift`, into lanes of esize
    ADD,                  // a + b
    SUBTRACT,             // a - b
    ACCUMULATE_SIGNED,    // SUQADD: d (signed) + a (unsigned); USQADD: d (unsigned) + a (signed)
    NEGATE,               // -a
    ABSOLUTE,             // |a|
    DOUBLING_HIGH,        // SQDMULH, SQRDMULH: the high half of 2 a b
    DOUBLING_ACCUMULATE,  // SQRDMLAH, SQRDMLSH: d plus or minus 2 a b, rounded, high half, one saturation
    DOUBLING_LONG,        // SQDMULL, SQDMLAL, SQDMLSL: 2 a b of half-width lanes saturated, then d plus or minus it
    ACROSS,               // ADDV, SADDLV, UADDLV, SMAXV, UMAXV, SMINV, UMINV: `shift` 0 adds, 1 takes the maximum,
                          // 2 the minimum; `rounding` widens the sum
};

// The range that saturated() clamps to, independent of how the sources extend. SQSHLU and SQSHRUN,
// for example, pair signed sources with UNSIGNED. WRAP keeps the low bits and leaves QC alone.
enum Saturation { WRAP, SIGNED, UNSIGNED };

// One row of the forms table. The ENTRY and DOUBLING_ENTRY macros initialise it by position, so a
// change in the order of the fields must be made in both of them too.
struct Form {
    const char* text;
    Run run;
    enum Kind kind;
    // Source lanes are twice this for NARROW and half of it for DOUBLING_LONG. For ACROSS it is
    // the source lane, and the widening sums give 2 * esize: saddlv_16b has 8 here and a 16-bit
    // result.
    int esize;       // bits of a result lane
    // For ACROSS this is the extent of the source that is reduced, so addv_16b has 16 although it
    // writes one byte. For NARROW, 16 marks the forms that write the upper half.
    int bytes;       // bytes of the result: 16, 8, or for a scalar the lane's
    bool is_signed;  // how the source lanes extend
    // DOUBLING_ACCUMULATE rounds in the model whatever this says, and ACROSS uses it to choose a
    // widening sum.
    bool rounding;
    enum Saturation saturation;
    // Not read for SHIFT_BY_REGISTER, which takes its counts from source_b.
    int shift;
    // Counted in lanes of the source width, so for DOUBLING_LONG in lanes of esize / 2.
    int index;       // the lane of b that a by-element form takes, or -1
    int accumulate;  // 1 or -1 for the forms that add to d or subtract from it
    bool upper;      // a long form's "2", which takes the upper halves of its sources
};

// Reads lane `index` as an exact number. The bytes land in the low end of a zeroed 64-bit value,
// which relies on little-endian order. With esize 8 and signed, byte 0x80 becomes
// 0xffffffffffffff80 and so -128; unsigned it stays 128.
static Wide lane_of(const uint8_t* bytes, int esize, int index, bool is_signed) {
    uint64_t value = 0;
    memcpy(&value, bytes + index * esize / 8, esize / 8);
    // A 64-bit lane needs no extension, and the shift by 64 that it would take here is undefined
    // in C.
    if (esize < 64 && is_signed && (value >> (esize - 1) & 1)) {
        value |= ~0ull << esize;
    }
    // The signed path goes through int64_t so that bit 63 counts as the sign. The unsigned path
    // keeps 64-bit lanes up to 2^64 - 1 positive.
    return is_signed ? (Wide)(int64_t)value : (Wide)value;
}

// Shifts left for a count of zero or more and right for a negative one, without reducing the
// result to a lane. The caller passes it to saturated() or masks it, so bits pushed out at the top
// are still there to be detected as overflow.
static Wide shifted(Wide value, int shift, bool rounding) {
    if (shift >= 0) {
        if (value == 0) {
            return 0;
        }
        // Saturates or truncates to zero as any value of 2^64 or more would.
        return shift >= 64 ? (value < 0 ? -((Wide)1 << 126) : (Wide)1 << 126) : value << shift;
    }
    // The count is an int, so even the byte -128 negates to 128 without overflow.
    const int count = -shift;
    // Lanes are below 2^64 in magnitude, so a shift this long leaves nothing but the sign. Taking
    // it out here also avoids a shift by 128 and a rounding constant of 2^127, neither of which a
    // 128-bit signed type can do.
    if (count >= 120) {
        // With rounding, the half that is added outweighs any lane, so even -1 gives 0. Without it
        // the arithmetic shift rounds down, and a negative lane gives -1.
        return rounding || value >= 0 ? 0 : -1;
    }
    // Adding half of the last place rounds ties upwards: 5 by -1 gives (5 + 1) >> 1 = 3, and -5
    // gives -4 >> 1 = -2, where plain truncation gives -3. The carry out of the lane survives in
    // 128 bits, so 0xff rounded right by 8 is (255 + 128) >> 8 = 1.
    return (value + (rounding ? (Wide)1 << (count - 1) : 0)) >> count;
}

// Reduces an exact value to the bits of a lane, clamping it first unless the mode is WRAP. The
// result is zero-extended, so a caller that goes on computing with a negative result must
// sign-extend it again.
static uint64_t saturated(Wide value, int esize, enum Saturation saturation, bool* qc) {
    // For 8 bits the limits are 127 and -128 signed, 255 and 0 unsigned. At 64 bits, 1 << 64 still
    // fits in Wide.
    const Wide top = saturation == SIGNED ? ((Wide)1 << (esize - 1)) - 1 : ((Wide)1 << esize) - 1;
    const Wide bottom = saturation == SIGNED ? -((Wide)1 << (esize - 1)) : 0;
    // The flag is set and not cleared here, so over the lanes of one form it gathers as QC does:
    // one saturating lane is enough.
    if (saturation != WRAP && value > top) {
        *qc = true;
        value = top;
    } else if (saturation != WRAP && value < bottom) {
        *qc = true;
        value = bottom;
    }
    // Conversion to an unsigned type is modulo 2^64, which yields the two's complement bits: -128
    // becomes 0xffffffffffffff80, and the mask for 8 bits leaves 0x80.
    const uint64_t bits = (uint64_t)value;
    return esize == 64 ? bits : bits & ((1ull << esize) - 1);
}

/// Lane `i` of the result, from the images as they were before the form ran.
static uint64_t model(const struct Form* f, const uint8_t* d, int i, bool* qc) {
    const int e = f->esize;
    const uint64_t mask = e == 64 ? ~0ull : (1ull << e) - 1;
    // This comes from the copy in `d` and not from dest, which already holds the instruction's
    // result when the model runs. The sources are read in place because the forms do not write
    // them.
    const uint64_t old = (uint64_t)lane_of(d, e, i, false);
    switch (f->kind) {
    case SHIFT_BY_REGISTER: {
        // The lowest byte of lane i is at i * e / 8, and the cast makes it signed: 0xf8 is -8, a
        // shift right by 8. The rest of the lane plays no part.
        const int shift = (int8_t)source_b[i * e / 8];
        return saturated(shifted(lane_of(source_a, e, i, f->is_signed), shift, f->rounding), e, f->saturation, qc);
    }
    case SHIFT_BY_IMMEDIATE:
        // For SQSHLU the signed source meets an unsigned range. In sqshlu_b_3, byte 0xff is -1,
        // which shifts to -8 and clamps to 0 with QC; 0x20 shifts to 256 and clamps to 255 with
        // QC.
        return saturated(shifted(lane_of(source_a, e, i, f->is_signed), f->shift, f->rounding), e, f->saturation, qc);
    case ACCUMULATE:
        // The shifted lane is rounded at full width and the sum then wraps in the lane. In
        // ssra_8h_16 a negative lane shifts to -1, so an old value of 5 becomes 4. No QC is
        // involved.
        return (old + (uint64_t)shifted(lane_of(source_a, e, i, f->is_signed), f->shift, f->rounding)) & mask;
    case INSERT_RIGHT: {
        const int count = -f->shift;
        // The top `count` bits of the destination survive. In sri_8h_3 the mask 0xffff shifted
        // right by 3 is 0x1fff, so 0xe000 is kept. A count equal to the width keeps the whole lane
        // and is handled apart, since a 64-bit shift by 64 is undefined in C.
        const uint64_t kept = count == e ? mask : ~(mask >> count) & mask;
        return (old & kept) | (count == e ? 0 : (uint64_t)lane_of(source_a, e, i, false) >> count);
    }
    case INSERT_LEFT:
        // The low `shift` bits of the destination survive. In sli_4s_31 those are 0x7fffffff and
        // bit 0 of the source lands in bit 31; a shift of 0 keeps none of them and copies the
        // source.
        return (old & ((1ull << f->shift) - 1)) | (((uint64_t)lane_of(source_a, e, i, false) << f->shift) & mask);
    case NARROW:
        // Lane i is counted from the bottom of source_a for the upper-half forms as well, since
        // these differ just in where the result goes, which check() arranges. The extracting
        // narrows (XTN and its relatives) are the same with a shift of 0.
        return saturated(shifted(lane_of(source_a, 2 * e, i, f->is_signed), f->shift, f->rounding), e, f->saturation,
                         qc);
    case ADD:
        // The sum is exact in 128 bits even for 64-bit lanes, so the clamp sees the real overflow:
        // signed bytes 0x7f and 1 give 128, which becomes 127 with QC.
        return saturated(lane_of(source_a, e, i, f->is_signed) + lane_of(source_b, e, i, f->is_signed), e,
                         f->saturation, qc);
    case SUBTRACT:
        // An unsigned difference can go below zero here, for example 0 - 1 = -1, which clamps to 0
        // with QC.
        return saturated(lane_of(source_a, e, i, f->is_signed) - lane_of(source_b, e, i, f->is_signed), e,
                         f->saturation, qc);
    case ACCUMULATE_SIGNED:
        // The saturation mode says which operand is signed, and the row's is_signed is not read.
        // For USQADD on bytes, d 0xff plus a 0xff is 255 - 1 = 254, while a 1 gives 256 and clamps
        // to 255.
        return saturated(lane_of(d, e, i, f->saturation == SIGNED) + lane_of(source_a, e, i, f->saturation != SIGNED),
                         e, f->saturation, qc);
    // The one lane that can overflow is the minimum: -(-128) is 128, which clamps to 127 with QC
    // in SQNEG and wraps back to 0x80 in NEG.
    case NEGATE: return saturated(-lane_of(source_a, e, i, true), e, f->saturation, qc);
    case ABSOLUTE: {
        const Wide a = lane_of(source_a, e, i, true);
        // As with negation, just the minimum is out of range: SQABS clamps it and sets QC, and ABS
        // gives it back unchanged.
        return saturated(a < 0 ? -a : a, e, f->saturation, qc);
    }
    case DOUBLING_HIGH: {
        // A negative index means lane against lane; otherwise one lane of b multiplies every lane
        // of a.
        const Wide product =
            2 * lane_of(source_a, e, i, true) * lane_of(source_b, e, f->index < 0 ? i : f->index, true);
        // The high half overflows when both lanes are the minimum: for 16 bits, 2 * 2^30 >> 16 is
        // 32768, which becomes 32767 with QC.
        return saturated((product + (f->rounding ? (Wide)1 << (e - 1) : 0)) >> e, e, SIGNED, qc);
    }
    case DOUBLING_ACCUMULATE: {
        const Wide product =
            2 * lane_of(source_a, e, i, true) * lane_of(source_b, e, f->index < 0 ? i : f->index, true);
        // The destination is scaled to the product's place by multiplying, because shifting a
        // negative value left is undefined in C. Nothing saturates before the sum: with 16-bit a =
        // b = -32768 and d = -1, the sum shifts down to 32767 with QC clear, where clamping the
        // product first would have given 32766.
        const Wide sum = lane_of(d, e, i, true) * ((Wide)1 << e) + f->accumulate * product + ((Wide)1 << (e - 1));
        return saturated(sum >> e, e, SIGNED, qc);
    }
    case ACROSS: {
        // Starting from lane 0 and not from zero matters for the maximum and minimum: a zero start
        // would beat negative lanes in one and positive lanes in the other.
        Wide result = lane_of(source_a, e, 0, f->is_signed);
        for (int k = 1; k < f->bytes * 8 / e; k++) {
            const Wide a = lane_of(source_a, e, k, f->is_signed);
            // The comparison of two truths serves both searches: for the maximum it takes `a` when
            // it is greater, for the minimum when it is not. A tie picks equal values, so it does
            // not matter.
            result = f->shift == 0 ? result + a : (f->shift == 1) == (a > result) ? a : result;
        }
        // The sum is exact until this point. A widening one is cut at twice the lane, where it
        // fits: eight lanes of 0xffff add up to 524280, well inside 32 bits.
        return saturated(result, f->rounding ? 2 * e : e, WRAP, qc);
    }
    case DOUBLING_LONG: {
        // The upper forms begin at the first lane above bit 63: lane 4 for 16-bit sources and lane
        // 2 for 32-bit ones.
        const int half = e / 2, lane = i + (f->upper ? 64 / half : 0);
        // An element index addresses the whole of b and is not moved by `upper`: sqdmull2_2d_idx
        // takes lane 0 of b while its lanes of a come from the upper half.
        const Wide b = lane_of(source_b, half, f->index < 0 ? lane : f->index, true);
        // The doubled product is clamped by itself first. It overflows when both lanes are the
        // minimum: for 16-bit sources, 2 * 2^30 = 2^31 becomes 2^31 - 1 with QC.
        const Wide product = (Wide)(int64_t)saturated(2 * lane_of(source_a, half, lane, true) * b, e, SIGNED, qc);
        // saturated() returned zero-extended bits, so a 32-bit product of -2 arrives as
        // 0xfffffffe; moving it to the top of an int64_t and back restores the sign. At 64 bits
        // the cast above has already done so.
        const Wide signed_product = e == 64 ? product : (Wide)(int64_t)(product << (64 - e)) >> (64 - e);
        if (!f->accumulate) {
            return saturated(signed_product, e, WRAP, qc);
        }
        // This second clamp can set QC even when the product did not. Because the product was
        // limited first, SQDMLSL on a zero 32-bit lane with both sources at the minimum gives
        // -(2^31 - 1) and not -2^31.
        return saturated(lane_of(d, e, i, true) + f->accumulate * signed_product, e, SIGNED, qc);
    }
    }
    return 0;
}

// clang-format off
#define FORMS(X) \
    X(sshl_16b, "sshl v0.16b, v1.16b, v2.16b", SHIFT_BY_REGISTER, 8, 16, true, false, WRAP, 0) \
    X(ushl_8b, "ushl v0.8b, v1.8b, v2.8b", SHIFT_BY_REGISTER, 8, 8, false, false, WRAP, 0) \
    X(sshl_8h, "sshl v0.8h, v1.8h, v2.8h", SHIFT_BY_REGISTER, 16, 16, true, false, WRAP, 0) \
    X(ushl_4s, "ushl v0.4s, v1.4s, v2.4s", SHIFT_BY_REGISTER, 32, 16, false, false, WRAP, 0) \
    X(sshl_2d, "sshl v0.2d, v1.2d, v2.2d", SHIFT_BY_REGISTER, 64, 16, true, false, WRAP, 0) \
    X(ushl_d, "ushl d0, d1, d2", SHIFT_BY_REGISTER, 64, 8, false, false, WRAP, 0) \
    X(srshl_16b, "srshl v0.16b, v1.16b, v2.16b", SHIFT_BY_REGISTER, 8, 16, true, true, WRAP, 0) \
    X(urshl_8h, "urshl v0.8h, v1.8h, v2.8h", SHIFT_BY_REGISTER, 16, 16, false, true, WRAP, 0) \
    X(srshl_2s, "srshl v0.2s, v1.2s, v2.2s", SHIFT_BY_REGISTER, 32, 8, true, true, WRAP, 0) \
    X(urshl_2d, "urshl v0.2d, v1.2d, v2.2d", SHIFT_BY_REGISTER, 64, 16, false, true, WRAP, 0) \
    X(srshl_d, "srshl d0, d1, d2", SHIFT_BY_REGISTER, 64, 8, true, true, WRAP, 0) \
    X(sqshl_16b, "sqshl v0.16b, v1.16b, v2.16b", SHIFT_BY_REGISTER, 8, 16, true, false, SIGNED, 0) \
    X(uqshl_4h, "uqshl v0.4h, v1.4h, v2.4h", SHIFT_BY_REGISTER, 16, 8, false, false, UNSIGNED, 0) \
    X(sqshl_4s, "sqshl v0.4s, v1.4s, v2.4s", SHIFT_BY_REGISTER, 32, 16, true, false, SIGNED, 0) \
    X(uqshl_2d, "uqshl v0.2d, v1.2d, v2.2d", SHIFT_BY_REGISTER, 64, 16, false, false, UNSIGNED, 0) \
    X(sqrshl_8h, "sqrshl v0.8h, v1.8h, v2.8h", SHIFT_BY_REGISTER, 16, 16, true, true, SIGNED, 0) \
    X(uqrshl_16b, "uqrshl v0.16b, v1.16b, v2.16b", SHIFT_BY_REGISTER, 8, 16, false, true, UNSIGNED, 0) \
    X(sqrshl_2d, "sqrshl v0.2d, v1.2d, v2.2d", SHIFT_BY_REGISTER, 64, 16, true, true, SIGNED, 0) \
    X(uqrshl_4s, "uqrshl v0.4s, v1.4s, v2.4s", SHIFT_BY_REGISTER, 32, 16, false, true, UNSIGNED, 0) \
    X(sqshl_b, "sqshl b0, b1, b2", SHIFT_BY_REGISTER, 8, 1, true, false, SIGNED, 0) \
    X(uqshl_h, "uqshl h0, h1, h2", SHIFT_BY_REGISTER, 16, 2, false, false, UNSIGNED, 0) \
    X(sqrshl_s, "sqrshl s0, s1, s2", SHIFT_BY_REGISTER, 32, 4, true, true, SIGNED, 0) \
    X(uqrshl_d, "uqrshl d0, d1, d2", SHIFT_BY_REGISTER, 64, 8, false, true, UNSIGNED, 0) \
    X(sshr_16b_8, "sshr v0.16b, v1.16b, #8", SHIFT_BY_IMMEDIATE, 8, 16, true, false, WRAP, -8) \
    X(ushr_8h_16, "ushr v0.8h, v1.8h, #16", SHIFT_BY_IMMEDIATE, 16, 16, false, false, WRAP, -16) \
    X(ushr_2d_64, "ushr v0.2d, v1.2d, #64", SHIFT_BY_IMMEDIATE, 64, 16, false, false, WRAP, -64) \
    X(sshr_2d_64, "sshr v0.2d, v1.2d, #64", SHIFT_BY_IMMEDIATE, 64, 16, true, false, WRAP, -64) \
    X(sshr_d_64, "sshr d0, d1, #64", SHIFT_BY_IMMEDIATE, 64, 8, true, false, WRAP, -64) \
    X(ushr_d_1, "ushr d0, d1, #1", SHIFT_BY_IMMEDIATE, 64, 8, false, false, WRAP, -1) \
    X(srshr_4s_32, "srshr v0.4s, v1.4s, #32", SHIFT_BY_IMMEDIATE, 32, 16, true, true, WRAP, -32) \
    X(urshr_8b_8, "urshr v0.8b, v1.8b, #8", SHIFT_BY_IMMEDIATE, 8, 8, false, true, WRAP, -8) \
    X(srshr_2d_64, "srshr v0.2d, v1.2d, #64", SHIFT_BY_IMMEDIATE, 64, 16, true, true, WRAP, -64) \
    X(urshr_d_64, "urshr d0, d1, #64", SHIFT_BY_IMMEDIATE, 64, 8, false, true, WRAP, -64) \
    X(srshr_d_64, "srshr d0, d1, #64", SHIFT_BY_IMMEDIATE, 64, 8, true, true, WRAP, -64) \
    X(urshr_d_3, "urshr d0, d1, #3", SHIFT_BY_IMMEDIATE, 64, 8, false, true, WRAP, -3) \
    X(ssra_8h_16, "ssra v0.8h, v1.8h, #16", ACCUMULATE, 16, 16, true, false, WRAP, -16) \
    X(usra_16b_8, "usra v0.16b, v1.16b, #8", ACCUMULATE, 8, 16, false, false, WRAP, -8) \
    X(srsra_2d_64, "srsra v0.2d, v1.2d, #64", ACCUMULATE, 64, 16, true, true, WRAP, -64) \
    X(ursra_4s_32, "ursra v0.4s, v1.4s, #32", ACCUMULATE, 32, 16, false, true, WRAP, -32) \
    X(ursra_d_64, "ursra d0, d1, #64", ACCUMULATE, 64, 8, false, true, WRAP, -64) \
    X(usra_d_64, "usra d0, d1, #64", ACCUMULATE, 64, 8, false, false, WRAP, -64) \
    X(ssra_d_64, "ssra d0, d1, #64", ACCUMULATE, 64, 8, true, false, WRAP, -64) \
    X(ursra_2s_5, "ursra v0.2s, v1.2s, #5", ACCUMULATE, 32, 8, false, true, WRAP, -5) \
    X(sri_16b_8, "sri v0.16b, v1.16b, #8", INSERT_RIGHT, 8, 16, false, false, WRAP, -8) \
    X(sri_8h_3, "sri v0.8h, v1.8h, #3", INSERT_RIGHT, 16, 16, false, false, WRAP, -3) \
    X(sri_2d_64, "sri v0.2d, v1.2d, #64", INSERT_RIGHT, 64, 16, false, false, WRAP, -64) \
    X(sri_d_64, "sri d0, d1, #64", INSERT_RIGHT, 64, 8, false, false, WRAP, -64) \
    X(sri_d_1, "sri d0, d1, #1", INSERT_RIGHT, 64, 8, false, false, WRAP, -1) \
    X(sli_4s_31, "sli v0.4s, v1.4s, #31", INSERT_LEFT, 32, 16, false, false, WRAP, 31) \
    X(sli_8b_0, "sli v0.8b, v1.8b, #0", INSERT_LEFT, 8, 8, false, false, WRAP, 0) \
    X(sli_d_63, "sli d0, d1, #63", INSERT_LEFT, 64, 8, false, false, WRAP, 63) \
    X(shl_2d_63, "shl v0.2d, v1.2d, #63", SHIFT_BY_IMMEDIATE, 64, 16, false, false, WRAP, 63) \
    X(shl_d_0, "shl d0, d1, #0", SHIFT_BY_IMMEDIATE, 64, 8, false, false, WRAP, 0) \
    X(sqshl_16b_7, "sqshl v0.16b, v1.16b, #7", SHIFT_BY_IMMEDIATE, 8, 16, true, false, SIGNED, 7) \
    X(uqshl_8h_15, "uqshl v0.8h, v1.8h, #15", SHIFT_BY_IMMEDIATE, 16, 16, false, false, UNSIGNED, 15) \
    X(sqshlu_4s_0, "sqshlu v0.4s, v1.4s, #0", SHIFT_BY_IMMEDIATE, 32, 16, true, false, UNSIGNED, 0) \
    X(sqshlu_2d_63, "sqshlu v0.2d, v1.2d, #63", SHIFT_BY_IMMEDIATE, 64, 16, true, false, UNSIGNED, 63) \
    X(sqshlu_b_3, "sqshlu b0, b1, #3", SHIFT_BY_IMMEDIATE, 8, 1, true, false, UNSIGNED, 3) \
    X(sqshlu_d_1, "sqshlu d0, d1, #1", SHIFT_BY_IMMEDIATE, 64, 8, true, false, UNSIGNED, 1) \
    X(sqshl_h_15, "sqshl h0, h1, #15", SHIFT_BY_IMMEDIATE, 16, 2, true, false, SIGNED, 15) \
    X(uqshl_s_1, "uqshl s0, s1, #1", SHIFT_BY_IMMEDIATE, 32, 4, false, false, UNSIGNED, 1) \
    X(uqshl_d_63, "uqshl d0, d1, #63", SHIFT_BY_IMMEDIATE, 64, 8, false, false, UNSIGNED, 63) \
    X(shrn_8b_8, "shrn v0.8b, v1.8h, #8", NARROW, 8, 8, false, false, WRAP, -8) \
    X(rshrn2_16b_8, "rshrn2 v0.16b, v1.8h, #8", NARROW, 8, 16, false, true, WRAP, -8) \
    X(rshrn_2s_32, "rshrn v0.2s, v1.2d, #32", NARROW, 32, 8, false, true, WRAP, -32) \
    X(sqshrn_4h_16, "sqshrn v0.4h, v1.4s, #16", NARROW, 16, 8, true, false, SIGNED, -16) \
    X(sqrshrn2_8h_1, "sqrshrn2 v0.8h, v1.4s, #1", NARROW, 16, 16, true, true, SIGNED, -1) \
    X(uqshrn_8b_1, "uqshrn v0.8b, v1.8h, #1", NARROW, 8, 8, false, false, UNSIGNED, -1) \
    X(uqrshrn2_4s_32, "uqrshrn2 v0.4s, v1.2d, #32", NARROW, 32, 16, false, true, UNSIGNED, -32) \
    X(sqshrun_8b_3, "sqshrun v0.8b, v1.8h, #3", NARROW, 8, 8, true, false, UNSIGNED, -3) \
    X(sqrshrun2_4s_32, "sqrshrun2 v0.4s, v1.2d, #32", NARROW, 32, 16, true, true, UNSIGNED, -32) \
    X(sqrshrun_2s_1, "sqrshrun v0.2s, v1.2d, #1", NARROW, 32, 8, true, true, UNSIGNED, -1) \
    X(sqshrn_b_8, "sqshrn b0, h1, #8", NARROW, 8, 1, true, false, SIGNED, -8) \
    X(uqrshrn_h_16, "uqrshrn h0, s1, #16", NARROW, 16, 2, false, true, UNSIGNED, -16) \
    X(sqrshrun_s_32, "sqrshrun s0, d1, #32", NARROW, 32, 4, true, true, UNSIGNED, -32) \
    X(sqrshrn_s_1, "sqrshrn s0, d1, #1", NARROW, 32, 4, true, true, SIGNED, -1) \
    X(xtn2_8h, "xtn2 v0.8h, v1.4s", NARROW, 16, 16, false, false, WRAP, 0) \
    X(sqxtn_8b, "sqxtn v0.8b, v1.8h", NARROW, 8, 8, true, false, SIGNED, 0) \
    X(uqxtn2_4s, "uqxtn2 v0.4s, v1.2d", NARROW, 32, 16, false, false, UNSIGNED, 0) \
    X(sqxtun_4h, "sqxtun v0.4h, v1.4s", NARROW, 16, 8, true, false, UNSIGNED, 0) \
    X(sqxtun_b, "sqxtun b0, h1", NARROW, 8, 1, true, false, UNSIGNED, 0) \
    X(uqxtn_s, "uqxtn s0, d1", NARROW, 32, 4, false, false, UNSIGNED, 0) \
    X(sqxtn_h, "sqxtn h0, s1", NARROW, 16, 2, true, false, SIGNED, 0) \
    X(sqadd_16b, "sqadd v0.16b, v1.16b, v2.16b", ADD, 8, 16, true, false, SIGNED, 0) \
    X(uqadd_2d, "uqadd v0.2d, v1.2d, v2.2d", ADD, 64, 16, false, false, UNSIGNED, 0) \
    X(sqsub_4h, "sqsub v0.4h, v1.4h, v2.4h", SUBTRACT, 16, 8, true, false, SIGNED, 0) \
    X(uqsub_4s, "uqsub v0.4s, v1.4s, v2.4s", SUBTRACT, 32, 16, false, false, UNSIGNED, 0) \
    X(sqadd_b, "sqadd b0, b1, b2", ADD, 8, 1, true, false, SIGNED, 0) \
    X(uqsub_h, "uqsub h0, h1, h2", SUBTRACT, 16, 2, false, false, UNSIGNED, 0) \
    X(sqsub_s, "sqsub s0, s1, s2", SUBTRACT, 32, 4, true, false, SIGNED, 0) \
    X(sqadd_d, "sqadd d0, d1, d2", ADD, 64, 8, true, false, SIGNED, 0) \
    X(suqadd_16b, "suqadd v0.16b, v1.16b", ACCUMULATE_SIGNED, 8, 16, false, false, SIGNED, 0) \
    X(usqadd_8h, "usqadd v0.8h, v1.8h", ACCUMULATE_SIGNED, 16, 16, false, false, UNSIGNED, 0) \
    X(suqadd_2d, "suqadd v0.2d, v1.2d", ACCUMULATE_SIGNED, 64, 16, false, false, SIGNED, 0) \
    X(usqadd_2s, "usqadd v0.2s, v1.2s", ACCUMULATE_SIGNED, 32, 8, false, false, UNSIGNED, 0) \
    X(suqadd_b, "suqadd b0, b1", ACCUMULATE_SIGNED, 8, 1, false, false, SIGNED, 0) \
    X(usqadd_h, "usqadd h0, h1", ACCUMULATE_SIGNED, 16, 2, false, false, UNSIGNED, 0) \
    X(usqadd_d, "usqadd d0, d1", ACCUMULATE_SIGNED, 64, 8, false, false, UNSIGNED, 0) \
    X(sqneg_16b, "sqneg v0.16b, v1.16b", NEGATE, 8, 16, true, false, SIGNED, 0) \
    X(sqabs_2d, "sqabs v0.2d, v1.2d", ABSOLUTE, 64, 16, true, false, SIGNED, 0) \
    X(sqabs_h, "sqabs h0, h1", ABSOLUTE, 16, 2, true, false, SIGNED, 0) \
    X(sqneg_d, "sqneg d0, d1", NEGATE, 64, 8, true, false, SIGNED, 0) \
    X(abs_d, "abs d0, d1", ABSOLUTE, 64, 8, true, false, WRAP, 0) \
    X(neg_2d, "neg v0.2d, v1.2d", NEGATE, 64, 16, true, false, WRAP, 0) \
    X(addv_16b, "addv b0, v1.16b", ACROSS, 8, 16, false, false, WRAP, 0) \
    X(addv_4h, "addv h0, v1.4h", ACROSS, 16, 8, false, false, WRAP, 0) \
    X(addv_4s, "addv s0, v1.4s", ACROSS, 32, 16, false, false, WRAP, 0) \
    X(saddlv_16b, "saddlv h0, v1.16b", ACROSS, 8, 16, true, true, WRAP, 0) \
    X(uaddlv_8h, "uaddlv s0, v1.8h", ACROSS, 16, 16, false, true, WRAP, 0) \
    X(saddlv_4s, "saddlv d0, v1.4s", ACROSS, 32, 16, true, true, WRAP, 0) \
    X(uaddlv_8b, "uaddlv h0, v1.8b", ACROSS, 8, 8, false, true, WRAP, 0) \
    X(smaxv_8b, "smaxv b0, v1.8b", ACROSS, 8, 8, true, false, WRAP, 1) \
    X(umaxv_8h, "umaxv h0, v1.8h", ACROSS, 16, 16, false, false, WRAP, 1) \
    X(sminv_4s, "sminv s0, v1.4s", ACROSS, 32, 16, true, false, WRAP, 2) \
    X(uminv_16b, "uminv b0, v1.16b", ACROSS, 8, 16, false, false, WRAP, 2) \
    X(sminv_4h, "sminv h0, v1.4h", ACROSS, 16, 8, true, false, WRAP, 2) \
    X(sqdmulh_8h, "sqdmulh v0.8h, v1.8h, v2.8h", DOUBLING_HIGH, 16, 16, true, false, SIGNED, 0) \
    X(sqrdmulh_2s, "sqrdmulh v0.2s, v1.2s, v2.2s", DOUBLING_HIGH, 32, 8, true, true, SIGNED, 0) \
    X(sqdmulh_s, "sqdmulh s0, s1, s2", DOUBLING_HIGH, 32, 4, true, false, SIGNED, 0) \
    X(sqrdmulh_h, "sqrdmulh h0, h1, h2", DOUBLING_HIGH, 16, 2, true, true, SIGNED, 0)


// The doubling multiplies, by vector and by element: (name, text, kind, esize, bytes, rounding, index, accumulate,
// upper).
#define DOUBLING(X) \
    X(sqdmulh_4s_idx, "sqdmulh v0.4s, v1.4s, v2.s[3]", DOUBLING_HIGH, 32, 16, false, 3, 0, false) \
    X(sqrdmulh_h_idx, "sqrdmulh h0, h1, v2.h[7]", DOUBLING_HIGH, 16, 2, true, 7, 0, false) \
    X(sqrdmlah_8h, "sqrdmlah v0.8h, v1.8h, v2.8h", DOUBLING_ACCUMULATE, 16, 16, true, -1, 1, false) \
    X(sqrdmlsh_2s, "sqrdmlsh v0.2s, v1.2s, v2.2s", DOUBLING_ACCUMULATE, 32, 8, true, -1, -1, false) \
    X(sqrdmlah_s, "sqrdmlah s0, s1, s2", DOUBLING_ACCUMULATE, 32, 4, true, -1, 1, false) \
    X(sqrdmlsh_h, "sqrdmlsh h0, h1, h2", DOUBLING_ACCUMULATE, 16, 2, true, -1, -1, false) \
    X(sqrdmlah_4h_idx, "sqrdmlah v0.4h, v1.4h, v2.h[5]", DOUBLING_ACCUMULATE, 16, 8, true, 5, 1, false) \
    X(sqrdmlsh_4s_idx, "sqrdmlsh v0.4s, v1.4s, v2.s[1]", DOUBLING_ACCUMULATE, 32, 16, true, 1, -1, false) \
    X(sqrdmlah_s_idx, "sqrdmlah s0, s1, v2.s[2]", DOUBLING_ACCUMULATE, 32, 4, true, 2, 1, false) \
    X(sqdmull_4s, "sqdmull v0.4s, v1.4h, v2.4h", DOUBLING_LONG, 32, 16, false, -1, 0, false) \
    X(sqdmull2_2d, "sqdmull2 v0.2d, v1.4s, v2.4s", DOUBLING_LONG, 64, 16, false, -1, 0, true) \
    X(sqdmlal_2d, "sqdmlal v0.2d, v1.2s, v2.2s", DOUBLING_LONG, 64, 16, false, -1, 1, false) \
    X(sqdmlsl2_4s, "sqdmlsl2 v0.4s, v1.8h, v2.8h", DOUBLING_LONG, 32, 16, false, -1, -1, true) \
    X(sqdmlal_s, "sqdmlal s0, h1, h2", DOUBLING_LONG, 32, 4, false, -1, 1, false) \
    X(sqdmlsl_d, "sqdmlsl d0, s1, s2", DOUBLING_LONG, 64, 8, false, -1, -1, false) \
    X(sqdmull_d, "sqdmull d0, s1, s2", DOUBLING_LONG, 64, 8, false, -1, 0, false) \
    X(sqdmlal2_4s_idx, "sqdmlal2 v0.4s, v1.8h, v2.h[6]", DOUBLING_LONG, 32, 16, false, 6, 1, true) \
    X(sqdmlsl_2d_idx, "sqdmlsl v0.2d, v1.2s, v2.s[3]", DOUBLING_LONG, 64, 16, false, 3, -1, false) \
    X(sqdmull2_2d_idx, "sqdmull2 v0.2d, v1.4s, v2.s[0]", DOUBLING_LONG, 64, 16, false, 0, 0, true) \
    X(sqdmlal_s_idx, "sqdmlal s0, h1, v2.h[3]", DOUBLING_LONG, 32, 4, false, 3, 1, false) \
    X(sqdmull_d_idx, "sqdmull d0, s1, v2.s[1]", DOUBLING_LONG, 64, 8, false, 1, 0, false)

// clang-format on

#define DEFINE(name, insn, ...) FORM(name, insn)
// Expands to one run function per row. The forms table is built from the same lists, so a new row
// needs no other change unless it brings a new kind of computation.
FORMS(DEFINE)
DOUBLING(DEFINE)

#define ENTRY(name, insn, kind, esize, bytes, is_signed, rounding, saturation, shift) \
    {insn, name, kind, esize, bytes, is_signed, rounding, saturation, shift, -1, 0, false},
#define DOUBLING_ENTRY(name, insn, kind, esize, bytes, rounding, index, accumulate, upper) \
    {insn, name, kind, esize, bytes, true, rounding, SIGNED, 0, index, accumulate, upper},
static struct Form forms[] = {FORMS(ENTRY) DOUBLING(DOUBLING_ENTRY)};

/// Lanes that the shift and saturation edges reach: the extremes of each width and their neighbours.
static uint64_t edge_lane(void) {
    // Narrower lanes take the low bytes of these, so in a 16-bit lane 0x7fffffff becomes 0xffff
    // and 0x80000000 becomes 0.
    static const uint64_t edges[] = {0,
                                     1,
                                     2,
                                     0x7f,
                                     0x80,
                                     0x81,
                                     0xff,
                                     0x7fff,
                                     0x8000,
                                     0xffff,
                                     0x7fffffff,
                                     0x80000000,
                                     0xffffffff,
                                     0x7fffffffffffffff,
                                     0x8000000000000000,
                                     ~0ull};
    const uint64_t r = next();
    // The low bit chooses between the table and random bits, and the index comes from the bits
    // next to it. A random 64-bit lane has a zero top byte, which leaves the extremes of that
    // width to the table.
    return r & 1 ? edges[(r >> 1) % COUNT_OF(edges)] : r >> 8;
}

// Fills all 16 bytes whatever the form's size, so that a form on 64 bits or a scalar has non-zero
// data above it that must not leak into the result.
static void fill_lanes(uint8_t* bytes, int esize) {
    for (int i = 0; i < 128 / esize; i++) {
        const uint64_t value = edge_lane();
        memcpy(bytes + i * esize / 8, &value, esize / 8);
    }
}

/// Shift counts for a shift by register: around zero, the element width and beyond, in every lane's low byte and
/// random bits above it, which the form must ignore.
static void fill_shifts(uint8_t* bytes, int esize) {
    for (int i = 0; i < 128 / esize; i++) {
        const uint64_t r = next();
        // Both sides of the element width matter because rounding and saturation change there; 64,
        // 65, 127 and 128 try counts far past the narrow lanes.
        const int widths[] = {0, 1, esize - 1, esize, esize + 1, 64, 65, 127, 128};
        // Counts of 128 and more wrap when cut to a byte: 139 is 0x8b, which the form reads as
        // -117.
        int count = r & 1 ? widths[(r >> 1) % COUNT_OF(widths)] : (int)((r >> 8) % 140);
        if (r >> 20 & 1) {
            count = -count;
        }
        uint64_t lane = r >> 32;
        // The count goes in last as the low byte, so an 8-bit lane holds nothing else and wider
        // ones carry random bits above it.
        lane = (lane << 8) | (uint8_t)count;
        memcpy(bytes + i * esize / 8, &lane, esize / 8);
    }
}

// Runs one form on the images the caller has filled and returns 1 if anything differs from the
// model, else 0. dest is both input and output, so it must be filled again before the next call.
static int check(const struct Form* f) {
    uint8_t before[16];
    memcpy(before, dest, 16);
    // Ones above the low 128 bits make a form that fails to clear them visible. They reach the
    // register when z0 is loaded whole.
    memset(dest + 16, 0xff, sizeof(dest) - 16);
    const uint32_t fpsr = f->run();
    // An upper-half narrow has 16 bytes but produces 8 of them, so rshrn2_16b_8 yields 8 lanes and
    // not 16. A scalar narrow such as sqshrn_b_8 has 1 byte and yields one lane.
    const int lanes = f->kind == ACROSS   ? 1
                      : f->kind == NARROW ? (f->bytes == 16 ? 8 : f->bytes) * 8 / f->esize
                                          : f->bytes * 8 / f->esize;
    const bool high = f->kind == NARROW && f->bytes == 16;
    // Starting from zero states the rule for the bytes that a form does not produce: a result of
    // 64 bits or a scalar clears the rest of the 128.
    uint8_t expected[16] = {0};
    // The upper-half narrows are the exception, keeping the low 8 bytes of the old destination.
    if (high) {
        memcpy(expected, before, 8);
    }
    bool qc = false;
    for (int i = 0; i < lanes; i++) {
        const uint64_t lane = model(f, before, i, &qc);
        // A widening sum takes twice the lane, hence a quarter of its bits in bytes: 8 / 4 = 2 for
        // saddlv_16b.
        const int result_bytes = f->kind == ACROSS && f->rounding ? f->esize / 4 : f->esize / 8;
        memcpy(expected + (high ? 8 : 0) + i * result_bytes, &lane, result_bytes);
    }
    // QC is compared both ways, so a flag that is set without saturation counts as an error just
    // as a missing one does.
    int wrong = memcmp(dest, expected, 16) != 0 || ((fpsr & FPSR_QC) != 0) != qc;
    // With a vector length of 16 this loop has nothing to test.
    for (int i = 16; i < vector_bytes; i++) {
        wrong |= dest[i] != 0;
    }
    if (wrong) {
        uint64_t a[2], b[2], d[2], got[2], want[2];
        memcpy(a, source_a, 16), memcpy(b, source_b, 16), memcpy(d, before, 16), memcpy(got, dest, 16);
        memcpy(want, expected, 16);
        // Each image is printed with its high half first, so it reads as one 128-bit number. The
        // closing remark appears when the low 128 bits and QC both match, which leaves the upper
        // bytes as the fault.
        print("%s: a %016llx%016llx b %016llx%016llx d %016llx%016llx\n  gives %016llx%016llx qc %d, not "
              "%016llx%016llx qc %d%s\n",
              f->text, (unsigned long long)a[1], (unsigned long long)a[0], (unsigned long long)b[1],
              (unsigned long long)b[0], (unsigned long long)d[1], (unsigned long long)d[0], (unsigned long long)got[1],
              (unsigned long long)got[0], (fpsr & FPSR_QC) != 0, (unsigned long long)want[1],
              (unsigned long long)want[0], qc,
              memcmp(dest, expected, 16) == 0 && ((fpsr & FPSR_QC) != 0) == qc ? " (bits above 128 not zero)" : "");
    }
    return wrong;
}

int main(void) {
    uint64_t pfr0, isar0;
    asm("mrs %0, id_aa64pfr0_el1" : "=r"(pfr0));
    asm("mrs %0, id_aa64isar0_el1" : "=r"(isar0));
    // Bits 28 to 31 hold the RDM field; non-zero means that SQRDMLAH and SQRDMLSH exist.
    const bool has_rdm = isar0 >> 28 & 0xf;
    // Bits 32 to 35 hold the SVE field, zero where the CPU lacks it.
    if (pfr0 >> 32 & 0xf) {
        sve_enable();
        uint64_t bytes;
        // rdvl with a multiplier of 1 gives the vector length in bytes. The architecture's limit
        // of 2048 bits is 256 bytes, the size of dest.
        asm(".arch_extension sve\n rdvl %0, #1" : "=r"(bytes));
        vector_bytes = (int)bytes;
    }
    int differ = 0, reported = 0;
    for (size_t n = 0; n < COUNT_OF(forms); n++) {
        const struct Form* f = &forms[n];
        // The edge values have to sit at the width the instruction reads, or the extremes of a
        // source lane would seldom come up.
        const int source_esize = f->kind == NARROW ? 2 * f->esize : f->kind == DOUBLING_LONG ? f->esize / 2 : f->esize;
        // Without the extension these instructions are undefined and would trap, so their rows are
        // passed over.
        if (!has_rdm && f->kind == DOUBLING_ACCUMULATE) {
            continue;
        }
        for (int round = 0; round < 200; round++) {
            fill_lanes(source_a, source_esize);
            if (f->kind == SHIFT_BY_REGISTER) {
                fill_shifts(source_b, f->esize);
            } else {
                fill_lanes(source_b, source_esize);
            }
            // The destination is filled for every form, since some accumulate into it or keep part
            // of it and the others must overwrite it.
            fill_lanes(dest, f->esize);
            const int wrong = check(f);
            differ += wrong;
            // This break leaves just the rounds of the current form. After 40 reports each later
            // form still runs until its first failure, so the final count can be lower than the
            // number of rounds that would fail.
            if (wrong && ++reported >= 40) {
                break;
            }
        }
    }
    print("%d differ, vector length %d\n", differ, vector_bytes);
    return differ != 0;
}
