// The watchdog function of the Intel 6300ESB I/O controller: configuration and lock registers in PCI configuration
// space, and a small memory BAR with two preload registers and a reload register that only an unlock sequence opens.
// The first stage would interrupt; the end of the second carries out the watchdog action.

#include <algorithm>
#include <cstdio>

#include "base/async/clock.h"
#include "base/async/timer.h"
#include "base/util/error_report.h"
#include "base/vmstate/vmstate.h"
#include "hw/pci/pci.h"
#include "hw/watchdog/watchdog.h"
#include "machine/memory/memory_region.h"

namespace zova {
namespace {

constexpr char TYPE_WATCHDOG_I6300ESB_DEVICE[] = "i6300esb";

constexpr uint16_t PCI_VENDOR_ID_INTEL = 0x8086;
constexpr uint16_t PCI_DEVICE_ID_INTEL_ESB_9 = 0x25ab;

// Configuration space.
constexpr uint32_t ESB_CONFIG_REG = 0x60;
constexpr uint32_t ESB_LOCK_REG = 0x68;

// The memory BAR.
constexpr hwaddr ESB_TIMER1_REG = 0x00;
constexpr hwaddr ESB_TIMER2_REG = 0x04;
constexpr hwaddr ESB_RELOAD_REG = 0x0c;

// The configuration register.
constexpr uint32_t ESB_WDT_REBOOT = 0x01 << 5;  // Set: no reboot at the end of stage 2.
constexpr uint32_t ESB_WDT_FREQ = 0x01 << 2;    // Set: the 1 MHz scale.
constexpr uint32_t ESB_WDT_INTTYPE = 0x11;      // The interrupt type bits as the guest writes them.

// The lock register.
constexpr uint32_t ESB_WDT_FUNC = 0x01 << 2;  // Free-running: stage 1 starts again after stage 2.
constexpr uint32_t ESB_WDT_ENABLE = 0x01 << 1;
constexpr uint32_t ESB_WDT_LOCK = 0x01 << 0;

// The reload register.
constexpr uint32_t ESB_WDT_RELOAD = 0x01 << 8;
constexpr uint32_t ESB_WDT_TIMEOUT = 0x01 << 9;
constexpr uint32_t ESB_WDT_TIMEOUT_ALT = 0x01 << 12;
constexpr uint32_t ESB_WDT_PREVIOUS_REBOOT = 0x1200;

constexpr uint32_t ESB_UNLOCK1 = 0x80;
constexpr uint32_t ESB_UNLOCK2 = 0x86;
constexpr uint32_t ESB_PRELOAD_MASK = 0xfffff;

constexpr int CLOCK_SCALE_1KHZ = 0;
constexpr int CLOCK_SCALE_1MHZ = 1;
constexpr int INT_TYPE_IRQ = 0;
constexpr int INT_TYPE_SMI = 2;

constexpr int64_t PCI_CLOCK_NS = 30;  // One tick of the 33 MHz PCI clock.

struct I6300esb : PCIDevice {
    Timer timer;
    MemoryRegion io_mem;

    int32_t reboot_enabled = 1;
    int32_t clock_scale = CLOCK_SCALE_1KHZ;
    int32_t int_type = INT_TYPE_IRQ;
    int32_t free_run = 0;
    int32_t locked = 0;
    int32_t enabled = 0;
    uint32_t timer1_preload = ESB_PRELOAD_MASK;
    uint32_t timer2_preload = ESB_PRELOAD_MASK;
    int32_t stage = 1;
    int32_t unlock_state = 0;
    int32_t previous_reboot_flag = 0;
};

constexpr ObjectCast<I6300esb> WATCHDOG_I6300ESB_DEVICE{TYPE_WATCHDOG_I6300ESB_DEVICE};

/// Starts stage 1 or 2 from its preload value; nothing while the watchdog is disabled.
void i6300esb_restart_timer(I6300esb* d, int stage) {
    if (!d->enabled) {
        return;
    }
    d->stage = stage;
    int64_t timeout = d->stage <= 1 ? d->timer1_preload : d->timer2_preload;
    // A stage lasts at least one unit: a preload of 0 would re-arm a free-running watchdog for the instant it
    // expired in, round after round, and the timers would never run out.
    timeout = std::max<int64_t>(timeout, 1);
    // The preload counts units of 2^15 PCI clocks at the 1 kHz scale and of 2^5 at the 1 MHz scale.
    timeout <<= d->clock_scale == CLOCK_SCALE_1KHZ ? 15 : 5;
    timeout *= PCI_CLOCK_NS;
    timer_arm_ns(&d->timer, zova_clock_now_ns(ZovaClockType::Virtual) + timeout);
}

void i6300esb_disable_timer(I6300esb* d) { timer_cancel(&d->timer); }

void i6300esb_reset(I6300esb* d) {
    i6300esb_disable_timer(d);
    d->reboot_enabled = 1;
    d->clock_scale = CLOCK_SCALE_1KHZ;
    d->int_type = INT_TYPE_IRQ;
    d->free_run = 0;
    d->locked = 0;
    d->enabled = 0;
    d->timer1_preload = ESB_PRELOAD_MASK;
    d->timer2_preload = ESB_PRELOAD_MASK;
    d->stage = 1;
    d->unlock_state = 0;
    // The previous reboot flag survives, so that the guest can tell that the watchdog rebooted it.
}

void i6300esb_timer_expired(I6300esb* d) {
    if (d->stage == 1) {
        // The first stage would raise an interrupt, which this board has no line for.
        if (d->int_type == INT_TYPE_IRQ) {
            error_print_fmt("i6300esb_timer_expired: I would send APIC 1 INT 10 here if I knew how (XXX)\n");
        } else if (d->int_type == INT_TYPE_SMI) {
            error_print_fmt("i6300esb_timer_expired: I would send SMI here if I knew how (XXX)\n");
        }
        i6300esb_restart_timer(d, 2);
        return;
    }
    if (d->reboot_enabled) {
        d->previous_reboot_flag = 1;
        watchdog_perform_action();
        i6300esb_reset(d);
    }
    if (d->free_run && d->enabled) {
        i6300esb_restart_timer(d, 1);
    }
}

void i6300esb_config_write(PCIDevice* dev, uint32_t addr, uint32_t data, int len) {
    I6300esb* d = WATCHDOG_I6300ESB_DEVICE(dev);
    if (addr == ESB_CONFIG_REG && len == 2) {
        d->reboot_enabled = (data & ESB_WDT_REBOOT) == 0;
        d->clock_scale = (data & ESB_WDT_FREQ) != 0 ? CLOCK_SCALE_1MHZ : CLOCK_SCALE_1KHZ;
        d->int_type = int32_t(data & ESB_WDT_INTTYPE);
    } else if (addr == ESB_LOCK_REG && len == 1) {
        if (d->locked) {
            return;  // Frozen until the next reset.
        }
        d->locked = (data & ESB_WDT_LOCK) != 0;
        d->free_run = (data & ESB_WDT_FUNC) != 0;
        const int32_t old = d->enabled;
        d->enabled = (data & ESB_WDT_ENABLE) != 0;
        if (!old && d->enabled) {
            i6300esb_restart_timer(d, 1);
        } else if (!d->enabled) {
            i6300esb_disable_timer(d);
        }
    } else {
        pci_default_write_config(dev, addr, data, len);
    }
}

uint32_t i6300esb_config_read(PCIDevice* dev, uint32_t addr, int len) {
    I6300esb* d = WATCHDOG_I6300ESB_DEVICE(dev);
    if (addr == ESB_CONFIG_REG && len == 2) {
        return (d->reboot_enabled ? 0 : ESB_WDT_REBOOT) | (d->clock_scale == CLOCK_SCALE_1MHZ ? ESB_WDT_FREQ : 0) |
               uint32_t(d->int_type);
    }
    if (addr == ESB_LOCK_REG && len == 1) {
        return (d->free_run ? ESB_WDT_FUNC : 0) | (d->enabled ? ESB_WDT_ENABLE : 0) | (d->locked ? ESB_WDT_LOCK : 0);
    }
    return pci_default_read_config(dev, addr, len);
}

/// The unlock sequence, common to every write size. Returns whether this write is the one protected write that the
/// sequence let through; the unlocked state ends with it.
bool i6300esb_unlocked_write(I6300esb* d, hwaddr addr, uint32_t val) {
    if (addr == ESB_RELOAD_REG && val == ESB_UNLOCK1) {
        d->unlock_state = 1;
        return false;
    }
    if (addr == ESB_RELOAD_REG && val == ESB_UNLOCK2 && d->unlock_state == 1) {
        d->unlock_state = 2;
        return false;
    }
    if (d->unlock_state != 2) {
        return false;
    }
    d->unlock_state = 0;
    return true;
}

uint64_t i6300esb_mem_read(I6300esb* d, hwaddr addr, unsigned size) {
    if (size == 2 && addr == ESB_RELOAD_REG) {
        return d->previous_reboot_flag ? ESB_WDT_PREVIOUS_REBOOT : 0;
    }
    return 0;
}

void i6300esb_mem_write(I6300esb* d, hwaddr addr, uint64_t value, unsigned size) {
    const uint32_t val = uint32_t(value);
    if (!i6300esb_unlocked_write(d, addr, val)) {
        return;
    }
    if (size == 2 && addr == ESB_RELOAD_REG) {
        if (val & ESB_WDT_RELOAD) {
            i6300esb_restart_timer(d, 1);
        }
        if (val & (ESB_WDT_TIMEOUT | ESB_WDT_TIMEOUT_ALT)) {
            d->previous_reboot_flag = 0;
        }
    } else if (size == 4 && addr == ESB_TIMER1_REG) {
        d->timer1_preload = val & ESB_PRELOAD_MASK;
    } else if (size == 4 && addr == ESB_TIMER2_REG) {
        d->timer2_preload = val & ESB_PRELOAD_MASK;
    }
}

constexpr MemoryRegionOps i6300esb_ops{
    .read = hook<i6300esb_mem_read>,
    .write = hook<i6300esb_mem_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 4},
    .impl = {.min_access_size = 1, .max_access_size = 4},
};

void i6300esb_realize(I6300esb* d, Error**) {
    timer_setup(&d->timer, ZovaClockType::Virtual, SCALE_NS, [d] { i6300esb_timer_expired(d); });
    d->previous_reboot_flag = 0;
    memory_region_init_with_ops(&d->io_mem, d, &i6300esb_ops, d, "i6300esb", 0x10);
    pci_register_bar(d, 0, PCI_BASE_ADDRESS_SPACE_MEMORY, &d->io_mem);
}

void i6300esb_exit(I6300esb* d) { timer_cancel(&d->timer); }

constexpr VMStateField i6300esb_fields[] = {
    VMSTATE_PARENT(I6300esb, PCIDevice, vmstate_pci_device),
    VMSTATE(I6300esb, reboot_enabled),
    VMSTATE(I6300esb, clock_scale),
    VMSTATE(I6300esb, int_type),
    VMSTATE(I6300esb, free_run),
    VMSTATE(I6300esb, locked),
    VMSTATE(I6300esb, enabled),
    VMSTATE(I6300esb, timer),
    VMSTATE(I6300esb, timer1_preload),
    VMSTATE(I6300esb, timer2_preload),
    VMSTATE(I6300esb, stage),
    VMSTATE(I6300esb, unlock_state),
    VMSTATE(I6300esb, previous_reboot_flag),
};
constexpr VMStateDescription i6300esb_vmstate{
    // The version is high on purpose: saved states of this device have always been read from version 1 on.
    .name = "i6300esb_wdt",
    .version_id = 10000,
    .minimum_version_id = 1,
    .fields = i6300esb_fields,
};

void i6300esb_class_init(PCIDeviceClass* k) {
    k->config_read = i6300esb_config_read;
    k->config_write = i6300esb_config_write;
    k->realize = hook<i6300esb_realize>;
    k->exit = hook<i6300esb_exit>;
    k->vendor_id = PCI_VENDOR_ID_INTEL;
    k->device_id = PCI_DEVICE_ID_INTEL_ESB_9;
    k->class_id = PCI_CLASS_SYSTEM_OTHER;
    k->reset = hook<i6300esb_reset>;
    k->vmsd = &i6300esb_vmstate;
    k->categories |= DEVICE_CATEGORY_WATCHDOG;
    k->desc = "Intel 6300ESB";
}

const TypeRegistration<I6300esb> i6300esb_type{{
    .name = TYPE_WATCHDOG_I6300ESB_DEVICE,
    .parent = TYPE_PCI_DEVICE,
    .class_init = hook<i6300esb_class_init>,
    .interfaces = {INTERFACE_CONVENTIONAL_PCI_DEVICE},
}};

}  // namespace
}  // namespace zova
