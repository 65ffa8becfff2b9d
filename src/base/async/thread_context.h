// Thread contexts: objects of type "thread-context", each with one long-lived thread from which other code
// creates its short-lived threads, so that those inherit the context's CPU affinity.

#pragma once

#include <string_view>

#include "base/async/thread.h"
#include "base/util/callback.h"

namespace zova {

struct ThreadContext;

inline constexpr char TYPE_THREAD_CONTEXT[] = "thread-context";

/// Creates a thread from the context's own thread, and returns once it exists. The context must be complete.
void thread_context_spawn_thread(ThreadContext* context, ZovaThread* thread, std::string_view name,
                                 Closure<void()> body, ZovaThreadMode mode);

}  // namespace zova
