// Message-signalled interrupts of PCI functions: the MSI capability, with up to 32 vectors and optional per-vector
// masking. The functions here take the function's record; see pci.h.

#pragma once

#include <cstdint>

namespace zova {

struct Error;
struct PCIDevice;

/// Whether the machine has something that receives message-signalled interrupts. An interrupt controller
/// that does sets it when it is realized, before any PCI device is; until then MSI and MSI-X are refused.
extern constinit bool msi_nonbroken;

struct MSIMessage {
    uint64_t address = 0;
    uint32_t data = 0;
};

inline constexpr unsigned PCI_MSI_VECTORS_MAX = 32;

/// Returns 0, or a negative errno with `errp` set. Offset 0 places the capability where there is room.
int msi_init(PCIDevice* dev, uint8_t offset, unsigned nr_vectors, bool msi64bit, bool msi_per_vector_mask,
             Error** errp);
void msi_uninit(PCIDevice* dev);
void msi_reset(PCIDevice* dev);
bool msi_present(const PCIDevice* dev);
bool msi_enabled(const PCIDevice* dev);
unsigned msi_nr_vectors_allocated(const PCIDevice* dev);
MSIMessage msi_prepare_message(PCIDevice* dev, unsigned vector);
MSIMessage msi_get_message(PCIDevice* dev, unsigned vector);
void msi_set_message(PCIDevice* dev, MSIMessage msg);
void msi_notify(PCIDevice* dev, unsigned vector);
void msi_send_message(PCIDevice* dev, MSIMessage msg);
bool msi_is_masked(const PCIDevice* dev, unsigned vector);
void msi_set_mask(PCIDevice* dev, int vector, bool mask, Error** errp);
/// Stores the number of enabled vectors as at most the number the function has, when MSI is enabled (a guest
/// write or a loaded configuration may ask for more). Returns the resulting Message Control.
uint16_t msi_clamp_enabled_vectors(PCIDevice* dev);
/// Called by the default configuration write after every write.
void msi_write_config(PCIDevice* dev, uint32_t address, uint32_t value, int len);

}  // namespace zova
