// The vector FADD, FSUB, FMUL, FMLA and FMLS of singles and doubles, by vector and by element, against the scalar
// instructions of the same operation lane by lane: the results' bits and the cumulative flags of FPSR, in every
// rounding mode, with and without flushing to zero and the default NaN, from FPSR with and without inexact already
// set, on operands at the edges of the formats (zeros, infinities, quiet and signalling NaNs, subnormals, the
// extremes) and at random.

#include "guest.h"

// Runs each vector instruction on random operands and compares its result and exception flags with
// those built up lane by lane from the matching scalar instruction. For each round main chooses
// the control and status values and fills the static operand arrays; check then calls the vector
// function, which reads those arrays and writes out, and calls the scalar function once for each
// lane. Both kinds of function set FPCR just before the instruction and zero it just after, so the
// surrounding C code runs in the default mode. One table of forms generates both the functions and
// the entries that main walks through.
enum { FPSR_FLAGS = 0x9f, FPSR_IXC = 0x10 };

// The seed is fixed, so a failing round recurs on every run. It must not be zero, since xorshift
// never leaves zero.
static uint64_t state = 0x6a09e667f3bcc909;

static uint64_t next(void) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Inputs and output of the vector functions, which take no arguments. All 16 bytes of each are
// loaded or stored, even for forms that work on fewer, and the memory clobber in the assembly
// makes the compiler write the operands out first.
static uint64_t a[2], b[2], d[2], out[2];
// The vector and scalar functions both run under fpcr, but only the vector ones start from
// fpsr_before; the scalar ones start from a cleared FPSR.
static uint64_t fpcr, fpsr_before;

// Returns the FPSR read straight after the instruction; the result itself is left in out.
typedef uint32_t (*Run)(void);

// Runs the instruction on v1, v2 and v0 (the accumulator and result) under fpcr from fpsr_before; returns FPSR.
#define FORM(name, insn)                                                                                               \
    static uint32_t name(void) {                                                                                       \
        uint64_t fpsr;                                                                                                 \
        asm volatile("ldr q1, [%[a]]\n"                                                                                \
                     "ldr q2, [%[b]]\n"                                                                                \
                     "ldr q0, [%[d]]\n"                                                                                \
                     "msr fpcr, %[fpcr]\n"                                                                             \
                     "msr fpsr, %[before]\n" insn "\n"                                                                 \
                     "mrs %[fpsr], fpsr\n"                                                                             \
                     "msr fpcr, xzr\n"                                                                                 \
                     "str q0, [%[out]]\n"                                                                              \
                     : [fpsr] "=&r"(fpsr)                                                                              \
                     : [a] "r"(a), [b] "r"(b), [d] "r"(d), [out] "r"(out), [fpcr] "r"(fpcr), [before] "r"(fpsr_before) \
                     : "v0", "v1", "v2", "memory");                                                                    \
        return (uint32_t)fpsr;                                                                                         \
    }

/// The scalar of each operation, on lane values in x registers: returns the result and ORs FPSR into *flags.
#define SCALAR(name, insn, move, w)                                               \
    static uint64_t name(uint64_t n, uint64_t m, uint64_t acc, uint32_t* flags) { \
        uint64_t result, fpsr;                                                    \
        asm volatile("fmov " move "1, %" w "[n]\n"                                \
                     "fmov " move "2, %" w "[m]\n"                                \
                     "fmov " move "0, %" w "[acc]\n"                              \
                     "msr fpcr, %[fpcr]\n"                                        \
                     "msr fpsr, xzr\n" insn "\n"                                  \
                     "mrs %[fpsr], fpsr\n"                                        \
                     "msr fpcr, xzr\n"                                            \
                     "fmov %" w "[result], " move "0\n"                           \
                     : [result] "=&r"(result), [fpsr] "=&r"(fpsr)                 \
                     : [n] "r"(n), [m] "r"(m), [acc] "r"(acc), [fpcr] "r"(fpcr)   \
                     : "v0", "v1", "v2");                                         \
        *flags |= (uint32_t)fpsr;                                                 \
        return result;                                                            \
    }

// The multiply-add rows use the fused scalar instructions, as FMLA and FMLS also round once: fmadd
// gives acc + n * m and fmsub gives acc - n * m. A separate multiply and add would round twice and
// differ in the last bit. The other rows overwrite acc unused.
SCALAR(add_s, "fadd s0, s1, s2", "s", "w")
SCALAR(sub_s, "fsub s0, s1, s2", "s", "w")
SCALAR(mul_s, "fmul s0, s1, s2", "s", "w")
SCALAR(mla_s, "fmadd s0, s1, s2, s0", "s", "w")
SCALAR(mls_s, "fmsub s0, s1, s2, s0", "s", "w")
SCALAR(add_d, "fadd d0, d1, d2", "d", "x")
SCALAR(sub_d, "fsub d0, d1, d2", "d", "x")
SCALAR(mul_d, "fmul d0, d1, d2", "d", "x")
SCALAR(mla_d, "fmadd d0, d1, d2, d0", "d", "x")
SCALAR(mls_d, "fmsub d0, d1, d2, d0", "d", "x")

typedef uint64_t (*Scalar)(uint64_t, uint64_t, uint64_t, uint32_t*);

// The members follow the order in which ENTRY expands a row, so a change to one needs the same
// change in the other.
struct Form {
    const char* text;
    Run run;
    Scalar scalar;
    int esize;  // 4 or 8 bytes
    // Divided by esize this gives the number of lanes to check: 16 / 4 is four for fadd_4s, 8 / 4
    // is two for fsub_2s and 4 / 4 is one for fmla_s_idx.
    int bytes;  // 8 or 16
    int index;  // the lane of b that a by-element form takes, or -1
};

// clang-format off
#define FORMS(X) \
    X(fadd_4s, "fadd v0.4s, v1.4s, v2.4s", add_s, 4, 16, -1) \
    X(fsub_2s, "fsub v0.2s, v1.2s, v2.2s", sub_s, 4, 8, -1) \
    X(fmul_4s, "fmul v0.4s, v1.4s, v2.4s", mul_s, 4, 16, -1) \
    X(fmla_4s, "fmla v0.4s, v1.4s, v2.4s", mla_s, 4, 16, -1) \
    X(fmls_2s, "fmls v0.2s, v1.2s, v2.2s", mls_s, 4, 8, -1) \
    X(fadd_2d, "fadd v0.2d, v1.2d, v2.2d", add_d, 8, 16, -1) \
    X(fsub_2d, "fsub v0.2d, v1.2d, v2.2d", sub_d, 8, 16, -1) \
    X(fmul_2d, "fmul v0.2d, v1.2d, v2.2d", mul_d, 8, 16, -1) \
    X(fmla_2d, "fmla v0.2d, v1.2d, v2.2d", mla_d, 8, 16, -1) \
    X(fmls_2d, "fmls v0.2d, v1.2d, v2.2d", mls_d, 8, 16, -1) \
    X(fmul_4s_idx, "fmul v0.4s, v1.4s, v2.s[3]", mul_s, 4, 16, 3) \
    X(fmla_2s_idx, "fmla v0.2s, v1.2s, v2.s[1]", mla_s, 4, 8, 1) \
    X(fmls_4s_idx, "fmls v0.4s, v1.4s, v2.s[2]", mls_s, 4, 16, 2) \
    X(fmul_2d_idx, "fmul v0.2d, v1.2d, v2.d[1]", mul_d, 8, 16, 1) \
    X(fmla_2d_idx, "fmla v0.2d, v1.2d, v2.d[0]", mla_d, 8, 16, 0) \
    X(fmls_2d_idx, "fmls v0.2d, v1.2d, v2.d[1]", mls_d, 8, 16, 1) \
    X(fmla_s_idx, "fmla s0, s1, v2.s[3]", mla_s, 4, 4, 3) \
    X(fmul_d_idx, "fmul d0, d1, v2.d[1]", mul_d, 8, 8, 1)

// clang-format on

#define DEFINE(name, insn, ...) FORM(name, insn)
// Defines one function for each row, named by the row's first item. The table below takes their
// addresses, so this expansion has to come first.
FORMS(DEFINE)

#define ENTRY(name, insn, ...) {insn, name, __VA_ARGS__},
static const struct Form forms[] = {FORMS(ENTRY)};

// Returns one lane's bits, in the low half of the result when esize is 4. A third of the draws
// choose from the tables; the rest combine a random sign and fraction with a limited exponent.
static uint64_t special(int esize) {
    static const uint32_t singles[] = {0x00000000, 0x80000000, 0x7f800000, 0xff800000, 0x7fc00000, 0x7fc12345,
                                       0xffa00001, 0x7f800001, 0x00000001, 0x807fffff, 0x00800000, 0x7f7fffff,
                                       0x3f800000, 0xbf800000, 0x3fffffff, 0x00400000, 0x33800000, 0x4b000000};
    static const uint64_t doubles[] = {0x0,
                                       0x8000000000000000,
                                       0x7ff0000000000000,
                                       0xfff0000000000000,
                                       0x7ff8000000000000,
                                       0xfff8000000000123,
                                       0x7ff4000000000001,
                                       0x7ff0000000000001,
                                       0x0000000000000001,
                                       0x800fffffffffffff,
                                       0x0010000000000000,
                                       0x7fefffffffffffff,
                                       0x3ff0000000000000,
                                       0xbff0000000000000,
                                       0x3fffffffffffffff,
                                       0x3ca0000000000000,
                                       0x4330000000000000,
                                       0x0008000000000000};
    // The remainder by 3 picks the kind of operand, and the bits from 8 up pick the table entry or
    // the exponent.
    const uint64_t r = next();
    if (r % 3 == 0) {
        return esize == 4 ? singles[(r >> 8) % COUNT_OF(singles)] : doubles[(r >> 8) % COUNT_OF(doubles)];
    }
    // Values of moderate exponents, whose sums and products are mostly finite and often inexact.
    const uint64_t bits = next();
    if (esize == 4) {
        // The mask keeps the sign and the 23 fraction bits. The exponent field runs from 0x70 to
        // 0x8f, which with the bias of 127 means 2^-15 to 2^16, so none of these is a zero,
        // subnormal, infinity or NaN.
        return (bits & 0x807fffff) | ((uint64_t)(0x70 + (r >> 8) % 0x20) << 23);
    }
    // The same for doubles: fields 0x3e0 to 0x41f with the bias of 1023 give 2^-31 to 2^32.
    return (bits & 0x800fffffffffffff) | ((uint64_t)(0x3e0 + (r >> 8) % 0x40) << 52);
}

// Fills all 16 bytes whatever the form's width, because a by-element form may take a lane from the
// upper half, as fmla_s_idx does with v2.s[3].
static void fill(uint64_t* v, int esize) {
    for (int i = 0; i < 16 / esize; i++) {
        const uint64_t value = special(esize);
        // Copying the first esize bytes takes the low part of value, which relies on little-endian
        // order.
        memcpy((uint8_t*)v + i * esize, &value, esize);
    }
}

// Starting from zero leaves the upper half clear when only four bytes are copied.
static uint64_t lane(const uint64_t* v, int esize, int i) {
    uint64_t value = 0;
    memcpy(&value, (const uint8_t*)v + i * esize, esize);
    return value;
}

// Returns 1 and prints the operands and both outcomes if the vector instruction disagrees with the
// scalar ones, otherwise 0.
static int check(const struct Form* f) {
    const uint32_t fpsr = f->run();
    // Lanes beyond the form's width stay zero, as an AArch64 write to a narrower vector register
    // clears the rest of it. The 16-byte comparison therefore also checks that clearing: for
    // fsub_2s, out[1] must be 0.
    uint64_t want[2] = {0, 0};
    // The flags are cumulative: those set beforehand must survive, and each lane's are ORed in.
    uint32_t flags = (uint32_t)fpsr_before;
    for (int i = 0; i < f->bytes / f->esize; i++) {
        // A by-element form multiplies every lane of a by the same lane of b; the others pair
        // equal lanes.
        const uint64_t m = lane(b, f->esize, f->index < 0 ? i : f->index);
        const uint64_t value = f->scalar(lane(a, f->esize, i), m, lane(d, f->esize, i), &flags);
        memcpy((uint8_t*)want + i * f->esize, &value, f->esize);
    }
    // Compares bits rather than floating-point values, since NaNs never compare equal and zeros of
    // either sign always do. The mask leaves only the cumulative exception flags of FPSR.
    if (memcmp(out, want, 16) == 0 && (fpsr & FPSR_FLAGS) == (flags & FPSR_FLAGS)) {
        return 0;
    }
    // The upper half of each vector comes first, so a pair reads as one 128-bit number with lane 0
    // at the right.
    print("%s with FPCR %llx, FPSR %llx: a %016llx%016llx b %016llx%016llx d %016llx%016llx\n"
          "  gives %016llx%016llx flags %x, not %016llx%016llx flags %x\n",
          f->text, (unsigned long long)fpcr, (unsigned long long)fpsr_before, (unsigned long long)a[1],
          (unsigned long long)a[0], (unsigned long long)b[1], (unsigned long long)b[0], (unsigned long long)d[1],
          (unsigned long long)d[0], (unsigned long long)out[1], (unsigned long long)out[0], fpsr & FPSR_FLAGS,
          (unsigned long long)want[1], (unsigned long long)want[0], flags & FPSR_FLAGS);
    return 1;
}

int main(void) {
    int differ = 0;
    for (size_t n = 0; n < COUNT_OF(forms); n++) {
        // The limit of 20 counts differences over all forms, so once it is reached the remaining
        // forms run no rounds.
        for (int round = 0; round < 400 && differ < 20; round++) {
            // The low five bits set the mode: r = 0x1b gives RMode 3, FZ 0 and DN 1, an FPCR of
            // 0x2c00000, and sets the inexact flag beforehand.
            const uint64_t r = next();
            // RMode, FZ and DN.
            fpcr = (r & 3) << 22 | (r >> 2 & 1) << 24 | (r >> 3 & 1) << 25;
            fpsr_before = r >> 4 & 1 ? FPSR_IXC : 0;
            // The comma operator fixes the order of the three fills, and so which random numbers
            // each array receives.
            fill(a, forms[n].esize), fill(b, forms[n].esize), fill(d, forms[n].esize);
            differ += check(&forms[n]);
        }
    }
    print("%d differ\n", differ);
    // The exit status is 1 if anything differed, however many times.
    return differ != 0;
}
