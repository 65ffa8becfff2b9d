// Computes, for ever, sums and quotients whose last bit depends on the rounding mode, with FPCR rounding toward plus
// infinity and giving default NaNs, and prints on the serial port a line for every 2^20 rounds that were all right
// ("rounds-ok"), or the first that was not ("WRONG"). A machine that moves while it runs must go on rounding upward.

#include "guest.h"

#define UART 0x09000000u
#define UART_DR 0x00
#define UART_FR 0x18
#define FR_TXFF (1u << 5)

enum { FPCR_RP = 1 << 22, FPCR_DN = 1 << 25 };

static void put_text(const char* text) {
    for (; *text; text++) {
        while (MMIO32(UART + UART_FR) & FR_TXFF) {
        }
        MMIO32(UART + UART_DR) = (uint32_t)*text;
    }
}

static uint64_t to_bits(double x) {
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    return bits;
}

int main(void) {
    WRITE_SYSREG(fpcr, FPCR_RP | FPCR_DN);
    volatile double one = 1.0, tiny = 0x1p-53, three = 3.0;
    for (;;) {
        for (uint32_t round = 0; round < (1u << 20); round++) {
            const double x = one, y = tiny, z = three;
            double sum, quotient, root;
            // Upward, 1 + 2^-53 is the double after 1, 1 / 3 ends in ...556 and the square root of 3 in ...aea.
            __asm__ volatile("fadd %d0, %d3, %d4\n\t"
                             "fdiv %d1, %d3, %d5\n\t"
                             "fsqrt %d2, %d5"
                             : "=&w"(sum), "=&w"(quotient), "=&w"(root)
                             : "w"(x), "w"(y), "w"(z));
            if (to_bits(sum) != 0x3ff0000000000001 || to_bits(quotient) != 0x3fd5555555555556 ||
                to_bits(root) != 0x3ffbb67ae8584cab || READ_SYSREG(fpcr) != (FPCR_RP | FPCR_DN)) {
                put_text("WRONG\n");
                for (;;) {
                }
            }
        }
        put_text("rounds-ok\n");
    }
}
