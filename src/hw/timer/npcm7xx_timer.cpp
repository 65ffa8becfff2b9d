// npcm7xx-timer: one timer module of the NPCM7xx BMC: five down-counting timers with an 8-bit prescaler, a shared
// interrupt status register and a two-stage watchdog whose second stage asks the clock controller for a reset.

#include <algorithm>
#include <cinttypes>
#include <limits>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/trace/trace.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/clock.h"
#include "machine/device/gpio.h"
#include "machine/device/irq.h"
#include "machine/device/resettable.h"
#include "machine/device/sysbus.h"

namespace zova {
namespace {

// Registers drive five timers and a watchdog, each held as a span or deadline in virtual-clock
// nanoseconds instead of a ticking count. Register writes start, stop or reload a base timer,
// whose host timer later calls the expiry function. A timer's expiry sets its bit in the shared
// status register and recomputes its interrupt line, while the watchdog keeps its flags in its own
// control register. Counts are converted to nanoseconds and back through the input clock's period
// and the prescaler, so a conversion has to use the prescaler value under which the time was
// computed. Init must run before anything else, as it sets the back pointers, host timers and
// clock.
inline constexpr char TYPE_NPCM7XX_TIMER[] = "npcm7xx-timer";
inline constexpr char NPCM7XX_WATCHDOG_RESET_GPIO_OUT[] = "npcm7xx-clk-watchdog-reset-gpio-out";

constexpr int NPCM7XX_TIMERS_PER_CTRL = 5;

// Registers come in pairs for timers 0 and 1 and again, 0x20 higher, for timers 2 and 3. Timer 4
// stands alone from 0x40, so a timer number can't be turned into an offset with one
// multiplication.
enum : hwaddr {
    NPCM7XX_TIMER_TCSR0 = 0x00,
    NPCM7XX_TIMER_TCSR1 = 0x04,
    NPCM7XX_TIMER_TICR0 = 0x08,
    NPCM7XX_TIMER_TICR1 = 0x0c,
    NPCM7XX_TIMER_TDR0 = 0x10,
    NPCM7XX_TIMER_TDR1 = 0x14,
    NPCM7XX_TIMER_TISR = 0x18,
    NPCM7XX_TIMER_WTCR = 0x1c,
    NPCM7XX_TIMER_TCSR2 = 0x20,
    NPCM7XX_TIMER_TCSR3 = 0x24,
    NPCM7XX_TIMER_TICR2 = 0x28,
    NPCM7XX_TIMER_TICR3 = 0x2c,
    NPCM7XX_TIMER_TDR2 = 0x30,
    NPCM7XX_TIMER_TDR3 = 0x34,
    NPCM7XX_TIMER_TCSR4 = 0x40,
    NPCM7XX_TIMER_TICR4 = 0x48,
    NPCM7XX_TIMER_TDR4 = 0x50,
};

constexpr uint32_t NPCM7XX_TCSR_CEN = 1u << 30;
constexpr uint32_t NPCM7XX_TCSR_IE = 1u << 29;
constexpr uint32_t NPCM7XX_TCSR_PERIODIC = 1u << 27;
constexpr uint32_t NPCM7XX_TCSR_CRST = 1u << 26;
// Set and cleared by the device as the timer starts and stops; a guest write to it is logged and
// dropped.
constexpr uint32_t NPCM7XX_TCSR_CACT = 1u << 25;
constexpr uint32_t NPCM7XX_TCSR_RSVD = 0x01ffff00;
constexpr uint32_t NPCM7XX_TCSR_PRESCALE = 0xff;
// Leaves CEN clear and the prescale field at 5, which divides the clock by 6.
constexpr uint32_t NPCM7XX_TCSR_RESET = 0x00000005;

constexpr uint32_t NPCM7XX_WTCR_WTR = 1u << 0;     // restart the count
constexpr uint32_t NPCM7XX_WTCR_WTRE = 1u << 1;    // second stage resets
constexpr uint32_t NPCM7XX_WTCR_WTRF = 1u << 2;    // reset flag
constexpr uint32_t NPCM7XX_WTCR_WTIF = 1u << 3;    // interrupt flag
constexpr uint32_t NPCM7XX_WTCR_WTIS_SHIFT = 4;    // interval select, 2 bits
constexpr uint32_t NPCM7XX_WTCR_WTIE = 1u << 6;    // interrupt enable
constexpr uint32_t NPCM7XX_WTCR_WTE = 1u << 7;     // enable
constexpr uint32_t NPCM7XX_WTCR_WTCLK_SHIFT = 10;  // prescale select, 2 bits
// Select value 1, which npcm7xx_watchdog_prescale turns into a factor of 256.
constexpr uint32_t NPCM7XX_WTCR_RESET_PRESCALE = 1u << NPCM7XX_WTCR_WTCLK_SHIFT;
constexpr int64_t NPCM7XX_WATCHDOG_STAGE2_CYCLES = 1024;

ZOVA_TRACE_EVENT(npcm7xx_timer_read, " %s offset: 0x%04lx value 0x%08lx");
ZOVA_TRACE_EVENT(npcm7xx_timer_write, "%s offset: 0x%04lx value 0x%08lx");
ZOVA_TRACE_EVENT(npcm7xx_timer_irq, "%s timer %d state %d");

struct NPCM7xxTimerCtrl;

// Just one of the two times is current: expires_ns while the timer runs, remaining_ns while it is
// stopped. Start and stop convert one into the other, so code that changes remaining_ns on a
// running timer must start it again for the change to count.
struct NPCM7xxBaseTimer {
    Timer qtimer;
    // Absolute virtual time of the deadline.
    int64_t expires_ns = 0;
    // Span still to run; zero or negative after a stop that came at or past the deadline.
    int64_t remaining_ns = 0;
};

struct NPCM7xxTimer {
    NPCM7xxTimerCtrl* ctrl = nullptr;
    IRQ* irq = nullptr;
    NPCM7xxBaseTimer base_timer;
    uint32_t tcsr = 0;
    // Reload count in prescaled cycles, kept as written.
    uint32_t ticr = 0;
};

struct NPCM7xxWatchdogTimer {
    NPCM7xxTimerCtrl* ctrl = nullptr;
    IRQ* irq = nullptr;
    IRQ* reset_signal = nullptr;
    NPCM7xxBaseTimer base_timer;
    uint32_t wtcr = 0;
};

struct NPCM7xxTimerCtrl : SysBusDevice {
    MemoryRegion iomem;
    Clock* clock = nullptr;
    // Bit i is set when timer i reaches zero, whether or not its interrupt is enabled. The
    // watchdog has no bit here.
    uint32_t tisr = 0;
    NPCM7xxTimer timer[NPCM7XX_TIMERS_PER_CTRL];
    NPCM7xxWatchdogTimer watchdog_timer;
};

// Must read the same clock that the host timers are set up with in npcm7xx_timer_init, as
// deadlines are passed to them as absolute times.
int64_t npcm7xx_timer_now() { return zova_clock_now_ns(ZovaClockType::Virtual); }

// The input clock's period is in units of 2^-32 ns; the product needs 128 bits.
int64_t npcm7xx_timer_cycles_to_ns(NPCM7xxTimerCtrl* s, int64_t cycles) {
    // With a 40 ns period, stored as 40 << 32, 6000 cycles give 240000 ns. A stopped clock has
    // period 0 and gives 0 ns, and a result too large for int64_t is held at the maximum.
    const __uint128_t ns = (__uint128_t(uint64_t(cycles)) * clock_get(s->clock)) >> 32;
    return ns > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(ns);
}

int64_t npcm7xx_timer_ns_to_cycles(NPCM7xxTimerCtrl* s, int64_t ns) {
    const uint64_t period = clock_get(s->clock);
    // A zero period would divide by zero, and a deadline already passed gives a negative span;
    // both count as no cycles left.
    if (period == 0 || ns <= 0) {
        return 0;
    }
    return int64_t((__uint128_t(uint64_t(ns)) << 32) / period);
}

void npcm7xx_base_timer_start(NPCM7xxBaseTimer* t) {
    t->expires_ns = npcm7xx_timer_now() + t->remaining_ns;
    timer_arm_ns(&t->qtimer, t->expires_ns);
}

// Expects expires_ns to hold the current deadline. The host timer is cancelled even when that
// deadline has passed, so its callback won't run and the caller has to handle a result of zero or
// less.
void npcm7xx_base_timer_stop(NPCM7xxBaseTimer* t) {
    timer_cancel(&t->qtimer);
    t->remaining_ns = t->expires_ns - npcm7xx_timer_now();
}

// The field holds the divisor minus one, so the result is 1 to 256 and can be divided by without a
// check.
uint32_t npcm7xx_tcsr_prescale(uint32_t tcsr) { return (tcsr & NPCM7XX_TCSR_PRESCALE) + 1; }

int64_t npcm7xx_timer_count_to_ns(NPCM7xxTimer* t, uint32_t count) {
    // A count of 1000 with a prescale field of 5 is 6000 cycles. The count is widened first
    // because a 32-bit count times 256 doesn't fit in 32 bits.
    return npcm7xx_timer_cycles_to_ns(t->ctrl, int64_t(count) * npcm7xx_tcsr_prescale(t->tcsr));
}

uint32_t npcm7xx_timer_ns_to_count(NPCM7xxTimer* t, int64_t ns) {
    return uint32_t(uint64_t(npcm7xx_timer_ns_to_cycles(t->ctrl, ns)) / npcm7xx_tcsr_prescale(t->tcsr));
}

// Valid just for a timer that is an element of its controller's array. The index is also its bit
// number in tisr.
int npcm7xx_timer_index(NPCM7xxTimer* t) { return int(t - t->ctrl->timer); }

// The line is a level worked out from IE and the status bit, so this must be called after a change
// to either. For timer 2 the status bit is 0x04.
void npcm7xx_timer_check_interrupt(NPCM7xxTimer* t) {
    NPCM7xxTimerCtrl* s = t->ctrl;
    const int index = npcm7xx_timer_index(t);
    const bool pending = (t->tcsr & NPCM7XX_TCSR_IE) && (s->tisr & (1u << index));
    zova_set_irq(t->irq, pending);
    trace_npcm7xx_timer_irq(object_get_canonical_path(s).c_str(), index, pending);
}

void npcm7xx_timer_start(NPCM7xxTimer* t) {
    if (t->tcsr & NPCM7XX_TCSR_CEN) {
        npcm7xx_base_timer_start(&t->base_timer);
    }
}

// Reached from the host timer's callback and also from a TCSR write that stops a timer whose
// deadline has passed. In the second case CEN is already clear.
void npcm7xx_timer_reached_zero(NPCM7xxTimer* t) {
    NPCM7xxTimerCtrl* s = t->ctrl;
    s->tisr |= 1u << npcm7xx_timer_index(t);
    if (t->tcsr & NPCM7XX_TCSR_PERIODIC) {
        // A reload of zero reaches zero again at the next prescaled cycle; on a stopped clock it never does.
        t->base_timer.remaining_ns = npcm7xx_timer_count_to_ns(t, std::max<uint32_t>(t->ticr, 1));
        if (t->base_timer.remaining_ns > 0) {
            // Goes through the CEN check, so a periodic timer that was just stopped gets its new
            // span but isn't armed.
            npcm7xx_timer_start(t);
        } else {
            // With no span to wait for, CEN stays set and a deadline of now makes TDR read 0.
            t->base_timer.expires_ns = npcm7xx_timer_now();
        }
    } else {
        // A one-shot timer disables itself, which the guest sees as CEN and CACT reading 0.
        t->tcsr &= ~(NPCM7XX_TCSR_CEN | NPCM7XX_TCSR_CACT);
    }
    npcm7xx_timer_check_interrupt(t);
}

void npcm7xx_timer_expired(NPCM7xxTimer* t) {
    if (t->tcsr & NPCM7XX_TCSR_CEN) {
        npcm7xx_timer_reached_zero(t);
    }
}

// No count is stored: it is derived at each read from the time left. A deadline that has passed
// but whose callback hasn't run yet reads as 0.
uint32_t npcm7xx_timer_read_tdr(NPCM7xxTimer* t) {
    const int64_t left =
        (t->tcsr & NPCM7XX_TCSR_CEN) ? t->base_timer.expires_ns - npcm7xx_timer_now() : t->base_timer.remaining_ns;
    return npcm7xx_timer_ns_to_count(t, left);
}

// The steps depend on their order: clean the value, read the count under the old settings, store
// the new ones, then act on what changed.
void npcm7xx_timer_write_tcsr(NPCM7xxTimer* t, uint32_t new_tcsr) {
    const uint32_t old_tcsr = t->tcsr;
    if (new_tcsr & NPCM7XX_TCSR_RSVD) {
        log_guest_error("npcm7xx_timer_write_tcsr: reserved bits in 0x%08x ignored\n", new_tcsr);
        new_tcsr &= ~NPCM7XX_TCSR_RSVD;
    }
    if (new_tcsr & NPCM7XX_TCSR_CACT) {
        log_guest_error("npcm7xx_timer_write_tcsr: read-only bits in 0x%08x ignored\n", new_tcsr);
        new_tcsr &= ~NPCM7XX_TCSR_CACT;
    }
    // CEN is dropped before the old and new states are compared, so this write counts as a stop if
    // the timer was running.
    if ((new_tcsr & NPCM7XX_TCSR_CRST) && (new_tcsr & NPCM7XX_TCSR_CEN)) {
        log_guest_error("npcm7xx_timer_write_tcsr: both CRST and CEN set; ignoring CEN.\n");
        new_tcsr &= ~NPCM7XX_TCSR_CEN;
    }

    // Must come before tcsr is replaced, since the conversion uses the stored prescaler and CEN.
    // With a 40 ns clock, 240000 ns left is 1000 counts at divisor 6; read after a change to
    // divisor 12 it would come out as 500.
    const uint32_t count = npcm7xx_timer_read_tdr(t);
    // CACT is carried over from the old value and changes below when CEN does.
    t->tcsr = (old_tcsr & NPCM7XX_TCSR_CACT) | new_tcsr;
    const bool was_running = old_tcsr & NPCM7XX_TCSR_CEN;
    const bool running = new_tcsr & NPCM7XX_TCSR_CEN;

    if ((old_tcsr ^ new_tcsr) & NPCM7XX_TCSR_PRESCALE) {
        // The count carries over at the new rate.
        t->base_timer.remaining_ns = npcm7xx_timer_count_to_ns(t, count);
        if (was_running && running) {
            npcm7xx_base_timer_start(&t->base_timer);
        }
    }
    // The status bit may already be set, so enabling IE can raise the line at once and disabling
    // it can drop it.
    if ((old_tcsr ^ new_tcsr) & NPCM7XX_TCSR_IE) {
        npcm7xx_timer_check_interrupt(t);
    }
    if (new_tcsr & NPCM7XX_TCSR_CRST) {
        t->base_timer.remaining_ns = npcm7xx_timer_count_to_ns(t, t->ticr);
        if (was_running && running) {
            npcm7xx_base_timer_start(&t->base_timer);
        }
        // CRST is a command, not a state, so it reads back as 0.
        t->tcsr &= ~NPCM7XX_TCSR_CRST;
    }
    if (was_running != running) {
        if (running) {
            t->tcsr |= NPCM7XX_TCSR_CACT;
            npcm7xx_base_timer_start(&t->base_timer);
        } else {
            t->tcsr &= ~NPCM7XX_TCSR_CACT;
            npcm7xx_base_timer_stop(&t->base_timer);
            // The deadline passed before the callback could run, and the stop has cancelled that
            // callback. Without this call the status bit and interrupt for this expiry would be
            // lost.
            if (t->base_timer.remaining_ns <= 0) {
                npcm7xx_timer_reached_zero(t);
            }
        }
    }
}

// A write starts the count over from the new value, even in the middle of a run; a stopped timer
// keeps the span until it is enabled.
void npcm7xx_timer_write_ticr(NPCM7xxTimer* t, uint32_t value) {
    t->ticr = value;
    t->base_timer.remaining_ns = npcm7xx_timer_count_to_ns(t, value);
    npcm7xx_timer_start(t);
}

void npcm7xx_timer_write_tisr(NPCM7xxTimerCtrl* s, uint32_t value) {
    // Writing 1 clears: with tisr at 0x05, writing 0x04 leaves 0x01, and just timer 2's line is
    // recomputed.
    s->tisr &= ~value;
    for (int i = 0; i < NPCM7XX_TIMERS_PER_CTRL; i++) {
        if (value & (1u << i)) {
            npcm7xx_timer_check_interrupt(&s->timer[i]);
        }
    }
}

int64_t npcm7xx_watchdog_prescale(uint32_t wtcr) {
    static constexpr int64_t factors[] = {1, 256, 2048, 65536};
    return factors[(wtcr >> NPCM7XX_WTCR_WTCLK_SHIFT) & 3];
}

int64_t npcm7xx_watchdog_stage1_cycles(uint32_t wtcr) {
    // The select doubles its exponent step, giving 2^14, 2^16, 2^18 or 2^20 cycles before
    // prescaling. With select 0 and the prescale set at reset, the stage lasts 16384 * 256 =
    // 4194304 cycles.
    return (int64_t(1) << (14 + 2 * ((wtcr >> NPCM7XX_WTCR_WTIS_SHIFT) & 3))) * npcm7xx_watchdog_prescale(wtcr);
}

// A new interval select takes effect when WTR is written with it; otherwise the span in progress
// is kept.
void npcm7xx_watchdog_write_wtcr(NPCM7xxWatchdogTimer* w, uint32_t value) {
    const uint32_t old = w->wtcr;
    // The flags are cleared by writing 1 and kept by writing 0.
    for (uint32_t flag : {NPCM7XX_WTCR_WTIF, NPCM7XX_WTCR_WTRF}) {
        // With 0x88 stored, writing 0x80 keeps WTIF and leaves 0x88, while writing 0x88 clears it
        // and leaves 0x80. A read followed by a write of the same value therefore clears the flags
        // that were set.
        value = (value & flag) ? value & ~flag : (value & ~flag) | (old & flag);
    }
    w->wtcr = value;
    if (value & NPCM7XX_WTCR_WTR) {
        // The restart bit isn't kept, so it reads as 0; the tests below use value, which still has
        // it.
        w->wtcr &= ~NPCM7XX_WTCR_WTR;
        timer_cancel(&w->base_timer.qtimer);
        w->base_timer.expires_ns = 0;
        w->base_timer.remaining_ns = npcm7xx_timer_cycles_to_ns(w->ctrl, npcm7xx_watchdog_stage1_cycles(value));
        if (value & NPCM7XX_WTCR_WTE) {
            npcm7xx_base_timer_start(&w->base_timer);
        }
    } else if ((old ^ value) & NPCM7XX_WTCR_WTE) {
        if (value & NPCM7XX_WTCR_WTE) {
            npcm7xx_base_timer_start(&w->base_timer);
        } else {
            npcm7xx_base_timer_stop(&w->base_timer);
        }
    }
}

// WTIF tells the two stages apart: clear means the first has just ended, set means the second has.
// If the guest clears WTIF during the second stage without a restart, the next expiry is handled
// as a first stage again.
void npcm7xx_watchdog_expired(NPCM7xxWatchdogTimer* w) {
    if (!(w->wtcr & NPCM7XX_WTCR_WTE)) {
        return;
    }
    if (!(w->wtcr & NPCM7XX_WTCR_WTIF)) {
        w->wtcr |= NPCM7XX_WTCR_WTIF;
        if (w->wtcr & NPCM7XX_WTCR_WTIE) {
            zova_irq_raise(w->irq);
        }
        // The second stage takes the prescaler as it is now: at factor 256 it lasts 1024 * 256 =
        // 262144 cycles.
        w->base_timer.remaining_ns =
            npcm7xx_timer_cycles_to_ns(w->ctrl, NPCM7XX_WATCHDOG_STAGE2_CYCLES * npcm7xx_watchdog_prescale(w->wtcr));
        npcm7xx_base_timer_start(&w->base_timer);
    } else if (w->wtcr & NPCM7XX_WTCR_WTRE) {
        w->wtcr |= NPCM7XX_WTCR_WTRF;
        zova_irq_raise(w->reset_signal);
    }
}

// Maps an offset to the timer it belongs to and the kind of register, or -1 for a hole.
enum class TimerReg { Tcsr, Ticr, Tdr };

// The caller must test the result before using kind, which is left unset for a hole. Offset 0x2c
// gives timer 3 and Ticr; 0x44 gives -1.
int npcm7xx_timer_decode(hwaddr reg, TimerReg* kind) {
    struct Slot {
        hwaddr offset;
        int timer;
        TimerReg kind;
    };
    static constexpr Slot slots[] = {
        {NPCM7XX_TIMER_TCSR0, 0, TimerReg::Tcsr}, {NPCM7XX_TIMER_TCSR1, 1, TimerReg::Tcsr},
        {NPCM7XX_TIMER_TCSR2, 2, TimerReg::Tcsr}, {NPCM7XX_TIMER_TCSR3, 3, TimerReg::Tcsr},
        {NPCM7XX_TIMER_TCSR4, 4, TimerReg::Tcsr}, {NPCM7XX_TIMER_TICR0, 0, TimerReg::Ticr},
        {NPCM7XX_TIMER_TICR1, 1, TimerReg::Ticr}, {NPCM7XX_TIMER_TICR2, 2, TimerReg::Ticr},
        {NPCM7XX_TIMER_TICR3, 3, TimerReg::Ticr}, {NPCM7XX_TIMER_TICR4, 4, TimerReg::Ticr},
        {NPCM7XX_TIMER_TDR0, 0, TimerReg::Tdr},   {NPCM7XX_TIMER_TDR1, 1, TimerReg::Tdr},
        {NPCM7XX_TIMER_TDR2, 2, TimerReg::Tdr},   {NPCM7XX_TIMER_TDR3, 3, TimerReg::Tdr},
        {NPCM7XX_TIMER_TDR4, 4, TimerReg::Tdr},
    };
    for (const Slot& slot : slots) {
        if (slot.offset == reg) {
            *kind = slot.kind;
            return slot.timer;
        }
    }
    return -1;
}

uint64_t npcm7xx_timer_read(NPCM7xxTimerCtrl* s, hwaddr offset, unsigned) {
    const hwaddr reg = offset & ~hwaddr(3);
    uint64_t value = 0;
    TimerReg kind;
    if (reg == NPCM7XX_TIMER_TISR) {
        value = s->tisr;
    } else if (reg == NPCM7XX_TIMER_WTCR) {
        value = s->watchdog_timer.wtcr;
    } else if (int i = npcm7xx_timer_decode(reg, &kind); i >= 0) {
        NPCM7xxTimer* t = &s->timer[i];
        value = kind == TimerReg::Tcsr ? t->tcsr : kind == TimerReg::Ticr ? t->ticr : npcm7xx_timer_read_tdr(t);
    } else {
        // The guest gets 0 for an invalid offset.
        log_guest_error("npcm7xx_timer_read: invalid offset 0x%04" PRIx64 "\n", uint64_t(offset));
    }
    trace_npcm7xx_timer_read(object_get_canonical_path(s).c_str(), offset, value);
    return value;
}

void npcm7xx_timer_write(NPCM7xxTimerCtrl* s, hwaddr offset, uint64_t v, unsigned) {
    trace_npcm7xx_timer_write(object_get_canonical_path(s).c_str(), offset, v);
    const hwaddr reg = offset & ~hwaddr(3);
    const uint32_t value = uint32_t(v);
    TimerReg kind;
    if (reg == NPCM7XX_TIMER_TISR) {
        npcm7xx_timer_write_tisr(s, value);
    } else if (reg == NPCM7XX_TIMER_WTCR) {
        npcm7xx_watchdog_write_wtcr(&s->watchdog_timer, value);
    } else if (int i = npcm7xx_timer_decode(reg, &kind); i >= 0) {
        switch (kind) {
        case TimerReg::Tcsr: npcm7xx_timer_write_tcsr(&s->timer[i], value); break;
        case TimerReg::Ticr: npcm7xx_timer_write_ticr(&s->timer[i], value); break;
        case TimerReg::Tdr:
            log_guest_error("npcm7xx_timer_write: register @ 0x%04" PRIx64 " is read-only\n", uint64_t(offset));
            break;
        }
    } else {
        log_guest_error("npcm7xx_timer_write: invalid offset 0x%04" PRIx64 "\n", uint64_t(offset));
    }
}

constexpr MemoryRegionOps npcm7xx_timer_ops{
    .read = hook<npcm7xx_timer_read>,
    .write = hook<npcm7xx_timer_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

// Changes state but no interrupt line; the lines are lowered in the hold phase.
void npcm7xx_timer_enter_reset(NPCM7xxTimerCtrl* s, ResetType) {
    for (NPCM7xxTimer& t : s->timer) {
        timer_cancel(&t.base_timer.qtimer);
        t.base_timer.expires_ns = 0;
        t.base_timer.remaining_ns = 0;
        t.tcsr = NPCM7XX_TCSR_RESET;
        t.ticr = 0;
    }
    // The reset flag tells the firmware that the watchdog caused this reset.
    s->watchdog_timer.wtcr = (s->watchdog_timer.wtcr & NPCM7XX_WTCR_WTRF) | NPCM7XX_WTCR_RESET_PRESCALE;
    s->tisr = 0;
}

// The enter phase has cleared IE and tisr, so low is also what npcm7xx_timer_check_interrupt would
// work out for each timer.
void npcm7xx_timer_hold_reset(NPCM7xxTimerCtrl* s) {
    for (NPCM7xxTimer& t : s->timer) {
        zova_irq_lower(t.irq);
    }
    zova_irq_lower(s->watchdog_timer.irq);
}

void npcm7xx_timer_init(NPCM7xxTimerCtrl* s) {
    for (NPCM7xxTimer& t : s->timer) {
        t.ctrl = s;
        // The callback captures a pointer to the array element, not the loop's reference, which is
        // gone by the time it runs. The element is part of the controller, so the pointer stays
        // good as long as the controller does.
        timer_setup(&t.base_timer.qtimer, ZovaClockType::Virtual, SCALE_NS, [t = &t] { npcm7xx_timer_expired(t); });
        sysbus_init_irq(s, &t.irq);
    }
    NPCM7xxWatchdogTimer* w = &s->watchdog_timer;
    w->ctrl = s;
    timer_setup(&w->base_timer.qtimer, ZovaClockType::Virtual, SCALE_NS, [w] { npcm7xx_watchdog_expired(w); });
    // Registered after the five timer lines, which makes it the sixth interrupt.
    sysbus_init_irq(s, &w->irq);
    memory_region_init_with_ops(&s->iomem, s, &npcm7xx_timer_ops, s, TYPE_NPCM7XX_TIMER, 4 * 1024);
    sysbus_init_mmio(s, &s->iomem);
    zdev_init_gpio_out_named(s, &w->reset_signal, NPCM7XX_WATCHDOG_RESET_GPIO_OUT, 1);
    s->clock = zdev_init_clock_in(s, "clock");
}

constexpr VMStateField npcm7xx_base_timer_fields[] = {
    VMSTATE(NPCM7xxBaseTimer, qtimer),
    VMSTATE(NPCM7xxBaseTimer, expires_ns),
    VMSTATE(NPCM7xxBaseTimer, remaining_ns),
};
constexpr VMStateDescription vmstate_npcm7xx_base_timer{
    .name = "npcm7xx-base-timer",
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = npcm7xx_base_timer_fields,
};

// The ctrl and irq pointers are left out because npcm7xx_timer_init sets them on the receiving
// side.
constexpr VMStateField npcm7xx_timer_fields[] = {
    VMSTATE_STRUCT(NPCM7xxTimer, base_timer, vmstate_npcm7xx_base_timer),
    VMSTATE(NPCM7xxTimer, tcsr),
    VMSTATE(NPCM7xxTimer, ticr),
};
constexpr VMStateDescription vmstate_npcm7xx_timer{
    .name = "npcm7xx-timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = npcm7xx_timer_fields,
};

constexpr VMStateField npcm7xx_watchdog_timer_fields[] = {
    VMSTATE_STRUCT(NPCM7xxWatchdogTimer, base_timer, vmstate_npcm7xx_base_timer),
    VMSTATE(NPCM7xxWatchdogTimer, wtcr),
};
constexpr VMStateDescription vmstate_npcm7xx_watchdog_timer{
    .name = "npcm7xx-watchdog-timer",
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = npcm7xx_watchdog_timer_fields,
};

// The saved times are in nanoseconds and turn back into counts through the clock's period, so the
// clock is saved with them.
constexpr VMStateField npcm7xx_timer_ctrl_fields[] = {
    VMSTATE(NPCM7xxTimerCtrl, tisr),
    VMSTATE(NPCM7xxTimerCtrl, clock),
    VMSTATE_STRUCT(NPCM7xxTimerCtrl, timer, vmstate_npcm7xx_timer),
    VMSTATE_STRUCT(NPCM7xxTimerCtrl, watchdog_timer, vmstate_npcm7xx_watchdog_timer),
};
constexpr VMStateDescription vmstate_npcm7xx_timer_ctrl{
    .name = "npcm7xx-timer-ctrl",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = npcm7xx_timer_ctrl_fields,
};

void npcm7xx_timer_class_init(DeviceClass* dc) {
    ResettableClass* rc = RESETTABLE_CLASS(dc);
    dc->desc = "NPCM7xx Timer Controller";
    dc->vmsd = &vmstate_npcm7xx_timer_ctrl;
    rc->phases.enter = hook<npcm7xx_timer_enter_reset>;
    rc->phases.hold = hook<npcm7xx_timer_hold_reset>;
}

const TypeRegistration<NPCM7xxTimerCtrl> npcm7xx_timer_type{{
    .name = TYPE_NPCM7XX_TIMER,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<npcm7xx_timer_init>,
    .class_init = hook<npcm7xx_timer_class_init>,
}};

}  // namespace
}  // namespace zova
