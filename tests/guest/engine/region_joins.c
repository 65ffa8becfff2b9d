// A load after a label that the region's code reaches both from a load through the same base register and from a
// branch around it: the way round the branch has not looked the page up, so the load after the label looks it up
// itself, and faults where its own address reaches nothing.

#include "guest.h"
#include "resume_vectors.h"

enum { ENTRIES = 64, FAULTING_ENTRY = 40, ROUNDS = 24 };

static const uintptr_t NOTHING = 0x90000000u;

/// What the fault found: the return address, the syndrome and the saved PSTATE.
uint64_t fault_state[3];
uint64_t joined_sum(const uint64_t* const* table, const uint64_t* first_too, uint64_t count);
extern const uint32_t joined_load[];

// Adds the second word that each entry of the table points to, and the first where `first_too` says so. A fault
// notes the return address and the syndrome, and returns -1 from the loop.
__asm__(".pushsection .text.joins, \"ax\"\n"
        ".balign 4096\n"
        ".global joined_sum\n"
        "joined_sum:\n"
        "    mov x3, #0\n"
        "    mov x6, #0\n"
        "1:  ldr x9, [x0, x3, lsl #3]\n"
        "    ldr x10, [x1, x3, lsl #3]\n"
        "    cbz x10, 2f\n"
        "    ldr x4, [x9]\n"
        "    add x6, x6, x4\n"
        "2:\n"
        ".global joined_load\n"
        "joined_load:\n"
        "    ldr x5, [x9, #8]\n"
        "    add x6, x6, x5\n"
        "    add x3, x3, #1\n"
        "    cmp x3, x2\n"
        "    b.ne 1b\n"
        "    mov x0, x6\n"
        "    ret\n"
        "joined_resume:\n"
        "    mov x0, #-1\n"
        "    ret\n"
        ".global fault_entry\n"
        "fault_entry:\n"
        "    ldr x9, =fault_state\n"
        "    adr x12, joined_resume\n"
        "    b fault_return\n"
        ".ltorg\n"
        ".popsection\n");

static uint64_t values[ENTRIES][2];
static const uint64_t* table[ENTRIES];
static uint64_t first_too[ENTRIES];

int main(void) {
    set_resume_vectors();
    uint64_t expected = 0;
    for (int i = 0; i < ENTRIES; i++) {
        values[i][0] = 0x1000u * i + 7;
        values[i][1] = 0x10u * i + 3;
        table[i] = values[i];
        first_too[i] = i % 3 != 1;
        expected += values[i][1] + (first_too[i] ? values[i][0] : 0);
    }
    for (int round = 0; round < ROUNDS; round++) {
        CHECK_EQ(joined_sum(table, first_too, ENTRIES), expected);
    }
    // The entry that faults comes round the branch, after entries that loaded their first words.
    first_too[FAULTING_ENTRY] = 0;
    table[FAULTING_ENTRY] = (const uint64_t*)(NOTHING - 8);
    for (int round = 0; round < ROUNDS; round++) {
        fault_state[0] = fault_state[1] = 0;
        CHECK_EQ(joined_sum(table, first_too, ENTRIES), ~(uint64_t)0);
        CHECK_EQ(fault_state[0], (uintptr_t)joined_load);
        CHECK_EQ(fault_state[1] >> 26, 0x25);  // a data abort at the same level
    }
    print("region join checks passed\n");
    return 0;
}
