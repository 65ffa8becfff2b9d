// The Xilinx XPS timer: one or two 32-bit timers on one interrupt line, each counting down, or up, from its
// load value, with optional auto-reload. An up-counter is a down-counter from the complement of the load
// value that presents the complement.

#include <algorithm>
#include <memory>

#include "base/util/error.h"
#include "machine/device/properties.h"
#include "machine/device/ptimer.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Runs each timer on a host countdown and merges their interrupt flags into one line. A TCSR write
// with the enable bit set loads the countdown through timer_enable; when it runs out, timer_hit
// sets the interrupt flag, starts again if auto-reload is on, and refreshes the line. The units
// are allocated in realize, once the properties have fixed their number, and register accesses
// find theirs from the address.
constexpr const char* TYPE_XILINX_TIMER = "xlnx.xps-timer";

// Word indexes within a unit's 16-byte block. The fourth word has no name and is plain storage.
enum TimerReg : unsigned { TCSR = 0, TLR = 1, TCR = 2, TIMER_REGS = 4 };

constexpr uint32_t TCSR_UDT = 1u << 1;
constexpr uint32_t TCSR_ARHT = 1u << 4;
constexpr uint32_t TCSR_ENIT = 1u << 6;
constexpr uint32_t TCSR_ENT = 1u << 7;
constexpr uint32_t TCSR_TINT = 1u << 8;

struct XpsTimer;

// The countdown callback holds a pointer to its unit, so the array must not be reallocated after
// realize.
struct XpsTimerUnit {
    PTimerPtr ptimer;
    XpsTimer* parent = nullptr;
    int nr = 0;
    uint32_t regs[TIMER_REGS] = {};
};

struct XpsTimer : SysBusDevice {
    MemoryRegion mmio;
    IRQ* irq = nullptr;
    uint8_t one_timer_only = 0;
    uint32_t freq_hz = 62'000'000;
    std::unique_ptr<XpsTimerUnit[]> timers;
    unsigned nr_timers = 0;
};

[[maybe_unused]] constexpr ObjectCast<XpsTimer> XILINX_TIMER{TYPE_XILINX_TIMER};

// The flag alone is not enough: the unit's interrupt enable bit must be set too.
bool timer_interrupting(const XpsTimerUnit& t) {
    return (t.regs[TCSR] & (TCSR_TINT | TCSR_ENIT)) == (TCSR_TINT | TCSR_ENIT);
}

void timer_update_irq(XpsTimer* s) {
    int level = 0;
    // The line stays high while at least one unit interrupts, so clearing one does not hide the
    // other.
    for (unsigned i = 0; i < s->nr_timers; i++) {
        level |= int(timer_interrupting(s->timers[i]));
    }
    zova_set_irq(s->irq, level);
}

/// Called inside a transaction of the unit's countdown.
void timer_enable(XpsTimerUnit* t) {
    // For an up-counter, a load of 0xfffffff0 becomes a countdown from 15, which timer_read shows
    // as a rise from 0xfffffff0 to 0xffffffff.
    uint32_t count = t->regs[TLR];
    if (!(t->regs[TCSR] & TCSR_UDT)) {
        count = ~count;
    }
    ptimer_stop(t->ptimer.get());
    ptimer_set_limit(t->ptimer.get(), count, true);
    ptimer_run(t->ptimer.get(), true);
}

uint64_t timer_read(XpsTimer* s, hwaddr addr, unsigned) {
    // Address 0x18 selects unit 1, register 2. The index stays in range because realize sizes the
    // region to 16 bytes for each unit.
    XpsTimerUnit& t = s->timers[addr / 16];
    const unsigned reg = unsigned(addr % 16) / 4;
    if (reg == TCR) {
        uint32_t count = uint32_t(ptimer_get_count(t.ptimer.get()));
        if (!(t.regs[TCSR] & TCSR_UDT)) {
            count = ~count;
        }
        return count;
    }
    return t.regs[reg];
}

void timer_write(XpsTimer* s, hwaddr addr, uint64_t value64, unsigned) {
    XpsTimerUnit& t = s->timers[addr / 16];
    const unsigned reg = unsigned(addr % 16) / 4;
    const uint32_t value = uint32_t(value64);
    if (reg == TCSR) {
        // The interrupt flag is dropped whatever the guest writes, so a TCSR write acknowledges
        // the interrupt and only timer_hit can raise it.
        t.regs[TCSR] = value & 0x7ff & ~TCSR_TINT;
        if (value & TCSR_ENT) {
            ptimer_transaction_begin(t.ptimer.get());
            timer_enable(&t);
            ptimer_transaction_commit(t.ptimer.get());
        }
    } else {
        // A new load value is only stored and takes effect at the next timer_enable.
        t.regs[reg] = value;
    }
    timer_update_irq(s);
}

constexpr MemoryRegionOps timer_ops{
    .read = hook<timer_read>,
    .write = hook<timer_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .valid = {.min_access_size = 4, .max_access_size = 4},
};

// Countdown callback. It calls timer_enable without opening a transaction, so it relies on being
// run inside one, unlike timer_write, which opens its own.
void timer_hit(XpsTimerUnit* t) {
    t->regs[TCSR] |= TCSR_TINT;
    if (t->regs[TCSR] & TCSR_ARHT) {
        timer_enable(t);
    }
    timer_update_irq(t->parent);
}

void xilinx_timer_init(XpsTimer* s) { sysbus_init_irq(s, &s->irq); }

// Every timer stops with its registers cleared, as at power-on, and the line falls.
void xilinx_timer_reset(XpsTimer* s) {
    // With no units allocated yet, nr_timers is 0 and the loop does nothing.
    for (unsigned i = 0; i < s->nr_timers; i++) {
        XpsTimerUnit& t = s->timers[i];
        ptimer_transaction_begin(t.ptimer.get());
        ptimer_stop(t.ptimer.get());
        ptimer_set_limit(t.ptimer.get(), 0, true);
        ptimer_transaction_commit(t.ptimer.get());
        std::fill(std::begin(t.regs), std::end(t.regs), 0u);
    }
    timer_update_irq(s);
}

void xilinx_timer_realize(XpsTimer* s, Error** errp) {
    // The count below is 2 less this value: 2 would leave no timers, and 3 would wrap round to
    // 4294967295.
    if (s->one_timer_only > 1) {
        error_set_msg(errp, "xlnx.xps-timer: one-timer-only must be 0 or 1, not %u", unsigned(s->one_timer_only));
        return;
    }
    if (s->freq_hz == 0) {
        error_set_msg(errp, "xlnx.xps-timer: clock-frequency must not be 0");
        return;
    }
    s->nr_timers = 2u - s->one_timer_only;
    s->timers = std::make_unique<XpsTimerUnit[]>(s->nr_timers);
    for (unsigned i = 0; i < s->nr_timers; i++) {
        XpsTimerUnit* t = &s->timers[i];
        t->parent = s;
        t->nr = int(i);
        // The callback captures the unit's address, which is final because the array is already
        // allocated.
        t->ptimer.reset(ptimer_init([t] { timer_hit(t); }, 0));
        ptimer_transaction_begin(t->ptimer.get());
        ptimer_set_freq(t->ptimer.get(), s->freq_hz);
        ptimer_transaction_commit(t->ptimer.get());
    }
    // Created here and not in init because its size depends on the number of units: 32 bytes for
    // two, 16 for one.
    memory_region_init_with_ops(&s->mmio, s, &timer_ops, s, TYPE_XILINX_TIMER, uint64_t(s->nr_timers) * 16);
    sysbus_init_mmio(s, &s->mmio);
}

constexpr Property xilinx_timer_properties[] = {
    PROPERTY(XpsTimer, freq_hz, "clock-frequency", 62'000'000),
    PROPERTY(XpsTimer, one_timer_only, "one-timer-only", 0),
};

void xilinx_timer_class_init(DeviceClass* dc) {
    dc->realize = hook<xilinx_timer_realize>;
    dc->reset = hook<xilinx_timer_reset>;
    device_class_set_props(dc, xilinx_timer_properties);
}

const TypeRegistration<XpsTimer> xilinx_timer_type{{
    .name = TYPE_XILINX_TIMER,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<xilinx_timer_init>,
    .class_init = hook<xilinx_timer_class_init>,
}};

}  // namespace
}  // namespace zova
