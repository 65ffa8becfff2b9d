// The kernel's VFIO interface: the request numbers and records of the container, group and device nodes, and
// the one table through which every call on them goes, so that tests can stand in for the kernel.

#pragma once

#include <sys/stat.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace zova {

/// Every host call that touches a VFIO node, a region of one or a link that leads to one. The real table makes
/// the system calls; a test puts its own in place before it opens anything and restores it afterwards.
struct VfioSyscalls {
    int (*open)(const char* path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void* arg);
    ssize_t (*readlink)(const char* path, char* buf, size_t size);
    ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
    ssize_t (*pwrite)(int fd, const void* buf, size_t count, off_t offset);
    void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void* addr, size_t length);
    int (*stat)(const char* path, struct stat* st);
    /// As realpath(3), into a buffer of PATH_MAX bytes.
    char* (*realpath)(const char* path, char* resolved);
};
extern VfioSyscalls vfio_syscalls;
/// The system calls themselves.
extern const VfioSyscalls vfio_host_syscalls;

// ---- Request numbers: type ';', numbered from 100, none of them encoding a size ----

constexpr unsigned long vfio_io(unsigned nr) { return (static_cast<unsigned long>(';') << 8) | (100 + nr); }

inline constexpr unsigned long VFIO_GET_API_VERSION = vfio_io(0);
inline constexpr unsigned long VFIO_CHECK_EXTENSION = vfio_io(1);
inline constexpr unsigned long VFIO_SET_IOMMU = vfio_io(2);
inline constexpr unsigned long VFIO_GROUP_GET_STATUS = vfio_io(3);
inline constexpr unsigned long VFIO_GROUP_SET_CONTAINER = vfio_io(4);
inline constexpr unsigned long VFIO_GROUP_UNSET_CONTAINER = vfio_io(5);
inline constexpr unsigned long VFIO_GROUP_GET_DEVICE_FD = vfio_io(6);
inline constexpr unsigned long VFIO_DEVICE_GET_INFO = vfio_io(7);
inline constexpr unsigned long VFIO_DEVICE_GET_REGION_INFO = vfio_io(8);
inline constexpr unsigned long VFIO_DEVICE_GET_IRQ_INFO = vfio_io(9);
inline constexpr unsigned long VFIO_DEVICE_SET_IRQS = vfio_io(10);
inline constexpr unsigned long VFIO_DEVICE_RESET = vfio_io(11);
inline constexpr unsigned long VFIO_DEVICE_GET_PCI_HOT_RESET_INFO = vfio_io(12);
inline constexpr unsigned long VFIO_DEVICE_PCI_HOT_RESET = vfio_io(13);
inline constexpr unsigned long VFIO_DEVICE_QUERY_GFX_PLANE = vfio_io(14);
inline constexpr unsigned long VFIO_DEVICE_GET_GFX_DMABUF = vfio_io(15);
inline constexpr unsigned long VFIO_DEVICE_IOEVENTFD = vfio_io(16);
inline constexpr unsigned long VFIO_DEVICE_FEATURE = vfio_io(17);
// The container's requests share numbers with the device's.
inline constexpr unsigned long VFIO_IOMMU_GET_INFO = vfio_io(12);
inline constexpr unsigned long VFIO_IOMMU_MAP_DMA = vfio_io(13);
inline constexpr unsigned long VFIO_IOMMU_UNMAP_DMA = vfio_io(14);
inline constexpr unsigned long VFIO_IOMMU_ENABLE = vfio_io(15);
inline constexpr unsigned long VFIO_IOMMU_DISABLE = vfio_io(16);
inline constexpr unsigned long VFIO_IOMMU_DIRTY_PAGES = vfio_io(17);
// The sPAPR TCE models' requests reuse the type1 numbers.
inline constexpr unsigned long VFIO_IOMMU_SPAPR_TCE_GET_INFO = vfio_io(12);
inline constexpr unsigned long VFIO_IOMMU_SPAPR_REGISTER_MEMORY = vfio_io(17);
inline constexpr unsigned long VFIO_IOMMU_SPAPR_UNREGISTER_MEMORY = vfio_io(18);
inline constexpr unsigned long VFIO_IOMMU_SPAPR_TCE_CREATE = vfio_io(19);
inline constexpr unsigned long VFIO_IOMMU_SPAPR_TCE_REMOVE = vfio_io(20);
static_assert(VFIO_GET_API_VERSION == 0x3b64 && VFIO_DEVICE_RESET == 0x3b6f && VFIO_IOMMU_MAP_DMA == 0x3b71);

inline constexpr int VFIO_API_VERSION = 0;
inline constexpr unsigned long VFIO_TYPE1_IOMMU = 1;
inline constexpr unsigned long VFIO_SPAPR_TCE_IOMMU = 2;
inline constexpr unsigned long VFIO_TYPE1v2_IOMMU = 3;
inline constexpr unsigned long VFIO_SPAPR_TCE_v2_IOMMU = 7;

// ---- Records ----

struct VfioGroupStatus {
    uint32_t argsz = sizeof(VfioGroupStatus);
    uint32_t flags = 0;
};
static_assert(sizeof(VfioGroupStatus) == 8);
inline constexpr uint32_t VFIO_GROUP_FLAGS_VIABLE = 1u << 0;
inline constexpr uint32_t VFIO_GROUP_FLAGS_CONTAINER_SET = 1u << 1;

struct VfioIommuType1Info {
    uint32_t argsz = sizeof(VfioIommuType1Info);
    uint32_t flags = 0;
    uint64_t iova_pgsizes = 0;
    uint32_t cap_offset = 0;
    uint32_t pad = 0;
};
static_assert(sizeof(VfioIommuType1Info) == 24);
inline constexpr uint32_t VFIO_IOMMU_INFO_PGSIZES = 1u << 0;
inline constexpr uint32_t VFIO_IOMMU_INFO_CAPS = 1u << 1;

/// The head of each capability in a chain; `next` is an offset from the start of the whole record.
struct VfioInfoCapHeader {
    uint16_t id;
    uint16_t version;
    uint32_t next;
};
static_assert(sizeof(VfioInfoCapHeader) == 8);
inline constexpr uint16_t VFIO_IOMMU_TYPE1_INFO_CAP_IOVA_RANGE = 1;
inline constexpr uint16_t VFIO_IOMMU_TYPE1_INFO_CAP_MIGRATION = 2;
inline constexpr uint16_t VFIO_IOMMU_TYPE1_INFO_DMA_AVAIL = 3;

struct VfioIommuType1InfoCapMigration {
    VfioInfoCapHeader header;
    uint32_t flags;
    uint32_t pad;
    uint64_t pgsize_bitmap;
    uint64_t max_dirty_bitmap_size;
};
static_assert(sizeof(VfioIommuType1InfoCapMigration) == 32);

struct VfioIommuType1InfoDmaAvail {
    VfioInfoCapHeader header;
    uint32_t avail;
};
static_assert(sizeof(VfioIommuType1InfoDmaAvail) == 12);

/// Both ends inclusive.
struct VfioIovaRange {
    uint64_t start;
    uint64_t end;
};
struct VfioIommuType1InfoCapIovaRange {
    VfioInfoCapHeader header;
    uint32_t nr_iovas;
    uint32_t reserved;
    // nr_iovas VfioIovaRange records follow.
};
static_assert(sizeof(VfioIommuType1InfoCapIovaRange) == 16);

struct VfioIommuType1DmaMap {
    uint32_t argsz = sizeof(VfioIommuType1DmaMap);
    uint32_t flags = 0;
    uint64_t vaddr = 0;
    uint64_t iova = 0;
    uint64_t size = 0;
};
static_assert(sizeof(VfioIommuType1DmaMap) == 32);
inline constexpr uint32_t VFIO_DMA_MAP_FLAG_READ = 1u << 0;
inline constexpr uint32_t VFIO_DMA_MAP_FLAG_WRITE = 1u << 1;

struct VfioIommuType1DmaUnmap {
    uint32_t argsz = sizeof(VfioIommuType1DmaUnmap);
    uint32_t flags = 0;
    uint64_t iova = 0;
    uint64_t size = 0;
};
static_assert(sizeof(VfioIommuType1DmaUnmap) == 24);
inline constexpr uint32_t VFIO_DMA_UNMAP_FLAG_GET_DIRTY_BITMAP = 1u << 0;

/// A dirty bitmap that the kernel fills: bit n stands for page n of the range, pages of `pgsize` bytes.
struct VfioBitmap {
    uint64_t pgsize = 0;
    uint64_t size = 0;  ///< In bytes.
    uint64_t data = 0;  ///< The buffer's address.
};
static_assert(sizeof(VfioBitmap) == 24);

/// An unmap that also reports which of the range's pages the device wrote since the last query.
struct VfioIommuType1DmaUnmapBitmap {
    VfioIommuType1DmaUnmap unmap{.argsz = sizeof(VfioIommuType1DmaUnmapBitmap),
                                 .flags = VFIO_DMA_UNMAP_FLAG_GET_DIRTY_BITMAP};
    VfioBitmap bitmap;
};
static_assert(sizeof(VfioIommuType1DmaUnmapBitmap) == 48);

struct VfioIommuType1DirtyBitmap {
    uint32_t argsz = sizeof(VfioIommuType1DirtyBitmap);
    uint32_t flags = 0;
};
static_assert(sizeof(VfioIommuType1DirtyBitmap) == 8);
inline constexpr uint32_t VFIO_IOMMU_DIRTY_PAGES_FLAG_START = 1u << 0;
inline constexpr uint32_t VFIO_IOMMU_DIRTY_PAGES_FLAG_STOP = 1u << 1;
inline constexpr uint32_t VFIO_IOMMU_DIRTY_PAGES_FLAG_GET_BITMAP = 1u << 2;

struct VfioIommuType1DirtyBitmapGet {
    VfioIommuType1DirtyBitmap head{.argsz = 48, .flags = VFIO_IOMMU_DIRTY_PAGES_FLAG_GET_BITMAP};
    uint64_t iova = 0;
    uint64_t size = 0;
    VfioBitmap bitmap;
};
static_assert(sizeof(VfioIommuType1DirtyBitmapGet) == 48);

// ---- The sPAPR TCE models ----

struct VfioIommuSpaprTceDdwInfo {
    uint64_t pgsizes = 0;  ///< Bit n set: pages of 2^n bytes.
    uint32_t max_dynamic_windows_supported = 0;
    uint32_t levels = 0;
};

struct VfioIommuSpaprTceInfo {
    uint32_t argsz = sizeof(VfioIommuSpaprTceInfo);
    uint32_t flags = 0;
    uint32_t dma32_window_start = 0;
    uint32_t dma32_window_size = 0;
    VfioIommuSpaprTceDdwInfo ddw;
};
static_assert(sizeof(VfioIommuSpaprTceInfo) == 32);

struct VfioIommuSpaprRegisterMemory {
    uint32_t argsz = sizeof(VfioIommuSpaprRegisterMemory);
    uint32_t flags = 0;
    uint64_t vaddr = 0;
    uint64_t size = 0;
};
static_assert(sizeof(VfioIommuSpaprRegisterMemory) == 24);

struct VfioIommuSpaprTceCreate {
    uint32_t argsz = sizeof(VfioIommuSpaprTceCreate);
    uint32_t flags = 0;
    uint32_t page_shift = 0;
    uint32_t resv1 = 0;
    uint64_t window_size = 0;
    uint32_t levels = 0;
    uint32_t resv2 = 0;
    uint64_t start_addr = 0;  ///< The kernel's answer.
};
static_assert(sizeof(VfioIommuSpaprTceCreate) == 40);

struct VfioIommuSpaprTceRemove {
    uint32_t argsz = sizeof(VfioIommuSpaprTceRemove);
    uint32_t flags = 0;
    uint64_t start_addr = 0;
};
static_assert(sizeof(VfioIommuSpaprTceRemove) == 16);

struct VfioDeviceInfo {
    uint32_t argsz = sizeof(VfioDeviceInfo);
    uint32_t flags = 0;
    uint32_t num_regions = 0;
    uint32_t num_irqs = 0;
    uint32_t cap_offset = 0;
    uint32_t pad = 0;
};
static_assert(sizeof(VfioDeviceInfo) == 24);
inline constexpr uint32_t VFIO_DEVICE_FLAGS_RESET = 1u << 0;
inline constexpr uint32_t VFIO_DEVICE_FLAGS_PCI = 1u << 1;
inline constexpr uint32_t VFIO_DEVICE_FLAGS_PLATFORM = 1u << 2;

struct VfioRegionInfo {
    uint32_t argsz = sizeof(VfioRegionInfo);
    uint32_t flags = 0;
    uint32_t index = 0;
    uint32_t cap_offset = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
};
static_assert(sizeof(VfioRegionInfo) == 32);
inline constexpr uint32_t VFIO_REGION_INFO_FLAG_READ = 1u << 0;
inline constexpr uint32_t VFIO_REGION_INFO_FLAG_WRITE = 1u << 1;
inline constexpr uint32_t VFIO_REGION_INFO_FLAG_MMAP = 1u << 2;
inline constexpr uint32_t VFIO_REGION_INFO_FLAG_CAPS = 1u << 3;

inline constexpr uint16_t VFIO_REGION_INFO_CAP_SPARSE_MMAP = 1;
inline constexpr uint16_t VFIO_REGION_INFO_CAP_TYPE = 2;
/// The kernel lets the MSI-X table be mapped along with the rest of its BAR.
inline constexpr uint16_t VFIO_REGION_INFO_CAP_MSIX_MAPPABLE = 3;

struct VfioRegionSparseMmapArea {
    uint64_t offset;
    uint64_t size;
};
struct VfioRegionInfoCapSparseMmap {
    VfioInfoCapHeader header;
    uint32_t nr_areas;
    uint32_t reserved;
    // nr_areas VfioRegionSparseMmapArea records follow.
};
static_assert(sizeof(VfioRegionInfoCapSparseMmap) == 16);

struct VfioRegionInfoCapType {
    VfioInfoCapHeader header;
    uint32_t type;
    uint32_t subtype;
};
static_assert(sizeof(VfioRegionInfoCapType) == 16);

// Region types of the type capability. A vendor's own types carry the vendor id in their low bits.
inline constexpr uint32_t VFIO_REGION_TYPE_PCI_VENDOR_TYPE = 1u << 31;
inline constexpr uint32_t VFIO_REGION_TYPE_PCI_VENDOR_MASK = 0xffff;
inline constexpr uint32_t VFIO_REGION_TYPE_GFX = 1;
inline constexpr uint32_t VFIO_REGION_SUBTYPE_GFX_EDID = 1;
inline constexpr uint32_t VFIO_REGION_SUBTYPE_INTEL_IGD_OPREGION = 1;
inline constexpr uint32_t VFIO_REGION_SUBTYPE_NVIDIA_NVLINK2_RAM = 1;
inline constexpr uint32_t VFIO_REGION_SUBTYPE_IBM_NVLINK2_ATSD = 1;

/// The address the GPU or bridge has on the NVLink2 fabric.
inline constexpr uint16_t VFIO_REGION_INFO_CAP_NVLINK2_SSATGT = 4;
struct VfioRegionInfoCapNvlink2Ssatgt {
    VfioInfoCapHeader header;
    uint64_t tgt;
};
static_assert(sizeof(VfioRegionInfoCapNvlink2Ssatgt) == 16);
inline constexpr uint16_t VFIO_REGION_INFO_CAP_NVLINK2_LNKSPD = 5;
struct VfioRegionInfoCapNvlink2Lnkspd {
    VfioInfoCapHeader header;
    uint32_t link_speed;
    uint32_t pad;
};
static_assert(sizeof(VfioRegionInfoCapNvlink2Lnkspd) == 16);

/// The head of an EDID region; the EDID itself lies at `edid_offset` in the region.
struct VfioRegionGfxEdid {
    uint32_t edid_offset;
    uint32_t edid_max_size;
    uint32_t edid_size;
    uint32_t max_xres;
    uint32_t max_yres;
    uint32_t link_state;
};
static_assert(sizeof(VfioRegionGfxEdid) == 24);
inline constexpr uint32_t VFIO_DEVICE_GFX_LINK_STATE_UP = 1;
inline constexpr uint32_t VFIO_DEVICE_GFX_LINK_STATE_DOWN = 2;

/// A plane that a mediated display device scans out, as a dma-buf or as a region of the device.
struct VfioDeviceGfxPlaneInfo {
    uint32_t argsz = sizeof(VfioDeviceGfxPlaneInfo);
    uint32_t flags = 0;
    uint32_t drm_plane_type = 0;
    uint32_t drm_format = 0;  ///< A DRM fourcc; 0 when nothing is shown.
    uint64_t drm_format_mod = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    uint32_t size = 0;
    uint32_t x_pos = 0;
    uint32_t y_pos = 0;
    uint32_t x_hot = 0;
    uint32_t y_hot = 0;
    uint32_t region_index_or_dmabuf_id = 0;  ///< The region index of a region plane, the id of a dma-buf plane.
};
static_assert(sizeof(VfioDeviceGfxPlaneInfo) == 64);
inline constexpr uint32_t VFIO_GFX_PLANE_TYPE_PROBE = 1u << 0;
inline constexpr uint32_t VFIO_GFX_PLANE_TYPE_DMABUF = 1u << 1;
inline constexpr uint32_t VFIO_GFX_PLANE_TYPE_REGION = 1u << 2;
inline constexpr uint32_t DRM_PLANE_TYPE_PRIMARY = 1;
inline constexpr uint32_t DRM_PLANE_TYPE_CURSOR = 2;

/// A write of `data` at `offset` of the device descriptor that the kernel performs when `fd` is signalled; a
/// `fd` of -1 removes it. The flags give the size, one bit per width of 1, 2, 4 and 8 bytes.
struct VfioDeviceIoeventfd {
    uint32_t argsz = sizeof(VfioDeviceIoeventfd);
    uint32_t flags = 0;
    uint64_t offset = 0;
    uint64_t data = 0;
    int32_t fd = -1;
    uint32_t pad = 0;
};
static_assert(sizeof(VfioDeviceIoeventfd) == 32);

// The device-specific region through which a device's state is saved and restored.
inline constexpr uint32_t VFIO_REGION_TYPE_MIGRATION = 3;
inline constexpr uint32_t VFIO_REGION_SUBTYPE_MIGRATION = 1;

/// The head of the migration region.
struct VfioDeviceMigrationInfo {
    uint32_t device_state;
    uint32_t reserved;
    uint64_t pending_bytes;
    uint64_t data_offset;  ///< Of the data window, within the region.
    uint64_t data_size;
};
static_assert(sizeof(VfioDeviceMigrationInfo) == 32);
inline constexpr uint32_t VFIO_DEVICE_STATE_STOP = 0;
inline constexpr uint32_t VFIO_DEVICE_STATE_RUNNING = 1u << 0;
inline constexpr uint32_t VFIO_DEVICE_STATE_SAVING = 1u << 1;
inline constexpr uint32_t VFIO_DEVICE_STATE_RESUMING = 1u << 2;
inline constexpr uint32_t VFIO_DEVICE_STATE_MASK = 7;
/// Saving and resuming at once: the device has failed.
inline constexpr uint32_t VFIO_DEVICE_STATE_ERROR = VFIO_DEVICE_STATE_SAVING | VFIO_DEVICE_STATE_RESUMING;
constexpr bool vfio_device_state_valid(uint32_t state) {
    return !(state & VFIO_DEVICE_STATE_RESUMING) || (state & VFIO_DEVICE_STATE_MASK) == VFIO_DEVICE_STATE_RESUMING;
}

// The regions of a PCI device.
inline constexpr uint32_t VFIO_PCI_BAR0_REGION_INDEX = 0;
inline constexpr uint32_t VFIO_PCI_BAR5_REGION_INDEX = 5;
inline constexpr uint32_t VFIO_PCI_ROM_REGION_INDEX = 6;
inline constexpr uint32_t VFIO_PCI_CONFIG_REGION_INDEX = 7;
inline constexpr uint32_t VFIO_PCI_VGA_REGION_INDEX = 8;
inline constexpr uint32_t VFIO_PCI_NUM_REGIONS = 9;

struct VfioIrqInfo {
    uint32_t argsz = sizeof(VfioIrqInfo);
    uint32_t flags = 0;
    uint32_t index = 0;
    uint32_t count = 0;
};
static_assert(sizeof(VfioIrqInfo) == 16);
inline constexpr uint32_t VFIO_IRQ_INFO_EVENTFD = 1u << 0;
inline constexpr uint32_t VFIO_IRQ_INFO_MASKABLE = 1u << 1;
inline constexpr uint32_t VFIO_IRQ_INFO_AUTOMASKED = 1u << 2;
inline constexpr uint32_t VFIO_IRQ_INFO_NORESIZE = 1u << 3;

/// The head of a VFIO_DEVICE_SET_IRQS record; `count` values of the kind the flags name follow it.
struct VfioIrqSet {
    uint32_t argsz = sizeof(VfioIrqSet);
    uint32_t flags = 0;
    uint32_t index = 0;
    uint32_t start = 0;
    uint32_t count = 0;
};
static_assert(sizeof(VfioIrqSet) == 20);
inline constexpr uint32_t VFIO_IRQ_SET_DATA_NONE = 1u << 0;
inline constexpr uint32_t VFIO_IRQ_SET_DATA_BOOL = 1u << 1;
inline constexpr uint32_t VFIO_IRQ_SET_DATA_EVENTFD = 1u << 2;
inline constexpr uint32_t VFIO_IRQ_SET_ACTION_MASK = 1u << 3;
inline constexpr uint32_t VFIO_IRQ_SET_ACTION_UNMASK = 1u << 4;
inline constexpr uint32_t VFIO_IRQ_SET_ACTION_TRIGGER = 1u << 5;

/// One function that a bus reset of a device would reset too.
struct VfioPciDependentDevice {
    uint32_t group_id;
    uint16_t segment;
    uint8_t bus;
    uint8_t devfn;
};
static_assert(sizeof(VfioPciDependentDevice) == 8);

/// The head of VFIO_DEVICE_GET_PCI_HOT_RESET_INFO; `count` VfioPciDependentDevice records follow. Asked with room
/// for none, the kernel fails with ENOSPC and gives the count.
struct VfioPciHotResetInfo {
    uint32_t argsz = sizeof(VfioPciHotResetInfo);
    uint32_t flags = 0;
    uint32_t count = 0;
};
static_assert(sizeof(VfioPciHotResetInfo) == 12);

/// The head of VFIO_DEVICE_PCI_HOT_RESET; `count` group descriptors (32-bit) follow, one for each group touched.
struct VfioPciHotReset {
    uint32_t argsz = sizeof(VfioPciHotReset);
    uint32_t flags = 0;
    uint32_t count = 0;
};
static_assert(sizeof(VfioPciHotReset) == 12);

// The interrupts of a PCI device.
inline constexpr uint32_t VFIO_PCI_INTX_IRQ_INDEX = 0;
inline constexpr uint32_t VFIO_PCI_MSI_IRQ_INDEX = 1;
inline constexpr uint32_t VFIO_PCI_MSIX_IRQ_INDEX = 2;
inline constexpr uint32_t VFIO_PCI_ERR_IRQ_INDEX = 3;
inline constexpr uint32_t VFIO_PCI_REQ_IRQ_INDEX = 4;

}  // namespace zova
