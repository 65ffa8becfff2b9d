// Flags read where the translator does not know which operation set them: each flag-setting instruction jumps through
// a register to code that reads NZCV, so the reader is a block of its own, which works the flags out of the
// operation that the CPU state holds. Some write an operand's register again after the comparison, before the flags
// are read, in that later block or by a condition in their own. It prints a hash of all they read, for the test to
// check against its model.

#include "guest.h"

enum { PAIRS = 3000, OPERATIONS = 12 };

uint64_t flags_after(uint64_t operation, uint64_t a, uint64_t b);

// Each operation takes 32 bytes; x12 holds what a condition in the operation's own block said of the flags.
__asm__(".pushsection .text.unknown_flags, \"ax\"\n"
        ".global flags_after\n"
        "flags_after:\n"
        "    adr x9, 1f\n"
        "    add x9, x9, x0, lsl #5\n"
        "    adr x10, 3f\n"
        "    mov x12, #0\n"
        "    br x9\n"
        "    .balign 32\n"
        "1:  adds x11, x1, x2\n"
        "    br x10\n"
        "    .balign 32\n"
        "    subs x11, x1, x2\n"
        "    br x10\n"
        "    .balign 32\n"
        "    ands x11, x1, x2\n"
        "    br x10\n"
        "    .balign 32\n"
        "    adds w11, w1, w2\n"
        "    br x10\n"
        "    .balign 32\n"
        "    subs w11, w1, w2\n"
        "    br x10\n"
        "    .balign 32\n"
        "    ands w11, w1, w2\n"
        "    br x10\n"
        "    .balign 32\n"
        "    cmp x1, x2\n"
        "    mov x1, x2\n"
        "    br x10\n"
        "    .balign 32\n"
        "    cmn w1, w2\n"
        "    add w2, w2, #1\n"
        "    br x10\n"
        "    .balign 32\n"
        "    cmp x1, x2\n"
        "    mov x1, x2\n"
        "    mov x12, #1\n"
        "    b.lt 3f\n"
        "    mov x12, #0\n"
        "    b 3f\n"
        "    .balign 32\n"
        "    cmp w1, w2\n"
        "    add w1, w1, #1\n"
        "    mov x12, #1\n"
        "    b.hi 3f\n"
        "    mov x12, #0\n"
        "    b 3f\n"
        "    .balign 32\n"
        "    adds x11, x1, x2\n"
        "    mov x1, x11\n"
        "    cset x12, vs\n"
        "    b 3f\n"
        "    .balign 32\n"
        "    cmn x1, x2\n"
        "    mov x2, x1\n"
        "    cset x12, cs\n"
        "    b 3f\n"
        "    .balign 32\n"
        "3:  mrs x0, nzcv\n"
        "    orr x0, x0, x12, lsl #32\n"
        "    ret\n"
        ".popsection\n");

static uint64_t state = 0x9e3779b97f4a7c15u;

// Values near the edges that carries and overflows turn on, and others.
static uint64_t next_value(void) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    switch (state % 4) {
    case 0: return state >> 60;
    case 1: return ~(state >> 60);
    case 2: return (state >> 62) << 62 | (state & 1) << 31 | (state >> 61 & 1) << 63;
    default: return state;
    }
}

int main(void) {
    uint64_t hash = 0xcbf29ce484222325u;
    for (int i = 0; i < PAIRS; i++) {
        const uint64_t a = next_value(), b = next_value();
        for (uint64_t operation = 0; operation < OPERATIONS; operation++) {
            hash = (hash ^ (flags_after(operation, a, b) >> 28)) * 0x100000001b3u;
        }
    }
    print("unknown flags: %llx\n", (unsigned long long)hash);
    return 0;
}
