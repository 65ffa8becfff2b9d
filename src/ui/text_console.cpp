// Text consoles and the "chardev-vc" character device: a terminal of 8 x 16 cells that draws the bytes its
// front end writes, with ECMA-48 control sequences, into a console surface, keeps 512 rows of history, and turns
// the keys of a display client into terminal input. Main-loop thread, big lock.

#include "ui/text_console.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/options/opts.h"
#include "base/trace/trace.h"
#include "base/util/fifo8.h"
#include "base/util/hook.h"
#include "base/util/never_destroyed.h"
#include "host/chardev/char.h"
#include "schema/char.h"
#include "ui/console.h"
#include "ui/pc_font.h"
#include "ui/pixel_format.h"

namespace zova {

// Keeps each terminal as a ring of character rows and paints the rows in view into a console
// surface. Bytes written to the device run through a state machine that changes cells, cursor and
// attributes, while each drawn cell widens a dirty rectangle that is sent to the display once per
// write. Keys go the other way: they become terminal sequences, wait in a small FIFO and leave as
// the front end makes room. Opening only creates the console; the set-up, which needs the display
// state, builds FIFO, surface and cells, and until then writes and keys are turned away.
ZOVA_TRACE_EVENT(console_txt_new, "%dx%d");
ZOVA_TRACE_EVENT(console_putchar_csi, "escape sequence CSI%d;%d%c, %d parameters");
ZOVA_TRACE_EVENT(console_putchar_unhandled, "unhandled escape character '%c'");

namespace {

// Parameters past the third are read and dropped.
constexpr int MAX_ESC_PARAMS = 3;
constexpr int TOTAL_HEIGHT = 512;

// Colours are palette indexes from 0 to 7, not ANSI numbers; the defaults are light grey on black.
struct TextAttributes {
    uint8_t fgcol = 7;
    uint8_t bgcol = 0;
    bool bold = false;
    bool uline = false;
    bool blink = false;
    bool invers = false;
    bool unvisible = false;
};

struct TextCell {
    uint8_t ch = ' ';
    TextAttributes t_attrib;
};

enum TTYState { TTY_STATE_NORM, TTY_STATE_ESC, TTY_STATE_CSI };

struct VCChardev;

// Rows are numbered in three ways: ring rows index the cells, live rows count from y_base, and
// view rows count from y_displayed. Mixing them up shows only once the ring has moved.
struct TextConsole {
    ZovaConsole* con = nullptr;
    // Both are in cells, not pixels, and stay 0 until the first resize.
    int width = 0, height = 0;
    int total_height = TOTAL_HEIGHT;
    // How many rows have scrolled off the live screen, capped at the ring size; it limits how far
    // back the view may go.
    int backscroll_height = 0;
    // The cursor, relative to the live screen. x may equal width after a character in the last
    // column, so code that indexes cells with it must clamp or wrap first.
    int x = 0, y = 0;
    int x_saved = 0, y_saved = 0;
    // Ring rows at the top of the view and of the live screen. They are equal unless the user has
    // scrolled back.
    int y_displayed = 0, y_base = 0;
    TextAttributes t_attrib_default, t_attrib;
    // Row by row: ring row r starts at r * width.
    std::vector<TextCell> cells;
    // Changed cells for text listeners, first and last both included. The range is empty when the
    // first column is greater than the last.
    int text_x[2] = {}, text_y[2] = {};
    bool cursor_invalidate = false;
    bool echo = false;
    // Changed pixels of the current write; the right and bottom edges are excluded.
    int update_x0 = 0, update_y0 = 0, update_x1 = 0, update_y1 = 0;
    TTYState state = TTY_STATE_NORM;
    int esc_params[MAX_ESC_PARAMS] = {};
    // While digits arrive this is the index of the parameter being read; once the final byte is
    // seen it is the count.
    int nb_esc_params = 0;
    VCChardev* chr = nullptr;
    Fifo8 out_fifo;
    // Set once FIFO, surface and cells exist; the blink, the device's writes and the key entry
    // points check it.
    bool setup = false;
};

struct VCChardev : Chardev {
    TextConsole* console = nullptr;
};

inline constexpr ObjectCast<VCChardev> VC_CHARDEV{TYPE_CHARDEV_VC};

// Channel values of the dark and the bright palette, in pixman's 16 bits.
pixman_color_t color_table(bool bright, int index) {
    static constexpr uint16_t on[2] = {0xaa00, 0xff00};
    // Index bits: 1 blue, 2 green, 4 red.
    const uint16_t v = on[bright];
    // Index 6 in the dark palette gives red and green at 0xaa00 and no blue. Alpha is full, so the
    // fills cover what was there.
    return pixman_color_t{uint16_t(index & 4 ? v : 0), uint16_t(index & 2 ? v : 0), uint16_t(index & 1 ? v : 0),
                          0xffff};
}

// The cursor blinks for all text consoles together.
bool cursor_visible_phase = true;
/// Never destroyed: the main loop may still run it while another thread exits.
Timer& cursor_timer() {
    static constinit NeverDestroyed<Timer> value;
    return *value;
}

// The timer is set up on the first blink that finds a console, and only re-armed after that.
bool cursor_timer_set = false;
// In milliseconds, for a full on and off cycle; the timer is armed for half of it, 250.
constexpr int CONSOLE_CURSOR_PERIOD = 500;

DisplayState* text_display_state(TextConsole* s) { return s->con->ds; }

// Both tests are false while the console has no display state.
bool text_listeners(TextConsole* s) { return text_display_state(s) && text_display_state(s)->have_text; }
bool gfx_listeners(TextConsole* s) { return text_display_state(s) && text_display_state(s)->have_gfx; }

// Takes a view row, not a ring row. Bold selects the bright palette for both colours, background
// included, and inverse swaps them after that.
void text_console_draw_cell(TextConsole* s, int x, int y, uint8_t ch, const TextAttributes& t) {
    DisplaySurface* surface = zova_console_current_surface(s->con);
    if (!surface) {
        return;
    }
    pixman_color_t fg = color_table(t.bold, t.fgcol);
    pixman_color_t bg = color_table(t.bold, t.bgcol);
    if (t.invers) {
        std::swap(fg, bg);
    }
    zova_pixman_glyph_render(pc_font_glyph(ch), surface->image, &fg, &bg, x, y, PC_FONT_WIDTH, PC_FONT_HEIGHT);
}

// Cell (2, 1) widens the rectangle to cover x 16 to 24 and y 16 to 32. A hidden console records
// nothing, so its writes end without a display update.
void text_console_mark_cell(TextConsole* s, int x, int y) {
    if (!zova_console_is_visible(s->con)) {
        return;
    }
    s->update_x0 = std::min(s->update_x0, x * PC_FONT_WIDTH);
    s->update_y0 = std::min(s->update_y0, y * PC_FONT_HEIGHT);
    s->update_x1 = std::max(s->update_x1, (x + 1) * PC_FONT_WIDTH);
    s->update_y1 = std::max(s->update_y1, (y + 1) * PC_FONT_HEIGHT);
}

// Turns a live row into a view row. With y_base 5 and y_displayed 510, live row 0 is ring row 5,
// and 5 - 510 + 512 puts it on view row 7. A result of height or more means the row is scrolled
// out of view.
int screen_row(TextConsole* s, int y) {
    const int y1 = (s->y_base + y) % s->total_height;
    int y2 = y1 - s->y_displayed;
    if (y2 < 0) {
        y2 += s->total_height;
    }
    return y2;
}

// Text listeners follow the live screen, so the row recorded here is a live row even when the view
// is scrolled back.
void invalidate_xy(TextConsole* s, int x, int y) {
    if (!text_listeners(s)) {
        return;
    }
    s->text_x[0] = std::min(s->text_x[0], x);
    s->text_x[1] = std::max(s->text_x[1], x);
    s->text_y[0] = std::min(s->text_y[0], y);
    s->text_y[1] = std::max(s->text_y[1], y);
}

// The text range is widened in any case, but pixels are touched only if the row is in view.
void text_console_redraw_cell(TextConsole* s, int x, int y) {
    invalidate_xy(s, x, y);
    const int y1 = (s->y_base + y) % s->total_height;
    const int y2 = screen_row(s, y);
    if (y2 < s->height) {
        x = std::min(x, s->width - 1);
        const TextCell& c = s->cells[size_t(y1 * s->width + x)];
        text_console_draw_cell(s, x, y2, c.ch, c.t_attrib);
        text_console_mark_cell(s, x, y2);
    }
}

// Draws the character under the cursor in inverted default colours, or with its own attributes
// when hiding or in the dark phase. Hiding is therefore just a redraw of the cell, and must happen
// before the cursor moves or a stale block stays behind.
void text_console_show_cursor(TextConsole* s, bool show) {
    if (text_listeners(s)) {
        s->cursor_invalidate = true;
    }
    const int x = std::min(s->x, s->width - 1);
    const int y1 = (s->y_base + s->y) % s->total_height;
    const int y2 = screen_row(s, s->y);
    if (y2 >= s->height) {
        return;
    }
    const TextCell& c = s->cells[size_t(y1 * s->width + x)];
    if (show && cursor_visible_phase) {
        TextAttributes t = s->t_attrib_default;
        t.invers = !t.invers;
        text_console_draw_cell(s, x, y2, c.ch, t);
    } else {
        text_console_draw_cell(s, x, y2, c.ch, c.t_attrib);
    }
    text_console_mark_cell(s, x, y2);
}

void text_console_line_feed(TextConsole* s);

// Erased cells take the default attributes, not the current ones, so clearing never spreads a
// colour set by the front end.
void text_console_clear_cell(TextConsole* s, int x, int y) {
    const int y1 = (s->y_base + y) % s->total_height;
    x = std::min(x, s->width - 1);
    TextCell& c = s->cells[size_t(y1 * s->width + x)];
    c.ch = ' ';
    c.t_attrib = s->t_attrib_default;
    text_console_redraw_cell(s, x, y);
}

void text_console_put_char(TextConsole* s, uint8_t ch) {
    // The wrap is put off until another character arrives. A line that exactly fills the width and
    // then sends a carriage return and line feed leaves no blank row.
    if (s->x >= s->width) {
        s->x = 0;
        text_console_line_feed(s);
    }
    const int y1 = (s->y_base + s->y) % s->total_height;
    TextCell& c = s->cells[size_t(y1 * s->width + s->x)];
    c.ch = ch;
    c.t_attrib = s->t_attrib;
    text_console_redraw_cell(s, s->x, s->y);
    s->x++;
}

// Moves down one row and keeps the column. On the bottom row the ring turns instead: the live
// screen starts one row later and the cursor stays at the bottom.
void text_console_line_feed(TextConsole* s) {
    s->y++;
    if (s->y < s->height) {
        return;
    }
    s->y = s->height - 1;
    // A view that follows the live screen moves along with it; one that is scrolled back stays
    // where it is. The comparison has to come before y_base changes.
    if (s->y_displayed == s->y_base) {
        if (++s->y_displayed == s->total_height) {
            s->y_displayed = 0;
        }
    }
    if (++s->y_base == s->total_height) {
        s->y_base = 0;
    }
    if (s->backscroll_height < s->total_height) {
        s->backscroll_height++;
    }
    // The new bottom row reuses an old ring row, so its former text must be blanked. With y_base
    // 500 and 24 rows it is 523 % 512, ring row 11.
    const int y1 = (s->y_base + s->height - 1) % s->total_height;
    for (int x = 0; x < s->width; x++) {
        s->cells[size_t(y1 * s->width + x)] = TextCell{' ', s->t_attrib_default};
    }
    // Scrolled back, the picture does not follow the new row, so the surface is left alone.
    if (s->y_displayed != s->y_base) {
        return;
    }
    if (text_listeners(s)) {
        s->text_x[0] = 0;
        s->text_y[0] = 0;
        s->text_x[1] = s->width - 1;
        s->text_y[1] = s->height - 1;
    }
    DisplaySurface* surface = zova_console_current_surface(s->con);
    if (!surface) {
        return;
    }
    // Move the screen up by one row of cells and clear the bottom one.
    auto* data = static_cast<uint8_t*>(surface_data(surface));
    const int stride = surface_stride(surface);
    // Source and destination overlap, hence memmove. A 24-row screen moves 23 * 16 = 368 scan
    // lines, which relies on height having been derived from this surface.
    memmove(data, data + size_t(stride) * PC_FONT_HEIGHT, size_t(stride) * PC_FONT_HEIGHT * size_t(s->height - 1));
    pixman_color_t bg = color_table(false, s->t_attrib_default.bgcol);
    pixman_image_t* fill = pixman_image_create_solid_fill(&bg);
    pixman_image_composite(PIXMAN_OP_SRC, fill, nullptr, surface->image, 0, 0, 0, 0, 0,
                           int16_t((s->height - 1) * PC_FONT_HEIGHT), uint16_t(s->width * PC_FONT_WIDTH),
                           PC_FONT_HEIGHT);
    pixman_image_unref(fill);
    // Moving the pixels changed every cell, so the whole grid is marked.
    s->update_x0 = 0;
    s->update_y0 = 0;
    s->update_x1 = s->width * PC_FONT_WIDTH;
    s->update_y1 = s->height * PC_FONT_HEIGHT;
}

// Also ends a pending wrap by bringing x back from width to the last column.
void text_console_clamp_cursor(TextConsole* s) {
    s->x = std::clamp(s->x, 0, s->width - 1);
    s->y = std::clamp(s->y, 0, s->height - 1);
}

// Parameters apply from left to right: 0;1;31 resets, sets bold, then maps 31 to palette index 4,
// red. A sequence without numbers still counts one parameter of 0 and so resets. Unknown numbers
// change nothing.
void text_console_handle_a_escape(TextConsole* s) {
    for (int i = 0; i < s->nb_esc_params; i++) {
        TextAttributes& a = s->t_attrib;
        switch (s->esc_params[i]) {
        case 0: a = s->t_attrib_default; break;
        case 1: a.bold = true; break;
        case 4: a.uline = true; break;
        case 5: a.blink = true; break;
        case 7: a.invers = true; break;
        case 8: a.unvisible = true; break;
        case 22: a.bold = false; break;
        case 24: a.uline = false; break;
        case 25: a.blink = false; break;
        case 27: a.invers = false; break;
        case 28: a.unvisible = false; break;
        default: {
            // ANSI colour numbers: black, red, green, yellow, blue, magenta, cyan, white.
            static constexpr uint8_t ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
            const int p = s->esc_params[i];
            if (p >= 30 && p <= 37) {
                a.fgcol = ansi[p - 30];
            } else if (p >= 40 && p <= 47) {
                a.bgcol = ansi[p - 40];
            }
            break;
        }
        }
    }
}

void text_console_respond_str(TextConsole* s, const char* buf);

// Takes one byte at a time and keeps its state in the console, so a sequence may be split between
// writes.
void text_console_putchar(TextConsole* s, uint8_t ch) {
    switch (s->state) {
    case TTY_STATE_NORM:
        switch (ch) {
        case '\r': s->x = 0; break;
        case '\n': text_console_line_feed(s); break;
        case '\b':
            if (s->x > 0) {
                s->x--;
            }
            break;
        case '\t':
            // Stops are eight columns apart. At width 80, column 75 moves to 80 and waits there as
            // a pending wrap; a further tab from 80 would reach 88, so it goes to the start of the
            // next line.
            if (s->x + (8 - (s->x % 8)) > s->width) {
                s->x = 0;
                text_console_line_feed(s);
            } else {
                s->x += 8 - (s->x % 8);
            }
            break;
        // Swallowed here, since the default case would draw them as glyphs.
        case '\a':
        case 14:
        case 15: break;
        case 27: s->state = TTY_STATE_ESC; break;
        default: text_console_put_char(s, ch); break;
        }
        break;
    case TTY_STATE_ESC:
        if (ch == '[') {
            // Cleared so that parameters left out read as 0.
            for (int& p : s->esc_params) {
                p = 0;
            }
            s->nb_esc_params = 0;
            s->state = TTY_STATE_CSI;
        } else {
            // Only bracket sequences are understood; any other byte after an escape is dropped
            // with it.
            s->state = TTY_STATE_NORM;
        }
        break;
    case TTY_STATE_CSI:
        if (ch >= '0' && ch <= '9') {
            if (s->nb_esc_params < MAX_ESC_PARAMS) {
                int* param = &s->esc_params[s->nb_esc_params];
                // A number too large for an int sticks at INT_MAX instead of overflowing.
                const int digit = ch - '0';
                *param = *param <= (INT_MAX - digit) / 10 ? *param * 10 + digit : INT_MAX;
            }
            break;
        }
        // Any byte that is not a digit closes the current parameter, even an empty one. A question
        // mark acts as a separator, so ?25 is stored as 0 and 25.
        if (s->nb_esc_params < MAX_ESC_PARAMS) {
            s->nb_esc_params++;
        }
        if (ch == ';' || ch == '?') {
            break;
        }
        trace_console_putchar_csi(s->esc_params[0], s->esc_params[1], ch, s->nb_esc_params);
        s->state = TTY_STATE_NORM;
        switch (ch) {
        case 'A':
        case 'B':
        case 'C':
        case 'D': {
            // Zero or nothing means one step.
            if (s->esc_params[0] == 0) {
                s->esc_params[0] = 1;
            }
            const int n = s->esc_params[0];
            switch (ch) {
            // Each move compares n with the distance left before adding or subtracting, because n
            // can be as large as INT_MAX. From row 5 of 24, a huge downward move exceeds 18 and
            // lands on row 23.
            case 'A': s->y = n > s->y ? 0 : s->y - n; break;
            case 'B': s->y = n > s->height - 1 - s->y ? s->height - 1 : s->y + n; break;
            case 'C': s->x = n > s->width - 1 - s->x ? s->width - 1 : s->x + n; break;
            default: s->x = n > s->x ? 0 : s->x - n; break;
            }
            text_console_clamp_cursor(s);
            break;
        }
        case 'G':
            // Columns arrive counted from 1. One left out gives -1, which the clamp turns into 0.
            s->x = s->esc_params[0] - 1;
            text_console_clamp_cursor(s);
            break;
        case 'f':
        case 'H':
            // The row comes first: 5;10 puts the cursor at y 4, x 9.
            s->x = s->esc_params[1] - 1;
            s->y = s->esc_params[0] - 1;
            text_console_clamp_cursor(s);
            break;
        case 'J':
            switch (s->esc_params[0]) {
            // From the cursor to the end of the screen, the cursor's cell included.
            case 0:
                for (int y = s->y; y < s->height; y++) {
                    for (int x = 0; x < s->width; x++) {
                        if (y == s->y && x < s->x) {
                            continue;
                        }
                        text_console_clear_cell(s, x, y);
                    }
                }
                break;
            // From the top of the screen up to and including the cursor's cell.
            case 1:
                for (int y = 0; y <= s->y; y++) {
                    for (int x = 0; x < s->width; x++) {
                        if (y == s->y && x > s->x) {
                            break;
                        }
                        text_console_clear_cell(s, x, y);
                    }
                }
                break;
            // Clears the live screen only; the cursor and the history stay as they are.
            case 2:
                for (int y = 0; y < s->height; y++) {
                    for (int x = 0; x < s->width; x++) {
                        text_console_clear_cell(s, x, y);
                    }
                }
                break;
            default: break;
            }
            break;
        case 'K':
            switch (s->esc_params[0]) {
            case 0:
                for (int x = s->x; x < s->width; x++) {
                    text_console_clear_cell(s, x, s->y);
                }
                break;
            case 1:
                // The second test is needed because x may equal width, where there is no cell.
                for (int x = 0; x <= s->x && x < s->width; x++) {
                    text_console_clear_cell(s, x, s->y);
                }
                break;
            case 2:
                for (int x = 0; x < s->width; x++) {
                    text_console_clear_cell(s, x, s->y);
                }
                break;
            default: break;
            }
            break;
        case 'm': text_console_handle_a_escape(s); break;
        case 'n':
            switch (s->esc_params[0]) {
            case 5: text_console_respond_str(s, "\033[0n"); break;
            // Reports the cursor as row and column counted from 1: the top left corner answers
            // 1;1. The answer goes to the front end by the same path as typed keys.
            case 6: {
                char response[40];
                snprintf(response, sizeof(response), "\33[%d;%dR", s->y + 1, s->x + 1);
                text_console_respond_str(s, response);
                break;
            }
            default: break;
            }
            break;
        case 's':
            // Only the position is saved, not the colours. A restore with nothing saved goes to
            // the top left corner.
            s->x_saved = s->x;
            s->y_saved = s->y;
            break;
        case 'u':
            s->x = s->x_saved;
            s->y = s->y_saved;
            break;
        default: trace_console_putchar_unhandled(ch); break;
        }
        break;
    }
}

// Sends what the front end has room for, asking again after each run. What is left stays queued
// until vc_accept_input calls here again.
void text_console_flush(TextConsole* s) {
    if (!s->chr) {
        return;
    }
    while (!fifo8_is_empty_check(&s->out_fifo)) {
        const int avail = zova_chr_be_can_write(s->chr);
        if (avail <= 0) {
            break;
        }
        std::span<const uint8_t> run =
            fifo8_pop_buf(&s->out_fifo, std::min(uint32_t(avail), fifo8_used_count(&s->out_fifo)));
        zova_chr_be_write(s->chr, run.data(), int(run.size()));
    }
}

// Bytes that do not fit are dropped: with 10 of the 16 waiting, only the first 6 of 8 new ones are
// kept.
void text_console_push(TextConsole* s, const uint8_t* buf, size_t len) {
    const size_t room = fifo8_free_space(&s->out_fifo);
    fifo8_push_all(&s->out_fifo, {buf, std::min(room, len)});
    text_console_flush(s);
}

void text_console_respond_str(TextConsole* s, const char* buf) {
    text_console_push(s, reinterpret_cast<const uint8_t*>(buf), strlen(buf));
}

// Draws the rows in view, scrolled back or not, and sends the whole surface to the display.
void text_console_repaint(TextConsole* s) {
    if (text_listeners(s)) {
        s->text_x[0] = 0;
        s->text_y[0] = 0;
        s->text_x[1] = s->width - 1;
        s->text_y[1] = s->height - 1;
        s->cursor_invalidate = true;
    }
    DisplaySurface* surface = zova_console_current_surface(s->con);
    if (!surface) {
        return;
    }
    pixman_color_t black = color_table(false, 0);
    pixman_image_t* fill = pixman_image_create_solid_fill(&black);
    // Clears the whole surface first, because the cells may not cover it: a width of 645 pixels
    // leaves a strip of 5 that no cell paints.
    pixman_image_composite(PIXMAN_OP_SRC, fill, nullptr, surface->image, 0, 0, 0, 0, 0, 0,
                           uint16_t(surface_width(surface)), uint16_t(surface_height(surface)));
    pixman_image_unref(fill);
    int y1 = s->y_displayed;
    for (int y = 0; y < s->height; y++) {
        for (int x = 0; x < s->width; x++) {
            const TextCell& c = s->cells[size_t(y1 * s->width + x)];
            text_console_draw_cell(s, x, y, c.ch, c.t_attrib);
        }
        if (++y1 == s->total_height) {
            y1 = 0;
        }
    }
    // Must follow the cells, which would otherwise paint over the cursor.
    text_console_show_cursor(s, true);
    dpy_gfx_update_area(s->con, 0, 0, surface_width(surface), surface_height(surface));
}

// Fits the cells to the surface, dropping any part of a cell at the right and bottom. Text keeps
// its ring row, so y_base and y_displayed stay valid; a narrower grid cuts lines off and a wider
// one pads them with blanks.
void text_console_resize(TextConsole* s) {
    DisplaySurface* surface = zova_console_current_surface(s->con);
    assert(s->con->scanout.kind == SCANOUT_SURFACE);
    const int w = surface_width(surface) / PC_FONT_WIDTH;
    const int h = surface_height(surface) / PC_FONT_HEIGHT;
    if (w == s->width && h == s->height && !s->cells.empty()) {
        return;
    }
    // The extra cell keeps the array from ever being empty, which is how the code tells a first
    // call from a later one.
    std::vector<TextCell> cells(size_t(s->total_height) * size_t(w) + 1, TextCell{' ', s->t_attrib_default});
    const int w1 = std::min(s->width, w);
    for (int y = 0; y < s->total_height && !s->cells.empty(); y++) {
        for (int x = 0; x < w1; x++) {
            cells[size_t(y * w + x)] = s->cells[size_t(y * s->width + x)];
        }
    }
    s->cells = std::move(cells);
    s->width = w;
    s->height = h;
}

void text_console_invalidate(TextConsole* s) {
    // A console opened with a fixed size has another type and keeps its grid.
    if (text_listeners(s) && s->con->console_type == TEXT_CONSOLE) {
        text_console_resize(s);
    }
    text_console_repaint(s);
}

// Hands changed cells to text listeners, always from the live screen, since rows are taken from
// y_base.
void text_console_update(TextConsole* s, uint32_t* chardata) {
    if (s->text_x[0] <= s->text_x[1]) {
        for (int i = s->text_y[0]; i <= s->text_y[1]; i++) {
            const int src = (s->y_base + i) % s->total_height;
            for (int j = s->text_x[0]; j <= s->text_x[1]; j++) {
                const TextCell& c = s->cells[size_t(src * s->width + j)];
                // The character takes bits 0 to 7, the foreground starts at bit 8, the background
                // at 11, and bold is bit 21. A plain A in default colours is 0x741.
                chardata[i * s->width + j] = uint32_t(c.ch) | uint32_t(c.t_attrib.fgcol) << 8 |
                                             uint32_t(c.t_attrib.bgcol) << 11 | uint32_t(c.t_attrib.bold) << 21;
            }
        }
        dpy_notify_text_update(s->con, s->text_x[0], s->text_y[0], s->text_x[1] - s->text_x[0],
                               s->text_y[1] - s->text_y[0] + 1);
        // An inverted range means empty, and lets the next change set both ends through min and
        // max.
        s->text_x[0] = s->width;
        s->text_y[0] = s->height;
        s->text_x[1] = 0;
        s->text_y[1] = 0;
    }
    if (s->cursor_invalidate) {
        dpy_notify_text_cursor(s->con, s->x, s->y);
        s->cursor_invalidate = false;
    }
}

// The address of this table also marks a console as one of these: text_console_of compares against
// it.
constexpr GraphicHwOps text_console_ops{
    .invalidate = hook<text_console_invalidate>,
    .text_update = hook<text_console_update>,
};

TextConsole* text_console_of(ZovaConsole* con);

void text_console_cursor_timer_fire() { text_console_cursor_blink(); }

// Negative moves go back in history, positive ones forward; both stop quietly at their limit.
void text_console_scroll(TextConsole* s, int ydelta) {
    if (ydelta > 0) {
        for (int i = 0; i < ydelta && s->y_displayed != s->y_base; i++) {
            if (++s->y_displayed == s->total_height) {
                s->y_displayed = 0;
            }
        }
    } else {
        ydelta = -ydelta;
        // The oldest row that can be shown. The live screen takes up height rows of the ring, so
        // at most 512 - height are history. With y_base 10, 24 rows and a full history, 10 - 488 +
        // 512 gives ring row 34, just below the live screen.
        int y1 = s->y_base - std::min(s->backscroll_height, s->total_height - s->height);
        if (y1 < 0) {
            y1 += s->total_height;
        }
        for (int i = 0; i < ydelta && s->y_displayed != y1; i++) {
            if (--s->y_displayed < 0) {
                s->y_displayed = s->total_height - 1;
            }
        }
    }
    text_console_repaint(s);
}

// Takes all the bytes, or none before the set-up. The echo of typed keys and the greeting come
// through here too.
int vc_chr_write(Chardev* chr, const uint8_t* buf, int len) {
    TextConsole* s = VC_CHARDEV(chr)->console;
    if (!s || !s->setup) {
        return 0;
    }
    // Starts with an inverted, empty rectangle for the drawing below to widen.
    s->update_x0 = s->width * PC_FONT_WIDTH;
    s->update_y0 = s->height * PC_FONT_HEIGHT;
    s->update_x1 = 0;
    s->update_y1 = 0;
    // Restores the cell under the old cursor position before any byte can move it.
    text_console_show_cursor(s, false);
    for (int i = 0; i < len; i++) {
        text_console_putchar(s, buf[i]);
    }
    text_console_show_cursor(s, true);
    // If no cell was marked, the rectangle is still inverted and nothing is sent.
    if (gfx_listeners(s) && s->update_x0 < s->update_x1) {
        dpy_gfx_update_area(s->con, s->update_x0, s->update_y0, s->update_x1 - s->update_x0,
                            s->update_y1 - s->update_y0);
    }
    return len;
}

void vc_accept_input(Chardev* chr) {
    if (TextConsole* s = VC_CHARDEV(chr)->console) {
        text_console_flush(s);
    }
}

void vc_set_echo(Chardev* chr, bool echo) {
    if (TextConsole* s = VC_CHARDEV(chr)->console) {
        s->echo = echo;
    }
}

void text_console_put_keysym(TextConsole* s, int keysym) {
    switch (keysym) {
    // Scrolling keys act on the view and never reach the front end.
    case ZOVA_KEY_CTRL_UP: text_console_scroll(s, -1); return;
    case ZOVA_KEY_CTRL_DOWN: text_console_scroll(s, 1); return;
    case ZOVA_KEY_CTRL_PAGEUP: text_console_scroll(s, -10); return;
    case ZOVA_KEY_CTRL_PAGEDOWN: text_console_scroll(s, 10); return;
    default: break;
    }
    uint8_t buf[16];
    size_t n = 0;
    // The offset is written in decimal between the bracket and a tilde: 0xe103 sends 3 and 0xe10f
    // sends 15.
    if (keysym >= 0xe100 && keysym <= 0xe11f) {
        buf[n++] = '\033';
        buf[n++] = '[';
        const int c = keysym - 0xe100;
        if (c >= 10) {
            buf[n++] = uint8_t('0' + c / 10);
        }
        buf[n++] = uint8_t('0' + c % 10);
        buf[n++] = '~';
    } else if (keysym >= 0xe120 && keysym <= 0xe17f) {
        buf[n++] = '\033';
        buf[n++] = '[';
        // The low byte is the final letter itself, so 0xe141 sends an A after the bracket.
        buf[n++] = uint8_t(keysym & 0xff);
    } else if (s->echo && (keysym == '\r' || keysym == '\n')) {
        // With echo on, the carriage return goes to the screen only. The line feed is then echoed
        // and sent, so the front end receives a single newline for either key.
        vc_chr_write(s->chr, reinterpret_cast<const uint8_t*>("\r"), 1);
        buf[n++] = '\n';
    } else {
        buf[n++] = uint8_t(keysym);
    }
    if (s->echo) {
        vc_chr_write(s->chr, buf, int(n));
    }
    text_console_push(s, buf, n);
}

// The test of the operations table is what makes the cast valid, as other consoles keep something
// else in hw. It also gives null for a console whose device has been removed.
TextConsole* text_console_of(ZovaConsole* con) {
    if (!con || con->console_type == GRAPHIC_CONSOLE || con->hw_ops != &text_console_ops) {
        return nullptr;
    }
    return static_cast<TextConsole*>(con->hw);
}

void vc_chr_parse(ZovaOpts* opts, ChardevBackend* backend, Error**) {
    ChardevVC vc;
    zova_chr_parse_common(opts, &vc);
    // Zero and a missing option are treated alike: the field stays unset and the open falls back
    // to other sizes.
    if (const uint64_t v = zova_opt_number_value(opts, "width", 0)) {
        vc.width = int64_t(v);
    }
    if (const uint64_t v = zova_opt_number_value(opts, "height", 0)) {
        vc.height = int64_t(v);
    }
    if (const uint64_t v = zova_opt_number_value(opts, "cols", 0)) {
        vc.cols = int64_t(v);
    }
    if (const uint64_t v = zova_opt_number_value(opts, "rows", 0)) {
        vc.rows = int64_t(v);
    }
    backend->type = CHARDEV_BACKEND_KIND_VC;
    backend->u = std::move(vc);
}

// A size in pixels wins over one in cells, separately for each direction; 80 columns become 640
// pixels. Unless both directions end up positive, the size is left to the set-up.
void vc_chr_open(Chardev* chr, ChardevBackend* backend, bool* be_opened, Error** errp) {
    const ChardevVC& vc = backend->u.get<ChardevVC>();
    VCChardev* drv = VC_CHARDEV(chr);
    int64_t wide = 0, high = 0;
    if (vc.width) {
        wide = *vc.width;
    } else if (vc.cols) {
        wide = *vc.cols * PC_FONT_WIDTH;
    }
    if (vc.height) {
        high = *vc.height;
    } else if (vc.rows) {
        high = *vc.rows * PC_FONT_HEIGHT;
    }
    // A fixed size holds at least one column and 1 to 512 rows (the history the console keeps), in a surface
    // whose bytes fit the image library's int.
    if (wide > 0 && high > 0 &&
        (wide < PC_FONT_WIDTH || high < PC_FONT_HEIGHT || high / PC_FONT_HEIGHT > TOTAL_HEIGHT ||
         wide > INT32_MAX / 4 / high)) {
        error_set_msg(errp, "cannot create text console of %" PRId64 "x%" PRId64 " pixels", wide, high);
        return;
    }
    const int width = int(wide);
    const int height = int(high);
    trace_console_txt_new(width, height);
    // A text console made before the display state exists waits for zova_console_early_setup().
    const bool fixed = width > 0 && height > 0;
    ZovaConsole* con = zova_console_new(nullptr, fixed ? TEXT_CONSOLE_FIXED_SIZE : TEXT_CONSOLE, 0);
    if (!con) {
        error_set_msg(errp, "cannot create text console");
        return;
    }
    auto* s = new TextConsole;
    s->con = con;
    // A fixed console gets its surface now, and the set-up, finding one, does not choose a size.
    if (fixed) {
        con->surface = zova_create_displaysurface(width, height);
        con->scanout.kind = SCANOUT_SURFACE;
    }
    s->chr = drv;
    drv->console = s;
    // Must come before the set-up, which finds the state through this table.
    graphic_console_set_hw_ops(con, &text_console_ops, s);
    // The opened event comes from the set-up, not from the open.
    *be_opened = false;
    if (text_console_setup_pending_ready()) {
        text_console_setup(con);
    }
}

void char_vc_class_init(ChardevClass* cc) {
    cc->parse = vc_chr_parse;
    cc->open = vc_chr_open;
    cc->chr_write = vc_chr_write;
    cc->chr_accept_input = vc_accept_input;
    cc->chr_set_echo = vc_set_echo;
}

bool display_state_ready;

}  // namespace

bool text_console_setup_pending_ready() { return display_state_ready; }

// Flips the shared phase and repaints the visible consoles. It arms the timer again only if a
// console is set up, so with none left the blinking ends until something calls here again.
void text_console_cursor_blink() {
    cursor_visible_phase = !cursor_visible_phase;
    bool any = false;
    for (unsigned i = 0;; i++) {
        ZovaConsole* con = zova_console_lookup_by_index(i);
        if (!con) {
            break;
        }
        TextConsole* s = text_console_of(con);
        if (!s || !s->setup) {
            continue;
        }
        any = true;
        if (zova_console_is_visible(con)) {
            text_console_invalidate(s);
        }
    }
    // Half a period each way, while there is a text console to blink.
    if (any) {
        if (!cursor_timer_set) {
            timer_setup(&cursor_timer(), ZovaClockType::Realtime, SCALE_MS, text_console_cursor_timer_fire);
            cursor_timer_set = true;
        }
        timer_arm(&cursor_timer(), zova_clock_now_ms(ZovaClockType::Realtime) + CONSOLE_CURSOR_PERIOD / 2);
    }
}

// Completes a console once; later calls, and calls for other kinds of console, do nothing.
void text_console_setup(ZovaConsole* con) {
    TextConsole* s = text_console_of(con);
    if (!s || s->setup) {
        return;
    }
    fifo8_create(&s->out_fifo, 16);
    con->ds = zova_display_state_get();
    s->y_displayed = 0;
    s->y_base = 0;
    s->total_height = TOTAL_HEIGHT;
    s->x = 0;
    s->y = 0;
    if (con->scanout.kind != SCANOUT_SURFACE) {
        ZovaConsole* active = zova_console_active();
        // Room for 80 columns and 24 rows, used when the active console offers no usable size.
        int w = 640, h = 384;
        // The active console's size, if it holds a character cell: a console with no row or column could not
        // scroll or draw.
        if (active && active != con && active->scanout.kind == SCANOUT_SURFACE && active->surface &&
            zova_console_get_width(active, 0) >= PC_FONT_WIDTH &&
            zova_console_get_height(active, 0) >= PC_FONT_HEIGHT) {
            w = zova_console_get_width(active, 640);
            h = zova_console_get_height(active, 384);
        }
        con->surface = zova_create_displaysurface(w, h);
        con->scanout.kind = SCANOUT_SURFACE;
    }
    s->t_attrib_default = TextAttributes{};
    s->t_attrib = s->t_attrib_default;
    text_console_resize(s);
    // Starts with no text change recorded.
    s->text_x[0] = s->width;
    s->text_y[0] = s->height;
    // Has to precede the greeting, since vc_chr_write refuses bytes while this is false.
    s->setup = true;
    if (!s->chr->label.empty()) {
        s->t_attrib.bgcol = 1;  // blue
        char msg[128];
        const int len = snprintf(msg, sizeof(msg), "%s console\r\n", s->chr->label.c_str());
        // snprintf returns the length it wanted, not what it stored, so a long label is cut to the
        // 127 characters in the buffer.
        vc_chr_write(s->chr, reinterpret_cast<const uint8_t*>(msg), std::min<int>(len, int(sizeof(msg)) - 1));
        s->t_attrib = s->t_attrib_default;
    }
    // Comes last, so that a front end which writes in response finds a working console.
    zova_chr_be_event(s->chr, CHAR_EVENT_OPENED);
}

void text_consoles_setup_all() {
    // Set before the loop: from here on, a newly opened console sets itself up at once instead of
    // waiting.
    display_state_ready = true;
    for (unsigned i = 0;; i++) {
        ZovaConsole* con = zova_console_lookup_by_index(i);
        if (!con) {
            break;
        }
        text_console_setup(con);
    }
}

// Any console that is not one of these gives an empty string.
std::string text_console_chardev_label(ZovaConsole* con) {
    const TextConsole* s = text_console_of(con);
    return s && s->chr ? s->chr->label : std::string();
}

// Keys for a null console, another kind of console, or one not yet set up are dropped.
void kbd_console_put_keysym(ZovaConsole* con, int keysym) {
    if (TextConsole* s = text_console_of(con); s && s->setup) {
        text_console_put_keysym(s, keysym);
    }
}

// True means that the key has a translation, not that the console accepted it. Plain letters are
// not in the table and give false.
bool kbd_console_put_zcode(ZovaConsole* con, ZKeyCode zcode, bool ctrl) {
    int keysym = 0;
    if (!ctrl) {
        switch (zcode) {
        case Z_KEY_CODE_UP: keysym = ZOVA_KEY_UP; break;
        case Z_KEY_CODE_DOWN: keysym = ZOVA_KEY_DOWN; break;
        case Z_KEY_CODE_RIGHT: keysym = ZOVA_KEY_RIGHT; break;
        case Z_KEY_CODE_LEFT: keysym = ZOVA_KEY_LEFT; break;
        case Z_KEY_CODE_HOME: keysym = ZOVA_KEY_HOME; break;
        case Z_KEY_CODE_END: keysym = ZOVA_KEY_END; break;
        case Z_KEY_CODE_PGUP: keysym = ZOVA_KEY_PAGEUP; break;
        case Z_KEY_CODE_PGDN: keysym = ZOVA_KEY_PAGEDOWN; break;
        case Z_KEY_CODE_DELETE: keysym = ZOVA_KEY_DELETE; break;
        // Backspace sends the delete code, not the backspace control character.
        case Z_KEY_CODE_BACKSPACE: keysym = 0x7f; break;
        case Z_KEY_CODE_TAB: keysym = '\t'; break;
        default: break;
        }
    } else {
        switch (zcode) {
        case Z_KEY_CODE_UP: keysym = ZOVA_KEY_CTRL_UP; break;
        case Z_KEY_CODE_DOWN: keysym = ZOVA_KEY_CTRL_DOWN; break;
        case Z_KEY_CODE_LEFT: keysym = ZOVA_KEY_CTRL_LEFT; break;
        case Z_KEY_CODE_RIGHT: keysym = ZOVA_KEY_CTRL_RIGHT; break;
        case Z_KEY_CODE_HOME: keysym = ZOVA_KEY_CTRL_HOME; break;
        case Z_KEY_CODE_END: keysym = ZOVA_KEY_CTRL_END; break;
        case Z_KEY_CODE_PGUP: keysym = ZOVA_KEY_CTRL_PAGEUP; break;
        case Z_KEY_CODE_PGDN: keysym = ZOVA_KEY_CTRL_PAGEDOWN; break;
        default: break;
        }
    }
    if (!keysym) {
        return false;
    }
    kbd_console_put_keysym(con, keysym);
    return true;
}

// Stops at len or at a zero byte, whichever comes first. The cast keeps bytes from 0x80 up from
// turning into negative key values.
void kbd_console_put_string(ZovaConsole* con, const char* str, int len) {
    for (int i = 0; i < len && str[i]; i++) {
        kbd_console_put_keysym(con, uint8_t(str[i]));
    }
}

void kbd_active_put_keysym(int keysym) { kbd_console_put_keysym(zova_console_active(), keysym); }

namespace {

// The character device owns its text console: both go when it is removed, so that no console is left whose
// state points at a device that has gone.
void vc_chr_finalize(VCChardev* drv) {
    // The device lets go of its state first, and the state is freed when this function returns,
    // after the console has been detached. It is null if the open failed.
    std::unique_ptr<TextConsole> s(std::exchange(drv->console, nullptr));
    if (!s) {
        return;
    }
    ZovaConsole* con = s->con;
    // From here text_console_of finds nothing in this console, so the cursor blink and incoming
    // keys pass it by.
    graphic_console_set_hw_ops(con, nullptr, nullptr);
    if (con->parent) {
        object_unparent(con);
    }
    object_unref(con);
}

}  // namespace

// Registers "chardev-vc" at start-up.
const TypeRegistration<VCChardev> vc_chr_register{{
    .name = TYPE_CHARDEV_VC,
    .parent = TYPE_CHARDEV,
    .instance_finalize = hook<vc_chr_finalize>,
    .class_init = hook<char_vc_class_init>,
}};

}  // namespace zova
