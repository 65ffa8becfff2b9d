// IOThread objects: a host thread running its own AioContext, and optionally a GLib main loop beside it.

#include "base/async/iothread.h"

#include <glib.h>
#include <unistd.h>

#include <cassert>

#include "base/async/bottom_half.h"
#include "base/async/rcu.h"
#include "base/util/error.h"
#include "base/zom/property.h"
#include "base/zom/user_creatable.h"
#include "schema/misc.h"

namespace zova {
namespace {

// Body of the host thread that iothread_start creates. It makes the two contexts current for this
// thread, publishes its thread id to the waiting creator, and then alternates between aio_poll
// and, once iothread_get_main_context has asked for it, the GLib loop. Both can run the bottom
// half from iothread_stop, which clears `running` and so ends the loop.
void iothread_thread_main(IOThread* iothread) {
    RcuThreadGuard rcu;
    // GLib code on this thread that asks for the thread-default context now gets this one rather
    // than the global default. The pop at the end must happen on the same thread.
    g_main_context_push_thread_default(iothread->main_context);
    zova_set_current_aio_context(iothread->ctx.get());
    iothread->thread_id = int(gettid());
    // Posted only after the id is stored, because the creator rechecks `thread_id` when it wakes.
    zova_sem_post(&iothread->started_sem);

    while (iothread->running.load()) {
        // The stop request is a bottom half of this context, so the poll returns for it.
        aio_poll(iothread->ctx.get(), true);
        // `running` is tested again because the stop request may have run inside the aio_poll just
        // above. Its g_main_loop_quit would then have come too early, and g_main_loop_run would
        // block with nobody left to end it.
        if (iothread->running.load() && iothread->run_main_context.load()) {
            g_main_loop_run(iothread->glib_main_loop);
        }
    }
    g_main_context_pop_thread_default(iothread->main_context);
}

void iothread_set_aio_context_params(IOThread* iothread) {
    aio_context_set_polling(iothread->ctx.get(), iothread->poll_max_ns, iothread->poll_grow, iothread->poll_shrink);
}

// Without a context there is nothing to configure yet: the values stay in the fields until
// iothread_start calls this. The thread pool comes last and alone decides the result, so when it
// fails the polling and batch settings have already been applied.
bool iothread_apply_params(IOThread* iothread, Error** errp) {
    if (!iothread->ctx) {
        return true;
    }
    iothread_set_aio_context_params(iothread);
    aio_context_set_aio_batch(iothread->ctx.get(), iothread->aio_max_batch);
    return aio_context_set_thread_pool_params(iothread->ctx.get(), iothread->thread_pool_min, iothread->thread_pool_max,
                                              errp);
}

void iothread_update_params(IOThread* iothread, Error** errp) { iothread_apply_params(iothread, errp); }

// Clears each pointer after dropping its reference, so the cleanup of an object whose start failed
// can call this a second time.
void iothread_release_main_loop(IOThread* iothread) {
    if (iothread->glib_main_loop) {
        g_main_loop_unref(iothread->glib_main_loop);
        iothread->glib_main_loop = nullptr;
    }
    if (iothread->main_context) {
        g_main_context_unref(iothread->main_context);
        iothread->main_context = nullptr;
    }
}

void iothread_start(IOThread* iothread, Error** errp) {
    iothread->stopping = false;
    iothread->running = true;
    iothread->ctx = aio_context_new(errp);
    if (!iothread->ctx) {
        return;
    }
    iothread->main_context = g_main_context_new();
    // With the AioContext attached as a source, g_main_loop_run serves its handlers and bottom
    // halves too, including the one that stops the thread.
    g_source_attach(aio_context_gsource(iothread->ctx.get()), iothread->main_context);
    iothread->glib_main_loop = g_main_loop_new(iothread->main_context, TRUE);

    if (!iothread_apply_params(iothread, errp)) {
        // No thread exists yet. A null `ctx` marks the failed start, and makes a later
        // iothread_stop return before it would join.
        iothread->ctx.reset();
        iothread_release_main_loop(iothread);
        return;
    }
    // An object with the id "io0" gets a thread named "IO io0".
    const std::string name = "IO " + std::string(object_get_canonical_path_component(iothread));
    zova_thread_create(
        &iothread->thread, name, [iothread] { iothread_thread_main(iothread); }, ZOVA_THREAD_JOINABLE);
    // The context is the thread's own before the object is complete.
    while (iothread->thread_id.load() == -1) {
        zova_sem_wait(&iothread->started_sem);
    }
}

template <int64_t IOThread::*Field>
void iothread_get_param(IOThread* iothread, Visitor* v, const char* name, void*, Error** errp) {
    visit_type(v, name, &(iothread->*Field), errp);
}

template <int64_t IOThread::*Field>
void iothread_set_param(IOThread* iothread, Visitor* v, const char* name, void*, Error** errp) {
    // Before the start the new value is only stored. Afterwards all three polling values are
    // passed on together.
    if (event_loop_read_param(v, name, &(iothread->*Field), errp) && iothread->ctx) {
        iothread_set_aio_context_params(iothread);
    }
}

template <int64_t IOThread::*Field>
void add_param(ObjectClass* klass, const char* name) {
    object_class_property_add(klass, name, "int", hook<iothread_get_param<Field>>, hook<iothread_set_param<Field>>);
}

// Deleting the thread under a block node (an export's among them) or a device would leave their work in a
// context that no thread runs any more.
bool iothread_can_be_deleted(IOThread* iothread) {
    return !iothread->ctx || !aio_context_has_users(iothread->ctx.get());
}

// The thread has to be joined first, since it uses the context and the GLib loop until it returns.
void iothread_instance_cleanup(IOThread* iothread) {
    iothread_stop(iothread);
    iothread->ctx.reset();
    iothread_release_main_loop(iothread);
}

void iothread_class_init(EventLoopBaseClass* klass, void*) {
    klass->init = hook<iothread_start>;
    klass->update_params = hook<iothread_update_params>;
    klass->can_be_deleted = hook<iothread_can_be_deleted>;
    add_param<&IOThread::poll_max_ns>(klass, "poll-max-ns");
    add_param<&IOThread::poll_grow>(klass, "poll-grow");
    add_param<&IOThread::poll_shrink>(klass, "poll-shrink");
}

const TypeRegistration<IOThread, EventLoopBaseClass> iothread_type{{
    .name = TYPE_IOTHREAD,
    .parent = TYPE_EVENT_LOOP_BASE,
    .instance_finalize = hook<iothread_instance_cleanup>,
    .class_init = hook<iothread_class_init>,
}};

}  // namespace

AioContext* iothread_get_aio_context(IOThread* iothread) { return iothread->ctx.get(); }

// The flag is set before the kick: a thread woken earlier could find it still false and go back to
// blocking in aio_poll. The returned pointer carries no reference of its own for the caller.
GMainContext* iothread_get_main_context(IOThread* iothread) {
    iothread->run_main_context = true;
    aio_context_kick(iothread->ctx.get());
    return iothread->main_context;
}

IOThread* iothread_create_internal(std::string_view id, Error** errp) {
    Object* obj = object_new_with_props(TYPE_IOTHREAD, object_get_detached_root(), id, {}, errp);
    return obj ? object_dynamic_cast<IOThread>(obj, TYPE_IOTHREAD) : nullptr;
}

void iothread_destroy_internal(IOThread* iothread) { object_unparent(iothread); }

IOThread* iothread_find(std::string_view id) {
    Object* obj = object_resolve_path_component(object_get_objects_root(), id);
    return obj ? object_dynamic_cast<IOThread>(obj, TYPE_IOTHREAD) : nullptr;
}

std::string iothread_id_copy(IOThread* iothread) { return object_get_canonical_path_component(iothread); }

// Must be called from another thread, as it joins this one. The request runs as a bottom half in
// the thread itself, which both wakes a blocking poll and lets it quit the GLib loop if that is
// what is running.
void iothread_stop(IOThread* iothread) {
    if (!iothread->ctx || iothread->stopping) {
        return;
    }
    iothread->stopping = true;
    aio_bh_schedule_once(
        iothread->ctx.get(),
        [iothread] {
            iothread->running = false;
            if (iothread->glib_main_loop) {
                g_main_loop_quit(iothread->glib_main_loop);
            }
        },
        "iothread_stop_bh");
    zova_thread_join(&iothread->thread);
}

bool zova_in_iothread() { return zova_get_current_aio_context() != zova_get_aio_context(); }

std::vector<IOThreadInfo> iothread_query_all() {
    std::vector<IOThreadInfo> list;
    for (Object* child : object_children(object_get_objects_root())) {
        // Children of other types give null here and are passed over.
        if (auto* iothread = object_dynamic_cast<IOThread>(child, TYPE_IOTHREAD)) {
            list.push_back({
                .id = iothread_id_copy(iothread),
                .thread_id = iothread->thread_id,
                .poll_max_ns = iothread->poll_max_ns,
                .poll_grow = iothread->poll_grow,
                .poll_shrink = iothread->poll_shrink,
                .aio_max_batch = iothread->aio_max_batch,
            });
        }
    }
    return list;
}

std::vector<IOThreadInfo> zmp_query_iothreads(Error**) { return iothread_query_all(); }

}  // namespace zova
