// The TWL92230 power-management companion chip, an I2C target: regulator controls that are only stored, a 16-bit
// interrupt status and mask, three GPIO lines, the power button, MMC control bytes and a real-time clock with an
// alarm, a periodic interrupt and a calibration word. The clock keeps a seconds offset against the RTC base and
// ticks once a second on the RTC clock for its interrupts.

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/stream.h"
#include "base/vmstate/vmstate.h"
#include "hw/i2c/i2c.h"
#include "hw/rtc/bcd.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/runstate/rtc.h"

namespace zova {
namespace {

// The I2C callbacks keep a register pointer: the first byte of a write transfer sets it, and each
// further byte written or read goes through menelaus_write or menelaus_read and advances it.
// Events set bits in status, and menelaus_update then drives the interrupt output from status and
// mask. The clock's time is not stored but computed from sec_offset when needed, while a timer
// ticks each second to count down to the alarm and to the next calibration. Time registers fill a
// pending time that takes effect through RTC_UPDATE, whereas alarm registers act at once.
// Migration sends the time left to the next tick and rebuilds the alarm countdown after loading.
constexpr char TYPE_TWL92230[] = "twl92230";

// Values within a group must stay consecutive and in this order: the read and write switches use
// case ranges over them and index the register arrays by the distance from the group's first
// register.
enum Reg : uint8_t {
    MENELAUS_REV = 0x01,
    MENELAUS_VCORE_CTRL1 = 0x02,
    MENELAUS_VCORE_CTRL2 = 0x03,
    MENELAUS_VCORE_CTRL3 = 0x04,
    MENELAUS_VCORE_CTRL4 = 0x05,
    MENELAUS_VCORE_CTRL5 = 0x06,
    MENELAUS_DCDC_CTRL1 = 0x07,
    MENELAUS_DCDC_CTRL2 = 0x08,
    MENELAUS_DCDC_CTRL3 = 0x09,
    MENELAUS_LDO_CTRL1 = 0x0a,
    MENELAUS_LDO_CTRL2 = 0x0b,
    MENELAUS_LDO_CTRL3 = 0x0c,
    MENELAUS_LDO_CTRL8 = 0x11,
    MENELAUS_SLEEP_CTRL1 = 0x12,
    MENELAUS_SLEEP_CTRL2 = 0x13,
    MENELAUS_DEVICE_OFF = 0x14,
    MENELAUS_OSC_CTRL = 0x15,
    MENELAUS_DETECT_CTRL = 0x16,
    MENELAUS_INT_MASK1 = 0x17,
    MENELAUS_INT_MASK2 = 0x18,
    MENELAUS_INT_STATUS1 = 0x19,
    MENELAUS_INT_STATUS2 = 0x1a,
    MENELAUS_INT_ACK1 = 0x1b,
    MENELAUS_INT_ACK2 = 0x1c,
    MENELAUS_GPIO_CTRL = 0x1d,
    MENELAUS_GPIO_IN = 0x1e,
    MENELAUS_GPIO_OUT = 0x1f,
    MENELAUS_BBSMS = 0x20,
    MENELAUS_RTC_CTRL = 0x21,
    MENELAUS_RTC_UPDATE = 0x22,
    MENELAUS_RTC_SEC = 0x23,
    MENELAUS_RTC_MIN = 0x24,
    MENELAUS_RTC_HR = 0x25,
    MENELAUS_RTC_DAY = 0x26,
    MENELAUS_RTC_MON = 0x27,
    MENELAUS_RTC_YR = 0x28,
    MENELAUS_RTC_WKDAY = 0x29,
    MENELAUS_RTC_AL_SEC = 0x2a,
    MENELAUS_RTC_AL_MIN = 0x2b,
    MENELAUS_RTC_AL_HR = 0x2c,
    MENELAUS_RTC_AL_DAY = 0x2d,
    MENELAUS_RTC_AL_MON = 0x2e,
    MENELAUS_RTC_AL_YR = 0x2f,
    MENELAUS_RTC_COMP_MSB = 0x30,
    MENELAUS_RTC_COMP_LSB = 0x31,
    MENELAUS_S1_PULL_EN = 0x32,
    MENELAUS_S1_PULL_DIR = 0x33,
    MENELAUS_S2_PULL_EN = 0x34,
    MENELAUS_S2_PULL_DIR = 0x35,
    MENELAUS_MCT_CTRL1 = 0x36,
    MENELAUS_MCT_CTRL2 = 0x37,
    MENELAUS_MCT_CTRL3 = 0x38,
    MENELAUS_MCT_PIN_ST = 0x39,
    MENELAUS_DEBOUNCE1 = 0x3a,
};

// RTC_CTRL
constexpr uint8_t RTC_ENABLE = 1 << 0;
constexpr uint8_t RTC_ALARM = 1 << 1;
constexpr uint8_t RTC_12HOUR = 1 << 2;

// Interrupt status bits
constexpr uint16_t INT_PERIODIC = 1 << 8;
// These bits lie in the high byte of status, so the guest sees them shifted down by eight:
// INT_ALARM reads as 0x02 in INT_STATUS2 and is cleared by writing 0x02 to INT_ACK2.
constexpr uint16_t INT_ALARM = 1 << 9;
constexpr uint16_t INT_RTC_ERROR = 1 << 10;
constexpr uint16_t INT_PWRBTN = 1 << 11;

constexpr int OUT_IRQ = 3;  // after the three GPIO outputs
// Input lines below this one are the GPIO inputs.
constexpr int IN_PWRBTN = 3;

// Holds the clock's registers together with its countdowns. RTC_ENABLE in ctrl decides how next is
// to be read, so the two must change together, through menelaus_rtc_start and menelaus_rtc_stop.
struct MenelausRtc {
    uint8_t ctrl = 0;
    // Kept unsigned so that its bytes can be written separately, but used as a signed 16-bit
    // number.
    uint16_t comp = 0;
    Timer hz_tm;
    int64_t next = 1000;  // running: when the next tick is due, in ms; stopped: how long it is still away
    // Scratch space: menelaus_rtc_update overwrites it from sec_offset before it is used.
    std::tm tm{};
    std::tm new_time{};  // written through the time registers, applied by RTC_UPDATE
    std::tm alm{};
    // The years reach 2165, further from the RTC base than 32 bits of seconds do.
    int64_t sec_offset = 0;
    // Ticks left until the alarm. The alarm is raised on the tick that brings this to exactly
    // zero, so a negative count means that its moment has passed.
    int64_t alm_sec = 1800;
    // Ticks left until the calibration word is applied again.
    int32_t next_comp = 1800;
};

struct MenelausState : I2CSlave {
    // Nonzero while the next byte received is a register address rather than data.
    int32_t firstbyte = 0;
    uint8_t reg = 0;
    std::array<uint8_t, 5> vcore{};
    std::array<uint8_t, 3> dcdc{};
    std::array<uint8_t, 8> ldo{};
    std::array<uint8_t, 2> sleep{};
    uint8_t osc = 0;
    uint8_t detect = 0;
    uint16_t mask = 0;
    uint16_t status = 0;
    // A set bit makes the line an input, a clear bit an output.
    uint8_t dir = 0;
    uint8_t inputs = 0;
    uint8_t outputs = 0;
    uint8_t bbsms = 0;
    std::array<uint8_t, 4> pull{};
    std::array<uint8_t, 3> mmc_ctrl{};
    uint8_t mmc_debounce = 0;
    MenelausRtc rtc;
    // Carries rtc.next through migration as a distance in ms, because an absolute clock time would
    // mean nothing on another host.
    uint16_t rtc_next_vmstate = 0;
    std::array<IRQ*, 4> out{};
    // The last level seen on the button line, kept to recognise a press by its rising edge.
    uint8_t pwrbtn_state = 0;
};

constexpr ObjectCast<MenelausState> TWL92230{TYPE_TWL92230};

int64_t rtc_now_ms() { return zova_clock_now_ms(rtc_advance_clock); }

// A set mask bit silences its interrupt. With status 0x0100 the line is low under mask 0x0fff and
// high under 0x0eff. Call this after each change to status or mask.
void menelaus_update(MenelausState* s) { zova_set_irq(s->out[OUT_IRQ], s->status & ~s->mask); }

// Turns the remaining time in next into a due time. It may run only on a stopped clock, as a
// second call would add the present time twice.
void menelaus_rtc_start(MenelausState* s) {
    s->rtc.next += rtc_now_ms();
    timer_arm(&s->rtc.hz_tm, s->rtc.next);
}

// The reverse of menelaus_rtc_start: a tick due at 5000 and stopped at 4300 leaves 700, and a
// start at 9000 makes it due at 9700. The lower limit of 1 keeps an overdue tick ahead of the
// restart.
void menelaus_rtc_stop(MenelausState* s) {
    timer_cancel(&s->rtc.hz_tm);
    s->rtc.next = std::max<int64_t>(s->rtc.next - rtc_now_ms(), 1);
}

void menelaus_rtc_update(MenelausState* s) { rtc_get_date_time(&s->rtc.tm, s->rtc.sec_offset); }

// Both terms are distances from the RTC base, so their difference is the time left: an alarm 500 s
// past the base with the clock 440 s past it leaves 60 ticks. With the clock or the alarm off the
// old count stays, and menelaus_set_rtc_ctrl computes it again when they are turned on.
void menelaus_alm_update(MenelausState* s) {
    if ((s->rtc.ctrl & (RTC_ENABLE | RTC_ALARM)) == (RTC_ENABLE | RTC_ALARM)) {
        s->rtc.alm_sec = rtc_date_diff_seconds(&s->rtc.alm) - s->rtc.sec_offset;
    }
}

// Runs once per tick from hz_tm, and arms the timer for the following tick itself.
void menelaus_rtc_hz(MenelausState* s) {
    s->rtc.next_comp--;
    s->rtc.alm_sec--;
    // Counts from the time the tick was due, not from now, so that a late timer does not make the
    // clock's ticks drift.
    s->rtc.next += 1000;
    timer_arm(&s->rtc.hz_tm, s->rtc.next);
    // Bits 3 and 4 of ctrl select the period. Zero raises the interrupt on each tick, with no need
    // for the calendar; 1 raises it when the seconds are zero.
    if ((s->rtc.ctrl >> 3) & 3) {
        menelaus_rtc_update(s);
        const int period = (s->rtc.ctrl >> 3) & 3;
        if ((period == 1 && s->rtc.tm.tm_sec == 0) || (period == 2 && s->rtc.tm.tm_min == 0) ||
            (period == 3 && s->rtc.tm.tm_hour == 0)) {
            s->status |= INT_PERIODIC;
        }
    } else {
        s->status |= INT_PERIODIC;
    }
    if ((s->rtc.ctrl & RTC_ALARM) && s->rtc.alm_sec == 0) {
        s->status |= INT_ALARM;
    }
    // A word of 328 moves the tick by 328 * 1000 / 32768 = 10 ms, the fraction being dropped; a
    // negative word moves it later.
    if (s->rtc.next_comp <= 0) {
        // The calibration word counts 1/32768 s per hour: positive brings the next tick earlier.
        s->rtc.next -= int64_t(int16_t(s->rtc.comp)) * 1000 / 32768;
        // An hour of ticks, matching the unit of the calibration word.
        s->rtc.next_comp = 3600;
    }
    menelaus_update(s);
}

// Serves both realize and a guest write to DEVICE_OFF. The GPIO inputs and the button level are
// left alone, since they mirror lines driven from outside.
void menelaus_reset(MenelausState* s) {
    s->reg = 0x00;
    s->vcore = {0x0c, 0x05, 0x02, 0x0c, 0x03};
    s->dcdc = {0x33, 0x03, 0x00};
    s->ldo = {0x95, 0x7e, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
    s->sleep = {0x00, 0x00};
    s->osc = 0x01;
    s->detect = 0x09;
    s->mask = 0x0fff;
    s->status = 0;
    s->dir = 0x07;
    s->outputs = 0x00;
    s->bbsms = 0x00;
    s->pull = {0x00, 0x00, 0x00, 0x00};
    s->mmc_ctrl = {0x03, 0xc0, 0x00};
    s->mmc_debounce = 0x05;
    // Has to come before ctrl is cleared, as ctrl is what tells whether the timer is running. The
    // time left that it computes is replaced by a full second below.
    if (s->rtc.ctrl & RTC_ENABLE) {
        menelaus_rtc_stop(s);
    }
    s->rtc.ctrl = 0x00;
    s->rtc.comp = 0x0000;
    s->rtc.next = 1000;
    // The clock shows the RTC base again, so a time set by the guest is lost.
    s->rtc.sec_offset = 0;
    s->rtc.next_comp = 1800;
    s->rtc.alm_sec = 1800;
    s->rtc.alm = tm{.tm_mday = 1, .tm_year = 2004 - 1900};
    menelaus_update(s);
}

void menelaus_gpio_set(MenelausState* s, int line, int level) {
    if (line < IN_PWRBTN) {
        // No interrupt on the GPIO inputs.
        s->inputs = uint8_t((s->inputs & ~(1 << line)) | ((level ? 1 : 0) << line));
        return;
    }
    if (!s->pwrbtn_state && level) {
        s->status |= INT_PWRBTN;
        menelaus_update(s);
    }
    s->pwrbtn_state = uint8_t(level);
}

void menelaus_gpio_handler(Device* dev, int line, int level) { menelaus_gpio_set(TWL92230(dev), line, level); }

// In 12-hour mode hour 13 becomes 13 % 12 + 1 = 2 with bit 7 set, so 0x82, and hours_from_reg
// turns that back into 13. Both depend on the mode in force at the time of the call, so a stored
// hour reads differently once the mode bit changes.
uint8_t hours_to_reg(const MenelausState* s, int hour) {
    if (s->rtc.ctrl & RTC_12HOUR) {
        return uint8_t(to_bcd(unsigned(hour % 12 + 1)) | (hour >= 12 ? 0x80 : 0));
    }
    return to_bcd(unsigned(hour));
}

// The cap at 12 keeps a 12-hour value from going past 23. A 24-hour value is not limited here; for
// the clock time, menelaus_rtc_apply_update refuses hours above 23.
int hours_from_reg(const MenelausState* s, uint8_t value) {
    if (s->rtc.ctrl & RTC_12HOUR) {
        return int(std::min(from_bcd(value & 0x3f), 12u)) - 1 + ((value >> 7) & 1) * 12;
    }
    return int(from_bcd(value & 0x3f));
}

void unknown_register(const char* func, uint8_t addr) { log_guest_error("%s: unknown register %02x\n", func, addr); }

uint8_t menelaus_read(MenelausState* s, uint8_t addr) {
    switch (addr) {
    case MENELAUS_REV: return 0x22;
    case MENELAUS_VCORE_CTRL1 ... MENELAUS_VCORE_CTRL5: return s->vcore[addr - MENELAUS_VCORE_CTRL1];
    case MENELAUS_DCDC_CTRL1 ... MENELAUS_DCDC_CTRL3: return s->dcdc[addr - MENELAUS_DCDC_CTRL1];
    case MENELAUS_LDO_CTRL1 ... MENELAUS_LDO_CTRL8: return s->ldo[addr - MENELAUS_LDO_CTRL1];
    case MENELAUS_SLEEP_CTRL1:
    case MENELAUS_SLEEP_CTRL2: return s->sleep[addr - MENELAUS_SLEEP_CTRL1];
    case MENELAUS_DEVICE_OFF: return 0;
    case MENELAUS_OSC_CTRL: return s->osc | (1 << 7);  // the 32 kHz clock is good
    case MENELAUS_DETECT_CTRL: return s->detect;
    case MENELAUS_INT_MASK1: return uint8_t(s->mask);
    case MENELAUS_INT_MASK2: return uint8_t(s->mask >> 8);
    case MENELAUS_INT_STATUS1: return uint8_t(s->status);
    case MENELAUS_INT_STATUS2: return uint8_t(s->status >> 8);
    case MENELAUS_INT_ACK1:
    case MENELAUS_INT_ACK2: return 0;
    case MENELAUS_GPIO_CTRL: return s->dir;
    // An output line reads back the level it drives: with dir 0x06 and outputs 0x01, bit 0 reads
    // as one even if nothing drives the input.
    case MENELAUS_GPIO_IN: return uint8_t(s->inputs | (~s->dir & s->outputs));
    case MENELAUS_GPIO_OUT: return s->outputs;
    case MENELAUS_BBSMS: return s->bbsms;
    case MENELAUS_RTC_CTRL: return s->rtc.ctrl;
    case MENELAUS_RTC_UPDATE: return 0x00;
    case MENELAUS_RTC_SEC ... MENELAUS_RTC_WKDAY: {
        // Each register read computes the time anew, so the fields of one multi-byte read can come
        // from either side of a second's change.
        menelaus_rtc_update(s);
        const tm& t = s->rtc.tm;
        switch (addr) {
        case MENELAUS_RTC_SEC: return to_bcd(unsigned(t.tm_sec));
        case MENELAUS_RTC_MIN: return to_bcd(unsigned(t.tm_min));
        case MENELAUS_RTC_HR: return hours_to_reg(s, t.tm_hour);
        case MENELAUS_RTC_DAY: return to_bcd(unsigned(t.tm_mday));
        case MENELAUS_RTC_MON: return to_bcd(unsigned(t.tm_mon + 1));
        // tm_year counts from 1900 and the register from 2000, so 124 becomes 24 and reads as
        // 0x24.
        case MENELAUS_RTC_YR: return to_bcd(unsigned(t.tm_year - 100));
        default: return to_bcd(unsigned(t.tm_wday));
        }
    }
    case MENELAUS_RTC_AL_SEC: return to_bcd(unsigned(s->rtc.alm.tm_sec));
    case MENELAUS_RTC_AL_MIN: return to_bcd(unsigned(s->rtc.alm.tm_min));
    case MENELAUS_RTC_AL_HR: return hours_to_reg(s, s->rtc.alm.tm_hour);
    case MENELAUS_RTC_AL_DAY: return to_bcd(unsigned(s->rtc.alm.tm_mday));
    case MENELAUS_RTC_AL_MON: return to_bcd(unsigned(s->rtc.alm.tm_mon + 1));
    case MENELAUS_RTC_AL_YR: return to_bcd(unsigned(s->rtc.alm.tm_year - 100));
    case MENELAUS_RTC_COMP_MSB: return uint8_t(s->rtc.comp >> 8);
    case MENELAUS_RTC_COMP_LSB: return uint8_t(s->rtc.comp);
    case MENELAUS_S1_PULL_EN ... MENELAUS_S2_PULL_DIR: return s->pull[addr - MENELAUS_S1_PULL_EN];
    case MENELAUS_MCT_CTRL1 ... MENELAUS_MCT_CTRL3: return s->mmc_ctrl[addr - MENELAUS_MCT_CTRL1];
    case MENELAUS_MCT_PIN_ST: return 0;  // no card detect
    case MENELAUS_DEBOUNCE1: return s->mmc_debounce;
    default: unknown_register("menelaus_read", addr); return 0;
    }
}

/// Copies the fields that `value` picks from the pending time into the clock.
void menelaus_rtc_apply_update(MenelausState* s, uint8_t value) {
    // Starts from the present time, so that fields not picked keep their running values.
    menelaus_rtc_update(s);
    tm& t = s->rtc.tm;
    const tm& n = s->rtc.new_time;
    bool bad = false;
    // The values 1 to 7 copy a single field, 8 copies the date and time without the weekday, and 0
    // copies nothing.
    switch (value & 0xf) {
    case 0: break;
    case 1: t.tm_sec = n.tm_sec; break;
    case 2: t.tm_min = n.tm_min; break;
    case 3:
        bad = n.tm_hour > 23;
        if (!bad) {
            t.tm_hour = n.tm_hour;
        }
        break;
    case 4:
        bad = n.tm_mday < 1;
        if (!bad) {
            t.tm_mday = n.tm_mday;
        }
        break;
    case 5:
        bad = n.tm_mon < 0 || n.tm_mon > 11;
        if (!bad) {
            t.tm_mon = n.tm_mon;
        }
        break;
    case 6: t.tm_year = n.tm_year; break;
    case 7: t.tm_wday = n.tm_wday; break;
    case 8:
        // All checks come before the first copy, so a refused update leaves no half-set time.
        bad = n.tm_hour > 23 || n.tm_mday < 1 || n.tm_mon < 0 || n.tm_mon > 11;
        if (!bad) {
            t.tm_sec = n.tm_sec;
            t.tm_min = n.tm_min;
            t.tm_hour = n.tm_hour;
            t.tm_mday = n.tm_mday;
            t.tm_mon = n.tm_mon;
            t.tm_year = n.tm_year;
        }
        break;
    default: bad = true; break;
    }
    // A refused update is reported to the guest through the RTC error interrupt.
    if (bad) {
        error_print_fmt("%s: bad RTC_UPDATE value %02x\n", "menelaus_write", value);
        s->status |= INT_RTC_ERROR;
        menelaus_update(s);
    }
    // Stores the new time as its distance from the RTC base. After a refused update the fields are
    // still the present time, so the clock keeps running as before.
    s->rtc.sec_offset = rtc_date_diff_seconds(&t);
}

void menelaus_set_gpio_dir(MenelausState* s, uint8_t value) {
    for (int line = 0; line < 3; line++) {
        if (((s->dir ^ value) >> line) & 1) {
            zova_set_irq(s->out[size_t(line)], ((s->outputs & ~value) >> line) & 1);
        }
    }
    // Stored after the loop, which compares against the old direction.
    s->dir = value & 0x67;
}

// Drives only output lines whose level changes. Bits for input lines are stored all the same and
// appear when menelaus_set_gpio_dir turns the line into an output.
void menelaus_set_gpio_out(MenelausState* s, uint8_t value) {
    for (int line = 0; line < 3; line++) {
        if (!((s->dir >> line) & 1) && (((s->outputs ^ value) >> line) & 1)) {
            zova_set_irq(s->out[size_t(line)], (value >> line) & 1);
        }
    }
    s->outputs = value & 7;
}

// Starting or stopping depends on a change of the enable bit, because repeating either would
// convert rtc.next twice.
void menelaus_set_rtc_ctrl(MenelausState* s, uint8_t value) {
    if ((s->rtc.ctrl ^ value) & RTC_ENABLE) {
        if (value & RTC_ENABLE) {
            menelaus_rtc_start(s);
        } else {
            menelaus_rtc_stop(s);
        }
    }
    // Must be stored before the alarm update, which tests the new enable bits.
    s->rtc.ctrl = value & 0x1f;
    menelaus_alm_update(s);
}

// Stores each value cut down to the bits that the register keeps. Writes to registers without a
// case, such as the read-only status, are logged and dropped.
void menelaus_write(MenelausState* s, uint8_t addr, uint8_t value) {
    tm& n = s->rtc.new_time;
    tm& a = s->rtc.alm;
    switch (addr) {
    case MENELAUS_VCORE_CTRL1: s->vcore[0] = uint8_t((value & 0xe) | std::min(value & 0x1f, 0x12)); break;
    case MENELAUS_VCORE_CTRL2: s->vcore[1] = value; break;
    case MENELAUS_VCORE_CTRL3:
    // Values above 0x12 are stored as 0x12, so 0x1f reads back as 0x12.
    case MENELAUS_VCORE_CTRL4: s->vcore[addr - MENELAUS_VCORE_CTRL1] = uint8_t(std::min(value & 0x1f, 0x12)); break;
    case MENELAUS_VCORE_CTRL5: s->vcore[4] = value & 3; break;
    case MENELAUS_DCDC_CTRL1: s->dcdc[0] = value & 0x3f; break;
    case MENELAUS_DCDC_CTRL2:
    case MENELAUS_DCDC_CTRL3: s->dcdc[addr - MENELAUS_DCDC_CTRL1] = value & 0x07; break;
    case MENELAUS_LDO_CTRL1: s->ldo[0] = value; break;
    case MENELAUS_LDO_CTRL2: s->ldo[1] = value & 0x7f; break;
    case MENELAUS_LDO_CTRL3 ... MENELAUS_LDO_CTRL8: s->ldo[addr - MENELAUS_LDO_CTRL1] = value & 3; break;
    case MENELAUS_SLEEP_CTRL1:
    case MENELAUS_SLEEP_CTRL2: s->sleep[addr - MENELAUS_SLEEP_CTRL1] = value; break;
    case MENELAUS_DEVICE_OFF:
        // The reset also sets the register pointer to 0, after menelaus_tx has advanced it, so a
        // further byte in the same transfer goes to address 0.
        if (value & 1) {
            menelaus_reset(s);
        }
        break;
    case MENELAUS_OSC_CTRL: s->osc = value & 7; break;
    case MENELAUS_DETECT_CTRL: s->detect = value & 0x7f; break;
    case MENELAUS_INT_MASK1:
        s->mask = uint16_t((s->mask & 0xff00) | value);
        menelaus_update(s);
        break;
    case MENELAUS_INT_MASK2:
        s->mask = uint16_t((value << 8) | (s->mask & 0x00ff));
        menelaus_update(s);
        break;
    // Writing a one clears that status bit and a zero leaves it, so the guest can acknowledge one
    // interrupt without losing another.
    case MENELAUS_INT_ACK1:
        s->status &= uint16_t(~value);
        menelaus_update(s);
        break;
    case MENELAUS_INT_ACK2:
        // The shift leaves the low byte of the inverted value all ones, so the low status bits
        // survive.
        s->status &= uint16_t(~(value << 8));
        menelaus_update(s);
        break;
    case MENELAUS_GPIO_CTRL: menelaus_set_gpio_dir(s, value); break;
    case MENELAUS_GPIO_OUT: menelaus_set_gpio_out(s, value); break;
    case MENELAUS_BBSMS: s->bbsms = 0x0d; break;
    case MENELAUS_RTC_CTRL: menelaus_set_rtc_ctrl(s, value); break;
    case MENELAUS_RTC_UPDATE: menelaus_rtc_apply_update(s, value); break;
    // This and the following time registers change only the pending time; the running clock is
    // untouched until RTC_UPDATE.
    case MENELAUS_RTC_SEC: n.tm_sec = int(from_bcd(value & 0x7f)); break;
    case MENELAUS_RTC_MIN: n.tm_min = int(from_bcd(value & 0x7f)); break;
    case MENELAUS_RTC_HR: n.tm_hour = hours_from_reg(s, value); break;
    case MENELAUS_RTC_DAY: n.tm_mday = int(from_bcd(value)); break;
    // The register counts months from 1 and tm_mon from 0. A written 0 is taken as January, which
    // keeps the unsigned value from wrapping below zero.
    case MENELAUS_RTC_MON: n.tm_mon = int(std::max(1u, from_bcd(value))) - 1; break;
    // The byte 0x24 gives 2024, stored as 124.
    case MENELAUS_RTC_YR: n.tm_year = 2000 + int(from_bcd(value)) - 1900; break;
    case MENELAUS_RTC_WKDAY: n.tm_wday = int(from_bcd(value)); break;
    case MENELAUS_RTC_AL_SEC ... MENELAUS_RTC_AL_YR:
        switch (addr) {
        case MENELAUS_RTC_AL_SEC: a.tm_sec = int(from_bcd(value & 0x7f)); break;
        case MENELAUS_RTC_AL_MIN: a.tm_min = int(from_bcd(value & 0x7f)); break;
        case MENELAUS_RTC_AL_HR: a.tm_hour = hours_from_reg(s, value); break;
        case MENELAUS_RTC_AL_DAY: a.tm_mday = int(from_bcd(value)); break;
        case MENELAUS_RTC_AL_MON: a.tm_mon = int(std::max(1u, from_bcd(value))) - 1; break;
        default: a.tm_year = 2000 + int(from_bcd(value)) - 1900; break;
        }
        // Runs after each alarm byte, so the countdown follows a partly written alarm until the
        // last field is in place.
        menelaus_alm_update(s);
        break;
    case MENELAUS_RTC_COMP_MSB: s->rtc.comp = uint16_t((s->rtc.comp & 0xff) | (value << 8)); break;
    case MENELAUS_RTC_COMP_LSB: s->rtc.comp = uint16_t((s->rtc.comp & 0xff00) | value); break;
    case MENELAUS_S1_PULL_EN: s->pull[0] = value; break;
    case MENELAUS_S1_PULL_DIR: s->pull[1] = value & 0x1f; break;
    case MENELAUS_S2_PULL_EN: s->pull[2] = value; break;
    case MENELAUS_S2_PULL_DIR: s->pull[3] = value & 0x1f; break;
    case MENELAUS_MCT_CTRL1: s->mmc_ctrl[0] = value & 0x7f; break;
    case MENELAUS_MCT_CTRL2: s->mmc_ctrl[1] = value; break;
    case MENELAUS_MCT_CTRL3: s->mmc_ctrl[2] = value & 0x0f; break;
    case MENELAUS_DEBOUNCE1: s->mmc_debounce = value & 0x3f; break;
    default: unknown_register("menelaus_write", addr); break;
    }
}

// Only the start of a write marks an address byte. The start of a read leaves the pointer alone,
// so a guest can write an address, restart and read from there.
int menelaus_event(MenelausState* s, i2c_event event) {
    if (event == I2C_START_SEND) {
        s->firstbyte = 1;
    }
    return 0;
}

// The bytes 0x23, 0x30, 0x59 set the pointer to the seconds register, then store 30 pending
// seconds and 59 pending minutes.
int menelaus_tx(MenelausState* s, uint8_t data) {
    if (s->firstbyte) {
        s->reg = data;
        s->firstbyte = 0;
    } else {
        menelaus_write(s, s->reg++, data);
    }
    return 0;
}

// Advances the pointer as writes do; being 8 bits wide, it wraps from 0xff to 0.
uint8_t menelaus_rx(MenelausState* s) { return menelaus_read(s, s->reg++); }

// The timer and the lines come first, because the reset ends by driving the interrupt output. The
// four inputs are the three GPIO lines and the button.
void twl92230_realize(Device* dev, Error**) {
    MenelausState* s = TWL92230(dev);
    timer_setup(&s->rtc.hz_tm, rtc_advance_clock, SCALE_MS, [s] { menelaus_rtc_hz(s); });
    zdev_init_gpio_out(s, s->out.data(), int(s->out.size()));
    zdev_init_gpio_in(s, menelaus_gpio_handler, 4);
    menelaus_reset(s);
}

// The calendar fields travel as 16 bits each.
int get_int32_as_16(ZOVAFile* f, int* value) {
    *value = int16_t(zova_file_get_be16(f));
    return 0;
}

// Keeps the low 16 bits, which get_int32_as_16 extends with their sign: -1 travels as 0xffff and
// comes back as -1.
int put_int32_as_16(ZOVAFile* f, int* value) {
    zova_file_put_be16(f, uint16_t(*value));
    return 0;
}

constexpr auto tm_field_info = vmstate_info<get_int32_as_16, put_int32_as_16>("int32_as_int16");

// Sends the minutes twice and the month not at all; peers expect exactly this.
constexpr VMStateField menelaus_tm_fields[] = {
    VMSTATE_AS(tm, tm_sec, tm_field_info),  VMSTATE_AS(tm, tm_min, tm_field_info),
    VMSTATE_AS(tm, tm_hour, tm_field_info), VMSTATE_AS(tm, tm_mday, tm_field_info),
    VMSTATE_AS(tm, tm_min, tm_field_info),  VMSTATE_AS(tm, tm_year, tm_field_info),
};
constexpr VMStateDescription menelaus_tm_vmstate{
    .name = "menelaus_tm",
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = menelaus_tm_fields,
};

int menelaus_pre_save(MenelausState* s) {
    // On a running clock next is a due time, so the distance is sent: a tick due at 5000 and saved
    // at 4300 travels as 700.
    s->rtc_next_vmstate = uint16_t(s->rtc.next - rtc_now_ms());
    return 0;
}

int menelaus_pre_load(MenelausState* s) {
    // A stream without the offset comes from a chip whose clock was never set.
    s->rtc.sec_offset = 0;
    return 0;
}

// ctrl is already the loaded one here. The tick timer is cancelled before next is replaced, and
// started again once the rest is in place.
int menelaus_post_load(MenelausState* s, int) {
    if (s->rtc.ctrl & RTC_ENABLE) {
        menelaus_rtc_stop(s);
    }
    // Loaded as time left, the form that menelaus_rtc_start expects and turns into a due time on
    // this host's clock.
    s->rtc.next = s->rtc_next_vmstate;
    // alm_sec is not in the stream, so it is worked out from the loaded alarm and sec_offset.
    menelaus_alm_update(s);
    // Drives the interrupt output to match the loaded status and mask.
    menelaus_update(s);
    if (s->rtc.ctrl & RTC_ENABLE) {
        menelaus_rtc_start(s);
    }
    return 0;
}

constexpr VMStateField menelaus_fields[] = {
    VMSTATE(MenelausState, firstbyte),
    VMSTATE(MenelausState, reg),
    VMSTATE(MenelausState, vcore),
    VMSTATE(MenelausState, dcdc),
    VMSTATE(MenelausState, ldo),
    VMSTATE(MenelausState, sleep),
    VMSTATE(MenelausState, osc),
    VMSTATE(MenelausState, detect),
    VMSTATE(MenelausState, mask),
    VMSTATE(MenelausState, status),
    VMSTATE(MenelausState, dir),
    VMSTATE(MenelausState, inputs),
    VMSTATE(MenelausState, outputs),
    VMSTATE(MenelausState, bbsms),
    VMSTATE(MenelausState, pull),
    VMSTATE(MenelausState, mmc_ctrl),
    VMSTATE(MenelausState, mmc_debounce),
    VMSTATE(MenelausState, rtc.ctrl),
    VMSTATE(MenelausState, rtc.comp),
    VMSTATE(MenelausState, rtc_next_vmstate),
    VMSTATE_STRUCT(MenelausState, rtc.new_time, menelaus_tm_vmstate),
    VMSTATE_STRUCT(MenelausState, rtc.alm, menelaus_tm_vmstate),
    VMSTATE(MenelausState, pwrbtn_state),
    VMSTATE_PARENT(MenelausState, I2CSlave, vmstate_i2c_slave),
};
// The time the guest set, which the main section does not carry. Sent only once the guest has moved the clock, so
// that the stream of a chip showing the RTC base stays as peers without it expect.
bool menelaus_sec_offset_needed(MenelausState* s) { return s->rtc.sec_offset != 0; }

// Kept apart from the main fields so that the offset can be left out; menelaus_pre_load supplies
// the zero for that case.
constexpr VMStateField menelaus_sec_offset_fields[] = {VMSTATE(MenelausState, rtc.sec_offset)};
constexpr VMStateDescription menelaus_sec_offset_vmstate{
    .name = "menelaus/sec-offset",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = hook<menelaus_sec_offset_needed>,
    .fields = menelaus_sec_offset_fields,
};

constexpr const VMStateDescription* menelaus_subsections[] = {&menelaus_sec_offset_vmstate};
constexpr VMStateDescription menelaus_vmstate{
    .name = "menelaus",
    .version_id = 0,
    .minimum_version_id = 0,
    .pre_load = hook<menelaus_pre_load>,
    .post_load = hook<menelaus_post_load>,
    .pre_save = hook<menelaus_pre_save>,
    .fields = menelaus_fields,
    .subsections = menelaus_subsections,
};

void twl92230_class_init(I2CSlaveClass* k) {
    k->realize = twl92230_realize;
    k->event = hook<menelaus_event>;
    k->recv = hook<menelaus_rx>;
    k->send = hook<menelaus_tx>;
    k->vmsd = &menelaus_vmstate;
}

const TypeRegistration<MenelausState, I2CSlaveClass> twl92230_type{{
    .name = TYPE_TWL92230,
    .parent = TYPE_I2C_SLAVE,
    .class_init = hook<twl92230_class_init>,
}};

}  // namespace
}  // namespace zova
