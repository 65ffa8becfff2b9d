// Echoes what arrives on the serial port, each byte with the virtual counter at which the guest saw it, until a
// 'q'. Run twice from the same log, it must print the same.

#include "guest.h"

#define UART 0x09000000u
#define UART_DR 0x00
#define UART_FR 0x18
#define FR_RXFE (1u << 4)
#define FR_TXFF (1u << 5)

static void put(char c) {
    while (MMIO32(UART + UART_FR) & FR_TXFF) {
    }
    MMIO32(UART + UART_DR) = (uint32_t)c;
}

static void put_text(const char* text) {
    while (*text) {
        put(*text++);
    }
}

static void put_hex(uint64_t value) {
    for (int shift = 60; shift >= 0; shift -= 4) {
        put("0123456789abcdef"[(value >> shift) & 0xf]);
    }
}

int main(void) {
    put_text("ready\n");
    for (;;) {
        while (MMIO32(UART + UART_FR) & FR_RXFE) {
        }
        const char c = (char)MMIO32(UART + UART_DR);
        put_text("got ");
        put(c);
        put(' ');
        put_hex(READ_SYSREG(cntvct_el0));
        put('\n');
        if (c == 'q') {
            put_text("bye\n");
            return 0;
        }
    }
}
