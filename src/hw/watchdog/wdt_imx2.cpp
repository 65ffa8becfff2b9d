// The i.MX2 watchdog: a timeout in half seconds, a two-word service sequence, a reset status register, an
// optional pre-timeout interrupt and control bits that can be written only once.

#include "base/vmstate/vmstate.h"
#include "hw/watchdog/watchdog.h"
#include "machine/device/properties.h"
#include "machine/device/ptimer.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Two 2 Hz one-shot timers drive this device: one runs down to the watchdog action, the other to
// an interrupt some half seconds earlier. A write to WCR starts the main timer again from WT, and
// the two service words in WSR reload its count; either way the interrupt timer is then worked out
// from what the main one has left. Lock flags record which control bits the guest has already used
// up, and reset alone clears them.
constexpr const char* TYPE_IMX2_WDT = "imx2.wdt";

enum Reg : hwaddr { WCR = 0x0, WSR = 0x2, WRSR = 0x4, WICR = 0x6, WMCR = 0x8 };

constexpr uint16_t WCR_WDZST = 1u << 0;
constexpr uint16_t WCR_WDBG = 1u << 1;
constexpr uint16_t WCR_WDE = 1u << 2;
constexpr uint16_t WCR_WDT = 1u << 3;
constexpr uint16_t WCR_SRS = 1u << 4;
constexpr uint16_t WCR_WDA = 1u << 5;
constexpr uint16_t WCR_WDW = 1u << 7;
// These bits take their value from the first write to WCR after reset, whatever that value is.
constexpr uint16_t WCR_LOCK_MASK = WCR_WDZST | WCR_WDBG | WCR_WDW;
// The timeout field is the upper byte: 0x1234 gives 0x12, or 18, which stands for 19 half seconds.
constexpr uint16_t wcr_wt(uint16_t wcr) { return wcr >> 8; }

constexpr uint16_t WSR_SEQ1 = 0x5555;
constexpr uint16_t WSR_SEQ2 = 0xaaaa;

constexpr uint16_t WRSR_SFTW = 1u << 0;
constexpr uint16_t WRSR_TOUT = 1u << 1;

constexpr uint16_t WICR_WIE = 1u << 15;
constexpr uint16_t WICR_WTIS = 1u << 14;
constexpr uint16_t WICR_WICT = 0xff;
constexpr uint16_t WICR_MASK = WICR_WIE | WICR_WTIS | WICR_WICT;

constexpr uint16_t WMCR_PDE = 1u << 0;

/// A count of 0 found by a change does not trigger, a reload waits for the next tick, and reads round up.
constexpr uint8_t IMX2_WDT_POLICY =
    PTIMER_POLICY_NO_IMMEDIATE_TRIGGER | PTIMER_POLICY_NO_IMMEDIATE_RELOAD | PTIMER_POLICY_NO_COUNTER_ROUND_DOWN;

struct Imx2Wdt : SysBusDevice {
    MemoryRegion mmio;
    IRQ* irq = nullptr;
    PTimerPtr timer;
    PTimerPtr itimer;
    bool pretimeout_support = false;
    // The first two flags are set by any first write to WICR (with pre-timeout support) or WCR;
    // the last two only once the guest has written a 1 to WDE or WDT.
    bool wicr_locked = false;
    bool wcr_locked = false;
    bool wcr_wde_locked = false;
    bool wcr_wdt_locked = false;
    uint16_t wcr = 0;
    uint16_t wsr = 0;
    uint16_t wrsr = 0;
    uint16_t wicr = 0;
    uint16_t wmcr = 0;
};

// The status bit and the interrupt line stay up until the guest writes a 1 to WTIS.
void imx2_wdt_interrupt(Imx2Wdt* s) {
    s->wicr |= WICR_WTIS;
    zova_irq_raise(s->irq);
}

void imx2_wdt_expired(Imx2Wdt* s) {
    // The cause is stored before the action, so a guest that keeps running under the chosen action
    // can read it in WRSR. The assignment also drops an earlier software cause.
    s->wrsr = WRSR_TOUT;
    if (s->wcr & WCR_WDE) {
        watchdog_perform_action();
    }
}

void imx2_wdt_reset(Imx2Wdt* s) {
    // A ptimer may be changed only between begin and commit, here and in every other method that
    // touches one.
    ptimer_transaction_begin(s->timer.get());
    ptimer_stop(s->timer.get());
    ptimer_transaction_commit(s->timer.get());
    if (s->pretimeout_support) {
        ptimer_transaction_begin(s->itimer.get());
        ptimer_stop(s->itimer.get());
        ptimer_transaction_commit(s->itimer.get());
    }
    s->wicr_locked = false;
    s->wcr_locked = false;
    s->wcr_wde_locked = false;
    s->wcr_wdt_locked = false;
    // WDE is clear and WT is 0, so nothing counts until the guest enables the watchdog.
    s->wcr = WCR_WDA | WCR_SRS;
    s->wsr = 0;
    s->wrsr &= ~(WRSR_TOUT | WRSR_SFTW);
    // The interrupt is off, with a lead of 4 half seconds, or two seconds, already filled in.
    s->wicr = 0x0004;
    s->wmcr = WMCR_PDE;
}

uint64_t imx2_wdt_read(Imx2Wdt* s, hwaddr addr, unsigned) {
    switch (addr) {
    case WCR: return s->wcr;
    case WSR: return s->wsr;
    case WRSR: return s->wrsr;
    case WICR: return s->wicr;
    case WMCR: return s->wmcr;
    default: return 0;
    }
}

// Sets the interrupt timer to the main count less the lead. With WT at 9 the main timer starts at
// 10; a lead of 4 leaves 6, so the interrupt comes after 3 seconds and the timeout after 5. The
// main timer's own transaction must be committed first, because its count is read here.
void imx2_wdt_update_itimer(Imx2Wdt* s, bool start) {
    const bool running = (s->wcr & WCR_WDE) && wcr_wt(s->wcr);
    const bool enabled = s->wicr & WICR_WIE;
    ptimer_transaction_begin(s->itimer.get());
    if (start || !enabled) {
        ptimer_stop(s->itimer.get());
    }
    if (running && enabled) {
        const uint64_t count = ptimer_get_count(s->timer.get());
        const uint64_t pretimeout = s->wicr & WICR_WICT;
        // A count not above the pre-timeout starts nothing, or the interrupt would repeat at once.
        if (count > pretimeout) {
            ptimer_set_count(s->itimer.get(), count - pretimeout);
            if (start) {
                ptimer_run(s->itimer.get(), true);
            }
        }
    }
    ptimer_transaction_commit(s->itimer.get());
}

// With start set, the timer is stopped, loaded and run as a one-shot; if WDE is clear or WT is 0,
// it stays stopped. Without it, only the count is replaced, and a running timer goes on from
// there.
void imx2_wdt_update_timer(Imx2Wdt* s, bool start) {
    ptimer_transaction_begin(s->timer.get());
    if (start) {
        ptimer_stop(s->timer.get());
    }
    if ((s->wcr & WCR_WDE) && wcr_wt(s->wcr)) {
        // WT counts half seconds less one.
        ptimer_set_count(s->timer.get(), wcr_wt(s->wcr) + 1u);
        if (start) {
            ptimer_run(s->timer.get(), true);
        }
    }
    ptimer_transaction_commit(s->timer.get());
    if (s->pretimeout_support) {
        imx2_wdt_update_itimer(s, start);
    }
}

void imx2_wdt_write(Imx2Wdt* s, hwaddr addr, uint64_t value64, unsigned) {
    uint16_t value = uint16_t(value64);
    switch (addr) {
    case WCR:
        if (s->wcr_locked) {
            // With 0x0082 in the register, a later write of 0x0A35 becomes 0x0AB6: the three
            // locked bits come from the old value, the rest from the new one.
            value = uint16_t((value & ~WCR_LOCK_MASK) | (s->wcr & WCR_LOCK_MASK));
        }
        s->wcr_locked = true;
        // WDE works one way: once set, it is forced into every later write, so the guest cannot
        // turn the watchdog off before a reset. WDT follows the same rule.
        if (s->wcr_wde_locked) {
            value |= WCR_WDE;
        } else if (value & WCR_WDE) {
            s->wcr_wde_locked = true;
        }
        if (s->wcr_wdt_locked) {
            value |= WCR_WDT;
        } else if (value & WCR_WDT) {
            s->wcr_wdt_locked = true;
        }
        s->wcr = value;
        if (!(value & WCR_SRS)) {
            s->wrsr = WRSR_SFTW;
        }
        // Acts at once when WDA and SRS are both clear, or when the watchdog is enabled with no
        // timeout: 0x0034 has WDE set and WT at 0. Most actions return, so the code below still
        // runs.
        if (!(value & (WCR_WDA | WCR_SRS)) || (!wcr_wt(value) && (value & WCR_WDE))) {
            watchdog_perform_action();
        }
        // SRS reads as 1 again once the request has been handled.
        s->wcr |= WCR_SRS;
        imx2_wdt_update_timer(s, true);
        break;
    case WSR:
        // The two words must be consecutive writes to WSR; any other value in between breaks the
        // pair. Storing the second word ends the sequence, so the next service has to begin with
        // 0x5555 again.
        if (s->wsr == WSR_SEQ1 && value == WSR_SEQ2) {
            imx2_wdt_update_timer(s, false);
        }
        s->wsr = value;
        break;
    case WRSR: break;
    case WICR:
        if (!s->pretimeout_support) {
            return;
        }
        value &= WICR_MASK;
        // After the first write only the acknowledgement gets through. With 0xC004 stored, a write
        // of 0x4000 keeps the enable bit and the lead, clears WTIS and leaves 0x8004.
        if (s->wicr_locked) {
            value &= WICR_WTIS;
            value |= s->wicr & (WICR_WIE | WICR_WICT);
        }
        // A pending WTIS is carried over, so that writing 0 to it does not lose the interrupt.
        s->wicr = value | (s->wicr & WICR_WTIS);
        if (value & WICR_WTIS) {
            s->wicr &= ~WICR_WTIS;
            zova_irq_lower(s->irq);
        }
        imx2_wdt_update_itimer(s, true);
        s->wicr_locked = true;
        break;
    case WMCR: s->wmcr = value & WMCR_PDE; break;
    default: break;
    }
}

// The handlers see 16-bit accesses only, matching the five halfword registers in the 10-byte
// region.
constexpr MemoryRegionOps imx2_wdt_ops{
    .read = hook<imx2_wdt_read>,
    .write = hook<imx2_wdt_write>,
    .endianness = DEVICE_ENDIAN_NATIVE,
    .impl = {.min_access_size = 2, .max_access_size = 2},
};

// Two ticks a second make one count equal to one half second, the unit of both WT and WICT. The
// caller takes ownership of the returned timer.
PTimer* imx2_wdt_new_timer(Callback<void()> callback) {
    PTimer* t = ptimer_init(std::move(callback), IMX2_WDT_POLICY);
    ptimer_transaction_begin(t);
    ptimer_set_freq(t, 2);
    ptimer_set_limit(t, 0xff, true);
    ptimer_transaction_commit(t);
    return t;
}

void imx2_wdt_realize(Imx2Wdt* s, Error**) {
    memory_region_init_with_ops(&s->mmio, s, &imx2_wdt_ops, s, TYPE_IMX2_WDT, 10);
    sysbus_init_mmio(s, &s->mmio);
    sysbus_init_irq(s, &s->irq);
    s->timer.reset(imx2_wdt_new_timer([s] { imx2_wdt_expired(s); }));
    // Made also without pre-timeout support, where it never runs, so that the saved state has one shape.
    s->itimer.reset(imx2_wdt_new_timer([s] { imx2_wdt_interrupt(s); }));
}

// The lock flags travel with the registers; without them a restored guest could write its
// once-only bits again. The pre-timeout property is not saved, so both sides must be configured
// alike.
constexpr VMStateField imx2_wdt_fields[] = {
    VMSTATE(Imx2Wdt, timer),
    VMSTATE(Imx2Wdt, itimer),
    VMSTATE(Imx2Wdt, wicr_locked),
    VMSTATE(Imx2Wdt, wcr_locked),
    VMSTATE(Imx2Wdt, wcr_wde_locked),
    VMSTATE(Imx2Wdt, wcr_wdt_locked),
    VMSTATE(Imx2Wdt, wcr),
    VMSTATE(Imx2Wdt, wsr),
    VMSTATE(Imx2Wdt, wrsr),
    VMSTATE(Imx2Wdt, wmcr),
    VMSTATE(Imx2Wdt, wicr),
};
constexpr VMStateDescription imx2_wdt_vmstate{
    .name = TYPE_IMX2_WDT,
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = imx2_wdt_fields,
};

constexpr Property imx2_wdt_properties[] = {
    PROPERTY(Imx2Wdt, pretimeout_support, "pretimeout-support", false),
};

void imx2_wdt_class_init(DeviceClass* dc) {
    device_class_set_props(dc, imx2_wdt_properties);
    dc->realize = hook<imx2_wdt_realize>;
    dc->reset = hook<imx2_wdt_reset>;
    dc->vmsd = &imx2_wdt_vmstate;
    dc->desc = "i.MX2 watchdog timer";
    dc->categories |= DEVICE_CATEGORY_WATCHDOG;
}

const TypeRegistration<Imx2Wdt> imx2_wdt_type{{
    .name = TYPE_IMX2_WDT,
    .parent = TYPE_SYS_BUS_DEVICE,
    .class_init = hook<imx2_wdt_class_init>,
}};

}  // namespace
}  // namespace zova
