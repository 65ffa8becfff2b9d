// "vhost-user-gpu-pci": the vhost-user GPU on PCI, with the back end's control connection as "chardev".

#include "base/zom/property.h"
#include "hw/display/vhost_user_gpu.h"
#include "hw/display/virtio_gpu_pci.h"
#include "hw/virtio/virtio_pci.h"

namespace zova {
namespace {

// Embeds the GPU device in a PCI proxy object and registers the pair as a virtio PCI type. The
// instance hook builds the inner device, points the PCI base at it and passes its "chardev"
// property through.
struct VhostUserGpuPci : VirtioGpuPciBase {
    VhostUserGpu vdev;
};

[[maybe_unused]] constexpr ObjectCast<VhostUserGpuPci> VHOST_USER_GPU_PCI{"vhost-user-gpu-pci"};

void vhost_user_gpu_pci_initfn(VhostUserGpuPci* dev) {
    virtio_instance_init_common(dev, &dev->vdev, sizeof(dev->vdev), TYPE_VHOST_USER_GPU);
    dev->vgpu = &dev->vdev;
    // The inner device must be initialised before this, since the alias refers to a property of
    // it.
    object_property_add_alias(dev, "chardev", &dev->vdev, "chardev");
}

const TypeFamilyRegistration vhost_user_gpu_pci_family{[] {
    virtio_pci_types_register({
        .generic_name = "vhost-user-gpu-pci",
        .parent = TYPE_VIRTIO_GPU_PCI_BASE,
        .instance = &instance_layout<VhostUserGpuPci>,
        .instance_init = hook<vhost_user_gpu_pci_initfn>,
    });
}};

}  // namespace
}  // namespace zova
