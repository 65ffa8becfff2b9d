// The Cortex-A9 global timer: the 64-bit count and its prescaler, writes while running, the comparators with
// auto-increment, the banked control bits and the saved control.

#include "base/vmstate/vmstate.h"
#include "tests/unit/hw/timer/timer_fixture.h"

namespace zova {
namespace {

enum : hwaddr {
    COUNT_LO = 0x00,
    COUNT_HI = 0x04,
    CONTROL = 0x08,
    STATUS = 0x0c,
    CMP_LO = 0x10,
    CMP_HI = 0x14,
    INC = 0x18
};
constexpr uint32_t ENABLE = 1, COMP = 2, IRQ_EN = 4, AUTOINC = 8;

using A9GtimerTest = SocTimerTest;

TEST_F(A9GtimerTest, NumCpuIsChecked) {
    SysBusDevice* d = sysbus_new("arm.cortex-a9-global-timer");
    LocalError err;
    EXPECT_FALSE(sysbus_realize_and_unref(d, err.out()));
    EXPECT_STREQ(err.message(), "a9_gtimer_realize: num-cpu must be between 1 and 4");
}

TEST_F(A9GtimerTest, CountsAndRefusesWritesWhileRunning) {
    create_for_cpus("arm.cortex-a9-global-timer", 2);
    write(COUNT_LO, 0xfffffff0);
    write(COUNT_HI, 1);
    EXPECT_EQ(read(COUNT_LO), 0xfffffff0u);
    write(CONTROL, ENABLE);
    advance(200);  // 20 counts of 10 ns, carrying into the high word
    EXPECT_EQ(read(COUNT_LO), 4u);
    EXPECT_EQ(read(COUNT_HI), 2u);
    write(COUNT_LO, 0);  // refused while running
    EXPECT_EQ(read(COUNT_LO), 4u);

    // A prescaler of 4 makes a count last 50 ns; stopping freezes the count.
    write(CONTROL, ENABLE | 4 << 8);
    advance(500);
    EXPECT_EQ(read(COUNT_LO), 14u);
    write(CONTROL, 4 << 8);
    advance(5000);
    EXPECT_EQ(read(COUNT_LO), 14u);
}

TEST_F(A9GtimerTest, ComparatorFiresOneCountAfterAndAutoIncrements) {
    create_for_cpus("arm.cortex-a9-global-timer", 2);
    write(CMP_LO, 10);
    write(INC, 7);
    write(CONTROL, ENABLE | COMP | IRQ_EN | AUTOINC);
    // The banked bits merge with the shared ones, and belong to this CPU only.
    EXPECT_EQ(read(CONTROL), ENABLE | COMP | IRQ_EN | AUTOINC);
    EXPECT_EQ(read_region(2, CONTROL), ENABLE);
    advance(100);
    EXPECT_EQ(levels[0], 0);
    advance(10);  // count 11 passes the comparator
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(CMP_LO), 17u);
    write(STATUS, 1);
    EXPECT_EQ(levels[0], 0);
    EXPECT_EQ(levels[1], 0);

    // After a long pause without expiry the comparator moves past the count in whole steps.
    write(CONTROL, ENABLE | COMP | AUTOINC);  // no interrupt: nothing else wakes it
    write(STATUS, 1);
    advance(10000);  // the count is near 1011
    write(CONTROL, ENABLE | COMP | IRQ_EN | AUTOINC);
    const uint32_t cmp = read(CMP_LO);
    const uint32_t count = read(COUNT_LO);
    EXPECT_GE(cmp, count);
    EXPECT_LT(cmp - count, 7u);
    EXPECT_EQ((cmp - 10) % 7, 0u);
    EXPECT_EQ(levels[0], 1);
}

TEST_F(A9GtimerTest, ResetAndSavedControl) {
    create_for_cpus("arm.cortex-a9-global-timer", 1);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    ASSERT_EQ(vmsd->subsections.size(), 1u);
    const VMStateDescription* control = vmsd->subsections[0];
    EXPECT_STREQ(control->name, "arm.cortex-a9-global-timer.control");
    EXPECT_FALSE(control->needed(dev));
    write(CONTROL, ENABLE | COMP);
    EXPECT_TRUE(control->needed(dev));
    write(CMP_LO, 5);
    advance(1000);
    EXPECT_EQ(read(STATUS), 1u);
    device_cold_reset(dev);
    EXPECT_EQ(read(CONTROL), 0u);
    EXPECT_EQ(read(STATUS), 0u);
    EXPECT_EQ(read(COUNT_LO), 0u);
    EXPECT_FALSE(control->needed(dev));
}

}  // namespace
}  // namespace zova
