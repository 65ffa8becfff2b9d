// Block drivers, nodes and the edges between them: the records that every part of the block layer shares.
//
// A node is an opened instance of a driver. Its parents reach it through `BdrvChild` edges, which carry a
// role and the permissions the parent takes and shares. Graph changes run in the main thread (holding the
// big lock); requests run in coroutines in the node's AioContext.

#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async/aiocb.h"
#include "base/async/co_lock.h"
#include "base/async/mutex.h"
#include "base/util/callback.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/util/intrusive_list.h"
#include "base/util/ref.h"
#include "base/zobject/zdict.h"
#include "schema/block_create_fwd.h"
#include "schema/block_options_fwd.h"

namespace zova {

struct AioContext;
struct BlockNode;
struct BdrvChild;
struct BdrvDirtyBitmap;
struct BlockDriver;
struct ThrottleGroupMember;
struct BlockMeasureInfo;
struct BlockReopenQueue;
struct BlockReopenState;
struct BlockdevAmendOptions;
struct BlockdevCreateOptions;
struct ImageInfoSpecific;
struct BlockStatsSpecific;
struct ZDict;
struct ZovaIovec;
struct ZovaOpts;
struct ZovaOptsGroup;
struct Tran;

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
constexpr int BDRV_O_CACHE_MASK = BDRV_O_NOCACHE | BDRV_O_NO_FLUSH;

// The names of the options that every node takes.
constexpr const char* BDRV_OPT_CACHE_DIRECT = "cache.direct";
constexpr const char* BDRV_OPT_CACHE_NO_FLUSH = "cache.no-flush";
constexpr const char* BDRV_OPT_READ_ONLY = "read-only";
constexpr const char* BDRV_OPT_AUTO_READ_ONLY = "auto-read-only";
constexpr const char* BDRV_OPT_DISCARD = "discard";
constexpr const char* BDRV_OPT_FORCE_SHARE = "force-share";

// The names of the creation options that the generic code reads.
constexpr const char* BLOCK_OPT_SIZE = "size";
constexpr const char* BLOCK_OPT_BACKING_FILE = "backing_file";
constexpr const char* BLOCK_OPT_BACKING_FMT = "backing_fmt";
constexpr const char* BLOCK_OPT_CLUSTER_SIZE = "cluster_size";
constexpr const char* BLOCK_OPT_PREALLOC = "preallocation";

/// The longest file name a node keeps, without the terminator, and the longest backing format name.
constexpr size_t BDRV_FILENAME_MAX = 4095;
constexpr size_t BDRV_FORMAT_NAME_MAX = 15;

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

// What a block-status query reports of a range.
constexpr int BDRV_BLOCK_DATA = 0x01;          ///< Reads as data from this node or below.
constexpr int BDRV_BLOCK_ZERO = 0x02;          ///< Reads as zeros.
constexpr int BDRV_BLOCK_OFFSET_VALID = 0x04;  ///< `map` is where the range lies in `file`.
constexpr int BDRV_BLOCK_PASSTHROUGH = 0x08;   ///< From a driver: ask `file` at `map`.
constexpr int BDRV_BLOCK_ALLOCATED = 0x10;     ///< This node defines the range.
constexpr int BDRV_BLOCK_EOF = 0x20;           ///< The range reaches the node's end.
constexpr int BDRV_BLOCK_DESCEND = 0x40;       ///< From a driver: data at `map` in `file`, which knows of zeros.
constexpr int BDRV_BLOCK_RAW = BDRV_BLOCK_PASSTHROUGH;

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
    ListLink list;  ///< In the node's `tracked_requests`.
    ZovaCoroutine* co = nullptr;
    ZovaCoQueue wait_queue;  ///< Requests waiting for this one.
    BdrvTrackedReq* waiting_for = nullptr;
};

/// The request of the calling coroutine on `bs`, or null. For drivers that must change their own request.
BdrvTrackedReq* bdrv_co_own_tracked_request(BlockNode* bs);
/// Makes `req` serialising over `align`-aligned bounds, and waits for the requests in its way.
void bdrv_serialise_request(BdrvTrackedReq* req, uint64_t align);

/// Bits of the fix mode of a consistency check.
enum BdrvCheckMode { BDRV_FIX_LEAKS = 1, BDRV_FIX_ERRORS = 2 };

/// What a consistency check found and repaired.
struct BdrvCheckResult {
    int corruptions = 0;
    int leaks = 0;
    int check_errors = 0;
    int corruptions_fixed = 0;
    int leaks_fixed = 0;
    int64_t image_end_offset = 0;
    struct {
        uint64_t allocated_clusters = 0;
        uint64_t total_clusters = 0;
        uint64_t fragmented_clusters = 0;
        uint64_t compressed_clusters = 0;
    } bfi;
};

/// What a driver tells of its image; cleared before the driver is asked.
struct BlockDriverInfo {
    int32_t cluster_size = 0;
    int32_t subcluster_size = 0;
    int64_t vm_state_offset = 0;
    bool is_dirty = false;
    bool needs_compressed_writes = false;
};

/// One internal snapshot, as exchanged with the drivers.
struct SnapshotRecord {
    static constexpr size_t ID_LENGTH = 127;  ///< Longest id, without the terminator.
    static constexpr size_t NAME_LENGTH = 255;
    std::string id_str;
    std::string name;
    uint64_t vm_state_size = 0;
    uint32_t date_sec = 0;
    uint32_t date_nsec = 0;
    uint64_t vm_clock_nsec = 0;
    uint64_t icount = UINT64_MAX;
};

/// Block sizes in bytes, and a disk's geometry.
struct BlockSizes {
    uint32_t phys = 0;
    uint32_t log = 0;
};
struct HDGeometry {
    uint32_t heads = 0;
    uint32_t sectors = 0;
    uint32_t cylinders = 0;
};

/// What a driver's reopen prepares for its commit or abort: one value of a type of the driver's own, which
/// the holder owns until the commit or abort takes it, or until the reopen is over.
class ReopenPending {
public:
    ReopenPending() = default;
    ReopenPending(const ReopenPending&) = delete;
    ReopenPending& operator=(const ReopenPending&) = delete;
    ~ReopenPending() { reset(); }

    /// Replaces what is held with a new T made from `args`.
    template <class T, class... Args>
    T* make(Args&&... args) {
        reset();
        T* value = new T(std::forward<Args>(args)...);
        value_ = value;
        destroy_ = &destroy<T>;
        return value;
    }
    /// Replaces what is held with `value`.
    template <class T>
    T* put(std::unique_ptr<T> value) {
        reset();
        value_ = value.release();
        destroy_ = &destroy<T>;
        return static_cast<T*>(value_);
    }
    /// What is held, which must be a T; null when nothing is.
    template <class T>
    T* get() const {
        assert(!value_ || destroy_ == &destroy<T>);
        return static_cast<T*>(value_);
    }
    /// Hands what is held, a T, to the caller and holds nothing.
    template <class T>
    std::unique_ptr<T> take() {
        std::unique_ptr<T> value(get<T>());
        value_ = nullptr;
        destroy_ = nullptr;
        return value;
    }
    void reset() {
        if (value_) {
            std::exchange(destroy_, nullptr)(std::exchange(value_, nullptr));
        }
    }
    explicit operator bool() const { return value_ != nullptr; }

private:
    template <class T>
    static void destroy(void* value) {
        delete static_cast<T*>(value);
    }

    void* value_ = nullptr;
    void (*destroy_)(void*) = nullptr;
};

/// What a reopen hands the driver of one node. The driver keeps its own pending state in `opaque`.
struct BlockReopenState {
    BlockNode* bs = nullptr;
    int flags = 0;  ///< The new open flags.
    int detect_zeroes = 0;
    /// Unspecified options are reset, and the options give no backing node.
    bool backing_missing = false;
    /// The children before a change of "backing" or "file" that this reopen made, if any.
    BlockNode* old_backing_bs = nullptr;
    BlockNode* old_file_bs = nullptr;
    Ref<ZDict> options;           ///< All the new options.
    Ref<ZDict> explicit_options;  ///< Those given, with those kept from earlier.
    ReopenPending opaque;
};

/// The base of every driver's state of one node. The core makes the driver's own type (`state_new`) before
/// the driver opens the node and destroys it (`state_delete`) once the driver has closed it or failed to
/// open it; `bs` is the node. A slot's function may take the state in place of the node through `hook<f>`.
struct DriverState {
    DriverState() = default;
    DriverState(const DriverState&) = delete;
    DriverState& operator=(const DriverState&) = delete;

    BlockNode* bs = nullptr;
};

/// The state slots of a BlockDriver for the state type T, which derives from DriverState.
template <class T>
DriverState* driver_state_new() {
    return new T();
}
template <class T>
void driver_state_delete(DriverState* state) {
    delete static_cast<T*>(state);
}

/// Told how far an amendment has come: (node, work done, total work).
using BlockDriverAmendStatusCB = Callback<void(BlockNode*, int64_t, int64_t)>;

/// The operations of one driver, in one static record. An empty slot means the operation does not exist;
/// the generic code then falls back or fails with -ENOTSUP as each operation says. A driver that fills
/// `bdrv_file_open` is a protocol driver and never fills `bdrv_open`. Options dictionaries are flat (dotted
/// keys); an open consumes the entries it understands and leaves the rest, which the caller reports.
struct BlockDriver {
    const char* format_name = nullptr;
    /// Makes and destroys the driver's state of a node: driver_state_new<T> and driver_state_delete<T>. A
    /// driver without them keeps no state.
    DriverState* (*state_new)() = nullptr;
    void (*state_delete)(DriverState* state) = nullptr;
    bool is_filter = false;
    bool filtered_child_is_backing = false;
    bool is_format = false;
    bool bdrv_needs_filename = false;
    bool supports_backing = false;
    bool has_variable_length = false;
    const char* protocol_name = nullptr;
    /// Creation options, and the part of them that amendment may change.
    ZovaOptsGroup* create_opts = nullptr;
    ZovaOptsGroup* amend_opts = nullptr;
    /// Runtime options a reopen may reset to their defaults; null-terminated.
    const char* const* mutable_opts = nullptr;
    /// Runtime options that change what the node presents; a name ending in "." covers a prefix.
    const char* const* strong_runtime_opts = nullptr;

    int (*bdrv_amend_pre_run)(BlockNode* bs, Error** errp) = nullptr;
    void (*bdrv_amend_clean)(BlockNode* bs) = nullptr;
    bool (*bdrv_recurse_can_replace)(BlockNode* bs, BlockNode* to_replace) = nullptr;
    int (*bdrv_probe_device)(const char* filename) = nullptr;
    /// Turns a protocol file name into options ("filename" and the driver's own).
    void (*bdrv_parse_filename)(const char* filename, ZDict* options, Error** errp) = nullptr;
    int (*bdrv_reopen_prepare)(BlockReopenState* state, BlockReopenQueue* queue, Error** errp) = nullptr;
    void (*bdrv_reopen_commit)(BlockReopenState* state) = nullptr;
    void (*bdrv_reopen_commit_post)(BlockReopenState* state) = nullptr;
    void (*bdrv_reopen_abort)(BlockReopenState* state) = nullptr;
    void (*bdrv_join_options)(ZDict* options, ZDict* old_options) = nullptr;
    /// Opens a format or filter node over the children that `options` name.
    int (*bdrv_open)(BlockNode* bs, ZDict* options, int flags, Error** errp) = nullptr;
    /// Opens a protocol node.
    int (*bdrv_file_open)(BlockNode* bs, ZDict* options, int flags, Error** errp) = nullptr;
    void (*bdrv_close)(BlockNode* bs) = nullptr;
    int (*bdrv_co_create)(const BlockdevCreateOptions& opts, Error** errp) = nullptr;
    int (*bdrv_co_create_opts)(const BlockDriver* drv, const char* filename, ZovaOpts* opts, Error** errp) = nullptr;
    int (*bdrv_amend_options)(BlockNode* bs, ZovaOpts* opts, BlockDriverAmendStatusCB status_cb, bool force,
                              Error** errp) = nullptr;
    int (*bdrv_make_empty)(BlockNode* bs) = nullptr;
    /// Fills `exact_filename`.
    void (*bdrv_refresh_filename)(BlockNode* bs) = nullptr;
    void (*bdrv_gather_child_options)(BlockNode* bs, ZDict* target, bool backing_overridden) = nullptr;
    std::string (*bdrv_dirname)(BlockNode* bs, Error** errp) = nullptr;
    void (*bdrv_cancel_in_flight)(BlockNode* bs) = nullptr;
    int (*bdrv_inactivate)(BlockNode* bs) = nullptr;
    int (*bdrv_snapshot_create)(BlockNode* bs, SnapshotRecord* sn_info) = nullptr;
    int (*bdrv_snapshot_goto)(BlockNode* bs, const char* snapshot_id, Error** errp) = nullptr;
    int (*bdrv_snapshot_delete)(BlockNode* bs, const char* snapshot_id, const char* name, Error** errp) = nullptr;
    /// The count, with the records in `sn_tab`, or a negative errno.
    int (*bdrv_snapshot_list)(BlockNode* bs, std::vector<SnapshotRecord>* sn_tab) = nullptr;
    int (*bdrv_snapshot_load_tmp)(BlockNode* bs, const char* snapshot_id, const char* name, Error** errp) = nullptr;
    int (*bdrv_change_backing_file)(BlockNode* bs, const char* backing_file, const char* backing_fmt) = nullptr;
    int (*bdrv_debug_breakpoint)(BlockNode* bs, const char* event, const char* tag) = nullptr;
    int (*bdrv_debug_remove_breakpoint)(BlockNode* bs, const char* tag) = nullptr;
    int (*bdrv_debug_resume)(BlockNode* bs, const char* tag) = nullptr;
    bool (*bdrv_debug_is_suspended)(BlockNode* bs, const char* tag) = nullptr;
    void (*bdrv_refresh_limits)(BlockNode* bs, Error** errp) = nullptr;
    bool (*bdrv_has_zero_init)(BlockNode* bs) = nullptr;
    void (*bdrv_detach_aio_context)(BlockNode* bs) = nullptr;
    void (*bdrv_attach_aio_context)(BlockNode* bs, AioContext* ctx) = nullptr;
    int (*bdrv_probe_blocksizes)(BlockNode* bs, BlockSizes* bsz) = nullptr;
    int (*bdrv_probe_geometry)(BlockNode* bs, HDGeometry* geo) = nullptr;
    void (*bdrv_add_child)(BlockNode* parent, BlockNode* child, Error** errp) = nullptr;
    void (*bdrv_del_child)(BlockNode* parent, BdrvChild* child, Error** errp) = nullptr;
    int (*bdrv_check_perm)(BlockNode* bs, uint64_t perm, uint64_t shared, Error** errp) = nullptr;
    void (*bdrv_set_perm)(BlockNode* bs, uint64_t perm, uint64_t shared) = nullptr;
    void (*bdrv_abort_perm_update)(BlockNode* bs) = nullptr;
    /// The permissions the node takes on `c` for parents that take `perm` and share `shared`. `c` is null
    /// for an edge not yet made; `reopen_queue` is set while a reopen computes the new permissions.
    void (*bdrv_child_perm)(BlockNode* bs, BdrvChild* c, unsigned role, BlockReopenQueue* reopen_queue, uint64_t perm,
                            uint64_t shared, uint64_t* nperm, uint64_t* nshared) = nullptr;
    bool (*bdrv_register_buf)(BlockNode* bs, void* host, size_t size, Error** errp) = nullptr;
    void (*bdrv_unregister_buf)(BlockNode* bs, void* host, size_t size) = nullptr;
    /// How sure the driver is that `buf`, the image's first bytes, is its format; 0 is "not mine".
    int (*bdrv_probe)(const uint8_t* buf, int buf_size, const char* filename) = nullptr;
    int (*bdrv_co_amend)(BlockNode* bs, const BlockdevAmendOptions& opts, bool force, Error** errp) = nullptr;

    // Callback-style requests, used when the coroutine forms are empty. The completion runs later, in the
    // node's context, never inside the call; a null result is a request that could not start. Reads and
    // writes get a vector that holds exactly `bytes`.
    Aiocb* (*bdrv_aio_preadv)(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags,
                              AioCompletion cb) = nullptr;
    Aiocb* (*bdrv_aio_pwritev)(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags,
                               AioCompletion cb) = nullptr;
    Aiocb* (*bdrv_aio_flush)(BlockNode* bs, AioCompletion cb) = nullptr;
    Aiocb* (*bdrv_aio_pdiscard)(BlockNode* bs, int64_t offset, int64_t bytes, AioCompletion cb) = nullptr;

    // Reads and writes of [offset, offset + bytes). The forms without `_part` get a vector that holds the
    // range exactly; the `_part` forms take the range from `ziov_offset` of the caller's vector. The sector
    // forms take whole 512-byte sectors, and a driver that fills only them gets a request alignment of 512;
    // a byte-based driver that takes only whole sectors says so in `bdrv_refresh_limits`. The dispatch uses
    // the first that a driver fills, in the order `_part`, plain, callback-style, sectors.
    int (*bdrv_co_readv)(BlockNode* bs, int64_t sector_num, int nb_sectors, ZovaIovec* ziov) = nullptr;
    int (*bdrv_co_preadv)(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) = nullptr;
    int (*bdrv_co_preadv_part)(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                               BdrvReqFlags flags) = nullptr;
    int (*bdrv_co_writev)(BlockNode* bs, int64_t sector_num, int nb_sectors, ZovaIovec* ziov,
                          BdrvReqFlags flags) = nullptr;
    int (*bdrv_co_pwritev)(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags) = nullptr;
    int (*bdrv_co_pwritev_part)(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                                BdrvReqFlags flags) = nullptr;
    int (*bdrv_co_pwrite_zeroes)(BlockNode* bs, int64_t offset, int64_t bytes, BdrvReqFlags flags) = nullptr;
    int (*bdrv_co_pdiscard)(BlockNode* bs, int64_t offset, int64_t bytes) = nullptr;
    int (*bdrv_co_copy_range_from)(BlockNode* bs, BdrvChild* src, int64_t src_offset, BdrvChild* dst,
                                   int64_t dst_offset, int64_t bytes, BdrvReqFlags read_flags,
                                   BdrvReqFlags write_flags) = nullptr;
    int (*bdrv_co_copy_range_to)(BlockNode* bs, BdrvChild* src, int64_t src_offset, BdrvChild* dst, int64_t dst_offset,
                                 int64_t bytes, BdrvReqFlags read_flags, BdrvReqFlags write_flags) = nullptr;
    /// The status of [offset, offset + bytes): BDRV_BLOCK_* bits, with the length they hold for in `pnum`
    /// and, with BDRV_BLOCK_OFFSET_VALID, where the data lies in `map` of `file`.
    int (*bdrv_co_block_status)(BlockNode* bs, bool want_zero, int64_t offset, int64_t bytes, int64_t* pnum,
                                int64_t* map, BlockNode** file) = nullptr;
    int (*bdrv_co_preadv_snapshot)(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov,
                                   size_t ziov_offset) = nullptr;
    int (*bdrv_co_snapshot_block_status)(BlockNode* bs, bool want_zero, int64_t offset, int64_t bytes, int64_t* pnum,
                                         int64_t* map, BlockNode** file) = nullptr;
    int (*bdrv_co_pdiscard_snapshot)(BlockNode* bs, int64_t offset, int64_t bytes) = nullptr;
    void (*bdrv_co_invalidate_cache)(BlockNode* bs, Error** errp) = nullptr;
    /// A complete flush; when present the two steps below are not used.
    int (*bdrv_co_flush)(BlockNode* bs) = nullptr;
    int (*bdrv_co_delete_file)(BlockNode* bs, Error** errp) = nullptr;
    int (*bdrv_co_flush_to_disk)(BlockNode* bs) = nullptr;
    int (*bdrv_co_flush_to_os)(BlockNode* bs) = nullptr;
    int (*bdrv_co_truncate)(BlockNode* bs, int64_t offset, bool exact, PreallocMode prealloc, BdrvReqFlags flags,
                            Error** errp) = nullptr;
    int64_t (*bdrv_getlength)(BlockNode* bs) = nullptr;
    int64_t (*bdrv_get_allocated_file_size)(BlockNode* bs) = nullptr;
    std::unique_ptr<BlockMeasureInfo> (*bdrv_measure)(ZovaOpts* opts, BlockNode* in_bs, Error** errp) = nullptr;
    /// A compressed write, which the driver takes whole; `ziov` holds exactly `bytes`, or, in the `_part`
    /// form, holds them from `ziov_offset`. The `_part` form is used when both are filled.
    int (*bdrv_co_pwritev_compressed)(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov) = nullptr;
    int (*bdrv_co_pwritev_compressed_part)(BlockNode* bs, int64_t offset, int64_t bytes, ZovaIovec* ziov,
                                           size_t ziov_offset) = nullptr;
    int (*bdrv_get_info)(BlockNode* bs, BlockDriverInfo* bdi) = nullptr;
    std::unique_ptr<ImageInfoSpecific> (*bdrv_get_specific_info)(BlockNode* bs, Error** errp) = nullptr;
    std::unique_ptr<BlockStatsSpecific> (*bdrv_get_specific_stats)(BlockNode* bs) = nullptr;
    int (*bdrv_save_vmstate)(BlockNode* bs, ZovaIovec* ziov, int64_t pos) = nullptr;
    int (*bdrv_load_vmstate)(BlockNode* bs, ZovaIovec* ziov, int64_t pos) = nullptr;
    bool (*bdrv_is_inserted)(BlockNode* bs) = nullptr;
    void (*bdrv_eject)(BlockNode* bs, bool eject_flag) = nullptr;
    void (*bdrv_lock_medium)(BlockNode* bs, bool locked) = nullptr;
    Aiocb* (*bdrv_aio_ioctl)(BlockNode* bs, unsigned long req, void* buf, AioCompletion cb) = nullptr;
    int (*bdrv_co_ioctl)(BlockNode* bs, unsigned long req, void* buf) = nullptr;
    int (*bdrv_co_check)(BlockNode* bs, BdrvCheckResult* result, BdrvCheckMode fix) = nullptr;
    /// `event` is a BlkdebugEvent number.
    void (*bdrv_debug_event)(BlockNode* bs, int event) = nullptr;
    void (*bdrv_io_plug)(BlockNode* bs) = nullptr;
    void (*bdrv_io_unplug)(BlockNode* bs) = nullptr;
    void (*bdrv_co_drain_begin)(BlockNode* bs) = nullptr;
    void (*bdrv_co_drain_end)(BlockNode* bs) = nullptr;
    /// The node's membership of a throttle group, for a filter that holds its requests in one.
    ThrottleGroupMember* (*bdrv_io_limits_member)(BlockNode* bs) = nullptr;
    bool (*bdrv_supports_persistent_dirty_bitmap)(BlockNode* bs) = nullptr;
    bool (*bdrv_co_can_store_new_dirty_bitmap)(BlockNode* bs, const char* name, uint32_t granularity,
                                               Error** errp) = nullptr;
    int (*bdrv_co_remove_persistent_dirty_bitmap)(BlockNode* bs, const char* name, Error** errp) = nullptr;
};

/// Operations that a node's users may keep others from doing to it.
enum BlockOpType {
    BLOCK_OP_TYPE_BACKUP_SOURCE,
    BLOCK_OP_TYPE_BACKUP_TARGET,
    BLOCK_OP_TYPE_CHANGE,
    BLOCK_OP_TYPE_COMMIT_SOURCE,
    BLOCK_OP_TYPE_COMMIT_TARGET,
    BLOCK_OP_TYPE_DATAPLANE,
    BLOCK_OP_TYPE_DRIVE_DEL,
    BLOCK_OP_TYPE_EJECT,
    BLOCK_OP_TYPE_EXTERNAL_SNAPSHOT,
    BLOCK_OP_TYPE_INTERNAL_SNAPSHOT,
    BLOCK_OP_TYPE_INTERNAL_SNAPSHOT_DELETE,
    BLOCK_OP_TYPE_MIRROR_SOURCE,
    BLOCK_OP_TYPE_MIRROR_TARGET,
    BLOCK_OP_TYPE_RESIZE,
    BLOCK_OP_TYPE_STREAM,
    BLOCK_OP_TYPE_REPLACE,
    BLOCK_OP_TYPE_MAX,
};

/// Callbacks for a node's moves between contexts.
struct BdrvContextNotifier {
    void (*attached_aio_context)(AioContext* new_context, void* opaque) = nullptr;
    void (*detach_aio_context)(void* opaque) = nullptr;
    void* opaque = nullptr;
    bool deleted = false;  ///< Removed while the list was walked.
};

/// What the holder of an edge is, as far as the child's code needs to know.
struct BdrvChildClass {
    /// Edges of this class keep their node when the node is replaced for its parents.
    bool stay_at_node = false;
    bool parent_is_bds = false;  ///< The parent is a node; `parent` points to it.
    /// The flags and options a child opened through this edge inherits from the parent.
    void (*inherit_options)(unsigned role, bool parent_is_format, int* child_flags, ZDict* child_options,
                            int parent_flags, ZDict* parent_options) = nullptr;
    /// A medium was loaded (true) or removed (false).
    void (*change_media)(BdrvChild* c, bool load) = nullptr;
    /// Text for messages that name the parent.
    std::string (*get_parent_desc)(BdrvChild* c) = nullptr;
    void (*activate)(BdrvChild* c, Error** errp) = nullptr;
    int (*inactivate)(BdrvChild* c) = nullptr;
    void (*attach)(BdrvChild* c) = nullptr;
    void (*detach)(BdrvChild* c) = nullptr;
    int (*update_filename)(BdrvChild* c, BlockNode* base, const char* filename, Error** errp) = nullptr;
    /// The parent's context follows the child's into `ctx`, which `tran` makes final: false with an error if
    /// it cannot. The parent marks the edges it passes in `visited` and asks along each one not yet marked.
    bool (*change_aio_ctx)(BdrvChild* c, AioContext* ctx, std::vector<BdrvChild*>* visited, Tran* tran,
                           Error** errp) = nullptr;
    void (*resize)(BdrvChild* c) = nullptr;
    /// A name under which users know the parent, or an empty one.
    const char* (*get_name)(BdrvChild* c) = nullptr;
    AioContext* (*get_parent_aio_context)(BdrvChild* c) = nullptr;
    /// Told once for each drained section of the child; the end passes on the counter of work that finishes
    /// the end later, which the parent raises while such work is pending (see bdrv_drained_end_no_poll).
    void (*drained_begin)(BdrvChild* c) = nullptr;
    void (*drained_end)(BdrvChild* c, std::atomic<int>* drained_end_counter) = nullptr;
    /// Whether the parent still has requests of its own in flight.
    bool (*drained_poll)(BdrvChild* c) = nullptr;
};

/// An edge from a parent (node, backend or job) to a child node. It holds one reference to the child.
struct BdrvChild {
    BlockNode* bs = nullptr;
    std::string name;
    const BdrvChildClass* child_class = nullptr;
    unsigned role = 0;
    void* parent = nullptr;
    uint64_t perm = 0;
    uint64_t shared_perm = 0;
    bool frozen = false;
    /// The drained sections of `bs` that the parent was told of and not yet told the end of.
    int parent_quiesce_counter = 0;
    /// The parent's plugs that are still to be let go of along this edge: its node has them, and takes them with it
    /// when it leaves the edge, so that the parent's unplug reaches the node that its plug reached.
    std::atomic<unsigned> plugs{0};
    ListLink next;         ///< In the `children` of a parent that is a node.
    ListLink next_parent;  ///< In the `parents` of `bs`.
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
    /// The driver's state, and how it is destroyed: kept apart from `drv`, which a driver that detaches
    /// itself clears while its state lives on until the node closes.
    DriverState* state = nullptr;
    void (*state_delete)(DriverState* state) = nullptr;
    /// Set by a driver that detaches itself from the node (clears `drv`) while its state still holds
    /// resources: called at close instead of the driver's close, and writes nothing.
    void (*release_detached)(BlockNode* bs) = nullptr;
    AioContext* aio_context = nullptr;

    std::string filename;
    std::string backing_file;       ///< As the image stores it.
    std::string auto_backing_file;  ///< As the image would resolve it by itself.
    std::string backing_format;     ///< As the image stores it.
    Ref<ZDict> full_open_options;   ///< Options that open exactly this node.
    std::string exact_filename;     ///< A plain file name that opens exactly this node, or empty.
    std::string node_name;
    ListLink node_list;  ///< In the list of named nodes, while the node has a name.
    ListLink bs_list;    ///< In the list of every node.

    BlockLimits bl;
    BdrvReqFlags supported_read_flags = 0;
    BdrvReqFlags supported_write_flags = 0;
    BdrvReqFlags supported_zero_flags = 0;
    BdrvReqFlags supported_resize_flags = 0;
    int detect_zeroes = 0;  ///< BlockdevDetectZeroesOptions

    /// The node whose options this one inherited, having been opened as its child.
    BlockNode* inherits_from = nullptr;
    Ref<ZDict> options;           ///< The effective runtime options.
    Ref<ZDict> explicit_options;  ///< Those the user gave.

    int64_t total_sectors = 0;
    uint64_t write_threshold_offset = 0;
    /// One range that the driver reported as plain data at the same offset, valid until a zero write or
    /// discard touches it. Under `status_cache_lock`.
    struct {
        bool valid = false;
        int64_t data_start = 0;
        int64_t data_end = 0;
    } status_cache;
    ZovaMutex status_cache_lock;
    /// Guards `dirty_bitmaps` and the bits and flags of the bitmaps.
    ZovaMutex dirty_bitmap_mutex;
    std::vector<BdrvDirtyBitmap*> dirty_bitmaps;  ///< Newest first; the node owns the named ones.
    std::atomic<uint64_t> wr_highest_offset{0};
    int refcnt = 0;
    /// Edges to this node may never be frozen.
    bool freeze_forbidden = false;
    /// For each operation type the reasons it is blocked, newest first. The reasons belong to whoever
    /// blocked the operation.
    std::vector<const Error*> op_blockers[BLOCK_OP_TYPE_MAX];
    /// Why operations on the backing node are blocked, while there is one.
    Error* backing_blocker = nullptr;
    /// Told when the node leaves and enters a context; newest first.
    std::vector<BdrvContextNotifier*> aio_notifiers;
    bool walking_aio_notifiers = false;

    // Requests.
    std::atomic<int> in_flight{0};
    std::atomic<int> serialising_count{0};
    std::atomic<int> copy_on_read{0};
    std::atomic<int> quiesce_counter{0};
    /// Subtree sections begun at or above this node; children attached later inherit them.
    int recursive_quiesce_counter = 0;
    ZovaCoMutex requests_lock;
    IntrusiveList<BdrvTrackedReq, &BdrvTrackedReq::list> tracked_requests;  ///< Newest first.

    // Flushes.
    std::atomic<unsigned> io_plugged{0};
    std::atomic<unsigned> write_generation{0};
    unsigned flushed_generation = 0;
    bool flush_active = false;
    ZovaCoQueue flush_waiters;

    // Children newest first, and the edges that lead here, newest first.
    IntrusiveList<BdrvChild, &BdrvChild::next> children;
    IntrusiveList<BdrvChild, &BdrvChild::next_parent> parents;
    BdrvChild* file = nullptr;
    BdrvChild* backing = nullptr;
};

/// The driver's state of `bs`, of the type that its driver makes.
template <class T>
T* driver_state(BlockNode* bs) {
    return static_cast<T*>(bs->state);
}

/// A slot's function that takes its driver's state, fitted by `hook<f>` to a slot that passes the node.
template <class T>
requires std::is_base_of_v<DriverState, T> T* hook_target(T*, BlockNode* bs) { return static_cast<T*>(bs->state); }

/// The limits of a driver that takes whole sectors only, for its `bdrv_refresh_limits`.
void bdrv_sector_limits(BlockNode* bs, Error** errp);

/// Makes and destroys the state of the node's driver (none where the driver keeps none).
void bdrv_driver_state_make(BlockNode* bs, const BlockDriver* drv);
void bdrv_driver_state_release(BlockNode* bs);
/// Replaces the state of the node's driver with a new one, for a driver that opens its image again in place.
void bdrv_driver_state_renew(BlockNode* bs);

template <class T>
T* driver_state_renew(BlockNode* bs) {
    bdrv_driver_state_renew(bs);
    return driver_state<T>(bs);
}

}  // namespace zova
