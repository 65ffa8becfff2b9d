// A bytecode interpreter: its dispatch jumps through a register to one of many handlers, in an order that seldom
// repeats, and some handlers call a small function whose return goes back to them. The result is the same on the
// host.

#include "guest.h"

#ifndef ROUNDS
#define ROUNDS 40
#endif
// Opcodes past the handlers' table, which the dispatch's default way takes now and then, as an interpreter's rare
// opcodes do.
#ifndef PAST_TABLE
#define PAST_TABLE 0
#endif

enum { PROGRAM = 4096 };

static uint8_t program[PROGRAM];

static uint64_t rotate(uint64_t value, unsigned by) { return value << (by & 63) | value >> (-by & 63); }

__attribute__((noinline)) static uint64_t mix(uint64_t a, uint64_t b) {
    return rotate(a * 0x9e3779b97f4a7c15u, 17) ^ b;
}

// Each handler does a little of its own work, so that no two share code and none is a table lookup.
#define OP(n)                                                 \
    case n:                                                   \
        acc = rotate(acc ^ (x + n * 0x1234567u), n % 61 + 1); \
        x += (acc >> (n % 7)) | (uint64_t)(n);                \
        if (n % 5 == 0) {                                     \
            x = mix(x, acc + n);                              \
        }                                                     \
        break;
#define OPS8(n) OP(n) OP(n + 1) OP(n + 2) OP(n + 3) OP(n + 4) OP(n + 5) OP(n + 6) OP(n + 7)

// A function of its own, whatever the compiler knows of its arguments, so that its code has a name to find.
__attribute__((noipa)) static uint64_t interpret(const uint8_t* code, uint64_t rounds) {
    uint64_t acc = 1, x = 7;
    for (uint64_t round = 0; round < rounds; round++) {
        for (const uint8_t* op = code; op < code + PROGRAM; op++) {
            switch (*op) {
                OPS8(0) OPS8(8) OPS8(16) OPS8(24) OPS8(32) OPS8(40) OPS8(48) OPS8(56) default : acc = ~acc;
                break;
            }
        }
        acc += round;
    }
    return acc ^ x;
}

int main(void) {
    // A skewed choice of 64 opcodes, as an interpreter's bytecode is: a few often, most now and then.
    uint32_t seed = 12345;
    for (int i = 0; i < PROGRAM; i++) {
        seed = seed * 1103515245u + 12345u;
        const uint32_t draw = seed >> 16;
        program[i] = (uint8_t)(draw % 4 == 0 ? draw / 4 % 4 : draw % (64 + PAST_TABLE));
    }
    print("dispatch result %llx\n", (unsigned long long)interpret(program, ROUNDS));
    return 0;
}
