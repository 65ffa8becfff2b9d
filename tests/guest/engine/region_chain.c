// A search along a chain of earlier positions, as a compressor's match finder makes: the function branches to the
// middle of its loop, whose test lies before its top, so that the region runs on into the loop's top and translates
// its test afterwards, as a block of its own whose way round goes back to the top. It computes what the same search
// in C does, and a fault on the chain's load in the middle of a search finds the index, the count of the rounds
// left, the flags of the round before and the address of the load.

#include "guest.h"
#include "resume_vectors.h"

enum { WINDOW = 4096, CHAINS = 0x8000, SEARCHES = 4000 };

/// The position from `start` on along `chain` whose byte of `window` is `wanted`, following the chain while its
/// positions stay above `limit` and for at most `rounds` steps; 0xffffffff where none is, or 0xfffffffe where a fault
/// left the search.
uint32_t chain_search(uint32_t start, const uint16_t* chain, const uint8_t* window, uint32_t limit, uint32_t rounds,
                      uint32_t wanted);
extern const uint32_t chain_load[];
/// What the fault found: the return address, the syndrome and the saved PSTATE, then the index (x6) and the rounds
/// left (x4).
uint64_t fault_state[5];

__asm__(".pushsection .text.region_chain, \"ax\"\n"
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

static uint16_t chain[CHAINS];
static uint8_t window[WINDOW];
static uint32_t seed = 12345;

static uint32_t next(void) {
    seed = seed * 1103515245 + 12345;
    return seed >> 16;
}

int main(void) {
    for (int i = 0; i < WINDOW; i++) {
        window[i] = next() % 16;
    }
    // Each position leads to an earlier one, a few back, so that chains end at the limit or run out of rounds.
    for (int i = 0; i < CHAINS; i++) {
        chain[i] = (uint16_t)(i % WINDOW > 8 ? i % WINDOW - 1 - next() % 8 : 0);
    }
    for (int i = 0; i < SEARCHES; i++) {
        const uint32_t start = WINDOW / 2 + next() % (WINDOW / 2), limit = next() % 64, rounds = 1 + next() % 300;
        // Now and then a byte that no position holds.
        const uint32_t wanted = next() % 4 ? next() % 16 : 16;
        CHECK_EQ(chain_search(start, chain, window, limit, rounds, wanted),
                 chain_search_c(start, chain, window, limit, rounds, wanted));
    }

    // A chain whose last entry lies at the end of RAM: from position 40 each leads to the next, none of their bytes
    // the one wanted, until position 64, whose entry the load cannot read.
    set_resume_vectors();
    uint16_t* const edge = (uint16_t*)((16u << 20) - 64 * sizeof(uint16_t));
    for (int i = 40; i < 64; i++) {
        edge[i] = (uint16_t)(i + 1);
    }
    for (int i = 40; i <= 64; i++) {
        window[i] = 1;
    }
    for (int i = 0; i < 40; i++) {
        memset(fault_state, 0, sizeof(fault_state));
        CHECK_EQ(chain_search(40, edge, window, 0, 1000 + i, 2), 0xfffffffe);
        CHECK_EQ(fault_state[0], (uintptr_t)chain_load);
        CHECK_EQ(fault_state[1] >> 26, 0x25);  // a data abort at the same level
        CHECK_EQ(fault_state[2] >> 28, 0x8);   // N, of the comparison of 1 with 2 just before
        CHECK_EQ(fault_state[3], 64);
        CHECK_EQ(fault_state[4], 1000 + i - 24);
    }
    print("chain region checks passed\n");
    return 0;
}
