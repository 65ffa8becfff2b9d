// A loop whose region has four blocks, each ending in a call through a register: each call keeps its own prediction
// of where it goes and of where its callee returns to. The callees are rewritten and the table of them turned round
// between rounds, so that every prediction goes stale in its turn, and the sum follows each change.

#include "guest.h"

enum { PAGE = 4096, CALLEES = 4, CALLEE_WORDS = 4, CALLS = 64, ROUNDS = 24 };

static uint32_t callee_code[PAGE / 4] __attribute__((aligned(PAGE)));
static uint64_t callees[CALLEES];

static uint32_t movz_w0(uint32_t value) { return 0x52800000u | (value & 0xffff) << 5; }
static const uint32_t RET = 0xd65f03c0u;

uint64_t region_calls(const uint64_t* table, uint64_t count);

// Call i goes through entry i % 4 of the table, and adds what it returns shifted by that number.
__asm__(".pushsection .text.region_calls, \"ax\"\n"
        ".balign 4096\n"
        ".global region_calls\n"
        "region_calls:\n"
        "    stp x29, x30, [sp, #-16]!\n"
        "    mov x5, x0\n"
        "    mov x3, #0\n"
        "    mov x4, #0\n"
        "1:  tbnz x3, #0, 3f\n"
        "    tbnz x3, #1, 2f\n"
        "    ldr x6, [x5]\n"
        "    blr x6\n"
        "    add x4, x4, x0\n"
        "    b 5f\n"
        "2:  ldr x6, [x5, #16]\n"
        "    blr x6\n"
        "    add x4, x4, x0, lsl #2\n"
        "    b 5f\n"
        "3:  tbnz x3, #1, 4f\n"
        "    ldr x6, [x5, #8]\n"
        "    blr x6\n"
        "    add x4, x4, x0, lsl #1\n"
        "    b 5f\n"
        "4:  ldr x6, [x5, #24]\n"
        "    blr x6\n"
        "    add x4, x4, x0, lsl #3\n"
        "5:  add x3, x3, #1\n"
        "    cmp x3, x1\n"
        "    b.ne 1b\n"
        "    mov x0, x4\n"
        "    ldp x29, x30, [sp], #16\n"
        "    ret\n"
        ".popsection\n");

static void write_callee(int i, uint32_t value) {
    callee_code[i * CALLEE_WORDS] = movz_w0(value);
    callee_code[i * CALLEE_WORDS + 1] = RET;
}

int main(void) {
    uint32_t values[CALLEES];
    for (int i = 0; i < CALLEES; i++) {
        values[i] = 3 + 5 * i;
        write_callee(i, values[i]);
        callees[i] = (uintptr_t)&callee_code[i * CALLEE_WORDS];
    }
    __builtin___clear_cache((char*)callee_code, (char*)(callee_code + CALLEES * CALLEE_WORDS));
    for (uint32_t round = 0; round < ROUNDS; round++) {
        uint64_t expected = 0;
        for (int i = 0; i < CALLEES; i++) {
            expected += (uint64_t)values[(i + round) % CALLEES] << i;
        }
        for (int run = 0; run < 8; run++) {
            CHECK_EQ(region_calls(callees, CALLS), expected * (CALLS / CALLEES));
        }
        // One callee computes something else, and the table turns by one, so that each call goes elsewhere.
        values[round % CALLEES] += 100 + round;
        write_callee(round % CALLEES, values[round % CALLEES]);
        __builtin___clear_cache((char*)callee_code, (char*)(callee_code + CALLEES * CALLEE_WORDS));
        const uint64_t first = callees[0];
        for (int i = 0; i < CALLEES - 1; i++) {
            callees[i] = callees[i + 1];
        }
        callees[CALLEES - 1] = first;
    }
    print("region call checks passed\n");
    return 0;
}
