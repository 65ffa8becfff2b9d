// What the files of the PCI core share: the class test that BAR decoding and saved state make, and the INTx
// bookkeeping that configuration writes, reset and loading call.

#pragma once

namespace zova {

struct PCIDevice;

bool pci_is_bridge_class(const PCIDevice* dev);

/// Moves the count of the root bus line that pin `irq_num` of `dev` reaches by `change`.
void pci_change_irq_level(PCIDevice* dev, int irq_num, int change);
/// Whether the Command register's Interrupt Disable bit is set.
bool pci_irq_disabled(const PCIDevice* d);
/// After a write to the Command register: raises or lowers the asserted pins as Interrupt Disable changed.
void pci_update_irq_disabled(PCIDevice* d, bool was_disabled);
/// The Status register's Interrupt Status bit, from the pins' states.
void pci_update_irq_status(PCIDevice* dev);

}  // namespace zova
