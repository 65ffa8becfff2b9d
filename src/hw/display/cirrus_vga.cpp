// The Cirrus Logic GD5446 on PCI ("cirrus-vga"): the VGA core with the chip's own register file (sequencer,
// graphics controller and CRTC extensions, hidden DAC and palette), its memory windows (banked legacy window,
// linear framebuffer, bit-blit data window, register BAR), its display queries and its hardware cursor. The
// bit-blit engine is in cirrus_blit.cpp.

#include "hw/display/cirrus_vga.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/pci/pci.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"
#include "machine/device/reset.h"
#include "machine/memory/dirty_log.h"
#include "ui/console.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(vga_cirrus_read_io, "addr 0x%x, val 0x%x");
ZOVA_TRACE_EVENT(vga_cirrus_write_io, "addr 0x%x, val 0x%x");
ZOVA_TRACE_EVENT(vga_cirrus_write_gr, "GR addr 0x%02x, val 0x%02x");

constexpr uint16_t PCI_VENDOR_ID_CIRRUS = 0x1013;
constexpr uint16_t PCI_DEVICE_ID_CIRRUS_5446 = 0x00b8;

// Sequencer.
constexpr uint8_t CIRRUS_SR7_BPP_SVGA = 0x01;
// Bit 0 is left out of the depth mask on purpose: it is the separate extended-mode switch that
// cirrus_bpp_query tests first. An SR7 value of 0x07, for example, passes that test and then
// selects 0x06, the 16-bit case.
constexpr uint8_t CIRRUS_SR7_BPP_MASK = 0x0e;
constexpr uint8_t CIRRUS_SR7_BPP_8 = 0x00;
constexpr uint8_t CIRRUS_SR7_BPP_16_DOUBLEVCLK = 0x02;
constexpr uint8_t CIRRUS_SR7_BPP_24 = 0x04;
constexpr uint8_t CIRRUS_SR7_BPP_16 = 0x06;
constexpr uint8_t CIRRUS_SR7_BPP_32 = 0x08;
constexpr uint8_t CIRRUS_CURSOR_SHOW = 0x01;
constexpr uint8_t CIRRUS_CURSOR_HIDDENPEL = 0x02;
constexpr uint8_t CIRRUS_CURSOR_LARGE = 0x04;
constexpr uint8_t CIRRUS_MMIO_ENABLE = 0x04;
// Writes to SR6 are compared under this mask, so bits 3 and 5 to 7 don't matter: 0x12 and 0x1a
// both unlock. What is stored is one of the two fixed values below, not the byte the guest wrote.
constexpr uint8_t CIRRUS_SR6_KEY_BITS = 0x17;
constexpr uint8_t CIRRUS_SR6_UNLOCKED = 0x12;
constexpr uint8_t CIRRUS_SR6_LOCKED = 0x0f;
// The row for SR17 passes this mask as read-only bits, so a guest write changes the bits around
// bits 3 to 5 while the values set at reset stay.
constexpr BitField CIRRUS_SR17_STRAPS{3, 3};  ///< Bus and memory straps, which writes keep.
constexpr BitField CIRRUS_CR24_TOGGLE{7};     ///< The attribute controller's flip-flop.

// Graphics controller.
constexpr uint8_t CIRRUS_BANKING_DUAL = 0x01;
constexpr uint8_t CIRRUS_BANKING_GRANULARITY_16K = 0x20;
constexpr uint8_t CIRRUS_BLT_AUTOSTART = 0x80;
constexpr BitField CIRRUS_GR05_WRITE_MODE{0, 3};
constexpr BitField CIRRUS_BLT_SIZE_HIGH{0, 5};     ///< High bytes of the width, height and pitches.
constexpr BitField CIRRUS_BLT_ADDRESS_HIGH{0, 6};  ///< High bytes of the addresses.

// ---- Display queries ----

int cirrus_bpp16_depth(CirrusVgaState* s) {
    // The two 16-bit settings in SR7 don't tell 5-5-5 from 5-6-5 pixels; the low four bits of the
    // hidden DAC register do. Zero gives 15 and one gives 16. Another value is logged as a guest
    // error and falls back to 15, so the display code still gets a usable depth.
    switch (s->cirrus_hidden_dac_data & 0x0f) {
    case 0: return 15;
    case 1: return 16;
    default: log_guest_error("cirrus: invalid DAC value 0x%x in 16bpp\n", s->cirrus_hidden_dac_data & 0x0f); return 15;
    }
}

// Tells the VGA core the pixel depth of the current mode. The core passes its own state, and the
// cast back to the card's state works only while vga sits at the very start of CirrusVgaState; the
// cursor callbacks depend on the same layout.
int cirrus_bpp_query(VgaCommonState* vga) {
    auto* s = reinterpret_cast<CirrusVgaState*>(vga);
    // Zero means no extended mode is on, which leaves the choice of mode to the standard VGA
    // registers. The memory window handlers test the same bit to choose between plain VGA decoding
    // and the chip's banks.
    if (!(s->vga.sr[0x07] & CIRRUS_SR7_BPP_SVGA)) {
        return 0;
    }
    switch (s->vga.sr[0x07] & CIRRUS_SR7_BPP_MASK) {
    case CIRRUS_SR7_BPP_8: return 8;
    case CIRRUS_SR7_BPP_16_DOUBLEVCLK:
    case CIRRUS_SR7_BPP_16: return cirrus_bpp16_depth(s);
    case CIRRUS_SR7_BPP_24: return 24;
    case CIRRUS_SR7_BPP_32: return 32;
    default: return 8;
    }
}

// Joins register fields that the chip spreads over several CRTC registers. CR1B bit 4 becomes bit
// 8 of the pitch, which is then scaled by eight to bytes: CR13 = 0x80 with that bit set gives
// 0x180 << 3 = 3072, the pitch of 1024 pixels at 24 bits. The start address gains bit 16 from CR1B
// bit 0, bits 17 and 18 from CR1B bits 2 and 3, and bit 19 from CR1D bit 7. The line compare value
// gets bit 8 from CR07 and bit 9 from CR09.
void cirrus_offsets_query(VgaCommonState* s, uint32_t* line_offset, uint32_t* start_addr, uint32_t* line_compare) {
    *line_offset = (s->cr[0x13] | (uint32_t(s->cr[0x1b] & 0x10) << 4)) << 3;
    *start_addr = (uint32_t(s->cr[0x0c]) << 8) | s->cr[0x0d] | (uint32_t(s->cr[0x1b] & 0x01) << 16) |
                  (uint32_t(s->cr[0x1b] & 0x0c) << 15) | (uint32_t(s->cr[0x1d] & 0x80) << 12);
    *line_compare = s->cr[0x18] | (uint32_t(s->cr[0x07] & 0x10) << 4) | (uint32_t(s->cr[0x09] & 0x40) << 3);
}

// Both sizes are held as one less than their count. The width is in units of eight pixels, so CR01
// = 0x7f gives 128 * 8 = 1024.
void cirrus_resolution_query(VgaCommonState* s, int* width, int* height) {
    *width = (s->cr[0x01] + 1) * 8;
    // CR07 bit 1 supplies bit 8 of the height and CR07 bit 6 supplies bit 9. With CR12 = 0xff and
    // only bit 6 set this is 0x2ff, so the picture has 768 lines after the increment.
    int h = s->cr[0x12] | ((s->cr[0x07] & 0x02) << 7) | ((s->cr[0x07] & 0x40) << 3);
    h = h + 1;
    if (s->cr[0x1a] & 0x01) {
        h *= 2;  // interlaced
    }
    *height = h;
}

// ---- Hardware cursor ----

const uint8_t* cirrus_cursor_pattern(CirrusVgaState* s) {
    // Cursor patterns live in the last 16 KiB of the memory the chip has, counted from
    // real_vram_size and not from the possibly larger vram_size of the device. SR13 picks a slot
    // of 256 bytes, and the highest slot, 0x3f, ends exactly at the end of that memory.
    const uint32_t base = uint32_t(s->real_vram_size) - 16 * 1024;
    if (s->vga.sr[0x12] & CIRRUS_CURSOR_LARGE) {
        // A 64x64 pattern with two bits a pixel takes 1024 bytes, or four slots. Dropping the low
        // two bits of SR13 keeps it aligned to that size; without this, a high slot number would
        // run past the end of the chip's memory.
        return s->vga.vram_host + base + (s->vga.sr[0x13] & 0x3c) * 256;
    }
    return s->vga.vram_host + base + (s->vga.sr[0x13] & 0x3f) * 256;
}

// Finds the first and last pattern rows that hold a set bit, so that moving the cursor redraws
// those lines and not its whole height. The result is relative to the top of the cursor, and the
// end is exclusive: rows 3 to 9 in use give 3 and 10.
void cirrus_cursor_compute_yrange(CirrusVgaState* s) {
    const uint8_t* src = cirrus_cursor_pattern(s);
    int y_min = 1000, y_max = -1;
    // The two sizes lay out their planes differently. A large cursor keeps both planes of a row
    // side by side, 8 + 8 bytes. A small one stores the whole first plane, 32 rows of 4 bytes, and
    // then the second, so the other half of a row is 128 bytes further on.
    if (s->vga.sr[0x12] & CIRRUS_CURSOR_LARGE) {
        for (int y = 0; y < 64; y++, src += 16) {
            if (std::any_of(src, src + 16, [](uint8_t b) { return b != 0; })) {
                y_min = std::min(y_min, y);
                y_max = std::max(y_max, y);
            }
        }
    } else {
        for (int y = 0; y < 32; y++, src += 4) {
            if (std::any_of(src, src + 4, [](uint8_t b) { return b != 0; }) ||
                std::any_of(src + 128, src + 132, [](uint8_t b) { return b != 0; })) {
                y_min = std::min(y_min, y);
                y_max = std::max(y_max, y);
            }
        }
    }
    // No row had a set bit, so both variables still hold their starting values. The empty range 0
    // to 0 leaves no lines to invalidate.
    if (y_min > y_max) {
        s->last_hw_cursor_y_start = 0;
        s->last_hw_cursor_y_end = 0;
    } else {
        s->last_hw_cursor_y_start = y_min;
        s->last_hw_cursor_y_end = y_max + 1;
    }
}

// A shown cursor is drawn into the card's own surface, so the picture may not be shared while it is: whatever sets
// SR12 (a write, a reset, a load) sets the sharing with it.
void cirrus_cursor_shadow_update(CirrusVgaState* s) {
    s->vga.shadow_forced = (s->vga.sr[0x12] & CIRRUS_CURSOR_SHOW) != 0;
}

// Makes the core redraw the lines that the cursor leaves and those it enters. The last_hw_cursor
// fields remember what was shown before, with size 0 standing for a hidden cursor, so showing,
// hiding and resizing are all seen as a change of size.
void cirrus_cursor_invalidate(VgaCommonState* vga) {
    auto* s = reinterpret_cast<CirrusVgaState*>(vga);
    int size;
    if (!(s->vga.sr[0x12] & CIRRUS_CURSOR_SHOW)) {
        size = 0;
    } else {
        size = (s->vga.sr[0x12] & CIRRUS_CURSOR_LARGE) ? 64 : 32;
    }
    if (s->last_hw_cursor_size == size && s->last_hw_cursor_x == int(s->vga.hw_cursor_x) &&
        s->last_hw_cursor_y == int(s->vga.hw_cursor_y)) {
        return;
    }
    // The old lines must be invalidated before the fields below are overwritten, since they are
    // worked out from the previous position and row range. Otherwise a moved cursor would leave
    // its old image behind.
    if (s->last_hw_cursor_size) {
        vga_invalidate_lines(&s->vga, s->last_hw_cursor_y + s->last_hw_cursor_y_start,
                             s->last_hw_cursor_y + s->last_hw_cursor_y_end);
    }
    s->last_hw_cursor_size = size;
    s->last_hw_cursor_x = int(s->vga.hw_cursor_x);
    s->last_hw_cursor_y = int(s->vga.hw_cursor_y);
    cirrus_cursor_compute_yrange(s);
    if (size) {
        vga_invalidate_lines(&s->vga, s->last_hw_cursor_y + s->last_hw_cursor_y_start,
                             s->last_hw_cursor_y + s->last_hw_cursor_y_end);
    }
}

uint32_t cirrus_cursor_colour(const uint8_t* p) {
    // Widens a 6-bit palette component to 8 bits by copying its lowest bit into the two new ones.
    // This keeps the ends of the scale exact: 0x3f becomes 0xfc | 3 = 0xff and 0 stays 0.
    auto c = [](unsigned v) { return ((v & 0x3f) << 2) | ((v & 1) * 3); };
    return (c(p[0]) << 16) | (c(p[1]) << 8) | c(p[2]);
}

// Overlays the cursor's row for one screen line on pixels that are already drawn. d1 points at the
// start of that line, in 32-bit pixels. The row is read from video memory on each call, so there
// is no cached image to keep up to date.
void cirrus_cursor_draw_line(VgaCommonState* vga, uint8_t* d1, int scr_y) {
    auto* s = reinterpret_cast<CirrusVgaState*>(vga);
    if (!(s->vga.sr[0x12] & CIRRUS_CURSOR_SHOW)) {
        return;
    }
    const int h = (s->vga.sr[0x12] & CIRRUS_CURSOR_LARGE) ? 64 : 32;
    const uint32_t cy = s->vga.hw_cursor_y;
    if (uint32_t(scr_y) < cy || uint32_t(scr_y) - cy >= uint32_t(h)) {
        return;
    }
    const uint8_t* src = cirrus_cursor_pattern(s);
    // Distance in bytes from a row's bits in the first plane to its bits in the second: 8 for the
    // large layout and 128 for the small one. The pixel loop below can then treat both layouts
    // alike.
    unsigned poffset;
    if (h == 64) {
        src += (uint32_t(scr_y) - cy) * 16;
        poffset = 8;
        if (std::all_of(src, src + 16, [](uint8_t b) { return b == 0; })) {
            return;
        }
    } else {
        src += (uint32_t(scr_y) - cy) * 4;
        poffset = 128;
        if (std::all_of(src, src + 4, [](uint8_t b) { return b == 0; }) &&
            std::all_of(src + 128, src + 132, [](uint8_t b) { return b == 0; })) {
            return;
        }
    }
    // Unsigned, so that a position from a migration stream cannot lie left of the line.
    if (s->vga.hw_cursor_x >= s->vga.last_scr_width) {
        return;
    }
    const int x1 = int(s->vga.hw_cursor_x);
    // Clips the cursor at the right edge of the screen. With a width of 640 and a cursor at 620, a
    // 32-pixel row draws 20 pixels; without the clip the loop would write past the end of the
    // line.
    const int x2 = std::min(x1 + h, int(s->vga.last_scr_width));
    const int w = x2 - x1;
    const uint32_t colour0 = cirrus_cursor_colour(&s->cirrus_hidden_palette[0]);
    // The cursor's two colours are entries 0 and 15 of the hidden palette. The guest loads them
    // through the ordinary DAC ports while SR12 has its hidden palette bit set.
    const uint32_t colour1 = cirrus_cursor_colour(&s->cirrus_hidden_palette[15 * 3]);
    uint8_t* d = d1 + x1 * 4;
    for (int x = 0; x < w; x++, d += 4) {
        const unsigned bit = 7 - (x & 7);
        // Joins one bit from each plane into a 2-bit code, leftmost pixel in the highest bit.
        // Pixel 10, for example, is bit 5 of byte 1. The codes mean: 0 leaves the screen pixel, 1
        // inverts it, 2 draws the first colour and 3 the second.
        const unsigned v = ((src[x >> 3] >> bit) & 1) | (((src[poffset + (x >> 3)] >> bit) & 1) << 1);
        uint32_t pixel;
        std::memcpy(&pixel, d, 4);
        switch (v) {
        case 0: continue;
        case 1: pixel ^= 0xffffff; break;
        case 2: pixel = colour0; break;
        default: pixel = colour1; break;
        }
        std::memcpy(d, &pixel, 4);
    }
}

// ---- Banks and mapping ----

void cirrus_bank_compute(CirrusVgaState* s, unsigned bank_index) {
    uint32_t offset;
    if (s->vga.gr[0x0b] & CIRRUS_BANKING_DUAL) {
        offset = s->vga.gr[0x09 + bank_index];
    } else {
        offset = s->vga.gr[0x09];
    }
    // The bank register counts in steps of 16 KiB or 4 KiB. The value 0x10 therefore means offset
    // 0x40000 in the first case and 0x10000 in the second.
    if (s->vga.gr[0x0b] & CIRRUS_BANKING_GRANULARITY_16K) {
        offset <<= 14;
    } else {
        offset <<= 12;
    }
    uint32_t limit = uint32_t(s->real_vram_size) > offset ? uint32_t(s->real_vram_size) - offset : 0;
    // With a single bank register, the upper half of the window simply continues 32 KiB after the
    // lower one. With GR9 = 0xff in 16 KiB steps, bank 0 starts at 0x3fc000 and has 0x4000 bytes
    // left of 4 MiB, so nothing remains for bank 1 and its limit becomes 0.
    if (!(s->vga.gr[0x0b] & CIRRUS_BANKING_DUAL) && bank_index != 0) {
        if (limit > 0x8000) {
            offset += 0x8000;
            limit -= 0x8000;
        } else {
            limit = 0;
        }
    }
    if (limit > 0) {
        s->cirrus_bank_base[bank_index] = offset;
        s->cirrus_bank_limit[bank_index] = limit;
    } else {
        s->cirrus_bank_base[bank_index] = 0;
        s->cirrus_bank_limit[bank_index] = 0;
    }
}

// Takes away the direct mappings of video memory, so that guest accesses reach the handlers
// beneath them. The flag prevents removing a subregion that isn't attached, which makes repeated
// calls harmless. Both callers wrap this in a memory transaction.
void cirrus_linear_unmap(CirrusVgaState* s) {
    if (s->linear_vram) {
        memory_region_del_subregion(&s->pci_bar, &s->vga.vram);
        s->linear_vram = false;
    }
    memory_region_set_enabled_flag(&s->cirrus_bank[0], false);
    memory_region_set_enabled_flag(&s->cirrus_bank[1], false);
}

// Applies the address scaling of the extended write modes, where one byte of the window stands for
// 8 bytes of video memory, or for 16 when both bits of 0x14 are set. With the factor 8, address
// 0x1000 becomes 0x8000. The final mask wraps the result into the chip's memory, and the callers
// index with it unchecked.
uint32_t cirrus_scaled_address(const CirrusVgaState* s, uint32_t addr) {
    if ((s->vga.gr[0x0b] & 0x14) == 0x14) {
        addr <<= 4;
    } else if (s->vga.gr[0x0b] & 0x02) {
        addr <<= 3;
    }
    return addr & s->cirrus_addr_mask;
}

void cirrus_mark_dirty(CirrusVgaState* s, uint32_t addr, uint32_t length) {
    memory_region_set_dirty(&s->vga.vram, addr, length);
}

// Expands one written byte into eight 8-bit pixels, highest bit first. A set bit stores the
// foreground colour. A clear bit stores the background in mode 5 and leaves the pixel alone in
// mode 4. The value 0xc0 in mode 4 thus changes just the first two pixels.
void cirrus_mode45_write_8(CirrusVgaState* s, unsigned mode, uint32_t offset, uint8_t value) {
    for (unsigned x = 0; x < 8; x++) {
        // The mask is applied to each pixel, so a run that crosses the end of memory continues at
        // its start. The dirty marking below goes byte by byte for the same reason: the eight
        // bytes need not be contiguous.
        uint8_t* dst = s->vga.vram_host + ((offset + x) & s->cirrus_addr_mask);
        if (value & (0x80 >> x)) {
            *dst = s->cirrus_shadow_gr1;
        } else if (mode == 5) {
            *dst = s->cirrus_shadow_gr0;
        }
    }
    for (unsigned x = 0; x < 8; x++) {
        cirrus_mark_dirty(s, (offset + x) & s->cirrus_addr_mask, 1);
    }
}

void cirrus_mode45_write_16(CirrusVgaState* s, unsigned mode, uint32_t offset, uint8_t value) {
    for (unsigned x = 0; x < 8; x++) {
        // This routine runs only in the mode where the address has been multiplied by 16, so a
        // pixel's two bytes are normally aligned already. Clearing bit 0 ensures that dst[1] stays
        // within memory even at its last address.
        uint8_t* dst = s->vga.vram_host + ((offset + 2 * x) & s->cirrus_addr_mask & ~1u);
        if (value & (0x80 >> x)) {
            // The low byte of a 16-bit colour comes from the shadow registers and the high byte
            // from GR11, or from GR10 for the background. The shadows are needed because gr[0] and
            // gr[1] keep just the four plane bits of what the guest wrote.
            dst[0] = s->cirrus_shadow_gr1;
            dst[1] = s->vga.gr[0x11];
        } else if (mode == 5) {
            dst[0] = s->cirrus_shadow_gr0;
            dst[1] = s->vga.gr[0x10];
        }
    }
    for (unsigned x = 0; x < 16; x++) {
        cirrus_mark_dirty(s, (offset + x) & s->cirrus_addr_mask, 1);
    }
}

// Stores one byte from a memory window, with colour expansion if write mode 4 or 5 and its enable
// bit in GR0B are set. The address must already be scaled and masked, as it is used directly as an
// index. Writes made here go straight to host memory, so each path marks the bytes dirty itself;
// the display would otherwise miss the change.
void cirrus_write_vram(CirrusVgaState* s, uint32_t addr, uint8_t value) {
    const unsigned mode = s->vga.gr[0x05] & 0x7;
    if ((mode == 4 || mode == 5) && (s->vga.gr[0x0b] & 0x04)) {
        if ((s->vga.gr[0x0b] & 0x14) == 0x14) {
            cirrus_mode45_write_16(s, mode, addr, value);
        } else {
            cirrus_mode45_write_8(s, mode, addr, value);
        }
        return;
    }
    s->vga.vram_host[addr] = value;
    cirrus_mark_dirty(s, addr, 1);
}

// ---- Register file ----
//
// The ports are rows of a map at their own addresses; the data ports of the sequencer, the graphics and CRT
// controllers reach a map of that controller's registers, standard and extended, by its 8-bit index. An index that
// holds nothing reads 0xff and is logged.

template <unsigned Index>
constexpr auto cirrus_sr = register_nested_field<&CirrusVgaState::vga, &VgaCommonState::sr, Index>;
template <unsigned Index>
constexpr auto cirrus_gr = register_nested_field<&CirrusVgaState::vga, &VgaCommonState::gr, Index>;
template <unsigned Index>
constexpr auto cirrus_cr = register_nested_field<&CirrusVgaState::vga, &VgaCommonState::cr, Index>;

// Sequencer.

void cirrus_sr_clocking_written(CirrusVgaState* s, hwaddr, uint32_t, uint32_t) { s->vga.retrace_setup(&s->vga); }

// Runs before the value is stored, so a guest that reads SR6 back sees 0x12 after a correct key
// and 0x0f after any other, whatever byte it sent.
uint32_t cirrus_sr_unlock(CirrusVgaState*, hwaddr, uint32_t value) {
    return (value & CIRRUS_SR6_KEY_BITS) == CIRRUS_SR6_UNLOCKED ? CIRRUS_SR6_UNLOCKED : CIRRUS_SR6_LOCKED;
}

void cirrus_mapping_written(CirrusVgaState* s, hwaddr, uint32_t, uint32_t) { cirrus_memory_mapping_update(s); }

// The cursor position's low bits are those of the index that wrote it.
void cirrus_cursor_x_written(CirrusVgaState* s, hwaddr index, uint32_t, uint32_t value) {
    // Eight indexes write the same register, and the index itself carries the three low position
    // bits. Writing 0x20 through index 0x70 gives (0x20 << 3) | 3 = 259, while index 0x10 would
    // give 256.
    s->vga.hw_cursor_x = (value << 3) | uint32_t(index >> 5);
}

void cirrus_cursor_y_written(CirrusVgaState* s, hwaddr index, uint32_t, uint32_t value) {
    s->vga.hw_cursor_y = (value << 3) | uint32_t(index >> 5);
}

void cirrus_cursor_attributes_written(CirrusVgaState* s, hwaddr, uint32_t, uint32_t) { cirrus_cursor_shadow_update(s); }

constexpr RegisterRow<CirrusVgaState> cirrus_cursor_x_row(hwaddr index) {
    return {.offset = index, .name = "SR_CURSOR_X", .field = cirrus_sr<0x10>, .post_write = cirrus_cursor_x_written};
}

constexpr RegisterRow<CirrusVgaState> cirrus_cursor_y_row(hwaddr index) {
    return {.offset = index, .name = "SR_CURSOR_Y", .field = cirrus_sr<0x11>, .post_write = cirrus_cursor_y_written};
}

// The sequencer's registers by index. The cursor position rows recur every 0x20 and all share the
// storage of SR10 or SR11, so a read through an alias returns the same byte. Registers that affect
// the memory layout or the retrace timing have a hook that runs after the store and brings the
// derived state up to date.
constexpr RegisterRow<CirrusVgaState> cirrus_sr_rows[] = {
    {.offset = 0x00, .name = "SR_RESET", .field = cirrus_sr<0x00>, .mask = uint32_t(VGA_SR00_RESET.mask())},
    {.offset = 0x01,
     .name = "SR_CLOCKING_MODE",
     .field = cirrus_sr<0x01>,
     .mask = uint32_t(VGA_SR01_DOTS_8.mask() | VGA_SR01_SHIFT_LOAD.mask() | VGA_SR01_DOT_CLOCK_HALF.mask() |
                      VGA_SR01_SHIFT_FOUR.mask() | VGA_SR01_SCREEN_OFF.mask()),
     .post_write = cirrus_sr_clocking_written},
    {.offset = 0x02, .name = "SR_MAP_MASK", .field = cirrus_sr<0x02>, .mask = uint32_t(VGA_SR02_MAP_MASK.mask())},
    {.offset = 0x03,
     .name = "SR_CHARACTER_MAP",
     .field = cirrus_sr<0x03>,
     .mask = uint32_t(VGA_SR03_CHARACTER_MAPS.mask())},
    {.offset = 0x04,
     .name = "SR_MEMORY_MODE",
     .field = cirrus_sr<0x04>,
     .mask = uint32_t(VGA_SR04_EXTENDED_MEMORY.mask() | VGA_SR04_ODD_EVEN_OFF.mask() | VGA_SR04_CHAIN_4.mask())},
    {.offset = 0x05, .name = "SR_RESERVED", .field = cirrus_sr<0x05>, .no_write = true},
    {.offset = 0x06, .name = "SR_UNLOCK", .field = cirrus_sr<0x06>, .pre_write = cirrus_sr_unlock},
    {.offset = 0x07, .name = "SR_EXTENDED_MODE", .field = cirrus_sr<0x07>, .post_write = cirrus_mapping_written},
    {.offset = 0x08, .name = "SR_EXTENSION", .field = cirrus_sr<0x08>, .count = 8},
    cirrus_cursor_x_row(0x10),
    cirrus_cursor_y_row(0x11),
    {.offset = 0x12,
     .name = "SR_CURSOR_ATTRIBUTES",
     .field = cirrus_sr<0x12>,
     .post_write = cirrus_cursor_attributes_written},
    {.offset = 0x13, .name = "SR_EXTENSION", .field = cirrus_sr<0x13>, .count = 4},
    {.offset = 0x17,
     .name = "SR_CONFIGURATION",
     .field = cirrus_sr<0x17>,
     .ro = uint32_t(CIRRUS_SR17_STRAPS.mask()),
     .post_write = cirrus_mapping_written},
    {.offset = 0x18, .name = "SR_EXTENSION", .field = cirrus_sr<0x18>, .count = 8},
    cirrus_cursor_x_row(0x30),
    cirrus_cursor_y_row(0x31),
    cirrus_cursor_x_row(0x50),
    cirrus_cursor_y_row(0x51),
    cirrus_cursor_x_row(0x70),
    cirrus_cursor_y_row(0x71),
    cirrus_cursor_x_row(0x90),
    cirrus_cursor_y_row(0x91),
    cirrus_cursor_x_row(0xb0),
    cirrus_cursor_y_row(0xb1),
    cirrus_cursor_x_row(0xd0),
    cirrus_cursor_y_row(0xd1),
    cirrus_cursor_x_row(0xf0),
    cirrus_cursor_y_row(0xf1),
};
static_assert(register_rows_valid(cirrus_sr_rows, 1));

void cirrus_sr_log_bad_index(const char*, hwaddr index, bool) {
    log_guest_error("cirrus: inport sr_index 0x%02x\n", unsigned(index));
}

void cirrus_sr_log_bad_write(const char*, hwaddr index, uint32_t value) {
    log_guest_error("cirrus: outport sr_index 0x%02x, sr_value 0x%02x\n", unsigned(index), value);
}

constexpr RegisterMap<CirrusVgaState> cirrus_sr_map{
    .rows = cirrus_sr_rows,
    .step = 1,
    .bad_read_value = 0xff,
    .log_bad_offset = cirrus_sr_log_bad_index,
    .log_bad_write = cirrus_sr_log_bad_write,
};

// CRT controller. While CR11 locks them, registers 0-6 take no writes and register 7 only its line compare bit.

bool cirrus_cr_locked(const CirrusVgaState* s) { return VGA_CR11_LOCK_CR0_CR7.get(s->vga.cr[0x11]); }

// Index 7 has to pass here even while the lock is on, because one of its bits stays writable. Its
// pre-write hook then limits the change to that bit.
bool cirrus_cr_write_allowed(CirrusVgaState* s, hwaddr index) { return index >= 7 || !cirrus_cr_locked(s); }

void cirrus_cr_timing_written(CirrusVgaState* s, hwaddr, uint32_t, uint32_t) { s->vga.retrace_setup(&s->vga); }

uint32_t cirrus_cr_overflow_check(CirrusVgaState* s, hwaddr, uint32_t value) {
    // Under the lock the old register value is kept except for bit 4. With CR07 = 0x02, a write of
    // 0x5d has bit 4 set and so stores 0x12; without the lock it would store 0x5d.
    return cirrus_cr_locked(s) ? VGA_CR07_LINE_COMPARE_8.with(s->vga.cr[7], VGA_CR07_LINE_COMPARE_8.get(value)) : value;
}

void cirrus_cr_overflow_written(CirrusVgaState* s, hwaddr, uint32_t, uint32_t) {
    // A locked write can have changed nothing but the line compare bit, which plays no part in the
    // retrace timing, so the recalculation is skipped.
    if (!cirrus_cr_locked(s)) {
        s->vga.retrace_setup(&s->vga);
    }
}

// Registers that ignore writes without a message.
uint32_t cirrus_cr_fixed_read(CirrusVgaState* s, hwaddr index, uint32_t) { return s->vga.cr[index]; }

uint32_t cirrus_cr_attribute_toggle_read(CirrusVgaState* s, hwaddr, uint32_t) {
    return uint32_t(s->vga.ar_flip_flop) << CIRRUS_CR24_TOGGLE.shift;
}

uint32_t cirrus_cr_attribute_index_read(CirrusVgaState* s, hwaddr, uint32_t) {
    return uint32_t(VGA_AR_INDEX.get(s->vga.ar_index));
}

constexpr RegisterRow<CirrusVgaState> cirrus_cr_rows[] = {
    {.offset = 0x00, .name = "CR_H_TOTAL", .field = cirrus_cr<0x00>, .post_write = cirrus_cr_timing_written},
    {.offset = 0x01, .name = "CR_H_DISPLAY_END", .field = cirrus_cr<0x01>},
    {.offset = 0x02, .name = "CR_H_BLANK_START", .field = cirrus_cr<0x02>},
    {.offset = 0x03, .name = "CR_H_BLANK_END", .field = cirrus_cr<0x03>},
    {.offset = 0x04, .name = "CR_H_RETRACE_START", .field = cirrus_cr<0x04>, .post_write = cirrus_cr_timing_written},
    {.offset = 0x05, .name = "CR_H_RETRACE_END", .field = cirrus_cr<0x05>, .post_write = cirrus_cr_timing_written},
    {.offset = 0x06, .name = "CR_V_TOTAL", .field = cirrus_cr<0x06>, .post_write = cirrus_cr_timing_written},
    {.offset = 0x07,
     .name = "CR_OVERFLOW",
     .field = cirrus_cr<0x07>,
     .pre_write = cirrus_cr_overflow_check,
     .post_write = cirrus_cr_overflow_written},
    {.offset = 0x08, .name = "CR_PRESET_ROW_SCAN", .field = cirrus_cr<0x08>},
    {.offset = 0x09, .name = "CR_MAX_SCAN_LINE", .field = cirrus_cr<0x09>},
    {.offset = 0x0a, .name = "CR_CURSOR_START", .field = cirrus_cr<0x0a>},
    {.offset = 0x0b, .name = "CR_CURSOR_END", .field = cirrus_cr<0x0b>},
    {.offset = 0x0c, .name = "CR_START_HIGH", .field = cirrus_cr<0x0c>},
    {.offset = 0x0d, .name = "CR_START_LOW", .field = cirrus_cr<0x0d>},
    {.offset = 0x0e, .name = "CR_CURSOR_HIGH", .field = cirrus_cr<0x0e>},
    {.offset = 0x0f, .name = "CR_CURSOR_LOW", .field = cirrus_cr<0x0f>},
    {.offset = 0x10, .name = "CR_V_RETRACE_START", .field = cirrus_cr<0x10>},
    {.offset = 0x11, .name = "CR_V_RETRACE_END", .field = cirrus_cr<0x11>, .post_write = cirrus_cr_timing_written},
    {.offset = 0x12, .name = "CR_V_DISPLAY_END", .field = cirrus_cr<0x12>},
    {.offset = 0x13, .name = "CR_OFFSET", .field = cirrus_cr<0x13>},
    {.offset = 0x14, .name = "CR_UNDERLINE", .field = cirrus_cr<0x14>},
    {.offset = 0x15, .name = "CR_V_BLANK_START", .field = cirrus_cr<0x15>},
    {.offset = 0x16, .name = "CR_V_BLANK_END", .field = cirrus_cr<0x16>},
    {.offset = 0x17, .name = "CR_MODE", .field = cirrus_cr<0x17>, .post_write = cirrus_cr_timing_written},
    {.offset = 0x18, .name = "CR_LINE_COMPARE", .field = cirrus_cr<0x18>},
    {.offset = 0x19, .name = "CR_INTERLACE_END", .field = cirrus_cr<0x19>},
    {.offset = 0x1a, .name = "CR_MISC_CONTROL", .field = cirrus_cr<0x1a>},
    {.offset = 0x1b, .name = "CR_EXTENDED_DISPLAY", .field = cirrus_cr<0x1b>},
    {.offset = 0x1c, .name = "CR_SYNC_ADJUST", .field = cirrus_cr<0x1c>},
    {.offset = 0x1d, .name = "CR_OVERLAY", .field = cirrus_cr<0x1d>},
    {.offset = 0x22, .name = "CR_GRAPHICS_LATCH", .post_read = cirrus_cr_fixed_read},
    {.offset = 0x24, .name = "CR_ATTRIBUTE_TOGGLE", .post_read = cirrus_cr_attribute_toggle_read},
    {.offset = 0x25, .name = "CR_PART_STATUS", .field = cirrus_cr<0x25>, .no_write = true},
    {.offset = 0x26, .name = "CR_ATTRIBUTE_INDEX", .post_read = cirrus_cr_attribute_index_read},
    {.offset = 0x27, .name = "CR_ID", .post_read = cirrus_cr_fixed_read},
};
static_assert(register_rows_valid(cirrus_cr_rows, 1));

void cirrus_cr_log_bad_index(const char*, hwaddr index, bool) {
    log_guest_error("cirrus: inport cr_index 0x%02x\n", unsigned(index));
}

void cirrus_cr_log_bad_write(const char*, hwaddr index, uint32_t value) {
    log_guest_error("cirrus: outport cr_index 0x%02x, cr_value 0x%02x\n", unsigned(index), value);
}

constexpr RegisterMap<CirrusVgaState> cirrus_cr_map{
    .rows = cirrus_cr_rows,
    .step = 1,
    .bad_read_value = 0xff,
    .write_allowed = cirrus_cr_write_allowed,
    .log_bad_offset = cirrus_cr_log_bad_index,
    .log_bad_write = cirrus_cr_log_bad_write,
};

// Graphics controller.

void cirrus_gr_set_reset_written(CirrusVgaState* s, hwaddr, uint32_t, uint32_t value) {
    // The row has already put the whole byte in the shadow register, where the colour expansion
    // reads it. Here the standard VGA register gets the plane bits alone, as the planar write
    // logic expects. GR1 is handled the same way.
    s->vga.gr[0x00] = uint8_t(VGA_GR_PLANES.get(value));
}

void cirrus_gr_enable_set_reset_written(CirrusVgaState* s, hwaddr, uint32_t, uint32_t value) {
    s->vga.gr[0x01] = uint8_t(VGA_GR_PLANES.get(value));
}

// Both banks are computed again whichever register was written: GR0B changes the step and the
// banking mode for both, and with a single bank GR9 determines the second one too. The mapping
// update comes last because it reads the new bases.
void cirrus_gr_bank_written(CirrusVgaState* s, hwaddr, uint32_t, uint32_t) {
    cirrus_bank_compute(s, 0);
    cirrus_bank_compute(s, 1);
    cirrus_memory_mapping_update(s);
}

void cirrus_gr_blt_destination_written(CirrusVgaState* s, hwaddr, uint32_t, uint32_t) {
    // With autostart on, storing the top byte of the destination address starts the blit. A guest
    // therefore has to set up the size, pitches, source and mode before this register. The hook
    // runs after the store, so the engine sees the complete address.
    if (s->vga.gr[0x31] & CIRRUS_BLT_AUTOSTART) {
        cirrus_bitblt_start(s);
    }
}

uint32_t cirrus_gr_blt_status_read(CirrusVgaState* s, hwaddr, uint32_t) { return s->vga.gr[0x31]; }

// The row has no storage field, so the map itself doesn't change gr[0x31]. The engine receives the
// written byte and can compare it with the old contents, which are still in place at that point.
void cirrus_gr_blt_status_written(CirrusVgaState* s, hwaddr, uint32_t, uint32_t value) {
    cirrus_write_bitblt(s, value);
}

constexpr uint32_t CIRRUS_BLT_HIGH_MASK = uint32_t(CIRRUS_BLT_SIZE_HIGH.mask());

// The graphics controller's registers by index. High bytes of blit sizes and addresses are masked
// when stored, so the engine finds no stray upper bits in them. The reserved ranges have rows too:
// they read back their stored value and refuse writes, instead of being reported as unknown
// indexes.
constexpr RegisterRow<CirrusVgaState> cirrus_gr_rows[] = {
    {.offset = 0x00,
     .name = "GR_SET_RESET",
     .field = register_field<&CirrusVgaState::cirrus_shadow_gr0>,
     .post_write = cirrus_gr_set_reset_written},
    {.offset = 0x01,
     .name = "GR_ENABLE_SET_RESET",
     .field = register_field<&CirrusVgaState::cirrus_shadow_gr1>,
     .post_write = cirrus_gr_enable_set_reset_written},
    {.offset = 0x02, .name = "GR_COLOUR_COMPARE", .field = cirrus_gr<0x02>, .mask = uint32_t(VGA_GR_PLANES.mask())},
    {.offset = 0x03,
     .name = "GR_DATA_ROTATE",
     .field = cirrus_gr<0x03>,
     .mask = uint32_t(VGA_GR03_ROTATE.mask() | VGA_GR03_FUNCTION.mask())},
    {.offset = 0x04, .name = "GR_READ_MAP", .field = cirrus_gr<0x04>, .mask = uint32_t(VGA_GR04_READ_MAP.mask())},
    {.offset = 0x05,
     .name = "GR_MODE",
     .field = cirrus_gr<0x05>,
     .mask = uint32_t(CIRRUS_GR05_WRITE_MODE.mask() | VGA_GR05_READ_MODE.mask() | VGA_GR05_HOST_ODD_EVEN.mask() |
                      VGA_GR05_SHIFT_INTERLEAVE.mask() | VGA_GR05_SHIFT_256.mask()),
     .post_write = cirrus_mapping_written},
    {.offset = 0x06,
     .name = "GR_MISC",
     .field = cirrus_gr<0x06>,
     .mask = uint32_t(VGA_GR06_GRAPHICS.mask() | VGA_GR06_CHAIN_ODD_EVEN.mask() | VGA_GR06_MEMORY_MAP.mask())},
    {.offset = 0x07, .name = "GR_COLOUR_DONT_CARE", .field = cirrus_gr<0x07>, .mask = uint32_t(VGA_GR_PLANES.mask())},
    {.offset = 0x08, .name = "GR_BIT_MASK", .field = cirrus_gr<0x08>},
    {.offset = 0x09,
     .name = "GR_BANK_OFFSET",
     .field = cirrus_gr<0x09>,
     .count = 2,
     .post_write = cirrus_gr_bank_written},
    {.offset = 0x0b, .name = "GR_EXTENSIONS", .field = cirrus_gr<0x0b>, .post_write = cirrus_gr_bank_written},
    {.offset = 0x0c, .name = "GR_COLOUR_KEY", .field = cirrus_gr<0x0c>, .count = 4, .no_write = true},
    {.offset = 0x10, .name = "GR_BLT_COLOUR", .field = cirrus_gr<0x10>, .count = 6},
    {.offset = 0x16, .name = "GR_RESERVED", .field = cirrus_gr<0x16>, .count = 10, .no_write = true},
    {.offset = 0x20, .name = "GR_BLT_WIDTH_LOW", .field = cirrus_gr<0x20>},
    {.offset = 0x21, .name = "GR_BLT_WIDTH_HIGH", .field = cirrus_gr<0x21>, .mask = CIRRUS_BLT_HIGH_MASK},
    {.offset = 0x22, .name = "GR_BLT_HEIGHT_LOW", .field = cirrus_gr<0x22>},
    {.offset = 0x23, .name = "GR_BLT_HEIGHT_HIGH", .field = cirrus_gr<0x23>, .mask = CIRRUS_BLT_HIGH_MASK},
    {.offset = 0x24, .name = "GR_BLT_DEST_PITCH_LOW", .field = cirrus_gr<0x24>},
    {.offset = 0x25, .name = "GR_BLT_DEST_PITCH_HIGH", .field = cirrus_gr<0x25>, .mask = CIRRUS_BLT_HIGH_MASK},
    {.offset = 0x26, .name = "GR_BLT_SRC_PITCH_LOW", .field = cirrus_gr<0x26>},
    {.offset = 0x27, .name = "GR_BLT_SRC_PITCH_HIGH", .field = cirrus_gr<0x27>, .mask = CIRRUS_BLT_HIGH_MASK},
    {.offset = 0x28, .name = "GR_BLT_DEST_ADDR", .field = cirrus_gr<0x28>, .count = 2},
    {.offset = 0x2a,
     .name = "GR_BLT_DEST_ADDR_HIGH",
     .field = cirrus_gr<0x2a>,
     .mask = uint32_t(CIRRUS_BLT_ADDRESS_HIGH.mask()),
     .post_write = cirrus_gr_blt_destination_written},
    {.offset = 0x2b, .name = "GR_RESERVED", .field = cirrus_gr<0x2b>, .no_write = true},
    {.offset = 0x2c, .name = "GR_BLT_SRC_ADDR", .field = cirrus_gr<0x2c>, .count = 2},
    {.offset = 0x2e,
     .name = "GR_BLT_SRC_ADDR_HIGH",
     .field = cirrus_gr<0x2e>,
     .mask = uint32_t(CIRRUS_BLT_ADDRESS_HIGH.mask())},
    {.offset = 0x2f, .name = "GR_BLT_WRITE_MASK", .field = cirrus_gr<0x2f>},
    {.offset = 0x30, .name = "GR_BLT_MODE", .field = cirrus_gr<0x30>},
    {.offset = 0x31,
     .name = "GR_BLT_STATUS",
     .post_write = cirrus_gr_blt_status_written,
     .post_read = cirrus_gr_blt_status_read},
    {.offset = 0x32, .name = "GR_BLT_ROP", .field = cirrus_gr<0x32>},
    {.offset = 0x33, .name = "GR_BLT_MODE_EXT", .field = cirrus_gr<0x33>},
    {.offset = 0x34, .name = "GR_BLT_TRANSPARENT_COLOUR", .field = cirrus_gr<0x34>, .count = 2},
    {.offset = 0x36, .name = "GR_RESERVED", .field = cirrus_gr<0x36>, .count = 2, .no_write = true},
    {.offset = 0x38, .name = "GR_BLT_TRANSPARENT_MASK", .field = cirrus_gr<0x38>, .count = 2},
};
// This demands more than the other tables do: every index from 0x00 to 0x39 must have a row. A gap
// left while editing the table stops the build.
static_assert(register_rows_cover(cirrus_gr_rows, 0x3a, 1));

void cirrus_gr_log_bad_index(const char*, hwaddr index, bool) {
    log_guest_error("cirrus: inport gr_index 0x%02x\n", unsigned(index));
}

void cirrus_gr_log_bad_write(const char*, hwaddr index, uint32_t value) {
    log_guest_error("cirrus: outport gr_index 0x%02x, gr_value 0x%02x\n", unsigned(index), value);
}

constexpr RegisterMap<CirrusVgaState> cirrus_gr_map{
    .rows = cirrus_gr_rows,
    .step = 1,
    .bad_read_value = 0xff,
    .log_bad_offset = cirrus_gr_log_bad_index,
    .log_bad_write = cirrus_gr_log_bad_write,
};

// The hidden DAC register answers the fifth read of its port in a row, and takes a write after four.

uint32_t cirrus_hidden_dac_read(CirrusVgaState* s, hwaddr, uint32_t) {
    // Four reads return 0xff and raise the count to 4; the fifth returns the register and starts
    // again from 0. A write to the same port or a read of the DAC write index also sets the count
    // to 0, so the reads must follow each other without either in between.
    if (++s->cirrus_hidden_dac_lockindex == 5) {
        s->cirrus_hidden_dac_lockindex = 0;
        return s->cirrus_hidden_dac_data;
    }
    return 0xff;
}

void cirrus_hidden_dac_write(CirrusVgaState* s, hwaddr, uint32_t, uint32_t value) {
    // The value is taken only when exactly four reads came before it. Whether or not it was taken,
    // the count is cleared, so each further write needs four new reads.
    if (s->cirrus_hidden_dac_lockindex == 4) {
        s->cirrus_hidden_dac_data = uint8_t(value);
    }
    s->cirrus_hidden_dac_lockindex = 0;
}

// Returns one colour component for each read and moves to the next entry after the third. The
// hidden palette has 16 entries, hence the mask on the index. The sub-index must stay below 3,
// which the code that loads a saved state checks.
uint32_t cirrus_vga_read_palette(CirrusVgaState* s, hwaddr, uint32_t) {
    uint32_t val;
    if (s->vga.sr[0x12] & CIRRUS_CURSOR_HIDDENPEL) {
        val = s->cirrus_hidden_palette[(s->vga.dac_read_index & 0x0f) * 3 + s->vga.dac_sub_index];
    } else {
        val = s->vga.palette[s->vga.dac_read_index * 3 + s->vga.dac_sub_index];
    }
    if (++s->vga.dac_sub_index == 3) {
        s->vga.dac_sub_index = 0;
        s->vga.dac_read_index++;
    }
    return val;
}

void cirrus_vga_write_palette(CirrusVgaState* s, hwaddr, uint32_t, uint32_t value) {
    // Components collect in a small cache, and the palette entry changes in one step when the
    // third arrives. A half-written colour never shows on the screen. Which palette receives it is
    // decided by SR12 at the third write.
    s->vga.dac_cache[s->vga.dac_sub_index] = uint8_t(value);
    if (++s->vga.dac_sub_index == 3) {
        if (s->vga.sr[0x12] & CIRRUS_CURSOR_HIDDENPEL) {
            std::memcpy(&s->cirrus_hidden_palette[(s->vga.dac_write_index & 0x0f) * 3], s->vga.dac_cache, 3);
        } else {
            std::memcpy(&s->vga.palette[s->vga.dac_write_index * 3], s->vga.dac_cache, 3);
        }
        s->vga.dac_sub_index = 0;
        s->vga.dac_write_index++;
    }
}

// The ports.

uint32_t cirrus_cr_data_read(CirrusVgaState* s, hwaddr, uint32_t) {
    return register_map_read(cirrus_cr_map, s, s->vga.cr_index, 1);
}

void cirrus_cr_data_write(CirrusVgaState* s, hwaddr, uint32_t, uint32_t value) {
    register_map_write(cirrus_cr_map, s, s->vga.cr_index, value, 1);
}

uint32_t cirrus_input_status_read(CirrusVgaState* s, hwaddr, uint32_t) { return vga_input_status_read(&s->vga); }

void cirrus_feature_control_write(CirrusVgaState* s, hwaddr, uint32_t, uint32_t value) {
    s->vga.fcr = uint8_t(value & VGA_FCR_KEPT.mask());
}

uint32_t cirrus_attribute_index_read(CirrusVgaState* s, hwaddr, uint32_t) {
    // The attribute port takes an index and a data byte in turn. The index is returned only while
    // the flip-flop stands at the index phase; in the data phase the port reads 0.
    return s->vga.ar_flip_flop == 0 ? s->vga.ar_index : 0;
}

void cirrus_attribute_write(CirrusVgaState* s, hwaddr, uint32_t, uint32_t value) {
    vga_attribute_write(&s->vga, uint8_t(value));
}

uint32_t cirrus_attribute_data_read(CirrusVgaState* s, hwaddr, uint32_t) { return vga_attribute_read(&s->vga); }

uint32_t cirrus_status0_read(CirrusVgaState* s, hwaddr, uint32_t) { return s->vga.st00; }

void cirrus_misc_output_write(CirrusVgaState* s, hwaddr, uint32_t, uint32_t value) {
    s->vga.msr = uint8_t(value & ~VGA_MSR_RESERVED.mask());
    // The output register selects the pixel clock among other things, so the retrace timing has to
    // be worked out again.
    s->vga.retrace_setup(&s->vga);
}

uint32_t cirrus_sr_data_read(CirrusVgaState* s, hwaddr, uint32_t) {
    return register_map_read(cirrus_sr_map, s, s->vga.sr_index, 1);
}

void cirrus_sr_data_write(CirrusVgaState* s, hwaddr, uint32_t, uint32_t value) {
    register_map_write(cirrus_sr_map, s, s->vga.sr_index, value, 1);
}

uint32_t cirrus_dac_state_read(CirrusVgaState* s, hwaddr, uint32_t) { return s->vga.dac_state; }

void cirrus_dac_read_index_write(CirrusVgaState* s, hwaddr, uint32_t, uint32_t value) {
    vga_dac_read_start(&s->vga, uint8_t(value));
}

// Reading the write index also starts the hidden DAC register's count again.
uint32_t cirrus_dac_write_index_read(CirrusVgaState* s, hwaddr, uint32_t) {
    // Guests can use this read to bring the hidden DAC sequence to a known start, whatever
    // happened at the port before.
    s->cirrus_hidden_dac_lockindex = 0;
    return s->vga.dac_write_index;
}

void cirrus_dac_write_index_write(CirrusVgaState* s, hwaddr, uint32_t, uint32_t value) {
    vga_dac_write_start(&s->vga, uint8_t(value));
}

uint32_t cirrus_feature_control_read(CirrusVgaState* s, hwaddr, uint32_t) { return s->vga.fcr; }

uint32_t cirrus_misc_output_read(CirrusVgaState* s, hwaddr, uint32_t) { return s->vga.msr; }

uint32_t cirrus_gr_data_read(CirrusVgaState* s, hwaddr, uint32_t) { return cirrus_vga_read_gr(s, s->vga.gr_index); }

void cirrus_gr_data_write(CirrusVgaState* s, hwaddr, uint32_t, uint32_t value) {
    cirrus_vga_write_gr(s, s->vga.gr_index, value);
}

constexpr RegisterRow<CirrusVgaState> cirrus_cr_index_row(hwaddr port, const char* name) {
    return {
        .offset = port, .name = name, .field = register_nested_field<&CirrusVgaState::vga, &VgaCommonState::cr_index>};
}

constexpr RegisterRow<CirrusVgaState> cirrus_cr_data_row(hwaddr port, const char* name) {
    return {.offset = port, .name = name, .post_write = cirrus_cr_data_write, .post_read = cirrus_cr_data_read};
}

constexpr RegisterRow<CirrusVgaState> cirrus_input_status_row(hwaddr port, const char* name) {
    return {.offset = port,
            .name = name,
            .post_write = cirrus_feature_control_write,
            .post_read = cirrus_input_status_read};
}

// The VGA ports by address. Some serve two registers: 0x3c2 takes the output register but reads
// input status 0, and the output register is read back at 0x3cc. The same split holds for 0x3ba
// and 0x3da, where a write sets the feature control. The monochrome and colour copies share their
// handlers, and the access functions below decide which set answers.
constexpr RegisterRow<CirrusVgaState> cirrus_port_rows[] = {
    cirrus_cr_index_row(0x3b4, "CRTC_INDEX_MONO"),
    cirrus_cr_data_row(0x3b5, "CRTC_DATA_MONO"),
    cirrus_input_status_row(0x3ba, "INPUT_STATUS_1_MONO"),
    {.offset = 0x3c0,
     .name = "ATTRIBUTE_INDEX_DATA",
     .post_write = cirrus_attribute_write,
     .post_read = cirrus_attribute_index_read},
    {.offset = 0x3c1, .name = "ATTRIBUTE_DATA_READ", .post_read = cirrus_attribute_data_read},
    {.offset = 0x3c2, .name = "MISC_OUTPUT", .post_write = cirrus_misc_output_write, .post_read = cirrus_status0_read},
    {.offset = 0x3c4,
     .name = "SEQ_INDEX",
     .field = register_nested_field<&CirrusVgaState::vga, &VgaCommonState::sr_index>},
    {.offset = 0x3c5, .name = "SEQ_DATA", .post_write = cirrus_sr_data_write, .post_read = cirrus_sr_data_read},
    {.offset = 0x3c6, .name = "HIDDEN_DAC", .post_write = cirrus_hidden_dac_write, .post_read = cirrus_hidden_dac_read},
    {.offset = 0x3c7,
     .name = "DAC_READ_INDEX",
     .post_write = cirrus_dac_read_index_write,
     .post_read = cirrus_dac_state_read},
    {.offset = 0x3c8,
     .name = "DAC_WRITE_INDEX",
     .post_write = cirrus_dac_write_index_write,
     .post_read = cirrus_dac_write_index_read},
    {.offset = 0x3c9, .name = "DAC_DATA", .post_write = cirrus_vga_write_palette, .post_read = cirrus_vga_read_palette},
    {.offset = 0x3ca, .name = "FEATURE_CONTROL_READ", .post_read = cirrus_feature_control_read},
    {.offset = 0x3cc, .name = "MISC_OUTPUT_READ", .post_read = cirrus_misc_output_read},
    {.offset = 0x3ce,
     .name = "GFX_INDEX",
     .field = register_nested_field<&CirrusVgaState::vga, &VgaCommonState::gr_index>},
    {.offset = 0x3cf, .name = "GFX_DATA", .post_write = cirrus_gr_data_write, .post_read = cirrus_gr_data_read},
    cirrus_cr_index_row(0x3d4, "CRTC_INDEX_COLOUR"),
    cirrus_cr_data_row(0x3d5, "CRTC_DATA_COLOUR"),
    cirrus_input_status_row(0x3da, "INPUT_STATUS_1_COLOUR"),
};
static_assert(register_rows_valid(cirrus_port_rows, 1));

void cirrus_port_ignored(const char*, hwaddr, bool) {}

// Ports that hold nothing read 0 and take no writes, without a message.
constexpr RegisterMap<CirrusVgaState> cirrus_port_map{
    .rows = cirrus_port_rows, .step = 1, .log_bad_offset = cirrus_port_ignored};

uint64_t cirrus_vga_ioport_read(CirrusVgaState* s, hwaddr addr, unsigned) {
    // Offsets are relative to the region, which starts at port 0x3b0 and is 0x30 long, so it ends
    // at 0x3df. The register BAR enters through this function as well and relies on the same base.
    const uint32_t port = uint32_t(addr) + 0x3b0;
    // The CRTC ports exist at 0x3bx and 0x3dx, of which one set is active at a time. The inactive
    // set reads 0xff, as an empty bus would, and the map isn't consulted, so no read hook runs and
    // no state changes.
    const uint32_t val = vga_port_inactive(&s->vga, port) ? 0xff : register_map_read(cirrus_port_map, s, port, 1);
    trace_vga_cirrus_read_io(port, val);
    return val;
}

void cirrus_vga_ioport_write(CirrusVgaState* s, hwaddr addr, uint64_t value, unsigned) {
    const uint32_t port = uint32_t(addr) + 0x3b0;
    if (vga_port_inactive(&s->vga, port)) {
        return;
    }
    trace_vga_cirrus_write_io(port, uint32_t(value));
    register_map_write(cirrus_port_map, s, port, uint8_t(value), 1);
}

constexpr MemoryRegionOps cirrus_vga_io_ops{
    .read = hook<cirrus_vga_ioport_read>,
    .write = hook<cirrus_vga_ioport_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 1},
};

// ---- Memory windows ----

uint64_t cirrus_lowmem_read(CirrusVgaState* s, hwaddr addr, unsigned) {
    // Outside the extended modes the window behaves as plain VGA memory, planes and all, which the
    // core handles. The rest of the function covers the chip's own layout.
    if (!(s->vga.sr[0x07] & CIRRUS_SR7_BPP_SVGA)) {
        return vga_mem_readb(&s->vga, addr);
    }
    if (addr < 0x10000) {
        // Bit 15 of the window offset chooses the bank. Offset 0x9000 is byte 0x1000 of bank 1. A
        // bank that starts near the end of memory has a small limit, and reads beyond it give
        // 0xff.
        const unsigned bank = unsigned(addr >> 15);
        const uint32_t offset = uint32_t(addr) & 0x7fff;
        if (offset >= s->cirrus_bank_limit[bank]) {
            return 0xff;
        }
        return s->vga.vram_host[cirrus_scaled_address(s, offset + s->cirrus_bank_base[bank])];
    }
    if (addr >= 0x18000 && addr < 0x18100) {
        // SR17 controls where the blit registers appear. With bits 0x44 equal to 0x04 they sit at
        // 0x18000 of this window, which is address 0xb8000. With both bits set they move to the
        // end of the linear framebuffer, and this place reads 0xff.
        if ((s->vga.sr[0x17] & 0x44) == CIRRUS_MMIO_ENABLE) {
            return cirrus_blt_reg_read(s, unsigned(addr & 0xff));
        }
        return 0xff;
    }
    log_guest_error("cirrus: mem_readb 0x%016lx\n", uint64_t(addr));
    return 0xff;
}

void cirrus_lowmem_write(CirrusVgaState* s, hwaddr addr, uint64_t value, unsigned) {
    const uint8_t val = uint8_t(value);
    if (!(s->vga.sr[0x07] & CIRRUS_SR7_BPP_SVGA)) {
        vga_mem_writeb(&s->vga, addr, val);
        return;
    }
    if (addr < 0x10000) {
        // While the engine waits for source data from the CPU, each byte written to the window
        // goes to it and the address is ignored. For this to work the direct mapping of the banks
        // must be off, which cirrus_memory_mapping_update sees to.
        if (cirrus_blt_waiting(s)) {
            cirrus_bitblt_cputovideo_byte(s, val);
            return;
        }
        const unsigned bank = unsigned(addr >> 15);
        const uint32_t offset = uint32_t(addr) & 0x7fff;
        if (offset < s->cirrus_bank_limit[bank]) {
            cirrus_write_vram(s, cirrus_scaled_address(s, offset + s->cirrus_bank_base[bank]), val);
        }
        return;
    }
    if (addr >= 0x18000 && addr < 0x18100) {
        if ((s->vga.sr[0x17] & 0x44) == CIRRUS_MMIO_ENABLE) {
            cirrus_blt_reg_write(s, unsigned(addr & 0xff), val);
        }
        return;
    }
    log_guest_error("cirrus: mem_writeb 0x%016lx value 0x%02lx\n", uint64_t(addr), uint64_t(val));
}

bool cirrus_lfb_is_mmio(const CirrusVgaState* s, uint32_t addr) {
    // The mask has all address bits from 8 up set, so it matches just the last 256 bytes: with 4
    // MiB that is 0x3fff00 to 0x3fffff. The address must already be masked to the chip's memory
    // size.
    return (s->vga.sr[0x17] & 0x44) == 0x44 && (addr & s->linear_mmio_mask) == s->linear_mmio_mask;
}

uint64_t cirrus_lfb_read(CirrusVgaState* s, hwaddr address, unsigned) {
    // The region is as large as the device's configured memory, which can be 8 or 16 MiB, while
    // the chip addresses 4 MiB. The mask makes the lower part appear again in the rest of the
    // region.
    const uint32_t addr = uint32_t(address) & s->cirrus_addr_mask;
    if (cirrus_lfb_is_mmio(s, addr)) {
        return cirrus_blt_reg_read(s, addr & 0xff);
    }
    return s->vga.vram_host[cirrus_scaled_address(s, addr)];
}

void cirrus_lfb_write(CirrusVgaState* s, hwaddr address, uint64_t value, unsigned) {
    const uint32_t addr = uint32_t(address) & s->cirrus_addr_mask;
    // The registers are tested before the waiting blit. In the other order a guest could not reach
    // the blit registers here during a transfer, as its writes would be taken for pixel data.
    if (cirrus_lfb_is_mmio(s, addr)) {
        cirrus_blt_reg_write(s, addr & 0xff, uint8_t(value));
    } else if (cirrus_blt_waiting(s)) {
        cirrus_bitblt_cputovideo_byte(s, uint8_t(value));
    } else {
        cirrus_write_vram(s, cirrus_scaled_address(s, addr), uint8_t(value));
    }
}

uint64_t cirrus_blt_window_read(CirrusVgaState*, hwaddr, unsigned) {
    log_unimp("cirrus: linear bitblt is not implemented\n");
    return 0xff;
}

void cirrus_blt_window_write(CirrusVgaState* s, hwaddr, uint64_t value, unsigned) {
    // The address is ignored, so any place in the window feeds the engine in the order the bytes
    // arrive. When no blit is waiting, the bytes are dropped.
    if (cirrus_blt_waiting(s)) {
        cirrus_bitblt_cputovideo_byte(s, uint8_t(value));
    }
}

uint64_t cirrus_mmio_bar_read(CirrusVgaState* s, hwaddr addr, unsigned size) {
    if (addr >= 0x100) {
        return cirrus_blt_reg_read(s, unsigned(addr - 0x100));
    }
    // The first 0x20 bytes of the BAR stand for the ports 0x3c0 to 0x3df, and the gap from there
    // to 0x100 reads 0. The port function counts from 0x3b0, hence the added 0x10: BAR offset 5
    // becomes 0x15 and so port 0x3c5.
    if (addr + 0x3c0 > 0x3df) {
        return 0;
    }
    return cirrus_vga_ioport_read(s, addr + 0x10, size);
}

void cirrus_mmio_bar_write(CirrusVgaState* s, hwaddr addr, uint64_t value, unsigned size) {
    if (addr >= 0x100) {
        cirrus_blt_reg_write(s, unsigned(addr - 0x100), uint8_t(value));
    } else if (addr + 0x3c0 <= 0x3df) {
        cirrus_vga_ioport_write(s, addr + 0x10, value, size);
    }
}

/// The operations of a region that the card decodes a byte at a time.
template <auto Read, auto Write>
constexpr MemoryRegionOps cirrus_byte_ops() {
    // The guest may use accesses of up to 8 bytes, but the handlers ignore the size and deal with
    // one byte. The implementation limit of 1 has wider accesses split up for them. A handler that
    // took a whole word would break the bit-blit data path, which counts bytes.
    return {
        .read = hook<Read>,
        .write = hook<Write>,
        .endianness = DEVICE_ENDIAN_LITTLE,
        .valid = {.min_access_size = 1, .max_access_size = 8},
        .impl = {.min_access_size = 1, .max_access_size = 1},
    };
}

constexpr MemoryRegionOps cirrus_lowmem_ops = cirrus_byte_ops<cirrus_lowmem_read, cirrus_lowmem_write>();
constexpr MemoryRegionOps cirrus_lfb_ops = cirrus_byte_ops<cirrus_lfb_read, cirrus_lfb_write>();
constexpr MemoryRegionOps cirrus_blt_window_ops = cirrus_byte_ops<cirrus_blt_window_read, cirrus_blt_window_write>();
constexpr MemoryRegionOps cirrus_mmio_bar_ops = cirrus_byte_ops<cirrus_mmio_bar_read, cirrus_mmio_bar_write>();

// ---- Reset and saved state ----

void cirrus_reset_state(CirrusVgaState* s) {
    // The core's reset has to come first, because the chip's own values are then written over the
    // same register arrays. The sharing update at the end needs SR12 in its final state.
    vga_reset_state(&s->vga);
    memory_region_transaction_enter();
    // After this, accesses go through the window handlers until a register write updates the
    // mapping and installs the direct mapping again.
    cirrus_linear_unmap(s);
    memory_region_transaction_commit();
    s->vga.sr[0x06] = 0x0f;
    if (s->device_id == CIRRUS_ID_CLGD5446) {
        s->vga.sr[0x1f] = 0x2d;  // MemClock
        s->vga.gr[0x18] = 0x0f;  // fastest memory configuration
        s->vga.sr[0x0f] = 0x98;
        s->vga.sr[0x17] = 0x20;
        s->vga.sr[0x15] = 0x04;  // 4 MiB
    } else {
        s->vga.sr[0x1f] = 0x22;
        s->vga.sr[0x0f] = 0x18;
        s->vga.sr[0x15] = 0x03;  // 2 MiB
        s->vga.sr[0x17] = uint8_t(s->bustype);
    }
    s->vga.cr[0x27] = uint8_t(s->device_id);
    // A count of 5 matches neither test: the next read makes it 6 and returns 0xff, and a write
    // isn't accepted. The guest first has to clear the count through a write to the port or a read
    // of the DAC write index.
    s->cirrus_hidden_dac_lockindex = 5;
    s->cirrus_hidden_dac_data = 0;
    cirrus_cursor_shadow_update(s);
}

int cirrus_post_load(CirrusVgaState* s, int) {
    // The DAC sub-index selects one of three colour components; the core's bank is a 64 KiB window into VRAM.
    if (s->vga.dac_sub_index > 2 || s->vga.bank_offset < 0 ||
        uint64_t(s->vga.bank_offset) + 0x10000 > s->vga.vram_size) {
        // The stream comes from outside, and both values are later used as array or memory
        // offsets. A sub-index of 3 would reach past the colour cache, and a bank too close to the
        // end would reach past video memory, so the load fails here before anything is derived
        // from them.
        return -EINVAL;
    }
    // The saved state holds the full shadow bytes and the gr array from index 2 on. The first two
    // registers are rebuilt here from the shadows, in the same way as when a guest writes them.
    s->vga.gr[0x00] = s->cirrus_shadow_gr0 & 0x0f;
    s->vga.gr[0x01] = s->cirrus_shadow_gr1 & 0x0f;
    // Bases, limits and mappings aren't part of the saved state and follow from the registers. The
    // order matters, as the mapping uses the bases just computed.
    cirrus_bank_compute(s, 0);
    cirrus_bank_compute(s, 1);
    cirrus_memory_mapping_update(s);
    cirrus_cursor_shadow_update(s);
    s->vga.screen_mode = -1;
    return 0;
}

constexpr VMStateField cirrus_vga_fields[] = {
    VMSTATE(CirrusVgaState, vga.latch),
    VMSTATE(CirrusVgaState, vga.sr_index),
    VMSTATE(CirrusVgaState, vga.sr),
    VMSTATE(CirrusVgaState, vga.gr_index),
    VMSTATE(CirrusVgaState, cirrus_shadow_gr0),
    VMSTATE(CirrusVgaState, cirrus_shadow_gr1),
    VMSTATE(CirrusVgaState, vga.gr).slice(2),
    VMSTATE(CirrusVgaState, vga.ar_index),
    VMSTATE(CirrusVgaState, vga.ar),
    VMSTATE(CirrusVgaState, vga.ar_flip_flop),
    VMSTATE(CirrusVgaState, vga.cr_index),
    VMSTATE(CirrusVgaState, vga.cr),
    VMSTATE(CirrusVgaState, vga.msr),
    VMSTATE(CirrusVgaState, vga.fcr),
    VMSTATE(CirrusVgaState, vga.st00),
    VMSTATE(CirrusVgaState, vga.st01),
    VMSTATE(CirrusVgaState, vga.dac_state),
    VMSTATE(CirrusVgaState, vga.dac_sub_index),
    VMSTATE(CirrusVgaState, vga.dac_read_index),
    VMSTATE(CirrusVgaState, vga.dac_write_index),
    VMSTATE(CirrusVgaState, vga.dac_cache),
    VMSTATE(CirrusVgaState, vga.palette),
    VMSTATE(CirrusVgaState, vga.bank_offset),
    VMSTATE(CirrusVgaState, cirrus_hidden_dac_lockindex),
    VMSTATE(CirrusVgaState, cirrus_hidden_dac_data),
    VMSTATE(CirrusVgaState, vga.hw_cursor_x),
    VMSTATE(CirrusVgaState, vga.hw_cursor_y),
};

const VMStateDescription cirrus_vga_vmstate{
    .name = "cirrus_vga",
    .version_id = 2,
    .minimum_version_id = 1,
    .post_load = hook<cirrus_post_load>,
    .fields = cirrus_vga_fields,
};

// ---- Chip set-up ----

void cirrus_chip_init(CirrusVgaState* s, Object* owner, uint32_t device_id, bool is_pci, MemoryRegion* system_memory,
                      MemoryRegion* system_io) {
    // The raster operation tables are shared by all cards. A function-local static fills them
    // once, on the first call, even if several cards are created.
    static const bool rops_ready = (cirrus_rop_tables_init(), true);
    (void)rops_ready;

    s->device_id = device_id;
    s->bustype = is_pci ? CIRRUS_BUSTYPE_PCI : CIRRUS_BUSTYPE_ISA;
    s->bus_memory = system_memory;

    // The VGA ports.
    memory_region_init_with_ops(&s->cirrus_vga_io, owner, &cirrus_vga_io_ops, s, "cirrus-io", 0x30);
    // Writes to the legacy window may be held back and delivered in batches, as set up for low_mem
    // below. Ports and other windows first flush what is pending, so a register change can't
    // overtake pixels the guest wrote before it.
    memory_region_flush_coalesced_on_access(&s->cirrus_vga_io);
    memory_region_attach_subregion(system_io, 0x3b0, &s->cirrus_vga_io);

    // The legacy window with its two banks.
    memory_region_init_container(&s->low_mem_container, owner, "cirrus-lowmem-container", 0x20000);
    memory_region_init_with_ops(&s->low_mem, owner, &cirrus_lowmem_ops, s, "cirrus-low-memory", 0x20000);
    memory_region_attach_subregion(&s->low_mem_container, 0, &s->low_mem);
    for (unsigned i = 0; i < 2; i++) {
        memory_region_init_as_alias(&s->cirrus_bank[i], owner, i == 0 ? "vga.bank0" : "vga.bank1", &s->vga.vram, 0,
                                    0x8000);
        memory_region_set_enabled_flag(&s->cirrus_bank[i], false);
        // The bank aliases lie over the handler region with a higher priority. While enabled they
        // give the guest direct access to video memory; when one is disabled, the same addresses
        // fall through to the handlers in cirrus_lowmem_ops.
        memory_region_attach_subregion_prio(&s->low_mem_container, i * 0x8000, &s->cirrus_bank[i], 1);
    }
    memory_region_attach_subregion_prio(system_memory, 0xa0000, &s->low_mem_container, 1);
    memory_region_coalesce_whole(&s->low_mem);

    // The linear framebuffer and the bit-blit window of BAR 0; the register BAR.
    memory_region_init_with_ops(&s->cirrus_linear_io, owner, &cirrus_lfb_ops, s, "cirrus-linear-io", s->vga.vram_size);
    memory_region_flush_coalesced_on_access(&s->cirrus_linear_io);
    memory_region_init_with_ops(&s->cirrus_linear_bitblt_io, owner, &cirrus_blt_window_ops, s, "cirrus-bitblt-mmio",
                                0x400000);
    memory_region_flush_coalesced_on_access(&s->cirrus_linear_bitblt_io);
    memory_region_init_with_ops(&s->cirrus_mmio_io, owner, &cirrus_mmio_bar_ops, s, "cirrus-mmio", 0x1000);
    memory_region_flush_coalesced_on_access(&s->cirrus_mmio_io);

    s->real_vram_size = device_id == CIRRUS_ID_CLGD5446 ? 4096 * 1024 : 2048 * 1024;
    // Masking with size - 1 works because both sizes are powers of two: 4 MiB gives 0x3fffff. All
    // window handlers rely on this mask to keep their index inside video memory.
    s->cirrus_addr_mask = uint32_t(s->real_vram_size) - 1;
    s->linear_mmio_mask = uint32_t(s->real_vram_size) - 256;

    s->vga.bpp_query = cirrus_bpp_query;
    s->vga.offsets_query = cirrus_offsets_query;
    s->vga.resolution_query = cirrus_resolution_query;
    s->vga.cursor_invalidate = cirrus_cursor_invalidate;
    s->vga.cursor_draw_line = cirrus_cursor_draw_line;

    zova_register_reset({cirrus_reset_state, s});
}

// ---- PCI device ----

struct PCICirrusVgaState : PCIDevice {
    CirrusVgaState cirrus_vga;
};

void pci_cirrus_vga_realize(PCICirrusVgaState* d, Error** errp) {
    CirrusVgaState* s = &d->cirrus_vga;
    const uint32_t mb = s->vga.vram_size_mb;
    // The smallest size accepted is 4 MiB, the amount the chip addresses, so an address masked by
    // the chip's mask lies inside the allocated memory. The largest, 16 MiB, just fills the room
    // before the blit window in BAR 0.
    if (mb != 4 && mb != 8 && mb != 16) {
        error_set_msg(errp, "Invalid cirrus_vga ram size '%u'", mb);
        return;
    }
    const uint32_t device_id = PCI_DEVICE_GET_CLASS(d)->device_id;
    if (!vga_common_init(&s->vga, d, errp)) {
        return;
    }
    // The core has to be initialised before this call, since the bank aliases and the linear
    // region use its video memory and size. The console follows afterwards, when the display
    // queries and cursor callbacks are in place.
    cirrus_chip_init(s, d, device_id, true, pci_address_space(d), pci_address_space_io(d));
    s->vga.console = graphic_console_create(d, 0, s->vga.hw_ops, &s->vga);

    memory_region_init_container(&s->pci_bar, d, "cirrus-pci-bar0", 0x2000000);
    memory_region_attach_subregion(&s->pci_bar, 0, &s->cirrus_linear_io);
    // BAR 0 spans 32 MiB. The framebuffer starts at 0, and the window for blit data starts at 16
    // MiB, so the two don't overlap with the largest memory size allowed.
    memory_region_attach_subregion(&s->pci_bar, 0x1000000, &s->cirrus_linear_bitblt_io);
    pci_register_bar(d, 0, PCI_BASE_ADDRESS_MEM_PREFETCH, &s->pci_bar);
    if (device_id == CIRRUS_ID_CLGD5446) {
        pci_register_bar(d, 1, 0, &s->cirrus_mmio_io);
    }
}

// The card cannot be unplugged, but it can be destroyed with its bus.
void pci_cirrus_vga_exit(PCICirrusVgaState* d) {
    CirrusVgaState* s = &d->cirrus_vga;
    // The function and state pointer must be the same pair that was registered at set-up. A reset
    // entry left behind would later run on a destroyed card.
    zova_unregister_reset({cirrus_reset_state, s});
    graphic_console_detach(s->vga.console);
    // The legacy window and the ports are attached to containers that belong to the bus and
    // outlive the card, so they must be taken out by hand. bus_memory was stored at set-up for
    // this purpose.
    memory_region_del_subregion(s->bus_memory, &s->low_mem_container);
    memory_region_del_subregion(s->cirrus_vga_io.container, &s->cirrus_vga_io);
    vmstate_unregister_ram_region(&s->vga.vram);
}

constexpr VMStateField pci_cirrus_vga_fields[] = {
    VMSTATE_PARENT(PCICirrusVgaState, PCIDevice, vmstate_pci_device),
    VMSTATE_STRUCT(PCICirrusVgaState, cirrus_vga, cirrus_vga_vmstate),
};
constexpr VMStateDescription pci_cirrus_vga_vmstate{
    .name = "cirrus_vga", .version_id = 2, .minimum_version_id = 2, .fields = pci_cirrus_vga_fields};

constexpr Property pci_cirrus_vga_properties[] = {
    PROPERTY(PCICirrusVgaState, cirrus_vga.vga.vram_size_mb, "vgamem_mb", uint32_t(4)),
    PROPERTY(PCICirrusVgaState, cirrus_vga.enable_blitter, "blitter", true),
    PROPERTY(PCICirrusVgaState, cirrus_vga.vga.global_vmstate, "global-vmstate", false),
};

void cirrus_vga_class_init(PCIDeviceClass* k) {
    k->realize = hook<pci_cirrus_vga_realize>;
    k->exit = hook<pci_cirrus_vga_exit>;
    k->romfile = "vgabios-cirrus.bin";
    k->vendor_id = PCI_VENDOR_ID_CIRRUS;
    k->device_id = PCI_DEVICE_ID_CIRRUS_5446;
    k->class_id = PCI_CLASS_DISPLAY_VGA;
    k->categories |= DEVICE_CATEGORY_DISPLAY;
    k->desc = "Cirrus CLGD 54xx VGA";
    k->vmsd = &pci_cirrus_vga_vmstate;
    k->hotpluggable = false;
    device_class_set_props(k, pci_cirrus_vga_properties);
}

const TypeRegistration<PCICirrusVgaState> cirrus_vga_type{{
    .name = "cirrus-vga",
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<cirrus_vga_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace

// ---- Shared with the bit-blit engine ----

uint32_t cirrus_vga_read_gr(CirrusVgaState* s, unsigned index) { return register_map_read(cirrus_gr_map, s, index, 1); }

// Port writes and the blit engine share this entry, so a register gets the same masks and side
// effects by either route, including the start of a blit. The value is cut to 8 bits.
void cirrus_vga_write_gr(CirrusVgaState* s, unsigned index, uint32_t value) {
    trace_vga_cirrus_write_gr(index, value);
    register_map_write(cirrus_gr_map, s, index, uint8_t(value), 1);
}

// Decides whether the guest may reach video memory directly or must go through the handlers. It
// has to run again whenever something it tests changes; the hooks on SR7, SR17, GR5, GR9 to GR0B
// do so for the registers. The transaction lets the guest's view change in one step.
void cirrus_memory_mapping_update(CirrusVgaState* s) {
    memory_region_transaction_enter();
    const unsigned mode = s->vga.gr[0x05] & 0x7;
    // In each of these cases a plain store to memory would be wrong: registers overlay the
    // framebuffer's end, a blit is waiting for the bytes, addresses are scaled by 16 or 8, or a
    // written byte expands into pixels.
    if ((s->vga.sr[0x17] & 0x44) == 0x44 || cirrus_blt_waiting(s) || (s->vga.gr[0x0b] & 0x14) == 0x14 ||
        (s->vga.gr[0x0b] & 0x02) || ((mode == 4 || mode == 5) && (s->vga.gr[0x0b] & 0x04))) {
        cirrus_linear_unmap(s);
    } else {
        // The flag guards against attaching the memory twice, as this runs on many register
        // writes. Priority 1 puts it above the handler region at the same place in BAR 0.
        if (s->bustype == CIRRUS_BUSTYPE_PCI && !s->linear_vram) {
            memory_region_attach_subregion_prio(&s->pci_bar, 0, &s->vga.vram, 1);
            s->linear_vram = true;
        }
        const bool banks = !cirrus_blt_waiting(s) && (s->vga.sr[0x07] & CIRRUS_SR7_BPP_SVGA) &&
                           (s->vga.gr[0x0b] & 0x14) != 0x14 && !(s->vga.gr[0x0b] & 0x02);
        for (unsigned i = 0; i < 2; i++) {
            // The alias spans 32 KiB of VRAM; keep it inside VRAM when the bank starts near the end.
            const uint32_t base = std::min(s->cirrus_bank_base[i], s->vga.vram_size - 0x8000);
            memory_region_set_alias_offset(&s->cirrus_bank[i], base);
            // If the clamp above changed the base, the alias would show the wrong bytes, so it
            // stays off and the handlers serve the bank with its limit. With 4 MiB, a bank at
            // 0x3fc000 is clamped to 0x3f8000 and is therefore not mapped directly.
            memory_region_set_enabled_flag(&s->cirrus_bank[i], banks && s->cirrus_bank_base[i] == base);
        }
    }
    memory_region_transaction_commit();
}

}  // namespace zova
