// The OMAP310 real-time clock: seconds since the epoch, shown in BCD calendar registers that a once-a-second
// tick on the RTC clock recomputes, with periodic and alarm interrupts and the drift compensation.

#include "hw/rtc/omap1_rtc.h"

#include <algorithm>
#include <cstdio>

#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "base/util/strings.h"
#include "hw/arm/omap.h"
#include "machine/device/irq.h"
#include "machine/device/register_map.h"
#include "machine/runstate/rtc.h"

namespace zova {
namespace {

// Keeps time as a count of seconds, ti, and derives the calendar current_tm from it in a timer
// callback that re-arms itself every second. Register handlers, reached through the table of rows,
// read current_tm but write by shifting ti, so a change shows at the next tick. Alarm writes are
// converted to alarm_ti, which the tick compares with ti. The tick also produces the periodic
// interrupt and corrects its own deadline for drift. Init must set up the timer before it calls
// reset, since reset runs the first tick, which arms it.
uint8_t to_bcd(int value) { return uint8_t(((value / 10) << 4) | (value % 10)); }
// Digits are not checked: 0x59 gives 59, but 0x0f gives 15.
int from_bcd(uint8_t value) { return (value & 0xf) + (value >> 4) * 10; }

// The alarm is a level, unlike the periodic interrupt, which the tick pulses. Call this after
// changing the alarm flag, or the line keeps its old state.
void omap_rtc_interrupts_update(OmapRtc* s) {
    // The alarm line follows the alarm flag of the status.
    zova_set_irq(s->alarm, (s->status >> 6) & 1);
}

// Runs after each alarm register write, so while the guest sets the fields one by one alarm_ti
// passes through mixed dates. The conversion gets a copy, so alarm_tm keeps the fields as written.
void omap_rtc_alarm_update(OmapRtc* s) {
    tm alarm = s->alarm_tm;
    s->alarm_ti = time_t(tm_to_epoch_seconds(alarm));
    if (s->alarm_ti == -1) {
        log_guest_error("omap_rtc_alarm_update: conversion failed\n");
    }
}

uint8_t omap_rtc_hours(const OmapRtc* s, int hour) {
    if (s->pm_am) {
        // In 12-hour mode bit 7 means afternoon and the hours run from 12 through 1 to 11: hour 0
        // gives 0x12, hour 12 gives 0x92 and hour 13 gives 0x81.
        return uint8_t(((hour > 11) << 7) | to_bcd(((hour + 11) % 12) + 1));
    }
    return to_bcd(hour);
}

int omap_rtc_decode_hours(const OmapRtc* s, uint8_t value) {
    if (s->pm_am) {
        // The remainder turns 12 into 0 before the afternoon half is added: 0x12 gives 0, 0x92
        // gives 12 and 0x81 gives 13.
        return (from_bcd(value & 0x3f) % 12) + ((value >> 7) & 1) * 12;
    }
    return from_bcd(value & 0x3f);
}

/// Moves ti by the change of one calendar field that the seconds arithmetic cannot express.
void omap_rtc_move(OmapRtc* s, const tm& changed, int64_t fallback) {
    // Months and years differ in length, so both dates are converted and their difference is
    // taken: from 15 February to 15 March is 28 days in 2023 and 29 in 2024.
    tm current = s->current_tm;
    tm copy = changed;
    const int64_t before = tm_to_epoch_seconds(current);
    const int64_t after = tm_to_epoch_seconds(copy);
    if (before != -1 && after != -1) {
        // The difference is added rather than the result assigned, because on a running clock ti
        // is already one second ahead of current_tm after a tick.
        s->ti += time_t(after - before);
    } else {
        s->ti += time_t(fallback);
    }
}

constexpr BitField CTRL_STOP_RTC{0};  // set while the clock runs
constexpr BitField CTRL_ROUND_30S{1};
constexpr BitField CTRL_AUTO_COMP{2};
constexpr BitField CTRL_MODE_12_24{3};
constexpr BitField STATUS_RUN{1};
// Bits 0 and 2 to 5. The run flag in bit 1, the alarm flag and the power-up flag survive a read.
constexpr uint8_t STATUS_EVENTS = 0x3d;  // the events that a read clears
constexpr BitField STATUS_POWER_UP{7};
constexpr BitField STATUS_ALARM{6};
constexpr BitField COMP_BYTE{0, 8};

// The calendar is written as a move of the time by the change of the field written.
uint32_t omap_rtc_seconds_read(OmapRtc* s, hwaddr, uint32_t) { return to_bcd(s->current_tm.tm_sec); }
void omap_rtc_seconds_written(OmapRtc* s, hwaddr, uint32_t, uint32_t value) {
    // Only the distance from the shown second is applied: writing 0x30 while 10 is shown adds 20
    // to ti. Writes to different fields before the next tick add up.
    s->ti += from_bcd(uint8_t(value)) - s->current_tm.tm_sec;
}

uint32_t omap_rtc_minutes_read(OmapRtc* s, hwaddr, uint32_t) { return to_bcd(s->current_tm.tm_min); }
void omap_rtc_minutes_written(OmapRtc* s, hwaddr, uint32_t, uint32_t value) {
    s->ti += (from_bcd(uint8_t(value)) - s->current_tm.tm_min) * 60;
}

uint32_t omap_rtc_hours_read(OmapRtc* s, hwaddr, uint32_t) { return omap_rtc_hours(s, s->current_tm.tm_hour); }
void omap_rtc_hours_written(OmapRtc* s, hwaddr, uint32_t, uint32_t value) {
    s->ti += (omap_rtc_decode_hours(s, uint8_t(value)) - s->current_tm.tm_hour) * 3600;
}

uint32_t omap_rtc_days_read(OmapRtc* s, hwaddr, uint32_t) { return to_bcd(s->current_tm.tm_mday); }
void omap_rtc_days_written(OmapRtc* s, hwaddr, uint32_t, uint32_t value) {
    // Plain seconds arithmetic, so a day past the end of the month runs on into the next one.
    s->ti += (from_bcd(uint8_t(value)) - s->current_tm.tm_mday) * 86400;
}

uint32_t omap_rtc_months_read(OmapRtc* s, hwaddr, uint32_t) { return to_bcd(s->current_tm.tm_mon + 1); }
void omap_rtc_months_written(OmapRtc* s, hwaddr, uint32_t, uint32_t value) {
    tm changed = s->current_tm;
    changed.tm_mon = from_bcd(uint8_t(value)) - 1;
    // The fallback counts each month as 30 days, 2592000 seconds.
    omap_rtc_move(s, changed, int64_t(changed.tm_mon - s->current_tm.tm_mon) * 2592000);
}

uint32_t omap_rtc_years_read(OmapRtc* s, hwaddr, uint32_t) { return to_bcd(s->current_tm.tm_year % 100); }
void omap_rtc_years_written(OmapRtc* s, hwaddr, uint32_t, uint32_t value) {
    tm changed = s->current_tm;
    // Replaces the last two digits and keeps the century: with tm_year 124, writing 0x30 gives 124
    // + 30 - 24 = 130, which is 2030. The fallback below takes a year as 365 days.
    changed.tm_year += from_bcd(uint8_t(value)) - (s->current_tm.tm_year % 100);
    omap_rtc_move(s, changed, int64_t(changed.tm_year - s->current_tm.tm_year) * 31536000);
}

// The week day follows the date.
uint32_t omap_rtc_week_read(OmapRtc* s, hwaddr, uint32_t) { return uint32_t(s->current_tm.tm_wday); }

// Serves the alarm fields whose register holds the tm value unchanged: seconds, minutes and day.
// Hours, months and years need a conversion and have handlers of their own.
template <int tm::*Field>
uint32_t omap_rtc_alarm_read(OmapRtc* s, hwaddr, uint32_t) {
    return to_bcd(s->alarm_tm.*Field);
}

template <int tm::*Field>
void omap_rtc_alarm_written(OmapRtc* s, hwaddr, uint32_t, uint32_t value) {
    s->alarm_tm.*Field = from_bcd(uint8_t(value));
    omap_rtc_alarm_update(s);
}

uint32_t omap_rtc_alarm_hours_read(OmapRtc* s, hwaddr, uint32_t) { return omap_rtc_hours(s, s->alarm_tm.tm_hour); }
void omap_rtc_alarm_hours_written(OmapRtc* s, hwaddr, uint32_t, uint32_t value) {
    s->alarm_tm.tm_hour = s->pm_am ? omap_rtc_decode_hours(s, uint8_t(value)) : from_bcd(uint8_t(value));
    omap_rtc_alarm_update(s);
}

uint32_t omap_rtc_alarm_months_read(OmapRtc* s, hwaddr, uint32_t) { return to_bcd(s->alarm_tm.tm_mon + 1); }
void omap_rtc_alarm_months_written(OmapRtc* s, hwaddr, uint32_t, uint32_t value) {
    s->alarm_tm.tm_mon = from_bcd(uint8_t(value)) - 1;
    omap_rtc_alarm_update(s);
}

uint32_t omap_rtc_alarm_years_read(OmapRtc* s, hwaddr, uint32_t) { return to_bcd(s->alarm_tm.tm_year % 100); }
// The register holds two digits: the alarm lies in the century of the current time, as the year does.
void omap_rtc_alarm_years_written(OmapRtc* s, hwaddr, uint32_t, uint32_t value) {
    // With tm_year at 124 the century part is 100, so 0x30 becomes 130. The century is taken at
    // the time of the write and does not follow later changes of the clock.
    s->alarm_tm.tm_year = from_bcd(uint8_t(value)) + (s->current_tm.tm_year - s->current_tm.tm_year % 100);
    omap_rtc_alarm_update(s);
}

// Rebuilt from separate fields. The rounding bit reads as 1 until the next tick has done the
// rounding and cleared it.
uint32_t omap_rtc_ctrl_read(OmapRtc* s, hwaddr, uint32_t) {
    return uint32_t(CTRL_MODE_12_24.make(uint32_t(s->pm_am)) | CTRL_AUTO_COMP.make(uint32_t(s->auto_comp)) |
                    CTRL_ROUND_30S.make(uint32_t(s->round)) | CTRL_STOP_RTC.make(uint32_t(s->running)));
}

void omap_rtc_ctrl_written(OmapRtc* s, hwaddr, uint32_t, uint32_t value) {
    // The mode changes only how hours are shown and decoded; the stored hours remain 0 to 23.
    s->pm_am = int(CTRL_MODE_12_24.get(value));
    s->auto_comp = int(CTRL_AUTO_COMP.get(value));
    s->round = int(CTRL_ROUND_30S.get(value));
    // Stopping the clock does not stop the timer: ticks go on, but ti no longer advances.
    s->running = int(CTRL_STOP_RTC.get(value));
    // The run flag in the status is a copy of running, so both must change together.
    s->status = uint8_t(STATUS_RUN.with(s->status, uint32_t(s->running)));
}

// The events are read once.
uint32_t omap_rtc_status_read(OmapRtc* s, hwaddr, uint32_t) {
    // The value is saved first, so the guest sees the events that this read clears.
    const uint8_t status = s->status;
    s->status &= uint8_t(~STATUS_EVENTS);
    return status;
}

// Writing 1 to the power-up flag, or 0 to the alarm flag, clears it.
void omap_rtc_status_written(OmapRtc* s, hwaddr, uint32_t, uint32_t value) {
    // Builds a mask of the bits to keep; the low six are always kept. Writing 0xc0 to a status of
    // 0xc2 gives the mask 0xbf and leaves 0x82: the alarm flag goes and the power-up flag stays.
    // Writing 0x40 gives 0x3f and leaves 0x02.
    s->status &= uint8_t((value & STATUS_POWER_UP.mask()) | (~value & STATUS_ALARM.mask()) | 0x3f);
    omap_rtc_interrupts_update(s);
}

// The drift compensation, a signed 16-bit count, a byte at a time.
template <unsigned Byte>
uint32_t omap_rtc_comp_read(OmapRtc* s, hwaddr, uint32_t) {
    // The cast to unsigned keeps the sign from spreading in the shift: -2 is 0xfffe and reads as
    // 0xfe, then 0xff.
    return COMP_BYTE.get(uint32_t(uint16_t(s->comp_reg)) >> (8 * Byte));
}

template <unsigned Byte>
void omap_rtc_comp_written(OmapRtc* s, hwaddr, uint32_t, uint32_t value) {
    const uint16_t mask = uint16_t(COMP_BYTE.mask() << (8 * Byte));
    // The other byte is kept, so the count holds a mix of old and new between the two writes.
    // Writing 0x80 to the high byte of 0x0001 gives 0x8001, or -32767.
    s->comp_reg = int16_t((uint16_t(s->comp_reg) & ~mask) | ((COMP_BYTE.get(value) << (8 * Byte)) & mask));
}

// WEEK_REG has no write handler. RTC_INTERRUPTS_REG is bound straight to its field, so a changed
// enable bit is first looked at on the next tick.
constexpr RegisterRow<OmapRtc> omap_rtc_rows[] = {
    {.offset = 0x00, .name = "SECONDS_REG", .post_write = omap_rtc_seconds_written, .post_read = omap_rtc_seconds_read},
    {.offset = 0x04, .name = "MINUTES_REG", .post_write = omap_rtc_minutes_written, .post_read = omap_rtc_minutes_read},
    {.offset = 0x08, .name = "HOURS_REG", .post_write = omap_rtc_hours_written, .post_read = omap_rtc_hours_read},
    {.offset = 0x0c, .name = "DAYS_REG", .post_write = omap_rtc_days_written, .post_read = omap_rtc_days_read},
    {.offset = 0x10, .name = "MONTHS_REG", .post_write = omap_rtc_months_written, .post_read = omap_rtc_months_read},
    {.offset = 0x14, .name = "YEARS_REG", .post_write = omap_rtc_years_written, .post_read = omap_rtc_years_read},
    {.offset = 0x18, .name = "WEEK_REG", .post_read = omap_rtc_week_read},
    {.offset = 0x20,
     .name = "ALARM_SECONDS_REG",
     .post_write = omap_rtc_alarm_written<&tm::tm_sec>,
     .post_read = omap_rtc_alarm_read<&tm::tm_sec>},
    {.offset = 0x24,
     .name = "ALARM_MINUTES_REG",
     .post_write = omap_rtc_alarm_written<&tm::tm_min>,
     .post_read = omap_rtc_alarm_read<&tm::tm_min>},
    {.offset = 0x28,
     .name = "ALARM_HOURS_REG",
     .post_write = omap_rtc_alarm_hours_written,
     .post_read = omap_rtc_alarm_hours_read},
    {.offset = 0x2c,
     .name = "ALARM_DAYS_REG",
     .post_write = omap_rtc_alarm_written<&tm::tm_mday>,
     .post_read = omap_rtc_alarm_read<&tm::tm_mday>},
    {.offset = 0x30,
     .name = "ALARM_MONTHS_REG",
     .post_write = omap_rtc_alarm_months_written,
     .post_read = omap_rtc_alarm_months_read},
    {.offset = 0x34,
     .name = "ALARM_YEARS_REG",
     .post_write = omap_rtc_alarm_years_written,
     .post_read = omap_rtc_alarm_years_read},
    {.offset = 0x40, .name = "RTC_CTRL_REG", .post_write = omap_rtc_ctrl_written, .post_read = omap_rtc_ctrl_read},
    {.offset = 0x44,
     .name = "RTC_STATUS_REG",
     .post_write = omap_rtc_status_written,
     .post_read = omap_rtc_status_read},
    {.offset = 0x48, .name = "RTC_INTERRUPTS_REG", .field = register_field<&OmapRtc::interrupts>},
    {.offset = 0x4c,
     .name = "RTC_COMP_LSB_REG",
     .post_write = omap_rtc_comp_written<0>,
     .post_read = omap_rtc_comp_read<0>},
    {.offset = 0x50,
     .name = "RTC_COMP_MSB_REG",
     .post_write = omap_rtc_comp_written<1>,
     .post_read = omap_rtc_comp_read<1>},
};
static_assert(register_rows_valid(omap_rtc_rows));

// The registers repeat every 0x800 bytes.
constexpr RegisterMap<OmapRtc> omap_rtc_map{
    .rows = omap_rtc_rows, .read_prefix = "omap_rtc_read", .write_prefix = "omap_rtc_write", .window = 0x800};

constexpr MemoryRegionOps omap_rtc_ops = register_map_ops<omap_rtc_map, omap_access8>;

// Also called directly by reset. The order matters: rounding changes ti, the calendar is derived
// from ti, and the interrupt tests need both before ti advances.
void omap_rtc_tick(OmapRtc* s) {
    if (s->round) {
        // Round to the nearest minute.
        const int sec = int(s->ti % 60);
        // Second 29 goes back by 29 and second 30 goes forward by 30, so ti lands on a full
        // minute. The request is then dropped, so it acts once.
        s->ti += sec < 30 ? -sec : 60 - sec;
        s->round = 0;
    }
    // The calendar converts as UTC both ways, as the writes, the reset and the alarm do.
    gmtime_r(&s->ti, &s->current_tm);

    // Only an exact match counts: an alarm time already past, or one that a clock write jumps
    // over, does not fire. The flag stays set until a status write clears it.
    if ((s->interrupts & 0x08) && s->ti == s->alarm_ti) {
        s->status |= 0x40;
        omap_rtc_interrupts_update(s);
    }
    // Bit 2 enables the periodic interrupt and the low two bits choose its period: second, minute,
    // hour or day. Each period has its own status bit, from 0x04 to 0x20.
    if (s->interrupts & 0x04) {
        bool event = false;
        switch (s->interrupts & 3) {
        case 0:
            s->status |= 0x04;
            event = true;
            break;
        case 1:
            if (s->current_tm.tm_sec == 0) {
                s->status |= 0x08;
                event = true;
            }
            break;
        case 2:
            if (s->current_tm.tm_sec == 0 && s->current_tm.tm_min == 0) {
                s->status |= 0x10;
                event = true;
            }
            break;
        case 3:
            if (s->current_tm.tm_sec == 0 && s->current_tm.tm_min == 0 && s->current_tm.tm_hour == 0) {
                s->status |= 0x20;
                event = true;
            }
            break;
        }
        if (event) {
            // A pulse leaves no level behind, so the guest has nothing to lower for this
            // interrupt.
            zova_irq_pulse(s->irq);
        }
    }

    if (s->running) {
        // Comes after the conversion, so ti now holds the second that the next tick will show.
        s->ti++;
    }
    const uint64_t handled = s->tick;
    // Counts from the planned deadline, not from the present time, so a late callback does not
    // push the following ticks back.
    s->tick += 1000;
    // Every full hour the drift compensation is applied, in 32 kHz cycles.
    if (s->auto_comp && !s->current_tm.tm_sec && !s->current_tm.tm_min) {
        // A count of 16384 adds 500 ms and -16384 takes 500 ms off; the unsigned sum wraps to the
        // right result for negative values. The division drops fractions, so counts from -32 to 32
        // change nothing.
        s->tick += uint64_t(int64_t(s->comp_reg) * 1000 / 32768);
    }
    // A compensation of minus a whole second would bring the next tick to this one's instant; on a stopped clock,
    // which stays at the full hour, that tick would come again for ever. It comes a millisecond later.
    s->tick = std::max(s->tick, handled + 1);
    // The deadline is absolute, in milliseconds of the RTC clock, to match the scale given in
    // init.
    timer_arm(&s->clk, int64_t(s->tick));
}

}  // namespace

// Needs the timer already set up. The clock starts stopped, so the guest must set the run bit in
// RTC_CTRL_REG before time advances.
void omap_rtc_reset(OmapRtc* s) {
    s->interrupts = 0;
    s->comp_reg = 0;
    s->running = 0;
    s->pm_am = 0;
    s->auto_comp = 0;
    s->round = 0;
    // The first deadline is the present moment; the tick at the end adds 1000 to it and arms the
    // timer for a second later.
    s->tick = uint64_t(zova_clock_now_ms(rtc_advance_clock));
    s->alarm_tm = tm{};
    // Days of the month count from 1; a zero here would mean the last day of the month before.
    s->alarm_tm.tm_mday = 0x01;
    // Only the power-up flag is set; the run flag is clear, in step with running.
    s->status = 1 << 7;
    tm now{};
    rtc_get_date_time(&now, 0);
    s->ti = time_t(tm_to_epoch_seconds(now));
    omap_rtc_alarm_update(s);
    // Fills current_tm from the new ti, so the calendar is right before the guest's first read.
    // With interrupts cleared above, it raises none.
    omap_rtc_tick(s);
}

OmapRtcPtr omap_rtc_init(MemoryRegion* system_memory, hwaddr base, IRQ* timerirq, IRQ* alarmirq, OmapClk*) {
    // The timer and the memory region keep the plain pointer s, so the record must stay at this
    // address for as long as the returned owner lives.
    OmapRtcPtr owner(new OmapRtc);
    OmapRtc* s = owner.get();
    s->irq = timerirq;
    s->alarm = alarmirq;
    timer_setup(&s->clk, rtc_advance_clock, SCALE_MS, {omap_rtc_tick, s});
    omap_rtc_reset(s);
    memory_region_init_with_ops(&s->iomem, nullptr, &omap_rtc_ops, s, "omap-rtc", 0x800);
    memory_region_attach_subregion(system_memory, base, &s->iomem);
    return owner;
}

void omap_rtc_free(OmapRtc* s) {
    // The timer callback holds s and re-arms itself, so it is cancelled before the record is
    // retired.
    timer_cancel(&s->clk);
    omap_block_retire(s, {&s->iomem});
}

}  // namespace zova
