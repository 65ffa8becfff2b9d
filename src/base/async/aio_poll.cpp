// Descriptor handlers, adaptive busy polling, and the loop iteration.

#include <algorithm>

#include "base/async/aio_internal.h"
#include "base/async/main_loop.h"
#include "base/async/rcu.h"
#include "base/trace/trace.h"

namespace zova {
namespace {

// Registers descriptor handlers for a context and runs its loop iterations: spin on the handlers
// that can be polled, ask the host about the rest, run bottom halves, dispatch what is ready, then
// run expired timers. Registration swaps list entries under the list lock, while walkers only
// count themselves as visitors, so a removed handler is first marked and then freed once nobody
// else is walking. Spinning and waiting fill one ready list, which dispatch empties. Under GLib
// the same work is split between aio_prepare_for_gsource(), aio_handlers_pending() and
// aio_dispatch_pass().
constexpr unsigned READ_EVENTS = G_IO_IN | G_IO_HUP | G_IO_ERR;
// A socket that is shut down while its peer reads nothing reports a hang-up alone: a writer must hear of it too.
constexpr unsigned WRITE_EVENTS = G_IO_OUT | G_IO_ERR | G_IO_HUP;

// Growth has to start from a nonzero value, since zero times any factor stays zero. With the
// default factor the spin time goes 4000, 8000, 16000 and so on, up to the context's maximum.
constexpr int64_t FIRST_POLL_NS = 4000;
constexpr int64_t DEFAULT_POLL_GROW = 2;

ZOVA_TRACE_EVENT(poll_add, "ctx %p node %p fd %d revents 0x%x");
ZOVA_TRACE_EVENT(poll_shrink, "ctx %p old %ld new %ld");
ZOVA_TRACE_EVENT(poll_grow, "ctx %p old %ld new %ld");
ZOVA_TRACE_EVENT(run_poll_handlers_begin, "ctx %p max_ns %ld timeout %ld");
ZOVA_TRACE_EVENT(run_poll_handlers_end, "ctx %p progress %d new timeout %ld");

// Registration. All of it runs under the list lock.

AioHandler* find_handler(AioContext* ctx, int fd) {
    AioHandler* handler = ctx->handlers;
    // A retired entry for the same descriptor can stay on the list while somebody walks it, so
    // deleted ones are passed over.
    while (handler && (handler->pfd.fd != fd || handler->deleted)) {
        handler = handler->next;
    }
    return handler;
}

// Takes over the undispatched revents of the handler it replaces, so that events already reported
// are not lost with the old entry.
AioHandler* add_handler(AioContext* ctx, int fd, const AioFdHandlers& callbacks, const AioHandler* replaced) {
    const unsigned events = (callbacks.read ? READ_EVENTS : 0) | (callbacks.write ? WRITE_EVENTS : 0);
    auto* handler = new AioHandler{
        .pfd = {.fd = fd,
                .events = static_cast<gushort>(events),
                .revents = replaced ? replaced->pfd.revents : gushort{}},
        .callbacks = callbacks,
        .next = ctx->handlers.load(),
    };
    // GLib refuses changes to the poll records of a destroyed source.
    if (!g_source_is_destroyed(ctx->source)) {
        g_source_add_poll(ctx->source, &handler->pfd);
    }
    // Adds 1 for a handler without a poll callback. retire_handler() subtracts the same
    // expression, which keeps the count balanced; while it is not zero the context does not spin.
    ctx->poll_disable_count += !callbacks.poll;
    // Published last, with `next` already set, so a walker that loads the new head can go on to
    // the rest of the list.
    ctx->handlers = handler;
    return handler;
}

void retire_handler(AioContext* ctx, AioHandler* handler) {
    if (!g_source_is_destroyed(ctx->source)) {
        g_source_remove_poll(ctx->source, &handler->pfd);
    }
    ctx->poll_disable_count -= !handler->callbacks.poll;
    handler->deleted = true;
    ctx->has_deleted_handlers = true;
    // Without visitors the entry can go at once. Otherwise the flag set above leaves it to
    // aio_reap_deleted_handlers().
    if (zova_lockcnt_count(&ctx->list_lock) == 0) {
        aio_free_deleted_handlers(ctx);
    }
}

/// Called by a visitor, which frees what was removed during the walk if it is the last one.
void aio_reap_deleted_handlers(AioContext* ctx) {
    // In a nested aio_poll() the outer iteration still counts as a visitor, so the inner one frees
    // nothing and the outer ready list keeps valid pointers. The count is taken again afterwards
    // because the caller's LockcntVisit gives it up on leaving its scope.
    if (ctx->has_deleted_handlers && zova_lockcnt_dec_if_lock(&ctx->list_lock)) {
        aio_free_deleted_handlers(ctx);
        zova_lockcnt_inc_and_unlock(&ctx->list_lock);
    }
}

// Dispatch.

bool is_usable(AioContext* ctx, const AioHandler* handler) {
    return !handler->deleted && aio_handler_allowed(ctx, handler);
}

/// Being woken is not progress.
bool is_progress(const AioContext* ctx, const AioHandler* handler) {
    return handler->pfd.fd != event_notifier_fd(&ctx->notifier);
}

bool wants_read(const AioHandler* handler, unsigned events) {
    return (events & READ_EVENTS) && handler->callbacks.read;
}

bool wants_write(const AioHandler* handler, unsigned events) {
    return (events & WRITE_EVENTS) && handler->callbacks.write;
}

/// A handler is polled from its first event on.
void join_poll_set(AioContext* ctx, AioHandler* handler, unsigned events) {
    if (handler->deleted || handler->poll_link.linked() || !handler->callbacks.poll) {
        return;
    }
    trace_poll_add(ctx, handler, handler->pfd.fd, events);
    // The others were told when spinning began. A latecomer is told here, so that the later
    // poll_end has a matching poll_begin.
    if (ctx->poll_started && handler->poll_begin) {
        handler->poll_begin();
    }
    ctx->poll_handlers.push_front(handler);
}

bool aio_handler_dispatch(AioContext* ctx, AioHandler* handler) {
    // Both marks are cleared before any callback runs, so a nested iteration started by a callback
    // does not dispatch the same events again.
    const unsigned events = std::exchange(handler->pfd.revents, 0) & handler->pfd.events;
    const bool poll_ready = std::exchange(handler->poll_ready, false);
    join_poll_set(ctx, handler, events);

    // Descriptor events take precedence: if there are any, the read and write callbacks run and
    // poll_ready does not.
    if (poll_ready && events == 0 && is_usable(ctx, handler)) {
        handler->callbacks.poll_ready();
        return is_progress(ctx, handler);
    }
    bool progress = false;
    if (wants_read(handler, events) && is_usable(ctx, handler)) {
        handler->callbacks.read();
        progress = is_progress(ctx, handler);
    }
    // Asked again because the read callback may have removed this handler or disabled external
    // ones. A hang-up alone is in both event sets, so it can run both callbacks.
    if (wants_write(handler, events) && is_usable(ctx, handler)) {
        handler->callbacks.write();
        progress = true;
    }
    return progress;
}

bool dispatch_ready_handlers(AioContext* ctx, AioReadyList* ready) {
    bool progress = false;
    // Takes the head afresh each time, since a callback may run a nested iteration that moves
    // handlers from this list to its own.
    while (AioHandler* handler = ready->pop_front()) {
        handler->ready_list = nullptr;
        progress |= aio_handler_dispatch(ctx, handler);
    }
    return progress;
}

// Busy polling. All of it runs in a visitor of the list.

/// Whether some handler's events can only be had from the host.
bool fdmon_need_wait(const AioContext* ctx) { return ctx->poll_disable_count != 0; }

/// Asks a handler for work, and if it has some marks it and puts it on `ready`, if there is such a list.
bool poll_handler(AioHandler* handler, AioReadyList* ready) {
    if (!handler->callbacks.poll()) {
        return false;
    }
    // The mark stays even without a ready list; aio_dispatch_pass() walks all handlers and finds
    // it there.
    handler->poll_ready = true;
    if (ready) {
        aio_ready_list_move(ready, handler);
    }
    return true;
}

/// Returns whether work turned up while polling was being ended.
bool aio_set_poll_mode(AioContext* ctx, AioReadyList* ready, bool on) {
    // Does nothing if the mode is unchanged, so a handler is not told twice in a row that spinning
    // began or ended.
    if (std::exchange(ctx->poll_started, on) == on) {
        return false;
    }
    bool found = false;
    for (AioHandler* handler : ctx->poll_handlers) {
        if (handler->deleted) {
            continue;
        }
        if (const Callback<void()>& announce = on ? handler->poll_begin : handler->poll_end) {
            announce();
        }
        // Work that came just before the end was announced signals no descriptor.
        if (!on) {
            found |= poll_handler(handler, ready);
        }
    }
    return found;
}

/// Spins until there is work or `max_ns` have passed. Leaves in `timeout` what remains of it.
bool run_poll_handlers(AioContext* ctx, AioReadyList* ready, int64_t max_ns, int64_t& timeout) {
    assert(zova_lockcnt_count(&ctx->list_lock) > 0);
    trace_run_poll_handlers_begin(ctx, max_ns, timeout);

    // One section here makes those in the callbacks cheap.
    RcuReadGuard rcu;
    const int64_t start = zova_clock_now_ns(ZovaClockType::Realtime);
    int64_t elapsed;
    bool progress = false;
    do {
        for (AioHandler* handler : ctx->poll_handlers) {
            if (is_usable(ctx, handler) && poll_handler(handler, ready)) {
                // Ends the loop after this pass. For the context's own notifier the timeout
                // becomes 0 too, but progress stays false.
                timeout = 0;
                progress |= is_progress(ctx, handler);
            }
        }
        elapsed = zova_clock_now_ns(ZovaClockType::Realtime) - start;
    } while (elapsed < aio_soonest_timeout(timeout, max_ns) && !fdmon_need_wait(ctx));

    // With 10000 ns left and 4100 spent, 5900 remain. The subtraction stops at 0, as a negative
    // result would mean waiting without limit; -1 already means that and is kept.
    if (timeout != -1) {
        timeout -= std::min(timeout, elapsed);
    }
    trace_run_poll_handlers_end(ctx, progress, timeout);
    return progress;
}

bool try_busy_polling(AioContext* ctx, AioReadyList* ready, int64_t& timeout) {
    if (ctx->poll_handlers.empty()) {
        return false;
    }
    const int64_t max_ns = aio_soonest_timeout(timeout, ctx->poll_ns);
    if (max_ns != 0 && !fdmon_need_wait(ctx)) {
        aio_set_poll_mode(ctx, ready, true);
        // On success the poll mode stays on, so the next iteration can resume spinning without
        // announcing it again.
        if (run_poll_handlers(ctx, ready, max_ns, timeout)) {
            return true;
        }
    }
    // Spinning must be ended before a sleep. If a last check finds work, the timeout drops to 0 so
    // that the wait does not block.
    if (aio_set_poll_mode(ctx, ready, false)) {
        timeout = 0;
        return true;
    }
    return false;
}

/// Spins for longer if that would have spared the last sleep, and for less if it was hopeless.
void adapt_poll_time(AioContext* ctx, int64_t max_ns, int64_t blocked_ns) {
    // `blocked_ns` covers the spin and the sleep together. With a maximum of 32000, a spin time of
    // 4000 and default factors, 10000 blocked doubles it to 8000, while 50000 resets it to 0. A
    // value within the current spin time, or exactly the maximum, changes nothing.
    const int64_t old_ns = ctx->poll_ns;
    if (blocked_ns <= old_ns) {
        return;
    }
    if (blocked_ns > max_ns) {
        const int64_t divisor = ctx->poll_shrink;
        ctx->poll_ns = divisor ? old_ns / divisor : 0;
        trace_poll_shrink(ctx, old_ns, ctx->poll_ns);
    } else if (blocked_ns < max_ns) {
        const int64_t setting = ctx->poll_grow;
        int64_t grown = FIRST_POLL_NS;
        if (old_ns != 0 && __builtin_mul_overflow(old_ns, setting ? setting : DEFAULT_POLL_GROW, &grown)) {
            grown = max_ns;
        }
        ctx->poll_ns = std::min(grown, max_ns);
        trace_poll_grow(ctx, old_ns, ctx->poll_ns);
    }
}

void wait_for_descriptors(AioContext* ctx, AioReadyList* ready, int64_t timeout) {
    const bool may_sleep = timeout != 0;
    if (may_sleep) {
        // The sleep is announced before `notified` is read. The other way round, a wake-up
        // arriving between the two steps could see nobody asleep, and the thread would sleep
        // through it.
        ctx->notify_me.fetch_add(AioContext::IN_OWN_POLL);
        if (ctx->notified.load()) {
            timeout = 0;
        }
    }
    // Even with a zero timeout the host is asked if some handler cannot be polled, or its events
    // would go unnoticed while the loop is busy. If all can be polled, the system call is saved.
    if (timeout != 0 || fdmon_need_wait(ctx)) {
        ctx->fdmon_ops.load()->wait(ctx, ready, timeout);
    }
    if (may_sleep) {
        ctx->notify_me.fetch_sub(AioContext::IN_OWN_POLL);
    }
    aio_context_accept_notify(ctx);
}

bool run_handlers_and_bottom_halves(AioContext* ctx, bool blocking) {
    // Held through dispatch, because `ready` links handlers that another thread may remove
    // meanwhile.
    LockcntVisit visit(ctx->list_lock);
    const int64_t poll_max_ns = ctx->poll_max_ns;
    const int64_t start = poll_max_ns ? zova_clock_now_ns(ZovaClockType::Realtime) : 0;

    AioReadyList ready;
    int64_t timeout = blocking ? aio_next_timeout_ns(ctx) : 0;
    bool progress = try_busy_polling(ctx, &ready, timeout);
    // Work found by spinning has always set the timeout to 0, so the wait below cannot sleep on
    // it.
    assert(!(timeout && progress));
    wait_for_descriptors(ctx, &ready, timeout);
    if (poll_max_ns) {
        adapt_poll_time(ctx, poll_max_ns, zova_clock_now_ns(ZovaClockType::Realtime) - start);
    }

    progress |= aio_run_bottom_halves(ctx);
    progress |= dispatch_ready_handlers(ctx, &ready);
    aio_reap_deleted_handlers(ctx);
    return progress;
}

}  // namespace

void aio_context_set_fd_handler(AioContext* ctx, int fd, const AioFdHandlers& handlers) {
    AioFdHandlers callbacks = handlers;
    if (!callbacks.poll_ready) {
        callbacks.poll = nullptr;
    }
    // Judged after `poll` may have been dropped: handlers with only a `poll` and no `poll_ready`
    // count as a removal.
    const bool wanted = callbacks.read || callbacks.write || callbacks.poll;
    {
        LockGuard guard(ctx->list_lock);
        AioHandler* old_handler = find_handler(ctx, fd);
        if (!old_handler && !wanted) {
            return;
        }
        AioHandler* new_handler = wanted ? add_handler(ctx, fd, callbacks, old_handler) : nullptr;
        ctx->fdmon_ops.load()->update(ctx, old_handler, new_handler);
        // Retiring comes last, since it may free the old handler, which both add_handler() and
        // update() still read.
        if (old_handler) {
            retire_handler(ctx, old_handler);
        }
    }
    // A home thread already asleep is waiting on the old set of descriptors, and must start over
    // with the new one.
    aio_context_kick(ctx);
}

void aio_context_set_event_notifier(AioContext* ctx, EventNotifier* notifier, const AioFdHandlers& handlers) {
    assert(!handlers.write);
    aio_context_set_fd_handler(ctx, event_notifier_fd(notifier), handlers);
}

void aio_context_set_event_notifier_poll(AioContext* ctx, EventNotifier* notifier, Callback<void()> poll_begin,
                                         Callback<void()> poll_end) {
    LockcntVisit visit(ctx->list_lock);
    // A replacement handler starts without these two callbacks, so they have to be set again after
    // each change of the notifier's handlers.
    if (AioHandler* handler = find_handler(ctx, event_notifier_fd(notifier))) {
        handler->poll_begin = poll_begin;
        handler->poll_end = poll_end;
    }
}

void aio_free_deleted_handlers(AioContext* ctx) {
    // Points at whichever pointer leads to the current handler, so the head and later entries are
    // unlinked alike.
    std::atomic<AioHandler*>* link = &ctx->handlers;
    while (AioHandler* handler = *link) {
        if (!handler->deleted) {
            link = &handler->next;
            continue;
        }
        *link = handler->next.load();
        if (handler->poll_link.linked()) {
            ctx->poll_handlers.remove(handler);
        }
        delete handler;
    }
    ctx->has_deleted_handlers = false;
}

void aio_ready_list_move(AioReadyList* ready, AioHandler* handler) {
    // It may be waiting on the list of an outer iteration.
    if (AioReadyList* previous = std::exchange(handler->ready_list, ready)) {
        previous->remove(handler);
    }
    ready->push_front(handler);
}

bool aio_poll(AioContext* ctx, bool blocking) {
    assert(in_aio_context_home_thread(ctx == iohandler_get_aio_context() ? zova_get_aio_context() : ctx));
    const bool progress = run_handlers_and_bottom_halves(ctx, blocking);
    // The timers come first in the expression; with `progress` on the left, `||` would skip them
    // whenever a callback had run.
    return timer_list_group_run_expired(&ctx->timers) || progress;
}

bool aio_prepare_for_gsource(AioContext* ctx) {
    if (!ctx->poll_started) {
        return false;
    }
    LockcntVisit visit(ctx->list_lock);
    // GLib does its own waiting, so spinning must end first. A true result means that work turned
    // up and is marked in the handlers for aio_dispatch_pass().
    return aio_set_poll_mode(ctx, nullptr, false);
}

bool aio_handlers_pending(AioContext* ctx) {
    LockcntVisit visit(ctx->list_lock);
    bool pending = false;
    aio_for_each_handler(ctx, [&](const AioHandler* handler) {
        const unsigned events = handler->pfd.revents & handler->pfd.events;
        pending |= (wants_read(handler, events) || wants_write(handler, events)) && aio_handler_allowed(ctx, handler);
    });
    return pending;
}

void aio_dispatch_pass(AioContext* ctx) {
    {
        LockcntVisit visit(ctx->list_lock);
        aio_run_bottom_halves(ctx);
        // A handler added by a callback goes to the front, behind this walk, and waits for a later
        // pass. One removed by a callback stays allocated during the visit, so its `next` can
        // still be followed.
        aio_for_each_handler(ctx, [ctx](AioHandler* handler) { aio_handler_dispatch(ctx, handler); });
        aio_reap_deleted_handlers(ctx);
    }
    timer_list_group_run_expired(&ctx->timers);
}

}  // namespace zova
