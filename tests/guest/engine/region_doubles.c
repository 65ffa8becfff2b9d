// Runs of double-precision arithmetic in a loop that is translated again as a region: now and then a result is zero,
// subnormal or not a number, or an operand is, and the run is done again one operation at a time and leaves the
// region; the loop's sums and the results' bits are the same on the host.

#include "guest.h"

enum { VALUES = 512, PASSES = 200 };

static double values[VALUES];

static uint64_t to_bits(double x) {
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    return bits;
}

/// NaNs are told apart by nothing but being NaNs: the host chooses among their payloads otherwise.
static uint64_t value_bits(double x) { return x != x ? 0x7ff8000000000000u : to_bits(x); }

static double from_bits(uint64_t bits) {
    double x;
    memcpy(&x, &bits, sizeof x);
    return x;
}

/// One pass of the loop over the values, which adds to `sums` and returns the hash that it goes on from `hash` to: a
/// function of its own, where the loop's region forms.
__attribute__((noinline)) static uint64_t double_pass(uint64_t hash, double sums[2]) {
    for (int i = 0; i + 1 < VALUES; i++) {
        const double x = values[i], y = values[i + 1];
        const double product = x * y;
        const double total = product + x;
        const double quotient = total / (y - 0.25);
        const double root = __builtin_sqrt(__builtin_fabs(quotient));
        const double term = root * x - y;
        if (__builtin_fabs(term) < 1e9) {
            sums[to_bits(root) & 1] += term;
        }
        hash = (hash ^ value_bits(root) ^ value_bits(quotient) << 1) * 0x100000001b3u;
    }
    return hash;
}

int main(void) {
    uint64_t state = 0x2545f4914f6cdd1du;
    for (int i = 0; i < VALUES; i++) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Mostly ordinary numbers near one, and some zeros, subnormals, huge numbers and NaNs.
        const unsigned kind = state % 16;
        const uint64_t mantissa = state >> 12;
        values[i] = kind == 0   ? 0.0
                    : kind == 1 ? from_bits(mantissa >> 3)
                    : kind == 2 ? from_bits(0x7fe0000000000000u | mantissa)
                    : kind == 3 ? from_bits(0x7ff8000000000000u | mantissa)
                                : from_bits(0x3fe0000000000000u | mantissa) * (kind & 1 ? -1.0 : 1.0);
    }
    uint64_t hash = 0xcbf29ce484222325u;
    double sums[2] = {0, 0};
    for (int pass = 0; pass < PASSES; pass++) {
        hash = double_pass(hash, sums);
    }
    print("region doubles: %llx %llx %llx\n", (unsigned long long)hash, (unsigned long long)value_bits(sums[0]),
          (unsigned long long)value_bits(sums[1]));
    return 0;
}
