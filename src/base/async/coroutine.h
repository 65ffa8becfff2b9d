// Coroutines with stacks of their own.
//
// One can yield in one thread and go on in another. So across a yield it holds no host mutex, and keeps
// neither errno nor the address of anything thread-local. Stacks are 1 MiB.

#pragma once

#include "base/util/callback.h"

namespace zova {

struct AioContext;
struct ZovaCoroutine;

/// The coroutine must then be entered. It frees itself when `entry` returns.
[[nodiscard]] ZovaCoroutine* zova_coroutine_new(Closure<void()> entry);

/// Runs `co` in this thread until it yields or ends; `ctx` becomes its home context.
void zova_aio_coroutine_enter(AioContext* ctx, ZovaCoroutine* co);
/// The same in the thread's current context.
void zova_coroutine_run(ZovaCoroutine* co);
/// The same, unless `co` is running.
void zova_coroutine_enter_if_idle(ZovaCoroutine* co);
/// Returns to whoever entered the running coroutine.
void zova_coroutine_yield();

/// Outside coroutines this is a stand-in for the thread's own stack.
ZovaCoroutine* zova_coroutine_self();
bool zova_in_coroutine();
/// Whether `co` has been entered and has not yielded since.
bool zova_coroutine_entered(const ZovaCoroutine* co);
AioContext* zova_coroutine_get_aio_context(const ZovaCoroutine* co);

/// Has `ctx` enter `co` in its next iteration. Any thread may call this and the next two.
void aio_co_schedule(AioContext* ctx, ZovaCoroutine* co);
/// Enters `co` in `ctx` as soon as may be: now, or when the calling coroutine yields, or by scheduling it.
void aio_co_enter(AioContext* ctx, ZovaCoroutine* co);
/// The same in the home context of `co`. This is how a waiting coroutine is woken.
void aio_co_resume(ZovaCoroutine* co);
/// Continues the running coroutine in `ctx`.
void aio_co_move_self(AioContext* ctx);

/// Changes how many finished coroutines are kept for reuse.
void zova_coroutine_pool_grow(unsigned count);
void zova_coroutine_pool_shrink(unsigned count);

}  // namespace zova
