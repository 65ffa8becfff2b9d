// The PXA2xx real-time clock: a seconds counter scaled by the trim register, the wrist-watch day and year
// calendar, a stopwatch, a periodic-interrupt counter and six alarms. Counters are kept as a value at a known
// time and brought up to date when read or changed.

#include <ctime>

#include "base/async/timer.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/rtc.h"

namespace zova {
namespace {

// Registers are served from stored values plus the time elapsed on the RTC clock, and six timers
// take the place of comparing the counters with the alarm registers. A write that touches a
// running counter first folds the elapsed time into it, then changes the register, and ends by
// computing the timers afresh where an alarm may have moved. An expiring timer sets its flag in
// rtsr, recomputes the timers and updates the interrupt line; that flag keeps its alarm off until
// the guest clears it. The timers are derived state: migration carries the counters with their
// base times, and loading arms the timers again.
constexpr char TYPE_PXA2XX_RTC[] = "pxa2xx_rtc";

enum Reg : hwaddr {
    RCNR = 0x00,   // counter
    RTAR = 0x04,   // alarm
    RTSR = 0x08,   // status
    RTTR = 0x0c,   // trim
    RDCR = 0x10,   // day counter
    RYCR = 0x14,   // year counter
    RDAR1 = 0x18,  // wrist-watch day alarms
    RYAR1 = 0x1c,  // year alarms
    RDAR2 = 0x20,
    RYAR2 = 0x24,
    SWCR = 0x28,   // stopwatch counter
    SWAR1 = 0x2c,  // stopwatch alarms
    SWAR2 = 0x30,
    RTCPICR = 0x34,  // periodic interrupt counter
    PIAR = 0x38,     // periodic interrupt alarm
};

// A last_ counter holds good only at its base time in ms: last_rcnr and last_rdcr at last_hz,
// last_swcr at last_sw, last_rtcpicr at last_pi. Counter and base must move together, or the
// elapsed time is counted twice or lost. last_rycr has no base and changes only when written.
struct Pxa2xxRtcState : SysBusDevice {
    MemoryRegion iomem;
    uint32_t rttr = 0;
    uint32_t rtsr = 0;
    uint32_t rtar = 0;
    uint32_t rdar1 = 0;
    uint32_t rdar2 = 0;
    uint32_t ryar1 = 0;
    uint32_t ryar2 = 0;
    uint32_t swar1 = 0;
    uint32_t swar2 = 0;
    uint32_t piar = 0;
    uint32_t last_rcnr = 0;
    uint32_t last_rdcr = 0;
    uint32_t last_rycr = 0;
    uint32_t last_swcr = 0;
    uint32_t last_rtcpicr = 0;
    int64_t last_hz = 0;
    int64_t last_sw = 0;
    int64_t last_pi = 0;
    Timer rtc_hz;
    Timer rtc_rdal1;
    Timer rtc_rdal2;
    Timer rtc_swal1;
    Timer rtc_swal2;
    Timer rtc_pi;
    IRQ* rtc_irq = nullptr;
};

[[maybe_unused]] constexpr ObjectCast<Pxa2xxRtcState> PXA2XX_RTC{TYPE_PXA2XX_RTC};

// Uses the clock and the unit that the timers are set up with, so that sums of its results serve
// as timer deadlines.
int64_t rtc_now(const Pxa2xxRtcState*) { return zova_clock_now_ms(rtc_advance_clock); }

// Milliseconds of the RTC clock per 32768 counter ticks.
int64_t rtc_divider(const Pxa2xxRtcState* s) { return 1000 * ((s->rttr & 0xffff) + 1); }

// 0x2553 holds bits 0, 1, 4, 6, 8, 10 and 13, the write-one-to-clear flags of rtsr. The line stays
// high while one of them is set.
void pxa2xx_rtc_int_update(Pxa2xxRtcState* s) { zova_set_irq(s->rtc_irq, !!(s->rtsr & 0x2553)); }

// Brings both trimmed counters to the present, because they share last_hz. Call it before a change
// to rttr, so that the time so far is counted at the old rate.
void pxa2xx_rtc_hzupdate(Pxa2xxRtcState* s) {
    const int64_t rt = rtc_now(s);
    const uint32_t ticks = uint32_t(((rt - s->last_hz) << 15) / rtc_divider(s));
    s->last_rcnr += ticks;
    s->last_rdcr += ticks;
    s->last_hz = rt;
}

// Bit 12 lets the stopwatch run. The base moves even while it is stopped, so that the stopped time
// is not counted later; call this before bit 12 changes, since the old bit decides whether the
// interval counts.
void pxa2xx_rtc_swupdate(Pxa2xxRtcState* s) {
    const int64_t rt = rtc_now(s);
    if (s->rtsr & (1 << 12)) {
        s->last_swcr += uint32_t((rt - s->last_sw) / 10);
    }
    s->last_sw = rt;
}

// Works as pxa2xx_rtc_swupdate does, with bit 15 as the run bit and one count per millisecond.
void pxa2xx_rtc_piupdate(Pxa2xxRtcState* s) {
    const int64_t rt = rtc_now(s);
    if (s->rtsr & (1 << 15)) {
        s->last_rtcpicr += uint32_t(rt - s->last_pi);
    }
    s->last_pi = rt;
}

void rtc_arm(Timer* timer, bool on, int64_t when) {
    if (on) {
        timer_arm(timer, when);
    } else {
        timer_cancel(timer);
    }
}

// When a counter that stood at `base` at `since` and counts one per `period` / 2^15 ms next comes to `alarm`. The
// match is the moment the counter reaches the value: one that has passed, or that is now, comes round again only once
// the counter has wrapped, so that an alarm re-armed after it fired does not fire again at once.
int64_t rtc_next_match(int64_t now, int64_t since, int64_t period, uint32_t base, uint32_t alarm) {
    // With since 0, now 2000, base 10, alarm 15 and a period of 32768000, counted is 2 and ahead
    // is 15 - 12 = 3, so the match falls at 5 * 1000 = 5000 ms. The 32-bit subtraction wraps,
    // which places a passed alarm value after the counter's wrap.
    const int64_t counted = ((now - since) << 15) / period;
    uint64_t ahead = uint32_t(alarm - (base + uint32_t(counted)));
    if (ahead == 0) {
        ahead = uint64_t{1} << 32;
    }
    // Rounded up, so that the counter has reached the value when the timer runs.
    return since + int64_t(((uint64_t(counted) + ahead) * uint64_t(period) + 0x7fff) >> 15);
}

// Each timer is armed only when its enable is set and its flag is clear, and is cancelled
// otherwise. Deadlines are worked out from the stored counters and bases, so no update call is
// needed first.
void pxa2xx_rtc_alarm_update(Pxa2xxRtcState* s, uint32_t rtsr) {
    const int64_t now = rtc_now(s);
    const int64_t d = rtc_divider(s);
    // The stopwatch counts hundredths of a second.
    constexpr int64_t STOPWATCH = 10;
    rtc_arm(&s->rtc_hz, (rtsr & (1 << 2)) && !(rtsr & (1 << 0)),
            rtc_next_match(now, s->last_hz, d, s->last_rcnr, s->rtar));
    rtc_arm(&s->rtc_rdal1, (rtsr & (1 << 5)) && !(rtsr & (1 << 4)),
            rtc_next_match(now, s->last_hz, d, s->last_rdcr, s->rdar1));
    rtc_arm(&s->rtc_rdal2, (rtsr & (1 << 7)) && !(rtsr & (1 << 6)),
            rtc_next_match(now, s->last_hz, d, s->last_rdcr, s->rdar2));
    // Needs the run bit 12 and the enable bit 9 set, and the flag bit 8 clear; the second
    // stopwatch alarm does the same with bits 11 and 10.
    rtc_arm(&s->rtc_swal1, (rtsr & 0x1300) == 0x1200,
            rtc_next_match(now, s->last_sw, STOPWATCH << 15, s->last_swcr, s->swar1));
    rtc_arm(&s->rtc_swal2, (rtsr & 0x1c00) == 0x1800,
            rtc_next_match(now, s->last_sw, STOPWATCH << 15, s->last_swcr, s->swar2));
    // One count is one millisecond here, so the remaining count is added directly to the base
    // time.
    rtc_arm(&s->rtc_pi, (rtsr & 0xe000) == 0xc000, s->last_pi + int64_t(s->piar & 0xffff) - s->last_rtcpicr);
}

// The flag must be set before the timers are recomputed, as it is what keeps the expired alarm
// from being armed again.
void pxa2xx_rtc_expired(Pxa2xxRtcState* s, uint32_t flag) {
    s->rtsr |= flag;
    pxa2xx_rtc_alarm_update(s, s->rtsr);
    pxa2xx_rtc_int_update(s);
}

// The update moves last_pi to now before the counter is cleared, so the next period starts at this
// tick. With piar 100, a tick at 5000 acknowledged at 5030 is followed by one at 5100.
void pxa2xx_rtc_pi_tick(Pxa2xxRtcState* s) {
    s->rtsr |= 1 << 13;
    pxa2xx_rtc_piupdate(s);
    s->last_rtcpicr = 0;
    pxa2xx_rtc_alarm_update(s, s->rtsr);
    pxa2xx_rtc_int_update(s);
}

// Computes running counters on the fly and leaves the stored state as it is, so reads never
// disturb the alarms.
uint64_t pxa2xx_rtc_read(Pxa2xxRtcState* s, hwaddr addr, unsigned) {
    const int64_t elapsed = rtc_now(s) - s->last_hz;
    switch (addr) {
    case RTTR: return s->rttr;
    case RTSR: return s->rtsr;
    case RTAR: return s->rtar;
    case RDAR1: return s->rdar1;
    case RDAR2: return s->rdar2;
    case RYAR1: return s->ryar1;
    case RYAR2: return s->ryar2;
    case SWAR1: return s->swar1;
    case SWAR2: return s->swar2;
    case PIAR: return s->piar;
    case RCNR: return s->last_rcnr + uint32_t((elapsed << 15) / rtc_divider(s));
    case RDCR: return s->last_rdcr + uint32_t((elapsed << 15) / rtc_divider(s));
    case RYCR: return s->last_rycr;
    case SWCR:
        if (s->rtsr & (1 << 12)) {
            return s->last_swcr + uint32_t((rtc_now(s) - s->last_sw) / 10);
        }
        return s->last_swcr;
    default: log_guest_error("pxa2xx_rtc_read: Bad read offset 0x%lx\n", uint64_t(addr)); return 0;
    }
}

// A case that ends in break goes on to recompute the timers below; one that returns skips that.
void pxa2xx_rtc_write(Pxa2xxRtcState* s, hwaddr addr, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    switch (addr) {
    case RTTR:
        if (s->rttr & (1u << 31)) {
            return;  // the trim is locked
        }
        pxa2xx_rtc_hzupdate(s);
        s->rttr = value;
        break;
    case RTSR:
        // Both updates look at the old rtsr, so they have to run before the new value is stored.
        if ((s->rtsr ^ value) & (1 << 15)) {
            pxa2xx_rtc_piupdate(s);
        }
        if ((s->rtsr ^ value) & (1 << 12)) {
            pxa2xx_rtc_swupdate(s);
        }
        {
            // The enables in 0xdaac are plain bits; the flags outside it are cleared by writing one.
            const uint32_t rtsr = (value & 0xdaac) | (s->rtsr & ~0xdaacu & ~value);
            // With rtsr 0x5, writing 0x5 clears flag bit 0 and leaves 0x4, and the alarm is armed
            // again; writing 0x4 keeps 0x5 and leaves the timers alone.
            const bool rearm = ((s->rtsr ^ rtsr) & 0xdaac) || (value & ~0xdaacu);
            s->rtsr = rtsr;
            // The alarms follow what the register now holds: an acknowledged flag with its enable kept arms the alarm
            // again.
            if (rearm) {
                pxa2xx_rtc_alarm_update(s, s->rtsr);
            }
            pxa2xx_rtc_int_update(s);
            return;
        }
    case RTAR: s->rtar = value; break;
    case RDAR1: s->rdar1 = value; break;
    case RDAR2: s->rdar2 = value; break;
    case RYAR1: s->ryar1 = value; break;
    case RYAR2: s->ryar2 = value; break;
    case SWAR1:
        // Moves last_sw to now, so that the stopwatch, which this write also clears, counts from
        // this moment.
        pxa2xx_rtc_swupdate(s);
        s->swar1 = value;
        s->last_swcr = 0;
        break;
    case SWAR2: s->swar2 = value; break;
    case PIAR: s->piar = value; break;
    case RCNR:
        // The update sets the shared base to now and keeps the day counter right; the value
        // written then replaces the count just computed.
        pxa2xx_rtc_hzupdate(s);
        s->last_rcnr = value;
        break;
    case RDCR:
        pxa2xx_rtc_hzupdate(s);
        s->last_rdcr = value;
        break;
    case RYCR: s->last_rycr = value; return;
    case SWCR:
        pxa2xx_rtc_swupdate(s);
        s->last_swcr = value;
        break;
    case RTCPICR:
        pxa2xx_rtc_piupdate(s);
        s->last_rtcpicr = value & 0xffff;
        break;
    default: log_guest_error("pxa2xx_rtc_write: Bad write offset 0x%lx\n", uint64_t(addr)); return;
    }
    pxa2xx_rtc_alarm_update(s, s->rtsr);
}

constexpr MemoryRegionOps pxa2xx_rtc_ops{
    .read = hook<pxa2xx_rtc_read>,
    .write = hook<pxa2xx_rtc_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

void pxa2xx_rtc_init(Pxa2xxRtcState* s) {
    // Gives a divider of 1000 * 32768, which is one counter tick per second.
    s->rttr = 0x7fff;
    s->rtsr = 0;

    tm tm{};
    rtc_get_date_time(&tm, 0);
    tm.tm_isdst = 0;
    s->last_rcnr = uint32_t(timegm(&tm));
    // Days 1 to 7 are week 1, so the 15th gives 14 / 7 + 1 = 3.
    const uint32_t week = uint32_t(tm.tm_mday - 1) / 7 + 1;
    // Sunday the 15th at 13:02:03 packs as week 3, day 1, hour 13, minute 2 and second 3, which is
    // 0x32d083.
    s->last_rdcr = (week << 20) | (uint32_t(tm.tm_wday + 1) << 17) | (uint32_t(tm.tm_hour) << 12) |
                   (uint32_t(tm.tm_min) << 6) | uint32_t(tm.tm_sec);
    // 15 March 2024 packs as 2024 << 9 | 3 << 5 | 15, which is 0xfd06f.
    s->last_rycr = (uint32_t(tm.tm_year + 1900) << 9) | (uint32_t(tm.tm_mon + 1) << 5) | uint32_t(tm.tm_mday);
    s->last_swcr = (uint32_t(tm.tm_hour) << 19) | (uint32_t(tm.tm_min) << 13) | (uint32_t(tm.tm_sec) << 7);
    s->last_rtcpicr = 0;
    s->last_hz = s->last_sw = s->last_pi = rtc_now(s);

    sysbus_init_irq(s, &s->rtc_irq);
    memory_region_init_with_ops(&s->iomem, s, &pxa2xx_rtc_ops, s, "pxa2xx-rtc", 0x10000);
    sysbus_init_mmio(s, &s->iomem);
}

// The timers must be set up before anything calls pxa2xx_rtc_alarm_update, which arms or cancels
// all six.
void pxa2xx_rtc_realize(Pxa2xxRtcState* s, Error**) {
    timer_setup(&s->rtc_hz, rtc_advance_clock, SCALE_MS, [s] { pxa2xx_rtc_expired(s, 1 << 0); });
    timer_setup(&s->rtc_rdal1, rtc_advance_clock, SCALE_MS, [s] { pxa2xx_rtc_expired(s, 1 << 4); });
    timer_setup(&s->rtc_rdal2, rtc_advance_clock, SCALE_MS, [s] { pxa2xx_rtc_expired(s, 1 << 6); });
    timer_setup(&s->rtc_swal1, rtc_advance_clock, SCALE_MS, [s] { pxa2xx_rtc_expired(s, 1 << 8); });
    timer_setup(&s->rtc_swal2, rtc_advance_clock, SCALE_MS, [s] { pxa2xx_rtc_expired(s, 1 << 10); });
    timer_setup(&s->rtc_pi, rtc_advance_clock, SCALE_MS, [s] { pxa2xx_rtc_pi_tick(s); });
}

// Brings the counters and their bases up to the moment of saving, so that each pair goes out
// consistent.
int pxa2xx_rtc_pre_save(Pxa2xxRtcState* s) {
    pxa2xx_rtc_hzupdate(s);
    pxa2xx_rtc_piupdate(s);
    pxa2xx_rtc_swupdate(s);
    return 0;
}

// The timers are not among the migrated fields, so they are rebuilt from the loaded registers.
int pxa2xx_rtc_post_load(Pxa2xxRtcState* s, int) {
    pxa2xx_rtc_alarm_update(s, s->rtsr);
    return 0;
}

constexpr VMStateField pxa2xx_rtc_fields[] = {
    VMSTATE(Pxa2xxRtcState, rttr),      VMSTATE(Pxa2xxRtcState, rtsr),      VMSTATE(Pxa2xxRtcState, rtar),
    VMSTATE(Pxa2xxRtcState, rdar1),     VMSTATE(Pxa2xxRtcState, rdar2),     VMSTATE(Pxa2xxRtcState, ryar1),
    VMSTATE(Pxa2xxRtcState, ryar2),     VMSTATE(Pxa2xxRtcState, swar1),     VMSTATE(Pxa2xxRtcState, swar2),
    VMSTATE(Pxa2xxRtcState, piar),      VMSTATE(Pxa2xxRtcState, last_rcnr), VMSTATE(Pxa2xxRtcState, last_rdcr),
    VMSTATE(Pxa2xxRtcState, last_rycr), VMSTATE(Pxa2xxRtcState, last_swcr), VMSTATE(Pxa2xxRtcState, last_rtcpicr),
    VMSTATE(Pxa2xxRtcState, last_hz),   VMSTATE(Pxa2xxRtcState, last_sw),   VMSTATE(Pxa2xxRtcState, last_pi),
};
constexpr VMStateDescription pxa2xx_rtc_vmstate{
    .name = TYPE_PXA2XX_RTC,
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = hook<pxa2xx_rtc_post_load>,
    .pre_save = hook<pxa2xx_rtc_pre_save>,
    .fields = pxa2xx_rtc_fields,
};

void pxa2xx_rtc_class_init(DeviceClass* dc) {
    dc->desc = "PXA2xx RTC Controller";
    dc->realize = hook<pxa2xx_rtc_realize>;
    dc->vmsd = &pxa2xx_rtc_vmstate;
}

const TypeRegistration<Pxa2xxRtcState> pxa2xx_rtc_type{{
    .name = TYPE_PXA2XX_RTC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<pxa2xx_rtc_init>,
    .class_init = hook<pxa2xx_rtc_class_init>,
}};

}  // namespace
}  // namespace zova
