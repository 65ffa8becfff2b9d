// A bare-metal program for the Tundra4 board, started by the board at 0x9f000000: it reports on UART 0 what it
// finds of the board, moves blocks to and from the SD card, and then echoes what it receives.

#include <stdint.h>

#define UART0 0x70000000ul
#define PARAMS 0x82000000ul
#define TIMER_APSYS 0x40230000ul
#define TIMER_AONGPT 0x40050000ul
#define ADI 0x41800000ul
#define SDHOST 0x20600000ul

static inline void w32(uintptr_t a, uint32_t v) { *(volatile uint32_t*)a = v; }
static inline uint32_t r32(uintptr_t a) { return *(volatile uint32_t*)a; }
static inline void w64(uintptr_t a, uint64_t v) { *(volatile uint64_t*)a = v; }
static inline uint64_t r64(uintptr_t a) { return *(volatile uint64_t*)a; }

// As a driver does, waits while the transmit FIFO (16 bytes, its count in bits 15:8 of STS1) is full: a byte
// written then is lost.
static void putc_(char c) {
    while (((r32(UART0 + 0x0c) >> 8) & 0xff) >= 16) {
    }
    w32(UART0 + 0x00, (uint8_t)c);
}

static void puts_(const char* s) {
    while (*s) {
        putc_(*s++);
    }
}

static void puthex(uint64_t v) {
    puts_("0x");
    for (int i = 60; i >= 0; i -= 4) {
        putc_("0123456789abcdef"[(v >> i) & 0xf]);
    }
}

static void report(const char* what, uint64_t value) {
    puts_(what);
    putc_(' ');
    puthex(value);
    putc_('\n');
}

// ---- SD card through the host ----

static uint32_t sd_command(uint32_t index, uint32_t arg, uint32_t flags) {
    w32(SDHOST + 0x30, 0xffffffff);  // clear the status
    w32(SDHOST + 0x08, arg);
    w32(SDHOST + 0x0c, index << 24 | flags);
    return r32(SDHOST + 0x30);
}

#define RSP48 (1u << 17)
#define RSP136 (1u << 16)
#define READ (1u << 4)

static uint32_t block_buffer[128];

static void sd_write_block(uint32_t block) {
    w32(SDHOST + 0x04, 512);
    w32(SDHOST + 0x00, 0);
    sd_command(24, block, RSP48);
    // Buffer write enable and write transfer active.
    w32(SDHOST + 0x24, r32(SDHOST + 0x24) | (1u << 8) | (1u << 10));
    for (int i = 0; i < 128; i++) {
        w32(SDHOST + 0x20, block_buffer[i]);
    }
}

static void sd_read_block(uint32_t block) {
    w32(SDHOST + 0x04, 512);
    w32(SDHOST + 0x00, 0);
    sd_command(17, block, RSP48 | READ);
    w32(SDHOST + 0x24, r32(SDHOST + 0x24) | (1u << 11));  // buffer read enable
    for (int i = 0; i < 128; i++) {
        block_buffer[i] = r32(SDHOST + 0x20);
    }
}

static void sd_test(void) {
    report("sd caps", r32(SDHOST + 0x40));
    sd_command(0, 0, 0);
    report("sd cmd8", (sd_command(8, 0x1aa, RSP48) & 1) ? r32(SDHOST + 0x10) : 0);
    sd_command(55, 0, RSP48);
    report("sd acmd41 status", sd_command(41, 0x40ff8000, RSP48));
    report("sd ocr", r32(SDHOST + 0x10));
    sd_command(2, 0, RSP136);
    report("sd cid", r32(SDHOST + 0x1c));
    sd_command(3, 0x10000, RSP48);  // the card adds the argument to its address
    report("sd rca", r32(SDHOST + 0x10) >> 16);
    sd_command(7, 0x10000, RSP48);
    sd_command(16, 512, RSP48);
    sd_read_block(0);
    report("sd block0 word0", block_buffer[0]);
    report("sd block0 word127", block_buffer[127]);
    for (int i = 0; i < 128; i++) {
        block_buffer[i] = 0x5a000000u + (uint32_t)i;
    }
    sd_write_block(7);
    for (int i = 0; i < 128; i++) {
        block_buffer[i] = 0;
    }
    sd_read_block(7);
    int good = 1;
    for (int i = 0; i < 128; i++) {
        good &= block_buffer[i] == 0x5a000000u + (uint32_t)i;
    }
    report("sd block7 round trip", good);
    sd_command(13, 0x10000, RSP48);
    report("sd status", r32(SDHOST + 0x10));
}

static void spin(int n) {
    for (volatile int i = 0; i < n; i++) {
    }
}

int main(void) {
    puts_("tundra4 bare metal\n");
    report("params word0", r32(PARAMS));
    report("params word2", r32(PARAMS + 8));
    report("params word8", r32(PARAMS + 32));

    // Each bank of DRAM keeps what is written to it.
    const uint64_t banks[4] = {0x88000000ul, 0x100000000ul, 0x180000000ul, 0x27ffffff8ul};
    int ram_ok = 1;
    for (int i = 0; i < 4; i++) {
        w64(banks[i], 0x1234567800000000ul + (uint64_t)i);
    }
    for (int i = 0; i < 4; i++) {
        ram_ok &= r64(banks[i]) == 0x1234567800000000ul + (uint64_t)i;
    }
    report("ram banks", ram_ok);

    // The system timer counts milliseconds, the general-purpose one counts down.
    const uint32_t ms0 = r32(TIMER_APSYS + 0x04);
    w32(TIMER_AONGPT + 0x40, 0x100000);  // channel 2 at 26 MHz
    w32(TIMER_AONGPT + 0x44, 0);
    w32(TIMER_AONGPT + 0x50, 0x10003);
    const uint32_t c0 = r32(TIMER_AONGPT + 0x48);
    uint32_t ms1 = ms0;
    uint32_t c1 = c0;
    for (int tries = 0; tries < 1000 && (ms1 == ms0 || c1 == c0); tries++) {
        spin(100000);
        ms1 = r32(TIMER_APSYS + 0x04);
        c1 = r32(TIMER_AONGPT + 0x48);
    }
    report("apsys runs", ms1 > ms0);
    report("aongpt runs", c1 != c0);

    w32(ADI + 0x28, 0x12345);
    report("adi read data", r32(ADI + 0x2c));
    report("adi ctl", r32(ADI + 0x00));

    sd_test();

    puts_("echo ready\n");
    for (;;) {
        if (r32(UART0 + 0x0c) & 0x7f) {
            putc_((char)r32(UART0 + 0x04));
        }
    }
    return 0;
}
