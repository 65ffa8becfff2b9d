// The CMSDK APB watchdog, and its Luminary variant: a 32-bit down-counter that interrupts when it first reaches
// zero and fires the watchdog action when it reaches zero again before the interrupt was cleared. A lock register
// guards every other register.

#include <array>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/log.h"
#include "base/vmstate/vmstate.h"
#include "hw/watchdog/watchdog.h"
#include "machine/device/clock.h"
#include "machine/device/ptimer.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

// Runs a periodic timer as the down-counter and keeps two status flags, one for the first expiry
// and one for the second. Ticks and register writes change the flags or their enables, then
// watchdog_update derives the interrupt line and the watchdog action from them. In test mode the
// outputs come from a register instead. The Luminary type shares all of this code and differs by a
// flag and an identification table. The clock has to be connected before realize, which creates
// the timer that reset and the register handlers use.
ZOVA_TRACE_EVENT(cmsdk_apb_watchdog_read, "CMSDK APB watchdog read: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(cmsdk_apb_watchdog_write, "CMSDK APB watchdog write: offset 0x%lx data 0x%lx size %u");
ZOVA_TRACE_EVENT(cmsdk_apb_watchdog_reset, "CMSDK APB watchdog: reset");
ZOVA_TRACE_EVENT(cmsdk_apb_watchdog_lock, "CMSDK APB watchdog: lock %u");

constexpr char TYPE_CMSDK_APB_WATCHDOG[] = "cmsdk-apb-watchdog";
constexpr char TYPE_LUMINARY_WATCHDOG[] = "luminary-watchdog";

// Byte offsets into the 0x1000 region. PID4 to CID3 bound a run of twelve words, one for each byte
// of an IdTable.
enum Reg : hwaddr {
    WDOGLOAD = 0x000,
    WDOGVALUE = 0x004,
    WDOGCONTROL = 0x008,
    WDOGINTCLR = 0x00c,
    WDOGRIS = 0x010,
    WDOGMIS = 0x014,
    WDOGTEST = 0x418,
    WDOGLOCK = 0xc00,
    WDOGITCR = 0xf00,
    WDOGITOP = 0xf04,
    PID4 = 0xfd0,
    CID3 = 0xffc,
};

constexpr uint32_t CONTROL_INTEN = 1u << 0;
constexpr uint32_t CONTROL_RESEN = 1u << 1;
constexpr uint32_t ITOP_WDOGRES = 1u << 0;
constexpr uint32_t ITOP_WDOGINT = 1u << 1;
constexpr uint32_t WDOG_UNLOCK_KEY = 0x1acce551;

using IdTable = std::array<uint8_t, 12>;
constexpr IdTable cmsdk_id = {0x04, 0x00, 0x00, 0x00, 0x24, 0xb8, 0x1b, 0x00, 0x0d, 0xf0, 0x05, 0xb1};
constexpr IdTable luminary_id = {0x00, 0x00, 0x00, 0x00, 0x05, 0x18, 0x18, 0x01, 0x0d, 0xf0, 0x05, 0xb1};

constexpr uint8_t WATCHDOG_POLICY = PTIMER_POLICY_WRAP_AFTER_ONE_PERIOD | PTIMER_POLICY_NO_IMMEDIATE_RELOAD |
                                    PTIMER_POLICY_NO_COUNTER_ROUND_DOWN | PTIMER_POLICY_TRIGGER_ONLY_ON_DECREMENT;

struct CmsdkApbWatchdog : SysBusDevice {
    MemoryRegion iomem;
    IRQ* wdogint = nullptr;
    Clock* wdogclk = nullptr;
    bool is_luminary = false;
    // Points at a static table, so nothing is owned; the Luminary init switches it.
    const IdTable* id = &cmsdk_id;
    PTimerPtr timer;

    uint32_t control = 0;
    // Set by the first expiry whether or not INTEN is on; INTEN only decides if it reaches the
    // interrupt line.
    uint32_t intstatus = 0;
    uint32_t lock = 0;
    uint32_t itcr = 0;
    uint32_t itop = 0;
    // Set by the second expiry. Clearing the interrupt leaves it set; a device reset clears it.
    uint32_t resetstatus = 0;
};

// Works from levels and remembers no earlier output, so the action is carried out on each call
// that finds the reset condition true. If the second expiry came with RESEN off, a later CONTROL
// write that sets RESEN triggers it at once.
void watchdog_update(CmsdkApbWatchdog* s) {
    bool wdogint;
    bool wdogres;
    if (s->itcr) {
        // Integration test mode: the outputs are what the test register says.
        wdogint = s->itop & ITOP_WDOGINT;
        wdogres = s->itop & ITOP_WDOGRES;
    } else {
        wdogint = (s->control & CONTROL_INTEN) && s->intstatus;
        wdogres = (s->control & CONTROL_RESEN) && s->resetstatus;
    }
    zova_set_irq(s->wdogint, wdogint);
    if (wdogres) {
        watchdog_perform_action();
    }
}

// With a limit of 1000 and no clearing, the first call sets intstatus and the second, a reload
// period later, sets resetstatus.
void watchdog_tick(CmsdkApbWatchdog* s) {
    if (!s->intstatus) {
        // The first expiry interrupts; the counter reloads and runs on.
        s->intstatus = 1;
    } else {
        // The second, with the interrupt still pending, resets.
        s->resetstatus = 1;
        // From here the counter stands still until WDOGLOAD is written or the device is reset;
        // WDOGINTCLR sets the count but does not start it.
        ptimer_stop(s->timer.get());
    }
    watchdog_update(s);
}

/// The integration test registers are the CMSDK one's alone, the stall register the Luminary one's.
bool watchdog_has_register(const CmsdkApbWatchdog* s, hwaddr offset) {
    switch (offset) {
    case WDOGITCR:
    case WDOGITOP: return !s->is_luminary;
    case WDOGTEST: return s->is_luminary;
    default: return true;
    }
}

uint64_t watchdog_read(CmsdkApbWatchdog* s, hwaddr offset, unsigned size) {
    uint64_t r = 0;
    // A register the variant lacks is turned into an offset that matches no case, so it ends in
    // the default branch, while the message still gives the guest's own offset.
    switch (watchdog_has_register(s, offset) ? offset : ~hwaddr{0}) {
    case WDOGLOAD: r = ptimer_get_limit(s->timer.get()); break;
    case WDOGVALUE: r = ptimer_get_count(s->timer.get()); break;
    case WDOGCONTROL: r = s->control; break;
    case WDOGRIS: r = s->intstatus; break;
    // The raw status masked by INTEN: with an interrupt pending and INTEN off, WDOGRIS reads 1 and
    // this reads 0.
    case WDOGMIS: r = (s->control & CONTROL_INTEN) && s->intstatus; break;
    case WDOGLOCK: r = s->lock; break;
    case WDOGITCR: r = s->itcr; break;
    case WDOGINTCLR:
        // The Luminary variant reports this read as a bad offset, the CMSDK one as a read of a
        // write-only register. Both return 0.
        if (s->is_luminary) {
            log_guest_error("CMSDK APB watchdog read: bad offset %x\n", unsigned(offset));
            break;
        }
        [[fallthrough]];
    case WDOGITOP: log_guest_error("CMSDK APB watchdog read: read of WO offset %x\n", unsigned(offset)); break;
    case WDOGTEST: log_unimp("Luminary watchdog read: stall not implemented\n"); break;
    default:
        if (offset >= PID4 && offset <= CID3 && offset % 4 == 0) {
            // Offset 0xfe0 gives index 4, which is 0x24 in the CMSDK table and 0x05 in the
            // Luminary one.
            r = (*s->id)[(offset - PID4) / 4];
            break;
        }
        log_guest_error("CMSDK APB watchdog read: bad offset %x\n", unsigned(offset));
        break;
    }
    trace_cmsdk_apb_watchdog_read(uint64_t(offset), r, size);
    return r;
}

void watchdog_write(CmsdkApbWatchdog* s, hwaddr offset, uint64_t value64, unsigned size) {
    trace_cmsdk_apb_watchdog_write(uint64_t(offset), value64, size);
    const uint32_t value = uint32_t(value64);
    PTimer* t = s->timer.get();
    // The lock register itself has to stay writable, or the guest could never unlock. Reads are
    // not subject to the lock.
    if (s->lock && offset != WDOGLOCK) {
        log_guest_error("CMSDK APB watchdog write: write to locked watchdog\n");
        return;
    }
    switch (watchdog_has_register(s, offset) ? offset : ~hwaddr{0}) {
    case WDOGLOAD:
        ptimer_transaction_begin(t);
        // The new limit also becomes the current count. A pending interrupt is not cleared, so the
        // next expiry still counts as the second.
        ptimer_set_limit(t, value, true);
        // Passing false asks for a periodic run rather than a single one; the second expiry
        // depends on it. This also restarts a counter that was stopped.
        ptimer_run(t, false);
        ptimer_transaction_commit(t);
        break;
    case WDOGCONTROL:
        // The dropped write includes RESEN: writing 1 and then 3 leaves CONTROL at 1, so both bits
        // have to be set together.
        if (s->is_luminary && (s->control & CONTROL_INTEN)) {
            break;  // Once enabled, the Luminary watchdog stays as it is until reset.
        }
        s->control = value & (CONTROL_INTEN | CONTROL_RESEN);
        watchdog_update(s);
        break;
    case WDOGINTCLR:
        // The value written does not matter. The flag goes and the count returns to the limit, so
        // a full period has to pass before the next interrupt.
        s->intstatus = 0;
        ptimer_transaction_begin(t);
        ptimer_set_count(t, ptimer_get_limit(t));
        ptimer_transaction_commit(t);
        watchdog_update(s);
        break;
    case WDOGLOCK:
        // Any value but the key locks. The register reads back as 1 or 0, not as the value
        // written.
        s->lock = value != WDOG_UNLOCK_KEY;
        trace_cmsdk_apb_watchdog_lock(s->lock);
        break;
    case WDOGITCR:
        s->itcr = value & 1;
        watchdog_update(s);
        break;
    case WDOGITOP:
        // Kept even outside test mode, and takes effect once WDOGITCR is set.
        s->itop = value & (ITOP_WDOGRES | ITOP_WDOGINT);
        watchdog_update(s);
        break;
    case WDOGVALUE:
    case WDOGRIS:
    case WDOGMIS: log_guest_error("CMSDK APB watchdog write: write to RO offset 0x%x\n", unsigned(offset)); break;
    case WDOGTEST: log_unimp("Luminary watchdog write: stall not implemented\n"); break;
    default:
        if (offset >= PID4 && offset <= CID3) {
            log_guest_error("CMSDK APB watchdog write: write to RO offset 0x%x\n", unsigned(offset));
            break;
        }
        log_guest_error("CMSDK APB watchdog write: bad offset 0x%x\n", unsigned(offset));
        break;
    }
}

// The guest may use accesses of 1 to 4 bytes, while the handlers are declared for 4-byte ones.
constexpr MemoryRegionOps watchdog_ops{
    .read = hook<watchdog_read>,
    .write = hook<watchdog_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

void watchdog_reset(CmsdkApbWatchdog* s) {
    trace_cmsdk_apb_watchdog_reset();
    s->control = 0;
    s->intstatus = 0;
    // Comes up unlocked, so the guest can program the watchdog without writing the key first.
    s->lock = 0;
    s->itcr = 0;
    s->itop = 0;
    s->resetstatus = 0;
    // It counts from reset on; without INTEN and RESEN its expiries only set the status.
    PTimer* t = s->timer.get();
    ptimer_transaction_begin(t);
    // The full 32-bit range puts the first expiry as far off as the counter allows.
    ptimer_set_limit(t, 0xffffffff, true);
    ptimer_run(t, false);
    ptimer_transaction_commit(t);
}

// Called by realize for the first period and by the clock's callback for later changes. The
// divisor 1 makes one count per WDOGCLK cycle.
void watchdog_clk_update(CmsdkApbWatchdog* s) {
    ptimer_transaction_begin(s->timer.get());
    ptimer_set_period_from_clock(s->timer.get(), s->wdogclk, 1);
    ptimer_transaction_commit(s->timer.get());
}

void watchdog_init(CmsdkApbWatchdog* s) {
    memory_region_init_with_ops(&s->iomem, s, &watchdog_ops, s, "cmsdk-apb-watchdog", 0x1000);
    sysbus_init_mmio(s, &s->iomem);
    sysbus_init_irq(s, &s->wdogint);
    // Created at init rather than realize, so that it can be connected in between.
    s->wdogclk = zdev_init_clock_in(
        s, "WDOGCLK", [s](ClockEvent) { watchdog_clk_update(s); }, ClockUpdate);
}

// Sets only what differs; the region, the interrupt and the clock come from the parent type's
// init.
void luminary_watchdog_init(CmsdkApbWatchdog* s) {
    s->is_luminary = true;
    s->id = &luminary_id;
}

void watchdog_realize(CmsdkApbWatchdog* s, Error** errp) {
    // Without a source there is no period to count with, so realize fails before the timer is
    // created.
    if (!clock_has_source(s->wdogclk)) {
        error_set_msg(errp, "CMSDK APB watchdog: WDOGCLK clock must be connected");
        return;
    }
    s->timer.reset(ptimer_init([s] { watchdog_tick(s); }, WATCHDOG_POLICY));
    // The timer has to exist by now, as this sets its period.
    watchdog_clk_update(s);
}

// The variant flag and the identification table are left out because the type itself determines
// them.
constexpr VMStateField watchdog_fields[] = {
    VMSTATE(CmsdkApbWatchdog, wdogclk),   VMSTATE(CmsdkApbWatchdog, timer),       VMSTATE(CmsdkApbWatchdog, control),
    VMSTATE(CmsdkApbWatchdog, intstatus), VMSTATE(CmsdkApbWatchdog, lock),        VMSTATE(CmsdkApbWatchdog, itcr),
    VMSTATE(CmsdkApbWatchdog, itop),      VMSTATE(CmsdkApbWatchdog, resetstatus),
};
constexpr VMStateDescription watchdog_vmstate{
    .name = "cmsdk-apb-watchdog",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = watchdog_fields,
};

void watchdog_class_init(DeviceClass* dc) {
    dc->realize = hook<watchdog_realize>;
    dc->reset = hook<watchdog_reset>;
    dc->vmsd = &watchdog_vmstate;
}

const TypeRegistration<CmsdkApbWatchdog> watchdog_type{{
    .name = TYPE_CMSDK_APB_WATCHDOG,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_init = hook<watchdog_init>,
    .class_init = hook<watchdog_class_init>,
}};

// With no class_init of its own it inherits realize, reset and the saved state's layout, including
// the name it is saved under.
const TypeRegistration<CmsdkApbWatchdog> luminary_watchdog_type{{
    .name = TYPE_LUMINARY_WATCHDOG,
    .parent = TYPE_CMSDK_APB_WATCHDOG,
    .instance_init = hook<luminary_watchdog_init>,
}};

}  // namespace
}  // namespace zova
