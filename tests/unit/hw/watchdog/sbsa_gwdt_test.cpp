// The generic watchdog of Arm servers: its two frames, the offset and the compare value, the two stages and what
// each watchdog action leaves in the device, and its saved state.

#include <gtest/gtest.h>

#include "base/async/loop_hooks.h"
#include "base/async/rcu.h"
#include "base/async/timer.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/watchdog/watchdog.h"
#include "machine/device/sysbus.h"
#include "machine/memory/mmio.h"
#include "machine/runstate/actions.h"
#include "machine/runstate/runstate.h"
#include "schema/run_state.h"
#include "tests/unit/base/async/loop_fixture.h"
#include "tests/unit/base/util/log_capture.h"
#include "tests/unit/base/vmstate/memory_channel.h"

namespace zova {
namespace {

constexpr hwaddr WRR = 0x000, WCS = 0x000, WOR = 0x008, WORU = 0x00C, WCV = 0x010, WCVU = 0x014, W_IIDR = 0xFCC;
constexpr uint32_t EN = 1, WS0 = 2, WS1 = 4;
constexpr int64_t START = 1'000'000;

int64_t fake_now = 0;

class SbsaGwdtTest : public MainLoopTest {
protected:
    SbsaGwdtTest() {
        fake_now = START;
        cpu_clock_hooks.virtual_clock_ns = [] { return fake_now; };
        zova_clock_enable(ZovaClockType::Virtual, true);
        dev = sysbus_new("sbsa_gwdt");
        sysbus_realize_and_unref(dev, &error_abort);
        device_cold_reset(dev);
        irq = zova_allocate_irq([this](int, int l) { level = l; }, 0);
        sysbus_connect_irq(dev, 0, irq);
        refresh = sysbus_mmio_get_region(dev, 0);
        control = sysbus_mmio_get_region(dev, 1);
    }
    ~SbsaGwdtTest() override {
        object_unparent(dev);
        rcu_drain_callbacks();
        zova_free_irq(irq);
        zmp_watchdog_set_action(WATCHDOG_ACTION_RESET, nullptr);
        RunState state;
        vmstop_request_take(&state);
        cpu_clock_hooks.virtual_clock_ns = host_monotonic_ns;
    }

    static uint32_t read(MemoryRegion* mr, hwaddr offset) {
        uint64_t value = 0;
        memory_region_io_read(mr, offset, &value, MO_32, MEMTXATTRS_UNSPECIFIED);
        return uint32_t(value);
    }
    static void write(MemoryRegion* mr, hwaddr offset, uint32_t value) {
        memory_region_io_write(mr, offset, value, MO_32, MEMTXATTRS_UNSPECIFIED);
    }
    uint32_t ctl(hwaddr offset) { return read(control, offset); }
    void ctl(hwaddr offset, uint32_t value) { write(control, offset, value); }
    uint64_t wcv() { return uint64_t(ctl(WCVU)) << 32 | ctl(WCV); }

    /// Moves the clock to `ns`, running the timers on the way.
    void advance_to(int64_t ns) {
        fake_now = ns;
        zova_clock_run_all_expired();
    }

    SysBusDevice* dev = nullptr;
    MemoryRegion* refresh = nullptr;
    MemoryRegion* control = nullptr;
    IRQ* irq = nullptr;
    int level = 0;
    LogCapture log;
};

TEST_F(SbsaGwdtTest, RegistersKeepWhatTheyShould) {
    EXPECT_EQ(read(refresh, W_IIDR), 0x1043Bu);
    EXPECT_EQ(ctl(W_IIDR), 0x1043Bu);
    EXPECT_EQ(read(refresh, WRR), 0u);
    ctl(WCS, 0xFFFFFFFE);  // The status bits are not the guest's to set.
    EXPECT_EQ(ctl(WCS), 0u);
    ctl(WORU, 0x12345678);
    EXPECT_EQ(ctl(WORU), 0x5678u);
    ctl(WOR, 0xDEADBEEF);
    EXPECT_EQ(ctl(WOR), 0xDEADBEEFu);
    ctl(WCV, 0x11);
    ctl(WCVU, 0x22);
    EXPECT_EQ(wcv(), 0x22'00000011u);
    // Read-only and unknown offsets are reported and change nothing.
    write(refresh, W_IIDR, 0);
    ctl(W_IIDR, 0);
    write(refresh, 0x40, 1);
    ctl(0x40, 1);
    EXPECT_EQ(ctl(W_IIDR), 0x1043Bu);
    EXPECT_EQ(read(refresh, 0x40), 0u);
    EXPECT_EQ(ctl(0x40), 0u);
    // Only whole words reach the device.
    EXPECT_FALSE(memory_region_access_ok(control, WCS, 1, false, MEMTXATTRS_UNSPECIFIED));
    EXPECT_FALSE(memory_region_access_ok(control, WCS, 2, true, MEMTXATTRS_UNSPECIFIED));
    EXPECT_FALSE(memory_region_access_ok(refresh, WRR, 2, true, MEMTXATTRS_UNSPECIFIED));
    EXPECT_TRUE(memory_region_access_ok(refresh, WRR, 4, true, MEMTXATTRS_UNSPECIFIED));
}

TEST_F(SbsaGwdtTest, BadAddressesAreLoggedAsGuestErrors) {
    log.start(LOGMASK_GUEST_ERRORS);
    read(refresh, 0x44);
    write(refresh, 0x48, 0);
    write(refresh, W_IIDR, 0);
    read(control, 0x4C);
    write(control, 0x50, 0);
    EXPECT_EQ(log.take(), "bad address in refresh frame read : 0x44\n"
                          "bad address in refresh frame write : 0x48\n"
                          "bad address in refresh frame write : 0xfcc\n"
                          "bad address in control frame read : 0x4c\n"
                          "bad address in control frame write : 0x50\n");
}

TEST_F(SbsaGwdtTest, TwoStagesOfOneOffsetEach) {
    zmp_watchdog_set_action(WATCHDOG_ACTION_NONE, nullptr);
    ctl(WOR, 625);         // 10 us at 62.5 MHz
    EXPECT_EQ(wcv(), 0u);  // Disabled: no deadline yet.
    ctl(WCS, EN);
    EXPECT_EQ(wcv(), uint64_t(START + 10'000));
    // The compare registers are the guest's to read; writing them does not move the deadline.
    ctl(WCV, 0);
    advance_to(START + 9'999);
    EXPECT_EQ(ctl(WCS), EN);
    advance_to(START + 10'000);
    EXPECT_EQ(ctl(WCS), EN | WS0);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(ctl(WCV), 0u);  // The first stage keeps the compare value.
    // A refresh clears the status but leaves the line; it starts a full offset again.
    write(refresh, WRR, 0);
    EXPECT_EQ(ctl(WCS), EN);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(wcv(), uint64_t(START + 20'000));
    advance_to(START + 20'000);
    EXPECT_EQ(ctl(WCS), EN | WS0);
    advance_to(START + 29'999);
    EXPECT_EQ(ctl(WCS), EN | WS0);
    advance_to(START + 30'000);
    EXPECT_EQ(ctl(WCS), EN | WS0 | WS1);
    // With "none" it stays fired and is not armed again until the guest refreshes.
    advance_to(START + 100'000);
    EXPECT_EQ(ctl(WCS), EN | WS0 | WS1);
    // A control write lowers the line.
    ctl(WCS, EN);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(wcv(), uint64_t(START + 110'000));
}

TEST_F(SbsaGwdtTest, OffsetUsesAllFortyEightBits) {
    ctl(WOR, 0xFFFFFFFF);
    ctl(WORU, 0xFFFFFFFF);
    ctl(WCS, EN);
    // (2^48 - 1) ticks of 16 ns: past what 64 bits hold before the division.
    EXPECT_EQ(wcv(), uint64_t(START) + ((uint64_t(1) << 48) - 1) * 16);
    advance_to(START + 1'000'000'000);
    EXPECT_EQ(ctl(WCS), EN);
    // Disabling stops it.
    ctl(WOR, 1);
    ctl(WCS, 0);
    advance_to(START + 2'000'000'000);
    EXPECT_EQ(ctl(WCS), 0u);
}

TEST_F(SbsaGwdtTest, ZeroOffsetFiresAtOnceThenAtTheNextRun) {
    zmp_watchdog_set_action(WATCHDOG_ACTION_PAUSE, nullptr);
    ctl(WCS, EN);
    EXPECT_EQ(wcv(), uint64_t(START));
    // The first stage arms the timer at the same instant, so one run of the timers sees both stages.
    zova_clock_run_all_expired();
    EXPECT_EQ(ctl(WCS), EN | WS0 | WS1);
    EXPECT_EQ(level, 1);
    RunState state;
    ASSERT_TRUE(vmstop_request_take(&state));
    EXPECT_EQ(state, RUN_STATE_WATCHDOG);
}

TEST_F(SbsaGwdtTest, SecondStageResetsTheDeviceUnlessTheMachineKeepsRunning) {
    struct Case {
        WatchdogAction action;
        bool device_reset;
        const char* output;
    };
    const Case cases[] = {
        {WATCHDOG_ACTION_DEBUG, false, "watchdog: timer fired\n"},
        {WATCHDOG_ACTION_NONE, false, ""},
        {WATCHDOG_ACTION_INJECT_NMI, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.action));
        zmp_watchdog_set_action(c.action, nullptr);
        fake_now = START;
        ctl(WORU, 1);
        ctl(WOR, 62'500);  // 1 ms plus 2^32 ticks
        ctl(WCS, EN);
        const int64_t stage = 1'000'000 + (int64_t(1) << 32) * 16;
        advance_to(START + stage);
        log.start(LOGMASK_CPU_RESET);
        testing::internal::CaptureStderr();
        advance_to(START + 2 * stage);
        const std::string output = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.take(), "Watchdog timer expired.\n");
        if (c.output) {
            EXPECT_EQ(output, c.output);
        }
        if (c.device_reset) {
            EXPECT_EQ(ctl(WCS), 0u);
            EXPECT_EQ(ctl(WOR), 0u);
            EXPECT_EQ(ctl(WORU), 0u);
            EXPECT_EQ(wcv(), 0u);
            EXPECT_EQ(ctl(W_IIDR), 0x1043Bu);
        } else {
            EXPECT_EQ(ctl(WCS), EN | WS0 | WS1);
            EXPECT_EQ(ctl(WOR), 62'500u);
            EXPECT_EQ(wcv(), uint64_t(START + stage));
        }
        EXPECT_EQ(level, 1);  // The device reset leaves the line alone.
        ctl(WCS, 0);
    }
}

TEST_F(SbsaGwdtTest, SavedStateKeepsTheDeadline) {
    zmp_watchdog_set_action(WATCHDOG_ACTION_NONE, nullptr);
    ctl(WOR, 625);
    ctl(WORU, 0xABCD);
    ctl(WCS, EN);
    ctl(WOR, 625);  // same offset, new deadline at START + ...
    ctl(WORU, 0);
    ctl(WCVU, 0x77);  // a value that only the saved registers carry
    const uint32_t wcvl = ctl(WCV);
    const VMStateDescription* vmsd = DEVICE_GET_CLASS(dev)->vmsd;
    EXPECT_STREQ(vmsd->name, "sbsa-gwdt");
    std::vector<uint8_t> bytes = saved_bytes([&](ZOVAFile* f) { vmstate_save_state_current(f, vmsd, dev, nullptr); });
    bytes.push_back(0);  // the end of the subsections
    device_cold_reset(dev);
    EXPECT_EQ(ctl(WCS), 0u);
    ASSERT_EQ(load_bytes(bytes, [&](ZOVAFile* f) { return vmstate_load_state(f, vmsd, dev, 1); }), 0);
    EXPECT_EQ(ctl(WCS), EN);
    EXPECT_EQ(ctl(WOR), 625u);
    EXPECT_EQ(ctl(WCVU), 0x77u);
    EXPECT_EQ(ctl(WCV), wcvl);
    advance_to(START + 9'999);
    EXPECT_EQ(ctl(WCS), EN);
    advance_to(START + 10'000);
    EXPECT_EQ(ctl(WCS), EN | WS0);
}

}  // namespace
}  // namespace zova
