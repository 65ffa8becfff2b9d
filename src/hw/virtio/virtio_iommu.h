// "virtio-iommu-device", which "virtio-iommu-pci" embeds. The device's record; its behaviour is private to
// its file. The trees are read and changed under `mutex`, in the main loop and from translations.

#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/async/bottom_half.h"
#include "base/async/mutex.h"
#include "hw/virtio/virtio.h"
#include "machine/device/properties_system.h"

namespace zova {

inline constexpr const char* TYPE_VIRTIO_IOMMU = "virtio-iommu-device";

struct IOMMUMemoryRegion;
struct IOMMUDevice;
struct IOMMUPciBus;
struct PCIBus;
struct VirtioIOMMUDomain;
struct VMStateChangeEntry;

/// An inclusive range of I/O addresses. Overlapping intervals compare equal, so a lookup finds any mapping
/// that overlaps; the intervals stored never overlap one another.
struct VirtioIOMMUInterval {
    uint64_t low = 0;
    uint64_t high = 0;
};

struct VirtioIOMMUIntervalLess {
    bool operator()(const VirtioIOMMUInterval& a, const VirtioIOMMUInterval& b) const { return a.high < b.low; }
};

struct VirtioIOMMUMapping {
    uint64_t phys_addr = 0;
    uint32_t flags = 0;
};

/// A member of a domain, by its endpoint id.
struct VirtioIOMMUEndpointLink {
    uint32_t id = 0;
};

struct VirtioIOMMUDomain {
    uint32_t id = 0;
    bool bypass = false;
    std::map<VirtioIOMMUInterval, VirtioIOMMUMapping, VirtioIOMMUIntervalLess> mappings;
    std::list<VirtioIOMMUEndpointLink> endpoint_list;  ///< Newest first.
};

struct VirtioIOMMUEndpoint {
    uint32_t id = 0;
    VirtioIOMMUDomain* domain = nullptr;
    /// Null only for an endpoint restored by a load whose function was not found yet.
    IOMMUMemoryRegion* iommu_mr = nullptr;
};

/// A fault found by a translation in a thread other than the main loop's, waiting to be reported from there.
struct VirtioIOMMUPendingFault {
    uint8_t reason = 0;
    uint32_t flags = 0;
    uint32_t endpoint = 0;
    uint64_t address = 0;
};

struct VirtioIOMMU : VirtIODevice {
    VirtioIOMMU();
    ~VirtioIOMMU();

    VirtQueue* req_vq = nullptr;
    VirtQueue* event_vq = nullptr;
    uint64_t config_page_size_mask = 0;
    uint8_t config_bypass = 0;
    uint64_t features = 0;
    std::unordered_map<PCIBus*, std::unique_ptr<IOMMUPciBus>> as_by_busptr;
    /// Buses that went with their bridge. Their functions' records stay until the device goes, for readers that
    /// may still hold their address spaces; nothing else reaches them.
    std::vector<std::unique_ptr<IOMMUPciBus>> gone_buses;
    std::array<IOMMUPciBus*, 256> iommu_pcibus_by_bus_num{};
    Object* primary_bus = nullptr;  ///< The "primary-bus" link.
    std::vector<ReservedRegion> reserved_regions;
    std::map<uint32_t, std::unique_ptr<VirtioIOMMUDomain>> domains;
    ZovaRecMutex mutex;
    std::map<uint32_t, std::unique_ptr<VirtioIOMMUEndpoint>> endpoints;
    bool boot_bypass = true;
    /// After a load: links the endpoints to their functions once every bridge has its bus numbers back.
    VMStateChangeEntry* postload_handler = nullptr;
    /// Faults of translations made without the big lock (an IOThread's DMA), under `mutex`; `fault_bh` reports
    /// them in the main loop.
    std::vector<VirtioIOMMUPendingFault> pending_faults;
    BottomHalfPtr fault_bh;
};

inline constexpr ObjectCast<VirtioIOMMU> VIRTIO_IOMMU{TYPE_VIRTIO_IOMMU};

/// The endpoint of a requester id, or null. Under `mutex`.
VirtioIOMMUEndpoint* virtio_iommu_find_endpoint(VirtioIOMMU* s, uint32_t id);

}  // namespace zova
