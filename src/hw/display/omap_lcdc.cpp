// The OMAP310 LCD controller: each refresh reloads the palette at the start of the frame buffer, which also
// names the pixel format, checks that the frame fits, marks it done in the DMA channel and redraws the rows
// the guest changed.

#include "hw/display/omap_lcdc.h"

#include <algorithm>
#include <cstring>

#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "hw/arm/omap.h"
#include "hw/display/framebuffer.h"
#include "hw/dma/omap_dma.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"
#include "machine/memory/address_space.h"
#include "ui/console.h"

namespace zova {
namespace {

// Register writes store settings here, and console refreshes turn them into pixels. Only a change
// of the enable bit runs omap_lcd_update, which checks and copies the DMA channel's frame
// addresses and loads the first palette; each later refresh draws from those copies. The channel's
// current_frame is shared by both paths: -1 means stopped, otherwise it picks the frame base. The
// interrupt line follows the status flags only when omap_lcd_interrupts runs, so code that sets a
// flag calls it afterwards.
void omap_lcd_interrupts(OmapLcdPanelState* s) {
    // A lost sync raises the line whatever the mask holds; the other two causes need their own
    // mask bit.
    if ((s->frame_done && (s->interrupts & 1)) || (s->palette_done && (s->interrupts & 2)) || s->sync_error) {
        zova_irq_raise(s->irq);
    } else {
        zova_irq_lower(s->irq);
    }
}

// Each 4-bit component becomes the high half of its byte, so 0xf80 gives 0xf08000. The top four
// bits are dropped, which lets palette entry 0 carry the format code and still serve as a colour.
uint32_t rgb_444(uint16_t v) {
    return (uint32_t((v >> 8) & 0xf) << 20) | (uint32_t((v >> 4) & 0xf) << 12) | (uint32_t(v & 0xf) << 4);
}

// Pixels run from the low bits of each byte up: 0xe4 holds the indices 0, 1, 2, 3, and pixel 5 is
// bits 2 and 3 of byte 1.
void omap_lcd_draw_line2(const uint16_t* pal, uint8_t* d, const uint8_t* s, int width, int) {
    auto* dest = reinterpret_cast<uint32_t*>(d);
    for (int x = 0; x < width; x++) {
        const int shift = (x & 3) * 2;
        dest[x] = rgb_444(pal[(s[x >> 2] >> shift) & 3]);
    }
}

// The low half of a byte is the left pixel, so 0x21 draws entry 1 and then entry 2.
void omap_lcd_draw_line4(const uint16_t* pal, uint8_t* d, const uint8_t* s, int width, int) {
    auto* dest = reinterpret_cast<uint32_t*>(d);
    for (int x = 0; x < width; x++) {
        const int shift = (x & 1) * 4;
        dest[x] = rgb_444(pal[(s[x >> 1] >> shift) & 0xf]);
    }
}

void omap_lcd_draw_line8(const uint16_t* pal, uint8_t* d, const uint8_t* s, int width, int) {
    auto* dest = reinterpret_cast<uint32_t*>(d);
    for (int x = 0; x < width; x++) {
        dest[x] = rgb_444(pal[s[x]]);
    }
}

// The two bytes are joined by hand, so the result does not depend on the host's byte order. The
// palette argument is there only to fit the converter signature.
void omap_lcd_draw_line12(void*, uint8_t* d, const uint8_t* s, int width, int) {
    auto* dest = reinterpret_cast<uint32_t*>(d);
    for (int x = 0; x < width; x++) {
        dest[x] = rgb_444(uint16_t(s[2 * x] | (s[2 * x + 1] << 8)));
    }
}

// The low bits of each component stay zero: 0xffe0 becomes 0xf8fc00.
void omap_lcd_draw_line16(void*, uint8_t* d, const uint8_t* s, int width, int) {
    auto* dest = reinterpret_cast<uint32_t*>(d);
    for (int x = 0; x < width; x++) {
        const uint16_t v = uint16_t(s[2 * x] | (s[2 * x + 1] << 8));
        const uint32_t r = uint32_t((v >> 11) & 0x1f) << 3;
        const uint32_t g = uint32_t((v >> 5) & 0x3f) << 2;
        const uint32_t b = uint32_t(v & 0x1f) << 3;
        dest[x] = (r << 16) | (g << 8) | b;
    }
}

// All 256 entries are read whatever the format. With a 16-entry palette the rest is pixel data,
// which does no harm because the 2 and 4 bit converters mask their index below 16.
void omap_lcd_load_palette(OmapLcdPanelState* s, hwaddr base) {
    uint8_t bytes[512];
    system_memory_rw(base, bytes, false);
    for (int i = 0; i < 256; i++) {
        s->palette[i] = uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
}

void omap_update_display(OmapLcdPanelState* s) {
    DisplaySurface* surface = zova_console_current_surface(s->con);
    // A plm of 1 loads the palette and draws nothing, 2 draws without loading a palette, and the
    // other values do both.
    if (s->plm == 1 || !s->enable || !surface || !surface_bits_per_pixel(surface)) {
        return;
    }
    // The channel holds -1 while stopped, which must not index frame_base.
    const int frame = s->dma->current_frame < 0 ? 0 : s->dma->current_frame;
    hwaddr frame_offset = 0;
    if (s->plm != 2) {
        omap_lcd_load_palette(s, s->frame_base[frame]);
        // Bits 12 to 14 of entry 0 give the size of the palette to skip. Codes 3 to 7 skip 256
        // entries of two bytes, 0x200; the others skip 16 entries, 0x20. With plm at 2 the pixels
        // start at the frame address itself.
        switch (s->palette[0] >> 12 & 7) {
        case 3:
        case 4:
        case 5:
        case 6:
        case 7: frame_offset = 0x200; break;
        default: frame_offset = 0x20; break;
        }
    }

    FramebufferDrawLineFn draw_line = nullptr;
    int bpp = 0;
    // The code comes from the palette held in the record, so with plm at 2 the format is that of
    // the last palette loaded.
    switch ((s->palette[0] >> 12) & 7) {
    case 1:
        draw_line = hook<omap_lcd_draw_line2>;
        bpp = 2;
        break;
    case 2:
        draw_line = hook<omap_lcd_draw_line4>;
        bpp = 4;
        break;
    case 3:
        draw_line = hook<omap_lcd_draw_line8>;
        bpp = 8;
        break;
    case 4:
    case 5:
    case 6:
    case 7:
        // 12-bit pixels also occupy two bytes each, so both converters share a depth of 16.
        draw_line = s->tft ? omap_lcd_draw_line16 : omap_lcd_draw_line12;
        bpp = 16;
        break;
    default: return;  // no picture
    }

    // Resolution
    if (surface_width(surface) != s->width || surface_height(surface) != s->height) {
        // The resize can replace the surface, so the pointer is fetched again and every row is
        // redrawn.
        zova_console_resize(s->con, s->width, s->height);
        surface = zova_console_current_surface(s->con);
        s->invalidate = 1;
    }

    OmapDmaLcdChannel* dma = s->dma;
    const hwaddr top = frame == 0 ? dma->src_f1_top : dma->src_f2_top;
    const hwaddr bottom = frame == 0 ? dma->src_f1_bottom : dma->src_f2_bottom;
    // The bottom address names the last 16-bit unit of the frame, hence the 2: top 0x1000 and
    // bottom 0x1ffe make 0x1000 bytes. The sum is 64 bits wide so that adding 2 cannot wrap.
    const uint64_t size = uint64_t(uint32_t(bottom - top)) + 2;
    // The palette counts towards the frame: 240 by 320 at 16 bits needs 512 + 153600 = 154112
    // bytes.
    if (frame_offset + uint64_t(s->width) * uint64_t(s->height) * unsigned(bpp) / 8 > size) {
        s->sync_error = 1;
        omap_lcd_interrupts(s);
        // Refreshes now stop. Since enable is 0 again, a later control write with the enable bit
        // set counts as a change and runs omap_lcd_update.
        s->enable = 0;
        return;
    }

    // Content
    const hwaddr frame_base = s->frame_base[frame] + frame_offset;
    // Condition bit 0 reports the first frame and bit 1 the second, at each refresh that gets this
    // far, even if no row has changed.
    dma->condition |= 1 << frame;
    if (dma->interrupts & 1) {
        zova_irq_raise(dma->irq);
    }
    if (dma->dual) {
        // This picks the frame of the next refresh; the rest of this one keeps using the local
        // copy.
        dma->current_frame ^= 1;
    }

    // The subpanel's line field reaches 1023: the rows stay on the panel, and a start row at or past the row count
    // draws nothing.
    int first = 0;
    int height = s->height;
    if (s->subpanel & (1u << 31)) {
        const int lines = std::min(int((s->subpanel >> 16) & 0x3ff), s->height);
        // With 240 rows and a line field of 100, bit 29 set draws rows 100 to 239, and clear draws
        // rows 0 to 99.
        if (s->subpanel & (1u << 29)) {
            first = lines;
        } else {
            height = lines;
        }
    }
    if (first >= height) {
        s->invalidate = 0;
        return;
    }
    const int step = bpp * s->width / 8;
    // At 2 and 4 bits a pixel a width that is not whole bytes has the converter read the partial byte too, which
    // for the last row lies past the rows.
    const unsigned tail = unsigned((bpp * s->width + 7) / 8 - step);
    const int linesize = surface_stride(surface);
    // A new frame address (a new base, the other of two frames), row length or row count is another section.
    if (frame_base != s->tracked_base || step != s->tracked_step || height != s->tracked_rows) {
        s->invalidate = 1;
    }
    if (s->invalidate) {
        framebuffer_track_section(&s->fbsection, s->sysmem, frame_base, unsigned(height), unsigned(step), tail);
        s->tracked_base = frame_base;
        s->tracked_step = step;
        s->tracked_rows = height;
    }
    int last = 0;
    framebuffer_draw_dirty_rows(surface, &s->fbsection, s->width, height, step, linesize, 0, s->invalidate != 0,
                                draw_line, s->palette, &first, &last);
    // The call takes first as the start row and returns the first row drawn, negative if there was
    // none. Both ends are inclusive, so rows 10 to 12 are an update of 3.
    if (first >= 0) {
        dpy_gfx_update_area(s->con, 0, first, s->width, last - first + 1);
    }
    s->invalidate = 0;
}

void omap_invalidate_display(OmapLcdPanelState* s) { s->invalidate = 1; }

// An address counts as good when there is nothing to ask: no MPU, a port outside the table or a
// port with no check. The range test must come before the table is indexed.
bool omap_lcd_frame_ok(OmapLcdPanelState* s, hwaddr addr) {
    OmapMpuState* mpu = s->mpu;
    const int port = s->dma->src;
    if (!mpu || port < 0 || port >= omap_dma_port_last || !mpu->port[size_t(port)].addr_valid) {
        return true;
    }
    return mpu->port[size_t(port)].addr_valid(mpu, addr);
}

// Runs after enable has taken its new value. Switching off marks the channel stopped and reports
// the frame done, unless plm is 1 and no frame was drawn.
void omap_lcd_update(OmapLcdPanelState* s) {
    if (!s->enable) {
        s->dma->current_frame = -1;
        s->sync_error = 0;
        if (s->plm != 1) {
            s->frame_done = 1;
        }
        omap_lcd_interrupts(s);
        return;
    }
    if (s->dma->current_frame == -1) {
        s->frame_done = 0;
        s->palette_done = 0;
        s->dma->current_frame = 0;
    }
    OmapDmaLcdChannel* dma = s->dma;
    // Only the first and last address of a frame are checked, and the second frame only in dual
    // mode.
    if (!omap_lcd_frame_ok(s, dma->src_f1_top) || !omap_lcd_frame_ok(s, dma->src_f1_bottom) ||
        (dma->dual && (!omap_lcd_frame_ok(s, dma->src_f2_top) || !omap_lcd_frame_ok(s, dma->src_f2_bottom)))) {
        // Condition bit 2 reports a bad address and has its own mask bit. The panel is switched
        // off before the bad addresses reach frame_base.
        dma->condition |= 1 << 2;
        if (dma->interrupts & (1 << 1)) {
            zova_irq_raise(dma->irq);
        }
        s->enable = 0;
        return;
    }
    s->frame_base[0] = dma->src_f1_top;
    s->frame_base[1] = dma->src_f2_top;
    // The flag keeps this to one load and one palette interrupt per start; the reloads at refresh
    // do not touch it.
    if (s->plm != 2 && !s->palette_done) {
        omap_lcd_load_palette(s, s->frame_base[s->dma->current_frame]);
        s->palette_done = 1;
        omap_lcd_interrupts(s);
    }
}

constexpr BitField CONTROL_ENABLE{0};
constexpr BitField CONTROL_MONO{1};
constexpr BitField CONTROL_INTERRUPTS{3, 2};  // DONE_MASK and VSYNC_MASK
constexpr BitField CONTROL_TFT{7};
constexpr BitField CONTROL_PLM{20, 2};
constexpr BitField CONTROL_TFT_MAP{23};  // follows TFT
// These bits are kept as written in ctrl. Those with a field of their own, such as PLM and TFT,
// are left out and put back together on a read.
constexpr uint32_t CONTROL_KEPT = 0x01cff300;
constexpr uint32_t CONTROL_READ_AS_ONE = 0xfe000c34;
constexpr BitField TIMING_SIZE{0, 10};  // the pixels per line, or the lines, less one
constexpr unsigned TIMING_REST = 10;
constexpr uint32_t TIMING0_READ_AS_ONE = 0x0000000f;
constexpr uint32_t TIMING2_READ_AS_ONE = 0xfc000000;
constexpr BitField STATUS_DONE{0};
constexpr BitField STATUS_SYNC_LOST{2};
constexpr BitField STATUS_LOADED_PALETTE{6};
constexpr uint32_t SUBPANEL_KEPT = 0xa1ffffff;

uint32_t omap_lcdc_control_read(OmapLcdPanelState* s, hwaddr, uint32_t) {
    return uint32_t(CONTROL_TFT_MAP.make(uint32_t(s->tft)) | CONTROL_PLM.make(uint32_t(s->plm)) |
                    CONTROL_TFT.make(uint32_t(s->tft)) | CONTROL_INTERRUPTS.make(uint32_t(s->interrupts)) |
                    CONTROL_MONO.make(uint32_t(s->mono))) |
           uint32_t(s->enable) | s->ctrl | CONTROL_READ_AS_ONE;
}

void omap_lcdc_control_written(OmapLcdPanelState* s, hwaddr, uint32_t, uint32_t value) {
    s->plm = int(CONTROL_PLM.get(value));
    s->tft = int(CONTROL_TFT.get(value));
    s->interrupts = int(CONTROL_INTERRUPTS.get(value));
    s->mono = int(CONTROL_MONO.get(value));
    s->ctrl = value & CONTROL_KEPT;
    // This comes last because omap_lcd_update uses the new plm and interrupt mask. Writing the
    // same enable value again changes settings without a restart.
    if (s->enable != int(CONTROL_ENABLE.get(value))) {
        s->enable = int(CONTROL_ENABLE.get(value));
        omap_lcd_update(s);
    }
}

uint32_t omap_lcdc_timing0_read(OmapLcdPanelState* s, hwaddr, uint32_t) {
    return (s->timing[0] << TIMING_REST) | uint32_t(s->width - 1) | TIMING0_READ_AS_ONE;
}

// The size field holds one less than the width, so 0x0ef means 240 pixels and the range is 1 to
// 1024. The bits above it are only kept for reading back.
void omap_lcdc_timing0_written(OmapLcdPanelState* s, hwaddr, uint32_t, uint32_t value) {
    s->timing[0] = value >> TIMING_REST;
    s->width = int(TIMING_SIZE.get(value)) + 1;
}

uint32_t omap_lcdc_timing1_read(OmapLcdPanelState* s, hwaddr, uint32_t) {
    return (s->timing[1] << TIMING_REST) | uint32_t(s->height - 1);
}

void omap_lcdc_timing1_written(OmapLcdPanelState* s, hwaddr, uint32_t, uint32_t value) {
    s->timing[1] = value >> TIMING_REST;
    s->height = int(TIMING_SIZE.get(value)) + 1;
}

// This row has a backing field, so the stored value arrives as the argument; the size registers
// rebuild theirs from the record.
uint32_t omap_lcdc_timing2_read(OmapLcdPanelState*, hwaddr, uint32_t value) { return value | TIMING2_READ_AS_ONE; }

// The status is not cleared by writing it.
uint32_t omap_lcdc_status_read(OmapLcdPanelState* s, hwaddr, uint32_t) {
    // These flags change only in omap_lcd_update, the refresh and the reset.
    return uint32_t(STATUS_LOADED_PALETTE.make(uint32_t(s->palette_done)) |
                    STATUS_SYNC_LOST.make(uint32_t(s->sync_error)) | STATUS_DONE.make(uint32_t(s->frame_done)));
}

// omap_lcdc_regs_reset sets the registers, with the panel's size and the palette's state behind them.
constexpr RegisterRow<OmapLcdPanelState> omap_lcdc_rows[] = {
    {.offset = 0x00,
     .name = "LCD_CONTROL",
     .post_write = omap_lcdc_control_written,
     .post_read = omap_lcdc_control_read},
    {.offset = 0x04,
     .name = "LCD_TIMING0",
     .post_write = omap_lcdc_timing0_written,
     .post_read = omap_lcdc_timing0_read},
    {.offset = 0x08,
     .name = "LCD_TIMING1",
     .post_write = omap_lcdc_timing1_written,
     .post_read = omap_lcdc_timing1_read},
    {.offset = 0x0c,
     .name = "LCD_TIMING2",
     .field = register_field<&OmapLcdPanelState::timing, 2>,
     .post_read = omap_lcdc_timing2_read},
    {.offset = 0x10, .name = "LCD_STATUS", .post_read = omap_lcdc_status_read},
    {.offset = 0x14,
     .name = "LCD_SUBPANEL",
     .field = register_field<&OmapLcdPanelState::subpanel>,
     .ro = ~SUBPANEL_KEPT},
};
static_assert(register_rows_valid(omap_lcdc_rows));

constexpr RegisterMap<OmapLcdPanelState> omap_lcdc_map{
    .rows = omap_lcdc_rows, .read_prefix = "omap_lcdc_read", .write_prefix = "omap_lcdc_write"};

constexpr MemoryRegionOps omap_lcdc_ops = register_map_ops<omap_lcdc_map>;

constexpr GraphicHwOps omap_ops{
    .invalidate = hook<omap_invalidate_display>,
    .gfx_update = hook<omap_update_display>,
};

}  // namespace

// Needs the DMA channel to be set already. The palette and frame bases keep their old contents,
// which nothing draws while enable is 0.
void omap_lcdc_regs_reset(OmapLcdPanelState* s) {
    s->dma->current_frame = -1;
    s->plm = 0;
    s->tft = 0;
    s->mono = 0;
    s->enable = 0;
    s->width = 0;
    s->height = 0;
    s->interrupts = 0;
    s->timing[0] = 0;
    s->timing[1] = 0;
    s->timing[2] = 0;
    s->subpanel = 0;
    s->palette_done = 0;
    s->frame_done = 0;
    s->sync_error = 0;
    s->invalidate = 1;
    s->ctrl = 0;
}

OmapLcdcPtr omap_lcdc_create(MemoryRegion* sysmem, hwaddr base, IRQ* irq, OmapDmaLcdChannel* dma, OmapClk*,
                             OmapMpuState* mpu) {
    OmapLcdcPtr owner(new OmapLcdPanelState);
    OmapLcdPanelState* s = owner.get();
    s->irq = irq;
    s->dma = dma;
    s->sysmem = sysmem;
    s->mpu = mpu;
    // The reset writes through the DMA pointer, so it follows the assignments, and it comes before
    // the guest can reach the registers.
    omap_lcdc_regs_reset(s);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_lcdc_ops, s, "omap.lcdc", 0x100);
    memory_region_attach_subregion(sysmem, base, &s->iomem);
    s->con = graphic_console_create(nullptr, 0, &omap_ops, s);
    return owner;
}

// The console goes first, so that no refresh calls back into the record. Retiring the block comes
// last, because the steps before it still use the record.
void omap_lcdc_free(OmapLcdPanelState* s) {
    graphic_console_detach(s->con);
    framebuffer_untrack_section(&s->fbsection);
    omap_block_retire(s, {&s->iomem});
}

}  // namespace zova
