// A context's pool of worker threads.

#include "base/async/thread_pool.h"

#include <cerrno>

#include "base/async/aio_internal.h"
#include "base/async/thread.h"
#include "base/trace/trace.h"
#include "base/util/hook.h"

namespace zova {
namespace {

constexpr int IDLE_TIMEOUT_MS = 10'000;

ZOVA_TRACE_EVENT(thread_pool_submit, "pool %p req %p opaque %p");
ZOVA_TRACE_EVENT(thread_pool_complete, "pool %p req %p opaque %p ret %d");
ZOVA_TRACE_EVENT(thread_pool_cancel, "req %p opaque %p");

}  // namespace

struct ThreadPoolRequest : Aiocb {
    enum class State { Queued, Active, Done };

    ThreadPool* pool = nullptr;
    Closure<int()> function;
    std::atomic<State> state{State::Queued};  ///< Leaves Queued under the pool's lock.
    int result = 0;                           ///< Written before the state becomes Done.
    ListLink queue_link;
    ListLink all_link;
};

struct ThreadPool {
    AioContext* ctx = nullptr;
    BottomHalfPtr completion_bh;
    /// Every request that has not completed, newest first. Only for the context's own thread.
    IntrusiveList<ThreadPoolRequest, &ThreadPoolRequest::all_link> head;

    ZovaMutex lock;  ///< For all that follows.
    ZovaCond worker_stopped;
    ZovaCond request_cond;
    BottomHalfPtr spawn_bh;
    IntrusiveList<ThreadPoolRequest, &ThreadPoolRequest::queue_link> queue;
    int cur_threads = 0;      ///< Including the two kinds below.
    int new_threads = 0;      ///< Still to be created.
    int pending_threads = 0;  ///< Created, but not yet running.
    int idle_threads = 0;
    int min_threads = 0;
    int max_threads = 0;
};

namespace {

using State = ThreadPoolRequest::State;

void thread_pool_start_worker(ThreadPool* pool);

/// The request may be gone as soon as its state is stored.
void request_finish(ThreadPoolRequest* request, int result) {
    ThreadPool* pool = request->pool;
    request->result = result;
    request->state = State::Done;
    bh_schedule(pool->completion_bh);
}

/// Returns false when the worker has been idle for long enough to go.
bool worker_wait_locked(ThreadPool* pool) {
    ++pool->idle_threads;
    const bool woken = zova_cond_timedwait(&pool->request_cond, &pool->lock, IDLE_TIMEOUT_MS);
    --pool->idle_threads;
    return woken || !pool->queue.empty() || pool->cur_threads <= pool->min_threads;
}

void thread_pool_worker_run(ThreadPool* pool) {
    {
        LockGuard guard(pool->lock);
        --pool->pending_threads;
        thread_pool_start_worker(pool);

        while (pool->cur_threads <= pool->max_threads) {
            if (ThreadPoolRequest* request = pool->queue.pop_front()) {
                request->state = State::Active;
                UnlockGuard unlocked(pool->lock);
                const int result = request->function();
                thread_pool_test_hooks.request_ran(pool);
                request_finish(request, result);
            } else if (!worker_wait_locked(pool)) {
                break;
            }
        }

        // The pool may be freed as soon as the lock is released. The second signal passes on a wake-up that
        // this worker may have consumed.
        --pool->cur_threads;
        zova_cond_signal(&pool->worker_stopped);
        zova_cond_signal(&pool->request_cond);
    }
    thread_pool_test_hooks.worker_left(pool);
}

/// Starts one worker of the backlog, which starts the next. Called with the lock held.
void thread_pool_start_worker(ThreadPool* pool) {
    if (pool->new_threads > 0) {
        --pool->new_threads;
        ++pool->pending_threads;
        zova_thread_create(nullptr, "worker", {thread_pool_worker_run, pool}, ZOVA_THREAD_DETACHED);
    }
}

void spawn_thread_bh_fn(ThreadPool* pool) {
    LockGuard guard(pool->lock);
    thread_pool_start_worker(pool);
}

/// Leaves the creation to the context's thread, so that workers inherit its affinity and not a vCPU's.
void request_worker_locked(ThreadPool* pool) {
    ++pool->cur_threads;
    ++pool->new_threads;
    if (pool->pending_threads == 0) {
        bh_schedule(pool->spawn_bh);
    }
}

ThreadPoolRequest* take_finished_request(ThreadPool* pool) {
    AioContextGuard guard(pool->ctx);
    ThreadPoolRequest* request = pool->head.find_if([](ThreadPoolRequest* r) { return r->state == State::Done; });
    if (request) {
        pool->head.remove(request);
    }
    return request;
}

void thread_pool_completion_bh(ThreadPool* pool) {
    while (ThreadPoolRequest* request = take_finished_request(pool)) {
        trace_thread_pool_complete(pool, request, &request->cb, request->result);
        if (request->cb) {
            // The callback may wait, in a nested loop, for another request that has finished already.
            bh_schedule(pool->completion_bh);
            request->cb(request->result);
            bh_cancel(pool->completion_bh);
        }
        zova_aio_unref(request);
    }
}

void thread_pool_cancel(ThreadPoolRequest* request) {
    trace_thread_pool_cancel(request, &request->cb);
    ThreadPool* pool = request->pool;
    LockGuard guard(pool->lock);
    if (request->state == State::Queued) {
        pool->queue.remove(request);
        request_finish(request, -ECANCELED);
    }
}

AioContext* thread_pool_get_aio_context(ThreadPoolRequest* request) { return request->pool->ctx; }

constexpr AiocbInfo thread_pool_aiocb_info{
    .cancel_async = hook<thread_pool_cancel>,
    .get_aio_context = hook<thread_pool_get_aio_context>,
};

void thread_pool_stop_workers(ThreadPool* pool) {
    LockGuard guard(pool->lock);
    pool->spawn_bh.reset();
    pool->cur_threads -= std::exchange(pool->new_threads, 0);
    pool->max_threads = 0;
    zova_cond_broadcast(&pool->request_cond);
    while (pool->cur_threads > 0) {
        zova_cond_wait(&pool->worker_stopped, &pool->lock);
    }
}

}  // namespace

ThreadPoolTestHooks thread_pool_test_hooks;

ThreadPool* thread_pool_create(AioContext* ctx) {
    auto* pool = new ThreadPool{.ctx = ctx ? ctx : zova_get_aio_context()};
    pool->completion_bh = aio_bh_create(pool->ctx, {thread_pool_completion_bh, pool}, "thread_pool_completion_bh");
    pool->spawn_bh = aio_bh_create(pool->ctx, {spawn_thread_bh_fn, pool}, "spawn_thread_bh_fn");
    thread_pool_apply_limits(pool, pool->ctx);
    return pool;
}

void thread_pool_free(ThreadPool* pool) {
    if (pool) {
        assert(pool->head.empty());
        thread_pool_stop_workers(pool);
        delete pool;
    }
}

void thread_pool_apply_limits(ThreadPool* pool, AioContext* ctx) {
    LockGuard guard(pool->lock);
    pool->min_threads = ctx->thread_pool_min;
    pool->max_threads = ctx->thread_pool_max;
    while (pool->cur_threads < pool->min_threads) {
        request_worker_locked(pool);
    }
    for (int surplus = pool->cur_threads - pool->max_threads; surplus > 0; --surplus) {
        zova_cond_signal(&pool->request_cond);
    }
}

Aiocb* thread_pool_submit(ThreadPool* pool, Closure<int()> function, AioCompletion done) {
    auto* request = zova_aio_alloc<ThreadPoolRequest>(&thread_pool_aiocb_info, nullptr, done);
    request->pool = pool;
    request->function = std::move(function);
    pool->head.push_front(request);
    trace_thread_pool_submit(pool, request, &request->function);
    {
        LockGuard guard(pool->lock);
        if (pool->idle_threads == 0 && pool->cur_threads < pool->max_threads) {
            request_worker_locked(pool);
        }
        pool->queue.push_back(request);
    }
    zova_cond_signal(&pool->request_cond);
    return request;
}

int thread_pool_submit_co(ThreadPool* pool, Closure<int()> function) {
    assert(zova_in_coroutine());
    int result = -EINPROGRESS;
    thread_pool_submit(pool, std::move(function), [&result, self = zova_coroutine_self()](int ret) {
        result = ret;
        aio_co_resume(self);
    });
    zova_coroutine_yield();
    return result;
}

}  // namespace zova
