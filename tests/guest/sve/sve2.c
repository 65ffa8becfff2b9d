// SVE2 instructions through the compiler's intrinsics, over whole arrays in vector-length strides: widening
// multiply-adds, saturating narrowing, pairwise additions, complex additions, rounding multiplies, character matches
// and bit extraction. The host computes the same element by element; both print checksums.

#include "guest.h"

#ifdef __ARM_FEATURE_SVE2
#include <arm_sve.h>
#endif

#define N 1024  // whole segments of 16 bytes, so that the results do not depend on the vector length

static uint64_t state = 0xd1b54a32d192ed03;

static uint64_t next(void) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

static uint64_t mix(uint64_t sum, uint64_t value) { return (sum ^ value) * 0x100000001b3 + (sum >> 29); }

static uint64_t sum_bytes(const void* data, size_t size) {
    uint64_t sum = 0;
    const uint8_t* bytes = data;
    for (size_t i = 0; i < size; i++) {
        sum = mix(sum, bytes[i]);
    }
    return sum;
}

static void report(const char* what, const void* data, size_t size) {
    print("%s %016llx\n", what, (unsigned long long)sum_bytes(data, size));
}

static int16_t h1[N], h2[N], h3[N];
static int32_t w1[N], w2[N], w3[N];
static uint8_t b1[N], b2[N], b3[N];
static uint32_t u1[N], u2[N];

static void fill(void) {
    for (int i = 0; i < N; i++) {
        h1[i] = (int16_t)next();
        h2[i] = (int16_t)next();
        w1[i] = (int32_t)next();
        w2[i] = (int32_t)next() >> (next() % 16);
        b1[i] = (uint8_t)('a' + next() % 20);
        b2[i] = (uint8_t)('a' + next() % 26);
        u1[i] = (uint32_t)next();
        u2[i] = (uint32_t)next();
    }
}

__attribute__((unused)) static int32_t clamp16(int64_t x) {
    return x > INT16_MAX ? INT16_MAX : x < INT16_MIN ? INT16_MIN : (int32_t)x;
}
__attribute__((unused)) static int64_t clamp32(__int128 x) {
    return x > INT32_MAX ? INT32_MAX : x < INT32_MIN ? INT32_MIN : x;
}

/// w3 = w1 + the products of the bottom and of the top halfwords of h1 and h2 (SMLALB, then SMLALT).
static void multiply_add_long(void) {
#ifdef __ARM_FEATURE_SVE2
    for (int i = 0; i < N / 2; i += (int)svcntw()) {
        const svbool_t pg = svwhilelt_b32(i, N / 2);
        const svint16_t x = svld1_s16(svwhilelt_b16(2 * i, N), &h1[2 * i]);
        const svint16_t y = svld1_s16(svwhilelt_b16(2 * i, N), &h2[2 * i]);
        svint32_t acc = svld1_s32(pg, &w1[i]);
        acc = svmlalt_s32(svmlalb_s32(acc, x, y), x, y);
        svst1_s32(pg, &w3[i], acc);
    }
#else
    for (int i = 0; i < N / 2; i++) {
        w3[i] =
            (int32_t)((uint32_t)w1[i] + (uint32_t)(h1[2 * i] * h2[2 * i]) + (uint32_t)(h1[2 * i + 1] * h2[2 * i + 1]));
    }
#endif
    report("smlal", w3, N / 2 * sizeof(int32_t));
}

/// h3 interleaves the words of w1 and w2 saturated to halfwords (SQXTNB, then SQXTNT).
static void saturating_narrow(void) {
#ifdef __ARM_FEATURE_SVE2
    for (int i = 0; i < N / 2; i += (int)svcntw()) {
        const svbool_t pg = svwhilelt_b32(i, N / 2);
        const svint16_t low = svqxtnb_s32(svld1_s32(pg, &w1[i]));
        const svint16_t both = svqxtnt_s32(low, svld1_s32(pg, &w2[i]));
        svst1_s16(svwhilelt_b16(2 * i, N), &h3[2 * i], both);
    }
#else
    for (int i = 0; i < N / 2; i++) {
        h3[2 * i] = (int16_t)clamp16(w1[i]);
        h3[2 * i + 1] = (int16_t)clamp16(w2[i]);
    }
#endif
    report("sqxtn", h3, sizeof(h3));
}

/// ADDP: the even results add pairs of w1, the odd ones pairs of w2.
static void pairwise(void) {
#ifdef __ARM_FEATURE_SVE2
    for (int i = 0; i < N; i += (int)svcntw()) {
        const svbool_t pg = svwhilelt_b32(i, N);
        svst1_s32(pg, &w3[i], svaddp_s32_m(pg, svld1_s32(pg, &w1[i]), svld1_s32(pg, &w2[i])));
    }
#else
    for (int i = 0; i < N; i += 2) {
        w3[i] = (int32_t)((uint32_t)w1[i] + (uint32_t)w1[i + 1]);
        w3[i + 1] = (int32_t)((uint32_t)w2[i] + (uint32_t)w2[i + 1]);
    }
#endif
    report("addp", w3, sizeof(w3));
}

/// CADD by 90 degrees and SQRDMULH.
static void complex_and_rounding(void) {
#ifdef __ARM_FEATURE_SVE2
    for (int i = 0; i < N; i += (int)svcnth()) {
        const svbool_t pg = svwhilelt_b16(i, N);
        const svint16_t x = svld1_s16(pg, &h1[i]), y = svld1_s16(pg, &h2[i]);
        svst1_s16(pg, &h3[i], svcadd_s16(x, y, 90));
    }
    for (int i = 0; i < N; i += (int)svcntw()) {
        const svbool_t pg = svwhilelt_b32(i, N);
        svst1_s32(pg, &w3[i], svqrdmulh_s32(svld1_s32(pg, &w1[i]), svld1_s32(pg, &w2[i])));
    }
#else
    for (int i = 0; i < N; i += 2) {
        h3[i] = (int16_t)(h1[i] - h2[i + 1]);
        h3[i + 1] = (int16_t)(h1[i + 1] + h2[i]);
    }
    for (int i = 0; i < N; i++) {
        w3[i] = (int32_t)clamp32((2 * (__int128)w1[i] * w2[i] + ((__int128)1 << 31)) >> 32);
    }
#endif
    report("cadd", h3, sizeof(h3));
    report("sqrdmulh", w3, sizeof(w3));
}

/// MATCH: the bytes of b1 that occur in the same 16 bytes of b2 become 1, the others 0.
static void character_match(void) {
#ifdef __ARM_FEATURE_SVE2
    for (int i = 0; i < N; i += (int)svcntb()) {
        const svbool_t pg = svwhilelt_b8(i, N);
        const svbool_t found = svmatch_u8(pg, svld1_u8(pg, &b1[i]), svld1_u8(pg, &b2[i]));
        svst1_u8(pg, &b3[i], svsel_u8(found, svdup_u8(1), svdup_u8(0)));
    }
#else
    for (int i = 0; i < N; i++) {
        int found = 0;
        for (int j = i & ~15; j < (i & ~15) + 16; j++) {
            found |= b1[i] == b2[j];
        }
        b3[i] = (uint8_t)found;
    }
#endif
    report("match", b3, sizeof(b3));
}

/// BEXT: the bits of u1 where u2 is set, packed at the bottom; then the rounding shift right narrow of u1 by 7.
static void bit_extract(void) {
#ifdef __ARM_FEATURE_SVE2_BITPERM
    for (int i = 0; i < N; i += (int)svcntw()) {
        const svbool_t pg = svwhilelt_b32(i, N);
        svst1_u32(pg, (uint32_t*)&w3[i], svbext_u32(svld1_u32(pg, &u1[i]), svld1_u32(pg, &u2[i])));
    }
    for (int i = 0; i < N; i += (int)svcntw()) {
        const svbool_t pg = svwhilelt_b32(i, N);
        const svuint16_t narrow = svrshrnb_n_u32(svld1_u32(pg, &u1[i]), 7);
        svst1_u32(pg, (uint32_t*)&w1[i], svreinterpret_u32_u16(narrow));
    }
#else
    for (int i = 0; i < N; i++) {
        uint32_t result = 0;
        for (int j = 0, out = 0; j < 32; j++) {
            if (u2[i] >> j & 1) {
                result |= (u1[i] >> j & 1) << out++;
            }
        }
        w3[i] = (int32_t)result;
        w1[i] = (int32_t)(uint16_t)((u1[i] >> 7) + (u1[i] >> 6 & 1));
    }
#endif
    report("bext", w3, sizeof(w3));
    report("rshrnb", w1, sizeof(w1));
}

int main(void) {
#ifdef __ARM_FEATURE_SVE2
    void sve_enable(void);
    sve_enable();
#endif
    fill();
    multiply_add_long();
    saturating_narrow();
    pairwise();
    complex_and_rounding();
    character_match();
    bit_extract();
    return 0;
}
