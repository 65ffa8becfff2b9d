// Starting, naming and pinning host threads.

#include "base/async/thread.h"

#include <sched.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <string>

#include "base/async/host_check.h"
#include "base/util/hook.h"

namespace zova {
namespace {

// A new thread gets its name and body in a heap block, which zova_thread_create fills and
// zova_thread_trampoline frees. The creator changes its own signal mask around pthread_create,
// because a thread inherits the mask of the one that starts it, and then restores it. When the
// body returns, the trampoline runs the cleanups that the thread registered in its thread-local
// list. The affinity functions translate between a vector of flags and the host's bit mask.
struct ThreadStart {
    std::string name;
    Closure<void()> body;
};

using ExitList = std::vector<Callback<void()>>;

constinit std::atomic<bool> name_threads{false};
constinit thread_local ExitList* exit_list = nullptr;

// The list stays reachable through exit_list while it runs, and an entry is popped before it is
// called, so a cleanup may register another one, which then runs next. The list is null if the
// thread registered nothing.
void run_exit_list(void*) {
    const std::unique_ptr<ExitList> list(exit_list);
    while (list && !list->empty()) {
        const Callback<void()> cleanup = list->back();
        list->pop_back();
        cleanup();
    }
    exit_list = nullptr;
}

void* zova_thread_trampoline(ThreadStart* s) {
    const std::unique_ptr<ThreadStart> start(s);
    if (name_threads.load(std::memory_order_relaxed)) {
        pthread_setname_np(pthread_self(), start->name.c_str());
    }
    pthread_cleanup_push(run_exit_list, nullptr);
    start->body();
    // Destroys what the body captured before the exit list runs, not after it.
    start->body = nullptr;
    pthread_cleanup_pop(true);
    return nullptr;
}

/// A host CPU set of any size.
class CpuSet {
public:
    // Rounds up to whole cpu_set_t units of 1024 bits: 1024 CPUs take one, 1025 take two. The
    // elements start zeroed, which is an empty set.
    explicit CpuSet(size_t cpu_count) : sets_((cpu_count + CPU_SETSIZE - 1) / CPU_SETSIZE) {}

    cpu_set_t* get() { return sets_.data(); }
    size_t bytes() const { return sets_.size() * sizeof(cpu_set_t); }
    void add(size_t cpu) { CPU_SET_S(cpu, bytes(), get()); }
    bool has(size_t cpu) { return CPU_ISSET_S(cpu, bytes(), get()); }

private:
    std::vector<cpu_set_t> sets_;
};

}  // namespace

void zova_thread_create(ZovaThread* thread, std::string_view name, Closure<void()> body, ZovaThreadMode mode) {
    pthread_attr_t attributes;
    check_host_call(pthread_attr_init(&attributes));
    if (mode == ZOVA_THREAD_DETACHED) {
        check_host_call(pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED));
    }

    // The new thread inherits this mask. Blocking the synchronous faults would be undefined.
    sigset_t blocked;
    sigset_t previous;
    sigfillset(&blocked);
    for (int fault : {SIGSEGV, SIGFPE, SIGILL}) {
        sigdelset(&blocked, fault);
    }
    pthread_sigmask(SIG_SETMASK, &blocked, &previous);

    // Gives pthread_create a place for the handle when the caller passed null.
    ZovaThread unwanted;
    auto* start = new ThreadStart{std::string(name), std::move(body)};
    check_host_call(
        pthread_create(&(thread ? thread : &unwanted)->host, &attributes, hook<zova_thread_trampoline>, start));

    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
}

void zova_thread_join(ZovaThread* thread) { check_host_call(pthread_join(thread->host, nullptr)); }

void zova_thread_self(ZovaThread* thread) { thread->host = pthread_self(); }

bool zova_thread_is_current(const ZovaThread* thread) { return pthread_equal(pthread_self(), thread->host); }

void zova_thread_at_exit_add(Callback<void()> cleanup) {
    if (!exit_list) {
        exit_list = new ExitList;
    }
    exit_list->push_back(cleanup);
}

void zova_thread_enable_naming(bool on) { name_threads.store(on, std::memory_order_relaxed); }

int zova_thread_set_affinity(const ZovaThread* thread, const std::vector<bool>& cpus) {
    CpuSet set(cpus.size());
    for (size_t cpu = 0; cpu < cpus.size(); ++cpu) {
        if (cpus[cpu]) {
            set.add(cpu);
        }
    }
    return pthread_setaffinity_np(thread->host, set.bytes(), set.get());
}

int zova_thread_get_affinity(const ZovaThread* thread, std::vector<bool>* cpus) {
    // Doubles the set until the host accepts its size: 1024, 2048, 4096 and so on. On success
    // `cpus` is as long as the last size tried, which can exceed the number of CPUs. On an error
    // other than EINVAL it is left alone.
    for (size_t count = CPU_SETSIZE;; count *= 2) {
        CpuSet set(count);
        const int error = pthread_getaffinity_np(thread->host, set.bytes(), set.get());
        if (error == EINVAL) {
            continue;  // The host's mask is wider.
        }
        if (error == 0) {
            cpus->resize(count);
            for (size_t cpu = 0; cpu < count; ++cpu) {
                (*cpus)[cpu] = set.has(cpu);
            }
        }
        return error;
    }
}

}  // namespace zova
