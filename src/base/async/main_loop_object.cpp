// The "main-loop" object: the user's limits for the main thread's context. There is at most one, and it stays.

#include "base/async/aio_context.h"
#include "base/util/error.h"
#include "base/zom/event_loop_base.h"

namespace zova {
namespace {

constexpr char TYPE_MAIN_LOOP[] = "main-loop";

struct MainLoop : EventLoopBase {};

/// Set by the first instance, even one whose settings failed; it is never cleared, as no instance is deleted.
constinit bool main_loop_instance_made = false;

void main_loop_update_params(MainLoop* loop, Error** errp) {
    AioContext* ctx = zova_get_aio_context();
    if (!ctx) {
        error_set_msg(errp, "zova aio context not ready");
        return;
    }
    aio_context_set_aio_batch(ctx, loop->aio_max_batch);
    aio_context_set_thread_pool_params(ctx, loop->thread_pool_min, loop->thread_pool_max, errp);
}

void main_loop_init(MainLoop* loop, Error** errp) {
    if (main_loop_instance_made) {
        error_set_msg(errp, "only one main-loop instance allowed");
        return;
    }
    main_loop_update_params(loop, errp);
    main_loop_instance_made = true;
}

bool main_loop_can_be_deleted(MainLoop*) { return false; }

void main_loop_class_init(EventLoopBaseClass* klass, void*) {
    klass->init = hook<main_loop_init>;
    klass->update_params = hook<main_loop_update_params>;
    klass->can_be_deleted = hook<main_loop_can_be_deleted>;
}

const TypeRegistration<MainLoop, EventLoopBaseClass> main_loop_type{{
    .name = TYPE_MAIN_LOOP,
    .parent = TYPE_EVENT_LOOP_BASE,
    .class_init = hook<main_loop_class_init>,
}};

}  // namespace
}  // namespace zova
