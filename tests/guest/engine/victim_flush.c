// Two virtual pages that share a slot of the soft TLB at any size of its table, loaded from and stored to in turn by
// one CPU, so that each access to the one not in the slot takes it back from the victims; meanwhile the other CPU
// moves the second page to another physical page and invalidates it on every CPU: by page, by address space and
// whole. Once the mover says that it is done, the first CPU's loads must read the new page and its stores must land
// there, wherever its TLB held the old translation.

#include "guest.h"
#include "page_tables.h"

enum { ROUNDS = 8, KINDS = 3, SETTLE = 2000, AFTER = 200, ASID = 1 };
enum { MARK = 0, COUNT = 1 };  // the words of each page that the loop reads and writes

// The virtual pages: 2^28 bytes apart, so that their page numbers differ only above every bit of a slot's index, and
// in a slot that none of the program's own pages share.
#define NEAR_PAGE 0x80080000ull
#define FAR_PAGE 0x90080000ull

enum { NEAR_DATA, FAR_ONE, FAR_TWO, PHYSICAL_PAGES };
static volatile uint64_t physical[PHYSICAL_PAGES][512] __attribute__((aligned(4096)));

static uint64_t level1[512] __attribute__((aligned(4096)));
static uint64_t level2[512] __attribute__((aligned(4096)));
static uint64_t near_level3[512] __attribute__((aligned(4096)));
static uint64_t far_level3[512] __attribute__((aligned(4096)));

static volatile uint64_t round_started = ~0ull, round_moved = ~0ull, round_done = ~0ull, other_ready;
static volatile uint64_t iterations;

// The page that the far virtual page is at in a round, and the mark it holds.
static unsigned far_in(uint64_t round) { return round % 2 ? FAR_TWO : FAR_ONE; }
static uint64_t mark_of(unsigned page) { return 0x1000 + page; }

// Moves the far page to the physical page of `round`, and invalidates it on every CPU in the way of the round.
static void move_far(uint64_t round) {
    static const enum Invalidation ways[KINDS] = {BY_PAGE, BY_ADDRESS_SPACE, WHOLE};
    far_level3[(FAR_PAGE >> 12) & 511] = page_descriptor(physical[far_in(round)]);
    invalidate_everywhere(ways[round % KINDS], ASID, FAR_PAGE);
}

static void mover(void) {
    mmu_on_through(level1, ASID);
    other_ready = 1;
    for (uint64_t round = 1; round <= ROUNDS * KINDS; round++) {
        while (__atomic_load_n(&round_started, __ATOMIC_ACQUIRE) != round) {
        }
        // Until the loop has gone round often enough to hold its pages where they take turns.
        const uint64_t start = iterations;
        while (iterations - start < SETTLE) {
        }
        move_far(round);
        __atomic_store_n(&round_moved, round, __ATOMIC_RELEASE);
        while (__atomic_load_n(&round_done, __ATOMIC_ACQUIRE) != round) {
        }
    }
}

void secondary_main(unsigned cpu) {
    if (cpu == 1) {
        mover();
    }
}

int main(void) {
    volatile uint64_t* near = (volatile uint64_t*)NEAR_PAGE;
    volatile uint64_t* far = (volatile uint64_t*)FAR_PAGE;
    for (unsigned page = 0; page < PHYSICAL_PAGES; page++) {
        physical[page][MARK] = mark_of(page);
    }
    // RAM one to one as a block; each virtual page through a level 3 table of its own.
    level1[1] = 0x40000000 | ACCESSED | INNER_SHAREABLE | BLOCK;
    level1[2] = (uintptr_t)level2 | TABLE;
    level2[(NEAR_PAGE >> 21) & 511] = (uintptr_t)near_level3 | TABLE;
    level2[(FAR_PAGE >> 21) & 511] = (uintptr_t)far_level3 | TABLE;
    near_level3[(NEAR_PAGE >> 12) & 511] = page_descriptor(physical[NEAR_DATA]);
    far_level3[(FAR_PAGE >> 12) & 511] = page_descriptor(physical[far_in(0)]);
    mmu_on_through(level1, ASID);

    CHECK_EQ(psci_cpu_on(1, _start), 0);
    while (!other_ready) {
    }
    uint64_t stored = 0, order = 0x9e3779b97f4a7c15ull;
    for (uint64_t round = 1; round <= ROUNDS * KINDS; round++) {
        const unsigned before = far_in(round - 1), after = far_in(round);
        __atomic_store_n(&round_started, round, __ATOMIC_RELEASE);
        uint64_t last_before_move = 0;
        for (uint64_t seen = 0; seen < AFTER;) {
            const bool moved = __atomic_load_n(&round_moved, __ATOMIC_ACQUIRE) == round;
            __asm__ volatile("isb" ::: "memory");
            // Loads and stores of both pages in turn, in an order that changes at random, so that the flush finds
            // either one in the slot and the other among the victims.
            uint64_t near_mark, far_mark;
            stored++;
            order ^= order << 13;
            order ^= order >> 7;
            order ^= order << 17;
            if (order >> 63) {
                far_mark = far[MARK];
                far[COUNT] = stored;
                near_mark = near[MARK];
                near[COUNT] = stored;
            } else {
                near_mark = near[MARK];
                near[COUNT] = stored;
                far_mark = far[MARK];
                far[COUNT] = stored;
            }
            CHECK_EQ(near_mark, mark_of(NEAR_DATA));
            if (moved) {
                CHECK_EQ(far_mark, mark_of(after));
                seen++;
            } else {
                CHECK(far_mark == mark_of(before) || far_mark == mark_of(after));
                last_before_move = stored;
            }
            iterations = iterations + 1;
        }
        // The stores after the move went to the new page alone.
        CHECK_EQ(physical[after][COUNT], stored);
        CHECK(physical[before][COUNT] <= last_before_move);
        CHECK_EQ(physical[NEAR_DATA][COUNT], stored);
        __atomic_store_n(&round_done, round, __ATOMIC_RELEASE);
    }
    print("victim flush checks passed\n");
    return 0;
}
