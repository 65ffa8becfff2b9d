// The life of an AioContext, waking it, its settings, and its face as a GLib source.

#include "base/async/aio_context.h"

#include <climits>

#include "base/async/aio_internal.h"
#include "base/async/big_lock.h"
#include "base/async/thread_pool.h"
#include "base/util/error.h"

namespace zova {
namespace {

constinit thread_local AioContext* my_aiocontext = nullptr;
/// A context whose notifier this thread drained while another thread was waiting on it in GLib's poll: the
/// wake-up was that thread's, and goes to it when this one lets go of the big lock.
constinit thread_local AioContext* owed_wakeup = nullptr;
/// Its address tells the threads apart, as the holder of a context's lock.
constinit thread_local char this_thread_mark = 0;

struct AioSource : GSource {
    AioContext* ctx;
};

AioContext* context_of(GSource* source) { return static_cast<AioSource*>(source)->ctx; }

gboolean aio_ctx_prepare(GSource* source, gint* timeout_ms) {
    AioContext* ctx = context_of(source);
    // From here on a kick writes to the notifier, and what came before it is seen below.
    ctx->notify_me.fetch_or(AioContext::IN_GLIB_POLL);
    const bool polled_work = aio_prepare_for_gsource(ctx);
    *timeout_ms = polled_work ? 0 : zova_timeout_ns_to_ms(aio_next_timeout_ns(ctx));
    if (*timeout_ms != 0) {
        return false;
    }
    // GLib does not check a source that is ready, and the loop is not going to sleep.
    ctx->notify_me.fetch_and(~AioContext::IN_GLIB_POLL);
    return true;
}

gboolean aio_ctx_check(GSource* source) {
    AioContext* ctx = context_of(source);
    ctx->notify_me.fetch_and(~AioContext::IN_GLIB_POLL);
    aio_context_accept_notify(ctx);
    return aio_handlers_pending(ctx) || aio_next_timeout_ns(ctx) == 0;
}

gboolean aio_ctx_dispatch(GSource* source, GSourceFunc callback, gpointer) {
    assert(callback == nullptr);
    aio_dispatch_pass(context_of(source));
    return G_SOURCE_CONTINUE;
}

void aio_ctx_finalize(GSource* source) { delete context_of(source); }

/// The main context has two kinds of home thread: the main loop thread, which sleeps in GLib's poll without the
/// big lock, and any other that holds the lock and runs the context meanwhile, as a vCPU does that waits for its
/// own request. Their waits share the notifier, and a kick that came for the sleeper can be drained by the other
/// after it ran its bottom halves; the sleeper can only act on it once it has the lock, so it is signalled again
/// when the lock is let go.
void aio_context_notifier_read(AioContext* ctx) {
    if (!event_notifier_drain(&ctx->notifier) || !(ctx->notify_me.load() & AioContext::IN_GLIB_POLL)) {
        return;
    }
    if (AioContext* other = std::exchange(owed_wakeup, ctx); other && other != ctx) {
        event_notifier_signal(&other->notifier);
    }
}

constinit GSourceFuncs aio_source_funcs{
    .prepare = aio_ctx_prepare,
    .check = aio_ctx_check,
    .dispatch = aio_ctx_dispatch,
    .finalize = aio_ctx_finalize,
};

}  // namespace

AioContext::AioContext(EventNotifier wakeup)
    : source(g_source_new(&aio_source_funcs, sizeof(AioSource))),
      notifier(std::move(wakeup)),
      co_schedule_bh(aio_bh_create(this, {co_schedule_bh_cb, this}, "co_schedule_bh_cb")),
      timers([this](ZovaClockType) { aio_context_kick(this); }) {
    static_cast<AioSource*>(source)->ctx = this;
    g_source_set_can_recurse(source, true);
    fdmon_epoll_setup(this);
    aio_context_set_event_notifier(this, &notifier,
                                   {
                                       .read = [this] { aio_context_notifier_read(this); },
                                       .poll = [this] { return notified.load(); },
                                       .poll_ready = [] {},
                                   });
}

AioContext::~AioContext() {
    thread_pool_free(thread_pool);
    assert(!scheduled_coroutines.peek());
    co_schedule_bh.reset();
    aio_free_bottom_halves(this);
    aio_for_each_handler(this, [](AioHandler* handler) { handler->deleted = true; });
    aio_free_deleted_handlers(this);
}

Ref<AioContext> aio_context_new(Error** errp) {
    EventNotifier notifier;
    if (const int ret = event_notifier_init(&notifier, false); ret < 0) {
        error_set_errno_msg(errp, -ret, "Failed to initialize event notifier");
        return nullptr;
    }
    return Ref<AioContext>::adopt(new AioContext(std::move(notifier)));
}

void ref_acquire(AioContext* ctx) { g_source_ref(ctx->source); }

void ref_release(AioContext* ctx) { g_source_unref(ctx->source); }

AioContext* zova_get_current_aio_context() {
    if (my_aiocontext) {
        return my_aiocontext;
    }
    return zova_mutex_iothread_locked() ? zova_get_aio_context() : nullptr;
}

void zova_set_current_aio_context(AioContext* ctx) {
    assert(!my_aiocontext);
    my_aiocontext = ctx;
}

bool in_main_loop_thread() { return my_aiocontext && my_aiocontext == zova_get_aio_context(); }

bool in_aio_context_home_thread(AioContext* ctx) {
    return ctx == my_aiocontext || (ctx == zova_get_aio_context() && zova_mutex_iothread_locked());
}

void aio_context_lock(AioContext* ctx) {
    ctx->lock.lock();
    if (ctx->lock_depth++ == 0) {
        ctx->lock_holder.store(&this_thread_mark);
    }
}

void aio_context_unlock(AioContext* ctx) {
    assert(ctx->lock_depth > 0);
    if (--ctx->lock_depth == 0) {
        ctx->lock_holder.store(nullptr);
    }
    ctx->lock.unlock();
}

int aio_context_unlock_all(AioContext* ctx) {
    // Another thread's hold, and its depth, are not the caller's to give up.
    if (ctx->lock_holder.load() != &this_thread_mark) {
        return 0;
    }
    const int depth = ctx->lock_depth;
    for (int i = 0; i < depth; i++) {
        aio_context_unlock(ctx);
    }
    return depth;
}

void aio_context_relock(AioContext* ctx, int depth) {
    for (int i = 0; i < depth; i++) {
        aio_context_lock(ctx);
    }
}

// A thread that is about to sleep raises notify_me and then looks for work; a kick follows the work, sets
// `notified` and then looks at notify_me. One of the two sees the other.
void aio_context_kick(AioContext* ctx) {
    ctx->notified.store(true);
    if (ctx->notify_me.load() != 0) {
        event_notifier_signal(&ctx->notifier);
    }
}

void aio_context_accept_notify(AioContext* ctx) { ctx->notified.exchange(false); }

void aio_context_pass_on_wakeup() {
    if (AioContext* ctx = std::exchange(owed_wakeup, nullptr)) {
        event_notifier_signal(&ctx->notifier);
    }
}

int64_t aio_next_timeout_ns(AioContext* ctx) {
    return aio_bottom_halves_due(ctx) ? 0 : timer_list_group_deadline_ns(&ctx->timers);
}

GSource* aio_context_gsource(AioContext* ctx) { return ctx->source; }

TimerListGroup* aio_context_timers(AioContext* ctx) { return &ctx->timers; }

ThreadPool* aio_context_thread_pool(AioContext* ctx) {
    if (!ctx->thread_pool) {
        ctx->thread_pool = thread_pool_create(ctx);
    }
    return ctx->thread_pool;
}

void aio_disable_external(AioContext* ctx) { ctx->external_disable_count.fetch_add(1); }

void aio_enable_external(AioContext* ctx) {
    const int old = ctx->external_disable_count.fetch_sub(1);
    assert(old > 0);
    if (old == 1) {
        aio_context_kick(ctx);
    }
}

bool aio_external_disabled(AioContext* ctx) { return ctx->external_disable_count.load() != 0; }

void aio_context_add_user(AioContext* ctx) { ctx->users.fetch_add(1); }

void aio_context_remove_user(AioContext* ctx) {
    [[maybe_unused]] const int before = ctx->users.fetch_sub(1);
    assert(before > 0);
}

bool aio_context_has_users(AioContext* ctx) { return ctx->users.load() != 0; }

bool aio_context_set_thread_pool_params(AioContext* ctx, int64_t min, int64_t max, Error** errp) {
    if (min < 0 || min > max || max == 0 || max > INT_MAX) {
        error_set_msg(errp, "bad thread-pool-min/thread-pool-max values");
        return false;
    }
    ctx->thread_pool_min = static_cast<int>(min);
    ctx->thread_pool_max = static_cast<int>(max);
    if (ThreadPool* pool = ctx->thread_pool) {
        thread_pool_apply_limits(pool, ctx);
    }
    return true;
}

void aio_context_set_polling(AioContext* ctx, int64_t max_ns, int64_t grow, int64_t shrink) {
    ctx->poll_max_ns = max_ns;
    ctx->poll_ns = 0;
    ctx->poll_grow = grow;
    ctx->poll_shrink = shrink;
    aio_context_kick(ctx);
}

void aio_context_set_aio_batch(AioContext* ctx, int64_t max_batch) {
    ctx->aio_max_batch = max_batch;
    aio_context_kick(ctx);
}

int64_t aio_context_aio_batch(AioContext* ctx) { return ctx->aio_max_batch; }

}  // namespace zova
