// A loop of paired stores with a written-back base, counted down by a flag-setting subtraction of a constant, as a
// kernel's memset and clear_page are, translated again as a region. Each round's subtraction makes the flags that
// the round before left meaningless, and its way round goes to the region's head by way of code after the region's
// end: the region holds neither those flags nor the constants of the subtraction in memory. The stores are those of
// the loop, the flags after it are those of its last subtraction, and a fault on its last store of a round finds
// the base before its write back, the count and the flags of the round before.

#include "guest.h"
#include "resume_vectors.h"

enum { ROUNDS = 40, FAULTING_ROUND = 30 };

/// Stores `value` in `bytes` from `to` (at least 64) in rounds of 64, and returns NZCV after the last round's count,
/// or -1 where a fault left the loop.
int64_t fill_rounds(uint64_t* to, uint64_t value, int64_t bytes);
extern const uint32_t fill_store[];
/// What the fault found: the base (x0), the return address, the syndrome, the saved PSTATE and the count (x2).
uint64_t fault_state[5];

__asm__(".pushsection .text.fill, \"ax\"\n"
        ".balign 4096\n"
        ".global fill_rounds\n"
        "fill_rounds:\n"
        "    sub x0, x0, #16\n"
        ".global fill_loop\n"
        "fill_loop:\n"
        "    stp x1, x1, [x0, #16]\n"
        "    stp x1, x1, [x0, #32]\n"
        "    stp x1, x1, [x0, #48]\n"
        ".global fill_store\n"
        "fill_store:\n"
        "    stp x1, x1, [x0, #64]!\n"
        "    subs x2, x2, #64\n"
        "    b.gt fill_loop\n"
        "    mrs x0, nzcv\n"
        "    ret\n"
        "fill_resume:\n"
        "    mov x0, #-1\n"
        "    ret\n"
        ".global fault_entry\n"
        "fault_entry:\n"
        "    ldr x9, =fault_state\n"
        "    str x0, [x9]\n"
        "    str x2, [x9, #32]\n"
        "    add x9, x9, #8\n"
        "    adr x12, fill_resume\n"
        "    b fault_return\n"
        ".ltorg\n"
        ".popsection\n");

enum { WORDS = 64 * 8 };
static uint64_t area[WORDS + 8];

int main(void) {
    // A count that ends at zero leaves Z and C; one that goes below zero N alone.
    for (int round = 0; round < ROUNDS; round++) {
        const int64_t bytes = round % 2 ? 64 * 64 : 64 * 63 + 32;
        const uint64_t value = 0x0101010101010101u * (round + 1);
        memset(area, 0, sizeof(area));
        CHECK_EQ(fill_rounds(area, value, bytes), round % 2 ? 0x60000000 : 0x80000000);
        for (int j = 0; j < WORDS + 8; j++) {
            CHECK_EQ(area[j], j < WORDS ? value : 0);
        }
    }

    // The area ends at the end of RAM, so that round FAULTING_ROUND's last store faults before its write back.
    set_resume_vectors();
    const uintptr_t end = 16u << 20;
    uint64_t* const to = (uint64_t*)(end - 48 - 64 * FAULTING_ROUND);
    for (int round = 0; round < ROUNDS; round++) {
        memset(fault_state, 0, sizeof(fault_state));
        CHECK_EQ(fill_rounds(to, round, 64 * 64), -1);
        CHECK_EQ(fault_state[0], end - 64);
        CHECK_EQ(fault_state[1], (uintptr_t)fill_store);
        CHECK_EQ(fault_state[2] >> 26, 0x25);  // a data abort at the same level
        CHECK_EQ(fault_state[3] >> 28, 0x2);   // C, of the count of the round before, still above zero
        CHECK_EQ(fault_state[4], 64 * (64 - FAULTING_ROUND));
        CHECK_EQ(to[0], round);
    }
    print("zeroing region checks passed\n");
    return 0;
}
