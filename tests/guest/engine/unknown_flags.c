// Flags read where the translator does not know which operation set them: each flag-setting instruction jumps through
// a register to code that reads NZCV, so the reader is a block of its own, which works the flags out of the
// operation that the CPU state holds. It prints a hash of all they read, for the test to check against its model.

#include "guest.h"

enum { PAIRS = 3000, OPERATIONS = 6 };

uint64_t flags_after(uint64_t operation, uint64_t a, uint64_t b);

__asm__(".pushsection .text.unknown_flags, \"ax\"\n"
        ".global flags_after\n"
        "flags_after:\n"
        "    adr x9, 1f\n"
        "    add x9, x9, x0, lsl #3\n"
        "    adr x10, 2f\n"
        "    br x9\n"
        "1:  adds x11, x1, x2\n"
        "    br x10\n"
        "    subs x11, x1, x2\n"
        "    br x10\n"
        "    ands x11, x1, x2\n"
        "    br x10\n"
        "    adds w11, w1, w2\n"
        "    br x10\n"
        "    subs w11, w1, w2\n"
        "    br x10\n"
        "    ands w11, w1, w2\n"
        "    br x10\n"
        "2:  mrs x0, nzcv\n"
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
