// Tasks carry one asynchronous channel operation to a completion callback in a main context; the blocking
// part may run in a detached "io-task-worker" thread. Also the process-wide name resolver.
//
// Everything but the worker function runs in the thread of the completion context. The callback runs once,
// and the task is freed when it returns: it must take the error or result that it wants first.

#pragma once

#include <glib.h>

#include <vector>

#include "base/async/mutex.h"
#include "base/zom/object.h"
#include "schema/sockets.h"

namespace zova {

struct Error;
struct ZIOTask;

using ZIOTaskFunc = void (*)(ZIOTask* task, gpointer opaque);
using ZIOTaskWorker = void (*)(ZIOTask* task, gpointer opaque);

ZIOTask* zio_task_new(Object* source, ZIOTaskFunc func, gpointer opaque, GDestroyNotify destroy);
/// Runs `worker` in a new thread, then completes in `context` (null: the default main context).
void zio_task_run_in_thread(ZIOTask* task, ZIOTaskWorker worker, gpointer opaque, GDestroyNotify destroy,
                            GMainContext* context);
/// Calls the callback and frees the task.
void zio_task_complete(ZIOTask* task);
/// Frees a task whose operation was abandoned, without calling the callback. Not for a threaded task.
void zio_task_cancel(ZIOTask* task);
/// From the completion context's thread: waits for the worker and completes the task at once.
void zio_task_wait_thread(ZIOTask* task);
/// The first error set stays; later ones are freed.
void zio_task_set_error(ZIOTask* task, Error* err);
bool zio_task_propagate_error(ZIOTask* task, Error** errp);
void zio_task_set_result_pointer(ZIOTask* task, gpointer result, GDestroyNotify destroy);
gpointer zio_task_get_result_pointer(ZIOTask* task);
Object* zio_task_get_source(ZIOTask* task);

inline constexpr char TYPE_ZIO_DNS_RESOLVER[] = "zio-dns-resolver";

struct ZIODNSResolver : Object {};

/// Made on the first call, and never released.
ZIODNSResolver* zio_dns_resolver_get_instance();
/// One result for a Unix, vsock or fd address; one per resolved address for inet.
int zio_dns_resolver_lookup_sync(ZIODNSResolver* resolver, const SocketAddress& addr, std::vector<SocketAddress>* addrs,
                                 Error** errp);
/// `func` runs in the default main context.
void zio_dns_resolver_lookup_async(ZIODNSResolver* resolver, const SocketAddress& addr, ZIOTaskFunc func,
                                   gpointer opaque, GDestroyNotify notify);
/// Inside `func`: the results of a lookup that succeeded, else nothing.
void zio_dns_resolver_lookup_result(ZIODNSResolver* resolver, ZIOTask* task, std::vector<SocketAddress>* addrs);

}  // namespace zova
