// The timer controller of the Aspeed BMC SoCs: eight 32-bit down counters with a reload value and two match
// values each, clocked at 1 MHz or from the APB clock of the SCU, under one control register. A counter does not
// tick: its count follows from the virtual clock and the time at which it last began at its reload value, and one
// host timer per counter waits for its next event. The interrupt line changes level at every event.

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/misc/aspeed_scu.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/register_map.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_ASPEED_TIMER[] = "aspeed.timer";
constexpr int ASPEED_TIMER_NR_TIMERS = 8;

ZOVA_TRACE_EVENT(aspeed_timer_read, "From 0x%lx: of size %u: 0x%lx");
ZOVA_TRACE_EVENT(aspeed_timer_set_value, "Timer %d register %d: 0x%x");
ZOVA_TRACE_EVENT(aspeed_timer_set_ctrl2, "Value: 0x%x");
ZOVA_TRACE_EVENT(aspeed_timer_ctrl_enable, "Timer %u: %d");
ZOVA_TRACE_EVENT(aspeed_timer_ctrl_external_clock, "Timer %u: %d");
ZOVA_TRACE_EVENT(aspeed_timer_ctrl_overflow_interrupt, "Timer %u: %d");
ZOVA_TRACE_EVENT(aspeed_timer_ctrl_pulse_enable, "Timer %u: %d");

// The four control bits of each timer.
enum TimerCtrlOp : int { OP_ENABLE, OP_EXTERNAL_CLOCK, OP_OVERFLOW_INTERRUPT, OP_PULSE_ENABLE };

// Registers of a timer, from (offset & 0xf) / 4.
enum TimerReg : int { TIMER_REG_STATUS, TIMER_REG_RELOAD, TIMER_REG_MATCH_FIRST, TIMER_REG_MATCH_SECOND };

constexpr hwaddr TIMER_CTRL = 0x30;
constexpr uint32_t TIMER_CLOCK_EXT_HZ = 1000000;
constexpr uint64_t NANOSECONDS_PER_SECOND = 1000000000;

struct AspeedTimerCtrl;

struct AspeedTimerUnit {
    AspeedTimerCtrl* ctrl = nullptr;
    uint8_t id = 0;
    Timer timer;
    IRQ* irq = nullptr;
    int32_t level = 0;
    uint32_t reload = 0;
    uint32_t match[2] = {};
    /// Virtual ns at which the count began at its reload value. A write of the count moves it back, before 0 when
    /// the count that was written has more of its period behind it than the clock has run.
    int64_t start = 0;
};

/// A deadline that never comes: the clock is stopped, or the time lies beyond what the clock counts.
constexpr int64_t NEVER = INT64_MAX;

struct AspeedTimerCtrl : SysBusDevice {
    MemoryRegion iomem;
    uint32_t ctrl = 0;
    uint32_t ctrl2 = 0;
    uint32_t ctrl3 = 0;
    uint32_t irq_sts = 0;
    std::array<AspeedTimerUnit, ASPEED_TIMER_NR_TIMERS> timers;
    AspeedScu* scu = nullptr;
};

struct AspeedTimerClass : SysBusDeviceClass {
    /// The chip's registers: those of every chip and its own beyond the control register.
    const RegisterMap<AspeedTimerCtrl>* map = nullptr;
};

constexpr ClassCast<AspeedTimerClass> ASPEED_TIMER_CLASS{TYPE_ASPEED_TIMER};
constexpr ClassOf<AspeedTimerClass> ASPEED_TIMER_GET_CLASS{TYPE_ASPEED_TIMER};

bool timer_ctrl_status(const AspeedTimerCtrl* s, const AspeedTimerUnit* t, int op) {
    return (s->ctrl >> (t->id * 4 + op)) & 1;
}

bool timer_enabled(const AspeedTimerUnit* t) { return timer_ctrl_status(t->ctrl, t, OP_ENABLE); }
bool timer_overflow_interrupt(const AspeedTimerUnit* t) { return timer_ctrl_status(t->ctrl, t, OP_OVERFLOW_INTERRUPT); }

uint32_t calculate_rate(const AspeedTimerUnit* t) {
    if (timer_ctrl_status(t->ctrl, t, OP_EXTERNAL_CLOCK)) {
        return TIMER_CLOCK_EXT_HZ;
    }
    return aspeed_scu_get_class_clock(t->ctrl->scu);
}

uint32_t calculate_ticks(const AspeedTimerUnit* t, int64_t now) {
    const uint64_t rate = calculate_rate(t);
    const uint64_t elapsed = now > t->start ? uint64_t(now) - uint64_t(t->start) : 0;
    const unsigned __int128 progress = (unsigned __int128)elapsed * rate / NANOSECONDS_PER_SECOND;
    return t->reload - uint32_t(std::min<unsigned __int128>(t->reload, progress));
}

/// When the count reaches `ticks`: before now for a count already past it, never while the clock is stopped. A tick
/// need not last a whole number of nanoseconds: the count has reached `ticks` only at the nanosecond after.
int64_t calculate_time(const AspeedTimerUnit* t, uint32_t ticks) {
    const uint64_t rate = calculate_rate(t);
    if (rate == 0) {
        return NEVER;
    }
    const uint64_t delta = uint64_t(t->reload - std::min(ticks, t->reload));
    const __int128 at =
        __int128(t->start) + __int128(((unsigned __int128)delta * NANOSECONDS_PER_SECOND + rate - 1) / rate);
    return int64_t(std::min<__int128>(at, NEVER));
}

uint32_t calculate_min_ticks(const AspeedTimerUnit* t, uint32_t value) {
    const uint64_t rate = calculate_rate(t);
    // Counts below 20 microseconds' worth are raised to it.
    const uint32_t min_ticks = uint32_t(20000 * rate / NANOSECONDS_PER_SECOND);
    return std::max(value, min_ticks);
}

uint32_t calculate_match(const AspeedTimerUnit* t, int i) { return t->match[i] < t->reload ? t->match[i] : 0; }

int64_t now_ns() { return zova_clock_now_ns(ZovaClockType::Virtual); }

void aspeed_timer_toggle(AspeedTimerUnit* t) {
    t->level = !t->level;
    t->ctrl->irq_sts |= 1u << t->id;
    zova_set_irq(t->irq, t->level);
}

void aspeed_timer_arm(AspeedTimerUnit* t, int64_t next) {
    if (next != NEVER) {
        timer_arm_ns(&t->timer, next);
    }
}

void aspeed_timer_mod(AspeedTimerUnit* t) {
    const int64_t now = now_ns();
    const uint32_t m0 = calculate_match(t, 0);
    const uint32_t m1 = calculate_match(t, 1);
    for (uint32_t ticks : {std::max(m0, m1), std::min(m0, m1), uint32_t(0)}) {
        const int64_t next = calculate_time(t, ticks);
        if (now < next) {
            aspeed_timer_arm(t, next);
            return;
        }
    }
    // Every deadline of this period has passed: the counter wraps to its reload value.
    timer_cancel(&t->timer);
    if (timer_overflow_interrupt(t)) {
        aspeed_timer_toggle(t);
    }
    t->start = now;
    // A period of no time at all (a reload of 0) would expire again at once, for ever: the counter rests at 0.
    const int64_t next = calculate_time(t, std::max(m0, m1));
    if (next > now) {
        aspeed_timer_arm(t, next);
    }
}

void aspeed_timer_expire(AspeedTimerUnit* t) {
    if (!timer_enabled(t)) {
        return;
    }
    const uint32_t ticks = calculate_ticks(t, now_ns());
    bool interrupt = false;
    if (ticks == 0) {
        interrupt = timer_overflow_interrupt(t) || !t->match[0] || !t->match[1];
    } else {
        interrupt = ticks <= std::max(t->match[0], t->match[1]);
    }
    if (interrupt) {
        aspeed_timer_toggle(t);
    }
    aspeed_timer_mod(t);
}

uint64_t aspeed_timer_get_value(AspeedTimerUnit* t, int reg) {
    switch (reg) {
    case TIMER_REG_STATUS: return timer_enabled(t) ? calculate_ticks(t, now_ns()) : t->reload;
    case TIMER_REG_RELOAD: return t->reload;
    case TIMER_REG_MATCH_FIRST:
    case TIMER_REG_MATCH_SECOND: return t->match[reg - 2];
    default: return 0;
    }
}

void aspeed_timer_set_value(AspeedTimerCtrl* s, int timer, int reg, uint32_t value) {
    AspeedTimerUnit* t = &s->timers[size_t(timer)];
    trace_aspeed_timer_set_value(timer, reg, value);
    switch (reg) {
    case TIMER_REG_RELOAD: {
        const uint32_t old_reload = t->reload;
        t->reload = calculate_min_ticks(t, value);
        // The first reload of a running timer starts its count from the value written.
        if (old_reload || !t->reload) {
            break;
        }
        [[fallthrough]];
    }
    case TIMER_REG_STATUS:
        if (timer_enabled(t)) {
            const int64_t now = now_ns();
            const int64_t delta = int64_t(value) - int64_t(calculate_ticks(t, now));
            const uint32_t rate = calculate_rate(t);
            if (rate) {
                const __int128 start =
                    __int128(t->start) + __int128(delta) * __int128(NANOSECONDS_PER_SECOND) / __int128(rate);
                t->start = int64_t(std::clamp<__int128>(start, -NEVER, NEVER));
            }
            aspeed_timer_mod(t);
        }
        break;
    case TIMER_REG_MATCH_FIRST:
    case TIMER_REG_MATCH_SECOND:
        t->match[reg - 2] = value;
        if (timer_enabled(t)) {
            aspeed_timer_mod(t);
        }
        break;
    default: break;
    }
}

void aspeed_timer_ctrl_enable(AspeedTimerUnit* t, bool enable) {
    trace_aspeed_timer_ctrl_enable(t->id, enable);
    if (enable) {
        t->start = now_ns();
        aspeed_timer_mod(t);
    } else {
        timer_cancel(&t->timer);
    }
}

void aspeed_timer_ctrl_pulse_enable(AspeedTimerUnit* t, bool enable) {
    if (t->id >= 4) {
        trace_aspeed_timer_ctrl_pulse_enable(t->id, enable);
    } else {
        log_guest_error("aspeed_timer_ctrl_pulse_enable: Timer does not support pulse mode\n");
    }
}

void aspeed_timer_set_ctrl(AspeedTimerCtrl* s, uint32_t reg) {
    for (int i = 0; i < ASPEED_TIMER_NR_TIMERS; i++) {
        AspeedTimerUnit* t = &s->timers[size_t(i)];
        const uint32_t old = (s->ctrl >> (i * 4)) & 0xf;
        const uint32_t now = (reg >> (i * 4)) & 0xf;
        const uint32_t changed = old ^ now;
        const auto bit = [&](int op) { return ((now >> op) & 1) != 0; };
        // A timer switched on starts last, with the clock selection of the old control value.
        if ((changed >> OP_ENABLE) & 1 && !bit(OP_ENABLE)) {
            aspeed_timer_ctrl_enable(t, false);
        }
        if ((changed >> OP_EXTERNAL_CLOCK) & 1) {
            trace_aspeed_timer_ctrl_external_clock(t->id, bit(OP_EXTERNAL_CLOCK));
        }
        if ((changed >> OP_OVERFLOW_INTERRUPT) & 1) {
            trace_aspeed_timer_ctrl_overflow_interrupt(t->id, bit(OP_OVERFLOW_INTERRUPT));
        }
        if ((changed >> OP_PULSE_ENABLE) & 1) {
            aspeed_timer_ctrl_pulse_enable(t, bit(OP_PULSE_ENABLE));
        }
        if ((changed >> OP_ENABLE) & 1 && bit(OP_ENABLE)) {
            aspeed_timer_ctrl_enable(t, true);
        }
    }
    s->ctrl = reg;
}

// The registers of timers 1 to 3 from offset 0, of timers 4 to 8 from 0x40.
AspeedTimerUnit* aspeed_timer_of(AspeedTimerCtrl* s, hwaddr offset) {
    return &s->timers[offset < TIMER_CTRL ? offset / 16 : offset / 16 - 1];
}

int aspeed_timer_reg(hwaddr offset) { return int((offset & 0xf) / 4); }

uint32_t aspeed_timer_value(AspeedTimerCtrl* s, hwaddr offset, uint32_t) {
    return uint32_t(aspeed_timer_get_value(aspeed_timer_of(s, offset), aspeed_timer_reg(offset)));
}

void aspeed_timer_value_written(AspeedTimerCtrl* s, hwaddr offset, uint32_t, uint32_t value) {
    aspeed_timer_set_value(s, aspeed_timer_of(s, offset)->id, aspeed_timer_reg(offset), value);
}

uint32_t aspeed_timer_ctrl_value(AspeedTimerCtrl* s, hwaddr, uint32_t) { return s->ctrl; }

void aspeed_timer_ctrl_written(AspeedTimerCtrl* s, hwaddr, uint32_t, uint32_t value) {
    aspeed_timer_set_ctrl(s, value);
}

uint32_t aspeed_timer_ctrl2_value(AspeedTimerCtrl* s, hwaddr, uint32_t) { return s->ctrl2; }

// The second control register keeps nothing that is written to it.
void aspeed_timer_ctrl2_written(AspeedTimerCtrl*, hwaddr, uint32_t, uint32_t value) {
    trace_aspeed_timer_set_ctrl2(value);
}

// The AST2500 clears control bits only after the command that opens its clear register.
constexpr BitField CTRL3_CLEAR_OPEN{0};
constexpr BitField CTRL3_COMMAND{1, 8};
constexpr uint32_t CTRL3_COMMAND_OPEN = 0xae;
constexpr uint32_t CTRL3_COMMAND_CLOSE = 0xea;

uint32_t aspeed_2500_timer_ctrl3_value(AspeedTimerCtrl* s, hwaddr, uint32_t) { return CTRL3_CLEAR_OPEN.get(s->ctrl3); }

void aspeed_2500_timer_ctrl3_written(AspeedTimerCtrl* s, hwaddr, uint32_t, uint32_t value) {
    const uint32_t command = CTRL3_COMMAND.get(value);
    if (command == CTRL3_COMMAND_OPEN) {
        s->ctrl3 = 1;
    } else if (command == CTRL3_COMMAND_CLOSE) {
        s->ctrl3 = 0;
    }
}

void aspeed_2500_timer_ctrl_cleared(AspeedTimerCtrl* s, hwaddr, uint32_t, uint32_t value) {
    if (CTRL3_CLEAR_OPEN.get(s->ctrl3)) {
        aspeed_timer_set_ctrl(s, s->ctrl & ~value);
    }
}

// Writing the interrupt status keeps the bits written as ones.
uint32_t aspeed_2600_timer_irq_status_check(AspeedTimerCtrl* s, hwaddr, uint32_t value) { return s->irq_sts & value; }

void aspeed_2600_timer_ctrl_cleared(AspeedTimerCtrl* s, hwaddr, uint32_t, uint32_t value) {
    aspeed_timer_set_ctrl(s, s->ctrl & ~value);
}

using TimerRow = RegisterRow<AspeedTimerCtrl>;

constexpr TimerRow timer_rows(hwaddr offset) {
    return {.offset = offset,
            .name = "TIMER",
            .count = 4,
            .post_write = aspeed_timer_value_written,
            .post_read = aspeed_timer_value};
}

constexpr TimerRow ctrl2_row{
    .offset = 0x34, .name = "CTRL2", .post_write = aspeed_timer_ctrl2_written, .post_read = aspeed_timer_ctrl2_value};

constexpr TimerRow ast2400_rows[] = {ctrl2_row};
constexpr TimerRow ast2500_rows[] = {
    ctrl2_row,
    {.offset = 0x38,
     .name = "CTRL3",
     .post_write = aspeed_2500_timer_ctrl3_written,
     .post_read = aspeed_2500_timer_ctrl3_value},
    {.offset = 0x3c, .name = "CTRL_CLEAR", .no_read = true, .post_write = aspeed_2500_timer_ctrl_cleared},
};
constexpr TimerRow ast2600_rows[] = {
    {.offset = 0x34,
     .name = "IRQ_STATUS",
     .field = register_field<&AspeedTimerCtrl::irq_sts>,
     .pre_write = aspeed_2600_timer_irq_status_check},
    {.offset = 0x3c, .name = "CTRL_CLEAR", .no_read = true, .post_write = aspeed_2600_timer_ctrl_cleared},
};

/// Timers 1 to 3, the control register, the chip's own registers after it and timers 4 to 8.
template <size_t N>
constexpr std::array<TimerRow, 9 + N> aspeed_timer_rows(const TimerRow (&chip)[N]) {
    std::array<TimerRow, 9 + N> rows{};
    size_t n = 0;
    for (int i = 0; i < 3; i++) {
        rows[n++] = timer_rows(hwaddr(i) * 16);
    }
    rows[n++] = {.offset = TIMER_CTRL,
                 .name = "CTRL",
                 .post_write = aspeed_timer_ctrl_written,
                 .post_read = aspeed_timer_ctrl_value};
    for (const TimerRow& row : chip) {
        rows[n++] = row;
    }
    for (int i = 3; i < ASPEED_TIMER_NR_TIMERS; i++) {
        rows[n++] = timer_rows(hwaddr(i + 1) * 16);
    }
    return rows;
}

constexpr auto ast2400_timer_rows = aspeed_timer_rows(ast2400_rows);
constexpr auto ast2500_timer_rows = aspeed_timer_rows(ast2500_rows);
constexpr auto ast2600_timer_rows = aspeed_timer_rows(ast2600_rows);
static_assert(register_rows_valid(std::span<const TimerRow>(ast2400_timer_rows)));
static_assert(register_rows_valid(std::span<const TimerRow>(ast2500_timer_rows)));
static_assert(register_rows_valid(std::span<const TimerRow>(ast2600_timer_rows)));

void aspeed_timer_log_bad_offset(const char* prefix, hwaddr offset, bool) {
    log_guest_error("%s: Bad offset 0x%lx\n", prefix, uint64_t(offset));
}

constexpr RegisterMap<AspeedTimerCtrl> ast2400_timer_map{.rows = ast2400_timer_rows,
                                                         .read_prefix = "aspeed_2400_timer_read",
                                                         .write_prefix = "aspeed_2400_timer_write",
                                                         .log_bad_offset = aspeed_timer_log_bad_offset};
constexpr RegisterMap<AspeedTimerCtrl> ast2500_timer_map{.rows = ast2500_timer_rows,
                                                         .read_prefix = "aspeed_2500_timer_read",
                                                         .write_prefix = "aspeed_2500_timer_write",
                                                         .log_bad_offset = aspeed_timer_log_bad_offset};
constexpr RegisterMap<AspeedTimerCtrl> ast2600_timer_map{.rows = ast2600_timer_rows,
                                                         .read_prefix = "aspeed_2600_timer_read",
                                                         .write_prefix = "aspeed_2600_timer_write",
                                                         .log_bad_offset = aspeed_timer_log_bad_offset};

// Every read is traced, one at a bad offset too.
uint64_t aspeed_timer_read(AspeedTimerCtrl* s, hwaddr offset, unsigned size) {
    const uint64_t value = register_map_read(*ASPEED_TIMER_GET_CLASS(s)->map, s, offset, size);
    trace_aspeed_timer_read(uint64_t(offset), size, value);
    return value;
}

void aspeed_timer_write(AspeedTimerCtrl* s, hwaddr offset, uint64_t value, unsigned size) {
    register_map_write(*ASPEED_TIMER_GET_CLASS(s)->map, s, offset, uint32_t(value), size);
}

constexpr MemoryRegionOps aspeed_timer_ops{
    .read = hook<aspeed_timer_read>,
    .write = hook<aspeed_timer_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

void aspeed_timer_reset(AspeedTimerCtrl* s) {
    for (AspeedTimerUnit& t : s->timers) {
        aspeed_timer_ctrl_enable(&t, false);
        trace_aspeed_timer_ctrl_external_clock(t.id, false);
        trace_aspeed_timer_ctrl_overflow_interrupt(t.id, false);
        aspeed_timer_ctrl_pulse_enable(&t, false);
        // The line follows the level, which a reset returns to low.
        t.level = 0;
        zova_irq_lower(t.irq);
        t.reload = 0;
        t.match[0] = 0;
        t.match[1] = 0;
    }
    s->ctrl = 0;
    s->ctrl2 = 0;
    s->ctrl3 = 0;
    s->irq_sts = 0;
}

void aspeed_timer_realize(AspeedTimerCtrl* s, Error**) {
    assert(s->scu);
    for (int i = 0; i < ASPEED_TIMER_NR_TIMERS; i++) {
        AspeedTimerUnit* t = &s->timers[size_t(i)];
        t->ctrl = s;
        t->id = uint8_t(i);
        timer_setup(&t->timer, ZovaClockType::Virtual, SCALE_NS, [t] { aspeed_timer_expire(t); });
        sysbus_init_irq(s, &t->irq);
    }
    memory_region_init_with_ops(&s->iomem, s, &aspeed_timer_ops, s, TYPE_ASPEED_TIMER, 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

// A timer's number is its place, which picks its bits of the control register: a stream must give the same.
constexpr VMStateField aspeed_timer_fields[] = {
    VMSTATE_EQUAL(AspeedTimerUnit, id), VMSTATE(AspeedTimerUnit, level), VMSTATE(AspeedTimerUnit, timer),
    VMSTATE(AspeedTimerUnit, reload),   VMSTATE(AspeedTimerUnit, match),
};
constexpr VMStateDescription aspeed_timer_vmstate{
    .name = "aspeed.timer",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = aspeed_timer_fields,
};

constexpr VMStateField aspeed_timer_ctrl_fields[] = {
    VMSTATE(AspeedTimerCtrl, ctrl),
    VMSTATE(AspeedTimerCtrl, ctrl2),
    VMSTATE(AspeedTimerCtrl, ctrl3),
    VMSTATE(AspeedTimerCtrl, irq_sts),
    VMSTATE_STRUCT(AspeedTimerCtrl, timers, aspeed_timer_vmstate),
};
constexpr VMStateDescription aspeed_timer_ctrl_vmstate{
    .name = "aspeed.timerctrl",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = aspeed_timer_ctrl_fields,
};

constexpr Property aspeed_timer_properties[] = {
    PROPERTY_LINK(AspeedTimerCtrl, scu, "scu", TYPE_ASPEED_SCU),
};

void aspeed_timer_class_init(DeviceClass* dc) {
    dc->realize = hook<aspeed_timer_realize>;
    dc->reset = hook<aspeed_timer_reset>;
    dc->desc = "ASPEED Timer";
    dc->vmsd = &aspeed_timer_ctrl_vmstate;
    device_class_set_props(dc, aspeed_timer_properties);
}

struct TimerModel {
    const char* name;
    const char* desc;
    const RegisterMap<AspeedTimerCtrl>* map;
};

// The AST1030 has the AST2600's registers.
constexpr TimerModel timer_models[] = {
    {"aspeed.timer-ast2400", "ASPEED 2400 Timer", &ast2400_timer_map},
    {"aspeed.timer-ast2500", "ASPEED 2500 Timer", &ast2500_timer_map},
    {"aspeed.timer-ast2600", "ASPEED 2600 Timer", &ast2600_timer_map},
    {"aspeed.timer-ast1030", "ASPEED 1030 Timer", &ast2600_timer_map},
};

void aspeed_timer_model_class_init(ObjectClass* oc, const TimerModel* m) {
    AspeedTimerClass* atc = ASPEED_TIMER_CLASS(oc);
    DEVICE_CLASS(oc)->desc = m->desc;
    atc->map = m->map;
}

const TypeRegistration<AspeedTimerCtrl, AspeedTimerClass> aspeed_timer_type{{
    .name = TYPE_ASPEED_TIMER,
    .parent = TYPE_SYS_BUS_DEVICE,
    .abstract = true,
    .class_init = hook<aspeed_timer_class_init>,
}};

const TypeFamilyRegistration aspeed_timer_models{[] {
    for (const TimerModel& m : timer_models) {
        type_register({.name = m.name,
                       .parent = TYPE_ASPEED_TIMER,
                       .class_init = hook<aspeed_timer_model_class_init>,
                       .class_data = &m});
    }
}};

}  // namespace
}  // namespace zova
