// Code that runs often enough to be translated again as a region of several blocks: it computes what its blocks
// would, rewriting any of them takes effect, and a fault in the middle of one of its loops finds the registers, the
// flags and the return address of the faulting instruction.

#include "guest.h"
#include "resume_vectors.h"

typedef uint32_t (*Choice)(uint32_t);

enum { PAGE = 4096, ENTRIES = 64, FAULTING_ENTRY = 40, ROUNDS = 24 };

static uint32_t page_code[PAGE / 4] __attribute__((aligned(PAGE)));

static uint32_t movz_w0(uint32_t value) { return 0x52800000u | (value & 0xffff) << 5; }
static const uint32_t RET = 0xd65f03c0u;

/// CBNZ w0 over `words` instructions forwards.
static uint32_t cbnz_w0(uint32_t words) { return 0x35000000u | (words & 0x7ffff) << 5; }

static void sync_code(void* start, size_t size) { __builtin___clear_cache((char*)start, (char*)start + size); }

static uint32_t choose(uint32_t which) { return ((Choice)(uintptr_t)page_code)(which); }

// A loop that adds the words that a table of addresses points to, skipping null ones, which the last instruction of
// its first block branches over. A fault on a load leaves through `fault_entry`, which notes the loop's registers (the
// faulting load's own destination too, which every round writes), the return address, the syndrome and the saved
// PSTATE, and returns -1 from the loop.
uint64_t fault_state[6];
uint64_t region_sum(const uint64_t* const* table, uint64_t count);
extern const uint32_t sum_load[];

__asm__(".pushsection .text.regions, \"ax\"\n"
        ".balign 4096\n"
        ".global region_sum\n"
        "region_sum:\n"
        "    mov x2, #0\n"
        "    mov x3, #0\n"
        "1:  ldr x4, [x0, x3, lsl #3]\n"
        "    cbz x4, 2f\n"
        ".global sum_load\n"
        "sum_load:\n"
        "    ldr x5, [x4]\n"
        "    add x2, x2, x5\n"
        "2:  add x3, x3, #1\n"
        "    cmp x3, x1\n"
        "    b.ne 1b\n"
        "    mov x0, x2\n"
        "    ret\n"
        "sum_resume:\n"
        "    mov x0, #-1\n"
        "    ret\n"
        ".global fault_entry\n"
        "fault_entry:\n"
        "    ldr x9, =fault_state\n"
        "    stp x2, x3, [x9]\n"
        "    str x5, [x9, #40]\n"
        "    add x9, x9, #16\n"
        "    adr x12, sum_resume\n"
        "    b fault_return\n"
        ".ltorg\n"
        ".popsection\n");

static uint64_t values[ENTRIES];
static const uint64_t* table[ENTRIES];

int main(void) {
    // Both ways of a conditional branch, called turn about: the region has both, and rewriting either alone, the way
    // that its first block runs on into or the one that a later block of the region holds, or the branch, takes effect.
    page_code[0] = cbnz_w0(3);
    page_code[1] = movz_w0(10);
    page_code[2] = RET;
    page_code[3] = movz_w0(20);
    page_code[4] = RET;
    sync_code(page_code, 5 * 4);
    uint32_t ways[2] = {10, 20};
    for (uint32_t round = 0; round < ROUNDS; round++) {
        for (int i = 0; i < 32; i++) {
            CHECK_EQ(choose(0), ways[0]);
            CHECK_EQ(choose(1), ways[1]);
        }
        const unsigned way = round % 2;
        ways[way] = (way ? 21 : 11) + round;
        page_code[way ? 3 : 1] = movz_w0(ways[way]);
        sync_code(&page_code[way ? 3 : 1], 4);
    }
    // The branch now goes the other way.
    page_code[0] = cbnz_w0(1);
    sync_code(page_code, 4);
    for (int i = 0; i < 32; i++) {
        CHECK_EQ(choose(0), ways[0]);
        CHECK_EQ(choose(1), ways[0]);
    }

    // A loop of blocks, run often: its sum is the one that the program works out itself.
    uint64_t expected = 0;
    for (int i = 0; i < ENTRIES; i++) {
        values[i] = 0x1000u * i + 7;
        table[i] = i % 5 == 3 ? 0 : &values[i];
        expected += i % 5 == 3 ? 0 : values[i];
    }
    for (int round = 0; round < ROUNDS; round++) {
        CHECK_EQ(region_sum(table, ENTRIES), expected);
    }

    // A fault in the middle of it: the registers are those after the entries before, the faulting load's destination
    // still the word of the entry before, and the return address is the load's own.
    set_resume_vectors();
    uint64_t before = 0;
    for (int i = 0; i < FAULTING_ENTRY; i++) {
        before += table[i] ? values[i] : 0;
    }
    table[FAULTING_ENTRY] = (const uint64_t*)(uintptr_t)0x90000000u;
    for (int round = 0; round < ROUNDS; round++) {
        memset(fault_state, 0, sizeof(fault_state));
        CHECK_EQ(region_sum(table, ENTRIES), ~(uint64_t)0);
        CHECK_EQ(fault_state[0], before);
        CHECK_EQ(fault_state[1], FAULTING_ENTRY);
        CHECK_EQ(fault_state[2], (uintptr_t)sum_load);
        CHECK_EQ(fault_state[3] >> 26, 0x25);  // a data abort at the same level
        CHECK_EQ(fault_state[4] >> 28, 0x8);   // N, of the comparison of FAULTING_ENTRY with ENTRIES
        CHECK_EQ(fault_state[5], values[FAULTING_ENTRY - 1]);
    }
    print("region checks passed\n");
    return 0;
}
