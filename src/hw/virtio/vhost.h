// Vhost: hands the data path of a virtio device to an outside agent (the host kernel, a vhost-user process or
// a vDPA device) while the device model keeps the control path. The agent reads and writes the rings in guest
// memory itself, is kicked through the queues' host notifiers and signals the guest through their guest
// notifiers.
//
// A VhostDev covers a contiguous group of one device's queues. Everything here runs in the main thread under
// the global lock; results are 0 or a negative errno.

#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/async/event_notifier.h"
#include "base/util/byte_order.h"
#include "base/util/intrusive_list.h"
#include "machine/memory/flatview.h"
#include "machine/memory/iommu.h"
#include "machine/memory/memory_listener.h"

namespace zova {

struct Error;
struct VirtIODevice;
struct VirtQueue;
struct ZOVAFile;
struct VhostDev;

// Feature bits that only vhost back ends know.
inline constexpr unsigned VHOST_F_LOG_ALL = 26;
inline constexpr unsigned VHOST_USER_F_PROTOCOL_FEATURES = 30;
inline constexpr unsigned VHOST_NET_F_VIRTIO_NET_HDR = 27;
// Back-end capability bits.
inline constexpr unsigned VHOST_BACKEND_F_IOTLB_MSG_V2 = 1;
inline constexpr unsigned VHOST_BACKEND_F_IOTLB_BATCH = 2;

/// Ends a list of feature bit numbers.
inline constexpr int VHOST_INVALID_FEATURE_BIT = 255;

inline constexpr uint64_t VHOST_LOG_PAGE = 0x1000;
inline constexpr uint64_t VHOST_LOG_CHUNK = VHOST_LOG_PAGE * 64;

enum VhostBackendType : int {
    VHOST_BACKEND_TYPE_NONE = 0,
    VHOST_BACKEND_TYPE_KERNEL = 1,
    VHOST_BACKEND_TYPE_USER = 2,
    VHOST_BACKEND_TYPE_VDPA = 3,
};

// The records of the ring operations, laid out as the kernel's vhost interface has them.
struct vhost_vring_state {
    uint32_t index;
    uint32_t num;
};
static_assert(sizeof(vhost_vring_state) == 8);

/// `fd` -1 unbinds.
struct vhost_vring_file {
    uint32_t index;
    int32_t fd;
};
static_assert(sizeof(vhost_vring_file) == 8);

inline constexpr uint32_t VHOST_VRING_F_LOG = 0;

struct vhost_vring_addr {
    uint32_t index;
    uint32_t flags;  ///< Bit 0: log writes to the used ring.
    uint64_t desc_user_addr;
    uint64_t used_user_addr;
    uint64_t avail_user_addr;
    uint64_t log_guest_addr;
};
static_assert(sizeof(vhost_vring_addr) == 40);

struct VhostMemoryRegion {
    uint64_t guest_phys_addr;
    uint64_t memory_size;
    uint64_t userspace_addr;
    uint64_t flags_padding;
};
static_assert(sizeof(VhostMemoryRegion) == 32);

/// The region table: the kernel takes the header and the regions as one block, see vhost_memory_bytes.
struct VhostMemory {
    uint32_t nregions = 0;
    uint32_t padding = 0;
    std::vector<VhostMemoryRegion> regions;
};
/// The table as the kernel reads it: the 8-byte header followed by the regions.
std::vector<uint8_t> vhost_memory_bytes(const VhostMemory& mem);

// Device IOTLB messages.
inline constexpr uint8_t VHOST_ACCESS_RO = 1;
inline constexpr uint8_t VHOST_ACCESS_WO = 2;
inline constexpr uint8_t VHOST_ACCESS_RW = 3;
inline constexpr uint8_t VHOST_IOTLB_MISS = 1;
inline constexpr uint8_t VHOST_IOTLB_UPDATE = 2;
inline constexpr uint8_t VHOST_IOTLB_INVALIDATE = 3;
inline constexpr uint8_t VHOST_IOTLB_ACCESS_FAIL = 4;
inline constexpr uint8_t VHOST_IOTLB_BATCH_BEGIN = 5;
inline constexpr uint8_t VHOST_IOTLB_BATCH_END = 6;

struct VhostIotlbMsg {
    uint64_t iova;
    uint64_t size;
    uint64_t uaddr;
    uint8_t perm;
    uint8_t type;
    uint8_t padding[6];
};
static_assert(sizeof(VhostIotlbMsg) == 32);

/// The dirty log: a word per 256 KiB chunk of guest physical space, a bit per 4 KiB page.
struct VhostLog {
    uint64_t size = 0;  ///< In 64-bit words.
    int refcnt = 0;
    int fd = -1;  ///< -1 for private memory.
    uint64_t* words = nullptr;
    bool shared = false;
};

/// The region in which a vhost-user block back end keeps its requests in flight across reconnects.
struct VhostInflight {
    int fd = -1;
    void* addr = nullptr;
    uint64_t size = 0;
    uint64_t offset = 0;
    uint16_t queue_size = 0;
};

struct VhostVirtqueue {
    // Host pointers of the three parts; behind an IOMMU the guest I/O addresses instead.
    void* desc = nullptr;
    void* avail = nullptr;
    void* used = nullptr;
    int num = 0;
    uint64_t desc_phys = 0;
    unsigned desc_size = 0;
    uint64_t avail_phys = 0;
    unsigned avail_size = 0;
    uint64_t used_phys = 0;
    unsigned used_size = 0;
    EventNotifier masked_notifier;  ///< Signalled by the back end while the queue is masked.
    bool masked = false;            ///< The back end signals masked_notifier rather than the guest's notifier.
    EventNotifier error_notifier;   ///< Only when the back end reports ring errors.
    VhostDev* dev = nullptr;
};

/// One IOMMU region a started device behind an IOMMU watches.
struct VhostIommu {
    VhostDev* hdev = nullptr;
    MemoryRegion* mr = nullptr;
    hwaddr iommu_offset = 0;
    IOMMUNotifier n;
};

/// The device model's callbacks.
struct VhostDevConfigOps {
    int (*vhost_dev_config_notifier)(VhostDev* dev) = nullptr;
};

/// The back end's operations; an empty optional slot has the meaning given at each caller.
struct VhostOps {
    VhostBackendType backend_type = VHOST_BACKEND_TYPE_NONE;
    int (*vhost_backend_init)(VhostDev* dev, void* opaque, Error** errp) = nullptr;
    int (*vhost_backend_cleanup)(VhostDev* dev) = nullptr;
    int (*vhost_backend_memslots_limit)(VhostDev* dev) = nullptr;
    int (*vhost_net_set_backend)(VhostDev* dev, vhost_vring_file* file) = nullptr;
    int (*vhost_net_set_mtu)(VhostDev* dev, uint16_t mtu) = nullptr;
    int (*vhost_scsi_set_endpoint)(VhostDev* dev, void* target) = nullptr;
    int (*vhost_scsi_clear_endpoint)(VhostDev* dev, void* target) = nullptr;
    int (*vhost_scsi_get_abi_version)(VhostDev* dev, int* version) = nullptr;
    int (*vhost_set_log_base)(VhostDev* dev, uint64_t base, VhostLog* log) = nullptr;
    int (*vhost_set_mem_table)(VhostDev* dev, VhostMemory* mem) = nullptr;
    int (*vhost_set_vring_addr)(VhostDev* dev, vhost_vring_addr* addr) = nullptr;
    int (*vhost_set_vring_endian)(VhostDev* dev, vhost_vring_state* ring) = nullptr;
    int (*vhost_set_vring_num)(VhostDev* dev, vhost_vring_state* ring) = nullptr;
    int (*vhost_set_vring_base)(VhostDev* dev, vhost_vring_state* ring) = nullptr;
    int (*vhost_get_vring_base)(VhostDev* dev, vhost_vring_state* ring) = nullptr;
    int (*vhost_set_vring_kick)(VhostDev* dev, vhost_vring_file* file) = nullptr;
    int (*vhost_set_vring_call)(VhostDev* dev, vhost_vring_file* file) = nullptr;
    int (*vhost_set_vring_err)(VhostDev* dev, vhost_vring_file* file) = nullptr;
    int (*vhost_set_vring_busyloop_timeout)(VhostDev* dev, vhost_vring_state* ring) = nullptr;
    int (*vhost_set_features)(VhostDev* dev, uint64_t features) = nullptr;
    int (*vhost_get_features)(VhostDev* dev, uint64_t* features) = nullptr;
    int (*vhost_set_backend_cap)(VhostDev* dev) = nullptr;
    int (*vhost_set_owner)(VhostDev* dev) = nullptr;
    int (*vhost_reset_device)(VhostDev* dev) = nullptr;
    int (*vhost_get_vq_index)(VhostDev* dev, int idx) = nullptr;
    int (*vhost_set_vring_enable)(VhostDev* dev, int enable) = nullptr;
    /// One ring of the group, by the device's queue number; a back end without it cannot stop a single ring.
    int (*vhost_set_single_vring_enable)(VhostDev* dev, int idx, int enable) = nullptr;
    bool (*vhost_requires_shm_log)(VhostDev* dev) = nullptr;
    int (*vhost_migration_done)(VhostDev* dev, const uint8_t* mac) = nullptr;
    bool (*vhost_backend_can_merge)(VhostDev* dev, uint64_t start1, uint64_t size1, uint64_t start2,
                                    uint64_t size2) = nullptr;
    int (*vhost_vsock_set_guest_cid)(VhostDev* dev, uint64_t cid) = nullptr;
    int (*vhost_vsock_set_running)(VhostDev* dev, int start) = nullptr;
    void (*vhost_set_iotlb_callback)(VhostDev* dev, int enabled) = nullptr;
    int (*vhost_send_device_iotlb_msg)(VhostDev* dev, VhostIotlbMsg* imsg) = nullptr;
    int (*vhost_get_config)(VhostDev* dev, uint8_t* config, uint32_t config_len, Error** errp) = nullptr;
    int (*vhost_set_config)(VhostDev* dev, const uint8_t* data, uint32_t offset, uint32_t size,
                            uint32_t flags) = nullptr;
    int (*vhost_crypto_create_session)(VhostDev* dev, void* session_info, uint64_t* session_id) = nullptr;
    int (*vhost_crypto_close_session)(VhostDev* dev, uint64_t session_id) = nullptr;
    bool (*vhost_backend_mem_section_filter)(VhostDev* dev, const MemoryRegionSection& section) = nullptr;
    int (*vhost_get_inflight_fd)(VhostDev* dev, uint16_t queue_size, VhostInflight* inflight) = nullptr;
    int (*vhost_set_inflight_fd)(VhostDev* dev, VhostInflight* inflight) = nullptr;
    int (*vhost_dev_start_op)(VhostDev* dev, bool started) = nullptr;
    int (*vhost_vq_get_addr)(VhostDev* dev, vhost_vring_addr* addr, VhostVirtqueue* vq) = nullptr;
    int (*vhost_get_device_id)(VhostDev* dev, uint32_t* dev_id) = nullptr;
    bool (*vhost_force_iommu)(VhostDev* dev) = nullptr;
};

extern const VhostOps kernel_ops;
extern const VhostOps user_ops;
/// Null until a vDPA back end is linked in.
extern const VhostOps* vdpa_ops_ptr;

/// A memory listener that knows its device.
struct VhostMemoryListener : MemoryListener {
    VhostDev* hdev = nullptr;
};

struct VhostDev {
    VirtIODevice* vdev = nullptr;
    VhostMemoryListener memory_listener;
    VhostMemoryListener iommu_listener;
    std::unique_ptr<VhostMemory> mem;
    std::vector<MemoryRegionSection> mem_sections;
    std::vector<MemoryRegionSection> tmp_sections;
    VhostVirtqueue* vqs = nullptr;
    unsigned nvqs = 0;
    int vq_index = 0;
    int vq_index_end = 0;
    int num_queues = 0;
    uint64_t features = 0;
    uint64_t acked_features = 0;
    uint64_t backend_features = 0;
    uint64_t protocol_features = 0;
    uint64_t max_queues = 0;
    uint64_t backend_cap = 0;
    bool started = false;
    /// Why the back end could not start has been told of: a guest tries again at each start of its driver, so each
    /// reason is told of once until a start succeeds.
    struct {
        bool mem_table = false;
        bool log_base = false;
        bool inflight = false;  ///< The device model's, before it starts this.
        bool device = false;    ///< The device model's own report of this failing to start.
    } start_failure_reported;
    bool log_enabled = false;
    uint64_t log_size = 0;
    Error* migration_blocker = nullptr;
    const VhostOps* vhost_ops = nullptr;
    void* opaque = nullptr;
    VhostLog* log = nullptr;
    ListLink entry;
    std::vector<std::unique_ptr<VhostIommu>> iommu_list;  ///< Newest first.
    const VhostDevConfigOps* config_ops = nullptr;
    bool listener_registered = false;
    bool iommu_listener_registered = false;
};

// ---- Life cycle, for device models ----

/// `hdev` has `vqs`, `nvqs` and `vq_index` set. On failure it has been cleaned up.
int vhost_dev_init(VhostDev* hdev, void* opaque, VhostBackendType backend_type, uint32_t busyloop_timeout,
                   Error** errp);
/// Releases what vhost_dev_init set up and zeroes the record, apart from what the device model gave.
void vhost_dev_cleanup(VhostDev* hdev);
int vhost_dev_enable_notifiers(VhostDev* hdev, VirtIODevice* vdev);
void vhost_dev_disable_notifiers(VhostDev* hdev, VirtIODevice* vdev);
int vhost_dev_start(VhostDev* hdev, VirtIODevice* vdev, bool vrings);
void vhost_dev_stop(VhostDev* hdev, VirtIODevice* vdev, bool vrings);
bool vhost_dev_is_started(const VhostDev* hdev);
/// `n` is the device's queue number.
void vhost_virtqueue_mask(VhostDev* hdev, VirtIODevice* vdev, int n, bool mask);
bool vhost_virtqueue_pending(VhostDev* hdev, int n);
int vhost_virtqueue_start(VhostDev* dev, VirtIODevice* vdev, VhostVirtqueue* vq, unsigned idx);
void vhost_virtqueue_stop(VhostDev* dev, VirtIODevice* vdev, VhostVirtqueue* vq, unsigned idx);

/// Whether the back end of `hdev` can stop one ring of a started device and start it again over other rings.
bool vhost_dev_can_reset_ring(const VhostDev* hdev);
/// A guest's reset of queue `idx` (the device's number) alone: the back end of a started device stops serving
/// that ring and gives it back. Nothing for a queue outside the group or a device not started.
void vhost_dev_virtqueue_reset(VhostDev* hdev, VirtIODevice* vdev, int idx);
/// The guest enabled queue `idx` again after its reset: the back end takes the new rings, enabled when `enable`.
/// 0 or -errno; on failure the ring stays stopped.
int vhost_dev_virtqueue_restart(VhostDev* hdev, VirtIODevice* vdev, int idx, bool enable);
/// The queue reset and enable hooks of a device whose queues are all served by the vhost device of its
/// get_vhost hook.
void vhost_device_queue_reset(VirtIODevice* vdev, uint32_t idx);
void vhost_device_queue_enable(VirtIODevice* vdev, uint32_t idx);
/// The output handler of a queue that the back end serves: the device itself takes nothing from it.
void vhost_device_no_output(VirtIODevice* vdev, VirtQueue* vq);
/// vhost_dev_virtqueue_restart for a queue's enable by the guest: a failure leaves the queue unserved, and the
/// device needs a reset.
void vhost_device_restart_ring(VhostDev* hdev, VirtIODevice* vdev, uint32_t idx, bool enable);

/// `feature_bits` ends with VHOST_INVALID_FEATURE_BIT.
uint64_t vhost_get_features(VhostDev* hdev, const int* feature_bits, uint64_t features);
void vhost_ack_features(VhostDev* hdev, const int* feature_bits, uint64_t features);

int vhost_dev_get_config(VhostDev* hdev, uint8_t* config, uint32_t config_len, Error** errp);
int vhost_dev_set_config(VhostDev* hdev, const uint8_t* data, uint32_t offset, uint32_t size, uint32_t flags);
void vhost_dev_set_config_notifier(VhostDev* hdev, const VhostDevConfigOps* ops);
int vhost_net_set_backend(VhostDev* hdev, vhost_vring_file* file);
int vhost_dev_set_vring_enable(VhostDev* hdev, int enable);

// Inflight region.
int vhost_dev_prepare_inflight(VhostDev* hdev, VirtIODevice* vdev);
int vhost_dev_get_inflight(VhostDev* hdev, uint16_t queue_size, VhostInflight* inflight);
int vhost_dev_set_inflight(VhostDev* hdev, VhostInflight* inflight);
void vhost_dev_free_inflight(VhostInflight* inflight);
void vhost_dev_save_inflight(VhostInflight* inflight, ZOVAFile* f);
int vhost_dev_load_inflight(VhostInflight* inflight, ZOVAFile* f);

// ---- Memory table, dirty log and device IOTLB ----

/// Whether every vhost device could take one more memory region.
bool vhost_has_free_slot();
int vhost_device_iotlb_miss(VhostDev* dev, uint64_t iova, int write);
VhostLog* vhost_log_get(uint64_t size, bool share);
void vhost_log_put(VhostDev* dev, bool sync);
uint64_t vhost_get_log_size(VhostDev* dev);
void vhost_dev_log_resize(VhostDev* dev, uint64_t size);
/// Switches logging on every ring of a started device.
int vhost_dev_set_log(VhostDev* dev, bool enable_log);
int vhost_dev_set_features(VhostDev* dev, bool enable_log);
/// Fills the listeners of a device; registered by vhost_dev_init.
void vhost_memory_listeners_setup(VhostDev* hdev);
/// Called from the listener: the sections of the last transaction, turned into `mem`.
void vhost_iommu_region_add(MemoryListener* listener, const MemoryRegionSection& section);
void vhost_iommu_region_del(MemoryListener* listener, const MemoryRegionSection& section);
/// Syncs the dirty log over [first, last] of one section.
void vhost_sync_dirty_bitmap(VhostDev* dev, const MemoryRegionSection* section, hwaddr first, hwaddr last);
/// Marks dirty what a log word says; the word is cleared. For tests, and for the sync above.
void vhost_dev_sync_region(VhostDev* dev, const MemoryRegionSection* section, uint64_t mfirst, uint64_t mlast,
                           uint64_t rfirst, uint64_t rlast);
/// Process-wide: regions of the most recently committed table.
unsigned vhost_used_memslots();
/// The global list of initialised devices.
IntrusiveList<VhostDev, &VhostDev::entry>& vhost_devices();
bool vhost_dev_has_iommu(VhostDev* dev);

// ---- Shared with the kernel back end and the vhost-user back-end channel ----

int vhost_backend_update_device_iotlb(VhostDev* dev, uint64_t iova, uint64_t uaddr, uint64_t len,
                                      IOMMUAccessFlags perm);
int vhost_backend_invalidate_device_iotlb(VhostDev* dev, uint64_t iova, uint64_t len);
int vhost_backend_handle_iotlb_msg(VhostDev* dev, VhostIotlbMsg* imsg);

}  // namespace zova
