// Worker threads that run blocking functions for an event loop. A pool belongs to its AioContext, which
// makes it on first use, and requests are submitted from that context.

#pragma once

#include "base/async/aiocb.h"
#include "base/util/callback.h"

namespace zova {

struct AioContext;
struct ThreadPool;

/// A null `ctx` is the main context.
ThreadPool* thread_pool_create(AioContext* ctx);
/// Every request must have completed.
void thread_pool_free(ThreadPool* pool);
/// Takes over the context's limits on the number of workers.
void thread_pool_apply_limits(ThreadPool* pool, AioContext* ctx);

/// Runs `function` in a worker, and then `done`, if any, with its result in the pool's context. A request
/// that is cancelled before a worker has taken it completes with -ECANCELED.
Aiocb* thread_pool_submit(ThreadPool* pool, Closure<int()> function, AioCompletion done);
/// The same from a coroutine, which yields until the result is there.
int thread_pool_submit_co(ThreadPool* pool, Closure<int()> function);

/// Points where a test can hold a worker. They do nothing unless a test sets them.
struct ThreadPoolTestHooks {
    /// A worker that leaves has let go of `pool`, which may already be freed.
    void (*worker_left)(ThreadPool* pool) = [](ThreadPool*) {};
    /// A worker has run a request's function and is about to hand its result to the pool's context.
    void (*request_ran)(ThreadPool* pool) = [](ThreadPool*) {};
};
extern ThreadPoolTestHooks thread_pool_test_hooks;

}  // namespace zova
