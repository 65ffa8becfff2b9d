// The PL031 real-time clock: a 32-bit seconds counter that the guest reads and loads, and a match register that
// raises the alarm when the counter reaches it. The counter is never stored: it is the RTC clock plus an offset,
// so it runs while nothing touches the device.

#include <ctime>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/util/strings.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/id_registers.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/rtc.h"
#include "schema/misc.h"

namespace zova {
namespace {

enum Reg : hwaddr {
    RTC_DR = 0x00,    // data read
    RTC_MR = 0x04,    // match
    RTC_LR = 0x08,    // data load
    RTC_CR = 0x0c,    // control
    RTC_IMSC = 0x10,  // interrupt mask
    RTC_RIS = 0x14,   // raw interrupt status
    RTC_MIS = 0x18,   // masked interrupt status
    RTC_ICR = 0x1c,   // interrupt clear
};

constexpr PrimeCellIds pl031_ids{{0x31, 0x10, 0x14, 0x00, 0x0d, 0xf0, 0x05, 0xb1}};

ZOVA_TRACE_EVENT(pl031_read, "addr 0x%08x value 0x%08x");
ZOVA_TRACE_EVENT(pl031_write, "addr 0x%08x value 0x%08x");
ZOVA_TRACE_EVENT(pl031_set_alarm, "alarm set for %u ticks");
ZOVA_TRACE_EVENT(pl031_alarm_raised, "alarm raised");
ZOVA_TRACE_EVENT(pl031_irq_state, "irq state %d");

struct PL031State : SysBusDevice {
    MemoryRegion iomem;
    Timer timer;
    IRQ* irq = nullptr;
    // Needed only to migrate to and from peers that carry the offset against the virtual clock.
    uint32_t tick_offset_vmstate = 0;
    uint32_t tick_offset = 0;
    bool tick_offset_migrated = false;
    bool migrate_tick_offset = true;
    uint32_t mr = 0;
    uint32_t lr = 0;
    uint32_t cr = 0;
    uint32_t im = 0;
    uint32_t is = 0;
};

int64_t pl031_rtc_now_ns() { return zova_clock_now_ns(rtc_advance_clock); }

void pl031_update(PL031State* s) {
    const uint32_t flags = s->is & s->im;
    trace_pl031_irq_state(flags);
    zova_set_irq(s->irq, int(flags));
}

void pl031_interrupt(PL031State* s) {
    s->is = 1;
    trace_pl031_alarm_raised();
    pl031_update(s);
}

uint32_t pl031_get_count(const PL031State* s) {
    return s->tick_offset + uint32_t(pl031_rtc_now_ns() / NANOSECONDS_PER_SECOND);
}

void pl031_set_alarm(PL031State* s) {
    // A match value in the past wraps to up to 2^32 - 1 seconds ahead.
    const uint32_t ticks = s->mr - pl031_get_count(s);
    trace_pl031_set_alarm(ticks);
    if (ticks == 0) {
        timer_cancel(&s->timer);
        pl031_interrupt(s);
    } else {
        timer_arm_ns(&s->timer, pl031_rtc_now_ns() + int64_t(ticks) * NANOSECONDS_PER_SECOND);
    }
}

uint64_t pl031_read(PL031State* s, hwaddr offset, unsigned) {
    uint64_t r = 0;
    switch (offset) {
    case RTC_DR: r = pl031_get_count(s); break;
    case RTC_MR: r = s->mr; break;
    case RTC_IMSC: r = s->im; break;
    case RTC_RIS: r = s->is; break;
    case RTC_LR: r = s->lr; break;
    case RTC_CR: r = 1; break;  // The clock always runs.
    case RTC_MIS: r = s->is & s->im; break;
    case RTC_ICR: log_guest_error("pl031: read of write-only register at offset 0x%x\n", unsigned(offset)); break;
    default:
        if (PrimeCellIds::holds(offset)) {
            r = pl031_ids.read(offset);
            break;
        }
        log_guest_error("pl031_read: Bad offset 0x%x\n", unsigned(offset));
        break;
    }
    trace_pl031_read(unsigned(offset), unsigned(r));
    return r;
}

void pl031_load(PL031State* s, uint32_t value) {
    s->tick_offset = value - uint32_t(pl031_rtc_now_ns() / NANOSECONDS_PER_SECOND);
    // The offset is a signed distance kept in 32 bits: a time set behind the clock is behind it.
    tm date;
    rtc_get_date_time(&date, int32_t(s->tick_offset));
    zapi_event_emit_rtc_change(rtc_date_diff_seconds(&date), object_get_canonical_path(s));
    pl031_set_alarm(s);
}

void pl031_write(PL031State* s, hwaddr offset, uint64_t value, unsigned) {
    trace_pl031_write(unsigned(offset), unsigned(value));
    switch (offset) {
    case RTC_LR: pl031_load(s, uint32_t(value)); break;
    case RTC_MR:
        s->mr = uint32_t(value);
        pl031_set_alarm(s);
        break;
    case RTC_IMSC:
        s->im = uint32_t(value) & 1;
        pl031_update(s);
        break;
    case RTC_ICR:
        s->is &= ~uint32_t(value);
        pl031_update(s);
        break;
    case RTC_CR: break;  // Written by guests that start the clock; it always runs.
    case RTC_DR:
    case RTC_MIS:
    case RTC_RIS: log_guest_error("pl031: write to read-only register at offset 0x%x\n", unsigned(offset)); break;
    default: log_guest_error("pl031_write: Bad offset 0x%x\n", unsigned(offset)); break;
    }
}

constexpr MemoryRegionOps pl031_ops{
    .read = hook<pl031_read>,
    .write = hook<pl031_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void pl031_init(PL031State* s) {
    memory_region_init_with_ops(&s->iomem, s, &pl031_ops, s, "pl031", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    tm date;
    rtc_get_date_time(&date, 0);
    s->tick_offset = uint32_t(tm_to_epoch_seconds(date) - pl031_rtc_now_ns() / NANOSECONDS_PER_SECOND);
    timer_setup(&s->timer, rtc_advance_clock, SCALE_NS, [s] { pl031_interrupt(s); });
}

// The counter keeps running across a reset, as a real clock's does; the match, the load value, the mask and a
// pending alarm are cleared, so the line falls.
void pl031_reset(PL031State* s) {
    timer_cancel(&s->timer);
    s->mr = 0;
    s->lr = 0;
    s->cr = 0;
    s->im = 0;
    s->is = 0;
    pl031_update(s);
}

/// How far the RTC clock is ahead of the virtual clock, in whole seconds.
int64_t pl031_rtc_minus_virtual_s() {
    return (pl031_rtc_now_ns() - zova_clock_now_ns(ZovaClockType::Virtual)) / NANOSECONDS_PER_SECOND;
}

int pl031_pre_save(PL031State* s) {
    s->tick_offset_vmstate = s->tick_offset + uint32_t(pl031_rtc_minus_virtual_s());
    return 0;
}

int pl031_pre_load(PL031State* s) {
    s->tick_offset_migrated = false;
    return 0;
}

int pl031_post_load(PL031State* s, int) {
    if (!s->tick_offset_migrated) {
        s->tick_offset = s->tick_offset_vmstate - uint32_t(pl031_rtc_minus_virtual_s());
    }
    pl031_set_alarm(s);
    return 0;
}

bool pl031_tick_offset_needed(PL031State* s) { return s->migrate_tick_offset; }

int pl031_tick_offset_post_load(PL031State* s, int) {
    s->tick_offset_migrated = true;
    return 0;
}

constexpr VMStateField pl031_tick_offset_fields[] = {VMSTATE(PL031State, tick_offset)};
constexpr VMStateDescription pl031_tick_offset_vmstate{
    .name = "pl031/tick-offset",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<pl031_tick_offset_post_load>,
    .needed = hook<pl031_tick_offset_needed>,
    .fields = pl031_tick_offset_fields,
};

constexpr VMStateField pl031_fields[] = {
    VMSTATE(PL031State, tick_offset_vmstate),
    VMSTATE(PL031State, mr),
    VMSTATE(PL031State, lr),
    VMSTATE(PL031State, cr),
    VMSTATE(PL031State, im),
    VMSTATE(PL031State, is),
};
constexpr const VMStateDescription* pl031_subsections[] = {&pl031_tick_offset_vmstate};
constexpr VMStateDescription pl031_vmstate{
    .name = "pl031",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = hook<pl031_pre_load>,
    .post_load = hook<pl031_post_load>,
    .pre_save = hook<pl031_pre_save>,
    .fields = pl031_fields,
    .subsections = pl031_subsections,
};

constexpr Property pl031_properties[] = {
    // False sends the offset only against the virtual clock, for peers that know no better.
    PROPERTY(PL031State, migrate_tick_offset, "migrate-tick-offset", true),
};

void pl031_class_init(DeviceClass* dc) {
    dc->vmsd = &pl031_vmstate;
    dc->reset = hook<pl031_reset>;
    device_class_set_props(dc, pl031_properties);
}

const TypeRegistration<PL031State> pl031_type{{
    .name = "pl031",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<pl031_init>,
    .class_init = hook<pl031_class_init>,
}};

}  // namespace
}  // namespace zova
