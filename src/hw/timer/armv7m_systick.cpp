// The SysTick: a 24-bit down-counter with a reload value, a count flag and a calibration value, clocked by the CPU
// clock or by an external reference clock. Each expiry with TICKINT set pends the SysTick exception.

#include "hw/timer/armv7m_systick.h"

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/clock.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(systick_timer_tick, "systick reload");
ZOVA_TRACE_EVENT(systick_read, "systick read addr 0x%lx data 0x%x size %u");
ZOVA_TRACE_EVENT(systick_write, "systick write addr 0x%lx data 0x%x size %u");

enum Reg : hwaddr {
    CSR = 0x0,
    RVR = 0x4,
    CVR = 0x8,
    CALIB = 0xc,
};

constexpr uint32_t SYSTICK_ENABLE = 1u << 0;
constexpr uint32_t SYSTICK_TICKINT = 1u << 1;
constexpr uint32_t SYSTICK_CLKSOURCE = 1u << 2;
constexpr uint32_t SYSTICK_COUNTFLAG = 1u << 16;

constexpr uint32_t SYSCALIB_NOREF = 1u << 31;
constexpr uint32_t SYSCALIB_SKEW = 1u << 30;
constexpr uint32_t SYSCALIB_TENMS = 0xffffff;

constexpr uint64_t TEN_MS_NS = 10'000'000;

/// The counter reloads one tick after reaching 0, reads round up, and only counting down fires.
constexpr uint8_t SYSTICK_POLICY = PTIMER_POLICY_WRAP_AFTER_ONE_PERIOD | PTIMER_POLICY_NO_IMMEDIATE_RELOAD |
                                   PTIMER_POLICY_NO_COUNTER_ROUND_DOWN | PTIMER_POLICY_TRIGGER_ONLY_ON_DECREMENT;

void systick_set_period_from_clock(SysTickState* s) {
    // Inside a transaction.
    ptimer_set_period_from_clock(s->ptimer.get(), (s->control & SYSTICK_CLKSOURCE) ? s->cpuclk : s->refclk, 1);
}

void systick_timer_tick(SysTickState* s) {
    trace_systick_timer_tick();
    s->control |= SYSTICK_COUNTFLAG;
    if (s->control & SYSTICK_TICKINT) {
        // The NVIC latches the exception as pending on the edge.
        zova_irq_pulse(s->irq);
    }
    if (ptimer_get_limit(s->ptimer.get()) == 0) {
        // A reload value of 0 stops the counter at the next wrap; ENABLE stays set.
        ptimer_stop(s->ptimer.get());
    }
}

uint32_t systick_calib(SysTickState* s) {
    if (!clock_has_source(s->refclk)) {
        return SYSCALIB_NOREF;
    }
    const uint64_t period = clock_get(s->refclk);
    const uint64_t ticks = period ? (TEN_MS_NS << 32) / period : 0;
    const uint32_t value = uint32_t(ticks - 1) & SYSCALIB_TENMS;
    const bool exact = period && clock_ticks_to_ns(s->refclk, uint64_t(value) + 1) == TEN_MS_NS;
    return exact ? value : value | SYSCALIB_SKEW;
}

MemTxResult systick_read(SysTickState* s, hwaddr addr, uint64_t* data, unsigned size, MemTxAttrs attrs) {
    if (attrs.user) {
        // The SysTick is for privileged code only.
        return MEMTX_ERROR;
    }
    uint32_t value = 0;
    switch (addr) {
    case CSR:
        value = s->control;
        s->control &= ~SYSTICK_COUNTFLAG;
        break;
    case RVR: value = uint32_t(ptimer_get_limit(s->ptimer.get())); break;
    case CVR: value = uint32_t(ptimer_get_count(s->ptimer.get())); break;
    case CALIB: value = systick_calib(s); break;
    default: log_guest_error("SysTick: Bad read offset 0x%lx\n", uint64_t(addr)); break;
    }
    trace_systick_read(uint64_t(addr), value, size);
    *data = value;
    return MEMTX_OK;
}

void systick_write_control(SysTickState* s, uint32_t value) {
    PTimer* t = s->ptimer.get();
    ptimer_transaction_begin(t);
    if (!clock_has_source(s->refclk)) {
        // Without a reference clock only the CPU clock can be chosen.
        value |= SYSTICK_CLKSOURCE;
    }
    const uint32_t oldval = s->control;
    s->control = (s->control & ~7u) | (value & 7);
    const uint32_t changed = oldval ^ s->control;
    if (changed & SYSTICK_CLKSOURCE) {
        systick_set_period_from_clock(s);
    }
    if (changed & SYSTICK_ENABLE) {
        if (s->control & SYSTICK_ENABLE) {
            ptimer_run(t, false);
        } else {
            ptimer_stop(t);
        }
    }
    ptimer_transaction_commit(t);
}

MemTxResult systick_write(SysTickState* s, hwaddr addr, uint64_t data, unsigned size, MemTxAttrs attrs) {
    if (attrs.user) {
        return MEMTX_ERROR;
    }
    const uint32_t value = uint32_t(data);
    trace_systick_write(uint64_t(addr), value, size);
    PTimer* t = s->ptimer.get();
    switch (addr) {
    case CSR: systick_write_control(s, value); break;
    case RVR:
        ptimer_transaction_begin(t);
        // The current count runs on; the new value is taken at the next reload.
        ptimer_set_limit(t, value & 0xffffff, false);
        ptimer_transaction_commit(t);
        break;
    case CVR:
        // Any write clears the counter, which reloads on the next tick without an interrupt.
        ptimer_transaction_begin(t);
        if (ptimer_get_limit(t) == 0) {
            ptimer_stop(t);
        }
        ptimer_set_count(t, 0);
        s->control &= ~SYSTICK_COUNTFLAG;
        ptimer_transaction_commit(t);
        break;
    default: log_guest_error("SysTick: Bad write offset 0x%lx\n", uint64_t(addr)); break;
    }
    return MEMTX_OK;
}

constexpr MemoryRegionOps systick_ops{
    .read_with_attrs = hook<systick_read>,
    .write_with_attrs = hook<systick_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

void systick_clk_update(SysTickState* s, bool is_cpuclk) {
    // Only the selected clock sets the tick.
    if (bool(s->control & SYSTICK_CLKSOURCE) != is_cpuclk) {
        return;
    }
    ptimer_transaction_begin(s->ptimer.get());
    systick_set_period_from_clock(s);
    ptimer_transaction_commit(s->ptimer.get());
}

void systick_instance_init(SysTickState* s) {
    memory_region_init_with_ops(&s->iomem, s, &systick_ops, s, "systick", 0xe0);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
    s->refclk = zdev_init_clock_in(
        s, "refclk", [s](ClockEvent) { systick_clk_update(s, false); }, ClockUpdate);
    s->cpuclk = zdev_init_clock_in(
        s, "cpuclk", [s](ClockEvent) { systick_clk_update(s, true); }, ClockUpdate);
}

void systick_realize(SysTickState* s, Error** errp) {
    if (!clock_has_source(s->cpuclk)) {
        error_set_msg(errp, "systick: cpuclk must be connected");
        return;
    }
    s->ptimer.reset(ptimer_init([s] { systick_timer_tick(s); }, SYSTICK_POLICY));
}

void systick_reset(SysTickState* s) {
    PTimer* t = s->ptimer.get();
    ptimer_transaction_begin(t);
    s->control = clock_has_source(s->refclk) ? 0 : SYSTICK_CLKSOURCE;
    ptimer_stop(t);
    ptimer_set_count(t, 0);
    ptimer_set_limit(t, 0, false);
    systick_set_period_from_clock(s);
    ptimer_transaction_commit(t);
}

constexpr VMStateField systick_fields[] = {
    VMSTATE(SysTickState, refclk), VMSTATE(SysTickState, cpuclk), VMSTATE(SysTickState, control),
    VMSTATE(SysTickState, tick),   VMSTATE(SysTickState, ptimer),
};
constexpr VMStateDescription systick_vmstate{
    .name = "armv7m_systick",
    .version_id = 3,
    .minimum_version_id = 3,
    .fields = systick_fields,
};

void systick_class_init(DeviceClass* dc) {
    dc->realize = hook<systick_realize>;
    dc->reset = hook<systick_reset>;
    dc->vmsd = &systick_vmstate;
}

const TypeRegistration<SysTickState> systick_type{{
    .name = TYPE_SYSTICK,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<systick_instance_init>,
    .class_init = hook<systick_class_init>,
}};

}  // namespace
}  // namespace zova
