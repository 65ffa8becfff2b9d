// Loops that the compiler vectorises at -O3: lane arithmetic of every size, saturation, widening and narrowing,
// reductions, dot products, structure loads and stores, shuffles and floating point. Each prints a checksum.

#include "guest.h"

// Fills static arrays with repeatable pseudo-random bytes, runs loops over them and prints a hash
// of each output array, or the values themselves for the reductions and the float sum. The c
// arrays are scratch outputs that later loops overwrite, so each must be reported before its next
// use. Some inputs change on the way too: the structure loop replaces a8 and b8, the pair loop t16
// and the conversion loop fb, so moving a loop can change the output.
#define N 1024

static uint64_t state = 0x853c49e6748fea9b;

// The state must never be zero, as the shifts and XORs would then return zero forever. fill takes
// one step per byte, so resizing or reordering the fills changes all the data after them.
static uint64_t next(void) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

static uint64_t checksum(const void* data, size_t size) {
    const uint8_t* bytes = data;
    uint64_t sum = 0;
    for (size_t i = 0; i < size; i++) {
        // Multiplying after each XOR makes the hash depend on byte order, so swapped lanes show
        // up.
        sum = (sum ^ bytes[i]) * 0x100000001b3;
    }
    return sum;
}

static void report(const char* what, const void* data, size_t size) {
    print("%s %016llx\n", what, (unsigned long long)checksum(data, size));
}

static void fill(void* data, size_t size) {
    uint8_t* bytes = data;
    for (size_t i = 0; i < size; i++) {
        bytes[i] = (uint8_t)next();
    }
}

static uint8_t a8[N], b8[N], c8[N], rgb[3 * N];
static int8_t s8[N], t8[N];
static uint16_t a16[N], b16[N], c16[N];
static int16_t s16[N], t16[N];
static uint32_t a32[N], b32[N], c32[N];
static int32_t s32[N], t32[N];
static uint64_t a64[N], c64[N];
static float fa[N], fb[N], fc[N];
static double da[N], db[N], dc[N];

int main(void) {
    fill(a8, sizeof(a8)), fill(b8, sizeof(b8)), fill(s8, sizeof(s8)), fill(t8, sizeof(t8)), fill(rgb, sizeof(rgb));
    fill(a16, sizeof(a16)), fill(b16, sizeof(b16)), fill(s16, sizeof(s16)), fill(t16, sizeof(t16));
    fill(a32, sizeof(a32)), fill(b32, sizeof(b32)), fill(s32, sizeof(s32)), fill(t32, sizeof(t32));
    fill(a64, sizeof(a64));
    for (int i = 0; i < N; i++) {
        fa[i] = (float)s32[i] / 4096.0f;
        fb[i] = (float)t16[i] / 64.0f;
        da[i] = (double)s32[i] / 3.0;
        // Setting the low bit keeps the divisor of da / db from being zero: 0 becomes 1.
        db[i] = (double)(t32[i] | 1) / 7.0;
    }

    for (int i = 0; i < N; i++) {
        c8[i] = a8[i] + b8[i];
        // Reads c16 before anything has written it, relying on static storage starting at zero.
        c16[i] = (uint16_t)(a16[i] * b16[i] + c16[i]);
        c32[i] = a32[i] - (b32[i] >> 3);
    }
    report("add", c8, N), report("mla", c16, sizeof(c16)), report("sub", c32, sizeof(c32));

    for (int i = 0; i < N; i++) {
        const int sum = a8[i] + b8[i];
        // The sum is an int, so 200 + 100 gives 300 and clamps to 255, where the plain add above
        // wraps to 44.
        c8[i] = sum > 255 ? 255 : (uint8_t)sum;
        const int signed_sum = s16[i] + t16[i];
        c16[i] = (uint16_t)(signed_sum > 32767 ? 32767 : signed_sum < -32768 ? -32768 : signed_sum);
    }
    report("saturate", c8, N), report("saturate16", c16, sizeof(c16));

    for (int i = 0; i < N; i++) {
        // Adding 1 rounds halves up: 1 and 2 average to 2.
        c8[i] = (uint8_t)((a8[i] + b8[i] + 1) >> 1);
        c16[i] = (uint16_t)(a16[i] > b16[i] ? a16[i] - b16[i] : b16[i] - a16[i]);
        c32[i] = (uint32_t)(s32[i] < t32[i] ? s32[i] : t32[i]);
    }
    report("average", c8, N), report("difference", c16, sizeof(c16)), report("minimum", c32, sizeof(c32));

    uint32_t sum8 = 0, sad = 0;
    int32_t dot = 0;
    int64_t dot16 = 0;
    uint8_t max8 = 0;
    int32_t min32 = INT32_MAX;
    for (int i = 0; i < N; i++) {
        sum8 += a8[i];
        sad += (uint32_t)(a8[i] > b8[i] ? a8[i] - b8[i] : b8[i] - a8[i]);
        dot += s8[i] * t8[i];
        // Each product fits in 32 bits, but 1024 of them can reach 2^40, hence the 64-bit total.
        dot16 += (int32_t)s16[i] * t16[i];
        max8 = a8[i] > max8 ? a8[i] : max8;
        min32 = s32[i] < min32 ? s32[i] : min32;
    }
    print("reduce %u %u %d %lld %u %d\n", (unsigned)sum8, (unsigned)sad, (int)dot, (long long)dot16, (unsigned)max8,
          (int)min32);

    for (int i = 0; i < N; i++) {
        c32[i] = (uint32_t)((int32_t)s16[i] * t16[i]);
        c16[i] = (uint16_t)(a32[i] >> 11);
        c8[i] = (uint8_t)(a16[i] >> 4);
        // Widening one operand first keeps the full 64-bit product.
        c64[i] = (uint64_t)a32[i] * b32[i];
    }
    report("widen", c32, sizeof(c32)), report("narrow", c16, sizeof(c16)), report("narrow8", c8, N);
    report("widen64", c64, sizeof(c64));

    for (int i = 0; i < N; i++) {
        // The mask keeps the count below the lane width: 35 shifts by 3.
        c32[i] = a32[i] << (b32[i] & 31);
        c16[i] = (uint16_t)(s16[i] >> (i & 15));
        // 17 + 47 = 64, so this rotates right by 17.
        c64[i] = (a64[i] >> 17) | (a64[i] << 47);
        c8[i] = (uint8_t)__builtin_popcount(a8[i]);
    }
    report("shift", c32, sizeof(c32)), report("shift16", c16, sizeof(c16)), report("rotate", c64, sizeof(c64));
    report("count", c8, N);

    for (int i = 0; i < N; i++) {
        c32[i] = s32[i] > t32[i] ? a32[i] : b32[i];
        c8[i] = a8[i] == b8[i] ? 0xff : (a8[i] & 0x0f);
        c16[i] = a16[N - 1 - i];
    }
    report("select", c32, sizeof(c32)), report("compare", c8, N), report("reverse", c16, sizeof(c16));

    // Structures of three and two bytes, taken apart and put back together.
    for (int i = 0; i < N; i++) {
        a8[i] = rgb[3 * i];
        b8[i] = rgb[3 * i + 1];
        c8[i] = rgb[3 * i + 2];
    }
    for (int i = 0; i < N; i++) {
        // Swaps the outer bytes and puts the wrapped sum of the first two in the middle: 1, 2, 3
        // becomes 3, 3, 1.
        rgb[3 * i] = c8[i];
        rgb[3 * i + 1] = (uint8_t)(a8[i] + b8[i]);
        rgb[3 * i + 2] = a8[i];
    }
    report("structures", rgb, sizeof(rgb));
    for (int i = 0; i < N / 2; i++) {
        const int16_t re = s16[2 * i], im = s16[2 * i + 1];
        t16[2 * i] = (int16_t)(re - im);
        t16[2 * i + 1] = (int16_t)(re + im);
    }
    report("pairs", t16, sizeof(t16));

    for (int i = 0; i < N; i++) {
        // Fusing the multiply and add rounds once instead of twice, so the hash can depend on the
        // compiler's contraction setting.
        fc[i] = fa[i] * fb[i] + fa[i];
        dc[i] = da[i] / db[i] - da[i];
        // fa stays within 524288 either way, so three times it fits an int32_t.
        c32[i] = (uint32_t)(int32_t)(fa[i] * 3.0f);
    }
    report("float", fc, sizeof(fc)), report("double", dc, sizeof(dc)), report("truncate", c32, sizeof(c32));
    for (int i = 0; i < N; i++) {
        fc[i] = fa[i] > fb[i] ? fa[i] : fb[i];
        dc[i] = __builtin_sqrt(da[i] * da[i] + 1.0);
        fb[i] = (float)s32[i];
    }
    report("fmax", fc, sizeof(fc)), report("sqrt", dc, sizeof(dc)), report("convert", fb, sizeof(fb));
    float total = 0;
    for (int i = 0; i < N; i++) {
        // Float addition is not associative, so the total depends on adding in index order.
        total += fa[i];
    }
    uint32_t total_bits;
    // Copies the bits so that the print shows the exact value, not a rounded decimal.
    memcpy(&total_bits, &total, sizeof(total_bits));
    print("sum %08x\n", (unsigned)total_bits);
    return 0;
}
