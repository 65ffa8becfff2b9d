// IOThread: a user-creatable object ("iothread") that owns one host thread and the AioContext that the thread
// runs. Block nodes, device dataplanes and exports moved into that context run there instead of in the main
// loop. Created, configured and destroyed in the main thread.

#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/async/aio_context.h"
#include "base/async/mutex.h"
#include "base/async/thread.h"
#include "base/util/ref.h"
#include "base/zom/event_loop_base.h"

using GMainContext = struct _GMainContext;
using GMainLoop = struct _GMainLoop;

namespace zova {

struct IOThreadInfo;

inline constexpr char TYPE_IOTHREAD[] = "iothread";

struct IOThread : EventLoopBase {
    ZovaThread thread;
    Ref<AioContext> ctx;  ///< Null before the start and after a start that failed.
    std::atomic<bool> run_main_context = false;
    GMainContext* main_context = nullptr;
    GMainLoop* glib_main_loop = nullptr;
    ZovaSem started_sem;
    bool stopping = false;
    std::atomic<bool> running = false;
    std::atomic<int> thread_id = -1;
    int64_t poll_max_ns = 32768;
    int64_t poll_grow = 0;  ///< 0 is the context's own default.
    int64_t poll_shrink = 0;
};

inline constexpr ObjectCast<IOThread> IOTHREAD{TYPE_IOTHREAD};

AioContext* iothread_get_aio_context(IOThread* iothread);
/// From now on the thread also runs the GLib main loop of this context.
GMainContext* iothread_get_main_context(IOThread* iothread);

/// An IOThread that is not under "/objects", so the user neither sees nor deletes it.
IOThread* iothread_create_internal(std::string_view id, Error** errp);
void iothread_destroy_internal(IOThread* iothread);

/// By path or by id under "/objects"; null if there is none.
IOThread* iothread_find(std::string_view id);
std::string iothread_id_copy(IOThread* iothread);
/// Stops and joins the thread. Stopping twice waits once.
void iothread_stop(IOThread* iothread);

/// Whether the calling thread's current context is not the main loop's.
bool zova_in_iothread();

/// The IOThreads under "/objects", in their order there.
std::vector<IOThreadInfo> iothread_query_all();

}  // namespace zova
