// The "thread-context" object. Its thread waits for requests to create other threads, which start with
// whatever CPU affinity the user gave the context.

#include "base/async/thread_context.h"

#include <numa.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "base/async/mutex.h"
#include "base/util/error.h"
#include "base/util/format.h"
#include "base/util/process.h"
#include "base/zapi/visitor.h"
#include "base/zom/object.h"
#include "base/zom/property.h"
#include "base/zom/user_creatable.h"

namespace zova {

namespace {

// Runs a helper thread that creates threads on request, since on Linux a new thread inherits the
// CPU affinity of its creator. Completing the object starts the helper and waits until it has
// published its thread id, and finalizing it stops and joins the helper. A spawner places one
// request in a shared slot, sets the command, posts `request` and waits on `answer` until the
// command is None again. The property setters change the helper's affinity directly, or store it
// in init_cpus until the helper exists.
constexpr uint32_t NO_THREAD_ID = UINT32_MAX;

enum class Command { None, Stop, NewThread };

struct NewThreadRequest {
    ZovaThread* thread;
    std::string_view name;
    Closure<void()> body;
    ZovaThreadMode mode;
};

}  // namespace

// The command and the data pointer form a slot for a single request. request_mutex keeps spawners
// from overwriting each other's request, while the two semaphores only wake the other side, which
// then looks at the command.
struct ThreadContext : Object {
    std::atomic<uint32_t> thread_id = NO_THREAD_ID;
    ZovaThread thread;
    bool running = false;
    ZovaSem answer;
    ZovaSem request;
    ZovaMutex request_mutex;
    std::atomic<Command> command = Command::None;
    NewThreadRequest* data = nullptr;
    /// An affinity given before the thread exists.
    std::vector<bool> init_cpus;
};

namespace {

// Looks at the command before it first waits, so a request made early is not missed. The post that
// belonged to such a request is still counted, and merely causes one more pass that finds None.
void thread_context_run(ThreadContext* tc) {
    tc->thread_id = zova_current_tid();
    zova_sem_post(&tc->answer);
    for (;;) {
        switch (tc->command.load()) {
        case Command::None: break;
        case Command::NewThread: {
            NewThreadRequest* req = tc->data;
            zova_thread_create(req->thread, req->name, std::move(req->body), req->mode);
            // Must come before the command becomes None. From then on the spawner may return,
            // which ends the life of the request on its stack, and the next spawner may store its
            // own pointer here.
            tc->data = nullptr;
            tc->command = Command::None;
            zova_sem_post(&tc->answer);
            break;
        }
        case Command::Stop:
            tc->command = Command::None;
            zova_sem_post(&tc->answer);
            return;
        }
        zova_sem_wait(&tc->request);
    }
}

bool thread_context_apply_affinity(ThreadContext* tc, const std::vector<bool>& cpus, Error** errp) {
    if (const int err = zova_thread_set_affinity(&tc->thread, cpus)) {
        error_set_msg(errp, "Setting CPU affinity failed: %s", strerror(err));
        return false;
    }
    return true;
}

/// Applies the affinity now, or keeps it for the thread that is yet to start.
void thread_context_set_affinity(ThreadContext* tc, std::vector<bool> cpus, Error** errp) {
    if (tc->running) {
        thread_context_apply_affinity(tc, cpus, errp);
    } else {
        tc->init_cpus = std::move(cpus);
    }
}

/// The list that an affinity property is given, which must not be empty.
std::optional<std::vector<uint16_t>> thread_context_read_list(ThreadContext* tc, Visitor* v, const char* name,
                                                              const char* empty_message, Error** errp) {
    // Before the helper exists, a stored affinity makes any further one fail, from either
    // property. Completion clears init_cpus, so later changes pass this check and go straight to
    // the running thread.
    if (!tc->init_cpus.empty()) {
        error_set_msg(errp, "Mixing CPU and node affinity not supported");
        return std::nullopt;
    }
    std::vector<uint16_t> list;
    if (!visit_type(v, name, &list, errp)) {
        return std::nullopt;
    }
    if (list.empty()) {
        error_set_msg(errp, "%s", empty_message);
        return std::nullopt;
    }
    return list;
}

void thread_context_set_cpu_affinity(ThreadContext* tc, Visitor* v, const char* name, void*, Error** errp) {
    const std::optional<std::vector<uint16_t>> list = thread_context_read_list(tc, v, name, "CPU list is empty", errp);
    if (!list) {
        return;
    }
    // One element more than the highest CPU number: the list 0, 5 gives six elements, with 0 and 5
    // set. The list is known not to be empty here, so max_element points at a real element.
    // Duplicates do no harm.
    std::vector<bool> cpus(*std::ranges::max_element(*list) + 1u);
    for (const uint16_t cpu : *list) {
        cpus[cpu] = true;
    }
    thread_context_set_affinity(tc, std::move(cpus), errp);
}

// Combines the CPUs of all the listed nodes into one set, so that the rest of the code deals in
// CPUs only. A node that libnuma cannot look up is skipped, and the call fails only if no listed
// node contributes a CPU.
void thread_context_set_node_affinity(ThreadContext* tc, Visitor* v, const char* name, void*, Error** errp) {
    const int nbits = numa_num_possible_cpus();
    const std::optional<std::vector<uint16_t>> list = thread_context_read_list(tc, v, name, "Node list is empty", errp);
    if (!list) {
        return;
    }
    std::vector<bool> cpus(std::max(nbits, 0));
    bool any = false;
    bitmask* mask = numa_allocate_cpumask();
    for (const uint16_t node : *list) {
        numa_bitmask_clearall(mask);
        if (numa_node_to_cpus(node, mask) != 0) {
            continue;
        }
        for (int cpu = 0; cpu < nbits; cpu++) {
            if (numa_bitmask_isbitset(mask, cpu)) {
                cpus[cpu] = true;
                any = true;
            }
        }
    }
    numa_bitmask_free(mask);
    if (!any) {
        error_set_msg(errp, "The nodes select no CPUs");
        return;
    }
    thread_context_set_affinity(tc, std::move(cpus), errp);
}

void thread_context_get_cpu_affinity(ThreadContext* tc, Visitor* v, const char* name, void*, Error** errp) {
    if (!tc->running) {
        error_set_msg(errp, "Object not initialized yet");
        return;
    }
    std::vector<bool> cpus;
    if (const int err = zova_thread_get_affinity(&tc->thread, &cpus)) {
        error_set_msg(errp, "Getting CPU affinity failed: %s", strerror(err));
        return;
    }
    std::vector<uint16_t> list;
    for (size_t cpu = 0; cpu < cpus.size(); cpu++) {
        if (cpus[cpu]) {
            list.push_back(cpu);
        }
    }
    visit_type(v, name, &list, errp);
}

void thread_context_get_thread_id(ThreadContext* tc, Visitor* v, const char* name, void*, Error** errp) {
    // Reads as 4294967295, the value of NO_THREAD_ID, until the helper has started.
    uint64_t id = tc->thread_id;
    visit_type(v, name, &id, errp);
}

void thread_context_instance_complete(ThreadContext* tc, Error** errp) {
    const std::string thread_name = string_printf("TC %s", object_get_canonical_path_component(tc));
    zova_thread_create(
        &tc->thread, thread_name, [tc] { thread_context_run(tc); }, ZOVA_THREAD_JOINABLE);
    // Set as soon as there is a thread to join, so that finalization stops it even if applying the
    // affinity below fails.
    tc->running = true;
    // Rechecks the id after each wake-up, since the id and not the semaphore's count says that the
    // helper is up.
    while (tc->thread_id == NO_THREAD_ID) {
        zova_sem_wait(&tc->answer);
    }
    if (!tc->init_cpus.empty()) {
        thread_context_apply_affinity(tc, tc->init_cpus, errp);
        tc->init_cpus.clear();
    }
}

// No spawn may be in progress, because Stop is written to the command slot without taking
// request_mutex. The join ensures that the helper no longer uses the object afterwards.
void thread_context_finalize(ThreadContext* tc) {
    if (tc->running) {
        tc->command = Command::Stop;
        zova_sem_post(&tc->request);
        zova_thread_join(&tc->thread);
        tc->running = false;
    }
}

void thread_context_class_init(ObjectClass* klass) {
    USER_CREATABLE_CLASS(klass)->complete = hook<thread_context_instance_complete>;
    object_class_property_add(klass, "thread-id", "int", hook<thread_context_get_thread_id>, nullptr);
    object_class_property_add(klass, "cpu-affinity", "int", hook<thread_context_get_cpu_affinity>,
                              hook<thread_context_set_cpu_affinity>);
    // Has no getter: the CPUs that the nodes led to are read back through cpu-affinity.
    object_class_property_add(klass, "node-affinity", "int", nullptr, hook<thread_context_set_node_affinity>);
}

const TypeRegistration<ThreadContext> thread_context_type{{
    .name = TYPE_THREAD_CONTEXT,
    .parent = TYPE_OBJECT,
    .instance_finalize = hook<thread_context_finalize>,
    .class_init = hook<thread_context_class_init>,
    .interfaces = {TYPE_USER_CREATABLE},
}};

}  // namespace

void thread_context_spawn_thread(ThreadContext* context, ZovaThread* thread, std::string_view name,
                                 Closure<void()> body, ZovaThreadMode mode) {
    // The request can live on this stack, and `name` can stay a view, because the function does
    // not return before the helper is done with both.
    NewThreadRequest req{thread, name, std::move(body), mode};
    const std::lock_guard guard(context->request_mutex);
    context->data = &req;
    // Stored after the data pointer, so that a helper that sees NewThread also sees the request.
    context->command = Command::NewThread;
    zova_sem_post(&context->request);
    // The helper may finish before this test, which leaves its post on `answer` uncollected. A
    // later spawn can then wake too early, and the loop sends it back to wait.
    while (context->command != Command::None) {
        zova_sem_wait(&context->answer);
    }
}

}  // namespace zova
