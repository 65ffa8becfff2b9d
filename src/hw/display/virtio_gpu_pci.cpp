// "virtio-gpu-pci": the virtio GPU on PCI. The proxy realizes the device on its virtio bus and is the
// device that the scanout consoles name.

#include "hw/display/virtio_gpu_pci.h"
#include "base/util/error.h"
#include "base/zom/property.h"
#include "hw/pci/pci.h"
#include "hw/virtio/virtio_pci.h"
#include "machine/device/properties.h"

namespace zova {
namespace {

// The virtio device is embedded, so it shares the proxy's memory and lifetime; the vgpu pointer in
// the base refers to it.
struct VirtioGpuPci : VirtioGpuPciBase {
    VirtioGpu vdev;
};

[[maybe_unused]] constexpr ObjectCast<VirtioGpuPci> VIRTIO_GPU_PCI{"virtio-gpu-pci"};

// Works through the base's vgpu pointer, so it serves any concrete proxy whose instance_init has
// set it.
void virtio_gpu_pci_base_realize_proxy(VirtioPCI* vpci_dev, Error** errp) {
    VirtioGpuPciBase* vgpu = VIRTIO_GPU_PCI_BASE(vpci_dev);
    VirtioGpuBase* g = vgpu->vgpu;
    // A modern device only: the 2D command set has no legacy interface.
    virtio_pci_force_virtio_1(vpci_dev);
    // Must come before the loop below, since realizing the device is what creates the consoles. On
    // failure errp already holds the reason.
    if (!zdev_realize(g, &vpci_dev->bus, errp)) {
        return;
    }
    for (uint32_t i = 0; i < g->conf.max_outputs; i++) {
        // Failing to set this link would be a programming error, so it aborts instead of reporting
        // through errp.
        object_property_set_link(g->scanout[i].con, "device", vpci_dev, &error_abort);
    }
}

// Both properties set fields of VirtioPCI itself, so types derived from this base inherit them.
constexpr Property virtio_gpu_pci_base_properties[] = {
    PROPERTY_BIT(VirtioPCI, flags, "ioeventfd", VIRTIO_PCI_FLAG_USE_IOEVENTFD_BIT, false),
    PROPERTY(VirtioPCI, nvectors, "vectors", uint32_t(3)),
};

void virtio_gpu_pci_base_class_init(VirtioPCIClass* k) {
    k->categories |= DEVICE_CATEGORY_DISPLAY;
    device_class_set_props(k, virtio_gpu_pci_base_properties);
    k->hotpluggable = false;
    k->realize = hook<virtio_gpu_pci_base_realize_proxy>;
    k->class_id = PCI_CLASS_DISPLAY_OTHER;
}

// Abstract because it has no device of its own; a derived type must provide one.
const TypeRegistration<VirtioGpuPciBase, VirtioPCIClass> virtio_gpu_pci_base_type{{
    .name = TYPE_VIRTIO_GPU_PCI_BASE,
    .parent = TYPE_VIRTIO_PCI,
    .abstract = true,
    .class_init = hook<virtio_gpu_pci_base_class_init>,
}};

// Runs before realize, which reads vgpu; the child is initialized in place inside the proxy.
void virtio_gpu_pci_initfn(VirtioGpuPci* dev) {
    virtio_instance_init_common(dev, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_GPU);
    dev->vgpu = &dev->vdev;
}

const TypeFamilyRegistration virtio_gpu_pci_family{[] {
    virtio_pci_types_register({
        .generic_name = "virtio-gpu-pci",
        .parent = TYPE_VIRTIO_GPU_PCI_BASE,
        .instance = &instance_layout<VirtioGpuPci>,
        .instance_init = hook<virtio_gpu_pci_initfn>,
    });
}};

}  // namespace
}  // namespace zova
