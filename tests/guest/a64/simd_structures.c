// The AdvSIMD structure loads and stores, LD1 to LD4 and ST1 to ST4 of multiple structures, of one lane and
// (loads) replicated, against a model of where each element goes: every register count, the lists that wrap from
// v31 to v0, 64-bit and 128-bit registers, the lanes that a lane load keeps, post-index by the immediate and by a
// register, and the bits above the 64 or 128 written, up to the SVE vector length where the CPU has SVE.

#include "guest.h"

void sve_enable(void);

static int vector_bytes = 16;

static uint64_t state = 0x2545f4914f6cdd1d;

static uint64_t next(void) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

enum { REGS = 8, SPAN = 256 };

/// The registers the forms use, v28 to v31 and v0 to v3, as one image each of the longest vector.
static const int numbers[REGS] = {28, 29, 30, 31, 0, 1, 2, 3};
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

enum Kind { MULTIPLE, CONTIGUOUS, LANE, REPLICATE };
enum Post { NONE, IMMEDIATE, REGISTER };

struct Form {
    const char* text;
    void (*run)(void);
    bool store;
    enum Kind kind;  // MULTIPLE interleaves n structures; CONTIGUOUS is LD1 and ST1 of several registers
    int n;           // structure elements, or registers for CONTIGUOUS
    int first;       // the index in numbers[] of the first register
    int esize;       // bytes of an element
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
FORMS(DEFINE)

#define ENTRY(name, insn, ...) {insn, name, __VA_ARGS__},
static const struct Form forms[] = {FORMS(ENTRY)};

/// Byte `b` of element `e` of structure element `r` (register r of the list): its place in memory from the base.
static int place(const struct Form* f, int r, int e, int b) {
    switch (f->kind) {
    case CONTIGUOUS: return r * f->bytes + e * f->esize + b;
    case MULTIPLE: return (e * f->n + r) * f->esize + b;
    default: return r * f->esize + b;
    }
}

static int transferred(const struct Form* f) {
    return f->kind == CONTIGUOUS || f->kind == MULTIPLE ? f->n * f->bytes : f->n * f->esize;
}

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
    const int64_t steps[] = {0x35, -0x40, 0, 0x1000};
    step = (uint64_t)steps[next() % COUNT_OF(steps)];
    base_before = (uint64_t)(uintptr_t)(memory + SPAN + offset);
    memcpy(want_regs, regs, sizeof(regs));
    memcpy(want_memory, memory, sizeof(memory));

    for (int r = 0; r < f->n; r++) {
        uint8_t* reg = want_regs[(f->first + r) % REGS];
        const int elements = f->kind == LANE ? 1 : f->bytes / f->esize;
        for (int e = 0; e < elements; e++) {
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
            memset(reg + f->bytes, 0, 256 - f->bytes);
        }
    }
    const uint64_t want_base = base_before + (f->post == IMMEDIATE  ? (uint64_t)transferred(f)
                                              : f->post == REGISTER ? step
                                                                    : 0);
    f->run();
    int wrong = memcmp(memory, want_memory, sizeof(memory)) != 0 || base_after != want_base;
    for (int i = 0; i < REGS; i++) {
        wrong |= memcmp(regs[i], want_regs[i], 16) != 0;
        if (!f->store) {
            for (int b = 16; b < vector_bytes; b++) {
                wrong |= regs[i][b] != want_regs[i][b];
            }
        }
    }
    if (wrong) {
        print("%s at offset %d: base %s", f->text, offset, base_after == want_base ? "right" : "wrong");
        for (int i = 0; i < REGS; i++) {
            if (memcmp(regs[i], want_regs[i], f->store ? 16 : vector_bytes) != 0) {
                print(", v%d wrong", numbers[i]);
            }
        }
        print("%s\n", memcmp(memory, want_memory, sizeof(memory)) != 0 ? ", memory wrong" : "");
    }
    return wrong;
}

int main(void) {
    uint64_t pfr0;
    asm("mrs %0, id_aa64pfr0_el1" : "=r"(pfr0));
    if (pfr0 >> 32 & 0xf) {
        sve_enable();
        uint64_t bytes;
        asm(".arch_extension sve\n rdvl %0, #1" : "=r"(bytes));
        vector_bytes = (int)bytes;
    }
    int differ = 0;
    for (size_t n = 0; n < COUNT_OF(forms); n++) {
        for (int round = 0; round < 8; round++) {
            differ += check(&forms[n], (int)(next() % 64) - 32);
        }
    }
    print("%d differ, vector length %d\n", differ, vector_bytes);
    return differ != 0;
}
