// Device assignment's core: address spaces, containers, groups and devices of the host's VFIO interface,
// device regions with their direct mappings, and interrupt signalling.

#include "hw/vfio/vfio_common.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"
#include "base/zom/object.h"
#include "machine/cpu/vcpu.h"
#include "machine/device/device.h"
#include "machine/device/reset.h"
#include "machine/memory/ram_block.h"

namespace zova {

// Connects host VFIO groups and devices to a guest address space and carries region accesses and
// interrupt setup to the kernel. vfio_get_group finds or opens a group and joins it to a
// container, which holds the IOMMU state and may serve several groups of one address space;
// vfio_get_device then takes a device from the group. Release runs backwards:
// vfio_put_base_device, then vfio_put_group, which also frees a container and address space left
// empty. A region goes through setup, mmap, exit and finalize in that order. Two process-wide
// lists, without a lock of their own, track address spaces and open groups.
ZOVA_TRACE_EVENT(vfio_region_write, " (%s:region%d+0x%" PRIx64 ", 0x%" PRIx64 ", %d)");
ZOVA_TRACE_EVENT(vfio_region_read, " (%s:region%d+0x%" PRIx64 ", %d) = 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_region_setup,
                 "Device %s, region %d \"%s\", flags: 0x%x, offset: 0x%" PRIx64 ", size: 0x%" PRIx64);
ZOVA_TRACE_EVENT(vfio_region_sparse_mmap_header, "Device %s region %d: %d sparse mmap entries");
ZOVA_TRACE_EVENT(vfio_region_sparse_mmap_entry, "sparse entry %d [0x%" PRIx64 " - 0x%" PRIx64 "]");
ZOVA_TRACE_EVENT(vfio_region_mmap, "Region %s [0x%" PRIx64 " - 0x%" PRIx64 "]");
ZOVA_TRACE_EVENT(vfio_region_mmap_fault, "Region %s mmaps[%d], [0x%" PRIx64 " - 0x%" PRIx64 "], fault: %d");
ZOVA_TRACE_EVENT(vfio_region_unmap, "Region %s unmap [0x%" PRIx64 " - 0x%" PRIx64 "]");
ZOVA_TRACE_EVENT(vfio_region_exit, "Device %s, region %d");
ZOVA_TRACE_EVENT(vfio_region_finalize, "Device %s, region %d");
ZOVA_TRACE_EVENT(vfio_region_mmaps_set_enabled, "Region %s mmaps enabled: %d");
ZOVA_TRACE_EVENT(vfio_get_dev_region, "%s index %d, %08x/%08x");
ZOVA_TRACE_EVENT(vfio_get_device, "Device %s flags: %u, regions: %u, irqs: %u");
ZOVA_TRACE_EVENT(vfio_put_base_device, "%d");
ZOVA_TRACE_EVENT(vfio_put_group, "close group->fd=%d");
ZOVA_TRACE_EVENT(vfio_disconnect_container, "close container->fd=%d");

namespace {

// This list and the one below live on the heap and are never destroyed, so they stay usable while
// other statics are torn down at process exit.
std::vector<VFIOAddressSpace*>& vfio_dma_spaces() {
    static auto* list = new std::vector<VFIOAddressSpace*>;
    return *list;
}

std::vector<VFIOGroup*>& open_groups() {
    static auto* list = new std::vector<VFIOGroup*>;
    return *list;
}

template <class T>
void list_remove(std::vector<T*>& list, T* item) {
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

// Registered while at least one group is open. It works in two passes: every needs_reset is
// refreshed before the first hot reset, because one such reset can span several devices and groups
// and must not act on stale flags. Unrealized devices and absent hooks are passed over.
void vfio_reset_all_hook() {
    for (VFIOGroup* group : open_groups()) {
        for (VFIODevice* vbasedev : group->device_list) {
            auto* dev = static_cast<Device*>(vbasedev->dev);
            if (dev && dev->realized && vbasedev->ops->compute_needs_reset) {
                vbasedev->ops->compute_needs_reset(vbasedev);
            }
        }
    }
    for (VFIOGroup* group : open_groups()) {
        for (VFIODevice* vbasedev : group->device_list) {
            auto* dev = static_cast<Device*>(vbasedev->dev);
            if (dev && dev->realized && vbasedev->needs_reset && vbasedev->ops->hot_reset_multi) {
                vbasedev->ops->hot_reset_multi(vbasedev);
            }
        }
    }
}

// Finds the record for this address space or creates an empty one. A new record has no container
// yet, so a caller that then fails must hand it to vfio_put_address_space, or it stays in the
// list.
VFIOAddressSpace* vfio_get_address_space(AddressSpace* as) {
    for (VFIOAddressSpace* space : vfio_dma_spaces()) {
        if (space->as == as) {
            return space;
        }
    }
    auto* space = new VFIOAddressSpace{.as = as};
    vfio_dma_spaces().insert(vfio_dma_spaces().begin(), space);
    return space;
}

// Frees the record only when no container uses it, which lets failure paths call this whether the
// record was new or shared.
void vfio_put_address_space(VFIOAddressSpace* space) {
    if (space->containers.empty()) {
        list_remove(vfio_dma_spaces(), space);
        delete space;
    }
}

bool is_type1(unsigned iommu_type) { return iommu_type == VFIO_TYPE1_IOMMU || iommu_type == VFIO_TYPE1v2_IOMMU; }

/// 0 or a negative errno, as the RAM layer gives it.
int vfio_discard_disable(VFIOContainer* container, bool disable) {
    // A type1 IOMMU pins what it maps; discards that a discard manager coordinates unmap first.
    if (is_type1(container->iommu_type)) {
        return ram_block_uncoordinated_discard_set_disabled(disable);
    }
    // For the sPAPR models every discard is blocked, coordinated or not.
    return ram_block_discard_set_disabled(disable);
}

// Returns the first model the kernel supports, in order of preference: type1 before sPAPR, and v2
// before v1 within each. The answer is provisional, as vfio_init_container may still fall back.
int vfio_get_iommu_type(VFIOContainer* container, Error** errp) {
    for (unsigned long type : {VFIO_TYPE1v2_IOMMU, VFIO_TYPE1_IOMMU, VFIO_SPAPR_TCE_v2_IOMMU, VFIO_SPAPR_TCE_IOMMU}) {
        if (vfio_syscalls.ioctl(container->fd, VFIO_CHECK_EXTENSION, reinterpret_cast<void*>(type)) > 0) {
            return int(type);
        }
    }
    error_set_msg(errp, "No available IOMMU models");
    return -EINVAL;
}

// The group must join the container before the IOMMU model is set, because the kernel refuses
// VFIO_SET_IOMMU on a container without groups. On success iommu_type holds the model the kernel
// accepted, which later code uses to choose setup and teardown.
int vfio_init_container(VFIOContainer* container, int group_fd, Error** errp) {
    int iommu_type = vfio_get_iommu_type(container, errp);
    if (iommu_type < 0) {
        return iommu_type;
    }
    if (vfio_syscalls.ioctl(group_fd, VFIO_GROUP_SET_CONTAINER, &container->fd)) {
        error_set_errno_msg(errp, errno, "Failed to set group container");
        return -errno;
    }
    // Runs at most twice: only sPAPR v2 is retried, and the retry changes the type to v1, so a
    // second failure takes the error path.
    while (vfio_syscalls.ioctl(container->fd, VFIO_SET_IOMMU, reinterpret_cast<void*>(uintptr_t(iommu_type)))) {
        if (iommu_type == int(VFIO_SPAPR_TCE_v2_IOMMU)) {
            // An older kernel may know only the first sPAPR model.
            iommu_type = int(VFIO_SPAPR_TCE_IOMMU);
            continue;
        }
        error_set_errno_msg(errp, errno, "Failed to set iommu for container");
        return -errno;
    }
    container->iommu_type = unsigned(iommu_type);
    return 0;
}

/// The type1 IOMMU's information record, grown for as long as the kernel asks for more.
int vfio_get_iommu_info(VFIOContainer* container, std::vector<uint8_t>* buf) {
    // The first call offers only the fixed part. If the kernel answers with a larger argsz, the
    // buffer is zeroed at that size and the call repeated, which brings in the capability chain.
    // On failure the buffer is left empty.
    uint32_t argsz = sizeof(VfioIommuType1Info);
    for (;;) {
        buf->assign(argsz, 0);
        VfioIommuType1Info head{.argsz = argsz};
        memcpy(buf->data(), &head, sizeof(head));
        if (vfio_syscalls.ioctl(container->fd, VFIO_IOMMU_GET_INFO, buf->data())) {
            const int ret = -errno;
            buf->clear();
            return ret;
        }
        memcpy(&head, buf->data(), sizeof(head));
        if (head.argsz <= argsz) {
            return 0;
        }
        argsz = head.argsz;
    }
}

int vfio_type1_setup(VFIOContainer* container, Error** errp) {
    std::vector<uint8_t> buf;
    if (const int ret = vfio_get_iommu_info(container, &buf)) {
        error_set_errno_msg(errp, -ret, "Failed to get VFIO IOMMU info");
        return ret;
    }
    VfioIommuType1Info info;
    memcpy(&info, buf.data(), sizeof(info));
    // Without the flag iova_pgsizes means nothing, so only the host page size is assumed.
    container->pgsizes = (info.flags & VFIO_IOMMU_INFO_PGSIZES) ? info.iova_pgsizes : zova_real_host_page_size();
    // Stands unless the kernel reports how many mappings are available. A capability that does not
    // fit whole in the buffer is ignored, and the default is kept.
    container->dma_max_mappings = 65535;
    if (info.flags & VFIO_IOMMU_INFO_CAPS) {
        if (const auto* cap =
                vfio_info_find_cap(buf.data(), buf.size(), info.cap_offset, VFIO_IOMMU_TYPE1_INFO_DMA_AVAIL);
            cap &&
            reinterpret_cast<const uint8_t*>(cap) + sizeof(VfioIommuType1InfoDmaAvail) <= buf.data() + buf.size()) {
            VfioIommuType1InfoDmaAvail avail;
            memcpy(&avail, cap, sizeof(avail));
            container->dma_max_mappings = avail.avail;
        }
        if (const auto* cap =
                vfio_info_find_cap(buf.data(), buf.size(), info.cap_offset, VFIO_IOMMU_TYPE1_INFO_CAP_MIGRATION);
            cap &&
            reinterpret_cast<const uint8_t*>(cap) + sizeof(VfioIommuType1InfoCapMigration) <= buf.data() + buf.size()) {
            VfioIommuType1InfoCapMigration migration;
            memcpy(&migration, cap, sizeof(migration));
            // A page size is a single bit, so this asks whether the kernel can track dirty pages
            // at the host's page size: 4 KiB needs bit 0x1000. Otherwise the container's dirty
            // tracking fields are left untouched.
            if (migration.pgsize_bitmap & zova_real_host_page_size()) {
                container->dirty_pages_supported = true;
                container->max_dirty_bitmap_size = migration.max_dirty_bitmap_size;
                container->dirty_pgsizes = migration.pgsize_bitmap;
            }
        }
    }
    // Type1 gets one window over the whole 64-bit range. The bounds are inclusive, so the end is
    // ~0 and not 2^64, which would not fit.
    vfio_host_win_add(container, 0, ~hwaddr{0}, container->pgsizes);
    return 0;
}

/// The sPAPR TCE models: the first has one fixed 32-bit window; the second registers RAM and makes its windows
/// as sections appear, so the host's default window goes.
int vfio_spapr_setup(VFIOContainer* container, Error** errp) {
    const bool v2 = container->iommu_type == VFIO_SPAPR_TCE_v2_IOMMU;
    if (!v2 && vfio_syscalls.ioctl(container->fd, VFIO_IOMMU_ENABLE, nullptr)) {
        error_set_errno_msg(errp, errno, "failed to enable container");
        return -errno;
    }
    if (v2) {
        // The copy must be in place before registering: the callbacks find the container from the
        // listener's address, and RAM already present is reported during registration. Any failure
        // shows up in container->error afterwards, since the callbacks return nothing.
        container->prereg_listener = vfio_prereg_listener;
        memory_listener_register(&container->prereg_listener, &system_address_space);
        if (container->error) {
            memory_listener_remove(&container->prereg_listener);
            // The exchange moves the error out, so that the container does not keep a pointer it
            // no longer owns.
            error_forward(errp, std::exchange(container->error, nullptr));
            error_prefix(errp, "RAM memory listener initialization failed: ");
            return -1;
        }
    }
    VfioIommuSpaprTceInfo info;
    if (vfio_syscalls.ioctl(container->fd, VFIO_IOMMU_SPAPR_TCE_GET_INFO, &info)) {
        const int err = errno;
        error_set_errno_msg(errp, err, "VFIO_IOMMU_SPAPR_TCE_GET_INFO failed");
        if (v2) {
            memory_listener_remove(&container->prereg_listener);
        }
        return -err;
    }
    if (!v2) {
        container->pgsizes = 0x1000;
        // The end is inclusive: a window at 0 of size 0x80000000 ends at 0x7fffffff. The cast
        // makes the sum 64 bits wide, so a window reaching 4 GiB does not wrap before the
        // subtraction.
        vfio_host_win_add(container, info.dma32_window_start,
                          hwaddr(info.dma32_window_start) + info.dma32_window_size - 1, 0x1000);
        return 0;
    }
    container->pgsizes = info.ddw.pgsizes;
    // Windows are made to match the guest's; the one the host made by default would be in the way.
    if (const int ret = vfio_spapr_remove_window(container, info.dma32_window_start)) {
        error_set_errno_msg(errp, -ret, "failed to remove existing window");
        memory_listener_remove(&container->prereg_listener);
        return ret;
    }
    return 0;
}

void vfio_disconnect_container(VFIOGroup* group);

// Tries the address space's existing containers first and makes a new one only if none takes the
// group. On success the group and container point at each other and RAM discards are disabled once
// for this group; vfio_put_group or vfio_get_device undoes that later. On failure the group
// belongs to no container, and the caller still owns its fd.
int vfio_connect_container(VFIOGroup* group, AddressSpace* as, Error** errp) {
    VFIOAddressSpace* space = vfio_get_address_space(as);

    for (VFIOContainer* container : space->containers) {
        // A refusal is not an error: the kernel may find the group's IOMMU incompatible with this
        // container, and the next one is tried.
        if (!vfio_syscalls.ioctl(group->fd, VFIO_GROUP_SET_CONTAINER, &container->fd)) {
            // Each group makes its own disable call, even on a shared container, to match the one
            // enable made on its behalf.
            if (const int ret = vfio_discard_disable(container, true)) {
                error_set_errno_msg(errp, -ret, "Cannot set discarding of RAM broken");
                if (vfio_syscalls.ioctl(group->fd, VFIO_GROUP_UNSET_CONTAINER, &container->fd)) {
                    error_report_msg("vfio: error disconnecting group %d from container", group->groupid);
                }
                return ret;
            }
            group->container = container;
            container->group_list.insert(container->group_list.begin(), group);
            return 0;
        }
    }

    const int fd = vfio_syscalls.open("/dev/vfio/vfio", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error_set_errno_msg(errp, errno, "failed to open /dev/vfio/vfio");
        vfio_put_address_space(space);
        return -errno;
    }
    const int version = vfio_syscalls.ioctl(fd, VFIO_GET_API_VERSION, nullptr);
    if (version != VFIO_API_VERSION) {
        error_set_msg(errp, "supported vfio version: %d, reported version: %d", VFIO_API_VERSION, version);
        vfio_syscalls.close(fd);
        vfio_put_address_space(space);
        return -EINVAL;
    }

    // Until it is linked into space->containers, only this function knows the container, and the
    // common exit below deletes it.
    auto* container = new VFIOContainer;
    container->space = space;
    container->fd = fd;
    int ret = vfio_init_container(container, group->fd, errp);
    bool discards_disabled = false;
    if (!ret) {
        // Comes after vfio_init_container, because the kind of discard to block depends on the
        // model chosen there, and before any guest memory is mapped.
        ret = vfio_discard_disable(container, true);
        if (ret) {
            error_set_errno_msg(errp, -ret, "Cannot set discarding of RAM broken");
        } else {
            discards_disabled = true;
        }
    }
    if (!ret) {
        ret = is_type1(container->iommu_type) ? vfio_type1_setup(container, errp) : vfio_spapr_setup(container, errp);
    }
    if (!ret) {
        // Everything is linked before the listener is registered, because registering it reports
        // the existing memory at once and the callbacks may use the container's lists and group.
        space->containers.insert(space->containers.begin(), container);
        group->container = container;
        container->group_list.insert(container->group_list.begin(), group);
        container->listener = vfio_container_listener;
        memory_listener_register(&container->listener, container->space->as);
        if (container->error) {
            // Undoes the links and listeners here; the common exit then restores discards and
            // frees the rest. The RAM listener of sPAPR v2 was registered during setup and must go
            // too, as it lies inside the container about to be deleted.
            ret = -1;
            error_forward(errp, std::exchange(container->error, nullptr));
            error_prefix(errp, "memory listener initialization failed: ");
            list_remove(container->group_list, group);
            group->container = nullptr;
            list_remove(space->containers, container);
            memory_listener_remove(&container->listener);
            if (container->iommu_type == VFIO_SPAPR_TCE_v2_IOMMU) {
                memory_listener_remove(&container->prereg_listener);
            }
        } else {
            // From here on a listener failure can no longer be handed back to a caller. The RAM
            // registration callback reads this flag to decide between storing the error and
            // stopping.
            container->initialized = true;
            return 0;
        }
    }
    // Only undone if it was done: a failure in vfio_init_container or in disabling itself arrives
    // here with nothing to balance.
    if (discards_disabled) {
        vfio_discard_disable(container, false);
    }
    vfio_syscalls.close(fd);
    delete container;
    vfio_put_address_space(space);
    return ret;
}

// Takes the group out and, if it was the last one, destroys the container and perhaps its address
// space. Afterwards group->container is null, so anything that needs the container has to run
// first.
void vfio_disconnect_container(VFIOGroup* group) {
    VFIOContainer* container = group->container;
    list_remove(container->group_list, group);
    group->container = nullptr;
    // The listener goes first: unmapping everything is pointless once the last group has left.
    if (container->group_list.empty()) {
        memory_listener_remove(&container->listener);
        if (container->iommu_type == VFIO_SPAPR_TCE_v2_IOMMU) {
            memory_listener_remove(&container->prereg_listener);
        }
    }
    if (vfio_syscalls.ioctl(group->fd, VFIO_GROUP_UNSET_CONTAINER, &container->fd)) {
        error_report_msg("vfio: error disconnecting group %d from container", group->groupid);
    }
    // Other groups may still use the container, so it is closed and freed only when none is left.
    // The space is read out first, because it is needed after the container is deleted.
    if (container->group_list.empty()) {
        VFIOAddressSpace* space = container->space;
        list_remove(space->containers, container);
        // Each notifier is unregistered before its record is freed; otherwise a later IOMMU change
        // would call into freed memory.
        for (VFIOGuestIommu* giommu : container->giommu_list) {
            memory_region_remove_iommu_notifier(giommu->iommu_mr, &giommu->n);
            delete giommu;
        }
        container->giommu_list.clear();
        container->hostwin_list.clear();
        trace_vfio_disconnect_container(container->fd);
        vfio_syscalls.close(container->fd);
        delete container;
        vfio_put_address_space(space);
    }
}

}  // namespace

const std::vector<VFIOGroup*>& vfio_open_groups() { return open_groups(); }

const VfioInfoCapHeader* vfio_info_find_cap(const uint8_t* info, size_t size, uint32_t cap_offset, uint16_t id) {
    // Each step must move forward inside the buffer, so a malformed chain cannot loop.
    uint32_t offset = cap_offset;
    uint32_t previous = 0;
    // Offsets count from the start of the info buffer and 0 ends the chain. In a 64-byte buffer
    // with 8-byte headers the last usable offset is 56. Testing the size first keeps the
    // subtraction from wrapping. Only the header is known to fit: a caller must check the rest of
    // the capability itself.
    while (offset && offset > previous && size >= sizeof(VfioInfoCapHeader) &&
           offset <= size - sizeof(VfioInfoCapHeader)) {
        const auto* header = reinterpret_cast<const VfioInfoCapHeader*>(info + offset);
        if (header->id == id) {
            return header;
        }
        previous = offset;
        offset = header->next;
    }
    return nullptr;
}

const VfioInfoCapHeader* vfio_region_info_find_cap(VfioRegionInfoBuffer* info, uint16_t id) {
    return vfio_info_find_cap(info->bytes.data(), info->bytes.size(), info->info()->cap_offset, id);
}

// Copies the head out instead of casting, after making sure the buffer holds all of it.
const VfioInfoCapHeader* vfio_device_info_find_cap(const std::vector<uint8_t>& info, uint16_t id) {
    if (info.size() < sizeof(VfioDeviceInfo)) {
        return nullptr;
    }
    VfioDeviceInfo head;
    memcpy(&head, info.data(), sizeof(head));
    return vfio_info_find_cap(info.data(), info.size(), head.cap_offset, id);
}

// Host windows must not overlap. Both ends are inclusive, so 0-0xfff and 0x1000-0x1fff are
// neighbours, while 0-0x1000 and 0x1000-0x1fff share a byte and are refused.
void vfio_host_win_add(VFIOContainer* container, hwaddr min_iova, hwaddr max_iova, uint64_t iova_pgsizes) {
    for (const VFIOHostWindow& win : container->hostwin_list) {
        if (win.min_iova <= max_iova && min_iova <= win.max_iova) {
            hardware_error("%s: Overlapped IOMMU are not enabled", "vfio_host_win_add");
        }
    }
    container->hostwin_list.insert(container->hostwin_list.begin(), VFIOHostWindow{min_iova, max_iova, iova_pgsizes});
}

// Returns an open group again if it serves the same address space; a group has one container and
// so cannot serve two. No count is kept: a group stays open as long as its device_list is not
// empty, so a caller whose vfio_get_device fails should still call vfio_put_group.
VFIOGroup* vfio_get_group(int groupid, AddressSpace* as, Error** errp) {
    for (VFIOGroup* group : open_groups()) {
        if (group->groupid == groupid) {
            if (group->container->space->as == as) {
                return group;
            }
            error_set_msg(errp, "group %d used in multiple address spaces", group->groupid);
            return nullptr;
        }
    }

    auto* group = new VFIOGroup;
    char path[32];
    snprintf(path, sizeof(path), "/dev/vfio/%d", groupid);
    group->fd = vfio_syscalls.open(path, O_RDWR | O_CLOEXEC);
    if (group->fd < 0) {
        error_set_errno_msg(errp, errno, "failed to open %s", path);
        delete group;
        return nullptr;
    }
    // A group is viable only when all its devices are bound to VFIO or to harmless drivers, since
    // they share one IOMMU context. The kernel would refuse the container otherwise, so this gives
    // the clearer message.
    VfioGroupStatus status;
    if (vfio_syscalls.ioctl(group->fd, VFIO_GROUP_GET_STATUS, &status)) {
        error_set_errno_msg(errp, errno, "failed to get group %d status", groupid);
    } else if (!(status.flags & VFIO_GROUP_FLAGS_VIABLE)) {
        error_set_msg(errp, "group %d is not viable", groupid);
        error_append_hint(errp,
                          "Please ensure all devices within the iommu_group are bound to their vfio bus driver.\n");
    } else {
        group->groupid = groupid;
        if (vfio_connect_container(group, as, errp) == 0) {
            // Tested before the insertion, so the reset hook is registered once, for the first
            // group; vfio_put_group removes it with the last.
            if (open_groups().empty()) {
                zova_register_reset(vfio_reset_all_hook);
            }
            open_groups().insert(open_groups().begin(), group);
            return group;
        }
        error_prefix(errp, "failed to setup container for group %d: ", groupid);
    }
    vfio_syscalls.close(group->fd);
    delete group;
    return nullptr;
}

// Does nothing for null or while a device remains, so it can be called after each
// vfio_put_base_device and only the last call closes the group.
void vfio_put_group(VFIOGroup* group) {
    if (!group || !group->device_list.empty()) {
        return;
    }
    // Balances the disable made when the group was connected, unless vfio_get_device has done so
    // already. It has to precede the disconnect, which clears group->container and may delete it.
    if (!group->ram_block_discard_allowed) {
        vfio_discard_disable(group->container, false);
    }
    vfio_disconnect_container(group);
    list_remove(open_groups(), group);
    trace_vfio_put_group(group->fd);
    vfio_syscalls.close(group->fd);
    delete group;
    if (open_groups().empty()) {
        zova_unregister_reset(vfio_reset_all_hook);
    }
}

// On success the device is in the group's list, which keeps the group open, and holds its own fd
// until vfio_put_base_device. On failure the fd is closed again and vbasedev is unchanged.
int vfio_get_device(VFIOGroup* group, const char* name, VFIODevice* vbasedev, Error** errp) {
    const int fd = vfio_syscalls.ioctl(group->fd, VFIO_GROUP_GET_DEVICE_FD, const_cast<char*>(name));
    if (fd < 0) {
        error_set_errno_msg(errp, errno, "error getting device from group %d", group->groupid);
        error_append_hint(errp,
                          "Verify all devices in group %d are bound to vfio-<bus> or pci-stub and not already in use\n",
                          group->groupid);
        return fd;
    }
    VfioDeviceInfo info;
    if (vfio_syscalls.ioctl(fd, VFIO_DEVICE_GET_INFO, &info)) {
        error_set_errno_msg(errp, errno, "error getting device info");
        vfio_syscalls.close(fd);
        return -errno;
    }
    // Discarding is a property of the whole group, because its devices share the container's
    // mappings. A device that differs can therefore not join a group that has devices already.
    if (vbasedev->ram_block_discard_allowed != group->ram_block_discard_allowed) {
        if (!group->device_list.empty()) {
            error_set_msg(errp, "Inconsistent setting of support for discarding RAM (e.g., balloon) within group");
            vfio_syscalls.close(fd);
            return -1;
        }
        // The first device allows discards, so the disable made on connecting is taken back here.
        // The flag records that, which keeps vfio_put_group from undoing it a second time.
        if (!group->ram_block_discard_allowed) {
            group->ram_block_discard_allowed = true;
            vfio_discard_disable(group->container, false);
        }
    }
    vbasedev->fd = fd;
    vbasedev->group = group;
    group->device_list.insert(group->device_list.begin(), vbasedev);
    vbasedev->num_irqs = info.num_irqs;
    vbasedev->num_regions = info.num_regions;
    vbasedev->flags = info.flags;
    trace_vfio_get_device(name, info.flags, info.num_regions, info.num_irqs);
    vbasedev->reset_works = info.flags & VFIO_DEVICE_FLAGS_RESET;
    return 0;
}

// Leaves the group itself open even if this was its last device; vfio_put_group closes it. The
// group pointer and fd are reset so that stale values are not used.
void vfio_put_base_device(VFIODevice* vbasedev) {
    if (vbasedev->group) {
        list_remove(vbasedev->group->device_list, vbasedev);
        vbasedev->group = nullptr;
    }
    trace_vfio_put_base_device(vbasedev->fd);
    vfio_syscalls.close(vbasedev->fd);
    vbasedev->fd = -1;
}

// ---- Regions ----

int vfio_region_info_query(VFIODevice* vbasedev, int index, VfioRegionInfoBuffer* info) {
    // Grows the buffer as vfio_get_iommu_info does, so that the capabilities after the fixed part
    // are included. On failure the bytes are emptied, and info() must not be used.
    uint32_t argsz = sizeof(VfioRegionInfo);
    for (;;) {
        info->bytes.assign(argsz, 0);
        VfioRegionInfo head{.argsz = argsz, .index = uint32_t(index)};
        memcpy(info->bytes.data(), &head, sizeof(head));
        if (vfio_syscalls.ioctl(vbasedev->fd, VFIO_DEVICE_GET_REGION_INFO, info->bytes.data())) {
            const int ret = -errno;
            info->bytes.clear();
            return ret;
        }
        if (info->info()->argsz <= argsz) {
            return 0;
        }
        argsz = info->info()->argsz;
    }
}

// The slow path of a guest read: it reaches the device through pread at the region's offset in the
// device fd. A failed or short read is reported and gives all ones, as a bus does when no device
// answers.
uint64_t vfio_region_read(VFIORegion* region, hwaddr addr, unsigned size) {
    VFIODevice* vbasedev = region->vbasedev;
    if (size != 1 && size != 2 && size != 4 && size != 8) {
        hardware_error("vfio: unsupported read size, %u bytes", size);
    }
    uint8_t buf[8];
    if (vfio_syscalls.pread(vbasedev->fd, buf, size, off_t(region->fd_offset + addr)) != ssize_t(size)) {
        error_report_msg("%s(%s:region%d+0x%" PRIx64 ", %d) failed: %m", "vfio_region_read", vbasedev->name.c_str(),
                         region->nr, addr, size);
        return ~uint64_t{0};
    }
    uint64_t data = 0;
    // Builds the value from the lowest byte up, whatever the host's byte order: bytes 0x34, 0x12
    // with size 2 become 0x1234.
    for (unsigned i = 0; i < size; i++) {
        data |= uint64_t{buf[i]} << (8 * i);
    }
    trace_vfio_region_read(vbasedev->name.c_str(), region->nr, addr, size, data);
    // Device models use this access as the sign that the guest is handling an interrupt. It runs
    // after the device was read, so the hook acts on the state the read left behind.
    if (vbasedev->ops && vbasedev->ops->eoi) {
        vbasedev->ops->eoi(vbasedev);
    }
    return data;
}

void vfio_region_write(VFIORegion* region, hwaddr addr, uint64_t data, unsigned size) {
    VFIODevice* vbasedev = region->vbasedev;
    if (size != 1 && size != 2 && size != 4 && size != 8) {
        hardware_error("vfio: unsupported write size, %u bytes", size);
    }
    uint8_t buf[8];
    // The reverse of the read: the lowest byte goes first, so 0x1234 with size 2 is written as
    // 0x34, 0x12.
    for (unsigned i = 0; i < size; i++) {
        buf[i] = uint8_t(data >> (8 * i));
    }
    if (vfio_syscalls.pwrite(vbasedev->fd, buf, size, off_t(region->fd_offset + addr)) != ssize_t(size)) {
        error_report_msg("%s(%s:region%d+0x%" PRIx64 ", 0x%" PRIx64 ",%d) failed: %m", "vfio_region_write",
                         vbasedev->name.c_str(), region->nr, addr, data, size);
    }
    trace_vfio_region_write(vbasedev->name.c_str(), region->nr, addr, data, size);
    // A write may have serviced an interrupt: the model re-checks it.
    if (vbasedev->ops && vbasedev->ops->eoi) {
        vbasedev->ops->eoi(vbasedev);
    }
}

// Used for every region set up here, with the VFIORegion as the callback argument. Little-endian
// matches the byte order in which the two functions take values apart, and the size limits match
// the sizes they accept.
const MemoryRegionOps vfio_region_io_ops{
    .read = hook<vfio_region_read>,
    .write = hook<vfio_region_write>,
    .endianness = DEVICE_ENDIAN_LITTLE,
    .valid = {.min_access_size = 1, .max_access_size = 8},
    .impl = {.min_access_size = 1, .max_access_size = 8},
};

namespace {

// Fills region->mmaps from the areas the kernel lists; the gaps stay on the slow path. The caller
// has already found the capability, so cap is not null here.
void vfio_setup_region_sparse_mmaps(VFIORegion* region, VfioRegionInfoBuffer* info) {
    const auto* cap = vfio_info_find_cap(info->bytes.data(), info->bytes.size(), info->info()->cap_offset,
                                         VFIO_REGION_INFO_CAP_SPARSE_MMAP);
    const uint8_t* end = info->bytes.data() + info->bytes.size();
    // A capability cut short says nothing of where the region may be mapped: it is mapped nowhere.
    if (reinterpret_cast<const uint8_t*>(cap) + sizeof(VfioRegionInfoCapSparseMmap) > end) {
        return;
    }
    VfioRegionInfoCapSparseMmap sparse;
    memcpy(&sparse, cap, sizeof(sparse));
    trace_vfio_region_sparse_mmap_header(region->vbasedev->name.c_str(), region->nr, int(sparse.nr_areas));
    const uint8_t* areas = reinterpret_cast<const uint8_t*>(cap) + sizeof(sparse);
    // The count comes from the kernel's record but the buffer's end decides: if nr_areas is 3 and
    // only two entries fit, two are used. Empty areas are dropped, because mmap rejects a length
    // of 0.
    for (uint32_t i = 0; i < sparse.nr_areas && areas + (i + 1) * sizeof(VfioRegionSparseMmapArea) <= end; i++) {
        VfioRegionSparseMmapArea area;
        memcpy(&area, areas + i * sizeof(area), sizeof(area));
        trace_vfio_region_sparse_mmap_entry(int(i), area.offset, area.offset + area.size);
        if (area.size) {
            auto mmap = std::make_unique<VFIOMmap>();
            mmap->offset = off_t(area.offset);
            mmap->size = area.size;
            region->mmaps.push_back(std::move(mmap));
        }
    }
}

}  // namespace

// Describes the region and decides what may be mapped, without mapping it: vfio_region_mmap does
// that. A region of size 0 succeeds but leaves region->mem null, which the other region functions
// take as nothing to do. The region is the callback argument of its MemoryRegion, so it must not
// move afterwards.
int vfio_region_setup(Object* obj, VFIODevice* vbasedev, VFIORegion* region, int index, const char* name) {
    VfioRegionInfoBuffer info;
    if (const int ret = vfio_region_info_query(vbasedev, index, &info)) {
        return ret;
    }
    region->vbasedev = vbasedev;
    region->flags = info.info()->flags;
    region->size = info.info()->size;
    region->fd_offset = off_t(info.info()->offset);
    region->nr = uint8_t(index);
    if (region->size) {
        region->mem = new MemoryRegion;
        memory_region_init_with_ops(region->mem, obj, &vfio_region_io_ops, region, name, region->size);
        if (!vbasedev->no_mmap && (region->flags & VFIO_REGION_INFO_FLAG_MMAP)) {
            // With a sparse list only those areas may be mapped; without one the whole region is a
            // single area at offset 0.
            if ((region->flags & VFIO_REGION_INFO_FLAG_CAPS) &&
                vfio_info_find_cap(info.bytes.data(), info.bytes.size(), info.info()->cap_offset,
                                   VFIO_REGION_INFO_CAP_SPARSE_MMAP)) {
                vfio_setup_region_sparse_mmaps(region, &info);
            } else {
                auto mmap = std::make_unique<VFIOMmap>();
                mmap->offset = 0;
                mmap->size = region->size;
                region->mmaps.push_back(std::move(mmap));
            }
        }
    }
    trace_vfio_region_setup(vbasedev->name.c_str(), index, name, region->flags, uint64_t(region->fd_offset),
                            uint64_t(region->size));
    return 0;
}

namespace {

// Detaches the mapping from the guest's view before munmap, so that the guest has no path to pages
// already gone. Clearing mmap->mmap marks the area as unmapped, which keeps vfio_region_finalize
// from unmapping it twice.
void vfio_mmap_unmap_one(VFIORegion* region, VFIOMmap* mmap) {
    trace_vfio_region_unmap(memory_region_get_name(&mmap->mem), uint64_t(mmap->offset),
                            uint64_t(mmap->offset) + mmap->size - 1);
    memory_region_del_subregion(region->mem, &mmap->mem);
    vfio_syscalls.munmap(mmap->mmap, mmap->size);
    object_unparent(&mmap->mem);
    mmap->mmap = nullptr;
}

}  // namespace

// Maps each area and lays it over the region, so that guest accesses there reach the device
// without leaving the guest. It is all or nothing: on failure a negative errno comes back and the
// region still works through vfio_region_read and vfio_region_write.
int vfio_region_mmap(VFIORegion* region) {
    if (!region->mem) {
        return 0;
    }
    const int prot = ((region->flags & VFIO_REGION_INFO_FLAG_READ) ? PROT_READ : 0) |
                     ((region->flags & VFIO_REGION_INFO_FLAG_WRITE) ? PROT_WRITE : 0);
    for (size_t i = 0; i < region->mmaps.size(); i++) {
        VFIOMmap* mmap = region->mmaps[i].get();
        void* p = vfio_syscalls.mmap(nullptr, mmap->size, prot, MAP_SHARED, region->vbasedev->fd,
                                     region->fd_offset + mmap->offset);
        if (p == MAP_FAILED) {
            const int ret = -errno;
            mmap->mmap = nullptr;
            trace_vfio_region_mmap_fault(memory_region_get_name(region->mem), int(i),
                                         uint64_t(region->fd_offset + mmap->offset),
                                         uint64_t(region->fd_offset + mmap->offset) + mmap->size - 1, ret);
            // Area i was never attached, so only those before it are undone: if area 2 fails,
            // areas 1 and 0 go, in that order.
            for (size_t j = i; j-- > 0;) {
                vfio_mmap_unmap_one(region, region->mmaps[j].get());
            }
            return ret;
        }
        mmap->mmap = p;
        const std::string name = std::string(memory_region_get_name(region->mem)) + " mmaps[" + std::to_string(i) + "]";
        memory_region_init_ram_device_ptr(&mmap->mem, region->mem->owner, name, mmap->size, p);
        // The offset is relative to the region, while the mmap call above needed it relative to
        // the device fd, with fd_offset added.
        memory_region_attach_subregion(region->mem, hwaddr(mmap->offset), &mmap->mem);
        trace_vfio_region_mmap(memory_region_get_name(&mmap->mem), uint64_t(mmap->offset),
                               uint64_t(mmap->offset) + mmap->size - 1);
    }
    return 0;
}

// Returns the region to the slow path and keeps region->mem and the area list, so vfio_region_mmap
// can map it again.
void vfio_region_unmap_all(VFIORegion* region) {
    if (!region->mem) {
        return;
    }
    for (auto& mmap : region->mmaps) {
        if (mmap->mmap) {
            vfio_mmap_unmap_one(region, mmap.get());
        }
    }
}

// First half of the teardown: takes the mappings out of the guest's view but leaves them mapped,
// with mmap->mmap still set. vfio_region_finalize needs that to find what to unmap.
void vfio_region_exit(VFIORegion* region) {
    if (!region->mem) {
        return;
    }
    for (auto& mmap : region->mmaps) {
        if (mmap->mmap) {
            memory_region_del_subregion(region->mem, &mmap->mem);
        }
    }
    trace_vfio_region_exit(region->vbasedev->name.c_str(), region->nr);
}

// Second half, after vfio_region_exit: unmaps what is still mapped and frees the region's memory
// object. The subregions are released before their parent. Clearing mem makes a second call
// harmless.
void vfio_region_finalize(VFIORegion* region) {
    if (!region->mem) {
        return;
    }
    for (auto& mmap : region->mmaps) {
        if (mmap->mmap) {
            vfio_syscalls.munmap(mmap->mmap, mmap->size);
            object_unparent(&mmap->mem);
        }
    }
    object_unparent(region->mem);
    delete region->mem;
    trace_vfio_region_finalize(region->vbasedev->name.c_str(), region->nr);
    region->mem = nullptr;
    region->mmaps.clear();
    region->size = 0;
    region->flags = 0;
    region->nr = 0;
}

// Switches between direct and trapped access without unmapping. While disabled, guest accesses
// fall through to the region's read and write functions, which call the device's eoi hook; that is
// how a model sees them.
void vfio_region_mmaps_set_enabled(VFIORegion* region, bool enabled) {
    if (!region->mem) {
        return;
    }
    for (auto& mmap : region->mmaps) {
        if (mmap->mmap) {
            memory_region_set_enabled_flag(&mmap->mem, enabled);
        }
    }
    trace_vfio_region_mmaps_set_enabled(memory_region_get_name(region->mem), enabled);
}

// Searches by the type capability, because device-specific regions have no fixed index. On success
// info holds the matching region for the caller; regions that cannot be queried or carry no
// complete type record are passed over.
int vfio_get_dev_region(VFIODevice* vbasedev, uint32_t type, uint32_t subtype, VfioRegionInfoBuffer* info) {
    for (unsigned i = 0; i < vbasedev->num_regions; i++) {
        if (vfio_region_info_query(vbasedev, int(i), info)) {
            continue;
        }
        const auto* cap = vfio_info_find_cap(info->bytes.data(), info->bytes.size(), info->info()->cap_offset,
                                             VFIO_REGION_INFO_CAP_TYPE);
        if (!cap || reinterpret_cast<const uint8_t*>(cap) + sizeof(VfioRegionInfoCapType) >
                        info->bytes.data() + info->bytes.size()) {
            continue;
        }
        VfioRegionInfoCapType cap_type;
        memcpy(&cap_type, cap, sizeof(cap_type));
        trace_vfio_get_dev_region(vbasedev->name.c_str(), int(i), cap_type.type, cap_type.subtype);
        if (cap_type.type == type && cap_type.subtype == subtype) {
            return 0;
        }
    }
    // Otherwise the caller would be left with the data of the last region examined.
    info->bytes.clear();
    return -ENODEV;
}

// A failed query counts as not having the capability. Only the header is checked, so a caller that
// reads the body must query it and check its length.
bool vfio_region_has_cap(VFIODevice* vbasedev, int region, uint16_t cap_type) {
    VfioRegionInfoBuffer info;
    if (vfio_region_info_query(vbasedev, region, &info)) {
        return false;
    }
    return vfio_region_info_find_cap(&info, cap_type) != nullptr;
}

// ---- Interrupts ----

void vfio_irq_index_disable(VFIODevice* vbasedev, int index) {
    // Trigger with no data and a count of 0 is VFIO's way to turn off all interrupts of the index.
    // The result is ignored, as the caller gets no status.
    VfioIrqSet set{.flags = VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_TRIGGER,
                   .index = uint32_t(index),
                   .start = 0,
                   .count = 0};
    vfio_syscalls.ioctl(vbasedev->fd, VFIO_DEVICE_SET_IRQS, &set);
}

void vfio_irq_unmask_one(VFIODevice* vbasedev, int index) {
    // Unmasks only the first interrupt of the index, from user space and without an eventfd.
    VfioIrqSet set{
        .flags = VFIO_IRQ_SET_DATA_NONE | VFIO_IRQ_SET_ACTION_UNMASK, .index = uint32_t(index), .start = 0, .count = 1};
    vfio_syscalls.ioctl(vbasedev->fd, VFIO_DEVICE_SET_IRQS, &set);
}

// Ties one interrupt to an eventfd: the action decides whether the kernel signals it (trigger) or
// waits on it (mask, unmask). An fd of -1 removes the tie. Returns 0 or a negative errno with the
// error set.
int vfio_set_irq_signaling(VFIODevice* vbasedev, int index, int subindex, uint32_t action, int fd, Error** errp) {
    struct {
        VfioIrqSet head;
        int32_t fd;
    } set{.head = {.argsz = 24,
                   .flags = VFIO_IRQ_SET_DATA_EVENTFD | action,
                   .index = uint32_t(index),
                   .start = uint32_t(subindex),
                   .count = 1},
          .fd = fd};
    // The kernel expects the fd straight after the five 32-bit header fields, 20 + 4 bytes;
    // padding would put it in the wrong place.
    static_assert(sizeof(set) == 24);
    if (!vfio_syscalls.ioctl(vbasedev->fd, VFIO_DEVICE_SET_IRQS, &set)) {
        return 0;
    }
    // Saved first, because building the messages may change errno.
    const int err = errno;
    error_set_errno_msg(errp, err, "VFIO_DEVICE_SET_IRQS failure");
    static constexpr const char* pci_index_names[] = {"INTX", "MSI", "MSIX", "ERR", "REQ"};
    if (vbasedev->type == VFIODeviceKind::Pci && index >= 0 && index < 5) {
        error_prefix(errp, "%s-%d: ", pci_index_names[index], subindex);
    } else {
        error_prefix(errp, "index %d-%d: ", index, subindex);
    }
    const char* action_name = action == VFIO_IRQ_SET_ACTION_MASK      ? "MASK"
                              : action == VFIO_IRQ_SET_ACTION_UNMASK  ? "UNMASK"
                              : action == VFIO_IRQ_SET_ACTION_TRIGGER ? "TRIGGER"
                                                                      : "UNKNOWN ACTION";
    // Prefixes are put in front of what is there, so the text is built from its end: a failed
    // trigger on PCI index 0 reads "Failed to set up TRIGGER eventfd signaling for interrupt
    // INTX-0: VFIO_DEVICE_SET_IRQS failure".
    error_prefix(errp, "Failed to %s %s eventfd signaling for interrupt ", fd < 0 ? "tear down" : "set up",
                 action_name);
    return -err;
}

}  // namespace zova
