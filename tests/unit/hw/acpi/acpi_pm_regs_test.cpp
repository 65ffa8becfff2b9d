// The fixed-hardware register blocks, mapped where a board would put them and driven through guest accesses,
// against a virtual clock that the test moves.

#include "hw/acpi/acpi_pm_regs.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/async/loop_hooks.h"
#include "machine/device/irq.h"
#include "machine/memory/address_space.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/runstate.h"
#include "schema/run_state.h"
#include "tests/unit/base/async/loop_fixture.h"

namespace zova {
namespace {

// Drives the emulated ACPI power-management registers through guest loads and stores, then checks
// the interrupt line, the register contents and any pending shutdown. The fixture places the
// event, control and timer blocks in a 16-byte container at PM_BASE, and the addresses here follow
// that layout. Time comes from fake_now, which tests set directly, or move with advance_to when
// timers have to run on the way. An interrupt change travels from the register code to update_sci,
// through the static `current` pointer, to a handler that records the level in sci_level.
constexpr hwaddr PM_BASE = 0x60000000;
constexpr hwaddr EVT_STS = PM_BASE, EVT_EN = PM_BASE + 2, CNT = PM_BASE + 4, TMR = PM_BASE + 8;

// At namespace scope because the clock hook is a lambda without captures; the constructor sets it
// back to 0 for each test.
int64_t fake_now = 0;

struct AcpiPmRegsTest : MainLoopTest {
    AcpiPmRegsTest() : regs(*new AcpiPmRegs), pm(*new MemoryRegion) {
        // A function-local static, so the page size and the memory map are set up once per process
        // however many fixtures are built. The comma operator fixes the order: page bits first,
        // then the map.
        static const bool memory_ready = (set_preferred_target_page_bits(12), memory_map_create(), true);
        (void)memory_ready;
        fake_now = 0;
        cpu_clock_hooks.virtual_clock_ns = [] { return fake_now; };
        zova_clock_enable(ZovaClockType::Virtual, true);
        sci = zova_allocate_irq([this](int, int level) { sci_level = level; }, 0);

        memory_region_init_container(&pm, nullptr, "pm", 16);
        memory_region_attach_subregion(get_system_memory_root(), PM_BASE, &pm);
        acpi_pm_tmr_init(&regs, update_sci, &pm);
        acpi_pm1_evt_init(&regs, update_sci, &pm);
        // The 2 is the sleep type that stands for S4 on this board; the sleep tests below depend
        // on it.
        acpi_pm1_cnt_init(&regs, &pm, false, false, 2, false);
        acpi_gpe_init(&regs, 4);
    }
    ~AcpiPmRegsTest() override {
        // The timer's expiry is in fake time, so it is cancelled before the hook goes back to the
        // host clock.
        timer_cancel(&regs.tmr.timer);
        memory_region_del_subregion(get_system_memory_root(), &pm);
        cpu_clock_hooks.virtual_clock_ns = host_monotonic_ns;
        zova_free_irq(sci);
    }

    // The board's hook; the test has one machine.
    static void update_sci(AcpiPmRegs* regs) { acpi_update_sci(regs, current->sci); }

    /// Moves the clock on, running the timers that expire on the way.
    void advance_to(int64_t ns) {
        // Stops at each expiry instead of jumping to `ns`, because a callback may arm the timer
        // again inside the interval. A negative expiry means that nothing is armed.
        for (int64_t expiry; (expiry = timer_expiry_ns(&regs.tmr.timer)) >= 0 && expiry <= ns;) {
            // An expiry already in the past must not turn the clock back.
            fake_now = std::max(fake_now, expiry);
            zova_clock_run_all_expired();
            // An unchanged expiry means that the callback did not run, and without the break the
            // loop would never end.
            if (timer_expiry_ns(&regs.tmr.timer) == expiry) {
                ADD_FAILURE() << "the timer did not run at " << expiry;
                break;
            }
        }
        fake_now = ns;
    }

    static inline AcpiPmRegsTest* current = nullptr;
    AcpiPmRegs& regs;
    MemoryRegion& pm;
    IRQ* sci = nullptr;
    int sci_level = 0;
    // Exists for its side effect: member initialisers run before the constructor body, so
    // `current` is set before update_sci is handed to the register code.
    bool registered = (current = this, true);
};

TEST_F(AcpiPmRegsTest, TimerCountsTwentyFourBitsAtItsFrequency) {
    // The timer runs at 3.579545 MHz and fractions of a tick are dropped: 15 us is 53.69 ticks,
    // read as 0x35. At 5 s the count is 17897725, which has wrapped once past 2^24 and leaves
    // 0x1118FD.
    const struct {
        int64_t ns;
        uint32_t value;
    } cases[] = {{0, 0}, {15'000, 0x35}, {1'000'000'000, 0x369E99}, {5'000'000'000, 0x1118FD}};
    for (const auto& c : cases) {
        fake_now = c.ns;
        EXPECT_EQ(address_space_load_u32_le(&system_address_space, TMR), c.value) << c.ns;
        EXPECT_EQ(address_space_load_u8(&system_address_space, TMR), c.value & 0xFF) << c.ns;
    }
    address_space_store_u32_le(&system_address_space, TMR, 0);  // read-only
    EXPECT_EQ(address_space_load_u32_le(&system_address_space, TMR), 0x1118FDu);
}

TEST_F(AcpiPmRegsTest, TimerOverflowRaisesTheInterruptUntilTheGuestClearsIt) {
    acpi_pm_tmr_calc_overflow_time(&regs);
    EXPECT_EQ(regs.tmr.overflow_time, 0x800000);
    address_space_store_u16_le(&system_address_space, EVT_EN, ACPI_BITMASK_TIMER_ENABLE);
    EXPECT_EQ(sci_level, 0);
    // Bit 23 flips after 0x800000 ticks, about 2.34 s.
    advance_to(2'343'000'000);
    EXPECT_EQ(sci_level, 0);
    advance_to(2'344'000'000);
    EXPECT_EQ(sci_level, 1);
    EXPECT_EQ(address_space_load_u16_le(&system_address_space, EVT_STS), ACPI_BITMASK_TIMER_STATUS);

    // Clearing it moves the next overflow half a period on; other bits written are not set.
    address_space_store_u16_le(&system_address_space, EVT_STS, ACPI_BITMASK_TIMER_STATUS | 0x4000);
    EXPECT_EQ(sci_level, 0);
    EXPECT_EQ(regs.tmr.overflow_time, 0x1000000);
    EXPECT_EQ(address_space_load_u16_le(&system_address_space, EVT_STS), 0);
    // 0x1000000 ticks take about 4.687 s, so this is just past the second overflow.
    advance_to(4'688'000'000);
    EXPECT_EQ(sci_level, 1);

    // With the enable bit off the overflow is still seen, but interrupts nothing.
    address_space_store_u16_le(&system_address_space, EVT_EN, 0);
    EXPECT_EQ(sci_level, 0);
    EXPECT_FALSE(timer_pending(&regs.tmr.timer));
}

TEST_F(AcpiPmRegsTest, PowerButtonNeedsItsEnableBit) {
    // Puts the next overflow at 0x800000 ticks; the clock stays at 0 here, so the button's bit is
    // the only status expected.
    acpi_pm_tmr_calc_overflow_time(&regs);
    acpi_pm1_evt_power_down(&regs);
    EXPECT_EQ(regs.evt.sts, 0);
    address_space_store_u16_le(&system_address_space, EVT_EN, ACPI_BITMASK_POWER_BUTTON_ENABLE);
    EXPECT_EQ(address_space_load_u16_le(&system_address_space, EVT_EN), ACPI_BITMASK_POWER_BUTTON_ENABLE);
    acpi_pm1_evt_power_down(&regs);
    EXPECT_EQ(regs.evt.sts, ACPI_BITMASK_POWER_BUTTON_STATUS);
    EXPECT_EQ(sci_level, 1);
    acpi_pm1_evt_reset(&regs);
    EXPECT_EQ(regs.evt.sts | regs.evt.en, 0);
}

TEST_F(AcpiPmRegsTest, GeneralPurposeEventsInterruptWhenEnabled) {
    acpi_pm_tmr_calc_overflow_time(&regs);
    acpi_send_gpe_event(&regs, sci, 0x02);
    EXPECT_EQ(sci_level, 0);
    EXPECT_EQ(acpi_gpe_ioport_readb(&regs, 0), 0x02u);
    acpi_gpe_ioport_writeb(&regs, 2, 0x02);  // the enable half
    EXPECT_EQ(acpi_gpe_ioport_readb(&regs, 2), 0x02u);
    // The byte accessors are called directly, not through a mapped region, so the test recomputes
    // the line itself before checking it.
    acpi_update_sci(&regs, sci);
    EXPECT_EQ(sci_level, 1);
    acpi_gpe_ioport_writeb(&regs, 0, 0x02);  // write one to clear
    acpi_update_sci(&regs, sci);
    EXPECT_EQ(sci_level, 0);
    EXPECT_EQ(acpi_gpe_ioport_readb(&regs, 0), 0u);
    acpi_gpe_reset(&regs);
    EXPECT_EQ(acpi_gpe_ioport_readb(&regs, 2), 0u);
}

TEST_F(AcpiPmRegsTest, ControlBlockKeepsAllButSleepEnable) {
    address_space_store_u16_le(&system_address_space, CNT, 3 << 10 | ACPI_BITMASK_SCI_ENABLE);  // type 3, no enable
    EXPECT_EQ(address_space_load_u16_le(&system_address_space, CNT), 3 << 10 | ACPI_BITMASK_SCI_ENABLE);
    EXPECT_EQ(pending_shutdown_get(), SHUTDOWN_CAUSE_NONE);
    // The last argument asks for SCI_ENABLE to be cleared. Once acpi_only is set below, reset
    // turns the bit on and the same request no longer clears it.
    acpi_pm1_cnt_update(&regs, false, true);
    EXPECT_EQ(regs.cnt.cnt & ACPI_BITMASK_SCI_ENABLE, 0);
    regs.cnt.acpi_only = true;
    acpi_pm1_cnt_reset(&regs);
    EXPECT_EQ(regs.cnt.cnt, ACPI_BITMASK_SCI_ENABLE);
    acpi_pm1_cnt_update(&regs, false, true);
    EXPECT_EQ(regs.cnt.cnt, ACPI_BITMASK_SCI_ENABLE);
}

// The type field starts at bit 10, so 5 is stored as 0x1400. The enable bit acts as a trigger and
// does not read back, while the type does.
TEST_F(AcpiPmRegsTest, SleepTypeFiveIsNotTheS4ValueAndDoesNothing) {
    address_space_store_u16_le(&system_address_space, CNT, 5 << 10 | ACPI_BITMASK_SLEEP_ENABLE);
    EXPECT_EQ(pending_shutdown_get(), SHUTDOWN_CAUSE_NONE);
    EXPECT_EQ(address_space_load_u16_le(&system_address_space, CNT), 5 << 10);
}

TEST_F(AcpiPmRegsTest, SleepTypeZeroShutsDown) {
    // The power-off request outlives the test, so it is made in a child process.
    EXPECT_EXIT(
        {
            address_space_store_u16_le(&system_address_space, CNT, ACPI_BITMASK_SLEEP_ENABLE);
            exit(pending_shutdown_get() == SHUTDOWN_CAUSE_GUEST_SHUTDOWN ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(AcpiPmRegsTest, SleepTypeOfS4ShutsDown) {
    // The power-off request outlives the test, so it is made in a child process.
    EXPECT_EXIT(
        {
            address_space_store_u16_le(&system_address_space, CNT, 2 << 10 | ACPI_BITMASK_SLEEP_ENABLE);
            exit(pending_shutdown_get() == SHUTDOWN_CAUSE_GUEST_SHUTDOWN ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(AcpiPmRegsTest, WakeUpReasonsSetTheirStatusBits) {
    const struct {
        WakeupReason reason;
        uint16_t sts;
    } cases[] = {{WakeupReason::Rtc, 0x8400}, {WakeupReason::PmTimer, 0x8001}, {WakeupReason::Other, 0x8100}};
    for (const auto& c : cases) {
        // Cleared for each case so that bits from the previous reason cannot satisfy the check.
        // Bit 15 is the wake status, and the reason adds RTC (0x0400), timer (0x0001) or, for
        // Other, power button (0x0100).
        regs.evt.sts = 0;
        WakeupReason reason = c.reason;
        regs.wakeup.notify(&regs.wakeup, &reason);
        EXPECT_EQ(regs.evt.sts, c.sts);
    }
}

// The six bytes are indexed by sleep state, S0 to S5. S4 holds its type with bit 7 added, 2 | 0x80
// = 0x82; passing true for both flags leaves the S3 and S4 types without the bit.
TEST(AcpiSystemStates, AvailableStatesCarryBitSeven) {
    EXPECT_EQ(acpi_system_states(false, false, 2), (std::vector<uint8_t>{0x80, 0, 0, 0x81, 0x82, 0x80}));
    EXPECT_EQ(acpi_system_states(true, true, 2), (std::vector<uint8_t>{0x80, 0, 0, 0x01, 0x02, 0x80}));
}

}  // namespace
}  // namespace zova
