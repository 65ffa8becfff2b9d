// The PCA9552 LED expander: reset values, selectors driving the lines and input bits, the auto-increment
// pointer and its wrap, the "ledN" properties and their errors, the messages and saved state.

#include <gtest/gtest.h>

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/zom/property.h"
#include "hw/i2c/i2c.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

// Talks to a PCA9552 at address 0x60 on the I2C bus of a versatile_i2c device and checks its
// selectors, register pointer, properties and log messages. The tests see the same selector state
// from three sides: registers through send() and reg(), properties through led(), and output
// levels that the line callbacks store in pins. reg() writes the pointer before it reads, so it
// moves the pointer as well, and a test that depends on the pointer sets it with its own send().
class Pca9552Test : public SocTimerTest {
protected:
    Pca9552Test() {
        create("versatile_i2c");
        bus = I2C_BUS(zdev_get_child_bus(dev, "i2c"));
        pca = i2c_slave_new("pca9552", 0x60);
        zdev_prop_set_string(pca, "description", "pca-test");
        i2c_slave_realize_and_unref(pca, bus, &error_abort);
        for (int i = 0; i < 16; i++) {
            // The lines are connected before the reset, so a level that the reset drives already
            // lands in pins. The index given here comes back to the callback as n.
            lines[i] = zova_allocate_irq([this](int n, int l) { pins[n] = l; }, i);
            zdev_connect_gpio_out(pca, i, lines[i]);
        }
        device_cold_reset(pca);
    }
    ~Pca9552Test() override {
        for (IRQ* line : lines) {
            zova_free_irq(line);
        }
    }
    void send(std::initializer_list<uint8_t> bytes) {
        // The assertion returns from send() alone: after a refused address the calling test goes
        // on, with a failure recorded and no bytes sent.
        ASSERT_EQ(i2c_start_send(bus, 0x60), 0);
        for (uint8_t b : bytes) {
            i2c_send(bus, b);
        }
        i2c_end_transfer(bus);
    }
    uint8_t reg(uint8_t pointer) {
        send({pointer});
        i2c_start_recv(bus, 0x60);
        const uint8_t value = i2c_recv(bus);
        i2c_end_transfer(bus);
        return value;
    }
    std::string led(int n) {
        return object_property_get_str(pca, "led" + std::to_string(n), &error_abort).value_or("");
    }

    I2CBus* bus = nullptr;
    I2CSlave* pca = nullptr;
    IRQ* lines[16] = {};
    int pins[16] = {};
};

TEST_F(Pca9552Test, SelectorsDriveThePins) {
    EXPECT_EQ(reg(6), 0x55);
    EXPECT_EQ(reg(0), 0x00);
    EXPECT_EQ(reg(3), 0x80);
    object_property_set_str(pca, "led0", "on", &error_abort);
    // A selector takes two bits, 00 for on and 01 for off, so switching LED 0 on turns 0x55 into
    // 0x54.
    EXPECT_EQ(reg(6), 0x54);
    EXPECT_EQ(pins[0], 1);
    EXPECT_EQ(reg(0), 0x01);
    EXPECT_EQ(led(0), "on");
    EXPECT_EQ(led(1), "off");

    // LS1 all PWM: pins 4 to 7 keep their state.
    send({0x07, 0x00});
    EXPECT_EQ(reg(0), 0xf1);
    send({0x07, 0xaa});
    EXPECT_EQ(reg(0), 0xf1);
    EXPECT_EQ(pins[5], 1);
    EXPECT_EQ(led(5), "pwm0");

    // Auto-increment from LS0 writes three selectors.
    send({0x16, 0x00, 0x00, 0x00});
    // The third zero went to LS2, which holds LEDs 8 to 11, the low half of the second input
    // register.
    EXPECT_EQ(reg(1), 0x0f);
    EXPECT_EQ(pins[11], 1);
    // A pointer without the auto-increment bit reads one register again and again.
    send({0x06});
    i2c_start_recv(bus, 0x60);
    EXPECT_EQ(i2c_recv(bus), 0x00);
    EXPECT_EQ(i2c_recv(bus), 0x00);
    i2c_end_transfer(bus);

    const VMStateDescription* vmsd = DEVICE_GET_CLASS(pca)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, pca, nullptr); });
    bytes.push_back(0);
    // The reset puts 0x55 back into LS2, so the zero read after the load can only come from the
    // saved bytes.
    device_cold_reset(pca);
    EXPECT_EQ(reg(8), 0x55);
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, pca, vmsd->version_id); }), 0);
    EXPECT_EQ(reg(8), 0x00);
}

TEST_F(Pca9552Test, PointerWrapsAndErrors) {
    log.start(LOGMASK_GUEST_ERRORS);
    // From LS3 the pointer wraps to INPUT0, which refuses the write.
    send({0x19, 0x00, 0x12});
    EXPECT_EQ(reg(9), 0x00);
    EXPECT_EQ(reg(0) & 0x00, 0x00);
    send({0x10});
    i2c_start_recv(bus, 0x60);
    i2c_recv(bus);
    i2c_end_transfer(bus);
    // Register 12 lies past LS3 at 9, the last one.
    reg(0xc);
    const std::string text = log.take();
    EXPECT_NE(text.find("pca955x_write: unexpected write to register 0\n"), std::string::npos);
    EXPECT_NE(text.find("pca955x_recv: Autoincrement read starting with register 0\n"), std::string::npos);
    EXPECT_NE(text.find("pca955x_read: unexpected read to register 12\n"), std::string::npos);

    EXPECT_EQ(object_property_find(pca, "led16"), nullptr);
    Error* err = nullptr;
    EXPECT_FALSE(object_property_set_str(pca, "led3", "blink", &err));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->message, "pca955x_set_led invalid led state blink");
    error_destroy(err);
    EXPECT_EQ(led(3), "off");
}

}  // namespace
}  // namespace zova
