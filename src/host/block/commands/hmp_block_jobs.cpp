// The human monitor's commands on block jobs, the commit of a drive into its backing file, and zova-io.

#include <cstring>

#include "base/async/aio_context.h"
#include "base/hmp/hmp.h"
#include "base/hmp/monitor.h"
#include "base/util/error_report.h"
#include "host/block/commands/zova_io.h"
#include "host/block/core/block_backend.h"
#include "host/block/jobs/block_jobs.h"
#include "host/chardev/char_mux.h"
#include "schema/block_core.h"
#include "schema/block_info.h"
#include "schema/block_ops.h"

namespace zova {

/// Commits every drive with a medium whose node has a backing file: 0, or the first failure.
int blk_commit_all() {
    for (BlockBackend* blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        AioContextGuard guard(blk_get_aio_context(blk));
        if (!blk_is_inserted(blk)) {
            continue;
        }
        BlockNode* unfiltered = bdrv_skip_filters(blk_root_bs(blk));
        if (unfiltered && bdrv_cow_child(unfiltered)) {
            const int ret = bdrv_commit(unfiltered);
            if (ret < 0) {
                return ret;
            }
        }
    }
    return 0;
}

namespace {

// The multiplexer's Ctrl-A S commits every drive.
[[gnu::constructor]] void install_mux_commit_hook() {
    mux_hooks.commit_all = [] { blk_commit_all(); };
}

void hmp_commit(Monitor*, const ZDict* args) {
    const char* device = zdict_get_string(args, "device");
    int ret;
    if (!strcmp(device, "all")) {
        ret = blk_commit_all();
    } else {
        BlockBackend* blk = blk_by_name(device);
        if (!blk) {
            error_report_msg("Device '%s' not found", device);
            return;
        }
        if (!blk_is_available(blk)) {
            error_report_msg("Device '%s' has no medium", device);
            return;
        }
        BlockNode* bs = bdrv_skip_implicit_filters(blk_root_bs(blk));
        AioContextGuard guard(bdrv_get_aio_context(bs));
        ret = bdrv_commit(bs);
    }
    if (ret < 0) {
        error_report_msg("'commit' error for '%s': %s", device, strerror(-ret));
    }
}

void hmp_block_stream(Monitor* mon, const ZDict* args) {
    const char* device = zdict_get_string(args, "device");
    BlockStreamArgs stream;
    stream.job_id = device;
    stream.device = device;
    stream.base = zdict_try_string(args, "base");
    if (auto speed = zdict_try_integer(args, "speed")) {
        stream.speed = *speed;
    }
    stream.on_error = BLOCKDEV_ON_ERROR_REPORT;
    LocalError err;
    zmp_block_stream(stream, err.out());
    hmp_report_error(mon, err.release());
}

NewImageMode image_mode(const ZDict* args) {
    return zdict_get_bool_or(args, "reuse", false) ? NEW_IMAGE_MODE_EXISTING : NEW_IMAGE_MODE_ABSOLUTE_PATHS;
}

/// Fills what drive_mirror and drive_backup share: false, with the error reported, when the target is missing.
template <class Job>
bool copy_job_from_args(Monitor* mon, const ZDict* args, Job* job) {
    job->device = zdict_get_string(args, "device");
    const char* target = zdict_get_string_opt(args, "target");
    if (!target) {
        LocalError err;
        error_set_msg(err.out(), "Parameter '%s' is missing", "target");
        hmp_report_error(mon, err.release());
        return false;
    }
    job->target = target;
    job->format = zdict_try_string(args, "format");
    job->sync = zdict_get_bool_or(args, "full", false) ? MIRROR_SYNC_MODE_FULL : MIRROR_SYNC_MODE_TOP;
    job->mode = image_mode(args);
    return true;
}

void hmp_drive_mirror(Monitor* mon, const ZDict* args) {
    DriveMirror mirror;
    if (!copy_job_from_args(mon, args, &mirror)) {
        return;
    }
    mirror.unmap = true;
    LocalError err;
    zmp_drive_mirror(mirror, err.out());
    hmp_report_error(mon, err.release());
}

void hmp_drive_backup(Monitor* mon, const ZDict* args) {
    DriveBackup backup;
    if (!copy_job_from_args(mon, args, &backup)) {
        return;
    }
    backup.compress = zdict_get_bool_or(args, "compress", false);
    LocalError err;
    zmp_drive_backup(backup, err.out());
    hmp_report_error(mon, err.release());
}

void hmp_snapshot_blkdev(Monitor* mon, const ZDict* args) {
    LocalError err;
    const char* file = zdict_get_string_opt(args, "snapshot-file");
    if (!file) {
        error_set_msg(err.out(), "Parameter '%s' is missing", "snapshot-file");
        hmp_report_error(mon, err.release());
        return;
    }
    BlockdevSnapshotSync snapshot;
    snapshot.device = zdict_get_string(args, "device");
    snapshot.snapshot_file = file;
    snapshot.format = zdict_try_string(args, "format");
    snapshot.mode = image_mode(args);
    zmp_blockdev_snapshot_sync(snapshot, err.out());
    hmp_report_error(mon, err.release());
}

void hmp_snapshot_blkdev_internal(Monitor* mon, const ZDict* args) {
    BlockdevSnapshotInternal snapshot;
    snapshot.device = zdict_get_string(args, "device");
    snapshot.name = zdict_get_string(args, "name");
    LocalError err;
    zmp_blockdev_snapshot_internal_sync(snapshot, err.out());
    hmp_report_error(mon, err.release());
}

void hmp_block_job_set_speed(Monitor* mon, const ZDict* args) {
    LocalError err;
    zmp_block_job_set_speed(zdict_get_string(args, "device"), zdict_get_integer(args, "speed"), err.out());
    hmp_report_error(mon, err.release());
}

void hmp_block_job_cancel(Monitor* mon, const ZDict* args) {
    LocalError err;
    zmp_block_job_cancel(zdict_get_string(args, "device"), zdict_get_bool_or(args, "force", false), err.out());
    hmp_report_error(mon, err.release());
}

void hmp_block_job_pause(Monitor* mon, const ZDict* args) {
    LocalError err;
    zmp_block_job_pause(zdict_get_string(args, "device"), err.out());
    hmp_report_error(mon, err.release());
}

void hmp_block_job_resume(Monitor* mon, const ZDict* args) {
    LocalError err;
    zmp_block_job_resume(zdict_get_string(args, "device"), err.out());
    hmp_report_error(mon, err.release());
}

void hmp_block_job_complete(Monitor* mon, const ZDict* args) {
    LocalError err;
    zmp_block_job_complete(zdict_get_string(args, "device"), err.out());
    hmp_report_error(mon, err.release());
}

void hmp_info_block_jobs(Monitor* mon, const ZDict*) {
    const std::vector<BlockJobInfo> list = zmp_query_block_jobs(&error_abort);
    if (list.empty()) {
        monitor_print_fmt(mon, "No active jobs\n");
        return;
    }
    for (const BlockJobInfo& info : list) {
        if (info.type == "stream") {
            monitor_print_fmt(mon, "Streaming device %s: Completed %ld of %ld bytes, speed limit %ld bytes/s\n",
                              info.device.c_str(), info.offset, info.len, info.speed);
        } else {
            monitor_print_fmt(mon, "Type %s, device %s: Completed %ld of %ld bytes, speed limit %ld bytes/s\n",
                              info.type.c_str(), info.device.c_str(), info.offset, info.len, info.speed);
        }
    }
}

void hmp_zova_io(Monitor* mon, const ZDict* args) {
    const char* device = zdict_get_string(args, "device");
    const char* command = zdict_get_string(args, "command");
    LocalError err;
    BlockBackend* blk = nullptr;
    BlockBackend* local_blk = nullptr;
    if (zdict_get_bool_or(args, "zdev", false)) {
        blk = blk_by_zdev_id(device, err.out());
        if (!blk) {
            hmp_report_error(mon, err.release());
            return;
        }
    } else {
        blk = blk_by_name(device);
        if (!blk) {
            // A node: a backend of its own for the command, which takes nothing.
            BlockNode* bs = bdrv_lookup_bs(nullptr, device, err.out());
            if (!bs) {
                hmp_report_error(mon, err.release());
                return;
            }
            blk = local_blk = blk_new(bdrv_get_aio_context(bs), 0, BLK_PERM_ALL);
            if (blk_insert_bs(blk, bs, err.out()) < 0) {
                blk_unref(local_blk);
                hmp_report_error(mon, err.release());
                return;
            }
        }
    }
    // The temporary backend goes while the context is still held: dropping it waits for its requests in flight.
    AioContextGuard guard(blk_get_aio_context(blk));
    zovaio_command(blk, command);
    if (local_blk) {
        blk_unref(local_blk);
    }
}

const HmpRegistration block_job_handlers{
    {"zova-io", hmp_zova_io},
    {"info block-jobs", hmp_info_block_jobs},
    {"commit", hmp_commit},
    {"drive_mirror", hmp_drive_mirror},
    {"drive_backup", hmp_drive_backup},
    {"snapshot_blkdev", hmp_snapshot_blkdev},
    {"snapshot_blkdev_internal", hmp_snapshot_blkdev_internal},
    {"block_stream", hmp_block_stream},
    {"block_job_set_speed", hmp_block_job_set_speed},
    {"block_job_cancel", hmp_block_job_cancel},
    {"block_job_pause", hmp_block_job_pause},
    {"block_job_resume", hmp_block_job_resume},
    {"block_job_complete", hmp_block_job_complete},
};

}  // namespace
}  // namespace zova
