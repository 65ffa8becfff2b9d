// A PCI device driven from user space through VFIO: opening, BARs, interrupts and the DMA mappings.

#include "host/vfio/vfio_helpers.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "base/async/event_notifier.h"
#include "base/async/lock_guard.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/error_report.h"
#include "base/util/host_memory.h"

namespace zova {
namespace {

// The region events are shared: the configuration region is traced under the name "config" and
// each BAR as "bar[N]".
ZOVA_TRACE_EVENT(zova_vfio_region_info, "region '%s' addr 0x%" PRIx64 " size 0x%" PRIx64 " cap_ofs 0x%" PRIx32);
ZOVA_TRACE_EVENT(zova_vfio_pci_read_config,
                 "read cfg ptr %p ofs 0x%x size %d (region addr 0x%" PRIx64 " size 0x%" PRIx64 ")");
ZOVA_TRACE_EVENT(zova_vfio_pci_write_config,
                 "write cfg ptr %p ofs 0x%x size %d (region addr 0x%" PRIx64 " size 0x%" PRIx64 ")");
ZOVA_TRACE_EVENT(zova_vfio_pci_map_bar,
                 "map region bar#%d addr 0x%" PRIx64 " size 0x%" PRIx64 " ofs 0x%" PRIx64 " host %p");
ZOVA_TRACE_EVENT(zova_vfio_ram_block_added, "s %p host %p size 0x%zx");
ZOVA_TRACE_EVENT(zova_vfio_ram_block_removed, "s %p host %p size 0x%zx");
ZOVA_TRACE_EVENT(zova_vfio_find_mapping, "s %p host %p");
ZOVA_TRACE_EVENT(zova_vfio_new_mapping, "s %p host %p size 0x%zx index %d iova 0x%" PRIx64);
ZOVA_TRACE_EVENT(zova_vfio_do_mapping, "s %p host %p <-> iova 0x%" PRIx64 " size 0x%zx");
// One firing of zova_vfio_do_mapping can be followed by many of these, because every fixed mapping
// in the list is dumped after a new one succeeds.
ZOVA_TRACE_EVENT(zova_vfio_dump_mapping, "vfio mapping %p to iova 0x%08" PRIx64 " size 0x%zx");
// The last argument is the caller's output pointer, not an I/O address; the address chosen appears
// in zova_vfio_dma_mapped.
ZOVA_TRACE_EVENT(zova_vfio_dma_map, "s %p host %p size 0x%zx temporary %d iova %p");
ZOVA_TRACE_EVENT(zova_vfio_dma_mapped, "s %p host %p <-> iova 0x%" PRIx64 " size 0x%zx");
ZOVA_TRACE_EVENT(zova_vfio_dma_unmap, "s %p host %p");
ZOVA_TRACE_EVENT(zova_vfio_dma_reset_temporary, "s %p");

// Byte offset of the 16-bit command register in PCI configuration space. The next constant has the
// same value but is a bit mask (bit 2) within that register.
constexpr uint16_t PCI_COMMAND = 4;
constexpr uint16_t PCI_COMMAND_MASTER = 4;
// A PCI function with a type 0 header has six BARs, and VFIO numbers their regions consecutively
// from VFIO_PCI_BAR0_REGION_INDEX.
constexpr int ZOVA_VFIO_BARS = 6;

// An index outside 0 to 5 is a caller's programming error, so it is asserted rather than reported;
// it would otherwise index past bar_region_info.
void assert_bar_index_valid(ZovaVfioState*, int index) { assert(index >= 0 && index < ZOVA_VFIO_BARS); }

// Works because the page size is a power of two. With 4096-byte pages the mask is 0xfff, so 0x3000
// passes, 0x3010 does not, and 0 counts as aligned.
bool page_aligned(uint64_t value) { return (value & (zova_real_host_page_size() - 1)) == 0; }

// Asks the kernel where a BAR lies within the device descriptor and how large it is. The answer is
// kept in bar_region_info, which mapping and unmapping of BARs later rely on for their offsets and
// lengths.
int zova_vfio_pci_init_bar(ZovaVfioState* s, int index, Error** errp) {
    assert_bar_index_valid(s, index);
    s->bar_region_info[index] = VfioRegionInfo{.index = VFIO_PCI_BAR0_REGION_INDEX + unsigned(index)};
    if (vfio_syscalls.ioctl(s->device, VFIO_DEVICE_GET_REGION_INFO, &s->bar_region_info[index]) < 0) {
        error_set_errno_msg(errp, errno, "Failed to get BAR region info");
        return -errno;
    }
    const std::string name = "bar[" + std::to_string(index) + "]";
    trace_zova_vfio_region_info(name.c_str(), s->bar_region_info[index].offset, s->bar_region_info[index].size,
                                s->bar_region_info[index].cap_offset);
    return 0;
}

/// Repeats a transfer that a signal interrupts; anything short of `size` bytes fails, and so does a range outside
/// the region that the kernel reported.
int zova_vfio_pci_transfer_config(ZovaVfioState* s, void* buf, int size, int ofs, bool write) {
    assert(ofs >= 0 && size > 0);
    // Both operands are widened before the addition, so the sum cannot overflow an int. In a
    // 256-byte region, 4 bytes at offset 254 would end at 258 and are refused before any system
    // call.
    if (uint64_t(ofs) + uint64_t(size) > s->config_region_info.size) {
        return -EINVAL;
    }
    // VFIO exposes all regions through the one device descriptor, each at its own file offset, so
    // the region's base has to be added to the register offset.
    const off_t where = off_t(s->config_region_info.offset) + ofs;
    ssize_t done;
    do {
        done = write ? vfio_syscalls.pwrite(s->device, buf, size_t(size), where)
                     : vfio_syscalls.pread(s->device, buf, size_t(size), where);
    } while (done == -1 && errno == EINTR);
    if (done == size) {
        return 0;
    }
    // A negative count carries a reason in errno; a short one does not, so it becomes -EIO.
    return done < 0 ? -errno : -EIO;
}

// Returns 0 or a negative errno, never a byte count. Reads and writes share one transfer routine,
// so the bounds check and the retry are the same for both.
int zova_vfio_pci_read_config(ZovaVfioState* s, void* buf, int size, int ofs) {
    trace_zova_vfio_pci_read_config(buf, ofs, size, s->config_region_info.offset, s->config_region_info.size);
    return zova_vfio_pci_transfer_config(s, buf, size, ofs, false);
}

int zova_vfio_pci_write_config(ZovaVfioState* s, void* buf, int size, int ofs) {
    trace_zova_vfio_pci_write_config(buf, ofs, size, s->config_region_info.offset, s->config_region_info.size);
    return zova_vfio_pci_transfer_config(s, buf, size, ofs, true);
}

/// Replaces the default usable range with those that the IOMMU reports in its capability chain. `info`
/// holds `size` bytes; a chain that points outside them ends the walk.
void collect_usable_iova_ranges(ZovaVfioState* s, const uint8_t* info, size_t size, uint32_t first) {
    // A chain offset of 0 means that there is no capability: the loop does not run and the
    // caller's default range stays in force.
    uint32_t offset = first;
    // Each capability moves forward or the chain is malformed; bound the walk by the record's size.
    for (size_t steps = 0; offset != 0 && steps < size; steps++) {
        // Offsets count from the start of the record, so a capability can begin neither inside the
        // fixed part nor so late that its header would cross the end. The caller passes a size
        // larger than the fixed part, which keeps the subtraction from wrapping.
        if (offset < sizeof(VfioIommuType1Info) || offset > size - sizeof(VfioInfoCapHeader)) {
            return;
        }
        VfioInfoCapHeader header;
        // Copied out instead of cast, because the buffer is plain bytes and the offset comes from
        // the kernel's data with no alignment checked here.
        std::memcpy(&header, info + offset, sizeof(header));
        if (header.id == VFIO_IOMMU_TYPE1_INFO_CAP_IOVA_RANGE) {
            if (offset > size - sizeof(VfioIommuType1InfoCapIovaRange)) {
                return;
            }
            uint32_t count;
            // The range count follows the 8-byte capability header, and the ranges themselves
            // start at byte 16.
            std::memcpy(&count, info + offset + 8, sizeof(count));
            // The kernel sized the record for its ranges; never read past what it gave.
            const size_t room = (size - offset - sizeof(VfioIommuType1InfoCapIovaRange)) / sizeof(VfioIovaRange);
            count = uint32_t(std::min<size_t>(count, room));
            // This replaces the default instead of adding to it. If the count is 0 the list ends
            // up empty, and every later search for an I/O address fails with -ENOMEM.
            s->usable_iova_ranges.resize(count);
            for (uint32_t i = 0; i < count; i++) {
                VfioIovaRange range;
                std::memcpy(&range, info + offset + 16 + i * sizeof(range), sizeof(range));
                s->usable_iova_ranges[i] = IovaRange{range.start, range.end};
            }
            return;
        }
        offset = header.next;
    }
}

// Brings the device up in the order VFIO demands: container, group, group into container, IOMMU
// type, and only then the device descriptor. On failure it returns a negative errno and leaves
// whatever it has opened in the state; the caller closes those descriptors.
int zova_vfio_init_pci(ZovaVfioState* s, const char* device, Error** errp) {
    s->container = vfio_syscalls.open("/dev/vfio/vfio", O_RDWR | O_CLOEXEC);
    if (s->container == -1) {
        error_set_errno_msg(errp, errno, "Failed to open /dev/vfio/vfio");
        return -errno;
    }
    if (vfio_syscalls.ioctl(s->container, VFIO_GET_API_VERSION, nullptr) != VFIO_API_VERSION) {
        error_set_msg(errp, "Invalid VFIO version");
        return -EINVAL;
    }
    // A kernel without the extension answers 0 and leaves errno alone.
    errno = 0;
    if (!vfio_syscalls.ioctl(s->container, VFIO_CHECK_EXTENSION, reinterpret_cast<void*>(VFIO_TYPE1_IOMMU))) {
        error_set_errno_msg(errp, errno, "VFIO IOMMU Type1 is not supported");
        return -EINVAL;
    }

    const std::string link = std::string("/sys/bus/pci/devices/") + device + "/iommu_group";
    char target[4096];
    // readlink does not terminate its result, so one byte of the buffer is held back for the
    // terminator written below.
    const ssize_t length = vfio_syscalls.readlink(link.c_str(), target, sizeof(target) - 1);
    if (length == -1) {
        error_set_errno_msg(errp, errno, "Failed to find iommu group sysfs path");
        return -errno;
    }
    target[length] = '\0';
    // The group number is the last component of the link's target: a target ending in
    // "/iommu_groups/26" leads to the group file /dev/vfio/26.
    const char* slash = std::strrchr(target, '/');
    if (!slash) {
        error_set_msg(errp, "Failed to find iommu group number");
        return -EINVAL;
    }
    const std::string group_file = std::string("/dev/vfio/") + (slash + 1);
    s->group = vfio_syscalls.open(group_file.c_str(), O_RDWR | O_CLOEXEC);
    if (s->group == -1) {
        error_set_errno_msg(errp, errno, "Failed to open VFIO group file: %s", group_file.c_str());
        return -errno;
    }

    VfioGroupStatus group_status;
    if (vfio_syscalls.ioctl(s->group, VFIO_GROUP_GET_STATUS, &group_status)) {
        error_set_errno_msg(errp, errno, "Failed to get VFIO group status");
        return -errno;
    }
    // A group is viable only when none of its devices is bound to a driver that VFIO cannot share
    // the group with. The group is the unit of isolation, so one such neighbour blocks the whole
    // group.
    if (!(group_status.flags & VFIO_GROUP_FLAGS_VIABLE)) {
        error_set_msg(errp, "VFIO group is not viable");
        return -EINVAL;
    }
    // The kernel takes a pointer to the container's descriptor here, not the descriptor itself.
    if (vfio_syscalls.ioctl(s->group, VFIO_GROUP_SET_CONTAINER, &s->container)) {
        error_set_errno_msg(errp, errno, "Failed to add group to VFIO container");
        return -errno;
    }
    // The IOMMU type can be set only once the container holds a group, so this must follow the
    // call above; the DMA map and unmap calls in turn need the type to be set.
    if (vfio_syscalls.ioctl(s->container, VFIO_SET_IOMMU, reinterpret_cast<void*>(VFIO_TYPE1_IOMMU))) {
        error_set_errno_msg(errp, errno, "Failed to set VFIO IOMMU type");
        return -errno;
    }

    // The information is fetched in two rounds. The first passes only the fixed record and learns
    // from argsz how much space the kernel wants; the second, made only if that is more, passes a
    // buffer of that size so that the capability chain fits.
    std::vector<uint8_t> info(sizeof(VfioIommuType1Info));
    VfioIommuType1Info head;
    std::memcpy(info.data(), &head, sizeof(head));
    if (vfio_syscalls.ioctl(s->container, VFIO_IOMMU_GET_INFO, info.data())) {
        error_set_errno_msg(errp, errno, "Failed to get IOMMU info");
        return -errno;
    }
    // The default for a kernel that reports no ranges. Range ends are inclusive here, while
    // ZOVA_VFIO_IOVA_MAX is exclusive, hence the - 1.
    s->usable_iova_ranges = {IovaRange{ZOVA_VFIO_IOVA_MIN, ZOVA_VFIO_IOVA_MAX - 1}};
    std::memcpy(&head, info.data(), sizeof(head));
    if (head.argsz > sizeof(VfioIommuType1Info)) {
        const size_t size = head.argsz;
        info.assign(size, 0);
        // The buffer was cleared by the resize, so argsz must be written again to tell the kernel
        // how much it may fill.
        head = VfioIommuType1Info{.argsz = uint32_t(size)};
        std::memcpy(info.data(), &head, sizeof(head));
        if (vfio_syscalls.ioctl(s->container, VFIO_IOMMU_GET_INFO, info.data())) {
            error_set_errno_msg(errp, errno, "Failed to get IOMMU info");
            return -errno;
        }
        std::memcpy(&head, info.data(), sizeof(head));
        collect_usable_iova_ranges(s, info.data(), size, head.cap_offset);
    }

    // The ioctl returns the new descriptor as its result, and the kernel looks the device up by
    // its PCI address string. It succeeds only after the group has a container with an IOMMU type.
    s->device = vfio_syscalls.ioctl(s->group, VFIO_GROUP_GET_DEVICE_FD, const_cast<char*>(device));
    if (s->device < 0) {
        error_set_errno_msg(errp, errno, "Failed to get device fd");
        return -errno;
    }
    VfioDeviceInfo device_info;
    if (vfio_syscalls.ioctl(s->device, VFIO_DEVICE_GET_INFO, &device_info)) {
        error_set_errno_msg(errp, errno, "Failed to get device info");
        return -errno;
    }
    // The configuration region comes after the BARs and the ROM in VFIO's numbering, so this one
    // comparison also covers the BAR indices queried below.
    if (device_info.num_regions < VFIO_PCI_CONFIG_REGION_INDEX + 1) {
        error_set_msg(errp, "Invalid device regions");
        return -EINVAL;
    }

    s->config_region_info = VfioRegionInfo{.index = VFIO_PCI_CONFIG_REGION_INDEX};
    if (vfio_syscalls.ioctl(s->device, VFIO_DEVICE_GET_REGION_INFO, &s->config_region_info)) {
        error_set_errno_msg(errp, errno, "Failed to get config region info");
        return -errno;
    }
    trace_zova_vfio_region_info("config", s->config_region_info.offset, s->config_region_info.size,
                                s->config_region_info.cap_offset);
    for (int i = 0; i < ZOVA_VFIO_BARS; i++) {
        if (const int ret = zova_vfio_pci_init_bar(s, i, errp)) {
            return ret;
        }
    }

    // The device must be allowed to master the bus for its DMA.
    uint16_t command;
    // Read, modify and write back, so that the other bits of the command register, such as memory
    // decoding, keep their values. This needs config_region_info, which is why it comes after the
    // region queries.
    int ret = zova_vfio_pci_read_config(s, &command, sizeof(command), PCI_COMMAND);
    if (ret == 0) {
        command |= PCI_COMMAND_MASTER;
        ret = zova_vfio_pci_write_config(s, &command, sizeof(command), PCI_COMMAND);
    }
    if (ret) {
        error_set_errno_msg(errp, -ret, "Failed to enable bus mastering");
    }
    return ret;
}

// Closes in the reverse order of opening. Descriptors that are negative are skipped, so this also
// serves an initialisation that stopped half-way.
void zova_vfio_close_descriptors(ZovaVfioState* s) {
    for (int* fd : {&s->device, &s->group, &s->container}) {
        if (*fd >= 0) {
            vfio_syscalls.close(*fd);
            *fd = -1;
        }
    }
}

/// The mapping that holds `host`, or null. `*index` is that of the last mapping that starts at or below
/// `host` (-1 when none does), so a new mapping for `host` belongs at `*index + 1`.
VfioMapping* zova_vfio_find_mapping(ZovaVfioState* s, void* host, int* index) {
    trace_zova_vfio_find_mapping(s, host);
    const auto begin = s->mappings.begin();
    // Finds the first mapping that starts above the address; the one before it is the only
    // candidate to hold it. This relies on the list being sorted by host address and free of
    // overlaps. Addresses are compared as integers, since ordering pointers into unrelated objects
    // is unspecified.
    const auto after = std::upper_bound(begin, s->mappings.end(), host, [](void* address, const VfioMapping& m) {
        return reinterpret_cast<uintptr_t>(address) < reinterpret_cast<uintptr_t>(m.host);
    });
    *index = int(after - begin) - 1;
    if (*index < 0) {
        return nullptr;
    }
    VfioMapping* m = &s->mappings[size_t(*index)];
    const uintptr_t address = reinterpret_cast<uintptr_t>(host);
    const uintptr_t start = reinterpret_cast<uintptr_t>(m->host);
    // With mappings at 0x10000 (size 0x4000) and 0x20000, address 0x12000 is found at index 0.
    // Address 0x18000 also gives index 0 but lies 0x8000 past the start, so the result is null and
    // a new mapping belongs at index 1.
    return address >= start && address - start < m->size ? m : nullptr;
}

// Removes a fixed mapping from the IOMMU and from the list. `mapping` must point into the list,
// and it and any other pointer into the list from its position on are invalid afterwards. The
// entry is erased even if the kernel refuses, which lets the loop in zova_vfio_close end.
void zova_vfio_undo_mapping(ZovaVfioState* s, VfioMapping* mapping, Error** errp) {
    const ptrdiff_t index = mapping - s->mappings.data();
    assert(mapping->size > 0 && page_aligned(mapping->size));
    assert(index >= 0 && size_t(index) < s->mappings.size());
    VfioIommuType1DmaUnmap unmap{.iova = mapping->iova, .size = mapping->size};
    if (vfio_syscalls.ioctl(s->container, VFIO_IOMMU_UNMAP_DMA, &unmap)) {
        error_set_errno_msg(errp, errno, "VFIO_UNMAP_DMA failed");
    }
    s->mappings.erase(s->mappings.begin() + index);
}

// Gives the device read and write access to the host range at `iova`. It touches only the kernel's
// side: recording the mapping and moving the water marks are up to the caller.
int zova_vfio_do_mapping(ZovaVfioState* s, void* host, size_t size, uint64_t iova, Error** errp) {
    VfioIommuType1DmaMap map{
        .flags = VFIO_DMA_MAP_FLAG_READ | VFIO_DMA_MAP_FLAG_WRITE,
        .vaddr = reinterpret_cast<uintptr_t>(host),
        .iova = iova,
        .size = size,
    };
    trace_zova_vfio_do_mapping(s, host, iova, size);
    if (vfio_syscalls.ioctl(s->container, VFIO_IOMMU_MAP_DMA, &map)) {
        const int err = errno;
        error_set_errno_msg(errp, err, "VFIO_MAP_DMA failed");
        return -err;
    }
    return 0;
}

// Inserts at the position that zova_vfio_find_mapping worked out, which keeps the list sorted for
// its binary search. The insertion may move the vector's storage, so earlier pointers to mappings
// must not be used after it; the returned one holds until the next change.
VfioMapping* zova_vfio_add_mapping(ZovaVfioState* s, void* host, size_t size, int index, uint64_t iova) {
    assert(index >= 0);
    trace_zova_vfio_new_mapping(s, host, size, index, iova);
    s->mappings.insert(s->mappings.begin() + index, VfioMapping{host, size, iova});
    // The marks move by whole mappings, which are whole pages.
    assert(page_aligned(s->low_water_mark) && page_aligned(s->high_water_mark));
    return &s->mappings[size_t(index)];
}

/// Whether [`from`, `end`] holds `size` bytes; the length of a range that reaches the top of the 64-bit space
/// wraps to 0, which holds anything.
bool range_fits(uint64_t end, uint64_t from, size_t size) {
    const uint64_t room = end - from + 1;
    return room == 0 || room >= size;
}

// Fixed mappings grow upwards from the low mark, taking the first usable range with room. Nothing
// here lowers the mark again, so addresses of removed fixed mappings are not handed out a second
// time.
int zova_vfio_find_fixed_iova(ZovaVfioState* s, size_t size, uint64_t* iova) {
    for (const IovaRange& range : s->usable_iova_ranges) {
        // A high mark of 0 leaves nothing below it, and subtracting 1 from it further down would
        // wrap to the top of the address space.
        if (range.end < s->low_water_mark || s->high_water_mark == 0) {
            continue;
        }
        const uint64_t from = std::max(s->low_water_mark, range.start);
        // Never into the temporary mappings at and above the high mark: a range that starts there has no room.
        const uint64_t end = std::min(range.end, s->high_water_mark - 1);
        if (end >= from && range_fits(end, from, size)) {
            // The mark moves only for what is taken, so that a request that fits nowhere loses no room for others.
            *iova = from;
            // With the low mark at 0x10000 and a range from 0x10000 to 0xfffff, a request for
            // 0x4000 bytes gets 0x10000 and moves the mark to 0x14000.
            s->low_water_mark = from + size;
            return 0;
        }
    }
    return -ENOMEM;
}

// Temporary mappings grow downwards from the high mark, so the ranges are tried from last to
// first, the opposite of the fixed search. The two kinds share one address space and may meet but
// not cross.
int zova_vfio_find_temp_iova(ZovaVfioState* s, size_t size, uint64_t* iova) {
    for (auto range = s->usable_iova_ranges.rbegin(); range != s->usable_iova_ranges.rend(); ++range) {
        if (range->start > s->high_water_mark) {
            continue;
        }
        // A range that reaches the top of the 64-bit space caps nothing: its end + 1 would wrap to 0.
        const uint64_t top =
            range->end == UINT64_MAX ? s->high_water_mark : std::min(s->high_water_mark, range->end + 1);
        // Never into the fixed mappings below the low mark.
        const uint64_t bottom = std::max(range->start, s->low_water_mark);
        if (top >= bottom && top - bottom >= size) {
            // The mark moves only for what is taken: a request that fits nowhere leaves the room above the fixed
            // mappings to them.
            *iova = top - size;
            // The high mark is exclusive: with it at 0x100000 and a range ending at 0xfffff, a
            // request for 0x1000 bytes gets 0xff000, which is also the new mark.
            s->high_water_mark = *iova;
            return 0;
        }
    }
    return -ENOMEM;
}

// Maps each RAM block permanently as it appears, so that later requests for addresses inside it
// find the mapping instead of creating one. The callback cannot return a failure, so it is only
// reported.
void zova_vfio_ram_block_added(RAMBlockNotifier* n, void* host, size_t, size_t max_size) {
    ZovaVfioState* s = static_cast<ZovaVfioRamNotifier*>(n)->owner;
    trace_zova_vfio_ram_block_added(s, host, max_size);
    LocalError err;
    if (zova_vfio_dma_map(s, host, max_size, false, nullptr, err.out())) {
        error_report_prefixed(err.release(), "zova_vfio_dma_map(%p, %zu) failed: ", host, max_size);
    }
}

void zova_vfio_ram_block_removed(RAMBlockNotifier* n, void* host, size_t, size_t max_size) {
    ZovaVfioState* s = static_cast<ZovaVfioRamNotifier*>(n)->owner;
    // A block without host memory was never mapped, so there is nothing to undo.
    if (host) {
        trace_zova_vfio_ram_block_removed(s, host, max_size);
        zova_vfio_dma_unmap(s, host);
    }
}

}  // namespace

ZovaVfioState* zova_vfio_open_pci(const char* device, Error** errp) {
    auto* s = new ZovaVfioState;
    // VFIO pins the pages it maps. If a page were discarded and faulted in again, the device would
    // go on using the old page while the process saw a new one. Every later failure path, and
    // zova_vfio_close, must lift this setting again.
    if (const int ret = ram_block_discard_set_disabled(true)) {
        error_set_errno_msg(errp, -ret, "Cannot set discarding of RAM broken");
        delete s;
        return nullptr;
    }
    if (zova_vfio_init_pci(s, device, errp)) {
        zova_vfio_close_descriptors(s);
        ram_block_discard_set_disabled(false);
        delete s;
        return nullptr;
    }
    s->low_water_mark = ZOVA_VFIO_IOVA_MIN;
    s->high_water_mark = ZOVA_VFIO_IOVA_MAX;
    s->ram_notifier.owner = s;
    s->ram_notifier.ram_block_added = zova_vfio_ram_block_added;
    s->ram_notifier.ram_block_removed = zova_vfio_ram_block_removed;
    // Registered last, because the callbacks map memory and so need the container, the usable
    // ranges and the water marks to be in place.
    ram_block_notifier_add(&s->ram_notifier);
    return s;
}

// Tears down in dependency order: no more RAM callbacks first, then the mappings while the
// container is still open, then a device reset while its descriptor is still open. It takes no
// lock, so no other thread may be using the state.
void zova_vfio_close(ZovaVfioState* s) {
    if (!s) {
        return;
    }
    ram_block_notifier_remove(&s->ram_notifier);
    while (!s->mappings.empty()) {
        zova_vfio_undo_mapping(s, &s->mappings.front(), nullptr);
    }
    s->usable_iova_ranges.clear();
    vfio_syscalls.ioctl(s->device, VFIO_DEVICE_RESET, nullptr);
    zova_vfio_close_descriptors(s);
    ram_block_discard_set_disabled(false);
    delete s;
}

void* zova_vfio_pci_map_bar(ZovaVfioState* s, int index, uint64_t offset, uint64_t size, int prot, Error** errp) {
    assert(page_aligned(offset));
    assert_bar_index_valid(s, index);
    const VfioRegionInfo& bar = s->bar_region_info[index];
    // Cuts the length to what the BAR has: for a BAR of 0x4000 bytes, offset 0x1000 and size
    // 0x8000 give 0x3000. An offset at or past the end gives 0, which mmap rejects, so the caller
    // gets null.
    const uint64_t length = offset < bar.size ? std::min(size, bar.size - offset) : 0;
    void* p = vfio_syscalls.mmap(nullptr, length, prot, MAP_SHARED, s->device, off_t(bar.offset + offset));
    trace_zova_vfio_pci_map_bar(index, bar.offset, bar.size, offset, p);
    if (p == MAP_FAILED) {
        error_set_errno_msg(errp, errno, "Failed to map BAR region");
        return nullptr;
    }
    return p;
}

// The caller must pass the same index, offset and size as when mapping, since the real length is
// not stored but cut down again by the same rule.
void zova_vfio_pci_unmap_bar(ZovaVfioState* s, int index, void* bar, uint64_t offset, uint64_t size) {
    if (bar) {
        const VfioRegionInfo& info = s->bar_region_info[index];
        const uint64_t length = offset < info.size ? std::min(size, info.size - offset) : 0;
        vfio_syscalls.munmap(bar, length);
    }
}

// Has the kernel signal the notifier's eventfd whenever the device raises an interrupt of this
// type. Only the first vector of the type is wired up (start 0, count 1).
int zova_vfio_pci_init_irq(ZovaVfioState* s, EventNotifier* e, int irq_type, Error** errp) {
    VfioIrqInfo irq_info{.index = uint32_t(irq_type)};
    if (vfio_syscalls.ioctl(s->device, VFIO_DEVICE_GET_IRQ_INFO, &irq_info)) {
        const int err = errno;
        error_set_errno_msg(errp, err, "Failed to get device interrupt info");
        return -err;
    }
    if (!(irq_info.flags & VFIO_IRQ_INFO_EVENTFD)) {
        error_set_msg(errp, "Device interrupt doesn't support eventfd");
        return -EINVAL;
    }
    // The kernel expects the descriptors directly behind the header. The assertion below guards
    // that layout: a 20-byte header plus one 4-byte descriptor, with no padding between them.
    struct {
        VfioIrqSet head;
        int32_t fd;
    } irq_set{
        .head = {.argsz = sizeof(irq_set),
                 .flags = VFIO_IRQ_SET_DATA_EVENTFD | VFIO_IRQ_SET_ACTION_TRIGGER,
                 .index = irq_info.index,
                 .start = 0,
                 .count = 1},
        .fd = event_notifier_fd(e),
    };
    static_assert(sizeof(irq_set) == 24);
    if (vfio_syscalls.ioctl(s->device, VFIO_DEVICE_SET_IRQS, &irq_set)) {
        const int err = errno;
        error_set_errno_msg(errp, err, "Failed to setup device interrupt");
        return -err;
    }
    return 0;
}

// Makes host memory visible to the device and yields its I/O address. Memory inside a recorded
// mapping reuses it; otherwise a fixed mapping is created and recorded, or a temporary one that is
// not recorded and lasts until zova_vfio_dma_reset_temporary. The host address and size must be
// whole pages.
int zova_vfio_dma_map(ZovaVfioState* s, void* host, size_t size, bool temporary, uint64_t* iova, Error** errp) {
    assert(page_aligned(reinterpret_cast<uintptr_t>(host)));
    assert(page_aligned(size));
    trace_zova_vfio_dma_map(s, host, size, temporary, iova);
    LockGuard guard(s->lock);
    uint64_t iova0;
    int index;
    if (VfioMapping* mapping = zova_vfio_find_mapping(s, host, &index)) {
        // The offset within the mapping carries over: if a block is mapped at I/O address 0x10000,
        // a host address 0x3000 bytes into it yields 0x13000.
        iova0 = mapping->iova + (static_cast<uint8_t*>(host) - static_cast<uint8_t*>(mapping->host));
    } else {
        // A quick first test on the gap between the marks. It ignores holes between usable ranges,
        // so the searches below can still fail.
        if (s->high_water_mark - s->low_water_mark + 1 < size) {
            error_set_msg(errp, "iova exhausted (water mark reached)");
            return -ENOMEM;
        }
        if (!temporary) {
            if (zova_vfio_find_fixed_iova(s, size, &iova0)) {
                error_set_msg(errp, "fixed iova range not found");
                return -ENOMEM;
            }
            // Recorded before the kernel is asked, so a refusal has to take the entry out again.
            VfioMapping* added = zova_vfio_add_mapping(s, host, size, index + 1, iova0);
            if (const int ret = zova_vfio_do_mapping(s, host, size, iova0, errp)) {
                zova_vfio_undo_mapping(s, added, nullptr);
                return ret;
            }
            for (const VfioMapping& m : s->mappings) {
                trace_zova_vfio_dump_mapping(m.host, m.iova, m.size);
            }
        } else {
            if (zova_vfio_find_temp_iova(s, size, &iova0)) {
                error_set_msg(errp, "temporary iova range not found");
                return -ENOMEM;
            }
            if (const int ret = zova_vfio_do_mapping(s, host, size, iova0, errp)) {
                return ret;
            }
        }
    }
    trace_zova_vfio_dma_mapped(s, host, iova0, size);
    if (iova) {
        *iova = iova0;
    }
    return 0;
}

// Drops all temporary mappings at once. The device must have finished with their addresses,
// because they are handed out again afterwards.
int zova_vfio_dma_reset_temporary(ZovaVfioState* s) {
    trace_zova_vfio_dma_reset_temporary(s);
    LockGuard guard(s->lock);
    // Everything from the high mark up to ZOVA_VFIO_IOVA_MAX is temporary, so one unmap of that
    // span covers them without any list. Fixed mappings lie below the mark and are not affected.
    VfioIommuType1DmaUnmap unmap{.iova = s->high_water_mark, .size = ZOVA_VFIO_IOVA_MAX - s->high_water_mark};
    if (vfio_syscalls.ioctl(s->container, VFIO_IOMMU_UNMAP_DMA, &unmap)) {
        const int err = errno;
        error_report_msg("VFIO_UNMAP_DMA failed: %s", std::strerror(err));
        // The high mark stays put on failure, so addresses that may still be mapped are not given
        // to new requests.
        return -err;
    }
    s->high_water_mark = ZOVA_VFIO_IOVA_MAX;
    return 0;
}

// Any address inside a fixed mapping removes the whole mapping, not just the part from that
// address on. Temporary mappings are not in the list, so for their addresses this does nothing.
void zova_vfio_dma_unmap(ZovaVfioState* s, void* host) {
    if (!host) {
        return;
    }
    trace_zova_vfio_dma_unmap(s, host);
    LockGuard guard(s->lock);
    int index;
    if (VfioMapping* mapping = zova_vfio_find_mapping(s, host, &index)) {
        zova_vfio_undo_mapping(s, mapping, nullptr);
    }
}

}  // namespace zova
