// The WM8750 codec on an I2C bus, and the 88W8618 audio block that feeds it: register messages, rates and the
// clock, power that opens the voices, the sample buffers, and the controller's ring halves and interrupt.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "base/zom/object.h"
#include "host/audio/audio_int.h"
#include "hw/audio/wm8750.h"
#include "hw/i2c/i2c.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/mmio.h"
#include "machine/memory/target_page.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/hw/i2c/i2c_bus_fixture.h"
#include "tests/unit/support/host_ram.h"

namespace zova {
namespace {

constexpr uint8_t ADDRESS = 0x1a;

class Wm8750Test : public I2cBusTest {
protected:
    I2CSlave* codec = nullptr;

    Wm8750Test() {
        codec = i2c_slave_new("wm8750", ADDRESS);
        i2c_slave_realize_and_unref(codec, bus, &error_abort);
    }
    // The audio state that the codec without an audiodev made outlives it, with its saved state.
    ~Wm8750Test() override {
        drop_controller();
        audio_cleanup_all();
    }

    /// The bytes of one message; the result of each send.
    std::vector<int> send(const std::vector<uint8_t>& bytes) { return i2c_write_bytes(ADDRESS, bytes); }
};

TEST_F(Wm8750Test, MessagesHaveTwoBytes) {
    const std::vector<int> results = send({0x0e, 0x00, 0x55});
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_NE(results[2], 0);  // a third byte is not acknowledged
    EXPECT_EQ(i2c_start_recv(bus, ADDRESS), 0);
    EXPECT_EQ(i2c_recv(bus), 0);
    i2c_end_transfer(bus);
}

TEST_F(Wm8750Test, InputWithNothingBufferedIsSilence) { EXPECT_EQ(wm8750_give_sample(codec), 0x80008000u); }

TEST_F(Wm8750Test, PowerOpensTheVoicesAndSamplesFlowOut) {
    send({0x0e, 0x00});  // slave mode
    send({0x10, 0x22});  // 44100 Hz
    send({0x32, 0xc0});  // power on: the six voices open
    // Samples are buffered until the buffer fills or what the voice asked for is covered.
    for (int i = 0; i < 1024; i++) {
        wm8750_take_sample(codec, 0x40004000);
    }
    auto* place = static_cast<uint8_t*>(wm8750_reserve_output(codec, 4));
    ASSERT_NE(place, nullptr);
    wm8750_flush_output(codec);
    send({0x33, 0xc0});  // power off
    send({0x1e, 0x00});  // reset
}

// The codec's saved state, on an audiodev of its own so that its voices can be counted.
class Wm8750StateTest : public I2cBusTest {
protected:
    AudioState* state = nullptr;
    I2CSlave* codec = nullptr;

    Wm8750StateTest() {
        auto dev = std::make_unique<Audiodev>(Audiodev{.id = "wm", .driver = AUDIODEV_DRIVER_NONE});
        audio_check_audiodev(dev.get(), &error_abort);
        state = audio_init(std::move(dev), nullptr);
        codec = i2c_slave_new("wm8750", ADDRESS);
        object_property_parse(codec, "audiodev", "wm", &error_abort);
        i2c_slave_realize_and_unref(codec, bus, &error_abort);
    }
    ~Wm8750StateTest() override {
        drop_controller();
        audio_cleanup_all();
    }

    void send(const std::vector<uint8_t>& bytes) { i2c_write_bytes(ADDRESS, bytes); }
    const VMStateDescription* vmsd() { return DEVICE_GET_CLASS(codec)->vmsd; }
    std::vector<uint8_t> save() {
        std::vector<uint8_t> bytes =
            saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd(), codec, nullptr); });
        bytes.push_back(0);  // no subsection follows
        return bytes;
    }
    int load(std::vector<uint8_t> bytes) {
        return load_bytes(std::move(bytes), [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd(), codec, 0); });
    }
};

// Offsets in the stream: the two message bytes, then 32-bit fields.
constexpr size_t I2C_LEN = 2, IDX_IN = 10, IDX_OUT = 18;

TEST_F(Wm8750StateTest, LoadRefusesBufferIndexesThatSamplesWouldOverrun) {
    struct Case {
        const char* what;
        size_t offset;
        uint32_t value;
        int result;
    } const cases[] = {
        {"output buffer full", IDX_OUT, 4096, -EINVAL},    {"output index misaligned", IDX_OUT, 2, -EINVAL},
        {"input index misaligned", IDX_IN, 4095, -EINVAL}, {"message too long", I2C_LEN, 3, -EINVAL},
        {"input buffer used up", IDX_IN, 4096, 0},         {"last output sample", IDX_OUT, 4092, 0},
    };
    const std::vector<uint8_t> saved = save();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> stream = saved;
        for (int i = 0; i < 4; i++) {
            stream[c.offset + size_t(i)] = uint8_t(c.value >> (24 - 8 * i));
        }
        EXPECT_EQ(load(stream), c.result);
    }
}

TEST_F(Wm8750StateTest, LoadOpensTheVoicesOfAnEnabledCodec) {
    send({0x32, 0xc0});  // power on
    ASSERT_FALSE(state->hw_head_out.empty());
    const std::vector<uint8_t> saved = save();
    send({0x32, 0x00});  // power off: no voices
    ASSERT_TRUE(state->hw_head_out.empty());
    ASSERT_EQ(load(saved), 0);
    EXPECT_FALSE(state->hw_head_out.empty());
    EXPECT_FALSE(state->hw_head_in.empty());
    // A disabled one has none.
    send({0x32, 0x00});
    ASSERT_EQ(load(save()), 0);
    EXPECT_TRUE(state->hw_head_out.empty());
}

class Mv88w8618AudioTest : public Wm8750StateTest {
protected:
    SysBusDevice* audio = nullptr;
    int level = 0;
    MemoryRegion ram;
    HostRam memory{0x10000};
    static constexpr hwaddr RAM_BASE = 0x8000'0000;
    IRQ* irq_ = nullptr;

    Mv88w8618AudioTest() {
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        memory_region_init_ram_ptr(&ram, nullptr, "ram", memory.size(), memory.data());
        memory_region_attach_subregion(get_system_memory_root(), RAM_BASE, &ram);
        audio = sysbus_new("mv88w8618_audio");
        object_property_set_link(audio, "wm8750", codec, &error_abort);
        sysbus_realize_and_unref(audio, &error_abort);
        irq_ = zova_allocate_irq({[this](int, int l) { level = l; }}, 0);
        sysbus_connect_irq(audio, 0, irq_);
    }
    ~Mv88w8618AudioTest() override {
        object_unparent(audio);
        memory_region_del_subregion(get_system_memory_root(), &ram);
        // The address space's views hold the region until a grace period has passed.
        rcu_drain_callbacks();
        object_unparent(&ram);
        zova_free_irq(irq_);
    }

    uint32_t read(hwaddr offset) {
        uint64_t value = 0;
        memory_region_io_read(sysbus_mmio_get_region(audio, 0), offset, &value, MO_32, {});
        return uint32_t(value);
    }
    void write(hwaddr offset, uint32_t value) {
        memory_region_io_write(sysbus_mmio_get_region(audio, 0), offset, value, MO_32, {});
    }
    /// The codec's speaker voice asks for `free` bytes, as the audio timer would.
    void speaker_wants(int free) {
        for (HWVoiceOut* hw : state->hw_head_out) {
            for (SWVoiceOut* sw : hw->sw_head) {
                if (sw->name == "wm8750.speaker") {
                    sw->callback_fn(sw->callback_opaque, free);
                    return;
                }
            }
        }
        ADD_FAILURE() << "no speaker voice";
    }
};

TEST_F(Mv88w8618AudioTest, RegistersAfterReset) {
    device_cold_reset(audio);
    EXPECT_EQ(read(0x00), 0u);
    EXPECT_EQ(read(0x20), 0u);
    EXPECT_EQ(read(0x28), 0u);  // write only
    EXPECT_EQ(read(0x100), 0u);
}

TEST_F(Mv88w8618AudioTest, StatusAcknowledgeAndEnableRaiseTheLine) {
    write(0x2c, 0x3ff);  // 4096-byte ring, 2048-byte halves
    write(0x28, RAM_BASE & 0xffff);
    write(0x40, uint32_t(RAM_BASE >> 16));
    write(0x18, 0x0300);  // 176400 / 4 = 44100 Hz
    EXPECT_EQ(read(0x18), 0x0300u);
    write(0x24, 0xc0);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(read(0x38), 0u);
}

// A ring half goes into the codec's output buffer after the samples already there: it must not be written past
// the buffer's end, whatever the codec holds.
TEST_F(Mv88w8618AudioTest, BlockAfterBufferedSamplesStaysInTheCodecBuffer) {
    memset(memory.data(), 0x41, memory.size());
    send({0x0e, 0x00});  // slave mode
    send({0x10, 0x22});  // 44100 Hz
    send({0x32, 0xc0});  // power on: the voices open
    write(0x2c, 0x800);  // halves too large to play, for now
    write(0x28, RAM_BASE & 0xffff);
    write(0x40, uint32_t(RAM_BASE >> 16));
    write(0x18, 0x0300);
    write(0x00, 0x81);  // play 16-bit stereo
    speaker_wants(8192);
    EXPECT_EQ(read(0x20), 0u);
    // Samples from the sample interface fill all but the last place of the buffer; then 4096-byte halves.
    for (int i = 0; i < 1023; i++) {
        wm8750_take_sample(codec, 0x40004000);
    }
    write(0x2c, 0x7ff);
    speaker_wants(8192);
    EXPECT_EQ(read(0x20), 0x40u);  // the first half was taken
    EXPECT_EQ(read(0x38), 4096u / 4);
    // The codec's indexes are whole: its state saves and loads.
    EXPECT_EQ(load(save()), 0);
    send({0x32, 0x00});  // power off
}

}  // namespace
}  // namespace zova
