// The nRF51 timer/counter: one counter of 8 to 32 bits, driven by tasks and reporting through events, with four
// capture/compare registers, shortcuts from a compare to clearing or stopping the counter, and one interrupt.
// The counter does not tick: it is brought up to date from the virtual clock, and one host timer waits for
// the nearest compare that has not yet produced its event.

#include <algorithm>
#include <iterator>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr const char* TYPE_NRF51_TIMER = "nrf51_soc.timer";
constexpr int NRF51_TIMER_REG_COUNT = 4;
constexpr uint64_t TIMER_CLK_FREQ = 16'000'000;

ZOVA_TRACE_EVENT(nrf51_timer_read, "timer %u read addr 0x%lx data 0x%x size %u");
ZOVA_TRACE_EVENT(nrf51_timer_write, "timer %u write addr 0x%lx data 0x%x size %u");
ZOVA_TRACE_EVENT(nrf51_timer_set_count, "timer %u counter %u count 0x%x");

enum Reg : hwaddr {
    TASK_START = 0x000,
    TASK_STOP = 0x004,
    TASK_COUNT = 0x008,
    TASK_CLEAR = 0x00c,
    TASK_SHUTDOWN = 0x010,
    TASK_CAPTURE_0 = 0x040,
    TASK_CAPTURE_3 = 0x04c,
    EVENTS_COMPARE_0 = 0x140,
    EVENTS_COMPARE_3 = 0x14c,
    REG_SHORTS = 0x200,
    REG_INTENSET = 0x304,
    REG_INTENCLR = 0x308,
    REG_MODE = 0x504,
    REG_BITMODE = 0x508,
    REG_PRESCALER = 0x510,
    REG_CC0 = 0x540,
    REG_CC3 = 0x54c,
};

constexpr uint32_t NRF51_TIMER_TIMER = 0;
constexpr uint32_t NRF51_TIMER_COUNTER = 1;
constexpr uint32_t NRF51_TIMER_TRIGGER = 1;
constexpr uint32_t NRF51_EVENT_CLEAR = 0;

using u128 = unsigned __int128;

struct NRF51Timer : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    uint8_t id = 0;
    Timer timer;
    int64_t timer_start_ns = 0;
    int64_t update_counter_ns = 0;
    uint32_t counter = 0;
    bool running = false;
    uint8_t events_compare[NRF51_TIMER_REG_COUNT] = {};
    uint32_t cc[NRF51_TIMER_REG_COUNT] = {};
    uint32_t shorts = 0;
    uint32_t inten = 0;
    uint32_t mode = 0;
    uint32_t bitmode = 0;
    uint32_t prescaler = 0;
};

[[maybe_unused]] constexpr ObjectCast<NRF51Timer> NRF51_TIMER{TYPE_NRF51_TIMER};

constexpr unsigned bitwidths[] = {16, 8, 24, 32};

uint64_t nrf51_timer_wrap(const NRF51Timer* s) { return uint64_t{1} << bitwidths[s->bitmode & 3]; }
uint32_t nrf51_timer_mask(const NRF51Timer* s, uint64_t value) { return uint32_t(value % nrf51_timer_wrap(s)); }

uint64_t nrf51_timer_freq(const NRF51Timer* s) { return TIMER_CLK_FREQ >> s->prescaler; }
/// The first nanosecond by which `ticks` ticks have passed. A tick need not be a whole number of nanoseconds (62.5 at
/// 16 MHz): rounded down, a deadline would come before its tick.
int64_t ticks_to_ns(const NRF51Timer* s, uint64_t ticks) {
    const uint64_t freq = nrf51_timer_freq(s);
    return int64_t((u128(ticks) * 1'000'000'000 + freq - 1) / freq);
}

/// Ticks to compare i; a value equal to the count is a full wrap away.
uint64_t nrf51_timer_distance(const NRF51Timer* s, int i) {
    return s->cc[i] > s->counter ? uint64_t(s->cc[i] - s->counter) : nrf51_timer_wrap(s) - s->counter + s->cc[i];
}

// Only the time of the whole ticks counted is used up: the part of a tick that has passed counts towards the next,
// or updates closer together than a tick would never move the count.
uint32_t nrf51_timer_update_counter(NRF51Timer* s, int64_t now) {
    if (now <= s->update_counter_ns) {
        return 0;
    }
    const uint64_t ticks = uint64_t(u128(uint64_t(now - s->update_counter_ns)) * nrf51_timer_freq(s) / 1'000'000'000);
    s->update_counter_ns += ticks_to_ns(s, ticks);
    s->counter = nrf51_timer_mask(s, uint64_t(s->counter) + ticks);
    return uint32_t(std::min<uint64_t>(ticks, UINT32_MAX));
}

void nrf51_timer_rearm(NRF51Timer* s, int64_t now) {
    int64_t min_ns = INT64_MAX;
    for (int i = 0; i < NRF51_TIMER_REG_COUNT; i++) {
        if (s->events_compare[i]) {
            continue;
        }
        min_ns = std::min(min_ns, ticks_to_ns(s, nrf51_timer_distance(s, i)));
    }
    if (min_ns != INT64_MAX) {
        timer_arm_ns(&s->timer, now + min_ns);
    }
}

void nrf51_timer_update_irq(NRF51Timer* s) {
    bool flag = false;
    for (int i = 0; i < NRF51_TIMER_REG_COUNT; i++) {
        flag |= s->events_compare[i] && (s->inten & (1u << (16 + i)));
    }
    zova_set_irq(s->irq, flag);
}

void nrf51_timer_expire(NRF51Timer* s) {
    const int64_t now = zova_clock_now_ns(ZovaClockType::Virtual);
    uint64_t distance[NRF51_TIMER_REG_COUNT];
    for (int i = 0; i < NRF51_TIMER_REG_COUNT; i++) {
        distance[i] = nrf51_timer_distance(s, i);
    }
    const uint32_t ticks = nrf51_timer_update_counter(s, now);
    bool should_stop = false;
    for (int i = 0; i < NRF51_TIMER_REG_COUNT; i++) {
        if (distance[i] <= ticks) {
            s->events_compare[i] = 1;
            if (s->shorts & (1u << i)) {
                s->timer_start_ns = now;
                s->update_counter_ns = now;
                s->counter = 0;
            }
            should_stop |= (s->shorts & (1u << (i + 8))) != 0;
        }
    }
    nrf51_timer_update_irq(s);
    if (should_stop) {
        s->running = false;
        timer_cancel(&s->timer);
    } else {
        nrf51_timer_rearm(s, now);
    }
}

void nrf51_timer_counter_task(NRF51Timer* s) {
    s->counter = nrf51_timer_mask(s, uint64_t(s->counter) + 1);
    for (int i = 0; i < NRF51_TIMER_REG_COUNT; i++) {
        if (s->counter == s->cc[i]) {
            s->events_compare[i] = 1;
            if (s->shorts & (1u << i)) {
                s->counter = 0;
            }
        }
    }
}

uint64_t nrf51_timer_read(NRF51Timer* s, hwaddr offset, unsigned size) {
    uint64_t r = 0;
    switch (offset) {
    case EVENTS_COMPARE_0 ... EVENTS_COMPARE_3: r = s->events_compare[(offset - EVENTS_COMPARE_0) / 4]; break;
    case REG_SHORTS: r = s->shorts; break;
    case REG_INTENSET:
    case REG_INTENCLR: r = s->inten; break;
    case REG_MODE: r = s->mode; break;
    case REG_BITMODE: r = s->bitmode; break;
    case REG_PRESCALER: r = s->prescaler; break;
    case REG_CC0 ... REG_CC3: r = s->cc[(offset - REG_CC0) / 4]; break;
    default: log_guest_error("nrf51_timer_read: bad read offset 0x%lx\n", uint64_t(offset)); break;
    }
    trace_nrf51_timer_read(s->id, uint64_t(offset), uint32_t(r), size);
    return r;
}

void nrf51_timer_write(NRF51Timer* s, hwaddr offset, uint64_t value64, unsigned size) {
    const uint32_t value = uint32_t(value64);
    const int64_t now = zova_clock_now_ns(ZovaClockType::Virtual);
    trace_nrf51_timer_write(s->id, uint64_t(offset), value, size);
    switch (offset) {
    case TASK_START:
        if (value == NRF51_TIMER_TRIGGER && s->mode == NRF51_TIMER_TIMER) {
            s->running = true;
            s->timer_start_ns = now - ticks_to_ns(s, s->counter);
            // The counter holds its value up to now; counting it again from the start would add it twice.
            s->update_counter_ns = now;
            nrf51_timer_rearm(s, now);
        }
        break;
    case TASK_STOP:
    case TASK_SHUTDOWN:
        if (value == NRF51_TIMER_TRIGGER) {
            // The counter keeps what it counted up to the stop, compares on the way included.
            if (s->running) {
                nrf51_timer_expire(s);
            }
            s->running = false;
            timer_cancel(&s->timer);
        }
        break;
    case TASK_COUNT:
        if (value == NRF51_TIMER_TRIGGER && s->mode == NRF51_TIMER_COUNTER) {
            nrf51_timer_counter_task(s);
        }
        break;
    case TASK_CLEAR:
        if (value == NRF51_TIMER_TRIGGER) {
            s->timer_start_ns = now;
            s->update_counter_ns = now;
            s->counter = 0;
            if (s->running) {
                nrf51_timer_rearm(s, now);
            }
        }
        break;
    case TASK_CAPTURE_0 ... TASK_CAPTURE_3:
        if (value == NRF51_TIMER_TRIGGER) {
            const unsigned i = unsigned(offset - TASK_CAPTURE_0) / 4;
            if (s->running) {
                nrf51_timer_expire(s);
            }
            s->cc[i] = s->counter;
            trace_nrf51_timer_set_count(s->id, i, s->counter);
        }
        break;
    case EVENTS_COMPARE_0 ... EVENTS_COMPARE_3:
        if (value == NRF51_EVENT_CLEAR) {
            s->events_compare[(offset - EVENTS_COMPARE_0) / 4] = 0;
            if (s->running) {
                nrf51_timer_expire(s);
            }
        }
        break;
    case REG_SHORTS: s->shorts = value & 0xf0f; break;
    case REG_INTENSET: s->inten |= value & 0xf0000; break;
    case REG_INTENCLR: s->inten &= ~(value & 0xf0000); break;
    case REG_MODE: s->mode = value; break;
    case REG_BITMODE:
        if (s->mode == NRF51_TIMER_TIMER && s->running) {
            log_guest_error("nrf51_timer_write: erroneous change of BITMODE while timer is running\n");
        }
        s->bitmode = value & 3;
        break;
    case REG_PRESCALER:
        if (s->mode == NRF51_TIMER_TIMER && s->running) {
            log_guest_error("nrf51_timer_write: erroneous change of PRESCALER while timer is running\n");
        }
        s->prescaler = value & 0xf;
        break;
    case REG_CC0 ... REG_CC3:
        if (s->running) {
            nrf51_timer_expire(s);
        }
        s->cc[(offset - REG_CC0) / 4] = nrf51_timer_mask(s, value);
        if (s->running) {
            nrf51_timer_rearm(s, now);
        }
        break;
    default: log_guest_error("nrf51_timer_write: bad write offset 0x%lx\n", uint64_t(offset)); break;
    }
    nrf51_timer_update_irq(s);
}

constexpr MemoryRegionOps nrf51_timer_ops{
    .read = hook<nrf51_timer_read>,
    .write = hook<nrf51_timer_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

void nrf51_timer_reset(NRF51Timer* s) {
    timer_cancel(&s->timer);
    s->timer_start_ns = 0;
    s->update_counter_ns = 0;
    s->counter = 0;
    s->running = false;
    std::fill(std::begin(s->events_compare), std::end(s->events_compare), 0);
    std::fill(std::begin(s->cc), std::end(s->cc), 0u);
    s->shorts = 0;
    s->inten = 0;
    s->mode = 0;
    s->bitmode = 0;
    s->prescaler = 0;
    // Nothing is pending after a reset, so a line raised before it falls.
    nrf51_timer_update_irq(s);
}

void nrf51_timer_init(NRF51Timer* s) {
    memory_region_init_with_ops(&s->iomem, s, &nrf51_timer_ops, s, TYPE_NRF51_TIMER, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    timer_setup(&s->timer, ZovaClockType::Virtual, SCALE_NS, [s] { nrf51_timer_expire(s); });
}

int nrf51_timer_post_load(NRF51Timer* s, int) {
    // The prescaler is a register's four bits: a larger one slowed the clock to nothing, and the count's time was
    // divided by it. A width from the stream is reduced when used.
    if (s->prescaler > 0xf) {
        return -EINVAL;
    }
    if (s->running && s->mode == NRF51_TIMER_TIMER) {
        nrf51_timer_expire(s);
    }
    return 0;
}

constexpr VMStateField nrf51_timer_fields[] = {
    VMSTATE(NRF51Timer, timer),   VMSTATE(NRF51Timer, timer_start_ns), VMSTATE(NRF51Timer, update_counter_ns),
    VMSTATE(NRF51Timer, counter), VMSTATE(NRF51Timer, running),        VMSTATE(NRF51Timer, events_compare),
    VMSTATE(NRF51Timer, cc),      VMSTATE(NRF51Timer, shorts),         VMSTATE(NRF51Timer, inten),
    VMSTATE(NRF51Timer, mode),    VMSTATE(NRF51Timer, bitmode),        VMSTATE(NRF51Timer, prescaler),
};
constexpr VMStateDescription nrf51_timer_vmstate{
    .name = TYPE_NRF51_TIMER,
    .version_id = 1,
    .minimum_version_id = 0,
    .post_load = hook<nrf51_timer_post_load>,
    .fields = nrf51_timer_fields,
};

constexpr Property nrf51_timer_properties[] = {PROPERTY(NRF51Timer, id, "id", 0)};

void nrf51_timer_class_init(DeviceClass* dc) {
    dc->reset = hook<nrf51_timer_reset>;
    dc->vmsd = &nrf51_timer_vmstate;
    device_class_set_props(dc, nrf51_timer_properties);
}

const TypeRegistration<NRF51Timer> nrf51_timer_type{{
    .name = TYPE_NRF51_TIMER,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<nrf51_timer_init>,
    .class_init = hook<nrf51_timer_class_init>,
}};

}  // namespace
}  // namespace zova
