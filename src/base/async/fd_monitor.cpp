// The two ways in which a context waits for its descriptors: poll(), and epoll once there are many.

#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/async/aio_internal.h"

namespace zova {
namespace {

// Waits for a context's descriptors and moves the handlers with events to the ready list, their
// revents filled in. The poll() monitor rebuilds its array for each wait and, from 64 descriptors
// on, tries to register them all with epoll, which from then on is told of changes through its
// update function. If an epoll_ctl() call fails, the context drops epoll and stays with poll().
constexpr size_t EPOLL_THRESHOLD = 64;
constexpr int EPOLL_BATCH = 128;

// GLib, poll() and epoll all use the same bits.
constexpr unsigned ALL_EVENTS = G_IO_IN | G_IO_OUT | G_IO_ERR | G_IO_HUP;
static_assert(ALL_EVENTS == (EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP));
// zova_poll_ns() casts an array of one type to the other, so the elements must be equally large.
static_assert(sizeof(GPollFD) == sizeof(pollfd));

int fdmon_poll_wait(AioContext* ctx, AioReadyList* ready, int64_t timeout_ns);

void aio_ready_list_add(AioReadyList* ready, AioHandler* handler, unsigned events) {
    handler->pfd.revents = events;
    aio_ready_list_move(ready, handler);
}

/// For good: the context goes on with poll().
void fdmon_epoll_disable(AioContext* ctx) {
    ctx->fdmon_ops = &fdmon_poll_ops;
    ctx->epoll_fd.reset();
}

bool epoll_change(AioContext* ctx, int operation, AioHandler* handler) {
    // The kernel returns this pointer with each event, so a handler has to stay alive while it is
    // registered.
    epoll_event event{.events = handler->pfd.events & ALL_EVENTS, .data = {.ptr = handler}};
    return epoll_ctl(ctx->epoll_fd.get(), operation, handler->pfd.fd, &event) == 0;
}

void fdmon_epoll_update(AioContext* ctx, AioHandler* old_handler, AioHandler* new_handler) {
    const int operation = !new_handler ? EPOLL_CTL_DEL : old_handler ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (!epoll_change(ctx, operation, new_handler ? new_handler : old_handler)) {
        fdmon_epoll_disable(ctx);
    }
}

int fdmon_epoll_wait(AioContext* ctx, AioReadyList* ready, int64_t timeout_ns) {
    // Only poll() can leave handlers out.
    if (aio_external_disabled(ctx)) {
        // This does not come back here: the upgrade in fdmon_poll_wait() is refused while external
        // handlers are disabled or epoll is already in use.
        return fdmon_poll_wait(ctx, ready, timeout_ns);
    }
    // epoll_wait() counts in milliseconds, which is too coarse for timers.
    if (timeout_ns > 0) {
        // An epoll descriptor can itself be polled, so ppoll() does the waiting and a timeout of,
        // say, 300,000 ns is not rounded to a whole millisecond.
        GPollFD epoll{.fd = ctx->epoll_fd.get(), .events = ALL_EVENTS};
        if (const int ret = zova_poll_ns(&epoll, 1, timeout_ns); ret <= 0) {
            return ret;
        }
    }
    epoll_event events[EPOLL_BATCH];
    // Only a negative timeout blocks here; after the wait above, the events are just collected.
    // Those beyond 128 stay pending for the next call, as the registrations are level-triggered.
    const int count = epoll_wait(ctx->epoll_fd.get(), events, EPOLL_BATCH, timeout_ns < 0 ? -1 : 0);
    for (int i = 0; i < count; ++i) {
        aio_ready_list_add(ready, static_cast<AioHandler*>(events[i].data.ptr), events[i].events & ALL_EVENTS);
    }
    return count;
}

constexpr FdmonOps fdmon_epoll_ops{.update = fdmon_epoll_update, .wait = fdmon_epoll_wait};

bool fdmon_epoll_try_upgrade(AioContext* ctx, size_t count) {
    if (count < EPOLL_THRESHOLD || aio_external_disabled(ctx)) {
        return false;
    }
    // No handler may come or go between the walk and the change of monitor.
    LockGuard guard(ctx->list_lock);
    // Without a descriptor, because creating it failed or epoll was given up, the context stays
    // with poll().
    if (!ctx->epoll_fd || ctx->fdmon_ops == &fdmon_epoll_ops) {
        return false;
    }
    bool added = true;
    aio_for_each_handler(ctx, [&](AioHandler* handler) {
        added = added && (!handler->pfd.events || epoll_change(ctx, EPOLL_CTL_ADD, handler));
    });
    if (added) {
        ctx->fdmon_ops = &fdmon_epoll_ops;
    } else {
        // A partial registration would miss events, so one failure discards the whole epoll
        // instance.
        fdmon_epoll_disable(ctx);
    }
    return added;
}

int fdmon_poll_wait(AioContext* ctx, AioReadyList* ready, int64_t timeout_ns) {
    std::vector<GPollFD>& fds = ctx->polled_fds;
    fds.clear();
    ctx->polled_handlers.clear();
    aio_for_each_handler(ctx, [&](AioHandler* handler) {
        if (handler->pfd.events && aio_handler_allowed(ctx, handler)) {
            // Both vectors grow together, so that index i below means the same handler in each.
            fds.push_back({.fd = handler->pfd.fd, .events = handler->pfd.events});
            ctx->polled_handlers.push_back(handler);
        }
    });
    if (fdmon_epoll_try_upgrade(ctx, fds.size())) {
        return fdmon_epoll_wait(ctx, ready, timeout_ns);
    }

    const int count = zova_poll_ns(fds.data(), fds.size(), timeout_ns);
    for (size_t i = 0; count > 0 && i < fds.size(); ++i) {
        if (fds[i].revents) {
            aio_ready_list_add(ready, ctx->polled_handlers[i], fds[i].revents);
        }
    }
    return count;
}

}  // namespace

constinit const FdmonOps fdmon_poll_ops{
    .update = [](AioContext*, AioHandler*, AioHandler*) {},
    .wait = fdmon_poll_wait,
};

void fdmon_epoll_setup(AioContext* ctx) {
    ctx->epoll_fd.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!ctx->epoll_fd) {
        fprintf(stderr, "Failed to create epoll instance: %s", strerror(errno));
    }
}

int zova_poll_ns(GPollFD* fds, size_t count, int64_t timeout_ns) {
    // The cap keeps a very long timeout from turning negative where seconds have 32 bits. For
    // example, 1,500,000,000 ns becomes 1 s and 500,000,000 ns. A negative timeout is passed as a
    // null pointer, which waits without limit.
    const timespec timeout{.tv_sec = std::min<int64_t>(timeout_ns / NANOSECONDS_PER_SECOND, INT32_MAX),
                           .tv_nsec = timeout_ns % NANOSECONDS_PER_SECOND};
    return ppoll(reinterpret_cast<pollfd*>(fds), count, timeout_ns < 0 ? nullptr : &timeout, nullptr);
}

}  // namespace zova
