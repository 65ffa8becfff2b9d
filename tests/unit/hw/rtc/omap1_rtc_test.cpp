// The OMAP310 real-time clock: BCD calendar registers written and read back, 12-hour mode, the periodic and
// alarm interrupts with the status flags, and a stopped clock.

#include "hw/rtc/omap1_rtc.h"

#include <cstdlib>
#include <ctime>
#include <functional>

#include "machine/device/irq.h"
#include "machine/runstate/rtc.h"
#include "tests/unit/hw/dma/dma_fixture.h"
#include "tests/unit/machine/device/register_sweep.h"

namespace zova {
namespace {

constexpr hwaddr SECONDS = 0x00, MINUTES = 0x04, HOURS = 0x08, MONTHS = 0x10, ALARM_SECONDS = 0x20,
                 ALARM_MINUTES = 0x24, ALARM_HOURS = 0x28, ALARM_DAYS = 0x2c, ALARM_MONTHS = 0x30, ALARM_YEARS = 0x34,
                 CTRL = 0x40, STATUS = 0x44, INTERRUPTS = 0x48;

class Omap1RtcTest : public SocDmaTest {
protected:
    Omap1RtcTest() {
        rtc_advance_clock = ZovaClockType::Virtual;
        memory_region_init_container(&container, nullptr, "omap1-rtc-test", UINT64_MAX);
        lines = zova_allocate_irqs(
            [this](int n, int l) {
                level[n] = l;
                pulses[n] += l;
                if (on_level) {
                    on_level(n, l);
                }
            },
            2);
        rtc = omap_rtc_init(&container, 0xfffb4800, lines[0], lines[1], nullptr);
        mr = &rtc->iomem;
    }
    ~Omap1RtcTest() override {
        rtc.reset();
        memory_region_release(&container);
        rtc_advance_clock = saved_clock;
        for (IRQ* irq : lines) {
            zova_free_irq(irq);
        }
    }
    uint32_t r(hwaddr offset) { return read(offset, 1); }
    void w(hwaddr offset, uint32_t value) { write(offset, value, 1); }
    void seconds(int n) { advance(int64_t(n) * 1'000'000'000); }

    ZovaClockType saved_clock = rtc_advance_clock;
    MemoryRegion container;
    std::vector<IRQ*> lines;  // the timer line, then the alarm line
    int level[2] = {};
    int pulses[2] = {};
    std::function<void(int, int)> on_level;
    OmapRtcPtr rtc;
};

TEST_F(Omap1RtcTest, CalendarRegisters) {
    EXPECT_EQ(r(STATUS) & 0x80, 0x80u);
    w(STATUS, 0);
    EXPECT_EQ(r(STATUS) & 0x80, 0u);
    w(SECONDS, 0x59);
    seconds(1);  // the clock is stopped: the registers follow ti all the same
    EXPECT_EQ(r(SECONDS), 0x59u);
    const uint32_t minutes = r(MINUTES);
    w(SECONDS, 0x60);
    seconds(1);
    EXPECT_EQ(r(SECONDS), 0u);
    EXPECT_NE(r(MINUTES), minutes);  // carried
    w(MONTHS, 0x05);
    seconds(1);
    EXPECT_EQ(r(MONTHS), 0x05u);

    w(CTRL, 1 << 3);  // 12-hour mode
    struct Case {
        uint8_t written, read;
        int hour;
    };
    for (const Case& c : {Case{0x92, 0x92, 12}, Case{0x12, 0x12, 0}, Case{0x81, 0x81, 13}}) {
        w(HOURS, c.written);
        seconds(1);
        EXPECT_EQ(r(HOURS), c.read) << int(c.written);
        EXPECT_EQ(rtc->current_tm.tm_hour, c.hour);
    }
    w(CTRL, 0);
    w(HOURS, 0x13);
    seconds(1);
    EXPECT_EQ(r(HOURS), 0x13u);
    EXPECT_EQ(r(CTRL), 0u);

    log.start(LOGMASK_GUEST_ERRORS);
    r(0x1c);
    w(0x54, 0);
    const std::string text = log.take();
    EXPECT_NE(text.find("omap_rtc_read: Bad register 0x00001c\n"), std::string::npos);
    EXPECT_NE(text.find("omap_rtc_write: Bad register 0x000054\n"), std::string::npos);
}

// The alarm is set from the calendar registers as a guest reads them; the host's time zone changes nothing.
TEST_F(Omap1RtcTest, PeriodicAndAlarmInterrupts) {
    struct Zone {
        Zone() {
            setenv("TZ", "UTC-5", 1);
            tzset();
        }
        ~Zone() {
            unsetenv("TZ");
            tzset();
        }
    } zone;
    w(SECONDS, 0x57);
    seconds(1);
    w(CTRL, 1);           // running
    w(INTERRUPTS, 0x05);  // periodic, every minute
    seconds(3);
    EXPECT_EQ(pulses[0], 0);  // the ticks showed 57, 58 and 59
    seconds(1);
    EXPECT_EQ(pulses[0], 1);
    EXPECT_EQ(r(STATUS) & 0x08, 0x08u);
    EXPECT_EQ(r(STATUS) & 0x08, 0u);
    seconds(60);
    EXPECT_EQ(pulses[0], 2);

    // An alarm two seconds ahead.
    w(INTERRUPTS, 0x08);
    const tm now = rtc->current_tm;
    w(ALARM_SECONDS, uint8_t(((now.tm_sec + 2) / 10 << 4) | ((now.tm_sec + 2) % 10)));
    w(ALARM_MINUTES, uint8_t((now.tm_min / 10 << 4) | (now.tm_min % 10)));
    w(ALARM_HOURS, uint8_t((now.tm_hour / 10 << 4) | (now.tm_hour % 10)));
    w(ALARM_DAYS, uint8_t((now.tm_mday / 10 << 4) | (now.tm_mday % 10)));
    w(ALARM_MONTHS, uint8_t(((now.tm_mon + 1) / 10 << 4) | ((now.tm_mon + 1) % 10)));
    w(ALARM_YEARS, uint8_t((now.tm_year % 100 / 10 << 4) | (now.tm_year % 10)));
    seconds(1);
    EXPECT_EQ(level[1], 0);
    seconds(1);
    EXPECT_EQ(level[1], 1);
    EXPECT_EQ(r(STATUS) & 0x40, 0x40u);
    w(STATUS, 0x40);
    EXPECT_EQ(level[1], 0);

    // Stopped, ti stands still and such an alarm never comes.
    w(CTRL, 0);
    rtc->alarm_ti = rtc->ti + 1;
    seconds(5);
    EXPECT_EQ(level[1], 0);
}

// At a full hour the compensation word moves the next tick by its count of 32 kHz cycles. Minus a whole second
// would put it at the instant of the tick just handled; with the clock stopped at the hour, every tick would be
// followed by another at the same instant for ever. Past a bound the test clears the word itself, so that it ends
// either way.
TEST_F(Omap1RtcTest, CompensationOfMinusOneSecondStillMovesOn) {
    w(SECONDS, 0x00);
    w(MINUTES, 0x00);
    w(0x4c, 0x00);
    w(0x50, 0x80);        // -32768 cycles
    w(INTERRUPTS, 0x04);  // periodic, every second
    int64_t last = -1;
    int repeats = 0;
    on_level = [&](int n, int l) {
        if (n != 0 || !l) {
            return;
        }
        const int64_t now = zova_clock_now_ms(rtc_advance_clock);
        if (now == last && ++repeats > 100) {
            rtc->comp_reg = 0;
        }
        last = now;
    };
    w(CTRL, 1 << 2);  // compensation on, the clock stopped
    seconds(2);
    on_level = nullptr;
    EXPECT_EQ(repeats, 0);
    EXPECT_GT(pulses[0], 1);
    EXPECT_EQ(rtc->comp_reg, -32768);
    EXPECT_EQ(r(MINUTES), 0u);
    EXPECT_EQ(r(SECONDS), 0u);
}

// Every byte of the clock, and every half-word, which is of the wrong width, at a fixed time that the sweep's reset
// puts back, with the time and the lines after each sweep; the digests were taken from the clock before its
// registers became a map.
TEST_F(Omap1RtcTest, EveryRegister) {
    const auto fix_time = [this] {
        rtc->ti = 1700000000;
        gmtime_r(&rtc->ti, &rtc->current_tm);
    };
    for (const auto& [access, expected] : {std::pair{1u, 0x3c00e88cad288e71u}, std::pair{2u, 0xd0316ebbf92ec10du}}) {
        omap_rtc_reset(rtc.get());
        fix_time();
        std::string text = register_sweep_transcript({
            .size = 0x60,
            .step = access,
            .access = access,
            .region = mr,
            .reset =
                [&] {
                    omap_rtc_reset(rtc.get());
                    fix_time();
                },
        });
        text += std::to_string(rtc->ti - 1700000000) + " " + std::to_string(rtc->alarm_ti) + " " +
                std::to_string(level[0]) + std::to_string(level[1]) + std::to_string(pulses[0]);
        EXPECT_EQ(register_sweep_digest(text), expected) << access;
    }
}

}  // namespace
}  // namespace zova
