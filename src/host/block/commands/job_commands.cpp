// The monitor's commands on jobs: the generic job-* commands for jobs of every type, and the block-job-*
// commands, which name block jobs only. Each holds the job mutex from the lookup to its end, so that the
// job cannot go away meanwhile.

#include <cassert>

#include "base/trace/trace.h"
#include "host/block/jobs/blockjob.h"
#include "schema/block_core.h"
#include "schema/block_info.h"
#include "schema/job.h"

namespace zova {
namespace {

ZOVA_TRACE_EVENT(zmp_job_cancel, "job %p");
ZOVA_TRACE_EVENT(zmp_job_pause, "job %p");
ZOVA_TRACE_EVENT(zmp_job_resume, "job %p");
ZOVA_TRACE_EVENT(zmp_job_complete, "job %p");
ZOVA_TRACE_EVENT(zmp_job_finalize, "job %p");
ZOVA_TRACE_EVENT(zmp_job_dismiss, "job %p");
ZOVA_TRACE_EVENT(zmp_block_job_cancel, "job %p");
ZOVA_TRACE_EVENT(zmp_block_job_pause, "job %p");
ZOVA_TRACE_EVENT(zmp_block_job_resume, "job %p");
ZOVA_TRACE_EVENT(zmp_block_job_complete, "job %p");
ZOVA_TRACE_EVENT(zmp_block_job_finalize, "job %p");
ZOVA_TRACE_EVENT(zmp_block_job_dismiss, "job %p");

Job* find_job_locked(const std::string& id, Error** errp) {
    Job* job = job_get_locked(id.c_str());
    if (!job) {
        error_set_msg(errp, "Job not found");
    }
    return job;
}

BlockJob* find_block_job_locked(const std::string& id, Error** errp) {
    BlockJob* job = block_job_get_locked(id.c_str());
    if (!job) {
        error_set_with_class(errp, ErrorClass::DeviceNotActive, "Block job '%s' not found", id.c_str());
    }
    return job;
}

void finalize_locked(Job* job, Error** errp) {
    // Finalizing a job that dismisses itself drops the job list's reference.
    job_ref_locked(job);
    job_finalize_locked(job, errp);
    job_unref_locked(job);
}

}  // namespace

void zmp_job_cancel(const std::string& id, Error** errp) {
    JobLockGuard guard;
    if (Job* job = find_job_locked(id, errp)) {
        trace_zmp_job_cancel(job);
        job_user_cancel_locked(job, true, errp);
    }
}

void zmp_job_pause(const std::string& id, Error** errp) {
    JobLockGuard guard;
    if (Job* job = find_job_locked(id, errp)) {
        trace_zmp_job_pause(job);
        job_user_pause_locked(job, errp);
    }
}

void zmp_job_resume(const std::string& id, Error** errp) {
    JobLockGuard guard;
    if (Job* job = find_job_locked(id, errp)) {
        trace_zmp_job_resume(job);
        job_user_resume_locked(job, errp);
    }
}

void zmp_job_complete(const std::string& id, Error** errp) {
    JobLockGuard guard;
    if (Job* job = find_job_locked(id, errp)) {
        trace_zmp_job_complete(job);
        job_complete_locked(job, errp);
    }
}

void zmp_job_finalize(const std::string& id, Error** errp) {
    JobLockGuard guard;
    if (Job* job = find_job_locked(id, errp)) {
        trace_zmp_job_finalize(job);
        finalize_locked(job, errp);
    }
}

void zmp_job_dismiss(const std::string& id, Error** errp) {
    JobLockGuard guard;
    if (Job* job = find_job_locked(id, errp)) {
        trace_zmp_job_dismiss(job);
        job_dismiss_locked(&job, errp);
    }
}

std::vector<JobInfo> zmp_query_jobs(Error**) {
    JobLockGuard guard;
    std::vector<JobInfo> list;
    for (Job* job = job_next_locked(nullptr); job; job = job_next_locked(job)) {
        if (job_is_internal(job)) {
            continue;
        }
        uint64_t current = 0;
        uint64_t total = 0;
        progress_get_snapshot(&job->progress, &current, &total);
        JobInfo info;
        info.id = *job->id;
        info.type = job_type(job);
        info.status = job->status;
        info.current_progress = static_cast<int64_t>(current);
        info.total_progress = static_cast<int64_t>(total);
        if (job->err) {
            info.error = job->err.message();
        }
        list.push_back(std::move(info));
    }
    return list;
}

void zmp_block_job_set_speed(const std::string& device, int64_t speed, Error** errp) {
    JobLockGuard guard;
    if (BlockJob* job = find_block_job_locked(device, errp)) {
        block_job_set_speed_locked(job, speed, errp);
    }
}

void zmp_block_job_cancel(const std::string& device, std::optional<bool> force, Error** errp) {
    JobLockGuard guard;
    BlockJob* job = find_block_job_locked(device, errp);
    if (!job) {
        return;
    }
    const bool forced = force.value_or(false);
    if (job_user_paused_locked(job) && !forced) {
        error_set_msg(errp, "The block job for device '%s' is currently paused", device.c_str());
        return;
    }
    trace_zmp_block_job_cancel(job);
    job_user_cancel_locked(job, forced, errp);
}

void zmp_block_job_pause(const std::string& device, Error** errp) {
    JobLockGuard guard;
    if (BlockJob* job = find_block_job_locked(device, errp)) {
        trace_zmp_block_job_pause(job);
        job_user_pause_locked(job, errp);
    }
}

void zmp_block_job_resume(const std::string& device, Error** errp) {
    JobLockGuard guard;
    if (BlockJob* job = find_block_job_locked(device, errp)) {
        trace_zmp_block_job_resume(job);
        job_user_resume_locked(job, errp);
    }
}

void zmp_block_job_complete(const std::string& device, Error** errp) {
    JobLockGuard guard;
    if (BlockJob* job = find_block_job_locked(device, errp)) {
        trace_zmp_block_job_complete(job);
        job_complete_locked(job, errp);
    }
}

void zmp_block_job_finalize(const std::string& id, Error** errp) {
    JobLockGuard guard;
    if (BlockJob* job = find_block_job_locked(id, errp)) {
        trace_zmp_block_job_finalize(job);
        finalize_locked(job, errp);
    }
}

void zmp_block_job_dismiss(const std::string& id, Error** errp) {
    JobLockGuard guard;
    if (BlockJob* job = find_block_job_locked(id, errp)) {
        trace_zmp_block_job_dismiss(job);
        Job* generic = job;
        job_dismiss_locked(&generic, errp);
    }
}

std::vector<BlockJobInfo> zmp_query_block_jobs(Error** errp) {
    JobLockGuard guard;
    std::vector<BlockJobInfo> list;
    for (BlockJob* job = block_job_next_locked(nullptr); job; job = block_job_next_locked(job)) {
        if (job_is_internal(job)) {
            continue;
        }
        std::unique_ptr<BlockJobInfo> info = block_job_query_locked(job, errp);
        if (!info) {
            return {};
        }
        list.push_back(std::move(*info));
    }
    return list;
}

}  // namespace zova
