// A call through a register whose target moves from page to page until its chained jump stops following it at once,
// and whose targets are then rewritten: the jump keeps computing what its targets do wherever it goes after that, its
// chained jump following a target again once the call has settled there. A target that the chained jump has followed
// so, rewritten with other code, runs its new code.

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

// What step_a adds: its first instruction's immediate.
static uint64_t a_adds = 3;

static uint64_t model(Step step, uint64_t value) { return step == step_a ? value + a_adds : value ^ value >> 5; }

// One call site, so that every call goes through the same jump and its one prediction; the loop does the same after
// each target, so that one block holds the call whichever target it went to last.
static uint64_t __attribute__((noinline)) calls(Step step, uint64_t value, int count, uint64_t* expected) {
    Step volatile target = step;
    for (int i = 0; i < count; i++) {
        value = target(value);
    }
    for (int i = 0; i < count; i++) {
        *expected = model(step, *expected);
    }
    return value;
}

// Writes `value` over a target's first instruction, which throws away its translation.
static void rewrite_with(Step step, uint32_t value) {
    volatile uint32_t* word = (volatile uint32_t*)(uintptr_t)step;
    *word = value;
    __asm__ volatile("dc cvau, %0; dsb ish; ic ivau, %0; dsb ish; isb" : : "r"(word) : "memory");
}

// Writes a target's first instruction back as it is.
static void rewrite(Step step) { rewrite_with(step, *(volatile uint32_t*)(uintptr_t)step); }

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
    // The chained jump follows step_a again, and step_a then adds 5.
    value = calls(step_a, value, CALLS, &expected);
    const uint32_t add = *(volatile uint32_t*)(uintptr_t)step_a;
    a_adds = 5;
    rewrite_with(step_a, (add & ~(0xfffu << 10)) | 5u << 10);
    value = calls(step_a, value, CALLS, &expected);
    CHECK_EQ(value, expected);
    value = calls(step_b, value, CALLS, &expected);
    value = calls(step_a, value, CALLS, &expected);
    CHECK_EQ(value, expected);
    print("prediction checks passed\n");
    return 0;
}
