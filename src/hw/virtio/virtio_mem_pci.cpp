// "virtio-mem-pci": the virtio memory device behind the PCI transport, which the board maps as a memory device
// and which tells management when the guest changes how much of it is plugged.

#include "base/util/error.h"
#include "base/zom/property.h"
#include "hw/mem/memory_device.h"
#include "hw/virtio/virtio_mem.h"
#include "hw/virtio/virtio_pci.h"
#include "machine/device/properties.h"
#include "machine/memory/memory_region.h"
#include "schema/machine.h"

namespace zova {
namespace {

// Wraps an embedded virtio memory device in a PCI proxy and answers the memory-device interface
// from it. Instance init constructs the inner device, hooks a notifier onto it and aliases its
// sizing properties; realize then puts it on the proxy's virtio bus. Calls from the board arrive
// with a plain object, which is cast back to the proxy, and are read from the inner device or
// forwarded to its class. Size changes travel the other way, from the inner device's notifier to a
// management event.
struct VirtIOMEMPCI : VirtioPCI {
    VirtioMEM vdev;
    Notifier size_change_notifier;
};

constexpr ObjectCast<VirtIOMEMPCI> VIRTIO_MEM_PCI{"virtio-mem-pci-base"};

VirtIOMEMPCI* proxy_of(Object* md) { return VIRTIO_MEM_PCI(md); }

void virtio_mem_pci_realize(VirtioPCI* proxy, Error** errp) {
    auto* s = static_cast<VirtIOMEMPCI*>(proxy);
    // The proxy is restricted to virtio 1 before the inner device joins the bus, so the device is
    // not plugged while the legacy interface is still on offer.
    virtio_pci_force_virtio_1(proxy);
    zdev_realize(&s->vdev, &proxy->bus, errp);
}

uint64_t virtio_mem_pci_get_addr(Object* md) { return proxy_of(md)->vdev.addr; }

void virtio_mem_pci_set_addr(Object* md, uint64_t addr, Error** errp) {
    object_property_set_uint(md, "memaddr", addr, errp);
}

uint64_t virtio_mem_pci_get_plugged_size(Object* md, Error**) { return proxy_of(md)->vdev.size; }

MemoryRegion* virtio_mem_pci_get_memory_region(Object* md, Error** errp) {
    VirtioMEM* vmem = &proxy_of(md)->vdev;
    return VIRTIO_MEM_GET_CLASS(vmem)->get_memory_region(vmem, errp);
}

// Blocks are the unit of plugging, so the region has to start on a block boundary: with 2 MiB
// blocks, at a multiple of 2 MiB.
uint64_t virtio_mem_pci_get_min_alignment(Object* md) { return proxy_of(md)->vdev.block_size; }

void virtio_mem_pci_fill_device_info(Object* md, MemoryDeviceInfo* info) {
    VirtIOMEMPCI* s = proxy_of(md);
    VirtioMEMDeviceInfo vi;
    if (!s->id.empty()) {
        vi.id = s->id;
    }
    VIRTIO_MEM_GET_CLASS(&s->vdev)->fill_device_info(&s->vdev, &vi);
    info->type = MemoryDeviceInfoKind::MEMORY_DEVICE_INFO_KIND_VIRTIO_MEM;
    info->u = std::move(vi);
}

// Called through the inner device's notifier list; data must point to a uint64_t, the size that
// the event reports.
void virtio_mem_pci_size_change(VirtIOMEMPCI* s, void* data) {
    // An unnamed device sends no id instead of an empty one; the canonical path still identifies
    // it.
    std::optional<std::string> id;
    if (!s->id.empty()) {
        id = s->id;
    }
    zapi_event_emit_memory_device_size_change(id, *static_cast<const uint64_t*>(data), object_get_canonical_path(s));
}

void virtio_mem_pci_class_init(VirtioPCIClass* k) {
    k->realize = hook<virtio_mem_pci_realize>;
    k->categories |= DEVICE_CATEGORY_MISC;
    k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    k->revision = 0;
    k->class_id = PCI_CLASS_OTHERS;
    MemoryDeviceClass* mdc = MEMORY_DEVICE_CLASS(k);
    mdc->get_addr = virtio_mem_pci_get_addr;
    mdc->set_addr = virtio_mem_pci_set_addr;
    mdc->get_plugged_size = virtio_mem_pci_get_plugged_size;
    mdc->get_memory_region = virtio_mem_pci_get_memory_region;
    mdc->get_min_alignment = virtio_mem_pci_get_min_alignment;
    mdc->fill_device_info = virtio_mem_pci_fill_device_info;
}

void virtio_mem_pci_instance_init(VirtIOMEMPCI* s) {
    // Has to come first: the lines below look up the inner device's class, register a notifier on
    // it and alias its properties.
    virtio_instance_init_common(s, &s->vdev, sizeof(s->vdev), TYPE_VIRTIO_MEM);
    s->size_change_notifier.bind<virtio_mem_pci_size_change>(s);
    VIRTIO_MEM_GET_CLASS(&s->vdev)->add_size_change_notifier(&s->vdev, &s->size_change_notifier);
    for (const char* name : {"block-size", "size", "requested-size"}) {
        object_property_add_alias(s, name, &s->vdev, name);
    }
}

const TypeFamilyRegistration virtio_mem_pci_family{[] {
    virtio_pci_types_register({
        .base_name = "virtio-mem-pci-base",
        .generic_name = "virtio-mem-pci",
        .instance = &instance_layout<VirtIOMEMPCI>,
        .instance_init = hook<virtio_mem_pci_instance_init>,
        .class_init = hook<virtio_mem_pci_class_init>,
        .interfaces = {TYPE_MEMORY_DEVICE},
    });
}};

}  // namespace
}  // namespace zova
