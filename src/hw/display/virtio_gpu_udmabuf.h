// The udmabuf side of virtio GPU blob resources. The driver calls go through `udmabuf_ops`, which tests
// replace.

#pragma once

#include <cstddef>
#include <cstdint>

#include "hw/display/virtio_gpu.h"

namespace zova {

struct UdmabufRange {
    int memfd;
    uint64_t offset;
    uint64_t size;
};

struct UdmabufOps {
    int (*open_device)();                                                   ///< The driver's descriptor, or negative.
    int (*create_list)(int dev, const UdmabufRange* ranges, size_t count);  ///< A DMA buffer, or -1 with errno.
    int (*memfd_seals)(int fd);
};
extern constinit UdmabufOps udmabuf_ops;
/// The most DMA buffers that blob resources hold at once, in the whole process; 0 (the default) is a quarter of its
/// descriptor limit. A blob past it is left without blob data.
extern constinit size_t udmabuf_max_open;

/// Whether the driver is there and some memory backend is a sealed memfd it can take pages from.
bool virtio_gpu_udmabuf_usable();
/// Gives the resource its blob data, or leaves it without.
void virtio_gpu_blob_map(VirtioGpuResource* res);
void virtio_gpu_fini_udmabuf(VirtioGpuResource* res);

}  // namespace zova
