// The main thread's event loop: GLib's default main context with two AioContexts attached to it.

#pragma once

#include "base/async/aio_context.h"
#include "base/async/big_lock.h"

namespace zova {

/// Called once, by the main thread. Returns 0 or a negative errno.
int main_loop_setup(Error** errp);

/// One pass. The caller holds the big lock, which is released while the host is polled.
void main_loop_wait(bool nonblocking);

/// Makes a sleeping main_loop_wait() return. Any thread may call it, and so may a signal handler.
void main_loop_wakeup();

/// The context of handlers that run only from main_loop_wait(), and never while something waits for I/O
/// by polling the main context.
AioContext* iohandler_get_aio_context();

/// Continues the running coroutine in the main context, entered by the main loop thread itself. A thread that holds
/// the big lock runs the main context's bottom halves and coroutines while it waits on that context (a vCPU in a
/// synchronous block request, the migration thread stopping the machine): work moved there with aio_co_move_self()
/// can run inside such a wait, and wait in turn for the very thread that runs it.
void aio_co_move_self_to_main_loop_thread();

/// Handlers in that context. Null callbacks remove them, which must happen before the descriptor is closed.
void main_loop_set_fd_handler(int fd, Callback<void()> read, Callback<void()> write);
void main_loop_set_event_notifier_handler(EventNotifier* notifier, Callback<void()> read);

}  // namespace zova
