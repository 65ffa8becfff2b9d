// Block drivers, nodes and the edges between them: the records that every part of the block layer shares.
//
// A node is an opened instance of a driver. Its parents reach it through `BdrvChild` edges, which carry a
// role and the permissions the parent takes and shares. Graph changes run in the main thread (holding the
// big lock); requests run in coroutines in the node's AioContext.

#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/async/aiocb.h"
#include "base/async/co_lock.h"
#include "base/util/error.h"

namespace zova {

struct AioContext;
struct BlockNode;
struct BdrvChild;
struct BlockdevOptions;
struct ZovaIovec;

constexpr int64_t BDRV_SECTOR_SIZE = 512;
constexpr int64_t BDRV_REQUEST_MAX_BYTES = 0x7ffffe00;
constexpr int64_t BDRV_MAX_ALIGNMENT = 0x40000000;
constexpr int64_t BDRV_MAX_LENGTH = 0x7fffffffc0000000;
constexpr int64_t BDRV_BOUNCE_MAX = 0x1000000;

// Open flags.
constexpr int BDRV_O_NO_SHARE = 0x1;
constexpr int BDRV_O_RDWR = 0x2;
constexpr int BDRV_O_RESIZE = 0x4;
constexpr int BDRV_O_SNAPSHOT = 0x8;
constexpr int BDRV_O_TEMPORARY = 0x10;
constexpr int BDRV_O_NOCACHE = 0x20;
constexpr int BDRV_O_NATIVE_AIO = 0x80;
constexpr int BDRV_O_NO_BACKING = 0x100;
constexpr int BDRV_O_NO_FLUSH = 0x200;
constexpr int BDRV_O_COPY_ON_READ = 0x400;
constexpr int BDRV_O_INACTIVE = 0x800;
constexpr int BDRV_O_CHECK = 0x1000;
constexpr int BDRV_O_ALLOW_RDWR = 0x2000;
constexpr int BDRV_O_UNMAP = 0x4000;
constexpr int BDRV_O_PROTOCOL = 0x8000;
constexpr int BDRV_O_NO_IO = 0x10000;
constexpr int BDRV_O_AUTO_RDONLY = 0x20000;

// Permissions that a parent takes on a child, or shares with the other parents.
constexpr uint64_t BLK_PERM_CONSISTENT_READ = 0x1;
constexpr uint64_t BLK_PERM_WRITE = 0x2;
constexpr uint64_t BLK_PERM_WRITE_UNCHANGED = 0x4;
constexpr uint64_t BLK_PERM_RESIZE = 0x8;
constexpr uint64_t BLK_PERM_ALL = 0xf;

// Roles of an edge.
constexpr unsigned BDRV_CHILD_DATA = 1 << 0;
constexpr unsigned BDRV_CHILD_METADATA = 1 << 1;
constexpr unsigned BDRV_CHILD_FILTERED = 1 << 2;
constexpr unsigned BDRV_CHILD_COW = 1 << 3;
constexpr unsigned BDRV_CHILD_PRIMARY = 1 << 4;
constexpr unsigned BDRV_CHILD_IMAGE = BDRV_CHILD_DATA | BDRV_CHILD_METADATA;

using BdrvReqFlags = uint32_t;
constexpr BdrvReqFlags BDRV_REQ_COPY_ON_READ = 0x1;
constexpr BdrvReqFlags BDRV_REQ_WRITE_ZEROES = 0x2;
constexpr BdrvReqFlags BDRV_REQ_UNMAP_OK = 0x4;
constexpr BdrvReqFlags BDRV_REQ_REGISTERED_BUF = 0x8;
constexpr BdrvReqFlags BDRV_REQ_FORCE_UNIT_ACCESS = 0x10;
constexpr BdrvReqFlags BDRV_REQ_COMPRESSED = 0x20;
constexpr BdrvReqFlags BDRV_REQ_DATA_UNCHANGED = 0x40;
constexpr BdrvReqFlags BDRV_REQ_SERIALISING = 0x80;
constexpr BdrvReqFlags BDRV_REQ_NO_FALLBACK = 0x100;
constexpr BdrvReqFlags BDRV_REQ_PREFETCH = 0x200;
constexpr BdrvReqFlags BDRV_REQ_NO_WAIT = 0x400;
constexpr BdrvReqFlags BDRV_REQ_MASK = 0x7ff;

/// The node's limits. Zero means no limit or no preference.
struct BlockLimits {
    uint32_t request_alignment = 0;
    int64_t max_pdiscard = 0;
    uint32_t discard_alignment = 0;
    int64_t max_pwrite_zeroes = 0;
    uint32_t zeroes_alignment = 0;
    uint32_t preferred_transfer = 0;
    uint32_t max_transfer = 0;
    uint64_t hw_max_transfer = 0;
    int32_t hw_max_iov = 0;
    size_t min_buffer_alignment = 0;
    size_t opt_buffer_alignment = 0;
    int32_t max_iov_count = 0;
};

enum BdrvTrackedType { BDRV_TRACKED_READ, BDRV_TRACKED_WRITE, BDRV_TRACKED_DISCARD, BDRV_TRACKED_TRUNCATE };

/// One request in progress, on its coroutine's stack, listed in its node while it runs.
struct BdrvTrackedReq {
    BlockNode* bs = nullptr;
    int64_t offset = 0;
    int64_t bytes = 0;
    int type = BDRV_TRACKED_READ;
    bool serialising = false;
    int64_t overlap_offset = 0;
    int64_t overlap_bytes = 0;
    ZovaCoroutine* co = nullptr;
    ZovaCoQueue wait_queue;  ///< Requests waiting for this one.
    BdrvTrackedReq* waiting_for = nullptr;
};

/// The operations of one driver. An empty slot means the operation does not exist; the generic code
/// then falls back or fails with -ENOTSUP as each operation says. A driver that fills `bdrv_file_open`
/// is a protocol driver and never fills `bdrv_open`.
struct BlockDriver {
    const char* format_name = nullptr;
    int instance_size = 0;
    bool is_filter = false;
    bool is_format = false;
    bool bdrv_needs_filename = false;
    bool has_variable_length = false;
    const char* protocol_name = nullptr;

    /// Opens a format or filter node over the children that `options` name.
    int (*bdrv_open)(BlockNode* bs, const BlockdevOptions& options, int flags, Error** errp) = nullptr;
    /// Opens a protocol node.
    int (*bdrv_file_open)(BlockNode* bs, const BlockdevOptions& options, int flags, Error** errp) = nullptr;
    void (*bdrv_close)(BlockNode* bs) = nullptr;
    void (*bdrv_refresh_limits)(BlockNode* bs, Error** errp) = nullptr;
    bool (*bdrv_has_zero_init)(BlockNode* bs) = nullptr;
    int (*bdrv_check_perm)(BlockNode* bs, uint64_t perm, uint64_t shared, Error** errp) = nullptr;
    void (*bdrv_set_perm)(BlockNode* bs, uint64_t perm, uint64_t shared) = nullptr;
    void (*bdrv_abort_perm_update)(BlockNode* bs) = nullptr;
    /// The permissions the node takes on `c` for parents that take `perm` and share `shared`.
    void (*bdrv_child_perm)(BlockNode* bs, BdrvChild* c, unsigned role, uint64_t perm, uint64_t shared, uint64_t* nperm,
                            uint64_t* nshared) = nullptr;
    void (*bdrv_detach_aio_context)(BlockNode* bs) = nullptr;
    void (*bdrv_attach_aio_context)(BlockNode* bs, AioContext* ctx) = nullptr;

    // Callback-style requests, used when the coroutine form is empty. The completion runs later, in the
    // node's context, never inside the call.
    Aiocb* (*bdrv_aio_preadv)(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags,
                              AioCompletion cb) = nullptr;
    Aiocb* (*bdrv_aio_pwritev)(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags,
                               AioCompletion cb) = nullptr;
    Aiocb* (*bdrv_aio_flush)(BlockNode* bs, AioCompletion cb) = nullptr;

    int (*bdrv_co_preadv)(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) = nullptr;
    int (*bdrv_co_pwritev)(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) = nullptr;
    int (*bdrv_co_pwrite_zeroes)(BlockNode* bs, int64_t offset, int64_t bytes, BdrvReqFlags flags) = nullptr;
    int (*bdrv_co_pdiscard)(BlockNode* bs, int64_t offset, int64_t bytes) = nullptr;
    /// A complete flush; when present the two steps below are not used.
    int (*bdrv_co_flush)(BlockNode* bs) = nullptr;
    int (*bdrv_co_flush_to_disk)(BlockNode* bs) = nullptr;
    int (*bdrv_co_flush_to_os)(BlockNode* bs) = nullptr;
    int (*bdrv_co_truncate)(BlockNode* bs, int64_t offset, bool exact, Error** errp) = nullptr;
    int64_t (*bdrv_getlength)(BlockNode* bs) = nullptr;
    int64_t (*bdrv_get_allocated_file_size)(BlockNode* bs) = nullptr;
    void (*bdrv_co_drain_begin)(BlockNode* bs) = nullptr;
    void (*bdrv_co_drain_end)(BlockNode* bs) = nullptr;
};

/// What the holder of an edge is, as far as the child's code needs to know.
struct BdrvChildClass {
    bool parent_is_bds = false;  ///< The parent is a node; `opaque` points to it.
    /// Text for messages that name the parent.
    std::string (*get_parent_desc)(BdrvChild* c) = nullptr;
    void (*drained_begin)(BdrvChild* c) = nullptr;
    void (*drained_end)(BdrvChild* c) = nullptr;
    /// Whether the parent still has requests of its own in flight.
    bool (*drained_poll)(BdrvChild* c) = nullptr;
    /// The parent's context follows the child's; false with an error if it cannot.
    bool (*change_aio_ctx)(BdrvChild* c, AioContext* ctx, Error** errp) = nullptr;
    void (*resize)(BdrvChild* c) = nullptr;
};

/// An edge from a parent (node, backend or job) to a child node. It holds one reference to the child.
struct BdrvChild {
    BlockNode* bs = nullptr;
    std::string name;
    const BdrvChildClass* klass = nullptr;
    unsigned role = 0;
    void* opaque = nullptr;
    uint64_t perm = 0;
    uint64_t shared_perm = 0;
    bool quiesced_parent = false;
};

/// An opened driver instance.
struct BlockNode {
    BlockNode();
    ~BlockNode();

    int open_flags = 0;
    bool encrypted = false;
    bool sg = false;
    bool probed = false;
    bool force_share = false;
    bool implicit = false;
    const BlockDriver* drv = nullptr;
    void* opaque = nullptr;  ///< The driver's state, `instance_size` bytes.
    AioContext* aio_context = nullptr;

    std::string filename;
    std::string exact_filename;
    std::string node_name;

    BlockLimits bl;
    BdrvReqFlags supported_read_flags = 0;
    BdrvReqFlags supported_write_flags = 0;
    BdrvReqFlags supported_zero_flags = 0;
    int detect_zeroes = 0;  ///< BlockdevDetectZeroesOptions

    int64_t total_sectors = 0;
    std::atomic<uint64_t> wr_highest_offset{0};
    int refcnt = 0;

    // Requests.
    std::atomic<int> in_flight{0};
    std::atomic<int> serialising_count{0};
    std::atomic<int> copy_on_read{0};
    std::atomic<int> quiesce_counter{0};
    ZovaCoMutex requests_lock;
    std::vector<BdrvTrackedReq*> tracked_requests;  ///< Newest first.

    // Flushes.
    std::atomic<unsigned> write_gen{0};
    unsigned flushed_gen = 0;
    bool active_flush_req = false;
    ZovaCoQueue flush_queue;

    // Children newest first, and the edges that lead here.
    std::vector<BdrvChild*> children;
    std::vector<BdrvChild*> parents;
    BdrvChild* file = nullptr;
    BdrvChild* backing = nullptr;
};

}  // namespace zova
