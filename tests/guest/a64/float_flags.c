// Scalar double-precision FADD, FSUB, FMUL and FDIV give the same result and raise the same exception flags whether
// or not an inexact result came before them, for operands at the edges of the format (zeros, subnormals, the
// smallest normals, the largest finite values, infinities and NaNs) in every rounding mode, with flushing to zero and
// with the default NaN. With the cumulative inexact flag already set an emulator may compute on its host's unit;
// with it clear it may not. A few results are also checked against their known values.

#include "guest.h"

enum { FPSR_IOC = 0x1, FPSR_DZC = 0x2, FPSR_OFC = 0x4, FPSR_UFC = 0x8, FPSR_IXC = 0x10, FPSR_IDC = 0x80 };
enum { FPSR_FLAGS = 0x9f };
enum { FPCR_RP = 1 << 22, FPCR_RM = 2 << 22, FPCR_RZ = 3 << 22, FPCR_FZ = 1 << 24, FPCR_DN = 1 << 25 };
enum Operation { ADD, SUB, MUL, DIV };

static double from_bits(uint64_t bits) {
    double x;
    memcpy(&x, &bits, sizeof x);
    return x;
}

static uint64_t to_bits(double x) {
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    return bits;
}

static uint64_t apply(enum Operation operation, uint64_t a, uint64_t b) {
    const double x = from_bits(a), y = from_bits(b);
    double r;
    switch (operation) {
    case ADD: __asm__ volatile("fadd %d0, %d1, %d2" : "=w"(r) : "w"(x), "w"(y)); break;
    case SUB: __asm__ volatile("fsub %d0, %d1, %d2" : "=w"(r) : "w"(x), "w"(y)); break;
    case MUL: __asm__ volatile("fmul %d0, %d1, %d2" : "=w"(r) : "w"(x), "w"(y)); break;
    default: __asm__ volatile("fdiv %d0, %d1, %d2" : "=w"(r) : "w"(x), "w"(y)); break;
    }
    return to_bits(r);
}

struct Outcome {
    uint64_t result;
    uint64_t flags;
};

/// With `inexact_before`, an inexact division comes first, so the flag is set in the state that the operation uses.
static struct Outcome run(enum Operation operation, uint64_t a, uint64_t b, bool inexact_before) {
    WRITE_SYSREG(fpsr, 0);
    if (inexact_before) {
        apply(DIV, to_bits(1.0), to_bits(3.0));
    }
    const uint64_t result = apply(operation, a, b);
    return (struct Outcome){result, READ_SYSREG(fpsr) & FPSR_FLAGS};
}

static const uint64_t OPERANDS[] = {
    0x0000000000000000, 0x8000000000000000,  // zeros
    0x3ff0000000000000, 0xbff0000000000000,  // 1 and -1
    0x3ff8000000000000, 0x4008000000000000,  // 1.5 and 3
    0x3fd5555555555555, 0x3fb999999999999a,  // 1/3 and 0.1
    0x0000000000000001, 0x000fffffffffffff,  // the smallest and the largest subnormal
    0x8008000000000000,                      // a negative subnormal
    0x0010000000000000, 0x0018000000000000,  // the smallest normal, and one and a half times it
    0x0020000000000000, 0x0020000000000001,  // twice it, and just above
    0x3ca0000000000000,                      // 2^-53
    0x2000000000000001, 0x1ffffffffffffffe,  // factors whose product lies just below the smallest normal
    0x7fefffffffffffff, 0xffefffffffffffff,  // the largest finite values
    0x7fe0000000000000, 0x7e37e43c8800759c,  // 2^1023 and 1e300
    0x01a56e1fc2f8f359,                      // 1e-300
    0x7ff0000000000000, 0xfff0000000000000,  // infinities
    0x7ff8000000000123, 0x7ff0000000000123,  // a quiet and a signalling NaN with a payload
};

static const uint64_t MODES[] = {0, FPCR_RP, FPCR_RM, FPCR_RZ, FPCR_FZ, FPCR_DN, FPCR_FZ | FPCR_RZ};

struct Known {
    uint64_t fpcr;
    enum Operation operation;
    uint64_t a, b, result, flags;
};

static const struct Known KNOWN[] = {
    {0, DIV, 0x3ff0000000000000, 0x4008000000000000, 0x3fd5555555555555, FPSR_IXC},
    {0, ADD, 0x3ff0000000000000, 0x3ca0000000000000, 0x3ff0000000000000, FPSR_IXC},
    {FPCR_RP, ADD, 0x3ff0000000000000, 0x3ca0000000000000, 0x3ff0000000000001, FPSR_IXC},
    {0, MUL, 0x7e37e43c8800759c, 0x7e37e43c8800759c, 0x7ff0000000000000, FPSR_OFC | FPSR_IXC},
    {FPCR_RZ, MUL, 0x7e37e43c8800759c, 0x7e37e43c8800759c, 0x7fefffffffffffff, FPSR_OFC | FPSR_IXC},
    {0, MUL, 0x0010000000000000, 0x3fe0000000000000, 0x0008000000000000, 0},
    {FPCR_FZ, MUL, 0x0010000000000000, 0x3fe0000000000000, 0x0000000000000000, FPSR_UFC},
    {0, MUL, 0x01a56e1fc2f8f359, 0x01a56e1fc2f8f359, 0x0000000000000000, FPSR_UFC | FPSR_IXC},
    // Tiny before rounding, though it rounds to the smallest normal: underflow all the same.
    {0, MUL, 0x2000000000000001, 0x1ffffffffffffffe, 0x0010000000000000, FPSR_UFC | FPSR_IXC},
    {FPCR_RZ, MUL, 0x2000000000000001, 0x1ffffffffffffffe, 0x000fffffffffffff, FPSR_UFC | FPSR_IXC},
    {0, DIV, 0x0010000000000000, 0x4008000000000000, 0x0005555555555555, FPSR_UFC | FPSR_IXC},
    // A subnormal operand raises nothing where nothing is flushed, and input denormal where it is.
    {0, MUL, 0x0000000000000003, 0x4000000000000000, 0x0000000000000006, 0},
    {FPCR_FZ, MUL, 0x0000000000000003, 0x4000000000000000, 0x0000000000000000, FPSR_IDC},
    // Of two quiet NaNs the first comes through, unless the default NaN replaces both.
    {0, ADD, 0x7ff8000000000123, 0xfff8000000000456, 0x7ff8000000000123, 0},
    {0, MUL, 0xfff8000000000456, 0x7ff8000000000123, 0xfff8000000000456, 0},
    {FPCR_DN, MUL, 0xfff8000000000456, 0x7ff8000000000123, 0x7ff8000000000000, 0},
    {0, DIV, 0x3ff0000000000000, 0x0000000000000000, 0x7ff0000000000000, FPSR_DZC},
    {0, SUB, 0x7ff0000000000000, 0x7ff0000000000000, 0x7ff8000000000000, FPSR_IOC},
    {0, ADD, 0x7ff0000000000123, 0x3ff0000000000000, 0x7ff8000000000123, FPSR_IOC},
    {FPCR_DN, ADD, 0x7ff8000000000123, 0x3ff0000000000000, 0x7ff8000000000000, 0},
    {0, SUB, 0x3ff8000000000000, 0x3ff8000000000000, 0x0000000000000000, 0},
    {FPCR_RM, SUB, 0x3ff8000000000000, 0x3ff8000000000000, 0x8000000000000000, 0},
};

/// 1 + 2^-53, -1 - 2^-53 and then 1 / 3, doubled and halved, under each rounding mode, FPCR written in the same run
/// of instructions as the arithmetic, over and over in one loop: no result may be computed in the mode of the round
/// before, and the exact ones after the inexact quotient stay exact.
static int check_modes_changed_in_a_loop(void) {
    static const uint64_t MODE[] = {0, FPCR_RP, FPCR_RM, FPCR_RZ};
    static const uint64_t UP[] = {0x3ff0000000000000, 0x3ff0000000000001, 0x3ff0000000000000, 0x3ff0000000000000};
    static const uint64_t DOWN[] = {0xbff0000000000000, 0xbff0000000000000, 0xbff0000000000001, 0xbff0000000000000};
    static const uint64_t THIRD[] = {0x3fd5555555555555, 0x3fd5555555555556, 0x3fd5555555555555, 0x3fd5555555555555};
    const double one = from_bits(0x3ff0000000000000), tiny = from_bits(0x3ca0000000000000), three = 3;
    for (int i = 0; i < 64; i++) {
        const int m = (i * 5 + i / 4) % 4;
        double up, down, third, two;
        __asm__ volatile("msr fpcr, %4\n\t"
                         "fadd %d0, %d5, %d6\n\t"
                         "fsub %d1, %d7, %d6\n\t"
                         "fdiv %d2, %d5, %d8\n\t"
                         "fadd %d2, %d2, %d2\n\t"
                         "fmul %d2, %d2, %d6\n\t"
                         "fdiv %d2, %d2, %d6\n\t"
                         "fnmul %d2, %d2, %d5\n\t"
                         "fnmul %d2, %d2, %d5\n\t"
                         "fadd %d3, %d5, %d5\n\t"
                         "fmul %d3, %d3, %d3\n\t"
                         "fsqrt %d3, %d3\n\t"
                         "fdiv %d2, %d2, %d3"
                         : "=&w"(up), "=&w"(down), "=&w"(third), "=&w"(two)
                         : "r"(MODE[m]), "w"(one), "w"(tiny), "w"(-one), "w"(three));
        if (to_bits(up) != UP[m] || to_bits(down) != DOWN[m] || to_bits(third) != THIRD[m]) {
            print("round %d, fpcr 0x%llx: 0x%llx, 0x%llx and 0x%llx, not 0x%llx, 0x%llx and 0x%llx\n", i,
                  (unsigned long long)MODE[m], (unsigned long long)to_bits(up), (unsigned long long)to_bits(down),
                  (unsigned long long)to_bits(third), (unsigned long long)UP[m], (unsigned long long)DOWN[m],
                  (unsigned long long)THIRD[m]);
            return 1;
        }
    }
    WRITE_SYSREG(fpcr, 0);
    return 0;
}

// Loads of D registers at immediate offsets in every form (LDP at an offset, after and before writeback, LDR, LDUR and
// LDNP, one register loaded twice, one written by an FMOV after its load) and an ADD of an immediate, then a run of
// arithmetic on the loaded registers, on its own results and on a loaded register that it writes. `SEP` goes between
// the operations: a NOP there has each done alone, from the register file.
#define LOADS_THEN_ARITHMETIC(SEP)                                                                                 \
    "msr fpsr, %[fpsr]\n\t"                                                                                        \
    "add x9, %[in], #32\n\t"                                                                                       \
    "ldp d4, d5, [x9], #16\n\t"                                                                                    \
    "fmov d5, %[two]\n\t"                                                                                          \
    "ldp d0, d1, [%[in]]\n\t"                                                                                      \
    "ldr d2, [%[in], #16]\n\t"                                                                                     \
    "ldur d3, [%[in], #24]\n\t"                                                                                    \
    "ldp d6, d7, [x9, #-16]!\n\t"                                                                                  \
    "ldnp d16, d17, [x9, #16]\n\t"                                                                                 \
    "ldr d3, [%[in], #8]\n\t"                                                                                      \
    "fadd d8, d0, d1\n\t" SEP "fmul d9, d2, d3\n\t" SEP "fsub d10, d4, d5\n\t" SEP "fdiv d11, d6, d7\n\t" SEP      \
    "fadd d12, d8, d9\n\t" SEP "fsqrt d13, d12\n\t" SEP "fmul d14, d16, d17\n\t" SEP "fnmul d15, d14, d10\n\t" SEP \
    "fmul d0, d0, d2\n\t" SEP "fadd d1, d0, d17\n\t"                                                               \
    "stp d8, d9, [%[out]]\n\t"                                                                                     \
    "stp d10, d11, [%[out], #16]\n\t"                                                                              \
    "stp d12, d13, [%[out], #32]\n\t"                                                                              \
    "stp d14, d15, [%[out], #48]\n\t"                                                                              \
    "stp d0, d1, [%[out], #64]\n\t"                                                                                \
    "mrs %[flags], fpsr"

enum { LOADED = 8, COMPUTED = 10 };

/// The results and the flags of the arithmetic after the loads, with inexact raised before or not.
static uint64_t loads_then_arithmetic(const uint64_t* in, uint64_t* out, bool inexact_before, bool alone) {
    uint64_t flags;
    if (alone) {
        __asm__ volatile(LOADS_THEN_ARITHMETIC("nop\n\t")
                         : [flags] "=r"(flags)
                         : [in] "r"(in), [out] "r"(out), [fpsr] "r"(inexact_before ? (uint64_t)FPSR_IXC : 0),
                           [two] "r"(0x4000000000000000)
                         : "x9", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13",
                           "d14", "d15", "d16", "d17", "memory");
    } else {
        __asm__ volatile(LOADS_THEN_ARITHMETIC("")
                         : [flags] "=r"(flags)
                         : [in] "r"(in), [out] "r"(out), [fpsr] "r"(inexact_before ? (uint64_t)FPSR_IXC : 0),
                           [two] "r"(0x4000000000000000)
                         : "x9", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13",
                           "d14", "d15", "d16", "d17", "memory");
    }
    return flags & FPSR_FLAGS;
}

/// Operations one after another right after the loads of their operands give what each gives alone, in every mode,
/// for operands at the edges of the format as for ordinary ones, from a clear status and from one with inexact raised.
static int check_loads_before_arithmetic(void) {
    static const uint64_t ORDINARY[] = {0x3ff8000000000000, 0x4008000000000000, 0x3fd5555555555555,
                                        0x3fb999999999999a, 0xbff0000000000000, 0x4024000000000000};
    unsigned failed = 0;
    for (size_t m = 0; m < COUNT_OF(MODES); m++) {
        WRITE_SYSREG(fpcr, MODES[m]);
        for (size_t i = 0; i < COUNT_OF(OPERANDS); i++) {
            uint64_t in[LOADED];
            for (int k = 0; k < LOADED; k++) {
                // One operand at an edge among ordinary ones, at a place that moves with the round.
                in[k] = k == (int)(i % LOADED) ? OPERANDS[i] : ORDINARY[(i + k) % COUNT_OF(ORDINARY)];
            }
            for (int before = 0; before < 2; before++) {
                uint64_t together[COMPUTED], alone[COMPUTED];
                const uint64_t flags = loads_then_arithmetic(in, together, before, false);
                const uint64_t want = loads_then_arithmetic(in, alone, before, true);
                for (int k = 0; k < COMPUTED; k++) {
                    if (together[k] != alone[k] && failed++ < 10) {
                        print("fpcr 0x%llx operand 0x%llx, result %d: 0x%llx, alone 0x%llx\n",
                              (unsigned long long)MODES[m], (unsigned long long)OPERANDS[i], k,
                              (unsigned long long)together[k], (unsigned long long)alone[k]);
                    }
                }
                if (flags != want && failed++ < 10) {
                    print("fpcr 0x%llx operand 0x%llx: flags 0x%llx, alone 0x%llx\n", (unsigned long long)MODES[m],
                          (unsigned long long)OPERANDS[i], (unsigned long long)flags, (unsigned long long)want);
                }
            }
        }
    }
    WRITE_SYSREG(fpcr, 0);
    return failed != 0;
}

// Runs of arithmetic with loads and stores of D registers between them: a load of a pair that crosses a page, which
// goes the slow way on every pass while the runs' results wait in vector registers; a load into a register that the
// run before it wrote and the one after reads; a store of a result between two runs; then runs that read the earlier
// runs' results and what was loaded. `SEP` goes between the operations, as above.
#define RUNS_ACROSS_ACCESSES(SEP)                                                                             \
    "msr fpsr, %[fpsr]\n\t"                                                                                   \
    "ldp d0, d1, [%[in]]\n\t"                                                                                 \
    "fadd d2, d0, d1\n\t" SEP "fmul d3, d0, d0\n\t" SEP "fdiv d4, d1, d0\n\t"                                 \
    "ldp d5, d6, [%[across]]\n\t"                                                                             \
    "ldr d0, [%[in], #16]\n\t"                                                                                \
    "str d2, [%[out]]\n\t"                                                                                    \
    "add x9, %[out], #8\n\t"                                                                                  \
    "fsub d7, d2, d5\n\t" SEP "fmul d8, d3, d6\n\t" SEP "fadd d9, d0, d4\n\t" SEP "fsqrt d2, d3\n\t"          \
    "stp d7, d8, [x9], #16\n\t"                                                                               \
    "ldur d1, [%[across], #8]\n\t"                                                                            \
    "fmul d10, d9, d7\n\t" SEP "fdiv d11, d8, d2\n\t" SEP "fnmul d12, d1, d4\n\t" SEP "fadd d13, d10, d0\n\t" \
    "stp d9, d2, [x9]\n\t"                                                                                    \
    "stp d10, d11, [%[out], #40]\n\t"                                                                         \
    "stp d12, d13, [%[out], #56]\n\t"                                                                         \
    "mrs %[flags], fpsr"

enum { ACROSS_COMPUTED = 9 };

/// Two pages, with a pair that crosses from the first into the second at the end of the first.
static uint64_t pages[1024] __attribute__((aligned(4096)));

/// Empties the TLB of the exception level that the program runs at, so that the next access to each page misses and
/// fills its entry, a longer way than the slow path of an entry that is there.
static void flush_tlb(void) {
    const uint64_t el = READ_SYSREG(CurrentEL) >> 2 & 3;
    if (el == 3) {
        __asm__ volatile("tlbi alle3\n\tdsb sy\n\tisb" ::: "memory");
    } else if (el == 2) {
        __asm__ volatile("tlbi alle2\n\tdsb sy\n\tisb" ::: "memory");
    } else {
        __asm__ volatile("tlbi vmalle1\n\tdsb sy\n\tisb" ::: "memory");
    }
}

static uint64_t runs_across_accesses(const uint64_t* in, uint64_t* out, bool inexact_before, bool alone) {
    uint64_t flags;
    const uint64_t* across = &pages[511];
    flush_tlb();
    if (alone) {
        __asm__ volatile(
            RUNS_ACROSS_ACCESSES("nop\n\t")
            : [flags] "=r"(flags)
            : [in] "r"(in), [out] "r"(out), [across] "r"(across), [fpsr] "r"(inexact_before ? (uint64_t)FPSR_IXC : 0)
            : "x9", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13", "memory");
    } else {
        __asm__ volatile(
            RUNS_ACROSS_ACCESSES("")
            : [flags] "=r"(flags)
            : [in] "r"(in), [out] "r"(out), [across] "r"(across), [fpsr] "r"(inexact_before ? (uint64_t)FPSR_IXC : 0)
            : "x9", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13", "memory");
    }
    return flags & FPSR_FLAGS;
}

/// Runs whose results stay in vector registers across the accesses between them give what each operation gives alone.
static int check_runs_across_accesses(void) {
    static const uint64_t ORDINARY[] = {0x3ff8000000000000, 0x4008000000000000, 0x3fd5555555555555,
                                        0x3fb999999999999a, 0xbff0000000000000, 0x4024000000000000};
    unsigned failed = 0;
    for (size_t m = 0; m < COUNT_OF(MODES); m++) {
        WRITE_SYSREG(fpcr, MODES[m]);
        for (size_t i = 0; i < COUNT_OF(OPERANDS); i++) {
            uint64_t in[3];
            for (int k = 0; k < 3; k++) {
                in[k] = k == (int)(i % 3) ? OPERANDS[i] : ORDINARY[(i + k) % COUNT_OF(ORDINARY)];
            }
            // The pair and the word across the page boundary: one edge operand among ordinary ones.
            pages[511] = ORDINARY[i % COUNT_OF(ORDINARY)];
            pages[512] = (i / 3) % 2 ? OPERANDS[(i * 7) % COUNT_OF(OPERANDS)] : ORDINARY[(i + 1) % COUNT_OF(ORDINARY)];
            for (int before = 0; before < 2; before++) {
                uint64_t together[ACROSS_COMPUTED], alone[ACROSS_COMPUTED];
                const uint64_t flags = runs_across_accesses(in, together, before, false);
                const uint64_t want = runs_across_accesses(in, alone, before, true);
                for (int k = 0; k < ACROSS_COMPUTED; k++) {
                    if (together[k] != alone[k] && failed++ < 10) {
                        print("across accesses, fpcr 0x%llx operand 0x%llx, result %d: 0x%llx, alone 0x%llx\n",
                              (unsigned long long)MODES[m], (unsigned long long)OPERANDS[i], k,
                              (unsigned long long)together[k], (unsigned long long)alone[k]);
                    }
                }
                if (flags != want && failed++ < 10) {
                    print("across accesses, fpcr 0x%llx operand 0x%llx: flags 0x%llx, alone 0x%llx\n",
                          (unsigned long long)MODES[m], (unsigned long long)OPERANDS[i], (unsigned long long)flags,
                          (unsigned long long)want);
                }
            }
        }
    }
    WRITE_SYSREG(fpcr, 0);
    return failed != 0;
}

// Chains of arithmetic whose operands bound their results, with loads and stores between the runs: a difference
// squared, products and a quotient of what entered the run, a square root of a positive sum, the results of one run
// taken up by the next with a loaded factor, a sum read by a product, a difference of a value with itself, and
// addends loaded between runs (perhaps zero, subnormal, infinite or not a number). `SEP` goes between the operations,
// as above.
#define BOUNDED_CHAINS(SEP)                                                                                            \
    "msr fpsr, %[fpsr]\n\t"                                                                                            \
    "ldp d0, d1, [%[in]]\n\t"                                                                                          \
    "ldp d2, d3, [%[in], #16]\n\t"                                                                                     \
    "fsub d4, d0, d1\n\t" SEP "fmul d5, d4, d4\n\t" SEP "fmul d6, d2, d3\n\t" SEP "fadd d7, d5, d5\n\t" SEP            \
    "fsqrt d8, d7\n\t" SEP "fmul d9, d7, d8\n\t" SEP "fdiv d10, d6, d9\n\t" SEP "fsqrt d11, d2\n\t"                    \
    "ldr d12, [%[in], #32]\n\t"                                                                                        \
    "str d10, [%[out], #152]\n\t"                                                                                      \
    "fmul d13, d10, d12\n\t" SEP "fmul d14, d13, d10\n\t" SEP "fsub d15, d12, d14\n\t" SEP "fadd d16, d3, d14\n\t" SEP \
    "fmul d17, d16, d16\n\t" SEP "fnmul d0, d17, d11\n\t" SEP "fsub d1, d6, d6\n\t"                                    \
    "stp d4, d5, [%[out]]\n\t"                                                                                         \
    "stp d6, d7, [%[out], #16]\n\t"                                                                                    \
    "stp d8, d9, [%[out], #32]\n\t"                                                                                    \
    "stp d10, d11, [%[out], #48]\n\t"                                                                                  \
    "stp d12, d13, [%[out], #64]\n\t"                                                                                  \
    "stp d14, d15, [%[out], #80]\n\t"                                                                                  \
    "stp d16, d17, [%[out], #96]\n\t"                                                                                  \
    "stp d0, d1, [%[out], #112]\n\t"                                                                                   \
    "ldp d2, d3, [%[in], #24]\n\t"                                                                                     \
    "fadd d4, d2, d14\n\t" SEP "fsub d5, d3, d10\n\t" SEP "fmul d6, d5, d1\n\t" SEP "fadd d7, d1, d13\n\t"             \
    "stp d4, d5, [%[out], #128]\n\t"                                                                                   \
    "str d6, [%[out], #144]\n\t"                                                                                       \
    "str d7, [%[out], #160]\n\t"                                                                                       \
    "mrs %[flags], fpsr"

enum { CHAIN_INPUTS = 5, CHAIN_RESULTS = 21 };

static uint64_t bounded_chains(const uint64_t* in, uint64_t* out, bool inexact_before, bool alone) {
    uint64_t flags;
    if (alone) {
        __asm__ volatile(BOUNDED_CHAINS("nop\n\t")
                         : [flags] "=r"(flags)
                         : [in] "r"(in), [out] "r"(out), [fpsr] "r"(inexact_before ? (uint64_t)FPSR_IXC : 0)
                         : "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13",
                           "d14", "d15", "d16", "d17", "memory");
    } else {
        __asm__ volatile(BOUNDED_CHAINS("")
                         : [flags] "=r"(flags)
                         : [in] "r"(in), [out] "r"(out), [fpsr] "r"(inexact_before ? (uint64_t)FPSR_IXC : 0)
                         : "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13",
                           "d14", "d15", "d16", "d17", "memory");
    }
    return flags & FPSR_FLAGS;
}

/// Runs that leave results untested where their operands' tests bound them give what each operation gives alone,
/// with each edge operand (and those at the edges of the ranges that such tests take) in each place of the chain.
static int check_bounded_chains(void) {
    static const uint64_t ORDINARY[] = {0x3ff8000000000000, 0x4008000000000000, 0x3fd5555555555555,
                                        0x3fb999999999999a, 0xbff0000000000000, 0x4024000000000000};
    static const uint64_t RANGE_EDGES[] = {
        0x33f0000000000000, 0x33efffffffffffff,  // 2^-192, and just below
        0x4bffffffffffffff, 0x4c00000000000000,  // just below 2^193, and 2^193
        0xcbffffffffffffff, 0xb3f0000000000000,  // the same, negative
        0x7fdfffffffffffff, 0xffdfffffffffffff,  // just below 2^1023
        0x1ff0000000000000, 0x5ff0000000000000,  // 2^-512 and 2^512
    };
    unsigned failed = 0;
    for (size_t m = 0; m < COUNT_OF(MODES); m++) {
        WRITE_SYSREG(fpcr, MODES[m]);
        for (size_t i = 0; i < COUNT_OF(OPERANDS) + COUNT_OF(RANGE_EDGES); i++) {
            const uint64_t edge = i < COUNT_OF(OPERANDS) ? OPERANDS[i] : RANGE_EDGES[i - COUNT_OF(OPERANDS)];
            for (int at = 0; at < CHAIN_INPUTS; at++) {
                uint64_t in[CHAIN_INPUTS];
                for (int k = 0; k < CHAIN_INPUTS; k++) {
                    in[k] = k == at ? edge : ORDINARY[(i + k) % COUNT_OF(ORDINARY)];
                }
                for (int before = 0; before < 2; before++) {
                    uint64_t together[CHAIN_RESULTS], alone[CHAIN_RESULTS];
                    const uint64_t flags = bounded_chains(in, together, before, false);
                    const uint64_t want = bounded_chains(in, alone, before, true);
                    for (int k = 0; k < CHAIN_RESULTS; k++) {
                        if (together[k] != alone[k] && failed++ < 10) {
                            print("chain, fpcr 0x%llx operand 0x%llx at %d, result %d: 0x%llx, alone 0x%llx\n",
                                  (unsigned long long)MODES[m], (unsigned long long)edge, at, k,
                                  (unsigned long long)together[k], (unsigned long long)alone[k]);
                        }
                    }
                    if (flags != want && failed++ < 10) {
                        print("chain, fpcr 0x%llx operand 0x%llx at %d: flags 0x%llx, alone 0x%llx\n",
                              (unsigned long long)MODES[m], (unsigned long long)edge, at, (unsigned long long)flags,
                              (unsigned long long)want);
                    }
                }
            }
        }
    }
    WRITE_SYSREG(fpcr, 0);
    return failed != 0;
}

// Runs whose operands lie beyond the windows that runs test the values entering them in (factors beyond 2^-192 and
// 2^193, such as 1e70 and 1e-70), with a store and a load between two of them, over and over in one loop: the block
// that holds them finds its tests of the operands failing at every pass, and may be translated again to test its
// results at once. `SEP` goes between the operations, as above.
#define BEYOND_THE_WINDOWS(SEP)                                                                                   \
    "msr fpsr, %[fpsr]\n\t"                                                                                       \
    "ldp d0, d1, [%[in]]\n\t"                                                                                     \
    "ldp d2, d3, [%[in], #16]\n\t"                                                                                \
    "fmul d4, d0, d1\n\t" SEP "fdiv d5, d0, d2\n\t" SEP "fdiv d6, d4, d5\n\t" SEP "fmul d7, d6, d3\n\t" SEP       \
    "fadd d8, d7, d0\n\t"                                                                                         \
    "str d8, [%[out], #64]\n\t"                                                                                   \
    "ldr d9, [%[in], #8]\n\t"                                                                                     \
    "fsqrt d10, d9\n\t" SEP "fsub d11, d8, d10\n\t" SEP "fnmul d12, d11, d2\n\t" SEP "fmul d13, d12, d12\n\t" SEP \
    "fdiv d14, d3, d13\n\t"                                                                                       \
    "stp d4, d5, [%[out]]\n\t"                                                                                    \
    "stp d6, d7, [%[out], #16]\n\t"                                                                               \
    "stp d10, d11, [%[out], #32]\n\t"                                                                             \
    "stp d12, d13, [%[out], #48]\n\t"                                                                             \
    "str d14, [%[out], #72]\n\t"                                                                                  \
    "mrs %[flags], fpsr"

enum { BEYOND_INPUTS = 4, BEYOND_RESULTS = 10 };

/// Not inlined, so that the test can tell its blocks by their addresses.
__attribute__((noinline)) uint64_t beyond_the_windows(const uint64_t* in, uint64_t* out, bool inexact_before,
                                                      bool alone) {
    uint64_t flags;
    if (alone) {
        __asm__ volatile(BEYOND_THE_WINDOWS("nop\n\t")
                         : [flags] "=r"(flags)
                         : [in] "r"(in), [out] "r"(out), [fpsr] "r"(inexact_before ? (uint64_t)FPSR_IXC : 0)
                         : "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13",
                           "d14", "memory");
    } else {
        __asm__ volatile(BEYOND_THE_WINDOWS("")
                         : [flags] "=r"(flags)
                         : [in] "r"(in), [out] "r"(out), [fpsr] "r"(inexact_before ? (uint64_t)FPSR_IXC : 0)
                         : "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11", "d12", "d13",
                           "d14", "memory");
    }
    return flags & FPSR_FLAGS;
}

/// Round after round of runs whose operands lie beyond the windows give what each operation gives alone, through the
/// block's change of translation: most rounds in the host's modes, some with the default NaN (which the same blocks
/// serve), some in another rounding mode or with flushing to zero; some with an edge operand among the others, whose
/// results fail their own tests too.
static int check_runs_beyond_the_windows(void) {
    static const uint64_t BEYOND[] = {
        0x4e772ebad6ddc73d, 0x316615e91d8f359d,  // 1e70 and 1e-70
        0xd4cb6e83b85f253b, 0x2c62b09c67e7a70a,  // -3e100 and 7e-95
        0x4c70000000000000, 0x3370000000000000,  // 2^200 and 2^-200
        0x5f138d352e5096af, 0xa0ca2fe76a3f9475,  // 1e150 and -1e-150
    };
    static const uint64_t OTHER_MODES[] = {FPCR_DN, FPCR_RP, FPCR_FZ, FPCR_RM | FPCR_DN, FPCR_RZ};
    enum { ROUNDS = 8000 };
    unsigned failed = 0;
    for (int round = 0; round < ROUNDS; round++) {
        const uint64_t fpcr = round % 8 == 7 ? OTHER_MODES[(round / 8) % COUNT_OF(OTHER_MODES)] : 0;
        WRITE_SYSREG(fpcr, fpcr);
        uint64_t in[BEYOND_INPUTS];
        for (int k = 0; k < BEYOND_INPUTS; k++) {
            in[k] = BEYOND[(round * 3 + k * 5 + round / 7) % COUNT_OF(BEYOND)];
        }
        if (round % 6 == 5) {
            in[(round / 6) % BEYOND_INPUTS] = OPERANDS[(round / 24) % COUNT_OF(OPERANDS)];
        }
        const bool before = round % 4 != 1;
        uint64_t together[BEYOND_RESULTS], alone[BEYOND_RESULTS];
        const uint64_t flags = beyond_the_windows(in, together, before, false);
        const uint64_t want = beyond_the_windows(in, alone, before, true);
        for (int k = 0; k < BEYOND_RESULTS; k++) {
            if (together[k] != alone[k] && failed++ < 10) {
                print("beyond the windows, round %d, fpcr 0x%llx, result %d: 0x%llx, alone 0x%llx\n", round,
                      (unsigned long long)fpcr, k, (unsigned long long)together[k], (unsigned long long)alone[k]);
            }
        }
        if (flags != want && failed++ < 10) {
            print("beyond the windows, round %d, fpcr 0x%llx: flags 0x%llx, alone 0x%llx\n", round,
                  (unsigned long long)fpcr, (unsigned long long)flags, (unsigned long long)want);
        }
    }
    WRITE_SYSREG(fpcr, 0);
    return failed != 0;
}

// The additions and products of KNOWN, among them those where a host's unit and the guest can part (results that are
// tiny only before rounding, quiet NaNs, subnormal operands), each as the first operation of a run of three, after
// which nothing reads the status until the run's end, with inexact raised before or not.
#define RUN_AFTER(OPERATION)                                     \
    "msr fpsr, %[fpsr]\n\t" OPERATION " %d[r], %d[a], %d[b]\n\t" \
    "fmul %d[s], %d[c], %d[c]\n\t"                               \
    "fadd %d[t], %d[s], %d[c]\n\t"                               \
    "mrs %[flags], fpsr"

static int check_known_in_runs(void) {
    const double c = 1.5;
    for (size_t i = 0; i < COUNT_OF(KNOWN); i++) {
        const struct Known* known = &KNOWN[i];
        if (known->operation != ADD && known->operation != MUL) {
            continue;
        }
        WRITE_SYSREG(fpcr, known->fpcr);
        for (int before = 0; before < 2; before++) {
            const uint64_t fpsr = before ? FPSR_IXC : 0;
            const double a = from_bits(known->a), b = from_bits(known->b);
            double r, s, t;
            uint64_t flags;
            if (known->operation == ADD) {
                __asm__ volatile(RUN_AFTER("fadd")
                                 : [r] "=&w"(r), [s] "=&w"(s), [t] "=&w"(t), [flags] "=r"(flags)
                                 : [a] "w"(a), [b] "w"(b), [c] "w"(c), [fpsr] "r"(fpsr));
            } else {
                __asm__ volatile(RUN_AFTER("fmul")
                                 : [r] "=&w"(r), [s] "=&w"(s), [t] "=&w"(t), [flags] "=r"(flags)
                                 : [a] "w"(a), [b] "w"(b), [c] "w"(c), [fpsr] "r"(fpsr));
            }
            flags &= FPSR_FLAGS;
            if (to_bits(r) != known->result || to_bits(t) != 0x400e000000000000 || flags != (known->flags | fpsr)) {
                print("known case %u in a run%s: 0x%llx and 0x%llx with flags 0x%llx, not 0x%llx with 0x%llx\n",
                      (unsigned)i, before ? " after an inexact result" : "", (unsigned long long)to_bits(r),
                      (unsigned long long)to_bits(t), (unsigned long long)flags, (unsigned long long)known->result,
                      (unsigned long long)(known->flags | fpsr));
                return 1;
            }
        }
    }
    WRITE_SYSREG(fpcr, 0);
    return 0;
}

/// Two runs in one block with a write of the status between them that clears inexact, which the first found raised:
/// the second's inexact quotient raises it again.
static int check_status_cleared_between_runs(void) {
    uint64_t flags, out[2];
    const uint64_t in[3] = {0x3ff0000000000000, 0x4008000000000000, 0x4000000000000000};
    __asm__ volatile("msr fpsr, %[ixc]\n\t"
                     "ldp d0, d1, [%[in]]\n\t"
                     "ldr d2, [%[in], #16]\n\t"
                     "fmul d3, d0, d2\n\t"
                     "fadd d4, d3, d2\n\t"
                     "str d4, [%[out]]\n\t"
                     "msr fpsr, xzr\n\t"
                     "fdiv d5, d0, d1\n\t"
                     "fmul d6, d5, d2\n\t"
                     "str d6, [%[out], #8]\n\t"
                     "mrs %[flags], fpsr"
                     : [flags] "=r"(flags)
                     : [in] "r"(in), [out] "r"(out), [ixc] "r"((uint64_t)FPSR_IXC)
                     : "d0", "d1", "d2", "d3", "d4", "d5", "d6", "memory");
    if ((flags & FPSR_FLAGS) != FPSR_IXC || out[0] != 0x4010000000000000 || out[1] != 0x3fe5555555555555) {
        print("status cleared between runs: flags 0x%llx, results 0x%llx 0x%llx\n", (unsigned long long)flags,
              (unsigned long long)out[0], (unsigned long long)out[1]);
        return 1;
    }
    return 0;
}

int main(void) {
    if (check_modes_changed_in_a_loop() || check_loads_before_arithmetic() || check_runs_across_accesses() ||
        check_bounded_chains() || check_runs_beyond_the_windows() || check_known_in_runs() ||
        check_status_cleared_between_runs()) {
        return 1;
    }
    for (size_t i = 0; i < COUNT_OF(KNOWN); i++) {
        const struct Known* known = &KNOWN[i];
        WRITE_SYSREG(fpcr, known->fpcr);
        for (int before = 0; before < 2; before++) {
            const struct Outcome outcome = run(known->operation, known->a, known->b, before);
            if (outcome.result != known->result || outcome.flags != (known->flags | (before ? FPSR_IXC : 0))) {
                print("known case %u%s: 0x%llx with flags 0x%llx, not 0x%llx with 0x%llx\n", (unsigned)i,
                      before ? " after an inexact result" : "", (unsigned long long)outcome.result,
                      (unsigned long long)outcome.flags, (unsigned long long)known->result,
                      (unsigned long long)known->flags);
                return 1;
            }
        }
    }

    unsigned checked = 0, failed = 0;
    for (size_t m = 0; m < COUNT_OF(MODES); m++) {
        WRITE_SYSREG(fpcr, MODES[m]);
        for (int operation = ADD; operation <= DIV; operation++) {
            for (size_t i = 0; i < COUNT_OF(OPERANDS); i++) {
                for (size_t j = 0; j < COUNT_OF(OPERANDS); j++) {
                    const struct Outcome first = run(operation, OPERANDS[i], OPERANDS[j], false);
                    const struct Outcome later = run(operation, OPERANDS[i], OPERANDS[j], true);
                    checked++;
                    if (later.result != first.result || later.flags != (first.flags | FPSR_IXC)) {
                        if (failed++ < 10) {
                            print("fpcr 0x%llx operation %d on 0x%llx, 0x%llx: 0x%llx flags 0x%llx, after an inexact "
                                  "result 0x%llx flags 0x%llx\n",
                                  (unsigned long long)MODES[m], operation, (unsigned long long)OPERANDS[i],
                                  (unsigned long long)OPERANDS[j], (unsigned long long)first.result,
                                  (unsigned long long)first.flags, (unsigned long long)later.result,
                                  (unsigned long long)later.flags);
                        }
                    }
                }
            }
        }
    }
    WRITE_SYSREG(fpcr, 0);
    print("%u cases, %u differ\n", checked, failed);
    return failed != 0;
}
