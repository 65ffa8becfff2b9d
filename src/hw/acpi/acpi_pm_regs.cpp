// The fixed-hardware register blocks of full ACPI and the logic of their system control interrupt.

#include "hw/acpi/acpi_pm_regs.h"

#include <algorithm>
#include <cassert>

#include "hw/nvram/fw_cfg.h"
#include "machine/device/irq.h"
#include "machine/runstate/runstate.h"
#include "schema/run_state.h"

namespace zova {
namespace {

constexpr uint32_t ACPI_PM_TIMER_MASK = 0xFFFFFF;
// The timer status is raised each time bit 23 flips, in either direction, so deadlines lie
// 0x800000 ticks apart, about 2.3 s at the ACPI rate of 3579545 Hz.
constexpr int64_t ACPI_PM_TIMER_HALF = 0x800000;  // bit 23 of the counter
// These are enable bits, yet acpi_update_sci masks the status with them too: the PM1 status and
// enable registers use the same bit position for a given source.
constexpr uint16_t ACPI_SCI_SOURCES = ACPI_BITMASK_RT_CLOCK_ENABLE | ACPI_BITMASK_POWER_BUTTON_ENABLE |
                                      ACPI_BITMASK_GLOBAL_LOCK_ENABLE | ACPI_BITMASK_TIMER_ENABLE;
constexpr unsigned ACPI_SLEEP_TYPE_SHIFT = 10;
constexpr uint16_t ACPI_SLEEP_TYPE_MASK = 7;
constexpr uint8_t SYSTEM_STATE_AVAILABLE = 0x80;

// The 128-bit product keeps a long uptime from overflowing before the division, which rounds down
// to completed ticks.
uint64_t ticks_of_ns(int64_t ns) {
    return uint64_t((unsigned __int128)uint64_t(ns) * ACPI_PM_TIMER_FREQUENCY / NANOSECONDS_PER_SECOND);
}

// Rounded up: at the time it gives, the counter has reached `ticks`, so the timer does not fire early and re-arm
// itself for the same instant.
int64_t ns_of_ticks(int64_t ticks) {
    const unsigned __int128 scaled = (unsigned __int128)uint64_t(ticks) * NANOSECONDS_PER_SECOND;
    // At 3579545 Hz, tick 1 becomes 280 ns, which converts back to 1, while 279 ns would convert
    // back to 0.
    return int64_t((scaled + ACPI_PM_TIMER_FREQUENCY - 1) / ACPI_PM_TIMER_FREQUENCY);
}

// The count is not cut to 24 bits, so it can be compared with overflow_time without regard to
// wraparound.
int64_t acpi_pm_tmr_ticks() { return int64_t(ticks_of_ns(zova_clock_now_ns(ZovaClockType::Virtual))); }

// The PM timer.

void acpi_pm_tmr_timer(AcpiPmRegs* regs) {
    // No status bit is set here: acpi_pm1_evt_get_sts derives it from the clock when the SCI is
    // next evaluated.
    zova_system_wakeup_request(WakeupReason::PmTimer, nullptr);
    regs->tmr.update_sci(regs);
}

uint64_t acpi_pm_tmr_read(AcpiPmRegs* regs, hwaddr, unsigned) { return acpi_pm_tmr_get(regs); }

// The counter is computed from the virtual clock, so a guest write has nothing to change and is
// dropped.
void acpi_pm_tmr_write(AcpiPmRegs*, hwaddr, uint64_t, unsigned) {}

constexpr MemoryRegionOps acpi_pm_tmr_ops{
    .read = hook<acpi_pm_tmr_read>,
    .write = hook<acpi_pm_tmr_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 4, .max_access_size = 4},
};

// The PM1 event block.

void acpi_pm1_evt_write_sts(AcpiPmRegs* regs, uint16_t value) {
    // Writing 1 clears a bit and writing 0 keeps it: status 0x0101 written with 0x0001 leaves
    // 0x0100. The deadline has to move along with the timer bit, or the next status read would set
    // the bit again at once. If the bit is not pending, the current deadline stays.
    const uint16_t sts = acpi_pm1_evt_get_sts(regs);
    if (sts & value & ACPI_BITMASK_TIMER_STATUS) {
        // The guest clears the overflow: the next one is half a period on.
        acpi_pm_tmr_calc_overflow_time(regs);
    }
    regs->evt.sts &= uint16_t(~value);
}

void acpi_pm1_evt_write_en(AcpiPmRegs* regs, uint16_t value) {
    regs->evt.en = value;
    // The timer and clock enable bits also decide whether these events may wake a suspended
    // machine.
    wakeup_reason_set_enabled(WakeupReason::Rtc, value & ACPI_BITMASK_RT_CLOCK_ENABLE);
    wakeup_reason_set_enabled(WakeupReason::PmTimer, value & ACPI_BITMASK_TIMER_ENABLE);
}

uint64_t acpi_pm_evt_read(AcpiPmRegs* regs, hwaddr addr, unsigned) {
    switch (addr) {
    case 0: return acpi_pm1_evt_get_sts(regs);
    case 2: return regs->evt.en;
    default: return 0;
    }
}

void acpi_pm_evt_write(AcpiPmRegs* regs, hwaddr addr, uint64_t value, unsigned) {
    switch (addr) {
    case 0: acpi_pm1_evt_write_sts(regs, uint16_t(value)); break;
    case 2: acpi_pm1_evt_write_en(regs, uint16_t(value)); break;
    default: return;
    }
    // A changed status or enable bit can raise or lower the line. Through acpi_update_sci this
    // step also arms the timer for the deadline that clearing the overflow has just set.
    regs->evt.update_sci(regs);
}

constexpr MemoryRegionOps acpi_pm_evt_ops{
    .read = hook<acpi_pm_evt_read>,
    .write = hook<acpi_pm_evt_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 2},
    .impl = {.min_access_size = 2, .max_access_size = 2},
};

// The PM1 control block.

void acpi_pm1_cnt_write(AcpiPmRegs* regs, uint16_t value) {
    // The sleep enable bit is a trigger and is not stored, so it reads back as 0, while the sleep
    // type written with it is kept.
    regs->cnt.cnt = value & uint16_t(~ACPI_BITMASK_SLEEP_ENABLE);
    if (!(value & ACPI_BITMASK_SLEEP_ENABLE)) {
        return;
    }
    // For example, 0x2400 has the enable bit 0x2000 set and gives 0x2400 >> 10 = 9, masked to type
    // 1, a suspend. Types that match no branch do nothing, and s4_val is reached only if it is
    // neither 0 nor 1.
    const uint16_t sleep_type = (value >> ACPI_SLEEP_TYPE_SHIFT) & ACPI_SLEEP_TYPE_MASK;
    if (sleep_type == 0) {
        zova_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
    } else if (sleep_type == 1) {
        zova_system_suspend_request();
    } else if (sleep_type == regs->cnt.s4_val) {
        // Suspend to disk ends in the same shutdown as type 0, so the event is what tells the two
        // apart.
        zapi_event_emit_suspend_disk();
        zova_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
    }
}

uint64_t acpi_pm_cnt_read(AcpiPmRegs* regs, hwaddr, unsigned) { return regs->cnt.cnt; }

void acpi_pm_cnt_write(AcpiPmRegs* regs, hwaddr, uint64_t value, unsigned) {
    acpi_pm1_cnt_write(regs, uint16_t(value));
}

constexpr MemoryRegionOps acpi_pm_cnt_ops{
    .read = hook<acpi_pm_cnt_read>,
    .write = hook<acpi_pm_cnt_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 2},
    .impl = {.min_access_size = 2, .max_access_size = 2},
};

// This records why the machine woke, whatever the enable bits say, and leaves the interrupt line
// alone.
void acpi_notify_wakeup(AcpiPmRegs* regs, void* data) {
    switch (*static_cast<WakeupReason*>(data)) {
    case WakeupReason::Rtc: regs->evt.sts |= ACPI_BITMASK_WAKE_STATUS | ACPI_BITMASK_RT_CLOCK_STATUS; break;
    case WakeupReason::PmTimer: regs->evt.sts |= ACPI_BITMASK_WAKE_STATUS | ACPI_BITMASK_TIMER_STATUS; break;
    default:
        // Anything else looks like the power button to the guest.
        regs->evt.sts |= ACPI_BITMASK_WAKE_STATUS | ACPI_BITMASK_POWER_BUTTON_STATUS;
        break;
    }
}

}  // namespace

uint32_t acpi_pm_tmr_get(AcpiPmRegs*) { return uint32_t(acpi_pm_tmr_ticks()) & ACPI_PM_TIMER_MASK; }

void acpi_pm_tmr_init(AcpiPmRegs* regs, AcpiUpdateSciFn update_sci, MemoryRegion* parent) {
    regs->tmr.update_sci = update_sci;
    // The callback keeps `regs`, so the registers must outlive the timer and stay at the same
    // address.
    timer_setup(&regs->tmr.timer, ZovaClockType::Virtual, SCALE_NS, [regs] { acpi_pm_tmr_timer(regs); });
    memory_region_init_with_ops(&regs->tmr.io, parent->owner, &acpi_pm_tmr_ops, regs, "acpi-tmr", 4);
    // The parent holds the event block at 0, the control block at 4 and this counter at 8.
    memory_region_attach_subregion(parent, 8, &regs->tmr.io);
}

void acpi_pm_tmr_update(AcpiPmRegs* regs, bool enable) {
    if (enable) {
        timer_arm_ns(&regs->tmr.timer, ns_of_ticks(regs->tmr.overflow_time));
    } else {
        timer_cancel(&regs->tmr.timer);
    }
}

void acpi_pm_tmr_calc_overflow_time(AcpiPmRegs* regs) {
    // Gives the next multiple of 0x800000 strictly after now: 0x123456 yields 0x800000, and
    // exactly 0x800000 yields 0x1000000.
    regs->tmr.overflow_time = (acpi_pm_tmr_ticks() + ACPI_PM_TIMER_HALF) & ~(ACPI_PM_TIMER_HALF - 1);
}

void acpi_pm_tmr_reset(AcpiPmRegs* regs) {
    // Any tick count has reached a deadline of 0, so the next status read reports an overflow, and
    // the guest's clearing of it sets a real deadline.
    regs->tmr.overflow_time = 0;
    timer_cancel(&regs->tmr.timer);
}

void acpi_pm1_evt_init(AcpiPmRegs* regs, AcpiUpdateSciFn update_sci, MemoryRegion* parent) {
    regs->evt.update_sci = update_sci;
    memory_region_init_with_ops(&regs->evt.io, parent->owner, &acpi_pm_evt_ops, regs, "acpi-evt", 4);
    memory_region_attach_subregion(parent, 0, &regs->evt.io);
}

// Not a plain getter: it latches the timer bit into the stored status, where it stays until the
// guest clears it or a reset does.
uint16_t acpi_pm1_evt_get_sts(AcpiPmRegs* regs) {
    // The overflow is seen even while the timer's interrupt is off.
    if (acpi_pm_tmr_ticks() >= regs->tmr.overflow_time) {
        regs->evt.sts |= ACPI_BITMASK_TIMER_STATUS;
    }
    return regs->evt.sts;
}

void acpi_pm1_evt_power_down(AcpiPmRegs* regs) {
    // With the button disabled the press is dropped, not kept for later.
    if (regs->evt.en & ACPI_BITMASK_POWER_BUTTON_ENABLE) {
        regs->evt.sts |= ACPI_BITMASK_POWER_BUTTON_STATUS;
        regs->evt.update_sci(regs);
    }
}

void acpi_pm1_evt_reset(AcpiPmRegs* regs) {
    regs->evt.sts = 0;
    regs->evt.en = 0;
    // Clearing the enable register directly bypasses acpi_pm1_evt_write_en, so the wakeup reasons
    // are withdrawn here.
    wakeup_reason_set_enabled(WakeupReason::Rtc, false);
    wakeup_reason_set_enabled(WakeupReason::PmTimer, false);
}

// One byte per sleep state, S0 to S5: the top bit marks it available and the low bits hold its
// sleep type, matching those acpi_pm1_cnt_write acts on. With S3 disabled and s4_val 2 the bytes
// are 80 00 00 01 82 80.
std::vector<uint8_t> acpi_system_states(bool disable_s3, bool disable_s4, uint8_t s4_val) {
    const uint8_t s3 = uint8_t(0x01 | (disable_s3 ? 0 : SYSTEM_STATE_AVAILABLE));
    const uint8_t s4 = uint8_t(s4_val | (disable_s4 ? 0 : SYSTEM_STATE_AVAILABLE));
    return {SYSTEM_STATE_AVAILABLE, 0x00, 0x00, s3, s4, SYSTEM_STATE_AVAILABLE};
}

void acpi_pm1_cnt_init(AcpiPmRegs* regs, MemoryRegion* parent, bool disable_s3, bool disable_s4, uint8_t s4_val,
                       bool acpi_only) {
    regs->cnt.s4_val = s4_val;
    regs->cnt.acpi_only = acpi_only;
    regs->wakeup.bind<acpi_notify_wakeup>(regs);
    wakeup_notifier_add(&regs->wakeup);
    wakeup_suspend_support_enable();
    memory_region_init_with_ops(&regs->cnt.io, parent->owner, &acpi_pm_cnt_ops, regs, "acpi-cnt", 2);
    memory_region_attach_subregion(parent, 4, &regs->cnt.io);
    if (FwCfg* fw_cfg = fw_cfg_lookup()) {
        fw_cfg_add_file_readonly(fw_cfg, "etc/system-states", acpi_system_states(disable_s3, disable_s4, s4_val));
    }
}

void acpi_pm1_cnt_update(AcpiPmRegs* regs, bool sci_enable, bool sci_disable) {
    // With ACPI only, the bit never changes.
    if (regs->cnt.acpi_only) {
        return;
    }
    // Enable wins if both flags are set, and with neither the bit keeps its value.
    if (sci_enable) {
        regs->cnt.cnt |= ACPI_BITMASK_SCI_ENABLE;
    } else if (sci_disable) {
        regs->cnt.cnt &= uint16_t(~ACPI_BITMASK_SCI_ENABLE);
    }
}

// With ACPI only, the bit must start set, since acpi_pm1_cnt_update will not set it later.
void acpi_pm1_cnt_reset(AcpiPmRegs* regs) { regs->cnt.cnt = regs->cnt.acpi_only ? ACPI_BITMASK_SCI_ENABLE : 0; }

// `len` covers both registers, status in the lower half and enable in the upper. A length of 0
// leaves both empty, which acpi_update_sci takes as having no GPEs.
void acpi_gpe_init(AcpiPmRegs* regs, uint8_t len) {
    regs->gpe.len = len;
    regs->gpe.sts.assign(len / 2, 0);
    regs->gpe.en.assign(len / 2, 0);
}

void acpi_gpe_reset(AcpiPmRegs* regs) {
    std::fill(regs->gpe.sts.begin(), regs->gpe.sts.end(), 0);
    std::fill(regs->gpe.en.begin(), regs->gpe.en.end(), 0);
}

uint32_t acpi_gpe_ioport_readb(AcpiPmRegs* regs, uint32_t addr) {
    assert(addr < regs->gpe.len);
    // With a length of 4, addresses 0 and 1 read status and 2 and 3 read enable, so address 3 is
    // en[1].
    const uint32_t half = regs->gpe.len / 2u;
    return addr < half ? regs->gpe.sts[addr] : regs->gpe.en[addr - half];
}

void acpi_gpe_ioport_writeb(AcpiPmRegs* regs, uint32_t addr, uint32_t value) {
    assert(addr < regs->gpe.len);
    const uint32_t half = regs->gpe.len / 2u;
    if (addr < half) {
        // Status bits are cleared by writing 1, while enable bytes are simply replaced. Neither
        // recomputes the SCI, so the line follows at the next acpi_update_sci.
        regs->gpe.sts[addr] &= uint8_t(~value);
    } else {
        regs->gpe.en[addr - half] = uint8_t(value);
    }
}

void acpi_update_sci(AcpiPmRegs* regs, IRQ* irq) {
    const uint16_t sts = acpi_pm1_evt_get_sts(regs);
    // The emptiness test must come first, as a block without GPEs has no byte 0.
    const bool gpe = !regs->gpe.sts.empty() && (regs->gpe.sts[0] & regs->gpe.en[0]);
    zova_set_irq(irq, (sts & regs->evt.en & ACPI_SCI_SOURCES) || gpe);
    // The timer is needed only while its interrupt is on and not already pending.
    acpi_pm_tmr_update(regs, (regs->evt.en & ACPI_BITMASK_TIMER_ENABLE) && !(sts & ACPI_BITMASK_TIMER_STATUS));
}

void acpi_send_gpe_event(AcpiPmRegs* regs, IRQ* irq, uint8_t bits) {
    assert(!regs->gpe.sts.empty());
    // The event is latched even if its enable bit is off, and raises the line once the guest
    // enables it and the SCI is evaluated again.
    regs->gpe.sts[0] |= bits;
    acpi_update_sci(regs, irq);
}

}  // namespace zova
