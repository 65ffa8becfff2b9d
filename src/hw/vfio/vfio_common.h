// The core of device assignment: the DMA address spaces, containers, groups and devices of the host's VFIO
// interface, the regions of a device with their direct mappings, and interrupt signalling. Assigned-device
// models embed a VFIODevice and its VFIORegions; groups, containers and spaces are shared among them.
//
// Everything here runs under the global lock.

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/util/notifier.h"
#include "host/vfio/vfio_kernel.h"
#include "machine/memory/address_space.h"
#include "machine/memory/iommu.h"
#include "machine/memory/memory_listener.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/ram_discard_manager.h"
#include "schema/common_fwd.h"

namespace zova {

struct Error;
struct Object;
struct VFIOContainer;
struct VFIOGroup;
struct VFIODevice;
struct VFIOMigration;
struct VMStateChangeEntry;
struct ZOVAFile;

struct VFIOAddressSpace {
    AddressSpace* as = nullptr;
    std::vector<VFIOContainer*> containers;  ///< Newest first.
};

struct VFIOHostWindow {
    hwaddr min_iova;
    hwaddr max_iova;  ///< Inclusive.
    uint64_t iova_pgsizes;
};

/// A container's view of one section of an IOMMU region: the notifier follows the guest's mappings.
struct VFIOGuestIommu {
    VFIOContainer* container = nullptr;
    IOMMUMemoryRegion* iommu_mr = nullptr;
    hwaddr iommu_offset = 0;  ///< Added to the I/O address of every event.
    IOMMUNotifier n;
};

/// One section of RAM whose discard manager populates it piece by piece.
struct VFIODiscardListener {
    VFIOContainer* container = nullptr;
    MemoryRegion* mr = nullptr;
    hwaddr offset_within_address_space = 0;
    uint64_t size = 0;
    uint64_t granularity = 0;
    RamDiscardListener listener;
};

struct VFIOContainer {
    VFIOAddressSpace* space = nullptr;
    int fd = -1;
    MemoryListener listener;
    MemoryListener prereg_listener;
    unsigned iommu_type = 0;
    Error* error = nullptr;  ///< The first mapping failure while not yet initialised.
    bool initialized = false;
    bool dirty_pages_supported = false;
    uint64_t dirty_pgsizes = 0;
    uint64_t max_dirty_bitmap_size = 0;
    uint64_t pgsizes = 0;
    uint32_t dma_max_mappings = 0;
    std::vector<VFIOGuestIommu*> giommu_list;  ///< Newest first.
    std::vector<VFIOHostWindow> hostwin_list;
    std::vector<VFIOGroup*> group_list;           ///< Newest first.
    std::vector<VFIODiscardListener*> vrdl_list;  ///< Newest first.
};

struct VFIOGroup {
    int fd = -1;
    int groupid = 0;
    VFIOContainer* container = nullptr;
    std::vector<VFIODevice*> device_list;  ///< Newest first.
    bool ram_block_discard_allowed = false;
};

enum class VFIODeviceKind { Pci = 0, Platform = 1 };

struct VFIODeviceOps {
    void (*compute_needs_reset)(VFIODevice* vbasedev) = nullptr;
    int (*hot_reset_multi)(VFIODevice* vbasedev) = nullptr;
    void (*eoi)(VFIODevice* vbasedev) = nullptr;
    Object* (*get_object)(VFIODevice* vbasedev) = nullptr;
    void (*save_config)(VFIODevice* vbasedev, ZOVAFile* f) = nullptr;
    int (*load_config)(VFIODevice* vbasedev, ZOVAFile* f) = nullptr;
};

struct VFIODevice {
    VFIOGroup* group = nullptr;
    std::string sysfsdev;
    std::string name;
    Object* dev = nullptr;
    int fd = -1;
    VFIODeviceKind type = VFIODeviceKind::Pci;
    bool reset_works = false;
    bool needs_reset = false;
    bool no_mmap = false;
    bool ram_block_discard_allowed = false;
    bool enable_migration = false;
    const VFIODeviceOps* ops = nullptr;
    unsigned num_irqs = 0;
    unsigned num_regions = 0;
    unsigned flags = 0;
    VFIOMigration* migration = nullptr;  ///< Set while the device can migrate.
    Error* migration_blocker = nullptr;
    OnOffAuto pre_copy_dirty_page_tracking = ON_OFF_AUTO_ON;
};

struct VFIOMmap {
    MemoryRegion mem;
    void* mmap = nullptr;
    off_t offset = 0;
    size_t size = 0;
};

struct VFIORegion {
    VFIODevice* vbasedev = nullptr;
    off_t fd_offset = 0;
    MemoryRegion* mem = nullptr;  ///< The slow path; null for an empty region.
    size_t size = 0;
    uint32_t flags = 0;
    std::vector<std::unique_ptr<VFIOMmap>> mmaps;
    uint8_t nr = 0;
};

/// The variable-length answer of VFIO_DEVICE_GET_REGION_INFO, which holds its capability chain.
struct VfioRegionInfoBuffer {
    std::vector<uint8_t> bytes;
    VfioRegionInfo* info() { return reinterpret_cast<VfioRegionInfo*>(bytes.data()); }
};

/// The migration state of a device whose host driver offers the migration region.
struct VFIOMigration {
    VFIODevice* vbasedev = nullptr;
    VMStateChangeEntry* vm_state = nullptr;
    VFIORegion region;
    uint32_t device_state = VFIO_DEVICE_STATE_RUNNING;  ///< The last state written.
    bool vm_running = false;
    Notifier migration_state;
    uint64_t pending_bytes = 0;  ///< 0: to be read again.
};

// ---- Groups and containers ----

VFIOGroup* vfio_get_group(int groupid, AddressSpace* as, Error** errp);
void vfio_put_group(VFIOGroup* group);
void vfio_host_win_add(VFIOContainer* container, hwaddr min_iova, hwaddr max_iova, uint64_t iova_pgsizes);
/// The open groups, newest first.
const std::vector<VFIOGroup*>& vfio_open_groups();

// ---- Devices ----

int vfio_get_device(VFIOGroup* group, const char* name, VFIODevice* vbasedev, Error** errp);
void vfio_put_base_device(VFIODevice* vbasedev);

// ---- Regions ----

int vfio_region_info_query(VFIODevice* vbasedev, int index, VfioRegionInfoBuffer* info);
int vfio_region_setup(Object* obj, VFIODevice* vbasedev, VFIORegion* region, int index, const char* name);
int vfio_region_mmap(VFIORegion* region);
void vfio_region_unmap_all(VFIORegion* region);
void vfio_region_exit(VFIORegion* region);
void vfio_region_finalize(VFIORegion* region);
void vfio_region_mmaps_set_enabled(VFIORegion* region, bool enabled);
uint64_t vfio_region_read(VFIORegion* region, hwaddr addr, unsigned size);
void vfio_region_write(VFIORegion* region, hwaddr addr, uint64_t data, unsigned size);
extern const MemoryRegionOps vfio_region_io_ops;
int vfio_get_dev_region(VFIODevice* vbasedev, uint32_t type, uint32_t subtype, VfioRegionInfoBuffer* info);
bool vfio_region_has_cap(VFIODevice* vbasedev, int region, uint16_t cap_type);
/// Null when the chain has no capability of that id, or leaves the buffer.
const VfioInfoCapHeader* vfio_info_find_cap(const uint8_t* info, size_t size, uint32_t cap_offset, uint16_t id);
const VfioInfoCapHeader* vfio_region_info_find_cap(VfioRegionInfoBuffer* info, uint16_t id);
/// `info` is the whole answer of VFIO_DEVICE_GET_INFO.
const VfioInfoCapHeader* vfio_device_info_find_cap(const std::vector<uint8_t>& info, uint16_t id);

// ---- Interrupts ----

void vfio_irq_index_disable(VFIODevice* vbasedev, int index);
void vfio_irq_unmask_one(VFIODevice* vbasedev, int index);
int vfio_set_irq_signaling(VFIODevice* vbasedev, int index, int subindex, uint32_t action, int fd, Error** errp);

// ---- Migration ----

/// Sets up migration for a device of the migration region, or adds the blocker that says it cannot migrate.
/// Negative, with the error set, only when the blocker cannot be added.
int vfio_migration_probe(VFIODevice* vbasedev, Error** errp);
void vfio_migration_finalize(VFIODevice* vbasedev);

// ---- The sPAPR TCE IOMMU ----

/// Registers guest RAM with a container of the sPAPR TCE v2 model; on the system memory space.
extern const MemoryListener vfio_prereg_listener;
/// Creates the DMA window of an IOMMU section and gives its page size. 0 or a negative errno.
int vfio_spapr_create_window(VFIOContainer* container, const MemoryRegionSection& section, uint64_t* pgsize);
int vfio_spapr_remove_window(VFIOContainer* container, hwaddr offset_within_address_space);

// ---- DMA (the container's listener) ----

int vfio_dma_map(VFIOContainer* container, hwaddr iova, uint64_t size, void* vaddr, bool readonly);
/// With an entry of the guest's IOMMU and while every device of the container is being saved, the pages the
/// devices wrote are marked dirty first.
int vfio_dma_unmap(VFIOContainer* container, hwaddr iova, uint64_t size, const IOMMUTLBEntry* iotlb = nullptr);
int vfio_get_dirty_bitmap(VFIOContainer* container, uint64_t iova, uint64_t size, ram_addr_t ram_addr);
extern const MemoryListener vfio_container_listener;

}  // namespace zova
