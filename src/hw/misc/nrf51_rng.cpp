// The nRF51 random number generator: while started it produces one byte from the guest's random source each
// period of virtual time, sets VALRDY, raises its event end point and interrupts when enabled. A shortcut stops
// it after one value.

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/util/log.h"
#include "base/util/random.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Register writes and the two task inputs meet in nrf51_rng_start and nrf51_rng_stop, which arm
// and cancel a single timer on virtual time. When it fires, nrf51_rng_expire stores a new value,
// records the event and either stops or arms the next period. The interrupt line is derived from
// the event and the enable flag, and is recomputed after each register write and each expiry. The
// event stays set until the guest writes 0 to it, and generation goes on meanwhile, overwriting
// the value.
enum Reg : hwaddr {
    TASKS_START = 0x000,
    TASKS_STOP = 0x004,
    EVENTS_VALRDY = 0x100,
    REG_SHORTS = 0x200,
    REG_INTEN = 0x300,
    REG_INTENSET = 0x304,
    REG_INTENCLR = 0x308,
    REG_CONFIG = 0x504,
    REG_VALUE = 0x508,
};

struct Nrf51Rng : SysBusDevice {
    MemoryRegion mmio;
    IRQ* irq = nullptr;
    IRQ* eep_valrdy = nullptr;
    Timer timer;
    // Both periods are in microseconds. They are configuration set through properties, so reset
    // leaves them alone.
    uint16_t period_unfiltered_us = 167;
    uint16_t period_filtered_us = 660;
    uint8_t value = 0;
    // Tells whether the generator is started. It is part of the saved state, and
    // nrf51_rng_post_load uses it to decide whether the timer must run.
    uint32_t active = 0;
    uint32_t event_valrdy = 0;
    uint32_t shortcut_stop_on_valrdy = 0;
    uint32_t interrupt_enabled = 0;
    uint32_t filter_enabled = 0;
};

// The level is a function of two fields, so this has to be called after a change to either of
// them, and calling it more often does no harm.
void nrf51_rng_update_irq(Nrf51Rng* s) { zova_set_irq(s->irq, s->event_valrdy && s->interrupt_enabled); }

// The period in force is the one at the moment of arming.
void nrf51_rng_arm(Nrf51Rng* s) {
    const int64_t period = s->filter_enabled ? s->period_filtered_us : s->period_unfiltered_us;
    // The deadline is absolute and in microseconds, matching the SCALE_US given at setup: at time
    // 1000 without the filter it is 1167. A filter change during a period shows from the next
    // arming on.
    timer_arm(&s->timer, zova_clock_now_us(ZovaClockType::Virtual) + period);
}

void nrf51_rng_start(Nrf51Rng* s) {
    s->active = 1;
    nrf51_rng_arm(s);
}

// Leaves the event and the value alone, so a value produced before the stop can still be read and
// its interrupt still be pending.
void nrf51_rng_stop(Nrf51Rng* s) {
    s->active = 0;
    timer_cancel(&s->timer);
}

// The value is stored before the event is flagged, so whoever reacts to the event finds the new
// byte. The interrupt line is updated last, once the event and the started state are settled.
void nrf51_rng_expire(Nrf51Rng* s) {
    zova_guest_random_bytes_fatal(std::span(&s->value, 1));
    s->event_valrdy = 1;
    // The event end point is signalled whether or not the interrupt is enabled.
    zova_irq_raise(s->eep_valrdy);
    if (s->shortcut_stop_on_valrdy) {
        nrf51_rng_stop(s);
    } else if (s->active) {
        nrf51_rng_arm(s);
    } else {
        timer_cancel(&s->timer);
    }
    nrf51_rng_update_irq(s);
}

// Reads have no side effects: fetching the value neither clears the event nor asks for another
// byte. The three interrupt enable registers show the same flag.
uint64_t nrf51_rng_read(Nrf51Rng* s, hwaddr offset, unsigned) {
    switch (offset) {
    case EVENTS_VALRDY: return s->event_valrdy;
    case REG_SHORTS: return s->shortcut_stop_on_valrdy;
    case REG_INTEN:
    case REG_INTENSET:
    case REG_INTENCLR: return s->interrupt_enabled;
    case REG_CONFIG: return s->filter_enabled;
    case REG_VALUE: return s->value;
    default: log_guest_error("rng_read: bad read offset 0x%lx\n", uint64_t(offset)); return 0;
    }
}

// A task runs on a write of exactly 1, and the event can be cleared by a 0 but not set by the
// guest.
void nrf51_rng_write(Nrf51Rng* s, hwaddr offset, uint64_t value, unsigned) {
    switch (offset) {
    case TASKS_START:
        if (value == 1) {
            nrf51_rng_start(s);
        }
        break;
    case TASKS_STOP:
        if (value == 1) {
            nrf51_rng_stop(s);
        }
        break;
    case EVENTS_VALRDY:
        if (value == 0) {
            s->event_valrdy = 0;
        }
        break;
    case REG_SHORTS: s->shortcut_stop_on_valrdy = value & 1; break;
    // INTEN replaces the flag, while INTENSET and INTENCLR act on a 1 bit and ignore a 0.
    case REG_INTEN: s->interrupt_enabled = value & 1; break;
    case REG_INTENSET:
        if (value & 1) {
            s->interrupt_enabled = 1;
        }
        break;
    case REG_INTENCLR:
        if (value & 1) {
            s->interrupt_enabled = 0;
        }
        break;
    case REG_CONFIG: s->filter_enabled = value & 1; break;
    default: log_guest_error("rng_write: bad write offset 0x%lx\n", uint64_t(offset)); break;
    }
    // Done for each write, since clearing the event or changing the enable flag can move the line.
    nrf51_rng_update_irq(s);
}

constexpr MemoryRegionOps nrf51_rng_ops{
    .read = hook<nrf51_rng_read>,
    .write = hook<nrf51_rng_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// The task end points: a high level runs the task.
void nrf51_rng_tep_start(Nrf51Rng* s, int, int level) {
    // A low level is ignored and does not undo the task. The interrupt line needs no update, as
    // starting changes neither the event nor the enable flag.
    if (level) {
        nrf51_rng_start(s);
    }
}

void nrf51_rng_tep_stop(Nrf51Rng* s, int, int level) {
    if (level) {
        nrf51_rng_stop(s);
    }
}

void nrf51_rng_init(Nrf51Rng* s) {
    memory_region_init_with_ops(&s->mmio, s, &nrf51_rng_ops, s, "nrf51_soc.rng", 0x1000);
    sysbus_init_mmio(s, &s->mmio);
    // The callback captures the device pointer, which is valid because the timer is itself a
    // member of the device.
    timer_setup(&s->timer, ZovaClockType::Virtual, SCALE_US, [s] { nrf51_rng_expire(s); });
    sysbus_init_irq(s, &s->irq);
    zdev_init_gpio_in_named(s, hook<nrf51_rng_tep_start>, "tep_start", 1);
    zdev_init_gpio_in_named(s, hook<nrf51_rng_tep_stop>, "tep_stop", 1);
    zdev_init_gpio_out_named(s, &s->eep_valrdy, "eep_valrdy", 1);
}

void nrf51_rng_reset(Nrf51Rng* s) {
    s->value = 0;
    s->active = 0;
    s->event_valrdy = 0;
    s->shortcut_stop_on_valrdy = 0;
    s->interrupt_enabled = 0;
    s->filter_enabled = 0;
    // Without this, a period begun before the reset would still expire and set the event on a
    // stopped generator.
    timer_cancel(&s->timer);
}

constexpr Property nrf51_rng_properties[] = {
    PROPERTY(Nrf51Rng, period_unfiltered_us, "period_unfiltered_us", uint16_t(167)),
    PROPERTY(Nrf51Rng, period_filtered_us, "period_filtered_us", uint16_t(660)),
};

constexpr VMStateField nrf51_rng_fields[] = {
    VMSTATE(Nrf51Rng, active),
    VMSTATE(Nrf51Rng, event_valrdy),
    VMSTATE(Nrf51Rng, shortcut_stop_on_valrdy),
    VMSTATE(Nrf51Rng, interrupt_enabled),
    VMSTATE(Nrf51Rng, filter_enabled),
};

// The timer is not saved: a generator that was producing values starts a new period.
int nrf51_rng_post_load(Nrf51Rng* s, int) {
    if (s->active) {
        nrf51_rng_arm(s);
    } else {
        // The device may have been running before the load, and its old timer must not fire for a
        // state that is stopped.
        timer_cancel(&s->timer);
    }
    return 0;
}

constexpr VMStateDescription nrf51_rng_vmstate{
    .name = "nrf51_soc.rng",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = hook<nrf51_rng_post_load>,
    .fields = nrf51_rng_fields,
};

void nrf51_rng_class_init(DeviceClass* dc, void*) {
    dc->reset = hook<nrf51_rng_reset>;
    dc->vmsd = &nrf51_rng_vmstate;
    device_class_set_props(dc, nrf51_rng_properties);
}

const TypeRegistration<Nrf51Rng> nrf51_rng_type{{
    .name = "nrf51_soc.rng",
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<nrf51_rng_init>,
    .class_init = hook<nrf51_rng_class_init>,
}};

}  // namespace
}  // namespace zova
