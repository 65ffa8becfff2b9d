// What an NPCM7xx SoC shows its firmware at start-up: the chip, strap and DRAM size words of the global control
// registers, the disabled-module word there and in the fuse array, and the ADC calibration in the fuse array, read
// through the registers as boot code reads them.

#include "guest.h"

enum { GCR_BASE = 0xf0800000, GCR_PDID = 0x000, GCR_PWRON = 0x004, GCR_MDLR = 0x07c, GCR_INTCR3 = 0x09c };
enum { FUSE_BASE = 0xf018a000, FST = 0x00, FADDR = 0x04, FDATA = 0x08, FCTL = 0x14, FCTL_READ = 0x2 };

static unsigned fuse_byte(unsigned address) {
    MMIO32(FUSE_BASE + FADDR) = address;
    MMIO32(FUSE_BASE + FCTL) = FCTL_READ;
    while (!(MMIO32(FUSE_BASE + FST) & 2)) {
    }
    MMIO32(FUSE_BASE + FST) = 2;
    return (unsigned)MMIO32(FUSE_BASE + FDATA);
}

// Each byte is stored as two nibbles, each with its check bits above it.
static unsigned fuse_value(unsigned address, unsigned bytes) {
    unsigned value = 0;
    for (unsigned i = 0; i < bytes; i++) {
        const unsigned low = fuse_byte(address + 2 * i) & 0xf;
        const unsigned high = fuse_byte(address + 2 * i + 1) & 0xf;
        value |= (low | high << 4) << (8 * i);
    }
    return value;
}

int main(void) {
    print("pdid %08x pwron %08x mdlr %08x intcr3 %08x\n", (unsigned)MMIO32(GCR_BASE + GCR_PDID),
          (unsigned)MMIO32(GCR_BASE + GCR_PWRON), (unsigned)MMIO32(GCR_BASE + GCR_MDLR),
          (unsigned)MMIO32(GCR_BASE + GCR_INTCR3));
    print("fuse derivative %08x adc calibration %08x\n", fuse_value(64, 4), fuse_value(24, 4));
    print("done\n");
    return 0;
}
