// Block backends: the handle through which a device, a job, an export or the monitor reaches a node graph.
//
// A backend holds its root node through one edge, with the permissions its user asked for, and carries what
// belongs to the user side: the monitor name, the attached device and its callbacks, the error policy and I/O
// status, the write cache switch, accounting, throttling and the state kept while no medium is inserted.
// Requests through it are checked against the medium; while the root is drained, new ones wait at the backend.
// Main thread only, except where a function says otherwise; the request functions run in the backend's context.

#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/async/aiocb.h"
#include "host/block/core/block.h"
#include "schema/block_info_fwd.h"
#include "schema/block_ops_fwd.h"
#include "schema/common_fwd.h"

namespace zova {

struct BlockAcctStats;
template <class Result>
struct BasicNotifier;
using Notifier = BasicNotifier<void>;
struct BlockBackend;
struct Device;
struct DriveInfo;
struct ThrottleConfig;
struct ThrottleGroupMember;

/// What a backend asks of, and tells, the device attached to it. Every slot may be empty.
struct BlockDevOps {
    /// The medium was loaded (true) or taken out. Its presence makes the medium removable.
    void (*change_media_cb)(void* opaque, bool load, Error** errp) = nullptr;
    /// The user wants the medium out; with `force` whatever the guest thinks.
    void (*eject_request)(void* opaque, bool force) = nullptr;
    bool (*is_medium_locked)(void* opaque) = nullptr;
    /// Its presence means the device has a tray.
    bool (*is_tray_open)(void* opaque) = nullptr;
    /// The medium's length has changed.
    void (*resize_cb)(void* opaque) = nullptr;
    void (*drained_begin)(void* opaque) = nullptr;
    void (*drained_end)(void* opaque) = nullptr;
    /// Whether the device still has work of its own in flight.
    bool (*drained_poll)(void* opaque) = nullptr;
};

/// Creation and references.

/// A new backend without medium that will take `perm` and share `shared_perm` on its root.
BlockBackend* blk_new(AioContext* ctx, uint64_t perm, uint64_t shared_perm);
/// A backend in `bs`'s context with `bs` as its root, or null.
BlockBackend* blk_new_with_bs(BlockNode* bs, uint64_t perm, uint64_t shared_perm, Error** errp);
/// Opens a node as bdrv_open() does and makes it the root of a new backend, which takes what `flags` imply.
BlockBackend* blk_new_open(const char* filename, const char* reference, Ref<ZDict> options, int flags, Error** errp);
void blk_ref(BlockBackend* blk);
void blk_unref(BlockBackend* blk);
int blk_get_refcnt(const BlockBackend* blk);

/// The node.

/// Attaches `bs` as the root. Takes a new reference to it.
int blk_insert_bs(BlockBackend* blk, BlockNode* bs, Error** errp);
void blk_remove_bs(BlockBackend* blk);
/// `notify` is told, with the backend as data, before the root node is removed; its owner unlinks it.
void blk_add_remove_bs_notifier(BlockBackend* blk, Notifier* notify);
/// `notify` is told, with the backend as data, after a root node was inserted; its owner unlinks it.
void blk_add_insert_bs_notifier(BlockBackend* blk, Notifier* notify);
/// At shutdown: takes the medium out of every backend.
void blk_remove_all_bs();
/// Puts `bs` behind the root in place of the node there; on failure the old node stays.
int blk_replace_bs(BlockBackend* blk, BlockNode* bs, Error** errp);
/// Any thread.
BlockNode* blk_root_bs(const BlockBackend* blk);
BdrvChild* blk_root(const BlockBackend* blk);
/// The first backend whose root `bs` is, or null.
BlockBackend* bdrv_first_blk(const BlockNode* bs);
bool bdrv_has_blk(const BlockNode* bs);
/// Whether every parent of `bs` is a backend.
bool bdrv_is_root_node(const BlockNode* bs);

/// Names.

/// Gives the backend a name that the monitor and the board see; false with an error if taken or bad.
bool monitor_add_blk(BlockBackend* blk, const char* name, Error** errp);
void monitor_remove_blk(BlockBackend* blk);
/// The name, or empty. Any thread.
const char* blk_name(const BlockBackend* blk);
BlockBackend* blk_by_name(const char* name);
/// The named backends in naming order: the first for null, else the one after `blk`; null at the end.
BlockBackend* blk_next(BlockBackend* blk);
/// Every backend, oldest first.
std::span<BlockBackend* const> blk_all();
/// The same one at a time: the first for null, else the one after `blk`; null at the end.
BlockBackend* blk_all_next(BlockBackend* blk);

/// A walk over the root nodes: each backend's node once, then the nodes the monitor made that no backend
/// uses. It holds references on what it gave last, so that a step may drop them; main loop only.
struct BdrvRootIterator {
    enum class Phase { Backends, MonitorOwned };
    Phase phase = Phase::Backends;
    BlockBackend* blk = nullptr;
    BlockNode* bs = nullptr;
};
/// The first root node, or null.
BlockNode* bdrv_first(BdrvRootIterator* it);
/// The next root node, or null at the end, which leaves nothing held.
BlockNode* bdrv_next(BdrvRootIterator* it);
/// Lets go of what a walk that stops early holds.
void bdrv_next_cleanup(BdrvRootIterator* it);

/// Legacy drives.
DriveInfo* blk_legacy_dinfo(const BlockBackend* blk);
/// Once per backend, which then owns it.
DriveInfo* blk_set_legacy_dinfo(BlockBackend* blk, DriveInfo* dinfo);
BlockBackend* blk_by_legacy_dinfo(const DriveInfo* dinfo);

/// The attached device.

/// Makes `dev` the one device that uses the backend, which it holds a reference on: -EBUSY if it has one.
int blk_attach_dev(BlockBackend* blk, Device* dev);
/// Undoes blk_attach_dev; the backend may go with the reference.
void blk_detach_dev(BlockBackend* blk, Device* dev);
Device* blk_get_attached_dev(const BlockBackend* blk);
/// The device's id, or its path, or empty.
std::string blk_attached_dev_id(const BlockBackend* blk);
BlockBackend* blk_by_dev(const Device* dev);
/// The backend of the device with that id, or null with an error.
BlockBackend* blk_by_zdev_id(const char* id, Error** errp);
void blk_set_dev_ops(BlockBackend* blk, const BlockDevOps* ops, void* opaque);

/// The medium and the tray. The queries may run in the backend's context.
bool blk_dev_has_removable_media(const BlockBackend* blk);
bool blk_dev_reports_tray(const BlockBackend* blk);
bool blk_dev_tray_is_open(const BlockBackend* blk);
bool blk_dev_is_medium_locked(const BlockBackend* blk);
void blk_dev_eject_request(BlockBackend* blk, bool force);
/// Tells the device that a medium came or went, and announces a tray that moved because of it.
void blk_dev_change_media_cb(BlockBackend* blk, bool load, Error** errp);
/// A node is attached and has its medium. Any thread.
bool blk_is_inserted(const BlockBackend* blk);
/// Inserted, and the tray is closed. Any thread.
bool blk_is_available(const BlockBackend* blk);
void blk_set_medium_lock(BlockBackend* blk, bool locked);
/// Opens (`eject_flag`) or closes the medium's tray, and announces it.
void blk_eject_medium(BlockBackend* blk, bool eject_flag);

/// The error policy and the I/O status. These may run in the backend's context.
void blk_set_on_error(BlockBackend* blk, BlockdevOnError on_read_error, BlockdevOnError on_write_error);
BlockdevOnError blk_on_error_for(const BlockBackend* blk, bool is_read);
BlockErrorAction blk_get_error_action(const BlockBackend* blk, bool is_read, int error);
/// Carries out `action` for a failed request with the (positive) errno `error`.
void blk_error_action(BlockBackend* blk, BlockErrorAction action, bool is_read, int error);
void blk_iostatus_enable(BlockBackend* blk);
void blk_iostatus_disable(BlockBackend* blk);
bool blk_iostatus_is_enabled(const BlockBackend* blk);
BlockDeviceIoStatus blk_iostatus(const BlockBackend* blk);
void blk_iostatus_reset(BlockBackend* blk);
void blk_iostatus_set_err(BlockBackend* blk, int error);

/// Permissions and activation.
int blk_set_perm(BlockBackend* blk, uint64_t perm, uint64_t shared_perm, Error** errp);
void blk_get_perm(const BlockBackend* blk, uint64_t* perm, uint64_t* shared_perm);
bool blk_supports_write_perm(const BlockBackend* blk);
/// Whether the backend takes the write permission. Any thread.
bool blk_is_writable(const BlockBackend* blk);
bool blk_is_read_only(const BlockBackend* blk);
void blk_set_force_allow_inactivate(BlockBackend* blk);
void blk_activate(BlockBackend* blk, Error** errp);
bool blk_is_sg(const BlockBackend* blk);

/// What a backend without medium keeps of the last one, for the next.
struct BlockRootState {
    int open_flags = 0;
    int detect_zeroes = 0;
};
void blk_update_root_state(BlockBackend* blk);
/// The record itself, for the one that sets up a drive without medium.
BlockRootState* blk_get_root_state(BlockBackend* blk);
int blk_get_open_flags_from_root_state(const BlockBackend* blk);
bool blk_get_detect_zeroes_from_root_state(const BlockBackend* blk);
/// The node's open flags, or those of the root state without one.
int blk_get_flags(const BlockBackend* blk);

/// Contexts. blk_get_aio_context runs in any thread.
AioContext* blk_get_aio_context(const BlockBackend* blk);
/// Moves the backend, and its node with everything attached to it.
int blk_set_aio_context(BlockBackend* blk, AioContext* ctx, Error** errp);
/// Lets the backend follow its node into another context even while it is in use.
void blk_permit_aio_context_change(BlockBackend* blk);
/// Context notifiers that follow the backend to whatever node it has; a removal names the same four.
void blk_add_aio_context_notifier(BlockBackend* blk, void (*attached_aio_context)(AioContext*, void*),
                                  void (*detach_aio_context)(void*), void* opaque);
void blk_remove_aio_context_notifier(BlockBackend* blk, void (*attached_aio_context)(AioContext*, void*),
                                     void (*detach_aio_context)(void*), void* opaque);

/// The node's operation blockers; without a node nothing is blocked.
bool blk_op_is_blocked(BlockBackend* blk, BlockOpType op, Error** errp);
void blk_op_unblock(BlockBackend* blk, BlockOpType op, const Error* reason);
void blk_op_block_all(BlockBackend* blk, const Error* reason);
void blk_op_unblock_all(BlockBackend* blk, const Error* reason);

/// Small settings; any thread.
bool blk_enable_write_cache(const BlockBackend* blk);
void blk_set_enable_write_cache(BlockBackend* blk, bool enable);
void blk_set_allow_write_beyond_eof(BlockBackend* blk, bool allow);
/// Requests through the backend wait while its root is drained, unless this is turned off.
void blk_set_no_request_queuing(BlockBackend* blk, bool disable);
BlockAcctStats* blk_get_stats(BlockBackend* blk);
ThrottleGroupMember* blk_get_throttle_member(BlockBackend* blk);

/// Throttling: the backend becomes a member of the named group, made if there is none.
void blk_io_limits_enable(BlockBackend* blk, const char* group);
void blk_io_limits_disable(BlockBackend* blk);
/// Moves the backend to another group, if it is throttled and the name differs.
void blk_io_limits_update_group(BlockBackend* blk, const char* group);
void blk_set_io_limits(BlockBackend* blk, const ThrottleConfig* cfg);

/// Requests. The coroutine forms run in the backend's context.
int blk_co_preadv(BlockBackend* blk, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags);
int blk_co_preadv_part(BlockBackend* blk, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                       BdrvReqFlags flags);
int blk_co_pread(BlockBackend* blk, int64_t offset, int64_t bytes, void* buf, BdrvReqFlags flags);
int blk_co_pwritev(BlockBackend* blk, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags);
int blk_co_pwritev_part(BlockBackend* blk, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                        BdrvReqFlags flags);
int blk_co_pwrite(BlockBackend* blk, int64_t offset, int64_t bytes, const void* buf, BdrvReqFlags flags);
int blk_co_pwrite_zeroes(BlockBackend* blk, int64_t offset, int64_t bytes, BdrvReqFlags flags);
int blk_co_pwrite_compressed(BlockBackend* blk, int64_t offset, int64_t bytes, const void* buf);
int blk_co_pdiscard(BlockBackend* blk, int64_t offset, int64_t bytes);
int blk_co_flush(BlockBackend* blk);
int blk_co_ioctl(BlockBackend* blk, unsigned long req, void* buf);
int blk_co_truncate(BlockBackend* blk, int64_t offset, bool exact, PreallocMode prealloc, BdrvReqFlags flags,
                    Error** errp);
/// Copy offload between two backends' nodes, each range checked against its medium; neither backend counts it.
int blk_co_copy_between(BlockBackend* blk_in, int64_t off_in, BlockBackend* blk_out, int64_t off_out, int64_t bytes,
                        BdrvReqFlags read_flags, BdrvReqFlags write_flags);

// Blocking forms, for callers outside coroutines.
int blk_pread(BlockBackend* blk, int64_t offset, int64_t bytes, void* buf, BdrvReqFlags flags);
int blk_preadv(BlockBackend* blk, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags);
int blk_preadv_part(BlockBackend* blk, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                    BdrvReqFlags flags);
int blk_pwrite(BlockBackend* blk, int64_t offset, int64_t bytes, const void* buf, BdrvReqFlags flags);
int blk_pwritev(BlockBackend* blk, int64_t offset, int64_t bytes, ZovaIovec* ziov, BdrvReqFlags flags);
int blk_pwritev_part(BlockBackend* blk, int64_t offset, int64_t bytes, ZovaIovec* ziov, size_t ziov_offset,
                     BdrvReqFlags flags);
int blk_pwrite_zeroes(BlockBackend* blk, int64_t offset, int64_t bytes, BdrvReqFlags flags);
int blk_pdiscard(BlockBackend* blk, int64_t offset, int64_t bytes);
int blk_pwrite_compressed(BlockBackend* blk, int64_t offset, int64_t bytes, const void* buf);
int blk_flush(BlockBackend* blk);
int blk_ioctl(BlockBackend* blk, unsigned long req, void* buf);
int blk_truncate(BlockBackend* blk, int64_t offset, bool exact, PreallocMode prealloc, BdrvReqFlags flags,
                 Error** errp);

// Requests that complete through a callback: always later, in the backend's context, and exactly once.
Aiocb* blk_aio_preadv(BlockBackend* blk, int64_t offset, ZovaIovec* ziov, BdrvReqFlags flags, AioCompletion cb);
Aiocb* blk_aio_pwritev(BlockBackend* blk, int64_t offset, ZovaIovec* ziov, BdrvReqFlags flags, AioCompletion cb);
Aiocb* blk_aio_pwrite_zeroes(BlockBackend* blk, int64_t offset, int64_t bytes, BdrvReqFlags flags, AioCompletion cb);
Aiocb* blk_aio_pdiscard(BlockBackend* blk, int64_t offset, int64_t bytes, AioCompletion cb);
Aiocb* blk_aio_flush(BlockBackend* blk, AioCompletion cb);
Aiocb* blk_aio_passthrough(BlockBackend* blk, unsigned long req, void* buf, AioCompletion cb);
/// Completes with `error` without doing anything.
Aiocb* blk_fail_aio_request(BlockBackend* blk, AioCompletion cb, int error);
/// A request of a device's own kind, for the backend's node, with one reference held by the device.
template <class Request>
Request* blk_aio_get(const AiocbInfo* info, BlockBackend* blk, AioCompletion cb) {
    return zova_aio_alloc<Request>(info, blk_root_bs(blk), cb);
}
/// Asks a request whose kind can end early to do so, without waiting; its completion runs all the same. The
/// backend's own requests have no such hook and run to their end.
void blk_aio_cancel_async(Aiocb* acb);
/// The same, and returns once the request has completed. Main thread; not for requests of another thread's
/// context. A request held in its backend's I/O limits, or in a throttle filter below, is waited out, unless they
/// are suspended (BlkIoLimitsHold).
void blk_aio_cancel(Aiocb* acb);
/// Lets the requests that wait in the backend's I/O limits, and those that come, go at once until as many
/// blk_io_limits_resume() calls: for a drain, and for a thread that must wait for a request of the backend, which
/// the limits could hold for as long as they say. Any thread.
void blk_io_limits_suspend(BlockBackend* blk);
void blk_io_limits_resume(BlockBackend* blk);
/// Keeps I/O limits suspended while it lives: for a wait on a request that holds the machine, which the limits
/// could make last as long as they say. A hold made in the main thread follows the graph while it lives: a throttle
/// filter that a change puts below what it holds is suspended too. It holds a reference to each backend and node
/// whose limits it suspends, so that each counter goes back on the one it was raised on, wherever the graph has
/// moved it. In the thread that may take references.
class BlkIoLimitsHold {
public:
    BlkIoLimitsHold();
    BlkIoLimitsHold(const BlkIoLimitsHold&) = delete;
    BlkIoLimitsHold& operator=(const BlkIoLimitsHold&) = delete;
    ~BlkIoLimitsHold();
    /// The backend's own limits, and those of the throttle filters below its root.
    void add(BlockBackend* blk);
    /// Those of the throttle filters at and below `top`.
    void add_filters(BlockNode* top);
    /// Suspends the throttle filters now below what the hold holds that it has not suspended yet.
    void follow_graph();

private:
    void suspend_filters_below(BlockNode* top);

    bool live_ = false;  ///< In the list of the holds that a change of the graph is shown to.
    std::vector<BlockBackend*> backends_;
    std::vector<BlockNode*> tops_;
    std::vector<BlockNode*> nodes_;
};
/// Shows a change of the graph to the holds that live now. Main thread.
void blk_io_limits_holds_follow_graph();
/// Counts the device's own work on the backend, which drains wait for.
void blk_in_flight_inc(BlockBackend* blk);
void blk_in_flight_dec(BlockBackend* blk);

/// Waits until no request of the backend is in flight.
void blk_drain(BlockBackend* blk);
void blk_drain_all();

/// The medium. Lengths are -ENOMEDIUM when it is not available.
int64_t blk_getlength(BlockBackend* blk);
int64_t blk_sector_count(BlockBackend* blk);
/// The sectors of the medium, 0 without one.
uint64_t blk_get_geometry(BlockBackend* blk);
int blk_probe_blocksizes(BlockBackend* blk, BlockSizes* bsz);
int blk_probe_geometry(BlockBackend* blk, HDGeometry* geo);
int blk_make_empty(BlockBackend* blk, Error** errp);
/// Zeroes the whole medium.
int blk_make_zero(BlockBackend* blk, BdrvReqFlags flags);

/// Reads and writes the VM state area of the medium: `size` on success, else a negative errno. With the
/// write cache off a complete write is flushed before it counts. Main thread.
int blk_save_vmstate(BlockBackend* blk, const uint8_t* buf, int64_t pos, int size);
int blk_load_vmstate(BlockBackend* blk, uint8_t* buf, int64_t pos, int size);

/// The node's limits, for the device.
uint32_t blk_request_alignment(BlockBackend* blk);
uint32_t blk_get_max_transfer(BlockBackend* blk);
uint64_t blk_max_hw_transfer(BlockBackend* blk);
int blk_max_iov(BlockBackend* blk);
int blk_max_hw_iov(BlockBackend* blk);
/// Registers host memory as an I/O buffer with the node; true without node.
/// Holds back the requests that follow until the matching unplug, so that the node gets them as one batch.
void blk_plug_io(BlockBackend* blk);
void blk_unplug_io(BlockBackend* blk);
bool blk_register_buf(BlockBackend* blk, void* host, size_t size, Error** errp);
void blk_unregister_buf(BlockBackend* blk, void* host, size_t size);
/// A buffer aligned for the node's requests, or null.
void* blk_blockalign_try(BlockBackend* blk, size_t size);
/// The same, ending the program when memory runs out.
void* blk_blockalign(BlockBackend* blk, size_t size);

}  // namespace zova
