// The LM8323 keypad scanner: the not-initialised status, the key FIFO with its overflow, the identification,
// bad parameters, unknown commands and the reset command.

#include <gtest/gtest.h>

#include <vector>

#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/i2c/i2c.h"
#include "hw/input/lm8323.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "tests/unit/base/vmstate/memory_channel.h"
#include "tests/unit/hw/i2c/i2c_bus_fixture.h"

namespace zova {
namespace {

constexpr uint8_t ADDR = 0x45;

class Lm8323Test : public I2cBusTest {
protected:
    Lm8323Test() {
        dev = i2c_slave_create_simple(bus, TYPE_LM8323, ADDR);
        line = zova_allocate_irq([this](int, int l) { nirq = l; }, 0);
        zdev_connect_gpio_out(dev, 0, line);
        device_cold_reset(dev);
    }
    ~Lm8323Test() override {
        drop_controller();
        zova_free_irq(line);
    }
    void command(uint8_t reg, std::vector<uint8_t> bytes) {
        ASSERT_EQ(i2c_start_send(bus, ADDR), 0);
        EXPECT_EQ(i2c_send(bus, reg), 0);
        for (uint8_t b : bytes) {
            EXPECT_EQ(i2c_send(bus, b), 0);
        }
        i2c_end_transfer(bus);
    }
    std::vector<uint8_t> query(uint8_t reg, int n) {
        command(reg, {});
        EXPECT_EQ(i2c_start_recv(bus, ADDR), 0);
        std::vector<uint8_t> bytes;
        for (int i = 0; i < n; i++) {
            bytes.push_back(i2c_recv(bus));
        }
        i2c_end_transfer(bus);
        return bytes;
    }

    I2CSlave* dev = nullptr;
    IRQ* line = nullptr;
    int nirq = -1;
};

TEST_F(Lm8323Test, StatusAndKeyFifo) {
    EXPECT_EQ(nirq, 0);
    EXPECT_EQ(query(0x82, 1), std::vector<uint8_t>{0x10});
    EXPECT_EQ(query(0x82, 1), std::vector<uint8_t>{0x10});  // not cleared before initialisation
    command(0x81, {0x00});
    EXPECT_EQ(nirq, 1);
    EXPECT_EQ(query(0x80, 2), (std::vector<uint8_t>{0x00, 0x04}));

    lm8323_queue_key(dev, 0x12, 1);
    lm8323_queue_key(dev, 0x12, 0);
    EXPECT_EQ(nirq, 0);
    EXPECT_EQ(query(0x8a, 3), (std::vector<uint8_t>{0x92, 0x12, 0x00}));
    EXPECT_EQ(query(0x89, 1), std::vector<uint8_t>{0x12});
    EXPECT_EQ(query(0x8a, 2), (std::vector<uint8_t>{0x12, 0x00}));
    EXPECT_EQ(query(0x82, 1), std::vector<uint8_t>{0x01});
    EXPECT_EQ(nirq, 1);

    // Overflow: the 16th entry fills it, the next sets the error and later ones are ignored.
    command(0x81, {0x00});
    for (int i = 0; i < 17; i++) {
        lm8323_queue_key(dev, i, 1);
    }
    EXPECT_EQ(query(0x8c, 1), std::vector<uint8_t>{0x40});
    lm8323_queue_key(dev, 0x7f, 1);
    EXPECT_EQ(query(0x8a, 16).back(), 0x80 | 15);
    EXPECT_EQ(query(0x82, 1), std::vector<uint8_t>{0x09});
    command(0x81, {0x00});
    EXPECT_EQ(query(0x8a, 1), std::vector<uint8_t>{0x00});
}

TEST_F(Lm8323Test, ParametersAndCommands) {
    // A read goes on past the value's bytes with zeros.
    EXPECT_EQ(query(0x80, 7), (std::vector<uint8_t>{0x00, 0x04, 0, 0, 0, 0, 0}));
    command(0x81, {0x00});
    command(0x90, {0x29});  // two rows: a bad parameter
    EXPECT_EQ(query(0x8c, 1), std::vector<uint8_t>{0x01});
    EXPECT_EQ(query(0x91, 1), std::vector<uint8_t>{0x29});
    command(0x85, {0x34, 0x12});
    EXPECT_EQ(query(0x87, 2), (std::vector<uint8_t>{0x34, 0x12}));
    // Past the value's two bytes a read gives zeros, however far it goes: a shift by the byte's place would give
    // the low bytes again where the host takes the count modulo the width.
    std::vector<uint8_t> far(12);
    far[0] = 0x34;
    far[1] = 0x12;
    EXPECT_EQ(query(0x87, 12), far);
    command(0x8b, {7, 8});  // the byte after a finished command is a bad parameter
    EXPECT_EQ(query(0x82, 1), std::vector<uint8_t>{0x08});

    testing::internal::CaptureStderr();
    command(0x77, {0});
    command(0x93, {0x01});
    query(0x99, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "lm_kbd_write: unknown command 77\nlm_kbd_write: invalid clock setting in RCPWM\n"
              "lm_kbd_read: unknown command 99\n");
    EXPECT_EQ(query(0x8c, 1), std::vector<uint8_t>{0x03});
    command(0x83, {0xaa});  // reset
    EXPECT_EQ(query(0x82, 1), std::vector<uint8_t>{0x10});
    EXPECT_EQ(query(0x8c, 1), std::vector<uint8_t>{0x03});  // the error flags survive a reset
    EXPECT_EQ(query(0x91, 1), std::vector<uint8_t>{0x33});
    EXPECT_EQ(query(0x94, 1), std::vector<uint8_t>{0x0a});
}

TEST_F(Lm8323Test, SavedState) {
    command(0x81, {0x00});
    lm8323_queue_key(dev, 0x21, 1);
    command(0x85, {0x34, 0x12});
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    ASSERT_NE(vmsd, nullptr);
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    bytes.push_back(0);
    device_cold_reset(dev);
    EXPECT_EQ(nirq, 0);  // the reset's not-initialised status
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); }), 0);
    EXPECT_EQ(nirq, 0);  // a key event is pending
    EXPECT_EQ(query(0x8a, 1), std::vector<uint8_t>{0xa1});
    EXPECT_EQ(query(0x87, 2), (std::vector<uint8_t>{0x34, 0x12}));
    EXPECT_EQ(query(0x82, 1), std::vector<uint8_t>{0x01});
    EXPECT_EQ(nirq, 1);
}

}  // namespace
}  // namespace zova
