// The S1D13745 controller: PLL, clock, timing, look-up-table and power registers kept for read-back, and the
// memory data port through which the host streams an input window that is converted into the 32-bit frame memory
// and from there copied to the console.

#include "hw/display/blizzard.h"
#include "base/util/error_report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/util/hook.h"
#include "ui/console.h"

namespace zova {

namespace {

constexpr size_t FRAMEBUFFER_SIZE = 0x180000;

using BlizzardFn = void (*)(uint32_t* dest, const uint8_t* src, int width);

}  // namespace

struct BlizzardState {
    uint8_t reg = 0;

    int pll = 0;
    int pll_range = 0;
    int pll_ctrl = 0;
    uint8_t pll_mode = 0;
    uint8_t clksel = 0;
    int memenable = 0;
    int memrefresh = 0;
    uint8_t timing[3] = {};
    int priority = 0;
    uint8_t lcd_config = 0;
    int x = 0;
    int y = 0;
    uint8_t mode = 0;
    uint8_t effect = 0;
    uint8_t iformat = 0;
    uint8_t source = 0;
    int ix[2] = {};
    int iy[2] = {};
    int ox[2] = {};
    int oy[2] = {};
    uint8_t lut[32] = {};
    int lut_index = 0;
    uint8_t gamma[256] = {};
    uint8_t gamma_index = 0;
    uint8_t byte_regs[256] = {};  ///< The registers that are only stored and read back.

    bool enable = false;
    bool blank = false;
    int bpp = 0;
    bool invalidate = false;
    int mx[2] = {};
    int my[2] = {};

    std::vector<uint32_t> fb = std::vector<uint32_t>(FRAMEBUFFER_SIZE / 4);
    ZovaConsole* con = nullptr;
    const BlizzardFn* line_fn_tab[2] = {};

    struct {
        int x = 0, y = 0, dx = 0, dy = 0, len = 0;
        std::vector<uint8_t> buf;
        const uint8_t* data = nullptr;
        size_t avail = 0;  ///< Bytes readable at `data`.
        size_t ptr = 0;    ///< Write position in `buf`, in bytes.
        int angle = 0;
        int pitch = 0;
        int bpp = 0;  ///< Bytes a pixel, as the input format was when the transfer was set up.
        BlizzardFn line_fn = nullptr;
    } data;
};

namespace {

// ---- Line converters ----

void blizzard_draw_line16(uint32_t* dest, const uint8_t* src, int width) {
    for (int i = 0; i < width; i++, src += 2) {
        const unsigned w = unsigned(src[0]) | unsigned(src[1]) << 8;
        *dest++ = ((w >> 11) << 3) << 16 | (((w >> 5) & 0x3f) << 2) << 8 | (w & 0x1f) << 3;
    }
}

// Two pixels in six bytes; a lone last pixel uses the first half.
void blizzard_draw_line24(uint32_t* dest, const uint8_t* src, int width) {
    for (int i = 0; i < width; i += 2, src += 6) {
        *dest++ = uint32_t(src[1]) << 16 | uint32_t(src[0]) << 8 | src[3];
        if (i + 1 < width) {
            *dest++ = uint32_t(src[2]) << 16 | uint32_t(src[5]) << 8 | src[4];
        }
    }
}

void blizzard_draw_line32(uint32_t* dest, const uint8_t* src, int width) {
    for (int i = 0; i < width; i++, src += 4) {
        *dest++ = uint32_t(src[0]) << 16 | uint32_t(src[3]) << 8 | src[2];
    }
}

template <auto F>
void blizzard_draw_line(uint32_t* dest, const uint8_t* src, int width) {
    F(dest, src, width);
}

constexpr BlizzardFn blizzard_draw_fn_32[16] = {
    nullptr,
    blizzard_draw_line<blizzard_draw_line16>,
    blizzard_draw_line<blizzard_draw_line24>,
    blizzard_draw_line<blizzard_draw_line24>,
    nullptr,
    nullptr,
    blizzard_draw_line<blizzard_draw_line32>,
    blizzard_draw_line<blizzard_draw_line32>,
};
constexpr BlizzardFn blizzard_draw_fn_r_32[16] = {};

constexpr int blizzard_iformat_bpp[16] = {0, 2, 3, 3, 0, 0, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0};

// ---- Transfers ----

bool blizzard_transfer_setup(BlizzardState* s) {
    if (s->bpp == 0 || s->ix[1] < s->ix[0] || s->iy[1] < s->iy[0]) {
        return false;
    }
    s->data.angle = s->effect & 3;
    s->data.line_fn = s->line_fn_tab[s->data.angle != 0][s->iformat];
    s->data.bpp = s->bpp;
    s->data.x = s->ix[0];
    s->data.y = s->iy[0];
    s->data.dx = s->ix[1] - s->ix[0] + 1;
    s->data.dy = s->iy[1] - s->iy[0] + 1;
    s->data.pitch = s->data.dx;
    const size_t length = size_t(s->bpp) * s->data.dx * s->data.dy;
    // Room for the second half of a last odd pixel pair, which the 24-bit converter reads.
    if (s->data.buf.size() < length + 6) {
        s->data.buf.resize(length + 6);
    }
    s->data.data = s->data.buf.data();
    s->data.avail = s->data.buf.size();
    s->data.ptr = 0;
    s->data.len = int(length / 2);
    return true;
}

void blizzard_window(BlizzardState* s) {
    if (!s->data.line_fn) {
        return;
    }
    const int x = s->data.x;
    const int y = s->data.y;
    s->mx[0] = std::min(s->mx[0], x);
    s->mx[1] = std::max(s->mx[1], x + s->data.dx);
    s->my[0] = std::min(s->my[0], y);
    s->my[1] = std::max(s->my[1], y + s->data.dy);

    // The frame memory holds rows of the display's width; nothing is drawn beyond it.
    const int stride = s->x;
    if (stride <= 0 || x >= stride) {
        return;
    }
    const int cols = std::min(s->data.dx, stride - x);
    const int max_rows = int(s->fb.size() / size_t(stride));
    const uint8_t* src = s->data.data;
    // The converter was chosen with the transfer: its depth, not the input format's of now, is what it reads.
    const int bpp = s->data.bpp;
    const size_t src_pitch = size_t(bpp) * s->data.pitch;
    // What a converter reads of a row: pairs of pixels in six bytes at 24 bits.
    const size_t row_read = bpp == 3 ? size_t(cols + 1) / 2 * 6 : size_t(cols) * bpp;
    for (int row = 0; row < s->data.dy && y + row < max_rows; row++, src += src_pitch) {
        if (size_t(row) * src_pitch + row_read > s->data.avail) {
            break;
        }
        s->data.line_fn(&s->fb[size_t(y + row) * stride + x], src, cols);
    }
}

void blizzard_data_port(BlizzardState* s, uint16_t value) {
    if (s->data.len == 0) {
        if (s->source > 3 || !blizzard_transfer_setup(s)) {
            return;
        }
    }
    s->data.buf[s->data.ptr] = uint8_t(value);
    s->data.buf[s->data.ptr + 1] = uint8_t(value >> 8);
    s->data.ptr += 2;
    if (--s->data.len == 0) {
        blizzard_window(s);
    }
}

void blizzard_source(BlizzardState* s, uint16_t value) {
    s->source = value & 7;
    const bool same = (s->effect & 8) ||
                      (s->ix[0] == s->ox[0] && s->ix[1] == s->ox[1] && s->iy[0] == s->oy[0] && s->iy[1] == s->oy[1]);
    const bool even = ((s->iy[1] - s->iy[0]) & 1) && ((s->ix[1] - s->ix[0]) & 1) && ((s->ox[1] - s->ox[0]) & 1) &&
                      ((s->oy[1] - s->oy[0]) & 1);
    if (!same || !even) {
        error_print_fmt("%s: Illegal input/output window positions\n", "blizzard_reg_write");
    }
    if (s->source <= 3) {
        blizzard_transfer_setup(s);
    }
}

// ---- Registers ----

void blizzard_set10(int* field, bool high, uint16_t value) {
    *field = high ? (*field & 0xff) | (value & 3) << 8 : (*field & 0x300) | (value & 0xff);
}

void blizzard_reg_write(BlizzardState* s, uint8_t reg, uint16_t value) {
    const char* name = "blizzard_reg_write";
    switch (reg) {
    case 0x04: s->pll = (value & 0x3f) + 1; break;
    case 0x06: s->pll_range = value & 3; break;
    case 0x08: s->pll_ctrl = (s->pll_ctrl & 0xf00) | (value & 0xff); break;
    case 0x0a: s->pll_ctrl = (s->pll_ctrl & 0xff) | (value & 0xf) << 8; break;
    case 0x0c:
        s->pll_mode = value & 0x77;
        if ((value & 3) == 0 || (value & 3) == 3) {
            error_print_fmt("%s: wrong PLL Control bits (%i)\n", name, value & 3);
        }
        break;
    case 0x0e: s->clksel = uint8_t(value); break;
    case 0x10: s->memenable = value & 1; break;
    case 0x14: break;
    case 0x18: s->memrefresh = (s->memrefresh & 0xf00) | (value & 0xff); break;
    case 0x1a: s->memrefresh = (s->memrefresh & 0xff) | (value & 0xf) << 8; break;
    case 0x1c: s->timing[0] = value & 0x7f; break;
    case 0x1e: s->timing[1] = value & 0x17; break;
    case 0x20: s->timing[2] = value & 0x35; break;
    case 0x24: s->priority = value & 1; break;
    case 0x28:
        s->lcd_config = uint8_t(value);
        if (value & 0x80) {
            error_print_fmt("%s: data swap not supported!\n", name);
        }
        break;
    case 0x2a: s->x = int(value & 0xff) * 8; break;
    case 0x2e: blizzard_set10(&s->y, false, value); break;
    case 0x30: blizzard_set10(&s->y, true, value); break;
    case 0x2c:
    case 0x32:
    case 0x34:
    case 0x36:
    case 0x3a:
    case 0x3e:
    case 0x46:
    case 0x48:
    case 0x4a:
    case 0x4c:
    case 0x4e:
    case 0x50:
    case 0x54:
    case 0x64:
    case 0x66:
    case 0xa8:
    case 0xaa:
    case 0xac:
    case 0xe0:
    case 0xe2:
    case 0xe4:
    case 0xee:
    case 0xf0:
    case 0xf2:
    case 0xf4:
    case 0xf8: s->byte_regs[reg] = uint8_t(value); break;
    case 0x38:
    case 0x56: s->byte_regs[reg] = value & 0xbf; break;
    case 0x3c: s->byte_regs[reg] = value & 0x82; break;
    case 0x40:
        s->byte_regs[reg] = uint8_t(value);
        if ((value & 0x30) == 0x30) {
            error_print_fmt("%s: Illegal active-data-links value\n", name);
        }
        break;
    case 0x42: s->byte_regs[reg] = value & 0xbd; break;
    case 0x44: s->byte_regs[reg] = value & 0xfe; break;
    case 0x52: s->byte_regs[reg] = value & 0x7f; break;
    case 0x58: s->lut_index = value & 0x1f; break;
    case 0x5a:
        if (s->lut_index < 32) {
            s->lut[s->lut_index++] = uint8_t(value);
        }
        break;
    case 0x60: s->byte_regs[reg] = value & 0xb0; break;
    case 0x62: s->byte_regs[reg] = value & 0x30; break;
    case 0x68:
        if ((value & 3) != (s->mode & 3)) {
            s->invalidate = true;
        }
        s->mode = value & 0xb7;
        s->enable = value & 1;
        s->blank = (value >> 1) & 1;
        if (value & (1 << 4)) {
            error_print_fmt("%s: Macrovision enable attempt!\n", name);
        }
        break;
    case 0x6a: s->effect = value & 0xfb; break;
    case 0x6c:
    case 0x6e: blizzard_set10(&s->ix[0], reg & 2, value); break;
    case 0x70:
    case 0x72: blizzard_set10(&s->iy[0], reg & 2, value); break;
    case 0x74:
    case 0x76: blizzard_set10(&s->ix[1], reg & 2, value); break;
    case 0x78:
    case 0x7a: blizzard_set10(&s->iy[1], reg & 2, value); break;
    case 0x7c:
    case 0x7e: blizzard_set10(&s->ox[0], reg & 2, value); break;
    case 0x80:
    case 0x82: blizzard_set10(&s->oy[0], reg & 2, value); break;
    case 0x84:
    case 0x86: blizzard_set10(&s->ox[1], reg & 2, value); break;
    case 0x88:
    case 0x8a: blizzard_set10(&s->oy[1], reg & 2, value); break;
    case 0x8c:
        s->iformat = value & 0xf;
        s->bpp = blizzard_iformat_bpp[s->iformat];
        if (!s->bpp) {
            error_print_fmt("%s: Illegal or unsupported input format %x\n", name, s->iformat);
        }
        break;
    case 0x8e: blizzard_source(s, value); break;
    case 0x90: blizzard_data_port(s, value); break;
    case 0xb4: s->byte_regs[reg] = value & 0x87; break;
    case 0xb6: s->gamma_index = uint8_t(value); break;
    case 0xb8: s->gamma[s->gamma_index++] = uint8_t(value); break;
    case 0xba: s->byte_regs[reg] = value & 1; break;
    case 0xbc ... 0xde:
        if (reg & 1) {
            error_print_fmt("%s: unknown register %02x\n", name, reg);
            break;
        }
        s->byte_regs[reg] = (reg & 2) ? value & 0x80 : uint8_t(value);
        break;
    case 0xe6:
        s->byte_regs[reg] = value & 0x83;
        if ((value & 1) && (s->mode & 1)) {
            error_print_fmt("%s: The display must be disabled before entering Standby Mode\n", name);
        }
        break;
    case 0xe8: s->byte_regs[reg] = value & 0x1b; break;
    case 0xea: s->byte_regs[reg] = value & 0x8f; break;
    case 0xec: s->byte_regs[reg] = value & 0xcf; break;
    case 0xf6: s->byte_regs[reg] &= uint8_t(value); break;
    default: error_print_fmt("%s: unknown register %02x\n", name, reg); break;
    }
}

uint16_t blizzard_reg_read(BlizzardState* s, uint8_t reg) {
    switch (reg) {
    case 0x00: return 0xa5;
    case 0x02: return 0x83;
    case 0x04: return uint16_t((s->pll - 1) | 0x80);
    case 0x06: return uint16_t(s->pll_range);
    case 0x08: return s->pll_ctrl & 0xff;
    case 0x0a: return uint16_t(s->pll_ctrl >> 8);
    case 0x0c: return s->pll_mode;
    case 0x0e: return s->clksel;
    case 0x10:
    case 0x14: return uint16_t(s->memenable);
    case 0x18: return s->memrefresh & 0xff;
    case 0x1a: return uint16_t(s->memrefresh >> 8);
    case 0x1c:
    case 0x1e:
    case 0x20: return s->timing[(reg - 0x1c) >> 1];
    case 0x24: return uint16_t(s->priority);
    case 0x28: return s->lcd_config;
    case 0x2a: return uint16_t(s->x / 8);
    case 0x2e: return s->y & 0xff;
    case 0x30: return uint16_t(s->y >> 8);
    case 0x58: return uint16_t(s->lut_index);
    case 0x5a: return s->lut_index < 32 ? s->lut[s->lut_index++] : 0;
    case 0x68: return s->mode;
    case 0x6a: return s->effect;
    case 0x6c:
    case 0x6e: return uint16_t((reg & 2) ? s->ix[0] >> 8 : s->ix[0] & 0xff);
    case 0x70:
    case 0x72: return uint16_t((reg & 2) ? s->iy[0] >> 8 : s->iy[0] & 0xff);
    case 0x74:
    case 0x76: return uint16_t((reg & 2) ? s->ix[1] >> 8 : s->ix[1] & 0xff);
    case 0x78:
    case 0x7a: return uint16_t((reg & 2) ? s->iy[1] >> 8 : s->iy[1] & 0xff);
    case 0x7c:
    case 0x7e: return uint16_t((reg & 2) ? s->ox[0] >> 8 : s->ox[0] & 0xff);
    case 0x80:
    case 0x82: return uint16_t((reg & 2) ? s->oy[0] >> 8 : s->oy[0] & 0xff);
    case 0x84:
    case 0x86: return uint16_t((reg & 2) ? s->ox[1] >> 8 : s->ox[1] & 0xff);
    case 0x88:
    case 0x8a: return uint16_t((reg & 2) ? s->oy[1] >> 8 : s->oy[1] & 0xff);
    case 0x8c: return s->iformat;
    case 0x8e: return s->source;
    case 0x90: return 0;
    case 0xb6: return s->gamma_index;
    case 0xb8: return s->gamma[s->gamma_index++];
    case 0xe8: return s->byte_regs[reg] | 0x20;
    case 0x2c:
    case 0x32 ... 0x56:
    case 0x60 ... 0x66:
    case 0xa8:
    case 0xaa:
    case 0xac:
    case 0xb4:
    case 0xba:
    case 0xbc ... 0xe6:
    case 0xea ... 0xf8:
        if (!(reg & 1)) {
            return s->byte_regs[reg];
        }
        break;
    default: break;
    }
    error_print_fmt("%s: unknown register %02x\n", "blizzard_reg_read", reg);
    return 0;
}

// ---- Display ----

void blizzard_invalidate_display(BlizzardState* s) { s->invalidate = true; }

void blizzard_update_display(BlizzardState* s) {
    if (!s->enable) {
        return;
    }
    DisplaySurface* surface = zova_console_current_surface(s->con);
    if (surface_width(surface) != s->x || surface_height(surface) != s->y) {
        s->invalidate = true;
        zova_console_resize(s->con, s->x, s->y);
        surface = zova_console_current_surface(s->con);
    }
    if (s->invalidate) {
        s->invalidate = false;
        if (s->blank) {
            std::memset(surface_data(surface), 0, size_t(surface_stride(surface)) * surface_height(surface));
            return;
        }
        s->mx[0] = 0;
        s->mx[1] = s->x;
        s->my[0] = 0;
        s->my[1] = s->y;
    }
    // Only what lies on the display and in the frame memory is copied.
    const int max_rows = s->x > 0 ? int(s->fb.size() / size_t(s->x)) : 0;
    const int x0 = std::max(s->mx[0], 0);
    const int x1 = std::min({s->mx[1], s->x, surface_width(surface)});
    const int y0 = std::max(s->my[0], 0);
    const int y1 = std::min({s->my[1], s->y, max_rows, surface_height(surface)});
    if (x0 < x1 && y0 < y1) {
        const int stride = surface_stride(surface);
        auto* dest = static_cast<uint8_t*>(surface_data(surface));
        for (int row = y0; row < y1; row++) {
            std::memcpy(dest + size_t(row) * stride + size_t(x0) * 4, &s->fb[size_t(row) * s->x + x0],
                        size_t(x1 - x0) * 4);
        }
        dpy_gfx_update_area(s->con, x0, y0, x1 - x0, y1 - y0);
    }
    s->mx[0] = s->x;
    s->mx[1] = 0;
    s->my[0] = s->y;
    s->my[1] = 0;
}

constexpr GraphicHwOps blizzard_ops{
    .invalidate = hook<blizzard_invalidate_display>,
    .gfx_update = hook<blizzard_update_display>,
};

void blizzard_reset(BlizzardState* s) {
    s->reg = 0;
    s->pll = 9;
    s->pll_range = 1;
    s->pll_ctrl = 0x14;
    s->pll_mode = 0x32;
    s->clksel = 0;
    s->memrefresh = 0x25c;
    s->timing[0] = 0x3f;
    s->timing[1] = 0x13;
    s->timing[2] = 0x21;
    s->priority = 0;
    s->lcd_config = 0x74;
    s->x = 8;
    s->y = 1;
    s->byte_regs[0x2c] = 0x03;
    s->byte_regs[0x32] = 0x02;
    s->byte_regs[0x34] = 0x01;
    s->byte_regs[0x38] = 0x01;
    s->byte_regs[0x3c] = 0x80;
    s->byte_regs[0x42] = 0x01;
    s->byte_regs[0x4e] = 0x10;
    s->byte_regs[0x50] = 0x14;
    s->byte_regs[0x52] = 0x03;
    s->byte_regs[0x56] = 0x80;
    s->byte_regs[0x62] = 0x30;
    s->byte_regs[0xa8] = 0x10;
    s->byte_regs[0xaa] = 0x80;
    s->byte_regs[0xac] = 0x80;
    s->byte_regs[0xe6] = 0x02;
    s->byte_regs[0xf8] = 0xff;
    s->mode = 0;
    s->effect = 0;
    s->iformat = 3;
    s->bpp = 3;
    s->source = 0;
    s->enable = false;
    s->blank = false;
    s->mx[0] = s->x;
    s->mx[1] = 0;
    s->my[0] = s->y;
    s->my[1] = 0;
    s->data.len = 0;
}

}  // namespace

BlizzardState* s1d13745_init(IRQ*) {
    auto* s = new BlizzardState;
    s->line_fn_tab[0] = blizzard_draw_fn_32;
    s->line_fn_tab[1] = blizzard_draw_fn_r_32;
    s->con = graphic_console_create(nullptr, 0, &blizzard_ops, s);
    blizzard_reset(s);
    return s;
}

void blizzard_write_byte(BlizzardState* s, int dc, uint16_t value) {
    if (dc == 0) {
        s->reg = uint8_t(value);
        return;
    }
    const uint8_t reg = s->reg;
    blizzard_reg_write(s, reg, value);
    if (reg != 0x5a && reg != 0x90 && reg != 0xb8) {
        s->reg = uint8_t(reg + 2);
    }
}

uint16_t blizzard_read(BlizzardState* s, int dc) {
    const uint16_t value = blizzard_reg_read(s, s->reg);
    if (dc) {
        s->reg++;
    }
    return value;
}

void blizzard_write_block(BlizzardState* s, int dc, const uint8_t* data, size_t len, int pitch) {
    while (len > 0) {
        if (s->reg == 0x90 && dc && (s->data.len || (s->source <= 3 && blizzard_transfer_setup(s))) &&
            len >= size_t(s->data.len) * 2) {
            const size_t consumed = size_t(s->data.len) * 2;
            s->data.data = data;
            s->data.avail = len;
            if (pitch) {
                s->data.pitch = pitch;
            }
            blizzard_window(s);
            s->data.data = s->data.buf.data();
            s->data.avail = s->data.buf.size();
            s->data.len = 0;
            data += consumed;
            len -= consumed;
            continue;
        }
        if (len < 2) {
            break;
        }
        blizzard_write_byte(s, dc, uint16_t(data[0] | data[1] << 8));
        data += 2;
        len -= 2;
    }
}

}  // namespace zova
