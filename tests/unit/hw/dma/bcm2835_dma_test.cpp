// The BCM2835 DMA controller: control-block chains in one and two dimensions, the channel enable, the end and
// interrupt flags with their lines, channel 15's own region, hostile chains, long blocks moved over several passes,
// blocks paced by a data request, and saved state.

#include "base/async/aio_context.h"
#include "machine/device/gpio.h"
#include "tests/unit/hw/dma/dma_fixture.h"

namespace zova {
namespace {

constexpr hwaddr CS = 0x00, CONBLK_AD = 0x04, TI = 0x08, SOURCE_AD = 0x0c, DEST_AD = 0x10, TXFR_LEN = 0x14,
                 NEXTCONBK = 0x1c, DEBUG = 0x20, INT_STATUS = 0xfe0, ENABLE = 0xff0;
constexpr uint32_t ACTIVE = 1, END = 2, INT = 4, PAUSED = 0x10, RESET = 1u << 31;
constexpr uint32_t INT_EN = 1, TDMODE = 2, D_INC = 1 << 4, D_IGNORE = 1 << 7, S_INC = 1 << 8, S_IGNORE = 1 << 11;

class Bcm2835DmaTest : public SocDmaTest {
protected:
    void SetUp() override {
        create("bcm2835-dma", 16, [&](SysBusDevice* d) { object_property_add_const_link(d, "dma-mr", &ram_region); });
    }
    void block(uint64_t at, uint32_t ti, uint32_t src, uint32_t dst, uint32_t len, uint32_t stride, uint32_t next) {
        for (uint32_t i = 0; const uint32_t w : {ti, src, dst, len, stride, next}) {
            poke32(at + 4 * i++, w);
        }
    }
    hwaddr chan(unsigned n, hwaddr reg) { return 0x100 * n + reg; }
};

TEST_F(Bcm2835DmaTest, ChainOfBlocksAndTheInterrupt) {
    EXPECT_EQ(read(ENABLE), 0xffffu);
    pattern(0x1000, 8);
    block(0x100, S_INC | D_INC, 0x1000, 0x2000, 16, 0, 0x140);
    block(0x140, INT_EN | S_INC | D_INC, 0x1010, 0x3000, 16, 0, 0);
    write(chan(3, CONBLK_AD), 0x100);
    write(chan(3, CS), ACTIVE);
    for (unsigned i = 0; i < 4; i++) {
        EXPECT_EQ(peek32(0x2000 + 4 * i), 0xa5001000u + 4 * i);
        EXPECT_EQ(peek32(0x3000 + 4 * i), 0xa5001010u + 4 * i);
    }
    EXPECT_EQ(read(chan(3, CS)), END | INT | PAUSED);
    EXPECT_EQ(read(chan(3, CONBLK_AD)), 0u);
    EXPECT_EQ(read(chan(3, TI)), INT_EN | S_INC | D_INC);
    EXPECT_EQ(read(chan(3, SOURCE_AD)), 0x1020u);
    EXPECT_EQ(read(chan(3, DEST_AD)), 0x3010u);
    EXPECT_EQ(read(chan(3, TXFR_LEN)), 0u);
    EXPECT_EQ(read(chan(3, NEXTCONBK)), 0u);
    EXPECT_EQ(read(INT_STATUS), 1u << 3);
    EXPECT_EQ(levels[3], 1);
    write(chan(3, CS), INT);
    EXPECT_EQ(levels[3], 0);
    EXPECT_EQ(read(INT_STATUS), 0u);
    EXPECT_EQ(read(chan(3, CS)), END | PAUSED);
    write(chan(3, CS), END);
    EXPECT_EQ(read(chan(3, CS)), PAUSED);

    // Reset of the channel clears its block address as well.
    write(chan(3, CONBLK_AD), 0x140);
    write(chan(3, CS), RESET);
    EXPECT_EQ(read(chan(3, CONBLK_AD)), 0u);
    // Activating with no block only pauses.
    write(chan(3, CS), ACTIVE);
    EXPECT_EQ(read(chan(3, CS)), PAUSED);
}

TEST_F(Bcm2835DmaTest, TwoDimensionalIgnoresAndChannel15) {
    pattern(0x1000, 64);
    // Two rows of two words: the source steps 8 bytes between rows, the destination 16.
    block(0x200, TDMODE | S_INC | D_INC, 0x1000, 0x4000, (1u << 16) | 8, (16u << 16) | 8, 0);
    write(chan(0, CONBLK_AD), 0x200);
    write(chan(0, CS), ACTIVE);
    EXPECT_EQ(peek32(0x4000), 0xa5001000u);
    EXPECT_EQ(peek32(0x4004), 0xa5001004u);
    EXPECT_EQ(peek32(0x4008), 0u);
    EXPECT_EQ(peek32(0x4018), 0xa5001010u);
    EXPECT_EQ(peek32(0x401c), 0xa5001014u);
    EXPECT_EQ(read(chan(0, TXFR_LEN)), 0u);
    EXPECT_EQ(levels[0], 0);  // no interrupt enable

    // Reads ignored write zeros; writes ignored store nothing. Channel 15 has its own region.
    poke32(0x5000, 0xffffffff);
    block(0x240, S_IGNORE | INT_EN, 0x1000, 0x5000, 4, 0, 0x280);
    block(0x280, D_IGNORE, 0x1000, 0x6000, 4, 0, 0);
    poke32(0x6000, 0x12345678);
    MemoryRegion* chan15 = sysbus_mmio_get_region(dev, 1);
    EXPECT_EQ(memory_region_size(chan15), 0x100u);
    memory_region_io_write(chan15, CONBLK_AD, 0x240, MO_32, MEMTXATTRS_UNSPECIFIED);
    memory_region_io_write(chan15, CS, ACTIVE, MO_32, MEMTXATTRS_UNSPECIFIED);
    EXPECT_EQ(peek32(0x5000), 0u);
    EXPECT_EQ(peek32(0x6000), 0x12345678u);
    EXPECT_EQ(levels[15], 1);
    EXPECT_EQ(read(INT_STATUS), 1u << 15);
}

TEST_F(Bcm2835DmaTest, DisabledChannelsHostileChainsAndSavedState) {
    log.start(LOGMASK_GUEST_ERRORS);
    pattern(0x1000, 4);
    block(0x300, S_INC | D_INC, 0x1000, 0x2000, 16, 0, 0);
    write(ENABLE, 0xfffb);  // channel 2 off
    write(chan(2, CONBLK_AD), 0x300);
    write(chan(2, CS), ACTIVE);
    EXPECT_EQ(read(chan(2, CS)), ACTIVE);
    EXPECT_EQ(peek32(0x2000), 0u);

    // A block that links to itself is stopped; an odd length ends with a whole word; addresses outside RAM
    // read as nothing and go nowhere.
    block(0x400, S_INC | D_INC, 0x1000, 0x7000, 6, 0, 0x400);
    write(chan(4, CONBLK_AD), 0x400);
    write(chan(4, CS), ACTIVE);
    EXPECT_EQ(read(chan(4, CS)) & ACTIVE, 0u);
    EXPECT_EQ(peek32(0x7004), 0xa5001004u);
    EXPECT_EQ(peek32(0x7008), 0u);
    block(0x500, S_INC | D_INC, 0xfff00000, 0xfff10000, 64, 0, 0);
    write(chan(5, CONBLK_AD), 0x500);
    write(chan(5, CS), ACTIVE);
    EXPECT_EQ(read(chan(5, CS)), END | PAUSED);

    write(chan(5, DEBUG), 7);
    write(chan(5, TI), 1);  // read-only
    write(0xf80, 1);        // no register
    read(chan(5, 0x24));
    const std::string text = log.take();
    EXPECT_NE(text.find("longer than"), std::string::npos);
    EXPECT_NE(text.find("bcm2835_dma_write: Bad offset 0x8\n"), std::string::npos);
    EXPECT_NE(text.find("bcm2835_dma0_write: Bad offset 0xf80\n"), std::string::npos);
    EXPECT_NE(text.find("bcm2835_dma_read: Bad offset 0x24\n"), std::string::npos);

    save_reset_load();
    EXPECT_EQ(read(ENABLE), 0xfffbu);
    EXPECT_EQ(read(chan(2, CS)), ACTIVE);
    EXPECT_EQ(read(chan(5, DEBUG)), 7u);
    EXPECT_EQ(read(chan(4, SOURCE_AD)), 0x1008u);
}

/// A block of 4 MiB, 1 Mi words: the write of CS moves 256 Ki of them, and the rest follows from the main loop.
TEST_F(Bcm2835DmaTest, ALongBlockMovesOverSeveralPasses) {
    pattern(0x1000, 1);
    block(0x100, INT_EN, 0x1000, 0x2000, 4u << 20, 0, 0);
    write(chan(1, CONBLK_AD), 0x100);
    write(chan(1, CS), ACTIVE);
    EXPECT_EQ(read(chan(1, CS)), ACTIVE);
    EXPECT_EQ(read(chan(1, TXFR_LEN)), 3u << 20);
    EXPECT_EQ(read(chan(1, CONBLK_AD)), 0x100u);
    EXPECT_EQ(peek32(0x2000), 0xa5001000u);
    EXPECT_EQ(levels[1], 0);
    for (int i = 0; i < 8 && (read(chan(1, CS)) & ACTIVE); i++) {
        aio_poll(zova_get_aio_context(), false);
    }
    EXPECT_EQ(read(chan(1, CS)), END | INT | PAUSED);
    EXPECT_EQ(read(chan(1, TXFR_LEN)), 0u);
    EXPECT_EQ(read(chan(1, CONBLK_AD)), 0u);
    EXPECT_EQ(levels[1], 1);

    // A run reset between two passes stays stopped.
    block(0x100, 0, 0x1000, 0x2000, 4u << 20, 0, 0);
    write(chan(1, CONBLK_AD), 0x100);
    write(chan(1, CS), ACTIVE);
    write(chan(1, CS), RESET);
    aio_poll(zova_get_aio_context(), false);
    EXPECT_EQ(read(chan(1, CS)), 0u);
    EXPECT_EQ(read(chan(1, TXFR_LEN)), 3u << 20);
}

/// 16384 rows of 100 bytes, each row read from and written to the same place: a pass stops within a row, and the
/// run goes on from there, also after the state is saved and loaded between two passes.
TEST_F(Bcm2835DmaTest, TwoDimensionalRunsGoOnWithinARow) {
    pattern(0x1000, 25);
    const int16_t back = -100;
    block(0x100, TDMODE | S_INC | D_INC, 0x1000, 0x3000, (16383u << 16) | 100,
          uint32_t(uint16_t(back)) << 16 | uint16_t(back), 0);
    write(chan(6, CONBLK_AD), 0x100);
    write(chan(6, CS), ACTIVE);
    // 262144 words: 10485 rows of 25 and 19 words of the next.
    EXPECT_EQ(read(chan(6, TXFR_LEN)), (5898u << 16) | 24);
    EXPECT_EQ(read(chan(6, SOURCE_AD)), 0x1000u + 76);
    save_reset_load();
    for (int i = 0; i < 8 && (read(chan(6, CS)) & ACTIVE); i++) {
        aio_poll(zova_get_aio_context(), false);
    }
    EXPECT_EQ(read(chan(6, CS)), END | PAUSED);
    EXPECT_EQ(read(chan(6, TXFR_LEN)), 0u);
    EXPECT_EQ(read(chan(6, SOURCE_AD)), 0x1000u + 100);
    EXPECT_EQ(read(chan(6, DEST_AD)), 0x3000u + 100);
    EXPECT_EQ(std::memcmp(ram + 0x3000, ram + 0x1000, 100), 0);
}

/// A block whose transfer information maps it to a peripheral's data request moves only while the request is up:
/// it waits with its words where they are, also over a save and load, and goes on from the main loop once the
/// request rises. One mapped to request 0, or to a line no peripheral drives, runs at once.
TEST_F(Bcm2835DmaTest, APacedBlockMovesWhileItsRequestIsUp) {
    constexpr uint32_t S_DREQ = 1 << 10;
    IRQ* const request = zdev_get_gpio_in_named(dev, "dreq", 7);
    pattern(0x1000, 8);
    zova_set_irq(request, 0);
    block(0x100, INT_EN | S_INC | D_INC | S_DREQ | 7 << 16, 0x1000, 0x2000, 32, 0, 0);
    write(chan(2, CONBLK_AD), 0x100);
    write(chan(2, CS), ACTIVE);
    aio_poll(zova_get_aio_context(), false);
    EXPECT_EQ(read(chan(2, CS)), ACTIVE);
    EXPECT_EQ(read(chan(2, TXFR_LEN)), 32u);
    EXPECT_EQ(peek32(0x2000), 0u);
    save_reset_load();
    EXPECT_EQ(read(chan(2, CS)), ACTIVE);
    zova_set_irq(request, 1);
    EXPECT_EQ(peek32(0x2000), 0u);  // not within the peripheral's change of its line
    aio_poll(zova_get_aio_context(), false);
    EXPECT_EQ(read(chan(2, CS)), END | INT | PAUSED);
    EXPECT_EQ(std::memcmp(ram + 0x2000, ram + 0x1000, 32), 0);

    for (const uint32_t map : {0u, 9u}) {
        block(0x100, S_INC | D_INC | S_DREQ | map << 16, 0x1000, 0x3000 + 0x100 * map, 32, 0, 0);
        write(chan(3, CONBLK_AD), 0x100);
        write(chan(3, CS), ACTIVE);
        EXPECT_EQ(read(chan(3, CS)), END | PAUSED) << map;
        EXPECT_EQ(std::memcmp(ram + 0x3000 + 0x100 * map, ram + 0x1000, 32), 0) << map;
    }
}

// A chain that writes 0 and then 1 to its own channel's CS would start itself again inside the run: the device's
// registers do not answer its own DMA, and the chain ends once.
TEST_F(Bcm2835DmaTest, ChainsDoNotReenterTheirOwnRegisters) {
    constexpr uint32_t REGS = 0x200000, REGS15 = 0x300000;
    drop_device();
    MemoryRegion bus;
    memory_region_init_container(&bus, nullptr, "bcm2835-dma-test-bus", 0x400000);
    memory_region_attach_subregion(&bus, 0, &ram_region);
    create("bcm2835-dma", 16, [&](SysBusDevice* d) { object_property_add_const_link(d, "dma-mr", &bus); });
    memory_region_attach_subregion(&bus, REGS, mr);
    memory_region_attach_subregion(&bus, REGS15, sysbus_mmio_get_region(dev, 1));
    poke32(0x1000, 0);
    poke32(0x1004, ACTIVE);
    log.start(LOGMASK_GUEST_ERRORS);
    for (const unsigned n : {0u, 15u}) {
        const uint32_t cs = n == 15 ? REGS15 : REGS + uint32_t(chan(n, CS));
        const hwaddr regs = n == 15 ? 0 : chan(n, 0);
        block(0x100, S_INC, 0x1000, cs, 8, 0, 0);
        if (n == 15) {
            mr = sysbus_mmio_get_region(dev, 1);
        }
        write(regs + CONBLK_AD, 0x100);
        write(regs + CS, ACTIVE);
        EXPECT_EQ(read(regs + CS), END | PAUSED) << n;
        EXPECT_EQ(read(regs + SOURCE_AD), 0x1008u) << n;
    }
    EXPECT_NE(log.take().find("Blocked re-entrant access"), std::string::npos);
    memory_region_del_subregion(&bus, sysbus_mmio_get_region(dev, 0));
    memory_region_del_subregion(&bus, sysbus_mmio_get_region(dev, 1));
    drop_device();
    memory_region_del_subregion(&bus, &ram_region);
    object_unparent(&bus);
}

}  // namespace
}  // namespace zova
