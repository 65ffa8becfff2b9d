// The MAX7310 expander on an I2C bus: the command byte and at most one data byte in a transfer, outputs driven on
// change, inputs with polarity, the configuration register, unsupported registers, reset and saved state.

#include <gtest/gtest.h>

#include <vector>

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/i2c/i2c.h"
#include "machine/device/gpio.h"
#include "machine/device/sysbus.h"
#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/hw/i2c/i2c_bus_fixture.h"

namespace zova {
namespace {

constexpr uint8_t ADDR = 0x18;
constexpr uint8_t INPUT = 0, OUTPUT = 1, POLARITY = 2, CONFIG = 3, TIMEOUT = 4;

class Max7310Test : public I2cBusTest {
protected:
    I2CSlave* dev = nullptr;
    std::vector<IRQ*> irqs;
    std::vector<std::pair<int, int>> driven;  // line, level

    Max7310Test() {
        dev = i2c_slave_new("max7310", ADDR);
        EXPECT_TRUE(i2c_slave_realize_and_unref(dev, bus, &error_abort));
        for (int i = 0; i < 8; i++) {
            IRQ* irq = zova_allocate_irq([this](int n, int l) { driven.emplace_back(n, l); }, i);
            irqs.push_back(irq);
            zdev_connect_gpio_out(dev, i, irq);
        }
        device_cold_reset(dev);
    }
    ~Max7310Test() override {
        drop_controller();
        rcu_drain_callbacks();
        for (IRQ* irq : irqs) {
            zova_free_irq(irq);
        }
    }

    /// Sends the bytes in one write transfer and returns what the bus made of each answer (-1 for a NAK).
    std::vector<int> send(const std::vector<uint8_t>& bytes) { return i2c_write_bytes(ADDR, bytes); }
    uint8_t reg(uint8_t command) {
        send({command});
        EXPECT_EQ(i2c_start_recv(bus, ADDR), 0);
        const uint8_t value = i2c_recv(bus);
        i2c_end_transfer(bus);
        return value;
    }
    void set_input(int n, int level) { zova_set_irq(zdev_get_gpio_in(dev, n), level); }
};

TEST_F(Max7310Test, ResetValuesAndATransferCarriesOneDataByte) {
    EXPECT_EQ(reg(CONFIG), 0xff);
    EXPECT_EQ(reg(POLARITY), 0xf0);
    EXPECT_EQ(reg(TIMEOUT), 0x01);
    EXPECT_EQ(send({POLARITY, 0x12, 0x34}), (std::vector<int>{0, 0, -1}));
    EXPECT_EQ(reg(POLARITY), 0x12);
    // A read without a command byte reads the register selected before, and reads do not move on.
    EXPECT_EQ(i2c_start_recv(bus, ADDR), 0);
    EXPECT_EQ(i2c_recv(bus), 0x12);
    EXPECT_EQ(i2c_recv(bus), 0x12);
    i2c_end_transfer(bus);
}

TEST_F(Max7310Test, OutputsDriveOnChangeAndInputsReadThroughPolarity) {
    send({POLARITY, 0x00});
    send({CONFIG, 0xf0});  // ports 0-3 outputs
    send({OUTPUT, 0x35});
    // Lines 0 and 2 changed to 1; line 4 is an input and is not driven.
    EXPECT_EQ(driven, (std::vector<std::pair<int, int>>{{0, 1}, {2, 1}}));
    EXPECT_EQ(reg(OUTPUT), 0x05);
    driven.clear();
    send({OUTPUT, 0x06});
    EXPECT_EQ(driven, (std::vector<std::pair<int, int>>{{0, 0}, {1, 1}}));
    // Inputs follow their pins, outputs do not.
    set_input(7, 1);
    set_input(1, 0);
    EXPECT_EQ(reg(INPUT), 0x86);
    send({POLARITY, 0x80});
    EXPECT_EQ(reg(INPUT), 0x06);
    // Making port 1 an input drops its output level.
    send({CONFIG, 0xf2});
    EXPECT_EQ(reg(INPUT) & 0x02, 0);
    EXPECT_EQ(reg(OUTPUT), 0x04);
}

TEST_F(Max7310Test, UnsupportedRegistersAreLoggedAndWritesRefused) {
    LogCapture log(LOGMASK_UNIMP);
    EXPECT_EQ(send({0x07, 0x55}), (std::vector<int>{0, -1}));
    EXPECT_EQ(reg(0x07), 0xff);
    EXPECT_EQ(reg(0xff), 0xff);
    EXPECT_EQ(send({0xff, 0x00}), (std::vector<int>{0, -1}));
    EXPECT_EQ(log.take(), "max7310_tx: Unsupported register 0x027\n"
                          "max7310_rx: Unsupported register 0x027\n"
                          "max7310_tx: Unsupported register 0x02ff\n");
}

TEST_F(Max7310Test, ResetKeepsLevelsUnderTheOldDirectionAndStateSurvivesSaving) {
    set_input(6, 1);
    send({CONFIG, 0xf0});
    send({OUTPUT, 0x0f});
    send({POLARITY, 0x00});
    send({TIMEOUT, 0x00});
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    bytes.push_back(0);

    device_cold_reset(dev);
    EXPECT_EQ(reg(CONFIG), 0xff);
    EXPECT_EQ(reg(INPUT), 0x40 ^ 0xf0);  // only the level of the input pin is kept

    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); }), 0);
    EXPECT_EQ(reg(CONFIG), 0xf0);
    EXPECT_EQ(reg(OUTPUT), 0x0f);
    EXPECT_EQ(reg(INPUT), 0x4f);
    EXPECT_EQ(reg(TIMEOUT), 0x00);
}

// The byte count of a transfer saved mid-way is the stream's: a huge one keeps refusing data bytes rather than
// wrapping round to accept them, and a negative one is refused.
TEST_F(Max7310Test, ALoadedByteCountNeitherWrapsNorGoesNegative) {
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    ASSERT_EQ(i2c_start_send(bus, ADDR), 0);
    ASSERT_EQ(i2c_send(bus, POLARITY), 0);
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    bytes.push_back(0);
    const auto load_with_len = [&](uint32_t len) {
        std::vector<uint8_t> patched = bytes;
        for (int i = 0; i < 4; i++) {  // len follows the 4-byte command-byte flag, big-endian
            patched[size_t(4 + i)] = uint8_t(len >> (24 - 8 * i));
        }
        return load_bytes(patched, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); });
    };
    EXPECT_NE(load_with_len(0xffffffff), 0);
    ASSERT_EQ(load_with_len(0x7fffffff), 0);
    EXPECT_EQ(i2c_send(bus, 0x11), -1);
    EXPECT_EQ(i2c_send(bus, 0x22), -1);
    i2c_end_transfer(bus);
    EXPECT_EQ(reg(POLARITY), 0xf0);
}

}  // namespace
}  // namespace zova
