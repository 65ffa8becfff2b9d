// The MusicPal's 128 x 64 monochrome LCD, fed page by page through a serial command and data port, shown three
// times magnified on a graphic console; three GPIO lines set its backlight level.

#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"
#include "ui/console.h"

namespace zova {
namespace {

constexpr char TYPE_MUSICPAL_LCD[] = "musicpal_lcd";
constexpr int MP_LCD_WIDTH = 128;
constexpr int MP_LCD_HEIGHT = 64;
constexpr int MP_LCD_TEXTCOLOR = 0xe0e0ff;  // RRGGBB
constexpr uint32_t MP_LCD_SPI_DATA = 0x00100011;
constexpr uint32_t MP_LCD_SPI_CMD = 0x00104011;
// The command that selects one of the eight pages (rows of 8 pixels) and starts it at its first column.
constexpr uint32_t MP_LCD_CMD_PAGE_FIRST = 0xb0;
constexpr uint32_t MP_LCD_CMD_PAGE_LAST = 0xb7;

struct MusicpalLcdState : SysBusDevice {
    MemoryRegion iomem;
    uint32_t brightness = 7;
    uint32_t mode = 0;
    uint32_t irqctrl = 0;
    uint32_t page = 0;
    uint32_t page_off = 0;
    ZovaConsole* con = nullptr;
    uint8_t video_ram[128 * 64 / 8] = {};
};

uint8_t scale_lcd_color(const MusicpalLcdState* s, uint8_t col) {
    switch (s->brightness) {
    case 7: return col;
    case 0: return 0;
    default: return uint8_t(col * s->brightness / 7);
    }
}

void lcd_refresh(MusicpalLcdState* s) {
    DisplaySurface* surface = zova_console_current_surface(s->con);
    if (surface_bits_per_pixel(surface) != 32 || surface_width(surface) < MP_LCD_WIDTH * 3 ||
        surface_height(surface) < MP_LCD_HEIGHT * 3) {
        return;
    }
    const uint32_t colour = (uint32_t(scale_lcd_color(s, (MP_LCD_TEXTCOLOR >> 16) & 0xff)) << 16) |
                            (uint32_t(scale_lcd_color(s, (MP_LCD_TEXTCOLOR >> 8) & 0xff)) << 8) |
                            scale_lcd_color(s, MP_LCD_TEXTCOLOR & 0xff);
    const int stride = surface_stride(surface);
    auto* data = static_cast<uint8_t*>(surface_data(surface));
    for (int x = 0; x < MP_LCD_WIDTH; x++) {
        for (int y = 0; y < MP_LCD_HEIGHT; y++) {
            const bool lit = (s->video_ram[x + (y / 8) * MP_LCD_WIDTH] & (1 << (y % 8))) != 0;
            const uint32_t pixel = lit ? colour : 0;
            for (int dy = 0; dy < 3; dy++) {
                auto* row = reinterpret_cast<uint32_t*>(data + (3 * y + dy) * stride);
                for (int dx = 0; dx < 3; dx++) {
                    row[3 * x + dx] = pixel;
                }
            }
        }
    }
    dpy_gfx_update_area(s->con, 0, 0, MP_LCD_WIDTH * 3, MP_LCD_HEIGHT * 3);
}

void lcd_invalidate(void*) {}

void musicpal_lcd_gpio_brightness_in(MusicpalLcdState* s, int irq, int level) {
    s->brightness &= ~(1u << irq);
    s->brightness |= uint32_t(level ? 1 : 0) << irq;
}

void musicpal_lcd_page_command(MusicpalLcdState* s, uint32_t value) {
    if (value >= MP_LCD_CMD_PAGE_FIRST && value <= MP_LCD_CMD_PAGE_LAST) {
        s->page = value - MP_LCD_CMD_PAGE_FIRST;
        s->page_off = 0;
    }
}

// Only the two serial modes are kept; any other word leaves the port in neither.
void musicpal_lcd_spictrl_written(MusicpalLcdState* s, hwaddr, uint32_t, uint32_t value) {
    s->mode = (value == MP_LCD_SPI_DATA || value == MP_LCD_SPI_CMD) ? value : 0;
}

void musicpal_lcd_inst_written(MusicpalLcdState* s, hwaddr, uint32_t, uint32_t value) {
    musicpal_lcd_page_command(s, value);
}

// A byte of the port is a command in command mode and the next column of the page in data mode.
void musicpal_lcd_data_written(MusicpalLcdState* s, hwaddr, uint32_t, uint32_t value) {
    if (s->mode == MP_LCD_SPI_CMD) {
        musicpal_lcd_page_command(s, value);
    } else if (s->mode == MP_LCD_SPI_DATA) {
        s->video_ram[s->page * MP_LCD_WIDTH + s->page_off] = uint8_t(value);
        s->page_off = (s->page_off + 1) % MP_LCD_WIDTH;
    }
}

// The controller's other words read 0 and ignore writes, as do the serial port's, and the block logs none of it.
void musicpal_lcd_log_nothing(const char*, hwaddr, bool) {}

constexpr RegisterRow<MusicpalLcdState> musicpal_lcd_rows[] = {
    {.offset = 0x180, .name = "IRQCTRL", .field = register_field<&MusicpalLcdState::irqctrl>},
    {.offset = 0x1ac, .name = "SPICTRL", .post_write = musicpal_lcd_spictrl_written},
    {.offset = 0x1bc, .name = "INST", .post_write = musicpal_lcd_inst_written},
    {.offset = 0x1c0, .name = "DATA", .post_write = musicpal_lcd_data_written},
};
static_assert(register_rows_valid(musicpal_lcd_rows));

constexpr RegisterMap<MusicpalLcdState> musicpal_lcd_map{
    .rows = musicpal_lcd_rows,
    .read_prefix = "musicpal_lcd_read",
    .write_prefix = "musicpal_lcd_write",
    .log_bad_offset = musicpal_lcd_log_nothing,
};

constexpr MemoryRegionOps musicpal_lcd_ops = register_map_ops<musicpal_lcd_map>;

constexpr GraphicHwOps musicpal_gfx_ops{
    .invalidate = lcd_invalidate,
    .gfx_update = hook<lcd_refresh>,
};

void musicpal_lcd_init(MusicpalLcdState* s) {
    memory_region_init_with_ops(&s->iomem, s, &musicpal_lcd_ops, s, "musicpal-lcd", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    zdev_init_gpio_in(s, hook<musicpal_lcd_gpio_brightness_in>, 3);
}

void musicpal_lcd_realize(MusicpalLcdState* s, Error**) {
    s->con = graphic_console_create(s, 0, &musicpal_gfx_ops, s);
    zova_console_resize(s->con, MP_LCD_WIDTH * 3, MP_LCD_HEIGHT * 3);
}

// A stream could point the write position outside the video memory; such a state is refused.
int musicpal_lcd_post_load(MusicpalLcdState* s, int) {
    if (s->page >= 8 || s->page_off >= 128) {
        return -22;
    }
    return 0;
}

constexpr VMStateField musicpal_lcd_fields[] = {
    VMSTATE(MusicpalLcdState, brightness), VMSTATE(MusicpalLcdState, mode),
    VMSTATE(MusicpalLcdState, irqctrl),    VMSTATE(MusicpalLcdState, page),
    VMSTATE(MusicpalLcdState, page_off),   VMSTATE_BUFFER(MusicpalLcdState, video_ram),
};
constexpr VMStateDescription musicpal_lcd_vmstate{
    .name = TYPE_MUSICPAL_LCD,
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<musicpal_lcd_post_load>,
    .fields = musicpal_lcd_fields,
};

void musicpal_lcd_class_init(DeviceClass* dc) {
    dc->vmsd = &musicpal_lcd_vmstate;
    dc->realize = hook<musicpal_lcd_realize>;
}

const TypeRegistration<MusicpalLcdState> musicpal_lcd_type{{
    .name = TYPE_MUSICPAL_LCD,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<musicpal_lcd_init>,
    .class_init = hook<musicpal_lcd_class_init>,
}};

}  // namespace
}  // namespace zova
