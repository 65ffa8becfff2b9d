// "virtio-crypto-pci": the virtio crypto device behind a modern-only PCI function.

#include "base/util/error.h"
#include "base/zom/property.h"
#include "hw/pci/pci.h"
#include "hw/virtio/virtio_crypto.h"
#include "hw/virtio/virtio_pci.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// Wraps a virtio crypto device, held by value, in a PCI function. Type registration names the
// instance and class hooks; instance init sets up the inner device inside the proxy, and realize
// checks its back end link and then plugs it into the proxy's own bus. An error of the inner
// realize reaches the caller through the same errp.
struct VirtioCryptoPCI : VirtioPCI {
    VirtioCrypto vdev;
};

void virtio_crypto_pci_realize(VirtioPCI* proxy, Error** errp) {
    auto* s = static_cast<VirtioCryptoPCI*>(proxy);
    // Checked before anything is realized, so that a missing back end is reported under the name
    // of the property that has to be set.
    if (!s->vdev.cryptodev_link) {
        error_set_msg(errp, "'cryptodev' parameter expects a valid object");
        return;
    }
    virtio_pci_force_virtio_1(proxy);
    zdev_realize(&s->vdev, &proxy->bus, errp);
}

constexpr Property virtio_crypto_pci_properties[] = {
    PROPERTY_BIT(VirtioPCI, flags, "ioeventfd", VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT, true),
    PROPERTY(VirtioPCI, nvectors, "vectors", 2),
};

void virtio_crypto_pci_class_init(VirtioPCIClass* k) {
    k->realize = hook<virtio_crypto_pci_realize>;
    k->categories |= DEVICE_CATEGORY_MISC;
    device_class_set_props(k, virtio_crypto_pci_properties);
    k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    k->revision = 0;
    k->class_id = PCI_CLASS_OTHERS;
}

void virtio_crypto_pci_instance_init(VirtioCryptoPCI* s) {
    virtio_instance_init_common(s, &s->vdev, sizeof(s->vdev), TYPE_VIRTIO_CRYPTO);
}

const TypeFamilyRegistration virtio_crypto_pci_family{[] {
    virtio_pci_types_register({
        .base_name = "virtio-crypto-pci-base",
        .generic_name = "virtio-crypto-pci",
        .instance = &instance_layout<VirtioCryptoPCI>,
        .instance_init = hook<virtio_crypto_pci_instance_init>,
        .class_init = hook<virtio_crypto_pci_class_init>,
    });
}};

}  // namespace
}  // namespace zova
