// The SSE system counter. It keeps no running count: the count is worked out from the virtual clock, the clock's
// period and the scale, from the point (ns_then, ticks_then) that every change of rate or value moves on.

#include "hw/timer/sse_counter.h"

#include <array>

#include "base/async/clock.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/clock.h"

namespace zova {
namespace {

// Serves two register frames over one 64-bit count: a control frame that starts, stops, sets and
// scales it, and a status frame that can only read it. Reads in both frames, and the timers that
// use the counter, get the count from sse_counter_count_at. Its inverse, sse_counter_time_of,
// tells a timer when to wake. When the counter starts or stops, or its clock changes period, the
// count is first fixed under the old settings; listeners are told after the change, since they ask
// for the count and times again.
ZOVA_TRACE_EVENT(sse_counter_reset, "SSE system counter: reset");
ZOVA_TRACE_EVENT(sse_counter_control_read, "SSE system counter control frame read: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(sse_counter_control_write, "SSE system counter control framen write: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(sse_counter_status_read, "SSE system counter status frame read: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(sse_counter_status_write, "SSE system counter status frame write: offset 0x%lx data 0x%lx size %u");

// PID4 to CID3 spans twelve registers of four bytes, one for each entry of the table in
// id_register.
enum ControlReg : hwaddr {
    CNTCR = 0x000,
    CNTSR = 0x004,
    CNTCV_LO = 0x008,
    CNTCV_HI = 0x00c,
    CNTSCR = 0x010,
    CNTID = 0x01c,
    CNTSCR0 = 0x0d0,
    CNTSCR1 = 0x0d4,
    PID4 = 0xfd0,
    CID3 = 0xffc,
};

enum StatusReg : hwaddr { STATUS_CNTCV_LO = 0x000, STATUS_CNTCV_HI = 0x004 };

constexpr uint32_t CNTCR_EN = 1u << 0;
constexpr uint32_t CNTCR_SCEN = 1u << 2;
// The bits of CNTCR that a write stores and a read returns; of these only EN and SCEN affect the
// count.
constexpr uint32_t CNTCR_MASK = 0x1f;
constexpr uint32_t SCALE_ONE = 0x01000000;  ///< 1.0 in 8.24 fixed point.

using u128 = unsigned __int128;

uint64_t now_ns() { return uint64_t(zova_clock_now_ns(ZovaClockType::Virtual)); }

// While this is false the count is simply `ticks_then`, whatever the clock does.
bool enabled(const SSECounter* s) { return s->cntcr & CNTCR_EN; }

/// Fixes the count as it is now, so that a change of state keeps it continuous.
void rebase(SSECounter* s) {
    // One time serves both fields, and the count is taken before `ns_then` moves, because the
    // count is measured from the old `ns_then`.
    const uint64_t now = now_ns();
    s->ticks_then = sse_counter_count_at(s, now);
    s->ns_then = now;
}

// Call this only once the new state is complete: a listener may ask for the count or a deadline
// from within its callback.
void notify_users(SSECounter* s) { notifier_list_fire(&s->listeners); }

// The offset must lie between PID4 and CID3, or the index leaves the table. The frames differ in
// one byte, at index 4, which is offset 0xfe0.
uint64_t id_register(hwaddr offset, bool status) {
    constexpr std::array<uint8_t, 12> id = {0x04, 0x00, 0x00, 0x00, 0xba, 0xb0, 0x0b, 0x00, 0x0d, 0xf0, 0x05, 0xb1};
    const size_t index = (offset - PID4) / 4;
    return index == 4 && status ? 0xbb : id[index];
}

uint64_t control_read(SSECounter* s, hwaddr offset, unsigned size) {
    uint64_t r = 0;
    switch (offset) {
    case CNTCR: r = s->cntcr; break;
    case CNTSR: r = 0; break;
    // Each half works out the count afresh, so a carry can fall between the reads of the two
    // halves.
    case CNTCV_LO: r = uint32_t(sse_counter_count_at(s, now_ns())); break;
    case CNTCV_HI: r = sse_counter_count_at(s, now_ns()) >> 32; break;
    case CNTID: r = 0x00020001; break;
    // Two addresses show the same scale register.
    case CNTSCR:
    case CNTSCR0: r = s->cntscr; break;
    case CNTSCR1: r = 0; break;  // A second scale that does not exist here.
    default:
        if (offset >= PID4 && offset <= CID3) {
            r = id_register(offset, false);
            break;
        }
        log_guest_error("SSE System Counter control frame read: bad offset 0x%x", unsigned(offset));
        break;
    }
    trace_sse_counter_control_read(uint64_t(offset), r, size);
    return r;
}

void control_write(SSECounter* s, hwaddr offset, uint64_t value64, unsigned size) {
    trace_sse_counter_control_write(uint64_t(offset), value64, size);
    const uint32_t value = uint32_t(value64);
    switch (offset) {
    case CNTCR:
        // The exclusive or picks out a change of EN, so writing the same enable bit again does not
        // count as a start or stop.
        if ((value ^ s->cntcr) & CNTCR_EN) {
            // Stopping freezes the count; starting goes on from it.
            rebase(s);
            // Stored only after the rebase, which has to see the old EN. A counter stopped at 500
            // and started four seconds later keeps 500 and just moves `ns_then`, so the time spent
            // stopped is not counted.
            s->cntcr = value & CNTCR_MASK;
            notify_users(s);
        } else {
            // The new scaling applies since the count was last fixed.
            s->cntcr = value & CNTCR_MASK;
        }
        break;
    case CNTCV_LO:
    case CNTCV_HI: {
        const uint64_t now = now_ns();
        // A write replaces one half and keeps the other as it stands now. With a count of
        // 0x100000005, writing 2 to the high half gives 0x200000005.
        uint64_t count = sse_counter_count_at(s, now);
        if (offset == CNTCV_LO) {
            count = (count & ~uint64_t{0xffffffff}) | value;
        } else {
            count = (count & 0xffffffff) | uint64_t{value} << 32;
        }
        // The new count becomes the base at this instant, which works for a running counter and a
        // stopped one alike.
        s->ticks_then = count;
        s->ns_then = now;
        notify_users(s);
        break;
    }
    case CNTSCR:
    case CNTSCR0: s->cntscr = value; break;
    case CNTSCR1: break;
    case CNTSR:
    case CNTID: log_guest_error("SSE System Counter control frame: write to RO offset 0x%x\n", unsigned(offset)); break;
    default:
        if (offset >= PID4 && offset <= CID3) {
            log_guest_error("SSE System Counter control frame: write to RO offset 0x%x\n", unsigned(offset));
            break;
        }
        log_guest_error("SSE System Counter control frame: write to bad offset 0x%x\n", unsigned(offset));
        break;
    }
}

// Shows the same count as the control frame, worked out by the same function.
uint64_t status_read(SSECounter* s, hwaddr offset, unsigned size) {
    uint64_t r = 0;
    switch (offset) {
    case STATUS_CNTCV_LO: r = uint32_t(sse_counter_count_at(s, now_ns())); break;
    case STATUS_CNTCV_HI: r = sse_counter_count_at(s, now_ns()) >> 32; break;
    default:
        if (offset >= PID4 && offset <= CID3) {
            r = id_register(offset, true);
            break;
        }
        log_guest_error("SSE System Counter status frame read: bad offset 0x%x", unsigned(offset));
        break;
    }
    trace_sse_counter_status_read(uint64_t(offset), r, size);
    return r;
}

// No register here can be written, so the value goes no further than the trace.
void status_write(SSECounter*, hwaddr offset, uint64_t value, unsigned size) {
    trace_sse_counter_status_write(uint64_t(offset), value, size);
    if (offset == STATUS_CNTCV_LO || offset == STATUS_CNTCV_HI || (offset >= PID4 && offset <= CID3)) {
        log_guest_error("SSE System Counter status frame: write to RO offset 0x%x\n", unsigned(offset));
        return;
    }
    log_guest_error("SSE System Counter status frame: write to bad offset 0x%x\n", unsigned(offset));
}

// Only 4-byte accesses are valid, so the handlers deal in whole registers and the 64-bit count is
// reached as two halves.
constexpr MemoryRegionOps control_ops{
    .read = hook<control_read>,
    .write = hook<control_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

constexpr MemoryRegionOps status_ops{
    .read = hook<status_read>,
    .write = hook<status_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

// The clock reports twice, before and after its period changes. Without the first step the time
// since `ns_then` would be recounted at the new rate: after one second at 10 MHz, a change to 20
// MHz would make the count jump from 10 million to 20 million. A stopped counter needs no rebase,
// as its count does not depend on the period.
void counter_clk_event(SSECounter* s, ClockEvent event) {
    switch (event) {
    case ClockPreUpdate:
        if (enabled(s)) {
            rebase(s);  // With the old period.
        }
        break;
    case ClockUpdate: notify_users(s); break;
    }
}

// Leaves the counter stopped at zero with a scale of 1.0, so that turning on scaling alone does
// not alter the rate.
void counter_reset(SSECounter* s) {
    trace_sse_counter_reset();
    s->cntcr = 0;
    s->cntscr = SCALE_ONE;
    s->ns_then = now_ns();
    s->ticks_then = 0;
}

// The order of the two regions is part of the interface: the control frame is region 0 and the
// status frame region 1. The clock input asks for both events that counter_clk_event handles.
void counter_init(SSECounter* s) {
    s->clk = zdev_init_clock_in(
        s, "CLK", [s](ClockEvent event) { counter_clk_event(s, event); }, ClockPreUpdate | ClockUpdate);
    memory_region_init_with_ops(&s->control_mr, s, &control_ops, s, "sse-counter-control", 0x1000);
    memory_region_init_with_ops(&s->status_mr, s, &status_ops, s, "sse-counter-status", 0x1000);
    sysbus_init_mmio(s, &s->control_mr);
    sysbus_init_mmio(s, &s->status_mr);
}

void counter_realize(SSECounter* s, Error** errp) {
    // The count is derived from this clock's period, so a board has to connect it before the
    // device is realized.
    if (!clock_has_source(s->clk)) {
        error_set_msg(errp, "SSE system counter: CLK must be connected");
    }
}

// A base and the two control registers are enough to rebuild the count, together with the clock
// saved in the main section.
constexpr VMStateField counter_state_fields[] = {
    VMSTATE(SSECounter, cntcr),
    VMSTATE(SSECounter, cntscr),
    VMSTATE(SSECounter, ns_then),
    VMSTATE(SSECounter, ticks_then),
};
/// The count and its control, which a restored guest must find as it left them.
constexpr VMStateDescription counter_state_vmstate{
    .name = "sse-counter/state",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = counter_state_fields,
};
constexpr const VMStateDescription* counter_subsections[] = {&counter_state_vmstate};

constexpr VMStateField counter_fields[] = {VMSTATE(SSECounter, clk)};
constexpr VMStateDescription counter_vmstate{
    .name = "sse-counter",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = counter_fields,
    .subsections = counter_subsections,
};

void counter_class_init(DeviceClass* dc) {
    dc->realize = hook<counter_realize>;
    dc->reset = hook<counter_reset>;
    dc->vmsd = &counter_vmstate;
}

const TypeRegistration<SSECounter> counter_type{{
    .name = TYPE_SSE_COUNTER,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<counter_init>,
    .class_init = hook<counter_class_init>,
}};

}  // namespace

// `now` must not be earlier than `ns_then`, or the unsigned difference wraps. The clock period is
// in units of 2^-32 ns, hence the shift. At 100 MHz the period is 10 << 32, so 1000 ns give 100
// ticks; a scale of 0x00800000, which is 0.5, makes that 50.
uint64_t sse_counter_count_at(SSECounter* s, uint64_t now) {
    if (!enabled(s)) {
        return s->ticks_then;
    }
    const uint64_t period = clock_get(s->clk);
    // A period of 0 means the clock is not running, so no ticks are added and the division is
    // avoided.
    uint64_t ticks = period ? uint64_t((u128(now - s->ns_then) << 32) / period) : 0;
    if (s->cntcr & CNTCR_SCEN) {
        // The product is formed in 128 bits before the 24 fraction bits are dropped, so a large
        // tick count is not cut off first.
        ticks = uint64_t(u128(ticks) * s->cntscr >> 24);
    }
    return s->ticks_then + ticks;
}

// Undoes the steps of sse_counter_count_at in reverse order, first the scale and then the period.
// At 100 MHz and a scale of 0.5, a distance of 50 counts becomes 100 ticks and then 1000 ns. The
// divisions round down, so the count may still be just short at the time returned.
uint64_t sse_counter_time_of(SSECounter* s, uint64_t count) {
    if (!enabled(s)) {
        return UINT64_MAX;
    }
    // A count behind the base wraps to a very large distance, that of reaching it after the 64-bit
    // count has come round.
    uint64_t delta = count - s->ticks_then;
    if (s->cntcr & CNTCR_SCEN) {
        if (s->cntscr == 0) {
            return UINT64_MAX;  // A scale of 0 stops the count: it never gets there.
        }
        delta = uint64_t((u128(delta) << 24) / s->cntscr);
    }
    // Two 64-bit factors fit in 128 bits, so the product cannot overflow.
    const u128 p = u128(delta) * clock_get(s->clk);
    const u128 offset = p >> 32;
    // The cap keeps the sum below from wrapping round to an early time when the distance is huge.
    const uint64_t limit = uint64_t(INT64_MAX);
    return s->ns_then + (offset > limit ? limit : uint64_t(offset));
}

// The notifier still belongs to the caller, who has to unlink it before it goes away, as
// sse_timer_unrealize does.
void sse_counter_add_listener(SSECounter* s, Notifier* notifier) { notifier_list_insert(&s->listeners, notifier); }

}  // namespace zova
