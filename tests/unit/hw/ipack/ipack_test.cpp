// The IndustryPack bus: saved state may not move a module to a slot that its carrier does not have.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "hw/ipack/ipack.h"
#include "machine/device/device.h"
#include "machine/device/properties.h"
#include "tests/unit/base/vmstate/memory_channel.h"

namespace zova {
namespace {

// The bus is embedded in the carrier, so the carrier must outlive whatever is plugged into the
// bus.
struct TestCarrier : Device {
    IPackCarrierBus bus;
};

const TypeRegistration<TestCarrier> test_carrier_type{{.name = "ipack-test-carrier", .parent = TYPE_DEVICE}};
const TypeRegistration<IPackModule, IPackDeviceClass> test_module_type{
    {.name = "ipack-test-module", .parent = TYPE_IPACK_DEVICE}};

// The slot as four bytes, highest first. The value is cast to unsigned before shifting, so -1
// becomes four 0xff bytes.
std::vector<uint8_t> slot_stream(int32_t slot) {
    return {uint8_t(uint32_t(slot) >> 24), uint8_t(uint32_t(slot) >> 16), uint8_t(uint32_t(slot) >> 8), uint8_t(slot)};
}

TEST(IPackBus, SavedSlotMustBeOneOfTheCarriers) {
    BigLockGuard lock;
    auto* carrier = static_cast<TestCarrier*>(zdev_new("ipack-test-carrier"));
    IPackCarrierBus* bus = &carrier->bus;
    // Four slots make 0 to 3 the valid numbers.
    ipack_bus_setup(bus, sizeof *bus, carrier, 4, nullptr);
    Device* dev = zdev_new("ipack-test-module");
    zdev_prop_set_int32(dev, "slot", 2);
    ASSERT_TRUE(zdev_realize_and_unref(dev, bus, &error_abort));
    auto* ip = IPACK_DEVICE(dev);

    // Checking the saved form first proves that the streams built by hand below have the real
    // layout.
    ASSERT_EQ(saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, &vmstate_ipack_device, ip); }),
              slot_stream(2));
    struct Case {
        int32_t slot;
        bool loads;
    };
    // The cases sit on both sides of each limit. 0x10000 has its low 16 bits zero, so a check on a
    // truncated value would take it for slot 0.
    for (const Case c : {Case{0, true}, Case{3, true}, Case{4, false}, Case{-1, false}, Case{0x10000, false}}) {
        // Every case starts from slot 2, so a refused load can be told from one that stored its
        // value.
        ip->slot = 2;
        std::vector<uint8_t> stream = slot_stream(c.slot);
        stream.push_back(0);  // no subsection follows
        const int result = load_bytes(stream, [&](ZOVAFile* f) {
            return vmstate_load_state(f, &vmstate_ipack_device, ip, vmstate_ipack_device.version_id);
        });
        EXPECT_EQ(result, c.loads ? 0 : -EINVAL) << c.slot;
        EXPECT_EQ(ip->slot, c.loads ? c.slot : 2) << "a refused stream leaves the module where it was";
    }

    // The module leaves the bus first, and the deferred callbacks are run before the last
    // reference to the carrier, and with it the bus memory, is dropped.
    object_unparent(dev);
    rcu_drain_callbacks();
    object_unref(carrier);
}

}  // namespace
}  // namespace zova
