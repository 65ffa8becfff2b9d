// Transactions: a list of block actions (snapshots, backups, dirty-bitmap changes) carried out as one
// unit. Every action is prepared in order; only when all are prepared are they committed, else every
// prepared one is undone. The single snapshot and backup commands are transactions of one action.

#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/async/clock.h"
#include "base/util/error_report.h"
#include "base/zapi/enum.h"
#include "base/zobject/zdict.h"
#include "host/block/commands/blockdev.h"
#include "host/block/core/block.h"
#include "host/block/core/dirty_bitmap.h"
#include "host/block/core/snapshot.h"
#include "host/block/jobs/backup.h"
#include "machine/cpu/engine_hooks.h"
#include "machine/cpu/icount.h"
#include "schema/block_core.h"
#include "schema/block_ops.h"
#include "schema/transaction.h"

namespace zova {

namespace {

// Runs a list of actions through four steps found in a table by action kind: prepare, then commit
// or abort, then clean. One TransactionActionState per action carries what prepare did to the
// later steps, which read its flags and pointers to tell how far prepare got. Work that can be
// refused belongs in prepare, the one step that is given an Error to fill. Clean follows both
// outcomes, so drains and references that prepare took are given back there. zmp_transaction
// drives all of this and must be called on the main thread.
struct TransactionActionState {
    // Points into the list that the caller of zmp_transaction holds, so a state must not outlive
    // that call.
    const TransactionAction* action = nullptr;
    // Shared by all actions of a grouped transaction and null in individual mode. Only the two
    // backup prepares pass it on, to the job they create.
    JobTxn* block_job_txn = nullptr;
    ActionCompletionMode mode = ACTION_COMPLETION_MODE_INDIVIDUAL;

    // Bitmap actions.
    BdrvDirtyBitmap* bitmap = nullptr;
    // Filled in by the lookup of the remove and clear actions; the other bitmap actions leave it
    // null.
    BlockNode* bitmap_bs = nullptr;
    // The bitmap's contents from before a clear or merge. Abort moves them back into the bitmap,
    // commit frees them.
    std::unique_ptr<Hbitmap> backup;
    // Set as the last act of the add, enable and disable prepares, so abort can tell a finished
    // change from one that was refused.
    bool prepared = false;
    // The state found before enable or disable touched the bitmap. It means something only when
    // prepared is true.
    bool was_enabled = false;

    // Backups, snapshots: the node that is drained while the action is under way.
    BlockNode* bs = nullptr;
    // Holds a counted reference from prepare until backup_clean; null when no job could be
    // created.
    Job* job = nullptr;

    // External snapshots.
    BlockNode* old_bs = nullptr;
    // The overlay. Its reference from bdrv_open belongs to the action until
    // external_snapshot_clean drops it, whether or not the snapshot was committed.
    BlockNode* new_bs = nullptr;
    // Tells abort whether the graph was changed: new_bs may be open while a later check in prepare
    // refused it.
    bool overlay_appended = false;

    // Internal snapshots.
    SnapshotRecord sn;
    // True once the snapshot exists in the image, and so must be deleted if the transaction is
    // undone.
    bool created = false;
};

const char* kind_name(const TransactionActionState* s) { return zapi_enum_name(s->action->type); }

// Called first by the actions that cannot join a job transaction, before they change anything: -1
// with an error in grouped mode. The backup prepares skip it, since their jobs are the ones that
// grouping ties together.
int action_check_completion_mode(TransactionActionState* s, Error** errp) {
    if (s->mode != ACTION_COMPLETION_MODE_INDIVIDUAL) {
        error_set_msg(errp, "Action '%s' does not support Transaction property completion-mode = %s", kind_name(s),
                      zapi_enum_name(s->mode));
        return -1;
    }
    return 0;
}

// T has to be the argument type that belongs to the action's kind. Nothing checks this here; the
// pairing comes from which prepare function the actions table names for that kind.
template <class T>
const T& args_of(const TransactionActionState* s) {
    return s->action->u.get<T>();
}

// Dirty bitmaps.

void bitmap_add_prepare(TransactionActionState* s, Error** errp) {
    if (action_check_completion_mode(s, errp) < 0) {
        return;
    }
    // The command returns nothing, so a local error is the only way to see whether it failed and
    // prepared must stay false.
    LocalError err;
    zmp_block_dirty_bitmap_add(args_of<BlockDirtyBitmapAdd>(s), err.out());
    if (err) {
        err.forward(errp);
        return;
    }
    s->prepared = true;
}

void bitmap_add_abort(TransactionActionState* s) {
    // Only what this prepare made goes again.
    if (s->prepared) {
        const BlockDirtyBitmapAdd& a = args_of<BlockDirtyBitmapAdd>(s);
        block_dirty_bitmap_remove(a.node.c_str(), a.name.c_str(), true, nullptr, &error_abort);
    }
}

// Only marks the bitmap: the lookup is told not to release it, because a released bitmap could not
// be brought back by an abort. The bitmap itself goes in bitmap_remove_commit.
void bitmap_remove_prepare(TransactionActionState* s, Error** errp) {
    if (action_check_completion_mode(s, errp) < 0) {
        return;
    }
    const BlockDirtyBitmap& a = args_of<BlockDirtyBitmap>(s);
    s->bitmap = block_dirty_bitmap_remove(a.node.c_str(), a.name.c_str(), false, &s->bitmap_bs, errp);
    if (s->bitmap) {
        // These two flags are all that prepare changes, and bitmap_remove_abort resets both. Keep
        // the two functions in step when adding another.
        bdrv_dirty_bitmap_skip_store(s->bitmap, true);
        bdrv_dirty_bitmap_set_busy(s->bitmap, true);
    }
}

void bitmap_remove_commit(TransactionActionState* s) {
    // Takes back the busy mark that prepare set, before the bitmap is released.
    bdrv_dirty_bitmap_set_busy(s->bitmap, false);
    bdrv_release_dirty_bitmap(s->bitmap);
}

void bitmap_remove_abort(TransactionActionState* s) {
    // Null when prepare itself failed, as abort also runs for the action that failed.
    if (s->bitmap) {
        bdrv_dirty_bitmap_skip_store(s->bitmap, false);
        bdrv_dirty_bitmap_set_busy(s->bitmap, false);
    }
}

// Clears at once and keeps the old contents in backup, so that later actions of the same
// transaction already see an empty bitmap. Commit then has nothing to do but free the backup.
void bitmap_clear_prepare(TransactionActionState* s, Error** errp) {
    if (action_check_completion_mode(s, errp) < 0) {
        return;
    }
    const BlockDirtyBitmap& a = args_of<BlockDirtyBitmap>(s);
    BdrvDirtyBitmap* bitmap = block_dirty_bitmap_lookup(a.node.c_str(), a.name.c_str(), &s->bitmap_bs, errp);
    if (!bitmap || bdrv_dirty_bitmap_check(bitmap, DIRTY_BITMAP_CHECK_DEFAULT, errp)) {
        return;
    }
    // Stored only after the checks passed, so that bitmap_restore leaves a refused bitmap alone.
    s->bitmap = bitmap;
    bdrv_clear_dirty_bitmap(bitmap, &s->backup);
}

// Undoes both clear and merge. It needs the bitmap and the backup together, since a prepare that
// failed may have left either one unset.
void bitmap_restore(TransactionActionState* s) {
    if (s->bitmap && s->backup) {
        bdrv_restore_dirty_bitmap(s->bitmap, std::move(s->backup));
    }
}

void bitmap_free_backup(TransactionActionState* s) { s->backup.reset(); }

// Changes the bitmap straight away and records its former state. The allow-read-only check is
// looser than the one for clearing, since here the contents of the bitmap stay as they are.
void bitmap_enable_or_disable_prepare(TransactionActionState* s, bool enable, Error** errp) {
    if (action_check_completion_mode(s, errp) < 0) {
        return;
    }
    const BlockDirtyBitmap& a = args_of<BlockDirtyBitmap>(s);
    BdrvDirtyBitmap* bitmap = block_dirty_bitmap_lookup(a.node.c_str(), a.name.c_str(), nullptr, errp);
    if (!bitmap || bdrv_dirty_bitmap_check(bitmap, DIRTY_BITMAP_CHECK_ALLOW_RO, errp)) {
        return;
    }
    s->bitmap = bitmap;
    s->was_enabled = bdrv_dirty_bitmap_enabled(bitmap);
    if (enable) {
        bdrv_enable_dirty_bitmap(bitmap);
    } else {
        bdrv_disable_dirty_bitmap(bitmap);
    }
    s->prepared = true;
}

void bitmap_enable_prepare(TransactionActionState* s, Error** errp) { bitmap_enable_or_disable_prepare(s, true, errp); }
void bitmap_disable_prepare(TransactionActionState* s, Error** errp) {
    bitmap_enable_or_disable_prepare(s, false, errp);
}

// Disables again only if this action did the enabling. With a disabled bitmap and the actions
// enable, disable, the undo runs backwards: the disable is undone to enabled, then this returns it
// to disabled.
void bitmap_enable_abort(TransactionActionState* s) {
    if (s->prepared && !s->was_enabled) {
        bdrv_disable_dirty_bitmap(s->bitmap);
    }
}

// The mirror of bitmap_enable_abort: a bitmap that was disabled beforehand stays disabled.
void bitmap_disable_abort(TransactionActionState* s) {
    if (s->prepared && s->was_enabled) {
        bdrv_enable_dirty_bitmap(s->bitmap);
    }
}

void bitmap_merge_prepare(TransactionActionState* s, Error** errp) {
    if (action_check_completion_mode(s, errp) < 0) {
        return;
    }
    const BlockDirtyBitmapMerge& a = args_of<BlockDirtyBitmapMerge>(s);
    // The merge writes into the target and hands back its former contents in backup, which
    // bitmap_restore or bitmap_free_backup then uses up.
    s->bitmap = block_dirty_bitmap_merge(a.node.c_str(), a.target.c_str(), a.bitmaps, &s->backup, errp);
}

// Backups.

void drain_node(TransactionActionState* s, BlockNode* bs) {
    AioContextGuard guard(bdrv_get_aio_context(bs));
    s->bs = bs;
    bdrv_drained_begin(bs);
}

/// Moves `target` into the context of `bs`: false with an error if it cannot go.
bool move_to_context_of(BlockNode* target, BlockNode* bs, Error** errp) {
    AioContext* ctx = bdrv_get_aio_context(bs);
    if (bdrv_get_aio_context(target) == ctx) {
        return true;
    }
    // The target is locked through its present context, which is the one it is about to leave.
    AioContextGuard guard(bdrv_get_aio_context(target));
    return bdrv_try_change_aio_context(target, ctx, nullptr, errp) == 0;
}

// Checks how sync mode, bitmap and bitmap mode fit together and creates the job for both kinds of
// backup. Returns null with an error if a combination is refused. The job is not started here:
// backup_commit does that once every action is prepared.
Job* do_backup_common(const BackupCommon& backup, BlockNode* bs, BlockNode* target_bs, JobTxn* txn, Error** errp) {
    BackupPerf perf;
    // Defaults that hold unless x_perf overrides them, one field at a time.
    perf.use_copy_range = false;
    perf.max_workers = 64;
    perf.max_chunk = 0;
    if (backup.x_perf) {
        if (backup.x_perf->use_copy_range) {
            perf.use_copy_range = backup.x_perf->use_copy_range;
        }
        if (backup.x_perf->max_workers) {
            perf.max_workers = backup.x_perf->max_workers;
        }
        if (backup.x_perf->max_chunk) {
            perf.max_chunk = backup.x_perf->max_chunk;
        }
    }
    // Copies, because incremental mode is rewritten below into its general form.
    MirrorSyncMode sync = backup.sync;
    std::optional<BitmapSyncMode> bitmap_mode = backup.bitmap_mode;
    if ((sync == MIRROR_SYNC_MODE_BITMAP || sync == MIRROR_SYNC_MODE_INCREMENTAL) && !backup.bitmap) {
        error_set_msg(errp, "must provide a valid bitmap name for '%s' sync mode", zapi_enum_name(sync));
        return nullptr;
    }
    // Incremental is shorthand for a bitmap backup with mode on-success. A request with sync
    // incremental and no bitmap mode goes on as bitmap plus on-success, and so passes the check
    // further down that a bitmap comes with a mode. Any other explicit mode contradicts the
    // shorthand.
    if (sync == MIRROR_SYNC_MODE_INCREMENTAL) {
        if (bitmap_mode && *bitmap_mode != BITMAP_SYNC_MODE_ON_SUCCESS) {
            error_set_msg(errp, "Bitmap sync mode must be '%s' when using sync mode '%s'",
                          zapi_enum_name(BITMAP_SYNC_MODE_ON_SUCCESS), zapi_enum_name(sync));
            return nullptr;
        }
        sync = MIRROR_SYNC_MODE_BITMAP;
        bitmap_mode = BITMAP_SYNC_MODE_ON_SUCCESS;
    }
    BdrvDirtyBitmap* bmap = nullptr;
    if (backup.bitmap) {
        bmap = bdrv_find_dirty_bitmap(bs, backup.bitmap->c_str());
        if (!bmap) {
            error_set_msg(errp, "Bitmap '%s' could not be found", backup.bitmap->c_str());
            return nullptr;
        }
        if (!bitmap_mode) {
            error_set_msg(errp, "Bitmap sync mode must be given when providing a bitmap");
            return nullptr;
        }
        // A read-only bitmap is let through here; other unusable states are reported by the check
        // itself.
        if (bdrv_dirty_bitmap_check(bmap, DIRTY_BITMAP_CHECK_ALLOW_RO, errp)) {
            return nullptr;
        }
        if (sync == MIRROR_SYNC_MODE_NONE) {
            error_set_msg(errp, "sync mode '%s' does not produce meaningful bitmap outputs", zapi_enum_name(sync));
            return nullptr;
        }
        // Mode never leaves the bitmap as it was, so the bitmap can only matter as the input that
        // selects what to copy, which is the case in bitmap sync alone.
        if (*bitmap_mode == BITMAP_SYNC_MODE_NEVER && sync != MIRROR_SYNC_MODE_BITMAP) {
            error_set_msg(errp, "Bitmap sync mode '%s' has no meaningful effect when combined with sync mode '%s'",
                          zapi_enum_name(*bitmap_mode), zapi_enum_name(sync));
            return nullptr;
        }
    } else if (bitmap_mode) {
        error_set_msg(errp, "Cannot specify bitmap sync mode without a bitmap");
        return nullptr;
    }
    // Both settings default to automatic, so a flag is added only when the caller explicitly gave
    // false.
    int flags = 0;
    if (!backup.auto_finalize.value_or(true)) {
        flags |= JOB_FLAG_MANUAL_FINALIZE;
    }
    if (!backup.auto_dismiss.value_or(true)) {
        flags |= JOB_FLAG_MANUAL_DISMISS;
    }
    // The fallback bitmap mode is reached only without a bitmap, since a bitmap with no mode was
    // refused above.
    return backup_job_create(backup.job_id ? backup.job_id->c_str() : nullptr, bs, target_bs, backup.speed.value_or(0),
                             sync, bmap, bitmap_mode.value_or(BITMAP_SYNC_MODE_ON_SUCCESS),
                             backup.compress.value_or(false),
                             backup.filter_node_name ? backup.filter_node_name->c_str() : nullptr, perf,
                             backup.on_source_error.value_or(BLOCKDEV_ON_ERROR_REPORT),
                             backup.on_target_error.value_or(BLOCKDEV_ON_ERROR_REPORT), flags, {}, txn, errp);
}

// Looks up both nodes and brings the target into the source's context before the drain begins. A
// failure up to that point leaves bs null, so backup_clean has no drain to end.
void blockdev_backup_prepare(TransactionActionState* s, Error** errp) {
    const BlockdevBackup& backup = args_of<BlockdevBackup>(s);
    BlockNode* bs = bdrv_lookup_bs(backup.device.c_str(), backup.device.c_str(), errp);
    if (!bs) {
        return;
    }
    BlockNode* target_bs = bdrv_lookup_bs(backup.target.c_str(), backup.target.c_str(), errp);
    if (!target_bs || !move_to_context_of(target_bs, bs, errp)) {
        return;
    }
    drain_node(s, bs);
    AioContextGuard guard(bdrv_get_aio_context(bs));
    s->job = do_backup_common(backup, bs, target_bs, s->block_job_txn, errp);
    if (s->job) {
        // The action holds the job until its clean step, so that an abort can still cancel it.
        JobLockGuard job_guard;
        job_ref_locked(s->job);
    }
}

// Like blockdev_backup_prepare, but makes and opens the target image itself. Steps that can refuse
// the request come before the image is created where possible, and every exit after bdrv_open
// drops the reference it returned.
void drive_backup_prepare(TransactionActionState* s, Error** errp) {
    const DriveBackup& backup = args_of<DriveBackup>(s);
    const NewImageMode mode = backup.mode.value_or(NEW_IMAGE_MODE_ABSOLUTE_PATHS);
    BlockNode* bs = bdrv_lookup_bs(backup.device.c_str(), backup.device.c_str(), errp);
    if (!bs) {
        return;
    }
    if (!bs->drv) {
        error_set_msg(errp, "Device has no medium");
        return;
    }
    drain_node(s, bs);
    AioContextGuard guard(bdrv_get_aio_context(bs));
    // A new image takes the source's format when none is given. For an existing image the format
    // stays unset and no driver option is passed to bdrv_open.
    std::optional<std::string> format = backup.format;
    if (!format && mode != NEW_IMAGE_MODE_EXISTING) {
        format = bs->drv->format_name;
    }
    // Asked before any file is made, so a blocked device does not leave a fresh image behind.
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_BACKUP_SOURCE, errp)) {
        return;
    }
    int flags = bs->open_flags | BDRV_O_RDWR;
    // A copy, as sync may be changed below while the action's arguments are const.
    BackupCommon common = backup;
    BlockNode* source = nullptr;
    if (common.sync == MIRROR_SYNC_MODE_TOP) {
        source = bdrv_cow_bs(bdrv_skip_filters(bs));
        // With no backing node there is nothing below the top layer to leave out, so a top backup
        // is the same as a full one.
        if (!source) {
            common.sync = MIRROR_SYNC_MODE_FULL;
        }
    }
    // In this mode the target reads through to the live source for what it has not been given. It
    // is opened without a backing file because the source node itself is attached after the open.
    if (common.sync == MIRROR_SYNC_MODE_NONE) {
        source = bs;
        flags |= BDRV_O_NO_BACKING;
    }
    // The target gets the source's present length. A negative result is an errno value, negated
    // for the message.
    const int64_t size = bdrv_getlength(bs);
    if (size < 0) {
        error_set_errno_msg(errp, static_cast<int>(-size), "bdrv_getlength failed");
        return;
    }
    if (mode != NEW_IMAGE_MODE_EXISTING) {
        assert(format);
        LocalError err;
        // Quietly, as every image that a monitor command creates: a monitor on standard output would take the
        // "Formatting" line for a reply.
        if (source) {
            // Implicit filters are skipped so that the new image records the name and format of a
            // node the user knows, with the filename brought up to date first.
            BlockNode* explicit_backing = bdrv_skip_implicit_filters(source);
            bdrv_refresh_filename(explicit_backing);
            bdrv_img_create(backup.target.c_str(), format->c_str(), explicit_backing->filename.c_str(),
                            explicit_backing->drv->format_name, nullptr, uint64_t(size), flags, true, err.out());
        } else {
            bdrv_img_create(backup.target.c_str(), format->c_str(), nullptr, nullptr, nullptr, uint64_t(size), flags,
                            true, err.out());
        }
        if (err) {
            err.forward(errp);
            return;
        }
    }
    Ref<ZDict> options = zdict_create();
    zdict_put_string(options.get(), "discard", "unmap");
    zdict_put_string(options.get(), "detect-zeroes", "unmap");
    if (format) {
        zdict_put_string(options.get(), "driver", *format);
    }
    BlockNode* target_bs = bdrv_open(backup.target.c_str(), nullptr, std::move(options), flags, errp);
    if (!target_bs) {
        return;
    }
    if (!move_to_context_of(target_bs, bs, errp)) {
        bdrv_unref(target_bs);
        return;
    }
    // Gives the target the running source as its backing node, in place of the one that the open
    // was told to leave out.
    if (common.sync == MIRROR_SYNC_MODE_NONE && bdrv_set_backing_hd(target_bs, source, errp) < 0) {
        bdrv_unref(target_bs);
        return;
    }
    s->job = do_backup_common(common, bs, target_bs, s->block_job_txn, errp);
    if (s->job) {
        JobLockGuard job_guard;
        job_ref_locked(s->job);
    }
    // The job has its own reference.
    bdrv_unref(target_bs);
}

void backup_commit(TransactionActionState* s) {
    // Commit runs only when every prepare succeeded, and a backup prepare without a job has set an
    // error.
    assert(s->job);
    AioContextGuard guard(bdrv_get_aio_context(s->bs));
    job_start(s->job);
}

void backup_abort(TransactionActionState* s) {
    // A member of a grouped transaction may have been ended by another's cancel already.
    if (s->job && !job_is_completed(s->job)) {
        job_cancel_sync(s->job, true);
    }
}

// Runs after commit and abort alike. Dropping the reference here, not earlier, keeps the job
// pointer usable in both of those steps; a started job sees guest requests again once the drain
// ends.
void backup_clean(TransactionActionState* s) {
    if (s->job) {
        JobLockGuard guard;
        job_unref_locked(std::exchange(s->job, nullptr));
    }
    // Null if prepare failed before drain_node, in which case there is no drain to end.
    if (s->bs) {
        AioContextGuard guard(bdrv_get_aio_context(s->bs));
        bdrv_drained_end(s->bs);
    }
}

// External snapshots.

void external_snapshot_prepare(TransactionActionState* s, Error** errp) {
    const bool sync = s->action->type == TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT_SYNC;
    assert(sync || s->action->type == TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT);
    if (action_check_completion_mode(s, errp) < 0) {
        return;
    }
    const char* device = nullptr;
    const char* node_name = nullptr;
    if (sync) {
        const BlockdevSnapshotSync& a = args_of<BlockdevSnapshotSync>(s);
        device = a.device ? a.device->c_str() : nullptr;
        node_name = a.node_name ? a.node_name->c_str() : nullptr;
    } else {
        device = args_of<BlockdevSnapshot>(s).node.c_str();
        // This kind has a single name for the lower node, tried both as a device and as a node
        // name.
        node_name = device;
    }
    s->old_bs = bdrv_lookup_bs(device, node_name, errp);
    if (!s->old_bs) {
        return;
    }
    AioContextGuard guard(bdrv_get_aio_context(s->old_bs));
    // Begins as soon as old_bs is known and before any further check can return:
    // external_snapshot_clean ends a drain whenever old_bs is set.
    bdrv_drained_begin(s->old_bs);
    if (!bdrv_is_inserted(s->old_bs)) {
        error_set_msg(errp, "Device '%s' has no medium", device ? device : bdrv_get_node_name(s->old_bs));
        return;
    }
    if (bdrv_op_is_blocked(s->old_bs, BLOCK_OP_TYPE_EXTERNAL_SNAPSHOT, errp)) {
        return;
    }
    // What the old node has cached is written out before it becomes a backing image. A read-only
    // node has no writes to flush.
    if (!bdrv_is_read_only(s->old_bs) && bdrv_flush(s->old_bs) < 0) {
        error_set_msg(errp, "An IO error has occurred");
        return;
    }
    if (sync) {
        const BlockdevSnapshotSync& a = args_of<BlockdevSnapshotSync>(s);
        const std::string format = a.format.value_or("zcow2");
        const NewImageMode mode = a.mode.value_or(NEW_IMAGE_MODE_ABSOLUTE_PATHS);
        // A caller that addresses nodes by name must name the new top node as well, or it would
        // have no name to address it by.
        if (a.node_name && !a.snapshot_node_name) {
            error_set_msg(errp, "New overlay node-name missing");
            return;
        }
        if (a.snapshot_node_name &&
            bdrv_lookup_bs(a.snapshot_node_name->c_str(), a.snapshot_node_name->c_str(), nullptr)) {
            error_set_msg(errp, "New overlay node-name already in use");
            return;
        }
        // The overlay inherits the old node's flags, less temporary-snapshot and copy-on-read. It
        // is opened without backing because bdrv_append attaches old_bs later; a backing node
        // opened here would trip the check for one below.
        const int flags = (s->old_bs->open_flags & ~(BDRV_O_SNAPSHOT | BDRV_O_COPY_ON_READ)) | BDRV_O_NO_BACKING;
        if (mode != NEW_IMAGE_MODE_EXISTING) {
            const int64_t size = bdrv_getlength(s->old_bs);
            if (size < 0) {
                error_set_errno_msg(errp, static_cast<int>(-size), "bdrv_getlength failed");
                return;
            }
            // The new image records this name as its backing file, so it has to be current.
            bdrv_refresh_filename(s->old_bs);
            LocalError err;
            bdrv_img_create(a.snapshot_file.c_str(), format.c_str(), s->old_bs->filename.c_str(),
                            s->old_bs->drv->format_name, nullptr, uint64_t(size), flags, true, err.out());
            if (err) {
                err.forward(errp);
                return;
            }
        }
        Ref<ZDict> options = zdict_create();
        if (a.snapshot_node_name) {
            zdict_put_string(options.get(), "node-name", *a.snapshot_node_name);
        }
        zdict_put_string(options.get(), "driver", format);
        s->new_bs = bdrv_open(a.snapshot_file.c_str(), nullptr, std::move(options), flags, errp);
    } else {
        s->new_bs = bdrv_open(nullptr, args_of<BlockdevSnapshot>(s).overlay.c_str(), nullptr, 0, errp);
    }
    if (!s->new_bs) {
        return;
    }
    uint64_t perm = 0;
    uint64_t shared = 0;
    bdrv_get_cumulative_perm(s->new_bs, &perm, &shared);
    // Someone already reads consistent data from the overlay. Its visible contents would change
    // under that user once a backing node appeared below it.
    if (perm & BLK_PERM_CONSISTENT_READ) {
        error_set_msg(errp, "The overlay is already in use");
        return;
    }
    if (s->new_bs->drv->is_filter) {
        error_set_msg(errp, "Filters cannot be used as overlays");
        return;
    }
    if (bdrv_cow_child(s->new_bs)) {
        error_set_msg(errp, "The overlay already has a backing image");
        return;
    }
    if (!s->new_bs->drv->supports_backing) {
        error_set_msg(errp, "The overlay does not support backing images");
        return;
    }
    if (bdrv_append(s->new_bs, s->old_bs, errp) < 0) {
        return;
    }
    // Set only on success, as external_snapshot_abort would otherwise undo a graph change that
    // never took place.
    s->overlay_appended = true;
}

void external_snapshot_commit(TransactionActionState* s) {
    AioContextGuard guard(bdrv_get_aio_context(s->old_bs));
    // The old node only serves reads from now on, unless someone copies into it.
    if (!s->old_bs->copy_on_read) {
        // The error is dropped on purpose of the signature: commit cannot report one, and the
        // snapshot stands even if the node stays writable.
        bdrv_reopen_set_read_only(s->old_bs, true, nullptr);
    }
}

// Takes the overlay off again: first its backing link, then its place in front of the old node's
// parents. It returns early if bdrv_append was not reached or failed.
void external_snapshot_abort(TransactionActionState* s) {
    if (!s->new_bs || !s->overlay_appended) {
        return;
    }
    AioContext* ctx = bdrv_get_aio_context(s->old_bs);
    AioContextGuard guard(ctx);
    // The overlay's backing link may be what keeps the old node alive, so an extra reference
    // covers the time between cutting that link and giving the parents back.
    bdrv_ref(s->old_bs);
    bdrv_set_backing_hd(s->new_bs, nullptr, &error_abort);
    // Cutting the link can leave the old node in another context. It has to be back in the locked
    // one before the parents return to it.
    if (bdrv_get_aio_context(s->old_bs) != ctx) {
        const int ret = bdrv_try_change_aio_context(s->old_bs, ctx, nullptr, nullptr);
        assert(ret == 0);
    }
    bdrv_replace_node(s->new_bs, s->old_bs, &error_abort);
    bdrv_unref(s->old_bs);
}

void external_snapshot_clean(TransactionActionState* s) {
    if (!s->old_bs) {
        return;
    }
    // The context is read anew, since commit or abort may have run since prepare took its own
    // lock.
    AioContextGuard guard(bdrv_get_aio_context(s->old_bs));
    bdrv_drained_end(s->old_bs);
    if (s->new_bs) {
        // A committed overlay lives on through its new parents.
        bdrv_unref(std::exchange(s->new_bs, nullptr));
    }
}

// Internal snapshots.

void internal_snapshot_prepare(TransactionActionState* s, Error** errp) {
    assert(s->action->type == TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT_INTERNAL_SYNC);
    if (action_check_completion_mode(s, errp) < 0) {
        return;
    }
    const BlockdevSnapshotInternal& a = args_of<BlockdevSnapshotInternal>(s);
    BlockNode* bs = zmp_get_root_bs(a.device.c_str(), errp);
    if (!bs) {
        return;
    }
    drain_node(s, bs);
    AioContextGuard guard(bdrv_get_aio_context(bs));
    if (bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_INTERNAL_SNAPSHOT, errp)) {
        return;
    }
    if (bdrv_is_read_only(bs)) {
        error_set_msg(errp, "Device '%s' is read only", a.device.c_str());
        return;
    }
    if (!bdrv_can_snapshot(bs)) {
        error_set_msg(errp, "Block format '%s' used by device '%s' does not support internal snapshots",
                      bs->drv->format_name, a.device.c_str());
        return;
    }
    if (a.name.empty()) {
        error_set_msg(errp, "Name is empty");
        return;
    }
    SnapshotRecord old;
    // The lookup returns false both when no such snapshot exists and when it could not look, so
    // the error is tested separately before going on.
    LocalError err;
    if (bdrv_snapshot_find_by_id_and_name(bs, nullptr, a.name.c_str(), &old, err.out())) {
        error_set_msg(errp, "Snapshot with name '%s' already exists on device '%s'", a.name.c_str(), a.device.c_str());
        return;
    }
    if (err) {
        err.forward(errp);
        return;
    }
    s->sn.name = a.name.substr(0, SnapshotRecord::NAME_LENGTH);
    const int64_t us = zova_clock_now_us(ZovaClockType::Host);
    // One microsecond reading is split in two: 2500000 gives 2 seconds and 500000 left over, times
    // 1000 is 500000000 nanoseconds.
    s->sn.date_sec = static_cast<uint32_t>(us / 1000000);
    s->sn.date_nsec = static_cast<uint32_t>((us % 1000000) * 1000);
    s->sn.vm_clock_nsec = static_cast<uint64_t>(zova_clock_now_ns(ZovaClockType::Virtual));
    // The instruction count is recorded only under record or replay; otherwise the largest value
    // stands in its place.
    s->sn.icount = replay_cpu_hooks.mode == REPLAY_MODE_NONE ? UINT64_MAX : uint64_t(icount_get_raw());
    const int ret = bdrv_snapshot_create(bs, &s->sn);
    if (ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to create snapshot '%s' on device '%s'", a.name.c_str(),
                            a.device.c_str());
        return;
    }
    s->created = true;
}

void internal_snapshot_abort(TransactionActionState* s) {
    if (!s->created) {
        return;
    }
    AioContextGuard guard(bdrv_get_aio_context(s->bs));
    LocalError err;
    // Deletes by the id and name kept in sn. A failure is reported rather than returned, since the
    // transaction already carries the error that caused the abort.
    if (bdrv_snapshot_delete(s->bs, s->sn.id_str.c_str(), s->sn.name.c_str(), err.out()) < 0) {
        error_report_prefixed(err.release(),
                              "Failed to delete snapshot with id '%s' and name '%s' on device '%s' in abort: ",
                              s->sn.id_str.c_str(), s->sn.name.c_str(), bdrv_get_device_name(s->bs));
    }
}

void internal_snapshot_clean(TransactionActionState* s) {
    if (s->bs) {
        AioContextGuard guard(bdrv_get_aio_context(s->bs));
        bdrv_drained_end(s->bs);
    }
}

void abort_prepare(TransactionActionState*, Error** errp) {
    error_set_msg(errp, "Transaction aborted using Abort action");
}

// Cannot be reached by zmp_transaction, because abort_prepare sets an error each time and a commit
// needs all prepares to succeed. It ends the process should that ever change.
void abort_commit(TransactionActionState*) { abort(); }

// The steps of one action kind. Prepare is called unconditionally and must be present; a null in
// the other three means that the kind has nothing to do there.
struct ActionOps {
    void (*prepare)(TransactionActionState* s, Error** errp);
    void (*commit)(TransactionActionState* s);
    void (*abort)(TransactionActionState* s);
    void (*clean)(TransactionActionState* s);
};

// In the order of the action kinds.
const ActionOps actions[TRANSACTION_ACTION_KIND__MAX] = {
    {abort_prepare, abort_commit, nullptr, nullptr},
    {bitmap_add_prepare, nullptr, bitmap_add_abort, nullptr},
    {bitmap_remove_prepare, bitmap_remove_commit, bitmap_remove_abort, nullptr},
    {bitmap_clear_prepare, bitmap_free_backup, bitmap_restore, nullptr},
    {bitmap_enable_prepare, nullptr, bitmap_enable_abort, nullptr},
    {bitmap_disable_prepare, nullptr, bitmap_disable_abort, nullptr},
    {bitmap_merge_prepare, bitmap_free_backup, bitmap_restore, nullptr},
    {blockdev_backup_prepare, backup_commit, backup_abort, backup_clean},
    {external_snapshot_prepare, external_snapshot_commit, external_snapshot_abort, external_snapshot_clean},
    {internal_snapshot_prepare, nullptr, internal_snapshot_abort, internal_snapshot_clean},
    {external_snapshot_prepare, external_snapshot_commit, external_snapshot_abort, external_snapshot_clean},
    {drive_backup_prepare, backup_commit, backup_abort, backup_clean},
};

// Wraps one command's arguments in an action of its own. Without properties the mode is
// individual, so the job transaction is null.
void run_one(TransactionActionKind type, auto&& args, Error** errp) {
    TransactionAction action{.type = type, .u = std::forward<decltype(args)>(args)};
    zmp_transaction({action}, std::nullopt, errp);
}

}  // namespace

// Prepares in list order, stops at the first error, then commits all or undoes all, and cleans in
// either case. An empty list only drains and succeeds.
void zmp_transaction(const std::vector<TransactionAction>& actions_list,
                     const std::optional<TransactionProperties>& properties, Error** errp) {
    assert(zova_in_main_thread());
    const ActionCompletionMode mode = properties
                                          ? properties->completion_mode.value_or(ACTION_COMPLETION_MODE_INDIVIDUAL)
                                          : ACTION_COMPLETION_MODE_INDIVIDUAL;
    JobTxn* block_job_txn = mode == ACTION_COMPLETION_MODE_GROUPED ? job_txn_create() : nullptr;

    // Nothing is in flight while the actions change the graph.
    bdrv_drain_all();

    std::vector<std::unique_ptr<TransactionActionState>> states;
    LocalError err;
    for (const TransactionAction& action : actions_list) {
        assert(static_cast<int>(action.type) < TRANSACTION_ACTION_KIND__MAX);
        auto state = std::make_unique<TransactionActionState>();
        state->action = &action;
        state->block_job_txn = block_job_txn;
        state->mode = mode;
        // Added before prepare runs, so that an action that fails halfway is itself aborted and
        // cleaned. Abort functions must therefore cope with a state that is only partly filled in.
        states.push_back(std::move(state));
        actions[static_cast<int>(action.type)].prepare(states.back().get(), err.out());
        if (err) {
            break;
        }
    }
    if (!err) {
        for (auto& state : states) {
            if (const auto commit = actions[static_cast<int>(state->action->type)].commit) {
                commit(state.get());
            }
        }
    } else {
        // Last first, beginning with the one that failed.
        for (auto it = states.rbegin(); it != states.rend(); ++it) {
            if (const auto undo = actions[static_cast<int>((*it)->action->type)].abort) {
                undo(it->get());
            }
        }
    }
    // Covers the states made so far. After an early failure that excludes the actions never
    // prepared, which hold nothing.
    for (auto& state : states) {
        if (const auto clean = actions[static_cast<int>(state->action->type)].clean) {
            clean(state.get());
        }
    }
    // This function's own reference, kept until the states and their jobs have been dealt with.
    if (block_job_txn) {
        job_txn_unref(block_job_txn);
    }
    err.forward(errp);
}

void zmp_blockdev_snapshot_sync(const BlockdevSnapshotSync& arg, Error** errp) {
    run_one(TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT_SYNC, arg, errp);
}

void zmp_blockdev_snapshot(const BlockdevSnapshot& arg, Error** errp) {
    run_one(TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT, arg, errp);
}

void zmp_blockdev_snapshot_internal_sync(const BlockdevSnapshotInternal& arg, Error** errp) {
    run_one(TRANSACTION_ACTION_KIND_BLOCKDEV_SNAPSHOT_INTERNAL_SYNC, arg, errp);
}

void zmp_drive_backup(const DriveBackup& arg, Error** errp) {
    run_one(TRANSACTION_ACTION_KIND_DRIVE_BACKUP, arg, errp);
}

}  // namespace zova
