// The main thread's event loop.

#include "base/async/main_loop.h"

#include <sys/prctl.h>

#include <cerrno>

#include "base/async/aio_internal.h"
#include "base/async/aio_wait.h"
#include "base/async/bottom_half.h"
#include "base/async/coroutine.h"
#include "base/async/loop_hooks.h"
#include "base/async/main_loop_signals.h"
#include "base/util/error.h"
#include "base/util/never_destroyed.h"

namespace zova {
namespace {

// These live until the process ends.
constinit AioContext* main_context = nullptr;
constinit std::atomic<BottomHalf*> notify_bh{nullptr};
constinit NeverDestroyed<std::vector<GPollFD>> poll_array;

/// How long a pass that finds GLib's context owned by another thread waits before the next pass asks again.
constexpr int64_t CONTEXT_OWNED_RETRY_NS = SCALE_MS;

void attach_to_glib(AioContext* ctx, const char* name) {
    g_source_set_name(ctx->source, name);
    g_source_attach(ctx->source, nullptr);
}

/// Fills `fds` with what GLib waits for, and returns its timeout.
int64_t query_glib(GMainContext* context, int max_priority, std::vector<GPollFD>& fds) {
    int timeout_ms;
    size_t room;
    do {
        room = fds.size();
        fds.resize(g_main_context_query(context, max_priority, &timeout_ms, fds.data(), room));
    } while (fds.size() > room);
    return timeout_ms < 0 ? -1 : int64_t{timeout_ms} * SCALE_MS;
}

void poll_without_locks(std::vector<GPollFD>& fds, int64_t timeout_ns) {
    BigUnlockGuard unlocked;
    replay_loop_hooks.mutex_unlock();
    zova_poll_ns(fds.data(), fds.size(), timeout_ns);
    replay_loop_hooks.mutex_lock();
}

void iterate_glib(int64_t timeout_ns) {
    GMainContext* context = g_main_context_default();
    if (!g_main_context_acquire(context)) {
        // Another thread iterates the context, and runs its sources, ours among them: only their owner may prepare or
        // dispatch them. GLib offers no wait for its letting go, so the pass sleeps a little, as a blocking pass of
        // its own would, and the next one asks again.
        std::vector<GPollFD> none;
        poll_without_locks(none, aio_soonest_timeout(timeout_ns, CONTEXT_OWNED_RETRY_NS));
        return;
    }

    int max_priority;
    std::vector<GPollFD>& fds = *poll_array;
    g_main_context_prepare(context, &max_priority);
    poll_without_locks(fds, aio_soonest_timeout(timeout_ns, query_glib(context, max_priority, fds)));
    if (g_main_context_check(context, max_priority, fds.data(), fds.size())) {
        g_main_context_dispatch(context);
    }

    g_main_context_release(context);
}

}  // namespace

int main_loop_setup(Error** errp) {
    assert(!main_context);
    // By default the host lets a sleep overrun by 50 microseconds.
    prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);

    if (const int ret = zova_signal_init(errp); ret < 0) {
        return ret;
    }
    main_context = aio_context_new(errp).release();
    if (!main_context) {
        return -EMFILE;
    }
    zova_set_current_aio_context(main_context);
    notify_bh = main_loop_bh_create([] {}, "notify_event_cb").release();
    attach_to_glib(main_context, "aio-context");
    attach_to_glib(iohandler_get_aio_context(), "io-handler");
    return 0;
}

void main_loop_wait(bool nonblocking) {
    iterate_glib(aio_soonest_timeout(nonblocking ? 0 : -1, timer_list_group_deadline_ns(main_loop_tlg())));
    if (icount_hooks.enabled) {
        // A vCPU thread may have gone idle meanwhile, and then guest time has to be moved on.
        icount_hooks.start_warp_timer();
    }
    zova_clock_run_all_expired();
}

void main_loop_wakeup() {
    if (BottomHalf* bh = notify_bh) {
        bh_schedule(bh);
    }
}

AioContext* zova_get_aio_context() { return main_context; }

AioContext* iohandler_get_aio_context() {
    static AioContext* const ctx = aio_context_new(&error_abort).release();
    return ctx;
}

void aio_co_move_self_to_main_loop_thread() {
    AioContext* main_context = zova_get_aio_context();
    ZovaCoroutine* self = zova_coroutine_self();
    if (in_main_loop_thread() && !aio_wait_nested_on_main_thread() &&
        zova_coroutine_get_aio_context(self) == main_context) {
        return;
    }
    // Only main_loop_wait() runs the bottom halves of the I/O handlers' context. The coroutine is entered from one
    // only once it has yielded here: on the main loop thread that is as soon as this coroutine lets it run; from
    // another thread the bottom half is scheduled from one that runs after the yield.
    const auto enter = [main_context, self] {
        AioContextGuard guard(main_context);
        zova_aio_coroutine_enter(main_context, self);
    };
    if (in_main_loop_thread()) {
        aio_bh_schedule_once(iohandler_get_aio_context(), enter, "aio_co_main_loop_thread_bh");
    } else {
        aio_bh_schedule_once(
            zova_get_current_aio_context(),
            [enter] { aio_bh_schedule_once(iohandler_get_aio_context(), enter, "aio_co_main_loop_thread_bh"); },
            "aio_co_reschedule_self_bh");
    }
    zova_coroutine_yield();
}

void main_loop_set_fd_handler(int fd, Callback<void()> read, Callback<void()> write) {
    aio_context_set_fd_handler(iohandler_get_aio_context(), fd, {.read = read, .write = write});
}

void main_loop_set_event_notifier_handler(EventNotifier* notifier, Callback<void()> read) {
    aio_context_set_event_notifier(iohandler_get_aio_context(), notifier, {.read = read});
}

}  // namespace zova
