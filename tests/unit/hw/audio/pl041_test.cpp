// The PL041 AACI and its LM4549 codec, through the controller's registers: reset values, identification, the
// AC-link slots to the codec's registers, the transmit FIFO in normal and compact modes, the interrupt, and the
// codec's voice and card, which go with the controller.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "host/audio/audio_int.h"
#include "hw/audio/lm4549.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/mmio.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

enum : hwaddr {
    TXCR1 = 0x04,
    SR1 = 0x08,
    ISR1 = 0x0c,
    IE1 = 0x10,
    SL1RX = 0x50,
    SL1TX = 0x54,
    SL2RX = 0x58,
    SL2TX = 0x5c,
    SLFR = 0x68,
    INTCLR = 0x74,
    MAINCR = 0x78,
    ALLINTS = 0x84,
    DR1 = 0x90,
};

class Pl041Test : public MainLoopTest {
protected:
    SysBusDevice* dev = nullptr;
    int level = -1;

    IRQ* irq = nullptr;

    void make(uint32_t depth = 8, const char* audiodev = nullptr) {
        dev = sysbus_new("pl041");
        zdev_prop_set_uint32(dev, "nc_fifo_depth", depth);
        if (audiodev) {
            object_property_parse(dev, "audiodev", audiodev, &error_abort);
        }
        sysbus_realize_and_unref(dev, &error_abort);
        irq = zova_allocate_irq({[this](int, int l) { level = l; }}, 0);
        sysbus_connect_irq(dev, 0, irq);
        device_cold_reset(dev);
    }
    /// The controller goes after a grace period, and its line with it.
    void drop() {
        if (dev) {
            object_unparent(std::exchange(dev, nullptr));
            rcu_drain_callbacks();
            zova_free_irq(std::exchange(irq, nullptr));
        }
    }
    /// Audio states outlive their cards: those the tests made, or the one a card without an audiodev made, go too.
    ~Pl041Test() override {
        drop();
        audio_cleanup_all();
    }

    uint32_t read(hwaddr offset) {
        uint64_t value = 0;
        EXPECT_EQ(memory_region_io_read(sysbus_mmio_get_region(dev, 0), offset, &value, MO_32, {}), MEMTX_OK);
        return uint32_t(value);
    }
    void write(hwaddr offset, uint32_t value) {
        EXPECT_EQ(memory_region_io_write(sysbus_mmio_get_region(dev, 0), offset, value, MO_32, {}), MEMTX_OK);
    }

    uint32_t codec_read(uint32_t reg) {
        write(SL1TX, (1u << 19) | reg << 12);
        return read(SL2RX) >> 4;
    }
    void codec_write(uint32_t reg, uint32_t value) {
        write(SL2TX, value << 4);
        write(SL1TX, reg << 12);
    }
};

TEST_F(Pl041Test, ResetValuesAndIdentification) {
    make(32);
    EXPECT_EQ(read(SR1), 0x0000000bu);
    EXPECT_EQ(read(SLFR), 0x00000a80u);
    EXPECT_EQ(read(ISR1), 0u);
    const uint32_t id[8] = {0x41, 0x10, 0x04, 0x09, 0x0d, 0xf0, 0x05, 0xb1};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(read(0xfe0 + 4 * hwaddr(i)), id[i]);
    }
    EXPECT_EQ(read(0x200), 0u);
    // The transmit-complete interrupt: the FIFO is empty and not busy.
    write(IE1, 1);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(read(ALLINTS), 0x05u);  // transmit complete and transmit (half empty)
}

TEST_F(Pl041Test, CodecRegistersThroughTheSlots) {
    make();
    EXPECT_EQ(codec_read(0x00), 0x0d50u);
    EXPECT_EQ(read(SLFR) & 0x140, 0x140u);  // slot 1 and slot 2 receive valid
    EXPECT_EQ(read(SL1RX), 0u);
    write(SL1TX, (1u << 19) | 0x7c << 12);
    EXPECT_EQ(read(SL2RX), 0x4e530u);
    EXPECT_EQ(codec_read(0x7e), 0x4331u);
    codec_write(0x7c, 0x1234);
    EXPECT_EQ(codec_read(0x7c), 0x4e53u);  // read only
    codec_write(0x26, 0x1230);
    EXPECT_EQ(codec_read(0x26), 0x123fu);  // the low four status bits stay
    codec_write(0x02, 0x0000);
    EXPECT_EQ(codec_read(0x02), 0x0000u);
    codec_write(0x00, 0);  // a codec reset restores the volumes
    EXPECT_EQ(codec_read(0x02), 0x8008u);
    codec_write(0x2c, 44100);
    EXPECT_EQ(codec_read(0x2c), 44100u);
}

TEST_F(Pl041Test, HalfFullFifoGoesToTheCodec) {
    make();
    write(TXCR1, (1 << 0) | (1 << 3) | (1 << 4));  // enabled, slots 3 and 4, 16-bit
    write(IE1, 1 << 5);
    for (uint32_t i = 0; i < 3; i++) {
        write(DR1, 0x1000 + i);
        EXPECT_EQ(read(SR1) & 0x20a, 0x008u) << i;  // not empty, still half empty
    }
    // The fourth sample makes it half full: both pairs go to the codec and the FIFO underruns.
    write(DR1, 0x1003);
    EXPECT_EQ(read(SR1) & 0x20a, 0x20au);
    EXPECT_EQ(level, 1);
    write(INTCLR, 1 << 5);
    EXPECT_EQ(read(SR1) & 0x200, 0u);
    EXPECT_EQ(level, 0);
}

TEST_F(Pl041Test, CompactModeTakesTwoSamplesAWordAndDropsWhenFull) {
    make();
    write(TXCR1, 1 << 15);  // compact, not enabled: nothing leaves the FIFO
    write(DR1, 0x00020001);
    write(DR1, 0x00040003);
    write(DR1, 0x00060005);  // level 4 + 2 < 8: accepted
    EXPECT_EQ(read(SR1) & 0x20, 0u);
    write(DR1, 0x00080007);  // 6 + 2 is not below 8: dropped
    EXPECT_EQ(read(SR1) & 0x20, 0u);
    // Disabling the interface resets it.
    write(MAINCR, 0);
    EXPECT_EQ(read(SR1), 0x0000000bu);
}

TEST_F(Pl041Test, TheCodecLeavesItsAudioStateWithTheController) {
    auto audiodev = std::make_unique<Audiodev>(Audiodev{.id = "pl041-test", .driver = AUDIODEV_DRIVER_NONE});
    audio_check_audiodev(audiodev.get(), &error_abort);
    AudioState* state = audio_init(std::move(audiodev), nullptr);
    ASSERT_NE(state, nullptr);
    make(8, "pl041-test");
    EXPECT_EQ(state->card_head.size(), 1u);
    EXPECT_EQ(state->hw_head_out.size(), 1u);
    // Neither the card nor its voice, whose callback is the controller's, may outlive it.
    drop();
    EXPECT_TRUE(state->card_head.empty());
    EXPECT_TRUE(state->hw_head_out.empty());
}

TEST_F(Pl041Test, ADepthBeyondTheStorageIsBounded) {
    make(2048);
    EXPECT_EQ(read(0xfec), 0x39u);
    for (int i = 0; i < 1500; i++) {
        write(DR1, uint32_t(i));
    }
    EXPECT_EQ(read(SR1) & 0x20, 0x20u);  // full at the 1024 entries it has
}

// The codec's saved buffer level counts 16-bit values of left and right pairs in a buffer of 1024.
// Words, then bytes at every offset, with the default FIFO and a deep one; the digests were taken from the
// controller before its registers became a table.
TEST_F(Pl041Test, EveryOffset) {
    struct Variant {
        uint32_t depth;
        uint64_t words, bytes;
    };
    for (const Variant& v :
         {Variant{8, 0x1029641018bf8817, 0xb311c99e91db1949}, Variant{512, 0x66e826af33ac674f, 0x757c7acd881c9c79}}) {
        SCOPED_TRACE(v.depth);
        drop();
        make(v.depth);
        MemoryRegion* mr = sysbus_mmio_get_region(dev, 0);
        for (unsigned access : {4u, 1u}) {
            const uint64_t digest = register_sweep_digest(register_sweep_transcript({
                .size = 0x1000,
                .step = access,
                .access = access,
                .region = mr,
                .reset = [&] { device_cold_reset(dev); },
            }));
            EXPECT_EQ(digest, access == 4 ? v.words : v.bytes);
        }
    }
}

class Lm4549Test : public MainLoopTest {
protected:
    LM4549State codec;

    Lm4549Test() {
        auto dev = std::make_unique<Audiodev>(Audiodev{.id = "lm", .driver = AUDIODEV_DRIVER_NONE});
        audio_check_audiodev(dev.get(), &error_abort);
        codec.card.state = audio_init(std::move(dev), nullptr);
        lm4549_init(&codec, nullptr);
    }
    ~Lm4549Test() override {
        lm4549_release(&codec);
        audio_cleanup_all();
    }
};

TEST_F(Lm4549Test, LoadRefusesAnOddOrOverfullBufferLevel) {
    std::vector<uint8_t> saved =
        saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, &vmstate_lm4549_state, &codec, nullptr); });
    saved.push_back(0);  // no subsection follows
    // The level is the last field, before the end marker.
    const size_t at = saved.size() - 5;
    const struct {
        uint32_t level;
        int result;
    } cases[] = {{1025, -EINVAL}, {1023, -EINVAL}, {1, -EINVAL}, {1024, 0}, {2, 0}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        std::vector<uint8_t> stream = saved;
        for (int i = 0; i < 4; i++) {
            stream[at + size_t(i)] = uint8_t(c.level >> (24 - 8 * i));
        }
        EXPECT_EQ(
            load_bytes(stream, [&](ZOVAFile* f) { return vmstate_load_state(f, &vmstate_lm4549_state, &codec, 1); }),
            c.result);
    }
}

}  // namespace
}  // namespace zova
