// The BCM2835 system timer: a free-running 64-bit microsecond counter, which is the virtual clock itself, and
// four compare channels, each with its own interrupt line, that fire when the counter's low word reaches them.

#include <array>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Accesses to the compare words are handled directly by the read and write hooks, and the other
// offsets go through the register map. A compare write arms that channel's host timer for the
// counter's next match; its expiry sets the channel's status bit and raises its line, and both
// stay up until the guest writes 1 to that bit. The counter has no storage, as each read derives
// it from the virtual clock. Realize has to come first, since it sets up the lines, timers and
// back pointers that expiry, reset and load rely on.
constexpr const char* TYPE_BCM2835_SYSTIMER = "bcm2835-sys-timer";
constexpr int BCM2835_SYSTIMER_COUNT = 4;

// Only the first and last compare registers are named; the two between, at 0x10 and 0x14, are
// reached by index.
enum Reg : hwaddr { CTRL_STATUS = 0x00, COUNTER_LOW = 0x04, COUNTER_HIGH = 0x08, COMPARE0 = 0x0c, COMPARE3 = 0x18 };

ZOVA_TRACE_EVENT(bcm2835_systmr_read, "timer read: offset 0x%lx data 0x%lx");
ZOVA_TRACE_EVENT(bcm2835_systmr_write, "timer write: offset 0x%lx data 0x%x");
ZOVA_TRACE_EVENT(bcm2835_systmr_irq_ack, "timer #%u acked");
ZOVA_TRACE_EVENT(bcm2835_systmr_run, "timer #%u expiring in %lu us");
ZOVA_TRACE_EVENT(bcm2835_systmr_timer_expired, "timer #%u expired");

struct BCM2835Systimer;

struct BCM2835SystemTimerCompare {
    // Expiry is handed only the channel, and finds the shared status register through this
    // pointer.
    BCM2835Systimer* state = nullptr;
    unsigned id = 0;
    Timer timer;
    IRQ* irq = nullptr;
};

struct BCM2835Systimer : SysBusDevice {
    MemoryRegion iomem;
    std::array<BCM2835SystemTimerCompare, BCM2835_SYSTIMER_COUNT> tmr;
    struct {
        // Bit n is set once channel n has matched.
        uint32_t ctrl_status = 0;
        uint32_t compare[BCM2835_SYSTIMER_COUNT] = {};
    } reg;
};

[[maybe_unused]] constexpr ObjectCast<BCM2835Systimer> BCM2835_SYSTIMER{TYPE_BCM2835_SYSTIMER};

// Microseconds are also the unit the channel timers are set up with, so sums based on this value
// go to timer_arm unscaled.
uint64_t bcm2835_systmr_now_us() { return uint64_t(zova_clock_now_us(ZovaClockType::Virtual)); }

// Nothing here arms the timer again: after a match the channel stays idle until its compare
// register is written or a saved state is loaded.
void bcm2835_systmr_timer_expire(BCM2835SystemTimerCompare* tmr) {
    trace_bcm2835_systmr_timer_expired(tmr->id);
    tmr->state->reg.ctrl_status |= 1u << tmr->id;
    zova_irq_raise(tmr->irq);
}

// ---- Registers ----

// Writing 1 to a channel's status bit acknowledges its match and drops its line.
void bcm2835_systmr_status_written(BCM2835Systimer* s, hwaddr, uint32_t, uint32_t value) {
    // The row's w1c mask deals with the stored bits, so only the lines are left to drop: writing
    // 0x5 lowers those of channels 0 and 2. A timer still pending is not cancelled and will raise
    // its line again.
    for (unsigned i = 0; i < BCM2835_SYSTIMER_COUNT; i++) {
        if (value & (1u << i)) {
            trace_bcm2835_systmr_irq_ack(i);
            zova_irq_lower(s->tmr[i].irq);
        }
    }
}

// Half 0 gives the low word and Half 1 the high word. Each read samples the clock anew, so the low
// word can wrap between reading one half and the other.
template <unsigned Half>
uint32_t bcm2835_systmr_counter(BCM2835Systimer*, hwaddr, uint32_t) {
    return uint32_t(bcm2835_systmr_now_us() >> (32 * Half));
}

// The compare registers answer at any offset within their words.
constexpr RegisterRow<BCM2835Systimer> bcm2835_systmr_rows[] = {
    {.offset = CTRL_STATUS,
     .name = "CS",
     .field = register_nested_field<&BCM2835Systimer::reg, &decltype(BCM2835Systimer::reg)::ctrl_status>,
     .w1c = ~uint32_t{0},
     .post_write = bcm2835_systmr_status_written},
    {.offset = COUNTER_LOW, .name = "CLO", .no_write = true, .post_read = bcm2835_systmr_counter<0>},
    {.offset = COUNTER_HIGH, .name = "CHI", .no_write = true, .post_read = bcm2835_systmr_counter<1>},
};
static_assert(register_rows_valid(bcm2835_systmr_rows));

void bcm2835_systmr_log_bad_offset(const char* prefix, hwaddr offset, bool) {
    log_guest_error("%s: bad offset 0x%lx\n", prefix, uint64_t(offset));
}

// The counter halves are the only rows that refuse a direction, and what they refuse is writes, so
// the message can say read-only.
void bcm2835_systmr_log_read_only(const char* prefix, hwaddr offset, bool) {
    log_guest_error("%s: read-only ofs 0x%lx\n", prefix, uint64_t(offset));
}

constexpr RegisterMap<BCM2835Systimer> bcm2835_systmr_map{
    .rows = bcm2835_systmr_rows,
    .read_prefix = "bcm2835_systmr_read",
    .write_prefix = "bcm2835_systmr_write",
    .log_bad_offset = bcm2835_systmr_log_bad_offset,
    .log_wrong_direction = bcm2835_systmr_log_read_only,
};

// The range is 0x0c up to but not including 0x1c, which keeps the index (offset - COMPARE0) / 4
// within 0 to 3: offset 0x1b gives 15 / 4 = 3.
bool bcm2835_systmr_is_compare(hwaddr offset) { return offset >= COMPARE0 && offset < COMPARE3 + 4; }

uint64_t bcm2835_systmr_read(BCM2835Systimer* s, hwaddr offset, unsigned size) {
    const uint64_t r = bcm2835_systmr_is_compare(offset) ? s->reg.compare[(offset - COMPARE0) / 4]
                                                         : register_map_read(bcm2835_systmr_map, s, offset, size);
    trace_bcm2835_systmr_read(uint64_t(offset), r);
    return r;
}

void bcm2835_systmr_write(BCM2835Systimer* s, hwaddr offset, uint64_t value64, unsigned size) {
    const uint32_t value = uint32_t(value64);
    trace_bcm2835_systmr_write(uint64_t(offset), value);
    if (!bcm2835_systmr_is_compare(offset)) {
        register_map_write(bcm2835_systmr_map, s, offset, value, size);
        return;
    }
    const unsigned index = unsigned(offset - COMPARE0) / 4;
    // One sample serves both the distance and the expiry, so the low word of their sum is exactly
    // the value written.
    const uint64_t now = bcm2835_systmr_now_us();
    // The distance from the counter's low word, modulo 2^32.
    const uint64_t delay = uint32_t(value - uint32_t(now));
    s->reg.compare[index] = value;
    trace_bcm2835_systmr_run(index, delay);
    // With now at 0x1fffffff0 and 0x10 written, the delay is 0x20 and the expiry 0x200000010, past
    // the carry into the high word. A value equal to the low word gives delay 0, and one just
    // behind it waits almost the full 2^32 us, about 71.6 minutes.
    timer_arm(&s->tmr[index].timer, int64_t(now + delay));
}

constexpr MemoryRegionOps bcm2835_systmr_ops{
    .read = hook<bcm2835_systmr_read>,
    .write = hook<bcm2835_systmr_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// A channel waits for its compare register to be written again: one armed before the reset would match after it,
// and a line raised before it would stay up with its status bit clear.
void bcm2835_systmr_reset(BCM2835Systimer* s) {
    // The counter itself runs on through a reset, being the clock.
    s->reg = {};
    for (BCM2835SystemTimerCompare& tmr : s->tmr) {
        timer_cancel(&tmr.timer);
        zova_irq_lower(tmr.irq);
    }
}

void bcm2835_systmr_realize(BCM2835Systimer* s, Error**) {
    memory_region_init_with_ops(&s->iomem, s, &bcm2835_systmr_ops, s, TYPE_BCM2835_SYSTIMER, 0x20);
    sysbus_init_mmio(s, &s->iomem);
    // Lines are registered in channel order, so the device's interrupt output n belongs to channel
    // n.
    for (unsigned i = 0; i < BCM2835_SYSTIMER_COUNT; i++) {
        BCM2835SystemTimerCompare* tmr = &s->tmr[i];
        tmr->id = i;
        tmr->state = s;
        sysbus_init_irq(s, &tmr->irq);
        // The callback keeps a pointer into the device's own array, so the device must stay at the
        // same address while the timer exists.
        timer_setup(&tmr->timer, ZovaClockType::Virtual, SCALE_US, [tmr] { bcm2835_systmr_timer_expire(tmr); });
    }
}

// Reset clears reg as a whole, but a field added there is saved only if it is also listed here.
constexpr VMStateField bcm2835_systmr_fields[] = {
    VMSTATE(BCM2835Systimer, reg.ctrl_status),
    VMSTATE(BCM2835Systimer, reg.compare),
};
// The host timers are not in the stream: a channel that has not matched yet waits for its compare value again.
int bcm2835_systmr_post_load(BCM2835Systimer* s, int) {
    // A single sample for all four channels keeps their matches correctly spaced.
    const uint64_t now = bcm2835_systmr_now_us();
    for (unsigned i = 0; i < BCM2835_SYSTIMER_COUNT; i++) {
        // A set bit means the match has already happened and awaits its acknowledgement; a timer
        // left armed from before the load would signal it again.
        if (s->reg.ctrl_status & (1u << i)) {
            timer_cancel(&s->tmr[i].timer);
        } else {
            timer_arm(&s->tmr[i].timer, int64_t(now + uint32_t(s->reg.compare[i] - uint32_t(now))));
        }
    }
    return 0;
}

constexpr VMStateDescription bcm2835_systmr_vmstate{
    .name = "bcm2835_sys_timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<bcm2835_systmr_post_load>,
    .fields = bcm2835_systmr_fields,
};

void bcm2835_systmr_class_init(DeviceClass* dc) {
    dc->realize = hook<bcm2835_systmr_realize>;
    dc->reset = hook<bcm2835_systmr_reset>;
    dc->vmsd = &bcm2835_systmr_vmstate;
}

const TypeRegistration<BCM2835Systimer> bcm2835_systmr_type{{
    .name = TYPE_BCM2835_SYSTIMER,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<bcm2835_systmr_class_init>,
}};

}  // namespace
}  // namespace zova
