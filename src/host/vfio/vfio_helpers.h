// A PCI device driven from user space through VFIO: the device gets its own container and type-1 IOMMU, its
// BARs are mapped into the process, its interrupts go to event notifiers, and host memory is mapped for its
// DMA. All guest RAM is mapped at fixed I/O addresses from the bottom of the usable space as long as the
// device is open; short-lived mappings are taken from the top and given back all at once.
//
// The owner opens, closes, maps BARs and sets up interrupts. The DMA map, unmap and reset calls take the
// state's lock and may come from any thread.

#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/async/mutex.h"
#include "host/vfio/vfio_kernel.h"
#include "machine/memory/ram_block.h"

namespace zova {

struct Error;
struct EventNotifier;

/// Both ends inclusive.
struct IovaRange {
    uint64_t start;
    uint64_t end;
};

struct VfioMapping {
    void* host;
    size_t size;
    uint64_t iova;
};

inline constexpr uint64_t ZOVA_VFIO_IOVA_MIN = 0x10000;
inline constexpr uint64_t ZOVA_VFIO_IOVA_MAX = 1ull << 39;

struct ZovaVfioState;

struct ZovaVfioRamNotifier : RAMBlockNotifier {
    ZovaVfioState* owner = nullptr;
};

struct ZovaVfioState {
    ZovaMutex lock;  ///< Serialises the DMA map operations.
    int container = -1;
    int group = -1;
    int device = -1;
    ZovaVfioRamNotifier ram_notifier;
    VfioRegionInfo config_region_info;
    VfioRegionInfo bar_region_info[6];
    std::vector<IovaRange> usable_iova_ranges;
    uint64_t low_water_mark = 0;
    uint64_t high_water_mark = 0;
    /// Sorted by host address, never overlapping.
    std::vector<VfioMapping> mappings;
};

/// `device` is a PCI address as the host's sysfs names it. Null on failure, with nothing left open.
ZovaVfioState* zova_vfio_open_pci(const char* device, Error** errp);
/// Undoes every mapping, resets the device and closes it. Takes null.
void zova_vfio_close(ZovaVfioState* s);

/// `offset` is page-aligned; maps at most to the end of the BAR. Null on failure.
void* zova_vfio_pci_map_bar(ZovaVfioState* s, int index, uint64_t offset, uint64_t size, int prot, Error** errp);
void zova_vfio_pci_unmap_bar(ZovaVfioState* s, int index, void* bar, uint64_t offset, uint64_t size);
/// Makes the device's interrupt `irq_type` signal `e`. 0 or a negative errno.
int zova_vfio_pci_init_irq(ZovaVfioState* s, EventNotifier* e, int irq_type, Error** errp);

/// `host` page-aligned, `size` a multiple of the page size. A temporary mapping lives until the next
/// zova_vfio_dma_reset_temporary(). 0, -ENOMEM when the I/O address space is used up, or a negative errno.
int zova_vfio_dma_map(ZovaVfioState* s, void* host, size_t size, bool temporary, uint64_t* iova, Error** errp);
int zova_vfio_dma_reset_temporary(ZovaVfioState* s);
/// Removes the fixed mapping that holds `host`; its I/O addresses are not used again.
void zova_vfio_dma_unmap(ZovaVfioState* s, void* host);

}  // namespace zova
