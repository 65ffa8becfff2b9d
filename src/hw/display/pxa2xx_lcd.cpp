// The PXA2xx LCD controller: panel geometry and pixel format in the LCCR registers, DMA channels that follow chains
// of frame descriptors in memory one descriptor per refresh, palettes, and the base plane of channel 0 drawn into
// the console, rotated as the display is. Overlays and the hardware cursor fetch and signal but draw nothing.

#include "hw/display/pxa2xx_lcd.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "base/async/rcu.h"
#include "base/util/bitfield.h"
#include "base/util/byte_order.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "hw/display/framebuffer.h"
#include "machine/board/machine.h"
#include "machine/device/register_map.h"
#include "machine/memory/address_space.h"
#include "ui/console.h"
#include "ui/input.h"

namespace zova {

namespace {

// Channel 0 is the base plane. Channel 1 follows overlay 1 or the SDS bit of LCCR0, channels 2 to
// 4 follow overlay 2, and channel 5 follows the cursor enable. The register table, the descriptor
// loader and the refresh loop are all sized by this count.
constexpr int CHANNELS = 7;

enum Reg : hwaddr {
    LCCR0 = 0x000,
    LCCR1 = 0x004,
    LCCR2 = 0x008,
    LCCR3 = 0x00c,
    LCCR4 = 0x010,
    LCCR5 = 0x014,
    FBR0 = 0x020,
    FBR4 = 0x030,
    LCSR1 = 0x034,
    LCSR0 = 0x038,
    LIIDR = 0x03c,
    TRGBR = 0x040,
    TCR = 0x044,
    OVL1C1 = 0x050,
    OVL1C2 = 0x060,
    OVL2C1 = 0x070,
    OVL2C2 = 0x080,
    CCR = 0x090,
    CMDCR = 0x100,
    PRSR = 0x104,
    FBR5 = 0x110,
    FBR6 = 0x114,
    FDADR0 = 0x200,
    FDADR6 = 0x260,
};
// Each DMA channel's frame descriptor address, source, ID and command words, 16 bytes apart from FDADR0.
constexpr hwaddr FDADR_STRIDE = 0x10;
// Offsets inside a channel's 16-byte block. For example, offset 0x23c is 0x3c past FDADR0: block
// 3, word 0xc, so the command word of channel 3.
constexpr hwaddr FSADR = 0x4;
constexpr hwaddr FIDR = 0x8;
constexpr hwaddr LDCMD = 0xc;

// LCCR0
constexpr uint32_t LCCR0_ENB = 1 << 0;
// Makes the palette parser take the low byte of an entry as a grey level for red, green and blue
// alike.
constexpr uint32_t LCCR0_CMS = 1 << 1;
// Keeps channel 1 running even while overlay 1 is disabled.
constexpr uint32_t LCCR0_SDS = 1 << 2;
constexpr uint32_t LCCR0_LDM = 1 << 3;
constexpr uint32_t LCCR0_SOFM0 = 1 << 4;
constexpr uint32_t LCCR0_IUM = 1 << 5;
constexpr uint32_t LCCR0_EOFM0 = 1 << 6;
// Orderly stop: the refresh under way is completed, then ENB is cleared and LDD is set. Clearing
// ENB directly is the quick stop, which reports QD instead.
constexpr uint32_t LCCR0_DIS = 1 << 10;
constexpr uint32_t LCCR0_QDM = 1 << 11;
constexpr uint32_t LCCR0_BSM0 = 1 << 20;
constexpr uint32_t LCCR0_OUM = 1 << 21;
constexpr uint32_t LCCR0_LCDT = 1 << 22;
constexpr uint32_t LCCR0_RDSTM = 1 << 23;
constexpr uint32_t LCCR0_CMDIM = 1 << 24;
constexpr uint32_t LCCR5_IUM1 = 1 << 24;
constexpr BitField LCCR3_API{16, 4};  // AC bias pin transitions per interrupt
// The depth code is split across LCCR3: three low bits here and the top bit at bit 29. Code 10 is
// stored as 2 in this field with bit 29 set.
constexpr BitField LCCR3_BPP{24, 3};
constexpr BitField LCCR3_BPP3{29};  // the fourth bit of the depth code
constexpr BitField LCCR4_PAL_FOR{15, 2};

// LCSR0
constexpr uint32_t LCSR0_LDD = 1 << 0;
constexpr uint32_t LCSR0_SOF0 = 1 << 1;
constexpr uint32_t LCSR0_BER = 1 << 2;
constexpr uint32_t LCSR0_ABC = 1 << 3;
constexpr uint32_t LCSR0_IU0 = 1 << 4;
constexpr uint32_t LCSR0_IU1 = 1 << 5;
constexpr uint32_t LCSR0_OU = 1 << 6;
constexpr uint32_t LCSR0_QD = 1 << 7;
constexpr uint32_t LCSR0_EOF0 = 1 << 8;
constexpr uint32_t LCSR0_BS0 = 1 << 9;
constexpr uint32_t LCSR0_SINT = 1 << 10;
constexpr uint32_t LCSR0_RDST = 1 << 11;
constexpr uint32_t LCSR0_CMDINT = 1 << 12;
// Number of the channel that had the bus error. It lies outside the write-one-to-clear bits of
// LCSR0, so it is cleared by hand when the guest clears BER.
constexpr uint32_t LCSR0_BER_CH_MASK = 7u << 28;
constexpr int LCSR0_BER_CH_SHIFT = 28;

// Frame branch and descriptor command bits.
constexpr uint32_t FBR_BRA = 1 << 0;
constexpr uint32_t FBR_BINT = 1 << 1;
constexpr uint32_t LDCMD_EOFINT = 1 << 21;
constexpr uint32_t LDCMD_SOFINT = 1 << 22;
// The frame holds palette entries, not pixels; the refresh that meets it fills the channel's
// palette and draws nothing for that channel.
constexpr uint32_t LDCMD_PAL = 1 << 26;

constexpr uint32_t OVLC1_EN = 1u << 31;
constexpr uint32_t CCR_CEN = 1u << 31;

constexpr hwaddr RAM_BASE = 0xa0000000;
constexpr hwaddr SRAM_BASE = 0x5c000000;
// One past the last byte, giving a window of 0x40000 bytes.
constexpr hwaddr SRAM_END = 0x5c040000;

// Bit 24 of a 32-bit palette entry. The parser carries it unchanged into the converted entry,
// above the 24 colour bits.
constexpr uint32_t TRANSPARENT = 0x01000000;

}  // namespace

// One DMA channel. The descriptor, source, id and command words are overwritten from guest memory
// at a refresh, while branch and descriptor can also be set by the guest through registers.
struct PXA2xxLCDDMAChannel {
    uint32_t branch = 0;
    // Whether the channel takes part in a refresh; derived from enable bits in LCCR0, OVL1C1,
    // OVL2C1 and CCR whenever those registers are written.
    bool up = false;
    // Entries already converted to the console's pixel layout. They are not saved, because they
    // can be rebuilt from pbuffer.
    uint32_t palette[256] = {};
    // Raw palette bytes as fetched from the guest, with room for 256 entries of 4 bytes. Keeping
    // them raw lets the palette be converted again when LCCR4 selects another entry format.
    uint8_t pbuffer[1024] = {};
    // Set for channel 0 alone, to the variant for the display rotation. A channel where it is null
    // still fetches descriptors and signals frame events.
    void (*redraw)(PXA2xxLCDState* s, hwaddr addr, int* miny, int* maxy) = nullptr;
    uint32_t descriptor = 0;
    uint32_t source = 0;
    uint32_t id = 0;
    uint32_t command = 0;
};

struct PXA2xxLCDState {
    // The region is released here and not in the deleter, so that it lives until the deferred
    // destruction of the whole state.
    ~PXA2xxLCDState() { memory_region_release(&iomem); }

    MemoryRegion* sysmem = nullptr;
    MemoryRegion iomem;
    MemoryRegionSection fbsection;
    // What the frame section was looked up for.
    hwaddr tracked_addr = 0;
    // Row length and row count start at -1, which no real frame has, so the first draw looks the
    // section up.
    int tracked_step = -1;
    int tracked_rows = -1;
    IRQ* irq = nullptr;
    // Result of the last interrupt update, not a live value: events during a refresh test the
    // level left by the update before it.
    int32_t irqlevel = 0;
    // Asks for the next frame to be drawn whole, whether or not its memory has changed.
    int32_t invalidated = 0;
    ZovaConsole* con = nullptr;
    // Panel size before rotation. A value of -1 marks it as unknown; since the registers give at
    // least 1, the next enabled refresh then resizes the console.
    int32_t xres = 0;
    int32_t yres = 0;
    // LCCR4 entry format the palette was last converted with, or -1 to force a conversion; the
    // two-bit register field can never equal -1.
    int32_t pal_for = 0;
    int32_t transp = 0;
    int bpp = 0;
    uint32_t control[6] = {};
    uint32_t status[2] = {};
    uint32_t ovl1c[2] = {};
    uint32_t ovl2c[2] = {};
    uint32_t ccr = 0;
    uint32_t cmdcr = 0;
    uint32_t trgbr = 0;
    uint32_t tcr = 0;
    uint32_t liidr = 0;
    uint8_t bscntr = 0;
    PXA2xxLCDDMAChannel dma_ch[CHANNELS];
    IRQ* vsync_cb = nullptr;
    int orientation = 0;
};

namespace {

inline uint32_t pxa2xx_le24(const uint8_t* p) { return uint32_t(p[0]) | p[1] << 8 | p[2] << 16; }

// With no machine the size is 0, so no descriptor in the RAM window passes the range check.
uint64_t pxa2xx_ram_size() { return current_machine ? current_machine->ram_size : 0; }

// ---- Status and interrupts ----

void pxa2xx_lcdc_int_update(PXA2xxLCDState* s) {
    // Each masked source adds a 0 or 1, with a set mask bit silencing it. This runs at the end of
    // a refresh and after a write to LCCR0.
    const uint32_t c0 = s->control[0];
    const uint32_t st = s->status[0];
    int level = 0;
    level |= (st & LCSR0_LDD) && !(c0 & LCCR0_LDM);
    level |= (st & LCSR0_SOF0) && !(c0 & LCCR0_SOFM0);
    level |= (st & LCSR0_IU0) && !(c0 & LCCR0_IUM);
    level |= (st & LCSR0_IU1) && !(s->control[5] & LCCR5_IUM1);
    level |= (st & LCSR0_OU) && !(c0 & LCCR0_OUM);
    level |= (st & LCSR0_QD) && !(c0 & LCCR0_QDM);
    level |= (st & LCSR0_EOF0) && !(c0 & LCCR0_EOFM0);
    level |= (st & LCSR0_BS0) && !(c0 & LCCR0_BSM0);
    level |= (st & LCSR0_RDST) && !(c0 & LCCR0_RDSTM);
    level |= (st & LCSR0_CMDINT) && !(c0 & LCCR0_CMDIM);
    // LCSR1 and LCCR5 share one bit layout, so a single AND finds the unmasked events of channels
    // 1 to 6. The stored level can therefore be any non-zero pattern, and only its being non-zero
    // matters.
    s->irqlevel = int32_t(uint32_t(level) | (s->status[1] & ~s->control[5]));
    zova_set_irq(s->irq, s->irqlevel != 0);
}

// An event is told to the guest either as a second interrupt or through the frame id of its channel.
void pxa2xx_dma_signal(PXA2xxLCDState* s, int ch) {
    // The id is latched only while no interrupt was pending at the last update, so LIIDR keeps
    // naming the frame of the interrupt being handled instead of a later one.
    if (s->irqlevel) {
        s->status[0] |= LCSR0_SINT;
    } else {
        s->liidr = s->dma_ch[ch].id;
    }
}

// Records a start-of-frame, end-of-frame or branch event of a channel; `bit0` is LCSR0's bit for channel 0 and
// `mask0` its LCCR0 mask, `shift` where channel 1 starts in LCSR1 and LCCR5.
void pxa2xx_dma_event(PXA2xxLCDState* s, int ch, uint32_t bit0, uint32_t mask0, int shift) {
    if (ch == 0) {
        s->status[0] |= bit0;
        if (!(s->control[0] & mask0)) {
            pxa2xx_dma_signal(s, ch);
        }
    } else {
        // LCSR1 holds six bits per event kind, for channels 1 to 6: start of frame from bit 0, end
        // of frame from bit 8, branch from bit 16. An end of frame on channel 3 is bit 3 - 1 + 8 =
        // 10.
        const uint32_t bit = 1u << (ch - 1 + shift);
        // The status bit is recorded even when masked; the mask only decides whether the event is
        // signalled.
        s->status[1] |= bit;
        if (!(s->control[5] & bit)) {
            pxa2xx_dma_signal(s, ch);
        }
    }
}

// Unlike the frame events, a bus error is signalled without looking at a mask bit.
void pxa2xx_dma_ber_set(PXA2xxLCDState* s, int ch) {
    s->status[0] |= LCSR0_BER | uint32_t(ch) << LCSR0_BER_CH_SHIFT;
    pxa2xx_dma_signal(s, ch);
}

// ---- Descriptors ----

bool pxa2xx_in_memory(hwaddr addr, hwaddr length) {
    const uint64_t ram = pxa2xx_ram_size();
    // The RAM test subtracts instead of adding, so the length cannot push the sum past the end.
    // With 64 MiB of RAM, a 16-byte descriptor at 0xa3fffff0 leaves exactly 16 bytes and passes,
    // while one at 0xa3fffff8 leaves 8 and fails.
    return (addr >= RAM_BASE && addr - RAM_BASE <= ram && ram - (addr - RAM_BASE) >= length) ||
           (addr >= SRAM_BASE && addr + length <= SRAM_END);
}

bool pxa2xx_source_valid(hwaddr addr) {
    return (addr >= RAM_BASE && addr <= RAM_BASE + pxa2xx_ram_size()) || (addr >= SRAM_BASE && addr <= SRAM_END);
}

// Advances each running channel by one descriptor. It must run before the refresh loop, which
// reads the source and command words loaded here.
void pxa2xx_descriptor_load(PXA2xxLCDState* s) {
    for (int i = 0; i < CHANNELS; i++) {
        PXA2xxLCDDMAChannel& ch = s->dma_ch[i];
        // Cleared first, so a channel whose descriptor cannot be fetched is left with source 0,
        // which the refresh loop reports as a bus error rather than drawing the previous frame
        // again.
        ch.source = 0;
        if (!ch.up) {
            continue;
        }
        hwaddr descptr;
        if (ch.branch & FBR_BRA) {
            // The low four bits are flags, not address: descriptors are 16 bytes long and aligned
            // to 16.
            descptr = ch.branch & ~0xfu;
            if (ch.branch & FBR_BINT) {
                // Signalled before the new descriptor is read, so the id that may be latched is
                // that of the frame being branched away from.
                pxa2xx_dma_event(s, i, LCSR0_BS0, LCCR0_BSM0, 16);
            }
            ch.branch &= ~FBR_BRA;
        } else {
            descptr = ch.descriptor;
        }
        if (!pxa2xx_in_memory(descptr, 16)) {
            continue;
        }
        uint8_t raw[16];
        system_memory_rw(descptr, raw, false);
        // The first word is the address of the next descriptor and replaces the current one, which
        // is how the chain moves on by one link per refresh. A descriptor that points to itself
        // shows the same frame forever.
        ch.descriptor = load_le<uint32_t>(raw);
        ch.source = load_le<uint32_t>(raw + 4);
        ch.id = load_le<uint32_t>(raw + 8);
        ch.command = load_le<uint32_t>(raw + 12);
    }
}

// ---- Palettes ----

void pxa2xx_palette_parse(PXA2xxLCDState* s, int ch, int bpp) {
    // Converts the raw bytes in pbuffer to console pixels, so the line converters need only a
    // table lookup. The palette size follows from the depth code: 4, 16 or 256 entries, and none
    // for direct colour, where only the remembered format is updated.
    DisplaySurface* surface = zova_console_current_surface(s->con);
    const int format = int(LCCR4_PAL_FOR.get(s->control[4]));
    int n = 0;
    switch (bpp) {
    case 1: n = 4; break;
    case 2: n = 16; break;
    case 3: n = 256; break;
    default: break;
    }
    s->pal_for = format;
    PXA2xxLCDDMAChannel& c = s->dma_ch[ch];
    const int depth = surface_bits_per_pixel(surface);
    for (int i = 0; i < n; i++) {
        uint32_t r = 0, g = 0, b = 0, t = 0;
        uint32_t entry;
        if (format == 0) {
            // Format 0 packs an entry in 16 bits as 5-6-5. The entry 0xf81f gives red 0xf8, green
            // 0 and blue 0xf8.
            entry = uint32_t(c.pbuffer[2 * i]) | uint32_t(c.pbuffer[2 * i + 1]) << 8;
            b = (entry << 3) & 0xff;
            g = (entry >> 3) & 0xfc;
            r = (entry >> 8) & 0xf8;
        } else {
            entry = load_le<uint32_t>(&c.pbuffer[4 * i]);
            // The other formats use 32-bit entries with one byte per colour and differ in how many
            // high bits count: 5-6-5 for format 1, 6-6-6 for format 2, and all 8 for format 3.
            const uint32_t keep = format == 1 ? 0xf8 : format == 2 ? 0xfc : 0xff;
            b = entry & (format == 1 ? 0xf8 : keep);
            g = (entry >> 8) & (format == 3 ? 0xff : 0xfc);
            r = (entry >> 16) & keep;
            t = entry & TRANSPARENT;
        }
        if (s->control[0] & LCCR0_CMS) {
            r = g = b = entry & 0xff;
        }
        // Packs the colour for the surface depth: 3-3-2, 5-5-5, 5-6-5 or 8-8-8. At 32 bits, the
        // entry 0xf81f above becomes 0xf800f8.
        switch (depth) {
        case 8: c.palette[i] = (r & 0xe0) | (g >> 5) << 2 | b >> 6 | t; break;
        case 15: c.palette[i] = (r >> 3) << 10 | (g >> 3) << 5 | b >> 3 | t; break;
        case 16: c.palette[i] = (r >> 3) << 11 | (g >> 2) << 5 | b >> 3 | t; break;
        case 24:
        case 32: c.palette[i] = r << 16 | g << 8 | b | t; break;
        default: break;
        }
    }
}

// ---- Line converters ----

inline void pxa2xx_put(uint8_t*& dest, uint32_t pixel, int col_pitch) {
    // Always stores four bytes, whatever the source format; memcpy avoids any demand on the
    // alignment of dest. The pitch is signed and need not be 4, so a rotated display is drawn by
    // stepping up, down or backwards through the surface.
    std::memcpy(dest, &pixel, 4);
    dest += col_pitch;
}

inline uint32_t pxa2xx_rgb(uint32_t r, uint32_t g, uint32_t b) { return r << 16 | g << 8 | b; }

// Widens each 6-bit colour to 8 bits by a left shift, so the brightest level is 0xfc, not 0xff.
inline uint32_t pxa2xx_rgb666(uint32_t v) {
    return pxa2xx_rgb(((v >> 12) & 0x3f) << 2, ((v >> 6) & 0x3f) << 2, (v & 0x3f) << 2);
}

template <int BITS>
void pxa2xx_draw_palette(const uint32_t* palette, uint8_t* dest, const uint8_t* src, int width, int col_pitch) {
    constexpr int per_byte = 8 / BITS;
    constexpr unsigned mask = (1u << BITS) - 1;
    // For BITS = 2 the shifts run 6, 4, 2, 0, so the byte 0x1b yields indexes 0, 1, 2, 3. For BITS
    // = 8 there is one pixel per byte and the shift is 0.
    for (int x = 0; x < width; x++) {
        const int k = x % per_byte;
        // 2 bpp puts the first pixel in the top bits of a byte, 4 bpp in the high nibble.
        const unsigned index = (src[x / per_byte] >> (8 - BITS * (k + 1))) & mask;
        pxa2xx_put(dest, palette[index], col_pitch);
    }
}

inline void pxa2xx_draw_16(void*, uint8_t* dest, const uint8_t* src, int width, int col_pitch) {
    for (int x = 0; x < width; x++, src += 2) {
        const uint32_t v = uint32_t(src[0]) | uint32_t(src[1]) << 8;
        // Green has 6 bits and the others 5, hence the different shifts: 0x07e0 becomes 0x00fc00.
        pxa2xx_put(dest, pxa2xx_rgb(((v >> 11) & 0x1f) << 3, ((v >> 5) & 0x3f) << 2, (v & 0x1f) << 3), col_pitch);
    }
}

inline void pxa2xx_draw_16t(void*, uint8_t* dest, const uint8_t* src, int width, int col_pitch) {
    for (int x = 0; x < width; x++, src += 2) {
        const uint32_t v = uint32_t(src[0]) | uint32_t(src[1]) << 8;
        // The top bit marks a transparent pixel and leaves 5 bits per colour. The pixel is
        // skipped, not cleared, so the surface keeps what it held, but dest must still advance or
        // the rest of the line would shift.
        if (v & 0x8000) {
            dest += col_pitch;
            continue;
        }
        pxa2xx_put(dest, pxa2xx_rgb(((v >> 10) & 0x1f) << 3, ((v >> 5) & 0x1f) << 3, (v & 0x1f) << 3), col_pitch);
    }
}

inline void pxa2xx_draw_18(void*, uint8_t* dest, const uint8_t* src, int width, int col_pitch) {
    for (int x = 0; x < width; x++, src += 4) {
        pxa2xx_put(dest, pxa2xx_rgb666(load_le<uint32_t>(src)), col_pitch);
    }
}

inline void pxa2xx_draw_18p(void*, uint8_t* dest, const uint8_t* src, int width, int col_pitch) {
    // Packed form of the 18-bit format: three bytes per pixel instead of a 32-bit word.
    for (int x = 0; x < width; x++, src += 3) {
        pxa2xx_put(dest, pxa2xx_rgb666(pxa2xx_le24(src)), col_pitch);
    }
}

inline void pxa2xx_draw_19(void*, uint8_t* dest, const uint8_t* src, int width, int col_pitch) {
    for (int x = 0; x < width; x++, src += 4) {
        const uint32_t v = load_le<uint32_t>(src);
        // Bit 18, just above the 6-6-6 colour, marks the pixel as transparent.
        if (v & (1u << 18)) {
            dest += col_pitch;
            continue;
        }
        pxa2xx_put(dest, pxa2xx_rgb666(v), col_pitch);
    }
}

inline void pxa2xx_draw_19p(void*, uint8_t* dest, const uint8_t* src, int width, int col_pitch) {
    for (int x = 0; x < width; x++, src += 3) {
        const uint32_t v = pxa2xx_le24(src);
        if (v & (1u << 18)) {
            dest += col_pitch;
            continue;
        }
        pxa2xx_put(dest, pxa2xx_rgb666(v), col_pitch);
    }
}

inline void pxa2xx_draw_24(void*, uint8_t* dest, const uint8_t* src, int width, int col_pitch) {
    for (int x = 0; x < width; x++, src += 4) {
        // Drops the top byte, which carries no colour.
        pxa2xx_put(dest, load_le<uint32_t>(src) & 0xffffff, col_pitch);
    }
}

inline void pxa2xx_draw_24t(void*, uint8_t* dest, const uint8_t* src, int width, int col_pitch) {
    for (int x = 0; x < width; x++, src += 4) {
        const uint32_t v = load_le<uint32_t>(src);
        // Transparency takes bit 23, so blue is left with 7 bits and is doubled to fill its byte:
        // 0x7fffff becomes red 0xff, green 0xff, blue 0xfe.
        if (v & (1u << 23)) {
            dest += col_pitch;
            continue;
        }
        pxa2xx_put(dest, pxa2xx_rgb((v >> 15) & 0xff, (v >> 7) & 0xff, (v & 0x7f) << 1), col_pitch);
    }
}

inline void pxa2xx_draw_25(void*, uint8_t* dest, const uint8_t* src, int width, int col_pitch) {
    for (int x = 0; x < width; x++, src += 4) {
        const uint32_t v = load_le<uint32_t>(src);
        // Transparency sits above the colour here, so all three colours keep their full 8 bits.
        if (v & (1u << 24)) {
            dest += col_pitch;
            continue;
        }
        pxa2xx_put(dest, v & 0xffffff, col_pitch);
    }
}

// The converter of a frame format, by bpp code, with or without its transparency bit. Only the palette formats
// read the palette.
template <int CODE, bool TRANSP>
void pxa2xx_draw_line(const uint32_t* palette, uint8_t* dest, const uint8_t* src, int width, int col_pitch) {
    if constexpr (CODE == 1) {
        pxa2xx_draw_palette<2>(palette, dest, src, width, col_pitch);
    } else if constexpr (CODE == 2) {
        pxa2xx_draw_palette<4>(palette, dest, src, width, col_pitch);
    } else if constexpr (CODE == 3) {
        pxa2xx_draw_palette<8>(palette, dest, src, width, col_pitch);
    } else if constexpr (CODE == 4) {
        (TRANSP ? pxa2xx_draw_16t : pxa2xx_draw_16)(nullptr, dest, src, width, col_pitch);
    } else if constexpr (CODE == 5) {
        pxa2xx_draw_18(nullptr, dest, src, width, col_pitch);
    } else if constexpr (CODE == 6) {
        pxa2xx_draw_18p(nullptr, dest, src, width, col_pitch);
    } else if constexpr (CODE == 7) {
        pxa2xx_draw_19(nullptr, dest, src, width, col_pitch);
    } else if constexpr (CODE == 8) {
        pxa2xx_draw_19p(nullptr, dest, src, width, col_pitch);
    } else if constexpr (CODE == 9) {
        (TRANSP ? pxa2xx_draw_24t : pxa2xx_draw_24)(nullptr, dest, src, width, col_pitch);
    } else {
        static_assert(CODE == 10);
        pxa2xx_draw_25(nullptr, dest, src, width, col_pitch);
    }
}

// Indexed by the depth code. Null entries, including the ones left out at the end, are formats
// that are not drawn in this mode; the sixteen slots cover every value of the 4-bit code.
constexpr FramebufferDrawLineFn pxa2xx_draw_fn[16] = {
    nullptr,
    hook<pxa2xx_draw_line<1, false>>,
    hook<pxa2xx_draw_line<2, false>>,
    hook<pxa2xx_draw_line<3, false>>,
    hook<pxa2xx_draw_line<4, false>>,
    hook<pxa2xx_draw_line<5, false>>,
    hook<pxa2xx_draw_line<6, false>>,
    nullptr,
    nullptr,
    hook<pxa2xx_draw_line<9, false>>,
};

// Used while channel 2 or 3 is running. Codes 7, 8 and 10 exist only here because they carry a
// transparency bit; codes 1, 5 and 6 have no converter in this mode.
constexpr FramebufferDrawLineFn pxa2xx_draw_fn_t[16] = {
    nullptr,
    nullptr,
    hook<pxa2xx_draw_line<2, true>>,
    hook<pxa2xx_draw_line<3, true>>,
    hook<pxa2xx_draw_line<4, true>>,
    nullptr,
    nullptr,
    hook<pxa2xx_draw_line<7, true>>,
    hook<pxa2xx_draw_line<8, true>>,
    hook<pxa2xx_draw_line<9, true>>,
    hook<pxa2xx_draw_line<10, true>>,
};

// ---- Drawing ----

template <int ROTATION>
void pxa2xx_lcdc_dma0_redraw(PXA2xxLCDState* s, hwaddr addr, int* miny, int* maxy) {
    // A depth without a converter leaves the console untouched, and the miny and maxy of the
    // caller as they were.
    const FramebufferDrawLineFn fn = (s->transp ? pxa2xx_draw_fn_t : pxa2xx_draw_fn)[s->bpp & 15];
    if (!fn) {
        return;
    }
    // Rows in guest memory are padded to a multiple of 4 pixels. An xres of 242 counts as 244
    // pixels: 61 bytes for code 1, 488 for code 4, 732 for the packed code 6 and 976 for the
    // 32-bit formats.
    const int padded = (s->xres + 3) & ~3;
    int src_width;
    switch (s->bpp) {
    case 6:
    case 8: src_width = padded * 3; break;
    case 4: src_width = padded * 2; break;
    case 3: src_width = padded; break;
    case 2: src_width = padded / 2; break;
    case 1: src_width = padded / 4; break;
    default: src_width = padded * 4; break;
    }
    int row_pitch, col_pitch;
    // row_pitch is the step in the surface from one panel row to the next, col_pitch from one
    // pixel to the next. At 90 degrees a 240x320 panel has a surface 320 wide, so pixels step by
    // -1280 bytes, one surface line up, and rows by 4 bytes, one column right.
    switch (ROTATION) {
    case 90:
        row_pitch = 4;
        col_pitch = -4 * s->yres;
        break;
    case 180:
        row_pitch = -4 * s->xres;
        col_pitch = -4;
        break;
    case 270:
        row_pitch = -4;
        col_pitch = 4 * s->yres;
        break;
    default:
        row_pitch = 4 * s->xres;
        col_pitch = 4;
        break;
    }
    // A new frame address (a page flip), row length (a new depth) or row count is another section, drawn whole.
    const bool invalidate =
        s->invalidated || addr != s->tracked_addr || src_width != s->tracked_step || s->yres != s->tracked_rows;
    if (invalidate) {
        // The section must match the frame before rows are drawn from it, so the three values that
        // describe it are stored together with the lookup.
        framebuffer_track_section(&s->fbsection, s->sysmem, addr, unsigned(s->yres), unsigned(src_width));
        s->tracked_addr = addr;
        s->tracked_step = src_width;
        s->tracked_rows = s->yres;
    }
    int first = 0;
    int last = 0;
    framebuffer_draw_dirty_rows(zova_console_current_surface(s->con), &s->fbsection, s->xres, s->yres, src_width,
                                row_pitch, col_pitch, invalidate, fn, s->dma_ch[0].palette, &first, &last);
    // A negative first row means nothing was redrawn, and must not pull the update range down.
    if (first >= 0) {
        *miny = std::min(*miny, first);
        *maxy = std::max(*maxy, last);
    }
}

void pxa2xx_lcdc_resize(PXA2xxLCDState* s) {
    // The registers hold the size minus one in 10 bits: 0xef is 240 pixels, and the range is 1 to
    // 1024.
    const int32_t width = int32_t(s->control[1] & 0x3ff) + 1;
    const int32_t height = int32_t(s->control[2] & 0x3ff) + 1;
    if (width != s->xres || height != s->yres) {
        // A quarter turn swaps width and height on the console; xres and yres keep the panel's own
        // orientation, which the source row length depends on.
        if (s->orientation == 90 || s->orientation == 270) {
            zova_console_resize(s->con, height, width);
        } else {
            zova_console_resize(s->con, width, height);
        }
        // A resized surface holds none of the old picture, so every row has to be drawn again.
        s->invalidated = 1;
        s->xres = width;
        s->yres = height;
    }
}

void pxa2xx_update_display(PXA2xxLCDState* s) {
    // While disabled, nothing advances: no descriptor is followed, and neither the interrupt nor
    // the vsync line is touched.
    if (!(s->control[0] & LCCR0_ENB)) {
        return;
    }
    pxa2xx_descriptor_load(s);
    pxa2xx_lcdc_resize(s);
    // An empty range to start with: yres is at least 1 after the resize, so maxy stays below miny
    // unless a redraw widens it. The resize must therefore come before this line.
    int miny = s->yres;
    int maxy = 0;
    s->transp = s->dma_ch[2].up || s->dma_ch[3].up;
    for (int ch = 0; ch < CHANNELS; ch++) {
        PXA2xxLCDDMAChannel& c = s->dma_ch[ch];
        if (!c.up) {
            continue;
        }
        // Source 0 is also what the loader leaves when the descriptor itself could not be read, so
        // both failures end in the same bus error.
        if (!c.source || !pxa2xx_source_valid(c.source)) {
            pxa2xx_dma_ber_set(s, ch);
            continue;
        }
        if (c.command & LDCMD_PAL) {
            // The guest chooses the length, so it is cut to the buffer's 1024 bytes; the mask also
            // drops the low two bits, keeping whole words.
            const size_t length = std::min<size_t>(c.command & 0x1ffffc, sizeof(c.pbuffer));
            system_memory_rw(c.source, std::span(c.pbuffer, length), false);
            pxa2xx_palette_parse(s, ch, s->bpp);
            // Skips the frame events and the clearing of invalidated, since no pixels were drawn
            // from this frame.
            continue;
        }
        // The guest changed the entry format in LCCR4, or the state is new or just loaded: the raw
        // entries already held are converted again without a new fetch.
        if (s->pal_for != int(LCCR4_PAL_FOR.get(s->control[4]))) {
            pxa2xx_palette_parse(s, ch, s->bpp);
        }
        // The start event comes before the redraw and the end event after it, in the order a guest
        // expects for one frame.
        if (c.command & LDCMD_SOFINT) {
            pxa2xx_dma_event(s, ch, LCSR0_SOF0, LCCR0_SOFM0, 0);
        }
        if (c.redraw) {
            c.redraw(s, c.source, &miny, &maxy);
        }
        s->invalidated = 0;
        if (c.command & LDCMD_EOFINT) {
            pxa2xx_dma_event(s, ch, LCSR0_EOF0, LCCR0_EOFM0, 8);
        }
    }
    // Tested after the channels have run, so the last frame is complete before the controller
    // reports that it is disabled.
    if (s->control[0] & LCCR0_DIS) {
        s->control[0] &= ~LCCR0_ENB;
        s->status[0] |= LCSR0_LDD;
    }
    if (miny >= 0 && maxy >= miny) {
        const int rows = maxy - miny + 1;
        switch (s->orientation) {
        case 90: dpy_gfx_update_area(s->con, miny, 0, rows, s->xres); break;
        case 180: dpy_gfx_update_area(s->con, 0, s->yres - 1 - maxy, s->xres, rows); break;
        case 270: dpy_gfx_update_area(s->con, s->yres - 1 - maxy, 0, rows, s->xres); break;
        default: dpy_gfx_update_area(s->con, 0, miny, s->xres, rows); break;
        }
    }
    // Once per refresh, after all channels: the events above only set status bits, and this turns
    // them into the interrupt line.
    pxa2xx_lcdc_int_update(s);
    zova_irq_raise(s->vsync_cb);
}

void pxa2xx_invalidate_display(PXA2xxLCDState* s) { s->invalidated = 1; }

constexpr GraphicHwOps pxa2xx_ops{
    .invalidate = hook<pxa2xx_invalidate_display>,
    .gfx_update = hook<pxa2xx_update_display>,
};

// ---- Registers ----

// The depth code of LCCR3.
int pxa2xx_lcdc_bpp(uint32_t lccr3) { return int(LCCR3_BPP.get(lccr3) | LCCR3_BPP3.get(lccr3) << 3); }

void pxa2xx_lcdc_lccr0_written(PXA2xxLCDState* s, hwaddr, uint32_t old, uint32_t value) {
    // Only the change from enabled to disabled counts as a quick disable; writing 0 again while
    // stopped reports nothing.
    if ((old & LCCR0_ENB) && !(value & LCCR0_ENB)) {
        s->status[0] |= LCSR0_QD;
    }
    if (!(old & LCCR0_LCDT) && (value & LCCR0_LCDT)) {
        log_unimp("pxa2xx_lcdc_write: internal frame buffer unsupported\n");
    }
    if (LCCR3_API.get(s->control[3]) && (value & LCCR0_ENB) && !(value & LCCR0_LCDT)) {
        s->status[0] |= LCSR0_ABC;
    }
    pxa2xx_lcdc_int_update(s);
    s->dma_ch[0].up = value & LCCR0_ENB;
    // Two registers can keep channel 1 running, so this and the OVL1C1 handler each test both
    // bits; otherwise clearing one would stop a channel the other still needs.
    s->dma_ch[1].up = (s->ovl1c[0] & OVLC1_EN) || (value & LCCR0_SDS);
}

void pxa2xx_lcdc_lccr3_written(PXA2xxLCDState* s, hwaddr, uint32_t, uint32_t value) { s->bpp = pxa2xx_lcdc_bpp(value); }

void pxa2xx_lcdc_lcsr0_written(PXA2xxLCDState* s, hwaddr, uint32_t, uint32_t value) {
    // Clearing the bus error also forgets which channel caused it, since that number only has
    // meaning while BER is set.
    if (value & LCSR0_BER) {
        s->status[0] &= ~LCSR0_BER_CH_MASK;
    }
}

void pxa2xx_lcdc_ovl1c1_written(PXA2xxLCDState* s, hwaddr, uint32_t old, uint32_t value) {
    if (!(old & OVLC1_EN) && (value & OVLC1_EN)) {
        log_unimp("pxa2xx_lcdc_write: Overlay 1 not supported\n");
    }
    s->dma_ch[1].up = (value & OVLC1_EN) || (s->control[0] & LCCR0_SDS);
}

void pxa2xx_lcdc_ovl2c1_written(PXA2xxLCDState* s, hwaddr, uint32_t old, uint32_t value) {
    if (!(old & OVLC1_EN) && (value & OVLC1_EN)) {
        log_unimp("pxa2xx_lcdc_write: Overlay 2 not supported\n");
    }
    // Overlay 2 owns three channels, which start and stop together. Channels 2 and 3 also switch
    // the base plane to the transparent formats at the next refresh.
    s->dma_ch[2].up = s->dma_ch[3].up = s->dma_ch[4].up = (value & OVLC1_EN) != 0;
}

void pxa2xx_lcdc_ccr_written(PXA2xxLCDState* s, hwaddr, uint32_t old, uint32_t value) {
    if (!(old & CCR_CEN) && (value & CCR_CEN)) {
        log_unimp("pxa2xx_lcdc_write: Hardware cursor unimplemented\n");
    }
    s->dma_ch[5].up = (value & CCR_CEN) != 0;
}

// The frame branch registers of channels 0 to 4, and those of 5 and 6 further on.
PXA2xxLCDDMAChannel& pxa2xx_lcdc_fbr_channel(PXA2xxLCDState* s, hwaddr offset) {
    // The branch registers lie in two separate runs: offset 0x28 is channel 2, while 0x114 is 5 +
    // 4 / 4, channel 6.
    return offset >= FBR5 ? s->dma_ch[5 + (offset - FBR5) / 4] : s->dma_ch[(offset - FBR0) / 4];
}

// Drops bits 2 and 3, keeping the 16-byte aligned address and the two flag bits.
constexpr uint32_t FBR_KEPT = 0xfffffff3;

uint32_t pxa2xx_lcdc_fbr_read(PXA2xxLCDState* s, hwaddr offset, uint32_t) {
    return pxa2xx_lcdc_fbr_channel(s, offset).branch;
}

void pxa2xx_lcdc_fbr_written(PXA2xxLCDState* s, hwaddr offset, uint32_t, uint32_t value) {
    pxa2xx_lcdc_fbr_channel(s, offset).branch = value & FBR_KEPT;
}

PXA2xxLCDDMAChannel& pxa2xx_lcdc_fd_channel(PXA2xxLCDState* s, hwaddr offset) {
    // The division discards the word within the block, so any of a channel's four registers leads
    // to the same channel.
    return s->dma_ch[(offset - FDADR0) / FDADR_STRIDE];
}

// One reader serves all four words of a channel: the member is chosen at compile time, the channel
// from the offset.
template <uint32_t PXA2xxLCDDMAChannel::*Member>
uint32_t pxa2xx_lcdc_fd_read(PXA2xxLCDState* s, hwaddr offset, uint32_t) {
    return pxa2xx_lcdc_fd_channel(s, offset).*Member;
}

void pxa2xx_lcdc_fdadr_written(PXA2xxLCDState* s, hwaddr offset, uint32_t, uint32_t value) {
    // Takes effect at the next refresh, and a pending branch takes priority over it.
    pxa2xx_lcdc_fd_channel(s, offset).descriptor = value & 0xfffffff0;
}

using LcdRow = RegisterRow<PXA2xxLCDState>;

// Only a channel's descriptor address is written; its source, ID and command come from the descriptor.
constexpr LcdRow pxa2xx_lcdc_fixed_rows[] = {
    {.offset = LCCR0,
     .name = "LCCR0",
     .field = register_field<&PXA2xxLCDState::control, 0>,
     .mask = 0x07ffffff,
     .post_write = pxa2xx_lcdc_lccr0_written},
    {.offset = LCCR1, .name = "LCCR1", .field = register_field<&PXA2xxLCDState::control, 1>},
    {.offset = LCCR2, .name = "LCCR2", .field = register_field<&PXA2xxLCDState::control, 2>},
    {.offset = LCCR3,
     .name = "LCCR3",
     .field = register_field<&PXA2xxLCDState::control, 3>,
     .mask = 0xefffffff,
     .post_write = pxa2xx_lcdc_lccr3_written},
    {.offset = LCCR4, .name = "LCCR4", .field = register_field<&PXA2xxLCDState::control, 4>, .mask = 0x83ff81ff},
    {.offset = LCCR5, .name = "LCCR5", .field = register_field<&PXA2xxLCDState::control, 5>, .mask = 0x3f3f3f3f},
    {.offset = FBR0,
     .name = "FBR0",
     .count = 5,
     .post_write = pxa2xx_lcdc_fbr_written,
     .post_read = pxa2xx_lcdc_fbr_read},
    {.offset = LCSR1,
     .name = "LCSR1",
     .field = register_field<&PXA2xxLCDState::status, 1>,
     .ro = ~0x3f3f3fu,
     .w1c = 0x3f3f3f},
    {.offset = LCSR0,
     .name = "LCSR0",
     .field = register_field<&PXA2xxLCDState::status, 0>,
     .ro = ~0xfffu,
     .w1c = 0xfff,
     .post_write = pxa2xx_lcdc_lcsr0_written},
    {.offset = LIIDR, .name = "LIIDR", .field = register_field<&PXA2xxLCDState::liidr>, .no_write = true},
    {.offset = TRGBR, .name = "TRGBR", .field = register_field<&PXA2xxLCDState::trgbr>, .mask = 0xffffff},
    {.offset = TCR, .name = "TCR", .field = register_field<&PXA2xxLCDState::tcr>, .mask = 0x7fff},
    {.offset = OVL1C1,
     .name = "OVL1C1",
     .field = register_field<&PXA2xxLCDState::ovl1c, 0>,
     .mask = 0x80ffffff,
     .post_write = pxa2xx_lcdc_ovl1c1_written},
    {.offset = OVL1C2, .name = "OVL1C2", .field = register_field<&PXA2xxLCDState::ovl1c, 1>, .mask = 0x000fffff},
    {.offset = OVL2C1,
     .name = "OVL2C1",
     .field = register_field<&PXA2xxLCDState::ovl2c, 0>,
     .mask = 0x80ffffff,
     .post_write = pxa2xx_lcdc_ovl2c1_written},
    {.offset = OVL2C2, .name = "OVL2C2", .field = register_field<&PXA2xxLCDState::ovl2c, 1>, .mask = 0x007fffff},
    {.offset = CCR,
     .name = "CCR",
     .field = register_field<&PXA2xxLCDState::ccr>,
     .mask = 0x81ffffe7,
     .post_write = pxa2xx_lcdc_ccr_written},
    {.offset = CMDCR, .name = "CMDCR", .field = register_field<&PXA2xxLCDState::cmdcr>, .mask = 0xff},
    {.offset = PRSR, .name = "PRSR"},
    {.offset = FBR5,
     .name = "FBR5",
     .count = 2,
     .post_write = pxa2xx_lcdc_fbr_written,
     .post_read = pxa2xx_lcdc_fbr_read},
};

// Built at compile time: the fixed registers first, then four rows for each channel, so a change
// to CHANNELS resizes the table by itself.
constexpr auto pxa2xx_lcdc_rows = [] {
    constexpr size_t fixed = std::size(pxa2xx_lcdc_fixed_rows);
    std::array<LcdRow, fixed + 4 * CHANNELS> rows{};
    for (size_t i = 0; i < fixed; i++) {
        rows[i] = pxa2xx_lcdc_fixed_rows[i];
    }
    for (int ch = 0; ch < CHANNELS; ch++) {
        const hwaddr base = FDADR0 + FDADR_STRIDE * hwaddr(ch);
        LcdRow* row = &rows[fixed + 4 * size_t(ch)];
        row[0] = {.offset = base,
                  .name = "FDADR",
                  .post_write = pxa2xx_lcdc_fdadr_written,
                  .post_read = pxa2xx_lcdc_fd_read<&PXA2xxLCDDMAChannel::descriptor>};
        row[1] = {.offset = base + FSADR,
                  .name = "FSADR",
                  .no_write = true,
                  .post_read = pxa2xx_lcdc_fd_read<&PXA2xxLCDDMAChannel::source>};
        row[2] = {.offset = base + FIDR,
                  .name = "FIDR",
                  .no_write = true,
                  .post_read = pxa2xx_lcdc_fd_read<&PXA2xxLCDDMAChannel::id>};
        row[3] = {.offset = base + LDCMD,
                  .name = "LDCMD",
                  .no_write = true,
                  .post_read = pxa2xx_lcdc_fd_read<&PXA2xxLCDDMAChannel::command>};
    }
    return rows;
}();
// A malformed table stops the build instead of failing when a guest touches a register.
static_assert(register_rows_valid(std::span<const LcdRow>(pxa2xx_lcdc_rows)));

void pxa2xx_lcdc_log_bad_offset(const char* prefix, hwaddr offset, bool) {
    log_guest_error("%s: Bad offset 0x%lX\n", prefix, uint64_t(offset));
}

constexpr RegisterMap<PXA2xxLCDState> pxa2xx_lcdc_map{
    .rows = pxa2xx_lcdc_rows,
    .read_prefix = "pxa2xx_lcdc_read",
    .write_prefix = "pxa2xx_lcdc_write",
    .log_bad_offset = pxa2xx_lcdc_log_bad_offset,
};

constexpr MemoryRegionOps pxa2xx_lcdc_ops = register_map_ops<pxa2xx_lcdc_map>;

// ---- Saved state ----

int pxa2xx_lcdc_post_load(PXA2xxLCDState* s, int) {
    // Rebuilds what is not saved. The depth code comes from LCCR3, and the impossible values of -1
    // make the next enabled refresh resize the console and convert the palette from the saved raw
    // bytes.
    s->bpp = pxa2xx_lcdc_bpp(s->control[3]);
    s->xres = s->yres = -1;
    s->pal_for = -1;
    s->invalidated = 1;
    return 0;
}

// The converted palette and the redraw function are left out: the first is rebuilt from pbuffer,
// the second was set from the rotation when the device was created.
constexpr VMStateField pxa2xx_dma_channel_fields[] = {
    VMSTATE(PXA2xxLCDDMAChannel, branch),         VMSTATE(PXA2xxLCDDMAChannel, up),
    VMSTATE_BUFFER(PXA2xxLCDDMAChannel, pbuffer), VMSTATE(PXA2xxLCDDMAChannel, descriptor),
    VMSTATE(PXA2xxLCDDMAChannel, source),         VMSTATE(PXA2xxLCDDMAChannel, id),
    VMSTATE(PXA2xxLCDDMAChannel, command),
};
constexpr VMStateDescription vmstate_dma_channel{
    .name = "dma_channel", .version_id = 0, .minimum_version_id = 0, .fields = pxa2xx_dma_channel_fields};

constexpr VMStateField pxa2xx_lcdc_fields[] = {
    VMSTATE(PXA2xxLCDState, irqlevel),
    VMSTATE(PXA2xxLCDState, transp),
    VMSTATE(PXA2xxLCDState, control),
    VMSTATE(PXA2xxLCDState, status),
    VMSTATE(PXA2xxLCDState, ovl1c),
    VMSTATE(PXA2xxLCDState, ovl2c),
    VMSTATE(PXA2xxLCDState, ccr),
    VMSTATE(PXA2xxLCDState, cmdcr),
    VMSTATE(PXA2xxLCDState, trgbr),
    VMSTATE(PXA2xxLCDState, tcr),
    VMSTATE(PXA2xxLCDState, liidr),
    VMSTATE(PXA2xxLCDState, bscntr),
    VMSTATE_STRUCT(PXA2xxLCDState, dma_ch, vmstate_dma_channel),
};

}  // namespace

const VMStateDescription vmstate_pxa2xx_lcdc{
    .name = "pxa2xx_lcdc",
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = hook<pxa2xx_lcdc_post_load>,
    .fields = pxa2xx_lcdc_fields,
};

// Cuts every path by which others reach the state before giving it up: saved state, console, frame
// tracking and then the register window.
void PXA2xxLCDDeleter::operator()(PXA2xxLCDState* s) const {
    vmstate_deregister(nullptr, &vmstate_pxa2xx_lcdc, s);
    graphic_console_detach(s->con);
    framebuffer_untrack_section(&s->fbsection);
    memory_region_del_subregion(s->sysmem, &s->iomem);
    // Destruction waits for readers that may still be inside the register region; the destructor
    // then releases that region.
    rcu_delete(s);
}

PXA2xxLCDPtr pxa2xx_lcdc_create(MemoryRegion* sysmem, hwaddr base, IRQ* irq) {
    PXA2xxLCDPtr s(new PXA2xxLCDState);
    s->invalidated = 1;
    s->irq = irq;
    s->sysmem = sysmem;
    // Together with pal_for, forces the console size and the palette to be worked out at the first
    // enabled refresh.
    s->xres = s->yres = -1;
    s->pal_for = -1;
    // Read once, here; the redraw variant, the console size and the update areas all rely on it
    // staying the same afterwards.
    s->orientation = graphic_rotate;
    switch (s->orientation) {
    case 90: s->dma_ch[0].redraw = pxa2xx_lcdc_dma0_redraw<90>; break;
    case 180: s->dma_ch[0].redraw = pxa2xx_lcdc_dma0_redraw<180>; break;
    case 270: s->dma_ch[0].redraw = pxa2xx_lcdc_dma0_redraw<270>; break;
    default: s->dma_ch[0].redraw = pxa2xx_lcdc_dma0_redraw<0>; break;
    }
    // The region, the console and the saved state all receive the bare pointer, so the state must
    // stay at this address until the deleter has undone these registrations.
    memory_region_init_with_ops(&s->iomem, nullptr, &pxa2xx_lcdc_ops, s.get(), "pxa2xx-lcd-controller", 0x00100000);
    memory_region_attach_subregion(sysmem, base, &s->iomem);
    s->con = graphic_console_create(nullptr, 0, &pxa2xx_ops, s.get());
    vmstate_register(nullptr, 0, &vmstate_pxa2xx_lcdc, s.get());
    return s;
}

// The line is only borrowed: it is raised at the end of each enabled refresh, and the deleter does
// not free it.
void pxa2xx_lcdc_set_vsync_cb(PXA2xxLCDState* s, IRQ* handler) { s->vsync_cb = handler; }

}  // namespace zova
