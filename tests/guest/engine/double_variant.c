// A loop of double arithmetic whose operands lie beyond the windows that runs test the values entering them in, in
// code that the program writes: the loop's block is translated again to test its results, and rewriting an operation
// of the run, again and again, takes effect in every translation of it. The operands are powers of two, so that each
// result is exact and known.

#include "guest.h"

enum { PAGE = 4096, ROUNDS = 9, PASSES = 5000, FPSR_IXC = 0x10 };

static uint32_t page_code[PAGE / 4] __attribute__((aligned(PAGE)));

typedef void (*Loop)(const double* in, double* out, uint64_t passes);

static void sync_code(void* start, size_t size) { __builtin___clear_cache((char*)start, (char*)start + size); }

static double power_of_two(int exponent) {
    const uint64_t bits = (uint64_t)(exponent + 1023) << 52;
    double x;
    memcpy(&x, &bits, sizeof x);
    return x;
}

int main(void) {
    // ldp d0, d1, [x0]; OPERATION d2, d0, d1; fdiv d3, d2, d1; fmul d4, d3, d0; str d4, [x1]; subs x2, x2, #1;
    // b.ne to the start; ret.
    static const uint32_t LOOP[] = {0x6d400400, 0x1e610802, 0x1e611843, 0x1e600864,
                                    0xfd000024, 0xf1000442, 0x54ffff41, 0xd65f03c0};
    // FMUL, FDIV and FADD of d2, d0, d1, and what the loop then leaves: 2^(240 - 230 + 230 + 240), 2^(240 + 230 +
    // 230 + 240), and 2^(240 + 230 + 240), the sum being inexact.
    static const uint32_t OPERATIONS[] = {0x1e610802, 0x1e611802, 0x1e612802};
    static const int RESULTS[] = {480, 940, 710};
    const double in[2] = {power_of_two(240), power_of_two(-230)};
    memcpy(page_code, LOOP, sizeof LOOP);
    for (int round = 0; round < ROUNDS; round++) {
        const int which = round % 3;
        page_code[1] = OPERATIONS[which];
        sync_code(page_code, sizeof LOOP);
        // With inexact raised, the runs compute on the host's unit.
        WRITE_SYSREG(fpsr, FPSR_IXC);
        double out = 0;
        ((Loop)(uintptr_t)page_code)(in, &out, PASSES);
        CHECK_EQ(READ_SYSREG(fpsr), FPSR_IXC);
        CHECK(out == power_of_two(RESULTS[which]));
        // And from a clear status, in which the sum alone raises inexact.
        WRITE_SYSREG(fpsr, 0);
        ((Loop)(uintptr_t)page_code)(in, &out, 3);
        CHECK_EQ(READ_SYSREG(fpsr), which == 2 ? FPSR_IXC : 0);
        CHECK(out == power_of_two(RESULTS[which]));
    }
    print("double variant checks passed\n");
    return 0;
}
