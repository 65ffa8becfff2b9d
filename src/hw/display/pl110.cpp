// The PL110 and PL111 colour LCD controllers: the guest sets the panel geometry, the pixel format and the base of a
// frame in guest RAM, and the controller scans that frame out to a graphic console and raises its interrupt from a
// 60 Hz vertical blank. "pl110_versatile" is the PL110 as the Versatile boards wire it, with the control and mask
// registers in PL111 order and the 16 bpp format chosen by the board's colour mux.

#include <array>
#include <cerrno>
#include <cstring>

#include "base/async/timer.h"
#include "base/util/byte_order.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/display/framebuffer.h"
#include "machine/device/gpio.h"
#include "machine/device/id_registers.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"
#include "ui/console.h"

namespace zova {
namespace {

constexpr const char* TYPE_PL110 = "pl110";

enum Version : int32_t { VERSION_PL110 = 0, VERSION_PL110_VERSATILE = 1, VERSION_PL111 = 2 };

enum Reg : hwaddr {
    LCD_TIMING0 = 0x000,
    LCD_TIMING1 = 0x004,
    LCD_TIMING2 = 0x008,
    LCD_TIMING3 = 0x00c,
    LCD_UPBASE = 0x010,
    LCD_LPBASE = 0x014,
    LCD_REG_18 = 0x018,  // interrupt mask on the PL110, control on the others
    LCD_REG_1C = 0x01c,  // control on the PL110, interrupt mask on the others
    LCD_RIS = 0x020,
    LCD_MIS = 0x024,
    LCD_ICR = 0x028,
    LCD_UPCURR = 0x02c,
    LCD_LPCURR = 0x030,
    LCD_PALETTE = 0x200,
    LCD_PALETTE_END = 0x400,
};

constexpr uint32_t CR_EN = 1u << 0;
constexpr uint32_t CR_BGR = 1u << 8;
constexpr uint32_t CR_BEBO = 1u << 9;
constexpr uint32_t CR_BEPO = 1u << 10;
constexpr uint32_t CR_PWR = 1u << 11;

// Next base address update and vertical compare: the only status bits there are.
constexpr uint32_t INT_VBLANK = 0x004 | 0x008;

constexpr int64_t VBLANK_PERIOD_NS = 16666666;

enum Bpp : uint32_t {
    BPP_1 = 0,
    BPP_2 = 1,
    BPP_4 = 2,
    BPP_8 = 3,
    BPP_16_1555 = 4,
    BPP_32 = 5,
    BPP_16_565 = 6,
    BPP_12_444 = 7,
};

// Offsets into the converter table.
constexpr int ORDER_BEBO = 8;
constexpr int ORDER_BEPO = 16;
constexpr int COLOUR_RGB = 24;

constexpr PrimeCellIds pl110_ids{{0x10, 0x11, 0x04, 0x00, 0x0d, 0xf0, 0x05, 0xb1}};
constexpr PrimeCellIds pl111_ids{{0x11, 0x11, 0x24, 0x00, 0x0d, 0xf0, 0x05, 0xb1}};

struct PL110State : SysBusDevice {
    MemoryRegion iomem;
    MemoryRegionSection fbsection;
    ZovaConsole* con = nullptr;
    Timer vblank_timer;
    int32_t version = VERSION_PL110;
    uint32_t timing[4] = {};
    uint32_t cr = 0;
    uint32_t upbase = 0;
    uint32_t lpbase = 0;
    uint32_t int_status = 0;
    uint32_t int_mask = 0;
    int32_t cols = 0;
    int32_t rows = 0;
    uint32_t bpp = 0;
    int32_t invalidate = 0;
    uint32_t mux_ctrl = 0;
    uint32_t palette[256] = {};
    uint32_t raw_palette[128] = {};
    IRQ* irq = nullptr;
};

bool pl110_enabled(const PL110State* s) { return (s->cr & CR_EN) && (s->cr & CR_PWR); }

void pl110_resize(PL110State* s, int width, int height) {
    if (s->con) {
        zova_console_resize(s->con, width, height);
    }
}

void pl110_update_irq(PL110State* s) { zova_set_irq(s->irq, (s->int_status & s->int_mask) != 0); }

// ---- Line converters ----

// The bits of one pixel in each mode.
constexpr int pl110_bits(uint32_t bpp) {
    constexpr int bits[8] = {1, 2, 4, 8, 16, 32, 16, 16};
    return bits[bpp];
}

// One 32-bit little-endian source word; the last word of a row that is not a whole number of words is padded with
// zeros rather than read past the frame.
uint32_t pl110_load_word(const uint8_t* src, size_t remaining) {
    uint8_t b[4] = {};
    std::memcpy(b, src, remaining < 4 ? remaining : 4);
    return load_le<uint32_t>(b);
}

constexpr uint32_t pl110_rgb(uint32_t r, uint32_t g, uint32_t b) { return r << 16 | g << 8 | b; }

// A direct-colour pixel as 0x00RRGGBB. The low field is blue when `Bgr` holds, red otherwise.
template <uint32_t Mode, bool Bgr>
uint32_t pl110_direct(uint32_t p) {
    uint32_t lo = 0, mid = 0, hi = 0;
    if constexpr (Mode == BPP_16_1555) {
        lo = (p & 0x1f) << 3;
        mid = ((p >> 5) & 0x1f) << 3;
        hi = ((p >> 10) & 0x1f) << 3;
    } else if constexpr (Mode == BPP_32) {
        lo = p & 0xff;
        mid = (p >> 8) & 0xff;
        hi = (p >> 16) & 0xff;
    } else if constexpr (Mode == BPP_16_565) {
        lo = (p & 0x1f) << 3;
        mid = ((p >> 5) & 0x3f) << 2;
        hi = ((p >> 11) & 0x1f) << 3;
    } else {
        lo = (p & 0xf) << 4;
        mid = ((p >> 4) & 0xf) << 4;
        hi = ((p >> 8) & 0xf) << 4;
    }
    return Bgr ? pl110_rgb(hi, mid, lo) : pl110_rgb(lo, mid, hi);
}

template <uint32_t Mode, int Order, bool Bgr>
void pl110_draw_line(const uint32_t* palette, uint8_t* dest, const uint8_t* src, int width, int) {
    constexpr int bits = pl110_bits(Mode);
    constexpr int per_word = 32 / bits;
    constexpr uint32_t mask = bits == 32 ? 0xffffffffu : (1u << bits) - 1;
    const size_t row_bytes = (size_t(width) * bits + 7) / 8;
    size_t offset = 0;
    while (width > 0) {
        uint32_t word = pl110_load_word(src + offset, row_bytes - offset);
        offset += 4;
        if constexpr (Order == ORDER_BEBO) {
            word = __builtin_bswap32(word);
        }
        for (int i = 0; i < per_word && width > 0; i++, width--) {
            int shift = i * bits;
            if constexpr (Order == ORDER_BEPO && bits < 8) {
                // Bytes from the least significant up, pixels inside each byte from its top bits down.
                constexpr int per_byte = 8 / bits;
                shift = (i / per_byte) * 8 + (per_byte - 1 - i % per_byte) * bits;
            }
            const uint32_t p = (word >> shift) & mask;
            uint32_t rgb = 0;
            if constexpr (Mode <= BPP_8) {
                rgb = palette[p];
            } else {
                rgb = pl110_direct<Mode, Bgr>(p);
            }
            std::memcpy(dest, &rgb, 4);
            dest += 4;
        }
    }
}

// Combinations that convert alike share a converter: the palette modes ignore the colour order, and for 8 bpp and
// the direct-colour modes big-endian pixel order is the same as little-endian.
template <uint32_t Mode, int Order, bool Bgr>
constexpr FramebufferDrawLineFn pl110_converter() {
    constexpr bool palette_mode = Mode <= BPP_8;
    constexpr int order = (Order == ORDER_BEPO && pl110_bits(Mode) >= 8) ? 0 : Order;
    return hook<pl110_draw_line<Mode, order, palette_mode ? true : Bgr>>;
}

template <int Order, bool Bgr>
constexpr std::array<FramebufferDrawLineFn, 8> pl110_converter_row() {
    return {pl110_converter<0, Order, Bgr>(), pl110_converter<1, Order, Bgr>(), pl110_converter<2, Order, Bgr>(),
            pl110_converter<3, Order, Bgr>(), pl110_converter<4, Order, Bgr>(), pl110_converter<5, Order, Bgr>(),
            pl110_converter<6, Order, Bgr>(), pl110_converter<7, Order, Bgr>()};
}

// Indexed by bits-per-pixel code + colour offset (0 BGR, 24 RGB) + byte-order offset (0, 8 BEBO, 16 BEPO).
const std::array<FramebufferDrawLineFn, 48> pl110_converters = [] {
    std::array<FramebufferDrawLineFn, 48> table{};
    const std::array<std::array<FramebufferDrawLineFn, 8>, 6> rows = {
        pl110_converter_row<0, true>(),           pl110_converter_row<ORDER_BEBO, true>(),
        pl110_converter_row<ORDER_BEPO, true>(),  pl110_converter_row<0, false>(),
        pl110_converter_row<ORDER_BEBO, false>(), pl110_converter_row<ORDER_BEPO, false>(),
    };
    for (size_t r = 0; r < rows.size(); r++) {
        for (size_t i = 0; i < 8; i++) {
            table[r * 8 + i] = rows[r][i];
        }
    }
    return table;
}();

// ---- Display ----

void pl110_update_display(PL110State* s) {
    if (!pl110_enabled(s)) {
        return;
    }
    DisplaySurface* surface = zova_console_current_surface(s->con);
    if (!surface || surface_width(surface) != s->cols || surface_height(surface) != s->rows) {
        // Nothing has sized the console for this geometry yet; draw once it has.
        pl110_resize(s, s->cols, s->rows);
        surface = zova_console_current_surface(s->con);
        if (!surface || surface_width(surface) != s->cols || surface_height(surface) != s->rows) {
            return;
        }
        s->invalidate = 1;
    }

    int colour = (s->cr & CR_BGR) ? 0 : COLOUR_RGB;
    if (s->version != VERSION_PL111 && s->bpp == BPP_16_1555) {
        // On the PL110 the 16 bpp format comes from the board's colour mux.
        switch (s->mux_ctrl) {
        case 1: break;
        case 3: colour = 2; break;
        default: colour += 2; break;
        }
    }
    const int order = (s->cr & CR_BEBO) ? ORDER_BEBO : (s->cr & CR_BEPO) ? ORDER_BEPO : 0;
    const FramebufferDrawLineFn fn = pl110_converters[s->bpp + colour + order];

    int src_width = s->cols;
    switch (s->bpp) {
    case BPP_1: src_width /= 8; break;
    case BPP_2: src_width /= 4; break;
    case BPP_4: src_width /= 2; break;
    case BPP_8: break;
    case BPP_32: src_width *= 4; break;
    default: src_width *= 2; break;
    }

    if (s->invalidate) {
        framebuffer_track_section(&s->fbsection, get_system_memory_root(), s->upbase, unsigned(s->rows),
                                  unsigned(src_width));
    }
    int first = 0;
    int last = 0;
    framebuffer_draw_dirty_rows(surface, &s->fbsection, s->cols, s->rows, src_width, s->cols * 4, 0, s->invalidate != 0,
                                fn, s->palette, &first, &last);
    if (first >= 0) {
        dpy_gfx_update_area(s->con, 0, first, s->cols, last - first + 1);
    }
    s->invalidate = 0;
}

void pl110_invalidate_display(PL110State* s) {
    s->invalidate = 1;
    if (pl110_enabled(s)) {
        pl110_resize(s, s->cols, s->rows);
    }
}

constexpr GraphicHwOps pl110_gfx_ops{
    .invalidate = hook<pl110_invalidate_display>,
    .gfx_update = hook<pl110_update_display>,
};

// ---- Registers ----

// Stores a palette word and converts its two entries to the console surface's pixel format.
void pl110_update_palette(PL110State* s, unsigned n, uint32_t value) {
    s->raw_palette[n] = value;
    DisplaySurface* surface = zova_console_current_surface(s->con);
    const int depth = surface ? surface_bits_per_pixel(surface) : 32;
    for (unsigned half = 0; half < 2; half++) {
        const uint32_t h = (value >> (16 * half)) & 0xffff;
        const uint32_t r = (h & 0x1f) << 3;
        const uint32_t g = ((h >> 5) & 0x1f) << 3;
        const uint32_t b = ((h >> 10) & 0x1f) << 3;
        uint32_t& entry = s->palette[n * 2 + half];
        switch (depth) {
        case 32:
        case 24: entry = pl110_rgb(r, g, b); break;
        case 16: entry = (r >> 3) << 11 | (g >> 2) << 5 | b >> 3; break;
        case 15: entry = (r >> 3) << 10 | (g >> 3) << 5 | b >> 3; break;
        case 8: entry = (r & 0xe0) | (g >> 5) << 2 | b >> 6; break;
        default: break;
        }
    }
}

void pl110_write_control(PL110State* s, uint32_t value) {
    s->cr = value;
    s->bpp = (value >> 1) & 7;
    if (pl110_enabled(s)) {
        pl110_resize(s, s->cols, s->rows);
        timer_arm_ns(&s->vblank_timer, zova_clock_now_ns(ZovaClockType::Virtual) + VBLANK_PERIOD_NS);
    } else {
        timer_cancel(&s->vblank_timer);
    }
}

void pl110_write_mask(PL110State* s, uint32_t value) {
    s->int_mask = value;
    pl110_update_irq(s);
}

uint64_t pl110_read(PL110State* s, hwaddr addr, unsigned) {
    // Any byte of a word addresses the whole register.
    const hwaddr offset = addr & ~hwaddr(3);
    if (PrimeCellIds::holds(offset)) {
        return (s->version == VERSION_PL111 ? pl111_ids : pl110_ids).read(offset);
    }
    if (offset >= LCD_PALETTE && offset < LCD_PALETTE_END) {
        return s->raw_palette[(offset - LCD_PALETTE) >> 2];
    }
    switch (offset) {
    case LCD_TIMING0:
    case LCD_TIMING1:
    case LCD_TIMING2:
    case LCD_TIMING3: return s->timing[offset >> 2];
    case LCD_UPBASE: return s->upbase;
    case LCD_LPBASE: return s->lpbase;
    case LCD_REG_18: return s->version == VERSION_PL110 ? s->int_mask : s->cr;
    case LCD_REG_1C: return s->version == VERSION_PL110 ? s->cr : s->int_mask;
    case LCD_RIS: return s->int_status;
    case LCD_MIS: return s->int_status & s->int_mask;
    case LCD_UPCURR: return s->upbase;
    case LCD_LPCURR: return s->lpbase;
    default: log_guest_error("pl110_read: Bad offset %x\n", unsigned(offset)); return 0;
    }
}

void pl110_write(PL110State* s, hwaddr addr, uint64_t value64, unsigned) {
    const hwaddr offset = addr & ~hwaddr(3);
    const uint32_t value = uint32_t(value64);
    // Any write may have changed what the frame looks like.
    s->invalidate = 1;
    if (offset >= LCD_PALETTE && offset < LCD_PALETTE_END) {
        pl110_update_palette(s, unsigned(offset - LCD_PALETTE) >> 2, value);
        return;
    }
    switch (offset) {
    case LCD_TIMING0: {
        s->timing[0] = value;
        const int32_t cols = int32_t(((value & 0xfc) >> 2) + 1) * 16;
        if (cols != s->cols && pl110_enabled(s)) {
            pl110_resize(s, cols, s->rows);
        }
        s->cols = cols;
        break;
    }
    case LCD_TIMING1: {
        s->timing[1] = value;
        const int32_t rows = int32_t(value & 0x3ff) + 1;
        if (rows != s->rows && pl110_enabled(s)) {
            pl110_resize(s, s->cols, rows);
        }
        s->rows = rows;
        break;
    }
    case LCD_TIMING2: s->timing[2] = value; break;
    case LCD_TIMING3: s->timing[3] = value; break;
    case LCD_UPBASE: s->upbase = value; break;
    case LCD_LPBASE: s->lpbase = value; break;
    case LCD_REG_18:
        if (s->version == VERSION_PL110) {
            pl110_write_mask(s, value);
        } else {
            pl110_write_control(s, value);
        }
        break;
    case LCD_REG_1C:
        if (s->version == VERSION_PL110) {
            pl110_write_control(s, value);
        } else {
            pl110_write_mask(s, value);
        }
        break;
    case LCD_ICR:
        s->int_status &= ~value;
        pl110_update_irq(s);
        break;
    default: log_guest_error("pl110_write: Bad offset %x\n", unsigned(offset)); break;
    }
}

constexpr MemoryRegionOps pl110_ops{
    .read = hook<pl110_read>,
    .write = hook<pl110_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

void pl110_vblank(PL110State* s) {
    s->int_status |= INT_VBLANK;
    timer_arm_ns(&s->vblank_timer, zova_clock_now_ns(ZovaClockType::Virtual) + VBLANK_PERIOD_NS);
    pl110_update_irq(s);
}

// The colour mux of the board; the level chooses the 16 bpp format from the next refresh on.
void pl110_mux_ctrl_set(PL110State* s, int, int level) { s->mux_ctrl = uint32_t(level); }

// ---- Life cycle ----

void pl110_init(PL110State* s) { s->version = VERSION_PL110; }
void pl110_versatile_init(PL110State* s) { s->version = VERSION_PL110_VERSATILE; }
void pl111_init(PL110State* s) { s->version = VERSION_PL111; }

void pl110_realize(PL110State* s, Error**) {
    memory_region_init_with_ops(&s->iomem, s, &pl110_ops, s, "pl110", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    timer_setup(&s->vblank_timer, ZovaClockType::Virtual, SCALE_NS, [s] { pl110_vblank(s); });
    zdev_init_gpio_in(s, hook<pl110_mux_ctrl_set>, 1);
    s->con = graphic_console_create(s, 0, &pl110_gfx_ops, s);
}

void pl110_unrealize(PL110State* s) {
    timer_cancel(&s->vblank_timer);
    if (s->con) {
        graphic_console_detach(s->con);
        s->con = nullptr;
    }
    framebuffer_untrack_section(&s->fbsection);
}

int pl110_post_load(PL110State* s, int) {
    // The code indexes the converter table and the geometry sizes the console: refuse what no guest can program.
    // A width is whole groups of 16 pixels, so that a row at fewer than 8 bits a pixel is whole bytes: the
    // drawing reads a row's pixels from its bytes in the frame, and a partial byte would lie past the last row.
    if (s->bpp > BPP_12_444 || s->cols < 0 || s->cols > 1024 || s->cols % 16 != 0 || s->rows < 0 || s->rows > 1024) {
        return -EINVAL;
    }
    s->invalidate = 1;
    // The period of the vertical blank is not part of the state: an enabled controller starts a new one.
    if (pl110_enabled(s)) {
        pl110_resize(s, s->cols, s->rows);
        timer_arm_ns(&s->vblank_timer, zova_clock_now_ns(ZovaClockType::Virtual) + VBLANK_PERIOD_NS);
    } else {
        timer_cancel(&s->vblank_timer);
    }
    return 0;
}

constexpr VMStateField pl110_fields[] = {
    VMSTATE(PL110State, version),     VMSTATE(PL110State, timing),
    VMSTATE(PL110State, cr),          VMSTATE(PL110State, upbase),
    VMSTATE(PL110State, lpbase),      VMSTATE(PL110State, int_status),
    VMSTATE(PL110State, int_mask),    VMSTATE(PL110State, cols),
    VMSTATE(PL110State, rows),        VMSTATE(PL110State, bpp),
    VMSTATE(PL110State, invalidate),  VMSTATE(PL110State, palette),
    VMSTATE(PL110State, raw_palette), VMSTATE(PL110State, mux_ctrl).since(2),
};

constexpr VMStateDescription pl110_vmstate{
    .name = "pl110",
    .version_id = 2,
    .minimum_version_id = 1,
    .post_load = hook<pl110_post_load>,
    .fields = pl110_fields,
};

void pl110_class_init(DeviceClass* dc, void*) {
    dc->categories |= DEVICE_CATEGORY_DISPLAY;
    dc->realize = hook<pl110_realize>;
    dc->unrealize = hook<pl110_unrealize>;
    dc->vmsd = &pl110_vmstate;
}

const TypeRegistration<PL110State> pl110_type{{
    .name = TYPE_PL110,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<pl110_init>,
    .class_init = hook<pl110_class_init>,
}};

const TypeRegistration<PL110State> pl110_versatile_type{{
    .name = "pl110_versatile",
    .parent = TYPE_PL110,
    .instance_init = hook<pl110_versatile_init>,
}};

const TypeRegistration<PL110State> pl111_type{{
    .name = "pl111",
    .parent = TYPE_PL110,
    .instance_init = hook<pl111_init>,
}};

}  // namespace
}  // namespace zova
