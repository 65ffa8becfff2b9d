// "virtio-pci": the PCI transport of a virtio device, as a legacy function (an I/O BAR with the 0.9.5 register
// block), a modern one (vendor capabilities that describe four regions of a 64-bit memory BAR) or both. The
// proxy types of each device family derive from it and realize their device onto its "virtio-bus".

#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "hw/pci/pci.h"
#include "hw/virtio/virtio.h"
#include "machine/memory/memory_region.h"
#include "schema/common_fwd.h"

namespace zova {

inline constexpr char TYPE_VIRTIO_PCI[] = "virtio-pci";
inline constexpr char TYPE_VIRTIO_PCI_BUS[] = "virtio-pci-bus";
inline constexpr uint16_t PCI_VENDOR_ID_REDHAT_QUMRANET = 0x1af4;
inline constexpr uint16_t PCI_DEVICE_ID_VIRTIO_10_BASE = 0x1040;

// Bits of VirtioPCI::flags.
enum : unsigned {
    VIRTIO_PCI_FLAG_BUS_MASTER_BUG_MIGRATION_BIT = 0,
    VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT = 1,
    VIRTIO_PCI_FLAG_MIGRATE_EXTRA_BIT = 2,
    VIRTIO_PCI_FLAG_MODERN_PIO_NOTIFY_BIT = 3,
    VIRTIO_PCI_FLAG_DISABLE_PCIE_BIT = 4,
    VIRTIO_PCI_FLAG_PAGE_PER_VQ_BIT = 5,
    VIRTIO_PCI_FLAG_ATS_BIT = 6,
    VIRTIO_PCI_FLAG_INIT_DEVERR_BIT = 7,
    VIRTIO_PCI_FLAG_INIT_LNKCTL_BIT = 8,
    VIRTIO_PCI_FLAG_INIT_PM_BIT = 9,
    VIRTIO_PCI_FLAG_INIT_FLR_BIT = 10,
    VIRTIO_PCI_FLAG_AER_BIT = 11,
    VIRTIO_PCI_FLAG_ATS_PAGE_ALIGNED_BIT = 12,
};

// Vendor capability types.
enum : uint8_t {
    VIRTIO_PCI_CAP_COMMON_CFG = 1,
    VIRTIO_PCI_CAP_NOTIFY_CFG = 2,
    VIRTIO_PCI_CAP_ISR_CFG = 3,
    VIRTIO_PCI_CAP_DEVICE_CFG = 4,
    VIRTIO_PCI_CAP_PCI_CFG = 5,
};

/// The modern regions, in the order in which the configuration-access capability looks for one.
enum VirtioPCIRegionIndex : unsigned {
    VIRTIO_PCI_REGION_COMMON,
    VIRTIO_PCI_REGION_ISR,
    VIRTIO_PCI_REGION_DEVICE,
    VIRTIO_PCI_REGION_NOTIFY,
    VIRTIO_PCI_REGION_NOTIFY_PIO,
    VIRTIO_PCI_REGION_COUNT,
};

struct VirtioPCIRegion {
    MemoryRegion mr;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t type = 0;
};

struct VirtioPCIQueue {
    uint16_t num = 0;
    bool enabled = false;
    bool reset = false;
    std::array<uint32_t, 2> desc = {};
    std::array<uint32_t, 2> avail = {};
    std::array<uint32_t, 2> used = {};
};

/// A proxy instance is this record followed by the device it carries. Only the main thread, under the big lock.
struct VirtioPCI : PCIDevice {
    MemoryRegion bar;                                           ///< The legacy I/O BAR.
    std::array<VirtioPCIRegion, VIRTIO_PCI_REGION_COUNT> regs;  ///< Indexed by VirtioPCIRegionIndex.
    MemoryRegion modern_bar;
    MemoryRegion io_bar;
    uint32_t legacy_io_bar_idx = 0;
    uint32_t msix_bar_idx = 0;
    uint32_t modern_io_bar_idx = 0;
    uint32_t modern_mem_bar_idx = 0;
    int config_cap = 0;
    uint16_t pm_cap = 0;  ///< The power-management capability of a PCI Express function, or 0.
    uint32_t flags = 0;
    bool disable_modern = false;
    bool ignore_backend_features = false;
    OnOffAuto disable_legacy{};
    uint32_t class_code = 0;
    uint32_t nvectors = 0;
    uint32_t dfselect = 0;
    uint32_t gfselect = 0;
    std::array<uint32_t, 2> guest_features = {};
    std::array<VirtioPCIQueue, VIRTIO_QUEUE_MAX> vqs;
    int nvqs_with_notifiers = 0;
    VirtioBus bus;
};

struct VirtioPCIClass : PCIDeviceClass {
    DeviceRealize parent_dc_realize = nullptr;
    /// Creates and realizes the proxy's device.
    void (*realize)(VirtioPCI* proxy, Error** errp) = nullptr;
};

inline constexpr ObjectCast<VirtioPCI> VIRTIO_PCI{TYPE_VIRTIO_PCI};
inline constexpr ClassOf<VirtioPCIClass> VIRTIO_PCI_GET_CLASS{TYPE_VIRTIO_PCI};
inline constexpr ClassCast<VirtioPCIClass> VIRTIO_PCI_CLASS{TYPE_VIRTIO_PCI};

/// One family of proxies: up to four types made from one description. Names that are null are not made.
struct VirtioPCIDeviceTypeInfo {
    const char* base_name = nullptr;
    /// Chooses legacy and modern by "disable-legacy" and "disable-modern".
    const char* generic_name = nullptr;
    /// Always both, and never PCI Express.
    const char* transitional_name = nullptr;
    /// Always modern only.
    const char* non_transitional_name = nullptr;
    const char* parent = nullptr;  ///< Null: "virtio-pci".
    const InstanceLayout* instance = nullptr;
    const ClassLayout* klass = nullptr;
    void (*instance_init)(Object* obj) = nullptr;
    ClassInitHook class_init;
    std::vector<std::string_view> interfaces;
};

void virtio_pci_types_register(const VirtioPCIDeviceTypeInfo& t);

/// The default of a proxy's "vectors": it chooses at realize, by its device's queues.
inline constexpr uint32_t DEV_NVECTORS_UNSPECIFIED = UINT32_MAX;

/// At realize: `count` vectors, where the user gave no number.
inline void virtio_pci_default_vectors(VirtioPCI* proxy, uint32_t count) {
    if (proxy->nvectors == DEV_NVECTORS_UNSPECIFIED) {
        proxy->nvectors = count;
    }
}

/// The default queue count of a multi-queue device with `fixed_queues` other queues: one per vCPU, within the
/// limits of the queue slots and of the MSI-X table.
unsigned virtio_pci_optimal_num_queues(unsigned fixed_queues);

/// Makes the proxy modern only, before its device is realized.
void virtio_pci_force_virtio_1(VirtioPCI* proxy);

inline bool virtio_pci_modern(const VirtioPCI* proxy) { return !proxy->disable_modern; }
/// Whether the legacy form is on; decided at realize.
bool virtio_pci_legacy(const VirtioPCI* proxy);

// Between the transport's files.

/// The reset of queues and vectors that status 0, a legacy queue address of 0 and the device reset share.
void virtio_pci_reset_transport(VirtioPCI* proxy);
/// After a configuration write: the configuration-access window and the bus-master rule.
void virtio_pci_write_config(PCIDevice* dev, uint32_t address, uint32_t value, int len);
uint32_t virtio_pci_read_config(PCIDevice* dev, uint32_t address, int len);
/// Creates the modern regions over their register handlers, and the legacy I/O region of `size` bytes.
void virtio_pci_init_modern_regions(VirtioPCI* proxy, std::string_view vdev_name);
void virtio_pci_init_legacy_region(VirtioPCI* proxy, uint64_t size);
/// Stores a vector the guest wrote for the configuration or a queue, counting its uses.
uint16_t virtio_pci_vector_update(VirtioPCI* proxy, uint16_t old_vector, uint16_t value);
uint32_t virtio_pci_notify_multiplier(const VirtioPCI* proxy);

// Bus hooks of the interrupts and notifiers.
void virtio_pci_notify(Device* d, uint16_t vector);
bool virtio_pci_query_guest_notifiers(Device* d);
int virtio_pci_set_guest_notifiers(Device* d, int nvqs, bool assign);
int virtio_pci_set_host_notifier_mr(Device* d, int n, MemoryRegion* mr, bool assign);
int virtio_pci_ioeventfd_assign(Device* d, EventNotifier* notifier, int n, bool assign);
bool virtio_pci_ioeventfd_enabled(Device* d);
int virtio_pci_query_nvectors(Device* d);

}  // namespace zova
