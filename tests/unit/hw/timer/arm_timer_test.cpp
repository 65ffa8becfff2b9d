// The SP804 dual timer and the Integrator/CP counter/timers against a virtual clock that the test moves:
// the unit's modes and registers, its interrupt, the shared output, the window decoding and saved state.

#include "base/vmstate/registry.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

enum : hwaddr { LOAD = 0x00, VALUE = 0x04, CONTROL = 0x08, INTCLR = 0x0c, RIS = 0x10, MIS = 0x14, BGLOAD = 0x18 };
constexpr uint32_t ONESHOT = 1, BIT32 = 2, DIV16 = 1 << 2, DIV1_ALT = 3 << 2, IE = 1 << 5, PERIODIC = 1 << 6,
                   ENABLE = 1 << 7;

using ArmTimerTest = SocTimerTest;

TEST_F(ArmTimerTest, Sp804IdentificationAndInitialState) {
    create("sp804", 1);
    const uint32_t id[8] = {0x04, 0x18, 0x14, 0x00, 0x0d, 0xf0, 0x05, 0xb1};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(read(0xfe0 + 4 * hwaddr(i)), id[i]);
    }
    for (hwaddr base : {hwaddr(0), hwaddr(0x20)}) {
        EXPECT_EQ(read(base + LOAD), 0u);
        EXPECT_EQ(read(base + VALUE), 0u);
        EXPECT_EQ(read(base + CONTROL), IE);
        EXPECT_EQ(read(base + RIS), 0u);
    }
    EXPECT_EQ(read(0xf00), 0u);
    EXPECT_EQ(read(0x40), 0u);
    write(0xfe0, 0x55);  // identification is read-only
    EXPECT_EQ(read(0xfe0), 0x04u);
}

TEST_F(ArmTimerTest, PeriodicUnitInterruptsAndReloads) {
    create("sp804", 1);  // 1 MHz: one count a microsecond
    write(LOAD, 100);
    write(CONTROL, ENABLE | PERIODIC | BIT32 | IE);
    advance(40000);
    EXPECT_EQ(read(VALUE), 60u);
    EXPECT_EQ(levels[0], 0);
    advance(60000);
    EXPECT_EQ(read(RIS), 1u);
    EXPECT_EQ(read(MIS), 1u);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(VALUE), 100u);
    write(INTCLR, 0);
    EXPECT_EQ(levels[0], 0);
    advance(100000);
    EXPECT_EQ(levels[0], 1);

    // Without interrupt enable the raw status shows, the masked one and the line do not.
    write(INTCLR, 0);
    write(CONTROL, ENABLE | PERIODIC | BIT32);
    advance(100000);
    EXPECT_EQ(read(RIS), 1u);
    EXPECT_EQ(read(MIS), 0u);
    EXPECT_EQ(levels[0], 0);
    write(CONTROL, ENABLE | PERIODIC | BIT32 | IE);
    EXPECT_EQ(levels[0], 1);
}

TEST_F(ArmTimerTest, BackgroundLoadWaitsForTheNextReloadAndLoadRestarts) {
    create("sp804", 1);
    write(LOAD, 100);
    write(CONTROL, ENABLE | PERIODIC | BIT32);
    advance(30000);
    write(BGLOAD, 500);
    EXPECT_EQ(read(VALUE), 70u);
    EXPECT_EQ(read(LOAD), 500u);
    advance(70000);
    EXPECT_EQ(read(VALUE), 500u);
    advance(100000);
    EXPECT_EQ(read(VALUE), 400u);
    write(LOAD, 1000);
    EXPECT_EQ(read(VALUE), 1000u);
}

TEST_F(ArmTimerTest, CounterWidthsAndPrescalers) {
    struct Case {
        uint32_t control, load;
        int64_t wait_ns;
        uint32_t value;
    } cases[] = {
        // 16-bit free-running wraps from 0 to 0xffff, whatever Load holds.
        {ENABLE, 5, 0xffff * 1000 + 10000, 0xffff - 10},
        // 16-bit periodic uses the whole 32-bit load.
        {ENABLE | PERIODIC, 0x20000, 10000, 0x20000 - 10},
        // 32-bit free-running.
        {ENABLE | BIT32, 5, 10000, 0xffffffff - 10},
        // Divide by 16, and prescale 3 counts at the input clock.
        {ENABLE | PERIODIC | BIT32 | DIV16, 1000, 160000, 990},
        {ENABLE | PERIODIC | BIT32 | DIV1_ALT, 1000, 10000, 990},
    };
    for (const Case& c : cases) {
        create("sp804", 1);
        write(LOAD, c.load);
        write(CONTROL, c.control);
        advance(c.wait_ns);
        EXPECT_EQ(read(VALUE), c.value) << std::hex << c.control;
        drop_device();
    }
}

TEST_F(ArmTimerTest, OneShotStopsAndZeroLoadFiresOnce) {
    create("sp804", 1);
    write(LOAD, 10);
    write(CONTROL, ENABLE | ONESHOT | BIT32 | IE);
    advance(20000);
    EXPECT_EQ(read(VALUE), 0u);
    EXPECT_EQ(levels[0], 1);
    write(INTCLR, 0);
    advance(100000);
    EXPECT_EQ(levels[0], 0);

    // A zero periodic limit gives one interrupt, then the counter stays at 0 while Control still shows it enabled.
    write(0x20 + LOAD, 0);
    write(0x20 + CONTROL, ENABLE | PERIODIC | BIT32 | IE);
    advance(100000);
    EXPECT_EQ(read(0x20 + RIS), 1u);
    write(0x20 + INTCLR, 0);
    advance(100000);
    EXPECT_EQ(read(0x20 + RIS), 0u);
    EXPECT_EQ(read(0x20 + VALUE), 0u);
    EXPECT_EQ(read(0x20 + CONTROL) & ENABLE, ENABLE);
}

TEST_F(ArmTimerTest, Sp804OutputIsEitherUnit) {
    create("sp804", 1);
    write(LOAD, 10);
    write(CONTROL, ENABLE | ONESHOT | BIT32 | IE);
    write(0x20 + LOAD, 20);
    write(0x20 + CONTROL, ENABLE | ONESHOT | BIT32 | IE);
    advance(15000);
    EXPECT_EQ(levels[0], 1);
    advance(10000);
    write(INTCLR, 0);
    EXPECT_EQ(levels[0], 1);  // unit 1 still holds it
    write(0x20 + INTCLR, 0);
    EXPECT_EQ(levels[0], 0);
}

TEST_F(ArmTimerTest, Sp804ClockPropertiesAndSavedState) {
    dev = sysbus_new("sp804");
    zdev_prop_set_uint32(dev, "freq1", 10000000);
    size_t before = 0;
    for (const SaveStateEntry& e : savevm_entries()) {
        before += e.idstr == "arm_timer";
    }
    sysbus_realize_and_unref(dev, &error_abort);
    size_t after = 0;
    for (const SaveStateEntry& e : savevm_entries()) {
        after += e.idstr == "arm_timer";
    }
    EXPECT_EQ(after, before + 2);  // a section for each unit
    mr = sysbus_mmio_get_region(dev, 0);
    write(0x20 + LOAD, 1000);
    write(0x20 + CONTROL, ENABLE | PERIODIC | BIT32);
    advance(10000);
    EXPECT_EQ(read(0x20 + VALUE), 900u);  // 10 MHz

    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    ASSERT_NE(vmsd, nullptr);
    EXPECT_STREQ(vmsd->name, "sp804");
}

TEST_F(ArmTimerTest, IntegratorPitUnitsHaveTheirOwnClocksAndLines) {
    create("integrator_pit", 3);
    for (hwaddr base : {hwaddr(0), hwaddr(0x100), hwaddr(0x200)}) {
        write(base + LOAD, 100000);
        write(base + CONTROL, ENABLE | PERIODIC | BIT32 | IE);
    }
    advance(1000000);
    EXPECT_EQ(read(VALUE), 100000u - 40000u);  // 40 MHz
    EXPECT_EQ(read(0x100 + VALUE), 100000u - 1000u);
    EXPECT_EQ(read(0x200 + VALUE), 100000u - 1000u);
    advance(2000000);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(levels[1], 0);
    write(0x200 + LOAD, 10);
    advance(10000);
    EXPECT_EQ(levels[2], 1);
    EXPECT_EQ(levels[1], 0);
    // Units 3 and above do not exist.
    write(0x300 + LOAD, 5);
    EXPECT_EQ(read(0x300 + LOAD), 0u);
}

}  // namespace
}  // namespace zova
