// Block jobs: their edges to nodes, speed limit, error policy, events and the monitor's view of them.

#include "host/block/jobs/blockjob.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/big_lock.h"
#include "base/async/clock.h"
#include "base/util/format.h"
#include "base/util/transaction.h"
#include "host/block/core/block.h"
#include "schema/block_core.h"
#include "schema/block_info.h"

namespace zova {
namespace {

// Ties the generic job code to the block graph. Each node a job uses hangs on a BdrvChild whose
// parent is the job, and through block_job_child_class drains and context changes of the graph
// become pauses and context moves of the job. block_job_create builds on job_create: it hooks up
// the event notifiers, attaches the main node and sets the speed, while block_job_free takes the
// nodes away again. Job drivers also find a rate limiter and an error policy here. Functions
// ending in _locked expect the job lock to be held.
BlockJob* child_job(BdrvChild* c) { return static_cast<BlockJob*>(c->parent); }

// An internal job may have no id, so an empty one is printed for it.
std::string child_job_get_parent_desc(BdrvChild* c) {
    BlockJob* job = child_job(c);
    return string_printf("%s job '%s'", job_type_str(job), job->id ? job->id->c_str() : "");
}

// Begin and end have to come in pairs, as each pause needs its own resume.
void child_job_drained_begin(BdrvChild* c) { job_pause(child_job(c)); }
void child_job_drained_end(BdrvChild* c, std::atomic<int>*) { job_resume(child_job(c)); }

// True means the drain has to go on waiting for this job.
bool child_job_drained_poll(BdrvChild* c) {
    BlockJob* bjob = child_job(c);
    {
        JobLockGuard guard;
        // An idle or finished job has nothing in flight of its own.
        if (!bjob->busy || job_is_completed_locked(bjob)) {
            return false;
        }
    }
    // Runs outside the lock scope above. Without a hook of its own, a busy job counts as still
    // having requests in flight.
    return bjob->block_driver->drained_poll ? bjob->block_driver->drained_poll(bjob) : true;
}

AioContext* child_job_get_parent_aio_context(BdrvChild* c) {
    JobLockGuard guard;
    return child_job(c)->aio_context;
}

// Carries a context move through the transaction until commit; the clean hook deletes it.
struct BlockJobContextChange {
    AioContext* new_ctx;
    BlockJob* job;
};

void block_job_context_change_commit(BlockJobContextChange* s) { job_set_aio_context(s->job, s->new_ctx); }

// There is no abort hook, because the job's context is not touched before commit.
const TranActionOps block_job_context_change_ops = {
    .commit = hook<block_job_context_change_commit>,
    .clean = hook<tran_delete<BlockJobContextChange>>,
};

// Called when one of the job's nodes is to change its context. The job can run in one context
// only, so its other nodes have to follow; if one refuses, the whole change fails. The job itself
// moves at commit.
bool child_job_change_aio_ctx(BdrvChild* c, AioContext* ctx, std::vector<BdrvChild*>* visited, Tran* tran,
                              Error** errp) {
    BlockJob* job = child_job(c);
    {
        JobLockGuard guard;
        // A drain pauses a running job, but not one that is cancelled by force or whose run is over: that one goes on
        // in its context until it completes, so it cannot follow its nodes.
        if (!job->paused && !job_is_completed_locked(job) &&
            (job_is_cancelled_locked(job) || job->deferred_to_main_loop)) {
            error_set_msg(errp, "Cannot change the iothread of %s while it finishes",
                          child_job_get_parent_desc(c).c_str());
            return false;
        }
    }
    for (BdrvChild* sibling : job->nodes) {
        if (!bdrv_child_change_aio_context(sibling, ctx, visited, tran, errp)) {
            return false;
        }
    }
    tran_add(tran, &block_job_context_change_ops, new BlockJobContextChange{ctx, job});
    return true;
}

const BdrvChildClass block_job_child_class = {
    .stay_at_node = true,
    .parent_is_bds = false,
    .get_parent_desc = child_job_get_parent_desc,
    .change_aio_ctx = child_job_change_aio_ctx,
    .get_parent_aio_context = child_job_get_parent_aio_context,
    .drained_begin = child_job_drained_begin,
    .drained_end = child_job_drained_end,
    .drained_poll = child_job_drained_poll,
};

struct ProgressValues {
    int64_t len;
    int64_t offset;
};

// The snapshot yields current before total, while the result holds the total first, as len, and
// the current value second, as offset.
ProgressValues progress_of(BlockJob* job) {
    uint64_t current = 0;
    uint64_t total = 0;
    progress_get_snapshot(&job->progress, &current, &total);
    return {static_cast<int64_t>(total), static_cast<int64_t>(current)};
}

// Internal jobs raise no events. The early return also guards *job->id, which may be empty for
// them.
void block_job_event_cancelled_locked(BlockJob* job) {
    if (job_is_internal(job)) {
        return;
    }
    const ProgressValues p = progress_of(job);
    zapi_event_emit_block_job_cancelled(job_type(job), *job->id, p.len, p.offset, job->speed);
}

void block_job_event_completed_locked(BlockJob* job) {
    if (job_is_internal(job)) {
        return;
    }
    const ProgressValues p = progress_of(job);
    std::optional<std::string> msg;
    // The message goes out only with a failed job; otherwise the event has no error text.
    if (job->ret < 0) {
        msg = job->err.message();
    }
    zapi_event_emit_block_job_completed(job_type(job), *job->id, p.len, p.offset, job->speed, msg);
}

void block_job_event_pending_locked(BlockJob* job) {
    if (job_is_internal(job)) {
        return;
    }
    zapi_event_emit_block_job_pending(job_type(job), *job->id);
}

void block_job_event_ready_locked(BlockJob* job) {
    if (job_is_internal(job)) {
        return;
    }
    const ProgressValues p = progress_of(job);
    zapi_event_emit_block_job_ready(job_type(job), *job->id, p.len, p.offset, job->speed);
}

// Waiters have to be woken to test their condition again now that the job is idle.
void block_job_on_idle_locked(BlockJob*) { aio_wait_wake_waiters(); }

}  // namespace

// Decides which jobs may be cast to BlockJob. A new block job type has to be listed here, or
// block_job_create stops at its assertion.
bool is_block_job(const Job* job) {
    switch (job_type(job)) {
    case JOB_TYPE_COMMIT:
    case JOB_TYPE_STREAM:
    case JOB_TYPE_MIRROR:
    case JOB_TYPE_BACKUP: return true;
    default: return false;
    }
}

// The rate limiter.

void ratelimit_init(RateLimit* limit) {
    LockGuard guard(limit->lock);
    // An end time of 0 lies in the past, so the first limited request opens a new slice. A quota
    // of 0 means no limit.
    limit->slice_start_time = limit->slice_end_time = 0;
    limit->slice_quota = limit->slice_ns = limit->dispatched = 0;
}

void ratelimit_set_speed(RateLimit* limit, uint64_t speed, uint64_t slice_ns) {
    LockGuard guard(limit->lock);
    limit->slice_ns = slice_ns;
    if (speed == 0) {
        limit->slice_quota = 0;
    } else {
        // At 10000000 bytes per second and slices of 100 ms the quota is 1000000 bytes. At 5 bytes
        // per second it would be 0.5, cut to 0, which means unlimited; hence the minimum of 1.
        limit->slice_quota = std::max<uint64_t>(
            1, static_cast<uint64_t>(static_cast<double>(speed) * static_cast<double>(slice_ns) / 1000000000.0));
    }
}

// Accounts for n units and returns how many nanoseconds the caller should wait before going on, 0
// for no wait. It does not sleep itself.
int64_t ratelimit_calculate_delay(RateLimit* limit, uint64_t n) {
    const int64_t now = zova_clock_now_ns(ZovaClockType::Realtime);
    LockGuard guard(limit->lock);
    if (!limit->slice_quota) {
        return 0;
    }
    assert(limit->slice_ns);
    // The last slice, extended or not, is over, so counting starts afresh with this request.
    if (limit->slice_end_time < now) {
        limit->slice_start_time = now;
        limit->slice_end_time = now + static_cast<int64_t>(limit->slice_ns);
        limit->dispatched = n;
    } else {
        limit->dispatched += n;
    }
    if (limit->dispatched < limit->slice_quota) {
        return 0;
    }
    // The excess is not forgiven: the next slice begins only once the clock passes the extended end.
    limit->slice_end_time =
        limit->slice_start_time + static_cast<int64_t>(static_cast<uint64_t>(static_cast<double>(limit->dispatched) /
                                                                             static_cast<double>(limit->slice_quota) *
                                                                             static_cast<double>(limit->slice_ns)));
    // With a quota of 1000000 per 100 ms, 3000000 bytes sent at the start of a slice stretch it to
    // 300 ms, and the caller waits that long. If the total is reached 40 ms into the slice, 260 ms
    // remain.
    return limit->slice_end_time - now;
}

// Nodes.

int block_job_add_bdrv(BlockJob* job, const char* name, BlockNode* bs, uint64_t perm, uint64_t shared_perm,
                       Error** errp) {
    assert(zova_in_main_thread());
    bdrv_ref(bs);
    AioContext* ctx = job->aio_context;
    // Attaching may need the node's context; the job's is let go meanwhile.
    const bool need_context_ops = bdrv_get_aio_context(bs) != ctx && ctx != zova_get_aio_context();
    // Released only if the node lives elsewhere and the job's context is not the one this thread
    // runs in; the same condition takes it again below, before any return.
    if (need_context_ops) {
        aio_context_unlock(ctx);
    }
    BdrvChild* c = bdrv_root_attach_child(bs, name, &block_job_child_class, 0, perm, shared_perm, job, errp);
    if (need_context_ops) {
        aio_context_lock(ctx);
    }
    if (!c) {
        return -EPERM;
    }
    // Context changes and block_job_remove_all_bdrv find the job's edges through this list.
    job->nodes.insert(job->nodes.begin(), c);
    // Blocks all operations on the node under the job's blocker; removal has to name the same
    // blocker.
    bdrv_op_block_all(bs, job->blocker.get());
    return 0;
}

void block_job_remove_all_bdrv(BlockJob* job) {
    assert(zova_in_main_thread());
    // One at a time: dropping an edge can reach the context change, which walks the list.
    while (!job->nodes.empty()) {
        BdrvChild* c = job->nodes.front();
        // Taken off the list before the edge is released, so that a walk started by the release
        // does not meet a dead entry.
        job->nodes.erase(job->nodes.begin());
        bdrv_op_unblock_all(c->bs, job->blocker.get());
        bdrv_root_unref_child(c);
    }
}

bool block_job_has_bdrv(BlockJob* job, BlockNode* bs) {
    assert(zova_in_main_thread());
    for (BdrvChild* c : job->nodes) {
        if (c->bs == bs) {
            return true;
        }
    }
    return false;
}

// A driver's clean hook may have removed the nodes already, in which case the list is empty and
// the loop does nothing. The blocker is reset last, since lifting the blocks still needs it.
void block_job_free(Job* job) {
    auto* bjob = static_cast<BlockJob*>(job);
    assert(zova_in_main_thread());
    block_job_remove_all_bdrv(bjob);
    bjob->blocker.reset();
}

// Has to run while the job still counts as paused by the user, which the reset asserts if an error
// is recorded.
void block_job_user_resume(Job* job) {
    JobLockGuard guard;
    block_job_iostatus_reset_locked(static_cast<BlockJob*>(job));
}

// Speed.

bool block_job_set_speed_locked(BlockJob* job, int64_t speed, Error** errp) {
    assert(zova_in_main_thread());
    // Refuses the change if the job's present state does not permit it, before anything is
    // modified.
    if (job_apply_verb_locked(job, JOB_VERB_SET_SPEED, errp) < 0) {
        return false;
    }
    if (speed < 0) {
        error_set_msg(errp, "Parameter '%s' expects %s", "speed", "a non-negative value");
        return false;
    }
    ratelimit_set_speed(&job->limit, static_cast<uint64_t>(speed), BLOCK_JOB_SLICE_TIME);
    const int64_t old_speed = job->speed;
    job->speed = speed;
    if (job->block_driver->set_speed) {
        // The driver's hook is called without the job lock; the guard takes it again at the end of
        // this block.
        JobUnlockGuard unlocked;
        job->block_driver->set_speed(job, speed);
    }
    // A lower or equal limit needs no wakeup. Going from 0, which is unlimited, to 1000 does not
    // return here, as 1000 <= 0 is false.
    if (speed && speed <= old_speed) {
        return true;
    }
    // The limit was lifted or raised: a job sleeping for the old one works out its delay again.
    job_enter_cond_locked(job, job_timer_pending);
    return true;
}

int64_t block_job_ratelimit_delay(BlockJob* job, uint64_t bytes) {
    return ratelimit_calculate_delay(&job->limit, bytes);
}

// Errors.

BlockErrorAction block_job_error_action(BlockJob* job, BlockdevOnError on_err, bool is_read, int error) {
    BlockErrorAction action;
    switch (on_err) {
    case BLOCKDEV_ON_ERROR_ENOSPC:
    // Only a full disk is worth stopping for: ENOSPC pauses the job, while EIO is reported and
    // left to the job to fail on.
    case BLOCKDEV_ON_ERROR_AUTO: action = error == ENOSPC ? BLOCK_ERROR_ACTION_STOP : BLOCK_ERROR_ACTION_REPORT; break;
    case BLOCKDEV_ON_ERROR_STOP: action = BLOCK_ERROR_ACTION_STOP; break;
    case BLOCKDEV_ON_ERROR_REPORT: action = BLOCK_ERROR_ACTION_REPORT; break;
    case BLOCKDEV_ON_ERROR_IGNORE: action = BLOCK_ERROR_ACTION_IGNORE; break;
    default: abort();
    }
    if (!job_is_internal(job)) {
        zapi_event_emit_block_job_error(*job->id, is_read ? IO_OPERATION_TYPE_READ : IO_OPERATION_TYPE_WRITE, action);
    }
    if (action == BLOCK_ERROR_ACTION_STOP) {
        JobLockGuard guard;
        // Pauses only once: a job the user has already paused gets no second count, so a single
        // resume is enough.
        if (!job->user_paused) {
            job_pause_locked(job);
            // Visible to the user, who undoes it with a resume.
            job->user_paused = true;
        }
        // The first error is kept until the status is reset; later ones do not replace it.
        if (job->iostatus == BLOCK_DEVICE_IO_STATUS_OK) {
            job->iostatus = error == ENOSPC ? BLOCK_DEVICE_IO_STATUS_NOSPACE : BLOCK_DEVICE_IO_STATUS_FAILED;
        }
    }
    return action;
}

void block_job_iostatus_reset_locked(BlockJob* job) {
    assert(zova_in_main_thread());
    if (job->iostatus == BLOCK_DEVICE_IO_STATUS_OK) {
        return;
    }
    // A recorded error implies a pause by the user flag, set together with it in
    // block_job_error_action. Clearing that flag before the reset would trip this.
    assert(job->user_paused && job->pause_count > 0);
    job->iostatus = BLOCK_DEVICE_IO_STATUS_OK;
}

void block_job_iostatus_reset_all() {
    JobLockGuard guard;
    for (BlockJob* job = block_job_next_locked(nullptr); job; job = block_job_next_locked(job)) {
        block_job_iostatus_reset_locked(job);
    }
}

// Lookups and queries.

BlockJob* block_job_next_locked(BlockJob* bjob) {
    assert(zova_in_main_thread());
    // A null argument starts from the first job; null is returned after the last block job.
    Job* job = job_next_locked(bjob);
    while (job && !is_block_job(job)) {
        job = job_next_locked(job);
    }
    return job ? static_cast<BlockJob*>(job) : nullptr;
}

BlockJob* block_job_get_locked(const char* id) {
    Job* job = job_get_locked(id);
    // A job of another type is treated as not found, since the cast would be invalid.
    return job && is_block_job(job) ? static_cast<BlockJob*>(job) : nullptr;
}

BlockJob* block_job_get(const char* id) {
    JobLockGuard guard;
    return block_job_get_locked(id);
}

std::unique_ptr<BlockJobInfo> block_job_query_locked(BlockJob* job, Error** errp) {
    assert(zova_in_main_thread());
    if (job_is_internal(job)) {
        error_set_msg(errp, "Cannot query ZOVA internal jobs");
        return nullptr;
    }
    auto info = std::make_unique<BlockJobInfo>();
    const ProgressValues p = progress_of(job);
    info->type = job_type_str(job);
    info->device = *job->id;
    info->len = p.len;
    info->offset = p.offset;
    info->busy = job->busy;
    // Derived from the count, so a pause caused by a drain shows up here too, not just one by the
    // user.
    info->paused = job->pause_count > 0;
    info->speed = job->speed;
    info->io_status = job->iostatus;
    info->ready = job_is_ready_locked(job);
    info->status = job->status;
    info->auto_finalize = job->auto_finalize;
    info->auto_dismiss = job->auto_dismiss;
    // Without a message of its own, the error text is derived from the negative errno in ret.
    if (job->ret) {
        info->error = job->err ? std::string(job->err.message()) : std::string(strerror(-job->ret));
    }
    return info;
}

AioContext* block_job_get_aio_context(BlockJob* job) {
    assert(zova_in_main_thread());
    return job->aio_context;
}

// Creation.

BlockJob* block_job_create(const char* job_id, const BlockJobDriver* driver, JobTxn* txn, BlockNode* bs, uint64_t perm,
                           uint64_t shared_perm, int64_t speed, int flags, Callback<void(int)> cb, Error** errp) {
    assert(zova_in_main_thread());
    // Without an id the job is named after the node's device. An internal job keeps a null id.
    if (!job_id && !(flags & JOB_FLAG_INTERNAL)) {
        job_id = bdrv_get_device_name(bs);
    }
    Job* job = job_create(job_id, &driver->job_driver, txn, bdrv_get_aio_context(bs), flags, cb, errp);
    if (!job) {
        return nullptr;
    }
    auto* bjob = static_cast<BlockJob*>(job);
    // These assertions catch a driver that lacks the generic hooks, without which nodes would stay
    // attached and the error status would not be reset.
    assert(is_block_job(job));
    assert(driver->job_driver.free == block_job_free);
    assert(driver->job_driver.user_resume == block_job_user_resume);
    bjob->block_driver = driver;
    ratelimit_init(&bjob->limit);
    {
        JobLockGuard guard;
        // The notifiers are members of the job; each is bound before it is put on a list, so none
        // can fire without its handler.
        bjob->finalize_cancelled_notifier.bind<block_job_event_cancelled_locked>(bjob);
        bjob->finalize_completed_notifier.bind<block_job_event_completed_locked>(bjob);
        bjob->pending_notifier.bind<block_job_event_pending_locked>(bjob);
        bjob->ready_notifier.bind<block_job_event_ready_locked>(bjob);
        bjob->idle_notifier.bind<block_job_on_idle_locked>(bjob);
        notifier_list_insert(&job->on_finalize_cancelled, &bjob->finalize_cancelled_notifier);
        notifier_list_insert(&job->on_finalize_completed, &bjob->finalize_completed_notifier);
        notifier_list_insert(&job->on_pending, &bjob->pending_notifier);
        notifier_list_insert(&job->on_ready, &bjob->ready_notifier);
        notifier_list_insert(&job->on_idle, &bjob->idle_notifier);
    }
    // Filled in before the first node is attached, because block_job_add_bdrv hands this blocker
    // to the node.
    error_set_msg(bjob->blocker.out(), "block device is in use by block job: %s", job_type_str(job));

    if (block_job_add_bdrv(bjob, "main node", bs, perm, shared_perm, errp) < 0) {
        job_early_fail(job);
        return nullptr;
    }
    // A device may still move its backend into an IOThread while the job runs.
    bdrv_op_unblock(bs, BLOCK_OP_TYPE_DATAPLANE, bjob->blocker.get());

    JobLockGuard guard;
    // This also runs the driver's set_speed hook, although the driver's create function has not
    // yet filled in its own fields; the hook has to cope with that. A negative speed is refused
    // here.
    if (!block_job_set_speed_locked(bjob, speed, errp)) {
        // The _locked variant is needed because the guard above still holds the job lock.
        job_early_fail_locked(job);
        return nullptr;
    }
    return bjob;
}

}  // namespace zova
