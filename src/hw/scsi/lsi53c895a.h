// The LSI53C895A PCI SCSI controller, for boards that attach it and its command-line drives.

#pragma once

namespace zova {

struct PCIDevice;

inline constexpr char TYPE_LSI53C895A[] = "lsi53c895a";
inline constexpr char TYPE_LSI53C810[] = "lsi53c810";

/// Puts the drives given for this adapter's bus on the command line onto it; a failure ends the program.
void lsi_attach_legacy_drives(PCIDevice* dev);

}  // namespace zova
