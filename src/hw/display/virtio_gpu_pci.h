// The abstract PCI proxy of the virtio GPU devices: it realizes the inner device on its virtio bus and is the
// device that the scanout consoles name.

#pragma once

#include "hw/display/virtio_gpu.h"
#include "hw/virtio/virtio_pci.h"

namespace zova {

inline constexpr char TYPE_VIRTIO_GPU_PCI_BASE[] = "virtio-gpu-pci-base";

struct VirtioGpuPciBase : VirtioPCI {
    VirtioGpuBase* vgpu = nullptr;
};

inline constexpr ObjectCast<VirtioGpuPciBase> VIRTIO_GPU_PCI_BASE{TYPE_VIRTIO_GPU_PCI_BASE};

}  // namespace zova
