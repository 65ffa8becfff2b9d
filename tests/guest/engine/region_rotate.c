// A loop entered at its test, which lies after its top, as a compressor's search along a chain of earlier positions
// is: the function branches to the test, and the test's branch back leads to the top. The function is called often
// before its loop ever goes round, so that the region that takes it in forms at its caller's loop or at its entry, not
// at the loop's top, and comes to the test first; the loop's way round, translated after it, then goes on through a
// copy of the test and back to its top. It computes what the same search in C does, and a fault on the test's load in
// the copy, in the middle of a search, finds the index, the count of the rounds left, the flags of the round's
// comparison and the address of the load.

#include "chain_search.h"
#include "guest.h"
#include "resume_vectors.h"

enum { SEARCHES = 4000, FIRST_HITS = 3000, FAULTS = 40 };

int main(void) {
    fill_chains(54321);
    // Searches that find their byte at the first position: the loop never goes round, and the calls, not the loop's
    // top, become hot.
    for (int i = 0; i < FIRST_HITS; i++) {
        const uint32_t start = next() % WINDOW;
        CHECK_EQ(chain_search(start, chain, window, 0, 100, window[start]), start);
    }
    // Then searches along the chains, and last, in the same loop so that they run in the region that its searches
    // formed, searches along a chain whose window's last byte lies at the end of RAM: each position leads to the next,
    // from 0 on, none of their bytes the one wanted, until the position past the end, whose byte the test's load
    // cannot read, in the copy of the test after 32 rounds.
    set_resume_vectors();
    uint8_t* const edge = (uint8_t*)(16u << 20) - 32;
    for (int i = 0; i < 32; i++) {
        edge[i] = 1;
    }
    static uint16_t steps[CHAINS];
    for (int i = 0; i < CHAINS; i++) {
        steps[i] = (uint16_t)(i + 1);
    }
    for (int i = 0; i < SEARCHES + FAULTS; i++) {
        const bool faults = i >= SEARCHES;
        const struct ChainSearch a = faults ? (struct ChainSearch){0, 0, 1000 + i, 2} : random_search();
        memset(fault_state, 0, sizeof(fault_state));
        const uint32_t found =
            chain_search(a.start, faults ? steps : chain, faults ? edge : window, a.limit, a.rounds, a.wanted);
        if (!faults) {
            CHECK_EQ(found, chain_search_c(a.start, chain, window, a.limit, a.rounds, a.wanted));
            continue;
        }
        CHECK_EQ(found, 0xfffffffe);
        CHECK_EQ(fault_state[0], (uintptr_t)chain_test);
        CHECK_EQ(fault_state[1] >> 26, 0x25);  // a data abort at the same level
        CHECK_EQ(fault_state[2] >> 28, 0x2);   // C, of the subtraction of one from the rounds left just before
        CHECK_EQ(fault_state[3], 32);
        CHECK_EQ(fault_state[4], 1000 + i - 32);
    }
    print("rotated region checks passed\n");
    return 0;
}
