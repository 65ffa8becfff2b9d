// The kernel vhost back end: every operation is one ioctl on a vhost character device (net, SCSI, vsock), and
// the device IOTLB messages that it shares with the vhost-user back-end channel.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/async/main_loop.h"
#include "base/util/error_report.h"
#include "base/util/file.h"
#include "hw/virtio/vhost.h"
#include "hw/virtio/vhost_kernel.h"

namespace zova {

namespace {

// The request numbers of the kernel's vhost interface: direction, size, type 0xaf and number.
constexpr unsigned long vhost_io(unsigned dir, unsigned nr, unsigned size) {
    // Example: VHOST_NET_SET_BACKEND is direction 1 (0x40000000), size 8 (0x00080000), type 0xaf00
    // and number 0x30, which add up to 0x4008af30.
    return (static_cast<unsigned long>(dir) << 30) | (static_cast<unsigned long>(size) << 16) | (0xafu << 8) | nr;
}
constexpr unsigned IOC_NONE = 0, IOC_WRITE = 1, IOC_READ = 2;

constexpr unsigned long VHOST_GET_FEATURES = vhost_io(IOC_READ, 0x00, 8);
constexpr unsigned long VHOST_SET_FEATURES = vhost_io(IOC_WRITE, 0x00, 8);
constexpr unsigned long VHOST_SET_OWNER = vhost_io(IOC_NONE, 0x01, 0);
constexpr unsigned long VHOST_RESET_OWNER = vhost_io(IOC_NONE, 0x02, 0);
constexpr unsigned long VHOST_SET_MEM_TABLE = vhost_io(IOC_WRITE, 0x03, 8);
constexpr unsigned long VHOST_SET_LOG_BASE = vhost_io(IOC_WRITE, 0x04, 8);
constexpr unsigned long VHOST_SET_VRING_NUM = vhost_io(IOC_WRITE, 0x10, 8);
constexpr unsigned long VHOST_SET_VRING_ADDR = vhost_io(IOC_WRITE, 0x11, 40);
constexpr unsigned long VHOST_SET_VRING_BASE = vhost_io(IOC_WRITE, 0x12, 8);
// Shares number 0x12 with VHOST_SET_VRING_BASE and differs in the direction bits alone: the caller
// passes the ring index in, the kernel fills in num.
constexpr unsigned long VHOST_GET_VRING_BASE = vhost_io(IOC_READ | IOC_WRITE, 0x12, 8);
constexpr unsigned long VHOST_SET_VRING_ENDIAN = vhost_io(IOC_WRITE, 0x13, 8);
constexpr unsigned long VHOST_SET_VRING_KICK = vhost_io(IOC_WRITE, 0x20, 8);
constexpr unsigned long VHOST_SET_VRING_CALL = vhost_io(IOC_WRITE, 0x21, 8);
constexpr unsigned long VHOST_SET_VRING_ERR = vhost_io(IOC_WRITE, 0x22, 8);
constexpr unsigned long VHOST_SET_VRING_BUSYLOOP_TIMEOUT = vhost_io(IOC_WRITE, 0x23, 8);
constexpr unsigned long VHOST_SET_BACKEND_FEATURES = vhost_io(IOC_WRITE, 0x25, 8);
constexpr unsigned long VHOST_GET_BACKEND_FEATURES = vhost_io(IOC_READ, 0x26, 8);
constexpr unsigned long VHOST_NET_SET_BACKEND = vhost_io(IOC_WRITE, 0x30, 8);
constexpr unsigned long VHOST_SCSI_SET_ENDPOINT = vhost_io(IOC_WRITE, 0x40, 232);
constexpr unsigned long VHOST_SCSI_CLEAR_ENDPOINT = vhost_io(IOC_WRITE, 0x41, 232);
// Encoded as a write although the version comes back through the pointer. The number has to match
// the kernel's own definition, so the direction must stay.
constexpr unsigned long VHOST_SCSI_GET_ABI_VERSION = vhost_io(IOC_WRITE, 0x42, 4);
constexpr unsigned long VHOST_VSOCK_SET_GUEST_CID = vhost_io(IOC_WRITE, 0x60, 8);
constexpr unsigned long VHOST_VSOCK_SET_RUNNING = vhost_io(IOC_WRITE, 0x61, 4);

// Pins the encoding at compile time with samples of each direction (none, read, write, both) and
// of the larger sizes, 40 (0x28) and 232 (0xe8).
static_assert(VHOST_NET_SET_BACKEND == 0x4008af30 && VHOST_GET_VRING_BASE == 0xc008af12 &&
              VHOST_SCSI_SET_ENDPOINT == 0x40e8af40 && VHOST_SET_OWNER == 0xaf01 && VHOST_GET_FEATURES == 0x8008af00 &&
              VHOST_SET_VRING_ADDR == 0x4028af11);

// Used when the module's limit cannot be read or does not parse.
constexpr int VHOST_MEMSLOTS_DEFAULT = 64;
constexpr uint32_t VHOST_IOTLB_MSG = 1;
constexpr uint32_t VHOST_IOTLB_MSG_V2 = 2;

/// The message on the vhost descriptor: a type word, the address-space id (version 2 only), the message.
struct VhostKernelIotlbWire {
    uint32_t type;
    // Left at 0 by the sender. In version 1 this word is mere alignment padding, so the message
    // starts at offset 8 in both versions and one struct serves both.
    uint32_t asid;
    VhostIotlbMsg iotlb;
    // Fills the message area up to 64 bytes, which with the two leading words gives the 72 bytes
    // that are read and written as one unit.
    uint8_t padding[32];
};
static_assert(sizeof(VhostKernelIotlbWire) == 72);

// The opaque pointer is not an address: its value is the vhost descriptor number itself.
int fd_of(VhostDev* dev) { return int(intptr_t(dev->opaque)); }

// The path of every ioctl below. A failure becomes -errno; a result of 0 or more is passed on
// unchanged.
int vhost_kernel_call(VhostDev* dev, unsigned long request, void* arg) {
    assert(dev->vhost_ops->backend_type == VHOST_BACKEND_TYPE_KERNEL);
    const int r = vhost_kernel_syscalls.ioctl(fd_of(dev), request, arg);
    return r < 0 ? -errno : r;
}

int vhost_kernel_init(VhostDev* dev, void* opaque, Error**) {
    assert(dev->vhost_ops->backend_type == VHOST_BACKEND_TYPE_KERNEL);
    // Must come before any other operation, as fd_of takes the descriptor from here.
    dev->opaque = opaque;
    return 0;
}

int vhost_kernel_cleanup(VhostDev* dev) {
    assert(dev->vhost_ops->backend_type == VHOST_BACKEND_TYPE_KERNEL);
    // The back end owns the descriptor it was given at init and closes it here. The number stays
    // in opaque but may be reused by the process, so no operation may follow.
    return vhost_kernel_syscalls.close(fd_of(dev)) < 0 ? -errno : 0;
}

int vhost_kernel_memslots_limit(VhostDev*) {
    // The module parameter is read afresh on each call; nothing is cached.
    return vhost_kernel_parse_memslots(vhost_kernel_syscalls.max_mem_regions());
}

int vhost_kernel_net_set_backend(VhostDev* dev, vhost_vring_file* file) {
    return vhost_kernel_call(dev, VHOST_NET_SET_BACKEND, file);
}
int vhost_kernel_scsi_set_endpoint(VhostDev* dev, void* target) {
    return vhost_kernel_call(dev, VHOST_SCSI_SET_ENDPOINT, target);
}
int vhost_kernel_scsi_clear_endpoint(VhostDev* dev, void* target) {
    return vhost_kernel_call(dev, VHOST_SCSI_CLEAR_ENDPOINT, target);
}
int vhost_kernel_scsi_get_abi_version(VhostDev* dev, int* version) {
    return vhost_kernel_call(dev, VHOST_SCSI_GET_ABI_VERSION, version);
}
int vhost_kernel_set_log_base(VhostDev* dev, uint64_t base, VhostLog*) {
    // The kernel expects a pointer to the 64-bit value, hence the address of the parameter. The
    // VhostLog, with its descriptor, is not needed here because the kernel reaches the log through
    // this process's address space.
    return vhost_kernel_call(dev, VHOST_SET_LOG_BASE, &base);
}
int vhost_kernel_set_mem_table(VhostDev* dev, VhostMemory* mem) {
    // The regions live in a vector, apart from their header, so they are first flattened into one
    // block. It has to stay alive until the ioctl returns.
    std::vector<uint8_t> table = vhost_memory_bytes(*mem);
    return vhost_kernel_call(dev, VHOST_SET_MEM_TABLE, table.data());
}
int vhost_kernel_set_vring_addr(VhostDev* dev, vhost_vring_addr* addr) {
    return vhost_kernel_call(dev, VHOST_SET_VRING_ADDR, addr);
}
int vhost_kernel_set_vring_endian(VhostDev* dev, vhost_vring_state* ring) {
    return vhost_kernel_call(dev, VHOST_SET_VRING_ENDIAN, ring);
}
int vhost_kernel_set_vring_num(VhostDev* dev, vhost_vring_state* ring) {
    return vhost_kernel_call(dev, VHOST_SET_VRING_NUM, ring);
}
int vhost_kernel_set_vring_base(VhostDev* dev, vhost_vring_state* ring) {
    return vhost_kernel_call(dev, VHOST_SET_VRING_BASE, ring);
}
int vhost_kernel_get_vring_base(VhostDev* dev, vhost_vring_state* ring) {
    return vhost_kernel_call(dev, VHOST_GET_VRING_BASE, ring);
}
int vhost_kernel_set_vring_kick(VhostDev* dev, vhost_vring_file* file) {
    return vhost_kernel_call(dev, VHOST_SET_VRING_KICK, file);
}
int vhost_kernel_set_vring_call(VhostDev* dev, vhost_vring_file* file) {
    return vhost_kernel_call(dev, VHOST_SET_VRING_CALL, file);
}
int vhost_kernel_set_vring_err(VhostDev* dev, vhost_vring_file* file) {
    return vhost_kernel_call(dev, VHOST_SET_VRING_ERR, file);
}
int vhost_kernel_set_vring_busyloop_timeout(VhostDev* dev, vhost_vring_state* s) {
    return vhost_kernel_call(dev, VHOST_SET_VRING_BUSYLOOP_TIMEOUT, s);
}
int vhost_kernel_set_features(VhostDev* dev, uint64_t features) {
    return vhost_kernel_call(dev, VHOST_SET_FEATURES, &features);
}
int vhost_kernel_set_backend_cap(VhostDev* dev) {
    uint64_t features = 0;
    // Capabilities are optional: a kernel that does not know these requests makes them fail, which
    // still counts as success and leaves backend_cap untouched, so the version 1 message format
    // stays in use.
    if (vhost_kernel_call(dev, VHOST_GET_BACKEND_FEATURES, &features)) {
        return 0;
    }
    // Acknowledges only what this back end uses. If the kernel offers bits 1 and 2 (0x6), 0x2
    // remains and batching is declined.
    features &= 1ull << VHOST_BACKEND_F_IOTLB_MSG_V2;
    if (vhost_kernel_call(dev, VHOST_SET_BACKEND_FEATURES, &features)) {
        return 0;
    }
    // Recorded only once the kernel has accepted it, since vhost_kernel_iotlb_type picks the
    // message format from this field and both sides must agree.
    dev->backend_cap = features;
    return 0;
}
int vhost_kernel_get_features(VhostDev* dev, uint64_t* features) {
    return vhost_kernel_call(dev, VHOST_GET_FEATURES, features);
}
int vhost_kernel_set_owner(VhostDev* dev) { return vhost_kernel_call(dev, VHOST_SET_OWNER, nullptr); }
int vhost_kernel_reset_device(VhostDev* dev) { return vhost_kernel_call(dev, VHOST_RESET_OWNER, nullptr); }

int vhost_kernel_get_vq_index(VhostDev* dev, int idx) {
    // Each vhost descriptor numbers its rings from 0, while idx is the device's queue number. With
    // vq_index 2 and nvqs 2, queue 3 is ring 1, and queue 4 trips the assertion.
    assert(idx >= dev->vq_index && idx < dev->vq_index + int(dev->nvqs));
    return idx - dev->vq_index;
}

int vhost_kernel_vsock_set_guest_cid(VhostDev* dev, uint64_t guest_cid) {
    return vhost_kernel_call(dev, VHOST_VSOCK_SET_GUEST_CID, &guest_cid);
}
int vhost_kernel_vsock_set_running(VhostDev* dev, int start) {
    return vhost_kernel_call(dev, VHOST_VSOCK_SET_RUNNING, &start);
}

// Used for sending and receiving alike, so both directions keep to the one format negotiated in
// vhost_kernel_set_backend_cap.
uint32_t vhost_kernel_iotlb_type(VhostDev* dev) {
    return (dev->backend_cap & (1ull << VHOST_BACKEND_F_IOTLB_MSG_V2)) ? VHOST_IOTLB_MSG_V2 : VHOST_IOTLB_MSG;
}

int vhost_kernel_send_device_iotlb_msg(VhostDev* dev, VhostIotlbMsg* imsg) {
    // Zeroed so that the address-space id and the padding reach the kernel as 0 rather than as
    // stack contents.
    VhostKernelIotlbWire msg{};
    msg.type = vhost_kernel_iotlb_type(dev);
    msg.iotlb = *imsg;
    // A message counts only when written whole. A short write is an error too and sets no errno,
    // so every failure is reported as -EFAULT.
    if (vhost_kernel_syscalls.write(fd_of(dev), &msg, sizeof(msg)) != ssize_t(sizeof(msg))) {
        error_report_msg("Fail to update device iotlb");
        return -EFAULT;
    }
    return 0;
}

void vhost_kernel_iotlb_read(VhostDev* dev) {
    VhostKernelIotlbWire msg;
    const uint32_t type = vhost_kernel_iotlb_type(dev);
    ssize_t len;
    // Drains all queued messages in one call of the handler and ends when read returns 0 or an
    // error. The descriptor has to be non-blocking, or the last read would hold up the main loop.
    while ((len = vhost_kernel_syscalls.read(fd_of(dev), &msg, sizeof(msg))) > 0) {
        if (len < ssize_t(sizeof(msg))) {
            error_report_msg("Wrong vhost message len: %d", int(len));
            break;
        }
        // The kernel must answer in the negotiated format. On a mismatch the loop stops, and
        // messages still queued wait for the next call of the handler.
        if (msg.type != type) {
            error_report_msg("Unknown vhost iotlb message type");
            break;
        }
        // The result is dropped on purpose of the loop: one message that cannot be handled does
        // not keep the following ones from being served.
        vhost_backend_handle_iotlb_msg(dev, &msg.iotlb);
    }
}

void vhost_kernel_set_iotlb_callback(VhostDev* dev, int enabled) {
    if (enabled) {
        // IOTLB misses arrive as readable data on the same descriptor that takes the ioctls, so
        // only a read handler is set. It has to be removed again before vhost_kernel_cleanup
        // closes the descriptor.
        main_loop_set_fd_handler(fd_of(dev), {vhost_kernel_iotlb_read, dev}, nullptr);
    } else {
        main_loop_set_fd_handler(fd_of(dev), nullptr, nullptr);
    }
}

int default_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

std::string default_max_mem_regions() {
    std::string text;
    FILE* f = fopen("/sys/module/vhost/parameters/max_mem_regions", "re");
    if (!f) {
        // An absent or unreadable parameter gives an empty string, which
        // vhost_kernel_parse_memslots turns into the default without a message.
        return text;
    }
    char buf[64];
    const size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    text.assign(buf, n);
    return text;
}

}  // namespace

// Being constexpr, this lets the global table below be initialised at compile time. The system
// calls go through its pointers, so they can be replaced at run time.
constexpr VhostKernelSyscalls::VhostKernelSyscalls()
    : ioctl(default_ioctl),
      read([](int fd, void* buf, size_t len) { return ::read(fd, buf, len); }),
      write([](int fd, const void* buf, size_t len) { return ::write(fd, buf, len); }),
      close([](int fd) { return ::close(fd); }),
      open([](const char* path, int flags) { return ::open(path, flags); }),
      max_mem_regions(default_max_mem_regions) {}

// Constant initialisation makes the table usable from other files' static initialisers, whatever
// their order.
constinit VhostKernelSyscalls vhost_kernel_syscalls;

int vhost_kernel_parse_memslots(const std::string& text) {
    if (text.empty()) {
        return VHOST_MEMSLOTS_DEFAULT;
    }
    char* end = nullptr;
    // strtol reports overflow through errno and does not clear it on success, so an older error
    // would otherwise look like one of this call.
    errno = 0;
    const long value = strtol(text.c_str(), &end, 10);
    // Serves the message only, to keep the file's trailing newline out of it; the checks work on
    // the untrimmed text.
    std::string trimmed = text;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' ')) {
        trimmed.pop_back();
    }
    // The number must be followed by the end of the text or a newline, and lie between 1 and
    // 2147483646. "509\n" gives 509, while "64k" stops at the k and "0" is out of range, so both
    // fall back to the default.
    if (errno || end == text.c_str() || (*end && *end != '\n') || value < 1 || value > 2147483646) {
        error_report_msg("ignoring invalid max_mem_regions value in vhost module: %s", trimmed.c_str());
        return VHOST_MEMSLOTS_DEFAULT;
    }
    return int(value);
}

// Slots not named here stay null, among them vhost_set_vring_enable, vhost_set_single_vring_enable
// and vhost_requires_shm_log, so callers have to test for them. Designated initialisers must
// follow the order of the fields in VhostOps.
const VhostOps kernel_ops{
    .backend_type = VHOST_BACKEND_TYPE_KERNEL,
    .vhost_backend_init = vhost_kernel_init,
    .vhost_backend_cleanup = vhost_kernel_cleanup,
    .vhost_backend_memslots_limit = vhost_kernel_memslots_limit,
    .vhost_net_set_backend = vhost_kernel_net_set_backend,
    .vhost_scsi_set_endpoint = vhost_kernel_scsi_set_endpoint,
    .vhost_scsi_clear_endpoint = vhost_kernel_scsi_clear_endpoint,
    .vhost_scsi_get_abi_version = vhost_kernel_scsi_get_abi_version,
    .vhost_set_log_base = vhost_kernel_set_log_base,
    .vhost_set_mem_table = vhost_kernel_set_mem_table,
    .vhost_set_vring_addr = vhost_kernel_set_vring_addr,
    .vhost_set_vring_endian = vhost_kernel_set_vring_endian,
    .vhost_set_vring_num = vhost_kernel_set_vring_num,
    .vhost_set_vring_base = vhost_kernel_set_vring_base,
    .vhost_get_vring_base = vhost_kernel_get_vring_base,
    .vhost_set_vring_kick = vhost_kernel_set_vring_kick,
    .vhost_set_vring_call = vhost_kernel_set_vring_call,
    .vhost_set_vring_err = vhost_kernel_set_vring_err,
    .vhost_set_vring_busyloop_timeout = vhost_kernel_set_vring_busyloop_timeout,
    .vhost_set_features = vhost_kernel_set_features,
    .vhost_get_features = vhost_kernel_get_features,
    .vhost_set_backend_cap = vhost_kernel_set_backend_cap,
    .vhost_set_owner = vhost_kernel_set_owner,
    .vhost_reset_device = vhost_kernel_reset_device,
    .vhost_get_vq_index = vhost_kernel_get_vq_index,
    .vhost_vsock_set_guest_cid = vhost_kernel_vsock_set_guest_cid,
    .vhost_vsock_set_running = vhost_kernel_vsock_set_running,
    .vhost_set_iotlb_callback = vhost_kernel_set_iotlb_callback,
    .vhost_send_device_iotlb_msg = vhost_kernel_send_device_iotlb_msg,
};

const VhostOps* vdpa_ops_ptr = nullptr;

// ---- Device IOTLB, shared with the vhost-user back-end channel ----

int vhost_backend_update_device_iotlb(VhostDev* dev, uint64_t iova, uint64_t uaddr, uint64_t len,
                                      IOMMUAccessFlags perm) {
    VhostIotlbMsg imsg{};
    imsg.iova = iova;
    imsg.uaddr = uaddr;
    imsg.size = len;
    imsg.type = VHOST_IOTLB_UPDATE;
    switch (perm) {
    case IOMMU_RO: imsg.perm = VHOST_ACCESS_RO; break;
    case IOMMU_WO: imsg.perm = VHOST_ACCESS_WO; break;
    case IOMMU_RW: imsg.perm = VHOST_ACCESS_RW; break;
    // A mapping without access, such as IOMMU_NONE, cannot be expressed as an update and is
    // refused before anything is sent.
    default: return -EINVAL;
    }
    // The slot is optional: without a back end, or with one that takes no IOTLB messages, the
    // caller gets -ENODEV.
    if (dev->vhost_ops && dev->vhost_ops->vhost_send_device_iotlb_msg) {
        return dev->vhost_ops->vhost_send_device_iotlb_msg(dev, &imsg);
    }
    return -ENODEV;
}

int vhost_backend_invalidate_device_iotlb(VhostDev* dev, uint64_t iova, uint64_t len) {
    // The address and the length alone name the range to drop; uaddr and perm stay 0.
    VhostIotlbMsg imsg{};
    imsg.iova = iova;
    imsg.size = len;
    imsg.type = VHOST_IOTLB_INVALIDATE;
    if (dev->vhost_ops && dev->vhost_ops->vhost_send_device_iotlb_msg) {
        return dev->vhost_ops->vhost_send_device_iotlb_msg(dev, &imsg);
    }
    return -ENODEV;
}

int vhost_backend_handle_iotlb_msg(VhostDev* dev, VhostIotlbMsg* imsg) {
    // A message may still come in while no virtio device is attached. It is refused here, before
    // the miss handling gets a VhostDev without one.
    if (!dev->vdev) {
        error_report_msg("Unexpected IOTLB message when virtio device is stopped");
        return -EINVAL;
    }
    switch (imsg->type) {
    // The access wanted is reduced to read or write: VHOST_ACCESS_RO (1) passes 0, while WO (2)
    // and RW (3) both pass 1.
    case VHOST_IOTLB_MISS: return vhost_device_iotlb_miss(dev, imsg->iova, imsg->perm != VHOST_ACCESS_RO);
    case VHOST_IOTLB_ACCESS_FAIL: error_report_msg("Access failure IOTLB message type not supported"); return -ENOTSUP;
    default: error_report_msg("Unexpected IOTLB message type"); return -EINVAL;
    }
}

}  // namespace zova
