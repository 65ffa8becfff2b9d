// The memory listener of a container: keeps the host IOMMU in step with the RAM of the devices' DMA address
// space, mapping each RAM section at its guest physical address.

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "base/zom/object.h"
#include "hw/vfio/vfio_common.h"
#include "machine/cpu/vcpu.h"
#include "machine/memory/iommu.h"
#include "machine/memory/ram_discard_manager.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(vfio_listener_region_add_skip, "SKIPPING region_add 0x%" PRIx64 " - 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_listener_region_del_skip, "SKIPPING region_del 0x%" PRIx64 " - 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_known_safe_misalignment, "Region \"%s\" iova=0x%" PRIx64 " offset_within_region=0x%" PRIx64
                                               " zova_real_host_page_size=0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_listener_region_add_no_dma_map, "Region \"%s\" 0x%" PRIx64 " size=0x%" PRIx64
                                                      " is not aligned to 0x%" PRIx64 " and cannot be mapped for DMA");
ZOVA_TRACE_EVENT(vfio_listener_region_add_ram, "region_add [ram] 0x%" PRIx64 " - 0x%" PRIx64 " [%p]");
ZOVA_TRACE_EVENT(vfio_listener_region_del, "region_del 0x%" PRIx64 " - 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_dma_unmap_overflow_workaround, "");

VFIOContainer* container_of(MemoryListener* listener) {
    return reinterpret_cast<VFIOContainer*>(reinterpret_cast<uint8_t*>(listener) - offsetof(VFIOContainer, listener));
}

bool vfio_section_is_skipped(const MemoryRegionSection& section) {
    return (!memory_region_is_ram(section.mr) && !memory_region_is_iommu(section.mr)) ||
           memory_region_is_protected_ram(section.mr) ||
           // Sizing a 64-bit BAR maps it briefly at the top of the address space.
           (section.offset_within_address_space & (uint64_t{1} << 63));
}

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

const VFIOHostWindow* vfio_find_hostwin(VFIOContainer* container, hwaddr iova, hwaddr last) {
    for (const VFIOHostWindow& win : container->hostwin_list) {
        if (win.min_iova <= iova && last <= win.max_iova) {
            return &win;
        }
    }
    return nullptr;
}

uint64_t smallest_page(uint64_t pgsizes) { return pgsizes ? pgsizes & -pgsizes : zova_real_host_page_size(); }

void vfio_listener_region_add(MemoryListener* listener, const MemoryRegionSection& section) {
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
    const VFIOHostWindow* win = vfio_find_hostwin(container, iova, last);
    if (!win) {
        error_set_msg(err.out(), "Container %p can't map guest IOVA region 0x%" PRIx64 "..0x%" PRIx64,
                      static_cast<void*>(container), iova, last);
    } else if (memory_region_is_iommu(section.mr)) {
        // TODO(vfio): sections behind a guest IOMMU.
        error_set_msg(err.out(), "DMA through a guest IOMMU is not supported");
    } else if (memory_region_discard_manager(section.mr)) {
        // TODO(vfio): RAM that a discard manager populates piecewise.
        error_set_msg(err.out(), "RAM with a discard manager is not supported");
    } else {
        memory_region_ref_owner(section.mr);
        void* vaddr = memory_region_get_ram_ptr(section.mr) + section.offset_within_region +
                      (iova - section.offset_within_address_space);
        trace_vfio_listener_region_add_ram(iova, last, vaddr);
        const uint64_t llsize64 = uint64_t(llsize);
        if (memory_region_is_device_ram(section.mr)) {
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
    if (memory_region_is_device_ram(section.mr)) {
        error_report_msg("failed to vfio_dma_map. pci p2p may not work");
        return;
    }
    if (!container->initialized) {
        if (!container->error) {
            error_prefix(err.out(), "Region %s: ", memory_region_get_name(section.mr));
            container->error = err.release();
        }
        return;
    }
    err.report();
    hardware_error("vfio: DMA mapping failed, unable to continue");
}

void vfio_listener_region_del(MemoryListener* listener, const MemoryRegionSection& section) {
    VFIOContainer* container = container_of(listener);
    if (vfio_section_is_skipped(section)) {
        trace_vfio_listener_region_del_skip(section.offset_within_address_space,
                                            section.offset_within_address_space + uint64_t(section.size - 1));
        return;
    }
    if (!vfio_listener_valid_section(section, "vfio_listener_region_del")) {
        return;
    }
    if (memory_region_is_iommu(section.mr) || memory_region_discard_manager(section.mr)) {
        // Never mapped: region_add refuses them.
        return;
    }
    hwaddr iova, last;
    Int128 llsize;
    if (!vfio_get_section_iova_range(section, &iova, &last, &llsize)) {
        return;
    }
    trace_vfio_listener_region_del(iova, last);
    bool try_unmap = true;
    if (memory_region_is_device_ram(section.mr)) {
        const VFIOHostWindow* win = vfio_find_hostwin(container, iova, last);
        assert(win);
        const uint64_t pgmask = smallest_page(win->iova_pgsizes) - 1;
        try_unmap = !((iova & pgmask) || (uint64_t(llsize) & pgmask));
    }
    if (try_unmap) {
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
            error_report_msg("vfio_dma_unmap(%p, 0x%" PRIx64 ", 0x%" PRIx64 ") = %d (%s)",
                             static_cast<void*>(container), iova, uint64_t(llsize), ret, strerror(-ret));
        }
    }
    memory_region_unref_owner(section.mr);
}

}  // namespace

int vfio_dma_unmap(VFIOContainer* container, hwaddr iova, uint64_t size) {
    // TODO(vfio): the unmap that takes a dirty bitmap while every device of the container is being saved.
    VfioIommuType1DmaUnmap unmap{.iova = iova, .size = size};
    while (vfio_syscalls.ioctl(container->fd, VFIO_IOMMU_UNMAP_DMA, &unmap)) {
        // Some type1v2 kernels refuse a range that ends at the very top of the address space; they accept it
        // shorter by one page.
        if (errno == EINVAL && unmap.size && unmap.iova + unmap.size == 0 &&
            container->iommu_type == VFIO_TYPE1v2_IOMMU) {
            trace_vfio_dma_unmap_overflow_workaround();
            unmap.size -= smallest_page(container->pgsizes);
            continue;
        }
        const int err = errno;
        error_report_msg("VFIO_UNMAP_DMA failed: %s", strerror(err));
        return -err;
    }
    return 0;
}

int vfio_dma_map(VFIOContainer* container, hwaddr iova, uint64_t size, void* vaddr, bool readonly) {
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

// TODO(vfio): dirty-page tracking (log_sync, log_global_start and log_global_stop) during migration.
const MemoryListener vfio_container_listener{
    .region_add = vfio_listener_region_add,
    .region_del = vfio_listener_region_del,
    .priority = 0,
    .name = "vfio",
};

}  // namespace zova
