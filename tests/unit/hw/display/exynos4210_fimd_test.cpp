// The Exynos4210 display controller: its registers and their side effects, the frame mapping of each window and
// its failures, the frame interrupt, the pixel formats and swaps, palettes, alpha and colour-key blending, redraw
// of only the changed lines, and saved state.

#include <cstring>
#include <vector>

#include "base/async/rcu.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/support/host_ram.h"
#include "ui/console.h"

#include "tests/unit/machine/device/device_state_text.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr hwaddr FRAME = 0x6c000000;
constexpr uint64_t FRAME_SIZE = 0x200000;
constexpr hwaddr NO_RAM = 0x10000000;

enum : hwaddr {
    VIDCON0 = 0x000,
    VIDCON1 = 0x004,
    VIDTCON2 = 0x018,
    WINCON0 = 0x020,
    SHADOWCON = 0x034,
    VIDOSD0A = 0x040,
    VIDINTCON0 = 0x130,
    VIDINTCON1 = 0x134,
    W1KEYCON0 = 0x140,
    W1KEYCON1 = 0x144,
    WINMAP0 = 0x180,
    WPALCON_L = 0x1A0,
    TRIGCON = 0x1A4,
    BLENDCON = 0x260,
};

hwaddr wincon(unsigned n) { return WINCON0 + 4 * n; }
hwaddr vidosd(unsigned n, unsigned k) { return VIDOSD0A + 0x10 * n + 4 * k; }
hwaddr vidwadd0(unsigned n, unsigned k) { return k == 2 ? 0x20A0 + 8 * n : 0x0A0 + 8 * n + 4 * k; }
hwaddr vidwadd2(unsigned n) { return 0x100 + 4 * n; }
hwaddr vidwalpha(unsigned n, unsigned k) { return 0x21C + 8 * n + 4 * k; }

constexpr uint32_t ENWIN = 1u << 0;
constexpr uint32_t WSWP = 1u << 15, HAWSWP = 1u << 16, BYTSWP = 1u << 17, BITSWP = 1u << 18;
constexpr uint32_t bpp(uint32_t mode) { return mode << 2; }

struct FrameRam {
    uint8_t* bytes;
    MemoryRegion* region;
};

class FimdTest : public SocTimerTest {
protected:
    FimdTest() : frame_host(FRAME_SIZE) {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        memory_region_init_ram_ptr(&frame_region, nullptr, "fimd-test-ram", FRAME_SIZE, frame_host.data());
        memory_region_attach_subregion(get_system_memory_root(), FRAME, &frame_region);
        create("exynos4210.fimd", 3);
    }
    // The controller goes first; the views of the system address space hold the frame's region until a grace
    // period ends, which the drop waits for.
    ~FimdTest() override {
        drop_device();
        memory_region_del_subregion(get_system_memory_root(), &frame_region);
        rcu_drain_callbacks();
        object_unparent(&frame_region);
    }
    FrameRam frame_ram() { return {frame_host.data(), &frame_region}; }
    ZovaConsole* con() { return zova_console_lookup_by_device(dev, 0); }
    DisplaySurface* surface() { return zova_console_current_surface(con()); }
    uint32_t pixel(int x, int y) {
        DisplaySurface* s = surface();
        uint32_t v = 0;
        std::memcpy(&v, static_cast<uint8_t*>(surface_data(s)) + y * surface_stride(s) + x * 4, 4);
        return v & 0xffffff;
    }
    void set_pixel(int x, int y, uint32_t v) {
        DisplaySurface* s = surface();
        std::memcpy(static_cast<uint8_t*>(surface_data(s)) + y * surface_stride(s) + x * 4, &v, 4);
    }
    void refresh() { graphic_hw_request_update(con()); }
    void screen(int width, int height) { write(VIDTCON2, uint32_t(height - 1) << 11 | uint32_t(width - 1)); }
    // Window n from (x0, y0) to (x1, y1) with its frame at `offset` in the test RAM.
    void window(unsigned n, uint32_t con, int x0, int y0, int x1, int y1, uint32_t offset, uint32_t line_bytes,
                uint32_t skip = 0) {
        write(vidosd(n, 0), uint32_t(x0) << 11 | uint32_t(y0));
        write(vidosd(n, 1), uint32_t(x1) << 11 | uint32_t(y1));
        write(vidwadd0(n, 0), uint32_t(FRAME + offset));
        write(vidwadd2(n), skip << 13 | line_bytes);
        write(wincon(n), con | ENWIN);
    }
    void put32(uint32_t offset, std::vector<uint32_t> words) {
        std::memcpy(frame_ram().bytes + offset, words.data(), words.size() * 4);
    }
    void enable() { write(VIDCON0, 3); }

    HostRam frame_host;
    MemoryRegion frame_region;
};

TEST_F(FimdTest, RegisterStorageResetValuesAndBadOffsets) {
    struct {
        hwaddr reg;
        uint32_t value;
    } reset[] = {{0x03C, 0x7D517D51}, {0x1C0, 0x10040100}, {0x1EC, 0x01000100}, {0x1F8, 0x01000100},
                 {0x1FC, 0x01000100}, {0x208, 0x01000100}, {0x20C, 0x01800080}, {0x244, 0xC2},
                 {0x250, 0xC2},       {0x1F0, 0},          {VIDCON0, 0}};
    for (const auto& r : reset) {
        EXPECT_EQ(read(r.reg), r.value) << std::hex << r.reg;
    }
    struct {
        hwaddr reg;
        uint32_t value, back;
    } stores[] = {
        {VIDCON1, 0xffffffff, 0xf8001fff},    // bits 26:13 keep their value
        {TRIGCON, 0xff, 0xfb},                // bit 2 is read-only
        {0x1E8, 0x1234, 0},                   // SIFCCON2 ignores writes
        {wincon(0), 0xffffffff, 0x7ddfff7f},  // status bits untouched, no multiply for window 0
        {vidosd(2, 0), 0x003fffff, 0x003fffff},
        {vidosd(0, 2), 0x12345678, 0x12345678},  // window 0 has a size register here
        {0x05C, 0xabcd, 0xabcd},
        {vidwadd2(3), 0xffffffff, 0x03ffffff},
        {0x0D0 + 8 * 4 + 4, 0x55aa55aa, 0x55aa55aa},
        {0x400 + 4 * 255, 0x11223344, 0x11223344},
        {0x2400 + 0x400 * 4 + 4 * 7, 0x778899, 0x778899},
        {0x244, 0x1234, 0x1234},
        {vidwalpha(0, 1), 0xff123456, 0x123456},
        {0x4100 + 4 * 4, 9, 9},
        {0x40D0 + 8 * 2, 8, 8},
        {0x2AC, 7, 7},
    };
    for (const auto& r : stores) {
        write(r.reg, r.value);
        EXPECT_EQ(read(r.reg), r.back) << std::hex << r.reg;
    }
    // The high nibbles of window 1's alpha values live in VIDOSD1C, the low ones in VIDW1ALPHA0 and 1.
    write(vidosd(1, 2), 0x00abc123);
    write(vidwalpha(1, 0), 0x123456);
    EXPECT_EQ(read(vidwalpha(1, 0)), 0x020406u);
    EXPECT_EQ(read(vidosd(1, 2)), 0x00abc123u);

    log.start(LOGMASK_GUEST_ERRORS);
    for (hwaddr bad : {0x038, 0x04C, 0x090, 0x0C8, 0x20A4, 0x40D4, 0x4000}) {
        EXPECT_EQ(read(bad), 0xBAADBAADu) << std::hex << bad;
    }
    write(0x038, 1);
    write(0x07C, 1);
    write(0x20A4, 1);
    EXPECT_EQ(log.take(), "FIMD: bad read offset 0x00000038\nFIMD: bad read offset 0x0000004c\n"
                          "FIMD: bad read offset 0x00000090\nFIMD: bad read offset 0x000000c8\n"
                          "FIMD: bad read offset 0x000020a4\nFIMD: bad read offset 0x000040d4\n"
                          "FIMD: bad read offset 0x00004000\nFIMD: bad write offset 0x00000038\n"
                          "FIMD: Bad write offset 0x0000007c\nFIMD: bad write offset 0x000020a4\n");
}

// Every word of the block, with the saved state before the reset and at the end, and the rises of its outputs.
TEST_F(FimdTest, EveryRegister) {
    std::string text = register_sweep_transcript({
        .size = memory_region_size(mr),
        .region = mr,
        .reset =
            [&] {
                text += device_state_text(dev);
                device_cold_reset(dev);
            },
    });
    text += device_state_text(dev);
    for (int rise : rises) {
        text += " " + std::to_string(rise);
    }
    EXPECT_EQ(register_sweep_digest(text), 0xaac36b6a202d7c0full);
}

// The alpha words of windows 1 to 4 spread one nibble of each channel of both alpha values over the word, which a
// sweep of zeros and ones cannot tell apart; the saved state shows where each lands.
TEST_F(FimdTest, WindowAlphaNibbles) {
    for (unsigned n = 1; n < 5; n++) {
        write(vidosd(n, 2), 0x00abcdef + n);
        EXPECT_EQ(read(vidosd(n, 2)), 0x00abcdefu + n) << n;
    }
    EXPECT_EQ(register_sweep_digest(device_state_text(dev)), 0x24e962b545d7b4daull);
}

TEST_F(FimdTest, BufferSelection) {
    // Buffer 0 red, buffer 1 green, buffer 2 blue, one pixel each.
    put32(0, {0xff0000, 0});
    put32(64, {0x00ff00, 0});
    put32(128, {0x0000ff, 0});
    screen(2, 1);
    window(1, bpp(11) | WSWP, 0, 0, 1, 0, 0, 8);
    write(vidwadd0(1, 2), uint32_t(FRAME + 128));
    enable();
    log.start(LOGMASK_GUEST_ERRORS);
    // Buffer 1 is not shown: its address is only stored.
    write(vidwadd0(1, 1), uint32_t(NO_RAM));
    EXPECT_EQ(read(vidwadd0(1, 1)), uint32_t(NO_RAM));
    refresh();
    EXPECT_EQ(pixel(0, 0), 0xff0000u);
    EXPECT_EQ(log.take(), "");

    write(vidwadd0(1, 1), uint32_t(FRAME + 64));
    struct {
        uint32_t select;
        uint32_t status;  // bits 31 and 21 after the write
        uint32_t colour;
    } steps[] = {
        {1u << 20, 1u << 21, 0x00ff00},             // buffer 1
        {1u << 30, 1u << 21, 0x00ff00},             // buffer 2 not allowed: unchanged
        {1u << 30 | 1u << 14, 1u << 31, 0x0000ff},  // buffer 2
        {1u << 30 | 1u << 20, 1u << 31, 0x0000ff},  // both selected: unchanged
        {0, 0, 0xff0000},                           // buffer 0
    };
    for (const auto& step : steps) {
        write(wincon(1), bpp(11) | WSWP | ENWIN | step.select);
        EXPECT_EQ(read(wincon(1)) & 0x82200000u, step.status) << std::hex << step.select;
        refresh();
        EXPECT_EQ(pixel(0, 0), step.colour) << std::hex << step.select;
    }

    // A frame that no RAM backs is not shown; the controller goes on.
    log.start(LOGMASK_GUEST_ERRORS);
    write(vidwadd0(1, 0), uint32_t(NO_RAM));
    write(vidwadd0(1, 0), uint32_t(FRAME + FRAME_SIZE - 4));  // the frame runs past the RAM
    EXPECT_EQ(log.take(), "FIMD: Failed to find window 1 framebuffer region\n"
                          "FIMD: Failed to find window 1 framebuffer region\n");
    put32(0, {0x123456, 0});
    write(vidwadd0(1, 0), uint32_t(FRAME));
    refresh();
    EXPECT_EQ(pixel(0, 0), 0x123456u);

    // While the shadow of window 1 is protected its frame is not remapped; the end of protection maps it.
    write(SHADOWCON, 1u << 11);
    write(vidwadd0(1, 0), uint32_t(FRAME + 64));
    refresh();
    EXPECT_EQ(pixel(0, 0), 0x123456u);
    write(SHADOWCON, 0);
    refresh();
    EXPECT_EQ(pixel(0, 0), 0x00ff00u);
}

TEST_F(FimdTest, EnablingAndTheFrameInterrupt) {
    put32(0, {0xffffff, 0xffffff});
    screen(2, 1);
    window(0, bpp(11), 0, 0, 1, 0, 0, 8);
    write(VIDINTCON0, 1u | 1u << 12);
    refresh();
    EXPECT_EQ(read(VIDINTCON1), 0u) << "no refresh while disabled";
    enable();
    refresh();
    EXPECT_EQ(pixel(1, 0), 0xffffffu);
    EXPECT_EQ(read(VIDINTCON1), 2u);
    EXPECT_EQ(levels[1], 1);
    EXPECT_EQ(levels[0] + levels[2], 0);
    write(VIDINTCON1, 2);
    EXPECT_EQ(levels[1], 0);

    // Without the enable bit the lines stay low, and VIDINTCON0 writes alone do not raise them.
    refresh();
    write(VIDINTCON0, 1u << 12);
    write(VIDINTCON1, 0);
    EXPECT_EQ(levels[1], 0);
    write(VIDINTCON0, 1u | 1u << 12);
    EXPECT_EQ(levels[1], 0);
    write(VIDINTCON1, 0);
    EXPECT_EQ(levels[1], 1);
    write(VIDINTCON1, 7);

    // End-of-frame disable: one more refresh, then none.
    write(VIDCON0, 2);
    refresh();
    EXPECT_EQ(levels[1], 1);
    write(VIDINTCON1, 2);
    refresh();
    EXPECT_EQ(read(VIDINTCON1), 0u);
    EXPECT_EQ(rises[1], 4);

    // Clearing bit 1 stops at once.
    enable();
    write(VIDCON0, 1);
    refresh();
    EXPECT_EQ(read(VIDINTCON1), 0u);
}

TEST_F(FimdTest, PixelFormatsSwapsAndPalettes) {
    screen(4, 1);
    write(0x400 + 4 * 1, 0x123456);
    write(0x400 + 4 * 2, 0x00ff00);
    write(WPALCON_L, 1u | 1u << 9);  // window 0: 8:8:8 palette entries
    struct Case {
        const char* name;
        uint32_t con;
        uint64_t data;  // the first 8 bytes of the line, little-endian
        std::vector<uint32_t> pixels;
    } cases[] = {
        {"32 bpp, pairs exchanged", bpp(11), 0x0044556600112233, {0x445566, 0x112233}},
        {"32 bpp word swap", bpp(11) | WSWP, 0x0044556600112233, {0x112233, 0x445566}},
        {"I1555", bpp(7) | HAWSWP, 0x0000ffff7fff, {0xfbfbfb, 0xffffff, 0, 0}},
        {"A1232", bpp(4) | BYTSWP, 0x6c, {0xff6d00, 0, 0, 0}},
        {"565", bpp(5) | HAWSWP, 0x001f07e0f800, {0xff0000, 0x00ff00, 0x0000ff, 0}},
        {"555", bpp(15) | HAWSWP, 0x801f, {0x0000ff}},
        {"A1555", bpp(6) | HAWSWP, 0xfc00, {0xff0000}},
        {"A4444", bpp(14) | HAWSWP, 0x0f0f, {0xff00ff}},
        {"666", bpp(8) | WSWP, 0x3f000, {0xff0000}},
        {"A1665", bpp(9) | WSWP, 0x1f800, {0xff0000}},
        {"A1887", bpp(12) | WSWP, 0x7f8000, {0xff0000}},
        {"A1888", bpp(13) | WSWP, 0x1ff0000, {0xff0000}},
        {"8 bpp palette", bpp(3) | BYTSWP, 0x020001, {0x123456, 0, 0x00ff00, 0}},
        {"1 bpp palette", bpp(0), 0x4000000000000000, {0, 0x123456, 0, 0}},
        {"1 bpp bit swap", bpp(0) | BITSWP, 0x2, {0, 0x123456, 0, 0}},
        {"2 bpp palette", bpp(1) | BYTSWP, 0x24, {0, 0x00ff00, 0x123456, 0}},
        {"4 bpp palette", bpp(2) | BYTSWP, 0x1200, {0, 0, 0x123456, 0x00ff00}},
    };
    for (const Case& c : cases) {
        std::memcpy(frame_ram().bytes, &c.data, 8);
        window(0, c.con, 0, 0, 3, 0, 0, 16);
        enable();
        graphic_hw_invalidate_device(con());
        refresh();
        for (size_t i = 0; i < c.pixels.size(); i++) {
            EXPECT_EQ(pixel(int(i), 0), c.pixels[i]) << c.name << " pixel " << i;
        }
    }

    // The colour map paints the window in one colour without reading the frame.
    write(WINMAP0, 1u << 24 | 0xabcdef);
    EXPECT_EQ(pixel(3, 0), 0xabcdefu);
    write(WINMAP0, 0);
    EXPECT_EQ(pixel(3, 0), 0x00ff00u) << "the frame of the last case again";
}

// Windows 2 to 4 take their palette entry format from two bits of the high palette control word and one of the
// low one: the same entry drawn in each format of each window.
// Windows 2 to 4 take their palette entry format from two bits of the high palette control word and one of the
// low one: one entry drawn, opaque over window 0, in each format of each window.
TEST_F(FimdTest, UpperWindowsPaletteFormats) {
    screen(2, 1);
    put32(0, {0xff0000, 0xff0000});
    put32(128, {0x01010101, 0x01010101});
    window(0, bpp(11) | WSWP, 0, 0, 1, 0, 0, 8);
    enable();
    std::string seen;
    for (unsigned n = 2; n < 5; n++) {
        write(0x2400 + 0x400 * n + 4, 0x00d5aa55);
        write(vidosd(n, 2), 0xfff000);
        write(vidwalpha(n, 0), 0x0f0f0f);
        for (uint32_t format = 0; format < 8; format++) {
            const unsigned high_shift = n == 2 ? 9 : n == 3 ? 13 : 17;
            write(0x19C, (format >> 1) << high_shift);
            write(WPALCON_L, (format & 1) << (n + 4));
            window(n, bpp(3), 0, 0, 1, 0, 128, 8);
            graphic_hw_invalidate_device(con());
            refresh();
            seen += std::to_string(pixel(0, 0)) + " ";
        }
        write(wincon(n), 0);
    }
    EXPECT_EQ(register_sweep_digest(seen), 0x3703784a9e4de74cull) << seen;
}

TEST_F(FimdTest, LinesAreDrawnInWholeWords) {
    put32(0, {0x000001, 0x000002, 0x000003, 0x000004, 0x000005});
    screen(8, 1);
    // Three pixels wide, starting at 2: the rest of the second word shows too, and nothing beyond.
    window(0, bpp(11) | WSWP, 2, 0, 4, 0, 0, 12, 4);
    enable();
    refresh();
    const uint32_t want[8] = {0, 0, 1, 2, 3, 4, 0, 0};
    for (int x = 0; x < 8; x++) {
        EXPECT_EQ(pixel(x, 0), want[x]) << x;
    }
    // A window reaching past the right and bottom of the screen is cut there.
    window(0, bpp(11) | WSWP, 6, 0, 100, 5, 0, 400);
    refresh();
    EXPECT_EQ(pixel(6, 0), 1u);
    EXPECT_EQ(pixel(7, 0), 2u);
}

TEST_F(FimdTest, AlphaBlendingAndColourKey) {
    screen(2, 1);
    put32(0, {0xff0000, 0xff0000});
    put32(64, {0x00ff00, 0x0000ff});
    window(0, bpp(11) | WSWP, 0, 0, 1, 0, 0, 8);
    // Window 1 blends with per-plane alpha 0 = 0x808080.
    write(vidosd(1, 2), 0x888000);
    write(vidwalpha(1, 0), 0);
    window(1, bpp(11) | WSWP, 0, 0, 1, 0, 64, 8);
    write(BLENDCON, 1);
    enable();
    refresh();
    EXPECT_EQ(pixel(0, 0), 0x7f8000u);  // (S * 128 + D * 127) / 255
    // With 4-bit alpha the high nibble is copied down: 0x88.
    write(BLENDCON, 0);
    graphic_hw_invalidate_device(con());
    refresh();
    EXPECT_EQ(pixel(0, 0), 0x778800u);

    // Opaque window 1 whose green pixels are keyed out: red shows through.
    write(vidosd(1, 2), 0xfff000);
    write(vidwalpha(1, 0), 0x0f0f0f);
    write(W1KEYCON0, 1u << 25);
    write(W1KEYCON1, 0x00ff00);
    graphic_hw_invalidate_device(con());
    refresh();
    EXPECT_EQ(pixel(0, 0), 0xff0000u);
    EXPECT_EQ(pixel(1, 0), 0x0000ffu);

    // Key blending: the matched pixel mixes with the key alpha instead.
    write(W1KEYCON0, 1u << 25 | 1u << 26);
    write(0x160, 0x808080);
    graphic_hw_invalidate_device(con());
    refresh();
    EXPECT_EQ(pixel(0, 0), 0x7f8000u);

    // The key compared against the pixel below (DIRCON): red below matches, so window 1 shows everywhere.
    write(W1KEYCON0, 1u << 25 | 1u << 24);
    write(W1KEYCON1, 0xff0000);
    graphic_hw_invalidate_device(con());
    refresh();
    EXPECT_EQ(pixel(0, 0), 0x00ff00u);

    // Per-pixel alpha from an 8:8:8:8 frame, multiplied by alpha value 0.
    write(W1KEYCON0, 0);
    write(BLENDCON, 1);
    put32(64, {0xff00ff00, 0x000000ff});
    write(vidosd(1, 2), 0x888000);
    write(vidwalpha(1, 0), 0);
    write(wincon(1), bpp(13) | WSWP | ENWIN | 1u << 6 | 1u << 1 | 1u << 7);
    graphic_hw_invalidate_device(con());
    refresh();
    EXPECT_EQ(pixel(0, 0), 0x7f8000u);  // 255 * 0x80 / 255
    EXPECT_EQ(pixel(1, 0), 0xff0000u);  // pixel alpha 0
    // Blend-equation codes without a meaning must not stop anything.
    write(0x244, 0x7 | 0xf << 6);
    refresh();
}

TEST_F(FimdTest, OnlyChangedLinesAreRedrawn) {
    screen(4, 200);
    // One page a line, so that the dirty log tells the lines apart.
    for (int j = 0; j < 10; j++) {
        put32(uint32_t(j) * 4096, {0x111111, 0x111111});
    }
    window(0, bpp(11) | WSWP, 0, 100, 1, 109, 0, 16, 4096 - 16);
    enable();
    refresh();
    EXPECT_EQ(pixel(0, 105), 0x111111u);
    for (int y = 99; y <= 110; y++) {
        set_pixel(0, y, 0xabcdef);
    }
    write(VIDINTCON1, 2);
    refresh();
    EXPECT_EQ(pixel(0, 105), 0xabcdefu) << "an unchanged frame is not redrawn";
    EXPECT_EQ(read(VIDINTCON1), 2u);

    put32(3 * 4096, {0x222222, 0x222222});
    memory_region_set_dirty(frame_ram().region, 3 * 4096, 4);
    refresh();
    for (int y = 99; y <= 110; y++) {
        EXPECT_EQ(pixel(0, y), y == 103 ? 0x222222u : 0xabcdefu) << y;
    }
}

// A window whose corner moves to another line maps its frame anew, so that the lines it gained are drawn; the
// sweep sees no frame.
TEST_F(FimdTest, ACornerOnAnotherLineMapsTheFrameAgain) {
    screen(4, 8);
    for (uint32_t j = 0; j < 8; j++) {
        put32(j * 8, {0x101010 * (j + 1), 0x101010 * (j + 1)});
    }
    window(0, bpp(11) | WSWP, 0, 2, 1, 3, 0, 8);
    enable();
    refresh();
    EXPECT_EQ(pixel(0, 3), 0x202020u);
    write(vidosd(0, 1), 1u << 11 | 6u);  // the bottom corner three lines lower
    refresh();
    EXPECT_EQ(pixel(0, 6), 0x505050u);
    write(vidosd(0, 0), 0u << 11 | 0u);  // the top corner two lines higher
    refresh();
    EXPECT_EQ(pixel(0, 0), 0x101010u);
    EXPECT_EQ(pixel(0, 6), 0x707070u);
}

// Under SHADOWCON protection a window's geometry changes without a new mapping: the refresh keeps to the frame
// it mapped, and an inverted window shows nothing.
TEST_F(FimdTest, ProtectedWindowKeepsToItsMappedFrame) {
    screen(4, 200);
    for (int j = 0; j < 4; j++) {
        put32(uint32_t(j) * 4096, {0x111111, 0x111111});
    }
    window(0, bpp(11) | WSWP, 0, 10, 1, 13, 0, 8, 4096 - 8);
    enable();
    refresh();
    EXPECT_EQ(pixel(0, 13), 0x111111u);
    write(SHADOWCON, 1u << 10);
    struct {
        int y0, y1;
    } const geometries[] = {{2000, 2}, {0, 199}, {10, 13}};
    for (const auto& g : geometries) {
        SCOPED_TRACE(g.y1);
        write(vidosd(0, 0), uint32_t(g.y0));
        write(vidosd(0, 1), 1u << 11 | uint32_t(g.y1));
        write(VIDINTCON1, 2);
        refresh();
        EXPECT_EQ(read(VIDINTCON1) & 2, 2u);
    }
    put32(0, {0x222222, 0x222222});
    memory_region_set_dirty(frame_ram().region, 0, 4);
    refresh();
    EXPECT_EQ(pixel(0, 10), 0x222222u);
}

// Per-pixel blending of a 1 bpp window whose palette holds A8R8G8B8 entries: the alpha word that the converter
// leaves is 24 bits wide, and only its low bit picks one of the two alpha values.
TEST_F(FimdTest, OneBitAlphaFromAWidePaletteEntry) {
    screen(2, 1);
    put32(0, {0xff0000, 0xff0000});
    put32(64, {0xffffffff, 0xffffffff});  // every pixel is palette entry 1
    window(0, bpp(11) | WSWP, 0, 0, 1, 0, 0, 8);
    write(0x800 + 4 * 1, 0xff00ff00);
    write(WPALCON_L, 7u << 3 | 1u << 9);  // window 1: A8R8G8B8 entries
    write(vidosd(1, 2), 0x000fff);        // alpha value 1: all but opaque
    window(1, bpp(0) | 1u << 6, 0, 0, 1, 0, 64, 8);
    write(BLENDCON, 1);
    enable();
    refresh();
    EXPECT_GE((pixel(0, 0) >> 8) & 0xff, 0xe0u);
    EXPECT_LE(pixel(0, 0) >> 16, 0x20u);
}

TEST_F(FimdTest, SavedState) {
    put32(0, {0x00ff00, 0x0000ff});
    screen(2, 1);
    window(2, bpp(11) | WSWP, 0, 0, 1, 0, 0, 8);
    write(vidosd(2, 2), 0xabc123);
    write(0x400 * 2 + 0x2400 + 8, 0x55);
    write(VIDINTCON0, 1u | 1u << 12);
    enable();
    refresh();
    save_reset_load();
    EXPECT_EQ(read(wincon(2)), bpp(11) | WSWP | ENWIN);
    EXPECT_EQ(read(vidosd(2, 1)), 1u << 11);
    EXPECT_EQ(read(vidosd(2, 2)), 0xabc123u);
    EXPECT_EQ(read(0x400 * 2 + 0x2400 + 8), 0x55u);
    EXPECT_EQ(read(VIDINTCON1), 2u);
    // Loaded enabled, the window is mapped again and drawn.
    set_pixel(1, 0, 0);
    refresh();
    EXPECT_EQ(pixel(1, 0), 0x0000ffu);
}

}  // namespace
}  // namespace zova
