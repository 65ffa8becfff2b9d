// The Aspeed timer controller: counts from the virtual clock, the minimum and first reload, match and wrap
// events toggling the line, the per-chip registers beyond the control register, the messages and saved state.

#include "base/zom/property.h"
#include "hw/misc/aspeed_scu.h"
#include "machine/device/properties.h"
#include "tests/unit/hw/timer/timer_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr int64_t US = 1000;

class AspeedTimerTest : public SocTimerTest {
protected:
    ~AspeedTimerTest() override {
        if (scu) {
            object_unparent(scu);
        }
    }
    void make(const char* chip) {
        scu = sysbus_new((std::string("aspeed.scu-") + chip).c_str());
        zdev_prop_set_uint32(scu, "silicon-rev", std::string(chip) == "ast2500" ? 0x04010303 : 0x05030303);
        object_property_add_child(object_get_root(), "test-scu", scu);
        ASSERT_TRUE(sysbus_realize_and_unref(scu, &error_abort));
        device_cold_reset(scu);
        create((std::string("aspeed.timer-") + chip).c_str(), 8,
               [&](SysBusDevice* d) { object_property_set_link(d, "scu", scu, &error_abort); });
    }
    /// The registers of timer n (1 to 8).
    static hwaddr base(int n) { return n <= 4 ? hwaddr(n - 1) * 16 : hwaddr(n) * 16; }
    SysBusDevice* scu = nullptr;
};

TEST_F(AspeedTimerTest, CountsWrapsAndToggles) {
    make("ast2600");
    write(base(1) + 4, 10);  // below the minimum of 20 ticks at 1 MHz
    write(0x30, 0x2);        // external clock first, so the minimum is taken at 1 MHz
    write(base(1) + 4, 10);
    EXPECT_EQ(read(base(1) + 4), 20u);
    write(base(1) + 4, 1000);
    EXPECT_EQ(read(base(1)), 1000u);  // disabled: the status is the reload value
    write(0x30, 0x3);
    advance(300 * US);
    EXPECT_EQ(read(base(1)), 700u);
    // Matches 0 and no overflow interrupt: every wrap still toggles the line.
    advance(700 * US);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(read(0x34), 1u);
    advance(1000 * US);
    EXPECT_EQ(levels[0], 0);
    advance(1000 * US);
    EXPECT_EQ(levels[0], 1);
    EXPECT_EQ(rises[0], 2);
    EXPECT_EQ(read(base(1)), 1000u);
    write(0x34, 1);  // ones keep the status bits
    EXPECT_EQ(read(0x34), 1u);
    write(0x34, 0);
    EXPECT_EQ(read(0x34), 0u);

    // A timer enabled with no reload starts counting from its first reload value; later ones only reload.
    write(0x30, 0x3 | 0x30);
    write(base(2) + 4, 500);
    EXPECT_EQ(read(base(2)), 500u);
    advance(100 * US);
    EXPECT_EQ(read(base(2)), 400u);
    write(base(2) + 4, 800);
    EXPECT_EQ(read(base(2)), 700u);

    // Timer 5 with a match value: the line toggles when the count reaches it.
    write(base(5) + 4, 1000);
    write(base(5) + 8, 600);
    write(0x30, 0x33 | (0x2u << 16));
    write(0x30, 0x33 | (0x3u << 16));
    advance(399 * US);
    EXPECT_EQ(levels[4], 0);
    advance(1 * US);
    EXPECT_EQ(levels[4], 1);
    EXPECT_EQ(read(0x34) & 0x10, 0x10u);

    save_reset_load();
    EXPECT_EQ(read(base(5) + 8), 600u);
    EXPECT_EQ(read(0x30), 0x33u | (0x3u << 16));

    write(0x3c, 0x1);  // clears enable of timer 1
    EXPECT_EQ(read(0x30) & 0xff, 0x32u);
}

TEST_F(AspeedTimerTest, ResetLowersTheLine) {
    make("ast2600");
    write(0x30, 0x2);  // the 1 MHz external clock
    write(base(1) + 4, 1000);
    write(0x30, 0x3);
    advance(1000 * US);
    ASSERT_EQ(levels[0], 1);
    device_cold_reset(dev);
    EXPECT_EQ(levels[0], 0);
}

TEST_F(AspeedTimerTest, Ast2500ClearNeedsTheCommand) {
    make("ast2500");
    log.start(LOGMASK_GUEST_ERRORS);
    write(0x30, 0x1);
    write(0x3c, 0x1);
    EXPECT_EQ(read(0x30), 0x1u);
    write(0x38, 0xae << 1);
    EXPECT_EQ(read(0x38), 1u);
    write(0x3c, 0x1);
    EXPECT_EQ(read(0x30), 0x0u);
    write(0x38, 0xea << 1);
    EXPECT_EQ(read(0x38), 0u);
    write(0x30, 0x8);         // pulse mode on timer 1
    write(0x30, 0x80000000);  // and on timer 8
    EXPECT_EQ(read(0x40), 0u);
    EXPECT_EQ(read(0x90), 0u);
    const std::string text = log.take();
    EXPECT_NE(text.find("aspeed_timer_ctrl_pulse_enable: Timer does not support pulse mode\n"), std::string::npos);
    EXPECT_NE(text.find("aspeed_2500_timer_read: Bad offset 0x90\n"), std::string::npos);
}

TEST_F(AspeedTimerTest, EnabledWithoutReloadWaits) {
    make("ast2600");
    // No reload value: the timer must not expire again and again at the same instant.
    write(0x30, 0x7);
    advance(1000 * US);
    EXPECT_LE(rises[0], 1);
    EXPECT_EQ(read(base(1)), 0u);
    // Its first reload value starts it.
    write(base(1) + 4, 100);
    const int before = rises[0];
    advance(1000 * US);
    EXPECT_GE(rises[0], before + 4);
}

// A count written lower than the clock has run since it started puts the start of its period before the clock's 0,
// where it had wrapped to a deadline far ahead that the host timer took as one long past, expiring for ever at the
// same instant.
TEST_F(AspeedTimerTest, ACountWrittenLowSoonAfterStartContinuesFromIt) {
    make("ast2600");
    write(0x30, 0x2);               // the external clock of 1 MHz
    write(base(1) + 4, 4'000'000);  // four seconds, more than the clock has run
    write(base(1) + 8, 3'000'000);  // a match one second into the period
    write(0x30, 0x3);
    write(base(1), 1);  // the match now lies before the clock's 0
    ASSERT_EQ(read(base(1)), 1u);
    advance(1 * US);
    EXPECT_EQ(rises[0], 1);
    EXPECT_EQ(read(base(1)), 4'000'000u);
    advance(10 * US);
    EXPECT_EQ(read(base(1)), 4'000'000u - 10);
    EXPECT_EQ(rises[0], 1);
}

TEST_F(AspeedTimerTest, ApbClockFromTheScu) {
    make("ast2500");
    // 24.75 MHz: 1000 ticks take 40404 ns.
    write(base(3) + 4, 24750);
    write(0x30, 0x100);
    advance(500 * US);
    EXPECT_EQ(read(base(3)), 24750u - 12375u);
}

// 1000 ticks of 24.75 MHz take 40404.04 ns: the match comes in the nanosecond after, not at the one before it.
TEST_F(AspeedTimerTest, AMatchBetweenNanosecondsIsSeen) {
    make("ast2500");
    write(base(3) + 4, 24750);
    write(base(3) + 8, 24750 - 1000);
    write(0x30, 0x100);
    advance(40404);
    EXPECT_EQ(rises[2], 0);
    advance(1);
    EXPECT_EQ(rises[2], 1);
}

TEST_F(AspeedTimerTest, AStoppedApbClockStopsTheTimer) {
    make("ast2500");
    MemoryRegion* scu_regs = sysbus_mmio_get_region(scu, 0);
    memory_region_io_write(scu_regs, 0x000, ASPEED_SCU_PROT_KEY, MO_32, {});
    memory_region_io_write(scu_regs, 0x024, 1u << 19, MO_32, {});  // the PLL off: the APB clock is 0
    write(base(3) + 4, 1000);
    write(0x30, 0x100);
    advance(1000 * US);
    EXPECT_EQ(rises[2], 0);
    EXPECT_EQ(read(base(3)), 1000u);
    write(base(3), 500);
    write(base(3) + 8, 10);  // a match
    advance(1000 * US);
    EXPECT_EQ(rises[2], 0);
}

// A timer's number says which bits of the control register are its own: a stream that gives a timer another number
// than its place is refused, where it had shifted the control register past its width at the timer's next expiry.
TEST_F(AspeedTimerTest, ALoadRefusesATimerNumberedOtherThanItsPlace) {
    make("ast2500");
    write(base(1) + 4, 1000);
    write(0x30, 0x3);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    std::vector<uint8_t> saved = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    saved.push_back(0);                    // the end of the subsections
    constexpr size_t FIRST_TIMER_ID = 16;  // after ctrl, ctrl2, ctrl3 and irq_sts
    ASSERT_EQ(saved[FIRST_TIMER_ID], 0);
    for (const uint8_t id : {uint8_t{1}, uint8_t{7}, uint8_t{8}, uint8_t{212}}) {
        std::vector<uint8_t> bytes = saved;
        bytes[FIRST_TIMER_ID] = id;
        device_cold_reset(dev);
        EXPECT_LT(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); }), 0)
            << int(id);
    }
    device_cold_reset(dev);
    ASSERT_EQ(load_bytes(saved, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, vmsd->version_id); }), 0);
    advance(1000 * US);
    EXPECT_EQ(rises[0], 1);
}

TEST_F(AspeedTimerTest, EveryRegisterOfEachChip) {
    for (const auto& [chip, expected] :
         {std::pair{"ast2400", 0x75a14a813c6e21aeull}, std::pair{"ast2500", 0x770e63b1025a884cull},
          std::pair{"ast2600", 0xa2c422ae46341251ull}, std::pair{"ast1030", 0x92de544921739fa9ull}}) {
        make(chip);
        std::string text = register_sweep_transcript({
            .size = 0x1000,
            .region = mr,
            .reset = [this] { device_cold_reset(dev); },
            .traces = {"aspeed_timer*"},
        });
        for (int i = 0; i < 8; i++) {
            text += std::to_string(levels[size_t(i)]) + std::to_string(rises[size_t(i)]);
        }
        EXPECT_EQ(register_sweep_digest(text), expected) << chip;
        drop_device();
        object_unparent(scu);
        scu = nullptr;
    }
}

}  // namespace
}  // namespace zova
