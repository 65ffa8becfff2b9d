// The sPAPR TCE IOMMU of the host: guest RAM is registered with it before it can be mapped for DMA, and DMA
// windows are created and removed explicitly. Main thread only, under the global lock.

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "hw/vfio/vfio_common.h"
#include "machine/cpu/vcpu.h"
#include "machine/memory/host_memory_backend.h"

namespace zova {
namespace {

// Registers guest RAM with the host's IOMMU through a memory listener, and creates and removes DMA
// windows by ioctl on the container's fd. The listener is embedded in the VFIOContainer: its
// callbacks find the container from the listener's own address and leave a setup failure in
// container->error for vfio_spapr_setup to collect. Window creation picks a page size that suits
// the host, the guest's IOMMU region and the RAM, then keeps the window only if it starts at the
// section's own address.
ZOVA_TRACE_EVENT(vfio_prereg_listener_region_add_skip, "0x%" PRIx64 " - 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_prereg_listener_region_del_skip, "0x%" PRIx64 " - 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_prereg_register, "va=0x%" PRIx64 " size=0x%" PRIx64 " ret=%d");
ZOVA_TRACE_EVENT(vfio_prereg_unregister, "va=0x%" PRIx64 " size=0x%" PRIx64 " ret=%d");
ZOVA_TRACE_EVENT(vfio_spapr_create_window, "page_shift=0x%x levels=%u winsize=0x%" PRIx64 " offset=0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_spapr_remove_window, "offset=0x%" PRIx64);

// Steps back from the embedded prereg_listener to the container around it. The pointer must be to
// a container's own copy, not to the constant vfio_prereg_listener.
VFIOContainer* container_of_prereg(MemoryListener* listener) {
    return reinterpret_cast<VFIOContainer*>(reinterpret_cast<uint8_t*>(listener) -
                                            offsetof(VFIOContainer, prereg_listener));
}

/// Whether the section is RAM to register; what is not is traced or reported.
bool vfio_prereg_listener_skipped_section(const MemoryRegionSection& section, const char* name, bool add) {
    if (memory_region_is_iommu(section.mr)) {
        hardware_error("Cannot possibly preregister IOMMU memory");
    }
    // Device RAM, such as the direct mappings made by vfio_region_mmap, is device memory and not
    // guest RAM, so it is left out too.
    if (!memory_region_is_ram(section.mr) || memory_region_is_device_ram(section.mr)) {
        const uint64_t first = section.offset_within_address_space;
        const uint64_t last = first + uint64_t(section.size - 1);
        add ? trace_vfio_prereg_listener_region_add_skip(first, last)
            : trace_vfio_prereg_listener_region_del_skip(first, last);
        return true;
    }
    // Address, region offset and size must all be multiples of the host page. With 64 KiB pages
    // the mask is 0xffff, so a size of 0x11000 leaves 0x1000 and is refused.
    const uint64_t mask = zova_real_host_page_size() - 1;
    if ((section.offset_within_address_space & mask) || (section.offset_within_region & mask) ||
        (uint64_t(section.size) & mask)) {
        error_report_msg("%s received unaligned region", name);
        return true;
    }
    return section.size == 0;
}

void vfio_prereg_listener_region_add(MemoryListener* listener, const MemoryRegionSection& section) {
    VFIOContainer* container = container_of_prereg(listener);
    if (vfio_prereg_listener_skipped_section(section, "vfio_prereg_listener_region_add", true)) {
        return;
    }
    // Keeps the region's owner alive while its pages are registered. The reference stays even if
    // the ioctl fails, because region_del drops it without knowing how registering went.
    memory_region_ref_owner(section.mr);
    VfioIommuSpaprRegisterMemory reg{
        .vaddr = reinterpret_cast<uintptr_t>(memory_region_get_ram_ptr(section.mr) + section.offset_within_region),
        .size = uint64_t(section.size),
    };
    const int ret = vfio_syscalls.ioctl(container->fd, VFIO_IOMMU_SPAPR_REGISTER_MEMORY, &reg) ? -errno : 0;
    trace_vfio_prereg_register(reg.vaddr, reg.size, ret);
    if (!ret) {
        return;
    }
    // While the container is being set up the first failure fails it; afterwards RAM cannot be left unpinned.
    if (container->initialized) {
        hardware_error("vfio: Memory registering failed, unable to continue");
    }
    // Only the first error is kept; vfio_spapr_setup takes it out and passes it on.
    if (!container->error) {
        error_set_errno_msg(&container->error, -ret, "Memory registering failed");
    }
}

// Uses the same skip test as region_add, so a section that took no reference there drops none
// here. A failing ioctl is only traced, since the callback cannot refuse.
void vfio_prereg_listener_region_del(MemoryListener* listener, const MemoryRegionSection& section) {
    VFIOContainer* container = container_of_prereg(listener);
    if (vfio_prereg_listener_skipped_section(section, "vfio_prereg_listener_region_del", false)) {
        return;
    }
    VfioIommuSpaprRegisterMemory reg{
        .vaddr = reinterpret_cast<uintptr_t>(memory_region_get_ram_ptr(section.mr) + section.offset_within_region),
        .size = uint64_t(section.size),
    };
    const int ret = vfio_syscalls.ioctl(container->fd, VFIO_IOMMU_SPAPR_UNREGISTER_MEMORY, &reg) ? -errno : 0;
    trace_vfio_prereg_unregister(reg.vaddr, reg.size, ret);
    // The reference that region_add took.
    memory_region_unref_owner(section.mr);
}

/// The smallest page size of guest RAM: its back ends', or the host's for anonymous memory.
uint64_t vfio_ram_pagesize_min() {
    const int64_t backends = host_backend_pagesize_min();
    return backends == INT64_MAX ? zova_real_host_page_size() : uint64_t(backends);
}

}  // namespace

// A template: vfio_spapr_setup copies it into the container and registers the copy.
const MemoryListener vfio_prereg_listener{
    .region_add = vfio_prereg_listener_region_add,
    .region_del = vfio_prereg_listener_region_del,
    .priority = 0,
    .name = "vfio-pre-reg",
};

int vfio_spapr_create_window(VFIOContainer* container, const MemoryRegionSection& section, uint64_t* pgsize) {
    IOMMUMemoryRegion* iommu_mr = memory_region_get_iommu(section.mr);
    const uint64_t iommu_pagesize = memory_region_iommu_min_page_size(iommu_mr);
    // The TCEs can be no larger than the pages of the RAM behind them.
    uint64_t pagesize = std::min(iommu_pagesize, vfio_ram_pagesize_min());
    // Keeps the host's page sizes up to the wanted one; the highest bit left is the size used.
    // With a host mask of 0x1011000 and 64 KiB wanted, the filter 0x1ffff leaves 0x11000, giving
    // 64 KiB; with a host mask of 0x1001000 it leaves 0x1000, giving 4 KiB.
    const uint64_t pgmask = container->pgsizes & (pagesize | (pagesize - 1));
    if (!pgmask) {
        error_report_msg("Host doesn't support page size 0x%" PRIx64 ", the supported mask is 0x%" PRIx64,
                         iommu_pagesize, container->pgsizes);
        return -EINVAL;
    }
    pagesize = uint64_t{1} << (63 - __builtin_clzll(pgmask));

    assert(section.size <= Int128(UINT64_MAX));
    VfioIommuSpaprTceCreate create{
        .page_shift = unsigned(std::countr_zero<uint64_t>(pagesize)),
        .window_size = uint64_t(section.size),
    };
    // As many levels of table as the entries need when each level fills one host page.
    const uint64_t entries = create.window_size >> create.page_shift;
    // For 1 GiB of 64 KiB pages on a host with 64 KiB pages: 0x4000 entries of 8 bytes make
    // 0x20000 bytes, so bits_total is 17, bits_per_level is 16 + 8 = 24, and the rounded-up
    // quotient (17 + 23) / 24 is one level.
    const unsigned host_page_shift = unsigned(std::countr_zero<uint64_t>(zova_real_host_page_size()));
    const unsigned bits_total = unsigned(std::countr_zero<uint64_t>(entries * sizeof(uint64_t)));
    const unsigned bits_per_level = host_page_shift + 8;
    // Bounds the retries below: with 64 KiB pages on both sides it is (64 - 16) / 16 = 3, so
    // starting from one level makes at most three attempts.
    const unsigned max_levels = (64 - create.page_shift) / host_page_shift;
    create.levels = (bits_total + bits_per_level - 1) / bits_per_level;
    int ret;
    // Some hosts want more levels than the least that fits.
    while ((ret = vfio_syscalls.ioctl(container->fd, VFIO_IOMMU_SPAPR_TCE_CREATE, &create)) &&
           create.levels < max_levels) {
        create.levels++;
    }
    if (ret) {
        const int err = errno;
        error_report_msg("Failed to create a window, ret = %d (%s)", ret, strerror(err));
        return -err;
    }
    // The kernel chooses the window's bus address and returns it in start_addr. A window anywhere
    // else would not match the addresses the guest uses, so it is removed before failing.
    if (create.start_addr != section.offset_within_address_space) {
        vfio_spapr_remove_window(container, create.start_addr);
        error_report_msg("Host doesn't support DMA window at %" PRIx64 ", must be %" PRIx64,
                         section.offset_within_address_space, uint64_t(create.start_addr));
        return -EINVAL;
    }
    trace_vfio_spapr_create_window(create.page_shift, create.levels, create.window_size, create.start_addr);
    *pgsize = pagesize;
    return 0;
}

int vfio_spapr_remove_window(VFIOContainer* container, hwaddr offset_within_address_space) {
    VfioIommuSpaprTceRemove remove{.start_addr = offset_within_address_space};
    if (vfio_syscalls.ioctl(container->fd, VFIO_IOMMU_SPAPR_TCE_REMOVE, &remove)) {
        const int err = errno;
        error_report_msg("Failed to remove window at %" PRIx64, offset_within_address_space);
        return -err;
    }
    trace_vfio_spapr_remove_window(offset_within_address_space);
    return 0;
}

}  // namespace zova
