// The BCM2835 mailbox with its property channel and framebuffer: buffers of tags answered in memory, the answer
// FIFO and its interrupt, held-back messages, misuse, and saved state.

#include <cstring>

#include "base/zom/property.h"
#include "hw/display/bcm2835_fb.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/support/host_ram.h"

namespace zova {
namespace {

constexpr uint64_t RAM_SIZE = 0x400000;
constexpr uint32_t VCRAM = 0x200000;
constexpr uint32_t BUF = 0x1000;

constexpr hwaddr MAIL0_READ = 0x80, MAIL0_PEEK = 0x90, MAIL0_STATUS = 0x98, MAIL0_CONFIG = 0x9c, MAIL1_WRITE = 0xa0,
                 MAIL1_STATUS = 0xb8;
constexpr uint32_t FULL = 0x80000000, EMPTY = 0x40000000;

class Bcm2835MboxTest : public SocTimerTest {
protected:
    HostRam host_ram{RAM_SIZE};
    uint8_t* ram = host_ram.data();
    MemoryRegion ram_region;
    MemoryRegion chan_space;
    SysBusDevice* fb = nullptr;
    SysBusDevice* prop = nullptr;

    void SetUp() override {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        memory_region_init_ram_ptr(&ram_region, nullptr, "mbox-test-ram", RAM_SIZE, ram);
        memory_region_init_container(&chan_space, nullptr, "mbox-test-channels", 0x90);

        fb = sysbus_new(TYPE_BCM2835_FB);
        zdev_prop_set_uint32(fb, "vcram-base", VCRAM);
        object_property_add_const_link(fb, "dma-mr", &ram_region);
        ASSERT_TRUE(sysbus_realize_and_unref(fb, &error_abort));
        prop = sysbus_new("bcm2835-property");
        zdev_prop_set_uint32(prop, "board-rev", 0xa21041);
        object_property_add_const_link(prop, "fb", fb);
        object_property_add_const_link(prop, "dma-mr", &ram_region);
        ASSERT_TRUE(sysbus_realize_and_unref(prop, &error_abort));
        memory_region_attach_subregion(&chan_space, 0x10, sysbus_mmio_get_region(fb, 0));
        memory_region_attach_subregion(&chan_space, 0x80, sysbus_mmio_get_region(prop, 0));

        create("bcm2835-mbox", 1, [&](SysBusDevice* d) { object_property_add_const_link(d, "mbox-mr", &chan_space); });
        sysbus_connect_irq(fb, 0, zdev_get_gpio_in(dev, 1));
        sysbus_connect_irq(prop, 0, zdev_get_gpio_in(dev, 8));
    }
    // The channels go before the mailbox whose inputs they drive; the regions and their memory go only once the
    // grace period in which the devices' address spaces let go of them has ended.
    void TearDown() override {
        memory_region_del_subregion(&chan_space, sysbus_mmio_get_region(fb, 0));
        memory_region_del_subregion(&chan_space, sysbus_mmio_get_region(prop, 0));
        object_unparent(prop);
        object_unparent(fb);
        drop_device();
        object_unparent(&chan_space);
        object_unparent(&ram_region);
    }

    void poke32(uint64_t addr, uint32_t value) { std::memcpy(ram + addr, &value, 4); }
    uint32_t peek32(uint64_t addr) const {
        uint32_t value;
        std::memcpy(&value, ram + addr, 4);
        return value;
    }
    /// Lays out a buffer at BUF of one tag per entry, each with its value words, and returns the offsets of the
    /// tags' first value words.
    std::vector<uint32_t> buffer(std::initializer_list<std::pair<uint32_t, std::vector<uint32_t>>> tags) {
        std::vector<uint32_t> values;
        uint32_t p = BUF + 8;
        for (const auto& [tag, words] : tags) {
            poke32(p, tag);
            poke32(p + 4, uint32_t(4 * words.size()));
            poke32(p + 8, 0);
            values.push_back(p + 12);
            for (size_t i = 0; i < words.size(); i++) {
                poke32(p + 12 + 4 * uint32_t(i), words[i]);
            }
            p += 12 + 4 * uint32_t(words.size());
        }
        poke32(p, 0);  // end tag
        poke32(BUF, p + 4 - BUF);
        poke32(BUF + 4, 0);
        return values;
    }
    /// Sends the buffer on the property channel and takes the answer.
    void send() {
        write(MAIL1_WRITE, BUF | 8);
        ASSERT_EQ(read(MAIL0_READ), BUF | 8);
    }
};

TEST_F(Bcm2835MboxTest, AnswerWaitsInTheFifoAndInterruptsOnlyWhenEnabled) {
    EXPECT_EQ(read(MAIL0_STATUS), EMPTY);
    EXPECT_EQ(read(MAIL0_READ), 0x0fu);  // empty: nothing changes
    EXPECT_EQ(read(MAIL0_STATUS), EMPTY);

    poke32(BUF, 12);  // no tag at all
    write(MAIL1_WRITE, BUF | 8);
    EXPECT_EQ(peek32(BUF + 4), 0x80000000u);
    EXPECT_EQ(read(MAIL0_STATUS), 0u);
    EXPECT_EQ(read(MAIL0_CONFIG), 0x10u);  // pending, though not enabled
    EXPECT_EQ(levels[0], 0);
    write(MAIL0_CONFIG, 0xffffffff);
    EXPECT_EQ(read(MAIL0_CONFIG), 0x11u);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(MAIL0_PEEK), BUF | 8);
    EXPECT_EQ(read(MAIL0_READ), BUF | 8);
    EXPECT_EQ(read(MAIL0_STATUS), EMPTY);
    EXPECT_EQ(read(MAIL0_CONFIG), 0x01u);
    EXPECT_EQ(levels[0], 0);
}

TEST_F(Bcm2835MboxTest, TagsAreAnsweredInPlace) {
    const std::vector<uint32_t> v = buffer({
        {0x00000001, {0}},
        {0x00010002, {0}},
        {0x00010005, {0, 0}},
        {0x00010006, {0, 0}},
        {0x00028001, {3, 0x3}},
        {0x00030002, {1, 0}},
        {0x00030004, {2, 0}},
        {0x00030007, {9, 0}},
        {0x00030006, {0, 0}},
        {0x0003000a, {0, 0}},
        {0x00060001, {0}},
        {0x00040013, {0}},
        {0x00010003, {0, 0}},
    });
    send();
    EXPECT_EQ(peek32(BUF + 4), 0x80000000u);
    const std::vector<std::pair<uint32_t, std::vector<uint32_t>>> expected = {
        {4, {346337}},   {4, {0xa21041}},    {8, {0, VCRAM}},   {8, {VCRAM, 0x4000000}},
        {8, {3, 1}},     {8, {1, 50000000}}, {8, {2, 3000000}}, {8, {9, 700000000}},
        {8, {0, 25000}}, {8, {0, 99000}},    {4, {0x3c}},       {4, {1}},
    };
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(peek32(v[i] - 4), 0x80000000u | expected[i].first);
        for (size_t w = 0; w < expected[i].second.size(); w++) {
            EXPECT_EQ(peek32(v[i] + 4 * uint32_t(w)), expected[i].second[w]);
        }
    }
    // The MAC address: six bytes of the default locally administered prefix.
    EXPECT_EQ(peek32(v[12] - 4), 0x80000006u);
    EXPECT_EQ(ram[v[12]], 0x52);
    EXPECT_EQ(ram[v[12] + 1], 0x54);
    EXPECT_EQ(ram[v[12] + 2], 0x00);
}

TEST_F(Bcm2835MboxTest, FramebufferChangesAreValidatedAndAppliedOnce) {
    const std::vector<uint32_t> v = buffer({
        {0x00048003, {0, 0}},
        {0x00048005, {16}},
        {0x00040008, {0}},
        {0x00040001, {16, 0}},
    });
    send();
    // A mode of 0 x 0 becomes the firmware's default size.
    EXPECT_EQ(peek32(v[0]), 592u);
    EXPECT_EQ(peek32(v[0] + 4), 488u);
    EXPECT_EQ(peek32(v[1]), 16u);
    // The pitch and size follow the larger of the physical and virtual sizes; the virtual one stays 640 x 480.
    EXPECT_EQ(peek32(v[2]), 640u * 2);
    BCM2835FBState* state = BCM2835_FB(fb);
    EXPECT_EQ(state->config.xres, 592u);
    EXPECT_EQ(state->config.bpp, 16u);
    EXPECT_EQ(peek32(v[3]), state->config.base);
    EXPECT_EQ(peek32(v[3] + 4), 640u * 2 * 488);

    // A depth deeper than the device draws is answered with the deepest it does, and so are the pitch and size.
    const std::vector<uint32_t> deep = buffer({{0x00048005, {0xffffffff}}, {0x00040008, {0}}, {0x00040001, {16, 0}}});
    send();
    EXPECT_EQ(peek32(deep[0]), 32u);
    EXPECT_EQ(peek32(deep[1]), 640u * 4);
    EXPECT_EQ(peek32(deep[2] + 4), 640u * 4 * 488);
    EXPECT_EQ(state->config.bpp, 32u);
}

TEST_F(Bcm2835MboxTest, PaletteCopyIsBoundedByItsCountAndBuffer) {
    // Two entries in the value buffer each time; a request copies its count of entries from its offset, or none.
    struct Case {
        uint32_t offset, count;
        bool copied;
    };
    for (const Case& c : {Case{2, 2, true}, Case{254, 2, true}, Case{0, 1, true}, Case{255, 2, false},
                          Case{0, 0x40000000, false}, Case{0xffffffff, 2, false}, Case{1, 3, false}}) {
        SCOPED_TRACE(c.offset);
        std::memset(ram + VCRAM, 0, 4 * 260);
        const std::vector<uint32_t> v = buffer({{0x0004800b, {c.offset, c.count, 0x11111111, 0x22222222}}});
        send();
        EXPECT_EQ(peek32(v[0]), 0u);
        for (uint32_t entry = 0; entry < 258; entry++) {
            const bool written = c.copied && entry >= c.offset && entry < c.offset + c.count;
            EXPECT_EQ(peek32(VCRAM + 4 * entry), written ? 0x11111111u * (entry - c.offset + 1) : 0u) << entry;
        }
    }
}

TEST_F(Bcm2835MboxTest, ValueSizeThatWouldWrapEndsTheWalk) {
    poke32(BUF, 0x40);
    poke32(BUF + 8, 0x00000001);
    poke32(BUF + 12, 0xfffffff4);  // p + 12 + size comes back to p
    send();
    EXPECT_EQ(peek32(BUF + 16), 0x80000004u);
    EXPECT_EQ(peek32(BUF + 4), 0x80000000u);
}

TEST_F(Bcm2835MboxTest, WalkEndsAtTheMostABufferHolds) {
    // Firmware-revision tags fill the memory, each 16 bytes, under a length word that claims nearly 4 GiB.
    for (uint32_t p = BUF + 8; p + 16 <= RAM_SIZE; p += 16) {
        poke32(p, 0x00000001);
        poke32(p + 4, 4);
        poke32(p + 8, 0);
    }
    poke32(BUF, 0xfffffff0);
    send();
    constexpr uint32_t last = BUF + 8 + ((1u << 20) - 16) / 16 * 16;  // the last tag inside the first MiB
    EXPECT_EQ(peek32(BUF + 16), 0x80000004u);
    EXPECT_EQ(peek32(last + 8), 0x80000004u);
    EXPECT_EQ(peek32(last + 16 + 8), 0u);
    EXPECT_EQ(peek32(RAM_SIZE - 16), 0u);  // the last tag in memory
    EXPECT_EQ(peek32(BUF + 4), 0x80000000u);
}

TEST_F(Bcm2835MboxTest, MisuseIsLogged) {
    log.start(LOGMASK_GUEST_ERRORS | LOGMASK_UNIMP);
    write(MAIL1_WRITE, BUF | 9);
    write(MAIL1_WRITE + 4, BUF | 0xf);
    EXPECT_EQ(read(0x00), 0u);
    write(0x10, 5);
    buffer({{0x00010001, {0}}, {0x12345678, {}}});
    send();
    EXPECT_EQ(log.take(), "bcm2835_mbox_write: invalid channel 9\n"
                          "bcm2835_mbox_write: invalid channel 15\n"
                          "bcm2835_mbox_read: Unsupported offset 0x0\n"
                          "bcm2835_mbox_write: Unsupported offset 0x10 value 0x5\n"
                          "bcm2835_property: 0x00010001 get board model NYI\n"
                          "bcm2835_property: unhandled tag 0x12345678\n");
    EXPECT_EQ(read(MAIL0_STATUS), EMPTY);
}

TEST_F(Bcm2835MboxTest, FullFifoHoldsMessagesBackAndSavedStateKeepsThem) {
    poke32(BUF, 12);
    for (int i = 0; i < 32; i++) {
        write(MAIL1_WRITE, BUF | 8);
    }
    EXPECT_EQ(read(MAIL0_STATUS), FULL);
    EXPECT_EQ(read(MAIL1_STATUS), EMPTY);
    // The 33rd answer cannot be collected, so the channel stays busy and the next message waits in box 1.
    write(MAIL1_WRITE, BUF | 8);
    write(MAIL1_WRITE, (BUF + 0x100) | 8);
    EXPECT_EQ(read(MAIL1_STATUS), 0u);

    save_reset_load();
    EXPECT_EQ(read(MAIL0_STATUS), FULL);
    EXPECT_EQ(read(MAIL1_STATUS), 0u);
    // Taking one answer makes room for the one the channel still holds.
    EXPECT_EQ(read(MAIL0_READ), BUF | 8);
    EXPECT_EQ(read(MAIL0_STATUS), FULL);
    EXPECT_EQ(read(MAIL0_READ), BUF | 8);
    EXPECT_EQ(read(MAIL0_STATUS), 0u);
}

// A stream's counts must fit the boxes, and the boxes' FULL and EMPTY follow their counts, whatever the stream
// says of them.
TEST_F(Bcm2835MboxTest, LoadedBoxesAreCheckedAndTheirStatusRecomputed) {
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> saved = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    saved.push_back(0);
    // Nine availability flags, then box 0: 32 entries, count, status, config, each a big-endian word.
    constexpr size_t COUNT0 = 9 + 128, STATUS0 = COUNT0 + 4;
    const auto put = [](std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
        for (int i = 0; i < 4; i++) {
            bytes[at + size_t(i)] = uint8_t(value >> (24 - 8 * i));
        }
    };
    struct Case {
        uint32_t count, status;
        int result;
        uint32_t shown;
    };
    for (const Case& c : {Case{0, 0, 0, EMPTY}, Case{0, FULL, 0, EMPTY}, Case{33, EMPTY, -1, 0}}) {
        SCOPED_TRACE(c.count);
        std::vector<uint8_t> bytes = saved;
        put(bytes, COUNT0, c.count);
        put(bytes, STATUS0, c.status);
        device_cold_reset(dev);
        const int result = load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); });
        EXPECT_EQ(result < 0 ? -1 : result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(read(MAIL0_STATUS), c.shown);
            EXPECT_EQ(read(MAIL0_READ), 0x0fu);  // nothing to take
        }
    }
}

}  // namespace
}  // namespace zova
