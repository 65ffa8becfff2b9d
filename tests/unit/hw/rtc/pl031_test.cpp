// The PL031: loading and reading the counter, the match alarm and its interrupt, and the fixed registers.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/async/clock.h"
#include "base/async/loop_hooks.h"
#include "base/async/rcu.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "base/zapi/event.h"
#include "base/zobject/zdict.h"
#include "machine/device/sysbus.h"
#include "machine/memory/mmio.h"
#include "machine/runstate/rtc.h"

namespace zova {
namespace {

constexpr hwaddr DR = 0x00, MR = 0x04, LR = 0x08, CR = 0x0c, IMSC = 0x10, RIS = 0x14, MIS = 0x18, ICR = 0x1c;

class PL031Test : public ::testing::Test {
protected:
    void SetUp() override {
        // The virtual clock stands still here, so the counter moves only when the test loads it.
        saved_clock = rtc_advance_clock;
        rtc_advance_clock = ZovaClockType::Virtual;
        dev = sysbus_new("pl031");
        ASSERT_TRUE(sysbus_realize_and_unref(dev, &error_abort));
        irq = zova_allocate_irq([this](int, int l) { level = l; }, 0);
        sysbus_connect_irq(dev, 0, irq);
        mr = sysbus_mmio_get_region(dev, 0);
    }
    void TearDown() override {
        object_unparent(dev);
        // The device, and an alarm it left armed, go only once a grace period has passed: wait for that, so that
        // the next test's clock holds no timer of this one.
        rcu_drain_callbacks();
        zova_free_irq(irq);
        rtc_advance_clock = saved_clock;
    }
    uint32_t read(hwaddr offset) {
        uint64_t value = 0;
        memory_region_io_read(mr, offset, &value, MO_32, MEMTXATTRS_UNSPECIFIED);
        return uint32_t(value);
    }
    void write(hwaddr offset, uint32_t value) {
        memory_region_io_write(mr, offset, value, MO_32, MEMTXATTRS_UNSPECIFIED);
    }

    ZovaClockType saved_clock{};
    SysBusDevice* dev = nullptr;
    MemoryRegion* mr = nullptr;
    IRQ* irq = nullptr;
    int level = 0;
};

TEST_F(PL031Test, LoadSetsTheCounterAndLeavesLr) {
    write(LR, 0x12345678);
    EXPECT_EQ(read(DR), 0x12345678u);
    EXPECT_EQ(read(LR), 0u);
    write(DR, 5);  // Read-only.
    EXPECT_EQ(read(DR), 0x12345678u);
}

TEST_F(PL031Test, MatchNowRaisesAtOnceAndIcrLowers) {
    write(LR, 1000);
    write(IMSC, 0xff);
    EXPECT_EQ(read(IMSC), 1u);
    write(MR, 999);  // In the past: almost 2^32 seconds ahead, not now.
    EXPECT_EQ(read(RIS), 0u);
    EXPECT_EQ(level, 0);
    write(MR, 1000);
    EXPECT_EQ(read(RIS), 1u);
    EXPECT_EQ(read(MIS), 1u);
    EXPECT_EQ(level, 1);
    write(ICR, 0);
    EXPECT_EQ(level, 1);
    write(ICR, 1);
    EXPECT_EQ(read(RIS), 0u);
    EXPECT_EQ(level, 0);
    // Masked, the status rises but the line does not.
    write(IMSC, 0);
    write(MR, 1000);
    EXPECT_EQ(read(RIS), 1u);
    EXPECT_EQ(read(MIS), 0u);
    EXPECT_EQ(level, 0);
}

TEST_F(PL031Test, ResetClearsTheAlarmButKeepsTheCount) {
    // The clock runs but stands still, so that an armed alarm has a deadline.
    const auto saved_hook = cpu_clock_hooks.virtual_clock_ns;
    cpu_clock_hooks.virtual_clock_ns = [] { return int64_t{5'000'000'000}; };
    zova_clock_enable(ZovaClockType::Virtual, true);
    write(LR, 1000);
    write(IMSC, 1);
    write(MR, 1000);
    ASSERT_EQ(level, 1);
    write(MR, 2000);  // A second alarm armed, the first still pending.
    ASSERT_GE(zova_clock_deadline_all_ns(ZovaClockType::Virtual, TIMER_ATTR_ALL), 0);

    device_cold_reset(dev);
    EXPECT_EQ(level, 0);
    EXPECT_LT(zova_clock_deadline_all_ns(ZovaClockType::Virtual, TIMER_ATTR_ALL), 0) << "the alarm is still armed";
    EXPECT_EQ(read(DR), 1000u);
    for (hwaddr offset : {MR, LR, IMSC, RIS, MIS}) {
        EXPECT_EQ(read(offset), 0u) << "offset 0x" << std::hex << offset;
    }
    zova_clock_enable(ZovaClockType::Virtual, false);
    cpu_clock_hooks.virtual_clock_ns = saved_hook;
}

std::vector<int64_t>* rtc_change_offsets;

// The offset that RTC_CHANGE reports is the guest's time minus the host's: a clock set back is behind it, not
// more than a century ahead.
TEST_F(PL031Test, LoadReportsTheOffsetWithItsSign) {
    std::vector<int64_t> offsets;
    rtc_change_offsets = &offsets;
    const auto saved_sink = zapi_event_sink;
    zapi_event_sink = [](ZapiEvent, ZDict* message) {
        if (std::string(zdict_get_string(message, "event")) == "RTC_CHANGE") {
            rtc_change_offsets->push_back(zdict_get_integer(zdict_get_dict(message, "data"), "offset"));
        }
    };
    rtc_advance_clock = ZovaClockType::Host;
    const auto host_seconds = [] { return zova_clock_now_ns(ZovaClockType::Host) / NANOSECONDS_PER_SECOND; };
    const int64_t deltas[] = {-100, 0, 3600};
    std::vector<std::pair<int64_t, int64_t>> spans;
    for (int64_t delta : deltas) {
        const int64_t before = host_seconds();
        write(LR, uint32_t(before + delta));
        spans.emplace_back(before, host_seconds());
    }
    zapi_event_sink = saved_sink;
    ASSERT_EQ(offsets.size(), 3u);
    // The host clock runs on meanwhile, by however long this thread waits: the device reads it between the two
    // readings around the load, once for the offset and twice for the calendar time it reports.
    for (size_t i = 0; i < 3; i++) {
        const auto [before, after] = spans[i];
        EXPECT_GE(offsets[i], deltas[i] - 2 * (after - before) - 1) << deltas[i];
        EXPECT_LE(offsets[i], deltas[i] + 1) << deltas[i];
    }
}

TEST_F(PL031Test, FixedRegisters) {
    write(CR, 0);
    EXPECT_EQ(read(CR), 1u);
    EXPECT_EQ(read(ICR), 0u);
    EXPECT_EQ(read(0x800), 0u);
    const std::array<uint32_t, 8> id = {0x31, 0x10, 0x14, 0x00, 0x0d, 0xf0, 0x05, 0xb1};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(read(0xfe0 + 4 * i), id[i]);
    }
}

}  // namespace
}  // namespace zova
