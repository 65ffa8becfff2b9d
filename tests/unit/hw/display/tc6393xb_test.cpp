// The TC6393XB: its configuration registers as bytes, the interrupt from the NAND controller through the chip's
// mask, the NAND window that the guest places, the chip behind it, unhandled offsets, and the frame drawn from the
// video memory or blanked by the L3V line.

#include "hw/display/tc6393xb.h"

#include <cstring>
#include <span>

#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "ui/console.h"

namespace zova {
namespace {

constexpr hwaddr BASE = 0x10000000;
constexpr hwaddr VRAM = BASE + 0x100000;

// The video memory is registered by name, so the process has one chip, which the tests share.
struct Chip {
    TC6393xbState* s = nullptr;
    ZovaConsole* con = nullptr;
    IRQ* l3v = nullptr;
    int level = 0;
};

Chip& chip() {
    static Chip& c = *[] {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        auto* made = new Chip;
        IRQ* irq = zova_allocate_irq([made](int, int l) { made->level = l; }, 0);
        made->s = tc6393xb_create(get_system_memory_root(), uint32_t(BASE), irq);
        made->l3v = tc6393xb_input_line(made->s);
        // The chip's console is the one it draws: not always the newest, as it may take one that another test
        // left unused, or go in before the text consoles.
        for (unsigned i = 0; ZovaConsole* con = zova_console_lookup_by_index(i); i++) {
            if (con->hw == made->s) {
                made->con = con;
            }
        }
        return made;
    }();
    return c;
}

class Tc6393xbTest : public SocTimerTest {
protected:
    Chip& c = chip();

    uint32_t r(hwaddr offset, unsigned size = 1) {
        uint32_t value = 0;
        system_memory_read(BASE + offset, std::span<uint8_t>(reinterpret_cast<uint8_t*>(&value), size));
        return value;
    }
    void w(hwaddr offset, uint32_t value, unsigned size = 1) {
        system_memory_write(BASE + offset, std::span<const uint8_t>(reinterpret_cast<uint8_t*>(&value), size));
    }
    void pixel_in(int x, int y, uint16_t value) {
        system_memory_write(VRAM + 2 * hwaddr(y * 480 + x),
                            std::span<const uint8_t>(reinterpret_cast<uint8_t*>(&value), 2));
    }
    DisplaySurface* surface() { return zova_console_current_surface(c.con); }
    uint32_t pixel(int x, int y) {
        uint32_t v;
        std::memcpy(&v, static_cast<uint8_t*>(surface_data(surface())) + y * surface_stride(surface()) + x * 4, 4);
        return v & 0xffffff;
    }
    void refresh() { graphic_hw_request_update(c.con); }
};

TEST_F(Tc6393xbTest, ConfigurationRegistersAreBytes) {
    EXPECT_EQ(r(0x08), 3u);
    EXPECT_EQ(r(0x08, 2), 3u);
    // A word is split into bytes, the lowest first.
    w(0x9c, 0x78563412, 4);
    EXPECT_EQ(r(0x9c), 0x12u);
    EXPECT_EQ(r(0x9f), 0x78u);
    EXPECT_EQ(r(0x9c, 4), 0x78563412u);
    // The GPIO level and direction words keep 24 bits, a byte at a time.
    w(0x78, 0xabcdef, 4);
    w(0x7c, 0x00ff0f, 4);
    EXPECT_EQ(r(0x78, 4), 0xabcdefu);
    EXPECT_EQ(r(0x7c, 4), 0x00ff0fu);
    const struct {
        hwaddr offset;
        unsigned size;
        uint32_t value;
    } stored[] = {{0x54, 1, 0x5a},   {0x60, 2, 0x1234},      {0x64, 2, 0x0102}, {0x6a, 1, 0x03},   {0x6c, 1, 0x04},
                  {0x72, 1, 0x05},   {0x80, 2, 0x0607},      {0x86, 1, 0x08},   {0x88, 2, 0x090a}, {0x8c, 2, 0xbeef},
                  {0x90, 2, 0xcafe}, {0x98, 4, 0x1111'2222}, {0xa0, 2, 0x3344}, {0xe0, 1, 0x55},   {0xe4, 2, 0x6677},
                  {0xfc, 1, 0x88},   {0xff, 1, 0x99}};
    for (const auto& reg : stored) {
        w(reg.offset, reg.value, reg.size);
        EXPECT_EQ(r(reg.offset, reg.size), reg.value) << std::hex << reg.offset;
    }

    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(r(0x40), 0u);
    w(0x08, 1);  // the revision is read-only
    EXPECT_EQ(r(0x08), 3u);
    EXPECT_EQ(r(0x180), 0u);
    w(0x1ff, 2);
    w(0x2000, 0x7f);
    EXPECT_EQ(log.take(), "tc6393xb_scr: unhandled read at 00000040\n"
                          "tc6393xb_scr: unhandled write at 00000008: 01\n"
                          "tc6393xb_nand_cfg: unhandled read at 00000080\n"
                          "tc6393xb_nand_cfg: unhandled write at 000000ff: 02\n"
                          "tc6393xb: unhandled write at 00002000: 7f\n");
}

TEST_F(Tc6393xbTest, NandWindowAndInterrupt) {
    w(0x104, 0);
    w(0x110, 0x00);
    w(0x111, 0x10);
    EXPECT_EQ(r(0x111), 0x10u);
    EXPECT_EQ(r(0x110, 4), 0x1000u);
    // Until the controller is enabled, the window is not there.
    EXPECT_EQ(r(0x1005), 0u);
    w(0x104, 2);
    EXPECT_EQ(r(0x104), 2u);
    EXPECT_EQ(r(0x1005), 0x14u);

    // The chip behind the window answers the read-ID command: Toshiba, 128 MiB.
    w(0x1004, 0x95);  // command latch, chip enabled, writes allowed
    w(0x1000, 0x90);
    w(0x1004, 0x96);  // address latch
    w(0x1000, 0x00);
    w(0x1004, 0x94);  // data
    EXPECT_EQ(r(0x1000), 0x98u);
    EXPECT_EQ(r(0x1001), 0x76u);
    EXPECT_EQ(r(0x1004), 0x94u);
    w(0x1004, 0x00);  // chip disabled

    // A data cycle sets the controller's status bit 0; with its master bit, the chip's source 0 follows, and the
    // chip's mask passes it on.
    w(0x52, 0x01);  // SCR_IMR
    w(0x1006, 0);
    w(0x1007, 0x81);
    EXPECT_EQ(c.level, 0);
    w(0x1000, 0xff);
    EXPECT_EQ(r(0x1006), 1u);
    EXPECT_EQ(r(0x50) & 1, 1u);
    EXPECT_EQ(c.level, 1);
    // Clearing the status drops the source; without the master bit nothing is raised.
    w(0x1006, 0);
    EXPECT_EQ(c.level, 0);
    EXPECT_EQ(r(0x50) & 1, 0u);
    w(0x1007, 0x01);
    w(0x1000, 0xff);
    EXPECT_EQ(c.level, 0);

    log.start(LOGMASK_GUEST_ERRORS);
    w(0x1005, 1);
    EXPECT_EQ(r(0x1008), 0u);
    EXPECT_EQ(log.take(),
              "tc6393xb_nand: unhandled write at 00000005: 01\ntc6393xb_nand: unhandled read at 00000008\n");
    w(0x104, 0);
}

TEST_F(Tc6393xbTest, FrameAndBlanking) {
    testing::internal::CaptureStderr();
    zova_set_irq(c.l3v, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "L3V: 1\n");
    pixel_in(0, 0, 0xf800);
    pixel_in(479, 0, 0x001f);
    pixel_in(240, 639, 0x07e0);
    pixel_in(1, 0, 0x8410);
    refresh();
    ASSERT_EQ(surface_width(surface()), 480);
    ASSERT_EQ(surface_height(surface()), 640);
    EXPECT_EQ(pixel(0, 0), 0xff0000u);
    EXPECT_EQ(pixel(479, 0), 0x0000ffu);
    EXPECT_EQ(pixel(240, 639), 0x00ff00u);
    EXPECT_EQ(pixel(1, 0), 0x848284u);

    // Blanked: one refresh clears the frame, and the next ones leave it as it is.
    testing::internal::CaptureStderr();
    zova_set_irq(c.l3v, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "L3V: 0\n");
    refresh();
    EXPECT_EQ(pixel(0, 0), 0u);
    EXPECT_EQ(pixel(240, 639), 0u);
    pixel_in(2, 2, 0xffff);
    refresh();
    EXPECT_EQ(pixel(2, 2), 0u);

    testing::internal::CaptureStderr();
    zova_set_irq(c.l3v, 1);
    testing::internal::GetCapturedStderr();
    refresh();
    EXPECT_EQ(pixel(2, 2), 0xffffffu);
    EXPECT_EQ(pixel(0, 0), 0xff0000u);
}

}  // namespace
}  // namespace zova
