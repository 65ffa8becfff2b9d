// IOMMU regions and their notifiers.

#include "machine/memory/iommu.h"

#include <algorithm>
#include <cerrno>

#include "base/util/error_report.h"
#include "machine/memory/ram_discard_manager.h"
#include "machine/memory/target_page.h"
#include "machine/memory/topology.h"

namespace zova {
namespace {

const IOMMUMemoryRegionClass* class_of(const IOMMUMemoryRegion* iommu) {
    return static_cast<const IOMMUMemoryRegionClass*>(object_get_class(iommu));
}

/// Asks the IOMMU for what its notifiers want between them.
int iommu_notify_flags_refresh(IOMMUMemoryRegion* iommu, Error** errp) {
    IOMMUNotifierFlag flags = IOMMU_NOTIFIER_NONE;
    for (const IOMMUNotifier* notifier : iommu->notifiers) {
        flags = flags | notifier->notifier_flags;
    }
    if (flags != iommu->iommu_notify_flags && class_of(iommu)->notify_flag_changed) {
        if (const int refusal = class_of(iommu)->notify_flag_changed(iommu, iommu->iommu_notify_flags, flags, errp)) {
            return refusal;
        }
    }
    iommu->iommu_notify_flags = flags;
    return 0;
}

void iommu_memory_region_instance_init(IOMMUMemoryRegion* iommu) { iommu->is_iommu = true; }

const TypeRegistration<IOMMUMemoryRegion, IOMMUMemoryRegionClass> iommu_memory_region_type{{
    .name = TYPE_IOMMU_MEMORY_REGION,
    .parent = TYPE_MEMORY_REGION,
    .instance_init = hook<iommu_memory_region_instance_init>,
    .abstract = true,
}};

}  // namespace

void memory_region_init_iommu_region(IOMMUMemoryRegion* iommu, const char* type, Object* owner, std::string_view name,
                                     uint64_t size) {
    object_initialize(iommu, type);
    memory_region_setup_common(iommu, owner, name, size);
    iommu->is_terminal = true;
}

IOMMUTLBEntry memory_region_iommu_translate(IOMMUMemoryRegion* iommu, hwaddr addr, IOMMUAccessFlags access,
                                            int iommu_idx) {
    return class_of(iommu)->translate(iommu, addr, access, iommu_idx);
}

uint64_t memory_region_iommu_min_page_size(IOMMUMemoryRegion* iommu) {
    auto slot = class_of(iommu)->get_min_page_size;
    return slot ? slot(iommu) : TARGET_PAGE_SIZE;
}

int memory_region_iommu_attr(IOMMUMemoryRegion* iommu, int attr, void* data) {
    auto slot = class_of(iommu)->get_attr;
    return slot ? slot(iommu, attr, data) : -EINVAL;
}

int memory_region_iommu_attrs_index(IOMMUMemoryRegion* iommu, MemTxAttrs attrs) {
    auto slot = class_of(iommu)->attrs_to_index;
    return slot ? slot(iommu, attrs) : 0;
}

int memory_region_iommu_num_indexes(IOMMUMemoryRegion* iommu) {
    auto slot = class_of(iommu)->num_indexes;
    return slot ? slot(iommu) : 1;
}

int memory_region_iommu_apply_page_size_mask(IOMMUMemoryRegion* iommu, uint64_t mask, Error** errp) {
    auto slot = class_of(iommu)->set_page_size_mask;
    return slot ? slot(iommu, mask, errp) : 0;
}

void memory_region_iommu_replay_all(IOMMUMemoryRegion* iommu, IOMMUNotifier* notifier) {
    if (class_of(iommu)->replay) {
        class_of(iommu)->replay(iommu, notifier);
        return;
    }
    const uint64_t step = memory_region_iommu_min_page_size(iommu);
    for (Int128 addr = 0; addr < iommu->size; addr += step) {
        const IOMMUTLBEntry entry = memory_region_iommu_translate(iommu, addr, IOMMU_NONE, notifier->iommu_idx);
        if (entry.perm != IOMMU_NONE) {
            notifier->notify(notifier, entry);
        }
    }
}

int memory_region_register_iommu_notifier(MemoryRegion* mr, IOMMUNotifier* notifier, Error** errp) {
    IOMMUMemoryRegion* iommu = memory_region_get_iommu(mr);
    assert(notifier->notifier_flags != IOMMU_NOTIFIER_NONE);
    assert(notifier->start <= notifier->end);
    assert(notifier->iommu_idx >= 0 && notifier->iommu_idx < memory_region_iommu_num_indexes(iommu));

    iommu->notifiers.insert(iommu->notifiers.begin(), notifier);
    const int refusal = iommu_notify_flags_refresh(iommu, errp);
    if (refusal) {
        std::erase(iommu->notifiers, notifier);
    }
    return refusal;
}

void memory_region_remove_iommu_notifier(MemoryRegion* mr, IOMMUNotifier* notifier) {
    IOMMUMemoryRegion* iommu = memory_region_get_iommu(mr);
    std::erase(iommu->notifiers, notifier);
    iommu_notify_flags_refresh(iommu, nullptr);
}

void memory_region_notify_iommu_one(IOMMUNotifier* notifier, const IOMMUEvent& event) {
    IOMMUTLBEntry entry = event.entry;
    assert(event.type != IOMMU_NOTIFIER_UNMAP || entry.perm == IOMMU_NONE);
    const hwaddr last = std::min<Int128>(Int128{entry.iova} + entry.addr_mask, HWADDR_MAX);
    if (notifier->start > last || notifier->end < entry.iova || !(event.type & notifier->notifier_flags)) {
        return;
    }

    // The guest chooses the range, so it may reach beyond what the notifier watches.
    const hwaddr first = std::max(entry.iova, notifier->start);
    if (entry.perm != IOMMU_NONE) {
        entry.translated_addr += first - entry.iova;
    }
    entry.iova = first;
    entry.addr_mask = std::min(last, notifier->end) - first;
    notifier->notify(notifier, entry);
}

void memory_region_notify_iommu(IOMMUMemoryRegion* iommu, int iommu_idx, const IOMMUEvent& event) {
    for (IOMMUNotifier* notifier : iommu->notifiers) {
        if (notifier->iommu_idx == iommu_idx) {
            memory_region_notify_iommu_one(notifier, event);
        }
    }
}

std::optional<IOMMUHostMapping> iommu_entry_to_host_addr(const IOMMUTLBEntry& entry) {
    const bool writable = entry.perm & IOMMU_WO;
    const auto [mr, offset, length] = address_space_resolve_address(
        &system_address_space, entry.translated_addr, entry.addr_mask + 1, writable, MEMTXATTRS_UNSPECIFIED);
    if (!mr->is_ram) {
        error_report_msg("iommu map to non memory area %lx", offset);
        return std::nullopt;
    }
    Object* manager = memory_region_discard_manager(mr);
    if (manager &&
        !ram_discard_manager_is_populated(manager, {.size = length, .mr = mr, .offset_within_region = offset})) {
        error_report_msg("iommu map to discarded memory (e.g., unplugged via virtio-mem): %lx", entry.translated_addr);
        return std::nullopt;
    }
    if (length == 0 || length - 1 != entry.addr_mask) {
        error_report_msg("iommu has granularity incompatible with target AS");
        return std::nullopt;
    }
    return IOMMUHostMapping{
        .host = memory_region_get_ram_ptr(mr) + offset,
        .ram_addr = memory_region_ram_offset(mr) + offset,
        .read_only = !writable || mr->read_only,
        .has_discard_manager = manager != nullptr,
    };
}

}  // namespace zova
