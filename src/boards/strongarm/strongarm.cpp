// The on-chip peripherals of the StrongARM SA-1110 and the assembly of the SoC from them.

#include "boards/strongarm/strongarm.h"

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/hook.h"
#include "base/util/log.h"
#include "base/util/strings.h"
#include "base/vmstate/vmstate.h"
#include "host/chardev/char.h"
#include "host/chardev/char_fe.h"
#include "host/chardev/char_prop.h"
#include "host/chardev/serial_ports.h"
#include "machine/cpu/cpu.h"
#include "machine/device/gpio.h"
#include "machine/device/properties.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"
#include "machine/runstate/rtc.h"

namespace zova {
namespace {

// ---------------------------------------------------------------------------------------------------------------
// Interrupt controller

struct StrongARMPICState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    IRQ* fiq = nullptr;
    // One bit per input line, following the present level of the line whether or not it is
    // enabled.
    uint32_t pending = 0;
    uint32_t enabled = 0;
    // Routes each source: a set bit sends it to the FIQ output, a clear bit to the IRQ output.
    uint32_t is_fiq = 0;
    // Kept inverted with respect to the register: 0 when bit 0 of ICCR was written as one, all
    // ones when it was written as zero.
    uint32_t int_idle = 0;
};

enum { ICIP = 0x00, ICMR = 0x04, ICLR = 0x08, ICFP = 0x10, ICPR = 0x20, ICCR = 0x0c };

void strongarm_pic_update(StrongARMPICState* s) {
    zova_set_irq(s->fiq, s->pending & s->enabled & s->is_fiq);
    zova_set_irq(s->irq, s->pending & s->enabled & ~s->is_fiq);
}

// Inputs are level-sensitive and nothing is latched here. A pending bit goes away only when the
// device lowers its line, so a driver has to acknowledge the interrupt at the device.
void strongarm_pic_set_irq(StrongARMPICState* s, int irq, int level) {
    if (level) {
        s->pending |= 1u << irq;
    } else {
        s->pending &= ~(1u << irq);
    }
    strongarm_pic_update(s);
}

uint64_t strongarm_pic_mem_read(StrongARMPICState* s, hwaddr offset, unsigned) {
    switch (offset) {
    // The IRQ and FIQ views are masked by the enables, while ICPR below returns the raw pending
    // bits.
    case ICIP: return s->pending & ~s->is_fiq & s->enabled;
    case ICMR: return s->enabled;
    case ICLR: return s->is_fiq;
    case ICCR: return s->int_idle == 0;
    case ICFP: return s->pending & s->is_fiq & s->enabled;
    case ICPR: return s->pending;
    default: log_guest_error("strongarm_pic_mem_read: Bad register offset 0x%016lx\n", uint64_t(offset)); return 0;
    }
}

void strongarm_pic_mem_write(StrongARMPICState* s, hwaddr offset, uint64_t value, unsigned) {
    switch (offset) {
    case ICMR: s->enabled = uint32_t(value); break;
    case ICLR: s->is_fiq = uint32_t(value); break;
    case ICCR: s->int_idle = (value & 1) ? 0 : ~0u; break;
    // ICIP, ICFP and ICPR also end up here: they are computed from the input lines, and writing
    // them changes nothing.
    default: log_guest_error("strongarm_pic_mem_write: Bad register offset 0x%016lx\n", uint64_t(offset)); break;
    }
    // Runs for each write. After an unknown offset it just drives the same levels again.
    strongarm_pic_update(s);
}

constexpr MemoryRegionOps strongarm_pic_ops{
    .read = hook<strongarm_pic_mem_read>,
    .write = hook<strongarm_pic_mem_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void strongarm_pic_initfn(StrongARMPICState* s) {
    zdev_init_gpio_in(s, hook<strongarm_pic_set_irq>, 32);
    memory_region_init_with_ops(&s->iomem, s, &strongarm_pic_ops, s, "pic", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    // The order of these two calls numbers the outputs. sa1110_init lists the CPU's IRQ input
    // first and its FIQ input second to match.
    sysbus_init_irq(s, &s->irq);
    sysbus_init_irq(s, &s->fiq);
}

int strongarm_pic_post_load(StrongARMPICState* s, int) {
    // The output levels are not part of the saved state, so they are derived again from the loaded
    // masks.
    strongarm_pic_update(s);
    return 0;
}

constexpr VMStateField strongarm_pic_fields[] = {
    VMSTATE(StrongARMPICState, pending),
    VMSTATE(StrongARMPICState, enabled),
    VMSTATE(StrongARMPICState, is_fiq),
    VMSTATE(StrongARMPICState, int_idle),
};
constexpr VMStateDescription strongarm_pic_vmstate{
    .name = TYPE_STRONGARM_PIC,
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = hook<strongarm_pic_post_load>,
    .fields = strongarm_pic_fields,
};

void strongarm_pic_class_init(DeviceClass* dc) {
    dc->desc = "StrongARM PIC";
    dc->vmsd = &strongarm_pic_vmstate;
}

const TypeRegistration<StrongARMPICState> strongarm_pic_type{{
    .name = TYPE_STRONGARM_PIC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<strongarm_pic_initfn>,
    .class_init = hook<strongarm_pic_class_init>,
}};

// ---------------------------------------------------------------------------------------------------------------
// Pins, of the GPIO and the peripheral pin controllers

/// Raises or lowers each output line whose level differs from the last one driven, and keeps the new levels.
void strongarm_pins_drive(IRQ* const* handler, uint32_t level, uint32_t* prev_level) {
    for (uint32_t diff = *prev_level ^ level; diff;) {
        const int bit = __builtin_ctz(diff);
        diff &= ~(1u << bit);
        zova_set_irq(handler[bit], (level >> bit) & 1);
    }
    *prev_level = level;
}

// ---------------------------------------------------------------------------------------------------------------
// Real-time clock

enum { RTAR = 0x00, RCNR = 0x04, RTTR = 0x08, RTSR = 0x10 };
// Event bits AL and HZ record that something happened, and ALE and HZE enable the timers that set
// them. The interrupt outputs follow the event bits alone.
constexpr uint32_t RTSR_AL = 1 << 0;
constexpr uint32_t RTSR_HZ = 1 << 1;
constexpr uint32_t RTSR_ALE = 1 << 2;
constexpr uint32_t RTSR_HZE = 1 << 3;

// No counter ticks here. The pair last_rcnr and last_hz says what the count was at a given
// millisecond, and the present count is computed from the time since then. The two must change
// together, or the clock jumps.
struct StrongARMRTCState : SysBusDevice {
    MemoryRegion iomem;
    // The low 16 bits plus one divide a 32768 Hz rate, so 0x7fff gives one count per second.
    uint32_t rttr = 0;
    uint32_t rtsr = 0;
    uint32_t rtar = 0;
    uint32_t last_rcnr = 0;
    // Time in milliseconds of rtc_advance_clock at which last_rcnr was correct.
    int64_t last_hz = 0;
    Timer rtc_alarm;
    Timer rtc_hz;
    IRQ* rtc_irq = nullptr;
    IRQ* rtc_hz_irq = nullptr;
};

// Both timers use the same clock in milliseconds, so values from here can be used directly for
// their deadlines.
int64_t rtc_now_ms() { return zova_clock_now_ns(rtc_advance_clock) / 1'000'000; }

void strongarm_rtc_int_update(StrongARMRTCState* s) {
    zova_set_irq(s->rtc_irq, s->rtsr & RTSR_AL);
    zova_set_irq(s->rtc_hz_irq, s->rtsr & RTSR_HZ);
}

// Moves the reference pair to the present time. The shift by 15 multiplies by 32768, and the
// divisor is 1000 * (divider + 1): with 0x7fff in rttr, 5000 ms add 5 counts. The added 1000 keeps
// the divisor above zero when rttr is 0.
void strongarm_rtc_hzupdate(StrongARMRTCState* s) {
    const int64_t rt = rtc_now_ms();
    s->last_rcnr += uint32_t(((rt - s->last_hz) << 15) / (1000 * int64_t(s->rttr & 0xffff) + 1000));
    s->last_hz = rt;
}

// Arms or cancels both timers from the registers. A timer runs only while its enable is set and
// its event bit is clear, so an event that has not been acknowledged does not fire again. It must
// be called after a change to rtsr, rtar, rttr or the reference pair.
void strongarm_rtc_timer_update(StrongARMRTCState* s) {
    if ((s->rtsr & RTSR_HZE) && !(s->rtsr & RTSR_HZ)) {
        timer_arm(&s->rtc_hz, s->last_hz + 1000);
    } else {
        timer_cancel(&s->rtc_hz);
    }
    if ((s->rtsr & RTSR_ALE) && !(s->rtsr & RTSR_AL)) {
        // The distance wraps in 32 bits as the counter does; the milliseconds it makes do not fit them.
        const uint64_t delta = (uint64_t(uint32_t(s->rtar - s->last_rcnr)) * ((s->rttr & 0xffff) + 1) * 1000u) >> 15;
        // The deadline counts from last_hz because the distance was taken from last_rcnr. With
        // rtar 10 counts ahead and 0x7fff in rttr, delta is 10000 ms. If rtar is 5 and last_rcnr
        // is 0xfffffffe, the wrapped distance is 7.
        timer_arm(&s->rtc_alarm, s->last_hz + int64_t(delta));
    } else {
        timer_cancel(&s->rtc_alarm);
    }
}

void strongarm_rtc_alarm_tick(StrongARMRTCState* s) {
    // The bit is set first, so the timer update sees the alarm as pending and does not arm it
    // again; the interrupt update then raises the line.
    s->rtsr |= RTSR_AL;
    strongarm_rtc_timer_update(s);
    strongarm_rtc_int_update(s);
}

void strongarm_rtc_hz_tick(StrongARMRTCState* s) {
    s->rtsr |= RTSR_HZ;
    strongarm_rtc_timer_update(s);
    strongarm_rtc_int_update(s);
}

uint64_t strongarm_rtc_read(StrongARMRTCState* s, hwaddr addr, unsigned) {
    switch (addr) {
    case RTTR: return s->rttr;
    case RTSR: return s->rtsr;
    case RTAR: return s->rtar;
    case RCNR:
        // Same formula as strongarm_rtc_hzupdate, but the reference pair is left as it is, so
        // reading has no effect on the state.
        return uint32_t(s->last_rcnr + ((rtc_now_ms() - s->last_hz) << 15) / (1000 * int64_t(s->rttr & 0xffff) + 1000));
    default: log_guest_error("strongarm_rtc_read: Bad register 0x%016lx\n", uint64_t(addr)); return 0;
    }
}

void strongarm_rtc_write(StrongARMRTCState* s, hwaddr addr, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    switch (addr) {
    case RTTR:
        // The time up to now has to be counted at the old rate. With the new divider stored first,
        // the whole interval since last_hz would be converted at the wrong rate.
        strongarm_rtc_hzupdate(s);
        s->rttr = value;
        strongarm_rtc_timer_update(s);
        break;
    case RTSR: {
        const uint32_t old = s->rtsr;
        // The enables take the written value; the event bits are cleared by writing ones.
        s->rtsr = (value & (RTSR_ALE | RTSR_HZE)) | (s->rtsr & (RTSR_AL | RTSR_HZ) & ~value);
        if (s->rtsr != old) {
            // With rtsr at 5, the alarm pending and enabled, writing 5 gives 4: the enable stays
            // and the event bit is cleared. The alarm timer can then be armed again.
            strongarm_rtc_timer_update(s);
        }
        strongarm_rtc_int_update(s);
        break;
    }
    case RTAR:
        s->rtar = value;
        strongarm_rtc_timer_update(s);
        break;
    case RCNR:
        // Sets last_hz to the present, so the value stored next counts from this moment; the count
        // computed by the call is overwritten.
        strongarm_rtc_hzupdate(s);
        s->last_rcnr = value;
        strongarm_rtc_timer_update(s);
        break;
    default: log_guest_error("strongarm_rtc_write: Bad register 0x%016lx\n", uint64_t(addr)); break;
    }
}

constexpr MemoryRegionOps strongarm_rtc_ops{
    .read = hook<strongarm_rtc_read>,
    .write = hook<strongarm_rtc_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void strongarm_rtc_init(StrongARMRTCState* s) {
    s->rttr = 0;
    s->rtsr = 0;
    tm now{};
    rtc_get_date_time(&now, 0);
    // Starts the count from the machine's date in epoch seconds, paired with the clock reading on
    // the next line.
    s->last_rcnr = uint32_t(tm_to_epoch_seconds(now));
    s->last_hz = rtc_now_ms();
    sysbus_init_irq(s, &s->rtc_irq);
    sysbus_init_irq(s, &s->rtc_hz_irq);
    memory_region_init_with_ops(&s->iomem, s, &strongarm_rtc_ops, s, "rtc", 0x10000);
    sysbus_init_mmio(s, &s->iomem);
}

void strongarm_rtc_realize(StrongARMRTCState* s, Error**) {
    // The timers are set up in realize and armed later, by register writes or after a state load.
    timer_setup(&s->rtc_alarm, rtc_advance_clock, SCALE_MS, [s] { strongarm_rtc_alarm_tick(s); });
    timer_setup(&s->rtc_hz, rtc_advance_clock, SCALE_MS, [s] { strongarm_rtc_hz_tick(s); });
}

int strongarm_rtc_pre_save(StrongARMRTCState* s) {
    // Brings the saved pair up to date, so that the stored count is the one at the time of saving.
    strongarm_rtc_hzupdate(s);
    return 0;
}

int strongarm_rtc_post_load(StrongARMRTCState* s, int) {
    // Timers are not among the saved fields; their deadlines are computed again from the loaded
    // registers.
    strongarm_rtc_timer_update(s);
    strongarm_rtc_int_update(s);
    return 0;
}

constexpr VMStateField strongarm_rtc_fields[] = {
    VMSTATE(StrongARMRTCState, rttr),      VMSTATE(StrongARMRTCState, rtsr),    VMSTATE(StrongARMRTCState, rtar),
    VMSTATE(StrongARMRTCState, last_rcnr), VMSTATE(StrongARMRTCState, last_hz),
};
constexpr VMStateDescription strongarm_rtc_vmstate{
    .name = TYPE_STRONGARM_RTC,
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = hook<strongarm_rtc_post_load>,
    .pre_save = hook<strongarm_rtc_pre_save>,
    .fields = strongarm_rtc_fields,
};

void strongarm_rtc_class_init(DeviceClass* dc) {
    dc->desc = "StrongARM RTC Controller";
    dc->vmsd = &strongarm_rtc_vmstate;
    dc->realize = hook<strongarm_rtc_realize>;
}

const TypeRegistration<StrongARMRTCState> strongarm_rtc_type{{
    .name = TYPE_STRONGARM_RTC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<strongarm_rtc_init>,
    .class_init = hook<strongarm_rtc_class_init>,
}};

// ---------------------------------------------------------------------------------------------------------------
// GPIO controller

enum { GPLR = 0x00, GPDR = 0x04, GPSR = 0x08, GPCR = 0x0c, GRER = 0x10, GFER = 0x14, GEDR = 0x18, GAFR = 0x1c };

struct StrongARMGPIOInfo : SysBusDevice {
    MemoryRegion iomem;
    // Output lines that strongarm_pins_drive indexes by pin number, which is why dir is held to 28
    // bits.
    IRQ* handler[28] = {};
    // Pins 0 to 10 have an interrupt output each, and the remaining pins share irqX.
    IRQ* irqs[11] = {};
    IRQ* irqX = nullptr;
    // Level last applied from outside, kept for output pins as well. It is the previous value
    // against which edges are detected.
    uint32_t ilevel = 0;
    uint32_t olevel = 0;
    uint32_t dir = 0;
    uint32_t rising = 0;
    uint32_t falling = 0;
    // Detected edges, latched until the guest writes ones to GEDR.
    uint32_t status = 0;
    uint32_t gafr = 0;
    // Levels last sent to the output lines, used to send only changes.
    uint32_t prev_level = 0;
};

// Status bits 0 to 10 each drive their own output. The inverted mask 0x7ff selects the bits from
// 11 up, so an edge on pin 20 raises irqX, which stays high until the last of those bits is
// cleared.
void strongarm_gpio_irq_update(StrongARMGPIOInfo* s) {
    for (int i = 0; i < 11; i++) {
        zova_set_irq(s->irqs[i], s->status & (1u << i));
    }
    zova_set_irq(s->irqX, s->status & ~0x7ffu);
}

// An edge counts when the level really changes, its direction is selected and the pin is an input.
// The status is worked out before ilevel is updated, since the old level is what tells an edge
// from a repeated level. A second high on pin 3 finds bit 3 already set in ilevel and records
// nothing.
void strongarm_gpio_set(StrongARMGPIOInfo* s, int line, int level) {
    const uint32_t mask = 1u << line;
    if (level) {
        s->status |= s->rising & mask & ~s->ilevel & ~s->dir;
        s->ilevel |= mask;
    } else {
        s->status |= s->falling & mask & s->ilevel & ~s->dir;
        s->ilevel &= ~mask;
    }
    // The outputs depend on status alone, so there is nothing to update while this pin has no
    // latched edge.
    if (s->status & mask) {
        strongarm_gpio_irq_update(s);
    }
}

void strongarm_gpio_handler_update(StrongARMGPIOInfo* s) {
    // An input pin contributes 0 here. Turning a high output into an input therefore lowers its
    // line.
    strongarm_pins_drive(s->handler, s->olevel & s->dir, &s->prev_level);
}

uint64_t strongarm_gpio_read(StrongARMGPIOInfo* s, hwaddr offset, unsigned) {
    switch (offset) {
    case GPDR: return s->dir;
    case GPSR: log_guest_error("strongarm GPIO: read from write only register GPSR\n"); return 0;
    case GPCR: log_guest_error("strongarm GPIO: read from write only register GPCR\n"); return 0;
    case GRER: return s->rising;
    case GFER: return s->falling;
    case GAFR: return s->gafr;
    // Output pins read back the value set by software, input pins the level applied from outside.
    case GPLR: return (s->olevel & s->dir) | (s->ilevel & ~s->dir);
    case GEDR: return s->status;
    default: log_guest_error("strongarm_gpio_read: Bad offset 0x%016lx\n", uint64_t(offset)); return 0;
    }
}

void strongarm_gpio_write(StrongARMGPIOInfo* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    switch (offset) {
    case GPDR:
        // The mask keeps the 28 existing pins, and through dir it also bounds the index into
        // handler.
        s->dir = value & 0x0fffffff;
        strongarm_gpio_handler_update(s);
        break;
    case GPSR:
        // GPSR and GPCR set and clear the same latch, so a driver can change one pin without
        // reading the others. The latch is also kept for input pins and shows up when the pin
        // becomes an output.
        s->olevel |= value & 0x0fffffff;
        strongarm_gpio_handler_update(s);
        break;
    case GPCR:
        s->olevel &= ~value;
        strongarm_gpio_handler_update(s);
        break;
    case GRER: s->rising = value; break;
    case GFER: s->falling = value; break;
    case GAFR: s->gafr = value; break;
    case GEDR:
        // Written ones clear the matching edges. Writing back the value just read acknowledges
        // those edges and leaves later ones on other pins pending.
        s->status &= ~value;
        strongarm_gpio_irq_update(s);
        break;
    default: log_guest_error("strongarm_gpio_write: Bad offset 0x%016lx\n", uint64_t(offset)); break;
    }
}

constexpr MemoryRegionOps strongarm_gpio_ops{
    .read = hook<strongarm_gpio_read>,
    .write = hook<strongarm_gpio_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void strongarm_gpio_initfn(StrongARMGPIOInfo* s) {
    zdev_init_gpio_in(s, hook<strongarm_gpio_set>, 28);
    zdev_init_gpio_out(s, s->handler, 28);
    memory_region_init_with_ops(&s->iomem, s, &strongarm_gpio_ops, s, "gpio", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    for (auto& irq : s->irqs) {
        // Outputs are numbered in the order of these calls: 0 to 10 for the single pins, then 11
        // for irqX. The list of interrupt lines in sa1110_init relies on it.
        sysbus_init_irq(s, &irq);
    }
    sysbus_init_irq(s, &s->irqX);
}

constexpr VMStateField strongarm_gpio_fields[] = {
    VMSTATE(StrongARMGPIOInfo, ilevel), VMSTATE(StrongARMGPIOInfo, olevel),     VMSTATE(StrongARMGPIOInfo, dir),
    VMSTATE(StrongARMGPIOInfo, rising), VMSTATE(StrongARMGPIOInfo, falling),    VMSTATE(StrongARMGPIOInfo, status),
    VMSTATE(StrongARMGPIOInfo, gafr),   VMSTATE(StrongARMGPIOInfo, prev_level),
};
constexpr VMStateDescription strongarm_gpio_vmstate{
    .name = TYPE_STRONGARM_GPIO,
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = strongarm_gpio_fields,
};

void strongarm_gpio_class_init(DeviceClass* dc) {
    dc->desc = "StrongARM GPIO controller";
    dc->vmsd = &strongarm_gpio_vmstate;
}

const TypeRegistration<StrongARMGPIOInfo> strongarm_gpio_type{{
    .name = TYPE_STRONGARM_GPIO,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<strongarm_gpio_initfn>,
    .class_init = hook<strongarm_gpio_class_init>,
}};

// ---------------------------------------------------------------------------------------------------------------
// Peripheral pin controller

enum { PPDR = 0x00, PPSR = 0x04, PPAR = 0x08, PSDR = 0x0c, PPFR = 0x10 };
// The low 22 bits, one per pin, matching the size of the handler array.
constexpr uint32_t PPC_PINS = 0x3fffff;

struct StrongARMPPCInfo : SysBusDevice {
    MemoryRegion iomem;
    IRQ* handler[22] = {};
    uint32_t ilevel = 0;
    uint32_t olevel = 0;
    uint32_t dir = 0;
    uint32_t ppar = 0;
    uint32_t psdr = 0;
    uint32_t ppfr = 0;
    uint32_t prev_level = 0;
};

// Records the level and nothing more: this controller has no interrupt output, and the guest sees
// the change when it reads PPSR.
void strongarm_ppc_set(StrongARMPPCInfo* s, int line, int level) {
    if (level) {
        s->ilevel |= 1u << line;
    } else {
        s->ilevel &= ~(1u << line);
    }
}

void strongarm_ppc_handler_update(StrongARMPPCInfo* s) {
    strongarm_pins_drive(s->handler, s->olevel & s->dir, &s->prev_level);
}

uint64_t strongarm_ppc_read(StrongARMPPCInfo* s, hwaddr offset, unsigned) {
    switch (offset) {
    // Bits without a pin read as ones here, as they do in PPSR. They are added on reading and
    // never stored, so dir stays within the 22 pins.
    case PPDR: return s->dir | ~PPC_PINS;
    case PPSR: return (s->olevel & s->dir) | (s->ilevel & ~s->dir) | ~PPC_PINS;
    // The register has two bits, 12 and 18, and the others read as ones. The write applies the
    // same mask.
    case PPAR: return s->ppar | ~0x41000u;
    case PSDR: return s->psdr;
    case PPFR: return s->ppfr | ~0x7f001u;
    default: log_guest_error("strongarm_ppc_read: Bad offset 0x%016lx\n", uint64_t(offset)); return 0;
    }
}

void strongarm_ppc_write(StrongARMPPCInfo* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    switch (offset) {
    case PPDR:
        s->dir = value & PPC_PINS;
        strongarm_ppc_handler_update(s);
        break;
    case PPSR:
        // A pin must already be an output to take a value. Bits for input pins are stored as 0, so
        // such a pin starts low when it later becomes an output.
        s->olevel = value & PPC_PINS & s->dir;
        strongarm_ppc_handler_update(s);
        break;
    case PPAR: s->ppar = value & 0x41000; break;
    case PSDR: s->psdr = value & PPC_PINS; break;
    // Keeps bits 0 and 12 to 18, the same set that the read leaves unforced.
    case PPFR: s->ppfr = value & 0x7f001; break;
    default: log_guest_error("strongarm_ppc_write: Bad offset 0x%016lx\n", uint64_t(offset)); break;
    }
}

constexpr MemoryRegionOps strongarm_ppc_ops{
    .read = hook<strongarm_ppc_read>,
    .write = hook<strongarm_ppc_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void strongarm_ppc_init(StrongARMPPCInfo* s) {
    zdev_init_gpio_in(s, hook<strongarm_ppc_set>, 22);
    zdev_init_gpio_out(s, s->handler, 22);
    memory_region_init_with_ops(&s->iomem, s, &strongarm_ppc_ops, s, "ppc", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
}

constexpr VMStateField strongarm_ppc_fields[] = {
    VMSTATE(StrongARMPPCInfo, ilevel),     VMSTATE(StrongARMPPCInfo, olevel), VMSTATE(StrongARMPPCInfo, dir),
    VMSTATE(StrongARMPPCInfo, ppar),       VMSTATE(StrongARMPPCInfo, psdr),   VMSTATE(StrongARMPPCInfo, ppfr),
    VMSTATE(StrongARMPPCInfo, prev_level),
};
constexpr VMStateDescription strongarm_ppc_vmstate{
    .name = TYPE_STRONGARM_PPC,
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = strongarm_ppc_fields,
};

void strongarm_ppc_class_init(DeviceClass* dc) {
    dc->desc = "StrongARM PPC controller";
    dc->vmsd = &strongarm_ppc_vmstate;
}

const TypeRegistration<StrongARMPPCInfo> strongarm_ppc_type{{
    .name = TYPE_STRONGARM_PPC,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<strongarm_ppc_init>,
    .class_init = hook<strongarm_ppc_class_init>,
}};

// ---------------------------------------------------------------------------------------------------------------
// UART

enum { UTCR0 = 0x00, UTCR1 = 0x04, UTCR2 = 0x08, UTCR3 = 0x0c, UTDR = 0x14, UTSR0 = 0x1c, UTSR1 = 0x20 };

constexpr uint8_t UTCR0_PE = 1 << 0;
constexpr uint8_t UTCR0_OES = 1 << 1;
constexpr uint8_t UTCR0_SBS = 1 << 2;
constexpr uint8_t UTCR0_DSS = 1 << 3;

constexpr uint8_t UTCR3_RXE = 1 << 0;
constexpr uint8_t UTCR3_TXE = 1 << 1;
constexpr uint8_t UTCR3_RIE = 1 << 3;
constexpr uint8_t UTCR3_TIE = 1 << 4;
constexpr uint8_t UTCR3_LBM = 1 << 5;

constexpr uint8_t UTSR0_TFS = 1 << 0;
constexpr uint8_t UTSR0_RFS = 1 << 1;
constexpr uint8_t UTSR0_RID = 1 << 2;
constexpr uint8_t UTSR0_RBB = 1 << 3;
constexpr uint8_t UTSR0_REB = 1 << 4;
constexpr uint8_t UTSR0_EIF = 1 << 5;

constexpr uint8_t UTSR1_RNE = 1 << 1;
constexpr uint8_t UTSR1_TNF = 1 << 2;

// Receive entries are 16 bits wide: the character sits in the low 8 bits and the error marks above
// them, so the marks travel with the character they belong to.
constexpr uint16_t RX_FIFO_FRE = 1 << 9;
constexpr uint16_t RX_FIFO_ROR = 1 << 10;

constexpr int UART_TX_FIFO = 8;
constexpr int UART_RX_FIFO = 12;

// Both FIFOs are rings described by a start index and a length, with the next free slot at (start
// + length) modulo the size. The head transmit byte leaves the ring only once it has been dealt
// with. At most one of tx_timer and tx_watch is expected to drive the sender at a time.
struct StrongARMUARTState : SysBusDevice {
    MemoryRegion iomem;
    CharFrontEnd chr;
    IRQ* irq = nullptr;

    uint8_t utcr0 = 0;
    // Divisor of the baud rate, 12 bits when written by the guest: UTCR1 holds the upper 4 and
    // UTCR2 the lower 8.
    uint16_t brd = 0;
    uint8_t utcr3 = 0;
    uint8_t utsr0 = 0;
    uint8_t utsr1 = 0;

    uint8_t tx_fifo[UART_TX_FIFO] = {};
    uint8_t tx_start = 0;
    uint8_t tx_len = 0;
    uint16_t rx_fifo[UART_RX_FIFO] = {};
    uint8_t rx_start = 0;
    uint8_t rx_len = 0;

    // Duration of a whole frame, derived from the line parameters. It paces the transmitter and
    // sets the length of the receive time-out.
    uint64_t char_transmit_time = 0;  // ns
    // Set after a break, so that the next item received marks the end of it.
    bool wait_break_end = false;
    Timer rx_timeout_timer;
    Timer tx_timer;
    /// While the character device has no room for the byte at the head of the transmit ring.
    guint tx_watch = 0;

    ~StrongARMUARTState() {
        // The watch holds a pointer to this object, so it must not outlive it.
        if (tx_watch) {
            g_source_remove(tx_watch);
        }
    }
};

// Derives both flags from the ring lengths alone, so it has to run after a length changes.
void strongarm_uart_update_status(StrongARMUARTState* s) {
    uint8_t utsr1 = 0;
    if (s->tx_len != UART_TX_FIFO) {
        utsr1 |= UTSR1_TNF;
    }
    if (s->rx_len != 0) {
        utsr1 |= UTSR1_RNE;
    }
    s->utsr1 = utsr1;
}

void strongarm_uart_update_int_status(StrongARMUARTState* s) {
    // Keeps the three event bits, which last until the guest clears them. The other bits are
    // conditions and are worked out afresh each time.
    uint8_t utsr0 = s->utsr0 & (UTSR0_REB | UTSR0_RBB | UTSR0_RID);
    // The transmit request needs the transmitter and its interrupt enabled, with at most 4 of the
    // 8 places in use. The receive request below needs more than 4 entries waiting.
    if ((s->utcr3 & UTCR3_TXE) && (s->utcr3 & UTCR3_TIE) && s->tx_len <= 4) {
        utsr0 |= UTSR0_TFS;
    }
    if ((s->utcr3 & UTCR3_RXE) && (s->utcr3 & UTCR3_RIE) && s->rx_len > 4) {
        utsr0 |= UTSR0_RFS;
    }
    // Looks at the first four entries, the next ones the guest will read, for a mark above the
    // character bits. The modulo follows the ring past its end: with rx_start at 10, the entries
    // are 10, 11, 0 and 1.
    for (int i = 0; i < s->rx_len && i < 4; i++) {
        if (s->rx_fifo[(s->rx_start + i) % UART_RX_FIFO] & ~0xff) {
            utsr0 |= UTSR0_EIF;
            break;
        }
    }
    s->utsr0 = utsr0;
    // A nonzero status raises the line, so a latched event such as RID interrupts whether or not
    // the receive interrupt is enabled.
    zova_set_irq(s->irq, utsr0);
}

void strongarm_uart_update_parameters(StrongARMUARTState* s) {
    SerialSetParams ssp{};
    // The speed cannot become 0, which the division below depends on: the largest divisor a guest
    // can write is 4095, giving 230400 / 4096 = 56.
    const int speed = 230400 / (s->brd + 1);
    int parity = 0;
    if (s->utcr0 & UTCR0_PE) {
        parity = 1;
        ssp.parity = (s->utcr0 & UTCR0_OES) ? 'E' : 'O';
    } else {
        ssp.parity = 'N';
    }
    ssp.stop_bits = (s->utcr0 & UTCR0_SBS) ? 2 : 1;
    ssp.data_bits = (s->utcr0 & UTCR0_DSS) ? 8 : 7;
    ssp.speed = speed;
    // Start bit, optional parity, data and stop bits. At 9600 baud with 8 data bits, no parity and
    // one stop bit, that is 10 bits of 104166 ns each, or 1041660 ns.
    const int frame_size = 1 + parity + ssp.data_bits + ssp.stop_bits;
    s->char_transmit_time = (1'000'000'000ULL / uint64_t(speed)) * uint64_t(frame_size);
    zova_chr_fe_ioctl(&s->chr, CHAR_IOCTL_SERIAL_SET_PARAMS, &ssp);
}

void strongarm_uart_rx_to(StrongARMUARTState* s) {
    // The guest may have emptied the ring before the timer fired, in which case there is nothing
    // to report.
    if (s->rx_len) {
        s->utsr0 |= UTSR0_RID;
        strongarm_uart_update_int_status(s);
    }
}

// Stores one entry but leaves the status registers alone, so callers update them afterwards. While
// the receiver is off, the character is dropped.
void strongarm_uart_rx_push(StrongARMUARTState* s, uint16_t c) {
    if ((s->utcr3 & UTCR3_RXE) == 0) {
        // rx disabled
        return;
    }
    if (s->wait_break_end) {
        s->utsr0 |= UTSR0_REB;
        s->wait_break_end = false;
    }
    if (s->rx_len < UART_RX_FIFO) {
        s->rx_fifo[(s->rx_start + s->rx_len) % UART_RX_FIFO] = c;
        s->rx_len++;
    } else {
        // The new character is lost, and the newest stored entry gets the overrun mark. The guest
        // meets the mark at the place in the stream where data is missing.
        s->rx_fifo[(s->rx_start + s->rx_len - 1) % UART_RX_FIFO] |= RX_FIFO_ROR;
    }
}

// Tells the character device how much it may deliver. With 3 entries the answer is 5, which fills
// the ring up to 8; from 8 to 11 it is one at a time; at 12 it is 0, and input waits until a read
// of UTDR makes room.
int strongarm_uart_can_receive(StrongARMUARTState* s) {
    if (s->rx_len == UART_RX_FIFO) {
        return 0;
    }
    // Let the timeout notice that the FIFO has filled up.
    if (s->rx_len < 8) {
        return 8 - s->rx_len;
    }
    return 1;
}

// Also called by the transmitter in loopback mode, with the byte it is sending.
void strongarm_uart_receive(StrongARMUARTState* s, const uint8_t* buf, int size) {
    for (int i = 0; i < size; i++) {
        strongarm_uart_rx_push(s, buf[i]);
    }
    // Three characters of silence after the last one received.
    timer_arm_ns(&s->rx_timeout_timer, zova_clock_now_ns(ZovaClockType::Virtual) + int64_t(s->char_transmit_time * 3));
    strongarm_uart_update_status(s);
    strongarm_uart_update_int_status(s);
}

void strongarm_uart_event(StrongARMUARTState* s, CharEvent event) {
    if (event == CHAR_EVENT_BREAK) {
        s->utsr0 |= UTSR0_RBB;
        // Pushed before wait_break_end is set, because the push would otherwise take the break
        // itself for the character that ends it. The entry is a zero character with the framing
        // mark.
        strongarm_uart_rx_push(s, RX_FIFO_FRE);
        s->wait_break_end = true;
        strongarm_uart_update_status(s);
        strongarm_uart_update_int_status(s);
    }
}

gboolean strongarm_uart_tx_ready(void*, GIOCondition, StrongARMUARTState* s);

/// Hands the byte at the head of the transmit ring to the character device without waiting for it. False when the
/// device has no room now: the byte stays at the head, and a watch sends it once there is room, so that a peer that
/// stops reading fills the ring, whose status the driver waits on, and never holds the guest in its register write.
bool strongarm_uart_put(StrongARMUARTState* s) {
    const uint8_t* byte = &s->tx_fifo[s->tx_start];
    if (zova_chr_fe_write_is_replayed(&s->chr)) {
        // Under record and replay the byte goes at once, so that the log has it at this instruction.
        zova_chr_fe_write_all(&s->chr, byte, 1);
        return true;
    }
    const int written = zova_chr_fe_write(&s->chr, byte, 1);
    // Only a full device leads to waiting. Other failures fall through to the final return, and
    // the byte counts as sent.
    if (written < 0 && errno == EAGAIN) {
        s->tx_watch =
            zova_chr_fe_add_watch(&s->chr, GIOCondition(G_IO_OUT | G_IO_HUP), hook<strongarm_uart_tx_ready>, s);
        // An id of zero means that no watch was made, so the blocking write below is the only way
        // to deliver the byte.
        if (s->tx_watch) {
            return false;
        }
        // A device that cannot say when it has room is waited for here.
        zova_chr_fe_write_all(&s->chr, byte, 1);
    }
    // Sent, or, with a device that has gone, lost as on the line.
    return true;
}

// Sends the head byte and, if more remain, arms the timer for the next. It is entered from the
// write of UTDR, the timer, the device watch and a state load. The check of tx_watch keeps these
// from sending the waiting byte twice.
void strongarm_uart_tx(StrongARMUARTState* s) {
    if (!s->tx_len || s->tx_watch) {
        return;  // nothing to send, or the head byte waits for the device
    }
    // Taken before the byte is handed over, so the next one is due a frame after the start of this
    // one.
    const uint64_t new_xmit_ts = uint64_t(zova_clock_now_ns(ZovaClockType::Virtual));
    if (s->utcr3 & UTCR3_LBM) {
        // Loopback takes the byte straight into the receive ring, and the character device does
        // not see it.
        strongarm_uart_receive(s, &s->tx_fifo[s->tx_start], 1);
    } else if (zova_chr_fe_backend_connected(&s->chr) && !strongarm_uart_put(s)) {
        // The byte stays at the head with its length unchanged, and strongarm_uart_tx_ready comes
        // back here later. Without a connected device the put is skipped and the byte is simply
        // taken off the ring.
        return;
    }
    s->tx_start = (s->tx_start + 1) % UART_TX_FIFO;
    s->tx_len--;
    if (s->tx_len) {
        timer_arm_ns(&s->tx_timer, int64_t(new_xmit_ts + s->char_transmit_time));
    }
    strongarm_uart_update_status(s);
    strongarm_uart_update_int_status(s);
}

gboolean strongarm_uart_tx_ready(void*, GIOCondition, StrongARMUARTState* s) {
    // Cleared first, since strongarm_uart_tx returns at once while it is set. Returning
    // G_SOURCE_REMOVE makes GLib drop this source, so the old id must not be kept; a new watch
    // made during the call has an id of its own.
    s->tx_watch = 0;
    strongarm_uart_tx(s);
    return G_SOURCE_REMOVE;
}

/// The transmitter forgets what it held: nothing is left to send, on the timer or once the device has room.
void strongarm_uart_tx_flush(StrongARMUARTState* s) {
    // Moving tx_start is not needed: with a length of 0 the ring is empty wherever it starts.
    s->tx_len = 0;
    timer_cancel(&s->tx_timer);
    if (s->tx_watch) {
        g_source_remove(s->tx_watch);
        s->tx_watch = 0;
    }
}

uint64_t strongarm_uart_read(StrongARMUARTState* s, hwaddr addr, unsigned) {
    switch (addr) {
    case UTCR0: return s->utcr0;
    case UTCR1: return s->brd >> 8;
    case UTCR2: return s->brd & 0xff;
    case UTCR3: return s->utcr3;
    case UTDR:
        if (s->rx_len != 0) {
            // The marks above the low 8 bits are returned together with the character.
            const uint16_t ret = s->rx_fifo[s->rx_start];
            s->rx_start = (s->rx_start + 1) % UART_RX_FIFO;
            s->rx_len--;
            strongarm_uart_update_status(s);
            strongarm_uart_update_int_status(s);
            // Asks the character device to offer input again. It may have stopped when
            // strongarm_uart_can_receive returned 0.
            zova_chr_fe_accept_input(&s->chr);
            return ret;
        }
        return 0;
    case UTSR0: return s->utsr0;
    case UTSR1: return s->utsr1;
    default: log_guest_error("strongarm_uart_read: Bad register 0x%016lx\n", uint64_t(addr)); return 0;
    }
}

void strongarm_uart_write(StrongARMUARTState* s, hwaddr addr, uint64_t value, unsigned) {
    switch (addr) {
    case UTCR0:
        s->utcr0 = value & 0x7f;
        strongarm_uart_update_parameters(s);
        break;
    case UTCR1:
        // Replaces the upper 4 bits and keeps the lower 8: with brd at 0x017, writing 1 gives
        // 0x117, a speed of 230400 / 280 = 822.
        s->brd = uint16_t((s->brd & 0xff) | ((value & 0xf) << 8));
        strongarm_uart_update_parameters(s);
        break;
    case UTCR2:
        s->brd = uint16_t((s->brd & 0xf00) | (value & 0xff));
        strongarm_uart_update_parameters(s);
        break;
    case UTCR3:
        s->utcr3 = value & 0x3f;
        if ((s->utcr3 & UTCR3_RXE) == 0) {
            // Switching the receiver off discards the unread characters, and switching the
            // transmitter off discards the unsent ones.
            s->rx_len = 0;
        }
        if ((s->utcr3 & UTCR3_TXE) == 0) {
            strongarm_uart_tx_flush(s);
        }
        strongarm_uart_update_status(s);
        strongarm_uart_update_int_status(s);
        break;
    case UTDR:
        // With the transmitter off or the ring full, the byte is dropped without a message; a
        // driver checks TNF in UTSR1 first.
        if ((s->utcr3 & UTCR3_TXE) && s->tx_len != UART_TX_FIFO) {
            s->tx_fifo[(s->tx_start + s->tx_len) % UART_TX_FIFO] = uint8_t(value);
            s->tx_len++;
            strongarm_uart_update_status(s);
            strongarm_uart_update_int_status(s);
            // A length of 1 means the ring was empty and nothing is under way, so the sender is
            // started here. With more in the ring, the timer or the watch already has the next
            // step.
            if (s->tx_len == 1) {
                strongarm_uart_tx(s);
            }
        }
        break;
    case UTSR0:
        // Written ones clear the three event bits. The condition bits ignore the write and change
        // when their cause does.
        s->utsr0 = s->utsr0 & ~(value & (UTSR0_REB | UTSR0_RBB | UTSR0_RID));
        strongarm_uart_update_int_status(s);
        break;
    default: log_guest_error("strongarm_uart_write: Bad register 0x%016lx\n", uint64_t(addr)); break;
    }
}

constexpr MemoryRegionOps strongarm_uart_ops{
    .read = hook<strongarm_uart_read>,
    .write = hook<strongarm_uart_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void strongarm_uart_init(StrongARMUARTState* s) {
    memory_region_init_with_ops(&s->iomem, s, &strongarm_uart_ops, s, "uart", 0x10000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->irq);
}

void strongarm_uart_realize(StrongARMUARTState* s, Error**) {
    timer_setup(&s->rx_timeout_timer, ZovaClockType::Virtual, SCALE_NS, [s] { strongarm_uart_rx_to(s); });
    timer_setup(&s->tx_timer, ZovaClockType::Virtual, SCALE_NS, [s] { strongarm_uart_tx(s); });
    // Done in realize because the "chardev" property has been set by then.
    zova_chr_fe_set_handlers(&s->chr, {strongarm_uart_can_receive, s}, {strongarm_uart_receive, s},
                             {strongarm_uart_event, s}, nullptr, nullptr, true);
}

void strongarm_uart_reset(StrongARMUARTState* s) {
    s->utcr0 = UTCR0_DSS;  // 8 data, no parity
    s->brd = 23;           // 9600
    // enable send & recv - this actually violates spec
    s->utcr3 = UTCR3_TXE | UTCR3_RXE;
    s->rx_len = 0;
    // The flush also removes a watch and a pending timer, which would otherwise act on the reset
    // ring.
    strongarm_uart_tx_flush(s);
    strongarm_uart_update_parameters(s);
    strongarm_uart_update_status(s);
    strongarm_uart_update_int_status(s);
}

int strongarm_uart_post_load(StrongARMUARTState* s, int) {
    // The positions and counts index the rings.
    if (s->tx_start >= UART_TX_FIFO || s->tx_len > UART_TX_FIFO || s->rx_start >= UART_RX_FIFO ||
        s->rx_len > UART_RX_FIFO) {
        // Rejects the load before the rings are touched: a start index of 8 in the transmit ring
        // would lie past its end. A length equal to the size is accepted, since it means a full
        // ring.
        return -1;
    }
    strongarm_uart_update_parameters(s);
    strongarm_uart_update_status(s);
    strongarm_uart_update_int_status(s);

    // A transmission was in progress: restart it.
    if (s->tx_len) {
        // Neither the timers nor the watch are saved. Without this call a ring that was loaded
        // with bytes would stay idle, since writing UTDR starts the sender only from an empty
        // ring.
        strongarm_uart_tx(s);
    }
    // Data was waiting: let the time-out come again.
    if (s->rx_len) {
        timer_arm_ns(&s->rx_timeout_timer,
                     zova_clock_now_ns(ZovaClockType::Virtual) + int64_t(s->char_transmit_time * 3));
    }
    return 0;
}

// The frame time and utsr1 are not listed because the post-load hook derives them from these
// fields.
constexpr VMStateField strongarm_uart_fields[] = {
    VMSTATE(StrongARMUARTState, utcr0),          VMSTATE(StrongARMUARTState, brd),
    VMSTATE(StrongARMUARTState, utcr3),          VMSTATE(StrongARMUARTState, utsr0),
    VMSTATE(StrongARMUARTState, tx_fifo),        VMSTATE(StrongARMUARTState, tx_start),
    VMSTATE(StrongARMUARTState, tx_len),         VMSTATE(StrongARMUARTState, rx_fifo),
    VMSTATE(StrongARMUARTState, rx_start),       VMSTATE(StrongARMUARTState, rx_len),
    VMSTATE(StrongARMUARTState, wait_break_end),
};
constexpr VMStateDescription strongarm_uart_vmstate{
    .name = TYPE_STRONGARM_UART,
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = hook<strongarm_uart_post_load>,
    .fields = strongarm_uart_fields,
};

constexpr Property strongarm_uart_properties[] = {
    PROPERTY(StrongARMUARTState, chr, "chardev"),
};

void strongarm_uart_class_init(DeviceClass* dc) {
    dc->desc = "StrongARM UART controller";
    auto* rc = RESETTABLE_CLASS(dc);
    rc->phases.hold = hook<strongarm_uart_reset>;
    dc->vmsd = &strongarm_uart_vmstate;
    dc->realize = hook<strongarm_uart_realize>;
    device_class_set_props(dc, strongarm_uart_properties);
}

const TypeRegistration<StrongARMUARTState> strongarm_uart_type{{
    .name = TYPE_STRONGARM_UART,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<strongarm_uart_init>,
    .class_init = hook<strongarm_uart_class_init>,
}};

// ---------------------------------------------------------------------------------------------------------------
// Synchronous serial port

enum { SSCR0 = 0x60, SSCR1 = 0x64, SSDR = 0x6c, SSSR = 0x74 };

constexpr uint16_t SSCR0_SSE = 1 << 7;
constexpr uint16_t SSCR1_RIE = 1 << 0;
constexpr uint16_t SSCR1_TIE = 1 << 1;
constexpr uint16_t SSCR1_LBM = 1 << 2;
constexpr uint16_t SSSR_TNF = 1 << 2;
constexpr uint16_t SSSR_RNE = 1 << 3;
constexpr uint16_t SSSR_TFS = 1 << 5;
constexpr uint16_t SSSR_RFS = 1 << 6;
constexpr uint16_t SSSR_ROR = 1 << 7;
// The overrun flag is the one status bit the guest can clear, by writing a one to it.
constexpr uint16_t SSSR_RW = SSSR_ROR;

// The field holds the size minus one, so 7 means 8 bits and the range is 1 to 16.
int sscr0_dss(uint16_t sscr0) { return (sscr0 & 0xf) + 1; }
bool sscr0_microwire(uint16_t sscr0) { return ((sscr0 >> 4) & 3) == 2; }

constexpr int SSP_RX_FIFO = 8;

// Transfers finish within the register write, so there is a receive ring but no transmit ring. The
// ring works as in the UART, with rx_start and rx_level.
struct StrongARMSSPState : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    SSIBus* bus = nullptr;
    uint16_t sscr[2] = {};
    uint16_t sssr = 0;
    uint16_t rx_fifo[SSP_RX_FIFO] = {};
    uint8_t rx_level = 0;
    uint8_t rx_start = 0;
};

// The overrun flag raises the interrupt without an enable, while the two FIFO requests each need
// theirs. The level is a mixture of bits, and what counts is whether it is zero.
void strongarm_ssp_int_update(StrongARMSSPState* s) {
    int level = 0;
    level |= (s->sssr & SSSR_ROR);
    level |= (s->sssr & SSSR_RFS) && (s->sscr[1] & SSCR1_RIE);
    level |= (s->sssr & SSSR_TFS) && (s->sscr[1] & SSCR1_TIE);
    zova_set_irq(s->irq, level);
}

void strongarm_ssp_fifo_update(StrongARMSSPState* s) {
    s->sssr &= ~SSSR_TFS;
    s->sssr &= ~SSSR_TNF;
    // While the port is disabled, both transmit flags stay clear and the receive flags are left as
    // they are.
    if (s->sscr[0] & SSCR0_SSE) {
        if (s->rx_level >= 4) {
            s->sssr |= SSSR_RFS;
        } else {
            s->sssr &= ~SSSR_RFS;
        }
        if (s->rx_level) {
            s->sssr |= SSSR_RNE;
        } else {
            s->sssr &= ~SSSR_RNE;
        }
        // TX FIFO is never filled, so it is always in underrun condition if SSP is enabled.
        s->sssr |= SSSR_TFS;
        s->sssr |= SSSR_TNF;
    }
    strongarm_ssp_int_update(s);
}

uint64_t strongarm_ssp_read(StrongARMSSPState* s, hwaddr addr, unsigned) {
    switch (addr) {
    case SSCR0: return s->sscr[0];
    case SSCR1: return s->sscr[1];
    case SSSR: return s->sssr;
    case SSDR: {
        // True when the enable bit is clear. The read then returns all ones and leaves the ring
        // alone, as it does for an empty ring below.
        if (~s->sscr[0] & SSCR0_SSE) {
            return 0xffffffff;
        }
        if (s->rx_level < 1) {
            log_guest_error("strongarm_ssp_read: SSP Rx Underrun\n");
            return 0xffffffff;
        }
        s->rx_level--;
        const uint32_t retval = s->rx_fifo[s->rx_start];
        s->rx_start = (s->rx_start + 1) % SSP_RX_FIFO;
        strongarm_ssp_fifo_update(s);
        return retval;
    }
    default: log_guest_error("strongarm_ssp_read: Bad register 0x%016lx\n", uint64_t(addr)); return 0;
    }
}

void strongarm_ssp_write(StrongARMSSPState* s, hwaddr addr, uint64_t value, unsigned) {
    switch (addr) {
    case SSCR0:
        // Bit 6 is not stored. Bit 7, the enable, is kept.
        s->sscr[0] = value & 0xffbf;
        // Sizes under 4 bits are reported but still used.
        if ((s->sscr[0] & SSCR0_SSE) && sscr0_dss(s->sscr[0]) < 4) {
            log_guest_error("strongarm_ssp_write: Wrong data size: %i bits\n", sscr0_dss(s->sscr[0]));
        }
        if (!(value & SSCR0_SSE)) {
            // Disabling the port drops the received words and clears the status, including a
            // latched overrun.
            s->sssr = 0;
            s->rx_level = 0;
        }
        strongarm_ssp_fifo_update(s);
        break;
    case SSCR1:
        s->sscr[1] = value & 0x2f;
        if (value & SSCR1_LBM) {
            log_unimp("strongarm_ssp_write: Attempt to use SSP LBM mode\n");
        }
        strongarm_ssp_fifo_update(s);
        break;
    case SSSR:
        s->sssr &= ~(value & SSSR_RW);
        strongarm_ssp_int_update(s);
        break;
    case SSDR: {
        uint32_t word = uint32_t(value);
        if (sscr0_microwire(s->sscr[0])) {
            // In this frame format the word sent is 8 bits wide whatever the size field says.
            word &= 0xff;
        } else {
            // Cut to the data size.
            word &= (1u << sscr0_dss(s->sscr[0])) - 1;
        }
        // With the port disabled the word is discarded and nothing reaches the bus.
        if (s->sscr[0] & SSCR0_SSE) {
            uint32_t readval;
            if (s->sscr[1] & SSCR1_LBM) {
                readval = word;
            } else {
                // The exchange is full duplex: each word sent brings one back, and the guest must
                // read it even when it only wants to send. After eight unread words the next reply
                // is lost and the overrun flag is set.
                readval = ssi_transfer(s->bus, word);
            }
            if (s->rx_level < SSP_RX_FIFO) {
                s->rx_fifo[(s->rx_start + s->rx_level) % SSP_RX_FIFO] = uint16_t(readval);
                s->rx_level++;
            } else {
                s->sssr |= SSSR_ROR;
            }
        }
        strongarm_ssp_fifo_update(s);
        break;
    }
    default: log_guest_error("strongarm_ssp_write: Bad register 0x%016lx\n", uint64_t(addr)); break;
    }
}

constexpr MemoryRegionOps strongarm_ssp_ops{
    .read = hook<strongarm_ssp_read>,
    .write = hook<strongarm_ssp_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

int strongarm_ssp_post_load(StrongARMSSPState* s, int) {
    // Checked before the ring is used, because a start index of 8 or more would read outside it. A
    // level of 8 is allowed and means a full ring.
    if (s->rx_start >= SSP_RX_FIFO || s->rx_level > SSP_RX_FIFO) {
        return -1;
    }
    // Derives the FIFO flags again from the loaded level and drives the interrupt line, which is
    // not saved.
    strongarm_ssp_fifo_update(s);
    return 0;
}

void strongarm_ssp_init(StrongARMSSPState* s) {
    sysbus_init_irq(s, &s->irq);
    memory_region_init_with_ops(&s->iomem, s, &strongarm_ssp_ops, s, "ssp", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    // The name is used again in sa1110_init to find this bus.
    s->bus = ssi_create_bus(s, "ssi");
}

void strongarm_ssp_reset(StrongARMSSPState* s) {
    s->sssr = 3;
    s->rx_start = 0;
    s->rx_level = 0;
}

constexpr VMStateField strongarm_ssp_fields[] = {
    VMSTATE(StrongARMSSPState, sscr),     VMSTATE(StrongARMSSPState, sssr),     VMSTATE(StrongARMSSPState, rx_fifo),
    VMSTATE(StrongARMSSPState, rx_start), VMSTATE(StrongARMSSPState, rx_level),
};
constexpr VMStateDescription strongarm_ssp_vmstate{
    .name = TYPE_STRONGARM_SSP,
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = hook<strongarm_ssp_post_load>,
    .fields = strongarm_ssp_fields,
};

void strongarm_ssp_class_init(DeviceClass* dc) {
    dc->desc = "StrongARM SSP controller";
    auto* rc = RESETTABLE_CLASS(dc);
    rc->phases.hold = hook<strongarm_ssp_reset>;
    dc->vmsd = &strongarm_ssp_vmstate;
}

const TypeRegistration<StrongARMSSPState> strongarm_ssp_type{{
    .name = TYPE_STRONGARM_SSP,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<strongarm_ssp_init>,
    .class_init = hook<strongarm_ssp_class_init>,
}};

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// The SoC

StrongARMState* sa1110_init(const char* cpu_type) {
    // Compares the beginning only, so a longer type name that starts this way is accepted. On a
    // mismatch the program ends, and callers need not handle a null result.
    if (!std::string_view(cpu_type).starts_with("sa1110")) {
        error_report_msg("Machine requires a SA1110 processor.");
        exit(1);
    }
    // Allocated here and handed to the caller; nothing in this function frees it.
    auto* s = new StrongARMState;
    s->cpu = ARM_CPU(cpu_create(cpu_type));

    // Created before the other peripherals because their interrupt outputs are connected to its
    // inputs.
    s->pic = sysbus_create_varargs(TYPE_STRONGARM_PIC, 0x90050000,
                                   {zdev_get_gpio_in(s->cpu, ARM_CPU_IRQ), zdev_get_gpio_in(s->cpu, ARM_CPU_FIQ)});

    sysbus_create_varargs("pxa25x-timer", 0x90000000,
                          {zdev_get_gpio_in(s->pic, 26), zdev_get_gpio_in(s->pic, 27), zdev_get_gpio_in(s->pic, 28),
                           zdev_get_gpio_in(s->pic, 29)});

    sysbus_create_simple(TYPE_STRONGARM_RTC, 0x90010000, zdev_get_gpio_in(s->pic, 31));

    s->gpio = sysbus_create_varargs(
        TYPE_STRONGARM_GPIO, 0x90040000,
        {zdev_get_gpio_in(s->pic, 0), zdev_get_gpio_in(s->pic, 1), zdev_get_gpio_in(s->pic, 2),
         zdev_get_gpio_in(s->pic, 3), zdev_get_gpio_in(s->pic, 4), zdev_get_gpio_in(s->pic, 5),
         zdev_get_gpio_in(s->pic, 6), zdev_get_gpio_in(s->pic, 7), zdev_get_gpio_in(s->pic, 8),
         zdev_get_gpio_in(s->pic, 9), zdev_get_gpio_in(s->pic, 10), zdev_get_gpio_in(s->pic, 11)});

    s->ppc = sysbus_create_varargs(TYPE_STRONGARM_PPC, 0x90060000, {});

    constexpr struct {
        hwaddr io_base;
        int irq;
    } uarts[] = {{0x80010000, 15}, {0x80030000, 16}, {0x80050000, 17}};
    for (size_t i = 0; i < std::size(uarts); i++) {
        Device* dev = zdev_new(TYPE_STRONGARM_UART);
        // Set before the realize, which installs the handlers on this device. The UART at
        // 0x80010000 gets serial port 0.
        zdev_prop_set_chr(dev, "chardev", serial_hd(int(i)));
        sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_fatal);
        sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, uarts[i].io_base);
        sysbus_connect_irq(SYS_BUS_DEVICE(dev), 0, zdev_get_gpio_in(s->pic, uarts[i].irq));
    }

    s->ssp = zdev_new(TYPE_STRONGARM_SSP);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(s->ssp), &error_fatal);
    sysbus_mmio_map(SYS_BUS_DEVICE(s->ssp), 0, 0x80070000);
    sysbus_connect_irq(SYS_BUS_DEVICE(s->ssp), 0, zdev_get_gpio_in(s->pic, 19));
    // Published in the state so that a board can attach its serial devices to the bus.
    s->ssp_bus = SSI_BUS(zdev_get_child_bus(s->ssp, "ssi"));

    return s;
}

}  // namespace zova
