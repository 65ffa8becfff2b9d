// The 2D engine of the ATI card: rectangle copies within video memory and fills with the brush colour or a
// palette entry, drawn with pixman straight into video memory after every byte they touch has been checked.

#include <pixman.h>

#include <cstring>
#include <vector>

#include "base/util/log.h"
#include "hw/display/ati_int.h"
#include "machine/memory/dirty_log.h"
#include "ui/console.h"

namespace zova {
namespace {

enum Rop3 : uint32_t { ROP3_BLACKNESS = 0x00, ROP3_SRCCOPY = 0xcc, ROP3_PATCOPY = 0xf0, ROP3_WHITENESS = 0xff };

int ati_bpp_from_datatype(AtiVga* s) {
    switch (s->regs.dp_datatype & 0xf) {
    case 2: return 8;
    case 3:
    case 4: return 16;
    case 5: return 24;
    case 6: return 32;
    default: log_unimp("Unknown dst datatype %d\n", s->regs.dp_datatype & 0xf); return 0;
    }
}

// One side of an operation: where its pixels lie in video memory.
struct AtiRect {
    uint64_t base = 0;    ///< Byte offset in video memory.
    uint32_t stride = 0;  ///< In bytes, a multiple of 4 as pixman takes it.
};

// Whether x, y and every byte of the w x h rectangle at bpp bits lie inside video memory.
bool ati_rect_in_vram(AtiVga* s, const AtiRect& r, uint32_t raw_stride, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                      int bpp) {
    const uint64_t vram = s->vga.vram_size;
    if (x > 0x3fff || y > 0x3fff || r.base >= vram) {
        return false;
    }
    // The test of the register interface.
    if (r.base + x + uint64_t(uint32_t((y + h) * raw_stride)) >= vram) {
        return false;
    }
    if (w == 0 || h == 0) {
        return true;
    }
    // Every byte written or read.
    const uint64_t last = r.base + uint64_t(y + h - 1) * r.stride + (uint64_t(x) + w) * uint64_t(bpp) / 8;
    return last <= vram;
}

// The destination's or the source's offset and pitch, by the master control's choice.
bool ati_rect_setup(AtiVga* s, bool source, int bpp, AtiRect* r, uint32_t* raw_stride) {
    const bool own = s->regs.dp_gui_master_cntl & GMC_DST_PITCH_OFFSET_CNTL;
    uint32_t stride = own ? (source ? s->regs.src_pitch : s->regs.dst_pitch) : s->regs.default_pitch;
    if (stride == 0) {
        log_guest_error(source ? "Zero source pitch\n" : "Zero dest pitch\n");
        return false;
    }
    uint64_t base = own ? (source ? s->regs.src_offset : s->regs.dst_offset) : s->regs.default_offset;
    if (s->dev_id == PCI_DEVICE_ID_ATI_RAGE128_PF) {
        base += s->regs.crtc_offset & 0x07ffffff;
        stride *= uint32_t(bpp);
    }
    *raw_stride = stride;
    r->base = base;
    r->stride = stride & ~3u;
    return true;
}

void ati_mark_dirty(AtiVga* s, const AtiRect& dst, uint32_t y, uint32_t h) {
    // The rows written, where they overlap the displayed frame.
    const uint64_t frame_start = uint64_t(s->vga.vbe_start_addr) * 4;
    const uint64_t frame_end = frame_start + uint64_t(s->vga.vbe_regs[2]) * s->vga.vbe_line_offset;
    const uint64_t begin = dst.base + uint64_t(y) * dst.stride;
    const uint64_t end = std::min<uint64_t>(begin + uint64_t(h) * dst.stride, s->vga.vram_size);
    if (begin < frame_end && end > frame_start && end > begin) {
        memory_region_set_dirty(&s->vga.vram, begin, end - begin);
    }
}

}  // namespace

void ati_2d_blit(AtiVga* s) {
    AtiVgaRegs& r = s->regs;
    const uint32_t w = r.dst_width, h = r.dst_height;
    const uint32_t dst_x = (r.dp_cntl & DST_X_LEFT_TO_RIGHT) ? r.dst_x : r.dst_x + 1 - w;
    const uint32_t dst_y = (r.dp_cntl & DST_Y_TOP_TO_BOTTOM) ? r.dst_y : r.dst_y + 1 - h;
    const int bpp = ati_bpp_from_datatype(s);
    if (!bpp) {
        log_guest_error("Invalid bpp\n");
        return;
    }
    AtiRect dst;
    uint32_t dst_raw_stride;
    if (!ati_rect_setup(s, false, bpp, &dst, &dst_raw_stride)) {
        return;
    }
    if (!ati_rect_in_vram(s, dst, dst_raw_stride, dst_x, dst_y, w, h, bpp)) {
        log_unimp("blt outside vram not implemented\n");
        return;
    }
    uint8_t* vram = s->vga.vram_host;
    const uint32_t rop = (r.dp_mix >> 16) & 0xff;
    switch (rop) {
    case ROP3_SRCCOPY: {
        const uint32_t src_x = (r.dp_cntl & DST_X_LEFT_TO_RIGHT) ? r.src_x : r.src_x + 1 - w;
        const uint32_t src_y = (r.dp_cntl & DST_Y_TOP_TO_BOTTOM) ? r.src_y : r.src_y + 1 - h;
        AtiRect src;
        uint32_t src_raw_stride;
        if (!ati_rect_setup(s, true, bpp, &src, &src_raw_stride)) {
            return;
        }
        if (!ati_rect_in_vram(s, src, src_raw_stride, src_x, src_y, w, h, bpp)) {
            log_unimp("blt outside vram not implemented\n");
            return;
        }
        if (w && h) {
            auto* src_bits = reinterpret_cast<uint32_t*>(vram + src.base);
            auto* dst_bits = reinterpret_cast<uint32_t*>(vram + dst.base);
            const int src_stride = int(src.stride / 4), dst_stride = int(dst.stride / 4);
            if ((r.dp_cntl & DST_X_LEFT_TO_RIGHT) && (r.dp_cntl & DST_Y_TOP_TO_BOTTOM)) {
                pixman_blt(src_bits, dst_bits, src_stride, dst_stride, bpp, bpp, int(src_x), int(src_y), int(dst_x),
                           int(dst_y), int(w), int(h));
            } else {
                // Through a buffer, so that overlapping rectangles copy whichever way they overlap.
                const int tmp_stride = int((uint64_t(w) * bpp / 8 + 3) / 4);
                std::vector<uint32_t> tmp(size_t(tmp_stride) * h + 1);
                pixman_blt(src_bits, tmp.data(), src_stride, tmp_stride, bpp, bpp, int(src_x), int(src_y), 0, 0, int(w),
                           int(h));
                pixman_blt(tmp.data(), dst_bits, tmp_stride, dst_stride, bpp, bpp, 0, 0, int(dst_x), int(dst_y), int(w),
                           int(h));
            }
            ati_mark_dirty(s, dst, dst_y, h);
        }
        r.dst_x = (r.dp_cntl & DST_X_LEFT_TO_RIGHT) ? dst_x + w : dst_x;
        r.dst_y = (r.dp_cntl & DST_Y_TOP_TO_BOTTOM) ? dst_y + h : dst_y;
        break;
    }
    case ROP3_PATCOPY:
    case ROP3_BLACKNESS:
    case ROP3_WHITENESS: {
        uint32_t filler;
        if (rop == ROP3_PATCOPY) {
            filler = r.dp_brush_frgd_clr;
        } else {
            const uint8_t* p = &s->vga.palette[rop == ROP3_BLACKNESS ? 0 : 3];
            filler = 0xff000000u | (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
        }
        if (w && h) {
            pixman_fill(reinterpret_cast<uint32_t*>(vram + dst.base), int(dst.stride / 4), bpp, int(dst_x), int(dst_y),
                        int(w), int(h), filler);
            ati_mark_dirty(s, dst, dst_y, h);
        }
        r.dst_y = (r.dp_cntl & DST_Y_TOP_TO_BOTTOM) ? dst_y + h : dst_y;
        break;
    }
    default: log_unimp("Unimplemented ati_2d blt op %x\n", rop); break;
    }
}

}  // namespace zova
