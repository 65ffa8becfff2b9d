// Vector-extension code, hand-written with the intrinsics and left to the auto-vectoriser, that must print what
// its plain C form prints on the host.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#ifdef __ARM_FEATURE_MVE
#include <arm_mve.h>
#endif

// Not a multiple of 4, 8 or 16, so a loop over the arrays leaves a partial vector whatever the
// lane width: 203 is 50 * 4 + 3, 25 * 8 + 3 and 12 * 16 + 11.
#define N 203

static int32_t a32[N], b32[N], c32[N];
static int16_t a16[N], b16[N];
static uint8_t u8[N], v8[N];
static float fa[N], fb[N], fc[N];

// Running hash shared by all the tests: mix folds values in and report prints it and sets it back
// to zero, so a wrong value in one test does not spread to the next line of output.
static uint32_t checksum;

// Multiplying before the xor makes the result depend on the order of the values as well as on the
// values, so swapped lanes show up. The arithmetic wraps modulo 2^32.
static void mix(uint32_t value) { checksum = checksum * 1000003u ^ value; }

static void report(const char* name) {
    printf("%s %08lx\n", name, (unsigned long)checksum);
    checksum = 0;
}

static void fill(void) {
    for (int i = 0; i < N; i++) {
        // The multiplication wraps in unsigned arithmetic; the signed shift by 7 then keeps the
        // result within 2^24 in magnitude. With b32 between -30 and 30, the products in
        // auto_integer stay near 503 million at most and fit an int32_t.
        a32[i] = (int32_t)(i * 2654435761u) >> 7;
        b32[i] = (i * 37) % 61 - 30;
        // Leaves the 16-bit range from i = 65 on, where 33505 is stored as -32031, so the array
        // holds both signs and large magnitudes.
        a16[i] = (int16_t)(i * 977 - 30000);
        b16[i] = (int16_t)((i * 13) % 200 - 100);
        u8[i] = (uint8_t)(i * 7 + 3);
        v8[i] = (uint8_t)(255 - i * 5);
        // Multiples of a quarter here and of a half in fb: their products are small multiples of
        // an eighth, which a float holds exactly.
        fa[i] = (float)i * 0.25f - 12.0f;
        fb[i] = 3.5f - (float)(i % 17);
    }
}

// Loops that the compiler vectorises.

static void auto_integer(void) {
    for (int i = 0; i < N; i++) {
        c32[i] = a32[i] * b32[i] + (a32[i] >> 3) - (b32[i] << 2);
    }
    int64_t dot = 0;
    int32_t low = 0x7fffffff;
    uint32_t sum8 = 0;
    for (int i = 0; i < N; i++) {
        dot += (int64_t)a16[i] * b16[i];
        low = c32[i] < low ? c32[i] : low;
        // Absolute difference of unsigned bytes. Both are promoted to int first, so neither
        // subtraction wraps.
        sum8 += u8[i] > v8[i] ? u8[i] - v8[i] : v8[i] - u8[i];
    }
    for (int i = 0; i < N; i++) {
        // Average rounded up, computed in int so that the carry out of eight bits survives: 255
        // and 254 give 510 >> 1 = 255.
        u8[i] = (uint8_t)((u8[i] + v8[i] + 1) >> 1);
        a16[i] = (int16_t)(a16[i] > 20000 ? 20000 : a16[i] < -20000 ? -20000 : a16[i]);
    }
    for (int i = 0; i < N; i++) {
        mix((uint32_t)c32[i]);
        // The cast to uint16_t keeps the sign of a negative a16 from spreading into the upper half
        // of the mixed word.
        mix(u8[i] ^ (uint16_t)a16[i]);
    }
    mix((uint32_t)dot);
    mix((uint32_t)(dot >> 32));
    mix((uint32_t)low);
    mix(sum8);
    report("auto-integer");
}

static void auto_float(void) {
    float top = -1e30f;
    for (int i = 0; i < N; i++) {
        // Exact for the values from fill, so it makes no difference whether the compiler fuses the
        // multiplication and the addition or rounds twice.
        fc[i] = fa[i] * fb[i] + fa[i];
    }
    for (int i = 0; i < N; i++) {
        fc[i] = fc[i] > 0.0f ? fc[i] - fb[i] : fb[i] * 2.0f;
        top = fc[i] > top ? fc[i] : top;
    }
    for (int i = 0; i < N; i++) {
        // fc holds multiples of an eighth, so the product is a whole number and the conversion
        // drops no fraction.
        c32[i] = (int32_t)(fc[i] * 8.0f);
        // fb may be overwritten only now, since both loops above still read its old values.
        fb[i] = (float)a16[i] * 0.5f;
    }
    for (int i = 0; i < N; i++) {
        uint32_t bits;
        // Hashes the bit pattern and not a rounded number, so a difference in the last bit or in
        // the sign of a zero changes the checksum.
        memcpy(&bits, &fc[i], 4);
        mix(bits);
        mix((uint32_t)c32[i]);
        memcpy(&bits, &fb[i], 4);
        mix(bits);
    }
    uint32_t bits;
    memcpy(&bits, &top, 4);
    mix(bits);
    report("auto-float");
}

// Hand-written vector code, with the plain C form beside it.

static void structures(void) {
    // De-interleave pairs and quads of elements, transform, and interleave them again.
    static int16_t pairs[64], quads[64];
    static uint8_t bytes[128];
    for (int i = 0; i < 64; i++) {
        pairs[i] = (int16_t)(i * 301 - 7000);
        quads[i] = (int16_t)(i * i - 999);
    }
    for (int i = 0; i < 128; i++) {
        bytes[i] = (uint8_t)(i * 29);
    }
#ifdef __ARM_FEATURE_MVE
    // One vld2q_s16 takes 16 elements, the even ones into val[0] and the odd ones into val[1],
    // hence the step. Each pair (x, y) becomes (y - x, x + y): the first, -7000 and -6699, becomes
    // 301 and -13699.
    for (int j = 0; j < 64; j += 16) {
        int16x8x2_t p = vld2q_s16(&pairs[j]);
        int16x8x2_t q = {{vsubq_s16(p.val[1], p.val[0]), vaddq_s16(p.val[0], p.val[1])}};
        vst2q_s16(&pairs[j], q);
    }
    // Four vectors of eight lanes make 32 elements a round. The first quad, -999, -998, -995,
    // -990, becomes -990, -3996, -499, 995; the right shift is arithmetic and rounds down.
    for (int j = 0; j < 64; j += 32) {
        int16x8x4_t p = vld4q_s16(&quads[j]);
        int16x8x4_t q = {{p.val[3], vshlq_n_s16(p.val[0], 2), vshrq_n_s16(p.val[1], 1), vnegq_s16(p.val[2])}};
        vst4q_s16(&quads[j], q);
    }
    // Byte lanes take 64 elements a round, and the addition wraps modulo 256. The first four
    // bytes, 0, 29, 58, 87, become 29, 0, 87, 87.
    for (int j = 0; j < 128; j += 64) {
        uint8x16x4_t p = vld4q_u8(&bytes[j]);
        uint8x16x4_t q = {{vaddq_u8(p.val[0], p.val[1]), p.val[0], vmaxq_u8(p.val[2], p.val[3]), p.val[3]}};
        vst4q_u8(&bytes[j], q);
    }
#else
    for (int j = 0; j < 64; j += 2) {
        const int16_t x = pairs[j], y = pairs[j + 1];
        pairs[j] = (int16_t)(y - x);
        pairs[j + 1] = (int16_t)(x + y);
    }
    for (int j = 0; j < 64; j += 4) {
        // All four inputs are copied before the first store, because the results go back into the
        // same places in another order.
        const int16_t x0 = quads[j], x1 = quads[j + 1], x2 = quads[j + 2], x3 = quads[j + 3];
        quads[j] = x3;
        quads[j + 1] = (int16_t)(x0 << 2);
        quads[j + 2] = (int16_t)(x1 >> 1);
        quads[j + 3] = (int16_t)-x2;
    }
    for (int j = 0; j < 128; j += 4) {
        const uint8_t x0 = bytes[j], x1 = bytes[j + 1], x2 = bytes[j + 2], x3 = bytes[j + 3];
        bytes[j] = (uint8_t)(x0 + x1);
        bytes[j + 1] = x0;
        bytes[j + 2] = x2 > x3 ? x2 : x3;
        bytes[j + 3] = x3;
    }
#endif
    for (int i = 0; i < 64; i++) {
        mix((uint16_t)pairs[i] << 16 | (uint16_t)quads[i]);
    }
    for (int i = 0; i < 128; i++) {
        mix(bytes[i]);
    }
    report("structures");
}

static void gathers(void) {
    static uint32_t table[64], out[16];
    static const uint32_t offsets[4] = {12, 0, 63, 7};
    for (int i = 0; i < 64; i++) {
        // Repeats i in all four bytes, so a loaded word or halfword tells which table entry it
        // came from.
        table[i] = i * 0x01010101u;
    }
#ifdef __ARM_FEATURE_MVE
    uint32x4_t where = vld1q_u32(offsets);
    // The shifted form scales each offset by the element size, so the offsets are indices into
    // table, the first and the last entry among them.
    uint32x4_t got = vldrwq_gather_shifted_offset_u32(table, where);
    vst1q_u32(out, got);
    // Without the shift the offsets count bytes: 0, 4, ..., 28 times 3 gives 0, 12, ..., 84, the
    // low halfwords of entries 0, 3, ..., 21.
    uint16x8_t half = vldrhq_gather_offset_u16((const uint16_t*)table, vmulq_n_u16(vidupq_n_u16(0, 4), 3));
    vst1q_u16((uint16_t*)&out[4], half);
    // The offsets are 3, 2, 1, 0, so the gathered words land in out[8] to out[11] in reverse.
    vstrwq_scatter_shifted_offset_u32(&out[8], vsubq_u32(vdupq_n_u32(3), vidupq_n_u32(0, 1)), got);
#else
    for (int e = 0; e < 4; e++) {
        out[e] = table[offsets[e]];
    }
    for (int e = 0; e < 8; e++) {
        uint16_t v;
        memcpy(&v, (const uint8_t*)table + e * 4 * 3, 2);
        memcpy((uint16_t*)&out[4] + e, &v, 2);
    }
    for (int e = 0; e < 4; e++) {
        out[8 + 3 - e] = out[e];
    }
#endif
    for (int i = 0; i < 12; i++) {
        mix(out[i]);
    }
    report("gathers");
}

static void reductions(void) {
    int16_t x[8], y[8];
    for (int i = 0; i < 8; i++) {
        x[i] = (int16_t)(i * 4000 - 15000);
        y[i] = (int16_t)(31000 - i * 7777);
    }
    int32_t words[4] = {-2000000000, 1999999999, 123456789, -7};
#ifdef __ARM_FEATURE_MVE
    int16x8_t vx = vld1q_s16(x), vy = vld1q_s16(y);
    int32x4_t vw = vld1q_s32(words);
    const int32_t dav = vmladavq_s16(vx, vy);
    // Adds the products of the even lanes and subtracts those of the odd ones; the exchanging form
    // on the next line instead pairs each lane of y with the neighbour of its x lane.
    const int32_t dsv = vmlsdavq_s16(vx, vy);
    const int32_t xdav = vmladavxq_s16(vx, vy);
    // Starts from 5 to show that the accumulator is added in. The squares sum to about 8.0e18,
    // which still fits a signed 64-bit value.
    const int64_t ldav = vmlaldavaq_s32(5, vw, vw);
    const int32_t maxv = vmaxvq_s16(-32768, vx);
    // Minimum of the magnitudes, compared as unsigned: -7 counts as 7 and wins here.
    const uint32_t minav = vminavq_s32(0x7fffffff, vw);
    const uint32_t abav = vabavq_s16(3, vx, vy);
    const int64_t addlv = vaddlvq_s32(vw);
#else
    int32_t dav = 0, dsv = 0, xdav = 0, maxv = -32768;
    int64_t ldav = 5, addlv = 0;
    uint32_t minav = 0x7fffffff, abav = 3;
    for (int i = 0; i < 8; i++) {
        dav += x[i] * y[i];
        dsv += (i & 1 ? -1 : 1) * x[i] * y[i];
        xdav += x[i ^ 1] * y[i];
        maxv = x[i] > maxv ? x[i] : maxv;
        // The difference is taken in int because it can exceed 16 bits: -15000 and 31000 are 46000
        // apart.
        abav += (uint32_t)(x[i] > y[i] ? x[i] - y[i] : y[i] - x[i]);
    }
    for (int i = 0; i < 4; i++) {
        ldav += (int64_t)words[i] * words[i];
        // Negating in unsigned arithmetic is defined for the most negative int32_t too.
        const uint32_t m = words[i] < 0 ? 0u - (uint32_t)words[i] : (uint32_t)words[i];
        minav = m < minav ? m : minav;
        addlv += words[i];
    }
#endif
    mix((uint32_t)dav);
    mix((uint32_t)dsv);
    mix((uint32_t)xdav);
    mix((uint32_t)ldav);
    mix((uint32_t)(ldav >> 32));
    mix((uint32_t)maxv);
    mix(minav);
    mix(abav);
    mix((uint32_t)addlv);
    mix((uint32_t)(addlv >> 32));
    report("reductions");
}

static int16_t saturate16(int32_t v) { return (int16_t)(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

static void shifts_and_narrowing(void) {
    int32_t w[4] = {0x7fffffff, -5, 70000, -0x40000000};
    int16_t h[8] = {0x4000, -1, 255, -32768, 12345, -300, 1, 0};
    int16_t narrow[8], moved[8], sat[8], wide_shift[8];
    int32_t longs[4];
    uint16_t inserted[8];
#ifdef __ARM_FEATURE_MVE
    int32x4_t vw = vld1q_s32(w);
    int16x8_t vh = vld1q_s16(h);
    // Rounds, shifts, saturates and writes only the even lanes; the odd ones keep the -1 of the
    // first operand. 70000 gives 70004 >> 3 = 8750, and 0x7fffffff saturates to 32767.
    vst1q_s16(narrow, vqrshrnbq_n_s32(vdupq_n_s16(-1), vw, 3));
    // Writes the odd lanes with the low halves, without saturation: 70000 becomes 4464.
    vst1q_s16(moved, vmovntq_s32(vh, vw));
    vst1q_s16(sat, vqshlq_n_s16(vh, 1));
    vst1q_s32(longs, vshlltq_n_s16(vh, 4));
    vst1q_s16(wide_shift, vrshrq_n_s16(vh, 3));
    // Shifts 0x00ff left by 4 and keeps the low four bits of the destination: 12345, which is
    // 0x3039, becomes 0x0ff9.
    vst1q_u16(inserted, vsliq_n_u16(vreinterpretq_u16_s16(vh), vdupq_n_u16(0x00ff), 4));
#else
    for (int e = 0; e < 4; e++) {
        // Widened to 64 bits because adding the rounding constant to 0x7fffffff would overflow an
        // int32_t.
        const int64_t rounded = ((int64_t)w[e] + 4) >> 3;
        narrow[2 * e] = saturate16((int32_t)(rounded > 32767 ? 32767 : rounded < -32768 ? -32768 : rounded));
        narrow[2 * e + 1] = -1;
        moved[2 * e] = h[2 * e];
        moved[2 * e + 1] = (int16_t)w[e];
        longs[e] = (int32_t)h[2 * e + 1] * 16;
    }
    for (int e = 0; e < 8; e++) {
        sat[e] = saturate16(h[e] * 2);
        wide_shift[e] = (int16_t)((h[e] + 4) >> 3);
        inserted[e] = (uint16_t)((0x00ff << 4) | ((uint16_t)h[e] & 0xf));
    }
#endif
    for (int e = 0; e < 8; e++) {
        mix((uint16_t)narrow[e] << 16 | (uint16_t)moved[e]);
        mix((uint16_t)sat[e] << 16 | (uint16_t)wide_shift[e]);
        mix(inserted[e]);
    }
    for (int e = 0; e < 4; e++) {
        mix((uint32_t)longs[e]);
    }
    report("shifts");
}

static void predication(void) {
    int32_t x[4] = {5, -3, 100, 7}, y[4] = {4, 4, 4, 4}, out[4], idx[4];
    uint8_t bytes[16];
#ifdef __ARM_FEATURE_MVE
    int32x4_t vx = vld1q_s32(x), vy = vld1q_s32(y);
    mve_pred16_t p = vcmpgtq_s32(vx, vy);
    // Lanes where x > y take the difference, the others the product: 1, -12, 96, 3.
    vst1q_s32(out, vpselq_s32(vsubq_s32(vx, vy), vmulq_s32(vx, vy), p));
    uint32_t start = 10;
    // Produces 10, 8, 6, 4 and writes the next value, 2, back to start; the plain form mixes that
    // 2 as a constant.
    vst1q_u32((uint32_t*)idx, vddupq_wb_u32(&start, 2));
    uint8x16_t wrap = viwdupq_n_u8(3, 5, 1);
    // The sequence runs 3, 4, 0, 1, 2 and repeats. Lanes holding zero are inactive and keep their
    // value from wrap, the rest gain 100: 103, 104, 0, 101, 102.
    vst1q_u8(bytes, vaddq_m_u8(wrap, wrap, vdupq_n_u8(100), vcmpneq_n_u8(wrap, 0)));
    mix(start);
#else
    for (int e = 0; e < 4; e++) {
        out[e] = x[e] > y[e] ? x[e] - y[e] : x[e] * y[e];
        idx[e] = 10 - 2 * e;
    }
    uint32_t cur = 3;
    for (int e = 0; e < 16; e++) {
        bytes[e] = (uint8_t)(cur != 0 ? cur + 100 : cur);
        cur = cur + 1 == 5 ? 0 : cur + 1;
    }
    mix(2);
#endif
    for (int e = 0; e < 4; e++) {
        mix((uint32_t)out[e]);
        mix((uint32_t)idx[e]);
    }
    for (int e = 0; e < 16; e++) {
        mix(bytes[e]);
    }
    report("predication");
}

static void floating_point(void) {
    float x[4] = {1.5f, -2.25f, 1e10f, 0.1f}, y[4] = {3.0f, 0.5f, -1e10f, 7.0f};
    float sum[4], fused[4], cadd[4], cmul[4], rounded[4];
    int32_t converted[4];
    float top;
#ifdef __ARM_FEATURE_MVE
    float32x4_t vx = vld1q_f32(x), vy = vld1q_f32(y);
    vst1q_f32(sum, vaddq_f32(vx, vy));
    vst1q_f32(fused, vfmaq_f32(vdupq_n_f32(1.0f), vx, vy));
    // Lanes pair up as real and imaginary parts, and y is turned by 90 degrees before the
    // addition: (1.5, -2.25) and (3.0, 0.5) give (1.0, 0.75).
    vst1q_f32(cadd, vcaddq_rot90_f32(vx, vy));
    // Two steps make a full complex product: the first multiplies by the real part of x, the
    // second fuses in the imaginary part. The first pair gives (5.625, -6.0). The plain form
    // rounds in the same places, one product and then one fmaf.
    vst1q_f32(cmul, vcmlaq_rot90_f32(vcmulq_f32(vx, vy), vx, vy));
    vst1q_f32(rounded, vrndaq_f32(vmulq_n_f32(vx, 3.0f)));
    vst1q_s32(converted, vcvtq_s32_f32(vmulq_f32(vx, vy)));
    top = vmaxnmvq_f32(-100.0f, vsubq_f32(vx, vy));
#else
    for (int e = 0; e < 4; e++) {
        sum[e] = x[e] + y[e];
        fused[e] = __builtin_fmaf(x[e], y[e], 1.0f);
        rounded[e] = __builtin_roundf(x[e] * 3.0f);
        const float p = x[e] * y[e];
        // The vector conversion saturates, while a C cast out of range is undefined, so the limits
        // are tested first: -1e20 in lane 2 becomes the smallest int32_t.
        converted[e] = p >= 2147483648.0f ? 0x7fffffff : p <= -2147483648.0f ? (int32_t)0x80000000 : (int32_t)p;
    }
    for (int k = 0; k < 4; k += 2) {
        cadd[k] = x[k] - y[k + 1];
        cadd[k + 1] = x[k + 1] + y[k];
        const float re = x[k] * y[k], im = x[k] * y[k + 1];
        cmul[k] = __builtin_fmaf(x[k + 1], -y[k + 1], re);
        cmul[k + 1] = __builtin_fmaf(x[k + 1], y[k], im);
    }
    top = -100.0f;
    for (int e = 0; e < 4; e++) {
        const float d = x[e] - y[e];
        top = d > top ? d : top;
    }
#endif
    const float* results[] = {sum, fused, cadd, cmul, rounded};
    for (int r = 0; r < 5; r++) {
        for (int e = 0; e < 4; e++) {
            uint32_t bits;
            memcpy(&bits, &results[r][e], 4);
            mix(bits);
        }
    }
    for (int e = 0; e < 4; e++) {
        mix((uint32_t)converted[e]);
    }
    uint32_t bits;
    memcpy(&bits, &top, 4);
    mix(bits);
    report("float");
}

static int32_t saturate32(int64_t v) { return (int32_t)(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v); }

static uint32_t reverse_bits(uint32_t x) {
    uint32_t r = 0;
    for (int i = 0; i < 32; i++) {
        r |= ((x >> i) & 1u) << (31 - i);
    }
    return r;
}

static void more_integer(void) {
    int32_t x[4] = {0x7ffffff0, -5, 123456, INT32_MIN}, y[4] = {0x40000000, 0x7fffffff, -0x40000000, 3};
    int16_t h[8] = {100, -200, 0x7fff, -0x8000, 5, 6, -7, 8}, k[8] = {1, 2, 3, 4, -5, -6, 7, 300};
    int8_t b[16], c[16];
    for (int e = 0; e < 16; e++) {
        b[e] = (int8_t)(e * 37 - 100);
        c[e] = (int8_t)(90 - e * 23);
    }
    int32_t mla[4], shlc[4], adc[4];
    uint32_t brsr[4];
    int16_t cadd[8];
    int8_t hcadd[16], movn[16];
    uint16_t shrun[8];
    uint8_t maxa[16];
    uint32_t carry = 0xa, adc_carry = 0;
    int64_t rounded = 0, saturated = 0;
    int32_t tail[4];
    const int32_t remaining = 3;
#ifdef __ARM_FEATURE_MVE
    const int32x4_t vx = vld1q_s32(x), vy = vld1q_s32(y);
    // Adds the rounded high half of 2 * y * 7 to x. In lane 0 that is 3.5 rounded to 4, which
    // gives 0x7ffffff4.
    vst1q_s32(mla, vqrdmlahq_n_s32(vx, vy, 7));
    // Reverses the low five bits and clears the rest: -5 ends in 11011, which reads the same
    // backwards and gives 27.
    vst1q_u32(brsr, vbrsrq_n_u32(vreinterpretq_u32_s32(vx), 5));
    // Shifts the whole vector left as one 128-bit number. The low bits of carry enter lane 0,
    // giving 0xffffff0a, and the bits pushed out of lane 3 come back in carry, here 8.
    vst1q_s32(shlc, vshlcq_s32(vx, &carry, 4));
    unsigned carry_out;
    // Starts with a clear carry and passes it from lane to lane, as in one 128-bit addition: lane
    // 1 overflows, so lane 2 gains one.
    vst1q_s32(adc, vadciq_s32(vx, vy, &carry_out));
    adc_carry = carry_out;
    vst1q_s16(cadd, vcaddq_rot270_s16(vld1q_s16(h), vld1q_s16(k)));
    const int8x16_t vb = vld1q_s8(b), vc = vld1q_s8(c);
    // Halves after a sum that has room for the ninth bit, rounding down: lane 0 is (-100 - 67) >>
    // 1 = -84.
    vst1q_s8(hcadd, vhcaddq_rot90_s8(vb, vc));
    vst1q_s8(movn, vqmovntq_s16(vb, vld1q_s16(h)));
    // Signed input, unsigned saturation, even lanes only: -5 becomes 0, 0x7ffffff0 becomes 0xffff
    // and 123456 becomes 3858. The odd lanes keep k.
    vst1q_u16(shrun, vqshrunbq_n_s32(vreinterpretq_u16_s16(vld1q_s16(k)), vx, 5));
    vst1q_u8(maxa, vmaxaq_s8(vreinterpretq_u8_s8(vc), vb));
    rounded = sqrshrl(0x123456789abcdefLL, 12);
    // A negative amount shifts left; 2^62 doubled does not fit and saturates to INT64_MAX.
    saturated = sqrshrl(0x4000000000000000LL, -1);
    const mve_pred16_t first = vctp32q(remaining);
    vst1q_s32(tail, vaddq_m_s32(vdupq_n_s32(-1), vldrwq_z_s32(x, first), vy, first));
#else
    for (int e = 0; e < 4; e++) {
        const __int128 sum = ((__int128)x[e] << 32) + 2 * (__int128)y[e] * 7 + ((__int128)1 << 31);
        const __int128 high = sum >> 32;
        mla[e] = high > INT32_MAX ? INT32_MAX : high < INT32_MIN ? INT32_MIN : (int32_t)high;
        brsr[e] = reverse_bits((uint32_t)x[e]) >> 27;
        shlc[e] = (int32_t)((uint32_t)x[e] << 4 | (carry & 0xf));
        carry = (uint32_t)x[e] >> 28;
        const uint64_t total = (uint64_t)adc_carry + (uint32_t)x[e] + (uint32_t)y[e];
        adc[e] = (int32_t)(uint32_t)total;
        adc_carry = (uint32_t)(total >> 32);
        tail[e] = e < remaining ? x[e] + y[e] : -1;
    }
    for (int e = 0; e < 8; e++) {
        cadd[e] = (int16_t)(e & 1 ? h[e] - k[e - 1] : h[e] + k[e + 1]);
    }
    for (int e = 0; e < 16; e++) {
        hcadd[e] = (int8_t)((e & 1 ? b[e] + c[e - 1] : b[e] - c[e + 1]) >> 1);
        movn[e] = e & 1 ? (int8_t)(h[e / 2] > 127 ? 127 : h[e / 2] < -128 ? -128 : h[e / 2]) : b[e];
        const unsigned magnitude = b[e] < 0 ? (unsigned)-b[e] : (unsigned)b[e];
        maxa[e] = (uint8_t)((uint8_t)c[e] > magnitude ? (uint8_t)c[e] : magnitude);
    }
    for (int e = 0; e < 8; e++) {
        const int32_t v = x[e / 2] >> 5;
        shrun[e] = e & 1 ? (uint16_t)k[e] : (uint16_t)(v < 0 ? 0 : v > 0xffff ? 0xffff : v);
    }
    const int64_t value = 0x123456789abcdefLL;
    // Rounds by adding the last bit shifted out: the low twelve bits are 0xdef, whose top bit is
    // set, so the result goes up to 0x123456789abd.
    rounded = (value >> 11) / 2 + ((value >> 11) & 1);
    saturated = INT64_MAX;
#endif
    for (int e = 0; e < 4; e++) {
        mix((uint32_t)mla[e]);
        mix(brsr[e]);
        mix((uint32_t)shlc[e]);
        mix((uint32_t)adc[e]);
        mix((uint32_t)tail[e]);
    }
    mix(carry);
    mix(adc_carry);
    for (int e = 0; e < 8; e++) {
        mix((uint16_t)cadd[e] << 16 | shrun[e]);
    }
    for (int e = 0; e < 16; e++) {
        mix((uint32_t)(uint8_t)hcadd[e] << 16 | (uint32_t)(uint8_t)movn[e] << 8 | maxa[e]);
    }
    mix((uint32_t)rounded);
    mix((uint32_t)(rounded >> 32));
    mix((uint32_t)saturated);
    mix((uint32_t)(saturated >> 32));
    (void)saturate32;
    report("more-integer");
}

static void more_float(void) {
    _Float16 p[8] = {1.5f16, -2.0f16, 0.25f16, 3.0f16, 100.0f16, -0.5f16, 7.0f16, 1.0f16};
    _Float16 q[8] = {2.0f16, 4.0f16, -8.0f16, 0.5f16, 0.125f16, 6.0f16, -1.0f16, 9.0f16};
    int32_t words[4] = {256, -384, 1000000, 7};
    float f[4] = {2.5f, -1.5f, 0.5f, -2.5f};
    _Float16 fused[8];
    float fixed[4], nearest[4], floors[4];
    int16_t halves_to_int[8];
    uint32_t selected = 0;
#ifdef __ARM_FEATURE_MVE
    const float16x8_t vp = vld1q_f16((const float16_t*)p), vq = vld1q_f16((const float16_t*)q);
    vst1q_f16((float16_t*)fused, vfmaq_f16(vp, vp, vq));
    vst1q_f32(fixed, vcvtq_n_f32_s32(vld1q_s32(words), 8));
    const float32x4_t vf = vld1q_f32(f);
    // Each input is halfway between two integers, so this shows ties going to even: 2, -2, 0, -2.
    // The floors differ: 2, -2, 0, -3.
    vst1q_f32(nearest, vrndnq_f32(vf));
    vst1q_f32(floors, vrndmq_f32(vf));
    vst1q_s16(halves_to_int, vcvtq_n_s16_f16(vp, 2));
    // A predicate has one bit per byte, so a 16-bit lane sets two. Lanes 2, 3, 4 and 6 compare
    // greater, which gives 0x33f0.
    selected = vcmpgtq_f16(vp, vq);
#else
    for (int e = 0; e < 8; e++) {
        fused[e] = (_Float16)((float)p[e] * (float)q[e] + (float)p[e]);
        halves_to_int[e] = (int16_t)((float)p[e] * 4.0f);
        if (p[e] > q[e]) {
            selected |= 3u << (2 * e);
        }
    }
    for (int e = 0; e < 4; e++) {
        fixed[e] = (float)words[e] / 256.0f;
        nearest[e] = __builtin_roundevenf(f[e]);
        floors[e] = __builtin_floorf(f[e]);
    }
#endif
    for (int e = 0; e < 8; e++) {
        uint16_t bits;
        memcpy(&bits, &fused[e], 2);
        mix(bits);
        mix((uint16_t)halves_to_int[e]);
    }
    const float* results[] = {fixed, nearest, floors};
    for (int r = 0; r < 3; r++) {
        for (int e = 0; e < 4; e++) {
            uint32_t bits;
            memcpy(&bits, &results[r][e], 4);
            mix(bits);
        }
    }
    mix(selected);
    report("more-float");
}

// fill must run first, and auto_float after auto_integer, whose clamped a16 it reads. The later
// tests set up their own data.
int main(void) {
    fill();
    auto_integer();
    auto_float();
    structures();
    gathers();
    reductions();
    shifts_and_narrowing();
    predication();
    floating_point();
    more_integer();
    more_float();
    return 0;
}
