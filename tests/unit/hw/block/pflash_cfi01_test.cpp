// Parallel NOR flash with the Intel command set: what a load of its saved state leaves for the machine's start.

#include <gtest/gtest.h>

#include <vector>

#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/block/pflash_cfi01.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/address_space.h"
#include "machine/runstate/runstate.h"
#include "schema/run_state.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/vmstate/memory_channel.h"

namespace zova {
namespace {

class Cfi01Test : public MainLoopTest {
protected:
    Cfi01Test() {
        memory_map_create();
        dev_ = sysbus_new(TYPE_PFLASH_CFI01);
        zdev_prop_set_uint32(dev_, "num-blocks", 4);
        zdev_prop_set_uint64(dev_, "sector-length", 0x10000);
        zdev_prop_set_uint8(dev_, "width", 2);
        zdev_prop_set_string(dev_, "name", "cfi01-test.flash");
        sysbus_realize(dev_, &error_abort);
    }
    ~Cfi01Test() override {
        object_unparent(dev_);
        object_unref(dev_);
        // The chip's memory goes after a grace period; the next chip registers its name again.
        rcu_drain_callbacks();
    }

    int load(const std::vector<uint8_t>& bytes) {
        const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev_)->vmsd;
        return load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev_, vmsd->version_id); });
    }

    SysBusDevice* dev_ = nullptr;
};

// The array goes to the image at the first change of the run state after a load. Two loads before it (a snapshot
// loaded twice while the machine is stopped) leave one handler, which removes itself: each change after that
// must find nothing of the flash's left.
TEST_F(Cfi01Test, TwoLoadsBeforeTheMachineRunsLeaveOneHandler) {
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev_)->vmsd;
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev_, nullptr); });
    // In a stream something always follows the device's state; the load looks at it for subsections.
    bytes.push_back(0);
    ASSERT_EQ(load(bytes), 0);
    ASSERT_EQ(load(bytes), 0);
    vm_state_notify(true, RUN_STATE_RUNNING);
    vm_state_notify(false, RUN_STATE_PAUSED);
    vm_state_notify(true, RUN_STATE_RUNNING);
}

}  // namespace
}  // namespace zova
