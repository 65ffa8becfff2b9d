// The generic watchdog of Arm server systems: a refresh frame and a control frame, a 48-bit offset counted at
// 62.5 MHz, a first stage that interrupts and a second stage that carries out the watchdog action.

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/watchdog/watchdog.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"
#include "schema/run_state.h"

namespace zova {
namespace {

// A guest sees two register frames here, and both act on one set of registers and one
// virtual-clock timer. A write that refreshes, enables or sets the offset goes through
// sbsa_gwdt_update_timer(), which turns the 48-bit offset into nanoseconds and arms the timer. The
// first expiry sets WS0, raises the interrupt and arms the same offset again; the second sets WS1
// and runs the watchdog action. WS0 alone tells the two stages apart, so clearing it takes the
// device back to the first.
constexpr char TYPE_WDT_SBSA[] = "sbsa_gwdt";

constexpr uint64_t SBSA_TIMER_FREQ = 62500000;  // 62.5 MHz: one offset tick is 16 ns.
constexpr uint32_t SBSA_GWDT_ID = 0x1043B;

// WRR and WCS share offset 0 because they sit in different frames, each with its own read and
// write handler. W_IIDR answers in both.
enum : hwaddr {
    SBSA_GWDT_WRR = 0x000,
    SBSA_GWDT_WCS = 0x000,
    SBSA_GWDT_WOR = 0x008,
    SBSA_GWDT_WORU = 0x00C,
    SBSA_GWDT_WCV = 0x010,
    SBSA_GWDT_WCVU = 0x014,
    SBSA_GWDT_W_IIDR = 0xFCC,
};

// WCS reads 0x1 while the first stage runs, 0x3 once it has expired and 0x7 after the second.
constexpr uint32_t SBSA_GWDT_WCS_EN = 1u << 0;
constexpr uint32_t SBSA_GWDT_WCS_WS0 = 1u << 1;
constexpr uint32_t SBSA_GWDT_WCS_WS1 = 1u << 2;
// Only 16 bits of WORU are kept, which with the 32 of WOR make 48: a write of 0x00012345 stores
// 0x2345.
constexpr uint32_t SBSA_GWDT_WOR_MASK = 0x0000FFFF;

enum class TimerRefresh { Explicit, Timeout };

struct SbsaGwdt : SysBusDevice {
    MemoryRegion rmmio;
    MemoryRegion cmmio;
    IRQ* irq = nullptr;
    Timer timer;

    uint32_t id = 0;
    uint32_t wcs = 0;
    uint32_t worl = 0;
    uint32_t woru = 0;
    // The compare value is the first-stage deadline in virtual-clock nanoseconds, not in 62.5 MHz
    // ticks, split into two words.
    uint32_t wcvl = 0;
    uint32_t wcvu = 0;
};

// Cancels the running stage and, if the watchdog is enabled, starts a full offset from now. An
// offset of 62500000 gives 1000000000 ns, one second. Even the largest 48-bit offset comes to less
// than 2^52 ns, so the narrowing to 64 bits loses nothing.
void sbsa_gwdt_update_timer(SbsaGwdt* s, TimerRefresh rtype) {
    timer_cancel(&s->timer);
    if (!(s->wcs & SBSA_GWDT_WCS_EN)) {
        return;
    }
    const uint64_t offset = (uint64_t(s->woru) << 32) | s->worl;
    // The product needs more than 64 bits once the offset passes 2^34 or so.
    const unsigned __int128 ns = static_cast<unsigned __int128>(offset) * NANOSECONDS_PER_SECOND / SBSA_TIMER_FREQ;
    const uint64_t timeout = uint64_t(ns) + uint64_t(zova_clock_now_ns(ZovaClockType::Virtual));
    // After a first-stage timeout WS0 is already set, so the compare value keeps the deadline that
    // has just passed while the timer itself runs on to the second stage.
    if (rtype == TimerRefresh::Explicit || !(s->wcs & SBSA_GWDT_WCS_WS0)) {
        s->wcvu = uint32_t(timeout >> 32);
        s->wcvl = uint32_t(timeout);
    }
    timer_arm_ns(&s->timer, int64_t(timeout));
}

uint64_t sbsa_gwdt_rread(SbsaGwdt* s, hwaddr addr, unsigned) {
    switch (addr) {
    case SBSA_GWDT_WRR: return 0;  // Write-only; reads as zero.
    case SBSA_GWDT_W_IIDR: return s->id;
    default: log_guest_error("bad address in refresh frame read : 0x%x\n", unsigned(addr)); return 0;
    }
}

// The value written does not matter; the write itself is the refresh. Both stage bits go before
// the timer restarts, so the next expiry counts as a first stage again.
void sbsa_gwdt_rwrite(SbsaGwdt* s, hwaddr offset, uint64_t, unsigned) {
    if (offset == SBSA_GWDT_WRR) {
        s->wcs &= ~(SBSA_GWDT_WCS_WS0 | SBSA_GWDT_WCS_WS1);
        sbsa_gwdt_update_timer(s, TimerRefresh::Explicit);
    } else {
        log_guest_error("bad address in refresh frame write : 0x%x\n", unsigned(offset));
    }
}

uint64_t sbsa_gwdt_read(SbsaGwdt* s, hwaddr addr, unsigned) {
    switch (addr) {
    case SBSA_GWDT_WCS: return s->wcs;
    case SBSA_GWDT_WOR: return s->worl;
    case SBSA_GWDT_WORU: return s->woru;
    case SBSA_GWDT_WCV: return s->wcvl;
    case SBSA_GWDT_WCVU: return s->wcvu;
    case SBSA_GWDT_W_IIDR: return s->id;
    default: log_guest_error("bad address in control frame read : 0x%x\n", unsigned(addr)); return 0;
    }
}

void sbsa_gwdt_write(SbsaGwdt* s, hwaddr offset, uint64_t data, unsigned) {
    switch (offset) {
    case SBSA_GWDT_WCS:
        // EN is the one bit a guest can set. The stage bits drop out with every write to WCS,
        // whatever value it carries.
        s->wcs = uint32_t(data) & SBSA_GWDT_WCS_EN;
        zova_set_irq(s->irq, 0);
        sbsa_gwdt_update_timer(s, TimerRefresh::Explicit);
        break;
    // Each half of the offset takes effect at once: with the watchdog enabled, writing WOR and
    // then WORU starts the timer twice, the first time with the old upper half.
    case SBSA_GWDT_WOR:
        s->worl = uint32_t(data);
        s->wcs &= ~(SBSA_GWDT_WCS_WS0 | SBSA_GWDT_WCS_WS1);
        zova_set_irq(s->irq, 0);
        sbsa_gwdt_update_timer(s, TimerRefresh::Explicit);
        break;
    case SBSA_GWDT_WORU:
        s->woru = uint32_t(data) & SBSA_GWDT_WOR_MASK;
        s->wcs &= ~(SBSA_GWDT_WCS_WS0 | SBSA_GWDT_WCS_WS1);
        zova_set_irq(s->irq, 0);
        sbsa_gwdt_update_timer(s, TimerRefresh::Explicit);
        break;
    // Only the stored word changes. The armed timer keeps its deadline, and the next explicit
    // refresh of an enabled watchdog overwrites the word.
    case SBSA_GWDT_WCV: s->wcvl = uint32_t(data); break;
    case SBSA_GWDT_WCVU: s->wcvu = uint32_t(data); break;
    default: log_guest_error("bad address in control frame write : 0x%x\n", unsigned(offset)); break;
    }
}

void wdt_sbsa_gwdt_reset(SbsaGwdt* s) {
    timer_cancel(&s->timer);
    s->wcs = 0;
    s->wcvl = 0;
    s->wcvu = 0;
    s->worl = 0;
    s->woru = 0;
    s->id = SBSA_GWDT_ID;
}

void sbsa_gwdt_timer_sysinterrupt(SbsaGwdt* s) {
    if (!(s->wcs & SBSA_GWDT_WCS_WS0)) {
        // WS0 has to be set before the timer is armed again, since the update looks at it to leave
        // the compare value alone.
        s->wcs |= SBSA_GWDT_WCS_WS0;
        sbsa_gwdt_update_timer(s, TimerRefresh::Timeout);
        zova_set_irq(s->irq, 1);
        return;
    }
    s->wcs |= SBSA_GWDT_WCS_WS1;
    log_if(LOGMASK_CPU_RESET, "Watchdog timer expired.\n");
    // With an action that leaves the machine running, the device stays in its fired state for the guest to see.
    switch (watchdog_get_action()) {
    case WATCHDOG_ACTION_PAUSE:
    case WATCHDOG_ACTION_DEBUG:
    case WATCHDOG_ACTION_NONE: break;
    // For the other actions the registers return to their reset state before the action runs, as
    // the power-off action exits the process and never comes back here.
    default: wdt_sbsa_gwdt_reset(s); break;
    }
    watchdog_perform_action();
}

// Only aligned 4-byte accesses are valid, which is why the handlers can ignore the size.
constexpr MemoryRegionOps sbsa_gwdt_rops{
    .read = hook<sbsa_gwdt_rread>,
    .write = hook<sbsa_gwdt_rwrite>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

constexpr MemoryRegionOps sbsa_gwdt_ops{
    .read = hook<sbsa_gwdt_read>,
    .write = hook<sbsa_gwdt_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 4, .max_access_size = 4, .unaligned = false},
};

void wdt_sbsa_gwdt_realize(SbsaGwdt* s, Error**) {
    memory_region_init_with_ops(&s->rmmio, s, &sbsa_gwdt_rops, s, "sbsa_gwdt.refresh", 0x1000);
    memory_region_init_with_ops(&s->cmmio, s, &sbsa_gwdt_ops, s, "sbsa_gwdt.control", 0x1000);
    // The refresh frame is registered first and the control frame second; code that maps them by
    // index relies on this order.
    sysbus_init_mmio(s, &s->rmmio);
    sysbus_init_mmio(s, &s->cmmio);
    sysbus_init_irq(s, &s->irq);
}

// The device itself goes a grace period later: a watchdog that has been taken away does not bite meanwhile.
void wdt_sbsa_gwdt_unrealize(SbsaGwdt* s) { timer_cancel(&s->timer); }

void sbsa_gwdt_init(SbsaGwdt* s) {
    // The timer is set up with the instance, ahead of realize and reset, and its callback holds a
    // plain pointer to the device that contains it.
    timer_setup(&s->timer, ZovaClockType::Virtual, SCALE_NS, [s] { sbsa_gwdt_timer_sysinterrupt(s); });
}

// The id is not saved, because reset gives it the same constant on every machine.
constexpr VMStateField sbsa_gwdt_fields[] = {
    VMSTATE(SbsaGwdt, timer), VMSTATE(SbsaGwdt, wcs),  VMSTATE(SbsaGwdt, worl),
    VMSTATE(SbsaGwdt, woru),  VMSTATE(SbsaGwdt, wcvl), VMSTATE(SbsaGwdt, wcvu),
};
constexpr VMStateDescription sbsa_gwdt_vmstate{
    .name = "sbsa-gwdt",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = sbsa_gwdt_fields,
};

void wdt_sbsa_gwdt_class_init(DeviceClass* dc) {
    dc->realize = hook<wdt_sbsa_gwdt_realize>;
    dc->unrealize = hook<wdt_sbsa_gwdt_unrealize>;
    dc->reset = hook<wdt_sbsa_gwdt_reset>;
    dc->hotpluggable = false;
    dc->categories |= DEVICE_CATEGORY_WATCHDOG;
    dc->vmsd = &sbsa_gwdt_vmstate;
    dc->desc = "SBSA-compliant generic watchdog device";
}

const TypeRegistration<SbsaGwdt> wdt_sbsa_gwdt_type{{
    .name = TYPE_WDT_SBSA,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<sbsa_gwdt_init>,
    .class_init = hook<wdt_sbsa_gwdt_class_init>,
}};

}  // namespace
}  // namespace zova
