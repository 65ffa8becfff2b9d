// The signal-processing instructions of ARMv5TE and ARMv6: multiplies of halfwords, saturating arithmetic, and with
// WITH_SIMD32 the parallel arithmetic on bytes and halfwords, selection by the GE flags and sums of differences.
// The guest builds use the compiler's intrinsics; the host builds the same operations written out in C.

#include "guest.h"

#if defined(__arm__)
#include <arm_acle.h>
#endif

// Draws pseudo-random words, passes them through each operation and folds the results into a
// checksum that is printed once per group, so two builds print the same line only when their
// results agree. The macros give the intrinsics and the plain C one set of names, so the first
// loop is shared, while the parallel loop has a branch for each. Both loops continue the same
// generator, and the checksum depends on order, so draws and mixes must keep their sequence in
// both branches. With WITH_SIMD32 a fixed table then checks when the Q flag is set.
static uint32_t state = 0x6a09e667;

// A xorshift step: each line is invertible, so a nonzero state never reaches zero, while a zero
// state would stay zero for good.
static uint32_t next(void) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// The multiplication carries differences only upwards, so the shifted old sum is added to bring
// high bits back down. Unsigned arithmetic makes the wrapping well defined.
static uint32_t mix(uint32_t sum, uint32_t value) { return (sum ^ value) * 0x01000193 + (sum >> 13); }

static void report(const char* what, uint32_t sum) { print("%s %08x\n", what, (unsigned)sum); }

// The cast to int16_t does the sign extension: of 0x80007fff, the top half gives -32768 and the
// bottom half 32767.
static __attribute__((unused)) int32_t half(uint32_t x, int top) { return (int16_t)(top ? x >> 16 : x); }

// The caller must pass a value that has not yet wrapped, hence the 64-bit parameter. The limits
// are 64-bit too, as bits may be 32. For 9 bits they are -256 and 255.
static __attribute__((unused)) int32_t saturate(int64_t x, int bits) {
    const int64_t high = ((int64_t)1 << (bits - 1)) - 1;
    return (int32_t)(x > high ? high : x < -high - 1 ? -high - 1 : x);
}

#if defined(__arm__) && defined(__ARM_FEATURE_DSP)
#define SMULBB(a, b) __smlabb(a, b, 0)
#define SMULTB(a, b) __smlatb(a, b, 0)
#define SMLABT(a, b, c) __smlabt(a, b, c)
#define SMULWT(a, b) __smlawt(a, b, 0)
#define SMLAWB(a, b, c) __smlawb(a, b, c)
#define QADD(a, b) __qadd(a, b)
#define QSUB(a, b) __qsub(a, b)
#define QDADD(a, b) __qadd(a, __qdbl(b))
#else
#define SMULBB(a, b) (half(a, 0) * half(b, 0))
#define SMULTB(a, b) (half(a, 1) * half(b, 0))
// The product of two halfwords fits in 32 bits, but the accumulation may not, so it is done
// unsigned, where it wraps instead of being undefined.
#define SMLABT(a, b, c) ((int32_t)((uint32_t)(half(a, 0) * half(b, 1)) + (uint32_t)(c)))
// The product needs up to 48 bits and loses its low 16. The shift rounds towards minus infinity:
// -1 times 1 gives -1, not 0.
#define SMULWT(a, b) ((int32_t)(((int64_t)(int32_t)(a)*half(b, 1)) >> 16))
#define SMLAWB(a, b, c) ((int32_t)((uint32_t)(((int64_t)(int32_t)(a)*half(b, 0)) >> 16) + (uint32_t)(c)))
#define QADD(a, b) saturate((int64_t)(int32_t)(a) + (int32_t)(b), 32)
#define QSUB(a, b) saturate((int64_t)(int32_t)(a) - (int32_t)(b), 32)
// There are two clamps, and the first shows: for a = -1 and b = 0x40000000 the doubling stops at
// 0x7fffffff and the result is 0x7ffffffe, where one clamp at the end would give 0x7fffffff.
#define QDADD(a, b) QADD(a, saturate(2 * (int64_t)(int32_t)(b), 32))
#endif

#if defined(__arm__) && defined(__ARM_FEATURE_SAT)
#define SSAT(x, n) __ssat(x, n)
#define USAT(x, n) __usat(x, n)
#else
#define SSAT(x, n) saturate((int32_t)(x), n)
// The argument is expanded several times, so it must have no side effects.
#define USAT(x, n) ((int32_t)(x) < 0 ? 0 : (int32_t)(x) > (1 << (n)) - 1 ? (1 << (n)) - 1 : (int32_t)(x))
#endif

#ifdef WITH_SIMD32
/// The lanes of a and b, combined by `op`, and the GE flags that the signed and unsigned forms leave.
typedef int64_t (*LaneOp)(int64_t, int64_t);
static __attribute__((unused)) int64_t lane_add(int64_t a, int64_t b) { return a + b; }
static __attribute__((unused)) int64_t lane_sub(int64_t a, int64_t b) { return a - b; }

// Kind 0 wraps, 1 saturates and 2 halves. The operation works on 64-bit copies of the lanes, so no
// carry reaches a neighbour.
static __attribute__((unused)) uint32_t lanes(uint32_t a, uint32_t b, int bits, int is_signed, int kind, LaneOp op,
                                              uint32_t* ge) {
    uint32_t result = 0;
    *ge = 0;
    for (int i = 0; i < 32 / bits; i++) {
        const uint32_t mask = (1u << bits) - 1;
        int64_t x = (a >> (i * bits)) & mask, y = (b >> (i * bits)) & mask;
        if (is_signed) {
            // Reads the lane as two's complement: 0x80 in 8 bits becomes 128 - 256 = -128.
            x = x >= (1 << (bits - 1)) ? x - (1 << bits) : x;
            y = y >= (1 << (bits - 1)) ? y - (1 << bits) : y;
        }
        int64_t r = op(x, y);
        // Taken from the exact result, before it is clamped or halved. For unsigned lanes it means
        // a carry out of an addition (0xff + 0x01) or no borrow in a subtraction.
        const int ge_set = is_signed ? r >= 0 : (op == lane_add ? r >= (1 << bits) : r >= 0);
        if (kind == 1) {  // Saturating.
            const int64_t low = is_signed ? -(1 << (bits - 1)) : 0, high = is_signed ? (1 << (bits - 1)) - 1 : mask;
            r = r < low ? low : r > high ? high : r;
        } else if (kind == 2) {  // Halving.
            // The extra bit of the sum is still present here, so 127 + 127 halves to 127 instead
            // of wrapping first.
            r >>= 1;
        }
        result |= ((uint32_t)r & mask) << (i * bits);
        // GE has one bit per byte, so a halfword lane sets two: lane 1 of 16 bits sets 3 << 2,
        // bits 2 and 3.
        if (ge_set) {
            *ge |= (bits == 8 ? 1u : 3u) << (i * bits / 8);
        }
    }
    return result;
}

static __attribute__((unused)) uint32_t select_bytes(uint32_t ge, uint32_t a, uint32_t b) {
    uint32_t result = 0;
    for (int i = 0; i < 4; i++) {
        result |= ((ge >> i) & 1 ? a : b) & (0xffu << (8 * i));
    }
    return result;
}
#endif

int main(void) {
    uint32_t sum = 0;
    for (int i = 0; i < 4000; i++) {
        const uint32_t a = next(), b = next(), c = next();
        sum = mix(sum, (uint32_t)SMULBB(a, b));
        sum = mix(sum, (uint32_t)SMULTB(a, b));
        sum = mix(sum, (uint32_t)SMLABT(a, b, c));
        sum = mix(sum, (uint32_t)SMULWT(a, b));
        sum = mix(sum, (uint32_t)SMLAWB(a, b, c));
        sum = mix(sum, (uint32_t)QADD(a, b));
        sum = mix(sum, (uint32_t)QSUB(a, b));
        sum = mix(sum, (uint32_t)QDADD(a, b));
        // Shifting by 0 to 23 varies the magnitude, so both clamped and unclamped values occur:
        // after a shift by 23, any value fits in 9 signed bits.
        sum = mix(sum, (uint32_t)SSAT((int32_t)a >> (c % 24), 9));
        sum = mix(sum, (uint32_t)USAT((int32_t)a >> (c % 24), 7));
    }
    report("halfword multiplies and saturation", sum);

#ifdef WITH_SIMD32
    sum = 0;
    for (int i = 0; i < 4000; i++) {
        const uint32_t a = next(), b = next(), c = next();
#if defined(__arm__)
        sum = mix(sum, (uint32_t)__sadd16(a, b));
        // Selects by the GE flags that the preceding intrinsic left, so nothing that changes them
        // may come between the two.
        sum = mix(sum, __sel(a, b));
        sum = mix(sum, (uint32_t)__ssub8(a, b));
        sum = mix(sum, __sel(b, c));
        sum = mix(sum, __uadd8(a, b));
        sum = mix(sum, __sel(a, c));
        sum = mix(sum, __usub16(a, b));
        sum = mix(sum, __sel(c, b));
        sum = mix(sum, (uint32_t)__qadd16(a, b));
        sum = mix(sum, __uqsub8(a, b));
        sum = mix(sum, (uint32_t)__shadd8(a, b));
        sum = mix(sum, __uhsub16(a, b));
        sum = mix(sum, __usad8(a, b));
        sum = mix(sum, __usada8(a, b, c));
        sum = mix(sum, (uint32_t)__smlad(a, b, c >> 2));
        sum = mix(sum, (uint32_t)__smusdx(a, b));
        sum = mix(sum, (uint32_t)__smlald(a, b, c));
        sum = mix(sum, __uxtb16(a));
        sum = mix(sum, (uint32_t)__sxtab16(c, a));
#else
        uint32_t ge, unused_ge;
        sum = mix(sum, lanes(a, b, 16, 1, 0, lane_add, &ge));
        sum = mix(sum, select_bytes(ge, a, b));
        sum = mix(sum, lanes(a, b, 8, 1, 0, lane_sub, &ge));
        sum = mix(sum, select_bytes(ge, b, c));
        sum = mix(sum, lanes(a, b, 8, 0, 0, lane_add, &ge));
        sum = mix(sum, select_bytes(ge, a, c));
        sum = mix(sum, lanes(a, b, 16, 0, 0, lane_sub, &ge));
        sum = mix(sum, select_bytes(ge, c, b));
        sum = mix(sum, lanes(a, b, 16, 1, 1, lane_add, &unused_ge));
        sum = mix(sum, lanes(a, b, 8, 0, 1, lane_sub, &unused_ge));
        sum = mix(sum, lanes(a, b, 8, 1, 2, lane_add, &unused_ge));
        sum = mix(sum, lanes(a, b, 16, 0, 2, lane_sub, &unused_ge));
        uint32_t sad = 0;
        for (int k = 0; k < 4; k++) {
            const int x = (a >> (8 * k)) & 0xff, y = (b >> (8 * k)) & 0xff;
            sad += (uint32_t)(x > y ? x - y : y - x);
        }
        sum = mix(sum, sad);
        sum = mix(sum, sad + c);
        sum = mix(sum, (uint32_t)(half(a, 0) * half(b, 0)) + (uint32_t)(half(a, 1) * half(b, 1)) + (c >> 2));
        sum = mix(sum, (uint32_t)(half(a, 0) * half(b, 1)) - (uint32_t)(half(a, 1) * half(b, 0)));
        sum = mix(sum, (uint32_t)((int64_t)half(a, 0) * half(b, 0) + (int64_t)half(a, 1) * half(b, 1) + (int64_t)c));
        sum = mix(sum, a & 0x00ff00ff);
        // The mask keeps a negative or carrying low sum out of the high half: 1 + (-2) becomes
        // 0xffff. Any excess of the high sum is shifted out.
        const uint32_t low = (uint32_t)(half(c, 0) + (int8_t)a) & 0xffff;
        const uint32_t high = (uint32_t)(half(c, 1) + (int8_t)(a >> 16)) << 16;
        sum = mix(sum, high | low);
#endif
    }
    report("parallel arithmetic", sum);

    // SMLAD sets Q when its whole sum overflows, which it may not although the sum of its products does; SMUAD when
    // the sum of its products does.
    static volatile const uint32_t dual[][3] = {
        {0x80008000, 0x80008000, 0xffffffff}, {0x80008000, 0x80008000, 0},
        {0x7fff7fff, 0x7fff7fff, 0x7fffffff}, {0x00020003, 0x00050007, 0x7fffffe0},
        {0x80007fff, 0x7fff8000, 0x80000000},
    };
    for (unsigned i = 0; i < sizeof(dual) / sizeof(dual[0]); i++) {
        // In the first row the products sum to 2^31, which overflows, but adding -1 brings the
        // total back into range: Q is set for SMUAD only. In the fourth, 31 + 0x7fffffe0 is
        // exactly the largest value, so neither sets it.
        const uint32_t a = dual[i][0], b = dual[i][1], c = dual[i][2];
        uint32_t smlad, smuad;
        int smlad_q, smuad_q;
#if defined(__arm__)
        // Q is sticky, so it is cleared before each instruction; otherwise SMUAD would inherit it
        // from SMLAD.
        __set_saturation_occurred(0);
        smlad = (uint32_t)__smlad(a, b, c);
        smlad_q = __saturation_occurred();
        __set_saturation_occurred(0);
        smuad = (uint32_t)__smuad(a, b);
        smuad_q = __saturation_occurred();
#else
        const int64_t products = (int64_t)half(a, 0) * half(b, 0) + (int64_t)half(a, 1) * half(b, 1);
        const int64_t total = products + (int32_t)c;
        smlad = (uint32_t)total;
        smlad_q = total != (int32_t)total;
        smuad = (uint32_t)products;
        smuad_q = products != (int32_t)products;
#endif
        print("smlad %08x q %d smuad %08x q %d\n", (unsigned)smlad, smlad_q, (unsigned)smuad, smuad_q);
    }
#endif
    return 0;
}
