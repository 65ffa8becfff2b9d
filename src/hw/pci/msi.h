// Message-signalled interrupts of PCI devices.

#pragma once

namespace zova {

/// Whether the machine has something that receives message-signalled interrupts. An interrupt controller
/// that does sets it when it is realized, before any PCI device is; until then MSI and MSI-X are refused.
extern constinit bool msi_nonbroken;

}  // namespace zova
