// A virtio device served to the host kernel through VDUSE: the kernel owns the device towards its drivers and
// sends this process its status changes, queue-state queries and address-map updates on the device node; the
// driver's queues are read and written here, in memory the kernel hands over as file descriptors.
//
// The library uses only the C library and the kernel interface. It reports problems on standard error and
// returns negative errno values. It has no locks: one event-loop context makes every call for a device.

#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace zova {

inline constexpr unsigned VDUSE_MAX_IOVA_REGIONS = 256;
inline constexpr unsigned VDUSE_QUEUE_MAX_SIZE = 1024;
inline constexpr unsigned VDUSE_VQ_ALIGN = 4096;
inline constexpr size_t VDUSE_NAME_MAX = 256;
inline constexpr uint64_t VDUSE_API_VERSION = 0;

// Feature bits every device offers, and the ones the library reads.
inline constexpr unsigned VIRTIO_F_NOTIFY_ON_EMPTY = 24;
inline constexpr unsigned VIRTIO_RING_F_INDIRECT_DESC = 28;
inline constexpr unsigned VIRTIO_RING_F_EVENT_IDX = 29;
inline constexpr unsigned VIRTIO_F_VERSION_1 = 32;
inline constexpr unsigned VIRTIO_F_ACCESS_PLATFORM = 33;

/// The host calls on the VDUSE nodes, in one table so that tests can stand in for the kernel. Reads and writes
/// of the device node and mappings of the descriptors it hands out are ordinary ones.
struct VduseSyscalls {
    int (*open)(const char* path, int flags);
    int (*ioctl)(int fd, unsigned long request, void* arg);
};
extern VduseSyscalls vduse_syscalls;

// ---- The kernel interface ----

constexpr unsigned long vduse_ioc(unsigned dir, unsigned nr, unsigned size) {
    return (static_cast<unsigned long>(dir) << 30) | (static_cast<unsigned long>(size) << 16) | (0x81ul << 8) | nr;
}
inline constexpr unsigned VDUSE_IOC_WRITE = 1, VDUSE_IOC_READ = 2;

inline constexpr unsigned long VDUSE_SET_API_VERSION = vduse_ioc(VDUSE_IOC_WRITE, 0x01, 8);
inline constexpr unsigned long VDUSE_CREATE_DEV = vduse_ioc(VDUSE_IOC_WRITE, 0x02, 336);
inline constexpr unsigned long VDUSE_DESTROY_DEV = vduse_ioc(VDUSE_IOC_WRITE, 0x03, 256);
inline constexpr unsigned long VDUSE_IOTLB_GET_FD = vduse_ioc(VDUSE_IOC_READ | VDUSE_IOC_WRITE, 0x10, 32);
inline constexpr unsigned long VDUSE_DEV_GET_FEATURES = vduse_ioc(VDUSE_IOC_READ, 0x11, 8);
inline constexpr unsigned long VDUSE_DEV_SET_CONFIG = vduse_ioc(VDUSE_IOC_WRITE, 0x12, 8);
inline constexpr unsigned long VDUSE_DEV_INJECT_CONFIG_IRQ = vduse_ioc(0, 0x13, 0);
inline constexpr unsigned long VDUSE_VQ_SETUP = vduse_ioc(VDUSE_IOC_WRITE, 0x14, 32);
inline constexpr unsigned long VDUSE_VQ_GET_INFO = vduse_ioc(VDUSE_IOC_READ | VDUSE_IOC_WRITE, 0x15, 48);
inline constexpr unsigned long VDUSE_VQ_SETUP_KICKFD = vduse_ioc(VDUSE_IOC_WRITE, 0x16, 8);
inline constexpr unsigned long VDUSE_VQ_INJECT_IRQ = vduse_ioc(VDUSE_IOC_WRITE, 0x17, 4);
static_assert(VDUSE_SET_API_VERSION == 0x40088101 && VDUSE_CREATE_DEV == 0x41508102 &&
              VDUSE_DESTROY_DEV == 0x41008103 && VDUSE_IOTLB_GET_FD == 0xc0208110 &&
              VDUSE_DEV_GET_FEATURES == 0x80088111 && VDUSE_DEV_SET_CONFIG == 0x40088112 &&
              VDUSE_DEV_INJECT_CONFIG_IRQ == 0x8113 && VDUSE_VQ_SETUP == 0x40208114 &&
              VDUSE_VQ_GET_INFO == 0xc0308115 && VDUSE_VQ_SETUP_KICKFD == 0x40088116 &&
              VDUSE_VQ_INJECT_IRQ == 0x40048117);

/// The creation record; the configuration bytes follow it.
struct VduseDevConfig {
    char name[VDUSE_NAME_MAX];
    uint32_t vendor_id;
    uint32_t device_id;
    uint64_t features;
    uint32_t vq_num;
    uint32_t vq_align;
    uint32_t reserved[13];
    uint32_t config_size;
    uint8_t config[];
};
static_assert(sizeof(VduseDevConfig) == 336);

inline constexpr uint8_t VDUSE_ACCESS_RO = 1, VDUSE_ACCESS_WO = 2, VDUSE_ACCESS_RW = 3;

struct VduseIotlbEntry {
    uint64_t offset;
    uint64_t start;
    uint64_t last;
    uint8_t perm;
    uint8_t padding[7];
};
static_assert(sizeof(VduseIotlbEntry) == 32);

/// The bytes follow it.
struct VduseConfigData {
    uint32_t offset;
    uint32_t length;
    uint8_t buffer[];
};
static_assert(sizeof(VduseConfigData) == 8);

struct VduseVqConfig {
    uint32_t index;
    uint16_t max_size;
    uint16_t reserved[13];
};
static_assert(sizeof(VduseVqConfig) == 32);

struct VduseVqInfo {
    uint32_t index;
    uint32_t num;
    uint64_t desc_addr;
    uint64_t driver_addr;
    uint64_t device_addr;
    uint16_t avail_index;  ///< Of the split-ring state; the packed state shares these 8 bytes.
    uint16_t packed_state[3];
    uint8_t ready;
    uint8_t padding[7];
};
static_assert(sizeof(VduseVqInfo) == 48 && offsetof(VduseVqInfo, ready) == 40);

inline constexpr int VDUSE_EVENTFD_DEASSIGN = -1;

struct VduseVqEventfd {
    uint32_t index;
    int32_t fd;
};
static_assert(sizeof(VduseVqEventfd) == 8);

inline constexpr uint32_t VDUSE_GET_VQ_STATE = 0, VDUSE_SET_STATUS = 1, VDUSE_UPDATE_IOTLB = 2;
inline constexpr uint32_t VDUSE_REQ_RESULT_OK = 0, VDUSE_REQ_RESULT_FAILED = 1;

struct VduseDevRequest {
    uint32_t type;
    uint32_t request_id;
    uint32_t reserved[4];
    union {
        struct {
            uint32_t index;
            uint16_t avail_index;
        } vq_state;
        uint8_t status;
        struct {
            uint64_t start;
            uint64_t last;
        } iova;
        uint32_t padding[32];
    };
};
static_assert(sizeof(VduseDevRequest) == 152 && offsetof(VduseDevRequest, iova) == 24);

struct VduseDevResponse {
    uint32_t request_id;
    uint32_t result;
    uint32_t reserved[4];
    union {
        struct {
            uint32_t index;
            uint16_t avail_index;
        } vq_state;
        uint32_t padding[32];
    };
};
static_assert(sizeof(VduseDevResponse) == 152 && offsetof(VduseDevResponse, vq_state) == 24);

// ---- The reconnect log: one block per queue, in host byte order ----

struct VduseDescState {
    uint8_t inflight;
    uint8_t padding[5];
    uint16_t next;
    uint64_t counter;
};
static_assert(sizeof(VduseDescState) == 16);

struct VduseVirtqLogInflight {
    uint64_t features;
    uint16_t version;
    uint16_t desc_num;
    uint16_t last_batch_head;
    uint16_t used_idx;
    VduseDescState desc[VDUSE_QUEUE_MAX_SIZE];
};

inline constexpr size_t VDUSE_VQ_LOG_SIZE = (sizeof(VduseVirtqLogInflight) + 63) / 64 * 64;
static_assert(VDUSE_VQ_LOG_SIZE == 16448);

// ---- The library ----

struct VduseDev;
struct VduseVirtq;

struct VduseOps {
    /// A queue has started: its kick descriptor is ready to be watched.
    void (*enable_queue)(VduseDev* dev, VduseVirtq* vq);
    /// Called before the kick descriptor is closed.
    void (*disable_queue)(VduseDev* dev, VduseVirtq* vq);
};

/// The head of every record that a pop returns. The buffers lie in the same allocation, which the caller frees
/// with free().
struct VduseVirtqElement {
    unsigned index;
    unsigned out_num;
    unsigned in_num;
    iovec* in_sg;
    iovec* out_sg;
};

/// The features every device must offer.
uint64_t vduse_base_features();

/// Creates the device in the kernel, or takes over the existing one of that name; null on failure.
VduseDev* vduse_dev_create(const char* name, uint32_t device_id, uint32_t vendor_id, uint64_t features,
                           uint16_t num_queues, uint32_t config_size, const char* config, const VduseOps* ops,
                           void* priv);
/// Opens a device that someone else created.
VduseDev* vduse_dev_open_name(const char* name, uint16_t num_queues, const VduseOps* ops, void* priv);
/// Takes over an already open device descriptor.
VduseDev* vduse_dev_open_fd(int fd, uint16_t num_queues, const VduseOps* ops, void* priv);
/// Frees the device; one this library created is destroyed in the kernel too, which fails with -EBUSY while
/// the kernel still uses it. No queue may have elements in use.
int vduse_dev_release(VduseDev* dev);

int vduse_dev_setup_vq(VduseDev* dev, int index, int max_size);
/// Maps the reconnect log at `filename`. A device without its log must not run queues.
int vduse_dev_attach_log(VduseDev* dev, const char* filename);
int vduse_dev_write_config(VduseDev* dev, uint32_t size, uint32_t offset, const char* buffer);
/// Handles one kernel request; the caller calls it whenever the device descriptor is readable. A reset or an
/// address-map update that arrives while elements are in use is answered once they have all been returned.
int vduse_dev_process_request(VduseDev* dev);

int vduse_dev_fd(const VduseDev* dev);
VduseVirtq* vduse_dev_vq(VduseDev* dev, int index);
void* vduse_dev_priv(const VduseDev* dev);
VduseDev* vduse_vq_dev(const VduseVirtq* vq);
int vduse_vq_fd(const VduseVirtq* vq);
/// The number of entries of the queue's rings.
unsigned vduse_queue_size(const VduseVirtq* vq);

/// The process address of a driver address, with `plen` cut to what is contiguous there; null when the kernel
/// has no memory for it.
void* vduse_iova_to_va(VduseDev* dev, uint64_t* plen, uint64_t iova);

/// Maps the queue's three rings at these driver addresses; -EINVAL leaves it without rings.
int vduse_queue_update_vring(VduseVirtq* vq, uint64_t desc_addr, uint64_t avail_addr, uint64_t used_addr);
/// A record of `sz` bytes (at least an element) for the next request, or null.
void* vduse_queue_pop(VduseVirtq* vq, size_t sz);
/// Returns a request to the driver; the caller still frees the record.
void vduse_queue_push(VduseVirtq* vq, const VduseVirtqElement* elem, unsigned len);
/// Forgets a request that the user drops without completing it; the caller still frees the record. It stays in
/// flight in the reconnect log, and a process that takes the device over resubmits it.
void vduse_queue_drop(VduseVirtq* vq, const VduseVirtqElement* elem);
void vduse_queue_notify(VduseVirtq* vq);

}  // namespace zova
