// The backup job: copies to a target the state a source had when the job began, while the guest writes
// on. A copy-before-write filter above the source saves old data before each guest write; the job's own
// loop copies the rest through the same block-copy state.

#include <cassert>
#include <cerrno>
#include <cstring>

#include "host/block/jobs/backup.h"

#include "base/async/coroutine.h"
#include "base/util/error.h"
#include "base/zapi/enum.h"
#include "host/block/core/block.h"
#include "host/block/core/block_backend.h"
#include "host/block/core/block_copy.h"
#include "host/block/core/dirty_bitmap.h"
#include "host/block/filters/copy_before_write.h"
#include "host/block/jobs/blockjob.h"
#include "schema/block_ops.h"

namespace zova {
namespace {

// Runs a point-in-time copy on one BlockCopyState that the copy-before-write filter and the job's
// coroutine share. zmp_blockdev_backup resolves the arguments and calls backup_job_create, which
// freezes the sync bitmap, inserts the filter and creates the job; backup_run then prepares the
// set of clusters and backup_loop copies them. The dirty bitmap inside the copy state says what is
// still to be copied, so a new round goes on with the rest. The commit or abort hook has to settle
// the sync bitmap before backup_clean drops the filter, because the abort path still reads the
// copy state.
struct BackupBlockJob : BlockJob {
    BlockNode* cbw = nullptr;
    BlockNode* source_bs = nullptr;
    BlockNode* target_bs = nullptr;
    BdrvDirtyBitmap* sync_bitmap = nullptr;
    MirrorSyncMode sync_mode = MIRROR_SYNC_MODE_FULL;
    BitmapSyncMode bitmap_mode = BITMAP_SYNC_MODE_ON_SUCCESS;
    BlockdevOnError on_source_error = BLOCKDEV_ON_ERROR_REPORT;
    BlockdevOnError on_target_error = BLOCKDEV_ON_ERROR_REPORT;
    int64_t len = 0;
    int64_t cluster_size = 0;
    bool use_copy_range = false;
    int64_t max_workers = 64;
    int64_t max_chunk = 0;
    // Obtained together with the filter and not freed by the job. Null until backup_job_create
    // fills it in, which backup_set_speed has to allow for.
    BlockCopyState* bcs = nullptr;
    // True while the coroutine is suspended by a bare zova_coroutine_yield in backup_loop or
    // backup_pause; it tells the callback which way to wake it.
    bool wait = false;
    // Set only during one round of backup_loop, so that pausing and speed changes can reach the
    // running call.
    BlockCopyCallState* bg_bcs_call = nullptr;
};

// Ends the freeze that backup_job_create put on the bitmap. Mode "on-success" hands over to the
// successor when ret is 0 and reclaims otherwise, "always" hands over in both cases, and "never"
// reclaims in both.
void backup_cleanup_sync_bitmap(BackupBlockJob* job, int ret) {
    const bool sync =
        (ret == 0 || job->bitmap_mode == BITMAP_SYNC_MODE_ALWAYS) && job->bitmap_mode != BITMAP_SYNC_MODE_NEVER;
    BdrvDirtyBitmap* bm = nullptr;
    if (sync) {
        // What was dirty at the start is backed up; only the writes since stay dirty.
        bm = bdrv_dirty_bitmap_abdicate(job->sync_bitmap, nullptr);
    } else {
        bm = bdrv_reclaim_dirty_bitmap(job->sync_bitmap, nullptr);
    }
    assert(bm);
    // If 10 clusters were dirty and 6 were copied before the failure, the other 4 are still set in
    // the copy bitmap and are added to the writes made since the start.
    if (ret < 0 && job->bitmap_mode == BITMAP_SYNC_MODE_ALWAYS) {
        // The clusters that were never copied stay to be backed up.
        bdrv_dirty_bitmap_merge_internal(bm, block_copy_dirty_bitmap(job->bcs), nullptr, true);
    }
}

void backup_commit(BackupBlockJob* s) {
    if (s->sync_bitmap) {
        backup_cleanup_sync_bitmap(s, 0);
    }
}

// Only the sign of the second argument matters to the cleanup, so -1 stands for any error.
void backup_abort(BackupBlockJob* s) {
    if (s->sync_bitmap) {
        backup_cleanup_sync_bitmap(s, -1);
    }
}

void backup_clean(BackupBlockJob* s) {
    // The job's main node is the filter itself, so the job's edges go before the filter is
    // dropped.
    block_job_remove_all_bdrv(s);
    bdrv_cbw_drop(s->cbw);
    s->cbw = nullptr;
}

// Called when a block-copy call ends. A coroutine in a bare yield has to be resumed directly; one
// in job_yield is woken through the job framework.
void backup_block_copy_callback(BackupBlockJob* s) {
    if (s->wait) {
        s->wait = false;
        aio_co_resume(s->co);
    } else {
        job_enter(s);
    }
}

int backup_loop(BackupBlockJob* job) {
    for (;;) {
        // The length is rounded up to whole clusters: 100000 bytes with clusters of 65536 give
        // 131072, so the partial last cluster is included.
        job->bg_bcs_call =
            block_copy_async(job->bcs, 0, (job->len + job->cluster_size - 1) / job->cluster_size * job->cluster_size,
                             static_cast<int>(job->max_workers), job->max_chunk, {backup_block_copy_callback, job});
        BlockCopyCallState* call = job->bg_bcs_call;
        // job_yield can return before the copy is done, for instance after a pause, so both
        // conditions are tested again each time.
        while (!block_copy_call_finished(call) && !job_is_cancelled(job)) {
            job_yield(job);
        }
        int ret = 0;
        bool restart = false;
        if (!block_copy_call_finished(call)) {
            assert(job_is_cancelled(job));
            // The framework's yield does not return for a cancelled job: wait for the callback directly.
            block_copy_call_cancel(call);
            // Has to be set before the yield; otherwise the callback would take the job_enter path
            // and not resume this coroutine directly.
            job->wait = true;
            zova_coroutine_yield();
            assert(block_copy_call_finished(call));
        } else if (job_is_cancelled(job) || block_copy_call_succeeded(call)) {
            // A cancelled job skips the error policy, even if its copy ended with an error.
            ret = 0;
        } else if (block_copy_call_cancelled(call)) {
            // A pause cancelled it; go on with what is left.
            restart = true;
        } else {
            // What remains is a failed call. A read error falls under the source's policy, a write
            // error under the target's.
            bool error_is_read = false;
            ret = block_copy_call_status(call, &error_is_read);
            assert(ret < 0);
            const BlockErrorAction action = block_job_error_action(
                job, error_is_read ? job->on_source_error : job->on_target_error, error_is_read, -ret);
            if (action == BLOCK_ERROR_ACTION_STOP) {
                // block_job_error_action has only requested the pause; the coroutine stops here.
                // The call is already finished, so backup_pause does not try to cancel it. After
                // the resume a new round begins.
                job_pause_point(job);
                restart = true;
                ret = 0;
            } else if (action == BLOCK_ERROR_ACTION_IGNORE) {
                // Ignoring an error does not end the job: the next round covers whatever the copy
                // bitmap still marks.
                restart = true;
                ret = 0;
            }
        }
        block_copy_call_free(call);
        // Cleared along with the free, so that backup_pause and backup_set_speed do not use a dead
        // call.
        job->bg_bcs_call = nullptr;
        if (!restart) {
            return ret;
        }
    }
}

// Narrows the copy bitmap to what the sync mode asks for. Modes "full" and "none" leave it as the
// filter set it up.
void backup_init_bcs_bitmap(BackupBlockJob* job) {
    BdrvDirtyBitmap* bcs_bitmap = block_copy_dirty_bitmap(job->bcs);
    if (job->sync_mode == MIRROR_SYNC_MODE_BITMAP) {
        // The merge only adds bits, so the bitmap is emptied first to end up with just those of
        // the sync bitmap.
        bdrv_clear_dirty_bitmap(bcs_bitmap, nullptr);
        bdrv_dirty_bitmap_merge_internal(bcs_bitmap, job->sync_bitmap, nullptr, true);
    } else if (job->sync_mode == MIRROR_SYNC_MODE_TOP) {
        // Only what the source's top node defines is copied.
        block_copy_set_skip_unallocated(job->bcs, true);
    }
    // In mode "top" this count is taken before backup_run clears the unallocated clusters.
    job_progress_set_remaining(job, static_cast<uint64_t>(bdrv_get_dirty_count(bcs_bitmap)));
}

int backup_run(BackupBlockJob* s, Error**) {
    backup_init_bcs_bitmap(s);
    if (s->sync_mode == MIRROR_SYNC_MODE_TOP) {
        // Walks the source once and takes the unallocated ranges out of the copy bitmap. Each step
        // advances by the count the call returns, so a large range takes one step.
        for (int64_t offset = 0; offset < s->len;) {
            if (job_is_cancelled(s)) {
                return -ECANCELED;
            }
            job_pause_point(s);
            // The job may have been cancelled while it was held at the pause point, hence the
            // second test.
            if (job_is_cancelled(s)) {
                return -ECANCELED;
            }
            int64_t count = 0;
            const int ret = block_copy_clear_unallocated(s->bcs, offset, &count);
            if (ret < 0) {
                return ret;
            }
            offset += count;
        }
        // The bitmap now leaves out the unallocated clusters by itself, so copies need not look at
        // allocation any more.
        block_copy_set_skip_unallocated(s->bcs, false);
    }
    if (s->sync_mode == MIRROR_SYNC_MODE_NONE) {
        // The filter copies what the guest overwrites; the job has nothing to do until it is cancelled.
        while (!job_is_cancelled(s)) {
            job_yield(s);
        }
        return 0;
    }
    return backup_loop(s);
}

// The block-copy call does not stop just because the job's coroutine does, so a pause has to
// cancel it and wait for its end. backup_loop later finds the call cancelled while the job is not,
// and starts a new round.
void backup_pause(BackupBlockJob* s) {
    if (s->bg_bcs_call && !block_copy_call_finished(s->bg_bcs_call)) {
        block_copy_call_cancel(s->bg_bcs_call);
        s->wait = true;
        zova_coroutine_yield();
    }
}

void backup_set_speed(BlockJob* job, int64_t speed) {
    auto* s = static_cast<BackupBlockJob*>(job);
    // block_job_create already sets the speed, at a time when the job has no copy state yet.
    if (s->bcs) {
        block_copy_set_speed(s->bcs, static_cast<uint64_t>(speed));
        if (s->bg_bcs_call) {
            // A call that is waiting under the old limit should take up the new one.
            block_copy_kick(s->bg_bcs_call);
        }
    }
}

// Asks the target's driver to give up requests in flight, so that cancelling need not wait for a
// stuck target. Both the driver and its hook are optional.
bool backup_cancel(BackupBlockJob* s, bool) {
    if (s->target_bs->drv && s->target_bs->drv->bdrv_cancel_in_flight) {
        s->target_bs->drv->bdrv_cancel_in_flight(s->target_bs);
    }
    return true;
}

// block_job_create asserts that .free and .user_resume are the two generic functions named here.
constexpr BlockJobDriver backup_job_driver{
    .job_driver =
        {
            .instance_size = sizeof(BackupBlockJob),
            .instance_new = job_instance_new<BackupBlockJob>,
            .instance_delete = job_instance_delete<BackupBlockJob>,
            .job_type = JOB_TYPE_BACKUP,
            .run = hook<backup_run>,
            .pause = hook<backup_pause>,
            .user_resume = block_job_user_resume,
            .commit = hook<backup_commit>,
            .abort = hook<backup_abort>,
            .clean = hook<backup_clean>,
            .cancel = hook<backup_cancel>,
            .free = block_job_free,
        },
    .set_speed = backup_set_speed,
};

}  // namespace

// The checks that need no cleanup come first and return null directly. Once the bitmap is frozen,
// each failure has to go through fail(), which undoes the freeze and drops the filter if there is
// one.
BlockJob* backup_job_create(const char* job_id, BlockNode* bs, BlockNode* target, int64_t speed,
                            MirrorSyncMode sync_mode, BdrvDirtyBitmap* sync_bitmap, BitmapSyncMode bitmap_mode,
                            bool compress, const char* filter_node_name, const BackupPerf& perf,
                            BlockdevOnError on_source_error, BlockdevOnError on_target_error, int creation_flags,
                            Callback<void(int)> cb, JobTxn* txn, Error** errp) {
    assert(bs && target);
    assert(sync_mode != MIRROR_SYNC_MODE_INCREMENTAL);
    assert(sync_bitmap || sync_mode != MIRROR_SYNC_MODE_BITMAP);
    if (bs == target) {
        error_set_msg(errp, "Source and target cannot be the same");
        return nullptr;
    }
    if (!bdrv_is_inserted(bs)) {
        error_set_msg(errp, "Device is not inserted: %s", bdrv_get_device_name(bs));
        return nullptr;
    }
    if (!bdrv_is_inserted(target)) {
        error_set_msg(errp, "Device is not inserted: %s", bdrv_get_device_name(target));
        return nullptr;
    }
    if (compress && !bdrv_supports_compressed_writes(target)) {
        error_set_msg(errp, "Compression is not supported for this drive %s", bdrv_get_device_name(target));
        return nullptr;
    }
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_BACKUP_SOURCE, errp) ||
        bdrv_op_is_blocked(target, BLOCK_OP_TYPE_BACKUP_TARGET, errp)) {
        return nullptr;
    }
    const int64_t max_workers = perf.max_workers.value_or(64);
    // The upper bound keeps the cast to int in backup_loop lossless.
    if (max_workers < 1 || max_workers > INT32_MAX) {
        error_set_msg(errp, "max-workers must be between 1 and %d", INT32_MAX);
        return nullptr;
    }
    const int64_t max_chunk = perf.max_chunk.value_or(0);
    if (max_chunk < 0) {
        error_set_msg(errp, "max-chunk must be zero (which means no limit) or positive");
        return nullptr;
    }
    if (sync_bitmap) {
        // Mode "never" does not record a result in the bitmap, so this check is skipped for it.
        if (bitmap_mode != BITMAP_SYNC_MODE_NEVER &&
            bdrv_dirty_bitmap_check(sync_bitmap, DIRTY_BITMAP_CHECK_DEFAULT, errp)) {
            return nullptr;
        }
        // Frozen: writes from now on go to the successor.
        if (bdrv_dirty_bitmap_create_successor(sync_bitmap, errp) < 0) {
            return nullptr;
        }
    }
    BlockNode* cbw = nullptr;
    // Captures by reference, so it sees the filter that is assigned to cbw further down.
    auto fail = [&]() -> BlockJob* {
        if (sync_bitmap) {
            bdrv_reclaim_dirty_bitmap(sync_bitmap, nullptr);
        }
        if (cbw) {
            bdrv_cbw_drop(cbw);
        }
        return nullptr;
    };
    const int64_t len = bdrv_getlength(bs);
    if (len < 0) {
        error_set_errno_msg(errp, static_cast<int>(-len), "Unable to get length for '%s'",
                            bdrv_get_device_or_node_name(bs));
        return fail();
    }
    const int64_t target_len = bdrv_getlength(target);
    if (target_len < 0) {
        error_set_errno_msg(errp, static_cast<int>(-target_len), "Unable to get length for '%s'",
                            bdrv_get_device_or_node_name(target));
        return fail();
    }
    if (target_len != len) {
        error_set_msg(errp, "Source and target image have different sizes");
        return fail();
    }
    BlockCopyState* bcs = nullptr;
    cbw = bdrv_cbw_append(bs, target, filter_node_name, &bcs, errp);
    if (!cbw) {
        return fail();
    }
    const int64_t cluster_size = block_copy_cluster_size(bcs);
    // 0 means no limit and passes. With clusters of 65536, a max-chunk of 4096 is refused and
    // 65536 is accepted.
    if (max_chunk && max_chunk < cluster_size) {
        error_set_msg(errp, "Required max-chunk (%li) is less than backup cluster size (%li)", max_chunk, cluster_size);
        return fail();
    }
    // The filter holds what is needed, and the length is fixed.
    auto* job = static_cast<BackupBlockJob*>(
        block_job_create(job_id, &backup_job_driver, txn, cbw, 0, BLK_PERM_ALL, speed, creation_flags, cb, errp));
    // From here on the job answers for the frozen bitmap and the filter, through its commit, abort
    // and clean hooks.
    if (!job) {
        return fail();
    }
    job->cbw = cbw;
    job->source_bs = bs;
    job->target_bs = target;
    job->on_source_error = on_source_error;
    job->on_target_error = on_target_error;
    job->sync_mode = sync_mode;
    job->sync_bitmap = sync_bitmap;
    job->bitmap_mode = bitmap_mode;
    job->bcs = bcs;
    job->cluster_size = cluster_size;
    job->len = len;
    job->use_copy_range = perf.use_copy_range.value_or(false);
    job->max_workers = max_workers;
    job->max_chunk = max_chunk;
    block_copy_set_copy_opts(bcs, job->use_copy_range, compress);
    block_copy_set_progress(bcs, &job->progress);
    // Repeats what block_job_create did with the speed, since backup_set_speed had no copy state
    // to pass it to then.
    block_copy_set_speed(bcs, static_cast<uint64_t>(speed));
    // Cannot fail: nothing is taken.
    block_job_add_bdrv(job, "target", target, 0, BLK_PERM_ALL, &error_abort);
    return job;
}

int backup_do_checkpoint(BlockJob* job, Error** errp) {
    // Comparing the driver pointer proves the type before the downcast.
    assert(job->driver == &backup_job_driver.job_driver);
    auto* backup = static_cast<BackupBlockJob*>(job);
    if (backup->sync_mode != MIRROR_SYNC_MODE_NONE) {
        error_set_msg(errp, "The backup job only supports block checkpoint in sync=none mode");
        return -EINVAL;
    }
    // Marks every cluster as not yet copied, so the filter saves each one again before the next
    // guest write to it, which starts a new point in time.
    bdrv_set_dirty_bitmap(block_copy_dirty_bitmap(backup->bcs), 0, backup->len);
    return 0;
}

void zmp_blockdev_backup(const BlockdevBackup& arg, Error** errp) {
    // The same string serves as device name and as node name, so either kind is accepted.
    BlockNode* bs = bdrv_lookup_bs(arg.device.c_str(), arg.device.c_str(), errp);
    if (!bs) {
        return;
    }
    BlockNode* target = bdrv_lookup_bs(arg.target.c_str(), arg.target.c_str(), errp);
    if (!target) {
        return;
    }
    AioContext* ctx = bdrv_get_aio_context(bs);
    // Source and target have to share one AioContext; the target is the one that moves.
    if (bdrv_get_aio_context(target) != ctx && bdrv_try_change_aio_context(target, ctx, nullptr, errp) < 0) {
        return;
    }
    MirrorSyncMode sync = arg.sync;
    BitmapSyncMode bitmap_mode = arg.bitmap_mode.value_or(BITMAP_SYNC_MODE_ON_SUCCESS);
    BdrvDirtyBitmap* bitmap = nullptr;
    if (arg.bitmap) {
        bitmap = bdrv_find_dirty_bitmap(bs, arg.bitmap->c_str());
        if (!bitmap) {
            error_set_msg(errp, "Bitmap '%s' could not be found", arg.bitmap->c_str());
            return;
        }
    }
    // "incremental" is "bitmap" with mode "on-success", whatever mode was given. backup_job_create
    // asserts that it does not receive the former.
    if (sync == MIRROR_SYNC_MODE_INCREMENTAL) {
        sync = MIRROR_SYNC_MODE_BITMAP;
        bitmap_mode = BITMAP_SYNC_MODE_ON_SUCCESS;
    }
    if (sync == MIRROR_SYNC_MODE_BITMAP && !bitmap) {
        // Names arg.sync rather than the translated mode, so the user reads the word that was
        // sent.
        error_set_msg(errp, "Must provide a valid bitmap name for '%s' sync mode", zapi_enum_name(arg.sync));
        return;
    }
    // Both options default to true, so a flag is set only for an explicit false.
    int flags = 0;
    if (!arg.auto_finalize.value_or(true)) {
        flags |= JOB_FLAG_MANUAL_FINALIZE;
    }
    if (!arg.auto_dismiss.value_or(true)) {
        flags |= JOB_FLAG_MANUAL_DISMISS;
    }
    BlockJob* job = backup_job_create(
        arg.job_id ? arg.job_id->c_str() : nullptr, bs, target, arg.speed.value_or(0), sync, bitmap, bitmap_mode,
        arg.compress.value_or(false), arg.filter_node_name ? arg.filter_node_name->c_str() : nullptr,
        arg.x_perf.value_or(BackupPerf{}), arg.on_source_error.value_or(BLOCKDEV_ON_ERROR_REPORT),
        arg.on_target_error.value_or(BLOCKDEV_ON_ERROR_REPORT), flags, nullptr, nullptr, errp);
    if (job) {
        job_start(job);
    }
}

}  // namespace zova
