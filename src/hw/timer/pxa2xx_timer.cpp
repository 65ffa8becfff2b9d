// The PXA2xx operating-system timers: a free-running 32-bit counter with four match channels, the fourth also a
// watchdog that resets the machine, and on the PXA27x eight more channels with counters of selectable rates
// that share one interrupt line. Counters are computed from the virtual clock; each match has a host timer.

#include <algorithm>
#include <array>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/runstate.h"
#include "schema/run_state.h"

namespace zova {
namespace {

// Works out every count on demand from a base of value, virtual time and rate, and keeps host
// timers only for the matches. Register writes move a base or a match value and then go through
// pxa2xx_timer_update or pxa2xx_timer_update4, which turn the distance to the match into a
// deadline. An expiry runs pxa2xx_timer_tick or pxa2xx_timer_tick4, which record the event and
// raise a line that stays up until the guest clears the event through OSSR. Instance init builds
// the main counter, and realize adds the extra channels once the "tm4" property is known. Saved
// state holds no deadlines, so loading it arms the timers again.
constexpr const char* TYPE_PXA2XX_TIMER = "pxa2xx-timer";
constexpr const char* TYPE_PXA25X_TIMER = "pxa25x-timer";
constexpr const char* TYPE_PXA27X_TIMER = "pxa27x-timer";

// Runs of like registers are named by their first and, where a range check needs it, last member;
// the handlers get the index from the offset. For example 0x4c lies in OSCR4 to OSCR11, and (0x4c
// - 0x40) / 4 = 3 picks tm4[3], which is channel 7.
enum Reg : hwaddr {
    OSMR0 = 0x00,
    OSMR3 = 0x0c,
    OSCR = 0x10,
    OSSR = 0x14,
    OWER = 0x18,
    OIER = 0x1c,
    OSNR = 0x20,
    OSCR4 = 0x40,
    OSCR11 = 0x5c,
    OSMR4 = 0x80,
    OSMR11 = 0x9c,
    OMCR4 = 0xc0,
    OMCR11 = 0xdc,
};

// A bit number within `flags`, not a mask: it is shifted where it is tested and handed as it is to
// PROPERTY_BIT.
constexpr uint32_t PXA2XX_TIMER_HAVE_TM4 = 0;

using u128 = unsigned __int128;

// Rates in Hz, indexed by the low three bits of a channel's control register, so the table needs
// all eight entries. A rate of 0 means the counter stands still. The post-load check accepts just
// the values listed here, so a rate removed from the table makes states saved with it fail to
// load.
constexpr uint32_t pxa2xx_timer4_freq[8] = {0, 32768, 1000, 1, 1000000, 0, 0, 0};

struct PXA2xxTimer;

// One match value with the host timer that waits for it. `num` is the channel's bit in `events`
// and `irq_enabled`, 0 to 3 for the main counter and 4 to 11 for the extra channels. `info` leads
// back to the device, since the timer callback is given only the channel.
struct PXA2xxTimer0 {
    uint32_t value = 0;
    IRQ* irq = nullptr;
    Timer qtimer;
    int num = 0;
    PXA2xxTimer* info = nullptr;
};

// An extra channel: a match plus a counter of its own. The match may run on another channel's
// counter instead, as pxa2xx_timer4_counter decides, and then this channel's `freq` is 0.
struct PXA2xxTimer4 {
    PXA2xxTimer0 tm;
    int32_t oldclock = 0;
    int32_t clock = 0;
    uint64_t lastload = 0;
    uint32_t freq = 0;
    uint32_t control = 0;
};

struct PXA2xxTimer : SysBusDevice {
    MemoryRegion iomem;
    uint32_t flags = 0;
    int32_t clock = 0;
    int32_t oldclock = 0;
    // The virtual time in nanoseconds at which the main counter read `clock`. The two are one base
    // and must change together, or the count jumps.
    uint64_t lastload = 0;
    uint32_t freq = 0;
    PXA2xxTimer0 timer[4];
    // One bit per channel, laid out as in `irq_enabled`: bits 0 to 3 each have their own line,
    // while bits 4 to 11 (mask 0xff0) share irq4.
    uint32_t events = 0;
    uint32_t irq_enabled = 0;
    // Bit 0 arms the watchdog: the next match of channel 3 then asks for a machine reset.
    uint32_t reset3 = 0;
    uint32_t snapshot = 0;
    IRQ* irq4 = nullptr;
    PXA2xxTimer4 tm4[8];
};

[[maybe_unused]] constexpr ObjectCast<PXA2xxTimer> PXA2XX_TIMER{TYPE_PXA2XX_TIMER};

// The answer comes from a property, so it holds from realize on; instance init runs too early to
// ask.
bool pxa2xx_timer_has_tm4(const PXA2xxTimer* s) { return s->flags & (1u << PXA2XX_TIMER_HAVE_TM4); }

int64_t now_ns() { return zova_clock_now_ns(ZovaClockType::Virtual); }

/// The count of a counter that read `clock` at `lastload` and runs at `freq`.
uint32_t counter_at(int32_t clock, uint64_t lastload, uint32_t freq, int64_t now) {
    // The product needs 128 bits: at 3250000 Hz, nanoseconds times rate would pass 64 bits after
    // about 95 minutes. Cutting the result to 32 bits gives the wrap of the hardware counter. A
    // rate of 0 adds nothing, so a stopped counter reads `clock`.
    return uint32_t(clock) + uint32_t(u128(uint64_t(now) - lastload) * freq / 1'000'000'000);
}

/// Nanoseconds for `ticks` at `freq`.
int64_t ticks_ns(uint64_t ticks, uint32_t freq) { return int64_t(u128(ticks) * 1'000'000'000 / freq); }

void pxa2xx_timer_update(PXA2xxTimer* s, int64_t now) {
    // A main counter without a rate stands still, and its matches never come.
    if (s->freq == 0) {
        // Leaving here also keeps the zero rate away from ticks_ns, which divides by it.
        for (PXA2xxTimer0& t : s->timer) {
            timer_cancel(&t.qtimer);
        }
        return;
    }
    const uint32_t now_count = counter_at(s->clock, s->lastload, s->freq, now);
    for (PXA2xxTimer0& t : s->timer) {
        // The subtraction is modulo 2^32, so a match value behind the count is met after the wrap.
        // With the match at 5 and the count at 0xfffffffe the distance is 7 ticks, or 2153 ns at
        // 3250000 Hz. Equal values give 0 and the timer is due at once.
        timer_arm_ns(&t.qtimer, now + ticks_ns(t.value - now_count, s->freq));
    }
}

/// The channel whose counter channel n counts on.
int pxa2xx_timer4_counter(const PXA2xxTimer* s, int n) {
    // With control bit 7 clear, channels 0 to 3 of the extra group count on 0, 4 and 5 on 4, and 6
    // and 7 on 6. With it set, the channel counts on its own counter.
    static constexpr int counters[8] = {0, 0, 0, 0, 4, 4, 6, 6};
    return (s->tm4[n].control & (1u << 7)) ? n : counters[n];
}

/// Arms channel n for its next match. Just after a match, a counter that still reads the match value, as one that
/// another channel drives does, matches again only once it has come round.
void pxa2xx_timer_update4(PXA2xxTimer* s, int64_t now, int n, bool after_match = false) {
    const int counter = pxa2xx_timer4_counter(s, n);
    // Base and rate come from the channel that drives the count, while the match value and the
    // host timer stay those of channel n.
    const PXA2xxTimer4& c = s->tm4[counter];
    if (c.freq == 0) {
        timer_cancel(&s->tm4[n].tm.qtimer);
        return;
    }
    const uint32_t now_count = counter_at(c.clock, c.lastload, c.freq, now);
    // Held in 64 bits because a full round, 2^32 ticks, does not fit in 32. At 32768 Hz that round
    // lasts 131072 seconds.
    uint64_t ticks = uint32_t(s->tm4[n].tm.value - now_count);
    if (ticks == 0 && after_match) {
        ticks = uint64_t(1) << 32;
    }
    timer_arm_ns(&s->tm4[n].tm.qtimer, now + ticks_ns(ticks, c.freq));
}

// Reads the channel's own counter even when its match runs on another one. Such a channel has a
// rate of 0, so what comes back is its stored `clock`.
uint32_t pxa2xx_timer4_count(PXA2xxTimer* s, int n, int64_t now) {
    const PXA2xxTimer4& t = s->tm4[n];
    if (!t.freq) {
        return uint32_t(t.clock);
    }
    return counter_at(t.clock, t.lastload, t.freq, now);
}

uint64_t pxa2xx_timer_read(PXA2xxTimer* s, hwaddr offset, unsigned) {
    const int64_t now = now_ns();
    // The extra registers exist only with the "tm4" flag. The bound of OMCR11 + 3 takes in the
    // last bytes of the last register, so an unaligned access there is reported the same way.
    if (offset >= OSCR4 && offset <= OMCR11 + 3 && !pxa2xx_timer_has_tm4(s)) {
        log_guest_error("pxa2xx_timer_read: incorrect register 0x%02lx\n", uint64_t(offset));
        return 0;
    }
    switch (offset) {
    case OSMR0:
    case OSMR0 + 4:
    case OSMR0 + 8:
    case OSMR3: return s->timer[offset / 4].value;
    case OSCR: return counter_at(s->clock, s->lastload, s->freq, now);
    case OSSR: return s->events;
    case OWER: return s->reset3;
    case OIER: return s->irq_enabled;
    case OSNR: return s->snapshot;
    default: break;
    }
    if (offset % 4 == 0) {
        if (offset >= OSCR4 && offset <= OSCR11) {
            const int n = int(offset - OSCR4) / 4;
            // Index 5 or 7 with control bit 9 set also captures the counter of the channel before
            // it. Both counts use the same `now`, so the guest gets two counters of one instant:
            // it reads this register first and then OSNR for the other.
            if ((n == 5 || n == 7) && (s->tm4[n].control & (1u << 9))) {
                s->snapshot = pxa2xx_timer4_count(s, n - 1, now);
            }
            return pxa2xx_timer4_count(s, n, now);
        }
        if (offset >= OSMR4 && offset <= OSMR11) {
            return s->tm4[(offset - OSMR4) / 4].tm.value;
        }
        if (offset >= OMCR4 && offset <= OMCR11) {
            return s->tm4[(offset - OMCR4) / 4].control;
        }
    }
    log_unimp("pxa2xx_timer_read: unknown register 0x%02lx\n", uint64_t(offset));
    return 0;
}

void pxa2xx_timer_write(PXA2xxTimer* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    // Taken once, so that the new base and the deadlines worked out from it refer to the same
    // instant.
    const int64_t now = now_ns();
    if (offset >= OSCR4 && offset <= OMCR11 + 3 && !pxa2xx_timer_has_tm4(s)) {
        log_guest_error("pxa2xx_timer_write: incorrect register 0x%02lx (value 0x%08lx)\n", uint64_t(offset), value64);
        return;
    }
    switch (offset) {
    case OSMR0:
    case OSMR0 + 4:
    case OSMR0 + 8:
    case OSMR3:
        s->timer[offset / 4].value = value;
        pxa2xx_timer_update(s, now);
        return;
    case OSCR:
        s->oldclock = s->clock;
        // The base has to be complete before pxa2xx_timer_update runs, because the distances to
        // all four matches are measured from it.
        s->lastload = uint64_t(now);
        s->clock = int32_t(value);
        pxa2xx_timer_update(s, now);
        return;
    case OSSR: {
        // Writing a one clears an event. With events 0x13 and value 0x12, `cleared` is 0x12 and
        // 0x01 remains: the line of channel 1 falls and that of channel 0 stays up.
        const uint32_t cleared = s->events & value;
        s->events &= ~value;
        for (int i = 0; i < 4; i++) {
            if (cleared & (1u << i)) {
                zova_irq_lower(s->timer[i].irq);
            }
        }
        // The shared line falls only if this write cleared an extra channel's event and none is
        // left. If channels 4 and 5 are both pending, clearing one of them leaves the line high.
        if (pxa2xx_timer_has_tm4(s) && !(s->events & 0xff0) && (cleared & ~0xfu)) {
            zova_irq_lower(s->irq4);
        }
        return;
    }
    case OWER: s->reset3 = value; return;
    // Twelve channels, twelve bits. The mask is looked at when a match comes, so changing it
    // leaves recorded events and raised lines as they are.
    case OIER: s->irq_enabled = value & 0xfff; return;
    default: break;
    }
    if (offset % 4 == 0) {
        if (offset >= OSCR4 && offset <= OSCR11) {
            const int n = int(offset - OSCR4) / 4;
            PXA2xxTimer4& t = s->tm4[n];
            t.oldclock = t.clock;
            t.lastload = uint64_t(now);
            t.clock = int32_t(value);
            pxa2xx_timer_update4(s, now, n);
            return;
        }
        if (offset >= OSMR4 && offset <= OSMR11) {
            const int n = int(offset - OSMR4) / 4;
            s->tm4[n].tm.value = value;
            pxa2xx_timer_update4(s, now, n);
            return;
        }
        if (offset >= OMCR4 && offset <= OMCR11) {
            const int n = int(offset - OMCR4) / 4;
            PXA2xxTimer4& t = s->tm4[n];
            // Bits 8 and 9 are kept just for the upper four channels, the ones for which the code
            // tests them.
            t.control = value & (n < 4 ? 0xff : 0x3ff);
            // A channel that owns its counter anyway, or one given its own, takes the rate it selects.
            if ((value & (1u << 7)) || n == 0 || n == 4 || n == 6) {
                // A value of 0x82 has bit 7 set and selects entry 2, so the counter runs at 1000
                // Hz. On the upper four channels bit 8 overrides the selection and stops the
                // counter.
                t.freq = (n >= 4 && (value & (1u << 8))) ? 0 : pxa2xx_timer4_freq[value & 7];
            } else {
                t.freq = 0;
                // Finds the driving counter through `control`, which therefore has to be stored
                // before this call.
                pxa2xx_timer_update4(s, now, n);
            }
            return;
        }
    }
    log_unimp("pxa2xx_timer_write: unknown register 0x%02lx (value 0x%08lx)\n", uint64_t(offset), value64);
}

constexpr MemoryRegionOps pxa2xx_timer_ops{
    .read = hook<pxa2xx_timer_read>,
    .write = hook<pxa2xx_timer_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// Handles a match of any channel, the extra ones through pxa2xx_timer_tick4. A match whose
// interrupt is disabled leaves no event behind, so enabling the interrupt later does not bring it
// up. The watchdog does not depend on the interrupt enable.
void pxa2xx_timer_tick(PXA2xxTimer0* t) {
    PXA2xxTimer* s = t->info;
    if (s->irq_enabled & (1u << t->num)) {
        s->events |= 1u << t->num;
        zova_irq_raise(t->irq);
    }
    if (t->num == 3 && (s->reset3 & 1)) {
        // Disarmed before the request, so one arming asks for one reset.
        s->reset3 = 0;
        zova_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
    }
}

void pxa2xx_timer_tick4(PXA2xxTimer4* t) {
    PXA2xxTimer* s = t->tm.info;
    pxa2xx_timer_tick(&t->tm);
    // Bit 3 sends the channel's own counter back to zero at the match. This must come before the
    // re-arming below, which measures from the new base: with a match value of 1000 and a rate of
    // 1000 Hz the next match is then one second away, not a full round.
    if (t->control & (1u << 3)) {
        t->clock = 0;
        t->lastload = uint64_t(now_ns());
    }
    if (t->control & (1u << 6)) {
        // `num` counts from 4 for these channels, while pxa2xx_timer_update4 takes the index into
        // tm4.
        pxa2xx_timer_update4(s, now_ns(), t->tm.num - 4, true);
    }
    // Tests all the extra channels, so the line is also raised again for an event that an earlier
    // match left pending.
    if (s->events & 0xff0) {
        zova_irq_raise(s->irq4);
    }
}

// Creates the four match lines first, which makes them outputs 0 to 3. The callbacks keep pointers
// to the channels inside the device, so the device must not move in memory.
void pxa2xx_timer_init(PXA2xxTimer* s) {
    s->irq_enabled = 0;
    s->oldclock = 0;
    s->clock = 0;
    s->lastload = uint64_t(now_ns());
    s->reset3 = 0;
    for (int i = 0; i < 4; i++) {
        PXA2xxTimer0* t = &s->timer[i];
        t->value = 0;
        sysbus_init_irq(s, &t->irq);
        t->info = s;
        t->num = i;
        timer_setup(&t->qtimer, ZovaClockType::Virtual, SCALE_NS, [t] { pxa2xx_timer_tick(t); });
    }
    memory_region_init_with_ops(&s->iomem, s, &pxa2xx_timer_ops, s, TYPE_PXA2XX_TIMER, 0x00001000);
    sysbus_init_mmio(s, &s->iomem);
}

void pxa2xx_timer_realize(PXA2xxTimer* s, Error**) {
    if (!pxa2xx_timer_has_tm4(s)) {
        return;
    }
    // The shared line of the extra channels is output 4, after the four of the main counter.
    sysbus_init_irq(s, &s->irq4);
    for (int i = 0; i < 8; i++) {
        PXA2xxTimer4* t = &s->tm4[i];
        t->tm.value = 0;
        t->tm.info = s;
        // Places the channel's bits after the four of the main counter, at 4 to 11.
        t->tm.num = i + 4;
        t->freq = 0;
        t->control = 0x0;
        timer_setup(&t->tm.qtimer, ZovaClockType::Virtual, SCALE_NS, [t] { pxa2xx_timer_tick4(t); });
    }
}

// The counters start again from zero with every match, interrupt and the watchdog off and every line low, as at
// power-on: a watchdog reset must not find the match that caused it still raised.
void pxa2xx_timer_reset(PXA2xxTimer* s) {
    s->clock = 0;
    s->oldclock = 0;
    s->lastload = uint64_t(now_ns());
    s->events = 0;
    s->irq_enabled = 0;
    s->reset3 = 0;
    s->snapshot = 0;
    for (PXA2xxTimer0& t : s->timer) {
        timer_cancel(&t.qtimer);
        t.value = 0;
        zova_irq_lower(t.irq);
    }
    // Without the extra channels their host timers were never set up and irq4 is no output, so
    // neither may be touched.
    if (!pxa2xx_timer_has_tm4(s)) {
        return;
    }
    for (PXA2xxTimer4& t : s->tm4) {
        timer_cancel(&t.tm.qtimer);
        t.tm.value = 0;
        t.oldclock = 0;
        t.clock = 0;
        t.lastload = 0;
        t.freq = 0;
        t.control = 0;
    }
    zova_irq_lower(s->irq4);
}

// Runs once the fields are loaded. Channels of a device without the extra group hold a rate of 0,
// which is in the table, so the check passes for them too.
int pxa2xx_timer_post_load(PXA2xxTimer* s, int) {
    // A channel's rate is one its control register can select: a faster one would make its next match due at once,
    // again and again.
    for (const PXA2xxTimer4& t : s->tm4) {
        if (std::find(std::begin(pxa2xx_timer4_freq), std::end(pxa2xx_timer4_freq), t.freq) ==
            std::end(pxa2xx_timer4_freq)) {
            return -EINVAL;
        }
    }
    // Deadlines are not part of the saved state; they are worked out again from the bases, the
    // rates and the match values.
    const int64_t now = now_ns();
    pxa2xx_timer_update(s, now);
    if (pxa2xx_timer_has_tm4(s)) {
        for (int i = 0; i < 8; i++) {
            pxa2xx_timer_update4(s, now, i);
        }
    }
    return 0;
}

bool pxa2xx_timer_has_tm4_test(PXA2xxTimer* s, int) { return pxa2xx_timer_has_tm4(s); }

// The match value is all that needs saving: the line, number and back pointer are fixed when the
// device is built.
constexpr VMStateField pxa2xx_timer0_fields[] = {VMSTATE(PXA2xxTimer0, value)};
constexpr VMStateDescription pxa2xx_timer0_vmstate{
    .name = "pxa2xx_timer0",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = pxa2xx_timer0_fields,
};

constexpr VMStateField pxa2xx_timer4_fields[] = {
    VMSTATE_STRUCT(PXA2xxTimer4, tm, pxa2xx_timer0_vmstate),
    VMSTATE(PXA2xxTimer4, oldclock),
    VMSTATE(PXA2xxTimer4, clock),
    VMSTATE(PXA2xxTimer4, lastload),
    VMSTATE(PXA2xxTimer4, freq),
    VMSTATE(PXA2xxTimer4, control),
};
constexpr VMStateDescription pxa2xx_timer4_vmstate{
    .name = "pxa2xx_timer4",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = pxa2xx_timer4_fields,
};

// The main counter's rate is missing because it is a property of the machine's set-up, not
// something the guest changes. The extra channels are included only when the device has them.
constexpr VMStateField pxa2xx_timer_fields[] = {
    VMSTATE(PXA2xxTimer, clock),
    VMSTATE(PXA2xxTimer, oldclock),
    VMSTATE(PXA2xxTimer, lastload),
    VMSTATE_STRUCT(PXA2xxTimer, timer, pxa2xx_timer0_vmstate).since(1),
    VMSTATE(PXA2xxTimer, events),
    VMSTATE(PXA2xxTimer, irq_enabled),
    VMSTATE(PXA2xxTimer, reset3),
    VMSTATE(PXA2xxTimer, snapshot),
    VMSTATE_STRUCT(PXA2xxTimer, tm4, pxa2xx_timer4_vmstate).when(hook<pxa2xx_timer_has_tm4_test>),
};
constexpr VMStateDescription pxa2xx_timer_vmstate{
    .name = "pxa2xx_timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<pxa2xx_timer_post_load>,
    .fields = pxa2xx_timer_fields,
};

void pxa2xx_timer_class_init(DeviceClass* dc) {
    dc->realize = hook<pxa2xx_timer_realize>;
    dc->reset = hook<pxa2xx_timer_reset>;
    dc->vmsd = &pxa2xx_timer_vmstate;
}

// Without the extra group, and at 3686400 Hz, the 32-bit count wraps after about 19 minutes.
constexpr Property pxa25x_timer_properties[] = {
    PROPERTY(PXA2xxTimer, freq, "freq", 3686400),
    PROPERTY_BIT(PXA2xxTimer, flags, "tm4", PXA2XX_TIMER_HAVE_TM4, false),
};
// The same device with the extra group present; at 3250000 Hz the main count wraps after about 22
// minutes.
constexpr Property pxa27x_timer_properties[] = {
    PROPERTY(PXA2xxTimer, freq, "freq", 3250000),
    PROPERTY_BIT(PXA2xxTimer, flags, "tm4", PXA2XX_TIMER_HAVE_TM4, true),
};

void pxa25x_timer_class_init(DeviceClass* dc) {
    dc->desc = "PXA25x timer";
    device_class_set_props(dc, pxa25x_timer_properties);
}

void pxa27x_timer_class_init(DeviceClass* dc) {
    dc->desc = "PXA27x timer";
    device_class_set_props(dc, pxa27x_timer_properties);
}

// Abstract, as it sets up all the behaviour but no default rate; the two types below add only a
// description and property defaults.
const TypeRegistration<PXA2xxTimer> pxa2xx_timer_type{{
    .name = TYPE_PXA2XX_TIMER,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<pxa2xx_timer_init>,
    .abstract = true,
    .class_init = hook<pxa2xx_timer_class_init>,
}};
const TypeRegistration<> pxa25x_timer_type{{
    .name = TYPE_PXA25X_TIMER,
    .parent = TYPE_PXA2XX_TIMER,
    .class_init = hook<pxa25x_timer_class_init>,
}};
const TypeRegistration<> pxa27x_timer_type{{
    .name = TYPE_PXA27X_TIMER,
    .parent = TYPE_PXA2XX_TIMER,
    .class_init = hook<pxa27x_timer_class_init>,
}};

}  // namespace
}  // namespace zova
