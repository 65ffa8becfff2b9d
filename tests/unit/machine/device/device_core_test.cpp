// The device core's guards against input from users and streams: array properties, masked words, buses that
// fail to realize, clocks, and devices that the monitor unrealizes and realizes again.

#include <gtest/gtest.h>

#include "base/async/big_lock.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/vmstate/vmstate.h"
#include "base/zobject/zdict.h"
#include "base/zom/property.h"
#include "base/zom/user_creatable.h"
#include "machine/device/bus.h"
#include "machine/device/clock.h"
#include "machine/device/device.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/device_add/device_add.h"
#include "machine/memory/address_space.h"
#include "tests/unit/base/vmstate/memory_channel.h"

namespace zova {
namespace {

// Registers small device and bus types and drives the device core through them: values go in as
// text or numbers, and the checks look at both the error message and the field behind the
// property. The fixture gives each of its tests a fresh switch that is never realized. The clock
// tests feed hand-built stream bytes to the clock's state description and check its conversions by
// number. The last test takes a system bus device through forty unrealize and realize rounds, then
// checks that mapping, priority, wiring and names are as they were set up before the rounds.
struct Switch : Device {
    std::vector<uint32_t> ports;
    uint64_t features = 0;
};

constexpr Property switch_properties[] = {
    PROPERTY_ARRAY(Switch, ports, "ports"),
    PROPERTY_MASKED(Switch, features, "features", 0xff),
};

void switch_class_init(DeviceClass* dc, void*) { device_class_set_props(dc, switch_properties); }

const TypeRegistration<Switch> switch_type{{
    .name = "test-switch",
    .parent = TYPE_DEVICE,
    .class_init = hook<switch_class_init>,
}};

class DeviceCoreTest : public testing::Test {
protected:
    // Adopts the reference that zdev_new returns instead of adding one, so dropping `s` releases
    // it.
    DeviceCoreTest() : s(Ref<Switch>::adopt(zdev_new<Switch>("test-switch"))) {}

    /// Sets the properties in the order given, as text, the way the command line gives them.
    std::string set_from_text(std::initializer_list<std::pair<const char*, const char*>> entries) {
        const Ref<ZDict> props = make_ref<ZDict>();
        for (const auto& [key, value] : entries) {
            zdict_put_string(props.get(), key, value);
        }
        LocalError err;
        object_set_properties_from_keyval(s.get(), props.get(), false, err.out());
        return err.message();
    }

    Ref<Switch> s;
};

/// A device of a hotpluggable class with no bus and no machine handler, such as one named by its path, refuses
/// the unplug with an error.
TEST_F(DeviceCoreTest, UnplugWithoutAHandlerIsRefused) {
    LocalError err;
    zdev_unplug(s.get(), err.out());
    EXPECT_STREQ(err.message(), "Device 'test-switch' does not support hotplugging");
}

TEST_F(DeviceCoreTest, ArrayLengthIsSetBeforeItsElements) {
    // The length comes last here, yet both elements must land. An element can only be stored once
    // the vector has its size, so the setter has to apply len-ports ahead of the order given.
    EXPECT_EQ(set_from_text({{"ports[1]", "7"}, {"ports[0]", "5"}, {"len-ports", "2"}}), "");
    ASSERT_EQ(s->ports.size(), 2u);
    EXPECT_EQ(s->ports[0], 5u);
    EXPECT_EQ(s->ports[1], 7u);
}

TEST_F(DeviceCoreTest, ArrayLengthHasABound) {
    // 4294967295 is the largest 32-bit value, so a missing bound would show as a huge allocation.
    // The vector must still be empty after the refusal.
    EXPECT_EQ(set_from_text({{"len-ports", "4294967295"}}),
              "Property test-switch.len-ports doesn't take value 4294967295 (maximum: 65535)");
    EXPECT_TRUE(s->ports.empty());
    // The first value above the maximum, which pins the limit exactly.
    EXPECT_EQ(set_from_text({{"len-ports", "65536"}}),
              "Property test-switch.len-ports doesn't take value 65536 (maximum: 65535)");
    EXPECT_TRUE(s->ports.empty());
}

TEST_F(DeviceCoreTest, RefusedMaskedValueIsNotStored) {
    // Stores a value within the mask first, so that the last check can tell a field left alone
    // from one that was cleared.
    ASSERT_TRUE(object_property_set_uint(s.get(), "features", 0x81, &error_abort));
    LocalError err;
    // 0x100 is bit 8, the lowest bit outside 0xff.
    EXPECT_FALSE(object_property_set_uint(s.get(), "features", 0x100, err.out()));
    EXPECT_STREQ(err.message(), "Property value for 'features' has bits outside mask '0xff'");
    EXPECT_EQ(s->features, 0x81u);
}

// Counts the runs of its unrealize hook, which shows whether the core calls it for a bus that
// never became realized.
struct FailingBus : Bus {
    int unrealized = 0;
};

// The hook returns nothing, so the error it sets is the sole sign of failure that the core can act
// on.
void failing_bus_realize(FailingBus*, Error** errp) { error_set_msg(errp, "the bus has no power"); }
void failing_bus_unrealize(FailingBus* bus) { ++bus->unrealized; }

void failing_bus_class_init(BusClass* bc, void*) {
    bc->realize = hook<failing_bus_realize>;
    bc->unrealize = hook<failing_bus_unrealize>;
}

const TypeRegistration<FailingBus, BusClass> failing_bus_type{{
    .name = "test-failing-bus",
    .parent = TYPE_BUS,
    .class_init = hook<failing_bus_class_init>,
}};

TEST_F(DeviceCoreTest, BusWhoseRealizeFailsStaysUnrealized) {
    auto* bus = zbus_new<FailingBus>("test-failing-bus", s.get(), "fbus");
    LocalError err;
    EXPECT_FALSE(zbus_realize(bus, err.out()));
    EXPECT_STREQ(err.message(), "the bus has no power");
    EXPECT_FALSE(bus->realized);
    // Unrealizing a bus that is not realized must do nothing: the hook would otherwise undo work
    // that realize never finished.
    zbus_unrealize(bus);
    EXPECT_EQ(bus->unrealized, 0);
}

TEST(ClockTest, DividerOfZeroFromAStreamIsRefused) {
    Ref<Clock> clk = Ref<Clock>::adopt(object_new<Clock>(TYPE_CLOCK));
    const std::string sub = "clock/muldiv";
    std::vector<uint8_t> bytes = {0, 0, 0, 0, 0, 0, 0, 0x10, 5, uint8_t(sub.size())};
    bytes.insert(bytes.end(), sub.begin(), sub.end());
    // Big-endian words follow the subsection's name. The second is the multiplier, 3, and the
    // third the divider, 0; one more byte ends the data.
    bytes.insert(bytes.end(), {0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0});
    const int result = load_bytes(
        bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, &vmstate_clock, clk.get(), vmstate_clock.version_id); });
    EXPECT_EQ(result, -EINVAL);
    EXPECT_NE(clk->divider, 0u);

    // The second byte from the end is the low byte of the divider, which turns from 0 to 2. The
    // rest is unchanged, so the divider alone caused the refusal above.
    bytes[bytes.size() - 2] = 2;
    EXPECT_EQ(load_bytes(bytes,
                         [&](ZOVAFile* f) {
                             return vmstate_load_state(f, &vmstate_clock, clk.get(), vmstate_clock.version_id);
                         }),
              0);
    EXPECT_EQ(clk->multiplier, 3u);
    EXPECT_EQ(clk->divider, 2u);
}

TEST(ClockTest, TicksAndNanoseconds) {
    Ref<Clock> clk = Ref<Clock>::adopt(object_new<Clock>(TYPE_CLOCK));
    EXPECT_EQ(clock_ns_to_ticks(clk.get(), 5000), 0u);  // Stopped.
    // At 1 MHz a tick lasts 1000 ns, so 5 ticks and 5000 ns convert into each other.
    clk->period = clock_period_from_hz(1000000);
    EXPECT_EQ(clock_ticks_to_ns(clk.get(), 5), 5000u);
    EXPECT_EQ(clock_ns_to_ticks(clk.get(), 5000), 5u);
    // The product does not fit in 64 bits; the result is held at INT64_MAX instead of wrapping.
    EXPECT_EQ(clock_ticks_to_ns(clk.get(), UINT64_MAX), uint64_t(INT64_MAX));
    clk->period = clock_period_from_hz(3);
    EXPECT_EQ(clock_ticks_to_ns(clk.get(), 3), 999999999u);  // The period is rounded down.
}

}  // namespace
}  // namespace zova

namespace zova {
namespace {

/// Makes all it has in its realize: regions with and without a name, pins of both kinds and a clock.
struct Remade : SysBusDevice {
    MemoryRegion named;
    MemoryRegion unnamed;
    IRQ* irq = nullptr;
    Clock* clk = nullptr;
    int level = 0;
};

void remade_set_input(Remade* s, int, int level) { s->level = level; }

// Runs again on the same fields in each round, so every name and list entry from the round before
// must be gone by then. The order of the sysbus_init_mmio calls fixes the indexes that the test
// maps: 0 for `named`, 1 for `unnamed`.
void remade_realize(Remade* s, Error**) {
    memory_region_init_container(&s->named, s, "remade", 0x100);
    memory_region_init_container(&s->unnamed, s, "", 0x100);
    sysbus_init_mmio(s, &s->named);
    sysbus_init_mmio(s, &s->unnamed);
    sysbus_init_irq(s, &s->irq);
    zdev_init_gpio_in(s, hook<remade_set_input>, 2);
    s->clk = zdev_init_clock_in(s, "clk");
}

void remade_class_init(DeviceClass* dc, void*) { dc->realize = hook<remade_realize>; }

const TypeRegistration<Remade> remade_type{{
    .name = "test-remade",
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<remade_class_init>,
}};

void remade_line(int* level, int, int value) { *level = value; }

TEST(RealizeAgain, WhatARealizeMadeIsMadeAfreshWhereItWasAndWiredAsBefore) {
    BigLockGuard lock;
    // A static initializer runs once per process, so repeating the test does not create the memory
    // map again.
    static const bool memory_ready = (memory_map_create(), true);
    (void)memory_ready;
    int level = 0;
    IRQ* line = zova_allocate_irq({remade_line, &level}, 0);
    object_property_add_child(container_get(zdev_get_machine(), "/unattached"), "remade-line[*]", line);
    // The container holds the line from here on, until the object_unparent at the end.
    object_unref(line);

    auto* s = zdev_new<Remade>("test-remade");
    // The device gets its parent before it is realized, so it outlives the reference that
    // sysbus_realize_and_unref drops.
    object_property_add_child(container_get(zdev_get_machine(), "/peripheral"), "remade", s);
    ASSERT_TRUE(sysbus_realize_and_unref(s, &error_abort));
    sysbus_mmio_map(s, 0, 0x10000);
    // Priority 3 differs from a plain mapping's, so losing it in a round would show.
    sysbus_mmio_map_overlap(s, 1, 0x20000, 3);
    sysbus_connect_irq(s, 0, line);
    // Rounds enough to run out of region slots and to clash on every name, if any were kept.
    for (int round = 0; round < 40; round++) {
        ASSERT_TRUE(object_property_set_bool(s, "realized", false, &error_abort));
        ASSERT_TRUE(object_property_set_bool(s, "realized", true, &error_abort));
    }
    // Entries kept from earlier rounds would add up: two regions in each of 41 realizes make 82.
    ASSERT_EQ(s->num_mmio, 2);
    EXPECT_EQ(s->mmio[0].addr, 0x10000u);
    EXPECT_EQ(s->named.container, get_system_memory_root());
    EXPECT_EQ(s->mmio[1].addr, 0x20000u);
    EXPECT_EQ(s->unnamed.container, get_system_memory_root());
    EXPECT_EQ(s->unnamed.priority, 3);
    // A reference left behind by any round would raise this count.
    EXPECT_EQ(s->unnamed.ref, 1u);
    EXPECT_EQ(sysbus_get_connected_irq(s, 0), line);
    zova_set_irq(s->irq, 1);
    EXPECT_EQ(level, 1);
    // Two input pins are numbered 0 and 1. An index of 2 would mean that old pins had kept their
    // names.
    EXPECT_TRUE(object_property_find(s, "unnamed-gpio-in[1]"));
    EXPECT_FALSE(object_property_find(s, "unnamed-gpio-in[2]"));
    zova_set_irq(zdev_get_gpio_in(s, 1), 1);
    EXPECT_EQ(s->level, 1);
    EXPECT_EQ(s->clocks.size(), 1u);
    EXPECT_EQ(zdev_get_clock_in(s, "clk"), s->clk);

    object_unparent(s);
    object_unparent(line);
    rcu_drain_callbacks();
}

}  // namespace
}  // namespace zova
