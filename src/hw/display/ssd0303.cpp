// "ssd0303": the SSD0303 monochrome OLED driver, a write-only I2C target. The guest streams command and data bytes
// into its 132 x 64 display memory; the 96 x 16 panel shows a window of it, four times magnified on the console.

#include <cstdio>
#include <cstring>

#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/vmstate/vmstate.h"
#include "hw/i2c/i2c.h"
#include "ui/console.h"

namespace zova {
namespace {

// Turns a stream of I2C bytes into pixels in two separate steps. ssd0303_send runs a small state
// machine: a control byte picks the mode, 0x80 for a command or 0x40 for display data up to the
// stop, where ssd0303_event returns it to idle. Commands move the write position or set display
// flags, while data bytes fill the display memory and mark it for redrawing. The console's refresh
// then calls ssd0303_update_display, which returns at once unless that mark is set and otherwise
// paints the whole panel.
constexpr int MEMORY_COLUMNS = 132;
constexpr int PANEL_WIDTH = 96;
constexpr int PANEL_HEIGHT = 16;
// The window takes the last 96 of the 132 columns, 36 to 131. First column plus width must not
// exceed MEMORY_COLUMNS, or drawing would run into the next page.
constexpr int PANEL_FIRST_COLUMN = 36;
constexpr int MAGNIFY = 4;

enum Mode : uint32_t { SSD0303_IDLE = 0, SSD0303_DATA = 1, SSD0303_CMD = 2 };
enum CmdState : uint32_t { SSD0303_CMD_NONE = 0, SSD0303_CMD_SKIP1 = 1 };

struct SSD0303State : I2CSlave {
    ZovaConsole* con = nullptr;
    int32_t row = 0;
    int32_t col = 0;
    int32_t start_line = 0;
    int32_t mirror = 0;
    int32_t flash = 0;
    int32_t enabled = 0;
    int32_t inverse = 0;
    int32_t redraw = 0;
    uint32_t mode = SSD0303_IDLE;
    uint32_t cmd_state = SSD0303_CMD_NONE;
    // Eight pages of 132 bytes; each byte is a column of eight pixels with the lowest bit at the
    // top.
    uint8_t framebuffer[MEMORY_COLUMNS * 8] = {};
};

[[maybe_unused]] inline constexpr ObjectCast<SSD0303State> SSD0303{"ssd0303"};

uint8_t ssd0303_recv(SSD0303State*) {
    error_print_fmt("ssd0303: error: Reads not implemented\n");
    return 0xff;
}

void ssd0303_command(SSD0303State* s, uint8_t data) {
    switch (data) {
    // The column arrives in two halves, each command leaving the other nibble alone: 0x04 then
    // 0x12 gives 0x24, column 36, the left edge of the panel. Values up to 255 can be built, past
    // the 132 columns, so ssd0303_send checks before it stores.
    case 0x00 ... 0x0f: s->col = (s->col & 0xf0) | (data & 0x0f); break;
    case 0x10 ... 0x20: s->col = (s->col & 0x0f) | ((data & 0x0f) << 4); break;
    case 0x40 ... 0x7f: s->start_line = data & 0x3f; break;
    case 0x81:  // contrast
    case 0xa8:  // multiplex ratio
    case 0xad:  // DC-DC control
    case 0xd3:  // display offset
    case 0xd5:  // clock
    case 0xd8:  // colour and power mode
    case 0xd9:  // pre-charge period
    case 0xda:  // COM pin configuration
    case 0xdb:  // VCOM level
        // Each of these is followed by a parameter byte, which must be swallowed or it would run
        // as a command itself.
        s->cmd_state = SSD0303_CMD_SKIP1;
        break;
    case 0xa0:
    case 0xa1: s->mirror = data & 1; break;
    case 0xa4:
    case 0xa5: s->flash = data & 1; break;
    case 0xa6:
    case 0xa7: s->inverse = data & 1; break;
    case 0xae:
    case 0xaf: s->enabled = data & 1; break;
    case 0xb0 ... 0xbf: s->row = data & 7; break;
    case 0xc0 ... 0xc8:
    case 0xe3:
        // COM scan direction and no-operation: nothing to model.
        break;
    default: error_print_fmt("ssd0303: error: Unknown command: 0x%x\n", data); break;
    }
}

int ssd0303_send(SSD0303State* s, uint8_t data) {
    switch (s->mode) {
    case SSD0303_IDLE:
        if (data == 0x80) {
            s->mode = SSD0303_CMD;
        } else if (data == 0x40) {
            s->mode = SSD0303_DATA;
        } else {
            error_print_fmt("ssd0303: error: Unexpected byte 0x%x\n", data);
        }
        break;
    case SSD0303_DATA:
        // Writing stops at the end of the page: the column neither wraps nor moves on to the next
        // page, and further bytes are accepted but dropped until a command sets a column below
        // 132.
        if (s->col < MEMORY_COLUMNS) {
            s->framebuffer[s->row * MEMORY_COLUMNS + s->col] = data;
            s->col++;
            s->redraw = 1;
        }
        break;
    case SSD0303_CMD:
        // The parameter comes behind a control byte of its own, so the pending skip is kept apart
        // from the mode and outlasts a stop.
        if (s->cmd_state == SSD0303_CMD_SKIP1) {
            s->cmd_state = SSD0303_CMD_NONE;
            break;
        }
        s->mode = SSD0303_IDLE;
        ssd0303_command(s, data);
        break;
    }
    return 0;
}

int ssd0303_event(SSD0303State* s, i2c_event event) {
    switch (event) {
    case I2C_FINISH: s->mode = SSD0303_IDLE; return 0;
    case I2C_START_RECV:
    case I2C_START_SEND:
    case I2C_NACK: return 0;
    default: return -1;
    }
}

void ssd0303_update_display(SSD0303State* s) {
    if (!s->redraw) {
        return;
    }
    DisplaySurface* surface = zova_console_current_surface(s->con);
    int bpp = 0;
    switch (surface_bits_per_pixel(surface)) {
    // Leaving here or at the size check keeps redraw set, so the frame is still drawn at a later
    // refresh once the surface fits.
    case 0: return;
    case 15:
    case 16: bpp = 2; break;
    case 24: bpp = 3; break;
    case 32: bpp = 4; break;
    default: error_print_fmt("ssd0303: error: Bad color depth\n"); return;
    }
    const int width = PANEL_WIDTH * MAGNIFY;
    const int height = PANEL_HEIGHT * MAGNIFY;
    if (surface_width(surface) < width || surface_height(surface) < height) {
        return;
    }
    uint8_t lit[4];
    uint8_t dark[4];
    std::memset(lit, 0xff, sizeof(lit));
    std::memset(dark, 0, sizeof(dark));
    const int stride = surface_stride(surface);
    auto* dest = static_cast<uint8_t*>(surface_data(surface));
    for (int y = 0; y < PANEL_HEIGHT; y++) {
        const int line = (y + s->start_line) & 63;
        const uint8_t* src = &s->framebuffer[(line >> 3) * MEMORY_COLUMNS + PANEL_FIRST_COLUMN];
        const uint8_t mask = uint8_t(1 << (line & 7));
        uint8_t* out = dest + y * MAGNIFY * stride;
        for (int x = 0; x < PANEL_WIDTH; x++) {
            bool on = (src[x] & mask) != 0;
            // All-on wins over inverse and only overrides the picture; the display memory keeps
            // its contents.
            if (s->flash) {
                on = true;
            } else if (s->inverse) {
                on = !on;
            }
            const uint8_t* colour = on ? lit : dark;
            for (int i = 0; i < MAGNIFY; i++) {
                std::memcpy(out, colour, bpp);
                out += bpp;
            }
        }
        // Only the first of the four magnified lines is built pixel by pixel; the other three are
        // copies of it.
        uint8_t* first = dest + y * MAGNIFY * stride;
        for (int i = 1; i < MAGNIFY; i++) {
            std::memcpy(first + i * stride, first, size_t(width) * bpp);
        }
    }
    s->redraw = 0;
    dpy_gfx_update_area(s->con, 0, 0, width, height);
}

void ssd0303_invalidate_display(SSD0303State* s) { s->redraw = 1; }

constexpr GraphicHwOps ssd0303_ops{
    .invalidate = hook<ssd0303_invalidate_display>,
    .gfx_update = hook<ssd0303_update_display>,
};

void ssd0303_realize(SSD0303State* s, Error**) {
    s->con = graphic_console_create(s, 0, &ssd0303_ops, s);
    zova_console_resize(s->con, PANEL_WIDTH * MAGNIFY, PANEL_HEIGHT * MAGNIFY);
}

constexpr VMStateField ssd0303_fields[] = {
    VMSTATE(SSD0303State, row),
    VMSTATE(SSD0303State, col),
    VMSTATE(SSD0303State, start_line),
    VMSTATE(SSD0303State, mirror),
    VMSTATE(SSD0303State, flash),
    VMSTATE(SSD0303State, enabled),
    VMSTATE(SSD0303State, inverse),
    VMSTATE(SSD0303State, redraw),
    VMSTATE(SSD0303State, mode),
    VMSTATE(SSD0303State, cmd_state),
    VMSTATE_BUFFER(SSD0303State, framebuffer),
    VMSTATE_PARENT(SSD0303State, I2CSlave, vmstate_i2c_slave),
};

// A stream can set the page, column and start line to anything; only values inside the display memory are taken.
void ssd0303_unrealize(SSD0303State* s) { graphic_console_detach(s->con); }

int ssd0303_post_load(SSD0303State* s, int) {
    // The column may go up to 255, as the column commands can set it that far and ssd0303_send
    // tolerates it. The row is used as an index with no further check, so it has to be in range
    // here.
    if (s->row < 0 || s->row > 7 || s->col < 0 || s->col > 255 || s->start_line < 0 || s->start_line > 63 ||
        s->mode > SSD0303_CMD || s->cmd_state > SSD0303_CMD_SKIP1) {
        return -22;
    }
    return 0;
}

constexpr VMStateDescription vmstate_ssd0303{
    .name = "ssd0303_oled",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<ssd0303_post_load>,
    .fields = ssd0303_fields,
};

void ssd0303_class_init(I2CSlaveClass* k) {
    k->realize = hook<ssd0303_realize>;
    k->unrealize = hook<ssd0303_unrealize>;
    k->vmsd = &vmstate_ssd0303;
    k->event = hook<ssd0303_event>;
    k->recv = hook<ssd0303_recv>;
    k->send = hook<ssd0303_send>;
}

const TypeRegistration<SSD0303State, I2CSlaveClass> ssd0303_type{{
    .name = "ssd0303",
    .parent = TYPE_I2C_SLAVE,
    .class_init = hook<ssd0303_class_init>,
}};

}  // namespace
}  // namespace zova
