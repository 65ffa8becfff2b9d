// Vector shuffles, multiplies by a scalar, narrowing shifts and pairwise sums written with the compiler's generic
// vectors, which Neon builds turn into VZIP, VUZP, VTRN, VEXT, VREV, multiplies by a scalar, VSHRN and VPADDL.

#include "guest.h"

// Every round fills vectors from one deterministic generator, runs lane operations on them and
// folds the bytes of each result into `sum`, which is printed once at the end. The generator state
// and the sum both carry over between rounds, so the order of the fill and add calls decides the
// printed value. Adding or moving one of these calls changes the output for all builds.
typedef uint8_t u8x8 __attribute__((vector_size(8)));
typedef uint8_t u8x16 __attribute__((vector_size(16)));
typedef uint16_t u16x4 __attribute__((vector_size(8)));
typedef uint16_t u16x8 __attribute__((vector_size(16)));
typedef int16_t s16x8 __attribute__((vector_size(16)));
typedef uint32_t u32x2 __attribute__((vector_size(8)));
typedef uint32_t u32x4 __attribute__((vector_size(16)));
typedef int32_t s32x4 __attribute__((vector_size(16)));
typedef float f32x4 __attribute__((vector_size(16)));

static uint64_t state = 0x243f6a8885a308d3;

// Xorshift maps zero to zero and a nonzero state to a nonzero one, so the seed must not be zero.
static uint64_t next(void) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

static uint64_t sum;

// Each byte is xored in before the multiplication, which makes the result depend on byte order as
// well as content.
static void add(const void* data, size_t size) {
    const uint8_t* bytes = data;
    for (size_t i = 0; i < size; i++) {
        sum = (sum ^ bytes[i]) * 0x100000001b3;
    }
}

// Takes one generator step per byte and keeps its low 8 bits, so a 16-byte vector uses 16 steps.
static void fill(void* data, size_t size) {
    uint8_t* bytes = data;
    for (size_t i = 0; i < size; i++) {
        bytes[i] = (uint8_t)next();
    }
}

// The empty assembly claims to read and write x in memory, so the compiler can't carry a known
// value past it.
#define KEEP(x) __asm__ volatile("" : "+m"(x))

int main(void) {
    for (int round = 0; round < 200; round++) {
        u8x8 a8, b8;
        u8x16 a16, b16;
        u16x4 a4, b4;
        u16x8 h8, g8;
        u32x2 a2, b2;
        u32x4 w4, v4;
        s16x8 s8;
        s32x4 t4;
        f32x4 f4, e4;
        fill(&a8, 8), fill(&b8, 8), fill(&a16, 16), fill(&b16, 16), fill(&a4, 8), fill(&b4, 8);
        fill(&h8, 16), fill(&g8, 16), fill(&a2, 8), fill(&b2, 8), fill(&w4, 16), fill(&v4, 16);
        fill(&s8, 16), fill(&t4, 16);
        // Scaled 16-bit integers instead of random bit patterns keep NaNs and infinities out of
        // the float inputs.
        for (int i = 0; i < 4; i++) {
            f4[i] = (float)(int16_t)next() / 64.0f;
            e4[i] = (float)(int16_t)next() / 32.0f;
        }
        KEEP(a8);
        KEEP(b8);
        KEEP(a16);
        KEEP(b16);
        KEEP(a4);
        KEEP(b4);
        KEEP(h8);
        KEEP(g8);

        // Interleaving, de-interleaving and transposition.
        u8x8 zl = __builtin_shuffle(a8, b8, (u8x8){0, 8, 1, 9, 2, 10, 3, 11});
        // Indices from 8 up select from the second operand: this gives a8[4], b8[4], a8[5], b8[5]
        // and so on.
        u8x8 zh = __builtin_shuffle(a8, b8, (u8x8){4, 12, 5, 13, 6, 14, 7, 15});
        u8x8 ue = __builtin_shuffle(a8, b8, (u8x8){0, 2, 4, 6, 8, 10, 12, 14});
        u8x8 uo = __builtin_shuffle(a8, b8, (u8x8){1, 3, 5, 7, 9, 11, 13, 15});
        u16x4 te = __builtin_shuffle(a4, b4, (u16x4){0, 4, 2, 6});
        u16x4 to = __builtin_shuffle(a4, b4, (u16x4){1, 5, 3, 7});
        u16x8 qz = __builtin_shuffle(h8, g8, (u16x8){0, 8, 1, 9, 2, 10, 3, 11});
        u16x8 qu = __builtin_shuffle(h8, g8, (u16x8){1, 3, 5, 7, 9, 11, 13, 15});
        u32x4 qt = __builtin_shuffle(w4, v4, (u32x4){0, 4, 2, 6});
        u32x2 z2 = __builtin_shuffle(a2, b2, (u32x2){0, 2});
        // A 16-byte window starting at byte 3 of the pair: a16[3] to a16[15], then b16[0] to
        // b16[2].
        u8x16 ext = __builtin_shuffle(a16, b16, (u8x16){3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
        // Reverses the bytes within each 32-bit group.
        u8x16 rev = __builtin_shuffle(a16, (u8x16){3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12});
        add(&zl, 8), add(&zh, 8), add(&ue, 8), add(&uo, 8), add(&te, 8), add(&to, 8), add(&qz, 16);
        add(&qu, 16), add(&qt, 16), add(&z2, 8), add(&ext, 16), add(&rev, 16);

        // Multiplies by one element, and with accumulation.
        u16x8 ms = h8 * g8[3];
        s32x4 ma = t4 + (s32x4){t4[1], t4[1], t4[1], t4[1]} * (int32_t)s8[5];
        f32x4 mf = f4 * e4[2];
        f32x4 mfa = f4 + e4 * f4[1];
        add(&ms, 16), add(&ma, 16), add(&mf, 16), add(&mfa, 16);

        // Narrowing shifts and pairwise sums.
        u8x8 n8 = __builtin_convertvector(h8 >> 5, u8x8);
        // The conversion truncates, so bits 11 to 26 of each lane survive.
        u16x4 n16 = __builtin_convertvector(w4 >> 11, u16x4);
        // Adding half of 256 first rounds to nearest: 0x17f gives 1 and 0x180 gives 2.
        u16x4 rounded = __builtin_convertvector((w4 + (1u << 7)) >> 8, u16x4);
        uint32_t pairs = 0;
        for (int i = 0; i < 8; i++) {
            pairs += (uint32_t)(a16[2 * i] + a16[2 * i + 1]) << (i % 4);
        }
        add(&n8, 8), add(&n16, 8), add(&rounded, 8), add(&pairs, 4);
    }
    print("shuffle %016llx\n", (unsigned long long)sum);
    return 0;
}
