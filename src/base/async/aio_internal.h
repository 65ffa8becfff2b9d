// The inside of an AioContext, shared by the files that make up the event loop. Only for this folder.

#pragma once

#include <glib.h>

#include <vector>

#include "base/async/aio_context.h"
#include "base/async/atomic_stack.h"
#include "base/async/coroutine_internal.h"
#include "base/async/event_notifier.h"
#include "base/async/lockcnt.h"
#include "base/async/timer_list.h"

namespace zova {

struct BottomHalf {
    enum Flag : unsigned {
        PENDING = 1 << 0,  ///< On a list.
        SCHEDULED = 1 << 1,
        DELETED = 1 << 2,
        ONESHOT = 1 << 3,
    };

    AioContext* ctx;
    const char* name;
    Closure<void()> callback;
    MemReentrancyGuard* guard = nullptr;
    BottomHalf* next = nullptr;
    std::atomic<unsigned> flags{0};
};

/// The bottom halves that one run took, and has not got to yet. A nested run finishes these first.
struct BottomHalfSlice {
    BottomHalf* first;
    ListLink link;
};

struct AioReadyList;

/// One descriptor of a context. It is replaced rather than changed, since another thread may be walking past.
struct AioHandler {
    GPollFD pfd;
    AioFdHandlers callbacks;
    Callback<void()> poll_begin;
    Callback<void()> poll_end;
    std::atomic<AioHandler*> next{nullptr};
    std::atomic<bool> deleted{false};  ///< To be freed by the last walker.

    // Only for the home thread.
    AioReadyList* ready_list = nullptr;
    ListLink ready_link;
    ListLink poll_link;
    bool poll_ready = false;
};

/// The handlers that one iteration is going to dispatch, the last found first.
struct AioReadyList : IntrusiveList<AioHandler, &AioHandler::ready_link> {};

/// A way of waiting for descriptors.
struct FdmonOps {
    /// A handler was added, replaced or removed. Called under the list lock.
    void (*update)(AioContext* ctx, AioHandler* old_handler, AioHandler* new_handler);
    /// Waits up to the timeout and lists the handlers with events. Returns what the host call did.
    int (*wait)(AioContext* ctx, AioReadyList* ready, int64_t timeout_ns);
};

extern const FdmonOps fdmon_poll_ops;

using BottomHalfStack = AtomicStack<BottomHalf, &BottomHalf::next>;
using CoroutineStack = AtomicStack<ZovaCoroutine, &ZovaCoroutine::next>;

struct AioContext {
    // Reasons, in notify_me, for which the home thread may be asleep.
    static constexpr unsigned IN_GLIB_POLL = 1;
    static constexpr unsigned IN_OWN_POLL = 2;

    static constexpr int DEFAULT_MAX_WORKERS = 64;

    explicit AioContext(EventNotifier wakeup);
    ~AioContext();

    GSource* source = nullptr;  ///< Owns the context, and counts its references.
    ZovaRecMutex lock;
    int lock_depth = 0;  ///< How many times the holder of `lock` has taken it; only the holder touches it.
    std::atomic<const void*> lock_holder{nullptr};  ///< A mark of the thread that holds `lock`, or null.

    std::atomic<unsigned> notify_me{0};
    std::atomic<bool> notified{false};
    EventNotifier notifier;

    ZovaLockcnt list_lock;
    std::atomic<AioHandler*> handlers{nullptr};  ///< Newest first.
    std::atomic<bool> has_deleted_handlers{false};
    std::atomic<int> external_disable_count{0};
    std::atomic<int> users{0};  ///< See aio_context_add_user().

    BottomHalfStack bh_list;
    IntrusiveList<BottomHalfSlice, &BottomHalfSlice::link> bh_slice_list;

    CoroutineStack scheduled_coroutines;
    BottomHalfPtr co_schedule_bh;

    int thread_pool_min = 0;
    int thread_pool_max = DEFAULT_MAX_WORKERS;
    std::atomic<ThreadPool*> thread_pool{nullptr};
    std::atomic<int64_t> aio_max_batch{0};

    TimerListGroup timers;

    // Busy polling. The settings are written from other threads.
    std::atomic<int> poll_disable_count{0};  ///< The handlers that cannot be polled.
    std::atomic<int64_t> poll_ns{0};
    std::atomic<int64_t> poll_max_ns{0};
    std::atomic<int64_t> poll_grow{0};
    std::atomic<int64_t> poll_shrink{0};
    IntrusiveList<AioHandler, &AioHandler::poll_link> poll_handlers;
    bool poll_started = false;

    std::atomic<const FdmonOps*> fdmon_ops{&fdmon_poll_ops};
    UniqueFd epoll_fd;
    // What one poll() waits for, kept to save allocations.
    std::vector<GPollFD> polled_fds;
    std::vector<AioHandler*> polled_handlers;
};

/// Calls `visit` for each handler that is not deleted. The caller visits or holds the list lock.
template <class F>
void aio_for_each_handler(AioContext* ctx, F visit) {
    for (AioHandler* handler = ctx->handlers; handler; handler = handler->next) {
        if (!handler->deleted) {
            visit(handler);
        }
    }
}

/// False for an external handler while those are disabled.
inline bool aio_handler_allowed(AioContext* ctx, const AioHandler* handler) {
    return !handler->callbacks.is_external || !aio_external_disabled(ctx);
}

/// Nanoseconds until the context has something to do, or -1.
int64_t aio_next_timeout_ns(AioContext* ctx);
/// Follows every wait.
void aio_context_accept_notify(AioContext* ctx);
/// Called as the thread lets go of the big lock: signals the context whose wake-up it drained for a thread
/// asleep in GLib's poll, if any.
void aio_context_pass_on_wakeup();

bool aio_bottom_halves_due(AioContext* ctx);
/// Returns whether one ran.
bool aio_run_bottom_halves(AioContext* ctx);
/// Aborts if one of the context's pending bottom halves was never deleted.
void aio_free_bottom_halves(AioContext* ctx);
void co_schedule_bh_cb(AioContext* ctx);

// The steps of an iteration under GLib.
bool aio_prepare_for_gsource(AioContext* ctx);
bool aio_handlers_pending(AioContext* ctx);
void aio_dispatch_pass(AioContext* ctx);
/// The caller holds the list lock and there are no visitors.
void aio_free_deleted_handlers(AioContext* ctx);

/// Moves the handler to the front of `ready`, from whichever list it is on.
void aio_ready_list_move(AioReadyList* ready, AioHandler* handler);

void fdmon_epoll_setup(AioContext* ctx);

/// poll() with a timeout in nanoseconds; a negative one means none.
int zova_poll_ns(GPollFD* fds, size_t count, int64_t timeout_ns);

}  // namespace zova
