// The VGA core on a small card of its own: the register file, the legacy window's memory modes, and the
// pictures that the display update draws for text, planar and VBE modes, compared pixel by pixel.

#include <gtest/gtest.h>

#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/hw/display/vga_port_sweep.h"
#include "tests/unit/machine/device/register_sweep.h"

#include <cerrno>
#include <string>
#include <vector>

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/display/vbe.h"
#include "hw/display/vga.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/ram_block.h"
#include "machine/memory/target_page.h"
#include "ui/console.h"

namespace zova {
namespace {

struct TestVgaCard : SysBusDevice {
    VgaCommonState vga;
    MemoryRegion legacy;
    MemoryRegion io;
    AddressSpace legacy_as;
    AddressSpace io_as;
};

void test_vga_realize(TestVgaCard* d, Error** errp) {
    if (!vga_common_init(&d->vga, d, errp)) {
        return;
    }
    // Cards on the system bus have no path to tell their video memory apart, and the tests make many.
    ram_block_clear_idstr(d->vga.vram.ram_block);
    memory_region_init_container(&d->legacy, d, "legacy", 0x100000);
    memory_region_init_container(&d->io, d, "io", 0x10000);
    vga_attach_legacy(&d->vga, d, &d->legacy, &d->io, true);
    address_space_setup(&d->legacy_as, &d->legacy, "vga legacy");
    address_space_setup(&d->io_as, &d->io, "vga io");
    d->vga.console = graphic_console_create(d, 0, d->vga.hw_ops, &d->vga);
    vga_reset_state(&d->vga);
}

// As a card on a bus that goes: its video memory, reset handler and ports go with it, and its console stays, empty.
void test_vga_unrealize(TestVgaCard* d) {
    vga_detach_legacy(&d->vga);
    graphic_console_detach(d->vga.console);
    vmstate_unregister_ram_region(&d->vga.vram);
    address_space_teardown(&d->legacy_as);
    address_space_teardown(&d->io_as);
}

constexpr Property test_vga_properties[] = {
    PROPERTY(TestVgaCard, vga.vram_size_mb, "vgamem_mb", uint32_t(16)),
};

void test_vga_class_init(DeviceClass* dc, void*) {
    dc->realize = hook<test_vga_realize>;
    dc->unrealize = hook<test_vga_unrealize>;
    device_class_set_props(dc, test_vga_properties);
}

const TypeRegistration<TestVgaCard> test_vga_type{{
    .name = "test-vga-card",
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<test_vga_class_init>,
}};

// A listener that takes only the formats it is told to.
bool accept_formats = true;
bool listener_check_format(DisplayChangeListener*, pixman_format_code_t) { return accept_formats; }
constexpr DisplayChangeListenerOps picky_ops{.dpy_name = "picky", .dpy_gfx_check_format = listener_check_format};

class VgaTest : public MainLoopTest {
protected:
    // The cards that a case made go with it: the video memory of each is a RAM block of the process, which the
    // cases that follow would see.
    TestVgaCard* make(uint32_t mb) {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        auto* d = zdev_new<TestVgaCard>("test-vga-card");
        zdev_prop_set_uint32(d, "vgamem_mb", mb);
        sysbus_realize_and_unref(d, &error_abort);
        made_.push_back(d);
        return d;
    }
    ~VgaTest() override {
        for (TestVgaCard* d : made_) {
            object_unparent(d);
        }
        rcu_drain_callbacks();
    }

    VgaTest() {
        static DisplayChangeListener* dcl = [] {
            auto* l = new DisplayChangeListener;
            l->ops = &picky_ops;
            register_displaychangelistener(l);
            return l;
        }();
        (void)dcl;
        accept_formats = true;
        card = make(16);
        s = &card->vga;
    }

    void out(uint32_t port, uint8_t value) {
        const uint8_t b[1] = {value};
        address_space_write(&card->io_as, port, MEMTXATTRS_UNSPECIFIED, b);
    }
    uint8_t in(uint32_t port) {
        uint8_t b[1];
        address_space_read_bytes(&card->io_as, port, MEMTXATTRS_UNSPECIFIED, b);
        return b[0];
    }
    void vbe(unsigned index, uint16_t value) {
        vbe_index_write(s, 0, index);
        vbe_data_write(s, 0, value);
    }
    uint16_t vbe(unsigned index) {
        vbe_index_write(s, 0, index);
        return uint16_t(vbe_data_read(s, 0));
    }
    void crtc(uint8_t index, uint8_t value) {
        out(0x3d4, index);
        out(0x3d5, value);
    }
    void seq(uint8_t index, uint8_t value) {
        out(0x3c4, index);
        out(0x3c5, value);
    }
    void gfx(uint8_t index, uint8_t value) {
        out(0x3ce, index);
        out(0x3cf, value);
    }
    // Input status 1, which also puts the attribute flip-flop to the index phase, in the selected block.
    void status() { in((s->msr & 1) ? 0x3da : 0x3ba); }
    void attr(uint8_t index, uint8_t value) {
        status();
        out(0x3c0, index);
        out(0x3c0, value);
    }
    void dac(uint8_t index, uint8_t r, uint8_t g, uint8_t b) {
        out(0x3c8, index);
        out(0x3c9, r);
        out(0x3c9, g);
        out(0x3c9, b);
    }
    void display_on() {
        status();
        out(0x3c0, 0x20);
    }
    uint8_t window_read(hwaddr offset) {
        uint8_t b[1];
        address_space_read_bytes(&card->legacy_as, 0xa0000 + offset, MEMTXATTRS_UNSPECIFIED, b);
        return b[0];
    }
    void window_write(hwaddr offset, uint8_t value) {
        const uint8_t b[1] = {value};
        address_space_write(&card->legacy_as, 0xa0000 + offset, MEMTXATTRS_UNSPECIFIED, b);
    }
    uint32_t word(uint32_t index) {
        uint32_t v;
        std::memcpy(&v, s->vram_host + 4 * index, 4);
        return v;
    }
    DisplaySurface* surface() { return zova_console_current_surface(s->console); }
    uint32_t pixel(int x, int y) {
        DisplaySurface* sf = surface();
        uint32_t v;
        std::memcpy(&v, static_cast<uint8_t*>(surface_data(sf)) + y * surface_stride(sf) + x * 4, 4);
        return v & 0xffffff;
    }
    static uint32_t c6(uint8_t r, uint8_t g, uint8_t b) {
        auto w = [](unsigned v) { return (v << 2) | ((v & 1) * 3); };
        return (w(r) << 16) | (w(g) << 8) | w(b);
    }

    // 80 x 25 characters of 9 x 16 pixels, colours 0-15 as the identity through the attribute palette.
    void text_mode() {
        out(0x3c2, 0x01);  // colour block
        seq(1, 0x00);
        seq(3, 0x00);
        crtc(0x01, 79);
        crtc(0x07, 0x12);  // vertical display end bit 8, line compare bit 8
        crtc(0x09, 0x4f);
        crtc(0x12, 0x8f);  // 400 lines
        crtc(0x13, 40);
        crtc(0x18, 0xff);
        crtc(0x0a, 0x20);  // no cursor
        gfx(6, 0x0e);
        for (uint8_t i = 0; i < 16; i++) {
            attr(i, i);
        }
        dac(1, 0, 0, 0x2a);
        dac(15, 0x3f, 0x3f, 0x3f);
        display_on();
    }

    void glyph(uint8_t ch, const uint8_t (&rows)[16]) {
        for (int r = 0; r < 16; r++) {
            s->vram_host[2 + 128 * ch + 4 * r] = rows[r];
        }
    }

    TestVgaCard* card = nullptr;
    VgaCommonState* s = nullptr;

private:
    std::vector<TestVgaCard*> made_;
};

TEST_F(VgaTest, VideoMemorySizes) {
    const struct { uint32_t asked, mib; } cases[] = {{0, 1}, {1, 1}, {3, 4}, {600, 512}};
    for (const auto& c : cases) {
        TestVgaCard* d = make(c.asked);
        EXPECT_EQ(d->vga.vram_size, c.mib << 20) << c.asked;
        EXPECT_EQ(d->vga.vbe_bank_mask, (c.mib << 4) - 1);
    }
    EXPECT_EQ(vbe(10), 256);
}

TEST_F(VgaTest, RegisterFile) {
    out(0x3c2, 0x01);
    // Sequencer indexes keep 3 bits, graphics indexes 4, and graphics registers 9-15 hold nothing.
    out(0x3c4, 0x0f);
    EXPECT_EQ(in(0x3c4), 7);
    out(0x3c5, 0xab);
    EXPECT_EQ(in(0x3c5), 0xab);
    gfx(0x19, 0xff);
    EXPECT_EQ(in(0x3ce), 9);
    EXPECT_EQ(in(0x3cf), 0);
    gfx(5, 0xff);
    EXPECT_EQ(in(0x3cf), 0x7b);

    // CRTC protection: 0-6 keep their value, 7 takes only bit 4.
    crtc(0x04, 0x11);
    crtc(0x07, 0x00);
    crtc(0x11, 0x80);
    crtc(0x04, 0x22);
    EXPECT_EQ(in(0x3d5), 0x11);
    crtc(0x07, 0xff);
    EXPECT_EQ(in(0x3d5), 0x10);

    // The DAC: three reads a colour, wrapping after entry 255; the components are kept unmasked.
    dac(255, 1, 2, 3);
    dac(0, 0xff, 5, 6);
    out(0x3c7, 255);
    EXPECT_EQ(in(0x3c7), 3);
    const uint8_t expected[] = {1, 2, 3, 0xff, 5, 6};
    for (uint8_t e : expected) {
        EXPECT_EQ(in(0x3c9), e);
    }

    // The mono block is not decoded while the colour one is selected, and the other way round.
    EXPECT_EQ(in(0x3b4), 0xff);
    out(0x3b4, 0x05);
    EXPECT_EQ(in(0x3d4), 0x07);
    out(0x3c2, 0x00);
    EXPECT_EQ(in(0x3d4), 0xff);
    EXPECT_EQ(in(0x3b4), 0x07);
    EXPECT_EQ(in(0x3cc), 0x00);

    // Input status 1 toggles retrace and display enable on every read (the dumb method).
    const uint8_t st = in(0x3ba);
    EXPECT_EQ(in(0x3ba), st ^ 0x09);
}

TEST_F(VgaTest, PlanarWriteModes) {
    gfx(6, 0x04);  // graphics window 0xa0000-0xaffff
    seq(2, 0x0f);
    seq(4, 0x06);  // planar, no odd/even
    gfx(8, 0xff);

    // Mode 0 with set/reset on every plane: planes 0 and 2 from the set/reset value.
    gfx(1, 0x0f);
    gfx(0, 0x05);
    window_write(0, 0x00);
    EXPECT_EQ(word(0), 0x00ff00ffu);
    // Mode 0, rotated by one, into plane 1 alone.
    gfx(1, 0x00);
    gfx(3, 0x01);
    seq(2, 0x02);
    window_write(1, 0x01);
    EXPECT_EQ(word(1), 0x00008000u);
    seq(2, 0x0f);
    gfx(3, 0x00);

    // XOR with the latches, only the bits of the bit mask.
    EXPECT_EQ(window_read(0), 0xff);  // read mode 0, plane 0; loads the latches
    gfx(3, 0x18);
    gfx(8, 0x0f);
    window_write(0, 0xff);
    EXPECT_EQ(word(0), 0x0fff0fffu ^ 0x000f000fu);
    gfx(3, 0x00);

    // Mode 1 copies the latches.
    window_read(0);
    gfx(5, 0x01);
    window_write(5, 0x12);
    EXPECT_EQ(word(5), word(0));

    // Mode 2: the value's low bits are the colour, one bit a plane.
    gfx(5, 0x02);
    gfx(8, 0x80);
    window_read(6);  // latches of zero for the bits outside the mask
    window_write(6, 0x09);
    EXPECT_EQ(word(6), 0x80000080u);

    // Mode 3: the set/reset colour through a bit mask made of the rotated value.
    gfx(5, 0x03);
    gfx(0, 0x06);
    gfx(8, 0xf0);
    window_read(7);
    window_write(7, 0x3c);
    EXPECT_EQ(word(7), 0x00303000u);

    // Read mode 1: where the enabled planes match the colour compare value.
    gfx(5, 0x08);
    gfx(2, 0x09);
    gfx(7, 0x09);
    EXPECT_EQ(window_read(6), 0x80);
    gfx(7, 0x00);
    EXPECT_EQ(window_read(6), 0xff);
}

TEST_F(VgaTest, OddEvenChain4AndMemoryMaps) {
    // Odd/even: even addresses to plane 0, odd to plane 1, two bytes a word.
    gfx(6, 0x0c);  // 0xb8000
    gfx(5, 0x10);
    seq(2, 0x03);
    window_write(0x18000, 'A');
    window_write(0x18001, 0x1f);
    window_write(0x18002, 'B');
    EXPECT_EQ(s->vram_host[0], 'A');
    EXPECT_EQ(s->vram_host[1], 0x1f);
    EXPECT_EQ(s->vram_host[4], 'B');
    EXPECT_EQ(window_read(0x18002), 'B');
    // Outside the window of map 3.
    EXPECT_EQ(window_read(0x0), 0xff);
    gfx(4, 0x02);  // plane 2 for the even addresses
    seq(2, 0x04);
    window_write(0x18000, 0x77);
    EXPECT_EQ(s->vram_host[2], 0x77);

    // Chain-4 with all planes: the window is VRAM itself, at the bank in map 1.
    gfx(5, 0x40);
    gfx(6, 0x05);
    seq(2, 0x0f);
    seq(4, 0x0e);
    EXPECT_TRUE(s->chain4_mapped);
    vbe(5, 3);
    EXPECT_EQ(s->bank_offset, 3 << 16);
    window_write(0x10, 0x5a);
    EXPECT_EQ(s->vram_host[(3 << 16) + 0x10], 0x5a);
    EXPECT_EQ(window_read(0x10), 0x5a);
    // With one plane disabled the byte handlers take over again.
    seq(2, 0x0e);
    EXPECT_FALSE(s->chain4_mapped);
    EXPECT_EQ(s->planes_written, 0x0fu);
    window_write(0x20, 0x66);  // plane 0 is off
    EXPECT_EQ(s->vram_host[(3 << 16) + 0x20], 0);
    window_write(0x21, 0x66);
    EXPECT_EQ(s->vram_host[(3 << 16) + 0x21], 0x66);
}

TEST_F(VgaTest, VbeRegisters) {
    vbe(0, 0xb0c6);
    EXPECT_EQ(vbe(0), 0xb0c5);
    vbe(1, 1);
    vbe(2, 0);
    vbe(3, 15);
    vbe(4, 0x81);
    EXPECT_EQ(vbe(1), 8);
    EXPECT_EQ(vbe(2), 1);
    EXPECT_EQ(vbe(3), 15);
    EXPECT_EQ(s->vbe_line_offset, 16u);  // 2 bytes a pixel
    vbe(1, 1024);
    vbe(2, 768);
    vbe(3, 32);
    vbe(9, 5000);
    EXPECT_EQ(vbe(9), 0);  // past the end of video memory
    vbe(8, 16);
    vbe(9, 10);
    EXPECT_EQ(s->vbe_start_addr, (10 * 4096 + 64) / 4u);
    // Enabling also programs the VGA registers for the graphics path.
    EXPECT_EQ(s->gr[6] & 0x0d, 0x05);
    EXPECT_EQ(s->cr[0x01], 127);
    EXPECT_EQ(vga_seq(s, 4) & 0x08, 0x08);
    vbe(5, 0x1ff);
    EXPECT_EQ(vbe(5), 0xff);
    vbe(7, 1);
    vbe(10, 1);
    EXPECT_EQ(vbe(10), 256);
    // Unknown indexes read 0.
    EXPECT_EQ(vbe(11), 0);
}

TEST_F(VgaTest, TextModeIsDrawnFromFontAndAttributes) {
    text_mode();
    const uint8_t a[16] = {0x00, 0x18, 0x3c, 0x66, 0xc3, 0xc3, 0xff, 0xc3, 0xc3, 0xc3, 0xc3, 0x00, 0x01, 0x80, 0, 0};
    glyph('A', a);
    glyph(0xb1, a);
    s->vram_host[0] = 'A';
    s->vram_host[1] = 0x1f;
    s->vram_host[4 * 81] = 0xb1;  // row 1, column 1
    s->vram_host[4 * 81 + 1] = 0x1f;
    vga_refresh(s);
    ASSERT_EQ(surface_width(surface()), 720);
    ASSERT_EQ(surface_height(surface()), 400);

    const uint32_t fg = c6(0x3f, 0x3f, 0x3f), bg = c6(0, 0, 0x2a);
    for (int y = 0; y < 16; y++) {
        for (int x = 0; x < 9; x++) {
            const bool on = x < 8 && ((a[y] >> (7 - x)) & 1);
            ASSERT_EQ(pixel(x, y), on ? fg : bg) << x << "," << y;
        }
    }
    // Without line graphics enabled the ninth column of 0xb1 is background; with it, a copy of the eighth.
    EXPECT_EQ(pixel(9 + 8, 16 + 12), bg);
    attr(0x10, 0x04);
    display_on();
    vga_refresh(s);  // the palette did not change: only changed cells are drawn
    EXPECT_EQ(pixel(9 + 8, 16 + 12), bg);
    vga_invalidate(s);
    s->vram_host[4 * 81] = 0;
    vga_refresh(s);
    s->vram_host[4 * 81] = 0xb1;
    vga_refresh(s);
    EXPECT_EQ(pixel(9 + 7, 16 + 12), fg);
    EXPECT_EQ(pixel(9 + 8, 16 + 12), fg);

    // 100 rows whatever the display end says, and 8-pixel cells.
    crtc(0x06, 100);
    seq(1, 0x01);
    vga_refresh(s);
    EXPECT_EQ(surface_width(surface()), 640);
    EXPECT_EQ(surface_height(surface()), 1600);

    // Double-width dots: 16-pixel cells, each font bit drawn twice.
    seq(1, 0x08);
    vga_refresh(s);
    ASSERT_EQ(surface_width(surface()), 1280);
    for (int y = 0; y < 16; y++) {
        for (int x = 0; x < 16; x++) {
            const bool on = (a[y] >> (7 - x / 2)) & 1;
            ASSERT_EQ(pixel(x, y), on ? fg : bg) << x << "," << y;
        }
    }
}

TEST_F(VgaTest, TextCursorBlinksAndHides) {
    text_mode();
    crtc(0x0a, 14);
    crtc(0x0b, 15);
    crtc(0x0e, 0);
    crtc(0x0f, 2);  // the third cell
    s->vram_host[8 + 1] = 0x0f;
    vga_refresh(s);
    // The phase starts on at the mode change.
    const uint32_t fg = c6(0x3f, 0x3f, 0x3f);
    EXPECT_EQ(pixel(18, 14), fg);
    EXPECT_EQ(pixel(18, 13), 0u);
    crtc(0x0a, 0x2e);  // bit 5 hides it
    vga_refresh(s);
    EXPECT_EQ(pixel(18, 14), 0u);

    std::vector<uint32_t> cells(80 * 25);
    s->vram_host[0] = 'x';
    s->vram_host[1] = 0x1f;
    vga_text_refresh(s, cells.data());
    // Foreground bits 0-2, bold from bit 3, background above them.
    EXPECT_EQ(cells[0], uint32_t('x') | (0x7 << 8) | (1 << 21) | (0x1 << 11));
}

TEST_F(VgaTest, CharacterConsoleMessages) {
    // Blank, graphics and oversized text modes are shown as one line of text in a 60 x 3 console.
    std::vector<uint32_t> cells(VGA_MAX_TEXT_CELLS + 100);
    const auto line = [&] {
        std::string text;
        for (int i = 60; i < 120; i++) {
            text += char(cells[size_t(i)] & 0xff);
        }
        return text.substr(text.find_first_not_of(' '), text.find_last_not_of(' ') - text.find_first_not_of(' ') + 1);
    };
    vga_text_refresh(s, cells.data());
    EXPECT_EQ(line(), "VGA Blank mode");
    EXPECT_EQ(cells[60 + 23] & ~0xffu, (1u << 12) | (1u << 21));  // blue on black, bold
    vbe(1, 320);
    vbe(2, 200);
    vbe(3, 8);
    vbe(4, 0x41);
    display_on();
    vga_text_refresh(s, cells.data());
    EXPECT_EQ(line(), "320 x 200 Graphic mode");
    text_mode();
    vbe(4, 0);
    gfx(6, 0x0e);
    crtc(0x01, 199);  // 200 x 100 cells
    crtc(0x06, 100);
    vga_text_refresh(s, cells.data());
    EXPECT_EQ(line(), "200 x 100 Text mode");
}

TEST_F(VgaTest, PlanarSixteenColours) {
    // 640 x 480, 16 colours, four planes.
    out(0x3c2, 0x01);
    seq(1, 0x01);
    seq(2, 0x0f);
    seq(4, 0x06);
    crtc(0x01, 79);
    crtc(0x07, 0x12);
    crtc(0x09, 0x40);
    crtc(0x12, 0xdf);
    crtc(0x13, 40);
    crtc(0x17, 0xe3);
    crtc(0x18, 0xff);
    gfx(5, 0x02);
    gfx(6, 0x05);
    attr(0x12, 0x0f);
    for (uint8_t i = 0; i < 16; i++) {
        attr(i, i);
        dac(i, i * 4, 0, 63 - i * 4);
    }
    display_on();
    // Pixel x of line y has colour (x + y) % 16.
    for (int y = 0; y < 4; y++) {
        for (int x = 0; x < 16; x++) {
            gfx(8, uint8_t(0x80 >> (x % 8)));
            window_read(y * 80 + x / 8);
            window_write(y * 80 + x / 8, uint8_t((x + y) % 16));
        }
    }
    vga_refresh(s);
    ASSERT_EQ(surface_width(surface()), 640);
    ASSERT_EQ(surface_height(surface()), 480);
    for (int y = 0; y < 4; y++) {
        for (int x = 0; x < 16; x++) {
            const int c = (x + y) % 16;
            ASSERT_EQ(pixel(x, y), c6(uint8_t(c * 4), 0, uint8_t(63 - c * 4))) << x << "," << y;
        }
    }

    // A line compare inside the screen: the lines after it show VRAM from its start again.
    crtc(0x18, 99);
    crtc(0x07, 0x02);
    crtc(0x09, 0x00);
    vga_refresh(s);
    EXPECT_EQ(pixel(3, 100), pixel(3, 0));
    EXPECT_EQ(pixel(3, 101), pixel(3, 1));
}

TEST_F(VgaTest, CgaLineAddressing) {
    // With CRTC mode bits 0 and 1 clear, odd lines come from 0x4000 bytes on and lines 2 and 3 of every four
    // from 0x8000 on, whatever the line offset says.
    out(0x3c2, 0x01);
    seq(2, 0x0f);
    seq(4, 0x06);
    crtc(0x01, 7);  // 64 pixels
    crtc(0x07, 0x10);
    crtc(0x09, 0x40);
    crtc(0x12, 7);  // 8 lines
    crtc(0x13, 4);
    crtc(0x17, 0x00);
    crtc(0x18, 0xff);
    gfx(5, 0x00);
    gfx(6, 0x05);
    attr(0x12, 0x0f);
    attr(1, 1);
    dac(1, 0x3f, 0, 0);
    display_on();
    vga_refresh(s);
    ASSERT_EQ(surface_width(surface()), 64);
    // Line 1 comes from word 0x2000 (address bit 13 of the words, bit 15 of the bytes is line bit 1).
    s->vram_host[4 * 0x1000] = 0x80;
    vga_refresh(s);
    EXPECT_EQ(pixel(0, 1), c6(0x3f, 0, 0));
    EXPECT_EQ(pixel(0, 0), 0u);
}

TEST_F(VgaTest, InterleavedFourColourShiftMode) {
    // Shift mode 1: two bits a pixel, the low pair from planes 0 and 1 and the high pair from planes 2 and 3.
    out(0x3c2, 0x01);
    crtc(0x01, 7);
    crtc(0x07, 0x10);
    crtc(0x09, 0x40);
    crtc(0x12, 7);
    crtc(0x13, 4);
    crtc(0x17, 0xc3);
    crtc(0x18, 0xff);
    gfx(5, 0x20);
    gfx(6, 0x05);
    attr(0x12, 0x0f);
    for (uint8_t i = 0; i < 16; i++) {
        attr(i, i);
        dac(i, i * 4, 63 - i * 4, 0);
    }
    display_on();
    const uint8_t planes[4] = {0x1b, 0xff, 0xe4, 0x00};
    std::memcpy(s->vram_host, planes, 4);
    vga_refresh(s);
    ASSERT_EQ(surface_width(surface()), 64);
    const int expected[8] = {12, 9, 6, 3, 3, 3, 3, 3};
    for (int x = 0; x < 8; x++) {
        const uint8_t c = uint8_t(expected[x]);
        EXPECT_EQ(pixel(x, 0), c6(uint8_t(c * 4), uint8_t(63 - c * 4), 0)) << x;
    }
}

TEST_F(VgaTest, VbeModesDrawnByTheCard) {
    accept_formats = false;  // so no surface wraps VRAM
    const struct {
        uint16_t bpp;
        std::vector<uint8_t> bytes;
        bool big_endian;
        uint32_t expected;
    } cases[] = {
        {32, {0x33, 0x22, 0x11, 0x00}, false, 0x112233},
        {32, {0x00, 0x11, 0x22, 0x33}, true, 0x112233},
        {24, {0x33, 0x22, 0x11}, false, 0x112233},
        {24, {0x11, 0x22, 0x33}, true, 0x112233},
        {16, {0x1f, 0xf8}, false, 0xf800f8},
        {16, {0x07, 0xe0}, true, 0x00fc00},
        {15, {0x00, 0x7c}, false, 0xf80000},
        {15, {0x03, 0xe0}, true, 0x00f800},
    };
    for (const auto& c : cases) {
        vbe(4, 0);
        vbe(1, 64);
        vbe(2, 32);
        vbe(3, c.bpp);
        vbe(4, 0x41);
        display_on();
        s->big_endian_fb = c.big_endian;
        const unsigned bpp = c.bytes.size();
        std::memcpy(s->vram_host + (3 * 64 + 5) * bpp, c.bytes.data(), bpp);
        vga_refresh(s);
        ASSERT_EQ(surface_width(surface()), 64);
        EXPECT_TRUE(surface()->flags & ZOVA_ALLOCATED_FLAG) << c.bpp;
        EXPECT_EQ(pixel(5, 3), c.expected) << c.bpp << " " << c.big_endian;
        EXPECT_EQ(pixel(4, 3), 0u) << c.bpp;
    }

    // 8 bits through the palette, as 6-bit or, with the 8-bit DAC, 8-bit components.
    vbe(4, 0);
    vbe(3, 8);
    vbe(4, 0x41);
    dac(9, 0x3f, 0x10, 0x01);
    s->vram_host[0] = 9;
    vga_refresh(s);
    EXPECT_EQ(pixel(0, 0), c6(0x3f, 0x10, 0x01));
    vbe(4, 0x61);
    dac(9, 0x80, 0x40, 0xff);
    vga_refresh(s);
    EXPECT_EQ(pixel(0, 0), 0x8040ffu);
}

TEST_F(VgaTest, SharedSurfaceFollowsThePageFlip) {
    vbe(1, 64);
    vbe(2, 32);
    vbe(3, 32);
    vbe(4, 0x41);
    display_on();
    vga_refresh(s);
    EXPECT_FALSE(surface()->flags & ZOVA_ALLOCATED_FLAG);
    EXPECT_EQ(surface_data(surface()), s->vram_host);
    vbe(9, 32);
    vga_refresh(s);
    EXPECT_EQ(surface_data(surface()), s->vram_host + 32 * 256);
    // Blank: the attribute controller's index without its display bit. The picture in VRAM stays; the blank one
    // is drawn into a surface of the card's own.
    std::memset(s->vram_host + 32 * 256, 0x5a, 64 * 32 * 4);
    status();
    out(0x3c0, 0x00);
    vga_refresh(s);
    EXPECT_EQ(s->screen_mode, 2);
    EXPECT_EQ(word(32 * 64), 0x5a5a5a5au);
    EXPECT_EQ(word(32 * 64 + 64 * 32 - 1), 0x5a5a5a5au);
    EXPECT_TRUE(surface()->flags & ZOVA_ALLOCATED_FLAG);
    EXPECT_EQ(pixel(0, 0), 0u);
    EXPECT_EQ(pixel(63, 31), 0u);
    // Shown again, the surface wraps VRAM once more.
    display_on();
    vga_refresh(s);
    EXPECT_EQ(surface_data(surface()), s->vram_host + 32 * 256);
}

// Graphics modes keep their size in pixels where text keeps characters: an 80 x 25 pixel palette mode then 80 x 25
// characters still resizes for the text.
TEST_F(VgaTest, TextAfterAGraphicsModeOfTheSameNumbersResizes) {
    text_mode();
    vga_refresh(s);
    ASSERT_EQ(surface_width(surface()), 720);
    out(0x3c2, 0x01);
    seq(1, 0x01);
    seq(2, 0x0f);
    seq(4, 0x06);
    crtc(0x01, 9);
    crtc(0x07, 0x10);
    crtc(0x09, 0x40);
    crtc(0x12, 24);
    crtc(0x13, 5);
    crtc(0x17, 0xe3);
    crtc(0x18, 0xff);
    gfx(5, 0x02);
    gfx(6, 0x05);
    display_on();
    vga_refresh(s);
    ASSERT_EQ(surface_width(surface()), 80);
    ASSERT_EQ(surface_height(surface()), 25);
    text_mode();
    vga_refresh(s);
    EXPECT_EQ(surface_width(surface()), 720);
    EXPECT_EQ(surface_height(surface()), 400);
}

TEST_F(VgaTest, InvalidatedLines) {
    vga_invalidate_lines(s, 2000, 3000);
    vga_invalidate_lines(s, -5, 1);
    for (int y : {0, 1999, 2000, 2047}) {
        EXPECT_EQ((s->invalidated_lines[y >> 5] >> (y & 31)) & 1, y != 1999) << y;
    }
}

TEST_F(VgaTest, SavedStateRoundTrip) {
    text_mode();
    vbe(1, 320);
    dac(3, 1, 2, 3);
    const auto save = [&] {
        return saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, &vmstate_vga_common, s, nullptr); });
    };
    const std::vector<uint8_t> little = save();
    s->big_endian_fb = true;
    const std::vector<uint8_t> big = save();
    EXPECT_GT(big.size(), little.size());  // the "vga.endian" subsection

    vga_reset_state(s);
    std::vector<uint8_t> stream = big;
    stream.push_back(0);
    ASSERT_EQ(load_bytes(stream, [&](ZOVAFile* f) { return vmstate_load_state(f, &vmstate_vga_common, s, 2); }), 0);
    EXPECT_TRUE(s->big_endian_fb);
    EXPECT_EQ(s->cr[0x01], 79);
    EXPECT_EQ(s->vbe_regs[1], 320);
    EXPECT_EQ(s->palette[9], 1);
    EXPECT_EQ(s->screen_mode, -1);

    // Indexes from the stream are kept to what their registers hold.
    std::vector<uint8_t> wide = little;
    wide[4] = 0xff;          // sr_index
    wide[4 + 1 + 8] = 0xff;  // gr_index
    wide.push_back(0);
    ASSERT_EQ(load_bytes(wide, [&](ZOVAFile* f) { return vmstate_load_state(f, &vmstate_vga_common, s, 2); }), 0);
    EXPECT_EQ(s->sr_index, 7);
    EXPECT_EQ(s->gr_index, 0x0f);

    // A stream whose VBE marker is not 1 is refused.
    std::vector<uint8_t> bad = little;
    const size_t marker = 4 + 1 + 8 + 1 + 16 + 1 + 21 + 4 + 1 + 256 + 4 + 4 + 3 + 768 + 4;
    ASSERT_EQ(bad[marker], 1);
    bad[marker] = 0;
    bad.push_back(0);
    EXPECT_NE(load_bytes(bad, [&](ZOVAFile* f) { return vmstate_load_state(f, &vmstate_vga_common, s, 2); }), 0);
}

// Loaded values that index the DAC cache or place the bank are checked; what the register writes derive is derived
// again.
TEST_F(VgaTest, LoadChecksIndexesAndDerivesTheRest) {
    vbe(4, 0);
    vbe(1, 640);
    vbe(2, 480);
    vbe(3, 32);
    vbe(4, 0x21);  // enabled, 8-bit DAC
    const std::vector<uint8_t> saved =
        saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, &vmstate_vga_common, s, nullptr); });
    const size_t sub_at = 4 + 1 + 8 + 1 + 16 + 1 + 21 + 4 + 1 + 256 + 4 + 1;
    const size_t bank_at = sub_at + 1 + 2 + 3 + 768;
    const size_t vbe_at = bank_at + 4 + 1 + 2;  // vbe_regs[0]
    const size_t derived_at = vbe_at + 2 * VBE_DISPI_INDEX_NB;
    const auto load = [&](std::vector<uint8_t> bytes) {
        bytes.push_back(0);
        return load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, &vmstate_vga_common, s, 2); });
    };
    const auto put = [](std::vector<uint8_t>& bytes, size_t at, std::vector<uint8_t> value) {
        std::copy(value.begin(), value.end(), bytes.begin() + long(at));
    };
    const struct {
        const char* what;
        size_t at;
        std::vector<uint8_t> value;
        int result;
    } refused[] = {
        {"sub-index 3", sub_at, {3}, -EINVAL},
        {"bank past VRAM", bank_at, {0x01, 0x00, 0x00, 0x00}, -EINVAL},
        {"bank reaching past VRAM", bank_at, {0x00, 0xff, 0x00, 0x01}, -EINVAL},
        {"negative bank", bank_at, {0xff, 0xff, 0x00, 0x00}, -EINVAL},
        {"last bank", bank_at, {0x00, 0xff, 0x00, 0x00}, 0},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = saved;
        put(bytes, c.at, c.value);
        EXPECT_EQ(load(bytes), c.result);
    }

    // A wider bank mask, a width past the largest, and start and line offsets of the stream's own making.
    std::vector<uint8_t> bytes = saved;
    put(bytes, vbe_at + 2 * VBE_DISPI_INDEX_XRES, {0xff, 0xff});
    put(bytes, derived_at, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    vga_reset_state(s);
    ASSERT_EQ(load(bytes), 0);
    EXPECT_EQ(s->vbe_bank_mask, (s->vram_size >> 16) - 1);
    EXPECT_LE(s->vbe_regs[VBE_DISPI_INDEX_XRES], VBE_DISPI_MAX_XRES);
    EXPECT_EQ(s->vbe_line_offset, uint32_t(s->vbe_regs[VBE_DISPI_INDEX_VIRT_WIDTH]) * 4);
    EXPECT_EQ(s->vbe_start_addr, 0u);
    EXPECT_TRUE(s->dac_8bit_mode);
}

// The writes that tell the retrace emulation its timing changed, which no read shows with the default method: the
// CRTC's timing registers unless they are locked, the clocking mode and the miscellaneous output register.
TEST_F(VgaTest, TimingWritesSetUpTheRetraceAgain) {
    static unsigned setups;
    setups = 0;
    s->retrace_setup = [](VgaCommonState*) { setups++; };
    const auto writes_that_set_up = [&](auto write, unsigned count) {
        std::vector<unsigned> found;
        for (unsigned i = 0; i < count; i++) {
            const unsigned before = setups;
            write(uint8_t(i));
            if (setups != before) {
                found.push_back(i);
            }
        }
        return found;
    };
    out(0x3c2, 0x01);
    EXPECT_EQ(setups, 1u);
    const auto crtc_write = [&](uint8_t i) { crtc(i, i == 0x11 ? 0x00 : 0x5a); };
    EXPECT_EQ(writes_that_set_up(crtc_write, 0x100), (std::vector<unsigned>{0x00, 0x04, 0x05, 0x06, 0x07, 0x11, 0x17}));
    crtc(0x11, 0x80);
    EXPECT_EQ(writes_that_set_up(crtc_write, 0x11), std::vector<unsigned>{});
    EXPECT_EQ(writes_that_set_up([&](uint8_t i) { seq(i, 0x01); }, 8), std::vector<unsigned>{0x01});
}

// Every port of both blocks, and every index of the sequencer, graphics, attribute and CRT controllers (the last
// also with registers 0-7 protected), each written with zeros and ones and read again after a reset, with the
// trace events; each transcript takes in the saved state before the reset and at the end, which holds what no port
// reads back.
TEST_F(VgaTest, EveryRegister) {
    const auto colour_reset = [&] {
        vga_reset_state(s);
        out(0x3c2, 0x01);
    };
    const VgaPortSweep ports{
        .in = [&](uint32_t port) { return in(port); },
        .out = [&](uint32_t port, uint8_t value) { out(port, value); },
        .save =
            [&] {
                return saved_bytes(
                    [&](ZOVAFile* f) { vmstate_save_state_current(f, &vmstate_vga_common, s, nullptr); });
            },
        .traces = "vga_std_*",
    };
    std::vector<uint64_t> digests;
    vga_reset_state(s);
    digests.push_back(ports.sweep(
        0x30, [&](hwaddr offset) { return in(uint32_t(0x3b0 + offset)); },
        [&](hwaddr offset, uint8_t value) { out(uint32_t(0x3b0 + offset), value); }, [&] { vga_reset_state(s); }));
    colour_reset();
    digests.push_back(ports.indexed(0x3c4, 0x100, colour_reset));
    digests.push_back(ports.indexed(0x3ce, 0x100, colour_reset));
    digests.push_back(ports.indexed(0x3d4, 0x100, colour_reset));
    colour_reset();
    crtc(0x11, 0x80);
    digests.push_back(ports.indexed(0x3d4, 0x11, [] {}));
    colour_reset();
    digests.push_back(ports.sweep(
        0x40,
        [&](hwaddr index) {
            status();
            out(0x3c0, uint8_t(index));
            return in(0x3c1);
        },
        [&](hwaddr index, uint8_t value) { attr(uint8_t(index), value); }, colour_reset));
    const std::vector<uint64_t> expected = {0x46ef0b80f18e1df5ull, 0xb788367563514c5full, 0x42cfed385e3c30b1ull,
                                            0x5ac9b68db29bf8d7ull, 0x995918e75acbdea6ull, 0x5d0b5aa54c79d45dull};
    EXPECT_EQ(digests, expected);
}

}  // namespace
}  // namespace zova
