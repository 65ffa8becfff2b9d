// The Zynq-7000 board from a bare-metal program: a line on the Cadence UART, the triple timer's interval
// interrupt through the MPCore GIC, a PL330 copy that signals its event, the XADC command FIFO and the
// system-level control block's lock.

#include "guest.h"

enum {
    UART0 = 0xe0000000,
    SPI0 = 0xe0006000,
    SLCR = 0xf8000000,
    TTC0 = 0xf8001000,
    PL330 = 0xf8003000,
    XADC = 0xf8007100,
    GICC = 0xf8f00100,
    GICD = 0xf8f01000,
};

static void uart_puts(const char* text) {
    for (; *text; text++) {
        while (MMIO32(UART0 + 0x2c) & 0x10) {  // transmit FIFO full
        }
        MMIO32(UART0 + 0x30) = (uint8_t)*text;
    }
}

static void gic_enable(unsigned id) {
    MMIO32(GICD + 0x100 + 4 * (id / 32)) = 1u << (id % 32);
    ((volatile uint8_t*)(GICD + 0x800))[id] = 1;  // to CPU 0
}

// Waits for an interrupt to become pending at the CPU interface and acknowledges it.
static unsigned gic_wait(void) {
    for (unsigned tries = 0; tries < 10000000; tries++) {
        const unsigned iar = MMIO32(GICC + 0x0c);
        if ((iar & 0x3ff) != 1023) {
            MMIO32(GICC + 0x10) = iar;
            return iar & 0x3ff;
        }
    }
    return 1023;
}

static uint8_t dma_program[64] __attribute__((aligned(8)));
static uint32_t dma_src[8], dma_dst[8];

static unsigned put(unsigned at, const uint8_t* bytes, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
        dma_program[at + i] = bytes[i];
    }
    return at + n;
}

static unsigned put_mov(unsigned at, uint8_t reg, uint32_t value) {
    const uint8_t mov[] = {0xbc, reg, value, value >> 8, value >> 16, value >> 24};
    return put(at, mov, sizeof mov);
}

int main(void) {
    MMIO32(UART0 + 0x00) = 0x14;  // receive and transmit enabled
    uart_puts("zynq: uart\r\n");

    MMIO32(GICD + 0x000) = 1;
    MMIO32(GICC + 0x004) = 0xff;
    MMIO32(GICC + 0x000) = 1;

    // Triple timer 0, counter 1: interval mode, a short interval, its interval interrupt (id 42).
    gic_enable(42);
    MMIO32(TTC0 + 0x24) = 100;   // interval
    MMIO32(TTC0 + 0x60) = 1;     // interval interrupt enable
    MMIO32(TTC0 + 0x0c) = 0x02;  // interval mode, started
    CHECK_EQ(gic_wait(), 42);
    CHECK_EQ(MMIO32(TTC0 + 0x54) & 1, 1);  // read to clear
    MMIO32(TTC0 + 0x0c) = 0x01;            // stopped
    MMIO32(TTC0 + 0x54);
    MMIO32(GICD + 0x180 + 4 * (42 / 32)) = 1u << (42 % 32);  // disabled, and
    MMIO32(GICD + 0x280 + 4 * (42 / 32)) = 1u << (42 % 32);  // no longer pending
    uart_puts("zynq: timer\r\n");

    // PL330: copy eight words on channel 0 and signal event 0 (id 46).
    for (unsigned i = 0; i < 8; i++) {
        dma_src[i] = 0x5a000000 + i;
    }
    unsigned at = put_mov(0, 1, 0x1 | (2u << 1) | (1u << 14) | (2u << 15));
    at = put_mov(at, 0, (uint32_t)(uintptr_t)dma_src);
    at = put_mov(at, 2, (uint32_t)(uintptr_t)dma_dst);
    const uint8_t body[] = {0x20, 0x07, 0x04, 0x08, 0x38, 0x02, 0x34, 0x00, 0x00};
    put(at, body, sizeof body);
    gic_enable(46);
    MMIO32(PL330 + 0x020) = 1;            // INTEN
    MMIO32(PL330 + 0xd08) = 0xa0u << 16;  // DMAGO channel 0 from the manager
    MMIO32(PL330 + 0xd0c) = (uint32_t)(uintptr_t)dma_program;
    MMIO32(PL330 + 0xd04) = 0;
    CHECK_EQ(gic_wait(), 46);
    for (unsigned i = 0; i < 8; i++) {
        CHECK_EQ(dma_dst[i], 0x5a000000 + i);
    }
    MMIO32(PL330 + 0x02c) = 1;
    uart_puts("zynq: dma\r\n");

    // XADC: write an XADC register and read it back one command late.
    MMIO32(XADC + 0x18) = 0;
    MMIO32(XADC + 0x10) = 0x08431234;
    MMIO32(XADC + 0x10) = 0x04430000;
    MMIO32(XADC + 0x10) = 0;
    CHECK_EQ(MMIO32(XADC + 0x0c), 0x3400);
    CHECK_EQ(MMIO32(XADC + 0x14), 0);
    CHECK_EQ(MMIO32(XADC + 0x14), 0);
    CHECK_EQ(MMIO32(XADC + 0x14), 0x1234);
    uart_puts("zynq: xadc\r\n");

    // SPI 0: the flash on chip select 0 answers its JEDEC identification.
    MMIO32(SPI0 + 0x00) = (1u << 14) | (0xeu << 10);  // manual chip select, CS 0
    MMIO32(SPI0 + 0x14) = 1;
    const uint8_t id_command[] = {0x9f, 0, 0, 0};
    for (unsigned i = 0; i < sizeof id_command; i++) {
        MMIO32(SPI0 + 0x1c) = id_command[i];
    }
    uint8_t id[4];
    for (unsigned i = 0; i < 4; i++) {
        id[i] = MMIO32(SPI0 + 0x20);
    }
    MMIO32(SPI0 + 0x00) = (1u << 14) | (0xfu << 10);
    CHECK_EQ(id[1], 0x20);
    CHECK_EQ(id[2], 0xba);
    CHECK_EQ(id[3], 0x18);
    uart_puts("zynq: spi flash\r\n");

    // The control block starts locked.
    CHECK_EQ(MMIO32(SLCR + 0x0c), 1);
    MMIO32(SLCR + 0x08) = 0xdf0d;
    CHECK_EQ(MMIO32(SLCR + 0x0c), 0);
    MMIO32(SLCR + 0x04) = 0x767b;
    uart_puts("zynq checks passed\r\n");
    return 0;
}
