// Virtio devices: the device base type with its features, status and configuration space, the virtqueues that
// the guest shares with a device model, and the bus through which a device reaches its transport.

#pragma once

#include <sys/uio.h>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/async/event_notifier.h"
#include "base/util/byte_order.h"
#include "base/util/callback.h"
#include "base/vmstate/field_types.h"
#include "base/vmstate/vmstate.h"
#include "machine/device/bus.h"
#include "machine/device/device.h"
#include "machine/memory/address_space_cache.h"
#include "machine/memory/memory_listener.h"

namespace zova {

struct AddressSpace;
struct AioContext;
struct MemoryRegion;
struct VMStateChangeEntry;
struct VMStateDescription;
struct ZOVAFile;
struct VirtIODevice;
struct VirtQueue;
struct VhostDev;

inline constexpr unsigned VIRTIO_QUEUE_MAX = 1024;
inline constexpr uint16_t VIRTIO_NO_VECTOR = 0xffff;

// Feature bits.
inline constexpr unsigned VIRTIO_F_NOTIFY_ON_EMPTY = 24;
inline constexpr unsigned VIRTIO_F_ANY_LAYOUT = 27;
inline constexpr unsigned VIRTIO_RING_F_INDIRECT_DESC = 28;
inline constexpr unsigned VIRTIO_RING_F_EVENT_IDX = 29;
inline constexpr unsigned VIRTIO_F_BAD_FEATURE = 30;
inline constexpr unsigned VIRTIO_F_VERSION_1 = 32;
inline constexpr unsigned VIRTIO_F_IOMMU_PLATFORM = 33;
inline constexpr unsigned VIRTIO_F_RING_PACKED = 34;
inline constexpr unsigned VIRTIO_F_RING_RESET = 40;

// Status bits.
inline constexpr uint8_t VIRTIO_CONFIG_S_ACKNOWLEDGE = 1;
inline constexpr uint8_t VIRTIO_CONFIG_S_DRIVER = 2;
inline constexpr uint8_t VIRTIO_CONFIG_S_DRIVER_OK = 4;
inline constexpr uint8_t VIRTIO_CONFIG_S_FEATURES_OK = 8;
inline constexpr uint8_t VIRTIO_CONFIG_S_NEEDS_RESET = 0x40;
inline constexpr uint8_t VIRTIO_CONFIG_S_FAILED = 0x80;

// Descriptor flags.
inline constexpr uint16_t VRING_DESC_F_NEXT = 1;
inline constexpr uint16_t VRING_DESC_F_WRITE = 2;
inline constexpr uint16_t VRING_DESC_F_INDIRECT = 4;
inline constexpr uint16_t VRING_AVAIL_F_NO_INTERRUPT = 1;
inline constexpr uint16_t VRING_USED_F_NO_NOTIFY = 1;

enum VirtioDeviceEndian : uint8_t {
    VIRTIO_DEVICE_ENDIAN_UNKNOWN = 0,
    VIRTIO_DEVICE_ENDIAN_LITTLE = 1,
    VIRTIO_DEVICE_ENDIAN_BIG = 2,
};

inline constexpr const char* TYPE_VIRTIO_DEVICE = "virtio-device";
inline constexpr const char* TYPE_VIRTIO_BUS = "virtio-bus";

/// A chain taken from a queue. A device's request record starts with it; the four arrays follow the record in
/// the same allocation, which is released with virtqueue_element_free.
struct VirtQueueElement {
    uint32_t index = 0;
    uint32_t len = 0;
    uint32_t desc_count = 0;
    uint32_t out_num = 0;
    uint32_t in_num = 0;
    uint64_t* in_addr = nullptr;
    uint64_t* out_addr = nullptr;
    iovec* in_segments = nullptr;
    iovec* out_segments = nullptr;
};

void virtqueue_element_free(VirtQueueElement* elem);

/// The three ring areas as mapped when the ring addresses were set.
struct VRingMemoryRegionCaches {
    AddressSpaceCache desc;
    AddressSpaceCache avail;
    AddressSpaceCache used;
};

struct VRing {
    uint32_t num = 0;  ///< 0 for a slot that is not in use.
    uint32_t num_default = 0;
    uint32_t align = 4096;
    uint64_t desc = 0;
    uint64_t avail = 0;
    uint64_t used = 0;
    VRingMemoryRegionCaches* caches = nullptr;
};

using VirtIOHandleOutput = void (*)(VirtIODevice* vdev, VirtQueue* vq);

struct VirtQueue {
    VRing vring;
    std::vector<VirtQueueElement> used_elements;  ///< For packed rings; as long as the largest ring.
    uint16_t last_avail_idx = 0;
    bool last_avail_wrap_counter = true;
    uint16_t shadow_avail_idx = 0;
    bool shadow_avail_wrap_counter = true;
    uint16_t used_idx = 0;
    bool used_wrap_counter = true;
    uint16_t signalled_used = 0;
    bool signalled_used_valid = false;
    bool notification_enabled = true;
    uint16_t queue_index = 0;
    uint32_t inuse = 0;
    uint16_t vector = VIRTIO_NO_VECTOR;
    VirtIOHandleOutput output_handler = nullptr;
    VirtIODevice* vdev = nullptr;
    EventNotifier guest_notifier;  ///< Signalled in place of the interrupt, by vhost or an IOThread.
    EventNotifier host_notifier;   ///< Signalled in place of running the handler, when active.
    bool host_notifier_active = false;
    /// While the host notifier is attached to an IOThread's context: that context, whose thread alone then runs
    /// the queue's handlers, and whether it polls the queue. Set and cleared with the attachment.
    AioContext* served_in = nullptr;
    bool served_polled = false;
    VirtQueue* next_in_vector = nullptr;
};

/// Rebuilds the ring caches of its device when the device's address space changes.
struct VirtioMemoryListener : MemoryListener {
    VirtIODevice* vdev = nullptr;
};

struct VirtIODevice : Device {
    std::string name;
    /// The driver writes it in the main loop, under the big lock; an I/O thread whose queue finds an error sets
    /// VIRTIO_CONFIG_S_NEEDS_RESET in it meanwhile, which stays until a reset.
    std::atomic<uint8_t> status = 0;
    std::atomic<uint8_t> isr = 0;
    uint16_t queue_sel = 0;
    uint64_t guest_features = 0;
    uint64_t host_features = 0;
    uint64_t backend_features = 0;
    std::vector<uint8_t> config;  ///< Its size is the configuration length.
    uint16_t config_vector = VIRTIO_NO_VECTOR;
    uint32_t config_generation = 0;
    int vector_count = 0;
    std::unique_ptr<VirtQueue[]> vq;
    uint16_t device_id = 0;
    bool vm_running = true;
    /// Set by an error in the main loop or in an I/O thread that serves a queue; cleared only by a reset, once no
    /// I/O thread serves the queues. A queue of a broken device offers nothing.
    std::atomic<bool> broken = false;
    /// The formats of the errors that `virtio_error` has printed for this device, each printed once in its life.
    std::vector<const char*> errors_reported;
    bool use_disabled_flag = true;
    bool disabled = false;
    bool use_started = true;
    bool started = false;
    bool start_on_kick = false;
    bool disable_legacy_check = false;
    bool vhost_started = false;
    std::string bus_name;
    uint8_t device_endian = VIRTIO_DEVICE_ENDIAN_LITTLE;
    bool use_guest_notifier_mask = true;
    /// Where rings and buffers are; the transport's plug sets it.
    AddressSpace* dma_address_space = nullptr;
    std::vector<VirtQueue*> vector_queue_lists;  ///< Heads of the per-vector queue lists.
    VirtioMemoryListener memory_listener;
    VMStateChangeEntry* run_state_handler = nullptr;
};

struct VirtioDeviceClass : DeviceClass {
    void (*realize)(VirtIODevice* vdev, Error** errp) = nullptr;
    void (*unrealize)(VirtIODevice* vdev) = nullptr;
    uint64_t (*get_features)(VirtIODevice* vdev, uint64_t requested, Error** errp) = nullptr;
    uint64_t (*bad_features)(VirtIODevice* vdev) = nullptr;
    void (*set_features)(VirtIODevice* vdev, uint64_t features) = nullptr;
    int (*validate_features)(VirtIODevice* vdev) = nullptr;
    void (*get_config)(VirtIODevice* vdev, uint8_t* config) = nullptr;
    void (*set_config)(VirtIODevice* vdev, const uint8_t* config) = nullptr;
    void (*reset)(VirtIODevice* vdev) = nullptr;
    void (*set_status)(VirtIODevice* vdev, uint8_t status) = nullptr;
    void (*queue_reset)(VirtIODevice* vdev, uint32_t queue_index) = nullptr;
    void (*queue_enable)(VirtIODevice* vdev, uint32_t queue_index) = nullptr;
    /// Offered only through a legacy interface.
    uint64_t legacy_only_features = 0;
    bool (*guest_notifier_pending)(VirtIODevice* vdev, int n) = nullptr;
    void (*guest_notifier_mask)(VirtIODevice* vdev, int n, bool mask) = nullptr;
    /// Move kicks to the host notifiers and back; 0 or a negative errno. The defaults assign every queue's.
    int (*start_ioeventfd)(VirtIODevice* vdev) = nullptr;
    void (*stop_ioeventfd)(VirtIODevice* vdev) = nullptr;
    /// A device's own state in the "virtio" field: a hand-written stream or a description, never both.
    void (*save)(VirtIODevice* vdev, ZOVAFile* f) = nullptr;
    int (*load)(VirtIODevice* vdev, ZOVAFile* f, int version_id) = nullptr;
    int (*post_load)(VirtIODevice* vdev) = nullptr;
    const VMStateDescription* vmsd = nullptr;
    /// Whether a failover primary's unplug is still under way; the standby network card sets it.
    bool (*primary_unplug_pending)(void* opaque) = nullptr;
    /// The vhost device that serves the queues, for the monitor; null without one.
    VhostDev* (*get_vhost)(VirtIODevice* vdev) = nullptr;
};

inline constexpr ObjectCast<VirtIODevice> VIRTIO_DEVICE{TYPE_VIRTIO_DEVICE};
inline constexpr ClassOf<VirtioDeviceClass> VIRTIO_DEVICE_GET_CLASS{TYPE_VIRTIO_DEVICE};

/// The bus between a transport (its parent device) and the one virtio device plugged into it.
struct VirtioBus : Bus {
    bool ioeventfd_started = false;  ///< Host notifiers are wanted for the plugged device.
    int ioeventfd_grabbed = 0;       ///< Claims by vhost; while there are any the core leaves the notifiers alone.
};

struct VirtioBusClass : BusClass {
    /// Raises the interrupt of `vector`, or, for a transport with one line, recomputes it.
    void (*notify)(Device* transport, uint16_t vector) = nullptr;
    /// Called before the device's features are read; a modern transport adds its own.
    void (*pre_plugged)(Device* transport, Error** errp) = nullptr;
    void (*device_plugged)(Device* transport, Error** errp) = nullptr;
    void (*device_unplugged)(Device* transport) = nullptr;
    /// Null where the queue counts as enabled once its descriptor address is set.
    bool (*queue_enabled)(Device* transport, int n) = nullptr;
    int (*query_nvectors)(Device* transport) = nullptr;
    AddressSpace* (*get_dma_as)(Device* transport) = nullptr;
    bool has_variable_vring_alignment = false;
    bool (*query_guest_notifiers)(Device* transport) = nullptr;
    int (*set_host_notifier_mr)(Device* transport, int n, MemoryRegion* mr, bool assign) = nullptr;
    void (*vmstate_change)(Device* transport, bool running) = nullptr;
    bool (*iommu_enabled)(Device* transport) = nullptr;
    /// For vhost: opens (or closes) the guest notifiers of the first `count` queues. 0 or a negative errno.
    int (*set_guest_notifiers)(Device* transport, int count, bool assign) = nullptr;
    bool (*ioeventfd_enabled)(Device* transport) = nullptr;
    int (*ioeventfd_assign)(Device* transport, EventNotifier* notifier, int n, bool assign) = nullptr;
    // The transport's part of the device's saved state.
    void (*save_config)(Device* transport, ZOVAFile* f) = nullptr;
    int (*load_config)(Device* transport, ZOVAFile* f) = nullptr;
    void (*save_queue)(Device* transport, int n, ZOVAFile* f) = nullptr;
    int (*load_queue)(Device* transport, int n, ZOVAFile* f) = nullptr;
    bool (*has_extra_state)(Device* transport) = nullptr;
    void (*save_extra_state)(Device* transport, ZOVAFile* f) = nullptr;
    int (*load_extra_state)(Device* transport, ZOVAFile* f) = nullptr;
};

inline constexpr ClassOf<VirtioBusClass> VIRTIO_BUS_GET_CLASS{TYPE_VIRTIO_BUS};

/// The device on the bus, or null.
VirtIODevice* virtio_bus_get_device(VirtioBus* bus);
/// Stops the host notifiers and resets the plugged device, if there is one.
void virtio_bus_reset(VirtioBus* bus);
void virtio_bus_device_plugged(VirtIODevice* vdev, Error** errp);
/// The realized devices, oldest first. Main thread.
std::vector<VirtIODevice*>& virtio_device_list();
void virtio_bus_device_unplugged(VirtIODevice* vdev);
// These need a plugged device.
uint16_t virtio_bus_get_vdev_id(VirtioBus* bus);
size_t virtio_bus_get_vdev_config_len(VirtioBus* bus);
uint64_t virtio_bus_get_vdev_bad_features(VirtioBus* bus);
void virtio_bus_get_vdev_config(VirtioBus* bus, uint8_t* config);
void virtio_bus_set_vdev_config(VirtioBus* bus, const uint8_t* config);
/// Host notifiers: started when the core wants them, grabbed while vhost owns them.
int virtio_bus_grab_ioeventfd(VirtioBus* bus);
void virtio_bus_release_ioeventfd(VirtioBus* bus);
int virtio_bus_start_ioeventfd(VirtioBus* bus);
void virtio_bus_stop_ioeventfd(VirtioBus* bus);
bool virtio_bus_ioeventfd_enabled(VirtioBus* bus);
int virtio_bus_set_host_notifier(VirtioBus* bus, int n, bool assign);
void virtio_bus_cleanup_host_notifier(VirtioBus* bus, int n);
bool virtio_bus_device_iommu_enabled(VirtIODevice* vdev);
int virtio_device_start_ioeventfd(VirtIODevice* vdev);
int virtio_device_grab_ioeventfd(VirtIODevice* vdev);
void virtio_device_release_ioeventfd(VirtIODevice* vdev);
bool virtio_device_ioeventfd_enabled(VirtIODevice* vdev);
/// The class defaults: every used queue's host notifier, read in the main loop.
int virtio_device_start_ioeventfd_impl(VirtIODevice* vdev);
void virtio_device_stop_ioeventfd_impl(VirtIODevice* vdev);
inline EventNotifier* virtio_queue_get_host_notifier(VirtQueue* vq) { return &vq->host_notifier; }
void virtio_queue_set_host_notifier_enabled(VirtQueue* vq, bool enabled);
void virtio_queue_host_notifier_read(EventNotifier* notifier);
/// Moves the queue's host notifier to an IOThread's context, with or without polling, and back.
void virtio_queue_aio_attach_host_notifier(VirtQueue* vq, AioContext* ctx);
void virtio_queue_aio_attach_host_notifier_no_poll(VirtQueue* vq, AioContext* ctx);
void virtio_queue_aio_detach_host_notifier(VirtQueue* vq, AioContext* ctx);
/// Runs `change` to the queue where none of its handlers runs meanwhile: in the thread of the IOThread that serves
/// it, between two of that thread's callbacks, and otherwise here, where the big lock keeps the main loop's
/// handlers out. The caller is that thread, or holds the big lock and no context's lock.
void virtio_queue_change_unserved(VirtQueue* vq, const Closure<void()>& change);
int virtio_queue_set_host_notifier_mr(VirtIODevice* vdev, int n, MemoryRegion* mr, bool assign);

// ---- Saved state ----

int virtio_save(VirtIODevice* vdev, ZOVAFile* f);
int virtio_load(VirtIODevice* vdev, ZOVAFile* f, int version_id);
extern const VMStateInfoFor<VirtIODevice> vmstate_info_virtio;
/// The one field of a virtio device's description that carries all of its state.
#define VMSTATE_VIRTIO_DEVICE(Record) VMSTATE_WHOLE(Record, "virtio", ::zova::vmstate_info_virtio)

/// A request in flight, saved by the device that holds it.
void zova_put_virtqueue_element(VirtIODevice* vdev, ZOVAFile* f, const VirtQueueElement* elem);
/// Null, with the stream's error set, when the record is bad.
VirtQueueElement* zova_get_virtqueue_element(VirtIODevice* vdev, ZOVAFile* f, size_t size);
/// Maps the segments of an element that was loaded. False, with the error printed and nothing left mapped, where a
/// segment does not map whole.
[[nodiscard]] bool virtqueue_map(VirtIODevice* vdev, VirtQueueElement* elem);

// ---- Device core ----

/// A configuration layout whose length depends on the features: each row's end counts when its features are
/// offered. The table ends with a row whose mask is 0.
struct VirtIOFeature {
    uint64_t flags;
    size_t end;
};
struct VirtIOConfigSizeParams {
    size_t min_size;
    size_t max_size;
    const VirtIOFeature* feature_sizes;
};
size_t virtio_get_config_size(const VirtIOConfigSizeParams* params, uint64_t host_features);

/// Makes `vdev`, a member of a PCI proxy, the proxy's child "virtio-backend" and shows its settings on the proxy.
void virtio_instance_init_common(Object* proxy_obj, VirtIODevice* vdev, size_t vdev_size, const char* vdev_name);
void virtio_init(VirtIODevice* vdev, uint16_t device_id, size_t config_size);
void virtio_cleanup(VirtIODevice* vdev);
[[gnu::format(printf, 2, 3)]] void virtio_error(VirtIODevice* vdev, const char* format, ...);
bool virtio_legacy_allowed(const VirtIODevice* vdev);
inline bool virtio_legacy_check_disabled(const VirtIODevice* vdev) { return vdev->disable_legacy_check; }
void virtio_device_set_child_bus_name(VirtIODevice* vdev, std::string_view bus_name);

inline bool virtio_has_feature(uint64_t features, unsigned bit) { return (features >> bit) & 1; }
inline bool virtio_vdev_has_feature(const VirtIODevice* vdev, unsigned bit) {
    return virtio_has_feature(vdev->guest_features, bit);
}
inline bool virtio_host_has_feature(const VirtIODevice* vdev, unsigned bit) {
    return virtio_has_feature(vdev->host_features, bit);
}
/// Whether the device's fields are big-endian: only for a legacy driver on a big-endian guest.
inline bool virtio_is_big_endian(const VirtIODevice* vdev) {
    return !virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1) && vdev->device_endian == VIRTIO_DEVICE_ENDIAN_BIG;
}
/// Converts a device field between the host's order and the device's, in either direction.
template <class T>
T virtio_tswap(const VirtIODevice* vdev, T value) {
    return virtio_is_big_endian(vdev) ? byte_swap(value) : value;
}
bool virtio_device_started(const VirtIODevice* vdev, uint8_t status);
bool virtio_device_disabled(const VirtIODevice* vdev);

VirtQueue* virtio_add_queue(VirtIODevice* vdev, int queue_size, VirtIOHandleOutput handler);
void virtio_delete_queue(VirtQueue* vq);
void virtio_del_queue(VirtIODevice* vdev, int n);
int virtio_get_num_queues(const VirtIODevice* vdev);
VirtQueue* virtio_get_queue(VirtIODevice* vdev, int n);
inline int virtio_get_queue_index(const VirtQueue* vq) { return vq->queue_index; }
int virtio_queue_get_num(VirtIODevice* vdev, int n);
int virtio_queue_get_max_num(VirtIODevice* vdev, int n);
void virtio_queue_set_num(VirtIODevice* vdev, int n, int num);
void virtio_queue_set_addr(VirtIODevice* vdev, int n, uint64_t addr);
void virtio_queue_set_align(VirtIODevice* vdev, int n, int align);
void virtio_queue_set_rings(VirtIODevice* vdev, int n, uint64_t desc, uint64_t avail, uint64_t used);
void virtio_queue_update_rings(VirtIODevice* vdev, int n);
void virtio_init_region_cache(VirtIODevice* vdev, int n);
bool virtio_queue_enabled(VirtIODevice* vdev, int n);
bool virtio_queue_enabled_legacy(VirtIODevice* vdev, int n);
void virtio_queue_enable(VirtIODevice* vdev, uint32_t n);
void virtio_queue_reset(VirtIODevice* vdev, uint32_t n);
uint64_t virtio_queue_get_desc_addr(VirtIODevice* vdev, int n);
uint64_t virtio_queue_get_avail_addr(VirtIODevice* vdev, int n);
uint64_t virtio_queue_get_used_addr(VirtIODevice* vdev, int n);
uint64_t virtio_queue_get_desc_size(VirtIODevice* vdev, int n);
uint64_t virtio_queue_get_avail_size(VirtIODevice* vdev, int n);
uint64_t virtio_queue_get_used_size(VirtIODevice* vdev, int n);

/// The features that the driver accepts; -EINVAL once it has set FEATURES_OK or DRIVER_OK or started the device by
/// a kick, since the queues (and an I/O thread that serves them) go by the features until a reset.
int virtio_set_features(VirtIODevice* vdev, uint64_t value);
int virtio_set_features_nocheck(VirtIODevice* vdev, uint64_t value);
int virtio_set_status(VirtIODevice* vdev, uint8_t value);
/// Whether a transport takes the status that the driver writes. A driver sets the bits one after the other and
/// clears them only all at once, by a reset: a value that clears some of them is not taken, so that the features
/// and the queues that an I/O thread may be serving stay as they are, and a version 1 device then needs a reset.
bool virtio_driver_status_allowed(VirtIODevice* vdev, uint8_t value);
void virtio_reset(VirtIODevice* vdev);

uint32_t virtio_config_readb(VirtIODevice* vdev, uint32_t addr);
uint32_t virtio_config_readw(VirtIODevice* vdev, uint32_t addr);
uint32_t virtio_config_readl(VirtIODevice* vdev, uint32_t addr);
void virtio_config_writeb(VirtIODevice* vdev, uint32_t addr, uint32_t data);
void virtio_config_writew(VirtIODevice* vdev, uint32_t addr, uint32_t data);
void virtio_config_writel(VirtIODevice* vdev, uint32_t addr, uint32_t data);
uint32_t virtio_config_modern_readb(VirtIODevice* vdev, uint32_t addr);
uint32_t virtio_config_modern_readw(VirtIODevice* vdev, uint32_t addr);
uint32_t virtio_config_modern_readl(VirtIODevice* vdev, uint32_t addr);
void virtio_config_modern_writeb(VirtIODevice* vdev, uint32_t addr, uint32_t data);
void virtio_config_modern_writew(VirtIODevice* vdev, uint32_t addr, uint32_t data);
void virtio_config_modern_writel(VirtIODevice* vdev, uint32_t addr, uint32_t data);

void virtio_set_isr(VirtIODevice* vdev, uint8_t bits);
void virtio_notify_vector(VirtIODevice* vdev, uint16_t vector);
void virtio_notify(VirtIODevice* vdev, VirtQueue* vq);
/// From any thread: the interrupt goes through the queue's guest notifier.
void virtio_notify_irqfd(VirtIODevice* vdev, VirtQueue* vq);
void virtio_queue_set_guest_notifier_fd_handler(VirtQueue* vq, bool assign, bool with_irqfd);
inline EventNotifier* virtio_queue_get_guest_notifier(VirtQueue* vq) { return &vq->guest_notifier; }
void virtio_notify_config(VirtIODevice* vdev);
void virtio_update_irq(VirtIODevice* vdev);
uint16_t virtio_queue_vector(VirtIODevice* vdev, int n);
void virtio_queue_set_vector(VirtIODevice* vdev, int n, uint16_t vector);
VirtQueue* virtio_vector_first_queue(VirtIODevice* vdev, uint16_t vector);
VirtQueue* virtio_vector_next_queue(VirtQueue* vq);
void virtio_queue_notify(VirtIODevice* vdev, int n);
/// For a handler that stops after a bounded batch with requests left: runs the queue's handler again later, from
/// the queue's event loop when its notifier is in use, else from a bottom half of the main loop, so that one
/// notification never holds its thread (and the big lock) for as long as the guest keeps the ring full.
void virtio_queue_notify_later(VirtIODevice* vdev, VirtQueue* vq);

/// One run of a queue's handler that answers each request before it takes the next: it takes at most a ring's worth
/// of elements, and when it ends with more in the ring the handler runs again later (virtio_queue_notify_later).
class [[nodiscard]] VirtQueueRun {
public:
    VirtQueueRun(VirtIODevice* vdev, VirtQueue* vq);
    VirtQueueRun(const VirtQueueRun&) = delete;
    VirtQueueRun& operator=(const VirtQueueRun&) = delete;
    ~VirtQueueRun();

    /// The next element (virtqueue_pop), or none once the run has taken its share.
    VirtQueueElement* pop(size_t size);

private:
    VirtIODevice* vdev_;
    VirtQueue* vq_;
    int left_;
};

// ---- Virtqueues ----

/// Null when the queue is empty, the device is broken or disabled, or the chain was bad (the device is then
/// broken). `size` is that of the caller's record, which starts with the element.
VirtQueueElement* virtqueue_pop(VirtQueue* vq, size_t size);
/// Returns the element with `len` in its used entry: the bytes that the device wrote from the start of its
/// device-writable buffers, which are also what the unmap takes to the guest's memory.
void virtqueue_push(VirtQueue* vq, const VirtQueueElement* elem, unsigned len);
/// The same for a device that also wrote beyond the `len` bytes it reports, as a status byte at the end of the
/// buffers: the first `written` bytes of them go to the guest's memory.
void virtqueue_push_written(VirtQueue* vq, const VirtQueueElement* elem, unsigned len, size_t written);
void virtqueue_fill(VirtQueue* vq, const VirtQueueElement* elem, unsigned len, unsigned idx);
void virtqueue_flush(VirtQueue* vq, unsigned count);
void virtqueue_detach_element(VirtQueue* vq, const VirtQueueElement* elem, unsigned len);
void virtqueue_unpop(VirtQueue* vq, const VirtQueueElement* elem, unsigned len);
/// Ends the mapping of the element's buffer `index` (of its device-writable ones when `in`, else of its readable
/// ones) before the element is answered, for a device that moves that buffer's data by its guest address instead:
/// a mapping of memory that is not RAM holds the process's one bounce buffer, which the transfer then needs. Nothing
/// is written back to the buffer, and the answer leaves it alone.
void virtqueue_unmap_segment(VirtIODevice* vdev, VirtQueueElement* elem, bool in, unsigned index);
bool virtqueue_rewind(VirtQueue* vq, unsigned num);
/// Answers the buffers that the guest offers without using them, at most a ring's worth: a guest on another CPU
/// that offers each again as soon as it is answered would otherwise hold the caller for as long as it likes. The
/// number answered.
unsigned virtqueue_drop_all(VirtQueue* vq);
void virtqueue_get_avail_bytes(VirtQueue* vq, unsigned* in_bytes, unsigned* out_bytes, unsigned max_in_bytes,
                               unsigned max_out_bytes);
bool virtqueue_avail_bytes(VirtQueue* vq, unsigned in_bytes, unsigned out_bytes);
bool virtio_queue_empty(VirtQueue* vq);
bool virtio_queue_ready(VirtQueue* vq);
void virtio_queue_set_notification(VirtQueue* vq, bool enable);
bool virtio_queue_get_notification(VirtQueue* vq);
bool virtio_should_notify(VirtIODevice* vdev, VirtQueue* vq);
/// Split rings: the 16-bit index. Packed rings: bits 0-14 and 15 the next available position and its wrap
/// counter, bits 16-30 and 31 the next used position and its wrap counter.
uint32_t virtio_queue_get_last_avail_idx(VirtIODevice* vdev, int n);
void virtio_queue_set_last_avail_idx(VirtIODevice* vdev, int n, uint32_t idx);
void virtio_queue_restore_last_avail_idx(VirtIODevice* vdev, int n);
void virtio_queue_update_used_idx(VirtIODevice* vdev, int n);
void virtio_queue_invalidate_signalled_used(VirtIODevice* vdev, int n);

}  // namespace zova
