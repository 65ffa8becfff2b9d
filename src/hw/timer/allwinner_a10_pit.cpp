// The Allwinner A10 interval timers: six down-counters on selectable clocks with prescalers, one shared
// interrupt enable and status register, a watchdog register pair that only stores, and a 64-bit counter latch.

#include <algorithm>
#include <array>

#include "base/async/clock.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/properties.h"
#include "machine/device/ptimer.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Each of the six timers is a ptimer countdown, configured by its own control and interval
// registers. Register writes change a countdown inside a transaction; when it runs out,
// a10_pit_timer_cb sets that timer's bit in the shared status word. a10_pit_update_irq then
// derives all the interrupt lines from status and enable, so it has to run after a change to
// either. The 64-bit counter is not a countdown: its two words hold a copy of virtual time taken
// on request.
constexpr const char* TYPE_AW_A10_PIT = "allwinner-A10-timer";
constexpr int AW_PIT_TIMER_NR = 6;

enum Reg : hwaddr {
    IRQ_ENABLE = 0x00,
    IRQ_STATUS = 0x04,
    TIMER_BASE = 0x10,
    // Exclusive end of the timer registers. Six blocks of 0x10 bytes from TIMER_BASE end here,
    // which keeps the decoded index between 0 and 5.
    TIMER_END = 0x70,
    WDOG_CONTROL = 0x90,
    WDOG_MODE = 0x94,
    COUNT_CTL = 0xa0,
    COUNT_LO = 0xa4,
    COUNT_HI = 0xa8,
};
enum TimerReg : hwaddr { TIMER_CONTROL = 0x0, TIMER_INTERVAL = 0x4, TIMER_COUNT = 0x8 };

constexpr uint32_t TIMER_ENABLE = 1u << 0;
constexpr uint32_t TIMER_RELOAD = 1u << 1;
constexpr uint32_t TIMER_SINGLE = 1u << 7;
constexpr uint32_t COUNT_CTL_CLEAR = 1u << 0;
constexpr uint32_t COUNT_CTL_LATCH = 1u << 1;

struct AwA10Pit;

// Tells the countdown callback which timer of which device has run out, as all six share one
// function.
struct AwA10TimerContext {
    AwA10Pit* container = nullptr;
    int index = 0;
};

struct AwA10Pit : SysBusDevice {
    std::array<IRQ*, AW_PIT_TIMER_NR> irq{};
    std::array<PTimerPtr, AW_PIT_TIMER_NR> timer;
    std::array<AwA10TimerContext, AW_PIT_TIMER_NR> timer_context;
    MemoryRegion iomem;
    // Input clock rates in Hz, set as properties and indexed by the source field of a control
    // register. Zero means that source has no clock.
    uint32_t clk_freq[4] = {};
    uint32_t irq_enable = 0;
    uint32_t irq_status = 0;
    std::array<uint32_t, AW_PIT_TIMER_NR> control{};
    std::array<uint32_t, AW_PIT_TIMER_NR> interval{};
    // Refreshed from the countdown when the guest reads it; a guest write lands here without
    // touching the countdown.
    std::array<uint32_t, AW_PIT_TIMER_NR> count{};
    uint32_t watch_dog_mode = 0;
    uint32_t watch_dog_control = 0;
    uint32_t count_lo = 0;
    uint32_t count_hi = 0;
    uint32_t count_ctl = 0;
};

void a10_pit_update_irq(AwA10Pit* s) {
    for (int i = 0; i < AW_PIT_TIMER_NR; i++) {
        zova_set_irq(s->irq[size_t(i)], int((s->irq_status & s->irq_enable) >> i & 1));
    }
}

/// Called inside the countdown's transaction.
void a10_pit_set_freq(AwA10Pit* s, int index) {
    const uint32_t control = s->control[size_t(index)];
    // Bits 3:2 choose the clock and bits 6:4 the power of two dividing it. Control 0x44 selects
    // source 1 with a shift of 4, so a 24000000 Hz clock counts at 1500000 Hz.
    const unsigned source = (control >> 2) & 3;
    const unsigned prescale = (control >> 4) & 7;
    const uint32_t freq = s->clk_freq[source];
    if (freq == 0) {
        log_guest_error("a10_pit_set_freq: Invalid clock source %u\n", source);
        // The countdown keeps whatever rate it had before.
        return;
    }
    // A clock slower than the prescaler still counts, at the lowest rate the countdown can take.
    ptimer_set_freq(s->timer[size_t(index)].get(), std::max<uint32_t>(freq >> prescale, 1));
}

uint64_t a10_pit_read(AwA10Pit* s, hwaddr offset, unsigned) {
    switch (offset) {
    case IRQ_ENABLE: return s->irq_enable;
    case IRQ_STATUS: return s->irq_status;
    case WDOG_CONTROL:
    // Writes to the watchdog pair are stored, but reads give zero.
    case WDOG_MODE: return 0;
    case COUNT_CTL: return s->count_ctl;
    case COUNT_LO: return s->count_lo;
    case COUNT_HI: return s->count_hi;
    default:
        if (offset >= TIMER_BASE && offset < TIMER_END) {
            // Offset 0x24 gives index 1 and low digit 4, the interval of timer 1. TIMER_BASE is a
            // multiple of 0x10, so the low digit of the full offset selects the register.
            const size_t index = (offset - TIMER_BASE) / 0x10;
            switch (offset & 0xf) {
            case TIMER_CONTROL: return s->control[index];
            case TIMER_INTERVAL: return s->interval[index];
            case TIMER_COUNT:
                s->count[index] = uint32_t(ptimer_get_count(s->timer[index].get()));
                return s->count[index];
            default: break;
            }
        }
        log_guest_error("a10_pit_read: Bad offset 0x%x\n", unsigned(offset));
        return 0;
    }
}

void a10_pit_write(AwA10Pit* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    switch (offset) {
    case IRQ_ENABLE:
        s->irq_enable = value;
        a10_pit_update_irq(s);
        return;
    case IRQ_STATUS:
        // Writing a one clears that bit and zeros leave theirs alone, so a guest can acknowledge
        // one timer without losing another.
        s->irq_status &= ~value;
        a10_pit_update_irq(s);
        return;
    case WDOG_CONTROL: s->watch_dog_control = value; return;
    case WDOG_MODE: s->watch_dog_mode = value; return;
    case COUNT_CTL:
        s->count_ctl = value;
        // The request bits clear themselves, so the guest reads them back as done. The latch comes
        // before the clear, so with both set the pair ends up zero.
        if (s->count_ctl & COUNT_CTL_LATCH) {
            // One clock sample feeds both words, so the halves the guest reads afterwards belong
            // together.
            const uint64_t now = uint64_t(zova_clock_now_ns(ZovaClockType::Virtual));
            s->count_lo = uint32_t(now);
            s->count_hi = uint32_t(now >> 32);
            s->count_ctl &= ~COUNT_CTL_LATCH;
        }
        if (s->count_ctl & COUNT_CTL_CLEAR) {
            s->count_lo = 0;
            s->count_hi = 0;
            s->count_ctl &= ~COUNT_CTL_CLEAR;
        }
        return;
    case COUNT_LO: s->count_lo = value; return;
    case COUNT_HI: s->count_hi = value; return;
    default: break;
    }
    if (offset >= TIMER_BASE && offset < TIMER_END) {
        const size_t index = (offset - TIMER_BASE) / 0x10;
        PTimer* t = s->timer[index].get();
        switch (offset & 0xf) {
        case TIMER_CONTROL:
            ptimer_transaction_begin(t);
            // Stored before the rate is set, because a10_pit_set_freq reads the clock source and
            // prescaler from this field.
            s->control[index] = value;
            a10_pit_set_freq(s, int(index));
            // Without this bit the countdown carries on from its present count. The bit stays in
            // the stored control, so writing the same value back reloads again.
            if (value & TIMER_RELOAD) {
                ptimer_set_count(t, s->interval[index]);
            }
            if (value & TIMER_ENABLE) {
                // The second argument asks for a one-shot run; otherwise the countdown starts over
                // from its limit each time.
                ptimer_run(t, (value & TIMER_SINGLE) != 0);
            } else {
                ptimer_stop(t);
            }
            ptimer_transaction_commit(t);
            return;
        case TIMER_INTERVAL:
            s->interval[index] = value;
            ptimer_transaction_begin(t);
            // The last argument also moves the present count to the new limit, so writing the
            // interval restarts a running countdown from there.
            ptimer_set_limit(t, value, true);
            ptimer_transaction_commit(t);
            return;
        case TIMER_COUNT: s->count[index] = value; return;
        default: break;
        }
    }
    log_guest_error("a10_pit_write: Bad offset 0x%x\n", unsigned(offset));
}

constexpr MemoryRegionOps a10_pit_ops{
    .read = hook<a10_pit_read>,
    .write = hook<a10_pit_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

// Raises the status bit whether or not the interrupt is enabled, so a guest that polls sees it as
// well. An expiry with the enable bit clear is ignored.
void a10_pit_timer_cb(AwA10TimerContext* tc) {
    AwA10Pit* s = tc->container;
    const size_t i = size_t(tc->index);
    if (s->control[i] & TIMER_ENABLE) {
        s->irq_status |= 1u << i;
        if (s->control[i] & TIMER_SINGLE) {
            ptimer_stop(s->timer[i].get());
            // Lets the guest read back that a single-shot timer has finished; it has to set the
            // bit again to start another run.
            s->control[i] &= ~TIMER_ENABLE;
        }
        a10_pit_update_irq(s);
    }
}

void a10_pit_reset(AwA10Pit* s) {
    s->irq_enable = 0;
    s->irq_status = 0;
    // Status and enable are already zero here, so this lowers any line still raised.
    a10_pit_update_irq(s);
    for (int i = 0; i < AW_PIT_TIMER_NR; i++) {
        const size_t n = size_t(i);
        s->control[n] = 1u << 2;  // clock source 1
        s->interval[n] = 0;
        s->count[n] = 0;
        ptimer_transaction_begin(s->timer[n].get());
        ptimer_stop(s->timer[n].get());
        // Applies the source just put into control. If clk1-freq was left at zero, this logs an
        // error and the rate stays as it was.
        a10_pit_set_freq(s, i);
        ptimer_transaction_commit(s->timer[n].get());
    }
    s->watch_dog_mode = 0;
    s->watch_dog_control = 0;
    s->count_lo = 0;
    s->count_hi = 0;
    s->count_ctl = 0;
}

// The number of timers is fixed, so the countdowns can be created before any property is set. The
// clock rates are first needed at reset or on a control write.
void a10_pit_init(AwA10Pit* s) {
    for (IRQ*& irq : s->irq) {
        sysbus_init_irq(s, &irq);
    }
    memory_region_init_with_ops(&s->iomem, s, &a10_pit_ops, s, TYPE_AW_A10_PIT, 0x400);
    sysbus_init_mmio(s, &s->iomem);
    for (int i = 0; i < AW_PIT_TIMER_NR; i++) {
        AwA10TimerContext* tc = &s->timer_context[size_t(i)];
        tc->container = s;
        tc->index = i;
        // The callback keeps a pointer into the device's own timer_context array, so the device
        // must stay at one address while its countdowns exist.
        s->timer[size_t(i)].reset(ptimer_init([tc] { a10_pit_timer_cb(tc); }, 0));
    }
}

// A board has to set the clocks it uses, since zero makes a10_pit_set_freq refuse the source.
constexpr Property a10_pit_properties[] = {
    PROPERTY(AwA10Pit, clk_freq[0], "clk0-freq", 0),
    PROPERTY(AwA10Pit, clk_freq[1], "clk1-freq", 0),
    PROPERTY(AwA10Pit, clk_freq[2], "clk2-freq", 0),
    PROPERTY(AwA10Pit, clk_freq[3], "clk3-freq", 0),
};

// The countdowns are saved along with the registers. The clock rates are not, so they must be
// configured alike on both sides of a migration.
constexpr VMStateField a10_pit_fields[] = {
    VMSTATE(AwA10Pit, irq_enable),        VMSTATE(AwA10Pit, irq_status), VMSTATE(AwA10Pit, control),
    VMSTATE(AwA10Pit, interval),          VMSTATE(AwA10Pit, count),      VMSTATE(AwA10Pit, watch_dog_mode),
    VMSTATE(AwA10Pit, watch_dog_control), VMSTATE(AwA10Pit, count_lo),   VMSTATE(AwA10Pit, count_hi),
    VMSTATE(AwA10Pit, count_ctl),         VMSTATE(AwA10Pit, timer),
};
constexpr VMStateDescription a10_pit_vmstate{
    .name = "a10.pit",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = a10_pit_fields,
};

void a10_pit_class_init(DeviceClass* dc) {
    dc->reset = hook<a10_pit_reset>;
    device_class_set_props(dc, a10_pit_properties);
    dc->desc = "allwinner a10 timer";
    dc->vmsd = &a10_pit_vmstate;
}

const TypeRegistration<AwA10Pit> a10_pit_type{{
    .name = TYPE_AW_A10_PIT,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<a10_pit_init>,
    .class_init = hook<a10_pit_class_init>,
}};

}  // namespace
}  // namespace zova
