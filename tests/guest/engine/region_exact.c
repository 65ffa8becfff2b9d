// A loop of exact products and sums of doubles that is translated again as a region. No result raises the inexact
// flag, so every run of its double arithmetic takes its way one operation at a time, and the region goes on in a copy
// of the code after the run: the loop stays in the region, its results are the exact ones, and a fault on the copy's
// store finds the registers, the flags and the return address of the store, with the inexact flag still clear.

#include "guest.h"
#include "resume_vectors.h"

enum { COUNT = 160, ROUNDS = 40, FAULTING_ENTRY = 100 };

/// out[j] = in[j] + x * factors[j] for `bytes` / 8 doubles; 0, or -1 where a fault left the loop.
int64_t exact_row(const double* in, const double* factors, double* out, uint64_t bytes, double x);
extern const uint32_t exact_store[];
/// What the fault found: the loop's offset (x5), the return address, the syndrome, the saved PSTATE, d1, d2 and FPSR.
uint64_t fault_state[7];

__asm__(".pushsection .text.exact, \"ax\"\n"
        ".balign 4096\n"
        ".global exact_row\n"
        "exact_row:\n"
        "    mov x5, #0\n"
        ".global exact_loop\n"
        "exact_loop:\n"
        "    ldr d2, [x1, x5]\n"
        "    ldr d1, [x0, x5]\n"
        "    fmul d2, d0, d2\n"
        "    fadd d1, d1, d2\n"
        ".global exact_store\n"
        "exact_store:\n"
        "    str d1, [x2, x5]\n"
        "    add x5, x5, #8\n"
        "    cmp x5, x3\n"
        "    b.ne exact_loop\n"
        "    mov x0, #0\n"
        "    ret\n"
        "exact_resume:\n"
        "    mov x0, #-1\n"
        "    ret\n"
        ".global fault_entry\n"
        "fault_entry:\n"
        "    ldr x9, =fault_state\n"
        "    str x5, [x9]\n"
        "    fmov x10, d1\n"
        "    fmov x11, d2\n"
        "    stp x10, x11, [x9, #32]\n"
        "    mrs x10, fpsr\n"
        "    str x10, [x9, #48]\n"
        "    add x9, x9, #8\n"
        "    adr x12, exact_resume\n"
        "    b fault_return\n"
        ".ltorg\n"
        ".popsection\n");

static uint64_t to_bits(double x) {
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    return bits;
}

static double in[COUNT], factors[COUNT], out[COUNT];

int main(void) {
    for (int j = 0; j < COUNT; j++) {
        in[j] = (j * 7) % 17 - 8;
        factors[j] = (j * 11) % 13 - 6;
    }
    // Small integers throughout, so that every product and sum is exact and the inexact flag stays clear.
    for (int round = 0; round < ROUNDS; round++) {
        const double x = round - 20;
        CHECK_EQ(exact_row(in, factors, out, COUNT * 8, x), 0);
        for (int j = 0; j < COUNT; j++) {
            CHECK_EQ(to_bits(out[j]), to_bits(in[j] + x * factors[j]));
        }
    }
    CHECK_EQ(READ_SYSREG(fpsr) & 0x10, 0);

    // The output ends at the end of RAM, so that the store of entry FAULTING_ENTRY faults.
    set_resume_vectors();
    double* const beyond = (double*)(uintptr_t)(16u << 20) - FAULTING_ENTRY;
    for (int round = 0; round < ROUNDS; round++) {
        const double x = round + 1;
        memset(fault_state, 0, sizeof(fault_state));
        CHECK_EQ(exact_row(in, factors, beyond, COUNT * 8, x), -1);
        CHECK_EQ(fault_state[0], FAULTING_ENTRY * 8);
        CHECK_EQ(fault_state[1], (uintptr_t)exact_store);
        CHECK_EQ(fault_state[2] >> 26, 0x25);  // a data abort at the same level
        CHECK_EQ(fault_state[3] >> 28, 0x8);   // N, of the comparison of the entry before with COUNT
        CHECK_EQ(fault_state[4], to_bits(in[FAULTING_ENTRY] + x * factors[FAULTING_ENTRY]));
        CHECK_EQ(fault_state[5], to_bits(x * factors[FAULTING_ENTRY]));
        CHECK_EQ(fault_state[6] & 0x10, 0);
    }
    print("exact region checks passed\n");
    return 0;
}
