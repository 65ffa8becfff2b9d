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
constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;

constexpr uint8_t sr_write_mask[5] = {0x03, 0x3d, 0x0f, 0x3f, 0x0e};
constexpr uint8_t gr_write_mask[9] = {0x0f, 0x0f, 0x0f, 0x1f, 0x03, 0x00, 0x0f, 0x0f, 0xff};

// Sequencer.
constexpr uint8_t CIRRUS_SR7_BPP_SVGA = 0x01;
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

// Graphics controller.
constexpr uint8_t CIRRUS_BANKING_DUAL = 0x01;
constexpr uint8_t CIRRUS_BANKING_GRANULARITY_16K = 0x20;
constexpr uint8_t CIRRUS_BLT_AUTOSTART = 0x80;

// ---- Display queries ----

int cirrus_bpp16_depth(CirrusVgaState* s) {
    switch (s->cirrus_hidden_dac_data & 0x0f) {
    case 0: return 15;
    case 1: return 16;
    default: log_guest_error("cirrus: invalid DAC value 0x%x in 16bpp\n", s->cirrus_hidden_dac_data & 0x0f); return 15;
    }
}

int cirrus_bpp_query(VgaCommonState* vga) {
    auto* s = reinterpret_cast<CirrusVgaState*>(vga);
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

void cirrus_offsets_query(VgaCommonState* s, uint32_t* line_offset, uint32_t* start_addr, uint32_t* line_compare) {
    *line_offset = (s->cr[0x13] | (uint32_t(s->cr[0x1b] & 0x10) << 4)) << 3;
    *start_addr = (uint32_t(s->cr[0x0c]) << 8) | s->cr[0x0d] | (uint32_t(s->cr[0x1b] & 0x01) << 16) |
                  (uint32_t(s->cr[0x1b] & 0x0c) << 15) | (uint32_t(s->cr[0x1d] & 0x80) << 12);
    *line_compare = s->cr[0x18] | (uint32_t(s->cr[0x07] & 0x10) << 4) | (uint32_t(s->cr[0x09] & 0x40) << 3);
}

void cirrus_resolution_query(VgaCommonState* s, int* width, int* height) {
    *width = (s->cr[0x01] + 1) * 8;
    int h = s->cr[0x12] | ((s->cr[0x07] & 0x02) << 7) | ((s->cr[0x07] & 0x40) << 3);
    h = h + 1;
    if (s->cr[0x1a] & 0x01) {
        h *= 2;  // interlaced
    }
    *height = h;
}

// ---- Hardware cursor ----

const uint8_t* cirrus_cursor_pattern(CirrusVgaState* s) {
    const uint32_t base = uint32_t(s->real_vram_size) - 16 * 1024;
    if (s->vga.sr[0x12] & CIRRUS_CURSOR_LARGE) {
        return s->vga.vram_host + base + (s->vga.sr[0x13] & 0x3c) * 256;
    }
    return s->vga.vram_host + base + (s->vga.sr[0x13] & 0x3f) * 256;
}

void cirrus_cursor_compute_yrange(CirrusVgaState* s) {
    const uint8_t* src = cirrus_cursor_pattern(s);
    int y_min = 1000, y_max = -1;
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
    if (y_min > y_max) {
        s->last_hw_cursor_y_start = 0;
        s->last_hw_cursor_y_end = 0;
    } else {
        s->last_hw_cursor_y_start = y_min;
        s->last_hw_cursor_y_end = y_max + 1;
    }
}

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
    auto c = [](unsigned v) { return ((v & 0x3f) << 2) | ((v & 1) * 3); };
    return (c(p[0]) << 16) | (c(p[1]) << 8) | c(p[2]);
}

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
    const int x2 = std::min(x1 + h, int(s->vga.last_scr_width));
    const int w = x2 - x1;
    const uint32_t colour0 = cirrus_cursor_colour(&s->cirrus_hidden_palette[0]);
    const uint32_t colour1 = cirrus_cursor_colour(&s->cirrus_hidden_palette[15 * 3]);
    uint8_t* d = d1 + x1 * 4;
    for (int x = 0; x < w; x++, d += 4) {
        const unsigned bit = 7 - (x & 7);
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
    if (s->vga.gr[0x0b] & CIRRUS_BANKING_GRANULARITY_16K) {
        offset <<= 14;
    } else {
        offset <<= 12;
    }
    uint32_t limit = uint32_t(s->real_vram_size) > offset ? uint32_t(s->real_vram_size) - offset : 0;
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

void cirrus_linear_unmap(CirrusVgaState* s) {
    if (s->linear_vram) {
        memory_region_del_subregion(&s->pci_bar, &s->vga.vram);
        s->linear_vram = false;
    }
    memory_region_set_enabled_flag(&s->cirrus_bank[0], false);
    memory_region_set_enabled_flag(&s->cirrus_bank[1], false);
}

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

void cirrus_mode45_write_8(CirrusVgaState* s, unsigned mode, uint32_t offset, uint8_t value) {
    for (unsigned x = 0; x < 8; x++) {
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
        uint8_t* dst = s->vga.vram_host + ((offset + 2 * x) & s->cirrus_addr_mask & ~1u);
        if (value & (0x80 >> x)) {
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

uint32_t cirrus_vga_read_sr(CirrusVgaState* s) {
    const unsigned index = s->vga.sr_index;
    switch (index) {
    case 0x00 ... 0x07:
    case 0x08 ... 0x0f:
    case 0x13 ... 0x16:
    case 0x18 ... 0x1f:
    case 0x12:
    case 0x17: return s->vga.sr[index];
    case 0x10:
    case 0x30:
    case 0x50:
    case 0x70:
    case 0x90:
    case 0xb0:
    case 0xd0:
    case 0xf0: return s->vga.sr[0x10];
    case 0x11:
    case 0x31:
    case 0x51:
    case 0x71:
    case 0x91:
    case 0xb1:
    case 0xd1:
    case 0xf1: return s->vga.sr[0x11];
    default: log_guest_error("cirrus: inport sr_index 0x%02x\n", index); return 0xff;
    }
}

void cirrus_vga_write_sr(CirrusVgaState* s, uint32_t val) {
    const unsigned index = s->vga.sr_index;
    val &= 0xff;
    switch (index) {
    case 0x00 ... 0x04:
        s->vga.sr[index] = uint8_t(val & sr_write_mask[index]);
        if (index == 1) {
            s->vga.retrace_setup(&s->vga);
        }
        break;
    case 0x06: s->vga.sr[index] = (val & 0x17) == 0x12 ? 0x12 : 0x0f; break;
    case 0x07:
        s->vga.sr[index] = uint8_t(val);
        cirrus_memory_mapping_update(s);
        break;
    case 0x08 ... 0x0f:
    case 0x13 ... 0x16:
    case 0x18 ... 0x1f: s->vga.sr[index] = uint8_t(val); break;
    case 0x10:
    case 0x30:
    case 0x50:
    case 0x70:
    case 0x90:
    case 0xb0:
    case 0xd0:
    case 0xf0:
        s->vga.sr[0x10] = uint8_t(val);
        s->vga.hw_cursor_x = (val << 3) | (index >> 5);
        break;
    case 0x11:
    case 0x31:
    case 0x51:
    case 0x71:
    case 0x91:
    case 0xb1:
    case 0xd1:
    case 0xf1:
        s->vga.sr[0x11] = uint8_t(val);
        s->vga.hw_cursor_y = (val << 3) | (index >> 5);
        break;
    case 0x12:
        s->vga.sr[0x12] = uint8_t(val);
        s->vga.shadow_forced = (val & CIRRUS_CURSOR_SHOW) != 0;
        break;
    case 0x17:
        s->vga.sr[0x17] = uint8_t((s->vga.sr[0x17] & 0x38) | (val & 0xc7));
        cirrus_memory_mapping_update(s);
        break;
    default: log_guest_error("cirrus: outport sr_index 0x%02x, sr_value 0x%02x\n", index, val); break;
    }
}

uint32_t cirrus_vga_read_cr(CirrusVgaState* s, unsigned index) {
    switch (index) {
    case 0x00 ... 0x18:
    case 0x19 ... 0x1d:
    case 0x22:
    case 0x25:
    case 0x27: return s->vga.cr[index];
    case 0x24: return uint32_t(s->vga.ar_flip_flop) << 7;
    case 0x26: return s->vga.ar_index & 0x3f;
    default: log_guest_error("cirrus: inport cr_index 0x%02x\n", index); return 0xff;
    }
}

void cirrus_vga_write_cr(CirrusVgaState* s, uint32_t val) {
    const unsigned index = s->vga.cr_index;
    val &= 0xff;
    switch (index) {
    case 0x00 ... 0x18:
        if ((s->vga.cr[0x11] & 0x80) && index <= 7) {
            // Registers 0-7 are write-protected, except the line compare bit 8 in register 7.
            if (index == 7) {
                s->vga.cr[7] = uint8_t((s->vga.cr[7] & ~0x10) | (val & 0x10));
            }
            return;
        }
        s->vga.cr[index] = uint8_t(val);
        switch (index) {
        case 0x00:
        case 0x04:
        case 0x05:
        case 0x06:
        case 0x07:
        case 0x11:
        case 0x17: s->vga.retrace_setup(&s->vga); break;
        }
        break;
    case 0x19 ... 0x1d: s->vga.cr[index] = uint8_t(val); break;
    case 0x22:
    case 0x24:
    case 0x26:
    case 0x27: break;  // read-only
    default: log_guest_error("cirrus: outport cr_index 0x%02x, cr_value 0x%02x\n", index, val); break;
    }
}

uint32_t cirrus_hidden_dac_read(CirrusVgaState* s) {
    if (++s->cirrus_hidden_dac_lockindex == 5) {
        s->cirrus_hidden_dac_lockindex = 0;
        return s->cirrus_hidden_dac_data;
    }
    return 0xff;
}

void cirrus_hidden_dac_write(CirrusVgaState* s, uint32_t value) {
    if (s->cirrus_hidden_dac_lockindex == 4) {
        s->cirrus_hidden_dac_data = uint8_t(value);
    }
    s->cirrus_hidden_dac_lockindex = 0;
}

uint32_t cirrus_vga_read_palette(CirrusVgaState* s) {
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

void cirrus_vga_write_palette(CirrusVgaState* s, uint32_t value) {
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

uint64_t cirrus_vga_ioport_read(CirrusVgaState* s, hwaddr addr, unsigned) {
    const uint32_t port = uint32_t(addr) + 0x3b0;
    VgaCommonState* v = &s->vga;
    uint32_t val;
    if (vga_port_inactive(v, port)) {
        val = 0xff;
    } else {
        switch (port) {
        case 0x3c0: val = v->ar_flip_flop == 0 ? v->ar_index : 0; break;
        case 0x3c1: {
            const unsigned index = v->ar_index & 0x1f;
            val = index <= 0x14 ? v->ar[index] : 0;
            break;
        }
        case 0x3c2: val = v->st00; break;
        case 0x3c4: val = v->sr_index; break;
        case 0x3c5: val = cirrus_vga_read_sr(s); break;
        case 0x3c6: val = cirrus_hidden_dac_read(s); break;
        case 0x3c7: val = v->dac_state; break;
        case 0x3c8:
            val = v->dac_write_index;
            s->cirrus_hidden_dac_lockindex = 0;
            break;
        case 0x3c9: val = cirrus_vga_read_palette(s); break;
        case 0x3ca: val = v->fcr; break;
        case 0x3cc: val = v->msr; break;
        case 0x3ce: val = v->gr_index; break;
        case 0x3cf: val = cirrus_vga_read_gr(s, v->gr_index); break;
        case 0x3b4:
        case 0x3d4: val = v->cr_index; break;
        case 0x3b5:
        case 0x3d5: val = cirrus_vga_read_cr(s, v->cr_index); break;
        case 0x3ba:
        case 0x3da:
            val = v->st01 = v->retrace(v);
            v->ar_flip_flop = 0;
            break;
        default: val = 0; break;
        }
    }
    trace_vga_cirrus_read_io(port, val);
    return val;
}

void cirrus_vga_ioport_write(CirrusVgaState* s, hwaddr addr, uint64_t value, unsigned) {
    const uint32_t port = uint32_t(addr) + 0x3b0;
    VgaCommonState* v = &s->vga;
    if (vga_port_inactive(v, port)) {
        return;
    }
    trace_vga_cirrus_write_io(port, uint32_t(value));
    const uint8_t val = uint8_t(value);
    switch (port) {
    case 0x3c0: vga_attribute_write(v, val); break;
    case 0x3c2:
        v->msr = val & ~0x10;
        v->retrace_setup(v);
        break;
    case 0x3c4: v->sr_index = val; break;
    case 0x3c5: cirrus_vga_write_sr(s, val); break;
    case 0x3c6: cirrus_hidden_dac_write(s, val); break;
    case 0x3c7:
        v->dac_read_index = val;
        v->dac_sub_index = 0;
        v->dac_state = 3;
        break;
    case 0x3c8:
        v->dac_write_index = val;
        v->dac_sub_index = 0;
        v->dac_state = 0;
        break;
    case 0x3c9: cirrus_vga_write_palette(s, val); break;
    case 0x3ce: v->gr_index = val; break;
    case 0x3cf: cirrus_vga_write_gr(s, v->gr_index, val); break;
    case 0x3b4:
    case 0x3d4: v->cr_index = val; break;
    case 0x3b5:
    case 0x3d5: cirrus_vga_write_cr(s, val); break;
    case 0x3ba:
    case 0x3da: v->fcr = val & 0x10; break;
    default: break;
    }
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
    if (!(s->vga.sr[0x07] & CIRRUS_SR7_BPP_SVGA)) {
        return vga_mem_readb(&s->vga, addr);
    }
    if (addr < 0x10000) {
        const unsigned bank = unsigned(addr >> 15);
        const uint32_t offset = uint32_t(addr) & 0x7fff;
        if (offset >= s->cirrus_bank_limit[bank]) {
            return 0xff;
        }
        return s->vga.vram_host[cirrus_scaled_address(s, offset + s->cirrus_bank_base[bank])];
    }
    if (addr >= 0x18000 && addr < 0x18100) {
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
    return (s->vga.sr[0x17] & 0x44) == 0x44 && (addr & s->linear_mmio_mask) == s->linear_mmio_mask;
}

uint64_t cirrus_lfb_read(CirrusVgaState* s, hwaddr address, unsigned) {
    const uint32_t addr = uint32_t(address) & s->cirrus_addr_mask;
    if (cirrus_lfb_is_mmio(s, addr)) {
        return cirrus_blt_reg_read(s, addr & 0xff);
    }
    return s->vga.vram_host[cirrus_scaled_address(s, addr)];
}

void cirrus_lfb_write(CirrusVgaState* s, hwaddr address, uint64_t value, unsigned) {
    const uint32_t addr = uint32_t(address) & s->cirrus_addr_mask;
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
    if (cirrus_blt_waiting(s)) {
        cirrus_bitblt_cputovideo_byte(s, uint8_t(value));
    }
}

uint64_t cirrus_mmio_bar_read(CirrusVgaState* s, hwaddr addr, unsigned size) {
    if (addr >= 0x100) {
        return cirrus_blt_reg_read(s, unsigned(addr - 0x100));
    }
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

#define CIRRUS_BYTE_OPS(name, rd, wr)                                                                                \
    constexpr MemoryRegionOps name {                                                                                 \
        .read = hook<rd>, .write = hook<wr>, .endianness = DEVICE_ENDIAN_LITTLE,                                     \
        .valid = {.min_access_size = 1, .max_access_size = 8}, .impl = {.min_access_size = 1, .max_access_size = 1}, \
    }

CIRRUS_BYTE_OPS(cirrus_lowmem_ops, cirrus_lowmem_read, cirrus_lowmem_write);
CIRRUS_BYTE_OPS(cirrus_lfb_ops, cirrus_lfb_read, cirrus_lfb_write);
CIRRUS_BYTE_OPS(cirrus_blt_window_ops, cirrus_blt_window_read, cirrus_blt_window_write);
CIRRUS_BYTE_OPS(cirrus_mmio_bar_ops, cirrus_mmio_bar_read, cirrus_mmio_bar_write);

#undef CIRRUS_BYTE_OPS

// ---- Reset and saved state ----

void cirrus_reset_state(CirrusVgaState* s) {
    vga_reset_state(&s->vga);
    memory_region_transaction_enter();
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
    s->cirrus_hidden_dac_lockindex = 5;
    s->cirrus_hidden_dac_data = 0;
}

int cirrus_post_load(CirrusVgaState* s, int) {
    // The DAC sub-index selects one of three colour components; the core's bank is a 64 KiB window into VRAM.
    if (s->vga.dac_sub_index > 2 || s->vga.bank_offset < 0 ||
        uint64_t(s->vga.bank_offset) + 0x10000 > s->vga.vram_size) {
        return -EINVAL;
    }
    s->vga.gr[0x00] = s->cirrus_shadow_gr0 & 0x0f;
    s->vga.gr[0x01] = s->cirrus_shadow_gr1 & 0x0f;
    cirrus_bank_compute(s, 0);
    cirrus_bank_compute(s, 1);
    cirrus_memory_mapping_update(s);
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
    static const bool rops_ready = (cirrus_rop_tables_init(), true);
    (void)rops_ready;

    s->device_id = device_id;
    s->bustype = is_pci ? CIRRUS_BUSTYPE_PCI : CIRRUS_BUSTYPE_ISA;
    s->bus_memory = system_memory;

    // The VGA ports.
    memory_region_init_with_ops(&s->cirrus_vga_io, owner, &cirrus_vga_io_ops, s, "cirrus-io", 0x30);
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
    if (mb != 4 && mb != 8 && mb != 16) {
        error_set_msg(errp, "Invalid cirrus_vga ram size '%u'", mb);
        return;
    }
    const uint32_t device_id = PCI_DEVICE_GET_CLASS(d)->device_id;
    if (!vga_common_init(&s->vga, d, errp)) {
        return;
    }
    cirrus_chip_init(s, d, device_id, true, pci_address_space(d), pci_address_space_io(d));
    s->vga.console = graphic_console_create(d, 0, s->vga.hw_ops, &s->vga);

    memory_region_init_container(&s->pci_bar, d, "cirrus-pci-bar0", 0x2000000);
    memory_region_attach_subregion(&s->pci_bar, 0, &s->cirrus_linear_io);
    memory_region_attach_subregion(&s->pci_bar, 0x1000000, &s->cirrus_linear_bitblt_io);
    pci_register_bar(d, 0, PCI_BASE_ADDRESS_MEM_PREFETCH, &s->pci_bar);
    if (device_id == CIRRUS_ID_CLGD5446) {
        pci_register_bar(d, 1, 0, &s->cirrus_mmio_io);
    }
}

// The card cannot be unplugged, but it can be destroyed with its bus.
void pci_cirrus_vga_exit(PCICirrusVgaState* d) {
    CirrusVgaState* s = &d->cirrus_vga;
    zova_unregister_reset({cirrus_reset_state, s});
    graphic_console_detach(s->vga.console);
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

uint32_t cirrus_vga_read_gr(CirrusVgaState* s, unsigned index) {
    switch (index) {
    case 0x00: return s->cirrus_shadow_gr0;
    case 0x01: return s->cirrus_shadow_gr1;
    case 0x02 ... 0x39: return s->vga.gr[index];
    default: log_guest_error("cirrus: inport gr_index 0x%02x\n", index); return 0xff;
    }
}

void cirrus_vga_write_gr(CirrusVgaState* s, unsigned index, uint32_t value) {
    trace_vga_cirrus_write_gr(index, value);
    const uint8_t val = uint8_t(value);
    switch (index) {
    case 0x00:
        s->cirrus_shadow_gr0 = val;
        s->vga.gr[0x00] = val & 0x0f;
        break;
    case 0x01:
        s->cirrus_shadow_gr1 = val;
        s->vga.gr[0x01] = val & 0x0f;
        break;
    case 0x02 ... 0x04:
    case 0x06 ... 0x08: s->vga.gr[index] = val & gr_write_mask[index]; break;
    case 0x05:
        s->vga.gr[index] = val & 0x7f;
        cirrus_memory_mapping_update(s);
        break;
    case 0x09:
    case 0x0a:
    case 0x0b:
        s->vga.gr[index] = val;
        cirrus_bank_compute(s, 0);
        cirrus_bank_compute(s, 1);
        cirrus_memory_mapping_update(s);
        break;
    case 0x10 ... 0x15:
    case 0x20:
    case 0x22:
    case 0x24:
    case 0x26:
    case 0x28:
    case 0x29:
    case 0x2c:
    case 0x2d:
    case 0x2f:
    case 0x30:
    case 0x32 ... 0x35:
    case 0x38:
    case 0x39: s->vga.gr[index] = val; break;
    case 0x21:
    case 0x23:
    case 0x25:
    case 0x27: s->vga.gr[index] = val & 0x1f; break;
    case 0x2a:
        s->vga.gr[index] = val & 0x3f;
        if (s->vga.gr[0x31] & CIRRUS_BLT_AUTOSTART) {
            cirrus_bitblt_start(s);
        }
        break;
    case 0x2e: s->vga.gr[index] = val & 0x3f; break;
    case 0x31: cirrus_write_bitblt(s, val); break;
    default: log_guest_error("cirrus: outport gr_index 0x%02x, gr_value 0x%02x\n", index, unsigned(val)); break;
    }
}

void cirrus_memory_mapping_update(CirrusVgaState* s) {
    memory_region_transaction_enter();
    const unsigned mode = s->vga.gr[0x05] & 0x7;
    if ((s->vga.sr[0x17] & 0x44) == 0x44 || cirrus_blt_waiting(s) || (s->vga.gr[0x0b] & 0x14) == 0x14 ||
        (s->vga.gr[0x0b] & 0x02) || ((mode == 4 || mode == 5) && (s->vga.gr[0x0b] & 0x04))) {
        cirrus_linear_unmap(s);
    } else {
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
            memory_region_set_enabled_flag(&s->cirrus_bank[i], banks && s->cirrus_bank_base[i] == base);
        }
    }
    memory_region_transaction_commit();
}

}  // namespace zova
