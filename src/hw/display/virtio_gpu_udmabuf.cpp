// Blob resources made of several pieces of guest memory: the Linux udmabuf driver joins ranges of
// memfd-backed RAM into one DMA buffer, which the device maps as a linear view.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/async/rcu.h"
#include "base/util/error_report.h"
#include "base/util/log.h"
#include "base/zom/object.h"
#include "hw/display/virtio_gpu_udmabuf.h"
#include "machine/memory/host_memory_backend.h"
#include "machine/memory/memory_region.h"
#include "machine/memory/ram_block.h"
#include "ui/display.h"

namespace zova {
namespace {

// The driver's create-list request: a header, then one item per range.
struct UdmabufCreateListHeader {
    uint32_t flags;
    uint32_t count;
};
struct UdmabufCreateItem {
    uint32_t memfd;
    uint32_t padding;
    uint64_t offset;
    uint64_t size;
};
// These structs are copied byte for byte into the ioctl argument, so padding added by the compiler
// would shift the fields the driver reads.
static_assert(sizeof(UdmabufCreateListHeader) == 8 && sizeof(UdmabufCreateItem) == 24);

constexpr unsigned long UDMABUF_CREATE_LIST = 0x40087543;
constexpr uint32_t UDMABUF_FLAGS_CLOEXEC = 0x01;

// The items must follow the header directly in one buffer: three ranges make 8 + 3 * 24 = 80
// bytes. Returns the ioctl's result, a new descriptor or -1 with errno set.
int udmabuf_create_list(int dev, const std::vector<UdmabufCreateItem>& items) {
    std::vector<uint8_t> request(sizeof(UdmabufCreateListHeader) + items.size() * sizeof(UdmabufCreateItem));
    const UdmabufCreateListHeader header{UDMABUF_FLAGS_CLOEXEC, uint32_t(items.size())};
    std::memcpy(request.data(), &header, sizeof(header));
    std::memcpy(request.data() + sizeof(header), items.data(), items.size() * sizeof(UdmabufCreateItem));
    return ioctl(dev, UDMABUF_CREATE_LIST, request.data());
}

/// The DMA buffers that blob resources hold, each a descriptor and a mapping of this process.
size_t open_dmabufs = 0;

/// A quarter of the process's descriptors: a guest's blobs, each of which takes one, leave the rest to the disks,
/// sockets and files that need them.
size_t dmabuf_limit() {
    // The override is read on every call, so it can change at run time, while the limit derived
    // below is worked out once per process.
    if (udmabuf_max_open) {
        return udmabuf_max_open;
    }
    static const size_t from_descriptors = [] {
        rlimit limit{};
        // A failed query or an unlimited process counts as 1024 descriptors, which gives 256
        // buffers; a limit of 40 would give 10 and is raised to 16.
        const rlim_t descriptors =
            getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 1024;
        return std::max<size_t>(16, size_t(descriptors / 4));
    }();
    return from_descriptors;
}

}  // namespace

constinit size_t udmabuf_max_open = 0;

constinit UdmabufOps udmabuf_ops{
    .open_device = udmabuf_open_once,
    .create_list =
        [](int dev, const UdmabufRange* ranges, size_t count) {
            std::vector<UdmabufCreateItem> items;
            for (size_t i = 0; i < count; i++) {
                items.push_back({uint32_t(ranges[i].memfd), 0, ranges[i].offset, ranges[i].size});
            }
            return udmabuf_create_list(dev, items);
        },
    .memfd_seals = [](int fd) { return fcntl(fd, F_GET_SEALS); },
};

bool virtio_gpu_udmabuf_usable() {
    if (udmabuf_ops.open_device() < 0) {
        return false;
    }
    const int found = object_child_foreach(object_get_objects_root(), [](Object* child) -> int {
        if (!object_dynamic_cast(child, TYPE_MEMORY_BACKEND)) {
            return 0;
        }
        MemoryRegion* mr = host_memory_backend_get_memory(MEMORY_BACKEND(child));
        const int fd = memory_region_backing_fd(mr);
        // A failed seal query (-1) and a memfd without seals (0) both rule the backend out.
        return fd > 0 && udmabuf_ops.memfd_seals(fd) > 0;
    });
    return found != 0;
}

void virtio_gpu_blob_map(VirtioGpuResource* res) {
    // Set first, so that each early return leaves a resource that `virtio_gpu_fini_udmabuf` can
    // take without closing anything.
    res->dmabuf_fd = -1;
    if (res->iov.size() == 1) {
        // One piece is already linear.
        res->blob = res->iov[0].base;
        return;
    }
    std::vector<UdmabufRange> ranges;
    {
        // The blocks are looked at only under the read guard; what is kept after it are plain
        // descriptors, offsets and lengths.
        RcuReadGuard rcu;
        for (const VirtioGpuMapping& piece : res->iov) {
            ram_addr_t offset = 0;
            RAMBlock* rb = ram_block_from_host_ptr(piece.base, false, &offset);
            if (!rb || rb->fd < 0) {
                return;
            }
            ranges.push_back({rb->fd, offset, piece.len});
        }
    }
    // Tested before the driver is called, so a refused blob costs no descriptor. The count rises
    // only once the mapping has succeeded too.
    if (open_dmabufs >= dmabuf_limit()) {
        log_guest_error("virtio_gpu_create_udmabuf: blob resources hold %zu DMA buffers, the most they may\n",
                        open_dmabufs);
        return;
    }
    const int dev = udmabuf_ops.open_device();
    const int fd = dev < 0 ? -1 : udmabuf_ops.create_list(dev, ranges.data(), ranges.size());
    if (fd < 0) {
        warn_report_msg("%s: UDMABUF_CREATE_LIST: %s", "virtio_gpu_create_udmabuf", strerror(errno));
        return;
    }
    // The mapping is shared, so later guest writes to the pages show through it. Its length is
    // `blob_size`, which must stay unchanged until the unmap, as that uses the same field.
    void* view = mmap(nullptr, res->blob_size, PROT_READ, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        warn_report_msg("%s: dmabuf mmap failed: %s", "virtio_gpu_remap_udmabuf", strerror(errno));
        // `dmabuf_fd` is still -1 here, so the teardown would not close this descriptor.
        close(fd);
        return;
    }
    res->dmabuf_fd = fd;
    open_dmabufs++;
    res->remapped = view;
    res->blob = static_cast<uint8_t*>(view);
}

// Undoes either form of mapping. Fields are cleared as they are released, so a second call does
// nothing. A one-piece blob only loses its pointer, as it owns neither view nor descriptor.
// Without a buffer `dmabuf_fd` must be negative, since 0 counts as a descriptor.
void virtio_gpu_fini_udmabuf(VirtioGpuResource* res) {
    if (res->remapped) {
        munmap(res->remapped, res->blob_size);
        res->remapped = nullptr;
    }
    if (res->dmabuf_fd >= 0) {
        close(res->dmabuf_fd);
        res->dmabuf_fd = -1;
        open_dmabufs--;
    }
    res->blob = nullptr;
}

}  // namespace zova
