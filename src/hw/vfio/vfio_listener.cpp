// The memory listener of a container: keeps the host IOMMU in step with the RAM of the devices' DMA address
// space, mapping each RAM section at its guest physical address, following the mappings of a guest IOMMU and
// the populated parts of discard-managed RAM, and bringing the kernel's dirty bitmaps into the migration's.

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/async/rcu.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "base/zom/object.h"
#include "hw/vfio/vfio_common.h"
#include "machine/cpu/vcpu.h"
#include "machine/memory/dirty_log.h"
#include "machine/memory/iommu.h"
#include "machine/memory/ram_discard_manager.h"
#include "machine/memory/target_page.h"
#include "machine/runstate/hooks.h"

namespace zova {
namespace {

// In the events that print a range as two addresses, the second is the last byte of the range and
// not one past it, so a section of 0x1000 bytes at 0x2000 shows as 0x2000 - 0x2fff.
ZOVA_TRACE_EVENT(vfio_listener_region_add_skip, "SKIPPING region_add 0x%" PRIx64 " - 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_listener_region_del_skip, "SKIPPING region_del 0x%" PRIx64 " - 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_known_safe_misalignment, "Region \"%s\" iova=0x%" PRIx64 " offset_within_region=0x%" PRIx64
                                               " zova_real_host_page_size=0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_listener_region_add_no_dma_map, "Region \"%s\" 0x%" PRIx64 " size=0x%" PRIx64
                                                      " is not aligned to 0x%" PRIx64 " and cannot be mapped for DMA");
ZOVA_TRACE_EVENT(vfio_listener_region_add_iommu, "region_add [iommu] 0x%" PRIx64 " - 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_listener_region_add_ram, "region_add [ram] 0x%" PRIx64 " - 0x%" PRIx64 " [%p]");
ZOVA_TRACE_EVENT(vfio_listener_region_del, "region_del 0x%" PRIx64 " - 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_dma_unmap_overflow_workaround, "");
ZOVA_TRACE_EVENT(vfio_iommu_map_notify, "iommu %s @ iova 0x%" PRIx64 " - 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_iommu_map_dirty_notify, "iommu dirty @ 0x%" PRIx64 " - 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_get_dirty_bitmap,
                 "container fd=%d, iova=0x%" PRIx64 " size= 0x%" PRIx64 " bitmap_size=0x%" PRIx64 " start=0x%" PRIx64);

// Steps back from the embedded listener to the container that holds it. The pointer must be the
// address of a container's `listener` member; that of `prereg_listener`, which has the same type,
// would give a wrong container.
VFIOContainer* container_of(MemoryListener* listener) {
    return reinterpret_cast<VFIOContainer*>(reinterpret_cast<uint8_t*>(listener) - offsetof(VFIOContainer, listener));
}

// Add, delete and dirty sync all ask this first, so a section left out when it appears is also
// left out when it goes. Only RAM and IOMMU regions pass, and of those not protected RAM nor
// anything at or above 1 << 63.
bool vfio_section_is_skipped(const MemoryRegionSection& section) {
    return (!memory_region_is_ram(section.mr) && !memory_region_is_iommu(section.mr)) ||
           memory_region_is_protected_ram(section.mr) ||
           // Sizing a 64-bit BAR maps it briefly at the top of the address space.
           (section.offset_within_address_space & (uint64_t{1} << 63));
}

// Both offsets must have the same remainder within a host page, because rounding the I/O address
// up to a page must also land on a page boundary in the RAM. With 4 KiB pages, 0x10800 in the
// space goes with 0x800 in the region, but not with 0x400. The result is false either way; the
// owner only decides between a trace and an error message.
bool vfio_listener_valid_section(const MemoryRegionSection& section, const char* name) {
    const uint64_t page = zova_real_host_page_size();
    if ((section.offset_within_address_space & (page - 1)) != (section.offset_within_region & (page - 1))) {
        Object* owner = section.mr->owner;
        if (owner && object_dynamic_cast(owner, "tpm-crb")) {
            trace_vfio_known_safe_misalignment(memory_region_get_name(section.mr), section.offset_within_address_space,
                                               section.offset_within_region, page);
        } else {
            error_report_msg("%s received unaligned region %s iova=0x%" PRIx64 " offset_within_region=0x%" PRIx64
                             " zova_real_host_page_size=0x%" PRIx64,
                             name, memory_region_get_name(section.mr), section.offset_within_address_space,
                             section.offset_within_region, page);
        }
        return false;
    }
    return true;
}

/// The whole host pages of the section: false when there are none.
bool vfio_get_section_iova_range(const MemoryRegionSection& section, hwaddr* iova, hwaddr* last, Int128* length) {
    // The start rounds up and the end rounds down, so a page the section covers only in part is
    // never mapped. With 4 KiB pages, 0x3000 bytes at 0x1800 give start 0x2000, end 0x4000, last
    // 0x3fff and length 0x2000. The end is computed in 128 bits because a section reaching the top
    // of the space ends at 1 << 64.
    const uint64_t page = zova_real_host_page_size();
    const hwaddr start = (section.offset_within_address_space + page - 1) & ~(page - 1);
    const Int128 end = (Int128(section.offset_within_address_space) + section.size) & ~Int128(page - 1);
    if (Int128(start) >= end) {
        return false;
    }
    *iova = start;
    *last = hwaddr(end - 1);
    *length = end - Int128(start);
    return true;
}

// One window must hold the whole range, both ends inclusive. A range that spans two adjacent
// windows is not found. The pointer leads into `hostwin_list`, so it is good only until a window
// is added or erased.
const VFIOHostWindow* vfio_find_hostwin(VFIOContainer* container, hwaddr iova, hwaddr last) {
    for (const VFIOHostWindow& win : container->hostwin_list) {
        if (win.min_iova <= iova && last <= win.max_iova) {
            return &win;
        }
    }
    return nullptr;
}

// Isolates the lowest set bit: 0x201000, for 4 KiB and 2 MiB pages, gives 0x1000. A mask of zero
// falls back to the host page size.
uint64_t smallest_page(uint64_t pgsizes) { return pgsizes ? pgsizes & -pgsizes : zova_real_host_page_size(); }

/// The bytes of a dirty bitmap of host pages that covers `size` bytes: whole 64-bit words.
uint64_t dirty_bitmap_bytes(uint64_t size, uint64_t* pages) {
    // One bit stands for one host page, and a partial last page counts as a whole one. With 4 KiB
    // pages, 0x42000 bytes are 66 pages, which need two words, so 16 bytes. `pages` stays the
    // exact count, since the bitmap's tail bits belong to no page.
    const uint64_t page = zova_real_host_page_size();
    *pages = size / page + (size % page != 0);
    return (*pages + 63) / 64 * 8;
}

/// A zeroed bitmap, or null when the host has no memory for one (a guest chooses the sizes).
std::unique_ptr<uint64_t[]> dirty_bitmap_alloc(uint64_t bytes) {
    // The trailing parentheses zero the words, and the nothrow form turns a failed allocation into
    // a null that callers answer with -ENOMEM. A size of zero still allocates one word, so null
    // always means failure.
    return std::unique_ptr<uint64_t[]>(new (std::nothrow) uint64_t[bytes ? bytes / sizeof(uint64_t) : 1]());
}

/// Whether migration runs and every device of the container has migration state that says `want`.
template <class Want>
bool vfio_devices_all(VFIOContainer* container, Want want) {
    // One device without migration state, or one that `want` refuses, decides for the whole
    // container, since the dirty bitmap is asked of the container and not of a device. A container
    // without devices passes once migration is under way.
    if (!run_control_hooks.migration_is_setup_or_active()) {
        return false;
    }
    for (VFIOGroup* group : container->group_list) {
        for (VFIODevice* vbasedev : group->device_list) {
            if (!vbasedev->migration || !want(vbasedev)) {
                return false;
            }
        }
    }
    return true;
}

// Running and saving together is the pre-copy phase, in which devices still write to memory while
// it is being sent. `vfio_dma_unmap` uses this to decide whether an unmap has to bring back the
// dirty bits as well.
bool vfio_devices_all_running_and_saving(VFIOContainer* container) {
    return vfio_devices_all(container, [](VFIODevice* vbasedev) {
        constexpr uint32_t both = VFIO_DEVICE_STATE_RUNNING | VFIO_DEVICE_STATE_SAVING;
        return (vbasedev->migration->device_state & both) == both;
    });
}

// False as long as a device that opted out of pre-copy tracking is still running, in which case
// the sync leaves the bitmap alone. Once its running bit clears, that device no longer holds the
// others back.
bool vfio_devices_all_dirty_tracking(VFIOContainer* container) {
    return vfio_devices_all(container, [](VFIODevice* vbasedev) {
        // Such a device reports its pages only once it has stopped.
        return !(vbasedev->pre_copy_dirty_page_tracking == ON_OFF_AUTO_OFF &&
                 (vbasedev->migration->device_state & VFIO_DEVICE_STATE_RUNNING));
    });
}

// ---- The guest's IOMMU ----

VFIOGuestIommu* giommu_of(IOMMUNotifier* n) {
    // The inverse of embedding: `n` must be the notifier inside a VFIOGuestIommu. The dirty sync's
    // temporary notifier lies in another struct and must not come through here.
    return reinterpret_cast<VFIOGuestIommu*>(reinterpret_cast<uint8_t*>(n) - offsetof(VFIOGuestIommu, n));
}

/// Whether the entry leads into system memory; reported when it does not.
bool vfio_iotlb_target_ok(const IOMMUTLBEntry& iotlb) {
    // An entry without any target space is refused too, and shows as "none" in the message.
    if (iotlb.target_as != &system_address_space) {
        error_report_msg("Wrong target AS \"%s\", only system memory is allowed",
                         iotlb.target_as ? iotlb.target_as->name.c_str() : "none");
        return false;
    }
    return true;
}

/// The RAM behind an entry of the guest's IOMMU. Under RCU, which keeps the memory alive until it is pinned.
std::optional<IOMMUHostMapping> vfio_get_xlat_addr(const IOMMUTLBEntry& iotlb) {
    // Empty when the entry leads to no usable RAM; both notifiers then drop the event. The caller
    // has to hold the RCU read lock from before this call until it has finished with the result.
    std::optional<IOMMUHostMapping> mapping = iommu_entry_to_host_addr(iotlb);
    if (mapping && mapping->has_discard_manager) {
        // Static, so the warning is given once for the process, not once for each container or
        // mapping.
        static bool warned = false;
        warn_report_once_cond(&warned,
                              "Using vfio with vIOMMUs and coordinated discarding of RAM (e.g., virtio-mem) works, "
                              "however, malicious guests can trigger pinning of more memory than intended via an "
                              "IOMMU. It's possible to mitigate  by setting/adjusting RLIMIT_MEMLOCK.");
    }
    return mapping;
}

// Runs for each change of the guest's IOMMU mappings, and for those already in place when the
// binding is replayed. An entry with read or write permission is mapped and one with neither is
// unmapped. Failures are only reported, as a notifier has no result to hand back.
void vfio_iommu_map_notify(IOMMUNotifier* n, const IOMMUTLBEntry& iotlb) {
    VFIOGuestIommu* giommu = giommu_of(n);
    VFIOContainer* container = giommu->container;
    // Events carry addresses relative to the IOMMU region, while the container is mapped by
    // addresses of the DMA space. If the binding's offset is 0x80000000, an entry at 0x3000 is
    // mapped at 0x80003000.
    const hwaddr iova = iotlb.iova + giommu->iommu_offset;
    trace_vfio_iommu_map_notify(iotlb.perm == IOMMU_NONE ? "UNMAP" : "MAP", iova, iova + iotlb.addr_mask);
    if (!vfio_iotlb_target_ok(iotlb)) {
        return;
    }
    // Held to the end of the function, so that it spans both the lookup and the map call, in which
    // the kernel pins the pages. Ending it sooner could let the RAM go between the two.
    RcuReadGuard rcu;
    if (iotlb.perm & IOMMU_RW) {
        const std::optional<IOMMUHostMapping> mapping = vfio_get_xlat_addr(iotlb);
        if (!mapping) {
            return;
        }
        // `addr_mask` is the size less one, so 0xfff becomes a mapping of 0x1000 bytes.
        const int ret = vfio_dma_map(container, iova, iotlb.addr_mask + 1, mapping->host, mapping->read_only);
        if (ret) {
            error_report_msg("vfio_dma_map(%p, 0x%" PRIx64 ", 0x%" PRIx64 ", %p) = %d (%s)",
                             static_cast<void*>(container), iova, iotlb.addr_mask + 1,
                             static_cast<void*>(mapping->host), ret, strerror(-ret));
        }
    } else if (const int ret = vfio_dma_unmap(container, iova, iotlb.addr_mask + 1, &iotlb)) {
        error_report_msg("vfio_dma_unmap(%p, 0x%" PRIx64 ", 0x%" PRIx64 ") = %d (%s)", static_cast<void*>(container),
                         iova, iotlb.addr_mask + 1, ret, strerror(-ret));
    }
}

/// 0, or a negative errno with the error set; on success the binding is in the container's list.
int vfio_listener_add_iommu(VFIOContainer* container, const MemoryRegionSection& section, Error** errp) {
    IOMMUMemoryRegion* iommu_mr = memory_region_get_iommu(section.mr);
    auto* giommu = new VFIOGuestIommu;
    giommu->container = container;
    giommu->iommu_mr = iommu_mr;
    // What turns an offset in the region into an address of the DMA space. A section at 0x80000000
    // that begins at 0x1000 in its region gets 0x7ffff000, so an event for 0x1000 comes out at
    // 0x80000000. When the region offset is the larger one the value wraps, and the addition in
    // the notifier wraps it back.
    giommu->iommu_offset = section.offset_within_address_space - section.offset_within_region;
    giommu->n.notify = vfio_iommu_map_notify;
    giommu->n.notifier_flags = IOMMU_NOTIFIER_MAP | IOMMU_NOTIFIER_UNMAP;
    giommu->n.start = section.offset_within_region;
    // Inclusive, and computed in 128 bits so that adding a large section size does not wrap before
    // the 1 is taken off.
    giommu->n.end = hwaddr(Int128(section.offset_within_region) + section.size - 1);
    giommu->n.iommu_idx = memory_region_iommu_attrs_index(iommu_mr, MEMTXATTRS_UNSPECIFIED);
    // The IOMMU learns the container's page sizes before the notifier is registered, so that no
    // event arrives before the sizes have been accepted. Either step can fail, and then the
    // binding is freed without having entered the list.
    int ret = memory_region_iommu_apply_page_size_mask(iommu_mr, container->pgsizes, errp);
    if (!ret) {
        ret = memory_region_register_iommu_notifier(section.mr, &giommu->n, errp);
    }
    if (ret) {
        delete giommu;
        return ret;
    }
    container->giommu_list.insert(container->giommu_list.begin(), giommu);
    // Registration reports only later changes. The replay sends the mappings the guest has already
    // made through the same notifier, without which devices could not reach them.
    memory_region_iommu_replay_all(iommu_mr, &giommu->n);
    return 0;
}

// A region can be present through several sections, each with its own binding, so the region alone
// does not identify one. The start offset tells them apart and must equal the one stored when the
// section was added.
VFIOGuestIommu* vfio_find_giommu(VFIOContainer* container, const MemoryRegionSection& section) {
    IOMMUMemoryRegion* iommu_mr = memory_region_get_iommu(section.mr);
    for (VFIOGuestIommu* giommu : container->giommu_list) {
        if (giommu->iommu_mr == iommu_mr && giommu->n.start == section.offset_within_region) {
            return giommu;
        }
    }
    return nullptr;
}

// ---- RAM that a discard manager populates piecewise ----

VFIODiscardListener* vrdl_of(RamDiscardListener* rdl) {
    return reinterpret_cast<VFIODiscardListener*>(reinterpret_cast<uint8_t*>(rdl) -
                                                  offsetof(VFIODiscardListener, listener));
}

// Unmaps the section with one call although it was mapped granule by granule; the kernel removes
// every mapping that lies inside the range. It also serves as the rollback of a failed populate,
// where part of the range was never mapped.
void vfio_ram_discard_notify_discard(RamDiscardListener* rdl, const MemoryRegionSection& section) {
    VFIODiscardListener* vrdl = vrdl_of(rdl);
    if (const int ret = vfio_dma_unmap(vrdl->container, section.offset_within_address_space, uint64_t(section.size))) {
        error_report_msg("%s: vfio_dma_unmap() failed: %s", "vfio_ram_discard_notify_discard", strerror(-ret));
    }
}

int vfio_ram_discard_populate(RamDiscardListener* rdl, const MemoryRegionSection& section) {
    VFIODiscardListener* vrdl = vrdl_of(rdl);
    // Exclusive end, relative to the region and not to the address space.
    const hwaddr end = hwaddr(Int128(section.offset_within_region) + section.size);
    // One mapping per granule, so that any granule can be discarded again on its own.
    for (hwaddr start = section.offset_within_region, next; start < end; start = next) {
        // Steps to the next granule boundary, so the first and last pieces may be short. With 2
        // MiB granules, a section from 0x300000 to 0x700000 in its region splits at 0x400000 and
        // 0x600000 into three mappings.
        next = std::min((start + vrdl->granularity) & ~(vrdl->granularity - 1), end);
        const hwaddr iova = start - section.offset_within_region + section.offset_within_address_space;
        void* vaddr = memory_region_get_ram_ptr(section.mr) + start;
        if (const int ret = vfio_dma_map(vrdl->container, iova, next - start, vaddr, section.read_only)) {
            // Discards the whole section, including the granules mapped so far, so a populate that
            // fails leaves nothing of the section mapped.
            vfio_ram_discard_notify_discard(rdl, section);
            return ret;
        }
    }
    return 0;
}

void vfio_register_ram_discard_listener(VFIOContainer* container, const MemoryRegionSection& section) {
    Object* manager = memory_region_discard_manager(section.mr);
    const uint64_t guest_page = TARGET_PAGE_SIZE;
    // Boundaries off a guest page would put part of a page into a mapping, so they count as a
    // programming error and not as something to report.
    assert(!(section.offset_within_region % guest_page) && !(section.offset_within_address_space % guest_page) &&
           !(uint64_t(section.size) % guest_page));
    auto* vrdl = new VFIODiscardListener;
    vrdl->container = container;
    vrdl->mr = section.mr;
    vrdl->offset_within_address_space = section.offset_within_address_space;
    vrdl->size = uint64_t(section.size);
    vrdl->granularity = ram_discard_manager_get_min_granularity(manager, section.mr);
    // A power of two is required because the populate step and the count of mappings below both
    // round with `granularity - 1` as a mask.
    assert(vrdl->granularity && !(vrdl->granularity & (vrdl->granularity - 1)));
    // A granule smaller than the smallest page of the IOMMU could not be mapped by itself.
    assert(vrdl->granularity >= smallest_page(container->pgsizes));
    vrdl->listener.notify_populate = vfio_ram_discard_populate;
    vrdl->listener.notify_discard = vfio_ram_discard_notify_discard;
    // The discard callback is a plain unmap of a range, which tolerates parts that are no longer
    // mapped.
    vrdl->listener.double_discard_supported = true;
    // The fields are filled in first because the callbacks read the container and the granularity,
    // and they can run from this call on.
    ram_discard_manager_register_listener(manager, &vrdl->listener, section);
    container->vrdl_list.insert(container->vrdl_list.begin(), vrdl);

    // Each granule is a mapping of its own; memory slots take some of the kernel's mappings too.
    if (container->dma_max_mappings) {
        constexpr unsigned vfio_memslots = 512;
        uint64_t vrdl_mappings = 0;
        // The new listener is already in the list, so the sum covers it too. Each one is counted
        // as if it were fully populated, with its ends rounded outwards: 0x400000 bytes at
        // 0x300000 with 2 MiB granules run from 0x200000 to 0x800000, which makes 3 mappings.
        for (const VFIODiscardListener* other : container->vrdl_list) {
            const uint64_t start = other->offset_within_address_space & ~(other->granularity - 1);
            const uint64_t end =
                (other->offset_within_address_space + other->size + other->granularity - 1) & ~(other->granularity - 1);
            vrdl_mappings += (end - start) / other->granularity;
        }
        const uint64_t vrdl_count = container->vrdl_list.size();
        // Each discard-managed section takes one of the 512 slots itself, and its mappings are
        // counted already, so the number of listeners comes off. One listener with 3 granules
        // gives 3 + 512 - 1 = 514. Exceeding the limit only warns, as the RAM may never be fully
        // populated.
        if (vrdl_mappings + vfio_memslots - vrdl_count > container->dma_max_mappings) {
            warn_report_msg("%s: possibly running out of DMA mappings. E.g., try increasing the 'block-size' of "
                            "virtio-mem devies. Maximum possible DMA mappings: %d, Maximum possible memslots: %d",
                            "vfio_register_ram_discard_listener", int(container->dma_max_mappings), int(vfio_memslots));
        }
    }
}

// Matches on the region and the place in the address space, whereas a guest IOMMU binding is
// matched on the offset within the region.
VFIODiscardListener* vfio_find_vrdl(VFIOContainer* container, const MemoryRegionSection& section) {
    for (VFIODiscardListener* vrdl : container->vrdl_list) {
        if (vrdl->mr == section.mr && vrdl->offset_within_address_space == section.offset_within_address_space) {
            return vrdl;
        }
    }
    return nullptr;
}

void vfio_unregister_ram_discard_listener(VFIOContainer* container, const MemoryRegionSection& section) {
    VFIODiscardListener* vrdl = vfio_find_vrdl(container, section);
    if (!vrdl) {
        hardware_error("vfio: Trying to unregister missing RAM discard listener");
    }
    // The manager discards, and so unmaps, every populated part as the listener leaves.
    ram_discard_manager_unregister_listener(section.mr->rdm, &vrdl->listener);
    std::erase(container->vrdl_list, vrdl);
    delete vrdl;
}

/// Whether the section is discard-managed RAM. At region_del the region may have left its container already.
bool vfio_section_has_discard_manager(const MemoryRegionSection& section) {
    return section.mr->is_ram && section.mr->rdm;
}

// ---- The windows of the sPAPR TCE v2 model, one for each IOMMU section ----

bool vfio_spapr_windowed(VFIOContainer* container, const MemoryRegionSection& section) {
    // Only these sections bring a window of their own. All others have to fit a window that
    // `hostwin_list` already holds.
    return container->iommu_type == VFIO_SPAPR_TCE_v2_IOMMU && memory_region_is_iommu(section.mr);
}

bool vfio_spapr_add_section_window(VFIOContainer* container, const MemoryRegionSection& section, Error** errp) {
    const hwaddr first = section.offset_within_address_space;
    // Inclusive, and the 1 is taken off in 128 bits, so a section of the full 64-bit space gives
    // the highest address and not a wrapped value.
    const hwaddr last = first + uint64_t(section.size - 1);
    for (const VFIOHostWindow& win : container->hostwin_list) {
        // Both intervals are closed, so a shared address is an overlap while neighbours such as
        // 0x0-0xfff and 0x1000-0x1fff are not. The test runs before the kernel is asked, so a
        // refused section has created nothing.
        if (first <= win.max_iova && win.min_iova <= last) {
            error_set_msg(errp,
                          "region [0x%" PRIx64 ",0x%" PRIx64 "] overlaps with existinghost DMA window [0x%" PRIx64
                          ",0x%" PRIx64 "]",
                          first, last, win.min_iova, win.max_iova);
            return false;
        }
    }
    uint64_t pgsize = 0;
    if (const int ret = vfio_spapr_create_window(container, section, &pgsize)) {
        error_set_errno_msg(errp, -ret, "Failed to create SPAPR window");
        return false;
    }
    // Recorded only after the kernel has made the window, with the page size it reported.
    // `vfio_listener_region_add` finds this entry straight afterwards, when it looks up the window
    // for the same section.
    vfio_host_win_add(container, first, last, pgsize);
    return true;
}

void vfio_spapr_del_section_window(VFIOContainer* container, const MemoryRegionSection& section) {
    const hwaddr first = section.offset_within_address_space;
    const hwaddr last = first + uint64_t(section.size - 1);
    auto& list = container->hostwin_list;
    // Needs the exact bounds that were recorded when the section was added, not mere containment.
    const auto it = std::find_if(list.begin(), list.end(), [&](const VFIOHostWindow& win) {
        return win.min_iova == first && win.max_iova == last;
    });
    if (it == list.end()) {
        // A container being set up drops its sections again when one of them failed to get its window.
        if (!container->initialized) {
            return;
        }
        hardware_error("%s: Cannot delete missing window at %" PRIx64, "vfio_listener_region_del", first);
    }
    vfio_spapr_remove_window(container, first);
    list.erase(it);
}

// ---- The listener ----

void vfio_listener_region_add(MemoryListener* listener, const MemoryRegionSection& section) {
    // Each section takes one of three ways: an IOMMU section gets a notifier, discard-managed RAM
    // gets a listener, and other RAM is mapped at once. Failures to set up a section meet at the
    // end of the function, where the kind of region and the state of the container decide how
    // serious they are.
    VFIOContainer* container = container_of(listener);
    if (vfio_section_is_skipped(section)) {
        trace_vfio_listener_region_add_skip(section.offset_within_address_space,
                                            section.offset_within_address_space + uint64_t(section.size - 1));
        return;
    }
    if (!vfio_listener_valid_section(section, "vfio_listener_region_add")) {
        return;
    }
    hwaddr iova, last;
    Int128 llsize;
    if (!vfio_get_section_iova_range(section, &iova, &last, &llsize)) {
        if (memory_region_is_device_ram(section.mr)) {
            trace_vfio_listener_region_add_no_dma_map(memory_region_get_name(section.mr),
                                                      section.offset_within_address_space, uint64_t(section.size),
                                                      zova_real_host_page_size());
        }
        return;
    }
    LocalError err;
    const VFIOHostWindow* win = nullptr;
    // The order of the chain matters. An IOMMU section of the sPAPR v2 model must have its window
    // created before the lookup in the next branch, which would otherwise find none. If that
    // creation fails, this empty branch skips the rest and falls through to the failure handling.
    if (vfio_spapr_windowed(container, section) && !vfio_spapr_add_section_window(container, section, err.out())) {
        // The error says why.
    } else if (!(win = vfio_find_hostwin(container, iova, last))) {
        error_set_msg(err.out(), "Container %p can't map guest IOVA region 0x%" PRIx64 "..0x%" PRIx64,
                      static_cast<void*>(container), iova, last);
    } else if (memory_region_is_iommu(section.mr)) {
        // The owner must outlive the DMA set up for it. This reference, like those in the two
        // branches below, is kept until `vfio_listener_region_del` drops it.
        memory_region_ref_owner(section.mr);
        trace_vfio_listener_region_add_iommu(iova, last);
        if (vfio_listener_add_iommu(container, section, err.out()) == 0) {
            return;
        }
    } else if (memory_region_discard_manager(section.mr)) {
        memory_region_ref_owner(section.mr);
        vfio_register_ram_discard_listener(container, section);
        return;
    } else {
        memory_region_ref_owner(section.mr);
        // Adds the bytes skipped when the start was rounded up, so that address and pointer stay
        // in step. For a section at 0x1800 with region offset 0x800 and 4 KiB pages, `iova` is
        // 0x2000 and the pointer lies 0x800 + 0x800 = 0x1000 into the RAM.
        void* vaddr = memory_region_get_ram_ptr(section.mr) + section.offset_within_region +
                      (iova - section.offset_within_address_space);
        trace_vfio_listener_region_add_ram(iova, last, vaddr);
        const uint64_t llsize64 = uint64_t(llsize);
        if (memory_region_is_device_ram(section.mr)) {
            // The IOMMU's smallest page can be larger than the host's, to which the range is
            // already aligned. With 64 KiB IOMMU pages, device RAM at 0x2000 is traced and left
            // unmapped. Deletion repeats the same test, so the two must be changed together.
            const uint64_t pgmask = smallest_page(win->iova_pgsizes) - 1;
            if ((iova & pgmask) || (llsize64 & pgmask)) {
                trace_vfio_listener_region_add_no_dma_map(memory_region_get_name(section.mr),
                                                          section.offset_within_address_space, llsize64, pgmask + 1);
                return;
            }
        }
        const int ret = vfio_dma_map(container, iova, llsize64, vaddr, section.read_only);
        if (!ret) {
            return;
        }
        error_set_msg(err.out(), "vfio_dma_map(%p, 0x%" PRIx64 ", 0x%" PRIx64 ", %p) = %d (%s)",
                      static_cast<void*>(container), iova, llsize64, vaddr, ret, strerror(-ret));
        if (memory_region_is_device_ram(section.mr)) {
            // Only peer-to-peer DMA to that BAR is lost.
            err.report();
            return;
        }
    }
    // Reached by device RAM that no window covers. As with a failed mapping, only DMA from one
    // device to another is lost, so the machine keeps running.
    if (memory_region_is_device_ram(section.mr)) {
        error_report_msg("failed to vfio_dma_map. pci p2p may not work");
        return;
    }
    // While the container is being set up, the failure is stored for the code that creates it.
    // Only the first is kept, as later ones often follow from it, and `release` hands the error
    // over to the container.
    if (!container->initialized) {
        if (!container->error) {
            error_prefix(err.out(), "Region %s: ", memory_region_get_name(section.mr));
            container->error = err.release();
        }
        return;
    }
    err.report();
    // Once the container is in use nobody is left to take the error, and a guest that went on
    // would have devices unable to reach part of its memory.
    hardware_error("vfio: DMA mapping failed, unable to continue");
}

void vfio_listener_unmap(VFIOContainer* container, hwaddr iova, Int128 llsize) {
    // A length of 1 << 64 would become 0 as a 64-bit size, which is why the length arrives in 128
    // bits. Such a range starts at 0, so the halves start at 0 and 1 << 63. The end of the upper
    // half wraps to 0, the case that `vfio_dma_unmap` treats specially.
    if (llsize == Int128(1) << 64) {
        // The kernel refuses a span of the whole 64-bit space: two halves.
        const uint64_t half = uint64_t{1} << 63;
        for (hwaddr start : {iova, iova + half}) {
            if (const int ret = vfio_dma_unmap(container, start, half)) {
                error_report_msg("vfio_dma_unmap(%p, 0x%" PRIx64 ", 0x%" PRIx64 ") = %d (%s)",
                                 static_cast<void*>(container), start, half, ret, strerror(-ret));
            }
        }
    } else if (const int ret = vfio_dma_unmap(container, iova, uint64_t(llsize))) {
        error_report_msg("vfio_dma_unmap(%p, 0x%" PRIx64 ", 0x%" PRIx64 ") = %d (%s)", static_cast<void*>(container),
                         iova, uint64_t(llsize), ret, strerror(-ret));
    }
}

void vfio_listener_region_del(MemoryListener* listener, const MemoryRegionSection& section) {
    // Undoes `vfio_listener_region_add` and has to take the same decisions: the same skip,
    // alignment and range tests come first, so that only what was set up is taken down.
    VFIOContainer* container = container_of(listener);
    if (vfio_section_is_skipped(section)) {
        trace_vfio_listener_region_del_skip(section.offset_within_address_space,
                                            section.offset_within_address_space + uint64_t(section.size - 1));
        return;
    }
    if (!vfio_listener_valid_section(section, "vfio_listener_region_del")) {
        return;
    }
    if (memory_region_is_iommu(section.mr)) {
        // The single unmap below removes whatever the binding mapped.
        if (VFIOGuestIommu* giommu = vfio_find_giommu(container, section)) {
            // The notifier goes before the unmap. Otherwise a change by the guest could add a
            // mapping after the range had been cleared.
            memory_region_remove_iommu_notifier(section.mr, &giommu->n);
            std::erase(container->giommu_list, giommu);
            delete giommu;
        }
    }
    hwaddr iova, last;
    Int128 llsize;
    if (!vfio_get_section_iova_range(section, &iova, &last, &llsize)) {
        return;
    }
    trace_vfio_listener_region_del(iova, last);
    if (memory_region_is_device_ram(section.mr)) {
        const VFIOHostWindow* win = vfio_find_hostwin(container, iova, last);
        assert(win);
        const uint64_t pgmask = smallest_page(win->iova_pgsizes) - 1;
        // Device RAM that failed this alignment test when it was added was never mapped, so there
        // is nothing to unmap.
        if (!((iova & pgmask) || (uint64_t(llsize) & pgmask))) {
            vfio_listener_unmap(container, iova, llsize);
        }
    } else if (vfio_section_has_discard_manager(section)) {
        // No unmap of the whole range is needed here, as leaving the manager discards each
        // populated part through the callback.
        vfio_unregister_ram_discard_listener(container, section);
    } else {
        vfio_listener_unmap(container, iova, llsize);
    }
    // Balances the reference taken when the section was added. It follows the unmap because
    // devices could still reach the memory until then.
    memory_region_unref_owner(section.mr);
    if (vfio_spapr_windowed(container, section)) {
        // The window goes last, once the mappings inside it have been removed.
        vfio_spapr_del_section_window(container, section);
    }
}

// ---- Dirty tracking ----

void vfio_set_dirty_page_tracking(VFIOContainer* container, bool start) {
    // Switches tracking for the container as a whole, not for one section. The listener callbacks
    // return nothing, so a refusal by the kernel is only reported.
    VfioIommuType1DirtyBitmap dirty{.flags =
                                        start ? VFIO_IOMMU_DIRTY_PAGES_FLAG_START : VFIO_IOMMU_DIRTY_PAGES_FLAG_STOP};
    if (vfio_syscalls.ioctl(container->fd, VFIO_IOMMU_DIRTY_PAGES, &dirty)) {
        error_report_msg("Failed to set dirty tracking flag 0x%x errno: %d", dirty.flags, errno);
    }
}

void vfio_listener_dirty_start(MemoryListener* listener) { vfio_set_dirty_page_tracking(container_of(listener), true); }
void vfio_listener_dirty_stop(MemoryListener* listener) { vfio_set_dirty_page_tracking(container_of(listener), false); }

// A notifier made for one replay, with the binding it stands for. `n` has to stay the first member
// because the callback casts the notifier pointer straight to this struct.
struct VFIOGiommuDirtyNotifier {
    IOMMUNotifier n;
    VFIOGuestIommu* giommu;
};

// The counterpart of `vfio_iommu_map_notify` for dirty tracking: it translates an entry in the
// same way but reads the bitmap of the range instead of mapping it.
void vfio_iommu_map_dirty_notify(IOMMUNotifier* n, const IOMMUTLBEntry& iotlb) {
    VFIOGuestIommu* giommu = reinterpret_cast<VFIOGiommuDirtyNotifier*>(n)->giommu;
    VFIOContainer* container = giommu->container;
    const hwaddr iova = iotlb.iova + giommu->iommu_offset;
    trace_vfio_iommu_map_dirty_notify(iova, iova + iotlb.addr_mask);
    if (!vfio_iotlb_target_ok(iotlb)) {
        return;
    }
    RcuReadGuard rcu;
    const std::optional<IOMMUHostMapping> mapping = vfio_get_xlat_addr(iotlb);
    if (!mapping) {
        return;
    }
    // Two addresses for the same pages: the kernel is asked by I/O address, and the answer is
    // recorded by RAM address.
    if (const int ret = vfio_get_dirty_bitmap(container, iova, iotlb.addr_mask + 1, mapping->ram_addr)) {
        error_report_msg("vfio_iommu_map_dirty_notify(%p, 0x%" PRIx64 ", 0x%" PRIx64 ") = %d (%s)",
                         static_cast<void*>(container), iova, iotlb.addr_mask + 1, ret, strerror(-ret));
    }
}

// Follows the three ways in which a section can have been mapped: an IOMMU section is synced entry
// by entry, discard-managed RAM by populated part, and other RAM as one range.
void vfio_sync_dirty_bitmap(VFIOContainer* container, const MemoryRegionSection& section) {
    if (memory_region_is_iommu(section.mr)) {
        VFIOGuestIommu* giommu = vfio_find_giommu(container, section);
        if (!giommu) {
            return;
        }
        static_assert(offsetof(VFIOGiommuDirtyNotifier, n) == 0);
        // Lives on the stack and is never registered; the replay calls it for the current
        // mappings, and it is gone when the function returns. It takes the translation index of
        // the real binding, so that it sees the same mappings.
        VFIOGiommuDirtyNotifier gdn{.n = {.notify = vfio_iommu_map_dirty_notify,
                                          .notifier_flags = IOMMU_NOTIFIER_MAP,
                                          .start = section.offset_within_region,
                                          .end = hwaddr(Int128(section.offset_within_region) + section.size - 1),
                                          .iommu_idx = giommu->n.iommu_idx},
                                    .giommu = giommu};
        memory_region_iommu_replay_all(giommu->iommu_mr, &gdn.n);
        return;
    }
    if (vfio_section_has_discard_manager(section)) {
        VFIODiscardListener* vrdl = vfio_find_vrdl(container, section);
        if (!vrdl) {
            hardware_error("vfio: Trying to sync missing RAM discard listener");
        }
        // Discarded parts are not mapped, so only the populated ones can be dirty.
        ram_discard_manager_replay_populated(section.mr->rdm, section, [container](const MemoryRegionSection& part) {
            const ram_addr_t ram_addr = memory_region_ram_offset(part.mr) + part.offset_within_region;
            return vfio_get_dirty_bitmap(container, part.offset_within_address_space, uint64_t(part.size), ram_addr);
        });
        return;
    }
    const uint64_t page = zova_real_host_page_size();
    const ram_addr_t ram_addr = memory_region_ram_offset(section.mr) + section.offset_within_region;
    vfio_get_dirty_bitmap(container, (section.offset_within_address_space + page - 1) & ~(page - 1),
                          uint64_t(section.size), ram_addr);
}

void vfio_listener_dirty_sync(MemoryListener* listener, const MemoryRegionSection& section) {
    VFIOContainer* container = container_of(listener);
    // Unless the container supports dirty pages there is no bitmap to read, so the call does
    // nothing.
    if (vfio_section_is_skipped(section) || !container->dirty_pages_supported) {
        return;
    }
    if (vfio_devices_all_dirty_tracking(container)) {
        vfio_sync_dirty_bitmap(container, section);
    }
}

/// The unmap that also takes the dirty bitmap of the range, for an entry of the guest's IOMMU.
int vfio_dma_unmap_bitmap(VFIOContainer* container, hwaddr iova, uint64_t size, const IOMMUTLBEntry& iotlb) {
    uint64_t pages;
    const uint64_t bytes = dirty_bitmap_bytes(size, &pages);
    // The kernel accepts bitmaps only up to a limit, so a larger range is refused here, before
    // anything is unmapped. 1 GiB of 4 KiB pages is 262144 bits, which is 32768 bytes.
    if (bytes > container->max_dirty_bitmap_size) {
        error_report_msg("UNMAP: Size of bitmap too big 0x%" PRIx64, bytes);
        return -E2BIG;
    }
    const std::unique_ptr<uint64_t[]> bitmap = dirty_bitmap_alloc(bytes);
    if (!bitmap) {
        return -ENOMEM;
    }
    // Unmapping and reading the bits happen in one call. Read earlier, the bitmap would miss later
    // writes by the device; after a plain unmap the kernel would no longer have the range to
    // report on.
    VfioIommuType1DmaUnmapBitmap unmap;
    unmap.unmap.iova = iova;
    unmap.unmap.size = size;
    unmap.bitmap = {
        .pgsize = zova_real_host_page_size(), .size = bytes, .data = reinterpret_cast<uintptr_t>(bitmap.get())};
    int ret = 0;
    if (vfio_syscalls.ioctl(container->fd, VFIO_IOMMU_UNMAP_DMA, &unmap)) {
        ret = -errno;
        error_report_msg("VFIO_UNMAP_DMA with DIRTY_BITMAP : %s", strerror(-ret));
    } else {
        // The entry's translated address is a guest physical one; the bitmaps are by RAM address.
        RcuReadGuard rcu;
        if (const std::optional<IOMMUHostMapping> mapping = iommu_entry_to_host_addr(iotlb)) {
            ram_dirty_bitmap_import(bitmap.get(), mapping->ram_addr, pages);
        }
    }
    return ret;
}

}  // namespace

int vfio_get_dirty_bitmap(VFIOContainer* container, uint64_t iova, uint64_t size, ram_addr_t ram_addr) {
    uint64_t pages;
    // Bit n of the bitmap stands for the host page at `iova` + n pages, and is imported for the
    // page at `ram_addr` + n pages. Both addresses must therefore describe the same contiguous
    // memory.
    const uint64_t bytes = dirty_bitmap_bytes(size, &pages);
    const std::unique_ptr<uint64_t[]> bitmap = dirty_bitmap_alloc(bytes);
    if (!bitmap) {
        return -ENOMEM;
    }
    VfioIommuType1DirtyBitmapGet get;
    get.iova = iova;
    get.size = size;
    get.bitmap = {
        .pgsize = zova_real_host_page_size(), .size = bytes, .data = reinterpret_cast<uintptr_t>(bitmap.get())};
    int ret = 0;
    if (vfio_syscalls.ioctl(container->fd, VFIO_IOMMU_DIRTY_PAGES, &get)) {
        ret = -errno;
        error_report_msg("Failed to get dirty bitmap for iova: 0x%" PRIx64 " size: 0x%" PRIx64 " err: %d", iova, size,
                         -ret);
        // What the device wrote is not known: all of the range counts as written, so that no page of it is lost.
        std::fill_n(bitmap.get(), bytes / sizeof(uint64_t), ~uint64_t(0));
        // The fill also set the tail bits of the last word; passing `pages` keeps the import
        // within the range. The error is still returned although the pages have been marked.
        ram_dirty_bitmap_import(bitmap.get(), ram_addr, pages);
    } else {
        ram_dirty_bitmap_import(bitmap.get(), ram_addr, pages);
        trace_vfio_get_dirty_bitmap(container->fd, iova, size, bytes, ram_addr);
    }
    return ret;
}

int vfio_dma_unmap(VFIOContainer* container, hwaddr iova, uint64_t size, const IOMMUTLBEntry* iotlb) {
    // Only the guest IOMMU's notifier passes an entry, so unmaps by the listener or the discard
    // callbacks take the plain way below even during migration.
    if (iotlb && container->dirty_pages_supported && vfio_devices_all_running_and_saving(container)) {
        return vfio_dma_unmap_bitmap(container, iova, size, *iotlb);
    }
    VfioIommuType1DmaUnmap unmap{.iova = iova, .size = size};
    while (vfio_syscalls.ioctl(container->fd, VFIO_IOMMU_UNMAP_DMA, &unmap)) {
        // Some type1v2 kernels refuse a range that ends at the very top of the address space; they accept it
        // shorter by one page.
        if (errno == EINVAL && unmap.size && unmap.iova + unmap.size == 0 &&
            container->iommu_type == VFIO_TYPE1v2_IOMMU) {
            trace_vfio_dma_unmap_overflow_workaround();
            // The upper half from `vfio_listener_unmap` is such a range: 1 << 63 bytes at 1 << 63
            // end at 0 after wrapping. With 4 KiB pages the retry asks for 0x1000 bytes less. Its
            // end is no longer 0, so the workaround cannot repeat without limit.
            unmap.size -= smallest_page(container->pgsizes);
            continue;
        }
        // Saved before reporting, since the report may itself change errno.
        const int err = errno;
        error_report_msg("VFIO_UNMAP_DMA failed: %s", strerror(err));
        return -err;
    }
    return 0;
}

int vfio_dma_map(VFIOContainer* container, hwaddr iova, uint64_t size, void* vaddr, bool readonly) {
    // Devices may always read the range, and write it unless it is read-only. The host memory must
    // stay allocated while it is mapped, which the owner references and the RCU lock in the
    // callers provide for.
    VfioIommuType1DmaMap map{
        .flags = VFIO_DMA_MAP_FLAG_READ | (readonly ? 0 : VFIO_DMA_MAP_FLAG_WRITE),
        .vaddr = reinterpret_cast<uintptr_t>(vaddr),
        .iova = iova,
        .size = size,
    };
    // EBUSY: something is mapped there still; unmap it and try once more.
    if (vfio_syscalls.ioctl(container->fd, VFIO_IOMMU_MAP_DMA, &map) == 0 ||
        (errno == EBUSY && vfio_dma_unmap(container, iova, size) == 0 &&
         vfio_syscalls.ioctl(container->fd, VFIO_IOMMU_MAP_DMA, &map) == 0)) {
        return 0;
    }
    const int err = errno;
    error_report_msg("VFIO_MAP_DMA failed: %s", strerror(err));
    return -err;
}

// The callbacks find their container from the listener's address, so what gets registered must be
// a copy held in a container's `listener` member and not this constant.
const MemoryListener vfio_container_listener{
    .region_add = vfio_listener_region_add,
    .region_del = vfio_listener_region_del,
    .log_sync = vfio_listener_dirty_sync,
    .log_global_start = vfio_listener_dirty_start,
    .log_global_stop = vfio_listener_dirty_stop,
    .priority = 0,
    .name = "vfio",
};

}  // namespace zova
