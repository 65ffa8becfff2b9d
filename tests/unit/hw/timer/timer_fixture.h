// What the tests of the SoC timers, clocks and watchdogs share: a device on a virtual clock that only the test
// moves, its registers, its output lines, what it logs, and a round trip through its saved state.

#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/loop_hooks.h"
#include "base/async/rcu.h"
#include "base/async/timer.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/clock.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/mmio.h"
#include "tests/unit/machine/device/sysbus_fixture.h"

namespace zova {

inline int64_t timer_test_now = 0;

class SocTimerTest : public SysBusDeviceTest {
protected:
    static constexpr int64_t START = 1'000'000'000;

    SocTimerTest() {
        timer_test_now = START;
        cpu_clock_hooks.virtual_clock_ns = [] { return timer_test_now; };
        zova_clock_enable(ZovaClockType::Virtual, true);
    }
    ~SocTimerTest() override {
        drop_device();
        cpu_clock_hooks.virtual_clock_ns = host_monotonic_ns;
    }

    /// Makes the device, lets `configure` set its properties, realizes and resets it, and captures `lines`
    /// interrupt outputs in `levels`.
    template <class Configure>
    void create(const char* type, int lines, Configure configure) {
        dev = sysbus_new(type);
        configure(dev);
        ASSERT_TRUE(sysbus_realize_and_unref(dev, &error_abort));
        levels.assign(size_t(lines), 0);
        rises.assign(size_t(lines), 0);
        for (int i = 0; i < lines; i++) {
            IRQ* irq = zova_allocate_irq(
                [this](int n, int l) {
                    rises[size_t(n)] += l && !levels[size_t(n)];
                    levels[size_t(n)] = l;
                },
                i);
            irqs.push_back(irq);
            sysbus_connect_irq(dev, i, irq);
        }
        device_cold_reset(dev);
        mr = sysbus_mmio_get_region(dev, 0);
    }
    void create(const char* type, int lines = 0) {
        create(type, lines, [](SysBusDevice*) {});
    }
    /// With "num-cpu" set, for the per-core timers that have an output line for each core.
    void create_for_cpus(const char* type, uint32_t num_cpu) {
        create(type, int(num_cpu), [num_cpu](SysBusDevice* d) { zdev_prop_set_uint32(d, "num-cpu", num_cpu); });
    }

    /// A 32-bit access to another of the device's regions.
    uint32_t read_region(int region, hwaddr offset) {
        uint64_t value = 0;
        EXPECT_EQ(memory_region_io_read(sysbus_mmio_get_region(dev, region), offset, &value, MO_32, {}), MEMTX_OK);
        return uint32_t(value);
    }
    void write_region(int region, hwaddr offset, uint32_t value) {
        EXPECT_EQ(memory_region_io_write(sysbus_mmio_get_region(dev, region), offset, value, MO_32, {}), MEMTX_OK);
    }

    /// Moves the clock on by `ns`, stopping at each deadline on the way to run the timers that expire there.
    void advance(int64_t ns) {
        const int64_t target = timer_test_now + ns;
        for (int guard = 0; guard < 1'000'000; guard++) {
            const int64_t delay = zova_clock_deadline_all_ns(ZovaClockType::Virtual, TIMER_ATTR_ALL);
            if (delay < 0 || timer_test_now + delay > target) {
                break;
            }
            timer_test_now += delay;
            zova_clock_run_all_expired();
        }
        timer_test_now = target;
        zova_clock_run_all_expired();
    }

    std::vector<int> levels;
    std::vector<int> rises;  ///< How often each line has gone from low to high.
};

/// For the devices with a clock input: `clk`, a 25 MHz source for the test to connect.
class ClockedSocTimerTest : public SocTimerTest {
protected:
    ClockedSocTimerTest() {
        clk = clock_new(object_get_root(), "soc-timer-test-clk");
        clock_set_hz(clk, 25'000'000);
    }
    ~ClockedSocTimerTest() override {
        drop_device();
        object_unparent(clk);
    }
    Clock* clk = nullptr;
};

}  // namespace zova
