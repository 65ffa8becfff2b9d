// The CMSDK APB timer: a 32-bit down-counter on the APB clock that reloads itself, with an interrupt at each
// expiry. A reload value of 0 makes it a one-shot counter. The external input and clock are not modelled.

#include "hw/timer/cmsdk_apb_timer.h"

#include <array>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/clock.h"

namespace zova {
namespace {

// Maps four registers onto a single ptimer whose count is VALUE and whose limit is RELOAD, so
// neither needs a copy of its own. Writes alter the ptimer inside a transaction and run it
// periodically, or as a one-shot when the limit is 0. An expiry calls timer_tick, which latches
// intstatus if the interrupt is enabled, and timer_update copies that bit to the line. Realize
// creates the ptimer and must come before reset and register accesses.
ZOVA_TRACE_EVENT(cmsdk_apb_timer_read, "CMSDK APB timer read: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(cmsdk_apb_timer_write, "CMSDK APB timer write: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(cmsdk_apb_timer_reset, "CMSDK APB timer: reset");

enum Reg : hwaddr {
    CTRL = 0x00,
    VALUE = 0x04,
    RELOAD = 0x08,
    INTSTATUS = 0x0c,
    PID4 = 0xfd0,
    CID3 = 0xffc,
};

constexpr uint32_t CTRL_EN = 1u << 0;
constexpr uint32_t CTRL_SELEXTEN = 1u << 1;
constexpr uint32_t CTRL_SELEXTCLK = 1u << 2;
constexpr uint32_t CTRL_IRQEN = 1u << 3;
// The four control bits above; higher bits of a CTRL write are dropped.
constexpr uint32_t CTRL_MASK = 0xf;

// One byte per word from PID4 to CID3, in register order: 0xfd4 reads element (0xfd4 - 0xfd0) / 4
// = 1.
constexpr std::array<uint8_t, 12> timer_id = {0x04, 0x00, 0x00, 0x00, 0x22, 0xb8, 0x1b, 0x00, 0x0d, 0xf0, 0x05, 0xb1};

/// A written 0 reloads one tick later without an interrupt; each period is the reload value plus one tick.
constexpr uint8_t TIMER_POLICY = PTIMER_POLICY_WRAP_AFTER_ONE_PERIOD | PTIMER_POLICY_NO_IMMEDIATE_RELOAD |
                                 PTIMER_POLICY_NO_COUNTER_ROUND_DOWN | PTIMER_POLICY_TRIGGER_ONLY_ON_DECREMENT;

void timer_update(CmsdkApbTimer* s) { zova_set_irq(s->timerint, int(s->intstatus & 1)); }

// An expiry with IRQEN clear leaves no trace, so setting IRQEN later does not raise an interrupt
// for it.
void timer_tick(CmsdkApbTimer* s) {
    if (s->ctrl & CTRL_IRQEN) {
        s->intstatus = 1;
        timer_update(s);
    }
}

/// With the limit 0 the counter runs once down to 0 and stops.
void timer_run(CmsdkApbTimer* s) { ptimer_run(s->timer.get(), ptimer_get_limit(s->timer.get()) == 0); }

uint64_t timer_read(CmsdkApbTimer* s, hwaddr offset, unsigned size) {
    uint64_t r = 0;
    switch (offset) {
    case CTRL: r = s->ctrl; break;
    case VALUE: r = ptimer_get_count(s->timer.get()); break;
    case RELOAD: r = ptimer_get_limit(s->timer.get()); break;
    case INTSTATUS: r = s->intstatus; break;
    default:
        if (offset >= PID4 && offset <= CID3 && offset % 4 == 0) {
            r = timer_id[(offset - PID4) / 4];
            break;
        }
        log_guest_error("CMSDK APB timer read: bad offset %x\n", unsigned(offset));
        break;
    }
    trace_cmsdk_apb_timer_read(uint64_t(offset), r, size);
    return r;
}

void timer_write(CmsdkApbTimer* s, hwaddr offset, uint64_t value64, unsigned size) {
    trace_cmsdk_apb_timer_write(uint64_t(offset), value64, size);
    const uint32_t value = uint32_t(value64);
    PTimer* t = s->timer.get();
    switch (offset) {
    case CTRL:
        // The two external-input bits are logged and still stored, so they read back, but the
        // count goes on following pclk.
        if (value & (CTRL_SELEXTEN | CTRL_SELEXTCLK)) {
            log_unimp("CMSDK APB timer: EXTIN input not supported\n");
        }
        s->ctrl = value & CTRL_MASK;
        ptimer_transaction_begin(t);
        if (s->ctrl & CTRL_EN) {
            // timer_run rather than a plain periodic run, since an enable with a reload value of 0
            // has to be a one-shot.
            timer_run(s);
        } else {
            ptimer_stop(t);
        }
        ptimer_transaction_commit(t);
        break;
    case RELOAD:
        ptimer_transaction_begin(t);
        if (value) {
            // Also sets the count, so a RELOAD write starts a new period at once: after writing 99
            // the next expiry is 100 ticks away.
            ptimer_set_limit(t, value, true);
            if (s->ctrl & CTRL_EN) {
                // Needed even when the timer was enabled before, as a one-shot that ran out has
                // stopped its ptimer.
                ptimer_run(t, false);
            }
        } else {
            // Reload 0 stops the timer, whatever the enable.
            ptimer_stop(t);
            ptimer_set_limit(t, 0, true);
        }
        ptimer_transaction_commit(t);
        break;
    case VALUE:
        ptimer_transaction_begin(t);
        if (value) {
            // The count may lie above the limit; the limit applies from the next reload.
            ptimer_set_count(t, value);
            if (s->ctrl & CTRL_EN) {
                timer_run(s);
            }
        } else {
            // The counter reloads one tick later, without an interrupt; with no reload value it stops.
            if (ptimer_get_limit(t) == 0) {
                ptimer_stop(t);
            }
            ptimer_set_count(t, 0);
        }
        ptimer_transaction_commit(t);
        break;
    case INTSTATUS:
        // Write 1 to clear: writing 1 drops the status and the line, writing 0 changes nothing.
        s->intstatus &= ~(value & 1);
        timer_update(s);
        break;
    default:
        // Writes to the identification registers get a message of their own and change nothing.
        if (offset >= PID4 && offset <= CID3) {
            log_guest_error("CMSDK APB timer write: write to RO offset 0x%x\n", unsigned(offset));
            break;
        }
        log_guest_error("CMSDK APB timer write: bad offset 0x%x\n", unsigned(offset));
        break;
    }
}

constexpr MemoryRegionOps timer_ops{
    .read = hook<timer_read>,
    .write = hook<timer_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
};

void timer_reset(CmsdkApbTimer* s) {
    trace_cmsdk_apb_timer_reset();
    s->ctrl = 0;
    s->intstatus = 0;
    ptimer_transaction_begin(s->timer.get());
    ptimer_stop(s->timer.get());
    // Limit and count both become 0, so RELOAD and VALUE read 0.
    ptimer_set_limit(s->timer.get(), 0, true);
    ptimer_transaction_commit(s->timer.get());
    // Nothing is pending after a reset, so a line raised before it falls.
    timer_update(s);
}

// Takes the new period from pclk without touching count or limit, so a running countdown goes on
// at the new rate.
void timer_clk_update(CmsdkApbTimer* s) {
    ptimer_transaction_begin(s->timer.get());
    ptimer_set_period_from_clock(s->timer.get(), s->pclk, 1);
    ptimer_transaction_commit(s->timer.get());
}

void timer_init(CmsdkApbTimer* s) {
    memory_region_init_with_ops(&s->iomem, s, &timer_ops, s, "cmsdk-apb-timer", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->timerint);
    s->pclk = zdev_init_clock_in(
        s, "pclk", [s](ClockEvent) { timer_clk_update(s); }, ClockUpdate);
}

void timer_realize(CmsdkApbTimer* s, Error** errp) {
    // Checked before the ptimer is created: without a source there is no period to count with.
    if (!clock_has_source(s->pclk)) {
        error_set_msg(errp, "CMSDK APB timer: pclk clock must be connected");
        return;
    }
    s->timer.reset(ptimer_init([s] { timer_tick(s); }, TIMER_POLICY));
    // The ptimer has just been created, so it takes its first period here; timer_reset does not
    // set one.
    timer_clk_update(s);
}

// The count and the reload value travel inside the ptimer's own state. The value and reload
// entries hold places in the stream, so removing one would shift what follows.
constexpr VMStateField timer_fields[] = {
    VMSTATE(CmsdkApbTimer, timer), VMSTATE(CmsdkApbTimer, pclk),   VMSTATE(CmsdkApbTimer, ctrl),
    VMSTATE(CmsdkApbTimer, value), VMSTATE(CmsdkApbTimer, reload), VMSTATE(CmsdkApbTimer, intstatus),
};
constexpr VMStateDescription timer_vmstate{
    .name = "cmsdk-apb-timer",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = timer_fields,
};

void timer_class_init(DeviceClass* dc) {
    dc->realize = hook<timer_realize>;
    dc->reset = hook<timer_reset>;
    dc->vmsd = &timer_vmstate;
}

const TypeRegistration<CmsdkApbTimer> timer_type{{
    .name = TYPE_CMSDK_APB_TIMER,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<timer_init>,
    .class_init = hook<timer_class_init>,
}};

}  // namespace
}  // namespace zova
