// A call through a register whose target moves from page to page until its chained jump stops following it, and
// whose targets are then rewritten: the jump keeps computing what its targets do wherever it goes after that.

#include "guest.h"

enum { RUN = 64, RUNS = 24, CALLS = 2000 };

typedef uint64_t (*Step)(uint64_t);

uint64_t step_a(uint64_t value);
uint64_t step_b(uint64_t value);

// Each on a page of its own, so that each change of target moves the jump's chaining to another page.
__asm__(".pushsection .text.prediction_a, \"ax\"\n"
        ".balign 4096\n"
        ".global step_a\n"
        "step_a:\n"
        "    add x0, x0, #3\n"
        "    ret\n"
        ".popsection\n"
        ".pushsection .text.prediction_b, \"ax\"\n"
        ".balign 4096\n"
        ".global step_b\n"
        "step_b:\n"
        "    eor x0, x0, x0, lsr #5\n"
        "    ret\n"
        ".popsection\n");

static uint64_t model(Step step, uint64_t value) { return step == step_a ? value + 3 : value ^ value >> 5; }

// One call site, so that every call goes through the same jump and its one prediction.
static uint64_t __attribute__((noinline)) calls(Step step, uint64_t value, int count, uint64_t* expected) {
    Step volatile target = step;
    for (int i = 0; i < count; i++) {
        value = target(value);
        *expected = model(step, *expected);
    }
    return value;
}

// Writes a target's first instruction back as it is, which throws away its translation.
static void rewrite(Step step) {
    volatile uint32_t* word = (volatile uint32_t*)(uintptr_t)step;
    *word = *word;
    __asm__ volatile("dc cvau, %0; dsb ish; ic ivau, %0; dsb ish; isb" : : "r"(word) : "memory");
}

int main(void) {
    uint64_t value = 1, expected = 1;
    for (int run = 0; run < RUNS; run++) {
        value = calls(run & 1 ? step_b : step_a, value, RUN, &expected);
    }
    rewrite(step_a);
    rewrite(step_b);
    value = calls(step_b, value, RUN, &expected);
    value = calls(step_a, value, CALLS, &expected);
    value = calls(step_b, value, CALLS, &expected);
    CHECK_EQ(value, expected);
    print("prediction checks passed\n");
    return 0;
}
