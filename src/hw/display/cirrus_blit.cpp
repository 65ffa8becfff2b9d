// The Cirrus bit-blit engine and its raster functions: the guest programs a rectangle, pitches, addresses,
// colours, a raster operation and a mode, and the engine checks the rectangle against video memory, picks a
// raster function and runs it, or collects the source bytes the CPU writes and draws line by line.

#include <array>
#include <cstring>
#include <utility>

#include "base/trace/trace.h"
#include "base/util/log.h"
#include "hw/display/cirrus_vga.h"
#include "machine/memory/dirty_log.h"
#include "ui/console.h"

namespace zova {

// Runs the rectangle blits that a guest requests through graphics controller registers.
// cirrus_write_bitblt reacts to the start bit; cirrus_bitblt_start latches the registers, picks a
// raster function from tables indexed by operation row and pixel width, and either draws at once
// from video memory or arms the buffer that cirrus_bitblt_cputovideo_byte fills. A nonzero
// cirrus_srccounter is the shared switch that makes the source readers use that buffer.
// cirrus_rop_tables_init has to run before the first blit, and a finished or refused blit ends in
// cirrus_bitblt_reset.
ZOVA_TRACE_EVENT(vga_cirrus_write_blt, "offset 0x%x, val 0x%x");
ZOVA_TRACE_EVENT(vga_cirrus_bitblt_start,
                 "rop=0x%02x mode=0x%02x modeext=0x%02x w=%d h=%d dpitch=%d spitch=%d daddr=0x%08x saddr=0x%08x "
                 "writemask=0x%02x");

namespace {

// ---- Raster operations ----

// The operation of row `Row` on destination d and source s.
template <int Row>
constexpr uint32_t rop_apply(uint32_t d, uint32_t s) {
    // Works on all 32 bits whatever the pixel width; an operation such as ~d sets high bits that
    // the callers cut off when they store.
    switch (Row) {
    case 0: return 0;
    case 1: return s & d;
    case 2: return d;
    case 3: return s & ~d;
    case 4: return ~d;
    case 5: return s;
    case 6: return ~0u;
    case 7: return ~s & d;
    case 8: return s ^ d;
    case 9: return s | d;
    case 10: return ~s | ~d;
    case 11: return ~(s ^ d);
    case 12: return s | ~d;
    case 13: return ~s;
    case 14: return ~s | d;
    default: return ~s & ~d;
    }
}

// Maps the guest's 8-bit operation code to a row. Before cirrus_rop_tables_init it is all zeros,
// which would turn every code into row 0, a fill with zeros.
constinit uint8_t rop_code_index[256];

// The position is the row, so the order must match the cases of rop_apply: code 0x0d stands at
// position 5, the plain source copy.
constexpr uint8_t rop_codes[16] = {0x00, 0x05, 0x06, 0x09, 0x0b, 0x0d, 0x0e, 0x50,
                                   0x59, 0x6d, 0x90, 0x95, 0xad, 0xd0, 0xd6, 0xda};
// The result would equal the destination, so the tables put empty functions in this row rather
// than rewrite every byte.
constexpr int ROP_NOP_ROW = 2;
constexpr int ROP_SRC_ROW = 5;

// ---- Memory of the members ----

uint8_t src_byte(CirrusVgaState* s, uint32_t a) {
    // A running CPU blit reads the buffer, any other blit video memory. Both addresses wrap by
    // masking, which needs the buffer size to be a power of two.
    return s->cirrus_srccounter ? s->cirrus_bltbuf[a & (CIRRUS_BLTBUFSIZE - 1)]
                                : s->vga.vram_host[a & s->cirrus_addr_mask];
}

uint32_t src_word(CirrusVgaState* s, uint32_t a) {
    // The masks also clear bit 0, so an odd address reads the aligned word around it and p[1]
    // cannot run past the end. The bytes are joined by hand as little-endian, independent of the
    // host.
    const uint8_t* p = s->cirrus_srccounter ? &s->cirrus_bltbuf[a & (CIRRUS_BLTBUFSIZE - 2)]
                                            : &s->vga.vram_host[a & s->cirrus_addr_mask & ~1u];
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8);
}

uint32_t src_dword(CirrusVgaState* s, uint32_t a) {
    const uint8_t* p = s->cirrus_srccounter ? &s->cirrus_bltbuf[a & (CIRRUS_BLTBUFSIZE - 4)]
                                            : &s->vga.vram_host[a & s->cirrus_addr_mask & ~3u];
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The source pixel of `Bpp` bytes at `a`.
template <int Bpp>
uint32_t src_pixel(CirrusVgaState* s, uint32_t a) {
    if constexpr (Bpp == 1) {
        return src_byte(s, a);
    } else if constexpr (Bpp == 2) {
        return src_word(s, a);
    } else if constexpr (Bpp == 3) {
        // A 3-byte pixel has no alignment, so each byte is masked on its own and a pixel may
        // straddle the wrap.
        return src_byte(s, a) | (uint32_t(src_byte(s, a + 1)) << 8) | (uint32_t(src_byte(s, a + 2)) << 16);
    } else {
        return src_dword(s, a);
    }
}

// Stores op(destination, c) for one pixel at `a`.
template <int Row, int Bpp>
void store_pixel(CirrusVgaState* s, uint32_t a, uint32_t c) {
    uint8_t* vram = s->vga.vram_host;
    const uint32_t mask = s->cirrus_addr_mask;
    if constexpr (Bpp == 1) {
        uint8_t* p = &vram[a & mask];
        *p = uint8_t(rop_apply<Row>(*p, c));
    } else if constexpr (Bpp == 2) {
        // Aligned like the word reads: address 101 writes bytes 100 and 101. This keeps both bytes
        // inside the mask.
        uint8_t* p = &vram[a & mask & ~1u];
        const uint32_t r = rop_apply<Row>(uint32_t(p[0]) | (uint32_t(p[1]) << 8), c & 0xffff);
        p[0] = uint8_t(r);
        p[1] = uint8_t(r >> 8);
    } else if constexpr (Bpp == 3) {
        for (unsigned i = 0; i < 3; i++) {
            uint8_t* p = &vram[(a + i) & mask];
            *p = uint8_t(rop_apply<Row>(*p, (c >> (8 * i)) & 0xff));
        }
    } else {
        uint8_t* p = &vram[a & mask & ~3u];
        const uint32_t d = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
        const uint32_t r = rop_apply<Row>(d, c);
        for (unsigned i = 0; i < 4; i++) {
            p[i] = uint8_t(r >> (8 * i));
        }
    }
}

// The transparent store of the transparent copies, at 8 and 16 bpp.
template <int Row, int Bpp>
void store_pixel_transp(CirrusVgaState* s, uint32_t a, uint32_t c) {
    uint8_t* vram = s->vga.vram_host;
    const uint32_t mask = s->cirrus_addr_mask;
    if constexpr (Bpp == 1) {
        uint8_t* p = &vram[a & mask];
        // The key is compared with the result of the operation, not with the source pixel. With a
        // plain copy the two are the same; with an XOR they differ.
        const uint8_t r = uint8_t(rop_apply<Row>(*p, c));
        if (r != s->vga.gr[0x34]) {
            *p = r;
        }
    } else {
        uint8_t* p = &vram[a & mask & ~1u];
        const uint16_t r = uint16_t(rop_apply<Row>(uint32_t(p[0]) | (uint32_t(p[1]) << 8), c & 0xffff));
        // The low byte comes from gr[0x34] and the high byte from gr[0x35]: 0x1f and 0xf8 give the
        // key 0xf81f. Both bytes must match for the pixel to stay.
        const uint16_t transparent = uint16_t(s->vga.gr[0x34] | (s->vga.gr[0x35] << 8));
        if (r != transparent) {
            p[0] = uint8_t(r);
            p[1] = uint8_t(r >> 8);
        }
    }
}

// Bytes of a line skipped at its left, by the write mask's low bits.
template <int Bpp>
int skip_bytes_common(CirrusVgaState* s) {
    // The register counts pixels, so a value of 3 at 2 bytes a pixel skips 6 bytes.
    return (s->vga.gr[0x2f] & 0x07) * Bpp;
}

// ---- Families ----

void cirrus_rop_nop(CirrusVgaState*, uint32_t, uint32_t, int, int, int, int) {}
// Fills take no source address or source pitch, so they need an empty function with their own
// signature.
void cirrus_fill_nop(CirrusVgaState*, uint32_t, int, int, int) {}

// Goes byte by byte for every pixel width, which works because the operations are bitwise and no
// byte depends on its neighbour. Where the areas overlap, later reads see bytes already written,
// so the direction matters.
template <int Row>
void rop_copy_fwd(CirrusVgaState* s, uint32_t dst, uint32_t src, int dstpitch, int srcpitch, int bltwidth,
                  int bltheight) {
    // What remains to the next row once a row has been walked: pitch 640 and width 100 leave 540.
    const int gap_d = dstpitch - bltwidth;
    const int gap_s = srcpitch - bltwidth;
    // With several rows, a pitch below the width would make rows overlap, and nothing is drawn. A
    // single row is exempt because cirrus_bitblt_cputovideo_line passes pitches of 0.
    if (bltheight > 1 && (gap_d < 0 || gap_s < 0)) {
        return;
    }
    for (int y = 0; y < bltheight; y++) {
        for (int x = 0; x < bltwidth; x++) {
            store_pixel<Row, 1>(s, dst, src_byte(s, src));
            dst++;
            src++;
        }
        dst += uint32_t(gap_d);
        src += uint32_t(gap_s);
    }
}

// Starts at the last byte of the last row and walks down, so that an overlapping destination above
// the source does not overwrite bytes still to be read. The pitches arrive already negated.
template <int Row>
void rop_copy_bkwd(CirrusVgaState* s, uint32_t dst, uint32_t src, int dstpitch, int srcpitch, int bltwidth,
                   int bltheight) {
    // The row walk has moved the address down by the width, so the width is added back: pitch -640
    // and width 100 give -540, in all 640 below the start of the row.
    const int gap_d = dstpitch + bltwidth;
    const int gap_s = srcpitch + bltwidth;
    for (int y = 0; y < bltheight; y++) {
        for (int x = 0; x < bltwidth; x++) {
            store_pixel<Row, 1>(s, dst, src_byte(s, src));
            dst--;
            src--;
        }
        dst += uint32_t(gap_d);
        src += uint32_t(gap_s);
    }
}

// Steps by whole pixels instead of bytes, because the transparent key has to be compared with a
// complete pixel.
template <int Row, int Bpp>
void rop_copy_fwd_transp(CirrusVgaState* s, uint32_t dst, uint32_t src, int dstpitch, int srcpitch, int bltwidth,
                         int bltheight) {
    const int gap_d = dstpitch - bltwidth;
    const int gap_s = srcpitch - bltwidth;
    if (bltheight > 1 && (gap_d < 0 || gap_s < 0)) {
        return;
    }
    for (int y = 0; y < bltheight; y++) {
        for (int x = 0; x < bltwidth; x += Bpp) {
            store_pixel_transp<Row, Bpp>(s, dst, src_pixel<Bpp>(s, src));
            dst += Bpp;
            src += Bpp;
        }
        dst += uint32_t(gap_d);
        src += uint32_t(gap_s);
    }
}

template <int Row, int Bpp>
void rop_copy_bkwd_transp(CirrusVgaState* s, uint32_t dst, uint32_t src, int dstpitch, int srcpitch, int bltwidth,
                          int bltheight) {
    // Same arithmetic as in rop_copy_bkwd; the addresses name the last byte of a pixel, so at 16
    // bits address 101 stands for bytes 100 and 101.
    const int gap_d = dstpitch + bltwidth;
    const int gap_s = srcpitch + bltwidth;
    for (int y = 0; y < bltheight; y++) {
        for (int x = 0; x < bltwidth; x += Bpp) {
            // The unit that ends at the address.
            store_pixel_transp<Row, Bpp>(s, dst - (Bpp - 1), src_pixel<Bpp>(s, src - (Bpp - 1)));
            dst -= Bpp;
            src -= Bpp;
        }
        dst += uint32_t(gap_d);
        src += uint32_t(gap_s);
    }
}

// Tiles an 8 x 8 pixel pattern over the rectangle. The column is counted from the left edge of the
// rectangle, not of the screen, and the source pitch is ignored because pattern rows have a fixed
// distance.
template <int Row, int Bpp>
void rop_pattern_fill(CirrusVgaState* s, uint32_t dst, uint32_t src, int dstpitch, int, int bltwidth, int bltheight) {
    // Eight pixels a row, except that 24-bit rows also start 32 bytes apart although their eight
    // pixels fill 24.
    const int pattern_pitch = Bpp == 1 ? 8 : Bpp == 2 ? 16 : 32;
    const int skipleft = Bpp == 3 ? (s->vga.gr[0x2f] & 0x1f) : skip_bytes_common<Bpp>(s);
    // The low three bits of the source address choose the first pattern row; row 7 is followed by
    // row 0.
    int pattern_y = int(s->cirrus_blt_srcaddr & 7);
    for (int y = 0; y < bltheight; y++) {
        const uint32_t line = src + uint32_t(pattern_y * pattern_pitch);
        int px = skipleft;
        for (int x = skipleft; x < bltwidth; x += Bpp) {
            uint32_t colour;
            if constexpr (Bpp == 1) {
                colour = src_byte(s, line + uint32_t(px));
                px = (px + 1) & 7;
            } else if constexpr (Bpp == 2) {
                colour = src_word(s, line + uint32_t(px));
                // Counts bytes within a 16-byte row, so after offset 14 it returns to 0, the first
                // of the eight pixels.
                px = (px + 2) & 15;
            } else if constexpr (Bpp == 3) {
                colour = src_pixel<3>(s, line + uint32_t(px) * 3);
                px = (px + 1) & 7;
            } else {
                colour = src_dword(s, line + uint32_t(px));
                px = (px + 4) & 31;
            }
            store_pixel<Row, Bpp>(s, dst + uint32_t(x), colour);
        }
        pattern_y = (pattern_y + 1) & 7;
        dst += uint32_t(dstpitch);
    }
}

// Turns each source bit into one pixel, highest bit first: 1 draws the foreground colour, 0 the
// background. The source pitch is ignored, as every line begins with a fresh byte; a line of 10
// pixels uses two bytes and drops the last 6 bits.
template <int Row, int Bpp>
void rop_colorexpand(CirrusVgaState* s, uint32_t dst, uint32_t src, int dstpitch, int, int bltwidth, int bltheight) {
    const uint32_t colours[2] = {s->cirrus_blt_bgcol, s->cirrus_blt_fgcol};
    const int skip_pixels = s->vga.gr[0x2f] & 0x07;
    const int skipleft = skip_pixels * Bpp;
    for (int y = 0; y < bltheight; y++) {
        // A skip of 3 starts at mask 0x10, the fourth bit, and matches a destination that also
        // starts three pixels in.
        unsigned bitmask = 0x80u >> skip_pixels;
        unsigned bits = src_byte(s, src++);
        for (int x = skipleft; x < bltwidth; x += Bpp) {
            // The next byte is fetched when a pixel needs it, not when the old one is used up, so
            // a line of exactly 8 pixels consumes one byte and the next line starts in the right
            // place.
            if ((bitmask & 0xff) == 0) {
                bitmask = 0x80;
                bits = src_byte(s, src++);
            }
            store_pixel<Row, Bpp>(s, dst + uint32_t(x), colours[(bits & bitmask) ? 1 : 0]);
            bitmask >>= 1;
        }
        dst += uint32_t(dstpitch);
    }
}

// What a transparent colour expansion draws with: the source bits, flipped where the mode inverts them, pick the
// pixels that take the one colour, and the others keep theirs. The guest gives the left skip in bytes at 24 bits a
// pixel, else in pixels.
struct TranspExpansion {
    // XORed into every fetched source byte, so the drawing loops test for a set bit in both the
    // normal and the inverted mode.
    unsigned bits_xor;
    uint32_t colour;
    int skipleft;  ///< In bytes.
    // The same distance counted in source bits, used to place the first bit of a line.
    int skip_pixels;
};

template <int Bpp>
TranspExpansion transp_expansion(const CirrusVgaState* s) {
    const bool inverted = s->cirrus_blt_modeext & CIRRUS_BLTMODEEXT_COLOREXPINV;
    TranspExpansion e{.bits_xor = inverted ? 0xffu : 0x00u,
                      .colour = inverted ? s->cirrus_blt_bgcol : s->cirrus_blt_fgcol};
    if constexpr (Bpp == 3) {
        e.skipleft = s->vga.gr[0x2f] & 0x1f;
        // A skip of 6 bytes is 2 pixels, so two source bits are passed over.
        e.skip_pixels = e.skipleft / 3;
    } else {
        e.skip_pixels = s->vga.gr[0x2f] & 0x07;
        e.skipleft = e.skip_pixels * Bpp;
    }
    return e;
}

// Reads its bits like rop_colorexpand but stores for set bits alone; the destination under a clear
// bit is neither read nor written.
template <int Row, int Bpp>
void rop_colorexpand_transp(CirrusVgaState* s, uint32_t dst, uint32_t src, int dstpitch, int, int bltwidth,
                            int bltheight) {
    const TranspExpansion e = transp_expansion<Bpp>(s);
    for (int y = 0; y < bltheight; y++) {
        // A skip of 8 pixels or more, which 24 bits a pixel allow, runs past the first source byte.
        unsigned bitmask = 0x80u >> e.skip_pixels;
        unsigned bits = src_byte(s, src++) ^ e.bits_xor;
        for (int x = e.skipleft; x < bltwidth; x += Bpp) {
            if ((bitmask & 0xff) == 0) {
                bitmask = 0x80;
                bits = src_byte(s, src++) ^ e.bits_xor;
            }
            if (bits & bitmask) {
                store_pixel<Row, Bpp>(s, dst + uint32_t(x), e.colour);
            }
            // Moves on for undrawn pixels too, which keeps bits and destination columns in step.
            bitmask >>= 1;
        }
        dst += uint32_t(dstpitch);
    }
}

template <int Row, int Bpp>
void rop_colorexpand_pattern(CirrusVgaState* s, uint32_t dst, uint32_t src, int dstpitch, int, int bltwidth,
                             int bltheight) {
    const uint32_t colours[2] = {s->cirrus_blt_bgcol, s->cirrus_blt_fgcol};
    const int skip_pixels = s->vga.gr[0x2f] & 0x07;
    const int skipleft = skip_pixels * Bpp;
    int pattern_y = int(s->cirrus_blt_srcaddr & 7);
    for (int y = 0; y < bltheight; y++) {
        // One byte holds a whole pattern row and serves the full line, unlike rop_colorexpand,
        // which consumes new bytes along the line.
        const unsigned bits = src_byte(s, src + uint32_t(pattern_y));
        int bitpos = 7 - skip_pixels;
        for (int x = skipleft; x < bltwidth; x += Bpp) {
            store_pixel<Row, Bpp>(s, dst + uint32_t(x), colours[(bits >> bitpos) & 1]);
            // After bit 0 the mask turns -1 into 7, so the row repeats every 8 pixels.
            bitpos = (bitpos - 1) & 7;
        }
        pattern_y = (pattern_y + 1) & 7;
        dst += uint32_t(dstpitch);
    }
}

template <int Row, int Bpp>
void rop_colorexpand_pattern_transp(CirrusVgaState* s, uint32_t dst, uint32_t src, int dstpitch, int, int bltwidth,
                                    int bltheight) {
    const TranspExpansion e = transp_expansion<Bpp>(s);
    int pattern_y = int(s->cirrus_blt_srcaddr & 7);
    for (int y = 0; y < bltheight; y++) {
        const unsigned bits = src_byte(s, src + uint32_t(pattern_y)) ^ e.bits_xor;
        // The skip can exceed 7 at 24 bits a pixel; 10 pixels wrap to 2 and start at bit 5. A
        // negative shift count would be undefined.
        int bitpos = 7 - (e.skip_pixels & 7);
        for (int x = e.skipleft; x < bltwidth; x += Bpp) {
            if ((bits >> bitpos) & 1) {
                store_pixel<Row, Bpp>(s, dst + uint32_t(x), e.colour);
            }
            bitpos = (bitpos - 1) & 7;
        }
        pattern_y = (pattern_y + 1) & 7;
        dst += uint32_t(dstpitch);
    }
}

// Uses no source and, unlike the pattern functions, no left skip: every line starts at the first
// byte of the rectangle.
template <int Row, int Bpp>
void rop_solid_fill(CirrusVgaState* s, uint32_t dst, int dstpitch, int bltwidth, int bltheight) {
    const uint32_t colour = s->cirrus_blt_fgcol;
    for (int y = 0; y < bltheight; y++) {
        for (int x = 0; x < bltwidth; x += Bpp) {
            store_pixel<Row, Bpp>(s, dst + uint32_t(x), colour);
        }
        dst += uint32_t(dstpitch);
    }
}

// ---- Tables: row 2 of every family is the empty operation ----

#define CIRRUS_ROWS(family, ...)                                                            \
    []<int... R>(std::integer_sequence<int, R...>) {                                        \
        return std::array<CirrusBitbltRop, 16>{                                             \
            (R == ROP_NOP_ROW ? cirrus_rop_nop : family<R __VA_OPT__(, ) __VA_ARGS__>)...}; \
    }                                                                                       \
    (std::make_integer_sequence<int, 16>{})

// Builds one array per pixel width and turns them round, so that the lookup is [row][bytes per
// pixel - 1].
#define CIRRUS_ROWS4(family)                                                     \
    std::array<std::array<CirrusBitbltRop, 4>, 16> {                             \
        [] {                                                                     \
            std::array<std::array<CirrusBitbltRop, 4>, 16> t{};                  \
            const auto c1 = CIRRUS_ROWS(family, 1), c2 = CIRRUS_ROWS(family, 2); \
            const auto c3 = CIRRUS_ROWS(family, 3), c4 = CIRRUS_ROWS(family, 4); \
            for (int r = 0; r < 16; r++) {                                       \
                t[r] = {c1[r], c2[r], c3[r], c4[r]};                             \
            }                                                                    \
            return t;                                                            \
        }()                                                                      \
    }

// Both byte copies need no pixel width column. cirrus_do_copy compares against entries of these
// two tables to recognise a plain copy.
const std::array<CirrusBitbltRop, 16> cirrus_fwd_rop = CIRRUS_ROWS(rop_copy_fwd);
const std::array<CirrusBitbltRop, 16> cirrus_bkwd_rop = CIRRUS_ROWS(rop_copy_bkwd);
// Two columns, for 1 and 2 bytes a pixel; cirrus_bitblt_start turns wider transparent copies away
// before it indexes the table.
const auto cirrus_fwd_transp_rop = [] {
    std::array<std::array<CirrusBitbltRop, 2>, 16> t{};
    const auto c1 = CIRRUS_ROWS(rop_copy_fwd_transp, 1), c2 = CIRRUS_ROWS(rop_copy_fwd_transp, 2);
    for (int r = 0; r < 16; r++) {
        t[r] = {c1[r], c2[r]};
    }
    return t;
}();
const auto cirrus_bkwd_transp_rop = [] {
    std::array<std::array<CirrusBitbltRop, 2>, 16> t{};
    const auto c1 = CIRRUS_ROWS(rop_copy_bkwd_transp, 1), c2 = CIRRUS_ROWS(rop_copy_bkwd_transp, 2);
    for (int r = 0; r < 16; r++) {
        t[r] = {c1[r], c2[r]};
    }
    return t;
}();
const auto cirrus_patternfill = CIRRUS_ROWS4(rop_pattern_fill);
const auto cirrus_colorexpand = CIRRUS_ROWS4(rop_colorexpand);
const auto cirrus_colorexpand_transp = CIRRUS_ROWS4(rop_colorexpand_transp);
const auto cirrus_colorexpand_pattern = CIRRUS_ROWS4(rop_colorexpand_pattern);
const auto cirrus_colorexpand_pattern_transp = CIRRUS_ROWS4(rop_colorexpand_pattern_transp);
const auto cirrus_fill = [] {
    std::array<std::array<CirrusFillRop, 4>, 16> t{};
    // The width comes in as a type, since a function parameter cannot serve as a template argument
    // by its value.
    const auto row = []<int... R>(std::integer_sequence<int, R...>, auto bpp) {
        constexpr int B = decltype(bpp)::value;
        return std::array<CirrusFillRop, 16>{(R == ROP_NOP_ROW ? cirrus_fill_nop : rop_solid_fill<R, B>)...};
    };
    const auto seq = std::make_integer_sequence<int, 16>{};
    const auto c1 = row(seq, std::integral_constant<int, 1>{}), c2 = row(seq, std::integral_constant<int, 2>{});
    const auto c3 = row(seq, std::integral_constant<int, 3>{}), c4 = row(seq, std::integral_constant<int, 4>{});
    for (int r = 0; r < 16; r++) {
        t[r] = {c1[r], c2[r], c3[r], c4[r]};
    }
    return t;
}();

#undef CIRRUS_ROWS
#undef CIRRUS_ROWS4

// ---- The engine ----

bool blit_range_is_unsafe(CirrusVgaState* s, int32_t pitch, uint32_t addr) {
    // All sums are 64-bit, so height times pitch cannot overflow before the comparison.
    const int64_t vram = s->vga.vram_size;
    if (pitch < 0) {
        // With a negative pitch the address is the last byte of the last row, and the result is
        // one below the lowest byte touched. Address 7, width 8 and one row give -1, which is
        // allowed because byte 0 is the lowest.
        const int64_t min = int64_t(addr) + int64_t(s->cirrus_blt_height - 1) * pitch - s->cirrus_blt_width;
        return min < -1 || int64_t(addr) >= vram;
    }
    // One past the highest byte touched, so a result equal to the memory size still fits.
    const int64_t max = int64_t(addr) + int64_t(s->cirrus_blt_height - 1) * pitch + s->cirrus_blt_width;
    return max > vram;
}

bool blit_is_unsafe(CirrusVgaState* s, bool dst_only) {
    // Width and height are at least 1.
    if (s->cirrus_blt_width > int(CIRRUS_BLTBUFSIZE)) {
        return true;
    }
    // A pitch of 0 is refused even for a single row. cirrus_do_copy relies on this when it divides
    // by the pitches.
    if (s->cirrus_blt_dstpitch == 0 || blit_range_is_unsafe(s, s->cirrus_blt_dstpitch, s->cirrus_blt_dstaddr)) {
        return true;
    }
    // Fills, patterns and CPU sources do not read a rectangle from video memory, so for them the
    // source fields say nothing about a range to check.
    if (dst_only) {
        return false;
    }
    return s->cirrus_blt_srcpitch == 0 || blit_range_is_unsafe(s, s->cirrus_blt_srcpitch, s->cirrus_blt_srcaddr);
}

void cirrus_mark_region_dirty(CirrusVgaState* s, int32_t off_begin, int32_t off_pitch, int bytesperline, int lines) {
    const uint32_t mask = s->cirrus_addr_mask;
    // A backward blit names the last byte of a row, so the start moves to the first: address 99
    // with 100 bytes begins at 0.
    if (off_pitch < 0) {
        off_begin -= bytesperline - 1;
    }
    for (int y = 0; y < lines; y++) {
        const uint32_t begin = uint32_t(off_begin) & mask;
        // The row may wrap at the end of video memory. With mask 0x3fffff, begin 0x3ffff0 and 32
        // bytes, the end is 0x10, and the two pieces are marked separately.
        const uint32_t end = ((begin + uint32_t(bytesperline) - 1) & mask) + 1;
        if (begin <= end) {
            memory_region_set_dirty(&s->vga.vram, begin, end - begin);
        } else {
            memory_region_set_dirty(&s->vga.vram, begin, mask + 1 - begin);
            memory_region_set_dirty(&s->vga.vram, 0, end);
        }
        off_begin += off_pitch;
    }
}

void cirrus_bitblt_pattern_copy(CirrusVgaState* s) {
    uint32_t patternsize;
    // Has to be read while the counter still stands, which is why cirrus_bitblt_cputovideo_line
    // clears it after this call.
    const bool videosrc = !s->cirrus_srccounter;
    if (videosrc) {
        switch (s->vga.bpp_query(&s->vga)) {
        case 8: patternsize = 64; break;
        case 15:
        case 16: patternsize = 128; break;
        default: patternsize = 256; break;
        }
        // Aligns the pattern to its size, taken from the screen depth: 64 bytes at 8 bits, 128 at
        // 15 or 16, else 256. This also clears the three bits that choose the first row, so a
        // pattern in video memory starts at row 0, while one sent by the CPU keeps its start row.
        s->cirrus_blt_srcaddr &= ~(patternsize - 1);
        if (uint64_t(s->cirrus_blt_srcaddr) + patternsize > s->vga.vram_size) {
            return;
        }
    }
    if (blit_is_unsafe(s, true)) {
        return;
    }
    // Source 0 is the start of the CPU buffer when the pattern came from there.
    s->cirrus_rop(s, s->cirrus_blt_dstaddr, videosrc ? s->cirrus_blt_srcaddr : 0, s->cirrus_blt_dstpitch, 0,
                  s->cirrus_blt_width, s->cirrus_blt_height);
    cirrus_mark_region_dirty(s, int32_t(s->cirrus_blt_dstaddr), s->cirrus_blt_dstpitch, s->cirrus_blt_width,
                             s->cirrus_blt_height);
}

// A copy of the rectangle latched; a plain source copy inside the visible screen is also announced.
void cirrus_do_copy(CirrusVgaState* s, uint32_t dst, uint32_t src, int w, int h) {
    bool notify = false;
    int dx = 0, dy = 0;
    // The tables hold one distinct function per row, so comparing pointers tells a plain copy from
    // any other operation.
    if (s->cirrus_rop == cirrus_fwd_rop[ROP_SRC_ROW] || s->cirrus_rop == cirrus_bkwd_rop[ROP_SRC_ROW]) {
        const int depth = s->vga.bpp_query(&s->vga) / 8;
        // Below 8 bits a pixel a plain copy is dropped before anything is drawn, and the divisions
        // by the depth below cannot meet 0.
        if (!depth) {
            return;
        }
        int width, height;
        s->vga.resolution_query(&s->vga, &width, &height);
        const int32_t start = int32_t(s->vga.start_addr * 4);
        const int32_t so = int32_t(src) - start, dof = int32_t(dst) - start;
        const int32_t spitch = s->cirrus_blt_srcpitch < 0 ? -s->cirrus_blt_srcpitch : s->cirrus_blt_srcpitch;
        const int32_t dpitch = s->cirrus_blt_dstpitch < 0 ? -s->cirrus_blt_dstpitch : s->cirrus_blt_dstpitch;
        // Turns an address into screen coordinates: with screen start 0, pitch 1280 and 2 bytes a
        // pixel, address 2600 is row 2 and column 40 / 2 = 20.
        int sx = (so % spitch) / depth, sy = so / spitch;
        dx = (dof % dpitch) / depth;
        dy = dof / dpitch;
        const int pw = w / depth;
        // A backward copy starts at the bottom right pixel, while the update wants the top left:
        // 10 rows ending at row 29 begin at row 20.
        if (s->cirrus_blt_dstpitch < 0) {
            sx -= pw - 1;
            dx -= pw - 1;
            sy -= h - 1;
            dy -= h - 1;
        }
        // Both rectangles have to lie on the screen. Otherwise the copy still runs, and the dirty
        // marks alone record the change.
        notify = sx >= 0 && sy >= 0 && dx >= 0 && dy >= 0 && sx + pw <= width && sy + h <= height && dx + pw <= width &&
                 dy + h <= height;
        w = pw * depth;
    }
    // Draws from the latched fields; the parameters serve the coordinate arithmetic, so both have
    // to describe the same rectangle.
    s->cirrus_rop(s, s->cirrus_blt_dstaddr, s->cirrus_blt_srcaddr, s->cirrus_blt_dstpitch, s->cirrus_blt_srcpitch,
                  s->cirrus_blt_width, s->cirrus_blt_height);
    if (notify) {
        const int depth = s->vga.bpp_query(&s->vga) / 8;
        dpy_gfx_update_area(s->vga.console, dx, dy, s->cirrus_blt_width / depth, h);
    }
    cirrus_mark_region_dirty(s, int32_t(s->cirrus_blt_dstaddr), s->cirrus_blt_dstpitch, s->cirrus_blt_width,
                             s->cirrus_blt_height);
}

void cirrus_bitblt_videotovideo_copy(CirrusVgaState* s) {
    // The one caller that has the source rectangle checked as well, because here both ends lie in
    // video memory.
    if (blit_is_unsafe(s, false)) {
        return;
    }
    cirrus_do_copy(s, s->cirrus_blt_dstaddr, s->cirrus_blt_srcaddr, s->cirrus_blt_width, s->cirrus_blt_height);
}

void cirrus_bitblt_cputovideo_line(CirrusVgaState* s) {
    // Bytes that arrive with no transfer pending draw nothing.
    if (s->cirrus_srccounter <= 0) {
        return;
    }
    // A pattern arrives complete before anything is drawn, so a single call paints the whole
    // rectangle and ends the transfer.
    if (s->cirrus_blt_mode & CIRRUS_BLTMODE_PATTERNCOPY) {
        cirrus_bitblt_pattern_copy(s);
        s->cirrus_srccounter = 0;
        cirrus_bitblt_reset(s);
        return;
    }
    // One line at a time.
    do {
        // Source 0 is the start of the buffer, and pitches of 0 are harmless with one row; the
        // destination advances below instead. The counter is still positive here, which makes the
        // source readers choose the buffer.
        s->cirrus_rop(s, s->cirrus_blt_dstaddr, 0, 0, 0, s->cirrus_blt_width, 1);
        cirrus_mark_region_dirty(s, int32_t(s->cirrus_blt_dstaddr), 0, s->cirrus_blt_width, 1);
        s->cirrus_blt_dstaddr += uint32_t(s->cirrus_blt_dstpitch);
        // Counts the source bytes still due, so it reaches 0 after the last line: pitch 8 and 3
        // rows go 24, 16, 8, 0.
        s->cirrus_srccounter -= s->cirrus_blt_srcpitch;
        if (s->cirrus_srccounter <= 0) {
            s->cirrus_srccounter = 0;
            cirrus_bitblt_reset(s);
            return;
        }
        // Bytes beyond the line move to the start of the buffer.
        const uint32_t line = uint32_t(s->cirrus_blt_srcpitch);
        const uint32_t copy_count = s->cirrus_srcptr > line ? s->cirrus_srcptr - line : 0;
        std::memmove(s->cirrus_bltbuf, s->cirrus_bltbuf + line, copy_count);
        s->cirrus_srcptr = copy_count;
        s->cirrus_srcptr_end = uint32_t(s->cirrus_blt_srcpitch);
    } while (s->cirrus_srcptr >= s->cirrus_srcptr_end);
}

bool cirrus_bitblt_cputovideo(CirrusVgaState* s) {
    // Checked once for the whole rectangle before any byte is accepted, so the lines drawn later
    // need no check. On failure nothing has been changed yet, and the caller resets the engine.
    if (blit_is_unsafe(s, true)) {
        return false;
    }
    s->cirrus_blt_mode &= ~CIRRUS_BLTMODE_MEMSYSSRC;
    s->cirrus_srcptr = 0;
    s->cirrus_srcptr_end = 0;
    if (s->cirrus_blt_mode & CIRRUS_BLTMODE_PATTERNCOPY) {
        if (s->cirrus_blt_mode & CIRRUS_BLTMODE_COLOREXPAND) {
            // One byte for each of the 8 rows, one bit a pixel.
            s->cirrus_blt_srcpitch = 8;
        } else {
            // 8 x 8 pixels of the pixel width.
            s->cirrus_blt_srcpitch = 8 * 8 * s->cirrus_blt_pixelwidth;
        }
        s->cirrus_srccounter = s->cirrus_blt_srcpitch;
    } else {
        if (s->cirrus_blt_mode & CIRRUS_BLTMODE_COLOREXPAND) {
            const int w = s->cirrus_blt_width / s->cirrus_blt_pixelwidth;
            if (s->cirrus_blt_modeext & CIRRUS_BLTMODEEXT_DWORDGRANULARITY) {
                s->cirrus_blt_srcpitch = (w + 31) >> 5;
            } else {
                // Rounds the bits of a line up to whole bytes: 10 pixels need (10 + 7) >> 3 = 2
                // bytes.
                s->cirrus_blt_srcpitch = (w + 7) >> 3;
            }
        } else {
            // Each line is padded to 32 bits.
            s->cirrus_blt_srcpitch = (s->cirrus_blt_width + 3) & ~3;
        }
        // The total for all rows; from here on the source readers take their data from the buffer.
        s->cirrus_srccounter = s->cirrus_blt_srcpitch * s->cirrus_blt_height;
    }
    // The pitch never exceeds the buffer, since the width does not.
    s->cirrus_srcptr_end = uint32_t(s->cirrus_blt_srcpitch);
    // Comes after the buffer pointers are set; cirrus_bitblt_reset makes the matching call when it
    // clears them.
    cirrus_memory_mapping_update(s);
    return true;
}

void cirrus_bitblt_solidfill(CirrusVgaState* s, int blt_rop) {
    if (blit_is_unsafe(s, true)) {
        return;
    }
    // Looks the function up itself because a solid fill never passes through cirrus_rop. The pixel
    // width is 1 to 4 bytes, the column one less.
    const CirrusFillRop rop = cirrus_fill[rop_code_index[blt_rop]][s->cirrus_blt_pixelwidth - 1];
    rop(s, s->cirrus_blt_dstaddr, s->cirrus_blt_dstpitch, s->cirrus_blt_width, s->cirrus_blt_height);
    cirrus_mark_region_dirty(s, int32_t(s->cirrus_blt_dstaddr), s->cirrus_blt_dstpitch, s->cirrus_blt_width,
                             s->cirrus_blt_height);
}

}  // namespace

void cirrus_rop_tables_init() {
    // Codes outside the list of 16 stay on the row that does nothing, so an unknown operation
    // leaves the destination unchanged.
    for (uint8_t& row : rop_code_index) {
        row = ROP_NOP_ROW;
    }
    for (int i = 0; i < 16; i++) {
        rop_code_index[rop_codes[i]] = uint8_t(i);
    }
}

void cirrus_bitblt_reset(CirrusVgaState* s) {
    s->vga.gr[0x31] &= ~0x13;  // busy, start and buffer in use
    s->cirrus_srccounter = 0;
    // Has to be worked out before the pointers are cleared. A blit within video memory leaves both
    // at 0, so it costs no mapping update.
    const bool need_update = s->cirrus_srcptr != 0 || s->cirrus_srcptr_end != 0;
    s->cirrus_srcptr = 0;
    s->cirrus_srcptr_end = 0;
    if (need_update) {
        cirrus_memory_mapping_update(s);
    }
}

void cirrus_bitblt_start(CirrusVgaState* s) {
    // With the blitter disabled the request is dropped, but the start bit is still cleared so that
    // the guest does not wait for it.
    if (!s->enable_blitter) {
        cirrus_bitblt_reset(s);
        return;
    }
    uint8_t* gr = s->vga.gr;
    gr[0x31] |= 0x01;  // busy

    // The registers hold the size less one: 0x7f and 0x02 give 0x27f + 1 = 640. Width and height
    // are therefore never 0.
    s->cirrus_blt_width = (gr[0x20] | (gr[0x21] << 8)) + 1;
    s->cirrus_blt_height = (gr[0x22] | (gr[0x23] << 8)) + 1;
    s->cirrus_blt_dstpitch = gr[0x24] | (gr[0x25] << 8);
    s->cirrus_blt_srcpitch = gr[0x26] | (gr[0x27] << 8);
    // The 24-bit address is wrapped to the mask before the range checks see it.
    s->cirrus_blt_dstaddr = (gr[0x28] | (gr[0x29] << 8) | (uint32_t(gr[0x2a]) << 16)) & s->cirrus_addr_mask;
    s->cirrus_blt_srcaddr = (gr[0x2c] | (gr[0x2d] << 8) | (uint32_t(gr[0x2e]) << 16)) & s->cirrus_addr_mask;
    s->cirrus_blt_mode = gr[0x30];
    s->cirrus_blt_modeext = gr[0x33];
    const uint8_t blt_rop = gr[0x32];

    trace_vga_cirrus_bitblt_start(blt_rop, s->cirrus_blt_mode, s->cirrus_blt_modeext, s->cirrus_blt_width,
                                  s->cirrus_blt_height, s->cirrus_blt_dstpitch, s->cirrus_blt_srcpitch,
                                  s->cirrus_blt_dstaddr, s->cirrus_blt_srcaddr, gr[0x2f]);

    // Read out of the mode before the next line clears these bits; a field of 0x10 means 2 bytes a
    // pixel.
    s->cirrus_blt_pixelwidth = ((s->cirrus_blt_mode & CIRRUS_BLTMODE_PIXELWIDTHMASK) >> 4) + 1;
    s->cirrus_blt_mode &= ~CIRRUS_BLTMODE_PIXELWIDTHMASK;

    // Collects as many bytes as a pixel has and leaves the rest 0. At 2 bytes, a shadow byte of
    // 0x34 and 0x12 in the first register give 0x1234.
    auto colour = [&](uint8_t b0, int r1, int r2, int r3) {
        uint32_t c = b0;
        if (s->cirrus_blt_pixelwidth >= 2) {
            c |= uint32_t(gr[r1]) << 8;
        }
        if (s->cirrus_blt_pixelwidth >= 3) {
            c |= uint32_t(gr[r2]) << 16;
        }
        if (s->cirrus_blt_pixelwidth >= 4) {
            c |= uint32_t(gr[r3]) << 24;
        }
        return c;
    };
    auto fgcol = [&] { s->cirrus_blt_fgcol = colour(s->cirrus_shadow_gr1, 0x11, 0x13, 0x15); };
    auto bgcol = [&] { s->cirrus_blt_bgcol = colour(s->cirrus_shadow_gr0, 0x10, 0x12, 0x14); };

    if ((s->cirrus_blt_mode & (CIRRUS_BLTMODE_MEMSYSSRC | CIRRUS_BLTMODE_MEMSYSDEST)) ==
        (CIRRUS_BLTMODE_MEMSYSSRC | CIRRUS_BLTMODE_MEMSYSDEST)) {
        log_unimp("cirrus: bitblt - memory-to-memory copy requested\n");
        cirrus_bitblt_reset(s);
        return;
    }

    // The system source bit is not among the bits compared, so such a fill is drawn at once and
    // waits for no CPU data.
    if ((s->cirrus_blt_modeext & CIRRUS_BLTMODEEXT_SOLIDFILL) &&
        (s->cirrus_blt_mode & (CIRRUS_BLTMODE_MEMSYSDEST | CIRRUS_BLTMODE_TRANSPARENTCOMP | CIRRUS_BLTMODE_PATTERNCOPY |
                               CIRRUS_BLTMODE_COLOREXPAND)) ==
            (CIRRUS_BLTMODE_PATTERNCOPY | CIRRUS_BLTMODE_COLOREXPAND)) {
        fgcol();
        cirrus_bitblt_solidfill(s, blt_rop);
        cirrus_bitblt_reset(s);
        return;
    }

    // Chosen from the operation code once; from here on the mode bits decide which family of
    // functions is used.
    const int row = rop_code_index[blt_rop];
    const int column = s->cirrus_blt_pixelwidth - 1;
    const bool transparent = s->cirrus_blt_mode & CIRRUS_BLTMODE_TRANSPARENTCOMP;
    const bool inverted = s->cirrus_blt_modeext & CIRRUS_BLTMODEEXT_COLOREXPINV;
    // Colour expansion is tested first and covers patterns too. The backward bit is looked at in
    // the copy branches below alone, so expansions and pattern fills run forward.
    if (s->cirrus_blt_mode & CIRRUS_BLTMODE_COLOREXPAND) {
        const bool pattern = s->cirrus_blt_mode & CIRRUS_BLTMODE_PATTERNCOPY;
        if (transparent) {
            // A transparent expansion draws one colour: the foreground for set bits or, when
            // inverted, the background for clear bits. The other field is left as it was.
            inverted ? bgcol() : fgcol();
            s->cirrus_rop =
                pattern ? cirrus_colorexpand_pattern_transp[row][column] : cirrus_colorexpand_transp[row][column];
        } else {
            fgcol();
            bgcol();
            s->cirrus_rop = pattern ? cirrus_colorexpand_pattern[row][column] : cirrus_colorexpand[row][column];
        }
    } else if (s->cirrus_blt_mode & CIRRUS_BLTMODE_PATTERNCOPY) {
        s->cirrus_rop = cirrus_patternfill[row][column];
    } else if (transparent) {
        if (s->cirrus_blt_pixelwidth > 2) {
            log_guest_error("cirrus: src transparent without colorexpand must be 8bpp or 16bpp\n");
            cirrus_bitblt_reset(s);
            return;
        }
        if (s->cirrus_blt_mode & CIRRUS_BLTMODE_BACKWARDS) {
            // The registers give positive pitches. The sign tells the range check, the dirty
            // marking and the raster functions that rows run upwards.
            s->cirrus_blt_dstpitch = -s->cirrus_blt_dstpitch;
            s->cirrus_blt_srcpitch = -s->cirrus_blt_srcpitch;
            s->cirrus_rop = cirrus_bkwd_transp_rop[row][column];
        } else {
            s->cirrus_rop = cirrus_fwd_transp_rop[row][column];
        }
    } else if (s->cirrus_blt_mode & CIRRUS_BLTMODE_BACKWARDS) {
        s->cirrus_blt_dstpitch = -s->cirrus_blt_dstpitch;
        s->cirrus_blt_srcpitch = -s->cirrus_blt_srcpitch;
        s->cirrus_rop = cirrus_bkwd_rop[row];
    } else {
        s->cirrus_rop = cirrus_fwd_rop[row];
    }

    if (s->cirrus_blt_mode & CIRRUS_BLTMODE_MEMSYSSRC) {
        // On success the blit stays pending with the busy bit set, and the reset comes once the
        // last source byte has been drawn.
        if (!cirrus_bitblt_cputovideo(s)) {
            cirrus_bitblt_reset(s);
        }
        return;
    }
    if (s->cirrus_blt_mode & CIRRUS_BLTMODE_MEMSYSDEST) {
        log_unimp("cirrus: bitblt (video to cpu) is not implemented\n");
        cirrus_bitblt_reset(s);
        return;
    }
    if (s->cirrus_blt_mode & CIRRUS_BLTMODE_PATTERNCOPY) {
        cirrus_bitblt_pattern_copy(s);
    } else {
        cirrus_bitblt_videotovideo_copy(s);
    }
    // A blit within video memory is finished by the time the guest's register write returns.
    cirrus_bitblt_reset(s);
}

void cirrus_write_bitblt(CirrusVgaState* s, uint32_t reg_value) {
    // The old value has to be read before the store, because both actions depend on a bit
    // changing, not on its level. Writing the start bit again while it is set starts nothing.
    const uint8_t old_value = s->vga.gr[0x31];
    s->vga.gr[0x31] = uint8_t(reg_value);
    // The fall of bit 0x04 is tested first, so a write that drops it and raises the start bit
    // resets the engine and starts no blit.
    if ((old_value & 0x04) && !(reg_value & 0x04)) {
        cirrus_bitblt_reset(s);
    } else if (!(old_value & 0x02) && (reg_value & 0x02)) {
        cirrus_bitblt_start(s);
    }
}

void cirrus_bitblt_cputovideo_byte(CirrusVgaState* s, uint8_t value) {
    // The mask keeps the index inside the buffer whatever the pointer has grown to.
    s->cirrus_bltbuf[s->cirrus_srcptr++ & (CIRRUS_BLTBUFSIZE - 1)] = value;
    // Runs when a full line, or for a pattern the whole pattern, has been collected.
    if (s->cirrus_srcptr >= s->cirrus_srcptr_end) {
        cirrus_bitblt_cputovideo_line(s);
    }
}

// The register block: offset to graphics controller index, or -1.
int cirrus_blt_reg_index(unsigned address) {
    // The colour bytes are scattered over the index space, while size, pitch and address registers
    // follow in sequence: offset 0x0a becomes 0x20 + 0x0a - 0x08 = 0x22.
    switch (address) {
    case 0x00: return 0x00;
    case 0x01: return 0x10;
    case 0x02: return 0x12;
    case 0x03: return 0x14;
    case 0x04: return 0x01;
    case 0x05: return 0x11;
    case 0x06: return 0x13;
    case 0x07: return 0x15;
    // Stops at 0x12 because the destination address has three bytes; 0x13 falls through to -1.
    case 0x08 ... 0x12: return int(0x20 + address - 0x08);
    case 0x14 ... 0x18: return int(0x2c + address - 0x14);
    case 0x1a: return 0x32;
    case 0x1b: return 0x33;
    case 0x1c: return 0x34;
    case 0x1d: return 0x35;
    case 0x20: return 0x38;
    case 0x21: return 0x39;
    case 0x40: return 0x31;
    default: return -1;
    }
}

uint8_t cirrus_blt_reg_read(CirrusVgaState* s, unsigned address) {
    const int index = cirrus_blt_reg_index(address);
    uint8_t value;
    if (index < 0) {
        log_guest_error("cirrus: mmio read - address 0x%04x\n", address);
        // An offset with no register reads as all ones and is logged.
        value = 0xff;
    } else {
        value = uint8_t(cirrus_vga_read_gr(s, unsigned(index)));
    }
    trace_vga_cirrus_write_blt(address, value);
    return value;
}

void cirrus_blt_reg_write(CirrusVgaState* s, unsigned address, uint8_t value) {
    trace_vga_cirrus_write_blt(address, value);
    if (address == 0x13) {
        return;  // no register, and no message
    }
    const int index = cirrus_blt_reg_index(address);
    if (index < 0) {
        log_guest_error("cirrus: mmio write - addr 0x%04x val 0x%02x (ignored)\n", address, value);
        return;
    }
    // Goes through the common register write instead of storing into gr directly, so this block
    // and the indexed registers share one path.
    cirrus_vga_write_gr(s, unsigned(index), value);
}

}  // namespace zova
