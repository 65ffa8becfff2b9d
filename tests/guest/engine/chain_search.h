// A search along a chain of earlier positions, as a compressor's match finder makes, for the tests of loops whose test
// lies after their top: the search, what it computes in C, the chains that the tests search and the searches that
// they make at random. A program includes it once.

#pragma once

#include "guest.h"

enum { WINDOW = 4096, CHAINS = 0x8000 };

/// The position from `start` on along `chain` whose byte of `window` is `wanted`, following the chain while its
/// positions stay above `limit` and for at most `rounds` steps; 0xffffffff where none is, or 0xfffffffe where a fault
/// left the search. It branches to its loop's test, which lies after the loop's top: `chain_load` is the top's load of
/// the chain's next position, `chain_test` the test's load of the position's byte.
uint32_t chain_search(uint32_t start, const uint16_t* chain, const uint8_t* window, uint32_t limit, uint32_t rounds,
                      uint32_t wanted);
extern const uint32_t chain_load[], chain_test[];
/// What a fault in the search found: the return address, the syndrome and the saved PSTATE, then the index (x6) and
/// the rounds left (x4). The search then returns 0xfffffffe.
uint64_t fault_state[5];

__asm__(".pushsection .text.chain_search, \"ax\"\n"
        ".balign 4096\n"
        ".global chain_search\n"
        "chain_search:\n"
        "    mov w6, w0\n"
        "    b 2f\n"
        "1:  and x6, x6, #0x7fff\n"
        ".global chain_load\n"
        "chain_load:\n"
        "    ldrh w6, [x1, x6, lsl #1]\n"
        "    cmp w6, w3\n"
        "    b.ls 3f\n"
        "    subs w4, w4, #1\n"
        "    b.eq 3f\n"
        ".global chain_test\n"
        "chain_test:\n"
        "2:  ldrb w7, [x2, x6]\n"
        "    cmp w7, w5\n"
        "    b.ne 1b\n"
        "    mov w0, w6\n"
        "    ret\n"
        "3:  mov w0, #-1\n"
        "    ret\n"
        "chain_resume:\n"
        "    mov w0, #-2\n"
        "    ret\n"
        ".global fault_entry\n"
        "fault_entry:\n"
        "    ldr x9, =fault_state\n"
        "    stp x6, x4, [x9, #24]\n"
        "    adr x12, chain_resume\n"
        "    b fault_return\n"
        ".ltorg\n"
        ".popsection\n");

static uint16_t chain[CHAINS];
static uint8_t window[WINDOW];
static uint32_t seed;

static uint32_t next(void) {
    seed = seed * 1103515245 + 12345;
    return seed >> 16;
}

/// The position from `start` on along `chain` whose byte of `window` is `wanted`, following the chain while its
/// positions stay above `limit` and for at most `rounds` steps; 0xffffffff where none is.
static uint32_t chain_search_c(uint32_t start, const uint16_t* chain, const uint8_t* window, uint32_t limit,
                               uint32_t rounds, uint32_t wanted) {
    uint32_t at = start;
    for (;;) {
        if (window[at] == wanted) {
            return at;
        }
        at = chain[at & 0x7fff];
        if (at <= limit || --rounds == 0) {
            return 0xffffffff;
        }
    }
}

/// Fills the window with bytes of sixteen values, next() starting from `first`, and makes each position lead to an
/// earlier one, a few back, so that chains end at the limit or run out of rounds.
static void fill_chains(uint32_t first) {
    seed = first;
    for (int i = 0; i < WINDOW; i++) {
        window[i] = next() % 16;
    }
    for (int i = 0; i < CHAINS; i++) {
        chain[i] = (uint16_t)(i % WINDOW > 8 ? i % WINDOW - 1 - next() % 8 : 0);
    }
}

/// A search from the second half of the window.
struct ChainSearch {
    uint32_t start, limit, rounds, wanted;
};

static struct ChainSearch random_search(void) {
    const uint32_t start = WINDOW / 2 + next() % (WINDOW / 2), limit = next() % 64, rounds = 1 + next() % 300;
    // Now and then a byte that no position holds.
    const uint32_t wanted = next() % 4 ? next() % 16 : 16;
    return (struct ChainSearch){start, limit, rounds, wanted};
}
