// "virtio-net-pci" and its kin: the virtio network card behind the PCI transport.

#include <algorithm>

#include "base/util/error.h"
#include "base/zom/property.h"
#include "hw/virtio/virtio_net.h"
#include "hw/virtio/virtio_pci.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

struct VirtIONetPCI : VirtioPCI {
    VirtioNet vdev;
};

void virtio_net_pci_realize(VirtioPCI* proxy, Error** errp) {
    auto* s = static_cast<VirtIONetPCI*>(proxy);
    // A vector for each queue of every pair, one for the control queue and one for configuration changes.
    virtio_pci_default_vectors(proxy, 2 * uint32_t(std::max(1, s->vdev.nic_conf.peers.queues)) + 2);
    virtio_net_set_netclient_name(&s->vdev, proxy->id.empty() ? nullptr : proxy->id.c_str(),
                                  object_get_typename(proxy));
    zdev_realize(&s->vdev, &proxy->bus, errp);
}

constexpr Property virtio_net_pci_properties[] = {
    PROPERTY_BIT(VirtioPCI, flags, "ioeventfd", VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT, true),
    PROPERTY(VirtioPCI, nvectors, "vectors", DEV_NVECTORS_UNSPECIFIED),
};

void virtio_net_pci_class_init(VirtioPCIClass* k) {
    k->realize = hook<virtio_net_pci_realize>;
    k->categories |= DEVICE_CATEGORY_NETWORK;
    device_class_set_props(k, virtio_net_pci_properties);
    k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    k->device_id = 0x1000;
    k->revision = 0;
    k->class_id = PCI_CLASS_NETWORK_ETHERNET;
    // The firmware's network boot driver, where one is installed.
    k->romfile = "efi-virtio.rom";
}

void virtio_net_pci_instance_init(VirtIONetPCI* s) {
    virtio_instance_init_common(s, &s->vdev, sizeof(s->vdev), TYPE_VIRTIO_NET);
    object_property_add_alias(s, "bootindex", &s->vdev, "bootindex");
}

const TypeFamilyRegistration virtio_net_pci_family{[] {
    virtio_pci_types_register({
        .base_name = "virtio-net-pci-base",
        .generic_name = "virtio-net-pci",
        .transitional_name = "virtio-net-pci-transitional",
        .non_transitional_name = "virtio-net-pci-non-transitional",
        .instance = &instance_layout<VirtIONetPCI>,
        .instance_init = hook<virtio_net_pci_instance_init>,
        .class_init = hook<virtio_net_pci_class_init>,
    });
}};

}  // namespace
}  // namespace zova
