// Waiting for a condition while the event loop goes on.

#pragma once

#include <sys/types.h>

#include "base/util/callback.h"

namespace zova {

struct AioContext;

/// Runs a loop for as long as `condition` holds. The caller is in the home thread of `ctx`, or else is the
/// main thread and holds the lock of `ctx` exactly once; `ctx` may be null in the main thread.
void aio_wait_while(AioContext* ctx, const Closure<bool()>& condition);

/// Whether the caller is the main thread, inside such a loop.
bool aio_wait_nested_on_main_thread();

/// To be called after making such a condition false from another thread.
void aio_wait_wake_waiters();

// A user can name a FIFO that nobody opens or reads, and the main thread must not then stop in a system call
// that a termination signal cannot end.

/// zova_open_plain(), so that a "/dev/fdset/" name takes a descriptor of that set (close it with zova_close_fd()),
/// repeated on EINTR. On the main thread the open runs in a worker of the main context's pool, while the caller waits
/// in the main loop (or, in a coroutine, yields); so it does for a coroutine that holds the big lock on another
/// thread. Returns the descriptor, or -1 with errno.
int aio_wait_open(const char* name, int flags, mode_t mode);
/// zova_write_all() for the main thread outside coroutines: where a pipe or a socket has no room, it waits in the
/// main loop. Elsewhere it is zova_write_all() itself.
ssize_t aio_wait_write_all(int fd, const void* buf, size_t count);

/// Runs `callback` in `ctx` and waits for it. Main thread only, with the lock of `ctx` held once.
void aio_wait_bh_oneshot(AioContext* ctx, const Closure<void()>& callback);

}  // namespace zova
