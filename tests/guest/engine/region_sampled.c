// A loop that goes round itself many times, and a function called through a register as often: each runs for far
// longer than the spacing of the second tier's samples by time, so at a threshold that samples by time both are found
// hot.

#include "guest.h"

enum { ROUNDS = 1 << 26, CALLS = 1 << 24 };

typedef uint64_t (*Step)(uint64_t);

uint64_t sum_down(uint64_t count);
uint64_t sampled_step(uint64_t value);

// On a page of their own, so that their callers' blocks do not run on into them. The loop's block goes round itself,
// and its test for exit requests comes before each round.
__asm__(".pushsection .text.region_sampled, \"ax\"\n"
        ".balign 4096\n"
        ".global sum_down\n"
        "sum_down:\n"
        "    mov x1, #0\n"
        ".global sum_down_loop\n"
        "sum_down_loop:\n"
        "    add x1, x1, x0\n"
        "    subs x0, x0, #1\n"
        "    b.ne sum_down_loop\n"
        "    mov x0, x1\n"
        "    ret\n"
        ".global sampled_step\n"
        "sampled_step:\n"
        "    add x0, x0, #3\n"
        "    eor x0, x0, x0, lsr #7\n"
        "    ret\n"
        ".popsection\n");

int main(void) {
    CHECK_EQ(sum_down(ROUNDS), (uint64_t)ROUNDS * (ROUNDS + 1) / 2);
    // Called through a register, so that the function is a block of its own.
    Step volatile step = sampled_step;
    uint64_t value = 1, expected = 1;
    for (int i = 0; i < CALLS; i++) {
        value = step(value);
        expected = (expected + 3) ^ (expected + 3) >> 7;
    }
    CHECK_EQ(value, expected);
    print("sampled region checks passed\n");
    return 0;
}
