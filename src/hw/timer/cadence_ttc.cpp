// The Cadence triple timer counter: three 16-bit counters, each with a prescaler, up or down counting, overflow
// or interval mode, three match values and an interrupt line. A counter is kept in 16.16 fixed point and
// brought up to date from the virtual clock whenever it is touched; one host timer waits for its next event.

#include <algorithm>
#include <array>
#include <type_traits>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

using u128 = unsigned __int128;

constexpr const char* TYPE_CADENCE_TTC = "cadence_ttc";
constexpr int CADENCE_TTC_TIMERS = 3;
constexpr int CADENCE_TTC_FREQ = 133'000'000;

constexpr uint32_t COUNTER_CTRL_DIS = 1u << 0;
constexpr uint32_t COUNTER_CTRL_INT = 1u << 1;
constexpr uint32_t COUNTER_CTRL_DEC = 1u << 2;
constexpr uint32_t COUNTER_CTRL_RST = 1u << 4;

constexpr uint32_t CLOCK_CTRL_PS_EN = 1u << 0;
constexpr unsigned clock_ctrl_ps_v(uint32_t reg_clock) { return (reg_clock >> 1) & 0xf; }

constexpr uint32_t COUNTER_INTR_IV = 1u << 0;
constexpr uint32_t COUNTER_INTR_M1 = 1u << 1;
constexpr uint32_t COUNTER_INTR_OV = 1u << 4;

struct CadenceTimer {
    Timer timer;
    int freq = 0;
    uint32_t reg_clock = 0;
    uint32_t reg_count = 0;
    uint32_t reg_value = 0;
    uint16_t reg_interval = 0;
    uint16_t reg_match[3] = {};
    uint32_t reg_intr = 0;
    uint32_t reg_intr_en = 0;
    uint32_t reg_event_ctrl = 0;
    uint32_t reg_event = 0;
    uint64_t cpu_time = 0;
    unsigned cpu_time_valid = 0;
    IRQ* irq = nullptr;
};

struct CadenceTtc : SysBusDevice {
    MemoryRegion iomem;
    std::array<CadenceTimer, CADENCE_TTC_TIMERS> timer;
};

void cadence_timer_update(CadenceTimer* s) { zova_set_irq(s->irq, (s->reg_intr & s->reg_intr_en) != 0); }

/// The counter's range in 16.16 form.
uint64_t cadence_timer_get_interval(const CadenceTimer* s) {
    return (s->reg_count & COUNTER_CTRL_INT) ? uint64_t(s->reg_interval + 1) << 16 : uint64_t{1} << 32;
}

/// Nanoseconds to 16.16 counts, dividing early where the product would not fit.
int64_t cadence_timer_get_steps(const CadenceTimer* s, uint64_t ns) {
    uint64_t r = ns;
    int64_t to_divide = 1'000'000'000;
    while (r >= 8ull << 30 && to_divide > 1) {
        r /= 1000;
        to_divide /= 1000;
    }
    r <<= 16;
    while (r >= 8ull << 30 && to_divide > 1) {
        r /= 1000;
        to_divide /= 1000;
    }
    r *= uint64_t(s->freq);
    if (s->reg_clock & CLOCK_CTRL_PS_EN) {
        r /= uint64_t(1) << (clock_ctrl_ps_v(s->reg_clock) + 1);
    }
    return int64_t(r / uint64_t(to_divide));
}

/// 16.16 counts to nanoseconds, rounded up and at least 1: at the instant found the counter has reached the
/// event, so that its expiry never re-arms the timer for the same instant.
uint64_t cadence_timer_get_ns(const CadenceTimer* s, uint64_t steps) {
    const unsigned shift = (s->reg_clock & CLOCK_CTRL_PS_EN) ? 16 - (clock_ctrl_ps_v(s->reg_clock) + 1) : 16;
    const u128 scaled = u128(steps) * 1'000'000'000;
    const u128 r = (scaled + (u128(1) << shift) - 1) >> shift;
    return std::max<uint64_t>(uint64_t((r + uint64_t(s->freq) - 1) / uint64_t(s->freq)), 1);
}

/// Whether x lies after a, up to and including b, in whichever direction a and b go.
bool is_between(int64_t x, int64_t a, int64_t b) { return a < b ? x > a && x <= b : x < a && x >= b; }

void cadence_timer_run(CadenceTimer* s) {
    assert(s->cpu_time_valid);
    if (s->reg_count & COUNTER_CTRL_DIS) {
        s->cpu_time_valid = 0;
        return;
    }
    int64_t next_value = (s->reg_count & COUNTER_CTRL_DEC) ? -1 : int64_t(cadence_timer_get_interval(s));
    for (uint16_t match : s->reg_match) {
        const int64_t m = int64_t(match) << 16;
        if (is_between(m, int64_t(s->reg_value), next_value)) {
            next_value = m;
        }
    }
    const int64_t distance = next_value - int64_t(s->reg_value);
    const uint64_t steps = uint64_t(distance < 0 ? -distance : distance);
    timer_arm_ns(&s->timer, int64_t(s->cpu_time + cadence_timer_get_ns(s, steps)));
}

void cadence_timer_sync(CadenceTimer* s) {
    const uint64_t old_time = s->cpu_time;
    s->cpu_time = uint64_t(zova_clock_now_ns(ZovaClockType::Virtual));
    if (!s->cpu_time_valid || old_time == s->cpu_time) {
        s->cpu_time_valid = 1;
        return;
    }
    const int64_t r = cadence_timer_get_steps(s, s->cpu_time - old_time);
    const int64_t interval = int64_t(cadence_timer_get_interval(s));
    int64_t x = (s->reg_count & COUNTER_CTRL_DEC) ? int64_t(s->reg_value) - r : int64_t(s->reg_value) + r;

    for (int i = 0; i < 3; i++) {
        const int64_t m = int64_t(s->reg_match[i]) << 16;
        if (m > interval) {
            continue;
        }
        // A match also counts where the counter wrapped past it.
        if (is_between(m, int64_t(s->reg_value), x) || is_between(m + interval, int64_t(s->reg_value), x) ||
            is_between(m - interval, int64_t(s->reg_value), x)) {
            s->reg_intr |= COUNTER_INTR_M1 << i;
        }
    }
    if (x < 0 || x >= interval) {
        s->reg_intr |= (s->reg_count & COUNTER_CTRL_INT) ? COUNTER_INTR_IV : COUNTER_INTR_OV;
    }
    // The clock may have moved past many periods (a long pause, a tiny interval): wrap by a remainder.
    x %= interval;
    if (x < 0) {
        x += interval;
    }
    s->reg_value = uint32_t(x);
    cadence_timer_update(s);
}

void cadence_timer_tick(CadenceTimer* s) {
    cadence_timer_sync(s);
    cadence_timer_run(s);
}

CadenceTimer* cadence_timer_from_addr(CadenceTtc* s, hwaddr offset) {
    return &s->timer[(offset >> 2) % CADENCE_TTC_TIMERS];
}

// ---- Registers ----

// Each register is there once for each counter, in consecutive words: counter n's at the row's offset + 4n.

constexpr uint32_t CLOCK_CTRL_KEPT = 0x3f;
constexpr uint32_t COUNTER_CTRL_KEPT = 0x2f;
constexpr uint32_t INTR_EN_KEPT = 0x3f;
constexpr uint32_t EVENT_CTRL_KEPT = 0x07;

template <auto Member>
constexpr RegisterField<CadenceTtc> timer_field{
    .get = [](CadenceTtc* t, unsigned i) { return uint32_t(t->timer[i].*Member); },
    .set =
        [](CadenceTtc* t, unsigned i, uint32_t value) {
            auto& m = t->timer[i].*Member;
            m = static_cast<std::remove_reference_t<decltype(m)>>(value);
        },
};

template <unsigned Match>
constexpr RegisterField<CadenceTtc> match_field{
    .get = [](CadenceTtc* t, unsigned i) { return uint32_t(t->timer[i].reg_match[Match]); },
    .set = [](CadenceTtc* t, unsigned i, uint32_t value) { t->timer[i].reg_match[Match] = uint16_t(value); },
};

template <uint32_t Kept>
uint32_t cadence_ttc_kept(CadenceTtc*, hwaddr, uint32_t value) {
    return value & Kept;
}

// A write that is taken arms the counter's timer for its next event and updates its line.
void cadence_ttc_written(CadenceTtc* t, hwaddr offset, uint32_t, uint32_t) {
    CadenceTimer* s = cadence_timer_from_addr(t, offset);
    cadence_timer_run(s);
    cadence_timer_update(s);
}

uint32_t cadence_ttc_counter_ctrl_check(CadenceTtc* t, hwaddr offset, uint32_t value) {
    if (value & COUNTER_CTRL_RST) {
        cadence_timer_from_addr(t, offset)->reg_value = 0;
    }
    return value & COUNTER_CTRL_KEPT;
}

uint32_t cadence_ttc_value_read(CadenceTtc* t, hwaddr offset, uint32_t) {
    return cadence_timer_from_addr(t, offset)->reg_value >> 16;
}

// The interrupt status is cleared by reading.
uint32_t cadence_ttc_intr_read(CadenceTtc* t, hwaddr offset, uint32_t) {
    CadenceTimer* s = cadence_timer_from_addr(t, offset);
    const uint32_t value = s->reg_intr;
    s->reg_intr = 0;
    cadence_timer_update(s);
    return value;
}

uint32_t cadence_ttc_event_read(CadenceTtc* t, hwaddr offset, uint32_t) {
    return cadence_timer_from_addr(t, offset)->reg_event;
}

constexpr RegisterRow<CadenceTtc> cadence_ttc_rows[] = {
    {.offset = 0x00,
     .name = "CLOCK_CTRL",
     .field = timer_field<&CadenceTimer::reg_clock>,
     .count = 3,
     .pre_write = cadence_ttc_kept<CLOCK_CTRL_KEPT>,
     .post_write = cadence_ttc_written},
    {.offset = 0x0c,
     .name = "COUNTER_CTRL",
     .field = timer_field<&CadenceTimer::reg_count>,
     .count = 3,
     .pre_write = cadence_ttc_counter_ctrl_check,
     .post_write = cadence_ttc_written},
    // Writes of the count and the event register are dropped without a run.
    {.offset = 0x18, .name = "COUNTER_VALUE", .count = 3, .post_read = cadence_ttc_value_read},
    {.offset = 0x24,
     .name = "INTERVAL",
     .field = timer_field<&CadenceTimer::reg_interval>,
     .count = 3,
     .post_write = cadence_ttc_written},
    {.offset = 0x30, .name = "MATCH1", .field = match_field<0>, .count = 3, .post_write = cadence_ttc_written},
    {.offset = 0x3c, .name = "MATCH2", .field = match_field<1>, .count = 3, .post_write = cadence_ttc_written},
    {.offset = 0x48, .name = "MATCH3", .field = match_field<2>, .count = 3, .post_write = cadence_ttc_written},
    {.offset = 0x54,
     .name = "INTERRUPT",
     .count = 3,
     .post_write = cadence_ttc_written,
     .post_read = cadence_ttc_intr_read},
    {.offset = 0x60,
     .name = "INTERRUPT_ENABLE",
     .field = timer_field<&CadenceTimer::reg_intr_en>,
     .count = 3,
     .pre_write = cadence_ttc_kept<INTR_EN_KEPT>,
     .post_write = cadence_ttc_written},
    {.offset = 0x6c,
     .name = "EVENT_CTRL",
     .field = timer_field<&CadenceTimer::reg_event_ctrl>,
     .count = 3,
     .pre_write = cadence_ttc_kept<EVENT_CTRL_KEPT>,
     .post_write = cadence_ttc_written},
    {.offset = 0x78, .name = "EVENT", .count = 3, .post_read = cadence_ttc_event_read},
};
static_assert(register_rows_cover(cadence_ttc_rows, 0x84));

// The rest of the window reads as zero and drops writes, unlogged.
constexpr RegisterMap<CadenceTtc> cadence_ttc_map{
    .rows = cadence_ttc_rows,
    .read_prefix = "cadence_ttc_read",
    .write_prefix = "cadence_ttc_write",
    .log_bad_offset = [](const char*, hwaddr, bool) {},
};

// Every access first brings the counter of its word up to date, and a read also arms its timer.
uint64_t cadence_ttc_read(CadenceTtc* t, hwaddr offset, unsigned size) {
    CadenceTimer* s = cadence_timer_from_addr(t, offset);
    cadence_timer_sync(s);
    cadence_timer_run(s);
    return register_map_read(cadence_ttc_map, t, offset, size);
}

void cadence_ttc_write(CadenceTtc* t, hwaddr offset, uint64_t value, unsigned size) {
    cadence_timer_sync(cadence_timer_from_addr(t, offset));
    register_map_write(cadence_ttc_map, t, offset, uint32_t(value), size);
}

constexpr MemoryRegionOps cadence_ttc_ops{
    .read = hook<cadence_ttc_read>,
    .write = hook<cadence_ttc_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void cadence_ttc_init(CadenceTtc* s) {
    memory_region_init_with_ops(&s->iomem, s, &cadence_ttc_ops, s, "timer", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

void cadence_ttc_realize(CadenceTtc* s, Error**) {
    for (CadenceTimer& t : s->timer) {
        CadenceTimer* timer = &t;
        timer->freq = CADENCE_TTC_FREQ;
        timer->reg_count = 0x21;
        timer_setup(&timer->timer, ZovaClockType::Virtual, SCALE_NS, [timer] { cadence_timer_tick(timer); });
        sysbus_init_irq(s, &timer->irq);
    }
}

// Each counter stops, disabled, with the registers it had at power-on, and its line falls.
void cadence_ttc_reset(CadenceTtc* s) {
    for (CadenceTimer& t : s->timer) {
        timer_cancel(&t.timer);
        t.reg_clock = 0;
        t.reg_count = 0x21;
        t.reg_value = 0;
        t.reg_interval = 0;
        std::fill(std::begin(t.reg_match), std::end(t.reg_match), uint16_t{0});
        t.reg_intr = 0;
        t.reg_intr_en = 0;
        t.reg_event_ctrl = 0;
        t.reg_event = 0;
        t.cpu_time = 0;
        t.cpu_time_valid = 0;
        cadence_timer_update(&t);
    }
}

int cadence_timer_pre_save(CadenceTimer* s) {
    cadence_timer_sync(s);
    return 0;
}

int cadence_timer_post_load(CadenceTimer* s, int) {
    s->cpu_time_valid = 0;
    cadence_timer_sync(s);
    cadence_timer_run(s);
    cadence_timer_update(s);
    return 0;
}

constexpr VMStateField cadence_timer_fields[] = {
    VMSTATE(CadenceTimer, reg_clock),    VMSTATE(CadenceTimer, reg_count),      VMSTATE(CadenceTimer, reg_value),
    VMSTATE(CadenceTimer, reg_interval), VMSTATE(CadenceTimer, reg_match),      VMSTATE(CadenceTimer, reg_intr),
    VMSTATE(CadenceTimer, reg_intr_en),  VMSTATE(CadenceTimer, reg_event_ctrl), VMSTATE(CadenceTimer, reg_event),
};
constexpr VMStateDescription cadence_timer_vmstate{
    .name = "cadence_timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<cadence_timer_post_load>,
    .pre_save = hook<cadence_timer_pre_save>,
    .fields = cadence_timer_fields,
};

constexpr VMStateField cadence_ttc_fields[] = {VMSTATE_STRUCT(CadenceTtc, timer, cadence_timer_vmstate)};
constexpr VMStateDescription cadence_ttc_vmstate{
    .name = "cadence_TTC",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = cadence_ttc_fields,
};

void cadence_ttc_class_init(DeviceClass* dc) {
    dc->vmsd = &cadence_ttc_vmstate;
    dc->realize = hook<cadence_ttc_realize>;
    dc->reset = hook<cadence_ttc_reset>;
}

const TypeRegistration<CadenceTtc> cadence_ttc_type{{
    .name = TYPE_CADENCE_TTC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<cadence_ttc_init>,
    .class_init = hook<cadence_ttc_class_init>,
}};

}  // namespace
}  // namespace zova
