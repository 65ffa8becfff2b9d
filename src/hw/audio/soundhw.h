// The sound cards that -audio can add by model name. The card models register themselves at start-up; the
// choice is made while the command line is read, and the card is created once the board exists.

#pragma once

namespace zova {

struct PCIBus;

using soundhw_pci_init_fn = void (*)(PCIBus* bus, const char* audiodev);

/// A model created from its device type.
void deprecated_register_soundhw(const char* name, const char* descr, bool isa, const char* typename_);
/// A PCI model created by `init`.
void pci_register_soundhw(const char* name, const char* descr, soundhw_pci_init_fn init);

void print_soundhw_help();
void select_soundhw(const char* name, const char* audiodev);
/// Creates the selected card, if any, on the machine's bus.
void soundhw_init();

}  // namespace zova
