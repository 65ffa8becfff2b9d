// The ZCU102's DisplayPort from a bare-metal program: the monitor's DPCD and EDID over the AUX channel, a frame
// in RAM that the DisplayPort DMA fetches into the graphics plane, for the test to take a screen dump of, and
// audio samples that it fetches for the mixer to play.

#include "guest.h"

enum {
    DP = 0xfd4a0000,
    DPDMA = 0xfd4c0000,
};

enum {
    DP_TX_ENABLE = 0x080,
    DP_AUX_COMMAND = 0x100,
    DP_AUX_WRITE_FIFO = 0x104,
    DP_AUX_ADDRESS = 0x108,
    DP_AUX_REPLY_DATA = 0x134,
    DP_AUX_REPLY_CODE = 0x138,
    DP_HRES = 0x194,
    DP_VRES = 0x198,
    DPDMA_GBL = 0x104,
    DPDMA_CH3_START = 0x504,
    DPDMA_CH3_CNTL = 0x518,
    DPDMA_CH4_START = 0x604,
    DPDMA_CH4_CNTL = 0x618,
    DP_AUDIO_CONTROL = 0x300,
    DP_MIXER_VOLUME = 0xc000,
};

#define WIDTH 64
#define HEIGHT 32

static uint32_t frame[WIDTH * HEIGHT] __attribute__((aligned(256)));
static uint32_t descriptor[16] __attribute__((aligned(256)));
#define SAMPLES 5000
static int16_t samples[SAMPLES] __attribute__((aligned(256)));
static uint32_t audio_descriptor[16] __attribute__((aligned(256)));

// Sends an AUX request of `count` bytes and returns its reply code.
static unsigned aux(unsigned command, unsigned address, unsigned count) {
    MMIO32(DP + DP_AUX_ADDRESS) = address;
    MMIO32(DP + DP_AUX_COMMAND) = command << 8 | (count - 1);
    return MMIO32(DP + DP_AUX_REPLY_CODE);
}

int main(void) {
    // The DPCD revision, link rate and lane count, by a native read.
    CHECK_EQ(aux(9, 0, 3), 0);
    const unsigned rev = MMIO32(DP + DP_AUX_REPLY_DATA);
    const unsigned rate = MMIO32(DP + DP_AUX_REPLY_DATA);
    const unsigned lanes = MMIO32(DP + DP_AUX_REPLY_DATA);
    print("dp: dpcd %02x %02x %02x\n", rev, rate, lanes);

    // The first bytes of the EDID, over I2C: the offset, then a read that ends the transaction.
    MMIO32(DP + DP_AUX_WRITE_FIFO) = 0;
    CHECK_EQ(aux(4, 0x50, 1), 0);
    CHECK_EQ(aux(1, 0x50, 8), 0);
    print("dp: edid");
    for (int i = 0; i < 8; i++) {
        print(" %02x", MMIO32(DP + DP_AUX_REPLY_DATA));
    }
    print("\n");

    // Red on the left, blue on the right, in 32-bit RGBA with red in the top byte.
    for (int y = 0; y < HEIGHT; y++) {
        for (int x = 0; x < WIDTH; x++) {
            frame[y * WIDTH + x] = x < WIDTH / 2 ? 0xff0000ffu : 0x0000ffffu;
        }
    }
    // One descriptor, the last: the whole frame, line by line.
    descriptor[0] = 0xa5 | 1u << 19;
    descriptor[1] = 1;
    descriptor[2] = sizeof(frame);
    descriptor[3] = WIDTH * 4 | (WIDTH * 4 / 16) << 18;
    descriptor[8] = (uint32_t)(uintptr_t)frame;

    MMIO32(DP + DP_HRES) = WIDTH;
    MMIO32(DP + DP_VRES) = HEIGHT;
    MMIO32(DPDMA + DPDMA_CH3_START) = (uint32_t)(uintptr_t)descriptor;
    MMIO32(DPDMA + DPDMA_CH3_CNTL) = 1;
    MMIO32(DPDMA + DPDMA_GBL) = 1u << 3;
    MMIO32(DP + DP_TX_ENABLE) = 1;
    print("dp: frame ready\n");

    // Stereo samples that count up from 0x1000, played at the volume that leaves them unchanged, again and again.
    for (int i = 0; i < SAMPLES; i++) {
        samples[i] = (int16_t)(0x1000 + i);
    }
    audio_descriptor[0] = 0xa5 | 1u << 19;
    audio_descriptor[1] = 2;
    audio_descriptor[2] = sizeof(samples);
    audio_descriptor[3] = sizeof(samples);
    audio_descriptor[8] = (uint32_t)(uintptr_t)samples;
    MMIO32(DPDMA + DPDMA_CH4_START) = (uint32_t)(uintptr_t)audio_descriptor;
    MMIO32(DPDMA + DPDMA_CH4_CNTL) = 1;
    MMIO32(DPDMA + DPDMA_GBL) = 1u << 4;
    MMIO32(DP + DP_MIXER_VOLUME) = 8192;
    MMIO32(DP + DP_AUDIO_CONTROL) = 1;
    print("dp: audio playing\n");
    // Every refresh of the display fetches the frame again.
    for (;;) {
        __asm__ volatile("wfi");
    }
}
