// The backup job: copies the state a node had when the job began to a target, while the guest writes on.
// Main thread.

#pragma once

#include <cstdint>

#include "host/block/jobs/blockjob.h"
#include "schema/block_ops_fwd.h"

namespace zova {

struct BackupPerf;
struct BdrvDirtyBitmap;
struct BlockNode;

/// A backup job of `bs` into `target`, not yet started; null with an error. With `sync_bitmap` (needed
/// for sync "bitmap"; "incremental" is the caller's to turn into it) only its dirty clusters are copied.
BlockJob* backup_job_create(const char* job_id, BlockNode* bs, BlockNode* target, int64_t speed,
                            MirrorSyncMode sync_mode, BdrvDirtyBitmap* sync_bitmap, BitmapSyncMode bitmap_mode,
                            bool compress, const char* filter_node_name, const BackupPerf& perf,
                            BlockdevOnError on_source_error, BlockdevOnError on_target_error, int creation_flags,
                            Callback<void(int)> cb, JobTxn* txn, Error** errp);
/// For a backup in sync "none": every cluster is copied again before its next guest write.
int backup_do_checkpoint(BlockJob* job, Error** errp);

}  // namespace zova
