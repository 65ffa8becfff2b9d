// Entering, yielding and recycling coroutines, and moving them between event loops.

#include "base/async/coroutine.h"

#include <cstdio>
#include <cstdlib>

#include "base/async/aio_internal.h"
#include "base/async/coroutine_internal.h"
#include "base/async/thread.h"
#include "base/trace/trace.h"

namespace zova {
namespace {

// Runs a coroutine by switching to its stack and, once it yields or ends, goes on with those that
// it woke. The caller field leads back to whoever entered a coroutine and doubles as the test for
// being entered, while the scheduled field announces a coming entry so that a conflicting one
// aborts. Wakes go through aio_co_enter(), which enters now, queues on the running coroutine or
// hands over to another context's bottom half. Ended coroutines are recycled, stack included,
// through a shared and a per-thread pool.
ZOVA_TRACE_EVENT(zova_aio_coroutine_enter, "ctx %p from %p to %p opaque %p");
ZOVA_TRACE_EVENT(zova_coroutine_yield, "from %p to %p");
ZOVA_TRACE_EVENT(zova_coroutine_terminate, "self %p");
ZOVA_TRACE_EVENT(aio_co_schedule, "ctx %p co %p");
ZOVA_TRACE_EVENT(aio_co_schedule_bh_cb, "ctx %p co %p");

// Finished coroutines go to a pool that all threads share, from which a thread takes a whole batch for its
// own. The sizes are only estimates.
constexpr unsigned POOL_BATCH_SIZE = 64;

constinit CoroutineStack release_pool;
constinit std::atomic<unsigned> release_pool_size{0};
constinit std::atomic<unsigned> pool_max_size{POOL_BATCH_SIZE};

struct LocalPool {
    ZovaCoroutine* first = nullptr;
    unsigned size = 0;
    bool freed_at_exit = false;
};

void coroutine_pool_free_all(LocalPool* pool) {
    while (ZovaCoroutine* co = CoroutineStack::pop(pool->first)) {
        coroutine_ucontext_free(co);
    }
}

[[gnu::noinline]] LocalPool* local_pool() {
    constinit thread_local LocalPool pool;
    // The flag is set on first use, so each thread registers its exit hook once.
    if (!std::exchange(pool.freed_at_exit, true)) {
        zova_thread_at_exit_add({coroutine_pool_free_all, &pool});
    }
    return opaque_address(&pool);
}

ZovaCoroutine* coroutine_pool_take() {
    LocalPool* pool = local_pool();
    // With 64 or fewer in the shared pool it is left alone and the caller makes a new coroutine;
    // from 65 on, this thread takes them all.
    if (!pool->first && release_pool_size.load(std::memory_order_relaxed) > POOL_BATCH_SIZE) {
        pool->size = release_pool_size.exchange(0, std::memory_order_relaxed);
        pool->first = release_pool.take_newest_first();
    }
    ZovaCoroutine* co = CoroutineStack::pop(pool->first);
    // The count can lag behind the list, so it stops at 0 instead of wrapping and is reset when
    // the list is empty.
    pool->size = pool->first && pool->size > 0 ? pool->size - 1 : 0;
    return co;
}

void coroutine_recycle(ZovaCoroutine* co) {
    co->caller = nullptr;
    const unsigned limit = pool_max_size.load(std::memory_order_relaxed);
    // At the initial limit of 64, about 128 coroutines are kept in the shared pool, then up to 64
    // in this thread's own, and further ones are freed.
    if (release_pool_size.load(std::memory_order_relaxed) < 2 * limit) {
        release_pool.push(co);
        release_pool_size.fetch_add(1, std::memory_order_relaxed);
    } else if (LocalPool* pool = local_pool(); pool->size < limit) {
        co->next = std::exchange(pool->first, co);
        ++pool->size;
    } else {
        coroutine_ucontext_free(co);
    }
}

[[noreturn]] void abort_already_scheduled(const char* function, const char* scheduler) {
    fprintf(stderr, "%s: Co-routine was already scheduled in '%s'\n", function, scheduler);
    abort();
}

}  // namespace

ZovaCoroutine* zova_coroutine_new(Closure<void()> entry) {
    ZovaCoroutine* co = coroutine_pool_take();
    if (!co) {
        co = coroutine_ucontext_new();
    }
    co->entry = std::move(entry);
    return co;
}

void zova_aio_coroutine_enter(AioContext* ctx, ZovaCoroutine* co) {
    ZovaCoroutine* from = zova_coroutine_self();
    ZovaCoroutine::Queue pending;
    // A loop instead of recursion, so that a long chain of wakes does not deepen this stack.
    for (ZovaCoroutine* to = co; to; to = pending.pop_front()) {
        trace_zova_aio_coroutine_enter(ctx, from, to, &to->entry);
        if (const char* scheduler = to->scheduled.load()) {
            abort_already_scheduled(__func__, scheduler);
        }
        if (to->caller) {
            fputs("Co-routine re-entered recursively\n", stderr);
            abort();
        }
        // Both fields must be set before the switch: a yield returns through caller, and wakers
        // read ctx to learn where to enter the coroutine.
        to->caller = from;
        to->ctx.store(ctx, std::memory_order_release);

        const CoroutineAction action = coroutine_switch(from, to, CoroutineAction::Enter);

        // Those that it woke go first.
        to->co_queue_wakeup.splice_back(pending);
        // If B was pending and this coroutine woke C and D, the line above makes C, D, B, and this
        // one moves them back and leaves the coroutine's own queue empty.
        pending.splice_back(to->co_queue_wakeup);

        if (action == CoroutineAction::Terminate) {
            assert(!to->locks_held);
            trace_zova_coroutine_terminate(to);
            // Comes after the queue has been emptied, since recycling may free the record.
            coroutine_recycle(to);
        }
    }
}

void zova_coroutine_run(ZovaCoroutine* co) { zova_aio_coroutine_enter(zova_get_current_aio_context(), co); }

void zova_coroutine_enter_if_idle(ZovaCoroutine* co) {
    if (!zova_coroutine_entered(co)) {
        zova_coroutine_run(co);
    }
}

void zova_coroutine_yield() {
    ZovaCoroutine* self = zova_coroutine_self();
    // Cleared before the switch, because a coroutine with a caller counts as entered and could not
    // be entered again.
    ZovaCoroutine* to = std::exchange(self->caller, nullptr);
    trace_zova_coroutine_yield(self, to);
    if (!to) {
        fputs("Co-routine is yielding to no one\n", stderr);
        abort();
    }
    coroutine_switch(self, to, CoroutineAction::Yield);
}

bool zova_coroutine_entered(const ZovaCoroutine* co) { return co->caller != nullptr; }

AioContext* zova_coroutine_get_aio_context(const ZovaCoroutine* co) { return co->ctx.load(std::memory_order_acquire); }

void zova_coroutine_pool_grow(unsigned count) { pool_max_size.fetch_add(count, std::memory_order_relaxed); }

// Meant to undo an earlier grow by the same count: the limit is unsigned and would wrap if taken
// below 0.
void zova_coroutine_pool_shrink(unsigned count) { pool_max_size.fetch_sub(count, std::memory_order_relaxed); }

void coroutine_mark_scheduled(ZovaCoroutine* co, const char* scheduler, const char* function) {
    const char* other = nullptr;
    // Succeeds only from null, so of two threads that schedule one coroutine the second aborts,
    // naming the first scheduler.
    if (!co->scheduled.compare_exchange_strong(other, scheduler)) {
        abort_already_scheduled(function, other);
    }
}

void aio_co_schedule(AioContext* ctx, ZovaCoroutine* co) {
    trace_aio_co_schedule(ctx, co);
    coroutine_mark_scheduled(co, __func__);
    // The coroutine may run, and drop the last reference, as soon as it is pushed.
    const Ref<AioContext> keep_alive(ctx);
    ctx->scheduled_coroutines.push(co);
    bh_schedule(ctx->co_schedule_bh);
}

void co_schedule_bh_cb(AioContext* ctx) {
    ZovaCoroutine* scheduled = ctx->scheduled_coroutines.take_oldest_first();
    while (ZovaCoroutine* co = CoroutineStack::pop(scheduled)) {
        trace_aio_co_schedule_bh_cb(ctx, co);
        AioContextGuard guard(ctx);
        // The order matters: the coroutine is off the list before the mark goes, as its next link
        // may then be reused, and the mark goes before the entry, which would abort on it.
        co->scheduled.store(nullptr);
        zova_aio_coroutine_enter(ctx, co);
    }
}

void aio_co_enter(AioContext* ctx, ZovaCoroutine* co) {
    if (ctx != zova_get_current_aio_context()) {
        aio_co_schedule(ctx, co);
    } else if (zova_in_coroutine()) {
        ZovaCoroutine* self = zova_coroutine_self();
        assert(self != co);
        // The loop that entered self picks this up after self switches back, so the two do not
        // nest.
        self->co_queue_wakeup.push_back(co);
    } else {
        AioContextGuard guard(ctx);
        zova_aio_coroutine_enter(ctx, co);
    }
}

void aio_co_resume(ZovaCoroutine* co) { aio_co_enter(zova_coroutine_get_aio_context(co), co); }

void aio_co_move_self(AioContext* ctx) {
    // The coroutine's own context counts as well as the thread's: one thread can serve several contexts (the main
    // thread serves the main one and the one of the I/O handlers), and whatever wakes the coroutine later goes by it.
    ZovaCoroutine* self = zova_coroutine_self();
    AioContext* here = zova_get_current_aio_context();
    if (ctx == here && ctx == zova_coroutine_get_aio_context(self)) {
        return;
    }
    // Scheduling it there directly would let that thread enter it before it has yielded here.
    aio_bh_schedule_once(
        here, [ctx, self] { aio_co_schedule(ctx, self); }, "aio_co_reschedule_self_bh");
    // Gives control back to this thread's loop, which the bottom half needs in order to run.
    zova_coroutine_yield();
}

}  // namespace zova
