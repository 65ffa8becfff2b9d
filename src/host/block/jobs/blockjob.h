// Block jobs: jobs that work on block nodes. A block job holds edges to its nodes with the permissions it
// needs, blocks every other operation on them, obeys a speed limit, keeps an I/O status with an error
// policy, and reports its life cycle in the BLOCK_JOB_* events.
//
// A job type creates its job with block_job_create(), adds further nodes with block_job_add_bdrv(), and
// from its `run` calls block_job_ratelimit_delay() before each piece of work and block_job_error_action()
// on each I/O error. Its driver's `free` is block_job_free and its `user_resume` block_job_user_resume.
// Creation, node management, speed and queries run in the main thread.

#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "host/block/jobs/job.h"
#include "schema/block_info_fwd.h"
#include "schema/block_ops_fwd.h"

namespace zova {

struct BdrvChild;
struct BlockJob;
struct BlockNode;

/// Counts the bytes of one time slice and says how long to wait once the slice's quota is used up.
struct RateLimit {
    ZovaMutex lock;
    int64_t slice_start_time = 0;
    int64_t slice_end_time = 0;
    uint64_t slice_quota = 0;  ///< Bytes per slice; 0 is no limit.
    uint64_t slice_ns = 0;
    uint64_t dispatched = 0;
};

/// The slice length of block jobs.
constexpr uint64_t BLOCK_JOB_SLICE_TIME = 100000000;

/// A JobDriver with the operations only block jobs have; both are optional.
struct BlockJobDriver {
    JobDriver job_driver;
    /// Whether a busy job still has activity that a drained section must wait for.
    bool (*drained_poll)(BlockJob* job) = nullptr;
    /// Told of a new speed after it was stored.
    void (*set_speed)(BlockJob* job, int64_t speed) = nullptr;
};

struct BlockJob : Job {
    const BlockJobDriver* block_driver = nullptr;
    BlockDeviceIoStatus iostatus = BlockDeviceIoStatus::BLOCK_DEVICE_IO_STATUS_OK;
    int64_t speed = 0;  ///< Bytes a second; 0 is no limit.
    RateLimit limit;
    /// Why the operations on the job's nodes are blocked.
    LocalError blocker;
    Notifier finalize_cancelled_notifier;
    Notifier finalize_completed_notifier;
    Notifier pending_notifier;
    Notifier ready_notifier;
    Notifier idle_notifier;
    /// Edges to the job's nodes, newest first.
    std::vector<BdrvChild*> nodes;
};

/// Whether the job's type is one of the block job types.
bool is_block_job(const Job* job);

/// A new block job over `bs`, taking `perm` on it and sharing `shared_perm`; null with an error. Without an
/// id (and not internal) the job takes the device name of the node.
BlockJob* block_job_create(const char* job_id, const BlockJobDriver* driver, JobTxn* txn, BlockNode* bs, uint64_t perm,
                           uint64_t shared_perm, int64_t speed, int flags, Callback<void(int)> cb, Error** errp);
/// Adds an edge from the job to `bs`, which blocks every operation on it: 0 or -EPERM.
int block_job_add_bdrv(BlockJob* job, const char* name, BlockNode* bs, uint64_t perm, uint64_t shared_perm,
                       Error** errp);
/// Drops every edge of the job, and its blockers.
void block_job_remove_all_bdrv(BlockJob* job);
bool block_job_has_bdrv(BlockJob* job, BlockNode* bs);

/// The `free` and `user_resume` operations of every block job driver.
void block_job_free(Job* job);
void block_job_user_resume(Job* job);

bool block_job_set_speed_locked(BlockJob* job, int64_t speed, Error** errp);
/// How many nanoseconds to sleep (with job_sleep_ns) before the next `bytes` of work.
int64_t block_job_ratelimit_delay(BlockJob* job, uint64_t bytes);
/// Applies the error policy to an I/O error `error` (a positive errno) and tells the monitor.
BlockErrorAction block_job_error_action(BlockJob* job, BlockdevOnError on_err, bool is_read, int error);
void block_job_iostatus_reset_locked(BlockJob* job);
/// Resets the I/O status of every block job, as resuming the machine does.
void block_job_iostatus_reset_all();

BlockJob* block_job_next_locked(BlockJob* job);
BlockJob* block_job_get_locked(const char* id);
BlockJob* block_job_get(const char* id);
/// The monitor's view of the job; null with an error for an internal job.
std::unique_ptr<BlockJobInfo> block_job_query_locked(BlockJob* job, Error** errp);
AioContext* block_job_get_aio_context(BlockJob* job);

/// The block job of a job, or null.
inline BlockJob* block_job_of(Job* job) { return is_block_job(job) ? static_cast<BlockJob*>(job) : nullptr; }

/// The rate limiter alone, for users outside block jobs.
void ratelimit_init(RateLimit* limit);
void ratelimit_set_speed(RateLimit* limit, uint64_t speed, uint64_t slice_ns);
int64_t ratelimit_calculate_delay(RateLimit* limit, uint64_t n);

}  // namespace zova
