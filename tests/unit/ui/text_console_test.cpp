// Text consoles through a "vc" character device: sizes, the terminal's control sequences, its replies and the
// history, seen through the text of the screen as a text listener receives it.

#include "ui/text_console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "schema/char.h"
#include "ui/console.h"
#include "ui/pc_font.h"

namespace zova {
namespace {

constexpr DisplayChangeListenerOps text_listener_ops{
    .dpy_name = "text-test",
    .dpy_text_update = [](DisplayChangeListener*, int, int, int, int) {},
};

class TextConsoleTest : public testing::Test {
protected:
    void SetUp() override {
        if (!listener.ops) {
            listener.ops = &text_listener_ops;
            register_displaychangelistener(&listener);
        }
        text_consoles_setup_all();
    }
    void TearDown() override {
        if (fe.chr) {
            zova_chr_fe_deinit(&fe, true);
        }
    }

    ZovaConsole* open(const char* id, std::optional<int64_t> cols, std::optional<int64_t> rows) {
        ChardevVC vc;
        vc.cols = cols;
        vc.rows = rows;
        ChardevBackend backend;
        backend.type = CHARDEV_BACKEND_KIND_VC;
        backend.u = vc;
        Chardev* chr = zova_chardev_new(id, TYPE_CHARDEV_VC, &backend, nullptr, &error_abort);
        EXPECT_TRUE(zova_chr_fe_init(&fe, chr, &error_abort));
        std::string* text = &input;
        zova_chr_fe_set_handlers(
            &fe, [] { return 64; },
            [text](const uint8_t* buf, int size) { text->append(reinterpret_cast<const char*>(buf), size_t(size)); },
            nullptr, nullptr, nullptr, true);
        for (unsigned i = 0;; i++) {
            ZovaConsole* con = zova_console_lookup_by_index(i);
            if (!con) {
                break;
            }
            last = con;
        }
        return last;
    }

    void write(const std::string& text) {
        zova_chr_fe_write_all(&fe, reinterpret_cast<const uint8_t*>(text.data()), int(text.size()));
    }

    /// The characters of screen row `row`, `cols` wide.
    std::string row(int r, int cols, int rows) {
        std::vector<uint32_t> cells(size_t(cols) * size_t(rows));
        graphic_hw_invalidate_device(last);  // the whole screen, for the text listener
        graphic_hw_text_update_device(last, cells.data());
        std::string out;
        for (int x = 0; x < cols; x++) {
            out += char(cells[size_t(r * cols + x)] & 0xff);
        }
        return out;
    }

    static inline DisplayChangeListener listener;
    CharFrontEnd fe;
    std::string input;
    ZovaConsole* last = nullptr;
};

TEST_F(TextConsoleTest, FixedSizeAndResizable) {
    ZovaConsole* con = open("vc-fixed", 100, 30);
    EXPECT_EQ(con->console_type, TEXT_CONSOLE_FIXED_SIZE);
    EXPECT_EQ(zova_console_get_width(con, 0), 800);
    EXPECT_EQ(zova_console_get_height(con, 0), 480);
    EXPECT_EQ(zova_console_get_label(con), "vc-fixed");  // the character device's label
    zova_chr_fe_deinit(&fe, true);
    EXPECT_EQ(open("vc-free", 100, std::nullopt)->console_type, TEXT_CONSOLE);
}

// A console that takes its size from the active one takes the default where that one holds no character cell: with
// no row, each new line would move a negative number of bytes of the picture.
TEST_F(TextConsoleTest, AResizableConsoleAfterADisplayTooSmallForACellHasRows) {
    ZovaConsole* tiny = graphic_console_create(nullptr, 0, nullptr, nullptr);
    zova_console_resize(tiny, 4, 4);
    console_make_active(tiny->index);
    ZovaConsole* con = open("vc-after-tiny", std::nullopt, std::nullopt);
    EXPECT_EQ(zova_console_get_width(con, 0), 640);
    EXPECT_EQ(zova_console_get_height(con, 0), 384);
    write(std::string(30, '\n'));
    // The graphic console stays for the process, to be taken again at a size of use.
    zova_console_resize(tiny, 640, 480);
    graphic_console_detach(tiny);
}

// A fixed size needs at least one column, 1 to 512 rows and a surface that can be made.
TEST_F(TextConsoleTest, FixedSizesOutOfRangeFailTheOpen) {
    const struct {
        int64_t width, height;
        bool ok;
    } cases[] = {
        {7, 16, false},       {8, 15, false}, {8, 16 * 513, false}, {200000, 200000, false},
        {1 << 30, 16, false}, {8, 16, true},  {8, 16 * 512, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        ChardevVC vc;
        vc.width = c.width;
        vc.height = c.height;
        ChardevBackend backend;
        backend.type = CHARDEV_BACKEND_KIND_VC;
        backend.u = vc;
        LocalError err;
        const std::string id = "vc-size-" + std::to_string(n++);
        Chardev* chr = zova_chardev_new(id.c_str(), TYPE_CHARDEV_VC, &backend, nullptr, err.out());
        EXPECT_EQ(chr != nullptr, c.ok);
        if (!c.ok) {
            EXPECT_EQ(std::string(err.message()), "cannot create text console of " + std::to_string(c.width) + "x" +
                                                      std::to_string(c.height) + " pixels");
        } else if (chr) {
            object_unparent(chr);
        }
    }
}

TEST_F(TextConsoleTest, ControlSequencesAndReplies) {
    open("vc-term", 80, 24);
    write("\033[2;3Hab\tc");
    EXPECT_EQ(row(1, 80, 24).substr(0, 12), "  ab    c   ");
    // The cursor position report is typed to the front end; nothing is drawn.
    write("\033[4;6H\033[6n");
    EXPECT_EQ(input, "\033[4;6R");
    write("\033[5n");
    EXPECT_EQ(input, "\033[4;6R\033[0n");
    // A tab at column 78 goes to 80; the next character wraps.
    write("\r\n\033[79Gx\tyz");
    EXPECT_EQ(row(5, 80, 24).substr(0, 2), "yz");
    // Clearing the screen keeps the cursor where it is.
    write("\033[2J*");
    EXPECT_EQ(row(1, 80, 24), std::string(80, ' '));
    EXPECT_EQ(row(5, 80, 24).substr(0, 3), "  *");
    // A parameter of more than ten digits saturates and is clamped to the screen.
    write("\033[99999999999999G!");
    EXPECT_EQ(row(5, 80, 24)[79], '!');
}

TEST_F(TextConsoleTest, CellsShowTheirGlyphInTheirColours) {
    ZovaConsole* con = open("vc-colours", 20, 4);
    // Bright red on black, then the same inverted; bold brightens the background too.
    write("\033[H\033[31;1mA\033[7mA\033[0;44mg");
    const DisplaySurface* s = zova_console_current_surface(con);
    const auto* pixels = static_cast<const uint32_t*>(surface_data(s));
    const int stride = surface_stride(s) / 4;
    struct Cell {
        int column;
        uint8_t ch;
        uint32_t fg, bg;
    };
    for (const Cell& cell :
         {Cell{0, 'A', 0xff0000, 0x000000}, Cell{1, 'A', 0x000000, 0xff0000}, Cell{2, 'g', 0xaaaaaa, 0x0000aa}}) {
        int lit = 0;
        for (int y = 0; y < PC_FONT_HEIGHT; y++) {
            for (int x = 0; x < PC_FONT_WIDTH; x++) {
                const bool on = pc_font_8x16[size_t(cell.ch) * PC_FONT_HEIGHT + size_t(y)] & (0x80 >> x);
                lit += on;
                ASSERT_EQ(pixels[y * stride + cell.column * PC_FONT_WIDTH + x] & 0xffffff, on ? cell.fg : cell.bg)
                    << cell.column << ": " << x << "," << y;
            }
        }
        EXPECT_GT(lit, 10) << cell.column;
    }
}

TEST_F(TextConsoleTest, KeysAndTheInputFifo) {
    ZovaConsole* con = open("vc-keys", 80, 24);
    kbd_console_put_keysym(con, 'q');
    kbd_console_put_keysym(con, ZOVA_KEY_UP);
    EXPECT_TRUE(kbd_console_put_zcode(con, Z_KEY_CODE_PGDN, false));
    EXPECT_FALSE(kbd_console_put_zcode(con, Z_KEY_CODE_A, false));
    EXPECT_EQ(input, "q\033[A\033[6~");
}

}  // namespace
}  // namespace zova
