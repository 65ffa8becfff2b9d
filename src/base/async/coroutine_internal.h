// The coroutine record, and the stack switching underneath it. Only for this folder.

#pragma once

#include <atomic>
#include <cstddef>

#include "base/async/coroutine.h"
#include "base/util/intrusive_list.h"

namespace zova {

struct ZovaCoroutine {
    Closure<void()> entry;
    ZovaCoroutine* caller = nullptr;  ///< Null while it is not running.
    ZovaCoroutine* next = nullptr;    ///< In a pool, or among a context's scheduled coroutines.
    size_t locks_held = 0;
    std::atomic<AioContext*> ctx{nullptr};
    std::atomic<const char*> scheduled{nullptr};  ///< The name of whatever is going to enter it.
    ListLink queue_link;

    using Queue = IntrusiveList<ZovaCoroutine, &ZovaCoroutine::queue_link>;
    Queue co_queue_wakeup;  ///< Entered when this one yields or ends.
};

/// Records that `scheduler` will enter `co`; aborts in the name of `function` if something else will.
void coroutine_mark_scheduled(ZovaCoroutine* co, const char* scheduler, const char* function = __builtin_FUNCTION());

enum class CoroutineAction { Yield = 1, Terminate, Enter };

/// A coroutine with a stack, parked so that each entry runs its `entry` and then terminates.
ZovaCoroutine* coroutine_ucontext_new();
void coroutine_ucontext_free(ZovaCoroutine* co);
/// Continues `to`, and returns the action with which `from` is continued in its turn.
CoroutineAction coroutine_switch(ZovaCoroutine* from, ZovaCoroutine* to, CoroutineAction action);

/// The address of a thread-local variable, hidden from an optimiser that would keep it across a switch.
/// For use in accessors that are not inlined.
template <class T>
T* opaque_address(T* variable) {
    asm volatile("" : "+r"(variable));
    return variable;
}

}  // namespace zova
