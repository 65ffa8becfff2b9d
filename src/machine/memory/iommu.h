// IOMMU regions, whose accesses are translated into another address space, and the notifiers through
// which those who cache translations hear of changes. Notifiers are managed under the global lock.

#pragma once

#include <optional>
#include <vector>

#include "machine/memory/address_space.h"

namespace zova {

inline constexpr char TYPE_IOMMU_MEMORY_REGION[] = "iommu-memory-region";

enum IOMMUAccessFlags : uint8_t { IOMMU_NONE = 0, IOMMU_RO = 1, IOMMU_WO = 2, IOMMU_RW = 3 };

constexpr IOMMUAccessFlags iommu_access_flags(bool read, bool write) {
    return IOMMUAccessFlags((read ? IOMMU_RO : IOMMU_NONE) | (write ? IOMMU_WO : IOMMU_NONE));
}

struct IOMMUTLBEntry {
    AddressSpace* target_as = nullptr;
    hwaddr iova = 0;
    hwaddr translated_addr = 0;
    hwaddr addr_mask = 0;  ///< The size of the mapping, less one.
    IOMMUAccessFlags perm = IOMMU_NONE;

    hwaddr translate(hwaddr addr) const { return (translated_addr & ~addr_mask) | (addr & addr_mask); }
};

enum IOMMUNotifierFlag : uint8_t {
    IOMMU_NOTIFIER_NONE = 0,
    IOMMU_NOTIFIER_UNMAP = 1,
    IOMMU_NOTIFIER_MAP = 2,
    IOMMU_NOTIFIER_DEVIOTLB_UNMAP = 4,
};

constexpr IOMMUNotifierFlag operator|(IOMMUNotifierFlag a, IOMMUNotifierFlag b) {
    return IOMMUNotifierFlag(uint8_t{a} | uint8_t{b});
}

struct IOMMUEvent {
    IOMMUNotifierFlag type;
    IOMMUTLBEntry entry;
};

struct IOMMUNotifier {
    /// The entry has been cropped to [start, end].
    void (*notify)(IOMMUNotifier*, const IOMMUTLBEntry&) = nullptr;
    IOMMUNotifierFlag notifier_flags = IOMMU_NOTIFIER_NONE;
    hwaddr start = 0;
    hwaddr end = HWADDR_MAX;  ///< Inclusive.
    int iommu_idx = 0;
};

struct IOMMUMemoryRegion : MemoryRegion {
    std::vector<IOMMUNotifier*> notifiers;  ///< Newest first.
    IOMMUNotifierFlag iommu_notify_flags = IOMMU_NOTIFIER_NONE;
};

/// Only `translate` is required.
struct IOMMUMemoryRegionClass : ObjectClass {
    /// IOMMU_NONE asks for every permission of the mapping.
    IOMMUTLBEntry (*translate)(IOMMUMemoryRegion*, hwaddr addr, IOMMUAccessFlags, int iommu_idx) = nullptr;
    uint64_t (*get_min_page_size)(IOMMUMemoryRegion*) = nullptr;
    /// Refuses the change with a negative errno.
    int (*notify_flag_changed)(IOMMUMemoryRegion*, IOMMUNotifierFlag old_flags, IOMMUNotifierFlag new_flags,
                               Error**) = nullptr;
    void (*replay)(IOMMUMemoryRegion*, IOMMUNotifier*) = nullptr;
    int (*get_attr)(IOMMUMemoryRegion*, int attr, void* data) = nullptr;
    int (*attrs_to_index)(IOMMUMemoryRegion*, MemTxAttrs) = nullptr;
    int (*num_indexes)(IOMMUMemoryRegion*) = nullptr;
    int (*set_page_size_mask)(IOMMUMemoryRegion*, uint64_t mask, Error**) = nullptr;
};

/// `type` is a subtype of "iommu-memory-region" that adds nothing to the instance record.
void memory_region_init_iommu_region(IOMMUMemoryRegion* iommu, const char* type, Object* owner, std::string_view name,
                                     uint64_t size);

/// The IOMMU that `mr` is or is an alias of, or null.
inline IOMMUMemoryRegion* memory_region_get_iommu(MemoryRegion* mr) {
    while (mr->alias) {
        mr = mr->alias;
    }
    return mr->is_iommu ? static_cast<IOMMUMemoryRegion*>(mr) : nullptr;
}
inline bool memory_region_is_iommu(MemoryRegion* mr) { return memory_region_get_iommu(mr) != nullptr; }

// The class's slots, with their defaults.
IOMMUTLBEntry memory_region_iommu_translate(IOMMUMemoryRegion* iommu, hwaddr addr, IOMMUAccessFlags access,
                                            int iommu_idx);
uint64_t memory_region_iommu_min_page_size(IOMMUMemoryRegion* iommu);
int memory_region_iommu_attr(IOMMUMemoryRegion* iommu, int attr, void* data);
int memory_region_iommu_attrs_index(IOMMUMemoryRegion* iommu, MemTxAttrs attrs);
int memory_region_iommu_num_indexes(IOMMUMemoryRegion* iommu);
int memory_region_iommu_apply_page_size_mask(IOMMUMemoryRegion* iommu, uint64_t mask, Error** errp);
void memory_region_iommu_replay_all(IOMMUMemoryRegion* iommu, IOMMUNotifier* notifier);

/// 0, or the negative errno with which the IOMMU refused the notifier's flags.
int memory_region_register_iommu_notifier(MemoryRegion* mr, IOMMUNotifier* notifier, Error** errp);
void memory_region_remove_iommu_notifier(MemoryRegion* mr, IOMMUNotifier* notifier);

void memory_region_notify_iommu(IOMMUMemoryRegion* iommu, int iommu_idx, const IOMMUEvent& event);
void memory_region_notify_iommu_one(IOMMUNotifier* notifier, const IOMMUEvent& event);

/// The translation of the page round `addr` through all IOMMUs, or an empty entry. Under RCU.
IOMMUTLBEntry address_space_iotlb_entry(AddressSpace* as, hwaddr addr, bool is_write, MemTxAttrs attrs);

struct IOMMUHostMapping {
    uint8_t* host;
    ram_addr_t ram_addr;
    bool read_only;
    bool has_discard_manager;
};

/// The RAM that an entry points at in system memory. Where there is none, says why on standard error.
/// Under RCU.
std::optional<IOMMUHostMapping> iommu_entry_to_host_addr(const IOMMUTLBEntry& entry);

}  // namespace zova
