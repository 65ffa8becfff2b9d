// What the tests of I2C targets share: a bus of their own on a controller, and whole transfers on it.

#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "hw/i2c/i2c.h"
#include "machine/device/sysbus.h"
#include "tests/unit/base/async/loop_fixture.h"

namespace zova {

class I2cBusTest : public MainLoopTest {
protected:
    I2cBusTest() {
        sysbus_realize_and_unref(controller, &error_abort);
        bus = I2C_BUS(zdev_get_child_bus(controller, "i2c"));
    }
    ~I2cBusTest() override { drop_controller(); }

    /// Takes the controller away, and the targets on its bus with it; for a fixture whose own things must
    /// outlive them.
    void drop_controller() {
        if (controller) {
            object_unparent(controller);
            // The devices go after a grace period, and say so to the monitors: in this case, not in the next.
            rcu_drain_callbacks();
            controller = nullptr;
        }
    }

    /// One write transfer to `address`: what the target answered to each byte, 0 for an acknowledge.
    std::vector<int> i2c_write_bytes(uint8_t address, const std::vector<uint8_t>& bytes) {
        EXPECT_EQ(i2c_start_send(bus, address), 0);
        std::vector<int> answers;
        for (uint8_t b : bytes) {
            answers.push_back(i2c_send(bus, b));
        }
        i2c_end_transfer(bus);
        return answers;
    }
    /// One read transfer of `count` bytes from `address`, the last of them not acknowledged when `nack`.
    std::vector<uint8_t> i2c_read_bytes(uint8_t address, size_t count, bool nack = false) {
        EXPECT_EQ(i2c_start_recv(bus, address), 0);
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < count; i++) {
            bytes.push_back(i2c_recv(bus));
        }
        if (nack) {
            i2c_nack(bus);
        }
        i2c_end_transfer(bus);
        return bytes;
    }

    /// A write of `command`, then a repeated start and a read of `count` bytes, the last not acknowledged: how
    /// SMBus and PMBus read a command's value.
    std::vector<uint8_t> i2c_command_read(uint8_t address, uint8_t command, size_t count) {
        EXPECT_EQ(i2c_start_send(bus, address), 0);
        i2c_send(bus, command);
        return i2c_read_bytes(address, count, true);
    }

    SysBusDevice* controller = sysbus_new("versatile_i2c");
    I2CBus* bus = nullptr;
};

}  // namespace zova
