// Integer arithmetic, bit manipulation, memory and control flow, as checksums of many pseudo-random operands.
// The random numbers are drawn one to a statement, as the order of arguments is the compiler's choice.

#include "guest.h"

// Folds the results of integer, bit, control-flow and memory operations into checksums and prints
// four of them, one for each part of main. A single xorshift generator with a fixed seed feeds
// every part, so the output is the same on each run, and adding, removing or reordering one draw
// changes the checksums after it. Each part sets the sum to zero, passes its results through mix,
// whose outcome depends on their order, and ends in report. The program itself judges nothing:
// main returns 0 whatever the sums are.
static uint64_t state = 0x9e3779b97f4a7c15;

// Each xorshift step is reversible, so a state that starts non-zero never becomes zero, where the
// generator would stay for good.
static uint64_t next(void) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

/// Mixes a value into a checksum.
static uint64_t mix(uint64_t sum, uint64_t value) { return (sum ^ value) * 0x100000001b3 + (sum >> 29); }

static void report(const char* what, uint64_t sum) { print("%s %016llx\n", what, (unsigned long long)sum); }

typedef uint64_t (*Operation)(uint64_t, uint64_t);

static uint64_t op_add(uint64_t a, uint64_t b) { return a + b; }
static uint64_t op_sub(uint64_t a, uint64_t b) { return a - (b >> 3); }
static uint64_t op_mul(uint64_t a, uint64_t b) { return a * b; }
static uint64_t op_xor(uint64_t a, uint64_t b) { return a ^ ~b; }
// Masking both counts keeps them in 0 to 63: for b = 0 both shifts are by 0 and the result is a,
// where a plain 64 - b would shift by 64, which is undefined.
static uint64_t op_rotate(uint64_t a, uint64_t b) { return (a << (b & 63)) | (a >> (-b & 63)); }

struct Fields {
    unsigned low : 5;
    signed middle : 11;
    unsigned high : 16;
    int64_t wide : 33;
};

// Subtracting the values could overflow and would not fit an int, so the two comparisons give -1,
// 0 or 1.
static int compare_int(const void* a, const void* b) {
    const int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
    return (x > y) - (x < y);
}

// Insertion sort: each value moves down until its left neighbour is not greater, so equal values
// are never swapped. A count of 0 or 1 does nothing.
static void sort(int64_t* values, size_t count) {
    for (size_t i = 1; i < count; i++) {
        for (size_t j = i; j > 0 && compare_int(&values[j - 1], &values[j]) > 0; j--) {
            const int64_t t = values[j];
            values[j] = values[j - 1];
            values[j - 1] = t;
        }
    }
}

static unsigned fib(unsigned n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

// Cases 8 and 9 contrast zero and sign extension: 130 % 11 is 9, and (int8_t)130 is -126, returned
// as 0xffffffffffffff82. Remainder 10 takes the default.
static uint64_t classify(uint64_t x) {
    switch (x % 11) {
    case 0: return x >> 1;
    case 1: return x * 3;
    case 2: return ~x;
    case 3: return x + 0x1234;
    case 4: return x ^ 0xdeadbeef;
    case 5: return x << 7;
    case 6: return x / 7;
    case 7: return x % 1000003;
    case 8: return (uint32_t)x;
    case 9: return (int8_t)x;
    default: return 42;
    }
}

int main(void) {
    uint64_t sum = 0;
    for (int i = 0; i < 4000; i++) {
        // The shift by i % 64 gives b every magnitude from 64 bits down to one, so quotients vary
        // in size and b is sometimes zero.
        const uint64_t a = next(), b = next() >> (i % 64);
        // Setting the lowest bit keeps the signed divisor from being zero.
        const int64_t sa = (int64_t)a, sb = (int64_t)b | 1;
        sum = mix(sum, a + b);
        sum = mix(sum, a - b);
        sum = mix(sum, a * b);
        // The upper half of the 128-bit product, unsigned here and signed in the next statement.
        sum = mix(sum, (uint64_t)(((unsigned __int128)a * b) >> 64));
        sum = mix(sum, (uint64_t)(((__int128)sa * sb) >> 64));
        sum = mix(sum, b ? a / b : 0);
        sum = mix(sum, b ? a % b : 0);
        sum = mix(sum, (uint64_t)(sa / sb));
        sum = mix(sum, (uint64_t)(sa % sb));
        sum = mix(sum, (uint32_t)a / ((uint32_t)b | 1));
        sum = mix(sum, (uint64_t)((int32_t)a / ((int32_t)b | 1)));
        sum = mix(sum, (uint64_t)(int64_t)(int32_t)a * (int32_t)b);
        sum = mix(sum, a > b ? a : b);
        sum = mix(sum, sa < sb ? (uint64_t)sa : (uint64_t)sb);
        sum = mix(sum, (uint64_t)(sa < 0 ? -sa : sa));
        sum = mix(sum, a == b ? 1 : a < b ? 2 : 3);
        // One when the 32-bit addition carries: 0xffffffff + 1 wraps to 0, which is less than
        // 0xffffffff.
        sum = mix(sum, (uint32_t)a + (uint32_t)b < (uint32_t)a);
    }
    report("arithmetic", sum);

    sum = 0;
    for (int i = 0; i < 4000; i++) {
        const uint64_t a = next(), n = next() & 63;
        const uint32_t w = (uint32_t)a;
        sum = mix(sum, a << n);
        sum = mix(sum, a >> n);
        sum = mix(sum, (uint64_t)((int64_t)a >> n));
        sum = mix(sum, w << (n & 31));
        sum = mix(sum, (uint64_t)((int32_t)w >> (n & 31)));
        sum = mix(sum, op_rotate(a, n));
        // The builtins are undefined for zero, hence the explicit 64.
        sum = mix(sum, a ? (uint64_t)__builtin_clzll(a) : 64);
        sum = mix(sum, a ? (uint64_t)__builtin_ctzll(a) : 64);
        sum = mix(sum, (uint64_t)__builtin_popcountll(a));
        sum = mix(sum, (uint64_t)__builtin_clrsbll((int64_t)a));
        sum = mix(sum, __builtin_bswap64(a));
        sum = mix(sum, __builtin_bswap32(w));
        sum = mix(sum, __builtin_bswap16((uint16_t)a));
        sum = mix(sum, (a >> 13) & 0x7ffff);
        // Extracts bits 24 to 43 as a signed number: the left shift brings bit 43 to the top and
        // the arithmetic right shift copies it downward.
        sum = mix(sum, (uint64_t)(((int64_t)(a << 20)) >> 44));
        sum = mix(sum, (a & ~(0xffffull << 24)) | ((n * 0x1111) << 24));
        sum = mix(sum, (a & 0xff00ff00ff00ff00) | (~a & 0x5555));
        // Each initialiser is cut to its field's width, so low keeps only the five lowest bits of
        // a.
        struct Fields fields = {(unsigned)a, (int)(a >> 5), (unsigned)(a >> 16), (int64_t)(a >> 20)};
        fields.middle += (int)n;
        fields.wide -= (int64_t)n * 12345;
        sum = mix(sum, (uint64_t)fields.low + (uint64_t)(int64_t)fields.middle + fields.high + (uint64_t)fields.wide);
    }
    report("bits", sum);

    static const Operation operations[] = {op_add, op_sub, op_mul, op_xor, op_rotate};
    sum = 0;
    for (int i = 0; i < 3000; i++) {
        const uint64_t a = next(), b = next();
        sum = mix(sum, operations[i % 5](a, b));
        sum = mix(sum, classify(next()));
    }
    sum = mix(sum, fib(20));
    report("control", sum);

    static uint8_t bytes[4096];
    static int64_t values[200];
    for (size_t i = 0; i < sizeof(bytes); i++) {
        bytes[i] = (uint8_t)next();
    }
    sum = 0;
    for (int i = 0; i < 500; i++) {
        // The furthest byte touched is below 1999 + 300, well inside the array. The ranges may
        // overlap, which memmove allows.
        const size_t from = next() % 2000, to = next() % 2000, length = next() % 300;
        memmove(bytes + to, bytes + from, length);
        const size_t at = next() % 3000;
        // Drawn in its own statement, because the length below is another draw within the call's
        // arguments.
        const int fill = (int)next();
        memset(bytes + at, fill, next() % 100);
        const int order = memcmp(bytes + from, bytes + to, length + 1);
        // Only the sign of memcmp's result is specified, so its magnitude must not reach the
        // checksum.
        sum = mix(sum, (uint64_t)((order > 0) - (order < 0)));
        uint64_t unaligned;
        memcpy(&unaligned, bytes + (next() % 4000), sizeof(unaligned));
        sum = mix(sum, unaligned);
        uint16_t half;
        // The offset is always odd, from 1 to 1999, so the halfword is never aligned relative to
        // the array's start.
        memcpy(&half, bytes + 1 + 2 * (next() % 1000), sizeof(half));
        sum = mix(sum, half);
    }
    for (size_t i = 0; i < sizeof(bytes); i++) {
        sum = mix(sum, bytes[i]);
    }
    for (size_t i = 0; i < COUNT_OF(values); i++) {
        // The arithmetic shift keeps the sign and varies the magnitude, giving the sort both large
        // and small values.
        values[i] = (int64_t)next() >> (i % 50);
    }
    sort(values, COUNT_OF(values));
    for (size_t i = 0; i < COUNT_OF(values); i++) {
        sum = mix(sum, (uint64_t)values[i]);
    }
    report("memory", sum);
    return 0;
}
