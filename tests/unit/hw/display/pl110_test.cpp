// The PL110 and PL111 LCD controllers: geometry and register layout of each type, the vertical-blank interrupt,
// the palette, the scan-out of every pixel format and byte order, the colour mux and saved state.

#include <cstring>
#include <vector>

#include "base/async/rcu.h"
#include "machine/device/gpio.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/support/host_ram.h"
#include "ui/console.h"

namespace zova {
namespace {

constexpr hwaddr FRAME = 0x6a000000;
constexpr uint64_t FRAME_SIZE = 0x100000;
constexpr int64_t VBLANK_NS = 16666666;

enum : hwaddr { TIMING0 = 0x0, TIMING1 = 0x4, UPBASE = 0x10, LPBASE = 0x14, RIS = 0x20, MIS = 0x24, ICR = 0x28 };

constexpr uint32_t EN_PWR = 1u | 1u << 11;
constexpr uint32_t BGR = 1u << 8, BEBO = 1u << 9, BEPO = 1u << 10;

class Pl110Test : public SocTimerTest {
protected:
    Pl110Test() : frame_host(FRAME_SIZE) {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        memory_region_init_ram_ptr(&frame_region, nullptr, "pl110-test-ram", FRAME_SIZE, frame_host.data());
        memory_region_attach_subregion(get_system_memory_root(), FRAME, &frame_region);
    }
    // The controller goes first; the views of the system address space hold the frame's region until a grace
    // period ends, which the drop waits for.
    ~Pl110Test() override {
        drop_device();
        memory_region_del_subregion(get_system_memory_root(), &frame_region);
        rcu_drain_callbacks();
        object_unparent(&frame_region);
    }

    uint8_t* frame_ram() { return frame_host.data(); }
    void make(const char* type) {
        std::memset(frame_ram(), 0, FRAME_SIZE);
        create(type, 1);
        control = std::strcmp(type, "pl110") == 0 ? 0x1c : 0x18;
        mask = control == 0x1c ? 0x18 : 0x1c;
    }
    ZovaConsole* con() { return zova_console_lookup_by_device(dev, 0); }
    DisplaySurface* surface() { return zova_console_current_surface(con()); }
    uint32_t pixel(int x, int y) {
        DisplaySurface* s = surface();
        uint32_t v = 0;
        std::memcpy(&v, static_cast<uint8_t*>(surface_data(s)) + y * surface_stride(s) + x * 4, 4);
        return v;
    }
    // A 32 x 1 panel showing the frame: a whole word a row even at 1 bpp.
    void show(uint32_t cr, std::vector<uint32_t> words) {
        std::memset(frame_ram(), 0, 256);
        std::memcpy(frame_ram(), words.data(), words.size() * 4);
        write(TIMING0, 1u << 2);
        write(TIMING1, 0);
        write(UPBASE, uint32_t(FRAME));
        write(control, cr | EN_PWR);
        graphic_hw_invalidate_device(con());
        graphic_hw_request_update(con());
    }
    HostRam frame_host;
    MemoryRegion frame_region;
    hwaddr control = 0x18;
    hwaddr mask = 0x1c;
};

TEST_F(Pl110Test, GeometryRegisterLayoutAndIdentification) {
    for (const char* type : {"pl110", "pl110_versatile", "pl111"}) {
        SCOPED_TRACE(type);
        drop_device();
        make(type);
        // Enabled before any geometry is set: an empty panel.
        write(control, EN_PWR);
        graphic_hw_request_update(con());
        struct {
            hwaddr reg;
            uint32_t value;
            int cols, rows;
        } geometry[] = {{TIMING1, 0, 0, 1},           {TIMING0, 0, 16, 1},   {TIMING0, 0xfc, 1024, 1},
                        {TIMING1, 0x3ff, 1024, 1024}, {TIMING1, 0, 1024, 1}, {TIMING0, 0x4c, 320, 1}};
        for (const auto& g : geometry) {
            write(g.reg, g.value);
            EXPECT_EQ(read(g.reg), g.value);
            EXPECT_EQ(surface_width(surface()), g.cols);
            EXPECT_EQ(surface_height(surface()), g.rows);
        }
        write(control, 0x0000ab0f);
        write(mask, 0x0c);
        EXPECT_EQ(read(0x18), control == 0x18 ? 0x0000ab0fu : 0x0cu);
        EXPECT_EQ(read(0x1c), control == 0x1c ? 0x0000ab0fu : 0x0cu);
        // A narrow read returns the register's low bytes; a narrow write replaces the whole register.
        write(UPBASE, 0x12345678);
        write(LPBASE, 0x9abcdef0);
        EXPECT_EQ(read(UPBASE + 1, 1), 0x78u);
        EXPECT_EQ(read(0x2c), 0x12345678u);
        EXPECT_EQ(read(0x30), 0x9abcdef0u);
        write(UPBASE, 0xff, 1);
        EXPECT_EQ(read(UPBASE), 0xffu);

        const bool pl111 = std::strcmp(type, "pl111") == 0;
        const uint32_t id[8] = {pl111 ? 0x11u : 0x10u, 0x11, pl111 ? 0x24u : 0x04u, 0x00, 0x0d, 0xf0, 0x05, 0xb1};
        for (unsigned i = 0; i < 8; i++) {
            EXPECT_EQ(read(0xfe0 + 4 * i), id[i]);
        }
        log.start(LOGMASK_GUEST_ERRORS);
        EXPECT_EQ(read(ICR), 0u);
        EXPECT_EQ(read(0x100), 0u);
        write(RIS, 1);
        write(0xfe0, 1);
        EXPECT_EQ(log.take(), "pl110_read: Bad offset 28\npl110_read: Bad offset 100\npl110_write: Bad offset 20\n"
                              "pl110_write: Bad offset fe0\n");
    }
}

TEST_F(Pl110Test, VerticalBlankInterrupt) {
    make("pl111");
    write(mask, 0x08);
    write(control, EN_PWR);
    advance(VBLANK_NS - 1);
    EXPECT_EQ(read(RIS), 0u);
    advance(1);
    EXPECT_EQ(read(RIS), 0x0cu);
    EXPECT_EQ(read(MIS), 0x08u);
    EXPECT_EQ(levels[0], 1);
    write(ICR, 0xffffffff);
    EXPECT_EQ(read(RIS), 0u);
    EXPECT_EQ(levels[0], 0);
    advance(VBLANK_NS);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(rises[0], 2);
    write(ICR, 0x0c);

    // An enabling write restarts the period; a disabling one stops it, and the bits already set stay.
    advance(VBLANK_NS / 2);
    write(control, EN_PWR);
    advance(VBLANK_NS - 1);
    EXPECT_EQ(read(RIS), 0u);
    advance(1);
    EXPECT_EQ(read(RIS), 0x0cu);
    write(control, 1);
    write(ICR, 0x04);
    advance(10 * VBLANK_NS);
    EXPECT_EQ(read(RIS), 0x08u);
    EXPECT_EQ(rises[0], 3);
    write(mask, 0);
    EXPECT_EQ(levels[0], 0);
}

TEST_F(Pl110Test, PaletteEntriesIgnoreIntensity) {
    make("pl111");
    write(0x200, 0x801f7c00);
    EXPECT_EQ(read(0x200), 0x801f7c00u);
    // 8 bpp, pixel values 0 and 1 through the palette, whatever LcdBGR says.
    for (uint32_t cr : {BGR, 0u}) {
        show(cr | 3u << 1, {0x0100});
        EXPECT_EQ(pixel(0, 0), 0x0000f8u);
        EXPECT_EQ(pixel(1, 0), 0xf80000u);
        EXPECT_EQ(pixel(2, 0), 0x0000f8u);
    }
}

TEST_F(Pl110Test, ScanOutOfEachFormatAndByteOrder) {
    make("pl111");
    // Palette entries n = grey level n.
    for (unsigned n = 0; n < 128; n++) {
        const uint32_t lo = (2 * n) & 0x1f, hi = (2 * n + 1) & 0x1f;
        write(0x200 + 4 * n, (lo | lo << 5 | lo << 10) | (hi | hi << 5 | hi << 10) << 16);
    }
    const auto grey = [](uint32_t n) { return ((n & 0x1f) << 3) * 0x010101u; };
    struct Case {
        const char* name;
        uint32_t cr;
        uint32_t word;
        std::vector<uint32_t> pixels;  // the first pixels of the row
    } cases[] = {
        {"1 bpp", 0, 0x00000005, {grey(1), grey(0), grey(1), grey(0)}},
        {"1 bpp bebo", BEBO, 0x05000000, {grey(1), grey(0), grey(1), grey(0)}},
        {"1 bpp bepo", BEPO, 0x000000a0, {grey(1), grey(0), grey(1), grey(0)}},
        {"2 bpp", 1u << 1, 0x0000001b, {grey(3), grey(2), grey(1), grey(0)}},
        {"2 bpp bepo", 1u << 1 | BEPO, 0x0000e400, {grey(0), grey(0), grey(0), grey(0), grey(3), grey(2)}},
        {"4 bpp", 2u << 1, 0x00000021, {grey(1), grey(2), grey(0)}},
        {"4 bpp bepo", 2u << 1 | BEPO, 0x00004321, {grey(2), grey(1), grey(4), grey(3)}},
        {"4 bpp bebo", 2u << 1 | BEBO, 0x21000000, {grey(1), grey(2), grey(0)}},
        {"8 bpp bepo", 3u << 1 | BEPO, 0x00000201, {grey(1), grey(2), grey(0)}},
        {"1:5:5:5 bgr", 4u << 1 | BGR, 0x7c00001f, {0x0000f8, 0xf80000}},
        {"1:5:5:5 rgb", 4u << 1, 0x7c00801f, {0xf80000, 0x0000f8}},
        {"24 bpp bgr", 5u << 1 | BGR, 0xff123456, {0x123456}},
        {"24 bpp rgb", 5u << 1, 0x00123456, {0x563412}},
        {"24 bpp bebo", 5u << 1 | BGR | BEBO, 0x563412ff, {0x123456}},
        {"24 bpp bepo", 5u << 1 | BGR | BEPO, 0x00123456, {0x123456}},
        {"5:6:5 bgr", 6u << 1 | BGR, 0x07e0f800, {0xf80000, 0x00fc00}},
        {"5:6:5 rgb", 6u << 1, 0x0000001f, {0xf80000, 0}},
        {"5:6:5 bebo", 6u << 1 | BGR | BEBO, 0x00f8e007, {0xf80000, 0x00fc00}},
        {"4:4:4 bgr", 7u << 1 | BGR, 0xf00f0f00, {0xf00000, 0x0000f0}},
        {"4:4:4 rgb", 7u << 1, 0x00f0000f, {0xf00000, 0x00f000}},
    };
    for (const Case& c : cases) {
        show(c.cr, {c.word});
        for (size_t i = 0; i < c.pixels.size(); i++) {
            EXPECT_EQ(pixel(int(i), 0), c.pixels[i]) << c.name << " pixel " << i;
        }
    }
}

TEST_F(Pl110Test, ColourMuxChoosesThe16BitFormatOnPl110) {
    // Blue or red in the low field, then one bit of green: 1:5:5:5 makes it 0x08, 5:6:5 0x04.
    const uint32_t word = 0x0020001f;
    struct {
        const char* type;
        int mux;
        uint32_t cr;
        uint32_t low, green;
    } cases[] = {
        {"pl110_versatile", 1, BGR, 0x0000f8, 0x0800},
        {"pl110_versatile", 1, 0, 0xf80000, 0x0800},
        {"pl110_versatile", 3, BGR, 0x0000f8, 0x0400},
        {"pl110_versatile", 3, 0, 0x0000f8, 0x0400},
        {"pl110_versatile", 0, BGR, 0x0000f8, 0x0400},
        {"pl110_versatile", 0, 0, 0xf80000, 0x0400},
        {"pl110", 3, 0, 0x0000f8, 0x0400},
        {"pl111", 3, 0, 0xf80000, 0x0800},
    };
    for (const auto& c : cases) {
        drop_device();
        make(c.type);
        zova_set_irq(zdev_get_gpio_in(dev, 0), c.mux);
        show(4u << 1 | c.cr, {word});
        EXPECT_EQ(pixel(0, 0), c.low) << c.type << " mux " << c.mux << " cr " << c.cr;
        EXPECT_EQ(pixel(1, 0), c.green) << c.type << " mux " << c.mux << " cr " << c.cr;
    }
}

TEST_F(Pl110Test, FrameOutsideRamIsNotDrawn) {
    make("pl111");
    show(5u << 1 | BGR, {0x00ffffff});
    EXPECT_EQ(pixel(0, 0), 0xffffffu);
    write(UPBASE, uint32_t(FRAME + FRAME_SIZE - 32));  // the row runs 32 bytes past the RAM
    graphic_hw_request_update(con());
    EXPECT_EQ(pixel(0, 0), 0xffffffu);
}

TEST_F(Pl110Test, SavedState) {
    make("pl110_versatile");
    write(TIMING0, 0x4c);
    write(TIMING1, 239);
    write(UPBASE, uint32_t(FRAME));
    write(0x204, 0x12345678);
    write(mask, 0x04);
    write(control, EN_PWR | 6u << 1);
    zova_set_irq(zdev_get_gpio_in(dev, 0), 3);
    advance(VBLANK_NS);
    save_reset_load();
    EXPECT_EQ(read(TIMING0), 0x4cu);
    EXPECT_EQ(read(0x204), 0x12345678u);
    EXPECT_EQ(read(RIS), 0x0cu);
    EXPECT_EQ(read(control), EN_PWR | 6u << 1);
    EXPECT_EQ(surface_width(surface()), 320);
    EXPECT_EQ(surface_height(surface()), 240);

    // Loaded into a controller whose period is stopped, an enabled one goes on with its vertical blanks.
    const VMStateDescription* saved_vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> enabled =
        saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, saved_vmsd, dev, nullptr); });
    enabled.push_back(0);
    write(control, 0);
    write(ICR, 0x0c);
    ASSERT_EQ(load_bytes(enabled, [&](ZOVAFile* f) { return vmstate_load_state(f, saved_vmsd, dev, 2); }), 0);
    write(ICR, 0x0c);
    advance(VBLANK_NS);
    EXPECT_EQ(read(RIS) & 0x08u, 0x08u);

    // A stream whose bits-per-pixel code or geometry no guest could program is refused.
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    EXPECT_EQ(vmsd->version_id, 2);
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    // version, timing, cr, upbase, lpbase, status, mask, cols, rows, then bpp.
    const size_t cols_at = 4 + 16 + 5 * 4;
    const size_t rows_at = cols_at + 4;
    const size_t bpp_at = rows_at + 4;
    ASSERT_EQ(bytes[bpp_at + 3], 6u);
    ASSERT_EQ(bytes[cols_at + 3], 0x40u);
    bytes.push_back(0);
    // A width that is not whole groups of 16 pixels (0x111 here) would, at 1 bit a pixel, end its rows in a
    // partial byte that lies past the frame's last row.
    const struct {
        size_t at;
        uint8_t value;
        bool accepted;
    } cases[] = {
        {bpp_at + 3, 8, false}, {cols_at + 3, 17, false}, {cols_at + 3, 0x50, true},
        {cols_at + 3, 0, true}, {rows_at + 3, 1, true},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> changed = bytes;
        changed[c.at] = c.value;
        if (c.at != bpp_at + 3) {
            changed[bpp_at + 3] = 0;  // 1 bit a pixel
        }
        const int ret = load_bytes(changed, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 2); });
        EXPECT_EQ(ret == 0, c.accepted) << "byte " << c.at << " = " << int(c.value);
    }
}

}  // namespace
}  // namespace zova
