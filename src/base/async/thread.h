// Host threads. Every thread that Zova starts is started here.

#pragma once

#include <pthread.h>

#include <string_view>
#include <vector>

#include "base/async/mutex.h"
#include "base/util/callback.h"

namespace zova {

/// Names a thread, and does not own it: a joinable thread is joined explicitly.
struct ZovaThread {
    pthread_t host = {};
};

enum ZovaThreadMode { ZOVA_THREAD_JOINABLE, ZOVA_THREAD_DETACHED };

/// Runs `body` in a new thread that has every signal blocked but SIGSEGV, SIGFPE and SIGILL. `thread`
/// receives the handle and may be null for a detached thread.
void zova_thread_create(ZovaThread* thread, std::string_view name, Closure<void()> body, ZovaThreadMode mode);
void zova_thread_join(ZovaThread* thread);

void zova_thread_self(ZovaThread* thread);
bool zova_thread_is_current(const ZovaThread* thread);

/// Runs `cleanup` when the calling thread ends, newest first. The main thread never runs its list.
void zova_thread_at_exit_add(Callback<void()> cleanup);

/// Whether threads started from now on show their names to the host.
void zova_thread_enable_naming(bool on);

/// `cpus` has an element for each host CPU number. Both return 0 or the host's error number.
int zova_thread_set_affinity(const ZovaThread* thread, const std::vector<bool>& cpus);
int zova_thread_get_affinity(const ZovaThread* thread, std::vector<bool>* cpus);

}  // namespace zova
