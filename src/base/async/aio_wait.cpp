// Waiting for a condition while the event loop goes on.

#include "base/async/aio_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"
#include "base/async/coroutine.h"
#include "base/async/loop_hooks.h"
#include "base/async/main_loop.h"
#include "base/async/spin_lock.h"
#include "base/async/thread_pool.h"
#include "base/util/file.h"

namespace zova {
namespace {

constinit std::atomic<unsigned> aio_wait_waiters{0};
/// How deep the main thread is in waits nested in the main loop; only the main thread touches it.
constinit int main_thread_wait_depth = 0;

void assert_main_loop_thread() { assert(zova_get_current_aio_context() == zova_get_aio_context()); }

/// Lets the thread of `ctx`, if there is one, get on with its work while the main thread sleeps. The caller holds
/// the lock of `ctx`, often more than once (a command and the graph change it calls each take it); all of it is
/// given up, since that thread cannot run the work waited for while any level is held.
void poll_main_context_without(AioContext* ctx) {
    const int depth = ctx ? aio_context_unlock_all(ctx) : 0;
    aio_poll(zova_get_aio_context(), true);
    if (ctx) {
        aio_context_relock(ctx, depth);
    }
}

void wait_writable(int fd) {
    AioContext* ctx = zova_get_aio_context();
    bool ready = false;
    aio_context_set_fd_handler(ctx, fd, {.write = [&ready] { ready = true; }});
    aio_wait_while(ctx, [&ready] { return !ready; });
    aio_context_set_fd_handler(ctx, fd, {});
}

}  // namespace

void aio_wait_while(AioContext* ctx, const Closure<bool()>& condition) {
    aio_wait_waiters.fetch_add(1);
    const bool main_thread = in_main_loop_thread();
    main_thread_wait_depth += main_thread;
    if (ctx && in_aio_context_home_thread(ctx)) {
        const bool on_main_thread = ctx == zova_get_aio_context() && main_thread;
        while (condition()) {
            aio_poll(ctx, true);
            if (on_main_thread) {
                nested_wait_hooks.woken();
            }
        }
    } else {
        assert_main_loop_thread();
        while (condition()) {
            poll_main_context_without(ctx);
            if (main_thread) {
                nested_wait_hooks.woken();
            }
        }
    }
    main_thread_wait_depth -= main_thread;
    aio_wait_waiters.fetch_sub(1);
}

bool aio_wait_nested_on_main_thread() { return in_main_loop_thread() && main_thread_wait_depth > 0; }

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

int aio_wait_open(const char* name, int flags, mode_t mode) {
    // A coroutine that holds the big lock on another thread was resumed there by a vCPU that waits on the main
    // context, and the main loop cannot run until that vCPU lets go of the lock: it yields as it would on the main
    // thread.
    if (!in_main_loop_thread() && !(zova_in_coroutine() && zova_mutex_iothread_locked())) {
        return retry_on_eintr([=] { return zova_open_plain(name, flags, mode); });
    }
    ThreadPool* pool = aio_context_thread_pool(zova_get_aio_context());
    const auto open_file = [name, flags, mode] {
        const int fd = retry_on_eintr([=] { return zova_open_plain(name, flags, mode); });
        return fd >= 0 ? fd : -errno;
    };
    int ret;
    if (zova_in_coroutine()) {
        ret = thread_pool_submit_co(pool, open_file);
    } else {
        struct {
            bool done = false;
            int ret = 0;
        } result;
        thread_pool_submit(pool, open_file, [&result](int r) {
            result.ret = r;
            result.done = true;
        });
        aio_wait_while(zova_get_aio_context(), [&result] { return !result.done; });
        ret = result.ret;
    }
    if (ret < 0) {
        errno = -ret;
        return -1;
    }
    return ret;
}

ssize_t aio_wait_write_all(int fd, const void* buf, size_t count) {
    struct stat st;
    if (zova_in_coroutine() || !in_main_loop_thread() || fstat(fd, &st) < 0 ||
        !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        return zova_write_all(fd, buf, count);
    }
    // Once a pipe or a socket has room at all it takes PIPE_BUF bytes at once, without blocking.
    const auto* bytes = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < count) {
        pollfd room{.fd = fd, .events = POLLOUT, .revents = 0};
        const int ready = retry_on_eintr([&room] { return poll(&room, 1, 0); });
        if (ready < 0) {
            break;
        }
        if (ready == 0) {
            wait_writable(fd);
            continue;
        }
        const size_t length = std::min<size_t>(count - done, PIPE_BUF);
        const ssize_t written = retry_on_eintr([&] { return write(fd, bytes + done, length); });
        if (written <= 0) {
            break;
        }
        done += size_t(written);
    }
    return ssize_t(done);
}

}  // namespace zova
