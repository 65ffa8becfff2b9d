// The task pool: coroutine tasks that run with a bound on how many are busy at once, collecting the first
// error. A pool belongs to the coroutine that made it, which alone waits on it; everything runs in one
// context.

#pragma once

#include <memory>

#include "base/util/hook.h"

namespace zova {

struct AioTaskPool;
struct ZovaCoroutine;

/// One task. Derive from it for the task's data; the pool destroys the task once `func` has returned.
struct AioTask {
    virtual ~AioTask() = default;

    AioTaskPool* pool = nullptr;
    /// The work: 0 or a negative errno.
    int (*func)(AioTask* task) = nullptr;
    int ret = 0;
};

struct AioTaskPool {
    ZovaCoroutine* main_co = nullptr;
    int status = 0;  ///< The first negative result of a task, else 0.
    int max_busy_tasks = 0;
    int busy_tasks = 0;
    bool waiting = false;  ///< `main_co` waits for a task to finish.
};

/// A pool for the calling coroutine. Destroying it is freeing it: wait until it is idle first.
std::unique_ptr<AioTaskPool> aio_task_pool_new(int max_busy_tasks);
/// Waits for a free slot, then starts `task`, which the pool takes over, in a coroutine of its own.
void aio_task_pool_run(AioTaskPool* pool, std::unique_ptr<AioTask> task);
void aio_task_pool_wait_free_slot(AioTaskPool* pool);
void aio_task_pool_wait_idle(AioTaskPool* pool);
/// 0 for no pool.
int aio_task_pool_get_status(const AioTaskPool* pool);
bool aio_task_pool_is_idle(const AioTaskPool* pool);

}  // namespace zova
