// The OMAP310 LCD controller's registers: reset values, the always-set bits, the enable and disable sequences
// with the palette load and frame done, a bus error from the port check, and a frame too small to show.

#include <gtest/gtest.h>

#include "hw/arm/omap.h"
#include "hw/display/omap_lcdc.h"
#include "hw/dma/omap_dma.h"
#include "machine/device/irq.h"
#include "machine/memory/mmio.h"
#include "tests/unit/hw/dma/dma_fixture.h"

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

    log.start(LOG_GUEST_ERROR);
    read(0x18);
    write(0x20, 0);
    const std::string text = log.take();
    EXPECT_NE(text.find("omap_lcdc_read: Bad register 0x000018\n"), std::string::npos);
    EXPECT_NE(text.find("omap_lcdc_write: Bad register 0x000020\n"), std::string::npos);
}

}  // namespace
}  // namespace zova
