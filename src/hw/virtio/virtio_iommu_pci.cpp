// "virtio-iommu-pci": the virtio IOMMU on the root PCI bus, translating for that bus's hierarchy.

#include "base/util/error.h"
#include "base/zom/property.h"
#include "hw/pci/pci.h"
#include "hw/virtio/virtio_iommu.h"
#include "hw/virtio/virtio_pci.h"
#include "machine/device/hotplug.h"
#include "machine/device/properties.h"
#include "machine/device/properties_system.h"

namespace zova {
namespace {

// Wraps a virtio IOMMU device in a virtio PCI proxy and holds it by value, so both share one
// allocation and lifetime. Instance init sets up the inner device inside the proxy, the properties
// then fill its reserved regions, and realize checks the board, the regions and the bus before it
// realizes the inner device. A refused check therefore leaves the inner device unrealized.
struct VirtIOIOMMUPCI : VirtioPCI {
    VirtioIOMMU vdev;
};

void virtio_iommu_pci_realize(VirtioPCI* proxy, Error** errp) {
    auto* s = static_cast<VirtIOIOMMUPCI*>(proxy);
    // The board describes the IOMMU to the guest when it plugs it.
    if (!zdev_get_hotplug_handler(proxy)) {
        error_set_msg(errp, "Check your machine implements a hotplug handler for the virtio-iommu-pci device");
        return;
    }
    // The index goes into the message so the user can find the entry: types 0, 1, 2 fail with
    // region 2.
    for (size_t i = 0; i < s->vdev.reserved_regions.size(); i++) {
        if (s->vdev.reserved_regions[i].type > 1) {
            error_set_msg(errp, "reserved region %zu has an invalid type", i);
            error_append_hint(errp, "Valid values are 0 and 1\n");
            return;
        }
    }
    PCIBus* bus = pci_get_bus(proxy);
    if (!pci_bus_is_root(bus)) {
        error_set_msg(errp, "virtio-iommu-pci must be plugged on the root bus");
        return;
    }
    // The link must be set before the inner device is realized below. A failure here is treated as
    // a programming error and aborts.
    object_property_set_link(&s->vdev, "primary-bus", bus, &error_abort);
    virtio_pci_force_virtio_1(proxy);
    zdev_realize(&s->vdev, &proxy->bus, errp);
}

constexpr Property virtio_iommu_pci_properties[] = {
    PROPERTY(VirtIOIOMMUPCI, class_code, "class", 0),
    // The board's doorbell windows and the user's own regions, which the inner device reports and honours.
    PROPERTY_ARRAY(VirtIOIOMMUPCI, vdev.reserved_regions, "reserved-regions", zdev_prop_reserved_region),
};

void virtio_iommu_pci_class_init(VirtioPCIClass* k) {
    k->realize = hook<virtio_iommu_pci_realize>;
    k->categories |= DEVICE_CATEGORY_MISC;
    device_class_set_props(k, virtio_iommu_pci_properties);
    k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    k->revision = 0;
    k->class_id = PCI_CLASS_OTHERS;
    // The device can be neither added to nor removed from a running machine.
    k->hotpluggable = false;
}

void virtio_iommu_pci_instance_init(VirtIOIOMMUPCI* s) {
    virtio_instance_init_common(s, &s->vdev, sizeof(s->vdev), TYPE_VIRTIO_IOMMU);
}

const TypeFamilyRegistration virtio_iommu_pci_family{[] {
    virtio_pci_types_register({
        .generic_name = "virtio-iommu-pci",
        .instance = &instance_layout<VirtIOIOMMUPCI>,
        .instance_init = hook<virtio_iommu_pci_instance_init>,
        .class_init = hook<virtio_iommu_pci_class_init>,
    });
}};

}  // namespace
}  // namespace zova
