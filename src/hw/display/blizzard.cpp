// The S1D13745 controller: PLL, clock, timing, look-up-table and power registers kept for read-back, and the
// memory data port through which the host streams an input window that is converted into the 32-bit frame memory
// and from there copied to the console.

#include "hw/display/blizzard.h"
#include "base/util/error_report.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/util/bitfield.h"
#include "base/util/byte_order.h"
#include "base/util/hook.h"
#include "machine/device/register_map.h"
#include "ui/console.h"

namespace zova {

namespace {

// Models a display controller that the host drives by choosing a register index and then passing
// data. A register table ties the indexes to stored state and to hooks. Words written to the
// memory data port gather in a buffer until the whole input window has arrived; then a converter
// picked by the input format writes it to the frame memory and widens a dirty rectangle, which the
// console refresh copies out and empties. Window and format have to be set before the first data
// word, because a transfer captures them when it is set up.
constexpr size_t FRAMEBUFFER_SIZE = 0x180000;

using BlizzardFn = void (*)(uint32_t* dest, const uint8_t* src, int width);

}  // namespace

struct BlizzardState {
    // The index that the next data access goes to.
    uint8_t reg = 0;

    // Holds the multiplier itself, one more than the six-bit register field: a field of 8 is kept
    // as 9.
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
    // Width in pixels, a multiple of 8 up to 255 * 8 = 2040. It is also the row stride of `fb`, so
    // a new width moves the place where the rows after the first begin.
    int x = 0;
    int y = 0;
    uint8_t mode = 0;
    uint8_t effect = 0;
    uint8_t iformat = 0;
    uint8_t source = 0;
    // Index 0 is the start and index 1 the end, both inclusive: 0 and 639 make a window 640 pixels
    // wide.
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
    // Bytes a pixel of the current input format, or 0 when the format has no converter.
    int bpp = 0;
    bool invalidate = false;
    // The dirty rectangle's columns, with `my` for its rows: the start is inclusive, the end
    // exclusive. A start at or past the end means that nothing waits to be copied.
    int mx[2] = {};
    int my[2] = {};

    // Room for 393216 pixels of 32 bits, which at a width of 800 is 491 whole rows.
    std::vector<uint32_t> fb = std::vector<uint32_t>(FRAMEBUFFER_SIZE / 4);
    ZovaConsole* con = nullptr;
    // Two tables indexed by input format: the first for unrotated transfers, the second for a
    // nonzero angle.
    const BlizzardFn* line_fn_tab[2] = {};

    struct {
        // `len` counts the 16-bit words still to come; zero means that no transfer is open.
        int x = 0, y = 0, dx = 0, dy = 0, len = 0;
        std::vector<uint8_t> buf;
        // Points into `buf`, except while blizzard_write_block lends the caller's own block to
        // blizzard_window.
        const uint8_t* data = nullptr;
        size_t avail = 0;  ///< Bytes readable at `data`.
        size_t ptr = 0;    ///< Write position in `buf`, in bytes.
        int angle = 0;
        // Distance between source rows in pixels, not bytes.
        int pitch = 0;
        int bpp = 0;  ///< Bytes a pixel, as the input format was when the transfer was set up.
        BlizzardFn line_fn = nullptr;
    } data;
};

namespace {

// ---- Line converters ----

void blizzard_draw_line16(uint32_t* dest, const uint8_t* src, int width) {
    // 5-6-5 with the low byte first. The low bits of each output channel stay zero, so white,
    // 0xffff, becomes 0xf8fcf8.
    for (int i = 0; i < width; i++, src += 2) {
        const unsigned w = unsigned(src[0]) | unsigned(src[1]) << 8;
        *dest++ = ((w >> 11) << 3) << 16 | (((w >> 5) & 0x3f) << 2) << 8 | (w & 0x1f) << 3;
    }
}

// Two pixels in six bytes; a lone last pixel uses the first half.
void blizzard_draw_line24(uint32_t* dest, const uint8_t* src, int width) {
    // Read as little-endian words, six bytes hold R0G0, B0R1 and G1B1, hence the scattered
    // indexes. A lone last pixel still reads src[3], so it needs four bytes and not three.
    for (int i = 0; i < width; i += 2, src += 6) {
        *dest++ = uint32_t(src[1]) << 16 | uint32_t(src[0]) << 8 | src[3];
        if (i + 1 < width) {
            *dest++ = uint32_t(src[2]) << 16 | uint32_t(src[5]) << 8 | src[4];
        }
    }
}

void blizzard_draw_line32(uint32_t* dest, const uint8_t* src, int width) {
    // The first word carries red in its low byte and the second green over blue; src[1] is not
    // read.
    for (int i = 0; i < width; i++, src += 4) {
        *dest++ = uint32_t(src[0]) << 16 | uint32_t(src[3]) << 8 | src[2];
    }
}

// The converter is a template argument, so each instance is a plain function of type BlizzardFn
// with its target fixed at compile time.
template <auto F>
void blizzard_draw_line(uint32_t* dest, const uint8_t* src, int width) {
    F(dest, src, width);
}

// The filled entries, 1, 2, 3, 6 and 7, have to be the same ones that have a nonzero depth in
// `blizzard_iformat_bpp`: setup tests only the depth before it takes a converter.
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
    // Refuses before anything is changed, so a failed setup leaves the fields of the last transfer
    // as they were. Equal start and end pass and make a window one pixel wide or high.
    if (s->bpp == 0 || s->ix[1] < s->ix[0] || s->iy[1] < s->iy[0]) {
        return false;
    }
    s->data.angle = s->effect & 3;
    // The format register keeps four bits, so the index stays within the sixteen entries.
    s->data.line_fn = s->line_fn_tab[s->data.angle != 0][s->iformat];
    s->data.bpp = s->bpp;
    s->data.x = s->ix[0];
    s->data.y = s->iy[0];
    s->data.dx = s->ix[1] - s->ix[0] + 1;
    s->data.dy = s->iy[1] - s->iy[0] + 1;
    s->data.pitch = s->data.dx;
    // 640 by 480 at two bytes a pixel is 614400 bytes, or 307200 words in `len`. Even the smallest
    // window, one pixel of two bytes, gives one word; both callers that go on to count words rely
    // on `len` being above zero after a successful setup.
    const size_t length = size_t(s->bpp) * s->data.dx * s->data.dy;
    // Room for the second half of a last odd pixel pair, which the 24-bit converter reads.
    if (s->data.buf.size() < length + 6) {
        s->data.buf.resize(length + 6);
    }
    // Taken after the resize, which may have moved the buffer.
    s->data.data = s->data.buf.data();
    s->data.avail = s->data.buf.size();
    s->data.ptr = 0;
    s->data.len = int(length / 2);
    return true;
}

void blizzard_window(BlizzardState* s) {
    // Without a converter the data has been taken in but is not drawn, and the dirty rectangle
    // stays as it is.
    if (!s->data.line_fn) {
        return;
    }
    const int x = s->data.x;
    const int y = s->data.y;
    // Widened by the whole window, before any clipping; blizzard_update_display cuts the rectangle
    // down to what can be copied.
    s->mx[0] = std::min(s->mx[0], x);
    s->mx[1] = std::max(s->mx[1], x + s->data.dx);
    s->my[0] = std::min(s->my[0], y);
    s->my[1] = std::max(s->my[1], y + s->data.dy);

    // The frame memory holds rows of the display's width; nothing is drawn beyond it.
    const int stride = s->x;
    if (stride <= 0 || x >= stride) {
        return;
    }
    // Cuts the right edge: a window 100 pixels wide at x = 750 on a display of 800 converts 50
    // pixels of each row, while the source still advances by its full pitch.
    const int cols = std::min(s->data.dx, stride - x);
    const int max_rows = int(s->fb.size() / size_t(stride));
    const uint8_t* src = s->data.data;
    // The converter was chosen with the transfer: its depth, not the input format's of now, is what it reads.
    const int bpp = s->data.bpp;
    // A block's pitch may run backwards, and then its rows after the first lie before the data it hands over:
    // only rows inside the data are drawn.
    const int64_t src_pitch = int64_t(bpp) * s->data.pitch;
    // What a converter reads of a row: pairs of pixels in six bytes at 24 bits.
    const size_t row_read = bpp == 3 ? size_t(cols + 1) / 2 * 6 : size_t(cols) * bpp;
    for (int row = 0; row < s->data.dy && y + row < max_rows; row++) {
        const int64_t start = int64_t(row) * src_pitch;
        // Stopping loses no drawable row. The offset moves in one direction, so once a row falls
        // outside the data, those after it do too. The read length matters at 24 bits: 5 pixels
        // take 18 bytes, not 15.
        if (start < 0 || uint64_t(start) + row_read > s->data.avail) {
            break;
        }
        s->data.line_fn(&s->fb[size_t(y + row) * stride + x], src + start, cols);
    }
}

void blizzard_data_port(BlizzardState* s, uint16_t value) {
    // No transfer is open, so this word starts one from the registers as they stand. A finished
    // window leaves `len` at zero, and so the host can stream the same window again without
    // touching the source register.
    if (s->data.len == 0) {
        if (s->source > 3 || !blizzard_transfer_setup(s)) {
            return;
        }
    }
    // Stored low byte first whatever the byte order of the machine, because the converters read
    // bytes in that order.
    s->data.buf[s->data.ptr] = uint8_t(value);
    s->data.buf[s->data.ptr + 1] = uint8_t(value >> 8);
    s->data.ptr += 2;
    // The window is converted in one go when its last word arrives; until then the frame memory
    // keeps its old contents.
    if (--s->data.len == 0) {
        blizzard_window(s);
    }
}

void blizzard_source(BlizzardState* s) {
    // Bit 3 of the effect waives the comparison. The output window serves these checks alone:
    // pixels land at the position of the input window.
    const bool same = (s->effect & 8) ||
                      (s->ix[0] == s->ox[0] && s->ix[1] == s->ox[1] && s->iy[0] == s->oy[0] && s->iy[1] == s->oy[1]);
    // The ends are inclusive, so an odd difference means an even size: 639 - 0 is odd, and that
    // window is 640 wide.
    const bool even = ((s->iy[1] - s->iy[0]) & 1) && ((s->ix[1] - s->ix[0]) & 1) && ((s->ox[1] - s->ox[0]) & 1) &&
                      ((s->oy[1] - s->oy[0]) & 1);
    // Only a report; the transfer is set up below regardless.
    if (!same || !even) {
        error_print_fmt("%s: Illegal input/output window positions\n", "blizzard_reg_write");
    }
    // A successful setup starts the buffer from its beginning, so writing this register abandons a
    // window that was streamed only in part.
    if (s->source <= 3) {
        blizzard_transfer_setup(s);
    }
}

// ---- Registers ----

// The host selects a register by its index and then reads or writes it; the map's offsets are the indexes, of
// 8-bit registers at even indexes.

constexpr BitField PLL_MULTIPLIER{0, 6};
constexpr uint32_t PLL_LOCKED = 0x80;
constexpr BitField PLL_CONTROL{0, 2};  // of the mode: 0 and 3 are not valid
constexpr BitField LCD_DATA_SWAP{7};
constexpr BitField ACTIVE_DATA_LINKS{4, 2};
constexpr BitField MODE_ENABLE{0};
constexpr BitField MODE_BLANK{1};
constexpr BitField MODE_DISPLAY{0, 2};
constexpr BitField MODE_MACROVISION{4};
constexpr BitField POWER_STANDBY{0};
constexpr uint32_t POWER_STATUS_READY = 0x20;
constexpr unsigned LUT_SIZE = std::extent_v<decltype(BlizzardState::lut)>;

void blizzard_log_unknown(const char* prefix, hwaddr offset, bool) {
    error_print_fmt("%s: unknown register %02x\n", prefix, unsigned(offset));
}

// The lock bit is part of each read, so a guest that polls for it goes on at once. The reset
// multiplier of 9 reads as 0x88.
uint32_t blizzard_pll_read(BlizzardState* s, hwaddr, uint32_t) { return uint32_t(s->pll - 1) | PLL_LOCKED; }
void blizzard_pll_written(BlizzardState* s, hwaddr, uint32_t, uint32_t value) {
    s->pll = int(PLL_MULTIPLIER.get(value)) + 1;
}

void blizzard_pll_mode_written(BlizzardState*, hwaddr, uint32_t, uint32_t value) {
    const uint32_t control = PLL_CONTROL.get(value);
    // Reports without rejecting the value. The reset value 0x32 has control bits of 2, which is
    // valid.
    if (control == 0 || control == 3) {
        error_print_fmt("%s: wrong PLL Control bits (%i)\n", "blizzard_reg_write", int(control));
    }
}

// A value wider than a byte in two registers: the low byte at `Low`, then its high bits.
template <int& (*Value)(BlizzardState*), hwaddr Low, unsigned HighBits>
uint32_t blizzard_split_read(BlizzardState* s, hwaddr offset, uint32_t) {
    // With 0x25c stored, the register at `Low` reads 0x5c and the next one 0x02.
    const int v = Value(s);
    return uint32_t(offset != Low ? v >> 8 : v & 0xff);
}

template <int& (*Value)(BlizzardState*), hwaddr Low, unsigned HighBits>
void blizzard_split_written(BlizzardState* s, hwaddr offset, uint32_t, uint32_t value) {
    // Replaces only the half that was addressed, so between two writes the value is a mix of new
    // and old: writing 0x01 to the high register turns 0x25c into 0x15c.
    int& v = Value(s);
    constexpr BitField low{0, 8};
    constexpr BitField high{8, HighBits};
    v = offset != Low ? int(high.with(uint32_t(v), value)) : int(low.with(uint32_t(v), value));
}

// Makes an accessor out of a member pointer, so that the split handlers serve plain members and,
// through blizzard_element, array entries alike.
template <int BlizzardState::*Member>
int& blizzard_member(BlizzardState* s) {
    return s->*Member;
}

template <int (BlizzardState::*Member)[2], int Index>
int& blizzard_element(BlizzardState* s) {
    return (s->*Member)[Index];
}

template <int& (*Value)(BlizzardState*), hwaddr Low, unsigned HighBits>
constexpr RegisterRow<BlizzardState> split_row(const char* name) {
    // One row covers both registers, and the handlers tell them apart by the offset. It names
    // neither field nor reset value, which is why blizzard_reset sets such members as `pll_ctrl`
    // and `memrefresh` itself.
    return {.offset = Low,
            .name = name,
            .count = 2,
            .post_write = blizzard_split_written<Value, Low, HighBits>,
            .post_read = blizzard_split_read<Value, Low, HighBits>};
}

// Two high bits above a low byte let a coordinate run from 0 to 1023.
template <int (BlizzardState::*Member)[2], int Index, hwaddr Low>
constexpr RegisterRow<BlizzardState> coordinate_row(const char* name) {
    return split_row<blizzard_element<Member, Index>, Low, 2>(name);
}

// The look-up index keeps the low bits of what is written, though reading the table moves it past them.
uint32_t blizzard_lut_index_check(BlizzardState*, hwaddr, uint32_t value) { return value & (LUT_SIZE - 1); }

// The status follows the enable bit directly, so memory reports ready as soon as it is switched
// on.
uint32_t blizzard_memenable_read(BlizzardState* s, hwaddr, uint32_t) { return uint32_t(s->memenable); }

void blizzard_lcd_config_written(BlizzardState*, hwaddr, uint32_t, uint32_t value) {
    if (LCD_DATA_SWAP.get(value)) {
        error_print_fmt("%s: data swap not supported!\n", "blizzard_reg_write");
    }
}

uint32_t blizzard_width_read(BlizzardState* s, hwaddr, uint32_t) { return uint32_t(s->x / 8); }
// The register counts units of eight pixels: 100 sets a width of 800 and reads back as 100.
void blizzard_width_written(BlizzardState* s, hwaddr, uint32_t, uint32_t value) { s->x = int(value & 0xff) * 8; }

void blizzard_data_links_written(BlizzardState*, hwaddr, uint32_t, uint32_t value) {
    if (ACTIVE_DATA_LINKS.get(value) == 3) {
        error_print_fmt("%s: Illegal active-data-links value\n", "blizzard_reg_write");
    }
}

// The look-up table port and the gamma table port move their index at every access.
uint32_t blizzard_lut_read(BlizzardState* s, hwaddr, uint32_t) {
    // The index stops at 32 and does not wrap. From there reads give 0 and writes are dropped
    // until LUT_INDEX is written again.
    return s->lut_index < int(LUT_SIZE) ? s->lut[s->lut_index++] : 0;
}
void blizzard_lut_written(BlizzardState* s, hwaddr, uint32_t, uint32_t value) {
    if (s->lut_index < int(LUT_SIZE)) {
        s->lut[s->lut_index++] = uint8_t(value);
    }
}

// A byte index over 256 entries wraps from 255 to 0, so it needs no bounds check, unlike the
// look-up table's.
uint32_t blizzard_gamma_read(BlizzardState* s, hwaddr, uint32_t) { return s->gamma[s->gamma_index++]; }
void blizzard_gamma_written(BlizzardState* s, hwaddr, uint32_t, uint32_t value) {
    s->gamma[s->gamma_index++] = uint8_t(value);
}

void blizzard_mode_written(BlizzardState* s, hwaddr, uint32_t old, uint32_t value) {
    // These two bits are enable and blank, so a change in either makes the next active refresh
    // cover the whole display.
    if (MODE_DISPLAY.get(value) != MODE_DISPLAY.get(old)) {
        s->invalidate = true;
    }
    s->enable = MODE_ENABLE.get(value);
    s->blank = MODE_BLANK.get(value);
    if (MODE_MACROVISION.get(value)) {
        error_print_fmt("%s: Macrovision enable attempt!\n", "blizzard_reg_write");
    }
}

void blizzard_iformat_written(BlizzardState* s, hwaddr, uint32_t, uint32_t) {
    // The field is already stored when this runs, so `iformat` is the new format. A depth of 0
    // makes later setups fail, while an open transfer keeps the depth and converter that it
    // captured.
    s->bpp = blizzard_iformat_bpp[s->iformat];
    if (!s->bpp) {
        error_print_fmt("%s: Illegal or unsupported input format %x\n", "blizzard_reg_write", s->iformat);
    }
}

void blizzard_source_written(BlizzardState* s, hwaddr, uint32_t, uint32_t) { blizzard_source(s); }

void blizzard_data_port_written(BlizzardState* s, hwaddr, uint32_t, uint32_t value) {
    blizzard_data_port(s, uint16_t(value));
}

void blizzard_power_written(BlizzardState* s, hwaddr, uint32_t, uint32_t value) {
    // Looks at the stored mode register, and only reports; the write is not undone.
    if (POWER_STANDBY.get(value) && MODE_ENABLE.get(s->mode)) {
        error_print_fmt("%s: The display must be disabled before entering Standby Mode\n", "blizzard_reg_write");
    }
}

// The bit lies outside the 0x1b that can be written, so it comes from this hook alone.
uint32_t blizzard_power_status_read(BlizzardState*, hwaddr, uint32_t value) { return value | POWER_STATUS_READY; }

// Writing keeps only the bits that were set and are written as ones.
uint32_t blizzard_and_check(BlizzardState* s, hwaddr offset, uint32_t value) { return s->byte_regs[offset] & value; }

using BlizzardRow = RegisterRow<BlizzardState>;

template <unsigned Index>
constexpr RegisterField<BlizzardState> byte_reg = register_field<&BlizzardState::byte_regs, Index>;

/// A register that stores what is written to it, of the bits in `kept`.
template <unsigned Index>
constexpr BlizzardRow byte_row(const char* name, uint32_t reset = 0, uint32_t kept = 0xff) {
    // `~kept` also covers bits 8 and up, so the upper half of a 16-bit host word does not reach
    // the byte.
    return {.offset = Index, .name = name, .field = byte_reg<Index>, .reset = reset, .ro = ~kept};
}

// The general-purpose bytes from 0xbc on: those with index bit 1 set keep only their top bit.
template <size_t... I>
constexpr std::array<BlizzardRow, sizeof...(I)> general_rows(std::index_sequence<I...>) {
    // For example, 0xbe has index bit 1 set and keeps 0x80, while 0xc0 has it clear and keeps the
    // whole byte.
    return {byte_row<0xbc + 2 * I>("GENERAL", 0, (0xbc + 2 * I) & 2 ? 0x80 : 0xff)...};
}
// Eighteen rows, 0xbc to 0xde, which fill the gap between the head table's last index, 0xba, and
// the tail's first, 0xe0.
constexpr auto blizzard_general_rows = general_rows(std::make_index_sequence<(0xe0 - 0xbc) / 2>{});

// A row with a field has its value stored by the map; one without, such as PLL_DIVISOR or the data
// ports, lives entirely in its hooks.
constexpr std::array blizzard_rows_head = std::to_array<BlizzardRow>({
    {.offset = 0x00, .name = "CHIP_ID", .reset = 0xa5, .no_write = true},
    {.offset = 0x02, .name = "CHIP_REVISION", .reset = 0x83, .no_write = true},
    {.offset = 0x04, .name = "PLL_DIVISOR", .post_write = blizzard_pll_written, .post_read = blizzard_pll_read},
    {.offset = 0x06, .name = "PLL_RANGE", .field = register_field<&BlizzardState::pll_range>, .reset = 1, .ro = ~3u},
    split_row<blizzard_member<&BlizzardState::pll_ctrl>, 0x08, 4>("PLL_CONTROL"),
    {.offset = 0x0c,
     .name = "PLL_MODE",
     .field = register_field<&BlizzardState::pll_mode>,
     .reset = 0x32,
     .ro = ~0x77u,
     .post_write = blizzard_pll_mode_written},
    {.offset = 0x0e, .name = "CLOCK_SELECT", .field = register_field<&BlizzardState::clksel>},
    {.offset = 0x10, .name = "MEMORY_ENABLE", .field = register_field<&BlizzardState::memenable>, .ro = ~1u},
    {.offset = 0x14, .name = "MEMORY_STATUS", .post_read = blizzard_memenable_read},
    split_row<blizzard_member<&BlizzardState::memrefresh>, 0x18, 4>("MEMORY_REFRESH"),
    {.offset = 0x1c,
     .name = "TIMING0",
     .field = register_field<&BlizzardState::timing, 0>,
     .reset = 0x3f,
     .ro = ~0x7fu},
    {.offset = 0x1e,
     .name = "TIMING1",
     .field = register_field<&BlizzardState::timing, 1>,
     .reset = 0x13,
     .ro = ~0x17u},
    {.offset = 0x20,
     .name = "TIMING2",
     .field = register_field<&BlizzardState::timing, 2>,
     .reset = 0x21,
     .ro = ~0x35u},
    {.offset = 0x24, .name = "PRIORITY", .field = register_field<&BlizzardState::priority>, .ro = ~1u},
    {.offset = 0x28,
     .name = "LCD_CONFIG",
     .field = register_field<&BlizzardState::lcd_config>,
     .reset = 0x74,
     .post_write = blizzard_lcd_config_written},
    {.offset = 0x2a, .name = "DISPLAY_WIDTH", .post_write = blizzard_width_written, .post_read = blizzard_width_read},
    byte_row<0x2c>("DISPLAY", 0x03),
    split_row<blizzard_member<&BlizzardState::y>, 0x2e, 2>("DISPLAY_HEIGHT"),
    byte_row<0x32>("DISPLAY", 0x02),
    byte_row<0x34>("DISPLAY", 0x01),
    byte_row<0x36>("DISPLAY"),
    byte_row<0x38>("DISPLAY", 0x01, 0xbf),
    byte_row<0x3a>("DISPLAY"),
    byte_row<0x3c>("DISPLAY", 0x80, 0x82),
    byte_row<0x3e>("DISPLAY"),
    {.offset = 0x40, .name = "DATA_LINKS", .field = byte_reg<0x40>, .post_write = blizzard_data_links_written},
    byte_row<0x42>("INTERFACE", 0x01, 0xbd),
    byte_row<0x44>("INTERFACE", 0, 0xfe),
    byte_row<0x46>("INTERFACE"),
    byte_row<0x48>("INTERFACE"),
    byte_row<0x4a>("INTERFACE"),
    byte_row<0x4c>("INTERFACE"),
    byte_row<0x4e>("INTERFACE", 0x10),
    byte_row<0x50>("INTERFACE", 0x14),
    byte_row<0x52>("INTERFACE", 0x03, 0x7f),
    byte_row<0x54>("INTERFACE"),
    byte_row<0x56>("INTERFACE", 0x80, 0xbf),
    {.offset = 0x58,
     .name = "LUT_INDEX",
     .field = register_field<&BlizzardState::lut_index>,
     .pre_write = blizzard_lut_index_check},
    {.offset = 0x5a, .name = "LUT_DATA", .post_write = blizzard_lut_written, .post_read = blizzard_lut_read},
    byte_row<0x60>("TE", 0, 0xb0),
    byte_row<0x62>("TE", 0x30, 0x30),
    byte_row<0x64>("TE"),
    byte_row<0x66>("TE"),
    {.offset = 0x68,
     .name = "MODE",
     .field = register_field<&BlizzardState::mode>,
     .ro = ~0xb7u,
     .post_write = blizzard_mode_written},
    {.offset = 0x6a, .name = "EFFECT", .field = register_field<&BlizzardState::effect>, .ro = ~0xfbu},
    coordinate_row<&BlizzardState::ix, 0, 0x6c>("INPUT_X_START"),
    coordinate_row<&BlizzardState::iy, 0, 0x70>("INPUT_Y_START"),
    coordinate_row<&BlizzardState::ix, 1, 0x74>("INPUT_X_END"),
    coordinate_row<&BlizzardState::iy, 1, 0x78>("INPUT_Y_END"),
    coordinate_row<&BlizzardState::ox, 0, 0x7c>("OUTPUT_X_START"),
    coordinate_row<&BlizzardState::oy, 0, 0x80>("OUTPUT_Y_START"),
    coordinate_row<&BlizzardState::ox, 1, 0x84>("OUTPUT_X_END"),
    coordinate_row<&BlizzardState::oy, 1, 0x88>("OUTPUT_Y_END"),
    {.offset = 0x8c,
     .name = "INPUT_FORMAT",
     .field = register_field<&BlizzardState::iformat>,
     .reset = 3,
     .ro = ~0xfu,
     .post_write = blizzard_iformat_written},
    {.offset = 0x8e,
     .name = "TRANSFER_SOURCE",
     .field = register_field<&BlizzardState::source>,
     .ro = ~7u,
     .post_write = blizzard_source_written},
    {.offset = 0x90, .name = "MEMORY_DATA_PORT", .post_write = blizzard_data_port_written},
    byte_row<0xa8>("GPIO", 0x10),
    byte_row<0xaa>("GPIO", 0x80),
    byte_row<0xac>("GPIO", 0x80),
    byte_row<0xb4>("GAMMA_CONTROL", 0, 0x87),
    {.offset = 0xb6, .name = "GAMMA_INDEX", .field = register_field<&BlizzardState::gamma_index>},
    {.offset = 0xb8, .name = "GAMMA_DATA", .post_write = blizzard_gamma_written, .post_read = blizzard_gamma_read},
    byte_row<0xba>("GAMMA_ENABLE", 0, 0x01),
});

constexpr std::array blizzard_rows_tail = std::to_array<BlizzardRow>({
    byte_row<0xe0>("POWER"),
    byte_row<0xe2>("POWER"),
    byte_row<0xe4>("POWER"),
    {.offset = 0xe6,
     .name = "POWER_SAVE",
     .field = byte_reg<0xe6>,
     .reset = 0x02,
     .ro = ~0x83u,
     .post_write = blizzard_power_written},
    {.offset = 0xe8,
     .name = "POWER_STATUS",
     .field = byte_reg<0xe8>,
     .ro = ~0x1bu,
     .post_read = blizzard_power_status_read},
    byte_row<0xea>("POWER", 0, 0x8f),
    byte_row<0xec>("POWER", 0, 0xcf),
    byte_row<0xee>("POWER"),
    byte_row<0xf0>("POWER"),
    byte_row<0xf2>("POWER"),
    byte_row<0xf4>("POWER"),
    {.offset = 0xf6, .name = "STATUS", .field = byte_reg<0xf6>, .pre_write = blizzard_and_check},
    byte_row<0xf8>("POWER", 0xff),
});

// Joins the three parts in ascending order of offset at compile time. Its size comes from the
// parts, so a row added to one of them needs no change here.
constexpr auto blizzard_rows = [] {
    std::array<BlizzardRow, blizzard_rows_head.size() + blizzard_general_rows.size() + blizzard_rows_tail.size()>
        rows{};
    size_t n = 0;
    for (const BlizzardRow& row : blizzard_rows_head) {
        rows[n++] = row;
    }
    for (const BlizzardRow& row : blizzard_general_rows) {
        rows[n++] = row;
    }
    for (const BlizzardRow& row : blizzard_rows_tail) {
        rows[n++] = row;
    }
    return rows;
}();
// A bad row stops the build. The 2 has to agree with the `step` of the map below.
static_assert(register_rows_valid(std::span<const BlizzardRow>(blizzard_rows), 2));

constexpr RegisterMap<BlizzardState> blizzard_map{
    .rows = blizzard_rows,
    .read_prefix = "blizzard_reg_read",
    .write_prefix = "blizzard_reg_write",
    .step = 2,
    .log_bad_offset = blizzard_log_unknown,
};

void blizzard_reg_write(BlizzardState* s, uint8_t reg, uint16_t value) {
    // The access is two bytes wide for the sake of the memory data port, which takes a full 16-bit
    // word.
    register_map_write(blizzard_map, s, reg, value, 2);
}

uint16_t blizzard_reg_read(BlizzardState* s, uint8_t reg) {
    return uint16_t(register_map_read(blizzard_map, s, reg, 2));
}

// ---- Display ----

void blizzard_invalidate_display(BlizzardState* s) { s->invalidate = true; }

void blizzard_update_display(BlizzardState* s) {
    // A pending invalidate stays set, so the first refresh after enabling still covers the whole
    // display.
    if (!s->enable) {
        return;
    }
    DisplaySurface* surface = zova_console_current_surface(s->con);
    if (surface_width(surface) != s->x || surface_height(surface) != s->y) {
        s->invalidate = true;
        zova_console_resize(s->con, s->x, s->y);
        // Fetched again because the resize may have replaced the surface.
        surface = zova_console_current_surface(s->con);
    }
    if (s->invalidate) {
        s->invalidate = false;
        if (s->blank) {
            std::memset(surface_data(surface), 0, size_t(surface_stride(surface)) * surface_height(surface));
            return;
        }
        // A full redraw is just a dirty rectangle as large as the display, so both cases share the
        // copy below.
        s->mx[0] = 0;
        s->mx[1] = s->x;
        s->my[0] = 0;
        s->my[1] = s->y;
    }
    // Only what lies on the display and in the frame memory is copied.
    const int max_rows = s->x > 0 ? int(s->fb.size() / size_t(s->x)) : 0;
    // The rectangle was widened without clipping and the size may have changed since, so each edge
    // is cut here before it becomes an index.
    const int x0 = std::max(s->mx[0], 0);
    const int x1 = std::min({s->mx[1], s->x, surface_width(surface)});
    const int y0 = std::max(s->my[0], 0);
    const int y1 = std::min({s->my[1], s->y, max_rows, surface_height(surface)});
    if (x0 < x1 && y0 < y1) {
        const int stride = surface_stride(surface);
        auto* dest = static_cast<uint8_t*>(surface_data(surface));
        for (int row = y0; row < y1; row++) {
            // The surface advances by its own stride in bytes, the frame memory by the display
            // width in pixels; both hold 32 bits a pixel.
            std::memcpy(dest + size_t(row) * stride + size_t(x0) * 4, &s->fb[size_t(row) * s->x + x0],
                        size_t(x1 - x0) * 4);
        }
        dpy_gfx_update_area(s->con, x0, y0, x1 - x0, y1 - y0);
    }
    // Deliberately inverted: with the start at the far edge and the end at 0 the rectangle is
    // empty, and the min and max in blizzard_window grow it from there.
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
    register_map_reset(blizzard_map, s, RegisterReset::Cold);
    // From here on come the values that have no field in the table or are derived from one that
    // has.
    s->pll = 9;
    s->pll_ctrl = 0x14;
    s->memrefresh = 0x25c;
    s->x = 8;
    s->y = 1;
    // Has to match the reset input format of 3, which takes three bytes a pixel.
    s->bpp = 3;
    s->enable = false;
    s->blank = false;
    s->mx[0] = s->x;
    s->mx[1] = 0;
    s->my[0] = s->y;
    s->my[1] = 0;
    // Closes an open transfer, so the next data word sets up a new one.
    s->data.len = 0;
}

}  // namespace

BlizzardState* s1d13745_init(IRQ*) {
    // The interrupt argument is not used, and the caller receives an object made with new. The
    // converter tables are filled in first because a transfer setup reads through them.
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
    // The look-up table, memory and gamma data ports take a run of values at one index. Other
    // indexes step on by two, with 0xfe wrapping to 0, so neighbouring registers can be written in
    // one run.
    if (reg != 0x5a && reg != 0x90 && reg != 0xb8) {
        s->reg = uint8_t(reg + 2);
    }
}

uint16_t blizzard_read(BlizzardState* s, int dc) {
    // The read takes place whatever `dc` is, and with it side effects such as moving the look-up
    // index.
    const uint16_t value = blizzard_reg_read(s, s->reg);
    if (dc) {
        s->reg++;
    }
    return value;
}

void blizzard_write_block(BlizzardState* s, int dc, const uint8_t* data, size_t len, int pitch) {
    while (len > 0) {
        // A shortcut for a block that holds all the remaining words: it is converted straight from
        // the caller's memory. A shorter block falls through to the word path, where the transfer
        // just set up is filled through the buffer.
        if (s->reg == 0x90 && dc && (s->data.len || (s->source <= 3 && blizzard_transfer_setup(s))) &&
            len >= size_t(s->data.len) * 2) {
            const size_t consumed = size_t(s->data.len) * 2;
            s->data.data = data;
            s->data.avail = len;
            // Counted in pixels, and zero keeps the window's own width. A new setup puts the width
            // back.
            if (pitch) {
                s->data.pitch = pitch;
            }
            blizzard_window(s);
            // The caller's block is only borrowed for the call above, so the pointer must return
            // to the buffer before this function ends.
            s->data.data = s->data.buf.data();
            s->data.avail = s->data.buf.size();
            // Marks the transfer as done. If bytes remain, the loop sets up the same window again
            // for them.
            s->data.len = 0;
            data += consumed;
            len -= consumed;
            continue;
        }
        // A single byte left over makes no word and is dropped.
        if (len < 2) {
            break;
        }
        blizzard_write_byte(s, dc, load_le<uint16_t>(data));
        data += 2;
        len -= 2;
    }
}

}  // namespace zova
