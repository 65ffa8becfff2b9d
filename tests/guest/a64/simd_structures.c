// The AdvSIMD structure loads and stores, LD1 to LD4 and ST1 to ST4 of multiple structures, of one lane and
// (loads) replicated, and the table lookups, permutes, element moves and pairwise operations, against a model of
// where each element goes: every register count, the lists that wrap from v31 to v0, 64-bit and 128-bit registers,
// indices beyond the tables, the lanes that a lane load or an insertion keeps, sources that are also the
// destination, post-index by the immediate and by a register, and the bits above the 64 or 128 written, up to the
// SVE vector length where the CPU has SVE.

#include "guest.h"

// Must run before rdvl and before the run functions touch a z register; main calls it where the ID
// register reports SVE.
void sve_enable(void);

// Stays 16 without SVE. Above that, the run functions move whole z registers and the checks extend
// past the low 128 bits.
static int vector_bytes = 16;

// A fixed non-zero seed: the sequence repeats from run to run, and zero would lock the generator
// at zero.
static uint64_t state = 0x2545f4914f6cdd1d;

static uint64_t next(void) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// SPAN is both the margin on each side of the base and the size of the middle part. Offsets run
// from -32 to 31 and the largest transfer is 64 bytes, so accesses stay well inside the buffer.
enum { REGS = 8, SPAN = 256 };

/// The registers the forms use, v28 to v31 and v0 to v3, as one image each of the longest vector.
static const int numbers[REGS] = {28, 29, 30, 31, 0, 1, 2, 3};
// Rows are in the order of numbers[], where v0 follows v31, so a register list that wraps is still
// a run of neighbouring rows. The row size must match the 256 that the assembly adds to x9.
static uint8_t regs[REGS][256] __attribute__((aligned(16)));
static uint8_t memory[3 * SPAN] __attribute__((aligned(16)));
/// The base address register before and after, and the register of a post-index by register.
static uint64_t base_before, base_after, step;

// Loads the eight registers from their images (whole where there is SVE), runs the form with x0 as its base and
// x1 as its post-index register, and stores the registers back.
#define SAVE_RESTORE(op, z)                    \
    "mov x9, %[r]\n" op " " z "28, [x9]\n"     \
    "add x9, x9, #256\n" op " " z "29, [x9]\n" \
    "add x9, x9, #256\n" op " " z "30, [x9]\n" \
    "add x9, x9, #256\n" op " " z "31, [x9]\n" \
    "add x9, x9, #256\n" op " " z "0, [x9]\n"  \
    "add x9, x9, #256\n" op " " z "1, [x9]\n"  \
    "add x9, x9, #256\n" op " " z "2, [x9]\n"  \
    "add x9, x9, #256\n" op " " z "3, [x9]\n"

// x0 and x1 are loaded last, right before the instruction, and x0 is stored right after it, so
// base_after shows the write-back or a general result. The move forms use the same wrapper with
// arbitrary values in x0 and x1. Registers are saved as z where possible, because a q store would
// hide the bits above 128.
#define FORM(name, insn)                                                                                           \
    static void name(void) {                                                                                       \
        asm volatile(                                                                                              \
            ".arch_extension sve\n"                                                                                \
            "cmp %w[sve], #0\n"                                                                                    \
            "b.ne 1f\n" SAVE_RESTORE(                                                                              \
                "ldr", "q") "b 2f\n"                                                                               \
                            "1:\n" SAVE_RESTORE("ldr", "z") "2:\n"                                                 \
                                                            "ldr x0, [%[base]]\n"                                  \
                                                            "ldr x1, [%[step]]\n" insn "\n"                        \
                                                            "str x0, [%[after]]\n"                                 \
                                                            "cmp %w[sve], #0\n"                                    \
                                                            "b.ne 3f\n" SAVE_RESTORE(                              \
                                                                "str", "q") "b 4f\n"                               \
                                                                            "3:\n" SAVE_RESTORE("str", "z") "4:\n" \
            :                                                                                                      \
            : [r] "r"(regs), [base] "r"(&base_before), [step] "r"(&step), [after] "r"(&base_after),                \
              [sve] "r"(vector_bytes > 16)                                                                         \
            : "x0", "x1", "x9", "v0", "v1", "v2", "v3", "v28", "v29", "v30", "v31", "memory", "cc");               \
    }

// The kind decides where place() finds an element in memory. LANE and REPLICATE both transfer a
// single structure of n elements.
enum Kind { MULTIPLE, CONTIGUOUS, LANE, REPLICATE };
enum Post { NONE, IMMEDIATE, REGISTER };

// One row of the load and store table, initialised by position from the FORMS list, so the order
// of the fields must match the rows.
struct Form {
    const char* text;
    void (*run)(void);
    bool store;
    enum Kind kind;  // MULTIPLE interleaves n structures; CONTIGUOUS is LD1 and ST1 of several registers
    int n;           // structure elements, or registers for CONTIGUOUS
    int first;       // the index in numbers[] of the first register
    // Counted in bytes here, so it serves directly as a size for offsets and copies.
    int esize;       // bytes of an element
    // For LANE this is 16, which makes a load keep the other lanes of the low 128 bits.
    int bytes;       // of each register: 8 or 16
    int lane;
    enum Post post;
};

// clang-format off
#define FORMS(X) \
    X(ld1_16b_4, "ld1 {v28.16b, v29.16b, v30.16b, v31.16b}, [x0]", false, CONTIGUOUS, 4, 0, 1, 16, 0, NONE) \
    X(ld1_8b_3_wrap, "ld1 {v31.8b, v0.8b, v1.8b}, [x0], #24", false, CONTIGUOUS, 3, 3, 1, 8, 0, IMMEDIATE) \
    X(ld1_2d_2, "ld1 {v0.2d, v1.2d}, [x0], x1", false, CONTIGUOUS, 2, 4, 8, 16, 0, REGISTER) \
    X(ld1_1d_1, "ld1 {v2.1d}, [x0], #8", false, CONTIGUOUS, 1, 6, 8, 8, 0, IMMEDIATE) \
    X(ld2_8h, "ld2 {v30.8h, v31.8h}, [x0], #32", false, MULTIPLE, 2, 2, 2, 16, 0, IMMEDIATE) \
    X(ld2_2s_wrap, "ld2 {v31.2s, v0.2s}, [x0], x1", false, MULTIPLE, 2, 3, 4, 8, 0, REGISTER) \
    X(ld3_16b, "ld3 {v0.16b, v1.16b, v2.16b}, [x0]", false, MULTIPLE, 3, 4, 1, 16, 0, NONE) \
    X(ld3_4h_wrap, "ld3 {v30.4h, v31.4h, v0.4h}, [x0], #24", false, MULTIPLE, 3, 2, 2, 8, 0, IMMEDIATE) \
    X(ld4_4s_wrap, "ld4 {v30.4s, v31.4s, v0.4s, v1.4s}, [x0], x1", false, MULTIPLE, 4, 2, 4, 16, 0, REGISTER) \
    X(ld4_8b, "ld4 {v0.8b, v1.8b, v2.8b, v3.8b}, [x0], #32", false, MULTIPLE, 4, 4, 1, 8, 0, IMMEDIATE) \
    X(ld4_2d, "ld4 {v28.2d, v29.2d, v30.2d, v31.2d}, [x0]", false, MULTIPLE, 4, 0, 8, 16, 0, NONE) \
    X(ld1_b_lane, "ld1 {v1.b}[15], [x0], #1", false, LANE, 1, 5, 1, 16, 15, IMMEDIATE) \
    X(ld2_h_lane_wrap, "ld2 {v31.h, v0.h}[5], [x0], x1", false, LANE, 2, 3, 2, 16, 5, REGISTER) \
    X(ld3_s_lane, "ld3 {v28.s, v29.s, v30.s}[3], [x0], #12", false, LANE, 3, 0, 4, 16, 3, IMMEDIATE) \
    X(ld4_d_lane_wrap, "ld4 {v30.d, v31.d, v0.d, v1.d}[1], [x0]", false, LANE, 4, 2, 8, 16, 1, NONE) \
    X(ld1r_8b, "ld1r {v2.8b}, [x0], #1", false, REPLICATE, 1, 6, 1, 8, 0, IMMEDIATE) \
    X(ld2r_4s_wrap, "ld2r {v31.4s, v0.4s}, [x0], x1", false, REPLICATE, 2, 3, 4, 16, 0, REGISTER) \
    X(ld3r_1d, "ld3r {v0.1d, v1.1d, v2.1d}, [x0], #24", false, REPLICATE, 3, 4, 8, 8, 0, IMMEDIATE) \
    X(ld4r_8h, "ld4r {v28.8h, v29.8h, v30.8h, v31.8h}, [x0]", false, REPLICATE, 4, 0, 2, 16, 0, NONE) \
    X(ld4r_4h_wrap, "ld4r {v30.4h, v31.4h, v0.4h, v1.4h}, [x0], #8", false, REPLICATE, 4, 2, 2, 8, 0, IMMEDIATE) \
    X(st1_16b_4_wrap, "st1 {v30.16b, v31.16b, v0.16b, v1.16b}, [x0], x1", true, CONTIGUOUS, 4, 2, 1, 16, 0, REGISTER) \
    X(st1_4h_2, "st1 {v0.4h, v1.4h}, [x0], #16", true, CONTIGUOUS, 2, 4, 2, 8, 0, IMMEDIATE) \
    X(st2_2d, "st2 {v28.2d, v29.2d}, [x0]", true, MULTIPLE, 2, 0, 8, 16, 0, NONE) \
    X(st3_8b_wrap, "st3 {v31.8b, v0.8b, v1.8b}, [x0], #24", true, MULTIPLE, 3, 3, 1, 8, 0, IMMEDIATE) \
    X(st4_8h, "st4 {v0.8h, v1.8h, v2.8h, v3.8h}, [x0], x1", true, MULTIPLE, 4, 4, 2, 16, 0, REGISTER) \
    X(st4_2s_wrap, "st4 {v30.2s, v31.2s, v0.2s, v1.2s}, [x0], #32", true, MULTIPLE, 4, 2, 4, 8, 0, IMMEDIATE) \
    X(st1_d_lane, "st1 {v3.d}[1], [x0], #8", true, LANE, 1, 7, 8, 16, 1, IMMEDIATE) \
    X(st2_b_lane_wrap, "st2 {v31.b, v0.b}[9], [x0], x1", true, LANE, 2, 3, 1, 16, 9, REGISTER) \
    X(st3_h_lane, "st3 {v1.h, v2.h, v3.h}[7], [x0]", true, LANE, 3, 5, 2, 16, 7, NONE) \
    X(st4_s_lane_wrap, "st4 {v29.s, v30.s, v31.s, v0.s}[2], [x0], #16", true, LANE, 4, 1, 4, 16, 2, IMMEDIATE)

// clang-format on

#define DEFINE(name, insn, ...) FORM(name, insn)
// Defines one run function per row; the table below takes its function pointers from the same
// list.
FORMS(DEFINE)

#define ENTRY(name, insn, ...) {insn, name, __VA_ARGS__},
static const struct Form forms[] = {FORMS(ENTRY)};

/// Byte `b` of element `e` of structure element `r` (register r of the list): its place in memory from the base.
static int place(const struct Form* f, int r, int e, int b) {
    switch (f->kind) {
    // The registers lie one after another: register 1, element 2 of a 16-byte list of bytes is at
    // 16 + 2 = 18.
    case CONTIGUOUS: return r * f->bytes + e * f->esize + b;
    // Element e of all registers lies together before element e + 1: for LD3 of halfwords,
    // register 1, element 2 starts at (2 * 3 + 1) * 2 = 14.
    case MULTIPLE: return (e * f->n + r) * f->esize + b;
    // The element number is left out for LANE and REPLICATE, so each lane of a replicating load
    // reads the same place.
    default: return r * f->esize + b;
    }
}

// The size of the transfer, which is also the immediate of a post-indexed form: 4 * 8 = 32 for
// ld4_8b, 3 * 4 = 12 for ld3_s_lane.
static int transferred(const struct Form* f) {
    return f->kind == CONTIGUOUS || f->kind == MULTIPLE ? f->n * f->bytes : f->n * f->esize;
}

// Fills registers and memory with random bytes, carries out the transfer on copies of both, then
// runs the instruction and compares. Returns 1 on any difference, else 0.
static int check(const struct Form* f, int offset) {
    uint8_t want_regs[REGS][256], want_memory[sizeof(memory)];
    for (int i = 0; i < REGS; i++) {
        for (int b = 0; b < 256; b++) {
            regs[i][b] = (uint8_t)next();
        }
    }
    for (size_t b = 0; b < sizeof(memory); b++) {
        memory[b] = (uint8_t)next();
    }
    // A post-index register may hold anything, as it changes the base after the access and not the
    // address used: hence an odd, a negative, a zero and a large step, the last pointing outside
    // the buffer.
    const int64_t steps[] = {0x35, -0x40, 0, 0x1000};
    step = (uint64_t)steps[next() % COUNT_OF(steps)];
    // The offset moves the base off its 16-byte alignment in most rounds, so accesses that are not
    // aligned to the element are tried too.
    base_before = (uint64_t)(uintptr_t)(memory + SPAN + offset);
    // The copies must be taken before the run, which overwrites regs and may overwrite memory.
    memcpy(want_regs, regs, sizeof(regs));
    memcpy(want_memory, memory, sizeof(memory));

    for (int r = 0; r < f->n; r++) {
        // The modulus keeps the row in range, while the wrap from v31 to v0 comes from the order
        // of the rows: first 3 with r 1 is row 4, which is v0.
        uint8_t* reg = want_regs[(f->first + r) % REGS];
        const int elements = f->kind == LANE ? 1 : f->bytes / f->esize;
        for (int e = 0; e < elements; e++) {
            // A lane form has a single element in memory but puts it at, or takes it from, the
            // chosen lane of the register.
            const int lane = f->kind == LANE ? f->lane : e;
            for (int b = 0; b < f->esize; b++) {
                uint8_t* at = want_memory + SPAN + offset + place(f, r, e, b);
                if (f->store) {
                    *at = reg[lane * f->esize + b];
                } else {
                    reg[lane * f->esize + b] = *at;
                }
            }
        }
        if (!f->store) {
            // A load clears each listed register above its own size: from byte 8 for a 64-bit
            // list, from byte 16 otherwise. Registers outside the list keep their random upper
            // bytes in the expected image.
            memset(reg + f->bytes, 0, 256 - f->bytes);
        }
    }
    // The sum is unsigned, so the negative step wraps to the right address. Without post-index the
    // base must come back unchanged.
    const uint64_t want_base = base_before + (f->post == IMMEDIATE  ? (uint64_t)transferred(f)
                                              : f->post == REGISTER ? step
                                                                    : 0);
    f->run();
    // The whole buffer is compared, so a store that writes outside its elements and a load that
    // writes at all are both caught.
    int wrong = memcmp(memory, want_memory, sizeof(memory)) != 0 || base_after != want_base;
    for (int i = 0; i < REGS; i++) {
        wrong |= memcmp(regs[i], want_regs[i], 16) != 0;
        // After a store, the registers are compared in their low 128 bits alone. After a load, the
        // upper bytes of all eight count, listed or not.
        if (!f->store) {
            for (int b = 16; b < vector_bytes; b++) {
                wrong |= regs[i][b] != want_regs[i][b];
            }
        }
    }
    if (wrong) {
        print("%s at offset %d: base %s", f->text, offset, base_after == want_base ? "right" : "wrong");
        for (int i = 0; i < REGS; i++) {
            // Uses the same extent as the test above, so the registers named are those that failed
            // it.
            if (memcmp(regs[i], want_regs[i], f->store ? 16 : vector_bytes) != 0) {
                print(", v%d wrong", numbers[i]);
            }
        }
        print("%s\n", memcmp(memory, want_memory, sizeof(memory)) != 0 ? ", memory wrong" : "");
    }
    return wrong;
}

// Table lookups, permutes and element moves, on v0 and v1 (v2 the indices of a lookup, v30 on its tables) into v3,
// or into x0 from v0, with x1 the general source: (name, text, operation, esize, bytes, first, second).
enum Pairwise { ADDP, SMAXP, UMAXP, SMINP, UMINP };

// The order matters: check_move() takes everything up to DUP_GENERAL in its element loop as
// producing a whole vector, so an operation of another sort belongs after it.
enum Move {
    TBL,
    TBX,
    EXT,
    ZIP1,
    ZIP2,
    UZP1,
    UZP2,
    TRN1,
    TRN2,
    DUP_ELEMENT,
    DUP_GENERAL,
    INS_ELEMENT,
    INS_GENERAL,
    UMOV,
    SMOV,
    PAIRWISE,
};

struct MoveForm {
    const char* text;
    void (*run)(void);
    enum Move op;
    int esize;   // bytes of an element
    int bytes;   // of the result: 8 or 16, or for UMOV and SMOV of the general register
    // For a lookup this is the number of table registers, 1 to 4.
    int first;   // the tables of a lookup, the byte of EXT, the index of DUP, INS, UMOV or SMOV, the pairwise operation
    // For example 745 is v3 from v0 and v1, since rows 7, 4 and 5 of numbers[] are those
    // registers, and 444 uses v0 for all three.
    int second;  // the first table register of a lookup (in numbers[]), the source index of INS; for a pairwise form
                 // its registers (in numbers[]) as decimal digits: destination, first source, second source
};

// clang-format off
#define MOVES(X) \
    X(tbl_4, "tbl v3.16b, {v30.16b, v31.16b, v0.16b, v1.16b}, v2.16b", TBL, 1, 16, 4, 2) \
    X(tbl_2_wrap, "tbl v3.8b, {v31.16b, v0.16b}, v2.8b", TBL, 1, 8, 2, 3) \
    X(tbl_3, "tbl v3.16b, {v30.16b, v31.16b, v0.16b}, v2.16b", TBL, 1, 16, 3, 2) \
    X(tbx_1, "tbx v3.16b, {v0.16b}, v2.16b", TBX, 1, 16, 1, 4) \
    X(tbx_4_wrap, "tbx v3.8b, {v31.16b, v0.16b, v1.16b, v2.16b}, v2.8b", TBX, 1, 8, 4, 3) \
    X(ext_16b_0, "ext v3.16b, v0.16b, v1.16b, #0", EXT, 1, 16, 0, 0) \
    X(ext_16b_8, "ext v3.16b, v0.16b, v1.16b, #8", EXT, 1, 16, 8, 0) \
    X(ext_16b_13, "ext v3.16b, v0.16b, v1.16b, #13", EXT, 1, 16, 13, 0) \
    X(ext_8b_5, "ext v3.8b, v0.8b, v1.8b, #5", EXT, 1, 8, 5, 0) \
    X(ext_8b_7, "ext v3.8b, v0.8b, v1.8b, #7", EXT, 1, 8, 7, 0) \
    X(zip1_16b, "zip1 v3.16b, v0.16b, v1.16b", ZIP1, 1, 16, 0, 0) \
    X(zip2_4h, "zip2 v3.4h, v0.4h, v1.4h", ZIP2, 2, 8, 0, 0) \
    X(zip2_2d, "zip2 v3.2d, v0.2d, v1.2d", ZIP2, 8, 16, 0, 0) \
    X(uzp1_8h, "uzp1 v3.8h, v0.8h, v1.8h", UZP1, 2, 16, 0, 0) \
    X(uzp2_8b, "uzp2 v3.8b, v0.8b, v1.8b", UZP2, 1, 8, 0, 0) \
    X(uzp2_4s, "uzp2 v3.4s, v0.4s, v1.4s", UZP2, 4, 16, 0, 0) \
    X(trn1_2s, "trn1 v3.2s, v0.2s, v1.2s", TRN1, 4, 8, 0, 0) \
    X(trn2_16b, "trn2 v3.16b, v0.16b, v1.16b", TRN2, 1, 16, 0, 0) \
    X(trn1_2d, "trn1 v3.2d, v0.2d, v1.2d", TRN1, 8, 16, 0, 0) \
    X(dup_8h_7, "dup v3.8h, v0.h[7]", DUP_ELEMENT, 2, 16, 7, 0) \
    X(dup_2s_3, "dup v3.2s, v0.s[3]", DUP_ELEMENT, 4, 8, 3, 0) \
    X(dup_d_1, "mov d3, v0.d[1]", DUP_ELEMENT, 8, 8, 1, 0) \
    X(dup_b_15, "mov b3, v0.b[15]", DUP_ELEMENT, 1, 1, 15, 0) \
    X(dup_4s_w, "dup v3.4s, w1", DUP_GENERAL, 4, 16, 0, 0) \
    X(dup_8b_w, "dup v3.8b, w1", DUP_GENERAL, 1, 8, 0, 0) \
    X(dup_2d_x, "dup v3.2d, x1", DUP_GENERAL, 8, 16, 0, 0) \
    X(ins_s_2_1, "mov v3.s[2], v0.s[1]", INS_ELEMENT, 4, 16, 2, 1) \
    X(ins_b_0_15, "mov v3.b[0], v0.b[15]", INS_ELEMENT, 1, 16, 0, 15) \
    X(ins_b_15_w, "mov v3.b[15], w1", INS_GENERAL, 1, 16, 15, 0) \
    X(ins_d_1_x, "mov v3.d[1], x1", INS_GENERAL, 8, 16, 1, 0) \
    X(umov_h_5, "umov w0, v0.h[5]", UMOV, 2, 4, 5, 0) \
    X(umov_d_1, "mov x0, v0.d[1]", UMOV, 8, 8, 1, 0) \
    X(smov_x_b_9, "smov x0, v0.b[9]", SMOV, 1, 8, 9, 0) \
    X(smov_w_h_3, "smov w0, v0.h[3]", SMOV, 2, 4, 3, 0) \
    X(smov_x_s_3, "smov x0, v0.s[3]", SMOV, 4, 8, 3, 0) \
    X(addp_16b, "addp v3.16b, v0.16b, v1.16b", PAIRWISE, 1, 16, ADDP, 745) \
    X(addp_8b_same, "addp v3.8b, v0.8b, v0.8b", PAIRWISE, 1, 8, ADDP, 744) \
    X(addp_2d_rd_rn, "addp v0.2d, v0.2d, v1.2d", PAIRWISE, 8, 16, ADDP, 445) \
    X(smaxp_8h_rd_rm, "smaxp v1.8h, v0.8h, v1.8h", PAIRWISE, 2, 16, SMAXP, 545) \
    X(umaxp_4h, "umaxp v3.4h, v1.4h, v0.4h", PAIRWISE, 2, 8, UMAXP, 754) \
    X(sminp_16b_all, "sminp v0.16b, v0.16b, v0.16b", PAIRWISE, 1, 16, SMINP, 444) \
    X(uminp_4s, "uminp v3.4s, v0.4s, v1.4s", PAIRWISE, 4, 16, UMINP, 745) \
    X(smaxp_2s_same, "smaxp v3.2s, v1.2s, v1.2s", PAIRWISE, 4, 8, SMAXP, 755) \
    X(addp_4s_rd_rm, "addp v1.4s, v0.4s, v1.4s", PAIRWISE, 4, 16, ADDP, 545) \
    X(uminp_8b, "uminp v3.8b, v0.8b, v1.8b", PAIRWISE, 1, 8, UMINP, 745) \
    X(smaxp_16b, "smaxp v3.16b, v0.16b, v1.16b", PAIRWISE, 1, 16, SMAXP, 745)

// clang-format on

MOVES(DEFINE)

#define MOVE_ENTRY(name, insn, ...) {insn, name, __VA_ARGS__},
static const struct MoveForm moves[] = {MOVES(MOVE_ENTRY)};

// Rows of regs, which follow the order of numbers[] and not the register numbers.
enum { V0 = 4, V1 = 5, V2 = 6, V3 = 7 };

// Returns the element zero-extended; callers that need its sign extend it themselves.
static uint64_t element(const uint8_t* reg, int esize, int i) {
    uint64_t value = 0;
    memcpy(&value, reg + i * esize, esize);
    return value;
}

// Works out the expected registers and x0 from random contents, runs the form and compares.
// Returns 1 on any difference, else 0.
static int check_move(const struct MoveForm* f) {
    uint8_t want[REGS][256];
    for (int i = 0; i < REGS; i++) {
        for (int b = 0; b < 256; b++) {
            regs[i][b] = (uint8_t)next();
        }
    }
    // Indices of a lookup: mostly within four tables, some beyond.
    for (int b = 0; b < 16; b++) {
        // Three draws in four give 0 to 69, just past the 64 bytes of four tables, and the rest
        // give any byte. In tbx_4_wrap v2 is also the last table, so these indices are looked up
        // as data as well.
        regs[V2][b] = (uint8_t)(next() % 4 ? next() % 70 : next());
    }
    // This goes into x0, which must come back unchanged unless the form is UMOV or SMOV. The next
    // value goes into x1 as the general source.
    base_before = next();
    step = next();
    memcpy(want, regs, sizeof(regs));
    uint8_t* d = want[V3];
    // Sources are read from regs and results written to the copy, so a destination that is also a
    // source does not feed new elements into later ones.
    const uint8_t *n = regs[V0], *m = regs[V1];
    if (f->op == PAIRWISE) {
        // The three decimal digits come apart here: 545 writes v1 from v0 and v1.
        d = want[f->second / 100];
        n = regs[f->second / 10 % 10];
        m = regs[f->second % 10];
    }
    const int e = f->esize, elements = f->bytes / e;
    uint64_t general = base_before;
    switch (f->op) {
    case TBL:
    case TBX:
        for (int i = 0; i < f->bytes; i++) {
            const int index = regs[V2][i];
            if (index < 16 * f->first) {
                // With tbl_4, index 37 is byte 5 of the third table: row 2 + 37 / 16 = 4, which is
                // v0. The modulus covers a list that would run past the last row.
                d[i] = regs[(f->second + index / 16) % REGS][index % 16];
            } else if (f->op == TBL) {
                // TBX has no branch of its own for an index beyond the tables: the copy already
                // holds the old destination byte, which it keeps.
                d[i] = 0;
            }
        }
        break;
    case EXT:
        for (int i = 0; i < f->bytes; i++) {
            const int from = f->first + i;
            // The result is a window on n followed by m. In ext_8b_5 byte 3 comes from position 8,
            // which is m[0].
            d[i] = from < f->bytes ? n[from] : m[from - f->bytes];
        }
        break;
    case PAIRWISE:
        for (int i = 0; i < elements; i++) {
            // The pairs of n fill the lower half of the result and those of m the upper. In
            // addp_16b element 9 is in the second half, so it adds bytes 2 and 3 of m.
            const uint8_t* from = i < elements / 2 ? n : m;
            const int k = 2 * (i % (elements / 2));
            const int bits = 8 * e;
            const uint64_t x = element(from, e, k), y = element(from, e, k + 1);
            // The shifts up and back extend the sign for the signed comparisons: byte 0x80 becomes
            // -128.
            const int64_t sx = bits == 64 ? (int64_t)x : (int64_t)(x << (64 - bits)) >> (64 - bits);
            const int64_t sy = bits == 64 ? (int64_t)y : (int64_t)(y << (64 - bits)) >> (64 - bits);
            uint64_t value;
            switch (f->first) {
            // The carry needs no care, as the copy into d takes the low e bytes of the sum.
            case ADDP: value = x + y; break;
            case SMAXP: value = (uint64_t)(sx > sy ? sx : sy); break;
            case UMAXP: value = x > y ? x : y; break;
            case SMINP: value = (uint64_t)(sx < sy ? sx : sy); break;
            default: value = x < y ? x : y; break;
            }
            memcpy(d + i * e, &value, e);
        }
        break;
    default:
        for (int i = 0; i < elements; i++) {
            const int half = elements / 2;
            uint64_t value = 0;
            switch (f->op) {
            case ZIP1: value = element(i % 2 ? m : n, e, i / 2); break;
            // The upper halves alternate: zip2_4h gives n[2], m[2], n[3], m[3].
            case ZIP2: value = element(i % 2 ? m : n, e, half + i / 2); break;
            // The even elements of n come first, then those of m; UZP2 does the same with the odd
            // ones.
            case UZP1: value = i < half ? element(n, e, 2 * i) : element(m, e, 2 * (i - half)); break;
            case UZP2: value = i < half ? element(n, e, 2 * i + 1) : element(m, e, 2 * (i - half) + 1); break;
            // Clearing the low bit pairs up even positions: four elements give n[0], m[0], n[2],
            // m[2]. TRN2 adds one for the odd positions.
            case TRN1: value = element(i % 2 ? m : n, e, i & ~1); break;
            case TRN2: value = element(i % 2 ? m : n, e, (i & ~1) + 1); break;
            // The index ranges over the full 128 bits even when the result is shorter: dup_2s_3
            // reads element 3 of v0 into two lanes.
            case DUP_ELEMENT: value = element(n, e, f->first); break;
            case DUP_GENERAL: value = step; break;
            default: break;
            }
            // Insertions and moves to a general register also pass through this loop and must
            // leave d untouched in it.
            if (f->op <= DUP_GENERAL) {
                memcpy(d + i * e, &value, e);
            }
        }
        if (f->op == INS_ELEMENT) {
            memcpy(d + f->first * e, n + f->second * e, e);
        } else if (f->op == INS_GENERAL) {
            memcpy(d + f->first * e, &step, e);
        } else if (f->op == UMOV || f->op == SMOV) {
            general = element(n, e, f->first);
            // The sign is extended to 64 bits first and cut to the register's size afterwards: in
            // smov_w_h_3, 0x8000 becomes 0xffffffffffff8000 and then 0xffff8000.
            if (f->op == SMOV && e < 8 && (general >> (8 * e - 1) & 1)) {
                general |= ~0ull << (8 * e);
            }
            // Writing a w register clears the upper half of x0.
            if (f->bytes == 4) {
                general &= 0xffffffff;
            }
        }
        break;
    }
    const bool writes_vector = f->op != UMOV && f->op != SMOV;
    const bool inserts = f->op == INS_ELEMENT || f->op == INS_GENERAL;
    if (writes_vector) {
        // An insertion keeps the other lanes of the low 128 bits, so clearing starts at byte 16;
        // for the rest it starts where the result ends, byte 1 for dup_b_15.
        memset(d + (inserts ? 16 : f->bytes), 0, 256 - (inserts ? 16 : f->bytes));
    }
    const int written = f->op == PAIRWISE ? f->second / 100 : V3;
    f->run();
    int wrong = base_after != general;
    for (int i = 0; i < REGS; i++) {
        // The destination is compared over the whole vector length, the other registers over their
        // low 128 bits.
        wrong |= memcmp(regs[i], want[i], i == written && writes_vector ? vector_bytes : 16) != 0;
    }
    if (wrong) {
        uint64_t got[2], expected[2];
        memcpy(got, regs[written], 16), memcpy(expected, want[written], 16);
        print("%s: %016llx%016llx, not %016llx%016llx; x0 %llx, not %llx\n", f->text, (unsigned long long)got[1],
              (unsigned long long)got[0], (unsigned long long)expected[1], (unsigned long long)expected[0],
              (unsigned long long)base_after, (unsigned long long)general);
    }
    return wrong;
}

int main(void) {
    uint64_t pfr0;
    asm("mrs %0, id_aa64pfr0_el1" : "=r"(pfr0));
    if (pfr0 >> 32 & 0xf) {
        sve_enable();
        uint64_t bytes;
        // The length in bytes, at most 256 by the architecture, which is the size of a row of
        // regs.
        asm(".arch_extension sve\n rdvl %0, #1" : "=r"(bytes));
        vector_bytes = (int)bytes;
    }
    int differ = 0;
    for (size_t n = 0; n < COUNT_OF(forms); n++) {
        for (int round = 0; round < 8; round++) {
            // The offset is drawn anew for each round, from -32 to 31.
            differ += check(&forms[n], (int)(next() % 64) - 32);
        }
    }
    for (size_t n = 0; n < COUNT_OF(moves); n++) {
        for (int round = 0; round < 16; round++) {
            differ += check_move(&moves[n]);
        }
    }
    print("%d differ, vector length %d\n", differ, vector_bytes);
    // A non-zero status reports that at least one round differed.
    return differ != 0;
}
