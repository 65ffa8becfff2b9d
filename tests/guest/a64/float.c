// Floating-point arithmetic, conversions and rounding on finite operands, as checksums of the results' bits.
// Results that are NaN are only counted, since the default NaN differs between hosts. AArch32 builds whose FPU has
// no fused multiply-add or rounding to integers define WITHOUT_FMA or WITHOUT_ROUNDING, since the library calls
// that would take their place are not in the guests.

#include "guest.h"

static uint64_t state = 0x2545f4914f6cdd1d;

static uint64_t next(void) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

static uint64_t mix(uint64_t sum, uint64_t value) { return (sum ^ value) * 0x100000001b3 + (sum >> 29); }

static uint64_t bits(double x) {
    uint64_t b;
    memcpy(&b, &x, sizeof(b));
    return b;
}

static uint32_t bits_f(float x) {
    uint32_t b;
    memcpy(&b, &x, sizeof(b));
    return b;
}

/// A finite double of moderate size, now and then an exact small integer, a tiny or a negative zero.
static double random_double(void) {
    const uint64_t r = next();
    switch (r % 8) {
    case 0: return (double)(int64_t)(r >> 40) - 8000000.0;
    case 1: return -0.0;
    case 2: return (double)(int64_t)r * 0x1p-1070;
    default: return (double)(int64_t)r * 0x1p-40 * (double)(1 + r % 1000);
    }
}

static void report(const char* what, uint64_t sum, int nans) {
    print("%s %016llx %d\n", what, (unsigned long long)sum, nans);
}

int main(void) {
    uint64_t sum = 0;
    int nans = 0;
    for (int i = 0; i < 3000; i++) {
        const double a = random_double(), b = random_double(), c = random_double();
        sum = mix(sum, bits(a + b));
        sum = mix(sum, bits(a - b));
        sum = mix(sum, bits(a * b));
        if (b != 0) {
            sum = mix(sum, bits(a / b));
        }
#ifndef WITHOUT_FMA
        sum = mix(sum, bits(__builtin_fma(a, b, c)));
#endif
        sum = mix(sum, bits(__builtin_sqrt(__builtin_fabs(a))));
        sum = mix(sum, bits(-a));
        sum = mix(sum, bits(a < b ? a : b));
        sum = mix(sum, (uint64_t)(a < b) << 3 | (uint64_t)(a == b) << 2 | (uint64_t)(a > b) << 1 | (a <= c));
        double nan = (a - a) * __builtin_inf();
        nans += nan != nan;
    }
    report("double", sum, nans);

    sum = 0;
    for (int i = 0; i < 3000; i++) {
        const float a = (float)random_double(), b = (float)random_double();
        sum = mix(sum, bits_f(a + b));
        sum = mix(sum, bits_f(a * b));
        if (b != 0) {
            sum = mix(sum, bits_f(a / b));
        }
#ifndef WITHOUT_FMA
        sum = mix(sum, bits_f(__builtin_fmaf(a, b, a)));
#endif
        sum = mix(sum, bits_f(__builtin_sqrtf(__builtin_fabsf(b))));
        sum = mix(sum, bits((double)a * b));
    }
    report("float", sum, 0);

    sum = 0;
    for (int i = 0; i < 3000; i++) {
        const double a = random_double();
        const int64_t n = (int64_t)next() >> (next() % 64);
        const uint64_t u = next() >> (next() % 64);
        sum = mix(sum, bits((double)n));
        sum = mix(sum, bits((double)u));
        sum = mix(sum, bits_f((float)n));
        sum = mix(sum, bits_f((float)u));
        sum = mix(sum, bits((double)(int32_t)n));
        if (__builtin_fabs(a) < 0x1p62) {
            sum = mix(sum, (uint64_t)(int64_t)a);
        }
        if (a >= 0 && a < 0x1p63) {
            sum = mix(sum, (uint64_t)a);
        }
        if (__builtin_fabs(a) < 0x1p30) {
            sum = mix(sum, (uint64_t)(int64_t)(int32_t)a);
        }
        sum = mix(sum, bits_f((float)a));
#ifndef WITHOUT_ROUNDING
        sum = mix(sum, bits(__builtin_floor(a)));
        sum = mix(sum, bits(__builtin_ceil(a)));
        sum = mix(sum, bits(__builtin_trunc(a)));
        sum = mix(sum, bits(__builtin_round(a)));
        sum = mix(sum, bits(__builtin_rint(a)));
        sum = mix(sum, bits_f(__builtin_floorf((float)a)));
#endif
    }
    report("convert", sum, 0);
    return 0;
}
