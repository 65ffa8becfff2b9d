// Jobs: the status machine and its events, verbs, pauses, cancellation, transactions and finalization,
// and the rate limiter and error policy of block jobs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/clock.h"
#include "base/zapi/event.h"
#include "base/zobject/zdict.h"
#include "host/block/core/block.h"
#include "host/block/jobs/blockjob.h"
#include "schema/block_core.h"
#include "schema/block_info.h"
#include "schema/job.h"
#include "tests/unit/host/block/test_nodes.h"

namespace zova {
namespace {

/// A job whose run waits, yielding, until told to finish, and then returns `result`.
struct TestJob : Job {
    // Returned by the run; a negative value also makes it set an error text.
    int result = 0;
    // Looked at only when the coroutine wakes, so whoever sets it must call job_enter()
    // afterwards.
    bool finish = false;
    bool go_ready = false;
    bool ran = false;
    // A negative value fails the prepare step of a job whose run succeeded.
    int prepare_result = 0;
    // Belongs to the fixture and is shared by its jobs, so the order of calls across a transaction
    // can be read from one string. Null until JobTest::create() sets it.
    std::string* log = nullptr;
    std::string* runs = nullptr;  ///< The ids of the jobs that ran, kept beyond the record's life.
};

// Appends one entry such as "j1:commit " with a trailing space, which the expected strings in the
// tests carry too.
void note(TestJob* s, const char* what) {
    if (s->log) {
        *s->log += std::string(s->id ? *s->id : "?") + ":" + what + " ";
    }
}

int test_job_run(TestJob* s, Error** errp) {
    s->ran = true;
    if (s->runs) {
        *s->runs += std::string(s->id ? *s->id : "?") + " ";
    }
    if (s->go_ready) {
        job_enter_ready(s);
    }
    // A yield also returns after wakes that have nothing to do with finishing, such as a resume,
    // so both conditions are looked at again each time.
    while (!s->finish && !job_is_cancelled(s)) {
        job_yield(s);
    }
    // A cancelled run comes through here with its result still 0. The -ECANCELED that the tests
    // see is not made in this function.
    if (s->result < 0) {
        error_set_msg(errp, "it went wrong");
    }
    return s->result;
}

// Does what the fixture's finish() does, but leaves the result alone. The flag comes before the
// wake, or the run could look, find nothing and yield again.
void test_job_complete(TestJob* s, Error**) {
    s->finish = true;
    job_enter(s);
}

int test_job_prepare(TestJob* s) {
    note(s, "prepare");
    return s->prepare_result;
}
void test_job_commit(TestJob* s) { note(s, "commit"); }
void test_job_abort(TestJob* s) { note(s, "abort"); }
void test_job_clean(TestJob* s) { note(s, "clean"); }

// The instance hooks build and destroy a whole TestJob, which is what makes the downcast in
// JobTest::create() valid.
constexpr JobDriver test_job_driver{
    .instance_size = sizeof(TestJob),
    .instance_new = job_instance_new<TestJob>,
    .instance_delete = job_instance_delete<TestJob>,
    .job_type = JOB_TYPE_CREATE,
    .run = hook<test_job_run>,
    .complete = hook<test_job_complete>,
    .prepare = hook<test_job_prepare>,
    .commit = hook<test_job_commit>,
    .abort = hook<test_job_abort>,
    .clean = hook<test_job_clean>,
};

// The event sink is a lambda without captures, so it finds the list of the running test through
// this pointer. It points into the fixture and is set again by each constructor.
std::vector<std::string>* captured_events;

// Completion callback of the jobs made by create(), which pass the address of cb_ret as `out`.
void store_ret(int* out, int ret) { *out = ret; }

// Replaces the global event sink for the length of one test and gathers what jobs leave behind:
// events, the log of driver callbacks, the ids that ran and the final result. These outlive the
// job records, so a test can check them after a job has been dismissed and freed.
class JobTest : public MainLoopTest {
protected:
    JobTest() : old_sink_(zapi_event_sink) {
        captured_events = &events;
        zapi_event_sink = [](ZapiEvent, ZDict* message) {
            std::string line = zdict_get_string(message, "event");
            if (ZDict* data = zdict_get_dict(message, "data")) {
                // A line is the event's name followed by its status or action if it has one, as in
                // "JOB_STATUS_CHANGE running" or "BLOCK_JOB_ERROR stop". Other data is left out,
                // so "BLOCK_JOB_CANCELLED" stands alone.
                if (const char* status = zdict_get_string_opt(data, "status")) {
                    line += std::string(" ") + status;
                }
                if (const char* action = zdict_get_string_opt(data, "action")) {
                    line += std::string(" ") + action;
                }
            }
            captured_events->push_back(line);
        };
    }
    ~JobTest() override {
        zapi_event_sink = old_sink_;
        // Nothing may be left behind for the next test.
        JobLockGuard guard;
        // The job list is global. A job left on it would appear in the next test's queries and
        // could still point to this fixture's strings.
        EXPECT_EQ(job_next_locked(nullptr), nullptr);
    }

    // Returns a job that has not been started. The log pointers are set after job_create(), which
    // is early enough because the run begins only with job_start().
    TestJob* create(const char* id, int flags = 0, JobTxn* txn = nullptr) {
        LocalError err;
        Job* job =
            job_create(id, &test_job_driver, txn, zova_get_aio_context(), flags, {store_ret, &cb_ret}, err.out());
        EXPECT_TRUE(job) << err.message();
        auto* s = static_cast<TestJob*>(job);
        s->log = &log;
        s->runs = &runs;
        return s;
    }

    // The result is stored before the wake because the run may go on to its end as soon as it is
    // entered.
    static void finish(TestJob* s, int result = 0) {
        s->result = result;
        s->finish = true;
        job_enter(s);
    }

    static JobStatus status(Job* job) {
        JobLockGuard guard;
        return job->status;
    }

    // Reads the status from the record on each turn, so it suits only states in which the job
    // stays alive and waits. For a job that dismisses itself, wait for cb_ret or for an empty job
    // list instead.
    void run_until_status(Job* job, JobStatus want) {
        run_until([&] { return status(job) == want; });
    }

    decltype(zapi_event_sink) old_sink_;
    std::vector<std::string> events;
    std::string log;
    std::string runs;
    // Starts at 1, which no job here returns: results are 0 or a negative errno. A changed value
    // therefore means that the callback has run.
    int cb_ret = 1;
};

TEST_F(JobTest, CreationChecksTheIdInOrder) {
    struct Case {
        const char* id;
        int flags;
        const char* message;
    };
    // Manual dismissal keeps the record after the job has ended, so the id can be tried again in
    // the concluded state.
    TestJob* taken = create("taken", JOB_FLAG_MANUAL_DISMISS);
    const Case cases[] = {
        {"x", JOB_FLAG_INTERNAL, "Cannot specify job ID for internal job"},
        {"1abc", 0, "Invalid job ID '1abc'"},
        {"", 0, "Invalid job ID ''"},
        {"taken", 0, "Job ID 'taken' already in use"},
        {nullptr, 0, "An explicit job ID is required"},
    };
    for (const Case& c : cases) {
        LocalError err;
        EXPECT_EQ(job_create(c.id, &test_job_driver, nullptr, zova_get_aio_context(), c.flags, {}, err.out()), nullptr);
        EXPECT_STREQ(err.message(), c.message);
    }
    // Even a concluded job keeps its id until it is dismissed.
    job_start(taken);
    finish(taken);
    run_until_status(taken, JOB_STATUS_CONCLUDED);
    LocalError err;
    EXPECT_EQ(job_create("taken", &test_job_driver, nullptr, zova_get_aio_context(), 0, {}, err.out()), nullptr);
    EXPECT_STREQ(err.message(), "Job ID 'taken' already in use");
    JobLockGuard guard;
    // Dismissing clears the pointer it is given, so it gets a copy of type Job*. The job is gone
    // afterwards and `taken` must not be used.
    Job* job = taken;
    EXPECT_TRUE(job_dismiss_locked(&job, &error_abort));
    EXPECT_EQ(job, nullptr);
}

TEST_F(JobTest, ASuccessfulJobGoesThroughEveryStatusAndTellsTheMonitor) {
    TestJob* s = create("j1");
    job_start(s);
    finish(s);
    run_until([&] { return cb_ret != 1; });
    EXPECT_EQ(cb_ret, 0);
    EXPECT_EQ(log, "j1:prepare j1:commit j1:clean ");
    // Waiting and pending are reported even though nothing holds this job there; a job without
    // manual flags just passes through them.
    const std::vector<std::string> want = {
        "JOB_STATUS_CHANGE created", "JOB_STATUS_CHANGE running",   "JOB_STATUS_CHANGE waiting",
        "JOB_STATUS_CHANGE pending", "JOB_STATUS_CHANGE concluded", "JOB_STATUS_CHANGE null",
    };
    EXPECT_EQ(events, want);
}

TEST_F(JobTest, InternalJobsSendNoEventsAndAreNotListed) {
    TestJob* s = create(nullptr, JOB_FLAG_INTERNAL);
    job_start(s);
    // Asked while the job is alive and running, so the empty list is due to the internal flag and
    // not to the job having ended.
    EXPECT_TRUE(zmp_query_jobs(&error_abort).empty());
    finish(s);
    run_until([&] { return cb_ret != 1; });
    EXPECT_TRUE(events.empty());
}

TEST_F(JobTest, VerbsAreCheckedAgainstTheStatus) {
    // The two manual flags make the job stop in pending and again in concluded, so that verbs can
    // be tried in both.
    TestJob* s = create("v", JOB_FLAG_MANUAL_FINALIZE | JOB_FLAG_MANUAL_DISMISS);
    s->go_ready = true;
    LocalError err;
    // Created: it cannot be completed or dismissed yet.
    zmp_job_complete("v", err.out());
    EXPECT_STREQ(err.message(), "Job 'v' in state 'created' cannot accept command verb 'complete'");
    err.reset();
    job_start(s);
    run_until_status(s, JOB_STATUS_READY);
    zmp_job_dismiss("v", err.out());
    EXPECT_STREQ(err.message(), "Job 'v' in state 'ready' cannot accept command verb 'dismiss'");
    err.reset();
    // Paused while ready is standby, which still accepts complete.
    zmp_job_pause("v", &error_abort);
    run_until_status(s, JOB_STATUS_STANDBY);
    zmp_job_pause("v", err.out());
    EXPECT_STREQ(err.message(), "Job is already paused");
    err.reset();
    // In standby this sets the finish flag through test_job_complete. The job ends after the
    // resume below and then stops in pending, since finalizing was left to the user.
    zmp_job_complete("v", &error_abort);
    zmp_job_resume("v", &error_abort);
    run_until_status(s, JOB_STATUS_PENDING);
    zmp_job_resume("v", err.out());
    EXPECT_STREQ(err.message(), "Can't resume a job that was not paused");
    err.reset();
    zmp_job_cancel("nope", err.out());
    EXPECT_STREQ(err.message(), "Job not found");
    err.reset();
    const std::vector<JobInfo> list = zmp_query_jobs(&error_abort);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].status, JOB_STATUS_PENDING);
    EXPECT_EQ(list[0].type, JOB_TYPE_CREATE);
    zmp_job_finalize("v", &error_abort);
    // No loop runs between the finalize and this check: the verb itself carries the job to
    // concluded.
    EXPECT_EQ(status(s), JOB_STATUS_CONCLUDED);
    zmp_job_cancel("v", err.out());
    EXPECT_STREQ(err.message(), "Job 'v' in state 'concluded' cannot accept command verb 'cancel'");
    zmp_job_dismiss("v", &error_abort);
    EXPECT_EQ(cb_ret, 0);
}

TEST_F(JobTest, AnInternalPauseCannotBeResumedByTheUser) {
    TestJob* s = create("p");
    job_start(s);
    // Pauses from inside the program, not on behalf of the user. The user's resume is refused as
    // if the job were not paused at all, and only job_resume() undoes it.
    job_pause(s);
    run_until_status(s, JOB_STATUS_PAUSED);
    LocalError err;
    zmp_job_resume("p", err.out());
    EXPECT_STREQ(err.message(), "Can't resume a job that was not paused");
    job_resume(s);
    run_until_status(s, JOB_STATUS_RUNNING);
    finish(s);
    run_until([&] { return cb_ret != 1; });
}

TEST_F(JobTest, CancellingEndsWithCanceledAndAborts) {
    TestJob* s = create("c", JOB_FLAG_MANUAL_DISMISS);
    job_start(s);
    zmp_job_cancel("c", &error_abort);
    run_until_status(s, JOB_STATUS_CONCLUDED);
    // The run itself returned 0 after seeing the cancellation, and the job still reports
    // -ECANCELED.
    EXPECT_EQ(cb_ret, -ECANCELED);
    // No prepare entry: a cancelled job goes straight to abort and clean.
    EXPECT_EQ(log, "c:abort c:clean ");
    const std::vector<JobInfo> list = zmp_query_jobs(&error_abort);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].error, strerror(ECANCELED));
    zmp_job_dismiss("c", &error_abort);

    // A synchronous cancel waits, and reports the same result.
    TestJob* t = create("d");
    job_start(t);
    // This job has no manual dismissal, so it is finished with when the call returns. Only the
    // return value is used, not the pointer.
    EXPECT_EQ(job_cancel_sync(t, true), -ECANCELED);

    // A job cancelled before it started is finalized and dismissed at once.
    log.clear();
    TestJob* u = create("e", JOB_FLAG_MANUAL_DISMISS);
    JobLockGuard guard;
    // The job never had a coroutine to wait for, so abort, clean and dismissal all happen within
    // this call, and the list is empty while the lock is still held.
    job_cancel_locked(u, false);
    EXPECT_EQ(job_next_locked(nullptr), nullptr);
    EXPECT_EQ(log, "e:abort e:clean ");
}

TEST_F(JobTest, AFailingMemberAbortsTheWholeTransaction) {
    JobTxn* txn = job_txn_create();
    TestJob* a = create("a", 0, txn);
    TestJob* b = create("b", 0, txn);
    // Never started: the abort must not wait for it.
    create("c", 0, txn);
    // Gives up the creator's reference once the members have joined; the transaction goes on
    // working for them.
    job_txn_unref(txn);
    job_start(a);
    job_start(b);
    // Only a is told to finish. b is still yielding with its flag unset, so it can end only
    // because a's failure cancels it.
    finish(a, -EIO);
    // The members dismiss themselves, so a and b may be freed while the loop runs. Waiting for an
    // empty list avoids touching them.
    run_until([&] { return job_next(nullptr) == nullptr; });
    // The transaction has dismissed c by now, so only the fixture's list can tell.
    EXPECT_EQ(runs.find("c "), std::string::npos);
    // The failing job, then every member in list order, newest first.
    EXPECT_NE(log.find("a:abort"), std::string::npos);
    EXPECT_NE(log.find("b:abort"), std::string::npos);
    EXPECT_NE(log.find("c:abort"), std::string::npos);
    EXPECT_EQ(log.find("commit"), std::string::npos);
    // a failed in its run, before any member reached the prepare step.
    EXPECT_EQ(log.find("prepare"), std::string::npos);
}

TEST_F(JobTest, AFailedPrepareAbortsEveryMember) {
    JobTxn* txn = job_txn_create();
    TestJob* a = create("a", 0, txn);
    TestJob* b = create("b", 0, txn);
    job_txn_unref(txn);
    // Both runs succeed and only this step fails. The rule checked is that one failed prepare
    // rules out every commit, and that a is aborted too although nothing went wrong in it.
    b->prepare_result = -EINVAL;
    job_start(a);
    job_start(b);
    finish(a);
    finish(b);
    run_until([&] { return job_next(nullptr) == nullptr; });
    EXPECT_EQ(log.find("commit"), std::string::npos);
    EXPECT_NE(log.find("a:abort"), std::string::npos);
    EXPECT_NE(log.find("b:abort"), std::string::npos);
}

TEST_F(JobTest, OneManualMemberHoldsTheTransactionUntilFinalized) {
    JobTxn* txn = job_txn_create();
    TestJob* a = create("a", 0, txn);
    TestJob* b = create("b", JOB_FLAG_MANUAL_FINALIZE, txn);
    job_txn_unref(txn);
    job_start(a);
    job_start(b);
    finish(a);
    // a is done but may not go further alone: it waits until b has finished as well.
    run_until_status(a, JOB_STATUS_WAITING);
    finish(b);
    run_until_status(b, JOB_STATUS_PENDING);
    // a asked for no manual finalizing, yet it is held in pending by b's flag. The empty log shows
    // that not even prepare runs before the finalize.
    EXPECT_EQ(status(a), JOB_STATUS_PENDING);
    EXPECT_TRUE(log.empty());
    zmp_job_finalize("b", &error_abort);
    EXPECT_EQ(job_next(nullptr), nullptr);
    // Every prepare comes before the first commit, so a failure could still abort them all. Within
    // each step b precedes a, as the newest member comes first.
    EXPECT_EQ(log, "b:prepare a:prepare b:commit b:clean a:commit a:clean ");
}

struct TestBlockJob : BlockJob {};

// Has no way to finish by itself: a job of this kind ends by being cancelled, or is dropped before
// it starts.
int test_block_job_run(TestBlockJob* s, Error**) {
    while (!job_is_cancelled(s)) {
        job_yield(s);
    }
    return 0;
}

constexpr BlockJobDriver test_block_job_driver{
    .job_driver =
        {
            .instance_size = sizeof(TestBlockJob),
            .instance_new = job_instance_new<TestBlockJob>,
            .instance_delete = job_instance_delete<TestBlockJob>,
            .job_type = JOB_TYPE_STREAM,
            .run = hook<test_block_job_run>,
            .user_resume = block_job_user_resume,
            .free = block_job_free,
        },
};

TEST_F(JobTest, BlockJobsBlockTheirNodesAndFollowTheErrorPolicy) {
    BlockNode* bs = open_node(node_options(R"({"driver": "null-co", "node-name": "n0"})"), 0, &error_abort);
    LocalError err;
    // The node has no device name, which is no valid id.
    EXPECT_EQ(block_job_create(nullptr, &test_block_job_driver, nullptr, bs, 0, BLK_PERM_ALL, 0, 0, {}, err.out()),
              nullptr);
    EXPECT_STREQ(err.message(), "Invalid job ID ''");
    err.reset();
    EXPECT_EQ(block_job_create("bj", &test_block_job_driver, nullptr, bs, 0, BLK_PERM_ALL, -1, 0, {}, err.out()),
              nullptr);
    EXPECT_STREQ(err.message(), "Parameter 'speed' expects a non-negative value");
    err.reset();
    // The two refused creations must have taken back any blockers they had put on the node.
    EXPECT_TRUE(bdrv_op_blocker_is_empty(bs));

    BlockJob* job =
        block_job_create("bj", &test_block_job_driver, nullptr, bs, 0, BLK_PERM_ALL, 0, 0, {}, &error_abort);
    EXPECT_TRUE(block_job_has_bdrv(job, bs));
    EXPECT_TRUE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_RESIZE, err.out()));
    EXPECT_STREQ(err.message(), "Node 'n0' is busy: block device is in use by block job: stream");
    err.reset();
    // A block job does not block everything: this operation stays allowed while resizing is
    // refused.
    EXPECT_FALSE(bdrv_op_is_blocked(bs, BLOCK_OP_TYPE_DATAPLANE, nullptr));
    job_start(job);
    // Drops the status changes of creation and start, so the list below holds only what the errors
    // cause.
    events.clear();

    // Every error is told; only "stop" pauses, and the first stopping error's status stays.
    EXPECT_EQ(block_job_error_action(job, BLOCKDEV_ON_ERROR_REPORT, true, EIO), BLOCK_ERROR_ACTION_REPORT);
    // This policy stops for ENOSPC alone, so an EIO is only reported.
    EXPECT_EQ(block_job_error_action(job, BLOCKDEV_ON_ERROR_ENOSPC, false, EIO), BLOCK_ERROR_ACTION_REPORT);
    EXPECT_EQ(block_job_error_action(job, BLOCKDEV_ON_ERROR_AUTO, false, ENOSPC), BLOCK_ERROR_ACTION_STOP);
    EXPECT_EQ(block_job_error_action(job, BLOCKDEV_ON_ERROR_STOP, false, EIO), BLOCK_ERROR_ACTION_STOP);
    run_until_status(job, JOB_STATUS_PAUSED);
    // The paused event stands between the two stops: the first one had paused the job before the
    // second error was handled, and the second brought no further status change.
    const std::vector<std::string> want = {"BLOCK_JOB_ERROR report", "BLOCK_JOB_ERROR report", "BLOCK_JOB_ERROR stop",
                                           "JOB_STATUS_CHANGE paused", "BLOCK_JOB_ERROR stop"};
    EXPECT_EQ(events, want);
    std::vector<BlockJobInfo> infos = zmp_query_block_jobs(&error_abort);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].io_status, BLOCK_DEVICE_IO_STATUS_NOSPACE);
    EXPECT_TRUE(infos[0].paused);
    EXPECT_EQ(infos[0].type, "stream");
    // An unforced cancel is refused while the job is paused, so the job has to be resumed first.
    zmp_block_job_cancel("bj", false, err.out());
    EXPECT_STREQ(err.message(), "The block job for device 'bj' is currently paused");
    err.reset();
    // One resume is enough although two errors asked for a stop. It also clears the stored I/O
    // status, as the query below shows.
    zmp_block_job_resume("bj", &error_abort);
    run_until_status(job, JOB_STATUS_RUNNING);
    EXPECT_EQ(zmp_query_block_jobs(&error_abort)[0].io_status, BLOCK_DEVICE_IO_STATUS_OK);
    zmp_block_job_set_speed("bj", 1000, &error_abort);
    EXPECT_EQ(zmp_query_block_jobs(&error_abort)[0].speed, 1000);
    zmp_block_job_pause("nope", err.out());
    EXPECT_EQ(err->error_class, ErrorClass::DeviceNotActive);
    EXPECT_STREQ(err.message(), "Block job 'nope' not found");
    err.reset();

    events.clear();
    zmp_block_job_cancel("bj", false, &error_abort);
    // The job frees itself at the end, so `job` is dead from here on. The node is still held by
    // this test and can be checked.
    run_until([&] { return job_next(nullptr) == nullptr; });
    ASSERT_FALSE(events.empty());
    EXPECT_NE(std::find(events.begin(), events.end(), "BLOCK_JOB_CANCELLED"), events.end());
    // The job's edge and blockers went with it.
    EXPECT_TRUE(bdrv_op_blocker_is_empty(bs));
    // With no parents left, the reference dropped next is the one from open_node().
    EXPECT_TRUE(bs->parents.empty());
    bdrv_unref(bs);
}

TEST_F(JobTest, InternalBlockJobsCannotBeQueried) {
    BlockNode* bs = open_node(node_options(R"({"driver": "null-co", "node-name": "n1"})"), 0, &error_abort);
    BlockJob* job = block_job_create(nullptr, &test_block_job_driver, nullptr, bs, 0, BLK_PERM_ALL, 0,
                                     JOB_FLAG_INTERNAL, {}, &error_abort);
    LocalError err;
    {
        // The query expects the job lock to be held. The scope ends before the calls below, which
        // are made without it.
        JobLockGuard guard;
        EXPECT_EQ(block_job_query_locked(job, err.out()), nullptr);
    }
    EXPECT_STREQ(err.message(), "Cannot query ZOVA internal jobs");
    EXPECT_TRUE(zmp_query_block_jobs(&error_abort).empty());
    // The job was never started, so it cannot be cancelled through its run. This call disposes of
    // it, and `job` is invalid afterwards.
    job_early_fail(job);
    EXPECT_TRUE(bs->parents.empty());
    bdrv_unref(bs);
}

TEST(RateLimitTest, QuotaAndDelays) {
    RateLimit limit;
    ratelimit_init(&limit);
    // With no speed set there is no limit, and even 1 GiB causes no delay.
    EXPECT_EQ(ratelimit_calculate_delay(&limit, 1 << 30), 0);
    // One byte a second still allows one byte a slice.
    ratelimit_set_speed(&limit, 1, BLOCK_JOB_SLICE_TIME);
    EXPECT_EQ(limit.slice_quota, 1u);
    ratelimit_set_speed(&limit, 1000, BLOCK_JOB_SLICE_TIME);
    // 1000 bytes a second come to 100 for each slice, so a slice is a tenth of a second. At 1 byte
    // a second the share would be 0.1, which is raised to 1.
    EXPECT_EQ(limit.slice_quota, 100u);
    // 50 of the 100 bytes are used, which is within the quota and needs no wait.
    EXPECT_EQ(ratelimit_calculate_delay(&limit, 50), 0);
    // Three quotas at once push the slice's end to three slice lengths after its start.
    ratelimit_init(&limit);
    ratelimit_set_speed(&limit, 1000, BLOCK_JOB_SLICE_TIME);
    // The limiter reads the clock somewhere between these two readings. Its delay is the slice's
    // end minus that moment, so it lies between the end minus `after` and the end minus `before`,
    // however slow the machine is.
    const int64_t before = zova_clock_now_ns(ZovaClockType::Realtime);
    const int64_t delay = ratelimit_calculate_delay(&limit, 300);
    const int64_t after = zova_clock_now_ns(ZovaClockType::Realtime);
    // 300 bytes at 100 a slice take three slices.
    EXPECT_EQ(limit.slice_end_time, limit.slice_start_time + 3 * int64_t(BLOCK_JOB_SLICE_TIME));
    EXPECT_LE(delay, limit.slice_end_time - before);
    EXPECT_GE(delay, limit.slice_end_time - after);
}

}  // namespace
}  // namespace zova
