// The virtio target's vhost character device: the ioctls and IOTLB messages of the kernel's vhost interface and of
// vhost-vdpa, and a thread that serves the split rings that the front end hands it.

#include "tests/fuzz/virtio/vhost_kernel_peer.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "hw/virtio/vhost.h"
#include "hw/virtio/vhost_kernel.h"

namespace zova::fuzz {
namespace {

// The requests of the kernel's vhost interface and of vhost-vdpa.
constexpr unsigned long GET_FEATURES = 0x8008af00, SET_FEATURES = 0x4008af00, SET_OWNER = 0xaf01, RESET_OWNER = 0xaf02,
                        SET_MEM_TABLE = 0x4008af03, SET_LOG_BASE = 0x4008af04, SET_VRING_NUM = 0x4008af10,
                        SET_VRING_ADDR = 0x4028af11, SET_VRING_BASE = 0x4008af12, GET_VRING_BASE = 0xc008af12,
                        SET_VRING_ENDIAN = 0x4008af13, SET_VRING_KICK = 0x4008af20, SET_VRING_CALL = 0x4008af21,
                        SET_VRING_ERR = 0x4008af22, SET_VRING_BUSYLOOP_TIMEOUT = 0x4008af23,
                        SET_BACKEND_FEATURES = 0x4008af25, GET_BACKEND_FEATURES = 0x8008af26,
                        NET_SET_BACKEND = 0x4008af30, SCSI_SET_ENDPOINT = 0x40e8af40, SCSI_CLEAR_ENDPOINT = 0x40e8af41,
                        SCSI_GET_ABI_VERSION = 0x4004af42, VSOCK_SET_GUEST_CID = 0x4008af60,
                        VSOCK_SET_RUNNING = 0x4004af61, VDPA_GET_DEVICE_ID = 0x8004af70, VDPA_GET_STATUS = 0x8001af71,
                        VDPA_SET_STATUS = 0x4001af72, VDPA_GET_CONFIG = 0x8008af73, VDPA_SET_CONFIG = 0x4008af74,
                        VDPA_SET_VRING_ENABLE = 0x4008af75, VDPA_GET_IOVA_RANGE = 0x8010af78;

// Feature bits.
constexpr unsigned F_NET_CSUM = 0, F_NET_GUEST_CSUM = 1, F_SCSI_HOTPLUG = 1, F_SCSI_CHANGE = 2, F_NET_MAC = 5,
                   F_NET_MRG_RXBUF = 15, F_NET_STATUS = 16, F_NET_CTRL_VQ = 17, F_NET_MQ = 22, F_NET_CTRL_MAC_ADDR = 23,
                   F_VSOCK_SEQPACKET = 1, F_NOTIFY_ON_EMPTY = 24, F_LOG_ALL = 26, F_ANY_LAYOUT = 27,
                   F_INDIRECT_DESC = 28, F_EVENT_IDX = 29, F_VERSION_1 = 32, F_ACCESS_PLATFORM = 33;

constexpr uint64_t bits(std::initializer_list<unsigned> list) {
    uint64_t word = 0;
    for (const unsigned bit : list) {
        word |= uint64_t{1} << bit;
    }
    return word;
}

constexpr uint16_t DESC_NEXT = 1, DESC_WRITE = 2, DESC_INDIRECT = 4;
constexpr uint16_t AVAIL_NO_INTERRUPT = 1;
constexpr uint8_t STATUS_DRIVER_OK = 4;
constexpr unsigned MAX_RINGS = 8;
constexpr unsigned MAX_RING_SIZE = 32768;
constexpr uint32_t MAX_MEM_REGIONS = 509;
/// How much of a device-readable buffer the device looks at.
constexpr uint64_t MAX_READ = 64 * 1024;
/// The vDPA device's queue pairs; its control queue follows them.
constexpr unsigned VDPA_PAIRS = 2;
constexpr size_t CONFIG_SIZE = 64;
constexpr size_t IOTLB_WIRE_SIZE = 72;
/// The notification pages of a vDPA device, one for each queue.
constexpr unsigned NOTIFY_PAGES = 16;

struct Mapping {
    uint64_t iova, size, uaddr;
    uint8_t perm;
};

struct Vring {
    uint32_t num = 0;
    uint64_t desc = 0, avail = 0, used = 0;  ///< Host addresses (kernel) or I/O addresses (vDPA).
    uint16_t last_avail = 0, last_used = 0;
    bool used_known = false;             ///< The used index has been read from the ring since it was set up.
    int kick = -1, call = -1, err = -1;  ///< The device's own references to the front end's eventfds.
    bool backend = false;                ///< Net: a tap serves the ring.
    bool enabled = false;                ///< vDPA.
};

struct Device {
    VhostKernelPeerDevice kind = VhostKernelPeerDevice::Net;
    bool shadow_rings = false;
    int fd = -1;
    bool owned = false;
    uint64_t features = 0, acked = 0;
    uint64_t backend_features = 0, acked_backend = 0;
    std::vector<VhostMemoryRegion> mem;
    std::vector<Mapping> iotlb;
    std::array<Vring, MAX_RINGS> rings;
    bool endpoint = false;  ///< SCSI.
    bool running = false;   ///< Socket.
    uint64_t cid = 0;
    uint8_t status = 0;  ///< vDPA.
    std::array<uint8_t, CONFIG_SIZE> config{};

    std::mutex lock;
    int wake = -1;  ///< Makes the thread look at the kicks again, or stop.
    std::atomic<bool> stopping{false};
    std::thread thread;
};

Device& device() {
    static Device* const d = new Device;  // Never destroyed: the process may end from any thread.
    return *d;
}

bool is_vdpa(const Device& d) { return d.kind == VhostKernelPeerDevice::Vdpa; }

unsigned ring_count(const Device& d) {
    switch (d.kind) {
    case VhostKernelPeerDevice::Net:
    case VhostKernelPeerDevice::Socket: return 2;
    case VhostKernelPeerDevice::Scsi: return MAX_RINGS;
    case VhostKernelPeerDevice::Vdpa: return 2 * VDPA_PAIRS + 1;
    }
    return 0;
}

/// The bytes that the device writes into a chain of ring `index`, and whether it serves the ring at all (the
/// receive queues of a socket device and the event queue of a SCSI target wait for what the host never has).
bool reply_of(const Device& d, unsigned index, std::vector<uint8_t>* reply) {
    reply->clear();
    const auto frame = [&] {
        // A header with one buffer, then a broadcast frame of the shortest length.
        reply->assign(12 + 60, 0);
        (*reply)[10] = 1;
        std::fill_n(reply->begin() + 12, 6, 0xff);
        (*reply)[12 + 12] = 0x08;
        (*reply)[12 + 13] = 0x06;
    };
    switch (d.kind) {
    case VhostKernelPeerDevice::Net:
        if (index == 0) {
            frame();
        }
        return true;
    case VhostKernelPeerDevice::Scsi:
        if (index == 1) {
            return false;
        }
        // A control queue's response, or a command's: all zeros are a good status and no sense data.
        reply->assign(index == 0 ? 1 : 108, 0);
        return true;
    case VhostKernelPeerDevice::Socket: return index == 1;
    case VhostKernelPeerDevice::Vdpa:
        // The control queue follows the queue pairs, or the first pair alone when the driver takes one.
        if (index == ((d.acked >> F_NET_MQ & 1) ? 2 * VDPA_PAIRS : 2)) {
            reply->assign(1, 0);  // The control queue's status: accepted.
        } else if (index % 2 == 0) {
            frame();
        }
        return true;
    }
    return false;
}

bool ring_active(const Device& d, const Vring& r) {
    switch (d.kind) {
    case VhostKernelPeerDevice::Net: return r.backend;
    case VhostKernelPeerDevice::Scsi: return d.endpoint;
    case VhostKernelPeerDevice::Socket: return d.running;
    case VhostKernelPeerDevice::Vdpa: return (d.status & STATUS_DRIVER_OK) && r.enabled;
    }
    return false;
}

// ---- The device's view of memory ----

/// The host address of [`addr`, `addr` + `len`) as the device sees it, or null. On a kernel device ring
/// addresses are the front end's own addresses, which must lie in guest memory, and buffers are guest physical
/// addresses; on a vDPA device both are I/O addresses that the IOTLB maps, with the access that it allows.
uint8_t* host_range(const Device& d, uint64_t addr, uint64_t len, bool write, bool ring) {
    len = std::max<uint64_t>(len, 1);
    if (addr + len < addr) {
        return nullptr;
    }
    if (is_vdpa(d)) {
        for (const Mapping& m : d.iotlb) {
            if (addr >= m.iova && addr - m.iova < m.size && len <= m.size - (addr - m.iova)) {
                if (!(m.perm & (write ? VHOST_ACCESS_WO : VHOST_ACCESS_RO))) {
                    return nullptr;
                }
                return reinterpret_cast<uint8_t*>(uintptr_t(m.uaddr + (addr - m.iova)));
            }
        }
        return nullptr;
    }
    for (const VhostMemoryRegion& region : d.mem) {
        const uint64_t base = ring ? region.userspace_addr : region.guest_phys_addr;
        if (addr >= base && addr - base < region.memory_size && len <= region.memory_size - (addr - base)) {
            return reinterpret_cast<uint8_t*>(uintptr_t(region.userspace_addr + (addr - base)));
        }
    }
    return nullptr;
}

uint16_t get16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

struct RingView {
    uint8_t *desc, *avail, *used;
};

bool ring_view(const Device& d, const Vring& r, RingView* view) {
    view->desc = host_range(d, r.desc, 16 * uint64_t{r.num}, false, true);
    view->avail = host_range(d, r.avail, 6 + 2 * uint64_t{r.num}, false, true);
    view->used = host_range(d, r.used, 6 + 8 * uint64_t{r.num}, true, true);
    return r.num && view->desc && view->avail && view->used;
}

void signal(int fd) {
    if (fd >= 0) {
        eventfd_write(fd, 1);
    }
}

/// A fault of the front end's own rings, which only the front end writes: the run ends with it.
[[noreturn]] void shadow_ring_fault(unsigned index, const char* what) {
    fprintf(stderr, "vhost device: ring %u of the front end's own: %s\n", index, what);
    abort();
}

/// Takes the chain at `head`: checks it as the device reads it and writes `reply` into its device-writable
/// buffers. The bytes written, or -1 when the chain cannot be read.
int64_t take_chain(const Device& d, const Vring& r, const RingView& view, uint16_t head,
                   const std::vector<uint8_t>& reply) {
    const uint8_t* table = view.desc;
    uint32_t table_num = r.num;
    uint32_t idx = head;
    bool indirect = false, seen_write = false;
    size_t written = 0;
    for (uint32_t steps = 0;;) {
        if (idx >= table_num || ++steps > table_num) {
            return -1;  // Past the table, or a loop.
        }
        uint64_t addr;
        uint32_t len;
        uint16_t flags, next;
        memcpy(&addr, table + 16 * size_t{idx}, 8);
        memcpy(&len, table + 16 * size_t{idx} + 8, 4);
        memcpy(&flags, table + 16 * size_t{idx} + 12, 2);
        memcpy(&next, table + 16 * size_t{idx} + 14, 2);
        if (flags & DESC_INDIRECT) {
            if (indirect || (flags & DESC_NEXT) || !(d.acked >> F_INDIRECT_DESC & 1) || len == 0 || len % 16) {
                return -1;
            }
            table = host_range(d, addr, len, false, false);
            if (!table) {
                return -1;
            }
            table_num = len / 16;
            idx = 0;
            steps = 0;
            indirect = true;
            continue;
        }
        if (flags & DESC_WRITE) {
            seen_write = true;
            const size_t n = std::min<size_t>(len, reply.size() - written);
            if (n) {
                uint8_t* p = host_range(d, addr, n, true, false);
                if (!p) {
                    return -1;
                }
                memcpy(p, reply.data() + written, n);
                written += n;
            }
        } else if (seen_write || !host_range(d, addr, std::min<uint64_t>(len, MAX_READ), false, false)) {
            return -1;  // A readable buffer after a writable one, or one that is not there.
        }
        if (!(flags & DESC_NEXT)) {
            return int64_t(written);
        }
        idx = next;
    }
}

void serve_ring(Device& d, unsigned index) {
    Vring& r = d.rings[index];
    std::vector<uint8_t> reply;
    if (!ring_active(d, r) || !reply_of(d, index, &reply)) {
        return;
    }
    RingView view;
    if (!ring_view(d, r, &view)) {
        return;
    }
    if (!r.used_known) {
        r.last_used = get16(view.used + 2);
        r.used_known = true;
    }
    const uint16_t avail_idx = get16(view.avail + 2);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (uint16_t(avail_idx - r.last_avail) > r.num) {
        // The driver moved its index further than the ring holds: the device stops looking at it.
        if (d.shadow_rings) {
            shadow_ring_fault(index, "the available index is past the ring's size");
        }
        if (!is_vdpa(d)) {
            signal(r.err);
        }
        return;
    }
    const uint16_t old_used = r.last_used;
    while (r.last_avail != avail_idx) {
        const uint16_t head = get16(view.avail + 4 + 2 * size_t{uint16_t(r.last_avail % r.num)});
        r.last_avail++;
        const int64_t written = take_chain(d, r, view, head, reply);
        if (written < 0 && d.shadow_rings) {
            shadow_ring_fault(index, "a chain that the device cannot read");
        }
        if (written < 0 && !is_vdpa(d)) {
            signal(r.err);
        }
        uint8_t* elem = view.used + 4 + 8 * size_t{uint16_t(r.last_used % r.num)};
        put32(elem, head);
        put32(elem + 4, uint32_t(std::max<int64_t>(written, 0)));
        r.last_used++;
    }
    std::atomic_thread_fence(std::memory_order_release);
    put16(view.used + 2, r.last_used);
    const bool event_idx = d.acked >> F_EVENT_IDX & 1;
    if (event_idx) {
        put16(view.used + 4 + 8 * size_t{r.num}, r.last_avail);
    }
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (r.last_used == old_used) {
        return;
    }
    bool notify;
    if (event_idx) {
        const uint16_t used_event = get16(view.avail + 4 + 2 * size_t{r.num});
        notify = uint16_t(r.last_used - used_event - 1) < uint16_t(r.last_used - old_used);
    } else {
        notify = !(get16(view.avail) & AVAIL_NO_INTERRUPT);
    }
    if (notify) {
        signal(r.call);
    }
}

void serve_all(Device& d) {
    for (unsigned i = 0; i < ring_count(d); i++) {
        serve_ring(d, i);
    }
}

/// Whether the device looks at ring `index`'s kicks now. The front end reads them itself while the device does
/// not serve the ring, and must not have them taken away then.
bool watches_kicks(const Device& d, unsigned index) {
    std::vector<uint8_t> reply;
    return d.rings[index].kick >= 0 && ring_active(d, d.rings[index]) && reply_of(d, index, &reply);
}

/// Reads what a kick left in `fd`, if anything: the descriptor may block.
void drain(int fd) {
    pollfd p{fd, POLLIN, 0};
    eventfd_t value;
    if (fd >= 0 && poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
        eventfd_read(fd, &value);
    }
}

// ---- The requests ----

void close_ref(int* fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

void reset_ring(Vring& r, bool keep_descriptors) {
    Vring fresh;
    if (keep_descriptors) {
        fresh.kick = r.kick;
        fresh.call = r.call;
        fresh.err = r.err;
    } else {
        close_ref(&r.kick);
        close_ref(&r.call);
        close_ref(&r.err);
    }
    r = fresh;
}

void reset_device(Device& d) {
    for (Vring& r : d.rings) {
        reset_ring(r, false);
    }
    d.owned = false;
    d.acked = 0;
    d.acked_backend = 0;
    d.mem.clear();
    d.iotlb.clear();
    d.endpoint = false;
    d.running = false;
    d.status = 0;
}

int fail(int error) {
    errno = error;
    return -1;
}

/// Whether every ring that is set up can be reached, as the kernel checks before it serves them.
bool rings_reachable(const Device& d) {
    for (const Vring& r : d.rings) {
        RingView view;
        if (r.num && !ring_view(d, r, &view)) {
            return false;
        }
    }
    return true;
}

void wake_thread(Device& d) {
    if (d.wake >= 0) {
        eventfd_write(d.wake, 1);
    }
}

int set_descriptor(Device& d, const vhost_vring_file& file, int Vring::*which) {
    if (file.index >= ring_count(d)) {
        return fail(ENOBUFS);
    }
    int fresh = -1;
    if (file.fd != -1) {
        fresh = fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
        if (fresh < 0) {
            return fail(EBADF);
        }
    }
    close_ref(&(d.rings[file.index].*which));
    d.rings[file.index].*which = fresh;
    return 0;
}

int ring_request(Device& d, unsigned long request, void* arg) {
    const uint32_t index = *static_cast<uint32_t*>(arg);
    if (index >= ring_count(d)) {
        return fail(ENOBUFS);
    }
    Vring& r = d.rings[index];
    switch (request) {
    case SET_VRING_NUM: {
        const uint32_t num = static_cast<vhost_vring_state*>(arg)->num;
        if (r.backend) {
            return fail(EBUSY);
        }
        if (num == 0 || num > MAX_RING_SIZE || (num & (num - 1))) {
            return fail(EINVAL);
        }
        r.num = num;
        r.used_known = false;
        return 0;
    }
    case SET_VRING_BASE:
        if (r.backend) {
            return fail(EBUSY);
        }
        r.last_avail = uint16_t(static_cast<vhost_vring_state*>(arg)->num);
        r.used_known = false;
        return 0;
    case GET_VRING_BASE: static_cast<vhost_vring_state*>(arg)->num = r.last_avail; return 0;
    case SET_VRING_ADDR: {
        const auto* a = static_cast<vhost_vring_addr*>(arg);
        if (a->flags & ~uint32_t{1}) {
            return fail(EOPNOTSUPP);
        }
        if ((a->desc_user_addr & 15) || (a->avail_user_addr & 1) || (a->used_user_addr & 3)) {
            return fail(EINVAL);
        }
        r.desc = a->desc_user_addr;
        r.avail = a->avail_user_addr;
        r.used = a->used_user_addr;
        r.used_known = false;
        return 0;
    }
    case SET_VRING_KICK: return set_descriptor(d, *static_cast<vhost_vring_file*>(arg), &Vring::kick);
    case SET_VRING_CALL: return set_descriptor(d, *static_cast<vhost_vring_file*>(arg), &Vring::call);
    case SET_VRING_ERR:
        if (is_vdpa(d)) {
            return fail(ENOTTY);
        }
        return set_descriptor(d, *static_cast<vhost_vring_file*>(arg), &Vring::err);
    case SET_VRING_ENDIAN:
    case SET_VRING_BUSYLOOP_TIMEOUT: return is_vdpa(d) ? fail(ENOTTY) : 0;
    case NET_SET_BACKEND: {
        const auto* file = static_cast<vhost_vring_file*>(arg);
        if (d.kind != VhostKernelPeerDevice::Net) {
            return fail(ENOTTY);
        }
        if (file->fd == -1) {
            r.backend = false;
            return 0;
        }
        if (fcntl(file->fd, F_GETFD) < 0) {
            return fail(EBADF);
        }
        RingView view;
        if (!ring_view(d, r, &view)) {
            return fail(EFAULT);
        }
        r.backend = true;
        r.used_known = false;
        return 0;
    }
    case VDPA_SET_VRING_ENABLE:
        if (!is_vdpa(d)) {
            return fail(ENOTTY);
        }
        r.enabled = static_cast<vhost_vring_state*>(arg)->num != 0;
        return 0;
    default: return fail(ENOTTY);
    }
}

int set_mem_table(Device& d, const uint8_t* table) {
    uint32_t nregions, padding;
    memcpy(&nregions, table, 4);
    memcpy(&padding, table + 4, 4);
    if (nregions > MAX_MEM_REGIONS) {
        return fail(E2BIG);
    }
    if (padding) {
        return fail(EOPNOTSUPP);
    }
    std::vector<VhostMemoryRegion> regions(nregions);
    if (nregions) {
        memcpy(regions.data(), table + 8, nregions * sizeof(VhostMemoryRegion));
    }
    for (const VhostMemoryRegion& region : regions) {
        if (region.guest_phys_addr + region.memory_size < region.guest_phys_addr ||
            region.userspace_addr + region.memory_size < region.userspace_addr) {
            return fail(EFAULT);
        }
    }
    d.mem = std::move(regions);
    return 0;
}

int vdpa_config(Device& d, unsigned long request, void* arg) {
    uint32_t header[2];
    memcpy(header, arg, sizeof(header));
    const uint64_t off = header[0], len = header[1];
    if (off > CONFIG_SIZE || len > CONFIG_SIZE - off) {
        return fail(EINVAL);
    }
    uint8_t* bytes = static_cast<uint8_t*>(arg) + sizeof(header);
    if (request == VDPA_GET_CONFIG) {
        memcpy(bytes, d.config.data() + off, len);
    } else {
        memcpy(d.config.data() + off, bytes, len);
    }
    return 0;
}

int device_request(Device& d, unsigned long request, void* arg) {
    const bool vdpa = is_vdpa(d);
    switch (request) {
    case GET_FEATURES: *static_cast<uint64_t*>(arg) = d.features; return 0;
    case SET_FEATURES: {
        const uint64_t features = *static_cast<uint64_t*>(arg);
        if (features & ~d.features) {
            return fail(EOPNOTSUPP);
        }
        d.acked = features;
        return 0;
    }
    case GET_BACKEND_FEATURES: *static_cast<uint64_t*>(arg) = d.backend_features; return 0;
    case SET_BACKEND_FEATURES: {
        const uint64_t features = *static_cast<uint64_t*>(arg);
        if (features & ~d.backend_features) {
            return fail(EOPNOTSUPP);
        }
        d.acked_backend = features;
        return 0;
    }
    case SET_OWNER:
        if (d.owned) {
            return fail(EBUSY);
        }
        d.owned = true;
        return 0;
    case RESET_OWNER:
        if (vdpa) {
            return fail(ENOTTY);
        }
        reset_device(d);
        return 0;
    case SET_MEM_TABLE: return vdpa ? fail(ENOTTY) : set_mem_table(d, static_cast<const uint8_t*>(arg));
    case SET_LOG_BASE: return 0;
    case SCSI_SET_ENDPOINT:
        if (d.kind != VhostKernelPeerDevice::Scsi) {
            return fail(ENOTTY);
        }
        if (!rings_reachable(d)) {
            return fail(EFAULT);
        }
        d.endpoint = true;
        return 0;
    case SCSI_CLEAR_ENDPOINT:
        if (d.kind != VhostKernelPeerDevice::Scsi) {
            return fail(ENOTTY);
        }
        d.endpoint = false;
        return 0;
    case SCSI_GET_ABI_VERSION:
        if (d.kind != VhostKernelPeerDevice::Scsi) {
            return fail(ENOTTY);
        }
        *static_cast<int*>(arg) = 1;
        return 0;
    case VSOCK_SET_GUEST_CID: {
        const uint64_t cid = *static_cast<uint64_t*>(arg);
        if (d.kind != VhostKernelPeerDevice::Socket) {
            return fail(ENOTTY);
        }
        if (cid <= 2 || cid > UINT32_MAX) {
            return fail(EINVAL);
        }
        d.cid = cid;
        return 0;
    }
    case VSOCK_SET_RUNNING:
        if (d.kind != VhostKernelPeerDevice::Socket) {
            return fail(ENOTTY);
        }
        if (*static_cast<int*>(arg) && !rings_reachable(d)) {
            return fail(EFAULT);
        }
        d.running = *static_cast<int*>(arg) != 0;
        return 0;
    default: break;
    }
    if (!vdpa) {
        return ring_request(d, request, arg);
    }
    switch (request) {
    case VDPA_GET_DEVICE_ID: *static_cast<uint32_t*>(arg) = 1; return 0;
    case VDPA_GET_STATUS: *static_cast<uint8_t*>(arg) = d.status; return 0;
    case VDPA_SET_STATUS: {
        const uint8_t status = *static_cast<uint8_t*>(arg);
        if (status == 0) {
            for (Vring& r : d.rings) {
                reset_ring(r, true);
            }
            d.acked = 0;
        } else if (d.status & ~status) {
            return fail(EINVAL);  // Only a reset takes bits away.
        }
        d.status = status;
        return 0;
    }
    case VDPA_GET_CONFIG:
    case VDPA_SET_CONFIG: return vdpa_config(d, request, arg);
    case VDPA_GET_IOVA_RANGE: {
        const uint64_t range[2] = {0, ~uint64_t{0}};
        memcpy(arg, range, sizeof(range));
        return 0;
    }
    default: return ring_request(d, request, arg);
    }
}

int iotlb_message(Device& d, const uint8_t* wire) {
    uint32_t type, asid;
    VhostIotlbMsg msg;
    memcpy(&type, wire, 4);
    memcpy(&asid, wire + 4, 4);
    memcpy(&msg, wire + 8, sizeof(msg));
    const bool v2 = d.acked_backend >> VHOST_BACKEND_F_IOTLB_MSG_V2 & 1;
    if (type != (v2 ? 2u : 1u) || (v2 && asid != 0)) {
        return fail(EINVAL);
    }
    switch (msg.type) {
    case VHOST_IOTLB_UPDATE: {
        if (msg.size == 0 || msg.iova + msg.size - 1 < msg.iova || msg.perm == 0 || msg.perm > VHOST_ACCESS_RW) {
            return fail(EINVAL);
        }
        for (const Mapping& m : d.iotlb) {
            if (msg.iova <= m.iova + (m.size - 1) && m.iova <= msg.iova + (msg.size - 1)) {
                return fail(EEXIST);
            }
        }
        d.iotlb.push_back({msg.iova, msg.size, msg.uaddr, msg.perm});
        return 0;
    }
    case VHOST_IOTLB_INVALIDATE: {
        const uint64_t last = msg.size ? msg.iova + (msg.size - 1) : msg.iova;
        std::erase_if(d.iotlb, [&](const Mapping& m) { return m.iova <= last && msg.iova <= m.iova + (m.size - 1); });
        return 0;
    }
    case VHOST_IOTLB_BATCH_BEGIN:
    case VHOST_IOTLB_BATCH_END: return 0;
    default: return fail(EINVAL);
    }
}

// ---- The host calls ----

VhostKernelSyscalls host_calls = vhost_kernel_syscalls;  ///< What the stand-in passes every other descriptor to.

int peer_ioctl(int fd, unsigned long request, void* arg) {
    Device& d = device();
    if (fd != d.fd || fd < 0) {
        return host_calls.ioctl(fd, request, arg);
    }
    std::lock_guard guard(d.lock);
    const int r = device_request(d, request, arg);
    const int error = errno;
    // Which kicks the device watches may have changed.
    wake_thread(d);
    errno = error;
    return r;
}

ssize_t peer_read(int fd, void* buf, size_t len) {
    if (fd != device().fd || fd < 0) {
        return host_calls.read(fd, buf, len);
    }
    errno = EAGAIN;  // The device never misses a translation: no front end here has an IOMMU.
    return -1;
}

ssize_t peer_write(int fd, const void* buf, size_t len) {
    Device& d = device();
    if (fd != d.fd || fd < 0) {
        return host_calls.write(fd, buf, len);
    }
    if (len != IOTLB_WIRE_SIZE) {
        return fail(EINVAL);
    }
    std::lock_guard guard(d.lock);
    const int r = iotlb_message(d, static_cast<const uint8_t*>(buf));
    return r < 0 ? -1 : ssize_t(len);
}

int peer_close(int fd) {
    Device& d = device();
    if (fd != d.fd || fd < 0) {
        return host_calls.close(fd);
    }
    std::lock_guard guard(d.lock);
    reset_device(d);
    d.fd = -1;
    wake_thread(d);
    return ::close(fd);
}

int peer_open(const char* path, int flags) {
    Device& d = device();
    const std::string_view name = path;
    if (d.fd >= 0 && ((name == "/dev/vhost-scsi" && d.kind == VhostKernelPeerDevice::Scsi) ||
                      (name == "/dev/vhost-vsock" && d.kind == VhostKernelPeerDevice::Socket))) {
        return d.fd;
    }
    return host_calls.open(path, flags);
}

// ---- The thread ----

void peer_serve() {
    Device& d = device();
    std::vector<pollfd> fds;
    for (;;) {
        {
            std::lock_guard guard(d.lock);
            fds.assign({{d.wake, POLLIN, 0}});
            for (unsigned i = 0; i < ring_count(d); i++) {
                if (watches_kicks(d, i)) {
                    fds.push_back({d.rings[i].kick, POLLIN, 0});
                }
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            eventfd_t value;
            eventfd_read(d.wake, &value);
        }
        if (d.stopping) {
            return;
        }
        std::lock_guard guard(d.lock);
        for (const pollfd& p : fds) {
            // Only a kick that is still the ring's: the front end may have replaced it meanwhile.
            for (unsigned i = 0; i < ring_count(d); i++) {
                if (p.fd != d.wake && (p.revents & POLLIN) && d.rings[i].kick == p.fd && watches_kicks(d, i)) {
                    drain(p.fd);
                }
            }
        }
        serve_all(d);
    }
}

}  // namespace

int vhost_kernel_peer_open(VhostKernelPeerDevice kind, bool shadow_rings) {
    Device& d = device();
    d.kind = kind;
    d.shadow_rings = shadow_rings;
    switch (kind) {
    case VhostKernelPeerDevice::Net:
        d.features = bits({F_NET_MRG_RXBUF, F_NOTIFY_ON_EMPTY, F_LOG_ALL, F_ANY_LAYOUT, F_INDIRECT_DESC, F_EVENT_IDX,
                           F_VERSION_1, F_ACCESS_PLATFORM});
        d.backend_features = bits({VHOST_BACKEND_F_IOTLB_MSG_V2});
        break;
    case VhostKernelPeerDevice::Scsi:
        d.features = bits({F_SCSI_HOTPLUG, F_SCSI_CHANGE, F_NOTIFY_ON_EMPTY, F_LOG_ALL, F_ANY_LAYOUT, F_INDIRECT_DESC,
                           F_EVENT_IDX, F_VERSION_1, F_ACCESS_PLATFORM});
        d.backend_features = bits({VHOST_BACKEND_F_IOTLB_MSG_V2});
        break;
    case VhostKernelPeerDevice::Socket:
        d.features = bits({F_VSOCK_SEQPACKET, F_NOTIFY_ON_EMPTY, F_LOG_ALL, F_ANY_LAYOUT, F_INDIRECT_DESC, F_EVENT_IDX,
                           F_VERSION_1, F_ACCESS_PLATFORM});
        d.backend_features = bits({VHOST_BACKEND_F_IOTLB_MSG_V2});
        break;
    case VhostKernelPeerDevice::Vdpa: {
        // What a shadow virtqueue can relay.
        d.features = bits({F_NET_CSUM, F_NET_GUEST_CSUM, F_NET_MAC, F_NET_MRG_RXBUF, F_NET_STATUS, F_NET_CTRL_VQ,
                           F_NET_MQ, F_NET_CTRL_MAC_ADDR, F_EVENT_IDX, F_VERSION_1, F_ACCESS_PLATFORM});
        d.backend_features = bits({VHOST_BACKEND_F_IOTLB_MSG_V2, VHOST_BACKEND_F_IOTLB_BATCH});
        // A MAC address, the link up, the queue pairs and an MTU of 1500.
        static constexpr uint8_t config[] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 1, 0, VDPA_PAIRS, 0, 0xdc, 0x05};
        std::copy(std::begin(config), std::end(config), d.config.begin());
        break;
    }
    }
    if (kind == VhostKernelPeerDevice::Vdpa && !shadow_rings) {
        // A vDPA device whose rings the guest drives gives each queue a page to notify it through: the front end
        // maps them from the descriptor. The device serves its rings as each instruction settles.
        d.fd = memfd_create("vdpa-notify", MFD_CLOEXEC);
        if (d.fd >= 0 && ftruncate(d.fd, off_t(NOTIFY_PAGES) * sysconf(_SC_PAGESIZE)) != 0) {
            perror("ftruncate");
            return -1;
        }
    } else {
        d.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    d.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d.fd < 0 || d.wake < 0) {
        perror("the device's descriptor");
        return -1;
    }
    host_calls = vhost_kernel_syscalls;
    vhost_kernel_syscalls.ioctl = peer_ioctl;
    vhost_kernel_syscalls.read = peer_read;
    vhost_kernel_syscalls.write = peer_write;
    vhost_kernel_syscalls.close = peer_close;
    vhost_kernel_syscalls.open = peer_open;
    return d.fd;
}

namespace {

/// The queues of a multiqueue tap, and which of them were attached as the machine was built.
struct TapQueue {
    int fd;
    bool attached;
};
/// Never destroyed: the process can end from any thread while another still uses it.
std::vector<TapQueue>& tap_queues = *new std::vector<TapQueue>;

}  // namespace

std::vector<int> vhost_kernel_peer_open_tap(unsigned queues) {
    // Its own namespace: the interface is never seen by the host's network, and never up.
    if (unshare(CLONE_NEWNET) != 0) {
        perror("unshare");
        return {};
    }
    std::vector<int> fds;
    for (unsigned i = 0; i < queues; i++) {
        // Each queue of a multiqueue tap is the same interface opened once more.
        const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            perror("/dev/net/tun");
            break;
        }
        ifreq request{};
        request.ifr_flags = short(IFF_TAP | IFF_NO_PI | IFF_VNET_HDR | (queues > 1 ? IFF_MULTI_QUEUE : 0));
        strncpy(request.ifr_name, "fuzz0", sizeof(request.ifr_name) - 1);
        if (ioctl(fd, TUNSETIFF, &request) != 0) {
            perror("TUNSETIFF");
            close(fd);
            break;
        }
        fds.push_back(fd);
    }
    if (fds.size() != queues) {
        for (const int fd : fds) {
            close(fd);
        }
        return {};
    }
    if (queues > 1) {
        for (const int fd : fds) {
            tap_queues.push_back({fd, true});
        }
    }
    return fds;
}

void vhost_kernel_peer_note_tap_queues() {
    for (TapQueue& queue : tap_queues) {
        // A detached queue's descriptor names no interface.
        ifreq request{};
        queue.attached = ioctl(queue.fd, TUNGETIFF, &request) == 0;
    }
}

void vhost_kernel_peer_restore_tap_queues() {
    for (const TapQueue& queue : tap_queues) {
        // Attaching an attached queue, or detaching a detached one, is refused and changes nothing.
        ifreq request{};
        request.ifr_flags = short(queue.attached ? IFF_ATTACH_QUEUE : IFF_DETACH_QUEUE);
        ioctl(queue.fd, TUNSETQUEUE, &request);
    }
}

void vhost_kernel_peer_settle() {
    Device& d = device();
    if (d.fd < 0) {
        return;
    }
    std::lock_guard guard(d.lock);
    for (unsigned i = 0; i < ring_count(d); i++) {
        if (watches_kicks(d, i)) {
            drain(d.rings[i].kick);
        }
    }
    serve_all(d);
}

void vhost_kernel_peer_restart_in_child() {
    Device& d = device();
    if (d.fd < 0 || d.thread.joinable()) {
        return;
    }
    d.stopping = false;
    d.thread = std::thread(peer_serve);
}

void vhost_kernel_peer_stop() {
    Device& d = device();

    if (!d.thread.joinable()) {
        return;
    }
    d.stopping = true;
    eventfd_write(d.wake, 1);
    d.thread.join();
}

}  // namespace zova::fuzz
