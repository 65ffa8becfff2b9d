// The "replication" driver, for the disks of a COLO pair. On the primary it forwards the guest's writes to the
// secondary's copy and never fails the guest for them. On the secondary it sits on active disk -> hidden disk ->
// secondary disk: an internal backup keeps the secondary disk's old data in the hidden disk before the primary's
// writes reach it, the secondary guest writes into the active disk, and both are emptied at every checkpoint.
// At failover the active disk is committed into the secondary disk.

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/async/aio_context.h"
#include "base/async/coroutine.h"
#include "base/options/opts.h"
#include "base/util/error.h"
#include "base/util/iovec.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_int.h"
#include "host/block/core/replication.h"
#include "host/block/jobs/backup.h"
#include "host/block/jobs/blockjob.h"
#include "host/block/jobs/job.h"
#include "host/block/jobs/mirror.h"
#include "schema/block_ops.h"
#include "schema/block_options.h"

namespace zova {

namespace {

// Lets the replication service drive a block node through ReplicationOps, whose functions find the
// node in rs->opaque and hold its AioContext lock. They move one shared stage forward, and the I/O
// hooks read it to pass a request on, split it between disks or refuse it. On the secondary, start
// reopens the backing disks, attaches them, blocks the top node and runs the backup, in that
// order; the cleanup after the backup lifts the block and restores the disks. Failover replaces
// the backup with a commit job, whose callback sets the final stage.
enum class ReplicationStage { None, Running, Failover, FailoverFailed, Done };

// State of one node. hidden_disk and secondary_disk are extra child edges that start makes on the
// secondary. They are kept after a failed commit, because writes still need them then, and dropped
// after a successful one.
struct ReplicationDriverState : DriverState {
    ReplicationMode mode = REPLICATION_MODE_PRIMARY;
    ReplicationStage stage = ReplicationStage::None;
    BlockJob* commit_job = nullptr;
    BdrvChild* hidden_disk = nullptr;
    BdrvChild* secondary_disk = nullptr;
    // Null whenever no backup is running: the cleanup clears it, and a checkpoint takes null as an
    // error.
    BlockJob* backup_job = nullptr;
    std::string top_id;
    std::unique_ptr<ReplicationState> rs;
    // Owned here. The same object that blocked the operations has to be passed to unblock them, so
    // it is destroyed only after that.
    Error* blocker = nullptr;
    bool orig_hidden_read_only = false;
    bool orig_secondary_read_only = false;
    int error = 0;
};

ReplicationDriverState* state_of(BlockNode* bs) { return driver_state<ReplicationDriverState>(bs); }

constexpr ZovaOptDesc replication_runtime_descs[] = {
    {"mode", ZOVA_OPT_STR, ""},
    {"top-id", ZOVA_OPT_STR, ""},
};
constinit ZovaOptsGroup replication_runtime_opts{.name = "replication", .desc = replication_runtime_descs};

constexpr const char* replication_strong_runtime_opts[] = {"mode", "top-id", nullptr};

void replication_start(ReplicationState* rs, ReplicationMode mode, Error** errp);
void replication_stop(ReplicationState* rs, bool failover, Error** errp);
void replication_do_checkpoint(ReplicationState* rs, Error** errp);
void replication_get_error(ReplicationState* rs, Error** errp);

constexpr ReplicationOps replication_ops{
    .start = replication_start,
    .stop = replication_stop,
    .checkpoint = replication_do_checkpoint,
    .get_error = replication_get_error,
};

// ---- Opening and closing ----

int replication_parse_options(ReplicationDriverState* s, ZDict* options, Error** errp) {
    UniqueOpts opts(zova_opts_create(&replication_runtime_opts, nullptr, false, &error_abort));
    if (!zova_opts_take_from_dict(opts.get(), options, errp)) {
        return -EINVAL;
    }
    const char* mode = zova_opt_value(opts.get(), "mode");
    const char* top_id = zova_opt_value(opts.get(), "top-id");
    if (!mode) {
        error_set_msg(errp, "Missing the option mode");
        return -EINVAL;
    }
    if (strcmp(mode, "primary") == 0) {
        s->mode = REPLICATION_MODE_PRIMARY;
        // top-id names the node whose operations block_top blocks. Only the secondary does that,
        // so the option is required there and refused here.
        if (top_id) {
            error_set_msg(errp, "The primary side does not support option top-id");
            return -EINVAL;
        }
    } else if (strcmp(mode, "secondary") == 0) {
        s->mode = REPLICATION_MODE_SECONDARY;
        if (!top_id) {
            error_set_msg(errp, "Missing the option top-id");
            return -EINVAL;
        }
        s->top_id = top_id;
    } else {
        error_set_msg(errp, "The option mode's value should be primary or secondary");
        return -EINVAL;
    }
    return 0;
}

// Registers with the replication service last, so the service cannot call into a node whose mode
// is not yet known.
int replication_open(ReplicationDriverState* s, ZDict* options, int, Error** errp) {
    BlockNode* bs = s->bs;
    int ret = bdrv_open_file_child(nullptr, options, "file", bs, errp);
    if (ret >= 0) {
        ret = replication_parse_options(s, options, errp);
    }
    if (ret < 0) {
        return ret;
    }
    s->rs = replication_new(bs, &replication_ops);
    return 0;
}

// Ignores what the parents ask for. Read permission goes to the child in the primary role, write
// permission to every child as long as the node is open read-write and not inactive. Writing stays
// shared, since the backup and commit jobs work on the same disks.
void replication_child_perm(ReplicationDriverState* s, BdrvChild*, unsigned role, BlockReopenQueue*, uint64_t, uint64_t,
                            uint64_t* nperm, uint64_t* nshared) {
    BlockNode* bs = s->bs;
    *nperm = (role & BDRV_CHILD_PRIMARY) ? BLK_PERM_CONSISTENT_READ : 0;
    // The hidden and secondary disks are written too: emptied at checkpoints, and after a failed failover.
    if ((bs->open_flags & (BDRV_O_RDWR | BDRV_O_INACTIVE)) == BDRV_O_RDWR) {
        *nperm |= BLK_PERM_WRITE;
    }
    *nshared = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED;
}

int64_t replication_getlength(ReplicationDriverState* s) {
    BlockNode* bs = s->bs;
    return bdrv_getlength(bs->file->bs);
}

// ---- I/O ----

/// Whether a request may go on: 0 yes, 1 yes but around the active and hidden disks, or -EIO.
int replication_get_io_status(const ReplicationDriverState* s) {
    const bool primary = s->mode == REPLICATION_MODE_PRIMARY;
    switch (s->stage) {
    case ReplicationStage::None: return -EIO;
    case ReplicationStage::Running: return 0;
    case ReplicationStage::Failover: return primary ? -EIO : 0;
    case ReplicationStage::FailoverFailed: return primary ? -EIO : 1;
    // For the secondary, Done means either that the commit succeeded or that replication was
    // stopped after a last checkpoint; bs->file is the right place in both cases. A stopped
    // primary refuses I/O.
    case ReplicationStage::Done: return primary ? -EIO : 0;
    }
    return -EIO;
}

/// A failed forward must not fail the primary guest: the error is kept for get-error instead.
int replication_return_value(ReplicationDriverState* s, int ret) {
    // The secondary's guest runs on these disks and has to see their errors. On the primary, -EIO
    // from a forward becomes 0 for the guest and stays in s->error until a start or stop resets
    // it.
    if (s->mode == REPLICATION_MODE_SECONDARY) {
        return ret;
    }
    if (ret < 0) {
        s->error = ret;
        ret = 0;
    }
    return ret;
}

// Reads use the file child even when the status is 1: reading down the chain finds the newest data
// by itself, in the active, then the hidden, then the secondary disk.
int replication_co_readv(ReplicationDriverState* s, int64_t sector_num, int remaining_sectors, ZovaIovec* ziov) {
    BlockNode* bs = s->bs;
    if (s->mode == REPLICATION_MODE_PRIMARY) {
        // The primary's node only forwards writes.
        return -EIO;
    }
    if (const int ret = replication_get_io_status(s); ret < 0) {
        return ret;
    }
    const int ret =
        bdrv_co_preadv(bs->file, sector_num * BDRV_SECTOR_SIZE, remaining_sectors * BDRV_SECTOR_SIZE, ziov, 0);
    return replication_return_value(s, ret);
}

int replication_co_writev(ReplicationDriverState* s, int64_t sector_num, int remaining_sectors, ZovaIovec* ziov,
                          BdrvReqFlags) {
    BlockNode* bs = s->bs;
    const int status = replication_get_io_status(s);
    if (status < 0) {
        return status;
    }
    if (status == 0) {
        const int ret =
            bdrv_co_pwritev(bs->file, sector_num * BDRV_SECTOR_SIZE, remaining_sectors * BDRV_SECTOR_SIZE, ziov, 0);
        return replication_return_value(s, ret);
    }
    // After a failed failover only what the active or hidden disk already holds goes there; the rest goes
    // to the secondary disk.
    BlockNode* top = bs->file->bs;
    BlockNode* base = s->secondary_disk->bs;
    size_t bytes_done = 0;
    int ret = 0;
    // Each round handles one run with the same allocation state. If the first 3 of 8 sectors are
    // allocated in an overlay, round one writes 3 to bs->file and round two writes 5 to the
    // secondary disk, taking its data from 3 sectors into the caller's vector.
    while (remaining_sectors > 0) {
        int64_t count = 0;
        ret = bdrv_is_allocated_above(top, base, false, sector_num * BDRV_SECTOR_SIZE,
                                      remaining_sectors * BDRV_SECTOR_SIZE, &count);
        if (ret < 0) {
            break;
        }
        const int n = int(count / BDRV_SECTOR_SIZE);
        ZovaIovec part;
        zova_iovec_alloc(&part, ziov->niov);
        zova_iovec_append_range(&part, ziov, bytes_done, size_t(count));
        // Data held in an overlay hides the secondary disk, so a new version written below it
        // would not be read back.
        BdrvChild* target = ret ? bs->file : s->secondary_disk;
        ret = bdrv_co_pwritev(target, sector_num * BDRV_SECTOR_SIZE, n * BDRV_SECTOR_SIZE, &part, 0);
        if (ret < 0) {
            break;
        }
        remaining_sectors -= n;
        sector_num += n;
        bytes_done += size_t(count);
    }
    return replication_return_value(s, ret);
}

// ---- Start, checkpoint and stop ----

/// Reopens the hidden and secondary disks writable, remembering how they were, or back to how they were.
void replication_reopen_backing(BlockNode* bs, bool writable, Error** errp) {
    // Follows the backing links instead of hidden_disk and secondary_disk, because start calls
    // this before those are attached.
    ReplicationDriverState* s = state_of(bs);
    BlockNode* hidden = bs->file->bs->backing->bs;
    BlockNode* secondary = hidden->backing->bs;
    if (writable) {
        s->orig_hidden_read_only = bdrv_is_read_only(hidden);
        s->orig_secondary_read_only = bdrv_is_read_only(secondary);
    }
    BdrvSubtreeDrainedGuard hidden_drained(hidden);
    BdrvSubtreeDrainedGuard secondary_drained(secondary);
    BlockReopenQueue* queue = nullptr;
    for (const auto& [node, was_read_only] :
         {std::pair{hidden, s->orig_hidden_read_only}, std::pair{secondary, s->orig_secondary_read_only}}) {
        // A disk that was writable from the start is left alone both times. With a read-only
        // hidden disk and a writable secondary disk, only the hidden one is queued, with read-only
        // false at start and true on the way back. With both writable, nothing is reopened.
        if (was_read_only) {
            Ref<ZDict> opts = zdict_create();
            zdict_put_bool(opts.get(), BDRV_OPT_READ_ONLY, !writable);
            queue = bdrv_reopen_queue(queue, node, std::move(opts), true);
        }
    }
    if (queue) {
        AioContext* ctx = bdrv_get_aio_context(bs);
        // The caller holds the lock of ctx. It is given up for the reopen and taken again, so the
        // caller finds it as before; this is skipped when ctx is the context that
        // zova_get_aio_context returns.
        if (ctx != zova_get_aio_context()) {
            aio_context_unlock(ctx);
        }
        bdrv_reopen_multiple(queue, errp);
        if (ctx != zova_get_aio_context()) {
            aio_context_lock(ctx);
        }
    }
}

void replication_unblock_top(ReplicationDriverState* s) {
    if (BlockNode* top = bdrv_lookup_bs(s->top_id.c_str(), s->top_id.c_str(), nullptr)) {
        bdrv_op_unblock_all(top, s->blocker);
    }
}

// Undoes what start set up around the backup, in reverse: the job pointer, the blocker, then the
// writable backing disks. Both the completion callback and a failed job creation come here. The
// exchange leaves blocker null, so it cannot be freed twice.
void replication_backup_cleanup(BlockNode* bs) {
    ReplicationDriverState* s = state_of(bs);
    s->backup_job = nullptr;
    if (s->blocker) {
        replication_unblock_top(s);
        error_destroy(std::exchange(s->blocker, nullptr));
    }
    replication_reopen_backing(bs, false, nullptr);
}

void backup_job_completed(BlockNode* bs, int) {
    ReplicationDriverState* s = state_of(bs);
    if (s->stage == ReplicationStage::Running) {
        // The job ended on its own.
        s->error = -EIO;
    }
    replication_backup_cleanup(bs);
}

bool top_bs_is_above(BlockNode* top, BlockNode* bs) {
    if (top == bs) {
        return true;
    }
    for (BdrvChild* child : top->children) {
        if (top_bs_is_above(child->bs, bs)) {
            return true;
        }
    }
    return false;
}

// Throws away what the secondary guest wrote and the old data kept for it, so the chain shows the
// secondary disk's present content. The backup takes its checkpoint first; if that fails, both
// overlays are still intact.
int secondary_do_checkpoint(BlockNode* bs, Error** errp) {
    ReplicationDriverState* s = state_of(bs);
    BdrvChild* active_disk = bs->file;
    if (!s->backup_job) {
        error_set_msg(errp, "Backup job was cancelled unexpectedly");
        return -EINVAL;
    }
    if (const int ret = backup_do_checkpoint(s->backup_job, errp); ret < 0) {
        return ret;
    }
    if (!active_disk->bs->drv) {
        error_set_msg(errp, "Active disk %s is ejected", active_disk->bs->node_name.c_str());
        return -EINVAL;
    }
    if (const int ret = bdrv_make_empty(active_disk, errp); ret < 0) {
        return ret;
    }
    if (!s->hidden_disk->bs->drv) {
        error_set_msg(errp, "Hidden disk %s is ejected", s->hidden_disk->bs->node_name.c_str());
        return -EINVAL;
    }
    return bdrv_make_empty(s->hidden_disk, errp);
}

/// Checks the secondary's chain: active disk -> hidden disk -> secondary disk, all of one length.
bool check_secondary_chain(BlockNode* bs, Error** errp) {
    // Runs before start changes anything, so a bad chain leaves the node as it was.
    // replication_reopen_backing follows the same backing links without testing them and relies on
    // the tests made here.
    BlockNode* active = bs->file->bs;
    if (!active->backing) {
        error_set_msg(errp, "Active disk doesn't have backing file");
        return false;
    }
    BlockNode* hidden = active->backing->bs;
    if (!hidden->backing) {
        error_set_msg(errp, "Hidden disk doesn't have backing file");
        return false;
    }
    BlockNode* secondary = hidden->backing->bs;
    if (!bdrv_has_blk(secondary)) {
        error_set_msg(errp, "The secondary disk doesn't have block backend");
        return false;
    }
    const int64_t active_length = bdrv_getlength(active);
    const int64_t hidden_length = bdrv_getlength(hidden);
    const int64_t secondary_length = bdrv_getlength(secondary);
    if (active_length < 0 || hidden_length < 0 || secondary_length < 0 || active_length != hidden_length ||
        hidden_length != secondary_length) {
        error_set_msg(errp, "Active disk, hidden disk, secondary disk's length are not the same");
        return false;
    }
    if (!active->drv->bdrv_make_empty || !hidden->drv->bdrv_make_empty) {
        error_set_msg(errp, "Active disk or hidden disk doesn't support make_empty");
        return false;
    }
    return true;
}

// Makes the two backing disks direct children of the node, for use by the checkpoint, the backup
// and the writes after a failed failover. A reference is taken just before each attach.
bool attach_secondary_children(BlockNode* bs, Error** errp) {
    ReplicationDriverState* s = state_of(bs);
    BlockNode* hidden = bs->file->bs->backing->bs;
    BlockNode* secondary = hidden->backing->bs;
    bdrv_ref(hidden);
    s->hidden_disk = bdrv_attach_child(bs, hidden, "hidden disk", &child_of_node, BDRV_CHILD_DATA, errp);
    if (!s->hidden_disk) {
        return false;
    }
    bdrv_ref(secondary);
    s->secondary_disk = bdrv_attach_child(bs, secondary, "secondary disk", &child_of_node, BDRV_CHILD_DATA, errp);
    return s->secondary_disk != nullptr;
}

// Keeps other operations off the stack while the backup uses it. The node named by top-id has to
// be a root with bs somewhere below it; otherwise the blocker is destroyed and the backing disks
// are put back.
bool block_top(BlockNode* bs, Error** errp) {
    ReplicationDriverState* s = state_of(bs);
    error_set_msg(&s->blocker, "Block device is in use by internal backup job");
    BlockNode* top = bdrv_lookup_bs(s->top_id.c_str(), s->top_id.c_str(), nullptr);
    if (!top || !bdrv_is_root_node(top) || !top_bs_is_above(top, bs)) {
        error_set_msg(errp, "No top_bs or it is invalid");
        error_destroy(std::exchange(s->blocker, nullptr));
        replication_reopen_backing(bs, false, nullptr);
        return false;
    }
    bdrv_op_block_all(top, s->blocker);
    bdrv_op_unblock(top, BLOCK_OP_TYPE_DATAPLANE, s->blocker);
    return true;
}

bool start_backup_job(BlockNode* bs, Error** errp) {
    ReplicationDriverState* s = state_of(bs);
    const BackupPerf perf{.use_copy_range = true, .max_workers = 1, .max_chunk = 0};
    LocalError err;
    // Sync mode none copies nothing in advance: only data in the secondary disk that is about to
    // be overwritten is first saved to the hidden disk.
    s->backup_job = backup_job_create(
        nullptr, s->secondary_disk->bs, s->hidden_disk->bs, 0, MIRROR_SYNC_MODE_NONE, nullptr,
        BITMAP_SYNC_MODE_ON_SUCCESS, false, nullptr, perf, BLOCKDEV_ON_ERROR_REPORT, BLOCKDEV_ON_ERROR_REPORT,
        JOB_FLAG_INTERNAL, [bs](int ret) { backup_job_completed(bs, ret); }, nullptr, err.out());
    if (err) {
        err.forward(errp);
        replication_backup_cleanup(bs);
        return false;
    }
    job_start(s->backup_job);
    return true;
}

void replication_start(ReplicationState* rs, ReplicationMode mode, Error** errp) {
    auto* bs = static_cast<BlockNode*>(rs->opaque);
    AioContextGuard locked(bdrv_get_aio_context(bs));
    ReplicationDriverState* s = state_of(bs);
    if (s->stage == ReplicationStage::Failover || s->stage == ReplicationStage::Done) {
        // A secondary that took over has nothing more to start.
        return;
    }
    if (s->stage != ReplicationStage::None) {
        error_set_msg(errp, "Block replication is running or done");
        return;
    }
    if (s->mode != mode) {
        error_set_msg(errp, "The parameter mode's value is invalid, needs %d, but got %d", int(s->mode), int(mode));
        return;
    }
    if (mode == REPLICATION_MODE_SECONDARY) {
        if (!check_secondary_chain(bs, errp)) {
            return;
        }
        LocalError err;
        replication_reopen_backing(bs, true, err.out());
        if (err) {
            err.forward(errp);
            return;
        }
        // The order matters: the job needs both edges, and the top node has to be blocked before
        // it runs. The first failure ends the chain of calls and leaves the stage at None.
        if (!attach_secondary_children(bs, errp) || !block_top(bs, errp) || !start_backup_job(bs, errp)) {
            return;
        }
    }
    s->stage = ReplicationStage::Running;
    if (mode == REPLICATION_MODE_SECONDARY) {
        secondary_do_checkpoint(bs, errp);
    }
    s->error = 0;
}

void replication_do_checkpoint(ReplicationState* rs, Error** errp) {
    auto* bs = static_cast<BlockNode*>(rs->opaque);
    AioContextGuard locked(bdrv_get_aio_context(bs));
    ReplicationDriverState* s = state_of(bs);
    if (s->stage == ReplicationStage::Done || s->stage == ReplicationStage::Failover) {
        // The secondary took over: no checkpoint any more.
        return;
    }
    // The primary keeps no overlays, so there is nothing to empty. On a secondary that was not
    // started, or whose failover failed, there is no backup job and the checkpoint sets an error.
    if (s->mode == REPLICATION_MODE_SECONDARY) {
        secondary_do_checkpoint(bs, errp);
    }
}

void replication_get_error(ReplicationState* rs, Error** errp) {
    auto* bs = static_cast<BlockNode*>(rs->opaque);
    AioContextGuard locked(bdrv_get_aio_context(bs));
    ReplicationDriverState* s = state_of(bs);
    if (s->stage == ReplicationStage::None) {
        error_set_msg(errp, "Block replication is not running");
        return;
    }
    if (s->error) {
        error_set_msg(errp, "I/O error occurred");
    }
}

// Completion callback of the commit. On failure the stage makes replication_get_io_status return
// 1, and replication_co_writev then needs the secondary_disk edge, so the edges are kept. On
// success I/O goes to bs->file alone and they can go.
void replication_done(BlockNode* bs, int ret) {
    ReplicationDriverState* s = state_of(bs);
    if (ret < 0) {
        s->stage = ReplicationStage::FailoverFailed;
        s->error = -EIO;
        return;
    }
    s->stage = ReplicationStage::Done;
    // The active commit put the active disk's data into the secondary disk, which took its place.
    bdrv_unref_child(bs, std::exchange(s->secondary_disk, nullptr));
    bdrv_unref_child(bs, std::exchange(s->hidden_disk, nullptr));
    s->error = 0;
}

void replication_stop(ReplicationState* rs, bool failover, Error** errp) {
    auto* bs = static_cast<BlockNode*>(rs->opaque);
    AioContext* ctx = bdrv_get_aio_context(bs);
    AioContextGuard locked(ctx);
    ReplicationDriverState* s = state_of(bs);
    if (s->stage == ReplicationStage::Done || s->stage == ReplicationStage::Failover) {
        // A secondary that took over has nothing more to stop.
        return;
    }
    if (s->stage != ReplicationStage::Running) {
        error_set_msg(errp, "Block replication is not running");
        return;
    }
    if (s->mode == REPLICATION_MODE_PRIMARY) {
        s->stage = ReplicationStage::Done;
        s->error = 0;
        return;
    }
    // The lock is released so that the job can finish in this context while the caller waits for
    // it. Afterwards backup_job is null, cleared by the callback.
    const auto cancel_backup = [&] {
        if (s->backup_job) {
            // The backup's completion callback tidies up.
            aio_context_unlock(ctx);
            job_cancel_sync(s->backup_job, true);
            aio_context_lock(ctx);
        }
    };
    if (!failover) {
        // The last checkpoint needs the backup, which keeps the hidden disk writable; its end is then no fault.
        secondary_do_checkpoint(bs, errp);
        s->stage = ReplicationStage::Done;
        cancel_backup();
        return;
    }
    // The backup has to be gone before the commit starts, since the commit writes into the very
    // disk whose old data the backup saves.
    cancel_backup();
    s->stage = ReplicationStage::Failover;
    // This only starts the commit. Guest I/O keeps going to bs->file in the Failover stage until
    // replication_done sets the final one.
    s->commit_job = commit_active_start(
        nullptr, bs->file->bs, s->secondary_disk->bs, JOB_FLAG_INTERNAL, 0, BLOCKDEV_ON_ERROR_REPORT, nullptr,
        [bs](int ret) { replication_done(bs, ret); }, true, errp);
}

// A node that is still replicating is stopped without failover, which on the secondary empties the
// overlays. A running commit is cancelled and waited for, since its callback uses bs. A finished
// one has moved the stage on, so the old commit_job pointer is not used.
void replication_close(ReplicationDriverState* s) {
    if (s->stage == ReplicationStage::Running) {
        replication_stop(s->rs.get(), false, nullptr);
    }
    if (s->stage == ReplicationStage::Failover && s->commit_job) {
        job_cancel_sync(s->commit_job, false);
    }
}

}  // namespace

extern const BlockDriver bdrv_replication;
const BlockDriver bdrv_replication{
    .format_name = "replication",
    .state_new = driver_state_new<ReplicationDriverState>,
    .state_delete = driver_state_delete<ReplicationDriverState>,
    .is_filter = true,
    .has_variable_length = true,
    .strong_runtime_opts = replication_strong_runtime_opts,
    .bdrv_open = hook<replication_open>,
    .bdrv_close = hook<replication_close>,
    .bdrv_child_perm = hook<replication_child_perm>,
    .bdrv_co_readv = hook<replication_co_readv>,
    .bdrv_co_writev = hook<replication_co_writev>,
    .bdrv_getlength = hook<replication_getlength>,
};

}  // namespace zova
