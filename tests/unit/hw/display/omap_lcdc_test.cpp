// The OMAP310 LCD controller's registers: reset values, the always-set bits, the enable and disable sequences
// with the palette load and frame done, a bus error from the port check, and a frame too small to show; the
// picture drawn from two frames in turn and from a subpanel's rows, and not drawn when a row's partial byte lies past
// RAM.

#include <gtest/gtest.h>

#include <cstring>

#include "hw/arm/omap.h"
#include "hw/display/omap_lcdc.h"
#include "hw/dma/omap_dma.h"
#include "machine/device/irq.h"
#include "machine/memory/address_space.h"
#include "machine/memory/mmio.h"
#include "tests/unit/hw/dma/dma_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"
#include "ui/console.h"

namespace zova {
namespace {

constexpr uint32_t BASE = 0x10000000;

bool sdram_only(OmapMpuState*, hwaddr addr) { return addr >= BASE && addr < BASE + 0x100000; }

class OmapLcdcTest : public SocDmaTest {
protected:
    OmapLcdcTest() {
        memory_region_attach_subregion(get_system_memory_root(), BASE, &ram_region);
        memory_region_init_container(&container, nullptr, "omap-lcdc-test", UINT64_MAX);
        mpu.port[emiff].addr_valid = sdram_only;
        line = zova_allocate_irq([this](int, int l) { level = l; }, 0);
        dma_line = zova_allocate_irq([this](int, int l) { dma_level = l; }, 0);
        ch.irq = dma_line;
        lcd = omap_lcdc_create(&container, 0xfffec000, line, &ch, nullptr, &mpu);
        mr = &lcd->iomem;
    }
    ~OmapLcdcTest() override {
        lcd.reset();
        memory_region_del_subregion(get_system_memory_root(), &ram_region);
        zova_free_irq(line);
        zova_free_irq(dma_line);
        memory_region_release(&container);
    }
    OmapMpuState mpu;
    OmapDmaLcdChannel ch;
    MemoryRegion container;
    IRQ* line = nullptr;
    IRQ* dma_line = nullptr;
    int level = 0;
    int dma_level = 0;
    OmapLcdcPtr lcd;
};

TEST_F(OmapLcdcTest, RegistersAndSequences) {
    EXPECT_EQ(read(0x04), 0xffffffffu);
    EXPECT_EQ(read(0x08), 0xffffffffu);
    EXPECT_EQ(read(0x00), 0xfe000c34u);
    write(0x04, 0x130);
    EXPECT_EQ(read(0x04), 0x13fu);
    write(0x14, 0xffffffff);
    EXPECT_EQ(read(0x14), 0xa1ffffffu);

    // Enabling loads the palette from frame 1 and raises the palette interrupt.
    poke32(0x1000, 0x3000);
    ch.src_f1_top = BASE + 0x1000;
    ch.src_f1_bottom = BASE + 0x1000 + 0x200 + 16 * 8 - 2;
    write(0x00, (2 << 3) | 1);
    EXPECT_EQ(lcd->palette[0], 0x3000u);
    EXPECT_EQ(read(0x10), 0x40u);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(ch.current_frame, 0);
    // The same enable bit again only changes the mode fields.
    poke32(0x1000, 0x4000);
    write(0x00, (2 << 3) | (1 << 20) | 1);
    EXPECT_EQ(lcd->palette[0], 0x3000u);
    // Disabling in palette-only mode leaves frame done clear.
    write(0x00, 1 << 20);
    EXPECT_EQ(read(0x10) & 1, 0u);
    EXPECT_EQ(ch.current_frame, -1);
    write(0x00, 0);
    write(0x00, 1);
    write(0x00, 0);
    EXPECT_EQ(read(0x10) & 1, 1u);

    // A frame outside the port's reach is a bus error in the channel.
    ch.interrupts = 2;
    ch.src_f1_top = 0x30000000;
    write(0x00, 1);
    EXPECT_EQ(ch.condition & 4, 4);
    EXPECT_EQ(dma_level, 1);
    EXPECT_EQ(read(0x00) & 1, 0u);

    log.start(LOGMASK_GUEST_ERRORS);
    read(0x18);
    write(0x20, 0);
    const std::string text = log.take();
    EXPECT_NE(text.find("omap_lcdc_read: Bad register 0x000018\n"), std::string::npos);
    EXPECT_NE(text.find("omap_lcdc_write: Bad register 0x000020\n"), std::string::npos);
}

// A 16 x 8 panel of 16-bit 5:6:5 pixels whose frames begin with the palette word that selects the depth; `rgb`
// fills frame n's pixels.
// Every word and half-word of the controller, and the lines after each sweep; the digests were taken from the
// controller before its registers became a map.
TEST_F(OmapLcdcTest, EveryRegister) {
    for (const auto& [access, expected] : {std::pair{4u, 0x0772647e441f50f6u}, std::pair{2u, 0xf60b97add1ec913cu}}) {
        std::string text = register_sweep_transcript({
            .size = 0x40,
            .step = access,
            .access = access,
            .region = mr,
            .reset = [this] { omap_lcdc_regs_reset(lcd.get()); },
        });
        text += std::to_string(level) + std::to_string(dma_level);
        EXPECT_EQ(register_sweep_digest(text), expected) << access;
    }
}

class OmapLcdcPictureTest : public OmapLcdcTest {
protected:
    // The controller reads its frames from the memory it was given.
    OmapLcdcPictureTest() {
        memory_region_init_as_alias(&frames, nullptr, "omap-lcdc-test-frames", &ram_region, 0, RAM_SIZE);
        memory_region_attach_subregion(&container, BASE, &frames);
        address_space_setup(&as, &container, "omap-lcdc-test");
    }
    ~OmapLcdcPictureTest() override {
        lcd.reset();
        address_space_teardown(&as);
        memory_region_del_subregion(&container, &frames);
        memory_region_release(&frames);
    }
    MemoryRegion frames;
    AddressSpace as;
    static constexpr uint64_t FRAME[2] = {0x1000, 0x3000};
    void frame(int n, uint16_t rgb) {
        poke32(FRAME[n], 0x4000);
        for (int i = 0; i < 16 * 8; i += 2) {
            poke32(FRAME[n] + 0x200 + 2 * i, uint32_t(rgb) << 16 | rgb);
        }
    }
    void enable(bool dual) {
        ch.dual = dual;
        ch.src_f1_top = BASE + FRAME[0];
        ch.src_f1_bottom = BASE + FRAME[0] + 0x200 + 16 * 8 * 2 - 2;
        ch.src_f2_top = BASE + FRAME[1];
        ch.src_f2_bottom = BASE + FRAME[1] + 0x200 + 16 * 8 * 2 - 2;
        write(0x04, 15);
        write(0x08, 7);
        write(0x00, (1 << 7) | 1);
    }
    uint32_t draw_and_read(int x, int y) {
        lcd->con->hw_ops->gfx_update(lcd->con->hw);
        DisplaySurface* surface = zova_console_current_surface(lcd->con);
        uint32_t v = 0;
        std::memcpy(&v, static_cast<uint8_t*>(surface_data(surface)) + y * surface_stride(surface) + x * 4, 4);
        return v & 0xffffff;
    }
};

TEST_F(OmapLcdcPictureTest, DualFramesAreShownInTurn) {
    frame(0, 0xf800);
    frame(1, 0x001f);
    enable(true);
    EXPECT_EQ(draw_and_read(3, 2), 0xf80000u);
    EXPECT_EQ(draw_and_read(3, 2), 0x0000f8u);
    EXPECT_EQ(draw_and_read(3, 2), 0xf80000u);
}

TEST_F(OmapLcdcPictureTest, SubpanelRowsStayOnThePanel) {
    frame(0, 0x07e0);
    enable(false);
    EXPECT_EQ(draw_and_read(0, 7), 0x00fc00u);
    // A row count past the panel's 8 rows: the rows looked up and drawn are the panel's.
    write(0x14, (1u << 31) | (1023u << 16));
    lcd->invalidate = 1;
    EXPECT_EQ(draw_and_read(0, 7), 0x00fc00u);
    EXPECT_EQ(uint64_t(lcd->fbsection.size), 8u * 32);
    // A start row past them draws nothing.
    frame(0, 0xffff);
    write(0x14, (1u << 31) | (1u << 29) | (1023u << 16));
    EXPECT_EQ(draw_and_read(0, 7), 0x00fc00u);
}

// Any address of the port, RAM or not, as far as the DMA channel checks.
bool any_address(OmapMpuState*, hwaddr) { return true; }

TEST_F(OmapLcdcPictureTest, PartialByteOfTheLastRowMustBeRam) {
    mpu.port[emiff].addr_valid = any_address;
    // Five pixels at 2 bits a pixel: rows one byte apart, each drawn from two bytes. Palette entry 0 chooses the
    // depth and entry 1 is red.
    const auto show = [&](uint64_t rows_end) {
        const uint64_t top = rows_end - 8 - 0x20;
        poke32(top, 0x0f001000);
        std::memset(ram + top + 0x20, 0x55, RAM_SIZE - (top + 0x20));
        ch.dual = false;
        ch.src_f1_top = BASE + top;
        ch.src_f1_bottom = BASE + top + 0x20 + 16;
        write(0x04, 4);
        write(0x08, 7);
        write(0x00, 0);
        write(0x00, (1 << 7) | 1);
        lcd->invalidate = 1;
        return draw_and_read(0, 7);
    };
    // The last row's second byte is the first past RAM: nothing is drawn.
    EXPECT_EQ(show(RAM_SIZE), 0u);
    EXPECT_EQ(lcd->fbsection.mr, nullptr);
    // One byte lower it is RAM.
    EXPECT_EQ(show(RAM_SIZE - 1), 0xf00000u);
}

}  // namespace
}  // namespace zova
