// A loop that one CPU goes round, reading a word of a virtual page in every round, while the other CPU moves the page
// to another physical page and invalidates it on every CPU: by page, by page at the last level, by address space and
// whole. Run often, the loop is translated again as a region, which it goes round at a head in its middle. Once the
// mover's barrier after the invalidation has passed, the loop must read the new page from its next round on, however
// it is translated, and never the old one again.

#include "guest.h"
#include "page_tables.h"

// Once the mover's barrier has passed, the loop has done its share of the flush, between two rounds: the round after
// the last that the mover saw reads the new page, and leaves.
enum { MOVES = 8, KINDS = 4, SETTLE = 4000, AFTER_FLUSH = 1, GIVE_UP = 4096, ASID = 1 };

// The virtual page, in a table of its own, and the physical pages that it maps in turn.
#define DATA_PAGE 0x80080000ull

enum { PAGE_ONE, PAGE_TWO, PHYSICAL_PAGES };
static volatile uint64_t physical[PHYSICAL_PAGES][512] __attribute__((aligned(4096)));

static uint64_t level1[512] __attribute__((aligned(4096)));
static uint64_t level2[512] __attribute__((aligned(4096)));
static uint64_t level3[512] __attribute__((aligned(4096)));

static volatile uint64_t move_started, move_done, move_flushed, other_ready;
/// The loop's rounds, the round after which it gives up on a move, and those that had passed when the mover's barrier
/// after the invalidation had.
static volatile uint64_t rounds, give_up_at = ~0ull, flushed_at;
/// The mover's steps as it waits for the loop, which the test watches for as long as they go on: a mover that its
/// barrier holds for good stops them.
static volatile uint64_t work;

// Counts down 200 times, and runs on into the loop, so that a region formed at the count takes the loop in and its way
// round goes to a head within the region. The loop adds to the rounds at x1 until the word at x9 is not x0, or the
// rounds reach the word at x2, and returns the word that it read last.
__asm__(".pushsection .text.read_until_moved, \"ax\"\n"
        ".balign 64\n"
        "read_until_moved:\n"
        "    mov w3, #200\n"
        "read_countdown:\n"
        "    subs w3, w3, #1\n"
        "    b.ne read_countdown\n"
        "read_round:\n"
        "    ldr x4, [x9]\n"
        "    ldr x5, [x1]\n"
        "    add x5, x5, #1\n"
        "    str x5, [x1]\n"
        "    cmp x4, x0\n"
        "    b.ne read_out\n"
        "    ldr x6, [x2]\n"
        "    cmp x5, x6\n"
        "    b.lo read_round\n"
        "read_out:\n"
        "    mov x0, x4\n"
        "    ret\n"
        ".popsection\n");

static uint64_t read_until_moved(uint64_t old_mark) {
    register uint64_t x0 __asm__("x0") = old_mark;
    register uint64_t x1 __asm__("x1") = (uintptr_t)&rounds;
    register uint64_t x2 __asm__("x2") = (uintptr_t)&give_up_at;
    register uint64_t x9 __asm__("x9") = DATA_PAGE;
    __asm__ volatile("bl read_until_moved"
                     : "+r"(x0), "+r"(x1), "+r"(x2), "+r"(x9)
                     :
                     : "x3", "x4", "x5", "x6", "x30", "cc", "memory");
    return x0;
}

// The page that the virtual page maps after a move, and the mark it holds.
static unsigned page_after(uint64_t move) { return move % 2 ? PAGE_TWO : PAGE_ONE; }
static uint64_t mark_of(unsigned page) { return 0x1000 + page; }

// Moves the virtual page to the physical page of `move`, and invalidates it on every CPU in the way of the move.
static void move_page(uint64_t move) {
    level3[(DATA_PAGE >> 12) & 511] = page_descriptor(physical[page_after(move)]);
    invalidate_everywhere((enum Invalidation)(move % KINDS), ASID, DATA_PAGE);
}

static void wait_for(volatile uint64_t* word, uint64_t value) {
    while (__atomic_load_n(word, __ATOMIC_ACQUIRE) != value) {
        work = work + 1;
    }
}

static void mover(void) {
    mmu_on_through(level1, ASID);
    __atomic_store_n(&other_ready, 1, __ATOMIC_RELEASE);
    for (uint64_t move = 1; move <= MOVES; move++) {
        wait_for(&move_started, move);
        // Until the loop has gone round often enough to be in its region.
        const uint64_t start = rounds;
        while (rounds - start < SETTLE) {
            work = work + 1;
        }
        move_page(move);
        // From here on no round may read the old page. Until the loop is out, this CPU does nothing that could make
        // it leave its region.
        flushed_at = rounds;
        give_up_at = flushed_at + GIVE_UP;
        __atomic_store_n(&move_flushed, move, __ATOMIC_RELEASE);
        wait_for(&move_done, move);
    }
}

void secondary_main(unsigned cpu) {
    if (cpu == 1) {
        mover();
    }
}

int main(void) {
    for (unsigned page = 0; page < PHYSICAL_PAGES; page++) {
        physical[page][0] = mark_of(page);
    }
    // RAM one to one as a block; the virtual page through a level 3 table.
    level1[1] = 0x40000000 | ACCESSED | INNER_SHAREABLE | BLOCK;
    level1[2] = (uintptr_t)level2 | TABLE;
    level2[(DATA_PAGE >> 21) & 511] = (uintptr_t)level3 | TABLE;
    level3[(DATA_PAGE >> 12) & 511] = page_descriptor(physical[page_after(0)]);
    mmu_on_through(level1, ASID);

    CHECK_EQ(psci_cpu_on(1, _start), 0);
    wait_for(&other_ready, 1);
    for (uint64_t move = 1; move <= MOVES; move++) {
        give_up_at = ~0ull;
        __atomic_store_n(&move_started, move, __ATOMIC_RELEASE);
        const uint64_t mark = read_until_moved(mark_of(page_after(move - 1)));
        wait_for(&move_flushed, move);
        const long long after = (long long)(rounds - flushed_at);
        if (mark != mark_of(page_after(move))) {
            print("move %llu: the loop still read 0x%llx %lld rounds after the flush\n", (unsigned long long)move,
                  (unsigned long long)mark, after);
            CHECK(false);
        }
        if (after > AFTER_FLUSH) {
            print("move %llu: the loop read the old page for %lld rounds after the flush\n", (unsigned long long)move,
                  after - 1);
            CHECK(false);
        }
        __atomic_store_n(&move_done, move, __ATOMIC_RELEASE);
    }
    print("region flush checks passed\n");
    return 0;
}
