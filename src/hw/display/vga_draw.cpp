// The VGA display update: text, graphics and blank screens drawn from video memory into the console's
// surface, redrawing only what dirty logging, the cell cache and the invalidated lines say has changed.
// Pixels are 32-bit host-order 0x00RRGGBB words.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#include "base/async/clock.h"
#include "hw/display/vbe.h"
#include "hw/display/vga.h"
#include "machine/memory/dirty_log.h"
#include "machine/memory/memory_region.h"
#include "ui/console.h"

namespace zova {
namespace {

// ---- Tables ----

constinit uint32_t vga_spread4[256];
// Maps a byte to four nibbles, one for each of its 2-bit pairs, so that vga_line_2_common can
// merge two planes with a shift and an OR. For 0xe4 the pairs are 3, 2, 1, 0 and the entry is
// 0x3210. Until vga_tables_init has run it holds zeros and every pixel would come out as colour 0.
constinit uint16_t vga_spread2[256];
// Doubles each bit of a nibble for 16-pixel cells: 0x5 (0101) becomes 0x33 (00110011).
constinit uint8_t vga_double4[16];
// 32 rows of all ones, with the 4-byte row stride of fonts in plane 2.
constinit uint8_t vga_cursor_glyph[32 * 4];

// Widens a 4-bit plane enable to a mask over a whole dword, one byte per plane: 0b0101 gives
// 0x00ff00ff. Disabled planes then read as 0 and drop out of the colour index.
constexpr auto plane_byte_mask = [] {
    std::array<uint32_t, 16> t{};
    for (unsigned i = 0; i < 16; i++) {
        for (unsigned b = 0; b < 4; b++) {
            if (i & (1u << b)) {
                t[i] |= 0xffu << (8 * b);
            }
        }
    }
    return t;
}();

// The phase is tested only when a text refresh runs, so a half period really lasts until the first
// refresh at or after this many milliseconds.
constexpr int CURSOR_BLINK_HALF_PERIOD_MS = 266;

uint32_t rgb_to_pixel32(unsigned r, unsigned g, unsigned b) { return (r << 16) | (g << 8) | b; }

// Widens a 6-bit DAC value by copying its lowest bit into the two new bits: 0x3f becomes 0xff,
// 0x01 becomes 0x07 and 0x20 becomes 0x80. Bits 6 and 7 of the input are ignored.
unsigned c6_to_8(unsigned v) {
    v &= 0x3f;
    return (v << 2) | ((v & 1) * 3);
}

// ---- Scan-out reads, wrapping inside the scan-out area ----

uint8_t vga_read_byte(const VgaCommonState* s, uint32_t addr) { return s->vram_host[addr & s->vbe_size_mask]; }

// Clearing bit 0 makes p[0] and p[1] an aligned pair, so the second byte does not step over the
// end of the scan-out area. An odd address therefore reads the pair that starts one byte lower.
uint16_t vga_read_word_le(const VgaCommonState* s, uint32_t addr) {
    const uint8_t* p = &s->vram_host[addr & s->vbe_size_mask & ~1u];
    return uint16_t(p[0] | (p[1] << 8));
}

uint16_t vga_read_word_be(const VgaCommonState* s, uint32_t addr) {
    const uint8_t* p = &s->vram_host[addr & s->vbe_size_mask & ~1u];
    return uint16_t((p[0] << 8) | p[1]);
}

// Built byte by byte so that plane 0 is in the low byte and plane 3 in the high byte whatever the
// host's byte order; plane_of and plane_byte_mask depend on that layout. The address is rounded
// down to a multiple of 4.
uint32_t vga_read_dword(const VgaCommonState* s, uint32_t addr) {
    const uint8_t* p = &s->vram_host[addr & s->vbe_size_mask & ~3u];
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint8_t plane_of(uint32_t data, unsigned plane) { return uint8_t(data >> (plane * 8)); }

// Moves the caller's pointer on by one pixel. The memcpy avoids alignment and aliasing trouble, as
// rows are handled as bytes.
void put(uint8_t*& d, uint32_t pixel) {
    std::memcpy(d, &pixel, 4);
    d += 4;
}

/// A pixel, twice over where the mode doubles the width of each.
template <bool Wide>
void put_pixel(uint8_t*& d, uint32_t pixel) {
    put(d, pixel);
    if (Wide) {
        put(d, pixel);
    }
}

// ---- Line converters: (state, destination, VRAM address, width in pixels) ----

using VgaDrawLineFn = void (*)(VgaCommonState* s, uint8_t* d, uint32_t addr, int width);

// Decodes pixels of two bits per plane pair. Planes 0 and 2 give the first four pixels of each
// dword, planes 1 and 3 the next four, with the higher-numbered plane supplying the upper two bits
// of the index. With plane 0 at 0xe4 and plane 2 at 0, the pixels are colours 3, 2, 1, 0 from left
// to right.
template <bool Wide>
void vga_line_2_common(VgaCommonState* s, uint8_t* d, uint32_t addr, int width) {
    const uint32_t* palette = s->palette_cache;
    const uint32_t plane_mask = plane_byte_mask[s->ar[0x12] & 0x0f];
    // One dword covers eight pixels, so a width that is not a multiple of 8 leaves its last few
    // pixels unwritten. The planar and 8-bit converters below share this rule.
    for (int x = 0; x < width >> 3; x++) {
        const uint32_t data = vga_read_dword(s, addr) & plane_mask;
        for (unsigned half = 0; half < 2; half++) {
            const unsigned v = (vga_spread2[plane_of(data, 2 + half)] << 2) | vga_spread2[plane_of(data, half)];
            for (int shift = 12; shift >= 0; shift -= 4) {
                put_pixel<Wide>(d, palette[(v >> shift) & 0xf]);
            }
        }
        addr += 4;
    }
}

void vga_line_2(VgaCommonState* s, uint8_t* d, uint32_t addr, int width) {
    vga_line_2_common<false>(s, d, addr, width);
}
void vga_line_2_wide(VgaCommonState* s, uint8_t* d, uint32_t addr, int width) {
    vga_line_2_common<true>(s, d, addr, width);
}

// Decodes planar pixels: bit 7 of each plane byte is the leftmost pixel, and plane n supplies bit
// n of its colour index. If planes 0 and 1 both hold 0x80, bits 28 and 29 of the merged word are
// set and the first pixel is colour 3. The wide form writes twice `width` pixels, which is why the
// caller doubles disp_width for it.
template <bool Wide>
void vga_line_4_common(VgaCommonState* s, uint8_t* d, uint32_t addr, int width) {
    const uint32_t* palette = s->palette_cache;
    const uint32_t plane_mask = plane_byte_mask[s->ar[0x12] & 0x0f];
    for (int x = 0; x < width >> 3; x++) {
        const uint32_t data = vga_read_dword(s, addr) & plane_mask;
        const uint32_t v = (vga_spread4[plane_of(data, 3)] << 3) | (vga_spread4[plane_of(data, 2)] << 2) |
                           (vga_spread4[plane_of(data, 1)] << 1) | vga_spread4[plane_of(data, 0)];
        for (int shift = 28; shift >= 0; shift -= 4) {
            put_pixel<Wide>(d, palette[(v >> shift) & 0xf]);
        }
        addr += 4;
    }
}

void vga_line_4(VgaCommonState* s, uint8_t* d, uint32_t addr, int width) {
    vga_line_4_common<false>(s, d, addr, width);
}
void vga_line_4_wide(VgaCommonState* s, uint8_t* d, uint32_t addr, int width) {
    vga_line_4_common<true>(s, d, addr, width);
}

// Here `width` already counts the doubled pixels: a width of 640 reads 320 bytes and writes 640
// pixels. The wide planar converters differ, since they write two pixels for each one counted in
// `width`.
void vga_line_8_wide(VgaCommonState* s, uint8_t* d, uint32_t addr, int width) {
    for (int x = 0; x < width >> 3; x++) {
        for (unsigned i = 0; i < 4; i++) {
            put_pixel<true>(d, s->palette_cache[vga_read_byte(s, addr + i)]);
        }
        addr += 4;
    }
}

void vga_line_8(VgaCommonState* s, uint8_t* d, uint32_t addr, int width) {
    for (int x = 0; x < width >> 3; x++) {
        for (unsigned i = 0; i < 8; i++) {
            put(d, s->palette_cache[vga_read_byte(s, addr + i)]);
        }
        addr += 8;
    }
}

// Moves each 5-bit field to the top of its byte and leaves the low three bits 0, so 0x7fff becomes
// 0x00f8f8f8. Bit 15 is ignored.
template <bool BigEndian>
void vga_line_15_common(VgaCommonState* s, uint8_t* d, uint32_t addr, int width) {
    for (int x = 0; x < width; x++, addr += 2) {
        const unsigned v = BigEndian ? vga_read_word_be(s, addr) : vga_read_word_le(s, addr);
        put(d, rgb_to_pixel32((v >> 7) & 0xf8, (v >> 2) & 0xf8, (v << 3) & 0xf8));
    }
}

// Green has six bits and keeps two low zeros, red and blue have five and keep three: 0xffff
// becomes 0x00f8fcf8.
template <bool BigEndian>
void vga_line_16_common(VgaCommonState* s, uint8_t* d, uint32_t addr, int width) {
    for (int x = 0; x < width; x++, addr += 2) {
        const unsigned v = BigEndian ? vga_read_word_be(s, addr) : vga_read_word_le(s, addr);
        put(d, rgb_to_pixel32((v >> 8) & 0xf8, (v >> 3) & 0xfc, (v << 3) & 0xf8));
    }
}

// Each byte is fetched and wrapped separately, because a 3-byte pixel need not be aligned and can
// straddle the end of the scan-out area.
template <bool BigEndian>
void vga_line_24_common(VgaCommonState* s, uint8_t* d, uint32_t addr, int width) {
    for (int x = 0; x < width; x++, addr += 3) {
        const unsigned b0 = vga_read_byte(s, addr), b1 = vga_read_byte(s, addr + 1), b2 = vga_read_byte(s, addr + 2);
        put(d, BigEndian ? rgb_to_pixel32(b0, b1, b2) : rgb_to_pixel32(b2, b1, b0));
    }
}

// The unused byte is the one at the highest address in the little-endian layout and at the lowest
// in the big-endian one, hence b3 or b0 is dropped.
template <bool BigEndian>
void vga_line_32_common(VgaCommonState* s, uint8_t* d, uint32_t addr, int width) {
    for (int x = 0; x < width; x++, addr += 4) {
        const uint32_t v = vga_read_dword(s, addr);
        const unsigned b0 = v & 0xff, b1 = (v >> 8) & 0xff, b2 = (v >> 16) & 0xff, b3 = v >> 24;
        put(d, BigEndian ? rgb_to_pixel32(b1, b2, b3) : rgb_to_pixel32(b2, b1, b0));
    }
}

void vga_line_15le(VgaCommonState* s, uint8_t* d, uint32_t a, int w) { vga_line_15_common<false>(s, d, a, w); }
void vga_line_16le(VgaCommonState* s, uint8_t* d, uint32_t a, int w) { vga_line_16_common<false>(s, d, a, w); }
void vga_line_24le(VgaCommonState* s, uint8_t* d, uint32_t a, int w) { vga_line_24_common<false>(s, d, a, w); }
void vga_line_32le(VgaCommonState* s, uint8_t* d, uint32_t a, int w) { vga_line_32_common<false>(s, d, a, w); }
void vga_line_15be(VgaCommonState* s, uint8_t* d, uint32_t a, int w) { vga_line_15_common<true>(s, d, a, w); }
void vga_line_16be(VgaCommonState* s, uint8_t* d, uint32_t a, int w) { vga_line_16_common<true>(s, d, a, w); }
void vga_line_24be(VgaCommonState* s, uint8_t* d, uint32_t a, int w) { vga_line_24_common<true>(s, d, a, w); }
void vga_line_32be(VgaCommonState* s, uint8_t* d, uint32_t a, int w) { vga_line_32_common<true>(s, d, a, w); }

// These values index vga_line_table, so a new converter needs its entry at the same position in
// both lists.
enum VgaLine {
    VGA_LINE_2,
    VGA_LINE_2_WIDE,
    VGA_LINE_4,
    VGA_LINE_4_WIDE,
    VGA_LINE_8_WIDE,
    VGA_LINE_8,
    VGA_LINE_15LE,
    VGA_LINE_16LE,
    VGA_LINE_24LE,
    VGA_LINE_32LE,
    VGA_LINE_15BE,
    VGA_LINE_16BE,
    VGA_LINE_24BE,
    VGA_LINE_32BE,
    VGA_LINE_COUNT,
};

// The order must follow VgaLine exactly. An enumerator without an entry would leave a null pointer
// at the end of the table, which vga_draw_graphic calls without a check.
constexpr VgaDrawLineFn vga_line_table[VGA_LINE_COUNT] = {
    vga_line_2,    vga_line_2_wide, vga_line_4,    vga_line_4_wide, vga_line_8_wide, vga_line_8,    vga_line_15le,
    vga_line_16le, vga_line_24le,   vga_line_32le, vga_line_15be,   vga_line_16be,   vga_line_24be, vga_line_32be,
};

// ---- Glyphs: `font` has a 4-byte row stride ----

void vga_glyph_8(uint8_t* d, int linesize, const uint8_t* font, int h, uint32_t fg, uint32_t bg) {
    // Bit 7 is the leftmost pixel. The font advances by 4 bytes a row because consecutive bytes of
    // one plane lie 4 apart in video memory.
    for (int row = 0; row < h; row++, font += 4, d += linesize) {
        uint8_t* p = d;
        for (int bit = 7; bit >= 0; bit--) {
            put(p, ((*font >> bit) & 1) ? fg : bg);
        }
    }
}

// Each font bit covers two pixels: a row of 0x81 looks up 0xc0 and 0x03 and is drawn from the
// 16-bit pattern 0xc003.
void vga_glyph_16(uint8_t* d, int linesize, const uint8_t* font, int h, uint32_t fg, uint32_t bg) {
    for (int row = 0; row < h; row++, font += 4, d += linesize) {
        uint8_t* p = d;
        const unsigned wide = (unsigned(vga_double4[*font >> 4]) << 8) | vga_double4[*font & 0x0f];
        for (int bit = 15; bit >= 0; bit--) {
            put(p, ((wide >> bit) & 1) ? fg : bg);
        }
    }
}

// The ninth column has no font bit of its own. It repeats bit 0, the eighth column, when dup9 is
// set and is background otherwise.
void vga_glyph_9(uint8_t* d, int linesize, const uint8_t* font, int h, uint32_t fg, uint32_t bg, bool dup9) {
    for (int row = 0; row < h; row++, font += 4, d += linesize) {
        uint8_t* p = d;
        for (int bit = 7; bit >= 0; bit--) {
            put(p, ((*font >> bit) & 1) ? fg : bg);
        }
        put(p, dup9 && (*font & 1) ? fg : bg);
    }
}

// ---- Palettes and scan parameters ----

bool vga_palette16_refresh(VgaCommonState* s) {
    // Tells the caller whether a displayed colour really changed, as rewriting a register with the
    // same effect needs no redraw. Both palette functions use the same cache, so entries left by
    // the other kind of mode are corrected and reported here too.
    bool changed = false;
    for (unsigned i = 0; i < 16; i++) {
        unsigned v = s->ar[i];
        // Bit 7 of the mode register picks where bits 4 and 5 of the DAC index come from. With
        // AR14 at 0x05 and a palette register of 0x2a, the index is 0x5a when the bit is set (all
        // of the upper nibble from AR14) and 0x6a when it is clear (only bits 6 and 7 from AR14).
        if (s->ar[0x10] & 0x80) {
            v = ((s->ar[0x14] & 0x0f) << 4) | (v & 0x0f);
        } else {
            v = ((s->ar[0x14] & 0x0c) << 4) | (v & 0x3f);
        }
        // The index is at most 255, so the three bytes read end at 767, the last one in `palette`.
        v *= 3;
        const uint32_t col =
            rgb_to_pixel32(c6_to_8(s->palette[v]), c6_to_8(s->palette[v + 1]), c6_to_8(s->palette[v + 2]));
        if (col != s->palette_cache[i]) {
            changed = true;
            s->palette_cache[i] = col;
        }
    }
    return changed;
}

bool vga_palette256_refresh(VgaCommonState* s) {
    bool changed = false;
    for (unsigned i = 0; i < 256; i++) {
        const uint8_t* p = &s->palette[i * 3];
        // In 8-bit DAC mode the stored bytes are used as they are; otherwise they count as 6-bit
        // values and are widened.
        const uint32_t col = s->dac_8bit_mode ? rgb_to_pixel32(p[0], p[1], p[2])
                                              : rgb_to_pixel32(c6_to_8(p[0]), c6_to_8(p[1]), c6_to_8(p[2]));
        if (col != s->palette_cache[i]) {
            changed = true;
            s->palette_cache[i] = col;
        }
    }
    return changed;
}

// Fetches the scan parameters through the card's hook and returns true if one of them changed. A
// change moves the source address of lines all over the picture, so callers turn it into a full
// redraw. The callers then use the stored copies, so this has to run before they compute
// addresses.
bool vga_scan_params_refresh(VgaCommonState* s) {
    uint32_t line_offset, start_addr, line_compare;
    s->offsets_query(s, &line_offset, &start_addr, &line_compare);
    if (line_offset == s->line_offset && start_addr == s->start_addr && line_compare == s->line_compare) {
        return false;
    }
    s->line_offset = line_offset;
    s->start_addr = start_addr;
    s->line_compare = line_compare;
    return true;
}

// The half dot clock bit wins over the 8-dot bit: bit 3 gives 16 pixels, otherwise bit 0 gives 8,
// and neither gives 9. Reading through vga_seq picks up the shadow register while VBE is enabled.
unsigned vga_cell_width(const VgaCommonState* s) {
    const uint8_t clocking = vga_seq(s, 1);
    return (clocking & 8) ? 16 : (clocking & 1) ? 8 : 9;
}

// Text geometry in characters and the cell height; false when there is none to draw.
void vga_text_geometry(VgaCommonState* s, int* width, int* height, int* cheight) {
    *cheight = (s->cr[0x09] & 0x1f) + 1;
    *width = s->cr[0x01] + 1;
    if (s->cr[0x06] == 100) {
        *height = 100;  // a special case used by some BIOSes
    } else {
        // The last displayed scan line is a 10-bit number with bits 8 and 9 in CR07. CR12 at 0x8f
        // with bit 1 of CR07 set gives 399, and 400 lines of 16-line cells make 25 rows. The
        // division rounds down, so the height is 0 when the cell is taller than the picture.
        const int vde = s->cr[0x12] | ((s->cr[0x07] & 0x02) << 7) | ((s->cr[0x07] & 0x40) << 3);
        *height = (vde + 1) / *cheight;
    }
}

// Returns 0 for text, 1 for graphics and 2 for blank. Bit 5 of the attribute index is tested
// first, so the screen stays blank while it is clear, whatever GR06 says.
int vga_current_mode(const VgaCommonState* s) {
    if (!(s->ar_index & 0x20)) {
        return 2;  // blank
    }
    return s->gr[6] & 1;
}

// A surface that does not own its pixels is taken to be a window onto video memory, so nothing may
// be drawn into it.
bool is_buffer_shared(const DisplaySurface* surface) { return !(surface->flags & ZOVA_ALLOCATED_FLAG); }

// Lines beyond the bitmap count as not invalidated, in step with vga_invalidate_lines, which does
// not record them.
bool vga_scanline_invalidated(const VgaCommonState* s, int y) {
    if (y < 0 || y >= int(VGA_MAX_INVALIDATED_LINES)) {
        return false;
    }
    return (s->invalidated_lines[y >> 5] >> (y & 0x1f)) & 1;
}

// ---- Text ----

void vga_draw_text_screen(VgaCommonState* s, bool full_update) {
    DisplaySurface* surface = zova_console_current_surface(s->console);

    const uint8_t v = vga_seq(s, 3);
    // Bits 4, 0 and 1 of SR03 form a font number from 0 to 7. Each font takes 256 glyphs of 32
    // rows at 4 bytes a row, or 32768 bytes, and the 2 selects the plane 2 byte. SR03 at 0x11
    // gives font 3, at offset 98306.
    uint32_t offset = ((((v >> 4) & 1) | ((v << 1) & 6)) * 32768) + 2;
    if (offset != s->font_offset[0]) {
        s->font_offset[0] = offset;
        full_update = true;
    }
    // The second font takes its number from bits 5, 2 and 3 in the same way; cells with attribute
    // bit 3 set use it.
    offset = ((((v >> 5) & 1) | ((v >> 1) & 6)) * 32768) + 2;
    if (offset != s->font_offset[1]) {
        s->font_offset[1] = offset;
        full_update = true;
    }
    // Cached cells hold only character and attribute, so a changed font would go unnoticed without
    // a full redraw. While chain4_mapped is set, each text refresh is therefore a full one,
    // whatever planes_written says.
    if ((s->planes_written & (1 << 2)) || s->chain4_mapped) {
        // The fonts in plane 2 may have changed.
        s->planes_written = 0;
        full_update = true;
    }
    // The `|=` always evaluates the call. A short-circuiting `||` would skip it when a full update
    // is already due and leave stale addresses for the code below.
    full_update |= vga_scan_params_refresh(s);

    int width, height, cheight;
    vga_text_geometry(s, &width, &height, &cheight);
    const int cw = int(vga_cell_width(s));
    // The upper bound protects text_cell_cache, which holds one entry per cell and is indexed
    // below without a further check.
    if (width * height <= 1 || width * height > int(VGA_MAX_TEXT_CELLS)) {
        return;
    }

    // vga_invalidate works through this test: it stores a width no mode can have, so the next
    // refresh lands here. A non-zero last_depth means that the last picture was a graphics one,
    // and the surface checks catch a surface that was replaced or resized elsewhere.
    if (uint32_t(width) != s->last_width || uint32_t(height) != s->last_height || cheight != s->last_ch ||
        cw != s->last_cw || s->last_depth || !surface || surface_width(surface) != width * cw ||
        surface_height(surface) != height * cheight || surface_bits_per_pixel(surface) != 32) {
        s->last_scr_width = uint32_t(width * cw);
        s->last_scr_height = uint32_t(height * cheight);
        zova_console_resize(s->console, int(s->last_scr_width), int(s->last_scr_height));
        dpy_notify_text_resize(s->console, width, height);
        s->last_depth = 0;
        s->last_width = uint32_t(width);
        s->last_height = uint32_t(height);
        s->last_ch = uint8_t(cheight);
        s->last_cw = uint8_t(cw);
        full_update = true;
        // The resize may have replaced the surface, so the earlier pointer must not be used any
        // longer.
        surface = zova_console_current_surface(s->console);
        if (!surface) {
            return;
        }
    }
    full_update |= vga_palette16_refresh(s);
    // vga_text_refresh shares last_width, the scan parameters and the mode with this function, so
    // whichever runs first uses up the change. The pending flags pass the need for a full redraw
    // on to the other one.
    if (full_update) {
        s->text_full_pending = true;
    }
    if (s->gfx_full_pending) {
        s->gfx_full_pending = false;
        full_update = true;
    }

    // The subtraction is unsigned: a cursor before the start address wraps to a huge offset, which
    // the checks against VGA_MAX_TEXT_CELLS then reject. A cursor at 2000 with the screen starting
    // at 1920 gives cell 80.
    const uint32_t cursor_offset = ((uint32_t(s->cr[0x0e]) << 8) | s->cr[0x0f]) - s->start_addr;
    if (cursor_offset != s->text_cursor_offset || s->cr[0x0a] != s->text_cursor_start ||
        s->cr[0x0b] != s->text_cursor_end) {
        // The old and the new cursor cells must be redrawn.
        if (s->text_cursor_offset < VGA_MAX_TEXT_CELLS) {
            // A real entry has only 16 bits, so UINT32_MAX cannot match and the cell is redrawn in
            // the loop below.
            s->text_cell_cache[s->text_cursor_offset] = UINT32_MAX;
        }
        if (cursor_offset < VGA_MAX_TEXT_CELLS) {
            s->text_cell_cache[cursor_offset] = UINT32_MAX;
        }
        s->text_cursor_offset = cursor_offset;
        s->text_cursor_start = s->cr[0x0a];
        s->text_cursor_end = s->cr[0x0b];
    }
    // The sum is made in 64 bits so that a wrapped offset stays out of reach: cursor 100 with
    // start 200 gives cell 2^32 + 100, an address that no cell within video memory has.
    const uint64_t cursor_addr = (uint64_t(s->start_addr) + cursor_offset) * 4;
    const int64_t now = zova_clock_now_ms(ZovaClockType::Virtual);
    // Counting on from `now` rather than from the old deadline means that a long pause causes one
    // toggle and not a burst of them.
    if (now >= s->cursor_blink_deadline) {
        s->cursor_blink_deadline = now + CURSOR_BLINK_HALF_PERIOD_MS;
        s->cursor_phase_on = !s->cursor_phase_on;
    }

    uint8_t* dest = static_cast<uint8_t*>(surface_data(surface));
    const int linesize = surface_stride(surface);
    uint32_t* cache = s->text_cell_cache;
    uint64_t row_offset = uint64_t(s->start_addr) * 4;
    int line = 0;
    for (int cy = 0; cy < height; cy++) {
        uint64_t src = row_offset;
        uint8_t* d1 = dest;
        int cx_min = width, cx_max = -1;
        for (int cx = 0; cx < width; cx++, cache++) {
            // A row that runs off the end of video memory is cut short. The cache pointer still
            // has to move past the skipped cells, or later rows would compare against the wrong
            // entries.
            if (src + 2 > s->vram_size) {
                cache += width - cx;
                break;
            }
            const uint32_t ch_attr = s->vram_host[src] | (uint32_t(s->vram_host[src + 1]) << 8);
            // The cursor's cell is redrawn on each refresh even if unchanged, which is what makes
            // the blink appear and disappear.
            if (full_update || ch_attr != *cache || src == cursor_addr) {
                cx_min = std::min(cx_min, cx);
                cx_max = cx;
                *cache = ch_attr;
                const unsigned ch = ch_attr & 0xff;
                const unsigned cattr = ch_attr >> 8;
                // Attribute bit 3 selects the font and also stays in the foreground index. The two
                // fonts are the same when both halves of SR03 name the same number.
                const uint8_t* font = s->vram_host + s->font_offset[(cattr & 8) ? 1 : 0] + 32 * 4 * ch;
                // All four upper attribute bits choose the background, so 0x9f is colour 15 on
                // colour 9 and not blinking text.
                const uint32_t bg = s->palette_cache[cattr >> 4];
                const uint32_t fg = s->palette_cache[cattr & 0x0f];
                if (cw == 16) {
                    vga_glyph_16(d1, linesize, font, cheight, fg, bg);
                } else if (cw == 8) {
                    vga_glyph_8(d1, linesize, font, cheight, fg, bg);
                } else {
                    // Repeating the eighth column lets the line-drawing characters in this range
                    // join up across 9-pixel cells; other characters keep a blank gap.
                    const bool dup9 = ch >= 0xb0 && ch <= 0xdf && (s->ar[0x10] & 0x04);
                    vga_glyph_9(d1, linesize, font, cheight, fg, bg, dup9);
                }
                if (src == cursor_addr && !(s->cr[0x0a] & 0x20) && s->cursor_phase_on) {
                    const int line_start = s->cr[0x0a] & 0x1f;
                    // The end line is clamped to the cell, and a start beyond the end draws
                    // nothing. In a 16-line cell, start 13 and end 14 draw a bar two lines high.
                    const int line_last = std::min(s->cr[0x0b] & 0x1f, cheight - 1);
                    if (line_last >= line_start && line_start < cheight) {
                        const int h = line_last - line_start + 1;
                        uint8_t* d = d1 + linesize * line_start;
                        if (cw == 16) {
                            vga_glyph_16(d, linesize, vga_cursor_glyph, h, fg, bg);
                        } else if (cw == 8) {
                            vga_glyph_8(d, linesize, vga_cursor_glyph, h, fg, bg);
                        } else {
                            // With dup9 forced on, the bar fills the ninth column as well.
                            vga_glyph_9(d, linesize, vga_cursor_glyph, h, fg, bg, true);
                        }
                    }
                }
            }
            d1 += cw * 4;
            src += 4;
        }
        // One rectangle per row, from the first changed cell to the last, including unchanged
        // cells between them.
        if (cx_max != -1) {
            dpy_gfx_update_area(s->console, cx_min * cw, cy * cheight, (cx_max - cx_min + 1) * cw, cheight);
        }
        dest += size_t(linesize) * cheight;
        const int line1 = line + cheight;
        row_offset += s->line_offset;
        if (line < int(s->line_compare) && line1 >= int(s->line_compare)) {
            row_offset = 0;
        }
        line = line1;
    }
}

// ---- Graphics ----

// Whether the snapshot of [region_start, region_end) saw a write in [start, start + length); what lies
// outside the tracked range counts as written.
bool vga_range_dirty(VgaCommonState* s, const DirtySnapshot& snap, uint64_t region_start, uint64_t region_end,
                     uint64_t start, uint64_t length) {
    if (length == 0) {
        return false;
    }
    if (start < region_start || start + length > region_end) {
        return true;
    }
    return memory_region_snapshot_get_dirty(&s->vram, snap, start, length);
}

void vga_draw_graphic(VgaCommonState* s, bool full_update) {
    DisplaySurface* surface = zova_console_current_surface(s->console);
    if (!surface) {
        return;
    }
    full_update |= vga_scan_params_refresh(s);

    int width, height;
    s->resolution_query(s, &width, &height);
    if (width <= 0 || height <= 0) {
        return;
    }
    int disp_width = width;
    const int depth = s->bpp_query(s);

    uint64_t region_start = uint64_t(s->start_addr) * 4;
    // The last line counts only its visible bytes and not the full offset. For 640x480 at 32 bits
    // with an offset of 2560 that is 2560 * 479 + 2560 = 1228800 bytes.
    uint64_t region_end = region_start + uint64_t(s->line_offset) * uint64_t(height - 1) + uint64_t(width) * depth / 8;
    bool force_shadow = false;
    if (region_end > s->vbe_size || depth == 0 || depth == 15) {
        // The picture wraps around the end of video memory, or cannot be shown as it is.
        region_start = 0;
        // Tracking the whole scan-out area keeps wrapped and bank-switched line addresses inside
        // the snapshot; vga_range_dirty would otherwise report them as written every time.
        region_end = s->vbe_size;
        force_shadow = true;
    }

    const uint8_t shift_control = (s->gr[5] >> 5) & 3;
    const uint8_t double_scan = s->cr[0x09] >> 7;
    int multi_scan;
    if (s->cr[0x17] & 1) {
        // The number of extra times each source line is shown. With the low bits of CR09 at 1 this
        // is 1, so each line appears twice; with the double-scan bit set as well it is 3, so each
        // appears four times.
        multi_scan = (((s->cr[0x09] & 0x1f) + 1) << double_scan) - 1;
    } else {
        multi_scan = double_scan;
    }
    int multi_run = multi_scan;
    if (shift_control != s->last_shift_mode || double_scan != s->last_double_scan) {
        full_update = true;
        s->last_shift_mode = shift_control;
        s->last_double_scan = double_scan;
    }
    // Only the surface gets wider. `width` keeps counting source pixels, as the wide planar
    // converters and the dirty test expect.
    if (shift_control <= 1 && (vga_seq(s, 1) & 8)) {
        disp_width <<= 1;
    }

    // Compares the guest's pixel order with the host's, so that a shared surface can be given a
    // format that reads the guest's bytes correctly.
    const bool byteswap = s->big_endian_fb != (std::endian::native == std::endian::big);
    bool share_surface = false;
    pixman_format_code_t format = zova_host_pixman_format(depth, !byteswap);
    // A doubled width would make the shared surface read past the range checked above.
    if (format && disp_width == width) {
        share_surface = dpy_query_format(s->console, format) && !s->shadow_forced && !force_shadow;
    }

    // Any difference in layout, or a switch between shared and private, needs a new surface.
    // last_width holds the doubled width here, and vga_invalidate's impossible value makes the
    // test succeed.
    if (s->line_offset != s->last_line_offset || uint32_t(disp_width) != s->last_width ||
        uint32_t(height) != s->last_height || uint32_t(depth) != s->last_depth || byteswap != s->last_byteswap ||
        share_surface != is_buffer_shared(surface)) {
        s->last_scr_width = uint32_t(disp_width);
        s->last_scr_height = uint32_t(height);
        s->last_width = uint32_t(disp_width);
        s->last_height = uint32_t(height);
        s->last_line_offset = s->line_offset;
        s->last_depth = uint32_t(depth);
        s->last_byteswap = byteswap;
        full_update = true;
    }
    if (is_buffer_shared(surface) && surface_data(surface) != s->vram_host + uint64_t(s->start_addr) * 4) {
        // A page flip: the shared surface must follow the new base.
        full_update = true;
    }
    if (full_update) {
        if (share_surface) {
            // This surface points straight into video memory, so guest writes show without a copy
            // and only update rectangles have to be sent.
            surface = zova_create_displaysurface_from(disp_width, height, format, int(s->line_offset),
                                                      s->vram_host + uint64_t(s->start_addr) * 4);
            dpy_gfx_replace_surface(s->console, surface);
        } else {
            zova_console_resize(s->console, disp_width, height);
        }
        surface = zova_console_current_surface(s->console);
        if (!surface) {
            return;
        }
    }
    // The converters write disp_width 32-bit pixels per line without a bounds check, so a private
    // surface that is too small or of another depth must be refused here.
    if (!is_buffer_shared(surface) && (surface_width(surface) < disp_width || surface_height(surface) < height ||
                                       surface_bits_per_pixel(surface) != 32)) {
        return;
    }

    int line_kind;
    int bits;
    if (shift_control == 0) {
        full_update |= vga_palette16_refresh(s);
        line_kind = (vga_seq(s, 1) & 8) ? VGA_LINE_4_WIDE : VGA_LINE_4;
        // Eight pixels come from one dword, so a pixel costs four bits of memory. Doubling the
        // width on screen does not change the bytes read, and this holds for the wide converters
        // too.
        bits = 4;
    } else if (shift_control == 1) {
        full_update |= vga_palette16_refresh(s);
        line_kind = (vga_seq(s, 1) & 8) ? VGA_LINE_2_WIDE : VGA_LINE_2;
        bits = 4;
    } else {
        switch (s->bpp_query(s)) {
        case 8:
            full_update |= vga_palette256_refresh(s);
            line_kind = VGA_LINE_8;
            bits = 8;
            break;
        case 15:
            line_kind = s->big_endian_fb ? VGA_LINE_15BE : VGA_LINE_15LE;
            bits = 16;
            break;
        case 16:
            line_kind = s->big_endian_fb ? VGA_LINE_16BE : VGA_LINE_16LE;
            bits = 16;
            break;
        case 24:
            line_kind = s->big_endian_fb ? VGA_LINE_24BE : VGA_LINE_24LE;
            bits = 24;
            break;
        case 32:
            line_kind = s->big_endian_fb ? VGA_LINE_32BE : VGA_LINE_32LE;
            bits = 32;
            break;
        default:
            full_update |= vga_palette256_refresh(s);
            line_kind = VGA_LINE_8_WIDE;
            // Each byte lasts for two of the pixels counted in `width`, which makes four bits per
            // pixel although a colour index has eight.
            bits = 4;
            break;
        }
    }
    const VgaDrawLineFn draw_line = vga_line_table[line_kind];

    const bool shared = is_buffer_shared(surface);
    // Runs before the line loop so that lines the hook invalidates are picked up by this same
    // refresh. A shared surface is skipped because a cursor drawn there would end up in the
    // guest's memory.
    if (!shared && s->cursor_invalidate) {
        s->cursor_invalidate(s);
    }

    DirtySnapshot snap;
    if (!full_update) {
        if (s->line_compare < uint32_t(height)) {
            // Lines after the split are read from address 0, which may lie below the start
            // address, so the snapshot has to begin there.
            region_start = 0;  // split screen
        }
        // Reading and clearing in one step means that a write arriving later is seen at the next
        // refresh. A full update takes no snapshot and leaves the marks, so the lines concerned
        // may be drawn once more next time.
        snap =
            memory_region_snapshot_and_clear_dirty(&s->vram, region_start, region_end - region_start, DIRTY_MEMORY_VGA);
    }

    const uint32_t bwidth = uint32_t((uint64_t(width) * bits + 7) / 8);
    uint8_t* d = static_cast<uint8_t*>(surface_data(surface));
    const int linesize = surface_stride(surface);
    // The first line starts at the start address, as the shared surface does.
    uint32_t addr1 = s->start_addr * 4;
    // y_start is the first line of the current run of changed lines, or -1 outside a run. y1
    // counts source lines and falls behind y when lines are repeated.
    int y_start = -1;
    unsigned y1 = 0;
    for (int y = 0; y < height; y++) {
        uint32_t addr = addr1;
        if (!(s->cr[0x17] & 1)) {
            // CGA compatibility: alternate lines come from the second bank.
            const unsigned shift = 14 + ((s->cr[0x17] >> 6) & 1);
            // With bit 6 of CR17 set the shift is 15, so an odd source line is read 0x8000 bytes
            // away from the even line that shares its addr1.
            addr = (addr & ~(1u << shift)) | ((y1 & 1) << shift);
        }
        if (!(s->cr[0x17] & 2)) {
            addr = (addr & ~0x8000u) | ((y1 & 2) << 14);
        }
        bool update;
        if (full_update) {
            update = true;
        } else {
            // The end is compared after wrapping. In a 4 MiB area, a 0x200-byte line at 0x3fff00
            // ends at 0xff, so both 0x3fff00 to the end and the first 0x100 bytes are tested.
            const uint32_t page0 = addr & s->vbe_size_mask;
            const uint32_t page1 = (addr + bwidth - 1) & s->vbe_size_mask;
            if (page1 < page0) {
                // The line wraps from the end of the scan-out area to its start.
                update = vga_range_dirty(s, snap, region_start, region_end, page0, s->vbe_size - page0) ||
                         vga_range_dirty(s, snap, region_start, region_end, 0, page1 + 1);
            } else {
                update = vga_range_dirty(s, snap, region_start, region_end, page0, page1 - page0 + 1);
            }
        }
        update |= vga_scanline_invalidated(s, y);
        if (update) {
            if (y_start < 0) {
                y_start = y;
            }
            if (!shared) {
                draw_line(s, d, addr, width);
                if (s->cursor_draw_line) {
                    // The cursor goes on top of freshly converted pixels, hence after draw_line;
                    // painting it over an old line would leave the previous cursor visible.
                    s->cursor_draw_line(s, d, y);
                }
            }
        } else if (y_start >= 0) {
            // An unchanged line ends the run, and the whole run goes to the console as a single
            // rectangle.
            dpy_gfx_update_area(s->console, 0, y_start, disp_width, y - y_start);
            y_start = -1;
        }
        if (!multi_run) {
            const unsigned mask = (s->cr[0x17] & 3) ^ 3;
            if ((y1 & mask) == mask) {
                addr1 += s->line_offset;
            }
            y1++;
            multi_run = multi_scan;
        } else {
            multi_run--;
        }
        // Line compare counts displayed lines.
        if (uint32_t(y) == s->line_compare) {
            addr1 = 0;
        }
        d += linesize;
    }
    // Sends a run that reaches the bottom line, which the loop has no unchanged line to close.
    if (y_start >= 0) {
        dpy_gfx_update_area(s->console, 0, y_start, disp_width, height - y_start);
    }
    // The marks are dropped only once the picture has been drawn; the early returns above keep
    // them for a later refresh.
    std::memset(s->invalidated_lines, 0, sizeof(s->invalidated_lines));
}

// ---- Blank ----

void vga_draw_blank_screen(VgaCommonState* s, bool full_update) {
    // Blanking is done once, when the mode changes, and not at all if no picture has given the
    // screen a size yet.
    if (!full_update || s->last_scr_width == 0 || s->last_scr_height == 0) {
        return;
    }
    DisplaySurface* surface = zova_console_current_surface(s->console);
    if (!surface) {
        return;
    }
    // A shared surface is the guest's VRAM: the blank picture goes into one of the card's own.
    if (is_buffer_shared(surface)) {
        zova_console_resize(s->console, int(s->last_scr_width), int(s->last_scr_height));
        surface = zova_console_current_surface(s->console);
        if (!surface) {
            return;
        }
    }
    // The surface may differ in size from the last picture drawn, so both the rows and the bytes
    // per row are limited to what it holds.
    const int rows = std::min<int>(int(s->last_scr_height), surface_height(surface));
    const size_t bytes = std::min<size_t>(size_t(s->last_scr_width) * ((surface_bits_per_pixel(surface) + 7) / 8),
                                          size_t(surface_stride(surface)));
    uint8_t* d = static_cast<uint8_t*>(surface_data(surface));
    for (int i = 0; i < rows; i++) {
        std::memset(d, 0, bytes);
        d += surface_stride(surface);
    }
    dpy_gfx_update_whole(s->console);
}

// ---- Character-cell consoles ----

uint32_t text_cell(uint32_t ch, unsigned fg, unsigned bg, bool bold) {
    // A zero character byte becomes a space, so that the cell holds a printable character.
    if (!(ch & 0xff)) {
        ch |= ' ';
    }
    return ch | (fg << 12) | (bg << 8) | (uint32_t(bold) << 21);
}

void vga_text_message(VgaCommonState* s, uint32_t* cells, const char* msg) {
    constexpr int W = 60, H = 3;
    // Recording the message's own size makes the next text or graphics refresh of another size see
    // a mismatch and set up the console again.
    s->last_width = W;
    s->last_height = H;
    dpy_notify_text_cursor(s->console, -1, -1);
    dpy_notify_text_resize(s->console, W, H);
    for (int i = 0; i < W * H; i++) {
        cells[i] = ' ';
    }
    const int len = int(std::strlen(msg));
    // Centres the message on the middle row: the 14 characters of "VGA Blank mode" start at cell
    // 60 + 23 = 83.
    uint32_t* dst = cells + W * (H / 2) + (W - len) / 2;
    for (int i = 0; i < len && i < W; i++) {
        *dst++ = text_cell(uint8_t(msg[i]), 1, 0, true);
    }
    dpy_notify_text_update(s->console, 0, 0, W, H);
}

}  // namespace

// The tables are shared by all cards, and the flag makes repeated calls harmless. It is a plain
// bool, so calls must not run at the same time; the global lock sees to that.
void vga_tables_init() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    for (unsigned i = 0; i < 256; i++) {
        uint32_t v4 = 0;
        for (unsigned j = 0; j < 8; j++) {
            // Bit j moves to the bottom of nibble j: 0x81 becomes 0x10000001.
            v4 |= ((i >> j) & 1) << (j * 4);
        }
        vga_spread4[i] = v4;
        uint16_t v2 = 0;
        for (unsigned j = 0; j < 4; j++) {
            v2 = uint16_t(v2 | (((i >> (2 * j)) & 3) << (j * 4)));
        }
        vga_spread2[i] = v2;
    }
    for (unsigned i = 0; i < 16; i++) {
        uint8_t v = 0;
        for (unsigned j = 0; j < 4; j++) {
            // Bit j turns into the pair of bits at 2 * j, so 0x8 becomes 0xc0.
            v = uint8_t(v | (((i >> j) & 1) * 3) << (j * 2));
        }
        vga_double4[i] = v;
    }
    for (unsigned row = 0; row < 32; row++) {
        // Only the first byte of each 4-byte row is set, as the glyph functions read no other. The
        // 32 rows match the tallest cell CR09 can ask for.
        vga_cursor_glyph[row * 4] = 0xff;
    }
}

void vga_invalidate(VgaCommonState* s) {
    // No real mode has this size, so the next text or graphics refresh finds a mismatch and
    // redraws everything. vga_text_refresh also tests last_width for this value directly.
    s->last_width = UINT32_MAX;
    s->last_height = UINT32_MAX;
}

void vga_invalidate_lines(VgaCommonState* s, int first, int last) {
    first = std::max(first, 0);
    last = std::min(last, int(VGA_MAX_INVALIDATED_LINES));
    for (int y = first; y < last; y++) {
        s->invalidated_lines[y >> 5] |= 1u << (y & 0x1f);
    }
}

// vga_draw_graphic finds changed lines through this client's log, so logging has to be on for
// partial updates to notice guest writes.
void vga_dirty_log_on(VgaCommonState* s) { memory_region_set_log(&s->vram, true, DIRTY_MEMORY_VGA); }

void vga_dirty_log_off(VgaCommonState* s) { memory_region_set_log(&s->vram, false, DIRTY_MEMORY_VGA); }

void vga_refresh(VgaCommonState* s) {
    // Flushed first so that guest writes still held back are in video memory before the picture is
    // read from it.
    coalesced_mmio_flush();
    DisplaySurface* surface = zova_console_current_surface(s->console);
    if (!surface || surface_bits_per_pixel(surface) == 0) {
        return;
    }
    bool full_update = false;
    const int mode = vga_current_mode(s);
    // screen_mode starts at -1, which no mode equals, so the first refresh is a full one.
    if (mode != s->screen_mode) {
        s->screen_mode = mode;
        // A deadline of now makes the cursor phase toggle on the first text refresh after the
        // switch.
        s->cursor_blink_deadline = zova_clock_now_ms(ZovaClockType::Virtual);
        full_update = true;
    }
    switch (mode) {
    case 0: vga_draw_text_screen(s, full_update); break;
    case 1: vga_draw_graphic(s, full_update); break;
    default: vga_draw_blank_screen(s, full_update); break;
    }
}

void vga_text_refresh(VgaCommonState* s, uint32_t* cells) {
    coalesced_mmio_flush();
    bool full_update = false;
    const int mode = vga_current_mode(s);
    if (mode != s->screen_mode) {
        s->screen_mode = mode;
        full_update = true;
    }
    // Uses up vga_invalidate's marker. Zero is still a width no text mode has, so the size test in
    // the text case below succeeds and the console is set up again.
    if (s->last_width == UINT32_MAX) {
        s->last_width = 0;
        full_update = true;
    }

    char msg[64];
    switch (mode) {
    case 0: {
        full_update |= vga_scan_params_refresh(s);
        int width, height, cheight;
        vga_text_geometry(s, &width, &height, &cheight);
        const int cw = int(vga_cell_width(s));
        if (width * height > int(VGA_MAX_TEXT_CELLS)) {
            // The caller's cells cannot take a screen this large, so a message stands in for it,
            // sent once and not on every refresh.
            if (full_update) {
                std::snprintf(msg, sizeof(msg), "%i x %i Text mode", width, height);
                vga_text_message(s, cells, msg);
            }
            return;
        }
        if (uint32_t(width) != s->last_width || uint32_t(height) != s->last_height || cw != s->last_cw ||
            cheight != s->last_ch || s->last_depth) {
            s->last_scr_width = uint32_t(width * cw);
            s->last_scr_height = uint32_t(height * cheight);
            zova_console_resize(s->console, int(s->last_scr_width), int(s->last_scr_height));
            dpy_notify_text_resize(s->console, width, height);
            s->last_depth = 0;
            s->last_width = uint32_t(width);
            s->last_height = uint32_t(height);
            s->last_ch = uint8_t(cheight);
            s->last_cw = uint8_t(cw);
            full_update = true;
        }
        if (full_update) {
            // Tells vga_draw_text_screen to redraw in full, since the changes noted here will no
            // longer show up in its own comparisons.
            s->gfx_full_pending = true;
        }
        if (s->text_full_pending) {
            s->text_full_pending = false;
            full_update = true;
        }

        const uint32_t cursor_offset = ((uint32_t(s->cr[0x0e]) << 8) | s->cr[0x0f]) - s->start_addr;
        if (cursor_offset != s->text_cursor_offset || s->cr[0x0a] != s->text_cursor_start ||
            s->cr[0x0b] != s->text_cursor_end || full_update) {
            // A cursor outside the visible cells is hidden, which covers one before the start
            // address too, as its offset wraps to a huge number.
            const bool visible = !(s->cr[0x0a] & 0x20) && cursor_offset < uint32_t(width * height);
            if (visible) {
                // In an 80-column screen, offset 165 becomes column 5 of row 2.
                dpy_notify_text_cursor(s->console, int(cursor_offset % uint32_t(width)),
                                       int(cursor_offset / uint32_t(width)));
            } else {
                dpy_notify_text_cursor(s->console, -1, -1);
            }
            s->text_cursor_offset = cursor_offset;
            s->text_cursor_start = s->cr[0x0a];
            s->text_cursor_end = s->cr[0x0b];
        }

        const int cells_total = width * height;
        auto cell_at = [&](int i) -> uint32_t {
            const uint64_t src = (uint64_t(s->start_addr) + uint64_t(i)) * 4;
            uint32_t v = 0;
            // A cell beyond the end of video memory is left at 0 instead of being read.
            if (src + 4 <= s->vram_size) {
                std::memcpy(&v, s->vram_host + src, 4);
            }
            // Rearranges a cell: bit 11, the bright foreground bit, moves to bit 21, the three
            // background bits move down by one, and attribute bit 7 and the plane 2 byte are
            // dropped. For example, 0x1f41 becomes 0x200f41.
            return (v & 0xff0007ff) | ((v & 0x800) << 10) | ((v & 0x7000) >> 1);
        };
        if (full_update) {
            for (int i = 0; i < cells_total; i++) {
                cells[i] = cell_at(i);
            }
            dpy_notify_text_update(s->console, 0, 0, width, height);
        } else {
            int c_min = cells_total, c_max = -1;
            for (int i = 0; i < cells_total; i++) {
                const uint32_t c = cell_at(i);
                // The array doubles as the record of what was last sent, so the caller must keep
                // its contents between calls.
                if (cells[i] != c) {
                    cells[i] = c;
                    c_min = std::min(c_min, i);
                    c_max = i;
                }
            }
            if (c_max >= 0) {
                // Whole rows are reported: with 80 columns, changes at cells 85 and 170 give rows
                // 1 to 2.
                const int row_min = c_min / width, row_max = c_max / width;
                dpy_notify_text_update(s->console, 0, row_min, width, row_max - row_min + 1);
            }
        }
        return;
    }
    case 1: {
        // The message is written again only after a mode change or vga_invalidate, so the cells
        // are left alone on other refreshes.
        if (!full_update) {
            return;
        }
        int width, height;
        s->resolution_query(s, &width, &height);
        std::snprintf(msg, sizeof(msg), "%i x %i Graphic mode", width, height);
        break;
    }
    default:
        if (!full_update) {
            return;
        }
        std::snprintf(msg, sizeof(msg), "VGA Blank mode");
        break;
    }
    vga_text_message(s, cells, msg);
}

const GraphicHwOps vga_hw_ops{
    .invalidate = hook<vga_invalidate>,
    .gfx_update = hook<vga_refresh>,
    .text_update = hook<vga_text_refresh>,
};

}  // namespace zova
