// Switching stacks. A user context only starts a new stack off, because swapcontext() makes a system call
// for the signal mask; every later switch is a sigsetjmp() and a siglongjmp() that leave the mask alone.

#include <setjmp.h>
#include <ucontext.h>

#include <cstdint>
#include <cstdlib>

#include "base/async/coroutine_internal.h"
#include "base/util/host_memory.h"
#include "base/util/units.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZOVA_ANNOTATE_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOVA_ANNOTATE_FIBERS 1
#endif
#endif

#ifdef ZOVA_ANNOTATE_FIBERS
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace zova {
namespace {

constexpr size_t STACK_SIZE = 1 * MiB;

struct ZovaCoroutineUContext : ZovaCoroutine {
    void* stack = nullptr;
    size_t stack_size = 0;
    sigjmp_buf resume_at = {};
};

struct ThreadState {
    constexpr ThreadState() : leader() {}
    ~ThreadState() {}

    ZovaCoroutine* current = nullptr;
    ZovaCoroutineUContext* switching_from = nullptr;
    /// Stands for the thread's own stack. Never destroyed, since exit handlers still run coroutines.
    union {
        ZovaCoroutineUContext leader;
    };
};

[[gnu::noinline]] ThreadState* thread_state() {
    constinit thread_local ThreadState state;
    return opaque_address(&state);
}

ZovaCoroutineUContext* context_of(ZovaCoroutine* co) { return static_cast<ZovaCoroutineUContext*>(co); }

#ifdef ZOVA_ANNOTATE_FIBERS

void annotate_leaving(void** fake_stack, ZovaCoroutineUContext* from, const ZovaCoroutineUContext* to) {
    thread_state()->switching_from = from;
    __sanitizer_start_switch_fiber(fake_stack, to->stack, to->stack_size);
}

/// This is also how the bounds of a thread's own stack are learnt.
void annotate_arrived(void* fake_stack) {
    ZovaCoroutineUContext* from = thread_state()->switching_from;
    __sanitizer_finish_switch_fiber(fake_stack, const_cast<const void**>(&from->stack), &from->stack_size);
}

// The leak checker looks for pointers on the stacks of coroutines that are suspended when the process exits, as it
// does on threads' stacks; the guard page at the bottom is not readable.
void annotate_stack_made(const ZovaCoroutineUContext* co) {
    __lsan_register_root_region(static_cast<char*>(co->stack) + zova_real_host_page_size(),
                                co->stack_size - zova_real_host_page_size());
}

void annotate_stack_gone(const ZovaCoroutineUContext* co) {
    __lsan_unregister_root_region(static_cast<char*>(co->stack) + zova_real_host_page_size(),
                                  co->stack_size - zova_real_host_page_size());
    ASAN_UNPOISON_MEMORY_REGION(co->stack, co->stack_size);
}

#else

void annotate_leaving(void**, ZovaCoroutineUContext*, const ZovaCoroutineUContext*) {}
void annotate_arrived(void*) {}
void annotate_stack_made(const ZovaCoroutineUContext*) {}
void annotate_stack_gone(const ZovaCoroutineUContext*) {}

#endif

[[noreturn]] void coroutine_ucontext_entry() {
    annotate_arrived(nullptr);
    ZovaCoroutine* self = thread_state()->current;
    coroutine_switch(self, self->caller, CoroutineAction::Yield);
    for (;;) {
        self->entry();
        self->entry = nullptr;
        coroutine_switch(self, self->caller, CoroutineAction::Terminate);
    }
}

/// Runs `co` from the top of its stack until it switches back to its caller.
[[gnu::noinline]] void coroutine_start(ZovaCoroutineUContext* creator, ZovaCoroutineUContext* co, ucontext_t* start) {
    void* fake_stack = nullptr;
    thread_state()->current = co;
    if (sigsetjmp(creator->resume_at, false) == 0) {
        annotate_leaving(&fake_stack, creator, co);
        setcontext(start);
        abort();
    }
    annotate_arrived(fake_stack);
}

}  // namespace

ZovaCoroutine* coroutine_ucontext_new() {
    ucontext_t start;
    if (getcontext(&start) < 0) {
        abort();
    }
    auto* co = new ZovaCoroutineUContext;
    co->stack_size = STACK_SIZE;
    co->stack = stack_alloc_guarded(&co->stack_size);
    annotate_stack_made(co);
    start.uc_link = nullptr;
    start.uc_stack = {.ss_sp = co->stack, .ss_size = co->stack_size};
    makecontext(&start, coroutine_ucontext_entry, 0);

    co->caller = zova_coroutine_self();
    coroutine_start(context_of(co->caller), co, &start);
    co->caller = nullptr;
    return co;
}

void coroutine_ucontext_free(ZovaCoroutine* co) {
    ZovaCoroutineUContext* context = context_of(co);
    annotate_stack_gone(context);
    stack_free_guarded(context->stack, context->stack_size);
    delete context;
}

[[gnu::noinline]] CoroutineAction coroutine_switch(ZovaCoroutine* from, ZovaCoroutine* to, CoroutineAction action) {
    void* fake_stack = nullptr;
    thread_state()->current = to;
    const int resumed_with = sigsetjmp(context_of(from)->resume_at, false);
    if (resumed_with == 0) {
        annotate_leaving(&fake_stack, context_of(from), context_of(to));
        siglongjmp(context_of(to)->resume_at, static_cast<int>(action));
    }
    annotate_arrived(fake_stack);
    return static_cast<CoroutineAction>(resumed_with);
}

ZovaCoroutine* zova_coroutine_self() {
    ThreadState* state = thread_state();
    return state->current ? state->current : &state->leader;
}

bool zova_in_coroutine() { return zova_coroutine_self()->caller != nullptr; }

}  // namespace zova
