// The back-end side of the vhost-user protocol: a device whose queues live in a front end's shared memory.
// The front end sends its guest memory as descriptors, the queues' sizes, addresses and eventfds, and the
// negotiated features; the device then takes requests straight from the rings.
//
// A device is used from one thread. Everything the front end or its guest controls is checked: a bad value
// panics the device, which stays broken (its queue operations do nothing) until it is set up again.

#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace zova {

inline constexpr unsigned VHOST_USER_BACKEND_MAX_FDS = 8;
inline constexpr size_t VHOST_USER_BACKEND_PAYLOAD_SIZE = 272;
inline constexpr unsigned VHOST_USER_MAX_REGIONS = 32;
inline constexpr unsigned VIRTQUEUE_MAX_SIZE = 1024;
inline constexpr unsigned VU_QUEUE_MAX_NUM = 32768;

struct VuDev;

/// A message as the back end reads and writes it; the first three fields are the wire header.
struct VhostUserMsgBackend {
    uint32_t request = 0;
    uint32_t flags = 0;
    uint32_t size = 0;
    alignas(8) uint8_t payload[VHOST_USER_BACKEND_PAYLOAD_SIZE] = {};
    int fds[VHOST_USER_BACKEND_MAX_FDS] = {};
    int fd_num = 0;
    /// Another payload to write in place of `payload`.
    std::vector<uint8_t> data;

    uint64_t u64() const;
    void set_u64(uint64_t value);
};

/// Where the back end mapped a piece of shared memory; unmapped when the last user lets go.
struct VuMapping {
    void* addr = nullptr;
    size_t length = 0;
    ~VuMapping();
};

struct VuDevRegion {
    uint64_t gpa = 0;
    uint64_t size = 0;
    uint64_t zvad = 0;  ///< The front end's own address.
    uint64_t mmap_offset = 0;
    uint64_t mmap_addr = 0;  ///< 0 when unmapped.
    std::shared_ptr<VuMapping> mapping;
    /// Added while postcopy listens: mapped without access until the front end says it can serve its faults.
    bool awaiting_faults = false;
};

struct VuDescStateSplit {
    uint8_t inflight;
    uint8_t padding[5];
    uint16_t next;
    uint64_t counter;
};
static_assert(sizeof(VuDescStateSplit) == 16);

/// One queue's block of the inflight area.
struct VuVirtqInflight {
    uint64_t features;
    uint16_t version;
    uint16_t desc_num;
    uint16_t last_batch_head;
    uint16_t used_idx;
    VuDescStateSplit desc[];
};

struct VuVirtqInflightDesc {
    uint16_t index;
    uint64_t counter;
};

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

struct VuVringAddr {
    uint32_t index;
    uint32_t flags;
    uint64_t desc_user_addr;
    uint64_t used_user_addr;
    uint64_t avail_user_addr;
    uint64_t log_guest_addr;
};
static_assert(sizeof(VuVringAddr) == 40);

/// A request taken from a queue. A device's record derives from it.
struct VuVirtqElement {
    VuVirtqElement() = default;
    VuVirtqElement(const VuVirtqElement&) = delete;
    VuVirtqElement& operator=(const VuVirtqElement&) = delete;
    virtual ~VuVirtqElement() = default;

    unsigned index = 0;
    unsigned out_num = 0;
    unsigned in_num = 0;
    std::vector<iovec> in_sg;
    std::vector<iovec> out_sg;
    /// The memory the buffers point into stays mapped while the request lives.
    std::vector<std::shared_ptr<VuMapping>> mappings;
};

using VuQueueHandler = void (*)(VuDev* dev, int qidx);

struct VuVirtq {
    struct {
        unsigned num = 0;
        VringDesc* desc = nullptr;
        uint16_t* avail = nullptr;  ///< flags, idx, ring[num], used_event
        uint8_t* used = nullptr;    ///< flags, idx, elements[num], avail_event
        uint64_t log_guest_addr = 0;
        uint32_t flags = 0;
    } vring;
    /// The mappings that hold the rings.
    std::vector<std::shared_ptr<VuMapping>> ring_mappings;
    VuVirtqInflight* inflight = nullptr;
    /// The entries of `inflight` as the area was given: its own count lies in memory that the front end shares and
    /// may change at any time.
    uint16_t inflight_entries = 0;
    std::vector<VuVirtqInflightDesc> resubmit_list;
    uint64_t counter = 0;
    uint16_t last_avail_idx = 0;
    uint16_t shadow_avail_idx = 0;
    uint16_t used_idx = 0;
    uint16_t signalled_used = 0;
    bool signalled_used_valid = false;
    bool notification = true;
    unsigned inuse = 0;
    VuQueueHandler handler = nullptr;
    int call_fd = -1;
    int kick_fd = -1;
    int err_fd = -1;
    unsigned enable = 0;
    bool started = false;
    VuVringAddr vra{};
};

using VuPanicCb = void (*)(VuDev* dev, const char* err);
using VuReadMsgCb = bool (*)(VuDev* dev, int sock, VhostUserMsgBackend* msg);
using VuWriteMsgCb = bool (*)(VuDev* dev, int sock, VhostUserMsgBackend* msg);
using VuWatchCb = void (*)(VuDev* dev, int condition, void* data);
using VuSetWatchCb = void (*)(VuDev* dev, int fd, int condition, VuWatchCb cb, void* data);
using VuRemoveWatchCb = void (*)(VuDev* dev, int fd);

inline constexpr int VU_WATCH_IN = 1;

struct VuDevIface {
    uint64_t (*get_features)(VuDev* dev) = nullptr;
    void (*set_features)(VuDev* dev, uint64_t features) = nullptr;
    uint64_t (*get_protocol_features)(VuDev* dev) = nullptr;
    void (*set_protocol_features)(VuDev* dev, uint64_t features) = nullptr;
    /// A non-zero result means handled; `do_reply` then says whether the message goes back as reply.
    int (*process_msg)(VuDev* dev, VhostUserMsgBackend* msg, int* do_reply) = nullptr;
    void (*queue_set_started)(VuDev* dev, int qidx, bool started) = nullptr;
    bool (*queue_is_processed_in_order)(VuDev* dev, int qidx) = nullptr;
    int (*get_config)(VuDev* dev, uint8_t* config, uint32_t len) = nullptr;
    int (*set_config)(VuDev* dev, const uint8_t* data, uint32_t offset, uint32_t size, uint32_t flags) = nullptr;
};

struct VuDev {
    int sock = -1;
    unsigned nregions = 0;
    VuDevRegion regions[VHOST_USER_MAX_REGIONS];
    std::vector<VuVirtq> vq;
    struct {
        int fd = -1;
        void* addr = nullptr;
        uint64_t size = 0;
    } inflight_info;
    int log_call_fd = -1;
    std::mutex backend_mutex;
    int backend_fd = -1;
    uint64_t log_size = 0;
    uint8_t* log_table = nullptr;
    uint64_t features = 0;
    uint64_t protocol_features = 0;
    bool broken = false;
    uint16_t max_queues = 0;
    int postcopy_ufd = -1;
    bool postcopy_listening = false;
    VuReadMsgCb read_msg = nullptr;
    /// Writes the replies on `sock`: `vu_message_write` unless the host sets its own after `vu_init`.
    VuWriteMsgCb write_msg = nullptr;
    VuSetWatchCb set_watch = nullptr;
    VuRemoveWatchCb remove_watch = nullptr;
    VuPanicCb panic = nullptr;
    const VuDevIface* iface = nullptr;
};

/// False only when the queues cannot be allocated.
bool vu_init(VuDev* dev, uint16_t max_queues, int socket, VuPanicCb panic, VuReadMsgCb read_msg, VuSetWatchCb set_watch,
             VuRemoveWatchCb remove_watch, const VuDevIface* iface);
void vu_deinit(VuDev* dev);
/// False when reading the message or writing its reply failed.
bool vu_handle_message(VuDev* dev);
VuVirtq* vu_get_queue(VuDev* dev, int qidx);
void vu_set_queue_handler(VuDev* dev, VuVirtq* vq, VuQueueHandler handler);
bool vu_set_queue_host_notifier(VuDev* dev, VuVirtq* vq, int fd, int size, int offset);
bool vu_message_read_default(VuDev* dev, int conn_fd, VhostUserMsgBackend* vmsg);
/// Writes a whole message; a socket that does not block and is full fails the write, rather than being tried again
/// at once for as long as its reader leaves it full.
bool vu_message_write(VuDev* dev, int conn_fd, VhostUserMsgBackend* vmsg);
[[gnu::format(printf, 2, 3)]] void vu_panic(VuDev* dev, const char* msg, ...);
const char* vu_request_to_string(unsigned req);

// ---- Queues ----

/// A new element of the device's record type T, or null.
std::unique_ptr<VuVirtqElement> vu_queue_pop_element(VuDev* dev, VuVirtq* vq,
                                                     std::unique_ptr<VuVirtqElement> (*make)());
template <class T>
std::unique_ptr<T> vu_queue_pop(VuDev* dev, VuVirtq* vq) {
    std::unique_ptr<VuVirtqElement> elem =
        vu_queue_pop_element(dev, vq, [] { return std::unique_ptr<VuVirtqElement>(new T()); });
    return std::unique_ptr<T>(static_cast<T*>(elem.release()));
}
void vu_queue_fill(VuDev* dev, VuVirtq* vq, const VuVirtqElement* elem, unsigned len, unsigned idx);
void vu_queue_flush(VuDev* dev, VuVirtq* vq, unsigned count);
void vu_queue_push(VuDev* dev, VuVirtq* vq, const VuVirtqElement* elem, unsigned len);
/// For a device whose writes do not end where the used length does: the driver is told of `len` bytes, and the
/// first `logged` bytes of the writable buffers are logged as written for a migration, which must reach a status
/// byte at their end.
void vu_queue_push_written(VuDev* dev, VuVirtq* vq, const VuVirtqElement* elem, unsigned len, size_t logged);
void vu_queue_unpop(VuDev* dev, VuVirtq* vq, VuVirtqElement* elem, size_t len);
bool vu_queue_rewind(VuDev* dev, VuVirtq* vq, unsigned num);
/// A request that the device drops without completing it: the queue forgets it.
void vu_queue_detach_element(VuDev* dev, VuVirtq* vq, const VuVirtqElement* elem);
void vu_queue_notify(VuDev* dev, VuVirtq* vq);
void vu_queue_notify_sync(VuDev* dev, VuVirtq* vq);
void vu_queue_set_notification(VuDev* dev, VuVirtq* vq, bool enable);
bool vu_queue_empty(VuDev* dev, VuVirtq* vq);
bool vu_queue_enabled(VuDev* dev, VuVirtq* vq);
bool vu_queue_started(const VuDev* dev, const VuVirtq* vq);
void vu_queue_get_avail_bytes(VuDev* dev, VuVirtq* vq, unsigned* in_bytes, unsigned* out_bytes, unsigned max_in_bytes,
                              unsigned max_out_bytes);
bool vu_queue_avail_bytes(VuDev* dev, VuVirtq* vq, unsigned in_bytes, unsigned out_bytes);
/// The back end's address of a guest range, with `len` cut to what is contiguous; null when unmapped.
void* vu_gpa_to_va(VuDev* dev, uint64_t* len, uint64_t guest_addr);
void vu_log_write(VuDev* dev, uint64_t address, uint64_t length);

}  // namespace zova
