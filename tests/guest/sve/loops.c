// Loops that the compiler vectorises, over arrays of every integer width, as checksums. The same source built for
// the host gives the expected output; built with SVE it runs at whatever vector length the CPU has.

#include "guest.h"

// Fills arrays from a fixed pseudo-random sequence, runs simple loops over their first n elements
// and prints a checksum or a plain result after each. main calls the five groups in the same order
// for every n, and that order matters: arrays such as d16, u8, u32 and v32 carry results into
// later loops and rounds, so moving, adding or dropping a loop can change later lines of output.
#define N 1003  // not a multiple of any vector length, so that every loop has a partial last iteration

static uint64_t state = 0x2545f4914f6cdd1d;

// The state must never be zero, because shifts and XORs would then keep it at zero.
static uint64_t next(void) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// The result depends on the order of the values, so swapped elements show up. The shift brings
// high bits back down, which the multiplication only carries upwards.
static uint64_t mix(uint64_t sum, uint64_t value) { return (sum ^ value) * 0x100000001b3 + (sum >> 29); }

static void report(const char* what, uint64_t sum) { print("%s %016llx\n", what, (unsigned long long)sum); }

static int8_t b8[N], c8[N], d8[N];
static int16_t b16[N], c16[N], d16[N];
static int32_t b32[N], c32[N], d32[N];
static int64_t b64[N], c64[N], d64[N];
static uint8_t u8[N], v8[N];
static uint32_t u32[N], v32[N];
static int32_t index32[N];
static char text[N + 1];

static void fill(void) {
    for (int i = 0; i < N; i++) {
        b8[i] = (int8_t)next();
        c8[i] = (int8_t)next();
        b16[i] = (int16_t)next();
        c16[i] = (int16_t)next();
        b32[i] = (int32_t)next();
        // The range is -500 to 499, which arithmetic() relies on when it divides.
        c32[i] = (int32_t)(next() % 1000) - 500;
        b64[i] = (int64_t)next();
        c64[i] = (int64_t)next();
        u8[i] = (uint8_t)next();
        v8[i] = (uint8_t)next();
        u32[i] = (uint32_t)next();
        v32[i] = (uint32_t)next() | 1;
        index32[i] = (int32_t)(next() % N);
        text[i] = (char)('a' + next() % 26);
    }
    text[N] = 0;
}

// Signed elements are sign-extended, so -1 in an int8_t array enters as 64 one bits. A count of
// zero or less gives 0.
#define SUM(array, count)                            \
    ({                                               \
        uint64_t sum_ = 0;                           \
        for (int i_ = 0; i_ < (count); i_++) {       \
            sum_ = mix(sum_, (uint64_t)(array)[i_]); \
        }                                            \
        sum_;                                        \
    })

__attribute__((noinline)) static void arithmetic(int n) {
    // The sum is formed in int and then cut to 8 bits: 100 + 50 * 3 = 250 is stored as -6.
    for (int i = 0; i < n; i++)
        d8[i] = (int8_t)(b8[i] + c8[i] * 3);
    report("add8", SUM(d8, n));
    for (int i = 0; i < n; i++)
        d16[i] = (int16_t)(b16[i] * c16[i] - b16[i]);
    report("mul16", SUM(d16, n));
    for (int i = 0; i < n; i++)
        d32[i] = b32[i] > c32[i] ? b32[i] - c32[i] : c32[i] - b32[i];
    report("abd32", SUM(d32, n));
    for (int i = 0; i < n; i++)
        d64[i] = b64[i] ^ (c64[i] >> 7) ^ (b64[i] << 3);
    report("shift64", SUM(d64, n));
    // The divisor lies between 100 and 1099, so it is never 0 or -1.
    for (int i = 0; i < n; i++)
        d32[i] = b32[i] / (c32[i] + 600) + (c32[i] == 0);
    report("div32", SUM(d32, n));
    for (int i = 0; i < n; i++)
        d64[i] = b64[i] < 0 ? -b64[i] : b64[i];
    report("abs64", SUM(d64, n));
    // v32 is both divisor and result, so each round divides by earlier quotients. These may be
    // even or zero, hence the | 1 here as well as in fill().
    for (int i = 0; i < n; i++)
        v32[i] = u32[i] / (v32[i] | 1) + (u32[i] >> (i & 31));
    report("udiv32", SUM(v32, n));
}

__attribute__((noinline)) static void selects(int n) {
    for (int i = 0; i < n; i++)
        d32[i] = b32[i] > 0 ? c32[i] : b32[i] & 0xff;
    report("select32", SUM(d32, n));
    for (int i = 0; i < n; i++)
        d8[i] = b8[i] < c8[i] ? b8[i] : c8[i];
    report("min8", SUM(d8, n));
    for (int i = 0; i < n; i++)
        u8[i] = u8[i] > v8[i] ? u8[i] : v8[i];
    report("umax8", SUM(u8, n));
    // Elements that fail the test keep what the mul16 loop of arithmetic() stored for the same n.
    for (int i = 0; i < n; i++) {
        if (c32[i] > 100)
            d16[i] = (int16_t)(d16[i] + 7);
    }
    report("masked16", SUM(d16, n));
}

__attribute__((noinline)) static void reductions(int n) {
    int64_t sum = 0;
    for (int i = 0; i < n; i++)
        sum += b32[i];
    report("sum32", (uint64_t)sum);
    // With n = 0 this start value itself is reported, sign-extended to ffffffff80000000.
    int32_t largest = INT32_MIN;
    for (int i = 0; i < n; i++)
        largest = b32[i] > largest ? b32[i] : largest;
    report("max32", (uint64_t)largest);
    uint8_t smallest = 255;
    for (int i = 0; i < n; i++)
        smallest = u8[i] < smallest ? u8[i] : smallest;
    report("umin8", smallest);
    uint64_t bits = 0;
    for (int i = 0; i < n; i++)
        bits |= (uint64_t)b64[i] & 0x0101010101010101u;
    report("or64", bits);
    int count = 0;
    for (int i = 0; i < n; i++)
        count += b16[i] > c16[i];
    report("count16", (uint64_t)count);
}

__attribute__((noinline)) static void widths(int n) {
    for (int i = 0; i < n; i++)
        d32[i] = b16[i] * (int32_t)c8[i];
    report("widen", SUM(d32, n));
    for (int i = 0; i < n; i++)
        d8[i] = (int8_t)(b32[i] >> 3);
    report("narrow", SUM(d8, n));
    for (int i = 0; i < n; i++)
        d64[i] = (int64_t)b32[i] * c32[i];
    report("widen64", SUM(d64, n));
    // The addition is done in int, so 255 + 255 gives 510 without wrapping. The next arithmetic()
    // call reads these sums as its dividends.
    for (int i = 0; i < n; i++)
        u32[i] = u8[i] + v8[i];
    report("uwiden", SUM(u32, n));
}

__attribute__((noinline)) static void memory(int n) {
    // Only whole pairs are written and summed: n = 7 gives three pairs, and element 6 is left out.
    for (int i = 0; i < n / 2; i++) {
        d32[2 * i] = b32[2 * i + 1];
        d32[2 * i + 1] = b32[2 * i] + 1;
    }
    report("pairs", SUM(d32, n / 2 * 2));
    for (int i = 0; i < n / 3; i++) {
        d16[3 * i] = (int16_t)(b16[3 * i] + b16[3 * i + 1] + b16[3 * i + 2]);
        d16[3 * i + 1] = b16[3 * i + 1];
        d16[3 * i + 2] = (int16_t)(b16[3 * i + 2] - 1);
    }
    report("triples", SUM(d16, n / 3 * 3));
    for (int i = 0; i < n; i++)
        d32[i] = b32[index32[i]];
    report("gather", SUM(d32, n));
    // Indices may repeat, and the highest i must win. They span all N elements whatever n is, so
    // writes can land beyond the part that is summed.
    for (int i = 0; i < n; i++)
        d64[index32[i]] = c64[i];
    report("scatter", SUM(d64, n));
    for (int i = 0; i < n; i++)
        d8[i] = b8[n - 1 - i];
    report("reverse", SUM(d8, n));
    for (int i = 0; i + 1 < n; i++)
        u8[i] = (uint8_t)(v8[i + 1] + 1);
    report("shifted", SUM(u8, n - 1));
    // This ignores n: the length is unknown until a 'q' or the final zero turns up, so every round
    // reports the same value.
    int length = 0;
    while (text[length] != 'q' && text[length] != 0)
        length++;
    report("search", (uint64_t)length);
}

int main(void) {
#ifdef __ARM_FEATURE_SVE
    void sve_enable(void);
    // This has to come before the first SVE instruction, and fill() may already contain some.
    sve_enable();
#endif
    fill();
    // Every length from 0 to past the vector, then the whole arrays.
    for (int n = 0; n < 70; n += 7) {
        arithmetic(n);
        selects(n);
        reductions(n);
        widths(n);
        memory(n);
    }
    arithmetic(N);
    selects(N);
    reductions(N);
    widths(N);
    memory(N);
    return 0;
}
