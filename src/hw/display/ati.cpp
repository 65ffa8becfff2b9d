// "ati-vga": an ATI Rage 128 Pro or Radeon RV100. The VGA core is its scan-out engine: the card's CRTC
// registers become a VBE mode when the guest enables the extended display. On top of it: a 16 KiB register
// file, also in I/O space, a hardware cursor, DDC over bit-banged I2C, a vertical-blank interrupt and the 2D
// engine of ati_2d.cpp. Registers not listed read 0 and ignore writes.

#include <cstring>

#include "base/async/clock.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "hw/display/ati_int.h"
#include "hw/display/vbe.h"
#include "hw/i2c/i2c.h"
#include "machine/device/properties.h"
#include "ui/console.h"
#include "ui/cursor.h"

namespace zova {
namespace {

// Turns guest accesses to a register file into work on an embedded VGA core, a 2D engine, an I2C
// bus and a timer. Reads and writes go through two large switches over register offsets, and
// nearly all state sits in the regs structure that the helpers share. Writes to control registers
// have effects at once: a mode switch, a new cursor image, an interrupt update or a blit. The
// cursor is either handed to the console as an image or painted into each scan line, as a property
// chooses. Realize must set up the VGA core before the console and the BARs that use it.
ZOVA_TRACE_EVENT(ati_mm_read, "%u 0x%lx %s -> 0x%lx");
ZOVA_TRACE_EVENT(ati_mm_write, "%u 0x%lx %s <- 0x%lx");

constexpr uint16_t PCI_VENDOR_ID_ATI = 0x1002;
constexpr uint32_t ATI_MMREGS_SIZE = 0x4000;
// Integer division gives 16666666 ns, a little under a sixtieth of a second.
constexpr int64_t ATI_VBLANK_NS = 1000000000 / 60;

// Byte offsets into the register file. In the packed coordinate registers the part named first
// sits in the high half: DST_Y_X has y in bits 16 and up and x at the bottom, while DST_X_Y is the
// reverse. They store into the same fields as the single registers such as DST_X.
enum AtiReg : hwaddr {
    MM_INDEX = 0x0000,
    MM_DATA = 0x0004,
    BIOS_0_SCRATCH = 0x0010,
    GEN_INT_CNTL = 0x0040,
    GEN_INT_STATUS = 0x0044,
    CRTC_GEN_CNTL = 0x0050,
    CRTC_EXT_CNTL = 0x0054,
    DAC_CNTL = 0x0058,
    GPIO_VGA_DDC = 0x0060,
    GPIO_DVI_DDC = 0x0064,
    GPIO_MONID = 0x0068,
    PALETTE_INDEX = 0x00b0,
    PALETTE_DATA = 0x00b4,
    CONFIG_CNTL = 0x00e0,
    CONFIG_MEMSIZE = 0x00f8,
    CONFIG_APER_0_BASE = 0x0100,
    CONFIG_APER_1_BASE = 0x0104,
    CONFIG_APER_SIZE = 0x0108,
    CONFIG_REG_1_BASE = 0x010c,
    CONFIG_REG_APER_SIZE = 0x0110,
    MC_STATUS = 0x0150,
    MEM_SDRAM_MODE_REG = 0x0158,
    CRTC_H_TOTAL_DISP = 0x0200,
    CRTC_H_SYNC_STRT_WID = 0x0204,
    CRTC_V_TOTAL_DISP = 0x0208,
    CRTC_V_SYNC_STRT_WID = 0x020c,
    CRTC_OFFSET = 0x0224,
    CRTC_OFFSET_CNTL = 0x0228,
    CRTC_PITCH = 0x022c,
    CUR_OFFSET = 0x0260,
    CUR_HORZ_VERT_POSN = 0x0264,
    CUR_HORZ_VERT_OFF = 0x0268,
    CUR_CLR0 = 0x026c,
    CUR_CLR1 = 0x0270,
    RBBM_STATUS = 0x0e40,
    PCI_CONFIG_MIRROR = 0x0f00,
    DST_OFFSET = 0x1404,
    DST_PITCH = 0x1408,
    DST_WIDTH = 0x140c,
    DST_HEIGHT = 0x1410,
    SRC_X = 0x1414,
    SRC_Y = 0x1418,
    DST_X = 0x141c,
    DST_Y = 0x1420,
    SRC_PITCH_OFFSET = 0x1428,
    DST_PITCH_OFFSET = 0x142c,
    SRC_Y_X = 0x1434,
    DST_Y_X = 0x1438,
    DST_HEIGHT_WIDTH = 0x143c,
    DP_GUI_MASTER_CNTL = 0x146c,
    DP_BRUSH_BKGD_CLR = 0x1478,
    DP_BRUSH_FRGD_CLR = 0x147c,
    DST_WIDTH_X = 0x1588,
    SRC_X_Y = 0x1590,
    DST_X_Y = 0x1594,
    DST_WIDTH_HEIGHT = 0x1598,
    DST_HEIGHT_Y = 0x15a0,
    SRC_OFFSET = 0x15ac,
    SRC_PITCH = 0x15b0,
    DP_SRC_FRGD_CLR = 0x15d8,
    DP_SRC_BKGD_CLR = 0x15dc,
    DP_CNTL = 0x16c0,
    DP_DATATYPE = 0x16c4,
    DP_MIX = 0x16c8,
    DP_WRITE_MASK = 0x16cc,
    DEFAULT_OFFSET = 0x16e0,
    DEFAULT_PITCH = 0x16e4,
    DEFAULT_SC_BOTTOM_RIGHT = 0x16e8,
    DST_TILE = 0x1700,
    GUI_STAT = 0x1740,
};

// The two chips differ in register layouts, masks and DDC pins, and this test selects between them
// throughout the switches. Realize admits just two ids, so false means the RV100.
bool is_rage128(const AtiVga* s) { return s->dev_id == PCI_DEVICE_ID_ATI_RAGE128_PF; }

// The register has no name table in this model.
const char* ati_register_name(hwaddr) { return ""; }

// Bytes of a register that takes accesses at any byte inside it.
uint64_t ati_reg_read_offs(uint32_t reg, unsigned offs, unsigned size) {
    // A full read returns early; the general path extracts size bytes from offs. For 0x11223344,
    // offset 2 and size 2 give 0x1122.
    if (offs == 0 && size == 4) {
        return reg;
    }
    return (reg >> (offs * 8)) & ((uint64_t{1} << (size * 8)) - 1);
}

// Merges a narrow write and keeps the other bytes. Writing 0xab at offset 1 with size 1 into
// 0x11223344 uses mask 0xff00 and leaves 0x1122ab44.
void ati_reg_write_offs(uint32_t* reg, unsigned offs, uint64_t data, unsigned size) {
    if (offs == 0 && size == 4) {
        *reg = uint32_t(data);
        return;
    }
    // The mask is built in 64 bits, so that a size of 4 does not shift a 32-bit value by its full
    // width.
    const uint32_t mask = uint32_t(((uint64_t{1} << (size * 8)) - 1) << (offs * 8));
    *reg = (*reg & ~mask) | (uint32_t(data << (offs * 8)) & mask);
}

// ---- Interrupt and vertical blank ----

void ati_vga_update_irq(AtiVga* s) { pci_set_irq(s, (s->regs.gen_int_status & s->regs.gen_int_cntl) != 0); }

// Serves both as the timer callback and as the direct call when the guest enables the interrupt.
// It re-arms itself, so the ticks continue until something cancels the timer.
void ati_vga_vblank_irq(AtiVga* s) {
    timer_arm_ns(&s->vblank_timer, zova_clock_now_ns(ZovaClockType::Virtual) + ATI_VBLANK_NS);
    s->regs.gen_int_status |= CRTC_VBLANK_INT;
    ati_vga_update_irq(s);
}

// ---- Mode switch ----

void ati_vbe_write(AtiVga* s, unsigned index, uint32_t value) {
    vbe_index_write(&s->vga, 0, index);
    vbe_data_write(&s->vga, 0, value);
}

// Translates the CRTC registers into a VBE mode. Writes to the size, pitch and offset registers
// just store their values, which take effect when a control register write calls this.
void ati_vga_switch_mode(AtiVga* s) {
    AtiVgaRegs& r = s->regs;
    if (!(r.crtc_gen_cntl & CRTC2_EXT_DISP_EN)) {
        // VGA mode.
        ati_vbe_write(s, VBE_DISPI_INDEX_ENABLE, 0);
        return;
    }
    // Extended display without a running CRTC leaves the present scan-out as it is.
    if (!(r.crtc_gen_cntl & CRTC2_EN)) {
        return;
    }
    int width, height;
    // Unset sizes default to 640x480. The default is stored back, so the guest can read it and
    // ati_cursor_draw_line clips against the same size.
    if (r.crtc_h_total_disp == 0) {
        r.crtc_h_total_disp = ((640 / 8) - 1) << 16;
    }
    // The high half holds the width in units of 8 pixels, less one: 79 gives (79 + 1) * 8 = 640.
    // The height below is in lines, less one.
    width = int(((r.crtc_h_total_disp >> 16) + 1) * 8);
    if (r.crtc_v_total_disp == 0) {
        r.crtc_v_total_disp = (480 - 1) << 16;
    }
    height = int((r.crtc_v_total_disp >> 16) + 1);
    int bpp;
    switch (r.crtc_gen_cntl & CRTC_PIX_WIDTH_MASK) {
    case 0x100: bpp = 4; break;
    case 0x200: bpp = 8; break;
    case 0x300: bpp = 15; break;
    case 0x400: bpp = 16; break;
    case 0x500: bpp = 24; break;
    case 0x600: bpp = 32; break;
    // An unknown depth returns before any VBE register is touched, so the previous mode stays up.
    default: log_unimp("Unsupported bpp value\n"); return;
    }
    // The old mode is switched off first, so that size and depth can be placed directly in the
    // array; the enabling write further down makes the core take them up.
    ati_vbe_write(s, VBE_DISPI_INDEX_ENABLE, 0);
    s->vga.big_endian_fb = (r.config_cntl & 0xf) != 0;
    s->vga.vbe_regs[VBE_DISPI_INDEX_XRES] = uint16_t(width);
    s->vga.vbe_regs[VBE_DISPI_INDEX_YRES] = uint16_t(height);
    s->vga.vbe_regs[VBE_DISPI_INDEX_BPP] = uint16_t(bpp);
    // Enabled, linear framebuffer, memory kept.
    ati_vbe_write(
        s, VBE_DISPI_INDEX_ENABLE,
        VBE_DISPI_ENABLED | 0x40 | VBE_DISPI_NOCLEARMEM | ((r.dac_cntl & DAC_8BIT_EN) ? VBE_DISPI_8BIT_DAC : 0));
    // Pitch and offsets come after the enabling write, because enabling a mode in the Bochs VBE
    // interface resets the virtual width and both offsets.
    const uint32_t pitch = (r.crtc_pitch & 0x7ff) * 8;
    if (pitch) {
        ati_vbe_write(s, VBE_DISPI_INDEX_VIRT_WIDTH, pitch);
        const uint32_t bypp = (uint32_t(bpp) + 7) / 8;
        const uint32_t offs = r.crtc_offset & 0x07ffffff;
        const uint32_t line = pitch * bypp;
        // A zero remainder needs no write, as enabling the mode has already cleared the X offset.
        if (offs % line) {
            ati_vbe_write(s, VBE_DISPI_INDEX_X_OFFSET, (offs % line) / bypp);
        }
        ati_vbe_write(s, VBE_DISPI_INDEX_Y_OFFSET, offs / line);
    }
}

// ---- Cursor ----

uint32_t ati_cursor_source(const AtiVga* s) {
    return s->regs.cur_offset - (s->regs.cur_hv_offs >> 16) - (s->regs.cur_hv_offs & 0xffff) * 16;
}

// Sends the cursor image to the console. It does nothing while the guest holds the lock, since the
// registers may be half updated, nor in guest mode, where the scan-out hooks draw the cursor.
void ati_cursor_define(AtiVga* s) {
    if ((s->regs.cur_offset & CUR_LOCK) || s->cursor_guest_mode) {
        return;
    }
    // Video memory interleaves 8 bytes of AND mask with 8 bytes of XOR mask per row. They are
    // separated here into 64 * 8 = 512 bytes each, AND first.
    uint8_t data[1024];
    const uint32_t srcoff = ati_cursor_source(s);
    unsigned idx = 0;
    for (unsigned i = 0; i < 64; i++) {
        for (unsigned j = 0; j < 8; j++, idx++) {
            data[idx] = s->vga.vram_host[(srcoff + i * 16 + j) & s->vga.vbe_size_mask];
            data[512 + idx] = s->vga.vram_host[(srcoff + i * 16 + j + 8) & s->vga.vbe_size_mask];
        }
    }
    // The cursor object is made on first use and then refilled for each later image.
    if (!s->cursor) {
        s->cursor = cursor_create(64, 64);
    }
    cursor_fill_mono(s->cursor, s->regs.cur_color1, s->regs.cur_color0, &data[512], true, &data[0]);
    dpy_notify_cursor_image(s->vga.console, s->cursor);
}

// Hook of the VGA core, installed in guest cursor mode. It latches position and source for
// ati_cursor_draw_line and marks the affected lines for redrawing.
void ati_cursor_invalidate(VgaCommonState* vga) {
    // The core passes its own state, which is embedded in AtiVga, so subtracting the member's
    // offset gives the device.
    auto* s = reinterpret_cast<AtiVga*>(reinterpret_cast<uint8_t*>(vga) - offsetof(AtiVga, vga));
    // While locked, the latched values stay, so the cursor goes on being drawn where it was.
    if (s->regs.cur_offset & CUR_LOCK) {
        return;
    }
    // A hidden cursor counts as size 0, so switching it on or off is seen as a change like a move.
    const uint16_t size = (s->regs.crtc_gen_cntl & CRTC2_CUR_EN) ? 64 : 0;
    const uint32_t source = ati_cursor_source(s);
    if (s->cursor_size != size || s->vga.hw_cursor_x != s->regs.cur_hv_pos >> 16 ||
        s->vga.hw_cursor_y != (s->regs.cur_hv_pos & 0xffff) || s->cursor_offset != source) {
        vga_invalidate_lines(&s->vga, int(s->vga.hw_cursor_y), int(s->vga.hw_cursor_y) + 64);
        s->vga.hw_cursor_x = s->regs.cur_hv_pos >> 16;
        s->vga.hw_cursor_y = s->regs.cur_hv_pos & 0xffff;
        s->cursor_offset = source;
        s->cursor_size = size;
        if (size) {
            vga_invalidate_lines(&s->vga, int(s->vga.hw_cursor_y), int(s->vga.hw_cursor_y) + 64);
        }
    }
}

// Paints one cursor row over a finished scan line of 32-bit pixels. It uses the position and
// source latched by ati_cursor_invalidate, not the live position registers.
void ati_cursor_draw_line(VgaCommonState* vga, uint8_t* d, int scr_y) {
    auto* s = reinterpret_cast<AtiVga*>(reinterpret_cast<uint8_t*>(vga) - offsetof(AtiVga, vga));
    const uint32_t y = uint32_t(scr_y);
    // The high half of the vertical register is the last visible line, 479 for a height of 480,
    // hence the strict comparison.
    if (!(s->regs.crtc_gen_cntl & CRTC2_CUR_EN) || y < s->vga.hw_cursor_y || y >= s->vga.hw_cursor_y + 64 ||
        y > s->regs.crtc_v_total_disp >> 16) {
        return;
    }
    const uint32_t srcoff = s->cursor_offset + (y - s->vga.hw_cursor_y) * 16;
    const uint32_t h_disp = ((s->regs.crtc_h_total_disp >> 16) + 1) * 8;
    const uint32_t line_pixels = s->vga.last_scr_width;
    for (uint32_t i = 0; i < 8; i++) {
        // The mask wraps the guest-chosen offset within video memory.
        const uint8_t abits = s->vga.vram_host[(srcoff + i) & s->vga.vbe_size_mask];
        const uint8_t xbits = s->vga.vram_host[(srcoff + i + 8) & s->vga.vbe_size_mask];
        for (int j = 7; j >= 0; j--) {
            const uint32_t x = s->vga.hw_cursor_x + i * 8 + uint32_t(7 - j);
            // Stops at whichever ends first, the programmed width or the width of the line being
            // drawn. The columns only grow from here, so returning skips nothing visible.
            if (x >= h_disp || x >= line_pixels) {
                return;
            }
            uint32_t pixel;
            std::memcpy(&pixel, d + x * 4, 4);
            // Bit 7 is the leftmost pixel. AND 1 with XOR 0 leaves the pixel alone, AND 1 with XOR
            // 1 inverts it, and AND 0 paints one of the two cursor colours.
            const bool a = (abits >> j) & 1, b = (xbits >> j) & 1;
            if (a) {
                if (b) {
                    pixel ^= 0xffffffff;
                }
            } else {
                pixel = (b ? s->regs.cur_color1 : s->regs.cur_color0) | 0xff000000;
            }
            std::memcpy(d + x * 4, &pixel, 4);
        }
    }
}

// ---- DDC ----

uint32_t ati_ddc_bitbang(AtiVga* s, uint32_t value, int shift) {
    uint32_t ret = value & ~0xf00u;
    // A line that is not driven floats high, as on an open-drain bus, so clock is 0 just when it
    // is enabled and its level bit is 0.
    const int scl = (value & (1u << (shift + 17))) && !(value & (1u << (shift + 1))) ? 0 : 1;
    const int sda = (value & (1u << (shift + 16))) ? int((value >> shift) & 1) : 1;
    // Clock is set before data, and the state reported for data comes from the bus, so a low level
    // from the target reaches the guest.
    bitbang_i2c_set(&s->bbi2c, BITBANG_I2C_SCL, scl);
    const int result = bitbang_i2c_set(&s->bbi2c, BITBANG_I2C_SDA, sda);
    if (scl) {
        ret |= 1u << (shift + 9);
    }
    if (result) {
        ret |= 1u << (shift + 8);
    }
    return ret;
}

// ---- Registers ----

uint64_t ati_mm_read(AtiVga* s, hwaddr addr, unsigned size);
void ati_mm_write(AtiVga* s, hwaddr addr, uint64_t data, unsigned size);

// The indirect window: MM_INDEX selects a place and MM_DATA accesses it. A null data pointer means
// a read, and a write returns 0. The top bit of the index selects video memory, otherwise the
// index is a register offset.
uint64_t ati_mm_data(AtiVga* s, hwaddr addr, unsigned size, const uint64_t* data) {
    const hwaddr d = addr - MM_DATA;
    const uint32_t index = s->regs.mm_index;
    if (index & 0x80000000u) {
        const uint64_t vaddr = index & 0x7fffffffu;
        // The sum is formed in 64 bits, so it cannot wrap. An access that does not fit in video
        // memory reads 0 or is dropped.
        if (vaddr + size <= s->vga.vram_size) {
            uint8_t* p = s->vga.vram_host + vaddr;
            if (data) {
                // Bytes are assembled one by one, so video memory is little-endian whatever the
                // host is.
                for (unsigned i = 0; i < size; i++) {
                    p[i] = uint8_t(*data >> (8 * i));
                }
                // The write bypasses the memory core, so the changed range must be reported for
                // the display to be refreshed.
                memory_region_set_dirty(&s->vga.vram, vaddr, size);
            } else {
                uint64_t v = 0;
                for (unsigned i = 0; i < size; i++) {
                    v |= uint64_t(p[i]) << (8 * i);
                }
                return v;
            }
        }
        return 0;
    }
    // An index of 4 would lead back to MM_DATA and recurse without end, so indirect access starts
    // at offset 8. With index 0x140c a write arrives as a write to DST_WIDTH.
    if (index > MM_DATA + 3) {
        if (data) {
            ati_mm_write(s, index + d, *data, size);
            return 0;
        }
        return ati_mm_read(s, index + d, size);
    }
    if (data) {
        log_guest_error("ati_mm_write: mm_index too small: %u\n", index);
    } else {
        log_guest_error("ati_mm_read: mm_index too small: %u\n", index);
    }
    return 0;
}

// Registers matched over four offsets return the addressed bytes, while those matched at a single
// offset return their full value. An unmatched offset gives 0.
uint64_t ati_mm_read(AtiVga* s, hwaddr addr, unsigned size) {
    const AtiVgaRegs& r = s->regs;
    uint64_t val = 0;
    switch (addr) {
    case MM_INDEX: val = r.mm_index; break;
    case MM_DATA ... MM_DATA + 3: val = ati_mm_data(s, addr, size, nullptr); break;
    case BIOS_0_SCRATCH ... BIOS_0_SCRATCH + 32 - 1: {
        const unsigned i = unsigned(addr - BIOS_0_SCRATCH) / 4;
        // The Rage 128 has four of the eight scratch registers; the others read 0 there.
        if (is_rage128(s) && i > 3) {
            break;
        }
        val = ati_reg_read_offs(r.bios_scratch[i], addr - (BIOS_0_SCRATCH + i * 4), size);
        break;
    }
    case GEN_INT_CNTL: val = r.gen_int_cntl; break;
    case GEN_INT_STATUS: val = r.gen_int_status; break;
    case CRTC_GEN_CNTL ... CRTC_GEN_CNTL + 3:
        val = ati_reg_read_offs(r.crtc_gen_cntl, addr - CRTC_GEN_CNTL, size);
        break;
    case CRTC_EXT_CNTL ... CRTC_EXT_CNTL + 3:
        val = ati_reg_read_offs(r.crtc_ext_cntl, addr - CRTC_EXT_CNTL, size);
        break;
    case DAC_CNTL: val = r.dac_cntl; break;
    case GPIO_VGA_DDC: val = r.gpio_vga_ddc; break;
    case GPIO_DVI_DDC: val = r.gpio_dvi_ddc; break;
    case GPIO_MONID ... GPIO_MONID + 3: val = ati_reg_read_offs(r.gpio_monid, addr - GPIO_MONID, size); break;
    // Combines two VGA DAC ports in one register, the one at 0x3c7 in bits 16 and up and the one
    // at 0x3c8 in the low byte.
    case PALETTE_INDEX:
        val = (vga_register_read(&s->vga, 0x3c7) << 16) | (vga_register_read(&s->vga, 0x3c8) & 0xff);
        break;
    case PALETTE_DATA: val = vga_register_read(&s->vga, 0x3c9); break;
    case CONFIG_CNTL: val = r.config_cntl; break;
    case CONFIG_MEMSIZE:
    case CONFIG_APER_SIZE: val = s->vga.vram_size; break;
    // The base addresses are read live from the PCI configuration, BAR 0 for video memory and BAR
    // 2 for the registers. The mask removes the flag bits at the bottom of a BAR.
    case CONFIG_APER_0_BASE:
    case CONFIG_APER_1_BASE: val = pci_get_long(&s->config[0x10]) & 0xfffffff0; break;
    case CONFIG_REG_1_BASE: val = pci_get_long(&s->config[0x18]) & 0xfffffff0; break;
    case CONFIG_REG_APER_SIZE: val = ATI_MMREGS_SIZE; break;
    case MC_STATUS: val = 5; break;
    case MEM_SDRAM_MODE_REG: val = is_rage128(s) ? 0 : 0x10100000; break;
    case CRTC_H_TOTAL_DISP: val = r.crtc_h_total_disp; break;
    case CRTC_H_SYNC_STRT_WID: val = r.crtc_h_sync_strt_wid; break;
    case CRTC_V_TOTAL_DISP: val = r.crtc_v_total_disp; break;
    case CRTC_V_SYNC_STRT_WID: val = r.crtc_v_sync_strt_wid; break;
    case CRTC_OFFSET: val = r.crtc_offset; break;
    case CRTC_OFFSET_CNTL: val = r.crtc_offset_cntl; break;
    case CRTC_PITCH: val = r.crtc_pitch; break;
    case CUR_OFFSET ... CUR_OFFSET + 3: val = ati_reg_read_offs(r.cur_offset, addr - CUR_OFFSET, size); break;
    // The lock is stored once, in cur_offset, and shown in the position and offset registers as
    // well.
    case CUR_HORZ_VERT_POSN ... CUR_HORZ_VERT_POSN + 3:
        val = ati_reg_read_offs(r.cur_hv_pos | (r.cur_offset & CUR_LOCK), addr - CUR_HORZ_VERT_POSN, size);
        break;
    case CUR_HORZ_VERT_OFF ... CUR_HORZ_VERT_OFF + 3:
        val = ati_reg_read_offs(r.cur_hv_offs | (r.cur_offset & CUR_LOCK), addr - CUR_HORZ_VERT_OFF, size);
        break;
    case CUR_CLR0 ... CUR_CLR0 + 3: val = ati_reg_read_offs(r.cur_color0, addr - CUR_CLR0, size); break;
    case CUR_CLR1 ... CUR_CLR1 + 3: val = ati_reg_read_offs(r.cur_color1, addr - CUR_CLR1, size); break;
    // A fixed value; no engine state feeds into it.
    case RBBM_STATUS:
    case GUI_STAT: val = 64; break;
    case PCI_CONFIG_MIRROR ... PCI_CONFIG_MIRROR + 0xff:
        val = pci_default_read_config(s, uint32_t(addr - PCI_CONFIG_MIRROR), int(size));
        break;
    case DST_OFFSET: val = r.dst_offset; break;
    case DST_PITCH:
        val = r.dst_pitch;
        // Here the tiling flag shares the pitch register on the Rage 128, while the RV100 sets it
        // through DST_TILE.
        if (is_rage128(s)) {
            val |= r.dst_tile << 16;
        }
        break;
    case DST_WIDTH: val = r.dst_width; break;
    case DST_HEIGHT: val = r.dst_height; break;
    case SRC_X: val = r.src_x; break;
    case SRC_Y: val = r.src_y; break;
    case DST_X: val = r.dst_x; break;
    case DST_Y: val = r.dst_y; break;
    case DP_GUI_MASTER_CNTL: val = r.dp_gui_master_cntl; break;
    case DP_BRUSH_BKGD_CLR: val = r.dp_brush_bkgd_clr; break;
    case DP_BRUSH_FRGD_CLR: val = r.dp_brush_frgd_clr; break;
    case SRC_OFFSET: val = r.src_offset; break;
    case SRC_PITCH:
        val = r.src_pitch;
        if (is_rage128(s)) {
            val |= r.src_tile << 16;
        }
        break;
    case DP_SRC_FRGD_CLR: val = r.dp_src_frgd_clr; break;
    case DP_SRC_BKGD_CLR: val = r.dp_src_bkgd_clr; break;
    case DP_CNTL: val = r.dp_cntl; break;
    case DP_DATATYPE: val = r.dp_datatype; break;
    case DP_MIX: val = r.dp_mix; break;
    case DP_WRITE_MASK: val = r.dp_write_mask; break;
    case DEFAULT_OFFSET:
        val = r.default_offset;
        // The RV100 packs offset, pitch and tiling in one register, so the read reverses the
        // write. Writing 0x40400001 stores offset 0x400, pitch 0x40 and tile 1, which combine to
        // the same value again.
        if (!is_rage128(s)) {
            val = (val >> 10) | (uint64_t(r.default_pitch) << 16) | (uint64_t(r.default_tile) << 30);
        }
        break;
    case DEFAULT_PITCH: val = r.default_pitch | (r.default_tile << 16); break;
    case DEFAULT_SC_BOTTOM_RIGHT: val = r.default_sc_bottom_right; break;
    default: break;
    }
    // Accesses from CUR_OFFSET to CUR_CLR1 are kept out of the trace, as in ati_mm_write.
    if (addr < CUR_OFFSET || addr > CUR_CLR1) {
        trace_ati_mm_read(size, uint64_t(addr), ati_register_name(addr), val);
    }
    return val;
}

// Shared by the cursor position and hot spot registers. Both carry the lock, which lets the guest
// change several registers and have the image rebuilt once, when the lock is released.
void ati_cursor_position_write(AtiVga* s, uint32_t* reg, hwaddr offs, uint64_t data, unsigned size, uint32_t mask,
                               bool notify) {
    AtiVgaRegs& r = s->regs;
    // The lock is merged in before the write, so a narrow write to other bytes does not release
    // it.
    uint32_t t = *reg | (r.cur_offset & CUR_LOCK);
    ati_reg_write_offs(&t, unsigned(offs), data, size);
    *reg = t & mask;
    if (t & CUR_LOCK) {
        r.cur_offset |= CUR_LOCK;
    } else if (r.cur_offset & CUR_LOCK) {
        // The lock must be cleared before the image is rebuilt, because ati_cursor_define returns
        // early while it is set.
        r.cur_offset &= ~CUR_LOCK;
        ati_cursor_define(s);
    }
    if (notify && !s->cursor_guest_mode && (r.crtc_gen_cntl & CRTC2_CUR_EN) && !(t & CUR_LOCK)) {
        dpy_notify_pointer(s->vga.console, int(t >> 16), int(t & 0xffff), true);
    }
}

void ati_mm_write(AtiVga* s, hwaddr addr, uint64_t data, unsigned size) {
    AtiVgaRegs& r = s->regs;
    if (addr < CUR_OFFSET || addr > CUR_CLR1) {
        trace_ati_mm_write(size, uint64_t(addr), ati_register_name(addr), data);
    }
    // Plain registers take this value whole, with reserved bits masked off. Those that accept byte
    // accesses use data with the byte offset instead.
    const uint32_t v = uint32_t(data);
    switch (addr) {
    // Clearing the low two bits keeps the index on a register boundary, which the range test in
    // ati_mm_data relies on.
    case MM_INDEX: r.mm_index = v & ~3u; break;
    case MM_DATA ... MM_DATA + 3: ati_mm_data(s, addr, size, &data); break;
    case BIOS_0_SCRATCH ... BIOS_0_SCRATCH + 32 - 1: {
        const unsigned i = unsigned(addr - BIOS_0_SCRATCH) / 4;
        if (is_rage128(s) && i > 3) {
            break;
        }
        ati_reg_write_offs(&r.bios_scratch[i], unsigned(addr - (BIOS_0_SCRATCH + i * 4)), data, size);
        break;
    }
    case GEN_INT_CNTL:
        r.gen_int_cntl = v;
        // Enabling the interrupt raises a vertical blank at once and starts the period. Disabling
        // stops the timer but keeps a status bit that is already set.
        if (v & CRTC_VBLANK_INT) {
            ati_vga_vblank_irq(s);
        } else {
            timer_cancel(&s->vblank_timer);
            ati_vga_update_irq(s);
        }
        break;
    case GEN_INT_STATUS:
        // Writing 1 clears a status bit and writing 0 leaves it. The mask limits this to the bits
        // the chip lets the guest acknowledge.
        r.gen_int_status &= ~(v & (is_rage128(s) ? 0x000f040fu : 0xfc080effu));
        ati_vga_update_irq(s);
        break;
    case CRTC_GEN_CNTL ... CRTC_GEN_CNTL + 3: {
        const uint32_t old = r.crtc_gen_cntl;
        ati_reg_write_offs(&r.crtc_gen_cntl, unsigned(addr - CRTC_GEN_CNTL), data, size);
        // Acts when the cursor is switched on or off. In guest mode this sets the forced shadow of
        // the VGA core; otherwise the image is defined before the pointer is shown.
        if ((r.crtc_gen_cntl & CRTC2_CUR_EN) != (old & CRTC2_CUR_EN)) {
            if (s->cursor_guest_mode) {
                s->vga.shadow_forced = (r.crtc_gen_cntl & CRTC2_CUR_EN) != 0;
            } else {
                if (r.crtc_gen_cntl & CRTC2_CUR_EN) {
                    ati_cursor_define(s);
                }
                dpy_notify_pointer(s->vga.console, int(r.cur_hv_pos >> 16), int(r.cur_hv_pos & 0xffff),
                                   (r.crtc_gen_cntl & CRTC2_CUR_EN) != 0);
            }
        }
        // A change of pixel width alone does not switch the mode; the new width is picked up by
        // the next switch.
        if ((r.crtc_gen_cntl & (CRTC2_EXT_DISP_EN | CRTC2_EN)) != (old & (CRTC2_EXT_DISP_EN | CRTC2_EN))) {
            ati_vga_switch_mode(s);
        }
        break;
    }
    case CRTC_EXT_CNTL ... CRTC_EXT_CNTL + 3: {
        const uint32_t old = r.crtc_ext_cntl;
        ati_reg_write_offs(&r.crtc_ext_cntl, unsigned(addr - CRTC_EXT_CNTL), data, size);
        // Bit 5 of the VGA attribute index connects the palette to the display, so clearing it
        // blanks the screen and setting it brings the picture back.
        if (r.crtc_ext_cntl & CRT_CRTC_DISPLAY_DIS) {
            s->vga.ar_index &= ~0x20;
        } else {
            s->vga.ar_index |= 0x20;
            ati_vga_switch_mode(s);
        }
        if ((old ^ r.crtc_ext_cntl) & CRT_CRTC_DISPLAY_DIS) {
            ati_vga_switch_mode(s);
        }
        break;
    }
    case DAC_CNTL:
        r.dac_cntl = v & 0xffffe3ff;
        s->vga.dac_8bit_mode = (v & DAC_8BIT_EN) != 0;
        break;
    case GPIO_VGA_DDC: break;
    // The RV100 reaches the monitor through this register and the Rage 128 through GPIO_MONID.
    // Both drive the same I2C bus, with the pins one bit further up on the Rage 128.
    case GPIO_DVI_DDC:
        if (!is_rage128(s)) {
            r.gpio_dvi_ddc = ati_ddc_bitbang(s, v, 0);
        }
        break;
    case GPIO_MONID ... GPIO_MONID + 3:
        if (is_rage128(s)) {
            ati_reg_write_offs(&r.gpio_monid, unsigned(addr - GPIO_MONID), data, size);
            // The exchange runs when the enable byte or the pins' byte was written.
            if ((r.gpio_monid & (1u << 25)) && ((addr <= GPIO_MONID + 2 && addr + size > GPIO_MONID + 2) ||
                                                (addr == GPIO_MONID && (r.gpio_monid & 0x60000)))) {
                r.gpio_monid = ati_ddc_bitbang(s, r.gpio_monid, 1);
            }
        }
        break;
    case PALETTE_INDEX ... PALETTE_INDEX + 3:
        // A full write sets both DAC indexes. A narrow one sets the write index at offset 0 and
        // the read index at the upper offsets.
        if (size == 4) {
            vga_register_write(&s->vga, 0x3c7, (v >> 16) & 0xff);
            vga_register_write(&s->vga, 0x3c8, v & 0xff);
        } else if (addr == PALETTE_INDEX) {
            vga_register_write(&s->vga, 0x3c8, v & 0xff);
        } else {
            vga_register_write(&s->vga, 0x3c7, v & 0xff);
        }
        break;
    case PALETTE_DATA ... PALETTE_DATA + 3: {
        // A narrow write is first moved to its place in the word. The swap then puts red lowest,
        // so 0x00112233 reaches the DAC as 0x11, 0x22, 0x33, the order red, green, blue that the
        // port expects.
        uint32_t p = uint32_t(data << ((addr - PALETTE_DATA) * 8));
        p = __builtin_bswap32(p) >> 8;
        vga_register_write(&s->vga, 0x3c9, p & 0xff);
        vga_register_write(&s->vga, 0x3c9, (p >> 8) & 0xff);
        vga_register_write(&s->vga, 0x3c9, (p >> 16) & 0xff);
        break;
    }
    case CONFIG_CNTL: r.config_cntl = v; break;
    // The masks also bound the mode: 11 bits allow a width of 2048 * 8 = 16384 pixels, and the 12
    // bits of the vertical register allow 4096 lines.
    case CRTC_H_TOTAL_DISP: r.crtc_h_total_disp = v & 0x07ff07ff; break;
    case CRTC_H_SYNC_STRT_WID: r.crtc_h_sync_strt_wid = v & 0x17bf1fff; break;
    case CRTC_V_TOTAL_DISP: r.crtc_v_total_disp = v & 0x0fff0fff; break;
    case CRTC_V_SYNC_STRT_WID: r.crtc_v_sync_strt_wid = v & 0x009f0fff; break;
    case CRTC_OFFSET: r.crtc_offset = v & 0xc7ffffff; break;
    case CRTC_OFFSET_CNTL: r.crtc_offset_cntl = v; break;
    case CRTC_PITCH: r.crtc_pitch = v & 0x07ff07ff; break;
    case CUR_OFFSET ... CUR_OFFSET + 3: {
        uint32_t t = r.cur_offset;
        ati_reg_write_offs(&t, unsigned(addr - CUR_OFFSET), data, size);
        t &= 0x87fffff0;
        // A write that releases the lock also changes the value, so the image is rebuilt in that
        // case too.
        if (r.cur_offset != t) {
            r.cur_offset = t;
            ati_cursor_define(s);
        }
        break;
    }
    case CUR_HORZ_VERT_POSN ... CUR_HORZ_VERT_POSN + 3:
        ati_cursor_position_write(s, &r.cur_hv_pos, addr - CUR_HORZ_VERT_POSN, data, size, 0x3fff0fff, true);
        break;
    case CUR_HORZ_VERT_OFF: ati_cursor_position_write(s, &r.cur_hv_offs, 0, data, size, 0x003f003f, false); break;
    case CUR_CLR0 ... CUR_CLR0 + 3: {
        uint32_t t = r.cur_color0;
        ati_reg_write_offs(&t, unsigned(addr - CUR_CLR0), data, size);
        t &= 0xffffff;
        if (r.cur_color0 != t) {
            r.cur_color0 = t;
            ati_cursor_define(s);
        }
        break;
    }
    case CUR_CLR1 ... CUR_CLR1 + 3:
        ati_reg_write_offs(&r.cur_color1, unsigned(addr - CUR_CLR1), data, size);
        r.cur_color1 &= 0xffffff;
        ati_cursor_define(s);
        break;
    case DST_OFFSET: r.dst_offset = is_rage128(s) ? v & 0xfffffff0 : v & ~0x3ffu; break;
    case DST_PITCH:
        if (is_rage128(s)) {
            r.dst_pitch = v & 0x3fff;
            r.dst_tile = (v >> 16) & 1;
        } else {
            r.dst_pitch = v & 0x3ff0;
        }
        break;
    case DST_TILE:
        if (!is_rage128(s)) {
            r.dst_tile = v & 3;
        }
        break;
    // Writing a width starts the blit, here and in the packed registers that contain one.
    // Coordinates, height, colours and pitches must therefore be written before it.
    case DST_WIDTH:
        r.dst_width = v & 0x3fff;
        ati_2d_blit(s);
        break;
    case DST_HEIGHT: r.dst_height = v & 0x3fff; break;
    case SRC_X: r.src_x = v & 0x3fff; break;
    case SRC_Y: r.src_y = v & 0x3fff; break;
    case DST_X: r.dst_x = v & 0x3fff; break;
    case DST_Y: r.dst_y = v & 0x3fff; break;
    // Sets offset, pitch and tiling together, in a layout that differs by chip. On the Rage 128,
    // 0x01000100 gives offset 0x100 << 5 = 0x2000 and pitch 8; on the RV100, 0x01000008 gives
    // offset 8 << 10 = 0x2000 and pitch 0x100.
    case SRC_PITCH_OFFSET:
        if (is_rage128(s)) {
            r.src_offset = (v & 0x1fffff) << 5;
            r.src_pitch = (v & 0x7fe00000) >> 21;
            r.src_tile = v >> 31;
        } else {
            r.src_offset = (v & 0x3fffff) << 10;
            r.src_pitch = (v & 0x3fc00000) >> 16;
            r.src_tile = (v >> 30) & 1;
        }
        break;
    case DST_PITCH_OFFSET:
        if (is_rage128(s)) {
            r.dst_offset = (v & 0x1fffff) << 5;
            r.dst_pitch = (v & 0x7fe00000) >> 21;
            r.dst_tile = v >> 31;
        } else {
            r.dst_offset = (v & 0x3fffff) << 10;
            r.dst_pitch = (v & 0x3fc00000) >> 16;
            r.dst_tile = v >> 30;
        }
        break;
    case SRC_Y_X:
        r.src_x = v & 0x3fff;
        r.src_y = (v >> 16) & 0x3fff;
        break;
    case DST_Y_X:
        r.dst_x = v & 0x3fff;
        r.dst_y = (v >> 16) & 0x3fff;
        break;
    case DST_HEIGHT_WIDTH:
        r.dst_width = v & 0x3fff;
        r.dst_height = (v >> 16) & 0x3fff;
        ati_2d_blit(s);
        break;
    // Also overwrites dp_datatype and dp_mix with fields gathered from this word, so a guest that
    // wants other values writes those registers afterwards. For example 0x02f036d0 gives datatype
    // 0x30d06 and mix 0x00f00200.
    case DP_GUI_MASTER_CNTL:
        r.dp_gui_master_cntl = v & 0xf800000f;
        r.dp_datatype = ((v & 0xf00) >> 8) | ((v & 0xf0) << 4) | ((v & 0x3000) << 4) | ((v & 0x4000) << 16);
        r.dp_mix = (v & 0x00ff0000) | ((v & 0x07000000) >> 16);
        break;
    case DP_BRUSH_BKGD_CLR: r.dp_brush_bkgd_clr = v; break;
    case DP_BRUSH_FRGD_CLR: r.dp_brush_frgd_clr = v; break;
    case DST_WIDTH_X:
        r.dst_x = v & 0x3fff;
        r.dst_width = (v >> 16) & 0x3fff;
        ati_2d_blit(s);
        break;
    case SRC_X_Y:
        r.src_y = v & 0x3fff;
        r.src_x = (v >> 16) & 0x3fff;
        break;
    case DST_X_Y:
        r.dst_y = v & 0x3fff;
        r.dst_x = (v >> 16) & 0x3fff;
        break;
    case DST_WIDTH_HEIGHT:
        r.dst_height = v & 0x3fff;
        r.dst_width = (v >> 16) & 0x3fff;
        ati_2d_blit(s);
        break;
    // Holds no width, so unlike the other packed size registers it does not start a blit.
    case DST_HEIGHT_Y:
        r.dst_y = v & 0x3fff;
        r.dst_height = (v >> 16) & 0x3fff;
        break;
    case SRC_OFFSET: r.src_offset = is_rage128(s) ? v & 0xfffffff0 : v & ~0x3ffu; break;
    case SRC_PITCH:
        if (is_rage128(s)) {
            r.src_pitch = v & 0x3fff;
            r.src_tile = (v >> 16) & 1;
        } else {
            r.src_pitch = v & 0x3ff0;
        }
        break;
    case DP_CNTL: r.dp_cntl = v; break;
    case DP_DATATYPE: r.dp_datatype = v & 0xe0070f0f; break;
    case DP_MIX: r.dp_mix = v & 0x00ff0700; break;
    case DP_WRITE_MASK: r.dp_write_mask = v; break;
    case DEFAULT_OFFSET:
        if (is_rage128(s)) {
            r.default_offset = v & 0xfffffff0;
        } else {
            r.default_offset = (v & 0x3fffff) << 10;
            r.default_pitch = (v & 0x3fc00000) >> 16;
            r.default_tile = v >> 30;
        }
        break;
    // Ignored on the RV100, which receives its default pitch and tiling through DEFAULT_OFFSET.
    case DEFAULT_PITCH:
        if (is_rage128(s)) {
            r.default_pitch = v & 0x3fff;
            r.default_tile = (v >> 16) & 1;
        }
        break;
    case DEFAULT_SC_BOTTOM_RIGHT: r.default_sc_bottom_right = v & 0x3fff3fff; break;
    default: break;
    }
}

constexpr MemoryRegionOps ati_mm_ops{
    .read = hook<ati_mm_read>,
    .write = hook<ati_mm_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

// ---- Life cycle ----

void ati_vga_realize(AtiVga* s, Error** errp) {
    // A known model name overrides the device id property; an unknown one leaves that id in place
    // with a warning.
    if (s->model) {
        if (*s->model == "rage128p") {
            s->dev_id = PCI_DEVICE_ID_ATI_RAGE128_PF;
        } else if (*s->model == "rv100") {
            s->dev_id = PCI_DEVICE_ID_ATI_RADEON_QY;
        } else {
            warn_report_msg("Unknown ATI VGA model name, using default rage128p");
        }
    }
    if (s->dev_id != PCI_DEVICE_ID_ATI_RAGE128_PF && s->dev_id != PCI_DEVICE_ID_ATI_RADEON_QY) {
        error_set_msg(errp, "Unknown ATI VGA device id, only 0x5046 and 0x5159 are supported");
        return;
    }
    // The class carries the Rage 128 id, so the chosen id is written into this device's
    // configuration space.
    pci_set_word(&s->config[PCI_DEVICE_ID], s->dev_id);
    // The size is raised before the VGA core is initialised, so that the core starts with the
    // corrected value.
    if (s->dev_id == PCI_DEVICE_ID_ATI_RADEON_QY && s->vga.vram_size_mb < 16) {
        warn_report_msg("Too small video memory for device id");
        s->vga.vram_size_mb = 16;
    }

    VgaCommonState* vga = &s->vga;
    if (!vga_common_init(vga, s, errp)) {
        return;
    }
    vga_attach_legacy(vga, s, pci_address_space(s), pci_address_space_io(s), true);
    // The console takes its operations from the VGA core, so it follows the core's initialisation.
    vga->console = graphic_console_create(s, 0, vga->hw_ops, vga);
    if (s->cursor_guest_mode) {
        vga->cursor_invalidate = ati_cursor_invalidate;
        vga->cursor_draw_line = ati_cursor_draw_line;
    }

    // DDC: the EDID target on a bit-banged bus.
    I2CBus* i2cbus = i2c_init_bus(s, "ati-vga.ddc");
    bitbang_i2c_init(&s->bbi2c, i2cbus);
    // 0x50 is the standard I2C address at which a monitor answers with its EDID.
    I2CSlave* ddc = i2c_slave_new("i2c-ddc", 0x50);
    i2c_slave_realize_and_unref(ddc, i2cbus, &error_abort);

    memory_region_init_with_ops(&s->mm, s, &ati_mm_ops, s, "ati.mmregs", ATI_MMREGS_SIZE);
    // The I/O BAR shows the first 256 bytes of the register file. Registers above that are reached
    // from I/O space through MM_INDEX and MM_DATA, which lie inside the alias.
    memory_region_init_as_alias(&s->io, s, "ati.io", &s->mm, 0, 0x100);
    // The BAR numbers matter to the guest: CONFIG_APER_0_BASE reports BAR 0 and CONFIG_REG_1_BASE
    // reports BAR 2.
    pci_register_bar(s, 0, PCI_BASE_ADDRESS_MEM_PREFETCH, &vga->vram);
    pci_register_bar(s, 1, PCI_BASE_ADDRESS_SPACE_IO, &s->io);
    pci_register_bar(s, 2, PCI_BASE_ADDRESS_SPACE_MEMORY, &s->mm);
    s->config[PCI_INTERRUPT_PIN] = 1;
    // Prepared but not started; it runs once the guest enables the vertical-blank interrupt.
    timer_setup(&s->vblank_timer, ZovaClockType::Virtual, SCALE_NS, {ati_vga_vblank_irq, s});
}

void ati_vga_reset(AtiVga* s) {
    // The timer re-arms itself, so without this the ticks would carry on across the reset.
    timer_cancel(&s->vblank_timer);
    ati_vga_update_irq(s);
    vga_reset_state(&s->vga);
}

// The timer holds a pointer to the device and must be stopped before the device goes away. The
// console is detached because it refers to the embedded VGA core.
void ati_vga_exit(AtiVga* s) {
    timer_cancel(&s->vblank_timer);
    vga_detach_legacy(&s->vga);
    graphic_console_detach(s->vga.console);
    vmstate_unregister_ram_region(&s->vga.vram);
}

constexpr Property ati_vga_properties[] = {
    PROPERTY(AtiVga, vga.vram_size_mb, "vgamem_mb", uint32_t(16)),
    PROPERTY(AtiVga, model, "model"),
    PROPERTY(AtiVga, dev_id, "x-device-id", uint16_t(PCI_DEVICE_ID_ATI_RAGE128_PF)),
    PROPERTY(AtiVga, cursor_guest_mode, "guest_hwcursor", false),
};

// The ids set here are defaults for the type, and realize replaces the device id when another
// model was chosen.
void ati_vga_class_init(PCIDeviceClass* k) {
    k->realize = hook<ati_vga_realize>;
    k->exit = hook<ati_vga_exit>;
    k->reset = hook<ati_vga_reset>;
    k->romfile = "vgabios-ati.bin";
    k->vendor_id = PCI_VENDOR_ID_ATI;
    k->device_id = PCI_DEVICE_ID_ATI_RAGE128_PF;
    k->class_id = PCI_CLASS_DISPLAY_VGA;
    k->categories |= DEVICE_CATEGORY_DISPLAY;
    k->hotpluggable = false;
    device_class_set_props(k, ati_vga_properties);
}

const TypeRegistration<AtiVga> ati_vga_type{{
    .name = "ati-vga",
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<ati_vga_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace
}  // namespace zova
