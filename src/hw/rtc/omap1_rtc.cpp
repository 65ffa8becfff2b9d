// The OMAP310 real-time clock: seconds since the epoch, shown in BCD calendar registers that a once-a-second
// tick on the RTC clock recomputes, with periodic and alarm interrupts and the drift compensation.

#include "hw/rtc/omap1_rtc.h"

#include <cstdio>

#include "base/util/log.h"
#include "base/util/strings.h"
#include "hw/arm/omap.h"
#include "machine/device/irq.h"
#include "machine/runstate/rtc.h"

namespace zova {
namespace {

uint8_t to_bcd(int value) { return uint8_t(((value / 10) << 4) | (value % 10)); }
int from_bcd(uint8_t value) { return (value & 0xf) + (value >> 4) * 10; }

void omap_rtc_interrupts_update(OmapRtc* s) {
    // The alarm line follows the alarm flag of the status.
    zova_set_irq(s->alarm, (s->status >> 6) & 1);
}

void omap_rtc_alarm_update(OmapRtc* s) {
    tm alarm = s->alarm_tm;
    s->alarm_ti = time_t(tm_to_epoch_seconds(alarm));
    if (s->alarm_ti == -1) {
        log_guest_error("omap_rtc_alarm_update: conversion failed\n");
    }
}

uint8_t omap_rtc_hours(const OmapRtc* s, int hour) {
    if (s->pm_am) {
        return uint8_t(((hour > 11) << 7) | to_bcd(((hour + 11) % 12) + 1));
    }
    return to_bcd(hour);
}

int omap_rtc_decode_hours(const OmapRtc* s, uint8_t value) {
    if (s->pm_am) {
        return (from_bcd(value & 0x3f) % 12) + ((value >> 7) & 1) * 12;
    }
    return from_bcd(value & 0x3f);
}

uint64_t omap_rtc_read(OmapRtc* s, hwaddr addr, unsigned size) {
    const hwaddr offset = addr & 0x7ff;
    if (size != 1) {
        return omap_badwidth_read8(s, addr);
    }
    switch (offset) {
    case 0x00: return to_bcd(s->current_tm.tm_sec);              // SECONDS_REG
    case 0x04: return to_bcd(s->current_tm.tm_min);              // MINUTES_REG
    case 0x08: return omap_rtc_hours(s, s->current_tm.tm_hour);  // HOURS_REG
    case 0x0c: return to_bcd(s->current_tm.tm_mday);             // DAYS_REG
    case 0x10: return to_bcd(s->current_tm.tm_mon + 1);          // MONTHS_REG
    case 0x14: return to_bcd(s->current_tm.tm_year % 100);       // YEARS_REG
    case 0x18: return uint64_t(s->current_tm.tm_wday);           // WEEK_REG
    case 0x20: return to_bcd(s->alarm_tm.tm_sec);                // ALARM_SECONDS_REG
    case 0x24: return to_bcd(s->alarm_tm.tm_min);                // ALARM_MINUTES_REG
    case 0x28: return omap_rtc_hours(s, s->alarm_tm.tm_hour);    // ALARM_HOURS_REG
    case 0x2c: return to_bcd(s->alarm_tm.tm_mday);               // ALARM_DAYS_REG
    case 0x30: return to_bcd(s->alarm_tm.tm_mon + 1);            // ALARM_MONTHS_REG
    case 0x34: return to_bcd(s->alarm_tm.tm_year % 100);         // ALARM_YEARS_REG
    case 0x40:                                                   // RTC_CTRL_REG
        return uint64_t((s->pm_am << 3) | (s->auto_comp << 2) | (s->round << 1) | s->running);
    case 0x44: {  // RTC_STATUS_REG
        const uint8_t status = s->status;
        s->status &= ~0x3d;  // the events are read once
        return status;
    }
    case 0x48: return s->interrupts;                 // RTC_INTERRUPTS_REG
    case 0x4c: return uint16_t(s->comp_reg) & 0xff;  // RTC_COMP_LSB_REG
    case 0x50: return uint16_t(s->comp_reg) >> 8;    // RTC_COMP_MSB_REG
    default: break;
    }
    log_guest_error("omap_rtc_read: Bad register %#08lx\n", uint64_t(addr));
    return 0;
}

/// Moves ti by the change of one calendar field that the seconds arithmetic cannot express.
void omap_rtc_move(OmapRtc* s, const tm& changed, int64_t fallback) {
    tm current = s->current_tm;
    tm copy = changed;
    const int64_t before = tm_to_epoch_seconds(current);
    const int64_t after = tm_to_epoch_seconds(copy);
    if (before != -1 && after != -1) {
        s->ti += time_t(after - before);
    } else {
        s->ti += time_t(fallback);
    }
}

void omap_rtc_write(OmapRtc* s, hwaddr addr, uint64_t value64, unsigned size) {
    const hwaddr offset = addr & 0x7ff;
    const uint8_t value = uint8_t(value64);
    if (size != 1) {
        omap_badwidth_write8(s, addr, value64);
        return;
    }
    switch (offset) {
    case 0x00: s->ti += from_bcd(value) - s->current_tm.tm_sec; return;         // SECONDS_REG
    case 0x04: s->ti += (from_bcd(value) - s->current_tm.tm_min) * 60; return;  // MINUTES_REG
    case 0x08:                                                                  // HOURS_REG
        s->ti += (omap_rtc_decode_hours(s, value) - s->current_tm.tm_hour) * 3600;
        return;
    case 0x0c: s->ti += (from_bcd(value) - s->current_tm.tm_mday) * 86400; return;  // DAYS_REG
    case 0x10: {                                                                    // MONTHS_REG
        tm changed = s->current_tm;
        changed.tm_mon = from_bcd(value) - 1;
        omap_rtc_move(s, changed, int64_t(changed.tm_mon - s->current_tm.tm_mon) * 2592000);
        return;
    }
    case 0x14: {  // YEARS_REG
        tm changed = s->current_tm;
        changed.tm_year += from_bcd(value) - (s->current_tm.tm_year % 100);
        omap_rtc_move(s, changed, int64_t(changed.tm_year - s->current_tm.tm_year) * 31536000);
        return;
    }
    case 0x18: return;  // WEEK_REG: the week day follows the date
    case 0x20:
        s->alarm_tm.tm_sec = from_bcd(value);
        omap_rtc_alarm_update(s);
        return;
    case 0x24:
        s->alarm_tm.tm_min = from_bcd(value);
        omap_rtc_alarm_update(s);
        return;
    case 0x28:  // ALARM_HOURS_REG
        s->alarm_tm.tm_hour = s->pm_am ? omap_rtc_decode_hours(s, value) : from_bcd(value);
        omap_rtc_alarm_update(s);
        return;
    case 0x2c:
        s->alarm_tm.tm_mday = from_bcd(value);
        omap_rtc_alarm_update(s);
        return;
    case 0x30:
        s->alarm_tm.tm_mon = from_bcd(value) - 1;
        omap_rtc_alarm_update(s);
        return;
    case 0x34:
        // The register holds two digits: the alarm lies in the century of the current time, as the year does.
        s->alarm_tm.tm_year = from_bcd(value) + (s->current_tm.tm_year - s->current_tm.tm_year % 100);
        omap_rtc_alarm_update(s);
        return;
    case 0x40:  // RTC_CTRL_REG
        s->pm_am = (value >> 3) & 1;
        s->auto_comp = (value >> 2) & 1;
        s->round = (value >> 1) & 1;
        s->running = value & 1;
        s->status = uint8_t((s->status & ~2) | (s->running << 1));
        return;
    case 0x44:  // RTC_STATUS_REG
        s->status &= uint8_t((value & 0x80) | (~value & 0x40) | 0x3f);
        omap_rtc_interrupts_update(s);
        return;
    case 0x48: s->interrupts = value; return;                                                   // RTC_INTERRUPTS_REG
    case 0x4c: s->comp_reg = int16_t((uint16_t(s->comp_reg) & 0xff00) | value); return;         // RTC_COMP_LSB_REG
    case 0x50: s->comp_reg = int16_t((uint16_t(s->comp_reg) & 0x00ff) | (value << 8)); return;  // RTC_COMP_MSB_REG
    default: break;
    }
    log_guest_error("omap_rtc_write: Bad register %#08lx\n", uint64_t(addr));
}

constexpr MemoryRegionOps omap_rtc_ops{
    .read = hook<omap_rtc_read>,
    .write = hook<omap_rtc_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void omap_rtc_tick(OmapRtc* s) {
    if (s->round) {
        // Round to the nearest minute.
        const int sec = int(s->ti % 60);
        s->ti += sec < 30 ? -sec : 60 - sec;
        s->round = 0;
    }
    // The calendar converts as UTC both ways, as the writes, the reset and the alarm do.
    gmtime_r(&s->ti, &s->current_tm);

    if ((s->interrupts & 0x08) && s->ti == s->alarm_ti) {
        s->status |= 0x40;
        omap_rtc_interrupts_update(s);
    }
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
            zova_irq_pulse(s->irq);
        }
    }

    if (s->running) {
        s->ti++;
    }
    s->tick += 1000;
    // Every full hour the drift compensation is applied, in 32 kHz cycles.
    if (s->auto_comp && !s->current_tm.tm_sec && !s->current_tm.tm_min) {
        s->tick += uint64_t(int64_t(s->comp_reg) * 1000 / 32768);
    }
    timer_arm(&s->clk, int64_t(s->tick));
}

}  // namespace

void omap_rtc_reset(OmapRtc* s) {
    s->interrupts = 0;
    s->comp_reg = 0;
    s->running = 0;
    s->pm_am = 0;
    s->auto_comp = 0;
    s->round = 0;
    s->tick = uint64_t(zova_clock_now_ms(rtc_advance_clock));
    s->alarm_tm = tm{};
    s->alarm_tm.tm_mday = 0x01;
    s->status = 1 << 7;
    tm now{};
    rtc_get_date_time(&now, 0);
    s->ti = time_t(tm_to_epoch_seconds(now));
    omap_rtc_alarm_update(s);
    omap_rtc_tick(s);
}

OmapRtcPtr omap_rtc_init(MemoryRegion* system_memory, hwaddr base, IRQ* timerirq, IRQ* alarmirq, OmapClk*) {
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
    timer_cancel(&s->clk);
    omap_block_retire(s, {&s->iomem});
}

}  // namespace zova
