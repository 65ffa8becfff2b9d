// "ssd0323": the SSD0323 16-level greyscale OLED driver on an SPI bus. A data/command line chooses whether a word is
// a command byte or pixels for the 128 x 80, 4-bit display memory, whose first 64 lines the console shows four
// times magnified.

#include <cstdio>
#include <cstring>

#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/vmstate/vmstate.h"
#include "hw/ssi/ssi.h"
#include "machine/device/gpio.h"
#include "ui/console.h"

namespace zova {
namespace {

// Collects command bytes until a command is complete and runs it, or stores pixel bytes at a write
// position that walks through a rectangular window. ssd0323_cd switches between the two without
// touching a half-received command. ssd0323_transfer indexes the memory without a check, so row
// and column must stay inside it: address parameters are wrapped, the walk is bounded by the
// window and loaded state is tested. Drawing is separate: data sets a redraw mark, and the
// console's refresh paints the picture and clears it.
constexpr int ROWS = 80;
constexpr int COLUMNS = 64;  // bytes of two pixels each
constexpr int SHOWN_ROWS = 64;
constexpr int MAGNIFY = 4;
constexpr int CONSOLE_WIDTH = COLUMNS * 2 * MAGNIFY;
constexpr int CONSOLE_HEIGHT = SHOWN_ROWS * MAGNIFY;
// The longest parameter list, that of 0xb8. A command with more would overrun cmd_data, so this
// and ssd0323_parameter_count have to change together.
constexpr int MAX_PARAMETERS = 8;

enum Mode : uint32_t { SSD0323_CMD = 0, SSD0323_DATA = 1 };

constexpr int32_t REMAP_VERTICAL = 1 << 2;

struct SSD0323State : SSIPeripheral {
    ZovaConsole* con = nullptr;
    // Bytes of the current command so far, the command byte included; at 0 the next byte is a new
    // command.
    uint32_t cmd_len = 0;
    int32_t cmd = 0;
    int32_t cmd_data[MAX_PARAMETERS] = {};
    int32_t row = 0;
    int32_t row_start = 0;
    int32_t row_end = 0;
    int32_t col = 0;
    int32_t col_start = 0;
    int32_t col_end = 0;
    int32_t redraw = 0;
    int32_t remap = 0;
    uint32_t mode = SSD0323_CMD;
    uint8_t framebuffer[ROWS * COLUMNS] = {};
};

[[maybe_unused]] inline constexpr ObjectCast<SSD0323State> SSD0323{"ssd0323"};

// A non-negative remainder, so that any parameter lands inside the display memory.
int32_t ssd0323_wrap(int32_t value, int32_t size) {
    // Parameters are 32-bit bus words and may be negative as int32_t, where % keeps the sign: with
    // size 64, -1 stays -1 and becomes 63, while 70 becomes 6.
    const int32_t r = value % size;
    return r < 0 ? r + size : r;
}

// How many parameter bytes follow each command byte.
int ssd0323_parameter_count(int32_t cmd) {
    // A wrong count puts the stream out of step: a missed parameter would run as a command, and a
    // surplus one would swallow the next command.
    switch (cmd) {
    case 0x15:
    case 0x75: return 2;
    case 0x81:
    case 0xa0:
    case 0xa1:
    case 0xa2:
    case 0xa8:
    case 0xad:
    case 0xb1:
    case 0xb2:
    case 0xb3:
    case 0xbc:
    case 0xbe:
    case 0xbf: return 1;
    case 0xb8: return 8;
    default: return 0;
    }
}

void ssd0323_execute(SSD0323State* s) {
    switch (s->cmd) {
    case 0x15:  // set column address
        s->col = s->col_start = ssd0323_wrap(s->cmd_data[0], COLUMNS);
        s->col_end = ssd0323_wrap(s->cmd_data[1], COLUMNS);
        break;
    case 0x75:  // set row address
        s->row = s->row_start = ssd0323_wrap(s->cmd_data[0], ROWS);
        s->row_end = ssd0323_wrap(s->cmd_data[1], ROWS);
        break;
    case 0xa0:  // remap; only the address increment direction changes anything here
        s->remap = s->cmd_data[0];
        break;
    case 0x81:           // contrast
    case 0x84 ... 0x86:  // maximum current
    case 0xa1:           // display start line
    case 0xa2:           // display offset
    case 0xa4 ... 0xa7:  // normal, all on, all off, inverse
    case 0xa8:           // multiplex ratio
    case 0xad:           // DC-DC converter
    case 0xae:           // display off
    case 0xaf:           // display on
    case 0xb1:           // phase length
    case 0xb2:           // row period
    case 0xb3:           // clock rate
    case 0xb8:           // grey-scale table
    case 0xbc:           // pre-charge voltage
    case 0xbe:           // VCOMH
    case 0xbf:           // segment low voltage
    case 0xe3:           // no operation
    case 0xff: break;
    default: error_print_fmt("ssd0323: error: Unknown command: 0x%x\n", unsigned(s->cmd)); break;
    }
}

uint32_t ssd0323_transfer(SSD0323State* s, uint32_t data) {
    if (s->mode == SSD0323_DATA) {
        s->framebuffer[s->row * COLUMNS + s->col] = uint8_t(data);
        // Vertical mode walks down a column before moving right, the other along a row first. With
        // columns 2 to 3 and rows 0 to 1, the latter fills row 0 columns 2 and 3, then row 1
        // columns 2 and 3, and starts over.
        if (s->remap & REMAP_VERTICAL) {
            if (++s->row > s->row_end) {
                s->row = s->row_start;
                if (++s->col > s->col_end) {
                    s->col = s->col_start;
                }
            }
        } else {
            // If an end lies before its start, the step passes the end at once and returns to the
            // start, so the position never leaves the memory.
            if (++s->col > s->col_end) {
                s->col = s->col_start;
                if (++s->row > s->row_end) {
                    s->row = s->row_start;
                }
            }
        }
        s->redraw = 1;
        return 0;
    }
    if (s->cmd_len == 0) {
        s->cmd = int32_t(data);
    } else {
        s->cmd_data[s->cmd_len - 1] = int32_t(data);
    }
    s->cmd_len++;
    // cmd_len already counts the byte just stored. For 0x15, with two parameters, it goes 1, 2 and
    // then 3, which runs the command on the third byte; a command without parameters runs at once.
    if (int(s->cmd_len) <= ssd0323_parameter_count(s->cmd)) {
        return 0;
    }
    ssd0323_execute(s);
    s->cmd_len = 0;
    return 0;
}

void ssd0323_cd(SSD0323State* s, int, int level) { s->mode = level ? SSD0323_DATA : SSD0323_CMD; }

void ssd0323_update_display(SSD0323State* s) {
    if (!s->redraw) {
        return;
    }
    DisplaySurface* surface = zova_console_current_surface(s->con);
    const int depth = surface_bits_per_pixel(surface);
    int bpp = 0;
    switch (depth) {
    // The early returns leave redraw set, so the picture is not lost but drawn at a later refresh.
    case 0: return;
    case 15:
    case 16: bpp = 2; break;
    case 24: bpp = 3; break;
    case 32: bpp = 4; break;
    default: error_print_fmt("ssd0323: error: Bad color depth\n"); return;
    }
    if (surface_width(surface) < CONSOLE_WIDTH || surface_height(surface) < CONSOLE_HEIGHT) {
        return;
    }
    uint8_t colours[16][4] = {};
    for (int i = 0; i < 16; i++) {
        // Spreads 4 bits over 5 by repeating the top bit, so that 15 gives 30 + 1 = 31, full
        // brightness, rather than 30. Green in the 16-bit format gets its sixth bit the same way,
        // 62 + 1 = 63, and i * 17 does it for 8 bits, 15 giving 255.
        const unsigned n = unsigned(i * 2 + (i >> 3));
        unsigned pixel = 0;
        switch (depth) {
        case 15: pixel = n | n << 5 | n << 10; break;
        case 16: pixel = n | (n * 2 + (n >> 4)) << 5 | n << 11; break;
        default: pixel = unsigned(i * 17) * 0x010101u; break;
        }
        // Console pixels are in host order, which is little-endian here.
        for (int b = 0; b < bpp; b++) {
            colours[i][b] = uint8_t(pixel >> (8 * b));
        }
    }
    const int stride = surface_stride(surface);
    auto* dest = static_cast<uint8_t*>(surface_data(surface));
    for (int y = 0; y < SHOWN_ROWS; y++) {
        uint8_t* first = dest + y * MAGNIFY * stride;
        uint8_t* out = first;
        const uint8_t* src = &s->framebuffer[y * COLUMNS];
        for (int x = 0; x < COLUMNS; x++) {
            // The high nibble is the left pixel: 0xf0 gives four white console pixels, then four
            // black ones.
            for (const int level : {src[x] >> 4, src[x] & 15}) {
                for (int i = 0; i < MAGNIFY; i++) {
                    std::memcpy(out, colours[level], bpp);
                    out += bpp;
                }
            }
        }
        for (int i = 1; i < MAGNIFY; i++) {
            std::memcpy(first + i * stride, first, size_t(CONSOLE_WIDTH) * bpp);
        }
    }
    s->redraw = 0;
    dpy_gfx_update_area(s->con, 0, 0, CONSOLE_WIDTH, CONSOLE_HEIGHT);
}

void ssd0323_invalidate_display(SSD0323State* s) { s->redraw = 1; }

constexpr GraphicHwOps ssd0323_ops{
    .invalidate = hook<ssd0323_invalidate_display>,
    .gfx_update = hook<ssd0323_update_display>,
};

void ssd0323_realize(SSD0323State* s, Error**) {
    // Until the guest sets a window, it spans the whole memory; with both ends at 0, every data
    // byte would land in the first one.
    s->col_end = COLUMNS - 1;
    s->row_end = ROWS - 1;
    s->con = graphic_console_create(s, 0, &ssd0323_ops, s);
    zova_console_resize(s->con, CONSOLE_WIDTH, CONSOLE_HEIGHT);
    zdev_init_gpio_in(s, hook<ssd0323_cd>, 1);
}

void ssd0323_unrealize(SSD0323State* s) { graphic_console_detach(s->con); }

int ssd0323_post_load(SSD0323State* s, int) {
    const auto in = [](int32_t v, int32_t size) { return v >= 0 && v < size; };
    // cmd_len may be 8 at most, as the next byte goes to cmd_data[cmd_len - 1]. The command and
    // its parameters need no test here, since ssd0323_execute reports unknown commands and wraps
    // addresses.
    if (s->cmd_len > MAX_PARAMETERS || !in(s->row, ROWS) || !in(s->row_start, ROWS) || !in(s->row_end, ROWS) ||
        !in(s->col, COLUMNS) || !in(s->col_start, COLUMNS) || !in(s->col_end, COLUMNS) || s->mode > SSD0323_DATA) {
        return -22;
    }
    return 0;
}

constexpr VMStateField ssd0323_fields[] = {
    VMSTATE(SSD0323State, cmd_len),
    VMSTATE(SSD0323State, cmd),
    VMSTATE(SSD0323State, cmd_data),
    VMSTATE(SSD0323State, row),
    VMSTATE(SSD0323State, row_start),
    VMSTATE(SSD0323State, row_end),
    VMSTATE(SSD0323State, col),
    VMSTATE(SSD0323State, col_start),
    VMSTATE(SSD0323State, col_end),
    VMSTATE(SSD0323State, redraw),
    VMSTATE(SSD0323State, remap),
    VMSTATE(SSD0323State, mode),
    VMSTATE_BUFFER(SSD0323State, framebuffer),
    VMSTATE_PARENT(SSD0323State, SSIPeripheral, vmstate_ssi_peripheral),
};
constexpr VMStateDescription vmstate_ssd0323{
    .name = "ssd0323_oled",
    .version_id = 2,
    .minimum_version_id = 2,
    .post_load = hook<ssd0323_post_load>,
    .fields = ssd0323_fields,
};

void ssd0323_class_init(SSIPeripheralClass* k) {
    k->realize = hook<ssd0323_realize>;
    k->unrealize = hook<ssd0323_unrealize>;
    k->transfer = hook<ssd0323_transfer>;
    k->cs_polarity = SSI_CS_HIGH;
    k->vmsd = &vmstate_ssd0323;
    k->categories |= DEVICE_CATEGORY_DISPLAY;
}

const TypeRegistration<SSD0323State, SSIPeripheralClass> ssd0323_type{{
    .name = "ssd0323",
    .parent = TYPE_SSI_PERIPHERAL,
    .class_init = hook<ssd0323_class_init>,
}};

}  // namespace
}  // namespace zova
