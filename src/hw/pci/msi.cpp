// Message-signalled interrupts of PCI devices.

#include "hw/pci/msi.h"

namespace zova {

constinit bool msi_nonbroken = false;

}  // namespace zova
