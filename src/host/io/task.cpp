// Channel tasks, and the name resolver built on them.

#include "host/io/task.h"

#include <netdb.h>

#include <mutex>

#include "base/async/sockets.h"
#include "base/async/thread.h"
#include "base/trace/trace.h"
#include "base/util/error.h"
#include "base/util/hook.h"

namespace zova {

namespace {

// Runs an operation, carries its error or result in a task, and delivers it to a callback before
// freeing the task. In a threaded task, the worker fills in the outcome and then attaches an idle
// source to the completion context, which completes the task there. A waiter can instead block
// until that source exists, destroy it and complete the task itself. The resolver uses this to run
// its blocking lookup off the main thread.
ZOVA_TRACE_EVENT(zio_task_new, "Task new task=%p source=%p func=%p opaque=%p");
ZOVA_TRACE_EVENT(zio_task_complete, "Task complete task=%p");
ZOVA_TRACE_EVENT(zio_task_thread_start, "Task thread start task=%p worker=%p opaque=%p");
ZOVA_TRACE_EVENT(zio_task_thread_run, "Task thread run task=%p");
ZOVA_TRACE_EVENT(zio_task_thread_exit, "Task thread exit task=%p");
ZOVA_TRACE_EVENT(zio_task_thread_result, "Task thread result task=%p");
ZOVA_TRACE_EVENT(zio_task_thread_source_attach, "Task thread source attach task=%p source=%p");
ZOVA_TRACE_EVENT(zio_task_thread_source_cancel, "Task thread source cancel task=%p source=%p");

// Present only for a task that runs in a thread, and owned by it. The context is referenced, while
// completion is borrowed from the context it is attached to. A null completion means that the
// worker has not finished.
struct ZIOTaskThreadData {
    ZIOTaskWorker worker = nullptr;
    gpointer opaque = nullptr;
    GDestroyNotify destroy = nullptr;
    GMainContext* context = nullptr;
    GSource* completion = nullptr;
};

}  // namespace

// Holds a reference to its source and owns the error until someone takes it. The result is freed
// with the task only if it came with a destroy function.
struct ZIOTask {
    Object* source = nullptr;
    ZIOTaskFunc func = nullptr;
    gpointer opaque = nullptr;
    GDestroyNotify destroy = nullptr;
    Error* err = nullptr;
    gpointer result = nullptr;
    GDestroyNotify destroy_result = nullptr;
    ZovaMutex thread_lock;
    ZovaCond thread_cond;
    ZIOTaskThreadData* thread = nullptr;
};

namespace {

void zio_task_free(ZIOTask* task) {
    {
        // The idle source can fire as soon as it is attached, while the worker is still in its
        // locked section. Taking the lock makes freeing wait until the worker has recorded and
        // signalled the completion.
        LockGuard guard(task->thread_lock);
        if (ZIOTaskThreadData* thread = std::exchange(task->thread, nullptr)) {
            if (thread->destroy) {
                thread->destroy(thread->opaque);
            }
            if (thread->context) {
                g_main_context_unref(thread->context);
            }
            delete thread;
        }
        if (task->destroy) {
            task->destroy(task->opaque);
        }
        if (task->destroy_result) {
            task->destroy_result(task->result);
        }
        if (task->err) {
            error_destroy(std::exchange(task->err, nullptr));
        }
        object_unref(task->source);
    }
    delete task;
}

gboolean zio_task_thread_result(ZIOTask* task) {
    trace_zio_task_thread_result(task);
    zio_task_complete(task);
    // Removes the idle source. The task is already freed here, so nothing may touch it.
    return FALSE;
}

void zio_task_thread_worker(ZIOTask* task) {
    trace_zio_task_thread_run(task);
    // Runs without the lock. The worker stores its error or result directly in the task, and the
    // completion side reads it only after the idle source has been attached.
    task->thread->worker(task, task->thread->opaque);
    trace_zio_task_thread_exit(task);

    LockGuard guard(task->thread_lock);
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, hook<zio_task_thread_result>, task, nullptr);
    g_source_attach(idle, task->thread->context);
    // The context keeps its own reference, so the source lives on until it has run or is
    // destroyed.
    g_source_unref(idle);
    task->thread->completion = idle;
    trace_zio_task_thread_source_attach(task, idle);
    zova_cond_signal(&task->thread_cond);
}

// Input and output of one lookup. It belongs to the thread data, so it lives until the task is
// freed, after the callback.
struct ZIODNSResolverLookupData {
    SocketAddress addr;
    std::vector<SocketAddress> addrs;
};

int zio_dns_resolver_lookup_sync_inet(const SocketAddress& addr, std::vector<SocketAddress>* addrs, Error** errp) {
    const auto& iaddr = addr.u.get<InetSocketAddress>();
    addrs->clear();
    addrinfo hints{};
    // With a null host, this flag yields the wildcard address, which suits a listening socket.
    hints.ai_flags = AI_PASSIVE;
    if (iaddr.numeric.value_or(false)) {
        hints.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
    }
    // Without a socket type, getaddrinfo could return the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    LocalError err;
    hints.ai_family = inet_ai_family_from_address(iaddr, err.out());
    if (err) {
        err.forward(errp);
        return -1;
    }
    // The host is always there in the record; an address without one has it empty.
    char port[33];
    snprintf(port, sizeof(port), "%s", iaddr.port.c_str());
    addrinfo* res = nullptr;
    const int rc =
        getaddrinfo(iaddr.host.empty() ? nullptr : iaddr.host.c_str(), port[0] ? port : nullptr, &hints, &res);
    if (rc != 0) {
        error_set_msg(errp, "address resolution failed for %s:%s: %s", iaddr.host.c_str(), port, gai_strerror(rc));
        return -1;
    }
    for (addrinfo* e = res; e; e = e->ai_next) {
        char host[46];
        char serv[32];
        getnameinfo(e->ai_addr, e->ai_addrlen, host, sizeof(host), serv, sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV);
        InetSocketAddress result;
        result.host = host;
        result.port = serv;
        // Resolving this record again needs no name lookup.
        result.numeric = true;
        result.to = iaddr.to;
        result.ipv4 = iaddr.ipv4;
        result.ipv6 = iaddr.ipv6;
        addrs->push_back({.type = SOCKET_ADDRESS_TYPE_INET, .u = std::move(result)});
    }
    freeaddrinfo(res);
    return 0;
}

void lookup_worker(ZIOTask* task, ZIODNSResolverLookupData* data) {
    LocalError err;
    zio_dns_resolver_lookup_sync(static_cast<ZIODNSResolver*>(zio_task_get_source(task)), data->addr, &data->addrs,
                                 err.out());
    if (err) {
        zio_task_set_error(task, err.release());
    } else {
        // No destroy function, because the data is already freed through lookup_data_free; a
        // second owner would free it twice. On an error the result stays null, which the result
        // getter relies on.
        zio_task_set_result_pointer(task, data, nullptr);
    }
}

void lookup_data_free(ZIODNSResolverLookupData* s) { delete s; }

const TypeRegistration<ZIODNSResolver> zio_dns_resolver_type{{
    .name = TYPE_ZIO_DNS_RESOLVER,
    .parent = TYPE_OBJECT,
}};

}  // namespace

ZIOTask* zio_task_new(Object* source, ZIOTaskFunc func, gpointer opaque, GDestroyNotify destroy) {
    auto* task = new ZIOTask;
    task->source = object_ref(source);
    task->func = func;
    task->opaque = opaque;
    task->destroy = destroy;
    trace_zio_task_new(task, source, reinterpret_cast<void*>(func), opaque);
    return task;
}

void zio_task_run_in_thread(ZIOTask* task, ZIOTaskWorker worker, gpointer opaque, GDestroyNotify destroy,
                            GMainContext* context) {
    auto* data = new ZIOTaskThreadData;
    data->worker = worker;
    data->opaque = opaque;
    data->destroy = destroy;
    if (context) {
        // The worker attaches to this context when it ends, possibly long after the caller has
        // dropped its own reference.
        g_main_context_ref(context);
        data->context = context;
    }
    // Must be set before the thread starts, since the worker reads it at once.
    task->thread = data;
    trace_zio_task_thread_start(task, reinterpret_cast<void*>(worker), opaque);
    zova_thread_create(
        nullptr, "io-task-worker", [task] { zio_task_thread_worker(task); }, ZOVA_THREAD_DETACHED);
}

void zio_task_complete(ZIOTask* task) {
    if (task->func) {
        task->func(task, task->opaque);
    }
    trace_zio_task_complete(task);
    // Frees whatever error or result the callback left behind.
    zio_task_free(task);
}

void zio_task_cancel(ZIOTask* task) {
    // A worker thread would go on using the freed task.
    assert(!task->thread);
    zio_task_free(task);
}

void zio_task_wait_thread(ZIOTask* task) {
    {
        LockGuard guard(task->thread_lock);
        assert(task->thread);
        // Tests the completion itself and not the wakeup: a worker that finished earlier causes no
        // wait, and a spurious wakeup waits again.
        while (!task->thread->completion) {
            zova_cond_wait(&task->thread_cond, &task->thread_lock);
        }
        trace_zio_task_thread_source_cancel(task, task->thread->completion);
        // Stops the idle source from completing the task a second time, after it has been freed.
        g_source_destroy(task->thread->completion);
    }
    trace_zio_task_thread_result(task);
    // Outside the locked block, because freeing the task takes the same lock again.
    zio_task_complete(task);
}

void zio_task_set_error(ZIOTask* task, Error* err) { error_forward(&task->err, err); }

bool zio_task_propagate_error(ZIOTask* task, Error** errp) {
    if (task->err) {
        // Ownership moves to the caller. Clearing the field keeps the task from freeing the error
        // too, and a second call returns false.
        error_forward(errp, std::exchange(task->err, nullptr));
        return true;
    }
    return false;
}

void zio_task_set_result_pointer(ZIOTask* task, gpointer result, GDestroyNotify destroy) {
    task->result = result;
    task->destroy_result = destroy;
}

gpointer zio_task_get_result_pointer(ZIOTask* task) { return task->result; }

Object* zio_task_get_source(ZIOTask* task) { return task->source; }

ZIODNSResolver* zio_dns_resolver_get_instance() {
    static std::once_flag once;
    static ZIODNSResolver* instance;
    // Lookups may come from several threads, and call_once lets just one of them create the
    // instance.
    std::call_once(once, [] { instance = object_new<ZIODNSResolver>(TYPE_ZIO_DNS_RESOLVER); });
    return instance;
}

int zio_dns_resolver_lookup_sync(ZIODNSResolver*, const SocketAddress& addr, std::vector<SocketAddress>* addrs,
                                 Error** errp) {
    // Other address types need no resolving and are returned as a single unchanged copy.
    if (addr.type == SOCKET_ADDRESS_TYPE_INET) {
        return zio_dns_resolver_lookup_sync_inet(addr, addrs, errp);
    }
    *addrs = {addr};
    return 0;
}

void zio_dns_resolver_lookup_async(ZIODNSResolver* resolver, const SocketAddress& addr, ZIOTaskFunc func,
                                   gpointer opaque, GDestroyNotify notify) {
    // Copies the address, since the caller's may be gone before the worker reads it.
    auto* data = new ZIODNSResolverLookupData{addr, {}};
    ZIOTask* task = zio_task_new(resolver, func, opaque, notify);
    zio_task_run_in_thread(task, hook<lookup_worker>, data, hook<lookup_data_free>, nullptr);
}

void zio_dns_resolver_lookup_result(ZIODNSResolver*, ZIOTask* task, std::vector<SocketAddress>* addrs) {
    // Null after a failed lookup, which gives an empty list. The addresses are copied because the
    // data is freed with the task once the callback returns.
    auto* data = static_cast<ZIODNSResolverLookupData*>(zio_task_get_result_pointer(task));
    *addrs = data ? data->addrs : std::vector<SocketAddress>{};
}

}  // namespace zova
