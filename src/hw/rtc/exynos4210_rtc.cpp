// The Exynos4210 RTC. It keeps its own calendar and advances it a second at a time while the guest has the
// clock enabled; a second countdown makes the tick interrupt, and an alarm compares chosen fields each second.

#include <ctime>

#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/rtc/bcd.h"
#include "machine/device/ptimer.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/rtc.h"

namespace zova {
namespace {

// Serves a block of memory-mapped registers backed by one Exynos4210RTCState, which two countdown
// timers share through their callbacks. Reset fills current_tm from the machine's RTC time and
// leaves both timers stopped; a guest write to RTCCON starts them. From then on the 1 Hz callback
// moves the calendar and checks the alarm, while the other raises the tick interrupt at a rate the
// guest picks. Each callback sets its flag in reg_intp, raises its own line and then re-arms its
// timer. The guest acknowledges by writing the flag back to INTP.
constexpr const char* TYPE_EXYNOS4210_RTC = "exynos4210.rtc";
// Both timers start at this frequency, and the 1 Hz timer also uses it as its count: 32768 counts
// at 32768 Hz last one second.
constexpr uint32_t RTC_BASE_FREQ = 32768;

// Offsets from the start of the region. The alarm and calendar groups do not run in parallel:
// BCDDAYWEEK has no alarm counterpart, so BCDSEC lies 0x1c above ALMSEC but BCDMON lies 0x20 above
// ALMMON.
enum Reg : hwaddr {
    INTP = 0x30,
    RTCCON = 0x40,
    TICCNT = 0x44,
    RTCALM = 0x50,
    ALMSEC = 0x54,
    ALMMIN = 0x58,
    ALMHOUR = 0x5c,
    ALMDAY = 0x60,
    ALMMON = 0x64,
    ALMYEAR = 0x68,
    BCDSEC = 0x70,
    BCDMIN = 0x74,
    BCDHOUR = 0x78,
    BCDDAY = 0x7c,
    BCDDAYWEEK = 0x80,
    BCDMON = 0x84,
    BCDYEAR = 0x88,
    CURTICNT = 0x90,
};

// The INTP flags have the same positions when read as pending events and when written back to
// clear them.
constexpr uint32_t INTP_TICK = 1u << 0;
constexpr uint32_t INTP_ALARM = 1u << 1;
constexpr uint32_t RTCCON_EN = 1u << 0;
constexpr uint32_t RTCCON_TICEN = 1u << 8;
constexpr uint32_t RTCALM_SEC = 1u << 0;
constexpr uint32_t RTCALM_MIN = 1u << 1;
constexpr uint32_t RTCALM_HOUR = 1u << 2;
constexpr uint32_t RTCALM_DAY = 1u << 3;
constexpr uint32_t RTCALM_MON = 1u << 4;
constexpr uint32_t RTCALM_YEAR = 1u << 5;
// The master switch: without it the six field bits below have no effect.
constexpr uint32_t RTCALM_ALMEN = 1u << 6;

// The result, 0 to 15, is a right shift of the base frequency: 0x10 gives 1 and so 16384 Hz, and
// 0xf0 gives 15 and so 1 Hz. The frequency therefore never reaches zero.
constexpr uint32_t rtccon_ticsel(uint32_t v) { return (v >> 4) & 0xf; }

struct Exynos4210RTCState : SysBusDevice {
    MemoryRegion iomem;
    uint32_t reg_intp = 0;
    uint32_t reg_rtccon = 0;
    uint32_t reg_ticcnt = 0;
    uint32_t reg_rtcalm = 0;
    uint32_t reg_almsec = 0;
    uint32_t reg_almmin = 0;
    uint32_t reg_almhour = 0;
    uint32_t reg_almday = 0;
    uint32_t reg_almmon = 0;
    uint32_t reg_almyear = 0;
    // Refreshed from the tick timer only when the guest reads CURTICNT; between reads it may be
    // stale.
    uint32_t reg_curticcnt = 0;
    PTimerPtr ptimer;
    PTimerPtr ptimer_1Hz;
    // The frequency last given to ptimer, kept so that it is set again only on a change. The 1 Hz
    // timer stays at the base frequency.
    uint32_t freq = RTC_BASE_FREQ;
    IRQ* tick_irq = nullptr;
    IRQ* alm_irq = nullptr;
    // Follows the struct tm conventions: months run from 0 and years count from 1900, so the month
    // registers add or subtract one.
    tm current_tm{};
};

[[maybe_unused]] constexpr ObjectCast<Exynos4210RTCState> EXYNOS4210_RTC{TYPE_EXYNOS4210_RTC};

/// The year in three BCD digits, as the year register holds it.
uint32_t exynos4210_rtc_bcd_year(const tm& t) {
    // For 2024 tm_year is 124: the low byte becomes 0x24, the hundreds digit 1 goes to bits 8 to
    // 11, and the result is 0x124.
    return uint32_t(to_bcd(unsigned(t.tm_year % 100))) | uint32_t(to_bcd(unsigned((t.tm_year % 1000) / 100))) << 8;
}

int exynos4210_rtc_days_in_month(const tm& t) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A guest that writes month 0 leaves tm_mon at -1, so the range check must come before the
    // table lookup.
    if (t.tm_mon < 0 || t.tm_mon > 11) {
        return 31;
    }
    if (t.tm_mon == 1) {
        // Widened before 1900 is added, so that even the largest tm_year cannot overflow. By the
        // rule below 2000 is a leap year and 2100 is not.
        const int64_t year = int64_t(t.tm_year) + 1900;
        if ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) {
            return 29;
        }
    }
    return days[t.tm_mon];
}

// A field at or past its last value carries into the next, however large a saved state made it: none is
// incremented past its limit, so none wraps round to a negative value.
void exynos4210_rtc_advance_second(tm& t) {
    if (t.tm_sec < 59) {
        t.tm_sec++;
        return;
    }
    t.tm_sec = 0;
    if (t.tm_min < 59) {
        t.tm_min++;
        return;
    }
    t.tm_min = 0;
    if (t.tm_hour < 23) {
        t.tm_hour++;
        return;
    }
    t.tm_hour = 0;
    // The week day moves on its own at midnight and is never derived from the date, so it keeps
    // whatever offset the guest gave it.
    t.tm_wday = t.tm_wday >= 6 ? 0 : t.tm_wday + 1;
    // Uses the month that is ending, so this test must run before tm_mon changes: 28 February goes
    // to the 29th in 2024 but to 1 March in 2023.
    if (t.tm_mday < exynos4210_rtc_days_in_month(t)) {
        t.tm_mday++;
        return;
    }
    t.tm_mday = 1;
    if (t.tm_mon < 11) {
        t.tm_mon++;
        return;
    }
    t.tm_mon = 0;
    // The unsigned addition avoids signed overflow when tm_year is already the largest int.
    t.tm_year = int(unsigned(t.tm_year) + 1);
}

/// The tick timer ran out.
void exynos4210_rtc_tick(Exynos4210RTCState* s) {
    s->reg_intp |= INTP_TICK;
    zova_irq_raise(s->tick_irq);
    // The count is reloaded from the register on each expiry, so a TICCNT written while the timer
    // runs takes effect from the next period. At 16384 Hz, a count of 16384 gives one interrupt a
    // second.
    ptimer_set_count(s->ptimer.get(), s->reg_ticcnt);
    ptimer_run(s->ptimer.get(), true);
}

/// A second has passed.
void exynos4210_rtc_1Hz_tick(Exynos4210RTCState* s) {
    // The calendar moves first, so the alarm is compared with the second that has just begun.
    exynos4210_rtc_advance_second(s->current_tm);
    if (s->reg_rtcalm & RTCALM_ALMEN) {
        // The alarm is the moment at which every enabled field matches; with none enabled there is none.
        const tm& t = s->current_tm;
        const uint32_t fields =
            s->reg_rtcalm & (RTCALM_SEC | RTCALM_MIN | RTCALM_HOUR | RTCALM_DAY | RTCALM_MON | RTCALM_YEAR);
        // Starts true only if a field is selected; each line below can then only turn it false. A
        // field that is not selected passes. With only the seconds selected and ALMSEC at 0x30,
        // the alarm comes once a minute, at second 30.
        bool alarm = fields != 0;
        alarm &= !(fields & RTCALM_SEC) || to_bcd(unsigned(t.tm_sec)) == uint8_t(s->reg_almsec);
        alarm &= !(fields & RTCALM_MIN) || to_bcd(unsigned(t.tm_min)) == uint8_t(s->reg_almmin);
        alarm &= !(fields & RTCALM_HOUR) || to_bcd(unsigned(t.tm_hour)) == uint8_t(s->reg_almhour);
        alarm &= !(fields & RTCALM_DAY) || to_bcd(unsigned(t.tm_mday)) == uint8_t(s->reg_almday);
        // The register counts months from 1, so December, tm_mon 11, compares as 0x12.
        alarm &= !(fields & RTCALM_MON) || to_bcd(unsigned(t.tm_mon) + 1) == uint8_t(s->reg_almmon);
        // Compares all three digits, so 0x024 (1924) does not match 0x124 (2024).
        alarm &= !(fields & RTCALM_YEAR) || exynos4210_rtc_bcd_year(t) == s->reg_almyear;
        if (alarm) {
            s->reg_intp |= INTP_ALARM;
            zova_irq_raise(s->alm_irq);
        }
    }
    // Re-arms for the next second whether or not the alarm is enabled; without this the calendar
    // would stop.
    ptimer_set_count(s->ptimer_1Hz.get(), RTC_BASE_FREQ);
    ptimer_run(s->ptimer_1Hz.get(), true);
}

// Reading INTP leaves the flags as they are; only a write clears them. The calendar registers are
// converted from current_tm on each read.
uint64_t exynos4210_rtc_read(Exynos4210RTCState* s, hwaddr offset, unsigned) {
    const tm& t = s->current_tm;
    switch (offset) {
    case INTP: return s->reg_intp;
    case RTCCON: return s->reg_rtccon;
    case TICCNT: return s->reg_ticcnt;
    case RTCALM: return s->reg_rtcalm;
    case ALMSEC: return s->reg_almsec;
    case ALMMIN: return s->reg_almmin;
    case ALMHOUR: return s->reg_almhour;
    case ALMDAY: return s->reg_almday;
    case ALMMON: return s->reg_almmon;
    case ALMYEAR: return s->reg_almyear;
    case BCDSEC: return to_bcd(unsigned(t.tm_sec));
    case BCDMIN: return to_bcd(unsigned(t.tm_min));
    case BCDHOUR: return to_bcd(unsigned(t.tm_hour));
    case BCDDAYWEEK: return to_bcd(unsigned(t.tm_wday));
    case BCDDAY: return to_bcd(unsigned(t.tm_mday));
    case BCDMON: return to_bcd(unsigned(t.tm_mon) + 1);
    case BCDYEAR: return exynos4210_rtc_bcd_year(t);
    case CURTICNT: s->reg_curticcnt = uint32_t(ptimer_get_count(s->ptimer.get())); return s->reg_curticcnt;
    default: log_guest_error("exynos4210.rtc: bad read offset %016lx", uint64_t(offset)); return 0;
    }
}

void exynos4210_rtc_write(Exynos4210RTCState* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    // Taken before the switch, because the RTCCON case needs the old enable state and the calendar
    // cases accept writes only while the clock is enabled.
    const bool enabled = s->reg_rtccon & RTCCON_EN;
    tm& t = s->current_tm;
    switch (offset) {
    case INTP:
        // Each flag is cleared by writing 1 to it, together with its line; a 0 bit leaves that
        // interrupt pending.
        if (value & INTP_ALARM) {
            zova_irq_lower(s->alm_irq);
            s->reg_intp &= ~INTP_ALARM;
        }
        if (value & INTP_TICK) {
            zova_irq_lower(s->tick_irq);
            s->reg_intp &= ~INTP_TICK;
        }
        break;
    case RTCCON: {
        // Both timers are changed inside transactions, which are committed only after reg_rtccon
        // holds the new value.
        ptimer_transaction_begin(s->ptimer_1Hz.get());
        ptimer_transaction_begin(s->ptimer.get());
        if (value & RTCCON_EN) {
            // The rate selection counts only in a write that also sets the enable bit; otherwise
            // the old frequency stays.
            const uint32_t freq = RTC_BASE_FREQ >> rtccon_ticsel(value);
            if (freq != s->freq) {
                s->freq = freq;
                ptimer_set_freq(s->ptimer.get(), s->freq);
            }
        }
        // Only the change from disabled to enabled starts the second countdown. Writing RTCCON
        // again with the clock running must not restart it, or the current second would grow
        // longer.
        if ((value & RTCCON_EN) && !enabled) {
            ptimer_set_count(s->ptimer_1Hz.get(), RTC_BASE_FREQ);
            ptimer_run(s->ptimer_1Hz.get(), true);
        }
        if (value & RTCCON_EN) {
            // Comparing the masked bits finds an edge: greater means TICEN goes from 0 to 1, less
            // means from 1 to 0. A count of zero does not start the timer.
            if ((value & RTCCON_TICEN) > (s->reg_rtccon & RTCCON_TICEN) && s->reg_ticcnt) {
                ptimer_set_count(s->ptimer.get(), s->reg_ticcnt);
                ptimer_run(s->ptimer.get(), true);
            }
            if ((value & RTCCON_TICEN) < (s->reg_rtccon & RTCCON_TICEN)) {
                ptimer_stop(s->ptimer.get());
            }
        } else if (enabled) {
            // Disabling the clock freezes the calendar where it stands, and the part of the second
            // already counted is dropped, since enabling loads a full count.
            ptimer_stop(s->ptimer_1Hz.get());
            ptimer_stop(s->ptimer.get());
        }
        // Stored last, because the edge tests above compare the new value with the old one.
        s->reg_rtccon = value;
        ptimer_transaction_commit(s->ptimer.get());
        ptimer_transaction_commit(s->ptimer_1Hz.get());
        break;
    }
    case TICCNT:
        // Counts of 0, 1 and 2 are refused and the previous count stays in force.
        if (value > 2) {
            s->reg_ticcnt = value;
        } else {
            log_guest_error("exynos4210.rtc: bad TICNT value %u", value);
        }
        break;
    case RTCALM: s->reg_rtcalm = value; break;
    // The alarm masks keep just the bits that the BCD digits need: seven for up to 0x59, six for
    // up to 0x31, five for up to 0x12, and twelve for the three year digits.
    case ALMSEC: s->reg_almsec = value & 0x7f; break;
    case ALMMIN: s->reg_almmin = value & 0x7f; break;
    case ALMHOUR: s->reg_almhour = value & 0x3f; break;
    case ALMDAY: s->reg_almday = value & 0x3f; break;
    case ALMMON: s->reg_almmon = value & 0x1f; break;
    case ALMYEAR: s->reg_almyear = value & 0x0fff; break;
    case BCDSEC:
        if (enabled) {
            t.tm_sec = int(from_bcd(uint8_t(value)));
        }
        break;
    case BCDMIN:
        if (enabled) {
            t.tm_min = int(from_bcd(uint8_t(value)));
        }
        break;
    case BCDHOUR:
        if (enabled) {
            t.tm_hour = int(from_bcd(uint8_t(value)));
        }
        break;
    case BCDDAYWEEK:
        if (enabled) {
            t.tm_wday = int(from_bcd(uint8_t(value)));
        }
        break;
    case BCDDAY:
        if (enabled) {
            t.tm_mday = int(from_bcd(uint8_t(value)));
        }
        break;
    case BCDMON:
        if (enabled) {
            t.tm_mon = int(from_bcd(uint8_t(value))) - 1;
        }
        break;
    case BCDYEAR:
        if (enabled) {
            // The reverse of the year read: 0x124 gives 24 + 1 * 100 = 124, which is 2024.
            t.tm_year = int(from_bcd(uint8_t(value))) + int((value >> 8) & 0xf) * 100;
        }
        break;
    default: log_guest_error("exynos4210.rtc: bad write offset %016lx", uint64_t(offset)); break;
    }
}

constexpr MemoryRegionOps exynos4210_rtc_ops{
    .read = hook<exynos4210_rtc_read>,
    .write = hook<exynos4210_rtc_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// Leaves the clock disabled, so current_tm stays at the time loaded here until the guest sets
// RTCCON_EN.
void exynos4210_rtc_reset(Exynos4210RTCState* s) {
    rtc_get_date_time(&s->current_tm, 0);
    s->reg_intp = 0;
    s->reg_rtccon = 0;
    s->reg_ticcnt = 0;
    s->reg_rtcalm = 0;
    s->reg_almsec = 0;
    s->reg_almmin = 0;
    s->reg_almhour = 0;
    s->reg_almday = 0;
    s->reg_almmon = 0;
    s->reg_almyear = 0;
    s->reg_curticcnt = 0;
    ptimer_transaction_begin(s->ptimer.get());
    // The guest may have chosen a slower tick rate; the timer and the cached freq must return to
    // the base together.
    if (s->freq != RTC_BASE_FREQ) {
        s->freq = RTC_BASE_FREQ;
        ptimer_set_freq(s->ptimer.get(), s->freq);
    }
    ptimer_stop(s->ptimer.get());
    ptimer_transaction_commit(s->ptimer.get());
    ptimer_transaction_begin(s->ptimer_1Hz.get());
    ptimer_stop(s->ptimer_1Hz.get());
    ptimer_transaction_commit(s->ptimer_1Hz.get());
}

// The caller must take ownership of the returned timer; init puts it straight into a PTimerPtr.
PTimer* exynos4210_rtc_new_timer(Callback<void()> callback) {
    PTimer* t = ptimer_init(std::move(callback), 0);
    ptimer_transaction_begin(t);
    ptimer_set_freq(t, RTC_BASE_FREQ);
    ptimer_transaction_commit(t);
    return t;
}

void exynos4210_rtc_init(Exynos4210RTCState* s) {
    // The callbacks hold a plain pointer to the device, which owns the timers and so must outlive
    // them.
    s->ptimer.reset(exynos4210_rtc_new_timer([s] { exynos4210_rtc_tick(s); }));
    s->ptimer_1Hz.reset(exynos4210_rtc_new_timer([s] { exynos4210_rtc_1Hz_tick(s); }));
    sysbus_init_irq(s, &s->alm_irq);
    sysbus_init_irq(s, &s->tick_irq);
    memory_region_init_with_ops(&s->iomem, s, &exynos4210_rtc_ops, s, "exynos4210-rtc", 0x100);
    sysbus_init_mmio(s, &s->iomem);
}

// The timers, freq and the calendar are saved along with the registers, so a restored clock
// resumes in mid-countdown at the chosen tick rate.
constexpr VMStateField exynos4210_rtc_fields[] = {
    VMSTATE(Exynos4210RTCState, reg_intp),           VMSTATE(Exynos4210RTCState, reg_rtccon),
    VMSTATE(Exynos4210RTCState, reg_ticcnt),         VMSTATE(Exynos4210RTCState, reg_rtcalm),
    VMSTATE(Exynos4210RTCState, reg_almsec),         VMSTATE(Exynos4210RTCState, reg_almmin),
    VMSTATE(Exynos4210RTCState, reg_almhour),        VMSTATE(Exynos4210RTCState, reg_almday),
    VMSTATE(Exynos4210RTCState, reg_almmon),         VMSTATE(Exynos4210RTCState, reg_almyear),
    VMSTATE(Exynos4210RTCState, reg_curticcnt),      VMSTATE(Exynos4210RTCState, ptimer),
    VMSTATE(Exynos4210RTCState, ptimer_1Hz),         VMSTATE(Exynos4210RTCState, freq),
    VMSTATE(Exynos4210RTCState, current_tm.tm_sec),  VMSTATE(Exynos4210RTCState, current_tm.tm_min),
    VMSTATE(Exynos4210RTCState, current_tm.tm_hour), VMSTATE(Exynos4210RTCState, current_tm.tm_wday),
    VMSTATE(Exynos4210RTCState, current_tm.tm_mday), VMSTATE(Exynos4210RTCState, current_tm.tm_mon),
    VMSTATE(Exynos4210RTCState, current_tm.tm_year),
};
constexpr VMStateDescription exynos4210_rtc_vmstate{
    .name = TYPE_EXYNOS4210_RTC,
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = exynos4210_rtc_fields,
};

void exynos4210_rtc_class_init(DeviceClass* dc) {
    dc->reset = hook<exynos4210_rtc_reset>;
    dc->vmsd = &exynos4210_rtc_vmstate;
}

const TypeRegistration<Exynos4210RTCState> exynos4210_rtc_type{{
    .name = TYPE_EXYNOS4210_RTC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<exynos4210_rtc_init>,
    .class_init = hook<exynos4210_rtc_class_init>,
}};

}  // namespace
}  // namespace zova
