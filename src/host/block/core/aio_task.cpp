// The task pool.

#include "host/block/core/aio_task.h"

#include <cassert>

#include "base/async/coroutine.h"

namespace zova {
namespace {

// Bounds how many coroutine tasks are busy at once and keeps the first error. Running a task waits
// for a slot, then starts a coroutine that counts itself busy, calls the work and records a
// failure. The pool's coroutine sleeps by setting `waiting` and yielding; the next task to finish
// clears the flag and resumes it.
void aio_task_co(std::unique_ptr<AioTask> task) {
    AioTaskPool* pool = task->pool;
    assert(pool->busy_tasks < pool->max_busy_tasks);
    pool->busy_tasks++;
    task->ret = task->func(task.get());
    pool->busy_tasks--;
    if (task->ret < 0 && pool->status == 0) {
        pool->status = task->ret;
    }
    // The task goes before the waiter is woken, so its destructor has run by the time the pool's
    // coroutine continues.
    task.reset();
    if (pool->waiting) {
        pool->waiting = false;
        aio_co_resume(pool->main_co);
    }
}

void aio_task_pool_wait_one(AioTaskPool* pool) {
    assert(pool->busy_tasks > 0);
    assert(zova_coroutine_self() == pool->main_co);
    // Set before the yield: a finishing task resumes `main_co` only when it sees this flag.
    pool->waiting = true;
    zova_coroutine_yield();
    assert(!pool->waiting);
    assert(pool->busy_tasks < pool->max_busy_tasks);
}

}  // namespace

std::unique_ptr<AioTaskPool> aio_task_pool_new(int max_busy_tasks) {
    assert(max_busy_tasks > 0);
    auto pool = std::make_unique<AioTaskPool>();
    pool->main_co = zova_coroutine_self();
    pool->max_busy_tasks = max_busy_tasks;
    return pool;
}

void aio_task_pool_run(AioTaskPool* pool, std::unique_ptr<AioTask> task) {
    aio_task_pool_wait_free_slot(pool);
    task->pool = pool;
    ZovaCoroutine* co = zova_coroutine_new([owned = std::move(task)]() mutable { aio_task_co(std::move(owned)); });
    zova_coroutine_run(co);
}

void aio_task_pool_wait_free_slot(AioTaskPool* pool) {
    if (pool->busy_tasks < pool->max_busy_tasks) {
        return;
    }
    aio_task_pool_wait_one(pool);
}

void aio_task_pool_wait_idle(AioTaskPool* pool) {
    while (pool->busy_tasks > 0) {
        aio_task_pool_wait_one(pool);
    }
}

int aio_task_pool_get_status(const AioTaskPool* pool) { return pool ? pool->status : 0; }

bool aio_task_pool_is_idle(const AioTaskPool* pool) { return pool->busy_tasks == 0; }

}  // namespace zova
