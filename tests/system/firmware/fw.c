// A firmware of our own, run from the virt board's first flash bank: it finds the firmware configuration
// device, checks its signature, lists its directory, fetches one file by DMA and prints it on the UART,
// then powers the machine off through PSCI.

#include <stdint.h>

#define UART 0x09000000ul
#define FW_CFG_DATA 0x09020000ul
#define FW_CFG_CTL 0x09020008ul
#define FW_CFG_DMA 0x09020010ul
#define DMA_BLOCK 0x40000000ul
#define DMA_BUFFER 0x40001000ul

// Volatile keeps every access, at its exact width: a read of FW_CFG_DATA also advances the device
// to the next byte, so none may be merged or dropped.
static inline void write8(uintptr_t a, uint8_t v) { *(volatile uint8_t*)a = v; }
static inline uint8_t read8(uintptr_t a) { return *(volatile uint8_t*)a; }
static inline void write16(uintptr_t a, uint16_t v) { *(volatile uint16_t*)a = v; }
static inline void write32(uintptr_t a, uint32_t v) { *(volatile uint32_t*)a = v; }
static inline uint32_t read32(uintptr_t a) { return *(volatile uint32_t*)a; }
static inline void write64(uintptr_t a, uint64_t v) { *(volatile uint64_t*)a = v; }
static inline uint64_t read64(uintptr_t a) { return *(volatile uint64_t*)a; }

static void putc_(char c) {
    while (read32(UART + 0x18) & 0x20) {  // TXFF
    }
    write32(UART, (uint8_t)c);
}

static void puts_(const char* s) {
    while (*s) {
        putc_(*s++);
    }
}

static void puthex(uint32_t v) {
    // Starts at the top nibble and keeps leading zeros, so 3 prints as 00000003.
    for (int i = 28; i >= 0; i -= 4) {
        putc_("0123456789abcdef"[(v >> i) & 0xf]);
    }
}

// The selector register is big-endian, hence the swap: key 0x19 is written as 0x1900. Selecting
// also restarts reading at the item's first byte.
static void select_key(uint16_t key) { write16(FW_CFG_CTL, __builtin_bswap16(key)); }

// Consumes the next four bytes of the selected item, highest first: 00 00 01 02 gives 0x102.
static uint32_t read_be32(void) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        v = v << 8 | read8(FW_CFG_DATA);
    }
    return v;
}

static void power_off(void) {
    register uint64_t x0 __asm__("x0") = 0x84000008;  // SYSTEM_OFF
    __asm__ volatile("hvc #0" : "+r"(x0));
}

int main(void) {
    select_key(0);
    char sig[5];
    for (int i = 0; i < 4; i++) {
        sig[i] = (char)read8(FW_CFG_DATA);
    }
    sig[4] = 0;
    puts_("signature ");
    puts_(sig);
    puts_("\n");
    select_key(1);
    puts_("features ");
    puthex(read8(FW_CFG_DATA));
    puts_("\n");

    select_key(0x19);
    const uint32_t count = read_be32();
    uint16_t key = 0;
    uint32_t size = 0;
    for (uint32_t n = 0; n < count; n++) {
        const uint32_t fsize = read_be32();
        const uint16_t fkey = (uint16_t)(read8(FW_CFG_DATA) << 8 | read8(FW_CFG_DATA));
        // Two reserved bytes, read only to reach the name; each entry is 4 + 2 + 2 + 56 = 64
        // bytes, and all must be consumed for the next one to line up.
        read8(FW_CFG_DATA);
        read8(FW_CFG_DATA);
        char name[56];
        for (int i = 0; i < 56; i++) {
            name[i] = (char)read8(FW_CFG_DATA);
        }
        puts_("file ");
        puts_(name);
        puts_("\n");
        const char want[] = "opt/greeting";
        int same = 1;
        // The 13 bytes compared include the terminator, so a longer name with this prefix does not
        // match.
        for (int i = 0; i < (int)sizeof want; i++) {
            same &= name[i] == want[i];
        }
        if (same) {
            key = fkey;
            size = fsize;
        }
    }
    // Key 0 selects the signature, so it can stand for "not found" here. The size limit caps the
    // transfer at 0x1000 bytes from DMA_BUFFER.
    if (!key || size > 0x1000) {
        puts_("no greeting\n");
        power_off();
    }

    // One DMA request selects the file and reads it.
    write32(DMA_BLOCK, __builtin_bswap32((uint32_t)key << 16 | 0x08 | 0x02));
    // The request block is big-endian: control word at 0, length at 4, buffer address at 8. The
    // control word has the key in its upper half and the select and read bits below, so key 0x20
    // gives 0x0020000a.
    write32(DMA_BLOCK + 4, __builtin_bswap32(size));
    write64(DMA_BLOCK + 8, __builtin_bswap64(DMA_BUFFER));
    if (read64(FW_CFG_DMA) != __builtin_bswap64(0x5a4f564120434647ull)) {
        puts_("no dma\n");
        power_off();
    }
    // Writing the block's address starts the transfer, so the block must be complete by now.
    write64(FW_CFG_DMA, __builtin_bswap64(DMA_BLOCK));
    puts_("dma status ");
    // The device puts its status in the control word, where zero means success.
    puthex(__builtin_bswap32(read32(DMA_BLOCK)));
    puts_("\ngreeting ");
    for (uint32_t i = 0; i < size; i++) {
        putc_((char)read8(DMA_BUFFER + i));
    }
    puts_("\ndone\n");
    power_off();
    return 0;
}
