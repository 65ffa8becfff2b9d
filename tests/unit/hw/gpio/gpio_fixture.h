// What the GPIO controller tests share: a device on the system bus, its registers, the levels of its interrupt
// and output lines, its input lines, what it logs, and a round trip through its saved state.

#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/sysbus.h"
#include "machine/memory/mmio.h"
#include "tests/unit/machine/device/sysbus_fixture.h"

namespace zova {

class GpioDeviceTest : public SysBusDeviceTest {
protected:
    /// Makes the device, lets `configure` set its properties, realizes and resets it, and records the levels of
    /// `irq_count` interrupts in `irq_levels` and of `out_count` output lines in `out_levels` (-2 until set).
    template <class Configure>
    void create(const char* type, int irq_count, int out_count, Configure configure) {
        dev = sysbus_new(type);
        configure(dev);
        ASSERT_TRUE(sysbus_realize_and_unref(dev, &error_abort));
        irq_levels.assign(size_t(irq_count), 0);
        out_levels.assign(size_t(out_count), -2);
        for (int i = 0; i < irq_count; i++) {
            IRQ* irq = zova_allocate_irq([this](int n, int l) { irq_levels[size_t(n)] = l; }, i);
            irqs.push_back(irq);
            sysbus_connect_irq(dev, i, irq);
        }
        for (int i = 0; i < out_count; i++) {
            IRQ* irq = zova_allocate_irq([this](int n, int l) { out_levels[size_t(n)] = l; }, i);
            irqs.push_back(irq);
            zdev_connect_gpio_out(dev, i, irq);
        }
        device_cold_reset(dev);
        mr = sysbus_mmio_get_region(dev, 0);
    }
    void create(const char* type, int irq_count, int out_count) {
        create(type, irq_count, out_count, [](SysBusDevice*) {});
    }

    /// Drives input line `n` of the device.
    void set_input(int n, int level) { zova_set_irq(zdev_get_gpio_in(dev, n), level); }

    /// The levels of the interrupt lines, then of the output lines, a digit each.
    std::string line_levels() const {
        std::string text;
        for (int level : irq_levels) {
            text += std::to_string(level);
        }
        for (int level : out_levels) {
            text += std::to_string(level);
        }
        return text;
    }

    std::vector<int> irq_levels;
    std::vector<int> out_levels;
};

}  // namespace zova
