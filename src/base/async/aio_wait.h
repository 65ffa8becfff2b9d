// Waiting for a condition while the event loop goes on.

#pragma once

#include "base/util/callback.h"

namespace zova {

struct AioContext;

/// Runs a loop for as long as `condition` holds. The caller is in the home thread of `ctx`, or else is the
/// main thread and holds the lock of `ctx` exactly once; `ctx` may be null in the main thread.
void aio_wait_while(AioContext* ctx, const Closure<bool()>& condition);

/// To be called after making such a condition false from another thread.
void aio_wait_wake_waiters();

/// Runs `callback` in `ctx` and waits for it. Main thread only, with the lock of `ctx` held once.
void aio_wait_bh_oneshot(AioContext* ctx, const Closure<void()>& callback);

}  // namespace zova
