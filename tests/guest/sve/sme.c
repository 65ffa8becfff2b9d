// SME on bare metal: streaming mode and ZA switch on and off, the SVE instructions that SME brought run only in
// streaming mode, tile slices move between Z registers, ZA and memory, and the outer products accumulate what scalar
// code computes, and code rewritten by vector stores runs as rewritten.
// Exits with 1 on the first difference.

#include "guest.h"

// The compiler does not know SME; the assembler does.
__asm__(".arch_extension sme");

#define MAX_SVL 256

static float fa[MAX_SVL / 4], fb[MAX_SVL / 4], frows[MAX_SVL / 4][MAX_SVL / 4], fcolumn[MAX_SVL / 4];
static int8_t ia[MAX_SVL], ib[MAX_SVL];
static int32_t irows[MAX_SVL / 4][MAX_SVL / 4];
static uint8_t row_in[MAX_SVL], row_out[MAX_SVL];

/// Turns SVE and SME on at the current level and below, with the longest lengths, and with the whole instruction set
/// allowed in streaming mode.
static void sme_enable(void) {
    const uint64_t length = 15 | (1ull << 31);  // SMCR_ELx.LEN and FA64
    const uint64_t el = READ_SYSREG(CurrentEL) >> 2;
    if (el == 3) {
        WRITE_SYSREG(cptr_el3, READ_SYSREG(cptr_el3) | (1 << 12) | (1 << 8));  // ESM, EZ
        WRITE_SYSREG(S3_6_C1_C2_6, length);
        WRITE_SYSREG(S3_6_C1_C2_0, 15);
    }
    if (el >= 2) {
        WRITE_SYSREG(cptr_el2, READ_SYSREG(cptr_el2) & ~((1 << 12) | (1 << 8)));  // TSM, TZ
        WRITE_SYSREG(S3_4_C1_C2_6, length);
        WRITE_SYSREG(S3_4_C1_C2_0, 15);
    }
    WRITE_SYSREG(cpacr_el1, READ_SYSREG(cpacr_el1) | (3 << 24) | (3 << 16));  // SMEN, ZEN
    WRITE_SYSREG(S3_0_C1_C2_6, length);
    WRITE_SYSREG(S3_0_C1_C2_0, 15);
}

static uint64_t svcr(void) { return READ_SYSREG(S3_3_C4_C2_2); }

static void outer_products(unsigned svl) {
    const unsigned words = svl / 4;
    for (unsigned i = 0; i < words; i++) {
        fa[i] = (float)i + 1.0f;
        fb[i] = 2.0f * (float)i - 5.0f;
    }
    __asm__ volatile("ptrue p0.s\n"
                     "ld1w {z0.s}, p0/z, [%0]\n"
                     "ld1w {z1.s}, p0/z, [%1]\n"
                     "zero {za}\n"
                     "fmopa za1.s, p0/m, p0/m, z0.s, z1.s\n"
                     "fmopa za1.s, p0/m, p0/m, z0.s, z1.s\n" ::"r"(fa),
                     "r"(fb)
                     : "z0", "z1", "p0", "memory");
    for (unsigned r = 0; r < words; r++) {
        register uint64_t slice __asm__("x12") = r;
        __asm__ volatile("ptrue p0.s\n"
                         "st1w {za1h.s[w12, 0]}, p0, [%1]\n" ::"r"(slice),
                         "r"(frows[r])
                         : "p0", "memory");
    }
    for (unsigned r = 0; r < words; r++) {
        for (unsigned c = 0; c < words; c++) {
            CHECK_EQ(frows[r][c] == 2.0f * fa[r] * fb[c], 1);
        }
    }
    // A column through a Z register.
    register uint64_t column __asm__("x12") = 3 % words;
    __asm__ volatile("ptrue p0.s\n"
                     "mova z2.s, p0/m, za1v.s[w12, 0]\n"
                     "st1w {z2.s}, p0, [%1]\n" ::"r"(column),
                     "r"(fcolumn)
                     : "z2", "p0", "memory");
    for (unsigned r = 0; r < words; r++) {
        CHECK_EQ(fcolumn[r] == 2.0f * fa[r] * fb[3 % words], 1);
    }

    // Signed bytes: each word of the tile sums four products.
    for (unsigned i = 0; i < svl; i++) {
        ia[i] = (int8_t)(i * 37 + 11);
        ib[i] = (int8_t)(i * 101 + 3);
    }
    __asm__ volatile("ptrue p0.b\n"
                     "ld1b {z3.b}, p0/z, [%0]\n"
                     "ld1b {z4.b}, p0/z, [%1]\n"
                     "zero {za2.s}\n"
                     "smopa za2.s, p0/m, p0/m, z3.b, z4.b\n" ::"r"(ia),
                     "r"(ib)
                     : "z3", "z4", "p0", "memory");
    for (unsigned r = 0; r < words; r++) {
        register uint64_t slice __asm__("x12") = r;
        __asm__ volatile("ptrue p0.s\n"
                         "st1w {za2h.s[w12, 0]}, p0, [%1]\n" ::"r"(slice),
                         "r"(irows[r])
                         : "p0", "memory");
        for (unsigned c = 0; c < words; c++) {
            int32_t sum = 0;
            for (unsigned k = 0; k < 4; k++) {
                sum += ia[4 * r + k] * ib[4 * c + k];
            }
            CHECK_EQ((uint32_t)irows[r][c], (uint32_t)sum);
        }
    }
}

static void slices_and_rows(unsigned svl) {
    const unsigned words = svl / 4;
    for (unsigned i = 0; i < svl; i++) {
        row_in[i] = (uint8_t)(i * 7 + 1);
    }
    // A vertical load makes a column; its elements read back as element c of each row.
    register uint64_t slice __asm__("x12") = 1;
    __asm__ volatile("ptrue p0.s\n"
                     "zero {za}\n"
                     "ld1w {za3v.s[w12, 0]}, p0/z, [%1]\n" ::"r"(slice),
                     "r"(row_in)
                     : "p0", "memory");
    for (unsigned r = 0; r < words; r++) {
        register uint64_t row __asm__("x12") = r;
        __asm__ volatile("ptrue p0.s\n"
                         "st1w {za3h.s[w12, 0]}, p0, [%1]\n" ::"r"(row),
                         "r"(irows[r])
                         : "p0", "memory");
        uint32_t expected;
        memcpy(&expected, &row_in[4 * r], 4);
        CHECK_EQ((uint32_t)irows[r][1], expected);
        CHECK_EQ((uint32_t)irows[r][0], 0);
    }
    // LDR and STR move a whole ZA row; ZERO clears it.
    register uint64_t za_row __asm__("x13") = 5;
    __asm__ volatile("ldr za[w13, 0], [%1]\n"
                     "str za[w13, 0], [%2]\n" ::"r"(za_row),
                     "r"(row_in), "r"(row_out)
                     : "memory");
    CHECK_EQ(memcmp(row_in, row_out, svl), 0);
    __asm__ volatile("zero {za}\n"
                     "str za[w13, 0], [%1]\n" ::"r"(za_row),
                     "r"(row_out)
                     : "memory");
    for (unsigned i = 0; i < svl; i++) {
        CHECK_EQ(row_out[i], 0);
    }
}

// A block of code that the program rewrites with vector stores. Each time only its second word changes, and the block
// that runs starts there: the store's first byte lies outside it, so the stored bytes must all count.
static uint32_t code[16] __attribute__((aligned(64)));
static uint32_t fresh[MAX_SVL / 4];

#define NOP 0xd503201fu
#define RET 0xd65f03c0u
#define MOV_W0(value) (0x52800000u | ((uint32_t)(value) << 5))

static void publish_code(void) {
    __asm__ volatile("dc cvau, %0\n"
                     "dsb ish\n"
                     "ic ivau, %0\n"
                     "dsb ish\n"
                     "isb" ::"r"(code)
                     : "memory");
}

static int run_second_word(void) { return ((int (*)(void))(uintptr_t)&code[1])(); }

static void stores_replace_translated_code(void) {
    for (int how = 0; how < 3; how++) {
        code[0] = NOP;
        code[1] = MOV_W0(1);
        code[2] = RET;
        publish_code();
        CHECK_EQ(run_second_word(), 1);
        fresh[0] = NOP;
        fresh[1] = MOV_W0(2 + how);
        fresh[2] = RET;
        if (how == 0) {
            // ST1W of three words.
            __asm__ volatile("mov x2, #3\n"
                             "whilelo p1.s, xzr, x2\n"
                             "ld1w {z2.s}, p1/z, [%1]\n"
                             "st1w {z2.s}, p1, [%0]\n" ::"r"(code),
                             "r"(fresh)
                             : "x2", "memory");
        } else if (how == 1) {
            // A scatter of one doubleword, the first two words.
            __asm__ volatile("ptrue p1.d, vl1\n"
                             "index z3.d, #0, #0\n"
                             "ld1d {z2.d}, p1/z, [%1]\n"
                             "st1d {z2.d}, p1, [%0, z3.d]\n" ::"r"(code),
                             "r"(fresh)
                             : "memory");
        } else {
            // A horizontal tile slice of three words.
            __asm__ volatile("mov x2, #3\n"
                             "whilelo p1.s, xzr, x2\n"
                             "mov w12, #0\n"
                             "ld1w {za0h.s[w12, 0]}, p1/z, [%1]\n"
                             "st1w {za0h.s[w12, 0]}, p1, [%0]\n" ::"r"(code),
                             "r"(fresh)
                             : "x2", "x12", "memory");
        }
        publish_code();
        CHECK_EQ(run_second_word(), 2 + how);
    }
}

// A vector table for the level that the program runs at, whose every entry notes the syndrome and goes on after the
// instruction that trapped.
__asm__(".pushsection .text.trap_vectors, \"ax\"\n"
        ".balign 2048\n"
        "trap_vectors:\n"
        ".rept 16\n"
        "    .balign 128\n"
        "    b trap_entry\n"
        ".endr\n"
        "trap_entry:\n"
        "    mrs x16, CurrentEL\n"
        "    cmp x16, #8\n"
        "    b.hi 3f\n"
        "    b.eq 2f\n"
        "    mrs x16, esr_el1\n"
        "    mrs x17, elr_el1\n"
        "    add x17, x17, #4\n"
        "    msr elr_el1, x17\n"
        "    b 9f\n"
        "2:  mrs x16, esr_el2\n"
        "    mrs x17, elr_el2\n"
        "    add x17, x17, #4\n"
        "    msr elr_el2, x17\n"
        "    b 9f\n"
        "3:  mrs x16, esr_el3\n"
        "    mrs x17, elr_el3\n"
        "    add x17, x17, #4\n"
        "    msr elr_el3, x17\n"
        "9:  adrp x17, trapped_syndrome\n"
        "    str x16, [x17, :lo12:trapped_syndrome]\n"
        "    eret\n"
        ".popsection\n");
extern const uint32_t trap_vectors[];
volatile uint64_t trapped_syndrome;

#define SME_NOT_STREAMING 0x76000002u  // EC 0x1d, IL, outside streaming mode

/// The syndrome of the exception that `insn` took, or 0.
#define SYNDROME_OF(insn)                                                                             \
    ({                                                                                                \
        trapped_syndrome = 0;                                                                         \
        __asm__ volatile(insn ::: "x12", "x16", "x17", "z0", "z1", "z2", "z3", "p1", "p2", "memory"); \
        trapped_syndrome;                                                                             \
    })

/// Returns the table that was there.
static uint64_t set_vectors(uint64_t table) {
    uint64_t old;
    switch (READ_SYSREG(CurrentEL) >> 2) {
    case 3:
        old = READ_SYSREG(vbar_el3);
        WRITE_SYSREG(vbar_el3, table);
        break;
    case 2:
        old = READ_SYSREG(vbar_el2);
        WRITE_SYSREG(vbar_el2, table);
        break;
    default:
        old = READ_SYSREG(vbar_el1);
        WRITE_SYSREG(vbar_el1, table);
        break;
    }
    return old;
}

/// The SVE instructions that SME brought, which without SVE2.1 only streaming mode has: outside it they trap as SME
/// instructions do there, and in it they run.
static void streaming_only_sve(void) {
    const uint64_t vectors = set_vectors((uintptr_t)trap_vectors);
    __asm__ volatile("ptrue p2.b" ::: "p2");
    CHECK_EQ(SYNDROME_OF("sclamp z0.s, z1.s, z2.s"), SME_NOT_STREAMING);
    CHECK_EQ(SYNDROME_OF("uclamp z0.b, z1.b, z2.b"), SME_NOT_STREAMING);
    CHECK_EQ(SYNDROME_OF("mov w12, #0\n\tpsel p1, p2, p2.s[w12, 1]"), SME_NOT_STREAMING);
    CHECK_EQ(SYNDROME_OF("revd z1.q, p2/m, z3.q"), SME_NOT_STREAMING);

    __asm__ volatile("smstart sm" ::: "memory");
    int32_t clamped[MAX_SVL / 4];
    __asm__ volatile("ptrue p2.s\n"
                     "mov z0.s, #100\n"
                     "mov z1.s, #-5\n"
                     "mov z2.s, #7\n"
                     "sclamp z0.s, z1.s, z2.s\n"
                     "st1w {z0.s}, p2, [%0]\n" ::"r"(clamped)
                     : "z0", "z1", "z2", "p2", "memory");
    CHECK_EQ(clamped[0], 7);
    CHECK_EQ(SYNDROME_OF("uclamp z0.b, z1.b, z2.b"), 0);
    CHECK_EQ(SYNDROME_OF("mov w12, #0\n\tpsel p1, p2, p2.s[w12, 1]"), 0);
    CHECK_EQ(SYNDROME_OF("revd z1.q, p2/m, z3.q"), 0);
    __asm__ volatile("smstop sm" ::: "memory");
    set_vectors(vectors);
}

int main(void) {
    sme_enable();
    CHECK_EQ(svcr(), 0);
    streaming_only_sve();
    CHECK_EQ(svcr(), 0);
    __asm__ volatile("smstart" ::: "memory");
    CHECK_EQ(svcr(), 3);
    uint64_t svl;
    __asm__ volatile("rdsvl %0, #1" : "=r"(svl));
    CHECK(svl >= 16 && svl <= MAX_SVL && (svl & (svl - 1)) == 0);
    outer_products((unsigned)svl);
    slices_and_rows((unsigned)svl);
    stores_replace_translated_code();
    __asm__ volatile("smstop sm" ::: "memory");
    CHECK_EQ(svcr(), 2);
    __asm__ volatile("smstop" ::: "memory");
    CHECK_EQ(svcr(), 0);
    print("sme ok, %u-byte streaming vectors\n", (unsigned)svl);
    return 0;
}
