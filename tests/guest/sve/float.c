// Floating-point loops that the compiler vectorises: arithmetic, conditional updates, in-order sums, minima and
// maxima, conversions, square roots and divisions, over singles and doubles, as checksums of the results' bits.
// The same source built for the host gives the expected output.

#include "guest.h"

#define N 1003  // not a multiple of any vector length, so that every loop has a partial last iteration

// The state must not be zero, since shifts and xors of zero give zero for good. It runs on from
// one fill() to the next, so each length gets new numbers, the same ones in every build.
static uint64_t state = 0x9e3779b97f4a7c15;

static uint64_t next(void) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// The result depends on the order of the values. The multiplication carries a change upwards only,
// so the shifted old sum brings high bits back down.
static uint64_t mix(uint64_t sum, uint64_t value) { return (sum ^ value) * 0x100000001b3 + (sum >> 29); }

static void report(const char* what, uint64_t sum) { print("%s %016llx\n", what, (unsigned long long)sum); }

static float fa[N], fb[N], fc[N];
static double da[N], db[N], dc[N];
static int32_t ia[N];
static int64_t la[N];

static uint64_t sum_f(const float* x, int n) {
    uint64_t sum = 0;
    for (int i = 0; i < n; i++) {
        uint32_t bits;
        // The bits are hashed, not the value, so that -0.0 and 0.0 give different checksums.
        memcpy(&bits, &x[i], sizeof(bits));
        sum = mix(sum, bits);
    }
    return sum;
}

static uint64_t sum_d(const double* x, int n) {
    uint64_t sum = 0;
    for (int i = 0; i < n; i++) {
        uint64_t bits;
        memcpy(&bits, &x[i], sizeof(bits));
        sum = mix(sum, bits);
    }
    return sum;
}

static void fill(void) {
    for (int i = 0; i < N; i++) {
        // The remainder is made signed before the subtraction, which would otherwise wrap below
        // zero. The values are multiples of 1/64 from -1562.5 to 1562.5, which a float holds
        // exactly.
        fb[i] = (float)((int64_t)(next() % 200001) - 100000) / 64.0f;
        fc[i] = (float)((int64_t)(next() % 2001) - 1000) / 8.0f + 0.3f;  // never zero
        db[i] = (double)((int64_t)(next() % 2000001) - 1000000) / 1024.0;
        dc[i] = (double)((int64_t)(next() % 20001) - 10000) / 16.0 + 0.3;
        ia[i] = (int32_t)(next() % 2000001) - 1000000;
        la[i] = (int64_t)(next() % 20000001) - 10000000;
    }
}

__attribute__((noinline)) static void arithmetic(int n) {
    for (int i = 0; i < n; i++)
        fa[i] = fb[i] * fc[i] + fb[i];
    report("fmul-add", sum_f(fa, n));
    for (int i = 0; i < n; i++)
        fa[i] = fb[i] / fc[i] - fc[i];
    report("fdiv-sub", sum_f(fa, n));
    for (int i = 0; i < n; i++)
        da[i] = db[i] * dc[i] - db[i] / dc[i];
    report("dmul-div", sum_d(da, n));
    for (int i = 0; i < n; i++)
        da[i] = -db[i] * 2.0 + 0.5;
    report("dneg-imm", sum_d(da, n));
    for (int i = 0; i < n; i++)
        fa[i] = __builtin_fabsf(fb[i] - fc[i]);
    report("fabd", sum_f(fa, n));
}

__attribute__((noinline)) static void selects(int n) {
    for (int i = 0; i < n; i++)
        fa[i] = fb[i] > fc[i] ? fb[i] : fc[i] * 0.5f;
    report("fselect", sum_f(fa, n));
    // Where db[i] is not negative, da[i] keeps what the last loop of arithmetic(n) left there, so
    // that call has to come first with the same n. For db[i] = 1.0 the old -1.5 stays.
    for (int i = 0; i < n; i++)
        if (db[i] < 0.0)
            da[i] = db[i] + dc[i];
    report("dconditional", sum_d(da, n));
    for (int i = 0; i < n; i++)
        fa[i] = __builtin_fminf(fb[i], fc[i]) + __builtin_fmaxf(fb[i], 0.0f);
    report("fminmax", sum_f(fa, n));
}

__attribute__((noinline)) static void reductions(int n) {
    // Without reassociation the sums are in element order.
    float fsum = 0.5f;
    for (int i = 0; i < n; i++)
        fsum += fb[i] * 0.25f;
    // The sum is printed as its own bits, without mix(). With n = 0 it is still 0.5 and prints as
    // 000000003f000000.
    uint32_t fbits;
    memcpy(&fbits, &fsum, sizeof(fbits));
    report("fsum", fbits);
    double dsum = 0.0;
    for (int i = 0; i < n; i++)
        dsum += db[i];
    uint64_t dbits;
    memcpy(&dbits, &dsum, sizeof(dbits));
    report("dsum", dbits);
    // The start lies far below the values in dc, so the first element replaces it. With n = 0 it
    // is reported itself.
    double dmax = -1e300;
    for (int i = 0; i < n; i++)
        dmax = __builtin_fmax(dmax, dc[i]);
    memcpy(&dbits, &dmax, sizeof(dbits));
    report("dmax", dbits);
}

__attribute__((noinline)) static void conversions(int n) {
    for (int i = 0; i < n; i++)
        fa[i] = (float)ia[i] * 0.125f;
    report("scvtf", sum_f(fa, n));
    for (int i = 0; i < n; i++)
        da[i] = (double)la[i] + (double)fb[i];
    report("widen", sum_d(da, n));
    // This overwrites ia, which the first loop here reads, so it has to come later. The product
    // stays within 4687.5 of zero and fits an int32_t; the cast truncates, -1.5 to -1.
    for (int i = 0; i < n; i++)
        ia[i] = (int32_t)(fb[i] * 3.0f);
    uint64_t sum = 0;
    for (int i = 0; i < n; i++)
        sum = mix(sum, (uint32_t)ia[i]);
    report("fcvtzs", sum);
    for (int i = 0; i < n; i++)
        fa[i] = (float)(db[i] * 0.5);
    report("narrow", sum_f(fa, n));
    // Without the absolute value, negative inputs would give NaNs, whose bits can differ between
    // host and guest.
    for (int i = 0; i < n; i++)
        da[i] = __builtin_sqrt(__builtin_fabs(db[i]));
    report("dsqrt", sum_d(da, n));
    for (int i = 0; i < n; i++)
        fa[i] = __builtin_truncf(fb[i]) + __builtin_floorf(fc[i]);
    report("frint", sum_f(fa, n));
}

int main(void) {
#ifdef __ARM_FEATURE_SVE
    void sve_enable(void);
    sve_enable();
#endif
    // Every length from 0 to past the vector, then the whole arrays.
    for (int n = 0; n < 70; n += 9) {
        // New inputs for each length, since conversions() has overwritten the first n elements of
        // ia.
        fill();
        arithmetic(n);
        selects(n);
        reductions(n);
        conversions(n);
    }
    fill();
    arithmetic(N);
    selects(N);
    reductions(N);
    conversions(N);
    return 0;
}
