// The ARM timer unit, a 16- or 32-bit down-counter with a prescaler, in its two packages: the SP804 dual timer,
// two units behind one window with a shared interrupt, and the Integrator/CP's three-unit counter/timer block.

#include <array>

#include "base/trace/trace.h"
#include "base/util/bitfield.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/registry.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/irq.h"
#include "machine/device/properties.h"
#include "machine/device/ptimer.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_SP804[] = "sp804";
constexpr char TYPE_INTEGRATOR_PIT[] = "integrator_pit";

enum Reg : hwaddr { LOAD = 0, VALUE = 1, CONTROL = 2, INTCLR = 3, RIS = 4, MIS = 5, BGLOAD = 6 };

constexpr uint32_t TIMER_CTRL_ONESHOT = 1u << 0;
constexpr uint32_t TIMER_CTRL_32BIT = 1u << 1;
constexpr BitField TIMER_CTRL_PRESCALE{2, 2};
constexpr uint32_t TIMER_CTRL_IE = 1u << 5;
constexpr uint32_t TIMER_CTRL_PERIODIC = 1u << 6;
constexpr uint32_t TIMER_CTRL_ENABLE = 1u << 7;

/// One timer unit. It belongs to its package, lives as long as the process and is reset with it.
struct ArmTimer {
    PTimerPtr timer;
    uint32_t control = TIMER_CTRL_IE;
    uint32_t limit = 0;
    uint32_t freq = 0;
    int32_t int_level = 0;
    IRQ* irq = nullptr;
};

void arm_timer_update(ArmTimer* s) { zova_set_irq(s->irq, s->int_level && (s->control & TIMER_CTRL_IE)); }

uint32_t arm_timer_effective_limit(const ArmTimer* s) {
    if (s->control & (TIMER_CTRL_PERIODIC | TIMER_CTRL_ONESHOT)) {
        return s->limit;
    }
    return (s->control & TIMER_CTRL_32BIT) ? 0xffffffffu : 0xffffu;
}

/// Inside a countdown transaction.
void arm_timer_recalibrate(ArmTimer* s, bool reload) {
    ptimer_set_limit(s->timer.get(), arm_timer_effective_limit(s), reload);
}

uint32_t arm_timer_read(ArmTimer* s, hwaddr offset) {
    switch (offset >> 2) {
    case LOAD:
    case BGLOAD: return s->limit;
    case VALUE: return uint32_t(ptimer_get_count(s->timer.get()));
    case CONTROL: return s->control;
    case RIS: return uint32_t(s->int_level);
    case MIS: return (s->control & TIMER_CTRL_IE) ? uint32_t(s->int_level) : 0;
    default: log_guest_error("arm_timer_read: Bad offset %x\n", unsigned(offset)); return 0;
    }
}

void arm_timer_write(ArmTimer* s, hwaddr offset, uint32_t value) {
    PTimer* t = s->timer.get();
    switch (offset >> 2) {
    case LOAD:
        s->limit = value;
        ptimer_transaction_begin(t);
        arm_timer_recalibrate(s, true);
        ptimer_transaction_commit(t);
        break;
    case VALUE:
        // The count is read-only; a write is dropped silently.
        break;
    case CONTROL: {
        ptimer_transaction_begin(t);
        if (s->control & TIMER_CTRL_ENABLE) {
            ptimer_stop(t);
        }
        s->control = value;
        uint32_t freq = s->freq;
        switch (TIMER_CTRL_PRESCALE.get(value)) {
        case 1: freq >>= 4; break;
        case 2: freq >>= 8; break;
        default: break;  // 0 and 3 both count at the input clock
        }
        // Writing Control with the timer enabled restarts the count, even when it was already running.
        arm_timer_recalibrate(s, (s->control & TIMER_CTRL_ENABLE) != 0);
        // A divided clock of 0 Hz cannot be counted: such a unit keeps its count and does not run.
        if (freq) {
            ptimer_set_freq(t, freq);
            if (s->control & TIMER_CTRL_ENABLE) {
                ptimer_run(t, (s->control & TIMER_CTRL_ONESHOT) != 0);
            }
        } else if (s->control & TIMER_CTRL_ENABLE) {
            log_guest_error("arm_timer: the divided clock of %u Hz is too slow to count\n", s->freq);
        }
        ptimer_transaction_commit(t);
        break;
    }
    case INTCLR: s->int_level = 0; break;
    case BGLOAD:
        s->limit = value;
        ptimer_transaction_begin(t);
        arm_timer_recalibrate(s, false);
        ptimer_transaction_commit(t);
        break;
    default: log_guest_error("arm_timer_write: Bad offset %x\n", unsigned(offset)); break;
    }
    arm_timer_update(s);
}

void arm_timer_tick(ArmTimer* s) {
    s->int_level = 1;
    arm_timer_update(s);
}

/// The unit stops, its registers return to their power-on values and its line falls.
void arm_timer_reset(ArmTimer* s) {
    PTimer* t = s->timer.get();
    ptimer_transaction_begin(t);
    ptimer_stop(t);
    s->control = TIMER_CTRL_IE;
    s->limit = 0;
    ptimer_set_limit(t, 0, true);
    ptimer_transaction_commit(t);
    s->int_level = 0;
    arm_timer_update(s);
}

constexpr VMStateField arm_timer_fields[] = {
    VMSTATE(ArmTimer, control),
    VMSTATE(ArmTimer, limit),
    VMSTATE(ArmTimer, int_level),
    VMSTATE(ArmTimer, timer),
};
constexpr VMStateDescription arm_timer_vmstate{
    .name = "arm_timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = arm_timer_fields,
};

/// A unit with its own saved section; `irq` is the line it drives. Its package frees it.
ArmTimer* arm_timer_init(uint32_t freq) {
    auto* s = new ArmTimer;
    s->freq = freq;
    s->timer.reset(ptimer_init([s] { arm_timer_tick(s); }, 0));
    vmstate_register(nullptr, VMSTATE_INSTANCE_ID_ANY, &arm_timer_vmstate, s);
    return s;
}

void arm_timer_free(ArmTimer* s) {
    if (s) {
        vmstate_deregister(nullptr, &arm_timer_vmstate, s);
        delete s;
    }
}

// The SP804: two units at 0x00 and 0x20, identification registers at the top of the window.

ZOVA_TRACE_EVENT(sp804_read, "sp804 read: offset 0x%lx data 0x%x");
ZOVA_TRACE_EVENT(sp804_write, "sp804 write: offset 0x%lx data 0x%x");

constexpr std::array<uint8_t, 8> sp804_ids = {0x04, 0x18, 0x14, 0x00, 0x0d, 0xf0, 0x05, 0xb1};

struct SP804State : SysBusDevice {
    MemoryRegion iomem;
    std::array<ArmTimer*, 2> timer{};
    uint32_t freq0 = 1000000;
    uint32_t freq1 = 1000000;
    std::array<int32_t, 2> level{};
    IRQ* irq = nullptr;

    // A unit must not outlive the device whose line it drives.
    ~SP804State() {
        for (ArmTimer* t : timer) {
            if (t) {
                zova_free_irq(t->irq);
            }
            arm_timer_free(t);
        }
    }
};

void sp804_set_irq(SP804State* s, int n, int level) {
    s->level[n] = level;
    zova_set_irq(s->irq, s->level[0] || s->level[1]);
}

uint64_t sp804_read(SP804State* s, hwaddr offset, unsigned) {
    uint32_t r = 0;
    if (offset < 0x20) {
        r = arm_timer_read(s->timer[0], offset);
    } else if (offset < 0x40) {
        r = arm_timer_read(s->timer[1], offset - 0x20);
    } else if (offset >= 0xfe0 && offset <= 0xffc) {
        r = sp804_ids[(offset - 0xfe0) >> 2];
    } else if (offset == 0xf00 || offset == 0xf04) {
        log_unimp("sp804_read: integration test registers unimplemented\n");
    } else {
        log_guest_error("sp804_read: Bad offset %x\n", unsigned(offset));
    }
    trace_sp804_read(uint64_t(offset), r);
    return r;
}

void sp804_write(SP804State* s, hwaddr offset, uint64_t value, unsigned) {
    trace_sp804_write(uint64_t(offset), uint32_t(value));
    if (offset < 0x20) {
        arm_timer_write(s->timer[0], offset, uint32_t(value));
    } else if (offset < 0x40) {
        arm_timer_write(s->timer[1], offset - 0x20, uint32_t(value));
    } else {
        log_guest_error("sp804_write: Bad offset %x\n", unsigned(offset));
    }
}

constexpr MemoryRegionOps sp804_ops{
    .read = hook<sp804_read>,
    .write = hook<sp804_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void sp804_init(SP804State* s) {
    sysbus_init_irq(s, &s->irq);
    memory_region_init_with_ops(&s->iomem, s, &sp804_ops, s, "sp804", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

void sp804_realize(SP804State* s, Error**) {
    s->timer[0] = arm_timer_init(s->freq0);
    s->timer[1] = arm_timer_init(s->freq1);
    for (int n = 0; n < 2; n++) {
        s->timer[n]->irq = zova_allocate_irq({[s](int line, int level) { sp804_set_irq(s, line, level); }}, n);
    }
}

void sp804_reset(SP804State* s) {
    for (ArmTimer* t : s->timer) {
        arm_timer_reset(t);
    }
    s->level = {};
    zova_set_irq(s->irq, 0);
}

constexpr Property sp804_properties[] = {
    PROPERTY(SP804State, freq0, "freq0", 1000000),
    PROPERTY(SP804State, freq1, "freq1", 1000000),
};

constexpr VMStateField sp804_fields[] = {VMSTATE(SP804State, level)};
constexpr VMStateDescription sp804_vmstate{
    .name = "sp804",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = sp804_fields,
};

void sp804_class_init(DeviceClass* dc) {
    dc->realize = hook<sp804_realize>;
    dc->reset = hook<sp804_reset>;
    dc->vmsd = &sp804_vmstate;
    device_class_set_props(dc, sp804_properties);
}

const TypeRegistration<SP804State> sp804_type{{
    .name = TYPE_SP804,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<sp804_init>,
    .class_init = hook<sp804_class_init>,
}};

// The Integrator/CP counter/timers: three units 0x100 apart, each with its own interrupt.

struct IntegratorPit : SysBusDevice {
    MemoryRegion iomem;
    std::array<ArmTimer*, 3> timer{};

    ~IntegratorPit() {
        for (ArmTimer* t : timer) {
            arm_timer_free(t);
        }
    }
};

uint64_t icp_pit_read(IntegratorPit* s, hwaddr offset, unsigned) {
    const unsigned n = unsigned(offset >> 8);
    if (n > 2) {
        log_guest_error("icp_pit_read: Bad timer %d\n", int(n));
        return 0;
    }
    return arm_timer_read(s->timer[n], offset & 0xff);
}

void icp_pit_write(IntegratorPit* s, hwaddr offset, uint64_t value, unsigned) {
    const unsigned n = unsigned(offset >> 8);
    if (n > 2) {
        log_guest_error("icp_pit_write: Bad timer %d\n", int(n));
        return;
    }
    arm_timer_write(s->timer[n], offset & 0xff, uint32_t(value));
}

constexpr MemoryRegionOps icp_pit_ops{
    .read = hook<icp_pit_read>,
    .write = hook<icp_pit_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void icp_pit_init(IntegratorPit* s) {
    // The first unit runs from the 40 MHz system clock, the others from the 1 MHz reference.
    s->timer[0] = arm_timer_init(40000000);
    s->timer[1] = arm_timer_init(1000000);
    s->timer[2] = arm_timer_init(1000000);
    for (ArmTimer* t : s->timer) {
        sysbus_init_irq(s, &t->irq);
    }
    memory_region_init_with_ops(&s->iomem, s, &icp_pit_ops, s, "icp_pit", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

void icp_pit_reset(IntegratorPit* s) {
    for (ArmTimer* t : s->timer) {
        arm_timer_reset(t);
    }
}

void icp_pit_class_init(DeviceClass* dc) { dc->reset = hook<icp_pit_reset>; }

const TypeRegistration<IntegratorPit> icp_pit_type{{
    .name = TYPE_INTEGRATOR_PIT,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<icp_pit_init>,
    .class_init = hook<icp_pit_class_init>,
}};

}  // namespace
}  // namespace zova
