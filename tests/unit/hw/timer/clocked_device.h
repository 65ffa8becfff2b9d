// A device on a virtual clock that the test moves, with its interrupt lines recorded.

#pragma once

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "base/async/loop_hooks.h"
#include "base/async/rcu.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/mmio.h"
#include "tests/unit/base/async/loop_fixture.h"

namespace zova {

class ClockedDeviceTest : public MainLoopTest {
protected:
    // The clock only moves forwards, from one test to the next too.
    ClockedDeviceTest() {
        cpu_clock_hooks.virtual_clock_ns = [] { return now(); };
        zova_clock_enable(ZovaClockType::Virtual, true);
    }
    ~ClockedDeviceTest() override {
        if (dev) {
            object_unparent(dev);
            // The device goes after a grace period; its timers must not run in the next test.
            rcu_drain_callbacks();
        }
        for (IRQ* irq : irqs_) {
            zova_free_irq(irq);
        }
        cpu_clock_hooks.virtual_clock_ns = host_monotonic_ns;
    }

    static int64_t& now() {
        static int64_t ns = 1000000000;
        return ns;
    }

    /// With "num-cpu" set when `num_cpu` is not 0.
    void make(const char* type, uint32_t num_cpu = 0) {
        dev = sysbus_new(type);
        if (num_cpu) {
            zdev_prop_set_uint32(dev, "num-cpu", num_cpu);
        }
        sysbus_realize_and_unref(dev, &error_abort);
        for (int n = 0; n < 4 && sysbus_has_irq(dev, n); n++) {
            irqs_.push_back(zova_allocate_irq({[this](int line, int l) { level[size_t(line)] = l; }}, n));
            sysbus_connect_irq(dev, n, irqs_.back());
        }
        device_cold_reset(dev);
    }

    /// Moves the clock on by `ns`, running the timers that expire on the way.
    void advance(int64_t ns) {
        const int64_t target = now() + ns;
        for (int guard = 0; guard < 1000000; guard++) {
            const int64_t d = zova_clock_deadline_all_ns(ZovaClockType::Virtual, ~0);
            if (d < 0 || now() + d > target) {
                break;
            }
            now() += d;
            zova_clock_run_all_expired();
        }
        now() = target;
    }

    uint32_t read(hwaddr offset) { return read(0, offset); }
    void write(hwaddr offset, uint32_t value) { write(0, offset, value); }
    uint32_t read(int region, hwaddr offset) {
        uint64_t value = 0;
        EXPECT_EQ(memory_region_io_read(sysbus_mmio_get_region(dev, region), offset, &value, MO_32, {}), MEMTX_OK);
        return uint32_t(value);
    }
    void write(int region, hwaddr offset, uint32_t value) {
        EXPECT_EQ(memory_region_io_write(sysbus_mmio_get_region(dev, region), offset, value, MO_32, {}), MEMTX_OK);
    }

    SysBusDevice* dev = nullptr;
    /// The levels of the device's outputs, -1 until first driven.
    std::array<int, 4> level{-1, -1, -1, -1};

private:
    std::vector<IRQ*> irqs_;
};

}  // namespace zova
