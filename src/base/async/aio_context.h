// AioContext: one event loop, with descriptor handlers, bottom halves, timers and coroutines.
//
// Its callbacks run in its home thread: the one whose current context it is or, for the main context, any
// that holds the big lock. Everything here may be called from any thread unless it says otherwise.

#pragma once

#include <cstdint>

#include "base/async/bottom_half.h"
#include "base/util/callback.h"
#include "base/util/ref.h"

using GSource = struct _GSource;

namespace zova {

struct AioContext;
struct Error;
struct EventNotifier;
struct ThreadPool;
struct TimerListGroup;

void ref_acquire(AioContext* ctx);
void ref_release(AioContext* ctx);

Ref<AioContext> aio_context_new(Error** errp);

/// The main loop's context; null before main_loop_setup().
AioContext* zova_get_aio_context();
/// The calling thread's own context, else the main one if it holds the big lock, else null.
AioContext* zova_get_current_aio_context();
/// Once, at the start of a thread that runs a context.
void zova_set_current_aio_context(AioContext* ctx);
/// Whether the caller is the thread that runs the main loop (a vCPU thread that holds the big lock is not).
bool in_main_loop_thread();
bool in_aio_context_home_thread(AioContext* ctx);

/// The context's recursive lock. Prefer AioContextGuard.
void aio_context_lock(AioContext* ctx);
void aio_context_unlock(AioContext* ctx);
/// For a holder that must let the context's thread run while it waits: drops every level of the lock it holds,
/// however deeply nested, and returns how many, which aio_context_relock() takes again.
int aio_context_unlock_all(AioContext* ctx);
void aio_context_relock(AioContext* ctx, int depth);

/// Whatever keeps work in a context (a block node in it, a device that runs its queues there) counts itself as
/// a user for as long as it does, so that the IOThread running the context refuses to be deleted under it.
/// Each add is paired with one remove, while the context is still alive.
void aio_context_add_user(AioContext* ctx);
void aio_context_remove_user(AioContext* ctx);
bool aio_context_has_users(AioContext* ctx);

/// Holds a context's lock for a scope.
class [[nodiscard]] AioContextGuard {
public:
    explicit AioContextGuard(AioContext* ctx) : ctx_(ctx) { aio_context_lock(ctx_); }
    AioContextGuard(const AioContextGuard&) = delete;
    AioContextGuard& operator=(const AioContextGuard&) = delete;
    ~AioContextGuard() { aio_context_unlock(ctx_); }

private:
    AioContext* ctx_;
};

/// Runs one iteration in the home thread, and returns whether any callback ran. May be nested.
bool aio_poll(AioContext* ctx, bool blocking);
/// Wakes the context if it is waiting.
void aio_context_kick(AioContext* ctx);

/// For attaching the context to a GLib main context. The source lives as long as the context.
GSource* aio_context_gsource(AioContext* ctx);
TimerListGroup* aio_context_timers(AioContext* ctx);
/// Made on first use, in the home thread.
ThreadPool* aio_context_thread_pool(AioContext* ctx);

/// What to call for one descriptor.
struct AioFdHandlers {
    Callback<void()> read;
    Callback<void()> write;
    /// Checks for work without a system call, so that the loop can spin briefly before it sleeps.
    Callback<bool()> poll;
    /// Does the work that `poll` found. Without it `poll` is ignored.
    Callback<void()> poll_ready;
    /// The descriptor brings in new requests, and is left alone between aio_disable_external() and its end.
    bool is_external = false;
};

/// Sets or replaces a descriptor's handlers; `{}` removes them, which must happen before it is closed.
void aio_context_set_fd_handler(AioContext* ctx, int fd, const AioFdHandlers& handlers);
void aio_context_set_event_notifier(AioContext* ctx, EventNotifier* notifier, const AioFdHandlers& handlers);
/// Tells the handler just set for `notifier` when spinning begins and ends.
void aio_context_set_event_notifier_poll(AioContext* ctx, EventNotifier* notifier, Callback<void()> poll_begin,
                                         Callback<void()> poll_end);

/// These nest.
void aio_disable_external(AioContext* ctx);
void aio_enable_external(AioContext* ctx);
bool aio_external_disabled(AioContext* ctx);

bool aio_context_set_thread_pool_params(AioContext* ctx, int64_t min, int64_t max, Error** errp);
/// Spin for at most `max_ns` before sleeping. `grow` and `shrink` are factors; 0 picks the default.
void aio_context_set_polling(AioContext* ctx, int64_t max_ns, int64_t grow, int64_t shrink);
void aio_context_set_aio_batch(AioContext* ctx, int64_t max_batch);
int64_t aio_context_aio_batch(AioContext* ctx);

}  // namespace zova
