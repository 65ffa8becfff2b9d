// The KD7354A DMA stub: where its register writes land, the bad offsets it tells of, its reset values, saved state,
// and a realize without the memory link.

#include "base/util/error.h"
#include "tests/unit/hw/dma/dma_fixture.h"

namespace zova {
namespace {

class Kd7354aDmaTest : public SocDmaTest {
protected:
    void SetUp() override {
        create("kd7354a.dma", 16, [&](SysBusDevice* d) { object_property_add_const_link(d, "dma-mr", &ram_region); });
    }
};

TEST_F(Kd7354aDmaTest, WritesLandInTheBlockAddressAndDebug) {
    // A write of CS goes to the block address; CS itself stays as it was.
    write(0x100, 0x5);
    EXPECT_EQ(read(0x104), 0x5u);
    EXPECT_EQ(read(0x100), 0u);
    write(0x304, 0x1234);
    EXPECT_EQ(read(0x304), 0x1234u);
    EXPECT_EQ(read(0x104), 0x5u);  // channels are apart
    // The rest of the block reads the transfer information, and writes go to debug, which no read shows.
    for (hwaddr reg = 0x08; reg <= 0x24; reg += 4) {
        write(0xf00 + reg, 0xffffffff);
        EXPECT_EQ(read(0xf00 + reg), 0u) << std::hex << reg;
    }
    EXPECT_EQ(read(0xf04), 0u);
    // Nothing moved in memory and no line rose.
    EXPECT_EQ(peek32(0), 0u);
    for (int level : levels) {
        EXPECT_EQ(level, 0);
    }
}

TEST_F(Kd7354aDmaTest, BadOffsetsAreGuestErrors) {
    log.start(LOGMASK_GUEST_ERRORS);
    EXPECT_EQ(read(0x002), 0u);
    EXPECT_EQ(log.take(), "kd7354a_dma_channel_read: Bad offset 0x2\n");
    write(0x228, 0x77);
    EXPECT_EQ(log.take(), "kd7354a_dma_channel_write: Bad offset 0x28\n");
    EXPECT_EQ(read(0x228), 0u);
    EXPECT_EQ(log.take(), "kd7354a_dma_channel_read: Bad offset 0x28\n");
    write(0x10a, 0x77);  // between two transfer registers
    EXPECT_EQ(log.take(), "kd7354a_dma_channel_write: Bad offset 0xa\n");
    EXPECT_EQ(read(0x1fc), 0u);
    EXPECT_EQ(log.take(), "kd7354a_dma_channel_read: Bad offset 0xfc\n");
    // Only whole words are accepted.
    uint64_t value = 0;
    EXPECT_NE(memory_region_io_read(mr, 0x104, &value, MO_16, {}), MEMTX_OK);
    EXPECT_NE(memory_region_io_write(mr, 0x104, 1, MO_8, {}), MEMTX_OK);
    EXPECT_EQ(read(0x104), 0u);
}

TEST_F(Kd7354aDmaTest, ResetAndSavedState) {
    write(0x004, 0x11);
    write(0xf04, 0x22);
    save_reset_load();
    EXPECT_EQ(read(0x004), 0x11u);
    EXPECT_EQ(read(0xf04), 0x22u);
    device_cold_reset(dev);
    EXPECT_EQ(read(0x004), 0u);
    EXPECT_EQ(read(0xf04), 0u);

    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    ASSERT_NE(vmsd, nullptr);
    EXPECT_STREQ(vmsd->name, "kd7354a.dma");
    EXPECT_EQ(vmsd->version_id, 1);
    EXPECT_EQ(vmsd->minimum_version_id, 1);
    // 32 channels of nine words, then the interrupt status and the enable, which reset leaves at 0 and 0xffff.
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    ASSERT_EQ(bytes.size(), (32 * 9 + 2) * 4u);
    const uint8_t tail[] = {0, 0, 0, 0, 0, 0, 0xff, 0xff};
    EXPECT_TRUE(std::equal(std::begin(tail), std::end(tail), bytes.end() - 8));
}

TEST(Kd7354aDmaRealize, NeedsTheMemoryLink) {
    SysBusDevice* dev = sysbus_new("kd7354a.dma");
    LocalError err;
    EXPECT_FALSE(sysbus_realize_and_unref(dev, err.out()));
    EXPECT_STREQ(err.message(), "Property 'kd7354a.dma.dma-mr' not found");
}

}  // namespace
}  // namespace zova
