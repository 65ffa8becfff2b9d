// The MSI-X capability of PCI functions: a vector table and a pending-bit array in memory BARs, up to 2048
// vectors. Transports that hand vectors elsewhere count users per vector and install notifiers.

#pragma once

#include <cstdint>

#include "hw/pci/msi.h"

namespace zova {

struct MemoryRegion;
template <class T>
struct VMStateInfoFor;
struct ZOVAFile;

inline constexpr unsigned PCI_MSIX_ENTRY_SIZE = 16;
inline constexpr unsigned PCI_MSIX_VECTORS_MAX = 2048;

/// Returns 0, or a negative errno with `errp` set. `cap_pos` 0 places the capability where there is room.
int msix_init(PCIDevice* dev, unsigned short nentries, MemoryRegion* table_bar, uint8_t table_bar_nr,
              unsigned table_offset, MemoryRegion* pba_bar, uint8_t pba_bar_nr, unsigned pba_offset, uint8_t cap_pos,
              Error** errp);
/// The table and pending bits in a 32-bit memory BAR of their own.
int msix_init_exclusive_bar(PCIDevice* dev, unsigned short nentries, uint8_t bar_nr, Error** errp);
void msix_uninit(PCIDevice* dev, MemoryRegion* table_bar, MemoryRegion* pba_bar);
void msix_uninit_exclusive_bar(PCIDevice* dev);

bool msix_present(const PCIDevice* dev);
bool msix_enabled(const PCIDevice* dev);
bool msix_is_masked(const PCIDevice* dev, unsigned vector);
unsigned msix_nr_vectors_allocated(const PCIDevice* dev);
MSIMessage msix_get_message(PCIDevice* dev, unsigned vector);
MSIMessage msix_prepare_message(PCIDevice* dev, unsigned vector);
void msix_set_message(PCIDevice* dev, int vector, MSIMessage msg);
void msix_notify(PCIDevice* dev, unsigned vector);
void msix_set_pending(PCIDevice* dev, unsigned vector);
void msix_clr_pending(PCIDevice* dev, int vector);
void msix_set_mask(PCIDevice* dev, int vector, bool mask);
void msix_vector_use(PCIDevice* dev, unsigned vector);
void msix_vector_unuse(PCIDevice* dev, unsigned vector);
void msix_unuse_all_vectors(PCIDevice* dev);

int msix_set_vector_notifiers(PCIDevice* dev, int (*use)(PCIDevice*, unsigned, MSIMessage),
                              void (*release)(PCIDevice*, unsigned), void (*poll)(PCIDevice*, unsigned, unsigned));
void msix_unset_vector_notifiers(PCIDevice* dev);

void msix_reset(PCIDevice* dev);
/// Called by the default configuration write after every write.
void msix_write_config(PCIDevice* dev, uint32_t address, uint32_t value, int len);

void msix_save(PCIDevice* dev, ZOVAFile* f);
void msix_load(PCIDevice* dev, ZOVAFile* f);
/// The field type that device descriptions embed: `VMSTATE_WHOLE(MyState, "msix", vmstate_info_msix)`, whose
/// record is the function.
extern const VMStateInfoFor<PCIDevice> vmstate_info_msix;

}  // namespace zova
