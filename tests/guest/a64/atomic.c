// Atomic operations of every size and order, which the compiler makes exclusive-access loops of for ARMv8.0 and
// single instructions for ARMv8.1. One CPU runs them, so every result is determined.

#include "guest.h"

// EXERCISE runs one sequence of 500 rounds at each width from 8 to 64 bits, folding what the
// operations return into a sum of its own, and main prints the four sums before a short test of a
// flag. All widths draw from the same generator, so the order of the EXERCISE lines decides the
// operands each one sees.
static uint64_t state = 0xda942042e4dd58b5;

static uint64_t next(void) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Multiplication carries differences only towards higher bits; adding sum >> 29 brings the high
// bits back down.
static uint64_t mix(uint64_t sum, uint64_t value) { return (sum ^ value) * 0x100000001b3 + (sum >> 29); }

// Each expansion has its own static cell, which starts at zero and carries its value from round to
// round. The strong exchange is meant to both succeed and fail: the cell holds operand + i, so at
// i = 3 an expected value of operand mismatches, and the failure writes operand + 3 into
// `expected`. With i % 3 nonzero it matches. The weak exchange may fail without cause, but it then
// reloads weak_expected, so the loop adds 7 exactly once. Casts to T cut promoted results back to
// the cell's width.
#define EXERCISE(T, sum)                                                                                               \
    do {                                                                                                               \
        static T cell;                                                                                                 \
        for (int i = 0; i < 500; i++) {                                                                                \
            const T operand = (T)next();                                                                               \
            sum = mix(sum, (uint64_t)__atomic_fetch_add(&cell, operand, __ATOMIC_RELAXED));                            \
            sum = mix(sum, (uint64_t)__atomic_fetch_sub(&cell, operand >> 1, __ATOMIC_ACQUIRE));                       \
            sum = mix(sum, (uint64_t)__atomic_fetch_and(&cell, (T)~operand, __ATOMIC_RELEASE));                        \
            sum = mix(sum, (uint64_t)__atomic_fetch_or(&cell, operand, __ATOMIC_ACQ_REL));                             \
            sum = mix(sum, (uint64_t)__atomic_fetch_xor(&cell, (T)(operand * 3), __ATOMIC_SEQ_CST));                   \
            sum = mix(sum, (uint64_t)__atomic_add_fetch(&cell, 1, __ATOMIC_SEQ_CST));                                  \
            sum = mix(sum, (uint64_t)__atomic_exchange_n(&cell, (T)(operand + i), __ATOMIC_ACQ_REL));                  \
            T expected = (T)(i % 3 ? cell : operand);                                                                  \
            const bool swapped = __atomic_compare_exchange_n(&cell, &expected, (T)(operand ^ 0x5a), false,             \
                                                             __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE);                      \
            sum = mix(sum, (uint64_t)expected * 2 + swapped);                                                          \
            T weak_expected = cell;                                                                                    \
            while (!__atomic_compare_exchange_n(&cell, &weak_expected, (T)(weak_expected + 7), true, __ATOMIC_RELEASE, \
                                                __ATOMIC_RELAXED)) {                                                   \
            }                                                                                                          \
            sum = mix(sum, (uint64_t)__atomic_load_n(&cell, __ATOMIC_ACQUIRE));                                        \
            __atomic_store_n(&cell, (T)(cell * 5), __ATOMIC_RELEASE);                                                  \
        }                                                                                                              \
        sum = mix(sum, (uint64_t)cell);                                                                                \
    } while (0)

int main(void) {
    uint64_t sums[4] = {0};
    EXERCISE(uint8_t, sums[0]);
    EXERCISE(uint16_t, sums[1]);
    EXERCISE(uint32_t, sums[2]);
    EXERCISE(uint64_t, sums[3]);
    for (int i = 0; i < 4; i++) {
        // 8 << i yields the width in bits: 8, 16, 32, 64.
        print("atomic%d %016llx\n", 8 << i, (unsigned long long)sums[i]);
    }
    static int flag;
    // The first call finds the flag clear and the second finds it set; after the clear below, the
    // line reads 0 1 0.
    const bool was_set = __atomic_test_and_set(&flag, __ATOMIC_SEQ_CST);
    const bool now_set = __atomic_test_and_set(&flag, __ATOMIC_SEQ_CST);
    __atomic_clear(&flag, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    print("flag %d %d %d\n", was_set, now_set, __atomic_load_n(&flag, __ATOMIC_RELAXED));
    return 0;
}
