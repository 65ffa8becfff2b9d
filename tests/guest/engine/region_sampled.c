// A loop that goes round itself many times, and a function called through a register as often, in turns. At a
// threshold that samples by time, how soon each is found hot depends on how often the host lets the thread's timer
// fire, which on a busy host is far less often than its period: so the program goes on taking turns, each checked,
// until the test has seen what it waits for, and counts the turns that it has checked where the test can read them.

#include "guest.h"

enum { ROUNDS = 1 << 20, CALLS = 1 << 18, TURNS_AT_MOST = 1 << 15 };

typedef uint64_t (*Call)(uint64_t);

uint64_t sum_down(uint64_t count);
uint64_t sampled_step(uint64_t value);

// The turns whose results were checked.
volatile uint64_t sampled_turns;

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
    // Both called through a register, so that each is a block of its own, and a region that the caller's loop
    // becomes ends at the call: the loop of sum_down goes round in its own block or region, not in the caller's.
    Call volatile sum = sum_down, step = sampled_step;
    uint64_t value = 1, expected = 1;
    for (uint64_t turn = 0; turn < TURNS_AT_MOST; turn++) {
        CHECK_EQ(sum(ROUNDS), (uint64_t)ROUNDS * (ROUNDS + 1) / 2);
        for (int i = 0; i < CALLS; i++) {
            value = step(value);
            expected = (expected + 3) ^ (expected + 3) >> 7;
        }
        CHECK_EQ(value, expected);
        sampled_turns = turn + 1;
    }
    // The test ends the program long before this, once it has seen what it waits for.
    print("sampled region checks passed after %d turns\n", (int)TURNS_AT_MOST);
    return 0;
}
