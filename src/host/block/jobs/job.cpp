// The job machinery: the status machine, verbs, transactions, the coroutine and its pause points, and
// completion and finalization.

#include "host/block/jobs/job.h"

#include <cassert>
#include <cerrno>
#include <cstring>

#include "base/async/aio_context.h"
#include "base/async/aio_wait.h"
#include "base/async/big_lock.h"
#include "base/async/bottom_half.h"
#include "base/async/clock.h"
#include "base/async/coroutine.h"
#include "base/trace/trace.h"
#include "base/util/strings.h"
#include "schema/job.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(job_state_transition, "job %p (ret: %d) attempting %s transition (%s-->%s)");
ZOVA_TRACE_EVENT(job_apply_verb, "job %p in state %s; applying verb %s (%s)");
ZOVA_TRACE_EVENT(job_completed, "job %p ret %d");

// Functions with the _locked suffix expect this mutex held. Several give it up for a while, around
// driver operations such as prepare and cancel or around a coroutine switch, so state read before
// such a gap has to be read again after it. Notifiers fire with the mutex held.
constinit ZovaMutex job_mutex;

/// Every job, newest first.
constinit IntrusiveList<Job, &Job::job_list> jobs;

// Both tables are indexed by the numeric values of the enums, so rows and columns must keep the
// enum order, and a new status needs a row and a column in JobSTT and a column in JobVerbTable. A
// cell left out is zero, which forbids.
constexpr int S = JOB_STATUS__MAX;

// Which status may follow which: [from][to].
constexpr bool JobSTT[S][S] = {
    /* undefined */ {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    /* created   */ {0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    /* running   */ {0, 0, 0, 1, 1, 0, 1, 0, 1, 0, 0},
    /* paused    */ {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    /* ready     */ {0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 0},
    /* standby   */ {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
    /* waiting   */ {0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0},
    /* pending   */ {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    /* aborting  */ {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0},
    /* concluded */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    /* null      */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

// Which verb each status accepts: [verb][status].
constexpr bool JobVerbTable[JOB_VERB__MAX][S] = {
    /* cancel    */ {0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0},
    /* pause     */ {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    /* resume    */ {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    /* set-speed */ {0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
    /* complete  */ {0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0},
    /* dismiss   */ {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
    /* finalize  */ {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
};

const char* status_name(JobStatus s) { return zapi_enum_name(s); }

// The trace comes before the assertion so that a forbidden step is still logged before the process
// stops. Aborting may follow aborting, which lets job_update_rc_locked run twice on a failed job;
// such a repeat emits no event, and neither does a job without an id.
void job_state_transition_locked(Job* job, JobStatus s1) {
    const JobStatus s0 = job->status;
    assert(static_cast<int>(s1) >= 0 && static_cast<int>(s1) < JOB_STATUS__MAX);
    const bool allowed = JobSTT[static_cast<int>(s0)][static_cast<int>(s1)];
    trace_job_state_transition(job, job->ret, allowed ? "allowed" : "disallowed", status_name(s0), status_name(s1));
    assert(allowed);
    job->status = s1;
    if (s1 != s0 && job->id) {
        zapi_event_emit_job_status_change(*job->id, s1);
    }
}

// job_start sets the coroutine pointer and nothing in the ending steps resets it, so this still
// holds after the run has returned.
bool job_started_locked(const Job* job) { return job->co != nullptr; }

// The count adds up independent pause requests. job_create begins it at 1 and job_start takes that
// one off, so an unstarted job counts as paused.
bool job_should_pause_locked(const Job* job) { return job->pause_count > 0; }

void job_txn_ref_locked(JobTxn* txn) { txn->refcnt++; }

// Accepts null. Each member holds one reference, so the transaction lives at least as long as it
// has members.
void job_txn_unref_locked(JobTxn* txn) {
    if (txn && --txn->refcnt == 0) {
        delete txn;
    }
}

void job_txn_remove_job_locked(Job* job) {
    if (!job->txn) {
        return;
    }
    // The list must be left before the reference is dropped, because that may delete the
    // transaction. Clearing the pointer also meets the assertion in job_unref_locked.
    job->txn->jobs.remove(job);
    job_txn_unref_locked(std::exchange(job->txn, nullptr));
}

/// Calls `fn` on each member of the job's transaction until one returns non-zero.
template <class F>
int job_txn_apply_locked(Job* job, F fn) {
    JobTxn* txn = job->txn;
    // The function applied may finalize and dismiss this very job, dropping the reference it was
    // created with. This one keeps the job valid until the loop is done.
    job_ref_locked(job);
    int rc = 0;
    for (Job* other : txn->jobs) {
        rc = fn(other);
        if (rc) {
            break;
        }
    }
    job_unref_locked(job);
    return rc;
}

void job_sleep_timer_cb(Job* job) { job_enter(job); }

// Reached from created or concluded, the two statuses that may turn into null. It drops the
// reference from job_create, so the job may be freed on return unless the caller holds another
// one.
void job_do_dismiss_locked(Job* job) {
    assert(job);
    job->busy = false;
    job->paused = false;
    // From here on job_enter_cond_locked turns away any attempt to enter the job.
    job->deferred_to_main_loop = true;
    job_txn_remove_job_locked(job);
    job_state_transition_locked(job, JOB_STATUS_NULL);
    job_unref_locked(job);
}

void job_event_locked(Job* job, NotifierList* list) { notifier_list_fire(list, job); }

/// Parks the coroutine until it is entered, with the job mutex held around the call.
void job_do_yield_locked(Job* job, int64_t ns) {
    // The time is an absolute deadline on the realtime clock, not a duration. With -1 no timer is
    // armed, and the job sleeps until something calls job_enter or one of its relatives.
    if (ns != -1) {
        timer_arm_ns(&job->sleep_timer, ns);
    }
    // Must be cleared before the mutex is dropped: only a job that is not busy can be entered. The
    // one who wakes it sets the flag again under the mutex, so two wakers cannot both enter the
    // coroutine.
    job->busy = false;
    job_event_locked(job, &job->on_idle);
    job_unlock();
    zova_coroutine_yield();
    job_lock();
    // The job may have moved to another context while it slept.
    while (zova_get_current_aio_context() != job->aio_context) {
        // The mutex is released for the move, so the context may change once more meanwhile; the
        // loop checks again after each hop.
        AioContext* next = job->aio_context;
        job_unlock();
        aio_co_move_self(next);
        job_lock();
    }
    assert(job->busy);
}

// Settles the result. A forced cancel turns a result of 0 into -ECANCELED, while an error already
// there is kept. Any error moves the job to aborting; with 0 the status stays as it is.
void job_update_rc_locked(Job* job) {
    if (!job->ret && job->force_cancel) {
        job->ret = -ECANCELED;
    }
    if (job->ret) {
        // A message from the driver wins. Without one the text comes from the negative errno: a
        // result of -EIO is described by strerror(EIO).
        if (!job->err) {
            error_set_msg(job->err.out(), "%s", strerror(-job->ret));
        }
        job_state_transition_locked(job, JOB_STATUS_ABORTING);
    }
}

void job_commit(Job* job) {
    assert(!job->ret);
    assert(zova_in_main_thread());
    if (job->driver->commit) {
        job->driver->commit(job);
    }
}

void job_abort(Job* job) {
    assert(job->ret);
    assert(zova_in_main_thread());
    if (job->driver->abort) {
        job->driver->abort(job);
    }
}

void job_clean(Job* job) {
    assert(zova_in_main_thread());
    if (job->driver->clean) {
        job->driver->clean(job);
    }
}

// Ends one member: commit or abort, then clean, then the callback, all without the job mutex but
// in the job's context. With auto-dismiss, or if it never started, the job may be freed on return.
void job_finalize_single_locked(Job* job) {
    assert(job_is_completed_locked(job));
    job_update_rc_locked(job);
    // Copied while the mutex is held, so that the choice between commit and abort and the value
    // given to the callback agree.
    const int job_ret = job->ret;
    {
        JobUnlockGuard unlocked;
        AioContextGuard ctx_guard(job->aio_context);
        if (!job_ret) {
            job_commit(job);
        } else {
            job_abort(job);
        }
        job_clean(job);
        if (job->cb) {
            job->cb(job_ret);
        }
    }
    // The choice of list follows the forced cancel and not the result, so a job that failed with
    // -EIO on its own fires the completed list. A job that never started fires neither.
    if (job_started_locked(job)) {
        job_event_locked(job, job->force_cancel ? &job->on_finalize_cancelled : &job->on_finalize_completed);
    }
    // Leaving the transaction here is what lets the loop in job_completed_txn_abort_locked come to
    // an end. A concluded job that waits for its dismissal belongs to no transaction.
    job_txn_remove_job_locked(job);
    job_state_transition_locked(job, JOB_STATUS_CONCLUDED);
    if (job->auto_dismiss || !job_started_locked(job)) {
        job_do_dismiss_locked(job);
    }
}

// Marks the job as cancelled but neither wakes it nor waits for it; the callers do that. The
// driver's cancel has the last word on force. The commit job has no such operation, so even a soft
// cancel of it is forced and a run that returned 0 ends with -ECANCELED.
void job_cancel_async_locked(Job* job, bool force) {
    assert(zova_in_main_thread());
    if (job->driver->cancel) {
        JobUnlockGuard unlocked;
        AioContextGuard ctx_guard(job->aio_context);
        force = job->driver->cancel(job, force);
    } else {
        // Without a cancel operation there is nothing to wait for.
        force = true;
    }
    // A pause by the user must not hold up the cancel, so it is lifted here. Only the user's own
    // count goes; other pause requests stay.
    if (job->user_paused) {
        if (job->driver->user_resume) {
            JobUnlockGuard unlocked;
            job->driver->user_resume(job);
        }
        job->user_paused = false;
        assert(job->pause_count > 0);
        job->pause_count--;
    }
    // A soft cancel of a job whose run has already ended changes nothing; a forced one is never undone.
    if (force || !job->deferred_to_main_loop) {
        job->cancelled = true;
        job->force_cancel |= force;
    }
}

void job_completed_txn_abort_locked(Job* job) {
    JobTxn* txn = job->txn;
    if (txn->aborting) {
        // The job that began the abort deals with every member.
        return;
    }
    // Set before the mutex is first released. Members that finish while this function waits come
    // back here through job_completed_locked and must return at the check above.
    txn->aborting = true;
    // Each finalized member gives up its reference. Without this extra one the last of them would
    // delete the transaction while the loop below still reads its list.
    job_txn_ref_locked(txn);
    job_ref_locked(job);
    for (Job* other : txn->jobs) {
        other->finalizing = true;
    }
    // The job that began the abort is left out, as it already carries its own error or forced
    // cancel.
    for (Job* other : txn->jobs) {
        if (other != job) {
            job_cancel_async_locked(other, true);
        }
    }
    // Takes the front anew each time, because finalizing removes the member and waiting releases
    // the mutex, during which the list may change.
    while (Job* other = txn->jobs.front()) {
        if (!job_is_completed_locked(other)) {
            assert(job_cancel_requested_locked(other));
            if (!job_started_locked(other)) {
                // Nothing can enter a job that never started, so waiting for it would never end: it ends
                // here, as cancelled.
                job_update_rc_locked(other);
            } else {
                // No finish function is needed, since the cancel was already requested above; this
                // only waits until the run has ended.
                job_finish_sync_locked(other, nullptr, nullptr);
            }
        }
        job_finalize_single_locked(other);
    }
    job_unref_locked(job);
    job_txn_unref_locked(txn);
}

// Returns the job's result, so a failure stops job_txn_apply_locked and the members after it are
// not prepared. A job that already has an error is not prepared either.
int job_prepare_locked(Job* job) {
    assert(zova_in_main_thread());
    if (!job->ret && job->driver->prepare) {
        int ret;
        {
            JobUnlockGuard unlocked;
            AioContextGuard ctx_guard(job->aio_context);
            ret = job->driver->prepare(job);
        }
        job->ret = ret;
        // Besides a failed prepare, this catches a forced cancel that came while the mutex was
        // released: prepare may have returned 0, yet the result becomes -ECANCELED and the
        // transaction aborts.
        job_update_rc_locked(job);
    }
    return job->ret;
}

bool job_needs_finalize_locked(const Job* job) { return !job->auto_finalize; }

int job_enter_pending_locked(Job* job) {
    job_state_transition_locked(job, JOB_STATUS_PENDING);
    // Only those the user finalizes are told; the others go on by themselves.
    if (!job->auto_finalize) {
        job_event_locked(job, &job->on_pending);
    }
    return 0;
}

// Works in two rounds so that the transaction succeeds or fails as a whole: first the members are
// prepared, and only if each one returned 0 are they committed.
void job_do_finalize_locked(Job* job) {
    assert(job->txn);
    // Marked before prepare releases the mutex, so that job_cancel_sync_all passes over these jobs
    // meanwhile.
    for (Job* other : job->txn->jobs) {
        other->finalizing = true;
    }
    const int rc = job_txn_apply_locked(job, job_prepare_locked);
    if (rc) {
        // The abort starts from the member that failed, so that every other one, `job` included, is
        // cancelled and none commits.
        Job* failed = job;
        for (Job* other : job->txn->jobs) {
            if (other->ret) {
                failed = other;
                break;
            }
        }
        job_completed_txn_abort_locked(failed);
    } else {
        job_txn_apply_locked(job, [](Job* other) {
            job_finalize_single_locked(other);
            return 0;
        });
    }
}

// Called once per job, when its run has ended or when it is cancelled before its start. Take jobs
// A and B in one transaction: if A ends first with 0, it stays in waiting because B still runs;
// when B ends with 0, both go to pending and on. If B fails instead, both are aborted.
void job_completed_locked(Job* job) {
    assert(job->txn && !job_is_completed_locked(job));
    job_update_rc_locked(job);
    trace_job_completed(job, job->ret);
    if (job->ret) {
        job_completed_txn_abort_locked(job);
        return;
    }
    job_state_transition_locked(job, JOB_STATUS_WAITING);
    for (Job* other : job->txn->jobs) {
        if (!job_is_completed_locked(other)) {
            // The last member to finish goes on.
            return;
        }
        assert(other->ret == 0);
    }
    job_txn_apply_locked(job, job_enter_pending_locked);
    // One member with manual finalization holds back the whole transaction in pending. A single
    // job_finalize_locked on a member then finalizes all of them.
    if (!job_txn_apply_locked(job, [](Job* other) { return job_needs_finalize_locked(other) ? 1 : 0; })) {
        job_do_finalize_locked(job);
    }
}

// Runs in the main loop, where the finalizing steps must be.
void job_exit(Job* job) {
    JobLockGuard guard;
    // Completing may finalize and dismiss the job, so a reference is needed to keep it valid to
    // the end of this function.
    job_ref_locked(job);
    job->busy = false;
    job_event_locked(job, &job->on_idle);
    job_completed_locked(job);
    job_unref_locked(job);
}

// Body of the job's coroutine. It runs in the job's context, but only records the result there;
// completion is handed to the main loop through a bottom half.
void job_co_entry(Job* job) {
    assert(job && job->driver && job->driver->run);
    {
        JobLockGuard guard;
        assert(zova_get_current_aio_context() == job->aio_context);
        // A pause requested before the start takes effect here.
        job_pause_point_locked(job);
    }
    const int ret = job->driver->run(job, job->err.out());
    {
        JobLockGuard guard;
        job->ret = ret;
        // Has to be set before the bottom half is scheduled: it stops job_enter_cond_locked from
        // entering a coroutine that has ended. The job stays busy until job_exit clears that and
        // fires on_idle.
        job->deferred_to_main_loop = true;
        job->busy = true;
    }
    aio_bh_schedule_once(
        zova_get_aio_context(), [job] { job_exit(job); }, "job_exit");
}

// These two give job_cancel_locked the shape job_finish_sync_locked expects. They set no error, so
// the caller goes on to wait.
void job_cancel_soft_finish(Job* job, Error**) { job_cancel_locked(job, false); }
void job_cancel_force_finish(Job* job, Error**) { job_cancel_locked(job, true); }

void job_complete_finish(Job* job, Error** errp) { job_complete_locked(job, errp); }

}  // namespace

void job_lock() { job_mutex.lock(); }
void job_unlock() { job_mutex.unlock(); }

// Progress.

void progress_init(ProgressMeter* pm) {
    // The meter has its own lock, so a job can report progress without taking the job mutex.
    LockGuard guard(pm->lock);
    pm->current = pm->total = 0;
}

void progress_destroy(ProgressMeter*) {}

void progress_get_snapshot(ProgressMeter* pm, uint64_t* current, uint64_t* total) {
    LockGuard guard(pm->lock);
    *current = pm->current;
    *total = pm->total;
}

void progress_work_done(ProgressMeter* pm, uint64_t done) {
    LockGuard guard(pm->lock);
    pm->current += done;
}

void progress_set_remaining(ProgressMeter* pm, uint64_t remaining) {
    LockGuard guard(pm->lock);
    // The remaining work counts from the present position: with 300 done and 700 remaining the
    // total becomes 1000. A later call replaces the old estimate and keeps what is done.
    pm->total = pm->current + remaining;
}

void progress_increase_remaining(ProgressMeter* pm, uint64_t delta) {
    LockGuard guard(pm->lock);
    pm->total += delta;
}

void job_progress_update(Job* job, uint64_t done) { progress_work_done(&job->progress, done); }
void job_progress_set_remaining(Job* job, uint64_t remaining) { progress_set_remaining(&job->progress, remaining); }
void job_progress_increase_remaining(Job* job, uint64_t delta) { progress_increase_remaining(&job->progress, delta); }

// Transactions.

JobTxn* job_txn_create() { return new JobTxn; }

// For the creator's own reference, to be dropped once the jobs are added; the members keep the
// transaction alive from then on.
void job_txn_unref(JobTxn* txn) {
    JobLockGuard guard;
    job_txn_unref_locked(txn);
}

void job_txn_add_job_locked(JobTxn* txn, Job* job) {
    assert(!job->txn);
    job->txn = txn;
    txn->jobs.push_front(job);
    job_txn_ref_locked(txn);
}

// Queries.

int job_apply_verb_locked(Job* job, JobVerb verb, Error** errp) {
    // Checks only and changes nothing: 0 if the status accepts the verb, or -1 with an error.
    // Complete, for instance, passes in ready and standby alone, finalize in pending, dismiss in
    // concluded.
    assert(static_cast<int>(verb) >= 0 && static_cast<int>(verb) < JOB_VERB__MAX);
    const JobStatus s0 = job->status;
    const bool allowed = JobVerbTable[static_cast<int>(verb)][static_cast<int>(s0)];
    trace_job_apply_verb(job, status_name(s0), zapi_enum_name(verb), allowed ? "allowed" : "prohibited");
    if (allowed) {
        return 0;
    }
    error_set_msg(errp, "Job '%s' in state '%s' cannot accept command verb '%s'", job->id ? job->id->c_str() : "",
                  status_name(s0), zapi_enum_name(verb));
    return -1;
}

JobType job_type(const Job* job) { return job->driver->job_type; }
const char* job_type_str(const Job* job) { return zapi_enum_name(job_type(job)); }
bool job_is_internal(const Job* job) { return !job->id; }

bool job_is_cancelled_locked(const Job* job) {
    // A forced cancel is never requested without a cancel.
    assert(job->cancelled || !job->force_cancel);
    // Tells of a forced cancel only. After a soft one this stays false while
    // job_cancel_requested_locked is true, which is how a driver can tell the two apart.
    return job->force_cancel;
}

bool job_is_cancelled(Job* job) {
    JobLockGuard guard;
    return job_is_cancelled_locked(job);
}

bool job_cancel_requested_locked(const Job* job) { return job->cancelled; }

bool job_cancel_requested(Job* job) {
    JobLockGuard guard;
    return job_cancel_requested_locked(job);
}

bool job_is_ready_locked(const Job* job) {
    return job->status == JOB_STATUS_READY || job->status == JOB_STATUS_STANDBY;
}

bool job_is_ready(Job* job) {
    JobLockGuard guard;
    return job_is_ready_locked(job);
}

// True once the run is over or will not happen, whether it went well or not. Waiting and pending
// count too, so a completed job may still lack its commit or abort.
bool job_is_completed_locked(const Job* job) {
    switch (job->status) {
    case JOB_STATUS_WAITING:
    case JOB_STATUS_PENDING:
    case JOB_STATUS_ABORTING:
    case JOB_STATUS_CONCLUDED:
    case JOB_STATUS_NULL: return true;
    default: return false;
    }
}

bool job_is_completed(Job* job) {
    JobLockGuard guard;
    return job_is_completed_locked(job);
}

bool job_user_paused_locked(const Job* job) { return job->user_paused; }

// Null gives the first job. The job passed in must still be on the list, so the mutex should be
// held from one step to the next.
Job* job_next_locked(Job* job) { return job ? jobs.next(job) : jobs.front(); }

Job* job_next(Job* job) {
    JobLockGuard guard;
    return job_next_locked(job);
}

Job* job_get_locked(const char* id) {
    for (Job* job : jobs) {
        if (job->id && *job->id == id) {
            return job;
        }
    }
    return nullptr;
}

// Creation and references.

Job* job_create(const char* job_id, const JobDriver* driver, JobTxn* txn, AioContext* ctx, int flags,
                Callback<void(int)> cb, Error** errp) {
    // Held from the lookup of the id to the insertion, so two creations cannot both take the same
    // id.
    JobLockGuard guard;
    if (job_id) {
        if (flags & JOB_FLAG_INTERNAL) {
            error_set_msg(errp, "Cannot specify job ID for internal job");
            return nullptr;
        }
        if (!id_wellformed(job_id)) {
            error_set_msg(errp, "Invalid job ID '%s'", job_id);
            return nullptr;
        }
        if (job_get_locked(job_id)) {
            error_set_msg(errp, "Job ID '%s' already in use", job_id);
            return nullptr;
        }
    } else if (!(flags & JOB_FLAG_INTERNAL)) {
        error_set_msg(errp, "An explicit job ID is required");
        return nullptr;
    }

    assert(driver->instance_new && driver->instance_size >= sizeof(Job));
    Job* job = driver->instance_new();
    job->driver = driver;
    if (job_id) {
        job->id = job_id;
    }
    job->refcnt = 1;
    job->aio_context = ctx;
    job->busy = false;
    // A new job counts as paused, with one request that job_start takes back. Until then resuming
    // it cannot bring the count to 0 unless more is resumed than was paused.
    job->paused = true;
    job->pause_count = 1;
    job->auto_finalize = !(flags & JOB_FLAG_MANUAL_FINALIZE);
    job->auto_dismiss = !(flags & JOB_FLAG_MANUAL_DISMISS);
    job->cb = cb;
    progress_init(&job->progress);

    job_state_transition_locked(job, JOB_STATUS_CREATED);
    timer_setup(&job->sleep_timer, ZovaClockType::Realtime, SCALE_NS, {job_sleep_timer_cb, job});
    jobs.push_front(job);

    if (txn) {
        job_txn_add_job_locked(txn, job);
    } else {
        // The job's own reference keeps its transaction alive.
        JobTxn* own = job_txn_create();
        job_txn_add_job_locked(own, job);
        job_txn_unref_locked(own);
    }
    return job;
}

void job_ref_locked(Job* job) { ++job->refcnt; }

// Even a reference that is not the last must be dropped in the main thread. The last may go only
// after job_do_dismiss_locked, which brings about the null status and the missing transaction
// asserted below.
void job_unref_locked(Job* job) {
    assert(zova_in_main_thread());
    if (--job->refcnt) {
        return;
    }
    assert(job->status == JOB_STATUS_NULL);
    assert(!timer_pending(&job->sleep_timer));
    assert(!job->txn);
    if (job->driver->free) {
        AioContext* ctx = job->aio_context;
        JobUnlockGuard unlocked;
        AioContextGuard ctx_guard(ctx);
        job->driver->free(job);
    }
    jobs.remove(job);
    progress_destroy(&job->progress);
    job->driver->instance_delete(job);
}

// For a creator whose setup fails after job_create. Neither abort, clean nor the callback runs, so
// the creator must undo its own steps, as commit_start does. The job may be freed on return.
void job_early_fail_locked(Job* job) {
    assert(job->status == JOB_STATUS_CREATED);
    job_do_dismiss_locked(job);
}

void job_early_fail(Job* job) {
    JobLockGuard guard;
    job_early_fail_locked(job);
}

void job_start(Job* job) {
    assert(zova_in_main_thread());
    {
        JobLockGuard guard;
        assert(job && !job_started_locked(job) && job->paused && job->driver && job->driver->run);
        job->co = zova_coroutine_new([job] { job_co_entry(job); });
        // Takes back the request from job_create. If the job was also paused before its start, the
        // count goes from 2 to 1 and the coroutine parks at its first pause point, before run is
        // called.
        job->pause_count--;
        job->busy = true;
        job->paused = false;
        job_state_transition_locked(job, JOB_STATUS_RUNNING);
    }
    // Entered after the mutex is released, because job_co_entry takes it straight away.
    aio_co_enter(job->aio_context, job->co);
}

// The coroutine.

bool job_timer_pending(Job* job) { return timer_pending(&job->sleep_timer); }
bool job_timer_idle(Job* job) { return !timer_pending(&job->sleep_timer); }

// The single way to wake a job's coroutine. It does nothing if the job has not started, is already
// busy or has ended its run, so callers may call it freely.
void job_enter_cond_locked(Job* job, bool (*condition)(Job* job)) {
    if (!job_started_locked(job) || job->deferred_to_main_loop || job->busy) {
        return;
    }
    if (condition && !condition(job)) {
        return;
    }
    assert(!job->deferred_to_main_loop);
    // A timer left armed could fire during a later sleep and end that one too early.
    timer_cancel(&job->sleep_timer);
    job->busy = true;
    AioContext* ctx = job->aio_context;
    ZovaCoroutine* co = job->co;
    JobUnlockGuard unlocked;
    aio_co_enter(ctx, co);
}

void job_enter(Job* job) {
    JobLockGuard guard;
    job_enter_cond_locked(job, nullptr);
}

void job_pause_point_locked(Job* job) {
    assert(job && job_started_locked(job));
    // A job under a forced cancel does not park, so that it gets back to its run and can notice
    // the cancel.
    if (!job_should_pause_locked(job) || job->force_cancel) {
        return;
    }
    if (job->driver->pause) {
        JobUnlockGuard unlocked;
        job->driver->pause(job);
    }
    // Checked again because the mutex was released for the driver's pause, and the job may have
    // been resumed or cancelled in that time.
    if (job_should_pause_locked(job) && !job->force_cancel) {
        const JobStatus status = job->status;
        job_state_transition_locked(job, status == JOB_STATUS_READY ? JOB_STATUS_STANDBY : JOB_STATUS_PAUSED);
        job->paused = true;
        job_do_yield_locked(job, -1);
        job->paused = false;
        // Goes back to the status it came from: running through paused to running, ready through
        // standby to ready.
        job_state_transition_locked(job, status);
    }
    // Runs even if the second check found no more reason to park, so that it pairs with the pause
    // above.
    if (job->driver->resume) {
        JobUnlockGuard unlocked;
        job->driver->resume(job);
    }
}

void job_pause_point(Job* job) {
    JobLockGuard guard;
    job_pause_point_locked(job);
}

void job_yield(Job* job) {
    JobLockGuard guard;
    assert(job->busy);
    if (job->force_cancel) {
        return;
    }
    // If a pause is wanted, the pause point below does the waiting and this sleep is skipped. A
    // pause that arrives during the sleep wakes the job, which then parks below.
    if (!job_should_pause_locked(job)) {
        job_do_yield_locked(job, -1);
    }
    job_pause_point_locked(job);
}

void job_sleep_ns(Job* job, int64_t ns) {
    JobLockGuard guard;
    assert(job->busy);
    if (job->force_cancel) {
        return;
    }
    if (!job_should_pause_locked(job)) {
        // Turns the duration into a deadline. A delay of 0 still yields once, so a loop that calls
        // this on each turn lets others run. The sleep may end early on a pause, a cancel or
        // job_enter, so callers must not count on its full length.
        job_do_yield_locked(job, zova_clock_now_ns(ZovaClockType::Realtime) + ns);
    }
    job_pause_point_locked(job);
}

// Allowed once, from running: ready may not follow ready, so a second call fails the assertion.
void job_enter_ready(Job* job) {
    JobLockGuard guard;
    job_state_transition_locked(job, JOB_STATUS_READY);
    job_event_locked(job, &job->on_ready);
}

// Pausing.

void job_pause_locked(Job* job) {
    job->pause_count++;
    // Wakes a sleeping job so that it reaches its pause point now and not when its timer fires. A
    // job already parked only gets a higher count.
    if (!job->paused) {
        job_enter_cond_locked(job, nullptr);
    }
}

void job_pause(Job* job) {
    JobLockGuard guard;
    job_pause_locked(job);
}

void job_resume_locked(Job* job) {
    assert(job->pause_count > 0);
    // Only the last request to go lets the job run: paused by the user and once more by the block
    // layer, the count is 2 and the first resume leaves it at 1.
    if (--job->pause_count) {
        return;
    }
    // A sleeping job runs on when its timer fires.
    job_enter_cond_locked(job, job_timer_idle);
}

void job_resume(Job* job) {
    JobLockGuard guard;
    job_resume_locked(job);
}

bool job_user_pause_locked(Job* job, Error** errp) {
    if (job_apply_verb_locked(job, JOB_VERB_PAUSE, errp)) {
        return false;
    }
    // The user holds at most one of the pause requests, so a second pause is refused, while
    // job_pause_locked can be nested.
    if (job->user_paused) {
        error_set_msg(errp, "Job is already paused");
        return false;
    }
    job->user_paused = true;
    job_pause_locked(job);
    return true;
}

bool job_user_resume_locked(Job* job, Error** errp) {
    assert(zova_in_main_thread());
    if (!job->user_paused || job->pause_count <= 0) {
        error_set_msg(errp, "Can't resume a job that was not paused");
        return false;
    }
    if (job_apply_verb_locked(job, JOB_VERB_RESUME, errp)) {
        return false;
    }
    // Runs before the count is dropped, so the driver has done its part by the time the job can go
    // on.
    if (job->driver->user_resume) {
        JobUnlockGuard unlocked;
        job->driver->user_resume(job);
    }
    job->user_paused = false;
    job_resume_locked(job);
    return true;
}

// Ending.

void job_cancel_locked(Job* job, bool force) {
    if (job->status == JOB_STATUS_CONCLUDED) {
        job_do_dismiss_locked(job);
        return;
    }
    job_cancel_async_locked(job, force);
    // There is no coroutine that could notice the cancel, so the job is completed right here.
    if (!job_started_locked(job)) {
        job_completed_locked(job);
    } else if (job->deferred_to_main_loop) {
        // The run has ended; a forced cancel still undoes the whole transaction.
        if (job_is_cancelled_locked(job)) {
            job_completed_txn_abort_locked(job);
        }
    } else {
        job_enter_cond_locked(job, nullptr);
    }
}

bool job_user_cancel_locked(Job* job, bool force, Error** errp) {
    // The verb table refuses a cancel from aborting onwards, so a user cannot dismiss a concluded
    // job this way, though job_cancel_locked itself would.
    if (job_apply_verb_locked(job, JOB_VERB_CANCEL, errp)) {
        return false;
    }
    job_cancel_locked(job, force);
    return true;
}

int job_cancel_sync_locked(Job* job, bool force) {
    return job_finish_sync_locked(job, force ? job_cancel_force_finish : job_cancel_soft_finish, nullptr);
}

int job_cancel_sync(Job* job, bool force) {
    JobLockGuard guard;
    return job_cancel_sync_locked(job, force);
}

void job_cancel_sync_all() {
    JobLockGuard guard;
    // A job that is finalizing, its step waiting below this call (a termination signal that ends the process
    // from there), can be neither cancelled nor waited for.
    for (;;) {
        Job* job = nullptr;
        // Searches from the front each time, since the synchronous cancel releases the mutex and
        // the list may have changed. Concluded jobs are picked as well, and the cancel dismisses
        // them.
        for (Job* j = jobs.front(); j; j = jobs.next(j)) {
            if (!j->finalizing || j->status == JOB_STATUS_CONCLUDED) {
                job = j;
                break;
            }
        }
        if (!job) {
            break;
        }
        job_cancel_sync_locked(job, true);
    }
}

// Asks the driver to finish and does not wait. True means that the driver was asked; an error it
// reports arrives through errp alone, which is why job_finish_sync_locked looks at the error.
bool job_complete_locked(Job* job, Error** errp) {
    assert(zova_in_main_thread());
    assert(job->id);
    if (job_apply_verb_locked(job, JOB_VERB_COMPLETE, errp)) {
        return false;
    }
    if (job_cancel_requested_locked(job) || !job->driver->complete) {
        error_set_msg(errp, "The active block job '%s' cannot be completed", job->id->c_str());
        return false;
    }
    JobUnlockGuard unlocked;
    job->driver->complete(job, errp);
    return true;
}

int job_complete_sync_locked(Job* job, Error** errp) { return job_finish_sync_locked(job, job_complete_finish, errp); }

bool job_finalize_locked(Job* job, Error** errp) {
    assert(job->id);
    if (job_apply_verb_locked(job, JOB_VERB_FINALIZE, errp)) {
        return false;
    }
    job_do_finalize_locked(job);
    return true;
}

// Takes the address of the caller's pointer because the job may be freed: on success the pointer
// is cleared, on refusal it is left alone.
bool job_dismiss_locked(Job** jobptr, Error** errp) {
    Job* job = *jobptr;
    assert(job->id);
    if (job_apply_verb_locked(job, JOB_VERB_DISMISS, errp)) {
        return false;
    }
    job_do_dismiss_locked(job);
    *jobptr = nullptr;
    return true;
}

// Waits until the job is completed, which for a job with manual finalization can mean pending and
// not yet committed. If the finish function reports an error the wait is skipped and -EBUSY
// returned, with the job left as it is.
int job_finish_sync_locked(Job* job, void (*finish)(Job* job, Error** errp), Error** errp) {
    assert(zova_in_main_thread());
    job_ref_locked(job);
    if (finish) {
        LocalError local_err;
        finish(job, local_err.out());
        if (local_err) {
            local_err.forward(errp);
            job_unref_locked(job);
            return -EBUSY;
        }
    }
    {
        JobUnlockGuard unlocked;
        AioContext* ctx =
            zova_get_current_aio_context() == job->aio_context && job->aio_context != zova_get_aio_context()
                ? job->aio_context
                : nullptr;
        aio_wait_while(ctx, [job] {
            // Enters the job on each check, so a job asleep on a long timer does not hold up the
            // wait.
            job_enter(job);
            return !job_is_completed(job);
        });
    }
    // A forced cancel may arrive when the result is already settled as 0; the caller is still told
    // -ECANCELED. Any other result is passed on unchanged.
    const int ret = job->force_cancel && job->ret == 0 ? -ECANCELED : job->ret;
    job_unref_locked(job);
    return ret;
}

void job_set_aio_context(Job* job, AioContext* ctx) {
    assert(zova_in_main_thread());
    JobLockGuard guard;
    // A job that is running must not have its context changed under it. A parked coroutine moves
    // itself when it next wakes, in the loop of job_do_yield_locked.
    assert(job->paused || job_is_completed_locked(job));
    job->aio_context = ctx;
}

}  // namespace zova
