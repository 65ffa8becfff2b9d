// 32-bit integer arithmetic, flags, multiplies, bit fields, memory of every width and control flow, as checksums over
// many pseudo-random operands. The random numbers are drawn one to a statement, as the order of arguments is the
// compiler's choice.

#include "guest.h"

// Runs five groups of operations, each of which returns a checksum that main prints under the
// group's name. They all draw from this one generator state, so the order of the groups and the
// number of draws in each decide the operands of those that follow. Within a group the checksum
// depends on the order of the mixes, and some operands are taken from the checksum itself, so one
// wrong result changes what comes after it.
static uint32_t state = 0x9e3779b9;

// With these three shifts the state runs through all nonzero 32-bit values before it repeats, so 0
// is never returned.
static uint32_t next(void) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

static uint32_t mix(uint32_t sum, uint32_t value) { return (sum ^ value) * 0x01000193 + (sum >> 13); }

static void report(const char* what, uint32_t sum) { print("%s %08x\n", what, (unsigned)sum); }

// The widths add up to 32 bits, so the fields share one word. The signed field reads back as -1024
// to 1023.
struct Fields {
    unsigned low : 5;
    signed middle : 11;
    unsigned high : 16;
};

struct Record {
    uint8_t byte;
    int8_t signed_byte;
    uint16_t half;
    int16_t signed_half;
    uint32_t word;
    uint64_t pair;
};

// Two real calls per level, with n kept across the first. The cost grows exponentially: n = 20
// takes 21891 calls.
static __attribute__((noinline)) uint32_t fibonacci(uint32_t n) {
    return n < 2 ? n : fibonacci(n - 1) + fibonacci(n - 2);
}

// The cases are dense, which lets a compiler use a jump table; default is reached only for
// remainder 8. Cases 3 and 4 differ in logical against arithmetic shift.
static __attribute__((noinline)) uint32_t choose(uint32_t key, uint32_t value) {
    switch (key % 9) {
    case 0: return value + 1;
    case 1: return value * 3;
    case 2: return value ^ 0x5a5a5a5a;
    case 3: return value >> 3;
    case 4: return (uint32_t)((int32_t)value >> 5);
    case 5: return value << 7;
    case 6: return ~value;
    case 7: return value - 0x1234;
    default: return value | 0x80000001;
    }
}

static uint32_t arithmetic(void) {
    uint32_t sum = 0;
    for (int i = 0; i < 2000; i++) {
        const uint32_t a = next();
        const uint32_t b = next();
        // Kept to 0 to 31, as shifting a 32-bit value by 32 or more is undefined.
        const uint32_t shift = next() & 31;
        const int32_t sa = (int32_t)a, sb = (int32_t)b;
        sum = mix(sum, a + b);
        sum = mix(sum, a - b);
        sum = mix(sum, b - a);
        sum = mix(sum, a * b);
        // Here and in the next statement the checksum is also an operand, which gives the form of
        // a multiply-accumulate and a multiply-subtract.
        sum = mix(sum, a * b + sum);
        sum = mix(sum, sum - a * b);
        sum = mix(sum, a & ~b);
        sum = mix(sum, a | b);
        sum = mix(sum, a << shift);
        sum = mix(sum, a >> shift);
        sum = mix(sum, (uint32_t)(sa >> shift));
        // A rotation to the right. Masking the negated count keeps a shift of 0 defined: both
        // sides are then a itself.
        sum = mix(sum, (a >> shift) | (a << (-shift & 31)));
        sum = mix(sum, a < b);
        sum = mix(sum, sa < sb);
        sum = mix(sum, sa <= sb ? a : b);
        sum = mix(sum, a > b ? a - b : b - a);
        const uint64_t wide = (uint64_t)a * b;
        sum = mix(sum, (uint32_t)(wide >> 32));
        sum = mix(sum, (uint32_t)(((int64_t)sa * sb) >> 32));
        const uint64_t x = (uint64_t)a << 32 | b, y = (uint64_t)b << 32 | sum;
        // Only the high word is mixed, so the carry, and below it the borrow, out of the low word
        // must be right.
        sum = mix(sum, (uint32_t)((x + y) >> 32));
        sum = mix(sum, (uint32_t)((x - y) >> 32));
        // The count runs from 3 to 34, so it covers 64-bit shifts both below and beyond a whole
        // word.
        sum = mix(sum, (uint32_t)((x >> (shift + 3)) ^ (y << shift)));
        sum = mix(sum, (uint32_t)((int64_t)x >> (shift + 7)));
        sum = mix(sum, x < y);
        if (b != 0) {
            sum = mix(sum, a / b);
            sum = mix(sum, a % b);
            sum = mix(sum, (uint32_t)(sa / (sb | 1)));
        }
        if (y != 0) {
            sum = mix(sum, (uint32_t)(x / y));
            // The shift binds before the OR, so the divisor is odd and never zero, and has at most
            // 44 bits.
            sum = mix(sum, (uint32_t)(x % (y >> 20 | 1)));
        }
    }
    return sum;
}

static uint32_t bits(void) {
    uint32_t sum = 0;
    for (int i = 0; i < 2000; i++) {
        const uint32_t a = next();
        const uint32_t b = next();
        // The builtin is undefined for 0; setting bit 0 makes a zero input count 31. The next line
        // sets bit 31 for the same reason.
        sum = mix(sum, (uint32_t)__builtin_clz(a | 1));
        sum = mix(sum, (uint32_t)__builtin_ctz(a | 0x80000000));
        sum = mix(sum, (uint32_t)__builtin_popcount(a));
        sum = mix(sum, __builtin_bswap32(a));
        sum = mix(sum, __builtin_bswap16((uint16_t)a));
        sum = mix(sum, (uint32_t)(int16_t)__builtin_bswap16((uint16_t)b));
        sum = mix(sum, (uint32_t)(int8_t)a);
        sum = mix(sum, (uint32_t)(int16_t)b);
        sum = mix(sum, (uint8_t)(a >> 8) + b);
        sum = mix(sum, (uint16_t)(a >> 16) + b);
        struct Fields fields = {.low = a, .middle = (int)b, .high = a >> 7};
        sum = mix(sum, fields.low);
        sum = mix(sum, (uint32_t)fields.middle);
        sum = mix(sum, fields.high);
        // Rewrites the middle field alone; the following mix includes the high field, which must
        // have kept its value.
        fields.middle = (int)(a >> 9);
        sum = mix(sum, (uint32_t)fields.middle + fields.high);
        sum = mix(sum, (a >> 3) & 0x7ff);
        // Extracts bits 16 to 27 of b with sign: the left shift moves bit 27 to the top and the
        // right shift extends it.
        sum = mix(sum, (uint32_t)((int32_t)(b << 4) >> 20));
    }
    return sum;
}

static uint32_t memory(void) {
    static struct Record records[64];
    static uint32_t words[257];
    uint32_t sum = 0;
    for (int i = 0; i < 64; i++) {
        const uint32_t a = next();
        const uint32_t b = next();
        records[i] = (struct Record){(uint8_t)a, (int8_t)(a >> 8),     (uint16_t)b, (int16_t)(b >> 16),
                                     a ^ b,      (uint64_t)a << 32 | b};
    }
    for (int i = 0; i < 4000; i++) {
        struct Record* r = &records[next() % 64];
        // Copied before the record is updated, so the mixes see the old values. The updates show
        // when the same index is drawn again.
        const struct Record copy = *r;
        sum = mix(sum, copy.byte + (uint32_t)copy.signed_byte);
        sum = mix(sum, copy.half + (uint32_t)copy.signed_half);
        sum = mix(sum, copy.word);
        sum = mix(sum, (uint32_t)(copy.pair >> 32) + (uint32_t)copy.pair);
        r->pair += copy.word;
        r->signed_half = (int16_t)(r->signed_half - 3);
        r->signed_byte = (int8_t)(r->signed_byte + copy.byte);
        words[i % 257] = sum;
        // Reads an entry that may not have been written yet, which is zero as the array is static:
        // i = 1 reads entry 7, while i = 37 reads entry 2, stored earlier.
        sum = mix(sum, words[(i * 7) % 257]);
    }
    char text[64];
    for (int i = 0; i < 1000; i++) {
        const uint32_t a = next();
        memset(text, (int)(a & 0x7f), sizeof(text));
        memcpy(text + (a >> 8) % 16, &a, sizeof(a));
        // Source and destination overlap by all but one byte, so the copy must behave as if it ran
        // backwards. At most 31 bytes move, which stays inside the buffer.
        memmove(text + 1, text, (a >> 16) % 32);
        // Only the sign of memcmp's result is defined; its size differs between C libraries and alignments.
        const int order = memcmp(text, text + 8, 8);
        // The cast to uint8_t gives the same value whether plain char is signed or not.
        sum = mix(sum, (uint32_t)((order > 0) - (order < 0)) + (uint8_t)text[(a >> 4) % 64]);
    }
    return sum;
}

static uint32_t control(void) {
    uint32_t sum = 0;
    for (int i = 0; i < 3000; i++) {
        const uint32_t key = next();
        const uint32_t value = next();
        sum = mix(sum, choose(key, value));
        if ((key & 3) == 0 && value > key) {
            // Changes the checksum without mix, so the branch taken is itself visible in the
            // result. A key divisible by 4 that fails the comparison can still take the second
            // branch.
            sum += 7;
        } else if ((int32_t)key < 0) {
            sum ^= value;
        }
    }
    sum = mix(sum, fibonacci(20));
    return sum;
}

// Exclusive loads and stores in A32 code for ARMv7, the level of the test CPU; elsewhere the same
// operations, which a single thread cannot tell apart.
#if !defined(__arm__) || (__ARM_ARCH == 7 && !defined(__thumb__))
#define FETCH_ADD(p, v) __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST)
#define EXCHANGE(p, v) __atomic_exchange_n(p, v, __ATOMIC_ACQ_REL)
#define FETCH_XOR(p, v) __atomic_fetch_xor(p, v, __ATOMIC_RELAXED)
// The strong form, which does not fail spuriously; a weak one could return false here and change
// the checksum.
#define COMPARE_EXCHANGE(p, e, v) __atomic_compare_exchange_n(p, e, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
#define LOAD(p) __atomic_load_n(p, __ATOMIC_ACQUIRE)
#define STORE(p, v) __atomic_store_n(p, v, __ATOMIC_RELEASE)
#else
// The block yields its last expression, the value before the update, as the builtin does. The
// pointer is expanded more than once, so it must have no side effects.
#define FETCH_ADD(p, v)               \
    ({                                \
        __typeof__(*(p)) old_ = *(p); \
        *(p) += (v);                  \
        old_;                         \
    })
#define EXCHANGE(p, v)                \
    ({                                \
        __typeof__(*(p)) old_ = *(p); \
        *(p) = (v);                   \
        old_;                         \
    })
#define FETCH_XOR(p, v)               \
    ({                                \
        __typeof__(*(p)) old_ = *(p); \
        *(p) ^= (v);                  \
        old_;                         \
    })
// On a mismatch the current value is written back to the expected one, as the builtin does.
#define COMPARE_EXCHANGE(p, e, v) (*(p) == *(e) ? (*(p) = (v), true) : (*(e) = *(p), false))
#define LOAD(p) (*(p))
#define STORE(p, v) (*(p) = (v))
#endif

static uint32_t atomics(void) {
    static uint32_t word;
    static uint16_t half;
    static uint8_t byte;
    static uint64_t pair;
    uint32_t sum = 0;
    for (int i = 0; i < 1000; i++) {
        const uint32_t a = next();
        sum = mix(sum, FETCH_ADD(&word, a));
        sum = mix(sum, EXCHANGE(&half, (uint16_t)a));
        sum = mix(sum, FETCH_XOR(&byte, (uint8_t)(a >> 8)));
        // Nothing changes the pair between this read and the exchange, so the exchange succeeds
        // and adds a on each pass.
        uint64_t expected = pair;
        sum = mix(sum, COMPARE_EXCHANGE(&pair, &expected, expected + a));
        sum = mix(sum, (uint32_t)(LOAD(&pair) >> 3));
        STORE(&word, word ^ a);
    }
    // Mixes in what is left in memory, so the last stores count as well as the values returned.
    return mix(sum, word + half + byte);
}

int main(void) {
    report("arithmetic", arithmetic());
    report("bits", bits());
    report("memory", memory());
    report("control", control());
    report("atomics", atomics());
    return 0;
}
