// "virtio-mmio": one virtio device behind a 0x200-byte register window and one interrupt line.

#pragma once

#include <array>
#include <cstdint>

#include "hw/virtio/virtio.h"
#include "machine/device/sysbus.h"
#include "machine/memory/memory_region.h"

namespace zova {

inline constexpr const char* TYPE_VIRTIO_MMIO = "virtio-mmio";
inline constexpr const char* TYPE_VIRTIO_MMIO_BUS = "virtio-mmio-bus";
inline constexpr hwaddr VIRTIO_MMIO_SIZE = 0x200;

struct VirtioMMIOQueue {
    uint16_t num = 0;
    bool enabled = false;
    std::array<uint32_t, 2> desc = {};
    std::array<uint32_t, 2> avail = {};
    std::array<uint32_t, 2> used = {};
};

/// A board creates one per slot, maps region 0 and connects interrupt output 0:
///
///     auto* t = sysbus_create_simple(TYPE_VIRTIO_MMIO, base, irq);
///
/// and a device is then plugged into its bus, found with virtio_mmio_bus() or as the transport's only
/// child bus. Properties:
/// - "force-legacy" (bool, default on): the legacy register layout (version 1); off gives version 2, which
///   offers VERSION_1 to the device.
/// - "ioeventfd" (bool, default on): kicks through event notifiers where the accelerator has them; TCG has
///   none, so it is cleared at realize.
/// - "format_transport_address" (bool, default on): the device path of the plugged device ends in
///   "virtio-mmio@<base address>".
/// An empty transport reads the magic value, its version and the vendor id, and device id 0.
struct VirtioMMIO : SysBusDevice {
    MemoryRegion iomem;
    IRQ* irq = nullptr;
    bool legacy = true;
    uint32_t flags = 0;
    uint32_t host_features_sel = 0;
    uint32_t guest_features_sel = 0;
    uint32_t guest_page_shift = 0;
    VirtioBus bus;
    bool format_transport_address = true;
    std::array<uint32_t, 2> guest_features = {};
    std::array<VirtioMMIOQueue, VIRTIO_QUEUE_MAX> vqs;
};

inline VirtioBus* virtio_mmio_bus(VirtioMMIO* s) { return &s->bus; }

}  // namespace zova
