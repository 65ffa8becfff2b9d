// The VDUSE device library: creating the device in the kernel, answering its requests, mapping the driver's
// I/O addresses, the reconnect log, and the split virtqueues of the driver.

#include "host/vduse/libvduse.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace zova {

VduseSyscalls vduse_syscalls{
    .open = [](const char* path, int flags) { return ::open(path, flags | O_CLOEXEC); },
    .ioctl = [](int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); },
};

namespace {

constexpr uint8_t VIRTIO_CONFIG_S_DRIVER_OK = 4;
constexpr uint16_t VRING_DESC_F_NEXT = 1, VRING_DESC_F_WRITE = 2, VRING_DESC_F_INDIRECT = 4;
constexpr uint16_t VRING_AVAIL_F_NO_INTERRUPT = 1;
constexpr unsigned VIRTQUEUE_MAX_SG = 1024;
constexpr size_t MAX_INDIRECT_BYTES = 16384;

struct VringDesc {
    uint64_t addr;
    uint32_t len;
    uint16_t flags;
    uint16_t next;
};
static_assert(sizeof(VringDesc) == 16);

struct VringUsedElem {
    uint32_t id;
    uint32_t len;
};
static_assert(sizeof(VringUsedElem) == 8);

struct VduseVirtqInflightDesc {
    uint16_t index;
    uint64_t counter;
};

}  // namespace

struct VduseIovaRegion {
    uint64_t iova = 0;
    uint64_t size = 0;
    uint64_t mmap_offset = 0;
    uint64_t mmap_addr = 0;  ///< 0: a free slot.
    int prot = 0;
};

struct VduseVirtq {
    unsigned num = 0;
    uint64_t desc_addr = 0;
    uint64_t avail_addr = 0;
    uint64_t used_addr = 0;
    VringDesc* desc = nullptr;
    uint16_t* avail = nullptr;  ///< flags, idx, ring[num], used_event
    uint8_t* used = nullptr;    ///< flags, idx, elements[num], avail_event
    uint16_t last_avail = 0;
    uint16_t avail_seen = 0;
    uint16_t used_idx = 0;
    uint16_t signalled_used = 0;
    bool signalled_used_valid = false;
    int index = 0;
    unsigned inuse = 0;
    bool ready = false;
    int fd = -1;
    VduseDev* dev = nullptr;
    /// Largest counter first; taken from the back.
    std::vector<VduseVirtqInflightDesc> resubmit;
    uint64_t counter = 0;
    VduseVirtqLogInflight* log = nullptr;
};

struct VduseDev {
    std::unique_ptr<VduseVirtq[]> vqs;
    VduseIovaRegion regions[VDUSE_MAX_IOVA_REGIONS];
    unsigned num_regions = 0;
    std::string name;
    uint16_t num_queues = 0;
    uint64_t features = 0;
    VduseOps ops{};
    int fd = -1;
    int ctrl_fd = -1;
    void* priv = nullptr;
    void* log = nullptr;
    /// Requests that wait until no element is in use, in the order they came.
    std::deque<VduseDevRequest> deferred;
};

namespace {

bool has_feature(uint64_t features, unsigned bit) { return (features >> bit) & 1; }

size_t log_size(const VduseDev* dev) { return size_t(dev->num_queues) * VDUSE_VQ_LOG_SIZE; }

bool vduse_name_is_invalid(const char* name) {
    // The name is also a file name, under /dev/vduse and in the reconnect log's path.
    return !name || strnlen(name, VDUSE_NAME_MAX) >= VDUSE_NAME_MAX || !*name || strstr(name, "..") ||
           strchr(name, '/');
}

// ---- Ring fields; the driver writes them concurrently ----

uint16_t avail_flags(const VduseVirtq* vq) { return std::atomic_ref<uint16_t>(vq->avail[0]).load(); }
uint16_t avail_idx(VduseVirtq* vq) {
    vq->avail_seen = std::atomic_ref<uint16_t>(vq->avail[1]).load(std::memory_order_acquire);
    return vq->avail_seen;
}
uint16_t avail_ring(const VduseVirtq* vq, unsigned i) { return std::atomic_ref<uint16_t>(vq->avail[2 + i]).load(); }
uint16_t used_event(const VduseVirtq* vq) { return avail_ring(vq, vq->num); }
uint16_t* used_idx_ptr(VduseVirtq* vq) { return reinterpret_cast<uint16_t*>(vq->used + 2); }
VringUsedElem* used_ring(VduseVirtq* vq) { return reinterpret_cast<VringUsedElem*>(vq->used + 4); }
uint16_t* avail_event_ptr(VduseVirtq* vq) {
    return reinterpret_cast<uint16_t*>(vq->used + 4 + sizeof(VringUsedElem) * vq->num);
}

size_t desc_size(unsigned num) { return sizeof(VringDesc) * num; }
size_t avail_size(unsigned num) { return 2 * (3 + size_t(num)); }
size_t used_size(unsigned num) { return 6 + sizeof(VringUsedElem) * num; }

// ---- I/O address regions ----

int perm_to_prot(uint8_t perm) {
    switch (perm) {
    case VDUSE_ACCESS_RO: return PROT_READ;
    case VDUSE_ACCESS_WO: return PROT_WRITE;
    case VDUSE_ACCESS_RW: return PROT_READ | PROT_WRITE;
    default: return PROT_NONE;
    }
}

void vduse_iova_remove_region(VduseDev* dev, uint64_t start, uint64_t last) {
    for (VduseIovaRegion& r : dev->regions) {
        if (!r.mmap_addr || r.iova < start || r.iova + r.size - 1 > last) {
            continue;
        }
        munmap(reinterpret_cast<void*>(uintptr_t(r.mmap_addr)), r.mmap_offset + r.size);
        r = {};
        dev->num_regions--;
    }
}

bool vduse_iova_add_region(VduseDev* dev, int fd, uint64_t offset, uint64_t start, uint64_t last, int prot) {
    const uint64_t size = last - start + 1;
    void* addr = mmap(nullptr, offset + size, prot, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        close(fd);
        return false;
    }
    for (VduseIovaRegion& r : dev->regions) {
        if (!r.mmap_addr) {
            r = {.iova = start,
                 .size = size,
                 .mmap_offset = offset,
                 .mmap_addr = uint64_t(uintptr_t(addr)),
                 .prot = prot};
            dev->num_regions++;
            close(fd);
            return true;
        }
    }
    // Every slot is taken: the translation fails rather than the process.
    munmap(addr, offset + size);
    close(fd);
    return false;
}

/// As vduse_iova_to_va, and the region's protection in `prot`.
void* vduse_iova_to_va_prot(VduseDev* dev, uint64_t* plen, uint64_t iova, int* prot) {
    for (int tries = 0; tries < 2; tries++) {
        for (const VduseIovaRegion& r : dev->regions) {
            if (!r.mmap_addr || iova < r.iova || iova - r.iova >= r.size) {
                continue;
            }
            const uint64_t left = r.size - (iova - r.iova);
            if (*plen > left) {
                *plen = left;
            }
            *prot = r.prot;
            return reinterpret_cast<void*>(uintptr_t(r.mmap_addr + r.mmap_offset + (iova - r.iova)));
        }
        if (tries) {
            break;
        }
        VduseIotlbEntry entry{};
        entry.start = iova;
        entry.last = iova + 1;
        const int fd = vduse_syscalls.ioctl(dev->fd, VDUSE_IOTLB_GET_FD, &entry);
        if (fd < 0) {
            return nullptr;
        }
        // The range must hold the address and fit the process, or the search would not end.
        if (entry.start > iova || entry.last < iova || entry.last - entry.start == UINT64_MAX ||
            entry.offset > UINT64_MAX - (entry.last - entry.start + 1) ||
            entry.offset + (entry.last - entry.start + 1) > SIZE_MAX / 2) {
            close(fd);
            return nullptr;
        }
        if (!vduse_iova_add_region(dev, fd, entry.offset, entry.start, entry.last, perm_to_prot(entry.perm))) {
            return nullptr;
        }
    }
    return nullptr;
}

// ---- Interrupts ----

void vduse_inject_irq(VduseVirtq* vq) {
    uint32_t index = uint32_t(vq->index);
    if (vduse_syscalls.ioctl(vq->dev->fd, VDUSE_VQ_INJECT_IRQ, &index) < 0) {
        fprintf(stderr, "Error inject irq for vq %d: %s\n", vq->index, strerror(errno));
    }
}

// ---- The reconnect log ----

/// A stable insertion sort: the order is not a strict one, and the counters come from a file.
void sort_resubmit(std::vector<VduseVirtqInflightDesc>& list) {
    const auto precedes = [](const VduseVirtqInflightDesc& a, const VduseVirtqInflightDesc& b) {
        return a.counter > b.counter && a.counter - b.counter < 2 * VDUSE_QUEUE_MAX_SIZE;
    };
    for (size_t i = 1; i < list.size(); i++) {
        const VduseVirtqInflightDesc item = list[i];
        size_t j = i;
        while (j > 0 && precedes(item, list[j - 1])) {
            list[j] = list[j - 1];
            j--;
        }
        list[j] = item;
    }
}

bool vduse_queue_check_inflights(VduseVirtq* vq) {
    vq->used_idx = std::atomic_ref<uint16_t>(*used_idx_ptr(vq)).load();
    vq->resubmit.clear();
    vq->counter = 0;
    VduseVirtqLogInflight* log = vq->log;
    if (log) {
        if (log->used_idx != vq->used_idx) {
            // The last batch was published but not logged.
            if (log->last_batch_head >= VDUSE_QUEUE_MAX_SIZE) {
                return false;
            }
            log->desc[log->last_batch_head].inflight = 0;
            log->used_idx = vq->used_idx;
        }
        const unsigned count = log->desc_num < VDUSE_QUEUE_MAX_SIZE ? log->desc_num : VDUSE_QUEUE_MAX_SIZE;
        std::vector<VduseVirtqInflightDesc> list;
        for (unsigned i = 0; i < count; i++) {
            if (log->desc[i].inflight != 1) {
                continue;
            }
            // A head outside this queue cannot be resubmitted.
            if (i >= vq->num) {
                log->desc[i].inflight = 0;
                continue;
            }
            list.push_back({uint16_t(i), log->desc[i].counter});
        }
        vq->inuse += unsigned(list.size());
        if (!list.empty()) {
            sort_resubmit(list);
            vq->counter = list.front().counter + 1;
            vq->resubmit = std::move(list);
        }
    }
    vq->last_avail = vq->avail_seen = uint16_t(vq->inuse + vq->used_idx);
    // So that the driver looks at the used ring.
    uint32_t index = uint32_t(vq->index);
    vduse_syscalls.ioctl(vq->dev->fd, VDUSE_VQ_INJECT_IRQ, &index);
    return true;
}

// ---- Queues ----

void vduse_queue_unmap_rings(VduseVirtq* vq) {
    vq->desc = nullptr;
    vq->avail = nullptr;
    vq->used = nullptr;
}

void vduse_queue_enable(VduseVirtq* vq) {
    VduseDev* dev = vq->dev;
    if (vq->ready) {
        return;
    }
    VduseVqInfo info{};
    info.index = uint32_t(vq->index);
    if (vduse_syscalls.ioctl(dev->fd, VDUSE_VQ_GET_INFO, &info) < 0) {
        fprintf(stderr, "Failed to get vq[%d] info: %s\n", vq->index, strerror(errno));
        return;
    }
    if (!info.ready) {
        return;
    }
    vq->num = info.num;
    if (vduse_queue_update_vring(vq, info.desc_addr, info.driver_addr, info.device_addr) < 0) {
        fprintf(stderr, "Failed to update vring for vq[%d]\n", vq->index);
        return;
    }
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Failed to init eventfd for vq[%d]\n", vq->index);
        vduse_queue_unmap_rings(vq);
        return;
    }
    VduseVqEventfd vq_eventfd{.index = uint32_t(vq->index), .fd = fd};
    if (vduse_syscalls.ioctl(dev->fd, VDUSE_VQ_SETUP_KICKFD, &vq_eventfd) < 0) {
        fprintf(stderr, "Failed to setup kick fd for vq[%d]\n", vq->index);
        close(fd);
        vduse_queue_unmap_rings(vq);
        return;
    }
    vq->fd = fd;
    vq->signalled_used_valid = false;
    vq->ready = true;
    if (!vduse_queue_check_inflights(vq)) {
        fprintf(stderr, "Failed to check inflights for vq[%d]\n", vq->index);
        vq_eventfd.fd = VDUSE_EVENTFD_DEASSIGN;
        vduse_syscalls.ioctl(dev->fd, VDUSE_VQ_SETUP_KICKFD, &vq_eventfd);
        close(fd);
        vq->fd = -1;
        vq->ready = false;
        vduse_queue_unmap_rings(vq);
        return;
    }
    dev->ops.enable_queue(dev, vq);
}

void vduse_queue_disable(VduseVirtq* vq) {
    VduseDev* dev = vq->dev;
    if (!vq->ready) {
        return;
    }
    dev->ops.disable_queue(dev, vq);
    VduseVqEventfd vq_eventfd{.index = uint32_t(vq->index), .fd = VDUSE_EVENTFD_DEASSIGN};
    vduse_syscalls.ioctl(dev->fd, VDUSE_VQ_SETUP_KICKFD, &vq_eventfd);
    close(vq->fd);
    // Requests are finished before a reset is handled; what is left was waiting to be resubmitted.
    assert(vq->inuse == vq->resubmit.size());
    vq->inuse = 0;
    vq->resubmit.clear();
    vq->num = 0;
    vq->desc_addr = vq->avail_addr = vq->used_addr = 0;
    vduse_queue_unmap_rings(vq);
    vq->ready = false;
    vq->fd = -1;
}

/// Whether every element handed out has come back.
bool vduse_dev_idle(const VduseDev* dev) {
    for (unsigned i = 0; i < dev->num_queues; i++) {
        const VduseVirtq& vq = dev->vqs[i];
        if (vq.inuse > vq.resubmit.size()) {
            return false;
        }
    }
    return true;
}

/// Requests that change what elements point into wait until none is in use.
bool vduse_request_needs_idle(const VduseDevRequest& req) {
    return (req.type == VDUSE_SET_STATUS && req.status == 0) || req.type == VDUSE_UPDATE_IOTLB;
}

void vduse_dev_start_dataplane(VduseDev* dev) {
    uint64_t features = 0;
    if (vduse_syscalls.ioctl(dev->fd, VDUSE_DEV_GET_FEATURES, &features) < 0) {
        fprintf(stderr, "Failed to get features: %s\n", strerror(errno));
        return;
    }
    dev->features = features;
    // The rings are read as version 1 lays them out, little-endian.
    if (!has_feature(features, VIRTIO_F_VERSION_1)) {
        fprintf(stderr, "Driver did not accept VIRTIO_F_VERSION_1\n");
        return;
    }
    for (unsigned i = 0; i < dev->num_queues; i++) {
        vduse_queue_enable(&dev->vqs[i]);
    }
}

void vduse_dev_stop_dataplane(VduseDev* dev) {
    for (unsigned i = 0; i < dev->num_queues; i++) {
        vduse_queue_disable(&dev->vqs[i]);
    }
    if (dev->log) {
        memset(dev->log, 0, log_size(dev));
    }
    dev->features = 0;
    vduse_iova_remove_region(dev, 0, UINT64_MAX);
}

int vduse_dev_handle_request(VduseDev* dev, const VduseDevRequest& req) {
    VduseDevResponse resp{};
    resp.request_id = req.request_id;
    resp.result = VDUSE_REQ_RESULT_OK;
    switch (req.type) {
    case VDUSE_GET_VQ_STATE:
        if (req.vq_state.index >= dev->num_queues) {
            resp.result = VDUSE_REQ_RESULT_FAILED;
            break;
        }
        resp.vq_state.index = req.vq_state.index;
        resp.vq_state.avail_index = dev->vqs[req.vq_state.index].last_avail;
        break;
    case VDUSE_SET_STATUS:
        if (req.status & VIRTIO_CONFIG_S_DRIVER_OK) {
            vduse_dev_start_dataplane(dev);
        } else if (req.status == 0) {
            vduse_dev_stop_dataplane(dev);
        }
        break;
    case VDUSE_UPDATE_IOTLB:
        if (req.iova.start != req.iova.last) {
            vduse_iova_remove_region(dev, req.iova.start, req.iova.last);
        }
        for (unsigned i = 0; i < dev->num_queues; i++) {
            VduseVirtq* vq = &dev->vqs[i];
            if (vq->ready && vduse_queue_update_vring(vq, vq->desc_addr, vq->avail_addr, vq->used_addr) < 0) {
                fprintf(stderr, "Failed to update vring for vq[%d]\n", vq->index);
            }
        }
        break;
    default: resp.result = VDUSE_REQ_RESULT_FAILED; break;
    }
    const ssize_t n = write(dev->fd, &resp, sizeof(resp));
    if (n != ssize_t(sizeof(resp))) {
        const int err = n < 0 ? errno : EIO;
        fprintf(stderr, "Write request %d error [%d]: %s\n", int(req.type), int(n), strerror(err));
        return -err;
    }
    return 0;
}

/// Answers the requests that waited, once nothing is in use any more.
void vduse_dev_run_deferred(VduseDev* dev) {
    if (dev->deferred.empty()) {
        return;
    }
    while (!dev->deferred.empty() && (!vduse_request_needs_idle(dev->deferred.front()) || vduse_dev_idle(dev))) {
        const VduseDevRequest req = dev->deferred.front();
        dev->deferred.pop_front();
        vduse_dev_handle_request(dev, req);
    }
    if (dev->deferred.empty()) {
        // Kicks that came in meanwhile were taken without a pop.
        for (unsigned i = 0; i < dev->num_queues; i++) {
            if (dev->vqs[i].ready) {
                eventfd_write(dev->vqs[i].fd, 1);
            }
        }
    }
}

// ---- Taking requests ----

/// Appends the buffer at [pa, pa + sz) to `iov`, a piece per region.
bool vduse_queue_map_desc(VduseDev* dev, unsigned* p_num_sg, iovec* iov, unsigned max_num_sg, bool is_write,
                          uint64_t pa, uint64_t sz) {
    unsigned num_sg = *p_num_sg;
    if (!sz) {
        fprintf(stderr, "virtio: zero sized buffers are not allowed\n");
        return false;
    }
    const int need = is_write ? PROT_WRITE : PROT_READ;
    while (sz) {
        if (num_sg == max_num_sg) {
            fprintf(stderr, "virtio: too many descriptors in indirect table\n");
            return false;
        }
        uint64_t len = sz;
        int prot = 0;
        void* va = vduse_iova_to_va_prot(dev, &len, pa, &prot);
        if (!va || (prot & need) != need) {
            fprintf(stderr, "virtio: invalid address for buffers\n");
            return false;
        }
        iov[num_sg].iov_base = va;
        iov[num_sg].iov_len = size_t(len);
        num_sg++;
        sz -= len;
        pa += len;
    }
    *p_num_sg = num_sg;
    return true;
}

VringDesc read_desc(const VringDesc* table, unsigned i) {
    VringDesc d;
    memcpy(&d, &table[i], sizeof(d));
    return d;
}

/// The element for the chain at `head`, or null.
void* vduse_queue_map_chain(VduseVirtq* vq, unsigned head, size_t sz) {
    VduseDev* dev = vq->dev;
    const VringDesc* table = vq->desc;
    unsigned limit = vq->num;
    unsigned i = head;
    std::unique_ptr<VringDesc[]> copied;
    if (head >= limit) {
        fprintf(stderr, "Desc next is %u\n", head);
        fprintf(stderr, "read descriptor error\n");
        return nullptr;
    }
    VringDesc desc = read_desc(table, i);
    if (desc.flags & VRING_DESC_F_INDIRECT) {
        if (desc.len % sizeof(VringDesc)) {
            fprintf(stderr, "Invalid size for indirect buffer table\n");
            return nullptr;
        }
        limit = desc.len / unsigned(sizeof(VringDesc));
        uint64_t read_len = desc.len;
        int prot = 0;
        const void* whole = vduse_iova_to_va_prot(dev, &read_len, desc.addr, &prot);
        if (whole && read_len == desc.len && (prot & PROT_READ)) {
            table = static_cast<const VringDesc*>(whole);
        } else {
            if (!whole || desc.len == 0 || desc.len > MAX_INDIRECT_BYTES) {
                fprintf(stderr, "Invalid indirect buffer table\n");
                return nullptr;
            }
            // The table spans regions: gather it into one piece.
            copied.reset(new VringDesc[VIRTQUEUE_MAX_SG]);
            uint8_t* dst = reinterpret_cast<uint8_t*>(copied.get());
            uint64_t addr = desc.addr;
            uint64_t left = desc.len;
            while (left) {
                uint64_t piece = left;
                const void* src = vduse_iova_to_va_prot(dev, &piece, addr, &prot);
                if (!src || !(prot & PROT_READ)) {
                    fprintf(stderr, "Invalid indirect buffer table\n");
                    return nullptr;
                }
                memcpy(dst, src, size_t(piece));
                dst += piece;
                addr += piece;
                left -= piece;
            }
            table = copied.get();
        }
        if (limit == 0) {
            fprintf(stderr, "Invalid indirect buffer table\n");
            return nullptr;
        }
        i = 0;
        desc = read_desc(table, i);
    }

    // Readable buffers first, then the device-writable ones after them.
    iovec iov[VIRTQUEUE_MAX_SG];
    unsigned out_num = 0, in_num = 0;
    for (;;) {
        if (desc.flags & VRING_DESC_F_WRITE) {
            unsigned n = out_num + in_num;
            if (!vduse_queue_map_desc(dev, &n, iov, VIRTQUEUE_MAX_SG, true, desc.addr, desc.len)) {
                return nullptr;
            }
            in_num = n - out_num;
        } else {
            if (in_num) {
                fprintf(stderr, "Incorrect order for descriptors\n");
                return nullptr;
            }
            if (!vduse_queue_map_desc(dev, &out_num, iov, VIRTQUEUE_MAX_SG, false, desc.addr, desc.len)) {
                return nullptr;
            }
        }
        if (in_num + out_num > limit) {
            fprintf(stderr, "Looped descriptor\n");
            return nullptr;
        }
        if (!(desc.flags & VRING_DESC_F_NEXT)) {
            break;
        }
        i = desc.next;
        if (i >= limit) {
            fprintf(stderr, "Desc next is %u\n", i);
            fprintf(stderr, "read descriptor error\n");
            return nullptr;
        }
        desc = read_desc(table, i);
    }

    const size_t in_sg_ofs = (sz + 7) & ~size_t(7);
    const size_t out_sg_ofs = in_sg_ofs + in_num * sizeof(iovec);
    auto* raw = static_cast<uint8_t*>(malloc(out_sg_ofs + out_num * sizeof(iovec)));
    if (!raw) {
        fprintf(stderr, "read descriptor error\n");
        return nullptr;
    }
    auto* elem = reinterpret_cast<VduseVirtqElement*>(raw);
    memset(raw, 0, sz);
    elem->index = head;
    elem->out_num = out_num;
    elem->in_num = in_num;
    elem->in_sg = reinterpret_cast<iovec*>(raw + in_sg_ofs);
    elem->out_sg = reinterpret_cast<iovec*>(raw + out_sg_ofs);
    memcpy(elem->out_sg, iov, out_num * sizeof(iovec));
    memcpy(elem->in_sg, iov + out_num, in_num * sizeof(iovec));
    return elem;
}

bool vduse_queue_empty(VduseVirtq* vq) {
    if (vq->avail_seen != vq->last_avail) {
        return false;
    }
    return avail_idx(vq) == vq->last_avail;
}

}  // namespace

// ---- Devices ----

uint64_t vduse_base_features() {
    return 1ull << VIRTIO_F_NOTIFY_ON_EMPTY | 1ull << VIRTIO_RING_F_INDIRECT_DESC | 1ull << VIRTIO_RING_F_EVENT_IDX |
           1ull << VIRTIO_F_VERSION_1 | 1ull << VIRTIO_F_ACCESS_PLATFORM;
}

namespace {

bool vduse_dev_init_vqs(VduseDev* dev, uint16_t num_queues) {
    dev->vqs.reset(new (std::nothrow) VduseVirtq[num_queues]);
    if (!dev->vqs) {
        return false;
    }
    for (unsigned i = 0; i < num_queues; i++) {
        dev->vqs[i].index = int(i);
        dev->vqs[i].dev = dev;
    }
    dev->num_queues = num_queues;
    return true;
}

int vduse_dev_init(VduseDev* dev, const char* name, uint16_t num_queues, const VduseOps* ops, void* priv) {
    const std::string path = std::string("/dev/vduse/") + name;
    const int fd = vduse_syscalls.open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        fprintf(stderr, "Failed to open vduse dev %s: %s\n", name, strerror(err));
        return -err;
    }
    uint64_t features = 0;
    if (vduse_syscalls.ioctl(fd, VDUSE_DEV_GET_FEATURES, &features) < 0) {
        const int err = errno;
        fprintf(stderr, "Failed to get features: %s\n", strerror(err));
        close(fd);
        return -err;
    }
    dev->name = name;
    if (!vduse_dev_init_vqs(dev, num_queues)) {
        close(fd);
        return -ENOMEM;
    }
    dev->features = features;
    dev->fd = fd;
    dev->ops = *ops;
    dev->priv = priv;
    return 0;
}

bool vduse_ops_are_valid(const VduseOps* ops) { return ops && ops->enable_queue && ops->disable_queue; }

}  // namespace

VduseDev* vduse_dev_create(const char* name, uint32_t device_id, uint32_t vendor_id, uint64_t features,
                           uint16_t num_queues, uint32_t config_size, const char* config, const VduseOps* ops,
                           void* priv) {
    if (vduse_name_is_invalid(name) || !has_feature(features, VIRTIO_F_VERSION_1) || !config || !config_size ||
        !vduse_ops_are_valid(ops)) {
        fprintf(stderr, "Invalid parameter for vduse\n");
        return nullptr;
    }
    std::unique_ptr<VduseDev> dev(new (std::nothrow) VduseDev);
    if (!dev) {
        fprintf(stderr, "Failed to allocate vduse device\n");
        return nullptr;
    }
    const int ctrl_fd = vduse_syscalls.open("/dev/vduse/control", O_RDWR | O_CLOEXEC);
    if (ctrl_fd < 0) {
        fprintf(stderr, "Failed to open /dev/vduse/control: %s\n", strerror(errno));
        return nullptr;
    }
    uint64_t version = VDUSE_API_VERSION;
    if (vduse_syscalls.ioctl(ctrl_fd, VDUSE_SET_API_VERSION, &version) < 0) {
        fprintf(stderr, "Failed to set api version %lu: %s\n", static_cast<unsigned long>(version), strerror(errno));
        close(ctrl_fd);
        return nullptr;
    }
    auto* dev_config = static_cast<VduseDevConfig*>(calloc(1, sizeof(VduseDevConfig) + config_size));
    if (!dev_config) {
        fprintf(stderr, "Failed to allocate config space\n");
        close(ctrl_fd);
        return nullptr;
    }
    strncpy(dev_config->name, name, VDUSE_NAME_MAX - 1);
    dev_config->vendor_id = vendor_id;
    dev_config->device_id = device_id;
    dev_config->features = features;
    dev_config->vq_num = num_queues;
    dev_config->vq_align = VDUSE_VQ_ALIGN;
    dev_config->config_size = config_size;
    memcpy(dev_config->config, config, config_size);
    const int ret = vduse_syscalls.ioctl(ctrl_fd, VDUSE_CREATE_DEV, dev_config);
    const int create_err = errno;
    free(dev_config);
    // A device of that name already exists when a restarted process reconnects to it.
    if (ret < 0 && create_err != EEXIST) {
        fprintf(stderr, "Failed to create vduse device %s: %s\n", name, strerror(create_err));
        close(ctrl_fd);
        return nullptr;
    }
    dev->ctrl_fd = ctrl_fd;
    const int init = vduse_dev_init(dev.get(), name, num_queues, ops, priv);
    if (init < 0) {
        fprintf(stderr, "Failed to init vduse device %s: %s\n", name, strerror(-init));
        char dev_name[VDUSE_NAME_MAX] = {};
        strncpy(dev_name, name, VDUSE_NAME_MAX - 1);
        vduse_syscalls.ioctl(ctrl_fd, VDUSE_DESTROY_DEV, dev_name);
        close(ctrl_fd);
        return nullptr;
    }
    return dev.release();
}

VduseDev* vduse_dev_open_name(const char* name, uint16_t num_queues, const VduseOps* ops, void* priv) {
    if (vduse_name_is_invalid(name) || !vduse_ops_are_valid(ops)) {
        fprintf(stderr, "Invalid parameter for vduse\n");
        return nullptr;
    }
    std::unique_ptr<VduseDev> dev(new (std::nothrow) VduseDev);
    if (!dev) {
        fprintf(stderr, "Failed to allocate vduse device\n");
        return nullptr;
    }
    const int ret = vduse_dev_init(dev.get(), name, num_queues, ops, priv);
    if (ret < 0) {
        fprintf(stderr, "Failed to init vduse device %s: %s\n", name, strerror(-ret));
        return nullptr;
    }
    return dev.release();
}

VduseDev* vduse_dev_open_fd(int fd, uint16_t num_queues, const VduseOps* ops, void* priv) {
    if (fd < 0 || !vduse_ops_are_valid(ops)) {
        fprintf(stderr, "Invalid parameter for vduse\n");
        return nullptr;
    }
    std::unique_ptr<VduseDev> dev(new (std::nothrow) VduseDev);
    if (!dev) {
        fprintf(stderr, "Failed to allocate vduse device\n");
        return nullptr;
    }
    uint64_t features = 0;
    if (vduse_syscalls.ioctl(fd, VDUSE_DEV_GET_FEATURES, &features) < 0) {
        fprintf(stderr, "Failed to get features: %s\n", strerror(errno));
        return nullptr;
    }
    if (!vduse_dev_init_vqs(dev.get(), num_queues)) {
        fprintf(stderr, "Failed to init vqs\n");
        return nullptr;
    }
    dev->features = features;
    dev->fd = fd;
    dev->ops = *ops;
    dev->priv = priv;
    return dev.release();
}

int vduse_dev_release(VduseDev* dev) {
    int ret = 0;
    if (dev->log) {
        munmap(dev->log, log_size(dev));
        dev->log = nullptr;
    }
    for (unsigned i = 0; i < dev->num_queues; i++) {
        VduseVirtq& vq = dev->vqs[i];
        assert(vq.inuse == vq.resubmit.size());
        // The user has stopped watching the kick descriptors.
        if (vq.fd >= 0) {
            close(vq.fd);
        }
    }
    dev->vqs.reset();
    vduse_iova_remove_region(dev, 0, UINT64_MAX);
    if (dev->fd >= 0) {
        close(dev->fd);
    }
    if (dev->ctrl_fd >= 0) {
        char dev_name[VDUSE_NAME_MAX] = {};
        strncpy(dev_name, dev->name.c_str(), VDUSE_NAME_MAX - 1);
        if (vduse_syscalls.ioctl(dev->ctrl_fd, VDUSE_DESTROY_DEV, dev_name) < 0) {
            ret = -errno;
        }
        close(dev->ctrl_fd);
    }
    delete dev;
    return ret;
}

int vduse_dev_setup_vq(VduseDev* dev, int index, int max_size) {
    if (index < 0 || index >= dev->num_queues || max_size < 0 || unsigned(max_size) > VDUSE_QUEUE_MAX_SIZE) {
        return -EINVAL;
    }
    VduseVqConfig vq_config{};
    vq_config.index = uint32_t(index);
    vq_config.max_size = uint16_t(max_size);
    if (vduse_syscalls.ioctl(dev->fd, VDUSE_VQ_SETUP, &vq_config) < 0) {
        return -errno;
    }
    // Only takes effect on a device that was taken over while running.
    vduse_queue_enable(&dev->vqs[index]);
    return 0;
}

int vduse_dev_attach_log(VduseDev* dev, const char* filename) {
    const auto fail = [](int fd) {
        if (fd >= 0) {
            close(fd);
        }
        fprintf(stderr, "Failed to get vduse log\n");
        return -EINVAL;
    };
    // The file may be in a directory that others can write to: follow no link, and take only our own file.
    const int fd = open(filename, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return fail(fd);
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        return fail(fd);
    }
    const size_t size = log_size(dev);
    if (ftruncate(fd, off_t(size)) < 0) {
        return fail(fd);
    }
    void* log = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (log == MAP_FAILED) {
        return fail(fd);
    }
    close(fd);
    if (dev->log) {
        munmap(dev->log, size);
    }
    dev->log = log;
    for (unsigned i = 0; i < dev->num_queues; i++) {
        auto* block = reinterpret_cast<VduseVirtqLogInflight*>(static_cast<uint8_t*>(log) + i * VDUSE_VQ_LOG_SIZE);
        block->desc_num = VDUSE_QUEUE_MAX_SIZE;
        dev->vqs[i].log = block;
    }
    return 0;
}

int vduse_dev_write_config(VduseDev* dev, uint32_t size, uint32_t offset, const char* buffer) {
    auto* data = static_cast<VduseConfigData*>(malloc(sizeof(VduseConfigData) + size));
    if (!data) {
        return -ENOMEM;
    }
    data->offset = offset;
    data->length = size;
    memcpy(data->buffer, buffer, size);
    int ret = vduse_syscalls.ioctl(dev->fd, VDUSE_DEV_SET_CONFIG, data);
    free(data);
    if (ret < 0) {
        return -errno;
    }
    ret = vduse_syscalls.ioctl(dev->fd, VDUSE_DEV_INJECT_CONFIG_IRQ, nullptr);
    if (ret < 0) {
        return -errno;
    }
    return 0;
}

int vduse_dev_process_request(VduseDev* dev) {
    VduseDevRequest req;
    const ssize_t n = read(dev->fd, &req, sizeof(req));
    if (n != ssize_t(sizeof(req))) {
        const int err = n < 0 ? errno : EIO;
        fprintf(stderr, "Read request error [%d]: %s\n", int(n), strerror(err));
        return -err;
    }
    if (!dev->deferred.empty() || (vduse_request_needs_idle(req) && !vduse_dev_idle(dev))) {
        dev->deferred.push_back(req);
        return 0;
    }
    return vduse_dev_handle_request(dev, req);
}

int vduse_dev_fd(const VduseDev* dev) { return dev->fd; }
VduseVirtq* vduse_dev_vq(VduseDev* dev, int index) { return &dev->vqs[index]; }
void* vduse_dev_priv(const VduseDev* dev) { return dev->priv; }
VduseDev* vduse_vq_dev(const VduseVirtq* vq) { return vq->dev; }
int vduse_vq_fd(const VduseVirtq* vq) { return vq->fd; }

unsigned vduse_queue_size(const VduseVirtq* vq) { return vq->num; }

void* vduse_iova_to_va(VduseDev* dev, uint64_t* plen, uint64_t iova) {
    int prot = 0;
    return vduse_iova_to_va_prot(dev, plen, iova, &prot);
}

// ---- Queues ----

int vduse_queue_update_vring(VduseVirtq* vq, uint64_t desc_addr, uint64_t avail_addr, uint64_t used_addr) {
    VduseDev* dev = vq->dev;
    vduse_queue_unmap_rings(vq);
    vq->desc_addr = desc_addr;
    vq->avail_addr = avail_addr;
    vq->used_addr = used_addr;
    if (vq->num == 0 || vq->num > VDUSE_QUEUE_MAX_SIZE) {
        return -EINVAL;
    }
    // Each ring is used as one block, so the whole of it must lie in one region.
    const struct {
        uint64_t addr;
        size_t size;
    } rings[] = {{desc_addr, desc_size(vq->num)}, {avail_addr, avail_size(vq->num)}, {used_addr, used_size(vq->num)}};
    void* va[3];
    for (int i = 0; i < 3; i++) {
        uint64_t len = rings[i].size;
        int prot = 0;
        va[i] = vduse_iova_to_va_prot(dev, &len, rings[i].addr, &prot);
        if (!va[i]) {
            fprintf(stderr, "Failed to get vq[%d] iova mapping\n", vq->index);
            return -EINVAL;
        }
        if (len < rings[i].size || (prot & (PROT_READ | PROT_WRITE)) != (PROT_READ | PROT_WRITE)) {
            return -EINVAL;
        }
    }
    vq->desc = static_cast<VringDesc*>(va[0]);
    vq->avail = static_cast<uint16_t*>(va[1]);
    vq->used = static_cast<uint8_t*>(va[2]);
    return 0;
}

void* vduse_queue_pop(VduseVirtq* vq, size_t sz) {
    assert(sz >= sizeof(VduseVirtqElement));
    VduseDev* dev = vq->dev;
    // While a reset or an address-map update waits for the elements in use, no new one is handed out.
    if (!vq->avail || !dev->deferred.empty()) {
        return nullptr;
    }
    if (!vq->resubmit.empty()) {
        const VduseVirtqInflightDesc item = vq->resubmit.back();
        vq->resubmit.pop_back();
        void* elem = vduse_queue_map_chain(vq, item.index, sz);
        if (!elem) {
            // It can never complete, so it no longer counts as in use. Its log entry stays: the used index plus
            // the entries in flight is where the next process starts reading the available ring.
            vq->inuse--;
        }
        if (vq->resubmit.empty()) {
            vq->resubmit.shrink_to_fit();
        }
        return elem;
    }
    if (vduse_queue_empty(vq)) {
        return nullptr;
    }
    if (vq->inuse >= vq->num) {
        fprintf(stderr, "Virtqueue size exceeded: %d\n", int(vq->inuse));
        return nullptr;
    }
    // A driver makes at most N heads available at once. An index further on would have a device that answers each
    // request before it takes the next one take tens of thousands of the same chains in one kick.
    if (uint16_t(vq->avail_seen - vq->last_avail) > vq->num) {
        fprintf(stderr, "Guest moved used index from %u to %u\n", unsigned(vq->last_avail), unsigned(vq->avail_seen));
        return nullptr;
    }
    const unsigned head = avail_ring(vq, vq->last_avail % vq->num);
    vq->last_avail++;
    if (head >= vq->num) {
        fprintf(stderr, "Guest says index %u is available\n", head);
        return nullptr;
    }
    if (has_feature(dev->features, VIRTIO_RING_F_EVENT_IDX)) {
        std::atomic_ref<uint16_t>(*avail_event_ptr(vq)).store(vq->last_avail);
    }
    void* elem = vduse_queue_map_chain(vq, head, sz);
    if (!elem) {
        return nullptr;
    }
    vq->inuse++;
    if (vq->log) {
        vq->log->desc[head].counter = vq->counter++;
        vq->log->desc[head].inflight = 1;
    }
    return elem;
}

void vduse_queue_push(VduseVirtq* vq, const VduseVirtqElement* elem, unsigned len) {
    assert(elem->index < VDUSE_QUEUE_MAX_SIZE && vq->inuse > 0);
    if (vq->used) {
        VringUsedElem* slot = &used_ring(vq)[vq->used_idx % vq->num];
        std::atomic_ref<uint32_t>(slot->id).store(elem->index);
        std::atomic_ref<uint32_t>(slot->len).store(len);
    }
    if (vq->log) {
        vq->log->last_batch_head = uint16_t(elem->index);
    }
    if (vq->used) {
        std::atomic_ref<uint16_t>(*used_idx_ptr(vq)).store(uint16_t(vq->used_idx + 1), std::memory_order_release);
    }
    vq->used_idx++;
    vq->inuse--;
    if (int16_t(vq->used_idx - vq->signalled_used) < 1) {
        vq->signalled_used_valid = false;
    }
    if (vq->log) {
        vq->log->desc[elem->index].inflight = 0;
        vq->log->used_idx = vq->used_idx;
    }
    vduse_dev_run_deferred(vq->dev);
}

void vduse_queue_drop(VduseVirtq* vq, const VduseVirtqElement* elem) {
    assert(elem->index < VDUSE_QUEUE_MAX_SIZE && vq->inuse > 0);
    // The log keeps it in flight, so that a process that takes over counts it among the entries taken.
    vq->inuse--;
    vduse_dev_run_deferred(vq->dev);
}

void vduse_queue_notify(VduseVirtq* vq) {
    VduseDev* dev = vq->dev;
    if (!vq->avail) {
        return;
    }
    // The used-ring writes before the driver's event index is read.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    bool interrupt;
    if (has_feature(dev->features, VIRTIO_F_NOTIFY_ON_EMPTY) && vq->inuse == 0 && vduse_queue_empty(vq)) {
        interrupt = true;
    } else if (!has_feature(dev->features, VIRTIO_RING_F_EVENT_IDX)) {
        interrupt = !(avail_flags(vq) & VRING_AVAIL_F_NO_INTERRUPT);
    } else {
        const bool valid = vq->signalled_used_valid;
        vq->signalled_used_valid = true;
        const uint16_t old = vq->signalled_used;
        const uint16_t now = vq->signalled_used = vq->used_idx;
        interrupt = !valid || uint16_t(now - used_event(vq) - 1) < uint16_t(now - old);
    }
    if (interrupt) {
        vduse_inject_irq(vq);
    }
}

}  // namespace zova
