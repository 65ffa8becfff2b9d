// Jumps through a register, calls and returns, and direct calls and jumps to the next page, whose targets' virtual
// pages move to other physical pages, each followed by an invalidation of only the page that moved: the next jump
// runs the code of the new page. The targets
// are entered often enough first that their predictions hold and have their pages checked; flushes of pages that
// no jump leads to come in between, and must leave those predictions working. A jump whose address space is left,
// and whose page moves and is invalidated by ASID or by page while the CPU is in another, follows the move once the
// CPU is back. A jump that another CPU goes round sees the move that this one makes and broadcasts. Built with CPUS
// set to the machine's CPU count. A direct call's code runs at two virtual pages at once, whose next pages map
// different code: each call runs the code after its own page, whatever the other's found. And its target's code
// rewritten in place is what the next call runs. Built with SPEND_MOVES, the call through a register first goes to
// many targets in turn, so that its chained jump no longer follows each at once, but only once the call has settled on
// one: the moves after that must follow the pages as the first ones do. A jump through a register that goes to two
// targets in turn keeps the one that it left as a second prediction: that one follows a move of its page, a rewrite of
// its code and a move made while the CPU is in another address space, and on another CPU a move that this one
// broadcasts, and a rewrite of its code by another CPU; and a move of its page where the jump never went there by its
// first prediction, which would have checked the page.

#include "guest.h"

#ifndef SPEND_MOVES
#define SPEND_MOVES 0
#endif

enum { ROUNDS = 300, OTHER_ROUNDS = 3000, SPENDING_TARGETS = 24 };

// Targets that return 0, each a block of its own, for spending the moves of the chained jump of a call.
extern const uint32_t spending_targets[];
__asm__(".pushsection .text.spending, \"ax\"\n"
        ".balign 16\n"
        "spending_targets:\n"
        ".rept 24\n"
        "    mov x0, #0\n"
        "    ret\n"
        "    .balign 16\n"
        ".endr\n"
        ".popsection\n");

// The code that is copied into the physical pages, each piece on its own and free of references to where it is.
extern const uint32_t piece_one[], piece_two[], piece_ten[], piece_add_one[], piece_add_two[], piece_three[],
    piece_four[], piece_five[], piece_six[], piece_calls_seven[], piece_calls_eight[], piece_direct[],
    piece_direct_one[], piece_direct_two[], piece_three_words[];
__asm__(".pushsection .rodata.pieces, \"a\"\n"
        ".balign 4\n"
        "piece_one: mov x0, #1\n ret\n"
        "piece_two: mov x0, #2\n ret\n"
        // The last two instructions of a page; the code goes on into the next one.
        "piece_ten: mov x0, #10\n nop\n"
        "piece_add_one: add x0, x0, #1\n ret\n"
        "piece_add_two: add x0, x0, #2\n ret\n"
        // Entered by a return that no call made: goes back through x12.
        "piece_three: mov x0, #3\n br x12\n"
        "piece_four: mov x0, #4\n br x12\n"
        "piece_five: mov x0, #5\n ret\n"
        "piece_six: mov x0, #6\n ret\n"
        // Calls x0, and returns a number of its own: the call's return lies on this page.
        "piece_calls_seven: stp x29, x30, [sp, #-16]!\n blr x0\n mov x0, #7\n ldp x29, x30, [sp], #16\n ret\n"
        "piece_calls_eight: stp x29, x30, [sp, #-16]!\n blr x0\n mov x0, #8\n ldp x29, x30, [sp], #16\n ret\n"
        // At the start of a page: a call of the start of the page after the next, and at DIRECT_JUMP a jump to that
        // page's DIRECT_JUMP, whose code returns to this piece's caller.
        "piece_direct: stp x29, x30, [sp, #-16]!\n bl .+0x1ffc\n ldp x29, x30, [sp], #16\n ret\n"
        ".skip 0x100 - 16\n b .+0x2000\n"
        // The next page's code for those, in two versions.
        "piece_direct_one: mov x0, #1\n ret\n .skip 0x100 - 8\n mov x0, #11\n ret\n"
        "piece_direct_two: mov x0, #2\n ret\n .skip 0x100 - 8\n mov x0, #12\n ret\n"
        // What the first instruction of the first version becomes when it is rewritten.
        "piece_three_words: mov x0, #3\n"
        ".popsection\n");

// The physical pages, each mapped at one of the window's virtual pages at a time.
enum {
    A_JUMP,
    B_JUMP,
    SPAN_FIRST,
    A_SPAN_SECOND,
    B_SPAN_SECOND,
    A_RETURN,
    B_RETURN,
    DATA,
    A_OTHER,
    B_OTHER,
    A_CALLS,
    B_CALLS,
    A_SPACE,
    B_SPACE,
    DIRECT_CALLER,
    A_DIRECT,
    B_DIRECT,
    A_TURN,
    B_TURN,
    PHYSICAL_PAGES
};

// Where the direct jump of piece_direct lies in its page, and its target in the next page.
enum { DIRECT_JUMP = 0x100, DIRECT_WORDS = DIRECT_JUMP / 4 + 2 };
static uint32_t physical[PHYSICAL_PAGES][1024] __attribute__((aligned(4096)));

// The window's virtual pages. Each caller of piece_direct is two pages before the one that it calls, so that a flush
// of that one is not taken for a flush of code in the page before it, where the jumps to the caller have checked.
#define WINDOW 0x80000000ull
enum {
    JUMP_PAGE,
    SPAN_PAGE,
    SPAN_NEXT_PAGE,
    RETURN_PAGE,
    DATA_PAGE,
    OTHER_CALLER_PAGE,
    OTHER_GAP_PAGE,
    OTHER_PAGE,
    CALLS_PAGE,
    SPACE_PAGE,
    DIRECT_PAGE,
    DIRECT_GAP_PAGE,
    DIRECT_NEXT_PAGE,
    ALIAS_PAGE,
    ALIAS_GAP_PAGE,
    ALIAS_NEXT_PAGE,
    TURN_PAGE,
    WINDOW_PAGES
};
#define VIRTUAL(page) (WINDOW + 0x1000ull * (page))

static uint64_t level1[512] __attribute__((aligned(4096)));
static uint64_t level2[512] __attribute__((aligned(4096)));
static uint64_t level3[512] __attribute__((aligned(4096)));

enum { TABLE = 3, BLOCK = 1, PAGE = 3, ACCESSED = 1 << 10, NOT_GLOBAL = 1 << 11, INNER_SHAREABLE = 3 << 8 };

static volatile uint32_t other_ready, moved, rewritten, other_done;
static volatile uint64_t other_calls;

static void put(unsigned page, unsigned offset, const uint32_t* piece, unsigned words) {
    for (unsigned i = 0; i < words; i++) {
        physical[page][offset / 4 + i] = piece[i];
    }
}

// Maps the virtual page at the physical one, and invalidates the virtual page alone, on this CPU or on all.
static void map(unsigned page, unsigned physical_page, bool broadcast) {
    level3[page] = (uintptr_t)physical[physical_page] | ACCESSED | INNER_SHAREABLE | PAGE;
    const uint64_t operand = VIRTUAL(page) >> 12;
    if (broadcast) {
        __asm__ volatile("dsb ishst; tlbi vaae1is, %0; dsb ish; isb" ::"r"(operand) : "memory");
    } else {
        __asm__ volatile("dsb ishst; tlbi vaae1, %0; dsb nsh; isb" ::"r"(operand) : "memory");
    }
}

// Makes `asid` the address space of TTBR0_EL1, with the same tables.
static void use_asid(uint64_t asid) { WRITE_SYSREG(ttbr0_el1, (uintptr_t)level1 | asid << 48); }

// Maps the page of address space 1 at the physical one from address space 2, and invalidates it there with `tlbi`,
// whose operand, where it has one, names address space 1.
#define MOVE_IN_SPACE_2(physical_page, tlbi, operand)                                                             \
    do {                                                                                                          \
        use_asid(2);                                                                                              \
        level3[SPACE_PAGE] = (uintptr_t)physical[physical_page] | ACCESSED | NOT_GLOBAL | INNER_SHAREABLE | PAGE; \
        __asm__ volatile("dsb ishst; " tlbi "; dsb nsh; isb" ::"r"(operand) : "memory");                          \
        use_asid(1);                                                                                              \
    } while (0)

static void mmu_on(void) {
    WRITE_SYSREG(mair_el1, 0xff);  // attribute 0: normal memory
    // 39 bits from level 1, 4 KB pages, write-back inner shareable walks, TTBR1 off, 40-bit physical addresses.
    WRITE_SYSREG(tcr_el1, 25 | 1 << 8 | 1 << 10 | 3 << 12 | 1 << 23 | 2ull << 32);
    WRITE_SYSREG(ttbr0_el1, (uintptr_t)level1);
    __asm__ volatile("dsb sy; tlbi vmalle1; dsb sy; isb" ::: "memory");
    WRITE_SYSREG(sctlr_el1, READ_SYSREG(sctlr_el1) | 1 | 1 << 2 | 1 << 12);
}

typedef uint64_t (*Target)(void);
typedef uint64_t (*Caller)(void (*)(void));

// Calls `address` `rounds` times from one call site, each time expecting `expected`.
static void __attribute__((noinline)) calls(uint64_t address, uint64_t expected, int rounds) {
    Target volatile target = (Target)address;
    for (int i = 0; i < rounds; i++) {
        CHECK_EQ(target(), expected);
    }
}

// Jumps through a register, on a page of their own so that no caller's block goes on into them: each has a
// prediction of its own.
__asm__(".pushsection .text.turns, \"ax\"\n"
        ".balign 4096\n"
        "in_turn_moved_jump: br x0\n"
        ".balign 64\n"
        "in_turn_rewritten_jump: br x0\n"
        ".balign 64\n"
        "in_turn_other_space_jump: br x0\n"
        ".balign 64\n"
        "left_once_jump: br x0\n"
        ".balign 4096\n"
        ".popsection\n");

// Goes through `name`_jump to `left` and `kept` in turn, three times each, ending on `kept`, so that the jump
// predicts `kept` and keeps `left` as its second prediction; then `between`, and again in turn, with `left` expected
// to return `after`. Few enough turns that each changes the prediction.
#define IN_TURN(name)                                                                                     \
    extern uint64_t name##_jump(Target target);                                                           \
    static void __attribute__((noinline))                                                                 \
    name(uint64_t left, uint64_t before, uint64_t after, void (*between)(void)) {                         \
        const uint64_t kept = (uintptr_t)spending_targets;                                                \
        for (int phase = 0; phase < 2; phase++) {                                                         \
            for (int i = 0; i < 6; i++) {                                                                 \
                CHECK_EQ(name##_jump((Target)(i & 1 ? kept : left)), i & 1 ? 0 : phase ? after : before); \
            }                                                                                             \
            if (!phase) {                                                                                 \
                between();                                                                                \
            }                                                                                             \
        }                                                                                                 \
    }
IN_TURN(in_turn_moved)
IN_TURN(in_turn_rewritten)
IN_TURN(in_turn_other_space)

extern uint64_t left_once_jump(Target target);

// A jump that predicts the turns' page without having gone there by that prediction, and then keeps it as its second
// prediction; the page then moves, announced by a flush of it alone, and the jump back there must follow it. Nothing
// else leads to the page meanwhile, so only what the jump kept of its second prediction marks the page for the flush.
// Each target is jumped to twice: the first jump to a target that the jump cache does not hold only fills it.
static void __attribute__((noinline)) left_once(uint64_t after) {
    const Target third = (Target)((uintptr_t)spending_targets + 16), left = (Target)VIRTUAL(TURN_PAGE),
                 kept = (Target)(uintptr_t)spending_targets;
    // The move back ends every check of the page and takes its blocks out of the jump cache.
    map(TURN_PAGE, A_TURN, false);
    for (int i = 0; i < 2; i++) {
        CHECK_EQ(left_once_jump(third), 0);
    }
    // The jump predicts the page, and keeps `third` as its second prediction.
    for (int i = 0; i < 2; i++) {
        CHECK_EQ(left_once_jump(left), 1);
    }
    // It predicts `kept`, and keeps the page as its second prediction.
    for (int i = 0; i < 2; i++) {
        CHECK_EQ(left_once_jump(kept), 0);
    }
    map(TURN_PAGE, B_TURN, false);
    CHECK_EQ(left_once_jump(left), after);
}

// Goes to `address` by a return that no call made; the code there comes back through x12.
static uint64_t __attribute__((noinline)) return_to(uint64_t address) {
    register uint64_t x0 __asm__("x0");
    register uint64_t to __asm__("x1") = address;
    __asm__ volatile("adr x12, 1f\n"
                     "mov x11, x30\n"
                     "mov x30, x1\n"
                     "ret\n"
                     "1: mov x30, x11\n"
                     : "=r"(x0)
                     : "r"(to)
                     : "x11", "x12", "memory");
    return x0;
}

static volatile bool move_calls_page;

// Called from the calls' page: moves that page under its own return when asked.
static void callee(void) {
    if (move_calls_page) {
        map(CALLS_PAGE, B_CALLS, false);
    }
}

// Flushes the data page, which no jump leads to, as a munmap of a buffer would.
static void flush_data(void) {
    *(volatile uint64_t*)VIRTUAL(DATA_PAGE) += 1;
    map(DATA_PAGE, DATA, false);
}

// After a flush of a page that no jump leads to, moves the page that the jumps in turn leave, announced by a flush
// of it alone.
static void move_turn_page(void) {
    flush_data();
    map(TURN_PAGE, B_TURN, false);
}

// Rewrites the first instruction of the code that the jumps in turn leave.
static void rewrite_turn_page(void) {
    physical[B_TURN][0] = piece_three_words[0];
    __asm__ volatile("dc cvau, %0; dsb ish; ic ivau, %1; dsb ish; isb" ::"r"(&physical[B_TURN][0]),
                     "r"(VIRTUAL(TURN_PAGE))
                     : "memory");
}

// Moves the page of address space 1 that the jumps in turn leave, from address space 2, by page.
static void move_space_page(void) { MOVE_IN_SPACE_2(A_SPACE, "tlbi vae1, %0", 1ull << 48 | VIRTUAL(SPACE_PAGE) >> 12); }

// The call of `page`'s piece_direct, whose next page holds the code that it calls.
static uint64_t call_direct(unsigned page) { return ((Target)VIRTUAL(page))(); }

// The same, by the piece's direct jump.
static uint64_t jump_direct(unsigned page) { return ((Target)(VIRTUAL(page) + DIRECT_JUMP))(); }

// The call in turn, to spending_targets' code on odd calls and to the code of OTHER_PAGE on even ones, whose
// prediction of that page is its first or its second: there the call returns `now` once the change to the page is
// seen done (`after`), and `before` or `now` until then. Whether the call went to OTHER_PAGE. Each loop that makes
// the call has it inlined, so that its call is one of its own, with predictions of its own.
static inline __attribute__((always_inline)) bool call_in_turn(bool after, uint64_t before, uint64_t now) {
    const bool elsewhere = other_calls & 1;
    Target volatile turn = (Target)(elsewhere ? (uintptr_t)spending_targets : VIRTUAL(OTHER_PAGE));
    const uint64_t turned = turn();
    other_calls = other_calls + 1;
    if (elsewhere) {
        CHECK_EQ(turned, 0);
    } else if (after) {
        CHECK_EQ(turned, now);
    } else {
        CHECK(turned == before || turned == now);
    }
    return !elsewhere;
}

// Calls through a register and a direct call, each to the code of OTHER_PAGE.
static void other_cpu(void) {
    mmu_on();
    Target volatile target = (Target)VIRTUAL(OTHER_PAGE);
    other_ready = 1;
    for (;;) {
        const bool after = __atomic_load_n(&moved, __ATOMIC_ACQUIRE);
        __asm__ volatile("isb" ::: "memory");
        const uint64_t value = target();
        const uint64_t direct = call_direct(OTHER_CALLER_PAGE);
        // A call that goes there and elsewhere in turn.
        const bool there = call_in_turn(after, 5, 6);
        if (after) {
            CHECK_EQ(value, 6);
            CHECK_EQ(direct, 6);
            if (there) {
                break;
            }
            continue;
        }
        // The move may be seen before the flag that says it is done.
        CHECK(value == 5 || value == 6);
        CHECK(direct == 5 || direct == 6);
    }
    __atomic_store_n(&other_done, 1, __ATOMIC_RELEASE);
    // Then the code there rewritten by the other CPU, under the call in turn, whose prediction of it is its first or
    // its second: once the rewrite is seen done, the call runs the new code.
    for (;;) {
        const bool after = __atomic_load_n(&rewritten, __ATOMIC_ACQUIRE);
        __asm__ volatile("isb" ::: "memory");
        if (call_in_turn(after, 6, 3) && after) {
            break;
        }
    }
    __atomic_store_n(&other_done, 2, __ATOMIC_RELEASE);
}

void secondary_main(unsigned cpu) {
    if (cpu == 1) {
        other_cpu();
    }
}

int main(void) {
    put(A_JUMP, 0, piece_one, 2);
    put(B_JUMP, 0, piece_two, 2);
    put(SPAN_FIRST, 0xff8, piece_ten, 2);
    put(A_SPAN_SECOND, 0, piece_add_one, 2);
    put(B_SPAN_SECOND, 0, piece_add_two, 2);
    put(A_RETURN, 0, piece_three, 2);
    put(B_RETURN, 0, piece_four, 2);
    put(A_OTHER, 0, piece_five, 2);
    put(B_OTHER, 0, piece_six, 2);
    put(A_CALLS, 0, piece_calls_seven, 5);
    put(B_CALLS, 0, piece_calls_eight, 5);
    put(A_SPACE, 0, piece_one, 2);
    put(B_SPACE, 0, piece_two, 2);
    put(DIRECT_CALLER, 0, piece_direct, DIRECT_WORDS);
    put(A_DIRECT, 0, piece_direct_one, DIRECT_WORDS);
    put(B_DIRECT, 0, piece_direct_two, DIRECT_WORDS);
    put(A_TURN, 0, piece_one, 2);
    put(B_TURN, 0, piece_two, 2);
    __asm__ volatile("dsb sy; ic iallu; dsb sy; isb" ::: "memory");

    // RAM one to one as a block; the window through level 3.
    level1[1] = 0x40000000 | ACCESSED | INNER_SHAREABLE | BLOCK;
    level1[2] = (uintptr_t)level2 | TABLE;
    level2[0] = (uintptr_t)level3 | TABLE;
    _Static_assert(
        OTHER_CALLER_PAGE + 2 == OTHER_PAGE && DIRECT_PAGE + 2 == DIRECT_NEXT_PAGE && ALIAS_PAGE + 2 == ALIAS_NEXT_PAGE,
        "callers two pages before their targets");
    // The gaps stay unmapped.
    const unsigned first[WINDOW_PAGES] = {A_JUMP,        SPAN_FIRST,     A_SPAN_SECOND, A_RETURN,      DATA,
                                          DIRECT_CALLER, PHYSICAL_PAGES, A_OTHER,       A_CALLS,       A_SPACE,
                                          DIRECT_CALLER, PHYSICAL_PAGES, A_DIRECT,      DIRECT_CALLER, PHYSICAL_PAGES,
                                          B_DIRECT,      A_TURN};
    for (unsigned page = 0; page < WINDOW_PAGES; page++) {
        if (first[page] < PHYSICAL_PAGES) {
            level3[page] = (uintptr_t)physical[first[page]] | ACCESSED | INNER_SHAREABLE | PAGE;
        }
    }
    level3[SPACE_PAGE] |= NOT_GLOBAL;
    mmu_on();

    for (int spend = 0; SPEND_MOVES && spend < SPENDING_TARGETS; spend++) {
        calls((uintptr_t)spending_targets + 16 * spend, 0, 4);
    }

    // A call through a register, whose target's page moves.
    calls(VIRTUAL(JUMP_PAGE), 1, ROUNDS);
    flush_data();
    calls(VIRTUAL(JUMP_PAGE), 1, ROUNDS);
    map(JUMP_PAGE, B_JUMP, false);
    calls(VIRTUAL(JUMP_PAGE), 2, ROUNDS);

    // A target whose code starts on one page and goes on into the next, of which only the next moves.
    calls(VIRTUAL(SPAN_PAGE) + 0xff8, 11, ROUNDS);
    flush_data();
    map(SPAN_NEXT_PAGE, B_SPAN_SECOND, false);
    calls(VIRTUAL(SPAN_PAGE) + 0xff8, 12, ROUNDS);

    // A return that no call predicted, which keeps a prediction of its own.
    for (int i = 0; i < ROUNDS; i++) {
        CHECK_EQ(return_to(VIRTUAL(RETURN_PAGE)), 3);
    }
    flush_data();
    CHECK_EQ(return_to(VIRTUAL(RETURN_PAGE)), 3);
    map(RETURN_PAGE, B_RETURN, false);
    for (int i = 0; i < ROUNDS; i++) {
        CHECK_EQ(return_to(VIRTUAL(RETURN_PAGE)), 4);
    }

    // A return into a page that moves while the call is out: the call's prediction of it goes with the page.
    Caller volatile caller = (Caller)VIRTUAL(CALLS_PAGE);
    for (int i = 0; i < ROUNDS; i++) {
        CHECK_EQ(caller(callee), 7);
        if (i % 16 == 0) {
            flush_data();
        }
    }
    move_calls_page = true;
    CHECK_EQ(caller(callee), 8);
    move_calls_page = false;
    CHECK_EQ(caller(callee), 8);

    // Direct calls and jumps to the next page, from one piece of code at two virtual pages whose next pages map
    // different code, in turn; then with the next page moved, and with its code rewritten.
    for (int i = 0; i < ROUNDS; i++) {
        CHECK_EQ(call_direct(DIRECT_PAGE), 1);
        CHECK_EQ(jump_direct(DIRECT_PAGE), 11);
        if (i % 16 == 0) {
            flush_data();
        }
    }
    for (int i = 0; i < ROUNDS; i++) {
        CHECK_EQ(call_direct(ALIAS_PAGE), 2);
        CHECK_EQ(call_direct(DIRECT_PAGE), 1);
        CHECK_EQ(jump_direct(ALIAS_PAGE), 12);
        CHECK_EQ(jump_direct(DIRECT_PAGE), 11);
    }
    map(DIRECT_NEXT_PAGE, B_DIRECT, false);
    for (int i = 0; i < ROUNDS; i++) {
        CHECK_EQ(call_direct(DIRECT_PAGE), 2);
        CHECK_EQ(jump_direct(DIRECT_PAGE), 12);
    }
    physical[B_DIRECT][0] = piece_three_words[0];
    __asm__ volatile("dc cvau, %0; dsb ish; ic ivau, %1; dsb ish; isb" ::"r"(&physical[B_DIRECT][0]),
                     "r"(VIRTUAL(DIRECT_NEXT_PAGE))
                     : "memory");
    CHECK_EQ(call_direct(DIRECT_PAGE), 3);
    CHECK_EQ(call_direct(ALIAS_PAGE), 3);

    // Jumps in turn, whose second prediction's page moves, then has its code rewritten.
    in_turn_moved(VIRTUAL(TURN_PAGE), 1, 2, move_turn_page);
    in_turn_rewritten(VIRTUAL(TURN_PAGE), 2, 3, rewrite_turn_page);
    left_once(3);

    // A jump of address space 1, whose page moves while the CPU is in address space 2.
    use_asid(1);
    calls(VIRTUAL(SPACE_PAGE), 1, ROUNDS);
    MOVE_IN_SPACE_2(B_SPACE, "tlbi aside1, %0", 1ull << 48);
    calls(VIRTUAL(SPACE_PAGE), 2, ROUNDS);
    MOVE_IN_SPACE_2(A_SPACE, "tlbi vae1, %0", 1ull << 48 | VIRTUAL(SPACE_PAGE) >> 12);
    calls(VIRTUAL(SPACE_PAGE), 1, ROUNDS);
    // Flushes of other pages, made from the other space, leave the jump working.
    use_asid(2);
    flush_data();
    use_asid(1);
    calls(VIRTUAL(SPACE_PAGE), 1, ROUNDS);
    MOVE_IN_SPACE_2(B_SPACE, "tlbi vmalle1", 0ull);
    calls(VIRTUAL(SPACE_PAGE), 2, ROUNDS);
    // The same with jumps in turn, whose second prediction is of the page.
    in_turn_other_space(VIRTUAL(SPACE_PAGE), 2, 1, move_space_page);
    use_asid(0);

    if (CPUS > 1) {
        CHECK_EQ(psci_cpu_on(1, _start), 0);
        while (!other_ready || other_calls < OTHER_ROUNDS) {
            flush_data();
        }
        map(OTHER_PAGE, B_OTHER, true);
        __atomic_store_n(&moved, 1, __ATOMIC_RELEASE);
        while (!__atomic_load_n(&other_done, __ATOMIC_ACQUIRE)) {
        }
        const uint64_t calls_then = other_calls;
        while (other_calls < calls_then + OTHER_ROUNDS) {
        }
        physical[B_OTHER][0] = piece_three_words[0];
        __asm__ volatile("dc cvau, %0; dsb ish; ic ivau, %1; dsb ish; isb" ::"r"(&physical[B_OTHER][0]),
                         "r"(VIRTUAL(OTHER_PAGE))
                         : "memory");
        __atomic_store_n(&rewritten, 1, __ATOMIC_RELEASE);
        while (__atomic_load_n(&other_done, __ATOMIC_ACQUIRE) != 2) {
        }
    }
    print("prediction flush checks passed on %d CPUs\n", CPUS);
    return 0;
}
