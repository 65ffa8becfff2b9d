// The CMSDK APB dual timer: two counter modules of 16 or 32 bits with a prescaler, each one-shot, periodic or
// free-running, with an interrupt each and a combined one, and an integration test mode that drives the lines.

#include <array>

#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/clock.h"
#include "machine/device/ptimer.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Emulates two down-counters behind one register window, each built on a ptimer. Register writes
// change a ptimer inside a transaction; an expiry comes back through module_tick, sets intstatus,
// and dualtimer_update derives the three interrupt lines from that. The ptimer limit is the LOAD
// value in periodic mode and the full counter size in free-running mode. While a counter is 16
// bits wide the ptimer holds the low half, and the load and value fields keep the top halves for
// reads. Realize creates the ptimers, so it has to come before reset and register accesses.
ZOVA_TRACE_EVENT(cmsdk_apb_dualtimer_read, "CMSDK APB dualtimer read: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(cmsdk_apb_dualtimer_write, "CMSDK APB dualtimer write: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(cmsdk_apb_dualtimer_reset, "CMSDK APB dualtimer: reset");

constexpr char TYPE_CMSDK_APB_DUALTIMER[] = "cmsdk-apb-dualtimer";
constexpr int DUALTIMER_MODULES = 2;

// The module registers carry the first module's names and are matched modulo MODULE_SIZE: offset
// 0x28 is module 0x28 / 0x20 = 1, register 0x28 % 0x20 = 0x08, its CONTROL.
enum Reg : hwaddr {
    TIMER1LOAD = 0x00,
    TIMER1VALUE = 0x04,
    TIMER1CONTROL = 0x08,
    TIMER1INTCLR = 0x0c,
    TIMER1RIS = 0x10,
    TIMER1MIS = 0x14,
    TIMER1BGLOAD = 0x18,
    MODULE_SIZE = 0x20,
    TIMERITCR = 0xf00,
    TIMERITOP = 0xf04,
    PID4 = 0xfd0,
    CID3 = 0xffc,
};

constexpr uint32_t CONTROL_ONESHOT = 1u << 0;
constexpr uint32_t CONTROL_SIZE = 1u << 1;
constexpr BitField CONTROL_PRESCALE{2, 2};
constexpr uint32_t CONTROL_INTEN = 1u << 5;
constexpr uint32_t CONTROL_MODE = 1u << 6;
constexpr uint32_t CONTROL_ENABLE = 1u << 7;
// Bit 4 is left out, so a write of 0xff is stored and read back as 0xef.
constexpr uint32_t CONTROL_VALID = 0xef;

// Read back one byte per 32-bit word from PID4 to CID3. The element is (offset - PID4) / 4, so the
// order here is the register order: 0xfe0 yields element 4.
constexpr std::array<uint8_t, 12> dualtimer_id = {0x04, 0x00, 0x00, 0x00, 0x23, 0xb8,
                                                  0x1b, 0x00, 0x0d, 0xf0, 0x05, 0xb1};

// With these flags a period lasts the limit plus one tick, so a LOAD of 9 expires every 10 ticks,
// and a count set to 0 by software does not count as an expiry.
constexpr uint8_t DUALTIMER_POLICY = PTIMER_POLICY_WRAP_AFTER_ONE_PERIOD | PTIMER_POLICY_NO_IMMEDIATE_RELOAD |
                                     PTIMER_POLICY_NO_COUNTER_ROUND_DOWN | PTIMER_POLICY_TRIGGER_ONLY_ON_DECREMENT;

struct CmsdkApbDualtimer;

struct CmsdkApbDualtimerModule {
    // Set in realize; module_tick and module_set_period receive just the module and reach the
    // clock and the lines through it.
    CmsdkApbDualtimer* parent = nullptr;
    PTimerPtr timer;
    IRQ* timerint = nullptr;
    // The last value written to LOAD or BGLOAD, unmasked, so that its top half can be read back in
    // 16-bit mode.
    uint32_t load = 0;
    uint32_t value = 0;  ///< In 16-bit mode, holds the top half of VALUE.
    uint32_t control = 0;
    // Raw status, 0 or 1. It is set at expiry whatever INTEN says; the mask is applied when the
    // lines or MIS are computed.
    uint32_t intstatus = 0;
};

struct CmsdkApbDualtimer : SysBusDevice {
    MemoryRegion iomem;
    IRQ* timerintc = nullptr;
    Clock* timclk = nullptr;
    std::array<CmsdkApbDualtimerModule, DUALTIMER_MODULES> timermod;
    uint32_t timeritcr = 0;
    uint32_t timeritop = 0;
};

bool m_is_32bit(const CmsdkApbDualtimerModule* m) { return m->control & CONTROL_SIZE; }
bool m_is_periodic(const CmsdkApbDualtimerModule* m) { return m->control & CONTROL_MODE; }

// Recomputes all three lines from the stored state, so it may be called after any change. With bit
// 0 of timeritcr set, timeritop replaces the timers' status: a timeritop of 2 drives module 0's
// line low, module 1's high and the combined one high. Code that changes intstatus, INTEN or a
// test register has to call this, or the lines keep their old level.
void dualtimer_update(CmsdkApbDualtimer* s) {
    bool timint[DUALTIMER_MODULES];
    for (int i = 0; i < DUALTIMER_MODULES; i++) {
        const CmsdkApbDualtimerModule& m = s->timermod[i];
        timint[i] = (s->timeritcr & 1) ? (s->timeritop >> i) & 1 : m.intstatus && (m.control & CONTROL_INTEN);
        zova_set_irq(m.timerint, timint[i]);
    }
    zova_set_irq(s->timerintc, timint[0] || timint[1]);
}

unsigned prescale_divisor(uint32_t control) {
    switch (CONTROL_PRESCALE.get(control)) {
    case 0: return 1;
    case 1: return 16;
    default: return 256;  // 3 is undefined; it divides as 2 does.
    }
}

// Control is a parameter because module_write_control calls this before the new value reaches
// m->control.
void module_set_period(CmsdkApbDualtimerModule* m, uint32_t control) {
    ptimer_set_period_from_clock(m->timer.get(), m->parent->timclk, prescale_divisor(control));
}

// Applies the bits that differ from the old CONTROL, within one ptimer transaction. It does not
// touch the interrupt lines, so the caller runs dualtimer_update afterwards in case INTEN changed.
void module_write_control(CmsdkApbDualtimerModule* m, uint32_t value) {
    PTimer* t = m->timer.get();
    const uint32_t newctrl = value & CONTROL_VALID;
    const uint32_t changed = m->control ^ newctrl;
    ptimer_transaction_begin(t);
    if ((changed & CONTROL_ENABLE) && !(newctrl & CONTROL_ENABLE)) {
        ptimer_stop(t);
    }
    if (changed & CONTROL_PRESCALE.mask()) {
        if (CONTROL_PRESCALE.get(newctrl) == 3) {
            log_guest_error("CMSDK APB dual-timer: CONTROL.PRESCALE==0b11 is undefined behaviour\n");
        }
        module_set_period(m, newctrl);
    }
    if (changed & CONTROL_MODE) {
        uint32_t load;
        if (newctrl & CONTROL_MODE) {
            load = m->load;
        } else {
            // Free-running: the counter wraps at its full size, and LOAD keeps the last limit.
            load = uint32_t(ptimer_get_limit(t));
            // A 16-bit limit has lost the top half of LOAD, so that half comes from the field:
            // load 0x00050064 with limit 0x0064 gives 0x00050064 again.
            if (!m_is_32bit(m)) {
                load = (m->load & 0xffff0000) | (load & 0xffff);
            }
            m->load = load;
            load = 0xffffffff;
        }
        if (!m_is_32bit(m)) {
            load &= 0xffff;
        }
        // The last argument leaves the current count alone: a change of mode moves the reload
        // point, not the counter.
        ptimer_set_limit(t, load, false);
    }
    if (changed & CONTROL_SIZE) {
        // The top half of the count lives in the value field while the counter is 16 bits wide.
        if (newctrl & CONTROL_SIZE) {
            // Joins the saved top half to the running low half: value 0xabcd1234 and count 0x00ff
            // continue as 0xabcd00ff.
            const uint32_t count = uint32_t(ptimer_get_count(t));
            ptimer_set_count(t, (m->value & 0xffff0000) | (count & 0xffff));
            if (m_is_periodic(m)) {
                ptimer_set_limit(t, (m->load & 0xffff0000) | (ptimer_get_limit(t) & 0xffff), false);
            }
        } else {
            // The whole count is saved, but later reads use its top half; the low half goes on
            // changing in the ptimer.
            m->value = uint32_t(ptimer_get_count(t));
            ptimer_set_count(t, m->value & 0xffff);
            if (m_is_periodic(m)) {
                m->load = uint32_t(ptimer_get_limit(t));
                ptimer_set_limit(t, m->load & 0xffff, false);
            }
        }
        // A free-running counter wraps at its full size, so a new width moves the wrap point as
        // well.
        if (!(newctrl & CONTROL_MODE)) {
            ptimer_set_limit(t, (newctrl & CONTROL_SIZE) ? 0xffffffff : 0xffff, false);
        }
    }
    // Comes after the limit and count changes. It also runs when ENABLE was already set, which is
    // how a changed ONESHOT bit reaches a running ptimer.
    if (newctrl & CONTROL_ENABLE) {
        ptimer_run(t, (newctrl & CONTROL_ONESHOT) != 0);
    }
    ptimer_transaction_commit(t);
    // Stored last, because the width test in the mode step has to see the old width.
    m->control = newctrl;
}

// Sets the count at once, unlike BGLOAD. The fields keep the unmasked value and the ptimer gets
// the masked one: in 16-bit mode 0x00012345 counts down from 0x2345, while VALUE at first reads
// 0x00012345.
void module_write_load(CmsdkApbDualtimerModule* m, uint32_t value) {
    PTimer* t = m->timer.get();
    m->load = value;
    m->value = value;
    if (!m_is_32bit(m)) {
        value &= 0xffff;
    }
    ptimer_transaction_begin(t);
    if (!m_is_periodic(m)) {
        // Free-running: only the count changes; the counter still wraps at its full size.
        ptimer_set_count(t, value);
    } else {
        // Stopped before the limit becomes 0, so the ptimer does not run on with nothing to
        // reload.
        if (!value) {
            ptimer_stop(t);
        }
        ptimer_set_limit(t, value, true);
        if (value && (m->control & CONTROL_ENABLE)) {
            // Also restarts a one-shot counter that has run out.
            ptimer_run(t, (m->control & CONTROL_ONESHOT) != 0);
        }
    }
    ptimer_transaction_commit(t);
}

// Moves the limit without disturbing the current count, so the new value applies from the next
// reload. In free-running mode it is just stored, and module_write_control makes it the limit when
// the mode becomes periodic.
void module_write_bgload(CmsdkApbDualtimerModule* m, uint32_t value) {
    m->load = value;
    if (!m_is_32bit(m)) {
        value &= 0xffff;
    }
    if (m_is_periodic(m)) {
        ptimer_transaction_begin(m->timer.get());
        ptimer_set_limit(m->timer.get(), value, false);
        ptimer_transaction_commit(m->timer.get());
    }
}

/// With the top half from the value field while the counter is 16 bits wide.
uint32_t module_widen(const CmsdkApbDualtimerModule* m, uint32_t low, uint32_t high) {
    return m_is_32bit(m) ? low : (high & 0xffff0000) | (low & 0xffff);
}

void dualtimer_bad_read(hwaddr offset) {
    log_guest_error("CMSDK APB dual-timer read: bad offset %x\n", unsigned(offset));
}

void dualtimer_bad_write(hwaddr offset) {
    log_guest_error("CMSDK APB dual-timer write: bad offset %x\n", unsigned(offset));
}

// INTCLR and TIMERITOP can be written but not read: reading them logs a guest error and returns 0,
// as do offsets from 0x40 up to 0xeff.
uint64_t dualtimer_read(CmsdkApbDualtimer* s, hwaddr offset, unsigned size) {
    uint64_t r = 0;
    if (offset >= TIMERITCR) {
        if (offset == TIMERITCR) {
            r = s->timeritcr;
        } else if (offset >= PID4 && offset <= CID3 && offset % 4 == 0) {
            r = dualtimer_id[(offset - PID4) / 4];
        } else {
            dualtimer_bad_read(offset);
        }
    } else if (offset < DUALTIMER_MODULES * MODULE_SIZE) {
        const CmsdkApbDualtimerModule* m = &s->timermod[offset / MODULE_SIZE];
        PTimer* t = m->timer.get();
        switch (offset % MODULE_SIZE) {
        case TIMER1LOAD:
        case TIMER1BGLOAD:
            // The limit stands for LOAD in periodic mode alone; in free-running mode it is the
            // counter size, so the field answers.
            r = m_is_periodic(m) ? module_widen(m, uint32_t(ptimer_get_limit(t)), m->load) : m->load;
            break;
        case TIMER1VALUE: r = module_widen(m, uint32_t(ptimer_get_count(t)), m->value); break;
        case TIMER1CONTROL: r = m->control; break;
        case TIMER1RIS: r = m->intstatus; break;
        case TIMER1MIS: r = m->intstatus && (m->control & CONTROL_INTEN); break;
        default: dualtimer_bad_read(offset); break;
        }
    } else {
        dualtimer_bad_read(offset);
    }
    trace_cmsdk_apb_dualtimer_read(uint64_t(offset), r, size);
    return r;
}

void dualtimer_write(CmsdkApbDualtimer* s, hwaddr offset, uint64_t value64, unsigned size) {
    trace_cmsdk_apb_dualtimer_write(uint64_t(offset), value64, size);
    const uint32_t value = uint32_t(value64);
    if (offset == TIMERITCR) {
        s->timeritcr = value & 1;
        dualtimer_update(s);
        return;
    }
    if (offset == TIMERITOP) {
        s->timeritop = value & 3;
        dualtimer_update(s);
        return;
    }
    if (offset >= DUALTIMER_MODULES * MODULE_SIZE) {
        dualtimer_bad_write(offset);
        return;
    }
    CmsdkApbDualtimerModule* m = &s->timermod[offset / MODULE_SIZE];
    switch (offset % MODULE_SIZE) {
    case TIMER1LOAD: module_write_load(m, value); break;
    case TIMER1BGLOAD: module_write_bgload(m, value); break;
    case TIMER1CONTROL:
        module_write_control(m, value);
        dualtimer_update(s);
        break;
    case TIMER1INTCLR:
        m->intstatus = 0;
        dualtimer_update(s);
        break;
    default: dualtimer_bad_write(offset); break;
    }
}

// Guests may access 1 to 4 bytes, while the handlers are declared for 4-byte accesses.
constexpr MemoryRegionOps dualtimer_ops{
    .read = hook<dualtimer_read>,
    .write = hook<dualtimer_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// The ptimer's expiry callback. Status is set even with INTEN clear, so RIS shows the expiry and a
// later CONTROL write that sets INTEN raises the line.
void module_tick(CmsdkApbDualtimerModule* m) {
    m->intstatus = 1;
    dualtimer_update(m->parent);
}

void dualtimer_reset(CmsdkApbDualtimer* s) {
    trace_cmsdk_apb_dualtimer_reset();
    for (CmsdkApbDualtimerModule& m : s->timermod) {
        // 16-bit, free-running, stopped, with its interrupt enabled.
        m.control = CONTROL_INTEN;
        m.intstatus = 0;
        m.load = 0;
        // The ptimer restarts at 0xffff and this supplies the top half, so VALUE reads 0xffffffff
        // after a reset.
        m.value = 0xffffffff;
        ptimer_transaction_begin(m.timer.get());
        ptimer_stop(m.timer.get());
        ptimer_set_limit(m.timer.get(), 0xffff, true);
        module_set_period(&m, 0);
        ptimer_transaction_commit(m.timer.get());
    }
    s->timeritcr = 0;
    s->timeritop = 0;
    // Nothing is pending after a reset, so a line raised before it falls.
    dualtimer_update(s);
}

// Called when TIMCLK changes. The modules can have different prescalers, so the period is worked
// out per module.
void dualtimer_clk_update(CmsdkApbDualtimer* s) {
    for (CmsdkApbDualtimerModule& m : s->timermod) {
        ptimer_transaction_begin(m.timer.get());
        module_set_period(&m, m.control);
        ptimer_transaction_commit(m.timer.get());
    }
}

void dualtimer_init(CmsdkApbDualtimer* s) {
    memory_region_init_with_ops(&s->iomem, s, &dualtimer_ops, s, "cmsdk-apb-dualtimer", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    // The registration order fixes the line numbers: 0 is the combined line, 1 and 2 are the
    // modules.
    sysbus_init_irq(s, &s->timerintc);
    for (CmsdkApbDualtimerModule& m : s->timermod) {
        sysbus_init_irq(s, &m.timerint);
    }
    s->timclk = zdev_init_clock_in(
        s, "TIMCLK", [s](ClockEvent) { dualtimer_clk_update(s); }, ClockUpdate);
}

void dualtimer_realize(CmsdkApbDualtimer* s, Error** errp) {
    if (!clock_has_source(s->timclk)) {
        error_set_msg(errp, "CMSDK APB dualtimer: TIMCLK clock must be connected");
        return;
    }
    for (CmsdkApbDualtimerModule& m : s->timermod) {
        m.parent = s;
        // The callback holds the module's address, which stays valid because timermod is an array
        // inside the device. No period is set here; reset and clock updates do that.
        m.timer.reset(ptimer_init([mp = &m] { module_tick(mp); }, DUALTIMER_POLICY));
    }
}

constexpr VMStateField module_fields[] = {
    VMSTATE(CmsdkApbDualtimerModule, timer),     VMSTATE(CmsdkApbDualtimerModule, load),
    VMSTATE(CmsdkApbDualtimerModule, value),     VMSTATE(CmsdkApbDualtimerModule, control),
    VMSTATE(CmsdkApbDualtimerModule, intstatus),
};
constexpr VMStateDescription module_vmstate{
    .name = "cmsdk-apb-dualtimer-module",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = module_fields,
};

constexpr VMStateField dualtimer_fields[] = {
    VMSTATE(CmsdkApbDualtimer, timclk),
    VMSTATE_STRUCT(CmsdkApbDualtimer, timermod, module_vmstate),
    VMSTATE(CmsdkApbDualtimer, timeritcr),
    VMSTATE(CmsdkApbDualtimer, timeritop),
};
constexpr VMStateDescription dualtimer_vmstate{
    .name = "cmsdk-apb-dualtimer",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = dualtimer_fields,
};

void dualtimer_class_init(DeviceClass* dc) {
    dc->realize = hook<dualtimer_realize>;
    dc->reset = hook<dualtimer_reset>;
    dc->vmsd = &dualtimer_vmstate;
}

const TypeRegistration<CmsdkApbDualtimer> dualtimer_type{{
    .name = TYPE_CMSDK_APB_DUALTIMER,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<dualtimer_init>,
    .class_init = hook<dualtimer_class_init>,
}};

}  // namespace
}  // namespace zova
