// The Stellaris general-purpose timer module: halves A and B working as one 32-bit one-shot or periodic timer
// or as a 1 Hz real-time-clock counter, with an ADC trigger pulse on timer A timeouts. The 16-bit modes are
// not provided. There is one host timer for each half.

#include <algorithm>
#include <array>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Turns guest register writes into deadlines on the virtual clock, and expired deadlines back into
// status bits. The guest is expected to set config, mode and load first, because a rising enable
// bit in CTL makes gptm_reload read them to work out an absolute deadline and arm the host timer.
// When that timer expires, gptm_tick records the event in state, may pulse the trigger, and
// reloads unless the timer is one-shot. Register writes, ticks and reset all finish in
// gptm_update_irq, which keeps the interrupt line in step with state and mask.
constexpr const char* TYPE_STELLARIS_GPTM = "stellaris-gptm";

// RIS, MIS, TAR and TBR can be read but have no case in gptm_write, so a write to one of them is
// logged as a bad offset and changes nothing.
enum Reg : hwaddr {
    CONFIG = 0x00,
    TAMR = 0x04,
    TBMR = 0x08,
    CTL = 0x0c,
    IMR = 0x18,
    RIS = 0x1c,
    MIS = 0x20,
    ICR = 0x24,
    TAILR = 0x28,
    TBILR = 0x2c,
    TAMATCHR = 0x30,
    TBMATCHR = 0x34,
    TAPR = 0x38,
    TBPR = 0x3c,
    TAPMR = 0x40,
    TBPMR = 0x44,
    TAR = 0x48,
    TBR = 0x4c,
};

constexpr uint32_t CTL_TAEN = 1u << 0;
constexpr uint32_t CTL_TAOTE = 1u << 5;
constexpr uint32_t CTL_TBEN = 1u << 8;
constexpr uint32_t MODE_ONESHOT = 1u << 0;
constexpr uint32_t MODE_PWM = 0xa;
constexpr uint32_t STATE_TATO = 1u << 0;
constexpr uint32_t STATE_RTC = 1u << 3;

struct StellarisGPTM;

// Tells the shared gptm_tick which half has expired. The host timer callbacks hold pointers to
// these entries, so the device must stay at one address once it is realized.
struct StellarisGptmHalf {
    StellarisGPTM* owner = nullptr;
    int n = 0;
};

struct StellarisGPTM : SysBusDevice {
    MemoryRegion iomem;
    // 0 selects the 32-bit timer and 1 the real-time clock. Below 4 the halves act as a pair, and
    // TAILR and TAMATCHR then carry both 16-bit parts.
    uint32_t config = 0;
    uint32_t mode[2] = {};
    uint32_t control = 0;
    uint32_t state = 0;
    uint32_t mask = 0;
    // Register writes keep each entry within 16 bits, so the two can be joined by a shift and an
    // OR without overlap.
    uint32_t load[2] = {};
    uint32_t match[2] = {};
    uint32_t prescale[2] = {};
    uint32_t match_prescale[2] = {};
    uint32_t rtc = 0;
    // Latest deadline of each half, in absolute virtual nanoseconds.
    int64_t tick[2] = {};
    std::array<StellarisGptmHalf, 2> half;
    Timer timer[2];
    IRQ* irq = nullptr;
    IRQ* trigger = nullptr;
    Clock* clk = nullptr;
};

[[maybe_unused]] constexpr ObjectCast<StellarisGPTM> STELLARIS_GPTM{TYPE_STELLARIS_GPTM};

void gptm_update_irq(StellarisGPTM* s) { zova_set_irq(s->irq, (s->state & s->mask) != 0); }

void gptm_stop(StellarisGPTM* s, int n) { timer_cancel(&s->timer[n]); }

// With reset the period starts now, as when the guest enables the timer. Without it the period
// starts at the previous deadline, so a callback that runs late does not make a periodic timer
// drift.
void gptm_reload(StellarisGPTM* s, int n, bool reset) {
    int64_t tick = reset ? zova_clock_now_ns(ZovaClockType::Virtual) : s->tick[n];
    if (s->config == 0) {
        // One 32-bit timer of both halves.
        if (!clock_is_enabled(s->clk)) {
            timer_cancel(&s->timer[n]);  // a stopped clock never times out
            return;
        }
        // A load of 0 times out at every tick of the clock, never twice at one instant.
        const uint64_t count = std::max(uint64_t(s->load[1]) << 16 | s->load[0], uint64_t(1));
        // The lower bound of 1 ns also keeps the division below from a zero divisor.
        const uint64_t ns = std::max(clock_ticks_to_ns(s->clk, count), uint64_t(1));
        // Timeouts that the clock has already passed (a deadline loaded from a stream long before the clock, or a
        // host that fell behind) come together as one, on the same grid: catching up a period at a time could
        // take for ever.
        if (const int64_t now = zova_clock_now_ns(ZovaClockType::Virtual); !reset && tick < now) {
            // With a deadline of 1000, a period of 300 and the clock at 2000, behind is 1000,
            // three whole periods are skipped and tick becomes 1900; the addition below then gives
            // 2200, the first point of the grid after now.
            const uint64_t behind = uint64_t(now) - uint64_t(tick);
            tick = int64_t(uint64_t(tick) + behind / ns * ns);
        }
        // The room left is tested before the addition, since signed overflow is undefined; a
        // period that does not fit is pinned to the last representable instant.
        tick = ns > uint64_t(INT64_MAX - tick) ? INT64_MAX : tick + int64_t(ns);
    } else if (s->config == 1) {
        // The real-time clock counts seconds.
        tick += 1'000'000'000;
    } else if (s->mode[n] == MODE_PWM) {
        // PWM mode: nothing to do.
    } else {
        // Returning here leaves tick as it was and arms nothing, so an unsupported mode causes no
        // timeouts.
        log_unimp("GPTM: 16-bit timer mode unimplemented: 0x%x\n", s->mode[n]);
        return;
    }
    // Stored before arming because the next reload without reset counts on from this value.
    s->tick[n] = tick;
    timer_arm_ns(&s->timer[n], tick);
}

// Host timer callback for one half. The paired modes reload half 0 only, since timer A stands for
// both halves there.
void gptm_tick(StellarisGptmHalf* h) {
    StellarisGPTM* s = h->owner;
    const int n = h->n;
    if (s->config == 0) {
        s->state |= STATE_TATO;
        if (s->control & CTL_TAOTE) {
            zova_irq_pulse(s->trigger);
        }
        if (s->mode[0] & MODE_ONESHOT) {
            // The guest sees the timer as stopped, and its next CTL write with the bit set counts
            // as a change and starts a new run.
            s->control &= ~CTL_TAEN;
        } else {
            gptm_reload(s, 0, false);
        }
    } else if (s->config == 1) {
        s->rtc++;
        const uint32_t match = s->match[0] | s->match[1] << 16;
        // The count passes through 0 to match inclusive, so a match of 2 gives 0, 1, 2 and back to
        // 0, a cycle of three seconds. With a match of 0xffffffff the increment itself wraps to 0,
        // which the next test catches as well.
        if (s->rtc > match) {
            s->rtc = 0;
        }
        if (s->rtc == 0) {
            s->state |= STATE_RTC;
        }
        gptm_reload(s, 0, false);
    } else if (s->mode[n] == MODE_PWM) {
        // PWM mode: nothing to do.
    } else {
        log_unimp("GPTM: 16-bit timer mode unimplemented: 0x%x\n", s->mode[n]);
    }
    gptm_update_irq(s);
}

uint64_t gptm_read(StellarisGPTM* s, hwaddr offset, unsigned) {
    switch (offset) {
    case CONFIG: return s->config;
    case TAMR: return s->mode[0];
    case TBMR: return s->mode[1];
    case CTL: return s->control;
    case IMR: return s->mask;
    case RIS: return s->state;
    case MIS: return s->state & s->mask;
    case ICR: return 0;
    // In the paired modes, halves of 0x5678 and 0x1234 read back as 0x12345678; otherwise only the
    // low half is shown.
    case TAILR: return s->load[0] | (s->config < 4 ? s->load[1] << 16 : 0);
    case TBILR: return s->load[1];
    case TAMATCHR: return s->match[0] | (s->config < 4 ? s->match[1] << 16 : 0);
    case TBMATCHR: return s->match[1];
    case TAPR: return s->prescale[0];
    case TBPR: return s->prescale[1];
    case TAPMR: return s->match_prescale[0];
    case TBPMR: return s->match_prescale[1];
    case TAR:
        if (s->config == 1) {
            return s->rtc;
        }
        log_unimp("GPTM: read of TAR but timer read not supported\n");
        return 0;
    case TBR: log_unimp("GPTM: read of TBR but timer read not supported\n"); return 0;
    default: log_guest_error("GPTM: read at bad offset 0x02%lx\n", uint64_t(offset)); return 0;
    }
}

void gptm_write(StellarisGPTM* s, hwaddr offset, uint64_t value64, unsigned) {
    const uint32_t value = uint32_t(value64);
    switch (offset) {
    case CONFIG: s->config = value; break;
    case TAMR: s->mode[0] = value; break;
    case TBMR: s->mode[1] = value; break;
    case CTL: {
        const uint32_t old = s->control;
        s->control = value;
        // Only a change of the enable bit acts, so rewriting CTL with the bit still set does not
        // restart the running period.
        if ((old ^ value) & CTL_TAEN) {
            if (value & CTL_TAEN) {
                gptm_reload(s, 0, true);
            } else {
                gptm_stop(s, 0);
            }
        }
        // In the paired modes timer A's enable bit governs the whole timer, and this one is merely
        // stored.
        if (((old ^ value) & CTL_TBEN) && s->config >= 4) {
            if (value & CTL_TBEN) {
                gptm_reload(s, 1, true);
            } else {
                gptm_stop(s, 1);
            }
        }
        break;
    }
    case IMR: s->mask = value & 0x77; break;
    // Bits written as 1 are cleared and the others stay; the update at the end of the function
    // then lowers the line if no unmasked event is left.
    case ICR: s->state &= ~value; break;
    case TAILR:
        // A running deadline is not moved: the new load counts from the next reload.
        s->load[0] = value & 0xffff;
        if (s->config < 4) {
            s->load[1] = value >> 16;
        }
        break;
    case TBILR: s->load[1] = value & 0xffff; break;
    case TAMATCHR:
        s->match[0] = value & 0xffff;
        if (s->config < 4) {
            s->match[1] = value >> 16;
        }
        break;
    case TBMATCHR: s->match[1] = value & 0xffff; break;
    case TAPR: s->prescale[0] = value; break;
    case TBPR: s->prescale[1] = value; break;
    case TAPMR: s->match_prescale[0] = value; break;
    case TBPMR: s->match_prescale[1] = value; break;
    default: log_guest_error("GPTM: write at bad offset 0x02%lx\n", uint64_t(offset)); break;
    }
    gptm_update_irq(s);
}

constexpr MemoryRegionOps gptm_ops{
    .read = hook<gptm_read>,
    .write = hook<gptm_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
};

void stellaris_gptm_init(StellarisGPTM* s) {
    sysbus_init_irq(s, &s->irq);
    zdev_init_gpio_out(s, &s->trigger, 1);
    memory_region_init_with_ops(&s->iomem, s, &gptm_ops, s, "gptm", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    // The input is created here, ahead of realize, which refuses a device whose clock has no
    // source.
    s->clk = zdev_init_clock_in(s, "clk");
}

// Both halves stop and every register returns to zero, as at power-on: a timer left running would time out into
// a guest that has not yet set up its handler.
void stellaris_gptm_reset(StellarisGPTM* s) {
    for (int n = 0; n < 2; n++) {
        gptm_stop(s, n);
        s->tick[n] = 0;
    }
    for (uint32_t* pair : {s->mode, s->load, s->match, s->prescale, s->match_prescale}) {
        pair[0] = pair[1] = 0;
    }
    s->config = s->control = s->state = s->mask = s->rtc = 0;
    // Runs after state and mask are cleared, so the line goes low.
    gptm_update_irq(s);
}

void stellaris_gptm_realize(StellarisGPTM* s, Error** errp) {
    if (!clock_has_source(s->clk)) {
        error_set_msg(errp, "stellaris-gptm: clk must be connected");
        return;
    }
    for (int n = 0; n < 2; n++) {
        StellarisGptmHalf* h = &s->half[size_t(n)];
        // The entry is filled in before the callback that reads it is set up.
        h->owner = s;
        h->n = n;
        timer_setup(&s->timer[n], ZovaClockType::Virtual, SCALE_NS, [h] { gptm_tick(h); });
    }
}

// The order of the entries is the layout of the saved stream, and the unused entry holds eight
// bytes of it in place. Saving tick beside the timers lets a periodic run continue on its grid
// after loading; half is left out because realize fills it in.
constexpr VMStateField gptm_fields[] = {
    VMSTATE(StellarisGPTM, config),         VMSTATE(StellarisGPTM, mode),  VMSTATE(StellarisGPTM, control),
    VMSTATE(StellarisGPTM, state),          VMSTATE(StellarisGPTM, mask),  VMSTATE_UNUSED(8),
    VMSTATE(StellarisGPTM, load),           VMSTATE(StellarisGPTM, match), VMSTATE(StellarisGPTM, prescale),
    VMSTATE(StellarisGPTM, match_prescale), VMSTATE(StellarisGPTM, rtc),   VMSTATE(StellarisGPTM, tick),
    VMSTATE(StellarisGPTM, timer),          VMSTATE(StellarisGPTM, clk),
};
constexpr VMStateDescription gptm_vmstate{
    .name = "stellaris_gptm",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = gptm_fields,
};

void stellaris_gptm_class_init(DeviceClass* dc) {
    dc->vmsd = &gptm_vmstate;
    dc->realize = hook<stellaris_gptm_realize>;
    dc->reset = hook<stellaris_gptm_reset>;
}

const TypeRegistration<StellarisGPTM> stellaris_gptm_type{{
    .name = TYPE_STELLARIS_GPTM,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<stellaris_gptm_init>,
    .class_init = hook<stellaris_gptm_class_init>,
}};

}  // namespace
}  // namespace zova
