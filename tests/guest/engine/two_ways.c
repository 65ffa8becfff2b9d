// A loop whose two ways each change registers and flags that code after their join reads, and a second branch
// whose way reads them again: run often, it is translated again as a region, whose values cross its blocks in host
// registers. It prints what the loop leaves, for the test to check against its own model and the first tier's run.

#include "guest.h"

#ifndef PASSES
#define PASSES 40
#endif

enum { WORDS = 4096 };

static uint32_t words[WORDS];
static uint64_t results[5];

void two_ways(const uint32_t* words, uint64_t count, uint64_t passes, uint64_t* results);

__asm__(".pushsection .text.two_ways, \"ax\"\n"
        ".balign 4096\n"
        ".global two_ways\n"
        "two_ways:\n"
        "    mov x9, #0\n"
        "    mov x10, #0\n"
        "    mov x11, #0\n"
        "    mov x12, #1\n"
        "0:  mov x13, #0\n"
        ".global two_ways_round\n"
        "two_ways_round:\n"
        "1:  ldr w14, [x0, x13, lsl #2]\n"
        "    tst w14, #1\n"
        "    b.eq 2f\n"
        "    adds x9, x9, x14, lsl #32\n"
        "    b 3f\n"
        "2:  subs x10, x10, x14\n"
        "    eor x12, x12, x14\n"
        "3:  adc x11, x11, xzr\n"
        "    tbz w14, #3, 4f\n"
        "    add x12, x12, x12, lsl #1\n"
        "    cinc x12, x12, mi\n"
        "4:  add x13, x13, #1\n"
        "    cmp x13, x1\n"
        "    b.ne 1b\n"
        ".global two_ways_pass_end\n"
        "two_ways_pass_end:\n"
        "    subs x2, x2, #1\n"
        "    b.ne 0b\n"
        "    adds xzr, x9, x10\n"
        "    stp x9, x10, [x3]\n"
        "    stp x11, x12, [x3, #16]\n"
        "    mrs x4, nzcv\n"
        "    str x4, [x3, #32]\n"
        "    ret\n"
        ".popsection\n");

int main(void) {
    uint32_t state = 0x2545f491u;
    for (int i = 0; i < WORDS; i++) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        words[i] = state;
    }
    two_ways(words, WORDS, PASSES, results);
    print("two ways: %llx %llx %llx %llx %llx\n", (unsigned long long)results[0], (unsigned long long)results[1],
          (unsigned long long)results[2], (unsigned long long)results[3], (unsigned long long)results[4]);
    return 0;
}
