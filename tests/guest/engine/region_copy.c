// A loop of exact products and sums of doubles whose code after its run is long: no result raises the inexact flag,
// so the run takes its way one operation at a time every round, and the region goes on in a copy of the code after
// the run, up to the loop's branch back. The copy is as long as that code, as far as the page's end.

#include "guest.h"

enum { COUNT = 160, ROUNDS = 40 };

/// out[j] = in[j] + x * factors[j] for `bytes` / 8 doubles, and the sum of the offsets that the loop went through.
uint64_t long_tail_row(const double* in, const double* factors, double* out, uint64_t bytes, double x);

__asm__(".pushsection .text.long_tail, \"ax\"\n"
        ".balign 4096\n"
        ".global long_tail_row\n"
        "long_tail_row:\n"
        "    mov x5, #0\n"
        "    mov x6, #0\n"
        ".global long_tail_loop\n"
        "long_tail_loop:\n"
        "    ldr d2, [x1, x5]\n"
        "    ldr d1, [x0, x5]\n"
        "    fmul d2, d0, d2\n"
        "    fadd d1, d1, d2\n"
        ".global long_tail\n"
        "long_tail:\n"
        "    str d1, [x2, x5]\n"
        "    add x6, x6, x5\n"
        "    eor x7, x6, x5\n"
        "    add x7, x7, #3\n"
        "    sub x7, x7, #3\n"
        "    eor x7, x7, x5\n"
        "    add x6, x7, #0\n"
        "    orr x8, x6, x6\n"
        "    and x6, x8, x8\n"
        "    add x5, x5, #8\n"
        "    cmp x5, x3\n"
        "    b.ne long_tail_loop\n"
        ".global long_tail_end\n"
        "long_tail_end:\n"
        "    mov x0, x6\n"
        "    ret\n"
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
        CHECK_EQ(long_tail_row(in, factors, out, COUNT * 8, x), (uint64_t)(COUNT - 1) * COUNT * 4);
        for (int j = 0; j < COUNT; j++) {
            CHECK_EQ(to_bits(out[j]), to_bits(in[j] + x * factors[j]));
        }
    }
    CHECK_EQ(READ_SYSREG(fpsr) & 0x10, 0);
    print("long tail region checks passed\n");
    return 0;
}
