// Waiting for a condition while the event loop goes on.

#include "base/async/aio_wait.h"

#include "base/async/aio_context.h"
#include "base/async/loop_hooks.h"
#include "base/async/main_loop.h"
#include "base/async/spin_lock.h"

namespace zova {
namespace {

constinit std::atomic<unsigned> aio_wait_waiters{0};

void assert_main_loop_thread() { assert(zova_get_current_aio_context() == zova_get_aio_context()); }

/// Lets the thread of `ctx`, if there is one, get on with its work while the main thread sleeps.
void poll_main_context_without(AioContext* ctx) {
    if (ctx) {
        aio_context_unlock(ctx);
    }
    aio_poll(zova_get_aio_context(), true);
    if (ctx) {
        aio_context_lock(ctx);
    }
}

}  // namespace

void aio_wait_while(AioContext* ctx, const Closure<bool()>& condition) {
    aio_wait_waiters.fetch_add(1);
    if (ctx && in_aio_context_home_thread(ctx)) {
        const bool on_main_thread = ctx == zova_get_aio_context() && in_main_loop_thread();
        while (condition()) {
            aio_poll(ctx, true);
            if (on_main_thread) {
                nested_wait_hooks.woken();
            }
        }
    } else {
        assert_main_loop_thread();
        const bool on_main_thread = in_main_loop_thread();
        while (condition()) {
            poll_main_context_without(ctx);
            if (on_main_thread) {
                nested_wait_hooks.woken();
            }
        }
    }
    aio_wait_waiters.fetch_sub(1);
}

void aio_wait_wake_waiters() {
    full_barrier();
    if (aio_wait_waiters.load() != 0) {
        aio_bh_schedule_once(
            zova_get_aio_context(), [] {}, "dummy_bh_cb");
    }
}

void aio_wait_bh_oneshot(AioContext* ctx, const Closure<void()>& callback) {
    assert_main_loop_thread();
    std::atomic<bool> done{false};
    const auto run = [&] {
        callback();
        done = true;
        aio_wait_wake_waiters();
    };
    aio_bh_schedule_once(ctx, run, "aio_wait_bh");
    aio_wait_while(ctx, [&] { return !done; });
}

}  // namespace zova
