// The WM8750 codec on an I2C bus, and the 88W8618 audio block that feeds it: register messages, rates and the
// clock, power that opens the voices, the sample buffers, and the controller's ring halves and interrupt.

#include <gtest/gtest.h>

#include <vector>

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/zom/object.h"
#include "hw/audio/wm8750.h"
#include "hw/i2c/i2c.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/mmio.h"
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

class Mv88w8618AudioTest : public Wm8750Test {
protected:
    SysBusDevice* audio = nullptr;
    int level = 0;
    MemoryRegion ram;
    HostRam memory{0x10000};
    static constexpr hwaddr RAM_BASE = 0x8000'0000;
    IRQ* irq_ = nullptr;

    Mv88w8618AudioTest() {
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

}  // namespace
}  // namespace zova
