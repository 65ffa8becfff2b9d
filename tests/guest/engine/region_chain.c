// A search along a chain of earlier positions, as a compressor's match finder makes: the function branches to the
// middle of its loop, whose test lies before its top, so that the region runs on into the loop's top and translates
// its test afterwards, as a block of its own whose way round goes back to the top. It computes what the same search
// in C does, and a fault on the chain's load in the middle of a search finds the index, the count of the rounds
// left, the flags of the round before and the address of the load.

#include "chain_search.h"
#include "guest.h"
#include "resume_vectors.h"

enum { SEARCHES = 4000 };

int main(void) {
    fill_chains(12345);
    for (int i = 0; i < SEARCHES; i++) {
        const struct ChainSearch a = random_search();
        CHECK_EQ(chain_search(a.start, chain, window, a.limit, a.rounds, a.wanted),
                 chain_search_c(a.start, chain, window, a.limit, a.rounds, a.wanted));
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
