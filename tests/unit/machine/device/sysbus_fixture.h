// What the tests of a device on the system bus share: the device and its first region, register accesses, the
// interrupt lines a test wires to it, its log, and a round trip through its saved state.

#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "base/async/rcu.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memop.h"
#include "machine/memory/mmio.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/base/vmstate/memory_channel.h"

namespace zova {

/// Names a case of a test over device types after its `type`, with what a test name cannot hold as '_'.
struct NameByDeviceType {
    template <class Case>
    std::string operator()(const testing::TestParamInfo<Case>& info) const {
        std::string name = info.param.type;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    }
};

class SysBusDeviceTest : public MainLoopTest {
protected:
    ~SysBusDeviceTest() override {
        drop_device();
        for (IRQ* irq : irqs) {
            zova_free_irq(irq);
        }
    }

    /// Takes the device away, for a fixture whose own things must outlive it.
    void drop_device() {
        if (dev) {
            object_unparent(dev);
            // The device goes after a grace period; its timers must not run in the next test.
            rcu_drain_callbacks();
            dev = nullptr;
        }
    }

    uint32_t read(hwaddr offset, unsigned size = 4) {
        uint64_t value = 0;
        memory_region_io_read(mr, offset, &value, size_memop(size), MEMTXATTRS_UNSPECIFIED);
        return uint32_t(value);
    }
    void write(hwaddr offset, uint32_t value, unsigned size = 4) {
        memory_region_io_write(mr, offset, value, size_memop(size), MEMTXATTRS_UNSPECIFIED);
    }

    /// Saves the device's state, resets the device and loads the state back.
    void save_reset_load() {
        const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
        ASSERT_NE(vmsd, nullptr);
        std::vector<uint8_t> bytes =
            saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
        bytes.push_back(0);  // the end of the subsections
        device_cold_reset(dev);
        ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); }),
                  0);
    }

    SysBusDevice* dev = nullptr;
    MemoryRegion* mr = nullptr;
    std::vector<IRQ*> irqs;  ///< Freed with the fixture.
    LogCapture log;
};

}  // namespace zova
