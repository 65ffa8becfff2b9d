// Jobs: long-running background operations (copies, commits, streams, image creation) that run in a
// coroutine of their own, report progress, and can be paused, resumed, cancelled and completed.
//
// A job goes through a fixed life cycle of statuses, each change of which the monitor sees as a
// JOB_STATUS_CHANGE event. A job type fills one JobDriver; its record derives from Job (a block job's from
// BlockJob). Every job belongs to exactly one JobTxn, whose members succeed or fail together.
//
// One global mutex, the job mutex, guards every job's mutable fields, the transactions and the job list.
// Functions ending in `_locked` expect it held; the others take it. Driver operations and completion
// callbacks are never called with it held. Creation, start, cancellation, completion, finalization and
// release run in the main thread; the coroutine runs in the job's context.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/async/mutex.h"
#include "base/async/timer.h"
#include "base/util/callback.h"
#include "base/util/error.h"
#include "base/util/hook.h"
#include "base/util/intrusive_list.h"
#include "base/util/notifier.h"
#include "schema/job_fwd.h"

namespace zova {

struct AioContext;
struct Job;
struct JobTxn;
struct ZovaCoroutine;

// Flags of job_create().
constexpr int JOB_FLAG_INTERNAL = 1;         ///< No id, and invisible to the monitor.
constexpr int JOB_FLAG_MANUAL_FINALIZE = 2;  ///< Stops in "pending" until the user finalizes it.
constexpr int JOB_FLAG_MANUAL_DISMISS = 4;   ///< Stays "concluded" until the user dismisses it.

/// Work done and an estimate of all the work, in a unit of the job type's choice. It has its own lock and
/// may be used from any thread.
struct ProgressMeter {
    uint64_t current = 0;
    uint64_t total = 0;
    ZovaMutex lock;
};

void progress_init(ProgressMeter* pm);
void progress_destroy(ProgressMeter* pm);
void progress_get_snapshot(ProgressMeter* pm, uint64_t* current, uint64_t* total);
void progress_work_done(ProgressMeter* pm, uint64_t done);
void progress_set_remaining(ProgressMeter* pm, uint64_t remaining);
void progress_increase_remaining(ProgressMeter* pm, uint64_t delta);

/// The operations of one job type, in one static record. Only `run` is required; an empty slot means the
/// job type has nothing to do at that step (without `complete` the job cannot be completed, without
/// `cancel` every cancel is forced).
struct JobDriver {
    /// The size of the job type's record, and how to make and destroy one: job_instance_new<T> and
    /// job_instance_delete<T>.
    size_t instance_size = 0;
    Job* (*instance_new)() = nullptr;
    void (*instance_delete)(Job* job) = nullptr;
    JobType job_type{};
    /// The body of the job, in its coroutine: 0 or a negative errno.
    int (*run)(Job* job, Error** errp) = nullptr;
    /// At a pause point, before the coroutine parks and after it is woken. In the coroutine.
    void (*pause)(Job* job) = nullptr;
    void (*resume)(Job* job) = nullptr;
    /// The user resumes a job that the user paused, or a cancel undoes such a pause.
    void (*user_resume)(Job* job) = nullptr;
    /// The user asks a ready job to complete.
    void (*complete)(Job* job, Error** errp) = nullptr;
    /// Finalization: `prepare` runs for every member of a transaction before any `commit` or `abort`; then
    /// each member gets `commit` (result 0) or `abort`, and `clean` in either case.
    int (*prepare)(Job* job) = nullptr;
    void (*commit)(Job* job) = nullptr;
    void (*abort)(Job* job) = nullptr;
    void (*clean)(Job* job) = nullptr;
    /// Told that the user cancelled; returns whether the cancel is forced after all.
    bool (*cancel)(Job* job, bool force) = nullptr;
    /// Releases the job type's own resources, before the record is destroyed.
    void (*free)(Job* job) = nullptr;
};

/// The instance slots of a JobDriver for the record type T, which derives from Job.
template <class T>
Job* job_instance_new() {
    return new T();
}
template <class T>
void job_instance_delete(Job* job) {
    delete static_cast<T*>(job);
}

/// One job. The fields from `refcnt` on are guarded by the job mutex; `driver`, `id` and the fields set
/// from the flags never change after creation, and `co` is set once by job_start().
struct Job {
    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    std::optional<std::string> id;  ///< None for internal jobs.
    const JobDriver* driver = nullptr;
    ZovaCoroutine* co = nullptr;  ///< Set when the job is started.
    bool auto_finalize = false;
    bool auto_dismiss = false;
    /// Called once during finalization with the result.
    Callback<void(int)> cb;
    ProgressMeter progress;
    /// The context the coroutine runs in; written with both the big lock and the job mutex held.
    AioContext* aio_context = nullptr;

    int refcnt = 0;
    JobStatus status = JobStatus::JOB_STATUS_UNDEFINED;
    /// Wakes a job that sleeps in job_sleep_ns(); realtime clock, main loop.
    Timer sleep_timer;
    int pause_count = 0;
    /// False while the coroutine has yielded and may be entered; true while it runs, and from the end of
    /// `run` until the exit step.
    bool busy = false;
    bool paused = false;  ///< Parked at a pause point.
    bool user_paused = false;
    bool cancelled = false;
    /// Abort at once, without waiting for data to be in sync; never set without `cancelled`.
    bool force_cancel = false;
    bool deferred_to_main_loop = false;
    /// Its prepare, commit, abort and clean steps have begun; a wait nested in one of them may run anything.
    bool finalizing = false;
    int ret = 0;
    LocalError err;

    NotifierList on_finalize_cancelled;
    NotifierList on_finalize_completed;
    NotifierList on_pending;
    NotifierList on_ready;
    NotifierList on_idle;

    ListLink job_list;
    JobTxn* txn = nullptr;
    ListLink txn_list;
};

/// Jobs that succeed or fail together.
struct JobTxn {
    bool aborting = false;
    IntrusiveList<Job, &Job::txn_list> jobs;  ///< Newest first.
    int refcnt = 1;
};

/// The job mutex.
void job_lock();
void job_unlock();

/// Holds the job mutex for a scope.
class [[nodiscard]] JobLockGuard {
public:
    JobLockGuard() { job_lock(); }
    JobLockGuard(const JobLockGuard&) = delete;
    JobLockGuard& operator=(const JobLockGuard&) = delete;
    ~JobLockGuard() { job_unlock(); }
};

/// Lets go of the held job mutex for a scope.
class [[nodiscard]] JobUnlockGuard {
public:
    JobUnlockGuard() { job_unlock(); }
    JobUnlockGuard(const JobUnlockGuard&) = delete;
    JobUnlockGuard& operator=(const JobUnlockGuard&) = delete;
    ~JobUnlockGuard() { job_lock(); }
};

// Transactions.
JobTxn* job_txn_create();
void job_txn_unref(JobTxn* txn);
void job_txn_add_job_locked(JobTxn* txn, Job* job);

/// A new job in "created", with one reference held by the job list; null with an error. Without `txn` the
/// job gets a transaction of its own. Takes the job mutex.
Job* job_create(const char* job_id, const JobDriver* driver, JobTxn* txn, AioContext* ctx, int flags,
                Callback<void(int)> cb, Error** errp);
/// Starts the coroutine of a created job. Main thread.
void job_start(Job* job);
/// Drops a job that failed during its type's set-up, while still "created".
void job_early_fail(Job* job);
void job_early_fail_locked(Job* job);

void job_ref_locked(Job* job);
void job_unref_locked(Job* job);

Job* job_get_locked(const char* id);
/// The job after `job` in the job list (newest first), or the first for null.
Job* job_next_locked(Job* job);
Job* job_next(Job* job);
bool job_is_internal(const Job* job);
JobType job_type(const Job* job);
const char* job_type_str(const Job* job);

bool job_is_completed_locked(const Job* job);
bool job_is_completed(Job* job);
bool job_is_ready_locked(const Job* job);
bool job_is_ready(Job* job);
/// Whether a forced cancel was requested.
bool job_is_cancelled_locked(const Job* job);
bool job_is_cancelled(Job* job);
/// Whether any cancel was requested.
bool job_cancel_requested_locked(const Job* job);
bool job_cancel_requested(Job* job);
bool job_user_paused_locked(const Job* job);

// For the job's coroutine.

/// Parks the job while a pause is requested.
void job_pause_point(Job* job);
void job_pause_point_locked(Job* job);
/// Yields until someone enters the job, then passes a pause point.
void job_yield(Job* job);
/// Sleeps for `ns` of the realtime clock, unless woken earlier, then passes a pause point.
void job_sleep_ns(Job* job, int64_t ns);
/// Moves a running job to "ready".
void job_enter_ready(Job* job);
void job_progress_update(Job* job, uint64_t done);
void job_progress_set_remaining(Job* job, uint64_t remaining);
void job_progress_increase_remaining(Job* job, uint64_t delta);

/// Wakes a yielded job, if `condition` (when given) agrees.
void job_enter_cond_locked(Job* job, bool (*condition)(Job* job));
void job_enter(Job* job);
/// Conditions for job_enter_cond_locked().
bool job_timer_pending(Job* job);
bool job_timer_idle(Job* job);

// Pausing. These count: every pause needs its resume.
void job_pause_locked(Job* job);
void job_pause(Job* job);
void job_resume_locked(Job* job);
void job_resume(Job* job);
bool job_user_pause_locked(Job* job, Error** errp);
bool job_user_resume_locked(Job* job, Error** errp);

// Ending. Main thread.
bool job_user_cancel_locked(Job* job, bool force, Error** errp);
void job_cancel_locked(Job* job, bool force);
/// Cancels and waits until the job is completed: its final result.
int job_cancel_sync_locked(Job* job, bool force);
int job_cancel_sync(Job* job, bool force);
/// Force-cancels every job and waits for each. At exit.
void job_cancel_sync_all();
bool job_complete_locked(Job* job, Error** errp);
int job_complete_sync_locked(Job* job, Error** errp);
bool job_finalize_locked(Job* job, Error** errp);
/// Dismisses a concluded job and clears the caller's pointer to it.
bool job_dismiss_locked(Job** jobptr, Error** errp);
/// Runs `finish` (if given) and waits until the job is completed: -EBUSY if `finish` failed, else the
/// job's result, -ECANCELED for a forced cancel.
int job_finish_sync_locked(Job* job, void (*finish)(Job* job, Error** errp), Error** errp);

/// 0 if the job accepts `verb` in its status, else -1 with an error.
int job_apply_verb_locked(Job* job, JobVerb verb, Error** errp);

/// For a job that is paused or completed. Main thread.
void job_set_aio_context(Job* job, AioContext* ctx);

}  // namespace zova
