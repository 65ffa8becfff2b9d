// INTx: the four interrupt pins of a function, their routing through the bridges' swizzles to the root bus's
// lines, the Interrupt Status and Interrupt Disable bits, and the notifiers told when a route changes.

#include "hw/pci/pci.h"

#include <cassert>

#include "base/util/error_report.h"
#include "hw/pci/pci_internal.h"
#include "machine/device/irq.h"

namespace zova {
namespace {

// Carries the level of a function's pin to an interrupt line. pci_irq_handler records the pin in
// irq_state, refreshes Interrupt Status and, unless Interrupt Disable is set, passes the change up
// through each bus's map_irq to the first bus with a set_irq. There irq_count holds how many pins
// assert each line, so a shared line drops when its last holder lets go. pci_bus_irqs must have
// set up that bus before a pin changes. Route queries follow the mapping without touching the
// counts.
void pci_bus_change_irq_level(PCIBus* bus, int irq_num, int change) {
    assert(irq_num >= 0);
    assert(irq_num < bus->nirq);
    bus->irq_count[irq_num] += change;
    bus->set_irq(bus->irq_opaque, irq_num, bus->irq_count[irq_num] != 0);
}

}  // namespace

// Maps the pin again at each bus it crosses, so irq_num ends as a line number of the bus that has
// set_irq. Some bus on the path must have one, since a root has no parent_dev to climb to.
void pci_change_irq_level(PCIDevice* dev, int irq_num, int change) {
    PCIBus* bus;
    for (;;) {
        bus = pci_get_bus(dev);
        irq_num = bus->map_irq(dev, irq_num);
        if (bus->set_irq) {
            break;
        }
        dev = bus->parent_dev;
    }
    pci_bus_change_irq_level(bus, irq_num, change);
}

bool pci_irq_disabled(const PCIDevice* d) { return pci_get_word(&d->config[PCI_COMMAND]) & PCI_COMMAND_INTX_DISABLE; }

// irq_state keeps following the pins while Interrupt Disable is set, so an asserted pin can give
// up its share of the line here and take it back later. Without the early return, an unrelated
// Command write would count the pin twice.
void pci_update_irq_disabled(PCIDevice* d, bool was_disabled) {
    const bool disabled = pci_irq_disabled(d);
    if (disabled == was_disabled) {
        return;
    }
    for (int i = 0; i < PCI_NUM_PINS; i++) {
        if ((d->irq_state >> i) & 1) {
            pci_change_irq_level(d, i, disabled ? -1 : 1);
        }
    }
}

void pci_update_irq_status(PCIDevice* dev) {
    if (dev->irq_state) {
        dev->config[PCI_STATUS] |= PCI_STATUS_INTERRUPT;
    } else {
        dev->config[PCI_STATUS] &= ~PCI_STATUS_INTERRUPT;
    }
}

void pci_bus_irqs(PCIBus* bus, pci_set_irq_fn set_irq, pci_map_irq_fn map_irq, void* irq_opaque, int nirq) {
    bus->set_irq = set_irq;
    bus->map_irq = map_irq;
    bus->irq_opaque = irq_opaque;
    bus->nirq = nirq;
    bus->irq_count.assign(nirq, 0);
}

void pci_bus_irqs_cleanup(PCIBus* bus) {
    bus->set_irq = nullptr;
    bus->map_irq = nullptr;
    bus->irq_opaque = nullptr;
    bus->nirq = 0;
    bus->irq_count.clear();
}

void pci_bus_set_route_irq_fn(PCIBus* bus, pci_route_irq_fn route_intx_to_irq) {
    assert(pci_bus_is_root(bus));
    bus->route_intx_to_irq = route_intx_to_irq;
}

// Only a change of level goes further, so a pin adds at most one to a line's count however often
// it is raised.
void pci_irq_handler(PCIDevice* pci_dev, int irq_num, int level) {
    assert(0 <= irq_num && irq_num < PCI_NUM_PINS);
    assert(level == 0 || level == 1);
    const int old = (pci_dev->irq_state >> irq_num) & 1;
    const int change = level - old;
    if (!change) {
        return;
    }
    pci_dev->irq_state = uint8_t((pci_dev->irq_state & ~(1 << irq_num)) | (level << irq_num));
    pci_update_irq_status(pci_dev);
    // State and status are already stored, so pci_update_irq_disabled can deliver the level once
    // interrupts are enabled again.
    if (pci_irq_disabled(pci_dev)) {
        return;
    }
    pci_change_irq_level(pci_dev, irq_num, change);
}

namespace {

// Interrupt Pin counts from 1, so INTA gives 0; a function without a pin gives -1, which the
// callers' asserts reject.
int pci_intx(PCIDevice* dev) { return dev->config[PCI_INTERRUPT_PIN] - 1; }

}  // namespace

IRQ* pci_allocate_irq(PCIDevice* dev) {
    const int intx = pci_intx(dev);
    assert(0 <= intx && intx < PCI_NUM_PINS);
    return zova_allocate_irq({pci_irq_handler, dev}, intx);
}

void pci_set_irq(PCIDevice* dev, int level) { pci_irq_handler(dev, pci_intx(dev), level); }

void pci_device_deassert_intx(PCIDevice* dev) {
    for (int i = 0; i < PCI_NUM_PINS; ++i) {
        pci_irq_handler(dev, i, 0);
    }
}

int pci_bus_get_irq_level(PCIBus* bus, int irq_num) {
    assert(irq_num >= 0);
    assert(irq_num < bus->nirq);
    return bus->irq_count[irq_num] != 0;
}

// Device 3 with pin 2 gives (3 + 2) % 4 = 1.
int pci_swizzle_map_irq_fn(PCIDevice* dev, int pin) { return (PCI_SLOT(dev->devfn) + pin) % PCI_NUM_PINS; }

PCIINTxRoute pci_device_route_intx_to_irq(PCIDevice* dev, int pin) {
    PCIBus* bus;
    do {
        bus = pci_get_bus(dev);
        pin = bus->map_irq(dev, pin);
        dev = bus->parent_dev;
    } while (dev);
    if (!bus->route_intx_to_irq) {
        error_report_msg("PCI: Bug - unimplemented PCI INTx routing (%s)", object_get_typename(bus->parent));
        return {PCIINTxRoute::DISABLED, -1};
    }
    return bus->route_intx_to_irq(bus->irq_opaque, pin);
}

bool pci_intx_route_changed(const PCIINTxRoute* old, const PCIINTxRoute* now) {
    return old->mode != now->mode || old->irq != now->irq;
}

void pci_device_set_intx_routing_notifier(PCIDevice* dev, PCIINTxRoutingNotifier notifier) {
    dev->intx_routing_notifier = notifier;
}

void pci_bus_fire_intx_routing_notifier(PCIBus* bus) {
    for (PCIDevice* dev : bus->devices) {
        if (dev && dev->intx_routing_notifier) {
            dev->intx_routing_notifier(dev);
        }
    }
    for (PCIBus* sec : bus->child) {
        pci_bus_fire_intx_routing_notifier(sec);
    }
}
}  // namespace zova
